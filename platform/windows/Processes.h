// The running processes as the crash logger's processes list sees them: the
// ids the system enumerates, a snapshot of each process (threads, base
// priority, executable name), what opening a process gives (image path,
// priority class, working set) and the debug privilege that lets a caller
// open more of them.
//
// The calls go through a replaceable provider so that tests can play any
// set of processes. The default provider reads /proc: the numeric folders
// are the ids; "status" gives the name, the thread count and VmRSS; the
// nice value of "stat" stands for the base priority; the "exe" link is the
// image path, and a process whose link cannot be read cannot be opened.
// The debug privilege is the CAP_SYS_PTRACE capability, which a running
// process cannot switch on.
#pragma once

#include "rtl/RtlTypes.h"

#include <memory>
#include <vector>

struct TProcessSnapshotEntry {
    Cardinal ProcessID = 0;
    Cardinal Threads = 0;
    Integer BasePriority = 0; // the Windows scale: 4 idle, 8 normal, 13 high, 24 real-time
    String ExeFile;           // the executable's name without folder
};

struct TOpenedProcessFacts {
    String ImagePath;           // empty when it could not be read
    Cardinal PriorityClass = 0; // IDLE_PRIORITY_CLASS ... REALTIME_PRIORITY_CLASS
    Cardinal WorkingSet = 0;    // bytes
};

class TProcessesProvider {
public:
    virtual ~TProcessesProvider() = default;
    // False when the ids cannot be listed.
    virtual bool EnumProcesses(std::vector<Cardinal>& ids) = 0;
    // False when no snapshot can be taken.
    virtual bool TakeSnapshot(std::vector<TProcessSnapshotEntry>& entries) = 0;
    // False when the process cannot be opened.
    virtual bool OpenProcess(Cardinal id, TOpenedProcessFacts& facts) = 0;
    virtual bool IsDebugPrivilegeEnabled() = 0;
    // False when the privilege cannot be changed.
    virtual bool SetDebugPrivilege(bool enabled) = 0;
};

// The provider in force (the /proc one unless a test set another).
TProcessesProvider& ProcessesProvider();
// Installs provider (not owned); nullptr restores the /proc one.
void SetProcessesProvider(TProcessesProvider* provider);

constexpr Cardinal IDLE_PRIORITY_CLASS = 0x40;
constexpr Cardinal BELOW_NORMAL_PRIORITY_CLASS = 0x4000;
constexpr Cardinal NORMAL_PRIORITY_CLASS = 0x20;
constexpr Cardinal ABOVE_NORMAL_PRIORITY_CLASS = 0x8000;
constexpr Cardinal HIGH_PRIORITY_CLASS = 0x80;
constexpr Cardinal REALTIME_PRIORITY_CLASS = 0x100;

// The Windows base priority a nice value stands for.
Integer NiceToBasePriority(Integer nice);
