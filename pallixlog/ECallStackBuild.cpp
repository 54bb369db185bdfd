// Call-stack building: fills a call-stack list (ECallStack.h) with the
// frames of the calling thread or of another thread of this process.
//
// Build runs every allowed low-level tracer (EStackTracing) on a list of
// the tracer's own class, merges their frames by stack address, resolves
// them (EDebugInfo), removes the repeated error location, calls made from
// a procedure's first line and the frames older than the thread's start,
// and trims by detail, level and count. Another thread is captured by
// parking it in a signal handler just long enough to copy its registers
// and raw stack; everything that allocates or takes a lock runs on the
// copy after the thread has been let go, so that a thread interrupted
// while it holds the allocator's, the debug information's or the threads
// manager's lock cannot stall the capture.
#include "pallixlog/ECallStack.h"

#include "pallixlog/EBase.h"
#include "pallixlog/EDebugInfo.h"
#include "pallixlog/EDisAsm.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EStackTracing.h"
#include "pallixlog/EThreadsManager.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/HoldOff.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "windows/ThreadLayer.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <cstdint>
#include <ctime>
#include <link.h>
#include <linux/futex.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

// Cell by cell: the cells lie in frames (live, dead or another thread's)
// that the address checker would take for overflows.
__attribute__((no_sanitize_address, noinline)) void CopyStackCells(NativeUInt from, NativeUInt count,
                                                                   NativeUInt* to)
{
    const volatile NativeUInt* source = reinterpret_cast<const volatile NativeUInt*>(from);
    for (NativeUInt i = 0; i < count; ++i) to[i] = source[i];
}

namespace {

constexpr NativeUInt kCell = sizeof(NativeUInt);

struct TListFree {
    void operator()(TPallixBaseStackList* list) const { FreeStackList(list); }
};
using TListPtr = std::unique_ptr<TPallixBaseStackList, TListFree>;

bool SameNames(const TPXLocationInfo& a, const TPXLocationInfo& b)
{
    return a.UnitName == b.UnitName && a.ClassName == b.ClassName && a.ProcedureName == b.ProcedureName;
}

// --- the thread-start thunk -------------------------------------------------------------

THoldOffMutex g_thunkLock;
String g_thunkModule;
String g_thunkProcedure = u"CreateThreadStartWrapper";
std::atomic<NativeUInt> g_thunkAddress{0};
std::atomic<TThreadRoutineIdentification> g_threadRoutineIdentification{nullptr};

bool IsStartThunk(const TPXLocationInfo& location)
{
    std::lock_guard<THoldOffMutex> lock(g_thunkLock);
    if (g_thunkProcedure.empty() || location.ProcedureName != g_thunkProcedure) return false;
    return g_thunkModule.empty() || SameText(ExtractFileName(location.ModuleName), g_thunkModule);
}

// --- capture of another thread ---------------------------------------------------------------

// States of the one capture in flight.
enum : int { kIdle = 0, kRequested = 1, kFilling = 2, kParked = 3, kAbandoned = 4 };

struct TCaptureSlot {
    std::atomic<int> State{kIdle};
    std::atomic<long> Target{0};
    // Written by the target's handler between kFilling and kParked.
    TThreadRegisters Regs;
    sem_t Release;
};

TCaptureSlot g_capture;
THoldOffMutex g_captureLock; // one capture at a time: the slot is process-wide
std::once_flag g_captureInstalled;
THoldOffMutex g_clockLock;
TThreadCaptureClock g_captureClock;
std::atomic<UInt64> g_captureTimeout{2000};

long CurrentTid() { return ::syscall(SYS_gettid); }

// Where a thread held still by a dialog was stopped: its own code, below
// the hold's signal frame. Written by the hold's handler on the thread
// itself before it waits, read by the capture's handler on the same
// thread, so that a held thread's stack starts at its own code, not in
// the hold's handler.
struct THeldContext {
    bool Known = false;
    TThreadRegisters Regs;
};
thread_local THeldContext t_heldContext;

// Runs on the target thread. Only async-signal-safe work: no allocation,
// no lock; it stores the registers, says so and waits to be let go.
void CaptureSignalHandler(int, siginfo_t*, void* raw)
{
    const int savedErrno = errno;
    if (CurrentTid() == g_capture.Target.load()) {
        int expected = kRequested;
        if (g_capture.State.compare_exchange_strong(expected, kFilling)) {
            g_capture.Regs = ThreadRegistersOf(raw);
            if (t_heldContext.Known) {
                // Interrupted in the hold: the frames below the place it
                // was held at are the hold's, not the thread's, and so are
                // the registers.
                g_capture.Regs = t_heldContext.Regs;
            }
#if !defined(__x86_64__)
            g_capture.Regs.Rsp = reinterpret_cast<NativeUInt>(__builtin_frame_address(0));
            g_capture.Regs.Rbp = g_capture.Regs.Rsp;
#endif
            g_capture.State.store(kParked);
            while (::sem_wait(&g_capture.Release) != 0 && errno == EINTR) {
            }
        }
    }
    errno = savedErrno;
}

void InstallCaptureHandler()
{
    ::sem_init(&g_capture.Release, 0, 0);
    struct sigaction action {};
    action.sa_sigaction = CaptureSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(ThreadCaptureSignal(), &action, nullptr);
}

UInt64 CaptureNow()
{
    {
        std::lock_guard<THoldOffMutex> lock(g_clockLock);
        if (g_captureClock) return g_captureClock();
    }
    return static_cast<UInt64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The mapped ranges of this process, read before the target is parked
// (reading them allocates).
std::vector<std::pair<NativeUInt, NativeUInt>> ReadMappedRanges()
{
    std::vector<std::pair<NativeUInt, NativeUInt>> ranges;
    if (FILE* maps = std::fopen("/proc/self/maps", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, maps)) {
            unsigned long low = 0, high = 0;
            char perms[8] = {};
            if (std::sscanf(line, "%lx-%lx %7s", &low, &high, perms) == 3 && perms[0] == 'r')
                ranges.emplace_back(low, high);
        }
        std::fclose(maps);
    }
    return ranges;
}

// A copied thread: its registers and stack, and the distance between the
// copy and the original.
struct TCapturedThread {
    TThreadRegisters Regs;
    NativeUInt Ip = 0, Sp = 0, Fp = 0, Top = 0;
    std::vector<NativeUInt> Stack;
    NativeInt Offset = 0;
};

bool CaptureThread(Cardinal threadId, TCapturedThread& out)
{
    HoldOffCallOnce(g_captureInstalled, InstallCaptureHandler);
    // Everything that allocates happens before the target stops.
    auto ranges = ReadMappedRanges();
    out.Stack.assign(StackScanLimit / kCell + 1, 0);
    const UInt64 timeout = g_captureTimeout.load();

    // Held still with the capture lock taken, this thread would stop every
    // capture, the holding dialog's among them.
    THoldOffRegion holdOff;
    std::lock_guard<THoldOffMutex> lock(g_captureLock);
    g_capture.Target.store(static_cast<long>(threadId));
    g_capture.State.store(kRequested);
    if (::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(threadId), ThreadCaptureSignal()) != 0) {
        g_capture.State.store(kIdle);
        return false;
    }
    const UInt64 deadline = CaptureNow() + timeout;
    while (g_capture.State.load() != kParked) {
        if (CaptureNow() >= deadline) {
            int expected = kRequested;
            if (g_capture.State.compare_exchange_strong(expected, kAbandoned)) return false;
        }
        ::sched_yield();
    }
    // Parked: copy, then let it go at once; no allocation, no lock here.
    out.Regs = g_capture.Regs;
    out.Ip = out.Regs.Rip;
    out.Sp = out.Regs.Rsp & ~(kCell - 1);
    out.Fp = out.Regs.Rbp;
    NativeUInt top = 0;
    for (const auto& [low, high] : ranges)
        if (low <= out.Sp && out.Sp < high) top = high;
    if (top > out.Sp + StackScanLimit) top = out.Sp + StackScanLimit;
    const NativeUInt cells = top > out.Sp ? (top - out.Sp) / kCell : 0;
    if (cells > 0) CopyStackCells(out.Sp, cells, out.Stack.data());
    g_capture.State.store(kIdle);
    ::sem_post(&g_capture.Release);

    if (cells == 0) return false;
    out.Top = out.Sp + cells * kCell;
    const auto copy = reinterpret_cast<NativeUInt>(out.Stack.data());
    out.Offset = static_cast<NativeInt>(copy - out.Sp);
    // Frame links point into the original stack; pointing them into the
    // copy lets the frame walkers follow them there.
    for (NativeUInt i = 0; i < cells; ++i) {
        NativeUInt& v = out.Stack[i];
        if (v >= out.Sp && v < out.Top) v += static_cast<NativeUInt>(out.Offset);
    }
    return true;
}

// --- holding other threads -------------------------------------------------------------------

enum : int { khNone = 0, khAsked = 1, khHeld = 2, khDeclined = 3 };

struct THoldSlot {
    std::atomic<long> Tid{0};
    std::atomic<int> State{khNone};
};

constexpr int kHoldSlots = 512;
THoldSlot g_holdSlots[kHoldSlots];
std::atomic<int> g_holdSlotsUsed{0};
// The word held threads wait on: it changes at every release.
std::atomic<int> g_holdGeneration{0};
static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the atomic's int");
THoldOffMutex g_holdLock; // one hold at a time; owned from hold to release
std::once_flag g_holdInstalled;
// The program's own code: a thread interrupted there holds no lock of a
// library (the allocator's among them).
NativeUInt g_ownCodeLow = 0, g_ownCodeHigh = 0;

int OwnCodeRange(dl_phdr_info* info, std::size_t, void*)
{
    // The first object is the program itself.
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
        const NativeUInt low = info->dlpi_addr + segment.p_vaddr;
        const NativeUInt high = low + segment.p_memsz;
        if (g_ownCodeLow == 0 || low < g_ownCodeLow) g_ownCodeLow = low;
        if (high > g_ownCodeHigh) g_ownCodeHigh = high;
    }
    return 1;
}

#if !defined(__SANITIZE_THREAD__)
NativeUInt InterruptedIp(void* raw)
{
#if defined(__x86_64__)
    return static_cast<NativeUInt>(static_cast<const ucontext_t*>(raw)->uc_mcontext.gregs[REG_RIP]);
#else
    (void)raw;
    return 0;
#endif
}

void NoteHeldContext(void* raw)
{
#if defined(__x86_64__)
    t_heldContext.Regs = ThreadRegistersOf(raw);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_heldContext.Known = true;
#else
    (void)raw;
#endif
}
#endif

// Runs on the thread asked. Async-signal-safe only: it answers in its slot
// and, when it may be held, waits on the generation word until released.
void HoldSignalHandler(int, siginfo_t*, void* raw)
{
    const int savedErrno = errno;
    const long tid = CurrentTid();
    const int used = g_holdSlotsUsed.load();
    for (int i = 0; i < used; ++i) {
        THoldSlot& slot = g_holdSlots[i];
        if (slot.Tid.load() != tid) continue;
        const int generation = g_holdGeneration.load();
        int state = slot.State.load();
        if (state != khAsked && state != khDeclined) break;
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer runs the handler only at its own safe points, on
        // leaving a call it intercepts, with no library lock held; the
        // context it gives is its own.
        (void)raw;
        const bool inLibrary = false;
#else
        const NativeUInt ip = InterruptedIp(raw);
        const bool inLibrary = ip < g_ownCodeLow || ip >= g_ownCodeHigh;
#endif
        if (ThreadHoldOffDepth > 0 || inLibrary) {
            slot.State.compare_exchange_strong(state, khDeclined);
            break;
        }
#if !defined(__SANITIZE_THREAD__)
        // Before it says it is held: a capture may follow at once.
        NoteHeldContext(raw);
#endif
        // The release clears the slot before it moves the generation on:
        // a thread that got here first sees the move.
        if (!slot.State.compare_exchange_strong(state, khHeld)) {
            t_heldContext.Known = false;
            break;
        }
        while (g_holdGeneration.load() == generation)
            ::syscall(SYS_futex, reinterpret_cast<int*>(&g_holdGeneration), FUTEX_WAIT_PRIVATE, generation, nullptr,
                      nullptr, 0);
        t_heldContext.Known = false;
        break;
    }
    errno = savedErrno;
}

void InstallHoldHandler()
{
    ::dl_iterate_phdr(OwnCodeRange, nullptr);
    struct sigaction action {};
    action.sa_sigaction = HoldSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(ThreadHoldSignal(), &action, nullptr);
}

// Whether the thread is running (or ready to) rather than blocked in a
// call; a thread whose state cannot be read counts as running.
bool ThreadIsRunning(Cardinal threadId)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%u/stat", threadId);
    FILE* stat = std::fopen(path, "r");
    if (!stat) return true;
    char text[512];
    const std::size_t n = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    text[n] = 0;
    // "tid (name) S ...": the name may hold blanks and parentheses.
    const char* close = std::strrchr(text, ')');
    return !close || close[1] != ' ' || close[2] == 'R';
}

// The clock of one thread's processor time (the kernel's encoding, as
// pthread_getcpuclockid gives it for a thread of this process).
clockid_t ThreadCpuClock(Cardinal threadId)
{
    return static_cast<clockid_t>((~static_cast<unsigned>(threadId) << 3) | 6u);
}

THoldSlot* HoldSlotOf(Cardinal threadId)
{
    const int used = g_holdSlotsUsed.load();
    for (int i = 0; i < used; ++i)
        if (g_holdSlots[i].Tid.load() == static_cast<long>(threadId)) return &g_holdSlots[i];
    return nullptr;
}

// The frame Build starts from when given none: its own, then two further
// up the frame chain, so that the builder's frames are not scanned.
__attribute__((noinline, no_sanitize_address)) NativeUInt OwnStartFrame()
{
    auto frame = reinterpret_cast<NativeUInt>(__builtin_frame_address(0));
    for (int i = 0; i < 3; ++i) {
        if (!IsReadableMemory(reinterpret_cast<const void*>(frame), 2 * kCell)) break;
        NativeUInt next = *reinterpret_cast<const NativeUInt*>(frame);
        if (next <= frame) break;
        frame = next;
    }
    return frame;
}

} // namespace

// --- configuration ------------------------------------------------------------------------

void SetThreadStartThunkName(const String& moduleName, const String& procedureName)
{
    std::lock_guard<THoldOffMutex> lock(g_thunkLock);
    g_thunkModule = moduleName;
    g_thunkProcedure = procedureName;
}

void GetThreadStartThunkName(String& moduleName, String& procedureName)
{
    std::lock_guard<THoldOffMutex> lock(g_thunkLock);
    moduleName = g_thunkModule;
    procedureName = g_thunkProcedure;
}

NativeUInt GetThreadStartThunk() { return g_thunkAddress.load(); }
void SetThreadStartThunk(NativeUInt address) { g_thunkAddress.store(address); }

void SetThreadRoutineIdentification(TThreadRoutineIdentification callback)
{
    g_threadRoutineIdentification.store(callback);
}
TThreadRoutineIdentification GetThreadRoutineIdentification() { return g_threadRoutineIdentification.load(); }

void SetThreadCaptureClock(TThreadCaptureClock clock)
{
    std::lock_guard<THoldOffMutex> lock(g_clockLock);
    g_captureClock = std::move(clock);
}

void SetThreadCaptureTimeout(UInt64 milliseconds) { g_captureTimeout.store(milliseconds); }

int ThreadCaptureSignal() { return SIGRTMIN + 7; }
int ThreadHoldSignal() { return SIGRTMIN + 8; }

// --- TThreadsHold ----------------------------------------------------------------------------------

TThreadsHold::TThreadsHold(const std::vector<Cardinal>& threadIds)
{
    HoldOffCallOnce(g_holdInstalled, InstallHoldHandler);
    const Cardinal self = GetCurrentThreadId();
    for (Cardinal id : threadIds)
        if (id != 0 && id != self && FThreads.size() < static_cast<std::size_t>(kHoldSlots) &&
            std::find(FThreads.begin(), FThreads.end(), id) == FThreads.end())
            FThreads.push_back(id);
    // Nothing to hold (the dialog's options pause no thread): no lock taken.
    if (FThreads.empty()) return;
    FTimers.reserve(FThreads.size());
    g_holdLock.lock();
    FActive = true;
    const int used = static_cast<int>(FThreads.size());
    for (int i = 0; i < used; ++i) {
        g_holdSlots[i].State.store(khAsked);
        g_holdSlots[i].Tid.store(static_cast<long>(FThreads[static_cast<std::size_t>(i)]));
    }
    g_holdSlotsUsed.store(used);
    // A signal makes a call the thread is blocked in (poll, select, sleep,
    // a receive with a time-out) return early with EINTR, and a thread
    // blocked in a library call would decline anyway: only a running
    // thread is asked now, the others once they run (below).
    const pid_t pid = ::getpid();
    for (int i = 0; i < used; ++i) {
        const auto tid = static_cast<Cardinal>(g_holdSlots[i].Tid.load());
        if (!ThreadIsRunning(tid)) {
            int asked = khAsked;
            g_holdSlots[i].State.compare_exchange_strong(asked, khDeclined);
        } else if (::syscall(SYS_tgkill, pid, static_cast<pid_t>(tid), ThreadHoldSignal()) != 0) {
            g_holdSlots[i].State.store(khNone); // no such thread (any more)
        }
    }
    // Each thread answers at once unless it has the signal blocked; the
    // wait is bounded as a capture's is.
    const UInt64 deadline = CaptureNow() + g_captureTimeout.load();
    for (int i = 0; i < used; ++i)
        while (g_holdSlots[i].State.load() == khAsked && CaptureNow() < deadline) ::sched_yield();
    // Those not held are asked again until they are, each by a timer of
    // its own aimed at the thread that runs on the thread's own processor
    // time: a thread blocked in a call uses none and is left alone there.
    for (int i = 0; i < used; ++i) {
        if (g_holdSlots[i].State.load() == khNone || g_holdSlots[i].State.load() == khHeld) continue;
        struct sigevent event {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = ThreadHoldSignal();
        event._sigev_un._tid = static_cast<pid_t>(g_holdSlots[i].Tid.load());
        timer_t timer{};
        if (::timer_create(ThreadCpuClock(static_cast<Cardinal>(event._sigev_un._tid)), &event, &timer) != 0)
            continue;
        struct itimerspec every {};
        every.it_interval.tv_nsec = 1000000;
        every.it_value.tv_nsec = 1000000;
        ::timer_settime(timer, 0, &every, nullptr);
        FTimers.push_back(timer);
    }
}

TThreadsHold::~TThreadsHold() { Release(); }

bool TThreadsHold::IsHeld(Cardinal threadId) const { return FActive && IsThreadHeld(threadId); }

bool IsThreadHeld(Cardinal threadId)
{
    const THoldSlot* slot = HoldSlotOf(threadId);
    return slot && slot->State.load() == khHeld;
}

Integer TThreadsHold::HeldCount() const
{
    Integer count = 0;
    for (Cardinal id : FThreads) count += IsHeld(id) ? 1 : 0;
    return count;
}

void TThreadsHold::Release()
{
    if (!FActive) return;
    FActive = false;
    for (void* timer : FTimers) ::timer_delete(static_cast<timer_t>(timer));
    FTimers.clear();
    // A signal still on its way finds its slot empty and returns.
    const int used = g_holdSlotsUsed.load();
    for (int i = 0; i < used; ++i) {
        g_holdSlots[i].State.store(khNone);
        g_holdSlots[i].Tid.store(0);
    }
    g_holdSlotsUsed.store(0);
    g_holdGeneration.fetch_add(1);
    ::syscall(SYS_futex, reinterpret_cast<int*>(&g_holdGeneration), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr,
              0);
    g_holdLock.unlock();
}

// --- AddFrame and the tracer lists ------------------------------------------------------------------

void TPallixBaseStackList::AddFrame(TItems& items, NativeUInt firstAddr, TPallixDebugDetails, bool getDebugInfo,
                                    bool runningThread, Cardinal threadId, bool exactAddress, NativeUInt address,
                                    NativeUInt stackAddr)
{
    const NativeUInt code = exactAddress ? address : FindCallBeforeReturnAddr(address, false);
    // The first address met again means the walk passed through the error
    // handling up to the erring call, so what came before is dropped; but a
    // copy of it above the registers' stack point is a stale value of an
    // earlier error at the same place (a loop raising row after row), and
    // dropping there would lose the error's real callers.
    if (firstAddr != 0 && (firstAddr == address || firstAddr == code) && !IsCallerOfTheRaise(stackAddr))
        items.clear();
    if (!items.empty()) {
        const TPallixDebugInfo& last = *items.back();
        if (last.StackAddr == stackAddr && last.Location.Address == code && last.ReturnAddr == address) return;
    }
    auto item = std::make_unique<TPallixDebugInfo>();
    if (getDebugInfo) {
        FillStackItem(code, threadId, runningThread, *item, exactAddress);
    } else {
        item->Location.Address = code;
        NormalizeLocationInfo(item->Location);
        item->RunningThread = runningThread;
        item->ErrorLine = exactAddress;
        item->LeakType = ltNone;
        item->ThreadID = threadId;
    }
    item->Location.Address = code;
    item->Methods = stackAddr != 0 ? Cardinal(1) << FTracerNo : AddressOnlyMethods;
    item->ReturnAddr = address;
    item->StackAddr = stackAddr;
    items.push_back(std::move(item));
}

void TPallixBaseStackList::TraceFrames(NativeUInt, NativeUInt, void*, NativeInt, bool, bool, Cardinal,
                                       TPallixDebugDetails, NativeUInt)
{
    throw EPallixLogGeneralError(u"Abstract Error");
}

namespace {

std::vector<TTraceEntry> TraceEntries(Integer tracerNo, NativeUInt frame, void* context, NativeUInt top)
{
    std::vector<TTraceEntry> storage;
    storage.reserve(64);
    TTraceCollector collector;
    collector.Storage = &storage;
    if (top > frame)
        TraceStackToArray(tracerNo, static_cast<const TTraceContext*>(context), frame, collector, top);
    storage.resize(static_cast<std::size_t>(collector.Count));
    return storage;
}

bool ProcedureDetail(const TPallixDebugInfo& item)
{
    return item.Location.DebugDetail == ddProcedure || item.Location.DebugDetail == ddSourceCode;
}

} // namespace

void TPallixStackListV6::TraceFrames(NativeUInt firstAddr, NativeUInt stackFrame, void* context,
                                     NativeInt stackOffset, bool getDebugInfo, bool runningThread,
                                     Cardinal threadId, TPallixDebugDetails debugDetails, NativeUInt topOfStack)
{
    auto& own = List();
    TItems items;
    const std::vector<TTraceEntry> entries = TraceEntries(FTracerNo, stackFrame, context, topOfStack);
    for (const TTraceEntry& e : entries)
        AddFrame(items, firstAddr, debugDetails, getDebugInfo, runningThread, threadId, false, e.ReturnAddress,
                 e.StackPointer - static_cast<NativeUInt>(stackOffset));
    const Integer count = static_cast<Integer>(items.size());
    // A procedure met again one or two frames further on is a stale
    // return address of the same call; trimming drops it later.
    const Integer k = static_cast<Integer>(own.size()) < count ? static_cast<Integer>(own.size()) : 0;
    for (Integer i = count - 2; i >= k; --i) {
        TPallixDebugInfo& it = *items[static_cast<std::size_t>(i)];
        if (!ProcedureDetail(it)) continue;
        Integer b1 = -1, b2 = -1;
        for (Integer j = i + 1; j < count; ++j) {
            const TPallixDebugInfo& c = *items[static_cast<std::size_t>(j)];
            if (!ProcedureDetail(c) || c.Location.Module != it.Location.Module) continue;
            if (b1 < 0) b1 = j;
            else {
                b2 = j;
                break;
            }
        }
        if ((b1 >= 0 && items[static_cast<std::size_t>(b1)]->Location.Address == it.Location.Address) ||
            (b2 >= 0 && items[static_cast<std::size_t>(b2)]->Location.Address == it.Location.Address))
            it.Location.DebugDetail = ddNone;
    }
    // Frames between a call from a procedure's first line and the frame
    // of that procedure are leftovers of its prologue.
    for (Integer n = count - 1; n >= 1; --n) {
        const TPallixDebugInfo& itn = *items[static_cast<std::size_t>(n)];
        if (itn.Location.DebugDetail != ddSourceCode || itn.Location.ProcOffsetLine != 0) continue;
        Integer m = n - 1;
        while (m > 0) {
            const TPallixDebugInfo& itm = *items[static_cast<std::size_t>(m)];
            const bool other = !SameNames(itm.Location, itn.Location) || itm.Location.ProcOffsetLine == 0;
            if (!(other && itm.ThreadID == itn.ThreadID && itm.RunningThread == itn.RunningThread)) break;
            --m;
        }
        if (n - m > 1)
            for (Integer x = m + 1; x < n; ++x) items[static_cast<std::size_t>(x)]->Location.DebugDetail = ddNone;
    }
    for (auto& item : items) {
        own.push_back(std::move(item));
        Changed();
    }
}

void TGenericStackList::TraceFrames(NativeUInt firstAddr, NativeUInt stackFrame, void* context,
                                    NativeInt stackOffset, bool getDebugInfo, bool runningThread, Cardinal threadId,
                                    TPallixDebugDetails debugDetails, NativeUInt topOfStack)
{
    for (const TTraceEntry& e : TraceEntries(FTracerNo, stackFrame, context, topOfStack))
        AddFrame(List(), firstAddr, debugDetails, getDebugInfo, runningThread, threadId, false, e.ReturnAddress,
                 e.StackPointer - static_cast<NativeUInt>(stackOffset));
    Changed();
}

// --- Build -------------------------------------------------------------------------------------------

void TPallixBaseStackList::Build(NativeUInt firstAddr, NativeUInt stackFrame, NativeUInt topOfStack,
                                 Integer startLevel, Integer levelsNumber, TPallixDebugDetails debugDetails,
                                 Cardinal threadId, bool runningThread, bool getDebugInfo, bool showBeginCalls,
                                 Cardinal methods, NativeInt stackOffset, void* context)
{
    // The decoder's region answers last for the whole walk: it decodes
    // around every candidate return address, and a fresh region query for
    // each search read the memory map hundreds of times per report.
    TDisasmRegionScope regions;
    // The tracers probe memory a great deal; the page map answers them.
    struct TMapScope {
        NativeUInt Previous = BeginThreadMemoryMap();
        ~TMapScope() { EndThreadMemoryMap(Previous); }
    } mapScope;

    NativeUInt frame = stackFrame & ~(kCell - 1);
    if (frame == 0) frame = OwnStartFrame();
    NativeUInt top = topOfStack != 0 ? topOfStack : GetCurrentTopOfStack();
    if (firstAddr != 0)
        AddFrame(List(), firstAddr, debugDetails, getDebugInfo, runningThread, threadId, true, firstAddr, 0);
    if (frame < top && top - frame > StackScanLimit) top = frame + StackScanLimit;
    const NativeUInt shift = static_cast<NativeUInt>(stackOffset);
    struct TRaiseScope {
        NativeUInt& Slot;
        ~TRaiseScope() { Slot = 0; }
    } raiseScope{FRaiseStackPoint};
    FRaiseStackPoint = context ? static_cast<const TTraceContext*>(context)->Sp - shift : 0;
    if (top >= frame &&
        (stackOffset != 0 || IsReadableMemory(reinterpret_cast<const void*>(frame), 2 * kCell))) {
        const Cardinal mask = (methods == 0x80000000u || methods == 1) ? FAllowedMethods : methods;
        const Integer k = GetCount();
        for (Integer n = 1; n < TracerSlotsCount; ++n) {
            if (!(mask & (Cardinal(1) << n))) continue;
            TListPtr tracer(CreateStackListForTracer(n));
            if (!tracer) continue;
            tracer->SetName(u"Temp tracer for " + ClassName() + u".Build");
            tracer->FRaiseStackPoint = FRaiseStackPoint;
            tracer->TraceFrames(firstAddr, frame + shift, context, stackOffset, getDebugInfo, runningThread,
                                threadId, debugDetails, top + shift);
            MergeTracerList(*tracer, k);
        }
    }
    if (getDebugInfo) CompleteFrames(firstAddr, threadId, showBeginCalls);
    TrimFrames(firstAddr, startLevel, levelsNumber, debugDetails);
    Changed();
}

void TPallixBaseStackList::MergeTracerList(TPallixBaseStackList& source, Integer k)
{
    auto& T = List();
    auto& S = source.List();
    if (S.empty()) return;
    auto copyOf = [](const TPallixDebugInfo& item) { return std::make_unique<TPallixDebugInfo>(item); };
    auto appendFrom = [&](std::size_t j) {
        if (!T.empty() && T[0]->StackAddr == 0 && j < S.size() && S[j]->StackAddr == 0 &&
            S[j]->Location.Address == T[0]->Location.Address)
            ++j;
        for (; j < S.size() && S[j]->ReturnAddr != 0; ++j) T.push_back(copyOf(*S[j]));
    };
    auto t = static_cast<std::size_t>(k);
    if (t >= T.size()) {
        appendFrom(0);
        Changed();
        return;
    }
    const Cardinal bit = Cardinal(1) << source.FTracerNo;
    std::size_t j = 0;
    // Every tracer's list opens with the first address; the list being
    // built has it already at index 0, out of reach of the look-ahead.
    if (T[0]->StackAddr == 0 && S[0]->StackAddr == 0 && S[0]->Location.Address == T[0]->Location.Address) j = 1;
    while (j < S.size()) {
        if (t >= T.size()) {
            appendFrom(j);
            break;
        }
        TPallixDebugInfo& s = *S[j];
        if (s.ReturnAddr == 0) break;
        TPallixDebugInfo& ti = *T[t];
        if (s.StackAddr == 0) {
            // An address-only frame: placed by its return address among
            // the next few frames.
            std::size_t look = t + 1, found = T.size();
            for (int n = 0; n < 10 && look < T.size(); ++n, ++look) {
                if (T[look]->ReturnAddr == 0) break;
                if (T[look]->ReturnAddr == s.ReturnAddr) {
                    found = look;
                    break;
                }
            }
            if (found < T.size()) {
                s.StackAddr = T[found]->StackAddr;
                t = found;
                if (s.StackAddr == 0) {
                    T[t]->Methods |= bit;
                    ++t;
                    ++j;
                }
                continue;
            }
            T.insert(T.begin() + static_cast<std::ptrdiff_t>(look), copyOf(s));
            t = look + 1;
            ++j;
            continue;
        }
        if (s.StackAddr == ti.StackAddr && s.ReturnAddr != ti.ReturnAddr) {
            // One stack slot may hold two items: the raw v6 tracer lists
            // the procedure a frame called beside the frame's own call. Items
            // of a slot are one frame only where their return addresses
            // agree; matched by the slot alone, the first of two would take
            // the other's place and the other would be inserted again, a
            // frame twice.
            std::size_t u = t + 1;
            while (u < T.size() && T[u]->StackAddr == s.StackAddr && T[u]->ReturnAddr != s.ReturnAddr) ++u;
            if (u < T.size() && T[u]->StackAddr == s.StackAddr) {
                t = u;
                continue;
            }
            bool laterInSlot = false;
            for (std::size_t v = j + 1; v < S.size() && S[v]->StackAddr == s.StackAddr && !laterInSlot; ++v)
                laterInSlot = S[v]->ReturnAddr == ti.ReturnAddr;
            if (laterInSlot) {
                T.insert(T.begin() + static_cast<std::ptrdiff_t>(t), copyOf(s));
                ++t;
                ++j;
                continue;
            }
        }
        if (s.StackAddr == ti.StackAddr || (ti.StackAddr == 0 && s.ReturnAddr == ti.ReturnAddr)) {
            ti.Methods |= bit;
            ti.StackAddr = s.StackAddr;
            ++t;
            ++j;
        } else if (ti.StackAddr > s.StackAddr) {
            T.insert(T.begin() + static_cast<std::ptrdiff_t>(t), copyOf(s));
            ++t;
            ++j;
        } else {
            while (t < T.size() && T[t]->StackAddr < s.StackAddr) ++t;
        }
    }
    Changed();
}

namespace {

// The class of the thread object whose start the identification callback
// finds among the thread's outermost frames; empty when there is none.
String IdentifiedThreadClass(const std::vector<std::unique_ptr<TPallixDebugInfo>>& list, Cardinal threadId)
{
    TThreadRoutineIdentification identify = g_threadRoutineIdentification.load();
    if (!identify || list.empty()) return String();
    const Cardinal walked = threadId != 0 ? threadId : GetCurrentThreadId();
    // The routine's parameter, known only where the thread's origin unpacked
    // the run time's start, is read only where its thread cannot end the
    // object meanwhile: on its own thread, or while that thread is held.
    void* parameter = nullptr;
    const auto unpacked = [](const TPallixThreadData& data) {
        return data.FRealStartingAddress != data.FStartingAddress ? data.FRealParameter : nullptr;
    };
    if (walked == GetCurrentThreadId()) {
        if (TPallixThreadData* own = FindCurrentThreadData()) parameter = unpacked(*own);
    } else if (IsThreadHeld(walked)) {
        if (TPallixThreadData* data = CloneThreadData(walked, false)) {
            parameter = unpacked(*data);
            delete data;
        }
    }
    const auto ofThread = [walked](const TPallixDebugInfo& item) {
        return item.ThreadID == 0 || item.ThreadID == walked;
    };
    std::vector<NativeUInt> sites; // the thread's call sites, newest first
    for (const auto& item : list)
        if (ofThread(*item) && item->StackAddr != 0) sites.push_back(item->Location.Address);
    // From the oldest inwards: a raw scan may find stale return addresses
    // beyond the thread's first frame as well as between its frames.
    const Integer count = static_cast<Integer>(sites.size());
    const Cardinal defaults[3] = {walked, walked, walked};
    for (Integer b = count - 1; b >= 1; --b) {
        TThreadRoutineFrame frame{};
        for (Integer k = 0; k < ThreadRoutineFrameCallers && b - 1 - k >= 0; ++k)
            frame.Callers[k] = sites[static_cast<std::size_t>(b - 1 - k)];
        frame.FirstLocal = parameter;
        TObject* object = nullptr;
        String className;
        Cardinal id = walked;
        // A stale copy of the start frames may come first; only an object
        // ends the search.
        if (identify(sites[static_cast<std::size_t>(b)], frame, object, className, id, defaults) && object)
            return className;
    }
    return String();
}

} // namespace

void TPallixBaseStackList::CompleteFrames(NativeUInt firstAddr, Cardinal threadId, bool showBeginCalls)
{
    auto& list = List();
    // A thread object's start among the outermost frames names the class of
    // the thread, where the threads manager does not know it.
    const String identifiedClass = IdentifiedThreadClass(list, threadId);
    if (!identifiedClass.empty() && threadId == FThreadID && FThreadClass.empty()) FThreadClass = identifiedClass;
    // Fill-in.
    Cardinal runThread = 0;
    String runClass, runName;
    bool runKnown = false;
    for (auto& item : list) {
        if (item->Location.DebugDetail == ddNone || item->Location.DebugDetail == ddModule) {
            TPallixDebugInfo filled;
            FillStackItem(item->Location.Address, item->ThreadID, item->RunningThread, filled, item->ErrorLine);
            const NativeUInt address = item->Location.Address;
            item->Location = filled.Location;
            item->Location.Address = address;
        }
        if (item->ThreadID == 0) continue;
        if (item->ThreadID == FThreadID) {
            item->ThreadClass = FThreadClass;
            item->ThreadName = FThreadName;
            continue;
        }
        if (!runKnown || runThread != item->ThreadID) {
            Cardinal parent = 0;
            NativeUInt caller = 0;
            runClass.clear();
            runName.clear();
            GetThreadOrigin(item->ThreadID, parent, runClass, runName, caller);
            runThread = item->ThreadID;
            runKnown = true;
        }
        item->ThreadClass = runClass;
        item->ThreadName = runName;
    }
    if (!identifiedClass.empty())
        for (auto& item : list)
            if ((item->ThreadID == 0 || item->ThreadID == threadId) && item->ThreadClass.empty())
                item->ThreadClass = identifiedClass;
    // The error location met again further down is the same call: the
    // frames from item 1 up to it are the error handling's own. Where the
    // walk began at the error's registers no frame of the handling was
    // walked, and a frame of that procedure among the callers is a raw
    // scan's stale value (an earlier call made there, an earlier error at
    // the same place): taking it for the error would drop the real callers.
    if (firstAddr != 0 && !list.empty() && !list[0]->Location.ProcedureName.empty()) {
        for (Integer h = GetCount() - 1; h >= 1; --h)
            if (!IsCallerOfTheRaise(list[static_cast<std::size_t>(h)]->StackAddr) &&
                SameNames(list[static_cast<std::size_t>(h)]->Location, list[0]->Location)) {
                FStackFrame = list[static_cast<std::size_t>(h)]->StackAddr;
                list.erase(list.begin() + 1, list.begin() + h + 1);
                break;
            }
    }
    // Calls made from a procedure's first line: the prologue's frame and
    // the frame of the body are the same call.
    if (!showBeginCalls) {
        for (std::size_t i = 1; i < list.size();) {
            const TPXLocationInfo& p = list[i - 1]->Location;
            const TPXLocationInfo& c = list[i]->Location;
            if (p.LineNumber != 0 && c.LineNumber != 0 && SameNames(p, c)) {
                if (c.ProcOffsetLine == 0) {
                    if (!(p.ProcOffsetLine != 0 && p.LineNumber - p.ProcOffsetLine != c.LineNumber)) {
                        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
                        continue;
                    }
                } else if (c.LineNumber - c.ProcOffsetLine == p.LineNumber) {
                    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i - 1));
                    continue;
                }
            }
            ++i;
        }
    }
    // Thread start: the frames older than the start thunk are the system's.
    for (Integer a = GetCount() - 1; a >= 1; --a) {
        if (!IsStartThunk(list[static_cast<std::size_t>(a)]->Location)) continue;
        list.erase(list.begin() + a + 1, list.end());
        NativeUInt creation = 0;
        if (threadId == FThreadID) {
            creation = FThreadCallerAddress;
        } else {
            Cardinal parent = 0;
            String cls, name;
            GetThreadOrigin(threadId, parent, cls, name, creation);
        }
        if (TPallixThreadData* data = CloneThreadData(threadId, false)) {
            if (data->FRealStartingAddress != 0 && !data->FShortDescr.empty()) {
                const Integer low = a - 8 > 0 ? a - 8 : 0;
                for (Integer j = a - 1; j >= low; --j) {
                    const TPXLocationInfo& loc = list[static_cast<std::size_t>(j)]->Location;
                    if (LocationInfoToText(loc, false, false, false, false, false, false) != data->FShortDescr)
                        continue;
                    const Integer from = data->FKind == tkTThread ? j + 2 : j + 1;
                    if (from < a) list.erase(list.begin() + from, list.begin() + a);
                    break;
                }
            }
            delete data;
        }
        if (creation != 0) {
            AddFrame(list, 0, FDebugDetails, true, FRunningThread, threadId, true, creation, 0);
            list.back()->ErrorLine = false;
        }
        break;
    }
    Changed();
}

void TPallixBaseStackList::TrimFrames(NativeUInt firstAddr, Integer startLevel, Integer levelsNumber,
                                      TPallixDebugDetails debugDetails)
{
    auto& list = List();
    std::size_t i = firstAddr != 0 ? 1 : 0;
    Integer examined = 0, kept = 0;
    while (i < list.size()) {
        if (kept > StackItemsLimit) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i), list.end());
            break;
        }
        const TPallixDebugInfo& item = *list[i];
        const bool inDetails = item.Location.DebugDetail <= 7 && debugDetails.Contains(item.Location.DebugDetail);
        const bool inLevels = startLevel == -1 || (examined >= startLevel && static_cast<Integer>(i) < levelsNumber);
        ++examined;
        if (inDetails && inLevels) {
            if (!(item.Methods & 0x80000000u)) ++kept;
            ++i;
        } else {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    Changed();
}

// --- other threads ----------------------------------------------------------------------------------------

bool TPallixBaseStackList::BuildForThread(HTHREAD handle, Cardinal threadId, NativeUInt firstAddr,
                                          TPallixDebugDetails debugDetails, bool getDebugInfo, bool showBeginCalls,
                                          Cardinal methods, void* context, TThreadRegisters* registers)
{
    Clear();
    if (registers) *registers = TThreadRegisters{};
    if (threadId == 0 && handle) threadId = handle->ThreadId;
    if (threadId == 0) return false;
    if (context) {
        const auto* given = static_cast<const TTraceContext*>(context);
        Build(firstAddr != 0 ? firstAddr : given->Ip, given->Fp, 0, -1, -1, debugDetails, threadId, true,
              getDebugInfo, showBeginCalls, methods, 0, context);
        return true;
    }
    if (threadId == GetCurrentThreadId()) {
        // The calling thread cannot park itself; its stack is readable.
        Build(firstAddr, reinterpret_cast<NativeUInt>(__builtin_frame_address(0)), 0, -1, -1, debugDetails,
              threadId, false, getDebugInfo, showBeginCalls, methods, 0, nullptr);
        return true;
    }
    TCapturedThread captured;
    if (!CaptureThread(threadId, captured)) return false;
    if (registers) *registers = captured.Regs;
    // The thread runs on from here; the build works on the copy.
    TTraceContext copied;
    copied.Ip = captured.Ip;
    copied.Sp = captured.Sp + static_cast<NativeUInt>(captured.Offset);
    copied.Fp = captured.Fp;
    if (copied.Fp >= captured.Sp && copied.Fp < captured.Top) copied.Fp += static_cast<NativeUInt>(captured.Offset);
    Build(firstAddr != 0 ? firstAddr : captured.Ip, captured.Sp, captured.Top, -1, -1, debugDetails, threadId, true,
          getDebugInfo, showBeginCalls, methods, captured.Offset, &copied);
    return true;
}

bool TPallixBaseStackList::BuildForThreadByID(Cardinal threadId, NativeUInt firstAddr,
                                              TPallixDebugDetails debugDetails, bool getDebugInfo,
                                              bool showBeginCalls, Cardinal methods)
{
    Clear();
    HTHREAD handle = OpenThread(THREAD_SYNCHRONIZE_QUERY_SUSPEND, false, threadId);
    if (!handle) return false;
    struct TClose {
        HTHREAD H;
        ~TClose() { CloseThreadHandle(H); }
    } close{handle};
    return BuildForThread(handle, threadId, firstAddr, debugDetails, getDebugInfo, showBeginCalls, methods);
}

// --- the calling thread --------------------------------------------------------------------------------------

TPallixBaseStackList* TPallixBaseStackList::CreateBuilt(TPallixStackListClass cls, NativeUInt firstAddr,
                                                        NativeUInt stackFrame, TPallixDebugDetails debugDetails,
                                                        Cardinal threadId, bool runningThread, Cardinal methods)
{
    assert(cls && cls->Create);
    TListPtr list(cls->Create());
    list->FFirstAddr = firstAddr;
    list->FStackFrame = stackFrame;
    list->FDebugDetails = debugDetails;
    list->FThreadID = threadId;
    list->FRunningThread = runningThread;
    list->FGetDebugInfo = true;
    list->FStartLevel = -1;
    list->FLevelsNumber = -1;
    if (methods != 0x80000000u && methods != 1) list->FAllowedMethods = methods;
    if (threadId != 0)
        GetThreadOrigin(threadId, list->FThreadParent, list->FThreadClass, list->FThreadName,
                        list->FThreadCallerAddress);
    list->Build(firstAddr, stackFrame, 0, -1, -1, debugDetails, threadId, runningThread, true, false,
                list->FAllowedMethods, 0, nullptr);
    return list.release();
}

__attribute__((noinline)) TPallixBaseStackList* GetCurrentCallStack(NativeUInt firstAddr)
{
    const NativeUInt caller = TPallixBaseStackList::Caller(1);
    TPallixBaseStackList* list = TPallixBaseStackList::CreateBuilt(
        GetDefaultStackListClass(), firstAddr, reinterpret_cast<NativeUInt>(__builtin_frame_address(0)),
        TPallixDebugDetails{ddUnit, ddProcedure, ddSourceCode}, GetCurrentThreadId(), true, 0x80000000u);
    list->FilterOutByCaller(caller, cdUp, 0, true);
    asm volatile("" ::: "memory");
    return list;
}

__attribute__((noinline)) NativeUInt FindThreadStartThunk()
{
    TListPtr list(TPallixBaseStackList::CreateBuilt(
        GetDefaultStackListClass(), 0, reinterpret_cast<NativeUInt>(__builtin_frame_address(0)),
        TPallixDebugDetails{ddNone, ddModule, ddUnit, ddProcedure, ddSourceCode}, GetCurrentThreadId(), true,
        0x80000000u));
    // The oldest frame in the thunk counts: a thread routine may itself
    // start the same procedure further up.
    NativeUInt found = 0;
    for (Integer i = list->GetCount() - 1; i >= 1 && found == 0; --i)
        if (IsStartThunk(list->GetItem(i)->Location)) found = list->GetItem(i)->Location.Address;
    SetThreadStartThunk(found);
    return found;
}
