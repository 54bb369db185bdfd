// Narrowing, reduction to 64-bit integers and the two decimal writers.
#include "typemap/CRDataTypeMap.h"

#include "store/CRTypes.h"

#include "rtl/StrUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr UInt64 Two63 = UInt64(1) << 63;

template <class T>
struct Narrowed {
    TConvertStatus status;
    T value;
};

// Runs a narrowing step over a destination pre-set to a marker, so that an
// untouched destination shows.
template <class T, class V, class F>
Narrowed<T> NumericPrimitivesNarrow(F step, V value, bool ignore)
{
    T dest = T(0x5A);
    TConvertStatus st = step(value, &dest, ignore);
    return {st, dest};
}

TBcd Bcd(const char16_t* text) { return StrToBcd(text, TFormatSettings::Invariant()); }

String BcdText(const void* p)
{
    TBcd v;
    std::memcpy(&v, p, sizeof v);
    return BcdToStr(v, TFormatSettings::Invariant());
}

} // namespace

TEST(Narrowing, InRangeOutOfRangeAndClamps)
{
    using C = TDataConverters;
    EXPECT_EQ((NumericPrimitivesNarrow<SmallInt>(C::InternalInt64ToInt16, Int64(40000), false).status), csValueOutOfRange);
    EXPECT_EQ((NumericPrimitivesNarrow<SmallInt>(C::InternalInt64ToInt16, Int64(40000), false).value), 0x5A);
    EXPECT_EQ((NumericPrimitivesNarrow<SmallInt>(C::InternalInt64ToInt16, Int64(40000), true).value), 32767);
    EXPECT_EQ((NumericPrimitivesNarrow<SmallInt>(C::InternalInt64ToInt16, Int64(-40000), true).value), -32768);
    EXPECT_EQ((NumericPrimitivesNarrow<SmallInt>(C::InternalInt64ToInt16, Int64(-123), false).value), -123);
    EXPECT_EQ((NumericPrimitivesNarrow<ShortInt>(C::InternalInt32ToInt8, Integer(300), true).value), 127);
    EXPECT_EQ((NumericPrimitivesNarrow<ShortInt>(C::InternalInt32ToInt8, Integer(-300), true).value), -128);
    EXPECT_EQ((NumericPrimitivesNarrow<Byte>(C::InternalInt32ToUInt8, Integer(-1), true).value), 0);
    EXPECT_EQ((NumericPrimitivesNarrow<Word>(C::InternalInt32ToUInt16, Integer(70000), true).value), 65535);
    EXPECT_EQ((NumericPrimitivesNarrow<Cardinal>(C::InternalInt32ToUInt32, Integer(-5), true).value), 0u);
    EXPECT_EQ((NumericPrimitivesNarrow<UInt64>(C::InternalInt32ToUInt64, Integer(2147483647), false).value), 2147483647u);
    EXPECT_EQ((NumericPrimitivesNarrow<Integer>(C::InternalInt64ToInt32, Int64(1) << 40, true).value), 2147483647);
    EXPECT_EQ((NumericPrimitivesNarrow<Cardinal>(C::InternalInt64ToUInt32, Int64(4294967295LL), false).status), csSuccess);
    EXPECT_EQ((NumericPrimitivesNarrow<UInt64>(C::InternalInt64ToUInt64, Int64(-1), true).value), 0u);
    EXPECT_EQ((NumericPrimitivesNarrow<Integer>(C::InternalUInt64ToInt32, UInt64(1) << 40, true).value), 2147483647);
    EXPECT_EQ((NumericPrimitivesNarrow<Byte>(C::InternalUInt64ToUInt8, UInt64(255), false).status), csSuccess);
}

// An unsigned 64-bit value of 2^63 or more is a large number: it clamps to
// the maximum like any other value above the range, never to 0.
TEST(Narrowing, LargeUnsignedValuesClampToTheMaximum)
{
    using C = TDataConverters;
    for (UInt64 v : {Two63, ~UInt64(0)}) {
        auto i32 = NumericPrimitivesNarrow<Integer>(C::InternalUInt64ToInt32, v, true);
        EXPECT_EQ(i32.status, csValueOutOfRange);
        EXPECT_EQ(i32.value, 2147483647);
        EXPECT_EQ((NumericPrimitivesNarrow<ShortInt>(C::InternalUInt64ToInt8, v, true).value), 127);
        EXPECT_EQ((NumericPrimitivesNarrow<Byte>(C::InternalUInt64ToUInt8, v, true).value), 255);
        EXPECT_EQ((NumericPrimitivesNarrow<SmallInt>(C::InternalUInt64ToInt16, v, true).value), 32767);
        EXPECT_EQ((NumericPrimitivesNarrow<Word>(C::InternalUInt64ToUInt16, v, true).value), 65535);
        EXPECT_EQ((NumericPrimitivesNarrow<Cardinal>(C::InternalUInt64ToUInt32, v, true).value), 4294967295u);
        EXPECT_EQ((NumericPrimitivesNarrow<Int64>(C::InternalUInt64ToInt64, v, true).value), std::numeric_limits<Int64>::max());
        EXPECT_EQ((NumericPrimitivesNarrow<Int64>(C::InternalUInt64ToInt64, v, false).value), 0x5A);
    }
}

TEST(Reduction, FloatingPointToInt64)
{
    struct Case {
        double value;
        TConvertStatus status;
        Int64 result;
    };
    const Case cases[] = {
        {2.75, csFractionTruncated, 2},
        {-2.75, csFractionTruncated, -2},
        {5.0, csSuccess, 5},
        {9.3e18, csValueOutOfRange, 0},
        {-9223372036854775808.0, csSuccess, std::numeric_limits<Int64>::min()},
        {std::numeric_limits<double>::quiet_NaN(), csValueOutOfRange, 0},
        {-std::numeric_limits<double>::infinity(), csValueOutOfRange, 0},
    };
    for (const Case& c : cases) {
        Int64 v = 77;
        EXPECT_EQ(TDataConverters::InternalFloatToInt64(&c.value, v), c.status) << c.value;
        EXPECT_EQ(v, c.result) << c.value;
    }
    const float single = -1.5f;
    Int64 v;
    EXPECT_EQ(TDataConverters::InternalSingleToInt64(&single, v), csFractionTruncated);
    EXPECT_EQ(v, -1);
}

TEST(Reduction, ExtendedKeepsTheExact64BitBounds)
{
    Byte ext[10];
    Int64 s;
    UInt64 u;
    WriteExtended(9223372036854775807.0L, ext);
    EXPECT_EQ(TDataConverters::InternalExtendedToInt64(ext, s), csSuccess);
    EXPECT_EQ(s, std::numeric_limits<Int64>::max());
    WriteExtended(18446744073709551615.0L, ext);
    EXPECT_EQ(TDataConverters::InternalExtendedToUInt64(ext, u), csSuccess);
    EXPECT_EQ(u, ~UInt64(0));
    EXPECT_EQ(TDataConverters::InternalExtendedToInt64(ext, s), csValueOutOfRange);
    WriteExtended(1.5e19L, ext);
    EXPECT_EQ(TDataConverters::InternalExtendedToUInt64(ext, u), csSuccess);
    EXPECT_EQ(u, 15000000000000000000ull);
    WriteExtended(-0.5L, ext);
    EXPECT_EQ(TDataConverters::InternalExtendedToUInt64(ext, u), csValueOutOfRange);
    EXPECT_EQ(u, 0u);

    // The 10-byte form reads back what was written, denormals and specials included.
    for (long double x : {0.1L, -123456789.125L, 1e-4940L, 1e4000L, -std::numeric_limits<long double>::infinity()}) {
        WriteExtended(x, ext);
        EXPECT_EQ(ReadExtended(ext), x);
    }
    const double d = 1234.5;
    DoubleToExtended(d, ext); // the record store's writer agrees with ours
    EXPECT_EQ(ReadExtended(ext), 1234.5L);
}

TEST(Reduction, DecimalForms)
{
    Int64 s;
    UInt64 u;
    const Int64 raws[] = {123400, 50000, -15000, -10000};
    EXPECT_EQ(TDataConverters::InternalBCDToInt64(&raws[0], s), csFractionTruncated);
    EXPECT_EQ(s, 12);
    EXPECT_EQ(TDataConverters::InternalBCDToInt64(&raws[1], s), csSuccess);
    EXPECT_EQ(s, 5);
    EXPECT_EQ(TDataConverters::InternalBCDToInt64(&raws[2], s), csFractionTruncated);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(TDataConverters::InternalBCDToUInt64(&raws[3], u), csValueOutOfRange);
    EXPECT_EQ(u, 0u);

    TBcd b = Bcd(u"-12.5");
    EXPECT_EQ(TDataConverters::InternalFMTBCDToInt64(&b, s), csFractionTruncated);
    EXPECT_EQ(s, -12);
    b = Bcd(u"-9223372036854775808");
    EXPECT_EQ(TDataConverters::InternalFMTBCDToInt64(&b, s), csSuccess);
    EXPECT_EQ(s, std::numeric_limits<Int64>::min());
    b = Bcd(u"18446744073709551615");
    EXPECT_EQ(TDataConverters::InternalFMTBCDToUInt64(&b, u), csSuccess);
    EXPECT_EQ(u, ~UInt64(0));
    b = Bcd(u"-0.5");
    EXPECT_EQ(TDataConverters::InternalFMTBCDToUInt64(&b, u), csFractionTruncated);
    EXPECT_EQ(u, 0u);
}

// Whole parts beyond 64 bits, or negative ones for the unsigned form, are
// out of range: a status, not an exception out of a converter.
TEST(Reduction, DecimalBeyond64BitsIsOutOfRange)
{
    Int64 s = 7;
    UInt64 u = 7;
    TBcd big = Bcd(u"9223372036854775808");
    EXPECT_EQ(TDataConverters::InternalFMTBCDToInt64(&big, s), csValueOutOfRange);
    EXPECT_EQ(s, 0);
    big = Bcd(u"123456789012345678901234567890.5");
    EXPECT_EQ(TDataConverters::InternalFMTBCDToUInt64(&big, u), csValueOutOfRange);
    EXPECT_EQ(u, 0u);
    big = Bcd(u"-1");
    EXPECT_EQ(TDataConverters::InternalFMTBCDToUInt64(&big, u), csValueOutOfRange);
}

TEST(BcdWriters, ScaleRule)
{
    struct Case {
        Int64 raw;
        Integer len, scale;
        bool ignore;
        TConvertStatus status;
        Int64 stored; // 99 = untouched
    };
    const Case cases[] = {
        {12345, 10, 2, false, csInvalidValueScale, 99},
        {12345, 10, 2, true, csInvalidValueScale, 12300},
        {-12345, 10, 2, true, csInvalidValueScale, -12300},
        {12345, 0, 0, false, csSuccess, 12345},  // no precision, no scale: no rule
        {12345, 10, 4, false, csSuccess, 12345}, // four places always fit
        {12345, 10, -1, false, csSuccess, 12345},
        {12345, 10, 0, true, csInvalidValueScale, 10000},
        {12340, 0, 3, false, csSuccess, 12340},
    };
    for (const Case& c : cases) {
        Int64 dest = 99;
        EXPECT_EQ(TDataConverters::WriteInt64AsBCD(c.raw, &dest, c.len, c.scale, c.ignore), c.status) << c.raw;
        EXPECT_EQ(dest, c.stored) << c.raw << " scale " << c.scale;
    }
    Int64 dest = 99;
    // One place: raw values in steps of 1000.
    EXPECT_EQ(TDataConverters::WriteUInt64AsBCD(12345, &dest, 10, 1, true), csInvalidValueScale);
    EXPECT_EQ(dest, 12000);
}

TEST(BcdWriters, ExtendedToBcd)
{
    Int64 dest = 99;
    EXPECT_EQ(TDataConverters::InternalExtendedToBCD(1.23456L, &dest, 0, 0, false), csFractionTruncated);
    EXPECT_EQ(dest, 99);
    EXPECT_EQ(TDataConverters::InternalExtendedToBCD(1.23456L, &dest, 0, 0, true), csFractionTruncated);
    EXPECT_EQ(dest, 12345);
    // The binary value of 1.2345 lies just below it and still has four places.
    EXPECT_EQ(TDataConverters::InternalExtendedToBCD(1.2345, &dest, 0, 0, false), csSuccess);
    EXPECT_EQ(dest, 12345);
    EXPECT_EQ(TDataConverters::InternalExtendedToBCD(-2.5L, &dest, 0, 0, false), csSuccess);
    EXPECT_EQ(dest, -25000);
    EXPECT_EQ(TDataConverters::InternalExtendedToBCD(1e15L, &dest, 0, 0, false), csValueOutOfRange);
    EXPECT_EQ(dest, -25000);
    EXPECT_EQ(TDataConverters::InternalExtendedToBCD(1e15L, &dest, 0, 0, true), csValueOutOfRange);
    EXPECT_EQ(dest, 9223372036854770000);
    EXPECT_EQ(TDataConverters::InternalExtendedToBCD(-1e300L, &dest, 0, 0, true), csValueOutOfRange);
    EXPECT_EQ(dest, -9223372036854770000);
    // The scale rule of the destination follows.
    EXPECT_EQ(TDataConverters::InternalExtendedToBCD(1.25L, &dest, 10, 1, false), csInvalidValueScale);
    EXPECT_EQ(TDataConverters::InternalExtendedToBCD(std::numeric_limits<long double>::quiet_NaN(), &dest, 0, 0,
                                                     true),
              csValueOutOfRange);
    EXPECT_EQ(dest, 0);
}

TEST(BcdWriters, FmtBcdPrecisionAndScale)
{
    const TFormatSettingsScope invariant(TFormatSettings::Invariant());
    struct Case {
        const char16_t* value;
        Integer len, scale;
        bool ignore;
        TConvertStatus status;
        const char16_t* stored; // nullptr: untouched
    };
    const Case cases[] = {
        {u"123.456", 5, 2, false, csInvalidValueScale, nullptr},
        {u"123.456", 5, 2, true, csInvalidValueScale, u"123.45"},
        {u"123.456", 3, 1, false, csInvalidValueScale, nullptr},
        {u"123.456", 3, 1, true, csValueOutOfRange, u"99.9"},
        {u"-123.456", 3, 1, true, csValueOutOfRange, u"-99.9"},
        {u"12345", 3, 0, false, csValueOutOfRange, nullptr},
        {u"12345", 3, 0, true, csValueOutOfRange, u"999"},
        {u"-12345", 3, 0, true, csValueOutOfRange, u"-999"},
        {u"12345.678", 0, 0, false, csSuccess, u"12345.678"}, // nothing given
        {u"1.5", 10, 4, false, csSuccess, u"1.5"},
        // A value below 1 cut to fewer places keeps a digit of room.
        {u"0.05", 4, 1, true, csInvalidValueScale, u"0"},
        {u"0.0123", 4, 2, true, csInvalidValueScale, u"0.01"},
        {u"12345", 3, -1, true, csValueOutOfRange, u"999"},
    };
    for (const Case& c : cases) {
        TBcd dest = Bcd(u"7");
        EXPECT_EQ(TDataConverters::InternalBCDToFMTBCD(Bcd(c.value), &dest, c.len, c.scale, c.ignore), c.status)
            << "len " << c.len << " scale " << c.scale;
        EXPECT_EQ(BcdText(&dest), c.stored ? String(c.stored) : String(u"7"))
            << "len " << c.len << " scale " << c.scale;
    }
}
