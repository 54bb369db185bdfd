// Record store base: field values as variants, and blob fields as byte
// streams in the caller's character form (8-bit or UTF-16), whatever form
// the blob keeps its bytes in.

#include "store/MemData.h"
#include "store/StoreHelpers.h"

#include "store/CLRClasses.h"

#include "rtl/CodePages.h"
#include "rtl/DateUtils.h"
#include "rtl/StrUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

bool IsNumericVar(TVarType vt)
{
    switch (vt) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
        return true;
    default:
        return false;
    }
}

bool IsFractionalVar(TVarType vt)
{
    return vt == varSingle || vt == varDouble || vt == varCurrency;
}

bool IsStringVar(TVarType vt)
{
    return vt == varString || vt == varUString || vt == varOleStr;
}

String ReadWide(const void* P, std::size_t Max)
{
    String s;
    const Byte* b = static_cast<const Byte*>(P);
    for (std::size_t i = 0; i < Max; ++i) {
        Char c = ReadValue<Char>(b + i * 2);
        if (c == 0)
            break;
        s.push_back(c);
    }
    return s;
}

// Shows a blob's rollback copy for the duration of one call.
class RollbackView {
public:
    RollbackView(TBlob* Blob, bool FromRollback) : FBlob(FromRollback ? Blob : nullptr)
    {
        if (FBlob)
            FBlob->SetUseRollback(true);
    }
    ~RollbackView()
    {
        if (FBlob)
            FBlob->SetUseRollback(false);
    }
    RollbackView(const RollbackView&) = delete;
    RollbackView& operator=(const RollbackView&) = delete;

private:
    TBlob* FBlob;
};

} // namespace

// ---------------------------------------------------------------------------
// Reading values as variants

void TData::GetDataAsVariant(const void* DataBuf, Word DataType, Word /*SubDataType*/, Word FieldLength,
                             bool HasParent, bool IsFixed, Variant& Value)
{
    switch (DataType) {
    case dtAStr:
    case dtExtAStr: {
        AnsiString s = DataType == dtAStr ? AnsiString(static_cast<const char*>(DataBuf),
                                                       strnlen(static_cast<const char*>(DataBuf), FieldLength))
                                          : ReadAnsiZ(ReadPtr(DataBuf));
        if (TrimApplies(IsFixed))
            TrimTrailingControls(s);
        Value = Variant(s);
        break;
    }
    case dtInt8:
        Value = Variant(static_cast<signed char>(ReadValue<Byte>(DataBuf)));
        break;
    case dtInt16:
        Value = Variant(ReadValue<short>(DataBuf));
        break;
    case dtInt32:
        Value = Variant(ReadValue<int>(DataBuf));
        break;
    case dtFloat:
    case dtCurrency:
        Value = Variant(ReadValue<double>(DataBuf));
        break;
    case dtDate: {
        Integer day;
        GetDateFromBuf(DataBuf, &day, HasParent, dfDate);
        Value = Variant::FromDateTime(static_cast<double>(day) - DateDelta);
        break;
    }
    case dtTime: {
        Integer ms;
        GetDateFromBuf(DataBuf, &ms, HasParent, dfTime);
        Value = Variant::FromDateTime(static_cast<double>(ms) / MSecsPerDay);
        break;
    }
    case dtDateTime: {
        double ms;
        GetDateFromBuf(DataBuf, &ms, HasParent, dfMSecs);
        TTimeStamp ts = MSecsToTimeStamp(static_cast<Int64>(std::round(ms)));
        Value = Variant::FromDateTime(TimeStampToDateTimeChecked(ts));
        break;
    }
    case dtUInt16:
        Value = Variant(ReadValue<unsigned short>(DataBuf));
        break;
    case dtBool:
        Value = Variant(ReadValue<Word>(DataBuf) != 0);
        break;
    case dtInt64:
        Value = Variant(ReadValue<long long>(DataBuf));
        break;
    case dtBlob: {
        auto* blob = static_cast<TBlob*>(GetObjectFromHandle(DataBuf));
        Cardinal size = blob ? blob->GetSize() : 0;
        if (size == 0) {
            Value = Null();
            break;
        }
        TBytes bytes(size);
        bytes.resize(blob->Read(0, size, bytes.data()));
        Value = Variant(bytes);
        break;
    }
    case dtMemo: {
        auto* blob = static_cast<TBlob*>(GetObjectFromHandle(DataBuf));
        Value = Variant(blob ? blob->GetAsAnsiString() : AnsiString());
        break;
    }
    case dtWideMemo: {
        auto* blob = static_cast<TBlob*>(GetObjectFromHandle(DataBuf));
        Value = Variant::FromOleStr(blob ? blob->GetAsWideString() : String());
        break;
    }
    case dtVariant: {
        auto* obj = static_cast<TVariantObject*>(GetObjectFromHandle(DataBuf));
        Value = obj ? obj->GetValue() : Variant();
        break;
    }
    case dtBytes: {
        auto* p = static_cast<const Byte*>(DataBuf);
        Value = Variant(TBytes(p, p + FieldLength));
        break;
    }
    case dtVarBytes:
    case dtExtVarBytes: {
        const void* buf = DataType == dtVarBytes ? DataBuf : ReadPtr(DataBuf);
        TBytes bytes;
        if (buf) {
            auto* p = static_cast<const Byte*>(buf) + 2;
            bytes.assign(p, p + ReadValue<Word>(buf));
        }
        Value = Variant(bytes);
        break;
    }
    case dtUInt32:
        Value = Variant(ReadValue<unsigned int>(DataBuf));
        break;
    case dtWStr:
    case dtExtWStr: {
        String s = DataType == dtWStr ? ReadWide(DataBuf, FieldLength) : ReadWideZ(ReadPtr(DataBuf));
        if (TrimApplies(IsFixed)) {
            TrimTrailingControls(s);
            Value = Variant(s);
        }
        else
            Value = Variant::FromOleStr(s);
        break;
    }
    case dtBCD:
        Value = Variant(Currency::FromScaled(ReadValue<Int64>(DataBuf)));
        break;
    case dtFMTBCD:
        Value = VarFMTBcdCreate(ReadValue<TBcd>(DataBuf));
        break;
    case dtGuid:
        Value = Variant(AnsiString(static_cast<const char*>(DataBuf), strnlen(static_cast<const char*>(DataBuf), 38)));
        break;
    case dtSQLTimeStamp:
        Value = VarSQLTimeStampCreate(ReadValue<TSQLTimeStamp>(DataBuf));
        break;
    case dtSingle:
        Value = Variant(static_cast<double>(ReadValue<float>(DataBuf)));
        break;
    case dtUInt8:
        Value = Variant(ReadValue<unsigned char>(DataBuf));
        break;
    case dtUInt64:
        Value = Variant(ReadValue<unsigned long long>(DataBuf));
        break;
    default:
        throw EConvertError(u"Cannot convert type " + IntToStr(DataType));
    }
}

void TData::GetFieldAsVariant(TFieldDesc* Field, void* RecBuf, Variant& Value)
{
    if (GetNull(Field, RecBuf)) {
        Value = Null();
        return;
    }
    TempBuffer buf;
    if (Field->GetHasParent()) {
        bool blank;
        buf.Buf = GetChildField(Field, RecBuf, blank, buf.Native);
    }
    else
        buf.Buf = static_cast<Byte*>(RecBuf) + Field->GetOffset();
    GetDataAsVariant(buf.Buf, Field->GetDataType(), Field->GetSubDataType(), Field->GetLength(),
                     Field->GetHasParent(), Field->GetFixed(), Value);
}

void TData::GetMappedFieldAsVariant(TFieldDesc* Field, void* RecBuf, Variant& Value)
{
    Word dataType, length;
    bool hasParent, isFixed, isBlank;
    TempBuffer buf;
    buf.Buf = GetMappedFieldBuf(RecBuf, Field, dataType, length, hasParent, isFixed, isBlank, buf.Native);
    if (isBlank) {
        Value = Null();
        return;
    }
    GetDataAsVariant(buf.Buf, dataType, Field->GetSubDataType(), length, hasParent, isFixed, Value);
}

// ---------------------------------------------------------------------------
// Storing variants

namespace {

// The fractional and text-as-number forms shared by the floating types.
double FloatOfVariant(const Variant& Value, Word Scale, bool IsDatabaseValue)
{
    TVarType vt = Value.VarType();
    if (IsNumericVar(vt))
        return Value.AsDouble();
    double v;
    if (IsFractionalVar(vt))
        v = Value.AsDouble();
    else if (IsStringVar(vt))
        v = StrToFloat(Value.AsString());
    else
        CannotConvert();
    return IsDatabaseValue ? v : TData::RoundToScale(Scale, v);
}

TBlob* BlobInSlot(void* DataBuf, bool IsUnicode)
{
    auto* blob = static_cast<TBlob*>(TData::GetObjectFromHandle(DataBuf));
    if (!blob) {
        // A record whose complex values were not created yet: give it the
        // blob it would have had, so the value is not lost.
        auto* created = new TCompressedBlob(IsUnicode);
        created->EnableRollback();
        WritePtr(DataBuf, created->GetGCHandle());
        blob = created;
    }
    return blob;
}

} // namespace

void TData::PutDataAsVariant(void* DataBuf, Word DataType, Integer DataSize, Word Len, Word Scale,
                             bool /*HasParent*/, const Variant& Value, bool IsDatabaseValue)
{
    TVarType vt = Value.VarType();
    switch (DataType) {
    case dtAStr:
    case dtGuid: {
        AnsiString s = Value.AsAnsiString();
        if (DataSize <= 0)
            break;
        std::size_t n = std::min<std::size_t>(s.size(), static_cast<std::size_t>(DataSize - 1));
        CopyBuffer(s.data(), DataBuf, static_cast<NativeInt>(n));
        static_cast<Byte*>(DataBuf)[n] = 0;
        break;
    }
    case dtInt8:
    case dtUInt8: {
        // The value is read back from one byte: one that byte cannot hold is
        // refused, never cut to its low byte.
        if (vt == varUInt64 && Value.AsUInt64() > 255u)
            RangeError();
        Int64 v = vt == varUInt64 ? static_cast<Int64>(Value.AsUInt64()) : Value.AsInt64();
        if (DataSize != 1 && DataSize != 2)
            break;
        if (DataType == dtInt8 ? (v < -128 || v > 127) : (v < 0 || v > 255))
            RangeError();
        if (DataSize == 1)
            WriteValue(DataBuf, static_cast<Byte>(v));
        else
            WriteValue(DataBuf, static_cast<SmallInt>(v));
        break;
    }
    case dtInt16:
    case dtUInt16: {
        if (!IsNumericVar(vt))
            CannotConvert();
        // A value the slot cannot hold is refused, never cut to 16 bits.
        if (vt == varUInt64) {
            if (Value.AsUInt64() > (DataType == dtInt16 ? 32767u : 65535u))
                RangeError();
        }
        Int64 v = vt == varUInt64 ? static_cast<Int64>(Value.AsUInt64()) : Value.AsInt64();
        if (DataType == dtInt16 ? (v < -32768 || v > 32767) : (v < 0 || v > 65535))
            RangeError();
        WriteValue(DataBuf, static_cast<Word>(v));
        break;
    }
    case dtInt32:
        if (IsNumericVar(vt) || IsFractionalVar(vt))
            WriteValue<Integer>(DataBuf, Value.AsInteger());
        else if (IsStringVar(vt))
            WriteValue<Integer>(DataBuf, StrToInt(Value.AsString()));
        else
            CannotConvert();
        break;
    case dtFloat:
    case dtCurrency:
        WriteValue(DataBuf, FloatOfVariant(Value, Scale, IsDatabaseValue));
        break;
    case dtSingle:
        WriteValue(DataBuf, static_cast<float>(FloatOfVariant(Value, Scale, IsDatabaseValue)));
        break;
    case dtExtended:
        DoubleToExtended(FloatOfVariant(Value, Scale, IsDatabaseValue), DataBuf);
        break;
    case dtDate:
    case dtTime:
    case dtDateTime: {
        double d = Value.AsDouble();
        PutDateToBuf(DataBuf, &d, false, dfDateTime);
        break;
    }
    case dtBool:
        if (vt != varBoolean)
            CannotConvert();
        WriteValue<Word>(DataBuf, Value.AsBoolean() ? 1 : 0);
        break;
    case dtInt64:
        if (vt != varInt64)
            CannotConvert();
        WriteValue<Int64>(DataBuf, Value.AsInt64());
        break;
    case dtUInt32:
        if (vt != varLongWord)
            CannotConvert();
        WriteValue<Cardinal>(DataBuf, static_cast<Cardinal>(Value.AsInt64()));
        break;
    case dtUInt64:
        if (vt != varUInt64)
            CannotConvert();
        WriteValue<UInt64>(DataBuf, Value.AsUInt64());
        break;
    case dtBlob:
    case dtMemo:
        BlobInSlot(DataBuf, false)->SetAsAnsiString(Value.AsAnsiString());
        break;
    case dtWideMemo:
        BlobInSlot(DataBuf, true)->SetAsWideString(Value.AsString());
        break;
    case dtVariant: {
        auto* obj = static_cast<TVariantObject*>(GetObjectFromHandle(DataBuf));
        if (!obj) {
            obj = new TVariantObject();
            WritePtr(DataBuf, obj->GetGCHandle());
        }
        obj->SetValue(Value);
        break;
    }
    case dtExtAStr:
    case dtExtWStr: {
        // Convert first: a failed conversion leaves the old value in place.
        AnsiString a;
        String w;
        if (DataType == dtExtAStr)
            a = Value.AsAnsiString();
        else
            w = Value.AsString();
        void* old = ReadPtr(DataBuf);
        if (old && !FStringHeap->GetEmpty())
            FStringHeap->DisposeBuf(old);
        WritePtr(DataBuf, nullptr);
        void* buf = DataType == dtExtAStr
                        ? FStringHeap->AllocStr(a.c_str(), false, static_cast<Integer>(a.size()))
                        : FStringHeap->AllocWideStr(w.c_str(), false, static_cast<Integer>(w.size()));
        WritePtr(DataBuf, buf);
        break;
    }
    case dtBytes: {
        // The array may be shorter than the field: copy what it has and
        // zero the rest rather than read past its end.
        TBytes bytes = Value.AsBytes();
        std::size_t n = std::min<std::size_t>(bytes.size(), Len);
        CopyBuffer(bytes.data(), DataBuf, static_cast<NativeInt>(n));
        FillBuffer(static_cast<Byte*>(DataBuf) + n, static_cast<NativeInt>(Len - n), 0);
        break;
    }
    case dtVarBytes: {
        TBytes bytes = Value.AsBytes();
        if (bytes.size() >= 65536)
            RangeError();
        // Never more than the slot holds.
        std::size_t room = DataSize > 2 ? static_cast<std::size_t>(DataSize - 2) : 0;
        std::size_t n = std::min(bytes.size(), room);
        WriteValue<Word>(DataBuf, static_cast<Word>(n));
        CopyBuffer(bytes.data(), static_cast<Byte*>(DataBuf) + 2, static_cast<NativeInt>(n));
        break;
    }
    case dtExtVarBytes: {
        Integer low = VarArrayLowBound(Value, 1);
        Integer high = VarArrayHighBound(Value, 1);
        Int64 count = static_cast<Int64>(high) - low + 1;
        if (count < 0 || count >= 65536)
            RangeError();
        std::vector<Byte> bytes(static_cast<std::size_t>(count));
        for (Integer i = 0; i < count; ++i)
            bytes[i] = static_cast<Byte>(VarArrayGet(Value, {low + i}).AsInteger());
        void* old = ReadPtr(DataBuf);
        if (old && !FStringHeap->GetEmpty())
            FStringHeap->DisposeBuf(old);
        WritePtr(DataBuf, nullptr);
        void* buf = FStringHeap->NewBuf(static_cast<Integer>(count + 2));
        WriteValue<Word>(buf, static_cast<Word>(count));
        CopyBuffer(bytes.data(), static_cast<Byte*>(buf) + 2, static_cast<NativeInt>(count));
        WritePtr(DataBuf, buf);
        break;
    }
    case dtWStr: {
        String s = Value.AsString();
        if (DataSize < 2)
            break;
        std::size_t n = std::min<std::size_t>(s.size(), static_cast<std::size_t>(DataSize / 2 - 1));
        CopyBuffer(s.data(), DataBuf, static_cast<NativeInt>(n * 2));
        WriteValue<Char>(static_cast<Byte*>(DataBuf) + n * 2, 0);
        break;
    }
    case dtBCD:
        WriteValue<Int64>(DataBuf, Value.AsCurrency().GetScaled());
        break;
    case dtFMTBCD:
        WriteValue(DataBuf, StrToBcd(Value.AsString()));
        break;
    case dtSQLTimeStamp:
        WriteValue(DataBuf, VarToSQLTimeStamp(Value));
        break;
    default:
        CannotConvert();
    }
}

void TData::PutFieldAsVariant(TFieldDesc* Field, void* RecBuf, const Variant& Value, bool IsDatabaseValue)
{
    if (Value.IsNull() || Value.IsEmpty()) {
        SetNull(Field, RecBuf, true);
        return;
    }
    {
        TempBuffer buf;
        if (Field->GetHasParent()) {
            bool blank;
            buf.Buf = GetChildField(Field, RecBuf, blank, buf.Native);
        }
        else
            buf.Buf = static_cast<Byte*>(RecBuf) + Field->GetOffset();
        if (buf.Buf)
            PutDataAsVariant(buf.Buf, Field->GetDataType(), Field->GetSize(), Field->GetLength(),
                             Field->GetScale(), Field->GetHasParent(), Value, IsDatabaseValue);
    }
    SetNull(Field, RecBuf, false);
}

// ---------------------------------------------------------------------------
// Blob access

namespace {

// Bytes in the caller's form: 8-bit text to UTF-16 and back.
TBytes ConvertForm(const Byte* Source, std::size_t Count, bool ToUnicode)
{
    TBytes out;
    if (ToUnicode) {
        String s = AnsiToString(std::string_view(reinterpret_cast<const char*>(Source), Count));
        out.resize(s.size() * 2);
        std::memcpy(out.data(), s.data(), out.size());
    }
    else {
        String s(Count / 2, u'\0');
        std::memcpy(s.data(), Source, s.size() * 2);
        AnsiString a = StringToAnsi(s);
        out.assign(a.begin(), a.end());
    }
    return out;
}

// The size of the blob in the caller's form.
Cardinal CallerSize(TBlob* Blob, bool TrueUnicode)
{
    if (TrueUnicode == Blob->GetIsUnicode())
        return Blob->GetSize();
    return TrueUnicode ? Blob->GetSizeUni() : Blob->GetSizeAnsi();
}

// A position in the caller's form translated into the blob's form.
Cardinal ToBlobPosition(TBlob* Blob, Cardinal Position, bool TrueUnicode)
{
    return TrueUnicode ? Blob->TranslatePositionToUni(Position) : Blob->TranslatePositionToAnsi(Position);
}

} // namespace

Cardinal TData::GetBlobSize(TBlob* Blob, bool FromRollback, bool TrueUnicode)
{
    RollbackView view(Blob, FromRollback);
    return CallerSize(Blob, TrueUnicode);
}

Cardinal TData::GetBlobSize(TFieldDesc* Field, void* RecBuf, bool FromRollback, bool TrueUnicode)
{
    if (!Field->GetIsBlob())
        RaiseMemDataError(u"Field is not BLOB");
    if (GetNull(Field, RecBuf))
        return 0;
    TBlob* blob = GetBlob(Field, RecBuf);
    return blob ? GetBlobSize(blob, FromRollback, TrueUnicode) : 0;
}

Cardinal TData::ReadBlob(TBlob* Blob, Cardinal Position, Cardinal Count, void* Dest, bool FromRollback,
                         bool TrueUnicode)
{
    RollbackView view(Blob, FromRollback);
    if (TrueUnicode == Blob->GetIsUnicode())
        return Blob->Read(Position, Count, Dest);

    Cardinal callerSize = CallerSize(Blob, TrueUnicode);
    if (Position >= callerSize)
        return 0;
    Cardinal from = ToBlobPosition(Blob, Position, TrueUnicode);
    Cardinal to = (Count == 0 || Count >= callerSize - Position) ? Blob->GetSize()
                                                                  : ToBlobPosition(Blob, Position + Count, TrueUnicode);
    std::vector<Byte> temp(to > from ? to - from : 0);
    Cardinal read = temp.empty() ? 0 : Blob->Read(from, static_cast<Cardinal>(temp.size()), temp.data());
    TBytes converted = ConvertForm(temp.data(), read, TrueUnicode);
    CopyBuffer(converted.data(), Dest, static_cast<NativeInt>(converted.size()));
    return static_cast<Cardinal>(converted.size());
}

Cardinal TData::ReadBlob(TFieldDesc* Field, void* RecBuf, Cardinal Position, Cardinal Count, void* Dest,
                         bool FromRollback, bool TrueUnicode)
{
    TBlob* blob = GetBlob(Field, RecBuf);
    return blob ? ReadBlob(blob, Position, Count, Dest, FromRollback, TrueUnicode) : 0;
}

void TData::WriteBlob(TBlob* Blob, Cardinal Position, Cardinal Count, const void* Source, bool TrueUnicode)
{
    Blob->EnableRollback();
    if (TrueUnicode == Blob->GetIsUnicode()) {
        Blob->Write(Position, Count, Source);
        return;
    }
    // A write at or past the end appends, as a write in the blob's own form does.
    Cardinal pos = Position >= CallerSize(Blob, TrueUnicode) ? Blob->GetSize()
                                                             : ToBlobPosition(Blob, Position, TrueUnicode);
    TBytes converted = ConvertForm(static_cast<const Byte*>(Source), Count, !TrueUnicode);
    Blob->Write(pos, static_cast<Cardinal>(converted.size()), converted.data());
}

void TData::WriteBlob(TFieldDesc* Field, void* RecBuf, Cardinal Position, Cardinal Count, const void* Source,
                      bool TrueUnicode)
{
    TBlob* blob = GetBlob(Field, RecBuf);
    if (!blob && !Field->GetHasParent()) {
        CreateComplexField(RecBuf, Field);
        blob = GetBlob(Field, RecBuf);
    }
    if (!blob)
        RaiseMemDataError(u"Invalid BLOB");
    WriteBlob(blob, Position, Count, Source, TrueUnicode);
    SetNull(Field, RecBuf, false);
}

Integer TData::TruncateBlob(TBlob* Blob, Cardinal Size, bool TrueUnicode)
{
    Blob->EnableRollback();
    if (TrueUnicode != Blob->GetIsUnicode())
        Size = ToBlobPosition(Blob, Size, TrueUnicode);
    Blob->Truncate(Size);
    return static_cast<Integer>(Size);
}

Integer TData::TruncateBlob(TFieldDesc* Field, void* RecBuf, Cardinal Size, bool TrueUnicode)
{
    TBlob* blob = GetBlob(Field, RecBuf);
    Integer result = blob ? TruncateBlob(blob, Size, TrueUnicode) : 0;
    if (result == 0)
        SetNull(Field, RecBuf, true);
    return result;
}

void TData::SetBlobSize(TBlob* Blob, Cardinal NewSize, bool FromRollback, bool TrueUnicode)
{
    RollbackView view(Blob, FromRollback);
    if (TrueUnicode == Blob->GetIsUnicode()) {
        Blob->SetSize(NewSize);
        return;
    }
    Cardinal callerSize = CallerSize(Blob, TrueUnicode);
    if (NewSize > callerSize) {
        Cardinal excess = NewSize - callerSize;
        Blob->SetSize(Blob->GetSize() + (TrueUnicode ? excess / 2 : excess * 2));
    }
    else
        Blob->SetSize(ToBlobPosition(Blob, NewSize, TrueUnicode));
}

void TData::SetBlobSize(TFieldDesc* Field, void* RecBuf, Cardinal NewSize, bool FromRollback, bool TrueUnicode)
{
    SetNull(Field, RecBuf, false);
    TBlob* blob = GetBlob(Field, RecBuf);
    if (blob)
        SetBlobSize(blob, NewSize, FromRollback, TrueUnicode);
}
