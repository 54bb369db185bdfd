// The service framework's slots in the logger's hands (see EServiceHook.h).
#include "pallixlog/EServiceHook.h"

#include "pallixlog/EAppType.h"
#include "pallixlog/EBase.h"
#include "pallixlog/EClasses.h"
#include "pallixlog/EEvents.h"
#include "pallixlog/EException.h"
#include "pallixlog/ESender.h"
#include "pallixlog/EThreadsManager.h"
#include "rtl/HoldOff.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/EventLog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// The framework's routines the hooks replaced (the "hooked methods").
std::atomic<TServiceExceptionSlot> g_exceptionOriginal{nullptr};
std::atomic<TServiceLogMessageSlot> g_logMessageOriginal{nullptr};
TServiceThreadStartSlot g_previousThreadStart = nullptr;
// The handler variables and what they held before the start procedure.
std::atomic<TServiceAppExceptionHandler> g_exceptionHandler{nullptr};
std::atomic<TLogMessageHandler> g_logMessageHandler{nullptr};
TServiceAppExceptionHandler g_previousExceptionHandler = nullptr;
TLogMessageHandler g_previousLogMessageHandler = nullptr;
std::atomic<bool> g_serviceHooksInstalled{false};

// Delivery of the reports of logged messages, per run of the service's
// work. A report is delivered on the thread that logged the message (its
// call stack is that thread's), so a slow or silent endpoint holds the
// service's work for every message. A run's reports may wait for their
// endpoint ReportDeliveryBudget in all (connecting, sending, waiting for
// and reading the answer; not building the report, nor a wait the sender
// makes of its own accord): each delivery may wait only what is left of
// it, and once it is spent the run's further messages go to the event log
// only. A report that waited ReportDeliveryStall and still failed stops
// delivery at once: the endpoint is not worth the rest.
constexpr UInt64 ReportDeliveryBudget = 5000;
constexpr UInt64 ReportDeliveryStall = 1000;

// The run's budget in force. A test that runs the shipped program against
// a collector on a busy machine names a larger one in KVX_REPORT_BUDGET_MS
// (whole milliseconds), so that what it judges is the delivery and not how
// fast the machine answers; the budget itself is judged with an injected
// clock. Read once: a run's budget does not change under it.
UInt64 RunDeliveryBudget()
{
    static const UInt64 budget = [] {
        const char* text = std::getenv("KVX_REPORT_BUDGET_MS");
        if (text == nullptr || *text < '1' || *text > '9') return ReportDeliveryBudget;
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(text, &end, 10);
        return errno == 0 && *end == '\0' ? static_cast<UInt64>(value) : ReportDeliveryBudget;
    }();
    return budget;
}
std::atomic<UInt64> g_deliverySpent{0};
std::atomic<bool> g_deliveryStopped{false};
// A report that could not be delivered is told once per run: its message
// goes to the event log instead, and the operator must learn that the
// endpoint has it not.
std::atomic<bool> g_undeliveredTold{false};
// The delivery under way, for a stop request to cut from its own thread.
THoldOffMutex g_deliveringLock;
TSendDeadline* g_delivering = nullptr;
// Set while this thread reports a logged message: its report is built only
// for a sender or a log file that receives it.
thread_local bool t_reportingLoggedMessage = false;

UInt64 SteadyMilliseconds()
{
    return static_cast<UInt64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
std::atomic<TServiceHookClock> g_clock{SteadyMilliseconds};

// The service thread follows the global switch even where the default
// thread state would leave a new thread off.
void ServiceThreadStarted(TService* service)
{
    SetThreadLoggingState(GetCurrentThreadId(), IsLoggerEnabled());
    if (g_previousThreadStart) g_previousThreadStart(service);
}

void RunOriginal(TService* service, const std::exception_ptr& e)
{
    TServiceExceptionSlot original = g_exceptionOriginal.load();
    (original ? original : DefaultServiceException)(service, e);
}

void RunOriginal(TService* service, const String& message, Word eventType, Word category, Cardinal id)
{
    TServiceLogMessageSlot original = g_logMessageOriginal.load();
    (original ? original : DefaultServiceLogMessage)(service, message, eventType, category, id);
}

} // namespace

void ServiceAppExceptionHook(TService* service, const std::exception_ptr& e)
{
    TServiceAppExceptionHandler handler = g_exceptionHandler.load();
    if (!g_exceptionOriginal.load() || (IsLoggerActiveInCurrentThread() && handler))
        (handler ? handler : ServiceAppExceptionHandler)(service, e);
    else
        RunOriginal(service, e);
}

void ServiceAppExceptionHandler(TService* service, const std::exception_ptr& e)
{
    TResponse response;
    CallHandleExceptionHook(e, nullptr, response);
    if (response.SendResult == PX_NOT_HANDLED) RunOriginal(service, e);
}

void LogMessageHook(TService* service, const String& message, Word eventType, Word category, Cardinal id)
{
    TLogMessageHandler handler = g_logMessageHandler.load();
    if (!g_logMessageOriginal.load() || (IsLoggerActiveInCurrentThread() && handler))
        (handler ? handler : LogMessageHandler)(service, message, eventType, category, id);
    else
        RunOriginal(service, message, eventType, category, id);
}

namespace {

// Says once per run why the run's messages are no longer reported.
void StopReportDelivery(TService* service, const String& why)
{
    if (g_deliveryStopped.exchange(true)) return;
    RunOriginal(service,
                u"Crash report delivery stopped for this run: " + why +
                    u"; the run's further messages go to the event log only.",
                EVENTLOG_WARNING_TYPE, 0, 1);
}

String SecondsText(UInt64 milliseconds)
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(milliseconds) / 1000.0);
    return UTF8ToString(seconds);
}

// Says once per run that a report was not delivered, and why.
void TellReportUndelivered(TService* service, const TResponse& response)
{
    if (g_undeliveredTold.exchange(true)) return;
    const String reason = response.ErrorMessage.empty()
                              ? u"code $" + IntToHex(static_cast<Cardinal>(response.SendResult), 8)
                              : response.ErrorMessage;
    RunOriginal(service,
                u"A crash report could not be delivered (" + reason +
                    u"); its message is in the event log. Further reports this run fails to deliver are not told.",
                EVENTLOG_WARNING_TYPE, 0, 1);
}

} // namespace

void SetServiceHookClock(TServiceHookClock clock) { g_clock = clock ? clock : SteadyMilliseconds; }

void RestartServiceReportDelivery()
{
    g_deliverySpent = 0;
    g_deliveryStopped = false;
    g_undeliveredTold = false;
}

void CutServiceReportDelivery()
{
    std::lock_guard<THoldOffMutex> hold(g_deliveringLock);
    // Silently: the stop says why, and a stopping service has no run left
    // whose messages a warning would explain.
    g_deliveryStopped = true;
    if (g_delivering != nullptr) g_delivering->Cut();
}

bool IsServiceReportDeliveryStopped() { return g_deliveryStopped.load(); }

namespace {

// The delivery in g_delivering while it runs. A stop that came between the
// check of g_deliveryStopped and this finds nothing to cut: it is looked
// at again here.
class TDeliveryInFlight {
public:
    explicit TDeliveryInFlight(TSendDeadline& deadline)
    {
        std::lock_guard<THoldOffMutex> hold(g_deliveringLock);
        g_delivering = &deadline;
        if (g_deliveryStopped.load()) deadline.Cut();
        t_reportingLoggedMessage = true;
    }
    ~TDeliveryInFlight()
    {
        std::lock_guard<THoldOffMutex> hold(g_deliveringLock);
        g_delivering = nullptr;
        t_reportingLoggedMessage = false;
    }
    TDeliveryInFlight(const TDeliveryInFlight&) = delete;
    TDeliveryInFlight& operator=(const TDeliveryInFlight&) = delete;
};

// The logger's handling of one logged message, within what is left of the
// run's delivery budget (see RunDeliveryBudget).
void ReportLoggedMessage(TService* service, const String& message, TResponse& response)
{
    const UInt64 spentBefore = g_deliverySpent.load();
    UInt64 waited = 0;
    {
        const UInt64 budget = RunDeliveryBudget();
        TSendDeadline deadline(g_clock.load(), budget - std::min(spentBefore, budget), TSendDeadline::WaitBudget);
        const TDeliveryInFlight inFlight(deadline);
        // Raised and caught here, so that the raise road gives the object
        // the context and call stack of the place that logged the message:
        // an object that was never raised has none, and the manager finds
        // nothing to report for it.
        try {
            throw ELogMessage(message);
        } catch (const ELogMessage&) {
            CallHandleExceptionHook(std::current_exception(), nullptr, response);
        }
        waited = deadline.Waited();
    }
    const UInt64 spent = g_deliverySpent += waited;
    const bool undelivered = static_cast<Integer>(response.SendResult) < 0 && response.SendResult != PX_NOT_HANDLED &&
                             response.SendResult != PX_CANCELLED;
    if (undelivered && waited >= ReportDeliveryStall) {
        const String reason = response.ErrorMessage.empty() ? String() : u" (" + response.ErrorMessage + u")";
        StopReportDelivery(service, u"a report held the service for " + SecondsText(waited) +
                                        u" s and was not delivered" + reason);
    } else if (spent >= RunDeliveryBudget()) {
        StopReportDelivery(service, u"the run's reports held the service for " + SecondsText(spent) +
                                        u" s, as long as they may");
    } else if (undelivered) {
        TellReportUndelivered(service, response);
    }
}

// Last in the ExceptionNotify chain, after the site chose the delivery: a
// logged message's report that no sender and no log file would receive is
// declined before anything of it is built. The message reaches the event
// log all the same.
void DeclineUnreceivedLogMessage(void*, TPallixExceptionInfo* info, bool& handle, bool& callNext)
{
    (void)callNext;
    if (!t_reportingLoggedMessage || !handle || info == nullptr) return;
    TPallixModuleOptions* options = info->GetOptions();
    if (options != nullptr && Trim(options->GetSenderClasses()).empty() && !options->GetSaveLogFile())
        handle = false;
}

const TPXExceptionNotifyEvent UnreceivedLogMessageHandler =
    TPXExceptionNotifyEvent::FromFunction(&DeclineUnreceivedLogMessage);

} // namespace

void LogMessageHandler(TService* service, const String& message, Word eventType, Word category, Cardinal id)
{
    if (IsLoggerActiveInCurrentThread() && !g_deliveryStopped.load()) {
        TResponse response;
        ReportLoggedMessage(service, message, response);
    }
    // The message reaches the event log in every case, also when its
    // report was delivered: the operator watching the journal or the
    // console must find every event there (a row skipped for the run, a
    // row a stop cancelled, a refusal), whatever the site's reporting
    // method. A report is a copy for the developers, not the record.
    RunOriginal(service, message, eventType, category, id);
}

void ServiceHooksStart()
{
    if (g_serviceHooksInstalled.exchange(true)) return;
    TServiceExceptionSlot exceptionOriginal = SetServiceExceptionSlot(ServiceAppExceptionHook);
    TServiceLogMessageSlot logOriginal = SetServiceLogMessageSlot(LogMessageHook);
    g_exceptionOriginal = exceptionOriginal;
    g_logMessageOriginal = logOriginal;
    g_previousThreadStart = SetServiceThreadStartSlot(ServiceThreadStarted);
    if (exceptionOriginal && logOriginal && exceptionOriginal != ServiceAppExceptionHook &&
        logOriginal != LogMessageHook)
        AddAppType(u"SRV");
    g_previousExceptionHandler = g_exceptionHandler.exchange(ServiceAppExceptionHandler);
    g_previousLogMessageHandler = g_logMessageHandler.exchange(LogMessageHandler);
    RegisterExceptionNotifyHandler(false, UnreceivedLogMessageHandler);
}

void ServiceHooksStop()
{
    if (!g_serviceHooksInstalled.exchange(false)) return;
    if (EventListsExist()) UnregisterExceptionNotifyHandler(UnreceivedLogMessageHandler);
    g_exceptionHandler = g_previousExceptionHandler;
    g_logMessageHandler = g_previousLogMessageHandler;
    SetServiceThreadStartSlot(g_previousThreadStart);
    g_previousThreadStart = nullptr;
    SetServiceExceptionSlot(g_exceptionOriginal.exchange(nullptr));
    SetServiceLogMessageSlot(g_logMessageOriginal.exchange(nullptr));
}

bool AreServiceHooksInstalled() { return g_serviceHooksInstalled.load(); }

void EServiceHookInit() { AddInitDoneProcs(ServiceHooksStart, ServiceHooksStop); }
