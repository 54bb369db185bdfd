// State of the memory filter shared between the filter (EMemLeaks.cpp) and
// its leak report (EMemLeaksReport.cpp). Not for other modules.
#pragma once

#include "pallixlog/EMemLeaks.h"
#include "windows/ThreadLayer.h"

#include <atomic>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator stands in for the C heap: whether it gave out p
// and holds it live (its allocator interface; the compiler ships no header
// for it).
extern "C" int __sanitizer_get_ownership(const volatile void* p);
#endif

namespace memleaks {

// A byte lock: the filter allocates nothing for its own locking and must
// work before any other service of the process is up.
class TSpinLock {
public:
    void Acquire();
    // Held, its owner is never held still by a dialog (ThreadLayer.h): the
    // dialog allocates.
    void Release()
    {
        FState.store(0, std::memory_order_release);
        --ThreadHoldOffDepth;
    }

private:
    std::atomic<Byte> FState{0};
};

// Everything here is constant-initialised: the filter runs before the
// library's static objects are constructed.
struct TState {
    TMemoryManagerEx Previous{};
    TMemoryManagerEx InstalledTable{};
    TMemoryManagerEx SharedTable{};
    std::atomic<bool> Installed{false};
    std::atomic<bool> Tracking{false};
    bool Sharing = false;
    bool SharingOwner = false;
    bool SharingDone = false;
    TPallixLeaksOptions Options{};
    NativeUInt MinLeakSize = 0;
    Integer MaxLeaks = 0;
    NativeUInt Owner = 0;
    TSpinLock Lock;
    TMemBlockHeader* First = nullptr;
    TMemBlockHeader* Last = nullptr;
    // Lists taken out of service (forgotten or reported); kept reachable.
    TMemBlockHeader* Forgotten = nullptr;
    std::atomic<NativeInt> Count{0};
    std::atomic<NativeInt> Total{0};
    TRegisteredLeaks* Registered = nullptr;
    void* Quarantine[MM_OBJECT_QUARANTINE] = {};
    Integer QuarantineHead = 0;
    Integer QuarantineCount = 0;
    // The return address inside the run time's dynamic-array resizing: a
    // block whose stack starts there is an array. This run time has no
    // such routine, so nothing is learned at start-up and it stays 0.
    NativeUInt DynArrayReturn = 0;
};
extern TState G;

// bkUnreadable: the memory in front of the pointer is not mapped, so it is
// no block the allocator gave out (nor one it still holds): a block of the
// filter whose pages went back to the system, or a wild pointer.
enum TBlockKind { bkForeign, bkShort, bkFull, bkUnreadable };

struct TCheckResult {
    TBlockKind Kind = bkForeign;
    bool AlreadyFreed = false;
    TLeakErrorType Problem = leNone;
    NativeUInt Size = 0;
    Byte BlockType = btData;
    NativeUInt Tag = 0;
    // A full block's trailing marker as the check found it (before marking).
    Cardinal Trailing = MM_LIVE_MARKER;
    // Filled for full blocks only (the untracked path stays cheap).
    char Name[MM_NAME_LENGTH];
    NativeUInt CallStack[MM_STACK_DEPTH];
};

// A large block about to go back to the allocator, whose pages may go with
// it: remembered while the filter is in force, so that a later free through
// its pointer is reported instead of reading unmapped memory.
void RememberReleasedBlock(const void* p, const TCheckResult& r);

// The install step of the start-up, without its checks.
void InstallFilter();
// What the program's global operator new and delete call while the filter
// is in force (set by InstallFilter where they are replaced).
const TObjectAllocator* GlobalAllocator();
TBlockKind ClassifyBlock(const void* p);
TMemBlockHeader* FullHeader(const void* p);
void* UserPointer(TMemBlockHeader* h);
[[noreturn]] void FatalError(const String& text);
void ShowMessage(const String& text, const String& caption);
void RunMemLeaksBeginCheck();
void RunMemLeaksEndCheck();
NativeUInt FreedObjectClass();

bool OpenNamedMapping(const String& name, NativeUInt& value);
bool CreateNamedMapping(const String& name, NativeUInt value);
void CloseNamedMapping(const String& name);

} // namespace memleaks
