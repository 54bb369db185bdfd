// The timer component on the thread message loop, driven by the injectable
// message clock: nothing here waits for real time.
#include "store/Win32Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

class Win32TimerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        now = 1000;
        SetMessageClock([this] { return now.load(); });
    }
    void TearDown() override
    {
        SetApplicationOnException(nullptr);
        SetMessageClock(nullptr);
        ProcessMessages();
    }
    // Moves the clock and lets the loop dispatch what became due.
    void Run(std::uint64_t ms)
    {
        now += ms;
        ProcessMessages();
    }

    std::atomic<std::uint64_t> now{0};
};

} // namespace

TEST_F(Win32TimerTest, FiresOnlyWithAHandlerAndANonZeroInterval)
{
    TWin32Timer timer(nullptr);
    EXPECT_TRUE(timer.GetEnabled());
    EXPECT_EQ(timer.GetInterval(), 1000u);
    Run(5000);  // no handler: no timer runs at all

    int calls = 0;
    TObject* sender = nullptr;
    timer.SetOnTimer([&](TObject* s) {
        ++calls;
        sender = s;
    });
    Run(999);
    EXPECT_EQ(calls, 0);
    Run(1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(sender, &timer);

    timer.SetInterval(0);
    Run(5000);
    EXPECT_EQ(calls, 1);
    timer.SetInterval(200);
    Run(200);
    EXPECT_EQ(calls, 2);

    timer.SetEnabled(false);
    Run(5000);
    EXPECT_EQ(calls, 2);
}

TEST_F(Win32TimerTest, OnlySettingTheHandlerRestartsAnUnchangedTimer)
{
    TWin32Timer timer(nullptr);
    int calls = 0;
    timer.SetOnTimer([&](TObject*) { ++calls; });
    Run(600);
    // Same values: the countdown goes on.
    timer.SetEnabled(true);
    timer.SetInterval(1000);
    Run(400);
    EXPECT_EQ(calls, 1);

    Run(600);
    // The same handler again: a restart from now.
    timer.SetOnTimer(timer.GetOnTimer());
    Run(400);
    EXPECT_EQ(calls, 1);
    Run(600);
    EXPECT_EQ(calls, 2);
}

TEST_F(Win32TimerTest, HandlerErrorsGoToTheApplicationAndTheTimerKeepsRunning)
{
    TObject* reportedSender = nullptr;
    String reported;
    SetApplicationOnException([&](TObject* sender, std::exception_ptr e) {
        reportedSender = sender;
        try {
            std::rethrow_exception(e);
        } catch (const Exception& x) {
            reported = x.GetMessage();
        }
    });
    TWin32Timer timer(nullptr);
    timer.SetInterval(100);
    int calls = 0;
    timer.SetOnTimer([&](TObject*) {
        ++calls;
        throw Exception(u"boom");
    });
    EXPECT_NO_THROW(Run(100));
    EXPECT_EQ(reported, u"boom");
    EXPECT_EQ(reportedSender, &timer);
    Run(100);
    EXPECT_EQ(calls, 2);
}

TEST_F(Win32TimerTest, TimersAreIndependentAndStopWithTheirComponent)
{
    TComponent owner(nullptr);
    auto* a = new TWin32Timer(&owner);
    auto b = std::make_unique<TWin32Timer>(nullptr);
    int aCalls = 0, bCalls = 0;
    a->SetInterval(100);
    a->SetOnTimer([&](TObject*) { ++aCalls; });
    b->SetInterval(300);
    b->SetOnTimer([&](TObject*) { ++bCalls; });
    Run(100);
    Run(100);
    Run(100);
    EXPECT_EQ(aCalls, 3);
    EXPECT_EQ(bCalls, 1);

    HWND wnd = b->GetWindowHandle();
    b.reset();
    EXPECT_FALSE(IsWindow(wnd));
    Run(300);
    EXPECT_EQ(aCalls, 4);
    EXPECT_EQ(bCalls, 1);
}
