// Cached updates of the in-memory record store. With CachedUpdates on (and
// LocalUpdate off) inserts, updates and deletes are not passed on at once:
// each changed item is marked with a status, keeps its values before the
// first change in a rollback item, and gets one entry in the cache list in
// the order of its first change. ApplyUpdates hands the entries to the
// apply handler; CommitUpdates drops the bookkeeping of applied entries;
// RevertRecord and CancelUpdates give the old values back.
//
// The rollback item is the baseline a later apply, cancel or revert works
// from, so it moves forward only when the server has taken the change
// (UpdateResult urApplied): a failed, skipped or retried entry keeps the
// values it had before its first change.

#include "store/MemDataStore.h"

#include <cassert>
#include <cstdlib>
#include <exception>
#include <memory>

namespace {

// The item holding a record's values before its cached change. (Read into
// a local: the headers are packed, so no reference to a member may be
// formed.)
PItemHeader OldValuesOf(PItemHeader Item)
{
    const PItemHeader rollback = Item->Rollback;
    return rollback ? rollback : Item;
}

} // namespace

// ---------------------------------------------------------------------------
// Cache list and rollback items

void TMemData::AddCacheItem(TCacheItem* Entry)
{
    assert(Entry && !Entry->Next);
    if (LastCacheItem)
        LastCacheItem->Next = Entry;
    else
        Cache = Entry;
    LastCacheItem = Entry;
}

TCacheItem* TMemData::FindCacheItem(PItemHeader Item) const
{
    for (TCacheItem* entry = Cache; entry; entry = entry->Next)
        if (entry->Item == Item)
            return entry;
    return nullptr;
}

void TMemData::RemoveCacheItem(PItemHeader Item)
{
    if (!Item)
        return;
    TCacheItem* prev = nullptr;
    for (TCacheItem* entry = Cache; entry; prev = entry, entry = entry->Next) {
        if (entry->Item != Item)
            continue;
        if (prev)
            prev->Next = entry->Next;
        else
            Cache = entry->Next;
        if (LastCacheItem == entry)
            LastCacheItem = prev;
        delete entry;
        return;
    }
}

void TMemData::NewRollback(PItemHeader Item)
{
    assert(!Item->Rollback);
    PItemHeader rollback = TakeItem();
    InitItem(rollback);
    Item->Rollback = rollback;
    BlockMan->CopyRecord(Item, rollback);
    AddRefComplexFields(ItemRecord(rollback), false);
}

void TMemData::ReleaseRollback(PItemHeader Item)
{
    PItemHeader rollback = Item->Rollback;
    if (!rollback)
        return;
    FreeComplexFields(ItemRecord(rollback), true);
    BlockMan->FreeItem(rollback);
    Item->Rollback = nullptr;
}

// ---------------------------------------------------------------------------
// Recording changes

void TMemData::RecordCachedUpdate(PItemHeader Item)
{
    if (Item->Status == isUnmodified)
        AddCacheItem(new TCacheItem{Item, nullptr});
    if (!(Item->Status == isAppended && Item->UpdateResult != urApplied)) {
        Item->Status = isUpdated;
        if (!Item->Rollback) {
            NewRollback(Item);
            // A blob changed in this edit is shared by the stored record and
            // the new rollback copy, and holds its old data as its own
            // rollback: that old data moves to a blob of the rollback record,
            // and the live blob keeps only the new data.
            void* rollbackRec = ItemRecord(Item->Rollback);
            for (Integer i = 0; FHasBlobFields && i < FFields.GetCount(); ++i) {
                TFieldDesc* f = FFields[i];
                if (!f->GetIsBlob() || f->GetHasParent() || f->GetFieldDescKind() == fdkCalculated)
                    continue;
                TBlob* live = GetBlob(f, ItemRecord(Item));
                if (!live || GetBlob(f, rollbackRec) != live || !live->CanRollback())
                    continue;
                TBlob* old = live->Clone(true);
                SetObject(f, rollbackRec, old);
                live->Commit();
                live->Free();
            }
        }
    }
    Item->UpdateResult = urNone;
}

void TMemData::RecordCachedDelete()
{
    PItemHeader item = CurrentItem;
    assert(item);
    const bool visible = !OmitRecord(item);
    switch (item->Status) {
    case isDeleted:
        return;
    case isUnmodified:
        AddCacheItem(new TCacheItem{item, nullptr});
        item->Status = isDeleted;
        item->UpdateResult = urNone;
        break;
    case isUpdated:
    case isAppended:
        if (item->Status == isAppended && item->UpdateResult != urApplied) {
            // Never reached the server: the insert simply disappears.
            RemoveCacheItem(item);
            DeleteItem(item);
            if (visible) {
                --FRecordCount;
                ReorderItems(CurrentItem, 1);
            }
            return;
        }
        {
            PItemHeader succ = item->Next, pred = item->Prev;
            if (item->Status == isUpdated && item->Rollback)
                RollbackItem(item, true);
            item->Status = isDeleted;
            item->UpdateResult = urNone;
            item->Order = 0;
            if (succ)
                CurrentItem = succ->Prev ? succ->Prev : FirstItem;
            else
                CurrentItem = pred ? pred->Next : LastItem;
        }
        break;
    }
    ResetFilterState(item);
    ClearRecNoCache();
    if (visible) {
        --FRecordCount;
        // The deleted item stays in the list, hidden: numbered as removed.
        ReorderItems(item, 1);
    }
}

// ---------------------------------------------------------------------------
// Revert and cancel

void TMemData::RollbackItem(PItemHeader Item, bool Resort)
{
    PItemHeader rollback = Item->Rollback;
    assert(rollback);
    void* rec = ItemRecord(Item);
    void* rollbackRec = ItemRecord(rollback);
    // Open record buffers may share the live blob: it takes the old data
    // back rather than being replaced.
    for (Integer i = 0; FHasBlobFields && i < FFields.GetCount(); ++i) {
        TFieldDesc* f = FFields[i];
        if (!f->GetIsBlob() || f->GetHasParent() || f->GetFieldDescKind() == fdkCalculated)
            continue;
        TBlob* live = GetBlob(f, rec);
        TBlob* old = GetBlob(f, rollbackRec);
        if (!live || !old || live == old)
            continue;
        live->AddRef();
        live->SetData(old->GetData());
        SetObject(f, rollbackRec, live);
        old->Free();
    }
    const Integer cmp = FIndexFields.empty() ? 0 : CompareRecords(rollbackRec, rec);
    FreeComplexFields(rec, true);
    BlockMan->CopyRecord(rollback, Item);
    BlockMan->FreeItem(rollback);
    Item->Rollback = nullptr;
    ResetFilterState(Item);
    ClearRecNoCache();
    if (Resort && cmp != 0 && MoveItemSorted(Item, cmp))
        ReorderItems(nullptr, 2);
}

void TMemData::RevertItem(PItemHeader Item, bool Resort)
{
    switch (Item->Status) {
    case isUnmodified:
        Item->UpdateResult = urNone;
        ResetFilterState(Item);
        break;
    case isUpdated:
        if (Item->Rollback)
            RollbackItem(Item, Resort);
        Item->Status = isUnmodified;
        Item->UpdateResult = urNone;
        ResetFilterState(Item);
        break;
    case isAppended: {
        const bool visible = !OmitRecord(Item);
        DeleteItem(Item);
        if (visible)
            --FRecordCount;
        break;
    }
    case isDeleted:
        Item->Status = isUnmodified;
        Item->UpdateResult = urNone;
        ResetFilterState(Item);
        if (!OmitRecord(Item))
            ++FRecordCount;
        break;
    }
    DoCacheChanged();
}

void TMemData::RevertRecord()
{
    PItemHeader item = CurrentItem;
    if (!item)
        return;
    TCacheItem* prev = nullptr;
    TCacheItem* entry = Cache;
    while (entry && entry->Item != item) {
        prev = entry;
        entry = entry->Next;
    }
    if (!entry)
        return;
    if (prev)
        prev->Next = entry->Next;
    else
        Cache = entry->Next;
    if (LastCacheItem == entry)
        LastCacheItem = prev;
    std::unique_ptr<TCacheItem> owned(entry);
    RevertItem(item, true);
    // The record came back, went away or changed its filter answer: the
    // numbers around it must follow.
    ReorderItems(nullptr, 2);
}

void TMemData::CancelUpdates()
{
    if (!Cache)
        return;
    DoCacheCanceled();
    while (Cache) {
        std::unique_ptr<TCacheItem> entry(Cache);
        Cache = entry->Next;
        RevertItem(entry->Item, false);
    }
    LastCacheItem = nullptr;
    // Every reverted record returns to its sorted place, not only the
    // current one.
    if (!FIndexFields.empty() && FirstItem)
        SortItems();
    else
        ReorderItems(nullptr, 2);
}

void TMemData::RestoreUpdates()
{
    if (!FCachedUpdates)
        return;
    for (TCacheItem* entry = Cache; entry; entry = entry->Next)
        entry->Item->UpdateResult = urNone;
}

// ---------------------------------------------------------------------------
// State

TItemStatus TMemData::GetUpdateStatus()
{
    return CurrentItem ? CurrentItem->Status : isUnmodified;
}

TUpdateRecAction TMemData::GetUpdateResult()
{
    return CurrentItem ? CurrentItem->UpdateResult : urNone;
}

bool TMemData::GetUpdatesPending()
{
    for (TCacheItem* entry = Cache; entry; entry = entry->Next)
        if (entry->Item->UpdateResult != urApplied)
            return true;
    return false;
}

bool TMemData::HasUpdatedOrDeletedRecords()
{
    for (TCacheItem* entry = Cache; entry; entry = entry->Next) {
        const PItemHeader item = entry->Item;
        if ((item->Status == isUpdated || item->Status == isDeleted) && item->UpdateResult != urApplied)
            return true;
    }
    return false;
}

void TMemData::SetCacheRecBuf(void* NewBuf, void* OldBuf)
{
    FNewCacheRecBuf = NewBuf;
    FOldCacheRecBuf = OldBuf;
}

void TMemData::GetOldRecord(void* RecBuf)
{
    if (GetBof() || GetEof() || !CurrentItem)
        return;
    if (OmitRecord(CurrentItem)) {
        GetNextRecord(RecBuf);
        if (!CurrentItem)
            return;
    }
    BlockMan->GetRecord(OldValuesOf(CurrentItem), RecBuf);
}

// ---------------------------------------------------------------------------
// Apply and commit

void TMemData::ApplyUpdates(TUpdateRecKinds UpdateRecKinds)
{
    if (!FCachedUpdates)
        return;

    // The owner normally hands in the two buffers; without them the apply
    // step works in scratch buffers of its own.
    const std::size_t bufSize = static_cast<std::size_t>(FRecordSize) + FCalcRecordSize;
    std::unique_ptr<void, decltype(&std::free)> scratchNew(nullptr, &std::free), scratchOld(nullptr, &std::free);
    void* newBuf = FNewCacheRecBuf;
    void* oldBuf = FOldCacheRecBuf;
    if (!newBuf) {
        scratchNew.reset(std::calloc(1, bufSize));
        newBuf = scratchNew.get();
    }
    if (!oldBuf) {
        scratchOld.reset(std::calloc(1, bufSize));
        oldBuf = scratchOld.get();
    }
    void* const savedNew = FNewCacheRecBuf;
    void* const savedOld = FOldCacheRecBuf;
    FNewCacheRecBuf = newBuf;
    FOldCacheRecBuf = oldBuf;

    PItemHeader restore = CurrentItem;
    FInCacheProcessing = true;
    bool moved = false;
    std::exception_ptr error;

    TCacheItem* prev = nullptr;
    TCacheItem* entry = Cache;
    TCacheItem* firstSuspended = nullptr;
    TCacheItem* beforeSuspended = nullptr;
    while (entry) {
        TCacheItem* const next = entry->Next;
        const PItemHeader item = entry->Item;
        if (item->UpdateResult == urApplied) {
            prev = entry;
            entry = next;
            continue;
        }
        CurrentItem = item;
        TUpdateRecAction action = urFail;
        try {
            const bool last = next == nullptr;
            if (item->Status == isUpdated && UpdateRecKinds.Contains(TUpdateRecKind::ukUpdate)) {
                BlockMan->GetRecord(item, newBuf);
                BlockMan->GetRecord(OldValuesOf(item), oldBuf);
                ApplyRecord(TUpdateRecKind::ukUpdate, action, last);
                const Integer cmp = FIndexFields.empty() ? 0 : CompareRecords(newBuf, ItemRecord(item));
                BlockMan->PutRecord(item, newBuf);
                ResetFilterState(item);
                ClearRecNoCache();
                // Only values the server has taken become the new baseline.
                if (action == urApplied) {
                    ReleaseRollback(item);
                    NewRollback(item);
                }
                if (cmp != 0 && MoveItemSorted(item, cmp))
                    moved = true;
            }
            else if (item->Status == isAppended && UpdateRecKinds.Contains(TUpdateRecKind::ukInsert)) {
                BlockMan->GetRecord(item, newBuf);
                BlockMan->GetRecord(item, oldBuf);
                ApplyRecord(TUpdateRecKind::ukInsert, action, last);
                const Integer cmp = FIndexFields.empty() ? 0 : CompareRecords(newBuf, ItemRecord(item));
                BlockMan->PutRecord(item, newBuf);
                ResetFilterState(item);
                ClearRecNoCache();
                if (cmp != 0 && MoveItemSorted(item, cmp))
                    moved = true;
            }
            else if (item->Status == isDeleted && UpdateRecKinds.Contains(TUpdateRecKind::ukDelete)) {
                BlockMan->GetRecord(item, newBuf);
                BlockMan->GetRecord(item, oldBuf);
                ApplyRecord(TUpdateRecKind::ukDelete, action, last);
            }
        }
        catch (...) {
            error = std::current_exception();
        }

        // A handler that closed the store has taken the list with it.
        if (!FActive) {
            restore = nullptr;
            break;
        }
        const bool inList = prev ? prev->Next == entry : Cache == entry;
        if (inList) {
            if (action != urSuspended && firstSuspended)
                for (TCacheItem* e = firstSuspended; e && e != entry; e = e->Next)
                    e->Item->UpdateResult = action;
            item->UpdateResult = action;
            if (action == urRetry) {
                if (firstSuspended) {
                    entry = firstSuspended;
                    prev = beforeSuspended;
                    firstSuspended = nullptr;
                    beforeSuspended = nullptr;
                }
            }
            else {
                if (action == urSuspended) {
                    if (!firstSuspended) {
                        firstSuspended = entry;
                        beforeSuspended = prev;
                    }
                }
                else {
                    firstSuspended = nullptr;
                    beforeSuspended = nullptr;
                }
                prev = entry;
                entry = next;
            }
        }
        else
            entry = next; // refreshed or reverted by the handler
        if (error) {
            if (entry)
                restore = entry->Item;
            break;
        }
    }

    FInCacheProcessing = false;
    FNewCacheRecBuf = savedNew;
    FOldCacheRecBuf = savedOld;
    if (!restore || restore->Flag == ItemInUseFlag)
        CurrentItem = restore;
    if (error)
        std::rethrow_exception(error);
    if (moved)
        ReorderItems(nullptr, 2);
    DoCacheApplied();
}

void TMemData::CommitUpdates()
{
    if (GetUpdatesPending())
        ApplyUpdates({TUpdateRecKind::ukUpdate, TUpdateRecKind::ukInsert, TUpdateRecKind::ukDelete});
    FInCacheProcessing = true;
    bool changed = false;
    try {
        TCacheItem* prev = nullptr;
        TCacheItem* entry = Cache;
        while (entry) {
            TCacheItem* const next = entry->Next;
            const PItemHeader item = entry->Item;
            if (item->UpdateResult != urApplied) {
                prev = entry;
                entry = next;
                continue;
            }
            ReleaseRollback(item);
            if (item->Status == isDeleted)
                DeleteItem(item);
            else {
                item->Status = isUnmodified;
                item->UpdateResult = urNone;
                ResetFilterState(item);
            }
            changed = true;
            if (prev)
                prev->Next = next;
            else
                Cache = next;
            delete entry;
            entry = next;
        }
        LastCacheItem = prev;
        // A new status may change what FilterItemTypes shows, and a deleted
        // item that FilterItemTypes showed leaves a gap.
        if (changed)
            ReorderItems(nullptr, 2);
    }
    catch (...) {
        FInCacheProcessing = false;
        throw;
    }
    FInCacheProcessing = false;
}
