// System information: the network texts from a fake adapter provider, the
// processor name, the virtual-machine name under a debugger, the command
// line's parameters, and the real machine's facts in their forms.
#include "pallixlog/ESystemInfo.h"

#include "windows/Adapters.h"
#include "windows/SystemFacts.h"

#include <gtest/gtest.h>

#include <map>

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

TEST(SystemInfoOS, TextForms)
{
    String name = GetOSNameText();
    EXPECT_EQ(name.rfind(u"Microsoft Windows ", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 9), u" (64 bit)");
    EXPECT_EQ(GetPlatformText(), u"Windows x86-64");
    EXPECT_FALSE(GetOSBuildText().empty());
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
