// The server record set: executes its command, fetches the returned rows
// block by block into the record store it derives from, describes the
// fields with their mapping rules and decryption, and works out the key,
// identity and data fields and the table that edits go to. A provider's
// record set supplies the fetch steps (FetchRowHandles, ReadFetchedRows and
// the hooks around them); everything here is provider-independent.
//
// Blocks: each fetch asks for one block of FetchRows items. The block
// manager counts a block's items in 16 bits, so FetchRows is held to
// 1..65535 before any allocation; a larger value would silently wrap.
#include "framework/CRAccess.h"

#include "store/CLRClasses.h"

#include "rtl/CodePages.h"
#include "rtl/Format.h"
#include "rtl/StrUtils.h"

#include <cassert>
#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// String and byte destinations: their length is a count of characters or
// bytes and takes part in type equality.
bool IsSizedType(Word DataType)
{
    switch (DataType) {
    case dtAStr:
    case dtExtAStr:
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes:
    case dtWStr:
    case dtExtWStr:
        return true;
    default:
        return false;
    }
}

Integer CheckedAdd(Integer A, Integer B)
{
    Int64 r = static_cast<Int64>(A) + B;
    if (r > std::numeric_limits<Integer>::max() || r < std::numeric_limits<Integer>::min())
        throw EIntOverflow(u"Integer overflow");
    return static_cast<Integer>(r);
}

// Values held by heap pointer: a null one has no buffer to show.
bool IsHeapDataType(Word DataType)
{
    return DataType == dtExtAStr || DataType == dtExtWStr || DataType == dtExtVarBytes;
}

// UTF-16 characters before the terminator, read bytewise (records are not
// aligned).
std::size_t WideLen(const void* P)
{
    const Byte* b = static_cast<const Byte*>(P);
    std::size_t n = 0;
    while (b[2 * n] != 0 || b[2 * n + 1] != 0)
        ++n;
    return n;
}

bool IsDateType(Word DataType)
{
    return DataType == dtDate || DataType == dtTime || DataType == dtDateTime;
}

TDateFormat DateFormatOf(Word DataType)
{
    switch (DataType) {
    case dtDate:
        return dfDate;
    case dtTime:
        return dfTime;
    default:
        return dfMSecs;
    }
}

// The converter manager every provider shares when its rules name none.
TConverterManager& BaseConverterManager()
{
    static TConverterManager* Manager = new TConverterManager();
    return *Manager;
}

TConverterManager* ConverterManagerOf(TCRMapRules* Rules)
{
    TConverterManager* m = Rules ? Rules->GetConverterManager() : nullptr;
    return m ? m : &BaseConverterManager();
}

// Semicolon-separated names, each trimmed and normalised; empty ones dropped.
std::vector<String> SplitNames(const String& Value, const TSQLInfo* SQLInfo)
{
    std::vector<String> names;
    std::size_t from = 0;
    while (from <= Value.size()) {
        std::size_t cut = Value.find(u';', from);
        if (cut == String::npos)
            cut = Value.size();
        String piece = Trim(StringView(Value).substr(from, cut - from));
        if (!piece.empty()) {
            piece = SQLInfo->NormalizeName(piece, false, true);
            if (!piece.empty())
                names.push_back(piece);
        }
        from = cut + 1;
    }
    return names;
}

} // namespace

// ---------------------------------------------------------------------------
// TCRFieldDesc

Word TCRFieldDesc::GetEffectiveDataType() const
{
    return FOnDemandConverter ? FOnDemandConverter->GetDestDataType() : FDataType;
}

void TCRFieldDesc::Assign(const TFieldDesc* FieldDesc)
{
    TFieldDesc::Assign(FieldDesc);
    if (auto* src = dynamic_cast<const TCRFieldDesc*>(FieldDesc)) {
        FDBType = src->FDBType;
        FDBLength = src->FDBLength;
        FDBScale = src->FDBScale;
        FIsNational = src->FIsNational;
        FTableInfo = src->FTableInfo;
        FDefaultExpr = src->FDefaultExpr;
    }
}

String TCRFieldDesc::ActualNameQuoted(const TSQLInfo* SQLInfo, bool QuoteNames)
{
    const int i = QuoteNames ? 1 : 0;
    if (!FActualNameQuotedSet[i]) {
        FActualNameQuoted[i] = SQLInfo->NormalizeName(FActualName, QuoteNames);
        FActualNameQuotedSet[i] = true;
    }
    return FActualNameQuoted[i];
}

// ---------------------------------------------------------------------------
// Life cycle

TCRRecordSet::TCRRecordSet()
{
    FLiveBlockOnSmartFetch = true;
    FLongStrings = true;
    FFlatBuffers = true;
}

TFieldDesc* TCRRecordSet::CreateFieldDesc()
{
    return new TCRFieldDesc(GetRecordSetClass());
}

TCRMapRules* TCRRecordSet::GetDataTypeMap()
{
    if (!FDataTypeMap) {
        TMapRulesClass cls = GetCommand()->GetMapRulesClass();
        FDataTypeMap = cls ? cls() : std::make_unique<TCRMapRules>();
    }
    return FDataTypeMap.get();
}

void TCRRecordSet::Prepare()
{
    if (FPrepared)
        return;
    TMemData::Prepare();
    try {
        if (NeedInitFieldsOnPrepare())
            InitFields();
    }
    catch (...) {
        FPrepared = false;
        InternalUnPrepare();
        throw;
    }
}

void TCRRecordSet::UnPrepare()
{
    TMemData::UnPrepare();
    if (FTablesInfo)
        FTablesInfo->Clear();
}

void TCRRecordSet::Disconnect()
{
    InternalUnPrepare();
    FPrepared = false;
}

void TCRRecordSet::ExecCommand()
{
    GetCommand()->Execute(1);
    FFetchBreak = false;
}

void TCRRecordSet::CloseCommand()
{
    TCRCommand* cmd = GetCommand();
    cmd->Close();
    cmd->SetCursorState(csInactive);
    cmd->SetCommandType(ctUnknown);
}

void TCRRecordSet::ExecFetch(bool DisableInitFields)
{
    ExecCommand();
    if (!DisableInitFields && !(FPrepared && FFields.GetCount() > 0 && !IsStoredProcResult()))
        CheckFieldDescs();
    if (FSmartFetchState == sfNone && FDisableFetchOnOpening)
        return;
    if (FFetchAll)
        FetchAll();
    else
        Fetch(false);
}

void TCRRecordSet::InternalOpen(bool DisableInitFields)
{
    FFetchBreak = false;
    FNoCountData = false;
    try {
        TMemData::InternalOpen(DisableInitFields);
        FEOF = false;
        if (FSmartFetchState != sfNone)
            SmartFetchOpen(DisableInitFields);
        else {
            ExecFetch(DisableInitFields);
            FindUpdatingTable();
        }
    }
    catch (...) {
        if (!FPrepared)
            InternalUnPrepare();
        TCRCommand* cmd = GetCommand();
        if (cmd->GetCursorState() == csExecuted)
            cmd->SetCursorState(csInactive);
        throw;
    }
}

void TCRRecordSet::InternalClose()
{
    FNoCountData = false;
    FreeFetchBuffer();
    if (FSmartFetchState != sfNone)
        SmartFetchClose();
}

void TCRRecordSet::Reopen()
{
    if (IsFullReopen()) {
        TMemData::Reopen();
        return;
    }
    TCRCommand* cmd = GetCommand();
    if (cmd->GetCursorState() > csPrepared)
        cmd->SetCursorState(csPrepared);
    FreeData();
    InitData();
    if (FOnDataChanged)
        FOnDataChanged();
    InternalOpen(true);
    // The new result's records are judged by the filter set now: a fetch of
    // the whole result counts every row as shown, and a keys-only record
    // cannot be judged until its data may be fetched.
    if (HasFilter())
        FilterUpdated();
}

void TCRRecordSet::FetchAll()
{
    while (Fetch(false)) {
    }
}

bool TCRRecordSet::CanDisconnect()
{
    const TCursorState s = GetCommand()->GetCursorState();
    return s == csInactive || s == csFetched;
}

bool TCRRecordSet::RowsReturn()
{
    return GetCommand()->GetCommandType() == ctCursor;
}

void TCRRecordSet::SortItems()
{
    if (!FIndexFields.empty()) {
        FetchAll();
        // A sort by a value the keys-only records lack compares complete
        // records: fetching in the middle of the sort would drop the data
        // of records being compared and change the list being sorted.
        for (const auto& column : FIndexFields) {
            auto* f = static_cast<TCRFieldDesc*>(column->FieldDesc);
            if (!f->GetIsPrefetched()) {
                CompleteAllRecords();
                break;
            }
        }
    }
    TMemData::SortItems();
}

void TCRRecordSet::FilterUpdated()
{
    TMemData::FilterUpdated();
    const TCursorState s = GetCommand()->GetCursorState();
    if (FEOF && !(s == csInactive || s == csFetched))
        FEOF = false;
}

void TCRRecordSet::InitSortColumn(TSortColumn* SortColumn)
{
    TMemData::InitSortColumn(SortColumn);
    if (TCRConnection* c = GetCommand()->GetConnection())
        SortColumn->SortType = c->GetDefaultSortType();
}

bool TCRRecordSet::NeedConvertEOL()
{
    TCRConnection* c = GetCommand()->GetConnection();
    return c && c->GetConvertEOL();
}

// ---------------------------------------------------------------------------
// Fetching

void TCRRecordSet::DoBeforeFetch(bool& Cancel)
{
    Cancel = FFetchBreak;
    if (FOnBeforeFetch)
        FOnBeforeFetch(Cancel);
    if (Cancel && GetCommand()->GetCursorState() == csFetchingAll)
        GetCommand()->SetCursorState(csFetching);
}

void TCRRecordSet::DoAfterFetch()
{
    if (FOnAfterFetch)
        FOnAfterFetch();
}

bool TCRRecordSet::Fetch(bool FetchBack)
{
    bool result = false;
    TCRCommand* cmd = GetCommand();
    TCursorState s = cmd->GetCursorState();
    if (s != csInactive && s != csFetched) {
        bool cancel = false;
        DoBeforeFetch(cancel);
        if (cancel)
            return false;
        try {
            result = InternalFetch(FetchBack);
        }
        catch (...) {
            if (FetchBack)
                FBOF = true;
            else
                FEOF = true;
            DoAfterFetch();
            throw;
        }
        DoAfterFetch();
    }
    if (cmd->GetCursorState() == csFetched && NeedUnPrepareAfterFetch()) {
        const TCommandType t = cmd->GetCommandType();
        InternalUnPrepare();
        cmd->SetCommandType(t);
        FPrepared = false;
    }
    return result;
}

void TCRRecordSet::ReadFetchedRows(PBlockHeader /*Block*/, bool /*FetchBack*/, Integer& RowsObtained)
{
    RowsObtained = 0;
}

void TCRRecordSet::InitBlock(PBlockHeader Block)
{
    if (!FHasComplexFields)
        return;
    for (Integer i = 0; i < Block->ItemCount; ++i) {
        void* rec = BlockRecord(Block, i);
        for (Integer f = 0; f < FFields.GetCount(); ++f) {
            TFieldDesc* fd = FFields[f];
            if (fd->GetIsComplex() && !fd->GetHasParent() && fd->GetFieldDescKind() != fdkCalculated)
                WritePtr(static_cast<Byte*>(rec) + fd->GetOffset(), nullptr);
        }
    }
}

bool TCRRecordSet::InternalFetch(bool FetchBack)
{
    TCRCommand* cmd = GetCommand();
    if (cmd->GetCursorState() < csFetching)
        cmd->SetCursorState(csFetching);
    if (!FetchRowHandles(FetchBack))
        return false;

    const bool standAlone = FSmartFetchState == sfDataByKey;
    if (FFetchRows < 1 || FFetchRows > MaxFetchRows)
        throw ERangeError(u"Range check error");
    // A forward-only or single-block store keeps one block: the rows of the
    // previous one are dropped and a fresh block takes its place, so that
    // no item of the old block lingers on the free list.
    const bool replace = !standAlone && BlockMan->GetFirstBlock() && (FUniDirectional || KeepsSingleBlock());
    if (replace) {
        for (PItemHeader item = FirstItem; item; item = item->Next)
            if (FHasComplexFields)
                FreeComplexFields(ItemRecord(item), true);
        BlockMan->FreeAllBlocks();
        // The store's item list starts afresh, and with it a new bookmark
        // generation: a bookmark taken in the freed block must never be
        // followed into its memory. Only the list is new; the counts and
        // the cached updates go on.
        const Integer recordCount = FRecordCount;
        const Integer recordNoOffset = FRecordNoOffset;
        const Integer rowsFetched = FRowsFetched;
        const bool bof = FBOF;
        const bool eof = FEOF;
        TCacheItem* const cache = Cache;
        TCacheItem* const lastCacheItem = LastCacheItem;
        TMemData::InitData();
        FRecordCount = recordCount;
        FRecordNoOffset = recordNoOffset;
        FRowsFetched = rowsFetched;
        FBOF = bof;
        FEOF = eof;
        Cache = cache;
        LastCacheItem = lastCacheItem;
    }
    PBlockHeader block = nullptr;
    BlockMan->AllocBlock(block, static_cast<Word>(FFetchRows), standAlone);
    // A provider allocates its fetch buffer only when it has none.
    AllocFetchBuffer();

    const PItemHeader oldFirst = FirstItem;
    const PItemHeader oldLast = LastItem;
    Integer rows = 0;
    try {
        InitBlock(block);
        ReadFetchedRows(block, FetchBack, rows);
        FLastRowsObtained = rows;
        if (rows <= 0) {
            if (FHasComplexFields)
                for (Integer i = 0; i < block->ItemCount; ++i)
                    FreeComplexFields(BlockRecord(block, i), true);
            BlockMan->FreeBlock(block, standAlone);
            if (!BlockMan->GetFirstBlock() && !FirstItem)
                InitData();
            ProcessEndOfFetch();
            return false;
        }

        // Link the block: the first n items carry rows, the rest are free.
        const Integer n = rows;
        PItemHeader prev = nullptr;
        PItemHeader first = nullptr;
        for (Integer i = 0; i < n; ++i) {
            PItemHeader item = BlockMan->GetItem(block, i);
            item->Block = block;
            item->Flag = ItemInUseFlag;
            InitItem(item);
            item->Prev = prev;
            item->Next = nullptr;
            if (prev)
                prev->Next = item;
            else
                first = item;
            prev = item;
        }
        const PItemHeader last = prev;
        for (Integer i = n; i < block->ItemCount; ++i) {
            PItemHeader item = BlockMan->GetItem(block, i);
            if (FHasComplexFields)
                FreeComplexFields(ItemRecord(item), true);
            item->Block = block;
            item->Rollback = nullptr;
            item->Status = isUnmodified;
            item->UpdateResult = urNone;
            if (!standAlone) {
                // FreeItem takes the item off the block's used count.
                item->Flag = ItemInUseFlag;
                BlockMan->FreeItem(item);
            }
            else
                item->Flag = ItemFreeFlag;
        }
        block->UsedItems = static_cast<Word>(n);

        if (standAlone) {
            // The rows held by the store are plain text, keys included: the
            // merge matches and copies decrypted rows only.
            if (FEncryptStateSize > 0)
                for (Integer i = 0; i < n; ++i)
                    DecryptRecord(BlockRecord(block, i));
            MergeStandAloneBlock(block, n);
            if (FHasComplexFields)
                for (Integer i = 0; i < n; ++i)
                    FreeComplexFields(BlockRecord(block, i), true);
            BlockMan->FreeBlock(block, true);
        }
        else {
            if (!FetchBack) {
                first->Prev = LastItem;
                if (LastItem) {
                    LastItem->Next = first;
                    first->Order = LastItem->Order + 1;
                }
                else {
                    FirstItem = first;
                    first->Order = 1;
                }
                for (PItemHeader it = first->Next; it; it = it->Next)
                    it->Order = it->Prev->Order + 1;
                LastItem = last;
            }
            else {
                last->Next = FirstItem;
                if (FirstItem) {
                    FirstItem->Prev = last;
                    last->Order = FirstItem->Order - 1;
                }
                else {
                    LastItem = last;
                    last->Order = GetRecordCount();
                }
                for (PItemHeader it = last->Prev; it; it = it->Prev)
                    it->Order = it->Next->Order - 1;
                FirstItem = first;
            }
            ClearRecNoCache();
            ProcessFetchedBlock(block, n, FetchBack);
            if (!FetchBack && !FNoCountData)
                FRowsFetched += n;
            if (!FetchBack && n < block->ItemCount)
                FNoCountData = true;
            if (FEncryptStateSize > 0) {
                KeepStoredForms(block, n);
                for (Integer i = 0; i < n; ++i)
                    DecryptRecord(BlockRecord(block, i));
            }
        }
        DoFetchedBlock(block, FetchBack);
        const TCursorState s = cmd->GetCursorState();
        if (s == csInactive || s == csFetched)
            FreeFetchBuffer();
        return true;
    }
    catch (Exception& E) {
        // The store keeps the rows it had before this block.
        if (FHasComplexFields)
            for (Integer i = 0; i < block->ItemCount; ++i)
                FreeComplexFields(BlockRecord(block, i), true);
        if (oldLast)
            oldLast->Next = nullptr;
        if (oldFirst)
            oldFirst->Prev = nullptr;
        FirstItem = oldFirst;
        LastItem = oldLast;
        if (CurrentItem && CurrentItem->Block == block)
            CurrentItem = nullptr;
        BlockMan->FreeBlock(block, standAlone);
        ClearRecNoCache();
        if (ProcessFetchedException(E))
            return rows > 0;
        throw;
    }
}

void TCRRecordSet::ProcessFetchedBlock(PBlockHeader Block, Integer RowsObtained, bool FetchBack)
{
    const bool filtering = FCachedUpdates || FFilterFunc || FFilterMDFunc || HasFilterExpression();
    if (!filtering || FFetchAll) {
        if (!FetchBack && !FNoCountData)
            FRecordCount += RowsObtained;
        return;
    }
    PItemHeader first = BlockMan->GetItem(Block, 0);
    if (FetchBack)
        OrderItemsFrom(BlockMan->GetItem(Block, RowsObtained - 1), FNoCountData, true);
    else
        OrderItemsFrom(first, FNoCountData, false);
}

void TCRRecordSet::GetNextRecord(void* RecBuf)
{
    if (GetEof())
        return;
    const bool singleBlock = FUniDirectional || KeepsSingleBlock();
    PItemHeader candidate;
    if (!FirstItem) {
        if (!Fetch(false)) {
            FEOF = true;
            CurrentItem = nullptr;
            return;
        }
        candidate = FirstItem;
    }
    else if (GetBof())
        candidate = FirstItem;
    else
        candidate = CurrentItem ? CurrentItem->Next : FirstItem;
    for (;;) {
        while (!candidate) {
            PItemHeader oldLast = LastItem;
            if (!Fetch(false)) {
                FEOF = true;
                CurrentItem = nullptr;
                return;
            }
            if (singleBlock) {
                if (FirstItem)
                    FirstItem->Prev = nullptr;
                if (LastItem)
                    LastItem->Next = nullptr;
            }
            candidate = (oldLast && !singleBlock) ? oldLast->Next : FirstItem;
        }
        if (!OmitRecord(candidate))
            break;
        candidate = candidate->Next;
    }
    CurrentItem = candidate;
    FBOF = false;
    FEOF = false;
    if (RecBuf)
        GetRecord(RecBuf);
}

void TCRRecordSet::GetPriorRecord(void* RecBuf)
{
    if (FUniDirectional) {
        FBOF = true;
        CurrentItem = nullptr;
        return;
    }
    if (!KeepsSingleBlock()) {
        TMemData::GetPriorRecord(RecBuf);
        return;
    }
    if (GetBof())
        return;
    PItemHeader candidate = GetEof() ? LastItem : (CurrentItem ? CurrentItem->Prev : LastItem);
    for (;;) {
        while (!candidate) {
            if (!Fetch(true)) {
                FBOF = true;
                CurrentItem = nullptr;
                return;
            }
            if (FirstItem)
                FirstItem->Prev = nullptr;
            if (LastItem)
                LastItem->Next = nullptr;
            candidate = LastItem;
        }
        if (!OmitRecord(candidate))
            break;
        candidate = candidate->Prev;
    }
    CurrentItem = candidate;
    FBOF = false;
    FEOF = false;
    if (RecBuf)
        GetRecord(RecBuf);
}

// ---------------------------------------------------------------------------
// Record layout and field description

void TCRRecordSet::InitRecordSize()
{
    TMemData::InitRecordSize();
    Integer size = CheckedAdd(FDataSize, GetIndicatorSize());
    FEncryptStateOffset = size;
    Integer encrypted = 0;
    for (Integer i = 0; i < FFields.GetCount(); ++i)
        if (auto* f = dynamic_cast<TCRFieldDesc*>(FFields[i]); f && f->GetDecryptor())
            ++encrypted;
    FEncryptStateSize = encrypted > 0 ? (encrypted - 1) / 8 + 1 : 0;
    size = CheckedAdd(size, FEncryptStateSize);
    if (FSmartFetchState != sfNone)
        size = CheckedAdd(size, 1 + HandleSize);
    if (size & 1)
        size = CheckedAdd(size, 1);
    FRecordSize = size;
}

void TCRRecordSet::InternalInitFieldDescs()
{
    TMemData::InternalInitFieldDescs();
    FIdentityField = nullptr;
    FKeyGeneratorField = nullptr;
    ClearCachedKeyFieldDescs();
    ClearCachedDataFieldDescs();

    TCRMapRules* own = GetDataTypeMap();
    TCRConnection* conn = GetCommand()->GetConnection();
    TCRMapRules* connMap = conn ? conn->GetDataTypeMap() : nullptr;
    if (own->GetEnabled() && (own->GetCount() > 0 || (connMap && connMap->GetCount() > 0))) {
        for (Integer i = 0; i < FFields.GetCount(); ++i) {
            auto* f = dynamic_cast<TCRFieldDesc*>(FFields[i]);
            if (!f || f->GetFieldDescKind() != fdkData || f->GetHasParent())
                continue;
            f->SetMapRule(nullptr);
            f->SetOnDemandConverter(nullptr);
            f->SetMapLength(-1);
            f->SetMapScale(-1);
            TCRMapRule* rule = nullptr;
            TOnDemandConverter* conv = GetMapOnDemandConverter(f->GetName(), f->GetDataType(), f->GetDBType(),
                                                               f->GetDBLength(), f->GetDBScale(), rule);
            if (!rule || IsEqualDataTypes(f, rule))
                continue;
            f->SetMapRule(rule);
            if (!conv)
                continue;
            f->SetOnDemandConverter(conv);
            const Word dest = rule->GetDataType();
            Integer len;
            if (rule->GetFieldLength() >= 0)
                len = rule->GetFieldLength();
            else if (conv->GetCalcLength())
                len = conv->GetCalcLength()(f->GetLength());
            else
                len = IsSizedType(dest) ? 20 : f->GetLength();
            Integer scale;
            if (rule->GetFieldScale() >= 0)
                scale = rule->GetFieldScale();
            else if (conv->GetCalcScale())
                scale = conv->GetCalcScale()(f->GetScale());
            else
                scale = f->GetScale();
            f->SetMapLength(len);
            f->SetMapScale(scale);
        }
    }

    if (FEncryptor && !FEncryptedFields.empty()) {
        TStringList names;
        GetCommand()->GetSQLInfo()->NamesToList(FEncryptedFields, &names);
        Integer n = 0;
        for (Integer i = 0; i < FFields.GetCount(); ++i) {
            auto* f = dynamic_cast<TCRFieldDesc*>(FFields[i]);
            if (!f)
                continue;
            bool listed = false;
            for (Integer k = 0; k < names.GetCount() && !listed; ++k)
                listed = AnsiSameText(names.Get(k), f->GetName()) || AnsiSameText(names.Get(k), f->GetActualName());
            if (!listed)
                continue;
            if (f->GetFieldDescKind() == fdkCalculated || f->GetHasParent() ||
                !IsEncryptableDataType(f->GetDataType()))
                throw Exception(u"Data type cannot be encrypted: %s", {IntToStr(f->GetDataType())});
            f->SetEncryptor(TCREncryptorUtils::Encryptor(FEncryptor));
            f->SetDecryptor(TCREncryptorUtils::Decryptor(FEncryptor));
            f->SetEncryptState((1 << (n % 8)) | ((n / 8) << 8));
            ++n;
        }
    }
}

// ---------------------------------------------------------------------------
// Mapping rules and mapped values

bool TCRRecordSet::IsEqualDataTypes(const TFieldDesc* Field, const TCRMapRule* Rule)
{
    if (Field->GetDataType() != Rule->GetDataType())
        return false;
    const Word dt = Field->GetDataType();
    if (IsSizedType(dt))
        return Rule->GetFieldLength() == -1 || Rule->GetFieldLength() == Field->GetLength();
    if (dt == dtBCD || dt == dtFMTBCD)
        return (Rule->GetFieldLength() == -1 || Rule->GetFieldLength() == Field->GetLength()) &&
               (Rule->GetFieldScale() == -1 || Rule->GetFieldScale() == Field->GetScale());
    return true;
}

TCRMapRule* TCRRecordSet::GetMapRule(const String& FieldName, Word DBType, Integer DBLength, Integer DBScale)
{
    TCRMapRules* own = GetDataTypeMap();
    TCRConnection* conn = GetCommand()->GetConnection();
    TCRMapRules* connMap = conn ? conn->GetDataTypeMap() : nullptr;
    if (TCRMapRule* r = own->DetectFieldNameMapRule(FieldName, DBType, DBLength, DBScale))
        return r;
    if (connMap)
        if (TCRMapRule* r = connMap->DetectFieldNameMapRule(FieldName, DBType, DBLength, DBScale))
            return r;
    if (TCRMapRule* r = own->DetectDBTypeMapRule(DBType, DBLength, DBScale))
        return r;
    if (connMap)
        return connMap->DetectDBTypeMapRule(DBType, DBLength, DBScale);
    return nullptr;
}

TFetchConverter* TCRRecordSet::GetMapFetchConverter(TCRFieldDesc* Field)
{
    if (Field->GetEncryptState() != -1)
        return nullptr;
    TCRMapRule* rule = GetMapRule(Field->GetName(), Field->GetDBType(), Field->GetDBLength(), Field->GetDBScale());
    if (!rule)
        return nullptr;
    return ConverterManagerOf(GetDataTypeMap())
        ->DetectFetchConverter(Field->GetDBType(), Field->GetDBLength(), Field->GetDBScale(), rule->GetDataType());
}

TOnDemandConverter* TCRRecordSet::GetMapOnDemandConverter(const String& FieldName, Word DataType, Word DBType,
                                                          Integer DBLength, Integer DBScale, TCRMapRule*& MapRule)
{
    MapRule = GetMapRule(FieldName, DBType, DBLength, DBScale);
    if (!MapRule)
        return nullptr;
    const Word rt = MapRule->GetDataType();
    bool sameFamily;
    if (rt == dtAStr)
        sameFamily = DataType == dtAStr || DataType == dtExtAStr;
    else if (rt == dtWStr)
        sameFamily = DataType == dtWStr || DataType == dtExtWStr;
    else
        sameFamily = rt == DataType;
    if (sameFamily && (MapRule->GetFieldLength() == -1 || MapRule->GetFieldLength() == DBLength) &&
        (MapRule->GetFieldScale() == -1 || MapRule->GetFieldScale() == DBScale)) {
        MapRule = nullptr;
        return nullptr;
    }
    return ConverterManagerOf(GetDataTypeMap())->DetectOnDemandConverter(DataType, rt);
}

namespace {

// The converter's source length for a stored value: characters or bytes of
// sized types, nothing for fixed-size ones.
Integer SourceLengthOf(const TFieldDesc* Field)
{
    return IsSizedType(Field->GetDataType()) ? Field->GetLength() : 0;
}

[[noreturn]] void RaiseRecordSetMappingError(TData* Data, TFieldDesc* Field, const void* Value, Word ValueType,
                                    Word ValueLength, TConvertStatus Status)
{
    String text;
    try {
        Variant v;
        Data->GetDataAsVariant(Value, ValueType, 0, ValueLength, false, false, v);
        text = v.AsString();
    }
    catch (Exception&) {
        text = String();
    }
    String fmt = u"Field: " + Field->GetName() + u"\r\n" + String(ConvertStatusMessages[Status]);
    throw EDataMappingError(Format(fmt, {text}));
}

} // namespace

// Dates take two forms: the record keeps a date, a time or a date-time as
// a TDateTime, while the converters, like the fields, take the day number,
// the milliseconds of the day or the milliseconds since day one. A stored
// date goes to a converter through its field form and comes back the same
// way; a mapped date a converter makes is already in the field's form.
void TCRRecordSet::GetFieldData(TFieldDesc* Field, void* FieldBuf, void* Dest, bool NeedConvert)
{
    auto* f = static_cast<TCRFieldDesc*>(Field);
    TOnDemandConverter* conv = NeedConvert ? f->GetOnDemandConverter() : nullptr;
    if (!conv) {
        TMemData::GetFieldData(Field, FieldBuf, Dest, NeedConvert);
        return;
    }
    const bool ignore = f->GetMapRule() && f->GetMapRule()->GetIgnoreErrors();
    Byte stored[8] = {};
    const void* from = FieldBuf;
    if (IsDateType(f->GetDataType())) {
        GetDateFromBuf(FieldBuf, stored, false, DateFormatOf(f->GetDataType()));
        from = stored;
    }
    TConvertStatus st = conv->GetGetDataConverter()(FStringHeap.get(), from, SourceLengthOf(f),
                                                   f->GetScale(), Dest, f->GetMapLength(), f->GetMapScale(), ignore);
    if (st != csSuccess && !ignore)
        RaiseRecordSetMappingError(this, f, FieldBuf, f->GetDataType(), f->GetLength(), st);
}

void TCRRecordSet::PutFieldData(TFieldDesc* Field, void* FieldBuf, const void* Source, bool NeedConvert,
                                bool IsDatabaseValue)
{
    auto* f = static_cast<TCRFieldDesc*>(Field);
    TOnDemandConverter* conv = NeedConvert ? f->GetOnDemandConverter() : nullptr;
    if (!conv) {
        TMemData::PutFieldData(Field, FieldBuf, Source, NeedConvert, IsDatabaseValue);
        return;
    }
    const Word src = conv->GetDestDataType();
    const bool ignore = f->GetMapRule() && f->GetMapRule()->GetIgnoreErrors();
    const bool storedDate = IsDateType(f->GetDataType());
    Byte converted[8] = {};
    const Integer srcLen = IsSizedType(src) ? f->GetMapLength() : 0;
    TConvertStatus st = conv->GetPutDataConverter()(FStringHeap.get(), Source, srcLen, f->GetMapScale(),
                                                   storedDate ? converted : FieldBuf, f->GetLength(), f->GetScale(),
                                                   ignore);
    if (st != csSuccess && !ignore) {
        Byte shown[8] = {};
        const void* value = Source;
        if (IsDateType(src)) {
            PutDateToBuf(shown, Source, false, DateFormatOf(src));
            value = shown;
        }
        RaiseRecordSetMappingError(this, f, value, src, static_cast<Word>(f->GetMapLength()), st);
    }
    if (storedDate)
        PutDateToBuf(FieldBuf, converted, false, DateFormatOf(f->GetDataType()));
}

void* TCRRecordSet::GetMappedFieldBuf(void* RecBuf, TFieldDesc* FieldDesc, Word& DataType, Word& FieldLength,
                                      bool& HasParent, bool& IsFixed, bool& IsBlank, bool& NativeBuffer)
{
    auto* f = static_cast<TCRFieldDesc*>(FieldDesc);
    TOnDemandConverter* conv = f->GetOnDemandConverter();
    if (!conv) {
        void* p = TMemData::GetMappedFieldBuf(RecBuf, FieldDesc, DataType, FieldLength, HasParent, IsFixed, IsBlank,
                                              NativeBuffer);
        if (IsBlank && !f->GetIsComplex())
            return nullptr;
        if (IsBlank && IsHeapDataType(f->GetDataType()))
            return nullptr;
        return p;
    }
    DataType = conv->GetDestDataType();
    FieldLength = static_cast<Word>(f->GetMapLength() < 0 ? 0 : f->GetMapLength());
    HasParent = false;
    IsFixed = f->GetFixed();
    IsBlank = GetNull(f, RecBuf);
    NativeBuffer = true;
    if (IsBlank)
        return nullptr;
    const Integer size = GetBufferSize(DataType, FieldLength);
    void* buf = Marshal::AllocHGlobal(size > 0 ? size : 1);
    std::memset(buf, 0, static_cast<std::size_t>(size > 0 ? size : 1));
    const bool ignore = f->GetMapRule() && f->GetMapRule()->GetIgnoreErrors();
    void* value = static_cast<Byte*>(RecBuf) + f->GetOffset();
    // The buffer is read as a record's value: dates in the record's form
    // on both sides of the converter.
    Byte stored[8] = {}, made[8] = {};
    void* from = value;
    if (IsDateType(f->GetDataType())) {
        GetDateFromBuf(value, stored, false, DateFormatOf(f->GetDataType()));
        from = stored;
    }
    TConvertStatus st = conv->GetGetDataConverter()(FStringHeap.get(), from, SourceLengthOf(f), f->GetScale(),
                                                   IsDateType(DataType) ? made : buf, f->GetMapLength(),
                                                   f->GetMapScale(), ignore);
    if (st != csSuccess && !ignore) {
        Marshal::FreeHGlobal(buf);
        RaiseRecordSetMappingError(this, f, value, f->GetDataType(), f->GetLength(), st);
    }
    if (IsDateType(DataType)) {
        try {
            PutDateToBuf(buf, made, false, DateFormatOf(DataType));
        } catch (...) {
            Marshal::FreeHGlobal(buf);
            throw;
        }
    }
    NativeBuffer = false;
    return buf;
}

// ---------------------------------------------------------------------------
// Encryption state

void TCRRecordSet::SetNull(TFieldDesc* Field, void* RecBuf, bool Value)
{
    TMemData::SetNull(Field, RecBuf, Value);
    if (auto* f = dynamic_cast<TCRFieldDesc*>(Field); f && f->GetEncryptState() != -1 && FEncryptStateSize > 0)
        SetEncrypted(f, RecBuf, !Value);
}

bool TCRRecordSet::GetEncrypted(TCRFieldDesc* Field, void* RecBuf)
{
    const Integer st = Field->GetEncryptState();
    if (st == -1 || FEncryptStateSize == 0)
        return false;
    const Byte* b = static_cast<Byte*>(RecBuf) + FEncryptStateOffset + (st >> 8);
    return (*b & (st & 0xFF)) != 0;
}

void TCRRecordSet::SetEncrypted(TCRFieldDesc* Field, void* RecBuf, bool Value)
{
    const Integer st = Field->GetEncryptState();
    if (st == -1 || FEncryptStateSize == 0)
        return;
    Byte* b = static_cast<Byte*>(RecBuf) + FEncryptStateOffset + (st >> 8);
    if (Value)
        *b = static_cast<Byte>(*b | (st & 0xFF));
    else
        *b = static_cast<Byte>(*b & ~(st & 0xFF));
}

bool TCRRecordSet::IsEncryptableDataType(Word DataType) const
{
    switch (DataType) {
    case dtAStr:
    case dtBlob:
    case dtMemo:
    case dtExtAStr:
    case dtVarBytes:
    case dtExtVarBytes:
    case dtWStr:
    case dtExtWStr:
    case dtWideMemo:
        return true;
    default:
        return false;
    }
}

void TCRRecordSet::DecryptRecord(void* RecBuf)
{
    std::memset(static_cast<Byte*>(RecBuf) + FEncryptStateOffset, 0, static_cast<std::size_t>(FEncryptStateSize));
    for (Integer i = 0; i < FFields.GetCount(); ++i) {
        auto* f = dynamic_cast<TCRFieldDesc*>(FFields[i]);
        if (!f || !f->GetDecryptor() || TMemData::GetNull(f, RecBuf))
            continue;
        Byte* slot = static_cast<Byte*>(RecBuf) + f->GetOffset();
        const Word dt = GetDecryptDataType(f->GetDataType());
        bool encrypted = false;
        Cardinal len = 0;
        switch (dt) {
        case dtAStr:
        case dtExtAStr: {
            char* p = dt == dtAStr ? reinterpret_cast<char*>(slot) : static_cast<char*>(ReadPtr(slot));
            if (!p)
                break;
            len = static_cast<Cardinal>(std::strlen(p));
            encrypted = f->GetDecryptor()(p, dtAStr, len);
            if (encrypted)
                p[len] = 0;
            break;
        }
        case dtWStr:
        case dtExtWStr: {
            Byte* p = dt == dtWStr ? slot : static_cast<Byte*>(ReadPtr(slot));
            if (!p)
                break;
            len = static_cast<Cardinal>(WideLen(p) * 2);
            // A plain value comes back untouched, its length in characters;
            // a decrypted one as UTF-16 bytes.
            encrypted = f->GetDecryptor()(p, dtWStr, len);
            if (encrypted)
                WriteValue<Char>(p + (len & ~1u), 0);
            break;
        }
        case dtVarBytes:
        case dtExtVarBytes: {
            Byte* p = dt == dtVarBytes ? slot : static_cast<Byte*>(ReadPtr(slot));
            if (!p)
                break;
            len = ReadValue<Word>(p);
            encrypted = f->GetDecryptor()(p + 2, dtBytes, len);
            if (encrypted)
                WriteValue<Word>(p, static_cast<Word>(len));
            break;
        }
        case dtBlob:
        case dtMemo:
        case dtWideMemo: {
            TBlob* blob = GetBlob(f, RecBuf);
            if (!blob)
                break;
            const bool wide = dt == dtWideMemo;
            Cardinal size = GetBlobSize(blob, false, wide);
            std::vector<Byte> bytes(size + 2, 0);
            if (size)
                ReadBlob(blob, 0, size, bytes.data(), false, wide);
            len = size;
            encrypted = f->GetDecryptor()(bytes.data(), dt == dtBlob ? dtBytes : (wide ? dtWStr : dtAStr), len);
            if (encrypted) {
                blob->Clear();
                if (len)
                    WriteBlob(blob, 0, len, bytes.data(), wide);
            }
            break;
        }
        default:
            throw Exception(u"Data type cannot be encrypted: %s", {IntToStr(dt)});
        }
        if (encrypted || len != 0)
            SetEncrypted(f, RecBuf, encrypted);
        else
            TMemData::SetNull(f, RecBuf, true);
    }
}

// ---------------------------------------------------------------------------
// Keys, data fields and the updating table

void TCRRecordSet::GetKeyFieldDescs(TFieldDescArray& KeyFieldDescs, bool ForceUseAllFields)
{
    const int i = (ForceUseAllFields && KeysFromAllTablesAllowed()) ? 1 : 0;
    if (!FKeyFieldDescsIsCached[i]) {
        FCachedKeyFieldDescs[i].clear();
        InternalGetKeyFieldDescs(FCachedKeyFieldDescs[i], ForceUseAllFields);
        FKeyFieldDescsIsCached[i] = true;
    }
    KeyFieldDescs = FCachedKeyFieldDescs[i];
}

void TCRRecordSet::GetDataFieldDescs(TFieldDescArray& DataFieldDescs, bool ForceUseAllFields)
{
    const int i = ForceUseAllFields ? 1 : 0;
    if (!FDataFieldDescsIsCached[i]) {
        FCachedDataFieldDescs[i].clear();
        InternalGetDataFieldDescs(FCachedDataFieldDescs[i], ForceUseAllFields);
        FDataFieldDescsIsCached[i] = true;
    }
    DataFieldDescs = FCachedDataFieldDescs[i];
}

void TCRRecordSet::GetKeyAndDataFields(TKeyAndDataFields& KeyAndDataFields, bool ForceUseAllFields)
{
    GetKeyFieldDescs(KeyAndDataFields.KeyFieldDescs, ForceUseAllFields);
    GetDataFieldDescs(KeyAndDataFields.DataFieldDescs, ForceUseAllFields);
}

void TCRRecordSet::InternalGetKeyFieldDescs(TFieldDescArray& KeyFieldDescs, bool /*ForceUseAllFields*/)
{
    const TSQLInfo* info = GetCommand()->GetSQLInfo();
    if (!Trim(FKeyFields).empty()) {
        for (const String& name : SplitNames(FKeyFields, info)) {
            auto* f = dynamic_cast<TCRFieldDesc*>(FindField(name));
            if (!f)
                throw Exception(u"Field %s not found", {name});
            KeyFieldDescs.push_back(f);
        }
        return;
    }
    if (FIdentityField) {
        KeyFieldDescs.push_back(FIdentityField);
        return;
    }
    TCRTableInfo* table = GetUpdatingTableInfo();
    if (table && FGetDBKeyList) {
        const String list = FGetDBKeyList(table->GetTableNameFull(), String());
        for (const String& name : SplitNames(list, info))
            if (auto* f = dynamic_cast<TCRFieldDesc*>(FindField(name)))
                KeyFieldDescs.push_back(f);
    }
}

void TCRRecordSet::InternalGetDataFieldDescs(TFieldDescArray& DataFieldDescs, bool ForceUseAllFields)
{
    TCRTableInfo* table = GetUpdatingTableInfo();
    for (Integer i = 0; i < FFields.GetCount(); ++i) {
        TFieldDesc* fd = FFields[i];
        while (fd->GetParentField())
            fd = fd->GetParentField();
        auto* f = dynamic_cast<TCRFieldDesc*>(fd);
        if (!f || std::find(DataFieldDescs.begin(), DataFieldDescs.end(), f) != DataFieldDescs.end())
            continue;
        if (!(f->GetUpdateable() || f->GetDataType() == dtTable))
            continue;
        if (f->GetFieldDescKind() != fdkData || f->GetHasParent())
            continue;
        if (f == FIdentityField && !IdentityIsDataField())
            continue;
        if (!ForceUseAllFields && f->GetTableInfo() != table)
            continue;
        if (f->GetReadOnly())
            continue;
        DataFieldDescs.push_back(f);
    }
}

// The key fields of a statement without KeyFields come from its updating
// table (or identity field), so this runs as soon as the fields are known.
void TCRRecordSet::FindUpdatingTable()
{
    InitUpdatingTableIdx();
    FIdentityField = nullptr;
    FKeyGeneratorField = nullptr;
    DetectIdentityField();
    DetectKeyGeneratorField();
}

TCRTableInfo* TCRRecordSet::GetUpdatingTableInfo()
{
    if (!FTablesInfo || FUpdatingTableInfoIdx < 0 || FUpdatingTableInfoIdx >= FTablesInfo->GetCount())
        return nullptr;
    return FTablesInfo->GetItem(FUpdatingTableInfoIdx);
}

void TCRRecordSet::InitUpdatingTableIdx()
{
    if (!FTablesInfo)
        FTablesInfo = std::make_unique<TCRTablesInfo>(GetCommand()->GetTableInfoClass());
    FUpdTableIsArtificial = false;
    const String name = GetCommand()->GetSQLInfo()->NormalizeName(Trim(FUpdatingTable), false, true);
    if (FTablesInfo->GetCount() > 0) {
        if (name.empty()) {
            FUpdatingTableInfoIdx = 0;
            return;
        }
        Integer idx = FTablesInfo->IndexByName(name);
        if (idx < 0)
            idx = FTablesInfo->IndexByAlias(name);
        if (idx < 0)
            throw Exception(u"Wrong UpdatingTable value - table %s is unknown", {name});
        FUpdatingTableInfoIdx = idx;
        return;
    }
    if (name.empty()) {
        FUpdatingTableInfoIdx = -1;
        return;
    }
    TCRTableInfo* t = FTablesInfo->Add();
    t->SetTableName(name);
    t->SetTableAlias(String());
    FUpdatingTableInfoIdx = t->GetIndex();
    FUpdTableIsArtificial = true;
}

void TCRRecordSet::DetectIdentityField()
{
    FIdentityField = nullptr;
    TCRTableInfo* table = GetUpdatingTableInfo();
    if (!table)
        return;
    for (Integer i = 0; i < FFields.GetCount(); ++i) {
        auto* f = dynamic_cast<TCRFieldDesc*>(FFields[i]);
        if (f && f->GetFieldDescKind() == fdkData && !f->GetHasParent() && f->GetIsAutoIncrement() &&
            f->GetTableInfo() == table) {
            FIdentityField = f;
            return;
        }
    }
}

void TCRRecordSet::DetectKeyGeneratorField()
{
    FKeyGeneratorField = nullptr;
    if (Trim(FKeyFields).empty())
        return;
    std::vector<String> names = SplitNames(FKeyFields, GetCommand()->GetSQLInfo());
    if (!names.empty())
        FKeyGeneratorField = dynamic_cast<TCRFieldDesc*>(FindField(names.front()));
}

void TCRRecordSet::SetFieldsReadOnly()
{
    TCRTableInfo* table = GetUpdatingTableInfo();
    for (Integer i = 0; i < FFields.GetCount(); ++i) {
        auto* f = dynamic_cast<TCRFieldDesc*>(FFields[i]);
        if (!f || f->GetFieldDescKind() != fdkData || f->GetHasParent())
            continue;
        if (FSetFieldsReadOnly) {
            if (f->GetTableInfo() != table)
                f->SetReadOnly(true);
        }
        else {
            f->SetReadOnly(false);
            if (f->GetTableInfo() != table)
                f->SetUpdateable(false);
        }
    }
}
