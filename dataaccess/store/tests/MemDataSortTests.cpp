#include "MemDataStoreFixture.h"

#include "rtl/DateUtils.h"

#include <gtest/gtest.h>

namespace {

enum { sfName, sfDate, sfTag };

std::unique_ptr<TTestMemData> Orders()
{
    auto store = MakeStore({{u"Name", dtWStr, 20}, {u"Order Date", dtDateTime}, {u"Tag", dtInt32}});
    struct Row {
        Variant Name;
        int Day;
        int Tag;
    } rows[] = {
        {String(u"bob"), 3, 1}, {String(u"Alice"), 2, 2}, {String(u"alice"), 1, 3}, {Null(), 5, 4},
        {String(u"Bob"), 1, 5}, {String(u"carl"), 4, 6}, {String(u"ALICE"), 2, 7},
    };
    for (const Row& r : rows)
        AppendRow(*store, {r.Name, Variant::FromDateTime(EncodeDate(2024, 1, r.Day)), r.Tag});
    return store;
}

template <class F>
String SortMessageOf(F&& Fn)
{
    try {
        Fn();
    }
    catch (const Exception& e) {
        return e.GetMessage();
    }
    return u"(no exception)";
}

TEST(MemDataSort, IndexFieldNamesSyntax)
{
    auto store = Orders();
    struct Column {
        const char16_t* Field;
        bool Desc;
        TSortType Type;
    };
    struct Case {
        String Text;
        std::vector<Column> Columns;
    } cases[] = {
        {u"Name;Tag", {{u"Name", false, stCaseSensitive}, {u"Tag", false, stCaseSensitive}}},
        {u"Name,Tag", {{u"Name", false, stCaseSensitive}, {u"Tag", false, stCaseSensitive}}},
        {u" Name ; ; Tag ", {{u"Name", false, stCaseSensitive}, {u"Tag", false, stCaseSensitive}}},
        {u"Name desc", {{u"Name", true, stCaseSensitive}}},
        {u"Name DESC CIS;[Order Date] BIN", {{u"Name", true, stCaseInsensitive}, {u"Order Date", false, stBinary}}},
        {u"Tag CS ASC", {{u"Tag", false, stCaseSensitive}}},
        {u"'Name' CIS, \"Tag\"", {{u"Name", false, stCaseInsensitive}, {u"Tag", false, stCaseSensitive}}},
        {u"   ", {}},
    };
    for (const Case& c : cases) {
        store->SetIndexFieldNames(c.Text);
        const TSortColumns& cols = store->GetIndexFields();
        ASSERT_EQ(cols.size(), c.Columns.size()) << Utf8(c.Text);
        for (std::size_t i = 0; i < cols.size(); ++i) {
            EXPECT_EQ(cols[i]->FieldDesc->GetName(), c.Columns[i].Field) << Utf8(c.Text);
            EXPECT_EQ(cols[i]->DescendingOrder, c.Columns[i].Desc) << Utf8(c.Text);
            EXPECT_EQ(cols[i]->SortType, c.Columns[i].Type) << Utf8(c.Text);
        }
    }

    const String invalid = u"Invalid IndexFieldNames format!";
    struct Bad {
        String Text;
        String Message;
    } bad[] = {
        {u"Name DESC ASC", invalid}, {u"Name CIS BIN", invalid}, {u"Name = Tag", invalid},
        {u"Name Tag", invalid},      {u"[]", invalid},           {u"Name; =", invalid},
        {u"Nope", u"Field Nope not found"},
        {u"'Nope'", u"Field 'Nope' not found"},
    };
    for (const Bad& b : bad)
        EXPECT_EQ(SortMessageOf([&] { store->SetIndexFieldNames(b.Text); }), b.Message) << Utf8(b.Text);
}

TEST(MemDataSort, SortsByEveryColumnInTurn)
{
    auto store = Orders();
    // Names descending without regard to case, ties by date (nulls first
    // in ascending order, so last in descending).
    store->SetIndexFieldNames(u"Name DESC CIS;[Order Date] BIN");
    EXPECT_EQ(Visible(*store, sfTag), (Names{u"6", u"5", u"1", u"3", u"2", u"7", u"4"}));

    store->SetIndexFieldNames(u"Name");
    const Names byName = Visible(*store, sfName);
    EXPECT_EQ(byName.front(), u"null");
    store->SetIndexFieldNames(u"Name BIN");
    EXPECT_EQ(Visible(*store, sfName), (Names{u"null", u"ALICE", u"Alice", u"Bob", u"alice", u"bob", u"carl"}));

    // Blank names remove the columns and keep the order.
    store->SetIndexFieldNames(u"  ");
    EXPECT_TRUE(store->GetIndexFields().empty());
    EXPECT_EQ(Visible(*store, sfName), (Names{u"null", u"ALICE", u"Alice", u"Bob", u"alice", u"bob", u"carl"}));
}

TEST(MemDataSort, RecordsThatCompareEqualKeepTheirOrder)
{
    auto store = MakeStore({{u"Key", dtInt32}, {u"Seq", dtInt32}});
    for (int i = 0; i < 200; ++i)
        AppendRow(*store, {7, i});
    store->SetIndexFieldNames(u"Key");
    const Names seq = Visible(*store, 1);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(seq[static_cast<std::size_t>(i)], IntToStr(i));
}

TEST(MemDataSort, ChangesKeepASortedStoreSorted)
{
    auto store = MakeStore({{u"Key", dtInt32}});
    store->SetIndexFieldNames(u"Key");
    for (int k : {50, 10, 30, 20, 40})
        AppendRow(*store, {k});
    EXPECT_EQ(Visible(*store), (Names{u"10", u"20", u"30", u"40", u"50"}));

    // An insert at BOF, at EOF and in the middle finds its place.
    store->SetToBegin();
    InsertRow(*store, {45});
    store->SetToEnd();
    InsertRow(*store, {5});
    ASSERT_TRUE(Locate(*store, 0, u"20"));
    InsertRow(*store, {35});
    EXPECT_EQ(Visible(*store), (Names{u"5", u"10", u"20", u"30", u"35", u"40", u"45", u"50"}));

    // An update moves the record and renumbers.
    ASSERT_TRUE(Locate(*store, 0, u"10"));
    UpdateField(*store, 0, 42);
    EXPECT_EQ(Visible(*store), (Names{u"5", u"20", u"30", u"35", u"40", u"42", u"45", u"50"}));
    ASSERT_TRUE(Locate(*store, 0, u"45"));
    UpdateField(*store, 0, 1);
    EXPECT_EQ(Visible(*store), (Names{u"1", u"5", u"20", u"30", u"35", u"40", u"42", u"50"}));
}

TEST(MemDataSort, NullOrderAndDescendingColumns)
{
    auto store = MakeStore({{u"A", dtInt32}, {u"B", dtInt32}});
    const std::pair<Variant, int> rows[] = {{3, 1}, {Null(), 2}, {1, 3}, {Null(), 1}, {3, 0}};
    for (const auto& r : rows)
        AppendRow(*store, {r.first, r.second});
    store->SetIndexFieldNames(u"A;B DESC");
    EXPECT_EQ(Visible(*store, 1), (Names{u"2", u"1", u"3", u"1", u"0"}));
    store->SetIndexFieldNames(u"A DESC;B");
    EXPECT_EQ(Visible(*store, 1), (Names{u"0", u"1", u"3", u"1", u"2"}));
}

} // namespace
