// The SQL Server connection and data sets over the provider's real road
// (unixODBC and FreeTDS) against the scripted TDS responder: the login its
// properties make, rows of a query, and a connection the server drops.
#include "OLEDBConnectionTestSupport.h"
#include "TdsPeer.h"

#include "sqlserver/MSAccess.h"
#include "sqlserver/OLEDBAccess.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

namespace {

std::unique_ptr<TMSConnection> MSTdsPeerConnection(const TTdsPeer& peer)
{
    OLEDBConnTest::RegisterFreeTds();
    auto c = std::make_unique<TMSConnection>(nullptr);
    c->SetServer(u"127.0.0.1");
    c->SetPort(peer.Port);
    c->SetDatabase(u"CFG");
    c->SetUsername(u"kvx");
    c->SetPassword(u"p;w}d");
    c->SetLoginPrompt(false);
    return c;
}

}  // namespace

// The connection's server, port, database and login reach the server's
// login packet, a password with ";" and "}" included; a query's rows come
// back through the data set.
TEST(MSTdsPeer, ConnectAndQuery)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": [{"match": "SELECT ID, Name FROM Items", "reply": [{"rows": {
        "cols": [["ID", "int"], ["Name", "nvarchar(20)"]], "rows": [[1, "ring"], [2, "watch"]]}}]}]})js");
    auto c = MSTdsPeerConnection(peer);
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
