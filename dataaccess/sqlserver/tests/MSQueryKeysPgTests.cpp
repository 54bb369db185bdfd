// A TMSQuery over a keyed table on the private PostgreSQL server finds the
// table's key by itself: edits and deletes reach exactly the row they were
// made on without KeyFields, whether the query selects the key columns or
// the provider adds them hidden, and the added ones show as fields only
// when the consumer does not hide them.
#include "OLEDBConnectionTestSupport.h"

#include "rtl/Utf.h"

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

// Another session changes the name before each change, so a WHERE over
// the selected columns' old values would miss the row. The second query
// selects no key column at all.
TEST(MSQueryKeysPg, EditsAndDeletesByTheTablesKeyWithoutKeyFields)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenKeyedTable(cluster, u"MsKeyed");
    struct TCase {
        const char16_t* Sql;
        Integer Fields;
    } cases[] = {{u"SELECT NAME, ID, SHOP FROM MsKeyed ORDER BY SHOP, ID", 3},
                 {u"SELECT NAME FROM MsKeyed ORDER BY SHOP, ID", 1}};
    for (const TCase& t : cases) {
        SCOPED_TRACE(StringToUTF8(t.Sql));
        c->ExecSQL(u"DELETE FROM MsKeyed");
        c->ExecSQL(u"INSERT INTO MsKeyed VALUES (1, 1, 'same'), (1, 2, 'same'), (2, 1, 'same')");
        TMSQuery q(nullptr);
        q.SetConnection(c.get());
        q.SetSQLText(t.Sql);
        q.Open();
        ASSERT_EQ(q.GetRecordCount(), 3);
        EXPECT_EQ(q.GetFieldCount(), t.Fields);
        q.Next();  // 1/2
        c->ExecSQL(u"UPDATE MsKeyed SET NAME = 'changed' WHERE SHOP = 1 AND ID = 2");
        q.Edit();
        q.FieldByName(u"NAME")->SetAsString(u"edited");
        q.Post();
        EXPECT_EQ(KeyedRows(*c, u"MsKeyed"), (std::vector<String>{u"1/1=same", u"1/2=edited", u"2/1=same"}));

        q.Next();  // 2/1
        c->ExecSQL(u"UPDATE MsKeyed SET NAME = 'changed too' WHERE SHOP = 2 AND ID = 1");
        q.Delete();
        EXPECT_EQ(KeyedRows(*c, u"MsKeyed"), (std::vector<String>{u"1/1=same", u"1/2=edited"}));
    }
    UnregisterSqlServerClasses();
}

// The added key columns are hidden by default, and fields after the
// query's own when the consumer asks not to hide them, through the columns
// row set and through the column information alike.
TEST(MSQueryKeysPg, AddedKeyColumnsShowOnlyWhenNotHidden)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenKeyedTable(cluster, u"MsKeyedShown");
    struct TCase {
        bool Hide;
        bool ColumnsRowset;
        std::vector<String> Fields;
    } cases[] = {
        {true, true, {u"NAME"}},
        {true, false, {u"NAME"}},
        {false, true, {u"NAME", u"shop", u"id"}},
        {false, false, {u"NAME", u"shop", u"id"}},
    };
    for (const TCase& t : cases) {
        SCOPED_TRACE(testing::Message() << "hide " << t.Hide << ", columns row set " << t.ColumnsRowset);
        TMSQuery q(nullptr);
        q.SetConnection(c.get());
        q.GetOptions()->SetHideSystemUniqueFields(t.Hide);
        TDBAccessUtils::CheckIRecordSet(&q);
        ASSERT_NE(q.GetIRecordSet(), nullptr);
        q.GetIRecordSet()->SetProp(propRequestSQLObjects, Variant(t.ColumnsRowset));
        q.SetSQLText(u"SELECT NAME FROM MsKeyedShown WHERE SHOP = 1 ORDER BY ID");
        q.Open();
        std::vector<String> fields;
        for (Integer i = 0; i < q.GetFieldCount(); ++i)
            fields.push_back(q.GetFields().GetField(i)->GetFieldName());
        ASSERT_EQ(fields.size(), t.Fields.size());
        for (std::size_t i = 0; i < fields.size(); ++i)
            EXPECT_TRUE(SameText(fields[i], t.Fields[i])) << i;
        EXPECT_EQ(q.GetRecordCount(), 2);
        if (!t.Hide) {
            q.Next();
            EXPECT_EQ(q.FieldByName(u"id")->GetAsInteger(), 2);
        }
        q.Close();
    }
    UnregisterSqlServerClasses();
}

}  // namespace MSQueryKeysPgTest
