// The program block's way to the exception logger, kept apart from the
// program block because the logger's headers and the service's declare
// some of the same system names.
#include "pallixlog/EExceptionManager.h"
#include "pallixlog/EExceptionReaders.h"
#include "pallixlog/ExceptionLog7.h"
#include "pallixlog/PallixLogStartup.h"
#include "pallixlog/BrevlundPallixProcs7.h"
#include "pallixlog/EServiceHook.h"
#include "rtl/Exceptions.h"
#include "windows/EventLog.h"

// The service's name as its events carry it (serRecImport.h).
extern const String RecordImportServiceName;
// serRecImport.h.
using TLoggedMessageReportCheck = bool (*)();
void SetLoggedMessageReportCheck(TLoggedMessageReportCheck Check);

namespace {

// A site setting the crash-report policy cannot use goes to the event log
// as a warning, written as without the logger: a report of it would run
// the policy again.
void TellServicePolicyWarning(const String& Text)
{
    TEventLogger(RecordImportServiceName).LogMessage(Text, EVENTLOG_WARNING_TYPE, 0, 1);
}

// A logged message's report reaches someone unless the site's delivery
// names no sender and keeps no log file (Method=0): then the message goes
// to the event log only, and its call stack is never looked for. Asked for
// each message (the policy keeps its answer while the site's file stays as
// it was): the site may change its delivery at any time.
bool LoggedMessageReportReceived()
{
    TExceptionManager* manager = GetExceptionManager();
    if (manager == nullptr || !IsPallixLogActive() || manager->GetOptions() == nullptr) return true;
    return BvReportsAreReceived(*manager->GetOptions());
}

} // namespace

// Starts the logger; the options stored with the program decide whether it
// is active (with "Activate" off the service's messages go to the event log
// as without the logger).
void StartServiceLogger()
{
    SetBvPolicyWarningSink(TellServicePolicyWarning);
    StartPallixLog();
    SetLoggedMessageReportCheck(LoggedMessageReportReceived);
}

// Each import run may deliver crash reports again, whatever stopped the
// last run's delivery, and looks for the site's delivery afresh (its folder
// too, which the policy otherwise keeps).
void RestartServiceRunReports()
{
    RestartServiceReportDelivery();
    ForgetBvReportsReceived();
}

void StopServiceLogger()
{
    SetLoggedMessageReportCheck(nullptr);
    StopPallixLog();
    SetBvPolicyWarningSink(nullptr);
}

// An exception that escaped the program block goes to the logger; with the
// logger off (its options, or a program without its data) nothing happens.
void ReportToLogger(Exception& E)
{
    TExceptionManager* manager = GetExceptionManager();
    if (manager == nullptr || !IsPallixLogActive()) return;
    try {
        // The standard notification: the report's call stack starts here,
        // where the exception was caught.
        manager->StandardPallixNotify(PrepareLanguageObject(E), 0, nullptr);
    } catch (...) {
        // The manager answers instead of raising; should it raise all the
        // same, the program's last resort still runs.
    }
}
