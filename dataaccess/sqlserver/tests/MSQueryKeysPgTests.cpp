// A TMSQuery over a keyed table on the private PostgreSQL server finds the
// table's key by itself: edits and deletes reach exactly the row they were
// made on without KeyFields, whether the query selects the key columns or
// the provider adds them hidden, and the added ones show as fields only
// when the consumer does not hide them.
#include "OLEDBConnectionTestSupport.h"
#include "sqlserver/MSAccess.h"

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
        bool Prepared;  // described through the command, not its result
    } cases[] = {{u"SELECT NAME, ID, SHOP FROM MsKeyed ORDER BY SHOP, ID", 3, false},
                 {u"SELECT NAME FROM MsKeyed ORDER BY SHOP, ID", 1, false},
                 {u"SELECT NAME, ID, SHOP FROM MsKeyed ORDER BY SHOP, ID", 3, true},
                 {u"SELECT NAME FROM MsKeyed ORDER BY SHOP, ID", 1, true}};
    for (const TCase& t : cases) {
        SCOPED_TRACE(StringToUTF8(t.Sql) + (t.Prepared ? " prepared" : ""));
        c->ExecSQL(u"DELETE FROM MsKeyed");
        c->ExecSQL(u"INSERT INTO MsKeyed VALUES (1, 1, 'same'), (1, 2, 'same'), (2, 1, 'same')");
        TMSQuery q(nullptr);
        q.SetConnection(c.get());
        q.SetSQLText(t.Sql);
        if (t.Prepared)
            q.Prepare();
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
    OLEDBConnTest::UnregisterSqlServerClasses();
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
    OLEDBConnTest::UnregisterSqlServerClasses();
}

// A row the dataset cannot write back (described without the base table
// of its columns) raises on Post and Delete, and stays as it was, instead
// of being changed in the dataset alone as if the server had been told.
TEST(MSQueryKeysPg, ARowWithoutATableIsNotChangedSilently)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenKeyedTable(cluster, u"MsNoTable");
    TMSQuery q(nullptr);
    q.SetConnection(c.get());
    TDBAccessUtils::CheckIRecordSet(&q);
    q.GetIRecordSet()->SetProp(propRequestSQLObjects, Variant(false));
    q.SetSQLText(u"SELECT NAME, SHOP, ID FROM MsNoTable ORDER BY SHOP, ID");
    q.Open();
    ASSERT_EQ(q.GetRecordCount(), 3);
    q.Edit();
    q.FieldByName(u"NAME")->SetAsString(u"edited");
    EXPECT_THROW(q.Post(), Exception);
    q.Cancel();
    EXPECT_THROW(q.Delete(), Exception);
    EXPECT_EQ(q.GetRecordCount(), 3);
    EXPECT_EQ(KeyedRows(*c, u"MsNoTable"), (std::vector<String>{u"1/1=same", u"1/2=same", u"2/1=same"}));
    q.Close();
    OLEDBConnTest::UnregisterSqlServerClasses();
}

// The visible fields and rows of a query, in order; the failure's text
// when it does not open.
String VisibleResult(TMSConnection& C, const String& Sql, bool Unique, bool Prepare = false)
{
    TMSQuery q(nullptr);
    q.SetConnection(&C);
    q.GetOptions()->SetUniqueRecords(Unique);
    q.SetSQLText(Sql);
    String out;
    try {
        if (Prepare)
            q.Prepare();
        q.Open();
    } catch (const Exception& e) {
        return u"error: " + e.GetMessage();
    }
    for (Integer i = 0; i < q.GetFieldCount(); ++i)
        out += LowerCase(q.GetFields().GetField(i)->GetFieldName()) + u";";
    for (; !q.GetEof(); q.Next()) {
        out += u"\n";
        for (Integer i = 0; i < q.GetFieldCount(); ++i)
            out += q.GetFields().GetField(i)->GetAsString() + u";";
    }
    return out;
}

// Unique rows (the default) may add the table's key to a query, but never
// change what the query returns or make it fail: each text gives exactly
// the fields and rows it gives with unique rows off. Aggregates below the
// item's top, aliases equal to a key column, grouping after WHERE and the
// other forms that are no plain row-preserving query are among them.
TEST(MSQueryKeysPg, UniqueRowsNeverChangeAQuerysResult)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenKeyedTable(cluster, u"MsTexts");
    c->ExecSQL(u"ALTER TABLE MsTexts ADD PRICE numeric(10,2)");
    c->ExecSQL(u"ALTER TABLE MsTexts ADD X int");
    c->ExecSQL(u"UPDATE MsTexts SET PRICE = SHOP * 10 + ID, X = ID, NAME = CASE WHEN SHOP = 2 THEN 'ring' ELSE NAME END");
    const char16_t* const texts[] = {
        u"SELECT COALESCE(MAX(PRICE), 0) FROM MsTexts",
        u"SELECT CAST(COUNT(*) AS int) FROM MsTexts",
        u"SELECT CASE WHEN (COUNT(*) > 0) THEN 1 ELSE 0 END FROM MsTexts",
        u"SELECT (MAX(PRICE)) FROM MsTexts",
        u"SELECT CAST(MIN(NAME) AS varchar(10)) FROM MsTexts",
        u"SELECT every(X = 1) FROM MsTexts",
        u"SELECT NAME AS ID FROM MsTexts ORDER BY ID",
        u"SELECT NAME AS Shop FROM MsTexts ORDER BY Shop, PRICE",
        u"SELECT NAME AS id, PRICE FROM MsTexts t ORDER BY id, PRICE",
        u"SELECT NAME FROM MsTexts WHERE X = 1 GROUP BY NAME",
        u"SELECT DISTINCT NAME FROM MsTexts",
        u"SELECT NAME FROM MsTexts UNION SELECT NAME FROM MsTexts ORDER BY 1",
        u"SELECT NAME, ROW_NUMBER() OVER (ORDER BY PRICE) FROM MsTexts ORDER BY 2",
        u"SELECT TOP 2 NAME FROM MsTexts ORDER BY PRICE DESC",
        u"SELECT NAME, (SELECT MAX(PRICE) FROM MsTexts) AS m FROM MsTexts ORDER BY PRICE",
        u"SELECT (SELECT MAX(t.PRICE)) FROM MsTexts t",
        u"SELECT COUNT(*) FROM MsTexts WHERE X = 1",
        u"SELECT NAME, PRICE FROM MsTexts ORDER BY ID, SHOP",
        u"SELECT i.NAME FROM MsTexts AS i WHERE i.X > 1 ORDER BY i.PRICE",
        u"SELECT COALESCE(NAME, '') AS NAME FROM MsTexts ORDER BY NAME, PRICE",
    };
    for (const char16_t* sql : texts) {
        SCOPED_TRACE(StringToUTF8(sql));
        const String plain = VisibleResult(*c, sql, false);
        EXPECT_EQ(plain.rfind(u"error: ", 0), String::npos) << StringToUTF8(plain);
        EXPECT_EQ(StringToUTF8(VisibleResult(*c, sql, true)), StringToUTF8(plain));
        EXPECT_EQ(StringToUTF8(VisibleResult(*c, sql, true, true)), StringToUTF8(plain)) << "prepared";
    }
    OLEDBConnTest::UnregisterSqlServerClasses();
}

}  // namespace MSQueryKeysPgTest
