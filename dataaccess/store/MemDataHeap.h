// Storage primitives of the in-memory record store: the block manager that
// hands out record items (an item header followed by one fixed-size record)
// from blocks of several items, the string heap that holds the variable-length
// strings and byte values records point to, and the reference-counted base of
// every object a record buffer holds by handle (blobs, variants, object
// values, cursors).
//
// One TBlockManager belongs to each record store, one TStringHeap to each
// record layout (shared with the converters, which allocate their string
// results from it). Server record sets call the block manager directly to
// receive a whole fetch of rows in one block.
#pragma once

#include "rtl/Exceptions.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"
#include "rtl/Variant.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

// ---------------------------------------------------------------------------
// Item and block headers

// Cached-update state of an item.
enum TItemStatus : Byte { isUnmodified = 0, isUpdated = 1, isAppended = 2, isDeleted = 3 };
// Outcome of applying an item's cached update.
enum TUpdateRecAction : Byte {
    urFail = 0,
    urAbort = 1,
    urSkip = 2,
    urRetry = 3,
    urApplied = 4,
    urNone = 5,
    urSuspended = 6
};
// Cached answer of the store's filters for an item.
enum TItemFilterState : Byte { fsNotChecked = 0, fsNotOmitted = 1, fsOmitted = 2 };

// Values of TItemHeader::Flag.
constexpr Byte ItemInUseFlag = 0xEE;
constexpr Byte ItemFreeFlag = 0xDD;

struct TItemHeader;
using PItemHeader = TItemHeader*;

// Both headers are packed: the record of an item follows its header with no
// gap, so records are byte-aligned and are read and written bytewise
// (Marshal, CopyBuffer), never through typed pointers.
#pragma pack(push, 1)

// Head of one allocation of items: 12 bytes plus two pointers.
struct TBlockHeader {
    Word ItemCount;      // items in the block
    Word UsedItems;      // items of the block not on the free list
    Integer RefCount;    // 0 when allocated; for the block's users
    TBlockHeader* Prev;  // block list; nil for the first or a stand-alone block
    TBlockHeader* Next;
};
using PBlockHeader = TBlockHeader*;

// Head of one item: four pointers and 12 bytes.
struct TItemHeader {
    PBlockHeader Block;         // the block that holds the item
    PItemHeader Prev;           // store's item list, or the free list
    PItemHeader Next;
    PItemHeader Rollback;       // values before a cached update, or nil
    TItemStatus Status;
    TUpdateRecAction UpdateResult;
    Integer Order;              // record number less the store's offset; 0 when filtered out
    Byte Flag;                  // ItemInUseFlag / ItemFreeFlag
    TItemFilterState FilterResult;
    Integer RefCount;
};

#pragma pack(pop)

static_assert(sizeof(TBlockHeader) == 8 + 2 * sizeof(void*));
static_assert(sizeof(TItemHeader) == 12 + 4 * sizeof(void*));

// ---------------------------------------------------------------------------
// TBlockManager
//
// Memory lifetime: a block taken for the free list is kept until
// FreeAllBlocks (or destruction) even when every item in it has been freed;
// its items stay on the free list, flagged ItemFreeFlag, and are reused
// before any new block is allocated. The store and its bookmarks keep item
// pointers for as long as a refresh iteration lasts and test the item's Flag
// to see whether it is still in use; because item memory of the manager's
// own blocks is never returned within that time, such a test always reads
// live memory. The store starts a new refresh iteration whenever it frees all
// blocks, so no item pointer outlives its memory. Only FreeBlock, called
// explicitly for blocks the caller allocated with AllocBlock, returns memory
// early; it first takes the block's free items off the free list.
//
// Where the memory comes from: the first blocks of a store come from the
// C heap. Once the store holds more than RegionThreshold bytes of blocks,
// further list blocks are carved one after another from large regions
// mapped for the store (on huge pages where the system grants them): a
// store of a million rows otherwise takes one page fault per 4 KB of
// records, which costs more than the fetch itself. A region is given up
// when its last block is freed, so FreeBlock may keep a freed block's
// memory until its neighbours go too. Given-up regions are kept, up to
// MaxSpareRegionBytes in all, for the next large store of the process; the
// system may take their pages back whenever it needs memory.

class TBlockManager {
public:
    static constexpr Integer BlockHeaderSize = sizeof(TBlockHeader);
    static constexpr Integer ItemHeaderSize = sizeof(TItemHeader);

    TBlockManager() = default;
    TBlockManager(const TBlockManager&) = delete;
    TBlockManager& operator=(const TBlockManager&) = delete;
    ~TBlockManager();

    // Bytes of one record. Set by the store from its record layout before
    // any item is allocated.
    Integer GetRecordSize() const { return FRecordSize; }
    void SetRecordSize(Integer Value);
    // Items per block taken for the free list; 25 unless a server record set
    // sets its fetch-row count.
    Word GetDefaultItemCount() const { return FDefaultItemCount; }
    void SetDefaultItemCount(Word Value) { FDefaultItemCount = Value; }
    PItemHeader GetFirstFree() const { return FFirstFree; }
    PBlockHeader GetFirstBlock() const { return FFirstBlock; }

    // Bytes from one item to the next: header plus record.
    Integer ItemSize() const { return ItemHeaderSize + FRecordSize; }
    // The item at Index of a block.
    PItemHeader GetItem(PBlockHeader Block, Integer Index) const;

    // A block of ItemCount items, all counted as used, headers zeroed for the
    // caller to fill. A stand-alone block stays out of the block list.
    // EIntOverflow when the block's size does not fit 32 bits.
    void AllocBlock(PBlockHeader& Block, Word ItemCount, bool StandAloneBlock = false);
    void FreeBlock(PBlockHeader Block, bool StandAloneBlock = false);
    // Frees every block of the list and empties the free list.
    void FreeAllBlocks();

    // An item off the free list (a new block first when it is empty), flagged
    // in use. Fields other than Block, Prev, Next and Flag are the store's to
    // initialize.
    PItemHeader AllocItem();
    // Puts the item on the free list, flagged free (see the memory lifetime
    // note above: its block is kept).
    void FreeItem(PItemHeader Item);

    void PutRecord(PItemHeader Item, const void* Rec) const;
    void GetRecord(PItemHeader Item, void* Rec) const;
    static void* GetRecordPtr(PItemHeader Item)
    {
        return reinterpret_cast<Byte*>(Item) + ItemHeaderSize;
    }
    void CopyRecord(PItemHeader ItemSrc, PItemHeader ItemDest) const;

    // Bytes of list blocks held before blocks are carved from regions.
    static constexpr std::size_t RegionThreshold = std::size_t(1) << 20;
    // Regions held (for tests: how the memory was obtained).
    std::size_t GetRegionCount() const { return FRegions.size(); }
    // Bytes of regions stores gave back, kept for the next large store of
    // any thread; at most MaxSpareRegionBytes.
    static std::size_t GetSpareRegionBytes();
    static constexpr std::size_t MaxSpareRegionBytes = std::size_t(256) << 20;

private:
    // One mapping that list blocks are carved from, front to back.
    struct TRegion {
        Byte* Base;
        std::size_t Size;
        std::size_t Used;  // bytes carved so far
        std::size_t Live;  // blocks carved and not yet freed
        bool Spare;        // taken from the spares: carved blocks are cleared
    };

    void AddFreeBlock();
    void* NewBlockMemory(std::size_t Size, bool StandAloneBlock);
    void FreeBlockMemory(PBlockHeader Block);
    TRegion* RegionOf(const void* P);
    void ReleaseRegion(std::size_t Index);
    bool TakeSpareRegion(std::size_t Size);

    Integer FRecordSize = 0;
    PItemHeader FFirstFree = nullptr;
    PBlockHeader FFirstBlock = nullptr;
    Word FDefaultItemCount = 25;
    std::size_t FListBytes = 0;     // bytes of the blocks in the list
    std::vector<TRegion> FRegions;  // the newest last
};

// ---------------------------------------------------------------------------
// TStringHeap
//
// Every buffer, small or large, is preceded by a 4-byte size and a 2-byte
// marker; callers get the address after the marker. The marker doubles as
// the reference count: 100 free, 101 in use once, 102 and up shared (one more
// per AddRef), at most 32767. Small buffers (up to 2000 bytes, in 250 classes
// of 8 bytes) are carved from 16 KB blocks and go back to per-class free
// lists, never to the system, until Clear; larger ones come from the system
// allocator and go back to it when their last reference is disposed.

class TStringHeap {
public:
    static constexpr Integer SmallSizeCount = 250;
    static constexpr Integer MaxSmallSize = SmallSizeCount * 8;
    static constexpr Integer BufHeaderSize = 6;
    static constexpr Integer BlockSize = 16384;
    // Data bytes of a block: what its link to the older block leaves.
    static constexpr Integer BlockDataSize = BlockSize - static_cast<Integer>(sizeof(void*));
    static constexpr SmallInt FreeMarker = 100;
    static constexpr SmallInt UsedMarker = 101;
    static constexpr SmallInt MaxMarker = 32767;

    TStringHeap() = default;
    TStringHeap(const TStringHeap&) = delete;
    TStringHeap& operator=(const TStringHeap&) = delete;
    // Clear, and also returns large buffers still held to the system.
    ~TStringHeap();

    // A buffer of at least Size bytes; nil for Size <= 0.
    void* NewBuf(Integer Size);
    // Gives back one reference; nil is ignored. EInvalidPointer for a buffer
    // that is already free.
    void DisposeBuf(void* Buf);
    // One more reference; nil is ignored; ERangeError beyond 32767. Takes the
    // heap's lock while ThreadSafety is on, like DisposeBuf.
    void AddRef(void* Buf);

    // Copies Len bytes (-1: up to the source's zero) of an 8-bit string into
    // a new buffer of Len + 1 bytes ending in a zero byte; Trim drops trailing
    // blanks first. Nil source gives nil.
    void* AllocStr(const void* Str, bool Trim = false, Integer Len = -1);
    // The same for UTF-16: Len in characters, buffer of Len * 2 + 2 bytes.
    void* AllocWideStr(const void* Str, bool Trim = false, Integer Len = -1);
    // A copy of Str (length -1) in a new buffer, then DisposeBuf(Str).
    void* ReAllocStr(void* Str, bool Trim = false);
    void* ReAllocWideStr(void* Str, bool Trim = false);

    // Frees every block and empties the free lists. Large buffers are not
    // freed: their owners dispose of them.
    void Clear();

    bool GetEmpty() const { return FEmpty; }
    // True once a large buffer was taken since the last Clear.
    bool GetSysGetMem() const { return FSysGetMem; }
    bool GetThreadSafety() const { return FThreadSafety; }
    // On: NewBuf, DisposeBuf, AddRef and Clear serialise on the heap's lock.
    // Switch it only while no other thread uses the heap.
    void SetThreadSafety(bool Value);

    // Size and marker of a buffer handed out by NewBuf.
    static Integer BufSize(const void* Buf);
    static SmallInt BufMarker(const void* Buf);

private:
    struct TBlock;

    void* NewBufLocked(Integer Size);
    void DisposeBufLocked(void* Buf);
    void ClearLocked();
    void NewBlock();
    void PushFree(Byte* Buf, Integer ClassIndex);
    std::unique_lock<std::mutex> Lock();

    void* FSmallTab[SmallSizeCount + 1] = {}; // [1..250]: free-list heads
    Integer FFree = BlockDataSize;
    TBlock* FRoot = nullptr;
    bool FEmpty = true;
    bool FSysGetMem = false;
    bool FThreadSafety = false;
    std::unique_ptr<std::mutex> FThreadSafetyCS;
    // Large buffers still held, so that none outlives the heap unfreed.
    std::unordered_set<void*> FLargeBufs;
};

// ---------------------------------------------------------------------------
// TSharedObject
//
// Reference-counted base of the objects record buffers hold by handle. The
// creator holds the first reference; Free drops one and destroys the object
// with the last. The count is atomic so that a value shared between a
// background fetch and the owning thread never loses a reference.

class TSharedObject : public TObject {
public:
    TSharedObject() = default;
    String ClassName() const override { return u"TSharedObject"; }

    Integer GetRefCount() const { return FRefCount.load(std::memory_order_relaxed); }
    void AddRef() { FRefCount.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; the last one releases the handle and destroys the
    // object. Callers test for nil themselves.
    void Free();
    void Release() { Free(); }

    // The handle record buffers store for the object (the object's address).
    void* GetGCHandle();
    // Exception "Invalid SharedObject" once the count has reached 0.
    void CheckValid() const;

    // A by-reference variant pointing at the object.
    Variant ToVariant();
    // Nil for Null or Empty; otherwise the object of a ToVariant value
    // (EVariantTypeCastError for a value of another kind).
    static TSharedObject* FromVariant(const Variant& Source);

    // Descendants that hold server resources give them up here.
    virtual void Disconnect() {}

protected:
    // Only Free destroys a shared object.
    ~TSharedObject() override;

private:
    std::atomic<Integer> FRefCount{1};
    void* FGCHandle = nullptr;
};
