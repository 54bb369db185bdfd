// Fetching of the OLE DB record set: fields grouped into accessor blocks
// (one OLE DB accessor each), bindings that put ordinary columns straight
// into the record and the rest into one shared fetch buffer, row handles in
// batches of FetchRows (GetNextRows, or GetRowsAt by bookmark for static and
// keyset cursors), one GetData per block and row, the conversions from the
// provider's forms into the record store's, long columns read as streams
// into blobs, and the texts of failed column statuses.
//
// Length slots: the provider writes a column's length as a DBLENGTH, which
// is pointer-sized; every slot that receives one (after a stream pointer,
// after fixed or variable bytes, in the fetch buffer) is that wide.
#include "sqlserver/OLEDBAccessRecordSet.h"

#include "rtl/DateUtils.h"
#include "rtl/Format.h"
#include "rtl/Guid.h"

#include <cassert>
#include <cmath>
#include <cstring>

namespace {

constexpr Integer StatusSize = static_cast<Integer>(sizeof(DBSTATUS));
// The widest text a column read inline into the fetch buffer carries.
constexpr Integer MaxInlineBytes = 8000;

DBSTATUS ReadStatus(const void* P)
{
    DBSTATUS s;
    std::memcpy(&s, P, sizeof s);
    return s;
}

DBLENGTH ReadLength(const void* P)
{
    DBLENGTH l;
    std::memcpy(&l, P, sizeof l);
    return l;
}

Byte* At(void* P, Integer Offset) { return static_cast<Byte*>(P) + Offset; }
const Byte* At(const void* P, Integer Offset) { return static_cast<const Byte*>(P) + Offset; }

// Column statuses that mean the value did not arrive: everything but the
// success statuses and the two that only say "no value" (unavailable,
// default).
bool IsErrorStatus(DBSTATUS Status)
{
    switch (Status) {
    case DBSTATUS_S_OK:
    case DBSTATUS_S_ISNULL:
    case DBSTATUS_S_TRUNCATED:
    case DBSTATUS_E_UNAVAILABLE:
    case DBSTATUS_S_DEFAULT:
    case DBSTATUS_S_IGNORE:
        return false;
    default:
        return true;
    }
}

TBlob* NewFieldBlob(Word DataType, Word SubDataType)
{
    const bool unicode = DataType == dtWideMemo || DataType == dtXML || (SubDataType & dtSubUnicode) != 0;
    TBlob* blob = DataType == dtBlob ? new TCompressedBlob(false) : new TBlob(unicode);
    return blob;
}

}  // namespace

// ---------------------------------------------------------------------------
// Status texts

String FieldStatusText(DBSTATUS Status)
{
    switch (Status) {
    case 0:
    case 3:
    case 8:
    case 13:
        return String();
    case 1:
        return u"bad accessor";
    case 2:
        return u"invalid Value";
    case 4:
        return u"data truncated";
    case 5:
        return u"sign mismatch";
    case 6:
        return u"data overflow";
    case 7:
        return u"the provider could not allocate memory in which to return data or a storage object was already "
               u"open on the rowset. ";
    case 9:
        return u"user did not have permission to write to the column";
    case 10:
        return u"the data value violates the integrity constraints for the column";
    case 11:
        return u"the data value violates the schema's constraint for the column";
    case 12:
        return u"bad status";
    default:
        return u"unknown status";
    }
}

String RowStatusText(DBROWSTATUS Status)
{
    switch (Status) {
    case 0:
    case 12:
        return String();
    case 2:
        return u"Updating or deleting a single row caused more than one row to be updated or deleted in the data "
               u"store";
    case 3:
        return u"A row had a pending change";
    case 4:
        return u"Updating a row was canceled during notification";
    case 7:
        return u"A row was being updated or deleted, and the value of a column in that row has been changed since "
               u"it was last fetched";
    case 8:
        return u"A row was deleted";
    case 11:
        return u"A row was being inserted, updated or deleted, and doing so violated the integrity constraints for "
               u"the column or table";
    case 16:
        return u"The consumer did not have sufficient permission to update, delete, or insert a row";
    case 17:
        return u"The update, delete, or insert failed due to reaching a limit on the server, such as a query "
               u"execution timing out";
    case 18:
        return u"A row was being inserted, no value was specified for a column, the column does not have a "
               u"default, and the column is non-nullable";
    case 19:
        return u"The consumer encountered a recoverable, provider-specific error, such as an RPC failure when "
               u"transmitting the change to a remote server";
    default:
        return u"unknown status";
    }
}

AnsiString GuidToAnsiText(const GUID& Value)
{
    const String s = GUIDToString(Value);
    AnsiString r;
    r.reserve(s.size());
    for (Char c : s)
        r.push_back(static_cast<char>(c));
    return r;
}

bool AnsiTextToGuid(const AnsiString& Text, GUID& Value)
{
    String s;
    for (char c : Text)
        s.push_back(static_cast<Char>(static_cast<unsigned char>(c)));
    return TryStringToGUID(s, Value);
}

bool NumericToScaledInt64(const DB_NUMERIC& Numeric, Int64& Value)
{
    unsigned __int128 v = 0;
    for (int i = 15; i >= 0; --i)
        v = (v << 8) | Numeric.val[i];
    const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 100;
    if (Numeric.scale <= 4) {
        for (int i = Numeric.scale; i < 4; ++i) {
            if (v > limit)
                return false;
            v *= 10;
        }
    }
    else {
        unsigned __int128 div = 1;
        for (int i = 4; i < Numeric.scale; ++i) {
            if (div > limit) {
                div = 0;
                break;
            }
            div *= 10;
        }
        if (div == 0)
            v = 0;
        else {
            const unsigned __int128 q = v / div;
            const unsigned __int128 r = v % div;
            v = q + (r * 2 >= div ? 1 : 0);
        }
    }
    const bool negative = Numeric.sign == 0;
    const unsigned __int128 max = negative ? (static_cast<unsigned __int128>(1) << 63)
                                           : (static_cast<unsigned __int128>(1) << 63) - 1;
    if (v > max)
        return false;
    if (negative)
        Value = v == max ? std::numeric_limits<Int64>::min() : -static_cast<Int64>(v);
    else
        Value = static_cast<Int64>(v);
    return true;
}

// ---------------------------------------------------------------------------
// The status words

Integer TOLEDBRecordSet::StatusOffset(const TFieldDesc* Field) const
{
    if (Field->GetFieldDescKind() == fdkCalculated) {
        assert(Field->GetActualFieldNo() >= 1);
        return FRecordSize + FCalcDataSize + (Field->GetActualFieldNo() - 1) * StatusSize;
    }
    assert(Field->GetFieldNo() >= 1);
    return FDataSize + (Field->GetFieldNo() - 1) * StatusSize;
}

DBSTATUS TOLEDBRecordSet::GetStatus(TFieldDesc* Field, const void* RecBuf) const
{
    return ReadStatus(At(RecBuf, StatusOffset(Field)));
}

void TOLEDBRecordSet::SetStatus(TFieldDesc* Field, void* RecBuf, DBSTATUS Value)
{
    std::memcpy(At(RecBuf, StatusOffset(Field)), &Value, sizeof Value);
}

bool TOLEDBRecordSet::GetNull(TFieldDesc* Field, void* RecBuf)
{
    if (Field->GetHasParent())
        return TCRRecordSet::GetNull(Field, RecBuf);
    if (!FInFetching)
        CheckFetched(RecBuf, Field);
    if (GetStatus(Field, RecBuf) != DBSTATUS_S_ISNULL)
        return false;
    return GetNullByBlob(Field, RecBuf);
}

void TOLEDBRecordSet::SetNull(TFieldDesc* Field, void* RecBuf, bool Value)
{
    if (Field->GetHasParent()) {
        TCRRecordSet::SetNull(Field, RecBuf, Value);
        return;
    }
    SetStatus(Field, RecBuf, Value ? DBSTATUS_S_ISNULL : DBSTATUS_S_OK);
    if (Value && Field->GetIsBlob())
        if (TBlob* blob = GetBlob(Field, RecBuf))
            blob->Clear();
    if (auto* f = dynamic_cast<TCRFieldDesc*>(Field); f && f->GetEncryptState() != -1)
        SetEncrypted(f, RecBuf, !Value);
}

// ---------------------------------------------------------------------------
// The status check

String TOLEDBRecordSet::AnalyzeFieldsStatus(HRESULT Status, const void* RecBuf)
{
    if (Status == S_OK || Status == DB_S_ERRORSOCCURRED || !RecBuf)
        return String();
    String text;
    for (Integer i = 0; i < FFields.GetCount(); ++i) {
        TFieldDesc* f = FFields[i];
        if (f->GetFieldDescKind() != fdkData || f->GetHasParent())
            continue;
        const DBSTATUS st = GetStatus(f, RecBuf);
        if (st == 0 || st == 3 || st == 8 || st == 13)
            continue;
        const String name = f->GetName().empty() ? IntToStr(i) : u":" + f->GetName();
        text += Format(u"Field[%d] %s - %s (Status = %Xh).",
                       {i, name, FieldStatusText(st), static_cast<Integer>(st)});
    }
    return text;
}

void TOLEDBRecordSet::Check(HRESULT Status, const void* RecBuf)
{
    if (Status == S_OK)
        return;
    if (Status == DB_S_ERRORSOCCURRED) {
        // Some columns of the row failed: the row must not load as valid.
        // An overflowing money value is reported when it is read instead.
        if (!RecBuf)
            return;
        String text;
        for (Integer i = 0; i < FFields.GetCount(); ++i) {
            TFieldDesc* f = FFields[i];
            if (f->GetFieldDescKind() != fdkData || f->GetHasParent())
                continue;
            const DBSTATUS st = GetStatus(f, RecBuf);
            if (!IsErrorStatus(st) || (st == DBSTATUS_E_DATAOVERFLOW && f->GetDataType() == dtBCD))
                continue;
            const String name = f->GetName().empty() ? IntToStr(i) : u":" + f->GetName();
            text += Format(u"Field[%d] %s - %s (Status = %Xh).",
                           {i, name, FieldStatusText(st), static_cast<Integer>(st)});
        }
        if (text.empty())
            return;
        EOLEDBError e(Status, Format(u"OLE DB error occurred. Code %Xh", {static_cast<Integer>(Status)}));
        e.SetOLEDBErrorCode(Status);
        AppendErrorMessage(e, text);
        throw e;
    }
    TOLEDBConnection* conn = GetOLEDBConnection();
    if ((FNativeRowset || InTableTypeMode()) && conn) {
        TOLEDBAnalyzeProc analyze;
        if (RecBuf)
            analyze = [this, RecBuf](HRESULT S) { return AnalyzeFieldsStatus(S, RecBuf); };
        conn->Check(Status, GetComponent(), analyze);
        return;
    }
    EOLEDBError e(Status, Format(u"OLE DB error occurred. Code %Xh", {static_cast<Integer>(Status)}));
    e.SetOLEDBErrorCode(Status);
    throw e;
}

// ---------------------------------------------------------------------------
// Accessor blocks and bindings

bool TOLEDBRecordSet::IsFetchBlockField(const TOLEDBFieldDesc* Field) const
{
    switch (Field->GetDataType()) {
    case dtFloat:
    case dtBCD:
        return Field->GetSubDataType() == dtSubNumeric;
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
    case dtXML:
        return !Field->FIsLong;
    case dtVariant:
    case dtExtAStr:
    case dtExtVarBytes:
    case dtExtWStr:
        return true;
    default:
        return false;
    }
}

Integer TOLEDBRecordSet::FetchBlockSpace(const TOLEDBFieldDesc* Field) const
{
    switch (Field->GetDataType()) {
    case dtFloat:
    case dtBCD:
        return StatusSize + static_cast<Integer>(sizeof(DB_NUMERIC));
    case dtBlob:
        return StatusSize + Field->GetLength() + LengthSize;
    case dtMemo:
    case dtWideMemo:
    case dtXML:
        return StatusSize + MaxInlineBytes + 2;
    case dtVariant:
        return StatusSize + static_cast<Integer>(sizeof(VARIANT));
    case dtExtAStr:
    case dtExtWStr:
        return StatusSize + LengthSize + MaxInlineBytes + 2;
    case dtExtVarBytes:
        return StatusSize + MaxInlineBytes + LengthSize;
    default:
        return 0;
    }
}

void TOLEDBRecordSet::AssignFieldToBlock(TOLEDBFieldDesc* Field, bool Updatable)
{
    auto& blocks = FFetchAccessorData.AccessorBlocks;
    TAccessorBlockType kind;
    if (IsFetchBlockField(Field))
        kind = abFetchBlock;
    else if (Updatable && Field->GetReadOnly())
        kind = abReadOnly;
    else if (Updatable && Field->FIsLong)
        kind = abBLOB;
    else
        kind = abOrdinary;

    auto newBlock = [&](TAccessorBlockType Kind) -> TAccessorBlock& {
        blocks.emplace_back();
        blocks.back().BlockType = Kind;
        if (Field->FIsLong)
            blocks.back().BlobField = Field;
        return blocks.back();
    };

    TAccessorBlock* block = nullptr;
    if (Updatable || kind == abBLOB)
        block = &newBlock(kind);
    else {
        for (TAccessorBlock& b : blocks)
            if (b.BlockType == kind) {
                block = &b;
                break;
            }
        if (block) {
            if (Field->FIsLong && block->BlobField)
                block = &newBlock(abBLOB);
            else if (Field->FIsLong)
                block->BlobField = Field;
            else if (IsCompactVersion(GetProviderPrimaryVer()) && Field->GetSubDataType() == dtSubNumeric)
                block = &newBlock(kind);
        }
        else {
            // The first block of its kind, shared by the fields of that
            // kind that follow: room for all of them at once rather than a
            // new allocation at each doubling, on every open.
            block = &newBlock(kind);
            block->Fields.reserve(static_cast<std::size_t>(FFields.GetCount()));
        }
    }
    block->Fields.push_back(Field);
}

void TOLEDBRecordSet::FillBlockBindings(const TAccessorBlock& Block, std::vector<DBBINDING>& Bindings,
                                        std::vector<std::unique_ptr<DBOBJECT>>& Objects, Integer& FetchOffset)
{
    const TMSCursorType ct = FCursorType;
    const bool serverCursor = IsServerCursor();
    const Integer serverVer = GetDBMSPrimaryVer();
    Bindings.reserve(Bindings.size() + Block.Fields.size());
    for (TOLEDBFieldDesc* f : Block.Fields) {
        DBBINDING b{};
        b.iOrdinal = static_cast<DBORDINAL>(f->GetActualFieldNo());
        b.obValue = static_cast<DBBYTEOFFSET>(f->GetOffset());
        b.obLength = 0;
        b.obStatus = static_cast<DBBYTEOFFSET>(StatusOffset(f));
        b.dwPart = DBPART_VALUE | DBPART_STATUS;
        b.dwMemOwner = 0;
        b.eParamIO = 0;
        b.cbMaxLen = static_cast<DBLENGTH>(f->GetSize());
        b.dwFlags = (b.iOrdinal == 0 && (ct == ctStatic || ct == ctKeyset || ct == ctBaseTable)) ? 1 : 0;
        b.wType = GetOLEDBType(f->GetDataType(), f->GetSubDataType(), serverVer);
        const Integer S = FetchOffset;

        if (f->FIsLong) {
            Objects.push_back(std::make_unique<DBOBJECT>());
            Objects.back()->dwFlags = 0;
            Objects.back()->iid = IID_ISequentialStream;
            b.pObject = Objects.back().get();
            b.wType = DBTYPE_IUNKNOWN;
            b.cbMaxLen = HandleSize;
            if (!FReadOnly) {
                b.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
                b.obLength = b.obValue + HandleSize;
            }
        }
        else {
            switch (f->GetDataType()) {
            case dtFloat:
            case dtBCD:
                if (f->GetSubDataType() == dtSubNumeric) {
                    b.wType = DBTYPE_NUMERIC;
                    b.cbMaxLen = sizeof(DB_NUMERIC);
                    b.obStatus = S;
                    b.obValue = S + StatusSize;
                    b.bPrecision = static_cast<BYTE>(std::min<Integer>(f->GetLength(), 255));
                    b.bScale = static_cast<BYTE>(std::min<Integer>(f->GetScale(), 255));
                }
                break;
            case dtDateTime:
            case dtSQLTimeStamp:
                if (serverCursor || f->GetSize() == 16)
                    b.wType = DBTYPE_DBTIMESTAMP;
                break;
            case dtBlob:
                b.wType = DBTYPE_BYTES;
                b.cbMaxLen = f->GetLength();
                b.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
                b.obStatus = S;
                b.obValue = S + StatusSize;
                b.obLength = b.obValue + f->GetLength();
                break;
            case dtMemo:
                b.wType = DBTYPE_STR;
                b.cbMaxLen = MaxInlineBytes + 1;
                b.obStatus = S;
                b.obValue = S + StatusSize;
                break;
            case dtWideMemo:
            case dtXML:
                b.wType = DBTYPE_WSTR;
                b.cbMaxLen = MaxInlineBytes + 2;
                b.obStatus = S;
                b.obValue = S + StatusSize;
                break;
            case dtVariant:
                b.wType = DBTYPE_VARIANT;
                b.cbMaxLen = sizeof(VARIANT);
                b.obStatus = S;
                b.obValue = S + StatusSize;
                break;
            case dtExtAStr:
            case dtExtWStr:
                b.cbMaxLen = f->GetDataType() == dtExtAStr ? MaxInlineBytes + 1 : MaxInlineBytes + 2;
                b.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
                b.obStatus = S;
                b.obLength = S + StatusSize;
                b.obValue = S + StatusSize + LengthSize;
                break;
            case dtBytes:
                if (!FReadOnly) {
                    b.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
                    b.obLength = b.obValue + f->GetLength();
                }
                b.cbMaxLen = f->GetLength();
                break;
            case dtVarBytes:
                b.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
                b.obValue = f->GetOffset() + 2;
                b.obLength = b.obValue + f->GetLength();
                b.cbMaxLen = f->GetLength();
                break;
            case dtExtVarBytes:
                b.cbMaxLen = MaxInlineBytes;
                b.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
                b.obStatus = S;
                b.obValue = S + StatusSize;
                b.obLength = b.obValue + MaxInlineBytes;
                break;
            default:
                break;
            }
        }
        if (IsFetchBlockField(f))
            FetchOffset += FetchBlockSpace(f);
        Bindings.push_back(b);
    }
}

void TOLEDBRecordSet::AllocFetchBuffer()
{
    if (FFetchAccessorData.Accessor || !FIRowset)
        return;
    const bool updatable = FIRowsetUpdate && !InTableTypeMode();
    ComPtr<IAccessor> accessor;
    CheckQueryInterface(FIRowset.Get(), IID_IAccessor, accessor.PutVoid());
    FFetchAccessorData.Accessor = accessor;
    FFetchAccessorData.AccessorBlocks.clear();
    try {
        for (Integer i = 0; i < FFields.GetCount(); ++i) {
            auto* f = ProviderClassCast<TOLEDBFieldDesc>(FFields[i]);
            if (!f || f->GetFieldDescKind() != fdkData || f->GetHasParent() || f->GetActualFieldNo() < 0)
                continue;
            if (InTableTypeMode() && f->GetReadOnly())
                continue;
            AssignFieldToBlock(f, updatable);
        }
        Integer offset = 0;
        std::vector<DBBINDING> bindings;
        std::vector<std::unique_ptr<DBOBJECT>> objects;
        std::vector<DBBINDSTATUS> status;
        for (TAccessorBlock& block : FFetchAccessorData.AccessorBlocks) {
            block.FetchOffset = offset;
            bindings.clear();
            objects.clear();
            FillBlockBindings(block, bindings, objects, offset);
            status.assign(bindings.size(), DBBINDSTATUS{});
            Check(accessor->CreateAccessor(DBACCESSOR_ROWDATA, bindings.size(), bindings.data(), 0, &block.hAcc,
                                           status.data()));
        }
        // A reopen of the same shape finds the buffer of the last open:
        // every read of a row writes each bound area's status (and value)
        // before it is looked at, so only a new size needs a cleared one.
        if (FFetchBuffer.size() != static_cast<std::size_t>(offset))
            FFetchBuffer.assign(static_cast<std::size_t>(offset), 0);
    }
    catch (...) {
        for (TAccessorBlock& block : FFetchAccessorData.AccessorBlocks)
            if (block.hAcc)
                accessor->ReleaseAccessor(block.hAcc, nullptr);
        FFetchAccessorData.AccessorBlocks.clear();
        FFetchAccessorData.Accessor = nullptr;
        throw;
    }
}

void TOLEDBRecordSet::FreeFetchBuffer()
{
    if (FFetchAccessorData.Accessor) {
        ComPtr<IAccessor> accessor = std::move(FFetchAccessorData.Accessor);
        std::vector<TAccessorBlock> blocks = std::move(FFetchAccessorData.AccessorBlocks);
        FFetchAccessorData.Accessor = nullptr;
        FFetchAccessorData.AccessorBlocks.clear();
        for (TAccessorBlock& block : blocks)
            if (block.hAcc)
                Check(accessor->ReleaseAccessor(block.hAcc, nullptr));
    }
    // A prepared command opens again with the same columns: its buffer
    // (some kilobytes for each inline long text) is kept for that open.
    if (TOLEDBCommand* cmd = GetOLEDBCommand(); !cmd || !cmd->GetPrepared()) {
        FFetchBuffer.clear();
        FFetchBuffer.shrink_to_fit();
    }
    TCRRecordSet::FreeFetchBuffer();
}

// ---------------------------------------------------------------------------
// Row handles

void TOLEDBRecordSet::RequestRowsetInterfaces()
{
    if (!FNativeRowset)
        return;
    TOLEDBCommand* cmd = GetOLEDBCommand();
    try {
        const ComPtr<IUnknown>& result = cmd->GetIUnknown();
        CheckQueryInterface(result.Get(), IID_IRowset, FIRowset.PutVoid());
        const TMSCursorType ct = EffectiveCursorType();
        if (ct == ctStatic || ct == ctKeyset) {
            result->QueryInterface(IID_IRowsetLocate, FIRowsetLocate.PutVoid());
            if (!FIRowsetLocate)
                throw Exception(u"Recordset does not support bookmarks, which are required for fetching data");
        }
        if ((ct == ctKeyset || ct == ctDynamic) && !FReadOnly && FCursorUpdate)
            result->QueryInterface(IID_IRowsetChange, FIRowsetUpdate.PutVoid());
        cmd->ClearIUnknown();
    }
    catch (...) {
        FIRowset = nullptr;
        FIRowsetLocate = nullptr;
        FIRowsetUpdate = nullptr;
        throw;
    }
}

bool TOLEDBRecordSet::FetchRowHandles(bool FetchBack)
{
    TOLEDBCommand* cmd = GetOLEDBCommand();
    if ((!cmd->IUnknownIsNull() || !FNativeRowset) && FFetchAccessorData.AccessorBlocks.empty()) {
        if (FNativeRowset && !FIRowset)
            RequestRowsetInterfaces();
        AllocFetchBuffer();
        BlockMan->SetDefaultItemCount(static_cast<Word>(std::min(FFetchRows, MaxFetchRows)));
        if (IsServerCursor())
            FNoCountData = true;
        const TMSCursorType ct = EffectiveCursorType();
        if (ct == ctStatic || ct == ctKeyset) {
            FBookmarkValue = DBBMK_LAST;
            FBookmarkSize = 1;
            FFetchFromBookmark = true;
            const bool got = GetNextRowHandles(1, false) > 0;
            Integer last = 0;
            if (got) {
                // The bookmark of the last row is the row count; read it
                // through an accessor of its own so that no other column
                // (a stream above all) is touched.
                DBBINDING b{};
                b.iOrdinal = 0;
                b.obValue = 0;
                b.obStatus = 8;
                b.dwPart = DBPART_VALUE | DBPART_STATUS;
                b.cbMaxLen = 4;
                b.dwFlags = 1;
                b.wType = DBTYPE_I4;
                HACCESSOR h = DB_NULL_HACCESSOR;
                Byte rec[16] = {};
                Check(FFetchAccessorData.Accessor->CreateAccessor(DBACCESSOR_ROWDATA, 1, &b, 0, &h, nullptr));
                const HRESULT hr = FIRowset->GetData(FRowArray[0], h, rec);
                FFetchAccessorData.Accessor->ReleaseAccessor(h, nullptr);
                Check(hr);
                std::memcpy(&last, rec, 4);
            }
            ReleaseRowHandles();
            FRecordCount = last;
            FRowsFetched = last;
            FFetchFromBookmark = true;
        }
        FBookmarkValue = 1;
        FBookmarkSize = 4;
        for (Integer i = 0; i < FFields.GetCount(); ++i)
            if (auto* f = ProviderClassCast<TOLEDBFieldDesc>(FFields[i]); f && f->FIsTimestamp)
                if (auto* t = dynamic_cast<TOLEDBTableInfo*>(f->GetTableInfo()))
                    t->FMaxTimestamp = 0;
    }
    if (!FIRowset)
        return false;
    if (FCursorType == ctKeyset && !FCursorUpdate && FBookmarkValue == -1)
        return false;
    return GetNextRowHandles(FFetchRows, FetchBack) > 0;
}

Integer TOLEDBRecordSet::GetNextRowHandles(Integer Count, bool FetchBack)
{
    if (FLastFetchEnd)
        return 0;
    try {
        ReleaseRowHandles();
        FRowArray.assign(static_cast<std::size_t>(Count), DB_NULL_HROW);
        HROW* rows = FRowArray.data();
        DBCOUNTITEM obtained = 0;
        const DBROWCOUNT want = FetchBack ? -static_cast<DBROWCOUNT>(Count) : static_cast<DBROWCOUNT>(Count);
        const TMSCursorType ct = EffectiveCursorType();
        HRESULT hr;
        ++FRowHandleCalls;
        if (ct == ctStatic || ct == ctKeyset) {
            Byte bookmark[4];
            const Integer value = FBookmarkValue;
            std::memcpy(bookmark, &value, 4);
            if (FBookmarkSize == 1)
                bookmark[0] = static_cast<Byte>(FBookmarkValue);
            const DBROWOFFSET offset = FFetchFromBookmark ? 0 : FetchBack ? -1 : 1;
            hr = FIRowsetLocate->GetRowsAt(0, DB_NULL_HCHAPTER, static_cast<DBBKMARK>(FBookmarkSize), bookmark,
                                           offset, want, &obtained, &rows);
        }
        else {
            DBROWOFFSET offset = 0;
            if (ct == ctDynamic) {
                const bool same = FetchBack == FLastFetchBack;
                const DBROWOFFSET step = FetchBack ? 1 : -1;
                if (FLastFetchOK) {
                    if (FOldFetchFromBookmark)
                        offset = same ? step : 0;
                    else
                        offset = same ? 0 : (FetchBack ? -1 : 1);
                }
                else
                    offset = same ? step : 0;
            }
            hr = FIRowset->GetNextRows(DB_NULL_HCHAPTER, offset, want, &obtained, &rows);
        }
        FRowsObtained = obtained;
        FOldFetchFromBookmark = FFetchFromBookmark;
        FFetchFromBookmark = false;
        FLastFetchBack = FetchBack;
        FHRowAccessible = obtained > 0;
        FLastFetchEnd = hr == DB_S_ENDOFROWSET && ((FNativeRowset && ct == ctDefaultResultSet) || ct == ctBaseTable);
        const bool accepted = hr == DB_S_ROWLIMITEXCEEDED || hr == DB_S_ENDOFROWSET ||
                              (hr == DB_E_BADBOOKMARK && FBookmarkValue == 1) ||
                              (hr == DB_E_BADSTARTPOSITION && GetProviderPrimaryVer() == 7);
        if (!accepted)
            Check(hr);
        FLastFetchOK = obtained > 0;
        if (obtained == 0)
            ProcessEndOfFetch(FetchBack);
        return static_cast<Integer>(obtained);
    }
    catch (Exception& E) {
        ProcessFetchedException(E);
        throw;
    }
}

void TOLEDBRecordSet::ReleaseRowHandles()
{
    if (!FHRowAccessible)
        return;
    FHRowAccessible = false;
    if (FIRowset && FRowsObtained > 0)
        Check(FIRowset->ReleaseRows(FRowsObtained, FRowArray.data(), nullptr, nullptr, nullptr));
    FRowsObtained = 0;
}

// ---------------------------------------------------------------------------
// Reading rows

void TOLEDBRecordSet::ReadFetchedRows(PBlockHeader Block, bool FetchBack, Integer& RowsObtained)
{
    FInFetching = true;
    struct TReset {
        bool& Flag;
        ~TReset() { Flag = false; }
    } reset{FInFetching};
    RowsObtained = 0;
    const Integer capacity = std::min<Integer>(Block->ItemCount, FFetchRows);
    for (;;) {
        const Integer got = static_cast<Integer>(FRowsObtained);
        const Integer take = std::min(got, capacity - RowsObtained);
        for (Integer r = 0; r < take; ++r) {
            // A backward fetch returns the nearest row first; the block's
            // items must stay in row order, so it fills from the end.
            void* rec = BlockRecord(Block, FetchBack ? RowsObtained + take - 1 - r : RowsObtained + r);
            for (const TAccessorBlock& b : FFetchAccessorData.AccessorBlocks) {
                if (b.BlockType == abFetchBlock)
                    ReadFetchBlock(b, FRowArray[static_cast<std::size_t>(r)], rec);
                else
                    ReadBlockIntoRecord(b, FRowArray[static_cast<std::size_t>(r)], rec);
            }
            ConvertRowValues(rec);
        }
        RowsObtained += take;
        if (RowsObtained >= capacity || FLastFetchEnd || FetchBack || !FIRowset)
            break;
        if (GetNextRowHandles(capacity - RowsObtained, FetchBack) == 0)
            break;
    }
    if (FLastFetchEnd)
        ProcessEndOfFetch(FetchBack);
}

void TOLEDBRecordSet::ReadBlockIntoRecord(const TAccessorBlock& Block, HROW Row, void* RecBuf)
{
    Check(FIRowset->GetData(Row, Block.hAcc, RecBuf), RecBuf);
    TOLEDBFieldDesc* f = Block.BlobField;
    if (!f)
        return;
    Byte* slot = At(RecBuf, f->GetOffset());
    auto* stream = static_cast<ISequentialStream*>(ReadPtr(slot));
    const DBLENGTH length = FReadOnly ? 0 : ReadLength(slot + HandleSize);
    TBlob* blob = NewFieldBlob(f->GetDataType(), f->GetSubDataType());
    WritePtr(slot, blob->GetGCHandle());
    blob->SetRollbackEnabled(false);
    if (GetStatus(f, RecBuf) == DBSTATUS_S_ISNULL) {
        if (stream)
            stream->Release();
    }
    else {
        // The command's routine, shared with long output parameters: a
        // value that fails or ends short of its length raises there.
        TOLEDBCommand* cmd = GetOLEDBCommand();
        cmd->ReadBlobFromStream(stream, length, blob, false, cmd->GetCompressBlob());
    }
    blob->EnableRollback();
}

void TOLEDBRecordSet::ReadFetchBlock(const TAccessorBlock& Block, HROW Row, void* RecBuf)
{
    Byte* buf = FFetchBuffer.data();
    const HRESULT hr = FIRowset->GetData(Row, Block.hAcc, buf);
    Integer offset = Block.FetchOffset;
    for (TOLEDBFieldDesc* f : Block.Fields) {
        if (!IsFetchBlockField(f))
            continue;
        const Byte* area = buf + offset;
        const DBSTATUS status = ReadStatus(area);
        const bool isNull = status == DBSTATUS_S_ISNULL;
        SetStatus(f, RecBuf, status);
        const Byte* value = area + StatusSize;
        Byte* slot = At(RecBuf, f->GetOffset());
        switch (f->GetDataType()) {
        case dtFloat:
        case dtBCD:
            if (!isNull && status == DBSTATUS_S_OK) {
                DB_NUMERIC n;
                std::memcpy(&n, value, sizeof n);
                if (f->GetDataType() == dtFloat)
                    WriteValue<double>(slot, NumericToDouble(n));
                else {
                    // Through integers: a double loses the cents of large
                    // money values.
                    Int64 scaled = 0;
                    if (NumericToScaledInt64(n, scaled))
                        WriteValue<Int64>(slot, scaled);
                    else
                        SetStatus(f, RecBuf, DBSTATUS_E_DATAOVERFLOW);
                }
            }
            break;
        case dtBlob: {
            TBlob* blob = NewFieldBlob(dtBlob, f->GetSubDataType());
            WritePtr(slot, blob->GetGCHandle());
            if (!isNull) {
                const DBLENGTH len = std::min<DBLENGTH>(ReadLength(value + f->GetLength()), f->GetLength());
                if (len > 0) {
                    blob->SetRollbackEnabled(false);
                    blob->Write(0, static_cast<Cardinal>(len), value);
                }
            }
            blob->EnableRollback();
            break;
        }
        case dtMemo:
        case dtWideMemo:
        case dtXML: {
            TBlob* blob = NewFieldBlob(f->GetDataType(), f->GetSubDataType());
            WritePtr(slot, blob->GetGCHandle());
            if (!isNull) {
                std::size_t bytes = 0;
                if (f->GetDataType() == dtMemo)
                    bytes = strnlen(reinterpret_cast<const char*>(value), MaxInlineBytes);
                else {
                    const Char* w = reinterpret_cast<const Char*>(value);
                    std::size_t n = 0;
                    while (n < MaxInlineBytes / 2 && w[n])
                        ++n;
                    bytes = n * 2;
                }
                if (bytes > 0) {
                    blob->SetRollbackEnabled(false);
                    blob->Write(0, static_cast<Cardinal>(bytes), value);
                }
            }
            blob->EnableRollback();
            break;
        }
        case dtVariant: {
            auto* obj = new TVariantObject();
            VARIANT* v = reinterpret_cast<VARIANT*>(const_cast<Byte*>(value));
            if (!isNull)
                obj->SetValue(VariantToValue(*v));
            VariantClear(v);
            WritePtr(slot, obj->GetGCHandle());
            break;
        }
        case dtExtAStr:
        case dtExtWStr: {
            if (isNull) {
                WritePtr(slot, nullptr);
                break;
            }
            const DBLENGTH len = std::min<DBLENGTH>(ReadLength(value), MaxInlineBytes);
            const Byte* text = value + LengthSize;
            const bool trim = TrimApplies(f->GetFixed());
            void* s = f->GetDataType() == dtExtAStr
                          ? GetStringHeap()->AllocStr(text, trim, static_cast<Integer>(len))
                          : GetStringHeap()->AllocWideStr(text, trim, static_cast<Integer>(len / 2));
            WritePtr(slot, s);
            break;
        }
        case dtExtVarBytes: {
            if (isNull) {
                WritePtr(slot, nullptr);
                break;
            }
            const DBLENGTH len = std::min<DBLENGTH>(ReadLength(value + MaxInlineBytes), 65535);
            const DBLENGTH used = std::min<DBLENGTH>(len, MaxInlineBytes);
            auto* p = static_cast<Byte*>(GetStringHeap()->NewBuf(static_cast<Integer>(used) + 2));
            const Word w = static_cast<Word>(used);
            std::memcpy(p, &w, 2);
            std::memcpy(p + 2, value, used);
            WritePtr(slot, p);
            break;
        }
        default:
            break;
        }
        offset += FetchBlockSpace(f);
    }
    Check(hr, RecBuf);
}

void TOLEDBRecordSet::ConvertRowValues(void* RecBuf)
{
    const bool compact = IsCompactVersion(GetDBMSPrimaryVer()) || GetProvider() == prCompact;
    const bool serverCursor = IsServerCursor();
    for (Integer i = 0; i < FFields.GetCount(); ++i) {
        auto* f = ProviderClassCast<TOLEDBFieldDesc>(FFields[i]);
        if (!f || f->GetFieldDescKind() != fdkData || f->GetHasParent() || f->GetActualFieldNo() < 0)
            continue;
        const DBSTATUS st = GetStatus(f, RecBuf);
        if (st == DBSTATUS_S_ISNULL || IsErrorStatus(st))
            continue;
        Byte* slot = At(RecBuf, f->GetOffset());
        if (f->FIsTimestamp && f->GetTableInfo()) {
            std::uint64_t v = 0;
            for (int k = 0; k < 8; ++k)
                v = (v << 8) | slot[k];
            if (auto* t = dynamic_cast<TOLEDBTableInfo*>(f->GetTableInfo()))
                if (v > static_cast<std::uint64_t>(t->FMaxTimestamp))
                    t->FMaxTimestamp = static_cast<Int64>(v);
        }
        switch (f->GetDataType()) {
        case dtInt8:
        case dtUInt8:
            // The provider writes one byte of the two-byte slot.
            slot[1] = (f->GetDataType() == dtInt8 && (slot[0] & 0x80)) ? 0xFF : 0;
            break;
        case dtTime: {
            const double v = ReadValue<double>(slot);
            WriteValue<double>(slot, std::fabs(v - std::trunc(v)));
            break;
        }
        case dtDateTime:
            if (compact || serverCursor || f->GetSize() == 16) {
                DBTIMESTAMP ts;
                std::memcpy(&ts, slot, sizeof ts);
                TDateTime d, t;
                if (ts.year < 1 || !TryEncodeDate(static_cast<Word>(ts.year), ts.month, ts.day, d) ||
                    !TryEncodeTime(ts.hour, ts.minute, ts.second, static_cast<Word>(ts.fraction / 1000000), t))
                    throw EConvertError(u"Invalid argument to date encode");
                const double v = d >= 0 ? d + t : d - t;
                WriteValue<double>(slot, v);
            }
            break;
        case dtCurrency:
            if (compact)
                WriteValue<double>(slot, static_cast<double>(ReadValue<Int64>(slot)) / 10000.0);
            break;
        case dtVarBytes: {
            const DBLENGTH len = std::min<DBLENGTH>(ReadLength(slot + 2 + f->GetLength()), f->GetLength());
            const Word w = static_cast<Word>(len);
            std::memcpy(slot, &w, 2);
            break;
        }
        case dtFMTBCD: {
            DB_NUMERIC n;
            std::memcpy(&n, slot, sizeof n);
            TBcd bcd, norm;
            NumericToBcd(n, bcd);
            if (NormalizeBcd(bcd, norm, f->GetLength(), f->GetScale()))
                bcd = norm;
            std::memcpy(slot, &bcd, sizeof bcd);
            break;
        }
        case dtGuid: {
            GUID g;
            std::memcpy(&g, slot, sizeof g);
            const AnsiString s = GuidToAnsiText(g);
            std::memcpy(slot, s.data(), s.size());
            slot[s.size()] = 0;
            break;
        }
        default:
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// End of data and numbering

void TOLEDBRecordSet::ProcessEndOfFetch(bool FetchBack)
{
    const TMSCursorType ct = EffectiveCursorType();
    if (!(FNativeRowset || ct == ctBaseTable || InTableTypeMode())) {
        // A handed-in row set ends like a default result set.
        ReleaseRowHandles();
        FreeFetchBuffer();
        FIRowset = nullptr;
        FIRowsetLocate = nullptr;
        FIRowsetUpdate = nullptr;
        FLastFetchEnd = false;
        GetOLEDBCommand()->SetCursorState(csFetched);
        return;
    }
    switch (ct) {
    case ctStatic:
        if (!FOldFetchFromBookmark && FIRowsetLocate)
            FetchToBookmarkValue(false);
        break;
    case ctKeyset:
        break;
    case ctDynamic:
        CurrentItem = nullptr;
        if (!FProcessDynBofEof) {
            FProcessDynBofEof = true;
            struct TReset {
                bool& Flag;
                ~TReset() { Flag = false; }
            } reset{FProcessDynBofEof};
            bool got;
            if (FetchBack) {
                FBOF = true;
                FLastFetchOK = true;
                got = FetchToBookmarkValue(true);
                if (!got)
                    FEOF = true;
            }
            else {
                FEOF = true;
                got = FetchToBookmarkValue(false);
                if (!got)
                    FBOF = true;
            }
            if (!got) {
                FLastFetchOK = true;
                FLastFetchBack = false;
            }
            if (FBOF || FEOF)
                CurrentItem = nullptr;
        }
        break;
    default: {
        ReleaseRowHandles();
        FreeFetchBuffer();
        TOLEDBCommand* cmd = GetOLEDBCommand();
        cmd->ClearIUnknown();
        FIRowset = nullptr;
        FIRowsetLocate = nullptr;
        FIRowsetUpdate = nullptr;
        FLastFetchEnd = false;
        CloseFetchedCommand();
        break;
    }
    }
}

bool TOLEDBRecordSet::ProcessFetchedException(Exception& /*E*/)
{
    ReleaseRowset();
    return false;
}

void TOLEDBRecordSet::ProcessFetchedBlock(PBlockHeader Block, Integer RowsObtained, bool FetchBack)
{
    const TMSCursorType ct = EffectiveCursorType();
    if ((ct == ctStatic || ct == ctKeyset) && FBookmarkField && LastItem) {
        void* rec = BlockRecord(Block, 0);
        const Integer bm = ReadValue<Integer>(static_cast<Byte*>(rec) + FBookmarkField->GetOffset());
        LastItem->Order = bm;
        FBookmarkValue = bm;
        return;
    }
    if (ct == ctDynamic) {
        if (LastItem)
            LastItem->Order = 0;
        return;
    }
    TCRRecordSet::ProcessFetchedBlock(Block, RowsObtained, FetchBack);
}
