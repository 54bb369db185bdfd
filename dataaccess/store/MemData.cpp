// Record store base: data-type classification and sizes, field descriptors,
// object types, and TData's record layout, lifecycle, null flags, complex
// values and field access in record and external form. Comparison lives in
// MemDataCompare.cpp, variants and blob access in MemDataVariant.cpp.

#include "store/MemData.h"
#include "store/StoreHelpers.h"

#include "store/CLRClasses.h"

#include "rtl/CodePages.h"
#include "rtl/DateUtils.h"
#include "rtl/StrUtils.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Field names are nearly always plain ASCII. For two such names the locale
// comparison (case folded, hyphens and apostrophes weighed apart) says
// "equal" exactly when they match letter for letter ignoring case, so that
// is decided here without it; every field lookup and every open compares
// names many times over. Anything else goes to the locale comparison.
bool IsPlainName(StringView S)
{
    for (Char c : S)
        if (c < 0x20 || c > 0x7E || c == u'-' || c == u'\'')
            return false;
    return true;
}

Char FoldAscii(Char c)
{
    return c >= u'A' && c <= u'Z' ? Char(c + 32) : c;
}

bool SameFieldName(StringView A, StringView B)
{
    if (!IsPlainName(A) || !IsPlainName(B))
        return AnsiSameText(A, B);
    if (A.size() != B.size())
        return false;
    for (std::size_t i = 0; i < A.size(); ++i)
        if (FoldAscii(A[i]) != FoldAscii(B[i]))
            return false;
    return true;
}

// Whether a name may need a new one: false only when every name is plain,
// none is empty (an empty name is always given one) and no two fold to
// the same text.
bool MayHaveSameNames(const std::vector<TFieldDesc*>& Fields)
{
    std::vector<String> folded;
    folded.reserve(Fields.size());
    for (const TFieldDesc* f : Fields) {
        const String& name = f->GetName();
        if (name.empty() || !IsPlainName(name))
            return true;
        String key(name);
        for (Char& c : key)
            c = FoldAscii(c);
        folded.push_back(std::move(key));
    }
    std::sort(folded.begin(), folded.end());
    return std::adjacent_find(folded.begin(), folded.end()) != folded.end();
}

Integer MemDataCheckedAdd(Integer A, Integer B)
{
    Integer r;
    if (__builtin_add_overflow(A, B, &r))
        IntOverflow();
    return r;
}

Integer CheckedMul(Integer A, Integer B)
{
    Integer r;
    if (__builtin_mul_overflow(A, B, &r))
        IntOverflow();
    return r;
}

bool IsHeapDataType(Word DataType)
{
    return DataType == dtExtAStr || DataType == dtExtVarBytes || DataType == dtExtWStr;
}

Byte* At(void* P, Integer Offset)
{
    return static_cast<Byte*>(P) + Offset;
}

// Copies a counted string into Dest, turning lone LF into CR LF when asked,
// writing at most Limit units and a terminator.
template <class C>
void CopyText(const C* Source, std::size_t Count, C* Dest, std::size_t Limit, bool ConvertEOL)
{
    std::size_t d = 0;
    if (!ConvertEOL) {
        d = std::min(Count, Limit);
        std::memmove(Dest, Source, d * sizeof(C));
    }
    else {
        for (std::size_t i = 0; i < Count && d < Limit; ++i) {
            C ch = Source[i];
            if (ch == C('\n') && (i == 0 || Source[i - 1] != C('\r'))) {
                Dest[d++] = C('\r');
                if (d >= Limit)
                    break;
            }
            Dest[d++] = ch;
        }
    }
    Dest[d] = C(0);
}

std::size_t AnsiLen(const void* P, std::size_t Max)
{
    return strnlen(static_cast<const char*>(P), Max);
}

std::size_t WideLen(const void* P, std::size_t Max)
{
    // Byte-aligned slots: read unit by unit.
    const Byte* b = static_cast<const Byte*>(P);
    std::size_t n = 0;
    while (n < Max && ReadValue<Char>(b + n * 2) != 0)
        ++n;
    return n;
}

} // namespace

// ---------------------------------------------------------------------------
// 80-bit extended floats

void DoubleToExtended(double Value, void* Dest)
{
    UInt64 bits;
    std::memcpy(&bits, &Value, 8);
    Word sign = static_cast<Word>((bits >> 63) << 15);
    Integer exp = static_cast<Integer>((bits >> 52) & 0x7FF);
    UInt64 frac = bits & ((UInt64(1) << 52) - 1);
    UInt64 mant = 0;
    Word e = 0;
    if (exp == 0x7FF) { // infinity or NaN
        e = 0x7FFF;
        mant = (UInt64(1) << 63) | (frac << 11);
    }
    else if (exp == 0) {
        if (frac != 0) { // a double denormal is a normal extended value
            int shift = __builtin_clzll(frac);
            mant = frac << shift;
            e = static_cast<Word>(16383 - 1022 - (shift - 11));
        }
    }
    else {
        e = static_cast<Word>(exp - 1023 + 16383);
        mant = (UInt64(1) << 63) | (frac << 11);
    }
    Byte* d = static_cast<Byte*>(Dest);
    WriteValue(d, mant);
    WriteValue<Word>(d + 8, static_cast<Word>(sign | e));
}

double ExtendedToDouble(const void* Source)
{
    const Byte* s = static_cast<const Byte*>(Source);
    UInt64 mant = ReadValue<UInt64>(s);
    Word se = ReadValue<Word>(s + 8);
    bool negative = (se & 0x8000) != 0;
    Integer e = se & 0x7FFF;
    double r;
    if (e == 0x7FFF)
        r = (mant << 1) == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    else if (mant == 0)
        r = 0.0;
    else
        r = std::ldexp(static_cast<double>(mant), e - 16383 - 63);
    return negative ? -r : r;
}

// ---------------------------------------------------------------------------
// Class-level operations

bool TDataClass::IsBlobDataType(Word DataType) const
{
    return DataType == dtBlob || DataType == dtMemo || DataType == dtWideMemo;
}

bool TDataClass::IsComplexDataType(Word DataType) const
{
    return DataType == dtVariant || IsHeapDataType(DataType) || IsBlobDataType(DataType);
}

bool TDataClass::IsObjectDataType(Word DataType) const
{
    return DataType == dtObject || DataType == dtArray;
}

Integer TDataClass::GetBufferSize(Word DataType, Integer LengthInChars) const
{
    switch (DataType) {
    case dtAStr:
    case dtBytes:
        return MemDataCheckedAdd(LengthInChars, 1);
    case dtVarBytes:
        return MemDataCheckedAdd(LengthInChars, 2);
    case dtWStr:
        return CheckedMul(MemDataCheckedAdd(LengthInChars, 1), 2);
    case dtInt8:
    case dtInt16:
    case dtUInt16:
    case dtBool:
    case dtUInt8:
        return 2;
    case dtInt32:
    case dtUInt32:
    case dtSingle:
        return 4;
    case dtFloat:
    case dtDate:
    case dtTime:
    case dtDateTime:
    case dtInt64:
    case dtCurrency:
    case dtBCD:
    case dtUInt64:
        return 8;
    case dtBlob:
    case dtMemo:
    case dtObject:
    case dtReference:
    case dtArray:
    case dtTable:
    case dtVariant:
    case dtExtAStr:
    case dtExtVarBytes:
    case dtExtWStr:
    case dtWideMemo:
    case dtCursor:
        return HandleSize;
    case dtFMTBCD:
        return static_cast<Integer>(sizeof(TBcd));
    case dtGuid:
        return 39;
    case dtSQLTimeStamp:
        return static_cast<Integer>(sizeof(TSQLTimeStamp));
    case dtExtended:
        return ExtendedSize;
    default:
        return 4;
    }
}

void TDataClass::GetDateFromBuf(const void* Buf, void* Date, bool /*HasParent*/, TDateFormat Format) const
{
    double value = ReadValue<double>(Buf);
    if (Format == dfDateTime) {
        WriteValue(Date, value);
        return;
    }
    TTimeStamp ts = DateTimeToTimeStamp(value);
    switch (Format) {
    case dfMSecs:
        WriteValue(Date, static_cast<double>(ts.Date) * MSecsPerDay + ts.Time);
        break;
    case dfTime:
        WriteValue<Integer>(Date, ts.Time);
        break;
    case dfDate:
        WriteValue<Integer>(Date, ts.Date);
        break;
    default:
        break;
    }
}

void TDataClass::PutDateToBuf(void* Buf, const void* Date, bool /*HasParent*/, TDateFormat Format) const
{
    TTimeStamp ts{};
    switch (Format) {
    case dfDateTime:
        WriteValue(Buf, ReadValue<double>(Date));
        return;
    case dfMSecs: {
        double ms = std::round(ReadValue<double>(Date));
        // Beyond the day numbers a time stamp holds: report it as the bad
        // time stamp it would be rather than wrap.
        if (!std::isfinite(ms) || std::fabs(ms) >= 9.0e16)
            throw EConvertError(u"'%d.%d' is not a valid timestamp", {0, 0});
        ts = MSecsToTimeStamp(static_cast<Int64>(ms));
        break;
    }
    case dfTime:
        ts.Date = DateDelta;
        ts.Time = ReadValue<Integer>(Date);
        break;
    case dfDate:
        ts.Date = ReadValue<Integer>(Date);
        ts.Time = 0;
        break;
    }
    WriteValue(Buf, TimeStampToDateTimeChecked(ts));
}

// ---------------------------------------------------------------------------

void RaiseMemDataError(const String& Message)
{
    throw Exception(Message);
}

// ---------------------------------------------------------------------------
// TAttribute / TObjectType

TAttribute::~TAttribute()
{
    if (FHoldsRef && FObjectType)
        FObjectType->Free();
}

void TAttribute::PutObjectType(TObjectType* Value)
{
    if (Value == FObjectType)
        return;
    if (FHoldsRef && FObjectType)
        FObjectType->Free();
    FObjectType = Value;
    FHoldsRef = Value && !(FOwner && Value->GetName() == FOwner->GetName());
    if (FHoldsRef)
        Value->AddRef();
}

TObjectType::TObjectType() = default;

TObjectType::~TObjectType()
{
    ClearAttributes();
}

TAttribute* TObjectType::GetAttributes(Integer Index) const
{
    return static_cast<TAttribute*>(FAttributes.GetItem(Index));
}

void TObjectType::AddAttribute(TAttribute* Attribute)
{
    Attribute->SetOwner(this);
    FAttributes.Add(Attribute);
}

TAttribute* TObjectType::FindAttribute(const String& Name) const
{
    const TObjectType* type = this;
    String path = TrimLeft(AnsiUpperCase(Name));
    while (type) {
        String head, rest;
        if (!path.empty() && path[0] == u'[') {
            std::size_t close = path.find(u']');
            if (close == String::npos)
                return nullptr;
            head = u"ELEMENT";
            std::size_t from = close + 1;
            if (from < path.size() && path[from] == u'.')
                ++from;
            rest = path.substr(from);
        }
        else {
            std::size_t dot = path.find(u'.');
            std::size_t bracket = path.find(u'[');
            if (dot != String::npos && (bracket == String::npos || dot < bracket)) {
                head = path.substr(0, dot);
                rest = path.substr(dot + 1);
            }
            else if (bracket != String::npos) {
                head = path.substr(0, bracket);
                rest = path.substr(bracket);
            }
            else
                head = path;
        }

        TAttribute* candidate = nullptr;
        for (Integer i = 0; i < type->AttributeCount(); ++i) {
            TAttribute* a = type->GetAttributes(i);
            if (a && AnsiUpperCase(a->GetName()) == head) {
                candidate = a;
                break;
            }
        }
        if (!candidate)
            return nullptr;
        bool hasDot = path.find(u'.') != String::npos;
        if (hasDot && !HasAttributesDataType(candidate->GetDataType()))
            return nullptr;
        if (hasDot || (path.find(u'[') != String::npos && !rest.empty())) {
            type = candidate->GetObjectType();
            path = TrimLeft(rest);
            continue;
        }
        return candidate;
    }
    return nullptr;
}

TAttribute* TObjectType::AttributeByName(const String& Name) const
{
    TAttribute* a = FindAttribute(Name);
    if (!a)
        throw Exception(u"Attribute %s not found", {Name});
    return a;
}

// ---------------------------------------------------------------------------
// TFieldDesc / TFieldDescs

TFieldDesc::TFieldDesc(TRecordSetClass RecordSetClass)
    : FRecordSetClass(RecordSetClass ? RecordSetClass : TData::ClassType())
{
}

TFieldDesc::~TFieldDesc()
{
    if (FObjectType)
        FObjectType->Free();
}

void TFieldDesc::PutDataType(Word Value)
{
    FDataType = Value;
    FIsBlob = FRecordSetClass->IsBlobDataType(Value);
    FIsComplex = FRecordSetClass->IsComplexDataType(Value);
    FIsObject = FRecordSetClass->IsObjectDataType(Value);
}

void TFieldDesc::PutObjectType(TObjectType* Value)
{
    if (Value == FObjectType)
        return;
    if (FObjectType)
        FObjectType->Free();
    FObjectType = Value;
    if (Value)
        Value->AddRef();
}

void TFieldDesc::PutParentField(TFieldDesc* Value)
{
    FParentField = Value;
    FHasParent = Value != nullptr;
}

void TFieldDesc::Assign(const TFieldDesc* FieldDesc)
{
    FName = FieldDesc->FName;
    FActualName = FieldDesc->FActualName;
    PutDataType(FieldDesc->FDataType);
    PutSubDataType(FieldDesc->FSubDataType);
    FLength = FieldDesc->FLength;
    FScale = FieldDesc->FScale;
    FSize = FieldDesc->FSize;
    FOffset = FieldDesc->FOffset;
    FRequired = FieldDesc->FRequired;
    FFieldNo = FieldDesc->FFieldNo;
}

TFieldDesc* TFieldDescs::FindField(const String& Name) const
{
    for (Integer i = 0; i < GetCount(); ++i) {
        TFieldDesc* f = GetItems(i);
        if (f && !f->GetParentField() && SameFieldName(f->GetName(), Name))
            return f;
    }
    for (Integer i = 0; i < GetCount(); ++i) {
        TFieldDesc* f = GetItems(i);
        if (f && ((f->GetParentField() && SameFieldName(f->GetName(), Name)) || SameFieldName(f->GetActualName(), Name)))
            return f;
    }
    return nullptr;
}

TFieldDesc* TFieldDescs::FieldByName(const String& Name) const
{
    TFieldDesc* f = FindField(Name);
    if (!f)
        throw Exception(u"Field %s not found", {Name});
    return f;
}

TFieldDesc* TFieldDescs::FieldByActualFieldNo(Integer ActualFieldNo) const
{
    for (Integer i = 0; i < GetCount(); ++i) {
        TFieldDesc* f = GetItems(i);
        if (f && f->GetActualFieldNo() == ActualFieldNo)
            return f;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// TData: lifecycle

TRecordSetClass TData::ClassType()
{
    static const TDataClass cls;
    return &cls;
}

TData::TData() : FStringHeap(std::make_unique<TStringHeap>()) {}

TData::~TData()
{
    // The owner that listens is usually being destroyed itself.
    FOnFieldsChanged = nullptr;
    try {
        Close();
    }
    catch (...) {
        // A destructor cannot report; Close has freed what it could.
    }
    ClearFields();
}

void TData::Prepare()
{
    InternalPrepare();
    FPrepared = true;
}

void TData::UnPrepare()
{
    if (!FPrepared)
        return;
    FPrepared = false;
    if (FAutoInitFields)
        ClearFields();
    InternalUnPrepare();
}

void TData::Open()
{
    if (FActive)
        return;
    try {
        InitData();
        InternalOpen(false);
        try {
            CreateFilterExpression(FFilterText);
        }
        catch (...) {
            InternalClose();
            throw;
        }
        if (FCachedUpdates)
            FilterUpdated();
        FActive = true;
    }
    catch (...) {
        FreeData();
        FreeFilterExpression();
        throw;
    }
}

void TData::Close()
{
    try {
        if (FActive)
            InternalClose();
    }
    catch (...) {
        try {
            FinishClose();
        }
        catch (...) {
            // The descendant's error is the one to report.
        }
        throw;
    }
    FinishClose();
}

void TData::FinishClose()
{
    FActive = false;
    FreeData();
    if (FAutoInitFields && !FPrepared)
        ClearFields();
    FreeFilterExpression();
}

void TData::Reopen()
{
    Close();
    Open();
}

void TData::InitData()
{
    FBOF = true;
    FEOF = true;
    FRecordCount = 0;
    FRecordNoOffset = 0;
}

void TData::SetFilterText(const String& Value)
{
    if (Value == FFilterText)
        return;
    if (FActive)
        CreateFilterExpression(Value);
    FFilterText = Value;
}

bool TData::HasFilter() const
{
    return FCachedUpdates || FFilterFunc || FFilterMDFunc || HasFilterExpression();
}

void TData::SetCachedUpdates(bool Value)
{
    if (Value == FCachedUpdates)
        return;
    if (!Value)
        CancelUpdates();
    FCachedUpdates = Value;
    SetFilterItemTypes({isUnmodified, isUpdated, isAppended});
}

// ---------------------------------------------------------------------------
// Descriptors and layout

TFieldDesc* TData::CreateFieldDesc()
{
    return new TFieldDesc(GetRecordSetClass());
}

void TData::InitFields()
{
    InternalInitFieldDescs();
    InitRecordSize();
    InitCalcDataSize();
    if (FOnFieldsChanged)
        FOnFieldsChanged();
}

void TData::ClearFields()
{
    FFields.Clear();
    if (FOnFieldsChanged)
        FOnFieldsChanged();
}

void TData::InternalInitFieldDescs()
{
    if (FAutoInitFields) {
        TOnFieldsChanged saved = std::move(FOnFieldsChanged);
        FOnFieldsChanged = nullptr;
        try {
            ClearFields();
        }
        catch (...) {
            FOnFieldsChanged = std::move(saved);
            throw;
        }
        FOnFieldsChanged = std::move(saved);
        CreateFieldDescs();
        if (FOnGetCachedFields)
            FOnGetCachedFields();
        MakeFieldNamesUnique();
    }
    CheckHasBlobFields();
    CheckHasComplexFields();
}

void TData::MakeFieldNamesUnique()
{
    std::vector<TFieldDesc*> list;
    for (Integer i = 0; i < FFields.GetCount(); ++i) {
        TFieldDesc* f = FFields[i];
        if (f && !f->GetParentField()) {
            f->SetReserved(false);
            list.push_back(f);
        }
    }
    // Unique names (the usual case) keep their names: nothing to rename,
    // and the locale-ordered sort below is spared.
    if (!MayHaveSameNames(list))
        return;
    std::stable_sort(list.begin(), list.end(), [](TFieldDesc* a, TFieldDesc* b) {
        int c = AnsiCompareText(a->GetName(), b->GetName());
        return c != 0 ? c < 0 : a->GetFieldNo() < b->GetFieldNo();
    });
    for (std::size_t i = 1; i < list.size(); ++i)
        if (AnsiSameText(list[i - 1]->GetName(), list[i]->GetName())) {
            list[i - 1]->SetReserved(true);
            list[i]->SetReserved(true);
        }

    // n counts the members of the current group of equal names; a member
    // whose name differs from the previous member's original name starts a
    // new group. (Comparing with the previous name less its suffix, as one
    // might, would also strip two characters from a group's first name when
    // it follows a lone empty name, and rename it.)
    Integer n = 0;
    String prevOld;
    for (std::size_t i = 0; i < list.size(); ++i) {
        TFieldDesc* f = list[i];
        if (!f->GetReserved() && !f->GetName().empty()) {
            n = 0;
            continue;
        }
        String old = f->GetName();
        if (n > 0 && !AnsiSameText(prevOld, old))
            n = 0;
        if (n > 0 || old.empty()) {
            String name = old + u"_" + IntToStr(n);
            while (FFields.FindField(name)) {
                ++n;
                name = old + u"_" + IntToStr(n);
            }
            f->SetName(name);
        }
        prevOld = old;
        ++n;
    }
}

Integer TData::GetIndicatorSize()
{
    return CheckedMul(GetIndicatorItemSize(), FFields.GetCount());
}

void TData::InitRecordSize()
{
    FDataSize = 0;
    for (Integer i = 0; i < FFields.GetCount(); ++i) {
        TFieldDesc* f = FFields[i];
        if (f->GetFieldDescKind() == fdkCalculated || f->GetHasParent())
            continue;
        Integer pad = (f->GetDataType() == dtWStr && (FDataSize & 1)) ? 1 : 0;
        f->SetOffset(FDataSize + pad);
        FDataSize = MemDataCheckedAdd(FDataSize, MemDataCheckedAdd(f->GetSize(), pad));
    }
    FRecordSize = MemDataCheckedAdd(GetIndicatorSize(), FDataSize);
    if (FRecordSize & 1)
        FRecordSize = MemDataCheckedAdd(FRecordSize, 1);
}

void TData::InitCalcDataSize()
{
    FCalcDataSize = 0;
    Integer n = 0;
    for (Integer i = 0; i < FFields.GetCount(); ++i) {
        TFieldDesc* f = FFields[i];
        if (f->GetFieldDescKind() != fdkCalculated)
            continue;
        Integer offset = MemDataCheckedAdd(FRecordSize, FCalcDataSize);
        Integer pad = (f->GetDataType() == dtWStr && (offset & 1)) ? 1 : 0;
        f->SetOffset(offset + pad);
        FCalcDataSize = MemDataCheckedAdd(FCalcDataSize, MemDataCheckedAdd(f->GetSize(), pad));
        ++n;
        f->SetActualFieldNo(n);
    }
    FCalcRecordSize = MemDataCheckedAdd(CheckedMul(n, GetIndicatorItemSize()), FCalcDataSize);
    if (FCalcRecordSize > 0 && (FCalcRecordSize & 1))
        FCalcRecordSize = MemDataCheckedAdd(FCalcRecordSize, 1);
}

bool TData::IsEqualDataType(const TFieldDesc* Field1, const TFieldDesc* Field2)
{
    return Field1->GetDataType() == Field2->GetDataType() &&
           (Field1->GetDataType() != dtBytes || Field1->GetLength() == Field2->GetLength()) && !Field1->GetIsBlob();
}

bool TData::HasFields(std::initializer_list<Word> FieldTypes) const
{
    for (Integer i = 0; i < FFields.GetCount(); ++i) {
        TFieldDesc* f = FFields[i];
        if (f && std::find(FieldTypes.begin(), FieldTypes.end(), f->GetDataType()) != FieldTypes.end())
            return true;
    }
    return false;
}

bool TData::CheckHasBlobFields()
{
    FHasBlobFields = false;
    for (Integer i = 0; i < FFields.GetCount(); ++i)
        if (FFields[i] && FFields[i]->GetIsBlob())
            FHasBlobFields = true;
    return FHasBlobFields;
}

bool TData::CheckHasComplexFields()
{
    FHasComplexFields = false;
    for (Integer i = 0; i < FFields.GetCount(); ++i)
        if (FFields[i] && FFields[i]->GetIsComplex())
            FHasComplexFields = true;
    return FHasComplexFields;
}

String TData::GetArrayFieldName(TObjectType* /*ObjectType*/, Integer ItemIndex)
{
    return u"[" + IntToStr(ItemIndex) + u"]";
}

// ---------------------------------------------------------------------------
// Record buffers and complex values

void TData::AllocRecBuf(void*& RecBuf)
{
    RecBuf = Marshal::AllocHGlobal(FRecordSize);
}

void TData::FreeRecBuf(void* RecBuf)
{
    Marshal::FreeHGlobal(RecBuf);
}

void TData::InitRecord(void* RecBuf)
{
    if (FHasComplexFields)
        FillBuffer(RecBuf, FRecordSize, 0);
    for (Integer i = 0; i < FFields.GetCount(); ++i)
        SetNull(FFields[i], RecBuf, true);
}

namespace {

// The descriptors whose values a record holds by handle or heap pointer.
bool OwnsComplexValue(const TFieldDesc* f, bool WithBlob)
{
    return f->GetIsComplex() && !f->GetHasParent() && f->GetFieldDescKind() != fdkCalculated &&
           (WithBlob || !f->GetIsBlob());
}

} // namespace

void TData::CreateComplexFields(void* RecBuf, bool WithBlob)
{
    if (!FHasComplexFields)
        return;
    for (Integer i = 0; i < FFields.GetCount(); ++i)
        if (OwnsComplexValue(FFields[i], WithBlob))
            CreateComplexField(RecBuf, FFields[i]);
}

void TData::FreeComplexFields(void* RecBuf, bool WithBlob)
{
    if (!FHasComplexFields)
        return;
    for (Integer i = 0; i < FFields.GetCount(); ++i)
        if (OwnsComplexValue(FFields[i], WithBlob))
            FreeComplexField(RecBuf, FFields[i]);
}

void TData::CopyComplexFields(void* Source, void* Dest, bool WithBlob)
{
    if (!FHasComplexFields)
        return;
    for (Integer i = 0; i < FFields.GetCount(); ++i)
        if (OwnsComplexValue(FFields[i], WithBlob))
            CopyComplexField(Source, Dest, FFields[i]);
}

void TData::CreateComplexField(void* RecBuf, TFieldDesc* Field)
{
    Byte* slot = At(RecBuf, Field->GetOffset());
    Word dt = Field->GetDataType();
    if (IsBlobDataType(dt)) {
        auto* blob = new TCompressedBlob(dt == dtWideMemo);
        blob->EnableRollback();
        WritePtr(slot, blob->GetGCHandle());
    }
    else if (dt == dtVariant) {
        auto* obj = new TVariantObject();
        WritePtr(slot, obj->GetGCHandle());
    }
    else if (IsHeapDataType(dt))
        WritePtr(slot, nullptr);
}

void TData::FreeComplexField(void* RecBuf, TFieldDesc* Field)
{
    Byte* slot = At(RecBuf, Field->GetOffset());
    if (IsHeapDataType(Field->GetDataType())) {
        // After Clear the heap's buffers are gone; the slots still point
        // into them and must not be touched.
        if (FStringHeap->GetEmpty())
            return;
        void* buf = ReadPtr(slot);
        if (!buf)
            return;
        bool single = TStringHeap::BufMarker(buf) == TStringHeap::UsedMarker;
        FStringHeap->DisposeBuf(buf);
        if (single)
            WritePtr(slot, nullptr);
        return;
    }
    TSharedObject* obj = GetObjectFromHandle(slot);
    if (!obj)
        return;
    bool last = obj->GetRefCount() == 1;
    obj->Free();
    if (last)
        WritePtr(slot, nullptr);
}

void TData::CopyComplexField(void* Source, void* Dest, TFieldDesc* Field)
{
    Byte* src = At(Source, Field->GetOffset());
    Byte* dst = At(Dest, Field->GetOffset());
    switch (Field->GetDataType()) {
    case dtVariant: {
        auto* from = static_cast<TVariantObject*>(GetObjectFromHandle(src));
        auto* to = static_cast<TVariantObject*>(GetObjectFromHandle(dst));
        if (!to) {
            to = new TVariantObject();
            WritePtr(dst, to->GetGCHandle());
        }
        to->SetValue(from ? from->GetValue() : Variant());
        break;
    }
    case dtExtAStr:
        WritePtr(dst, FStringHeap->AllocStr(ReadPtr(src)));
        break;
    case dtExtWStr:
        WritePtr(dst, FStringHeap->AllocWideStr(ReadPtr(src)));
        break;
    case dtExtVarBytes: {
        void* from = ReadPtr(src);
        void* to = nullptr;
        if (from) {
            Integer size = ReadValue<Word>(from) + 2;
            to = FStringHeap->NewBuf(size);
            CopyBuffer(from, to, size);
        }
        WritePtr(dst, to);
        break;
    }
    default:
        break;
    }
}

void TData::AddRefComplexFields(void* RecBuf, bool CreateBlob)
{
    for (Integer i = 0; i < FFields.GetCount(); ++i) {
        TFieldDesc* f = FFields[i];
        if (!f->GetIsComplex() || f->GetHasParent() || f->GetFieldDescKind() == fdkCalculated)
            continue;
        Byte* slot = At(RecBuf, f->GetOffset());
        if (IsHeapDataType(f->GetDataType())) {
            FStringHeap->AddRef(ReadPtr(slot));
            continue;
        }
        if (TSharedObject* obj = GetObjectFromHandle(slot))
            obj->AddRef();
        else if (CreateBlob)
            CreateComplexField(RecBuf, f);
    }
}

TSharedObject* TData::GetObjectFromHandle(const void* Address)
{
    void* handle = ReadPtr(Address);
    return handle ? static_cast<TSharedObject*>(GetGCHandleTarget(handle)) : nullptr;
}

TSharedObject* TData::GetObject(TFieldDesc* Field, void* RecBuf)
{
    if (!Field->GetIsBlob())
        RaiseMemDataError(u"Field is not BLOB");
    if (Field->GetHasParent()) {
        bool blank, native;
        void* buf = GetChildField(Field, RecBuf, blank, native);
        TSharedObject* obj = buf ? GetObjectFromHandle(buf) : nullptr;
        ReleaseTempBuffer(buf, native);
        return obj;
    }
    return GetObjectFromHandle(At(RecBuf, Field->GetOffset()));
}

void TData::SetObject(TFieldDesc* Field, void* RecBuf, TSharedObject* Obj)
{
    if (!Field->GetIsBlob())
        RaiseMemDataError(u"Field is not BLOB");
    WritePtr(At(RecBuf, Field->GetOffset()), Obj ? Obj->GetGCHandle() : nullptr);
}

TBlob* TData::GetBlob(TFieldDesc* Field, void* RecBuf)
{
    return static_cast<TBlob*>(GetObject(Field, RecBuf));
}

void TData::ReleaseTempBuffer(void* Buf, bool NativeBuffer)
{
    if (Buf && !NativeBuffer)
        Marshal::FreeHGlobal(Buf);
}

// ---------------------------------------------------------------------------
// Child fields

TFieldDesc* TData::GetTopField(TFieldDesc* Field)
{
    while (Field->GetParentField())
        Field = Field->GetParentField();
    return Field;
}

String TData::GetChildFieldPath(TFieldDesc* Field)
{
    String path = Field->GetName();
    for (TFieldDesc* p = Field->GetParentField(); p && p->GetParentField(); p = p->GetParentField())
        path = p->GetName() + (p->GetDataType() == dtArray ? u"" : u".") + path;
    return path;
}

namespace {

TDBObject* ObjectOfTopField(TFieldDesc* Top, void* RecBuf)
{
    void* handle = ReadPtr(static_cast<Byte*>(RecBuf) + Top->GetOffset());
    return handle ? dynamic_cast<TDBObject*>(static_cast<TSharedObject*>(GetGCHandleTarget(handle))) : nullptr;
}

} // namespace

void* TData::GetChildField(TFieldDesc* Field, void* RecBuf, bool& IsBlank, bool& NativeBuffer)
{
    NativeBuffer = true;
    TDBObject* obj = ObjectOfTopField(GetTopField(Field), RecBuf);
    if (!obj) {
        IsBlank = true;
        return nullptr;
    }
    return obj->GetAttributeValue(GetChildFieldPath(Field), IsBlank, NativeBuffer);
}

bool TData::GetChildFieldIsNull(TFieldDesc* Field, void* RecBuf)
{
    TDBObject* obj = ObjectOfTopField(GetTopField(Field), RecBuf);
    return obj ? obj->GetAttributeIsNull(GetChildFieldPath(Field)) : true;
}

void TData::PutChildField(TFieldDesc* Field, void* RecBuf, const void* Source)
{
    if (TDBObject* obj = ObjectOfTopField(GetTopField(Field), RecBuf))
        obj->SetAttributeValue(GetChildFieldPath(Field), Source);
}

// ---------------------------------------------------------------------------
// Null flags

Byte* TData::IndicatorPtr(TFieldDesc* Field, void* RecBuf)
{
    if (Field->GetFieldDescKind() == fdkCalculated) {
        assert(Field->GetActualFieldNo() >= 1);
        return At(RecBuf, FRecordSize + FCalcDataSize + Field->GetActualFieldNo() - 1);
    }
    // Field numbers are 1-based indexes into the indicator bytes.
    assert(Field->GetFieldNo() >= 1 && Field->GetFieldNo() <= FFields.GetCount());
    return At(RecBuf, FDataSize + Field->GetFieldNo() - 1);
}

bool TData::GetNull(TFieldDesc* Field, void* RecBuf)
{
    bool isNull = Field->GetHasParent() ? GetChildFieldIsNull(Field, RecBuf) : *IndicatorPtr(Field, RecBuf) != 0;
    if (isNull)
        isNull = GetNullByBlob(Field, RecBuf);
    return isNull;
}

void TData::SetNull(TFieldDesc* Field, void* RecBuf, bool Value)
{
    if (Field->GetHasParent()) {
        PutChildField(Field, RecBuf, nullptr);
        return;
    }
    *IndicatorPtr(Field, RecBuf) = Value ? 1 : 0;
    if (Value && Field->GetIsBlob())
        if (TBlob* blob = GetBlob(Field, RecBuf))
            blob->Clear();
}

bool TData::GetNullByBlob(TFieldDesc* Field, void* RecBuf)
{
    if (!Field->GetIsBlob())
        return true;
    TBlob* blob = GetBlob(Field, RecBuf);
    if (blob && blob->GetSize() != 0) {
        SetNull(Field, RecBuf, false);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Field values

void* TData::GetFieldBuf(void* RecBuf, TFieldDesc* FieldDesc, Word& DataType, bool& IsBlank, bool& NativeBuffer)
{
    DataType = FieldDesc->GetDataType();
    if (FieldDesc->GetHasParent())
        return GetChildField(FieldDesc, RecBuf, IsBlank, NativeBuffer);
    IsBlank = GetNull(FieldDesc, RecBuf);
    NativeBuffer = true;
    return At(RecBuf, FieldDesc->GetOffset());
}

void* TData::GetMappedFieldBuf(void* RecBuf, TFieldDesc* FieldDesc, Word& DataType, Word& FieldLength,
                               bool& HasParent, bool& IsFixed, bool& IsBlank, bool& NativeBuffer)
{
    FieldLength = FieldDesc->GetLength();
    IsFixed = FieldDesc->GetFixed();
    HasParent = FieldDesc->GetHasParent();
    return GetFieldBuf(RecBuf, FieldDesc, DataType, IsBlank, NativeBuffer);
}

void TData::GetField(TFieldDesc* Field, void* RecBuf, void* Dest, bool NeedConvert, bool& IsBlank)
{
    IsBlank = GetNull(Field, RecBuf);
    if (!Dest)
        return;
    Word dt = Field->GetDataType();
    // A blank blob field still yields its handle.
    if (IsBlank && !(Field->GetIsComplex() && !IsHeapDataType(dt)))
        return;

    void* buf;
    bool native = true;
    if (Field->GetHasParent()) {
        bool blank;
        buf = GetChildField(Field, RecBuf, blank, native);
    }
    else
        buf = At(RecBuf, Field->GetOffset());
    try {
        if (buf)
            GetFieldData(Field, buf, Dest, NeedConvert);
    }
    catch (...) {
        ReleaseTempBuffer(buf, native);
        throw;
    }
    ReleaseTempBuffer(buf, native);

    if (IsBlank || !TrimApplies(Field->GetFixed()))
        return;
    switch (dt) {
    case dtAStr:
        ClearTrailingBlanksA(Dest, Field->GetFixed() ? Field->GetLength() : -1);
        break;
    case dtExtAStr:
        ClearTrailingBlanksA(Dest, -1);
        break;
    case dtWStr:
    case dtExtWStr:
        ClearTrailingBlanksW(Dest, -1);
        break;
    default:
        break;
    }
}

void TData::GetFieldData(TFieldDesc* Field, void* FieldBuf, void* Dest, bool /*NeedConvert*/)
{
    Word dt = Field->GetDataType();
    std::size_t length = Field->GetLength();
    switch (dt) {
    case dtAStr: {
        auto* src = static_cast<const char*>(FieldBuf);
        CopyText(src, AnsiLen(src, length), static_cast<char*>(Dest), length, NeedConvertEOL());
        break;
    }
    case dtExtAStr: {
        auto* src = static_cast<const char*>(ReadPtr(FieldBuf));
        std::size_t n = src ? std::strlen(src) : 0;
        bool eol = NeedConvertEOL();
        CopyText(src ? src : "", n, static_cast<char*>(Dest), eol ? length : n, eol);
        break;
    }
    case dtWStr:
    case dtExtWStr: {
        const void* src = dt == dtWStr ? FieldBuf : ReadPtr(FieldBuf);
        std::size_t n = src ? WideLen(src, length) : 0;
        if (!NeedConvertEOL()) {
            // The text as it is stored, and its terminating zero: bytes
            // copied, as either side may lie on an odd address.
            const Char zero = 0;
            if (n)
                std::memcpy(Dest, src, n * 2);
            std::memcpy(static_cast<Byte*>(Dest) + n * 2, &zero, 2);
            break;
        }
        // The record's UTF-16 may lie on an odd address: copy it out first.
        String text(n, u'\0');
        if (n)
            std::memcpy(text.data(), src, n * 2);
        String out(length + 1, u'\0');
        CopyText(text.data(), n, out.data(), length, NeedConvertEOL());
        std::memcpy(Dest, out.data(), (WideLen(out.data(), length) + 1) * 2);
        break;
    }
    case dtDate:
        GetDateFromBuf(FieldBuf, Dest, Field->GetHasParent(), dfDate);
        break;
    case dtTime:
        GetDateFromBuf(FieldBuf, Dest, Field->GetHasParent(), dfTime);
        break;
    case dtDateTime:
        GetDateFromBuf(FieldBuf, Dest, Field->GetHasParent(), dfMSecs);
        break;
    case dtVariant: {
        auto* obj = static_cast<TVariantObject*>(GetObjectFromHandle(FieldBuf));
        *static_cast<Variant*>(Dest) = obj ? obj->GetValue() : Variant();
        break;
    }
    case dtBytes:
        CopyBuffer(FieldBuf, Dest, Field->GetLength());
        break;
    case dtVarBytes:
        CopyBuffer(FieldBuf, Dest, Field->GetLength() + 2);
        break;
    case dtExtVarBytes: {
        const void* src = ReadPtr(FieldBuf);
        if (src)
            CopyBuffer(src, Dest, ReadValue<Word>(src) + 2);
        else
            WriteValue<Word>(Dest, 0);
        break;
    }
    case dtUInt32:
        CopyBuffer(FieldBuf, Dest, 4);
        break;
    case dtFMTBCD:
        CopyBuffer(FieldBuf, Dest, sizeof(TBcd));
        break;
    default:
        CopyBuffer(FieldBuf, Dest, IsBlobDataType(dt) ? HandleSize : Field->GetSize());
        break;
    }
}

void TData::PutField(TFieldDesc* Field, void* RecBuf, const void* Source, bool NeedConvert, bool IsDatabaseValue)
{
    if (!Source) {
        SetNull(Field, RecBuf, true);
        return;
    }
    if (Field->GetHasParent()) {
        PutChildField(Field, RecBuf, Source);
        return;
    }
    Byte* buf = At(RecBuf, Field->GetOffset());
    PutFieldData(Field, buf, Source, NeedConvert, IsDatabaseValue);
    bool empty = false;
    if (FSetEmptyStrToNull || FRequireEmptyStrToNull) {
        switch (Field->GetDataType()) {
        case dtAStr:
            empty = buf[0] == 0;
            break;
        case dtWStr:
            empty = ReadValue<Char>(buf) == 0;
            break;
        case dtExtAStr: {
            auto* p = static_cast<const char*>(ReadPtr(buf));
            empty = !p || p[0] == 0;
            break;
        }
        case dtExtWStr: {
            const void* p = ReadPtr(buf);
            empty = !p || ReadValue<Char>(p) == 0;
            break;
        }
        default:
            break;
        }
    }
    SetNull(Field, RecBuf, empty);
}

void TData::PutFieldData(TFieldDesc* Field, void* FieldBuf, const void* Source, bool /*NeedConvert*/,
                         bool IsDatabaseValue)
{
    Word dt = Field->GetDataType();
    Integer size = Field->GetSize();
    switch (dt) {
    case dtAStr: {
        std::size_t n = size > 0 ? AnsiLen(Source, static_cast<std::size_t>(size - 1)) : 0;
        if (size > 0) {
            CopyBuffer(Source, FieldBuf, static_cast<NativeInt>(n));
            static_cast<Byte*>(FieldBuf)[n] = 0;
        }
        break;
    }
    case dtWStr: {
        std::size_t room = size >= 2 ? static_cast<std::size_t>(size / 2 - 1) : 0;
        std::size_t n = WideLen(Source, std::min<std::size_t>(Field->GetLength(), room));
        if (size >= 2) {
            CopyBuffer(Source, FieldBuf, static_cast<NativeInt>(n * 2));
            WriteValue<Char>(At(FieldBuf, static_cast<Integer>(n * 2)), 0);
        }
        break;
    }
    case dtFloat: {
        double v = ReadValue<double>(Source);
        WriteValue(FieldBuf, IsDatabaseValue ? v : RoundToScale(Field->GetScale(), v));
        break;
    }
    case dtDate:
        PutDateToBuf(FieldBuf, Source, Field->GetHasParent(), dfDate);
        break;
    case dtTime:
        PutDateToBuf(FieldBuf, Source, Field->GetHasParent(), dfTime);
        break;
    case dtDateTime:
        PutDateToBuf(FieldBuf, Source, Field->GetHasParent(), dfMSecs);
        break;
    case dtVariant: {
        auto* obj = static_cast<TVariantObject*>(GetObjectFromHandle(FieldBuf));
        if (!obj) {
            obj = new TVariantObject();
            WritePtr(FieldBuf, obj->GetGCHandle());
        }
        obj->SetValue(*static_cast<const Variant*>(Source));
        break;
    }
    case dtExtAStr:
    case dtExtWStr:
    case dtExtVarBytes: {
        void* old = ReadPtr(FieldBuf);
        if (old && !FStringHeap->GetEmpty())
            FStringHeap->DisposeBuf(old);
        WritePtr(FieldBuf, nullptr);
        void* buf = nullptr;
        if (dt == dtExtAStr)
            buf = FStringHeap->AllocStr(Source);
        else if (dt == dtExtWStr)
            buf = FStringHeap->AllocWideStr(Source);
        else if (Source) {
            Integer n = ReadValue<Word>(Source) + 2;
            buf = FStringHeap->NewBuf(n);
            CopyBuffer(Source, buf, n);
        }
        WritePtr(FieldBuf, buf);
        break;
    }
    case dtBytes:
        // The caller's buffer holds the field's length; the slot's extra
        // byte is kept zero.
        CopyBuffer(Source, FieldBuf, Field->GetLength());
        if (size > Field->GetLength())
            static_cast<Byte*>(FieldBuf)[Field->GetLength()] = 0;
        break;
    default:
        CopyBuffer(Source, FieldBuf, IsBlobDataType(dt) ? HandleSize : size);
        break;
    }
}

double TData::RoundToScale(Integer Scale, double Value)
{
    if (Scale <= 0 || !std::isfinite(Value))
        return Value;
    return StrToFloat(FloatToStrF(Value, ffFixed, 18, Scale));
}

// ---------------------------------------------------------------------------
// Navigation and editing defaults

namespace {

[[noreturn]] void AbstractError()
{
    throw EAbstractError(u"Abstract Error");
}

} // namespace

void TData::SetToBegin()
{
    FBOF = true;
    FEOF = false;
}

void TData::SetToEnd()
{
    FEOF = true;
    FBOF = false;
}

void TData::GetRecord(void*) { AbstractError(); }
void TData::GetNextRecord(void*) { AbstractError(); }
void TData::GetPriorRecord(void*) { AbstractError(); }
void TData::PutRecord(void*) { AbstractError(); }
void TData::AppendRecord(void*) { AbstractError(); }
void TData::InsertRecord(void*) { AbstractError(); }
void TData::UpdateRecord(void*) { AbstractError(); }
void TData::DeleteRecord() { AbstractError(); }

void TData::GetBookmark(TRecBookmark* Bookmark)
{
    Bookmark->Order = GetRecordNo();
}

void TData::SetToBookmark(TRecBookmark* Bookmark)
{
    if (Bookmark && Bookmark->Order != -1)
        SetRecordNo(Bookmark->Order);
}

bool TData::BookmarkValid(TRecBookmark* Bookmark)
{
    return Bookmark && Bookmark->Order != -1;
}

Integer TData::CompareBookmarks(TRecBookmark* Bookmark1, TRecBookmark* Bookmark2)
{
    if (!Bookmark1 && !Bookmark2)
        return 0;
    if (!Bookmark2)
        return -1;
    if (!Bookmark1)
        return 1;
    if (Bookmark1->Order < Bookmark2->Order)
        return -1;
    return Bookmark1->Order > Bookmark2->Order ? 1 : 0;
}

void TData::InternalAppend(void* /*RecBuf*/)
{
    if (FOnAppend)
        FOnAppend();
}

void TData::InternalDelete()
{
    if (FOnDelete)
        FOnDelete();
}

void TData::InternalUpdate(void* /*RecBuf*/)
{
    if (FOnUpdate)
        FOnUpdate();
}

void TData::ApplyRecord(TUpdateRecKind UpdateKind, TUpdateRecAction& Action, bool LastItem)
{
    if (FOnApplyRecord)
        FOnApplyRecord(UpdateKind, Action, LastItem);
}

void TData::DoCacheChanged()
{
    if (FOnCacheChanged)
        FOnCacheChanged();
}

void TData::DoCacheApplied()
{
    if (FOnCacheApplied)
        FOnCacheApplied();
}

void TData::DoCacheCanceled()
{
    if (FOnCacheCanceled)
        FOnCacheCanceled();
}

namespace {

// A scratch record freed on every path. It covers the calculated area too:
// InitRecord writes the calculated fields' null flags there, and a
// descendant's GetRecord may fill their values.
struct ScratchRecord {
    TData* Data;
    void* Buf = nullptr;
    explicit ScratchRecord(TData* D) : Data(D)
    {
        Buf = Marshal::AllocHGlobal(static_cast<NativeInt>(D->GetRecordSize()) + D->GetCalcRecordSize());
    }
    ~ScratchRecord() { Marshal::FreeHGlobal(Buf); }
    ScratchRecord(const ScratchRecord&) = delete;
    ScratchRecord& operator=(const ScratchRecord&) = delete;
};

} // namespace

void TData::AppendBlankRecord()
{
    ScratchRecord rec(this);
    InitRecord(rec.Buf);
    AppendRecord(rec.Buf);
}

void TData::EditRecord(void* RecBuf)
{
    ScratchRecord rec(this);
    CheckFetched(RecBuf, nullptr);
    GetRecord(rec.Buf);
    CreateComplexFields(rec.Buf, false);
    CopyComplexFields(RecBuf, rec.Buf, false);
    PutRecord(rec.Buf);
}

void TData::PostRecord(void* RecBuf)
{
    ScratchRecord rec(this);
    GetRecord(rec.Buf);
    UpdateRecord(RecBuf);
    if (FHasBlobFields)
        for (Integer i = 0; i < FFields.GetCount(); ++i) {
            TFieldDesc* f = FFields[i];
            if (f->GetIsBlob() && !f->GetHasParent() && f->GetFieldDescKind() != fdkCalculated)
                if (TBlob* blob = GetBlob(f, RecBuf))
                    blob->Commit();
        }
    FreeComplexFields(rec.Buf, false);
}

void TData::CancelRecord(void* RecBuf)
{
    if (FHasBlobFields)
        for (Integer i = 0; i < FFields.GetCount(); ++i) {
            TFieldDesc* f = FFields[i];
            if (f->GetIsBlob() && !f->GetHasParent() && f->GetFieldDescKind() != fdkCalculated)
                if (TBlob* blob = GetBlob(f, RecBuf))
                    blob->Cancel();
        }
    FreeComplexFields(RecBuf, false);
}
