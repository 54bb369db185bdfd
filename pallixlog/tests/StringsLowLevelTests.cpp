// Low-level texts, the pointer list and the string lists.
#include "pallixlog/EStringsLowLevel.h"

#include "rtl/CodePages.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

namespace {

std::vector<NativeUInt> Items(const TListLowLevel& list)
{
    std::vector<NativeUInt> out;
    for (Integer i = 0; i < list.Count(); ++i) out.push_back(reinterpret_cast<NativeUInt>(list.Get(i)));
    return out;
}

void StringsLowLevelFill(TListLowLevel& list, std::initializer_list<NativeUInt> items)
{
    list.Clear();
    for (NativeUInt i : items) list.Add(reinterpret_cast<void*>(i));
}

std::vector<String> StringsLowLevelLines(const TStringsLowLevel& list)
{
    std::vector<String> out;
    for (Integer i = 0; i < list.Count(); ++i) out.push_back(list.Get(i));
    return out;
}

} // namespace

TEST(LowLevelText, Routines)
{
    struct PosCase {
        const Char* text;
        const Char* sub;
        int at; // -1: nil
    };
    const PosCase positions[] = {
        {u"abc", u"", -1}, {u"", u"a", -1}, {u"abcabc", u"ca", 2}, {u"abc", u"x", -1}, {u"abc", u"abc", 0},
        {u"ab", u"abc", -1},
    };
    for (const PosCase& c : positions) {
        Char* found = StrPosW(c.text, c.sub);
        if (c.at < 0) EXPECT_EQ(found, nullptr) << StringToUTF8(c.text);
        else EXPECT_EQ(found, c.text + c.at) << StringToUTF8(c.text);
    }
    EXPECT_EQ(StrPosW(nullptr, u"a"), nullptr);

    const Char* text = u"a,b";
    EXPECT_EQ(StrScanW(text, u','), text + 1);
    EXPECT_EQ(StrScanW(text, 0), text + 3);
    EXPECT_EQ(StrScanW(text, u'x'), nullptr);
    EXPECT_EQ(StrLenA("abcde"), 5u);
    EXPECT_EQ(StrLenA("abcd"), 4u);
    EXPECT_EQ(StrLenA(""), 0u);
    EXPECT_EQ(StrLCompW(u"abcX", u"abcY", 3), 0);
    EXPECT_LT(StrLCompW(u"abcX", u"abcY", 4), 0);
    EXPECT_EQ(PosW(u"lo", u"hello"), 4);
    EXPECT_EQ(PosW(u"", u"hello"), 0);

    Char* copy = StrNewW(u"copy");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(String(copy), u"copy");
    EXPECT_EQ(StrBufSizeW(copy), 5u);
    EXPECT_EQ(StrEndW(copy), copy + 4);
    StrDisposeW(copy);

    EXPECT_EQ(CompareStrOrdinal(u"ab", u"abc"), -1);
    EXPECT_EQ(CompareStrOrdinal(u"b", u"abc"), 1);
    EXPECT_EQ(LowCompareTextW(u"ABC", u"abc"), 0);
    EXPECT_NE(LowCompareStrW(u"ABC", u"abc"), 0);

    TByteSet set{};
    set.Bits[1] = 1u << 1; // bit 33
    EXPECT_TRUE(BitInSet(33, set));
    EXPECT_TRUE(CharInSet(u'!', set));
    EXPECT_FALSE(CharInSet(Char(0x100 + 33), set));
}

TEST(LowLevelText, QuotedTexts)
{
    String quoted = AnsiQuotedStrW(u"say \"hi\"", u'"');
    EXPECT_EQ(quoted, u"\"say \"\"hi\"\"\"");
    String rest = quoted + u"tail";
    const Char* cursor = rest.c_str();
    EXPECT_EQ(AnsiExtractQuotedStrW(cursor, u'"'), u"say \"hi\"");
    EXPECT_EQ(String(cursor), u"tail");
    const Char* unquoted = u"plain";
    EXPECT_EQ(AnsiExtractQuotedStrW(unquoted, u'"'), u"");
    EXPECT_EQ(String(unquoted), u"plain");
    const Char* open = u"'never closed";
    EXPECT_EQ(AnsiExtractQuotedStrW(open, u'\''), u"never closed");
    EXPECT_EQ(*open, 0);
}

TEST(LowLevelLists, GrowInSteps)
{
    TListLowLevel list;
    TStringListLowLevel strings;
    std::vector<Integer> pointerSteps, stringSteps;
    for (int i = 0; i < 100; ++i) {
        list.Add(nullptr);
        strings.Add(u"x");
        if (pointerSteps.empty() || pointerSteps.back() != list.Capacity()) pointerSteps.push_back(list.Capacity());
        if (stringSteps.empty() || stringSteps.back() != strings.GetCapacity())
            stringSteps.push_back(strings.GetCapacity());
    }
    // +4 up to 8, +16 up to 64, then a quarter
    std::vector<Integer> expected{4, 8, 12, 28, 44, 60, 76, 95, 118};
    EXPECT_EQ(pointerSteps, expected);
    EXPECT_EQ(stringSteps, expected);
}

TEST(LowLevelLists, RangeErrorsEndTheProcess)
{
    TListLowLevel list;
    list.Add(nullptr);
    EXPECT_EXIT(list.Delete(list.Count()), ::testing::ExitedWithCode(201), "Runtime error 201");
    EXPECT_EXIT(list.Get(-1), ::testing::ExitedWithCode(201), "Runtime error 201");
    EXPECT_EXIT(list.Insert(2, nullptr), ::testing::ExitedWithCode(201), "Runtime error 201");
    TStringListLowLevel strings;
    EXPECT_EXIT(strings.Get(0), ::testing::ExitedWithCode(201), "Runtime error 201");
    strings.SetSorted(true);
    strings.SetDuplicates(TDuplicates::dupError);
    strings.Add(u"one");
    EXPECT_EXIT(strings.Add(u"ONE"), ::testing::ExitedWithCode(207), "Runtime error 207");
    EXPECT_EXIT(strings.Insert(0, u"zero"), ::testing::ExitedWithCode(207), "Runtime error 207");
}

TEST(LowLevelLists, AssignOperators)
{
    struct Case {
        TListAssignOp op;
        std::vector<NativeUInt> expected;
    };
    const Case cases[] = {
        {laCopy, {2, 3, 4}},      {laAnd, {2, 3}},       {laOr, {1, 2, 3, 4}},
        {laXor, {1, 4}},          {laSrcUnique, {1}},    {laDestUnique, {4}},
    };
    TListLowLevel source;
    StringsLowLevelFill(source, {2, 3, 4});
    for (const Case& c : cases) {
        TListLowLevel list;
        StringsLowLevelFill(list, {1, 2, 3});
        list.Assign(source, c.op);
        EXPECT_EQ(Items(list), c.expected) << int(c.op);
    }
    // with a second list: copy the first, then apply the operator with the second
    TListLowLevel a, b, list;
    StringsLowLevelFill(a, {1, 2, 3});
    StringsLowLevelFill(b, {3, 5});
    StringsLowLevelFill(list, {9});
    list.Assign(a, laOr, &b);
    EXPECT_EQ(Items(list), (std::vector<NativeUInt>{1, 2, 3, 5}));
    list.Assign(a, laAnd, &b);
    EXPECT_EQ(Items(list), (std::vector<NativeUInt>{3}));
}

TEST(LowLevelLists, PointerListOperations)
{
    struct Recording : TListLowLevel {
        std::vector<std::pair<NativeUInt, TListNotification>> seen;
        void Notify(void* item, TListNotification action) override
        {
            seen.emplace_back(reinterpret_cast<NativeUInt>(item), action);
        }
    } list;
    StringsLowLevelFill(list, {5, 0, 3, 0, 1, 3});
    list.Pack();
    EXPECT_EQ(Items(list), (std::vector<NativeUInt>{5, 3, 1, 3}));
    EXPECT_EQ(list.IndexOfItem(reinterpret_cast<void*>(3), TDirection::FromEnd), 3);
    list.Sort([](void* a, void* b) { return int(reinterpret_cast<NativeUInt>(a)) - int(reinterpret_cast<NativeUInt>(b)); });
    EXPECT_EQ(Items(list), (std::vector<NativeUInt>{1, 3, 3, 5}));
    list.Move(0, 3);
    EXPECT_EQ(Items(list), (std::vector<NativeUInt>{3, 3, 5, 1}));
    list.seen.clear();
    EXPECT_EQ(list.Extract(reinterpret_cast<void*>(5)), reinterpret_cast<void*>(5));
    EXPECT_EQ(list.Remove(reinterpret_cast<void*>(1)), 2);
    EXPECT_EQ(list.Remove(reinterpret_cast<void*>(77)), -1);
    ASSERT_EQ(list.seen.size(), 2u);
    EXPECT_EQ(list.seen[0].second, TListNotification::lnExtracted);
    EXPECT_EQ(list.seen[1].second, TListNotification::lnDeleted);
    EXPECT_EQ(Items(list), (std::vector<NativeUInt>{3, 3}));
}

TEST(LowLevelStrings, DelimitedText)
{
    struct Case {
        const Char* text;
        bool strict;
        std::vector<String> lines;
    };
    const Case cases[] = {
        {u"a,b,c", false, {u"a", u"b", u"c"}},
        {u"  a , \"b,c\" ,", false, {u"a", u"b,c", u""}},
        {u"a b", false, {u"a", u"b"}},
        {u"a b,c", true, {u"a b", u"c"}},
        {u" a,", true, {u" a", u""}},
        {u"\"x\"\"y\"", false, {u"x\"y"}},
        {u"a,,", false, {u"a", u"", u""}},
        {u"", false, {}},
        {u"   ", false, {}},
    };
    for (const Case& c : cases) {
        TStringListLowLevel list;
        list.SetStrictDelimiter(c.strict);
        list.SetDelimitedText(c.text);
        EXPECT_EQ(StringsLowLevelLines(list), c.lines) << StringToUTF8(c.text);
    }
    TStringListLowLevel semi;
    semi.SetDelimiter(u';');
    semi.SetQuoteChar(u'\'');
    semi.SetDelimitedText(u"'a;b';c");
    EXPECT_EQ(StringsLowLevelLines(semi), (std::vector<String>{u"a;b", u"c"}));
}

TEST(LowLevelStrings, TextAndLineBreaks)
{
    TStringListLowLevel list;
    list.SetText(u"a\r\nb\nc\rd\r\n\r\ne\r\n");
    EXPECT_EQ(StringsLowLevelLines(list), (std::vector<String>{u"a", u"b", u"c", u"d", u"", u"e"}));
    EXPECT_EQ(list.GetText(), u"a\r\nb\r\nc\r\nd\r\n\r\ne\r\n");
    list.SetLineBreak(u"|");
    list.SetText(u"x|y\r\nz|");
    // a break at the end closes the last line, as CR LF does
    EXPECT_EQ(StringsLowLevelLines(list), (std::vector<String>{u"x", u"y\r\nz"}));
    EXPECT_EQ(list.GetText(), u"x|y\r\nz|");
}

TEST(LowLevelStrings, NamesAndValues)
{
    TStringListLowLevel list;
    list.SetText(u"Host=example\r\nPort=80\r\nflag\r\nEmpty=");
    EXPECT_EQ(list.IndexOfName(u"port"), 1); // names compare without case
    EXPECT_EQ(list.IndexOfName(u"flag"), -1);
    EXPECT_EQ(list.GetValue(u"Host"), u"example");
    EXPECT_EQ(list.GetName(1), u"Port");
    EXPECT_EQ(list.GetName(2), u"");
    EXPECT_EQ(list.GetValueFromIndex(1), u"80");
    list.SetValue(u"Port", u"8080");
    list.SetValue(u"User", u"sa");
    list.SetValue(u"Host", u"");
    EXPECT_EQ(StringsLowLevelLines(list), (std::vector<String>{u"Port=8080", u"flag", u"Empty=", u"User=sa"}));
    list.SetValueFromIndex(1, u"on");
    EXPECT_EQ(list.Get(1), u"=on");
    list.SetNameValueSeparator(u':');
    list.Add(u"Key:v");
    EXPECT_EQ(list.GetValue(u"key"), u"v");
}

TEST(LowLevelStrings, SortedListsFindAndKeepOrder)
{
    TStringListLowLevel list;
    list.Add(u"beta");
    list.Add(u"Alpha");
    list.Add(u"gamma");
    list.SetSorted(true);
    EXPECT_EQ(StringsLowLevelLines(list), (std::vector<String>{u"Alpha", u"beta", u"gamma"}));
    // case-insensitive: a text differing in case only is the same text
    EXPECT_EQ(list.Add(u"ALPHA"), 0);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.IndexOf(u"GAMMA"), 2);
    Integer at = -1;
    EXPECT_FALSE(list.Find(u"delta", at));
    EXPECT_EQ(at, 2);

    list.SetDuplicates(TDuplicates::dupAccept);
    list.Add(u"BETA");
    list.Add(u"Beta");
    EXPECT_TRUE(list.Find(u"beta", at));
    EXPECT_EQ(at, 1); // the first of the equal items
    list.SetCaseSensitive(true);
    EXPECT_EQ(list.IndexOf(u"bEtA"), -1);
    EXPECT_NE(list.IndexOf(u"BETA"), list.IndexOf(u"beta"));
    for (Integer i = 1; i < list.Count(); ++i) EXPECT_LE(LowCompareStrW(list.Get(i - 1), list.Get(i)), 0) << i;
}

TEST(LowLevelStrings, OwnedObjectsGoWithTheirItems)
{
    static int destroyed = 0;
    struct Counted : TObject {
        ~Counted() override { ++destroyed; }
    };
    destroyed = 0;
    int changes = 0;
    {
        TStringListLowLevel list(true);
        list.OnChange = [&](TStringListLowLevel*) { ++changes; };
        list.AddObject(u"a", new Counted);
        list.AddObject(u"b", new Counted);
        list.AddObject(u"c", new Counted);
        list.Move(0, 2); // moving keeps the object
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(StringsLowLevelLines(list), (std::vector<String>{u"b", u"c", u"a"}));
        list.Delete(0);
        EXPECT_EQ(destroyed, 1);
        TStringListLowLevel copy;
        copy.Assign(list);
        EXPECT_TRUE(copy.Equals(list));
        EXPECT_EQ(copy.GetObject(1), list.GetObject(1));
        list.Clear();
        EXPECT_EQ(destroyed, 3);
        list.AddObject(u"d", new Counted);
    }
    EXPECT_EQ(destroyed, 4);
    EXPECT_GT(changes, 0);
}

TEST(LowLevelText, LeadBytesOfTheAnsiCodePage)
{
    // The set is built once, at the module's start, for the code page then
    // in force; a double-byte page is tried in a child process.
    EXPECT_EXIT(
        {
            SetACP(932);
            EStringsLowLevelStart();
            const TByteSet& lead = LeadBytes();
            bool ok = BitInSet(0x81, lead) && BitInSet(0x9F, lead) && BitInSet(0xE0, lead) &&
                      !BitInSet(0x80, lead) && !BitInSet(0xA1, lead) && !BitInSet('A', lead);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            SetACP(1252);
            EStringsLowLevelStart();
            for (int b = 0; b < 256; ++b)
                if (BitInSet(static_cast<Byte>(b), LeadBytes())) std::_Exit(1);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
