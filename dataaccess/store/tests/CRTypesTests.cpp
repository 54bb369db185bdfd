#include "store/CRTypes.h"

#include "rtl/Exceptions.h"

#include <gtest/gtest.h>

#include <cstring>

// ---------------------------------------------------------------------------
// TIntValueStringList

TEST(IntValueStringList, UnsortedKeepsOrderThenSortedRefusesDuplicates)
{
    TIntValueStringList list;
    EXPECT_EQ(list.Add(u"b", 2), 0);
    EXPECT_EQ(list.Add(u"a", 1), 1);
    EXPECT_EQ(list.GetKey(0), u"b");
    EXPECT_EQ(list.IndexOf(u"a"), 1);

    list.Sort();
    EXPECT_EQ(list.IndexOf(u"a"), 0);
    EXPECT_EQ(list.GetValue(0), 1);
    try {
        list.Add(u"a", 99);
        FAIL() << "duplicate accepted";
    } catch (const Exception& e) {
        EXPECT_EQ(e.GetMessage(), u"String \"a\" is already in the list.");
    }
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list.Add(u"c", 3), 2);
    // A key inserted into the middle keeps the list sorted.
    EXPECT_EQ(list.Add(u"ab", 4), 1);
    EXPECT_EQ(list.IndexOf(u"b"), 2);
    EXPECT_EQ(list.IndexOf(u"zz"), -1);
}

TEST(IntValueStringList, OrdinalCaseSensitiveOrder)
{
    TIntValueStringList list;
    list.Add(u"a", 1);
    list.Add(u"A", 2);
    list.Add(u"aa", 3);
    list.Add(u"\u00e9", 4);
    list.Sort();
    EXPECT_EQ(list.GetKey(0), u"A");
    EXPECT_EQ(list.GetKey(1), u"a");
    EXPECT_EQ(list.GetKey(2), u"aa");
    EXPECT_EQ(list.GetKey(3), u"\u00e9");
    EXPECT_EQ(list.GetValue(list.IndexOf(u"A")), 2);
    EXPECT_EQ(list.GetValue(list.IndexOf(u"a")), 1);
}

TEST(IntValueStringList, FindGivesFirstOfRunAndInsertionPoint)
{
    TIntValueStringList list;
    for (const char16_t* k : {u"d", u"b", u"b", u"f", u"b"})
        list.Add(k, 0);
    list.Sort();
    Integer index = -1;
    EXPECT_TRUE(list.Find(u"b", index));
    EXPECT_EQ(index, 0);
    EXPECT_FALSE(list.Find(u"c", index));
    EXPECT_EQ(index, 3);
    EXPECT_FALSE(list.Find(u"z", index));
    EXPECT_EQ(index, 5);
}

TEST(IntValueStringList, IndexErrorsAndAssign)
{
    TIntValueStringList list;
    list.Add(u"x", 1);
    EXPECT_THROW(list.GetKey(1), EListError);
    EXPECT_THROW(list.GetValue(-1), EListError);
    EXPECT_THROW(list.Delete(5), EListError);

    TIntValueStringList source;
    source.Add(u"k", 7);
    source.Add(u"k", 8);
    list.Assign(&source);
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list.GetValue(1), 8);

    // A sorted target refuses the duplicate of the source.
    TIntValueStringList sorted;
    sorted.Sort();
    EXPECT_THROW(sorted.Assign(&source), Exception);

    list.Delete(0);
    EXPECT_EQ(list.GetValue(0), 8);
    list.Clear();
    EXPECT_EQ(list.GetCount(), 0);
}

// ---------------------------------------------------------------------------
// Unsigned 64-bit text

TEST(StrToUInt64, AcceptedForms)
{
    struct Case {
        const char16_t* text;
        UInt64 value;
    };
    for (const Case& c : {Case{u"18446744073709551615", 18446744073709551615ull}, Case{u"$FF", 255},
                          Case{u"0x10", 16}, Case{u"0X1f", 31}, Case{u"x10", 16}, Case{u" 7", 7},
                          Case{u"+5", 5}, Case{u"-0", 0}, Case{u"$FFFFFFFFFFFFFFFF", 18446744073709551615ull},
                          Case{u"0", 0}}) {
        EXPECT_EQ(StrToUInt64(c.text), c.value) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    }
}

TEST(StrToUInt64, RejectedFormsRaiseTheInvalidIntegerMessage)
{
    for (const char16_t* text : {u"18446744073709551616", u"", u"12a", u"-5", u"$", u"0x", u"7 ", u"$10000000000000000",
                                 u"99999999999999999999", u"+"}) {
        UInt64 v = 0;
        EXPECT_FALSE(TryStrToUInt64(text, v));
        try {
            StrToUInt64(text);
            ADD_FAILURE() << "accepted";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.GetMessage(), u"''" + String(text) + u"'' is not a valid integer value");
        }
    }
}

// ---------------------------------------------------------------------------
// UTF-8 buffers

TEST(Utf8Buffers, TerminatorAndExactlyFullBuffer)
{
    const String text = u"a\u00e9";  // 61 C3 A9
    Byte buf[8];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(WideToUtf8Buf(nullptr, 0, text.data(), 2), 3u);
    EXPECT_EQ(WideToUtf8Buf(buf, 8, text.data(), 2), 4u);
    EXPECT_EQ(std::memcmp(buf, "a\xC3\xA9\0", 4), 0);

    // Exactly the converted length: the two-byte character goes whole.
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(WideToUtf8Buf(buf, 3, text.data(), 2), 2u);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[1], 0);

    // Too small for the text: nothing.
    EXPECT_EQ(WideToUtf8Buf(buf, 2, text.data(), 2), 0u);
    // No room at all asks for the size, as a nil destination does.
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(WideToUtf8Buf(buf, 0, text.data(), 2), 3u);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(WideToUtf8Buf(buf, 8, nullptr, 2), 0u);
}

TEST(Utf8Buffers, WideBufferDropsTrailingSurrogatePairWhole)
{
    const std::string utf8 = "a\xF0\x9F\x98\x80";  // a U+1F600
    const auto* src = reinterpret_cast<const Byte*>(utf8.data());
    Char buf[8];
    EXPECT_EQ(Utf8ToWideBuf(nullptr, 0, src, 5), 3u);
    EXPECT_EQ(Utf8ToWideBuf(buf, 8, src, 5), 4u);
    EXPECT_EQ(buf[1], 0xD83D);
    EXPECT_EQ(buf[3], 0);
    EXPECT_EQ(Utf8ToWideBuf(buf, 3, src, 5), 2u);
    EXPECT_EQ(buf[0], u'a');
    EXPECT_EQ(buf[1], 0);
}

TEST(Utf8Strings, RoundTripAndInvalidInput)
{
    EXPECT_EQ(WideStrToUtf8(u""), "");
    EXPECT_EQ(Utf8ToWideStr(""), u"");
    const String text = u"x\u00e9\u20ac\U0001F600";
    EXPECT_EQ(WideStrToUtf8(text), "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(Utf8ToWideStr(WideStrToUtf8(text)), text);
    EXPECT_EQ(Utf8ToWideStr("\xC3\xA9"), u"\u00e9");
    // Bad bytes and lone surrogates become the replacement character.
    EXPECT_EQ(Utf8ToWideStr("a\xFF"), u"a\uFFFD");
    EXPECT_EQ(WideStrToUtf8(String(1, Char(0xD800))), "\xEF\xBF\xBD");
}

TEST(Utf8Strings, AnsiConversionsGoThroughTheSystemCodePage)
{
    // The process code page is 1252 by default: E9 is e-acute.
    EXPECT_EQ(AnsiStrToUtf8("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(Utf8ToAnsiStr("caf\xC3\xA9"), "caf\xE9");
    EXPECT_EQ(Utf8ToAnsiStr("\xE4\xB8\xAD"), "?");
}

// ---------------------------------------------------------------------------
// GUIDs, pointers and class tests

TEST(TryStrToGUID, BracedFormOnly)
{
    TGUID g{};
    ASSERT_TRUE(TryStrToGUID(u"{01234567-89ab-CDEF-0123-456789ABCDEF}", g));
    EXPECT_EQ(g.D1, 0x01234567u);
    EXPECT_EQ(g.D2, 0x89ABu);
    EXPECT_EQ(g.D4[7], 0xEF);
    const TGUID before = g;
    EXPECT_FALSE(TryStrToGUID(u"01234567-89ab-CDEF-0123-456789ABCDEF", g));
    EXPECT_FALSE(TryStrToGUID(u"{01234567-89ab-CDEF-0123-456789ABCDEG}", g));
    EXPECT_FALSE(TryStrToGUID(u"", g));
    EXPECT_EQ(g, before);
}

TEST(Pointers, OffsetAndCompare)
{
    char block[16];
    EXPECT_EQ(OffsetPtr(block, 5), block + 5);
    EXPECT_EQ(OffsetPtr(block + 8, -8), block);
    EXPECT_EQ(ComparePtr(block + 1, block), 1);
    EXPECT_EQ(ComparePtr(block, block + 1), -1);
    EXPECT_EQ(ComparePtr(block, block), 0);
    // Addresses compare as unsigned numbers.
    EXPECT_EQ(ComparePtr(reinterpret_cast<void*>(~NativeUInt(0)), block), 1);
}

namespace {

class TBaseThing : public TObject {
public:
    String ClassName() const override { return u"TBaseThing"; }
};
class TDerivedThing : public TBaseThing {
public:
    String ClassName() const override { return u"TDerivedThing"; }
};
class TOtherThing : public TObject {};

} // namespace

TEST(ClassTests, ByTypeAndByName)
{
    TDerivedThing derived;
    TBaseThing base;
    for (TIsClassFunc test : {&IsClassByType, &IsClassByName}) {
        EXPECT_TRUE(test(&derived, ClassOf<TBaseThing>()));
        EXPECT_TRUE(test(&derived, ClassOf<TDerivedThing>()));
        EXPECT_TRUE(test(&derived, ClassOf<TObject>()));
        EXPECT_FALSE(test(&base, ClassOf<TDerivedThing>()));
        EXPECT_FALSE(test(&derived, ClassOf<TOtherThing>()));
        EXPECT_FALSE(test(nullptr, ClassOf<TObject>()));
    }
    ASSERT_NE(GetIsClassFunc(), nullptr);
    EXPECT_TRUE(IsClass<TBaseThing>(&derived));
    EXPECT_FALSE(IsClass<TOtherThing>(&derived));

    // A replaced hook decides every test; nil puts the default back.
    const TIsClassFunc saved = GetIsClassFunc();
    SetIsClassFunc([](const TObject*, TClass) { return true; });
    EXPECT_TRUE(IsClass<TOtherThing>(&derived));
    SetIsClassFunc(nullptr);
    EXPECT_EQ(GetIsClassFunc(), saved);
    EXPECT_FALSE(IsClass<TOtherThing>(&derived));
}

// ---------------------------------------------------------------------------
// Packed decimals

namespace {

// digits as text, e.g. "001250" with places 2 for 0012.50.
TBcd MakeBcd(const char* digits, int places)
{
    TBcd b{};
    b.Precision = static_cast<Byte>(std::strlen(digits));
    b.SignSpecialPlaces = static_cast<Byte>(places);
    for (int k = 0; digits[k]; ++k) {
        const int d = digits[k] - '0';
        b.Fraction[k / 2] |= static_cast<Byte>(k % 2 == 0 ? d << 4 : d);
    }
    return b;
}

} // namespace

TEST(BcdHelpers, UsedPrecisionAndScale)
{
    struct Case {
        const char* digits;
        int places;
        Integer precision;
        Integer scale;
    };
    for (const Case& c : {Case{"1200", 0, 2, 0}, Case{"001250", 2, 3, 1}, Case{"0000", 2, 0, 0},
                          Case{"1235", 1, 4, 1}, Case{"120", 2, 2, 1}, Case{"1200", 2, 2, 0},
                          Case{"000105", 4, 3, 4}, Case{"7", 0, 1, 0},
                          Case{"123", 4, 3, 4}, Case{"100", 5, 1, 3}}) {
        TBcd b = MakeBcd(c.digits, c.places);
        b.SignSpecialPlaces |= 0x80;  // the sign does not matter
        EXPECT_EQ(BcdUsedPrecision(b), c.precision) << c.digits;
        EXPECT_EQ(BcdUsedScale(b), c.scale) << c.digits;
        EXPECT_EQ(BcdHasNoFraction(b), c.scale == 0) << c.digits;
    }
    // Nibbles beyond Precision are ignored.
    TBcd b = MakeBcd("10", 1);
    b.Fraction[1] = 0x99;
    EXPECT_EQ(BcdUsedPrecision(b), 1);
    EXPECT_TRUE(BcdHasNoFraction(b));
    // A Precision byte beyond the record's 64 digits reads no further.
    TBcd wide{};
    wide.Precision = 200;
    wide.Fraction[31] = 0x01;
    EXPECT_EQ(BcdUsedPrecision(wide), 1);
}

TEST(SQLTimeStamps, CompareFieldByField)
{
    const TSQLTimeStamp a{2020, 5, 6, 7, 8, 9, 5};
    TSQLTimeStamp b = a;
    b.Fractions = 7;
    EXPECT_EQ(CompareSQLTimeStamp(a, b), -1);
    EXPECT_EQ(CompareSQLTimeStamp(b, a), 1);
    EXPECT_EQ(CompareSQLTimeStamp(a, a), 0);
    // An earlier field decides before any later one, all compared unsigned.
    TSQLTimeStamp c = a;
    c.Month = 4;
    c.Fractions = 0xFFFFFFFF;
    EXPECT_EQ(CompareSQLTimeStamp(c, a), -1);
    TSQLTimeStamp d = a;
    d.Year = 0xFFFF;
    EXPECT_EQ(CompareSQLTimeStamp(d, a), 1);
}

TEST(Utf8Strings, TrailingZeroCharactersSurvive)
{
    const String text(u"ab\0", 3);
    EXPECT_EQ(WideStrToUtf8(text), std::string("ab\0", 3));
    EXPECT_EQ(Utf8ToWideStr(std::string("ab\0", 3)), text);
}
