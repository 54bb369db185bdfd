// Every kind of the SQL Server metadata component over the private
// PostgreSQL server: each opens (an empty row set where PostgreSQL has no
// such objects), and the kinds read from catalog queries show the keys,
// constraints, statistics and table types of a small schema.
#include "OLEDBConnectionTestSupport.h"

#include "sqlserver/MSAccessMetaData.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <set>

namespace MSMetaDataKindsPgTest {

const String KindsDatabase = u"mskinds";

std::unique_ptr<TMSConnection> OpenKindsDatabase(TPgCluster* Cluster)
{
    OLEDBConnTest::RegisterPg(Cluster);
    auto c = std::make_unique<TMSConnection>(nullptr);
    c->SetLoginPrompt(false);
    c->SetDatabase(KindsDatabase);
    c->Connect();
    c->ExecSQL(u"CREATE SCHEMA IF NOT EXISTS " + KindsDatabase);
    c->ExecSQL(u"DROP TABLE IF EXISTS kinds_child; DROP TABLE IF EXISTS kinds_parent; "
               u"DROP TYPE IF EXISTS kinds_rows");
    c->ExecSQL(u"CREATE TABLE kinds_parent (ID int PRIMARY KEY, CODE varchar(10) NOT NULL UNIQUE, "
               u"QTY int CONSTRAINT kinds_qty_positive CHECK (QTY > 0))");
    c->ExecSQL(u"CREATE TABLE kinds_child (ID int PRIMARY KEY, PARENT_ID int CONSTRAINT kinds_child_parent "
               u"REFERENCES kinds_parent (ID))");
    c->ExecSQL(u"CREATE TYPE kinds_rows AS (ITEM int, LABEL varchar(30))");
    return c;
}

// The values of one column over every row of an open component, lower-cased.
std::vector<String> KindColumn(TMSMetadata& M, const String& Column)
{
    std::vector<String> r;
    for (M.First(); !M.GetEof(); M.Next())
        r.push_back(LowerCase(M.FieldByName(Column)->GetAsString()));
    return r;
}

TEST(MSMetaDataKindsPg, EveryKindAnswers)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenKindsDatabase(cluster);
    TMSMetadata m(nullptr);
    m.SetConnection(c.get());
    for (Integer kind = 0; kind < MSObjectTypeCount; ++kind) {
        m.SetObjectType(static_cast<TMSObjectType>(kind));
        // Restrictions name what exists; kinds that ignore them still open.
        m.SetTableName(kind == otForeignKeys ? u"kinds_child" : u"kinds_parent");
        try {
            m.Open();
        } catch (const Exception& e) {
            ADD_FAILURE() << "kind " << kind << ": " << StringToUTF8(e.GetMessage());
            continue;
        }
        EXPECT_TRUE(m.GetActive()) << kind;
        if (kind == otPrimaryKeys || kind == otColumns || kind == otTables || kind == otTablesInfo ||
            kind == otTableConstraints || kind == otConstraintColumnUsage || kind == otStatistics ||
            kind == otTableStatistics || kind == otForeignKeys || kind == otCheckConstraintsByTable ||
            kind == otServerTypes || kind == otSchemata || kind == otDatabases) {
            EXPECT_FALSE(m.GetEof()) << "kind " << kind << " found nothing";
        }
        m.Close();
    }
}

TEST(MSMetaDataKindsPg, KeysConstraintsStatisticsAndTableTypes)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenKindsDatabase(cluster);
    TMSMetadata m(nullptr);
    m.SetConnection(c.get());

    m.SetObjectType(otForeignKeys);
    m.SetTableName(u"kinds_child");
    m.Open();
    ASSERT_FALSE(m.GetEof());
    EXPECT_EQ(LowerCase(m.FieldByName(u"PK_TABLE_NAME")->GetAsString()), u"kinds_parent");
    EXPECT_EQ(LowerCase(m.FieldByName(u"PK_COLUMN_NAME")->GetAsString()), u"id");
    EXPECT_EQ(LowerCase(m.FieldByName(u"FK_COLUMN_NAME")->GetAsString()), u"parent_id");
    EXPECT_EQ(LowerCase(m.FieldByName(u"FK_NAME")->GetAsString()), u"kinds_child_parent");
    EXPECT_EQ(m.FieldByName(u"FK_TABLE_CATALOG")->GetAsString(), KindsDatabase);
    EXPECT_EQ(m.FieldByName(u"FK_TABLE_SCHEMA")->GetAsString(), u"dbo");
    m.Close();

    // The table's constraints: no NOT NULL among them, as on SQL Server.
    m.SetObjectType(otTableConstraints);
    m.SetTableName(u"kinds_parent");
    m.Open();
    const std::vector<String> types = KindColumn(m, u"CONSTRAINT_TYPE");
    EXPECT_EQ(std::multiset<String>(types.begin(), types.end()),
              (std::multiset<String>{u"primary key", u"unique", u"check"}));
    m.Close();
    m.SetConstraintName(u"kinds_qty_positive");
    m.Open();
    EXPECT_EQ(KindColumn(m, u"CONSTRAINT_TYPE"), (std::vector<String>{u"check"}));
    m.Close();

    m.SetObjectType(otCheckConstraints);
    m.Open();
    ASSERT_FALSE(m.GetEof());
    EXPECT_NE(LowerCase(m.FieldByName(u"CHECK_CLAUSE")->GetAsString()).find(u"qty > 0"), String::npos);
    m.Close();
    m.SetConstraintName(u"");

    m.SetObjectType(otCheckConstraintsByTable);
    m.Open();
    EXPECT_EQ(KindColumn(m, u"CONSTRAINT_NAME"), (std::vector<String>{u"kinds_qty_positive"}));
    m.Close();

    m.SetObjectType(otConstraintColumnUsage);
    m.SetColumnName(u"CODE");
    m.Open();
    EXPECT_EQ(KindColumn(m, u"COLUMN_NAME"), (std::vector<String>{u"code"}));
    m.Close();
    m.SetColumnName(u"");

    // An index's columns are its statistics.
    m.SetObjectType(otTableStatistics);
    m.Open();
    const std::vector<String> statColumns = KindColumn(m, u"COLUMN_NAME");
    EXPECT_EQ(std::set<String>(statColumns.begin(), statColumns.end()), (std::set<String>{u"id", u"code"}));
    m.Close();

    m.SetObjectType(otSchemata);
    m.SetDatabaseName(KindsDatabase);
    m.Open();
    EXPECT_EQ(KindColumn(m, u"SCHEMA_NAME"), (std::vector<String>{u"dbo"}));
    m.Close();
    m.SetDatabaseName(u"");

    m.SetObjectType(otServerTypes);
    m.Open();
    const std::vector<String> typeNames = KindColumn(m, u"TYPE_NAME");
    EXPECT_NE(std::find(typeNames.begin(), typeNames.end(), u"nvarchar"), typeNames.end());
    EXPECT_NE(std::find(typeNames.begin(), typeNames.end(), u"datetime"), typeNames.end());
    m.Close();

    // A table type is a composite type there.
    m.SetObjectType(otTableTypes);
    m.SetTableTypeName(u"kinds_rows");
    m.Open();
    EXPECT_EQ(KindColumn(m, u"TABLE_TYPE_NAME"), (std::vector<String>{u"kinds_rows"}));
    m.Close();
    m.SetObjectType(otTableTypeColumns);
    m.Open();
    EXPECT_EQ(KindColumn(m, u"COLUMN_NAME"), (std::vector<String>{u"item", u"label"}));
    m.First();
    EXPECT_EQ(m.FieldByName(u"DATA_TYPE")->GetAsInteger(), 3);  // DBTYPE_I4
    m.Close();
    m.SetObjectType(otTableTypePrimaryKeys);
    m.Open();
    EXPECT_TRUE(m.GetEof());
    m.Close();

    // What PostgreSQL has none of: empty, not an error.
    for (TMSObjectType kind : {otLinkedServers, otAssemblies, otAssemblyDependencies, otUserTypes, otXMLCollections}) {
        m.SetObjectType(kind);
        m.Open();
        EXPECT_TRUE(m.GetEof()) << kind;
        m.Close();
    }
}

}  // namespace MSMetaDataKindsPgTest
