// The logger's hooks on the service framework. Two of the framework's
// routines would otherwise write problems to the event log without the
// logger seeing them: its handling of an exception that ends a service's
// work, and TService::LogMessage. Both go through replaceable slots of the
// framework (windows/Services.h); this unit puts its hooks there while the
// logger's handler layer is installed, so that the logger reports first;
// a logged message then reaches the event log in every case, an exception
// only when the logger declines it. It also makes the service thread
// follow the logger's global switch.
#pragma once

#include "pallixlog/ETypes.h"
#include "rtl/Exceptions.h"
#include "windows/Services.h"

// A message a service logged, handed to the logger as an exception.
KVX_DECLARE_EXCEPTION(ELogMessage, Exception);

// The hooks in the framework's slots.
void ServiceAppExceptionHook(TService* service, const std::exception_ptr& e);
void LogMessageHook(TService* service, const String& message, Word eventType, Word category, Cardinal id);

// The handlers the hooks call while the logger is active in the thread.
using TServiceAppExceptionHandler = void (*)(TService* service, const std::exception_ptr& e);
using TLogMessageHandler = void (*)(TService* service, const String& message, Word eventType, Word category,
                                    Cardinal id);
void ServiceAppExceptionHandler(TService* service, const std::exception_ptr& e);
void LogMessageHandler(TService* service, const String& message, Word eventType, Word category, Cardinal id);

// Reports of logged messages are delivered on the thread that logged them;
// a run of the service's work bounds the time they may wait for their
// endpoint (connecting, sending, waiting for and reading the answer; not
// building the report, nor the sender's own fixed waits): five seconds in
// all, each delivery waiting only what is left of that. Once that is
// spent, or one report waited a second and was not delivered, the run's
// further messages go to the event log only and one warning there says
// so. A report that was not delivered before that is told by a warning
// too, once per run. A report that no sender and no log file would
// receive is not built. The service restarts the delivery at the start of
// each run; a stop request (CutServiceReportDelivery, from any thread)
// ends the delivery under way at once and the rest of the run delivers
// nothing, without a warning. The clock (milliseconds, monotonic) can be
// replaced by tests; null restores the steady clock.
using TServiceHookClock = UInt64 (*)();
void SetServiceHookClock(TServiceHookClock clock);
void RestartServiceReportDelivery();
void CutServiceReportDelivery();
bool IsServiceReportDeliveryStopped();

// The start and stop procedures that the handler layer runs.
void ServiceHooksStart();
void ServiceHooksStop();
bool AreServiceHooksInstalled();

// The unit's start: registers the start and stop procedures.
void EServiceHookInit();
