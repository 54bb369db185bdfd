// User and machine identity: the registration with its placeholder, the
// operating-system version class and its refinement.
#include "pallixlog/EIdentity.h"

#include "pallixlog/EConfig.h"
#include "rtl/Utf.h"
#include "windows/OSVersion.h"
#include "windows/Registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// Plays a system: what GetVersionExW reports, and what the version checks
// know (the real version and product type).
class FakeVersion : public TOSVersionProvider {
public:
    bool GetVersionExW(TOSVersionInfoEx& info) override
    {
        ++Calls;
        if (Fail) return false;
        Cardinal size = info.dwOSVersionInfoSize;
        info = Reported;
        info.dwOSVersionInfoSize = size;
        return true;
    }
    bool HasVerifyVersionInfo() override { return HasVerify; }
    bool VerifyVersionInfoW(const TOSVersionInfoEx& wanted, Cardinal typeMask, UInt64 mask) override
    {
        return VerifyVersionAgainst(Real, wanted, typeMask, mask);
    }
    void Play(Cardinal major, Cardinal minor, Byte product, Cardinal realMajor, Cardinal realMinor)
    {
        Reported.dwPlatformId = Real.dwPlatformId = VER_PLATFORM_WIN32_NT;
        Reported.dwMajorVersion = major;
        Reported.dwMinorVersion = minor;
        Real.dwMajorVersion = realMajor;
        Real.dwMinorVersion = realMinor;
        Reported.wProductType = Real.wProductType = product;
    }
    TOSVersionInfoEx Reported, Real;
    bool HasVerify = true;
    bool Fail = false;
    int Calls = 0;
};

class IdentityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kvxidentXXXXXX";
        FDir = ::mkdtemp(tmpl);
        ::setenv("KVX_REGISTRY", (FDir + "/registry.txt").c_str(), 1);
        ResetRegistry();
        SetOSVersionProvider(&FVersion);
        ResetOSVersionClass();
    }
    void TearDown() override
    {
        SetOSVersionProvider(nullptr);
        ResetOSVersionClass();
        ::unsetenv("KVX_REGISTRY");
        ResetRegistry();
        std::filesystem::remove_all(FDir);
    }
    void Machine(const char16_t* key, const char16_t* name, const String& value)
    {
        WriteRegString(HKEY_LOCAL_MACHINE, key, name, value);
    }
    static constexpr const char16_t* kNT = u"\\SOFTWARE\\MICROSOFT\\WINDOWS NT\\CURRENTVERSION";
    static constexpr const char16_t* kWin = u"\\SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION";

    std::string FDir;
    FakeVersion FVersion;
};

TEST_F(IdentityTest, VersionClassesAndTheirRefinement)
{
    struct Case {
        Cardinal Major, Minor;
        Byte Product;
        Cardinal RealMajor, RealMinor;
        bool HasVerify;
        Byte Expected;
    } cases[] = {
        {5, 0, VER_NT_WORKSTATION, 5, 0, true, osv2000},
        {5, 2, VER_NT_WORKSTATION, 5, 2, true, osvXP},
        {5, 2, VER_NT_SERVER, 5, 2, true, osv2003},
        {6, 1, VER_NT_WORKSTATION, 6, 1, true, osv7},
        {6, 0, VER_NT_SERVER, 6, 0, true, osv2008},
        // A capped report: 8.1 calls itself 6.2, the checks confirm 6.3.
        {6, 2, VER_NT_WORKSTATION, 6, 3, true, osv81},
        {6, 2, VER_NT_SERVER, 6, 3, true, osv2012R2},
        // Without the checks the report stands.
        {6, 2, VER_NT_WORKSTATION, 6, 3, false, osv8},
        {6, 2, VER_NT_SERVER, 6, 3, false, osv2012},
        // An unknown newer version is recognised through the checks only.
        {10, 0, VER_NT_WORKSTATION, 10, 0, true, osv81},
        {10, 0, VER_NT_WORKSTATION, 10, 0, false, osvUnknown},
    };
    for (const Case& c : cases) {
        FVersion.Play(c.Major, c.Minor, c.Product, c.RealMajor, c.RealMinor);
        FVersion.HasVerify = c.HasVerify;
        ResetOSVersionClass();
        EXPECT_EQ(GetOSVersionClass(), c.Expected) << c.Major << "." << c.Minor << " product " << int(c.Product)
                                                   << " verify " << c.HasVerify;
    }
    // A non-NT platform is not recognised.
    FVersion.Reported.dwPlatformId = VER_PLATFORM_WIN32_WINDOWS;
    FVersion.HasVerify = false;
    ResetOSVersionClass();
    EXPECT_EQ(GetOSVersionClass(), osvUnknown);
}

TEST_F(IdentityTest, ClassIsKeptButAFailedReportIsAskedAgain)
{
    FVersion.Play(6, 1, VER_NT_WORKSTATION, 6, 1);
    EXPECT_EQ(GetOSVersionClass(), osv7);
    FVersion.Play(5, 1, VER_NT_WORKSTATION, 5, 1);
    EXPECT_EQ(GetOSVersionClass(), osv7);
    EXPECT_EQ(FVersion.Calls, 1);

    ResetOSVersionClass();
    FVersion.Fail = true;
    FVersion.Calls = 0;
    FVersion.HasVerify = false;
    EXPECT_EQ(GetOSVersionClass(), osvUnknown);
    EXPECT_EQ(GetOSVersionClass(), osvUnknown);
    EXPECT_EQ(FVersion.Calls, 4); // the extended and the basic record, each time
    FVersion.Fail = false;
    EXPECT_EQ(GetOSVersionClass(), osvXP);
}

TEST_F(IdentityTest, RegistrationPlaceholderOnNewerSystems)
{
    FVersion.Play(6, 1, VER_NT_WORKSTATION, 6, 1);
    Machine(kNT, u"RegisteredOwner", u"Microsoft");
    Machine(kNT, u"RegisteredOrganization", u"Microsoft");
    Machine(kWin, u"RegisteredOwner", u"Second Owner");
    EXPECT_EQ(GetRegisteredOwner(), GetUserNameText()); // later sources are not asked
    EXPECT_EQ(GetRegisteredOrganization(), u"");

    Machine(kNT, u"RegisteredOwner", u"microsoft");
    Machine(kNT, u"RegisteredOrganization", u"microsoft");
    EXPECT_EQ(GetRegisteredOwner(), u"microsoft");
    EXPECT_EQ(GetRegisteredOrganization(), u"microsoft");

    // On XP the word is a real registration.
    FVersion.Play(5, 1, VER_NT_WORKSTATION, 5, 1);
    FVersion.HasVerify = false;
    ResetOSVersionClass();
    Machine(kNT, u"RegisteredOwner", u"Microsoft");
    EXPECT_EQ(GetRegisteredOwner(), u"Microsoft");
}

TEST_F(IdentityTest, RegistrationFallsThroughEmptySources)
{
    FVersion.Play(6, 1, VER_NT_WORKSTATION, 6, 1);
    EXPECT_EQ(GetRegisteredOwner(), GetUserNameText());
    EXPECT_EQ(GetRegisteredOrganization(), u"");
    Machine(kWin, u"RegisteredOwner", u"Second Owner");
    Machine(u"\\SOFTWARE\\MICROSOFT\\MS SETUP (ACME)\\USER INFO", u"DefCompany", u"Acme Pawn");
    EXPECT_EQ(GetRegisteredOwner(), u"Second Owner");
    EXPECT_EQ(GetRegisteredOrganization(), u"Acme Pawn");
}

TEST_F(IdentityTest, UserFactsAndStoredEMail)
{
    EXPECT_FALSE(GetUserNameText().empty());
    EXPECT_EQ(GetUserNameText().find(u'\0'), String::npos);
    EXPECT_FALSE(GetComputerNameText().empty());
    ConfigInit();
    EXPECT_EQ(GetUserEMail(), u"");
    SetUserEMail(u"clerk@example.com");
    EXPECT_EQ(GetUserEMail(), u"clerk@example.com");
    ConfigDone();
}

TEST(IdentityHost, TheHostIsNoWindowsVersion)
{
    SetOSVersionProvider(nullptr);
    ResetOSVersionClass();
    EXPECT_EQ(GetOSVersionClass(), osvUnknown);
    EXPECT_FALSE(IsWindowsVistaOrLater());
    TOSVersionInfoEx info;
    EXPECT_FALSE(GetVersionExW(info));
    THostSystem host;
    EXPECT_TRUE(GetHostSystem(host));
    EXPECT_FALSE(host.Name.empty());
    EXPECT_FALSE(host.KernelRelease.empty());
    ResetOSVersionClass();
}

} // namespace
