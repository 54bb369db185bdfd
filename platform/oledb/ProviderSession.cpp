// Data source and session objects, the schema row sets, and the provider's
// registration under the SQL Server class ids.
#include "oledb/ProviderInternal.h"

#include "oledb/OdbcBackend.h"
#include "oledb/PgDialect.h"
#include "rtl/StrUtils.h"

#include <cassert>
#include <cstring>

namespace OleDbProvider {

namespace {

// ---------------------------------------------------------------------------
// Schema row sets, built from the backend's catalog functions where ODBC has
// them and from catalog queries otherwise (further below). ODBC catalog
// rows are read by position; on PostgreSQL the schema is the SQL Server
// database, so it is reported as the catalog with the schema dbo.
std::optional<String> Restriction(ULONG c, const VARIANT r[], ULONG i)
{
    if (i >= c || !r || r[i].vt != VT_BSTR || !r[i].bstrVal || SysStringLen(r[i].bstrVal) == 0)
        return std::nullopt;
    return BStrToString(r[i].bstrVal);
}

TBackendValue At(const std::vector<TBackendValue>& row, std::size_t i)
{
    return i < row.size() ? row[i] : TBackendValue{};
}

Int64 IntAt(const std::vector<TBackendValue>& row, std::size_t i, Int64 def = 0)
{
    TBackendValue v = At(row, i);
    if (auto x = std::get_if<Int64>(&v))
        return *x;
    if (auto s = std::get_if<String>(&v)) {
        Int64 n;
        if (TryStrToInt64(*s, n))
            return n;
    }
    return def;
}

struct TCatalogRows {
    std::vector<std::vector<TBackendValue>> Rows;
};

TCatalogRows RunCatalog(TSessionState& session, TCatalogQuery q, const TCatalogArgs& args)
{
    TCatalogRows r;
    auto s = session.Backend->CreateStatement();
    s->Catalog(q, args);
    std::vector<TBackendValue> row;
    while (s->Fetch(row))
        r.Rows.push_back(row);
    s->CloseResults();
    return r;
}

// Catalog and schema as SQL Server reports them.
void CatalogSchema(TSessionState& session, std::vector<TBackendValue>& row)
{
    if (!session.PostgreSQL || row.size() < 2)
        return;
    row[0] = row[1];
    row[1] = String(u"dbo");
}

HRESULT Tables(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols, TCatalogRows& out)
{
    cols = {TextColumn(u"TABLE_CATALOG"), TextColumn(u"TABLE_SCHEMA"),  TextColumn(u"TABLE_NAME"),
            TextColumn(u"TABLE_TYPE"),    IntColumn(u"TABLE_GUID", TBackendType::Guid), TextColumn(u"DESCRIPTION"),
            IntColumn(u"TABLE_PROPID"),   IntColumn(u"DATE_CREATED", TBackendType::Timestamp),
            IntColumn(u"DATE_MODIFIED", TBackendType::Timestamp)};
    TCatalogRows src = RunCatalog(s, TCatalogQuery::Tables, {Restriction(c, r, 0), Restriction(c, r, 1),
                                                             Restriction(c, r, 2), std::nullopt});
    const std::optional<String> type = Restriction(c, r, 3);
    for (auto& row : src.Rows) {
        CatalogSchema(s, row);
        TBackendValue t = At(row, 3);
        if (type && !(std::holds_alternative<String>(t) && SameText(std::get<String>(t), *type)))
            continue;
        out.Rows.push_back({At(row, 0), At(row, 1), At(row, 2), t, {}, At(row, 4), {}, {}, {}});
    }
    return S_OK;
}

HRESULT Columns(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols, TCatalogRows& out)
{
    cols = {TextColumn(u"TABLE_CATALOG"),
            TextColumn(u"TABLE_SCHEMA"),
            TextColumn(u"TABLE_NAME"),
            TextColumn(u"COLUMN_NAME"),
            IntColumn(u"COLUMN_GUID", TBackendType::Guid),
            IntColumn(u"COLUMN_PROPID"),
            IntColumn(u"ORDINAL_POSITION"),
            BoolColumn(u"COLUMN_HASDEFAULT"),
            TextColumn(u"COLUMN_DEFAULT", 4000),
            IntColumn(u"COLUMN_FLAGS"),
            BoolColumn(u"IS_NULLABLE"),
            IntColumn(u"DATA_TYPE", TBackendType::Int16),
            IntColumn(u"TYPE_GUID", TBackendType::Guid),
            IntColumn(u"CHARACTER_MAXIMUM_LENGTH"),
            IntColumn(u"CHARACTER_OCTET_LENGTH"),
            IntColumn(u"NUMERIC_PRECISION", TBackendType::Int16),
            IntColumn(u"NUMERIC_SCALE", TBackendType::Int16),
            IntColumn(u"DATETIME_PRECISION"),
            TextColumn(u"CHARACTER_SET_CATALOG"),
            TextColumn(u"CHARACTER_SET_SCHEMA"),
            TextColumn(u"CHARACTER_SET_NAME"),
            TextColumn(u"COLLATION_CATALOG"),
            TextColumn(u"COLLATION_SCHEMA"),
            TextColumn(u"COLLATION_NAME"),
            TextColumn(u"DOMAIN_CATALOG"),
            TextColumn(u"DOMAIN_SCHEMA"),
            TextColumn(u"DOMAIN_NAME"),
            TextColumn(u"DESCRIPTION")};
    TCatalogRows src = RunCatalog(s, TCatalogQuery::Columns, {Restriction(c, r, 0), Restriction(c, r, 1),
                                                              Restriction(c, r, 2), Restriction(c, r, 3)});
    for (auto& row : src.Rows) {
        CatalogSchema(s, row);
        const DBTYPE type = DbTypeOfSqlType(static_cast<Integer>(IntAt(row, 4)));
        const bool text = type == DBTYPE_STR || type == DBTYPE_WSTR || type == DBTYPE_BYTES;
        const bool nullable = IntAt(row, 10, 1) != 0;
        std::vector<TBackendValue> o(cols.size());
        o[0] = At(row, 0);
        o[1] = At(row, 1);
        o[2] = At(row, 2);
        o[3] = At(row, 3);
        o[6] = Int64(IntAt(row, 16));
        o[7] = !IsNullValue(At(row, 12));
        o[8] = At(row, 12);
        DBCOLUMNFLAGS flags = DBCOLUMNFLAGS_WRITEUNKNOWN;
        if (nullable)
            flags |= DBCOLUMNFLAGS_ISNULLABLE | DBCOLUMNFLAGS_MAYBENULL;
        if (!text)
            flags |= DBCOLUMNFLAGS_ISFIXEDLENGTH;
        o[9] = Int64(flags);
        o[10] = nullable;
        o[11] = Int64(type);
        if (text) {
            o[13] = Int64(IntAt(row, 6));
            o[14] = Int64(IntAt(row, 15, IntAt(row, 6)));
        } else if (type == DBTYPE_NUMERIC) {
            o[15] = Int64(IntAt(row, 6));
            o[16] = Int64(IntAt(row, 8));
        }
        out.Rows.push_back(std::move(o));
    }
    return S_OK;
}

HRESULT ProcedureParameters(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols,
                            TCatalogRows& out)
{
    cols = {TextColumn(u"PROCEDURE_CATALOG"),
            TextColumn(u"PROCEDURE_SCHEMA"),
            TextColumn(u"PROCEDURE_NAME"),
            TextColumn(u"PARAMETER_NAME"),
            IntColumn(u"ORDINAL_POSITION", TBackendType::Int16),
            IntColumn(u"PARAMETER_TYPE", TBackendType::Int16),
            BoolColumn(u"PARAMETER_HASDEFAULT"),
            TextColumn(u"PARAMETER_DEFAULT", 4000),
            BoolColumn(u"IS_NULLABLE"),
            IntColumn(u"DATA_TYPE", TBackendType::Int16),
            IntColumn(u"CHARACTER_MAXIMUM_LENGTH"),
            IntColumn(u"CHARACTER_OCTET_LENGTH"),
            IntColumn(u"NUMERIC_PRECISION", TBackendType::Int16),
            IntColumn(u"NUMERIC_SCALE", TBackendType::Int16),
            TextColumn(u"DESCRIPTION"),
            TextColumn(u"TYPE_NAME"),
            TextColumn(u"LOCAL_TYPE_NAME")};
    TCatalogRows src = RunCatalog(s, TCatalogQuery::ProcedureColumns,
                                  {Restriction(c, r, 0), Restriction(c, r, 1), Restriction(c, r, 2), std::nullopt});
    const std::optional<String> onlyName = Restriction(c, r, 3);
    Int64 ordinal = 0;
    bool first = true;
    for (auto& row : src.Rows) {
        CatalogSchema(s, row);
        const Int64 kind = IntAt(row, 4);
        if (kind == 3)
            continue;  // result-set columns are not parameters
        String name = std::holds_alternative<String>(At(row, 3)) ? std::get<String>(At(row, 3)) : String();
        WORD type = kind == 1 ? WORD(DBPARAMTYPE_INPUT)
                  : kind == 2 ? WORD(DBPARAMTYPE_INPUTOUTPUT)
                  : kind == 5 ? WORD(DBPARAMTYPE_RETURNVALUE)
                              : WORD(DBPARAMTYPE_OUTPUT);
        // A PostgreSQL function stands for a procedure with a return value
        // when its first parameter is "OUT return_value".
        if (first && s.PostgreSQL && type == DBPARAMTYPE_OUTPUT && SameText(name, u"return_value"))
            type = DBPARAMTYPE_RETURNVALUE;
        if (type == DBPARAMTYPE_RETURNVALUE)
            name = u"@RETURN_VALUE";
        else if (!name.empty() && name.front() != u'@')
            name = u"@" + name;
        if (first && type != DBPARAMTYPE_RETURNVALUE) {
            // SQL Server reports the return status first for every procedure.
            std::vector<TBackendValue> rv(cols.size());
            rv[0] = At(row, 0);
            rv[1] = At(row, 1);
            rv[2] = At(row, 2);
            rv[3] = String(u"@RETURN_VALUE");
            rv[4] = Int64(0);
            rv[5] = Int64(DBPARAMTYPE_RETURNVALUE);
            rv[6] = false;
            rv[8] = false;
            rv[9] = Int64(DBTYPE_I4);
            rv[12] = Int64(10);
            rv[15] = String(u"int");
            if (!onlyName || SameText(*onlyName, u"@RETURN_VALUE"))
                out.Rows.push_back(rv);
            ++ordinal;
        }
        first = false;
        if (onlyName && !SameText(*onlyName, name))
            continue;
        const DBTYPE dt = DbTypeOfSqlType(static_cast<Integer>(IntAt(row, 5)));
        const bool text = dt == DBTYPE_STR || dt == DBTYPE_WSTR || dt == DBTYPE_BYTES;
        std::vector<TBackendValue> o(cols.size());
        o[0] = At(row, 0);
        o[1] = At(row, 1);
        o[2] = At(row, 2);
        o[3] = name;
        o[4] = Int64(type == DBPARAMTYPE_RETURNVALUE ? 0 : ordinal);
        o[5] = Int64(type);
        o[6] = !IsNullValue(At(row, 13));
        o[7] = At(row, 13);
        o[8] = IntAt(row, 11, 1) != 0;
        o[9] = Int64(dt);
        if (text) {
            o[10] = Int64(IntAt(row, 7));
            o[11] = Int64(IntAt(row, 16, IntAt(row, 7)));
        } else if (dt == DBTYPE_NUMERIC) {
            o[12] = Int64(IntAt(row, 7));
            o[13] = Int64(IntAt(row, 9));
        }
        o[15] = At(row, 6);
        out.Rows.push_back(std::move(o));
        ++ordinal;
    }
    return S_OK;
}

HRESULT Procedures(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols, TCatalogRows& out)
{
    cols = {TextColumn(u"PROCEDURE_CATALOG"), TextColumn(u"PROCEDURE_SCHEMA"), TextColumn(u"PROCEDURE_NAME"),
            IntColumn(u"PROCEDURE_TYPE", TBackendType::Int16), TextColumn(u"PROCEDURE_DEFINITION"),
            TextColumn(u"DESCRIPTION"), IntColumn(u"DATE_CREATED", TBackendType::Timestamp),
            IntColumn(u"DATE_MODIFIED", TBackendType::Timestamp)};
    TCatalogRows src = RunCatalog(s, TCatalogQuery::Procedures,
                                  {Restriction(c, r, 0), Restriction(c, r, 1), Restriction(c, r, 2), std::nullopt});
    for (auto& row : src.Rows) {
        CatalogSchema(s, row);
        out.Rows.push_back({At(row, 0), At(row, 1), At(row, 2), Int64(IntAt(row, 7, 1)), {}, At(row, 6), {}, {}});
    }
    return S_OK;
}

HRESULT Indexes(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols, TCatalogRows& out)
{
    cols = {TextColumn(u"TABLE_CATALOG"), TextColumn(u"TABLE_SCHEMA"),   TextColumn(u"TABLE_NAME"),
            TextColumn(u"INDEX_CATALOG"), TextColumn(u"INDEX_SCHEMA"),   TextColumn(u"INDEX_NAME"),
            BoolColumn(u"PRIMARY_KEY"),   BoolColumn(u"UNIQUE"),         BoolColumn(u"CLUSTERED"),
            IntColumn(u"TYPE", TBackendType::Int16), IntColumn(u"FILL_FACTOR"), IntColumn(u"INITIAL_SIZE"),
            IntColumn(u"NULLS"),          BoolColumn(u"SORT_BOOKMARKS"), BoolColumn(u"AUTO_UPDATE"),
            IntColumn(u"NULL_COLLATION"), IntColumn(u"ORDINAL_POSITION"), TextColumn(u"COLUMN_NAME"),
            IntColumn(u"COLUMN_GUID", TBackendType::Guid), IntColumn(u"COLUMN_PROPID"),
            IntColumn(u"COLLATION", TBackendType::Int16), IntColumn(u"CARDINALITY", TBackendType::Int64),
            IntColumn(u"PAGES"),          TextColumn(u"FILTER_CONDITION"), BoolColumn(u"INTEGRATED")};
    // Restrictions: catalog, schema, index name, type, table name.
    const std::optional<String> table = Restriction(c, r, 4);
    const std::optional<String> index = Restriction(c, r, 2);
    if (!table)
        return S_OK;  // the catalog query needs a table
    TCatalogRows src =
        RunCatalog(s, TCatalogQuery::Statistics, {Restriction(c, r, 0), Restriction(c, r, 1), table, std::nullopt});
    // Which index is the primary key.
    TCatalogRows pk = RunCatalog(s, TCatalogQuery::PrimaryKeys,
                                 {Restriction(c, r, 0), Restriction(c, r, 1), table, std::nullopt});
    String pkName;
    if (!pk.Rows.empty() && std::holds_alternative<String>(At(pk.Rows[0], 5)))
        pkName = std::get<String>(At(pk.Rows[0], 5));
    for (auto& row : src.Rows) {
        if (IsNullValue(At(row, 5)))
            continue;  // the table's statistics row, not an index
        CatalogSchema(s, row);
        const String name = std::holds_alternative<String>(At(row, 5)) ? std::get<String>(At(row, 5)) : String();
        if (index && !SameText(*index, name))
            continue;
        std::vector<TBackendValue> o(cols.size());
        o[0] = At(row, 0);
        o[1] = At(row, 1);
        o[2] = At(row, 2);
        o[3] = At(row, 0);
        o[4] = At(row, 1);
        o[5] = name;
        o[6] = !pkName.empty() && SameText(pkName, name);
        o[7] = IntAt(row, 3, 1) == 0;
        o[8] = IntAt(row, 6) == 1;
        o[9] = Int64(1);
        o[16] = Int64(IntAt(row, 7));
        o[17] = At(row, 8);
        o[21] = At(row, 10);
        out.Rows.push_back(std::move(o));
    }
    return S_OK;
}

HRESULT PrimaryKeys(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols,
                    TCatalogRows& out)
{
    cols = {TextColumn(u"TABLE_CATALOG"), TextColumn(u"TABLE_SCHEMA"), TextColumn(u"TABLE_NAME"),
            TextColumn(u"COLUMN_NAME"),   IntColumn(u"COLUMN_GUID", TBackendType::Guid),
            IntColumn(u"COLUMN_PROPID"),  IntColumn(u"ORDINAL"), TextColumn(u"PK_NAME")};
    const std::optional<String> table = Restriction(c, r, 2);
    if (!table)
        return S_OK;
    TCatalogRows src =
        RunCatalog(s, TCatalogQuery::PrimaryKeys, {Restriction(c, r, 0), Restriction(c, r, 1), table, std::nullopt});
    for (auto& row : src.Rows) {
        CatalogSchema(s, row);
        out.Rows.push_back({At(row, 0), At(row, 1), At(row, 2), At(row, 3), {}, {}, Int64(IntAt(row, 4)), At(row, 5)});
    }
    return S_OK;
}

HRESULT Catalogs(TSessionState& s, ULONG, const VARIANT[], std::vector<TBackendColumn>& cols, TCatalogRows& out)
{
    cols = {TextColumn(u"CATALOG_NAME"), TextColumn(u"DESCRIPTION")};
    out.Rows.push_back({s.Backend->GetInfo(TBackendInfo::CurrentCatalog), {}});
    return S_OK;
}

// ---------------------------------------------------------------------------
// Schema row sets with no ODBC catalog function behind them: a catalog query
// per server (information_schema and pg_catalog on PostgreSQL, whose schemas
// stand for SQL Server databases; INFORMATION_SCHEMA and sys.* on SQL
// Server), narrowed by the restrictions. A row set PostgreSQL has no objects
// for answers with its columns and no rows.
struct TQueryRowsetDef {
    const char16_t* PgSql;  // nullptr: nothing of the kind on PostgreSQL
    const char16_t* MsSql;
    // The output column each restriction position compares (nullptr: the
    // position is not served).
    std::vector<const char16_t*> Filters;
};

// A restriction as text: a string, or an integer (assembly ids).
std::optional<String> RestrictionText(ULONG c, const VARIANT r[], ULONG i)
{
    if (i >= c || !r)
        return std::nullopt;
    switch (r[i].vt) {
    case VT_I2:
        return IntToStr(r[i].iVal);
    case VT_I4:
    case VT_INT:
        return IntToStr(r[i].lVal);
    case VT_UI4:
        return IntToStr(Int64(r[i].ulVal));
    default:
        return Restriction(c, r, i);
    }
}

String SqlTextLiteral(const String& s, bool national)
{
    String r = national ? u"N'" : u"'";
    for (Char ch : s) {
        r += ch;
        if (ch == u'\'')
            r += ch;
    }
    return r + u"'";
}

// The statement a query row set sends: the catalog query with one
// comparison per restriction given. PostgreSQL keeps names folded to lower
// case, so names compare without regard to case there, as SQL Server does.
String QueryRowsetSql(const TQueryRowsetDef& def, bool postgreSQL, ULONG c, const VARIANT r[])
{
    String sql = String(u"SELECT * FROM (") + (postgreSQL ? def.PgSql : def.MsSql) + u") kvx_schema_rows WHERE 1 = 1";
    for (std::size_t i = 0; i < def.Filters.size(); ++i) {
        const std::optional<String> value = RestrictionText(c, r, static_cast<ULONG>(i));
        if (!value || !def.Filters[i])
            continue;
        if (postgreSQL)
            sql += String(u" AND lower(CAST(") + def.Filters[i] + u" AS text)) = lower(" + SqlTextLiteral(*value, false) +
                   u")";
        else
            sql += String(u" AND CAST(") + def.Filters[i] + u" AS nvarchar(4000)) = " + SqlTextLiteral(*value, true);
    }
    return sql;
}

HRESULT QueryRowset(TSessionState& s, const TQueryRowsetDef& def, ULONG c, const VARIANT r[], std::size_t columns,
                    TCatalogRows& out)
{
    if (s.PostgreSQL && !def.PgSql)
        return S_OK;
    auto st = s.Backend->CreateStatement();
    st->Execute(QueryRowsetSql(def, s.PostgreSQL, c, r), nullptr);
    std::vector<TBackendValue> row;
    while (st->Fetch(row)) {
        row.resize(columns);
        out.Rows.push_back(row);
    }
    st->CloseResults();
    return S_OK;
}

TBackendColumn LongTextColumn(const char16_t* name)
{
    TBackendColumn c = TextColumn(name, 0);
    c.Long = true;
    return c;
}

// SQL Server's OLE DB type code of a type name (both servers' spellings).
#define KVX_SCHEMA_DATA_TYPE(col)                                                                                    \
    u"CAST(CASE lower(" col u") WHEN 'int' THEN 3 WHEN 'integer' THEN 3 WHEN 'bigint' THEN 20 WHEN 'smallint' THEN 2 " \
    u"WHEN 'tinyint' THEN 17 WHEN 'bit' THEN 11 WHEN 'boolean' THEN 11 WHEN 'float' THEN 5 "                        \
    u"WHEN 'double precision' THEN 5 WHEN 'real' THEN 4 WHEN 'decimal' THEN 131 WHEN 'numeric' THEN 131 "           \
    u"WHEN 'money' THEN 6 WHEN 'smallmoney' THEN 6 WHEN 'datetime' THEN 135 WHEN 'datetime2' THEN 135 "            \
    u"WHEN 'smalldatetime' THEN 135 WHEN 'timestamp without time zone' THEN 135 WHEN 'date' THEN 133 "              \
    u"WHEN 'uniqueidentifier' THEN 72 WHEN 'uuid' THEN 72 WHEN 'varchar' THEN 129 WHEN 'char' THEN 129 "            \
    u"WHEN 'varbinary' THEN 128 WHEN 'binary' THEN 128 WHEN 'bytea' THEN 128 ELSE 130 END AS smallint)"

const char16_t* const PgUserSchemas = u"n.nspname NOT IN ('pg_catalog', 'information_schema', 'tempdb') "
                                      u"AND n.nspname NOT LIKE 'pg\\_%'";

HRESULT ColumnPrivileges(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols,
                         TCatalogRows& out)
{
    cols = {TextColumn(u"GRANTOR"),     TextColumn(u"GRANTEE"),
            TextColumn(u"TABLE_CATALOG"), TextColumn(u"TABLE_SCHEMA"),
            TextColumn(u"TABLE_NAME"),  TextColumn(u"COLUMN_NAME"),
            IntColumn(u"COLUMN_GUID", TBackendType::Guid), IntColumn(u"COLUMN_PROPID"),
            TextColumn(u"PRIVILEGE_TYPE"), BoolColumn(u"IS_GRANTABLE")};
    static const TQueryRowsetDef def{
        u"SELECT grantor AS GRANTOR, grantee AS GRANTEE, table_schema AS TABLE_CATALOG, 'dbo' AS TABLE_SCHEMA, "
        u"table_name AS TABLE_NAME, column_name AS COLUMN_NAME, CAST(NULL AS varchar(36)) AS COLUMN_GUID, "
        u"CAST(NULL AS int) AS COLUMN_PROPID, privilege_type AS PRIVILEGE_TYPE, is_grantable = 'YES' AS IS_GRANTABLE "
        u"FROM information_schema.column_privileges WHERE table_schema NOT IN ('pg_catalog', 'information_schema')",
        u"SELECT GRANTOR, GRANTEE, TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, "
        u"CAST(NULL AS uniqueidentifier) AS COLUMN_GUID, CAST(NULL AS int) AS COLUMN_PROPID, PRIVILEGE_TYPE, "
        u"CAST(CASE WHEN IS_GRANTABLE = 'YES' THEN 1 ELSE 0 END AS bit) AS IS_GRANTABLE "
        u"FROM INFORMATION_SCHEMA.COLUMN_PRIVILEGES",
        {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"COLUMN_NAME", u"GRANTOR", u"GRANTEE"}};
    return QueryRowset(s, def, c, r, cols.size(), out);
}

HRESULT TablePrivileges(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols,
                        TCatalogRows& out)
{
    cols = {TextColumn(u"GRANTOR"),      TextColumn(u"GRANTEE"),     TextColumn(u"TABLE_CATALOG"),
            TextColumn(u"TABLE_SCHEMA"), TextColumn(u"TABLE_NAME"),  TextColumn(u"PRIVILEGE_TYPE"),
            BoolColumn(u"IS_GRANTABLE")};
    static const TQueryRowsetDef def{
        u"SELECT grantor AS GRANTOR, grantee AS GRANTEE, table_schema AS TABLE_CATALOG, 'dbo' AS TABLE_SCHEMA, "
        u"table_name AS TABLE_NAME, privilege_type AS PRIVILEGE_TYPE, is_grantable = 'YES' AS IS_GRANTABLE "
        u"FROM information_schema.table_privileges WHERE table_schema NOT IN ('pg_catalog', 'information_schema')",
        u"SELECT GRANTOR, GRANTEE, TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, PRIVILEGE_TYPE, "
        u"CAST(CASE WHEN IS_GRANTABLE = 'YES' THEN 1 ELSE 0 END AS bit) AS IS_GRANTABLE "
        u"FROM INFORMATION_SCHEMA.TABLE_PRIVILEGES",
        {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"GRANTOR", u"GRANTEE"}};
    return QueryRowset(s, def, c, r, cols.size(), out);
}

HRESULT ForeignKeys(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols,
                    TCatalogRows& out)
{
    cols = {TextColumn(u"PK_TABLE_CATALOG"), TextColumn(u"PK_TABLE_SCHEMA"), TextColumn(u"PK_TABLE_NAME"),
            TextColumn(u"PK_COLUMN_NAME"),   IntColumn(u"PK_COLUMN_GUID", TBackendType::Guid),
            IntColumn(u"PK_COLUMN_PROPID"),  TextColumn(u"FK_TABLE_CATALOG"), TextColumn(u"FK_TABLE_SCHEMA"),
            TextColumn(u"FK_TABLE_NAME"),    TextColumn(u"FK_COLUMN_NAME"),
            IntColumn(u"FK_COLUMN_GUID", TBackendType::Guid), IntColumn(u"FK_COLUMN_PROPID"),
            IntColumn(u"ORDINAL"),           TextColumn(u"UPDATE_RULE"),     TextColumn(u"DELETE_RULE"),
            TextColumn(u"PK_NAME"),          TextColumn(u"FK_NAME"),         IntColumn(u"DEFERRABILITY", TBackendType::Int16)};
    static const TQueryRowsetDef def{
        u"SELECT pk.table_schema AS PK_TABLE_CATALOG, 'dbo' AS PK_TABLE_SCHEMA, pk.table_name AS PK_TABLE_NAME, "
        u"pk.column_name AS PK_COLUMN_NAME, CAST(NULL AS varchar(36)) AS PK_COLUMN_GUID, CAST(NULL AS int) AS PK_COLUMN_PROPID, "
        u"fk.table_schema AS FK_TABLE_CATALOG, 'dbo' AS FK_TABLE_SCHEMA, fk.table_name AS FK_TABLE_NAME, "
        u"fk.column_name AS FK_COLUMN_NAME, CAST(NULL AS varchar(36)) AS FK_COLUMN_GUID, CAST(NULL AS int) AS FK_COLUMN_PROPID, "
        u"CAST(fk.ordinal_position AS int) AS ORDINAL, rc.update_rule AS UPDATE_RULE, rc.delete_rule AS DELETE_RULE, "
        u"rc.unique_constraint_name AS PK_NAME, rc.constraint_name AS FK_NAME, CAST(3 AS smallint) AS DEFERRABILITY "
        u"FROM information_schema.referential_constraints rc "
        u"JOIN information_schema.key_column_usage fk ON fk.constraint_schema = rc.constraint_schema "
        u"AND fk.constraint_name = rc.constraint_name "
        u"JOIN information_schema.key_column_usage pk ON pk.constraint_schema = rc.unique_constraint_schema "
        u"AND pk.constraint_name = rc.unique_constraint_name AND pk.ordinal_position = fk.position_in_unique_constraint",
        u"SELECT DB_NAME() AS PK_TABLE_CATALOG, SCHEMA_NAME(pt.schema_id) AS PK_TABLE_SCHEMA, pt.name AS PK_TABLE_NAME, "
        u"pc.name AS PK_COLUMN_NAME, CAST(NULL AS uniqueidentifier) AS PK_COLUMN_GUID, CAST(NULL AS int) AS PK_COLUMN_PROPID, "
        u"DB_NAME() AS FK_TABLE_CATALOG, SCHEMA_NAME(ft.schema_id) AS FK_TABLE_SCHEMA, ft.name AS FK_TABLE_NAME, "
        u"fc.name AS FK_COLUMN_NAME, CAST(NULL AS uniqueidentifier) AS FK_COLUMN_GUID, CAST(NULL AS int) AS FK_COLUMN_PROPID, "
        u"fkc.constraint_column_id AS ORDINAL, REPLACE(f.update_referential_action_desc, '_', ' ') AS UPDATE_RULE, "
        u"REPLACE(f.delete_referential_action_desc, '_', ' ') AS DELETE_RULE, i.name AS PK_NAME, f.name AS FK_NAME, "
        u"CAST(3 AS smallint) AS DEFERRABILITY FROM sys.foreign_keys f "
        u"JOIN sys.foreign_key_columns fkc ON fkc.constraint_object_id = f.object_id "
        u"JOIN sys.tables ft ON ft.object_id = fkc.parent_object_id "
        u"JOIN sys.columns fc ON fc.object_id = fkc.parent_object_id AND fc.column_id = fkc.parent_column_id "
        u"JOIN sys.tables pt ON pt.object_id = fkc.referenced_object_id "
        u"JOIN sys.columns pc ON pc.object_id = fkc.referenced_object_id AND pc.column_id = fkc.referenced_column_id "
        u"LEFT JOIN sys.indexes i ON i.object_id = f.referenced_object_id AND i.index_id = f.key_index_id",
        {u"PK_TABLE_CATALOG", u"PK_TABLE_SCHEMA", u"PK_TABLE_NAME", u"FK_TABLE_CATALOG", u"FK_TABLE_SCHEMA",
         u"FK_TABLE_NAME"}};
    return QueryRowset(s, def, c, r, cols.size(), out);
}

HRESULT TableConstraints(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols,
                         TCatalogRows& out)
{
    cols = {TextColumn(u"CONSTRAINT_CATALOG"), TextColumn(u"CONSTRAINT_SCHEMA"), TextColumn(u"CONSTRAINT_NAME"),
            TextColumn(u"TABLE_CATALOG"),      TextColumn(u"TABLE_SCHEMA"),      TextColumn(u"TABLE_NAME"),
            TextColumn(u"CONSTRAINT_TYPE"),    BoolColumn(u"IS_DEFERRABLE"),     BoolColumn(u"INITIALLY_DEFERRED"),
            TextColumn(u"DESCRIPTION")};
    // PostgreSQL lists each NOT NULL as a check constraint; SQL Server does not.
    static const TQueryRowsetDef def{
        u"SELECT constraint_schema AS CONSTRAINT_CATALOG, 'dbo' AS CONSTRAINT_SCHEMA, constraint_name AS CONSTRAINT_NAME, "
        u"table_schema AS TABLE_CATALOG, 'dbo' AS TABLE_SCHEMA, table_name AS TABLE_NAME, "
        u"constraint_type AS CONSTRAINT_TYPE, is_deferrable = 'YES' AS IS_DEFERRABLE, "
        u"initially_deferred = 'YES' AS INITIALLY_DEFERRED, CAST(NULL AS varchar(128)) AS DESCRIPTION "
        u"FROM information_schema.table_constraints "
        u"WHERE table_schema NOT IN ('pg_catalog', 'information_schema') "
        u"AND NOT (constraint_type = 'CHECK' AND constraint_name LIKE '%\\_not\\_null')",
        u"SELECT CONSTRAINT_CATALOG, CONSTRAINT_SCHEMA, CONSTRAINT_NAME, TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, "
        u"CONSTRAINT_TYPE, CAST(CASE WHEN IS_DEFERRABLE = 'YES' THEN 1 ELSE 0 END AS bit) AS IS_DEFERRABLE, "
        u"CAST(CASE WHEN INITIALLY_DEFERRED = 'YES' THEN 1 ELSE 0 END AS bit) AS INITIALLY_DEFERRED, "
        u"CAST(NULL AS nvarchar(128)) AS DESCRIPTION FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS",
        {u"CONSTRAINT_CATALOG", u"CONSTRAINT_SCHEMA", u"CONSTRAINT_NAME", u"TABLE_CATALOG", u"TABLE_SCHEMA",
         u"TABLE_NAME", u"CONSTRAINT_TYPE"}};
    return QueryRowset(s, def, c, r, cols.size(), out);
}

HRESULT CheckConstraints(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols,
                         TCatalogRows& out)
{
    cols = {TextColumn(u"CONSTRAINT_CATALOG"), TextColumn(u"CONSTRAINT_SCHEMA"), TextColumn(u"CONSTRAINT_NAME"),
            TextColumn(u"CHECK_CLAUSE", 4000), TextColumn(u"DESCRIPTION")};
    static const TQueryRowsetDef def{
        u"SELECT constraint_schema AS CONSTRAINT_CATALOG, 'dbo' AS CONSTRAINT_SCHEMA, constraint_name AS CONSTRAINT_NAME, "
        u"check_clause AS CHECK_CLAUSE, CAST(NULL AS varchar(128)) AS DESCRIPTION "
        u"FROM information_schema.check_constraints "
        u"WHERE constraint_schema NOT IN ('pg_catalog', 'information_schema') "
        u"AND constraint_name NOT LIKE '%\\_not\\_null'",
        u"SELECT CONSTRAINT_CATALOG, CONSTRAINT_SCHEMA, CONSTRAINT_NAME, CHECK_CLAUSE, "
        u"CAST(NULL AS nvarchar(128)) AS DESCRIPTION FROM INFORMATION_SCHEMA.CHECK_CONSTRAINTS",
        {u"CONSTRAINT_CATALOG", u"CONSTRAINT_SCHEMA", u"CONSTRAINT_NAME"}};
    return QueryRowset(s, def, c, r, cols.size(), out);
}

HRESULT CheckConstraintsByTable(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols,
                                TCatalogRows& out)
{
    cols = {TextColumn(u"TABLE_CATALOG"),      TextColumn(u"TABLE_SCHEMA"),      TextColumn(u"TABLE_NAME"),
            TextColumn(u"CONSTRAINT_CATALOG"), TextColumn(u"CONSTRAINT_SCHEMA"), TextColumn(u"CONSTRAINT_NAME"),
            TextColumn(u"CHECK_CLAUSE", 4000), TextColumn(u"DESCRIPTION")};
    static const TQueryRowsetDef def{
        u"SELECT t.table_schema AS TABLE_CATALOG, 'dbo' AS TABLE_SCHEMA, t.table_name AS TABLE_NAME, "
        u"t.constraint_schema AS CONSTRAINT_CATALOG, 'dbo' AS CONSTRAINT_SCHEMA, t.constraint_name AS CONSTRAINT_NAME, "
        u"k.check_clause AS CHECK_CLAUSE, CAST(NULL AS varchar(128)) AS DESCRIPTION "
        u"FROM information_schema.table_constraints t JOIN information_schema.check_constraints k "
        u"ON k.constraint_schema = t.constraint_schema AND k.constraint_name = t.constraint_name "
        u"WHERE t.table_schema NOT IN ('pg_catalog', 'information_schema') "
        u"AND t.constraint_name NOT LIKE '%\\_not\\_null'",
        u"SELECT t.TABLE_CATALOG, t.TABLE_SCHEMA, t.TABLE_NAME, t.CONSTRAINT_CATALOG, t.CONSTRAINT_SCHEMA, "
        u"t.CONSTRAINT_NAME, k.CHECK_CLAUSE, CAST(NULL AS nvarchar(128)) AS DESCRIPTION "
        u"FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS t JOIN INFORMATION_SCHEMA.CHECK_CONSTRAINTS k "
        u"ON k.CONSTRAINT_SCHEMA = t.CONSTRAINT_SCHEMA AND k.CONSTRAINT_NAME = t.CONSTRAINT_NAME",
        {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"CONSTRAINT_CATALOG", u"CONSTRAINT_SCHEMA",
         u"CONSTRAINT_NAME"}};
    return QueryRowset(s, def, c, r, cols.size(), out);
}

HRESULT ConstraintColumnUsage(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols,
                              TCatalogRows& out)
{
    cols = {TextColumn(u"TABLE_CATALOG"),      TextColumn(u"TABLE_SCHEMA"),      TextColumn(u"TABLE_NAME"),
            TextColumn(u"COLUMN_NAME"),        IntColumn(u"COLUMN_GUID", TBackendType::Guid),
            IntColumn(u"COLUMN_PROPID"),       TextColumn(u"CONSTRAINT_CATALOG"), TextColumn(u"CONSTRAINT_SCHEMA"),
            TextColumn(u"CONSTRAINT_NAME")};
    static const TQueryRowsetDef def{
        u"SELECT table_schema AS TABLE_CATALOG, 'dbo' AS TABLE_SCHEMA, table_name AS TABLE_NAME, "
        u"column_name AS COLUMN_NAME, CAST(NULL AS varchar(36)) AS COLUMN_GUID, CAST(NULL AS int) AS COLUMN_PROPID, "
        u"constraint_schema AS CONSTRAINT_CATALOG, 'dbo' AS CONSTRAINT_SCHEMA, constraint_name AS CONSTRAINT_NAME "
        u"FROM information_schema.constraint_column_usage "
        u"WHERE table_schema NOT IN ('pg_catalog', 'information_schema')",
        u"SELECT TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, CAST(NULL AS uniqueidentifier) AS COLUMN_GUID, "
        u"CAST(NULL AS int) AS COLUMN_PROPID, CONSTRAINT_CATALOG, CONSTRAINT_SCHEMA, CONSTRAINT_NAME "
        u"FROM INFORMATION_SCHEMA.CONSTRAINT_COLUMN_USAGE",
        {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"COLUMN_NAME", u"CONSTRAINT_CATALOG",
         u"CONSTRAINT_SCHEMA", u"CONSTRAINT_NAME"}};
    return QueryRowset(s, def, c, r, cols.size(), out);
}

HRESULT KeyColumnUsage(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols,
                       TCatalogRows& out)
{
    cols = {TextColumn(u"CONSTRAINT_CATALOG"), TextColumn(u"CONSTRAINT_SCHEMA"), TextColumn(u"CONSTRAINT_NAME"),
            TextColumn(u"TABLE_CATALOG"),      TextColumn(u"TABLE_SCHEMA"),      TextColumn(u"TABLE_NAME"),
            TextColumn(u"COLUMN_NAME"),        IntColumn(u"COLUMN_GUID", TBackendType::Guid),
            IntColumn(u"COLUMN_PROPID"),       IntColumn(u"ORDINAL_POSITION")};
    static const TQueryRowsetDef def{
        u"SELECT constraint_schema AS CONSTRAINT_CATALOG, 'dbo' AS CONSTRAINT_SCHEMA, constraint_name AS CONSTRAINT_NAME, "
        u"table_schema AS TABLE_CATALOG, 'dbo' AS TABLE_SCHEMA, table_name AS TABLE_NAME, column_name AS COLUMN_NAME, "
        u"CAST(NULL AS varchar(36)) AS COLUMN_GUID, CAST(NULL AS int) AS COLUMN_PROPID, "
        u"CAST(ordinal_position AS int) AS ORDINAL_POSITION FROM information_schema.key_column_usage "
        u"WHERE table_schema NOT IN ('pg_catalog', 'information_schema')",
        u"SELECT CONSTRAINT_CATALOG, CONSTRAINT_SCHEMA, CONSTRAINT_NAME, TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, "
        u"COLUMN_NAME, CAST(NULL AS uniqueidentifier) AS COLUMN_GUID, CAST(NULL AS int) AS COLUMN_PROPID, "
        u"ORDINAL_POSITION FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE",
        {u"CONSTRAINT_CATALOG", u"CONSTRAINT_SCHEMA", u"CONSTRAINT_NAME", u"TABLE_CATALOG", u"TABLE_SCHEMA",
         u"TABLE_NAME", u"COLUMN_NAME"}};
    return QueryRowset(s, def, c, r, cols.size(), out);
}

HRESULT Schemata(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols, TCatalogRows& out)
{
    cols = {TextColumn(u"CATALOG_NAME"), TextColumn(u"SCHEMA_NAME"), TextColumn(u"SCHEMA_OWNER"),
            TextColumn(u"DEFAULT_CHARACTER_SET_CATALOG"), TextColumn(u"DEFAULT_CHARACTER_SET_SCHEMA"),
            TextColumn(u"DEFAULT_CHARACTER_SET_NAME")};
    static const String pg = String(u"SELECT n.nspname AS CATALOG_NAME, 'dbo' AS SCHEMA_NAME, "
                                    u"pg_get_userbyid(n.nspowner) AS SCHEMA_OWNER, "
                                    u"CAST(NULL AS varchar(128)) AS DEFAULT_CHARACTER_SET_CATALOG, "
                                    u"CAST(NULL AS varchar(128)) AS DEFAULT_CHARACTER_SET_SCHEMA, "
                                    u"CAST(NULL AS varchar(128)) AS DEFAULT_CHARACTER_SET_NAME "
                                    u"FROM pg_namespace n WHERE ") +
                             PgUserSchemas;
    static const TQueryRowsetDef def{
        pg.c_str(),
        u"SELECT CATALOG_NAME, SCHEMA_NAME, SCHEMA_OWNER, DEFAULT_CHARACTER_SET_CATALOG, "
        u"DEFAULT_CHARACTER_SET_SCHEMA, DEFAULT_CHARACTER_SET_NAME FROM INFORMATION_SCHEMA.SCHEMATA",
        {u"CATALOG_NAME", u"SCHEMA_NAME", u"SCHEMA_OWNER"}};
    return QueryRowset(s, def, c, r, cols.size(), out);
}

HRESULT Statistics(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols,
                   TCatalogRows& out)
{
    cols = {TextColumn(u"TABLE_CATALOG"), TextColumn(u"TABLE_SCHEMA"), TextColumn(u"TABLE_NAME"),
            IntColumn(u"CARDINALITY", TBackendType::Int64)};
    static const String pg = String(u"SELECT n.nspname AS TABLE_CATALOG, 'dbo' AS TABLE_SCHEMA, t.relname AS TABLE_NAME, "
                                    u"CAST(GREATEST(t.reltuples, 0) AS bigint) AS CARDINALITY "
                                    u"FROM pg_class t JOIN pg_namespace n ON n.oid = t.relnamespace "
                                    u"WHERE t.relkind IN ('r', 'p') AND ") +
                             PgUserSchemas;
    static const TQueryRowsetDef def{
        pg.c_str(),
        u"SELECT DB_NAME() AS TABLE_CATALOG, SCHEMA_NAME(t.schema_id) AS TABLE_SCHEMA, t.name AS TABLE_NAME, "
        u"CAST(SUM(p.rows) AS bigint) AS CARDINALITY FROM sys.tables t "
        u"JOIN sys.partitions p ON p.object_id = t.object_id AND p.index_id IN (0, 1) GROUP BY t.schema_id, t.name",
        {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME"}};
    return QueryRowset(s, def, c, r, cols.size(), out);
}

HRESULT TableStatistics(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols,
                        TCatalogRows& out)
{
    cols = {TextColumn(u"TABLE_CATALOG"),      TextColumn(u"TABLE_SCHEMA"),      TextColumn(u"TABLE_NAME"),
            TextColumn(u"STATISTICS_CATALOG"), TextColumn(u"STATISTICS_SCHEMA"), TextColumn(u"STATISTICS_NAME"),
            IntColumn(u"STATISTICS_TYPE", TBackendType::Int16), TextColumn(u"COLUMN_NAME"),
            IntColumn(u"COLUMN_GUID", TBackendType::Guid), IntColumn(u"COLUMN_PROPID"),
            IntColumn(u"ORDINAL_POSITION"),    IntColumn(u"SAMPLE_PCT", TBackendType::Int16),
            IntColumn(u"LAST_UPDATE_TIME", TBackendType::Timestamp), IntColumn(u"NO_OF_RANGES"),
            IntColumn(u"COLUMN_CARDINALITY", TBackendType::Int64), IntColumn(u"TUPLE_CARDINALITY", TBackendType::Int64),
            IntColumn(u"TABLE_CARDINALITY", TBackendType::Int64), IntColumn(u"AVG_COLUMN_LENGTH")};
    // On PostgreSQL an index's columns stand for the statistics SQL Server
    // keeps for it; indkey is a space-separated list of column numbers.
    static const String pg =
        String(u"SELECT n.nspname AS TABLE_CATALOG, 'dbo' AS TABLE_SCHEMA, t.relname AS TABLE_NAME, "
               u"n.nspname AS STATISTICS_CATALOG, 'dbo' AS STATISTICS_SCHEMA, i.relname AS STATISTICS_NAME, "
               u"CAST(1 AS smallint) AS STATISTICS_TYPE, a.attname AS COLUMN_NAME, "
               u"CAST(NULL AS varchar(36)) AS COLUMN_GUID, CAST(NULL AS int) AS COLUMN_PROPID, "
               u"CAST(array_position(string_to_array(CAST(x.indkey AS text), ' '), CAST(a.attnum AS text)) AS int) "
               u"AS ORDINAL_POSITION, CAST(NULL AS smallint) AS SAMPLE_PCT, CAST(NULL AS timestamp) AS LAST_UPDATE_TIME, "
               u"CAST(NULL AS int) AS NO_OF_RANGES, CAST(NULL AS bigint) AS COLUMN_CARDINALITY, "
               u"CAST(NULL AS bigint) AS TUPLE_CARDINALITY, CAST(GREATEST(t.reltuples, 0) AS bigint) AS TABLE_CARDINALITY, "
               u"CAST(NULL AS int) AS AVG_COLUMN_LENGTH "
               u"FROM pg_index x JOIN pg_class t ON t.oid = x.indrelid JOIN pg_class i ON i.oid = x.indexrelid "
               u"JOIN pg_namespace n ON n.oid = t.relnamespace "
               u"JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = ANY(x.indkey) AND a.attnum > 0 WHERE ") +
        PgUserSchemas;
    static const TQueryRowsetDef def{
        pg.c_str(),
        u"SELECT DB_NAME() AS TABLE_CATALOG, SCHEMA_NAME(o.schema_id) AS TABLE_SCHEMA, o.name AS TABLE_NAME, "
        u"DB_NAME() AS STATISTICS_CATALOG, SCHEMA_NAME(o.schema_id) AS STATISTICS_SCHEMA, st.name AS STATISTICS_NAME, "
        u"CAST(1 AS smallint) AS STATISTICS_TYPE, c.name AS COLUMN_NAME, CAST(NULL AS uniqueidentifier) AS COLUMN_GUID, "
        u"CAST(NULL AS int) AS COLUMN_PROPID, CAST(sc.stats_column_id AS int) AS ORDINAL_POSITION, "
        u"CAST(NULL AS smallint) AS SAMPLE_PCT, STATS_DATE(st.object_id, st.stats_id) AS LAST_UPDATE_TIME, "
        u"CAST(NULL AS int) AS NO_OF_RANGES, CAST(NULL AS bigint) AS COLUMN_CARDINALITY, "
        u"CAST(NULL AS bigint) AS TUPLE_CARDINALITY, CAST(NULL AS bigint) AS TABLE_CARDINALITY, "
        u"CAST(NULL AS int) AS AVG_COLUMN_LENGTH FROM sys.stats st "
        u"JOIN sys.objects o ON o.object_id = st.object_id AND o.type = 'U' "
        u"JOIN sys.stats_columns sc ON sc.object_id = st.object_id AND sc.stats_id = st.stats_id "
        u"JOIN sys.columns c ON c.object_id = sc.object_id AND c.column_id = sc.column_id",
        {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"STATISTICS_CATALOG", u"STATISTICS_SCHEMA",
         u"STATISTICS_NAME", u"STATISTICS_TYPE"}};
    return QueryRowset(s, def, c, r, cols.size(), out);
}

HRESULT LinkedServers(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols,
                      TCatalogRows& out)
{
    cols = {TextColumn(u"SVR_NAME"),           TextColumn(u"SVR_PRODUCT"),  TextColumn(u"SVR_PROVIDERNAME"),
            TextColumn(u"SVR_DATASOURCE", 4000), TextColumn(u"SVR_PROVIDERSTRING", 4000),
            TextColumn(u"SVR_LOCATION", 4000), TextColumn(u"SVR_CATALOG")};
    static const TQueryRowsetDef def{
        nullptr,
        u"SELECT name AS SVR_NAME, product AS SVR_PRODUCT, provider AS SVR_PROVIDERNAME, data_source AS SVR_DATASOURCE, "
        u"provider_string AS SVR_PROVIDERSTRING, location AS SVR_LOCATION, catalog AS SVR_CATALOG "
        u"FROM sys.servers WHERE is_linked = 1",
        {u"SVR_NAME"}};
    return QueryRowset(s, def, c, r, cols.size(), out);
}

HRESULT Assemblies(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols,
                   TCatalogRows& out)
{
    cols = {TextColumn(u"ASSEMBLY_CATALOG"), TextColumn(u"ASSEMBLY_SCHEMA"), TextColumn(u"ASSEMBLY_NAME"),
            IntColumn(u"ASSEMBLY_ID"),       TextColumn(u"PERMISSION_SET"),  TextColumn(u"VERSION")};
    static const TQueryRowsetDef def{
        nullptr,
        u"SELECT DB_NAME() AS ASSEMBLY_CATALOG, USER_NAME(a.principal_id) AS ASSEMBLY_SCHEMA, a.name AS ASSEMBLY_NAME, "
        u"a.assembly_id AS ASSEMBLY_ID, a.permission_set_desc AS PERMISSION_SET, "
        u"CAST(ASSEMBLYPROPERTY(a.name, 'VersionMajor') AS nvarchar(10)) + N'.' + "
        u"CAST(ASSEMBLYPROPERTY(a.name, 'VersionMinor') AS nvarchar(10)) AS VERSION FROM sys.assemblies a",
        {u"ASSEMBLY_CATALOG", u"ASSEMBLY_SCHEMA", u"ASSEMBLY_NAME", u"ASSEMBLY_ID"}};
    return QueryRowset(s, def, c, r, cols.size(), out);
}

HRESULT AssemblyDependencies(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols,
                             TCatalogRows& out)
{
    cols = {TextColumn(u"ASSEMBLY_CATALOG"), TextColumn(u"ASSEMBLY_SCHEMA"), IntColumn(u"ASSEMBLY_ID"),
            IntColumn(u"REFERENCED_ASSEMBLY_ID")};
    static const TQueryRowsetDef def{
        nullptr,
        u"SELECT DB_NAME() AS ASSEMBLY_CATALOG, USER_NAME(a.principal_id) AS ASSEMBLY_SCHEMA, "
        u"d.assembly_id AS ASSEMBLY_ID, d.referenced_assembly_id AS REFERENCED_ASSEMBLY_ID "
        u"FROM sys.assembly_references d JOIN sys.assemblies a ON a.assembly_id = d.assembly_id",
        {u"ASSEMBLY_CATALOG", u"ASSEMBLY_SCHEMA", u"ASSEMBLY_ID", u"REFERENCED_ASSEMBLY_ID"}};
    return QueryRowset(s, def, c, r, cols.size(), out);
}

HRESULT UserTypes(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols, TCatalogRows& out)
{
    cols = {TextColumn(u"UDT_CATALOG"), TextColumn(u"UDT_SCHEMA"), TextColumn(u"UDT_NAME"),
            TextColumn(u"UDT_ASSEMBLY_TYPENAME", 4000)};
    static const TQueryRowsetDef def{
        nullptr,
        u"SELECT DB_NAME() AS UDT_CATALOG, SCHEMA_NAME(t.schema_id) AS UDT_SCHEMA, t.name AS UDT_NAME, "
        u"t.assembly_qualified_name AS UDT_ASSEMBLY_TYPENAME FROM sys.assembly_types t",
        {u"UDT_CATALOG", u"UDT_SCHEMA", u"UDT_NAME"}};
    return QueryRowset(s, def, c, r, cols.size(), out);
}

HRESULT XmlCollections(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols,
                       TCatalogRows& out)
{
    cols = {TextColumn(u"SCHEMACOLLECTION_CATALOGNAME"), TextColumn(u"SCHEMACOLLECTION_SCHEMANAME"),
            TextColumn(u"SCHEMACOLLECTIONNAME"), TextColumn(u"TARGETNAMESPACEURI", 4000),
            LongTextColumn(u"SCHEMACONTENT")};
    static const TQueryRowsetDef def{
        nullptr,
        u"SELECT DB_NAME() AS SCHEMACOLLECTION_CATALOGNAME, SCHEMA_NAME(x.schema_id) AS SCHEMACOLLECTION_SCHEMANAME, "
        u"x.name AS SCHEMACOLLECTIONNAME, n.name AS TARGETNAMESPACEURI, "
        u"CAST(XML_SCHEMA_NAMESPACE(SCHEMA_NAME(x.schema_id), x.name, n.name) AS nvarchar(max)) AS SCHEMACONTENT "
        u"FROM sys.xml_schema_collections x "
        u"JOIN sys.xml_schema_namespaces n ON n.xml_collection_id = x.xml_collection_id "
        u"WHERE x.xml_collection_id > 1",
        {u"SCHEMACOLLECTION_CATALOGNAME", u"SCHEMACOLLECTION_SCHEMANAME", u"SCHEMACOLLECTIONNAME",
         u"TARGETNAMESPACEURI"}};
    return QueryRowset(s, def, c, r, cols.size(), out);
}

HRESULT TableTypes(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols,
                   TCatalogRows& out)
{
    cols = {TextColumn(u"TABLE_TYPE_CATALOG"), TextColumn(u"TABLE_TYPE_SCHEMA"), TextColumn(u"TABLE_TYPE_NAME"),
            IntColumn(u"TABLE_TYPE_GUID", TBackendType::Guid), TextColumn(u"DESCRIPTION"),
            IntColumn(u"TABLE_TYPE_PROPID"), IntColumn(u"DATE_CREATED", TBackendType::Timestamp),
            IntColumn(u"DATE_MODIFIED", TBackendType::Timestamp)};
    // A table type is a composite type of its own on PostgreSQL (not a
    // table's row type).
    static const String pg =
        String(u"SELECT n.nspname AS TABLE_TYPE_CATALOG, 'dbo' AS TABLE_TYPE_SCHEMA, t.typname AS TABLE_TYPE_NAME, "
               u"CAST(NULL AS varchar(36)) AS TABLE_TYPE_GUID, CAST(NULL AS varchar(128)) AS DESCRIPTION, "
               u"CAST(NULL AS int) AS TABLE_TYPE_PROPID, CAST(NULL AS timestamp) AS DATE_CREATED, "
               u"CAST(NULL AS timestamp) AS DATE_MODIFIED FROM pg_type t "
               u"JOIN pg_class k ON k.oid = t.typrelid AND k.relkind = 'c' "
               u"JOIN pg_namespace n ON n.oid = t.typnamespace WHERE ") +
        PgUserSchemas;
    static const TQueryRowsetDef def{
        pg.c_str(),
        u"SELECT DB_NAME() AS TABLE_TYPE_CATALOG, SCHEMA_NAME(tt.schema_id) AS TABLE_TYPE_SCHEMA, "
        u"tt.name AS TABLE_TYPE_NAME, CAST(NULL AS uniqueidentifier) AS TABLE_TYPE_GUID, "
        u"CAST(NULL AS nvarchar(128)) AS DESCRIPTION, CAST(NULL AS int) AS TABLE_TYPE_PROPID, "
        u"o.create_date AS DATE_CREATED, o.modify_date AS DATE_MODIFIED FROM sys.table_types tt "
        u"JOIN sys.objects o ON o.object_id = tt.type_table_object_id",
        {u"TABLE_TYPE_CATALOG", u"TABLE_TYPE_SCHEMA", u"TABLE_TYPE_NAME"}};
    return QueryRowset(s, def, c, r, cols.size(), out);
}

HRESULT TableTypePrimaryKeys(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols,
                             TCatalogRows& out)
{
    cols = {TextColumn(u"TABLE_TYPE_CATALOG"), TextColumn(u"TABLE_TYPE_SCHEMA"), TextColumn(u"TABLE_TYPE_NAME"),
            TextColumn(u"COLUMN_NAME"),        IntColumn(u"COLUMN_GUID", TBackendType::Guid),
            IntColumn(u"COLUMN_PROPID"),       IntColumn(u"ORDINAL"),           TextColumn(u"PK_NAME")};
    // PostgreSQL's composite types have no keys.
    static const TQueryRowsetDef def{
        nullptr,
        u"SELECT DB_NAME() AS TABLE_TYPE_CATALOG, SCHEMA_NAME(tt.schema_id) AS TABLE_TYPE_SCHEMA, "
        u"tt.name AS TABLE_TYPE_NAME, c.name AS COLUMN_NAME, CAST(NULL AS uniqueidentifier) AS COLUMN_GUID, "
        u"CAST(NULL AS int) AS COLUMN_PROPID, CAST(ic.key_ordinal AS int) AS ORDINAL, k.name AS PK_NAME "
        u"FROM sys.table_types tt "
        u"JOIN sys.key_constraints k ON k.parent_object_id = tt.type_table_object_id AND k.type = 'PK' "
        u"JOIN sys.index_columns ic ON ic.object_id = k.parent_object_id AND ic.index_id = k.unique_index_id "
        u"JOIN sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id",
        {u"TABLE_TYPE_CATALOG", u"TABLE_TYPE_SCHEMA", u"TABLE_TYPE_NAME"}};
    return QueryRowset(s, def, c, r, cols.size(), out);
}

HRESULT TableTypeColumns(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols,
                         TCatalogRows& out)
{
    cols = {TextColumn(u"TABLE_TYPE_CATALOG"), TextColumn(u"TABLE_TYPE_SCHEMA"), TextColumn(u"TABLE_TYPE_NAME"),
            TextColumn(u"COLUMN_NAME"),        IntColumn(u"COLUMN_GUID", TBackendType::Guid),
            IntColumn(u"COLUMN_PROPID"),       IntColumn(u"ORDINAL_POSITION"), BoolColumn(u"COLUMN_HASDEFAULT"),
            TextColumn(u"COLUMN_DEFAULT", 4000), BoolColumn(u"IS_NULLABLE"), IntColumn(u"DATA_TYPE", TBackendType::Int16),
            IntColumn(u"CHARACTER_MAXIMUM_LENGTH"), IntColumn(u"NUMERIC_PRECISION", TBackendType::Int16),
            IntColumn(u"NUMERIC_SCALE", TBackendType::Int16), TextColumn(u"TYPE_NAME")};
    static const String pg =
        String(u"SELECT n.nspname AS TABLE_TYPE_CATALOG, 'dbo' AS TABLE_TYPE_SCHEMA, t.typname AS TABLE_TYPE_NAME, "
               u"a.attname AS COLUMN_NAME, CAST(NULL AS varchar(36)) AS COLUMN_GUID, CAST(NULL AS int) AS COLUMN_PROPID, "
               u"CAST(a.attnum AS int) AS ORDINAL_POSITION, false AS COLUMN_HASDEFAULT, "
               u"CAST(NULL AS varchar(4000)) AS COLUMN_DEFAULT, NOT a.attnotnull AS IS_NULLABLE, ") +
        KVX_SCHEMA_DATA_TYPE(u"format_type(a.atttypid, NULL)") +
        u" AS DATA_TYPE, CAST(CASE WHEN a.atttypmod > 4 AND a.atttypid IN (1042, 1043) THEN a.atttypmod - 4 END AS int) "
        u"AS CHARACTER_MAXIMUM_LENGTH, CAST(NULL AS smallint) AS NUMERIC_PRECISION, "
        u"CAST(NULL AS smallint) AS NUMERIC_SCALE, format_type(a.atttypid, a.atttypmod) AS TYPE_NAME "
        u"FROM pg_type t JOIN pg_class k ON k.oid = t.typrelid AND k.relkind = 'c' "
        u"JOIN pg_namespace n ON n.oid = t.typnamespace "
        u"JOIN pg_attribute a ON a.attrelid = k.oid AND a.attnum > 0 AND NOT a.attisdropped WHERE " +
        PgUserSchemas;
    static const String ms =
        String(u"SELECT DB_NAME() AS TABLE_TYPE_CATALOG, SCHEMA_NAME(tt.schema_id) AS TABLE_TYPE_SCHEMA, "
               u"tt.name AS TABLE_TYPE_NAME, c.name AS COLUMN_NAME, CAST(NULL AS uniqueidentifier) AS COLUMN_GUID, "
               u"CAST(NULL AS int) AS COLUMN_PROPID, c.column_id AS ORDINAL_POSITION, "
               u"CAST(CASE WHEN c.default_object_id <> 0 THEN 1 ELSE 0 END AS bit) AS COLUMN_HASDEFAULT, "
               u"OBJECT_DEFINITION(c.default_object_id) AS COLUMN_DEFAULT, c.is_nullable AS IS_NULLABLE, ") +
        KVX_SCHEMA_DATA_TYPE(u"TYPE_NAME(c.user_type_id)") +
        u" AS DATA_TYPE, CAST(CASE WHEN TYPE_NAME(c.system_type_id) IN ('nvarchar', 'nchar') AND c.max_length > 0 "
        u"THEN c.max_length / 2 WHEN c.max_length > 0 THEN c.max_length END AS int) AS CHARACTER_MAXIMUM_LENGTH, "
        u"CAST(c.precision AS smallint) AS NUMERIC_PRECISION, CAST(c.scale AS smallint) AS NUMERIC_SCALE, "
        u"TYPE_NAME(c.user_type_id) AS TYPE_NAME FROM sys.table_types tt "
        u"JOIN sys.columns c ON c.object_id = tt.type_table_object_id";
    static const TQueryRowsetDef def{
        pg.c_str(), ms.c_str(), {u"TABLE_TYPE_CATALOG", u"TABLE_TYPE_SCHEMA", u"TABLE_TYPE_NAME", u"COLUMN_NAME"}};
    return QueryRowset(s, def, c, r, cols.size(), out);
}

// The tables with the columns of TABLES_INFO.
HRESULT TablesInfo(TSessionState& s, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols,
                   TCatalogRows& out)
{
    std::vector<TBackendColumn> tableCols;
    TCatalogRows tables;
    HRESULT hr = Tables(s, c, r, tableCols, tables);
    if (FAILED(hr))
        return hr;
    cols = {TextColumn(u"TABLE_CATALOG"), TextColumn(u"TABLE_SCHEMA"), TextColumn(u"TABLE_NAME"),
            TextColumn(u"TABLE_TYPE"), IntColumn(u"TABLE_GUID", TBackendType::Guid), BoolColumn(u"BOOKMARKS"),
            IntColumn(u"BOOKMARK_TYPE"), IntColumn(u"BOOKMARK_DATATYPE", TBackendType::Int16),
            IntColumn(u"BOOKMARK_MAXIMUM_LENGTH"), IntColumn(u"BOOKMARK_INFORMATION"),
            IntColumn(u"TABLE_VERSION", TBackendType::Int64), IntColumn(u"CARDINALITY", TBackendType::Int64),
            TextColumn(u"DESCRIPTION"), IntColumn(u"TABLE_PROPID")};
    for (auto& row : tables.Rows) {
        std::vector<TBackendValue> o(cols.size());
        for (std::size_t i = 0; i < 4; ++i)
            o[i] = At(row, i);
        o[5] = true;
        o[6] = Int64(1);                // DBPROPVAL_BMK_NUMERIC
        o[7] = Int64(DBTYPE_UI4);
        o[8] = Int64(4);
        o[12] = At(row, 5);
        out.Rows.push_back(std::move(o));
    }
    return S_OK;
}

// The server's types as SQL Server names them, the same on every road:
// consumers ask with SQL Server's names whatever answers underneath.
HRESULT ProviderTypes(TSessionState&, ULONG c, const VARIANT r[], std::vector<TBackendColumn>& cols,
                      TCatalogRows& out)
{
    cols = {TextColumn(u"TYPE_NAME"),       IntColumn(u"DATA_TYPE", TBackendType::Int16),
            IntColumn(u"COLUMN_SIZE"),      TextColumn(u"LITERAL_PREFIX"),
            TextColumn(u"LITERAL_SUFFIX"),  TextColumn(u"CREATE_PARAMS"),
            BoolColumn(u"IS_NULLABLE"),     BoolColumn(u"CASE_SENSITIVE"),
            IntColumn(u"SEARCHABLE"),       BoolColumn(u"UNSIGNED_ATTRIBUTE"),
            BoolColumn(u"FIXED_PREC_SCALE"), BoolColumn(u"AUTO_UNIQUE_VALUE"),
            TextColumn(u"LOCAL_TYPE_NAME"), IntColumn(u"MINIMUM_SCALE", TBackendType::Int16),
            IntColumn(u"MAXIMUM_SCALE", TBackendType::Int16), IntColumn(u"GUID", TBackendType::Guid),
            TextColumn(u"TYPELIB"),         TextColumn(u"VERSION"),
            BoolColumn(u"IS_LONG"),         BoolColumn(u"BEST_MATCH"),
            BoolColumn(u"IS_FIXEDLENGTH")};
    struct TTypeRow {
        const char16_t* Name;
        DBTYPE Type;
        Int64 Size;
        const char16_t* Prefix;
        const char16_t* Params;
        bool Long;
        bool Fixed;
    };
    static const TTypeRow types[] = {
        {u"int", DBTYPE_I4, 10, nullptr, nullptr, false, true},
        {u"bigint", DBTYPE_I8, 19, nullptr, nullptr, false, true},
        {u"smallint", DBTYPE_I2, 5, nullptr, nullptr, false, true},
        {u"tinyint", DBTYPE_UI1, 3, nullptr, nullptr, false, true},
        {u"bit", DBTYPE_BOOL, 1, nullptr, nullptr, false, true},
        {u"float", DBTYPE_R8, 15, nullptr, nullptr, false, true},
        {u"real", DBTYPE_R4, 7, nullptr, nullptr, false, true},
        {u"decimal", DBTYPE_NUMERIC, 38, nullptr, u"precision,scale", false, true},
        {u"numeric", DBTYPE_NUMERIC, 38, nullptr, u"precision,scale", false, true},
        {u"money", DBTYPE_CY, 19, u"$", nullptr, false, true},
        {u"smallmoney", DBTYPE_CY, 10, u"$", nullptr, false, true},
        {u"char", DBTYPE_STR, 8000, u"'", u"length", false, true},
        {u"varchar", DBTYPE_STR, 8000, u"'", u"max length", false, false},
        {u"text", DBTYPE_STR, 2147483647, u"'", nullptr, true, false},
        {u"nchar", DBTYPE_WSTR, 4000, u"N'", u"length", false, true},
        {u"nvarchar", DBTYPE_WSTR, 4000, u"N'", u"max length", false, false},
        {u"ntext", DBTYPE_WSTR, 1073741823, u"N'", nullptr, true, false},
        {u"binary", DBTYPE_BYTES, 8000, u"0x", u"length", false, true},
        {u"varbinary", DBTYPE_BYTES, 8000, u"0x", u"max length", false, false},
        {u"image", DBTYPE_BYTES, 2147483647, u"0x", nullptr, true, false},
        {u"datetime", DBTYPE_DBTIMESTAMP, 23, u"'", nullptr, false, true},
        {u"smalldatetime", DBTYPE_DBTIMESTAMP, 16, u"'", nullptr, false, true},
        {u"datetime2", DBTYPE_DBTIMESTAMP, 27, u"'", u"scale", false, true},
        {u"date", DBTYPE_DBDATE, 10, u"'", nullptr, false, true},
        {u"time", DBTYPE_DBTIME2, 16, u"'", u"scale", false, true},
        {u"uniqueidentifier", DBTYPE_GUID, 16, u"'", nullptr, false, true},
        {u"sql_variant", DBTYPE_VARIANT, 8016, nullptr, nullptr, false, false},
        {u"xml", DBTYPE_WSTR, 1073741823, u"N'", nullptr, true, false},
    };
    std::optional<Int64> onlyType;
    if (c > 0 && r && (r[0].vt == VT_I2 || r[0].vt == VT_UI2))
        onlyType = r[0].vt == VT_I2 ? Int64(r[0].iVal) : Int64(r[0].uiVal);
    for (const TTypeRow& t : types) {
        if (onlyType && *onlyType != Int64(t.Type))
            continue;
        std::vector<TBackendValue> o(cols.size());
        const bool text = t.Type == DBTYPE_STR || t.Type == DBTYPE_WSTR;
        o[0] = String(t.Name);
        o[1] = Int64(t.Type);
        o[2] = t.Size;
        if (t.Prefix) {
            o[3] = String(t.Prefix);
            o[4] = String(SameText(t.Prefix, u"0x") || SameText(t.Prefix, u"$") ? u"" : u"'");
        }
        if (t.Params)
            o[5] = String(t.Params);
        o[6] = true;
        o[7] = false;
        o[8] = Int64(t.Long ? 2 : 4);  // DB_LIKE_ONLY for long values, DB_SEARCHABLE otherwise
        o[9] = !(text || t.Type == DBTYPE_BYTES || t.Type == DBTYPE_GUID || t.Type == DBTYPE_VARIANT)
                   ? TBackendValue(t.Type == DBTYPE_UI1)
                   : TBackendValue();
        o[10] = t.Type == DBTYPE_CY;
        o[11] = false;
        o[12] = String(t.Name);
        o[18] = t.Long;
        o[19] = true;
        o[20] = t.Fixed;
        out.Rows.push_back(std::move(o));
    }
    return S_OK;
}

struct TSchemaEntry {
    GUID Schema;
    HRESULT (*Build)(TSessionState&, ULONG, const VARIANT[], std::vector<TBackendColumn>&, TCatalogRows&);
};

const TSchemaEntry Schemas[] = {
    {DBSCHEMA_TABLES, Tables},         {DBSCHEMA_COLUMNS, Columns},
    {DBSCHEMA_PROCEDURE_PARAMETERS, ProcedureParameters}, {DBSCHEMA_PROCEDURES, Procedures},
    {DBSCHEMA_INDEXES, Indexes},       {DBSCHEMA_PRIMARY_KEYS, PrimaryKeys},
    {DBSCHEMA_CATALOGS, Catalogs},
    {DBSCHEMA_COLUMN_PRIVILEGES, ColumnPrivileges}, {DBSCHEMA_TABLE_PRIVILEGES, TablePrivileges},
    {DBSCHEMA_FOREIGN_KEYS, ForeignKeys}, {DBSCHEMA_TABLE_CONSTRAINTS, TableConstraints},
    {DBSCHEMA_CHECK_CONSTRAINTS, CheckConstraints}, {DBSCHEMA_CHECK_CONSTRAINTS_BY_TABLE, CheckConstraintsByTable},
    {DBSCHEMA_CONSTRAINT_COLUMN_USAGE, ConstraintColumnUsage}, {DBSCHEMA_KEY_COLUMN_USAGE, KeyColumnUsage},
    {DBSCHEMA_SCHEMATA, Schemata}, {DBSCHEMA_STATISTICS, Statistics},
    {DBSCHEMA_TABLE_STATISTICS, TableStatistics}, {DBSCHEMA_LINKEDSERVERS, LinkedServers},
    {DBSCHEMA_SQL_ASSEMBLIES, Assemblies}, {DBSCHEMA_SQL_ASSEMBLY_DEPENDENCIES, AssemblyDependencies},
    {DBSCHEMA_SQL_USER_TYPES, UserTypes}, {DBSCHEMA_XML_COLLECTIONS, XmlCollections},
    {DBSCHEMA_SQL_TABLE_TYPES, TableTypes}, {DBSCHEMA_SQL_TABLE_TYPE_PRIMARY_KEYS, TableTypePrimaryKeys},
    {DBSCHEMA_SQL_TABLE_TYPE_COLUMNS, TableTypeColumns}, {DBSCHEMA_TABLES_INFO, TablesInfo},
    {DBSCHEMA_PROVIDER_TYPES, ProviderTypes},
};

}  // namespace

std::vector<GUID> SupportedSchemas()
{
    std::vector<GUID> r;
    for (const TSchemaEntry& e : Schemas)
        r.push_back(e.Schema);
    return r;
}

HRESULT SchemaRowset(TSessionState& session, REFGUID schema, ULONG cRestrictions, const VARIANT rgRestrictions[],
                     ComPtr<IUnknown>& rowset)
{
    for (const TSchemaEntry& e : Schemas) {
        if (e.Schema != schema)
            continue;
        std::vector<TBackendColumn> cols;
        TCatalogRows rows;
        try {
            HRESULT hr = e.Build(session, cRestrictions, rgRestrictions, cols, rows);
            if (FAILED(hr))
                return hr;
        } catch (const EBackendError& err) {
            return ReportBackendError(err, IID_IDBSchemaRowset);
        }
        rowset = CreateFixedRowset(std::move(cols), std::move(rows.Rows), {});
        return S_OK;
    }
    return E_INVALIDARG;
}

namespace {

// ---------------------------------------------------------------------------
class TSession final : public TComObject<ISessionProperties, IDBCreateCommand, IDBSchemaRowset, IOpenRowset,
                                         ITransactionLocal> {
public:
    TSession(std::shared_ptr<TSessionState> state, ComPtr<IUnknown> dataSource)
        : FState(std::move(state)), FDataSource(std::move(dataSource)), FProps(SessionProperties())
    {
        FProps.OnWrite = [](const GUID& set, DBPROPID id, const Variant& v) {
            return !(set == DBPROPSET_SESSION && id == DBPROP_SESS_AUTOCOMMITISOLEVELS) ||
                   IsolationName(static_cast<ISOLEVEL>(v.AsInteger()), false);
        };
    }
    ~TSession() override
    {
        if (FState->InTransaction) {
            try {
                FState->Backend->EndTransaction(false);
                FState->Backend->SetAutoCommit(true);
            } catch (const EBackendError&) {
            }
        }
    }

    HRESULT GetProperties(ULONG c, const DBPROPIDSET ids[], ULONG* pc, DBPROPSET** sets) override
    {
        return FProps.GetProperties(c, ids, pc, sets);
    }
    // The autocommit level is the session's from now on: outside a
    // transaction at once, else once the transaction ends.
    HRESULT SetProperties(ULONG c, DBPROPSET sets[]) override
    {
        const HRESULT hr = FProps.SetProperties(c, sets);
        if (FAILED(hr))
            return hr;
        const ISOLEVEL was = FAutoLevel;
        FAutoLevel = static_cast<ISOLEVEL>(
            FProps.Get(DBPROPSET_SESSION, DBPROP_SESS_AUTOCOMMITISOLEVELS, Variant(Integer(FAutoLevel))).AsInteger());
        if (FAutoLevel == FSessionLevel || FState->InTransaction)
            return hr;
        try {
            SetSessionLevel(FAutoLevel);
        } catch (const EBackendError& e) {
            FAutoLevel = was;
            FProps.Put(DBPROPSET_SESSION, DBPROP_SESS_AUTOCOMMITISOLEVELS, Variant(Integer(was)));
            return ReportBackendError(e, IID_ISessionProperties);
        }
        return hr;
    }

    HRESULT CreateCommand(IUnknown* pUnkOuter, REFIID riid, IUnknown** ppCommand) override
    {
        if (!ppCommand)
            return E_INVALIDARG;
        *ppCommand = nullptr;
        if (pUnkOuter)
            return DB_E_NOAGGREGATION;
        ComPtr<IUnknown> cmd = OleDbProvider::CreateCommand(FState, Unknown());
        return cmd->QueryInterface(riid, reinterpret_cast<void**>(ppCommand));
    }

    HRESULT GetRowset(IUnknown* pUnkOuter, REFGUID rguidSchema, ULONG cRestrictions, const VARIANT rgRestrictions[],
                      REFIID riid, ULONG, DBPROPSET[], IUnknown** ppRowset) override
    {
        if (!ppRowset)
            return E_INVALIDARG;
        *ppRowset = nullptr;
        if (pUnkOuter)
            return DB_E_NOAGGREGATION;
        if (cRestrictions && !rgRestrictions)
            return E_INVALIDARG;
        ComPtr<IUnknown> rs;
        HRESULT hr = SchemaRowset(*FState, rguidSchema, cRestrictions, rgRestrictions, rs);
        if (FAILED(hr))
            return hr;
        return rs->QueryInterface(riid, reinterpret_cast<void**>(ppRowset));
    }

    HRESULT GetSchemas(ULONG* pcSchemas, GUID** prgSchemas, ULONG** prgRestrictionSupport) override
    {
        if (!pcSchemas || !prgSchemas)
            return E_INVALIDARG;
        std::vector<GUID> all = SupportedSchemas();
        *pcSchemas = static_cast<ULONG>(all.size());
        *prgSchemas = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID) * all.size()));
        std::copy(all.begin(), all.end(), *prgSchemas);
        if (prgRestrictionSupport) {
            *prgRestrictionSupport = static_cast<ULONG*>(CoTaskMemAlloc(sizeof(ULONG) * all.size()));
            for (std::size_t i = 0; i < all.size(); ++i)
                (*prgRestrictionSupport)[i] = 0x1F;
        }
        return S_OK;
    }

    // IOpenRowset: the whole of one table.
    HRESULT OpenRowset(IUnknown* pUnkOuter, DBID* pTableID, DBID* pIndexID, REFIID riid, ULONG cPropertySets,
                       DBPROPSET rgPropertySets[], IUnknown** ppRowset) override
    {
        if (ppRowset)
            *ppRowset = nullptr;
        if (pUnkOuter)
            return DB_E_NOAGGREGATION;
        if (!pTableID && !pIndexID)
            return E_INVALIDARG;
        if (pIndexID)
            return DB_E_NOINDEX_ID;
        if (pTableID->eKind == DBKIND_GUID_NAME && pTableID->uGuid.guid == CLSID_ROWSET_TVP)
            return OpenTableType(*pTableID, riid, ppRowset);
        if (pTableID->eKind != DBKIND_NAME || !pTableID->uName.pwszName || !*pTableID->uName.pwszName)
            return DB_E_NOTABLE;
        String name = pTableID->uName.pwszName;
        ComPtr<ICommandText> cmd = OleDbProvider::CreateCommand(FState, Unknown(), name).As<ICommandText>();
        HRESULT hr = S_OK;
        if (cPropertySets) {
            ComPtr<ICommandProperties> props = cmd.As<ICommandProperties>();
            hr = props->SetProperties(cPropertySets, rgPropertySets);
            if (FAILED(hr))
                return hr;
        }
        cmd->SetCommandText(DBGUID_DEFAULT, (u"SELECT * FROM " + name).c_str());
        if (!ppRowset)
            return S_OK;
        return cmd->Execute(nullptr, riid, nullptr, nullptr, ppRowset);
    }

    // An empty row set of a table type for a table-valued parameter: the
    // consumer fills it (IRowsetChange) and binds it to a command, which
    // sends its rows. Nothing of it reaches the server before that.
    HRESULT OpenTableType(const DBID& id, REFIID riid, IUnknown** ppRowset)
    {
        if (!id.uName.pwszName || !*id.uName.pwszName)
            return DB_E_NOTABLE;
        const String type = id.uName.pwszName;
        std::vector<TBackendColumn> columns;
        try {
            auto st = FState->Backend->CreateStatement();
            st->Execute(TableTypeQuery(type, FState->PostgreSQL), nullptr);
            while (st->GetColumns().empty() && st->NextResult()) {
            }
            columns = st->GetColumns();
            st->CloseResults();
        } catch (const EBackendError& e) {
            return ReportBackendError(e, IID_IOpenRowset);
        }
        if (columns.empty())
            return ReportProviderError(DB_E_NOTABLE, u"The table type " + type + u" has no columns.", IID_IOpenRowset);
        for (TBackendColumn& c : columns) {
            // Only the server's own values (identities) cannot be given.
            c.ReadOnly = c.AutoIncrement;
            c.BaseCatalog.clear();
            c.BaseSchema.clear();
            c.BaseTable.clear();
            c.BaseColumn.clear();
        }
        TRowsetOptions o;
        o.KeepAll = o.Updatable = o.Deferred = o.LocalOnly = true;
        o.TableTypeName = type;
        o.Properties = {{DBPROP_IRowsetChange, Variant(true)}, {DBPROP_IRowsetUpdate, Variant(true)}};
        if (!ppRowset)
            return S_OK;
        ComPtr<IUnknown> rs = CreateFixedRowset(std::move(columns), {}, std::move(o));
        return rs->QueryInterface(riid, reinterpret_cast<void**>(ppRowset));
    }

    // ITransactionLocal -----------------------------------------------------------
    HRESULT Commit(BOOL fRetaining, DWORD, DWORD) override
    {
        if (!FState->InTransaction)
            return XACT_E_NOTRANSACTION;
        try {
            FState->Backend->EndTransaction(true);
        } catch (const EBackendError& e) {
            EndLocal(fRetaining);
            HRESULT hr = ReportBackendError(e, IID_ITransactionLocal);
            return hr == DB_E_ERRORSINCOMMAND ? XACT_E_COMMITFAILED : hr;
        }
        return EndLocal(fRetaining);
    }
    HRESULT Abort(BOID*, BOOL fRetaining, BOOL fAsync) override
    {
        if (fAsync)
            return XACT_E_NOTSUPPORTED;
        if (!FState->InTransaction)
            return XACT_E_NOTRANSACTION;
        try {
            FState->Backend->EndTransaction(false);
        } catch (const EBackendError& e) {
            EndLocal(fRetaining);
            return ReportBackendError(e, IID_ITransactionLocal);
        }
        return EndLocal(fRetaining);
    }
    HRESULT GetTransactionInfo(XACTTRANSINFO* pinfo) override
    {
        if (!pinfo)
            return E_INVALIDARG;
        if (!FState->InTransaction)
            return XACT_E_NOTRANSACTION;
        std::memset(pinfo, 0, sizeof *pinfo);
        pinfo->isoLevel = FIsolation;
        return S_OK;
    }
    HRESULT GetOptionsObject(ITransactionOptions** pp) override
    {
        if (pp)
            *pp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT StartTransaction(ISOLEVEL isoLevel, ULONG, ITransactionOptions*, ULONG* pulTransactionLevel) override
    {
        if (FState->InTransaction)
            return XACT_E_XTIONEXISTS;
        // Unspecified: the level statements run at now, the session's.
        const ISOLEVEL level = isoLevel == ISOLATIONLEVEL_UNSPECIFIED ? FSessionLevel : isoLevel;
        const char16_t* name = IsolationName(level, FState->PostgreSQL);
        if (!name)
            return XACT_E_ISOLATIONLEVEL;
        try {
            FState->Backend->SetAutoCommit(false);
            if (level != FSessionLevel) {
                FState->Backend->CreateStatement()->Execute(String(u"SET TRANSACTION ISOLATION LEVEL ") + name,
                                                            nullptr);
                // SQL Server keeps it for the rest of the session;
                // PostgreSQL's lasts for the transaction only.
                if (!FState->PostgreSQL)
                    FSessionLevel = level;
            }
        } catch (const EBackendError& e) {
            return ReportBackendError(e, IID_ITransactionLocal);
        }
        FState->InTransaction = true;
        FIsolation = level;
        if (pulTransactionLevel)
            *pulTransactionLevel = 1;
        return S_OK;
    }

protected:
    void* QueryOther(REFIID riid) override
    {
        if (riid == IID_ITransaction)
            return static_cast<ITransaction*>(static_cast<ITransactionLocal*>(this));
        return nullptr;
    }

private:
    static constexpr HRESULT DB_E_NOINDEX_ID = MakeHResult(0x80040E35);
    static constexpr HRESULT XACT_E_NOTSUPPORTED = MakeHResult(0x8004D00F);
    static constexpr HRESULT XACT_E_ISOLATIONLEVEL = MakeHResult(0x8004D008);

    HRESULT EndLocal(BOOL retaining)
    {
        if (retaining)
            return S_OK;  // a new transaction starts at once
        FState->InTransaction = false;
        try {
            FState->Backend->SetAutoCommit(true);
            // The statements after the transaction run at the autocommit
            // level again (also one set while the transaction ran).
            if (FSessionLevel != FAutoLevel)
                SetSessionLevel(FAutoLevel);
        } catch (const EBackendError& e) {
            return ReportBackendError(e, IID_ITransactionLocal);
        }
        return S_OK;
    }

    // The server's name of an isolation level; null for one it has not.
    // PostgreSQL's REPEATABLE READ is a snapshot of the transaction's start.
    static const char16_t* IsolationName(ISOLEVEL level, bool postgreSQL)
    {
        switch (level) {
        case ISOLATIONLEVEL_READUNCOMMITTED:
            return u"READ UNCOMMITTED";
        case ISOLATIONLEVEL_READCOMMITTED:
            return u"READ COMMITTED";
        case ISOLATIONLEVEL_REPEATABLEREAD:
            return u"REPEATABLE READ";
        case ISOLATIONLEVEL_SERIALIZABLE:
            return u"SERIALIZABLE";
        case ISOLATIONLEVEL_SNAPSHOT:
            return postgreSQL ? u"REPEATABLE READ" : u"SNAPSHOT";
        default:
            return nullptr;
        }
    }

    // Makes level the one statements outside a transaction run at.
    void SetSessionLevel(ISOLEVEL level)
    {
        const char16_t* name = IsolationName(level, FState->PostgreSQL);
        assert(name);
        FState->Backend->CreateStatement()->Execute(
            String(FState->PostgreSQL ? u"SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL "
                                      : u"SET TRANSACTION ISOLATION LEVEL ") +
                name,
            nullptr);
        FSessionLevel = level;
    }

    std::shared_ptr<TSessionState> FState;
    ComPtr<IUnknown> FDataSource;
    TPropertyBag FProps;
    ISOLEVEL FIsolation = ISOLATIONLEVEL_READCOMMITTED;
    // The level asked for statements outside transactions
    // (DBPROP_SESS_AUTOCOMMITISOLEVELS), and the one they run at now.
    ISOLEVEL FAutoLevel = ISOLATIONLEVEL_READCOMMITTED;
    ISOLEVEL FSessionLevel = ISOLATIONLEVEL_READCOMMITTED;
};

// ---------------------------------------------------------------------------
class TDataSource final : public TComObject<IDBInitialize, IDBProperties, IDBCreateSession> {
public:
    explicit TDataSource(TBackendFactory factory) : FFactory(std::move(factory)), FProps(DataSourceProperties())
    {
        FProps.OnRead = [this](const GUID& set, DBPROPID id, Variant& v) { return Read(set, id, v); };
        FProps.OnWrite = [this](const GUID& set, DBPROPID id, const Variant& v) { return Write(set, id, v); };
    }

    HRESULT Initialize() override
    {
        if (FFirst)
            return DB_E_ALREADYINITIALIZED;
        // Settings the driver cannot honour fail while the target is made.
        TBackendTarget target;
        try {
            target = Target();
            auto backend = FFactory(target);
            backend->Connect(target.ConnectionString,
                             static_cast<Cardinal>(FProps.Get(DBPROPSET_DBINIT, DBPROP_INIT_TIMEOUT, Variant(15)).AsInteger()));
            FFirst = std::make_shared<TSessionState>();
            FFirst->Backend = std::move(backend);
            // The server that answered decides, whatever the target named
            // (a factory may send a connection elsewhere).
            FFirst->PostgreSQL =
                target.PostgreSQL || FFirst->Backend->GetServerKind() == TServerKind::PostgreSQL;
        } catch (const EBackendError& e) {
            FFirst.reset();
            return ReportBackendError(e, IID_IDBInitialize);
        }
        return S_OK;
    }

    HRESULT Uninitialize() override
    {
        if (FFirst && FFirst.use_count() > 1)
            return DB_E_OBJECTOPEN;  // a session still uses the connection
        FFirst.reset();
        FSessions = 0;
        return S_OK;
    }

    HRESULT GetProperties(ULONG c, const DBPROPIDSET ids[], ULONG* pc, DBPROPSET** sets) override
    {
        return FProps.GetProperties(c, ids, pc, sets);
    }
    HRESULT GetPropertyInfo(ULONG, const DBPROPIDSET[], ULONG* pcSets, DBPROPINFOSET** prgSets,
                            OLECHAR** ppDescBuffer) override
    {
        if (pcSets)
            *pcSets = 0;
        if (prgSets)
            *prgSets = nullptr;
        if (ppDescBuffer)
            *ppDescBuffer = nullptr;
        return E_NOTIMPL;
    }
    HRESULT SetProperties(ULONG c, DBPROPSET sets[]) override { return FProps.SetProperties(c, sets, FFirst != nullptr); }

    HRESULT CreateSession(IUnknown* pUnkOuter, REFIID riid, IUnknown** ppDBSession) override
    {
        if (!ppDBSession)
            return E_INVALIDARG;
        *ppDBSession = nullptr;
        if (pUnkOuter)
            return DB_E_NOAGGREGATION;
        if (!FFirst)
            return E_UNEXPECTED;
        // The first session takes the connection Initialize made; each
        // further one opens its own, as SQL Server's providers do.
        std::shared_ptr<TSessionState> state;
        if (FSessions++ == 0 && FFirst.use_count() == 1) {
            state = FFirst;
        } else {
            TBackendTarget target;
            try {
                target = Target();
                state = std::make_shared<TSessionState>();
                state->Backend = FFactory(target);
                state->Backend->Connect(target.ConnectionString,
                                        static_cast<Cardinal>(FProps.Get(DBPROPSET_DBINIT, DBPROP_INIT_TIMEOUT, Variant(15))
                                                                  .AsInteger()));
                state->PostgreSQL =
                    target.PostgreSQL || state->Backend->GetServerKind() == TServerKind::PostgreSQL;
                if (!FCatalog.empty() && FCatalog != target.Catalog)
                    state->Backend->SetCurrentCatalog(FCatalog);
            } catch (const EBackendError& e) {
                return ReportBackendError(e, IID_IDBCreateSession);
            }
        }
        ComPtr<IUnknown> session = MakeComObject<TSession>(state, ComPtr<IUnknown>(Unknown()));
        return session->QueryInterface(riid, reinterpret_cast<void**>(ppDBSession));
    }

private:
    TBackendTarget Target() const
    {
        TBackendTarget t;
        auto text = [&](const GUID& set, DBPROPID id) { return FProps.Get(set, id, Variant(String())).AsString(); };
        t.Catalog = text(DBPROPSET_DBINIT, DBPROP_INIT_CATALOG);
        const String provider = text(DBPROPSET_DBINIT, DBPROP_INIT_PROVIDERSTRING);
        if (!provider.empty()) {
            t.ConnectionString = provider;
            const String lower = LowerCase(provider);
            t.PostgreSQL = lower.find(u"psqlodbc") != String::npos || lower.find(u"postgres") != String::npos;
        } else {
            t.ConnectionString = BuildTdsConnectionString(
                text(DBPROPSET_DBINIT, DBPROP_INIT_DATASOURCE), t.Catalog, text(DBPROPSET_DBINIT, DBPROP_AUTH_USERID),
                text(DBPROPSET_DBINIT, DBPROP_AUTH_PASSWORD), FProps.Has(DBPROPSET_DBINIT, DBPROP_AUTH_INTEGRATED),
                text(DBPROPSET_SQLSERVERDBINIT, SSPROP_INIT_APPNAME), text(DBPROPSET_SQLSERVERDBINIT, SSPROP_INIT_WSID),
                TdsSettings());
            t.OldPassword = text(DBPROPSET_SQLSERVERDBINIT, SSPROP_AUTH_OLD_PASSWORD);
        }
        return t;
    }

    TTdsSettings TdsSettings() const
    {
        const GUID& ss = DBPROPSET_SQLSERVERDBINIT;
        auto text = [&](DBPROPID id) { return FProps.Get(ss, id, Variant(String())).AsString(); };
        auto flag = [&](DBPROPID id) { return FProps.Get(ss, id, Variant(false)).AsBoolean(); };
        TTdsSettings t;
        t.Encrypt = flag(SSPROP_INIT_ENCRYPT);
        t.TrustServerCertificate = flag(SSPROP_INIT_TRUST_SERVER_CERTIFICATE);
        t.Mars = flag(SSPROP_INIT_MARSCONNECTION);
        t.PacketSize = FProps.Get(ss, SSPROP_INIT_PACKETSIZE, Variant(0)).AsInteger();
        t.Language = text(SSPROP_INIT_CURRENTLANGUAGE);
        t.ApplicationIntent = text(SSPROP_INIT_APPLICATIONINTENT);
        t.AttachFileName = text(SSPROP_INIT_FILENAME);
        t.FailoverPartner = text(SSPROP_INIT_FAILOVERPARTNER);
        return t;
    }

    bool Read(const GUID& set, DBPROPID id, Variant& v)
    {
        if (set == DBPROPSET_DATASOURCEINFO) {
            if (id == DBPROP_PROVIDERFRIENDLYNAME) {
                v = String(u"Microsoft OLE DB Provider for SQL Server");
                return true;
            }
            if (id == DBPROP_PROVIDERVER) {
                v = String(u"11.00.0000");
                return true;
            }
            if (id == DBPROP_PROVIDERFILENAME) {
                v = String(u"libkvx_oledb");
                return true;
            }
            if (!FFirst)
                return false;
            try {
                if (id == DBPROP_DBMSNAME) {
                    v = FFirst->Backend->GetInfo(TBackendInfo::DbmsName);
                    return true;
                }
                if (id == DBPROP_DBMSVER) {
                    v = FFirst->Backend->GetInfo(TBackendInfo::DbmsVersion);
                    return true;
                }
            } catch (const EBackendError&) {
                return false;
            }
        }
        if (set == DBPROPSET_DATASOURCE && id == DBPROP_CURRENTCATALOG && FFirst) {
            try {
                v = FFirst->Backend->GetInfo(TBackendInfo::CurrentCatalog);
                return true;
            } catch (const EBackendError&) {
                return false;
            }
        }
        return false;
    }

    bool Write(const GUID& set, DBPROPID id, const Variant& v)
    {
        if (set == DBPROPSET_DATASOURCE && id == DBPROP_CURRENTCATALOG) {
            if (!FFirst)
                return false;
            try {
                FFirst->Backend->SetCurrentCatalog(v.AsString());
                FCatalog = v.AsString();
                // Keys were looked up by names that may mean other tables now.
                ForgetAllKnownKeys(*FFirst);
            } catch (const EBackendError& e) {
                ReportBackendError(e, IID_IDBProperties);
                return false;
            }
        }
        return true;
    }

    TBackendFactory FFactory;
    TPropertyBag FProps;
    std::shared_ptr<TSessionState> FFirst;
    int FSessions = 0;
    String FCatalog;
};

}  // namespace

}  // namespace OleDbProvider

std::unique_ptr<IBackendConnection> CreateDefaultBackend(const TBackendTarget& target)
{
    auto odbc = CreateOdbcConnection(target.PostgreSQL ? String() : target.OldPassword);
    if (target.PostgreSQL)
        return CreatePgDialectConnection(std::move(odbc), target.Catalog);
    return odbc;
}

void RegisterOleDbProvider(const std::vector<CLSID>& classes, TBackendFactory factory)
{
    for (const CLSID& c : classes)
        CoRegisterClass(c, [factory](REFIID riid, void** ppv) {
            ComPtr<IUnknown> ds = MakeComObject<OleDbProvider::TDataSource>(factory);
            return ds->QueryInterface(riid, ppv);
        });
}

namespace {

// The backend keeps the string it was made with: the provider hands it the
// one it built for FreeTDS from the consumer's settings.
class TPgRedirect final : public IBackendConnection {
public:
    TPgRedirect(std::unique_ptr<IBackendConnection> Inner, String Odbc)
        : FInner(std::move(Inner)), FOdbc(std::move(Odbc))
    {
    }
    void Connect(const String&, Cardinal Timeout) override { FInner->Connect(FOdbc, Timeout); }
    void Disconnect() override { FInner->Disconnect(); }
    bool IsConnected() const override { return FInner->IsConnected(); }
    TServerKind GetServerKind() const override { return FInner->GetServerKind(); }
    String GetInfo(TBackendInfo What) override { return FInner->GetInfo(What); }
    void SetCurrentCatalog(const String& Database) override { FInner->SetCurrentCatalog(Database); }
    std::unique_ptr<IBackendStatement> CreateStatement() override { return FInner->CreateStatement(); }
    void SetAutoCommit(bool On) override { FInner->SetAutoCommit(On); }
    bool GetAutoCommit() const override { return FInner->GetAutoCommit(); }
    void EndTransaction(bool Commit) override { FInner->EndTransaction(Commit); }

private:
    std::unique_ptr<IBackendConnection> FInner;
    String FOdbc;
};

} // namespace

void RegisterOleDbProviderOverPg(const std::vector<CLSID>& classes, const String& odbcConnectionString)
{
    const String odbc = odbcConnectionString;
    RegisterOleDbProvider(classes, [odbc](const TBackendTarget& Target) {
        TBackendTarget pg;
        pg.ConnectionString = odbc;
        pg.PostgreSQL = true;
        pg.Catalog = Target.Catalog;
        return std::unique_ptr<IBackendConnection>(std::make_unique<TPgRedirect>(CreateDefaultBackend(pg), odbc));
    });
}

void RegisterOleDbProvider()
{
    RegisterOleDbProvider({CLSID_SQLOLEDB, CLSID_SQLNCLI, CLSID_SQLNCLI10, CLSID_SQLNCLI11}, CreateDefaultBackend);
}
