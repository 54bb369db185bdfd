// Numeric steps shared by the converters: narrowing an integer into a
// smaller type with range check and clamp, reducing a floating-point or
// decimal value to a 64-bit integer with the dropped fraction reported, and
// writing values into the two decimal forms under the destination's
// precision and scale.
//
// Floating-point values are compared as long double, whose 64-bit
// significand holds every 64-bit integer exactly: the bounds 2^63 - 1 and
// 2^64 - 1 are then accepted as they are, and values between 2^63 and 2^64
// truncate exactly in the unsigned forms.
#include "typemap/CRDataTypeMap.h"
#include "typemap/CRDataTypeMapInternal.h"

#include "store/CRTypes.h"

#include "rtl/StrUtils.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>

static_assert(std::numeric_limits<long double>::digits >= 64,
              "the 64-bit range tests need a floating-point type that holds every 64-bit integer");

namespace {

// The step between the raw BCD values a decimal scale of 0..3 allows.
constexpr Int64 BcdScaleDivisors[4] = {10000, 1000, 100, 10};

using typemap_detail::MaxBcdWhole;

template <class T>
void Store(void* Dest, T Value)
{
    WriteValue<T>(Dest, Value);
}

// Narrowing of a signed source: below the range stores the destination's
// minimum, above it the maximum.
template <class D, class S>
TConvertStatus NarrowSigned(S Value, void* Dest, bool ignore, Int64 lo, Int64 hi)
{
    if (Value >= lo && Value <= hi) {
        Store<D>(Dest, static_cast<D>(Value));
        return csSuccess;
    }
    if (ignore)
        Store<D>(Dest, static_cast<D>(Value < lo ? lo : hi));
    return csValueOutOfRange;
}

// Narrowing of an unsigned 64-bit source: only the top can be passed, so an
// out-of-range value stores the maximum (also for values of 2^63 and more,
// which are large numbers, not negative ones).
template <class D>
TConvertStatus NarrowUnsigned(UInt64 Value, void* Dest, bool ignore, UInt64 hi)
{
    if (Value <= hi) {
        Store<D>(Dest, static_cast<D>(Value));
        return csSuccess;
    }
    if (ignore)
        Store<D>(Dest, static_cast<D>(hi));
    return csValueOutOfRange;
}

constexpr long double Int64Low = -9223372036854775808.0L;
constexpr long double Int64High = 9223372036854775807.0L;
constexpr long double UInt64High = 18446744073709551615.0L;

} // namespace

TConvertStatus typemap_detail::ReduceSigned(long double v, Int64& Value)
{
    // NaN fails both comparisons and so lands here too.
    if (!(v >= Int64Low && v <= Int64High)) {
        Value = 0;
        return csValueOutOfRange;
    }
    const long double whole = std::trunc(v);
    Value = static_cast<Int64>(whole);
    return whole != v ? csFractionTruncated : csSuccess;
}

TConvertStatus typemap_detail::ReduceUnsigned(long double v, UInt64& Value)
{
    if (!(v >= 0 && v <= UInt64High)) {
        Value = 0;
        return csValueOutOfRange;
    }
    const long double whole = std::trunc(v);
    Value = static_cast<UInt64>(whole);
    return whole != v ? csFractionTruncated : csSuccess;
}

namespace {

// The whole part of a packed decimal, digit by digit, so that no text and no
// format settings are involved. False when it passes 2^64 - 1.
bool BcdWholePart(const TBcd& bcd, UInt64& whole)
{
    const int digits = std::min<int>(bcd.Precision, 64);
    const int places = bcd.SignSpecialPlaces & 0x3F;
    whole = 0;
    for (int k = 0; k < digits - places; ++k) {
        const Byte b = bcd.Fraction[k / 2];
        const unsigned d = k % 2 == 0 ? b >> 4 : b & 0x0F;
        if (whole > (std::numeric_limits<UInt64>::max() - d) / 10)
            return false;
        whole = whole * 10 + d;
    }
    return true;
}

// The largest value a decimal destination of DestLen digits and DestScale
// places holds, with the sign of a negative source.
TBcd LargestBcd(bool negative, Integer DestLen, Integer DestScale)
{
    const Integer scale = std::clamp<Integer>(DestScale, 0, std::min<Integer>(DestLen, 63));
    const Integer whole = std::clamp<Integer>(DestLen - scale, 0, 64 - scale);
    String text;
    if (negative)
        text += u'-';
    text.append(static_cast<std::size_t>(whole), u'9');
    if (whole == 0)
        text += u'0';
    const TFormatSettings& fs = FormatSettings();
    if (scale > 0) {
        text += fs.DecimalSeparator;
        text.append(static_cast<std::size_t>(scale), u'9');
    }
    TBcd result{};
    if (!TryStrToBcd(text, result, fs))
        result = NullBcd;
    return result;
}

// Digits of the whole part, leading zeros not counted.
Integer BcdWholeDigits(const TBcd& bcd)
{
    const int digits = std::min<int>(bcd.Precision, 64);
    const int places = bcd.SignSpecialPlaces & 0x3F;
    int k = 0;
    while (k < digits - places && (k % 2 == 0 ? bcd.Fraction[k / 2] >> 4 : bcd.Fraction[k / 2] & 0x0F) == 0)
        ++k;
    return std::max(digits - places - k, 0);
}

} // namespace

using typemap_detail::ReduceSigned;
using typemap_detail::ReduceUnsigned;

// ---------------------------------------------------------------------------
// The 10-byte extended form: 64-bit significand with explicit integer bit,
// then sign and 15-bit exponent (bias 16383).

long double ReadExtended(const void* Source)
{
    const UInt64 mant = ReadValue<UInt64>(Source);
    const Word se = ReadValue<Word>(static_cast<const Byte*>(Source) + 8);
    const bool negative = (se & 0x8000) != 0;
    const int e = se & 0x7FFF;
    long double r;
    if (e == 0x7FFF)
        r = (mant << 1) == 0 ? std::numeric_limits<long double>::infinity()
                             : std::numeric_limits<long double>::quiet_NaN();
    else
        r = std::ldexp(static_cast<long double>(mant), (e == 0 ? 1 : e) - 16383 - 63);
    return negative ? -r : r;
}

void WriteExtended(long double Value, void* Dest)
{
    UInt64 mant = 0;
    Word se = std::signbit(Value) ? 0x8000 : 0;
    if (std::isnan(Value)) {
        se |= 0x7FFF;
        mant = UInt64(3) << 62;
    } else if (std::isinf(Value)) {
        se |= 0x7FFF;
        mant = UInt64(1) << 63;
    } else if (Value != 0) {
        int e = 0;
        const long double f = std::frexp(std::fabs(Value), &e); // 0.5 <= f < 1
        int biased = e - 1 + 16383;
        if (biased >= 0x7FFF) {
            se |= 0x7FFF;
            mant = UInt64(1) << 63;
        } else if (biased <= 0) {
            // Denormal: the exponent field stays 0 and the significand shifts.
            mant = static_cast<UInt64>(std::ldexp(f, 64 + biased - 1));
        } else {
            mant = static_cast<UInt64>(std::ldexp(f, 64));
            se |= static_cast<Word>(biased);
        }
    }
    WriteValue<UInt64>(Dest, mant);
    WriteValue<Word>(static_cast<Byte*>(Dest) + 8, se);
}

// ---------------------------------------------------------------------------
// Narrowing

TConvertStatus TDataConverters::InternalInt32ToInt8(Integer Value, void* Dest, bool IgnoreConvertErrors)
{
    return NarrowSigned<ShortInt>(Value, Dest, IgnoreConvertErrors, -128, 127);
}

TConvertStatus TDataConverters::InternalInt32ToUInt8(Integer Value, void* Dest, bool IgnoreConvertErrors)
{
    return NarrowSigned<Byte>(Value, Dest, IgnoreConvertErrors, 0, 255);
}

TConvertStatus TDataConverters::InternalInt32ToInt16(Integer Value, void* Dest, bool IgnoreConvertErrors)
{
    return NarrowSigned<SmallInt>(Value, Dest, IgnoreConvertErrors, -32768, 32767);
}

TConvertStatus TDataConverters::InternalInt32ToUInt16(Integer Value, void* Dest, bool IgnoreConvertErrors)
{
    return NarrowSigned<Word>(Value, Dest, IgnoreConvertErrors, 0, 65535);
}

TConvertStatus TDataConverters::InternalInt32ToUInt32(Integer Value, void* Dest, bool IgnoreConvertErrors)
{
    return NarrowSigned<Cardinal>(Value, Dest, IgnoreConvertErrors, 0, 2147483647);
}

TConvertStatus TDataConverters::InternalInt32ToUInt64(Integer Value, void* Dest, bool IgnoreConvertErrors)
{
    return NarrowSigned<UInt64>(Value, Dest, IgnoreConvertErrors, 0, 2147483647);
}

TConvertStatus TDataConverters::InternalInt64ToInt8(Int64 Value, void* Dest, bool IgnoreConvertErrors)
{
    return NarrowSigned<ShortInt>(Value, Dest, IgnoreConvertErrors, -128, 127);
}

TConvertStatus TDataConverters::InternalInt64ToUInt8(Int64 Value, void* Dest, bool IgnoreConvertErrors)
{
    return NarrowSigned<Byte>(Value, Dest, IgnoreConvertErrors, 0, 255);
}

TConvertStatus TDataConverters::InternalInt64ToInt16(Int64 Value, void* Dest, bool IgnoreConvertErrors)
{
    return NarrowSigned<SmallInt>(Value, Dest, IgnoreConvertErrors, -32768, 32767);
}

TConvertStatus TDataConverters::InternalInt64ToUInt16(Int64 Value, void* Dest, bool IgnoreConvertErrors)
{
    return NarrowSigned<Word>(Value, Dest, IgnoreConvertErrors, 0, 65535);
}

TConvertStatus TDataConverters::InternalInt64ToInt32(Int64 Value, void* Dest, bool IgnoreConvertErrors)
{
    return NarrowSigned<Integer>(Value, Dest, IgnoreConvertErrors, std::numeric_limits<Integer>::min(),
                                 std::numeric_limits<Integer>::max());
}

TConvertStatus TDataConverters::InternalInt64ToUInt32(Int64 Value, void* Dest, bool IgnoreConvertErrors)
{
    return NarrowSigned<Cardinal>(Value, Dest, IgnoreConvertErrors, 0, 4294967295LL);
}

TConvertStatus TDataConverters::InternalInt64ToUInt64(Int64 Value, void* Dest, bool IgnoreConvertErrors)
{
    return NarrowSigned<UInt64>(Value, Dest, IgnoreConvertErrors, 0, std::numeric_limits<Int64>::max());
}

TConvertStatus TDataConverters::InternalUInt64ToInt8(UInt64 Value, void* Dest, bool IgnoreConvertErrors)
{
    return NarrowUnsigned<ShortInt>(Value, Dest, IgnoreConvertErrors, 127);
}

TConvertStatus TDataConverters::InternalUInt64ToUInt8(UInt64 Value, void* Dest, bool IgnoreConvertErrors)
{
    return NarrowUnsigned<Byte>(Value, Dest, IgnoreConvertErrors, 255);
}

TConvertStatus TDataConverters::InternalUInt64ToInt16(UInt64 Value, void* Dest, bool IgnoreConvertErrors)
{
    return NarrowUnsigned<SmallInt>(Value, Dest, IgnoreConvertErrors, 32767);
}

TConvertStatus TDataConverters::InternalUInt64ToUInt16(UInt64 Value, void* Dest, bool IgnoreConvertErrors)
{
    return NarrowUnsigned<Word>(Value, Dest, IgnoreConvertErrors, 65535);
}

TConvertStatus TDataConverters::InternalUInt64ToInt32(UInt64 Value, void* Dest, bool IgnoreConvertErrors)
{
    return NarrowUnsigned<Integer>(Value, Dest, IgnoreConvertErrors, 2147483647);
}

TConvertStatus TDataConverters::InternalUInt64ToUInt32(UInt64 Value, void* Dest, bool IgnoreConvertErrors)
{
    return NarrowUnsigned<Cardinal>(Value, Dest, IgnoreConvertErrors, 4294967295ULL);
}

TConvertStatus TDataConverters::InternalUInt64ToInt64(UInt64 Value, void* Dest, bool IgnoreConvertErrors)
{
    return NarrowUnsigned<Int64>(Value, Dest, IgnoreConvertErrors,
                                 static_cast<UInt64>(std::numeric_limits<Int64>::max()));
}

// ---------------------------------------------------------------------------
// Reduction to a 64-bit integer

TConvertStatus TDataConverters::InternalSingleToInt64(const void* Source, Int64& Value)
{
    return ReduceSigned(ReadValue<float>(Source), Value);
}

TConvertStatus TDataConverters::InternalFloatToInt64(const void* Source, Int64& Value)
{
    return ReduceSigned(ReadValue<double>(Source), Value);
}

TConvertStatus TDataConverters::InternalExtendedToInt64(const void* Source, Int64& Value)
{
    return ReduceSigned(ReadExtended(Source), Value);
}

TConvertStatus TDataConverters::InternalSingleToUInt64(const void* Source, UInt64& Value)
{
    return ReduceUnsigned(ReadValue<float>(Source), Value);
}

TConvertStatus TDataConverters::InternalFloatToUInt64(const void* Source, UInt64& Value)
{
    return ReduceUnsigned(ReadValue<double>(Source), Value);
}

TConvertStatus TDataConverters::InternalExtendedToUInt64(const void* Source, UInt64& Value)
{
    return ReduceUnsigned(ReadExtended(Source), Value);
}

TConvertStatus TDataConverters::InternalBCDToInt64(const void* Source, Int64& Value)
{
    const Int64 raw = ReadValue<Int64>(Source);
    Value = raw / 10000;
    return raw % 10000 != 0 ? csFractionTruncated : csSuccess;
}

TConvertStatus TDataConverters::InternalBCDToUInt64(const void* Source, UInt64& Value)
{
    const Int64 raw = ReadValue<Int64>(Source);
    if (raw < 0) {
        Value = 0;
        return csValueOutOfRange;
    }
    Value = static_cast<UInt64>(raw / 10000);
    return raw % 10000 != 0 ? csFractionTruncated : csSuccess;
}

TConvertStatus TDataConverters::InternalFMTBCDToInt64(const void* Source, Int64& Value)
{
    TBcd bcd;
    InternalReadFMTBCD(Source, bcd);
    UInt64 whole;
    const bool negative = IsBcdNegative(bcd);
    // A whole part beyond the signed range is a range problem like any other.
    const UInt64 limit = negative ? UInt64(1) << 63 : UInt64(std::numeric_limits<Int64>::max());
    if (!BcdWholePart(bcd, whole) || whole > limit) {
        Value = 0;
        return csValueOutOfRange;
    }
    Value = negative ? static_cast<Int64>(0 - whole) : static_cast<Int64>(whole);
    return BcdHasNoFraction(bcd) ? csSuccess : csFractionTruncated;
}

TConvertStatus TDataConverters::InternalFMTBCDToUInt64(const void* Source, UInt64& Value)
{
    TBcd bcd;
    InternalReadFMTBCD(Source, bcd);
    UInt64 whole;
    // A negative value whose whole part is zero (-0.5) truncates to 0.
    if (!BcdWholePart(bcd, whole) || (IsBcdNegative(bcd) && whole != 0)) {
        Value = 0;
        return csValueOutOfRange;
    }
    Value = whole;
    return BcdHasNoFraction(bcd) ? csSuccess : csFractionTruncated;
}

// ---------------------------------------------------------------------------
// Decimal writers

TConvertStatus TDataConverters::InternalExtendedToBCD(long double e, void* Dest, Integer DestLen, Integer DestScale,
                                                      bool IgnoreConvertErrors)
{
    TConvertStatus status = csSuccess;
    if (std::isnan(e)) {
        status = csValueOutOfRange;
        if (!IgnoreConvertErrors)
            return status;
        e = 0;
    } else if (e < -MaxBcdWhole || e > MaxBcdWhole) {
        status = csValueOutOfRange;
        if (!IgnoreConvertErrors)
            return status;
        e = e < 0 ? -MaxBcdWhole : MaxBcdWhole;
    }
    const long double whole = std::trunc(e);
    // Eight places survive the rounding, so that a binary fraction such as
    // that of 1.2345 (1.23449999...) still counts as four places.
    const long double d = std::nearbyint((e - whole) * 10000 * 10000);
    const long double places4 = std::trunc(d / 10000);
    if (places4 * 10000 != d) {
        status = csFractionTruncated;
        if (!IgnoreConvertErrors)
            return status;
    }
    const Int64 raw = static_cast<Int64>(whole) * 10000 + static_cast<Int64>(places4);
    const TConvertStatus written = WriteInt64AsBCD(raw, Dest, DestLen, DestScale, IgnoreConvertErrors);
    return status != csSuccess ? status : written;
}

TConvertStatus TDataConverters::WriteInt64AsBCD(Int64 Value, void* Dest, Integer DestLen, Integer DestScale,
                                                bool IgnoreConvertErrors)
{
    TConvertStatus status = csSuccess;
    if ((DestLen > 0 || DestScale > 0) && DestScale >= 0 && DestScale <= 3) {
        const Int64 p = BcdScaleDivisors[DestScale];
        if (Value % p != 0) {
            status = csInvalidValueScale;
            if (!IgnoreConvertErrors)
                return status;
            Value = Value / p * p;
        }
    }
    Store<Int64>(Dest, Value);
    return status;
}

TConvertStatus TDataConverters::WriteUInt64AsBCD(UInt64 Value, void* Dest, Integer DestLen, Integer DestScale,
                                                 bool IgnoreConvertErrors)
{
    assert(Value <= static_cast<UInt64>(std::numeric_limits<Int64>::max()));
    return WriteInt64AsBCD(static_cast<Int64>(Value), Dest, DestLen, DestScale, IgnoreConvertErrors);
}

void TDataConverters::InternalReadFMTBCD(const void* Source, TBcd& Value)
{
    std::memcpy(&Value, Source, sizeof(TBcd));
}

TConvertStatus TDataConverters::InternalBCDToFMTBCD(const TBcd& Bcd, void* Dest, Integer DestLen, Integer DestScale,
                                                    bool IgnoreConvertErrors)
{
    TBcd value = Bcd;
    TConvertStatus status = csSuccess;
    if (DestLen > 0 || DestScale > 0) {
        Integer used = BcdUsedPrecision(value);
        if (DestScale >= 0 && DestScale < BcdUsedScale(value)) {
            status = csInvalidValueScale;
            if (!IgnoreConvertErrors)
                return status;
            // Room for every whole digit and DestScale places; the surplus
            // fraction digits are cut, not rounded. (Counting the room from
            // the used digits alone would give a value below 1, such as
            // 0.05, no room at all.)
            const Integer room = std::max<Integer>(BcdWholeDigits(value) + DestScale, 1);
            TBcd cut;
            if (NormalizeBcd(value, cut, static_cast<Word>(room), static_cast<Word>(DestScale)))
                value = cut;
            used = BcdUsedPrecision(value);
        }
        if (DestLen >= 0 && DestLen < used) {
            status = csValueOutOfRange;
            if (!IgnoreConvertErrors)
                return status;
            value = LargestBcd(IsBcdNegative(value), DestLen, DestScale);
        }
    }
    std::memcpy(Dest, &value, sizeof(TBcd));
    return status;
}
