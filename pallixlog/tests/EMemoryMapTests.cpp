// The exception manager's memory probes: the cached region walk over an
// image with known regions (how far a run of regions reaches, what breaks
// it, that a region is queried once), and the probes' choice between the
// modules, the thread's map and the plain walk by the memory-map slot.
#include "pallixlog/EMemoryMap.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

namespace {

// 0x10000..0x1FFFF: read-only, read-write, no access, read-write,
// executable, in 0x2000 steps; the rest reserved.
TImageCodeView MakeImage()
{
    TImageCodeView image(0x10000, 0x10000, 64);
    image.SetRange(0x10000, 0x2000, PAGE_READONLY);
    image.SetRange(0x12000, 0x2000, PAGE_READWRITE);
    image.SetRange(0x16000, 0x2000, PAGE_READWRITE);
    image.SetRange(0x18000, 0x2000, PAGE_EXECUTE_READ);
    return image;
}

TEST(MemoryMap, AnswersHowFarARunOfMatchingRegionsReaches)
{
    TImageCodeView image = MakeImage();
    struct Case {
        NativeUInt Address, Size;
        Cardinal Mask;
        NativeUInt Expected;
    } cases[] = {
        {0x10800, 0x100, READABLE_PROTECTION_MASK, 0x100},     // inside one region
        {0x11000, 0x2000, READABLE_PROTECTION_MASK, 0x2000},   // across two regions
        {0x11000, 0x4000, READABLE_PROTECTION_MASK, 0},        // runs into the gap
        {0x14100, 0x10, READABLE_PROTECTION_MASK, 0},          // starts in the gap
        {0x17000, 0x2000, READABLE_PROTECTION_MASK, 0x2000},   // read-write then executable-read
        {0x17000, 0x2000, EXECUTABLE_PROTECTION_MASK, 0},      // not executable at the start
        {0x18010, 0x20, EXECUTABLE_PROTECTION_MASK, 0x20},
    };
    TMemoryMap map(image);
    for (const Case& c : cases) {
        EXPECT_EQ(map.GetValidAddr(c.Address, c.Size, c.Mask), c.Expected) << std::hex << c.Address;
        EXPECT_EQ(VirtualQueryWalk(c.Address, c.Size, c.Mask, image), c.Expected) << std::hex << c.Address;
    }
    // Every region was asked for once; asking again is answered from the cache.
    const Integer queries = map.GetQueryCount();
    for (const Case& c : cases) map.GetValidAddr(c.Address, c.Size, c.Mask);
    EXPECT_EQ(map.GetQueryCount(), queries);
    EXPECT_EQ(map.GetCount(), queries);
}

TEST(MemoryMap, NothingAtTheFirstPageOrOfLengthZero)
{
    TImageCodeView image = MakeImage();
    EXPECT_EQ(VirtualQueryWalk(0x10000, 0, READABLE_PROTECTION_MASK, image), 0u);
    EXPECT_EQ(VirtualQueryWalk(4096, 16, READABLE_PROTECTION_MASK), 0u);
    NativeUInt slot = 2;
    EXPECT_FALSE(ReadableProbe(&slot, 4096, 8));
    EXPECT_FALSE(ExecutableProbe(&slot, reinterpret_cast<NativeUInt>(&MakeImage), 0));
    EXPECT_EQ(slot, 2u); // no map was needed for that
}

TEST(MemoryMap, TheSlotDecidesWhoAnswersOutsideTheModules)
{
    // A page the program may read and one it may not, both outside every
    // module.
    const NativeUInt page = GetPageSize();
    void* region = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    const auto readable = reinterpret_cast<NativeUInt>(region);
    const NativeUInt closed = readable + page;
    ASSERT_EQ(::mprotect(reinterpret_cast<void*>(closed), page, PROT_NONE), 0);

    // Slot 0: the region walk decides.
    NativeUInt slot = 0;
    EXPECT_TRUE(ReadableProbe(&slot, readable, 64));
    EXPECT_FALSE(ReadableProbe(&slot, closed, 64));
    EXPECT_FALSE(ReadableProbe(&slot, readable + page - 8, 16)); // runs into the closed page
    // Slot 1: only the modules answer.
    slot = 1;
    EXPECT_FALSE(ReadableProbe(&slot, readable, 64));
    // Slot 2: a map is made on demand and answers from then on.
    slot = 2;
    EXPECT_TRUE(ReadableProbe(&slot, readable, 64));
    ASSERT_GE(slot, page);
    auto* map = reinterpret_cast<TMemoryMap*>(slot);
    const Integer queries = map->GetQueryCount();
    EXPECT_TRUE(ReadableProbe(&slot, readable + 8, 8));
    EXPECT_FALSE(ReadableProbe(&slot, closed, 8));
    EXPECT_FALSE(ExecutableProbe(&slot, readable, 8));
    EXPECT_EQ(map->GetQueryCount(), queries + 1); // only the closed page was new
    delete map;
    ::munmap(region, 2 * page);
}

TEST(MemoryMap, InstalledProbesAnswerTheFoundationsQuestions)
{
    const NativeUInt previous = DisableThreadMemoryMap();
    SetThreadMemoryMap(0);
    InstallMemoryMapProbes();
    EXPECT_TRUE(MemoryMapProbesInstalled());
    EXPECT_EQ(GetReadableMemoryHook(), &ReadableProbe);
    int local = 0;
    EXPECT_TRUE(IsReadableMemory(&local, sizeof local));
    RemoveMemoryMapProbes();
    EXPECT_EQ(GetReadableMemoryHook(), nullptr);
    EXPECT_EQ(GetExecutableMemoryHook(), nullptr);
    SetThreadMemoryMap(previous);
}

} // namespace
