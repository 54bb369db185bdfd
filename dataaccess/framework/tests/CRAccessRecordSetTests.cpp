// The server record set over the SQLite test provider: block fetching and
// its limits, the open and fetch switches, forward-only fetching, fetch
// failures, key and data fields, the updating table and mapped values.
#include "SQLiteProvider.h"

#include "store/CREncryption.h"
#include "typemap/CRDataTypeMap.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

class RecordSetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Conn.Connect(u":memory:");
        Conn.ExecSQL(u"CREATE TABLE t (a INTEGER, b VARCHAR(20), c REAL);"
                     u"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 25) "
                     u"INSERT INTO t SELECT x, 'row ' || x, x * 0.5 FROM n;");
    }

    std::unique_ptr<TSQLiteRecordSet> Make(const String& SQL, Integer FetchRows, bool FetchAll = false)
    {
        auto rs = std::make_unique<TSQLiteRecordSet>();
        rs->SetConnection(&Conn);
        rs->SetSQL(SQL);
        rs->SetProp(propFetchRows, Variant(FetchRows));
        rs->SetProp(propFetchAll, Variant(FetchAll));
        return rs;
    }

    // Reads every record from the start, fetching as it goes, and returns
    // the first field's values.
    static std::vector<Int64> ReadAll(TCRRecordSet& Rs)
    {
        std::vector<Int64> values;
        void* buf = nullptr;
        Rs.AllocRecBuf(buf);
        Rs.SetToBegin();
        for (Rs.GetNextRecord(buf); !Rs.GetEof(); Rs.GetNextRecord(buf)) {
            Variant v;
            Rs.GetFieldAsVariant(Rs.GetFields()[0], buf, v);
            values.push_back(v.AsInt64());
        }
        Rs.FreeRecBuf(buf);
        return values;
    }

    static std::vector<Int64> Range(Int64 From, Int64 To)
    {
        std::vector<Int64> r;
        for (Int64 i = From; i <= To; ++i)
            r.push_back(i);
        return r;
    }

    TSQLiteConnection Conn;
};

// ---- Blocks

TEST_F(RecordSetTest, BlocksOfEverySizeDeliverAllRowsInOrder)
{
    Conn.ExecSQL(u"CREATE TABLE big (id INTEGER, name VARCHAR(16));"
                 u"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100000) "
                 u"INSERT INTO big SELECT x, 'n' || x FROM n;");
    const std::vector<Int64> expected = Range(1, 100000);
    for (Integer rows : {25, 1000, 65535}) {
        SCOPED_TRACE(rows);
        auto rs = Make(u"SELECT id, name FROM big ORDER BY id", rows);
        rs->Open();
        EXPECT_EQ(rs->GetRecordCount(), rows);
        EXPECT_EQ(ReadAll(*rs), expected);
        EXPECT_EQ(rs->GetRecordCount(), 100000);
        EXPECT_EQ(rs->GetCommand()->GetCursorState(), csFetched);
    }
}

TEST_F(RecordSetTest, FetchRowsOutsideTheBlockRangeFailsTheFirstFetch)
{
    for (Integer rows : {65536, 0}) {
        SCOPED_TRACE(rows);
        auto rs = Make(u"SELECT a FROM t", rows);
        EXPECT_THROW(rs->Open(), ERangeError);
        EXPECT_FALSE(rs->GetActive());
    }
    auto rs = Make(u"SELECT a FROM t", 65535);
    rs->Open();
    EXPECT_EQ(rs->GetRecordCount(), 25);
}

TEST_F(RecordSetTest, FetchAllReadsEverythingOnOpen)
{
    auto rs = Make(u"SELECT a FROM t ORDER BY a", 10, true);
    rs->Open();
    EXPECT_EQ(rs->GetRecordCount(), 25);
    EXPECT_FALSE(rs->Fetch(false));
    EXPECT_EQ(ReadAll(*rs), Range(1, 25));
}

TEST_F(RecordSetTest, PreparedAndReopenedStatementsRunAgain)
{
    auto rs = Make(u"SELECT a FROM t WHERE a <= 12 ORDER BY a", 5);
    rs->Prepare();
    EXPECT_TRUE(rs->GetPrepared());
    EXPECT_EQ(rs->GetFields().GetCount(), 1); // described without executing
    for (int round = 0; round < 2; ++round) {
        rs->Open();
        EXPECT_EQ(ReadAll(*rs), Range(1, 12));
        rs->Close();
        EXPECT_EQ(rs->GetFields().GetCount(), 1);
    }
    rs->Open();
    Conn.ExecSQL(u"DELETE FROM t WHERE a > 3");
    rs->Reopen();
    EXPECT_EQ(ReadAll(*rs), Range(1, 3));
    rs->Close();
    rs->UnPrepare();
    EXPECT_FALSE(rs->GetPrepared());
    EXPECT_EQ(rs->GetFields().GetCount(), 0);
}

// A provider that hands over fewer rows than the block holds although more
// are coming: the rows after a short block are listed but not counted.
class ShortFirstBlockRecordSet : public TSQLiteRecordSet {
protected:
    void ReadFetchedRows(PBlockHeader Block, bool FetchBack, Integer& RowsObtained) override
    {
        if (FFirst) {
            FFirst = false;
            const Word capacity = Block->ItemCount;
            Block->ItemCount = 3;
            TSQLiteRecordSet::ReadFetchedRows(Block, FetchBack, RowsObtained);
            Block->ItemCount = capacity;
            return;
        }
        TSQLiteRecordSet::ReadFetchedRows(Block, FetchBack, RowsObtained);
    }

private:
    bool FFirst = true;
};

TEST_F(RecordSetTest, AShortBlockStopsTheRecordCountGrowing)
{
    ShortFirstBlockRecordSet rs;
    rs.SetConnection(&Conn);
    rs.SetSQL(u"SELECT a FROM t ORDER BY a");
    rs.SetProp(propFetchRows, Variant(10));
    rs.Open();
    EXPECT_EQ(rs.GetRecordCount(), 3);
    rs.FetchAll();
    EXPECT_EQ(rs.GetRecordCount(), 3);
    EXPECT_EQ(rs.GetRowsFetched(), 3);
    EXPECT_EQ(ReadAll(rs), Range(1, 25));
}

TEST_F(RecordSetTest, DisableFetchOnOpeningExecutesAndDescribesOnly)
{
    auto rs = Make(u"SELECT a, b FROM t ORDER BY a", 10);
    rs->SetProp(propDisableFetchOnOpening, Variant(true));
    const Integer before = Conn.GetStepCount();
    rs->Open();
    EXPECT_EQ(Conn.GetStepCount() - before, 1); // the execute alone
    EXPECT_EQ(rs->GetFields().GetCount(), 2);
    EXPECT_EQ(rs->GetRecordCount(), 0);
    EXPECT_TRUE(rs->Fetch(false));
    EXPECT_EQ(rs->GetRecordCount(), 10);
}

TEST_F(RecordSetTest, BreakFetchAnswersFalseWithoutTheServer)
{
    auto rs = Make(u"SELECT a FROM t", 10);
    bool asked = false;
    rs->SetOnBeforeFetch([&](bool&) { asked = true; });
    rs->Open();
    rs->BreakFetch();
    const Integer before = Conn.GetStepCount();
    EXPECT_FALSE(rs->Fetch(false));
    EXPECT_EQ(Conn.GetStepCount(), before);
    EXPECT_EQ(rs->GetRecordCount(), 10);
    EXPECT_TRUE(asked);
    // A new execution clears the request.
    rs->Close();
    rs->Open();
    EXPECT_TRUE(rs->Fetch(false));
}

TEST_F(RecordSetTest, ForwardOnlyKeepsOneBlock)
{
    auto rs = Make(u"SELECT a FROM t ORDER BY a", 10);
    rs->SetProp(propUniDirectional, Variant(true));
    rs->Open();
    std::vector<Int64> values;
    void* buf = nullptr;
    rs->AllocRecBuf(buf);
    for (rs->GetNextRecord(buf); !rs->GetEof(); rs->GetNextRecord(buf)) {
        Variant v;
        rs->GetFieldAsVariant(rs->GetFields()[0], buf, v);
        values.push_back(v.AsInt64());
        ASSERT_NE(rs->GetBlockMan()->GetFirstBlock(), nullptr);
        const PBlockHeader second = rs->GetBlockMan()->GetFirstBlock()->Next;
        EXPECT_EQ(second, nullptr);
    }
    rs->FreeRecBuf(buf);
    EXPECT_EQ(values, Range(1, 25));
}

TEST_F(RecordSetTest, ReplacingTheOnlyBlockRetiresItsBookmarks)
{
    auto rs = Make(u"SELECT a FROM t ORDER BY a", 3);
    rs->SetProp(propUniDirectional, Variant(true));
    rs->Open();
    void* buf = nullptr;
    rs->AllocRecBuf(buf);
    rs->GetNextRecord(buf);
    TRecBookmark mark{};
    rs->GetBookmark(&mark);
    const Integer generation = rs->GetRefreshIteration();
    for (int i = 0; i < 3; ++i)
        rs->GetNextRecord(buf); // row 4 lies in a new block
    Variant v;
    rs->GetFieldAsVariant(rs->GetFields()[0], buf, v);
    EXPECT_EQ(v.AsInt64(), 4);
    EXPECT_NE(rs->GetRefreshIteration(), generation);
    // The bookmark's item went with its block (its memory may already
    // serve the new one): the store must judge the bookmark by its
    // position alone, never through that item.
    rs->BookmarkValid(&mark);
    rs->FreeRecBuf(buf);
}

TEST_F(RecordSetTest, AFailedBlockLeavesTheEarlierRows)
{
    Conn.ExecSQL(u"CREATE TABLE d (id INTEGER, at DATETIME);"
                 u"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20) "
                 u"INSERT INTO d SELECT x, CASE x WHEN 15 THEN 'not a date' ELSE '2020-01-02 03:04:05' END FROM n;");
    auto rs = Make(u"SELECT id, at FROM d ORDER BY id", 10);
    rs->Open();
    EXPECT_THROW(rs->Fetch(false), ESQLiteError);
    EXPECT_EQ(rs->GetRecordCount(), 10);
    rs->SetToBegin();
    Integer n = 0;
    for (PItemHeader i = rs->GetFirstItem(); i; i = i->Next)
        ++n;
    EXPECT_EQ(n, 10);
    const PItemHeader afterLast = rs->GetLastItem()->Next;
    EXPECT_EQ(afterLast, nullptr);
}

TEST_F(RecordSetTest, ServerErrorsArriveAsExceptions)
{
    auto rs = Make(u"SELECT nope FROM t", 10);
    try {
        rs->Open();
        FAIL() << "no error";
    }
    catch (ESQLiteError& e) {
        EXPECT_NE(e.GetMessage().find(u"no such column"), String::npos);
    }
    EXPECT_FALSE(rs->GetActive());
}

TEST_F(RecordSetTest, ProviderTransactionsCommitAndRollBack)
{
    auto count = [&] {
        auto rs = Make(u"SELECT COUNT(*) FROM t", 1);
        rs->Open();
        return ReadAll(*rs).at(0);
    };
    TSQLiteTransaction tr;
    tr.AddConnection(&Conn);
    tr.StartTransaction();
    Conn.ExecSQL(u"DELETE FROM t WHERE a > 20");
    EXPECT_EQ(count(), 20);
    tr.Rollback();
    EXPECT_EQ(count(), 25);
    tr.StartTransaction();
    Conn.ExecSQL(u"DELETE FROM t WHERE a > 20");
    tr.Commit();
    EXPECT_EQ(count(), 20);
    EXPECT_THROW(tr.Commit(), Exception);
}

// ---- Keys, identity, data fields and the updating table

TEST_F(RecordSetTest, KeyFieldsFromTheKeyFieldsSetting)
{
    struct Case {
        const Char* KeyFields;
        std::vector<String> Expected;
        const Char* Error;
    };
    const Case cases[] = {
        {u"a; b", {u"a", u"b"}, nullptr},
        {u"a;;", {u"a"}, nullptr},
        {u" B ", {u"b"}, nullptr},
        {u"a; x", {}, u"Field x not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StringToUTF8(c.KeyFields));
        auto rs = Make(u"SELECT a, b, c FROM t", 10);
        rs->Open();
        rs->SetProp(propKeyFields, Variant(String(c.KeyFields)));
        TFieldDescArray keys;
        if (c.Error) {
            try {
                rs->GetKeyFieldDescs(keys);
                FAIL() << "no error";
            }
            catch (Exception& e) {
                EXPECT_EQ(e.GetMessage(), c.Error);
            }
            continue;
        }
        rs->GetKeyFieldDescs(keys);
        std::vector<String> names;
        for (TCRFieldDesc* f : keys)
            names.push_back(f->GetName());
        EXPECT_EQ(names, c.Expected);
    }
}

TEST_F(RecordSetTest, KeyFieldsFallBackToIdentityThenTheServersKeyList)
{
    Conn.ExecSQL(u"CREATE TABLE ident (id INTEGER PRIMARY KEY AUTOINCREMENT, v VARCHAR(5));"
                 u"INSERT INTO ident (v) VALUES ('x');");
    auto rs = Make(u"SELECT id, v FROM ident", 10);
    rs->Open();
    ASSERT_NE(rs->GetIdentityField(), nullptr);
    EXPECT_EQ(rs->GetIdentityField()->GetName(), u"id");
    TFieldDescArray keys, data;
    rs->GetKeyFieldDescs(keys);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], rs->GetIdentityField());
    // The identity is not a data field.
    rs->GetDataFieldDescs(data);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]->GetName(), u"v");

    // No identity: the server's key list, without the names the result lacks.
    auto rs2 = Make(u"SELECT a, b FROM t", 10);
    String askedFor;
    rs2->SetGetDBKeyList([&](const String& Table, const String&) {
        askedFor = Table;
        return String(u"b; gone");
    });
    rs2->Open();
    rs2->GetKeyFieldDescs(keys);
    EXPECT_EQ(askedFor, u"t");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0]->GetName(), u"b");
}

TEST_F(RecordSetTest, UpdatingTableByNameOrAliasAndItsDataFields)
{
    Conn.ExecSQL(u"CREATE TABLE u (k INTEGER, w VARCHAR(5)); INSERT INTO u VALUES (1, 'w');");
    auto rs = Make(u"SELECT x.a, y.k, y.w FROM t x, u y WHERE x.a = y.k", 10);
    rs->Open();
    EXPECT_EQ(rs->GetUpdatingTableInfoIdx(), 0); // the first table when none is named

    rs->SetProp(propUpdatingTable, Variant(String(u"y")));
    EXPECT_EQ(rs->GetUpdatingTableInfoIdx(), 1);
    EXPECT_EQ(rs->GetUpdatingTableInfo()->GetTableName(), u"u");
    TFieldDescArray data;
    rs->GetDataFieldDescs(data);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0]->GetName(), u"k");
    EXPECT_EQ(data[1]->GetName(), u"w");
    rs->GetDataFieldDescs(data, true);
    EXPECT_EQ(data.size(), 3u);

    try {
        rs->SetProp(propUpdatingTable, Variant(String(u"zz")));
        FAIL() << "no error";
    }
    catch (Exception& e) {
        EXPECT_EQ(e.GetMessage(), u"Wrong UpdatingTable value - table zz is unknown");
    }
}

TEST_F(RecordSetTest, UpdatingTableWithoutTablesInTheStatementIsArtificial)
{
    auto rs = Make(u"SELECT 1 AS one", 10);
    rs->SetProp(propUpdatingTable, Variant(String(u"target")));
    rs->Open();
    EXPECT_EQ(rs->GetUpdatingTableInfoIdx(), 0);
    EXPECT_TRUE(rs->GetUpdTableIsArtificial());
    EXPECT_EQ(rs->GetUpdatingTableInfo()->GetTableName(), u"target");
}

// ---- Mapped values

TEST_F(RecordSetTest, MappingRulesConvertValuesAndNameTheFieldOnFailure)
{
    Conn.ExecSQL(u"INSERT INTO t VALUES (26, 'big', 1e20);");
    auto rs = Make(u"SELECT a, c FROM t ORDER BY a", 100);
    rs->GetDataTypeMap()->AddRule(u"c", 0, -1, -1, -1, -1, dtInt32, -1, -1, false);
    // A rule that asks for the field's own type changes nothing.
    rs->GetDataTypeMap()->AddRule(u"a", 0, -1, -1, -1, -1, dtInt32, -1, -1, false);
    rs->Open();
    auto* a = static_cast<TCRFieldDesc*>(rs->FieldByName(u"a"));
    auto* c = static_cast<TCRFieldDesc*>(rs->FieldByName(u"c"));
    EXPECT_EQ(a->GetMapRule(), nullptr);
    ASSERT_NE(c->GetOnDemandConverter(), nullptr);
    EXPECT_EQ(c->GetMapDataType(), dtInt32);

    void* buf = nullptr;
    rs->AllocRecBuf(buf);
    rs->SetToBegin();
    rs->GetNextRecord(buf); // a = 1, c = 0.5
    rs->GetNextRecord(buf); // a = 2, c = 1.0
    Variant v;
    rs->GetMappedFieldAsVariant(c, buf, v);
    EXPECT_EQ(v.AsInteger(), 1);
    Integer direct = 0;
    bool blank = true;
    rs->GetField(c, buf, &direct, true, blank);
    EXPECT_FALSE(blank);
    EXPECT_EQ(direct, 1);

    rs->SetToEnd();
    rs->GetPriorRecord(buf); // c = 1e20 does not fit 32 bits
    try {
        rs->GetMappedFieldAsVariant(c, buf, v);
        FAIL() << "no error";
    }
    catch (EDataMappingError& e) {
        EXPECT_EQ(e.GetMessage().rfind(u"Field: c\r\n", 0), 0u) << StringToUTF8(e.GetMessage());
    }
    EXPECT_THROW(rs->GetField(c, buf, &direct, true, blank), EDataMappingError);
    rs->FreeRecBuf(buf);
}

TEST_F(RecordSetTest, DisabledMapIgnoresTheRules)
{
    auto rs = Make(u"SELECT c FROM t", 10);
    rs->GetDataTypeMap()->AddRule(u"c", 0, -1, -1, -1, -1, dtInt32, -1, -1, false);
    rs->GetDataTypeMap()->SetEnabled(false);
    rs->Open();
    EXPECT_EQ(static_cast<TCRFieldDesc*>(rs->GetFields()[0])->GetOnDemandConverter(), nullptr);
    EXPECT_EQ(rs->GetFields()[0]->GetMapDataType(), dtFloat);
}

// ---- Encrypted fields

TEST_F(RecordSetTest, EncryptedFieldsAreDecryptedOnFetch)
{
    TCREncryptor enc(nullptr);
    enc.SetPassword(u"pass");
    const String secret = u"secret \u00e9";
    Cardinal len = static_cast<Cardinal>(secret.size() * 2);
    const String cipher = enc.EncryptValue(reinterpret_cast<const AnsiChar*>(secret.data()), dtWStr, len).AsString();
    Conn.ExecSQL(u"CREATE TABLE s (id INTEGER, v VARCHAR(200));"
                 u"INSERT INTO s VALUES (1, '" + cipher + u"'), (2, 'plain text'), (3, NULL);");

    auto rs = Make(u"SELECT id, v FROM s ORDER BY id", 10);
    rs->SetEncryptor(&enc);
    rs->SetProp(propEncryptedFields, Variant(String(u"V")));
    rs->Open();
    auto* v = static_cast<TCRFieldDesc*>(rs->FieldByName(u"v"));
    ASSERT_TRUE(v->GetDecryptor());
    void* buf = nullptr;
    rs->AllocRecBuf(buf);
    rs->SetToBegin();
    struct Row {
        const Char* Text;
        bool Encrypted;
    };
    for (const Row& want : {Row{u"secret \u00e9", true}, Row{u"plain text", false}, Row{nullptr, false}}) {
        rs->GetNextRecord(buf);
        Variant value;
        rs->GetFieldAsVariant(v, buf, value);
        if (want.Text)
            EXPECT_EQ(value.AsString(), want.Text);
        else
            EXPECT_TRUE(value.IsNull());
        EXPECT_EQ(rs->GetEncrypted(v, buf), want.Encrypted);
    }
    rs->FreeRecBuf(buf);

    // A field of a type with no encrypted form is refused.
    auto bad = Make(u"SELECT id FROM s", 10);
    bad->SetEncryptor(&enc);
    bad->SetProp(propEncryptedFields, Variant(String(u"id")));
    try {
        bad->Open();
        FAIL() << "no error";
    }
    catch (Exception& e) {
        EXPECT_EQ(e.GetMessage(), u"Data type cannot be encrypted: 4");
    }
}

} // namespace
