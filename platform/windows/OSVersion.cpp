// The operating system's version record and checks. See OSVersion.h.

#include "windows/OSVersion.h"

#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <atomic>
#include <fstream>
#include <string>

namespace {

// The distribution's name: PRETTY_NAME of /etc/os-release, else NAME and
// VERSION_ID, quotes removed.
String DistributionName()
{
    std::ifstream in("/etc/os-release");
    std::string line, pretty, name, version;
    auto unquote = [](std::string v) {
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return v;
    };
    while (std::getline(in, line)) {
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = unquote(line.substr(eq + 1));
        if (key == "PRETTY_NAME") pretty = value;
        else if (key == "NAME") name = value;
        else if (key == "VERSION_ID") version = value;
    }
    std::string text = !pretty.empty() ? pretty : version.empty() ? name : name + " " + version;
    String result = UTF8ToString(text);
    if (result.size() > 127) result.resize(127);
    return result;
}

class THostVersionProvider : public TOSVersionProvider {
public:
    bool GetVersionExW(TOSVersionInfoEx& info) override
    {
        if (info.dwOSVersionInfoSize != OSVERSIONINFOEXW_SIZE && info.dwOSVersionInfoSize != OSVERSIONINFOW_SIZE) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        Cardinal size = info.dwOSVersionInfoSize;
        info = System();
        info.dwOSVersionInfoSize = size;
        if (size == OSVERSIONINFOW_SIZE) {
            info.wServicePackMajor = info.wServicePackMinor = info.wSuiteMask = 0;
            info.wProductType = 0;
        }
        return true;
    }
    bool HasVerifyVersionInfo() override { return true; }
    bool VerifyVersionInfoW(const TOSVersionInfoEx& wanted, Cardinal typeMask, UInt64 conditionMask) override
    {
        return VerifyVersionAgainst(System(), wanted, typeMask, conditionMask);
    }

private:
    static TOSVersionInfoEx System()
    {
        TOSVersionInfoEx info;
        info.dwMajorVersion = 10;
        info.dwMinorVersion = 0;
        info.dwPlatformId = VER_PLATFORM_WIN32_NT;
        info.szCSDVersion = DistributionName();
        info.wProductType = VER_NT_WORKSTATION;
        return info;
    }
};

THostVersionProvider g_hostProvider;
std::atomic<TOSVersionProvider*> g_provider{nullptr};

int Compare(UInt64 a, UInt64 b) { return a < b ? -1 : a > b ? 1 : 0; }

bool Meets(int comparison, Byte condition)
{
    switch (condition) {
    case VER_EQUAL: return comparison == 0;
    case VER_GREATER: return comparison > 0;
    case VER_GREATER_EQUAL: return comparison >= 0;
    case VER_LESS: return comparison < 0;
    case VER_LESS_EQUAL: return comparison <= 0;
    default: return false;
    }
}

Byte ConditionOf(UInt64 mask, Cardinal typeBit)
{
    for (unsigned i = 0; i < 8; ++i)
        if (typeBit == (1u << i)) return static_cast<Byte>((mask >> (3 * i)) & 7);
    return 0;
}

} // namespace

TOSVersionProvider& GetOSVersionProvider()
{
    TOSVersionProvider* p = g_provider.load();
    return p ? *p : g_hostProvider;
}

void SetOSVersionProvider(TOSVersionProvider* provider) { g_provider.store(provider); }

bool GetVersionExW(TOSVersionInfoEx& info) { return GetOSVersionProvider().GetVersionExW(info); }

UInt64 VerSetConditionMask(UInt64 conditionMask, Cardinal typeBit, Byte condition)
{
    for (unsigned i = 0; i < 8; ++i)
        if (typeBit & (1u << i)) {
            conditionMask &= ~(UInt64{7} << (3 * i));
            conditionMask |= UInt64{condition & 7u} << (3 * i);
        }
    return conditionMask;
}

bool VerifyVersionAgainst(const TOSVersionInfoEx& system, const TOSVersionInfoEx& wanted, Cardinal typeMask,
                          UInt64 conditionMask)
{
    // Major and minor version compare as one number when both are asked
    // for, as the platform does: 10.0 is at least 6.3.
    if ((typeMask & VER_MAJORVERSION) && (typeMask & VER_MINORVERSION)) {
        Byte c = ConditionOf(conditionMask, VER_MAJORVERSION);
        UInt64 have = (UInt64{system.dwMajorVersion} << 32) | system.dwMinorVersion;
        UInt64 want = (UInt64{wanted.dwMajorVersion} << 32) | wanted.dwMinorVersion;
        if (!Meets(Compare(have, want), c)) return false;
    } else if (typeMask & VER_MAJORVERSION) {
        if (!Meets(Compare(system.dwMajorVersion, wanted.dwMajorVersion), ConditionOf(conditionMask, VER_MAJORVERSION)))
            return false;
    } else if (typeMask & VER_MINORVERSION) {
        if (!Meets(Compare(system.dwMinorVersion, wanted.dwMinorVersion), ConditionOf(conditionMask, VER_MINORVERSION)))
            return false;
    }
    if ((typeMask & VER_BUILDNUMBER) &&
        !Meets(Compare(system.dwBuildNumber, wanted.dwBuildNumber), ConditionOf(conditionMask, VER_BUILDNUMBER)))
        return false;
    if ((typeMask & VER_PLATFORMID) &&
        !Meets(Compare(system.dwPlatformId, wanted.dwPlatformId), ConditionOf(conditionMask, VER_PLATFORMID)))
        return false;
    if ((typeMask & VER_PRODUCT_TYPE) &&
        !Meets(Compare(system.wProductType, wanted.wProductType), ConditionOf(conditionMask, VER_PRODUCT_TYPE)))
        return false;
    return true;
}
