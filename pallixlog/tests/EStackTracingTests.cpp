// The stack tracers over a synthetic 32-bit stack and code image, the
// call-pattern recogniser, the collector, the page map over pages of this
// process, and live walks of this thread's stack.
#include "pallixlog/EStackTracing.h"
#include "pallixlog/ELowLevel.h"
#include "rtl/Exceptions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <tuple>
#include <vector>

namespace {

using Entry = std::tuple<NativeUInt, NativeUInt, bool>; // cell, value, frame flag

bool StackTracingRecord(NativeUInt stackAddress, NativeUInt address, void* data, bool isFrameEntry)
{
    static_cast<std::vector<Entry>*>(data)->emplace_back(stackAddress, address, isFrameEntry);
    return true;
}

constexpr NativeUInt kStackTracingBase = 0x00400000;
constexpr NativeUInt kStackTracingCode = 0x00401000, kData = 0x00402000, kStack = 0x00500000, kStackEnd = 0x00500100;
constexpr NativeUInt R1 = 0x00401105; // after E8 rel32 to 0x401000
constexpr NativeUInt R2 = 0x00401202; // after FF D0 (CALL EAX)
constexpr NativeUInt R3 = 0x00401306; // after FF 15 [0x402010]
constexpr NativeUInt Target = 0x00401000;

// Code, a pointer cell, and a stack of three frames with raw return
// addresses between them:
//   500010 -> 500040 -> 500080 -> 0, returning to R1, R2, R3;
//   raw: 50001C R3, 500048 R1; noise: 500018 0x401400, 500020 5.
class Fixture {
public:
    Fixture() : view_(kStackTracingBase, 0x101000, 32), map_(view_)
    {
        view_.SetRange(kStackTracingCode, 0x1000, PAGE_EXECUTE_READ);
        view_.SetRange(kData, 0x1000, PAGE_READONLY);
        view_.SetRange(kStack, 0x1000, PAGE_READWRITE);
        Put(kStackTracingCode, {0x55, 0x8B, 0xEC, 0x5D, 0xC3});
        Put(0x00401100, {0xE8, 0xFB, 0xFE, 0xFF, 0xFF});
        Put(0x00401200, {0xFF, 0xD0});
        Put(0x00401300, {0xFF, 0x15, 0x10, 0x20, 0x40, 0x00});
        Cell(0x00402010, Target);
        Cell(0x00500010, 0x00500040);
        Cell(0x00500014, R1);
        Cell(0x00500018, 0x00401400);
        Cell(0x0050001C, R3);
        Cell(0x00500020, 5);
        Cell(0x00500040, 0x00500080);
        Cell(0x00500044, R2);
        Cell(0x00500048, R1);
        Cell(0x00500080, 0);
        Cell(0x00500084, R3);
    }
    void Put(NativeUInt at, std::initializer_list<Byte> bytes)
    {
        std::memcpy(view_.Data() + (at - kStackTracingBase), std::data(bytes), bytes.size());
    }
    void Cell(NativeUInt at, Cardinal value) { std::memcpy(view_.Data() + (at - kStackTracingBase), &value, 4); }
    std::vector<Entry> Walk(TStackTracerProc tracer, NativeUInt start = 0x00500010, NativeUInt end = kStackEnd)
    {
        std::vector<Entry> out;
        tracer(StackTracingRecord, &out, nullptr, start, end, map_);
        return out;
    }
    TImageCodeView& View() { return view_; }
    TExecPageMap& Map() { return map_; }

private:
    TImageCodeView view_;
    TExecPageMap map_;
};

} // namespace

TEST(StackTracers, SyntheticStackGivesEachTracersList)
{
    Fixture f;
    const bool T = true, F = false;
    struct Case {
        const char* Name;
        TStackTracerProc Tracer;
        std::vector<Entry> Expected;
    } cases[] = {
        {"1 leaks frames", WalkLeaksFrames, {{0x500044, R1, F}, {0x500084, R2, F}, {0x4, R3, F}}},
        {"2 leaks raw", WalkLeaksRaw, {{0x500044, R1, F}, {0x50001C, R3, F}, {0x500084, R2, F}, {0x500048, R1, F}}},
        {"3 raw v6",
         WalkRawV6,
         {{0x500014, Target, T}, {0x500014, R1, F}, {0x50001C, Target, T}, {0x50001C, R3, F}, {0x500044, R2, F},
          {0x500048, Target, T}, {0x500048, R1, F}, {0x500084, Target, T}, {0x500084, R3, F}}},
        {"5 raw v7",
         WalkRawV7,
         {{0x500014, R1, T}, {0x50001C, R3, F}, {0x500044, R2, T}, {0x500048, R1, F}, {0x500084, R3, F}}},
        {"6 frames v7", WalkFramesV7, {{0x500014, R1, T}, {0x500044, R2, T}, {0x500084, R3, T}}},
        {"7 jcl raw",
         WalkJclRaw,
         {{0x500014, R1, F}, {0x50001C, R3, F}, {0x500044, R2, F}, {0x500048, R1, F}, {0x500084, R3, F}}},
        {"8 jcl frames", WalkJclFrames, {{0x500014, R1, F}, {0x500044, R2, F}}},
    };
    for (const Case& c : cases) EXPECT_EQ(f.Walk(c.Tracer), c.Expected) << c.Name;
}

TEST(StackTracers, SelfLinksAndCyclesEndTheFrameWalks)
{
    Fixture f;
    f.Cell(0x00500010, 0x00500010); // first frame links to itself
    EXPECT_EQ(f.Walk(WalkFramesV7), (std::vector<Entry>{{0x500014, R1, true}}));
    EXPECT_TRUE(f.Walk(WalkJclFrames).empty());
    EXPECT_EQ(f.Walk(WalkLeaksFrames).size(), 1u);

    f.Cell(0x00500010, 0x00500040);
    f.Cell(0x00500040, 0x00500010); // a cycle
    EXPECT_EQ(f.Walk(WalkFramesV7).size(), 2u);
    EXPECT_EQ(f.Walk(WalkLeaksFrames).size(), 2u);
    EXPECT_EQ(f.Walk(WalkJclFrames).size(), 1u);

    // A link equal to StackEnd, or one whose second cell is past it, is
    // not read as a frame.
    f.Cell(0x00500040, 0x005000FC);
    f.Cell(0x005000FC, kStackEnd);
    EXPECT_EQ(f.Walk(WalkFramesV7).size(), 2u);
    EXPECT_EQ(f.Walk(WalkLeaksFrames).size(), 2u);
}

// Code built without frame pointers leaves any value in a frame's link
// cell. A link near the top of a 64-bit address space is past the range
// like any other: the walk ends there, it does not wrap round to read the
// cells at the bottom of memory.
TEST(StackTracers, ALinkAtTheTopOfTheAddressSpaceEndsTheFrameWalks)
{
    TImageCodeView view(kStack, 0x1000, 64);
    view.SetRange(kStack, 0x1000, PAGE_READWRITE);
    TExecPageMap map(view);
    const NativeUInt frame[2] = {~NativeUInt(0), R1};
    std::memcpy(view.Data() + 0x10, frame, sizeof frame);
    for (TStackTracerProc tracer : {WalkLeaksFrames, WalkFramesV7}) {
        std::vector<Entry> out;
        tracer(StackTracingRecord, &out, nullptr, kStack + 0x10, kStackEnd, map);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(std::get<1>(out[0]), R1);
    }
}

TEST(StackTracers, LeaksRawBeforeFaultTranslationIsLeaksFrames)
{
    Fixture f;
    InstallStackWalkers();
    SetFaultTranslationReady(false);
    std::vector<Entry> early = f.Walk(WalkLeaksRaw);
    SetFaultTranslationReady(true);
    EXPECT_EQ(early, f.Walk(WalkLeaksFrames));
    EXPECT_NE(early, f.Walk(WalkLeaksRaw));
}

TEST(StackTracers, CallPatternsBeforeAnAddress)
{
    struct Case {
        std::vector<Byte> Bytes; // the bytes just before the address
        Cardinal Length;
    } cases[] = {
        {{0xE8, 0x12, 0x34, 0x56, 0x78}, 5},
        {{0xE8, 0xFF, 0xFF, 0xFF, 0xFF}, 5},
        {{0xFF, 0xD0}, 2},                                  // CALL EAX
        {{0xFF, 0x13}, 2},                                  // CALL [EBX]
        {{0xFF, 0x14, 0x24}, 3},                            // CALL [ESP]
        {{0xFF, 0x53, 0x08}, 3},                            // CALL [EBX+8]
        {{0xFF, 0x54, 0x24, 0x08}, 4},                      // CALL [ESP+8]
        {{0xFF, 0x15, 0x10, 0x20, 0x40, 0x00}, 6},          // CALL [disp32]
        {{0xFF, 0x93, 0x10, 0x20, 0x40, 0x00}, 6},          // CALL [EBX+disp32]
        {{0xFF, 0x94, 0x24, 0x10, 0x20, 0x40, 0x00}, 7},    // CALL [ESP+disp32]
        {{0x9A, 0x10, 0x20, 0x40, 0x00, 0x08, 0x00}, 7},    // far CALL
        {{0xFF, 0x25, 0x10, 0x20, 0x40, 0x00}, 0},          // JMP [disp32]
        {{0xFF, 0x15, 0x10, 0x20, 0x40, 0x00, 0x90}, 0},
        {{0x90, 0x90}, 0},
    };
    for (const Case& c : cases) {
        TImageCodeView view(kStackTracingBase, 0x3000, 32);
        view.SetRange(kStackTracingCode, 0x1000, PAGE_EXECUTE_READ);
        const NativeUInt r = kStackTracingCode + 0x100;
        std::memcpy(view.Data() + (r - c.Bytes.size() - kStackTracingBase), c.Bytes.data(), c.Bytes.size());
        Cardinal length = 99;
        EXPECT_EQ(MatchCallBeforeAddress(r, length, ProbeExecutableMemory, &view, view), c.Length != 0);
        EXPECT_EQ(length, c.Length);
    }
    // The probe must approve the 8 bytes first.
    TImageCodeView view(kStackTracingBase, 0x3000, 32);
    view.SetRange(kStackTracingCode, 0x1000, PAGE_EXECUTE_READ);
    view.SetRange(kData, 0x1000, PAGE_READONLY);
    std::memcpy(view.Data() + (kStackTracingCode + 0xFFB - kStackTracingBase), "\xE8\x00\x00\x00\x00", 5);
    Cardinal length;
    EXPECT_FALSE(MatchCallBeforeAddress(kStackTracingCode + 3, length, ProbeExecutableMemory, &view, view));
    EXPECT_FALSE(MatchCallBeforeAddress(8, length, ProbeExecutableMemory, &view, view));
}

TEST(TraceCollector, FixedBufferGrowingStorageAndAddressZero)
{
    TTraceEntry buffer[3];
    TTraceCollector fixed;
    fixed.Items = buffer;
    fixed.Capacity = 3;
    EXPECT_TRUE(CollectTraceEntry(0x10, 0x1000, &fixed, false));
    EXPECT_TRUE(CollectTraceEntry(0x14, 0x1001, &fixed, false));
    EXPECT_FALSE(CollectTraceEntry(0x18, 0x1002, &fixed, false));
    EXPECT_EQ(fixed.Count, 3);
    EXPECT_EQ(buffer[2].StackPointer, 0x18u);

    std::vector<TTraceEntry> storage(64);
    TTraceCollector growing;
    growing.Storage = &storage;
    growing.Items = storage.data();
    growing.Capacity = -1;
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(CollectTraceEntry(i, 0x1000 + i, &growing, false));
    EXPECT_EQ(storage.size(), 64u);
    EXPECT_TRUE(CollectTraceEntry(64, 0x2000, &growing, false));
    EXPECT_EQ(storage.size(), 128u);
    EXPECT_EQ(growing.Items, storage.data());
    EXPECT_EQ(storage[64].ReturnAddress, 0x2000u);
    EXPECT_EQ(storage[3].ReturnAddress, 0x1003u);

    EXPECT_FALSE(CollectTraceEntry(65, 0, &growing, false));
    EXPECT_EQ(growing.Count, 65);

    // Through a walk: the fixed buffer ends tracer 7 after 3 entries.
    Fixture f;
    InstallStackWalkers();
    TTraceEntry small[3];
    TTraceCollector c3;
    c3.Items = small;
    c3.Capacity = 3;
    TraceStackToArray(7, nullptr, 0x00500010, c3, kStackEnd, f.Map());
    EXPECT_EQ(c3.Count, 3);
    EXPECT_EQ(small[2].StackPointer, 0x500044u);
}

TEST(TraceCollector, SlotsAreCheckedAndNamed)
{
    InstallStackWalkers();
    Fixture f;
    std::vector<Entry> out;
    EXPECT_THROW(TraceStack(4, nullptr, kStack, kStackEnd, &out, StackTracingRecord, f.Map()), EAssertionFailed);
    EXPECT_THROW(TraceStack(32, nullptr, kStack, kStackEnd, &out, StackTracingRecord, f.Map()), EAssertionFailed);
    EXPECT_THROW(TraceStack(-1, nullptr, kStack, kStackEnd, &out, StackTracingRecord, f.Map()), EAssertionFailed);
    EXPECT_THROW(TraceStack(6, nullptr, kStack, kStackEnd, nullptr, StackTracingRecord, f.Map()), EAssertionFailed);
    EXPECT_THROW(TraceStack(1, nullptr, 0, kStackEnd, &out, StackTracingRecord, f.Map()), EAssertionFailed);
    TraceStack(6, nullptr, 0x00500010, kStackEnd, &out, StackTracingRecord, f.Map());
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(StackTracerName(6), u"PallixLog Stack Frames v7");
    EXPECT_EQ(StackTracerName(10), u"Windows DbgHelp.dll");
    EXPECT_EQ(StackTracerName(4), u"");
    for (int slot : {0, 4, 9, 11, 31}) EXPECT_EQ(GetStackTracer(slot), nullptr);
}

namespace {

// Pages of this process with protections of the test's choosing.
class Pages {
public:
    explicit Pages(std::size_t count) : size_(count * GetPageSize())
    {
        base_ = static_cast<Byte*>(::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~Pages() { ::munmap(base_, size_); }
    Byte* Page(std::size_t i) const { return base_ + i * GetPageSize(); }
    NativeUInt Address(std::size_t i) const { return reinterpret_cast<NativeUInt>(Page(i)); }
    void Protect(std::size_t i, int prot) { ::mprotect(Page(i), GetPageSize(), prot); }

private:
    std::size_t size_;
    Byte* base_;
};

} // namespace

TEST(PageMap, ReturnAddressesNeedCodeOnBothPages)
{
    Pages pages(3);
    // A call straddling a data page and a code page, and one inside the code.
    std::memcpy(pages.Page(1) - 3, "\xE8\x00\x00", 3);
    std::memcpy(pages.Page(1), "\x00\x00", 2);
    std::memcpy(pages.Page(1) + 0x20, "\xE8\x00\x00\x00\x00", 5);
    pages.Protect(0, PROT_READ);
    pages.Protect(1, PROT_READ | PROT_EXEC);
    pages.Protect(2, PROT_NONE);
    TExecPageMap map(ProcessCodeView());
    EXPECT_FALSE(map.IsReturnAddress(pages.Address(1) + 2));
    EXPECT_TRUE(map.IsReturnAddress(pages.Address(1) + 0x25));
    EXPECT_FALSE(map.IsReturnAddress(pages.Address(1) + 0x26));
    EXPECT_FALSE(map.IsReturnAddress(0xFFFF));
    EXPECT_EQ(map.Get(pages.Address(0)), 1);
    EXPECT_EQ(map.Get(pages.Address(1)), 2);
    EXPECT_TRUE(map.IsCodeRange(pages.Address(1), 16));
    EXPECT_FALSE(map.IsCodeRange(pages.Address(1) + GetPageSize() - 8, 16));

    // A warm map asks no more questions.
    const std::size_t queries = map.QueryCount();
    for (int i = 0; i < 100; ++i) map.IsReturnAddress(pages.Address(1) + 0x25);
    EXPECT_EQ(map.QueryCount(), queries);

    // A page that stops being code is refreshed and forgets its matches.
    pages.Protect(1, PROT_READ);
    map.Refresh(pages.Address(1));
    EXPECT_EQ(map.Get(pages.Address(1)), 1);
    EXPECT_FALSE(map.IsReturnAddress(pages.Address(1) + 0x25));
    pages.Protect(1, PROT_READ | PROT_EXEC);
    map.Refresh(pages.Address(1));

    // The process map through its entry points.
    EXPECT_TRUE(IsReturnAddressByPageMap(pages.Address(1) + 0x25));
    EXPECT_TRUE(IsCodeRangeByPageMap(pages.Address(1), 8));
}

TEST(StackTracers, NoReadLeavesTheRange)
{
    // The stack range ends at a page without access: every tracer must
    // stay below it whatever the last cells link to.
    Pages pages(2);
    pages.Protect(1, PROT_NONE);
    const NativeUInt end = pages.Address(1);
    auto* cells = reinterpret_cast<NativeUInt*>(pages.Page(0));
    const std::size_t n = GetPageSize() / sizeof(NativeUInt);
    cells[n - 6] = end - 32; // frame at end - 48 links to end - 32
    cells[n - 4] = end - 8;  // ... which links to the last cell
    cells[n - 1] = end;      // ... which links to StackEnd itself
    InstallStackWalkers();
    for (int tracer : {1, 2, 3, 5, 6, 7, 8}) {
        for (NativeUInt start : {end - 48, end - 32, end - 8}) {
            TTraceEntry buffer[16];
            TTraceCollector c;
            c.Items = buffer;
            c.Capacity = 16;
            TraceStackToArray(tracer, nullptr, start, c, end);
            EXPECT_LE(c.Count, 16);
        }
    }
}

namespace {

struct LiveFrames {
    NativeUInt Frame = 0;
    NativeUInt Ret0 = 0; // into f2
    NativeUInt Ret1 = 0; // into f1
    std::vector<TTraceEntry> Tracer6, Tracer10;
};

__attribute__((noinline)) void F3(LiveFrames& out)
{
    out.Frame = reinterpret_cast<NativeUInt>(__builtin_frame_address(0));
    out.Ret0 = reinterpret_cast<NativeUInt>(__builtin_return_address(0));
    const NativeUInt top = reinterpret_cast<NativeUInt>(GetTopOfStack());
    for (int tracer : {6, 10}) {
        std::vector<TTraceEntry> storage(64);
        TTraceCollector c;
        c.Storage = &storage;
        c.Capacity = -1;
        TraceStackToArray(tracer, nullptr, out.Frame, c, top);
        storage.resize(static_cast<std::size_t>(c.Count));
        (tracer == 6 ? out.Tracer6 : out.Tracer10) = storage;
    }
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void F2(LiveFrames& out)
{
    out.Ret1 = reinterpret_cast<NativeUInt>(__builtin_return_address(0));
    F3(out);
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void F1(LiveFrames& out)
{
    F2(out);
    asm volatile("" ::: "memory");
}

} // namespace

TEST(StackTracers, LiveWalksSeeTheCallersReturnAddresses)
{
    InstallStackWalkers();
    LiveFrames live;
    F1(live);
    ASSERT_GE(live.Tracer6.size(), 2u);
    EXPECT_EQ(live.Tracer6[0].ReturnAddress, live.Ret0);
    EXPECT_EQ(live.Tracer6[0].StackPointer, live.Frame + sizeof(NativeUInt));
    EXPECT_EQ(live.Tracer6[1].ReturnAddress, live.Ret1);
    // Both are return addresses by the page map and by the decoder.
    EXPECT_TRUE(IsReturnAddressByPageMap(live.Ret0));
    if (!PlatformUnwinderAvailable()) {
        EXPECT_TRUE(live.Tracer10.empty());
        GTEST_SKIP() << "no platform unwinder";
    }
    ASSERT_GE(live.Tracer10.size(), 2u);
    EXPECT_EQ(live.Tracer10[0].ReturnAddress, live.Ret0);
    EXPECT_EQ(live.Tracer10[0].StackPointer, live.Frame + sizeof(NativeUInt));
    EXPECT_EQ(live.Tracer10[1].ReturnAddress, live.Ret1);
}
