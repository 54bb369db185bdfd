// Test-only library preloaded into the service: counts how often the
// process opens /proc/self/maps and how often it reads its own memory
// safely (process_vm_readv: what the exception logger does for every page
// of a stack it copies or walks), and writes both counts, at the process's
// exit, to the file $KVX_TEST_MAPS_OPENS names ("opens reads"). The calls
// themselves go on to the C library unchanged.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

std::atomic<long> Opens{0};
std::atomic<long> MemoryReads{0};

void Note(const char* Path)
{
    if (Path != nullptr && std::strcmp(Path, "/proc/self/maps") == 0)
        ++Opens;
}

template <class F>
F Next(const char* Name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, Name));
}

// Written with the C library's own calls, not the ones counted here.
__attribute__((destructor)) void WriteCount()
{
    const char* File = std::getenv("KVX_TEST_MAPS_OPENS");
    if (File == nullptr)
        return;
    char Text[64];
    const int Length = std::snprintf(Text, sizeof Text, "%ld %ld\n", Opens.load(), MemoryReads.load());
    using TOpen = int (*)(const char*, int, ...);
    const int Fd = Next<TOpen>("open")(File, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (Fd < 0)
        return;
    ssize_t Ignored = ::write(Fd, Text, static_cast<size_t>(Length));
    (void)Ignored;
    ::close(Fd);
}

mode_t ModeOf(int Flags, va_list Args)
{
    return (Flags & O_CREAT) != 0 || (Flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(Args, int)) : 0;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char* Path, int Flags, ...)
{
    va_list Args;
    va_start(Args, Flags);
    const mode_t Mode = ModeOf(Flags, Args);
    va_end(Args);
    Note(Path);
    return Next<int (*)(const char*, int, ...)>("open")(Path, Flags, Mode);
}

__attribute__((visibility("default"))) int open64(const char* Path, int Flags, ...)
{
    va_list Args;
    va_start(Args, Flags);
    const mode_t Mode = ModeOf(Flags, Args);
    va_end(Args);
    Note(Path);
    return Next<int (*)(const char*, int, ...)>("open64")(Path, Flags, Mode);
}

__attribute__((visibility("default"))) int openat(int Dir, const char* Path, int Flags, ...)
{
    va_list Args;
    va_start(Args, Flags);
    const mode_t Mode = ModeOf(Flags, Args);
    va_end(Args);
    Note(Path);
    return Next<int (*)(int, const char*, int, ...)>("openat")(Dir, Path, Flags, Mode);
}

__attribute__((visibility("default"))) ssize_t process_vm_readv(pid_t Pid, const struct iovec* Local,
                                                                unsigned long LocalCount, const struct iovec* Remote,
                                                                unsigned long RemoteCount, unsigned long Flags)
{
    ++MemoryReads;
    using TRead = ssize_t (*)(pid_t, const struct iovec*, unsigned long, const struct iovec*, unsigned long,
                              unsigned long);
    return Next<TRead>("process_vm_readv")(Pid, Local, LocalCount, Remote, RemoteCount, Flags);
}

__attribute__((visibility("default"))) FILE* fopen(const char* Path, const char* Mode)
{
    Note(Path);
    return Next<FILE* (*)(const char*, const char*)>("fopen")(Path, Mode);
}

__attribute__((visibility("default"))) FILE* fopen64(const char* Path, const char* Mode)
{
    Note(Path);
    return Next<FILE* (*)(const char*, const char*)>("fopen64")(Path, Mode);
}

} // extern "C"
