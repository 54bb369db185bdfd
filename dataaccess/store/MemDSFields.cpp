// The memory dataset's field values and editing: which record buffer a field
// access means, reading and writing values through the store, the few
// formats in which the store and the framework differ, the editing steps
// (insert, edit, delete, post, cancel, deferred post, default expressions,
// master values in a new detail record) and TBlobStream (see MemDS.h).
#include "store/MemDS.h"

#include "store/CLRClasses.h"

#include "db/DbConsts.h"
#include "rtl/Bcd.h"
#include "rtl/StrUtils.h"

#include <cstring>

using namespace dbconsts;

namespace {

constexpr const Char* SFieldNotBlob = u"Field is not BLOB";

bool IsWideStringType(TFieldType Type) { return Type == ftWideString || Type == ftFixedWideChar; }

// Where the store's form of a value is wider than the field's buffer, the
// value passes through a scratch of the store's form and the field converts:
// an Extended value is stored in its 10-byte form but the field's buffer is a
// double; an 8-bit integer takes a 2-byte slot but the field's buffer is one
// byte. Other fields read and write the store's form directly.
class TFieldFormScratch {
public:
    explicit TFieldFormScratch(TField* Field)
        : FType(Field ? Field->GetDataType() : ftUnknown)
    {
    }
    bool Differs() const { return FType == ftExtended || FType == ftShortint || FType == ftByte; }
    // The buffer the store reads into or writes from: the scratch when the
    // forms differ, else the field's own.
    void* For(void* FieldBuffer) { return Differs() && FieldBuffer ? static_cast<void*>(FBytes) : FieldBuffer; }
    // The scratch, in the store's form, into the field's buffer.
    void ToField(void* FieldBuffer) const
    {
        if (!Differs() || !FieldBuffer)
            return;
        if (FType == ftExtended)
            WriteValue(FieldBuffer, ExtendedToDouble(FBytes));
        else
            static_cast<Byte*>(FieldBuffer)[0] = FBytes[0];
    }
    // The field's buffer into the scratch, in the store's form.
    const void* FromField(const void* FieldBuffer)
    {
        if (!Differs() || !FieldBuffer)
            return FieldBuffer;
        if (FType == ftExtended)
            DoubleToExtended(ReadValue<double>(FieldBuffer), FBytes);
        else
            WriteValue<SmallInt>(FBytes, FType == ftShortint
                                             ? static_cast<SmallInt>(static_cast<ShortInt>(ReadValue<Byte>(FieldBuffer)))
                                             : static_cast<SmallInt>(ReadValue<Byte>(FieldBuffer)));
        return FBytes;
    }

private:
    TFieldType FType;
    Byte FBytes[16] = {};
};

} // namespace

// ---------------------------------------------------------------------------
// The active record buffer

bool TMemDataSet::GetActiveRecBuf(TRecordBuffer& RecBuf) const
{
    RecBuf = nullptr;
    switch (GetState()) {
    case dsBrowse:
        if (InCacheProcessing())
            RecBuf = NewCacheRecBuf;
        else if (IsCursorOpen() && GetActiveRecord() < GetBufferRecordCount())
            RecBuf = ActiveBuffer();
        break;
    case dsEdit:
    case dsInsert:
        RecBuf = ActiveBuffer();
        break;
    case dsSetKey:
        RecBuf = FRangeCurrentBuffer;
        break;
    case dsCalcFields:
        RecBuf = GetCalcBuffer();
        break;
    case dsFilter:
        RecBuf = FFilterBuffer;
        break;
    case dsNewValue:
        RecBuf = GetNewValueRecBuf();
        break;
    case dsOldValue:
        RecBuf = GetOldValueRecBuf();
        break;
    case dsBlockRead:
        if (GetActiveRecord() < GetBufferRecordCount())
            RecBuf = ActiveBuffer();
        break;
    default:
        break;
    }
    return RecBuf != nullptr;
}

TRecordBuffer TMemDataSet::GetOldValueRecBuf() const
{
    if (FInDeferredPost)
        return OldDeferredPostBuf;
    if (InCacheProcessing())
        return OldCacheRecBuf;
    if (!FOldRecBuf)
        return nullptr;
    // Reading old values is a query, but the store's cursor must stand on
    // the record the framework shows.
    auto* self = const_cast<TMemDataSet*>(this);
    self->UpdateCursorPos();
    Data->GetOldRecord(FOldRecBuf);
    return FOldRecBuf;
}

TRecordBuffer TMemDataSet::GetNewValueRecBuf() const
{
    if (InCacheProcessing())
        return NewCacheRecBuf;
    return ActiveBuffer();
}

// ---------------------------------------------------------------------------
// Reading

bool TMemDataSet::GetFieldData(TField* Field, void* Buffer)
{
    TRecordBuffer rec;
    if (!GetActiveRecBuf(rec))
        return false;
    bool blank = true;
    if (Field->GetFieldNo() < 1) {
        switch (GetState()) {
        case dsBrowse:
        case dsEdit:
        case dsInsert:
        case dsCalcFields:
        case dsFilter:
        case dsBlockRead:
            break;
        default:
            return false;
        }
        if (FCreateCalcFieldDescs) {
            TFieldDesc* desc = GetFieldDesc(Field);
            if (!desc)
                return false;
            TFieldFormScratch form(Field);
            Data->GetField(desc, rec, form.For(Buffer), true, blank);
            if (!blank)
                form.ToField(Buffer);
            return !blank;
        }
        const Byte* area = rec + Data->GetRecordSize() + Field->GetOffset();
        if (area[0] != 0 && Buffer)
            std::memcpy(Buffer, area + 1, static_cast<std::size_t>(Field->GetDataSize()));
        return area[0] != 0;
    }
    TFieldDesc* desc = GetFieldDesc(Field->GetFieldNo());
    if (!desc)
        return false;
    TFieldFormScratch form(Field);
    Data->GetField(desc, rec, form.For(Buffer), true, blank);
    if (!blank)
        form.ToField(Buffer);
    return !blank;
}

bool TMemDataSet::GetFieldData(TField* Field, void* Buffer, bool NativeFormat)
{
    // The store keeps wide strings in the framework's own form. A read
    // that needs no conversion goes straight to the record (as the base
    // class would send it), the conversion's hop saved on every read.
    if (NativeFormat || !Buffer || IsWideStringType(Field->GetDataType()))
        return GetFieldData(Field, Buffer);
    return TDataSet::GetFieldData(Field, Buffer, NativeFormat);
}

bool TMemDataSet::GetFieldData(int FieldNo, void* Buffer)
{
    TRecordBuffer rec;
    if (!GetActiveRecBuf(rec))
        return false;
    TFieldDesc* desc = GetFieldDesc(FieldNo);
    if (!desc)
        return false;
    bool blank = true;
    TField* field = FieldByNumber(FieldNo);
    TFieldFormScratch form(field);
    Data->GetField(desc, rec, form.For(Buffer), true, blank);
    if (blank)
        return false;
    form.ToField(Buffer);
    if (field && Buffer) {
        TFieldType t = field->GetDataType();
        if (t == ftSmallint || t == ftWord || t == ftBCD)
            return ConvertNativeValue(field, Buffer, true, Buffer);
    }
    return true;
}

bool TMemDataSet::GetFieldData(TField* Field, TValueBuffer& Buffer)
{
    return GetFieldData(Field, Buffer.empty() ? nullptr : static_cast<void*>(Buffer.data()));
}

bool TMemDataSet::GetFieldData(TField* Field, TValueBuffer& Buffer, bool NativeFormat)
{
    return GetFieldData(Field, Buffer.empty() ? nullptr : static_cast<void*>(Buffer.data()), NativeFormat);
}

bool TMemDataSet::GetFieldData(int FieldNo, TValueBuffer& Buffer)
{
    return GetFieldData(FieldNo, Buffer.empty() ? nullptr : static_cast<void*>(Buffer.data()));
}

bool TMemDataSet::ConvertNativeValue(TField* Field, const void* Source, bool ToNative, void* Dest)
{
    switch (Field->GetDataType()) {
    case ftString: {
        // At most the data size in characters, the terminator included.
        auto* s = static_cast<const char*>(Source);
        auto* d = static_cast<char*>(Dest);
        const int n = Field->GetDataSize();
        for (int i = 0; i < n; ++i) {
            d[i] = s[i];
            if (s[i] == 0)
                break;
        }
        return true;
    }
    case ftSmallint:
    case ftWord:
        if (Source && Source != Dest)
            std::memmove(Dest, Source, 2);
        if (ToNative && Source) {
            // An 8-bit value: the store wrote one byte of the two.
            TFieldDesc* desc = GetFieldDesc(Field);
            if (desc && desc->GetSize() == 1)
                static_cast<Byte*>(Dest)[1] = 0;
        }
        return true;
    case ftBCD: {
        // The store keeps the currency value; the framework's native form is
        // the packed decimal.
        if (!ToNative) {
            std::memmove(Dest, Source, sizeof(Currency));
            return true;
        }
        Currency c;
        std::memcpy(&c, Source, sizeof c);
        TBcd bcd{};
        bool ok = CurrToBCD(c, bcd);
        std::memcpy(Dest, &bcd, sizeof bcd);
        return ok;
    }
    case ftWideString:
    case ftFixedWideChar: {
        auto* s = static_cast<const Byte*>(Source);
        auto* d = static_cast<Byte*>(Dest);
        const int n = Field->GetDataSize();
        for (int i = 0; i + 1 < n; i += 2) {
            d[i] = s[i];
            d[i + 1] = s[i + 1];
            if (s[i] == 0 && s[i + 1] == 0)
                break;
        }
        return true;
    }
    default:
        return false;
    }
}

void TMemDataSet::ConvertFieldBuffer(TField* Field, const void* Source, void* Dest, bool ToNative)
{
    if (!ConvertNativeValue(Field, Source, ToNative, Dest))
        TDataSet::ConvertFieldBuffer(Field, Source, Dest, ToNative);
}

void TMemDataSet::ConvertFieldBuffer(TField* Field, const TValueBuffer& Source, TValueBuffer& Dest, bool ToNative)
{
    ConvertFieldBuffer(Field, static_cast<const void*>(Source.data()), static_cast<void*>(Dest.data()), ToNative);
}

// ---------------------------------------------------------------------------
// Writing

void TMemDataSet::SetFieldData(TField* Field, const void* Buffer)
{
    const TDataSetState state = GetState();
    if (!IsWriteState(state))
        DatabaseError(SNotEditing);
    TRecordBuffer rec;
    if (!GetActiveRecBuf(rec))
        DatabaseError(SNotEditing);

    if (Field->GetFieldNo() >= 1) {
        if (state == dsCalcFields)
            DatabaseError(SNotEditing);
        if (Field->GetReadOnly() && state != dsSetKey && state != dsFilter && !FInSettingDefaultExpressionValues)
            DatabaseErrorFmt(SFieldReadOnly, {Field->GetDisplayName()});
        Field->Validate(Buffer);
        TFieldFormScratch form(Field);
        // The field shows a mapped type where a rule gave it one; the store
        // keeps the column's own, so the value is converted on its way in
        // as it is on its way out.
        if (Field->GetFieldKind() != fkInternalCalc)
            Data->PutField(GetFieldDesc(Field->GetFieldNo()), rec, form.FromField(Buffer), true);
    }
    else if (FCreateCalcFieldDescs) {
        TFieldDesc* desc = GetFieldDesc(Field);
        if (!desc)
            DatabaseErrorFmt(SFieldNotFound, {Field->GetDisplayName()}, this);
        TFieldFormScratch form(Field);
        Data->PutField(desc, rec, form.FromField(Buffer));
    }
    else {
        Byte* area = rec + Data->GetRecordSize() + Field->GetOffset();
        area[0] = Buffer ? 1 : 0;
        if (Buffer)
            std::memcpy(area + 1, Buffer, static_cast<std::size_t>(Field->GetDataSize()));
    }

    if (state != dsCalcFields && state != dsFilter && state != dsNewValue)
        DataEvent(deFieldChange, reinterpret_cast<NativeInt>(Field));
}

void TMemDataSet::SetFieldData(TField* Field, const void* Buffer, bool NativeFormat)
{
    // A BCD value arrives as currency, which is what the store keeps.
    if (Field->GetDataType() == ftBCD)
        SetFieldData(Field, Buffer);
    else
        TDataSet::SetFieldData(Field, Buffer, NativeFormat);
}

void TMemDataSet::SetFieldData(TField* Field, const TValueBuffer& Buffer)
{
    SetFieldData(Field, Buffer.empty() ? nullptr : static_cast<const void*>(Buffer.data()));
}

void TMemDataSet::SetFieldData(TField* Field, const TValueBuffer& Buffer, bool NativeFormat)
{
    SetFieldData(Field, Buffer.empty() ? nullptr : static_cast<const void*>(Buffer.data()), NativeFormat);
}

Variant TMemDataSet::GetFieldValueInState(TDataSetState State, TField* Field)
{
    // A record being inserted has no old version.
    if (State == dsInsert || (State == dsOldValue && GetState() == dsInsert))
        return Null();
    return TDataSet::GetFieldValueInState(State, Field);
}

// ---------------------------------------------------------------------------
// Blobs

TBlob* TMemDataSet::GetBlob(const String& FieldName)
{
    if (!Data)
        throw Exception(u"Field %s not found", {FieldName});
    TFieldDesc* desc = Data->FieldByName(FieldName);
    TRecordBuffer rec;
    if (!GetActiveRecBuf(rec))
        return nullptr;
    if (!desc->GetIsBlob())
        DatabaseError(SFieldNotBlob);
    Data->CheckFetched(rec, desc);
    return Data->GetBlob(desc, rec);
}

TBlob* TMemDataSet::GetBlob(TField* Field)
{
    if (!Field || !GetActive())
        return nullptr;
    TFieldDesc* desc = GetFieldDesc(Field);
    if (!desc)
        return nullptr;
    TRecordBuffer rec;
    if (!GetActiveRecBuf(rec))
        return nullptr;
    if (!desc->GetIsBlob())
        DatabaseError(SFieldNotBlob);
    Data->CheckFetched(rec, desc);
    return Data->GetBlob(desc, rec);
}

TStream* TMemDataSet::CreateBlobStream(TField* Field, TBlobStreamMode Mode) { return new TBlobStream(Field, Mode); }

// ---------------------------------------------------------------------------
// Editing steps

void TMemDataSet::EndDeferredPost()
{
    FInDeferredPost = false;
    if (OldDeferredPostBuf) {
        FreeRefRecBuf(OldDeferredPostBuf, false);
        Marshal::FreeHGlobal(OldDeferredPostBuf);
        OldDeferredPostBuf = nullptr;
    }
}

void TMemDataSet::ClearBlobsModified()
{
    for (TField* field : GetFields())
        if (field->IsBlob())
            field->SetModified(false);
}

void TMemDataSet::InternalInsert()
{
    EndDeferredPost();
    ClearBlobsModified();
    FInInserting = true;
}

// A record shown by its key is completed before it is edited; one whose
// row turns out to be gone raises here, before any state changes.
void TMemDataSet::CheckActiveRowThere(bool Complete)
{
    TRecordBuffer buf = ActiveBuffer();
    if (Complete)
        Data->CheckFetched(buf, nullptr);
    Data->CheckRowNotGone(buf);
}

void TMemDataSet::InternalEdit()
{
    CheckActiveRowThere(true);
    EndDeferredPost();
    ClearBlobsModified();
    FInEditing = true;
    TRecordBuffer buf = ActiveBuffer();
    FreeRefRecBuf(buf, true);
    Data->EditRecord(buf);
}

void TMemDataSet::InternalDelete()
{
    if (!GetCanModify())
        DatabaseError(SDataSetReadOnly, this);
    CheckActiveRowThere(false);
    FreeRefRecBuf(ActiveBuffer(), true);
    Data->DeleteRecord();
    FInInserting = false;
    FInEditing = false;
}

void TMemDataSet::InternalPost()
{
    if (GetState() == dsBrowse)
        return;
    TDataSet::InternalPost();
    TRecordBuffer buf = ActiveBuffer();
    // A blob that can roll back was touched in this edit: its field must
    // say so, whatever wrote it.
    for (TField* field : GetFields()) {
        if (!field->IsBlob())
            continue;
        TFieldDesc* desc = GetFieldDesc(field);
        if (!desc || !desc->GetIsBlob())
            continue;
        TBlob* blob = Data->GetBlob(desc, buf);
        if (blob && blob->CanRollback())
            field->SetModified(true);
    }
    if (GetState() == dsEdit)
        Data->PostRecord(buf);
    else
        Data->InsertRecord(buf);
    EndDeferredPost();
    ClearBlobsModified();
    FInInserting = false;
    FInEditing = false;
}

void TMemDataSet::Post()
{
    TDataSet::Post();
    if (GetState() == dsSetKey) {
        DataEvent(deCheckBrowseMode, 0);
        SetState(dsBrowse);
        DataEvent(deDataSetChange, 0);
    }
}

TRecordBuffer TMemDataSet::CopyActiveBuffer()
{
    TRecordBuffer copy = AllocRecordBuffer();
    std::memcpy(copy, ActiveBuffer(), static_cast<std::size_t>(FRecBufSize));
    RecInfo(copy)->RefHeld = 0;
    Data->AddRefComplexFields(copy, false);
    return copy;
}

void TMemDataSet::Cancel()
{
    if (!Data)
        return;
    TRecordBuffer copy = nullptr;
    if ((FInEditing || FInInserting) && Data->GetHasComplexFields() && ActiveBuffer())
        copy = CopyActiveBuffer();
    auto release = [this, &copy] {
        if (copy) {
            Data->FreeComplexFields(copy, true);
            Marshal::FreeHGlobal(copy);
            copy = nullptr;
        }
    };
    try {
        TDataSet::Cancel();
    } catch (...) {
        release();
        throw;
    }
    release();
}

void TMemDataSet::InternalCancel()
{
    EndDeferredPost();
    ClearBlobsModified();
    FInInserting = false;
    FInEditing = false;
    if (GetState() == dsEdit)
        Data->CancelRecord(ActiveBuffer());
    else if (GetState() == dsInsert && Data->GetHasComplexFields())
        Data->FreeComplexFields(ActiveBuffer(), true);
}

void TMemDataSet::DeferredPost()
{
    if (FCachedUpdates)
        return;
    UpdateRecord();
    if (!IsEditState(GetState()))
        return;
    DataEvent(deCheckBrowseMode, 0);
    for (TField* f : GetFields()) {
        if (f->GetRequired() && !f->GetReadOnly() && f->GetFieldKind() == fkData && f->IsNull()) {
            f->FocusControl();
            DatabaseErrorFmt(SFieldRequired, {f->GetDisplayName()});
        }
    }
    UpdateCursorPos();
    PerformPost();

    TRecordBuffer active = ActiveBuffer();
    if (!OldDeferredPostBuf) {
        OldDeferredPostBuf = AllocRecordBuffer();
        Data->CreateComplexFields(OldDeferredPostBuf, false);
        RecInfo(OldDeferredPostBuf)->RefHeld = 1;
    }
    // A second deferred post reuses the copy: its own values go first.
    Data->FreeComplexFields(OldDeferredPostBuf, false);
    std::memcpy(OldDeferredPostBuf, active, static_cast<std::size_t>(FRecBufSize));
    RecInfo(OldDeferredPostBuf)->RefHeld = 1;
    Data->CreateComplexFields(OldDeferredPostBuf, false);
    Data->CopyComplexFields(active, OldDeferredPostBuf, false);
    FInDeferredPost = true;
}

// ---------------------------------------------------------------------------
// New records

void TMemDataSet::SetDefaultExpressionValues()
{
    FInSettingDefaultExpressionValues = true;
    try {
        for (TField* f : GetFields()) {
            const String& expr = f->GetDefaultExpression();
            if (expr.empty())
                continue;
            f->SetAsString(KeepDefaultExpressionQuotes ? expr : AnsiDequotedStr(expr, u'\''));
        }
    } catch (...) {
        FInSettingDefaultExpressionValues = false;
        throw;
    }
    FInSettingDefaultExpressionValues = false;
}

void TMemDataSet::CopyMasterValues()
{
    TDataSource* source = GetMasterSource();
    TDataSet* master = source ? source->GetDataSet() : nullptr;
    if (!master || !master->GetActive() || FMasterFields.empty() || FDetailFields.empty())
        return;
    std::size_t mp = 0, dp = 0;
    while (mp < FMasterFields.size() && dp < FDetailFields.size()) {
        TField* mf = master->FindField(ExtractFieldName(FMasterFields, mp));
        TField* df = FindField(ExtractFieldName(FDetailFields, dp));
        if (!mf || !df || df->GetReadOnly())
            continue;
        if (df->GetDataType() == ftLargeint) {
            if (mf->IsNull())
                df->Clear();
            else
                df->SetAsLargeInt(mf->GetAsLargeInt());
        }
        else
            df->Assign(mf);
    }
}

bool TMemDataSet::FindFieldToList(TDataSet* DataSet, const String& FieldName, std::vector<TField*>& List)
{
    TField* field = DataSet->FindField(FieldName);
    if (field)
        List.push_back(field);
    return field != nullptr;
}

void TMemDataSet::GetDetailLinkFields(std::vector<TField*>& MasterFields, std::vector<TField*>& DetailFields)
{
    MasterFields.clear();
    DetailFields.clear();
    TDataSource* source = GetMasterSource();
    TDataSet* master = source ? source->GetDataSet() : nullptr;
    if (!master || FMasterFields.empty() || FDetailFields.empty() || !master->GetActive())
        return;
    std::size_t mp = 0, dp = 0;
    while (mp < FMasterFields.size() && dp < FDetailFields.size()) {
        String masterName = ExtractFieldName(FMasterFields, mp);
        String detailName = ExtractFieldName(FDetailFields, dp);
        if (FindFieldToList(master, masterName, MasterFields))
            FindFieldToList(this, detailName, DetailFields);
    }
}

void TMemDataSet::DoOnNewRecord()
{
    SetDefaultExpressionValues();
    try {
        TDataSet::DoOnNewRecord();
    } catch (...) {
        InternalCancel();
        throw;
    }
    CopyMasterValues();
}

// ---------------------------------------------------------------------------
// TBlobStream

TBlobStream::TBlobStream(TField* Field, TBlobStreamMode Mode) : FField(Field)
{
    FDataSet = dynamic_cast<TMemDataSet*>(Field->GetDataSet());
    if (!FDataSet)
        DatabaseError(SNoDataSet);
    FFieldDesc = FDataSet->GetFieldDesc(Field);
    if (!FDataSet->GetActiveRecBuf(FBuffer))
        return;
    if (!Field->GetModified() && Mode != bmRead) {
        if (Field->GetReadOnly())
            DatabaseErrorFmt(SFieldReadOnly, {Field->GetDisplayName()});
        const TDataSetState state = FDataSet->GetState();
        if (state != dsEdit && state != dsInsert && state != dsNewValue)
            DatabaseError(SNotEditing);
    }
    if (!FFieldDesc || !FFieldDesc->GetIsBlob())
        DatabaseError(SFieldNotBlob);
    // A store that reads records in parts completes this one first: the
    // stream reads and writes the blob of the buffer it keeps.
    FDataSet->Data->CheckFetched(FBuffer, FFieldDesc);
    FOpened = true;
    if (Mode == bmWrite)
        Truncate();
}

TBlobStream::~TBlobStream()
{
    if (FOpened && FModified)
        FField->SetModified(true);
    if (!FModified)
        return;
    try {
        FDataSet->DataEvent(deFieldChange, reinterpret_cast<NativeInt>(FField));
    } catch (...) {
        // A destructor cannot raise: the OnChange error goes where the
        // application's other unhandled errors go.
        ApplicationHandleException(FDataSet);
    }
}

bool TBlobStream::FromRollback() const { return FDataSet->GetState() == dsOldValue; }

bool TBlobStream::TrueUnicode() const
{
    if (!FFieldDesc)
        return false;
    // A memo column a mapping rule shows as the other kind of memo is
    // streamed in the form of the field, not of the column: a wide memo
    // read as a memo gives 8-bit text, a memo read as a wide memo UTF-16.
    const Word stored = FFieldDesc->GetDataType();
    if (stored == dtMemo || stored == dtWideMemo) {
        const TFieldType shown = FField->GetDataType();
        if (shown == ftWideMemo)
            return true;
        if (shown == ftMemo || shown == ftFmtMemo)
            return false;
    }
    return stored == dtWideMemo;
}

Cardinal TBlobStream::GetBlobSize()
{
    if (!FOpened)
        return 0;
    return FDataSet->Data->GetBlobSize(FFieldDesc, FBuffer, FromRollback(), TrueUnicode());
}

Integer TBlobStream::Read(void* Buffer, Integer Count)
{
    if (!FOpened || Count <= 0 || FPosition < 0)
        return 0;
    // Past the end a read finds nothing: 0, never a negative count.
    if (static_cast<Int64>(GetBlobSize()) - FPosition <= 0)
        return 0;
    Cardinal n = FDataSet->Data->ReadBlob(FFieldDesc, FBuffer, static_cast<Cardinal>(FPosition),
                                          static_cast<Cardinal>(Count), Buffer, FromRollback(), TrueUnicode());
    FPosition += static_cast<Integer>(n);
    return static_cast<Integer>(n);
}

Integer TBlobStream::Write(const void* Buffer, Integer Count)
{
    if (!FOpened || Count <= 0)
        return 0;
    FDataSet->Data->WriteBlob(FFieldDesc, FBuffer, static_cast<Cardinal>(FPosition), static_cast<Cardinal>(Count),
                              Buffer, TrueUnicode());
    FPosition += Count;
    FModified = true;
    return Count;
}

Int64 TBlobStream::Seek(Int64 Offset, TSeekOrigin Origin)
{
    switch (Origin) {
    case soBeginning:
        FPosition = static_cast<Integer>(Offset);
        break;
    case soCurrent:
        FPosition += static_cast<Integer>(Offset);
        break;
    case soEnd:
        FPosition = static_cast<Integer>(GetBlobSize() + Offset);
        break;
    }
    return FPosition;
}

void TBlobStream::Truncate()
{
    if (!FOpened)
        return;
    FDataSet->Data->TruncateBlob(FFieldDesc, FBuffer, static_cast<Cardinal>(FPosition), TrueUnicode());
    FModified = true;
}

void TBlobStream::SetSize(Int64 NewSize)
{
    if (!FOpened)
        return;
    FDataSet->Data->SetBlobSize(FFieldDesc, FBuffer, static_cast<Cardinal>(NewSize), FromRollback(), TrueUnicode());
}
