// Edits of a TMSQuery written back over the provider's real road (unixODBC
// and FreeTDS) against the scripted TDS responder. SQL Server describes no
// base table or column outside browse mode, so the table comes from the
// query's text and its key from the catalog, asked before the query runs;
// the key column the query leaves out is added hidden.
#include "MSTdsPeerSupport.h"
#include "OLEDBConnectionTestSupport.h"
#include "TdsPeer.h"

#include "sqlserver/MSAccess.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

namespace MSTdsPeerEditTest {

// The server's answers: the key of Items from the catalog, the rows of two
// queries (one selecting the key, one that gets it added; no base names, as
// SQL Server sends them), and one changed row for each statement that
// writes.
const char* const TdsEditScript = R"js({"rules": [
    {"match": "sp_pkeys", "reply": [{"rows": {
        "cols": [["TABLE_QUALIFIER", "nvarchar(128)"], ["TABLE_OWNER", "nvarchar(128)"],
                 ["TABLE_NAME", "nvarchar(128)"], ["COLUMN_NAME", "nvarchar(128)"], ["KEY_SEQ", "smallint"],
                 ["PK_NAME", "nvarchar(128)"]],
        "rows": [["CFG", "dbo", "Items", "ID", 1, "PK_Items"]]}}]},
    {"match": "SELECT ID, Name, Price FROM dbo.Items", "reply": [{"rows": {"updatable": true,
        "cols": [["ID", "int"], ["Name", "nvarchar(20)"], ["Price", "int"]],
        "rows": [[1, "same", 5], [2, "same", 5]]}}]},
    {"match": "SELECT Name, Price, \\[Items\\]\\.\\[ID\\] AS \\[KvxKey1\\] FROM dbo.Items", "reply": [{"rows": {"updatable": true,
        "cols": [["Name", "nvarchar(20)"], ["Price", "int"], ["ID", "int"]],
        "rows": [["same", 5, 1], ["same", 5, 2]]}}]},
    {"match": "UPDATE|DELETE", "reply": [{"count": 1}]}
]})js";

// The logged requests that hold one of the words.
std::vector<std::string> TdsEditRequests(const TTdsPeer& peer, std::initializer_list<const char*> words)
{
    std::vector<std::string> found;
    for (const std::string& r : peer.Log())
        for (const char* w : words)
            if (r.find(w) != std::string::npos) {
                found.push_back(r);
                break;
            }
    return found;
}

// Two rows alike but for their key: the edit and the delete each go by the
// key of their own row, whether the query selects the key or not.
TEST(MSTdsPeerEdit, AnEditedRowIsWrittenBackByItsKey)
{
    struct TCase {
        const char16_t* Sql;
        Integer Fields;
        const char* Sent;
    } cases[] = {
        {u"SELECT ID, Name, Price FROM dbo.Items", 3, "BATCH SELECT ID, Name, Price FROM dbo.Items"},
        {u"SELECT Name, Price FROM dbo.Items", 2, "BATCH SELECT Name, Price, [Items].[ID] AS [KvxKey1] FROM dbo.Items"},
    };
    for (const TCase& t : cases) {
        SCOPED_TRACE(t.Sent);
        KVX_START_TDS_PEER(peer, TdsEditScript);
        auto c = MSTdsPeerConnection(peer);
        c->Connect();
        TMSQuery q(nullptr);
        q.SetConnection(c.get());
        q.SetSQLText(t.Sql);
        q.Open();
        EXPECT_EQ(q.GetFieldCount(), t.Fields);
        // The key is asked for before the query runs.
        EXPECT_EQ(TdsEditRequests(peer, {"sp_pkeys", "SELECT"}),
                  (std::vector<std::string>{"RPC sp_pkeys @table_owner=N'dbo' @table_name=N'Items'", t.Sent}));
        q.Next();
        q.Edit();
        q.FieldByName(u"Price")->SetAsInteger(9);
        q.Post();
        q.First();
        q.Delete();
        const std::vector<std::string> writes = TdsEditRequests(peer, {"UPDATE", "DELETE"});
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0],
                  "RPC sp_executesql @=N'UPDATE dbo.Items\\r\\nSET\\r\\n  Price = @P1\\r\\nWHERE\\r\\n  ID = @P2' "
                  "@=N'@P1 INT,@P2 INT' @=9 @=2");
        EXPECT_EQ(writes[1],
                  "RPC sp_executesql @=N'DELETE FROM dbo.Items\\r\\nWHERE\\r\\n  ID = @P1' @=N'@P1 INT' @=1");
        q.Close();
    }
}

// What a default TMSQuery sends for texts that are no plain query over one
// table, or that already hold the key: exactly the text; and the key a
// query leaves out is added apart from its names, so that an alias equal
// to the key column still names the query's own column in ORDER BY.
TEST(MSTdsPeerEdit, TextsThatMustNotGainColumnsAreSentAsWritten)
{
    struct TCase {
        const char16_t* Sql;
        const char* Sent;  // nullptr: the text as written
    } cases[] = {
        {u"SELECT ISNULL(MAX(Price), 0) FROM dbo.Items", nullptr},
        {u"SELECT CONVERT(varchar(10), MIN(Name)) FROM dbo.Items", nullptr},
        {u"SELECT CAST(COUNT(*) AS int) AS N FROM dbo.Items WHERE Price > 1", nullptr},
        {u"SELECT Name FROM dbo.Items WHERE Price = 1 GROUP BY Name", nullptr},
        {u"SELECT Code = ID, Name FROM dbo.Items ORDER BY Code", nullptr},
        {u"SELECT Name AS ID FROM dbo.Items ORDER BY ID",
         "BATCH SELECT Name AS ID, [Items].[ID] AS [KvxKey1] FROM dbo.Items ORDER BY ID"},
    };
    KVX_START_TDS_PEER(peer, R"js({"rules": [
        {"match": "sp_pkeys", "reply": [{"rows": {
            "cols": [["TABLE_QUALIFIER", "nvarchar(128)"], ["TABLE_OWNER", "nvarchar(128)"],
                     ["TABLE_NAME", "nvarchar(128)"], ["COLUMN_NAME", "nvarchar(128)"], ["KEY_SEQ", "smallint"],
                     ["PK_NAME", "nvarchar(128)"]],
            "rows": [["CFG", "dbo", "Items", "ID", 1, "PK_Items"]]}}]},
        {"match": "^BATCH SELECT", "reply": [{"rows": {"cols": [["A", "int"], ["B", "int"]], "rows": [[1, 2]]}}]}
    ]})js");
    auto c = MSTdsPeerConnection(peer);
    c->Connect();
    for (const TCase& t : cases) {
        const std::string text = StringToUTF8(t.Sql);
        SCOPED_TRACE(text);
        TMSQuery q(nullptr);
        q.SetConnection(c.get());
        q.SetSQLText(t.Sql);
        q.Open();
        const std::vector<std::string> sent = TdsEditRequests(peer, {"BATCH SELECT"});
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), t.Sent ? std::string(t.Sent) : "BATCH " + text);
        q.Close();
    }
}

}  // namespace MSTdsPeerEditTest
