// A scratch folder for file tests, removed with everything in it, and small
// file helpers.
#pragma once

#include "rtl/Paths.h"
#include "rtl/RtlTypes.h"
#include "rtl/Utf.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kvx-rtl-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        if (made == nullptr) std::abort();
        path_ = made;
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Local() const { return path_; }
    std::string Local(const std::string& relative) const { return path_ + "/" + relative; }
    // The folder as a local name in UTF-16, with a trailing '/'.
    String Name() const { return UTF8ToString(path_ + "/"); }

private:
    std::string path_;
};

inline void WriteFileBytes(const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

inline std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Restores the drive map from the environment when a test ends.
struct DriveMapScope {
    explicit DriveMapScope(const String& drives) { SetDriveMap(drives); }
    ~DriveMapScope() { ReloadDriveMap(); }
};
