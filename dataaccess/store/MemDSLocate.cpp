// Searching and restricting the records of the memory dataset without the
// server: Locate, LocateEx and Lookup over key fields, ranges of key values
// over the store's sort index, and the filters the dataset installs in the
// store (filter text, OnFilterRecord, range). The master/detail filter is in
// MemDSDetail.cpp (see MemDS.h).
//
// LocateRecord first bisects over the record-number cache when the leading
// key fields are the leading columns of the sort index, compared as the index
// compares them; whatever the index cannot answer is found by a sequential
// scan of the store. Key values are converted once into the native form of
// their fields so that records are compared without variants.
#include "store/MemDS.h"

#include "store/CLRClasses.h"

#include "db/DbConsts.h"
#include "rtl/Bcd.h"
#include "rtl/CodePages.h"
#include "rtl/DateUtils.h"
#include "rtl/StrUtils.h"

#include <cassert>
#include <cstring>

using namespace dbconsts;

namespace {

// The converted key values of one search, freed on every path.
struct TKeyBuffers {
    std::vector<void*> Buffers;
    std::vector<Word> Types;
    explicit TKeyBuffers(std::size_t Count) : Buffers(Count, nullptr), Types(Count, 0) {}
    ~TKeyBuffers()
    {
        for (void* b : Buffers)
            if (b)
                Marshal::FreeHGlobal(b);
    }
    TKeyBuffers(const TKeyBuffers&) = delete;
    TKeyBuffers& operator=(const TKeyBuffers&) = delete;
};

void* AllocCopy(const void* Source, std::size_t Size)
{
    void* buf = Marshal::AllocHGlobal(static_cast<NativeInt>(Size));
    std::memcpy(buf, Source, Size);
    return buf;
}

template <class T>
void* AllocValue(T Value)
{
    return AllocCopy(&Value, sizeof Value);
}

// Byte-string key: a 16-bit count, then the bytes.
void* AllocVarBytes(const Byte* Data, std::size_t Count)
{
    if (Count > 0xFFFF)
        Count = 0xFFFF;
    auto* buf = static_cast<Byte*>(Marshal::AllocHGlobal(static_cast<NativeInt>(Count + 2)));
    const Word n = static_cast<Word>(Count);
    std::memcpy(buf, &n, 2);
    if (Count)
        std::memcpy(buf + 2, Data, Count);
    return buf;
}

TLocateExOptions ExOptionsOf(const TLocateOptions& Options)
{
    TLocateExOptions r;
    if (Options.Contains(loCaseInsensitive))
        r.Include(lxCaseInsensitive);
    if (Options.Contains(loPartialKey))
        r.Include(lxPartialKey);
    return r;
}

} // namespace

// ---------------------------------------------------------------------------
// Key values in native form

void TMemDataSet::CopyVariantToBuffer(const Variant& Value, void*& Buffer, bool ConvertStrings, Word DataType,
                                      Word& BufferType)
{
    Buffer = nullptr;
    BufferType = DataType;
    if (Value.IsEmpty() || Value.IsNull())
        return;

    if (VarIsStr(Value)) {
        if (ConvertStrings) {
            // A text key of a leading index column must compare as the index
            // does, so it becomes a value of the column's own type.
            const String s = Value.AsString();
            switch (DataType) {
            case dtInt8:
            case dtInt16:
            case dtInt32:
            case dtUInt16:
            case dtUInt8:
                CopyVariantToBuffer(Variant(StrToInt(s)), Buffer, ConvertStrings, DataType, BufferType);
                return;
            case dtFloat:
            case dtCurrency:
            case dtBCD:
            case dtFMTBCD:
                CopyVariantToBuffer(Variant(StrToFloat(s)), Buffer, ConvertStrings, DataType, BufferType);
                return;
            case dtDate:
                CopyVariantToBuffer(Variant::FromDateTime(StrToDate(s)), Buffer, ConvertStrings, DataType, BufferType);
                return;
            case dtTime:
                CopyVariantToBuffer(Variant::FromDateTime(StrToTime(s)), Buffer, ConvertStrings, DataType, BufferType);
                return;
            case dtDateTime:
                CopyVariantToBuffer(Variant::FromDateTime(StrToDateTime(s)), Buffer, ConvertStrings, DataType,
                                    BufferType);
                return;
            case dtInt64:
            case dtUInt32:
            case dtUInt64:
                CopyVariantToBuffer(Variant(StrToInt64(s)), Buffer, ConvertStrings, DataType, BufferType);
                return;
            case dtSingle:
                CopyVariantToBuffer(Variant(static_cast<float>(StrToFloat(s))), Buffer, ConvertStrings, DataType,
                                    BufferType);
                return;
            case dtExtended:
                CopyVariantToBuffer(Variant(StrToFloat(s)), Buffer, ConvertStrings, DataType, BufferType);
                return;
            default:
                break;
            }
        }
        else {
            switch (DataType) {
            case dtSQLTimeStamp:
            case dtExtended:
                // Compared as values: the text becomes one of the field's type.
            case dtAStr:
            case dtBool:
            case dtMemo:
            case dtExtAStr:
            case dtBytes:
            case dtVarBytes:
            case dtExtVarBytes:
            case dtGuid:
                break;
            default:
                // Compared as text with whatever the field holds.
                BufferType = dtWStr;
            }
        }
    }

    switch (BufferType) {
    case dtAStr:
    case dtBlob:
    case dtMemo:
    case dtVariant:
    case dtExtAStr:
    case dtGuid: {
        const AnsiString a = Value.AsAnsiString();
        Buffer = AllocCopy(a.c_str(), a.size() + 1);
        BufferType = dtAStr;
        break;
    }
    case dtInt8:
    case dtInt16:
    case dtInt32:
    case dtUInt16:
    case dtUInt8:
        Buffer = AllocValue<Integer>(Value.AsInteger());
        break;
    case dtFloat:
    case dtCurrency:
        Buffer = AllocValue<double>(Value.AsDouble());
        break;
    case dtDate:
    case dtTime:
    case dtDateTime:
        Buffer = AllocValue<double>(Value.AsDateTime());
        BufferType = dtFloat;
        break;
    case dtBool:
        Buffer = AllocValue<Byte>(Value.AsBoolean() ? 1 : 0);
        break;
    case dtInt64:
        Buffer = AllocValue<Int64>(Value.AsInt64());
        break;
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes:
        if (VarIsArray(Value)) {
            const TBytes b = Value.AsBytes();
            Buffer = AllocVarBytes(b.data(), b.size());
        }
        else {
            const AnsiString a = Value.AsAnsiString();
            Buffer = AllocVarBytes(reinterpret_cast<const Byte*>(a.data()), a.size());
        }
        BufferType = dtVarBytes;
        break;
    case dtUInt32:
        Buffer = AllocValue<Cardinal>(static_cast<Cardinal>(Value.AsInt64()));
        break;
    case dtWStr:
    case dtExtWStr:
    case dtWideMemo: {
        const String w = Value.AsString();
        Buffer = AllocCopy(w.c_str(), (w.size() + 1) * sizeof(Char));
        BufferType = dtWStr;
        break;
    }
    case dtBCD:
        Buffer = AllocValue<Int64>(Value.AsCurrency().GetScaled());
        break;
    case dtFMTBCD:
        Buffer = AllocValue<TBcd>(Value.AsBcd());
        break;
    case dtSingle:
        Buffer = AllocValue<float>(static_cast<float>(Value.AsDouble()));
        break;
    case dtUInt64:
        Buffer = AllocValue<UInt64>(Value.AsUInt64());
        break;
    case dtSQLTimeStamp:
        Buffer = AllocValue<TSQLTimeStamp>(VarToSQLTimeStamp(Value));
        break;
    case dtExtended: {
        Byte ext[ExtendedSize];
        DoubleToExtended(VarIsStr(Value) ? StrToFloat(Value.AsString()) : Value.AsDouble(), ext);
        Buffer = AllocCopy(ext, sizeof ext);
        break;
    }
    default:
        throw EConvertError(u"Cannot convert type");
    }
}

// ---------------------------------------------------------------------------
// The search

bool TMemDataSet::LocateRecord(std::vector<TFieldDesc*>& KeyFieldDescs, Variant KeyValues,
                               const TLocateExOptions& Options, bool SavePos)
{
    const std::size_t keyCount = KeyFieldDescs.size();
    if (keyCount == 0)
        return false;

    CheckBrowseMode();
    CursorPosChanged();
    UpdateCursorPos();
    TRecordBuffer work = GetBuffer(GetBufferRecordCount());
    FreeRefRecBuf(work, true);

    TCompareOptions options;
    if (Options.Contains(lxCaseInsensitive))
        options.Include(coCaseInsensitive);
    if (Options.Contains(lxPartialKey))
        options.Include(coPartialKey);
    if (Options.Contains(lxPartialCompare))
        options.Include(coPartialCompare);

    auto* mem = dynamic_cast<TMemData*>(Data);

    // ---- Key preparation
    bool calcKeys = false;
    for (TFieldDesc* d : KeyFieldDescs)
        if (d->GetFieldDescKind() == fdkCalculated)
            calcKeys = true;

    std::vector<Variant> values(keyCount);
    if (keyCount == 1) {
        // A byte array is the value of a byte-string key, not a list of keys.
        const Word keyType = KeyFieldDescs[0]->GetMapDataType();
        const bool byteValue = KeyValues.VarType() == (varArray | varByte) &&
                               (keyType == dtBytes || keyType == dtVarBytes || keyType == dtExtVarBytes);
        values[0] = !byteValue && VarIsArray(KeyValues) &&
                            VarArrayHighBound(KeyValues, 1) >= VarArrayLowBound(KeyValues, 1)
                        ? VarArrayGet(KeyValues, {VarArrayLowBound(KeyValues, 1)})
                        : KeyValues;
    }
    else if (VarIsArray(KeyValues)) {
        const Integer low = VarArrayLowBound(KeyValues, 1), high = VarArrayHighBound(KeyValues, 1);
        for (std::size_t i = 0; i < keyCount; ++i) {
            const Integer at = low + static_cast<Integer>(i);
            values[i] = at <= high ? VarArrayGet(KeyValues, {at}) : Null();
        }
    }
    else
        values[0] = KeyValues;  // the other keys stay empty: null keys

    // The leading keys that follow the sort index, moved to the front.
    std::size_t indexed = 0;
    std::vector<const TSortColumn*> columns;
    if (mem && !Options.Contains(lxPartialKey) && !Options.Contains(lxPartialCompare) &&
        !Options.Contains(lxNearest)) {
        for (const auto& col : mem->GetIndexFields()) {
            const bool insensitive = col->SortType == stCaseInsensitive;
            if (insensitive != Options.Contains(lxCaseInsensitive))
                break;
            std::size_t j = indexed;
            while (j < keyCount && KeyFieldDescs[j] != col->FieldDesc)
                ++j;
            if (j == keyCount)
                break;
            std::swap(KeyFieldDescs[j], KeyFieldDescs[indexed]);
            std::swap(values[j], values[indexed]);
            columns.push_back(col.get());
            ++indexed;
        }
    }

    TKeyBuffers keys(keyCount);
    try {
        for (std::size_t i = 0; i < keyCount; ++i)
            CopyVariantToBuffer(values[i], keys.Buffers[i], i < indexed, KeyFieldDescs[i]->GetMapDataType(),
                                keys.Types[i]);
    } catch (const Exception&) {
        // A key that has no value of its field's type matches no record;
        // taking it for a null key would find records whose field is null.
        return false;
    }

    TRecBookmark saved{};
    Data->GetBookmark(&saved);
    Integer startRec = 1, endRec = Data->GetRecordCount();
    bool found = false;

    auto restore = [&] {
        if (!(Data->GetBof() && Data->GetEof()))
            Data->SetToBookmark(&saved);
    };
    // A store that holds some records in part makes a record whole before
    // its fetched fields are compared, and a match before it is taken: a
    // row deleted on the server since is no match, and the next move passes
    // over it.
    bool readFetches = false;
    for (TFieldDesc* d : KeyFieldDescs)
        readFetches = readFetches || Data->ReadFetches(d);
    bool gone = false;
    auto fetch = [&] {
        if (gone)
            return;
        if (readFetches && !Data->CompleteCurrentRecord()) {
            gone = true;
            return;
        }
        Data->GetRecord(work);
        if (calcKeys)
            GetCalcFields(work);
    };

    if (Options.Contains(lxNext) && indexed > 0) {
        Data->GetNextRecord(nullptr);
        if (Data->GetEof()) {
            restore();
            return false;
        }
        startRec = Data->GetRecordNo();
    }
    if (Options.Contains(lxUp) && indexed > 0) {
        Data->GetPriorRecord(nullptr);
        if (Data->GetBof()) {
            restore();
            return false;
        }
        endRec = Data->GetRecordNo();
    }

    // ---- Bisection over the record numbers
    bool indexedPosition = false;
    if (indexed > 0 && mem) {
        Integer count = 0;
        mem->PrepareRecNoCache(count);
        if (endRec > count)
            endRec = count;
        // The sign of key minus record over the leading keys, as the index
        // orders them.
        // Once a row is gone the numbers are stale: the search ends at once
        // and goes to the scan. A fetch that finds another record's row
        // gone (the count falls) renumbers the records as much as one that
        // finds the compared record's.
        const Integer countAtStart = Data->GetRecordCount();
        auto compareAt = [&](Integer recNo) -> Integer {
            if (gone)
                return 0;
            mem->SetRecordNo(recNo);
            fetch();
            if (Data->GetRecordCount() != countAtStart)
                gone = true;
            if (gone)
                return 0;
            for (std::size_t i = 0; i < indexed; ++i) {
                TFieldDesc* desc = KeyFieldDescs[i];
                const TSortColumn* col = columns[i];
                const TCompareOptions sortOptions = Data->GetSortOptions(col->SortType);
                const bool recNull = Data->GetNull(desc, work);
                const bool keyNull = keys.Buffers[i] == nullptr;
                Integer r;
                if (recNull || keyNull) {
                    r = recNull == keyNull ? 0 : (recNull ? 1 : -1);
                    if (sortOptions.Contains(coInvertNullOrder))
                        r = -r;
                }
                else {
                    TCompareOptions o = options;
                    if (col->SortType == stBinary)
                        o.Include(coOrdinalCompare);
                    else
                        o.Exclude(coOrdinalCompare);
                    r = Data->CompareFieldValue(keys.Buffers[i], keys.Types[i], desc, work, o);
                    r = r > 0 ? 1 : (r < 0 ? -1 : 0);
                }
                if (col->DescendingOrder)
                    r = -r;
                if (r != 0)
                    return r;
            }
            return 0;
        };

        Integer pos = 0;
        if (startRec <= endRec) {
            Integer c = compareAt(startRec);
            if (c == 0)
                pos = startRec;
            else if (c > 0) {
                c = compareAt(endRec);
                if (c == 0)
                    pos = endRec;
                else if (c < 0) {
                    Integer low = startRec, high = endRec;
                    while (high - low > 1) {
                        const Integer middle = low + (high - low) / 2;
                        c = compareAt(middle);
                        if (c < 0)
                            high = middle;
                        else if (c > 0)
                            low = middle;
                        else {
                            pos = middle;
                            break;
                        }
                    }
                }
            }
        }
        if (pos > 0 && !gone) {
            // The first of the equal keys (the last going up).
            if (!Options.Contains(lxUp))
                while (pos > startRec && compareAt(pos - 1) == 0)
                    --pos;
            else
                while (pos < endRec && compareAt(pos + 1) == 0)
                    ++pos;
            if (!gone) {
                mem->SetRecordNo(pos);
                fetch();
            }
            found = true;
            indexedPosition = true;
        }
        if (gone || (found && !Data->CompleteCurrentRecord())) {
            // A row went while the records were numbered: the scan below
            // passes over such rows.
            gone = false;
            found = false;
            indexedPosition = false;
            restore();
        }
        else {
            if (found && indexed == keyCount) {
                if (SavePos)
                    restore();
                return true;
            }
            if (!found) {
                restore();
                return false;
            }
            found = false;
        }
    }

    // ---- Sequential scan
    if (!Options.Contains(lxNext) && !Options.Contains(lxUp) && !indexedPosition)
        Data->SetToBegin();
    options.Exclude(coOrdinalCompare);
    const bool nearest = Options.Contains(lxNearest);
    bool first = indexedPosition;
    for (;;) {
        if (first)
            first = false;
        else {
            if (Options.Contains(lxUp))
                Data->GetPriorRecord(nullptr);
            else
                Data->GetNextRecord(nullptr);
            if (Data->GetBof() || Data->GetEof()) {
                found = nearest;
                break;
            }
            fetch();
            if (gone) {
                gone = false;
                continue;
            }
        }
        bool match = true;
        for (std::size_t i = 0; i < keyCount && match; ++i) {
            TFieldDesc* desc = KeyFieldDescs[i];
            const bool recNull = Data->GetNull(desc, work);
            if (keys.Buffers[i] == nullptr)
                match = recNull;
            else if (recNull)
                match = false;
            else {
                const Integer c = Data->CompareFieldValue(keys.Buffers[i], keys.Types[i], desc, work, options);
                match = c == 0 || (c < 0 && nearest);
            }
        }
        if (match && (readFetches || Data->CompleteCurrentRecord())) {
            found = true;
            break;
        }
    }

    if (SavePos || !found)
        restore();
    return found;
}

// ---------------------------------------------------------------------------
// Locate, LocateEx, Lookup

namespace {

std::vector<TFieldDesc*> DescsOfNames(TData* Data, const String& KeyFields)
{
    std::vector<TFieldDesc*> r;
    std::size_t pos = 0;
    while (pos < KeyFields.size())
        r.push_back(Data->FieldByName(ExtractFieldName(KeyFields, pos)));
    return r;
}

} // namespace

bool TMemDataSet::Locate(const String& KeyFields, const Variant& KeyValues, const TLocateOptions& Options)
{
    DoBeforeScroll();
    CheckActive();
    std::vector<TFieldDesc*> descs = DescsOfNames(Data, KeyFields);
    const bool r = LocateRecord(descs, KeyValues, ExOptionsOf(Options), false);
    if (r) {
        Resync({rmExact, rmCenter});
        DoAfterScroll();
    }
    return r;
}

bool TMemDataSet::Locate(const std::vector<TField*>& KeyFields, const Variant& KeyValues,
                         const TLocateOptions& Options)
{
    DoBeforeScroll();
    CheckActive();
    std::vector<TFieldDesc*> descs;
    for (TField* f : KeyFields)
        if (TFieldDesc* d = GetFieldDesc(f))
            descs.push_back(d);
    const bool r = LocateRecord(descs, KeyValues, ExOptionsOf(Options), false);
    if (r) {
        Resync({rmExact, rmCenter});
        DoAfterScroll();
    }
    return r;
}

bool TMemDataSet::LocateEx(const String& KeyFields, const Variant& KeyValues, const TLocateExOptions& Options)
{
    DoBeforeScroll();
    CheckActive();
    std::vector<TFieldDesc*> descs = DescsOfNames(Data, KeyFields);
    const bool r = LocateRecord(descs, KeyValues, Options, false);
    if (r) {
        // A nearest match past the last record leaves the store at its end,
        // where a centred resync has no record to centre on.
        if (LocateExResyncAlwaysPlain || Data->GetBof() || Data->GetEof())
            Resync({});
        else
            Resync({rmExact, rmCenter});
        DoAfterScroll();
    }
    return r;
}

bool TMemDataSet::LocateEx(const std::vector<TField*>& KeyFields, const Variant& KeyValues,
                           const TLocateExOptions& Options)
{
    DoBeforeScroll();
    CheckActive();
    std::vector<TFieldDesc*> descs;
    for (TField* f : KeyFields)
        if (TFieldDesc* d = GetFieldDesc(f))
            descs.push_back(d);
    const bool r = LocateRecord(descs, KeyValues, Options, false);
    if (r) {
        if (LocateExResyncAlwaysPlain || Data->GetBof() || Data->GetEof())
            Resync({});
        else
            Resync({rmExact, rmCenter});
        DoAfterScroll();
    }
    return r;
}

Variant TMemDataSet::Lookup(const String& KeyFields, const Variant& KeyValues, const String& ResultFields)
{
    Variant result = Null();
    if (GetActive() && GetFiltered()) {
        // The store's cached filter answers may be stale: ask them again
        // before searching, keeping the record the user sees.
        TBookmark bm = GetBookmark();
        CheckBrowseMode();
        CursorPosChanged();
        UpdateCursorPos();
        Data->FilterUpdated();
        Resync({});
        try {
            if (bm.empty() || !BookmarkValid(bm))
                First();
            else
                GotoBookmark(bm);
        } catch (const Exception&) {
            First();
        }
    }
    CheckActive();
    std::vector<TFieldDesc*> descs = DescsOfNames(Data, KeyFields);
    if (!LocateRecord(descs, KeyValues, {}, true))
        return result;

    TRecordBuffer work = GetBuffer(GetBufferRecordCount());
    GetCalcFields(work);
    // The found record is read through the filter state, whose buffer the
    // dataset chooses, so the current record stays untouched.
    TRecordBuffer savedFilter = FFilterBuffer;
    FFilterBuffer = work;
    TDataSetState saved = SetTempState(dsFilter);
    try {
        result = GetFieldValues(ResultFields);
    } catch (...) {
        RestoreState(saved);
        FFilterBuffer = savedFilter;
        throw;
    }
    RestoreState(saved);
    FFilterBuffer = savedFilter;
    return result;
}

// ---------------------------------------------------------------------------
// Filters

bool TMemDataSet::RecordFilter(void* RecBuf)
{
    TDataSetState saved = SetTempState(dsFilter);
    TRecordBuffer savedBuffer = FFilterBuffer;
    FFilterBuffer = static_cast<TRecordBuffer>(RecBuf);
    bool accept = true;
    try {
        if (const TFilterRecordEvent& handler = GetOnFilterRecord())
            handler(this, accept);
    } catch (...) {
        // The store is filtering: the error goes to the application and the
        // record is judged by what the handler said so far.
        HandleInternalException();
    }
    FFilterBuffer = savedBuffer;
    RestoreState(saved);
    return accept;
}

void TMemDataSet::ActivateFilters()
{
    if (!Data)
        return;
    DeactivateFilters();
    if (GetOnFilterRecord())
        Data->SetFilterFunc([this](void* RecBuf) { return RecordFilter(RecBuf); });
    if (!Trim(GetFilter()).empty())
        Data->SetFilterText(GetFilter());
    Data->SetFilterCaseInsensitive(GetFilterOptions().Contains(foCaseInsensitive));
    Data->SetFilterNoPartialCompare(GetFilterOptions().Contains(foNoPartialCompare));
}

void TMemDataSet::DeactivateFilters()
{
    if (!Data)
        return;
    Data->SetFilterFunc(nullptr);
    Data->SetFilterText(String());
}

void TMemDataSet::SetFiltered(bool Value)
{
    if (GetActive()) {
        CheckBrowseMode();
        UpdateCursorPos();
    }
    if (Value == GetFiltered())
        return;
    if (Value)
        ActivateFilters();
    else
        DeactivateFilters();
    TDataSet::SetFiltered(Value);
    if (GetActive()) {
        Data->FilterUpdated();
        Resync({});
        First();
    }
}

void TMemDataSet::SetFilterText(const String& Value)
{
    if (GetActive()) {
        CheckBrowseMode();
        UpdateCursorPos();
    }
    if (Value == GetFilter())
        return;
    if (Data) {
        Data->SetFilterCaseInsensitive(GetFilterOptions().Contains(foCaseInsensitive));
        Data->SetFilterNoPartialCompare(GetFilterOptions().Contains(foNoPartialCompare));
        Data->SetFilterText(GetFiltered() && !Trim(Value).empty() ? Value : String());
    }
    TDataSet::SetFilterText(Value);
    if (GetActive() && GetFiltered()) {
        Data->FilterUpdated();
        Resync({});
        First();
    }
}

void TMemDataSet::SetFilterOptions(const TFilterOptions& Value)
{
    if (GetActive()) {
        CheckBrowseMode();
        UpdateCursorPos();
    }
    if (Value == GetFilterOptions())
        return;
    if (Data) {
        Data->SetFilterCaseInsensitive(Value.Contains(foCaseInsensitive));
        Data->SetFilterNoPartialCompare(Value.Contains(foNoPartialCompare));
    }
    TDataSet::SetFilterOptions(Value);
    if (GetActive() && GetFiltered()) {
        Data->FilterUpdated();
        Resync({});
        First();
    }
}

void TMemDataSet::SetOnFilterRecord(const TFilterRecordEvent& Value)
{
    if (GetActive()) {
        CheckBrowseMode();
        UpdateCursorPos();
    }
    TDataSet::SetOnFilterRecord(Value);
    if (Data) {
        if (GetFiltered() && Value)
            Data->SetFilterFunc([this](void* RecBuf) { return RecordFilter(RecBuf); });
        else
            Data->SetFilterFunc(nullptr);
    }
    if (GetActive()) {
        Data->FilterUpdated();
        Resync({});
        First();
    }
}

bool TMemDataSet::FindFilteredRecord(bool Restart, bool GoForward)
{
    CheckBrowseMode();
    DoBeforeScroll();
    bool found = false;
    UpdateCursorPos();
    CursorPosChanged();
    const bool temporary = !GetFiltered();
    auto* mem = dynamic_cast<TMemData*>(Data);
    auto undo = [&] {
        if (temporary) {
            DeactivateFilters();
            if (mem)
                mem->ClearItemsOmittedStatus();
        }
    };
    if (temporary) {
        ActivateFilters();
        if (mem)
            mem->ClearItemsOmittedStatus();
    }
    try {
        if (GoForward) {
            if (Restart)
                Data->SetToBegin();
            Data->GetNextRecord(nullptr);
        }
        else {
            if (Restart)
                Data->SetToEnd();
            Data->GetPriorRecord(nullptr);
        }
    } catch (...) {
        undo();
        throw;
    }
    undo();
    if (!Data->GetBof() && !Data->GetEof()) {
        Resync({rmExact, rmCenter});
        found = true;
    }
    if (found)
        DoAfterScroll();
    return found;
}

// ---------------------------------------------------------------------------
// Ranges

void TMemDataSet::SetKeyBuffer(TRecordBuffer Buffer, bool Clear)
{
    auto* mem = dynamic_cast<TMemData*>(Data);
    if (!mem || mem->GetIndexFields().empty())
        DatabaseError(SNoFieldIndexes, this);
    // Entering the second bound keeps the key state (and what was entered
    // for the first).
    if (GetState() != dsSetKey) {
        CheckBrowseMode();
        SetState(dsSetKey);
    }
    FRangeCurrentBuffer = Buffer;
    if (Clear) {
        std::memset(Buffer, 0, static_cast<std::size_t>(FRecBufSize));
        TFieldDescs& descs = Data->GetFields();
        for (Integer i = 0; i < descs.GetCount(); ++i)
            Data->SetNull(descs[i], Buffer, true);
    }
    DataEvent(deDataSetChange, 0);
}

void TMemDataSet::SetKeyFields([[maybe_unused]] TRecordBuffer Buffer, const std::vector<Variant>& Values)
{
    auto* mem = static_cast<TMemData*>(Data);
    const TSortColumns& cols = mem->GetIndexFields();
    for (std::size_t i = 0; i < Values.size() && i < cols.size(); ++i) {
        TField* field = FieldByNumber(cols[i]->FieldDesc->GetFieldNo());
        if (!field)
            continue;
        assert(FRangeCurrentBuffer == Buffer);
        field->SetValue(Values[i]);
    }
}

void TMemDataSet::SetRangeStart() { SetKeyBuffer(FRangeStartBuffer, true); }

void TMemDataSet::SetRangeEnd() { SetKeyBuffer(FRangeEndBuffer, true); }

void TMemDataSet::EditRangeStart() { SetKeyBuffer(FRangeStartBuffer, false); }

void TMemDataSet::EditRangeEnd() { SetKeyBuffer(FRangeEndBuffer, false); }

bool TMemDataSet::GetKeyExclusive() const
{
    if (GetState() != dsSetKey)
        DatabaseError(SNotEditing, this);
    return RecInfo(FRangeCurrentBuffer)->KeyExclusive != 0;
}

void TMemDataSet::SetKeyExclusive(bool Value)
{
    if (GetState() != dsSetKey)
        DatabaseError(SNotEditing, this);
    RecInfo(FRangeCurrentBuffer)->KeyExclusive = Value ? 1 : 0;
    SetModified(true);
}

void TMemDataSet::SetRange(const std::vector<Variant>& StartValues, const std::vector<Variant>& EndValues,
                           bool StartExlusive, bool EndExclusive)
{
    CheckBrowseMode();
    SetKeyBuffer(FRangeStartBuffer, true);
    SetKeyFields(FRangeStartBuffer, StartValues);
    SetKeyExclusive(StartExlusive);
    SetKeyBuffer(FRangeEndBuffer, true);
    SetKeyFields(FRangeEndBuffer, EndValues);
    SetKeyExclusive(EndExclusive);
    ApplyRange();
}

void TMemDataSet::ApplyRange()
{
    if (GetState() != dsSetKey)
        return;
    const bool modified = GetModified();
    CheckBrowseMode();
    if (!modified)
        return;
    Data->SetFilterRangeFunc([this](void* RecBuf) { return RangeFilter(RecBuf); });
    Data->FilterUpdated();
    Resync({});
    First();
    FRanged = true;
}

void TMemDataSet::CancelRange()
{
    if (!FRanged)
        return;
    Data->SetFilterRangeFunc(nullptr);
    Data->FilterUpdated();
    Resync({});
    First();
    FRanged = false;
}

bool TMemDataSet::RangeFilter(void* RecBuf)
{
    auto* mem = static_cast<TMemData*>(Data);
    // Bounds compare case-sensitively and whole, whatever the column's sort
    // options: the range is of values, not of the index's collation.
    auto compareBound = [&](TRecordBuffer Bound, TFieldDesc* Desc, bool& HasBound) -> Integer {
        HasBound = !Data->GetNull(Desc, Bound);
        if (!HasBound)
            return 0;
        Word type, length;
        bool hasParent, isFixed, blank, native;
        void* value = Data->GetMappedFieldBuf(Bound, Desc, type, length, hasParent, isFixed, blank, native);
        Integer r;
        if (Data->GetNull(Desc, RecBuf))
            r = 1;
        else
            r = Data->CompareFieldValue(value, type, Desc, RecBuf, {});
        if (value && !native)
            Marshal::FreeHGlobal(value);
        return r;
    };
    for (const auto& col : mem->GetIndexFields()) {
        TFieldDesc* desc = col->FieldDesc;
        bool has = false;
        Integer r = compareBound(FRangeStartBuffer, desc, has);
        if (has && (r > 0 || (r == 0 && RecInfo(FRangeStartBuffer)->KeyExclusive)))
            return false;
        r = compareBound(FRangeEndBuffer, desc, has);
        if (has && (r < 0 || (r == 0 && RecInfo(FRangeEndBuffer)->KeyExclusive)))
            return false;
    }
    return true;
}

void TMemDataSet::ResetRange()
{
    TFieldDescs& descs = Data->GetFields();
    for (TRecordBuffer b : {FRangeStartBuffer, FRangeEndBuffer}) {
        if (!b)
            continue;
        std::memset(b, 0, static_cast<std::size_t>(FRecBufSize));
        for (Integer i = 0; i < descs.GetCount(); ++i)
            Data->SetNull(descs[i], b, true);
    }
    Data->SetFilterRangeFunc(nullptr);
    // Judgements made with a range in force are stale; without one they
    // stand. Cleared ones are asked again by whoever numbers the records: a
    // store that fetches record data cannot judge lazily in the middle of
    // a fetch.
    if (FRanged)
        if (auto* mem = dynamic_cast<TMemData*>(Data))
            mem->ClearItemsOmittedStatus();
    FRanged = false;
}

void TMemDataSet::SetIndexFieldNames(const String& Value)
{
    if (Value == FIndexFieldNames)
        return;
    if (GetActive()) {
        CheckBrowseMode();
        UpdateCursorPos();
    }
    if (auto* mem = dynamic_cast<TMemData*>(Data)) {
        const bool ranged = FRanged;
        ResetRange();
        mem->SetIndexFieldNames(Value);
        // A record whose row is gone holds no values to be sorted by: the
        // sort has no place to come back to, and stands on the first. The
        // sort's own fetch may be what finds it gone, or showing the record
        // again (its calculated fields): where the sort lands must not
        // depend on when the row was found, so both are asked.
        const bool gone = GetActive() && Data->CurrentRecordGone();
        // A sort numbers every record again; without one, the records the
        // range left out are judged and numbered here.
        if (GetActive() && ranged && mem->GetIndexFields().empty())
            mem->FilterUpdated();
        if (GetActive() && (ranged || !mem->GetIndexFields().empty())) {
            TRecBookmark at{};
            if (gone)
                Data->SetToBegin();
            else
                Data->GetBookmark(&at);
            Resync({});
            if (!gone && at.Item) {
                Data->SetToBookmark(&at);
                const bool foundGone = Data->CurrentRecordGone();
                // The store goes back under the record shown.
                CursorPosChanged();
                if (foundGone) {
                    Data->SetToBegin();
                    Resync({});
                }
            }
        }
    }
    FIndexFieldNames = Value;
}
