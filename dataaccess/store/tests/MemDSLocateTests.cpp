// Locating, lookup, ranges and filters of the memory dataset.
#include "MemDSFixture.h"

#include "store/CLRClasses.h"
#include "store/Win32Timer.h"

#include "rtl/Bcd.h"

#include <cstring>
#include <memory>

using namespace dbconsts;

namespace {

TField* LocateF(TDataSet& ds, const Char* Name) { return ds.FieldByName(Name); }

String Name(TDataSet& ds) { return LocateF(ds, u"NAME")->GetAsString(); }

// ID (with one null), NAME, sorted by ID when asked:
//   1 alpha, 2 bravo, 2 Charlie, 2 delta, 3 echo, null foxtrot
class MemDSLocate : public ::testing::Test {
protected:
    void SetUp() override
    {
        ds.Open();
        const std::vector<std::pair<Variant, const Char*>> rows = {
            {Variant(1), u"alpha"}, {Variant(2), u"bravo"}, {Variant(2), u"Charlie"},
            {Variant(2), u"delta"}, {Variant(3), u"echo"},  {Null(), u"foxtrot"}};
        for (const auto& [id, name] : rows)
            ds.AddRow({id, Variant(String(name))});
        ds.First();
    }

    void Index(const String& Names)
    {
        ds.SetIndexFieldNames(Names);
        ds.First();
    }

    TTestMemDataSet ds{{{u"ID", dtInt32}, {u"NAME", dtAStr, 20}}};
};

} // namespace

TEST_F(MemDSLocate, IndexedKeysFindTheFirstOfEqualKeysAndTheLastGoingUp)
{
    Index(u"ID");  // nulls sort first: foxtrot, alpha, bravo, Charlie, delta, echo
    ds.Last();
    EXPECT_TRUE(ds.Locate(u"ID", Variant(2), {}));
    EXPECT_EQ(Name(ds), u"bravo");

    // Going up from the end: the other end of the block of equal keys.
    ds.Last();
    EXPECT_TRUE(ds.LocateEx(u"ID", Variant(2), {lxUp}));
    EXPECT_EQ(Name(ds), u"delta");

    // A text key of an indexed column becomes the column's type.
    ds.First();
    EXPECT_TRUE(ds.Locate(u"ID", Variant(String(u"3")), {}));
    EXPECT_EQ(Name(ds), u"echo");
    EXPECT_FALSE(ds.Locate(u"ID", Variant(7), {}));
    EXPECT_EQ(Name(ds), u"echo");  // not found: the record stays

    // Leading indexed key, the rest by the scan from the candidate on.
    EXPECT_TRUE(ds.Locate(u"NAME;ID", VarArrayOf({Variant(String(u"delta")), Variant(2)}), {}));
    EXPECT_EQ(Name(ds), u"delta");
    EXPECT_FALSE(ds.Locate(u"NAME;ID", VarArrayOf({Variant(String(u"delta")), Variant(3)}), {}));
}

namespace {

// Counts the records the search reads from the store.
class TCountingStore : public TFixtureStore {
public:
    using TFixtureStore::TFixtureStore;
    void GetRecord(void* RecBuf) override
    {
        ++Reads;
        TFixtureStore::GetRecord(RecBuf);
    }
    int Reads = 0;
};

class TCountingDataSet : public TTestMemDataSet {
public:
    TCountingDataSet() : TTestMemDataSet({{u"ID", dtInt32}}) {}
    void CreateIRecordSet() override { SetIRecordSet(new TCountingStore({{u"ID", dtInt32}})); }
    TCountingStore* Counting() const { return static_cast<TCountingStore*>(GetData()); }
};

} // namespace

TEST(MemDSLocateIndex, BisectionReadsLogarithmicallyManyRecords)
{
    TCountingDataSet big;
    big.Open();
    for (int i = 1; i <= 1024; ++i)
        big.AddRow({Variant(i / 2)});  // pairs of equal keys
    big.SetIndexFieldNames(u"ID");
    big.First();
    std::vector<TFieldDesc*> keys{big.GetData()->FieldByName(u"ID")};
    big.Counting()->Reads = 0;
    ASSERT_TRUE(big.LocateRecord(keys, Variant(300), {}, false));
    EXPECT_EQ(big.GetData()->GetRecordNo(), 600);  // the first of the pair
    EXPECT_LE(big.Counting()->Reads, 16);

    // Partial keys cannot use the index: the scan reads up to the match.
    big.Counting()->Reads = 0;
    ASSERT_TRUE(big.LocateRecord(keys, Variant(300), {lxNearest}, false));
    EXPECT_GE(big.Counting()->Reads, 600);
}

TEST_F(MemDSLocate, ScanHonoursCaseAndPartialKeysAndNulls)
{
    EXPECT_FALSE(ds.Locate(u"NAME", Variant(String(u"charlie")), {}));
    EXPECT_TRUE(ds.Locate(u"NAME", Variant(String(u"charlie")), {loCaseInsensitive}));
    EXPECT_EQ(LocateF(ds, u"ID")->GetAsInteger(), 2);
    EXPECT_TRUE(ds.Locate(u"NAME", Variant(String(u"ec")), {loPartialKey}));
    EXPECT_EQ(Name(ds), u"echo");

    // A null key matches only a null value, and a value never matches null.
    EXPECT_TRUE(ds.Locate(u"ID", Null(), {}));
    EXPECT_EQ(Name(ds), u"foxtrot");
    ds.First();
    EXPECT_TRUE(ds.Locate(u"ID;NAME", VarArrayOf({Null(), Variant(String(u"foxtrot"))}), {}));
    EXPECT_FALSE(ds.Locate(u"ID;NAME", VarArrayOf({Variant(3), Variant(String(u"foxtrot"))}), {}));

    // Field objects instead of names.
    EXPECT_TRUE(ds.Locate(std::vector<TField*>{LocateF(ds, u"NAME")}, Variant(String(u"bravo")), {}));
    EXPECT_EQ(LocateF(ds, u"ID")->GetAsInteger(), 2);

    // A name that is not a field raises in the store.
    EXPECT_FALSE(RaisedMessage([&] { ds.Locate(u"NOPE", Variant(1), {}); }).empty());
}

TEST_F(MemDSLocate, KeyThatCannotConvertFindsNothing)
{
    // Both searches once took the unconvertible key for a null key and
    // answered the record whose ID is null.
    Index(u"ID");
    ds.Last();
    EXPECT_FALSE(ds.Locate(u"ID", Variant(String(u"abc")), {}));
    EXPECT_EQ(Name(ds), u"echo");
    EXPECT_FALSE(ds.Locate(u"ID;NAME", VarArrayOf({Variant(String(u"abc")), Variant(String(u"foxtrot"))}), {}));
    EXPECT_TRUE(ds.Lookup(u"ID", Variant(String(u"x")), u"NAME").IsNull());
}

TEST_F(MemDSLocate, NearestNextAndUp)
{
    // Nearest: the first record whose value is not below the key, in scan
    // order; past the last value it answers true at the end.
    EXPECT_TRUE(ds.LocateEx(u"NAME", Variant(String(u"dz")), {lxNearest}));
    EXPECT_EQ(Name(ds), u"echo");
    EXPECT_TRUE(ds.LocateEx(u"NAME", Variant(String(u"zulu")), {lxNearest}));
    EXPECT_EQ(Name(ds), u"foxtrot");  // the last record, shown plainly

    std::vector<TFieldDesc*> keys{ds.GetData()->FieldByName(u"NAME")};
    ASSERT_TRUE(ds.LocateRecord(keys, Variant(String(u"zulu")), {lxNearest}, false));
    EXPECT_TRUE(ds.GetData()->GetEof());

    // Next: searching after the current record; on the last it keeps it.
    Index(u"ID");
    ASSERT_TRUE(ds.Locate(u"ID", Variant(2), {}));
    EXPECT_TRUE(ds.LocateEx(u"ID", Variant(2), {lxNext}));
    EXPECT_EQ(Name(ds), u"Charlie");
    ds.Last();
    EXPECT_FALSE(ds.LocateEx(u"ID", Variant(3), {lxNext}));
    EXPECT_EQ(Name(ds), u"echo");
}

TEST_F(MemDSLocate, LookupAnswersValuesWithoutMoving)
{
    ds.Last();
    EXPECT_EQ(ds.Lookup(u"ID", Variant(3), u"NAME").AsString(), u"echo");
    Variant both = ds.Lookup(u"NAME", Variant(String(u"alpha")), u"ID;NAME");
    ASSERT_TRUE(VarIsArray(both));
    EXPECT_EQ(VarArrayGet(both, {0}).AsInteger(), 1);
    EXPECT_EQ(VarArrayGet(both, {1}).AsString(), u"alpha");
    EXPECT_TRUE(ds.Lookup(u"ID", Variant(9), u"NAME").IsNull());
    EXPECT_EQ(Name(ds), u"foxtrot");

    // On a filtered dataset only visible records are found.
    ds.SetFilter(u"NAME <> 'echo'");
    ds.SetFiltered(true);
    ds.Last();
    EXPECT_TRUE(ds.Lookup(u"ID", Variant(3), u"NAME").IsNull());
    EXPECT_EQ(Name(ds), u"foxtrot");
}

TEST(MemDSLocateBuffers, KeyValuesTakeTheNativeFormOfTheirType)
{
    TTestMemDataSet ds({{u"ID", dtInt32}});
    struct Case {
        Variant Value;
        bool Convert;
        Word DataType;
        Word BufferType;
    };
    const Case cases[] = {
        {Variant(String(u"12")), true, dtInt16, dtInt16},
        {Variant(String(u"12")), false, dtInt16, dtWStr},
        {Variant(String(u"x")), false, dtAStr, dtAStr},
        {Variant(String(u"x")), false, dtExtWStr, dtWStr},
        {Variant::FromDateTime(2.5), false, dtDateTime, dtFloat},
        {Variant(String(u"ab")), false, dtVarBytes, dtVarBytes},
        {Variant(Int64(5)), false, dtInt64, dtInt64},
        {Variant(1.25), false, dtBCD, dtBCD},
    };
    for (const Case& c : cases) {
        void* buf = nullptr;
        Word type = 0;
        ds.CopyVariantToBuffer(c.Value, buf, c.Convert, c.DataType, type);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(type, c.BufferType) << c.DataType;
        if (c.DataType == dtInt16 && c.Convert) {
            Integer v;
            std::memcpy(&v, buf, 4);
            EXPECT_EQ(v, 12);
        }
        if (c.DataType == dtBCD) {
            Int64 v;
            std::memcpy(&v, buf, 8);
            EXPECT_EQ(v, 12500);
        }
        if (c.DataType == dtVarBytes) {
            EXPECT_EQ(std::memcmp(buf, "\x02\x00" "ab", 4), 0);
        }
        Marshal::FreeHGlobal(buf);
    }

    void* buf = reinterpret_cast<void*>(1);
    Word type = 0;
    ds.CopyVariantToBuffer(Null(), buf, true, dtInt32, type);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(RaisedMessage([&] { ds.CopyVariantToBuffer(Variant(1), buf, true, dtObject, type); }),
              u"Cannot convert type");
    EXPECT_EQ(RaisedMessage([&] { ds.CopyVariantToBuffer(Variant(String(u"q")), buf, true, dtInt32, type); })
                  .empty(),
              false);
}

TEST_F(MemDSLocate, RangesOverTheSortIndex)
{
    EXPECT_EQ(RaisedMessage([&] { ds.SetRangeStart(); }), u"No index currently active");
    EXPECT_EQ(RaisedMessage([&] { ds.GetKeyExclusive(); }), SNotEditing);

    Index(u"ID");
    ds.SetRange({Variant(2)}, {Variant(3)});
    EXPECT_TRUE(ds.GetRanged());
    EXPECT_EQ(ds.GetRecordCount(), 4);
    EXPECT_EQ(Name(ds), u"bravo");

    // An exclusive start drops the records equal to it.
    ds.SetRange({Variant(2)}, {Variant(3)}, true, false);
    EXPECT_EQ(ds.GetRecordCount(), 1);
    EXPECT_EQ(Name(ds), u"echo");

    // Only a start: no upper bound.
    ds.SetRange({Variant(3)}, {});
    EXPECT_EQ(ds.GetRecordCount(), 1);

    ds.CancelRange();
    EXPECT_FALSE(ds.GetRanged());
    EXPECT_EQ(ds.GetRecordCount(), 6);

    // Key entry through the fields; nothing entered applies nothing.
    ds.SetRangeStart();
    EXPECT_EQ(ds.GetState(), dsSetKey);
    EXPECT_FALSE(ds.GetKeyExclusive());
    ds.ApplyRange();
    EXPECT_EQ(ds.GetState(), dsBrowse);
    EXPECT_FALSE(ds.GetRanged());
    EXPECT_EQ(ds.GetRecordCount(), 6);

    ds.SetRangeEnd();
    LocateF(ds, u"ID")->SetAsInteger(1);
    ds.SetKeyExclusive(false);
    ds.ApplyRange();
    EXPECT_TRUE(ds.GetRanged());
    EXPECT_EQ(ds.GetRecordCount(), 2);  // null (sorts below) and 1

    // A new sort order resets the range.
    ds.SetIndexFieldNames(u"NAME");
    EXPECT_FALSE(ds.GetRanged());
    EXPECT_EQ(ds.GetRecordCount(), 6);

    // So does taking the sort off, which sorts nothing: the records the
    // range left out are counted and reached again.
    Index(u"ID");
    ds.SetRange({Variant(2)}, {Variant(3)});
    ASSERT_EQ(ds.GetRecordCount(), 4);
    ds.SetIndexFieldNames(u"");
    EXPECT_FALSE(ds.GetRanged());
    EXPECT_EQ(ds.GetRecordCount(), 6);
    Integer walked = 0;
    for (ds.First(); !ds.GetEof(); ds.Next())
        ++walked;
    EXPECT_EQ(walked, 6);
}

TEST_F(MemDSLocate, FilterTextHandlerAndFind)
{
    // The text applies only while filtered.
    ds.SetFilter(u"ID = 2");
    EXPECT_EQ(ds.GetRecordCount(), 6);
    ds.SetFiltered(true);
    EXPECT_EQ(ds.GetRecordCount(), 3);
    ds.SetFilter(u"NAME = 'CHARLIE'");
    EXPECT_EQ(ds.GetRecordCount(), 0);
    ds.SetFilterOptions({foCaseInsensitive});
    EXPECT_EQ(ds.GetRecordCount(), 1);
    ds.SetFiltered(false);
    EXPECT_EQ(ds.GetRecordCount(), 6);

    // Find with a text on an unfiltered dataset: the text is used for the
    // search only.
    ds.SetFilter(u"ID = 2");
    ds.SetFilterOptions({});
    EXPECT_TRUE(ds.FindFirst());
    EXPECT_EQ(Name(ds), u"bravo");
    EXPECT_TRUE(ds.FindNext());
    EXPECT_EQ(Name(ds), u"Charlie");
    EXPECT_TRUE(ds.FindLast());
    EXPECT_EQ(Name(ds), u"delta");
    EXPECT_TRUE(ds.FindPrior());
    EXPECT_EQ(Name(ds), u"Charlie");
    EXPECT_FALSE(ds.GetFiltered());
    EXPECT_EQ(ds.GetRecordCount(), 6);
    ds.Last();
    EXPECT_FALSE(ds.FindNext());

    // The record handler; its error goes to the application, the record
    // judged by what it said so far.
    ds.SetFilter(String());
    std::vector<String> errors;
    SetApplicationOnException([&](TObject*, std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const Exception& x) {
            errors.push_back(x.GetMessage());
        }
    });
    ds.SetOnFilterRecord([](TDataSet* d, bool& accept) {
        accept = d->FieldByName(u"NAME")->GetAsString().size() == 5;
        if (d->FieldByName(u"NAME")->GetAsString() == u"delta")
            throw Exception(u"boom");
    });
    ds.SetFiltered(true);
    EXPECT_EQ(ds.GetRecordCount(), 3);  // alpha, bravo, delta
    SetApplicationOnException(nullptr);
    ASSERT_FALSE(errors.empty());
    for (const String& e : errors)
        EXPECT_EQ(e, u"boom");
    ds.SetOnFilterRecord(nullptr);
    EXPECT_EQ(ds.GetRecordCount(), 6);
}
