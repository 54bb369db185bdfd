// The low-level stack tracers: routines that walk a range of one thread's
// stack and report each cell holding a plausible return address, each by its
// own rule. The call-stack lists run them through the numbered tracer slots;
// the memory filter runs tracers 1 and 2 inside every tracked allocation.
// Also here: the executable-page map, the recogniser of call-instruction
// byte patterns, and the collector that turns a walk into an array.
//
// Cells are the stack's pointer size: 8 bytes on this process's stacks, 4
// on the 32-bit stacks of image views (test fixtures). A tracer reads stack
// cells only inside [StackStart, StackEnd], which the caller guarantees to
// be readable; code is read only after a probe or through guarded reads.
#pragma once

#include "rtl/RtlTypes.h"
#include "windows/CodeView.h"

#include <atomic>
#include <vector>

struct TTraceEntry {
    NativeUInt StackPointer;  // the stack cell the value was found in
    NativeUInt ReturnAddress; // the value
};

// The Data of a walk into an array. With Storage the array grows (Items is
// re-pointed at its entry 0); without it Items is a fixed buffer of
// Capacity entries and the walk ends when it is full.
struct TTraceCollector {
    TTraceEntry* Items = nullptr;
    std::vector<TTraceEntry>* Storage = nullptr;
    Integer Capacity = 0;
    Integer Count = 0;
};

// The registers a walk may start from, filled from a ucontext_t or by hand.
struct TTraceContext {
    NativeUInt Ip = 0;
    NativeUInt Sp = 0;
    NativeUInt Fp = 0;
};

// The general registers of a thread, as a signal's context gives them.
struct TThreadRegisters {
    NativeUInt Rax = 0, Rbx = 0, Rcx = 0, Rdx = 0, Rsi = 0, Rdi = 0, Rbp = 0, Rsp = 0, Rip = 0;
};
// The registers of a ucontext_t (zero where the platform's are not known).
// Safe in a signal handler: it only copies.
TThreadRegisters ThreadRegistersOf(const void* ucontext);

// True to go on, false to stop the walk at once.
using TTraceVisitor = bool (*)(NativeUInt stackAddress, NativeUInt address, void* data, bool isFrameEntry);

// The executable-page map of one address space: per 4 KiB page 0 not yet
// known, 1 not executable (or the query failed), 2 committed, executable
// and no guard page. Filled lazily from region queries, never cleared.
// Stored in two levels over the 47-bit space; second-level blocks come
// from the system directly (the map is used inside the memory manager).
class TExecPageMap {
public:
    explicit TExecPageMap(const TCodeView& view);
    ~TExecPageMap();
    TExecPageMap(const TExecPageMap&) = delete;
    TExecPageMap& operator=(const TExecPageMap&) = delete;

    const TCodeView& View() const { return FView; }
    Byte Get(NativeUInt address) const;
    void Refresh(NativeUInt address);
    bool IsCodeRange(NativeUInt address, NativeUInt size);
    bool IsReturnAddress(NativeUInt address);
    // Region queries made so far (a warm map makes none).
    std::size_t QueryCount() const { return FQueries.load(std::memory_order_relaxed); }

private:
    static constexpr unsigned kPageShift = 12;
    static constexpr unsigned kLowBits = 20; // pages per block: 4 GiB of addresses
    static constexpr std::size_t kBlocks = std::size_t(1) << (47 - kPageShift - kLowBits);
    Byte* Block(NativeUInt page, bool create);
    // False when the page was code and no longer is.
    bool Store(NativeUInt page, Byte value);
    bool StoreRegion(NativeUInt page, const TMemoryBasicInformation& info);
    Byte Known(NativeUInt address);

    // Return addresses already matched: call sites repeat from walk to
    // walk, and each match otherwise reads the code again. Forgotten
    // whenever a page stops being code.
    static constexpr std::size_t kConfirmed = 4096;
    const TCodeView& FView;
    // Both tables come from the system, not the heap: the map is built on
    // its first use, which may be inside an allocation.
    std::atomic<Byte*>* FBlocks;
    std::atomic<NativeUInt>* FConfirmed;
    std::atomic<std::size_t> FQueries{0};
};

// The map of this process.
TExecPageMap& ProcessPageMap();
void RefreshPageMap(NativeUInt address);
bool IsCodeRangeByPageMap(NativeUInt address, NativeUInt size);
bool IsReturnAddressByPageMap(NativeUInt address);

// Approves [address, address + size) as code before it is read.
using TCodeProbe = bool (*)(NativeUInt address, NativeUInt size, void* context);
// Probes: context is the TCodeView, or the TExecPageMap.
bool ProbeExecutableMemory(NativeUInt address, NativeUInt size, void* view);
bool ProbePageMap(NativeUInt address, NativeUInt size, void* map);

// Whether the bytes just before address end in a call instruction, and its
// length; the probe must approve the 8 bytes before address first.
bool MatchCallBeforeAddress(NativeUInt address, Cardinal& callLength, TCodeProbe probe, void* probeContext,
                            const TCodeView& view = ProcessCodeView());

bool CollectTraceEntry(NativeUInt stackAddress, NativeUInt address, void* collector, bool isFrameEntry);

// Every tracer: visitor, data, context (or nullptr), stack range, and the
// memory it reads (a view with its page map).
using TStackTracerProc = void (*)(TTraceVisitor visitor, void* data, const TTraceContext* context,
                                  NativeUInt stackStart, NativeUInt stackEnd, TExecPageMap& memory);

void WalkLeaksFrames(TTraceVisitor, void*, const TTraceContext*, NativeUInt, NativeUInt, TExecPageMap&);
void WalkLeaksRaw(TTraceVisitor, void*, const TTraceContext*, NativeUInt, NativeUInt, TExecPageMap&);
void WalkRawV6(TTraceVisitor, void*, const TTraceContext*, NativeUInt, NativeUInt, TExecPageMap&);
void WalkRawV7(TTraceVisitor, void*, const TTraceContext*, NativeUInt, NativeUInt, TExecPageMap&);
void WalkFramesV7(TTraceVisitor, void*, const TTraceContext*, NativeUInt, NativeUInt, TExecPageMap&);
void WalkJclRaw(TTraceVisitor, void*, const TTraceContext*, NativeUInt, NativeUInt, TExecPageMap&);
void WalkJclFrames(TTraceVisitor, void*, const TTraceContext*, NativeUInt, NativeUInt, TExecPageMap&);
// The platform unwinder (libunwind, loaded when first used); does nothing
// where it is missing or for another address space than this process's.
void WalkDbgHelp(TTraceVisitor, void*, const TTraceContext*, NativeUInt, NativeUInt, TExecPageMap&);
bool PlatformUnwinderAvailable();

// The 32 tracer slots and the names of the filled ones.
constexpr int TRACER_SLOTS = 32;
TStackTracerProc GetStackTracer(int tracerNo);
void SetStackTracer(int tracerNo, TStackTracerProc proc);
String StackTracerName(int tracerNo);

// Raise EAssertionFailed naming EStackTracing for an empty or out-of-range
// slot.
void TraceStack(int tracerNo, const TTraceContext* context, NativeUInt stackStart, NativeUInt stackEnd, void* data,
                TTraceVisitor visitor, TExecPageMap& memory = ProcessPageMap());
void TraceStackToArray(int tracerNo, const TTraceContext* context, NativeUInt stackStart, TTraceCollector& collector,
                       NativeUInt stackEnd, TExecPageMap& memory = ProcessPageMap());

// Whether access faults can be caught yet; before that tracer 2 hands its
// walks to tracer 1. Set by whoever installs the fault translation.
bool FaultTranslationReady();
void SetFaultTranslationReady(bool ready);

// The return address the run time leaves on the stack while it runs the
// clean-up of a block left early; 0 here (this run time leaves none).
NativeUInt FinallyExitAddress();

// The unit's start step ("EStackTracing.Init") fills the eight slots.
void InstallStackWalkers();
void EStackTracingStart();
void EStackTracingStop();
