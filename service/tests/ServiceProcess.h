// The service tests' way to run the built executable in the background and
// wait for it: its output goes to a file, every wait has a bound, and a
// process still running when its test ends is killed. A test that waits on
// such a process without a bound would hang in place of failing when the
// process never gets where the test expects it.
#pragma once

#include "DemoSiteTest.h"
#include "RunCommand.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace servicetest {

// Polls Condition until it holds or the bound passes; the bound only ends a
// test that would otherwise hang (a sanitized service on two busy cores
// runs some ten times slower than on a quiet machine).
inline bool WaitUntil(const std::function<bool()>& Condition, int BoundSeconds = 900)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(BoundSeconds);
    while (!Condition()) {
        if (std::chrono::steady_clock::now() > Deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A service process started in the background, its output in a file.
struct TServiceProcess {
    pid_t Pid = -1;
    std::string Log;
    int Status = -1;

    void Start(const std::string& Command, const std::string& LogFile)
    {
        Log = LogFile;
        // Made before the fork: the child of a process with threads may
        // only exec, since another thread may have held the allocator's
        // lock at the fork.
        const std::string Shell =
            "exec env " + Command + " >" + BvTest::ShellQuote(LogFile) + " 2>&1 </dev/null";
        Pid = ::fork();
        if (Pid == 0) {
            ::execl("/bin/sh", "sh", "-c", Shell.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // Whether it ended (its status kept).
    bool Ended()
    {
        if (Pid <= 0)
            return true;
        int S = 0;
        if (::waitpid(Pid, &S, WNOHANG) == Pid) {
            Status = S;
            Pid = -1;
            return true;
        }
        return false;
    }
    bool ExitedNormally() const { return WIFEXITED(Status); }
    int ExitCode() const { return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1; }
    std::string Output() const
    {
        std::ifstream In(Log);
        return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    }
    // Its output and, while it runs, where each of its threads stands (by
    // gdb, where there is one): what a failed wait for it shows, since a
    // process that never got where the test waited is seldom caught again.
    std::string OutputAndStacks() const
    {
        std::string Text = Output();
        if (Pid <= 0)
            return Text;
        Text += "\n--- the process's threads when the wait gave up ---\n" + ThreadStacksOf(Pid);
        return Text;
    }
    ~TServiceProcess()
    {
        if (Pid > 0) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, nullptr, 0);
        }
    }
};

} // namespace servicetest
