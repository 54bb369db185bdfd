// Call-stack building: the merge of several tracers' frames, trimming, the
// completion passes on hand-made frames, live stacks of the calling thread
// and the capture of another thread parked in a known function.
#include "pallixlog/ECallStack.h"

#include "pallixlog/EDebugExports.h"
#include "pallixlog/EDebugInfo.h"
#include "pallixlog/EDisAsm.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EStackTracing.h"
#include "pallixlog/ETypes.h"
#include "rtl/Exceptions.h"
#include "rtl/Paths.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/ThreadLayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace ecallstackbuild_tests {

struct ListFree {
    void operator()(TPallixBaseStackList* list) const { FreeStackList(list); }
};
using ListPtr = std::unique_ptr<TPallixBaseStackList, ListFree>;

TPallixDebugInfo Frame(NativeUInt stack, NativeUInt ret, TPallixDebugDetail detail = ddProcedure)
{
    TPallixDebugInfo item;
    item.StackAddr = stack;
    item.ReturnAddr = ret;
    item.Location.Address = ret - 5;
    item.Location.DebugDetail = detail;
    item.Methods = stack != 0 ? 0x20 : AddressOnlyMethods;
    return item;
}

TPallixDebugInfo Named(NativeUInt stack, const String& unit, const String& proc, Integer line = 0,
                       Integer procLine = 0)
{
    TPallixDebugInfo item = Frame(stack, 0x1000 + stack);
    item.Location.UnitName = unit;
    item.Location.ProcedureName = proc;
    item.Location.LineNumber = line;
    item.Location.ProcOffsetLine = procLine;
    item.Location.DebugDetail = line != 0 ? ddSourceCode : ddProcedure;
    return item;
}

std::vector<NativeUInt> StackAddrs(TPallixBaseStackList& list)
{
    std::vector<NativeUInt> out;
    for (Integer i = 0; i < list.GetCount(); ++i) out.push_back(list.GetItem(i)->StackAddr);
    return out;
}

// A list of one tracer's frames, as Build's temporary lists hold them.
ListPtr TracerList(Integer tracerNo, std::initializer_list<TPallixDebugInfo> frames)
{
    ListPtr list(CreateChecked<TGenericStackList>(tracerNo));
    for (auto f : frames) {
        f.Methods = f.StackAddr != 0 ? Cardinal(1) << tracerNo : AddressOnlyMethods;
        list->Add(f);
    }
    return list;
}

// --- merge and trimming ------------------------------------------------------------------

TEST(CallStackBuildMerge, TracersCombineByStackAddress)
{
    ListPtr built(CreateChecked<TGenericStackList>(5));
    built->Add(Frame(0, 0x9000));  // the first address
    auto first = TracerList(5, {Frame(0x100, 0x5000), Frame(0x200, 0x6000), Frame(0x400, 0x8000)});
    built->MergeTracerList(*first, 1);
    // The same first address is not repeated when a tracer lists it too.
    auto second = TracerList(7, {Frame(0, 0x9000), Frame(0x200, 0x6000), Frame(0x300, 0x7000), Frame(0x500, 0xA000)});
    built->MergeTracerList(*second, 1);
    EXPECT_EQ(StackAddrs(*built), (std::vector<NativeUInt>{0, 0x100, 0x200, 0x300, 0x400, 0x500}));
    EXPECT_EQ(built->GetItem(2)->Methods, (1u << 5) | (1u << 7));
    EXPECT_EQ(built->GetItem(1)->Methods, 1u << 5);
    EXPECT_EQ(built->GetItem(3)->Methods, 1u << 7);
    EXPECT_EQ(built->GetItem(5)->Methods, 1u << 7);

    // A frame without stack address finds its place by return address.
    auto third = TracerList(8, {Frame(0x100, 0x5000), Frame(0, 0x7000)});
    third->GetItem(1)->StackAddr = 0;
    built->MergeTracerList(*third, 1);
    EXPECT_EQ(built->GetCount(), 6);
    EXPECT_TRUE(built->GetItem(3)->Methods & (1u << 8));
}

TEST(CallStackBuildMerge, TrimKeepsCountedItemsAfterTheFirstAddress)
{
    ListPtr list(CreateChecked<TGenericStackList>(5));
    list->Add(Frame(0, 0x9000));
    for (NativeUInt i = 1; i <= 3000; ++i) list->Add(Frame(i * 16, 0x10000 + i));
    // Items outside the details go; an item of the leak tracers' bit 31
    // does not count.
    list->GetItem(5)->Location.DebugDetail = ddModule;
    list->GetItem(7)->Methods |= 0x80000000u;
    list->TrimFrames(0x9000, -1, -1, TPallixDebugDetails{ddUnit, ddProcedure, ddSourceCode});
    ASSERT_EQ(list->GetCount(), 1 + 2049 + 1);
    EXPECT_EQ(list->GetItem(0)->StackAddr, 0u);
    EXPECT_EQ(list->GetItem(5)->StackAddr, 6u * 16);

    // Levels: from the third examined item on, while the index stays below 4.
    ListPtr levels(CreateChecked<TGenericStackList>(5));
    for (NativeUInt i = 1; i <= 8; ++i) levels->Add(Frame(i * 16, 0x10000 + i));
    levels->TrimFrames(0, 2, 4, TPallixDebugDetails{ddProcedure});
    EXPECT_EQ(StackAddrs(*levels), (std::vector<NativeUInt>{48, 64, 80, 96}));
}

TEST(CallStackBuildMerge, MaskWithoutTracersAndUnreadableFrame)
{
    InstallStackWalkers();
    FillTracerRegistry();
    struct Case {
        const char* Name;
        NativeUInt Frame;
        Cardinal Methods;
    };
    const NativeUInt here = reinterpret_cast<NativeUInt>(__builtin_frame_address(0));
    for (const Case& c : {Case{"no tracer bits", here, 0}, Case{"unreadable frame", 0x10, 0x20},
                          Case{"frame above the top", here + 0x100000000ull, 0x20}}) {
        SCOPED_TRACE(c.Name);
        ListPtr list(CreateChecked<TPallixStackListV7>());
        list->Build(0x1234, c.Frame, here + 0x1000, -1, -1, TPallixDebugDetails{ddNone, ddModule, ddUnit, ddProcedure,
                                                                                ddSourceCode},
                    0, false, false, false, c.Methods, 0, nullptr);
        ASSERT_EQ(list->GetCount(), 1);
        EXPECT_EQ(list->GetItem(0)->ReturnAddr, 0x1234u);
        EXPECT_TRUE(list->GetItem(0)->ErrorLine);
    }
}

// --- completion on hand-made frames ------------------------------------------------------

TEST(CallStackBuildComplete, RepeatedErrorLocationAndBeginLineCalls)
{
    ListPtr list(CreateChecked<TGenericStackList>(5));
    list->Add(Named(0, u"U", u"Fault", 10, 2));
    list->Add(Named(0x10, u"H", u"Handler", 5, 1));
    list->Add(Named(0x20, u"U", u"Fault", 11, 3)); // the error location again
    list->Add(Named(0x30, u"U", u"Caller", 20, 0)); // the first line of Caller ...
    list->Add(Named(0x40, u"U", u"Caller", 22, 2)); // ... and its body
    list->Add(Named(0x50, u"U", u"Outer", 40, 4));
    list->Add(Named(0x60, u"U", u"Outer", 36, 0)); // a call from Outer's first line (line 36)
    list->CompleteFrames(0x1234, 0, false);
    EXPECT_EQ(StackAddrs(*list), (std::vector<NativeUInt>{0, 0x40, 0x50}));

    ListPtr shown(CreateChecked<TGenericStackList>(5));
    shown->Add(Named(0x30, u"U", u"Caller", 20, 0));
    shown->Add(Named(0x40, u"U", u"Caller", 22, 2));
    shown->CompleteFrames(0, 0, true);
    EXPECT_EQ(shown->GetCount(), 2);
}

// A list of a known thread with a known creation address.
class TOwnThreadList : public TGenericStackList {
public:
    TOwnThreadList(Cardinal threadId, NativeUInt creation) : TGenericStackList(5)
    {
        FThreadID = threadId;
        FThreadCallerAddress = creation;
    }
};

TEST(CallStackBuildComplete, ThreadStartCutAppendsCreationAddress)
{
    String savedModule, savedProc;
    GetThreadStartThunkName(savedModule, savedProc);
    SetThreadStartThunkName(u"kernel32.dll", u"BaseThreadInitThunk");
    const NativeUInt creation = reinterpret_cast<NativeUInt>(&Frame) + 4;
    struct Case {
        const char* Name;
        Cardinal Thread;       // the build's thread
        const Char* Module;    // of the thunk frame
        std::vector<NativeUInt> Stacks;
    };
    const Case cases[] = {
        {"own thread: cut and creation address", 0x7FFFFF01, u"C:\\Windows\\System32\\KERNEL32.DLL", {0x10, 0x20, 0x30, 0}},
        {"unknown thread: cut only", 0x7FFFFF02, u"C:\\Windows\\System32\\kernel32.dll", {0x10, 0x20, 0x30}},
        {"thunk of another module: no cut", 0x7FFFFF01, u"/lib/other.so", {0x10, 0x20, 0x30, 0x40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto* raw = new TOwnThreadList(0x7FFFFF01, creation);
        ListPtr list(raw);
        raw->AfterConstruction();
        list->Add(Named(0x10, u"App", u"Work"));
        list->Add(Named(0x20, u"App", u"ThreadProc"));
        TPallixDebugInfo thunk = Named(0x30, u"", u"BaseThreadInitThunk");
        thunk.Location.ModuleName = c.Module;
        list->Add(thunk);
        list->Add(Named(0x40, u"", u"RtlUserThreadStart"));
        list->CompleteFrames(0, c.Thread, false);
        EXPECT_EQ(StackAddrs(*list), c.Stacks);
        if (c.Stacks.back() == 0) {
            const TPallixDebugInfo& last = *list->GetItem(list->GetCount() - 1);
            EXPECT_EQ(last.Location.Address, creation);
            EXPECT_FALSE(last.ErrorLine);
            EXPECT_EQ(last.Methods, AddressOnlyMethods);
        }
    }
    SetThreadStartThunkName(savedModule, savedProc);
}

// --- live stacks -----------------------------------------------------------------------

class CallStackBuildLive : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A module stop of an earlier test leaves the logger finalising,
        // and a finalising logger makes no debug-information list.
        SetLoggerInitialising();
        InstallStackWalkers();
        FillTracerRegistry();
        auto classes = TPXDebugInfoList::RegisteredClasses();
        FRegistered = std::find(classes.begin(), classes.end(), DebugInfoSourceClassOf<TPXDebugInfoExports>()) ==
                      classes.end();
        if (FRegistered) RegisterDebugInfoSource(DebugInfoSourceClassOf<TPXDebugInfoExports>());
    }
    void TearDown() override
    {
        if (FRegistered) UnRegisterDebugInfoSource(DebugInfoSourceClassOf<TPXDebugInfoExports>());
    }
    bool FRegistered = false;
};

std::vector<std::string> Procedures(TPallixBaseStackList& list)
{
    std::vector<std::string> out;
    for (Integer i = 0; i < list.GetCount(); ++i) out.push_back(StringToUTF8(list.GetItem(i)->Location.ProcedureName));
    return out;
}

} // namespace ecallstackbuild_tests

using namespace ecallstackbuild_tests;

__attribute__((noinline)) TPallixBaseStackList* CallStackLiveF3()
{
    TPallixBaseStackList* list = GetCurrentCallStack();
    asm volatile("" ::: "memory");
    return list;
}

__attribute__((noinline)) TPallixBaseStackList* CallStackLiveF2()
{
    TPallixBaseStackList* list = CallStackLiveF3();
    asm volatile("" ::: "memory");
    return list;
}

__attribute__((noinline)) TPallixBaseStackList* CallStackLiveF1()
{
    TPallixBaseStackList* list = CallStackLiveF2();
    asm volatile("" ::: "memory");
    return list;
}

TEST_F(CallStackBuildLive, CurrentStackListsCallersInOrder)
{
    ListPtr list(CallStackLiveF1());
    auto procs = Procedures(*list);
    std::string all;
    for (const auto& p : procs) all += p + " | ";
    ASSERT_GE(procs.size(), 3u) << all;
    EXPECT_NE(procs[0].find("CallStackLiveF3"), std::string::npos) << all;
    EXPECT_NE(procs[1].find("CallStackLiveF2"), std::string::npos) << all;
    EXPECT_NE(procs[2].find("CallStackLiveF1"), std::string::npos) << all;
    for (Integer i = 0; i < list->GetCount(); ++i) EXPECT_NE(list->GetItem(i)->StackAddr, 0u);
}

// --- capture of another thread ----------------------------------------------------------------

namespace ecallstackbuild_tests {

// A thread that parks in CallStackParkedHere until one capture signal has
// been handled; the capture signal stays blocked until then, so that it
// arrives exactly there. Optionally it holds the debug-information lock
// while parked, or waits for `Go` with the signal blocked (never answers).
class TParkedThread {
public:
    enum TMode { Park, ParkHoldingDebugLock, NeverAnswer };
    explicit TParkedThread(TMode mode) : FMode(mode)
    {
        ::sem_init(&FReady, 0, 0);
        ::sem_init(&FGo, 0, 0);
        FThread = std::thread([this] { Run(); });
        while (::sem_wait(&FReady) != 0) {
        }
    }
    ~TParkedThread()
    {
        Finish();
        ::sem_destroy(&FReady);
        ::sem_destroy(&FGo);
    }
    Cardinal Id() const { return FId.load(); }
    void Finish()
    {
        if (!FThread.joinable()) return;
        if (FMode == NeverAnswer) ::sem_post(&FGo);
        FThread.join();
    }
    bool RanOn() const { return FRanOn.load(); }

private:
    void Run();
    TMode FMode;
    sem_t FReady, FGo;
    std::atomic<Cardinal> FId{0};
    std::atomic<bool> FRanOn{false};
    std::thread FThread;
};

} // namespace ecallstackbuild_tests

__attribute__((noinline)) void CallStackParkedHere(const sigset_t* waitMask)
{
    ::sigsuspend(waitMask);
    asm volatile("" ::: "memory");
}

void ecallstackbuild_tests::TParkedThread::Run()
{
    FId.store(GetCurrentThreadId());
    sigset_t capture, previous;
    sigemptyset(&capture);
    sigaddset(&capture, ThreadCaptureSignal());
    ::pthread_sigmask(SIG_BLOCK, &capture, &previous);
    if (FMode == ParkHoldingDebugLock) GetDebugInfoList()->Lock();
    ::sem_post(&FReady);
    if (FMode == NeverAnswer) {
        while (::sem_wait(&FGo) != 0) {
        }
    } else {
        sigset_t waitMask = previous;
        sigdelset(&waitMask, ThreadCaptureSignal());
        CallStackParkedHere(&waitMask);
    }
    if (FMode == ParkHoldingDebugLock) GetDebugInfoList()->Unlock();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    FRanOn.store(true);
}

namespace ecallstackbuild_tests {

// A list whose building fails once the thread has been copied.
class TFailingList : public TPallixStackListV7 {
public:
    void Build(NativeUInt, NativeUInt, NativeUInt, Integer, Integer, TPallixDebugDetails, Cardinal, bool, bool, bool,
               Cardinal, NativeInt, void*) override
    {
        throw EPallixLogGeneralError(u"build failed");
    }
};

class CallStackCapture : public CallStackBuildLive {
protected:
    void TearDown() override
    {
        SetThreadCaptureClock(nullptr);
        SetThreadCaptureTimeout(2000);
        CallStackBuildLive::TearDown();
    }
};

// ThreadSanitizer runs a signal handler from its own interceptor once the
// interrupted call returns there, so the context the capture sees is the
// runtime's (built without frame links), not the parked function's.
#if defined(__SANITIZE_THREAD__)
constexpr bool CapturedContextIsTheThreads = false;
#else
constexpr bool CapturedContextIsTheThreads = true;
#endif

bool HasProcedureAmongFirst(TPallixBaseStackList& list, const std::string& name, Integer first, std::string& all)
{
    bool found = false;
    for (Integer i = 0; i < list.GetCount(); ++i) {
        std::string proc = StringToUTF8(list.GetItem(i)->Location.ProcedureName);
        all += proc + " | ";
        if (i < first && proc.find(name) != std::string::npos) found = true;
    }
    return found;
}

TEST_F(CallStackCapture, ParkedThreadShowsItsFunctionAndRunsOn)
{
    // Parked while holding the debug-information lock: the look-ups of the
    // build wait for it, which is only possible once the thread runs on.
    for (auto mode : {TParkedThread::Park, TParkedThread::ParkHoldingDebugLock}) {
        SCOPED_TRACE(mode == TParkedThread::Park ? "parked" : "parked holding the debug-information lock");
        TParkedThread parked(mode);
        ListPtr list(CreateChecked<TPallixStackListV7>());
        ASSERT_TRUE(list->BuildForThreadByID(parked.Id(), 0, TPallixDebugDetails{ddUnit, ddProcedure, ddSourceCode},
                                             true, false, 0x80000000u));
        parked.Finish();
        EXPECT_TRUE(parked.RanOn());
        std::string all;
        if (CapturedContextIsTheThreads) {
            EXPECT_TRUE(HasProcedureAmongFirst(*list, "CallStackParkedHere", 4, all)) << all;
        }
        ASSERT_GT(list->GetCount(), 0);
        EXPECT_TRUE(list->GetItem(0)->RunningThread);
        EXPECT_EQ(list->GetItem(0)->ThreadID, parked.Id());
        // Stack addresses are the thread's own, not the copy's.
        for (Integer i = 1; i < list->GetCount(); ++i) EXPECT_LT(list->GetItem(i - 1)->StackAddr, list->GetItem(i)->StackAddr);
    }
}

TEST_F(CallStackCapture, FailedBuildLetsTheThreadRunOn)
{
    TParkedThread parked(TParkedThread::Park);
    ListPtr list(CreateChecked<TFailingList>());
    EXPECT_THROW(list->BuildForThreadByID(parked.Id(), 0, TPallixDebugDetails{ddProcedure}, true, false, 0x20),
                 EPallixLogGeneralError);
    parked.Finish();
    EXPECT_TRUE(parked.RanOn());
}

TEST_F(CallStackCapture, SilentThreadGivesAnEmptyListAfterTheWait)
{
    std::atomic<int> ticks{0};
    SetThreadCaptureClock([&ticks] { return static_cast<UInt64>(ticks.fetch_add(1)); });
    SetThreadCaptureTimeout(5);
    TParkedThread silent(TParkedThread::NeverAnswer);
    ListPtr list(CreateChecked<TPallixStackListV7>());
    EXPECT_FALSE(list->BuildForThreadByID(silent.Id(), 0, TPallixDebugDetails{ddProcedure}, true, false, 0x20));
    EXPECT_EQ(list->GetCount(), 0);
    // One reading for the deadline (0), then one per look until 5.
    EXPECT_EQ(ticks.load(), 6);
    // The late signal finds the capture abandoned and returns at once.
    silent.Finish();
    EXPECT_TRUE(silent.RanOn());
    // An unknown thread is not waited for at all.
    EXPECT_FALSE(list->BuildForThreadByID(0x7FFFFFF3, 0, TPallixDebugDetails{ddProcedure}, true, false, 0x20));
}

// --- holding threads still ----------------------------------------------------------------------

// A thread that counts its steps until stopped; optionally its first steps
// lie inside a hold-off region it leaves when told. Each step takes a lock
// of its own: a call a sanitizer's runtime runs pending signal handlers
// after.
class THoldCounter {
public:
    explicit THoldCounter(bool startHeldOff) : FHeldOff(startHeldOff)
    {
        FThread = std::thread([this] {
            FId.store(GetCurrentThreadId());
            if (FHeldOff.load()) {
                THoldOffRegion region;
                while (FHeldOff.load()) Step();
            }
            while (!FStop.load()) Step();
        });
        WaitBeyond(0);
    }
    ~THoldCounter()
    {
        FHeldOff.store(false);
        FStop.store(true);
        FThread.join();
    }
    Cardinal Id() const { return FId.load(); }
    UInt64 Steps() const { return FSteps.load(); }
    void LeaveHoldOff() { FHeldOff.store(false); }
    // Waits (no clock) until the thread has counted past the given step.
    void WaitBeyond(UInt64 steps) const
    {
        while (FSteps.load() <= steps) std::this_thread::yield();
    }
    // Gives the thread every chance to count while this one looks on.
    bool StandsStill() const
    {
        const UInt64 before = FSteps.load();
        for (int i = 0; i < 2000; ++i) std::this_thread::yield();
        return FSteps.load() == before;
    }

private:
    void Step()
    {
        std::lock_guard<std::mutex> lock(FStepLock);
        FSteps.fetch_add(1);
    }
    std::atomic<bool> FHeldOff;
    std::atomic<bool> FStop{false};
    std::atomic<Cardinal> FId{0};
    std::atomic<UInt64> FSteps{0};
    std::mutex FStepLock;
    std::thread FThread;
};

TEST_F(CallStackCapture, AHeldThreadCountsNoStepUntilReleased)
{
    THoldCounter counter(false);
    UInt64 before = 0;
    {
        // The calling thread and a thread that does not exist are never held.
        TThreadsHold hold({counter.Id(), GetCurrentThreadId(), 0x7FFFFFF3});
        while (!hold.IsHeld(counter.Id())) std::this_thread::yield();
        EXPECT_FALSE(hold.IsHeld(GetCurrentThreadId()));
        EXPECT_EQ(hold.HeldCount(), 1);
        EXPECT_TRUE(counter.StandsStill());
        // A held thread's stack can still be captured. Not under
        // ThreadSanitizer: it runs a signal handler only on leaving a call it
        // intercepts, and a held thread waits inside one handler, so the
        // capture's signal never reaches it there.
        if (CapturedContextIsTheThreads) {
            ListPtr list(CreateChecked<TPallixStackListV7>());
            EXPECT_TRUE(list->BuildForThreadByID(counter.Id(), 0,
                                                 TPallixDebugDetails{ddUnit, ddProcedure, ddSourceCode}, true, false,
                                                 0x80000000u));
        }
        before = counter.Steps();
    }
    // Out of scope: released.
    EXPECT_FALSE(IsThreadHeld(counter.Id()));
    counter.WaitBeyond(before);
}

TEST_F(CallStackCapture, AHeldThreadsStackStartsAtItsOwnCode)
{
    if (!CapturedContextIsTheThreads) GTEST_SKIP() << "the sanitizer's runtime gives its own context";
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    const String program = ExtractFileName(UTF8ToString(exe));
    THoldCounter counter(false);
    TThreadsHold hold({counter.Id()});
    while (!hold.IsHeld(counter.Id())) std::this_thread::yield();
    ListPtr list(CreateChecked<TPallixStackListV7>());
    ASSERT_TRUE(list->BuildForThreadByID(counter.Id(), 0,
                                         TPallixDebugDetails{ddNone, ddModule, ddUnit, ddProcedure, ddSourceCode},
                                         true, false, 0x80000000u));
    ASSERT_GT(list->GetCount(), 0);
    std::string all;
    for (Integer i = 0; i < list->GetCount(); ++i)
        all += StringToUTF8(ExtractFileName(list->GetItem(i)->Location.ModuleName)) + ":" +
               StringToUTF8(list->GetItem(i)->Location.ProcedureName) + " | ";
    // Held only in the program's own code: that is where its stack starts,
    // not in the C library's wait inside the hold's handler.
    EXPECT_EQ(ExtractFileName(list->GetItem(0)->Location.ModuleName), program) << all;
    EXPECT_EQ(all.find("HoldSignalHandler"), std::string::npos) << all;
}

TEST_F(CallStackCapture, AThreadInAHoldOffRegionRunsOnAndIsHeldOnceItLeaves)
{
    THoldCounter counter(true);
    TThreadsHold hold({counter.Id()});
    // Asked inside the region it declines and goes on counting.
    EXPECT_FALSE(hold.IsHeld(counter.Id()));
    counter.WaitBeyond(counter.Steps());
    EXPECT_FALSE(hold.IsHeld(counter.Id()));
    // Asked again once out of it, it is held.
    counter.LeaveHoldOff();
    while (!hold.IsHeld(counter.Id())) std::this_thread::yield();
    EXPECT_TRUE(counter.StandsStill());
    const UInt64 before = counter.Steps();
    hold.Release();
    EXPECT_FALSE(hold.IsHeld(counter.Id()));
    counter.WaitBeyond(before);
}

} // namespace ecallstackbuild_tests

// Stands in for a thread's start procedure: runs fn from inside.
__attribute__((noinline)) void CallStackThunkStandIn(void (*fn)(void*), void* out)
{
    fn(out);
    asm volatile("" ::: "memory");
}

namespace ecallstackbuild_tests {

__attribute__((noinline)) void FindThunk(void* out)
{
    *static_cast<NativeUInt*>(out) = FindThreadStartThunk();
    asm volatile("" ::: "memory");
}

void StackFromF1(void* out) { *static_cast<TPallixBaseStackList**>(out) = CallStackLiveF1(); }

// Each report names many addresses; the memory map those look-ups need is
// read once, and again only when a module was loaded or unloaded: a run of
// reports costs no more map reads than one.
TEST_F(CallStackBuildLive, NameLookUpsReadTheMemoryMapOnlyAfterAModuleChange)
{
    const NativeUInt address = reinterpret_cast<NativeUInt>(&CallStackThunkStandIn);
    TPXLocationInfo where;
    GetLocationInfoSafe(address, where);
    EXPECT_EQ(where.ProcedureName, u"CallStackThunkStandIn");
    const unsigned afterOne = MemoryMapSnapshotReads();
    for (int report = 0; report < 20; ++report) {
        GetLocationInfoSafe(address, where);
        GetLocationInfoSafe(address + 1, where);
    }
    EXPECT_EQ(MemoryMapSnapshotReads(), afterOne);
    EXPECT_EQ(where.ProcedureName, u"CallStackThunkStandIn");

    void* library = ::dlopen("libthread_db.so.1", RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    GetLocationInfoSafe(address, where);
    ::dlclose(library);
    GetLocationInfoSafe(address, where);
    EXPECT_EQ(where.ProcedureName, u"CallStackThunkStandIn");
    EXPECT_LE(MemoryMapSnapshotReads(), afterOne + 2);
    EXPECT_GT(MemoryMapSnapshotReads(), afterOne);
}

// A walk decodes around every stack word that might be a return address
// and asks for each whether it lies in code. The code regions come from a
// reading of the memory map kept from walk to walk: a walk reads the map
// once at most (for code made since the last reading), and a module loaded
// or unloaded in between is seen. The answers are the system's own.
TEST_F(CallStackBuildLive, WalksReadTheMemoryMapOnceAtMostAndSeeModuleChanges)
{
    // Asked of the system itself, not of probes another test left behind.
    const TMemoryProbeHook savedReadable = GetReadableMemoryHook();
    const TMemoryProbeHook savedExecutable = GetExecutableMemoryHook();
    SetReadableMemoryHook(nullptr);
    SetExecutableMemoryHook(nullptr);
    auto system = [](NativeUInt address) {
        return GetAccessibleSize(address, 1, EXECUTABLE_PROTECTION_MASK) == 1;
    };

    // This thread's stack: return addresses among data (read fault-free).
    NativeUInt words[96] = {};
    ASSERT_TRUE(ProcessCodeView().Read(reinterpret_cast<NativeUInt>(__builtin_frame_address(0)), words, sizeof words));
    auto walk = [&](bool compare) {
        TDisasmRegionScope scope;
        std::vector<NativeUInt> calls;
        for (NativeUInt word : words) {
            calls.push_back(FindCallBeforeReturnAddr(word, false));
            if (compare) {
                EXPECT_EQ(IsExecutableMemory(reinterpret_cast<const void*>(word), 1), system(word)) << word;
            }
        }
        return calls;
    };
    const std::vector<NativeUInt> first = walk(true);
    bool found = false;
    for (std::size_t i = 0; i < first.size(); ++i) found = found || first[i] != words[i];
    EXPECT_TRUE(found) << "no return address on the stack";
    const unsigned before = MemoryMapReadings();
    constexpr unsigned kWalks = 5;
    for (unsigned n = 0; n < kWalks; ++n) EXPECT_EQ(walk(false), first);
    EXPECT_LE(MemoryMapReadings(), before + kWalks);

    // A whole call stack, walked by every tracer and named: a few readings
    // for the walk as a whole (its regions, its stack's readable run), not
    // some for each of the hundreds of stack words it looks at.
    ListPtr warm(CallStackLiveF1());
    const unsigned beforeBuild = MemoryMapReadings();
    ListPtr built(CallStackLiveF1());
    EXPECT_LE(MemoryMapReadings() - beforeBuild, 16u) << built->GetCount() << " frames";

    // Code made outside any module after the reading is seen.
    const NativeUInt page = GetPageSize();
    void* made = ::mmap(nullptr, page, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(made, MAP_FAILED);
    {
        TDisasmRegionScope scope;
        EXPECT_TRUE(IsExecutableMemory(made, 1));
    }
    // And gone again, which no module change tells.
    ::munmap(made, page);
    {
        TDisasmRegionScope scope;
        EXPECT_EQ(IsExecutableMemory(made, 1), system(reinterpret_cast<NativeUInt>(made)));
    }

    // Code of a module loaded now, and the same address once it is gone.
    void* library = ::dlopen("libthread_db.so.1", RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    void* entry = ::dlsym(library, "td_init");
    ASSERT_NE(entry, nullptr);
    {
        TDisasmRegionScope scope;
        EXPECT_TRUE(IsExecutableMemory(entry, 1));
    }
    ::dlclose(library);
    {
        TDisasmRegionScope scope;
        EXPECT_EQ(IsExecutableMemory(entry, 1), system(reinterpret_cast<NativeUInt>(entry)));
    }
    SetReadableMemoryHook(savedReadable);
    SetExecutableMemoryHook(savedExecutable);
}

TEST_F(CallStackBuildLive, StartThunkCutsOlderFrames)
{
    String savedModule, savedProc;
    GetThreadStartThunkName(savedModule, savedProc);
    const NativeUInt savedThunk = GetThreadStartThunk();
    SetThreadStartThunkName(String(), u"CallStackThunkStandIn");
    NativeUInt thunk = 0;
    CallStackThunkStandIn(FindThunk, &thunk);
    EXPECT_NE(thunk, 0u);
    EXPECT_EQ(GetThreadStartThunk(), thunk);
    TPXLocationInfo where;
    GetLocationInfoSafe(thunk, where);
    EXPECT_EQ(where.ProcedureName, u"CallStackThunkStandIn");

    TPallixBaseStackList* raw = nullptr;
    CallStackThunkStandIn(StackFromF1, &raw);
    ListPtr cut(raw);
    auto procs = Procedures(*cut);
    std::string all;
    for (const auto& p : procs) all += p + " | ";
    ASSERT_GE(procs.size(), 5u) << all;
    EXPECT_EQ(procs[3], "StackFromF1") << all;
    EXPECT_EQ(procs[4], "CallStackThunkStandIn") << all;
    // At most the thread's creation address follows.
    EXPECT_LE(procs.size(), 6u) << all;
    if (procs.size() == 6) {
        EXPECT_EQ(cut->GetItem(5)->StackAddr, 0u);
    }
    SetThreadStartThunkName(savedModule, savedProc);
    SetThreadStartThunk(savedThunk);
}

} // namespace ecallstackbuild_tests
