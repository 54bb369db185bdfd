// The service tests' way to run the built executable: a shell command whose
// standard output (and whatever the command sends there) is collected with
// its exit code.
#pragma once

#include <cstdio>
#include <string>

#include <sys/wait.h>

namespace servicetest {

struct TRun {
    int ExitCode = -1;
    std::string Output;
};

// Runs Command through the shell; ExitCode stays -1 when it could not be
// started or did not exit normally.
inline TRun RunCommand(const std::string& Command)
{
    TRun Run;
    FILE* Pipe = ::popen(Command.c_str(), "r");
    if (Pipe == nullptr)
        return Run;
    char Buffer[4096];
    while (std::size_t Got = std::fread(Buffer, 1, sizeof Buffer, Pipe))
        Run.Output.append(Buffer, Got);
    const int Status = ::pclose(Pipe);
    Run.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    return Run;
}

}  // namespace servicetest
