// The record buffer ring under large windows: scrolling rotates it instead
// of shifting every buffer, and inserts, resyncs and resizes on a rotated
// ring keep the window's records in order.
#include "VectorDataSet.h"

#include "db/DataSource.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

struct Ring : ::testing::Test {
    std::unique_ptr<TComponent> owner = std::make_unique<TComponent>(nullptr);
    TVectorDataSet* ds = new TVectorDataSet(owner.get(), {{u"ID", ftInteger, 0, false}});
    TDataSource src{nullptr};
    TDataLink link;

    // Appends go through the framework with a one-record window (cheap),
    // then the link asks for the large one.
    void Open(int records, int window)
    {
        ds->Open();
        for (int i = 1; i <= records; ++i)
            ds->AppendRecord({Variant(i)});
        src.SetDataSet(ds);
        link.SetBufferCount(window);
        link.SetDataSource(&src);
        ds->First();
        ASSERT_EQ(ds->GetBufferCount(), window);
    }
    void TearDown() override
    {
        link.SetDataSource(nullptr);
        src.SetDataSet(nullptr);
        owner.reset();
    }
    int Id() { return ds->FieldByName(u"ID")->GetAsInteger(); }
    // The records of the link's window, top to bottom.
    std::vector<int> Window()
    {
        int active = link.GetActiveRecord();
        std::vector<int> ids;
        for (int i = 0; i < link.GetRecordCount(); ++i) {
            link.SetActiveRecord(i);
            ids.push_back(Id());
        }
        link.SetActiveRecord(active);
        return ids;
    }
    static std::vector<int> Run(int from, int count)
    {
        std::vector<int> ids;
        for (int i = 0; i < count; ++i)
            ids.push_back(from + i);
        return ids;
    }
};

}  // namespace

TEST_F(Ring, ScrollingCostsBoundedSlotWritesWhateverTheBufferCount)
{
    const int records = 1500;
    for (int window : {3, 700}) {
        SCOPED_TRACE(window);
        TearDown();
        owner = std::make_unique<TComponent>(nullptr);
        ds = new TVectorDataSet(owner.get(), {{u"ID", ftInteger, 0, false}});
        Open(records, window);

        Int64 writes = ds->GetBufferSlotWrites();
        int reads = ds->getRecordCalls;
        int expected = 1;
        for (; !ds->Eof(); ds->Next())
            ASSERT_EQ(Id(), expected++);
        EXPECT_EQ(expected, records + 1);
        // Every record was read once, and scrolling forward rewrote no slot.
        EXPECT_LE(ds->getRecordCalls - reads, records + 1);
        EXPECT_EQ(ds->GetBufferSlotWrites(), writes);

        // Backwards from the end: filling the window from below costs two
        // slot writes per record, scrolling on costs none.
        writes = ds->GetBufferSlotWrites();
        expected = records;
        for (ds->Last(); !ds->Bof(); ds->Prior())
            ASSERT_EQ(Id(), expected--);
        EXPECT_EQ(expected, 0);
        EXPECT_LE(ds->GetBufferSlotWrites() - writes, 2 * window);
    }
}

TEST_F(Ring, EditingResyncAndResizeOnARotatedRingKeepTheWindowInOrder)
{
    Open(300, 50);
    ds->MoveBy(120);  // the ring has turned 71 times
    ASSERT_EQ(Id(), 121);
    EXPECT_EQ(Window(), Run(72, 50));

    // An insert makes room inside the window at the active record.
    ds->Insert();
    ds->FieldByName(u"ID")->SetAsInteger(1000);
    std::vector<int> inserting = Window();
    ASSERT_EQ(inserting.size(), 50u);
    EXPECT_EQ(inserting[49], 1000);
    EXPECT_EQ(inserting[48], 120);
    ds->Post();
    EXPECT_EQ(Id(), 1000);
    ds->Next();
    EXPECT_EQ(Id(), 121);

    // Locate centres the window on the record it finds.
    ASSERT_TRUE(ds->Locate(u"ID", Variant(200), {}));
    EXPECT_EQ(Id(), 200);
    std::vector<int> centred = Window();
    EXPECT_EQ(centred.front(), 200 - 24);
    EXPECT_EQ(centred, Run(176, 50));

    // A smaller window keeps the active record and its neighbours.
    link.SetBufferCount(7);
    EXPECT_EQ(Id(), 200);
    std::vector<int> small = Window();
    ASSERT_EQ(small.size(), 7u);
    EXPECT_EQ(small.back(), 200);
    EXPECT_EQ(small, Run(194, 7));

    // Growing again fetches the records below.
    link.SetBufferCount(20);
    EXPECT_EQ(Id(), 200);
    EXPECT_EQ(Window(), Run(194, 20));
}
