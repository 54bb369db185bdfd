// The service hooks: what a service logs, and an exception that ends its
// work, reach the logger first; the framework's own writer (a recorder
// here, standing where the event-log writer would be) writes every logged
// message after it, and an exception only when the logger declines or is
// off.
#include "pallixlog/EServiceHook.h"

#include "LoggerTestSupport.h"
#include "pallixlog/EAppType.h"
#include "pallixlog/EBase.h"
#include "pallixlog/ESender.h"
#include "pallixlog/EThreadsManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

struct TLogged {
    String Message;
    Word EventType;
    Word Category;
    Cardinal ID;
};
std::vector<TLogged> g_logged;
std::vector<String> g_handed;
Cardinal g_answer = 0;

void RecordLog(TService*, const String& message, Word eventType, Word category, Cardinal id)
{
    g_logged.push_back({message, eventType, category, id});
}

void RecordException(TService*, const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const Exception& error) {
        g_logged.push_back({u"exception: " + error.GetMessage(), 0, 0, 0});
    }
}

void FakeManager(const std::exception_ptr& object, void*, TResponse& response)
{
    try {
        std::rethrow_exception(object);
    } catch (const Exception& e) {
        g_handed.push_back(e.ClassName() + u": " + e.GetMessage());
    }
    response = TResponse{};
    response.SendResult = g_answer;
}

class ServiceHooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_logged.clear();
        g_handed.clear();
        g_answer = 0;
        FPreviousLog = SetServiceLogMessageSlot(RecordLog);
        FPreviousException = SetServiceExceptionSlot(RecordException);
        FPreviousHandle = GetHandleExceptionHook();
        SetHandleExceptionHook(FakeManager);
        SetIsLoggerActiveInThreadHook([](Cardinal) { return true; });
        ServiceHooksStart();
    }
    void TearDown() override
    {
        ServiceHooksStop();
        SetIsLoggerActiveInThreadHook(nullptr);
        SetHandleExceptionHook(FPreviousHandle);
        SetServiceExceptionSlot(FPreviousException);
        SetServiceLogMessageSlot(FPreviousLog);
    }
    TService FService{nullptr};

private:
    TServiceLogMessageSlot FPreviousLog = nullptr;
    TServiceExceptionSlot FPreviousException = nullptr;
    THandleExceptionHook FPreviousHandle = nullptr;
    logtest::EnabledSwitchKept FEnabled;
};

// The logger counts as on only once activated, which is for good: the
// cases with the logger on run in child processes, failures on stderr.
int g_failures = 0;
#define CHILD_CHECK(cond)                                                                                      \
    ((cond) ? (void)0 : (void)(++g_failures, std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__)))

void LogMessageCases(TService& service)
{
    MarkLoggerActivated();
    CHILD_CHECK(IsServiceApp());
    struct {
        bool Active;
        Cardinal Answer;
        Word EventType;
        bool Reported;
        bool Written;
    } const cases[] = {
        {true, 0, EVENTLOG_INFORMATION_TYPE, true, true},              // reported and delivered: written too
        {true, PX_NOT_HANDLED, EVENTLOG_INFORMATION_TYPE, true, true}, // declined: written as before
        {true, PX_NOTHING_TO_PROCESS, EVENTLOG_INFORMATION_TYPE, true, true}, // no report made: written, not lost
        {true, PX_CANCELLED, EVENTLOG_INFORMATION_TYPE, true, true},   // not sent: written, not lost
        {true, 0x80040400, EVENTLOG_WARNING_TYPE, true, true},         // delivery failed (network down)
        {true, PX_FAILED, EVENTLOG_INFORMATION_TYPE, true, true},
        {true, 0, EVENTLOG_ERROR_TYPE, true, true},                    // an error: reported and written
        {false, 0, EVENTLOG_INFORMATION_TYPE, false, true},            // logger off: written as before
    };
    // A report that was not delivered is told once a run, apart from the
    // message itself.
    int undeliveredTold = 0;
    for (const auto& c : cases) {
        g_logged.clear();
        g_handed.clear();
        g_answer = c.Answer;
        SetLoggerEnabled(c.Active);
        service.LogMessage(u"disk full", c.EventType, 3, 77);
        CHILD_CHECK(g_handed == (c.Reported ? std::vector<String>{u"ELogMessage: disk full"} : std::vector<String>{}));
        if (!g_logged.empty() && g_logged[0].Message.rfind(u"A crash report could not be delivered", 0) == 0) {
            CHILD_CHECK(g_logged[0].EventType == EVENTLOG_WARNING_TYPE);
            ++undeliveredTold;
            g_logged.erase(g_logged.begin());
        }
        CHILD_CHECK(g_logged.size() == (c.Written ? 1u : 0u));
        // All four arguments reach the writer unchanged.
        if (c.Written && g_logged.size() == 1)
            CHILD_CHECK(g_logged[0].Message == u"disk full" && g_logged[0].EventType == c.EventType &&
                        g_logged[0].Category == 3 && g_logged[0].ID == 77u);
    }
    CHILD_CHECK(undeliveredTold == 1);
    std::_Exit(g_failures);
}

void ServiceExceptionCases(TService& service)
{
    MarkLoggerActivated();
    SetLoggerEnabled(true);
    service.OnExecute = [](TService*) { throw EConvertError(u"bad row"); };
    service.Execute();
    CHILD_CHECK(g_handed == std::vector<String>{u"EConvertError: bad row"});
    CHILD_CHECK(g_logged.empty());
    CHILD_CHECK(service.GetExitCode() == 1);

    g_answer = PX_NOT_HANDLED;
    service.Execute();
    CHILD_CHECK(g_logged.size() == 1u && g_logged[0].Message == u"exception: bad row");
    std::_Exit(g_failures);
}

void ServiceThreadCases(TService& service)
{
    InitThreadsManager();
    SetDefaultThreadState(dtsDisabled);
    MarkLoggerActivated();
    SetLoggerEnabled(true);
    std::atomic<bool> activeInService{false};
    service.OnExecute = [&](TService*) { activeInService = IsLoggerActiveInCurrentThread(); };
    std::thread serviceThread([&] { service.Execute(); });
    serviceThread.join();
    bool activeInOther = true;
    std::thread other([&] { activeInOther = IsLoggerActiveInCurrentThread(); });
    other.join();
    CHILD_CHECK(activeInService.load());
    CHILD_CHECK(!activeInOther);
    std::_Exit(g_failures);
}

// An endpoint as the delivery sees it, on a clock the test moves: building
// a report takes Builds milliseconds, then its send (through the sender
// road, SendWithSender) waits Takes for the endpoint, but gives up when the
// thread's send deadline comes first (as the transports do), failing then;
// a send that got its answer pauses Pauses of its own accord, as the web
// sender does before it reads the reply.
UInt64 g_now = 0;
UInt64 TestClock() { return g_now; }
struct TEndpoint {
    UInt64 Takes;
    Cardinal Answer;
    UInt64 Builds = 0;
    UInt64 Pauses = 0;
} g_endpoint{0, 0};
std::vector<Cardinal> g_waitsAllowed;

class TClockedSender : public TPXUniversalSender {
public:
    String ClassName() const override { return u"TClockedSender"; }
    void SendMessage(TResponse& response) override
    {
        const Cardinal allowed = BoundBySendDeadline(0);
        g_waitsAllowed.push_back(allowed);
        if (g_endpoint.Takes >= allowed) {
            g_now += allowed;
            response.SendResult = PX_FAILED;
            response.ErrorMessage = u"The operation timed out";
            return;
        }
        g_now += g_endpoint.Takes;
        {
            const TSendPause pause;
            g_now += g_endpoint.Pauses;
        }
        response.SendResult = g_endpoint.Answer;
    }
};

void EndpointManager(const std::exception_ptr&, void*, TResponse& response)
{
    g_now += g_endpoint.Builds;
    TClockedSender sender;
    SendWithSender(&sender, nullptr, nullptr, response, {}, {}, {});
}

void DeliveryBudgetCases(TService& service)
{
    MarkLoggerActivated();
    SetLoggerEnabled(true);
    SetHandleExceptionHook(EndpointManager);
    SetServiceHookClock(TestClock);
    struct {
        const char* Name;
        TEndpoint Endpoint;
        std::size_t Deliveries; // of 30 messages
        const char* Stopped;    // the one warning, or none
    } const cases[] = {
        // Answers after 3 s: the second report may wait only the 2 s left.
        {"slow", {3000, 0}, 2, "a report held the service for 2.0 s and was not delivered (The operation timed out)"},
        {"silent", {UINT64_MAX, 0}, 1, "a report held the service for 5.0 s and was not delivered (The operation timed out)"},
        // Refusals come at once: all are tried, within the budget.
        {"refusing", {100, 0x80040400}, 30, nullptr},
        // Failing or delivering, each fast enough, until the budget is spent.
        {"error 500", {400, 0x80040500}, 13, "the run's reports held the service for 5.0 s, as long as they may"},
        {"delivering slowly", {900, 0}, 6, "the run's reports held the service for 5.0 s, as long as they may"},
        // Only the waits for the endpoint count: a prompt one gets every
        // report, however long each takes to build and however long the
        // sender pauses of its own accord.
        {"prompt", {10, 0, 400, 500}, 30, nullptr},
        {"slow, building long", {3000, 0, 400, 500}, 2,
         "a report held the service for 2.0 s and was not delivered (The operation timed out)"},
    };
    for (const auto& c : cases) {
        RestartServiceReportDelivery();
        g_endpoint = c.Endpoint;
        g_waitsAllowed.clear();
        g_logged.clear();
        for (int i = 0; i < 30; ++i) service.LogMessage(u"row refused");
        CHILD_CHECK(g_waitsAllowed.size() == c.Deliveries);
        // Each delivery may wait exactly what is left of the run's 5 s.
        UInt64 left = 5000;
        for (const Cardinal allowed : g_waitsAllowed) {
            CHILD_CHECK(allowed == left);
            left -= std::min<UInt64>(left, c.Endpoint.Takes);
        }
        // The endpoint held the run 5 s at most.
        UInt64 waited = 0;
        for (const Cardinal allowed : g_waitsAllowed) waited += std::min<UInt64>(allowed, c.Endpoint.Takes);
        CHILD_CHECK(waited <= 5000);
        std::size_t warnings = 0, written = 0, undelivered = 0;
        for (const TLogged& l : g_logged) {
            if (l.Message == u"row refused") ++written;
            // A refusal or error that came before the run stopped delivery
            // is told once on its own.
            if (l.Message.rfind(u"A crash report could not be delivered (", 0) == 0) {
                ++undelivered;
                continue;
            }
            if (l.EventType == EVENTLOG_WARNING_TYPE) {
                ++warnings;
                CHILD_CHECK(c.Stopped != nullptr &&
                            l.Message == u"Crash report delivery stopped for this run: " + UTF8ToString(c.Stopped) +
                                             u"; the run's further messages go to the event log only.");
            }
        }
        CHILD_CHECK(written == 30u);
        CHILD_CHECK(warnings == (c.Stopped ? 1u : 0u));
        CHILD_CHECK(undelivered == (c.Endpoint.Answer != 0 && c.Endpoint.Takes < 1000 ? 1u : 0u));
        CHILD_CHECK(IsServiceReportDeliveryStopped() == (c.Stopped != nullptr));
        if (g_failures) std::fprintf(stderr, "case %s: %zu deliveries\n", c.Name, g_waitsAllowed.size());
    }
    SetServiceHookClock(nullptr);
    std::_Exit(g_failures);
}

// The run's budget named in KVX_REPORT_BUDGET_MS (read once, so each value
// in a process of its own): reports that wait 900 ms each until it is
// spent; a value that is no whole number above zero leaves the 5 s.
void NamedBudgetCase(TService& service, const char* named, std::size_t deliveries, const char* spent)
{
    ::setenv("KVX_REPORT_BUDGET_MS", named, 1);
    MarkLoggerActivated();
    SetLoggerEnabled(true);
    SetHandleExceptionHook(EndpointManager);
    SetServiceHookClock(TestClock);
    RestartServiceReportDelivery();
    g_endpoint = {900, 0};
    for (int i = 0; i < 30; ++i) service.LogMessage(u"row refused");
    CHILD_CHECK(g_waitsAllowed.size() == deliveries);
    const String warning = u"Crash report delivery stopped for this run: the run's reports held the service for " +
                           UTF8ToString(spent) + u" s, as long as they may; the run's further messages go to the "
                                                 u"event log only.";
    CHILD_CHECK(std::count_if(g_logged.begin(), g_logged.end(), [&](const TLogged& l) {
                    return l.Message == warning;
                }) == 1);
    if (g_failures) std::fprintf(stderr, "%s: %zu deliveries\n", named, g_waitsAllowed.size());
    SetServiceHookClock(nullptr);
    std::_Exit(g_failures);
}

// A stop request that comes while a report waits for its endpoint (here
// from within the send, as the stop's thread would at that moment).
struct TStopSeen {
    bool Cut = false;
    bool Passed = false;
};
std::vector<TStopSeen> g_stopsSeen;

class TStoppedSender : public TPXUniversalSender {
public:
    String ClassName() const override { return u"TStoppedSender"; }
    void SendMessage(TResponse& response) override
    {
        CutServiceReportDelivery();
        g_stopsSeen.push_back({SendDeadlineCut(), SendDeadlinePassed()});
        response.SendResult = PX_FAILED;
        response.ErrorMessage = u"The operation was cancelled";
    }
};

void StoppedManager(const std::exception_ptr&, void*, TResponse& response)
{
    TStoppedSender sender;
    SendWithSender(&sender, nullptr, nullptr, response, {}, {}, {});
}

void StopCases(TService& service)
{
    MarkLoggerActivated();
    SetLoggerEnabled(true);
    SetHandleExceptionHook(StoppedManager);
    SetServiceHookClock(TestClock);
    RestartServiceReportDelivery();
    for (int i = 0; i < 5; ++i) service.LogMessage(u"row cancelled");
    // The stop ended the wait under way and every later one: one send, its
    // deadline cut to now, and the rest of the run delivers nothing. The
    // stop is no failure of the endpoint's: no warning stops delivery.
    CHILD_CHECK(g_stopsSeen.size() == 1u);
    CHILD_CHECK(g_stopsSeen.size() == 1u && g_stopsSeen[0].Cut && g_stopsSeen[0].Passed);
    CHILD_CHECK(IsServiceReportDeliveryStopped());
    std::size_t written = 0;
    for (const TLogged& l : g_logged) {
        if (l.Message == u"row cancelled") ++written;
        CHILD_CHECK(l.Message.rfind(u"Crash report delivery stopped", 0) != 0);
    }
    CHILD_CHECK(written == 5u);
    // The next run delivers again.
    RestartServiceReportDelivery();
    CHILD_CHECK(!IsServiceReportDeliveryStopped());
    SetServiceHookClock(nullptr);
    std::_Exit(g_failures);
}

} // namespace

TEST_F(ServiceHooks, AStopEndsTheDeliveryUnderWayAndTheRunsLaterOnes)
{
    EXPECT_EXIT(StopCases(FService), ::testing::ExitedWithCode(0), "");
}

TEST_F(ServiceHooks, TheServiceThreadFollowsTheGlobalSwitch)
{
    EXPECT_EXIT(ServiceThreadCases(FService), ::testing::ExitedWithCode(0), "");
}

TEST_F(ServiceHooks, LoggedMessagesReachTheLoggerFirst)
{
    EXPECT_EXIT(LogMessageCases(FService), ::testing::ExitedWithCode(0), "");
}

TEST_F(ServiceHooks, AnExceptionEndingTheServiceIsReportedAndWrittenOnlyWhenDeclined)
{
    EXPECT_EXIT(ServiceExceptionCases(FService), ::testing::ExitedWithCode(0), "");
}

TEST_F(ServiceHooks, ARunsReportsHoldTheServiceAtMostFiveSecondsWhateverTheEndpointDoes)
{
    EXPECT_EXIT(DeliveryBudgetCases(FService), ::testing::ExitedWithCode(0), "");
}

TEST_F(ServiceHooks, ABudgetNamedInTheEnvironmentTakesThePlaceOfTheFiveSeconds)
{
    const struct {
        const char* Named;
        std::size_t Deliveries;
        const char* Spent;
    } cases[] = {{"9000", 10, "9.0"}, {"0", 6, "5.0"}, {"-9000", 6, "5.0"}, {"9000ms", 6, "5.0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Named);
        EXPECT_EXIT(NamedBudgetCase(FService, c.Named, c.Deliveries, c.Spent), ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(ServiceHooks, WithTheLoggerOffTheFrameworkWritesAsBefore)
{
    // Not activated: the logger is off in this process.
    FService.LogMessage(u"plain");
    EXPECT_TRUE(g_handed.empty());
    EXPECT_EQ(g_logged.size(), 1u);
}

TEST_F(ServiceHooks, StopPutsTheFrameworkRoutinesBack)
{
    ServiceHooksStop();
    FService.LogMessage(u"plain");
    EXPECT_TRUE(g_handed.empty());
    EXPECT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(SetServiceLogMessageSlot(RecordLog), RecordLog);
}
