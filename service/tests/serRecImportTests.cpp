// The record import service host: event messages, install and uninstall
// registration, the paced execute loop (driven through replaceable module
// operations and a counted sleep, without a database), the service
// application's modes and the built executable's command line.
#include "service/serRecImport.h"
#include "RunCommand.h"

#include "rtl/Utf.h"
#include "windows/Registry.h"
#include "windows/Services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

struct TEvent {
    String Source;
    Word Type;
    Word Category;
    Cardinal ID;
    String Text;
};

const String ServiceKey = u"\\SYSTEM\\CurrentControlSet\\Services\\KVXRecordImport";
const String SourceKey = u"\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\App"
                         u"lication\\KVXRecordImport";

bool KeyExists(const String& Path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Path, 0, KEY_READ, key) != 0)
        return false;
    RegCloseKey(key);
    return true;
}

String ReadString(const String& Path, const String& Name)
{
    HKEY key = nullptr;
    String value;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Path, 0, KEY_READ, key) == 0) {
        RegQueryStringValue(key, Name, value);
        RegCloseKey(key);
    }
    return value;
}

Cardinal ReadDword(const String& Path, const String& Name)
{
    HKEY key = nullptr;
    Cardinal value = 0, size = sizeof value, type = 0;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Path, 0, KEY_READ, key) == 0) {
        if (RegQueryValueExW(key, Name, &type, reinterpret_cast<Byte*>(&value), &size) != 0 || type != REG_DWORD)
            value = 0xFFFFFFFF;
        RegCloseKey(key);
    }
    return value;
}

// A private registry file, unit folder and event sink for each test.
class ServiceHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kvx-service-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        Dir = pattern;
        ::setenv("KVX_REGISTRY", (Dir + "/registry.txt").c_str(), 1);
        ::setenv("KVX_UNIT_DIR", Dir.c_str(), 1);
        ResetRegistry();
        SetEventLogSink([this](const String& Source, Word Type, Word Category, Cardinal ID, const String& Text) {
            std::lock_guard<std::mutex> guard(EventLock);
            Events.push_back({Source, Type, Category, ID, Text});
        });
    }
    void TearDown() override
    {
        SetEventLogSink({});
        ::unsetenv("KVX_REGISTRY");
        ::unsetenv("KVX_UNIT_DIR");
        ResetRegistry();
        std::filesystem::remove_all(Dir);
    }

    std::string Dir;
    std::mutex EventLock;
    std::vector<TEvent> Events;
};

// ---------------------------------------------------------------------------
// Event messages

TEST_F(ServiceHost, GenerateMessageWritesErrorAndInformationEventsOnly)
{
    struct TCase {
        Integer Kind;
        int Events;
        Word Type;
    };
    for (const TCase& c : {TCase{1, 1, EVENTLOG_ERROR_TYPE}, TCase{2, 1, EVENTLOG_INFORMATION_TYPE}, TCase{3, 0, 0},
             TCase{0, 0, 0}, TCase{-1, 0, 0}}) {
        SCOPED_TRACE(c.Kind);
        Events.clear();
        TKVXRecordImport service(nullptr);
        service.GenerateMessage(u"x", c.Kind);
        ASSERT_EQ(static_cast<int>(Events.size()), c.Events);
        if (c.Events == 1) {
            EXPECT_EQ(Events[0].Source, u"KVXRecordImport");
            EXPECT_EQ(Events[0].Type, c.Type);
            EXPECT_EQ(Events[0].Category, 0);
            EXPECT_EQ(Events[0].ID, 1u);
            EXPECT_EQ(Events[0].Text, u"x");
        }
    }
}

TEST_F(ServiceHost, ProgramBlockLastResortWritesTheCaughtExceptionOrHandsItOn)
{
    HandleProgramException(Exception(u"start failed"));
    ASSERT_EQ(Events.size(), 1u);
    EXPECT_EQ(Events[0].Type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(Events[0].Text, u"start failed");

    String handed;
    SetProgramExceptionHandler([&](const Exception& E) { handed = E.GetMessage(); });
    HandleProgramException(Exception(u"second"));
    SetProgramExceptionHandler({});
    EXPECT_EQ(handed, u"second");
    EXPECT_EQ(Events.size(), 1u); // the installed handler took it instead
}

// ---------------------------------------------------------------------------
// Install and uninstall

TEST_F(ServiceHost, InstallRegistersTheEventSourceAndIsRepeatable)
{
    TKVXRecordImport service(nullptr);
    // Without the service key (the service manager's) only the event
    // source is written, and the service key is not made.
    service.ServiceAfterInstall(&service);
    EXPECT_FALSE(KeyExists(ServiceKey));
    EXPECT_EQ(ReadString(SourceKey, u"EventMessageFile"), UTF8ToString(ExecutablePath()));

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ServiceKey, KEY_WRITE, key), 0u);
    RegCloseKey(key);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        service.ServiceAfterInstall(&service);
        ResetRegistry(); // what was written reached the file
        EXPECT_EQ(ReadString(ServiceKey, u"Description"), u"KVX Record Import Service");
        EXPECT_EQ(ReadString(SourceKey, u"EventMessageFile"), UTF8ToString(ExecutablePath()));
        EXPECT_EQ(ReadDword(SourceKey, u"TypesSupported"), 7u);
    }
}

TEST_F(ServiceHost, UninstallRemovesOnlyTheEventSourceKey)
{
    TKVXRecordImport service(nullptr);
    service.ServiceAfterUninstall(&service); // nothing there: nothing happens
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ServiceKey, KEY_WRITE, key), 0u);
    RegCloseKey(key);
    // A neighbouring source whose name starts the same must stay.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, SourceKey + u"Two", KEY_WRITE, key), 0u);
    RegCloseKey(key);
    service.ServiceAfterInstall(&service);
    service.ServiceAfterUninstall(&service);
    ResetRegistry();
    EXPECT_FALSE(KeyExists(SourceKey));
    EXPECT_TRUE(KeyExists(SourceKey + u"Two"));
    EXPECT_TRUE(KeyExists(ServiceKey));
    EXPECT_EQ(ReadString(ServiceKey, u"Description"), u"KVX Record Import Service");
    EXPECT_TRUE(KeyExists(u"\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application"));
}

TEST_F(ServiceHost, ApplicationInstallWritesTheUnitFileAndUninstallRemovesIt)
{
    TServiceApplication app;
    TKVXRecordImport* service = nullptr;
    app.CreateForm(service);
    const std::string unit = Dir + "/KVXRecordImport.service";

    app.Initialize({"/install"});
    EXPECT_EQ(app.Run(), 0);
    std::ifstream in(unit);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Type=notify\n"), std::string::npos);
    EXPECT_NE(text.str().find("ExecStart=" + ExecutablePath() + "\n"), std::string::npos);
    EXPECT_EQ(ReadString(ServiceKey, u"Description"), u"KVX Record Import Service");
    EXPECT_EQ(ReadDword(SourceKey, u"TypesSupported"), 7u);

    app.Initialize({"--uninstall"});
    EXPECT_EQ(app.Run(), 0);
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_FALSE(KeyExists(SourceKey));
    EXPECT_FALSE(KeyExists(ServiceKey)); // the service manager's part goes too

    // A unit folder that cannot be written fails the install with exit 1,
    // and leaves no registry entry of it behind.
    ::setenv("KVX_UNIT_DIR", (Dir + "/missing/folder").c_str(), 1);
    app.Initialize({"--install"});
    EXPECT_EQ(app.Run(), 1);
    EXPECT_FALSE(KeyExists(ServiceKey));
    EXPECT_FALSE(KeyExists(SourceKey));

    // Over an installed service, a failed install leaves it installed.
    ::setenv("KVX_UNIT_DIR", Dir.c_str(), 1);
    app.Initialize({"--install"});
    ASSERT_EQ(app.Run(), 0);
    ::setenv("KVX_UNIT_DIR", (Dir + "/missing/folder").c_str(), 1);
    app.Initialize({"--install"});
    EXPECT_EQ(app.Run(), 1);
    EXPECT_TRUE(std::filesystem::exists(unit));
    EXPECT_EQ(ReadString(ServiceKey, u"Description"), u"KVX Record Import Service");
    EXPECT_EQ(ReadDword(SourceKey, u"TypesSupported"), 7u);
}

// The installed unit restarts a failed service without giving up, gives a
// stop its time-out, and reads the environment the service ran with from a
// file of its own, which systemd and a shell read back alike.
TEST_F(ServiceHost, InstalledUnitRestartsAndCarriesTheEnvironment)
{
    const std::string drives = "C=" + Dir + "/c;N=" + Dir + "/n:remote=\\\\srv\\share";
    const std::string server = "Driver=/x;Servername=h;Pwd=a\"b$c`d'e\\f %g;";
    ::setenv("KVX_DRIVES", drives.c_str(), 1);
    ::setenv("KVX_SQLSERVER_PG", server.c_str(), 1);
    ::unsetenv("KVX_ACP");
    TServiceApplication app;
    TKVXRecordImport* service = nullptr;
    app.CreateForm(service);
    app.Initialize({"--install"});
    const int installed = app.Run();
    ::unsetenv("KVX_DRIVES");
    ::unsetenv("KVX_SQLSERVER_PG");
    ASSERT_EQ(installed, 0);

    const std::string unitPath = Dir + "/KVXRecordImport.service";
    const std::string envPath = Dir + "/KVXRecordImport.env";
    std::ifstream in(unitPath);
    std::stringstream unit;
    unit << in.rdbuf();
    for (const std::string& line : std::vector<std::string>{"StartLimitIntervalSec=0\n", "Restart=on-failure\n", "RestartSec=60\n",
             "TimeoutStopSec=30\n", "EnvironmentFile=" + envPath + "\n"})
        EXPECT_NE(unit.str().find(line), std::string::npos) << line << unit.str();
    struct stat st {};
    ASSERT_EQ(::stat(envPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u); // it may hold a password

    // Read back as a shell reads it: every value as it was, the unset one
    // left as a commented line for the operator.
    const servicetest::TRun shell = servicetest::RunCommand("env -i sh -c 'set -a; . \"" + envPath +
        "\"; printf \"%s|%s|%s|%s\" \"$KVX_DRIVES\" \"$KVX_REGISTRY\" \"$KVX_SQLSERVER_PG\" \"${KVX_ACP-unset}\"'");
    EXPECT_EQ(shell.Output, drives + "|" + Dir + "/registry.txt|" + server + "|unset");
    std::ifstream envIn(envPath);
    std::stringstream env;
    env << envIn.rdbuf();
    EXPECT_NE(env.str().find("\n#KVX_ACP=\n"), std::string::npos) << env.str();

    // systemd finds nothing to object to in the unit.
    if (::system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
        const servicetest::TRun verify = servicetest::RunCommand("systemd-analyze verify '" + unitPath + "' 2>&1");
        EXPECT_EQ(verify.ExitCode, 0) << verify.Output;
        EXPECT_EQ(verify.Output, "") << unit.str();
    }

    app.Initialize({"--uninstall"});
    EXPECT_EQ(app.Run(), 0);
    EXPECT_FALSE(std::filesystem::exists(unitPath));
    EXPECT_FALSE(std::filesystem::exists(envPath));
    EXPECT_THROW(TServiceApplication::EnvironmentFileText({{"KVX_DRIVES", std::string("C=/c\nExecStart=/x")}}),
        EServiceInstall);
}

TEST(ServiceUnitFile, ExecStartKeepsPathsWhole)
{
    TService service(nullptr);
    service.SetName(u"Svc");
    service.SetDisplayName(u"Svc 100% sure");
    struct TCase {
        std::string Path, ExecStart;
    };
    for (const TCase& c : {TCase{"/opt/kvx/kvxrecimport", "ExecStart=/opt/kvx/kvxrecimport\n"},
             TCase{"/opt/my kvx/run", "ExecStart=\"/opt/my kvx/run\"\n"},
             TCase{"/opt/a%b$c", "ExecStart=/opt/a%%b$$c\n"}}) {
        SCOPED_TRACE(c.Path);
        const std::string text = TServiceApplication::UnitFileText(service, c.Path);
        EXPECT_NE(text.find(c.ExecStart), std::string::npos) << text;
        EXPECT_NE(text.find("Description=Svc 100%% sure\n"), std::string::npos) << text;
    }
    EXPECT_THROW(TServiceApplication::UnitFileText(service, "/opt/a\nExecStartPre=/bin/evil"), EServiceInstall);
    EXPECT_THROW(TServiceApplication::UnitFileText(service, "relative/path"), EServiceInstall);
}

// ---------------------------------------------------------------------------
// The execute loop

// Drives ServiceExecute with replaced module operations and a sleep that
// only counts; Log records reads (R), import runs (I) and sleeps (s) in
// their order.
class ExecuteLoop : public ServiceHost {
protected:
    void SetUp() override
    {
        ServiceHost::SetUp();
        Reset();
    }

    // A fresh service and log, for the cases of one test.
    void Reset()
    {
        Events.clear();
        Log.clear();
        Interval = 3;
        Reads = Imports = Sleeps = 0;
        StopAfterSleeps = 1000;
        Clock = StopAt = 0;
        OnRead = nullptr;
        OnImport = nullptr;
        Service = std::make_unique<TKVXRecordImport>(nullptr);
        Service->Operations.GetMinutesBetweenRuns = [this] {
            Log += "R";
            ++Reads;
            if (OnRead)
                OnRead(Reads);
            return Interval;
        };
        Service->Operations.ProcessPendingImports = [this] {
            Log += "I";
            ++Imports;
            if (OnImport)
                OnImport(Imports);
        };
        Service->SetSleep([this](Cardinal ms) {
            Log += "s";
            ++Sleeps;
            if (Sleeps == StopAfterSleeps) {
                // The request comes in just after the sleep began.
                StopAt = Clock + 1;
                Service->Controller(SERVICE_CONTROL_STOP);
            }
            Clock += ms;
        });
    }

    std::unique_ptr<TKVXRecordImport> Service;
    Integer Interval = 3;
    int Reads = 0, Imports = 0, Sleeps = 0;
    int StopAfterSleeps = 1000;
    std::uint64_t Clock = 0, StopAt = 0;
    std::function<void(int)> OnRead, OnImport;
    std::string Log;
};

TEST_F(ExecuteLoop, StopIsHonouredAfterAtMostOneSleep)
{
    for (int stopIn : {1, 2, 7}) {
        SCOPED_TRACE(stopIn);
        Reset();
        StopAfterSleeps = stopIn;
        Interval = 600;
        Service->ServiceExecute(Service.get());
        EXPECT_EQ(Sleeps, stopIn);
        EXPECT_LE(Clock - StopAt, 1000u);
        EXPECT_TRUE(Service->Terminated());
        EXPECT_EQ(Service->GetExitCode(), 0);
        EXPECT_TRUE(Events.empty());
    }
}

TEST_F(ExecuteLoop, StopDuringARunIsHonouredAfterAtMostOneSleep)
{
    Interval = 2;
    OnImport = [this](int) {
        StopAt = Clock;
        Service->Controller(SERVICE_CONTROL_STOP);
    };
    Service->ServiceExecute(Service.get());
    EXPECT_EQ(Log, "RsIRs");
    EXPECT_LE(Clock - StopAt, 1000u);
}

TEST_F(ExecuteLoop, PendingImportsRunAtEachExpiryOfTheInterval)
{
    Interval = 3;
    StopAfterSleeps = 9;
    Service->ServiceExecute(Service.get());
    // Ticks 3, 6 and 9 expire before their sleep: import, then read again.
    EXPECT_EQ(Log, "RssIRsssIRsssIRs");
    EXPECT_EQ(Imports, 3);
    EXPECT_EQ(Service->xsMinsBetweenRuns, 3);
}

TEST_F(ExecuteLoop, AnIntervalOfZeroOrLessIsReadAgainEveryTick)
{
    for (Integer interval : {0, -5}) {
        SCOPED_TRACE(interval);
        Reset();
        Interval = interval;
        StopAfterSleeps = 4;
        Service->ServiceExecute(Service.get());
        EXPECT_EQ(Log, "RRsRsRsRs");
        EXPECT_EQ(Imports, 0);
    }
}

TEST_F(ExecuteLoop, ANewIntervalTakesEffectAfterTheExpiry)
{
    // 0 at start (nothing configured), then 2.
    OnRead = [this](int read) { Interval = read == 1 ? 0 : 2; };
    Interval = 0;
    StopAfterSleeps = 5;
    Service->ServiceExecute(Service.get());
    EXPECT_EQ(Log, "RRssIRssIRs");
}

TEST_F(ExecuteLoop, ConsoleRunsAtOnceAndEndsAfterTheRunsAsked)
{
    Service->SetConsole(true);
    Service->SetRunLimit(2);
    Interval = 3;
    Service->ServiceExecute(Service.get());
    EXPECT_EQ(Log, "RIssI");
    EXPECT_EQ(Service->GetImportRuns(), 2);
    EXPECT_EQ(Service->GetExitCode(), 0);
    EXPECT_FALSE(Service->Terminated());
}

TEST_F(ExecuteLoop, AnExceptionWritesOneErrorEventAndEndsTheLoop)
{
    struct TCase {
        const char* Where;
        std::string Log;
    };
    for (const TCase& c :
        {TCase{"first read", "R"}, TCase{"later read", "RssIR"}, TCase{"import", "RssI"}, TCase{"overflow", "R"}}) {
        SCOPED_TRACE(c.Where);
        Reset();
        const std::string where = c.Where;
        if (where == "overflow")
            OnRead = [](int) { throw EIntOverflow(u"Integer overflow"); };
        else if (where == "first read")
            OnRead = [](int) {
                throw Exception(u"qryConfigInfo: Cannot perform this operation on a "
                                u"closed dataset");
            };
        else if (where == "later read")
            OnRead = [](int read) {
                if (read == 2)
                    throw Exception(u"connection lost");
            };
        else
            OnImport = [](int) { throw Exception(u"connection lost"); };
        Service->ServiceExecute(Service.get());
        EXPECT_EQ(Log, c.Log);
        ASSERT_EQ(Events.size(), 1u);
        EXPECT_EQ(Events[0].Type, EVENTLOG_ERROR_TYPE);
        EXPECT_EQ(Events[0].Text,
            where == "overflow"         ? u"Integer overflow"
                : where == "first read" ? u"qryConfigInfo: Cannot perform this "
                                          u"operation on a closed dataset"
                                        : u"connection lost");
        EXPECT_EQ(Service->GetExitCode(), 1);
    }
}

TEST_F(ExecuteLoop, EveryRefusedRowIsReportedOnceAfterItsRun)
{
    auto refuse = [this](const String& key, const String& message, const String& category = u"Colour",
                      const String& value = u"mauve") {
        TDataSet* errors = Service->GetErrors();
        errors->Append();
        errors->FieldByName(u"UniqueKey")->SetAsString(key);
        errors->FieldByName(u"Format")->SetAsString(u"FMT");
        errors->FieldByName(u"Category")->SetAsString(category);
        errors->FieldByName(u"Value")->SetAsString(value);
        errors->FieldByName(u"ErrorMessage")->SetAsString(message);
        errors->Post();
    };
    Interval = 1;
    OnImport = [&](int run) {
        if (run == 1) {
            refuse(u"K1", u"No mapping");
            // A server's refusal of the row: no field, no category.
            refuse(u"K2", u"Deadlock victim", u"", u"");
        } else {
            refuse(u"K3", u"No mapping");
            throw Exception(u"connection lost");
        }
    };
    Service->ServiceExecute(Service.get());
    ASSERT_EQ(Events.size(), 4u);
    EXPECT_EQ(Events[0].Text, u"Import row K1: No mapping (format FMT, Colour 'mauve')");
    EXPECT_EQ(Events[1].Text, u"Import row K2: Deadlock victim (format FMT)");
    // The rows refused before a failure are reported before the failure.
    EXPECT_EQ(Events[2].Text, u"Import row K3: No mapping (format FMT, Colour 'mauve')");
    EXPECT_EQ(Events[3].Text, u"connection lost");
    EXPECT_EQ(Service->GetErrors()->GetRecordCount(), 0);
}

// A stop request cancels the running statement; the error that follows ends
// the loop as a normal stop. From the request on, events bypass the crash
// logger's slot (whose delivery could hold the stop) for the event log.
std::atomic<int> SlotMessages{0};
void CountingLogMessageSlot(TService* Service, const String& Message, Word EventType, Word Category, Cardinal ID)
{
    ++SlotMessages;
    DefaultServiceLogMessage(Service, Message, EventType, Category, ID);
}

TEST_F(ExecuteLoop, AnErrorAfterAStopRequestEndsTheLoopAsAStop)
{
    SlotMessages = 0;
    const TServiceLogMessageSlot previous = SetServiceLogMessageSlot(CountingLogMessageSlot);
    Interval = 1;
    OnImport = [this](int run) {
        if (run == 1) {
            Service->GenerateMessage(u"refused before the stop", ImportMessageError);
            return;
        }
        Service->Controller(SERVICE_CONTROL_STOP);
        Service->GenerateMessage(u"refused after the stop", ImportMessageError);
        throw Exception(u"Operation canceled");
    };
    Service->ServiceExecute(Service.get());
    SetServiceLogMessageSlot(previous);
    EXPECT_EQ(Service->GetExitCode(), 0);
    ASSERT_EQ(Events.size(), 3u);
    EXPECT_EQ(Events[1].Text, u"refused after the stop");
    EXPECT_EQ(Events[2].Type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(Events[2].Text, u"The import run was cut short by the stop request: Operation canceled");
    EXPECT_EQ(SlotMessages.load(), 1); // only the event before the stop
}

// ---------------------------------------------------------------------------
// The service application

TEST(ServiceCommandLine, ModesAndErrors)
{
    struct TGood {
        std::vector<std::string> Args;
        TServiceMode Mode;
        Integer Runs;
    };
    for (const TGood& c : {TGood{{}, TServiceMode::Service, 0}, TGood{{"--console"}, TServiceMode::Console, 0},
             TGood{{"--console", "--runs", "3"}, TServiceMode::Console, 3},
             TGood{{"--runs=2", "--console"}, TServiceMode::Console, 2}, TGood{{"/INSTALL"}, TServiceMode::Install, 0},
             TGood{{"/install"}, TServiceMode::Install, 0}, TGood{{"--install"}, TServiceMode::Install, 0},
             TGood{{"/UnInstall"}, TServiceMode::Uninstall, 0}, TGood{{"--uninstall"}, TServiceMode::Uninstall, 0},
             TGood{{"--help"}, TServiceMode::Help, 0}}) {
        const TServiceCommandLine r = ParseServiceCommandLine(c.Args);
        EXPECT_EQ(r.Mode, c.Mode);
        EXPECT_EQ(r.Runs, c.Runs);
    }
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{{"--bogus"},
             {"--console", "--install"}, {"--runs", "2"}, {"--console", "--runs"}, {"--console", "--runs", "0"},
             {"--console", "--runs", "-1"}, {"--console", "--runs", "12x"}, {"--console", "--runs", "99999999999"},
             {"--console", "--runs=1", "--runs=2"}, {"--INSTALL"}}) {
        SCOPED_TRACE(bad.empty() ? "" : bad[0]);
        EXPECT_THROW(ParseServiceCommandLine(bad), EServiceUsage);
    }
}

// Runs a service on its own thread; a stop signal raised while the loop
// sleeps ends it through ProcessRequests, and in service mode systemd hears
// of readiness and of the stop.
TEST(ServiceApplication, StopSignalEndsTheServiceThread)
{
    char pattern[] = "/tmp/kvx-notify-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string socketPath = std::string(pattern) + "/notify";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
    auto previous = SetEventLogSink([](const String&, Word, Word, Cardinal, const String&) {});

    struct TCase {
        const char* Mode;
        int Signal;
        std::vector<std::string> Notified;
    };
    for (const TCase& c : {TCase{"service", SIGTERM, {"READY=1", "STOPPING=1"}}, TCase{"console", SIGINT, {}}}) {
        SCOPED_TRACE(c.Mode);
        TServiceApplication app;
        TService* service = nullptr;
        app.CreateForm(service);
        service->SetName(u"TestService");
        std::thread::id executeThread;
        int sleeps = 0;
        service->SetSleep([&](Cardinal) {
            if (++sleeps == 2)
                std::raise(c.Signal);
        });
        service->OnExecute = [&](TService* s) {
            executeThread = std::this_thread::get_id();
            while (!s->Terminated()) {
                s->ServiceSleep(1000);
                s->ProcessRequests(false);
            }
        };
        app.Initialize(
            std::string(c.Mode) == "console" ? std::vector<std::string>{"--console"} : std::vector<std::string>{});
        EXPECT_EQ(app.Run(), 0);
        EXPECT_EQ(sleeps, 2);
        EXPECT_NE(executeThread, std::this_thread::get_id());
        std::vector<std::string> notified;
        char buf[256];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            notified.emplace_back(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(notified, c.Notified);
    }
    SetEventLogSink(previous);
    SetEventLogConsole(false);
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd);
    std::filesystem::remove_all(pattern);
}

// A stop signal has the waiting thread run the service's OnStopRequest at
// once, while the service thread is still held (by a statement, say); a
// service thread that the request does not free is overdue after the grace.
std::mutex StopHoldLock;
std::condition_variable StopHoldChanged;
bool StopHoldReleased = false;
std::atomic<int> OverdueCalls{0};
void ReleaseStopHold()
{
    std::lock_guard<std::mutex> guard(StopHoldLock);
    StopHoldReleased = true;
    StopHoldChanged.notify_all();
}
void CountingStopOverdue(TService*)
{
    ++OverdueCalls;
    ReleaseStopHold();
}

TEST(ServiceApplication, StopRequestInterruptsTheServiceThreadOrFindsItOverdue)
{
    auto previousSink = SetEventLogSink([](const String&, Word, Word, Cardinal, const String&) {});
    const TServiceStopOverdue previousOverdue = SetServiceStopOverdue(CountingStopOverdue);
    for (const bool interrupts : {true, false}) {
        SCOPED_TRACE(interrupts);
        StopHoldReleased = false;
        OverdueCalls = 0;
        TServiceApplication app;
        TService* service = nullptr;
        app.CreateForm(service);
        service->SetName(u"TestService");
        // Freed by the request, the service never reaches the grace; held,
        // it is overdue at once.
        app.SetStopGrace(interrupts ? ServiceStopGraceMilliseconds : 0);
        std::thread::id executeThread, requestThread;
        int requests = 0;
        service->OnExecute = [&](TService*) {
            executeThread = std::this_thread::get_id();
            std::raise(SIGTERM);
            // Held as by a statement that never looks at the stop request.
            std::unique_lock<std::mutex> lock(StopHoldLock);
            StopHoldChanged.wait(lock, [] { return StopHoldReleased; });
        };
        service->OnStopRequest = [&](TService*) {
            requestThread = std::this_thread::get_id();
            ++requests;
            if (interrupts)
                ReleaseStopHold();
        };
        app.Initialize({"--console"});
        EXPECT_EQ(app.Run(), 0);
        EXPECT_EQ(requests, 1);
        EXPECT_EQ(requestThread, std::this_thread::get_id());
        EXPECT_NE(requestThread, executeThread);
        EXPECT_EQ(OverdueCalls.load(), interrupts ? 0 : 1);
    }
    SetServiceStopOverdue(previousOverdue);
    SetEventLogSink(previousSink);
    SetEventLogConsole(false);
}

// ---------------------------------------------------------------------------
// The executable

using servicetest::TRun;

TRun RunExecutable(const std::string& Arguments, const std::string& Environment = std::string())
{
    // The copy with the exception logger inactive: these runs check the
    // service's own messages, which the logger would take as reports.
    return servicetest::RunCommand(Environment + " " KVX_RECIMPORT_QUIET_EXE " " + Arguments + " 2>&1");
}

// A malformed drive map is told by name, with the bad entry, and ends the
// program with exit code 2 before anything needs a drive; only the help
// text, which needs none, still comes.
TEST(RecordImportExecutable, AMalformedDriveMapIsToldAndEndsWithExitCodeTwo)
{
    struct TCase {
        const char* Drives;
        const char* Arguments;
        int ExitCode;
        const char* Output;
    };
    for (const TCase& c : {TCase{"C", "--console --runs 1", 2, "Invalid KVX_DRIVES entry \"C\": expected a drive letter"},
             TCase{"C=/srv/c;CD=/x", "", 2, "Invalid KVX_DRIVES entry \"CD=/x\""},
             TCase{"C=/srv/c:remotr", "--install", 2, "Invalid KVX_DRIVES entry \"C=/srv/c:remotr\""},
             TCase{"C=srv/c", "--console --runs 1", 2,
                 "Invalid KVX_DRIVES entry \"C=srv/c\": the folder must be an absolute path, starting with '/'"},
             TCase{"C", "--help", 0, "--console"}}) {
        SCOPED_TRACE(std::string(c.Drives) + " " + c.Arguments);
        for (const char* program : {KVX_RECIMPORT_QUIET_EXE, KVX_RECIMPORT_EXE}) {
            const TRun run = servicetest::RunCommand(
                std::string("KVX_UNIT_DIR=/nonexistent KVX_DRIVES='") + c.Drives + "' " + program + " " + c.Arguments +
                " 2>&1 </dev/null");
            EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Output;
            EXPECT_NE(run.Output.find(c.Output), std::string::npos) << run.Output;
        }
    }
}

// A drive whose folder is missing is named with its folder when the site
// INI is not found, not passed for no drive map at all.
TEST(RecordImportExecutable, ADriveMappedToAMissingFolderIsNamed)
{
    char pattern[] = "/tmp/kvx-exe-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::filesystem::create_directory(dir + "/d");
    struct TCase {
        std::string Drives, Searched;
    };
    for (const TCase& c : {TCase{"C=" + dir + "/missing", "(none; KVX_DRIVES C: maps " + dir +
                                     "/missing, which is not an existing folder)."},
             TCase{"C=" + dir + "/missing;D=" + dir + "/d", "(D:; KVX_DRIVES C: maps " + dir +
                                     "/missing, which is not an existing folder)."}}) {
        SCOPED_TRACE(c.Drives);
        const TRun run =
            RunExecutable("--console --runs 1", "KVX_DRIVES='" + c.Drives + "' KVX_REGISTRY=" + dir + "/registry.txt");
        EXPECT_EQ(run.ExitCode, 1) << run.Output;
        EXPECT_NE(run.Output.find("on every fixed or network drive " + c.Searched), std::string::npos) << run.Output;
    }
    std::filesystem::remove_all(dir);
}

// The install step puts the program under a prefix; installed from there,
// the unit runs it from there as a user of its own, in systemd's sandbox,
// and --install only says how to start it.
TEST(RecordImportExecutable, InstalledFromItsPrefixItRunsAsItsOwnUserInASandbox)
{
    char pattern[] = "/tmp/kvx-prefix-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const TRun copied = servicetest::RunCommand(std::string("'" KVX_CMAKE_COMMAND "' --install '" KVX_BUILD_DIR
                                                            "' --prefix '") + dir + "/usr' 2>&1");
    ASSERT_EQ(copied.ExitCode, 0) << copied.Output;
    const std::string program = dir + "/usr/sbin/kvxrecimport";
    ASSERT_EQ(::access(program.c_str(), X_OK), 0) << copied.Output;

    const std::string env = "KVX_UNIT_DIR=" + dir + " KVX_REGISTRY=" + dir + "/registry.txt";
    const TRun install = servicetest::RunCommand(env + " '" + program + "' --install 2>&1 </dev/null");
    ASSERT_EQ(install.ExitCode, 0) << install.Output;
    EXPECT_NE(install.Output.find(": it runs " + program + " as the user kvxrecordimport.\n"), std::string::npos)
        << install.Output;
    EXPECT_NE(install.Output.find("Start it with: systemctl daemon-reload && systemctl enable --now KVXRecordImport\n"),
        std::string::npos)
        << install.Output;

    const std::string unitPath = dir + "/KVXRecordImport.service";
    std::ifstream in(unitPath);
    std::stringstream unit;
    unit << in.rdbuf();
    for (const std::string& line : {"ExecStart=" + program, std::string("User=kvxrecordimport"),
             std::string("DynamicUser=yes"), std::string("StateDirectory=KVXRecordImport"),
             std::string("Environment=HOME=%S/KVXRecordImport"), std::string("NoNewPrivileges=yes"),
             std::string("CapabilityBoundingSet="), std::string("ProtectSystem=strict"),
             std::string("PrivateTmp=yes")})
        EXPECT_NE(unit.str().find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit.str();

    // systemd takes the unit as it is, and rates its exposure low (the
    // threshold is in tenths: 3.0 and above fails; the unit that ran the
    // service as root was rated 9.6).
    if (::system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
        const TRun verify = servicetest::RunCommand("systemd-analyze verify '" + unitPath + "' 2>&1");
        EXPECT_EQ(verify.ExitCode, 0) << verify.Output;
        EXPECT_EQ(verify.Output, "") << unit.str();
        const TRun security =
            servicetest::RunCommand("systemd-analyze security --offline=yes --threshold=30 '" + unitPath + "' 2>&1");
        EXPECT_EQ(security.ExitCode, 0) << security.Output;
    }
    std::filesystem::remove_all(dir);
}

TEST(RecordImportExecutable, HelpBadOptionsInstallAndUninstall)
{
    TRun help = RunExecutable("--help");
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_NE(help.Output.find("--console"), std::string::npos);

    TRun bad = RunExecutable("--frobnicate");
    EXPECT_EQ(bad.ExitCode, 2);
    EXPECT_NE(bad.Output.find("Unknown option \"--frobnicate\""), std::string::npos) << bad.Output;

    char pattern[] = "/tmp/kvx-exe-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string env = "KVX_UNIT_DIR=" + dir + " KVX_REGISTRY=" + dir + "/registry.txt";
    TRun install = RunExecutable("/INSTALL", env);
    EXPECT_EQ(install.ExitCode, 0) << install.Output;
    std::ifstream unit(dir + "/KVXRecordImport.service");
    std::stringstream text;
    text << unit.rdbuf();
    EXPECT_NE(text.str().find(std::string("ExecStart=") + KVX_RECIMPORT_QUIET_EXE + "\n"), std::string::npos) << text.str();
    // A registry that cannot be written fails the install with a line,
    // before the unit file: nothing says "Installed" that is not.
    {
        const std::string blocked = dir + "/blocked";
        std::ofstream(blocked) << "a file where the registry's folder would be";
        std::filesystem::remove(dir + "/KVXRecordImport.service");
        TRun refused = RunExecutable("--install", "KVX_UNIT_DIR=" + dir + " KVX_REGISTRY=" + blocked + "/registry.txt");
        EXPECT_EQ(refused.ExitCode, 1) << refused.Output;
        EXPECT_NE(refused.Output.find("Cannot write the registry key HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\"
                                      "Services\\KVXRecordImport to " + blocked + "/registry.txt"),
                  std::string::npos)
            << refused.Output;
        EXPECT_EQ(refused.Output.find("Installed"), std::string::npos) << refused.Output;
        EXPECT_FALSE(std::filesystem::exists(dir + "/KVXRecordImport.service"));
        install = RunExecutable("/INSTALL", env);
        EXPECT_EQ(install.ExitCode, 0) << install.Output;
    }
    TRun uninstall = RunExecutable("/UNINSTALL", env);
    EXPECT_EQ(uninstall.ExitCode, 0) << uninstall.Output;
    EXPECT_FALSE(std::filesystem::exists(dir + "/KVXRecordImport.service"));

    // A start that fails (no site INI on the only drive) ends with exit
    // code 1; in console mode the reason is on the terminal, once.
    std::filesystem::create_directory(dir + "/c");
    const std::string noSite = "KVX_DRIVES=C=" + dir + "/c KVX_REGISTRY=" + dir + "/registry.txt";
    TRun console = RunExecutable("--console --runs 1", noSite);
    EXPECT_EQ(console.ExitCode, 1) << console.Output;
    const std::size_t reason = console.Output.find("not found");
    ASSERT_NE(reason, std::string::npos) << console.Output;
    EXPECT_EQ(console.Output.find("not found", reason + 1), std::string::npos) << console.Output;
    EXPECT_EQ(RunExecutable("", noSite).ExitCode, 1);
    std::filesystem::remove_all(dir);
}

} // namespace
