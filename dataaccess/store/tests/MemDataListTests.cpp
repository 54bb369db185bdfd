#include "MemDataStoreFixture.h"

#include <gtest/gtest.h>

namespace {

std::unique_ptr<TTestMemData> Numbers(int Count)
{
    auto store = MakeStore({{u"N", dtInt32}});
    for (int i = 1; i <= Count; ++i)
        AppendRow(*store, {i});
    return store;
}

Names Range(int From, int To)
{
    Names out;
    for (int i = From; i <= To; ++i)
        out.push_back(IntToStr(i));
    return out;
}

TEST(MemDataList, EmptyStoreAndMovingBetweenEnds)
{
    auto store = MakeStore({{u"N", dtInt32}});
    EXPECT_TRUE(store->GetBof());
    EXPECT_TRUE(store->GetEof());
    RowBuf row(*store);
    store->GetNextRecord(row);
    store->GetPriorRecord(row);
    EXPECT_TRUE(store->GetBof() && store->GetEof());
    EXPECT_EQ(store->GetRecordNo(), 0);

    for (int i = 1; i <= 3; ++i)
        AppendRow(*store, {i});
    store->SetFilterFunc([&](void* Rec) {
        Variant v;
        store->GetFieldAsVariant(store->GetFields()[0], Rec, v);
        return v.AsInteger() != 1;
    });
    store->FilterUpdated();
    store->SetToBegin();
    EXPECT_TRUE(store->GetBof());
    EXPECT_FALSE(store->GetEof());
    store->GetNextRecord(row);
    EXPECT_FALSE(store->GetBof());
    EXPECT_EQ(row.Get(0).AsInteger(), 2); // the first record that passes
    EXPECT_EQ(store->GetRecordNo(), 1);
    store->GetPriorRecord(row);
    EXPECT_TRUE(store->GetBof());
    EXPECT_FALSE(store->GetEof());
    store->SetToEnd();
    store->GetPriorRecord(row);
    EXPECT_EQ(row.Get(0).AsInteger(), 3);
    store->GetNextRecord(row);
    EXPECT_TRUE(store->GetEof());
    EXPECT_FALSE(store->GetBof());
}

TEST(MemDataList, NumbersStayConsecutiveThroughInsertsAndDeletes)
{
    auto store = Numbers(100);
    // An insert in the first half renumbers the items before it and moves
    // the offset; the items after it keep their Order.
    ASSERT_TRUE(Locate(*store, 0, u"10"));
    PItemHeader tenth = store->GetCurrentItem();
    PItemHeader sixtieth = tenth;
    for (int i = 0; i < 50; ++i)
        sixtieth = sixtieth->Next;
    const Integer tenthOrder = tenth->Order, sixtiethOrder = sixtieth->Order;
    InsertRow(*store, {1000});
    EXPECT_EQ(store->GetRecordNo(), 10);
    EXPECT_EQ(store->FRecordNoOffset, 1);
    EXPECT_EQ(tenth->Order, tenthOrder);
    EXPECT_EQ(sixtieth->Order, sixtiethOrder);
    EXPECT_EQ(store->GetRecordCount(), 101);

    struct Step {
        const char16_t* At;
        bool Insert;
    } steps[] = {
        {u"2", true}, {u"1", true}, {u"95", true}, {u"100", true}, {u"3", false},
        {u"1", false}, {u"99", false}, {u"100", false}, {u"50", false}, {u"51", true},
    };
    int value = 2000;
    for (const Step& s : steps) {
        ASSERT_TRUE(Locate(*store, 0, s.At)) << Utf8(s.At);
        if (s.Insert)
            InsertRow(*store, {value++});
        else
            store->DeleteRecord();
        Visible(*store); // checks 1, 2, 3, ... and RecordCount
    }
    EXPECT_EQ(store->GetRecordCount(), 101);

    // At BOF an insert goes first, at EOF last.
    store->SetToBegin();
    InsertRow(*store, {-1});
    store->SetToEnd();
    InsertRow(*store, {-2});
    const Names all = Visible(*store);
    EXPECT_EQ(all.front(), u"-1");
    EXPECT_EQ(all.back(), u"-2");
}

TEST(MemDataList, FiltersHideRecordsAndKeepNumbersRight)
{
    auto store = Numbers(10);
    store->SetFilterText(u"N > 100");
    store->FilterUpdated();
    EXPECT_EQ(store->GetRecordCount(), 0);
    EXPECT_TRUE(store->GetEof());
    EXPECT_EQ(Visible(*store), Names{});

    store->SetFilterText(u"N <= 5 OR N > 50");
    store->FilterUpdated();
    EXPECT_EQ(Visible(*store), Range(1, 5));

    // A hidden insert shifts no number; an edit that hides or shows a record
    // renumbers around it.
    ASSERT_TRUE(Locate(*store, 0, u"2"));
    InsertRow(*store, {7});
    EXPECT_EQ(Visible(*store), Range(1, 5));
    ASSERT_TRUE(Locate(*store, 0, u"2"));
    UpdateField(*store, 0, 8);
    EXPECT_EQ(Visible(*store), (Names{u"1", u"3", u"4", u"5"}));
    ASSERT_TRUE(Locate(*store, 0, u"4"));
    store->SetRecordNo(1);
    UpdateField(*store, 0, 60);
    EXPECT_EQ(Visible(*store), (Names{u"60", u"3", u"4", u"5"}));

    store->SetFilterText(u"");
    store->FilterUpdated();
    EXPECT_EQ(store->GetRecordCount(), 11);
}

TEST(MemDataList, SetRecordNoAndTheRecordNumberCache)
{
    auto store = Numbers(30);
    store->SetFilterText(u"N > 10");
    store->FilterUpdated();
    for (Integer no : {1, 20, 5, 19, 2, 20, 1}) {
        store->SetRecordNo(no);
        EXPECT_EQ(store->GetRecordNo(), no);
        EXPECT_EQ(CurrentText(*store, 0), IntToStr(no + 10));
    }
    store->SetRecordNo(21); // no such record: position unchanged
    EXPECT_EQ(store->GetRecordNo(), 1);
    store->SetRecordNo(0);
    EXPECT_EQ(store->GetRecordNo(), 1);

    // Items whose filter answer is not known yet are asked, not left out.
    store->ClearItemsOmittedStatus();
    Integer count = 0;
    store->PrepareRecNoCache(count);
    EXPECT_EQ(count, 20);
    store->SetRecordNo(7);
    EXPECT_EQ(CurrentText(*store, 0), u"17");
    store->SetRecordNo(99);
    EXPECT_EQ(CurrentText(*store, 0), u"17");
}

TEST(MemDataList, BookmarksFollowTheirRecord)
{
    auto store = Numbers(100);
    ASSERT_TRUE(Locate(*store, 0, u"50"));
    TRecBookmark mark;
    store->GetBookmark(&mark);
    EXPECT_EQ(mark.Order, 50);
    ASSERT_TRUE(Locate(*store, 0, u"80"));
    TRecBookmark later;
    store->GetBookmark(&later);
    EXPECT_EQ(store->CompareBookmarks(&mark, &later), -1);
    EXPECT_EQ(store->CompareBookmarks(&later, &mark), 1);
    EXPECT_EQ(store->CompareBookmarks(&mark, &mark), 0);

    // Changes elsewhere leave the bookmark on its record.
    ASSERT_TRUE(Locate(*store, 0, u"10"));
    InsertRow(*store, {1000});
    ASSERT_TRUE(Locate(*store, 0, u"20"));
    store->DeleteRecord();
    ASSERT_TRUE(Locate(*store, 0, u"90"));
    store->DeleteRecord();
    EXPECT_TRUE(store->BookmarkValid(&mark));
    store->SetToBookmark(&mark);
    EXPECT_EQ(CurrentText(*store, 0), u"50");
    EXPECT_EQ(store->GetRecordNo(), 50);

    // Its record deleted, the bookmark goes by its stored number.
    store->DeleteRecord();
    store->SetToBookmark(&mark);
    EXPECT_EQ(store->GetRecordNo(), 50);
    EXPECT_EQ(CurrentText(*store, 0), u"51");

    // After the data is freed the number is all that counts.
    store->FreeData();
    for (int i = 1; i <= 100; ++i)
        AppendRow(*store, {i + 500});
    store->SetToBookmark(&later);
    EXPECT_EQ(CurrentText(*store, 0), u"580");
    TRecBookmark none{later.RefreshIteration, nullptr, -1};
    EXPECT_FALSE(store->BookmarkValid(&none));
    EXPECT_FALSE(store->BookmarkValid(nullptr));
}

TEST(MemDataList, BookmarkOfADeletedRecordDoesNotFollowItsSlot)
{
    // The deleted record's slot goes to the next record appended (the free
    // list gives it out first): the old bookmark must not land there.
    auto store = Numbers(5);
    ASSERT_TRUE(Locate(*store, 0, u"3"));
    TRecBookmark mark;
    store->GetBookmark(&mark);
    ASSERT_TRUE(Locate(*store, 0, u"5"));
    TRecBookmark five;
    store->GetBookmark(&five);
    ASSERT_TRUE(Locate(*store, 0, u"3"));
    const PItemHeader slot = store->GetCurrentItem();
    store->DeleteRecord();
    AppendRow(*store, {99});
    store->SetToEnd();
    RowBuf row(*store);
    store->GetPriorRecord(row);
    ASSERT_EQ(store->GetCurrentItem(), slot) << "the slot was not reused; the case is not shown";

    // By its stored number, as for any deleted record.
    store->SetToBookmark(&mark);
    EXPECT_EQ(store->GetRecordNo(), 3);
    EXPECT_EQ(CurrentText(*store, 0), u"4");
    // Bookmarks of the records that stay, and of the newcomer, still name them.
    store->SetToBookmark(&five);
    EXPECT_EQ(CurrentText(*store, 0), u"5");
    ASSERT_TRUE(Locate(*store, 0, u"99"));
    TRecBookmark newcomer;
    store->GetBookmark(&newcomer);
    store->SetToBegin();
    store->SetToBookmark(&newcomer);
    EXPECT_EQ(CurrentText(*store, 0), u"99");
    EXPECT_EQ(store->CompareBookmarks(&five, &newcomer), -1);
    EXPECT_EQ(store->CompareBookmarks(&newcomer, &five), 1);

    // A slot reused for a cached update's rollback copy is no record either.
    auto cached = Numbers(3);
    cached->SetCachedUpdates(true);
    ASSERT_TRUE(Locate(*cached, 0, u"2"));
    TRecBookmark two;
    cached->GetBookmark(&two);
    cached->SetCachedUpdates(false);
    cached->DeleteRecord();
    cached->SetCachedUpdates(true);
    ASSERT_TRUE(Locate(*cached, 0, u"1"));
    UpdateField(*cached, 0, Variant(10));
    cached->SetToBookmark(&two);
    EXPECT_EQ(cached->GetRecordNo(), 2);
    EXPECT_EQ(CurrentText(*cached, 0), u"3");
}

TEST(MemDataList, BookmarkOfAHiddenRecordIsNotValid)
{
    auto store = Numbers(5);
    ASSERT_TRUE(Locate(*store, 0, u"2"));
    TRecBookmark mark;
    store->GetBookmark(&mark);
    EXPECT_TRUE(store->BookmarkValid(&mark));
    store->SetFilterText(u"N <> 2");
    store->FilterUpdated();
    EXPECT_FALSE(store->BookmarkValid(&mark));
}

TEST(MemDataList, ComplexValuesAreReleasedWithTheirItems)
{
    // Runs under the address sanitizer: every heap string and blob the
    // records hold must be released by delete, free and destruction.
    auto store = MakeStore({{u"S", dtExtWStr}, {u"B", dtBlob}, {u"L", dtExtAStr}});
    for (int i = 0; i < 60; ++i) {
        RowBuf row(*store);
        store->CreateComplexFields(row, true);
        row.Set(0, String(i % 2 ? 3000 : 5, u'x'));
        row.Set(2, AnsiString("abc"));
        store->GetBlob(store->GetFields()[1], row)->SetAsAnsiString(AnsiString(100, 'b'));
        store->AppendRecord(row);
    }
    ASSERT_TRUE(Locate(*store, 0, String(5, u'x')));
    store->DeleteRecord();
    EXPECT_EQ(store->GetRecordCount(), 59);
    store->FreeData();
    EXPECT_EQ(store->GetRecordCount(), 0);
    EXPECT_TRUE(store->GetBof() && store->GetEof());
    AppendRow(*store, {String(u"again")});
    EXPECT_EQ(Visible(*store), (Names{u"again"}));
}

} // namespace
