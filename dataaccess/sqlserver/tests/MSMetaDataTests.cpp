// The provider's metadata object and the SQL Server metadata component: the
// schema row set and restriction positions each kind asks for, the catalog
// texts of SQL Azure, older servers and Compact (checked on the scripted
// server), the row copies, and the framework's metadata dataset and
// default expressions over the private PostgreSQL.
#include "MSMetaDataTestSupport.h"
#include "OLEDBConnectionTestSupport.h"

#include "sqlserver/MSAccessMetaData.h"

#include "rtl/CodePages.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace MSMetaTest;

namespace MSMetaDataTest {

using TRows = std::vector<std::vector<String>>;

String MetaDataMessage(const std::function<void()>& Action)
{
    try {
        Action();
    } catch (const Exception& E) {
        return E.GetMessage();
    }
    return u"<no error>";
}

String Text(const Variant& V)
{
    return V.IsEmpty() || V.IsNull() ? String(u"<null>") : V.AsString();
}

TRows MetaDataRowsOf(TData* Data)
{
    TRows rows;
    TDataHelper h(Data);
    h.AllocBuffer();
    Data->SetToBegin();
    while (h.NextRecord()) {
        std::vector<String> row;
        for (Integer i = 1; i <= Data->GetFields().GetCount(); ++i)
            row.push_back(Text(h.GetFieldValue(i)));
        rows.push_back(row);
    }
    h.FreeBuffer();
    return rows;
}

std::vector<String> FieldNames(TData* Data)
{
    std::vector<String> names;
    for (Integer i = 0; i < Data->GetFields().GetCount(); ++i)
        names.push_back(Data->GetFields()[i]->GetName());
    return names;
}

String Joined(const TRestrictions& R)
{
    String s;
    for (std::size_t i = 0; i < R.size(); ++i)
        s += (i ? u"|" : u"") + Text(R[i]);
    return s;
}

// The metadata object with its schema row sets watched: each request is
// kept as "{GUID} r0|r1|...", and a test may serve the row set itself.
class TWatchedMetaData : public TOLEDBMetaData {
public:
    std::vector<String> Asked;
    std::function<ComPtr<IRowset>(const GUID&)> Serve;

protected:
    ComPtr<IRowset> OpenSchemaRowset(const GUID& Schema, const TRestrictions& Restrictions) override
    {
        Asked.push_back(String(AnsiToString(GuidToAnsiText(Schema))) + u" " + Joined(Restrictions));
        if (Serve)
            if (ComPtr<IRowset> r = Serve(Schema))
                return r;
        return TOLEDBMetaData::OpenSchemaRowset(Schema, Restrictions);
    }
};

struct TScripted {
    std::shared_ptr<TMetaServer> Server;
    std::unique_ptr<OLEDBConnTest::TTestConnection> Connection;
};

// A connection to a scripted server of the given edition and major version
// (3: SQL Server Compact).
TScripted OpenScripted(const String& Edition, Integer Version)
{
    TScripted s;
    s.Server = NewMetaServer(Edition);
    RegisterMetaServer(s.Server);
    s.Connection = std::make_unique<OLEDBConnTest::TTestConnection>();
    s.Connection->SetServer(u"srv");
    s.Connection->Connect(String());
    s.Connection->SetVersions(Version, 9);
    TakeStatements(*s.Server);
    return s;
}

TData* Ask(TOLEDBMetaData& Meta, TOLEDBConnection* Connection, const String& Kind, const String& Restrictions)
{
    TStringList r;
    r.SetText(Restrictions);
    return Meta.GetMetaData(Connection, nullptr, &r, Kind);
}

const String Tables = u"{C8B52229-5CF3-11CE-ADE5-00AA0044773D}";
const String Columns = u"{C8B52214-5CF3-11CE-ADE5-00AA0044773D}";
const String ProcParams = u"{C8B522B8-5CF3-11CE-ADE5-00AA0044773D}";
const String Indexes = u"{C8B5221E-5CF3-11CE-ADE5-00AA0044773D}";
const String TableConstraints = u"{C8B5221A-5CF3-11CE-ADE5-00AA0044773D}";
const String Catalogs = u"{C8B52211-5CF3-11CE-ADE5-00AA0044773D}";

// ---------------------------------------------------------------------------
// Schema row sets asked by the metadata object

TEST(OLEDBMetaData, EachKindAsksItsSchemaRowsetWithRestrictionsInPlace)
{
    struct TCase {
        const char* Name;
        Integer Version;
        String Kind;
        String Restrictions;
        std::vector<String> Asked;
        std::size_t Rows = 0;  // the stand-in names its current catalog
    };
    const String all = u"TABLE_CATALOG=db\r\nTABLE_SCHEMA=s\r\nTABLE_NAME=t\r\n";
    const std::vector<TCase> cases = {
        {"tables of a type", 10, u"tables", all + u"TABLE_TYPE=VIEW", {Tables + u" db|s|t|VIEW"}},
        {"tables, local scope: tables and views", 10, u"tables", all + u"SCOPE=local",
         {Tables + u" db|s|t|TABLE", Tables + u" db|s|t|VIEW"}},
        {"tables of every type", 10, u"tables", all, {Tables + u" db|s|t|"}},
        {"columns", 10, u"columns", all + u"COLUMN_NAME=c", {Columns + u" db|s|t|c"}},
        {"procedure parameters", 10, u"procedureparameters",
         u"PROCEDURE_CATALOG=db\r\nPROCEDURE_SCHEMA=s\r\nPROCEDURE_NAME=p\r\nPARAMETER_NAME=@x",
         {ProcParams + u" db|s|p|@x"}},
        {"index columns", 10, u"indexcolumns", all + u"INDEX_NAME=ix", {Indexes + u" db|s|ix||t"}},
        {"databases", 10, u"databases", u"CATALOG_NAME= db ", {Catalogs + u" db"}, 1},
        {"Compact tables", 3, u"tables", all + u"TABLE_TYPE=TABLE", {Tables + u" ||t|TABLE"}},
        {"Compact columns", 3, u"columns", all + u"COLUMN_NAME=c", {Columns + u" ||t|c"}},
        {"Compact index columns", 3, u"indexcolumns", all + u"INDEX_NAME=ix", {Indexes + u" ||ix||t"}},
        {"Compact procedure parameters", 3, u"procedureparameters", u"PROCEDURE_NAME=p", {}},
        {"Compact databases", 3, u"databases", String(), {}},
        {"Compact procedures", 3, u"procedures", u"PROCEDURE_NAME=p", {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScripted s = OpenScripted(u"Enterprise Edition", c.Version);
        TWatchedMetaData meta;
        TData* result = Ask(meta, s.Connection.get(), c.Kind, c.Restrictions);
        EXPECT_EQ(meta.Asked, c.Asked);
        EXPECT_EQ(MetaDataRowsOf(result).size(), c.Rows);
        EXPECT_TRUE(TakeStatements(*s.Server).empty());
    }
}

TEST(OLEDBMetaData, LocalScopeReadsTheTablesRowsetTwiceIntoOneTable)
{
    TScripted s = OpenScripted(u"Standard Edition", 10);
    // Every catalog call answers the same two rows; the stand-in keeps
    // those of the asked type.
    SetCatalogRows(*s.Server, {{u"db", u"dbo", u"T1", u"TABLE", u"<null>"}, {u"db", u"dbo", u"V1", u"VIEW", u"<null>"},
                               {u"db", u"sys", u"S1", u"SYSTEM TABLE", u"<null>"}});
    TOLEDBMetaData meta;
    TData* result = Ask(meta, s.Connection.get(), u"tables", u"SCOPE=LOCAL");
    EXPECT_EQ(TakeCatalogCalls(*s.Server), (std::vector<String>{u"Tables|-|-|-|-", u"Tables|-|-|-|-"}));
    EXPECT_EQ(FieldNames(result), (std::vector<String>{u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME",
                                                       u"TABLE_TYPE", u"DATE_CREATED", u"DATE_MODIFIED"}));
    EXPECT_EQ(MetaDataRowsOf(result), (TRows{{u"db", u"dbo", u"T1", u"TABLE", u"<null>", u"<null>"},
                                     {u"db", u"dbo", u"V1", u"VIEW", u"<null>", u"<null>"}}));

    // Without a scope every type comes back, in one request.
    result = Ask(meta, s.Connection.get(), u"tables", String());
    EXPECT_EQ(TakeCatalogCalls(*s.Server).size(), 1u);
    EXPECT_EQ(MetaDataRowsOf(result).size(), 3u);
}

TEST(OLEDBMetaData, ConstraintTypesAskTheRowsetOncePerTypeAndKeepBothSets)
{
    TScripted s = OpenScripted(u"Standard Edition", 10);
    TWatchedMetaData meta;
    meta.Serve = [](const GUID&) {
        return FixedRowset({u"CONSTRAINT_CATALOG", u"CONSTRAINT_SCHEMA", u"CONSTRAINT_NAME", u"TABLE_CATALOG",
                            u"TABLE_SCHEMA", u"TABLE_NAME", u"CONSTRAINT_TYPE"},
                           {{u"db", u"dbo", u"K1", u"db", u"dbo", u"T", u"X"}});
    };
    TData* result = Ask(meta, s.Connection.get(), u"constraints",
                        u"TABLE_CATALOG=db\r\nTABLE_SCHEMA=dbo\r\nTABLE_NAME=T\r\nCONSTRAINT_NAME=K1\r\n"
                        u"CONSTRAINT_TYPE=primary key, CHECK");
    EXPECT_EQ(meta.Asked, (std::vector<String>{TableConstraints + u" ||K1|db|dbo|T|CHECK",
                                               TableConstraints + u" ||K1|db|dbo|T|PRIMARY KEY"}));
    EXPECT_EQ(MetaDataRowsOf(result), (TRows{{u"db", u"dbo", u"T", u"K1", u"X", u"<null>", u"<null>", u"<null>"},
                                     {u"db", u"dbo", u"T", u"K1", u"X", u"<null>", u"<null>", u"<null>"}}));

    // Compact: no catalog, schema or type; one request.
    s.Connection->SetVersions(3, 9);
    meta.Asked.clear();
    Ask(meta, s.Connection.get(), u"constraints",
        u"TABLE_CATALOG=db\r\nTABLE_SCHEMA=dbo\r\nTABLE_NAME=T\r\nCONSTRAINT_TYPE=CHECK,UNIQUE");
    EXPECT_EQ(meta.Asked, (std::vector<String>{TableConstraints + u" |||||T|"}));
}

TEST(OLEDBMetaData, RowCopiesMapTheRowsetColumns)
{
    TScripted s = OpenScripted(u"Standard Edition", 10);
    TWatchedMetaData meta;
    meta.Serve = [](const GUID& Schema) -> ComPtr<IRowset> {
        if (Schema == DBSCHEMA_COLUMNS)
            return FixedRowset({u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"COLUMN_NAME",
                                u"ORDINAL_POSITION:i", u"COLUMN_DEFAULT", u"IS_NULLABLE:b", u"DATA_TYPE:i",
                                u"CHARACTER_MAXIMUM_LENGTH:i", u"NUMERIC_PRECISION:i", u"NUMERIC_SCALE:i",
                                u"DATETIME_PRECISION:i"},
                               {{u"db", u"dbo", u"T", u"WHEN", u"1", u"(getdate())", u"1", u"135", u"<null>",
                                 u"<null>", u"<null>", u"3"},
                                {u"db", u"dbo", u"T", u"QTY", u"2", u"((0))", u"0", u"131", u"<null>", u"18", u"2",
                                 u"<null>"}});
        if (Schema == DBSCHEMA_PROCEDURE_PARAMETERS)
            return FixedRowset({u"PROCEDURE_CATALOG", u"PROCEDURE_SCHEMA", u"PROCEDURE_NAME", u"PARAMETER_NAME",
                                u"ORDINAL_POSITION:i", u"PARAMETER_TYPE:i", u"DATA_TYPE:i",
                                u"CHARACTER_MAXIMUM_LENGTH:i", u"NUMERIC_PRECISION:i", u"NUMERIC_SCALE:i"},
                               {{u"db", u"dbo", u"P", u"@RETURN_VALUE", u"0", u"4", u"3", u"<null>", u"10", u"<null>"},
                                {u"db", u"dbo", u"P", u"@a", u"1", u"1", u"129", u"20", u"<null>", u"<null>"},
                                {u"db", u"dbo", u"P", u"@b", u"2", u"2", u"3", u"<null>", u"10", u"<null>"},
                                {u"db", u"dbo", u"P", u"@c", u"3", u"3", u"3", u"<null>", u"10", u"<null>"}});
        if (Schema == DBSCHEMA_INDEXES)
            return FixedRowset({u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"INDEX_CATALOG", u"INDEX_SCHEMA",
                                u"INDEX_NAME", u"PRIMARY_KEY:b", u"ORDINAL_POSITION:i", u"COLUMN_NAME",
                                u"COLLATION:i"},
                               {{u"db", u"dbo", u"T", u"db", u"dbo", u"IX", u"0", u"1", u"A", u"2"},
                                {u"db", u"dbo", u"T", u"db", u"dbo", u"IX", u"0", u"2", u"B", u"1"}});
        return {};
    };
    // A date-time column reports its fractional digits as its precision.
    EXPECT_EQ(MetaDataRowsOf(Ask(meta, s.Connection.get(), u"columns", u"TABLE_NAME=T")),
              (TRows{{u"db", u"dbo", u"T", u"WHEN", u"1", u"135", u"<null>", u"3", u"<null>", u"1", u"(getdate())"},
                     {u"db", u"dbo", u"T", u"QTY", u"2", u"131", u"<null>", u"18", u"2", u"0", u"((0))"}}));
    // A return value is an output.
    EXPECT_EQ(MetaDataRowsOf(Ask(meta, s.Connection.get(), u"procedureparameters", u"PROCEDURE_NAME=P")),
              (TRows{{u"db", u"dbo", u"P", u"@RETURN_VALUE", u"0", u"OUT", u"3", u"<null>", u"10", u"<null>"},
                     {u"db", u"dbo", u"P", u"@a", u"1", u"IN", u"129", u"20", u"<null>", u"<null>"},
                     {u"db", u"dbo", u"P", u"@b", u"2", u"IN/OUT", u"3", u"<null>", u"10", u"<null>"},
                     {u"db", u"dbo", u"P", u"@c", u"3", u"OUT", u"3", u"<null>", u"10", u"<null>"}}));
    EXPECT_EQ(MetaDataRowsOf(Ask(meta, s.Connection.get(), u"indexcolumns", u"TABLE_NAME=T")),
              (TRows{{u"db", u"dbo", u"T", u"db", u"dbo", u"IX", u"A", u"1", u"DESC"},
                     {u"db", u"dbo", u"T", u"db", u"dbo", u"IX", u"B", u"2", u"ASC"}}));
}

TEST(OLEDBMetaData, KindsListAddsDatabasesInOrder)
{
    TOLEDBMetaData meta;
    TStringList kinds;
    meta.GetMetaDataKindsList(&kinds);
    EXPECT_EQ(kinds.GetText(), u"Columns\r\nConstraintColumns\r\nConstraints\r\nDatabases\r\nIndexColumns\r\nIndexes\r\n"
                               u"MetaDataKinds\r\nProcedureParameters\r\nProcedures\r\nRestrictions\r\nTables\r\n");
}

// ---------------------------------------------------------------------------
// Catalog texts

TEST(OLEDBMetaData, AzureColumnsTextWithQuotedConditions)
{
    TScripted s = OpenScripted(u"SQL Azure", 12);
    TOLEDBMetaData meta;
    Ask(meta, s.Connection.get(), u"columns", u"TABLE_SCHEMA=[dbo]\r\nTABLE_NAME=O'Brien");
    const String expected =
        u"SELECT \r\n  CAST(db_name() AS VARCHAR(128)) AS TABLE_CATALOG,\r\n"
        u"  CAST(schema_name(o.uid) AS VARCHAR(128)) AS TABLE_SCHEMA,\r\n"
        u"  CAST(o.name AS VARCHAR(128)) AS TABLE_NAME,\r\n  CAST(c.name AS VARCHAR(128)) AS COLUMN_NAME,\r\n"
        u"  c.colorder /*WAR undoc*/ AS POSITION,\r\n  c.xtype AS DATA_TYPE,\r\n  CASE \r\n"
        u"    WHEN c.xtype = 36 THEN 38 -- uniqueidentifier (GUID) \r\n    ELSE c.length \r\n"
        u"  END AS DATA_LENGTH,\r\n  CASE \r\n    WHEN c.scale IS NULL THEN NULL \r\n    ELSE c.prec \r\n"
        u"  END AS DATA_PRECISION,\r\n  c.scale AS DATA_SCALE,\r\n  c.isnullable AS NULLABLE,\r\n"
        u"  dc.definition AS DEFAULT_VALUE \r\nFROM \r\n  sysobjects o, syscolumns c \r\n"
        u"  LEFT JOIN sys.default_constraints dc ON (c.cdefault = dc.object_id) \r\nWHERE \r\n"
        u"  o.type in ('U', 'V', 'S') \r\n  AND o.id = c.id \r\n"
        u"   AND schema_name(o.uid) = 'dbo' AND o.name = 'O''Brien'\r\nORDER BY o.uid, o.name, c.colorder";
    EXPECT_EQ(TakeStatements(*s.Server), std::vector<String>{expected});
}

TEST(OLEDBMetaData, ProcedureTextsByScopeAndServerVersion)
{
    const String localHead =
        u"SELECT \r\n  CAST(db_name() AS VARCHAR(128)) AS PROCEDURE_CATALOG,\r\n"
        u"  CAST(%s(uid) AS VARCHAR(128)) AS PROCEDURE_SCHEMA,\r\n"
        u"  CAST(name AS VARCHAR(128)) AS PROCEDURE_NAME,\r\n  CAST(xtype AS VARCHAR(2)) AS PROCEDURE_TYPE,\r\n"
        u"  crdate AS DATE_CREATED,\r\n  CAST(null AS DATETIME) AS DATE_MODIFIED,\r\n  CASE \r\n"
        u"    WHEN xtype IN ('P','X') THEN 1 \r\n    ELSE 0 \r\n  END AS OVERLOAD \r\nFROM sysobjects o\r\n";
    auto head = [&](const String& Func) { return StringReplace(localHead, u"%s", Func, rfReplaceAll); };
    {
        // SQL Server 2000, any scope: user_name and the object table alone.
        TScripted s = OpenScripted(u"Standard Edition", 8);
        TOLEDBMetaData meta;
        Ask(meta, s.Connection.get(), u"procedures", u"PROCEDURE_SCHEMA=dbo\r\nPROCEDURE_NAME=P");
        Ask(meta, s.Connection.get(), u"procedures", u"SCOPE=LOCAL");
        EXPECT_EQ(TakeStatements(*s.Server),
                  (std::vector<String>{
                      head(u"user_name") +
                          u"WHERE user_name(uid) = 'dbo' AND name = 'P' AND (xtype in ('P','FN','TF','X','IF'))\r\n"
                          u" ORDER BY 2, 3",
                      head(u"user_name") + u"WHERE  (xtype in ('P','FN','TF','X'))\r\n ORDER BY 2, 3"}));
    }
    {
        TScripted s = OpenScripted(u"Standard Edition", 10);
        TOLEDBMetaData meta;
        Ask(meta, s.Connection.get(), u"procedures", u"SCOPE=LOCAL\r\nPROCEDURE_SCHEMA=dbo");
        Ask(meta, s.Connection.get(), u"procedures", u"PROCEDURE_SCHEMA=dbo");
        const std::vector<String> sql = TakeStatements(*s.Server);
        ASSERT_EQ(sql.size(), 2u);
        EXPECT_EQ(sql[0],
                  head(u"schema_name") +
                      u"WHERE schema_name(uid) = 'dbo' AND (xtype in ('P','FN','TF','X'))\r\nUNION \r\nSELECT \r\n"
                      u"  CAST(db_name() AS VARCHAR(128)) AS PROCEDURE_CATALOG,\r\n"
                      u"  CAST(schema_name(uid) AS VARCHAR(128)) AS PROCEDURE_SCHEMA,\r\n"
                      u"  CAST(name AS VARCHAR(128)) AS PROCEDURE_NAME,\r\n"
                      u"  CAST(xtype AS VARCHAR(2)) AS PROCEDURE_TYPE,\r\n  crdate AS DATE_CREATED,\r\n"
                      u"  CAST(null AS DATETIME) AS DATE_MODIFIED,\r\n  procedure_number AS OVERLOAD \r\n"
                      u"FROM sysobjects o JOIN sys.numbered_procedures p on (p.object_id = o.id)\r\n"
                      u"WHERE schema_name(uid) = 'dbo' AND (xtype in ('P','X')) ORDER BY 2, 3");
        EXPECT_EQ(sql[1].rfind(u"SELECT \r\n  CAST(db_name() AS VARCHAR(128)) AS PROCEDURE_CATALOG,\r\n"
                               u"  CAST(schema_name(schema_id) AS VARCHAR(128)) AS PROCEDURE_SCHEMA,\r\n",
                               0),
                  0u);
        EXPECT_NE(sql[1].find(u"FROM sys.all_objects o\r\nWHERE schema_name(schema_id) = 'dbo' AND "
                              u"(type in ('P','FN','TF','X','IF'))\r\nUNION \r\n"),
                  String::npos);
        EXPECT_NE(sql[1].find(u"FROM sys.all_objects o JOIN sys.numbered_procedures p on (p.object_id = "
                              u"o.object_id)\r\nWHERE schema_name(schema_id) = 'dbo' AND (type in ('P','X')) "
                              u"ORDER BY 2, 3"),
                  String::npos);
    }
}

TEST(OLEDBMetaData, IndexTextsOfSqlServerCompactAndAzure)
{
    {
        TScripted s = OpenScripted(u"Standard Edition", 10);
        TOLEDBMetaData meta;
        Ask(meta, s.Connection.get(), u"indexes", u"TABLE_CATALOG=[Sales]\r\nTABLE_SCHEMA=dbo\r\nTABLE_NAME=T");
        // A catalog that is no plain name goes in brackets and in a literal.
        Ask(meta, s.Connection.get(), u"indexes", u"TABLE_CATALOG=x..y; DROP TABLE z--");
        Ask(meta, s.Connection.get(), u"indexes", String());
        const std::vector<String> sql = TakeStatements(*s.Server);
        ASSERT_EQ(sql.size(), 3u);
        EXPECT_EQ(sql[0],
                  u"SELECT \r\n  'Sales' AS TABLE_CATALOG,\r\n"
                  u"  CAST(schema_name(o.uid) AS VARCHAR(128)) AS TABLE_SCHEMA,\r\n"
                  u"  CAST(o.name AS VARCHAR(128)) AS TABLE_NAME,\r\n  'Sales' AS INDEX_CATALOG,\r\n"
                  u"  CAST(schema_name(o.uid) AS VARCHAR(128)) AS INDEX_SCHEMA,\r\n"
                  u"  CAST(x.name AS VARCHAR(128)) AS INDEX_NAME,\r\n"
                  u"  (CASE WHEN x.status & 0x2 <> 0 THEN 1 ELSE 0 END) AS [UNIQUE] \r\n"
                  u"FROM Sales..sysobjects o, Sales..sysindexes x \r\nWHERE \r\n  o.id = x.id \r\n"
                  u"  AND o.xtype <> 'S' \r\n  AND LEFT(x.name, 8/*_WA_Sys_*/) <> '_WA_Sys_'\r\n"
                  u"   AND schema_name(o.uid) = 'dbo' AND o.name = 'T' \r\nORDER BY o.uid, o.name, x.name");
        EXPECT_NE(sql[1].find(u"FROM [x..y; DROP TABLE z--]..sysobjects o, [x..y; DROP TABLE z--]..sysindexes x"),
                  String::npos);
        EXPECT_NE(sql[1].find(u"  'x..y; DROP TABLE z--' AS TABLE_CATALOG,"), String::npos);
        EXPECT_NE(sql[2].find(u"  CAST(db_name() AS VARCHAR(128)) AS TABLE_CATALOG,"), String::npos);
        EXPECT_NE(sql[2].find(u"FROM ..sysobjects o, ..sysindexes x"), String::npos);
    }
    {
        TScripted s = OpenScripted(u"", 3);
        TOLEDBMetaData meta;
        Ask(meta, s.Connection.get(), u"indexes", u"TABLE_NAME=T\r\nINDEX_NAME=IX");
        EXPECT_EQ(TakeStatements(*s.Server),
                  std::vector<String>{
                      u"SELECT TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, \r\n"
                      u"  INDEX_CATALOG, INDEX_SCHEMA, INDEX_NAME, \r\n"
                      u"  CASE [UNIQUE] WHEN 0 THEN 0 ELSE 1 END AS [UNIQUE] \r\n"
                      u"FROM INFORMATION_SCHEMA.INDEXES \r\n  WHERE TABLE_NAME = 'T' AND INDEX_NAME = 'IX' \r\n"
                      u"GROUP BY TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, \r\n"
                      u"  INDEX_CATALOG, INDEX_SCHEMA, INDEX_NAME, [UNIQUE] \r\nORDER BY TABLE_NAME, INDEX_NAME"});
    }
    {
        TScripted s = OpenScripted(u"SQL Azure", 12);
        TOLEDBMetaData meta;
        Ask(meta, s.Connection.get(), u"indexes", u"INDEX_NAME=IX");
        Ask(meta, s.Connection.get(), u"indexcolumns", u"TABLE_NAME=T");
        const std::vector<String> sql = TakeStatements(*s.Server);
        ASSERT_EQ(sql.size(), 2u);
        EXPECT_NE(sql[0].find(u"FROM sysobjects o, sys.indexes x \r\nWHERE \r\n  o.id = x.object_id \r\n"
                              u"  AND o.xtype <> 'S' \r\n  AND LEFT(x.name, 8/*_WA_Sys_*/) <> '_WA_Sys_'\r\n"
                              u"   AND x.name = 'IX' \r\nORDER BY o.uid, o.name, x.name"),
                  String::npos);
        EXPECT_NE(sql[1].find(u"  AND c.colid = xc.column_id \r\n  AND o.xtype <> 'S' \r\n"
                              u"  AND LEFT(x.name, 8/*_WA_Sys_*/) <> '_WA_Sys_'\r\n   AND o.name = 'T' \r\n"
                              u"ORDER BY o.uid, o.name, x.name, xc.key_ordinal"),
                  String::npos);
    }
}

TEST(OLEDBMetaData, AzureProcedureParametersAndConstraintTexts)
{
    TScripted s = OpenScripted(u"SQL Azure", 12);
    TOLEDBMetaData meta;
    EXPECT_EQ(MetaDataMessage([&] { Ask(meta, s.Connection.get(), u"procedureparameters", u"PROCEDURE_SCHEMA=dbo"); }),
              u"PROCEDURE_NAME restriction must be set");
    TData* result = Ask(meta, s.Connection.get(), u"procedureparameters", u"PROCEDURE_NAME=P'x");
    EXPECT_EQ(FieldNames(result).size(), 10u);
    Ask(meta, s.Connection.get(), u"procedureparameters",
        u"PROCEDURE_NAME=P\r\nPROCEDURE_SCHEMA=dbo\r\nPARAMETER_NAME=@a");
    Ask(meta, s.Connection.get(), u"constraints", u"TABLE_NAME=T\r\nCONSTRAINT_TYPE=CHECK,PRIMARY KEY,OTHER");
    const std::vector<String> sql = TakeStatements(*s.Server);
    ASSERT_EQ(sql.size(), 3u);
    // The names are the caller's: each is a literal with its apostrophes
    // doubled.
    EXPECT_EQ(sql[0], u"exec sys.sp_procedure_params_managed N'P''x', NULL, NULL, NULL");
    EXPECT_EQ(sql[1], u"exec sys.sp_procedure_params_managed N'P', NULL, N'dbo', N'@a'");
    EXPECT_NE(sql[2].find(u"  AND o.parent_object_id = t_obj.object_id \r\n"
                          u"   AND o.type in ('C','PK') AND t_obj.name = 'T'\r\nORDER BY t_obj.name, o.name"),
              String::npos);
}

// ---------------------------------------------------------------------------
// The metadata component's kinds

TEST(MSMetadata, EveryKindNamesItsRowsetAndRestrictionPositions)
{
    TMSMetadata m(nullptr);
    m.SetDatabaseName(u"db");
    m.SetSchemaName(u"sch");
    m.SetTableName(u"tab");
    m.SetStoredProcName(u"proc");
    m.SetColumnName(u"col");
    m.SetIndexName(u"idx");
    m.SetConstraintName(u"con");
    m.SetLinkedServer(u"ls");
    m.SetAssemblyName(u"asm");
    m.SetAssemblyID(7);
    m.SetReferencedAssemblyID(9);
    m.SetUDTName(u"udt");
    m.SetSchemaCollectionName(u"xsc");
    m.SetTargetNamespaceURI(u"urn");
    m.SetStatisticsName(u"st");
    m.SetTableTypeName(u"tt");
    struct TCase {
        TMSObjectType Kind;
        const char16_t* Guid;
        const char16_t* Restrictions;
        const char16_t* Compact;  // nullptr: as on SQL Server
    };
    const String tbl = u"C8B52229-5CF3-11CE-ADE5-00AA0044773D";
    const String info = u"C8B522E0-5CF3-11CE-ADE5-00AA0044773D";
    const std::vector<TCase> cases = {
        {otDatabases, u"C8B52211-5CF3-11CE-ADE5-00AA0044773D", u"db", nullptr},
        {otColumnPrivileges, u"C8B52221-5CF3-11CE-ADE5-00AA0044773D", u"db|sch|tab|col||", nullptr},
        {otColumns, u"C8B52214-5CF3-11CE-ADE5-00AA0044773D", u"db|sch|tab|col", u"||tab|col"},
        {otForeignKeys, u"C8B522C4-5CF3-11CE-ADE5-00AA0044773D", u"|||db|sch|tab", nullptr},
        {otPrimaryKeys, u"C8B522C5-5CF3-11CE-ADE5-00AA0044773D", u"db|sch|tab", nullptr},
        {otIndexes, u"C8B5221E-5CF3-11CE-ADE5-00AA0044773D", u"db|sch|idx||tab", u"||idx||tab"},
        {otServerTypes, u"C8B5222C-5CF3-11CE-ADE5-00AA0044773D", u"", nullptr},
        {otSchemata, u"C8B52225-5CF3-11CE-ADE5-00AA0044773D", u"db|sch", nullptr},
        {otStatistics, u"C8B52227-5CF3-11CE-ADE5-00AA0044773D", u"db|sch|tab", nullptr},
        {otStoredProcs, u"C8B52224-5CF3-11CE-ADE5-00AA0044773D", u"db|sch|proc", nullptr},
        {otStoredProcParams, u"C8B522B8-5CF3-11CE-ADE5-00AA0044773D", u"db|sch|proc", nullptr},
        {otTableConstraints, u"C8B5221A-5CF3-11CE-ADE5-00AA0044773D", u"db|sch|con|||tab", u"||con|||tab"},
        {otTablePrivileges, u"C8B52222-5CF3-11CE-ADE5-00AA0044773D", u"db|sch|tab", nullptr},
        {otLinkedServers, u"9093CAF4-2EAC-11D1-9809-00C04FC2AD98", u"ls", nullptr},
        {otAssemblies, u"7C1112C8-C2D3-4F6E-949A-983D38A58F46", u"db|sch|asm|7", nullptr},
        {otAssemblyDependencies, u"CB0F837B-974C-41B8-909D-649CAF45AD2F", u"db|sch|7|9", nullptr},
        {otUserTypes, u"F1198BD8-A424-4EA3-8D4C-607EEE2BAB60", u"db|sch|udt", nullptr},
        {otXMLCollections, u"56BFAD8C-6E8F-480D-91DE-3516D99A5D10", u"db|sch|xsc|urn", nullptr},
        {otCheckConstraints, u"C8B52215-5CF3-11CE-ADE5-00AA0044773D", u"db|sch|con", nullptr},
        {otCheckConstraintsByTable, u"C8B52301-5CF3-11CE-ADE5-00AA0044773D", u"db|sch|tab|db|sch|con", nullptr},
        {otTableStatistics, u"C8B522FF-5CF3-11CE-ADE5-00AA0044773D", u"db|sch|tab|db|sch|st|", nullptr},
        {otConstraintColumnUsage, u"C8B52216-5CF3-11CE-ADE5-00AA0044773D", u"db|sch|tab|col|||con", nullptr},
        {otTableTypes, u"4E26CDE7-AAA4-41ED-93DD-376E6D409C17", u"db|sch|tt", u"||tt"},
        {otTableTypePrimaryKeys, u"9738FAEA-31E8-4F63-AE0D-613316418CDD", u"db|sch|tt", nullptr},
        {otTableTypeColumns, u"A663D94B-DDF7-4A7F-A537-D61F12365D7C", u"db|sch|tt|col", u"||tt|col"},
    };
    auto check = [&m](TMSObjectType Kind, bool Compact, const String& Guid, const String& Expected) {
        SCOPED_TRACE(testing::Message() << "kind " << Integer(Kind) << (Compact ? " on Compact" : ""));
        m.SetObjectType(Kind);
        GUID schema{};
        TRestrictions r;
        m.GetSchemaRequest(Compact, schema, r);
        EXPECT_EQ(String(AnsiToString(GuidToAnsiText(schema))), u"{" + Guid + u"}");
        EXPECT_EQ(Joined(r), Expected);
    };
    Integer checked = 0;
    for (const TCase& c : cases) {
        check(c.Kind, false, c.Guid, c.Restrictions);
        if (c.Kind != otPrimaryKeys)
            check(c.Kind, true, c.Guid, c.Compact ? c.Compact : c.Restrictions);
        ++checked;
    }
    // The table kinds name their table type in the fourth place.
    const std::vector<String> types = {u"ALIAS",       u"TABLE",           u"SYNONYM",
                                       u"SYSTEM TABLE", u"VIEW",           u"GLOBAL TEMPORARY",
                                       u"LOCAL TEMPORARY", u"SYSTEM VIEW", u"EXTERNAL TABLE"};
    for (Integer k = otAliases; k <= otSystemViews; ++k, ++checked) {
        check(TMSObjectType(k), false, tbl, u"db|sch|tab|" + types[std::size_t(k - otAliases)]);
        check(TMSObjectType(k), true, tbl, u"||tab|" + types[std::size_t(k - otAliases)]);
    }
    for (Integer k = otAliasesInfo; k <= otExternalTablesInfo; ++k, ++checked)
        check(TMSObjectType(k), false, info, u"db|sch|tab|" + types[std::size_t(k - otAliasesInfo)]);
    EXPECT_EQ(checked, MSObjectTypeCount);

    // Compact keeps its keys in the key-column-usage row set.
    check(otPrimaryKeys, true, u"C8B52218-5CF3-11CE-ADE5-00AA0044773D", u"||con|||tab|");
    // An assembly id of 0 is no restriction.
    m.SetAssemblyID(0);
    check(otAssemblies, false, u"7C1112C8-C2D3-4F6E-949A-983D38A58F46", u"db|sch|asm|");
    check(otAssemblyDependencies, false, u"CB0F837B-974C-41B8-909D-649CAF45AD2F", u"db|sch||9");
}

TEST(MSMetadata, AzureAnswersThroughTheMetadataObjectOrRefuses)
{
    std::shared_ptr<TMetaServer> server = NewMetaServer(u"SQL Azure");
    RegisterMetaServer(server);
    TMSConnection c(nullptr);
    c.SetLoginPrompt(false);
    c.SetServer(u"srv");
    c.Connect();
    TakeStatements(*server);
    TMSMetadata m(nullptr);
    m.SetConnection(&c);
    m.SetObjectType(otSchemata);
    EXPECT_EQ(MetaDataMessage([&] { m.Open(); }), u"SQL Azure does not support this metadata kind");
    EXPECT_FALSE(m.GetActive());

    // Columns come from the catalog views; each open asks again.
    m.SetObjectType(otColumns);
    m.SetTableName(u"T");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        m.Open();
        EXPECT_FALSE(m.GetNativeRecordset());
        EXPECT_TRUE(m.GetEof());
        const std::vector<String> sql = TakeStatements(*server);
        ASSERT_EQ(sql.size(), 1u);
        EXPECT_NE(sql[0].find(u"  AND o.id = c.id \r\n   AND o.name = 'T'\r\nORDER BY o.uid, o.name, c.colorder"),
                  String::npos);
        m.Close();
        EXPECT_TRUE(m.GetNativeRecordset());
    }
    m.SetObjectType(otStoredProcParams);
    m.SetStoredProcName(u"P");
    m.Open();
    EXPECT_EQ(TakeStatements(*server),
              std::vector<String>{u"exec sys.sp_procedure_params_managed N'P', NULL, NULL, NULL"});
    m.Close();

    // Tables have their schema row set on SQL Azure too.
    m.SetObjectType(otTables);
    m.Open();
    EXPECT_TRUE(m.GetNativeRecordset());
    EXPECT_TRUE(TakeStatements(*server).empty());
}

// ---------------------------------------------------------------------------
// Over the private PostgreSQL

const String MetaDataPgDatabase = u"msmeta";

std::unique_ptr<TMSConnection> OpenPgMeta(TPgCluster* Cluster, const String& Table)
{
    OLEDBConnTest::RegisterPg(Cluster);
    auto c = std::make_unique<TMSConnection>(nullptr);
    c->SetLoginPrompt(false);
    c->SetDatabase(MetaDataPgDatabase);
    c->Connect();
    c->ExecSQL(u"CREATE SCHEMA IF NOT EXISTS " + MetaDataPgDatabase);
    c->ExecSQL(u"DROP TABLE IF EXISTS " + Table);
    c->ExecSQL(u"CREATE TABLE " + Table + u" (ID int PRIMARY KEY, QTY int DEFAULT 5, NAME varchar(20))");
    return c;
}

TEST(MSMetaDataPg, FrameworkMetadataReadsTablesColumnsAndDatabases)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPgMeta(cluster, u"meta_items");
    TDAMetaData meta(nullptr);
    meta.SetConnection(c.get());
    meta.SetMetaDataKind(u"tables");
    meta.GetRestrictions()->SetText(u"TABLE_NAME=meta_items\r\nSCOPE=LOCAL");
    meta.Open();
    ASSERT_FALSE(meta.GetEof());
    EXPECT_EQ(LowerCase(meta.FieldByName(u"TABLE_NAME")->GetAsString()), u"meta_items");
    EXPECT_EQ(meta.FieldByName(u"TABLE_TYPE")->GetAsString(), u"TABLE");
    meta.Close();

    meta.SetMetaDataKind(u"columns");
    meta.GetRestrictions()->SetText(u"TABLE_NAME=meta_items");
    meta.Open();
    std::vector<String> names;
    String qtyDefault;
    for (; !meta.GetEof(); meta.Next()) {
        names.push_back(LowerCase(meta.FieldByName(u"COLUMN_NAME")->GetAsString()));
        if (names.back() == u"qty")
            qtyDefault = meta.FieldByName(u"DEFAULT_VALUE")->GetAsString();
        if (names.back() == u"id") {
            EXPECT_EQ(meta.FieldByName(u"NULLABLE")->GetAsInteger(), 0);
        }
    }
    EXPECT_EQ(names, (std::vector<String>{u"id", u"qty", u"name"}));
    EXPECT_NE(qtyDefault.find(u"5"), String::npos);
    meta.Close();

    meta.SetMetaDataKind(u"databases");
    meta.GetRestrictions()->Clear();
    meta.Open();
    EXPECT_FALSE(meta.GetEof());
}

TEST(MSMetaDataPg, DefaultValuesFillDefaultExpressions)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPgMeta(cluster, u"meta_defaults");
    TMSQuery q(nullptr);
    q.SetConnection(c.get());
    q.GetOptions()->SetDefaultValues(true);
    q.SetSQLText(u"SELECT ID, QTY, NAME FROM meta_defaults");
    q.Open();
    EXPECT_NE(q.FieldByName(u"QTY")->GetDefaultExpression().find(u"5"), String::npos);
    EXPECT_EQ(q.FieldByName(u"NAME")->GetDefaultExpression(), String());
}

TEST(MSMetaDataPg, ComponentShowsTheSchemaRowsetAndClosesOnChange)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPgMeta(cluster, u"meta_component");
    TMSMetadata m(nullptr);
    m.SetConnection(c.get());
    m.SetObjectType(otColumns);
    m.SetTableName(u"meta_component");
    m.Open();
    std::vector<String> names;
    for (; !m.GetEof(); m.Next())
        names.push_back(LowerCase(m.FieldByName(u"COLUMN_NAME")->GetAsString()));
    EXPECT_EQ(names, (std::vector<String>{u"id", u"qty", u"name"}));
    EXPECT_TRUE(m.GetNativeRecordset());

    m.SetTableName(u"no_such_table");
    EXPECT_FALSE(m.GetActive());
    m.Open();
    EXPECT_TRUE(m.GetEof());
    m.Close();

    m.SetObjectType(otTables);
    m.SetTableName(u"meta_component");
    m.Open();
    ASSERT_FALSE(m.GetEof());
    EXPECT_EQ(m.FieldByName(u"TABLE_TYPE")->GetAsString(), u"TABLE");
}

}  // namespace MSMetaDataTest
