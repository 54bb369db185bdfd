#include "rtl/Currency.h"
#include "rtl/Exceptions.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <limits>

// The binary doubles of these literals lie a little above or below the decimal
// tie; the conversion rounds their exact value, so only true ties go to even.
TEST(VariantCurrency, DoubleRoundsItsExactBinaryValue)
{
    struct Case {
        double value;
        Int64 scaled;
    } cases[] = {
        {1.23455, 12346},   // binary 1.2345500000000000362... is above the tie
        {1.23445, 12345},   // binary 1.2344500000000000472...: above, so not to even 12344
        {2.00025, 20002},   // binary 2.0002499999999998614...: below
        {0.00015, 1},       // binary 0.000149999999999999987...: below
        {0.00005, 1},       // above
        {-1.23455, -12346},
        {0.03125, 312},     // exactly 312.5 ten-thousandths: to even
        {0.09375, 938},     // exactly 937.5: to even
        {922337203685477.0, 9223372036854770000},
        {0.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Currency::FromDouble(c.value).GetScaled(), c.scaled);
        Currency t;
        ASSERT_TRUE(TryFloatToCurr(c.value, t));
        EXPECT_EQ(t.GetScaled(), c.scaled);
    }
    Currency t;
    EXPECT_FALSE(TryFloatToCurr(1e15, t));
    EXPECT_THROW(Currency::FromDouble(1e20), EOverflow);
    EXPECT_THROW(Currency::FromDouble(-std::numeric_limits<double>::infinity()), EOverflow);
    EXPECT_THROW(Currency::FromDouble(std::numeric_limits<double>::quiet_NaN()), EInvalidOp);
}

TEST(VariantCurrency, TextRoundsItsDecimalValueHalvesToEven)
{
    struct Case {
        const char* text;
        Int64 scaled;
    } cases[] = {
        {"1.23455", 12346},  {"1.23445", 12344}, {"1.234451", 12345},  {"-0.00005", 0},
        {"0.00015", 2},      {" 12.5 ", 125000}, {"1e3", 10000000},    {"-1.5E-2", -150},
        {"922337203685477.5807", INT64_MAX},     {"-922337203685477.5808", INT64_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Currency v;
        ASSERT_TRUE(TryStrToCurr(U(c.text), v, TFormatSettings::Invariant()));
        EXPECT_EQ(v.GetScaled(), c.scaled);
    }
    Currency v;
    for (const char* bad : {"", "abc", "1.2.3", "922337203685477.5808", "1e20", "1,5"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(TryStrToCurr(U(bad), v, TFormatSettings::Invariant()));
    }
    try {
        StrToCurr(u"12x", TFormatSettings::Invariant());
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.GetMessage(), u"'12x' is not a valid floating point value");
    }
}

TEST(VariantCurrency, TextHasNoTrailingZeros)
{
    struct Case {
        Int64 scaled;
        const char* text;
    } cases[] = {
        {12345, "1.2345"}, {15000, "1.5"}, {-1, "-0.0001"}, {1000000, "100"}, {0, "0"},
        {INT64_MIN, "-922337203685477.5808"}, {INT64_MAX, "922337203685477.5807"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CurrToStr(Currency::FromScaled(c.scaled), TFormatSettings::Invariant()), U(c.text));
    }
    TFormatSettings fs;
    fs.DecimalSeparator = u',';
    EXPECT_EQ(CurrToStr(Currency::FromScaled(-15000), fs), u"-1,5");
    EXPECT_EQ(StrToCurr(u"-1,5", fs).GetScaled(), -15000);
}

TEST(VariantCurrency, ArithmeticRoundsAndChecksRange)
{
    auto C = [](Int64 scaled) { return Currency::FromScaled(scaled); };
    EXPECT_EQ((C(15000) * C(15000)).GetScaled(), 22500);
    EXPECT_EQ((C(10000) / C(30000)).GetScaled(), 3333);
    EXPECT_EQ((C(20000) / C(30000)).GetScaled(), 6667);
    EXPECT_EQ((C(1) * C(5000)).GetScaled(), 0); // 0.00005: tie to even 0
    EXPECT_EQ((C(3) * C(5000)).GetScaled(), 2); // 0.00015: tie to even 0.0002
    EXPECT_EQ((C(-15000) + C(5000)).GetScaled(), -10000);
    EXPECT_TRUE(C(1) < C(2));
    EXPECT_EQ(C(25000).Round(), 2);
    EXPECT_EQ(C(35000).Round(), 4);
    EXPECT_EQ(C(-29999).Trunc(), -2);
    EXPECT_EQ(Currency::FromInt64(-922337203685477).GetScaled(), -9223372036854770000);

    EXPECT_THROW(C(INT64_MAX) + C(1), EOverflow);
    EXPECT_THROW(-C(INT64_MIN), EOverflow);
    EXPECT_THROW(C(INT64_MAX) * C(20000), EOverflow);
    EXPECT_THROW(Currency::FromInt64(922337203685478), EOverflow);
    EXPECT_THROW(C(10000) / C(0), EZeroDivide);
}

TEST(VariantCurrency, FormattedTextIsExact)
{
    TFormatSettings fs = TFormatSettings::Invariant();
    struct Case {
        Int64 scaled;
        TFloatFormat format;
        int digits;
        const char* text;
    } cases[] = {
        {12345, ffFixed, 2, "1.23"},
        {12350, ffFixed, 2, "1.24"},   // a half goes away from zero
        {-12350, ffFixed, 2, "-1.24"},
        {-49, ffFixed, 2, "0.00"},     // rounds to zero: no sign
        {12345, ffFixed, 6, "1.234500"},
        {99995, ffFixed, 0, "10"},
        {INT64_MAX, ffNumber, 4, "922,337,203,685,477.5807"}, // beyond a double's digits
        {12345678900, ffNumber, 2, "1,234,567.89"},
        {12345678900, ffCurrency, 2, "$1,234,567.89"},
        {-15000, ffCurrency, 2, "-$1.50"},
        {15000, ffGeneral, 2, "1.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CurrToStrF(Currency::FromScaled(c.scaled), c.format, c.digits, fs), U(c.text));
    }
    fs.NegCurrFormat = 8;
    fs.CurrencyString = u"kr";
    EXPECT_EQ(CurrToStrF(Currency::FromScaled(-15000), ffCurrency, 2, fs), u"-1.50 kr");
}
