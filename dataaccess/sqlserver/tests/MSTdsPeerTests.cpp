// The SQL Server connection and data sets over the provider's real road
// (unixODBC and FreeTDS) against the scripted TDS responder: the login its
// properties make, rows of a query, and a connection the server drops.
#include "MSTdsPeerSupport.h"
#include "OLEDBConnectionTestSupport.h"
#include "TdsPeer.h"

#include "sqlserver/MSAccess.h"
#include "sqlserver/OLEDBAccess.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>


// The connection's server, port, database and login reach the server's
// login packet, a password with ";" and "}" included; a query's rows come
// back through the data set.
TEST(MSTdsPeer, ConnectAndQuery)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": [{"match": "SELECT ID, Name FROM Items", "reply": [{"rows": {
        "cols": [["ID", "int"], ["Name", "nvarchar(20)"]], "rows": [[1, "ring"], [2, "watch"]]}}]}]})js");
    auto c = MSTdsPeerConnection(peer, u"p;w}d");
    c->Connect();
    auto login = peer.Requests("LOGIN ");
    ASSERT_FALSE(login.empty());
    for (const char* part : {" user=kvx ", " password=p;w}d ", " database=CFG "})
        EXPECT_NE(login[0].find(part), std::string::npos) << part << " in " << login[0];
    TMSQuery q(nullptr);
    q.SetConnection(c.get());
    q.SetSQLText(u"SELECT ID, Name FROM Items");
    q.Open();
    std::vector<String> names;
    for (; !q.GetEof(); q.Next())
        names.push_back(IntToStr(q.FieldByName(u"ID")->GetAsInteger()) + u":" + q.FieldByName(u"Name")->GetAsString());
    EXPECT_EQ(names, (std::vector<String>{u"1:ring", u"2:watch"}));
    q.Close();
}

// The server goes away in the middle of a statement: the error is fatal,
// which is what makes the connection reconnect or fail over.
TEST(MSTdsPeer, ADroppedConnectionIsAFatalError)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": [{"match": "UPDATE", "reply": [{"close": true}]}]})js");
    auto c = MSTdsPeerConnection(peer);
    c->Connect();
    bool fatal = false;
    String message;
    try {
        c->ExecSQL(u"UPDATE Items SET Name = N'x'");
    } catch (const EMSError& e) {
        fatal = e.IsFatalError();
        message = e.GetMessage();
    }
    EXPECT_TRUE(fatal) << StringToUTF8(message);
}

// A named instance: the driver asks the host's browser (UDP 1434) for the
// instance's port and logs in there. Given a port as well, the port is
// used and the browser is not asked, as SQL Server's own clients do.
TEST(MSTdsPeer, NamedInstanceThroughTheBrowser)
{
    KVX_START_TDS_PEER(peer, R"js({"browser": {"instance": "PAWN"}, "rules": []})js");
    auto c = MSTdsPeerConnection(peer);
    c->SetServer(UTF8ToString(peer.Address) + u"\\PAWN");
    c->SetPort(1433);
    c->Connect();
    EXPECT_FALSE(peer.Requests("SSRP 4 PAWN").empty());
    EXPECT_EQ(peer.Requests("LOGIN ").size(), 1u);
    c->Disconnect();

    const std::size_t asked = peer.Requests("SSRP").size();
    c->SetPort(peer.Port);
    c->Connect();
    EXPECT_EQ(peer.Requests("SSRP").size(), asked);
    EXPECT_EQ(peer.Requests("LOGIN ").size(), 2u);
}

// A stored procedure the component describes itself: FreeTDS asks the
// server through sp_sproc_columns (the names as names, not patterns), the
// catalog rows become the parameters with the return value first, and the
// call then sends the inputs, reads back the output and return values and
// walks the procedure's two result sets.
TEST(MSTdsPeer, StoredProcDiscoveredAndCalled)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": [)js" + MSTdsPeerProcColumnsRule(MSTdsPeerGetItemRows()) + R"js(,
        {"match": "^RPC usp_get_item", "reply": [
            {"rows": {"cols": [["ID", "int"]], "rows": [[5]], "final": false}},
            {"rows": {"cols": [["Name", "nvarchar(10)"]], "rows": [["ring"], ["watch"]], "final": false}},
            {"returnstatus": 7},
            {"returnvalue": {"name": "@count", "type": "int", "value": 2, "ordinal": 3}},
            {"doneproc": null}]}]})js");
    auto c = MSTdsPeerConnection(peer);
    c->Connect();
    TMSStoredProc sp(nullptr);
    sp.SetConnection(c.get());
    sp.SetStoredProcName(u"usp_get_item");
    std::vector<String> names;
    for (int i = 0; i < sp.GetParams()->GetCount(); ++i)
        names.push_back(sp.GetParams()->GetItem(i)->GetName());
    ASSERT_EQ(names, (std::vector<String>{u"RETURN_VALUE", u"id", u"name", u"count"}));
    EXPECT_EQ(sp.ParamByName(u"RETURN_VALUE")->GetParamType(), ptResult);
    EXPECT_EQ(sp.ParamByName(u"count")->GetParamType(), ptInputOutput);
    auto discovery = peer.Requests("RPC sp_sproc_columns");
    ASSERT_EQ(discovery.size(), 1u);
    EXPECT_NE(discovery[0].find("usp[_]get[_]item"), std::string::npos) << discovery[0];

    sp.ParamByName(u"id")->SetAsInteger(5);
    sp.ParamByName(u"name")->SetAsString(u"ring");
    sp.Open();
    std::vector<String> seen;
    for (; !sp.GetEof(); sp.Next())
        seen.push_back(IntToStr(sp.GetFields()[0]->GetAsInteger()));
    ASSERT_TRUE(sp.OpenNext());
    for (; !sp.GetEof(); sp.Next())
        seen.push_back(sp.GetFields()[0]->GetAsString());
    EXPECT_FALSE(sp.OpenNext());
    EXPECT_EQ(seen, (std::vector<String>{u"5", u"ring", u"watch"}));
    EXPECT_EQ(sp.ParamByName(u"RETURN_VALUE")->GetAsInteger(), 7);
    EXPECT_EQ(sp.ParamByName(u"count")->GetAsInteger(), 2);
    auto calls = peer.Requests("RPC usp_get_item");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("@=5 @=N'ring' @ OUTPUT=NULL"), std::string::npos) << calls[0];
}

// A table-valued parameter: FreeTDS binds scalars only, so the rows fill a
// table variable of the parameter's type declared ahead of the statement,
// one marker a value, and the statement names that variable. The type's
// identity column is left to the server, which refuses values for it: the
// connection names it among the parameter's default columns.
TEST(MSTdsPeer, TableValuedParameterText)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": [
        {"match": "^BATCH DECLARE @\\w+ dbo\\.ItemList; SELECT", "reply": [{"rows": {
            "cols": [["ID", "int"], ["Name", "nvarchar(20)"], ["Qty", "int"]], "rows": [], "updatable": true,
            "identity": ["ID"]}}]},
        {"match": "^RPC sp_executesql", "reply": [{"count": 2}]}]})js");
    auto c = MSTdsPeerConnection(peer);
    c->Connect();
    TMSTableData t(nullptr);
    t.SetConnection(c.get());
    t.SetTableTypeName(u"dbo.ItemList");
    t.Open();
    ASSERT_EQ(t.GetFieldCount(), 3) << peer.Dump();
    const std::pair<const char16_t*, Integer> rows[] = {{u"Bolt", 5}, {u"Nut", 3}};
    for (const auto& [n, q] : rows) {
        t.Append();
        t.FieldByName(u"Name")->SetAsString(n);
        t.FieldByName(u"Qty")->SetAsInteger(q);
        t.Post();
    }
    TMSQuery q(nullptr);
    q.SetConnection(c.get());
    q.SetSQLText(u"EXEC dbo.AddItems :store, :items");
    q.ParamByName(u"store")->SetAsInteger(9);
    TMSParam* p = q.ParamByName(u"items");
    p->SetTableTypeName(u"dbo.ItemList");
    p->SetAsTable(t.GetTable());
    q.Execute();
    auto sent = peer.Requests("RPC sp_executesql");
    ASSERT_EQ(sent.size(), 1u) << peer.Dump();
    EXPECT_NE(sent[0].find("@=N'DECLARE @tvp2 dbo.ItemList; INSERT INTO @tvp2 ([Name], [Qty]) VALUES (@P1, @P2), "
                           "(@P3, @P4); EXEC dbo.AddItems @P5, @tvp2'"),
              std::string::npos)
        << sent[0];
    EXPECT_NE(sent[0].find("@=N'Bolt' @=5 @=N'Nut' @=3 @=9"), std::string::npos) << sent[0];
}
