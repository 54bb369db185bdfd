// Reading rows into the OLE DB record set: status texts and the row whose
// columns failed to convert, money values through the integer path, GUID
// text, long columns as blobs in blocks of their own, FetchRows per call,
// and the end of a row set that asks the provider nothing more.
#include "OLEDBRecordSetTestSupport.h"

#include "rtl/Bcd.h"
#include "rtl/Format.h"

using namespace OLEDBRSTest;

namespace {

String FetchMessage(const std::function<void()>& F)
{
    try {
        F();
    }
    catch (Exception& E) {
        return E.GetMessage();
    }
    return u"<no exception>";
}

DB_NUMERIC Numeric(unsigned __int128 Magnitude, BYTE Scale, bool Negative = false)
{
    DB_NUMERIC n{};
    n.precision = 38;
    n.scale = Scale;
    n.sign = Negative ? 0 : 1;
    for (int i = 0; i < 16; ++i) {
        n.val[i] = static_cast<BYTE>(Magnitude & 0xFF);
        Magnitude >>= 8;
    }
    return n;
}

}  // namespace

TEST(OLEDBFetch, StatusTexts)
{
    EXPECT_EQ(FieldStatusText(0), u"");
    EXPECT_EQ(FieldStatusText(3), u"");
    EXPECT_EQ(FieldStatusText(2), u"invalid Value");
    EXPECT_EQ(FieldStatusText(6), u"data overflow");
    EXPECT_EQ(FieldStatusText(14), u"unknown status");
    EXPECT_EQ(RowStatusText(0), u"");
    EXPECT_EQ(RowStatusText(8), u"A row was deleted");
    EXPECT_EQ(RowStatusText(99), u"unknown status");
}

// Money values were converted through a double as round(value x 10000),
// which loses the last digits above about 9 x 10^11.
TEST(OLEDBFetch, NumericToMoneyKeepsEveryDigit)
{
    struct {
        unsigned __int128 Magnitude;
        BYTE Scale;
        bool Negative;
        Int64 Expected;
    } cases[] = {
        {1234567890123456789ull, 4, false, 1234567890123456789ll},  // 123456789012345.6789
        {1234567890123456789ull, 4, true, -1234567890123456789ll},
        {922337203685477ull, 0, false, 9223372036854770000ll},
        {123455ull, 5, false, 12346},  // 1.23455 rounds half away from zero
        {123455ull, 5, true, -12346},
        {7ull, 0, false, 70000},
        {9223372036854775807ull, 4, false, 9223372036854775807ll},
        {9223372036854775808ull, 4, true, std::numeric_limits<Int64>::min()},
    };
    for (const auto& c : cases) {
        Int64 v = 0;
        ASSERT_TRUE(NumericToScaledInt64(Numeric(c.Magnitude, c.Scale, c.Negative), v));
        EXPECT_EQ(v, c.Expected) << static_cast<long long>(c.Magnitude);
    }
    Int64 v;
    EXPECT_FALSE(NumericToScaledInt64(Numeric(9223372036854775808ull, 4), v));
    EXPECT_FALSE(NumericToScaledInt64(Numeric(static_cast<unsigned __int128>(1) << 100, 0), v));
}

TEST(OLEDBFetch, GuidText)
{
    const GUID g = GuidFromText("C7EF28D5-7BEE-443F-86DA-E3984FCD4DF9");
    EXPECT_EQ(GuidToAnsiText(g), "{C7EF28D5-7BEE-443F-86DA-E3984FCD4DF9}");
    GUID back{};
    ASSERT_TRUE(AnsiTextToGuid(GuidToAnsiText(g), back));
    EXPECT_TRUE(back == g);
}

// A row whose columns failed to convert comes with DB_S_ERRORSOCCURRED; it
// loaded as a valid row before. A mere truncation still loads.
TEST(OLEDBFetch, RowWithFailedColumnRaises)
{
    auto rowset = MakeComObject<TFakeRowset, IRowset>(
        std::vector<String>{u"A", u"B"}, std::vector<std::vector<Integer>>{{1, 2}, {3, 4}, {5, 6}},
        std::vector<std::vector<DBSTATUS>>{{0, 0}, {0, DBSTATUS_S_TRUNCATED}, {0, DBSTATUS_E_CANTCONVERTVALUE}});
    TTestRecordSet rs;
    rs.SetIRowset(rowset.Get());
    const String msg = FetchMessage([&] { rs.Open(); });
    EXPECT_NE(msg.find(u"Field[1] :B - invalid Value (Status = 2h)."), String::npos) << StringToUTF8(msg);
    EXPECT_FALSE(rs.GetActive());

    auto good = MakeComObject<TFakeRowset, IRowset>(
        std::vector<String>{u"A", u"B"}, std::vector<std::vector<Integer>>{{1, 2}, {3, 4}},
        std::vector<std::vector<DBSTATUS>>{{0, 0}, {0, DBSTATUS_S_TRUNCATED}});
    TTestRecordSet ok;
    ok.SetIRowset(good.Get());
    ok.Open();
    EXPECT_EQ(Rows(ok), (std::vector<std::vector<String>>{{u"1", u"2"}, {u"3", u"4"}}));
}

TEST(OLEDBFetch, HandedInRowsetReadsFetchRowsPerCallAndReleasesHandles)
{
    std::vector<std::vector<Integer>> values;
    for (Integer i = 0; i < 60; ++i)
        values.push_back({i});
    auto obj = MakeComObject<TFakeRowset, IRowset>(std::vector<String>{u"N"}, values);
    auto* fake = static_cast<TFakeRowset*>(obj.Get());
    TTestRecordSet rs;
    rs.SetIRowset(obj.Get());
    EXPECT_TRUE(rs.GetReadOnly());
    rs.Open();
    EXPECT_EQ(rs.GetRowsFetched(), 25);
    EXPECT_EQ(fake->GetNextRowsCalls, 1);
    const auto rows = Rows(rs);
    ASSERT_EQ(rows.size(), 60u);
    EXPECT_EQ(rows[59][0], u"59");
    EXPECT_EQ(fake->HeldRows, 0);
    rs.Close();
}

// ---------------------------------------------------------------------------
// Over the private PostgreSQL

TEST(OLEDBFetchPg, TypesLongColumnsGuidAndEnd)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenRSPg(cluster, u"oledbfetch");
    c->ExecSQL(u"DROP TABLE IF EXISTS Things");
    c->ExecSQL(u"CREATE TABLE Things (ID INT PRIMARY KEY, Name VARCHAR(50), Note TEXT, G UUID, Data BYTEA, "
               u"Remark TEXT)");
    c->ExecSQL(u"INSERT INTO Things VALUES (1, 'one', 'long one', 'c7ef28d5-7bee-443f-86da-e3984fcd4df9', "
               u"'\\x0102', 'r1')");
    c->ExecSQL(u"INSERT INTO Things VALUES (2, NULL, NULL, NULL, NULL, 'r2')");
    c->ExecSQL(u"INSERT INTO Things VALUES (3, 'three', 'x', NULL, NULL, NULL)");

    TTestRecordSet rs;
    rs.SetConnection(c.get());
    rs.SetSQL(u"SELECT ID, Name, Note, G, Data, Remark FROM Things ORDER BY ID");
    rs.SetProp(propFetchRows, Variant(1));
    rs.Open();

    TFieldDesc* g = rs.FieldByName(u"G");
    EXPECT_EQ(g->GetDataType(), dtGuid);
    auto* note = static_cast<TOLEDBFieldDesc*>(rs.FieldByName(u"Note"));
    auto* remark = static_cast<TOLEDBFieldDesc*>(rs.FieldByName(u"Remark"));
    EXPECT_TRUE(note->FIsLong);
    EXPECT_TRUE(remark->FIsLong);

    // Long columns (two texts, one bytea): a block each, one stream each.
    Integer blobBlocks = 0;
    for (const TAccessorBlock& b : rs.GetFetchAccessorData().AccessorBlocks)
        if (b.BlobField) {
            ++blobBlocks;
            for (TOLEDBFieldDesc* f : b.Fields)
                EXPECT_TRUE(f == b.BlobField || !f->FIsLong);
        }
    EXPECT_EQ(blobBlocks, 3);

    void* rec = nullptr;
    rs.AllocRecBuf(rec);
    rs.SetToBegin();
    rs.GetNextRecord(rec);
    Variant v;
    rs.GetFieldAsVariant(g, rec, v);
    EXPECT_EQ(v.AsString(), u"{C7EF28D5-7BEE-443F-86DA-E3984FCD4DF9}");
    rs.GetFieldAsVariant(note, rec, v);
    EXPECT_EQ(v.AsString(), u"long one");

    rs.GetNextRecord(rec);
    // A null long text still has its (empty) blob.
    EXPECT_TRUE(rs.GetNull(note, rec));
    TBlob* blob = rs.GetBlob(note, rec);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->GetSize(), 0u);
    rs.GetNextRecord(rec);
    rs.GetNextRecord(rec);
    EXPECT_TRUE(rs.GetEof());
    rs.FreeRecBuf(rec);

    // The row set is released at its end; later fetches ask nothing.
    EXPECT_EQ(rs.GetIRowset(), nullptr);
    const Integer calls = rs.GetRowHandleCalls();
    EXPECT_FALSE(rs.Fetch(false));
    EXPECT_FALSE(rs.Fetch(false));
    EXPECT_EQ(rs.GetRowHandleCalls(), calls);
    EXPECT_EQ(Rows(rs).size(), 3u);
    rs.Close();
}

TEST(OLEDBFetchPg, TwentyFiveRowsPerFetch)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenRSPg(cluster, u"oledbfetch25");
    TTestRecordSet rs;
    rs.SetConnection(c.get());
    rs.SetSQL(u"SELECT g AS N FROM generate_series(1, 60) AS g");
    rs.Open();
    EXPECT_EQ(rs.GetFetchRows(), 25);
    EXPECT_EQ(rs.GetRowsFetched(), 25);
    EXPECT_EQ(rs.GetRowHandleCalls(), 1);
    EXPECT_EQ(Rows(rs).size(), 60u);
    rs.Close();
}

TEST(OLEDBFetchPg, MoneyThroughTheIntegerPath)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenRSPg(cluster, u"oledbmoney");
    TTestRecordSet rs;
    rs.SetConnection(c.get());
    rs.GetCommand()->SetProp(propEnableBCD, Variant(true));
    rs.SetSQL(u"SELECT CAST(123456789012345.6789 AS NUMERIC(19,4)) AS M, "
              u"CAST(-98765432109.8765 AS NUMERIC(19,4)) AS N");
    rs.Open();
    TFieldDesc* m = rs.FieldByName(u"M");
    ASSERT_EQ(m->GetDataType(), dtBCD);
    EXPECT_EQ(m->GetSubDataType(), dtSubNumeric);
    void* rec = nullptr;
    rs.AllocRecBuf(rec);
    rs.SetToBegin();
    rs.GetNextRecord(rec);
    Int64 raw = 0;
    bool blank = false;
    rs.GetField(m, rec, &raw, false, blank);
    EXPECT_EQ(raw, 1234567890123456789ll);
    rs.GetField(rs.FieldByName(u"N"), rec, &raw, false, blank);
    EXPECT_EQ(raw, -987654321098765ll);
    rs.FreeRecBuf(rec);
    rs.Close();
}
