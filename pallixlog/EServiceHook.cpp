// The service framework's slots in the logger's hands (see EServiceHook.h).
#include "pallixlog/EServiceHook.h"

#include "pallixlog/EAppType.h"
#include "pallixlog/EBase.h"
#include "pallixlog/EThreadsManager.h"
#include "rtl/SysServices.h"

#include <atomic>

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
std::atomic<bool> g_installed{false};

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

void LogMessageHandler(TService* service, const String& message, Word eventType, Word category, Cardinal id)
{
    if (IsLoggerActiveInCurrentThread()) {
        TResponse response;
        // Raised and caught here, so that the raise road gives the object
        // the context and call stack of the place that logged the message:
        // an object that was never raised has none, and the manager finds
        // nothing to report for it.
        try {
            throw ELogMessage(message);
        } catch (const ELogMessage&) {
            CallHandleExceptionHook(std::current_exception(), nullptr, response);
        }
        // The message reaches the event log unless the logger took it and
        // delivered its report: also when it declines it, when it found
        // nothing to process, and when the report was not delivered (the
        // network is down, the reporting method is none, the send was
        // cancelled): the message would be lost otherwise. An error the
        // service logs reaches the event log in every case, so that the
        // operator watching the journal or the console sees every failure
        // and refusal, whatever the site's reporting method.
        const bool delivered = response.SendResult == 0;
        if (delivered && eventType != EVENTLOG_ERROR_TYPE) return;
    }
    RunOriginal(service, message, eventType, category, id);
}

void ServiceHooksStart()
{
    if (g_installed.exchange(true)) return;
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
}

void ServiceHooksStop()
{
    if (!g_installed.exchange(false)) return;
    g_exceptionHandler = g_previousExceptionHandler;
    g_logMessageHandler = g_previousLogMessageHandler;
    SetServiceThreadStartSlot(g_previousThreadStart);
    g_previousThreadStart = nullptr;
    SetServiceExceptionSlot(g_exceptionOriginal.exchange(nullptr));
    SetServiceLogMessageSlot(g_logMessageOriginal.exchange(nullptr));
}

bool AreServiceHooksInstalled() { return g_installed.load(); }

void EServiceHookInit() { AddInitDoneProcs(ServiceHooksStart, ServiceHooksStop); }
