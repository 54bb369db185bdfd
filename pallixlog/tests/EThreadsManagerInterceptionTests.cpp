// Interception of raw thread creation and exit (pthread_create and
// pthread_exit, interposed in this test program).
#include "pallixlog/EThreadsManager.h"

#include "LoggerTestSupport.h"
#include "rtl/SysServices.h"
#include "windows/ThreadLayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using namespace logtest;

namespace {

bool AlwaysApprove(NativeUInt, void*, Integer) { return true; }

class ThreadInterception : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(IsThreadInterpositionLinked());
        EThreadsManagerStart();
        InitThreadsManager();
        ASSERT_TRUE(InstallThreadHooks(true));
    }
    void TearDown() override
    {
        SetThreadCreationFilter(ThreadCreationFilter);
        SetLoggerNestingLevel(0);
        DoneThreadsManager();
        EThreadsManagerStop();
        SetDefaultThreadState(dtsDisabled);
        EXPECT_EQ(GetThreadCreateDetour(), nullptr);
        EXPECT_EQ(GetThreadExitDetour(), nullptr);
    }
};

// What a new thread sees at its first instruction.
struct TSeen {
    Cardinal Id = 0;
    bool HadRecord = false;
    Cardinal Parent = 0;
    TThreadKind Kind = tkUnknown;
    String Name;
    bool Active = false;
};

void* LooksAtItself(void* parameter)
{
    auto* seen = static_cast<TSeen*>(parameter);
    seen->Id = GetCurrentThreadId();
    TPallixThreadData* own = FindCurrentThreadData();
    seen->HadRecord = own != nullptr;
    if (own) {
        seen->Parent = own->FParentID;
        seen->Kind = own->GetKind();
        seen->Name = own->FName;
    }
    seen->Active = IsThreadLoggingActive(0);
    return parameter;
}

TSeen RunRaw()
{
    TSeen seen;
    pthread_t thread;
    EXPECT_EQ(pthread_create(&thread, nullptr, LooksAtItself, &seen), 0);
    void* result = nullptr;
    pthread_join(thread, &result);
    EXPECT_EQ(result, &seen); // the routine's result reaches the joiner
    return seen;
}

} // namespace

TEST_F(ThreadInterception, UntrackedThreadsAreCreatedUnchanged)
{
    // The logger is not activated in this process: the filter refuses.
    SetDefaultThreadState(dtsEnabled);
    TSeen seen = RunRaw();
    EXPECT_FALSE(seen.HadRecord);

    SetThreadCreationFilter(AlwaysApprove);
    SetLoggerNestingLevel(1); // the logger's own work
    seen = RunRaw();
    EXPECT_FALSE(seen.HadRecord);
    SetLoggerNestingLevel(0);

    // Nothing tells where a raw thread comes from: outside dtsEnabled it
    // is left alone, and under dtsRTLEnabled the logger is off in it.
    for (TPallixLogThreadState state : {dtsDisabled, dtsRTLEnabled}) {
        SetDefaultThreadState(state);
        seen = RunRaw();
        EXPECT_FALSE(seen.HadRecord);
        EXPECT_FALSE(seen.Active);
    }
}

TEST_F(ThreadInterception, TrackedThreadsAreRegisteredFromTheirFirstInstruction)
{
    SetThreadCreationFilter(AlwaysApprove);
    SetDefaultThreadState(dtsEnabled);
    TSeen seen = RunRaw();
    EXPECT_TRUE(seen.HadRecord);
    EXPECT_EQ(seen.Parent, GetCurrentThreadId());
    EXPECT_EQ(seen.Kind, tkGeneric);
    EXPECT_EQ(seen.Name.rfind(u"[Unnamed thread] Kind: CreateThread; Thread function: [$", 0), 0u);
    EXPECT_TRUE(seen.Active);
    // Gone when it ended.
    std::unique_ptr<TPallixThreadDataList> snapshot(GetThreadsSnapshot());
    EXPECT_EQ(snapshot->ThreadData(seen.Id), nullptr);
}

namespace {

std::atomic<Cardinal> g_exitingId{0};

void* ExitsInsideTheExitHook(void*)
{
    g_exitingId = GetCurrentThreadId();
    SetInExitHook(1); // as if the exit hook were already running here
    pthread_exit(reinterpret_cast<void*>(7));
}

void* ExitsPlainly(void*)
{
    g_exitingId = GetCurrentThreadId();
    pthread_exit(reinterpret_cast<void*>(9));
}

} // namespace

TEST_F(ThreadInterception, ExitGoesThroughTheHookOnce)
{
    SetThreadCreationFilter(AlwaysApprove);
    SetDefaultThreadState(dtsEnabled);
    pthread_t thread;
    void* result = nullptr;
    ASSERT_EQ(pthread_create(&thread, nullptr, ExitsPlainly, nullptr), 0);
    pthread_join(thread, &result);
    EXPECT_EQ(result, reinterpret_cast<void*>(9));
    std::unique_ptr<TPallixThreadDataList> snapshot(GetThreadsSnapshot());
    EXPECT_EQ(snapshot->ThreadData(g_exitingId), nullptr);

    ASSERT_EQ(pthread_create(&thread, nullptr, ExitsInsideTheExitHook, nullptr), 0);
    pthread_join(thread, &result);
    EXPECT_EQ(result, reinterpret_cast<void*>(7));
    // Straight to the real exit: the hook's work (forgetting the record)
    // was not done a second time, so the wrapper's end left it too.
    snapshot.reset(GetThreadsSnapshot());
    EXPECT_NE(snapshot->ThreadData(g_exitingId), nullptr);
}

namespace {

void* ReturnsNull(void*) { return nullptr; }
void* ExitsAtOnce(void*)
{
    try {
        ExitThreadDetour(nullptr);
    } catch (const TTerminated& t) {
        return reinterpret_cast<void*>(static_cast<NativeUInt>(t.Code));
    }
}

} // namespace

TEST_F(ThreadInterception, MissingHooksEndTheProcess)
{
    DebugCapture capture;
    TerminateCatcher catcher;
    TCreateThreadHook createHook = SetCreateThreadHook(nullptr);
    Cardinal code = 0;
    // The detours are called directly: the system declares its entries as
    // never throwing, and the catcher gets out by throwing.
    try {
        pthread_t thread;
        CreateThreadDetour(&thread, nullptr, ReturnsNull, nullptr);
    } catch (const TTerminated& t) {
        code = t.Code;
    }
    SetCreateThreadHook(createHook);
    EXPECT_EQ(code, 0x8007001Fu); // the full code, not the process's 8-bit one

    TExitThreadHook exitHook = SetExitThreadHook(nullptr);
    std::thread([&] { code = static_cast<Cardinal>(reinterpret_cast<NativeUInt>(ExitsAtOnce(nullptr))); }).join();
    SetExitThreadHook(exitHook);
    EXPECT_EQ(code, 0x8007001Fu);
    std::vector<String> lines = capture.Lines();
    EXPECT_EQ(lines, (std::vector<String>{u"EventCreateThread is not installed", u"EventExitThread is not installed"}));
}

namespace {

void* Nothing(void*) { return nullptr; }

void* CreatesAndEnds(void*)
{
    for (int i = 0; i < 500; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, i % 2 ? Nothing : ExitsPlainly, nullptr) != 0) return nullptr;
        pthread_join(thread, nullptr);
    }
    return nullptr;
}

} // namespace

TEST_F(ThreadInterception, ManyThreadsLeaveOnlyLiveOnesRegistered)
{
    SetThreadCreationFilter(AlwaysApprove);
    SetDefaultThreadState(dtsEnabled);
    std::vector<pthread_t> creators(8);
    for (pthread_t& t : creators) ASSERT_EQ(pthread_create(&t, nullptr, CreatesAndEnds, nullptr), 0);
    for (pthread_t t : creators) pthread_join(t, nullptr);
    std::unique_ptr<TPallixThreadDataList> snapshot(GetThreadsSnapshot());
    std::set<Cardinal> ids;
    for (Integer i = 0; i < snapshot->Count(); ++i) {
        TPallixThreadData* record = snapshot->GetItem(i);
        Cardinal code = 0;
        EXPECT_TRUE(GetExitCodeThread(record->FHandle, code));
        EXPECT_EQ(code, STILL_ACTIVE) << record->FTID;
        EXPECT_TRUE(ids.insert(record->FTID).second); // one entry per thread
    }
    EXPECT_EQ(ids, std::set<Cardinal>{MainThreadID()});
}

// --- the run time's own creation frames -----------------------------------------------

namespace {

std::vector<NativeUInt> g_originCallers;

void NoteFirstOriginCallers(TThreadOriginQuery& query)
{
    if (g_originCallers.empty()) g_originCallers.assign(query.Callers, query.Callers + 3);
}

void* EndsAtOnce(void*) { return nullptr; }

// A creation five frames below the test. Level3 and Level5 are the return
// addresses 3 and 5 frames above the creation hook's caller, which it reads.
struct TCreationChain {
    bool LearnLevel3 = false;
    NativeUInt Level3 = 0;
    NativeUInt Level5 = 0;
};

NativeUInt ReturnOf(void* address) { return reinterpret_cast<NativeUInt>(address); }

// Level n of the chain makes the creation n frames below the test.
template <int Level>
[[gnu::noinline]] void CreateAtLevel(TCreationChain& chain)
{
    if constexpr (Level == 1) {
        pthread_t thread{};
        ASSERT_EQ(HandleCreateThread(&thread, nullptr, EndsAtOnce, &chain, 0), 0);
        pthread_join(thread, nullptr);
    } else {
        const NativeUInt returnAddress = ReturnOf(__builtin_return_address(0));
        if (Level == 3) {
            chain.Level3 = returnAddress;
            if (chain.LearnLevel3) SetLearnedBeginThreadReturns({returnAddress});
        }
        if (Level == 5) chain.Level5 = returnAddress;
        CreateAtLevel<Level - 1>(chain);
    }
    asm volatile("" ::: "memory"); // no tail calls: every level keeps its frame
}

} // namespace

// The outermost of the three callers the origin is told about is the
// program's call site: a learned return address of the run time's own
// creation there sends it two frames further out.
TEST_F(ThreadInterception, LearnedRunTimeReturnsAreSteppedOver)
{
    SetThreadCreationFilter(AlwaysApprove);
    SetThreadOriginHook(NoteFirstOriginCallers);
    for (bool learn : {false, true}) {
        g_originCallers.clear();
        SetLearnedBeginThreadReturns({});
        TCreationChain chain;
        chain.LearnLevel3 = learn;
        CreateAtLevel<5>(chain);
        ASSERT_EQ(g_originCallers.size(), 3u) << learn;
        // The origin's analysis is told callers 1, 3 and 2, in this order.
        EXPECT_EQ(g_originCallers[1], learn ? chain.Level5 : chain.Level3) << learn;
    }
    SetThreadOriginHook(nullptr);
    SetLearnedBeginThreadReturns({});
    EXPECT_TRUE(GetLearnedBeginThreadReturns().empty());
}
