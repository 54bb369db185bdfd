// The program block of the record import service: starts the service
// application, creates the service object and the import data module, and
// runs the application in the mode the command line asks for (a systemd
// service by default, --console in the foreground, --install, --uninstall,
// --help). The exception logger runs for the whole of main, from before the
// service application exists to after it is gone. An exception that escapes
// is reported by the logger and goes to the program's last resort
// (HandleProgramException), and the process ends with exit code 1.

#include "service/serRecImport.h"

#include "rtl/Paths.h"
#include "rtl/Utf.h"
#include "windows/Services.h"

#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

// Before anything connects (KVXRecImportProviders.cpp).
void RegisterRecordImportProviders();
// The exception logger (KVXRecImportLogger.cpp): its start and stop, and
// its report of an exception that escaped.
void StartServiceLogger();
void StopServiceLogger();
void ReportToLogger(Exception& E);
// Each import run may deliver crash reports again, whatever stopped the
// last run's delivery, and reads the site's delivery afresh.
void RestartServiceRunReports();
// A stop request ends a report's delivery under way at once.
void CutServiceReportDelivery();

namespace {

// The logger's lifetime: started first, stopped after everything else,
// on every way out of main.
struct TLoggerRun {
    TLoggerRun() { StartServiceLogger(); }
    ~TLoggerRun() { StopServiceLogger(); }
    TLoggerRun(const TLoggerRun&) = delete;
    TLoggerRun& operator=(const TLoggerRun&) = delete;
};

// Reports to the logger, then writes the error event as without it.
void LastResort(Exception& E)
{
    ReportToLogger(E);
    HandleProgramException(E);
}

// A malformed drive map, told before anything needs a drive (the site's
// INI, the logger's files): exit code 2, as for a bad command line. Only
// the help text needs no drive.
bool DriveMapRefused(const std::string& Program, const std::vector<std::string>& Args)
{
    const String error = DriveMapError();
    if (error.empty())
        return false;
    try {
        if (ParseServiceCommandLine(Args).Mode == TServiceMode::Help)
            return false;
    } catch (const EServiceUsage&) {
        // The drive map is the first thing to mend.
    }
    std::cerr << Program << ": " << StringToUTF8(error)
              << "\nKVX_DRIVES lists drive=folder[:type] items separated by ';', e.g. C=/srv/c;D=/mnt/d:remote"
              << std::endl;
    return true;
}

// A stop signal that comes before the service runs (the data module's
// creation connects, which may wait long on a server that does not answer)
// ends the program at once: nothing has been started that could be left
// half done, and a stop is a normal end (exit code 0), not a death by the
// signal. The service's own handlers take over while it runs.
extern "C" void StopBeforeServiceRuns(int)
{
    // In the form of every other event the console shows.
    static const char Text[] = "KVXRecordImport [information] Stopped before the service started\n";
    ssize_t Ignored = ::write(STDERR_FILENO, Text, sizeof Text - 1);
    (void)Ignored;
    ::_exit(0);
}

void HandleStopBeforeServiceRuns()
{
    struct sigaction Action {};
    Action.sa_handler = StopBeforeServiceRuns;
    sigemptyset(&Action.sa_mask);
    ::sigaction(SIGTERM, &Action, nullptr);
    ::sigaction(SIGINT, &Action, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "kvxrecimport";
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (DriveMapRefused(program, args))
        return 2;
    TLoggerRun logger;
    int exitCode = 1;
    std::unique_ptr<TServiceApplication> application;
    try {
        application = std::make_unique<TServiceApplication>();
        try {
            application->Initialize(args);
        } catch (const EServiceUsage& E) {
            std::cerr << program << ": " << StringToUTF8(E.GetMessage()) << "\nTry '" << program
                      << " --help' for more information." << std::endl;
            return 2;
        }
        application->SetTitle(u"KVXRecordImport");
        application->CreateForm(ServiceInstance);
        ServiceInstance->Operations.RunStarts = RestartServiceRunReports;
        ServiceInstance->OnStopRequest = [Previous = ServiceInstance->OnStopRequest](TService* Service) {
            CutServiceReportDelivery();
            if (Previous)
                Previous(Service);
        };
        // Installing, uninstalling and the help text need no database; only
        // a run creates the data module, whose creation connects.
        if (application->RunsService()) {
            HandleStopBeforeServiceRuns();
            RegisterRecordImportProviders();
            application->CreateForm(ImportDataModule);
        }
        exitCode = application->Run();
    } catch (Exception& E) {
        // The exception caught is handed on: a thread may have recorded
        // none, or an older one.
        LastResort(E);
        exitCode = 1;
    } catch (const std::exception& E) {
        Exception Wrapped(UTF8ToString(E.what()));
        LastResort(Wrapped);
        exitCode = 1;
    } catch (...) {
        Exception Unknown(u"An unknown error ended the program");
        LastResort(Unknown);
        exitCode = 1;
    }
    // The service application owns both; they go with it, the data module
    // (created last) first.
    try {
        application.reset();
    } catch (...) {
        exitCode = 1;
    }
    ServiceInstance = nullptr;
    ImportDataModule = nullptr;
    return exitCode;
}
