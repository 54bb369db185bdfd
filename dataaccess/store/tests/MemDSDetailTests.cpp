// The local master/detail link of the memory dataset and its delayed
// refresh, driven by the injectable message clock.
#include "MemDSFixture.h"

#include "store/Win32Timer.h"

#include <atomic>

using namespace dbconsts;

namespace {

TField* F(TDataSet& ds, const Char* Name) { return ds.FieldByName(Name); }

class TCountingDetail : public TTestMemDataSet {
public:
    explicit TCountingDetail(std::vector<FieldInfo> Infos) : TTestMemDataSet(std::move(Infos)) {}
    void RefreshDetail() override
    {
        ++Refreshes;
        TTestMemDataSet::RefreshDetail();
    }
    int Refreshes = 0;
};

// Master 1, 2, 3 and a null ID; details 1 a, 1 b, 2 c, null d.
class MemDSDetail : public ::testing::Test {
protected:
    void SetUp() override
    {
        now = 1000;
        SetMessageClock([this] { return now.load(); });
        master.Open();
        for (Variant id : {Variant(1), Variant(2), Variant(3), Null()})
            master.AddRow({id, Variant(String(u"m"))});
        master.First();
        source.SetDataSet(&master);
        detail.Open();
        const std::vector<std::pair<Variant, const Char*>> rows = {
            {Variant(1), u"a"}, {Variant(1), u"b"}, {Variant(2), u"c"}, {Null(), u"d"}};
        for (const auto& [id, text] : rows)
            detail.AddRow({id, Variant(String(text))});
        detail.SetMasterSource(&source);
        detail.SetMasterFields(u"ID");
        detail.SetDetailFields(u"MID");
        detail.Refreshes = 0;
    }
    void TearDown() override
    {
        SetMessageClock(nullptr);
        ProcessMessages();
    }
    void Run(std::uint64_t ms)
    {
        now += ms;
        ProcessMessages();
    }
    std::vector<String> Texts()
    {
        std::vector<String> r;
        detail.First();
        while (!detail.Eof()) {
            r.push_back(F(detail, u"TXT")->GetAsString());
            detail.Next();
        }
        return r;
    }

    std::atomic<std::uint64_t> now{0};
    TTestMemDataSet master{{{u"ID", dtInt32}, {u"NAME", dtAStr, 10}}};
    TDataSource source{nullptr};
    TCountingDetail detail{{{u"MID", dtInt32}, {u"TXT", dtAStr, 10}}};
};

using V = std::vector<String>;

} // namespace

TEST_F(MemDSDetail, DetailShowsTheRecordsOfTheMastersCurrentValues)
{
    EXPECT_EQ(Texts(), (V{u"a", u"b"}));
    master.Next();
    EXPECT_EQ(Texts(), (V{u"c"}));
    master.Next();
    EXPECT_TRUE(Texts().empty());
    master.Next();  // a null master value matches only null details
    EXPECT_EQ(Texts(), (V{u"d"}));

    // Setting a property to its value changes nothing; clearing one shows
    // everything.
    master.First();
    const int before = detail.Refreshes;
    detail.SetMasterFields(u"ID");
    EXPECT_EQ(detail.Refreshes, before);
    detail.SetMasterFields(String());
    EXPECT_EQ(Texts(), (V{u"a", u"b", u"c", u"d"}));
    EXPECT_TRUE(detail.GetLocalMDLinks().empty());

    // A linked dataset cannot become its own master.
    TDataSource detailSource(nullptr);
    detailSource.SetDataSet(&detail);
    EXPECT_EQ(RaisedMessage([&] { master.SetMasterSource(&detailSource); }), SCircularDataLink);
}

TEST_F(MemDSDetail, EmptyMasterShowsNoDetails)
{
    while (!master.IsEmpty())
        master.Delete();
    EXPECT_TRUE(Texts().empty());
    // Not even the detail whose link value is null, like the empty master's.
    detail.RefreshDetail();
    EXPECT_TRUE(Texts().empty());
    master.AppendRecord({Variant(1)});
    EXPECT_EQ(Texts(), (V{u"a", u"b"}));
}

TEST_F(MemDSDetail, MasterValueOfAnotherTypeIsConvertedOnce)
{
    TTestMemDataSet text({{u"CODE", dtAStr, 10}});
    text.Open();
    text.AddRow({Variant(String(u"2"))});
    TDataSource textSource(nullptr);
    textSource.SetDataSet(&text);
    detail.SetMasterFields(u"CODE");
    detail.SetMasterSource(&textSource);
    EXPECT_EQ(Texts(), (V{u"c"}));
    ASSERT_EQ(detail.GetLocalMDLinks().size(), 1u);
    const TLocalMDLink& link = detail.GetLocalMDLinks()[0];
    EXPECT_FALSE(link.NativeBuffer);
    EXPECT_EQ(link.BufferType, dtInt32);

    // Equal types read the master's record buffer directly.
    detail.SetMasterSource(&source);
    detail.SetMasterFields(u"ID");
    ASSERT_EQ(detail.GetLocalMDLinks().size(), 1u);
    EXPECT_TRUE(detail.GetLocalMDLinks()[0].NativeBuffer);
}

TEST_F(MemDSDetail, InsertingMasterRefreshesOnlyWhenPosted)
{
    master.Append();
    const int before = detail.Refreshes;
    F(master, u"ID")->SetAsInteger(2);
    EXPECT_EQ(detail.Refreshes, before);
    master.Post();
    EXPECT_GT(detail.Refreshes, before);
    EXPECT_EQ(Texts(), (V{u"c"}));

    // Edits of an existing master record refresh at once.
    master.First();
    master.Edit();
    F(master, u"ID")->SetAsInteger(2);
    EXPECT_EQ(Texts(), (V{u"c"}));
    master.Cancel();
    EXPECT_EQ(Texts(), (V{u"a", u"b"}));
}

TEST_F(MemDSDetail, DelayedRefreshComesOnceAfterTheLastMove)
{
    EXPECT_EQ(RaisedMessage([&] { detail.SetDetailDelay(-1); }).empty(), false);
    EXPECT_EQ(detail.GetDetailDelay(), 0);
    detail.SetDetailDelay(200);
    for (int i = 0; i < 10; ++i) {
        if (i % 2 == 0)
            master.Next();
        else
            master.Prior();
        Run(50);
    }
    EXPECT_EQ(detail.Refreshes, 0);
    Run(149);
    EXPECT_EQ(detail.Refreshes, 0);
    Run(1);
    EXPECT_EQ(detail.Refreshes, 1);
    Run(1000);
    EXPECT_EQ(detail.Refreshes, 1);
    EXPECT_EQ(Texts(), (V{u"a", u"b"}));  // ten moves end where they began

    // Without a delay the refresh is immediate again.
    detail.SetDetailDelay(0);
    master.Next();
    EXPECT_EQ(detail.Refreshes, 2);
}

TEST(MemDSDetailLinks, MasterMustBeAMemoryDataSet)
{
    // A plain framework dataset cannot serve as a local master.
    class TPlain : public TDataSet {
    public:
        TPlain() : TDataSet(nullptr) {}
        ~TPlain() override
        {
            Destroying();
            Close();
        }

    protected:
        void InternalOpen() override { FOpen = true; }
        void InternalClose() override { FOpen = false; }
        bool IsCursorOpen() const override { return FOpen; }
        TGetResult GetRecord(TRecordBuffer, TGetMode, bool) override { return grEOF; }

    private:
        bool FOpen = false;
    };
    TTestMemDataSet detail({{u"MID", dtInt32}});
    TTestMemDataSet masterMem({{u"ID", dtInt32}});
    masterMem.Open();
    TDataSource source(nullptr);
    source.SetDataSet(&masterMem);
    detail.SetMasterSource(&source);
    detail.SetMasterFields(u"ID");
    detail.SetDetailFields(u"MID");
    detail.Open();
    EXPECT_TRUE(detail.BuildLocalMDLinks());
    EXPECT_EQ(detail.GetLocalMDLinks().size(), 1u);
    // The link with the nope field is skipped, not an error.
    detail.SetDetailFields(u"MID;NOPE");
    detail.SetMasterFields(u"ID;ID");
    EXPECT_EQ(detail.GetLocalMDLinks().size(), 1u);
    masterMem.Close();
    EXPECT_TRUE(detail.GetLocalMDLinks().empty());

    TPlain plain;
    plain.Open();
    TDataSource plainSource(nullptr);
    plainSource.SetDataSet(&plain);
    EXPECT_EQ(RaisedMessage([&] { detail.SetMasterSource(&plainSource); }),
              u"Master dataset must be inherited from TMemDataSet");
}

namespace {

// A nested dataset follows the parent the framework layer gives it.
class TNested : public TTestMemDataSet {
public:
    TNested() : TTestMemDataSet({{u"ID", dtInt32}}) {}
    void Follow(TMemDataSet* Parent) { FParentDataSet = Parent; }
};

} // namespace

TEST(MemDSDetailLinks, NestedDataSetStartsOverOnlyWhenItsParentMoved)
{
    TTestMemDataSet parent({{u"ID", dtInt32}});
    parent.Open();
    parent.AddRow({Variant(1)});
    parent.AddRow({Variant(2)});
    parent.First();
    TNested nested;
    nested.Open();
    for (int i = 1; i <= 3; ++i)
        nested.AddRow({Variant(i)});
    nested.Follow(&parent);

    nested.DataEvent(deParentScroll, 0);  // first time: starts over
    EXPECT_EQ(nested.FieldByName(u"ID")->GetAsInteger(), 1);
    nested.Last();
    nested.DataEvent(deParentScroll, 0);  // parent still there: stays
    EXPECT_EQ(nested.FieldByName(u"ID")->GetAsInteger(), 3);
    parent.Next();
    nested.DataEvent(deParentScroll, 0);
    EXPECT_EQ(nested.FieldByName(u"ID")->GetAsInteger(), 1);
    nested.Close();  // closing forgets the parent
    nested.Open();
    nested.AddRow({Variant(5)});
    nested.DataEvent(deParentScroll, 0);
    EXPECT_EQ(nested.FieldByName(u"ID")->GetAsInteger(), 5);
}
