// Linux implementations of the process-level stand-ins (see the header).
#include "windows/ProcessServices.h"

#include "rtl/HoldOff.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <atomic>
#include <cassert>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace {

std::atomic<TDebugOutputSink> g_debugSink{nullptr};
std::atomic<TTerminateHandler> g_terminate{nullptr};
std::atomic<int> g_stdOut{-2};
std::atomic<const std::vector<String>*> g_params{nullptr};

THoldOffMutex g_boxLock;
std::vector<TMessageBoxCall> g_boxes;
std::vector<int> g_boxScript;

// Reads a small /proc file into buf without allocating; answers the length.
std::size_t ReadProcFile(const char* path, char* buf, std::size_t size)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t used = 0;
    while (used + 1 < size) {
        ssize_t n = ::read(fd, buf + used, size - 1 - used);
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    buf[used] = 0;
    return used;
}

// Heap blocks: one mapping each, headed by 16 bytes that hold the mapping's
// length and the usable size, so that the block the caller sees stays
// 16-byte aligned.
struct THeapHeader {
    std::size_t MapLength;
    std::size_t Size;
};
static_assert(sizeof(THeapHeader) == 16);
constexpr std::uintptr_t kHeapMagic = 0x50414548; // "HEAP"

struct THeap {
    std::uintptr_t Magic;
};

THeapHeader* HeaderOf(const void* block)
{
    return reinterpret_cast<THeapHeader*>(const_cast<char*>(static_cast<const char*>(block)) - sizeof(THeapHeader));
}

bool ValidHeap(HANDLE heap)
{
    return heap != nullptr && static_cast<THeap*>(heap)->Magic == kHeapMagic;
}

} // namespace

// --- debugger output ---------------------------------------------------

void OutputDebugStringW(const Char* text)
{
    if (TDebugOutputSink sink = g_debugSink.load()) sink(text ? text : u"");
}

void SetDebugOutputSink(TDebugOutputSink sink) { g_debugSink.store(sink); }

// --- message box -------------------------------------------------------

int MessageBoxDefaultButton(UINT flags)
{
    // Rows: button set; columns: no default flag, second, third button.
    static const int kDefaults[6][3] = {
        {IDOK, IDOK, IDOK},            // OK alone
        {IDOK, IDCANCEL, IDOK},        // OK, Cancel
        {IDABORT, IDRETRY, IDIGNORE},  // Abort, Retry, Ignore
        {IDYES, IDNO, IDCANCEL},       // Yes, No, Cancel
        {IDYES, IDNO, IDYES},          // Yes, No
        {IDRETRY, IDCANCEL, IDRETRY},  // Retry, Cancel
    };
    UINT set = flags & 0xF;
    if (set > 5) set = 0;
    // The third-button flag wins where both are given.
    int column = (flags & MB_DEFBUTTON3) ? 2 : (flags & MB_DEFBUTTON2) ? 1 : 0;
    return kDefaults[set][column];
}

int MessageBoxW(HWND owner, const String& text, const String& caption, UINT flags)
{
    std::lock_guard<THoldOffMutex> lock(g_boxLock);
    g_boxes.push_back({owner, text, caption, flags});
    if (!g_boxScript.empty()) {
        int answer = g_boxScript.front();
        g_boxScript.erase(g_boxScript.begin());
        return answer;
    }
    return MessageBoxDefaultButton(flags);
}

std::vector<TMessageBoxCall> RecordedMessageBoxes()
{
    std::lock_guard<THoldOffMutex> lock(g_boxLock);
    return g_boxes;
}

void ResetMessageBoxes(std::vector<int> script)
{
    std::lock_guard<THoldOffMutex> lock(g_boxLock);
    g_boxes.clear();
    g_boxScript = std::move(script);
}

// --- ending the process ------------------------------------------------

int ProcessExitStatus(Cardinal exitCode)
{
    const int status = static_cast<int>(exitCode & 0xFF);
    return status == 0 && exitCode != 0 ? 255 : status;
}

void TerminateProcess(Cardinal exitCode)
{
    if (TTerminateHandler handler = g_terminate.load()) handler(exitCode);
    ::_exit(ProcessExitStatus(exitCode));
}

TTerminateHandler SetTerminateHandler(TTerminateHandler handler) { return g_terminate.exchange(handler); }

// --- debugger ----------------------------------------------------------

bool IsDebuggerPresent()
{
    char buf[2048];
    if (ReadProcFile("/proc/self/status", buf, sizeof buf) == 0) return false;
    const char* p = std::strstr(buf, "TracerPid:");
    if (!p) return false;
    p += 10;
    while (*p == ' ' || *p == '\t') ++p;
    return *p >= '1' && *p <= '9';
}

void DebugBreak() { std::raise(SIGTRAP); }

namespace {

void ThreadCommPath(Cardinal threadId, char* path, std::size_t size)
{
    std::snprintf(path, size, "/proc/self/task/%u/comm", threadId);
}

} // namespace

bool SetOSThreadName(Cardinal threadId, const String& name)
{
    UTF8String utf8 = StringToUTF8(name);
    // Cut at 15 bytes, but never inside a UTF-8 sequence.
    std::size_t len = utf8.size();
    if (len > 15) {
        len = 15;
        while (len > 0 && (static_cast<unsigned char>(utf8[len]) & 0xC0) == 0x80) --len;
    }
    char path[64];
    ThreadCommPath(threadId, path, sizeof path);
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, utf8.data(), len) == static_cast<ssize_t>(len);
    ::close(fd);
    return ok;
}

String GetOSThreadName(Cardinal threadId)
{
    char path[64];
    ThreadCommPath(threadId, path, sizeof path);
    char buf[64];
    std::size_t n = ReadProcFile(path, buf, sizeof buf);
    while (n > 0 && buf[n - 1] == '\n') --n;
    return UTF8ToString(std::string_view(buf, n));
}

// --- private heaps -----------------------------------------------------

HANDLE HeapCreate(DWORD, std::size_t, std::size_t)
{
    void* p = ::mmap(nullptr, sizeof(THeap), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    static_cast<THeap*>(p)->Magic = kHeapMagic;
    return p;
}

bool HeapDestroy(HANDLE heap)
{
    // Blocks are mappings of their own and outlive the heap's handle; the
    // emergency heap is never destroyed while blocks are in use.
    if (!ValidHeap(heap)) return false;
    static_cast<THeap*>(heap)->Magic = 0;
    return ::munmap(heap, sizeof(THeap)) == 0;
}

void* HeapAlloc(HANDLE heap, DWORD, std::size_t size)
{
    // Fresh anonymous mappings are zero-filled, so HEAP_ZERO_MEMORY is free.
    if (!ValidHeap(heap)) return nullptr;
    std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // A size near the top of the range would wrap the rounding into a small
    // mapping whose header claims the huge size.
    if (size > SIZE_MAX - sizeof(THeapHeader) - page) return nullptr;
    std::size_t length = (size + sizeof(THeapHeader) + page - 1) / page * page;
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto* header = static_cast<THeapHeader*>(p);
    header->MapLength = length;
    header->Size = size;
    return header + 1;
}

void* HeapReAlloc(HANDLE heap, DWORD flags, void* block, std::size_t size)
{
    if (!ValidHeap(heap) || block == nullptr) return nullptr;
    THeapHeader* old = HeaderOf(block);
    if (size <= old->MapLength - sizeof(THeapHeader)) {
        if (size > old->Size && (flags & HEAP_ZERO_MEMORY))
            std::memset(static_cast<char*>(block) + old->Size, 0, size - old->Size);
        old->Size = size;
        return block;
    }
    void* fresh = HeapAlloc(heap, flags, size);
    if (!fresh) return nullptr;
    std::memcpy(fresh, block, old->Size);
    ::munmap(old, old->MapLength);
    return fresh;
}

bool HeapFree(HANDLE heap, DWORD, void* block)
{
    if (!ValidHeap(heap) || block == nullptr) return false;
    THeapHeader* header = HeaderOf(block);
    return ::munmap(header, header->MapLength) == 0;
}

std::size_t HeapSize(HANDLE heap, DWORD, const void* block)
{
    if (!ValidHeap(heap) || block == nullptr) return static_cast<std::size_t>(-1);
    return HeaderOf(block)->Size;
}

// --- standard output ---------------------------------------------------

int GetStdOutputHandle()
{
    int fd = g_stdOut.load();
    return fd == -2 ? 1 : fd;
}

void SetStdOutputHandle(int fd) { g_stdOut.store(fd); }

bool WriteConsoleW(int handle, const Char* text, std::size_t length, DWORD& written)
{
    written = 0;
    if (handle < 0 || !::isatty(handle)) return false;
    UTF8String utf8 = StringToUTF8(StringView(text, length));
    DWORD bytes = 0;
    if (!WriteFile(handle, utf8.data(), utf8.size(), bytes)) return false;
    written = static_cast<DWORD>(length);
    return true;
}

bool WriteFile(int handle, const void* bytes, std::size_t count, DWORD& written)
{
    written = 0;
    const char* p = static_cast<const char*>(bytes);
    while (count > 0) {
        ssize_t n = ::write(handle, p, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno();
            return false;
        }
        p += n;
        count -= static_cast<std::size_t>(n);
        written += static_cast<DWORD>(n);
    }
    return true;
}

bool FlushFileBuffers(int handle)
{
    // Pipes and terminals have nothing to flush; only files are synced.
    return ::fdatasync(handle) == 0 || errno == EINVAL || errno == EROFS;
}

// --- command line ------------------------------------------------------

Integer ProcessParamCount()
{
    if (const std::vector<String>* params = g_params.load()) return static_cast<Integer>(params->size());
    return ParamCount();
}

String ProcessParamStr(Integer index)
{
    if (const std::vector<String>* params = g_params.load()) {
        if (index < 1 || index > static_cast<Integer>(params->size())) return String();
        return (*params)[static_cast<std::size_t>(index - 1)];
    }
    return ParamStr(index);
}

void SetProcessParams(const std::vector<String>* params) { g_params.store(params); }
