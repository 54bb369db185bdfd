// The private PostgreSQL server of tests and benchmarks (see PgCluster.h).
//
// Children are made with fork and exec. Everything a child needs (argument
// vectors, the log file's name) is prepared before the fork, because after
// it only async-signal-safe calls are allowed in a threaded process.
#include "oledb/PgCluster.h"

#include "rtl/Exceptions.h"
#include "rtl/Utf.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string EnvOr(const char* name, const std::string& fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

[[noreturn]] void Fail(const std::string& what) { throw Exception(UTF8ToString(what)); }

}  // namespace

std::string TPgCluster::FindServerBinaries()
{
    std::string dir = EnvOr("KVX_PG_BINDIR", "");
    if (!dir.empty())
        return fs::exists(fs::path(dir) / "initdb") ? dir : std::string();
    std::error_code ec;
    std::vector<std::pair<int, std::string>> found;
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string version = e.path().filename().string();
        if (fs::exists(e.path() / "bin" / "initdb") && !version.empty() &&
            std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; }))
            found.emplace_back(std::stoi(version), (e.path() / "bin").string());
    }
    if (found.empty())
        return {};
    return std::max_element(found.begin(), found.end())->second;
}

std::string TPgCluster::FindOdbcDriver()
{
    std::string driver = EnvOr("KVX_PSQLODBC", "");
    if (!driver.empty())
        return fs::exists(driver) ? driver : std::string();
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu/odbc", "/usr/lib/aarch64-linux-gnu/odbc", "/usr/lib/odbc",
                            "/usr/lib64", "/usr/local/lib"}) {
        fs::path p = fs::path(dir) / "psqlodbcw.so";
        if (fs::exists(p))
            return p.string();
    }
    return {};
}

TPgCluster::~TPgCluster()
{
    try {
        Stop();
    } catch (...) {
        // A destructor must not throw; the folder may stay behind.
    }
}

pid_t TPgCluster::Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& logFile)
{
    std::vector<std::string> all;
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string path = FBinDir + "/" + program;
    const bool drop = FDropPrivileges;
    const uid_t uid = FUid;
    const gid_t gid = FGid;
    const pid_t parent = getpid();

    pid_t pid = fork();
    if (pid < 0)
        Fail("fork failed: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        // The server goes down with the thread that started it, even when
        // that thread dies without running any destructor.
        prctl(PR_SET_PDEATHSIG, SIGQUIT);
        if (getppid() != parent)
            _exit(126);
        int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, 0);
            close(devnull);
        }
        if (drop && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(125);
        if (chdir(FDir.c_str()) != 0)
            _exit(124);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

int TPgCluster::RunAndWait(const std::string& program, const std::vector<std::string>& args,
                           const std::string& logFile)
{
    pid_t pid = Spawn(program, args, logFile);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string TPgCluster::ReadLog(const std::string& logFile) const
{
    std::ifstream in(logFile);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void TPgCluster::Start()
{
    if (IsRunning())
        return;
    FBinDir = FindServerBinaries();
    if (FBinDir.empty())
        Fail("PostgreSQL server programs not found (set KVX_PG_BINDIR)");

    FDropPrivileges = geteuid() == 0;
    if (FDropPrivileges) {
        const std::string user = EnvOr("KVX_PG_USER", "nobody");
        const passwd* pw = getpwnam(user.c_str());
        if (!pw)
            Fail("no account \"" + user + "\" to run PostgreSQL as");
        FUid = pw->pw_uid;
        FGid = pw->pw_gid;
    }

    std::string tmpl = (fs::temp_directory_path() / "kvx-pg-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        Fail("cannot make a temporary folder: " + std::string(std::strerror(errno)));
    FDir = tmpl;
    try {
        if (FDropPrivileges && chown(FDir.c_str(), FUid, FGid) != 0)
            Fail("cannot hand the cluster folder over: " + std::string(std::strerror(errno)));
        const std::string log = FDir + "/server.log";
        const std::string data = FDir + "/data";
        // fsync off and no TCP: a throw-away cluster, reachable only here.
        int rc = RunAndWait("initdb", {"-D", data, "-U", UserName, "-A", "trust", "-E", "UTF8", "--no-locale",
                                       "--no-sync", "--no-instructions"},
                            log);
        if (rc != 0)
            Fail("initdb failed (" + std::to_string(rc) + "):\n" + ReadLog(log));
        FPid = Spawn("postgres", {"-D", data, "-k", FDir, "-p", std::to_string(GetPort()), "-c", "listen_addresses=",
                                  "-c", "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off",
                                  "-c", "max_connections=40", "-c", "log_min_messages=warning"},
                     log);
        // Ready when the pid file's status line says so.
        const fs::path pidFile = fs::path(data) / "postmaster.pid";
        for (int step = 0;; ++step) {
            int status = 0;
            if (waitpid(FPid, &status, WNOHANG) == FPid) {
                FPid = -1;
                Fail("PostgreSQL did not start:\n" + ReadLog(log));
            }
            std::ifstream in(pidFile);
            std::string line, last;
            while (std::getline(in, line))
                if (!line.empty())
                    last = line;
            if (last.find("ready") != std::string::npos)
                break;
            if (step > 600)
                Fail("PostgreSQL did not become ready:\n" + ReadLog(log));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (...) {
        Stop();
        throw;
    }
}

void TPgCluster::Stop()
{
    if (FPid > 0) {
        // SIGINT is the fast shutdown: clients are disconnected, no waiting.
        kill(FPid, SIGINT);
        int status = 0;
        while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
        }
        FPid = -1;
    }
    if (!FDir.empty()) {
        std::error_code ec;
        fs::remove_all(FDir, ec);
        FDir.clear();
    }
}

String TPgCluster::GetOdbcConnectionString() const
{
    std::string driver = FindOdbcDriver();
    if (driver.empty())
        driver = "{PostgreSQL Unicode}";
    // A server name beginning with "/" is the folder of the socket. Booleans
    // come as Booleans, not as the driver's default single characters.
    return UTF8ToString("Driver=" + driver + ";Servername=" + FDir + ";Port=" + std::to_string(GetPort()) +
                        ";Database=" + DatabaseName + ";Uid=" + UserName + ";Pwd=;BoolsAsChar=0;");
}
