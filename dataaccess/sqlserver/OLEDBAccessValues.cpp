// Values on their way between the record store and the provider: parameter
// values normalised when set so that the command binds them directly, blobs
// and streams exposed as the provider's sequential stream, and the
// big-integer arithmetic behind the DB_NUMERIC form in which SQL Server
// Compact binds decimals.
//
// DB_NUMERIC holds the magnitude of a decimal as a 128-bit little-endian
// integer (38 digits fit in four 32-bit words); the record store's BCD holds
// up to 64 digits as nibbles. The conversion goes through RBigInteger so
// that anything wider than four words is reported, not cut.
#include "sqlserver/OLEDBAccess.h"

#include "store/CLRClasses.h"

#include "rtl/Format.h"
#include "rtl/StrUtils.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

// ---------------------------------------------------------------------------
// Parameter values

namespace {

bool IsByteArray(const Variant& V)
{
    return V.VarType() == (varArray | varByte);
}

bool IsBlobObject(const Variant& V)
{
    return V.VarType() == varByRef;
}

// An integer's bytes, most significant first, in the width of its kind;
// false for a value that is no integer.
bool IntegerBytes(const Variant& V, TBytes& Bytes)
{
    int width = 0;
    switch (V.VarType()) {
    case varShortInt:
    case varByte:
        width = 1;
        break;
    case varSmallint:
    case varWord:
        width = 2;
        break;
    case varInteger:
    case varLongWord:
        width = 4;
        break;
    case varInt64:
    case varUInt64:
        width = 8;
        break;
    default:
        return false;
    }
    const UInt64 value = V.VarType() == varUInt64 ? V.AsUInt64() : static_cast<UInt64>(V.AsInt64());
    Bytes.resize(static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i)
        Bytes[static_cast<std::size_t>(i)] = static_cast<Byte>(value >> (8 * (width - 1 - i)));
    return true;
}

bool IsTextKind(const Variant& V)
{
    const TVarType t = V.VarType();
    return t == varUString || t == varString || t == varOleStr;
}

} // namespace

void TOLEDBParamDesc::SetValue(const Variant& Value)
{
    const bool hasValue = !Value.IsEmpty() && !Value.IsNull();
    if (FDataType == dtDate && hasValue) {
        // The server's date type has no time of day.
        TParamDesc::SetValue(Variant(static_cast<Integer>(std::trunc(Value.AsDateTime()))));
        return;
    }
    if ((FDataType == dtBytes || FDataType == dtVarBytes) && hasValue && !IsByteArray(Value)) {
        TBytes bytes;
        if (IntegerBytes(Value, bytes))
            TParamDesc::SetValue(Variant(bytes));
        else if (IsTextKind(Value))
            TParamDesc::SetValue(Variant(Encoding::Default()->GetBytes(Value.AsString())));
        else
            TParamDesc::SetValue(Value);
        return;
    }
    if (hasValue && !IsByteArray(Value) && !IsBlobObject(Value)) {
        const Word t = FDataType;
        const bool inputText = FParamType == pdInput &&
                               (t == dtAStr || t == dtBlob || t == dtMemo || t == dtBytes || t == dtVarBytes ||
                                t == dtWStr || t == dtWideMemo || t == dtXML);
        const bool blobKind = t == dtBlob || t == dtMemo || t == dtWideMemo;
        if (inputText || blobKind) {
            if (t == dtWStr || t == dtWideMemo || t == dtXML) {
                // A UTF-16 text is kept as it is: converting it would copy
                // it twice to the same value.
                if (Value.VarType() == varUString)
                    TParamDesc::SetValue(Value);
                else
                    TParamDesc::SetValue(Variant(Value.AsString()));
            } else {
                TParamDesc::SetValue(Variant(Value.AsAnsiString()));
            }
            return;
        }
    }
    TParamDesc::SetValue(Value);
}

Variant TOLEDBParamDesc::GetValue() const
{
    if (IsBlobObject(FData) && !GetNull()) {
        if (TBlob* blob = GetAsBlobRef())
            return Variant(blob->GetAsWideString());
    }
    return TParamDesc::GetValue();
}

TBlob* TOLEDBParamDesc::GetAsBlobRef() const
{
    if (!IsBlobObject(FData))
        return nullptr;
    return dynamic_cast<TBlob*>(TSharedObject::FromVariant(FData));
}

// ---------------------------------------------------------------------------
// TOLEDBStream

TOLEDBStream::TOLEDBStream(TBlob* Blob, TStreamList* StreamList)
    : FBlob(Blob), FStorageType(stBlob), FStreamList(StreamList)
{
    assert(Blob);
    FSize = Blob->GetSize();
    if (FStreamList)
        FStreamList->push_back(this);
}

TOLEDBStream::TOLEDBStream(TStream* Stream) : FStream(Stream), FStorageType(stStream), FOutputEncoding(oeUTF8)
{
    assert(Stream);
    const Int64 size = Stream->GetSize();
    if (size < 0 || size > static_cast<Int64>(0xFFFFFFFFu))
        throw ERangeError(u"Stream size is out of range");
    FSize = static_cast<Cardinal>(size);
}

TOLEDBStream::~TOLEDBStream()
{
    if (FStreamList) {
        auto it = std::find(FStreamList->begin(), FStreamList->end(), this);
        if (it != FStreamList->end())
            FStreamList->erase(it);
    }
}

HRESULT TOLEDBStream::Read(void* pv, ULONG cb, ULONG* pcbRead)
{
    // The provider trusts the count of every answer it takes for success,
    // so a failure answers an error code with the count at 0.
    if (pcbRead)
        *pcbRead = 0;
    try {
        ULONG n = 0;
        if (FStorageType == stBlob) {
            const Cardinal left = FSize > FPosInBlob ? FSize - FPosInBlob : 0;
            const Cardinal want = std::min<Cardinal>(cb, left);
            n = want == 0 ? 0 : FBlob->Read(FPosInBlob, want, pv);
            FPosInBlob += n;
        } else {
            const Int64 pos = FStream->GetPosition();
            const Int64 left = static_cast<Int64>(FSize) > pos ? static_cast<Int64>(FSize) - pos : 0;
            const Integer want = static_cast<Integer>(std::min<Int64>(cb, std::min<Int64>(left, 0x7FFFFFFF)));
            n = want == 0 ? 0 : static_cast<ULONG>(FStream->Read(pv, want));
        }
        if (pcbRead)
            *pcbRead = n;
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT TOLEDBStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten)
{
    if (pcbWritten)
        *pcbWritten = 0;
    try {
        if (FStorageType == stBlob) {
            FBlob->Write(FPosInBlob, cb, pv);
            FPosInBlob += cb;
        } else {
            FStream->WriteBuffer(pv, static_cast<Integer>(cb));
        }
        FSize += cb;
        if (pcbWritten)
            *pcbWritten = cb;
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

// ---------------------------------------------------------------------------
// Big integers

namespace {

constexpr Integer Top = BigIntegerWords - 1;
constexpr Cardinal SignBit = 0x80000000u;

void TrimValueText(RBigInteger& R)
{
    Integer len = BigIntegerWords;
    while (len > 1 && R.Data[len - 1] == 0)
        --len;
    R.DataLength = len;
}

bool IsZero(const RBigInteger& R)
{
    for (Integer i = 0; i < BigIntegerWords; ++i)
        if (R.Data[i] != 0)
            return false;
    return true;
}

// R = R * Factor + Addend over all words; the carry out of the top word is
// returned.
Cardinal MulAddSmall(RBigInteger& R, Cardinal Factor, Cardinal Addend)
{
    UInt64 carry = Addend;
    for (Integer i = 0; i < BigIntegerWords; ++i) {
        const UInt64 v = static_cast<UInt64>(R.Data[i]) * Factor + carry;
        R.Data[i] = static_cast<Cardinal>(v);
        carry = v >> 32;
    }
    return static_cast<Cardinal>(carry);
}

// R = R / Divisor (R non-negative); the remainder is returned.
Cardinal DivSmall(RBigInteger& R, Cardinal Divisor)
{
    UInt64 rem = 0;
    for (Integer i = Top; i >= 0; --i) {
        const UInt64 cur = (rem << 32) | R.Data[i];
        R.Data[i] = static_cast<Cardinal>(cur / Divisor);
        rem = cur % Divisor;
    }
    return static_cast<Cardinal>(rem);
}

Byte BcdDigit(const TBcd& Bcd, Integer Index)
{
    const Byte b = Bcd.Fraction[Index / 2];
    return static_cast<Byte>(Index % 2 == 0 ? b >> 4 : b & 0x0F);
}

} // namespace

TBigIntegerAccessor::TBigIntegerAccessor(PBigInteger Pointer, bool Allocate)
{
    if (Allocate) {
        FBigIntegerPtr = new RBigInteger{};
        FBigIntegerPtr->DataLength = 1;
        FSelfAllocated = true;
    } else {
        FBigIntegerPtr = Pointer;
    }
}

TBigIntegerAccessor::~TBigIntegerAccessor()
{
    if (FSelfAllocated)
        delete FBigIntegerPtr;
}

void TBigIntegerAccessor::SetBigIntegerPtr(PBigInteger Value)
{
    if (FSelfAllocated)
        delete FBigIntegerPtr;
    FSelfAllocated = false;
    FBigIntegerPtr = Value;
}

Cardinal TBigIntegerAccessor::GetData(Integer Index) const
{
    assert(Index >= 0 && Index < BigIntegerWords);
    return FBigIntegerPtr->Data[Index];
}

void TBigIntegerAccessor::SetData(Integer Index, Cardinal Value)
{
    assert(Index >= 0 && Index < BigIntegerWords);
    FBigIntegerPtr->Data[Index] = Value;
}

void TBigIntegerAccessor::ClearData()
{
    std::memset(FBigIntegerPtr->Data, 0, sizeof(FBigIntegerPtr->Data));
}

RBigInteger TBigInteger::CreateRBigIntegerStruct()
{
    RBigInteger r{};
    r.DataLength = 1;
    return r;
}

void TBigInteger::CreatePBigIntegerPtr(PBigInteger R)
{
    *R = CreateRBigIntegerStruct();
}

void TBigInteger::CreatePBigInteger64(Cardinal Low, Cardinal High, PBigInteger R)
{
    *R = CreateRBigIntegerStruct();
    R->Data[0] = Low;
    R->Data[1] = High;
    TrimValueText(*R);
    if (R->DataLength == BigIntegerWords && (R->Data[Top] & SignBit) != 0)
        throw Exception(u"Positive overflow in constructor.");
}

void TBigInteger::CreatePBigIntegerBCD(const TBcd& Bcd, PBigInteger R)
{
    *R = CreateRBigIntegerStruct();
    // At most 64 digits, far below the 1250 that 130 words hold.
    const Integer digits = std::min<Integer>(Bcd.Precision, 64);
    for (Integer i = 0; i < digits; ++i)
        MulAddSmall(*R, 10, BcdDigit(Bcd, i));
    TrimValueText(*R);
}

void TBigInteger::Add(const RBigInteger* A, const RBigInteger* B, PBigInteger R)
{
    const bool signA = IsNegative(A);
    const bool signB = IsNegative(B);
    RBigInteger result{};
    UInt64 carry = 0;
    for (Integer i = 0; i < BigIntegerWords; ++i) {
        const UInt64 sum = static_cast<UInt64>(A->Data[i]) + B->Data[i] + carry;
        result.Data[i] = static_cast<Cardinal>(sum);
        carry = sum >> 32;
    }
    TrimValueText(result);
    if (signA == signB && IsNegative(&result) != signA)
        throw Exception(u"overflow!");
    *R = result;
}

void TBigInteger::NEGATE(const RBigInteger* A, PBigInteger R)
{
    if (IsZero(*A)) {
        *R = CreateRBigIntegerStruct();
        return;
    }
    RBigInteger result{};
    UInt64 carry = 1;
    for (Integer i = 0; i < BigIntegerWords; ++i) {
        const UInt64 v = static_cast<UInt64>(static_cast<Cardinal>(~A->Data[i])) + carry;
        result.Data[i] = static_cast<Cardinal>(v);
        carry = v >> 32;
    }
    TrimValueText(result);
    if (IsNegative(&result) == IsNegative(A))
        throw Exception(u"Overflow in negation.");
    *R = result;
}

void TBigInteger::Mul(const RBigInteger* A, const RBigInteger* B, PBigInteger R)
{
    const bool negA = IsNegative(A);
    const bool negB = IsNegative(B);
    RBigInteger a = *A;
    RBigInteger b = *B;
    // The most negative value has no positive counterpart; its magnitude
    // is the same bits read unsigned, which the product below handles.
    if (negA && !(a.Data[Top] == SignBit && std::all_of(a.Data, a.Data + Top, [](Cardinal w) { return w == 0; })))
        NEGATE(A, &a);
    if (negB && !(b.Data[Top] == SignBit && std::all_of(b.Data, b.Data + Top, [](Cardinal w) { return w == 0; })))
        NEGATE(B, &b);
    TrimValueText(a);
    TrimValueText(b);

    // The full product, then the check that it fits.
    Cardinal product[2 * BigIntegerWords] = {};
    for (Integer i = 0; i < a.DataLength; ++i) {
        UInt64 carry = 0;
        for (Integer j = 0; j < b.DataLength; ++j) {
            const UInt64 v = static_cast<UInt64>(a.Data[i]) * b.Data[j] + product[i + j] + carry;
            product[i + j] = static_cast<Cardinal>(v);
            carry = v >> 32;
        }
        for (Integer k = i + b.DataLength; carry != 0 && k < 2 * BigIntegerWords; ++k) {
            const UInt64 v = static_cast<UInt64>(product[k]) + carry;
            product[k] = static_cast<Cardinal>(v);
            carry = v >> 32;
        }
    }
    for (Integer k = BigIntegerWords; k < 2 * BigIntegerWords; ++k)
        if (product[k] != 0)
            throw Exception(u"Multiplication overflow.");
    RBigInteger result{};
    std::memcpy(result.Data, product, sizeof(result.Data));
    TrimValueText(result);
    const bool differ = negA != negB;
    if ((result.Data[Top] & SignBit) != 0) {
        const bool exactlySign =
            result.Data[Top] == SignBit && std::all_of(result.Data, result.Data + Top, [](Cardinal w) { return w == 0; });
        // With differing signs that one value is already the negative result.
        if (differ && exactlySign) {
            *R = result;
            return;
        }
        throw Exception(u"Multiplication overflow.");
    }
    if (differ)
        NEGATE(&result, &result);
    *R = result;
}

void TBigInteger::Mul64(const RBigInteger* A, PBigInteger R, Cardinal Low, Cardinal High)
{
    RBigInteger b;
    CreatePBigInteger64(Low, High, &b);
    Mul(A, &b, R);
}

String TBigInteger::ToString(const RBigInteger* A)
{
    RBigInteger m = *A;
    const bool negative = IsNegative(A);
    if (negative) {
        // The magnitude of the most negative value is its own bits unsigned.
        RBigInteger n;
        try {
            NEGATE(A, &n);
            m = n;
        } catch (const Exception&) {
        }
    }
    if (IsZero(m))
        return u"0";
    String digits;
    while (!IsZero(m)) {
        Cardinal chunk = DivSmall(m, 1000000000u);
        for (int i = 0; i < 9; ++i) {
            digits.push_back(static_cast<Char>(u'0' + chunk % 10));
            chunk /= 10;
            if (IsZero(m) && chunk == 0)
                break;
        }
    }
    while (digits.size() > 1 && digits.back() == u'0')
        digits.pop_back();
    if (negative)
        digits.push_back(u'-');
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// ---------------------------------------------------------------------------
// DB_NUMERIC

void BcdToNumeric(const TBcd& Bcd, DB_NUMERIC& Numeric)
{
    RBigInteger value;
    TBigInteger::CreatePBigIntegerBCD(Bcd, &value);
    if (value.DataLength > 4)
        throw Exception(u"Numeric overflow");
    Numeric = DB_NUMERIC{};
    Numeric.precision = Bcd.Precision;
    Numeric.scale = static_cast<BYTE>(Bcd.SignSpecialPlaces & 0x3F);
    Numeric.sign = (Bcd.SignSpecialPlaces & 0x80) != 0 ? 0 : 1;
    for (Integer i = 0; i < 16; ++i)
        Numeric.val[i] = static_cast<BYTE>(value.Data[i / 4] >> (8 * (i % 4)));
}

void NumericToBcd(const DB_NUMERIC& Numeric, TBcd& Bcd)
{
    Bcd = TBcd{};
    const Byte sign = Numeric.sign == 0 ? 0x80 : 0;
    Byte mag[16];
    std::memcpy(mag, Numeric.val, 16);
    if (std::all_of(mag, mag + 16, [](Byte b) { return b == 0; })) {
        Bcd.Precision = 8;
        Bcd.SignSpecialPlaces = 2;
        return;
    }
    // Long division by 100 over the magnitude, most significant byte first;
    // each remainder is the next two digits from the least significant end.
    String digits; // least significant first
    for (;;) {
        bool zero = true;
        unsigned rem = 0;
        for (int i = 15; i >= 0; --i) {
            const unsigned cur = (rem << 8) | mag[i];
            mag[i] = static_cast<Byte>(cur / 100);
            rem = cur % 100;
            if (mag[i] != 0)
                zero = false;
        }
        digits.push_back(static_cast<Char>(u'0' + rem % 10));
        digits.push_back(static_cast<Char>(u'0' + rem / 10));
        if (zero)
            break;
    }
    while (digits.size() > 1 && digits.back() == u'0')
        digits.pop_back();
    const Integer scale = Numeric.scale & 0x3F;
    // The record's precision, widened where the magnitude or the places
    // need more digits: cutting digits would change the value.
    Integer precision = std::max<Integer>({Numeric.precision, static_cast<Integer>(digits.size()), scale, 1});
    if (precision > 64)
        throw EBcdOverflowException(u"BCD overflow");
    while (static_cast<Integer>(digits.size()) < precision)
        digits.push_back(u'0');
    std::reverse(digits.begin(), digits.end());
    Bcd.Precision = static_cast<Byte>(precision);
    Bcd.SignSpecialPlaces = static_cast<Byte>(sign | scale);
    for (Integer i = 0; i < precision; ++i) {
        const Byte d = static_cast<Byte>(digits[static_cast<std::size_t>(i)] - u'0');
        Bcd.Fraction[i / 2] |= static_cast<Byte>(i % 2 == 0 ? d << 4 : d);
    }
}

double NumericToDouble(const DB_NUMERIC& Numeric)
{
    TBcd bcd;
    NumericToBcd(Numeric, bcd);
    return BcdToDouble(bcd);
}

void DoubleToNumeric(bool HasScale, Integer Scale, double Value, DB_NUMERIC& Numeric)
{
    String text;
    if (HasScale || Scale != 0)
        text = Format(u"%." + IntToStr(Scale) + u"f", {Value});
    else
        text = FloatToStr(Value);
    BcdToNumeric(StrToBcd(text), Numeric);
}
