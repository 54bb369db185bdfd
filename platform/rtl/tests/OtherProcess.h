// Runs a file step in a child process, as another program would, for the
// tests of share modes: they hold between processes, never within one.
#pragma once

#include "rtl/Streams.h"
#include "rtl/SysServices.h"

#include <functional>

#include <sys/wait.h>
#include <unistd.h>

// 0 when the step succeeded, 1 when a sharing violation refused it, 2 for
// any other outcome; -1 when the child could not be run.
inline int StepInOtherProcess(const std::function<void()>& step)
{
    const pid_t child = ::fork();
    if (child == 0) {
        int code = 2;
        try {
            step();
            code = 0;
        } catch (const EFOpenError&) {
            code = GetLastError() == ERROR_SHARING_VIOLATION ? 1 : 2;
        } catch (const EFCreateError&) {
            code = GetLastError() == ERROR_SHARING_VIOLATION ? 1 : 2;
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
