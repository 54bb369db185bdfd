#include "store/MemDataHeap.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

// ---------------------------------------------------------------------------
// TBlockManager

namespace {

// Header fields are packed: take them by value before a macro binds a
// reference to them.
template <class T>
T Val(T v)
{
    return v;
}

} // namespace

TEST(BlockManager, LayoutFollowsPointerSize)
{
    EXPECT_EQ(TBlockManager::BlockHeaderSize, 8 + 2 * static_cast<Integer>(sizeof(void*)));
    EXPECT_EQ(TBlockManager::ItemHeaderSize, 12 + 4 * static_cast<Integer>(sizeof(void*)));
    EXPECT_EQ(offsetof(TItemHeader, Status), 4 * sizeof(void*));
    EXPECT_EQ(offsetof(TItemHeader, Order), 4 * sizeof(void*) + 2);
    EXPECT_EQ(offsetof(TItemHeader, Flag), 4 * sizeof(void*) + 6);
    EXPECT_EQ(offsetof(TItemHeader, RefCount), 4 * sizeof(void*) + 8);

    TBlockManager bm;
    bm.SetRecordSize(10);
    PBlockHeader block = nullptr;
    bm.AllocBlock(block, 3, true);
    auto* base = reinterpret_cast<Byte*>(block);
    EXPECT_EQ(reinterpret_cast<Byte*>(bm.GetItem(block, 2)),
              base + TBlockManager::BlockHeaderSize + 2 * (TBlockManager::ItemHeaderSize + 10));
    EXPECT_EQ(TBlockManager::GetRecordPtr(bm.GetItem(block, 2)),
              reinterpret_cast<Byte*>(bm.GetItem(block, 2)) + TBlockManager::ItemHeaderSize);
    EXPECT_EQ(Val(block->ItemCount), 3);
    EXPECT_EQ(Val(block->UsedItems), 3);
    EXPECT_EQ(bm.GetFirstBlock(), nullptr); // stand-alone blocks stay out of the list
    bm.FreeBlock(block, true);
}

TEST(BlockManager, ItemsComeFromTheEndOfANewBlockAndAreReused)
{
    TBlockManager bm;
    bm.SetRecordSize(4);
    bm.SetDefaultItemCount(3);
    PItemHeader a = bm.AllocItem();
    PBlockHeader block = bm.GetFirstBlock();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(a, bm.GetItem(block, 2));
    EXPECT_EQ(Val(a->Flag), ItemInUseFlag);
    EXPECT_EQ(Val(a->Block), block);
    PItemHeader b = bm.AllocItem();
    EXPECT_EQ(b, bm.GetItem(block, 1));
    EXPECT_EQ(Val(block->UsedItems), 2);

    bm.FreeItem(a);
    EXPECT_EQ(Val(a->Flag), ItemFreeFlag);
    EXPECT_EQ(Val(block->UsedItems), 1);
    EXPECT_EQ(bm.AllocItem(), a); // the last freed item is handed out first

    PItemHeader c = bm.AllocItem();
    PItemHeader d = bm.AllocItem(); // block full: a second one
    EXPECT_EQ(c, bm.GetItem(block, 0));
    EXPECT_NE(Val(d->Block), block);
    EXPECT_EQ(bm.GetFirstBlock(), Val(d->Block));
}

// Pointers to freed items (bookmarks, the store's own links) are tested by
// their Flag: the memory behind them must still be there, even after the
// last item of its block went back.
TEST(BlockManager, EmptiedBlockStaysUntilAllBlocksAreFreed)
{
    TBlockManager bm;
    bm.SetRecordSize(8);
    bm.SetDefaultItemCount(2);
    PItemHeader a = bm.AllocItem();
    PItemHeader b = bm.AllocItem();
    PBlockHeader block = a->Block;
    bm.FreeItem(a);
    EXPECT_EQ(bm.GetFirstBlock(), block);
    bm.FreeItem(b);
    EXPECT_EQ(bm.GetFirstBlock(), block);
    EXPECT_EQ(Val(block->UsedItems), 0);
    EXPECT_EQ(Val(a->Flag), ItemFreeFlag);
    EXPECT_EQ(Val(b->Flag), ItemFreeFlag);

    // Reuse takes no new block.
    PItemHeader c = bm.AllocItem();
    PItemHeader d = bm.AllocItem();
    EXPECT_EQ(Val(c->Block), block);
    EXPECT_EQ(Val(d->Block), block);
    EXPECT_EQ(Val(block->Next), nullptr);

    bm.FreeAllBlocks();
    EXPECT_EQ(bm.GetFirstBlock(), nullptr);
    EXPECT_EQ(bm.GetFirstFree(), nullptr);
    EXPECT_NE(bm.AllocItem(), nullptr);
}

TEST(BlockManager, FreeBlockTakesItsFreeItemsOffTheFreeList)
{
    TBlockManager bm;
    bm.SetRecordSize(4);
    bm.SetDefaultItemCount(2);
    PItemHeader own = bm.AllocItem(); // a free-list block with one free item left

    // A fetch block whose items the caller fills, then partly gives back.
    PBlockHeader fetch = nullptr;
    bm.AllocBlock(fetch, 3);
    for (Integer i = 0; i < 3; ++i) {
        PItemHeader item = bm.GetItem(fetch, i);
        item->Block = fetch;
        item->Flag = ItemInUseFlag;
    }
    bm.FreeItem(bm.GetItem(fetch, 0));
    bm.FreeItem(bm.GetItem(fetch, 2));
    bm.FreeBlock(fetch);

    // Only the free item of the other block remains; then a new block.
    PItemHeader next = bm.AllocItem();
    EXPECT_EQ(Val(next->Block), Val(own->Block));
    EXPECT_EQ(bm.GetFirstFree(), nullptr);
    EXPECT_NE(Val(bm.AllocItem()->Block), Val(own->Block));
}

// A large store takes its blocks from regions: they read as zeros like the
// heap's, stay in the list, may be freed one by one or all at once, and a
// region goes when its last block does.
TEST(BlockManager, LargeStoreCarvesBlocksFromRegions)
{
    TBlockManager bm;
    bm.SetRecordSize(200);
    const Integer blockBytes = TBlockManager::BlockHeaderSize + 20 * bm.ItemSize();
    std::vector<PBlockHeader> blocks;
    std::size_t held = 0;
    while (held < TBlockManager::RegionThreshold + 4 * std::size_t(blockBytes)) {
        PBlockHeader b = nullptr;
        bm.AllocBlock(b, 20);
        blocks.push_back(b);
        held += std::size_t(blockBytes);
    }
    ASSERT_EQ(bm.GetRegionCount(), 1u);
    for (PBlockHeader b : blocks) {
        const auto* bytes = reinterpret_cast<const Byte*>(b);
        for (Integer i = TBlockManager::BlockHeaderSize; i < blockBytes; ++i)
            ASSERT_EQ(bytes[i], 0) << "byte " << i;
        std::memset(reinterpret_cast<Byte*>(b) + TBlockManager::BlockHeaderSize, 0x5A,
                    std::size_t(blockBytes - TBlockManager::BlockHeaderSize));
    }
    PBlockHeader alone = nullptr;
    bm.AllocBlock(alone, 20, true);
    EXPECT_EQ(bm.GetFirstBlock(), blocks.back());
    bm.FreeBlock(alone, true);

    // The region's blocks are the last ones; freeing them returns it.
    const std::size_t fromHeap =
        (TBlockManager::RegionThreshold + std::size_t(blockBytes) - 1) / std::size_t(blockBytes);
    for (std::size_t i = fromHeap; i < blocks.size(); ++i)
        bm.FreeBlock(blocks[i]);
    EXPECT_EQ(bm.GetRegionCount(), 0u);
    EXPECT_EQ(bm.GetFirstBlock(), blocks[fromHeap - 1]);

    // Past the threshold again, then everything at once.
    for (std::size_t i = fromHeap; i < blocks.size(); ++i)
        bm.AllocBlock(blocks[i], 20);
    EXPECT_EQ(bm.GetRegionCount(), 1u);
    PItemHeader item = bm.AllocItem();
    EXPECT_EQ(Val(item->Flag), ItemInUseFlag);
    bm.FreeAllBlocks();
    EXPECT_EQ(bm.GetRegionCount(), 0u);
    EXPECT_EQ(bm.GetFirstBlock(), nullptr);
}

namespace {

// Fills a store past the region threshold with blocks of 20 items and
// returns the blocks carved from regions (the heap's first blocks left out).
std::vector<PBlockHeader> FillPastRegionThreshold(TBlockManager& bm, Integer blocksPastThreshold)
{
    bm.SetRecordSize(200);
    const std::size_t blockBytes = std::size_t(TBlockManager::BlockHeaderSize + 20 * bm.ItemSize());
    const std::size_t fromHeap = (TBlockManager::RegionThreshold + blockBytes - 1) / blockBytes;
    std::vector<PBlockHeader> carved;
    for (std::size_t i = 0; i < fromHeap + std::size_t(blocksPastThreshold); ++i) {
        PBlockHeader b = nullptr;
        bm.AllocBlock(b, 20);
        if (i >= fromHeap)
            carved.push_back(b);
    }
    return carved;
}

// True when every byte after each block's header is zero; then fills those
// bytes, as records would, for the next store to find.
bool ClearedThenDirtied(const std::vector<PBlockHeader>& blocks, const TBlockManager& bm)
{
    const std::size_t bytes = std::size_t(20 * bm.ItemSize());
    bool cleared = true;
    for (PBlockHeader b : blocks) {
        Byte* items = reinterpret_cast<Byte*>(b) + TBlockManager::BlockHeaderSize;
        for (std::size_t i = 0; i < bytes && cleared; ++i)
            cleared = items[i] == 0;
        std::memset(items, 0x5A, bytes);
    }
    return cleared;
}

} // namespace

// A region a store gives up is kept for the next large store, which finds
// its blocks cleared though the first store's records filled them; the
// spares never pass their bound.
TEST(BlockManager, AGivenUpRegionServesTheNextLargeStoreCleared)
{
    const Byte* firstRegionBlock = nullptr;
    std::size_t sparesWhileHeld = 0;
    {
        TBlockManager first;
        const std::vector<PBlockHeader> blocks = FillPastRegionThreshold(first, 8);
        ASSERT_EQ(first.GetRegionCount(), 1u);
        firstRegionBlock = reinterpret_cast<const Byte*>(blocks.front());
        EXPECT_TRUE(ClearedThenDirtied(blocks, first));
        sparesWhileHeld = TBlockManager::GetSpareRegionBytes();
    }
    const std::size_t sparesBetween = TBlockManager::GetSpareRegionBytes();
    EXPECT_GT(sparesBetween, sparesWhileHeld);
    EXPECT_LE(sparesBetween, TBlockManager::MaxSpareRegionBytes);

    TBlockManager second;
    const std::vector<PBlockHeader> blocks = FillPastRegionThreshold(second, 8);
    ASSERT_EQ(second.GetRegionCount(), 1u);
    EXPECT_EQ(reinterpret_cast<const Byte*>(blocks.front()), firstRegionBlock);
    EXPECT_LT(TBlockManager::GetSpareRegionBytes(), sparesBetween);
    EXPECT_TRUE(ClearedThenDirtied(blocks, second));
    // Freed one by one, the region is given up when its last block goes.
    for (PBlockHeader b : blocks)
        second.FreeBlock(b);
    EXPECT_EQ(second.GetRegionCount(), 0u);
    EXPECT_EQ(TBlockManager::GetSpareRegionBytes(), sparesBetween);
}

// Stores of several threads give up and take spare regions at once.
TEST(BlockManager, ConcurrentStoresShareTheSpareRegions)
{
    std::atomic<int> dirty{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&dirty] {
            for (int round = 0; round < 12; ++round) {
                TBlockManager bm;
                const std::vector<PBlockHeader> blocks = FillPastRegionThreshold(bm, 6);
                if (!ClearedThenDirtied(blocks, bm))
                    ++dirty;
                if (round % 2 == 1)
                    bm.FreeAllBlocks();
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(dirty.load(), 0);
    EXPECT_LE(TBlockManager::GetSpareRegionBytes(), TBlockManager::MaxSpareRegionBytes);
}

// Stores that give up more than the bound in all leave at most the bound
// kept, and about that much: the regions past it go back to the system.
TEST(BlockManager, SpareRegionsStayWithinTheirBound)
{
    constexpr std::size_t Bound = TBlockManager::MaxSpareRegionBytes;
    {
        // Blocks of about a quarter of a megabyte grow the store's regions
        // to their largest; only the blocks' headers are written, so little
        // of the mapped memory is touched.
        TBlockManager bm;
        bm.SetRecordSize(1000);
        const Word items = 250;
        const std::size_t blockBytes = std::size_t(TBlockManager::BlockHeaderSize + items * bm.ItemSize());
        for (std::size_t carved = 0; carved < Bound + Bound / 4; carved += blockBytes) {
            PBlockHeader b = nullptr;
            bm.AllocBlock(b, items);
        }
        ASSERT_GT(bm.GetRegionCount(), 1u);
    }
    const std::size_t kept = TBlockManager::GetSpareRegionBytes();
    EXPECT_LE(kept, Bound);
    EXPECT_GE(kept, Bound / 2);
}

#if defined(__SANITIZE_ADDRESS__)
// A spare region reads as freed memory: a record pointer kept past its
// store is reported, and so is one into the part of the region the next
// store has not carved yet, while what it carved is its own.
TEST(BlockManager, SpareRegionsArePoisonedUnderAddressSanitizer)
{
    const Byte* firstBlock = nullptr;
    const Byte* lastBlock = nullptr;
    std::size_t itemBytes = 0;
    {
        TBlockManager first;
        const std::vector<PBlockHeader> blocks = FillPastRegionThreshold(first, 8);
        ASSERT_EQ(first.GetRegionCount(), 1u);
        firstBlock = reinterpret_cast<const Byte*>(blocks.front());
        lastBlock = reinterpret_cast<const Byte*>(blocks.back());
        itemBytes = std::size_t(20 * first.ItemSize());
        ASSERT_EQ(__asan_region_is_poisoned(const_cast<Byte*>(lastBlock), itemBytes), nullptr);
        // Destroyed with its blocks in place: the region goes as a whole.
    }
    EXPECT_NE(__asan_region_is_poisoned(const_cast<Byte*>(firstBlock), itemBytes), nullptr);
    EXPECT_NE(__asan_region_is_poisoned(const_cast<Byte*>(lastBlock), itemBytes), nullptr);

    TBlockManager second;
    const std::vector<PBlockHeader> blocks = FillPastRegionThreshold(second, 1);
    ASSERT_EQ(reinterpret_cast<const Byte*>(blocks.front()), firstBlock);
    EXPECT_EQ(__asan_region_is_poisoned(const_cast<Byte*>(firstBlock), itemBytes), nullptr);
    EXPECT_NE(__asan_region_is_poisoned(const_cast<Byte*>(lastBlock), itemBytes), nullptr);
}
#endif

TEST(BlockManager, RecordCopiesAndOverflow)
{
    TBlockManager bm;
    bm.SetRecordSize(6);
    PItemHeader a = bm.AllocItem();
    PItemHeader b = bm.AllocItem();
    const Byte rec[6] = {1, 2, 3, 4, 5, 6};
    bm.PutRecord(a, rec);
    bm.CopyRecord(a, b);
    Byte out[6] = {};
    bm.GetRecord(b, out);
    EXPECT_EQ(std::memcmp(out, rec, 6), 0);

    TBlockManager big;
    big.SetRecordSize(0x7FFF0000);
    PBlockHeader block = nullptr;
    EXPECT_THROW(big.AllocBlock(block, 2), EIntOverflow);
    EXPECT_THROW(big.SetRecordSize(-1), ERangeError);
}

// ---------------------------------------------------------------------------
// TStringHeap

TEST(StringHeap, SizeClassesAndLargeBuffers)
{
    struct Case {
        Integer request;
        Integer size; // size field; 0: nil
        bool sys;
    };
    const Case cases[] = {{0, 0, false}, {-5, 0, false}, {1, 8, false},       {8, 8, false},
                          {9, 16, false}, {2000, 2000, false}, {2001, 2001, true}};
    for (const Case& c : cases) {
        TStringHeap heap;
        void* buf = heap.NewBuf(c.request);
        SCOPED_TRACE(c.request);
        if (c.size == 0) {
            EXPECT_EQ(buf, nullptr);
            EXPECT_TRUE(heap.GetEmpty());
            continue;
        }
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(TStringHeap::BufSize(buf), c.size);
        EXPECT_EQ(TStringHeap::BufMarker(buf), 101);
        EXPECT_EQ(heap.GetSysGetMem(), c.sys);
        EXPECT_FALSE(heap.GetEmpty());
        std::memset(buf, 0x5A, static_cast<std::size_t>(c.request));
        heap.DisposeBuf(buf);
    }
}

TEST(StringHeap, DisposedBufferIsReusedAndReferencesCount)
{
    TStringHeap heap;
    void* a = heap.NewBuf(5);
    heap.DisposeBuf(a);
    EXPECT_EQ(TStringHeap::BufMarker(a), 100);
    void* b = heap.NewBuf(7); // same class
    EXPECT_EQ(b, a);
    EXPECT_EQ(TStringHeap::BufMarker(b), 101);

    heap.AddRef(b);
    EXPECT_EQ(TStringHeap::BufMarker(b), 102);
    heap.DisposeBuf(b); // survives
    EXPECT_EQ(TStringHeap::BufMarker(b), 101);
    heap.DisposeBuf(b);
    EXPECT_EQ(TStringHeap::BufMarker(b), 100);
    EXPECT_THROW(heap.DisposeBuf(b), EInvalidPointer);
    EXPECT_THROW(heap.AddRef(b), EInvalidPointer);

    // A shared large buffer is returned to the system with its last reference.
    void* big = heap.NewBuf(5000);
    heap.AddRef(big);
    heap.DisposeBuf(big);
    EXPECT_EQ(TStringHeap::BufMarker(big), 101);
    heap.DisposeBuf(big);

    heap.DisposeBuf(nullptr);
    heap.AddRef(nullptr);
}

TEST(StringHeap, MarkerLimit)
{
    TStringHeap heap;
    void* buf = heap.NewBuf(4);
    for (Integer i = 101; i < 32767; ++i)
        heap.AddRef(buf);
    EXPECT_EQ(TStringHeap::BufMarker(buf), 32767);
    EXPECT_THROW(heap.AddRef(buf), ERangeError);
}

// A block that cannot hold the next buffer hands its rest to the free list
// of the largest class that fits; a block whose rest is under 14 bytes gives
// it to the last buffer carved.
TEST(StringHeap, BlockCarving)
{
    {
        TStringHeap heap;
        const Integer chunk = 2000 + TStringHeap::BufHeaderSize;
        const Integer fit = TStringHeap::BlockDataSize / chunk;
        const Integer rest = TStringHeap::BlockDataSize - fit * chunk;
        ASSERT_GE(rest, 14);
        Byte* first = static_cast<Byte*>(heap.NewBuf(2000));
        for (Integer i = 1; i < fit; ++i)
            heap.NewBuf(2000);
        void* other = heap.NewBuf(2000); // new block; the rest goes to a free list
        const Integer restSize = (rest - TStringHeap::BufHeaderSize) / 8 * 8;
        void* fromRest = heap.NewBuf(restSize);
        EXPECT_EQ(fromRest, first + fit * chunk);
        EXPECT_EQ(TStringHeap::BufSize(fromRest), restSize);
        EXPECT_NE(other, fromRest);
    }
    {
        TStringHeap heap;
        const Integer chunk = 8 + TStringHeap::BufHeaderSize;
        const Integer fit = TStringHeap::BlockDataSize / chunk;
        const Integer rest = TStringHeap::BlockDataSize - fit * chunk;
        ASSERT_LT(rest, 14);
        Byte* first = static_cast<Byte*>(heap.NewBuf(8));
        void* last = first;
        for (Integer i = 1; i < fit; ++i)
            last = heap.NewBuf(8);
        EXPECT_EQ(TStringHeap::BufSize(last), rest >= 8 ? 16 : 8);
        void* next = heap.NewBuf(8);
        EXPECT_NE(next, static_cast<Byte*>(last) + TStringHeap::BufSize(last) + TStringHeap::BufHeaderSize);
    }
}

TEST(StringHeap, ClearResetsState)
{
    TStringHeap heap;
    void* small = heap.NewBuf(10);
    void* large = heap.NewBuf(3000);
    heap.DisposeBuf(small);
    EXPECT_TRUE(heap.GetSysGetMem());
    heap.Clear();
    EXPECT_TRUE(heap.GetEmpty());
    EXPECT_FALSE(heap.GetSysGetMem());
    // Large buffers survive Clear; their owner still disposes of them.
    EXPECT_EQ(TStringHeap::BufMarker(large), 101);
    void* again = heap.NewBuf(10);
    EXPECT_EQ(TStringHeap::BufMarker(again), 101);
    heap.DisposeBuf(large);
    // A large buffer left undisposed is returned when the heap goes (the
    // leak checker of the test run would report it otherwise).
    heap.NewBuf(4000);
}

TEST(StringHeap, AllocStr)
{
    TStringHeap heap;
    auto* s = static_cast<const char*>(heap.AllocStr("ab  ", true));
    EXPECT_STREQ(s, "ab");
    EXPECT_EQ(TStringHeap::BufSize(s), 8);
    EXPECT_STREQ(static_cast<const char*>(heap.AllocStr("abcdef", false, 3)), "abc");
    EXPECT_EQ(heap.AllocStr(nullptr), nullptr);
    EXPECT_EQ(heap.AllocWideStr(nullptr), nullptr);

    auto* w = static_cast<const Char*>(heap.AllocWideStr(u"xy  ", true));
    EXPECT_EQ(String(w), u"xy");
    EXPECT_EQ(String(static_cast<const Char*>(heap.AllocWideStr(u"hello", false, 2))), u"he");

    void* old = heap.AllocStr("keep ");
    auto* copy = static_cast<const char*>(heap.ReAllocStr(old, true));
    EXPECT_STREQ(copy, "keep");
    EXPECT_EQ(TStringHeap::BufMarker(old), 100);
    void* oldW = heap.AllocWideStr(u"w ");
    EXPECT_EQ(String(static_cast<const Char*>(heap.ReAllocWideStr(oldW, true))), u"w");
}

// With thread safety on, AddRef and DisposeBuf from two threads must not
// lose a count: one lost decrement leaks, one lost increment frees a buffer
// in use.
TEST(StringHeap, ReferenceCountsAreExactAcrossThreads)
{
    TStringHeap heap;
    heap.SetThreadSafety(true);
    EXPECT_TRUE(heap.GetThreadSafety());
    void* buf = heap.NewBuf(16);
    constexpr Integer N = 10000;
    for (Integer i = 0; i < N; ++i)
        heap.AddRef(buf);
    for (int round = 0; round < 5; ++round) {
        std::atomic<int> ready{0};
        auto start = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 3) {
            }
        };
        std::thread adder([&] {
            start();
            for (Integer i = 0; i < N; ++i)
                heap.AddRef(buf);
        });
        std::thread disposer([&] {
            start();
            for (Integer i = 0; i < N; ++i)
                heap.DisposeBuf(buf);
        });
        // Meanwhile other buffers come and go on a third thread.
        std::thread churn([&] {
            start();
            for (Integer i = 0; i < N / 4; ++i)
                heap.DisposeBuf(heap.NewBuf(1 + i % 3000));
        });
        adder.join();
        disposer.join();
        churn.join();
        ASSERT_EQ(TStringHeap::BufMarker(buf), 101 + N) << "round " << round;
    }
    heap.SetThreadSafety(false);
    EXPECT_FALSE(heap.GetThreadSafety());
}

// ---------------------------------------------------------------------------
// TSharedObject

namespace {

class TProbe : public TSharedObject {
public:
    explicit TProbe(bool& Destroyed) : FDestroyed(Destroyed) {}

protected:
    ~TProbe() override { FDestroyed = true; }

private:
    bool& FDestroyed;
};

} // namespace

TEST(SharedObject, ReferencesAndVariants)
{
    bool destroyed = false;
    auto* obj = new TProbe(destroyed);
    EXPECT_EQ(obj->GetRefCount(), 1);
    EXPECT_NO_THROW(obj->CheckValid());
    EXPECT_EQ(obj->GetGCHandle(), static_cast<void*>(obj));

    Variant v = obj->ToVariant();
    EXPECT_EQ(v.VarType(), varByRef);
    EXPECT_EQ(TSharedObject::FromVariant(v), obj);
    EXPECT_EQ(TSharedObject::FromVariant(Variant()), nullptr);
    EXPECT_EQ(TSharedObject::FromVariant(Null()), nullptr);
    EXPECT_THROW(TSharedObject::FromVariant(Variant(5)), EVariantTypeCastError);

    obj->AddRef();
    obj->Free();
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(obj->GetRefCount(), 1);
    obj->Release();
    EXPECT_TRUE(destroyed);
}
