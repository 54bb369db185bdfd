#include "windows/Messages.h"

#include "classes/Component.h"
#include "rtl/SysServices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

// Holds the message clock still unless the test moves it.
class MessageLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        now = 1000;
        SetMessageClock([this] { return now.load(); });
    }
    void TearDown() override
    {
        SetMessageClock(nullptr);
        ProcessMessages();
    }
    void Advance(std::uint64_t ms) { now += ms; }

    std::atomic<std::uint64_t> now{0};
};

// A window whose procedure records every message and the thread it ran on.
struct Recorder {
    std::vector<TMessage> seen;
    std::vector<std::thread::id> threads;
    HWND wnd = AllocateHWnd([this](TMessage& m) {
        seen.push_back(m);
        threads.push_back(std::this_thread::get_id());
        m.Result = static_cast<LRESULT>(m.wParam) * 2;
    });
    ~Recorder() { DeallocateHWnd(wnd); }
    int Timers() const
    {
        int n = 0;
        for (auto& m : seen)
            n += m.Msg == WM_TIMER;
        return n;
    }
};

// A timer component after the pattern the components use: a hidden window,
// and window timer 1 running only while enabled, with an interval and a
// handler.
class TTestTimer : public TComponent {
public:
    explicit TTestTimer(TComponent* owner) : TComponent(owner)
    {
        wnd_ = AllocateHWnd([this](TMessage& m) {
            if (m.Msg == WM_TIMER) {
                if (onTimer_)
                    onTimer_(this);
                m.Result = 1;
            } else {
                m.Result = DefWindowProc(wnd_, m.Msg, m.wParam, m.lParam);
            }
        });
    }
    ~TTestTimer() override
    {
        enabled_ = false;
        UpdateTimer();
        DeallocateHWnd(wnd_);
    }
    void SetInterval(UINT v)
    {
        if (v != interval_) {
            interval_ = v;
            UpdateTimer();
        }
    }
    void SetEnabled(bool v)
    {
        if (v != enabled_) {
            enabled_ = v;
            UpdateTimer();
        }
    }
    void SetOnTimer(TNotifyEvent e)
    {
        onTimer_ = std::move(e);
        UpdateTimer();
    }

private:
    void UpdateTimer()
    {
        KillTimer(wnd_, 1);
        if (interval_ != 0 && enabled_ && onTimer_ && SetTimer(wnd_, 1, interval_) == 0)
            throw EOutOfResources(u"Not enough timers available");
    }
    HWND wnd_ = nullptr;
    UINT interval_ = 1000;
    bool enabled_ = true;
    TNotifyEvent onTimer_;
};

}  // namespace

TEST_F(MessageLoop, TimerComponentFiresOnlyWithAHandlerAndARunningInterval)
{
    TTestTimer timer(nullptr);
    int fired = 0;
    Advance(5000);
    ProcessMessages();
    EXPECT_EQ(fired, 0);  // no handler: never fires

    timer.SetOnTimer([&](TObject* sender) {
        EXPECT_EQ(sender, &timer);
        ++fired;
    });
    Advance(999);
    ProcessMessages();
    EXPECT_EQ(fired, 0);
    Advance(1);
    ProcessMessages();
    EXPECT_EQ(fired, 1);

    timer.SetInterval(0);  // stops it
    Advance(5000);
    ProcessMessages();
    EXPECT_EQ(fired, 1);
    timer.SetInterval(200);
    Advance(200);
    ProcessMessages();
    EXPECT_EQ(fired, 2);

    // Enabling again what is enabled keeps the countdown; a handler change
    // always restarts it.
    Advance(150);
    timer.SetEnabled(true);
    Advance(50);
    ProcessMessages();
    EXPECT_EQ(fired, 3);
    Advance(150);
    timer.SetOnTimer([&](TObject*) { fired += 10; });
    Advance(50);
    ProcessMessages();
    EXPECT_EQ(fired, 3);
    Advance(150);
    ProcessMessages();
    EXPECT_EQ(fired, 13);
}

TEST_F(MessageLoop, SettingATimerAgainRestartsItsPeriod)
{
    Recorder r;
    ASSERT_EQ(SetTimer(r.wnd, 7, 100), 7u);
    Advance(90);
    ASSERT_EQ(SetTimer(r.wnd, 7, 100), 7u);
    Advance(60);  // 150 after the first start, 60 after the restart
    ProcessMessages();
    EXPECT_EQ(r.Timers(), 0);
    Advance(40);
    ProcessMessages();
    ASSERT_EQ(r.Timers(), 1);
    EXPECT_EQ(r.seen.back().wParam, 7u);

    // Kill and set with a new interval restarts as well.
    Advance(50);
    EXPECT_TRUE(KillTimer(r.wnd, 7));
    EXPECT_FALSE(KillTimer(r.wnd, 7));
    SetTimer(r.wnd, 7, 300);
    Advance(299);
    ProcessMessages();
    EXPECT_EQ(r.Timers(), 1);
    Advance(1);
    ProcessMessages();
    EXPECT_EQ(r.Timers(), 2);
}

TEST_F(MessageLoop, LateThreadGetsOneTimerMessageNotABurst)
{
    Recorder r;
    SetTimer(r.wnd, 1, 100);
    Advance(1000);
    ProcessMessages();
    EXPECT_EQ(r.Timers(), 1);
    Advance(99);
    ProcessMessages();
    EXPECT_EQ(r.Timers(), 1);
    Advance(1);
    ProcessMessages();
    EXPECT_EQ(r.Timers(), 2);
    // Below the platform minimum a timer runs at the minimum.
    SetTimer(r.wnd, 2, 0);
    Advance(USER_TIMER_MINIMUM);
    ProcessMessages();
    EXPECT_EQ(r.Timers(), 3);
}

TEST_F(MessageLoop, TimerFiresOnTheOwningThreadOnlyWhenItPumps)
{
    std::promise<HWND> made;
    std::promise<void> advanced, pumpedOnce, done;
    std::atomic<int> seen{0};
    std::thread::id fireThread;
    std::thread worker([&] {
        HWND wnd = AllocateHWnd([&](TMessage& m) {
            if (m.Msg == WM_TIMER) {
                fireThread = std::this_thread::get_id();
                ++seen;
            }
        });
        SetTimer(wnd, 1, 100);
        made.set_value(wnd);
        advanced.get_future().wait();
        ProcessMessages();
        pumpedOnce.set_value();
        done.get_future().wait();
        DeallocateHWnd(wnd);
    });
    HWND wnd = made.get_future().get();
    Advance(500);
    // Another thread pumping does not run the worker's timer, and a thread
    // may not set a timer on a window it does not own.
    ProcessMessages();
    EXPECT_EQ(SetTimer(wnd, 2, 100), 0u);
    EXPECT_EQ(seen.load(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(seen.load(), 0);
    advanced.set_value();
    pumpedOnce.get_future().wait();
    EXPECT_EQ(seen.load(), 1);
    EXPECT_EQ(fireThread, worker.get_id());
    done.set_value();
    worker.join();
}

TEST_F(MessageLoop, PostedMessagesFromAnotherThreadArriveInOrderOnTheOwner)
{
    Recorder r;
    std::thread poster([&] {
        for (WPARAM i = 0; i < 100; ++i)
            EXPECT_TRUE(PostMessage(r.wnd, WM_USER + 1, i, 0));
    });
    poster.join();
    EXPECT_TRUE(r.seen.empty());  // nothing runs before the owner pumps
    EXPECT_TRUE(ProcessMessages());
    ASSERT_EQ(r.seen.size(), 100u);
    for (size_t i = 0; i < r.seen.size(); ++i) {
        EXPECT_EQ(r.seen[i].Msg, WM_USER + 1);
        EXPECT_EQ(r.seen[i].wParam, i);
        EXPECT_EQ(r.threads[i], std::this_thread::get_id());
    }
}

TEST_F(MessageLoop, SendMessageRunsOnTheOwnerAndWaitsForTheAnswer)
{
    Recorder r;
    EXPECT_EQ(SendMessage(r.wnd, WM_USER, 21, 0), 42);  // same thread: direct

    std::atomic<bool> stop{false};
    std::promise<HWND> made;
    std::thread owner([&] {
        HWND wnd = AllocateHWnd([&](TMessage& m) {
            if (m.Msg == WM_USER + 1)
                throw EInvalidOperation(u"refused");
            // Sending back to the caller while it waits must not deadlock.
            m.Result = SendMessage(r.wnd, WM_USER, m.wParam, 0) + 1;
        });
        made.set_value(wnd);
        TMsg msg;
        while (!stop) {
            if (WaitForMessage(msg, 10))
                DispatchMessage(msg);
        }
        DeallocateHWnd(wnd);
    });
    HWND wnd = made.get_future().get();
    r.seen.clear();
    r.threads.clear();
    EXPECT_EQ(SendMessage(wnd, WM_USER, 5, 0), 11);
    ASSERT_EQ(r.threads.size(), 1u);
    EXPECT_EQ(r.threads[0], std::this_thread::get_id());
    EXPECT_THROW(SendMessage(wnd, WM_USER + 1, 0, 0), EInvalidOperation);
    stop = true;
    owner.join();
    // The window went with its thread.
    EXPECT_FALSE(IsWindow(wnd));
    EXPECT_EQ(SendMessage(wnd, WM_USER, 5, 0), 0);
    EXPECT_FALSE(PostMessage(wnd, WM_USER, 5, 0));
}

TEST_F(MessageLoop, SendToAThreadThatEndsWithoutPumpingReturnsZero)
{
    std::promise<HWND> made;
    std::promise<void> release;
    std::thread owner([&] {
        made.set_value(AllocateHWnd([](TMessage& m) { m.Result = 99; }));
        release.get_future().wait();
    });
    HWND wnd = made.get_future().get();
    auto answer = std::async(std::launch::async, [&] { return SendMessage(wnd, WM_USER, 0, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.set_value();
    owner.join();
    EXPECT_EQ(answer.get(), 0);
}

TEST_F(MessageLoop, WindowlessTimersCallTheirProcedureWithProcessWideIds)
{
    std::vector<UINT_PTR> fired;
    auto proc = [&](HWND wnd, UINT msg, UINT_PTR id, DWORD) {
        EXPECT_EQ(wnd, nullptr);
        EXPECT_EQ(msg, WM_TIMER);
        fired.push_back(id);
    };
    UINT_PTR a = SetTimer(nullptr, 0, 10, proc);
    UINT_PTR b = SetTimer(nullptr, 0, 20, proc);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    Advance(10);
    ProcessMessages();
    EXPECT_EQ(std::vector<UINT_PTR>({a}), fired);
    Advance(10);
    ProcessMessages();
    EXPECT_EQ(std::vector<UINT_PTR>({a, a, b}), fired);
    EXPECT_EQ(SetTimer(nullptr, a, 50, proc), a);  // restarts the same timer
    EXPECT_TRUE(KillTimer(nullptr, b));
    fired.clear();
    Advance(40);
    ProcessMessages();
    EXPECT_TRUE(fired.empty());
    Advance(10);
    ProcessMessages();
    EXPECT_EQ(std::vector<UINT_PTR>({a}), fired);
    EXPECT_TRUE(KillTimer(nullptr, a));
}

TEST_F(MessageLoop, DeallocatedWindowLosesItsMessagesAndTimers)
{
    auto r = std::make_unique<Recorder>();
    HWND wnd = r->wnd;
    SetTimer(wnd, 1, 10);
    PostMessage(wnd, WM_USER, 1, 0);
    DeallocateHWnd(wnd);
    Advance(100);
    TMsg msg;
    EXPECT_FALSE(PeekMessage(msg));
    EXPECT_FALSE(PostMessage(wnd, WM_USER, 1, 0));
    EXPECT_FALSE(KillTimer(wnd, 1));
    EXPECT_TRUE(r->seen.empty());
    r->wnd = nullptr;
}

TEST_F(MessageLoop, WorkerLoopEndsOnQuitAndWaitsTimeOut)
{
    std::promise<TMessageThreadId> id;
    std::atomic<int> userMessages{0};
    std::thread worker([&] {
        id.set_value(GetMessageThreadId());
        TMsg msg;
        while (GetMessage(msg))
            if (msg.message == WM_USER)
                ++userMessages;
    });
    TMessageThreadId tid = id.get_future().get();
    EXPECT_TRUE(PostThreadMessage(tid, WM_USER, 0, 0));
    EXPECT_TRUE(PostThreadMessage(tid, WM_QUIT, 0, 0));
    worker.join();
    EXPECT_EQ(userMessages.load(), 1);
    EXPECT_FALSE(PostThreadMessage(tid, WM_USER, 0, 0));

    TMsg msg;
    EXPECT_FALSE(WaitForMessage(msg, 20));
    PostQuitMessage(3);
    EXPECT_TRUE(PeekMessage(msg, false));
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_FALSE(ProcessMessages());
    EXPECT_TRUE(ProcessMessages());
}

// A window on a thread of its own that answers sent messages only while the
// test lets it pump: a hung window otherwise.
class TimedSendOwner {
public:
    TimedSendOwner()
    {
        std::promise<HWND> made;
        thread_ = std::thread([this, &made] {
            made.set_value(AllocateHWnd([this](TMessage& m) {
                ++handled;
                m.Result = 42;
            }));
            while (!stop_) {
                if (pumping)
                    ProcessMessages();
                ++rounds_;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        wnd = made.get_future().get();
    }
    ~TimedSendOwner()
    {
        stop_ = true;
        thread_.join();
    }
    // Stops pumping and returns only when no pump is under way: a pump that
    // began before the store could still take the next message.
    void Hang()
    {
        pumping = false;
        const int seen = rounds_;
        while (rounds_ < seen + 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    HWND wnd = nullptr;
    std::atomic<bool> pumping{false};
    std::atomic<int> handled{0};

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> rounds_{0};
    std::thread thread_;
};

struct TimedSendAnswer {
    LRESULT ok;
    DWORD error;
    DWORD_PTR result;
};

TimedSendAnswer TimedSend(HWND wnd)
{
    DWORD_PTR result = 0;
    SetLastError(0);
    LRESULT ok = SendMessageTimeoutW(wnd, WM_NULL, 0, 0, SMTO_BLOCK, 50, &result);
    return {ok, static_cast<DWORD>(GetLastError()), result};
}

// Waits until the thread under test has read the message clock: from then
// on its deadline is fixed.
void AwaitClockRead(const std::atomic<int>& reads)
{
    for (int i = 0; i < 120000 && reads == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(reads, 0);
}

TEST_F(MessageLoop, SendWithTimeoutAnswersInTimeOrGivesUpOnTheMessageClock)
{
    // Only the sender's reads count: the owner's pump reads the clock too,
    // and a read of its own taken for the sender's would let the clock move
    // before the sender's deadline is fixed, and the sender wait for ever.
    std::atomic<int> reads{0};
    std::atomic<std::thread::id> sender{};
    SetMessageClock([&] {
        if (std::this_thread::get_id() == sender.load())
            ++reads;
        return now.load();
    });
    TimedSendOwner owner;
    // A pumping owner answers while the clock stands still.
    owner.pumping = true;
    TimedSendAnswer a = TimedSend(owner.wnd);
    EXPECT_EQ(a.ok, 1);
    EXPECT_EQ(a.result, 42u);
    EXPECT_EQ(owner.handled, 1);

    // A hung owner: the sender waits out exactly the 50 ms of the clock.
    owner.Hang();
    auto pending = std::async(std::launch::async, [&] {
        sender = std::this_thread::get_id();
        return TimedSend(owner.wnd);
    });
    AwaitClockRead(reads);
    Advance(49);
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    Advance(1);
    a = pending.get();
    EXPECT_EQ(a.ok, 0);
    EXPECT_EQ(a.error, static_cast<DWORD>(ERROR_TIMEOUT));
    // The message given up on is withdrawn: the owner never sees it.
    owner.pumping = true;
    a = TimedSend(owner.wnd);
    EXPECT_EQ(a.ok, 1);
    EXPECT_EQ(owner.handled, 2);

    // The owner's own thread and an unknown window.
    HWND mine = AllocateHWnd([](TMessage& m) { m.Result = 7; });
    a = TimedSend(mine);
    EXPECT_EQ(a.ok, 1);
    EXPECT_EQ(a.result, 7u);
    DeallocateHWnd(mine);
    a = TimedSend(mine);
    EXPECT_EQ(a.ok, 0);
    EXPECT_EQ(a.error, ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(MessageLoop, ClockSleepAndTickCountFollowTheMessageClock)
{
    std::atomic<int> reads{0};
    SetMessageClock([&] {
        ++reads;
        return now.load();
    });
    now = 0xFFFFFFF0ull;
    EXPECT_EQ(GetMessageTickCount(), 0xFFFFFFF0u);
    reads = 0;
    auto sleeper = std::async(std::launch::async, [] { MessageClockSleep(100); });
    AwaitClockRead(reads);
    Advance(99);
    EXPECT_EQ(sleeper.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    Advance(1);
    sleeper.get();
    // The tick count wraps as the system's does.
    EXPECT_EQ(GetMessageTickCount(), 0x54u);
}
