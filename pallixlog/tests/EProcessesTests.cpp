// The processes list: the platform's answers through a fake provider (the
// enumeration order, processes missing from the snapshot or closed to us,
// the debug privilege), this process as /proc shows it, and the table.
#include "pallixlog/EProcesses.h"

#include "pallixlog/EModules.h"
#include "pallixlog/ETexts.h"

#include "rtl/Paths.h"
#include "rtl/SysServices.h"
#include "windows/Processes.h"

#include <gtest/gtest.h>


#include <dirent.h>
#include <map>
#include <string>

namespace {

class FakeProcesses : public TProcessesProvider {
public:
    bool EnumProcesses(std::vector<Cardinal>& ids) override
    {
        ids = Ids;
        return EnumWorks;
    }
    bool TakeSnapshot(std::vector<TProcessSnapshotEntry>& entries) override
    {
        entries = Snapshot;
        return true;
    }
    bool OpenProcess(Cardinal id, TOpenedProcessFacts& facts) override
    {
        auto it = Opened.find(id);
        if (it == Opened.end()) return false;
        facts = it->second;
        return true;
    }
    bool IsDebugPrivilegeEnabled() override { return Privilege; }
    bool SetDebugPrivilege(bool enabled) override
    {
        ++PrivilegeChanges;
        Privilege = enabled;
        return true;
    }

    std::vector<Cardinal> Ids;
    bool EnumWorks = true;
    std::vector<TProcessSnapshotEntry> Snapshot;
    std::map<Cardinal, TOpenedProcessFacts> Opened;
    bool Privilege = false;
    int PrivilegeChanges = 0;
};

struct ProviderScope {
    explicit ProviderScope(TProcessesProvider* p) { SetProcessesProvider(p); }
    ~ProviderScope() { SetProcessesProvider(nullptr); }
};

// A list whose formatter takes the default texts. With the shared modules
// list about (an earlier test's), a new formatter would take the main
// module's options instead, and a test program has none: the process would
// end as a program without an activated logger does.
struct ListScope {
    ListScope() : List((FreeModulesList(), CreateChecked<TPallixProcessesList>())) {}
    ~ListScope()
    {
        List->Destroy();
        delete List;
    }
    TPallixProcessesList* List;
};

} // namespace

TEST(Processes, PriorityFromBasePriority)
{
    const std::pair<Integer, Cardinal> cases[] = {
        {0, 0},         {5, 0x40},   {6, 0x4000},  {7, 0x4000}, {8, 0x20},   {9, 0x20},
        {10, 0x8000},   {12, 0x8000}, {13, 0x80},  {23, 0x80},  {24, 0x100}, {31, 0x100},
    };
    for (const auto& [base, cls] : cases) EXPECT_EQ(PriorityFromBasePriority(base), cls) << base;
}

TEST(Processes, RefreshSortsCompletesAndKeepsSnapshotFacts)
{
    FakeProcesses fake;
    fake.Ids = {300, 7, 42};
    fake.Snapshot = {{7, 3, 8, u"seven.exe"}, {300, 1, 13, u"three.exe"}};
    fake.Opened[7] = {u"C:\\Apps\\seven.exe", NORMAL_PRIORITY_CLASS, 4096};
    ProviderScope scope(&fake);
    ListScope l;
    l.List->Refresh();
    ASSERT_EQ(l.List->GetCount(), 3);
    const TPallixProcessInfo& a = l.List->GetItem(0);
    const TPallixProcessInfo& b = l.List->GetItem(1);
    const TPallixProcessInfo& c = l.List->GetItem(2);
    EXPECT_EQ(a.ProcessID, 7u);
    EXPECT_EQ(a.Name, u"C:\\Apps\\seven.exe");
    EXPECT_EQ(a.Memory, 4096u);
    EXPECT_EQ(a.Threads, 3u);
    // Started between the enumeration and the snapshot, and closed to us.
    EXPECT_EQ(b.ProcessID, 42u);
    EXPECT_EQ(b.Threads, 0u);
    EXPECT_EQ(b.Priority, 0u);
    EXPECT_EQ(b.Name, u"");
    // Closed to us: the snapshot's name and priority stay, memory 0.
    EXPECT_EQ(c.ProcessID, 300u);
    EXPECT_EQ(c.Name, u"three.exe");
    EXPECT_EQ(c.Priority, HIGH_PRIORITY_CLASS);
    EXPECT_EQ(c.Memory, 0u);

    // The privilege was switched on for the refresh and off again.
    EXPECT_FALSE(fake.Privilege);
    EXPECT_EQ(fake.PrivilegeChanges, 2);
    // Already on: left on and untouched.
    fake.Privilege = true;
    fake.PrivilegeChanges = 0;
    l.List->Refresh();
    EXPECT_TRUE(fake.Privilege);
    EXPECT_EQ(fake.PrivilegeChanges, 0);

    // Without an enumeration the snapshot alone gives the list, sorted.
    fake.EnumWorks = false;
    l.List->Refresh();
    ASSERT_EQ(l.List->GetCount(), 2);
    EXPECT_EQ(l.List->GetItem(0).ProcessID, 7u);
    EXPECT_EQ(l.List->GetItem(1).ProcessID, 300u);
}

TEST(Processes, ThisProcessAsProcShowsIt)
{
    ListScope l;
    l.List->Refresh();
    ASSERT_GT(l.List->GetCount(), 0);
    Cardinal own = GetCurrentProcessId();
    const TPallixProcessInfo* found = nullptr;
    for (Integer i = 0; i < l.List->GetCount(); ++i) {
        if (i > 0) {
            EXPECT_LT(l.List->GetItem(i - 1).ProcessID, l.List->GetItem(i).ProcessID);
        }
        if (l.List->GetItem(i).ProcessID == own) found = &l.List->GetItem(i);
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(ExtractFileName(found->Name), ExtractFileName(GetModuleFileName()));
    EXPECT_GT(found->Memory, 0u);
    EXPECT_NE(found->Priority, 0u);
    // The thread count of /proc: count the task folders.
    Cardinal tasks = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++tasks;
        closedir(d);
    }
    EXPECT_EQ(found->Threads, tasks);
}

TEST(Processes, TableLayout)
{
    FillDefaultTexts();
    ListScope l;
    TPallixProcessInfo p;
    p.ProcessID = 1234;
    p.Name = u"C:\\Tools\\app.exe";
    p.Description = u"App";
    p.Version = u"1.0";
    p.Memory = 2048;
    p.Priority = NORMAL_PRIORITY_CLASS;
    p.Threads = 0;
    l.List->Add(p);
    TStrings* lines = l.List->GetFormatter()->GetAsStrings();
    ASSERT_EQ(lines->GetCount(), 5);
    auto* f = static_cast<TPallixProcessesFormatter*>(l.List->GetFormatter());
    EXPECT_EQ(lines->Get(0), String(static_cast<std::size_t>(f->GetLineLen()), u'-'));
    EXPECT_EQ(lines->Get(0).size(), lines->Get(3).size());
    String row = lines->Get(3);
    EXPECT_EQ(row.substr(0, 6), u"|1234|");
    EXPECT_NE(row.find(u"|app.exe|"), String::npos);
    EXPECT_NE(row.find(u"|Normal  |"), String::npos); // padded to the caption "Priority"
    EXPECT_NE(row.find(u"|??     |"), String::npos);  // padded to the caption "Threads"
    EXPECT_NE(row.find(u"|C:\\Tools\\|"), String::npos);

    // The caption of one call, and the empty list with and without one.
    String withCaption = ProcessesListToText(l.List, u"Processes:");
    EXPECT_EQ(withCaption.substr(0, 10), u"Processes:");
    EXPECT_EQ(l.List->GetFormatter()->GetCaptionHeader(), u"");
    EXPECT_EQ(ProcessesListToText(nullptr), u"");
    String empty = ProcessesListToText(nullptr, u"Processes:");
    EXPECT_EQ(empty.substr(0, 12), u"Processes:\r\n");
    EXPECT_EQ(empty[12], u'-');

    EXPECT_THROW(static_cast<TPallixProcessesFormatter*>(l.List->GetFormatter())->SetAsStrings(nullptr),
                 EAssertionFailed);
    ListScope copy;
    copy.List->Assign(l.List);
    ASSERT_EQ(copy.List->GetCount(), 1);
    EXPECT_EQ(copy.List->GetItem(0).Name, p.Name);
}
