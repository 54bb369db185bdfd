// A Python test peer (a script of tests/peers/) run as a child process for
// one test: it listens on 127.0.0.1 at a free port and prints the port as
// its first line. The peer ends with the object. Tests skip when no Python
// with the module they need is installed.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace peertest {

// A file of the source tree, named from its root (e.g. "scripts/x.py").
// __FILE__ is not enough: a compiler cache that shares objects between
// checkouts hands the compiler paths relative to the build folder, and a
// test runs in another folder. The root is then looked for above the
// working folder and above the test program, both inside the checkout.
inline std::filesystem::path SourcePath(const std::filesystem::path& fromRoot)
{
    namespace fs = std::filesystem;
    const fs::path self(__FILE__); // <root>/pallixlog/tests/PythonPeer.h
    if (self.is_absolute()) return self.parent_path().parent_path().parent_path() / fromRoot;
    std::error_code ignored;
    const fs::path starts[] = {fs::current_path(ignored), fs::read_symlink("/proc/self/exe", ignored).parent_path()};
    for (const fs::path& start : starts)
        for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
            if (fs::exists(dir / "pallixlog" / "tests" / "PythonPeer.h", ignored)) return dir / fromRoot;
            if (dir == dir.root_path()) break;
        }
    return fromRoot;
}

inline std::filesystem::path PeerScript(const char* name)
{
    return SourcePath(std::filesystem::path("pallixlog") / "tests" / "peers" / name);
}

inline int RunQuietly(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first Python that can import the module; empty when none can.
inline std::string FindPython(const std::string& module)
{
    for (const char* candidate : {"/usr/bin/python3", "python3"})
        if (RunQuietly({candidate, "-c", "import " + module}) == 0) return candidate;
    return {};
}

class Peer {
public:
    Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { Stop(); }

    // Starts the script; false (with the reason in Error) when it did not
    // report its port within ten seconds.
    bool Start(const std::string& python, const std::filesystem::path& script, const std::vector<std::string>& args)
    {
        int out[2];
        if (pipe(out) != 0) return Fail("pipe");
        std::vector<std::string> all{python, "-u", script.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (const std::string& a : all) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            pid_ = 0;
            return Fail("spawn");
        }
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        // The bound only keeps a peer that never starts from holding the
        // test: a busy machine may take seconds to start Python.
        while (line.find('\n') == std::string::npos && poll(&p, 1, 120000) > 0) {
            char buf[64];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        close(out[0]);
        Port = std::atoi(line.c_str());
        return Port > 0 || Fail("no port: " + line);
    }

    void Stop()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = 0;
    }

    int Port = 0;
    std::string Error;

private:
    bool Fail(const std::string& why)
    {
        Error = why;
        return false;
    }
    pid_t pid_ = 0;
};

inline std::string ReadAll(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteAll(const std::filesystem::path& file, const std::string& bytes)
{
    std::ofstream(file, std::ios::binary) << bytes;
}

// A fresh folder under the system's temporary folder, removed at the end.
class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kvx-web-XXXXXX").string();
        Path = mkdtemp(pattern.data());
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(Path, ec);
    }
    std::filesystem::path Path;
};

} // namespace peertest
