// The name=value store: case-sensitive hashed lookup, batches of changes,
// the sorted and encoded text form, and copies to and from string lists.
#include "pallixlog/ENameValue.h"

#include "pallixlog/EMemLeaks.h"
#include "pallixlog/EMemLeaksInternal.h"
#include "windows/MemoryManager.h"

#include "rtl/Exceptions.h"
#include "rtl/StrUtils.h"

#include <gtest/gtest.h>

TEST(NameValueStore, LookupIsCaseSensitiveAndKeepsTheEmptyName)
{
    TNameValueStorage s;
    s.SetValue(u"Activate", u"1");
    s.SetValue(u"activate", u"0");
    s.SetValue(u"Activate", u"2"); // replaces, never duplicates
    EXPECT_EQ(s.GetCount(), 2);
    EXPECT_EQ(s.GetValue(u"Activate"), u"2");
    EXPECT_EQ(s.GetValue(u"activate"), u"0");
    EXPECT_EQ(s.IndexOfName(u"ACTIVATE"), -1);
    EXPECT_EQ(s.GetValue(u"missing"), u"");

    s.SetText(u"=x\r\nno separator\r\nk=\"a=b\"\r\n");
    EXPECT_EQ(s.GetCount(), 2);
    EXPECT_GE(s.IndexOfName(u""), 0);
    EXPECT_EQ(s.GetValue(u""), u"x");
    EXPECT_EQ(s.GetValue(u"k"), u"a=b");

    // Many names: every one is found again through the hash order.
    TNameValueStorage big;
    for (int i = 0; i < 300; ++i) big.SetValue(u"Key" + IntToStr(i), IntToStr(i * 7));
    for (int i = 0; i < 300; ++i) ASSERT_EQ(big.GetValue(u"Key" + IntToStr(i)), IntToStr(i * 7)) << i;
    for (int i = 1; i < big.GetCount(); ++i)
        ASSERT_LE(TNameValues::Hash(big.GetName(i - 1)), TNameValues::Hash(big.GetName(i)));
    EXPECT_THROW(big.GetName(300), EListError);
}

TEST(NameValueStore, DuplicatesFromTextAndFromLists)
{
    TNameValueStorage s;
    s.SetText(u"a=1\r\na=2\r\n");
    EXPECT_EQ(s.GetCount(), 1);
    EXPECT_EQ(s.GetValue(u"a"), u"2");

    // A copied list keeps both lines; the first one wins lookups.
    TStringList list;
    list.Add(u"a=1");
    list.Add(u"a=2");
    list.Add(u"skipped");
    s.Assign(list);
    EXPECT_EQ(s.GetCount(), 2);
    EXPECT_EQ(s.GetValue(u"a"), u"1");

    // The text form holds the value lookups see, so it reads back the same
    // whichever way the hidden duplicate sorts.
    list.Clear();
    list.Add(u"v=7007");
    list.Add(u"v=\"e -->\"");
    s.Assign(list);
    EXPECT_EQ(s.GetText(), u"v=7007\r\n");
    TNameValueStorage again;
    again.SetText(s.GetText());
    EXPECT_EQ(again.GetValue(u"v"), u"7007");
}

TEST(NameValueStore, BatchesNotifyOnce)
{
    TNameValueStorage s;
    int calls = 0;
    s.SetOnUpdate([&](TNameValueStorage* sender) {
        EXPECT_EQ(sender, &s);
        ++calls;
    });
    s.BeginUpdate();
    s.BeginUpdate();
    for (int i = 0; i < 10; ++i) s.SetValue(u"k" + IntToStr(i), u"v");
    s.EndUpdate();
    EXPECT_EQ(calls, 0);
    s.EndUpdate();
    EXPECT_EQ(calls, 1);

    TNameValueStorage empty;
    int emptyCalls = 0;
    empty.SetOnUpdate([&](TNameValueStorage*) { ++emptyCalls; });
    empty.Clear();
    EXPECT_EQ(emptyCalls, 1);
    empty.InternalSetValue(u"x", u"1"); // silent until the next notification point
    EXPECT_EQ(emptyCalls, 1);
    empty.SetText(u"a=1\r\nb=2");
    EXPECT_EQ(emptyCalls, 2);
    TNameValueStorage copy;
    int copyCalls = 0;
    copy.SetOnUpdate([&](TNameValueStorage*) { ++copyCalls; });
    copy.Assign(&empty);
    EXPECT_EQ(copyCalls, 1);
    EXPECT_EQ(copy.GetValue(u"b"), u"2");
}

TEST(NameValueStore, TextFormIsEncodedAndSorted)
{
    TNameValueStorage s;
    EXPECT_EQ(s.GetText(), u"");
    s.SetValue(u"b", u"2");
    s.SetValue(u"a", u"x");
    EXPECT_EQ(s.GetText(), u"a=\"x\"\r\nb=2\r\n");

    // The sort order of whole lines: the locale collation without case.
    TNameValueStorage order;
    order.SetValue(u"Filters_10_Type", u"1");
    order.SetValue(u"Filters_1_Type", u"1");
    order.SetValue(u"a1", u"1");
    order.SetValue(u"a", u"1");
    order.SetValue(u"B", u"1");
    EXPECT_EQ(order.GetText(), u"a=1\r\na1=1\r\nB=1\r\nFilters_1_Type=1\r\nFilters_10_Type=1\r\n");

    TNameValueStorage multi;
    multi.SetValue(u"m", u"line1\r\nline2 \"q\" -- \\");
    TNameValueStorage back;
    back.SetText(multi.GetText());
    EXPECT_EQ(back.GetValue(u"m"), multi.GetValue(u"m"));
}

TEST(NameValueStore, AssignToListKeepsKeysDifferingInCase)
{
    TNameValueStorage s;
    s.SetValue(u"Activate", u"1");
    s.SetValue(u"activate", u"");
    TStringList list;
    list.Add(u"old=1");
    s.AssignTo(list);
    ASSERT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list.Get(0).substr(0, 9) == u"Activate=" ? list.Get(1) : list.Get(0), u"activate=\"\"");

    TNameValueStorage other;
    other.SetValue(u"gone", u"1");
    s.AssignTo(&other);
    EXPECT_EQ(other.GetCount(), 2);
    EXPECT_EQ(other.GetValue(u"Activate"), u"1");
    EXPECT_EQ(other.GetValue(u"gone"), u"");

    TPersistent unrelated;
    EXPECT_THROW(s.Assign(&unrelated), EConvertError);
}

// A pair's block carries its key for the leak report; pairs made under the
// filter may outlive it.
TEST(NameValueStore, PairBlocksAreNamedByTheirKey)
{
    TMemoryManagerEx saved{};
    GetMemoryManager(saved);
    memleaks::InstallFilter();
    TPallixLeaksOptions o{};
    o.Bytes[0] = leakopt::loCatchLeaks;
    ActivateMemoryLeakCheck(o);
    {
        TNameValues values;
        values.Add(u"Key", u"1");
        values.Add(u"AVeryLongOptionName", u"2");
        TNameValues copy;
        for (Integer i = 0; i < values.GetCount(); ++i) copy.AppendOrdered(values.GetItem(i));
        for (const TNameValues* store : {&values, &copy}) {
            for (Integer i = 0; i < store->GetCount(); ++i) {
                const TNameValuePair& pair = store->GetItem(i);
                // Block names keep 28 characters.
                const String expected = (u"TNameValuePair:" + pair.Name).substr(0, 28);
                EXPECT_EQ(GetBlockName(const_cast<TNameValuePair*>(&pair)), expected);
            }
        }
        EMemLeaksUninstall();
        SetMemoryManager(saved);
        values.Delete(0);
    }
    EXPECT_EQ(MemLeaksBlockCount(), 0);
}
