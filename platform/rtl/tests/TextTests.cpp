#include "rtl/Exceptions.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <limits>

namespace {

TFormatSettings TextCommaDecimal()
{
    TFormatSettings fs;
    fs.DecimalSeparator = u',';
    fs.ThousandSeparator = u'.';
    return fs;
}

std::string Utf8(const String& s) { return StringToUTF8(s); }

} // namespace

// ---- Integers ---------------------------------------------------------------

TEST(IntegerText, ToText)
{
    EXPECT_EQ(IntToStr(0), u"0");
    EXPECT_EQ(IntToStr(std::numeric_limits<Int64>::min()), u"-9223372036854775808");
    EXPECT_EQ(UIntToStr(std::numeric_limits<UInt64>::max()), u"18446744073709551615");
    EXPECT_EQ(IntToHex(255, 4), u"00FF");
    EXPECT_EQ(IntToHex(0x1234, 2), u"1234");
    EXPECT_EQ(IntToHex(-1, 2), u"FFFFFFFF");
    EXPECT_EQ(IntToHex(Int64{-1}, 1), u"FFFFFFFFFFFFFFFF");
    EXPECT_EQ(IntToHex(-1LL, 1), u"FFFFFFFFFFFFFFFF");
    EXPECT_EQ(IntToHex(SmallInt{-1}, 1), u"FFFF");
    EXPECT_EQ(IntToHex(Byte{10}, 2), u"0A");
    EXPECT_EQ(IntToHex(std::size_t{255}, 1), u"FF");
}

TEST(IntegerText, ParseEdges)
{
    struct Row {
        const char16_t* text;
        bool ok;
        Integer value;
    };
    const Row rows[] = {
        {u"0", true, 0},
        {u"2147483647", true, 2147483647},
        {u"-2147483648", true, std::numeric_limits<Integer>::min()},
        {u"2147483648", false, 0},
        {u"-2147483649", false, 0},
        {u"99999999999999999999", false, 0},
        {u"+7", true, 7},
        {u" 12", true, 12},
        {u"12 ", false, 0},
        {u"1 2", false, 0},
        {u"", false, 0},
        {u"-", false, 0},
        {u"1a", false, 0},
        {u"1.0", false, 0},
        {u"$FF", true, 255},
        {u"$ff", true, 255},
        {u"0x1F", true, 31},
        {u"0X1f", true, 31},
        {u"x10", true, 16},
        {u"-$10", true, -16},
        {u"$", false, 0},
        {u"0x", false, 0},
        {u"$FFFFFFFF", true, -1},
        {u"$100000000", false, 0},
        {u"$G", false, 0},
        {u"\uFF11\uFF12", false, 0}, // full-width digits are not digits here
    };
    for (const auto& r : rows) {
        Integer v = -99;
        EXPECT_EQ(TryStrToInt(r.text, v), r.ok) << Utf8(r.text);
        if (r.ok) {
            EXPECT_EQ(v, r.value) << Utf8(r.text);
        }
        EXPECT_EQ(StrToIntDef(r.text, -99), r.ok ? r.value : -99) << Utf8(r.text);
    }

    Int64 v64 = 0;
    EXPECT_TRUE(TryStrToInt64(u"9223372036854775807", v64));
    EXPECT_EQ(v64, std::numeric_limits<Int64>::max());
    EXPECT_TRUE(TryStrToInt64(u"-9223372036854775808", v64));
    EXPECT_EQ(v64, std::numeric_limits<Int64>::min());
    EXPECT_FALSE(TryStrToInt64(u"9223372036854775808", v64));
    EXPECT_TRUE(TryStrToInt64(u"2147483648", v64));
    EXPECT_EQ(v64, 2147483648LL);
    EXPECT_TRUE(TryStrToInt64(u"$FFFFFFFFFFFFFFFF", v64));
    EXPECT_EQ(v64, -1);
    EXPECT_EQ(StrToInt64Def(u"x", 5), 5);
}

TEST(IntegerText, ErrorsNameTheText)
{
    try {
        StrToInt(u"2147483648");
        FAIL() << "no error";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.GetMessage(), u"'2147483648' is not a valid integer value");
    }
    EXPECT_THROW(StrToInt64(u"abc"), EConvertError);
}

// ---- Floating point ---------------------------------------------------------

TEST(FloatText, GeneralFormat)
{
    struct Row {
        double value;
        const char16_t* text;
    };
    const Row rows[] = {
        {0.0, u"0"},
        {-0.0, u"0"},
        {1.5, u"1.5"},
        {-1.5, u"-1.5"},
        {0.1, u"0.1"},
        {double(0.1f), u"0.100000001490116"}, // a widened Single shows the widening
        {0.1 + 0.2, u"0.3"},
        {1.0 / 3, u"0.333333333333333"},
        {2.0 / 3, u"0.666666666666667"},
        {100.0, u"100"},
        {1e14, u"100000000000000"},
        {1e15, u"1E15"},
        {123456789012345678.0, u"1.23456789012346E17"},
        {0.0001, u"0.0001"},
        {0.00001, u"1E-5"},
        {-1.25e-300, u"-1.25E-300"},
        {999999999999999.9, u"1E15"}, // rounding carries into a new digit
        {std::nan(""), u"NAN"},
        {std::numeric_limits<double>::infinity(), u"INF"},
        {-std::numeric_limits<double>::infinity(), u"-INF"},
    };
    for (const auto& r : rows) EXPECT_EQ(FloatToStr(r.value), String(r.text)) << r.value;
}

TEST(FloatText, FloatToStrFFormats)
{
    EXPECT_EQ(FloatToStrF(1234.5678, ffFixed, 15, 2), u"1234.57");
    EXPECT_EQ(FloatToStrF(1.005, ffFixed, 15, 2), u"1.01"); // 15 digits first, then the decimals
    EXPECT_EQ(FloatToStrF(0.5, ffFixed, 15, 0), u"1");
    EXPECT_EQ(FloatToStrF(-0.001, ffFixed, 15, 2), u"0.00");
    EXPECT_EQ(FloatToStrF(1234.5678, ffFixed, 4, 2), u"1235.00");
    EXPECT_EQ(FloatToStrF(1e20, ffFixed, 15, 2), u"1E20");
    EXPECT_EQ(FloatToStrF(1234567.891, ffNumber, 15, 2), u"1,234,567.89");
    EXPECT_EQ(FloatToStrF(-123.0, ffNumber, 15, 0), u"-123");
    EXPECT_EQ(FloatToStrF(1000.0, ffExponent, 4, 2), u"1.000E+03");
    EXPECT_EQ(FloatToStrF(0.00123, ffExponent, 3, 0), u"1.23E-3");
    EXPECT_EQ(FloatToStrF(1e20, ffGeneral, 15, 3), u"1E020");
    EXPECT_EQ(FloatToStrF(1234567.891, ffNumber, 15, 2, TextCommaDecimal()), u"1.234.567,89");
    // A precision beyond a double's 17 digits rounds the exact value once.
    EXPECT_EQ(FloatToStrF(1931263248103744.25, ffFixed, 18, 2), u"1931263248103744.25");
    EXPECT_EQ(FloatToStrF(-144115188075855872.0, ffNumber, 18, 0), u"-144,115,188,075,855,872");
    EXPECT_EQ(FloatToStrF(1e19, ffFixed, 18, 2), u"1E19");
}

TEST(FloatText, CurrencyLayouts)
{
    TFormatSettings fs;
    fs.CurrencyString = u"kr";
    const char16_t* positive[] = {u"kr1,234.50", u"1,234.50kr", u"kr 1,234.50", u"1,234.50 kr"};
    for (Byte f = 0; f < 4; ++f) {
        fs.CurrencyFormat = f;
        EXPECT_EQ(FloatToStrF(1234.5, ffCurrency, 15, 2, fs), String(positive[f])) << int(f);
    }
    const char16_t* negative[] = {u"(kr1.5)", u"-kr1.5",  u"kr-1.5",  u"kr1.5-",   u"(1.5kr)",  u"-1.5kr",
                                  u"1.5-kr",  u"1.5kr-",  u"-1.5 kr", u"-kr 1.5",  u"1.5 kr-",  u"kr 1.5-",
                                  u"kr -1.5", u"1.5- kr", u"(kr 1.5)", u"(1.5 kr)"};
    for (Byte f = 0; f < 16; ++f) {
        fs.NegCurrFormat = f;
        EXPECT_EQ(FloatToStrF(-1.5, ffCurrency, 15, 1, fs), String(negative[f])) << int(f);
    }
}

TEST(FloatText, FormatFloatPictures)
{
    struct Row {
        const char16_t* fmt;
        double value;
        const char16_t* text;
    };
    const Row rows[] = {
        {u"0.00", 1234.567, u"1234.57"},
        {u"0.00", -1.5, u"-1.50"},
        {u"#,##0.00", 1234567.891, u"1,234,567.89"},
        {u"#,##0", 0, u"0"},
        {u"0,000", 5, u"0,005"},
        {u"000", 5, u"005"},
        {u"0", 12345, u"12345"},
        {u"#", 0, u""},
        {u"#.##", 0.5, u".5"},
        {u"0.##", 1, u"1"},
        {u"0.0#", 1, u"1.0"},
        {u"0.0#", 1.256, u"1.26"},
        {u"0.00E+00", 1234.5, u"1.23E+03"},
        {u"0.00E-00", 1234.5, u"1.23E03"},
        {u"0.0E+0", 0.000123, u"1.2E-4"},
        {u"00.0E+0", 1234.5, u"12.3E+2"},
        {u"0.00;(0.00)", -5, u"(5.00)"},
        {u"0.00;(0.00);nil", 0, u"nil"},
        {u"0.0;neg;nil", -0.01, u"nil"}, // rounds to zero, so the zero section
        {u"0.0", -0.01, u"0.0"},
        {u"'#'0", 5, u"#5"},
        {u"\"Total: \"0.0", 5, u"Total: 5.0"},
        {u"0.0 'kg'", 2.25, u"2.3 kg"},
        {u"", 1.5, u"1.5"},
        {u"0.00", std::nan(""), u"NAN"},
        // Decimals of long values come from the exact binary value.
        {u"0.00", 1931263248103744.25, u"1931263248103744.25"},
        {u"#,##0.00", -11204576842927.974609375, u"-11,204,576,842,927.97"},
        {u"0", 144115188075855872.0, u"144115188075855872"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(FormatFloat(r.fmt, r.value), String(r.text)) << Utf8(r.fmt) << " " << r.value;
    EXPECT_EQ(FormatFloat(u"#,##0.00", 1234.5, TextCommaDecimal()), u"1.234,50");
}

TEST(FloatText, FormatFloatTextAfterTheExponentIsLiteral)
{
    // The exponent ends a section's digit positions; placeholders after it
    // once read past the digits (and past the end of the string).
    struct Row {
        const char16_t* fmt;
        double value;
        const char16_t* text;
    };
    const Row rows[] = {
        {u"0E+ 00000000", 0.000123, u"1E-4 00000000"},
        {u"E-x00000000", 0.000123, u"E-3x00000000"},
        {u"#.#E+0#", 1234.5, u"1.2E+3#"},
        {u"0.0E+00.00", 1234.5, u"1.2E+03.00"},
        {u"0E+0,000;0E-0 #", -5, u"5E0 #"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(FormatFloat(r.fmt, r.value), String(r.text)) << Utf8(r.fmt) << " " << r.value;
}

TEST(FloatText, ParseAcceptsAndRejects)
{
    struct Row {
        const char16_t* text;
        bool ok;
        double value;
    };
    const Row rows[] = {
        {u"1.5", true, 1.5},
        {u"  -1.5  ", true, -1.5},
        {u"+2", true, 2},
        {u"1e3", true, 1000},
        {u"1E+3", true, 1000},
        {u"-.5e-2", true, -0.005},
        {u".5", true, 0.5},
        {u"5.", true, 5},
        {u"0001.25", true, 1.25},
        {u"1e-400", true, 0},
        {u"1e400", false, 0},
        {u"", false, 0},
        {u" ", false, 0},
        {u".", false, 0},
        {u"1e", false, 0},
        {u"1e+", false, 0},
        {u"1,5", false, 0},
        {u"1.5.2", false, 0},
        {u"1 000", false, 0},
        {u"abc", false, 0},
        {u"0x10", false, 0},
        {u"-INF", true, -std::numeric_limits<double>::infinity()},
    };
    for (const auto& r : rows) {
        double v = -99;
        EXPECT_EQ(TryStrToFloat(r.text, v), r.ok) << Utf8(r.text);
        if (r.ok) {
            EXPECT_EQ(v, r.value) << Utf8(r.text);
        }
    }
    double v = 0;
    EXPECT_TRUE(TryStrToFloat(u"nan", v));
    EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(StrToFloatDef(u"x", 2.5), 2.5);
    // The text of the largest double reads back although it is rounded up.
    EXPECT_EQ(StrToFloat(u"-1.79769313486232E308"), -std::numeric_limits<double>::max());
    EXPECT_FALSE(TryStrToFloat(u"1.79769313486233E308", v));
    try {
        StrToFloat(u"1,5");
        FAIL() << "no error";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.GetMessage(), u"'1,5' is not a valid floating point value");
    }
}

TEST(FloatText, CommaDecimalSeparatorRoundTrips)
{
    const TFormatSettings comma = TextCommaDecimal();
    const TFormatSettings dot;
    EXPECT_EQ(StrToFloat(u"1,5", comma), 1.5);
    EXPECT_THROW(StrToFloat(u"1.5", comma), EConvertError);
    EXPECT_EQ(FloatToStr(-1234.5, comma), u"-1234,5"); // no thousand separators in the general format

    // Values of up to 15 significant digits come back exactly.
    const double values[] = {0.1, 1.5, -123.456, 1e-5, 1.5e-7, 1.23456789012345e100, 12345678901234.5, -9.87654321e-200};
    for (double x : values) {
        for (const TFormatSettings* fs : {&dot, &comma}) {
            String text = FloatToStr(x, *fs);
            double back = 0;
            ASSERT_TRUE(TryStrToFloat(text, back, *fs)) << Utf8(text);
            EXPECT_EQ(back, x) << Utf8(text);
        }
    }
    // Any double's text is stable: it parses to a value with the same text.
    const double awkward[] = {0.1 + 0.2, 1.0 / 3, 2.0 / 3 * 1e300, 5e-324, std::numeric_limits<double>::max()};
    for (double x : awkward) {
        String text = FloatToStr(x, comma);
        double back = 0;
        ASSERT_TRUE(TryStrToFloat(text, back, comma)) << Utf8(text);
        EXPECT_EQ(FloatToStr(back, comma), text);
    }
}

TEST(FloatText, RandomDoublesKeepTheirText)
{
    std::mt19937_64 rng(20240611);
    const TFormatSettings comma = TextCommaDecimal();
    for (int i = 0; i < 3000; ++i) {
        UInt64 bits = rng();
        double x;
        std::memcpy(&x, &bits, sizeof x);
        if (!std::isfinite(x)) continue;
        String text = FloatToStr(x, comma);
        double back = 0;
        ASSERT_TRUE(TryStrToFloat(text, back, comma)) << Utf8(text);
        ASSERT_EQ(FloatToStr(back, comma), text);
        // 17 significant digits identify the double exactly.
        String exact = FloatToStrF(x, ffExponent, 17, 0);
        ASSERT_TRUE(TryStrToFloat(exact, back)) << Utf8(exact);
        ASSERT_EQ(back, x) << Utf8(exact);
    }
}

// ---- Booleans ---------------------------------------------------------------

TEST(BoolText, ToAndFromText)
{
    EXPECT_EQ(BoolToStr(true), u"-1");
    EXPECT_EQ(BoolToStr(false), u"0");
    EXPECT_EQ(BoolToStr(true, true), u"True");
    EXPECT_EQ(BoolToStr(false, true), u"False");
    struct Row {
        const char16_t* text;
        bool ok, value;
    };
    const Row rows[] = {{u"True", true, true},  {u"TRUE", true, true}, {u"false", true, false}, {u"1", true, true},
                        {u"-2", true, true},    {u"0", true, false},   {u"0.0", true, false},   {u"yes", false, false},
                        {u"", false, false}};
    for (const auto& r : rows) {
        bool v = !r.value;
        EXPECT_EQ(TryStrToBool(r.text, v), r.ok) << Utf8(r.text);
        if (r.ok) {
            EXPECT_EQ(v, r.value) << Utf8(r.text);
        }
    }
    try {
        StrToBool(u"yes");
        FAIL() << "no error";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.GetMessage(), u"'yes' is not a valid boolean value");
    }
}

// ---- Strings ----------------------------------------------------------------

TEST(StringHelpers, TrimAndCase)
{
    EXPECT_EQ(Trim(u" \t a b \r\n"), u"a b");
    EXPECT_EQ(TrimLeft(u"\x01 x "), u"x ");
    EXPECT_EQ(TrimRight(u" x \x1F"), u" x");
    EXPECT_EQ(Trim(u"   "), u"");
    EXPECT_EQ(Trim(u"\u00A0x"), u"\u00A0x"); // only control characters and the blank
    EXPECT_EQ(UpperCase(u"abc\u00E4"), u"ABC\u00E4");
    EXPECT_EQ(LowerCase(u"ABC\u00C4"), u"abc\u00C4");
    EXPECT_EQ(AnsiUpperCase(u"abc\u00E4\u0436"), u"ABC\u00C4\u0416");
    EXPECT_EQ(AnsiLowerCase(u"\u00C9T\u00C9"), u"\u00E9t\u00E9");
}

TEST(StringHelpers, Comparisons)
{
    EXPECT_LT(CompareStr(u"a", u"b"), 0);
    EXPECT_LT(CompareStr(u"B", u"a"), 0); // ordinal: upper case first
    EXPECT_LT(CompareStr(u"ab", u"abc"), 0);
    EXPECT_EQ(CompareStr(u"abc", u"abc"), 0);
    EXPECT_LT(CompareText(u"abc", u"ABD"), 0);
    EXPECT_EQ(CompareText(u"Hello", u"hELLO"), 0);
    EXPECT_NE(CompareText(u"\u00E4", u"\u00C4"), 0); // ASCII only
    EXPECT_TRUE(SameText(u"Hello", u"hELLO"));
    EXPECT_FALSE(SameStr(u"Hello", u"hello"));

    EXPECT_EQ(AnsiCompareText(u"\u00C9cole", u"\u00E9COLE"), 0);
    EXPECT_TRUE(AnsiSameText(u"\u00C9", u"\u00E9"));
    EXPECT_LT(AnsiCompareStr(u"a", u"B"), 0);   // linguistic: a before B
    EXPECT_LT(AnsiCompareStr(u"a", u"A"), 0);   // lower case first on a tie
    EXPECT_GT(AnsiCompareStr(u"r\u00E9sum\u00E9", u"resume"), 0);
    EXPECT_LT(AnsiCompareStr(u"\u00E4", u"b"), 0);
    EXPECT_FALSE(AnsiSameStr(u"a", u"A"));
}

TEST(StringHelpers, FindUnitAgreesWithTheStandardSearch)
{
    // Every length around the eight-unit steps, the unit at every place
    // and every start; decoys share one byte of the unit looked for.
    const Char decoys[] = {Char(0x3A00), Char(0x013A), u';', u'\n' + 0x100};
    for (std::size_t len = 0; len <= 19; ++len) {
        for (std::size_t at = 0; at <= len; ++at) {
            String text(len, u'x');
            for (std::size_t i = 0; i < len; ++i)
                if (i % 3 == 1) text[i] = decoys[i % 4];
            if (at < len) text[at] = u':';
            if (at + 2 < len) text[at + 2] = u'\r';
            const StringView view = text;
            for (std::size_t from = 0; from <= len + 1; ++from) {
                SCOPED_TRACE(testing::Message() << len << " " << at << " " << from);
                EXPECT_EQ(FindUnit(view, u':', from), view.find(u':', from));
                EXPECT_EQ(FindEitherUnit(view, u':', u'\r', from), view.find_first_of(u":\r", from));
                EXPECT_EQ(FindEitherUnit(view, u'\n', u'\r', from), view.find_first_of(u"\n\r", from));
            }
        }
    }
    EXPECT_EQ(FindUnit(StringView(), u':', String::npos), String::npos);
}

TEST(StringHelpers, Quoting)
{
    EXPECT_EQ(QuotedStr(u"it's"), u"'it''s'");
    EXPECT_EQ(QuotedStr(u""), u"''");
    EXPECT_EQ(AnsiQuotedStr(u"say \"hi\"", u'"'), u"\"say \"\"hi\"\"\"");
    // Quotes first, last, side by side and alone.
    EXPECT_EQ(QuotedStr(u"'a''b'"), u"'''a''''b'''");
    EXPECT_EQ(QuotedStr(u"'"), u"''''");
    EXPECT_EQ(QuotedStr(u"plain"), u"'plain'");

    StringView text = u"'a''b'rest";
    EXPECT_EQ(AnsiExtractQuotedStr(text, u'\''), u"a'b");
    EXPECT_EQ(text, u"rest");
    text = u"plain";
    EXPECT_EQ(AnsiExtractQuotedStr(text, u'\''), u"");
    EXPECT_EQ(text, u"plain");
    text = u"'open";
    EXPECT_EQ(AnsiExtractQuotedStr(text, u'\''), u"open");
    EXPECT_TRUE(text.empty());

    EXPECT_EQ(AnsiDequotedStr(u"'it''s'", u'\''), u"it's");
    EXPECT_EQ(AnsiDequotedStr(u"''", u'\''), u"");
    EXPECT_EQ(AnsiDequotedStr(u"abc", u'\''), u"abc");
    EXPECT_EQ(AnsiDequotedStr(u"'abc", u'\''), u"'abc");
    EXPECT_EQ(AnsiDequotedStr(u"'", u'\''), u"'");
    EXPECT_EQ(AnsiDequotedStr(QuotedStr(u"x'y''z"), u'\''), u"x'y''z");
}

TEST(StringHelpers, StringReplaceFlags)
{
    struct Row {
        const char16_t *s, *from, *to;
        TReplaceFlags flags;
        const char16_t* result;
    };
    const Row rows[] = {
        {u"aaa", u"a", u"b", 0, u"baa"},
        {u"aaa", u"a", u"b", rfReplaceAll, u"bbb"},
        {u"Hello hello", u"HELLO", u"x", rfReplaceAll | rfIgnoreCase, u"x x"},
        {u"Hello hello", u"HELLO", u"x", rfReplaceAll, u"Hello hello"},
        {u"Hello hello", u"hello", u"x", rfIgnoreCase, u"x hello"},
        {u"aaaa", u"aa", u"a", rfReplaceAll, u"aa"},   // replaced text is not searched again
        {u"abc", u"b", u"bb", rfReplaceAll, u"abbc"},
        {u"abc", u"", u"x", rfReplaceAll, u"abc"},
        {u"\u00C4\u00E4A", u"\u00E4", u"x", rfReplaceAll | rfIgnoreCase, u"xxA"},
        {u"a.b.c", u".", u"", rfReplaceAll, u"abc"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(StringReplace(r.s, r.from, r.to, r.flags), String(r.result)) << Utf8(r.s) << " " << r.flags;
}

TEST(StringHelpers, PositionsAndSubstrings)
{
    EXPECT_EQ(Pos(u"b", u"abcb"), 2);
    EXPECT_EQ(Pos(u"b", u"abcb", 3), 4);
    EXPECT_EQ(Pos(u"", u"abc"), 0);
    EXPECT_EQ(Pos(u"x", u"abc"), 0);
    EXPECT_EQ(Pos(u"b", u"abc", 10), 0);
    EXPECT_EQ(Pos(u"b", u"abc", 0), 0);

    EXPECT_EQ(Copy(u"abcdef", 2, 3), u"bcd");
    EXPECT_EQ(Copy(u"abcdef", 0, 2), u"ab");
    EXPECT_EQ(Copy(u"abcdef", 5, 100), u"ef");
    EXPECT_EQ(Copy(u"abcdef", 7, 1), u"");
    EXPECT_EQ(Copy(u"abcdef", 2, -1), u"");

    String s = u"abcdef";
    Delete(s, 2, 2);
    EXPECT_EQ(s, u"adef");
    Delete(s, 10, 1);
    Delete(s, 0, 1);
    EXPECT_EQ(s, u"adef");
    Delete(s, 3, 100);
    EXPECT_EQ(s, u"ad");
    Insert(u"XY", s, 2);
    EXPECT_EQ(s, u"aXYd");
    Insert(u"!", s, 99);
    EXPECT_EQ(s, u"aXYd!");
    Insert(u"<", s, -3);
    EXPECT_EQ(s, u"<aXYd!");

    EXPECT_EQ(StringOfChar(u'-', 3), u"---");
    EXPECT_EQ(StringOfChar(u'-', -1), u"");
    EXPECT_EQ(LeftStr(u"abc", 2), u"ab");
    EXPECT_EQ(LeftStr(u"abc", 9), u"abc");
    EXPECT_EQ(RightStr(u"abc", 2), u"bc");
    EXPECT_EQ(RightStr(u"abc", 9), u"abc");
    EXPECT_EQ(RightStr(u"abc", -1), u"");

    EXPECT_TRUE(StartsText(u"AB", u"abc"));
    EXPECT_FALSE(StartsStr(u"AB", u"abc"));
    EXPECT_TRUE(EndsText(u"\u00C4", u"a\u00E4"));
    EXPECT_TRUE(EndsStr(u"bc", u"abc"));
    EXPECT_FALSE(EndsStr(u"abcd", u"bcd"));
    EXPECT_TRUE(ContainsText(u"Hello", u"ELL"));
    EXPECT_FALSE(ContainsStr(u"Hello", u"ELL"));
    EXPECT_FALSE(ContainsText(u"Hello", u""));

    EXPECT_TRUE(IsDelimiter(u"\\/", u"a\\b", 2));
    EXPECT_FALSE(IsDelimiter(u"\\/", u"a\\b", 1));
    EXPECT_FALSE(IsDelimiter(u"\\/", u"a\\b", 4));
    EXPECT_EQ(LastDelimiter(u".\\", u"c:\\dir\\file.txt"), 12);
    EXPECT_EQ(LastDelimiter(u"\\", u"c:\\dir\\file.txt"), 7);
    EXPECT_EQ(LastDelimiter(u"/", u"file"), 0);
}
