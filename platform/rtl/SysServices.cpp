#include "rtl/SysServices.h"

#include "rtl/CharClass.h"
#include "rtl/HoldOff.h"
#include "rtl/Paths.h"
#include "rtl/Utf.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

thread_local Cardinal t_lastError = 0;

struct ErrorText {
    Cardinal code;
    const char16_t* text;
};

// The system's English texts, without the final period.
constexpr ErrorText kErrorTexts[] = {
    {ERROR_SUCCESS, u"The operation completed successfully"},
    {ERROR_INVALID_FUNCTION, u"Incorrect function"},
    {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified"},
    {ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified"},
    {ERROR_TOO_MANY_OPEN_FILES, u"The system cannot open the file"},
    {ERROR_ACCESS_DENIED, u"Access is denied"},
    {ERROR_INVALID_HANDLE, u"The handle is invalid"},
    {ERROR_NOT_ENOUGH_MEMORY, u"Not enough storage is available to process this command"},
    {ERROR_INVALID_DRIVE, u"The system cannot find the drive specified"},
    {ERROR_NOT_SAME_DEVICE, u"The system cannot move the file to a different disk drive"},
    {ERROR_WRITE_PROTECT, u"The media is write protected"},
    {ERROR_NOT_READY, u"The device is not ready"},
    {ERROR_SHARING_VIOLATION,
     u"The process cannot access the file because it is being used by another process"},
    {ERROR_HANDLE_DISK_FULL, u"The disk is full"},
    {ERROR_NOT_SUPPORTED, u"The request is not supported"},
    {ERROR_BAD_NETPATH, u"The network path was not found"},
    {ERROR_FILE_EXISTS, u"The file exists"},
    {ERROR_INVALID_PARAMETER, u"The parameter is incorrect"},
    {ERROR_BROKEN_PIPE, u"The pipe has been ended"},
    {ERROR_DISK_FULL, u"There is not enough space on the disk"},
    {ERROR_INSUFFICIENT_BUFFER, u"The data area passed to a system call is too small"},
    {ERROR_INVALID_NAME, u"The filename, directory name, or volume label syntax is incorrect"},
    {ERROR_DIR_NOT_EMPTY, u"The directory is not empty"},
    {ERROR_BUSY, u"The requested resource is in use"},
    {ERROR_ALREADY_EXISTS, u"Cannot create a file when that file already exists"},
    {ERROR_FILENAME_EXCED_RANGE, u"The filename or extension is too long"},
    {ERROR_DIRECTORY, u"The directory name is invalid"},
    {ERROR_NOT_FOUND, u"Element not found"},
    {ERROR_TIMEOUT, u"This operation returned because the timeout period expired"},
};

std::atomic<Int64> g_tickShift{0};

Int64 MonotonicMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> CommandLine()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

} // namespace

Cardinal GetLastError() { return t_lastError; }

void SetLastError(Cardinal code) { t_lastError = code; }

Cardinal ErrnoToOSError(int err)
{
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    default: return ERROR_APPLICATION_BIT | static_cast<Cardinal>(err);
    }
}

Cardinal SetLastErrorFromErrno()
{
    Cardinal code = ErrnoToOSError(errno);
    SetLastError(code);
    return code;
}

String SysErrorMessage(Cardinal code)
{
    for (const ErrorText& e : kErrorTexts)
        if (e.code == code) return e.text;
    if ((code & ERROR_APPLICATION_BIT) != 0 && (code & ~ERROR_APPLICATION_BIT) < 0x10000) {
        char buf[256];
        const char* text = strerror_r(static_cast<int>(code & ~ERROR_APPLICATION_BIT), buf, sizeof buf);
        return UTF8ToString(text);
    }
    return String();
}

void RaiseLastOSError() { RaiseLastOSError(GetLastError()); }

namespace {
std::atomic<TRaiseLastOSErrorHook> g_raiseLastOSErrorHook{nullptr};
}

TRaiseLastOSErrorHook SetRaiseLastOSErrorHook(TRaiseLastOSErrorHook hook)
{
    return g_raiseLastOSErrorHook.exchange(hook);
}

void RaiseLastOSError(Cardinal code) { RaiseLastOSError(code, String()); }

void RaiseLastOSError(Cardinal code, const String& info)
{
    if (TRaiseLastOSErrorHook hook = g_raiseLastOSErrorHook.load()) hook(code, info);
    if (code == 0) throw EOSError(u"A call to an OS function failed", 0);
    // The line break is the Windows one: callers and logs quote this text.
    throw EOSError(Format(u"System Error.  Code: %d.\r\n%s%s",
                          {static_cast<Int64>(code), SysErrorMessage(code), info}),
                   code);
}

Cardinal GetTickCount()
{
    return static_cast<Cardinal>(static_cast<UInt64>(MonotonicMilliseconds() + g_tickShift.load()));
}

void SetTickCountBase(Cardinal now) { g_tickShift.store(static_cast<Int64>(now) - MonotonicMilliseconds()); }

bool QueryPerformanceCounter(Int64& count)
{
    using namespace std::chrono;
    count = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    return true;
}

bool QueryPerformanceFrequency(Int64& frequency)
{
    frequency = 1000000000;
    return true;
}

void Sleep(Cardinal milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

String GetComputerName()
{
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        SetLastErrorFromErrno();
        return String();
    }
    String name = UTF8ToString(host);
    name = name.substr(0, name.find(u'.'));
    if (name.size() > 15) name.resize(15);
    return CharUpperStr(name);
}

String GetUserName()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
        return UTF8ToString(found->pw_name);
    if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') return UTF8ToString(user);
    SetLastError(ERROR_NOT_FOUND);
    return String();
}

Cardinal GetCurrentProcessId() { return static_cast<Cardinal>(getpid()); }

Cardinal GetCurrentThreadId() { return static_cast<Cardinal>(syscall(SYS_gettid)); }

String GetModuleFileName()
{
    // The program's file cannot change while the process runs, and the
    // exception logger names it for every frame of every report: it is read
    // once. The drive map may change, so the local name is kept. The lock
    // is a hold-off one: a dialog's report asks for the name while the
    // program's other threads are held.
    struct TKept {
        THoldOffMutex Lock;
        std::string LocalName;
    };
    static TKept& kept = *new TKept; // never destroyed: asked while the process ends
    std::string localName;
    {
        std::lock_guard<THoldOffMutex> guard(kept.Lock);
        localName = kept.LocalName;
    }
    if (localName.empty()) {
        std::vector<char> buf(4096);
        for (;;) {
            ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
            if (n < 0) {
                SetLastErrorFromErrno();
                return String();
            }
            if (static_cast<std::size_t>(n) < buf.size()) {
                localName.assign(buf.data(), static_cast<std::size_t>(n));
                break;
            }
            buf.resize(buf.size() * 2);
        }
        std::lock_guard<THoldOffMutex> guard(kept.Lock);
        kept.LocalName = localName;
    }
    return LocalToWindowsPath(localName);
}

String ParamStr(Integer index)
{
    if (index == 0) return GetModuleFileName();
    std::vector<std::string> args = CommandLine();
    if (index < 0 || static_cast<std::size_t>(index) >= args.size()) return String();
    return UTF8ToString(args[index]);
}

Integer ParamCount()
{
    std::size_t n = CommandLine().size();
    return n == 0 ? 0 : static_cast<Integer>(n - 1);
}
