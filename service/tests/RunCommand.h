// The service tests' way to run the built executable: a shell command whose
// standard output (and whatever the command sends there) is collected with
// its exit code. A command still running at its bound is a failure of its
// test, not a hang of the whole suite: it is killed with everything it
// started, and its output ends with where its processes stood.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace servicetest {

struct TRun {
    int ExitCode = -1;
    std::string Output;
    // The command was still running at its bound and was killed.
    bool TimedOut = false;
};

// Where each thread of the process Pid stands, by gdb where there is one;
// empty without it.
inline std::string ThreadStacksOf(pid_t Pid)
{
    const std::string Command = "command -v gdb >/dev/null && timeout 120 gdb -p " + std::to_string(Pid) +
                                " -batch -ex 'thread apply all bt 30' 2>&1 | grep -E '^(Thread|#)'";
    std::string Text;
    if (FILE* P = ::popen(Command.c_str(), "r")) {
        char Buffer[4096];
        while (std::size_t Got = std::fread(Buffer, 1, sizeof Buffer, P))
            Text.append(Buffer, Got);
        ::pclose(P);
    }
    return Text;
}

// Runs Command through the shell, waiting at most BoundSeconds for it to
// end (its output to close); ExitCode stays -1 when it could not be started
// or did not exit normally. The bound is one only a hang reaches: a run of
// the sanitized service that delivers its reports took over 300 s on two
// cores that the rest of a busy machine shared.
inline TRun RunCommand(const std::string& Command, int BoundSeconds = 1200)
{
    TRun Run;
    int Pipe[2];
    if (::pipe2(Pipe, O_CLOEXEC) != 0)
        return Run;
    const pid_t Pid = ::fork();
    if (Pid == 0) {
        // Only calls that do not allocate: another thread of this process
        // may have held the allocator's lock at the fork. A group of its
        // own, so that the bound ends what the command started, too.
        ::setpgid(0, 0);
        ::dup2(Pipe[1], STDOUT_FILENO);
        ::execl("/bin/sh", "sh", "-c", Command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(Pipe[1]);
    if (Pid < 0) {
        ::close(Pipe[0]);
        return Run;
    }
    ::setpgid(Pid, Pid);
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(BoundSeconds);
    char Buffer[4096];
    for (;;) {
        const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
        if (Left.count() <= 0) {
            Run.TimedOut = true;
            break;
        }
        pollfd Wait{Pipe[0], POLLIN, 0};
        const int Ready = ::poll(&Wait, 1, static_cast<int>(Left.count()));
        if (Ready < 0 && errno == EINTR)
            continue;
        if (Ready <= 0)
            continue;
        const ssize_t Got = ::read(Pipe[0], Buffer, sizeof Buffer);
        if (Got < 0 && errno == EINTR)
            continue;
        if (Got <= 0)
            break;
        Run.Output.append(Buffer, static_cast<std::size_t>(Got));
    }
    ::close(Pipe[0]);
    if (Run.TimedOut) {
        Run.Output += "\n--- still running after " + std::to_string(BoundSeconds) + " s; its processes then ---\n";
        const std::string List = "pgrep -g " + std::to_string(Pid);
        if (FILE* P = ::popen(List.c_str(), "r")) {
            long Member = 0;
            while (std::fscanf(P, "%ld", &Member) == 1)
                Run.Output += "process " + std::to_string(Member) + ":\n" + ThreadStacksOf(static_cast<pid_t>(Member));
            ::pclose(P);
        }
        ::kill(-Pid, SIGKILL);
    }
    int Status = 0;
    while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
    Run.ExitCode = !Run.TimedOut && WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    return Run;
}

}  // namespace servicetest
