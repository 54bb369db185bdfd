// The private heaps: sizes the rounding cannot hold are refused rather than
// mapped short, and a block grows in place only while it fits its mapping.
#include "windows/ProcessServices.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

TEST(PrivateHeaps, SizesThatCannotBeMappedAreRefused)
{
    HANDLE heap = HeapCreate(0, 0, 0);
    ASSERT_NE(heap, nullptr);
    for (std::size_t size : {SIZE_MAX, SIZE_MAX - 8, SIZE_MAX / 2 + SIZE_MAX / 4})
        EXPECT_EQ(HeapAlloc(heap, 0, size), nullptr) << size;

    auto* block = static_cast<char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 100));
    ASSERT_NE(block, nullptr);
    std::memset(block, 'x', 100);
    // A huge new size must neither wrap into the in-place branch nor lose
    // the block.
    EXPECT_EQ(HeapReAlloc(heap, 0, block, SIZE_MAX - 4), nullptr);
    EXPECT_EQ(HeapSize(heap, 0, block), 100u);
    auto* grown = static_cast<char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, block, 200));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[99], 'x');
    EXPECT_EQ(grown[150], 0);
    EXPECT_TRUE(HeapFree(heap, 0, grown));
    EXPECT_TRUE(HeapDestroy(heap));
}
