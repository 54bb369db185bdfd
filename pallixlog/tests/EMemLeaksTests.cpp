// The memory filter and the leak report. Every test puts the filter in
// front of a counting table over the default manager and takes it out
// again, so that the rest of the test binary keeps the plain table; the
// ends of the process (run-time errors, fatal messages, start-up refusal,
// sharing) run in child processes.
#include "pallixlog/EMemLeaks.h"
#include "pallixlog/EMemLeaksInternal.h"

#include "pallixlog/ECompatibility.h"
#include "pallixlog/ECore.h"
#include "pallixlog/ETypes.h"
#include "pallixlog/tests/LoggerTestSupport.h"
#include "rtl/Object.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "windows/MemoryManager.h"
#include "windows/ProcessServices.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace emleaks_tests {

using namespace leakopt;

// --- the previous manager: counts what reaches it, fails on request -------------------

std::atomic<int> g_prevFrees{0};
std::atomic<bool> g_failAlloc{false};

void* CountingGetMem(NativeInt size) { return g_failAlloc ? nullptr : DefaultMemoryManager().GetMem(size); }
int CountingFreeMem(void* p)
{
    ++g_prevFrees;
    return DefaultMemoryManager().FreeMem(p);
}
void* CountingReallocMem(void* p, NativeInt size)
{
    return g_failAlloc ? nullptr : DefaultMemoryManager().ReallocMem(p, size);
}
void* CountingAllocMem(NativeInt size) { return g_failAlloc ? nullptr : DefaultMemoryManager().AllocMem(size); }
bool NoLeakRegistration(void*) { return false; }
const TMemoryManagerEx kCounting = {CountingGetMem,   CountingFreeMem,    CountingReallocMem,
                                    CountingAllocMem, NoLeakRegistration, NoLeakRegistration};

// --- what the hooks saw -----------------------------------------------------------------

struct TErrorSeen {
    TLeakErrorType Type;
    bool IsObject;
    String Name;
    NativeUInt Size;
    std::vector<NativeUInt> Stack;
    bool CouldRaise;
};
std::vector<TErrorSeen> g_errors;
bool g_errorHookThrows = false;
struct TReported {};

void RecordError(void*, bool isObject, const String& name, TLeakErrorType type, NativeUInt,
                 const NativeUInt* stack, NativeUInt size)
{
    TErrorSeen e{type, isObject, name, size, {}, CanRaiseMemoryError()};
    for (int i = 0; stack && i < MM_STACK_DEPTH && stack[i]; ++i) e.Stack.push_back(stack[i]);
    g_errors.push_back(e);
    if (g_errorHookThrows) throw TReported{};
}

struct TLeakSeen {
    void* Data;
    TBlockType Type;
    String Description;
    Cardinal GroupCount;
    NativeUInt GroupSize;
    NativeUInt Size;
};
std::vector<TLeakSeen> g_leaks;
int g_beginCalls = 0, g_endCalls = 0;
void* g_throwFor = nullptr;

void OnLeaksBegin(void*, bool, const String&) { ++g_beginCalls; }
void OnLeaksEnd(void*, bool, const String&) { ++g_endCalls; }
void OnLeak(void* data, TBlockType type, const String& description, const NativeUInt*, Cardinal groupCount,
            NativeUInt groupSize, NativeUInt size)
{
    if (data == g_throwFor) throw TReported{};
    g_leaks.push_back({data, type, description, groupCount, groupSize, size});
}

TPallixLeaksOptions Options(Byte b0, Byte b1 = 0, Byte b2 = 0)
{
    TPallixLeaksOptions o{};
    o.Bytes[0] = b0;
    o.Bytes[1] = b1;
    o.Bytes[2] = b2;
    return o;
}

class MemLeaks : public ::testing::Test {
protected:
    void Install(Byte b0, Byte b1 = 0, Byte b2 = 0)
    {
        SetMemoryManager(kCounting);
        memleaks::InstallFilter();
        ActivateMemoryLeakCheck(Options(b0, b1, b2));
        SetMemoryErrorHook(RecordError);
    }
    void SetUp() override
    {
        GetMemoryManager(saved_);
        g_errors.clear();
        g_leaks.clear();
        g_beginCalls = g_endCalls = 0;
        g_prevFrees = 0;
        g_failAlloc = false;
        g_errorHookThrows = false;
        g_throwFor = nullptr;
        SetLeaksBeginHook(OnLeaksBegin);
        SetLeaksEndHook(OnLeaksEnd);
        SetLeakHook(OnLeak);
    }
    void TearDown() override
    {
        if (TRegisteredLeaks* list = memleaks::G.Registered) {
            list->~TRegisteredLeaks();
            ::FreeMem(list);
            memleaks::G.Registered = nullptr;
        }
        EMemLeaksUninstall();
        SetMemoryManager(saved_);
        SetMemoryErrorHook(nullptr);
        SetLeaksBeginHook(nullptr);
        SetLeaksEndHook(nullptr);
        SetLeakHook(nullptr);
        SetLeakReportLimits(0, 0);
    }
    // Frees what a report left behind (the report frees nothing).
    static void Release(std::initializer_list<void*> blocks)
    {
        for (void* p : blocks) ::FreeMem(p);
    }
    logtest::DebugCapture capture_;
    TMemoryManagerEx saved_{};
};

// --- headers ------------------------------------------------------------------------

TEST(MemLeaksLayout, HeadersKeepFieldOrderAndEndInTheMarker)
{
    static_assert(offsetof(TMemBlockHeader, Prev) == 0 && offsetof(TMemBlockHeader, Next) == 8);
    static_assert(offsetof(TMemBlockHeader, Owner) == 16 && offsetof(TMemBlockHeader, Tag) == 24);
    static_assert(offsetof(TMemBlockHeader, FirstSize) == 32 && offsetof(TMemBlockHeader, Size) == 40);
    static_assert(offsetof(TMemBlockHeader, GroupSize) == 48 && offsetof(TMemBlockHeader, Name) == 56);
    static_assert(offsetof(TMemBlockHeader, State) == 84 && offsetof(TMemBlockHeader, BlockType) == 85);
    static_assert(offsetof(TMemBlockHeader, GroupCount) == 86 && offsetof(TMemBlockHeader, CallStack) == 88);
    static_assert(offsetof(TMemBlockHeader, Marker) == sizeof(TMemBlockHeader) - 4);
    static_assert(offsetof(TMemShortHeader, State) == 32 && offsetof(TMemShortHeader, BlockType) == 33);
    static_assert(offsetof(TMemShortHeader, Marker) == sizeof(TMemShortHeader) - 4);
    static_assert(MM_FULL_OVERHEAD == sizeof(TMemBlockHeader) + 16);
    SUCCEED();
}

TEST_F(MemLeaks, TrackedAndUntrackedBlocksCarryTheirHeaders)
{
    Install(loCatchLeaks);
    SetLastError(1234);
    void* p = ::GetMem(20);
    void* z = ::GetMem(0);
    EXPECT_EQ(GetLastError(), 1234u);
    auto* h = reinterpret_cast<TMemBlockHeader*>(static_cast<Byte*>(p) - sizeof(TMemBlockHeader));
    EXPECT_EQ(h->Marker, MM_LIVE_MARKER);
    EXPECT_EQ(h->State, bsLive);
    EXPECT_EQ(h->BlockType, btData);
    EXPECT_EQ(h->Size, 20u);
    EXPECT_EQ(h->FirstSize, 20u);
    EXPECT_EQ(h->GroupSize, 20u);
    EXPECT_EQ(h->GroupCount, 1);
    EXPECT_NE(h->CallStack[0], 0u);
    Cardinal trailing;
    std::memcpy(&trailing, static_cast<Byte*>(p) + 20, 4);
    EXPECT_EQ(trailing, MM_LIVE_MARKER);
    EXPECT_EQ(memleaks::G.Last, reinterpret_cast<TMemBlockHeader*>(static_cast<Byte*>(z) - sizeof(TMemBlockHeader)));
    // A size-0 block is listed but not counted, in both directions.
    EXPECT_EQ(MemLeaksBlockCount(), 1);
    EXPECT_EQ(MemLeaksTotalSize(), 20);
    SetLastError(77);
    EXPECT_EQ(::FreeMem(z), 0);
    EXPECT_EQ(MemLeaksBlockCount(), 1);
    EXPECT_EQ(MemLeaksTotalSize(), 20);
    EXPECT_EQ(GetLastError(), 77u);

    SetLeakSuspendCount(1);
    EXPECT_FALSE(IsTrackingAllocation());
    void* u = ::AllocMem(16);
    SetLeakSuspendCount(0);
    auto* s = reinterpret_cast<TMemShortHeader*>(static_cast<Byte*>(u) - sizeof(TMemShortHeader));
    EXPECT_EQ(s->Marker, MM_SHORT_LIVE_MARKER);
    EXPECT_EQ(static_cast<Byte*>(u)[15], 0);
    SetBlockName(u, "ignored");
    EXPECT_EQ(GetBlockName(u), u"");
    EXPECT_EQ(memleaks::G.Last->Size, 20u); // not listed
    Release({p, u});
    EXPECT_EQ(MemLeaksBlockCount(), 0);
    EXPECT_EQ(MemLeaksTotalSize(), 0);
    EXPECT_EQ(memleaks::G.First, nullptr);
    EXPECT_TRUE(g_errors.empty());
}

TEST_F(MemLeaks, TagsAndNamesBelongToOwnLiveBlocks)
{
    Install(loCatchLeaks);
    void* p = ::GetMem(8);
    SetBlockTag(p, 42);
    EXPECT_EQ(GetBlockTag(p), 42u);
    SetBlockName(p, "a name that is longer than twenty-eight");
    EXPECT_EQ(GetBlockName(p), u"a name that is longer than t");
    SetLastError(55);
    p = ::ReallocMem(p, 4000);
    EXPECT_EQ(GetLastError(), 55u);
    EXPECT_EQ(GetBlockName(p), u"a name that is longer than t");
    EXPECT_EQ(GetBlockTag(p), 42u);
    int onStack = 0;
    std::vector<char> foreign(64);
    EXPECT_EQ(GetBlockTag(&onStack), 0u);
    // A foreign block at the very start of a mapping: nothing before it
    // may be read.
    void* page = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    ::munmap(page, 4096);
    void* start = static_cast<Byte*>(page) + 4096;
    EXPECT_EQ(GetBlockTag(start), 0u);
    EXPECT_EQ(GetBlockName(start), u"");
    ::munmap(start, 4096);
    EXPECT_EQ(GetBlockTag(foreign.data() + 8), 0u);
    EXPECT_EQ(GetBlockName(foreign.data() + 8), u"");
    ::FreeMem(p);
}

// --- misuse ---------------------------------------------------------------------------

// The header of a block already given back: read only, and not through the
// address sanitizer's eyes.
__attribute__((no_sanitize_address, no_sanitize("thread"))) std::vector<NativeUInt> RecordedStack(void* p)
{
    auto* h = reinterpret_cast<TMemBlockHeader*>(static_cast<Byte*>(p) - sizeof(TMemBlockHeader));
    std::vector<NativeUInt> stack;
    for (int i = 0; i < MM_STACK_DEPTH; ++i) {
        const NativeUInt address = h->CallStack[i]; // a copy: the vector reads no freed memory
        if (address == 0) break;
        stack.push_back(address);
    }
    return stack;
}

TEST_F(MemLeaks, SecondFreeIsReportedWithTheFirstFreesStackAndNotPassedOn)
{
    Install(loCatchLeaks | loCatchLeaksExceptions);
    void* p = ::GetMem(24);
    EXPECT_EQ(::FreeMem(p), 0);
    std::vector<NativeUInt> freeStack = RecordedStack(p);
    EXPECT_EQ(g_prevFrees, 1);
    // The block is still in the allocator's hands; its header is only read.
    EXPECT_NE(::FreeMem(p), 0);
    EXPECT_EQ(g_prevFrees, 1);
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0].Type, leMultiFree);
    EXPECT_FALSE(freeStack.empty());
    EXPECT_EQ(g_errors[0].Stack, freeStack);
    EXPECT_EQ(capture_.Lines().back(), u"EMemLeaks: leMultiFree");
}

// --- a previous manager that treats freed blocks as the C library does ---------------
// It keeps its free lists in the first 32 bytes of a freed block (where the
// filter's owner and tag words are) and gives blocks of 64 KiB and more a
// mapping of their own, 16 bytes into it, which goes when they are freed.

constexpr NativeInt kLibcMappedSize = 64 * 1024;
void* g_libcMapped[8] = {};
// Where the next mapping goes, when set (as the system often picks the
// address it just took back).
void* g_libcMapAt = nullptr;
// Runs once a mapping went back, as another thread may at that moment.
void (*g_libcAfterUnmap)() = nullptr;

void* LibcLikeGetMem(NativeInt size)
{
    if (size < kLibcMappedSize) return std::malloc(static_cast<std::size_t>(size));
    void* m = ::mmap(std::exchange(g_libcMapAt, nullptr), static_cast<std::size_t>(size) + 16,
                     PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    for (void*& slot : g_libcMapped) {
        if (slot) continue;
        std::memcpy(m, &size, sizeof size);
        slot = static_cast<Byte*>(m) + 16;
        return slot;
    }
    ::munmap(m, static_cast<std::size_t>(size) + 16);
    return nullptr;
}

int LibcLikeFreeMem(void* p)
{
    ++g_prevFrees;
    for (void*& slot : g_libcMapped) {
        if (slot != p) continue;
        slot = nullptr;
        Byte* m = static_cast<Byte*>(p) - 16;
        NativeInt size;
        std::memcpy(&size, m, sizeof size);
        ::munmap(m, static_cast<std::size_t>(size) + 16);
        if (auto after = std::exchange(g_libcAfterUnmap, nullptr)) after();
        return 0;
    }
    std::memset(p, 0xA5, 32);
    std::free(p);
    return 0;
}

void* NoRealloc(void*, NativeInt) { return nullptr; }
void* LibcLikeAllocMem(NativeInt size) { return LibcLikeGetMem(size); }
const TMemoryManagerEx kLibcLike = {LibcLikeGetMem,   LibcLikeFreeMem,    NoRealloc,
                                    LibcLikeAllocMem, NoLeakRegistration, NoLeakRegistration};

// Over the C library itself (in a release build its heap reuses freed
// memory at once) and over the stand-in above: a block freed twice is
// reported once and reaches the allocator once, whether the allocator wrote
// into its header or gave its pages back.
TEST_F(MemLeaks, SecondFreeOfABlockTheAllocatorTookBackIsReported)
{
    struct TCase {
        const char* What;
        NativeInt Size;
        Byte Options;
    } cases[] = {
        {"small untracked", 24, loCatchLeaksExceptions},
        {"small tracked", 24, loCatchLeaks | loCatchLeaksExceptions},
        {"large untracked", 200000, loCatchLeaksExceptions},
        {"large tracked", 200000, loCatchLeaks | loCatchLeaksExceptions},
    };
    for (bool libcLike : {false, true}) {
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(c.What) + (libcLike ? " over the stand-in" : " over the C library"));
            Install(c.Options);
            // The filter stays; only what stands behind it changes.
            if (libcLike) memleaks::G.Previous = kLibcLike;
            g_errors.clear();
            g_prevFrees = 0;
            void* p = ::GetMem(c.Size);
            ASSERT_NE(p, nullptr);
            std::memset(p, 0x11, static_cast<std::size_t>(c.Size));
            EXPECT_EQ(::FreeMem(p), 0);
            EXPECT_NE(::FreeMem(p), 0);
            EXPECT_EQ(g_prevFrees, 1);
            ASSERT_EQ(g_errors.size(), 1u);
            EXPECT_EQ(g_errors[0].Type, leMultiFree);
            // A tracked block's header keeps where it was freed.
            if (c.Options & loCatchLeaks) {
                EXPECT_FALSE(g_errors[0].Stack.empty());
            }
            EMemLeaksUninstall();
            SetMemoryManager(saved_);
        }
    }
    // A pointer at the start of a page with nothing mapped in front of it is
    // an invalid block, not a fault.
    Install(loCatchLeaksExceptions);
    auto* pages = static_cast<Byte*>(
        ::mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ::munmap(pages, 4096);
    g_errors.clear();
    EXPECT_NE(::FreeMem(pages + 4096), 0);
    ::munmap(pages + 4096, 4096);
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0].Type, leInvalidBlock);
}

// A large block's address given to another allocation the moment its
// pages went back (another thread, here the stand-in's own free) belongs to
// the new block: freeing that is no second free of the old one.
void* g_pxReusedBlock = nullptr;

TEST_F(MemLeaks, AnAddressGivenOutAgainAsTheOldBlockGoesIsTheNewBlocks)
{
    for (Byte options : {Byte(loCatchLeaksExceptions), Byte(loCatchLeaks | loCatchLeaksExceptions)}) {
        SCOPED_TRACE(int(options));
        Install(options);
        memleaks::G.Previous = kLibcLike;
        g_errors.clear();
        void* p = ::GetMem(200000);
        ASSERT_NE(p, nullptr);
        // The stand-in's own mapping of it, to be asked for again.
        for (void* mapped : g_libcMapped)
            if (mapped && mapped < p && static_cast<Byte*>(p) - static_cast<Byte*>(mapped) < 4096)
                g_libcMapAt = static_cast<Byte*>(mapped) - 16;
        ASSERT_NE(g_libcMapAt, nullptr);
        g_pxReusedBlock = nullptr;
        g_libcAfterUnmap = [] { g_pxReusedBlock = ::GetMem(200000); };
        EXPECT_EQ(::FreeMem(p), 0);
        // The system put the new mapping where it was asked to.
        ASSERT_EQ(g_pxReusedBlock, p);
        EXPECT_EQ(::FreeMem(g_pxReusedBlock), 0);
        EXPECT_TRUE(g_errors.empty());
        // And a second free of the new block is one.
        EXPECT_NE(::FreeMem(g_pxReusedBlock), 0);
        ASSERT_EQ(g_errors.size(), 1u);
        EXPECT_EQ(g_errors[0].Type, leMultiFree);
        EMemLeaksUninstall();
        SetMemoryManager(saved_);
    }
}

// A manager that gives the address of the block freed last out again at
// once, whatever the size asked for, as the C library does when it splits a
// large block freed into its heap. Its memory stays readable throughout.
alignas(4096) Byte g_pxOneArena[2 * 65536];
int g_pxOneFrees = 0;
void* OneAddressGetMem(NativeInt size) { return size <= NativeInt(sizeof g_pxOneArena) ? g_pxOneArena : nullptr; }
int OneAddressFreeMem(void*)
{
    ++g_pxOneFrees;
    return 0;
}
const TMemoryManagerEx kOneAddress = {OneAddressGetMem,  OneAddressFreeMem,  NoRealloc,
                                      OneAddressGetMem,  NoLeakRegistration, NoLeakRegistration};

TEST_F(MemLeaks, ASmallBlockWhereALargeOneWasFreedIsTheNewBlock)
{
    for (Byte options : {Byte(loCatchLeaksExceptions), Byte(loCatchLeaks | loCatchLeaksExceptions)}) {
        SCOPED_TRACE(int(options));
        Install(options);
        memleaks::G.Previous = kOneAddress;
        g_errors.clear();
        g_pxOneFrees = 0;
        void* large = ::GetMem(40960);
        ASSERT_NE(large, nullptr);
        EXPECT_EQ(::FreeMem(large), 0);
        void* small = ::GetMem(100);
        ASSERT_EQ(small, large);
        EXPECT_EQ(::FreeMem(small), 0);
        EXPECT_TRUE(g_errors.empty());
        EXPECT_EQ(g_pxOneFrees, 2);
        // Its own second free is still one.
        EXPECT_NE(::FreeMem(small), 0);
        ASSERT_EQ(g_errors.size(), 1u);
        EXPECT_EQ(g_errors[0].Type, leMultiFree);
        EXPECT_EQ(g_errors[0].Size, 100u);
        EMemLeaksUninstall();
        SetMemoryManager(saved_);
    }
}

// --- pointers a reallocation left behind, and pointers never given out --------------

// Moves every block it reallocates, as the C library does when a block
// cannot grow where it is: a large one to a mapping of its own, the old
// one's pages unmapped.
void* MovingReallocMem(void* p, NativeInt size)
{
    NativeInt old = -1;
    for (void* slot : g_libcMapped)
        if (slot == p) std::memcpy(&old, static_cast<Byte*>(p) - 16, sizeof old);
    const bool mapped = old >= 0;
    if (!mapped) old = static_cast<NativeInt>(malloc_usable_size(p));
    void* q = LibcLikeGetMem(size);
    if (!q) return nullptr;
    std::memcpy(q, p, static_cast<std::size_t>(std::min(old, size)));
    if (mapped) {
        LibcLikeFreeMem(p);
        return q;
    }
    // Written over as the C library's free writes over a block, but not
    // given back to it: the C library could hand the old block out again to
    // whatever is allocated next (the reports, the test's own texts), and
    // whether its pointer still reads as a freed block's would then depend
    // on the heap's history. The children that use this end at once.
    ++g_prevFrees;
    std::memset(p, 0xA5, 32);
    return q;
}
const TMemoryManagerEx kMoving = {LibcLikeGetMem,   LibcLikeFreeMem,    MovingReallocMem,
                                  LibcLikeAllocMem, NoLeakRegistration, NoLeakRegistration};

String ErrorTypes()
{
    String text;
    for (const TErrorSeen& e : g_errors) text += (text.empty() ? u"" : u",") + LeakErrorTypeName(e.Type);
    return text.empty() ? String(u"none") : text;
}

void Say(const char* what, const String& text) { std::fprintf(stderr, "%s: %s\n", what, StringToUTF8(text).c_str()); }

// The pointer a block had before a reallocation moved it is a freed
// block's: freeing or reallocating it again is reported, and neither the
// allocator nor the block list is touched through it. Run in a child: an
// unreported stale free damages the heap or faults.
TEST_F(MemLeaks, APointerAReallocationMovedAwayFromIsAFreedBlocks)
{
    struct TCase {
        const char* What;
        NativeInt From, To;
        Byte Options;
    } cases[] = {
        {"small untracked", 24, 4000, loCatchLeaksExceptions},
        {"small tracked", 24, 4000, loCatchLeaks | loCatchLeaksExceptions},
        // Past the C library's per-thread cache: its free writes over the
        // whole short header but the last 16 bytes.
        {"middle untracked", 2000, 100000, loCatchLeaksExceptions},
        {"middle tracked", 2000, 100000, loCatchLeaks | loCatchLeaksExceptions},
        {"large untracked", 200000, 400000, loCatchLeaksExceptions},
        {"large tracked", 200000, 400000, loCatchLeaks | loCatchLeaksExceptions},
    };
    for (bool moving : {false, true}) {
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(c.What) + (moving ? " over the moving stand-in" : " over the C library"));
            EXPECT_EXIT(
                {
                    Install(c.Options);
                    if (moving) memleaks::G.Previous = kMoving;
                    void* keep = ::GetMem(40);
                    void* p = ::GetMem(c.From);
                    // A block after it, so that the C library cannot grow it
                    // into the free space behind.
                    void* fence = ::GetMem(40);
                    std::memset(p, 0x11, static_cast<std::size_t>(c.From));
                    void* q = ::ReallocMem(p, c.To);
                    // The C library may grow a block where it is: then there
                    // is no stale pointer to try.
                    if (q == p) {
                        std::fprintf(stderr, "stayed\n");
                        std::_Exit(0);
                    }
                    Say("realloc", ErrorTypes());
                    Say("stale free", Format(u"%d %s", {::FreeMem(p) != 0 ? 1 : 0, ErrorTypes()}));
                    // The report names the block as it was before it moved.
                    if (!g_errors.empty()) std::fprintf(stderr, "stale size: %lld\n", static_cast<long long>(g_errors[0].Size));
                    g_errors.clear();
                    Say("stale realloc",
                        Format(u"%s %s", {String(::ReallocMem(p, 8) ? u"block" : u"nil"), ErrorTypes()}));
                    g_errors.clear();
                    // The moved block and its neighbour stay whole and listed.
                    std::fprintf(stderr, "kept bytes: %d\n", static_cast<Byte*>(q)[c.From - 1] == 0x11 ? 1 : 0);
                    Say("moved free", Format(u"%d %s", {::FreeMem(q), ErrorTypes()}));
                    const int neighbours = ::FreeMem(keep) + ::FreeMem(fence);
                    Say("neighbour free", Format(u"%d %s", {neighbours, ErrorTypes()}));
                    Say("list", String(memleaks::G.First == nullptr ? u"empty" : u"not empty"));
                    std::_Exit(0);
                },
                ::testing::ExitedWithCode(0),
                "stayed|realloc: none\nstale free: 1 leMultiFree\nstale size: " + std::to_string(c.From) +
                    "\nstale realloc: nil leMultiFree\nkept bytes: 1\n"
                    "moved free: 0 none\nneighbour free: 0 none\nlist: empty");
        }
    }
}

// A free or reallocation through a pointer the filter never gave out and
// the C heap does not hold (on the stack, in the program's data, inside a
// block) is reported as an invalid block and not handed on, on each road
// there: the run time's FreeMem and ReallocMem and operator delete. Blocks
// the C heap gave out before the filter go back to it unreported. Run in a
// child: an unreported one makes the allocator abort or fault.
alignas(16) Byte g_pxStaticBlock[64];

TEST_F(MemLeaks, APointerTheFilterNeverGaveOutIsAnInvalidBlock)
{
    auto child = [this] {
        Install(loCatchLeaksExceptions);
        memleaks::G.Previous = DefaultMemoryManager();
        alignas(16) Byte onStack[64] = {};
        auto* inside = static_cast<Byte*>(std::calloc(1, 256));
        struct TPointer {
            const char* What;
            void* P;
        } wild[] = {{"stack", onStack + 32}, {"static", g_pxStaticBlock + 32}, {"inside", inside + 64}};
        for (const TPointer& w : wild) {
            g_errors.clear();
            const int freed = ::FreeMem(w.P);
            void* moved = ::ReallocMem(w.P, 8);
            FreeRoutedBlock(w.P);
            Say(w.What, Format(u"%d %s %s", {freed, String(moved ? u"block" : u"nil"), ErrorTypes()}));
        }
        g_errors.clear();
        void* small = std::malloc(40);
        void* large = std::malloc(300000);
        void* grown = ::ReallocMem(std::malloc(40), 100);
        FreeRoutedBlock(small);
        Say("C heap", Format(u"%d %d %s", {::FreeMem(large), ::FreeMem(grown), ErrorTypes()}));
        std::free(inside);
        std::_Exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
                "stack: 1 nil leInvalidBlock,leInvalidBlock,leInvalidBlock\n"
                "static: 1 nil leInvalidBlock,leInvalidBlock,leInvalidBlock\n"
                "inside: 1 nil leInvalidBlock,leInvalidBlock,leInvalidBlock\n"
                "C heap: 0 0 none");
}

// The large blocks the filter remembers as given back belong to it: once it
// has stopped, the C heap hands out their addresses without telling it,
// and a block it gives there is freed as its own, not taken for a second
// free of the old one.
TEST_F(MemLeaks, RememberedBlocksAreForgottenWhenTheFilterStops)
{
    // A C-heap block where a block of the filter might have been mapped
    // (its header at the start of a page).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr std::size_t kSmallest = 16;
#else
    // Too large for the C library's per-thread cache of freed blocks.
    constexpr std::size_t kSmallest = 2048;
#endif
    std::vector<void*> tried;
    void* c = nullptr;
    auto pageStart = [](NativeUInt header) { return (header & 4095) == 0 || (header & 4095) == 16; };
    for (int i = 0; i < 20000 && !c; ++i) {
        void* p = std::malloc(kSmallest + static_cast<std::size_t>(i % 61) * 8);
        const auto a = reinterpret_cast<NativeUInt>(p);
        if (pageStart(a - MM_SHORT_OVERHEAD) || pageStart(a - sizeof(TMemBlockHeader)))
            c = p;
        else
            tried.push_back(p);
    }
    for (void* p : tried) std::free(p);
    ASSERT_NE(c, nullptr);
    Install(loCatchLeaksExceptions);
    memleaks::G.Previous = DefaultMemoryManager();
    memleaks::TCheckResult large;
    large.Kind = memleaks::bkShort;
    large.Size = 200000;
    memleaks::RememberReleasedBlock(c, large);
    EMemLeaksUninstall();
    SetMemoryManager(saved_);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    FreeRoutedBlock(c);
    EXPECT_EQ(__sanitizer_get_ownership(c), 0) << "the block was not freed";
#else
    // Past the per-thread cache a block the C library takes back stops
    // counting as in use at once. (Whether the next allocation gets its
    // address again depends on every allocation in between.)
    const std::size_t size = malloc_usable_size(c);
    const std::size_t inUse = mallinfo2().uordblks;
    FreeRoutedBlock(c);
    EXPECT_LE(mallinfo2().uordblks + size, inUse) << "the block was not freed";
#endif
    EXPECT_TRUE(g_errors.empty());
}

TEST_F(MemLeaks, FreeMemAndNilGoesThroughTheFilter)
{
    Install(loCatchLeaks | loCatchLeaksExceptions);
    void* p = ::GetMem(40);
    ASSERT_EQ(MemLeaksBlockCount(), 1);
    FreeMemAndNil(p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(MemLeaksBlockCount(), 0);
    EXPECT_EQ(g_prevFrees, 1);
    EXPECT_TRUE(g_errors.empty());
    FreeMemAndNil(p);
    EXPECT_EQ(g_prevFrees, 1);
}

TEST_F(MemLeaks, ByteWrittenPastTheEndIsAnOverflow)
{
    Install(loCatchLeaks | loCatchLeaksExceptions);
    auto* p = static_cast<Byte*>(::GetMem(10));
    SetBlockName(p, "buffer");
    p[10] = 0x55;
    ::FreeMem(p);
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0].Type, leOverflow);
    EXPECT_EQ(g_errors[0].Name, u"buffer");
    EXPECT_EQ(g_errors[0].Size, 10u);
    EXPECT_EQ(capture_.Lines().back(), u"EMemLeaks: leOverflow");
    EXPECT_EQ(g_prevFrees, 1); // an overflow still frees
}

class TFreedProbe : public TObject {
public:
    String ClassName() const override { return u"TFreedProbe"; }
    virtual int Probe() { return 7; }
};

// The call is made on purpose on a freed object.
__attribute__((no_sanitize("vptr"), noinline)) int CallFreedProbe(TFreedProbe* object) { return object->Probe(); }

TEST_F(MemLeaks, VirtualCallOnFreedObjectIsReportedAndClassRestored)
{
    Install(loCatchLeaks | loCatchLeaksExceptions | loZeroFreedMemory);
    auto* object = new TFreedProbe;
    auto* h = reinterpret_cast<TMemBlockHeader*>(reinterpret_cast<Byte*>(object) - sizeof(TMemBlockHeader));
    EXPECT_EQ(h->BlockType, btObject);
    EXPECT_EQ(ObjectClassName(object), u"emleaks_tests::TFreedProbe");
    delete object;
    const NativeUInt classAtFree = h->Tag; // still quarantined: readable
    EXPECT_EQ(*reinterpret_cast<NativeUInt*>(object), memleaks::FreedObjectClass());
    EXPECT_EQ(g_prevFrees, 0); // held back while misuse is caught
    g_errorHookThrows = true;
    EXPECT_THROW(CallFreedProbe(object), TReported);
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0].Type, leUseAfterFree);
    EXPECT_TRUE(g_errors[0].IsObject);
    EXPECT_EQ(*reinterpret_cast<NativeUInt*>(object), classAtFree);
    EXPECT_EQ(h->Tag, 0u);
    EXPECT_EQ(capture_.Lines().back(), u"EMemLeaks: leUseAfterFree");
}

TEST_F(MemLeaks, QuarantineReleasesTheOldestFreedObjectWhenFull)
{
    Install(loCatchLeaks | loCatchLeaksExceptions);
    for (int i = 0; i < MM_OBJECT_QUARANTINE; ++i) delete new TFreedProbe;
    EXPECT_EQ(g_prevFrees, 0);
    delete new TFreedProbe;
    EXPECT_EQ(g_prevFrees, 1);
    EMemLeaksUninstall();
    EXPECT_EQ(g_prevFrees, MM_OBJECT_QUARANTINE + 1);
}

TEST_F(MemLeaks, FailedReallocationLeavesTheBlockLiveAndListed)
{
    Install(loCatchLeaks | loCatchLeaksExceptions | loEnableMMDebugMode);
    void* p = ::GetMem(32);
    g_failAlloc = true;
    EXPECT_EQ(::ReallocMem(p, 64), nullptr);
    g_failAlloc = false;
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0].Type, leOutOfMemory);
    EXPECT_EQ(memleaks::G.Last, reinterpret_cast<TMemBlockHeader*>(static_cast<Byte*>(p) - sizeof(TMemBlockHeader)));
    EXPECT_EQ(MemLeaksTotalSize(), 32);
    p = ::ReallocMem(p, 0); // shrinks to an uncounted block
    EXPECT_EQ(MemLeaksBlockCount(), 0);
    EXPECT_EQ(MemLeaksTotalSize(), 0);
    EXPECT_EQ(::FreeMem(p), 0);
    EXPECT_EQ(g_errors.size(), 1u); // no false double free
    EXPECT_EQ(memleaks::G.First, nullptr);
}

// The run time's FreeMem passes a raising hook's error to its caller; the
// routed allocation and free behind operator new and delete (which cannot
// raise) keep it inside and tell it to the debug output.
TEST_F(MemLeaks, OnlyTheRoadsThatCanRaisePassTheHooksErrorOn)
{
    Install(loCatchLeaks | loCatchLeaksExceptions | loEnableMMDebugMode);
    g_errorHookThrows = true;
    void* p = ::GetMem(24);
    ::FreeMem(p);
    EXPECT_THROW(::FreeMem(p), TReported);
    void* q = AllocRoutedBlock(24);
    FreeRoutedBlock(q);
    EXPECT_NO_THROW(FreeRoutedBlock(q));
    g_failAlloc = true;
    void* r = reinterpret_cast<void*>(1);
    EXPECT_NO_THROW(r = AllocRoutedBlock(24));
    EXPECT_EQ(r, nullptr);
    ASSERT_EQ(g_errors.size(), 3u);
    EXPECT_TRUE(g_errors[0].CouldRaise);
    EXPECT_FALSE(g_errors[1].CouldRaise);
    EXPECT_EQ(g_errors[1].Type, leMultiFree);
    EXPECT_FALSE(g_errors[2].CouldRaise);
    EXPECT_EQ(g_errors[2].Type, leOutOfMemory);
    EXPECT_EQ(capture_.Lines().back(), u"EMemLeaks: an error raised inside operator new or delete");
    EXPECT_TRUE(CanRaiseMemoryError());
}

TEST_F(MemLeaks, ProblemsWithoutAHookEndTheProgram)
{
    struct TCase {
        const char* What;
        void (*Run)();
        int Code;
    } cases[] = {
        {"double free",
         [] {
             void* p = ::GetMem(8);
             ::FreeMem(p);
             ::FreeMem(p);
         },
         204},
        {"out of memory",
         [] {
             g_failAlloc = true;
             ::GetMem(8);
         },
         203},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EXIT(
            {
                SetDebugOutputSink(logtest::StderrSink);
                Install(loCatchLeaks | loCatchLeaksExceptions | loEnableMMDebugMode);
                SetMemoryErrorHook(nullptr);
                c.Run();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(c.Code), "EMemLeaks: le");
    }
}

// --- expected leaks -------------------------------------------------------------------

TEST_F(MemLeaks, RegisteredLeaksListGrowsAndShrinks)
{
    TRegisteredLeaks list;
    std::vector<int> cells(100);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(list.Add(&cells[i]));
    EXPECT_FALSE(list.Add(&cells[5]));
    EXPECT_EQ(list.GetCount(), 100);
    // 4 at a time to 12, then 16 at a time to 76, then a quarter.
    EXPECT_EQ(list.GetCapacity(), 118);
    EXPECT_TRUE(list.Delete(&cells[0]));
    EXPECT_FALSE(list.Delete(&cells[0]));
    EXPECT_EQ(list.GetItem(0), &cells[1]);
    EXPECT_EQ(list.GetItem(99), nullptr);
    EXPECT_EQ(list.GetItem(-1), nullptr);
}

// --- threads --------------------------------------------------------------------------

TEST_F(MemLeaks, ThreadsLeaveAConsistentListAndCounters)
{
    Install(loCatchLeaks | loCatchLeaksExceptions);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            std::vector<void*> blocks;
            for (int i = 0; i < 200; ++i) {
                void* p = ::GetMem(16 + (i * 7 + t) % 200);
                if (i % 3 == 0) p = ::ReallocMem(p, 300);
                if (i % 4 == 0) SetLeakSuspendCount(1);
                blocks.push_back(p);
                SetLeakSuspendCount(0);
                if (blocks.size() > 20) {
                    ::FreeMem(blocks.front());
                    blocks.erase(blocks.begin());
                }
            }
            for (void* p : blocks) ::FreeMem(p);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(MemLeaksBlockCount(), 0);
    EXPECT_EQ(MemLeaksTotalSize(), 0);
    EXPECT_EQ(memleaks::G.First, nullptr);
    EXPECT_EQ(memleaks::G.Last, nullptr);
    EXPECT_TRUE(g_errors.empty());
}

// --- start-up, sharing and stop --------------------------------------------------------

TEST_F(MemLeaks, StartUpRefusesWhenMemoryWasAlreadyAllocated)
{
    EXPECT_EXIT(
        {
            ResetMessageBoxes();
            void* early = ::GetMem(16);
            TPallixLeaksOptions o = Options(loCatchLeaks | loEnableMMDebugMode);
            EMemLeaksInit(&o);
            auto boxes = RecordedMessageBoxes();
            bool ok = !IsMemLeaksInstalled() && boxes.size() == 1 &&
                      boxes[0].Caption == u"Cannot initialize PallixLog memory filter" &&
                      boxes[0].Text.rfind(u"PallixLog cannot install and/or share memory manager.\r\n"
                                          u"Memory has already been allocated through the default memory manager.\r\n",
                                          0) == 0 &&
                      boxes[0].Flags == 0x242010;
            ::FreeMem(early); // the default manager carries on
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(MemLeaks, OnlyTheOwnerOfASharedManagerReportsLeaks)
{
    // The owner publishes its table under the process's name.
    EXPECT_EXIT(
        {
            Install(loCatchLeaks | loShareMM);
            NativeUInt table = 0;
            bool ok = IsMemLeaksSharingOwner() && memleaks::OpenNamedMapping(MemLeaksMappingName(false), table) &&
                      table == reinterpret_cast<NativeUInt>(&SharedMemoryManager()) &&
                      MemLeaksMappingName(true).rfind(u"Local\\FastMM_PID_", 0) == 0 &&
                      MemLeaksMappingName(true).size() == 25;
            ::GetMem(20);
            SetLeakHook(OnLeak);
            EMemLeaksDone();
            std::_Exit(ok && g_leaks.size() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // A module finding one takes it over and leaves the report to its owner.
    EXPECT_EXIT(
        {
            memleaks::CreateNamedMapping(MemLeaksMappingName(false), reinterpret_cast<NativeUInt>(&kCounting));
            Install(loCatchLeaks | loShareMM);
            TMemoryManagerEx inForce{};
            GetMemoryManager(inForce);
            bool ok = IsMemLeaksSharing() && !IsMemLeaksSharingOwner() && inForce.FreeMem == CountingFreeMem;
            SetMemoryManager(MemLeaksFilterTable());
            ::GetMem(20);
            EMemLeaksDone();
            std::_Exit(ok && g_leaks.empty() && g_beginCalls == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

std::atomic<int> g_checkOrder{0};
int g_beginAt = 0, g_endAt = 0;

TEST_F(MemLeaks, ShutdownRunsTheCheckHooksOnceAroundTheReport)
{
    EXPECT_EXIT(
        {
            MemLeaksBeginCheckHook.store([] { g_beginAt = ++g_checkOrder; });
            MemLeaksEndCheckHook.store([] { g_endAt = ++g_checkOrder; });
            Install(loCatchLeaks);
            ::GetMem(20);
            EMemLeaksDone();
            bool ok = g_beginAt == 1 && g_endAt == 2 && g_leaks.size() == 1 && !IsMemLeaksInstalled() &&
                      MemLeaksBeginCheckHook.load() == nullptr && MemLeaksEndCheckHook.load() == nullptr;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            SetDebugOutputSink(logtest::StderrSink);
            MemLeaksBeginCheckHook.store([] { throw 1; });
            Install(loCatchLeaks);
            EMemLeaksDone();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(250), "Error in EMemLeaks.DoMemLeaksBeginCheck.");
}

TEST(MemLeaksStoredOptions, BlocksOfBothFormatsGiveTheRecord)
{
    std::vector<Byte> current(80, 0);
    Cardinal sig = 0x700FAB10;
    Word version = 7007;
    std::memcpy(current.data(), &sig, 4);
    std::memcpy(current.data() + 4, &version, 2);
    current[46] = 0x31;
    current[47] = 0x80;
    current[62] = 1;
    TPallixLeaksOptions o;
    bool useMain = false;
    ASSERT_TRUE(DecodeStoredLeaksOptions(current.data(), current.size(), o, useMain));
    EXPECT_EQ(o.Bytes[0], 0x31);
    EXPECT_EQ(o.Bytes[1], 0x80);
    EXPECT_TRUE(useMain);
    std::vector<Byte> old(16, 0);
    sig = 0x100FAB10;
    version = 6001;
    std::memcpy(old.data(), &sig, 4);
    std::memcpy(old.data() + 4, &version, 2);
    old[14] = 1;
    ASSERT_TRUE(DecodeStoredLeaksOptions(old.data(), old.size(), o, useMain));
    EXPECT_EQ(o.Bytes[0], 0x11);
    EXPECT_EQ(o.Bytes[1], 0x80);
    EXPECT_FALSE(DecodeStoredLeaksOptions(old.data(), 5, o, useMain));
    version = 5000;
    std::memcpy(old.data() + 4, &version, 2);
    EXPECT_FALSE(DecodeStoredLeaksOptions(old.data(), old.size(), o, useMain));
}

TEST(MemLeaksActivation, CommandLineSwitchesDecideWhenAllowed)
{
    struct TCase {
        std::vector<String> Params;
        Byte Byte0, Byte1;
        bool CatchLeaks;
    } cases[] = {
        {{u"/px_enablememoryleaks"}, 0, loAllowManualActivation, true},
        {{u"-PX_DisableMemoryLeaks"}, loCatchLeaks, loAllowManualActivation, false},
        {{u"PX_EnableMemoryLeaks"}, 0, loAllowManualActivation, false}, // no switch character
        {{u"/PX_EnableMemoryLeaks"}, 0, 0, false},                     // not allowed
        {{}, loCatchLeaks, loOnlyUnderDebugger, false},                // no debugger here
        {{}, loCatchLeaks, loAllowManualActivation, true},             // no switch: the option
    };
    for (const TCase& c : cases) {
        SetProcessParams(&c.Params);
        ActivateMemoryLeakCheck(Options(c.Byte0, c.Byte1));
        TPallixLeaksOptions o;
        GetMemLeaksOptions(o);
        EXPECT_EQ((o.Bytes[0] & loCatchLeaks) != 0, c.CatchLeaks) << c.Params.size() << " " << int(c.Byte1);
    }
    SetProcessParams(nullptr);
    EMemLeaksUninstall();
}

// --- the report -----------------------------------------------------------------------

__attribute__((noinline)) void* LeakFrom(NativeInt size) { return ::GetMem(size); }

TEST_F(MemLeaks, EqualLeaksAreGroupedAndLimitsApply)
{
    Install(loCatchLeaks);
    void* same[2];
    volatile int count = 2; // one call site: the loop must not be unrolled
    for (int i = 0; i < count; ++i) same[i] = LeakFrom(20);
    void* other = ::GetMem(20);
    void* small = ::GetMem(3);
    ReportLeaks();
    ASSERT_EQ(g_leaks.size(), 3u);
    EXPECT_EQ(g_leaks[0].Data, same[0]);
    EXPECT_EQ(g_leaks[0].GroupCount, 2u);
    EXPECT_EQ(g_leaks[0].GroupSize, 40u);
    EXPECT_EQ(g_leaks[1].GroupCount, 1u);
    EXPECT_EQ(g_beginCalls, 1);
    EXPECT_EQ(g_endCalls, 1);
    EXPECT_EQ(g_leaks[0].Description.rfind(u"Data at $", 0), 0u);
    Release({same[0], same[1], other, small});

    struct TLimit {
        NativeUInt MinSize;
        Integer MaxLeaks;
        std::size_t Reports;
    } limits[] = {{0, 1, 1}, {10, 0, 2}, {0, -1, 3}};
    for (const TLimit& l : limits) {
        g_leaks.clear();
        ActivateMemoryLeakCheck(Options(loCatchLeaks));
        void* a = ::GetMem(20);
        void* b = ::GetMem(30);
        void* c = ::GetMem(5);
        SetLeakReportLimits(l.MinSize, l.MaxLeaks);
        ReportLeaks();
        EXPECT_EQ(g_leaks.size(), l.Reports) << l.MinSize << " " << l.MaxLeaks;
        Release({a, b, c});
    }
}

TEST_F(MemLeaks, GroupCountSaturatesInsteadOfWrapping)
{
    Install(loCatchLeaks);
    std::vector<void*> blocks(65537);
    for (void*& p : blocks) p = LeakFrom(1);
    ReportLeaks();
    ASSERT_EQ(g_leaks.size(), 1u);
    EXPECT_EQ(g_leaks[0].GroupCount, 65535u);
    EXPECT_EQ(g_leaks[0].GroupSize, 65537u);
    for (void* p : blocks) ::FreeMem(p);
    EXPECT_EQ(MemLeaksBlockCount(), 0);
}

TEST_F(MemLeaks, NoLeakNoHooksAndAFailingHookSkipsOnlyItsBlock)
{
    Install(loCatchLeaks);
    void* quiet = ::GetMem(4);
    ::FreeMem(quiet);
    ReportLeaks();
    EXPECT_EQ(g_beginCalls + g_endCalls, 0);

    ActivateMemoryLeakCheck(Options(loCatchLeaks));
    void* a = ::GetMem(11);
    void* b = ::GetMem(12);
    void* hidden = ::GetMem(13);
    void* expected = ::GetMem(14);
    RegisterExpectedLeak(expected);
    reinterpret_cast<TMemBlockHeader*>(static_cast<Byte*>(hidden) - sizeof(TMemBlockHeader))->CallStack[0] = 0;
    g_throwFor = a;
    ReportLeaks();
    ASSERT_EQ(g_leaks.size(), 1u);
    EXPECT_EQ(g_leaks[0].Data, b);
    EXPECT_EQ(g_endCalls, 1);
    Release({a, b, hidden, expected});
}

class TLeakParent : public TObject {
public:
    __attribute__((noinline)) TLeakParent() { FText = ::GetMem(30); }
    void* FText;
};
class TIntConst : public TObject {};

TEST_F(MemLeaks, ObjectAndWhatItsConstructorAllocated)
{
    for (bool fold : {true, false}) {
        SCOPED_TRACE(fold);
        g_leaks.clear();
        Install(loCatchLeaks | loHideRTLLeaks | (fold ? loGroupsSonLeaks : 0));
        SetComponentNameHook(fold ? nullptr : +[](void*) { return String(u"Parent1"); });
        auto* parent = new TLeakParent;
        auto* rtl = new TIntConst;
        ReportLeaks();
        SetComponentNameHook(nullptr);
        ASSERT_EQ(g_leaks.size(), fold ? 1u : 2u);
        EXPECT_EQ(g_leaks[0].Data, parent);
        EXPECT_EQ(g_leaks[0].Type, btObject);
        EXPECT_EQ(g_leaks[0].Description,
                  fold ? u"emleaks_tests::TLeakParent" : u"[Parent1] emleaks_tests::TLeakParent");
        EXPECT_EQ(g_leaks[0].GroupSize, fold ? sizeof(TLeakParent) + 30 : sizeof(TLeakParent));
        ::FreeMem(parent->FText);
        delete parent;
        delete rtl;
        EMemLeaksUninstall();
    }
}

// The run time's own leaks: the first of some classes, every TIntConst, and
// the data blocks a leaked form leaves behind.
class TCriticalSection : public TObject {};
class TIdCriticalSection : public TObject {};
class TIdThreadSafeInteger : public TObject {};
class TForm : public TObject {};
class TMainForm : public TForm {};

TEST_F(MemLeaks, RunTimeLeaksAreHiddenByClassAndFormBlocks)
{
    struct TCase {
        const char* What;
        bool IdSection, Form;
        std::vector<std::u16string> Reported; // class names, or sizes of data blocks
    } cases[] = {
        {"no TIdCriticalSection, a form", false, true,
         {u"TCriticalSection", u"TIdThreadSafeInteger", u"TMainForm", u"32", u"64"}},
        {"a TIdCriticalSection, no form", true, false,
         {u"TCriticalSection", u"TCriticalSection", u"TIdThreadSafeInteger", u"60", u"32", u"32", u"32", u"64",
          u"64"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        g_leaks.clear();
        Install(loCatchLeaks | loHideRTLLeaks);
        std::vector<TObject*> objects{new TCriticalSection, new TCriticalSection, new TIdThreadSafeInteger,
                                      new TIdThreadSafeInteger, new TIntConst, new TIntConst};
        if (c.IdSection) objects.push_back(new TIdCriticalSection);
        if (c.Form) objects.push_back(new TMainForm);
        // One allocation site per block: equal blocks from one site would
        // be grouped.
        std::vector<void*> data{::GetMem(60), ::GetMem(32), ::GetMem(32), ::GetMem(32), ::GetMem(64), ::GetMem(64)};
        ReportLeaks();
        std::vector<std::u16string> reported;
        for (const TLeakSeen& l : g_leaks) {
            String name = l.Type == btObject ? l.Description.substr(l.Description.rfind(u"::") + 2)
                                              : IntToStr(static_cast<Int64>(l.Size));
            reported.push_back(name);
        }
        EXPECT_EQ(reported, c.Reported);
        for (TObject* o : objects) delete o;
        for (void* p : data) ::FreeMem(p);
        EMemLeaksUninstall();
    }
}

TEST_F(MemLeaks, ReportLiftsTheShuttingDownFlagWhileItRuns)
{
    // The flag never goes back by itself: a child process of its own.
    EXPECT_EXIT(
        {
            static bool seen = true;
            SetLoggerShuttingDown();
            Install(loCatchLeaks);
            void* p = ::GetMem(20);
            SetLeakHook([](void*, TBlockType, const String&, const NativeUInt*, Cardinal, NativeUInt, NativeUInt) {
                seen = IsLoggerShuttingDown();
            });
            ReportLeaks();
            const bool ok = !seen && IsLoggerShuttingDown();
            ::FreeMem(p);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MemLeaksDescription, CountedStringsArraysAndData)
{
    struct TCase {
        Word CodePage, ElemSize;
        Cardinal Ref, Length;
        std::u16string Text;
        NativeUInt Size; // 0: exactly what the string needs
        std::u16string Expected;
    } cases[] = {
        {1200, 2, 1, 4, u"a\r\nb", 0, u"UnicodeString: Ref count - 1, Content: \"a\\r\\nb\""},
        {1252, 1, 3, 3, u"x\ty", 0, u"AnsiString: Ref count - 3, Content: \"x?y\""},
        {1200, 1, 1, 3, u"abc", 0, u""},           // element size does not fit the code page
        {1200, 2, 256, 2, u"ab", 0, u""},          // reference count too high
        {1200, 2, 1, 0x7FFFFFFF, u"ab", 64, u""},  // a length the block cannot hold
        {1200, 2, 1, 0xFFFFFFFF, u"ab", 64, u""},  // wraps in 32 bits
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()));
        std::vector<Byte> data(12 + 2 * (c.Text.size() + 1) + (c.Size ? c.Size : 0), 0);
        std::memcpy(data.data(), &c.CodePage, 2);
        std::memcpy(data.data() + 2, &c.ElemSize, 2);
        std::memcpy(data.data() + 4, &c.Ref, 4);
        std::memcpy(data.data() + 8, &c.Length, 4);
        for (std::size_t i = 0; i < c.Text.size(); ++i) {
            if (c.ElemSize == 2)
                std::memcpy(data.data() + 12 + 2 * i, &c.Text[i], 2);
            else
                data[12 + i] = static_cast<Byte>(c.Text[i]);
        }
        TMemBlockHeader h{};
        h.Size = c.Size ? c.Size : 12 + c.ElemSize * (c.Text.size() + 1);
        String d = DescribeLeakData(h, data.data());
        if (c.Expected.empty()) {
            EXPECT_EQ(d.rfind(u"Data at $", 0), 0u) << std::string(d.begin(), d.end());
            EXPECT_EQ(h.BlockType, btData);
        } else {
            EXPECT_EQ(d, c.Expected);
            EXPECT_EQ(h.BlockType, btString);
        }
    }
    // Long contents are cut to 255 characters.
    std::vector<Byte> big(12 + 301, 'z');
    Word cp = 1252, es = 1;
    Cardinal ref = 1, len = 300;
    std::memcpy(big.data(), &cp, 2);
    std::memcpy(big.data() + 2, &es, 2);
    std::memcpy(big.data() + 4, &ref, 4);
    std::memcpy(big.data() + 8, &len, 4);
    big[12 + 300] = 0;
    TMemBlockHeader h{};
    h.Size = big.size();
    String d = DescribeLeakData(h, big.data());
    EXPECT_EQ(d, u"AnsiString: Ref count - 1, Content: \"" + String(255, u'z') + u"...\"");

    // An array: a block whose stack starts inside the run time's array
    // resizing, {reference count, length} at the start of its data.
    const Integer array[4] = {1, 3, 7, 8};
    const NativeUInt savedReturn = memleaks::G.DynArrayReturn;
    memleaks::G.DynArrayReturn = 0x401234;
    for (NativeUInt first : {NativeUInt(0x401234), NativeUInt(0x401235)}) {
        TMemBlockHeader a{};
        a.Size = sizeof array;
        a.CallStack[0] = first;
        d = DescribeLeakData(a, array);
        if (first == 0x401234) {
            EXPECT_EQ(d, u"Array: Ref count - 1, Len - 3");
            EXPECT_EQ(a.BlockType, btDynArray);
        } else {
            EXPECT_EQ(d.rfind(u"Data at $", 0), 0u);
            EXPECT_EQ(a.BlockType, btData);
        }
    }
    memleaks::G.DynArrayReturn = savedReturn;
}

TEST(MemLeaksConstructionSite, CallingSequencesOfA32BitImage)
{
    // 0x401000: B2 01 A1 <0x402000> E8 <ctor>   (class loaded from memory)
    // 0x401010: B2 01 E8 <ctor>                  (direct constructor call)
    TImageCodeView view(0x400000, 0x4000, 32);
    view.SetRange(0x401000, 0x1000, PAGE_EXECUTE_READ);
    view.SetRange(0x402000, 0x1000, PAGE_READWRITE);
    Byte* code = view.Data() + 0x1000;
    const NativeUInt ctor = 0x401800, cls = 0x402100;
    auto put32 = [](Byte* at, Cardinal v) { std::memcpy(at, &v, 4); };
    const Byte first[] = {0xB2, 0x01, 0xA1, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0};
    std::memcpy(code, first, sizeof first);
    put32(code + 3, 0x402000);
    put32(code + 8, static_cast<Cardinal>(ctor - (0x401007 + 5)));
    put32(view.Data() + 0x2000, static_cast<Cardinal>(cls));
    const Byte second[] = {0xB2, 0x01, 0xE8, 0, 0, 0, 0};
    std::memcpy(code + 0x10, second, sizeof second);
    put32(code + 0x13, static_cast<Cardinal>(ctor - (0x401012 + 5)));

    NativeUInt stack[MM_STACK_DEPTH] = {0x401100, 0x40100C, 0};
    EXPECT_EQ(FindConstructionSite(stack, cls, ctor, view), 1);
    EXPECT_EQ(FindConstructionSite(stack, cls + 4, ctor, view), -1);
    NativeUInt direct[MM_STACK_DEPTH] = {0x401100, 0x401200, 0x401017, 0};
    EXPECT_EQ(FindConstructionSite(direct, cls, ctor, view), 2);
    EXPECT_EQ(FindConstructionSite(direct, cls, ctor + 1, view), -1);
}

} // namespace emleaks_tests
