// User and machine identity. See EIdentity.h.

#include "pallixlog/EIdentity.h"

#include "pallixlog/EConfig.h"
#include "rtl/SysServices.h"
#include "windows/OSVersion.h"
#include "windows/Registry.h"

#include <atomic>

namespace {

// 255 until detected. Two threads detecting at once compute the same value.
std::atomic<Byte> g_osVersionClass{255};

// The three places the system's setup may have left the registration in,
// in the order they are asked.
const StringView kRegistrationKeys[] = {
    u"\\SOFTWARE\\MICROSOFT\\WINDOWS NT\\CURRENTVERSION",
    u"\\SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION",
    u"\\SOFTWARE\\MICROSOFT\\MS SETUP (ACME)\\USER INFO",
};

String ReadRegistration(const String& first, const String& second, const String& third)
{
    const String* names[] = {&first, &second, &third};
    String result;
    for (int i = 0; i < 3 && result.empty(); ++i)
        result = ReadRegString(HKEY_LOCAL_MACHINE, kRegistrationKeys[i], *names[i], String());
    // Newer systems fill in this placeholder when nobody registered; it
    // names no one.
    if (result == u"Microsoft" && IsWindowsVistaOrLater()) result.clear();
    return result;
}

Byte ClassFromRecord(const TOSVersionInfoEx& info)
{
    if (info.dwPlatformId != VER_PLATFORM_WIN32_NT) return osvUnknown;
    bool workstation = info.wProductType == VER_NT_WORKSTATION;
    if (info.dwMajorVersion == 5) {
        switch (info.dwMinorVersion) {
        case 0: return osv2000;
        case 1: return osvXP;
        case 2: return workstation ? osvXP : osv2003;
        default: return osvUnknown;
        }
    }
    if (info.dwMajorVersion == 6 && info.dwMinorVersion <= 3) {
        static constexpr Byte kPairs[4][2] = {{osvVista, osv2008}, {osv7, osv2008R2}, {osv8, osv2012}, {osv81, osv2012R2}};
        return kPairs[info.dwMinorVersion][workstation ? 0 : 1];
    }
    return osvUnknown;
}

// The version the system reports may be capped at an older one; the
// version checks tell the truth.
Byte Refine(Byte cls)
{
    TOSVersionProvider& provider = GetOSVersionProvider();
    if (!provider.HasVerifyVersionInfo()) return cls;
    struct TPair {
        Cardinal Minor;
        Byte Workstation;
        Byte Server;
    };
    static constexpr TPair kPairs[] = {{3, osv81, osv2012R2}, {2, osv8, osv2012}, {1, osv7, osv2008R2}, {0, osvVista, osv2008}};
    for (const TPair& pair : kPairs) {
        if (cls > pair.Server) continue;
        if (cls < pair.Workstation) {
            TOSVersionInfoEx wanted;
            wanted.dwMajorVersion = 6;
            wanted.dwMinorVersion = pair.Minor;
            UInt64 mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
            mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
            if (!provider.VerifyVersionInfoW(wanted, VER_MAJORVERSION | VER_MINORVERSION, mask)) continue;
        }
        TOSVersionInfoEx wanted;
        wanted.wProductType = VER_NT_WORKSTATION;
        UInt64 mask = VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
        cls = provider.VerifyVersionInfoW(wanted, VER_PRODUCT_TYPE, mask) ? pair.Workstation : pair.Server;
    }
    return cls;
}

} // namespace

String GetUserNameText()
{
    String name = GetUserName();
    if (name.size() > 4095) name.resize(4095);
    return name;
}

String GetRegisteredOwner()
{
    String owner = ReadRegistration(u"RegisteredOwner", u"RegisteredOwner", u"DefName");
    return owner.empty() ? GetUserNameText() : owner;
}

String GetRegisteredOrganization()
{
    return ReadRegistration(u"RegisteredOrganization", u"RegisteredOrganization", u"DefCompany");
}

String GetComputerNameText() { return GetComputerName(); }

String GetUserEMail() { return ReadConfigString(u"User", u"Email", String()); }

void SetUserEMail(const String& text) { WriteConfigString(u"User", u"Email", text); }

Byte GetOSVersionClass()
{
    Byte cached = g_osVersionClass.load();
    if (cached != 255) return cached;
    TOSVersionInfoEx info;
    info.dwOSVersionInfoSize = OSVERSIONINFOEXW_SIZE;
    bool ok = GetVersionExW(info);
    if (!ok) {
        info = TOSVersionInfoEx();
        info.dwOSVersionInfoSize = OSVERSIONINFOW_SIZE;
        ok = GetVersionExW(info);
    }
    if (!ok) return Refine(osvUnknown); // detected again next time
    Byte cls = Refine(ClassFromRecord(info));
    g_osVersionClass.store(cls);
    return cls;
}

bool IsWindowsVistaOrLater() { return GetOSVersionClass() > osv2003; }

void ResetOSVersionClass() { g_osVersionClass.store(255); }
