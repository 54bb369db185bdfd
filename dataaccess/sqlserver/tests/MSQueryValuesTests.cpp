// The values a default TMSQuery gives and sends, on the private PostgreSQL
// server (compared with the server's own answer) and through FreeTDS with
// the scripted TDS peer (the values the driver sends and reads):
// - a parameter whose name stands at several markers of one statement: its
//   value reaches every marker, prepared and not, in the dataset's own
//   statements too; the component shows the name once and reads an output
//   value back once;
// - fixed-length text columns (char(n), nchar(n)): the server pads their
//   values, the columns are described as fixed, and the dataset's trimming
//   gives the text without the padding to reads, Locate, filters and the
//   key of an edit; variable-length text keeps its blanks.
#include "MSTdsPeerSupport.h"
#include "OLEDBConnectionTestSupport.h"
#include "TdsPeer.h"

#include "sqlserver/MSAccess.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <memory>

namespace MSQueryValuesTest {

std::vector<String> Rows(TCustomMSDataSet& Q)
{
    std::vector<String> rows;
    for (Q.First(); !Q.GetEof(); Q.Next()) {
        String row;
        for (Integer i = 0; i < Q.GetFieldCount(); ++i)
            row += (i > 0 ? u"|" : u"") + (Q.GetFields()[i]->GetIsNull()
                                               ? String(u"<null>")
                                               : Q.GetFields()[i]->GetAsString());
        rows.push_back(row);
    }
    return rows;
}

std::vector<String> Literal(TMSConnection& C, const String& Sql)
{
    TMSQuery q(nullptr);
    q.SetConnection(&C);
    q.GetParams()->Clear();
    q.SetParamCheck(false);
    q.SetSQLText(Sql);
    q.Open();
    return Rows(q);
}

std::unique_ptr<TMSConnection> GoodsConnection(TPgCluster* Cluster)
{
    OLEDBConnTest::RegisterPg(Cluster);
    auto c = std::make_unique<TMSConnection>(nullptr);
    c->SetLoginPrompt(false);
    c->SetDatabase(u"markers");
    c->Connect();
    c->ExecSQL(u"CREATE SCHEMA IF NOT EXISTS markers");
    c->ExecSQL(u"DROP TABLE IF EXISTS goods");
    c->ExecSQL(u"CREATE TABLE goods (id int PRIMARY KEY, qty int, cat_id int)");
    c->ExecSQL(u"INSERT INTO goods VALUES (1, 1, 1), (2, 2, 2), (3, 5, 1), (4, 4, 2), (5, 9, 2)");
    return c;
}

// Each statement with its parameter and the same statement as the server
// is asked it with the value written in.
TEST(MSParamMarkersPg, EveryMarkerOfANameTakesItsValue)
{
    KVX_REQUIRE_PG(cluster);
    auto c = GoodsConnection(cluster);
    struct TCase {
        const char16_t* Sql;
        const char16_t* Name;
        Variant Value;
        const char16_t* Written;
        Integer Params;
    } cases[] = {
        {u"SELECT CAST(:v AS int) AS a, CAST(:v AS int) AS b", u"v", Variant(7),
         u"SELECT CAST(7 AS int) AS a, CAST(7 AS int) AS b", 1},
        {u"SELECT id FROM goods WHERE id = :v OR qty = :v ORDER BY id", u"v", Variant(5),
         u"SELECT id FROM goods WHERE id = 5 OR qty = 5 ORDER BY id", 1},
        {u"SELECT id FROM goods WHERE (CAST(:c AS int) IS NULL OR cat_id = :c) ORDER BY id", u"c", Variant(2),
         u"SELECT id FROM goods WHERE (CAST(2 AS int) IS NULL OR cat_id = 2) ORDER BY id", 1},
        {u"SELECT id FROM goods WHERE (CAST(:c AS int) IS NULL OR cat_id = :c) ORDER BY id", u"c", Null(),
         u"SELECT id FROM goods WHERE (CAST(NULL AS int) IS NULL OR cat_id = NULL) ORDER BY id", 1},
        // Another parameter between the markers of one name, and the name
        // written in another case.
        {u"SELECT id FROM goods WHERE cat_id = :c AND qty > :q AND id <> :C ORDER BY id", u"c", Variant(2),
         u"SELECT id FROM goods WHERE cat_id = 2 AND qty > 3 AND id <> 2 ORDER BY id", 2},
    };
    for (const TCase& t : cases)
        for (bool prepared : {false, true}) {
            SCOPED_TRACE(StringToUTF8(t.Sql) + (prepared ? " prepared" : ""));
            TMSQuery q(nullptr);
            q.SetConnection(c.get());
            q.SetSQLText(t.Sql);
            // The name is one parameter, however often it stands.
            ASSERT_EQ(q.GetParams()->GetCount(), t.Params);
            q.ParamByName(t.Name)->SetDataType(ftInteger);
            q.ParamByName(t.Name)->SetValue(t.Value);
            if (TMSParam* p = q.FindParam(u"q"))
                p->SetAsInteger(3);
            if (prepared)
                q.Prepare();
            q.Open();
            const std::vector<String> expected = Literal(*c, t.Written);
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(Rows(q), expected);
            if (t.Value.IsNull())
                continue;
            // Open again with another value: the same markers take it.
            q.Close();
            q.ParamByName(t.Name)->SetAsInteger(1);
            q.Open();
            String again = t.Written;
            const String from = IntToStr(t.Value.AsInteger());
            for (std::size_t at; (at = again.find(from)) != String::npos;)
                again.replace(at, from.size(), u"1");
            EXPECT_EQ(Rows(q), Literal(*c, again));
        }
}
// A statement that writes, and the dataset's own statements: its update
// and delete are generated, its record refresh repeats its text with its
// parameters.
TEST(MSParamMarkersPg, WritesAndTheDatasetsOwnStatements)
{
    KVX_REQUIRE_PG(cluster);
    auto c = GoodsConnection(cluster);
    for (bool prepared : {false, true}) {
        SCOPED_TRACE(prepared ? "prepared" : "not prepared");
        TMSQuery w(nullptr);
        w.SetConnection(c.get());
        w.SetSQLText(u"UPDATE goods SET qty = :v, cat_id = :v WHERE id = 1");
        w.ParamByName(u"v")->SetAsInteger(prepared ? 6 : 5);
        if (prepared)
            w.Prepare();
        w.Execute();
        EXPECT_EQ(Literal(*c, u"SELECT qty, cat_id FROM goods WHERE id = 1"),
                  (std::vector<String>{prepared ? u"6|6" : u"5|5"}));
    }

    c->ExecSQL(u"UPDATE goods SET cat_id = 2 WHERE id = 1");
    TMSQuery q(nullptr);
    q.SetConnection(c.get());
    q.SetSQLText(u"SELECT id, qty, cat_id FROM goods WHERE (CAST(:c AS int) IS NULL OR cat_id = :c) ORDER BY id");
    q.ParamByName(u"c")->SetAsInteger(2);
    q.Open();
    ASSERT_EQ(Rows(q), Literal(*c, u"SELECT id, qty, cat_id FROM goods WHERE cat_id = 2 ORDER BY id"));
    ASSERT_TRUE(q.Locate(u"id", Variant(4), {}));
    q.Edit();
    q.FieldByName(u"qty")->SetAsInteger(40);
    q.Post();
    EXPECT_EQ(Literal(*c, u"SELECT qty FROM goods WHERE id = 4"), (std::vector<String>{u"40"}));
    // Changed on the server: the record's refresh finds it by the dataset's
    // own condition and its key.
    c->ExecSQL(u"UPDATE goods SET qty = 41 WHERE id = 4");
    q.RefreshRecord();
    EXPECT_EQ(q.FieldByName(u"qty")->GetAsInteger(), 41);
    q.Delete();
    EXPECT_TRUE(Literal(*c, u"SELECT id FROM goods WHERE id = 4").empty());
    q.Refresh();
    EXPECT_EQ(Rows(q), Literal(*c, u"SELECT id, qty, cat_id FROM goods WHERE cat_id = 2 ORDER BY id"));
}
// FreeTDS sends a value per marker: the name's value goes at each.
TEST(MSParamMarkersTds, EveryMarkerOfANameIsSentItsValue)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": [{"match": "CAST", "reply": [
        {"rows": {"cols": [["a", "int"], ["b", "int"]], "rows": [[7, 7]]}}]}]})js");
    auto c = MSTdsPeerConnection(peer);
    c->Connect();
    for (bool prepared : {false, true}) {
        SCOPED_TRACE(prepared ? "prepared" : "not prepared");
        TMSQuery q(nullptr);
        q.SetConnection(c.get());
        q.SetSQLText(u"SELECT CAST(:v AS int) AS a, CAST(:v AS int) AS b");
        ASSERT_EQ(q.GetParams()->GetCount(), 1);
        q.ParamByName(u"v")->SetAsInteger(7);
        if (prepared)
            q.Prepare();
        q.Open();
        EXPECT_EQ(Rows(q), std::vector<String>{u"7|7"});
        q.Close();
    }
    // The prepared statement runs through the driver's own road too.
    const std::vector<std::string> sent = peer.Requests("RPC sp_executesql");
    ASSERT_EQ(sent.size(), 2u) << peer.Dump();
    for (const std::string& line : sent)
        EXPECT_EQ(line, "RPC sp_executesql @=N'SELECT CAST(@P1 AS int) AS a, CAST(@P2 AS int) AS b' "
                        "@=N'@P1 INT,@P2 INT' @=7 @=7");
}
// A stored procedure component given its text: an input-output name at two
// markers goes in at both and comes back once, from its first marker.
TEST(MSParamMarkersTds, AnOutputNameComesBackOnce)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": [{"match": "^RPC sp_executesql", "reply": [
        {"doneinproc": null}, {"returnstatus": 0},
        {"returnvalue": {"name": "@P1", "type": "int", "value": 8, "ordinal": 2}},
        {"returnvalue": {"name": "@P2", "type": "int", "value": 4, "ordinal": 3}}, {"doneproc": null}]}]})js");
    auto c = MSTdsPeerConnection(peer);
    c->Connect();
    TMSStoredProc sp(nullptr);
    sp.SetConnection(c.get());
    sp.SetSQLText(u"SET :n = :n * 2");
    ASSERT_EQ(sp.GetParams()->GetCount(), 1);
    sp.ParamByName(u"n")->SetDataType(ftInteger);
    sp.ParamByName(u"n")->SetParamType(ptInputOutput);
    sp.ParamByName(u"n")->SetAsInteger(4);
    sp.ExecProc();
    EXPECT_EQ(peer.Requests("RPC sp_executesql"),
              std::vector<std::string>{"RPC sp_executesql @=N'SET @P1 = @P2 * 2' "
                                       "@=N'@P1 int OUTPUT,@P2 int OUTPUT' @ OUTPUT=4 @ OUTPUT=4"});
    EXPECT_EQ(sp.ParamByName(u"n")->GetAsInteger(), 8);
}

TEST(MSFixedCharPg, PaddingIsTrimmedForReadsLocateFiltersAndKeys)
{
    KVX_REQUIRE_PG(cluster);
    OLEDBConnTest::RegisterPg(cluster);
    TMSConnection c(nullptr);
    c.SetLoginPrompt(false);
    c.SetDatabase(u"fixedchar");
    c.Connect();
    c.ExecSQL(u"CREATE SCHEMA IF NOT EXISTS fixedchar");
    c.ExecSQL(u"DROP TABLE IF EXISTS texts");
    c.ExecSQL(u"CREATE TABLE texts (id int PRIMARY KEY, c char(6), n national character(4), v varchar(6))");
    c.ExecSQL(u"INSERT INTO texts VALUES (1, 'ab', 'xy', 'ab  '), (2, 'abcdef', 'wxyz', 'cd'), (3, NULL, NULL, NULL)");

    TMSQuery q(nullptr);
    q.SetConnection(&c);
    q.SetSQLText(u"SELECT id, c, n, v FROM texts ORDER BY id");
    q.Open();
    const std::vector<String> server = Literal(c, u"SELECT id, rtrim(c), rtrim(n), v FROM texts ORDER BY id");
    EXPECT_EQ(server, (std::vector<String>{u"1|ab|xy|ab  ", u"2|abcdef|wxyz|cd", u"3|<null>|<null>|<null>"}));
    EXPECT_EQ(Rows(q), server);

    ASSERT_TRUE(q.Locate(u"c", Variant(String(u"ab")), {}));
    EXPECT_EQ(q.FieldByName(u"id")->GetAsInteger(), 1);
    ASSERT_TRUE(q.Locate(u"n", Variant(String(u"xy")), {}));
    EXPECT_EQ(q.FieldByName(u"id")->GetAsInteger(), 1);
    q.SetFilter(u"c = 'ab'");
    q.SetFiltered(true);
    EXPECT_EQ(Rows(q), std::vector<String>{u"1|ab|xy|ab  "});
    q.SetFiltered(false);
    q.Close();

    // A fixed-length key: the edit finds its row by the trimmed value.
    c.ExecSQL(u"DROP TABLE IF EXISTS codes");
    c.ExecSQL(u"CREATE TABLE codes (code char(4) PRIMARY KEY, name varchar(10))");
    c.ExecSQL(u"INSERT INTO codes VALUES ('ab', 'first'), ('abc', 'second')");
    TMSQuery k(nullptr);
    k.SetConnection(&c);
    k.SetSQLText(u"SELECT code, name FROM codes ORDER BY code");
    k.Open();
    ASSERT_TRUE(k.Locate(u"code", Variant(String(u"abc")), {}));
    k.Edit();
    k.FieldByName(u"name")->SetAsString(u"edited");
    k.Post();
    c.ExecSQL(u"UPDATE codes SET name = 'server' WHERE code = 'abc'");
    k.RefreshRecord();
    EXPECT_EQ(k.FieldByName(u"name")->GetAsString(), u"server");
    EXPECT_EQ(Rows(k), Literal(c, u"SELECT rtrim(code), name FROM codes ORDER BY code"));
}

TEST(MSFixedCharTds, PaddingIsTrimmed)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": [{"match": "FROM Texts", "reply": [{"rows": {
        "cols": [["ID", "int"], ["C", "char(6)"], ["N", "nchar(4)"], ["V", "nvarchar(6)"]],
        "rows": [[1, "ab", "xy", "ab  "], [2, "abcdef", "wxyz", "cd"]]}}]}]})js");
    auto c = MSTdsPeerConnection(peer);
    c->Connect();
    TMSQuery q(nullptr);
    q.SetConnection(c.get());
    q.SetSQLText(u"SELECT ID, C, N, V FROM Texts");
    q.Open();
    EXPECT_EQ(Rows(q), (std::vector<String>{u"1|ab|xy|ab  ", u"2|abcdef|wxyz|cd"}));
    ASSERT_TRUE(q.Locate(u"C;N", VarArrayOf({Variant(String(u"ab")), Variant(String(u"xy"))}), {}));
    EXPECT_EQ(q.FieldByName(u"ID")->GetAsInteger(), 1);
}

}  // namespace MSQueryValuesTest
