// The DB monitor client end to end: events queued by producer threads reach
// a real loopback listener through the ring and the send thread, and the
// listener decodes the stream on its own.
#include "framework/DBMonitorClient.h"

#include "DBMonitorTestSupport.h"

#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace dbmtest;

namespace {

// Lets a test hold the send thread at its first connection check, and see
// how each check ended.
class TestMonitor : public TDBMonitor {
public:
    explicit TestMonitor(bool gated = false) : FGated(gated) {}

    bool IsMonitorActive() override
    {
        if (FGated) {
            FGated = false;
            FEntered.set_value();
            FRelease.get_future().wait();
        }
        bool up = TDBMonitor::IsMonitorActive();
        std::lock_guard<std::mutex> lock(FLock);
        FResults.push_back(up);
        FChecked.notify_all();
        return up;
    }
    bool WaitEntered() { return FEntered.get_future().wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready; }
    void Release() { FRelease.set_value(); }
    // Waits until `count` checks have ended; their results.
    std::vector<bool> WaitChecks(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(FLock);
        FChecked.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return FResults.size() >= count; });
        return FResults;
    }

private:
    bool FGated;
    std::promise<void> FEntered;
    std::promise<void> FRelease;
    std::mutex FLock;
    std::condition_variable FChecked;
    std::vector<bool> FResults;
};

// Receives and decodes until `done` holds for the messages so far.
template <class Pred>
std::vector<WireMessage> ReadMessagesUntil(int fd, std::string& bytes, Pred done)
{
    for (;;) {
        std::vector<WireMessage> msgs = WireDecoder(bytes).Decode();
        if (done(msgs) || !ReadAtLeast(fd, bytes, bytes.size() + 1))
            return msgs;
    }
}

std::size_t CountType(const std::vector<WireMessage>& msgs, int32_t type)
{
    std::size_t n = 0;
    for (const WireMessage& m : msgs)
        n += m.Type == type;
    return n;
}

struct DBMonitorClient : ::testing::Test {
    Listener listener;
    void Configure(TDBMonitor& mon)
    {
        mon.SetCaption(u"Zarv");
        mon.SetHost(u"127.0.0.1");
        mon.SetPort(listener.Port());
    }
    void SetUp() override { ASSERT_TRUE(listener.Ok()); }
};

} // namespace

// One session: the startup message first; two keep-alives before every later
// message and one before the finished message, after which the socket closes.
TEST_F(DBMonitorClient, StreamOfOneSession)
{
    TDBMonitor mon;
    Configure(mon);
    mon.Startup();
    TMonitorEvent prepare;
    prepare.EventType = 8;
    prepare.Description = u"SQL Prepare: select 1";
    prepare.SQL = u"select 1";
    mon.SendEvent(prepare);
    EXPECT_EQ(prepare.EventID, 1u);
    TMonitorEvent exec;
    exec.EventType = 10;
    exec.Params = {{u"ID", u"Integer", u"IN", u"5"}};
    exec.RowsAffected = 4;
    mon.SendEventStart(exec);
    EXPECT_EQ(exec.EventID, 2u);
    mon.SendEventEnd(exec);
    mon.Finish();

    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    std::string bytes;
    ASSERT_TRUE(ReadUntilClosed(peer, bytes)) << "the socket did not close after the finished message";
    std::size_t rest = 1;
    auto msgs = WireDecoder(bytes).Decode(&rest);
    EXPECT_EQ(rest, 0u);
    ASSERT_EQ(TypeSequence(msgs), "2 6 6 4 6 6 5 6 6 4 6 6 5 6 1");

    const WireMessage& startup = msgs[0];
    EXPECT_EQ(startup.ProcessId, static_cast<int32_t>(GetCurrentProcessId()));
    EXPECT_EQ(startup.EventType, 0);
    EXPECT_EQ(startup.Description, "Zarv monitoring is started");
    EXPECT_EQ(startup.ExeName, StringToUTF8(ParamStr(0)));
    EXPECT_FALSE(startup.ExeName.empty());

    const WireMessage& start = msgs[3];
    EXPECT_EQ(start.EventID, 1);
    EXPECT_EQ(start.SQL, "select 1");
    // No parameters, no call stack: the message ends with two zero counts.
    EXPECT_EQ(start.Raw.substr(start.Raw.size() - 8), std::string(8, '\0'));
    EXPECT_EQ(msgs[6].EventID, 1);
    EXPECT_EQ(msgs[9].EventID, 2);
    EXPECT_EQ(msgs[12].EventID, 2);
    ASSERT_EQ(msgs[12].Params.size(), 1u);
    EXPECT_EQ(msgs[12].Params[0][3], "5");
    EXPECT_EQ(msgs[12].RowsAffected, 4);
    EXPECT_EQ(msgs[14].EventType, 1);
    EXPECT_EQ(msgs[14].Description, "Zarv monitoring is finished");
}

// Concurrent producers get distinct ids; an end without an id closes the
// start of its own thread, whatever the others started in between.
TEST_F(DBMonitorClient, IdsAcrossThreads)
{
    constexpr int kThreads = 4, kEach = 100;
    TDBMonitor mon;
    Configure(mon);
    mon.Startup();
    std::vector<std::vector<Cardinal>> ids(kThreads);
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.wait();
            for (int i = 0; i < kEach; ++i) {
                TMonitorEvent ev;
                ev.EventType = 16;
                ev.Description = U("t" + std::to_string(t) + "-" + std::to_string(i));
                mon.SendEventStart(ev);
                ids[t].push_back(ev.EventID);
                TMonitorEvent end;
                end.EventType = 16;
                end.Description = ev.Description;
                end.Failed = true;
                mon.SendEventEnd(end);
            }
        });
    go.set_value();
    for (std::thread& th : threads)
        th.join();
    mon.Finish();

    std::set<Cardinal> all;
    for (const auto& v : ids)
        all.insert(v.begin(), v.end());
    ASSERT_EQ(all.size(), std::size_t(kThreads * kEach));
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), Cardinal(kThreads * kEach));

    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    std::string bytes;
    ASSERT_TRUE(ReadUntilClosed(peer, bytes));
    auto msgs = WireDecoder(bytes).Decode();
    std::map<int32_t, std::string> startDescription;
    std::size_t ends = 0;
    for (const WireMessage& m : msgs) {
        if (m.Type == 4)
            startDescription[m.EventID] = m.Description;
        if (m.Type == 5) {
            ++ends;
            ASSERT_EQ(startDescription.count(m.EventID), 1u) << "end before its start, id " << m.EventID;
            EXPECT_EQ(startDescription[m.EventID], m.Description) << "id " << m.EventID;
            EXPECT_EQ(m.Failed, 1);
        }
    }
    EXPECT_EQ(startDescription.size(), std::size_t(kThreads * kEach));
    EXPECT_EQ(ends, std::size_t(kThreads * kEach));
}

// With the send thread held, the ring takes 1000 messages (the one being
// sent among them) and drops the next.
TEST_F(DBMonitorClient, FullRingDropsTheNextMessage)
{
    TestMonitor mon(true);
    Configure(mon);
    mon.Startup();
    ASSERT_TRUE(mon.WaitEntered());
    for (int i = 1; i <= 1000; ++i) {
        TMonitorEvent ev;
        ev.EventType = 10;
        mon.SendEventStart(ev);
        ASSERT_EQ(ev.EventID, Cardinal(i));
    }
    mon.Release();

    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    std::string bytes;
    ReadMessagesUntil(peer, bytes, [](const auto& m) { return CountType(m, 4) >= 999; });
    mon.Finish();
    ASSERT_TRUE(ReadUntilClosed(peer, bytes));
    auto msgs = WireDecoder(bytes).Decode();
    ASSERT_EQ(CountType(msgs, 4), 999u);
    ASSERT_EQ(msgs.front().Type, 2);
    int32_t expected = 1;
    for (const WireMessage& m : msgs) {
        if (m.Type == 4) {
            EXPECT_EQ(m.EventID, expected++);
        }
    }
    EXPECT_EQ(msgs.back().Type, 1);
}

// A monitor program that restarts gets the startup message again before the
// next event.
TEST_F(DBMonitorClient, RestartedMonitorGetsTheStartupAgain)
{
    TDBMonitor mon;
    Configure(mon);
    mon.Startup();
    TMonitorEvent ev;
    ev.EventType = 2;
    mon.SendEvent(ev);
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    std::string bytes;
    auto msgs = ReadMessagesUntil(peer, bytes, [](const auto& m) { return CountType(m, 5) == 1; });
    ASSERT_EQ(CountType(msgs, 5), 1u);
    close(peer);

    // Events sent into the broken connection are lost until a send fails.
    for (int i = 0; i < 100 && !listener.HasPending(50); ++i) {
        TMonitorEvent more;
        more.EventType = 3;
        mon.SendEvent(more);
    }
    int again = listener.Accept();
    ASSERT_GE(again, 0);
    std::string bytes2;
    msgs = ReadMessagesUntil(again, bytes2, [](const auto& m) { return CountType(m, 4) >= 1; });
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.front().Type, 2);
    EXPECT_EQ(msgs.front().Description, "Zarv monitoring is started");
    mon.Finish();
    EXPECT_TRUE(ReadUntilClosed(again, bytes2));
}

// With the monitor down, the next attempt waits 5,000 ms; events in between
// are discarded without a connection attempt.
TEST_F(DBMonitorClient, NoAttemptWithinTheReconnectGap)
{
    listener.Stop();
    TestMonitor mon;
    Configure(mon);
    mon.Startup();
    ASSERT_EQ(mon.WaitChecks(1), std::vector<bool>{false});
    ASSERT_TRUE(listener.Restart());

    TMonitorEvent lost;
    lost.EventType = 8;
    mon.SendEventStart(lost);
    ASSERT_EQ(mon.WaitChecks(2).size(), 2u);
    EXPECT_FALSE(listener.HasPending(200)) << "a connection was attempted inside the gap";

    SetTickCountBase(GetTickCount() + 5000);
    TMonitorEvent sent;
    sent.EventType = 8;
    mon.SendEventStart(sent);
    EXPECT_EQ(mon.WaitChecks(3), (std::vector<bool>{false, false, true}));
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    mon.Finish();
    std::string bytes;
    ASSERT_TRUE(ReadUntilClosed(peer, bytes));
    EXPECT_EQ(TypeSequence(WireDecoder(bytes).Decode()), "2 4 6 1");
}

TEST_F(DBMonitorClient, FinishedMessageNeverConnects)
{
    {
        TDBMonitor mon;
        Configure(mon);
        mon.Finish();
    }
    EXPECT_FALSE(listener.HasPending(0));
}

TEST(DBMonitorOptions, DefaultsAndAssignment)
{
    TDBMonitorOptions a;
    EXPECT_EQ(a.GetHost(), u"");
    EXPECT_EQ(a.GetPort(), 1000);
    EXPECT_EQ(a.GetReconnectTimeout(), 5000);
    EXPECT_EQ(a.GetSendTimeout(), 1000);
    a.SetHost(u"monitor");
    a.SetPort(1001);
    a.SetReconnectTimeout(1);
    a.SetSendTimeout(2);

    TDBMonitorOptions b;
    b.Assign(&a);
    EXPECT_EQ(b.GetHost(), u"monitor");
    EXPECT_EQ(b.GetPort(), 1001);
    EXPECT_EQ(b.GetReconnectTimeout(), 1);
    EXPECT_EQ(b.GetSendTimeout(), 2);

    // Another kind of destination is left as it is, without an error.
    TProxyOptions other;
    other.SetHostname(u"keep");
    EXPECT_NO_THROW(other.Assign(&a));
    EXPECT_EQ(other.GetHostname(), u"keep");

    EXPECT_EQ(GetDBMonitor(), GetDBMonitor());
}
