// The in-memory record store's item list: life cycle, navigation with BOF
// and EOF, the per-item filter answer, record numbering, the record-number
// cache, bookmarks and the insert, update and delete operations (their
// cached-update branches are in MemDataCache.cpp).
//
// Numbering: an item's record number is its Order plus FRecordNoOffset.
// Filtered-out items have Order 0. A change in the first half of the list
// renumbers the items before it and moves the offset; a change in the
// second half renumbers the items after it. Either way only the shorter
// side is walked.

#include "store/MemDataFilter.h"
#include "store/MemDataStore.h"

#include "rtl/StrUtils.h"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Generation of item lists, shared by every store of the process: a
// bookmark names an item only within the generation it was taken in.
std::atomic<Integer> RefreshIterationCounter{1};

Int64 Distance(Int64 A, Int64 B)
{
    return A > B ? A - B : B - A;
}

} // namespace

// ---------------------------------------------------------------------------
// Life cycle

TMemData::TMemData() : BlockMan(std::make_unique<TBlockManager>())
{
    TMemData::InitData();
}

TMemData::~TMemData()
{
    // TData's destructor reaches only TData's own FreeData: the items and
    // what they hold are released here, while the block manager lives.
    try {
        Close();
    }
    catch (...) {
        // A destructor cannot report; the data is freed below.
    }
    FreeData();
    ClearIndexFields();
}

void TMemData::InitData()
{
    TData::InitData();
    Cache = nullptr;
    LastCacheItem = nullptr;
    FirstItem = nullptr;
    LastItem = nullptr;
    CurrentItem = nullptr;
    FRowsFetched = 0;
    FRefreshIteration = ++RefreshIterationCounter;
    FBookmarkStamp = FRefreshIteration;
    FSlotStamps.clear();
    ClearRecNoCache();
}

void TMemData::FreeData()
{
    // Heap strings need no visit when the heap is cleared as a whole; large
    // heap buffers and objects (blobs, variants) must be released one by one.
    bool visit;
    if (FStringHeap->GetSysGetMem())
        visit = FHasComplexFields;
    else {
        visit = false;
        for (Integer i = 0; i < FFields.GetCount() && !visit; ++i) {
            TFieldDesc* f = FFields[i];
            const Word t = f->GetDataType();
            if (f->GetIsComplex() && t != dtExtAStr && t != dtExtWStr && t != dtExtVarBytes)
                visit = true;
        }
        if (visit)
            FStringHeap->Clear();
    }
    if (visit) {
        for (PItemHeader item = FirstItem; item; item = item->Next)
            FreeComplexFields(ItemRecord(item), true);
        for (TCacheItem* entry = Cache; entry; entry = entry->Next)
            if (entry->Item->Rollback)
                FreeComplexFields(ItemRecord(entry->Item->Rollback), true);
    }
    FreeCacheList();
    FStringHeap->Clear();
    BlockMan->FreeAllBlocks();
    InitData();
}

void TMemData::FreeCacheList()
{
    while (Cache) {
        TCacheItem* next = Cache->Next;
        delete Cache;
        Cache = next;
    }
    LastCacheItem = nullptr;
}

void TMemData::InitFields()
{
    TData::InitFields();
    BlockMan->SetRecordSize(FRecordSize);
    InitIndexFields();
}

void TMemData::ClearFields()
{
    ClearIndexFields();
    TData::ClearFields();
}

void TMemData::Reopen()
{
    TData::Reopen();
    ClearRecNoCache();
    if (HasFilter())
        FilterUpdated();
    if (!FIndexFields.empty())
        SortItems();
}

bool TMemData::Fetch(bool /*FetchBack*/)
{
    return false;
}

void TMemData::InitItem(PItemHeader Item)
{
    Item->Rollback = nullptr;
    Item->Status = isUnmodified;
    Item->UpdateResult = urNone;
    Item->Order = 0;
    Item->FilterResult = fsNotChecked;
    Item->RefCount = 0;
}

void* TMemData::CalcRecBuf()
{
    if (!FCalcRecBuf)
        FCalcRecBuf = std::calloc(1, static_cast<std::size_t>(FRecordSize) + FCalcRecordSize);
    return FCalcRecBuf;
}

void* TMemData::CalcRecBuf2()
{
    if (!FCalcRecBuf2)
        FCalcRecBuf2 = std::calloc(1, static_cast<std::size_t>(FRecordSize) + FCalcRecordSize);
    return FCalcRecBuf2;
}

void TMemData::FreeCalcRecBufs()
{
    std::free(FCalcRecBuf);
    std::free(FCalcRecBuf2);
    FCalcRecBuf = nullptr;
    FCalcRecBuf2 = nullptr;
}

// ---------------------------------------------------------------------------
// Item list

PItemHeader TMemData::TakeItem()
{
    PItemHeader item = BlockMan->AllocItem();
    const auto slot = FSlotStamps.find(item);
    if (slot != FSlotStamps.end()) {
        FBookmarkStamp = ++RefreshIterationCounter;
        slot->second = FBookmarkStamp;
    }
    return item;
}

PItemHeader TMemData::AddItem()
{
    PItemHeader item = TakeItem();
    InitItem(item);
    item->Prev = LastItem;
    item->Next = nullptr;
    if (LastItem) {
        LastItem->Next = item;
        item->Order = LastItem->Order + 1;
    }
    else {
        FirstItem = item;
        item->Order = 1;
    }
    LastItem = item;
    return item;
}

PItemHeader TMemData::InsertItem()
{
    if (GetEof())
        return AddItem();
    if (GetBof())
        // An insert into an empty view goes before every record, hidden or
        // gone ones too, as it does in the dataset without smart fetch.
        CurrentItem = FirstItem;
    else if (CurrentItem && ItemGone(CurrentItem)) {
        // A record whose row is gone stands for the record that has its
        // number: the next one shown, past the last the last one. The new
        // record goes where an insert from that one puts it, not into the
        // gone record's slot, which a filter may place far from both. With
        // no record shown the view is empty to the dataset without smart
        // fetch, and so is the place.
        PItemHeader beside = CurrentItem->Next;
        while (beside && OmitRecord(beside))
            beside = beside->Next;
        if (!beside)
            for (beside = CurrentItem->Prev; beside && OmitRecord(beside);)
                beside = beside->Prev;
        CurrentItem = beside ? beside : FirstItem;
    }
    if (!CurrentItem)
        return AddItem();
    PItemHeader item = TakeItem();
    InitItem(item);
    item->Next = CurrentItem;
    item->Prev = CurrentItem->Prev;
    if (CurrentItem->Prev)
        CurrentItem->Prev->Next = item;
    else
        FirstItem = item;
    CurrentItem->Prev = item;
    return item;
}

void TMemData::DeleteItem(PItemHeader Item)
{
    if (!Item)
        return;
    assert(Item->Flag == ItemInUseFlag);
    ClearRecNoCache();
    PItemHeader prev = Item->Prev;
    PItemHeader next = Item->Next;
    if (prev)
        prev->Next = next;
    else
        FirstItem = next;
    if (next)
        next->Prev = prev;
    else
        LastItem = prev;
    if (CurrentItem == Item)
        CurrentItem = next ? next : prev;
    if (!FirstItem) {
        CurrentItem = nullptr;
        FBOF = true;
        FEOF = true;
    }
    // An item leaves the list only through here: its rollback copy and its
    // values go with it.
    if (Item->Rollback)
        ReleaseRollback(Item);
    FreeComplexFields(ItemRecord(Item), true);
    BlockMan->FreeItem(Item);
    FSlotStamps[Item] = 0;
}

// ---------------------------------------------------------------------------
// Navigation

bool TMemData::GetBof()
{
    return !CurrentItem && FBOF;
}

bool TMemData::GetEof()
{
    return !CurrentItem && FEOF;
}

void TMemData::SetToBegin()
{
    CurrentItem = nullptr;
    FBOF = true;
    if (FirstItem)
        FEOF = false;
}

void TMemData::SetToEnd()
{
    CurrentItem = nullptr;
    FEOF = true;
    if (FirstItem)
        FBOF = false;
}

void TMemData::GetNextRecord(void* RecBuf)
{
    if (GetEof())
        return;
    PItemHeader item;
    if (GetBof()) {
        FBOF = false;
        item = FirstItem;
    }
    else
        item = CurrentItem ? CurrentItem->Next : FirstItem;
    while (item && OmitRecord(item))
        item = item->Next;
    CurrentItem = item;
    if (!item) {
        FEOF = true;
        return;
    }
    // On a record neither end flag may linger for a later move to report.
    FBOF = false;
    FEOF = false;
    if (RecBuf)
        GetRecord(RecBuf);
}

void TMemData::GetPriorRecord(void* RecBuf)
{
    if (GetBof())
        return;
    PItemHeader item;
    if (GetEof()) {
        FEOF = false;
        item = LastItem;
    }
    else
        item = CurrentItem ? CurrentItem->Prev : LastItem;
    while (item && OmitRecord(item))
        item = item->Prev;
    CurrentItem = item;
    if (!item) {
        FBOF = true;
        return;
    }
    FBOF = false;
    FEOF = false;
    if (RecBuf)
        GetRecord(RecBuf);
}

void TMemData::GetRecord(void* RecBuf)
{
    if (GetBof() || GetEof())
        return;
    if (CurrentItem && !OmitRecord(CurrentItem))
        BlockMan->GetRecord(CurrentItem, RecBuf);
    else
        GetNextRecord(RecBuf);
}

void TMemData::PutRecord(void* RecBuf)
{
    assert(CurrentItem);
    ClearRecNoCache();
    CurrentItem->FilterResult = fsNotChecked;
    BlockMan->PutRecord(CurrentItem, RecBuf);
}

Integer TMemData::GetRecordNo()
{
    if (!CurrentItem)
        return 0;
    return CurrentItem->Order + FRecordNoOffset;
}

// A record shown before a fetch found rows before it gone has moved up by
// as many places: its number is read from its item, which the fetch
// renumbered, rather than kept from the moment it was shown.
Integer TMemData::RecordNoOf(const TRecBookmark* Bookmark, Integer Shown)
{
    if (!AnyItemGone() || !BookmarkNamesItem(Bookmark))
        return Shown;
    // Copied out: the bookmark is packed, its members unaligned.
    const PItemHeader item = Bookmark->Item;
    if (!ItemGone(item)) {
        if (item->FilterResult != fsNotOmitted)
            return Shown;
        return item->Order + FRecordNoOffset;
    }
    // A record whose row is gone has no number of its own: it has the one
    // of its place, which the next record shown now holds, and past the
    // last record the count; never a number beyond the records.
    for (PItemHeader next = item->Next; next; next = next->Next)
        if (!OmitRecord(next))
            return next->Order + FRecordNoOffset;
    return FRecordCount;
}

void TMemData::SetRecordNo(Integer Value)
{
    if (!FirstItem || Value <= 0)
        return;
    if (!FRecordNoCache.empty()) {
        // A number beyond the records leaves the position as it is.
        if (static_cast<std::size_t>(Value) <= FRecordNoCache.size()) {
            CurrentItem = FRecordNoCache[static_cast<std::size_t>(Value) - 1];
            FBOF = false;
            FEOF = false;
        }
        return;
    }

    auto recNo = [this](PItemHeader Item) { return static_cast<Int64>(Item->Order) + FRecordNoOffset; };
    // A record left out (its row found gone while the dataset stood on it)
    // has no number to count from: the search starts at the head.
    PItemHeader start = CurrentItem && !OmitRecord(CurrentItem) ? CurrentItem : FirstItem;
    // Visible items only: a filtered-out item's Order 0 plus the offset may
    // equal any number.
    PItemHeader last = LastItem;
    while (last && OmitRecord(last))
        last = last->Prev;
    if (!last)
        return;

    PItemHeader item;
    bool forward;
    const Int64 dLast = Distance(recNo(last), Value), dStart = Distance(recNo(start), Value);
    if (dLast > Value && dStart > Value) {
        item = FirstItem;
        forward = true;
    }
    else {
        item = dLast < dStart ? last : start;
        forward = recNo(item) < Value;
    }
    while (item) {
        if (!OmitRecord(item) && recNo(item) == Value) {
            CurrentItem = item;
            FBOF = false;
            FEOF = false;
            return;
        }
        if (forward) {
            if (!item->Next && !Fetch(false))
                return;
            item = item->Next;
        }
        else
            item = item->Prev;
    }
}

void TMemData::PrepareRecNoCache(Integer& Count)
{
    if (FRecordNoCache.empty()) {
        FRecordNoCache.reserve(static_cast<std::size_t>(FRecordCount > 0 ? FRecordCount : 0));
        // Items whose filter answer is not known yet are asked now: leaving
        // them out would shift every record number after them.
        for (PItemHeader item = FirstItem; item; item = item->Next)
            if (!OmitRecord(item))
                FRecordNoCache.push_back(item);
    }
    Count = static_cast<Integer>(FRecordNoCache.size());
}

// ---------------------------------------------------------------------------
// Bookmarks

bool TMemData::ItemInUse(PItemHeader Item) const
{
    // The block manager keeps every block of its own until all blocks are
    // freed, and freeing all blocks starts a new refresh iteration; an item
    // of the current iteration therefore always lies in live memory, and
    // its flag tells whether it is still in use.
    return Item && Item->Flag == ItemInUseFlag;
}

bool TMemData::BookmarkNamesItem(const TRecBookmark* Bookmark) const
{
    if (!Bookmark)
        return false;
    // Copied out: the bookmark is packed, its members unaligned.
    const Integer stamp = Bookmark->RefreshIteration;
    const PItemHeader item = Bookmark->Item;
    if (stamp < FRefreshIteration || stamp > FBookmarkStamp || !ItemInUse(item))
        return false;
    const auto slot = FSlotStamps.find(item);
    return slot == FSlotStamps.end() || slot->second <= stamp;
}

void TMemData::GetBookmark(TRecBookmark* Bookmark)
{
    Bookmark->RefreshIteration = FBookmarkStamp;
    Bookmark->Item = CurrentItem;
    Bookmark->Order = CurrentItem ? GetRecordNo() : -1;
}

void TMemData::SetToBookmark(TRecBookmark* Bookmark)
{
    if (BookmarkNamesItem(Bookmark)) {
        CurrentItem = Bookmark->Item;
        FBOF = false;
        FEOF = false;
        return;
    }
    TData::SetToBookmark(Bookmark);
}

bool TMemData::BookmarkValid(TRecBookmark* Bookmark)
{
    if (!Bookmark)
        return false;
    const bool live = BookmarkNamesItem(Bookmark);
    bool valid = (Bookmark->Order != -1 && Bookmark->Order <= FRecordCount) ||
                 (live && Bookmark->Item->Order != -1 && Bookmark->Item->Order <= FRecordCount);
    if (valid && HasFilter())
        valid = live && !OmitRecord(Bookmark->Item);
    return valid;
}

Integer TMemData::CompareBookmarks(TRecBookmark* Bookmark1, TRecBookmark* Bookmark2)
{
    if (BookmarkNamesItem(Bookmark1) && BookmarkNamesItem(Bookmark2)) {
        if (Bookmark1->Item == Bookmark2->Item)
            return 0;
        const Integer o1 = Bookmark1->Item->Order, o2 = Bookmark2->Item->Order;
        return o1 < o2 ? -1 : o1 > o2 ? 1 : 0;
    }
    return TData::CompareBookmarks(Bookmark1, Bookmark2);
}

// ---------------------------------------------------------------------------
// Changing records

void TMemData::AppendRecord(void* RecBuf)
{
    SetToEnd();
    InsertRecord(RecBuf);
}

void TMemData::InsertRecord(void* RecBuf)
{
    if (!FCachedUpdates)
        InternalAppend(RecBuf);
    AddRecord(RecBuf);
    if (FCachedUpdates && !FLocalUpdate)
        AddCacheItem(new TCacheItem{CurrentItem, nullptr});
}

void TMemData::AddRecord(void* RecBuf)
{
    PItemHeader before = CurrentItem;
    PItemHeader item = InsertItem();
    // A gone record has no values to sort against: the record the new one
    // went before in its place has.
    if (before && ItemGone(before))
        before = item->Next;
    CurrentItem = item;
    FBOF = false;
    FEOF = false;
    PutRecord(RecBuf);
    if (FHasBlobFields) {
        for (Integer i = 0; i < FFields.GetCount(); ++i) {
            TFieldDesc* f = FFields[i];
            if (f->GetIsBlob() && !f->GetHasParent() && f->GetFieldDescKind() != fdkCalculated)
                if (TBlob* blob = GetBlob(f, RecBuf))
                    blob->Commit();
        }
    }
    if (!FIndexFields.empty()) {
        // Against the item the new one was inserted before. Without one the
        // new item stands at an end of the list and can only move inwards.
        Integer direction;
        if (before)
            direction = CompareRecords(RecBuf, ItemRecord(before));
        else
            direction = item == LastItem ? -1 : 1;
        MoveSortedItem(direction);
    }
    if (FCachedUpdates && !FLocalUpdate) {
        item->Status = isAppended;
        item->UpdateResult = urNone;
    }
    // A record the filters hide takes no number and shifts none.
    if (OmitRecord(item)) {
        ClearRecNoCache();
        item->Order = 0;
        return;
    }
    ++FRecordCount;
    ReorderItems(item, 0);
}

void TMemData::UpdateRecord(void* RecBuf)
{
    assert(CurrentItem);
    PItemHeader item = CurrentItem;
    if (!FCachedUpdates)
        InternalUpdate(RecBuf);
    else if (!FLocalUpdate)
        RecordCachedUpdate(item);
    Integer cmp = 0;
    if (!FIndexFields.empty())
        cmp = CompareRecords(RecBuf, ItemRecord(item));
    const bool wasOmitted = OmitRecord(item);
    PutRecord(RecBuf);
    const bool omitted = OmitRecord(item);
    if (cmp != 0) {
        MoveSortedItem(cmp);
        ReorderItems(nullptr, 2);
    }
    else if (omitted != wasOmitted) {
        // The change moved the record into or out of the filter: numbers
        // around it shift as for a deletion or an insertion.
        if (omitted) {
            --FRecordCount;
            ReorderItems(item, 1);
        }
        else {
            ++FRecordCount;
            ReorderItems(item, 0);
        }
    }
}

void TMemData::DeleteRecord()
{
    if (!CurrentItem)
        return;
    if (CurrentItem == LastItem)
        Fetch(false);
    if (!FCachedUpdates) {
        InternalDelete();
        RemoveRecord();
    }
    else if (FLocalUpdate)
        RemoveRecord();
    else
        RecordCachedDelete();
}

void TMemData::RemoveRecord()
{
    PItemHeader item = CurrentItem;
    if (!item)
        return;
    // Reverting a cached insert removes the item already (and renumbers).
    const bool revertRemoves = FCachedUpdates && item->Status == isAppended && FindCacheItem(item);
    if (FCachedUpdates)
        RevertRecord();
    if (revertRemoves)
        return;
    const bool visible = !OmitRecord(item);
    DeleteItem(item);
    // Removing a hidden record shifts no number.
    if (visible) {
        --FRecordCount;
        ReorderItems(CurrentItem, 1);
    }
}

void TMemData::RefreshRecord(void* RecBuf)
{
    assert(CurrentItem);
    RemoveCacheItem(CurrentItem);
    CurrentItem->Status = isUnmodified;
    CurrentItem->UpdateResult = urNone;
    PutRecord(RecBuf);
}

void TMemData::UpdateCachedBuffer(PItemHeader FItem, PItemHeader LItem)
{
    if (!FOnGetCachedBuffer || FCalcRecordSize > 0)
        return;
    PItemHeader item = FItem ? FItem : FirstItem;
    PItemHeader last = LItem ? LItem : LastItem;
    for (; item; item = item->Next) {
        FOnGetCachedBuffer(ItemRecord(item), nullptr);
        if (item == last)
            break;
    }
}

// ---------------------------------------------------------------------------
// Filtering and numbering

bool TMemData::OmitRecord(PItemHeader Item)
{
    if (!Item)
        return true;
    if (Item->FilterResult != fsNotChecked)
        return Item->FilterResult == fsOmitted;
    bool omit;
    if ((FCachedUpdates && !FFilterItemTypes.Contains(Item->Status)) || ItemGone(Item))
        omit = true;
    else if (!ItemValuesReady(Item))
        return false;
    else {
        void* const rec = ItemRecord(Item);
        const bool scratch =
            FCalcRecordSize > 0 &&
            (FFilterFunc || FFilterMDFunc || (FilterExpression && FilterExpression->UseCalculatedFields));
        // A field read of the record under test may fetch its block, and the
        // fetch judges the block's other records here again. Such a nested
        // test works on a scratch record of its own and puts the outer
        // record back for the operands still to come; no test in progress
        // leaves no record under test.
        std::unique_ptr<void, decltype(&std::free)> ownScratch(nullptr, &std::free);
        void* test = rec;
        if (scratch && FilterRecBuf == nullptr)
            test = CalcRecBuf();
        else if (scratch) {
            ownScratch.reset(std::calloc(1, static_cast<std::size_t>(FRecordSize) + FCalcRecordSize));
            if (!ownScratch)
                throw std::bad_alloc();
            test = ownScratch.get();
        }
        struct RecordUnderTest {
            void*& Slot;
            void* const Outer;
            RecordUnderTest(void*& S, void* Rec) : Slot(S), Outer(S) { Slot = Rec; }
            ~RecordUnderTest() { Slot = Outer; }
        } underTest(FilterRecBuf, test);
        bool pass = false;
        try {
            if (scratch && FOnGetCachedBuffer)
                FOnGetCachedBuffer(test, rec);
            else if (scratch)
                std::memcpy(test, rec, static_cast<std::size_t>(FRecordSize));
            pass = (!FFilterFunc || FFilterFunc(test)) && (!FFilterMDFunc || FFilterMDFunc(test)) &&
                   (!FilterExpression || EvalFilterExpression(FilterExpression)) &&
                   (!FFilterRangeFunc || FFilterRangeFunc(test));
        }
        catch (...) {
            // A copy of the record (one with calculated fields) that a read
            // finds gone raises where the store's own record reads empty:
            // either way a gone row is passed over, whatever the reader
            // made of it. Anything else is the caller's.
            if (!ItemGone(Item))
                throw;
        }
        // Reading the record may have found its row gone.
        omit = !pass || ItemGone(Item);
    }
    Item->FilterResult = omit ? fsOmitted : fsNotOmitted;
    return omit;
}

void TMemData::FilterUpdated()
{
    ClearItemsOmittedStatus();
    ReorderItems(nullptr, 2);
    FEOF = FRecordCount == 0;
    // With nothing left to show there is no record to stand on: the store
    // is at its end.
    if (FRecordCount == 0)
        CurrentItem = nullptr;
}

void TMemData::ClearItemsOmittedStatus()
{
    ClearRecNoCache();
    for (PItemHeader item = FirstItem; item; item = item->Next)
        item->FilterResult = fsNotChecked;
}

void TMemData::SetFilterItemTypes(TItemTypes Value)
{
    if (Value == FFilterItemTypes)
        return;
    FFilterItemTypes = Value;
    if (FActive)
        FilterUpdated();
}

void TMemData::ReorderItems(PItemHeader Item, int Mode)
{
    ClearRecNoCache();
    Integer next;
    if (Mode == 2) {
        Item = FirstItem;
        if (!Item) {
            FRecordCount = 0;
            FRecordNoOffset = 0;
            return;
        }
        next = 1;
        FRecordNoOffset = 0;
    }
    else {
        if (!Item)
            return;
        PItemHeader neighbour = Item->Next ? Item->Next : Item->Prev;
        if (!neighbour) {
            Item->Order = OmitRecord(Item) ? 0 : 1;
            FRecordNoOffset = 0;
            return;
        }
        const Int64 reference = neighbour->Order;
        if (reference <= (static_cast<Int64>(FRecordCount) + FRecordNoOffset) / 2) {
            // First half: number backwards towards the head.
            PItemHeader after = Item->Next;
            while (after && OmitRecord(after))
                after = after->Next;
            if (after) {
                next = after->Order - 1;
                FRecordNoOffset += Mode == 0 ? 1 : -1;
            }
            else {
                next = FRecordCount;
                FRecordNoOffset = 0;
            }
            for (PItemHeader item = Item; item; item = item->Prev) {
                if (OmitRecord(item))
                    item->Order = 0;
                else
                    item->Order = next--;
            }
            return;
        }
        PItemHeader before = Item->Prev;
        while (before && OmitRecord(before))
            before = before->Prev;
        if (before)
            next = before->Order + 1;
        else {
            next = 1;
            FRecordNoOffset = 0;
        }
    }
    for (PItemHeader item = Item; item; item = item->Next) {
        if (OmitRecord(item))
            item->Order = 0;
        else
            item->Order = next++;
    }
    if (Mode == 2)
        FRecordCount = next - 1;
}

void TMemData::OrderItemsFrom(PItemHeader Item, bool NoCount, bool Backward)
{
    if (!Item)
        return;
    ClearRecNoCache();
    if (Backward) {
        Integer next = Item->Order;
        for (PItemHeader item = Item; item; item = item->Prev) {
            if (OmitRecord(item))
                item->Order = 0;
            else
                item->Order = next--;
        }
        return;
    }
    PItemHeader before = Item->Prev;
    while (before && OmitRecord(before))
        before = before->Prev;
    Integer next = before ? before->Order + 1 : 1;
    for (PItemHeader item = Item; item; item = item->Next) {
        if (OmitRecord(item)) {
            item->Order = 0;
            continue;
        }
        item->Order = next++;
        if (!NoCount)
            ++FRecordCount;
    }
}
