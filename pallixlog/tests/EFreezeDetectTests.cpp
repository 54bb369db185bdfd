// Hang detection: a main window on a thread of the test's that answers only
// while the test lets it pump, a detector on the message clock that the
// test moves by hand, and the exception manager's report step recording
// what reaches it.
#include "pallixlog/EFreezeDetect.h"

#include "LoggerTestSupport.h"
#include "pallixlog/EAppType.h"
#include "pallixlog/EBase.h"
#include "pallixlog/ECallStack.h"
#include "pallixlog/EExceptionManager.h"
#include "pallixlog/ELogBuilder.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EStackTracing.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EThreadsManager.h"
#include "pallixlog/EWaitChains.h"
#include "rtl/SysServices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TPallixModuleOptions* g_freezeOptions = nullptr;

struct TFreezeReport {
    String Class;
    String Message;
    Cardinal ThreadID;
    Integer Frames;
    TCPUState CPU;
};
std::mutex g_reportsLock;
std::vector<TFreezeReport> g_freezeDetectReports;

void RecordFreeze(TPallixExceptionInfo* info, bool, bool, TResponse&)
{
    TFreezeReport report{info->GetExceptionClass(), info->GetExceptionMessage(), info->GetThreadID(),
                         info->HasCallStack() ? info->GetCallStack()->Count() : 0, CPUStateOf(*info)};
    std::lock_guard<std::mutex> lock(g_reportsLock);
    g_freezeDetectReports.push_back(report);
}

// The watched window and its thread: hung unless Pumping is set.
class TMainWindowThread {
public:
    TMainWindowThread()
    {
        std::promise<void> ready;
        FThread = std::thread([this, &ready] {
            ThreadID = GetCurrentThreadId();
            Wnd = AllocateHWnd([this](TMessage& m) {
                if (m.Msg == WM_NULL) ++Answered;
            });
            ready.set_value();
            while (!FStop) {
                if (Pumping) {
                    ProcessMessages();
                    ++Rounds;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            DeallocateHWnd(Wnd);
        });
        ready.get_future().wait();
    }
    ~TMainWindowThread()
    {
        FStop = true;
        FThread.join();
    }
    HWND Wnd = nullptr;
    Cardinal ThreadID = 0;
    std::atomic<bool> Pumping{false};
    std::atomic<int> Answered{0};
    std::atomic<int> Rounds{0}; // message loops run to their end while pumping

private:
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

class HangDetection : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetMessageClock([this] {
            ++FReads;
            // Only the stopping detector's own reads run on its thread,
            // where it cannot yet have been deleted.
            if (GetCurrentThreadId() == FStoppingThread.load() && FStopping.load()->GetTerminated())
                ++FReadsAfterStop;
            return FNow.load();
        });
        InstallStackWalkers();
        FillTracerRegistry();
        EExceptionReadersStart();
        FillDefaultTexts();
        g_freezeOptions = CreateChecked<TPallixModuleOptions>(u"main");
        g_freezeOptions->SetFreezeActivate(true);
        g_freezeOptions->SetFreezeTimeout(4);
        SetModuleOptionsFactory([](NativeUInt) { return g_freezeOptions; });
        EExceptionManagerInit();
        GetExceptionManager()->SetMode(emD2009);
        SetShowExceptionDialogProc(RecordFreeze);
        SetIsLoggerActiveInThreadHook([](Cardinal) { return true; });
        SetLoggerEnabled(true);
        std::lock_guard<std::mutex> lock(g_reportsLock);
        g_freezeDetectReports.clear();
    }
    void TearDown() override
    {
        StopAdvancing();
        SetIsLoggerActiveInThreadHook(nullptr);
        SetShowExceptionDialogProc(nullptr);
        GetExceptionManager()->ClearThreadExceptions();
        EExceptionManagerDone();
        SetModuleOptionsFactory(nullptr);
        ResetMainModuleOptions();
        g_freezeOptions->Destroy();
        delete g_freezeOptions;
        g_freezeOptions = nullptr;
        EExceptionReadersStop();
        ClearDefaultTexts();
        SetMessageClock(nullptr);
    }

    std::size_t Reports()
    {
        std::lock_guard<std::mutex> lock(g_reportsLock);
        return g_freezeDetectReports.size();
    }
    // A report under way or made.
    bool Reporting() { return IsFreezeReportInProgress() || Reports() > 0; }
    // Waits until done() holds. The bound of real time is generous and
    // only keeps a broken detector from hanging the test: a loaded machine
    // may hold any thread for long, so no check may rest on it.
    template <typename Done>
    static bool AwaitFreezeCondition(Done done)
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }
    // Moves the clock in 10 ms steps, for ms of clock or until a report
    // starts. After each step the detector (the only thread reading the
    // clock) looks at it twice before the next, so that it keeps pace.
    // With an answering window, its thread also runs a whole message loop
    // begun after the step, so that a ping is answered within two steps
    // (well inside the ping's time-out) however long the machine leaves
    // that thread waiting: a starved test thread is no frozen window.
    std::uint64_t AdvanceUntilReport(std::uint64_t ms, const TMainWindowThread* answering = nullptr)
    {
        std::uint64_t moved = 0;
        while (moved < ms && !Reporting()) {
            FNow += 10;
            moved += 10;
            const int seen = FReads.load();
            const int rounds = answering ? answering->Rounds.load() : 0;
            EXPECT_TRUE(AwaitFreezeCondition([&] {
                return Reporting() ||
                       (FReads.load() >= seen + 2 && (!answering || answering->Rounds.load() >= rounds + 2));
            }));
        }
        return moved;
    }
    // Waits for a report under way to reach the report step.
    void AwaitReportDone()
    {
        EXPECT_TRUE(AwaitFreezeCondition([] { return !IsFreezeReportInProgress(); }));
    }
    // Stops the detector while the clock moves in 50 ms steps (its waits
    // end only on the clock); answers the number of steps it took. A
    // detector whose wait is over ends after at most two more looks at the
    // clock; one that looks three times since the stop was asked for and
    // the clock last moved is still waiting, and only then the clock moves.
    int StopAndCountSteps()
    {
        TFreezeThread* detector = GetHangDetector();
        FStopping = detector;
        FStoppingThread = detector ? detector->GetThreadID() : 0;
        FReadsAfterStop = 0;
        auto stopped = std::async(std::launch::async, [] { StopHangDetection(); });
        auto isStopped = [&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        int steps = 0;
        while (steps < 50) {
            const int seen = FReadsAfterStop.load();
            if (!AwaitFreezeCondition([&] { return isStopped() || FReadsAfterStop.load() >= seen + 3; })) break;
            if (isStopped()) break;
            FNow += 50;
            ++steps;
        }
        stopped.get();
        FStoppingThread = 0;
        FStopping = nullptr;
        return steps;
    }
    void StopAdvancing()
    {
        if (GetHangDetector()) StopAndCountSteps();
    }

    void SilentWindowGivesOneReport();
    void AnswerResetsTheCount();

    std::atomic<std::uint64_t> FNow{1000000};
    std::atomic<int> FReads{0};
    // The detector being stopped, and its reads of the clock since it was
    // told to end.
    std::atomic<TFreezeThread*> FStopping{nullptr};
    std::atomic<Cardinal> FStoppingThread{0};
    std::atomic<int> FReadsAfterStop{0};
    logtest::EnabledSwitchKept FEnabled;
};

// A report needs the logger activated, which is one-way for a process: such
// cases run in a child, where a failed check gives a non-zero exit.
template <typename Body>
void InActivatedChild(Body body)
{
    EXPECT_EXIT(
        {
            MarkLoggerActivated();
            body();
            // _Exit skips stdio's buffers, where the child's failures wait.
            std::fflush(nullptr);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(HangDetection, AWindowSilentForTheTimeoutGivesOneFrozenReport)
{
    InActivatedChild([this] { SilentWindowGivesOneReport(); });
}

void HangDetection::SilentWindowGivesOneReport()
{
    TMainWindowThread main;
    StartHangDetection(main.ThreadID, main.Wnd);
    ASSERT_NE(GetHangDetector(), nullptr);
    EXPECT_EQ(GetHangDetector()->GetName(), u"PallixLog hang detection thread");
    const std::uint64_t moved = AdvanceUntilReport(20000);
    // Only time spent waiting for answers counts, and it cannot outrun the clock.
    EXPECT_GE(moved, 4000u);
    AwaitReportDone();
    ASSERT_EQ(Reports(), 1u);
    StopAdvancing();
    ASSERT_EQ(Reports(), 1u);
    const TFreezeReport report = g_freezeDetectReports[0];
    EXPECT_EQ(report.Class, u"EFrozenApplication");
    EXPECT_EQ(report.Message, u"The application seems to be frozen.");
    EXPECT_EQ(report.ThreadID, main.ThreadID);
    EXPECT_GT(report.Frames, 0);
}

TEST_F(HangDetection, AnAnswerBeforeTheTimeoutStartsTheCountAgain)
{
    InActivatedChild([this] { AnswerResetsTheCount(); });
}

void HangDetection::AnswerResetsTheCount()
{
    TMainWindowThread main;
    StartHangDetection(main.ThreadID, main.Wnd);
    AdvanceUntilReport(2600);
    // The window answers while the clock stands still, so the ping it takes
    // cannot have timed out first.
    main.Pumping = true;
    ASSERT_TRUE(AwaitFreezeCondition([&] { return main.Answered > 0; }));
    AdvanceUntilReport(400, &main);
    main.Pumping = false;
    // 2.5 s and 3 s of silence, each below the 4 s limit.
    AdvanceUntilReport(3000);
    EXPECT_FALSE(Reporting());
    AdvanceUntilReport(20000);
    AwaitReportDone();
    EXPECT_EQ(Reports(), 1u);
}

#if defined(__x86_64__)
// A thread frozen in a loop of known bounds, with a known value in RBX.
constexpr NativeUInt SpinMarker = 0x5AFE5AFE5AFE5AFEull;
NativeUInt g_spinBegin = 0, g_spinEnd = 0;
unsigned char g_spinning = 0, g_spinRelease = 0;

__attribute__((noinline)) void SpinUntilReleased()
{
    asm volatile("leaq 1f(%%rip), %%rax\n\t"
                 "movq %%rax, %0\n\t"
                 "leaq 2f(%%rip), %%rax\n\t"
                 "movq %%rax, %1\n\t"
                 "movabsq $0x5AFE5AFE5AFE5AFE, %%rbx\n\t"
                 "movb $1, %2\n\t"
                 "1:\n\t"
                 "pause\n\t"
                 "cmpb $0, %3\n\t"
                 "je 1b\n\t"
                 "2:\n\t"
                 : "=m"(g_spinBegin), "=m"(g_spinEnd), "=m"(g_spinning)
                 : "m"(g_spinRelease)
                 : "rax", "rbx", "memory", "cc");
}

// ThreadSanitizer runs a signal handler from its own interceptor once the
// interrupted call returns there, so the registers a stopped thread shows
// are the runtime's, not those of the code it was frozen in.
#if defined(__SANITIZE_THREAD__)
constexpr bool FrozenRegistersAreTheThreads = false;
#else
constexpr bool FrozenRegistersAreTheThreads = true;
#endif

TEST_F(HangDetection, AFreezeReportCarriesTheFrozenThreadsRegisters)
{
    if (!FrozenRegistersAreTheThreads)
        GTEST_SKIP() << "the sanitizer's handler context is not the frozen thread's";
    InActivatedChild([this] {
        std::atomic<Cardinal> spinnerId{0};
        std::thread spinner([&] {
            spinnerId = GetCurrentThreadId();
            SpinUntilReleased();
        });
        const bool parked = AwaitFreezeCondition([] { return __atomic_load_n(&g_spinning, __ATOMIC_ACQUIRE) != 0; });
        if (parked) ReportFreeze(spinnerId, nullptr);
        __atomic_store_n(&g_spinRelease, 1, __ATOMIC_RELEASE);
        spinner.join();
        ASSERT_TRUE(parked);
        ASSERT_EQ(Reports(), 1u);
        const TFreezeReport& report = g_freezeDetectReports[0];
        EXPECT_EQ(report.ThreadID, spinnerId.load());
        EXPECT_TRUE(report.CPU.ContextPresent);
        EXPECT_GE(report.CPU.Eip, g_spinBegin);
        EXPECT_LT(report.CPU.Eip, g_spinEnd);
        EXPECT_EQ(report.CPU.ExceptionAddress, report.CPU.Eip);
        EXPECT_EQ(report.CPU.Ebx, SpinMarker);
        EXPECT_NE(report.CPU.Esp, 0u);
        EXPECT_GT(report.Frames, 0);
    });
}
#endif

// Wait chains as a script gives them: a thread's chain is a deadlock when
// it is the one named.
std::atomic<Cardinal> g_deadlockedThread{0};
HWCT FreezeWaitChainOpen(Cardinal, void*) { return 5; }
void FreezeWaitChainClose(HWCT) {}
bool FreezeWaitChain(HWCT, NativeUInt, Cardinal, Cardinal threadId, Cardinal* count, WAITCHAIN_NODE_INFO* nodes,
                     bool* cycle)
{
    nodes[0] = WAITCHAIN_NODE_INFO{};
    nodes[0].ObjectType = WctThreadType;
    nodes[0].ObjectStatus = WctStatusBlocked;
    nodes[0].ThreadObject.ThreadId = threadId;
    *count = 1;
    *cycle = threadId == g_deadlockedThread.load();
    return true;
}
const TWaitChainProvider kFreezeWaitChains = {FreezeWaitChainOpen, FreezeWaitChainClose, FreezeWaitChain};

TEST_F(HangDetection, WithWaitChainsADeadlockedThreadIsReportedThoughTheWindowAnswers)
{
    // The report is made from the registers the culprit was stopped with.
    if (!FrozenRegistersAreTheThreads)
        GTEST_SKIP() << "the sanitizer's handler context is not the frozen thread's";
    InActivatedChild([this] {
        EThreadsManagerStart();
        InitThreadsManager();
        SetWaitChainProvider(&kFreezeWaitChains);
        ResetWaitChainSupport();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<Cardinal> lockedId{0};
        std::thread locked([&] {
            GetCurrentThreadData(); // registered, as every thread of the process
            lockedId = GetCurrentThreadId();
            released.wait();
        });
        ASSERT_TRUE(AwaitFreezeCondition([&] { return lockedId.load() != 0; }));
        TMainWindowThread main;
        main.Pumping = true;
        StartHangDetection(main.ThreadID, main.Wnd);
        ASSERT_NE(GetHangDetector(), nullptr);
        EXPECT_EQ(GetHangDetector()->ClassName(), u"TWCTFreezeDetectionThread");
        // An answering window and no deadlock: nothing counts.
        AdvanceUntilReport(6000, &main);
        EXPECT_FALSE(Reporting());
        g_deadlockedThread = lockedId.load();
        const std::uint64_t moved = AdvanceUntilReport(20000, &main);
        EXPECT_GE(moved, 4000u);
        AwaitReportDone();
        StopAdvancing();
        release.set_value();
        locked.join();
        ASSERT_EQ(Reports(), 1u);
        EXPECT_EQ(g_freezeDetectReports[0].Class, u"EFrozenApplication");
        EXPECT_EQ(g_freezeDetectReports[0].ThreadID, lockedId.load());
        EXPECT_GT(g_freezeDetectReports[0].Frames, 0);
        EXPECT_TRUE(g_freezeDetectReports[0].CPU.ContextPresent);
    });
}

TEST_F(HangDetection, StartsOnlyWhenActivatedAndOnlyOnce)
{
    TMainWindowThread main;
    g_freezeOptions->SetFreezeActivate(false);
    StartHangDetection(main.ThreadID, main.Wnd);
    EXPECT_EQ(GetHangDetector(), nullptr);
    StopHangDetection(); // nothing to stop

    g_freezeOptions->SetFreezeActivate(true);
    StartHangDetection(main.ThreadID, main.Wnd);
    TFreezeThread* first = GetHangDetector();
    ASSERT_NE(first, nullptr);
    // Without wait-chain traversal only the window is watched.
    EXPECT_EQ(first->ClassName(), u"TMainThreadFreezeDetectionThread");
    EXPECT_EQ(first->GetWatchedThreadID(), main.ThreadID);
    StartHangDetection(0, nullptr);
    EXPECT_EQ(GetHangDetector(), first);
}

TEST_F(HangDetection, AStopWhileTheWindowIsHungEndsWithinOneStep)
{
    TMainWindowThread main;
    StartHangDetection(main.ThreadID, main.Wnd);
    AdvanceUntilReport(1000);
    // One step may already be under way when the stop is asked for.
    EXPECT_LE(StopAndCountSteps(), 2);
    EXPECT_EQ(GetHangDetector(), nullptr);
    EXPECT_EQ(Reports(), 0u);
}

TEST_F(HangDetection, WithoutAMainWindowTheDetectorLooksForOneUntilStopped)
{
    static std::atomic<int> asked{0};
    asked = 0;
    SetMainWindowHook([]() -> HWND {
        ++asked;
        return nullptr;
    });
    StartHangDetection(0, nullptr);
    ASSERT_NE(GetHangDetector(), nullptr);
    AdvanceUntilReport(1000);
    EXPECT_GT(asked.load(), 2);
    EXPECT_LE(StopAndCountSteps(), 2);
    SetMainWindowHook(nullptr);
    EXPECT_EQ(Reports(), 0u);
}

}  // namespace
