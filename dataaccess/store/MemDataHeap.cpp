// Block manager, string heap and shared objects of the record store (see
// MemDataHeap.h for the memory-lifetime rules each follows).
#include "store/MemDataHeap.h"
#include "store/StoreHelpers.h"

#include "store/CLRClasses.h"
#include "store/MemUtils.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

// ---------------------------------------------------------------------------
// TBlockManager

TBlockManager::~TBlockManager()
{
    FreeAllBlocks();
}

void TBlockManager::SetRecordSize(Integer Value)
{
    if (Value < 0)
        RangeError();
    // Items of existing blocks were laid out with the old size.
    assert(!FFirstBlock || Value == FRecordSize);
    FRecordSize = Value;
}

PItemHeader TBlockManager::GetItem(PBlockHeader Block, Integer Index) const
{
    assert(Block && Index >= 0 && Index < Block->ItemCount);
    return reinterpret_cast<PItemHeader>(reinterpret_cast<Byte*>(Block) + BlockHeaderSize +
                                         static_cast<std::ptrdiff_t>(Index) * ItemSize());
}

namespace {

// Regions are whole huge pages, so that the system can back them with
// huge pages; at most a quarter of what the store holds, so that the part
// of the newest region not yet used stays small beside the rest.
constexpr std::size_t RegionUnit = std::size_t(2) << 20;
constexpr std::size_t MaxRegionSize = 8 * RegionUnit;
// Bigger blocks come from the C heap: they take a page fault per page no
// matter where they are.
constexpr std::size_t MaxRegionBlock = RegionUnit / 2;
// Blocks in a region start at this alignment, as the C heap's do. Under the
// address sanitizer a poisoned gap of the same size follows each block, so
// that running off a record's end is still reported.
constexpr std::size_t RegionAlign = 16;
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t RegionGap = RegionAlign;
#else
constexpr std::size_t RegionGap = 0;
#endif

std::size_t RoundUp(std::size_t Value, std::size_t Unit) { return (Value + Unit - 1) / Unit * Unit; }

std::size_t HeapBlockBytes(const TBlockHeader* Block, Integer ItemSize)
{
    return TBlockManager::BlockHeaderSize + static_cast<std::size_t>(Block->ItemCount) * std::size_t(ItemSize);
}

// Regions the stores gave back, kept for the next large store. Mapped
// afresh, every page of a region is faulted in and cleared by the system
// when first touched, and a store that is filled again and again (a query
// reopened) paid that for every row it fetched: on a virtual machine, a
// fifth of fetching a million rows. The pages of a spare region are given
// to the system to take back whenever it needs memory (MADV_FREE); those it
// has not taken keep what they held, so blocks carved from a spare region
// are cleared one by one as they are carved. Shared by every thread.
class TSpareRegions {
public:
    // Keeps the region unless that would pass the bound or the system
    // refuses the hint; the caller unmaps it then.
    bool Keep(Byte* Base, std::size_t Size)
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (FBytes + Size > TBlockManager::MaxSpareRegionBytes)
            return false;
        // Called as stores are destroyed: no memory for the list only
        // means the region is not kept.
        try {
            FItems.push_back({Base, Size});
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (madvise(Base, Size, MADV_FREE) != 0) {
            FItems.pop_back();
            return false;
        }
        FBytes += Size;
        return true;
    }

    // The smallest spare region of at least Size bytes, the latest kept of
    // those (its pages the likeliest still held), taken from the spares;
    // null when there is none. Size gets the region's own size.
    Byte* Take(std::size_t& Size)
    {
        std::lock_guard<std::mutex> lock(FLock);
        std::size_t best = FItems.size();
        for (std::size_t i = FItems.size(); i-- > 0;)
            if (FItems[i].second >= Size && (best == FItems.size() || FItems[i].second < FItems[best].second))
                best = i;
        if (best == FItems.size())
            return nullptr;
        Byte* base = FItems[best].first;
        Size = FItems[best].second;
        FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(best));
        FBytes -= Size;
        return base;
    }

    std::size_t Bytes()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FBytes;
    }

private:
    std::mutex FLock;
    std::vector<std::pair<Byte*, std::size_t>> FItems;
    std::size_t FBytes = 0;
};

// Never destroyed: stores that static objects own are freed after the end
// of main, when a destroyed one could no longer be used.
TSpareRegions& SpareRegions()
{
    static TSpareRegions* spares = new TSpareRegions;
    return *spares;
}

}  // namespace

void* TBlockManager::NewBlockMemory(std::size_t Size, bool StandAloneBlock)
{
    if (StandAloneBlock || FListBytes < RegionThreshold || Size > MaxRegionBlock)
        // Zeroed so that no header holds a stale flag that looks like a free
        // or used item before its owner fills it.
        return std::calloc(1, Size);
    const std::size_t need = RoundUp(Size, RegionAlign) + RegionGap;
    if (FRegions.empty() || FRegions.back().Size - FRegions.back().Used < need) {
        const std::size_t size = std::clamp(RoundUp(FListBytes / 4, RegionUnit), RegionUnit, MaxRegionSize);
        if (!TakeSpareRegion(size)) {
            // Mapped with a unit to spare and trimmed to a unit boundary: huge
            // pages need aligned addresses. Fresh mappings read as zeros, which
            // is what the headers need.
            void* raw = mmap(nullptr, size + RegionUnit, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (raw == MAP_FAILED)
                return std::calloc(1, Size);
            Byte* rawBytes = static_cast<Byte*>(raw);
            Byte* base = reinterpret_cast<Byte*>(RoundUp(reinterpret_cast<std::uintptr_t>(raw), RegionUnit));
            if (base > rawBytes)
                munmap(rawBytes, std::size_t(base - rawBytes));
            munmap(base + size, std::size_t(rawBytes + size + RegionUnit - (base + size)));
            madvise(base, size, MADV_HUGEPAGE);  // a hint; refused, regions still work
            ASAN_POISON_MEMORY_REGION(base, size);
            FRegions.push_back(TRegion{base, size, 0, 0, false});
        }
    }
    TRegion& r = FRegions.back();
    assert(r.Size - r.Used >= need);
    Byte* p = r.Base + r.Used;
    r.Used += need;
    ++r.Live;
    ASAN_UNPOISON_MEMORY_REGION(p, Size);
    // A spare region may still hold an earlier store's bytes.
    if (r.Spare)
        std::memset(p, 0, Size);
    return p;
}

bool TBlockManager::TakeSpareRegion(std::size_t Size)
{
    Byte* base = SpareRegions().Take(Size);
    if (!base)
        return false;
    assert(reinterpret_cast<std::uintptr_t>(base) % RegionUnit == 0 && Size % RegionUnit == 0);
    FRegions.push_back(TRegion{base, Size, 0, 0, true});
    return true;
}

std::size_t TBlockManager::GetSpareRegionBytes()
{
    return SpareRegions().Bytes();
}

TBlockManager::TRegion* TBlockManager::RegionOf(const void* P)
{
    const auto* b = static_cast<const Byte*>(P);
    for (TRegion& r : FRegions)
        if (b >= r.Base && b < r.Base + r.Size)
            return &r;
    return nullptr;
}

void TBlockManager::ReleaseRegion(std::size_t Index)
{
    TRegion& r = FRegions[Index];
    // Poisoned while spare, so that a record pointer kept past its store is
    // still reported; unpoisoned before it is unmapped, since a later
    // mapping may reuse the addresses.
    ASAN_POISON_MEMORY_REGION(r.Base, r.Size);
    if (!SpareRegions().Keep(r.Base, r.Size)) {
        ASAN_UNPOISON_MEMORY_REGION(r.Base, r.Size);
        munmap(r.Base, r.Size);
    }
    FRegions.erase(FRegions.begin() + static_cast<std::ptrdiff_t>(Index));
}

void TBlockManager::FreeBlockMemory(PBlockHeader Block)
{
    TRegion* r = RegionOf(Block);
    if (!r) {
        std::free(Block);
        return;
    }
    assert(r->Live > 0);
    ASAN_POISON_MEMORY_REGION(Block, HeapBlockBytes(Block, ItemSize()));
    if (--r->Live == 0)
        ReleaseRegion(static_cast<std::size_t>(r - FRegions.data()));
}

void TBlockManager::AllocBlock(PBlockHeader& Block, Word ItemCount, bool StandAloneBlock)
{
    const Int64 size = BlockHeaderSize + static_cast<Int64>(ItemCount) * ItemSize();
    if (size > std::numeric_limits<Integer>::max())
        IntOverflow();
    auto* block = static_cast<PBlockHeader>(NewBlockMemory(static_cast<std::size_t>(size), StandAloneBlock));
    if (!block)
        throw EOutOfMemory(u"Out of memory");
    block->ItemCount = ItemCount;
    block->UsedItems = ItemCount;
    block->RefCount = 0;
    if (!StandAloneBlock) {
        block->Next = FFirstBlock;
        if (FFirstBlock)
            FFirstBlock->Prev = block;
        FFirstBlock = block;
        FListBytes += static_cast<std::size_t>(size);
    }
    Block = block;
}

void TBlockManager::FreeBlock(PBlockHeader Block, bool StandAloneBlock)
{
    if (!Block)
        return;
    // Free items of the block must not stay reachable from the free list.
    for (Integer i = 0; i < Block->ItemCount; ++i) {
        PItemHeader item = GetItem(Block, i);
        if (item->Flag != ItemFreeFlag || item->Block != Block)
            continue;
        if (item->Prev)
            item->Prev->Next = item->Next;
        else if (FFirstFree == item)
            FFirstFree = item->Next;
        if (item->Next)
            item->Next->Prev = item->Prev;
    }
    if (!StandAloneBlock) {
        if (Block->Prev)
            Block->Prev->Next = Block->Next;
        else if (FFirstBlock == Block)
            FFirstBlock = Block->Next;
        if (Block->Next)
            Block->Next->Prev = Block->Prev;
        const std::size_t bytes = HeapBlockBytes(Block, ItemSize());
        assert(FListBytes >= bytes);
        FListBytes -= bytes;
    }
    FreeBlockMemory(Block);
}

// Oldest block first. The list runs newest first, and the newest blocks
// usually lie at the top of the heap: freed in list order, each one would
// grow the heap's top past the trim threshold and cost a trip to the kernel
// (and a TLB flush on every core) per block. Freed oldest first, they merge
// into one free run that reaches the top once. Blocks carved from regions
// go with their regions.
void TBlockManager::FreeAllBlocks()
{
    PBlockHeader block = FFirstBlock;
    while (block && block->Next)
        block = block->Next;
    while (block) {
        PBlockHeader prev = block->Prev;
        if (!RegionOf(block))
            std::free(block);
        block = prev;
    }
    while (!FRegions.empty())
        ReleaseRegion(FRegions.size() - 1);
    FFirstBlock = nullptr;
    FFirstFree = nullptr;
    FListBytes = 0;
}

// Items are pushed from the first to the last, so the last item of a new
// block is the first one handed out.
void TBlockManager::AddFreeBlock()
{
    if (FDefaultItemCount == 0)
        RangeError();
    PBlockHeader block = nullptr;
    AllocBlock(block, FDefaultItemCount, false);
    for (Integer i = 0; i < block->ItemCount; ++i) {
        PItemHeader item = GetItem(block, i);
        item->Block = block;
        item->Prev = nullptr;
        item->Next = FFirstFree;
        item->Flag = ItemFreeFlag;
        if (FFirstFree)
            FFirstFree->Prev = item;
        FFirstFree = item;
    }
    block->UsedItems = 0;
}

PItemHeader TBlockManager::AllocItem()
{
    if (!FFirstFree)
        AddFreeBlock();
    PItemHeader item = FFirstFree;
    assert(item->Flag == ItemFreeFlag);
    if (item->Block->UsedItems == std::numeric_limits<Word>::max())
        RangeError();
    FFirstFree = item->Next;
    if (FFirstFree)
        FFirstFree->Prev = nullptr;
    item->Flag = ItemInUseFlag;
    item->Prev = nullptr;
    item->Next = nullptr;
    ++item->Block->UsedItems;
    return item;
}

void TBlockManager::FreeItem(PItemHeader Item)
{
    assert(Item && Item->Flag == ItemInUseFlag);
    PBlockHeader block = Item->Block;
    if (block->UsedItems == 0)
        RangeError();
    Item->Flag = ItemFreeFlag;
    Item->Prev = nullptr;
    Item->Next = FFirstFree;
    if (FFirstFree)
        FFirstFree->Prev = Item;
    FFirstFree = Item;
    --block->UsedItems;
}

void TBlockManager::PutRecord(PItemHeader Item, const void* Rec) const
{
    CopyBuffer(Rec, GetRecordPtr(Item), FRecordSize);
}

void TBlockManager::GetRecord(PItemHeader Item, void* Rec) const
{
    CopyBuffer(GetRecordPtr(Item), Rec, FRecordSize);
}

void TBlockManager::CopyRecord(PItemHeader ItemSrc, PItemHeader ItemDest) const
{
    CopyBuffer(GetRecordPtr(ItemSrc), GetRecordPtr(ItemDest), FRecordSize);
}

// ---------------------------------------------------------------------------
// TStringHeap

struct TStringHeap::TBlock {
    TBlock* Next;
    Byte Data[BlockDataSize];
};
static_assert(sizeof(void*) + TStringHeap::BlockDataSize == TStringHeap::BlockSize);

namespace {

// The size field lies 6 bytes and the marker 2 bytes before a buffer.
Byte* HeaderOf(const void* Buf)
{
    return static_cast<Byte*>(const_cast<void*>(Buf)) - TStringHeap::BufHeaderSize;
}

Integer ReadSize(const void* Buf)
{
    return Marshal::ReadInt32(HeaderOf(Buf));
}

SmallInt ReadMarker(const void* Buf)
{
    return Marshal::ReadInt16(HeaderOf(Buf), 4);
}

void WriteMarker(void* Buf, SmallInt Value)
{
    Marshal::WriteInt16(HeaderOf(Buf), 4, Value);
}

// A free small buffer keeps the next free buffer of its class in its first
// bytes (every class holds at least one pointer).
void* ReadLink(const void* Buf)
{
    return Marshal::ReadIntPtr(Buf);
}

void WriteLink(void* Buf, void* Next)
{
    std::memcpy(Buf, &Next, sizeof Next);
}

} // namespace

TStringHeap::~TStringHeap()
{
    ClearLocked();
    for (void* buf : FLargeBufs)
        std::free(HeaderOf(buf));
    FLargeBufs.clear();
}

std::unique_lock<std::mutex> TStringHeap::Lock()
{
    return FThreadSafetyCS ? std::unique_lock<std::mutex>(*FThreadSafetyCS) : std::unique_lock<std::mutex>();
}

Integer TStringHeap::BufSize(const void* Buf)
{
    return ReadSize(Buf);
}

SmallInt TStringHeap::BufMarker(const void* Buf)
{
    return ReadMarker(Buf);
}

void TStringHeap::NewBlock()
{
    auto* block = static_cast<TBlock*>(std::malloc(sizeof(TBlock)));
    if (!block)
        throw EOutOfMemory(u"Out of memory");
    block->Next = FRoot;
    FRoot = block;
    FFree = BlockDataSize;
}

void TStringHeap::PushFree(Byte* Buf, Integer ClassIndex)
{
    assert(ClassIndex >= 1 && ClassIndex <= SmallSizeCount);
    WriteMarker(Buf, FreeMarker);
    WriteLink(Buf, FSmallTab[ClassIndex]);
    FSmallTab[ClassIndex] = Buf;
}

void* TStringHeap::NewBuf(Integer Size)
{
    if (Size <= 0)
        return nullptr;
    auto guard = Lock();
    return NewBufLocked(Size);
}

void* TStringHeap::NewBufLocked(Integer Size)
{
    FEmpty = false;
    const Integer index = static_cast<Integer>((static_cast<Int64>(Size) + 7) / 8);
    if (index <= SmallSizeCount) {
        if (void* head = FSmallTab[index]) {
            FSmallTab[index] = ReadLink(head);
            WriteMarker(head, UsedMarker);
            return head;
        }
        Integer classSize = index * 8;
        if (!FRoot) {
            NewBlock();
        } else if (FFree < classSize + BufHeaderSize) {
            // The rest of the block becomes a free buffer of the largest
            // class it holds; a block never ends with fewer than 14 bytes
            // uncarved (below), so that class is at least 1.
            const Integer restIndex = (FFree - BufHeaderSize) / 8;
            Byte* rest = FRoot->Data + (BlockDataSize - FFree);
            Marshal::WriteInt32(rest, restIndex * 8);
            PushFree(rest + BufHeaderSize, restIndex);
            NewBlock();
        }
        Byte* header = FRoot->Data + (BlockDataSize - FFree);
        FFree -= classSize + BufHeaderSize;
        if (FFree < 14) {
            // Too little left for another buffer: the one just carved takes
            // what it can of it, and the next request starts a new block.
            const Integer grown = classSize + FFree / 8 * 8;
            if (grown <= MaxSmallSize)
                classSize = grown;
            Marshal::WriteInt32(header, classSize);
            Marshal::WriteInt16(header, 4, UsedMarker);
            NewBlock();
        } else {
            Marshal::WriteInt32(header, classSize);
            Marshal::WriteInt16(header, 4, UsedMarker);
        }
        return header + BufHeaderSize;
    }
    auto* header = static_cast<Byte*>(std::malloc(static_cast<std::size_t>(Size) + BufHeaderSize));
    if (!header)
        throw EOutOfMemory(u"Out of memory");
    Marshal::WriteInt32(header, Size);
    Marshal::WriteInt16(header, 4, UsedMarker);
    void* buf = header + BufHeaderSize;
    try {
        FLargeBufs.insert(buf);
    } catch (...) {
        std::free(header);
        throw;
    }
    FSysGetMem = true;
    return buf;
}

void TStringHeap::DisposeBuf(void* Buf)
{
    if (!Buf)
        return;
    auto guard = Lock();
    DisposeBufLocked(Buf);
}

void TStringHeap::DisposeBufLocked(void* Buf)
{
    const SmallInt marker = ReadMarker(Buf);
    if (marker <= FreeMarker)
        throw EInvalidPointer(u"Invalid pointer operation");
    if (marker > UsedMarker) {
        WriteMarker(Buf, static_cast<SmallInt>(marker - 1));
        return;
    }
    const Integer size = ReadSize(Buf);
    if (size <= MaxSmallSize) {
        PushFree(static_cast<Byte*>(Buf), size / 8);
    } else {
        FLargeBufs.erase(Buf);
        std::free(HeaderOf(Buf));
    }
}

void TStringHeap::AddRef(void* Buf)
{
    if (!Buf)
        return;
    // Under the lock as well: an unlocked increment racing a locked
    // DisposeBuf could lose a count and free a buffer still in use.
    auto guard = Lock();
    const SmallInt marker = ReadMarker(Buf);
    if (marker <= FreeMarker)
        throw EInvalidPointer(u"Invalid pointer operation");
    if (marker >= MaxMarker)
        RangeError();
    WriteMarker(Buf, static_cast<SmallInt>(marker + 1));
}

void* TStringHeap::AllocStr(const void* Str, bool Trim, Integer Len)
{
    if (!Str)
        return nullptr;
    const auto* src = static_cast<const AnsiChar*>(Str);
    if (Len < 0)
        Len = static_cast<Integer>(std::strlen(src));
    if (Trim)
        while (Len > 0 && src[Len - 1] == ' ')
            --Len;
    if (Len == std::numeric_limits<Integer>::max())
        IntOverflow();
    auto* buf = static_cast<AnsiChar*>(NewBuf(Len + 1));
    CopyBuffer(src, buf, Len);
    buf[Len] = 0;
    return buf;
}

void* TStringHeap::AllocWideStr(const void* Str, bool Trim, Integer Len)
{
    if (!Str)
        return nullptr;
    const auto* src = static_cast<const Byte*>(Str);
    auto unitAt = [src](Integer i) { return static_cast<Char>(Marshal::ReadInt16(src, i * 2)); };
    if (Len < 0) {
        Len = 0;
        while (unitAt(Len) != 0)
            ++Len;
    }
    if (Trim)
        while (Len > 0 && unitAt(Len - 1) == u' ')
            --Len;
    const Int64 bytes = static_cast<Int64>(Len) * 2 + 2;
    if (bytes > std::numeric_limits<Integer>::max())
        IntOverflow();
    auto* buf = static_cast<Byte*>(NewBuf(static_cast<Integer>(bytes)));
    CopyBuffer(src, buf, static_cast<NativeInt>(Len) * 2);
    buf[Len * 2] = 0;
    buf[Len * 2 + 1] = 0;
    return buf;
}

void* TStringHeap::ReAllocStr(void* Str, bool Trim)
{
    void* result = AllocStr(Str, Trim, -1);
    DisposeBuf(Str);
    return result;
}

void* TStringHeap::ReAllocWideStr(void* Str, bool Trim)
{
    void* result = AllocWideStr(Str, Trim, -1);
    DisposeBuf(Str);
    return result;
}

void TStringHeap::Clear()
{
    auto guard = Lock();
    if (!FEmpty)
        ClearLocked();
}

void TStringHeap::ClearLocked()
{
    while (FRoot) {
        TBlock* next = FRoot->Next;
        std::free(FRoot);
        FRoot = next;
    }
    FFree = BlockDataSize;
    std::memset(FSmallTab, 0, sizeof FSmallTab);
    FEmpty = true;
    FSysGetMem = false;
}

void TStringHeap::SetThreadSafety(bool Value)
{
    if (Value == FThreadSafety)
        return;
    if (Value)
        FThreadSafetyCS = std::make_unique<std::mutex>();
    else
        FThreadSafetyCS.reset();
    FThreadSafety = Value;
}

// ---------------------------------------------------------------------------
// TSharedObject

TSharedObject::~TSharedObject()
{
    FRefCount.store(0, std::memory_order_relaxed);
}

void TSharedObject::Free()
{
    // acq_rel: whatever a thread did to the object before dropping its
    // reference is visible to the thread that destroys it.
    if (FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        FreeGCHandle(FGCHandle);
        delete this;
    }
}

void* TSharedObject::GetGCHandle()
{
    if (!FGCHandle)
        FGCHandle = AllocGCHandle(this);
    return FGCHandle;
}

void TSharedObject::CheckValid() const
{
    if (GetRefCount() == 0)
        throw Exception(u"Invalid SharedObject");
}

Variant TSharedObject::ToVariant()
{
    return Variant::FromByRef(this);
}

TSharedObject* TSharedObject::FromVariant(const Variant& Source)
{
    if (Source.IsNull() || Source.IsEmpty())
        return nullptr;
    return static_cast<TSharedObject*>(Source.AsByRef());
}
