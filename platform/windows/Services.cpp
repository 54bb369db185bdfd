// The service framework over systemd. See Services.h.
//
// Stop signals are taken async-signal-safely: the handler only sets a flag
// and writes one byte to a pipe. The service thread reads the flag when it
// processes its requests; the byte wakes a sleeping or waiting loop early.

#include "windows/Services.h"
#include "windows/Thread.h"
#include "windows/Waits.h"

#include "rtl/HoldOff.h"
#include "rtl/Utf.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<int> StopSignalled{0};
// Stays set until the next service run: the application's waiting thread
// reads it, while the service thread takes StopSignalled.
std::atomic<int> StopSignalSeen{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");
// One pipe wakes the service thread's sleep, the other the application's
// waiting thread; each is drained by its own reader only.
int WakePipe[2] = {-1, -1};
int MainWakePipe[2] = {-1, -1};
std::once_flag WakePipeOnce;

void EnsureWakePipe()
{
    HoldOffCallOnce(WakePipeOnce, [] {
        if (::pipe2(WakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
            WakePipe[0] = WakePipe[1] = -1;
        if (::pipe2(MainWakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
            MainWakePipe[0] = MainWakePipe[1] = -1;
    });
}

// Async-signal-safe once the pipes exist.
void WriteWakeBytes()
{
    const char c = 1;
    if (WakePipe[1] >= 0) {
        [[maybe_unused]] ssize_t n = ::write(WakePipe[1], &c, 1);
    }
    if (MainWakePipe[1] >= 0) {
        [[maybe_unused]] ssize_t n = ::write(MainWakePipe[1], &c, 1);
    }
}

void Wake()
{
    EnsureWakePipe();
    WriteWakeBytes();
}

void DrainPipe(int Fd)
{
    char buf[64];
    if (Fd >= 0)
        while (::read(Fd, buf, sizeof buf) > 0) { }
}

// Waits for a byte on the read end Fd at most Milliseconds (negative: no
// limit), however often a signal interrupts the wait.
void WaitOnPipe(int Fd, int Milliseconds)
{
    if (Fd < 0) {
        // Without the pipe the loop still ends: it looks again every second.
        std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds < 0 || Milliseconds > 1000 ? 1000 : Milliseconds));
        return;
    }
    // An interrupted poll waits again: the stop signal's handler writes to
    // the pipe, so a stop still ends the wait, and other signals (the
    // exception logger's captures and holds) do not make the loops around
    // this wait spin.
    pollfd p{Fd, POLLIN, 0};
    PollForTheTimeLeft(&p, 1, Milliseconds);
    DrainPipe(Fd);
}

void WaitForWake(int Milliseconds)
{
    EnsureWakePipe();
    WaitOnPipe(WakePipe[0], Milliseconds);
}

extern "C" void OnStopSignal(int)
{
    const int saved = errno;
    StopSignalled.store(1);
    StopSignalSeen.store(1);
    WriteWakeBytes();
    errno = saved;
}

void DefaultStopOverdue(TService* Service)
{
    // The stop is written before the process goes: nothing else would tell
    // why it ended without its service thread. Straight to the event log: a
    // crash report's delivery may be what holds the service thread.
    TEventLogger(Service->GetName()).LogMessage(u"The service " + Service->GetName() + u" did not stop within " +
        UTF8ToString(std::to_string(ServiceStopGraceMilliseconds / 1000)) +
        u" seconds of the stop request; the process ends without it.");
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(1);
}

std::atomic<TServiceStopOverdue> StopOverdueAction{DefaultStopOverdue};

const String ServicesKey = u"\\SYSTEM\\CurrentControlSet\\Services\\";

bool SameSwitch(const std::string& Arg, const char* Slash, const char* Dashes)
{
    if (Arg == Dashes)
        return true;
    // The slash switches of the original platform ignore letter case.
    if (Arg.size() != std::strlen(Slash))
        return false;
    for (std::size_t i = 0; i < Arg.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(Arg[i])) != Slash[i])
            return false;
    return true;
}

Integer ParseRunCount(const std::string& Text)
{
    if (Text.empty() || Text.size() > 9 || Text.find_first_not_of("0123456789") != std::string::npos)
        throw EServiceUsage(u"--runs needs a count from 1 to 999999999, not \"" + UTF8ToString(Text) + u"\"");
    const Integer n = std::stoi(Text);
    if (n <= 0)
        throw EServiceUsage(u"--runs needs a count from 1 to 999999999, not \"" + UTF8ToString(Text) + u"\"");
    return n;
}

// A value for a unit file: specifiers and variables are not expanded.
std::string UnitEscape(const std::string& Text, bool Variables)
{
    std::string r;
    for (char c : Text) {
        if (c == '%')
            r += "%%";
        else if (Variables && c == '$')
            r += "$$";
        else
            r += c;
    }
    return r;
}

std::string OsError(int Code) { return std::strerror(Code); }

} // namespace

// ---------------------------------------------------------------------------
// Command line

TServiceCommandLine ParseServiceCommandLine(const std::vector<std::string>& Args)
{
    TServiceCommandLine r;
    bool modeGiven = false;
    bool runsGiven = false;
    auto setMode = [&](TServiceMode Mode, const std::string& Arg) {
        if (modeGiven)
            throw EServiceUsage(u"Only one mode may be given; \"" + UTF8ToString(Arg) + u"\" is one too many");
        modeGiven = true;
        r.Mode = Mode;
    };
    for (std::size_t i = 0; i < Args.size(); ++i) {
        const std::string& a = Args[i];
        if (a == "--console")
            setMode(TServiceMode::Console, a);
        else if (SameSwitch(a, "/INSTALL", "--install"))
            setMode(TServiceMode::Install, a);
        else if (SameSwitch(a, "/UNINSTALL", "--uninstall"))
            setMode(TServiceMode::Uninstall, a);
        else if (a == "--help" || a == "-h" || a == "/?")
            setMode(TServiceMode::Help, a);
        else if (a == "--runs" || a.rfind("--runs=", 0) == 0) {
            if (runsGiven)
                throw EServiceUsage(u"--runs is given twice");
            runsGiven = true;
            if (a == "--runs") {
                if (i + 1 >= Args.size())
                    throw EServiceUsage(u"--runs needs a count");
                r.Runs = ParseRunCount(Args[++i]);
            } else
                r.Runs = ParseRunCount(a.substr(7));
        } else
            throw EServiceUsage(u"Unknown option \"" + UTF8ToString(a) + u"\"");
    }
    if (runsGiven && r.Mode != TServiceMode::Console)
        throw EServiceUsage(u"--runs is for --console only");
    return r;
}

// ---------------------------------------------------------------------------
// TService

TService::TService(TComponent* AOwner) : TComponent(AOwner) { EnsureWakePipe(); }

TService::~TService() = default;

void TService::Controller(Cardinal Code)
{
    {
        std::lock_guard<THoldOffMutex> guard(FLock);
        FRequests.push_back(Code);
    }
    Wake();
}

bool TService::StopRequested()
{
    if (FTerminated || (FHandlesSignals && (StopSignalled.load() != 0 || StopSignalSeen.load() != 0)))
        return true;
    std::lock_guard<THoldOffMutex> guard(FLock);
    for (Cardinal c : FRequests)
        if (c == SERVICE_CONTROL_STOP || c == SERVICE_CONTROL_SHUTDOWN)
            return true;
    return false;
}

void TService::ProcessRequests(bool WaitForMessage)
{
    for (;;) {
        std::deque<Cardinal> requests;
        {
            std::lock_guard<THoldOffMutex> guard(FLock);
            requests.swap(FRequests);
        }
        if (FHandlesSignals && StopSignalled.exchange(0) != 0)
            requests.push_back(SERVICE_CONTROL_STOP);
        for (Cardinal code : requests) {
            switch (code) {
            case SERVICE_CONTROL_STOP:
            case SERVICE_CONTROL_SHUTDOWN:
                FStatus = SERVICE_STOP_PENDING;
                FTerminated = true;
                break;
            case SERVICE_CONTROL_PAUSE:
                if (!FTerminated)
                    FStatus = SERVICE_PAUSED;
                break;
            case SERVICE_CONTROL_CONTINUE:
                if (!FTerminated)
                    FStatus = SERVICE_RUNNING;
                break;
            default:
                break; // interrogate and unknown codes change nothing
            }
        }
        if (!WaitForMessage || !requests.empty() || FTerminated)
            return;
        WaitForWake(1000);
    }
}

namespace {
std::atomic<TServiceExceptionSlot> ServiceExceptionSlot{DefaultServiceException};
std::atomic<TServiceLogMessageSlot> ServiceLogMessageSlot{DefaultServiceLogMessage};
std::atomic<TServiceThreadStartSlot> ServiceThreadStartSlot{nullptr};
} // namespace

TServiceExceptionSlot SetServiceExceptionSlot(TServiceExceptionSlot Slot)
{
    return ServiceExceptionSlot.exchange(Slot ? Slot : DefaultServiceException);
}

TServiceLogMessageSlot SetServiceLogMessageSlot(TServiceLogMessageSlot Slot)
{
    return ServiceLogMessageSlot.exchange(Slot ? Slot : DefaultServiceLogMessage);
}

TServiceThreadStartSlot SetServiceThreadStartSlot(TServiceThreadStartSlot Slot)
{
    return ServiceThreadStartSlot.exchange(Slot);
}

void DefaultServiceLogMessage(TService* Service, const String& Message, Word EventType, Word Category, Cardinal ID)
{
    TEventLogger(Service->GetName()).LogMessage(Message, EventType, Category, ID);
}

void DefaultServiceException(TService* Service, const std::exception_ptr& E)
{
    try {
        std::rethrow_exception(E);
    } catch (const Exception& Error) {
        Service->LogMessage(Error.GetMessage());
    } catch (const std::exception& Error) {
        Service->LogMessage(UTF8ToString(Error.what()));
    } catch (...) {
        Service->LogMessage(u"The service " + Service->GetName() + u" ended on an unknown error.");
    }
}

void TService::LogMessage(const String& Message, Word EventType, Word Category, Cardinal ID)
{
    ServiceLogMessageSlot.load()(this, Message, EventType, Category, ID);
}

void TService::ServiceSleep(Cardinal Milliseconds)
{
    if (FSleep) {
        FSleep(Milliseconds);
        return;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(Milliseconds);
    while (!StopRequested()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        WaitForWake(static_cast<int>(std::min<long long>(left, 1000)));
    }
}

void TService::Execute(const std::function<void()>& Ready)
{
    FStatus = SERVICE_START_PENDING;
    if (TServiceThreadStartSlot Slot = ServiceThreadStartSlot.load())
        Slot(this);
    try {
        bool started = true;
        if (OnStart)
            OnStart(this, started);
        if (!started) {
            LogMessage(u"The service " + GetName() + u" did not start.");
            FExitCode = 1;
        } else {
            FStatus = SERVICE_RUNNING;
            if (Ready)
                Ready();
            if (OnExecute)
                OnExecute(this);
            else
                while (!Terminated())
                    ProcessRequests(true);
            ProcessRequests(false);
        }
    } catch (...) {
        ServiceExceptionSlot.load()(this, std::current_exception());
        FExitCode = 1;
    }
    FStatus = SERVICE_STOPPED;
}

// ---------------------------------------------------------------------------
// TServiceApplication

TServiceApplication::TServiceApplication(TComponent* AOwner) : TComponent(AOwner) { }

TServiceApplication::~TServiceApplication() { SetEventLogConsole(false); }

void TServiceApplication::Initialize(const std::vector<std::string>& Args)
{
    FCommandLine = ParseServiceCommandLine(Args);
    SetEventLogConsole(FCommandLine.Mode == TServiceMode::Console);
}

TService* TServiceApplication::FindService() const
{
    for (int i = 0; i < GetComponentCount(); ++i)
        if (auto* s = dynamic_cast<TService*>(GetComponent(i)))
            return s;
    return nullptr;
}

TServiceStopOverdue SetServiceStopOverdue(TServiceStopOverdue Action)
{
    return StopOverdueAction.exchange(Action ? Action : DefaultStopOverdue);
}

std::string TServiceApplication::UsageText(const std::string& Program)
{
    return "Usage: " + Program +
        " [--console [--runs N] | --install | --uninstall | --help]\n"
        "\n"
        "  (no option)    run as a systemd service (Type=notify); SIGTERM "
        "stops it\n"
        "  --console      run in the foreground with progress on the "
        "terminal;\n"
        "                 Ctrl-C stops it\n"
        "  --runs N       with --console: stop after N import runs\n"
        "  --install      write the systemd unit file, which runs the program\n"
        "                 from where it is now, and print the command that\n"
        "                 starts it (/INSTALL also works)\n"
        "  --uninstall    remove the systemd unit file (/UNINSTALL also "
        "works)\n"
        "  --help         show this text\n"
        "\n"
        "The unit file goes to $KVX_UNIT_DIR (default /etc/systemd/system),\n"
        "with the environment file it reads beside it.\n";
}

std::string TServiceApplication::UnitFilePath(const String& ServiceName)
{
    const char* dir = std::getenv("KVX_UNIT_DIR");
    std::string d = dir && *dir ? dir : "/etc/systemd/system";
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    return d + "/" + StringToUTF8(ServiceName) + ".service";
}

std::string TServiceApplication::UnitUserName(const String& ServiceName)
{
    // A user name systemd takes: lower-case letters, digits, '_' and '-',
    // not starting with a digit or '-', at most 31 characters.
    std::string user;
    for (const char c : StringToUTF8(ServiceName)) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '_' || c == '-')
            user += static_cast<char>(std::tolower(u));
    }
    if (user.empty() || std::isdigit(static_cast<unsigned char>(user.front())) || user.front() == '-')
        user.insert(0, "svc");
    return user.substr(0, 31);
}

std::string TServiceApplication::EnvironmentFilePath(const String& ServiceName)
{
    std::string path = UnitFilePath(ServiceName);
    return path.substr(0, path.size() - std::strlen(".service")) + ".env";
}

std::string TServiceApplication::EnvironmentFileText(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& Values)
{
    std::string text = "# The environment of the service, written by --install from the one it ran\n"
                       "# with; edit a value here, then: systemctl restart <service>.\n";
    for (const auto& [name, value] : Values) {
        if (!value) {
            text += "#" + name + "=\n";
            continue;
        }
        if (value->find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
            throw EServiceInstall(u"The value of " + UTF8ToString(name) + u" holds a line break");
        // Double quotes with these four escaped read back the same in
        // systemd's environment files and in a shell.
        std::string quoted = "\"";
        for (char c : *value) {
            if (c == '"' || c == '\\' || c == '`' || c == '$')
                quoted += '\\';
            quoted += c;
        }
        text += name + "=" + quoted + "\"\n";
    }
    return text;
}

std::string TServiceApplication::UnitFileText(
    const TService& Service, const std::string& ExePath, const std::string& EnvironmentFile)
{
    if (ExePath.empty() || ExePath.front() != '/')
        throw EServiceInstall(u"The path of the executable is not known");
    if (ExePath.find_first_of("\n\r") != std::string::npos)
        throw EServiceInstall(u"The path of the executable holds a line break: " + UTF8ToString(ExePath));
    if (!EnvironmentFile.empty() &&
        (EnvironmentFile.front() != '/' || EnvironmentFile.find_first_of("\n\r") != std::string::npos))
        throw EServiceInstall(u"The environment file's path is not usable: " + UTF8ToString(EnvironmentFile));
    std::string exec = UnitEscape(ExePath, true);
    if (exec.find_first_of(" \t\"'\\") != std::string::npos) {
        // Quoted, so that a blank in the path does not split it.
        std::string q = "\"";
        for (char c : exec) {
            if (c == '"' || c == '\\')
                q += '\\';
            q += c;
        }
        exec = q + "\"";
    }
    std::string description =
        StringToUTF8(Service.GetDisplayName().empty() ? Service.GetName() : Service.GetDisplayName());
    for (char& c : description)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::ostringstream s;
    s << "# Written by " << ExePath << " --install; removed by --uninstall.\n"
      << "[Unit]\n"
      << "Description=" << UnitEscape(description, false) << "\n"
      << "Wants=network-online.target\n"
      << "After=network-online.target\n"
      // A service whose server is gone for hours keeps being started again:
      // systemd never gives up on it.
      << "StartLimitIntervalSec=0\n"
      << "\n"
      << "[Service]\n"
      << "Type=notify\n"
      << "ExecStart=" << exec << "\n";
    if (!EnvironmentFile.empty())
        s << "EnvironmentFile=" << UnitEscape(EnvironmentFile, false) << "\n";
    const std::string name = UnitEscape(StringToUTF8(Service.GetName()), false);
    // The service needs nothing of root's: it runs as a user of its own,
    // made when it starts (a system user of that name, when an operator
    // has made one to own the site's files, is taken instead). Its state
    // folder is its home, so that what it keeps per user (the registry
    // stand-in's default file) has a place it may write.
    s << "User=" << UnitUserName(Service.GetName()) << "\n"
      << "DynamicUser=yes\n"
      << "StateDirectory=" << name << "\n"
      << "Environment=HOME=%S/" << name << "\n"
      << "UMask=0077\n"
      // What a service that reads its site and talks to servers over the
      // network can do without. Not set: MemoryDenyWriteExecute, and a
      // filter of the debugging and privileged system calls, because the
      // exception logger reads its own memory and changes the protection
      // of code pages for its hooks; the groups it does filter nothing
      // here calls, and a call of one fails rather than kills.
      << "NoNewPrivileges=yes\n"
      << "CapabilityBoundingSet=\n"
      << "ProtectSystem=strict\n"
      << "ProtectHome=read-only\n"
      << "PrivateTmp=yes\n"
      << "PrivateDevices=yes\n"
      << "PrivateMounts=yes\n"
      << "ProtectKernelTunables=yes\n"
      << "ProtectKernelModules=yes\n"
      << "ProtectKernelLogs=yes\n"
      << "ProtectControlGroups=yes\n"
      << "ProtectClock=yes\n"
      << "ProtectHostname=yes\n"
      << "RestrictNamespaces=yes\n"
      << "RestrictRealtime=yes\n"
      << "RestrictSUIDSGID=yes\n"
      << "LockPersonality=yes\n"
      << "SystemCallArchitectures=native\n"
      << "SystemCallFilter=~@clock @cpu-emulation @module @mount @obsolete @raw-io @reboot @swap\n"
      << "SystemCallErrorNumber=EPERM\n"
      // Servers and report endpoints over IP or local sockets; netlink for
      // the network adapters a crash report lists.
      << "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
    s << "Restart=on-failure\n"
      << "RestartSec=" << ServiceRestartDelaySeconds << "\n"
      << "TimeoutStopSec=" << ServiceStopTimeoutSeconds << "\n"
      << "\n"
      << "[Install]\n"
      << "WantedBy=multi-user.target\n";
    return s.str();
}

namespace {

// Writes Text to Path through a temporary file and a rename, so that a
// reader never sees half a file; Mode is the new file's permissions.
void WriteWholeFile(const std::string& Path, const std::string& Text, mode_t Mode, const String& What)
{
    const std::string temp = Path + ".tmp" + std::to_string(::getpid());
    auto fail = [&](int e) {
        std::remove(temp.c_str());
        throw EServiceInstall(u"Cannot write the " + What + u" " + UTF8ToString(Path) + u": " + UTF8ToString(OsError(e)));
    };
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, Mode);
    if (fd < 0)
        fail(errno);
    std::size_t done = 0;
    while (done < Text.size()) {
        const ssize_t n = ::write(fd, Text.data() + done, Text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : EIO;
            ::close(fd);
            fail(e);
        }
        done += static_cast<std::size_t>(n);
    }
    // The mode asked for, whatever the umask left of it.
    if (::fchmod(fd, Mode) != 0 || ::close(fd) != 0)
        fail(errno);
    if (std::rename(temp.c_str(), Path.c_str()) != 0)
        fail(errno);
}

} // namespace

void CheckRegistryWrite(Cardinal Result, const String& KeyPath)
{
    if (Result == 0)
        return;
    throw EServiceInstall(u"Cannot write the registry key HKEY_LOCAL_MACHINE" + KeyPath + u" to " +
                          UTF8ToString(RegistryFileName()) + u" (error " + UTF8ToString(std::to_string(Result)) + u")");
}

void TServiceApplication::Install(TService* Service)
{
    const std::string path = UnitFilePath(Service->GetName());
    const std::string exe = ExecutablePath();
    std::string envPath;
    std::string envText;
    if (!Service->GetEnvironmentNames().empty()) {
        std::vector<std::pair<std::string, std::optional<std::string>>> values;
        for (const std::string& name : Service->GetEnvironmentNames()) {
            const char* value = std::getenv(name.c_str());
            values.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
        envPath = EnvironmentFilePath(Service->GetName());
        envText = EnvironmentFileText(values);
    }
    const std::string text = UnitFileText(*Service, exe, envPath);
    // The service key a service manager keeps for each installed service;
    // the handlers that follow add their values to it. It comes before the
    // files: a registry that cannot be written leaves nothing installed.
    const String keyPath = ServicesKey + Service->GetName();
    // A first install that fails part way (a unit folder missing, say)
    // takes back what it wrote, as an uninstall would: a service left half
    // installed would look installed to the next one and to the operator.
    // Over an installed service, the failure leaves its entries as they are.
    HKEY key = nullptr;
    const bool installedBefore = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, key) == 0;
    if (installedBefore)
        RegCloseKey(key);
    try {
        CheckRegistryWrite(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, KEY_READ | KEY_WRITE, key), keyPath);
        const String display = Service->GetDisplayName();
        const String image = UTF8ToString(exe);
        Cardinal written = RegSetValueExW(key, u"DisplayName", REG_SZ,
            reinterpret_cast<const Byte*>(display.c_str()), static_cast<Cardinal>((display.size() + 1) * sizeof(Char)));
        if (written == 0)
            written = RegSetValueExW(key, u"ImagePath", REG_SZ, reinterpret_cast<const Byte*>(image.c_str()),
                static_cast<Cardinal>((image.size() + 1) * sizeof(Char)));
        RegCloseKey(key);
        CheckRegistryWrite(written, keyPath);
        // The environment may hold a server's password: its owner reads it only.
        if (!envPath.empty())
            WriteWholeFile(envPath, envText, 0600, u"environment file");
        WriteWholeFile(path, text, 0644, u"unit file");
        if (Service->AfterInstall)
            Service->AfterInstall(Service);
    } catch (...) {
        if (!installedBefore) {
            std::remove(path.c_str());
            if (!envPath.empty())
                std::remove(envPath.c_str());
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, keyPath);
            if (Service->AfterUninstall)
                Service->AfterUninstall(Service);
        }
        throw;
    }
    // The program runs from where it is now: a newcomer who installs from
    // the build tree sees that here.
    std::cout << "Installed " << path << ": it runs " << exe << " as the user "
              << UnitUserName(Service->GetName()) << ".\n";
    if (!envPath.empty())
        std::cout << "Its environment is in " << envPath << ".\n";
    std::cout << "Start it with: systemctl daemon-reload && systemctl enable --now "
              << StringToUTF8(Service->GetName()) << std::endl;
}

void TServiceApplication::Uninstall(TService* Service)
{
    const std::string path = UnitFilePath(Service->GetName());
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
        const int e = errno;
        throw EServiceInstall(u"Cannot remove the unit file " + UTF8ToString(path) + u": " + UTF8ToString(OsError(e)));
    }
    const std::string envPath = EnvironmentFilePath(Service->GetName());
    if (std::remove(envPath.c_str()) != 0 && errno != ENOENT) {
        const int e = errno;
        throw EServiceInstall(
            u"Cannot remove the environment file " + UTF8ToString(envPath) + u": " + UTF8ToString(OsError(e)));
    }
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, ServicesKey + Service->GetName());
    if (Service->AfterUninstall)
        Service->AfterUninstall(Service);
    std::cout << "Removed " << path << "." << std::endl;
}

namespace {

// The service thread is a thread object, as the service framework's own
// is: started through the run time's thread creation, so that the
// exception logger registers it with its creator like every thread object.
class TServiceThread : public TThread {
public:
    explicit TServiceThread(std::function<void()> body) : TThread(true), FBody(std::move(body)) { Start(); }
    ~TServiceThread() override { StopAndWait(); }
    String ClassName() const override { return u"TServiceThread"; }

protected:
    void Execute() override { FBody(); }

private:
    std::function<void()> FBody;
};

} // namespace

int TServiceApplication::RunService(TService* Service)
{
    const bool console = FCommandLine.Mode == TServiceMode::Console;
    Service->SetConsole(console);
    Service->SetRunLimit(FCommandLine.Runs);
    Service->SetHandlesSignals(true);
    EnsureWakePipe();
    StopSignalled = 0;
    StopSignalSeen = 0;
    DrainPipe(MainWakePipe[0]);
    struct sigaction action { };
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction oldTerm {
    }, oldInt{};
    sigaction(SIGTERM, &action, &oldTerm);
    sigaction(SIGINT, &action, &oldInt);

    // Every request reaches the service thread through ProcessRequests.
    // This thread waits for it to end; on a stop request it has the service
    // interrupt work that would not see the request soon, and a service
    // thread still busy the grace later is overdue.
    std::atomic<bool> finished{false};
    TServiceThread worker([&] {
        // Also when the service's own exception slot lets an exception
        // out: this thread must not wait for an end that never comes.
        struct TFinishedOnExit {
            std::atomic<bool>& Finished;
            ~TFinishedOnExit()
            {
                Finished = true;
                Wake();
            }
        } finishedOnExit{finished};
        Service->Execute([&] {
            if (!console)
                NotifyServiceManager("READY=1");
        });
    });
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    bool overdue = false;
    while (!finished) {
        int wait = 1000;
        if (deadline)
            wait = static_cast<int>(std::clamp<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count(), 0, 1000));
        WaitOnPipe(MainWakePipe[0], wait);
        if (finished)
            break;
        if (!deadline && Service->StopRequested()) {
            deadline = Clock::now() + std::chrono::milliseconds(FStopGrace);
            if (Service->OnStopRequest) {
                try {
                    Service->OnStopRequest(Service);
                } catch (...) {
                    // Only a help for a quicker stop: the stop goes on
                    // without it.
                }
            }
        }
        if (deadline && !overdue && Clock::now() >= *deadline) {
            overdue = true;
            StopOverdueAction.load()(Service);
        }
    }
    worker.WaitFor();
    if (!console)
        NotifyServiceManager("STOPPING=1");

    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGINT, &oldInt, nullptr);
    Service->SetHandlesSignals(false);
    StopSignalled = 0;
    if (std::exception_ptr fatal = worker.GetFatalException())
        std::rethrow_exception(fatal);
    return Service->GetExitCode();
}

int TServiceApplication::Run()
{
    if (FCommandLine.Mode == TServiceMode::Help) {
        std::string program = ExecutablePath();
        program = program.substr(program.find_last_of('/') + 1);
        std::cout << UsageText(program.empty() ? StringToUTF8(FTitle) : program);
        return 0;
    }
    TService* service = FindService();
    if (service == nullptr)
        throw EServiceUsage(u"The application has no service");
    switch (FCommandLine.Mode) {
    case TServiceMode::Install:
    case TServiceMode::Uninstall:
        try {
            if (FCommandLine.Mode == TServiceMode::Install)
                Install(service);
            else
                Uninstall(service);
        } catch (const Exception& E) {
            std::cerr << StringToUTF8(E.GetMessage()) << std::endl;
            return 1;
        }
        return 0;
    default:
        return RunService(service);
    }
}

// ---------------------------------------------------------------------------
// Process services

std::string ExecutablePath()
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    return std::string(buf, static_cast<std::size_t>(n));
}

bool NotifyServiceManager(const std::string& State)
{
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    if (socketPath == nullptr || *socketPath == 0)
        return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t len = std::strlen(socketPath);
    if ((socketPath[0] != '/' && socketPath[0] != '@') || len >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, socketPath, len);
    if (socketPath[0] == '@')
        addr.sun_path[0] = 0; // an abstract socket name
    const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const ssize_t sent =
        ::sendto(fd, State.data(), State.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), addrLen);
    ::close(fd);
    return sent == static_cast<ssize_t>(State.size());
}

