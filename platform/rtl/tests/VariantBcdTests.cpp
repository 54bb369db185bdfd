#include "rtl/Bcd.h"
#include "rtl/Exceptions.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

TBcd B(const char* s) { return StrToBcd(U(s), TFormatSettings::Invariant()); }
std::string S(const TBcd& b) { return StringToUTF8(BcdToStr(b, TFormatSettings::Invariant())); }

} // namespace

TEST(VariantBcd, TextRoundTrips)
{
    for (const char* s : {"-123.456", "0.00001", "0", "1", "-0.5", "12.5", "1234567890123456789012345678901234567890",
                          "0.000000000000000000000000000001", "-99999999999999999999999999999999.99999999999999999999999999999999"}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(S(B(s)), s);
    }
}

TEST(VariantBcd, RecordLayoutIsPackedNibblesWithSignAndPlaces)
{
    TBcd b = B("-12.345");
    EXPECT_EQ(b.Precision, 5);
    EXPECT_EQ(b.SignSpecialPlaces, 0x80 | 3);
    EXPECT_EQ(b.Fraction[0], 0x12);
    EXPECT_EQ(b.Fraction[1], 0x34);
    EXPECT_EQ(b.Fraction[2], 0x50);
    EXPECT_EQ(b.Fraction[3], 0x00);
    EXPECT_TRUE(IsBcdNegative(b));
}

TEST(VariantBcd, MorePlacesThanDigitsMeanLeadingFractionZeros)
{
    // Three digits 123 with four places: 0.0123.
    TBcd b{3, 4, {0x12, 0x30}};
    EXPECT_EQ(S(b), "0.0123");
    EXPECT_EQ(BcdPrecision(b), 4);
    EXPECT_EQ(BcdCompare(b, B("0.0123")), 0);
    TBcd out;
    ASSERT_TRUE(NormalizeBcd(b, out, 5, 3));
    EXPECT_EQ(S(out), "0.012");
    EXPECT_EQ(BcdToDouble(b), 0.0123);

    // Such records take part in arithmetic like any other.
    TBcd r;
    BcdMultiply(b, b, r);
    EXPECT_EQ(S(r), "0.00015129");
    BcdAdd(b, B("1"), r);
    EXPECT_EQ(S(r), "1.0123");
    TBcd tiny{1, 63, {0x10}}; // 1E-63
    BcdMultiply(tiny, tiny, r);
    EXPECT_EQ(S(r), "0");
    BcdDivide(tiny, B("0.5"), r);
    EXPECT_EQ(S(r), "0." + std::string(62, '0') + "2");
}

TEST(VariantBcd, TextKeepsPlacesButDropsLeadingZeros)
{
    struct Case {
        const char* text;
        int precision, scale;
        const char* shown;
    } cases[] = {
        {"0012.50", 4, 2, "12.5"}, {"0.00001", 5, 5, "0.00001"}, {"-0.00", 2, 2, "0"}, {"+7", 1, 0, "7"},
        {" 3.25 ", 3, 2, "3.25"},  {"0", 1, 0, "0"},              {".5", 1, 1, "0.5"}, {"100", 3, 0, "100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TBcd b = B(c.text);
        EXPECT_EQ(BcdPrecision(b), c.precision);
        EXPECT_EQ(BcdScale(b), c.scale);
        EXPECT_EQ(S(b), c.shown);
        EXPECT_FALSE(IsBcdNegative(b) && S(b) == "0");
    }
}

TEST(VariantBcd, BadTextAndOverflowRaiseTheRuntimeErrors)
{
    TBcd b;
    for (const char* s : {"", " ", "abc", "1.2.3", "1e5", "--1", "1-", "1,5", "$1"}) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(TryStrToBcd(U(s), b, TFormatSettings::Invariant()));
    }
    try {
        B("12x");
        FAIL();
    } catch (const EBcdException& e) {
        EXPECT_EQ(e.GetMessage(), u"'12x' is not a valid BCD value");
    }
    std::string tooLong(65, '9');
    EXPECT_FALSE(TryStrToBcd(U(tooLong), b, TFormatSettings::Invariant()));
    try {
        B(tooLong.c_str());
        FAIL();
    } catch (const EBcdOverflowException& e) {
        EXPECT_EQ(e.GetMessage(), u"BCD overflow");
    }
    // Sixty-four whole digits fit; fraction digits beyond the room are cut.
    std::string full(64, '9');
    EXPECT_EQ(S(B((full + ".99").c_str())), full);
}

TEST(VariantBcd, DecimalSeparatorComesFromFormatSettings)
{
    TFormatSettings fs;
    fs.DecimalSeparator = u',';
    TBcd b;
    ASSERT_TRUE(TryStrToBcd(u"-1,25", b, fs));
    EXPECT_EQ(BcdToStr(b, fs), u"-1,25");
    EXPECT_FALSE(TryStrToBcd(u"1.25", b, fs));
}

TEST(VariantBcd, NormalizeCutsSurplusPlacesAndRefusesWholeOverflow)
{
    struct Case {
        const char* in;
        int precision, places;
        bool ok;
        const char* out;
    } cases[] = {
        {"123.456", 5, 2, true, "123.45"},   {"-123.456", 5, 2, true, "-123.45"}, {"123.456", 10, 4, true, "123.456"},
        {"123.456", 4, 2, false, nullptr},   {"123.456", 3, 0, true, "123"},      {"0.999", 2, 1, true, "0.9"},
        {"-0.001", 3, 2, true, "0"},         {"99", 2, 0, true, "99"},            {"100", 2, 0, false, nullptr},
        {"1", 0, 0, false, nullptr},         {"1", 65, 2, false, nullptr},        {"1", 2, 3, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " to " + std::to_string(c.precision) + "," + std::to_string(c.places));
        TBcd out = B("7");
        ASSERT_EQ(NormalizeBcd(B(c.in), out, Word(c.precision), Word(c.places)), c.ok);
        if (!c.ok) {
            EXPECT_EQ(S(out), "7"); // untouched
            continue;
        }
        EXPECT_EQ(S(out), c.out);
        EXPECT_EQ(out.Precision, c.precision);
        EXPECT_EQ(BcdScale(out), c.places);
    }
    // The whole part is padded with leading zeros up to the precision.
    TBcd out;
    ASSERT_TRUE(NormalizeBcd(B("1.5"), out, 4, 2));
    EXPECT_EQ(out.Fraction[0], 0x01);
    EXPECT_EQ(out.Fraction[1], 0x50);
}

TEST(VariantBcd, DoublesThatAreExactSurviveTheRoundTrip)
{
    for (double d : {0.5, -1234.25, 1e15, 123456789012345.0, 0.001, 0.1, -7.0, 0.0, 2.5e-10}) {
        SCOPED_TRACE(d);
        EXPECT_EQ(BcdToDouble(DoubleToBcd(d)), d);
    }
    // The decimal form is that of 15 significant digits.
    EXPECT_EQ(S(DoubleToBcd(0.1)), "0.1");
    EXPECT_EQ(S(DoubleToBcd(1.0 / 3.0)), "0.333333333333333");
    EXPECT_EQ(BcdToDouble(B("-123.456")), -123.456);
    EXPECT_THROW(DoubleToBcd(std::numeric_limits<double>::quiet_NaN()), EBcdException);
    EXPECT_THROW(DoubleToBcd(1e300), EBcdOverflowException);
}

TEST(VariantBcd, CurrencyAndWholeNumberConversions)
{
    TBcd b;
    ASSERT_TRUE(CurrToBCD(Currency::FromScaled(12345), b));
    EXPECT_EQ(S(b), "1.2345");
    EXPECT_EQ(b.Precision, 32);
    EXPECT_EQ(BcdScale(b), 4);
    ASSERT_TRUE(CurrToBCD(Currency::FromScaled(-12399), b, 5, 2));
    EXPECT_EQ(S(b), "-1.23");
    EXPECT_FALSE(CurrToBCD(Currency::FromInt64(1000), b, 4, 2));

    struct Case {
        const char* text;
        Int64 scaled;
    } curr[] = {{"1.23455", 12346}, {"1.23445", 12344}, {"-1.234451", -12345}, {"922337203685477.5807", INT64_MAX}};
    for (const Case& c : curr) {
        SCOPED_TRACE(c.text);
        Currency v;
        ASSERT_TRUE(BCDToCurr(B(c.text), v));
        EXPECT_EQ(v.GetScaled(), c.scaled);
    }
    Currency v;
    EXPECT_FALSE(BCDToCurr(B("922337203685477.5808"), v));

    EXPECT_EQ(S(IntegerToBcd(-42)), "-42");
    EXPECT_EQ(S(IntegerToBcd(INT64_MIN)), "-9223372036854775808");
    struct Rounding {
        const char* text;
        Int64 rounded, truncated;
    } rounding[] = {{"2.5", 2, 2}, {"3.5", 4, 3}, {"-2.5", -2, -2}, {"2.9", 3, 2}, {"-2.9", -3, -2}, {"0.4", 0, 0}};
    for (const Rounding& r : rounding) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(BcdToInt64(B(r.text)), r.rounded);
        EXPECT_EQ(BcdToInt64(B(r.text), true), r.truncated);
    }
    EXPECT_THROW(BcdToInteger(B("3000000000")), EBcdOverflowException);
    EXPECT_THROW(BcdToInt64(B("9223372036854775808")), EBcdOverflowException);
    EXPECT_EQ(BcdToInt64(B("-9223372036854775808")), INT64_MIN);
}

TEST(VariantBcd, CompareByValue)
{
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"1.50", "1.5", 0},          {"-1", "0.5", -1}, {"0.001", "0", 1}, {"-0.001", "-0.0001", -1},
        {"100", "99.999", 1},        {"-0", "0.00", 0}, {"12", "0012", 0}, {"-5", "-50", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(BcdCompare(B(c.a), B(c.b)), c.expected);
        EXPECT_EQ(BcdCompare(B(c.b), B(c.a)), -c.expected);
    }
    EXPECT_EQ(BcdCompare(NullBcd, B("0")), 0);
}

TEST(VariantBcd, ArithmeticIsExact)
{
    TBcd r;
    BcdAdd(B("0.1"), B("0.2"), r);
    EXPECT_EQ(S(r), "0.3");
    BcdAdd(B("-5.25"), B("2"), r);
    EXPECT_EQ(S(r), "-3.25");
    BcdSubtract(B("1"), B("0.001"), r);
    EXPECT_EQ(S(r), "0.999");
    BcdSubtract(B("2"), B("2.00"), r);
    EXPECT_EQ(S(r), "0");
    EXPECT_FALSE(IsBcdNegative(r));
    BcdMultiply(B("1.5"), B("-2.25"), r);
    EXPECT_EQ(S(r), "-3.375");
    BcdDivide(B("1"), B("4"), r);
    EXPECT_EQ(S(r), "0.25");
    BcdDivide(B("-10"), B("0.5"), r);
    EXPECT_EQ(S(r), "-20");
    BcdDivide(B("1"), B("3"), r);
    EXPECT_EQ(S(r), "0." + std::string(63, '3'));
    BcdDivide(B("2"), B("3"), r);
    EXPECT_EQ(S(r).substr(0, 8), "0.666666"); // cut, not rounded
    EXPECT_EQ(S(r).back(), '6');
    EXPECT_THROW(BcdDivide(B("1"), B("0.00"), r), EDivByZero);

    std::string big = "1" + std::string(63, '0');
    BcdMultiply(B(big.c_str()), B("9"), r);
    EXPECT_EQ(S(r), "9" + std::string(63, '0'));
    EXPECT_THROW(BcdMultiply(B(big.c_str()), B("10"), r), EBcdOverflowException);
    EXPECT_THROW(BcdAdd(B(std::string(64, '9').c_str()), B("1"), r), EBcdOverflowException);
}
