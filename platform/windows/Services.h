// The service framework: a service object with its start, execute, install
// and uninstall events, and the service application that hosts it, in the
// shape a Windows service program is written against.
//
// On this host the service runs under systemd (Type=notify): the service
// application starts the service object on a thread of its own, tells
// systemd it is ready through the notify socket, and turns SIGTERM and
// SIGINT into stop requests that the service thread takes up when it calls
// ProcessRequests. The same program runs in the foreground with --console,
// writes and removes its unit file with /INSTALL and /UNINSTALL, and
// explains itself with --help.
#pragma once

#include "classes/Component.h"
#include "rtl/Exceptions.h"
#include "rtl/HoldOff.h"
#include "windows/EventLog.h"
#include "windows/Registry.h"
#include "windows/ServiceControl.h"

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

constexpr Cardinal SERVICE_CONTROL_PAUSE = 2;
constexpr Cardinal SERVICE_CONTROL_CONTINUE = 3;
constexpr Cardinal SERVICE_CONTROL_INTERROGATE = 4;
constexpr Cardinal SERVICE_CONTROL_SHUTDOWN = 5;

// A command line the service application does not understand.
KVX_DECLARE_EXCEPTION(EServiceUsage, Exception);
// Installing or uninstalling failed (the unit file could not be written).
KVX_DECLARE_EXCEPTION(EServiceInstall, Exception);

// Install's registry writes: raises EServiceInstall naming the key (below
// HKEY_LOCAL_MACHINE) and the registry's file unless Result, a registry
// call's answer, is 0. An install that says "Installed" must have written
// what it says.
void CheckRegistryWrite(Cardinal Result, const String& KeyPath);

enum class TServiceMode { Service, Console, Install, Uninstall, Help };

struct TServiceCommandLine {
    TServiceMode Mode = TServiceMode::Service;
    // --runs N (console only): end after N import runs; 0 runs until stopped.
    Integer Runs = 0;
};

// Arguments without the program name. EServiceUsage for anything unknown,
// a repeated mode, or --runs without --console or without a count > 0.
TServiceCommandLine ParseServiceCommandLine(const std::vector<std::string>& Args);

// The time systemd gives a stop (the unit's TimeoutStopSec). The application
// ends a service thread that is still busy this much less a margin after
// the stop request (ServiceStopGraceMilliseconds).
constexpr int ServiceStopTimeoutSeconds = 30;
constexpr Cardinal ServiceStopGraceMilliseconds = 20000;
// The pause before systemd starts a failed service again (RestartSec).
constexpr int ServiceRestartDelaySeconds = 60;

// The pause of a service loop, in milliseconds.
using TServiceSleep = std::function<void(Cardinal Milliseconds)>;

class TService;
using TServiceEvent = std::function<void(TService* Sender)>;
using TStartEvent = std::function<void(TService* Sender, bool& Started)>;

class TService : public TComponent {
public:
    explicit TService(TComponent* AOwner);
    ~TService() override;
    String ClassName() const override { return u"TService"; }

    // ---- Stored settings (Name is the service and event-source name)
    const String& GetDisplayName() const { return FDisplayName; }
    void SetDisplayName(const String& Value) { FDisplayName = Value; }
    bool GetInteractive() const { return FInteractive; }
    void SetInteractive(bool Value) { FInteractive = Value; }

    TStartEvent OnStart;
    TServiceEvent OnExecute;
    TServiceEvent AfterInstall;
    TServiceEvent AfterUninstall;

    // The environment variables the service reads (its site, registry,
    // code page, server): --install writes the values they have then to an
    // environment file that the unit reads.
    const std::vector<std::string>& GetEnvironmentNames() const { return FEnvironmentNames; }
    void SetEnvironmentNames(std::vector<std::string> Value) { FEnvironmentNames = std::move(Value); }

    // Runs on the application's waiting thread, not the service thread, as
    // soon as a stop is requested: it may only ask the service thread's
    // work to end early (cancel a running statement), never wait for it.
    TServiceEvent OnStopRequest;

    // ---- How the application runs it
    bool GetConsole() const { return FConsole; }
    void SetConsole(bool Value) { FConsole = Value; }
    Integer GetRunLimit() const { return FRunLimit; }
    void SetRunLimit(Integer Value) { FRunLimit = Value; }
    // The process's exit code once the service thread has ended: 0 after a
    // normal stop; a handler that ends on an error sets 1.
    int GetExitCode() const { return FExitCode; }
    void SetExitCode(int Value) { FExitCode = Value; }

    // ---- Control requests
    // Queues a control request for the service thread; callable from any
    // thread. Stop and shutdown also cut a running sleep short.
    void Controller(Cardinal Code);
    // Service thread: takes the queued requests (and a stop signal of the
    // process) and acts on them; with WaitForMessage true it first waits
    // until there is one.
    void ProcessRequests(bool WaitForMessage);
    // Set by ProcessRequests when a stop or shutdown request was taken.
    bool Terminated() const { return FTerminated; }
    // A stop or shutdown was requested (or a stop signal came), whether or
    // not ProcessRequests has taken it yet; callable from any thread.
    bool StopRequested();
    Cardinal GetStatus() const { return FStatus; }

    // ---- Services for the handlers
    void LogMessage(const String& Message, Word EventType = EVENTLOG_ERROR_TYPE, Word Category = 0, Cardinal ID = 0);
    // The loop's pause. By default a real sleep that a stop request ends
    // early; tests install their own.
    void ServiceSleep(Cardinal Milliseconds);
    void SetSleep(TServiceSleep Value) { FSleep = std::move(Value); }

    // The service thread's work: OnStart, then (when started) OnExecute,
    // then the remaining requests once. Exceptions of the handlers become
    // an error event and exit code 1. Ready is called once the start
    // succeeded.
    void Execute(const std::function<void()>& Ready = {});

    // The process's stop signals (SIGTERM, SIGINT) reach this service.
    void SetHandlesSignals(bool Value) { FHandlesSignals = Value; }

private:
    String FDisplayName;
    std::vector<std::string> FEnvironmentNames;
    bool FInteractive = false;
    bool FConsole = false;
    Integer FRunLimit = 0;
    std::atomic<int> FExitCode{0};
    std::atomic<bool> FTerminated{false};
    std::atomic<Cardinal> FStatus{SERVICE_STOPPED};
    bool FHandlesSignals = false;
    TServiceSleep FSleep;
    THoldOffMutex FLock;
    std::deque<Cardinal> FRequests;
};

class TServiceApplication : public TComponent {
public:
    explicit TServiceApplication(TComponent* AOwner = nullptr);
    ~TServiceApplication() override;
    String ClassName() const override { return u"TServiceApplication"; }

    const String& GetTitle() const { return FTitle; }
    void SetTitle(const String& Value) { FTitle = Value; }

    // Reads the command line (without the program name); EServiceUsage when
    // it is not understood. Console mode echoes events to standard error.
    void Initialize(const std::vector<std::string>& Args);
    const TServiceCommandLine& GetCommandLine() const { return FCommandLine; }
    // Whether the mode runs the service (and so needs its data).
    bool RunsService() const
    {
        return FCommandLine.Mode == TServiceMode::Service || FCommandLine.Mode == TServiceMode::Console;
    }

    // Creates a component owned by the application.
    template <class T> void CreateForm(T*& Reference) { Reference = new T(this); }

    // Does what the command line asks and answers the process's exit code.
    // Service and console modes run the first service object on a thread
    // of its own and wait for it: a stop request runs the service's
    // OnStopRequest at once, and a service thread still busy the stop grace
    // later is overdue (SetServiceStopOverdue).
    int Run();
    void SetStopGrace(Cardinal Milliseconds) { FStopGrace = Milliseconds; }

    // The unit file of a service: $KVX_UNIT_DIR (default
    // /etc/systemd/system) / <name>.service.
    static std::string UnitFilePath(const String& ServiceName);
    // The user the unit runs the service as: the service name in lower
    // case, cut to what systemd takes for a user name.
    static std::string UnitUserName(const String& ServiceName);
    // Its environment file, beside it: <name>.env.
    static std::string EnvironmentFilePath(const String& ServiceName);
    // The unit text for the running executable; with an environment file,
    // the unit reads its variables from there. It runs the service as a
    // user of its own (UnitUserName, a dynamic one unless a system user of
    // that name exists) with its state folder as home, under systemd's
    // usual sandboxing; restarts it a minute after a failure, without a
    // limit; and gives a stop ServiceStopTimeoutSeconds.
    static std::string UnitFileText(
        const TService& Service, const std::string& ExePath, const std::string& EnvironmentFile = std::string());
    // The environment file's text: one NAME="value" line (shell quoting,
    // which systemd reads alike) for each name with a value, a commented
    // NAME= line for each without. EServiceInstall for a value with a line
    // break or a NUL.
    static std::string EnvironmentFileText(const std::vector<std::pair<std::string, std::optional<std::string>>>& Values);
    static std::string UsageText(const std::string& Program);

private:
    TService* FindService() const;
    int RunService(TService* Service);
    void Install(TService* Service);
    void Uninstall(TService* Service);

    String FTitle;
    TServiceCommandLine FCommandLine;
    Cardinal FStopGrace = ServiceStopGraceMilliseconds;
};

// --- Replaceable slots ------------------------------------------------------
// What the framework does with an exception that ends a service's work and
// with every message a service logs goes through these slots, so that a
// crash logger can see both first; each setter answers the previous value.
// The framework's own routines are what the slots hold at first: the
// exception's message becomes an error event, a message an event of its type.
using TServiceExceptionSlot = void (*)(TService* Service, const std::exception_ptr& E);
using TServiceLogMessageSlot = void (*)(TService* Service, const String& Message, Word EventType, Word Category,
                                        Cardinal ID);
// Called on the service thread before the service's work starts.
using TServiceThreadStartSlot = void (*)(TService* Service);
TServiceExceptionSlot SetServiceExceptionSlot(TServiceExceptionSlot Slot);
TServiceLogMessageSlot SetServiceLogMessageSlot(TServiceLogMessageSlot Slot);
TServiceThreadStartSlot SetServiceThreadStartSlot(TServiceThreadStartSlot Slot);
void DefaultServiceException(TService* Service, const std::exception_ptr& E);
void DefaultServiceLogMessage(TService* Service, const String& Message, Word EventType, Word Category, Cardinal ID);

// What the application does when a service thread outlives the grace after
// a stop request: by default the stop is written as an error event and the
// process ends at once with exit code 1 (a statement that ignores its
// cancel, a report delivery that hangs). Tests put their own in place; the
// setter answers the previous one (nil restores the default).
using TServiceStopOverdue = void (*)(TService* Service);
TServiceStopOverdue SetServiceStopOverdue(TServiceStopOverdue Action);

// The running executable's full path (empty when it cannot be told).
std::string ExecutablePath();
// Sends one state line to systemd's notify socket ($NOTIFY_SOCKET); does
// nothing when the variable is not set. False when the send failed.
bool NotifyServiceManager(const std::string& State);
