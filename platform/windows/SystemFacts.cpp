// The default system-facts provider over Linux's interfaces.
#include "windows/SystemFacts.h"

#include "rtl/Paths.h"
#include "rtl/Utf.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>

namespace {

// Capability names by bit, as the kernel numbers them.
const char* const kCapabilityNames[] = {
    "cap_chown", "cap_dac_override", "cap_dac_read_search", "cap_fowner", "cap_fsetid", "cap_kill",
    "cap_setgid", "cap_setuid", "cap_setpcap", "cap_linux_immutable", "cap_net_bind_service",
    "cap_net_broadcast", "cap_net_admin", "cap_net_raw", "cap_ipc_lock", "cap_ipc_owner", "cap_sys_module",
    "cap_sys_rawio", "cap_sys_chroot", "cap_sys_ptrace", "cap_sys_pacct", "cap_sys_admin", "cap_sys_boot",
    "cap_sys_nice", "cap_sys_resource", "cap_sys_time", "cap_sys_tty_config", "cap_mknod", "cap_lease",
    "cap_audit_write", "cap_audit_control", "cap_setfcap", "cap_mac_override", "cap_mac_admin", "cap_syslog",
    "cap_wake_alarm", "cap_block_suspend", "cap_audit_read", "cap_perfmon", "cap_bpf", "cap_checkpoint_restore",
};

std::string Trim(const std::string& s)
{
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// "key<blanks>: value" lines (cpuinfo) or "key:\tvalue" (status).
bool FindValue(const std::string& path, const std::string& key, std::string& value)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (Trim(line.substr(0, colon)) == key) {
            value = Trim(line.substr(colon + 1));
            return true;
        }
    }
    return false;
}

class TLinuxFacts : public TSystemFactsProvider {
public:
    bool GetPhysicalMemory(UInt64& total, UInt64& available) override
    {
        struct sysinfo si{};
        if (::sysinfo(&si) != 0) return false;
        total = static_cast<UInt64>(si.totalram) * si.mem_unit;
        available = static_cast<UInt64>(si.freeram) * si.mem_unit;
        return true;
    }

    bool GetDiskSpace(const String& folder, UInt64& total, UInt64& available) override
    {
        struct statvfs vs{};
        if (::statvfs(MapToLocalPath(folder).c_str(), &vs) != 0) return false;
        total = static_cast<UInt64>(vs.f_blocks) * vs.f_frsize;
        available = static_cast<UInt64>(vs.f_bavail) * vs.f_frsize;
        return true;
    }

    UInt64 GetUptimeMilliseconds() override
    {
        std::ifstream in("/proc/uptime");
        double seconds = 0;
        if (!(in >> seconds)) return 0;
        return static_cast<UInt64>(seconds * 1000.0);
    }

    TCPUNameValues GetCPUNameValues() override
    {
        TCPUNameValues v;
        std::string s, family, model, stepping;
        if (FindValue("/proc/cpuinfo", "model name", s)) v.ProcessorNameString = UTF8ToString(s);
        if (FindValue("/proc/cpuinfo", "vendor_id", s)) v.VendorIdentifier = UTF8ToString(s);
        if (FindValue("/proc/cpuinfo", "cpu family", family) && FindValue("/proc/cpuinfo", "model", model) &&
            FindValue("/proc/cpuinfo", "stepping", stepping))
            v.Identifier = UTF8ToString("Family " + family + " Model " + model + " Stepping " + stepping);
        return v;
    }

    bool GetPrivileges(std::vector<TPrivilegeState>& privileges) override
    {
        privileges.clear();
        std::string permitted, effective;
        if (!FindValue("/proc/self/status", "CapPrm", permitted) || !FindValue("/proc/self/status", "CapEff", effective))
            return false;
        unsigned long long prm = std::strtoull(permitted.c_str(), nullptr, 16);
        unsigned long long eff = std::strtoull(effective.c_str(), nullptr, 16);
        for (std::size_t bit = 0; bit < sizeof kCapabilityNames / sizeof kCapabilityNames[0]; ++bit)
            if (prm & (1ull << bit)) privileges.push_back({UTF8ToString(kCapabilityNames[bit]), (eff & (1ull << bit)) != 0});
        return true;
    }

    String GetCommandLine() override
    {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        String line;
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find('\0', start);
            if (end == std::string::npos) end = all.size();
            String arg = UTF8ToString(all.substr(start, end - start));
            if (!line.empty()) line += u' ';
            line += arg.find(u' ') != String::npos || arg.empty() ? u"\"" + arg + u"\"" : arg;
            start = end + 1;
        }
        return line;
    }
};

TLinuxFacts g_linuxFacts;
std::atomic<TSystemFactsProvider*> g_factsProvider{nullptr};

} // namespace

TSystemFactsProvider& SystemFactsProvider()
{
    TSystemFactsProvider* p = g_factsProvider.load();
    return p ? *p : g_linuxFacts;
}

void SetSystemFactsProvider(TSystemFactsProvider* provider) { g_factsProvider.store(provider); }
