// Start-up runner, probes, code patching and process helpers of the
// logger's bottom layer. Probes go through a TCodeView, so the same code
// reads this process or an image of another architecture.
#include "pallixlog/ELowLevel.h"

#include "rtl/CodePages.h"
#include "rtl/HoldOff.h"
#include "rtl/Paths.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/MemoryManager.h"
#include "windows/ProcessModules.h"
#include "windows/ProcessServices.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cfenv>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<TInitDoneErrorHandler> g_failureHook{nullptr};
std::atomic<TInitDoneTraceHook> g_traceHook{nullptr};
std::atomic<TMemoryProbeHook> g_readableHook{nullptr};
std::atomic<TMemoryProbeHook> g_executableHook{nullptr};
std::atomic<Byte> g_consoleMode{0};
std::atomic<int> g_ideCache{-1};
std::atomic<HMODULE> g_exeModule{nullptr};
std::atomic<HMODULE> g_mainModule{nullptr};
int g_ELowLevelStartCount = 0;

THoldOffRecursiveMutex& LowLevelGlobalLock()
{
    static THoldOffRecursiveMutex lock;
    return lock;
}

void CopyText(const String& text, String& out) { out = text; }
std::atomic<TTextProtectionHook> g_textProtection{CopyText};

thread_local NativeUInt t_memoryMapSlot = 0;

bool IsProcessView(const TCodeView& view) { return &view == &ProcessCodeView(); }

bool Executable(NativeUInt address, NativeUInt length, const TCodeView& view)
{
    if (IsProcessView(view)) return IsExecutableMemory(reinterpret_cast<const void*>(address), length);
    return IsExecutableMemory(address, length, view);
}

bool Readable(NativeUInt address, NativeUInt length, const TCodeView& view)
{
    if (IsProcessView(view)) return IsReadableMemory(reinterpret_cast<const void*>(address), length);
    return IsReadableMemory(address, length, view);
}

// Addresses of a 32-bit image wrap at 4 GiB as its processor's do.
NativeUInt Wrap(NativeUInt address, const TCodeView& view)
{
    return view.AddressBits() == 32 ? (address & 0xFFFFFFFFu) : address;
}

Int64 ToNanoseconds(const timespec& t) { return Int64(t.tv_sec) * 1000000000 + t.tv_nsec; }

timespec FromNanoseconds(Int64 ns)
{
    timespec t;
    t.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

void LowLevelInit()
{
    TSystemInfo info;
    GetSystemInfoCopy(info);
    g_textProtection.store(CopyText);
}

void LowLevelDone()
{
    FreeThreadMemoryMap();
    // Waits for a holder to leave before the lock goes out of use.
    EnterGlobalLock();
    LeaveGlobalLock();
}

} // namespace

// --- module start and stop -----------------------------------------------

void SafeExec(TInitDoneProc routine, const String& name)
{
    if (TInitDoneTraceHook trace = g_traceHook.load()) trace(name);
    if (name.find(u"Init") != String::npos) SetLoggerInitialising();
    else if (name.find(u"Done") != String::npos) SetLoggerFinalising();
    if (!routine) return;
    try {
        routine();
    } catch (...) {
        OutputDebugStringW(u"SafeExec fails");
        OutputDebugStringW(name.c_str());
        if (TInitDoneErrorHandler handler = g_failureHook.load()) handler(routine, name);
        throw;
    }
}

TInitDoneErrorHandler GetInitDoneErrorHandler() { return g_failureHook.load(); }
void SetInitDoneErrorHandler(TInitDoneErrorHandler handler) { g_failureHook.store(handler); }
TInitDoneTraceHook GetInitDoneTraceHook() { return g_traceHook.load(); }
void SetInitDoneTraceHook(TInitDoneTraceHook hook) { g_traceHook.store(hook); }

void EnterGlobalLock() { LowLevelGlobalLock().lock(); }
void LeaveGlobalLock() { LowLevelGlobalLock().unlock(); }

void ELowLevelStart()
{
    if (--g_ELowLevelStartCount != -1) return;
    SetInitDoneErrorHandler(nullptr);
    SafeExec(LowLevelInit, u"ELowLevel.Init");
}

void ELowLevelStop()
{
    if (++g_ELowLevelStartCount != 0) return;
    SetInitDoneErrorHandler(nullptr);
    SafeExec(LowLevelDone, u"ELowLevel.Done");
}

// --- memory probes ---------------------------------------------------------

void GetSystemInfoCopy(TSystemInfo& info)
{
    const TCodeView& view = ProcessCodeView();
    info.PageSize = view.PageSize();
    info.MinimumApplicationAddress = view.MinApplicationAddress();
    info.MaximumApplicationAddress = view.MaxApplicationAddress();
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    info.NumberOfProcessors = cpus > 0 ? static_cast<Cardinal>(cpus) : 1;
}

NativeUInt GetPageSize() { return ProcessCodeView().PageSize(); }

bool IsPlausibleAddress(NativeUInt address, const TCodeView& view)
{
    if (address < view.MinApplicationAddress() || address > view.MaxApplicationAddress()) return false;
    NativeUInt high = address >> 16;
    if (high == 0) return false;
    // The 64 KiB just below 2 GiB are a guard area of 32-bit address spaces.
    if (view.AddressBits() == 32 && high == 0x7FFF) return false;
    return true;
}

NativeUInt GetAccessibleSize(NativeUInt address, NativeUInt length, Cardinal mask, const TCodeView& view)
{
    if (mask == 0) mask = READABLE_PROTECTION_MASK;
    NativeUInt at = address;
    NativeUInt missing = length;
    // The regions are walked in a loop rather than by recursion: a long
    // block over many small regions must not deepen the stack of a thread
    // that may be handling a stack overflow.
    for (;;) {
        if (missing == 0 || !IsPlausibleAddress(at, view)) return 0;
        TMemoryBasicInformation info;
        if (!view.Query(at, info)) return 0;
        if (info.State != MEM_COMMIT || (info.Protect & mask) == 0) return 0;
        NativeUInt available = info.BaseAddress + info.RegionSize - at;
        if (available >= missing) return length;
        missing -= available;
        at += available;
    }
}

NativeUInt GetReadablePrefix(NativeUInt address, NativeUInt length, const TCodeView& view)
{
    if (IsProcessView(view) && IsPlausibleAddress(address)) {
        if (length > 0 && InListedModuleSegment(address, length)) return length;
        // The prefix the memory map would give, had the range few pages.
        NativeUInt readable = 0;
        if (ReadablePrefixByTouch(address, length, readable)) return readable;
    }
    NativeUInt at = address;
    NativeUInt got = 0;
    while (got < length && IsPlausibleAddress(at, view)) {
        TMemoryBasicInformation info;
        if (!view.Query(at, info)) break;
        if (info.State != MEM_COMMIT || (info.Protect & READABLE_PROTECTION_MASK) == 0) break;
        NativeUInt available = info.BaseAddress + info.RegionSize - at;
        got += std::min(available, length - got);
        at += available;
    }
    return got;
}

bool IsReadableMemory(const void* address, NativeUInt length)
{
    NativeUInt a = reinterpret_cast<NativeUInt>(address);
    if (!IsPlausibleAddress(a)) return false;
    if (TMemoryProbeHook hook = g_readableHook.load()) return hook(&t_memoryMapSlot, a, length);
    // A module's own segments are readable for as long as it is loaded:
    // headers, tables and jump cells are asked about in every report.
    if (length > 0 && InListedModuleSegment(a, length)) return true;
    // Objects and their class tables are probed a few words at a time:
    // touching their pages answers as the memory map would, at the cost of
    // one system call instead of a reading of the whole map.
    NativeUInt readable = 0;
    if (ReadablePrefixByTouch(a, length, readable)) return readable >= length;
    return GetAccessibleSize(a, length, READABLE_PROTECTION_MASK) >= length;
}

// --- code regions within a scope ---------------------------------------------
//
// A stack walk asks "is this executable" for every candidate return address
// and every instruction it decodes around one, and each such question of
// the process view reads the whole memory map: a report asked it hundreds
// of times. Code moves only when a module is loaded or unloaded (the
// dynamic linker's adds/subs counters say when), so the executable regions
// are kept from one map reading to the next while those counters stand.
// Code made outside any module after the reading (thunks in allocated
// memory) is not in it, and such code may go without any module change:
// inside a scope an address the kept regions do not show as module code is
// checked once against a fresh reading, which then answers for the rest of
// the scope. A stale "code" answer costs at most a failed
// read, as the walkers read this process only through fault-free reads.
// Fixed storage and the thread's hold-off lock: the probes run inside the
// memory manager and must neither allocate nor be held still owning it.

namespace {

struct TCodeRegion {
    NativeUInt Begin, End;
    bool Module; // mapped from a file; else code made in allocated memory
};

struct TCodeSnapshot {
    static constexpr int kRegions = 1024;
    TCodeRegion Regions[kRegions]; // ascending, as the map lists them
    int Count = 0;
    bool Valid = false; // read, and no more code regions than fit
    TModuleGeneration Modules;
};

TCodeSnapshot g_codeSnapshot;
THoldOffMutex g_codeSnapshotLock;
// Readings of the map so far; a scope knows by it whether the kept regions
// were read after it began.
std::atomic<unsigned> g_codeSnapshotReads{0};

struct TCodeScopeState {
    int Depth = 0;
    unsigned ReadsAtStart = 0;
};
thread_local TCodeScopeState t_codeScope;

NativeUInt ParseMapHex(const char*& p, const char* end)
{
    NativeUInt v = 0;
    for (; p < end; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') v = v << 4 | NativeUInt(c - '0');
        else if (c >= 'a' && c <= 'f') v = v << 4 | NativeUInt(c - 'a' + 10);
        else break;
    }
    return v;
}

// Reads the executable mappings into the snapshot (its lock held).
void ReadCodeSnapshot(TCodeSnapshot& snapshot)
{
    g_codeSnapshotReads.fetch_add(1);
    NoteMemoryMapReading();
    snapshot.Count = 0;
    snapshot.Valid = false;
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    std::size_t used = 0;
    bool complete = false, fits = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf + used, sizeof buf - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
            complete = used == 0;
            break;
        }
        used += static_cast<std::size_t>(n);
        std::size_t start = 0;
        while (const char* nl = static_cast<const char*>(std::memchr(buf + start, '\n', used - start))) {
            const char* p = buf + start;
            const NativeUInt low = ParseMapHex(p, nl);
            ++p; // '-'
            const NativeUInt high = ParseMapHex(p, nl);
            ++p; // ' '
            start = static_cast<std::size_t>(nl - buf) + 1;
            if (nl - p < 3 || p[2] != 'x' || high <= low) continue;
            if (snapshot.Count == TCodeSnapshot::kRegions) {
                fits = false;
                continue;
            }
            // After the permissions: the file offset, the device and the
            // inode, 0 for anonymous memory.
            const char* q = p;
            for (int field = 0; field < 3 && q < nl; ++field) {
                while (q < nl && *q != ' ') ++q;
                while (q < nl && *q == ' ') ++q;
            }
            bool module = false;
            for (; q < nl && *q >= '0' && *q <= '9'; ++q) module = module || *q != '0';
            snapshot.Regions[snapshot.Count++] = TCodeRegion{low, high, module};
        }
        if (start == 0 && used == sizeof buf) break; // a line longer than the buffer
        std::memmove(buf, buf + start, used - start);
        used -= start;
    }
    ::close(fd);
    snapshot.Valid = complete && fits;
}

enum class TCodeAnswer { Code, NotCode, Unknown };

// [address, address + length) by the kept regions, read again first when
// fresh or when a module came or went since; reads receives the number of
// readings the answer reflects, made notes a "code" answer that rests on
// code made in allocated memory (which may be gone without any module
// change).
TCodeAnswer AskCodeSnapshot(NativeUInt address, NativeUInt length, bool fresh, unsigned& reads, bool& made)
{
    const TModuleGeneration modules = ModuleGeneration();
    std::lock_guard<THoldOffMutex> guard(g_codeSnapshotLock);
    TCodeSnapshot& snapshot = g_codeSnapshot;
    if (fresh || !snapshot.Valid || !(snapshot.Modules == modules)) {
        ReadCodeSnapshot(snapshot);
        snapshot.Modules = modules;
    }
    reads = g_codeSnapshotReads.load();
    made = false;
    if (!snapshot.Valid) return TCodeAnswer::Unknown;
    const TCodeRegion* begin = snapshot.Regions;
    const TCodeRegion* end = begin + snapshot.Count;
    NativeUInt at = address;
    const NativeUInt last = address + (length == 0 ? 0 : length - 1);
    if (last < address) return TCodeAnswer::NotCode;
    for (;;) {
        const TCodeRegion* region =
            std::upper_bound(begin, end, at, [](NativeUInt a, const TCodeRegion& r) { return a < r.End; });
        if (region == end || region->Begin > at) return TCodeAnswer::NotCode;
        made = made || !region->Module;
        if (last < region->End) return TCodeAnswer::Code;
        at = region->End;
    }
}

} // namespace

TCodeRegionScope::TCodeRegionScope()
{
    if (t_codeScope.Depth++ == 0) t_codeScope.ReadsAtStart = g_codeSnapshotReads.load();
}

TCodeRegionScope::~TCodeRegionScope() { --t_codeScope.Depth; }

unsigned CodeRegionSnapshotReads() { return g_codeSnapshotReads.load(); }

bool IsExecutableMemory(const void* address, NativeUInt length)
{
    NativeUInt a = reinterpret_cast<NativeUInt>(address);
    if (!IsPlausibleAddress(a)) return false;
    if (TMemoryProbeHook hook = g_executableHook.load()) return hook(&t_memoryMapSlot, a, length);
    if (t_codeScope.Depth > 0 && length > 0) {
        unsigned reads = 0;
        bool made = false;
        TCodeAnswer answer = AskCodeSnapshot(a, length, false, reads, made);
        if ((answer == TCodeAnswer::NotCode || made) && reads == t_codeScope.ReadsAtStart)
            answer = AskCodeSnapshot(a, length, true, reads, made);
        if (answer != TCodeAnswer::Unknown) return answer == TCodeAnswer::Code;
    }
    return GetAccessibleSize(a, length, EXECUTABLE_PROTECTION_MASK) >= length;
}

bool IsReadableMemory(NativeUInt address, NativeUInt length, const TCodeView& view)
{
    if (IsProcessView(view)) return IsReadableMemory(reinterpret_cast<const void*>(address), length);
    return IsPlausibleAddress(address, view) &&
           GetAccessibleSize(address, length, READABLE_PROTECTION_MASK, view) >= length;
}

bool IsExecutableMemory(NativeUInt address, NativeUInt length, const TCodeView& view)
{
    if (IsProcessView(view)) return IsExecutableMemory(reinterpret_cast<const void*>(address), length);
    return IsPlausibleAddress(address, view) &&
           GetAccessibleSize(address, length, EXECUTABLE_PROTECTION_MASK, view) >= length;
}

bool SameMemory(const void* a, const void* b, NativeUInt length) { return std::memcmp(a, b, length) == 0; }

void SetReadableMemoryHook(TMemoryProbeHook hook) { g_readableHook.store(hook); }
void SetExecutableMemoryHook(TMemoryProbeHook hook) { g_executableHook.store(hook); }
TMemoryProbeHook GetReadableMemoryHook() { return g_readableHook.load(); }
TMemoryProbeHook GetExecutableMemoryHook() { return g_executableHook.load(); }

// --- the thread's memory-map slot ------------------------------------------

namespace {

bool HoldsMapObject(NativeUInt value) { return value >= GetPageSize(); }

} // namespace

NativeUInt* ThreadMemoryMapSlot() { return &t_memoryMapSlot; }

NativeUInt BeginThreadMemoryMap()
{
    NativeUInt previous = t_memoryMapSlot;
    if (previous == 0) t_memoryMapSlot = 2;
    return HoldsMapObject(previous) ? 2 : previous;
}

void EndThreadMemoryMap(NativeUInt previous)
{
    if (previous == 2) return;
    if (previous == 0) {
        FreeThreadMemoryMap();
        return;
    }
    NativeUInt old = t_memoryMapSlot;
    t_memoryMapSlot = previous;
    if (HoldsMapObject(old) && old != previous) delete reinterpret_cast<TThreadMemoryMap*>(old);
}

void EnableThreadMemoryMap()
{
    if (!HoldsMapObject(t_memoryMapSlot)) t_memoryMapSlot = 2;
}

NativeUInt DisableThreadMemoryMap()
{
    NativeUInt previous = t_memoryMapSlot;
    t_memoryMapSlot = 1;
    return previous;
}

void SetThreadMemoryMap(NativeUInt value) { t_memoryMapSlot = value; }

void FreeThreadMemoryMap()
{
    // Cleared first: the map's destructor may probe memory itself.
    NativeUInt old = t_memoryMapSlot;
    t_memoryMapSlot = 0;
    if (HoldsMapObject(old)) delete reinterpret_cast<TThreadMemoryMap*>(old);
}

void* AllocPageAligned(NativeUInt size, void*& block)
{
    if (size == 0) {
        block = nullptr;
        return nullptr;
    }
    NativeUInt page = GetPageSize();
    NativeUInt pages = (size + page - 1) / page + 2;
    block = AllocMem(static_cast<NativeInt>(pages * page));
    if (!block) return nullptr;
    NativeUInt start = reinterpret_cast<NativeUInt>(block);
    return reinterpret_cast<void*>((start + page) & ~(page - 1));
}

// --- code --------------------------------------------------------------------

NativeUInt GetJumpTarget(NativeUInt address, const TCodeView& view)
{
    unsigned executable = Executable(address, 6, view)   ? 6
                          : Executable(address, 5, view) ? 5
                          : Executable(address, 2, view) ? 2
                                                         : 0;
    Byte code[6] = {};
    if (executable == 0 || !view.Read(address, code, executable)) return address;

    if (code[0] == 0xEB) {
        NativeUInt target = Wrap(address + 2 + static_cast<NativeInt>(static_cast<std::int8_t>(code[1])), view);
        if (Executable(target, 1, view)) return target;
    } else if (executable >= 5 && code[0] == 0xE9) {
        std::int32_t disp;
        std::memcpy(&disp, code + 1, 4);
        NativeUInt target = Wrap(address + 5 + static_cast<NativeInt>(disp), view);
        if (Executable(target, 1, view)) return target;
    } else if (executable == 6 && code[0] == 0xFF && code[1] == 0x25) {
        std::int32_t disp;
        std::memcpy(&disp, code + 2, 4);
        // 32-bit code names the cell absolutely; 64-bit code relative to
        // the next instruction, and the cell holds 8 bytes.
        bool wide = view.AddressBits() == 64;
        NativeUInt cell = wide ? address + 6 + static_cast<NativeInt>(disp) : static_cast<std::uint32_t>(disp);
        std::size_t cellSize = wide ? 8 : 4;
        if (Readable(cell, cellSize, view)) {
            NativeUInt target = 0;
            if (view.Read(cell, &target, cellSize) && Executable(target, 1, view)) return target;
        }
    }
    return address;
}

void WriteCodeBytes(NativeUInt address, const void* bytes, std::size_t count, TCodeView& view)
{
    TMemoryBasicInformation info;
    if (!view.Query(address, info) || info.AllocationBase == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return;
    }
    Cardinal oldProtect = 0;
    if (!view.Protect(address, count, PAGE_EXECUTE_READWRITE, oldProtect)) return;
    bool copied = view.Write(address, bytes, count);
    Cardinal ignored = 0;
    view.Protect(address, count, oldProtect, ignored);
    view.FlushInstructionCache(address, count);
    // A copy that failed half-way is not a success, whatever the restore did.
    SetLastError(copied ? Cardinal(ERROR_SUCCESS) : Cardinal(998) /* ERROR_NOACCESS */);
}

NativeUInt WriteCallOrJump(NativeUInt address, NativeUInt target, bool isCall, TCodeView& view)
{
    Byte code[5];
    code[0] = isCall ? 0xE8 : 0xE9;
    auto disp = static_cast<std::int32_t>(static_cast<std::uint32_t>(target - address - 5));
    std::memcpy(code + 1, &disp, 4);
    WriteCodeBytes(address, code, 5, view);
    return Wrap(address + 5, view);
}

// dladdr also looks for the symbol nearest to the address, by a walk over
// the module's whole symbol table: with every report asking for the
// modules of its frames, that walk was a tenth of a report's cost. The
// loader's own object lookup (made for unwinders) finds the module alone,
// without a lock.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
#define KVX_HAVE_DL_FIND_OBJECT 1
#endif

HMODULE FindModuleBase(NativeUInt address)
{
#ifdef KVX_HAVE_DL_FIND_OBJECT
    // Not dlfo_map_start: for the program itself the loader may give the
    // range of its code segment alone, not where its image (and header)
    // begins, depending on how the linker laid the segments out.
    dl_find_object found;
    if (::_dl_find_object(reinterpret_cast<void*>(address), &found) == 0 && found.dlfo_link_map != nullptr) {
        const link_map* map = found.dlfo_link_map;
        if (map->l_name == nullptr || map->l_name[0] == '\0') return GetExeModuleHandle();
        // A library's first segment is mapped at its load bias.
        if (map->l_addr != 0) return reinterpret_cast<HMODULE>(map->l_addr);
    }
#endif
    Dl_info info;
    if (::dladdr(reinterpret_cast<void*>(address), &info) == 0) return nullptr;
    return info.dli_fbase;
}

NativeUInt AddressToModuleOffset(NativeUInt address)
{
    auto base = reinterpret_cast<NativeUInt>(FindModuleBase(address));
    if (base == 0 || address < base + GetPageSize()) return address;
    return address - base - 0x1000;
}

__attribute__((noinline)) void* GetCurrentAddress() { return __builtin_return_address(0); }

__attribute__((noinline)) void* GetCurrentFrame()
{
    // Our own frame's saved link is the caller's frame pointer.
    auto frame = static_cast<void**>(__builtin_frame_address(0));
    return frame[0];
}

void* GetTopOfStack()
{
    thread_local void* top = nullptr;
    if (!top) {
        pthread_attr_t attr;
        if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
            void* low = nullptr;
            std::size_t size = 0;
            if (::pthread_attr_getstack(&attr, &low, &size) == 0) top = static_cast<char*>(low) + size;
            ::pthread_attr_destroy(&attr);
        }
    }
    return top;
}

__attribute__((noinline)) void* GetFrameReturnAddress(int level)
{
    auto frame = static_cast<void**>(__builtin_frame_address(0));
    auto low = reinterpret_cast<NativeUInt>(frame);
    auto top = reinterpret_cast<NativeUInt>(GetTopOfStack());
    auto inStack = [&](void** f) {
        auto a = reinterpret_cast<NativeUInt>(f);
        return a >= low && a + 2 * sizeof(void*) <= top;
    };
    frame = static_cast<void**>(frame[0]); // the caller's frame
    for (int i = 0; i < level; ++i) {
        if (!inStack(frame)) return nullptr;
        frame = static_cast<void**>(frame[0]);
    }
    if (!inStack(frame)) return nullptr;
    return frame[1];
}

bool IsDebuggerAttached() { return IsDebuggerPresent(); }
void BreakToDebugger() { DebugBreak(); }
void ResetFPU() { std::fesetenv(FE_DFL_ENV); }

// --- process and environment -----------------------------------------------

bool HasCommandLineSwitch(const String& name)
{
    static constexpr StringView kPrefix = u"--px_";
    Integer count = ProcessParamCount();
    for (Integer i = 1; i <= count; ++i) {
        String param = ProcessParamStr(i);
        if (param.size() >= kPrefix.size() && StringView(param).substr(0, kPrefix.size()) == kPrefix &&
            StringView(param).substr(kPrefix.size()) == name)
            return true;
    }
    return false;
}

Byte GetConsoleOutputMode() { return g_consoleMode.load(); }

void ResetConsoleOutputMode() { g_consoleMode.store(0); }

void WriteConsoleText(const String& text)
{
    int handle = GetStdOutputHandle();
    if (handle < 0 || text.empty()) return;
    Byte mode = g_consoleMode.load();
    if (mode <= 1) {
        DWORD written = 0;
        if (WriteConsoleW(handle, text.data(), text.size(), written) && written != 0) {
            g_consoleMode.store(1);
            return;
        }
        // Output goes to a file or pipe; the first write decides its form.
        mode = HasCommandLineSwitch(u"UnicodeOutput") ? 3 : 2;
        g_consoleMode.store(mode);
    }
    DWORD written = 0;
    if (mode == 3) {
        // UTF-16LE on the wire whatever the host's byte order.
        std::string bytes;
        bytes.reserve(text.size() * 2);
        for (Char c : text) {
            bytes.push_back(static_cast<char>(c & 0xFF));
            bytes.push_back(static_cast<char>(c >> 8));
        }
        WriteFile(handle, bytes.data(), bytes.size(), written);
    } else {
        AnsiString ansi = StringToAnsi(text);
        WriteFile(handle, ansi.data(), ansi.size(), written);
    }
    FlushFileBuffers(handle);
}

void WriteConsoleLine(const String& text) { WriteConsoleText(text + u"\r\n"); }

namespace {

// Upper-case names of development hosts that load libraries at design time.
constexpr StringView kDesignHosts[] = {u"QTCREATOR", u"CLION", u"CODE"};

bool LoggerIsInLibrary()
{
    HMODULE own = FindModuleBase(reinterpret_cast<NativeUInt>(&LoggerIsInLibrary));
    return own != nullptr && own != GetExeModuleHandle();
}

int FindExeHeader(dl_phdr_info* info, std::size_t, void* data)
{
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && ph.p_offset == 0) {
            *static_cast<HMODULE*>(data) = reinterpret_cast<HMODULE>(info->dlpi_addr + ph.p_vaddr);
            return 1;
        }
    }
    return 1; // the first object is the executable; stop either way
}

} // namespace

bool IsRunningInIDE()
{
    int cached = g_ideCache.load();
    if (cached >= 0) return cached == 1;
    bool result = false;
    if (LoggerIsInLibrary()) {
        String name = GetModuleFileNameStr(nullptr);
        std::size_t cut = name.find_last_of(u"\\:/");
        if (cut != String::npos) name.erase(0, cut + 1);
        for (Char& c : name)
            if (c >= u'a' && c <= u'z') c = static_cast<Char>(c - 32);
        for (StringView host : kDesignHosts) result = result || name == host;
    }
    g_ideCache.store(result ? 1 : 0);
    return result;
}

bool IsLibraryOrPackaged() { return LoggerIsInLibrary(); }

String GetModuleFileNameStr(HMODULE module)
{
    String name;
    if (module == nullptr || module == GetExeModuleHandle()) {
        name = GetModuleFileName();
    } else {
        const char* file = nullptr;
#ifdef KVX_HAVE_DL_FIND_OBJECT
        dl_find_object found;
        if (::_dl_find_object(module, &found) == 0 && found.dlfo_link_map != nullptr &&
            found.dlfo_link_map->l_name != nullptr && found.dlfo_link_map->l_name[0] != '\0')
            file = found.dlfo_link_map->l_name;
#endif
        Dl_info info;
        if (file == nullptr && ::dladdr(module, &info) != 0) file = info.dli_fname;
        if (file != nullptr) name = LocalToWindowsPath(file);
    }
    if (name.size() > 259) name.resize(259); // the caller's buffer holds 260 with the terminator
    return name;
}

HMODULE GetExeModuleHandle()
{
    HMODULE cached = g_exeModule.load();
    if (cached) return cached;
    HMODULE base = nullptr;
    {
        // The C library's loader lock is held while the callback runs.
        THoldOffRegion holdOff;
        ::dl_iterate_phdr(FindExeHeader, &base);
    }
    g_exeModule.store(base);
    return base;
}

HMODULE GetMainModuleHandle()
{
    HMODULE cached = g_mainModule.load();
    if (cached) return cached;
    HMODULE base = LoggerIsInLibrary() ? GetExeModuleHandle()
                                       : FindModuleBase(reinterpret_cast<NativeUInt>(&GetMainModuleHandle));
    g_mainModule.store(base);
    return base;
}

TFileTimes GetFileTimes(const String& path)
{
    TFileTimes times{};
    struct stat st;
    UTF8String local = MapToLocalPath(path);
    int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return times;
    if (::fstat(fd, &st) == 0) {
        // The system keeps no creation time here; the status change time
        // comes closest.
        times.CreationTime = ToNanoseconds(st.st_ctim);
        times.LastAccessTime = ToNanoseconds(st.st_atim);
        times.LastWriteTime = ToNanoseconds(st.st_mtim);
        times.Valid = true;
    }
    ::close(fd);
    return times;
}

void SetFileTimes(const String& path, const TFileTimes& times)
{
    if (!times.Valid) return;
    timespec t[2] = {FromNanoseconds(times.LastAccessTime), FromNanoseconds(times.LastWriteTime)};
    ::utimensat(AT_FDCWD, MapToLocalPath(path).c_str(), t, 0);
}

bool CanWriteToFile(const String& path)
{
    TFileTimes times = GetFileTimes(path);
    UTF8String local = MapToLocalPath(path);
    int fd = ::open(local.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        SetFileTimes(path, times);
        return true;
    }
    fd = ::open(local.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    // The file exists only because of this test: take it away again, after
    // a pause that lets scanners watching the folder let go of it.
    Sleep(200);
    ForceDeleteFile(path);
    return true;
}

bool CanReadFromFile(const String& path)
{
    TFileTimes times = GetFileTimes(path);
    int fd = ::open(MapToLocalPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    SetFileTimes(path, times);
    return true;
}

bool ForceDeleteFile(const String& fileName)
{
    UTF8String local = MapToLocalPath(fileName);
    struct stat st;
    if (::stat(local.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR)) ::chmod(local.c_str(), st.st_mode | S_IWUSR);
    if (::unlink(local.c_str()) == 0) return true;
    SetLastErrorFromErrno();
    return false;
}

void SetDebuggerThreadName(Cardinal threadId, const String& name)
{
    if (IsDebuggerPresent()) SetOSThreadName(threadId, name);
}

bool IsThreadVarsAllocated()
{
    // Thread-local storage exists in every thread of a Linux process.
    return true;
}

bool IsPXDataMagic(Cardinal value) { return value == 0x700FAB10 || value == 0x100FAB10 || value == 0x000FAB10; }

void NormalizeDataVersion(Word& version)
{
    if (version >= 600 && version <= 602) version = static_cast<Word>(version - 600 + 6000);
}

String CopyStringUnique(const String& text) { return String(text.data(), text.size()); }

TTextProtectionHook GetTextProtectionHook() { return g_textProtection.load(); }
void SetTextProtectionHook(TTextProtectionHook hook) { g_textProtection.store(hook ? hook : CopyText); }
