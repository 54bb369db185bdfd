#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>

namespace {

TFormatSettings CommaDecimal()
{
    TFormatSettings fs;
    fs.DecimalSeparator = u',';
    fs.ThousandSeparator = u'.';
    return fs;
}

struct Case {
    const char* name;
    std::function<String()> run;
    const char16_t* expected;
};

} // namespace

TEST(Format, SpecifiersWidthPrecisionAndIndex)
{
    const void* ptr = reinterpret_cast<const void*>(std::uintptr_t{0x1234ABCD});
    const Case cases[] = {
        {"plain d", [] { return Format(u"%d", {42}); }, u"42"},
        {"negative d", [] { return Format(u"%d", {-42}); }, u"-42"},
        {"Int64 min", [] { return Format(u"%d", {std::numeric_limits<long long>::min()}); }, u"-9223372036854775808"},
        {"UInt64 max", [] { return Format(u"%d", {std::numeric_limits<unsigned long long>::max()}); },
         u"18446744073709551615"},
        {"width", [] { return Format(u"[%5d]", {42}); }, u"[   42]"},
        {"left", [] { return Format(u"[%-5d]", {42}); }, u"[42   ]"},
        {"d precision pads digits after the sign", [] { return Format(u"%.5d", {-42}); }, u"-00042"},
        {"width and precision", [] { return Format(u"[%7.4d]", {42}); }, u"[   0042]"},
        {"upper-case type", [] { return Format(u"%D", {7}); }, u"7"},
        {"u of a negative Integer", [] { return Format(u"%u", {-1}); }, u"4294967295"},
        {"u of a negative Int64", [] { return Format(u"%u", {-1LL}); }, u"18446744073709551615"},
        {"x", [] { return Format(u"%x", {255}); }, u"FF"},
        {"x precision", [] { return Format(u"%.4x", {255}); }, u"00FF"},
        {"x of a negative Integer", [] { return Format(u"%x", {-1}); }, u"FFFFFFFF"},
        {"x of a negative Int64", [] { return Format(u"%x", {-2LL}); }, u"FFFFFFFFFFFFFFFE"},
        {"s", [] { return Format(u"<%s>", {String(u"abc")}); }, u"<abc>"},
        {"s precision truncates", [] { return Format(u"%.2s", {String(u"abc")}); }, u"ab"},
        {"s width", [] { return Format(u"[%5s][%-5s]", {u"ab", u"cd"}); }, u"[   ab][cd   ]"},
        {"s of a char", [] { return Format(u"%s", {Char(u'x')}); }, u"x"},
        {"percent", [] { return Format(u"100%%", {}); }, u"100%"},
        {"index", [] { return Format(u"%1:s %0:s", {u"a", u"b"}); }, u"b a"},
        {"index resets the running argument", [] { return Format(u"%1:s %s %0:s %s", {u"a", u"b", u"c"}); },
         u"b c a b"},
        {"star width", [] { return Format(u"[%*d]", {4, 7}); }, u"[   7]"},
        {"negative star width justifies left", [] { return Format(u"[%*d]", {-4, 7}); }, u"[7   ]"},
        {"star width and precision", [] { return Format(u"[%*.*f]", {8, 3, 3.14159}); }, u"[   3.142]"},
        {"p", [ptr] { return Format(u"%p", {ptr}); }, u"000000001234ABCD"},
        {"e default is 15 digits", [] { return Format(u"%e", {1000.0}); }, u"1.00000000000000E+003"},
        {"e precision", [] { return Format(u"%.3e", {-0.000123456}); }, u"-1.23E-004"},
        {"e of zero", [] { return Format(u"%.2e", {0.0}); }, u"0.0E+000"},
        {"f default 2 decimals", [] { return Format(u"%f", {3.14159}); }, u"3.14"},
        {"f ties away from zero", [] { return Format(u"%.0f|%.0f|%.2f", {2.5, -2.5, 0.125}); }, u"3|-3|0.13"},
        {"f of a tiny negative shows no sign", [] { return Format(u"%.2f", {-0.001}); }, u"0.00"},
        {"g", [] { return Format(u"%g|%g|%g", {0.1, 123456.0, 1.0 / 3}); }, u"0.1|123456|0.333333333333333"},
        {"g exponent form", [] { return Format(u"%g|%g", {1e20, 1.5e-7}); }, u"1E020|1.5E-007"},
        {"g precision", [] { return Format(u"%.3g", {1234.5}); }, u"1.23E003"},
        {"n", [] { return Format(u"%n|%.0n", {1234567.891, -1234.5}); }, u"1,234,567.89|-1,235"},
        {"m", [] { return Format(u"%m|%m", {1234.5, -0.5}); }, u"$1,234.50|-$0.50"},
        {"m precision", [] { return Format(u"%.0m", {1234.5}); }, u"$1,235"},
        {"currency argument", [] { return Format(u"%f|%m", {TVarRec::FromCurrency(12345), TVarRec::FromCurrency(-5)}); },
         u"1.23|$0.00"},
        {"currency keeps all its digits", [] {
             const auto most = TVarRec::FromCurrency(std::numeric_limits<Int64>::max());
             return Format(u"%.4n|%m|%.4f", {most, most, TVarRec::FromCurrency(-12345678901234567)});
         }, u"922,337,203,685,477.5807|$922,337,203,685,477.58|-1234567890123.4567"},
        {"NaN and infinity", [] {
             return Format(u"%f %g %e", {std::nan(""), std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity()});
         }, u"NAN INF -INF"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(), String(c.expected)) << c.name;
}

TEST(Format, FixedFormsShowTheExactValueOfADouble)
{
    // Values whose integer digits and decimals together pass 17 digits: the
    // decimals come from the exact binary value, rounded once.
    const double twoTo57 = 144115188075855872.0;
    const Case cases[] = {
        {"14 integer digits", [] { return Format(u"%f", {-11204576842927.974609375}); }, u"-11204576842927.97"},
        {"16 integer digits", [] { return Format(u"%f", {1931263248103744.25}); }, u"1931263248103744.25"},
        {"18 integer digits stay fixed", [=] { return Format(u"%.2f", {twoTo57}); }, u"144115188075855872.00"},
        {"n groups them", [=] { return Format(u"%n", {-twoTo57}); }, u"-144,115,188,075,855,872.00"},
        {"m", [] { return Format(u"%m", {1931263248103744.25}); }, u"$1,931,263,248,103,744.25"},
        {"decimals beyond 17 digits are the binary value's", [] { return Format(u"%.18f", {0.1}); },
         u"0.100000000000000006"},
        {"an exact tie rounds away from zero", [] { return Format(u"%.1f|%.1f|%.0f", {0.25, -0.25, 4503599627370495.5}); },
         u"0.3|-0.3|4503599627370496"},
        {"just below a tie rounds down", [] { return Format(u"%.2f", {1.005}); }, u"1.00"},
        {"the smallest double", [] { return Format(u"%.3f", {5e-324}); }, u"0.000"},
        {"more than 18 integer digits fall back", [] { return Format(u"%f", {1e19}); }, u"1E19"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(), String(c.expected)) << c.name;
}

TEST(Format, NarrowTextIsNotAnArgument)
{
    // "abc" would be formatted as a pointer and 'A' as 65, so neither compiles.
    static_assert(!std::is_constructible_v<TVarRec, const char*>);
    static_assert(!std::is_constructible_v<TVarRec, char>);
    static_assert(!std::is_constructible_v<TVarRec, const char8_t*>);
    static_assert(!std::is_constructible_v<TVarRec, const wchar_t*>);
    static_assert(std::is_constructible_v<TVarRec, const Char*>);
    static_assert(std::is_constructible_v<TVarRec, Char>);
    EXPECT_EQ(Format(u"%s%s", {u"ab", u'c'}), u"abc");
}

TEST(Format, SeparatorsComeFromTheSettings)
{
    TFormatSettings fs = CommaDecimal();
    EXPECT_EQ(Format(u"%.2f", {1.5}, fs), u"1,50");
    EXPECT_EQ(Format(u"%n", {1234567.5}, fs), u"1.234.567,50");
    EXPECT_EQ(Format(u"%g", {0.25}, fs), u"0,25");
    EXPECT_EQ(Format(u"%.3e", {1234.5}, fs), u"1,23E+003");

    fs.CurrencyString = u"EUR";
    fs.CurrencyFormat = 3;  // 1 EUR
    fs.NegCurrFormat = 8;   // -1 EUR
    EXPECT_EQ(Format(u"%m|%m", {1234.5, -2.0}, fs), u"1.234,50 EUR|-2,00 EUR");
    fs.NegCurrFormat = 15;  // (1 EUR)
    EXPECT_EQ(Format(u"%m", {-2.0}, fs), u"(2,00 EUR)");
}

TEST(Format, MismatchesAndBadSpecifiersRaise)
{
    const String invalid = u"invalid or incompatible with argument";
    struct Bad {
        const char16_t* fmt;
        std::function<String(const char16_t*)> run;
    };
    const Bad bad[] = {
        {u"%d", [](auto f) { return Format(f, {u"x"}); }},
        {u"%d", [](auto f) { return Format(f, {1.5}); }},
        {u"%s", [](auto f) { return Format(f, {1}); }},
        {u"%f", [](auto f) { return Format(f, {1}); }},
        {u"%x", [](auto f) { return Format(f, {true}); }},
        {u"%p", [](auto f) { return Format(f, {1}); }},
        {u"%y", [](auto f) { return Format(f, {1}); }},
        {u"abc%", [](auto f) { return Format(f, {1}); }},
        {u"%5", [](auto f) { return Format(f, {1}); }},
        {u"%*d", [](auto f) { return Format(f, {u"4", 1}); }},
    };
    for (const auto& b : bad) {
        try {
            String r = b.run(b.fmt);
            ADD_FAILURE() << "no error for " << StringToUTF8(b.fmt) << ", got " << StringToUTF8(r);
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.GetMessage(), u"Format '" + String(b.fmt) + u"' " + invalid);
        }
    }
}

TEST(Format, MissingArgumentRaises)
{
    try {
        Format(u"%d and %d", {1});
        FAIL() << "no error";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.GetMessage(), u"No argument for format '%d and %d'");
    }
    EXPECT_THROW(Format(u"%2:s", {u"a", u"b"}), EConvertError);
    EXPECT_THROW(Format(u"%*d", {5}), EConvertError);
}

TEST(Format, HugeWidthsAndDigitCountsAreRefusedNotAllocated)
{
    // A width taken from data must not make one call allocate gigabytes.
    const String tooWide[] = {u"%*d", u"%*s", u"%-*x"};
    for (const String& f : tooWide) {
        try {
            Format(f, {2000000000, f == u"%*s" ? TVarRec(u"a") : TVarRec(1)});
            ADD_FAILURE() << StringToUTF8(f);
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.GetMessage(), u"Format '" + f + u"' invalid or incompatible with argument");
        }
    }
    EXPECT_THROW(Format(u"%2000000000d", {1}), EConvertError);
    EXPECT_THROW(Format(u"%.2000000000d", {1}), EConvertError);
    EXPECT_THROW(Format(u"%.2000000000x", {1}), EConvertError);
    // Large but sane widths still work, and precision that only limits or
    // is clamped stays harmless at any size.
    EXPECT_EQ(Format(u"%*d", {100000, 7}).size(), 100000u);
    EXPECT_EQ(Format(u"%.2000000000s", {u"ab"}), u"ab");
    EXPECT_EQ(Format(u"%.2000000000f", {0.5}).substr(0, 4), u"0.50");
}
