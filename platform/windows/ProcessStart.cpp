// The command-line start of a program (see ProcessStart.h).
#include "windows/ProcessStart.h"

#include "rtl/CodePages.h"
#include "rtl/HoldOff.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <cerrno>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

THoldOffMutex& HookLock()
{
    static THoldOffMutex lock;
    return lock;
}

TProcessStartHook& Hook()
{
    static TProcessStartHook hook;
    return hook;
}

bool IsBlank(Char c) { return c == u' ' || c == u'\t'; }

} // namespace

std::vector<String> CommandLineToArgs(const String& commandLine)
{
    std::vector<String> args;
    std::size_t i = 0;
    const std::size_t n = commandLine.size();
    while (i < n && IsBlank(commandLine[i])) ++i;
    if (i >= n) return args;

    // The program name: quoted up to the next quote, else up to a blank.
    String program;
    if (commandLine[i] == u'"') {
        ++i;
        while (i < n && commandLine[i] != u'"') program += commandLine[i++];
        if (i < n) ++i;
    } else {
        while (i < n && !IsBlank(commandLine[i])) program += commandLine[i++];
    }
    args.push_back(std::move(program));

    for (;;) {
        while (i < n && IsBlank(commandLine[i])) ++i;
        if (i >= n) break;
        String arg;
        bool quoted = false;
        while (i < n && (quoted || !IsBlank(commandLine[i]))) {
            if (commandLine[i] == u'\\') {
                std::size_t slashes = 0;
                while (i < n && commandLine[i] == u'\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && commandLine[i] == u'"') {
                    arg.append(slashes / 2, u'\\');
                    if (slashes % 2 == 1) {
                        arg += u'"';
                        ++i;
                    }
                    // An even count leaves the quote to the code below.
                } else {
                    arg.append(slashes, u'\\');
                }
                continue;
            }
            if (commandLine[i] == u'"') {
                if (quoted && i + 1 < n && commandLine[i + 1] == u'"') {
                    arg += u'"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += commandLine[i++];
        }
        args.push_back(std::move(arg));
    }
    return args;
}

void SetProcessStartHook(TProcessStartHook hook)
{
    std::lock_guard<THoldOffMutex> g(HookLock());
    Hook() = std::move(hook);
}

bool CreateProcessW(const String& commandLine)
{
    const std::vector<String> args = CommandLineToArgs(commandLine);
    if (args.empty() || args[0].empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    TProcessStartHook hook;
    {
        std::lock_guard<THoldOffMutex> g(HookLock());
        hook = Hook();
    }
    if (hook) return hook(args);

    std::vector<std::string> bytes;
    bytes.reserve(args.size());
    for (const String& arg : args) bytes.push_back(StringToUTF8(arg));
    std::vector<char*> argv;
    for (std::string& arg : bytes) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int err = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (err != 0) {
        SetLastError(ErrnoToOSError(err));
        return false;
    }
    // Nobody waits for the program; this keeps it from lingering as a
    // zombie once it ends.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}
