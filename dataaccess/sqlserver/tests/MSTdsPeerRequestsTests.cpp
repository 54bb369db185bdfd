// What the SQL Server components in their default settings ask of a real
// server (FreeTDS against the scripted TDS responder) and what comes back:
// the outputs of a call whose input is left to its default, long binary
// inputs of a batch with outputs, a batch with ODBC escapes and outputs,
// the connection's isolation level around transactions, and a query
// notification's subscription.
#include "MSTdsPeerSupport.h"

#include "sqlserver/MSAccess.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

namespace {

String PeerRequestError(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Exception& e) {
        return e.GetMessage();
    }
    return u"<no error>";
}

}  // namespace

// An input left unset goes as DEFAULT, which takes the call through a
// rewritten batch; the return value and the output still come back.
TEST(MSTdsPeerRequests, DefaultedInputKeepsOutputsAndReturnValue)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": [)js" + MSTdsPeerProcColumnsRule(MSTdsPeerGetItemRows()) + R"js(,
        {"match": "^RPC sp_executesql", "reply": [
            {"returnstatus": 0},
            {"returnvalue": {"name": "@P1", "type": "int", "value": 7, "ordinal": 2}},
            {"returnvalue": {"name": "@P3", "type": "int", "value": 2, "ordinal": 4}},
            {"doneproc": null}]}]})js");
    auto c = MSTdsPeerConnection(peer);
    c->Connect();
    TMSStoredProc sp(nullptr);
    sp.SetConnection(c.get());
    sp.SetStoredProcName(u"usp_get_item");
    sp.ParamByName(u"id")->SetAsInteger(5);
    sp.ParamByName(u"name")->SetBound(false);
    sp.Execute();
    auto sent = peer.Requests("RPC sp_executesql");
    ASSERT_EQ(sent.size(), 1u) << peer.Dump();
    EXPECT_NE(sent[0].find("EXEC @P1 = usp_get_item @P2, DEFAULT, @P3 OUTPUT"), std::string::npos) << sent[0];
    EXPECT_EQ(sp.ParamByName(u"RETURN_VALUE")->GetAsInteger(), 7);
    EXPECT_EQ(sp.ParamByName(u"count")->GetAsInteger(), 2);
}

// A binary input longer than 8,000 bytes in a batch that reads a value
// back is declared varbinary(max): a shorter declaration would have the
// server cut it without an error.
TEST(MSTdsPeerRequests, LongBinaryInputOfABatchWithOutputs)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": [{"match": "^RPC sp_executesql", "reply": [
        {"count": 1}, {"returnstatus": 0},
        {"returnvalue": {"name": "@P2", "type": "int", "value": 41, "ordinal": 3}}, {"doneproc": null}]}]})js");
    auto c = MSTdsPeerConnection(peer);
    c->Connect();
    TMSQuery q(nullptr);
    q.SetConnection(c.get());
    q.SetSQLText(u"INSERT INTO Pics (Data) VALUES (:Data); SET :ID = SCOPE_IDENTITY()");
    q.ParamByName(u"Data")->SetAsBlob(TBytes(9000, 0xAB));
    q.ParamByName(u"ID")->SetDataType(ftInteger);
    q.ParamByName(u"ID")->SetParamType(ptOutput);
    q.Execute();
    auto sent = peer.Requests("RPC sp_executesql");
    ASSERT_EQ(sent.size(), 1u) << peer.Dump();
    EXPECT_NE(sent[0].find("@P1 varbinary(max),@P2 int OUTPUT"), std::string::npos) << sent[0].substr(0, 300);
    std::string hex = "0x";
    for (int i = 0; i < 9000; ++i)
        hex += "ab";
    EXPECT_NE(sent[0].find(hex), std::string::npos) << sent[0].size();
    EXPECT_EQ(q.ParamByName(u"ID")->GetAsInteger(), 41);
}

// The driver translates ODBC escapes only in a batch it runs itself, which
// loses the outputs: such a batch is refused before anything is sent.
TEST(MSTdsPeerRequests, EscapesWithOutputsAreRefused)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": []})js");
    auto c = MSTdsPeerConnection(peer);
    c->Connect();
    TMSQuery q(nullptr);
    q.SetConnection(c.get());
    q.SetSQLText(u"SET :Res = {fn UCASE(:Name)}");
    q.ParamByName(u"Res")->SetDataType(ftWideString);
    q.ParamByName(u"Res")->SetParamType(ptOutput);
    q.ParamByName(u"Name")->SetAsString(u"ring");
    EXPECT_NE(PeerRequestError([&] { q.Execute(); }).find(u"ODBC escapes cannot return output parameters"), String::npos);
    EXPECT_EQ(peer.Dump().find("UCASE"), std::string::npos) << peer.Dump();
}

// The connection's level holds outside transactions: it is set when the
// connection opens, and again after a transaction of another level.
TEST(MSTdsPeerRequests, AutocommitIsolationLevel)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": []})js");
    auto c = MSTdsPeerConnection(peer);
    c->SetIsolationLevel(ilIsolated);
    c->Connect();
    TCustomMSTransaction t(nullptr);
    t.SetDefaultConnection(c.get());
    t.SetIsolationLevel(ilReadCommitted);
    t.StartTransaction();
    t.Commit();
    EXPECT_EQ(peer.Requests("BATCH SET TRANSACTION ISOLATION LEVEL"),
              (std::vector<std::string>{"BATCH SET TRANSACTION ISOLATION LEVEL SERIALIZABLE",
                                        "BATCH SET TRANSACTION ISOLATION LEVEL READ COMMITTED",
                                        "BATCH SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"}))
        << peer.Dump();
}

// A query linked to a change notification subscribes its statement: the
// message key, the service and the time-out reach the server in a
// request's query-notification header. Read-only, the query's own
// statement carries it; in the default settings (unique rows) the
// statement runs once more only to subscribe. Either way the query opens
// with its rows although the driver runs one statement at a time on a
// connection: the listener asks for its queue and waits on it, and the
// second run goes, on connections of their own.
TEST(MSTdsPeerRequests, QueryNotificationSubscribes)
{
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "default settings");
        KVX_START_TDS_PEER(peer, R"js({"rules": [
            {"match": "SELECT ID FROM dbo.Items", "reply": [{"rows": {"cols": [["ID", "int"]], "rows": [[1], [2]]}}]},
            {"match": "SELECT q.name", "reply": [{"rows": {"cols": [["name", "nvarchar(20)"]], "rows": [["mine_q"]]}}]},
            {"match": "WAITFOR", "reply": [{"hang": true}]}]})js");
        auto c = MSTdsPeerConnection(peer);
        c->Connect();
        TMSChangeNotification n(nullptr);
        n.SetService(u"mine");
        n.SetTimeOut(600);
        TMSQuery q(nullptr);
        q.SetConnection(c.get());
        q.SetSQLText(u"SELECT ID FROM dbo.Items");
        q.SetReadOnly(readOnly);
        q.SetChangeNotification(&n);
        EXPECT_EQ(PeerRequestError([&] { q.Open(); }), u"<no error>") << peer.Dump();
        std::vector<Integer> ids;
        for (; q.GetActive() && !q.GetEof(); q.Next())
            ids.push_back(q.FieldByName(u"ID")->GetAsInteger());
        EXPECT_EQ(ids, (std::vector<Integer>{1, 2}));
        // The listener waits on its queue (on a connection of its own).
        EXPECT_TRUE(peer.WaitFor("BATCH WAITFOR (RECEIVE")) << peer.Dump();
        q.Close();
        const std::string key = StringToUTF8(TMSChangeNotification::MessageKey(&q));
        const std::vector<std::string> log = peer.Log();
        bool subscribed = false;
        for (std::size_t i = 0; i + 1 < log.size(); ++i)
            subscribed |= log[i] == "NOTIFY msgtext=" + key + " options=service=mine timeout=600" &&
                          log[i + 1].find("SELECT ID FROM dbo.Items") != std::string::npos;
        EXPECT_TRUE(subscribed) << peer.Dump();
    }
}
