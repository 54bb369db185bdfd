// Table data and the typed fields: the refused opens and prepare, the
// normalised type name, the rows of table data sent as a table-valued
// parameter of a query on the private PostgreSQL, the connection's hand-
// over of its server object and its detaching, and the XML field's texts.
#include "OLEDBConnectionTestSupport.h"

#include "sqlserver/MSAccess.h"
#include "sqlserver/MSDataTypeMap.h"

#include "db/DataSet.h"

#include <gtest/gtest.h>

#include <memory>

using namespace OLEDBConnTest;

namespace MSTableDataTest {

String TableDataMessage(const std::function<void()>& Action)
{
    try {
        Action();
    } catch (const Exception& E) {
        return E.GetMessage();
    }
    return u"<no error>";
}

TEST(MSTableData, RefusedOpensPrepareAndTheNormalisedTypeName)
{
    TMSTableData t(nullptr);
    EXPECT_TRUE(t.GetCachedUpdates());
    EXPECT_NE(t.GetIRecordSet(), nullptr);
    EXPECT_EQ(TableDataMessage([&] { t.Open(); }), u"TableTypeName not defined");
    t.SetTableTypeName(u"  dbo.Lines  ");
    EXPECT_EQ(t.GetTableTypeName(), u"dbo.Lines");
    EXPECT_EQ(TableDataMessage([&] { t.Open(); }), u"Connection is not defined");
    EXPECT_EQ(TableDataMessage([&] { t.Prepare(); }), u"Prepare is not supported for data of table type");
    t.SetTableTypeName(u" order lines ");
    EXPECT_EQ(t.GetTableTypeName(), u"[order lines]");
    // The table object follows the name.
    TMSTableObject* obj = t.GetTable();
    EXPECT_EQ(obj->GetTableTypeName(), u"[order lines]");
    EXPECT_EQ(obj->GetRecordSet(), t.GetIRecordSet());
    EXPECT_TRUE(obj->GetIsNull());
    EXPECT_EQ(t.GetTable(), obj);
    EXPECT_EQ(t.GetDataType(u"X"), 0);
}

TEST(MSTableData, FollowsItsConnectionsServerObjectAndIsDetached)
{
    auto server = NewScriptedServer();
    RegisterScripted(server);
    auto c = std::make_unique<TMSConnection>(nullptr);
    c->SetServer(u"srv");
    c->SetLoginPrompt(false);
    TMSTableData t(nullptr);
    t.SetConnection(c.get());
    EXPECT_EQ(TMSAccessUtils::UsedConnection(&t), c.get());
    c->Connect();
    EXPECT_EQ(t.GetIRecordSet()->GetOLEDBConnection(), c->GetIConnection());
    c.reset();
    EXPECT_EQ(t.GetConnection(), nullptr);
    EXPECT_EQ(t.GetIRecordSet()->GetOLEDBConnection(), nullptr);
    UnregisterSqlServerClasses();
}

TEST(MSTableDataPg, RowsGoAsATableValuedParameter)
{
    KVX_REQUIRE_PG(cluster);
    RegisterPg(cluster);
    TMSConnection c(nullptr);
    c.SetLoginPrompt(false);
    c.SetDatabase(u"mstvp");
    c.Connect();
    c.ExecSQL(u"CREATE SCHEMA IF NOT EXISTS mstvp");
    c.ExecSQL(u"DROP FUNCTION IF EXISTS mstvp.TotalQty; DROP TYPE IF EXISTS mstvp.ItemList");
    c.ExecSQL(u"CREATE TYPE mstvp.ItemList AS (Name VARCHAR(20), Qty INT)");
    c.ExecSQL(u"CREATE FUNCTION mstvp.TotalQty(items mstvp.ItemList ARRAY) RETURNS INT AS "
              u"$$ SELECT COALESCE(SUM(Qty), 0)::int FROM unnest(items) $$ LANGUAGE sql");

    TMSTableData t(nullptr);
    t.SetConnection(&c);
    t.SetTableTypeName(u"ItemList");
    t.Open();
    ASSERT_EQ(t.GetFieldCount(), 2);
    EXPECT_EQ(t.GetDataType(u"Qty"), dtInt32);
    EXPECT_EQ(t.GetFieldScale(u"Name"), 0);
    EXPECT_EQ(TableDataMessage([&] { t.GetFieldObject(u"Qty"); }), u"Field is not BLOB");
    const std::pair<const char16_t*, Integer> rows[] = {{u"Bolt", 5}, {u"Nut", 3}, {u"Washer", 4}};
    for (const auto& [n, q] : rows) {
        t.Append();
        t.GetFields()[0]->SetAsString(n);
        t.GetFields()[1]->SetAsInteger(q);
        t.Post();
    }

    TMSQuery q(nullptr);
    q.SetConnection(&c);
    q.SetSQLText(u"SELECT TotalQty(:items) AS Total");
    TMSParam* p = q.ParamByName(u"items");
    p->SetTableTypeName(u"ItemList");
    p->SetAsTable(t.GetTable());
    q.Open();
    EXPECT_EQ(q.FieldByName(u"Total")->GetAsInteger(), 12);
    q.Close();
    EXPECT_EQ(t.GetRecordCount(), 3);
    UnregisterSqlServerClasses();
}

TEST(MSTypedFields, TypeMapAndXMLTexts)
{
    const TMSFieldTypeMap* map = TMSFieldTypeMap::ClassType();
    EXPECT_EQ(map->GetFieldType(dtXML), ftMSXML);
    EXPECT_EQ(map->GetDataType(ftMSXML), dtXML);
    EXPECT_EQ(map->GetDataType(ftMSUDT), dtBlob);
    EXPECT_EQ(map->GetFieldType(dtInt32), ftInteger);

    TMSXMLField x(nullptr);
    EXPECT_EQ(x.GetDataType(), ftMSXML);
    EXPECT_EQ(x.GetBlobType(), ftBlob);
    x.SetBlobType(ftMemo);
    EXPECT_EQ(x.GetDataType(), ftMSXML);
    EXPECT_FALSE(x.GetTyped());
    x.SetSchemaCollection({u"", u"", u"dbo"});
    EXPECT_TRUE(x.GetTyped());
    TMSUDTField u(nullptr);
    EXPECT_EQ(u.GetDataType(), ftMSUDT);
    u.SetUDTDescription(u"dbo", u"Point", u"geo", u"Geo.Point");
    EXPECT_EQ(u.GetUDTName(), u"Point");
    EXPECT_EQ(u.GetAssemblyTypename(), u"Geo.Point");
}

}  // namespace MSTableDataTest
