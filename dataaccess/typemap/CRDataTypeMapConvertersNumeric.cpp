// Converters whose source is a number or a Boolean: the eight integer
// types, Single, Float, Extended, the two decimal forms (BCD, a scaled
// 64-bit count; FMTBCD, a packed decimal) and Bool, into every integer,
// floating-point and decimal type, Bool, the four text kinds, the byte
// strings and a blob; and the copy functions for pairs whose value moves
// unchanged.
//
// How a fraction is cut, when a value is out of range and what the flag
// stores then is decided once, in the destination rules of
// CRDataTypeMapConverters.h; the templates here only bring each source to
// the form those rules take.
#include "typemap/CRDataTypeMapConverters.h"

#include "store/CRTypes.h"

#include "rtl/StrUtils.h"

#include <algorithm>
#include <charconv>

using namespace typemap_conv;

// ---------------------------------------------------------------------------
// Shared destination steps

TBcd typemap_conv::MakeBcd(bool Negative, UInt64 Magnitude, int Places)
{
    assert(Places >= 0 && Places < 44);
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, Magnitude);
    const int n = static_cast<int>(r.ptr - digits);
    // Leading zeros give a value below 1 its places (raw 5 at 4 places is
    // 0.0005) and keep one whole digit.
    const int precision = std::max(n, Places + 1);
    TBcd b{};
    b.Precision = static_cast<Byte>(precision);
    b.SignSpecialPlaces = static_cast<Byte>((Negative && Magnitude != 0 ? 0x80 : 0) | Places);
    for (int i = 0; i < n; ++i) {
        const int k = precision - n + i;
        const Byte d = static_cast<Byte>(digits[i] - '0');
        b.Fraction[k / 2] |= k % 2 == 0 ? static_cast<Byte>(d << 4) : d;
    }
    return b;
}

TConvertStatus typemap_conv::PutIntAsBCD(bool Negative, UInt64 Magnitude, const TConvertArgs& a)
{
    TConvertStatus status = csSuccess;
    if (Magnitude > static_cast<UInt64>(MaxBcdWhole)) {
        status = csValueOutOfRange;
        if (!a.Ignore)
            return status;
        Magnitude = MaxBcdWhole;
    }
    const Int64 raw = static_cast<Int64>(Magnitude) * 10000;
    const TConvertStatus written = TDC::WriteInt64AsBCD(Negative ? -raw : raw, a.Dest, a.DestLen, a.DestScale, a.Ignore);
    return status != csSuccess ? status : written;
}

bool typemap_conv::NarrowAscii(const String& s, char (&Out)[64])
{
    // A zero character ends the text for the writers as well.
    if (s.size() >= sizeof Out)
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] >= 0x80)
            return false;
        Out[i] = static_cast<char>(s[i]);
    }
    Out[s.size()] = 0;
    return true;
}

namespace {

template <class T>
UInt64 Magnitude(T v)
{
    if constexpr (std::is_signed_v<T>)
        return v < 0 ? 0 - static_cast<UInt64>(v) : static_cast<UInt64>(v);
    else
        return v;
}

// The parts of a packed decimal that the conversions to integers, BCD and
// Bool need, read digit by digit (no text, no format settings). A digit at
// position i of Precision digits with Places decimals weighs
// 10^(Precision - Places - 1 - i).
struct TDecimalParts {
    bool Negative = false;
    bool WholeOverflow = false; // the whole part passed 2^64 - 1
    bool WholeNonZero = false;
    UInt64 Whole = 0;
    Int64 Frac4 = 0;            // the first four decimals, as ten-thousandths
    bool Beyond4 = false;       // a non-zero decimal after the fourth
};

TDecimalParts SplitBcd(const TBcd& b)
{
    TDecimalParts p;
    p.Negative = (b.SignSpecialPlaces & 0x80) != 0;
    const int precision = std::min<int>(b.Precision, 64);
    const int places = b.SignSpecialPlaces & 0x3F;
    for (int i = 0; i < precision; ++i) {
        const unsigned d = i % 2 == 0 ? b.Fraction[i / 2] >> 4 : b.Fraction[i / 2] & 0x0F;
        const int weight = precision - places - 1 - i;
        if (weight >= 0) {
            if (d != 0)
                p.WholeNonZero = true;
            if (p.Whole > (std::numeric_limits<UInt64>::max() - d) / 10)
                p.WholeOverflow = true;
            else
                p.Whole = p.Whole * 10 + d;
        } else if (weight >= -4) {
            static constexpr Int64 Scale[4] = {1000, 100, 10, 1};
            p.Frac4 += static_cast<Int64>(d) * Scale[-weight - 1];
        } else if (d != 0) {
            p.Beyond4 = true;
        }
    }
    return p;
}

const TBcd& ZeroBcd8x2()
{
    // The zero a number without a decimal form is given: 8 digits, 2 places.
    static const TBcd zero = [] {
        TBcd b{};
        b.Precision = 8;
        b.SignSpecialPlaces = 2;
        return b;
    }();
    return zero;
}

// ---------------------------------------------------------------------------
// Integer sources

template <Word S, Word D>
TConvertStatus FromInteger(const TConvertArgs& a)
{
    using T = IntType<S>;
    const T v = ReadValue<T>(a.Source);
    if constexpr (IsInt<D>) {
        if constexpr (std::is_signed_v<T>)
            return PutInt<D>(v, a.Dest, a.Ignore);
        else
            return PutUInt<D>(v, a.Dest, a.Ignore);
    } else if constexpr (IsFloat<D>) {
        PutIntAsFloat<D>(v, a.Dest);
        return csSuccess;
    } else if constexpr (D == dtBool) {
        PutBool(v != 0, a.Dest);
        return csSuccess;
    } else if constexpr (D == dtBCD) {
        return PutIntAsBCD(v < 0, Magnitude(v), a);
    } else if constexpr (D == dtFMTBCD) {
        return TDC::InternalBCDToFMTBCD(MakeBcd(v < 0, Magnitude(v), 0), a.Dest, a.DestLen, a.DestScale, a.Ignore);
    } else if constexpr (IsText<D>) {
        char text[24] = {}; // zeroed only for the compiler, which cannot see to_chars fill it
        const auto r = std::to_chars(text, text + sizeof text - 1, v);
        *r.ptr = 0;
        return PutAsciiNumber<D>(text, static_cast<std::size_t>(r.ptr - text), a);
    } else if constexpr (IsByteDest<D>) {
        return PutBytes<D>(a.Source, sizeof(T), a);
    } else {
        static_assert(DependentFalse<D>, "no integer converter to this type");
    }
}

// ---------------------------------------------------------------------------
// Floating-point sources

template <Word S>
long double ReadFloat(const void* Source)
{
    if constexpr (S == dtSingle)
        return ReadValue<float>(Source);
    else if constexpr (S == dtFloat)
        return ReadValue<double>(Source);
    else
        return ReadExtended(Source);
}

template <Word S>
TConvertStatus FloatText(const void* Source, String& Str, Integer DestLen)
{
    if constexpr (S == dtSingle)
        return TDC::InternalSingleToStr(Source, Str, DestLen);
    else if constexpr (S == dtFloat)
        return TDC::InternalFloatToStr(Source, Str, DestLen);
    else
        return TDC::InternalExtendedToStr(Source, Str, DestLen);
}

// The general number text of a double (fifteen significant digits, no
// thousands separator) for the magnitudes it shows without an exponent,
// 1e-4 up to 1e15, written straight into Out from the same digits the
// runtime's general format starts from, so it is the text FloatToStr
// gives. The common case of a number column shown as text; false (Out
// unset) for every other value, which then takes the runtime's way.
// Sep is the decimal separator; SepAt receives its position, or -1.
bool FastFloatText(double v, char Sep, char (&Out)[40], std::size_t& Length, std::ptrdiff_t& SepAt)
{
    if (!std::isfinite(v))
        return false;
    char* p = Out;
    SepAt = -1;
    if (v == 0) {
        *p++ = '0';
    } else {
        // d.dddddddddddddde+XX: the digits and the power of ten of the first.
        char sci[32];
        const auto r = std::to_chars(sci, sci + sizeof sci, std::fabs(v), std::chars_format::scientific, 14);
        const char* e = std::find(sci, r.ptr, 'e');
        int exp10 = 0;
        std::from_chars(e + 1 + (e[1] == '+'), r.ptr, exp10);
        ++exp10; // digits before the separator
        if (exp10 > 15 || exp10 < -3)
            return false;
        char digits[16];
        int n = 0;
        for (const char* q = sci; q < e; ++q)
            if (*q != '.')
                digits[n++] = *q;
        while (n > 0 && digits[n - 1] == '0')
            --n;
        if (v < 0)
            *p++ = '-';
        if (exp10 <= 0) {
            *p++ = '0';
            SepAt = p - Out;
            *p++ = Sep;
            for (int i = 0; i < -exp10; ++i)
                *p++ = '0';
            p = std::copy(digits, digits + n, p);
        } else {
            for (int i = 0; i < exp10; ++i)
                *p++ = i < n ? digits[i] : '0';
            if (n > exp10) {
                SepAt = p - Out;
                *p++ = Sep;
                p = std::copy(digits + exp10, digits + n, p);
            }
        }
    }
    *p = 0;
    Length = static_cast<std::size_t>(p - Out);
    return true;
}

// Into Single: a magnitude beyond 3.4e38 is out of range, and the flag
// stores the limit with the value's sign.
TConvertStatus PutSingle(long double v, void* Dest, bool ignore)
{
    constexpr long double limit = 3.4e38L;
    if (v < -limit || v > limit) {
        if (ignore)
            WriteValue<float>(Dest, v < 0 ? -3.4e38f : 3.4e38f);
        return csValueOutOfRange;
    }
    WriteValue<float>(Dest, static_cast<float>(v));
    return csSuccess;
}

template <Word S, Word D>
TConvertStatus FromFloat(const TConvertArgs& a)
{
    const long double v = ReadFloat<S>(a.Source);
    if constexpr (IsInt<D>) {
        return PutFloatAsInt<D>(v, a.Dest, a.Ignore);
    } else if constexpr (D == dtSingle) {
        return PutSingle(v, a.Dest, a.Ignore);
    } else if constexpr (IsFloat<D>) {
        // Widening is exact; Extended to Float rounds without a range test.
        PutFloat<D>(v, a.Dest);
        return csSuccess;
    } else if constexpr (D == dtBCD) {
        return TDC::InternalExtendedToBCD(v, a.Dest, a.DestLen, a.DestScale, a.Ignore);
    } else if constexpr (D == dtFMTBCD) {
        // The value's text is its decimal form, so a Single shows what its
        // widening made of it; an exponent text, NaN or infinity has none.
        String text;
        FloatText<S>(a.Source, text, std::numeric_limits<Integer>::max());
        TBcd bcd{};
        bool ok;
        try {
            ok = TryStrToBcd(text, bcd, FormatSettings());
        } catch (const Exception&) {
            ok = false;
        }
        TConvertStatus parsed = csSuccess;
        if (!ok) {
            parsed = csValueOutOfRange;
            if (!a.Ignore)
                return parsed;
            bcd = ZeroBcd8x2();
        }
        const TConvertStatus written = TDC::InternalBCDToFMTBCD(bcd, a.Dest, a.DestLen, a.DestScale, a.Ignore);
        return written != csSuccess ? written : parsed;
    } else if constexpr (D == dtBool) {
        PutBool(!std::isnan(v) && v != 0, a.Dest);
        return csSuccess;
    } else if constexpr (IsText<D>) {
        // Every floating-point text is that of the value as a double.
        const Char sep = FormatSettings().DecimalSeparator;
        char fast[40];
        std::size_t length;
        std::ptrdiff_t sepAt;
        if (sep < 0x80 && FastFloatText(static_cast<double>(v), static_cast<char>(sep), fast, length, sepAt)) {
            // Losing only fraction digits is csFractionTruncated.
            TConvertStatus own = csSuccess;
            if (static_cast<Int64>(length) > a.DestLen)
                own = sepAt >= 0 && sepAt <= a.DestLen ? csFractionTruncated : csValueOverflow;
            return PutAsciiText<D>(fast, length, own, a);
        }
        String text;
        const TConvertStatus own = FloatText<S>(a.Source, text, a.DestLen);
        return PutValueText<D>(own, text, a);
    } else if constexpr (IsByteDest<D>) {
        return PutBytes<D>(a.Source, ValueSize<S>(), a);
    } else {
        static_assert(DependentFalse<D>, "no floating-point converter to this type");
    }
}

// ---------------------------------------------------------------------------
// Decimal sources

template <Word D>
TConvertStatus FromBCD(const TConvertArgs& a)
{
    const Int64 raw = ReadValue<Int64>(a.Source);
    if constexpr (D == dtUInt64) {
        UInt64 u;
        const TConvertStatus status = TDC::InternalBCDToUInt64(a.Source, u);
        if (status == csSuccess || a.Ignore)
            WriteValue<UInt64>(a.Dest, u);
        return status;
    } else if constexpr (IsInt<D>) {
        Int64 whole;
        const TConvertStatus status = TDC::InternalBCDToInt64(a.Source, whole);
        return PutReducedInt<D>(status, whole, raw < 0, false, a.Dest, a.Ignore);
    } else if constexpr (IsFloat<D>) {
        PutFloat<D>(static_cast<long double>(raw) / 10000, a.Dest);
        return csSuccess;
    } else if constexpr (D == dtBCD) {
        return TDC::WriteInt64AsBCD(raw, a.Dest, a.DestLen, a.DestScale, a.Ignore);
    } else if constexpr (D == dtFMTBCD) {
        return TDC::InternalBCDToFMTBCD(MakeBcd(raw < 0, Magnitude(raw), 4), a.Dest, a.DestLen, a.DestScale,
                                        a.Ignore);
    } else if constexpr (D == dtBool) {
        if (raw % 10000 != 0 && !a.Ignore)
            return csFractionTruncated;
        PutBool(raw / 10000 != 0, a.Dest);
        return raw % 10000 != 0 ? csFractionTruncated : csSuccess;
    } else if constexpr (IsText<D>) {
        String text;
        const TConvertStatus own = TDC::InternalBCDToStr(a.Source, text, a.DestLen);
        return PutValueText<D>(own, text, a);
    } else if constexpr (IsByteDest<D>) {
        return PutBytes<D>(a.Source, 8, a);
    } else {
        static_assert(DependentFalse<D>, "no BCD converter to this type");
    }
}

template <Word D>
TConvertStatus FromFMTBCD(const TConvertArgs& a)
{
    TBcd bcd;
    TDC::InternalReadFMTBCD(a.Source, bcd);
    if constexpr (IsInt<D>) {
        // A whole part beyond the 64-bit range is out of range like any
        // other value: the flag stores the bound on its side.
        TConvertStatus status;
        Int64 v = 0;
        if constexpr (D == dtUInt64) {
            UInt64 u;
            status = TDC::InternalFMTBCDToUInt64(a.Source, u);
            v = static_cast<Int64>(u);
            if (status != csValueOutOfRange) {
                if (status == csSuccess || a.Ignore)
                    WriteValue<UInt64>(a.Dest, u);
                return status;
            }
        } else {
            status = TDC::InternalFMTBCDToInt64(a.Source, v);
            if (status != csValueOutOfRange)
                return PutReducedInt<D>(status, v, false, false, a.Dest, a.Ignore);
        }
        // A fraction status wins over the range status.
        status = BcdHasNoFraction(bcd) ? csValueOutOfRange : csFractionTruncated;
        if (a.Ignore)
            PutIntBound<D>(IsBcdNegative(bcd), false, a.Dest);
        return status;
    } else if constexpr (IsFloat<D>) {
        PutFloat<D>(BcdToDouble(bcd), a.Dest);
        return csSuccess;
    } else if constexpr (D == dtBCD) {
        const TDecimalParts p = SplitBcd(bcd);
        TConvertStatus status = csSuccess;
        if (p.Beyond4) {
            status = csFractionTruncated;
            if (!a.Ignore)
                return status;
        }
        UInt64 whole = p.Whole;
        Int64 frac = p.Frac4;
        if (p.WholeOverflow || whole > static_cast<UInt64>(MaxBcdWhole)) {
            if (status == csSuccess)
                status = csValueOutOfRange;
            if (!a.Ignore)
                return status;
            whole = MaxBcdWhole;
            frac = 0;
        }
        Int64 raw = static_cast<Int64>(whole) * 10000 + frac;
        if (p.Negative)
            raw = -raw;
        const TConvertStatus written = TDC::WriteInt64AsBCD(raw, a.Dest, a.DestLen, a.DestScale, a.Ignore);
        return status != csSuccess ? status : written;
    } else if constexpr (D == dtFMTBCD) {
        return TDC::InternalBCDToFMTBCD(bcd, a.Dest, a.DestLen, a.DestScale, a.Ignore);
    } else if constexpr (D == dtBool) {
        const TDecimalParts p = SplitBcd(bcd);
        const bool fraction = p.Frac4 != 0 || p.Beyond4;
        if (fraction && !a.Ignore)
            return csFractionTruncated;
        PutBool(p.WholeNonZero, a.Dest);
        return fraction ? csFractionTruncated : csSuccess;
    } else if constexpr (IsText<D>) {
        String text;
        const TConvertStatus own = TDC::InternalFMTBCDToStr(a.Source, text, a.DestLen);
        return PutValueText<D>(own, text, a);
    } else if constexpr (IsByteDest<D>) {
        return PutBytes<D>(a.Source, sizeof(TBcd), a);
    } else {
        static_assert(DependentFalse<D>, "no FMTBCD converter to this type");
    }
}

template <Word S, Word D>
TConvertStatus FromDecimal(const TConvertArgs& a)
{
    if constexpr (S == dtBCD)
        return FromBCD<D>(a);
    else
        return FromFMTBCD<D>(a);
}

// ---------------------------------------------------------------------------
// Bool source: numbers receive 1 or 0; text "True" or "False"; bytes the
// 16-bit value 1 or 0.

template <Word S, Word D>
TConvertStatus FromBool(const TConvertArgs& a)
{
    const bool v = ReadValue<Word>(a.Source) != 0;
    if constexpr (IsInt<D>) {
        return PutInt<D>(v ? 1 : 0, a.Dest, a.Ignore);
    } else if constexpr (IsFloat<D>) {
        PutIntAsFloat<D>(v ? 1 : 0, a.Dest);
        return csSuccess;
    } else if constexpr (D == dtBCD) {
        return PutIntAsBCD(false, v ? 1 : 0, a);
    } else if constexpr (D == dtFMTBCD) {
        return TDC::InternalBCDToFMTBCD(MakeBcd(false, v ? 1 : 0, 0), a.Dest, a.DestLen, a.DestScale, a.Ignore);
    } else if constexpr (IsText<D>) {
        String text;
        const TConvertStatus own = TDC::InternalBoolToStr(a.Source, text, a.DestLen);
        return PutValueText<D>(own, text, a);
    } else if constexpr (IsByteDest<D>) {
        Byte bytes[2];
        WriteValue<Word>(bytes, v ? 1 : 0);
        return PutBytes<D>(bytes, 2, a);
    } else {
        static_assert(DependentFalse<D>, "no Bool converter to this type");
    }
}

} // namespace

#define KVX_DEFINE_INTEGER(S, D) KVX_DEFINE_CONVERTER(FromInteger, S, D)
KVX_INTEGER_CONVERTERS(KVX_DEFINE_INTEGER)

#define KVX_DEFINE_FLOAT(S, D) KVX_DEFINE_CONVERTER(FromFloat, S, D)
KVX_FLOAT_CONVERTERS(KVX_DEFINE_FLOAT)

#define KVX_DEFINE_DECIMAL(S, D) KVX_DEFINE_CONVERTER(FromDecimal, S, D)
KVX_DECIMAL_CONVERTERS(KVX_DEFINE_DECIMAL)

// The Bool members share their list with the date and time sources.
#define KVX_DEFINE_BOOL(S, D) KVX_DEFINE_CONVERTER(FromBool, S, D)
#define KVX_BOOL_ONLY(S, D) KVX_BOOL_ONLY_##S(D)
#define KVX_BOOL_ONLY_Bool(D) KVX_DEFINE_BOOL(Bool, D)
#define KVX_BOOL_ONLY_Date(D)
#define KVX_BOOL_ONLY_Time(D)
#define KVX_BOOL_ONLY_DateTime(D)
#define KVX_BOOL_ONLY_SQLTimeStamp(D)
KVX_BOOL_DATE_CONVERTERS(KVX_BOOL_ONLY)

// ---------------------------------------------------------------------------
// Copy functions

namespace {

template <std::size_t N>
TConvertStatus CopyValue(const void* Source, void* Dest)
{
    std::memcpy(Dest, Source, N);
    return csSuccess;
}

} // namespace

TConvertStatus TDataConverters::CopyByte(TStringHeap*, const void* Source, Integer, Integer, void* Dest, Integer,
                                         Integer, bool)
{
    return CopyValue<1>(Source, Dest);
}

TConvertStatus TDataConverters::CopyInt16(TStringHeap*, const void* Source, Integer, Integer, void* Dest, Integer,
                                          Integer, bool)
{
    return CopyValue<2>(Source, Dest);
}

TConvertStatus TDataConverters::CopyInt32(TStringHeap*, const void* Source, Integer, Integer, void* Dest, Integer,
                                          Integer, bool)
{
    return CopyValue<4>(Source, Dest);
}

TConvertStatus TDataConverters::CopyInt64(TStringHeap*, const void* Source, Integer, Integer, void* Dest, Integer,
                                          Integer, bool)
{
    return CopyValue<8>(Source, Dest);
}

TConvertStatus TDataConverters::CopyPtr(TStringHeap*, const void* Source, Integer, Integer, void* Dest, Integer,
                                        Integer, bool)
{
    return CopyValue<sizeof(void*)>(Source, Dest);
}
