// A TMSConnection's session settings on the private PostgreSQL server, as
// the server itself reports them: the connection's isolation level outside
// transactions and after one of another level, and a query notification,
// which PostgreSQL has no counterpart for. A query given a connection
// forgets field definitions it held before.
#include "OLEDBConnectionTestSupport.h"
#include "sqlserver/MSAccess.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

namespace {

std::unique_ptr<TMSConnection> MSSessionPgConnection(TPgCluster* cluster)
{
    OLEDBConnTest::RegisterPg(cluster);
    auto c = std::make_unique<TMSConnection>(nullptr);
    c->SetLoginPrompt(false);
    c->SetDatabase(u"postgres");
    return c;
}

String ServerIsolation(TMSConnection& c)
{
    TMSQuery q(nullptr);
    q.SetConnection(&c);
    q.SetSQLText(u"SELECT current_setting('transaction_isolation') AS LEVEL");
    q.Open();
    return q.FieldByName(u"LEVEL")->GetAsString();
}

}  // namespace

TEST(MSSessionPg, AutocommitIsolationLevel)
{
    KVX_REQUIRE_PG(cluster);
    auto c = MSSessionPgConnection(cluster);
    c->SetIsolationLevel(ilIsolated);
    c->Connect();
    EXPECT_EQ(ServerIsolation(*c), u"serializable");
    TCustomMSTransaction t(nullptr);
    t.SetDefaultConnection(c.get());
    t.SetIsolationLevel(ilReadCommitted);
    t.StartTransaction();
    EXPECT_EQ(ServerIsolation(*c), u"read committed");
    t.Commit();
    EXPECT_EQ(ServerIsolation(*c), u"serializable");
}

// Asking for a notification fails with the reason instead of opening a
// query whose changes would never be told.
TEST(MSSessionPg, QueryNotificationIsRefused)
{
    KVX_REQUIRE_PG(cluster);
    auto c = MSSessionPgConnection(cluster);
    c->Connect();
    TMSChangeNotification n(nullptr);
    n.SetService(u"mine");
    TMSQuery q(nullptr);
    q.SetConnection(c.get());
    q.SetSQLText(u"SELECT 1 AS ONE");
    q.SetChangeNotification(&n);
    String error = u"<no error>";
    try {
        q.Open();
    } catch (const Exception& e) {
        error = e.GetMessage();
    }
    EXPECT_NE(error.find(u"Query notifications are not available on PostgreSQL"), String::npos)
        << StringToUTF8(error);
    EXPECT_FALSE(q.GetActive());
}

// Definitions made before the query had a connection are out of date once
// it has one; it opens with the columns the server has.
TEST(MSSessionPg, ANewConnectionPutsFieldDefinitionsOutOfDate)
{
    KVX_REQUIRE_PG(cluster);
    auto c = MSSessionPgConnection(cluster);
    c->Connect();
    c->ExecSQL(u"CREATE SCHEMA IF NOT EXISTS postgres");
    c->ExecSQL(u"DROP TABLE IF EXISTS MsSessionMoved");
    c->ExecSQL(u"CREATE TABLE MsSessionMoved (ID int, NAME varchar(10))");
    c->ExecSQL(u"INSERT INTO MsSessionMoved VALUES (1, 'moved')");
    TMSQuery q(nullptr);
    q.SetSQLText(u"SELECT * FROM MsSessionMoved");
    q.GetFieldDefs().Add(u"ID", ftInteger);
    q.GetFieldDefs().SetUpdated(true);

    q.SetConnection(c.get());
    EXPECT_FALSE(q.GetFieldDefs().GetUpdated());
    q.Open();
    ASSERT_EQ(q.GetFieldCount(), 2);
    EXPECT_EQ(q.FieldByName(u"NAME")->GetAsString(), u"moved");
}
