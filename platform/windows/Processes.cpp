// The /proc processes provider. Everything is read as text files; a
// process that ends while it is read simply yields what was read so far.
#include "windows/Processes.h"

#include "rtl/Paths.h"
#include "rtl/Utf.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

bool ReadTextFile(const std::string& path, std::string& text)
{
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// The value after "key:" in a status file, trimmed.
bool StatusValue(const std::string& status, const std::string& key, std::string& value)
{
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            std::size_t b = line.find_first_not_of(" \t", key.size() + 1);
            value = b == std::string::npos ? std::string() : line.substr(b);
            return true;
        }
    return false;
}

Cardinal StatusNumber(const std::string& status, const std::string& key)
{
    std::string v;
    return StatusValue(status, key, v) ? static_cast<Cardinal>(std::strtoul(v.c_str(), nullptr, 10)) : 0;
}

// Field 19 of "stat" (nice), counted after the parenthesised name, which
// may itself hold blanks.
bool ReadNice(Cardinal id, Integer& nice)
{
    std::string stat;
    if (!ReadTextFile("/proc/" + std::to_string(id) + "/stat", stat)) return false;
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    // Fields 3.. follow the name; nice is field 19.
    for (int i = 3; i <= 19; ++i)
        if (!(rest >> field)) return false;
    nice = static_cast<Integer>(std::strtol(field.c_str(), nullptr, 10));
    return true;
}

class TProcProcesses : public TProcessesProvider {
public:
    bool EnumProcesses(std::vector<Cardinal>& ids) override
    {
        ids.clear();
        DIR* dir = ::opendir("/proc");
        if (!dir) return false;
        while (dirent* e = ::readdir(dir)) {
            char* end = nullptr;
            unsigned long id = std::strtoul(e->d_name, &end, 10);
            if (end != e->d_name && *end == 0) ids.push_back(static_cast<Cardinal>(id));
        }
        ::closedir(dir);
        return true;
    }

    bool TakeSnapshot(std::vector<TProcessSnapshotEntry>& entries) override
    {
        entries.clear();
        std::vector<Cardinal> ids;
        if (!EnumProcesses(ids)) return false;
        for (Cardinal id : ids) {
            std::string status;
            if (!ReadTextFile("/proc/" + std::to_string(id) + "/status", status)) continue;
            TProcessSnapshotEntry entry;
            entry.ProcessID = id;
            entry.Threads = StatusNumber(status, "Threads");
            std::string name;
            StatusValue(status, "Name", name);
            entry.ExeFile = UTF8ToString(name);
            Integer nice = 0;
            entry.BasePriority = ReadNice(id, nice) ? NiceToBasePriority(nice) : 0;
            entries.push_back(entry);
        }
        return true;
    }

    bool OpenProcess(Cardinal id, TOpenedProcessFacts& facts) override
    {
        facts = TOpenedProcessFacts();
        std::string base = "/proc/" + std::to_string(id);
        char buf[4096];
        ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
        if (n <= 0) return false;
        facts.ImagePath = LocalToWindowsPath(std::string(buf, static_cast<std::size_t>(n)));
        std::string status;
        if (ReadTextFile(base + "/status", status)) facts.WorkingSet = StatusNumber(status, "VmRSS") * 1024;
        Integer nice = 0;
        if (ReadNice(id, nice)) {
            Integer p = NiceToBasePriority(nice);
            facts.PriorityClass = p < 6    ? IDLE_PRIORITY_CLASS
                                  : p < 8  ? BELOW_NORMAL_PRIORITY_CLASS
                                  : p < 10 ? NORMAL_PRIORITY_CLASS
                                  : p < 13 ? ABOVE_NORMAL_PRIORITY_CLASS
                                  : p > 23 ? REALTIME_PRIORITY_CLASS
                                           : HIGH_PRIORITY_CLASS;
        }
        return true;
    }

    bool IsDebugPrivilegeEnabled() override
    {
        std::string status, caps;
        if (!ReadTextFile("/proc/self/status", status) || !StatusValue(status, "CapEff", caps)) return false;
        constexpr unsigned long long CAP_SYS_PTRACE_BIT = 1ull << 19;
        return (std::strtoull(caps.c_str(), nullptr, 16) & CAP_SYS_PTRACE_BIT) != 0;
    }

    bool SetDebugPrivilege(bool enabled) override { return enabled == IsDebugPrivilegeEnabled(); }
};

TProcProcesses g_procProcesses;
std::atomic<TProcessesProvider*> g_processesProvider{nullptr};

} // namespace

TProcessesProvider& ProcessesProvider()
{
    TProcessesProvider* p = g_processesProvider.load();
    return p ? *p : g_procProcesses;
}

void SetProcessesProvider(TProcessesProvider* provider) { g_processesProvider.store(provider); }

Integer NiceToBasePriority(Integer nice)
{
    // Windows classes by their base priority: idle 4, below normal 6,
    // normal 8, above normal 10, high 13, real-time 24.
    if (nice >= 10) return 4;
    if (nice > 0) return 6;
    if (nice == 0) return 8;
    if (nice > -10) return 10;
    if (nice > -20) return 13;
    return 24;
}
