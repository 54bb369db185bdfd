// Key-first fetching of the server record set. Opening runs three
// statements: the user's query with no rows (to describe every field), its
// key columns for all rows, and later, block by block as records are
// looked at, the complete rows for the keys of one block. Every record
// carries a fetch-state byte (0 keys only, 1 complete) and a pointer to its
// item, so that a copy held by the caller can still find the place its
// data will arrive in. A row deleted on the server since its key was read
// leaves its item in place, marked gone: no road shows it, and a record or
// bookmark on it still moves on to its neighbours. The server's form of
// encrypted values is kept here
// per record too, fetched or written, for every statement that finds a row
// by them.
#include "framework/CRAccess.h"
#include "framework/DASQLGenerator.h"

#include "rtl/StrUtils.h"

#include <algorithm>
#include <cassert>

namespace {

const Char* const SKeyFieldsNotFound = u"Key fields not found";
const Char* const SFieldsDoNotCorrespond = u"Fields of received result set do not correspond to fields of source dataset";
const Char* const SNoDataToFetch = u"There is no data to fetch";
const Char* const SOnlySelectAllowed = u"Only SELECT statement is allowed";
const Char* const SRecordNotFound = u"Record is not found";

// Bits of the fetch-state byte. A record of the store is complete or not;
// a copy in a caller's buffer may also hold references of its own on its
// strings and blobs (AddRef), which its data by key must then take too.
constexpr Byte FetchComplete = 1;
constexpr Byte FetchRefsHeld = 2;

bool SameDescription(const TCRFieldDesc* A, const TCRFieldDesc* B)
{
    return A->GetDataType() == B->GetDataType() && A->GetDBType() == B->GetDBType() &&
           A->GetDBLength() == B->GetDBLength() && A->GetDBScale() == B->GetDBScale() &&
           A->GetActualName() == B->GetActualName();
}

// A field whose value comes with the block's data, not with the keys.
bool NeedsDataByKey(TFieldDesc* Field)
{
    auto* f = static_cast<TCRFieldDesc*>(Field);
    return !f->GetIsPrefetched() && f->GetFieldDescKind() == fdkData && !f->GetHasParent();
}

} // namespace

// ---- Record extras

Byte* TCRRecordSet::FetchStatePtr(void* RecBuf) const
{
    return static_cast<Byte*>(RecBuf) + FEncryptStateOffset + FEncryptStateSize;
}

PItemHeader TCRRecordSet::GetRecordItem(void* RecBuf) const
{
    return static_cast<PItemHeader>(const_cast<void*>(ReadValue<const void*>(FetchStatePtr(RecBuf) + 1)));
}

void TCRRecordSet::SetRecordItem(void* RecBuf, PItemHeader Item) const
{
    WritePtr(FetchStatePtr(RecBuf) + 1, Item);
}

bool TCRRecordSet::IsRecordComplete(void* RecBuf) const { return (*FetchStatePtr(RecBuf) & FetchComplete) != 0; }

// ---- Statements

// The command's text is replaced while its parameter descriptors stay:
// markers bind to the existing descriptors by order.
void TCRRecordSet::SetCommandSQL(const String& SQL)
{
    if (SQL.empty())
        throw ESmartFetchError(SOnlySelectAllowed);
    TCRCommand* cmd = GetCommand();
    const bool scan = cmd->FScanParams;
    cmd->FScanParams = false;
    try {
        cmd->SetSQL(SQL);
    }
    catch (...) {
        cmd->FScanParams = scan;
        throw;
    }
    cmd->FScanParams = scan;
}

// Frees the descriptors made for keys and puts the user's back in order.
void TCRRecordSet::RemoveKeyParams()
{
    TParamDescs* params = GetCommand()->GetParams();
    for (Integer i = params->GetCount() - 1; i >= 0; --i)
        if (std::find(FOriginalParams.begin(), FOriginalParams.end(), params->GetItems(i)) == FOriginalParams.end())
            params->Delete(i);
    for (Integer i = 0; i < static_cast<Integer>(FOriginalParams.size()); ++i) {
        const Integer at = params->IndexOf(FOriginalParams[i]);
        if (at >= 0 && at != i)
            params->Move(at, i);
    }
}

// ---- Opening and closing

void TCRRecordSet::SmartFetchOpen(bool DisableInitFields)
{
    assert(FSQLGenerator);
    TCRCommand* cmd = GetCommand();
    FOriginalFetchRows = FFetchRows;
    FOriginalFetchAll = FFetchAll;
    FOriginalSQL = cmd->GetUserSQL();
    FOriginalParamsCount = cmd->GetParams()->GetCount();
    FOriginalParams.clear();
    for (Integer i = 0; i < FOriginalParamsCount; ++i)
        FOriginalParams.push_back(cmd->GetParams()->GetItems(i));
    FFetchAll = true;
    FFetchedBlocks.clear();
    FStoredForms.clear();
    FInsertedForms.clear();
    FGoneItems.clear();
    FSmartFetchInfo.reset();

    // A failed open leaves the user's statement and settings as they were,
    // so that the next open starts from them again.
    try {
        FSmartFetchState = sfMetaInfo;
        SetCommandSQL(FSQLGenerator->GenerateSmartFetchMetaInfoSQL());
        ExecCommand();
        if (!DisableInitFields || FFields.GetCount() == 0)
            InitFields();
        CloseCommand();
        FDataFieldsWasSynchronized = false;
        if (FFillExtFieldsInfo)
            FFillExtFieldsInfo();
        // The key statement needs the key fields, which without KeyFields
        // are those of the updating table.
        FindUpdatingTable();

        FSmartFetchState = sfKeyOnly;
        String keySQL = FGetKeyValuesSQL ? FGetKeyValuesSQL() : String();
        if (keySQL.empty()) {
            TFieldDescArray prefetched;
            std::size_t from = 0;
            while (from <= FPrefetchedFields.size()) {
                std::size_t to = FPrefetchedFields.find(u';', from);
                if (to == String::npos)
                    to = FPrefetchedFields.size();
                const String n = Trim(StringView(FPrefetchedFields).substr(from, to - from));
                if (!n.empty())
                    prefetched.push_back(static_cast<TCRFieldDesc*>(FFields.FieldByName(n)));
                from = to + 1;
            }
            keySQL = FSQLGenerator->GenerateSmartFetchKeyOnlySQL(prefetched);
        }
        SetCommandSQL(keySQL);
        ExecCommand();
        MatchKeyOnlyFields();
        FHasDataByKeyFields = false;
        for (Integer i = 0; i < FFields.GetCount() && !FHasDataByKeyFields; ++i)
            FHasDataByKeyFields = NeedsDataByKey(FFields[i]);
        FetchAll();
        // Every record holds keys only until its block's data arrives.
        for (PItemHeader item = FirstItem; item; item = item->Next) {
            void* rec = ItemRecord(item);
            *FetchStatePtr(rec) = 0;
            SetRecordItem(rec, item);
        }
    }
    catch (...) {
        CloseCommand();
        SmartFetchClose();
        throw;
    }
    FSmartFetchState = sfDataByKey;
}

void TCRRecordSet::SmartFetchClose()
{
    FFetchRows = FOriginalFetchRows;
    FFetchAll = FOriginalFetchAll;
    FSmartFetchState = sfMetaInfo;
    FFetchedBlocks.clear();
    FStoredForms.clear();
    FInsertedForms.clear();
    FGoneItems.clear();
    FSmartFetchInfo.reset();
    if (!FOriginalSQL.empty()) {
        RemoveKeyParams();
        SetCommandSQL(FOriginalSQL);
    }
}

void TCRRecordSet::FreeData()
{
    FFetchedBlocks.clear();
    FStoredForms.clear();
    FInsertedForms.clear();
    FGoneItems.clear();
    TMemData::FreeData();
}

// ---- Field matching

// Describes the executed statement's columns without disturbing the
// dataset's fields; the caller owns the result.
namespace {

template <class F>
void WithResultFields(TFieldDescs& Fields, F&& Describe, std::vector<TCRFieldDesc*>& Result)
{
    std::vector<TFieldDesc*> saved;
    while (Fields.GetCount() > 0)
        saved.push_back(static_cast<TFieldDesc*>(Fields.Extract(Fields.GetItem(0))));
    try {
        Describe();
    }
    catch (...) {
        Fields.Clear();
        for (TFieldDesc* f : saved)
            Fields.Add(f);
        throw;
    }
    while (Fields.GetCount() > 0)
        Result.push_back(static_cast<TCRFieldDesc*>(Fields.Extract(Fields.GetItem(0))));
    for (TFieldDesc* f : saved)
        Fields.Add(f);
}

struct OwnedFields {
    std::vector<TCRFieldDesc*> Items;
    ~OwnedFields()
    {
        for (TCRFieldDesc* f : Items)
            delete f;
    }
};

} // namespace

// Describing a result may rebuild the table list; the dataset's fields
// keep pointing into theirs, by which edits find their table. The result
// is described against a list of its own.
void TCRRecordSet::DescribeResult(std::vector<TCRFieldDesc*>& Result)
{
    std::unique_ptr<TCRTablesInfo> tables = std::move(FTablesInfo);
    FTablesInfo = std::make_unique<TCRTablesInfo>(GetCommand()->GetTableInfoClass());
    try {
        WithResultFields(FFields, [this] { CreateFieldDescs(); }, Result);
    }
    catch (...) {
        FTablesInfo = std::move(tables);
        throw;
    }
    FTablesInfo = std::move(tables);
    // The result's descriptors are only compared: none keeps a table.
    for (TCRFieldDesc* f : Result)
        f->SetTableInfo(nullptr);
}

void TCRRecordSet::MatchKeyOnlyFields()
{
    OwnedFields result;
    DescribeResult(result.Items);
    if (result.Items.empty())
        throw ESmartFetchError(SKeyFieldsNotFound);
    for (Integer i = 0; i < FFields.GetCount(); ++i) {
        auto* f = static_cast<TCRFieldDesc*>(FFields[i]);
        f->SetIsPrefetched(false);
        if (f->GetFieldDescKind() != fdkCalculated)
            f->SetActualFieldNo(-1);
    }
    for (TCRFieldDesc* r : result.Items) {
        auto* f = static_cast<TCRFieldDesc*>(FFields.FindField(r->GetName()));
        if (!f)
            throw ESmartFetchError(SKeyFieldsNotFound);
        if (!SameDescription(f, r))
            throw ESmartFetchError(SFieldsDoNotCorrespond);
        f->SetIsPrefetched(true);
        f->SetActualFieldNo(r->GetActualFieldNo());
    }
}

void TCRRecordSet::MatchDataByKeyFields()
{
    OwnedFields result;
    DescribeResult(result.Items);
    const Integer n = static_cast<Integer>(result.Items.size());
    if (FFields.GetCount() < n)
        throw ESmartFetchError(SFieldsDoNotCorrespond);
    for (Integer i = 0; i < n; ++i)
        if (!SameDescription(static_cast<TCRFieldDesc*>(FFields[i]), result.Items[i]))
            throw ESmartFetchError(SFieldsDoNotCorrespond);
    for (Integer i = n; i < FFields.GetCount(); ++i)
        if (FFields[i]->GetFieldDescKind() == fdkData)
            throw ESmartFetchError(SFieldsDoNotCorrespond);
    for (Integer i = 0; i < n; ++i)
        FFields[i]->SetActualFieldNo(result.Items[i]->GetActualFieldNo());
    FDataFieldsWasSynchronized = true;
}

// ---- Data by key

bool TCRRecordSet::ReadFetches(TFieldDesc* Field)
{
    return FSmartFetchState == sfDataByKey && NeedsDataByKey(Field);
}

// The one judge of a record's row being gone: its item was found gone at
// its block's data fetch (FGoneItems). A record keeps its item whatever is
// found, so that it stays the gone row's: every read of a field that comes
// by key raises, and so do an edit, a delete and a refresh of it
// (CheckRowNotGone), rather than reaching the row that now stands in its
// place. Walks, counts, searches, filters and bookmarks ask the same
// through ItemGone.
bool TCRRecordSet::RecordGone(void* RecBuf) const
{
    if (FSmartFetchState != sfDataByKey || RecBuf == nullptr || FGoneItems.empty())
        return false;
    const PItemHeader item = GetRecordItem(RecBuf);
    return item && ItemGone(item);
}

void TCRRecordSet::CheckRowNotGone(void* RecBuf)
{
    if (RecordGone(RecBuf))
        throw ESmartFetchError(SRecordNotFound);
}

void TCRRecordSet::CheckFetched(void* RecBuf, TFieldDesc* Field)
{
    // The rows of a running data fetch are read and matched by their keys:
    // they are never completed themselves.
    if (FSmartFetchState != sfDataByKey || FFetchingData || RecBuf == nullptr)
        return;
    if (Field && !NeedsDataByKey(Field))
        return;
    PItemHeader item = GetRecordItem(RecBuf);
    if (IsRecordComplete(RecBuf) && !RecordGone(RecBuf)) {
        // The whole record is asked for (an edit): the store's own record,
        // which the edit compares the new values with, must be whole too,
        // and the copy is taken anew from it, below. When its block was
        // given back since the copy was taken, it is fetched again first;
        // when it was fetched again meanwhile (a search read its block),
        // the copy still shows the values of the fetch it was taken from,
        // and an edit from it would write those back as if the user had
        // changed them.
        if (Field != nullptr || !item || item->Flag != ItemInUseFlag || RecBuf == ItemRecord(item))
            return;
    }
    if (item && item->Flag == ItemInUseFlag && !IsRecordComplete(ItemRecord(item)))
        FetchDataByKey(item->Block);
    if (!item || item->Flag != ItemInUseFlag || !IsRecordComplete(ItemRecord(item)) || ItemGone(item)) {
        // The store's own record is left out of every road once gone: its
        // empty data is never shown.
        if (item && RecBuf == ItemRecord(item))
            return;
        // A record the caller holds was shown by its key: its row is not
        // found, now and at every later read.
        throw ESmartFetchError(SRecordNotFound);
    }
    if (RecBuf == ItemRecord(item))
        return;
    // A copy that holds references of its own on its strings and blobs
    // gives up those of the keys-only record and takes the complete
    // record's: else its release would free the item's values, or a later
    // drop of the item's block would leave it pointing at freed ones. A
    // plain copy (a search's scratch record) only borrows them.
    const Byte held = *FetchStatePtr(RecBuf) & FetchRefsHeld;
    const bool referenced = FHasComplexFields && held != 0;
    if (referenced)
        FreeComplexFields(RecBuf, true);
    BlockMan->GetRecord(item, RecBuf);
    *FetchStatePtr(RecBuf) |= held;
    if (referenced)
        AddRefComplexFields(RecBuf, false);
}

// A search completes a record before it compares data fields or takes a
// match, and a bookmark jump before it shows the record, so that a row
// deleted on the server since its key was read is found gone there rather
// than shown. Navigation never calls this: a walk that reads only keys and
// prefetched fields fetches nothing.
bool TCRRecordSet::CompleteCurrentRecord()
{
    PItemHeader item = CurrentItem;
    if (FSmartFetchState != sfDataByKey || FFetchingData || !item)
        return true;
    if (FHasDataByKeyFields && !IsRecordComplete(ItemRecord(item)))
        FetchDataByKey(item->Block);
    return !ItemGone(item);
}

bool TCRRecordSet::ItemGone(PItemHeader Item) const { return !FGoneItems.empty() && FGoneItems.count(Item) != 0; }

// A keys-only record is judged on its whole row, which a read brings in
// only once all keys are there and no block is being fetched: while one
// is, only the records already complete can be judged.
bool TCRRecordSet::ItemValuesReady(PItemHeader Item)
{
    if (FSmartFetchState == sfNone)
        return true;
    if (FSmartFetchState != sfDataByKey)
        return false;
    return !FFetchingData || IsRecordComplete(ItemRecord(Item));
}

bool TCRRecordSet::GetNull(TFieldDesc* Field, void* RecBuf)
{
    CheckFetched(RecBuf, Field);
    return TMemData::GetNull(Field, RecBuf);
}

void TCRRecordSet::InitRecord(void* RecBuf)
{
    TMemData::InitRecord(RecBuf);
    if (FSmartFetchState != sfNone) {
        *FetchStatePtr(RecBuf) = FetchComplete;
        SetRecordItem(RecBuf, nullptr);
    }
}

void TCRRecordSet::CompleteAllRecords()
{
    if (FSmartFetchState != sfDataByKey)
        return;
    // Blocks are taken first: a data fetch may drop items of its block.
    std::vector<PBlockHeader> blocks;
    for (PItemHeader item = FirstItem; item; item = item->Next) {
        const PBlockHeader block = item->Block;
        if (!IsRecordComplete(ItemRecord(item)) && std::find(blocks.begin(), blocks.end(), block) == blocks.end())
            blocks.push_back(block);
    }
    FHoldFetchedBlocks = true;
    try {
        for (PBlockHeader b : blocks)
            FetchDataByKey(b);
    }
    catch (...) {
        FHoldFetchedBlocks = false;
        throw;
    }
    FHoldFetchedBlocks = false;
}

void TCRRecordSet::FetchDataByKey(PBlockHeader Block)
{
    assert(FSQLGenerator && !FFetchingData);
    struct Running {
        bool& Flag;
        explicit Running(bool& F) : Flag(F) { Flag = true; }
        ~Running() { Flag = false; }
    } running(FFetchingData);
    // Blocks no record refers to any more give their data back; their
    // records will be fetched again when looked at.
    for (auto it = FFetchedBlocks.begin(); it != FFetchedBlocks.end();) {
        PBlockHeader b = *it;
        if (FHoldFetchedBlocks || (FLiveBlockOnSmartFetch && b->RefCount > 0) || HoldsPendingUpdate(b)) {
            ++it;
            continue;
        }
        for (Integer i = 0; i < b->ItemCount; ++i) {
            PItemHeader item = BlockMan->GetItem(b, i);
            if (item->Flag != ItemInUseFlag || ItemGone(item))
                continue;
            void* rec = ItemRecord(item);
            // A record the dataset inserted holds the values it was given,
            // not ones fetched by key: it has no place in a data fetch.
            if (GetRecordItem(rec) != item)
                continue;
            if (FHasComplexFields)
                ReleaseFetchedValues(rec);
            *FetchStatePtr(rec) = 0;
        }
        it = FFetchedBlocks.erase(it);
    }

    CloseCommand();
    FFetchedBlocks.erase(std::remove(FFetchedBlocks.begin(), FFetchedBlocks.end(), Block), FFetchedBlocks.end());
    FFetchedBlocks.insert(FFetchedBlocks.begin(), Block);

    TCRCommand* cmd = GetCommand();
    if (!FSmartFetchInfo) {
        auto info = std::make_unique<TSmartFetchInfo>();
        GetKeyFieldDescs(info->KeyFieldDescs);
        if (info->KeyFieldDescs.empty())
            throw ESmartFetchError(SKeyFieldsNotFound);
        RemoveKeyParams();
        SetCommandSQL(FOriginalSQL);
        info->GetParamsInfo()->Assign(cmd->GetParamsInfo());
        FSQLGenerator->PrepareSmartFetchDataByKeySQL(cmd->GetSQL(), info.get());
        FSmartFetchInfo = std::move(info);
    }
    else
        RemoveKeyParams();
    if (Block->UsedItems == 0)
        throw ESmartFetchError(SNoDataToFetch);

    TDAParamsInfo params;
    SetCommandSQL(FSQLGenerator->GenerateSmartFetchDataByKeySQL(FSmartFetchInfo.get(), &params, Block));
    // One row per key is expected; a block holds at most the largest fetch
    // size, so the size never leaves the legal range.
    assert(Block->UsedItems <= MaxFetchRows);
    FFetchRows = Block->UsedItems;

    ExecCommand();
    if (!FDataFieldsWasSynchronized)
        MatchDataByKeyFields();
    FetchAll();

    // Rows deleted on the server since the keys were read leave their items
    // without data: they go from every road. The items stay where they are
    // (complete, so never fetched again): a caller may be reading one right
    // now (a filter judging it), and the dataset may stand on one or hold a
    // bookmark to it, whose next move must go on from its place.
    for (Integer i = 0; i < Block->ItemCount; ++i) {
        PItemHeader item = BlockMan->GetItem(Block, i);
        if (item->Flag != ItemInUseFlag || IsRecordComplete(ItemRecord(item)))
            continue;
        FStoredForms.erase(item);
        FGoneItems.insert(item);
        item->FilterResult = fsOmitted;
        *FetchStatePtr(ItemRecord(item)) = FetchComplete;
    }
    ReorderItems(nullptr, 2);
}

// A block holding a cached update not yet committed keeps its data: its
// values are what the update writes and its rollback copy what a cancel
// restores, and a fetch again would put the server's row over both.
bool TCRRecordSet::HoldsPendingUpdate(PBlockHeader Block) const
{
    if (!FCachedUpdates)
        return false;
    for (Integer i = 0; i < Block->ItemCount; ++i) {
        const PItemHeader item = BlockMan->GetItem(Block, i);
        if (item->Flag == ItemInUseFlag && (item->Status != isUnmodified || item->Rollback != nullptr))
            return true;
    }
    return false;
}

// The strings and blobs a dropped record got with its data. Prefetched
// values (the keys among them) stay: the next fetch by key needs them. The
// slot is emptied even when a held copy still shares the value, so that
// the record no longer owns it.
void TCRRecordSet::ReleaseFetchedValues(void* RecBuf)
{
    for (Integer f = 0; f < FFields.GetCount(); ++f) {
        auto* fd = static_cast<TCRFieldDesc*>(FFields[f]);
        if (!fd->GetIsComplex() || fd->GetHasParent() || fd->GetFieldDescKind() != fdkData || fd->GetIsPrefetched())
            continue;
        FreeComplexField(RecBuf, fd);
        WritePtr(static_cast<Byte*>(RecBuf) + fd->GetOffset(), nullptr);
    }
}

void TCRRecordSet::MergeStandAloneBlock(PBlockHeader Block, Integer RowsObtained)
{
    if (FFetchedBlocks.empty())
        return;
    PBlockHeader target = FFetchedBlocks.front();
    const TFieldDescArray& keys = FSmartFetchInfo->KeyFieldDescs;
    std::vector<bool> taken(static_cast<std::size_t>(RowsObtained), false);
    // Rows mostly arrive in the order of the keys: the search starts at the
    // first row not yet taken, which keeps a whole block linear.
    Integer firstFree = 0;
    for (Integer i = 0; i < target->ItemCount; ++i) {
        PItemHeader item = BlockMan->GetItem(target, i);
        if (item->Flag != ItemInUseFlag)
            continue;
        void* rec = ItemRecord(item);
        if (IsRecordComplete(rec))
            continue;
        while (firstFree < RowsObtained && taken[static_cast<std::size_t>(firstFree)])
            ++firstFree;
        for (Integer r = firstFree; r < RowsObtained; ++r) {
            if (taken[static_cast<std::size_t>(r)])
                continue;
            void* row = BlockRecord(Block, r);
            bool same = true;
            for (TCRFieldDesc* k : keys) {
                const bool n1 = GetNull(k, rec);
                const bool n2 = GetNull(k, row);
                if (n1 != n2 || (!n1 && CompareFields(rec, row, k, TCompareOptions{}) != 0)) {
                    same = false;
                    break;
                }
            }
            if (!same)
                continue;
            taken[static_cast<std::size_t>(r)] = true;
            if (FHasComplexFields)
                FreeComplexFields(rec, true);
            BlockMan->PutRecord(item, row);
            // The values now belong to the item; the stand-alone block is
            // freed without them.
            if (FHasComplexFields)
                for (Integer f = 0; f < FFields.GetCount(); ++f) {
                    TFieldDesc* fd = FFields[f];
                    if (fd->GetIsComplex() && !fd->GetHasParent() && fd->GetFieldDescKind() != fdkCalculated)
                        WritePtr(static_cast<Byte*>(row) + fd->GetOffset(), nullptr);
                }
            item->Flag = ItemInUseFlag;
            // A record with a pending cached update (a delete of one read by
            // its key only) gets its data and keeps its update.
            if (item->Status == isUnmodified && item->Rollback == nullptr)
                item->UpdateResult = urNone;
            *FetchStatePtr(rec) = FetchComplete;
            SetRecordItem(rec, item);
            break;
        }
    }
}

// ---- Encrypted values as the server holds them

void TCRRecordSet::KeepStoredForms(PBlockHeader Block, Integer Rows)
{
    TFieldDescArray fields;
    if (FSmartFetchState == sfKeyOnly)
        GetKeyFieldDescs(fields);
    else
        for (Integer i = 0; i < FFields.GetCount(); ++i)
            if (auto* f = dynamic_cast<TCRFieldDesc*>(FFields[i]))
                fields.push_back(f);
    // A blob is never part of a statement's search.
    fields.erase(std::remove_if(fields.begin(), fields.end(),
                                [](TCRFieldDesc* f) { return !f->GetDecryptor() || f->GetIsBlob(); }),
                 fields.end());
    if (fields.empty())
        return;
    for (Integer r = 0; r < Rows; ++r) {
        PItemHeader item = BlockMan->GetItem(Block, r);
        void* rec = ItemRecord(item);
        auto& stored = FStoredForms[item];
        stored.clear();
        for (TCRFieldDesc* f : fields) {
            Variant v = Null();
            if (!TMemData::GetNull(f, rec))
                GetFieldAsVariant(f, rec, v);
            stored.emplace_back(f, v);
        }
    }
}

bool TCRRecordSet::FindStoredValue(TCRFieldDesc* Field, PItemHeader Item, Variant& Value) const
{
    const std::vector<std::pair<TCRFieldDesc*, Variant>>* stored = &FInsertedForms;
    if (Item) {
        auto it = FStoredForms.find(Item);
        if (it == FStoredForms.end())
            return false;
        stored = &it->second;
    }
    for (const auto& [f, v] : *stored)
        if (f == Field) {
            Value = v;
            return true;
        }
    return false;
}

void TCRRecordSet::GetStoredValue(TCRFieldDesc* Field, PItemHeader Item, Variant& Value)
{
    if (Field->GetDecryptor() && FindStoredValue(Field, Item, Value))
        return;
    GetFieldAsVariant(Field, ItemRecord(Item), Value);
}

void TCRRecordSet::KeepWrittenValues(PItemHeader Item, bool Replace,
                                     std::vector<std::pair<TCRFieldDesc*, Variant>>&& Values)
{
    auto& stored = Item ? FStoredForms[Item] : FInsertedForms;
    if (Replace)
        stored.clear();
    for (auto& written : Values) {
        TCRFieldDesc* const field = written.first;
        auto it = std::find_if(stored.begin(), stored.end(), [field](const auto& e) { return e.first == field; });
        if (it != stored.end())
            it->second = std::move(written.second);
        else
            stored.emplace_back(field, std::move(written.second));
    }
}

void TCRRecordSet::InitItem(PItemHeader Item)
{
    TMemData::InitItem(Item);
    FGoneItems.erase(Item);
    if (!FStoredForms.empty())
        FStoredForms.erase(Item);
    if (!FInsertedForms.empty()) {
        FStoredForms[Item] = std::move(FInsertedForms);
        FInsertedForms.clear();
    }
}

// ---- References

// A buffer that takes references of its own is marked, so that its data by
// key comes with references too (CheckFetched); with live blocks its item
// and block are counted, so that the block stays.
void TCRRecordSet::AddRef(void* RecBuf)
{
    if (FSmartFetchState == sfNone || !RecBuf)
        return;
    *FetchStatePtr(RecBuf) |= FetchRefsHeld;
    if (!FLiveBlockOnSmartFetch)
        return;
    if (PItemHeader item = GetRecordItem(RecBuf); item && item->Flag == ItemInUseFlag) {
        ++item->RefCount;
        ++item->Block->RefCount;
    }
}

void TCRRecordSet::ReleaseRef(void* RecBuf)
{
    if (FSmartFetchState == sfNone || !RecBuf)
        return;
    *FetchStatePtr(RecBuf) &= static_cast<Byte>(~FetchRefsHeld);
    if (!FLiveBlockOnSmartFetch)
        return;
    if (PItemHeader item = GetRecordItem(RecBuf); item && item->Flag == ItemInUseFlag) {
        if (item->RefCount > 0)
            --item->RefCount;
        if (item->Block->RefCount > 0)
            --item->Block->RefCount;
    }
}
