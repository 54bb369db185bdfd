// Data source and session objects, the schema row sets, and the provider's
// registration under the SQL Server class ids.
#include "oledb/ProviderInternal.h"

#include "oledb/OdbcBackend.h"
#include "oledb/PgDialect.h"
#include "rtl/StrUtils.h"

#include <cstring>

namespace OleDbProvider {

namespace {

// ---------------------------------------------------------------------------
// Schema row sets, built from the backend's catalog queries. ODBC catalog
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

struct TSchemaEntry {
    GUID Schema;
    HRESULT (*Build)(TSessionState&, ULONG, const VARIANT[], std::vector<TBackendColumn>&, TCatalogRows&);
};

const TSchemaEntry Schemas[] = {
    {DBSCHEMA_TABLES, Tables},         {DBSCHEMA_COLUMNS, Columns},
    {DBSCHEMA_PROCEDURE_PARAMETERS, ProcedureParameters}, {DBSCHEMA_PROCEDURES, Procedures},
    {DBSCHEMA_INDEXES, Indexes},       {DBSCHEMA_PRIMARY_KEYS, PrimaryKeys},
    {DBSCHEMA_CATALOGS, Catalogs},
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
    HRESULT SetProperties(ULONG c, DBPROPSET sets[]) override { return FProps.SetProperties(c, sets); }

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
        try {
            FState->Backend->SetAutoCommit(false);
            if (isoLevel != ISOLATIONLEVEL_UNSPECIFIED && isoLevel != ISOLATIONLEVEL_READCOMMITTED) {
                const char16_t* level = isoLevel == ISOLATIONLEVEL_READUNCOMMITTED ? u"READ UNCOMMITTED"
                                      : isoLevel == ISOLATIONLEVEL_REPEATABLEREAD  ? u"REPEATABLE READ"
                                      : isoLevel == ISOLATIONLEVEL_SERIALIZABLE    ? u"SERIALIZABLE"
                                      : isoLevel == ISOLATIONLEVEL_SNAPSHOT        ? u"SNAPSHOT"
                                                                                   : nullptr;
                if (!level) {
                    FState->Backend->SetAutoCommit(true);
                    return XACT_E_ISOLATIONLEVEL;
                }
                auto s = FState->Backend->CreateStatement();
                s->Execute(String(u"SET TRANSACTION ISOLATION LEVEL ") + level, nullptr);
            }
        } catch (const EBackendError& e) {
            return ReportBackendError(e, IID_ITransactionLocal);
        }
        FState->InTransaction = true;
        FIsolation = isoLevel;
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
        } catch (const EBackendError& e) {
            return ReportBackendError(e, IID_ITransactionLocal);
        }
        return S_OK;
    }

    std::shared_ptr<TSessionState> FState;
    ComPtr<IUnknown> FDataSource;
    TPropertyBag FProps;
    ISOLEVEL FIsolation = ISOLATIONLEVEL_READCOMMITTED;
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
        TBackendTarget target = Target();
        try {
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
            TBackendTarget target = Target();
            try {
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
                FProps.Get(DBPROPSET_DBINIT, DBPROP_INIT_TIMEOUT, Variant(0)).AsInteger());
        }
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
    auto odbc = CreateOdbcConnection();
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
