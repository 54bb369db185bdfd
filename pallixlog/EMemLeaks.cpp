// The memory-manager filter: block headers, the block list and its spin
// lock, call-stack recording, the six filter routines, tags and names,
// expected leaks, error reports, sharing between modules and the module's
// start and stop. The leak report over the block list is in
// EMemLeaksReport.cpp.
//
// Everything on the allocation path avoids the heap and the logger's locks:
// the filter runs inside every allocation of the process. Reads of a
// pointer's would-be header are not checked by the address sanitizer: a
// foreign block's "header" is the allocator's own bookkeeping or its red
// zone, and the filter reads it only to learn that the block is not its own.
#include "pallixlog/EMemLeaks.h"

#include "pallixlog/EMemLeaksInternal.h"

#include "pallixlog/ECore.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EStackTracing.h"
#include "pallixlog/ESysDLLs.h"
#include "rtl/Exceptions.h"
#include "rtl/Object.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/ImageHlp.h"
#include "windows/ProcessServices.h"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <new>
#include <sched.h>
#include <typeinfo>
#include <unistd.h>

// The two code ranges left out of recorded call stacks: the run time's
// memory entries (and the object allocator) and the filter itself.
extern "C" {
extern char __start_kvx_rtl_memory[] __attribute__((weak));
extern char __stop_kvx_rtl_memory[] __attribute__((weak));
extern char __start_kvx_px_memfilter[] __attribute__((weak));
extern char __stop_kvx_px_memfilter[] __attribute__((weak));
// The program's image, from the linker.
extern char __executable_start[];
extern char _end[];
}

#define PX_FILTER_CODE __attribute__((section("kvx_px_memfilter"), noinline))
// Reads of would-be headers, some of them in blocks already given back.
#define PX_RAW_READS __attribute__((no_sanitize_address, no_sanitize("thread")))

namespace memleaks {

TState G;

namespace {

thread_local NativeUInt t_entryFrame = 0;
thread_local Integer t_suspendCount = 0;

TMemoryErrorHook g_errorHook = nullptr;
std::atomic<TBeforeFreeHook> g_beforeFreeHook{nullptr};

} // namespace

// --- the spin lock ----------------------------------------------------------------------

void TSpinLock::Acquire()
{
    ++ThreadHoldOffDepth;
    Byte expected = 0;
    if (FState.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
    sched_yield();
    expected = 0;
    if (FState.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
    for (;;) {
        ::usleep(10000);
        expected = 0;
        if (FState.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
    }
}

// --- raw header access ------------------------------------------------------------------

PX_RAW_READS Cardinal LoadU32(NativeUInt address)
{
    Cardinal value;
    __builtin_memcpy(&value, reinterpret_cast<const void*>(address), 4);
    return value;
}

PX_RAW_READS NativeUInt LoadWord(NativeUInt address) { return *reinterpret_cast<const NativeUInt*>(address); }

PX_RAW_READS void StoreU32(NativeUInt address, Cardinal value)
{
    __builtin_memcpy(reinterpret_cast<void*>(address), &value, 4);
}

// Whether a's header may lie in memory the allocator has given back to the
// system: a block the allocator mapped on its own starts right at (or 16
// bytes into) a page, and its pages go when it is freed. Those positions
// are a few in 256 for 16-aligned blocks.
inline bool HeaderMayBeUnmapped(NativeUInt a)
{
    const NativeUInt shortStart = (a - sizeof(TMemShortHeader)) & 4095;
    const NativeUInt fullStart = (a - sizeof(TMemBlockHeader)) & 4095;
    return shortStart == 0 || shortStart == 16 || fullStart == 0 || fullStart == 16;
}

// --- blocks whose pages went back to the system -------------------------------------------
// A large block the allocator mapped on its own is unmapped when it is
// freed, header and all: a second free finds nothing to read there. Such
// blocks are remembered here (the last few with what their header said),
// so that their second free is reported as one instead of faulting, and
// forgotten when the address is given out again.

namespace {

struct TPxReleasedBlock {
    NativeUInt Size;
    Byte BlockType;
    char Name[MM_NAME_LENGTH];
    NativeUInt CallStack[MM_STACK_DEPTH];
};
constexpr int kPxReleasedSlots = 256;
// Blocks below this size come from the allocator's heap, never from
// mappings of their own.
constexpr NativeUInt kPxMappedBlockSize = 32 * 1024;
// The pointers apart from the details, so that the search stays short.
const void* g_pxReleasedUser[kPxReleasedSlots];
TPxReleasedBlock g_pxReleased[kPxReleasedSlots];
Integer g_pxReleasedNext = 0;
// Slots in use: while none is, the search is skipped without the lock.
std::atomic<Integer> g_pxReleasedCount{0};

// Under the lock.
int FindReleasedSlot(const void* p)
{
    for (int i = 1; i <= kPxReleasedSlots; ++i) {
        const int slot = (g_pxReleasedNext - i + kPxReleasedSlots) % kPxReleasedSlots;
        if (g_pxReleasedUser[slot] == p) return slot;
    }
    return -1;
}

// Only while the filter is in force: once it has stopped, the C heap gives
// out addresses without telling it, so an entry could name a live block.
bool IsReleasedBlock(const void* p)
{
    if (g_pxReleasedCount.load(std::memory_order_relaxed) == 0 || !G.Installed.load(std::memory_order_relaxed))
        return false;
    G.Lock.Acquire();
    const bool found = FindReleasedSlot(p) >= 0;
    G.Lock.Release();
    return found;
}

} // namespace

// Called before the block goes back: once it has, another thread may be
// given its address, and its allocation must find the entry to forget.
void RememberReleasedBlock(const void* p, const TCheckResult& r)
{
    if (r.Size < kPxMappedBlockSize || !HeaderMayBeUnmapped(reinterpret_cast<NativeUInt>(p)) ||
        !G.Installed.load(std::memory_order_relaxed))
        return;
    G.Lock.Acquire();
    int slot = FindReleasedSlot(p);
    if (slot < 0) {
        slot = g_pxReleasedNext;
        g_pxReleasedNext = (g_pxReleasedNext + 1) % kPxReleasedSlots;
        if (!g_pxReleasedUser[slot]) g_pxReleasedCount.fetch_add(1, std::memory_order_relaxed);
    }
    g_pxReleasedUser[slot] = p;
    TPxReleasedBlock& b = g_pxReleased[slot];
    b.Size = r.Size;
    b.BlockType = r.BlockType;
    std::memcpy(b.Name, r.Name, MM_NAME_LENGTH);
    std::memcpy(b.CallStack, r.CallStack, sizeof b.CallStack);
    G.Lock.Release();
}

// A block given out at an address a released one had. Whatever its size:
// a large block freed back into the heap is split there, and a small
// block may start where it started; kept remembered, the small block's
// free would be taken for the large one's second.
void ForgetReleasedBlock(const void* p)
{
    if (!HeaderMayBeUnmapped(reinterpret_cast<NativeUInt>(p)) ||
        g_pxReleasedCount.load(std::memory_order_relaxed) == 0)
        return;
    G.Lock.Acquire();
    const int slot = FindReleasedSlot(p);
    if (slot >= 0) {
        g_pxReleasedUser[slot] = nullptr;
        g_pxReleasedCount.fetch_sub(1, std::memory_order_relaxed);
    }
    G.Lock.Release();
}

// The filter stops: what it remembered goes with it.
void ForgetReleasedBlocks()
{
    G.Lock.Acquire();
    for (const void*& user : g_pxReleasedUser) user = nullptr;
    g_pxReleasedNext = 0;
    g_pxReleasedCount.store(0, std::memory_order_relaxed);
    G.Lock.Release();
}

// The details of a remembered block; false when p is none.
bool TakeReleasedDetails(const void* p, TCheckResult& r)
{
    G.Lock.Acquire();
    const int slot = FindReleasedSlot(p);
    if (slot >= 0) {
        const TPxReleasedBlock& b = g_pxReleased[slot];
        r.Size = b.Size;
        r.BlockType = b.BlockType;
        std::memcpy(r.Name, b.Name, MM_NAME_LENGTH);
        std::memcpy(r.CallStack, b.CallStack, sizeof r.CallStack);
    }
    G.Lock.Release();
    return slot >= 0;
}

// Reads this process's memory without faulting. The filter still sees
// frees after the program's static objects are gone (the block list is
// finished from the library's own termination), so the read needs no
// object; nor does it ask the dynamic linker, whose lock a thread loading a
// module holds while it allocates.
static bool PxMemLeaksProbeRead(NativeUInt address, void* out, std::size_t count)
{
    return ReadProcessMemoryChecked(address, out, count);
}

// Whether a block the filter did not give out is one the C heap did, so
// that handing it on cannot make the allocator abort or fault: a pointer
// into the stack, a static object or the middle of a block is reported
// instead. Only where the previous manager is the C heap; another module's
// manager knows its own blocks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator stands in for the C heap and knows its blocks.
static bool IsCHeapBlock(const void* p) { return __sanitizer_get_ownership(p) != 0; }
#else
// The C library's chunk: its size word (three flag bits low) in the 8 bytes
// in front of the block; a chunk mapped on its own sits in whole pages from
// the start of its mapping (its offset from there in the word before); any
// other chunk's successor says in its size word that it is in use. Blocks
// in the program's image or on this thread's stack are none, whatever the
// words in front of them hold.
static bool IsCHeapBlock(const void* p)
{
    constexpr NativeUInt kMapped = 2, kInUse = 1, kFlags = 7;
    const auto a = reinterpret_cast<NativeUInt>(p);
    if ((a & 15) != 0) return false;
    if (a >= reinterpret_cast<NativeUInt>(__executable_start) && a < reinterpret_cast<NativeUInt>(_end)) return false;
    if (a >= reinterpret_cast<NativeUInt>(__builtin_frame_address(0)) &&
        a < reinterpret_cast<NativeUInt>(GetTopOfStack()))
        return false;
    NativeUInt head[2];
    if (!PxMemLeaksProbeRead(a - 16, head, sizeof head)) return false;
    const NativeUInt size = head[1] & ~kFlags;
    const NativeUInt chunk = a - 16;
    if (head[1] & kMapped)
        return size != 0 && chunk >= head[0] && (((chunk - head[0]) | (head[0] + size)) & 4095) == 0;
    if (size < 32 || (size & 15) != 0 || chunk + size < chunk) return false;
    NativeUInt next;
    if (!PxMemLeaksProbeRead(chunk + size + 8, &next, sizeof next)) return false;
    return (next & kInUse) != 0 && (next & ~kFlags) >= 16;
}
#endif

static bool IsForeignHeapBlock(const void* p)
{
    if (G.Previous.FreeMem != DefaultMemoryManager().FreeMem) return true;
    return IsCHeapBlock(p);
}

// The marker and check word in the 8 bytes in front of a; false when they
// are not there to read. A foreign block may start right at the beginning
// of a mapping: a read that leaves a's own page goes through a
// never-faulting read (one system call; for 16-aligned blocks a case of
// one in 256).
PX_RAW_READS bool LoadMarkerAndCheck(NativeUInt a, Cardinal& marker, Cardinal& check)
{
    if ((a & 4095) >= 8) {
        if (HeaderMayBeUnmapped(a) && IsReleasedBlock(reinterpret_cast<const void*>(a))) return false;
        marker = LoadU32(a - 4);
        check = LoadU32(a - 8);
        return true;
    }
    Cardinal words[2];
    if (!PxMemLeaksProbeRead(a - 8, words, sizeof words)) return false;
    check = words[0];
    marker = words[1];
    return true;
}

// A block is this filter's when the marker and the check word in front of
// it fit: the check word mixes the block's address with the owner, so
// another module's blocks do not pass. Both lie at the end of the header,
// which the allocator leaves alone when the block is freed (it keeps its
// free lists in the first words of a freed block, where the owner is): a
// block freed once is still recognised when it is freed again.
PX_RAW_READS TBlockKind ClassifyBlock(const void* p)
{
    auto a = reinterpret_cast<NativeUInt>(p);
    Cardinal marker = 0, check = 0;
    if (a < 4096) return bkForeign;
    if (!LoadMarkerAndCheck(a, marker, check)) return bkUnreadable;
    const bool isShort = marker == MM_SHORT_LIVE_MARKER || marker == MM_SHORT_FREED_MARKER;
    const bool isFull = marker == MM_LIVE_MARKER || marker == MM_FREED_MARKER;
    if ((!isShort && !isFull) || check != MemBlockCheck(p)) return bkForeign;
    return isShort ? bkShort : bkFull;
}

} // namespace memleaks

Cardinal MemBlockCheck(const void* userPointer)
{
    const auto a = reinterpret_cast<NativeUInt>(userPointer);
    const NativeUInt mixed = (a >> 4) * 0x9E3779B97F4A7C15ull ^ memleaks::G.Owner;
    return static_cast<Cardinal>(mixed ^ (mixed >> 32));
}

namespace memleaks {

TMemBlockHeader* FullHeader(const void* p)
{
    return reinterpret_cast<TMemBlockHeader*>(reinterpret_cast<NativeUInt>(p) - sizeof(TMemBlockHeader));
}

TMemShortHeader* ShortHeader(const void* p)
{
    return reinterpret_cast<TMemShortHeader*>(reinterpret_cast<NativeUInt>(p) - sizeof(TMemShortHeader));
}

void* UserPointer(TMemBlockHeader* h) { return reinterpret_cast<Byte*>(h) + sizeof(TMemBlockHeader); }

bool IsExcludedCode(NativeUInt address)
{
    auto in = [address](const char* start, const char* stop) {
        return start && stop && address >= reinterpret_cast<NativeUInt>(start) &&
               address < reinterpret_cast<NativeUInt>(stop);
    };
    return in(__start_kvx_rtl_memory, __stop_kvx_rtl_memory) ||
           in(__start_kvx_px_memfilter, __stop_kvx_px_memfilter);
}

// --- the block list ---------------------------------------------------------------------

void LinkBlock(TMemBlockHeader* h)
{
    G.Lock.Acquire();
    h->Prev = G.Last;
    h->Next = nullptr;
    if (G.Last)
        G.Last->Next = h;
    else
        G.First = h;
    G.Last = h;
    G.Lock.Release();
}

// Under the lock.
void UnlinkBlockLocked(TMemBlockHeader* h)
{
    if (h->Prev)
        h->Prev->Next = h->Next;
    else if (G.First == h)
        G.First = h->Next;
    if (h->Next)
        h->Next->Prev = h->Prev;
    else if (G.Last == h)
        G.Last = h->Prev;
    h->Prev = h->Next = nullptr;
}

void ForgetBlockList()
{
    G.Lock.Acquire();
    // Detached, not freed: the chain stays reachable from here, so the
    // platform's leak checkers see it held rather than lost.
    if (G.First) G.Forgotten = G.First;
    G.First = G.Last = nullptr;
    G.Lock.Release();
    G.Registered = nullptr;
}

// --- counters ---------------------------------------------------------------------------
// Live tracked blocks and their total size, one rule for both directions: a
// block counts while its size is above 0. Atomic: every thread allocates.

void CountIn(NativeUInt size)
{
    if (size == 0) return;
    G.Count.fetch_add(1, std::memory_order_relaxed);
    G.Total.fetch_add(static_cast<NativeInt>(size), std::memory_order_relaxed);
}

void CountOut(NativeUInt size)
{
    if (size == 0) return;
    G.Count.fetch_sub(1, std::memory_order_relaxed);
    G.Total.fetch_sub(static_cast<NativeInt>(size), std::memory_order_relaxed);
}

// --- call stacks ------------------------------------------------------------------------

namespace {

struct TStackFill {
    NativeUInt* Stack;
    Integer Count;
    NativeUInt EntryCell;
    NativeUInt EntryReturn;
};

void RestartStack(TStackFill& f)
{
    for (int i = 0; i < MM_STACK_DEPTH; ++i) f.Stack[i] = 0;
    f.Count = 0;
    if (f.EntryReturn) f.Stack[f.Count++] = f.EntryReturn;
}

// The walk starts at the frame above the entry frame, so no cell it reports
// lies at or below it.
bool FillStackVisitor(NativeUInt stackAddress, NativeUInt address, void* data, bool)
{
    auto& f = *static_cast<TStackFill*>(data);
    (void)stackAddress; // the walk starts above the entry frame
    if (address == 0) return false;
    if (!IsExcludedCode(address)) {
        f.Stack[f.Count++] = address;
    } else if (f.Count < (f.EntryCell ? 3 : 2)) {
        RestartStack(f);
    }
    return f.Count < MM_STACK_DEPTH;
}

} // namespace

// The stack cell holding the return into the first code outside the
// excluded ranges, found by following the frame chain up from frame.
PX_RAW_READS NativeUInt FindEntryFrame(NativeUInt frame)
{
    auto top = reinterpret_cast<NativeUInt>(GetTopOfStack());
    for (int i = 0; i < 16 && frame != 0 && frame + 16 <= top; ++i) {
        NativeUInt ret = LoadWord(frame + 8);
        if (ret == 0) return 0;
        if (!IsExcludedCode(ret)) return frame + 8;
        NativeUInt next = LoadWord(frame);
        if (next <= frame) return 0;
        frame = next;
    }
    return 0;
}

PX_RAW_READS void RecordCallStack(NativeUInt* stack, NativeUInt entryCell, NativeUInt ownFrame)
{
    TStackFill f{stack, 0, entryCell, entryCell ? LoadWord(entryCell) : 0};
    RestartStack(f);
    auto top = reinterpret_cast<NativeUInt>(GetTopOfStack());
    // The walk starts at the frame of the code that called the memory
    // manager: everything below it is the manager's own.
    NativeUInt start = entryCell ? LoadWord(entryCell - 8) : ownFrame;
    if (start <= ownFrame || start + 16 > top) return;
    bool raw = (G.Options.Bytes[2] & leakopt::loRAWTracing) != 0;
    TStackTracerProc tracer = GetStackTracer(raw ? 2 : 1);
    if (!tracer) tracer = raw ? WalkLeaksRaw : WalkLeaksFrames;
    try {
        tracer(FillStackVisitor, &f, nullptr, start, top, ProcessPageMap());
    } catch (...) {
        // A walk that fails keeps what it found.
    }
}

// --- header writing ---------------------------------------------------------------------

void InitFullHeader(TMemBlockHeader* h, NativeUInt size, NativeUInt firstSize, TBlockType type,
                    NativeUInt entryCell, NativeUInt ownFrame)
{
    std::memset(h, 0, sizeof *h);
    h->State = bsLive;
    h->BlockType = type;
    h->Owner = G.Owner;
    h->FirstSize = firstSize;
    h->Size = size;
    h->GroupSize = size;
    h->GroupCount = 1;
    h->Marker = MM_LIVE_MARKER;
    h->Check = MemBlockCheck(UserPointer(h));
    if (G.Options.Bytes[0] & leakopt::loCatchLeaks) RecordCallStack(h->CallStack, entryCell, ownFrame);
    StoreU32(reinterpret_cast<NativeUInt>(UserPointer(h)) + size, MM_LIVE_MARKER);
}

void InitShortHeader(TMemShortHeader* h, NativeUInt size, NativeUInt firstSize, TBlockType type)
{
    std::memset(h, 0, sizeof *h);
    h->Owner = G.Owner;
    h->FirstSize = firstSize;
    h->Size = size;
    h->State = bsLive;
    h->BlockType = type;
    h->Marker = MM_SHORT_LIVE_MARKER;
    h->Check = MemBlockCheck(reinterpret_cast<Byte*>(h) + sizeof(TMemShortHeader));
}

// --- the freed-object class ---------------------------------------------------------------
// A vtable of 2 + 31 + 201 slots: offset-to-top, type information, then the
// virtual functions, every one the report routine. Any virtual call on a
// freed object lands there with the object as its first argument.

namespace {

struct TFreedObject {
    virtual ~TFreedObject() = default;
};

constexpr int kFreedSlots = 31 + 201;
NativeUInt g_freedClass[2 + kFreedSlots];

} // namespace

void ReportUseAfterFree(void* object);

void BuildFreedObjectClass()
{
    g_freedClass[0] = 0;
    g_freedClass[1] = reinterpret_cast<NativeUInt>(&typeid(TFreedObject));
    for (int i = 0; i < kFreedSlots; ++i) g_freedClass[2 + i] = reinterpret_cast<NativeUInt>(&ReportUseAfterFree);
}

NativeUInt FreedObjectClass() { return reinterpret_cast<NativeUInt>(&g_freedClass[2]); }

// --- check and mark ---------------------------------------------------------------------

namespace {

bool CatchExceptions() { return (G.Options.Bytes[0] & leakopt::loCatchLeaksExceptions) != 0; }

void FreeTimeActions(void* p, NativeUInt size, Byte blockType, NativeUInt& tag)
{
    if (blockType == btObject && CatchExceptions() && size >= sizeof(NativeUInt)) {
        tag = *static_cast<NativeUInt*>(p);
        if (G.Options.Bytes[0] & leakopt::loZeroFreedMemory) std::memset(p, 0, size);
        *static_cast<NativeUInt*>(p) = FreedObjectClass();
    } else if (G.Options.Bytes[0] & leakopt::loZeroFreedMemory) {
        std::memset(p, 0, size);
    }
}

} // namespace

namespace {

void StoreFreedSize(TMemShortHeader& h, NativeUInt size)
{
    assert(size >> 48 == 0);
    for (std::size_t i = 0; i < sizeof h.FreedSize; ++i) h.FreedSize[i] = static_cast<Byte>(size >> (8 * i));
}

PX_RAW_READS NativeUInt LoadFreedSize(const TMemShortHeader& h)
{
    NativeUInt size = 0;
    for (std::size_t i = 0; i < sizeof h.FreedSize; ++i) size |= static_cast<NativeUInt>(h.FreedSize[i]) << (8 * i);
    return size;
}

} // namespace

PX_RAW_READS TCheckResult CheckAndMark(void* p, bool markFreed, bool freeActions, NativeUInt ownFrame)
{
    TCheckResult r;
    r.Name[0] = 0;
    r.CallStack[0] = 0;
    r.Kind = ClassifyBlock(p);
    if (r.Kind == bkShort) {
        TMemShortHeader* h = ShortHeader(p);
        r.AlreadyFreed = h->State == bsFreed || h->Marker == MM_SHORT_FREED_MARKER;
        r.Size = r.AlreadyFreed ? LoadFreedSize(*h) : h->Size;
        r.BlockType = h->BlockType;
        r.Tag = h->Tag;
        if (!r.AlreadyFreed && markFreed) {
            StoreFreedSize(*h, h->Size);
            h->State = bsFreed;
            if (freeActions) FreeTimeActions(p, h->Size, h->BlockType, h->Tag);
            h->Marker = MM_SHORT_FREED_MARKER;
        }
        if (r.AlreadyFreed && CatchExceptions()) r.Problem = leMultiFree;
    } else if (r.Kind == bkFull) {
        TMemBlockHeader* h = FullHeader(p);
        r.AlreadyFreed = h->State == bsFreed || h->Marker == MM_FREED_MARKER;
        r.Size = h->Size;
        r.BlockType = h->BlockType;
        r.Tag = h->Tag;
        for (int i = 0; i < MM_NAME_LENGTH; ++i) r.Name[i] = h->Name[i];
        Cardinal& trailing = r.Trailing;
        if (!r.AlreadyFreed && markFreed) {
            trailing = LoadU32(reinterpret_cast<NativeUInt>(p) + h->Size);
            G.Lock.Acquire();
            UnlinkBlockLocked(h);
            h->State = bsFreed;
            h->Marker = MM_FREED_MARKER;
            G.Lock.Release();
            if (freeActions) {
                FreeTimeActions(p, h->Size, h->BlockType, h->Tag);
                if (CatchExceptions()) {
                    for (NativeUInt& c : h->CallStack) c = 0;
                    RecordCallStack(h->CallStack, t_entryFrame, ownFrame);
                }
            }
            StoreU32(reinterpret_cast<NativeUInt>(p) + h->Size, MM_FREED_MARKER);
        }
        for (int i = 0; i < MM_STACK_DEPTH; ++i) r.CallStack[i] = h->CallStack[i];
        if (CatchExceptions()) {
            if (r.AlreadyFreed)
                r.Problem = leMultiFree;
            else if (markFreed && trailing != MM_LIVE_MARKER)
                r.Problem = leOverflow;
        }
    }
    return r;
}

namespace {

String NameText(const char* name)
{
    String text;
    for (int i = 0; i < MM_NAME_LENGTH && name[i]; ++i) text.push_back(static_cast<Byte>(name[i]));
    return text;
}

void ReportCheck(void* p, const TCheckResult& r)
{
    if (r.Problem == leNone) return;
    ReportMemoryError(p, r.BlockType == btObject, NameText(r.Name), r.Problem, t_entryFrame, r.CallStack, r.Size);
}

// Keeps the last error and the entry frame of the calling thread across
// one filter routine.
struct TRoutineScope {
    Cardinal LastError;
    NativeUInt OuterEntry;
    // The entry frame matters to recorded stacks and error reports; while
    // nothing is tracked the walk up to it is saved.
    explicit TRoutineScope(NativeUInt ownFrame) : LastError(GetLastError()), OuterEntry(t_entryFrame)
    {
        t_entryFrame = G.Tracking.load(std::memory_order_relaxed) || CatchExceptions() ? FindEntryFrame(ownFrame) : 0;
    }
    ~TRoutineScope()
    {
        t_entryFrame = OuterEntry;
        SetLastError(LastError);
    }
};

} // namespace

// The frame of the routine it is written in (a macro: a helper's frame
// would be gone by the time it is read).
#define PX_OWN_FRAME() reinterpret_cast<NativeUInt>(__builtin_frame_address(0))

// --- the object quarantine -----------------------------------------------------------------
// Freed object blocks wait here before their memory goes back, so that a
// late virtual call still finds the freed-object class and the header
// instead of memory given out again.

void QuarantinePush(void* raw)
{
    void* release = nullptr;
    G.Lock.Acquire();
    assert(G.QuarantineCount >= 0 && G.QuarantineCount <= MM_OBJECT_QUARANTINE);
    if (G.QuarantineCount == MM_OBJECT_QUARANTINE) {
        release = G.Quarantine[G.QuarantineHead];
        G.Quarantine[G.QuarantineHead] = raw;
        G.QuarantineHead = (G.QuarantineHead + 1) % MM_OBJECT_QUARANTINE;
    } else {
        G.Quarantine[(G.QuarantineHead + G.QuarantineCount) % MM_OBJECT_QUARANTINE] = raw;
        ++G.QuarantineCount;
    }
    G.Lock.Release();
    if (release) G.Previous.FreeMem(release);
}

void DrainQuarantine()
{
    for (;;) {
        void* release = nullptr;
        G.Lock.Acquire();
        if (G.QuarantineCount > 0) {
            release = G.Quarantine[G.QuarantineHead];
            G.QuarantineHead = (G.QuarantineHead + 1) % MM_OBJECT_QUARANTINE;
            --G.QuarantineCount;
        }
        G.Lock.Release();
        if (!release) return;
        if (G.Previous.FreeMem) G.Previous.FreeMem(release);
    }
}

// --- the filter routines ----------------------------------------------------------------

namespace {

thread_local bool t_objectAllocation = false;

PX_FILTER_CODE void* AllocateBlock(NativeInt size, bool zero)
{
    const NativeUInt ownFrame = PX_OWN_FRAME();
    TRoutineScope scope(ownFrame);
    TBlockType type = t_objectAllocation ? btObject : btData;
    t_objectAllocation = false;
    if (size < 0) return nullptr;
    const bool full = IsTrackingAllocation();
    const NativeUInt overhead = full ? MM_FULL_OVERHEAD : MM_SHORT_OVERHEAD;
    const auto usize = static_cast<NativeUInt>(size);
    void* raw = nullptr;
    try {
        raw = G.Previous.GetMem(static_cast<NativeInt>(usize + overhead));
    } catch (...) {
        ReportMemoryError(nullptr, type == btObject, String(), leInvalidBlock, t_entryFrame, nullptr, usize);
        throw;
    }
    if (!raw) {
        if (G.Options.Bytes[0] & leakopt::loEnableMMDebugMode)
            ReportMemoryError(nullptr, type == btObject, String(), leOutOfMemory, t_entryFrame, nullptr, usize);
        return nullptr;
    }
    void* p;
    if (full) {
        auto* h = static_cast<TMemBlockHeader*>(raw);
        InitFullHeader(h, usize, usize, type, t_entryFrame, ownFrame);
        LinkBlock(h);
        p = UserPointer(h);
    } else {
        auto* h = static_cast<TMemShortHeader*>(raw);
        InitShortHeader(h, usize, usize, type);
        p = static_cast<Byte*>(raw) + sizeof(TMemShortHeader);
    }
    if (zero && usize) std::memset(p, 0, usize);
    if (full) CountIn(usize);
    ForgetReleasedBlock(p);
    return p;
}

PX_FILTER_CODE void* FilterGetMem(NativeInt size) { return AllocateBlock(size, false); }

PX_FILTER_CODE void* FilterAllocMem(NativeInt size) { return AllocateBlock(size, true); }

} // namespace

namespace {

// A pointer with nothing readable in front of it: the second free (or a
// reallocation) of a remembered block is leMultiFree, anything else
// leInvalidBlock. Never handed to the previous manager, which would fault
// reading its own bookkeeping there.
void ReportUnreadableBlock(void* p)
{
    TCheckResult r;
    r.Name[0] = 0;
    r.CallStack[0] = 0;
    const bool found = TakeReleasedDetails(p, r);
    if (!found) {
        ReportMemoryError(p, false, String(), leInvalidBlock, t_entryFrame, nullptr, 0);
        return;
    }
    if (!CatchExceptions()) return;
    ReportMemoryError(p, r.BlockType == btObject, NameText(r.Name), leMultiFree, t_entryFrame,
                      r.CallStack[0] ? r.CallStack : nullptr, r.Size);
}

} // namespace

PX_FILTER_CODE int FreeBlock(void* p)
{
    const NativeUInt ownFrame = PX_OWN_FRAME();
    TRoutineScope scope(ownFrame);
    if (p == nullptr) return 0; // the run time's FreeMem never hands nil over
    if (reinterpret_cast<NativeUInt>(p) < 4096) {
        ReportMemoryError(p, false, String(), leInvalidBlock, t_entryFrame, nullptr, 0);
        return 0;
    }
    TBeforeFreeHook before = g_beforeFreeHook.load();
    if (before) {
        TCheckResult peek = CheckAndMark(p, false, false, ownFrame);
        if ((peek.Kind == bkShort || peek.Kind == bkFull) && !peek.AlreadyFreed) before(p, peek.Tag);
    }
    TCheckResult r = CheckAndMark(p, true, true, ownFrame);
    if (r.Kind == bkForeign) {
        if (IsForeignHeapBlock(p)) return G.Previous.FreeMem(p);
        ReportMemoryError(p, false, String(), leInvalidBlock, t_entryFrame, nullptr, 0);
        return 1;
    }
    if (r.Kind == bkUnreadable) {
        ReportUnreadableBlock(p);
        return 1;
    }
    ReportCheck(p, r);
    // A block already marked freed went back once; handing it over again
    // would free it twice in the previous manager.
    if (r.AlreadyFreed) return 1;
    if (r.Kind == bkFull) CountOut(r.Size);
    void* raw = r.Kind == bkFull ? static_cast<void*>(FullHeader(p)) : static_cast<void*>(ShortHeader(p));
    if (r.Kind == bkFull && G.Registered) G.Registered->Delete(p);
    if (r.BlockType == btObject && CatchExceptions()) {
        QuarantinePush(raw);
        return 0;
    }
    int result;
    RememberReleasedBlock(p, r);
    try {
        result = G.Previous.FreeMem(raw);
    } catch (...) {
        ForgetReleasedBlock(p);
        ReportMemoryError(p, r.BlockType == btObject, NameText(r.Name), leInvalidBlock, t_entryFrame, r.CallStack,
                          r.Size);
        throw;
    }
    if (result != 0) {
        ForgetReleasedBlock(p);
        ReportMemoryError(p, r.BlockType == btObject, NameText(r.Name), leInvalidBlock, t_entryFrame, r.CallStack,
                          r.Size);
    }
    return result;
}

namespace {

PX_FILTER_CODE int FilterFreeMem(void* p) { return FreeBlock(p); }

// Puts a block whose reallocation did not take place back as it was before
// the check marked it: live, its trailing marker as found, listed again.
PX_RAW_READS void RestoreMarkedBlock(void* p, const TCheckResult& r)
{
    if (r.Kind == bkFull) {
        TMemBlockHeader* h = FullHeader(p);
        h->State = bsLive;
        h->Marker = MM_LIVE_MARKER;
        StoreU32(reinterpret_cast<NativeUInt>(p) + h->Size, r.Trailing);
        LinkBlock(h);
    } else {
        TMemShortHeader* h = ShortHeader(p);
        h->State = bsLive;
        h->Marker = MM_SHORT_LIVE_MARKER;
    }
}

PX_FILTER_CODE void* ReallocBlock(void* p, NativeInt newSize)
{
    if (p == nullptr) return AllocateBlock(newSize, false);
    const NativeUInt ownFrame = PX_OWN_FRAME();
    TRoutineScope scope(ownFrame);
    if (newSize < 0) return nullptr;
    // Marked freed (and taken off the list) before the previous manager
    // sees it: once it has moved the block, the old pointer is a freed
    // block's, and a later free or reallocation through it is reported
    // instead of reaching the allocator a second time.
    TCheckResult r = CheckAndMark(p, true, false, ownFrame);
    if (r.Kind == bkForeign) {
        if (!IsForeignHeapBlock(p)) {
            ReportMemoryError(p, false, String(), leInvalidBlock, t_entryFrame, nullptr, 0);
            return nullptr;
        }
        return G.Previous.ReallocMem(p, newSize);
    }
    if (r.Kind == bkUnreadable) {
        ReportUnreadableBlock(p);
        return nullptr;
    }
    if (r.AlreadyFreed) {
        ReportCheck(p, r);
        return nullptr;
    }
    try {
        ReportCheck(p, r);
    } catch (...) {
        // A raised overrun report: the reallocation never happened.
        RestoreMarkedBlock(p, r);
        throw;
    }
    const auto usize = static_cast<NativeUInt>(newSize);
    const bool full = r.Kind == bkFull;
    void* raw = full ? static_cast<void*>(FullHeader(p)) : static_cast<void*>(ShortHeader(p));
    NativeUInt firstSize = full ? FullHeader(p)->FirstSize : ShortHeader(p)->FirstSize;
    const bool registered = full && G.Registered && G.Registered->Contains(p);
    // A large block may move to pages of its own, its old pages unmapped:
    // remembered like a freed one until it is known to have stayed.
    RememberReleasedBlock(p, r);
    void* moved = nullptr;
    try {
        moved = G.Previous.ReallocMem(raw, static_cast<NativeInt>(usize + (full ? MM_FULL_OVERHEAD : MM_SHORT_OVERHEAD)));
    } catch (...) {
        ForgetReleasedBlock(p);
        RestoreMarkedBlock(p, r);
        ReportMemoryError(p, r.BlockType == btObject, NameText(r.Name), leInvalidBlock, t_entryFrame, r.CallStack,
                          r.Size);
        throw;
    }
    if (!moved) {
        ForgetReleasedBlock(p);
        RestoreMarkedBlock(p, r);
        if (G.Options.Bytes[0] & leakopt::loEnableMMDebugMode)
            ReportMemoryError(p, r.BlockType == btObject, NameText(r.Name), leOutOfMemory, t_entryFrame, r.CallStack,
                              usize);
        return nullptr;
    }
    void* q;
    if (full) {
        auto* h = static_cast<TMemBlockHeader*>(moved);
        InitFullHeader(h, usize, firstSize, btData, t_entryFrame, ownFrame);
        std::memcpy(h->Name, r.Name, MM_NAME_LENGTH);
        h->Tag = r.Tag;
        LinkBlock(h);
        q = UserPointer(h);
    } else {
        auto* h = static_cast<TMemShortHeader*>(moved);
        InitShortHeader(h, usize, firstSize, btData);
        h->Tag = r.Tag;
        q = static_cast<Byte*>(moved) + sizeof(TMemShortHeader);
    }
    if (full) {
        CountOut(r.Size);
        CountIn(usize);
    }
    ForgetReleasedBlock(q);
    if (registered && q != p) {
        G.Registered->Delete(p);
        G.Registered->Add(q);
    }
    return q;
}

PX_FILTER_CODE void* FilterReallocMem(void* p, NativeInt size) { return ReallocBlock(p, size); }

PX_FILTER_CODE bool FilterRegisterLeak(void* p) { return RegisterExpectedLeak(p); }

PX_FILTER_CODE bool FilterUnregisterLeak(void* p) { return UnregisterExpectedLeak(p); }

const TMemoryManagerEx kFilterTable = {FilterGetMem,        FilterFreeMem,     FilterReallocMem,
                                       FilterAllocMem,      FilterRegisterLeak, FilterUnregisterLeak};

// Objects and the program's global allocations: through the filter while it
// is in force (objects marked as object blocks), from the C heap otherwise;
// freed by whoever gave them out.
PX_FILTER_CODE void* RoutedAlloc(std::size_t size, bool object)
{
    if (!G.Installed.load(std::memory_order_relaxed)) return std::malloc(size ? size : 1);
    t_objectAllocation = object;
    void* p = AllocateBlock(static_cast<NativeInt>(size), false);
    t_objectAllocation = false;
    return p;
}

// Calls that run under the global operator new and delete or an object's
// delete, which cannot pass an exception on (operator delete and the
// nothrow new are noexcept; operator new answers a failure with bad_alloc):
// misuse found there is reported, never raised.
thread_local Integer t_pxUnraisableCalls = 0;

struct TPxUnraisableCall {
    TPxUnraisableCall() { ++t_pxUnraisableCalls; }
    ~TPxUnraisableCall() { --t_pxUnraisableCalls; }
    TPxUnraisableCall(const TPxUnraisableCall&) = delete;
    TPxUnraisableCall& operator=(const TPxUnraisableCall&) = delete;
};

// In a handler: the text of what a hook raised all the same, instead of the
// end of the program.
void WriteRaisedAllTheSame()
{
    try {
        throw;
    } catch (const Exception& e) {
        WriteUnraisedMemoryError(e.ClassName() + u": " + e.GetMessage());
    } catch (...) {
        WriteUnraisedMemoryError(u"EMemLeaks: an error raised inside operator new or delete");
    }
}

PX_FILTER_CODE void RoutedFree(void* p)
{
    // A block the C heap gave out may start a page with nothing mapped in
    // front of it (some allocators place blocks so): unreadable, yet ours
    // only when the filter remembers handing it back once.
    const TBlockKind kind = ClassifyBlock(p);
    TPxUnraisableCall unraisable;
    if (kind == bkForeign || (kind == bkUnreadable && !IsReleasedBlock(p))) {
        // Checked as the filter's own FreeMem checks a foreign block, while
        // the filter is in force to report it.
        if (!G.Installed.load(std::memory_order_relaxed) || IsCHeapBlock(p)) {
            std::free(p);
            return;
        }
        TRoutineScope scope(PX_OWN_FRAME());
        try {
            ReportMemoryError(p, false, String(), leInvalidBlock, t_entryFrame, nullptr, 0);
        } catch (...) {
            WriteRaisedAllTheSame();
        }
        return;
    }
    try {
        FreeBlock(p);
    } catch (...) {
        WriteRaisedAllTheSame();
    }
}

PX_FILTER_CODE void* ObjectAlloc(std::size_t size) { return RoutedAlloc(size, true); }

PX_FILTER_CODE void* PxGlobalAlloc(std::size_t size)
{
    TPxUnraisableCall unraisable;
    try {
        return RoutedAlloc(size, false);
    } catch (...) {
        WriteRaisedAllTheSame();
        return nullptr;
    }
}

const TObjectAllocator kObjectAllocator = {ObjectAlloc, RoutedFree};
const TObjectAllocator kGlobalAllocator = {PxGlobalAlloc, RoutedFree};

} // namespace

// The freed-object class's method. Runs instead of whatever virtual
// routine was called on a freed object.
PX_FILTER_CODE void ReportUseAfterFree(void* object)
{
    TCheckResult r = CheckAndMark(object, false, false, PX_OWN_FRAME());
    if (r.Kind != bkShort && r.Kind != bkFull) {
        ReportMemoryError(object, true, String(), leUseAfterFree, t_entryFrame, nullptr, 0);
        return;
    }
    // What the class slot held when the object was freed (destructors have
    // already wound it back to the root class by then).
    *static_cast<NativeUInt*>(object) = r.Tag;
    if (r.Kind == bkFull)
        FullHeader(object)->Tag = 0;
    else
        ShortHeader(object)->Tag = 0;
    ReportMemoryError(object, true, NameText(r.Name), leUseAfterFree, t_entryFrame,
                      r.Kind == bkFull ? r.CallStack : nullptr, r.Size);
}

const TMemoryManagerEx& FilterTable() { return kFilterTable; }
const TObjectAllocator* ObjectAllocator() { return &kObjectAllocator; }
const TObjectAllocator* GlobalAllocator() { return &kGlobalAllocator; }

} // namespace memleaks

PX_FILTER_CODE void* AllocRoutedBlock(std::size_t size) { return memleaks::PxGlobalAlloc(size); }
PX_FILTER_CODE void FreeRoutedBlock(void* p)
{
    if (p) memleaks::RoutedFree(p);
}

namespace memleaks {

} // namespace memleaks

using namespace memleaks;

// --- public surface ---------------------------------------------------------------------

const TMemoryManagerEx& PreviousMemoryManager() { return G.Previous; }
const TMemoryManagerEx& InstalledMemoryManager() { return G.InstalledTable; }
const TMemoryManagerEx& SharedMemoryManager() { return G.SharedTable; }
const TMemoryManagerEx& MemLeaksFilterTable() { return FilterTable(); }
bool IsMemLeaksInstalled() { return G.Installed.load(); }
bool IsMemLeaksSharing() { return G.Sharing; }
bool IsMemLeaksSharingOwner() { return G.SharingOwner; }

void GetMemLeaksOptions(TPallixLeaksOptions& options) { options = G.Options; }

void SetLeakReportLimits(NativeUInt minLeakSize, Integer maxLeaks)
{
    G.MinLeakSize = minLeakSize;
    G.MaxLeaks = maxLeaks;
}

void DisableLeakTracking() { G.Tracking.store(false); }
void EnableLeakTracking() { G.Tracking.store(true); }

bool IsTrackingAllocation()
{
    return G.Tracking.load(std::memory_order_relaxed) && (G.Options.Bytes[0] & leakopt::loCatchLeaks) &&
           t_suspendCount == 0;
}

NativeUInt GetMMEntryFrame() { return t_entryFrame; }
Integer GetLeakSuspendCount() { return t_suspendCount; }
void SetLeakSuspendCount(Integer value) { t_suspendCount = value; }
NativeInt MemLeaksBlockCount() { return G.Count.load(); }
NativeInt MemLeaksTotalSize() { return G.Total.load(); }

void SetBlockTag(void* p, NativeUInt value)
{
    TBlockKind kind = ClassifyBlock(p);
    if (kind == bkFull && FullHeader(p)->State != bsFreed)
        FullHeader(p)->Tag = value;
    else if (kind == bkShort && ShortHeader(p)->State != bsFreed)
        ShortHeader(p)->Tag = value;
}

NativeUInt GetBlockTag(void* p)
{
    TBlockKind kind = ClassifyBlock(p);
    if (kind == bkFull) return FullHeader(p)->State == bsFreed ? 0 : FullHeader(p)->Tag;
    if (kind == bkShort) return ShortHeader(p)->State == bsFreed ? 0 : ShortHeader(p)->Tag;
    return 0;
}

void SetBlockName(void* p, std::string_view name)
{
    if (ClassifyBlock(p) != bkFull) return;
    TMemBlockHeader* h = FullHeader(p);
    if (h->State == bsFreed) return;
    std::memset(h->Name, 0, MM_NAME_LENGTH);
    std::memcpy(h->Name, name.data(), std::min<std::size_t>(name.size(), MM_NAME_LENGTH));
}

// Counted strings keep 12 bytes of header and dynamic arrays 8 in front of
// their data.
void SetDynArrayBlockName(void* array, std::string_view name)
{
    if (array) SetBlockName(static_cast<Byte*>(array) - 8, name);
}

void SetStringBlockName(void* text, std::string_view name)
{
    if (text) SetBlockName(static_cast<Byte*>(text) - 12, name);
}

String GetBlockName(void* p)
{
    if (ClassifyBlock(p) != bkFull) return String();
    TMemBlockHeader* h = FullHeader(p);
    if (h->State == bsFreed) return String();
    String text;
    for (int i = 0; i < MM_NAME_LENGTH && h->Name[i]; ++i) text.push_back(static_cast<Byte>(h->Name[i]));
    return text;
}

// --- expected leaks ---------------------------------------------------------------------

TRegisteredLeaks::~TRegisteredLeaks()
{
    if (FData) ::FreeMem(FData);
}

bool TRegisteredLeaks::Contains(const void* p) const
{
    for (Integer i = 0; i < FCount; ++i)
        if (FData[i] == p) return true;
    return false;
}

bool TRegisteredLeaks::Add(void* p)
{
    if (Contains(p)) return false;
    if (FCount == FCapacity) {
        Integer grow = FCapacity > 64 ? FCapacity / 4 : FCapacity > 8 ? 16 : 4;
        void* data = ::ReallocMem(FData, static_cast<NativeInt>(sizeof(void*)) * (FCapacity + grow));
        if (!data) return false;
        FData = static_cast<void**>(data);
        FCapacity += grow;
        SetBlockName(FData, "TRegisteredLeaks.FData");
    }
    FData[FCount++] = p;
    return true;
}

bool TRegisteredLeaks::Delete(void* p)
{
    for (Integer i = 0; i < FCount; ++i) {
        if (FData[i] != p) continue;
        for (Integer j = i + 1; j < FCount; ++j) FData[j - 1] = FData[j];
        --FCount;
        return true;
    }
    return false;
}

void* TRegisteredLeaks::GetItem(Integer index) const
{
    return index >= 0 && index < FCount ? FData[index] : nullptr;
}

namespace {

TRegisteredLeaks* RegisteredLeaks()
{
    if (!G.Registered) {
        void* mem = ::GetMem(sizeof(TRegisteredLeaks));
        if (!mem) return nullptr;
        SetBlockName(mem, "TRegisteredLeaks");
        G.Registered = new (mem) TRegisteredLeaks();
    }
    return G.Registered;
}

} // namespace

bool RegisterExpectedLeak(void* p)
{
    if (IsRunningInIDE() || !p) return false;
    TRegisteredLeaks* list = RegisteredLeaks();
    return list && list->Add(p);
}

bool RegisterDynArrayLeak(void* array) { return array && RegisterExpectedLeak(static_cast<Byte*>(array) - 8); }

bool UnregisterExpectedLeak(void* p) { return G.Registered && G.Registered->Delete(p); }

// --- errors -----------------------------------------------------------------------------

void SetMemoryErrorHook(TMemoryErrorHook hook) { g_errorHook = hook; }
TMemoryErrorHook GetMemoryErrorHook() { return g_errorHook; }
void SetBeforeFreeHook(TBeforeFreeHook hook) { g_beforeFreeHook.store(hook); }
TBeforeFreeHook GetBeforeFreeHook() { return g_beforeFreeHook.load(); }

bool CanRaiseMemoryError() { return t_pxUnraisableCalls == 0; }

void WriteUnraisedMemoryError(const String& text)
{
    OutputDebugStringW(text.c_str());
    const std::string line = StringToUTF8(text) + "\n";
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
}

String LeakErrorTypeName(TLeakErrorType errorType)
{
    switch (errorType) {
    case leOverflow: return u"leOverflow";
    case leMultiFree: return u"leMultiFree";
    case leInvalidBlock: return u"leInvalidBlock";
    case leHang: return u"leHang";
    case leUseAfterFree: return u"leUseAfterFree";
    case leOutOfMemory: return u"leOutOfMemory";
    default: return String();
    }
}

void ReportMemoryError(void* p, bool isObject, const String& name, TLeakErrorType errorType, NativeUInt entryFrame,
                       const NativeUInt* callStack, NativeUInt size)
{
    if (errorType == leNone) return;
    String kind = LeakErrorTypeName(errorType);
    String text = kind.empty() ? String(u"EMemLeaks: unknown error") : u"EMemLeaks: " + kind;
    OutputDebugStringW(text.c_str());
    if (TMemoryErrorHook hook = g_errorHook) {
        hook(p, isObject, name, errorType, entryFrame, callStack, size);
        return;
    }
    // The run time's fatal run-time error: 204 invalid pointer, 203 out of
    // memory.
    const Byte code = errorType == leOutOfMemory ? 203 : 204;
    const char* line = code == 203 ? "Runtime error 203\n" : "Runtime error 204\n";
    ssize_t ignored = ::write(2, line, std::strlen(line));
    (void)ignored;
    TerminateProcess(code);
}

// --- fatal ends and message boxes -----------------------------------------------------------

namespace {

constexpr UINT kBoxStyle = 0x242010;

void ShowBox(const String& text, const String& caption) { MessageBoxW(nullptr, text, caption, kBoxStyle); }

} // namespace

namespace memleaks {

[[noreturn]] void FatalError(const String& text)
{
    OutputDebugStringW(text.c_str());
    ShowBox(text, u"PallixLog: EMemLeaks unit error.");
    TerminateProcess(250);
}

void ShowMessage(const String& text, const String& caption) { ShowBox(text, caption); }

} // namespace memleaks

// --- sharing ------------------------------------------------------------------------------
// The process-wide name table stands in for named file mappings: one
// default-visibility symbol, so that every module loaded into the process
// binds to the same table.

extern "C" {
struct TPXNamedMappingSlot {
    char16_t Name[48];
    std::atomic<NativeUInt> Value;
    std::atomic<Byte> Used;
};
struct TPXNameTable {
    std::atomic<Byte> Lock;
    TPXNamedMappingSlot Slots[16];
};
__attribute__((visibility("default"))) TPXNameTable kvx_px_name_table;
}

namespace {

void NameTableLock()
{
    Byte expected = 0;
    while (!kvx_px_name_table.Lock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        expected = 0;
        sched_yield();
    }
}

void NameTableUnlock() { kvx_px_name_table.Lock.store(0, std::memory_order_release); }

TPXNamedMappingSlot* FindMapping(const String& name)
{
    for (TPXNamedMappingSlot& slot : kvx_px_name_table.Slots)
        if (slot.Used.load() && name == slot.Name) return &slot;
    return nullptr;
}

} // namespace

String MemLeaksMappingName(bool compatible)
{
    char16_t digits[9];
    Cardinal pid = static_cast<Cardinal>(::getpid());
    for (int i = 7; i >= 0; --i) {
        digits[i] = u"0123456789ABCDEF"[pid & 15];
        pid >>= 4;
    }
    digits[8] = 0;
    return String(compatible ? u"Local\\FastMM_PID_" : u"Local\\PallixLogMM_PID_") + digits;
}

namespace memleaks {

bool OpenNamedMapping(const String& name, NativeUInt& value)
{
    NameTableLock();
    TPXNamedMappingSlot* slot = FindMapping(name);
    if (slot) value = slot->Value.load();
    NameTableUnlock();
    return slot != nullptr;
}

bool CreateNamedMapping(const String& name, NativeUInt value)
{
    if (name.size() >= 48) return false;
    NameTableLock();
    TPXNamedMappingSlot* slot = FindMapping(name);
    if (!slot) {
        for (TPXNamedMappingSlot& s : kvx_px_name_table.Slots) {
            if (s.Used.load()) continue;
            std::memset(s.Name, 0, sizeof s.Name);
            std::memcpy(s.Name, name.data(), name.size() * sizeof(char16_t));
            s.Used.store(1);
            slot = &s;
            break;
        }
    }
    if (slot) slot->Value.store(value);
    NameTableUnlock();
    return slot != nullptr;
}

void CloseNamedMapping(const String& name)
{
    NameTableLock();
    if (TPXNamedMappingSlot* slot = FindMapping(name)) slot->Used.store(0);
    NameTableUnlock();
}

} // namespace memleaks

namespace {

// Plain literals: these texts are needed before the library's static
// objects exist.
constexpr const char16_t* kRefusal = u"PallixLog cannot install and/or share memory manager.\r\n"
                        u"Memory has already been allocated through the default memory manager.\r\n"
                        u"EMemLeaks MUST be the first unit to be initialized.\r\n"
                        u"Check your projects configuration, pay attention to DLL/packages initialization order.";
constexpr const char16_t* kRefusalCaption = u"Cannot initialize PallixLog memory filter";

bool DefaultManagerUsed() { return DefaultManagerAllocated() != 0; }

template <typename F>
bool MemLeaksExecutable(F f)
{
    return f && IsExecutableMemory(reinterpret_cast<const void*>(f), 1);
}

void Publish(bool bothNames)
{
    auto table = reinterpret_cast<NativeUInt>(&G.SharedTable);
    CreateNamedMapping(MemLeaksMappingName(false), table);
    if (bothNames) CreateNamedMapping(MemLeaksMappingName(true), table);
    G.Sharing = true;
    G.SharingOwner = true;
}

void SetUpSharing()
{
    if (G.SharingDone) return;
    const TPallixLeaksOptions& o = G.Options;
    if (!(o.Bytes[0] & leakopt::loShareMM) && !(o.Bytes[1] & leakopt::loAttemptToUseSharedMM)) return;
    G.SharingDone = true;
    NativeUInt address = 0;
    if (OpenNamedMapping(MemLeaksMappingName(false), address)) {
        if (DefaultManagerUsed()) {
            ShowMessage(kRefusal, kRefusalCaption);
            return;
        }
        auto* shared = reinterpret_cast<const TMemoryManagerEx*>(address);
        G.InstalledTable = *shared;
        G.SharedTable = *shared;
        ForgetBlockList();
        SetMemoryManager(G.InstalledTable);
        G.Sharing = true;
        G.SharingOwner = false;
        return;
    }
    if (OpenNamedMapping(MemLeaksMappingName(true), address)) {
        if (DefaultManagerUsed()) {
            ShowMessage(kRefusal, kRefusalCaption);
            return;
        }
        auto* shared = reinterpret_cast<const TMemoryManagerEx*>(address);
        TMemoryManagerEx table = FilterTable();
        if (IsReadableMemory(shared, sizeof(TMemoryManagerEx))) {
            table.GetMem = shared->GetMem;
            table.FreeMem = shared->FreeMem;
            table.ReallocMem = shared->ReallocMem;
            if (MemLeaksExecutable(shared->AllocMem)) table.AllocMem = shared->AllocMem;
            if (MemLeaksExecutable(shared->RegisterExpectedMemoryLeak))
                table.RegisterExpectedMemoryLeak = shared->RegisterExpectedMemoryLeak;
            if (MemLeaksExecutable(shared->UnregisterExpectedMemoryLeak))
                table.UnregisterExpectedMemoryLeak = shared->UnregisterExpectedMemoryLeak;
        } else if (IsReadableMemory(shared, 3 * sizeof(void*))) {
            table.GetMem = shared->GetMem;
            table.FreeMem = shared->FreeMem;
            table.ReallocMem = shared->ReallocMem;
        } else {
            GetMemoryManager(table);
        }
        G.InstalledTable = table;
        G.SharedTable = table;
        SetMemoryManager(G.InstalledTable);
        G.Sharing = true;
        G.SharingOwner = false;
        CreateNamedMapping(MemLeaksMappingName(false), reinterpret_cast<NativeUInt>(&G.SharedTable));
        return;
    }
    if (o.Bytes[0] & leakopt::loShareMM) Publish(true);
}

bool MemLeaksSameTextAscii(const String& a, const char16_t* b)
{
    std::size_t n = 0;
    for (; b[n]; ++n) {
        if (n >= a.size()) return false;
        Char x = a[n], y = b[n];
        if (x >= u'a' && x <= u'z') x = static_cast<Char>(x - 32);
        if (y >= u'a' && y <= u'z') y = static_cast<Char>(y - 32);
        if (x != y) return false;
    }
    return n == a.size();
}

// 1 forced on, 0 forced off, -1 no switch.
int ManualSwitch()
{
    int decided = -1;
    for (Integer i = 1; i <= ProcessParamCount(); ++i) {
        String p = ProcessParamStr(i);
        if (p.size() < 2 || (p[0] != u'/' && p[0] != u'-')) continue;
        String rest = p.substr(1);
        if (MemLeaksSameTextAscii(rest, u"PX_EnableMemoryLeaks"))
            decided = 1;
        else if (MemLeaksSameTextAscii(rest, u"PX_DisableMemoryLeaks"))
            decided = 0;
    }
    return decided;
}

// The root class must be in the module that holds the filter: a filter
// in a module whose objects come from elsewhere would see foreign blocks
// as its own objects' memory.
void CheckModule()
{
    auto root = reinterpret_cast<NativeUInt>(&SetObjectAllocator);
    HMODULE rootModule = FindModuleBase(root);
    const bool library = IsLibraryOrPackaged();
    const bool foreignRoot = rootModule && rootModule != GetMainModuleHandle();
    const bool notExe = GetMainModuleHandle() != GetExeModuleHandle();
    if (!library && foreignRoot && notExe) {
        String name = GetModuleFileNameStr(GetMainModuleHandle());
        std::size_t cut = name.find_last_of(u"\\/:");
        if (cut != String::npos) name.erase(0, cut + 1);
        FatalError(u"You can not use mem-leaks in \"" + name +
                   u"\" module, because compiled with RunTime-Packages and PallixLog is not.");
    }
}

void KeepModuleLoaded()
{
    static bool kept = false;
    if (kept || !IsLibraryOrPackaged()) return;
    Dl_info info;
    if (::dladdr(reinterpret_cast<void*>(&KeepModuleLoaded), &info) && info.dli_fname) {
        ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NODELETE | RTLD_NOLOAD);
        kept = true;
    }
}

} // namespace

void ActivateMemoryLeakCheck(const TPallixLeaksOptions& options)
{
    if (IsRunningInIDE()) return;
    try {
        G.Options = options;
        bool on = (options.Bytes[0] & leakopt::loCatchLeaks) != 0;
        int forced = (options.Bytes[1] & leakopt::loAllowManualActivation) ? ManualSwitch() : -1;
        if (forced >= 0)
            on = forced == 1;
        else if (options.Bytes[1] & leakopt::loOnlyUnderDebugger)
            on = on && IsDebuggerAttached();
        if (on)
            G.Options.Bytes[0] |= leakopt::loCatchLeaks;
        else
            G.Options.Bytes[0] &= static_cast<Byte>(~leakopt::loCatchLeaks);
        if (on) {
            CheckModule();
            G.Tracking.store(true);
        } else {
            G.Tracking.store(false);
            ForgetBlockList();
        }
        SetUpSharing();
        if (on || G.SharingOwner) KeepModuleLoaded();
    } catch (...) {
        FatalError(u"Error in EMemLeaks.ActivateMemoryLeakCheck.");
    }
}

// --- start and stop ---------------------------------------------------------------------

bool DecodeStoredLeaksOptions(const Byte* block, std::size_t size, TPallixLeaksOptions& options, bool& useMainModule)
{
    options = {};
    useMainModule = false;
    if (!block || size < 6) return false;
    Cardinal signature;
    Word version;
    std::memcpy(&signature, block, 4);
    std::memcpy(&version, block + 4, 2);
    NormalizeDataVersion(version);
    if (signature == 0x700FAB10 && version > 6999) {
        if (size < 63) return false;
        std::memcpy(options.Bytes, block + 46, 16);
        useMainModule = block[62] != 0;
        return true;
    }
    if (signature == 0x100FAB10 && version > 5999) {
        // signature, version, compilation date, leak flag, main-module flag
        if (size < 16) return false;
        if (block[14]) {
            options.Bytes[0] = 0x11;
            options.Bytes[1] = 0x80;
        }
        useMainModule = block[15] != 0;
        return true;
    }
    return false;
}

TPallixLeaksOptions ReadStoredPXDataOptions(TStoredOptionsDecoder decode)
{
    TPallixLeaksOptions options{};
    bool useMain = false;
    auto read = [&](HMODULE module) {
        Cardinal size = 0;
        auto* p = static_cast<const Byte*>(
            GetModuleResource(reinterpret_cast<NativeUInt>(module), u"PXDATA", RT_RCDATA, size));
        return decode(p, size, options, useMain);
    };
    try {
        HMODULE own = GetMainModuleHandle();
        if (read(own) && useMain && own != GetExeModuleHandle()) read(GetExeModuleHandle());
    } catch (...) {
        options = {};
    }
    return options;
}

namespace {

// The options behind the 16-byte record in the order of its bits, with the
// key the stored text uses and the value an absent key has (those of the
// options object).
struct TPxLeakKey {
    const char* Key;
    Byte Index;
    Byte Bit;
    bool Default;
};
constexpr TPxLeakKey kPxLeakKeys[] = {
    {"loCatchLeaks", 0, 0x01, true},           {"loGroupsSonLeaks", 0, 0x02, true},
    {"loHideRTLLeaks", 0, 0x04, true},         {"loFreeAllLeaks", 0, 0x08, false},
    {"loCatchLeaksExceptions", 0, 0x10, true}, {"loEnableMMDebugMode", 0, 0x20, false},
    {"loEmptyFreedMemory", 0, 0x40, true},     {"loShareMM", 0, 0x80, false},
    {"loAttemptToUseSharedMM", 1, 0x01, false}, {"loResCatchLeaks", 1, 0x02, false},
    {"loResHideRTLLeaks", 1, 0x04, true},      {"loOnlyUnderIDE", 1, 0x08, true},
    {"loResOnlyUnderIDE", 1, 0x10, true},      {"loOnlyUnderDebugger", 1, 0x20, true},
    {"loResOnlyUnderDebugger", 1, 0x40, true}, {"loAllowManualActivation", 1, 0x80, false},
    {"loResAllowManualOverride", 2, 0x01, false}, {"loRAWTracing", 2, 0x02, false},
    {"loResRAWStackTrace", 2, 0x04, false},
};

// The value of key in the text's "key=value" lines: -1 absent or not a
// number, else whether it is non-zero.
int PxLeakKeyValue(std::string_view text, std::string_view key)
{
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
            std::string_view value = line.substr(key.size() + 1);
            bool any = false, nonZero = false;
            std::size_t i = value.size() && value[0] == '-' ? 1 : 0;
            for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
                any = true;
                nonZero = nonZero || value[i] != '0';
            }
            return any ? (nonZero ? 1 : 0) : -1;
        }
    }
    return -1;
}

// The options text of the data block appended to the module's file (the
// form the logger's data takes in a program of this platform): version
// word, compilation date, the text's length and the text. Read with plain
// system calls: this runs before the library's static objects exist.
bool ReadDataTailOptionsText(std::string& text)
{
    Dl_info info{};
    const char* path = "/proc/self/exe";
    if (IsLibraryOrPackaged() && ::dladdr(reinterpret_cast<void*>(&ReadDataTailOptionsText), &info) &&
        info.dli_fname && info.dli_fname[0])
        path = info.dli_fname;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = false;
    struct stat st {};
    Byte tail[8];
    if (::fstat(fd, &st) == 0 && st.st_size >= 8 && ::pread(fd, tail, 8, st.st_size - 8) == 8) {
        Cardinal length, signature;
        std::memcpy(&length, tail, 4);
        std::memcpy(&signature, tail + 4, 4);
        Byte head[14];
        const off_t start = st.st_size - 8 - static_cast<off_t>(length);
        if (signature == 0x700FAB10 && length >= sizeof head && start >= 0 &&
            ::pread(fd, head, sizeof head, start) == static_cast<ssize_t>(sizeof head)) {
            Cardinal textLength;
            std::memcpy(&textLength, head + 10, 4);
            if (textLength <= length - sizeof head && textLength <= (1u << 20)) {
                text.resize(textLength);
                ok = ::pread(fd, text.data(), textLength, start + static_cast<off_t>(sizeof head)) ==
                     static_cast<ssize_t>(textLength);
            }
        }
    }
    ::close(fd);
    return ok;
}

// The PXDATA block's record; in a program without one, the record of the
// options text appended to the program.
TPallixLeaksOptions ReadStoredOptions()
{
    TPallixLeaksOptions options = ReadStoredPXDataOptions(DecodeStoredLeaksOptions);
    Cardinal size = 0;
    if (GetModuleResource(reinterpret_cast<NativeUInt>(GetMainModuleHandle()), u"PXDATA", RT_RCDATA, size))
        return options;
    std::string text;
    if (ReadDataTailOptionsText(text)) DecodeLeaksOptionsText(text, options);
    return options;
}

} // namespace

void DecodeLeaksOptionsText(std::string_view text, TPallixLeaksOptions& options)
{
    options = {};
    for (const TPxLeakKey& k : kPxLeakKeys) {
        const int value = PxLeakKeyValue(text, k.Key);
        if (value == 1 || (value < 0 && k.Default)) options.Bytes[k.Index] = static_cast<Byte>(options.Bytes[k.Index] | k.Bit);
    }
}

// Puts the filter in force over the table in force now.
void memleaks::InstallFilter()
{
    if (!G.Owner) G.Owner = reinterpret_cast<NativeUInt>(GetMainModuleHandle());
    BuildFreedObjectClass();
    G.Tracking.store(true);
    GetMemoryManager(G.Previous);
    G.Count.store(0);
    G.Total.store(0);
    G.InstalledTable = FilterTable();
    G.SharedTable = FilterTable();
    SetMemoryManager(G.InstalledTable);
    G.Installed.store(true);
    SetObjectAllocator(ObjectAllocator());
    // In a program whose global operators are replaced, its ordinary C++
    // allocations go through the filter too.
    if (IsGlobalAllocationRouted()) SetGlobalAllocator(GlobalAllocator());
}

void EMemLeaksInit(const TPallixLeaksOptions* wanted)
{
    if (IsRunningInIDE()) return;
    try {
        G.Owner = reinterpret_cast<NativeUInt>(GetMainModuleHandle());
        BuildFreedObjectClass();
        TPallixLeaksOptions options = wanted ? *wanted : ReadStoredOptions();
        bool install = (options.Bytes[0] & leakopt::loEnableMMDebugMode) != 0;
        if (install && G.Installed.load()) {
            ShowMessage(u"PallixLog memory filter is already installed.", u"Already installed.");
            install = false;
            options = {};
        } else if (install && DefaultManagerUsed()) {
            ShowMessage(kRefusal, kRefusalCaption);
            install = false;
            options = {};
        }
        if (install) {
            InstallFilter();
        } else {
            G.Tracking.store(false);
            if (!G.Installed.load()) options = {};
        }
        ActivateMemoryLeakCheck(options);
    } catch (...) {
        FatalError(u"Error in EMemLeaks.Initialization.");
    }
}

namespace {

// Each hook is taken out of its slot before it runs, so it runs once.
void RunCheckHookOnce(std::atomic<TMemLeaksCheckHook>& slot, const char16_t* failure)
{
    TMemLeaksCheckHook hook = slot.exchange(nullptr);
    if (!hook) return;
    try {
        hook();
    } catch (...) {
        FatalError(failure);
    }
}

void PutPreviousBack()
{
    DrainQuarantine();
    if (G.Installed.load() && G.Previous.GetMem) {
        SetMemoryManager(G.Previous);
        G.Installed.store(false);
    }
    ForgetReleasedBlocks();
    if (G.SharingOwner) {
        CloseNamedMapping(MemLeaksMappingName(false));
        CloseNamedMapping(MemLeaksMappingName(true));
    }
    G.Sharing = G.SharingOwner = G.SharingDone = false;
}

} // namespace

void memleaks::RunMemLeaksBeginCheck() { RunCheckHookOnce(MemLeaksBeginCheckHook, u"Error in EMemLeaks.DoMemLeaksBeginCheck."); }
void memleaks::RunMemLeaksEndCheck() { RunCheckHookOnce(MemLeaksEndCheckHook, u"Error in EMemLeaks.DoMemLeaksEndCheck."); }

void EMemLeaksDone()
{
    if (IsRunningInIDE()) return;
    G.Tracking.store(false);
    if (!G.Sharing || G.SharingOwner) {
        try {
            RunMemLeaksBeginCheck();
            try {
                ReportLeaks();
            } catch (...) {
                RunMemLeaksEndCheck();
                ReleaseSystemLibraries();
                throw;
            }
            RunMemLeaksEndCheck();
            // The end-check hooks were the last users of the cached system
            // libraries.
            ReleaseSystemLibraries();
            ForgetBlockList();
            PutPreviousBack();
        } catch (...) {
            FatalError(u"Error in EMemLeaks.Finalization.");
        }
    } else {
        RunMemLeaksBeginCheck();
        ForgetBlockList();
        RunMemLeaksEndCheck();
        PutPreviousBack();
    }
}

void ReportLeaksBeforeLoggerStops()
{
    if (IsRunningInIDE() || !G.Installed.load() || !G.Tracking.load() ||
        !(G.Options.Bytes[0] & leakopt::loCatchLeaks))
        return;
    // The report runs its end-check step; those hooks clean up for the
    // process's end and belong to the filter's own stop.
    TMemLeaksCheckHook endCheck = MemLeaksEndCheckHook.exchange(nullptr);
    struct TPxEndCheckBack {
        TMemLeaksCheckHook Hook;
        ~TPxEndCheckBack()
        {
            TMemLeaksCheckHook none = nullptr;
            MemLeaksEndCheckHook.compare_exchange_strong(none, Hook);
        }
    } back{endCheck};
    ReportLeaks();
}

void EMemLeaksUninstall()
{
    G.Tracking.store(false);
    ForgetBlockList();
    PutPreviousBack();
    G.Options = {};
}

// The filter starts before the rest of the library's static objects; at the
// end of the process it reports only when it was installed (a filter that
// never started holds no blocks, and its check hooks belong to modules whose
// statics are gone by then).
__attribute__((constructor(101))) static void EMemLeaksAutoInit() { EMemLeaksInit(); }
__attribute__((destructor(101))) static void EMemLeaksAutoDone()
{
    if (G.Installed.load()) EMemLeaksDone();
}
