// Shared pieces of the mail senders' tests: a private folder with its own
// registry file, and writing registry strings.
#pragma once

#include "rtl/RtlTypes.h"
#include "rtl/Utf.h"
#include "windows/Registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace mailtest {

// A private folder whose registry file the process uses while it lives.
class RegistryFolder {
public:
    RegistryFolder()
    {
        char pattern[] = "/tmp/kvx_mail_XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        FPath = dir != nullptr ? dir : "/tmp";
        ::setenv("KVX_REGISTRY", (FPath + "/registry.txt").c_str(), 1);
        ResetRegistry();
    }
    ~RegistryFolder()
    {
        ::unsetenv("KVX_REGISTRY");
        ResetRegistry();
        std::error_code ec;
        std::filesystem::remove_all(FPath, ec);
    }
    RegistryFolder(const RegistryFolder&) = delete;
    RegistryFolder& operator=(const RegistryFolder&) = delete;

    const std::string& Path() const { return FPath; }
    std::string Write(const std::string& name, const std::string& bytes) const
    {
        const std::string path = FPath + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

private:
    std::string FPath;
};

inline void PutRegString(HKEY root, const String& subKey, const String& name, const String& value)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, subKey, KEY_WRITE, key), 0u);
    RegSetValueExW(key, name, REG_SZ, reinterpret_cast<const Byte*>(value.c_str()),
                   static_cast<Cardinal>((value.size() + 1) * sizeof(Char)));
    RegCloseKey(key);
}

} // namespace mailtest
