// Process, clock, identity and error-code services in the shape the rest of
// the system expects from the operating system.
#pragma once

#include "rtl/CodePages.h"
#include "rtl/Exceptions.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"

#include <mutex>

// Windows error codes the runtime reports itself. Operating-system failures
// are translated to these where a counterpart exists; any other errno value
// is reported as ERROR_APPLICATION_BIT | errno. (ERROR_INVALID_PARAMETER and
// ERROR_INSUFFICIENT_BUFFER come from CodePages.h.)
enum : Cardinal {
    ERROR_SUCCESS = 0,
    ERROR_INVALID_FUNCTION = 1,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_TOO_MANY_OPEN_FILES = 4,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_INVALID_DRIVE = 15,
    ERROR_NOT_SAME_DEVICE = 17,
    ERROR_WRITE_PROTECT = 19,
    ERROR_NOT_READY = 21,
    ERROR_SHARING_VIOLATION = 32,
    ERROR_HANDLE_DISK_FULL = 39,
    ERROR_NOT_SUPPORTED = 50,
    ERROR_BAD_NETPATH = 53,
    ERROR_FILE_EXISTS = 80,
    ERROR_BROKEN_PIPE = 109,
    ERROR_DISK_FULL = 112,
    ERROR_INVALID_NAME = 123,
    ERROR_DIR_NOT_EMPTY = 145,
    ERROR_BUSY = 170,
    ERROR_ALREADY_EXISTS = 183,
    ERROR_FILENAME_EXCED_RANGE = 206,
    ERROR_DIRECTORY = 267,
    ERROR_NOT_FOUND = 1168,
    ERROR_TIMEOUT = 1460,
};
constexpr Cardinal ERROR_APPLICATION_BIT = 0x20000000;

// The calling thread's last error code.
Cardinal GetLastError();
void SetLastError(Cardinal code);
// Translates an errno value into the code GetLastError reports.
Cardinal ErrnoToOSError(int err);
// Sets the thread's last error from errno and returns the code.
Cardinal SetLastErrorFromErrno();

// The system's text for an error code (no trailing line break).
String SysErrorMessage(Cardinal code);
// Raises EOSError for the thread's last error, or for code.
[[noreturn]] void RaiseLastOSError();
[[noreturn]] void RaiseLastOSError(Cardinal code);
// The form every other one ends in: info follows the system's text.
[[noreturn]] void RaiseLastOSError(Cardinal code, const String& info);
// A replacement of the routine above (the crash logger raises a class per
// error code); it must raise. Answers the previous hook; nullptr restores
// the plain EOSError.
using TRaiseLastOSErrorHook = void (*)(Cardinal code, const String& info);
TRaiseLastOSErrorHook SetRaiseLastOSErrorHook(TRaiseLastOSErrorHook hook);

// Milliseconds since an arbitrary start, in 32 bits, wrapping after about
// 49.7 days as the system's tick counter does.
Cardinal GetTickCount();
// Shifts the tick counter so that GetTickCount() now answers `now`; lets
// tests run code across the 32-bit wrap. The counter keeps advancing.
void SetTickCountBase(Cardinal now);
// High-resolution counter and its ticks per second.
bool QueryPerformanceCounter(Int64& count);
bool QueryPerformanceFrequency(Int64& frequency);
void Sleep(Cardinal milliseconds);

// The computer's name as a Windows network name: the host name up to its
// first dot, upper case, at most 15 characters.
String GetComputerName();
// The account name of the process; empty when it cannot be found.
String GetUserName();
Cardinal GetCurrentProcessId();
Cardinal GetCurrentThreadId();
// The executable's full name: a drive path when it lies under a mapped
// drive (see Paths.h), otherwise the local path.
String GetModuleFileName();
// Command-line arguments; 0 is the executable's name as GetModuleFileName.
// An index out of range gives an empty text.
String ParamStr(Integer index);
Integer ParamCount();

// A recursive lock: the owning thread may enter again, and must leave as
// often as it entered.
class TCriticalSection : public TObject {
public:
    String ClassName() const override { return u"TCriticalSection"; }
    void Enter() { mutex_.lock(); }
    void Leave() { mutex_.unlock(); }
    bool TryEnter() { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};
