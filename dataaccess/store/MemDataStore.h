// The in-memory record store: a TData whose records live in a doubly linked
// list of items from its own block manager. It keeps a position with BOF
// and EOF states, numbers the records that pass its filters, gives and
// resolves bookmarks, inserts, updates and deletes records, caches each
// item's filter answer, keeps its items sorted by IndexFieldNames and, with
// cached updates on, records changes for a later apply, commit or cancel.
//
// Sources: MemDataList.cpp (items, navigation, numbering, bookmarks,
// changes), MemDataSort.cpp (index field names, record comparison, sorting),
// MemDataCache.cpp (cached updates). The memory dataset drives a TMemData;
// server record sets derive from it and fetch rows into its blocks.
#pragma once

#include "store/MemData.h"

#include <memory>
#include <unordered_map>
#include <vector>

// One column of the store's sort order.
class TSortColumn {
public:
    TFieldDesc* FieldDesc = nullptr;
    bool DescendingOrder = false;
    TSortType SortType = stCaseSensitive;
};
using TSortColumns = std::vector<std::unique_ptr<TSortColumn>>;

// One entry of the cached-update list: a changed item, in the order of its
// first change.
struct TCacheItem {
    PItemHeader Item = nullptr;
    TCacheItem* Next = nullptr;
};

using TRecordNoCache = std::vector<PItemHeader>;

class TMemData : public TData {
public:
    TMemData();
    ~TMemData() override;
    String ClassName() const override { return u"TMemData"; }

    // ---- Life cycle
    void InitData() override;
    // Releases everything the items hold, then InitData.
    void FreeData() override;
    void InitFields() override;
    void ClearFields() override;
    void Reopen() override;
    // Reads more rows into the list (server record sets); false here.
    virtual bool Fetch(bool FetchBack);

    // ---- Item list
    PItemHeader GetFirstItem() const { return FirstItem; }
    PItemHeader GetLastItem() const { return LastItem; }
    PItemHeader GetCurrentItem() const { return CurrentItem; }
    TBlockManager* GetBlockMan() const { return BlockMan.get(); }
    Integer GetRowsFetched() const { return FRowsFetched; }
    void SetRowsFetched(Integer Value) { FRowsFetched = Value; }
    Integer GetRecordNoOffset() const { return FRecordNoOffset; }
    Integer GetRefreshIteration() const { return FRefreshIteration; }
    // A new item linked after the last, numbered after it.
    PItemHeader AddItem();
    // A new item before the current one (after the last at EOF, first at
    // BOF); numbered by the caller's renumbering.
    PItemHeader InsertItem();
    // Unlinks the item, releases its values and frees it. Nil is ignored.
    void DeleteItem(PItemHeader Item);

    // ---- Navigation
    bool GetEof() override;
    bool GetBof() override;
    void SetToBegin() override;
    void SetToEnd() override;
    void GetRecord(void* RecBuf) override;
    void GetNextRecord(void* RecBuf) override;
    void GetPriorRecord(void* RecBuf) override;
    void PutRecord(void* RecBuf) override;
    Integer GetRecordNo() override;
    Integer RecordNoOf(const TRecBookmark* Bookmark, Integer Shown) override;
    void SetRecordNo(Integer Value) override;
    // Builds the record-number cache when it is empty: the visible items in
    // list order. Count is its length.
    void PrepareRecNoCache(Integer& Count);
    const TRecordNoCache& GetRecordNoCache() const { return FRecordNoCache; }

    // ---- Bookmarks
    void GetBookmark(TRecBookmark* Bookmark) override;
    bool CurrentRecordGone() override { return CurrentItem && ItemGone(CurrentItem); }
    void SetToBookmark(TRecBookmark* Bookmark) override;
    bool BookmarkValid(TRecBookmark* Bookmark) override;
    // Whether a bookmark names its item: of this iteration, the item in use,
    // and its slot not given to another record since the bookmark was taken.
    bool BookmarkNamesItem(const TRecBookmark* Bookmark) const override;
    Integer CompareBookmarks(TRecBookmark* Bookmark1, TRecBookmark* Bookmark2) override;

    // ---- Changing records
    void AppendRecord(void* RecBuf) override;
    void InsertRecord(void* RecBuf) override;
    void UpdateRecord(void* RecBuf) override;
    void DeleteRecord() override;
    void AddRecord(void* RecBuf);
    void RemoveRecord();
    void RefreshRecord(void* RecBuf);
    // Lets the dataset compute its cached fields in every record from FItem
    // (default the first) through LItem (default the last).
    void UpdateCachedBuffer(PItemHeader FItem = nullptr, PItemHeader LItem = nullptr);

    // ---- Filtering
    // Whether an item is filtered out; the answer is cached in the item.
    bool OmitRecord(PItemHeader Item);
    void FilterUpdated() override;
    void ClearItemsOmittedStatus();
    void SetFilterItemTypes(TItemTypes Value) override;
    // Renumbering: Mode 0 after an insertion at Item, 1 after a deletion
    // next to Item (or after Item itself became filtered out), 2 the whole
    // list.
    void ReorderItems(PItemHeader Item, int Mode);
    // Numbers items a server record set has just linked in.
    void OrderItemsFrom(PItemHeader Item, bool NoCount = false, bool Backward = false);

    // ---- Sorting
    const String& GetIndexFieldNames() const { return FIndexFieldNames; }
    virtual void SetIndexFieldNames(const String& Value);
    const TSortColumns& GetIndexFields() const { return FIndexFields; }
    void InitIndexFields();
    void ClearIndexFields();
    virtual void SortItems();
    Integer CompareRecords(void* RecBuf1, void* RecBuf2);
    // Moves the current item towards its sorted place: Direction > 0 towards
    // the tail, < 0 towards the head.
    void MoveSortedItem(Integer Direction);
    // Exchanges the places of two items; Item1 stands before Item2.
    void ExchangeItems(PItemHeader Item1, PItemHeader Item2);

    // ---- Cached updates
    TItemStatus GetUpdateStatus() override;
    TUpdateRecAction GetUpdateResult() override;
    bool GetUpdatesPending() override;
    bool HasUpdatedOrDeletedRecords() override;
    void SetCacheRecBuf(void* NewBuf, void* OldBuf) override;
    void ApplyUpdates(TUpdateRecKinds UpdateRecKinds) override;
    void CommitUpdates() override;
    void CancelUpdates() override;
    void RestoreUpdates() override;
    void RevertRecord() override;
    void GetOldRecord(void* RecBuf) override;
    TCacheItem* GetCache() const { return Cache; }
    TCacheItem* GetLastCacheItem() const { return LastCacheItem; }
    void AddCacheItem(TCacheItem* Entry);
    void RemoveCacheItem(PItemHeader Item);

protected:
    virtual void InitItem(PItemHeader Item);
    // False while an item's record lacks values that a read of it cannot
    // bring in yet (a server record set filling its records later): the
    // filters then leave the item unjudged and visible, to be judged when
    // its values are there.
    virtual bool ItemValuesReady(PItemHeader /*Item*/) { return true; }
    // An item whose row the store found gone: it stays in the list, so that
    // a position or bookmark on it keeps its neighbours, but every road
    // leaves it out as a filter would.
    virtual bool ItemGone(PItemHeader /*Item*/) const { return false; }
    // Whether any item was found gone since the list was filled.
    virtual bool AnyItemGone() const { return false; }
    virtual void InitSortColumn(TSortColumn* SortColumn);

    void* ItemRecord(PItemHeader Item) const { return TBlockManager::GetRecordPtr(Item); }
    void ClearRecNoCache() { FRecordNoCache.clear(); }
    // The calculated scratch records, allocated on first need.
    void* CalcRecBuf();
    void* CalcRecBuf2();
    void FreeCalcRecBufs();

    // Moves Item (not necessarily the current one) towards its sorted place.
    // True when it moved.
    bool MoveItemSorted(PItemHeader Item, Integer Direction);

    // Cached-update helpers. Resort: move a reverted item to its sorted
    // place and renumber (CancelUpdates re-sorts once at the end instead).
    void RecordCachedUpdate(PItemHeader Item);
    void RecordCachedDelete();
    TCacheItem* FindCacheItem(PItemHeader Item) const;
    void RevertItem(PItemHeader Item, bool Resort);
    void RollbackItem(PItemHeader Item, bool Resort);
    void ReleaseRollback(PItemHeader Item);
    void NewRollback(PItemHeader Item);
    void ResetFilterState(PItemHeader Item) { Item->FilterResult = fsNotChecked; }

    TCacheItem* Cache = nullptr;
    TCacheItem* LastCacheItem = nullptr;
    Integer FRefreshIteration = 0;
    String FIndexFieldNames;
    TSortColumns FIndexFields;
    void* FCalcRecBuf = nullptr;
    void* FCalcRecBuf2 = nullptr;
    TRecordNoCache FRecordNoCache;
    Integer FRowsFetched = 0;
    PItemHeader FirstItem = nullptr;
    PItemHeader LastItem = nullptr;
    PItemHeader CurrentItem = nullptr;
    std::unique_ptr<TBlockManager> BlockMan;

    // Takes an item from the block manager for a record or a rollback copy,
    // stamping a slot that a deleted record gave back (see FSlotStamps).
    PItemHeader TakeItem();

private:
    // Whether the item of a bookmark of this iteration is still in use.
    bool ItemInUse(PItemHeader Item) const;
    void FreeCacheList();

    // A deleted record's slot goes back to the free list and may hold the
    // next record: bookmarks carry a stamp (in RefreshIteration) so that one
    // taken before the slot's reuse does not resolve to the newcomer. The
    // stamps of an iteration run from FRefreshIteration to FBookmarkStamp,
    // taken from the shared counter; FSlotStamps holds the slots of deleted
    // records (0 while free, else the stamp at which they were given out
    // again). Both start afresh with each iteration.
    Integer FBookmarkStamp = 0;
    std::unordered_map<PItemHeader, Integer> FSlotStamps;
};
