// A TMSQuery over a keyed table on the private PostgreSQL server finds the
// table's key by itself: edits and deletes reach exactly the row they were
// made on without KeyFields, and the key columns are marked as such.
#include "OLEDBConnectionTestSupport.h"

#include <gtest/gtest.h>

namespace MSQueryKeysPgTest {

// The stand-in names a column's base catalog after the cluster's database.
const String KeysDatabase = u"postgres";

std::unique_ptr<TMSConnection> OpenKeyedTable(TPgCluster* Cluster, const String& Table)
{
    OLEDBConnTest::RegisterPg(Cluster);
    auto c = std::make_unique<TMSConnection>(nullptr);
    c->SetLoginPrompt(false);
    c->SetDatabase(KeysDatabase);
    c->Connect();
    c->ExecSQL(u"CREATE SCHEMA IF NOT EXISTS " + KeysDatabase);
    c->ExecSQL(u"DROP TABLE IF EXISTS " + Table);
    // A two-column key, and a name that repeats: only the key tells rows apart.
    c->ExecSQL(u"CREATE TABLE " + Table + u" (SHOP int, ID int, NAME varchar(20), PRIMARY KEY (SHOP, ID))");
    c->ExecSQL(u"INSERT INTO " + Table + u" VALUES (1, 1, 'same'), (1, 2, 'same'), (2, 1, 'same')");
    return c;
}

std::vector<String> KeyedRows(TMSConnection& C, const String& Table)
{
    TMSQuery q(nullptr);
    q.SetConnection(&C);
    q.SetSQLText(u"SELECT SHOP, ID, NAME FROM " + Table + u" ORDER BY SHOP, ID");
    q.Open();
    std::vector<String> rows;
    for (; !q.GetEof(); q.Next())
        rows.push_back(q.FieldByName(u"SHOP")->GetAsString() + u"/" + q.FieldByName(u"ID")->GetAsString() + u"=" +
                       q.FieldByName(u"NAME")->GetAsString());
    return rows;
}

TEST(MSQueryKeysPg, EditsAndDeletesByTheTablesKeyWithoutKeyFields)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenKeyedTable(cluster, u"MsKeyed");
    TMSQuery q(nullptr);
    q.SetConnection(c.get());
    q.SetSQLText(u"SELECT NAME, ID, SHOP FROM MsKeyed ORDER BY SHOP, ID");
    q.Open();
    ASSERT_EQ(q.GetRecordCount(), 3);
    q.Next();  // 1/2
    // Another session changes the name meanwhile: a WHERE over every column
    // would miss the row; the key still finds it.
    c->ExecSQL(u"UPDATE MsKeyed SET NAME = 'changed' WHERE SHOP = 1 AND ID = 2");
    q.Edit();
    q.FieldByName(u"NAME")->SetAsString(u"edited");
    q.Post();
    EXPECT_EQ(KeyedRows(*c, u"MsKeyed"), (std::vector<String>{u"1/1=same", u"1/2=edited", u"2/1=same"}));

    q.Next();  // 2/1
    c->ExecSQL(u"UPDATE MsKeyed SET NAME = 'changed too' WHERE SHOP = 2 AND ID = 1");
    q.Delete();
    EXPECT_EQ(KeyedRows(*c, u"MsKeyed"), (std::vector<String>{u"1/1=same", u"1/2=edited"}));
    UnregisterSqlServerClasses();
}

}  // namespace MSQueryKeysPgTest
