// The operating system's version record and checks. See OSVersion.h.

#include "windows/OSVersion.h"

#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/utsname.h>

namespace {

std::string OSReleaseUnquoted(std::string v)
{
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.pop_back();
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        const char quote = v.front();
        std::string out;
        for (std::size_t i = 1; i + 1 < v.size(); ++i) {
            // Inside double quotes a backslash escapes the next character.
            if (quote == '"' && v[i] == '\\' && i + 2 < v.size()) ++i;
            out += v[i];
        }
        return out;
    }
    return v;
}

String HostOSText(const std::string& text)
{
    String result = UTF8ToString(text);
    if (result.size() > 127) result.resize(127);
    return result;
}

class THostVersionProvider : public TOSVersionProvider {
public:
    bool GetHostSystem(THostSystem& host) override
    {
        // Read once: neither the distribution nor the kernel changes while
        // the process runs.
        static const THostSystem kHost = Read();
        host = kHost;
        return true;
    }
    // There is no Windows underneath to report a version.
    bool GetVersionExW(TOSVersionInfoEx& info) override
    {
        (void)info;
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    bool HasVerifyVersionInfo() override { return false; }
    bool VerifyVersionInfoW(const TOSVersionInfoEx&, Cardinal, UInt64) override
    {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }

private:
    static THostSystem Read()
    {
        THostSystem host;
        // The distribution's own file, else the vendor's copy.
        for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
            std::ifstream in(path);
            if (!in) continue;
            std::stringstream text;
            text << in.rdbuf();
            ParseOSRelease(text.str(), host);
            break;
        }
        if (host.Name.empty()) host.Name = u"Linux";
        struct utsname names {};
        if (::uname(&names) == 0) {
            host.Kernel = HostOSText(names.sysname);
            host.KernelRelease = HostOSText(names.release);
            host.Machine = HostOSText(names.machine);
        }
        return host;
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

bool GetHostSystem(THostSystem& host) { return GetOSVersionProvider().GetHostSystem(host); }

void ParseOSRelease(const std::string& text, THostSystem& host)
{
    std::istringstream in(text);
    std::string line, name, version, versionId;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || line[0] == '#') continue;
        const std::string key = line.substr(0, eq), value = OSReleaseUnquoted(line.substr(eq + 1));
        if (key == "NAME") name = value;
        else if (key == "VERSION") version = value;
        else if (key == "VERSION_ID") versionId = value;
    }
    host.Name = HostOSText(name.empty() ? "Linux" : name);
    host.Version = HostOSText(version.empty() ? versionId : version);
}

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
