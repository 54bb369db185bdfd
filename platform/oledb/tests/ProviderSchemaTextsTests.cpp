// The catalog queries the schema row sets send to SQL Server (over the
// scripted backend): the catalog views each reads, each restriction as one
// comparison with its quotes doubled, integer restrictions as text, and the
// server's rows passed through in the row set's columns.
#include "ProviderTestSupport.h"

#include "oledb/ScriptedBackend.h"
#include "rtl/Utf.h"

using namespace ProviderTest;

namespace {

const CLSID SchemaTextsClass = GuidFromText("3E1F0A55-9C7D-4B21-8E6A-5D2C7B19F072");

struct TSchemaTextsFixture {
    std::shared_ptr<TScriptedServer> Server = std::make_shared<TScriptedServer>();
    ComPtr<IDBInitialize> DataSource;
    ComPtr<IDBSchemaRowset> Schemas;
    std::vector<String> Sent;

    TSchemaTextsFixture()
    {
        OpenScriptedSession(SchemaTextsClass, Server, DataSource, IID_IDBSchemaRowset,
                            reinterpret_cast<IUnknown**>(Schemas.Put()));
        Server->OnExecute = [this](const String& sql, const std::vector<TBackendParam>*) {
            Sent.push_back(sql);
            return TScriptedBatch{};
        };
    }
};

VARIANT SchemaTextRestriction(const char16_t* text)
{
    VARIANT v;
    VariantInit(&v);
    if (text) {
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(text);
    }
    return v;
}

}  // namespace

TEST(ProviderSchemaTexts, SqlServerCatalogQueriesAndRestrictions)
{
    TSchemaTextsFixture f;
    struct TCase {
        const GUID* Schema;
        std::vector<const char16_t*> Restrictions;  // nullptr: not given
        std::vector<const char16_t*> Fragments;
    };
    const TCase cases[] = {
        {&DBSCHEMA_FOREIGN_KEYS,
         {nullptr, nullptr, nullptr, u"shop", nullptr, u"O'Brien"},
         {u"FROM sys.foreign_keys f", u" AND CAST(FK_TABLE_CATALOG AS nvarchar(4000)) = N'shop'",
          u" AND CAST(FK_TABLE_NAME AS nvarchar(4000)) = N'O''Brien'"}},
        {&DBSCHEMA_TABLE_CONSTRAINTS,
         {nullptr, nullptr, u"PK_Items", nullptr, nullptr, u"Items"},
         {u"FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS", u"CAST(CONSTRAINT_NAME AS nvarchar(4000)) = N'PK_Items'",
          u"CAST(TABLE_NAME AS nvarchar(4000)) = N'Items'"}},
        {&DBSCHEMA_CHECK_CONSTRAINTS_BY_TABLE, {}, {u"JOIN INFORMATION_SCHEMA.CHECK_CONSTRAINTS k"}},
        {&DBSCHEMA_CONSTRAINT_COLUMN_USAGE, {}, {u"FROM INFORMATION_SCHEMA.CONSTRAINT_COLUMN_USAGE"}},
        {&DBSCHEMA_TABLE_STATISTICS, {}, {u"FROM sys.stats st", u"STATS_DATE(st.object_id, st.stats_id)"}},
        {&DBSCHEMA_LINKEDSERVERS, {u"REMOTE1"}, {u"FROM sys.servers WHERE is_linked = 1",
                                                u"CAST(SVR_NAME AS nvarchar(4000)) = N'REMOTE1'"}},
        {&DBSCHEMA_SQL_ASSEMBLIES, {}, {u"FROM sys.assemblies a"}},
        {&DBSCHEMA_SQL_USER_TYPES, {}, {u"FROM sys.assembly_types t"}},
        {&DBSCHEMA_XML_COLLECTIONS, {}, {u"FROM sys.xml_schema_collections x"}},
        {&DBSCHEMA_SQL_TABLE_TYPES, {nullptr, nullptr, u"ItemRows"},
         {u"FROM sys.table_types tt", u"CAST(TABLE_TYPE_NAME AS nvarchar(4000)) = N'ItemRows'"}},
        {&DBSCHEMA_SQL_TABLE_TYPE_PRIMARY_KEYS, {}, {u"JOIN sys.key_constraints k"}},
        {&DBSCHEMA_SQL_TABLE_TYPE_COLUMNS, {}, {u"JOIN sys.columns c ON c.object_id = tt.type_table_object_id"}},
        {&DBSCHEMA_SCHEMATA, {}, {u"FROM INFORMATION_SCHEMA.SCHEMATA"}},
        {&DBSCHEMA_STATISTICS, {}, {u"FROM sys.tables t"}},
        {&DBSCHEMA_COLUMN_PRIVILEGES, {}, {u"FROM INFORMATION_SCHEMA.COLUMN_PRIVILEGES"}},
        {&DBSCHEMA_TABLE_PRIVILEGES, {}, {u"FROM INFORMATION_SCHEMA.TABLE_PRIVILEGES"}},
        {&DBSCHEMA_CHECK_CONSTRAINTS, {}, {u"FROM INFORMATION_SCHEMA.CHECK_CONSTRAINTS"}},
        {&DBSCHEMA_KEY_COLUMN_USAGE, {}, {u"FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE"}},
        {&DBSCHEMA_SQL_ASSEMBLY_DEPENDENCIES, {}, {u"FROM sys.assembly_references d"}},
    };
    for (const TCase& t : cases) {
        std::vector<VARIANT> r;
        for (const char16_t* x : t.Restrictions)
            r.push_back(SchemaTextRestriction(x));
        f.Sent.clear();
        ComPtr<IUnknown> rs;
        EXPECT_EQ(f.Schemas->GetRowset(nullptr, *t.Schema, ULONG(r.size()), r.empty() ? nullptr : r.data(),
                                       IID_IRowset, 0, nullptr, rs.Put()),
                  S_OK);
        for (VARIANT& v : r)
            VariantClear(&v);
        ASSERT_EQ(f.Sent.size(), 1u) << StringToUTF8(t.Fragments.front());
        for (const char16_t* fragment : t.Fragments)
            EXPECT_NE(f.Sent[0].find(fragment), String::npos)
                << StringToUTF8(fragment) << " not in " << StringToUTF8(f.Sent[0]);
        // A restriction not given sends no comparison.
        std::size_t given = 0;
        for (const char16_t* x : t.Restrictions)
            given += x != nullptr;
        std::size_t comparisons = 0;
        for (std::size_t at = f.Sent[0].find(u") kvx_schema_rows WHERE 1 = 1"); at != String::npos;
             at = f.Sent[0].find(u" AND CAST(", at + 1))
            ++comparisons;
        EXPECT_EQ(comparisons, given + 1) << StringToUTF8(f.Sent[0]);
    }

    // An integer restriction (an assembly id) compares as its text.
    VARIANT r[4];
    for (VARIANT& v : r)
        VariantInit(&v);
    r[3].vt = VT_I4;
    r[3].lVal = 65536;
    f.Sent.clear();
    ComPtr<IUnknown> rs;
    EXPECT_EQ(f.Schemas->GetRowset(nullptr, DBSCHEMA_SQL_ASSEMBLIES, 4, r, IID_IRowset, 0, nullptr, rs.Put()), S_OK);
    ASSERT_EQ(f.Sent.size(), 1u);
    EXPECT_NE(f.Sent[0].find(u"CAST(ASSEMBLY_ID AS nvarchar(4000)) = N'65536'"), String::npos);

    // The server's rows come through in the row set's columns.
    f.Server->OnExecute = [](const String&, const std::vector<TBackendParam>*) {
        TScriptedResult rows;
        for (const char16_t* name : {u"SVR_NAME", u"SVR_PRODUCT", u"SVR_PROVIDERNAME", u"SVR_DATASOURCE",
                                     u"SVR_PROVIDERSTRING", u"SVR_LOCATION", u"SVR_CATALOG"}) {
            TBackendColumn c;
            c.Name = name;
            c.Type = TBackendType::WString;
            c.Size = 128;
            rows.Columns.push_back(c);
        }
        rows.Rows.push_back({String(u"REMOTE1"), String(u"SQL Server"), String(u"SQLNCLI11"), String(u"host1"), {},
                             {}, String(u"shop")});
        TScriptedBatch b;
        b.Results.push_back(rows);
        return b;
    };
    rs.Reset();
    ASSERT_EQ(f.Schemas->GetRowset(nullptr, DBSCHEMA_LINKEDSERVERS, 0, nullptr, IID_IRowset, 0, nullptr, rs.Put()),
              S_OK);
    EXPECT_EQ(ReadAll(rs.Get()), (std::vector<std::vector<String>>{
                                     {u"REMOTE1", u"SQL Server", u"SQLNCLI11", u"host1", u"<null>", u"<null>", u"shop"}}));
}
