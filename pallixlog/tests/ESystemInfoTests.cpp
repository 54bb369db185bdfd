// System information: the network texts from a fake adapter provider, the
// processor name, the virtual-machine name under a debugger, its processor
// probes under their fault guard and its sandbox check, the command
// line's parameters, the real machine's facts in their forms, the host
// named as it is (distribution, kernel, architecture), never as Windows,
// and the kept texts asked for by many threads at once.
#include "pallixlog/ESystemInfo.h"

#include "pallixlog/EConfig.h"
#include "pallixlog/EIdentity.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"
#include "windows/Adapters.h"
#include "windows/OSVersion.h"
#include "windows/Registry.h"
#include "windows/SystemFacts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include <sys/utsname.h>

namespace {

class FakeAdapters : public TAdaptersProvider {
public:
    bool Available() override { return true; }
    Cardinal GetAdaptersInfo(std::vector<TAdapterInfo>* adapters, Cardinal& size) override
    {
        if (!adapters) {
            size = 1;
            return ERROR_BUFFER_OVERFLOW;
        }
        *adapters = Adapters;
        return 0;
    }
    Cardinal GetPerAdapterInfo(Cardinal index, std::vector<String>* dns, Cardinal& size) override
    {
        auto it = Dns.find(index);
        if (!dns) {
            size = 1;
            return it == Dns.end() ? 232 : ERROR_BUFFER_OVERFLOW; // no data for unknown adapters
        }
        if (it == Dns.end()) return 232;
        *dns = it->second;
        return 0;
    }

    std::vector<TAdapterInfo> Adapters;
    std::map<Cardinal, std::vector<String>> Dns;
};

struct AdaptersScope {
    explicit AdaptersScope(TAdaptersProvider* p) { SetAdaptersProvider(p); }
    ~AdaptersScope() { SetAdaptersProvider(nullptr); }
};

// Delegates to the real machine except for the processor's values.
class FakeCPU : public TSystemFactsProvider {
public:
    bool GetPhysicalMemory(UInt64& t, UInt64& a) override { return Real().GetPhysicalMemory(t, a); }
    bool GetDiskSpace(const String& f, UInt64& t, UInt64& a) override { return Real().GetDiskSpace(f, t, a); }
    UInt64 GetUptimeMilliseconds() override { return 2 * 86400000ull; }
    TCPUNameValues GetCPUNameValues() override { return Values; }
    bool GetPrivileges(std::vector<TPrivilegeState>& p) override
    {
        p = {{u"cap_sys_ptrace", true}, {u"a_name_longer_than_thirty_one_chars", false}};
        return true;
    }
    String GetCommandLine() override { return CommandLine; }

    TSystemFactsProvider& Real()
    {
        SetSystemFactsProvider(nullptr);
        TSystemFactsProvider& r = SystemFactsProvider();
        SetSystemFactsProvider(this);
        return r;
    }
    TCPUNameValues Values;
    String CommandLine;
};

struct FactsScope {
    explicit FactsScope(TSystemFactsProvider* p) { SetSystemFactsProvider(p); }
    ~FactsScope() { SetSystemFactsProvider(nullptr); }
};

bool g_traced = false;
bool Traced() { return g_traced; }

} // namespace

TEST(SystemInfoNetwork, AdapterTextsLineUp)
{
    FakeAdapters fake;
    fake.Adapters = {{1, u"192.168.1.10", u"255.255.255.0", u"192.168.1.1", false},
                     {2, u"10.0.0.5", u"255.0.0.0", u"", true},
                     {3, u"172.16.0.9", u"255.255.0.0", u"172.16.0.1", false}};
    fake.Dns[1] = {u"8.8.8.8"};
    fake.Dns[2] = {u"1.1.1.1", u"9.9.9.9"};
    // Adapter 3's first DNS query reports no data.
    AdaptersScope scope(&fake);
    String ip, mask, gateway, dns1, dns2, dhcp;
    ASSERT_TRUE(GetNetworkAdaptersInfo(ip, mask, gateway, dns1, dns2, dhcp));
    EXPECT_EQ(ip, u"192.168.001.010 - 010.000.000.005 - 172.016.000.009");
    EXPECT_EQ(mask, u"255.255.255.000 - 255.000.000.000 - 255.255.000.000");
    EXPECT_EQ(gateway, u"192.168.001.001 - 000.000.000.000 - 172.016.000.001");
    EXPECT_EQ(dhcp, u"OFF             - ON              - OFF            ");
    EXPECT_EQ(dns1, u"008.008.008.008 - 001.001.001.001 - 000.000.000.000");
    EXPECT_EQ(dns2, u"000.000.000.000 - 009.009.009.009 - 000.000.000.000");

    fake.Adapters.resize(1);
    ASSERT_TRUE(GetNetworkAdaptersInfo(ip, mask, gateway, dns1, dns2, dhcp));
    EXPECT_EQ(dns2, u"000.000.000.000");
    EXPECT_EQ(dhcp, u"OFF            ");

    EXPECT_EQ(FormatIPAddress(u""), u"000.000.000.000");
    EXPECT_EQ(FormatIPAddress(u"1.22.255.0"), u"001.022.255.000");
}

TEST(SystemInfoComputer, CPUNameFallbacksAndFactForms)
{
    FakeCPU fake;
    FactsScope scope(&fake);
    const struct {
        const Char *name, *vendor, *identifier, *expected;
    } cases[] = {
        {u"  Intel(R) Xeon(R)  ", u"GenuineIntel", u"Family 6", u"Intel(R) Xeon(R)"},
        {u"", u"GenuineIntel", u"Family 6 Model 85", u"GenuineIntel - Family 6 Model 85"},
        {u"", u"", u"Family 6 Model 85", u"Unknown CPU"},
        {u"", u"GenuineIntel", u"", u"Unknown CPU"},
    };
    for (const auto& c : cases) {
        fake.Values = {c.name, c.vendor, c.identifier};
        EXPECT_EQ(GetCPUName(), c.expected);
    }
    EXPECT_DOUBLE_EQ(GetSystemUpTime(), 2.0);
    EXPECT_EQ(GetUserPrivilegesText(),
              u"cap_sys_ptrace                  - ON\r\na_name_longer_than_thirty_one_chars - OFF\r\n");
    EXPECT_GT(GetTotalPhysicalMemory(), 0u);
    EXPECT_LE(GetFreePhysicalMemory(), GetTotalPhysicalMemory());
    EXPECT_GT(GetTotalDiskSpace(), 0u);
    EXPECT_LE(GetFreeDiskSpace(), GetTotalDiskSpace());

    const struct {
        const Char *line, *parameters;
    } lines[] = {
        {u"\"C:\\Program Files\\app.exe\"", u""},
        {u"\"C:\\Program Files\\app.exe\"   -a  b ", u"-a  b"},
        {u"app.exe", u""},
        {u"  app.exe /install", u"/install"},
    };
    for (const auto& l : lines) {
        fake.CommandLine = l.line;
        EXPECT_EQ(GetAppParameters(), l.parameters);
    }
}

TEST(SystemInfoComputer, VirtualMachineNameNotKeptWhileTraced)
{
    ResetVirtualMachineName();
    SetVirtualMachineDebuggerProbe(&Traced);
    g_traced = true;
    EXPECT_EQ(GetVirtualMachineName(), u"");
    g_traced = false;
    String detected = GetVirtualMachineName();
    // Detected now and kept: a debugger attached later changes nothing.
    g_traced = true;
    EXPECT_EQ(GetVirtualMachineName(), detected);
    SetVirtualMachineDebuggerProbe(nullptr);
    ResetVirtualMachineName();
}

// Threads building their first reports at once ask for the kept texts
// while none is kept yet: each must read a whole text, never one another
// thread is replacing, and all must read the same.
TEST(SystemInfoThreaded, EightThreadsAskForTheKeptTextsAtOnce)
{
    constexpr int Threads = 8;
    for (int round = 0; round < 4; ++round) {
        ResetVirtualMachineName();
        ESystemInfoStop();
        std::latch start(Threads);
        std::vector<String> seen(Threads * 3);
        std::vector<std::thread> askers;
        for (int t = 0; t < Threads; ++t)
            askers.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < 2000; ++i) {
                    seen[t * 3] = GetVirtualMachineName();
                    seen[t * 3 + 1] = GetAppNameText();
                    seen[t * 3 + 2] = GetAppFileDescription();
                }
            });
        for (std::thread& asker : askers) asker.join();
        for (int t = 1; t < Threads; ++t)
            for (int k = 0; k < 3; ++k) EXPECT_EQ(seen[t * 3 + k], seen[k]) << round << " " << t << " " << k;
    }
    ResetVirtualMachineName();
}

namespace {

int g_strayFaults = 0;
void StrayFault(int) { ++g_strayFaults; }

// Probe routines that fault as a probe does on ordinary hardware, and one
// that completes.
void UndefinedOpcodeProbe(TProbeRegisters&) { asm volatile("ud2"); }
void NullReadProbe(TProbeRegisters&) { asm volatile("movl 0, %%eax" : : : "eax", "memory"); }
void CompletingProbe(TProbeRegisters& r) { r.Ebx = r.Eax + 1; }

} // namespace

TEST(SystemInfoProbes, AFaultMeansNoEvenWhenBlockedAndTheProgramsHandlersAndMaskStay)
{
    // The program's own fault handler (the logger's, in the service) is in
    // place before and after, and never sees a probe's fault.
    const int signals[] = {SIGSEGV, SIGILL};
    struct sigaction own {};
    own.sa_handler = StrayFault;
    sigemptyset(&own.sa_mask);
    struct sigaction before[2];
    for (int i = 0; i < 2; ++i) sigaction(signals[i], &own, &before[i]);
    // Blocked, as inside a handler that blocks them: a probe's fault must
    // still reach the guard rather than end the process.
    sigset_t blocked, maskBefore, maskAfter;
    sigemptyset(&blocked);
    for (int s : signals) sigaddset(&blocked, s);
    pthread_sigmask(SIG_BLOCK, &blocked, &maskBefore);
    g_strayFaults = 0;

    TProbeRegisters r;
    EXPECT_FALSE(RunProcessorProbe(UndefinedOpcodeProbe, r));
    EXPECT_FALSE(RunProcessorProbe(NullReadProbe, r));
    r.Eax = 41;
    EXPECT_TRUE(RunProcessorProbe(CompletingProbe, r));
    EXPECT_EQ(r.Ebx, 42u);
    // The three real probes on this machine, which is none of theirs.
    EXPECT_EQ(ProbeVMwareBackdoor(), u"");
    EXPECT_FALSE(ProbeVirtualPC());
    EXPECT_EQ(ProbeParallels(), u"");

    EXPECT_EQ(g_strayFaults, 0);
    pthread_sigmask(SIG_SETMASK, &maskBefore, &maskAfter);
    for (int i = 0; i < 2; ++i) {
        struct sigaction now {};
        sigaction(signals[i], &before[i], &now);
        EXPECT_EQ(now.sa_handler, &StrayFault) << signals[i];
        EXPECT_EQ(sigismember(&maskAfter, signals[i]), 1) << signals[i];
    }
}

TEST(SystemInfoProbes, SandboxesAreToldByTheirProductId)
{
    char tmpl[] = "/tmp/kvxvmXXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    ::setenv("KVX_REGISTRY", (dir + "/registry.txt").c_str(), 1);
    ResetRegistry();
    const struct {
        const Char *productId, *name;
    } cases[] = {
        {u"55274-640-2673064-23950", u"Joe Box"},
        {u"76487-644-3177037-23510", u"CW Sandbox"},
        {u"76487-337-8429955-22614", u"Anubis"},
        {u"76487-337-8429955-22615", nullptr},
    };
    for (const auto& c : cases) {
        WriteRegString(HKEY_LOCAL_MACHINE, u"\\Software\\Microsoft\\Windows\\CurrentVersion", u"ProductId",
                       c.productId);
        ResetVirtualMachineName();
        const String name = GetVirtualMachineName();
        if (c.name) {
            EXPECT_EQ(name, c.name);
        } else {
            for (const Char* sandbox : {u"Joe Box", u"CW Sandbox", u"Anubis"}) EXPECT_NE(name, sandbox);
        }
    }
    ResetVirtualMachineName();
    ::unsetenv("KVX_REGISTRY");
    ResetRegistry();
    std::filesystem::remove_all(dir);
}

// This machine's own account of itself, read here without the code under
// test: os-release's NAME and VERSION_ID, and uname.
struct SystemInfoHostFacts {
    std::string Name = "Linux", VersionId, Release, Machine, Sysname;
    SystemInfoHostFacts()
    {
        std::ifstream in("/etc/os-release");
        if (!in) in.open("/usr/lib/os-release");
        for (std::string line; std::getline(in, line);) {
            auto value = [&] {
                std::string v = line.substr(line.find('=') + 1);
                if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
                return v;
            };
            if (line.rfind("NAME=", 0) == 0) Name = value();
            if (line.rfind("VERSION_ID=", 0) == 0) VersionId = value();
        }
        utsname u{};
        ::uname(&u);
        Release = u.release;
        Machine = u.machine;
        Sysname = u.sysname;
    }
};

TEST(SystemInfoOS, TheHostIsShownAsItIs)
{
    const SystemInfoHostFacts host;
    const std::string name = StringToUTF8(GetOSNameText());
    EXPECT_EQ(name.rfind(host.Name + " ", 0), 0u) << name;
    EXPECT_NE(name.find(host.VersionId), std::string::npos) << name;
    EXPECT_NE(name.find(" " + host.Machine + " (64 bit)"), std::string::npos) << name;
    EXPECT_EQ(name.find("Windows"), std::string::npos) << name;
    EXPECT_EQ(StringToUTF8(GetOSBuildText()), host.Release);
    EXPECT_EQ(StringToUTF8(GetPlatformText()), host.Sysname + " " + host.Machine);
    EXPECT_EQ(GetServicePackText(), u"");
    EXPECT_EQ(GetOSVersionClass(), osvUnknown);
    String charset = GetCharsetText();
    if (!charset.empty()) {
        EXPECT_NE(charset.find(u'/'), String::npos);
    }
    EXPECT_EQ(GetVideoCardText(), u"");
    EXPECT_EQ(GetDefaultPrinterText(), u"");
    EXPECT_EQ(GetWindowCaption(0), u"");
    EXPECT_EQ(GetFileVersionOrZero(u"C:\\no\\such\\file.exe"), u"0.0.0.0");
    EXPECT_EQ(GetFileNameAndDescription(u"C:\\Tools\\tool.exe"), u"tool.exe");
}

namespace {

// Plays a system: a host that is not Windows, or a Windows version record.
class SystemInfoPlayedOS : public TOSVersionProvider {
public:
    bool GetHostSystem(THostSystem& host) override
    {
        host = Host;
        return IsHost;
    }
    bool GetVersionExW(TOSVersionInfoEx& info) override
    {
        if (IsHost) return false;
        const Cardinal size = info.dwOSVersionInfoSize;
        info = Record;
        info.dwOSVersionInfoSize = size;
        return true;
    }
    bool HasVerifyVersionInfo() override { return false; }
    bool VerifyVersionInfoW(const TOSVersionInfoEx&, Cardinal, UInt64) override { return false; }

    bool IsHost = true;
    THostSystem Host;
    TOSVersionInfoEx Record;
};

struct PlayedOSScope {
    explicit PlayedOSScope(TOSVersionProvider* p)
    {
        SetOSVersionProvider(p);
        ResetOSVersionClass();
    }
    ~PlayedOSScope()
    {
        SetOSVersionProvider(nullptr);
        ResetOSVersionClass();
    }
};

} // namespace

TEST(SystemInfoOS, TextFormsOfAHostAndOfWindows)
{
    SystemInfoPlayedOS played;
    PlayedOSScope scope(&played);
    played.Host = {u"Debian GNU/Linux", u"12 (bookworm)", u"Linux", u"6.1.0-18-amd64", u"x86_64"};
    EXPECT_EQ(GetOSNameText(), u"Debian GNU/Linux 12 (bookworm) x86_64 (64 bit)");
    EXPECT_EQ(GetOSBuildText(), u"6.1.0-18-amd64");
    EXPECT_EQ(GetPlatformText(), u"Linux x86_64");
    EXPECT_EQ(GetServicePackText(), u"");

    played.IsHost = false;
    played.Record.dwPlatformId = VER_PLATFORM_WIN32_NT;
    played.Record.dwMajorVersion = 6;
    played.Record.dwMinorVersion = 3;
    played.Record.dwBuildNumber = 9600;
    played.Record.wProductType = VER_NT_WORKSTATION;
    played.Record.wServicePackMajor = 1;
    ResetOSVersionClass();
    EXPECT_EQ(GetOSNameText(), u"Microsoft Windows 8.1 (64 bit)");
    EXPECT_EQ(GetOSBuildText(), u"9600");
    EXPECT_EQ(GetPlatformText(), u"Windows x86-64");
    EXPECT_EQ(GetServicePackText(), u"Service pack 1");
}

TEST(SystemInfoOS, OSReleaseFields)
{
    struct Case {
        const char* Text;
        String Name, Version;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n", u"Debian GNU/Linux",
         u"12 (bookworm)"},
        {"# comment\nNAME=Alpine\nVERSION_ID=3.19.1\n", u"Alpine", u"3.19.1"},
        {"NAME='Quoted'\r\nVERSION=\"with \\\"escape\\\"\"\n", u"Quoted", u"with \"escape\""},
        {"", u"Linux", u""},
    };
    for (const Case& c : cases) {
        THostSystem host;
        ParseOSRelease(c.Text, host);
        EXPECT_EQ(host.Name, c.Name) << c.Text;
        EXPECT_EQ(host.Version, c.Version) << c.Text;
    }
}
