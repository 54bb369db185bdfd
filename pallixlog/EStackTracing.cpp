// Stack tracers, the executable-page map and the call-pattern recogniser.
//
// The frame-chain tracers (1, 6) only follow links that lead upward and
// only read a frame whose two cells both lie below StackEnd, so a cycle or
// a link at the very end of the range ends the walk instead of looping or
// reading past the stack. Stack cells of this process are loaded directly
// (the caller vouches for the range); code bytes go through guarded reads.
#include "pallixlog/EStackTracing.h"

#include "pallixlog/EDisAsm.h"
#include "pallixlog/ELowLevel.h"
#include "rtl/Exceptions.h"

#include <cassert>
#include <cstring>
#include <dlfcn.h>
#include <new>
#include <sys/mman.h>
#include <ucontext.h>

namespace {

std::atomic<TStackTracerProc> g_slots[TRACER_SLOTS];
std::atomic<bool> g_faultTranslationReady{true};

bool StackTracingIsProcess(const TCodeView& view) { return &view == &ProcessCodeView(); }

[[noreturn]] void AssertionFailure()
{
    throw EAssertionFailed(u"Assertion failure (EStackTracing)");
}

NativeUInt StackCellSize(const TExecPageMap& memory) { return memory.View().AddressBits() == 64 ? 8 : 4; }

// A stack cell. The direct load of this process's stack must not be
// checked by the address sanitizer: the cells of other frames lie in its
// red zones by design.
__attribute__((no_sanitize_address)) NativeUInt LoadCell(NativeUInt address)
{
    return *reinterpret_cast<const volatile NativeUInt*>(address);
}

NativeUInt Cell(const TExecPageMap& memory, NativeUInt address)
{
    const TCodeView& view = memory.View();
    if (StackTracingIsProcess(view)) return LoadCell(address);
    NativeUInt value = 0;
    if (!view.Read(address, &value, StackCellSize(memory))) return 0;
    return value;
}

// Both cells of the frame at cur lie in [stackStart, stackEnd). Code built
// without frame pointers leaves any value in the link cell, all ones among
// them, and cur + 2 * c would wrap past zero for a link that near the top
// of the address space.
bool FrameLiesInRange(NativeUInt cur, NativeUInt c, NativeUInt stackStart, NativeUInt stackEnd)
{
    return stackStart <= cur && cur < stackEnd && stackEnd - cur >= 2 * c;
}

bool IsFinallyExit(NativeUInt address)
{
    NativeUInt f = FinallyExitAddress();
    return f != 0 && address == f;
}

void RequireWalk(TTraceVisitor visitor, void* data)
{
    if (!visitor || !data) AssertionFailure();
}

void RequireRange(NativeUInt stackStart, NativeUInt stackEnd)
{
    if (stackStart == 0 || stackEnd == 0) AssertionFailure();
}

const char16_t* const kNames[TRACER_SLOTS] = {
    nullptr, u"Leaks Stack Frames", u"Leaks RAW", u"PallixLog RAW v6", nullptr, u"PallixLog RAW v7",
    u"PallixLog Stack Frames v7", u"JCL RAW", u"JCL Stack Frames", nullptr, u"Windows DbgHelp.dll"};

} // namespace

static bool MatchCall(NativeUInt address, Cardinal& callLength, TCodeProbe probe, void* probeContext, const TCodeView& view,
               bool& readFailed);

// --- page map ----------------------------------------------------------------

namespace {

template <typename T>
T* SystemArray(std::size_t count)
{
    // Zero-filled, which is a valid (empty) state of the atomics.
    void* p = ::mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<T*>(p);
}

} // namespace

TExecPageMap::TExecPageMap(const TCodeView& view)
    : FView(view), FBlocks(SystemArray<std::atomic<Byte*>>(kBlocks)),
      FConfirmed(SystemArray<std::atomic<NativeUInt>>(kConfirmed))
{
}

TExecPageMap::~TExecPageMap()
{
    if (FBlocks) {
        for (std::size_t i = 0; i < kBlocks; ++i)
            if (Byte* b = FBlocks[i].load()) ::munmap(b, std::size_t(1) << kLowBits);
        ::munmap(FBlocks, kBlocks * sizeof(std::atomic<Byte*>));
    }
    if (FConfirmed) ::munmap(FConfirmed, kConfirmed * sizeof(std::atomic<NativeUInt>));
}

Byte* TExecPageMap::Block(NativeUInt page, bool create)
{
    const NativeUInt top = page >> kLowBits;
    if (top >= kBlocks || !FBlocks) return nullptr;
    Byte* block = FBlocks[top].load(std::memory_order_acquire);
    if (block || !create) return block;
    void* fresh = ::mmap(nullptr, std::size_t(1) << kLowBits, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (fresh == MAP_FAILED) return nullptr;
    Byte* expected = nullptr;
    if (FBlocks[top].compare_exchange_strong(expected, static_cast<Byte*>(fresh))) return static_cast<Byte*>(fresh);
    ::munmap(fresh, std::size_t(1) << kLowBits);
    return expected;
}

bool TExecPageMap::Store(NativeUInt page, Byte value)
{
    Byte* block = Block(page, true);
    if (!block) return false;
    Byte old = reinterpret_cast<std::atomic<Byte>*>(block)[page & ((NativeUInt(1) << kLowBits) - 1)].exchange(
        value, std::memory_order_relaxed);
    return old == 2 && value != 2;
}

Byte TExecPageMap::Get(NativeUInt address) const
{
    const NativeUInt page = address >> kPageShift;
    const NativeUInt top = page >> kLowBits;
    if (top >= kBlocks || !FBlocks) return 1;
    Byte* block = FBlocks[top].load(std::memory_order_acquire);
    if (!block) return 0;
    return reinterpret_cast<std::atomic<Byte>*>(block)[page & ((NativeUInt(1) << kLowBits) - 1)].load(
        std::memory_order_relaxed);
}

void TExecPageMap::Refresh(NativeUInt address)
{
    const NativeUInt page = address >> kPageShift;
    if ((page >> kLowBits) >= kBlocks) return;
    FQueries.fetch_add(1, std::memory_order_relaxed);
    TMemoryBasicInformation info;
    bool lostCode = false;
    if (!FView.Query(address, info)) {
        lostCode = Store(page, 1);
    } else {
        lostCode = StoreRegion(page, info);
    }
    if (lostCode && FConfirmed)
        for (std::size_t i = 0; i < kConfirmed; ++i) FConfirmed[i].store(0, std::memory_order_relaxed);
}

bool TExecPageMap::StoreRegion(NativeUInt page, const TMemoryBasicInformation& info)
{
    const bool code = info.State == MEM_COMMIT && (info.Protect & 0xF0) != 0 && (info.Protect & 0x100) == 0;
    const Byte value = code ? 2 : 1;
    // The region's pages, clipped to the block of the address: a huge free
    // region would otherwise bring in blocks nobody asks about.
    NativeUInt first = info.BaseAddress >> kPageShift;
    NativeUInt last = (info.BaseAddress + info.RegionSize - 1) >> kPageShift;
    const NativeUInt blockFirst = page & ~((NativeUInt(1) << kLowBits) - 1);
    const NativeUInt blockLast = blockFirst + (NativeUInt(1) << kLowBits) - 1;
    if (first < blockFirst) first = blockFirst;
    if (last > blockLast) last = blockLast;
    if (info.RegionSize == 0 || first > last) return Store(page, value);
    bool lostCode = false;
    for (NativeUInt p = first; p <= last; ++p) lostCode = Store(p, value) || lostCode;
    return lostCode;
}

Byte TExecPageMap::Known(NativeUInt address)
{
    Byte v = Get(address);
    if (v == 0) {
        Refresh(address & ~((NativeUInt(1) << kPageShift) - 1));
        v = Get(address);
    }
    return v;
}

bool TExecPageMap::IsCodeRange(NativeUInt address, NativeUInt size)
{
    return Known(address) == 2 && Known(address + size) == 2;
}

bool TExecPageMap::IsReturnAddress(NativeUInt address)
{
    if (address <= 0xFFFF) return false;
    if (Known(address) != 2) return false;
    if ((address >> kPageShift) != ((address - 8) >> kPageShift) && Known(address - 8) != 2) return false;
    std::atomic<NativeUInt>* confirmed =
        FConfirmed ? &FConfirmed[(address ^ (address >> 12)) & (kConfirmed - 1)] : nullptr;
    if (confirmed && confirmed->load(std::memory_order_relaxed) == address) return true;
    Cardinal length = 0;
    bool readFailed = false;
    const bool match = MatchCall(address, length, ProbePageMap, this, FView, readFailed);
    if (readFailed) {
        // The map is stale: ask again about both pages.
        Refresh(address);
        Refresh(address - 8);
        return false;
    }
    if (match && confirmed) confirmed->store(address, std::memory_order_relaxed);
    return match;
}

TExecPageMap& ProcessPageMap()
{
    // Never destroyed: threads may still walk stacks while the process ends.
    alignas(TExecPageMap) static unsigned char storage[sizeof(TExecPageMap)];
    static TExecPageMap* map = new (storage) TExecPageMap(ProcessCodeView());
    return *map;
}

void RefreshPageMap(NativeUInt address) { ProcessPageMap().Refresh(address); }
bool IsCodeRangeByPageMap(NativeUInt address, NativeUInt size) { return ProcessPageMap().IsCodeRange(address, size); }
bool IsReturnAddressByPageMap(NativeUInt address) { return ProcessPageMap().IsReturnAddress(address); }

bool ProbeExecutableMemory(NativeUInt address, NativeUInt size, void* view)
{
    return IsExecutableMemory(address, size, *static_cast<const TCodeView*>(view));
}

bool ProbePageMap(NativeUInt address, NativeUInt size, void* map)
{
    return static_cast<TExecPageMap*>(map)->IsCodeRange(address, size);
}

// --- call patterns -------------------------------------------------------------

bool MatchCallBeforeAddress(NativeUInt address, Cardinal& callLength, TCodeProbe probe, void* probeContext,
                            const TCodeView& view)
{
    bool readFailed;
    return MatchCall(address, callLength, probe, probeContext, view, readFailed);
}

static bool MatchCall(NativeUInt address, Cardinal& callLength, TCodeProbe probe, void* probeContext, const TCodeView& view,
               bool& readFailed)
{
    callLength = 0;
    readFailed = false;
    if (address <= 8 || !probe(address - 8, 8, probeContext)) return false;
    Byte bytes[8];
    if (!view.Read(address - 8, bytes, 8)) {
        readFailed = true;
        return false;
    }
    auto b = [&](int k) { return bytes[8 - k]; };
    auto modrm = [](Byte m, int mod, int reg) { return (m >> 6) == mod && ((m >> 3) & 7) == reg; };
    Cardinal n = 0;
    if (b(5) == 0xE8) n = 5;
    else if (b(2) == 0xFF && modrm(b(1), 0, 2) && (b(1) & 7) != 4 && (b(1) & 7) != 5) n = 2;
    else if (b(2) == 0xFF && modrm(b(1), 3, 2)) n = 2;
    else if (b(3) == 0xFF && b(2) == 0x14) n = 3;
    else if (b(3) == 0xFF && modrm(b(2), 1, 2) && (b(2) & 7) != 4) n = 3;
    else if (b(4) == 0xFF && b(3) == 0x54) n = 4;
    else if (b(6) == 0xFF && b(5) == 0x15) n = 6;
    else if (b(6) == 0xFF && modrm(b(5), 2, 2) && (b(5) & 7) != 4) n = 6;
    else if (b(7) == 0xFF && b(6) == 0x94) n = 7;
    else if (b(7) == 0x9A) n = 7;
    callLength = n;
    return n != 0;
}

bool CollectTraceEntry(NativeUInt stackAddress, NativeUInt address, void* data, bool)
{
    if (address == 0) return false;
    TTraceCollector& c = *static_cast<TTraceCollector*>(data);
    if (c.Storage) {
        if (c.Storage->size() <= static_cast<std::size_t>(c.Count)) {
            c.Storage->resize(static_cast<std::size_t>(c.Count) * 2 > 0 ? static_cast<std::size_t>(c.Count) * 2 : 1);
            c.Items = c.Storage->data();
        }
    }
    c.Items[c.Count] = TTraceEntry{stackAddress, address};
    ++c.Count;
    if (c.Storage) return true;
    return c.Capacity > c.Count;
}

// --- tracers -------------------------------------------------------------------

void WalkLeaksFrames(TTraceVisitor visitor, void* data, const TTraceContext*, NativeUInt stackStart,
                     NativeUInt stackEnd, TExecPageMap& memory)
{
    RequireWalk(visitor, data);
    RequireRange(stackStart, stackEnd);
    const NativeUInt c = StackCellSize(memory);
    NativeUInt cur = stackStart;
    while (FrameLiesInRange(cur, c, stackStart, stackEnd)) {
        const NativeUInt link = Cell(memory, cur);
        const NativeUInt r = Cell(memory, cur + c);
        if (!visitor(link + c, r, data, false)) return;
        if (link <= cur) return; // a chain that does not climb would cycle
        cur = link;
    }
}

void WalkLeaksRaw(TTraceVisitor visitor, void* data, const TTraceContext* context, NativeUInt stackStart,
                  NativeUInt stackEnd, TExecPageMap& memory)
{
    RequireWalk(visitor, data);
    RequireRange(stackStart, stackEnd);
    if (!FaultTranslationReady()) {
        TStackTracerProc frames = GetStackTracer(1);
        if (!frames) AssertionFailure();
        frames(visitor, data, context, stackStart, stackEnd, memory);
        return;
    }
    const NativeUInt c = StackCellSize(memory);
    NativeUInt cur = stackStart;
    while (cur < stackEnd) {
        NativeUInt next = Cell(memory, cur);
        if (cur < next && next < stackEnd && cur + 2 * c <= stackEnd) {
            const NativeUInt r = Cell(memory, cur + c);
            if (r > 0xFFFF && memory.IsReturnAddress(r)) {
                if (!visitor(next + c, r, data, false)) return;
            } else {
                next = stackEnd;
            }
        } else {
            next = stackEnd;
        }
        cur += 2 * c;
        for (NativeUInt p = cur; p < next && p + c <= stackEnd; p += c) {
            const NativeUInt v = Cell(memory, p);
            if (memory.IsReturnAddress(v) && !visitor(p, v, data, false)) return;
        }
        cur = next;
    }
}

void WalkRawV6(TTraceVisitor visitor, void* data, const TTraceContext*, NativeUInt stackStart, NativeUInt stackEnd,
               TExecPageMap& memory)
{
    RequireWalk(visitor, data);
    const TCodeView& view = memory.View();
    const NativeUInt c = StackCellSize(memory);
    // Without the exception manager's probes each window's question reads
    // the memory map; the readable run the windows lie in is found once
    // instead (a stack does not change its regions while it is walked).
    const bool byRuns = !StackTracingIsProcess(view) || !GetReadableMemoryHook();
    NativeUInt runEnd = 0;
    Integer window = 0;
    for (NativeUInt p = stackStart; p + c <= stackEnd; p += c, window -= static_cast<Integer>(c)) {
        if (window <= 0) {
            if (byRuns) {
                if (p >= runEnd) runEnd = p + GetReadablePrefix(p, stackEnd - p, view);
                const NativeUInt rest = runEnd - p;
                window = rest >= 400 ? 400 : rest >= c ? static_cast<Integer>(c) : 0;
            } else {
                window = IsReadableMemory(p, 400, view) ? 400 : IsReadableMemory(p, c, view) ? static_cast<Integer>(c) : 0;
            }
            if (window == 0) continue;
        }
        const NativeUInt v = Cell(memory, p);
        const NativeUInt call = FindCallBeforeReturnAddr(v, false, view);
        if (call == v) continue;
        const NativeUInt target = GetCallTarget(call, view);
        if (target != 0 && target != v) visitor(p, target, data, true);
        if (!visitor(p, v, data, false)) return;
    }
}

void WalkRawV7(TTraceVisitor visitor, void* data, const TTraceContext*, NativeUInt stackStart, NativeUInt stackEnd,
               TExecPageMap& memory)
{
    RequireWalk(visitor, data);
    const TCodeView& view = memory.View();
    const NativeUInt c = StackCellSize(memory);
    NativeUInt cur = stackStart;
    while (stackStart <= cur && cur < stackEnd) {
        NativeUInt next = Cell(memory, cur);
        if (cur < next && next < stackEnd && cur + 2 * c <= stackEnd) {
            const NativeUInt r = Cell(memory, cur + c);
            if (!IsFinallyExit(r) && !visitor(cur + c, r, data, true)) return;
            cur += 2 * c;
        } else {
            next = stackEnd;
        }
        for (NativeUInt p = cur; p < next && p + c <= stackEnd; p += c) {
            const NativeUInt v = Cell(memory, p);
            if (FindCallBeforeReturnAddr(v, false, view) != v && !visitor(p, v, data, false)) return;
        }
        cur = next;
    }
}

void WalkFramesV7(TTraceVisitor visitor, void* data, const TTraceContext*, NativeUInt stackStart,
                  NativeUInt stackEnd, TExecPageMap& memory)
{
    RequireWalk(visitor, data);
    const NativeUInt c = StackCellSize(memory);
    NativeUInt cur = stackStart;
    while (FrameLiesInRange(cur, c, stackStart, stackEnd)) {
        const NativeUInt r = Cell(memory, cur + c);
        if (!IsFinallyExit(r) && !visitor(cur + c, r, data, true)) return;
        const NativeUInt link = Cell(memory, cur);
        if (link <= cur) return; // a chain that does not climb would cycle
        cur = link;
    }
}

void WalkJclRaw(TTraceVisitor visitor, void* data, const TTraceContext*, NativeUInt stackStart, NativeUInt stackEnd,
                TExecPageMap& memory)
{
    RequireWalk(visitor, data);
    RequireRange(stackStart, stackEnd);
    const TCodeView& view = memory.View();
    const NativeUInt c = StackCellSize(memory);
    NativeUInt last = 0;
    for (NativeUInt p = stackStart; p + c <= stackEnd; p += c) {
        const NativeUInt v = Cell(memory, p);
        Cardinal length;
        if (v != last && MatchCallBeforeAddress(v, length, ProbeExecutableMemory, const_cast<TCodeView*>(&view), view)) {
            last = v;
            if (!visitor(p, v, data, false)) return;
        }
    }
}

void WalkJclFrames(TTraceVisitor visitor, void* data, const TTraceContext*, NativeUInt stackStart,
                   NativeUInt stackEnd, TExecPageMap& memory)
{
    RequireWalk(visitor, data);
    RequireRange(stackStart, stackEnd);
    const TCodeView& view = memory.View();
    const NativeUInt c = StackCellSize(memory);
    auto inRange = [&](NativeUInt a) { return stackStart <= a && a <= stackEnd; };
    NativeUInt frame = stackStart, lastFrame = 0, frameRecord = 0, returnAddr = 0;
    while (stackStart <= frame && frame < stackEnd) {
        bool found = false;
        NativeUInt prev = lastFrame;
        // Both cells of a frame must lie inside the range to be read.
        while (inRange(frame) && frame + 2 * c <= stackEnd) {
            const NativeUInt next = Cell(memory, frame);
            if (next <= prev) break;
            prev = next;
            const NativeUInt r = Cell(memory, frame + c);
            if (IsExecutableMemory(r, 4, view) && inRange(next)) {
                frameRecord = frame;
                if (lastFrame >= next) break;
                lastFrame = next;
                returnAddr = r;
                if (next == frame) break;
                frame = next;
                found = true;
                break;
            }
            frame = next;
        }
        if (!found) return;
        if (!visitor(frameRecord + c, returnAddr, data, false)) return;
    }
}

// --- the platform unwinder -------------------------------------------------------

namespace {

// libunwind's local-unwinding entry points, looked up once by their
// exported names; a failed look-up is remembered.
struct TUnwinder {
    int (*GetContext)(void*) = nullptr;
    int (*InitLocal)(void*, void*) = nullptr;
    int (*Step)(void*) = nullptr;
    int (*GetReg)(void*, int, NativeUInt*) = nullptr;
    bool Loaded = false;
};

const TUnwinder& Unwinder()
{
    static const TUnwinder unwinder = [] {
        TUnwinder u;
#if defined(__x86_64__)
        void* lib = ::dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return u;
        u.GetContext = reinterpret_cast<int (*)(void*)>(::dlsym(lib, "_Ux86_64_getcontext"));
        u.InitLocal = reinterpret_cast<int (*)(void*, void*)>(::dlsym(lib, "_ULx86_64_init_local"));
        u.Step = reinterpret_cast<int (*)(void*)>(::dlsym(lib, "_ULx86_64_step"));
        u.GetReg = reinterpret_cast<int (*)(void*, int, NativeUInt*)>(::dlsym(lib, "_ULx86_64_get_reg"));
        u.Loaded = u.GetContext && u.InitLocal && u.Step && u.GetReg;
#endif
        return u;
    }();
    return unwinder;
}

// Register numbers of libunwind's x86-64 port.
constexpr int kUnwRip = 16;
constexpr int kUnwRsp = 7;

} // namespace

bool PlatformUnwinderAvailable() { return Unwinder().Loaded; }

__attribute__((noinline)) void WalkDbgHelp(TTraceVisitor visitor, void* data, const TTraceContext* context,
                                           NativeUInt stackStart, NativeUInt stackEnd, TExecPageMap& memory)
{
    RequireWalk(visitor, data);
    const TUnwinder& u = Unwinder();
    if (!u.Loaded || !StackTracingIsProcess(memory.View())) return;
    // The unwinder's context is a ucontext_t; its cursor 127 words.
    alignas(16) static thread_local ucontext_t ctx;
    alignas(16) static thread_local NativeUInt cursor[256];
    std::memset(&ctx, 0, sizeof(ctx));
    if (u.GetContext(&ctx) != 0) return;
#if defined(__x86_64__)
    if (context) {
        ctx.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(context->Ip);
        ctx.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(context->Sp);
        ctx.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(context->Fp);
    }
#endif
    if (u.InitLocal(cursor, &ctx) != 0) return;
    const NativeUInt c = StackCellSize(memory);
    for (int frames = 0; frames < 4096; ++frames) {
        if (u.Step(cursor) <= 0) return;
        NativeUInt ip = 0, sp = 0;
        if (u.GetReg(cursor, kUnwRip, &ip) != 0 || u.GetReg(cursor, kUnwRsp, &sp) != 0 || ip == 0) return;
        // The caller's stack pointer sits just above the cell that held
        // the return address.
        const NativeUInt cell = sp - c;
        if (cell < stackStart) continue;
        if (cell >= stackEnd) return;
        if (!visitor(cell, ip, data, false)) return;
    }
}

// --- slots and entry points ---------------------------------------------------------

TStackTracerProc GetStackTracer(int tracerNo)
{
    if (tracerNo < 0 || tracerNo >= TRACER_SLOTS) return nullptr;
    return g_slots[tracerNo].load();
}

void SetStackTracer(int tracerNo, TStackTracerProc proc)
{
    if (tracerNo < 0 || tracerNo >= TRACER_SLOTS) AssertionFailure();
    g_slots[tracerNo].store(proc);
}

String StackTracerName(int tracerNo)
{
    if (tracerNo < 0 || tracerNo > 10 || !kNames[tracerNo]) return {};
    return kNames[tracerNo];
}

void TraceStack(int tracerNo, const TTraceContext* context, NativeUInt stackStart, NativeUInt stackEnd, void* data,
                TTraceVisitor visitor, TExecPageMap& memory)
{
    TStackTracerProc proc = GetStackTracer(tracerNo);
    if (!proc) AssertionFailure();
    proc(visitor, data, context, stackStart, stackEnd, memory);
}

void TraceStackToArray(int tracerNo, const TTraceContext* context, NativeUInt stackStart, TTraceCollector& collector,
                       NativeUInt stackEnd, TExecPageMap& memory)
{
    TStackTracerProc proc = GetStackTracer(tracerNo);
    if (!proc) AssertionFailure();
    if (collector.Storage) collector.Items = collector.Storage->empty() ? nullptr : collector.Storage->data();
    proc(CollectTraceEntry, &collector, context, stackStart, stackEnd, memory);
}

bool FaultTranslationReady() { return g_faultTranslationReady.load(); }
void SetFaultTranslationReady(bool ready) { g_faultTranslationReady.store(ready); }

NativeUInt FinallyExitAddress() { return 0; }

void InstallStackWalkers()
{
    SetStackTracer(1, WalkLeaksFrames);
    SetStackTracer(2, WalkLeaksRaw);
    SetStackTracer(3, WalkRawV6);
    SetStackTracer(5, WalkRawV7);
    SetStackTracer(6, WalkFramesV7);
    SetStackTracer(7, WalkJclRaw);
    SetStackTracer(8, WalkJclFrames);
    SetStackTracer(10, WalkDbgHelp);
}

void EStackTracingStart() { SafeExec(InstallStackWalkers, u"EStackTracing.Init"); }
void EStackTracingStop() { SafeExec(nullptr, u"EStackTracing.Done"); }

TThreadRegisters ThreadRegistersOf(const void* ucontext)
{
    TThreadRegisters r;
#if defined(__x86_64__)
    const greg_t* g = static_cast<const ucontext_t*>(ucontext)->uc_mcontext.gregs;
    r.Rax = static_cast<NativeUInt>(g[REG_RAX]);
    r.Rbx = static_cast<NativeUInt>(g[REG_RBX]);
    r.Rcx = static_cast<NativeUInt>(g[REG_RCX]);
    r.Rdx = static_cast<NativeUInt>(g[REG_RDX]);
    r.Rsi = static_cast<NativeUInt>(g[REG_RSI]);
    r.Rdi = static_cast<NativeUInt>(g[REG_RDI]);
    r.Rbp = static_cast<NativeUInt>(g[REG_RBP]);
    r.Rsp = static_cast<NativeUInt>(g[REG_RSP]);
    r.Rip = static_cast<NativeUInt>(g[REG_RIP]);
#else
    (void)ucontext;
#endif
    return r;
}
