// The private PostgreSQL server of tests and benchmarks (see PgCluster.h).
//
// Children (initdb, cp, postgres) are made with fork and exec. Everything a
// child needs (argument vectors, the log file's name) is prepared before the
// fork, because after it only async-signal-safe calls are allowed in a
// threaded process. Descriptors are opened close-on-exec, so that no server
// holds a lock of the test process.
#include "oledb/PgCluster.h"

#include "rtl/Exceptions.h"
#include "rtl/Utf.h"

#include <algorithm>
#include <atomic>
#include <cassert>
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
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

std::atomic<int> InitdbRuns{0};

// Held (flock) by the process that owns a cluster folder for as long as the
// folder lives; made under another name and renamed into place once locked,
// so that a folder with this file and a free lock has lost its owner.
constexpr const char* OwnerLockName = "owner.lock";
constexpr const char* StampName = "template.stamp";
constexpr const char* FolderPrefix = "kvx-pg-";

// initdb's options. A throw-away cluster: no fsync, trust for everyone (it
// listens only on a socket in its own folder).
const std::vector<std::string>& InitdbOptions()
{
    static const std::vector<std::string> options{"-U", TPgCluster::UserName, "-A", "trust", "-E", "UTF8",
                                                  "--no-locale", "--no-sync", "--no-instructions"};
    return options;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Changes when the file is replaced or rewritten (a package upgrade).
std::string FileIdentity(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return "missing";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// What a data folder holds, in short. A copy cut short, or a file removed or
// truncated since the stamp was written, changes it.
std::string Manifest(const fs::path& dir)
{
    std::error_code ec;
    std::uintmax_t entries = 0, bytes = 0;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        ++entries;
        const fs::file_status st = it->symlink_status(ec);
        if (!ec && fs::is_regular_file(st))
            bytes += it->file_size(ec);
    }
    if (ec || entries == 0)
        return "unreadable";
    return "entries " + std::to_string(entries) + " bytes " + std::to_string(bytes) + "\n";
}

// Whether a server listens on the socket (a folder whose owner is gone but
// whose server still runs is left alone).
bool ServerAnswers(const fs::path& socketPath)
{
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string p = socketPath.string();
    if (p.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return answers;
}

// Removes the cluster folders (and half-built templates) of processes that
// died before they could: those whose owner lock is free. Folders made by
// another account, or with no owner lock yet, are not touched.
void RemoveAbandonedFolders(const fs::path& scratch, int port)
{
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(scratch, ec)) {
        if (e.path().filename().string().rfind(FolderPrefix, 0) != 0)
            continue;
        std::error_code sec;
        if (!fs::is_directory(e.symlink_status(sec)))
            continue;
        const int fd = open((e.path() / OwnerLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        struct stat st {};
        if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            !ServerAnswers(e.path() / (".s.PGSQL." + std::to_string(port))))
            fs::remove_all(e.path(), sec);
        close(fd);
    }
}

// The lock file beside the template: shared while copying it, exclusive
// while building or replacing it. Released by the kernel when the process
// dies, so a killed test never blocks the others.
class TTemplateLock {
public:
    explicit TTemplateLock(const std::string& path)
        : FFd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        if (FFd < 0)
            Fail("cannot open " + path + ": " + std::strerror(errno));
    }
    TTemplateLock(const TTemplateLock&) = delete;
    TTemplateLock& operator=(const TTemplateLock&) = delete;
    ~TTemplateLock() { close(FFd); }
    // Shared to exclusive is not atomic: the caller looks again after it.
    void Lock(int how)
    {
        while (flock(FFd, how) != 0)
            if (errno != EINTR)
                Fail("cannot lock the template cluster: " + std::string(std::strerror(errno)));
    }

private:
    int FFd;
};

}  // namespace

int TPgCluster::GetInitdbRuns() { return InitdbRuns.load(); }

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
    const std::string path = program.front() == '/' ? program : FBinDir + "/" + program;
    const bool drop = FDropPrivileges;
    const uid_t uid = FUid;
    const gid_t gid = FGid;
    const pid_t parent = getpid();

    pid_t pid = fork();
    if (pid < 0)
        Fail("fork failed: " + std::string(std::strerror(errno)));
    if (pid == 0) {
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
        // The server goes down with the thread that started it, even when
        // that thread dies without running any destructor. Set after the
        // change of user, which clears it.
        prctl(PR_SET_PDEATHSIG, SIGQUIT);
        if (getppid() != parent)
            _exit(126);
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

std::string TPgCluster::ReadLog(const std::string& logFile) const { return ReadFile(logFile); }

std::string TPgCluster::MakeOwnedFolder(const std::string& scratch, int& ownerLock)
{
    std::string dir = (fs::path(scratch) / (std::string(FolderPrefix) + "XXXXXX")).string();
    if (!mkdtemp(dir.data()))
        Fail("cannot make a temporary folder in " + scratch + ": " + std::strerror(errno));
    const std::string fresh = dir + "/.owner-new";
    const int fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || rename(fresh.c_str(), (dir + "/" + OwnerLockName).c_str()) != 0 ||
        (FDropPrivileges && chown(dir.c_str(), FUid, FGid) != 0)) {
        const std::string why = std::strerror(errno);
        if (fd >= 0)
            close(fd);
        std::error_code ec;
        fs::remove_all(dir, ec);
        Fail("cannot prepare the cluster folder " + dir + ": " + why);
    }
    ownerLock = fd;
    return dir;
}

void TPgCluster::BuildTemplate(const std::string& scratch, const std::string& stampHead)
{
    assert(!FDir.empty() && !FTemplateDir.empty());
    int lock = -1;
    const std::string build = MakeOwnedFolder(scratch, lock);
    try {
        const std::string log = FDir + "/server.log";
        std::vector<std::string> args{"-D", build + "/data"};
        args.insert(args.end(), InitdbOptions().begin(), InitdbOptions().end());
        ++InitdbRuns;
        const int rc = RunAndWait("initdb", args, log);
        if (rc != 0)
            Fail("initdb failed (" + std::to_string(rc) + "):\n" + ReadLog(log));
        // The stamp goes in last: a template without a matching one is
        // never used.
        {
            std::ofstream out(build + "/" + StampName, std::ios::binary | std::ios::trunc);
            out << stampHead << Manifest(build + "/data");
            out.close();
            if (!out)
                Fail("cannot write the template's stamp in " + build);
        }
        // Only an unsound template is here (the caller holds the exclusive
        // lock and has looked); it goes so that the new one can take its name.
        std::error_code ec;
        fs::remove_all(FTemplateDir, ec);
        unlink((build + "/" + OwnerLockName).c_str());
        if (rename(build.c_str(), FTemplateDir.c_str()) != 0)
            Fail("cannot put the template cluster in place: " + std::string(std::strerror(errno)));
        close(lock);
    } catch (...) {
        std::error_code ec;
        fs::remove_all(build, ec);
        close(lock);
        throw;
    }
}

void TPgCluster::CopyTemplate(const std::string& scratch, const std::string& dataDir)
{
    // Everything that shapes what initdb writes. The stamp holds it in full;
    // the folder's name only tells keys apart.
    std::string options;
    for (const std::string& o : InitdbOptions())
        options += " " + o;
    const std::string stampHead = "kvx postgres template 1\nprograms " + FBinDir + "\ninitdb " +
                                  FileIdentity(FBinDir + "/initdb") + "\npostgres " +
                                  FileIdentity(FBinDir + "/postgres") + "\noptions" + options + "\nowner " +
                                  std::to_string(FUid) + ":" + std::to_string(FGid) + "\nTZ " + EnvOr("TZ", "") +
                                  "\n";
    char name[64];
    std::snprintf(name, sizeof name, "kvx-pgtemplate-%016zx", std::hash<std::string>{}(stampHead));
    FTemplateDir = (fs::path(scratch) / name).string();

    const uid_t owner = FUid;
    const auto sound = [&] {
        struct stat st {};
        const std::string stamp = FTemplateDir + "/" + StampName;
        return lstat(FTemplateDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner &&
               lstat(stamp.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
               ReadFile(stamp) == stampHead + Manifest(FTemplateDir + "/data");
    };
    TTemplateLock lock((fs::path(scratch) / (std::string(name) + ".lock")).string());
    lock.Lock(LOCK_SH);
    if (!sound()) {
        lock.Lock(LOCK_EX);
        if (!sound())
            BuildTemplate(scratch, stampHead);
    }
    const std::string log = FDir + "/server.log";
    const std::string cp = fs::exists("/bin/cp") ? "/bin/cp" : "/usr/bin/cp";
    // As the cluster's user, so the copy is that user's; -a keeps the data
    // folder's 0700, without which the server refuses to start.
    const int rc = RunAndWait(cp, {"-a", FTemplateDir + "/data", dataDir}, log);
    if (rc != 0)
        Fail("cannot copy the template cluster (" + std::to_string(rc) + "):\n" + ReadLog(log));
}

void TPgCluster::Start()
{
    if (IsRunning())
        return;
    FBinDir = FindServerBinaries();
    if (FBinDir.empty())
        Fail("PostgreSQL server programs not found (set KVX_PG_BINDIR)");

    FDropPrivileges = geteuid() == 0;
    FUid = geteuid();
    FGid = getegid();
    if (FDropPrivileges) {
        // getpwnam_r: clusters may start on several threads at once.
        const std::string user = EnvOr("KVX_PG_USER", "nobody");
        passwd pwd {};
        passwd* pw = nullptr;
        std::vector<char> buf(16384);
        if (getpwnam_r(user.c_str(), &pwd, buf.data(), buf.size(), &pw) != 0 || !pw)
            Fail("no account \"" + user + "\" to run PostgreSQL as");
        FUid = pw->pw_uid;
        FGid = pw->pw_gid;
    }

    const std::string scratch = FScratchDir.empty() ? fs::temp_directory_path().string() : FScratchDir;
    RemoveAbandonedFolders(scratch, GetPort());
    FDir = MakeOwnedFolder(scratch, FOwnerLock);
    try {
        CopyTemplate(scratch, FDir + "/data");
        LaunchServer();
    } catch (...) {
        Stop();
        throw;
    }
}

void TPgCluster::HaltImmediately()
{
    if (FPid <= 0)
        return;
    // SIGQUIT is the immediate shutdown: no checkpoint, clients cut off.
    kill(FPid, SIGQUIT);
    int status = 0;
    while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    FPid = -1;
}

void TPgCluster::Restart()
{
    if (IsRunning() || FDir.empty())
        return;
    // The pid file's status line is how LaunchServer sees readiness: none
    // may be left from the server that went.
    std::error_code ignored;
    fs::remove(fs::path(FDir) / "data" / "postmaster.pid", ignored);
    LaunchServer();
}

void TPgCluster::LaunchServer()
{
    {
        const std::string log = FDir + "/server.log";
        const std::string data = FDir + "/data";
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
    // Only now: a free lock on a folder still there would mark it abandoned.
    if (FOwnerLock >= 0) {
        close(FOwnerLock);
        FOwnerLock = -1;
    }
}

String TPgCluster::GetOdbcConnectionString() const
{
    std::string driver = FindOdbcDriver();
    if (driver.empty())
        driver = "{PostgreSQL Unicode}";
    // A server name beginning with "/" is the folder of the socket. Booleans
    // come as Booleans, not as the driver's default single characters. No
    // driver logs: the system's driver entry may switch them on, and then
    // every connecting process leaves a file of its own in /tmp.
    return UTF8ToString("Driver=" + driver + ";Servername=" + FDir + ";Port=" + std::to_string(GetPort()) +
                        ";Database=" + DatabaseName + ";Uid=" + UserName + ";Pwd=;BoolsAsChar=0;CommLog=0;Debug=0;");
}
