// Edits, refreshes and deletes a query writes for itself, run on the
// private PostgreSQL with a current database named unlike the cluster's own:
// the table names the statements carry come from the columns' metadata and
// must reach the schema that stands for each database.
#include "OLEDBConnectionTestSupport.h"

#include "rtl/Utf.h"
#include "sqlserver/MSAccess.h"

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

using namespace OLEDBConnTest;

namespace MSStandInNamesTest {

// A name no other test process uses (they share one cluster).
String Unique(const String& Prefix) { return Prefix + IntToStr(static_cast<Integer>(getpid())); }

String StandInNamesNameOf(TMSConnection& C, const String& Table, Integer Id)
{
    TMSQuery q(nullptr);
    q.SetConnection(&C);
    q.SetSQLText(u"SELECT NAME FROM " + Table + u" WHERE ID = " + IntToStr(Id));
    q.Open();
    return q.GetEof() ? String(u"<none>") : q.FieldByName(u"NAME")->GetAsString();
}

}  // namespace MSStandInNamesTest

using namespace MSStandInNamesTest;

TEST(MSStandInNamesPg, QueriesWriteToTheTablesTheyRead)
{
    KVX_REQUIRE_PG(cluster);
    RegisterPg(cluster);
    const String db = Unique(u"msnames"), other = Unique(u"msnamesx");
    auto c = std::make_unique<TMSConnection>(nullptr);
    c->SetLoginPrompt(false);
    c->SetDatabase(db);
    c->Connect();
    for (const String& schema : {db, other}) {
        c->ExecSQL(u"CREATE SCHEMA IF NOT EXISTS " + schema);
        c->ExecSQL(u"DROP TABLE IF EXISTS " + schema + u"..Items");
        c->ExecSQL(u"CREATE TABLE " + schema + u"..Items (ID int PRIMARY KEY, NAME varchar(20))");
        c->ExecSQL(u"INSERT INTO " + schema + u"..Items VALUES (1, 'one'), (2, 'two')");
    }

    // The current database's table and the same name in another database.
    struct {
        String From;
        String Other;  // the table that must stay as it was
    } cases[] = {
        {u"Items", other + u"..Items"},
        {other + u"..Items", u"Items"},
    };
    for (const auto& t : cases) {
        const std::string where = StringToUTF8(t.From);
        TMSQuery q(nullptr);
        q.SetConnection(c.get());
        q.SetSQLText(u"SELECT ID, NAME FROM " + t.From + u" ORDER BY ID");
        q.SetKeyFields(u"ID");
        q.SetRefreshOptions({roAfterUpdate});
        q.Open();
        ASSERT_EQ(q.GetRecordCount(), 2) << where;

        q.Edit();
        q.FieldByName(u"NAME")->SetAsString(u"uno");
        q.Post();
        EXPECT_EQ(StandInNamesNameOf(*c, t.From, 1), u"uno") << where;
        EXPECT_EQ(StandInNamesNameOf(*c, t.Other, 1), u"one") << where;

        // The server changes the row behind the query's back.
        c->ExecSQL(u"UPDATE " + t.From + u" SET NAME = 'eins' WHERE ID = 1");
        q.RefreshRecord();
        EXPECT_EQ(q.FieldByName(u"NAME")->GetAsString(), u"eins") << where;

        q.Last();
        q.Delete();
        EXPECT_EQ(StandInNamesNameOf(*c, t.From, 2), u"<none>") << where;
        EXPECT_EQ(StandInNamesNameOf(*c, t.Other, 2), u"two") << where;
        q.Close();

        // Put the row back for the other case's check.
        c->ExecSQL(u"INSERT INTO " + t.From + u" VALUES (2, 'two')");
        c->ExecSQL(u"UPDATE " + t.From + u" SET NAME = 'one' WHERE ID = 1");
    }
    for (const String& schema : {db, other})
        c->ExecSQL(u"DROP SCHEMA " + schema + u" CASCADE");
    c->Disconnect();
    UnregisterSqlServerClasses();
}
