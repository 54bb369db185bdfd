// The program block's way to the exception logger, kept apart from the
// program block because the logger's headers and the service's declare
// some of the same system names.
#include "pallixlog/EExceptionManager.h"
#include "pallixlog/EExceptionReaders.h"
#include "pallixlog/ExceptionLog7.h"
#include "pallixlog/PallixLogStartup.h"
#include "rtl/Exceptions.h"

// Starts the logger; the options stored with the program decide whether it
// is active (with "Activate" off the service's messages go to the event log
// as without the logger).
void StartServiceLogger() { StartPallixLog(); }

void StopServiceLogger() { StopPallixLog(); }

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
