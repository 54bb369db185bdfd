// Thread handles over /proc, the real thread entries and the run time's
// thread-creation routine.
#include "windows/ThreadLayer.h"

#include "rtl/SysServices.h"
#include "windows/ProcessServices.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

std::atomic<TPthreadCreate> g_createDetour{nullptr};
std::atomic<TPthreadExit> g_exitDetour{nullptr};
std::atomic<TPthreadCreate> g_realCreate{nullptr};
std::atomic<TPthreadExit> g_realExit{nullptr};
std::atomic<bool> g_interposed{false};
std::atomic<TBeginThreadHook> g_beginThreadHook{nullptr};

} // namespace

bool GetThreadStartTime(Cardinal threadId, std::uint64_t& startTime)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%u/stat", threadId);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    // The name in parentheses may hold blanks and parentheses itself; the
    // fields are counted from the last closing one: the state is field 3,
    // the kernel's flags field 9, the start time field 22.
    const char* p = std::strrchr(buf, ')');
    if (!p || p[1] != ' ') return false;
    const char state = p[2];
    unsigned long long flags = 0;
    for (int field = 3; field <= 22; ++field) {
        p = std::strchr(p + 1, ' '); // the blank in front of the field
        if (!p) return false;
        if (field == 9) flags = std::strtoull(p + 1, nullptr, 10);
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(p + 1, &end, 10);
    if (end == p + 1) return false;
    // A task that has begun to exit runs no code of its own any more, yet
    // it stays listed until the kernel has reaped it: a moment after a join
    // of the thread has returned (the kernel wakes the joiner from within
    // the exit, after it has set the exiting flag), and for as long as the
    // process lives when it is the main thread (a zombie). It is gone.
    constexpr unsigned long long kTaskExiting = 0x4; // PF_EXITING
    if ((flags & kTaskExiting) != 0 || state == 'Z' || state == 'X') return false;
    startTime = value;
    return true;
}

HTHREAD OpenThread(Cardinal, bool, Cardinal threadId)
{
    std::uint64_t start = 0;
    if (!GetThreadStartTime(threadId, start)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return new TThreadHandle{threadId, start};
}

HTHREAD DuplicateCurrentThreadHandle() { return OpenThread(THREAD_SYNCHRONIZE_QUERY_SUSPEND, false, GetCurrentThreadId()); }

HTHREAD DuplicateThreadHandle(HTHREAD handle)
{
    if (!handle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return new TThreadHandle(*handle);
}

void CloseThreadHandle(HTHREAD handle) { delete handle; }

bool GetExitCodeThread(HTHREAD handle, Cardinal& exitCode)
{
    if (!handle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::uint64_t start = 0;
    exitCode = GetThreadStartTime(handle->ThreadId, start) && start == handle->StartTime ? STILL_ACTIVE : 0;
    return true;
}

Integer GetThreadPriority(HTHREAD handle)
{
    Cardinal code = 0;
    if (!GetExitCodeThread(handle, code) || code != STILL_ACTIVE) return Integer(THREAD_PRIORITY_ERROR_RETURN);
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, handle->ThreadId);
    if (nice == -1 && errno != 0) return Integer(THREAD_PRIORITY_ERROR_RETURN);
    return nice;
}

void* GetThreadStackTop()
{
    void* top = nullptr;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
        void* low = nullptr;
        std::size_t size = 0;
        if (::pthread_attr_getstack(&attr, &low, &size) == 0) top = static_cast<char*>(low) + size;
        ::pthread_attr_destroy(&attr);
    }
    return top;
}

void NameThreadForDebugger(Cardinal threadId, const String& name) { SetOSThreadName(threadId, name); }

TPthreadCreate RealPthreadCreate()
{
    TPthreadCreate real = g_realCreate.load();
    if (!real) {
        // This file lives in the executable or a library loaded after the
        // interposition object, so "next" is the system's entry.
        real = reinterpret_cast<TPthreadCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
        if (!real) real = ::pthread_create;
        g_realCreate.store(real);
    }
    return real;
}

TPthreadExit RealPthreadExit()
{
    TPthreadExit real = g_realExit.load();
    if (!real) {
        real = reinterpret_cast<TPthreadExit>(::dlsym(RTLD_NEXT, "pthread_exit"));
        if (!real) real = ::pthread_exit;
        g_realExit.store(real);
    }
    return real;
}

TPthreadCreate SetThreadCreateDetour(TPthreadCreate detour) { return g_createDetour.exchange(detour); }
TPthreadExit SetThreadExitDetour(TPthreadExit detour) { return g_exitDetour.exchange(detour); }
TPthreadCreate GetThreadCreateDetour() { return g_createDetour.load(); }
TPthreadExit GetThreadExitDetour() { return g_exitDetour.load(); }
bool IsThreadInterpositionLinked() { return g_interposed.load(); }
void MarkThreadInterpositionLinked() { g_interposed.store(true); }

TBeginThreadHook SetBeginThreadHook(TBeginThreadHook hook) { return g_beginThreadHook.exchange(hook); }
TBeginThreadHook GetBeginThreadHook() { return g_beginThreadHook.load(); }

void* RuntimeThreadWrapper(void* packed)
{
    TRuntimeThreadStart start = *static_cast<TRuntimeThreadStart*>(packed);
    delete static_cast<TRuntimeThreadStart*>(packed);
    if (!start.Func) return nullptr;
    return reinterpret_cast<void*>(static_cast<NativeInt>(start.Func(start.Parameter)));
}

pthread_t BeginThread(void* attributes, NativeUInt stackSize, TThreadFunc threadFunc, void* parameter,
                      Cardinal creationFlags, Cardinal* threadIdOut, bool pxEnabled, const String& name)
{
    if (TBeginThreadHook hook = g_beginThreadHook.load())
        return hook(attributes, stackSize, threadFunc, pxEnabled, name, threadIdOut, creationFlags, parameter);
    if (threadIdOut) *threadIdOut = 0;
    pthread_attr_t own;
    const pthread_attr_t* attr = static_cast<const pthread_attr_t*>(attributes);
    bool ownAttr = !attr && stackSize != 0;
    if (ownAttr) {
        ::pthread_attr_init(&own);
        ::pthread_attr_setstacksize(&own, stackSize);
        attr = &own;
    }
    auto* packed = new TRuntimeThreadStart{threadFunc, parameter};
    pthread_t thread{};
    int rc = ::pthread_create(&thread, attr, RuntimeThreadWrapper, packed);
    if (ownAttr) ::pthread_attr_destroy(&own);
    if (rc != 0) {
        delete packed;
        SetLastError(ErrnoToOSError(rc));
        return 0;
    }
    return thread;
}
