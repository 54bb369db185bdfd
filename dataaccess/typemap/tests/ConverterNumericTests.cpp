// Converters from integers, floating-point values, decimals and Bool: the
// status and the value each run leaves, without the ignore-errors flag (a
// failure leaves the destination as it was) and with it (the bound on the
// value's side, the cut value or zero).
#include "ConverterTestSupport.h"

#include "rtl/Bcd.h"
#include "rtl/StrUtils.h"

#include <array>
#include <cmath>
#include <limits>

using namespace convtest;

namespace {

using TDC = TDataConverters;

constexpr Int64 Sentinel = 0x5A5A5A5A5A5A5A5A;

// One conversion into an integer destination, read back as Int64 (the
// destination is the low bytes of a sentinel, so an untouched one shows).
struct IntCase {
    const char* name;
    TConvertProcedure fn;
    std::vector<Byte> source;
    TConvertStatus status;
    Int64 plain;   // the destination after the run without the flag
    Int64 flagged; // ... and with it
    int destSize;
};

template <class T>
std::vector<Byte> Src(T v)
{
    return BytesOf(v);
}

std::vector<Byte> Ext(long double v)
{
    std::vector<Byte> b(10);
    WriteExtended(v, b.data());
    return b;
}

std::vector<Byte> Fmt(const char16_t* text)
{
    const TBcd b = StrToBcd(text);
    return BytesOf(b);
}

Int64 RunInt(const IntCase& c, bool ignore)
{
    Int64 dest = Sentinel;
    const TConvertStatus st = c.fn(nullptr, c.source.data(), static_cast<Integer>(c.source.size()), 0, &dest, 0, 0,
                                   ignore);
    EXPECT_EQ(st, c.status) << c.name << (ignore ? " (flag)" : "");
    // Only the value's own bytes may change.
    if (c.destSize < 8) {
        EXPECT_EQ(static_cast<UInt64>(dest) >> (8 * c.destSize), static_cast<UInt64>(Sentinel) >> (8 * c.destSize))
            << c.name;
    }
    if (c.destSize == 8)
        return dest;
    // Sign-extend the destination's bytes for signed types; unsigned ones
    // are given as their plain value.
    const UInt64 mask = (UInt64(1) << (8 * c.destSize)) - 1;
    return static_cast<Int64>(static_cast<UInt64>(dest) & mask);
}

Int64 Narrow(Int64 v, int size) { return static_cast<Int64>(static_cast<UInt64>(v) & ((UInt64(1) << (8 * size)) - 1)); }

constexpr Int64 Untouched = Sentinel;

} // namespace

TEST(NumericConverters, IntoIntegerDestinations)
{
    const UInt64 two63 = UInt64(1) << 63;
    const IntCase cases[] = {
        // Narrowing: out of range clamps to the bound on the value's side.
        {"Int16 300 to Int8", &TDC::Int16ToInt8, Src<SmallInt>(300), csValueOutOfRange, Untouched, 127, 1},
        {"Int16 -300 to Int8", &TDC::Int16ToInt8, Src<SmallInt>(-300), csValueOutOfRange, Untouched, Narrow(-128, 1),
         1},
        {"Int32 -1 to UInt16", &TDC::Int32ToUInt16, Src<Integer>(-1), csValueOutOfRange, Untouched, 0, 2},
        {"Int64 5e9 to UInt32", &TDC::Int64ToUInt32, Src<Int64>(5000000000), csValueOutOfRange, Untouched,
         4294967295, 4},
        // UInt64 values of 2^63 and more are large, not negative.
        {"UInt64 2^63 to Int32", &TDC::UInt64ToInt32, Src<UInt64>(two63), csValueOutOfRange, Untouched, 2147483647, 4},
        {"UInt64 2^40 to Int32", &TDC::UInt64ToInt32, Src<UInt64>(UInt64(1) << 40), csValueOutOfRange, Untouched,
         2147483647, 4},
        {"UInt64 2^63 to Int64", &TDC::UInt64ToInt64, Src<UInt64>(two63), csValueOutOfRange, Untouched,
         std::numeric_limits<Int64>::max(), 8},
        {"UInt32 max to Int64", &TDC::UInt32ToInt64, Src<Cardinal>(4294967295u), csSuccess, 4294967295,
         4294967295, 8},
        {"Int8 -5 to Int32", &TDC::Int8ToInt32, Src<ShortInt>(-5), csSuccess, Narrow(-5, 4), Narrow(-5, 4), 4},
        {"Int64 -1 to UInt64", &TDC::Int64ToUInt64, Src<Int64>(-1), csValueOutOfRange, Untouched, 0, 8},
        // Floating point: a dropped fraction wins over a range status.
        {"Float 300.5 to Int8", &TDC::FloatToInt8, Src(300.5), csFractionTruncated, Untouched, 127, 1},
        {"Float 2.5 to Int32", &TDC::FloatToInt32, Src(2.5), csFractionTruncated, Untouched, 2, 4},
        {"Float -2.5 to Int32", &TDC::FloatToInt32, Src(-2.5), csFractionTruncated, Untouched, Narrow(-2, 4), 4},
        {"Float 1e10 to Int16", &TDC::FloatToInt16, Src(1e10), csValueOutOfRange, Untouched, 32767, 2},
        // Past the 64-bit range the bound is still the one on the value's side.
        {"Float 1e30 to Int16", &TDC::FloatToInt16, Src(1e30), csValueOutOfRange, Untouched, 32767, 2},
        {"Float -1e30 to Int16", &TDC::FloatToInt16, Src(-1e30), csValueOutOfRange, Untouched, Narrow(-32768, 2), 2},
        {"Float NaN to Int32", &TDC::FloatToInt32, Src(std::nan("")), csValueOutOfRange, Untouched, 0, 4},
        {"Float 1e19 to Int64", &TDC::FloatToInt64, Src(1e19), csValueOutOfRange, Untouched,
         std::numeric_limits<Int64>::max(), 8},
        {"Float 1.5e19 to UInt64", &TDC::FloatToUInt64, Src(1.5e19), csSuccess,
         static_cast<Int64>(15000000000000000000ULL), static_cast<Int64>(15000000000000000000ULL), 8},
        {"Float -0.5 to UInt64", &TDC::FloatToUInt64, Src(-0.5), csValueOutOfRange, Untouched, 0, 8},
        {"Float 1e20 to UInt64", &TDC::FloatToUInt64, Src(1e20), csValueOutOfRange, Untouched, -1, 8},
        {"Single -5 to UInt16", &TDC::SingleToUInt16, Src(-5.0f), csValueOutOfRange, Untouched, 0, 2},
        {"Single 40000 to UInt16", &TDC::SingleToUInt16, Src(40000.0f), csSuccess, 40000, 40000, 2},
        {"Extended 2^63 to UInt64", &TDC::ExtendedToUInt64, Ext(9223372036854775808.0L), csSuccess,
         static_cast<Int64>(two63), static_cast<Int64>(two63), 8},
        // Decimals.
        {"BCD -0.5 to Int8", &TDC::BCDToInt8, Src<Int64>(-5000), csFractionTruncated, Untouched, 0, 1},
        {"BCD 1000.7 to Int8", &TDC::BCDToInt8, Src<Int64>(10007000), csFractionTruncated, Untouched, 127, 1},
        {"BCD 12 to UInt16", &TDC::BCDToUInt16, Src<Int64>(120000), csSuccess, 12, 12, 2},
        {"BCD -1 to UInt64", &TDC::BCDToUInt64, Src<Int64>(-10000), csValueOutOfRange, Untouched, 0, 8},
        {"FMTBCD 12.5 to Int32", &TDC::FMTBCDToInt32, Fmt(u"12.5"), csFractionTruncated, Untouched, 12, 4},
        {"FMTBCD 70000 to Int16", &TDC::FMTBCDToInt16, Fmt(u"70000"), csValueOutOfRange, Untouched, 32767, 2},
        // A whole part beyond 64 bits is a status, not an error.
        {"FMTBCD 1e25 to Int64", &TDC::FMTBCDToInt64, Fmt(u"10000000000000000000000000"), csValueOutOfRange,
         Untouched, std::numeric_limits<Int64>::max(), 8},
        {"FMTBCD -1e25 to Int8", &TDC::FMTBCDToInt8, Fmt(u"-10000000000000000000000000"), csValueOutOfRange,
         Untouched, Narrow(-128, 1), 1},
        {"FMTBCD -1e25.5 to Int8", &TDC::FMTBCDToInt8, Fmt(u"-10000000000000000000000000.5"),
         csFractionTruncated, Untouched, Narrow(-128, 1), 1},
        {"FMTBCD -3 to UInt64", &TDC::FMTBCDToUInt64, Fmt(u"-3"), csValueOutOfRange, Untouched, 0, 8},
        {"FMTBCD 1e25 to UInt64", &TDC::FMTBCDToUInt64, Fmt(u"10000000000000000000000000"), csValueOutOfRange,
         Untouched, -1, 8},
        // Bool gives 1 or 0.
        {"Bool true to Int32", &TDC::BoolToInt32, Src<Word>(0xFFFF), csSuccess, 1, 1, 4},
        {"Bool 2 to UInt8", &TDC::BoolToUInt8, Src<Word>(2), csSuccess, 1, 1, 1},
    };
    for (const IntCase& c : cases) {
        const Int64 plain = RunInt(c, false);
        if (c.plain == Untouched)
            EXPECT_EQ(plain, c.destSize == 8 ? Sentinel : Narrow(Sentinel, c.destSize)) << c.name;
        else
            EXPECT_EQ(plain, c.plain) << c.name;
        EXPECT_EQ(RunInt(c, true), c.flagged) << c.name;
    }
}

TEST(NumericConverters, IntoFloatingPointAndBool)
{
    const UInt64 top = ~UInt64(0);
    auto f = Convert<double>(&TDC::UInt64ToFloat, top, false);
    EXPECT_EQ(f.status, csSuccess);
    EXPECT_EQ(f.value, 18446744073709551615.0);
    EXPECT_EQ(Convert<float>(&TDC::Int64ToSingle, Int64(16777217), false).value, 16777216.0f);

    // Into Single the magnitude is limited to 3.4e38.
    auto s = Convert<float>(&TDC::FloatToSingle, 1e39, false, 7.0f);
    EXPECT_EQ(s.status, csValueOutOfRange);
    EXPECT_EQ(s.value, 7.0f);
    EXPECT_EQ(Convert<float>(&TDC::FloatToSingle, -1e39, true).value, -3.4e38f);
    Byte ext[10];
    WriteExtended(0.1L, ext);
    EXPECT_EQ(Convert<double>(&TDC::ExtendedToFloat, ext, false).value, 0.1);
    EXPECT_EQ(Convert<double>(&TDC::BCDToFloat, Int64(-12345), false).value, -1.2345);
    const TBcd fmt = StrToBcd(u"-2.25");
    EXPECT_EQ(Convert<double>(&TDC::FMTBCDToFloat, fmt, false).value, -2.25);

    // Bool: non-zero is true, NaN is false; a decimal with a fraction
    // reports it and without the flag writes nothing.
    EXPECT_EQ(Convert<Word>(&TDC::Int32ToBool, Integer(-7), false).value, 0xFFFF);
    EXPECT_EQ(Convert<Word>(&TDC::FloatToBool, std::nan(""), false, Word(9)).value, 0);
    auto b = Convert<Word>(&TDC::BCDToBool, Int64(5000), false, Word(9));
    EXPECT_EQ(b.status, csFractionTruncated);
    EXPECT_EQ(b.value, 9);
    EXPECT_EQ(Convert<Word>(&TDC::BCDToBool, Int64(5000), true).value, 0); // 0.5 is false
    const TBcd twoHalf = StrToBcd(u"2.5");
    EXPECT_EQ(Convert<Word>(&TDC::FMTBCDToBool, twoHalf, true).value, 0xFFFF);
    EXPECT_EQ(Convert<Word>(&TDC::FMTBCDToBool, twoHalf, false).status, csFractionTruncated);
}

TEST(NumericConverters, IntoBCD)
{
    struct Case {
        const char* name;
        TConvertProcedure fn;
        std::vector<Byte> source;
        Integer destLen, destScale;
        TConvertStatus status;
        Int64 plain, flagged;
    };
    const Int64 maxRaw = 922337203685477LL * 10000;
    const Case cases[] = {
        {"Int64 over the BCD range", &TDC::Int64ToBCD, Src<Int64>(922337203685478), 0, 0, csValueOutOfRange,
         Sentinel, maxRaw},
        {"Int64 under the BCD range", &TDC::Int64ToBCD, Src<Int64>(-922337203685478), 0, 0, csValueOutOfRange,
         Sentinel, -maxRaw},
        {"UInt64 2^63", &TDC::UInt64ToBCD, Src<UInt64>(UInt64(1) << 63), 0, 0, csValueOutOfRange, Sentinel, maxRaw},
        {"Int32 at scale 2", &TDC::Int32ToBCD, Src<Integer>(5), 10, 2, csSuccess, 50000, 50000},
        {"Bool true", &TDC::BoolToBCD, Src<Word>(1), 0, 0, csSuccess, 10000, 10000},
        {"Float 1.23456789", &TDC::FloatToBCD, Src(1.23456789), 0, 0, csFractionTruncated, Sentinel, 12345},
        {"Float 1e15", &TDC::FloatToBCD, Src(1e15), 0, 0, csValueOutOfRange, Sentinel, maxRaw},
        // The fraction is rounded to eight places with ties to even: a tie
        // that rounds to a whole ten-thousandth loses nothing.
        {"Float tie rounding up to even", &TDC::FloatToBCD, Src(0.048599995), 0, 0, csSuccess, 486, 486},
        {"Float tie rounding down to even", &TDC::FloatToBCD, Src(0.013900005), 0, 0, csSuccess, 139, 139},
        {"BCD at a smaller scale", &TDC::BCDToBCD, Src<Int64>(12345), 10, 2, csInvalidValueScale, Sentinel, 12300},
        {"BCD negative at a smaller scale", &TDC::BCDToBCD, Src<Int64>(-12345), 10, 2, csInvalidValueScale,
         Sentinel, -12300},
        {"FMTBCD 1.5", &TDC::FMTBCDToBCD, Fmt(u"1.5"), 0, 0, csSuccess, 15000, 15000},
        {"FMTBCD 1.23456", &TDC::FMTBCDToBCD, Fmt(u"1.23456"), 0, 0, csFractionTruncated, Sentinel, 12345},
        {"FMTBCD -0.0001", &TDC::FMTBCDToBCD, Fmt(u"-0.0001"), 0, 0, csSuccess, -1, -1},
        {"FMTBCD 1e20", &TDC::FMTBCDToBCD, Fmt(u"100000000000000000000"), 0, 0, csValueOutOfRange, Sentinel,
         maxRaw},
        {"FMTBCD -1e20", &TDC::FMTBCDToBCD, Fmt(u"-100000000000000000000"), 0, 0, csValueOutOfRange, Sentinel,
         -maxRaw},
        {"Text 2.5 at scale 0", &TDC::WStrToBCD, {'2', 0, '.', 0, '5', 0, 0, 0}, 4, 0, csInvalidValueScale,
         Sentinel, 20000},
    };
    for (const Case& c : cases)
        for (bool ignore : {false, true}) {
            Int64 dest = Sentinel;
            EXPECT_EQ(c.fn(nullptr, c.source.data(), static_cast<Integer>(c.source.size()), 0, &dest, c.destLen,
                           c.destScale, ignore),
                      c.status)
                << c.name;
            EXPECT_EQ(dest, ignore ? c.flagged : c.plain) << c.name << (ignore ? " (flag)" : "");
        }
}

TEST(NumericConverters, IntoFMTBCD)
{
    struct Case {
        const char* name;
        TConvertProcedure fn;
        std::vector<Byte> source;
        Integer destLen, destScale;
        TConvertStatus status;
        const char16_t* flagged; // the value under the flag; also without it when status is 0
    };
    const Case cases[] = {
        {"Int32 12345 into 3 digits", &TDC::Int32ToFMTBCD, Src<Integer>(12345), 3, 0, csValueOutOfRange, u"999"},
        {"Int32 -12345 into 3 digits", &TDC::Int32ToFMTBCD, Src<Integer>(-12345), 3, 0, csValueOutOfRange,
         u"-999"},
        {"UInt64 max", &TDC::UInt64ToFMTBCD, Src<UInt64>(~UInt64(0)), 0, 0, csSuccess, u"18446744073709551615"},
        {"Bool true", &TDC::BoolToFMTBCD, Src<Word>(0xFFFF), 0, 0, csSuccess, u"1"},
        {"Float 1e300 has no decimal text", &TDC::FloatToFMTBCD, Src(1e300), 0, 0, csValueOutOfRange, u"0"},
        {"Single 0.1 keeps its widened digits", &TDC::SingleToFMTBCD, Src(0.1f), 0, 0, csSuccess,
         u"0.100000001490116"},
        {"BCD 12.34 at 1 place", &TDC::BCDToFMTBCD, Src<Int64>(123400), 10, 1, csInvalidValueScale, u"12.3"},
        {"BCD 0.0005", &TDC::BCDToFMTBCD, Src<Int64>(5), 0, 0, csSuccess, u"0.0005"},
        {"BCD -7", &TDC::BCDToFMTBCD, Src<Int64>(-70000), 0, 0, csSuccess, u"-7"},
        {"FMTBCD 123.456 into 5,2", &TDC::FMTBCDToFMTBCD, Fmt(u"123.456"), 5, 2, csInvalidValueScale, u"123.45"},
        {"FMTBCD -123.4 into 3,1", &TDC::FMTBCDToFMTBCD, Fmt(u"-123.4"), 3, 1, csValueOutOfRange, u"-99.9"},
    };
    TFormatSettingsScope invariant{TFormatSettings::Invariant()};
    for (const Case& c : cases) {
        TBcd dest = StrToBcd(u"42");
        const TBcd before = dest;
        EXPECT_EQ(c.fn(nullptr, c.source.data(), static_cast<Integer>(c.source.size()), 0, &dest, c.destLen,
                       c.destScale, false),
                  c.status)
            << c.name;
        if (c.status != csSuccess)
            EXPECT_EQ(BytesOf(dest), BytesOf(before)) << c.name;
        else
            EXPECT_EQ(BcdToStr(dest), c.flagged) << c.name;
        EXPECT_EQ(c.fn(nullptr, c.source.data(), static_cast<Integer>(c.source.size()), 0, &dest, c.destLen,
                       c.destScale, true),
                  c.status)
            << c.name;
        EXPECT_EQ(BcdToStr(dest), c.flagged) << c.name;
    }
}

class NumericToText : public InvariantTexts {};

TEST_F(NumericToText, TextDestinations)
{
    // Integer text: too long answers 12 and, only under the flag, the cut text.
    char a[8];
    std::memcpy(a, "zzzzzzz", 8);
    const ShortInt minus5 = -5;
    EXPECT_EQ(TDC::Int8ToAStr(&heap, &minus5, 1, 0, a, 1, 0, false), csValueOverflow);
    EXPECT_STREQ(a, "zzzzzzz");
    EXPECT_EQ(TDC::Int8ToAStr(&heap, &minus5, 1, 0, a, 1, 0, true), csValueOverflow);
    EXPECT_STREQ(a, "-");

    char big[24];
    const UInt64 top = ~UInt64(0);
    EXPECT_EQ(TDC::UInt64ToAStr(&heap, &top, 8, 0, big, 20, 0, false), csSuccess);
    EXPECT_STREQ(big, "18446744073709551615");
    const Integer minInt = std::numeric_limits<Integer>::min();
    Char w[16];
    EXPECT_EQ(TDC::Int32ToWStr(&heap, &minInt, 4, 0, w, 11, 0, false), csSuccess);
    EXPECT_EQ(String(w), u"-2147483648");
    void* cell = nullptr;
    const SmallInt minus300 = -300;
    EXPECT_EQ(TDC::Int16ToExtWStr(&heap, &minus300, 2, 0, &cell, 4, 0, false), csSuccess);
    EXPECT_EQ(String(static_cast<const Char*>(cell)), u"-300");
    heap.DisposeBuf(cell);
    cell = nullptr;
    const Cardinal u32 = 4000000000u;
    EXPECT_EQ(TDC::UInt32ToExtAStr(&heap, &u32, 4, 0, &cell, 10, 0, false), csSuccess);
    EXPECT_STREQ(static_cast<const char*>(cell), "4000000000");
    heap.DisposeBuf(cell);

    // Number texts: only fraction digits lost is 14, more is 12.
    const double d = 123.456;
    std::memcpy(a, "zzzzzzz", 8);
    EXPECT_EQ(TDC::FloatToAStr(&heap, &d, 8, 0, a, 5, 0, false), csFractionTruncated);
    EXPECT_STREQ(a, "zzzzzzz");
    EXPECT_EQ(TDC::FloatToAStr(&heap, &d, 8, 0, a, 5, 0, true), csFractionTruncated);
    EXPECT_STREQ(a, "123.4");
    EXPECT_EQ(TDC::FloatToAStr(&heap, &d, 8, 0, a, 2, 0, false), csValueOverflow);
    const Int64 bcd = -15000;
    EXPECT_EQ(TDC::BCDToWStr(&heap, &bcd, 8, 0, w, 10, 0, false), csSuccess);
    EXPECT_EQ(String(w), u"-1.5");
    const TBcd fmt = StrToBcd(u"-0.25");
    EXPECT_EQ(TDC::FMTBCDToAStr(&heap, &fmt, 34, 0, a, 7, 0, false), csSuccess);
    EXPECT_STREQ(a, "-0.25");

    // Bool: "True" / "False", cut only under the flag.
    const Word t = 0xFFFF;
    std::memcpy(a, "zzzzzzz", 8);
    EXPECT_EQ(TDC::BoolToAStr(&heap, &t, 2, 0, a, 3, 0, false), csValueOverflow);
    EXPECT_STREQ(a, "zzzzzzz");
    EXPECT_EQ(TDC::BoolToAStr(&heap, &t, 2, 0, a, 3, 0, true), csValueOverflow);
    EXPECT_STREQ(a, "Tru");
}

TEST(NumericConverters, ByteStringAndBlobDestinations)
{
    const Integer v = 0x04030201;
    std::array<Byte, 6> bytes;
    bytes.fill(0xEE);
    EXPECT_EQ(TDC::Int32ToBytes(nullptr, &v, 4, 0, bytes.data(), 6, 0, false), csSuccess);
    EXPECT_EQ(bytes, (std::array<Byte, 6>{1, 2, 3, 4, 0, 0}));
    bytes.fill(0xEE);
    EXPECT_EQ(TDC::Int32ToBytes(nullptr, &v, 4, 0, bytes.data(), 2, 0, false), csBinaryTruncated);
    EXPECT_EQ(bytes[0], 0xEE);
    EXPECT_EQ(TDC::Int32ToBytes(nullptr, &v, 4, 0, bytes.data(), 2, 0, true), csBinaryTruncated);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(bytes[2], 0xEE);

    // Bool as bytes is the 16-bit value 1, not the stored pattern.
    const Word t = 0xFFFF;
    bytes.fill(0xEE);
    EXPECT_EQ(TDC::BoolToBytes(nullptr, &t, 2, 0, bytes.data(), 4, 0, false), csSuccess);
    EXPECT_EQ(bytes, (std::array<Byte, 6>{1, 0, 0, 0, 0xEE, 0xEE}));

    Byte var[16] = {};
    Byte ext[10];
    WriteExtended(-2.5L, ext);
    EXPECT_EQ(TDC::ExtendedToVarBytes(nullptr, ext, 10, 0, var, 10, 0, false), csSuccess);
    EXPECT_EQ(ReadValue<SmallInt>(var), 10);
    EXPECT_EQ(std::memcmp(var + 2, ext, 10), 0);

    TStringHeap heap;
    void* cell = nullptr;
    const TBcd fmt = StrToBcd(u"3.5");
    EXPECT_EQ(TDC::FMTBCDToExtVarBytes(&heap, &fmt, 34, 0, &cell, 33, 0, false), csBinaryTruncated);
    EXPECT_EQ(cell, nullptr);
    EXPECT_EQ(TDC::FMTBCDToExtVarBytes(&heap, &fmt, 34, 0, &cell, 34, 0, false), csSuccess);
    EXPECT_EQ(ReadValue<SmallInt>(cell), 34);
    heap.DisposeBuf(cell);

    const Int64 i64 = 0x0807060504030201;
    BlobCell blob;
    EXPECT_EQ(TDC::Int64ToBlob(nullptr, &i64, 8, 0, &blob.cell, 0, 0, false), csSuccess);
    EXPECT_EQ(blob.Bytes(), (TBytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(TDC::Int64ToBlob(nullptr, &i64, 8, 0, &blob.cell, 4, 0, false), csBinaryTruncated);
    EXPECT_EQ(blob.Bytes().size(), 8u);
    EXPECT_EQ(TDC::Int64ToBlob(nullptr, &i64, 8, 0, &blob.cell, 4, 0, true), csBinaryTruncated);
    EXPECT_EQ(blob.Bytes(), (TBytes{1, 2, 3, 4}));
}

TEST(NumericConverters, CopyFunctionsMoveTheValueUnchanged)
{
    const Int64 v = 0x0102030405060708;
    Int64 d = 0;
    EXPECT_EQ(TDC::CopyInt64(nullptr, &v, 8, 0, &d, 0, 0, false), csSuccess);
    EXPECT_EQ(d, v);
    d = 0;
    EXPECT_EQ(TDC::CopyInt16(nullptr, &v, 8, 0, &d, 0, 0, false), csSuccess);
    EXPECT_EQ(d, 0x0708);
    void* p = &d;
    void* q = nullptr;
    EXPECT_EQ(TDC::CopyPtr(nullptr, &p, 0, 0, &q, 0, 0, false), csSuccess);
    EXPECT_EQ(q, p);
}

// Number columns shown as text take a short way to the general number text;
// it must be the very text the runtime's FloatToStr gives, in every
// magnitude (both layouts) and with any decimal separator.
TEST(NumericConverters, FloatTextIsTheRuntimesGeneralText)
{
    TFormatSettings comma = TFormatSettings::Invariant();
    comma.DecimalSeparator = u',';
    for (const TFormatSettings& fs : {TFormatSettings::Invariant(), comma}) {
        TFormatSettingsScope scope{fs};
        UInt64 x = 0x9E3779B97F4A7C15;
        std::vector<double> values = {0.0, -0.0, 1e15, 999999999999999.0, 1e-4, 9.99999999999999e-5, 0.5, -1e-3,
                                      123456789012345.6, 0.1, 1.0 / 3, std::nan(""), INFINITY, 5e-324};
        for (int i = 0; i < 20000; ++i) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            const double mantissa = static_cast<double>(x >> 11) / static_cast<double>(UInt64(1) << 53);
            values.push_back((x & 1 ? -1 : 1) * std::ldexp(mantissa, static_cast<int>(x % 120) - 60));
        }
        for (double v : values) {
            Char w[40];
            EXPECT_EQ(TDC::FloatToWStr(nullptr, &v, 8, 0, w, 39, 0, false), csSuccess);
            ASSERT_EQ(String(w), FloatToStr(v, fs)) << v;
            const float f = static_cast<float>(v);
            char a[40];
            TDC::SingleToAStr(nullptr, &f, 4, 0, a, 39, 0, false);
            ASSERT_EQ(String(a, a + std::strlen(a)), FloatToStr(static_cast<double>(f), fs)) << f;
        }
    }
}
