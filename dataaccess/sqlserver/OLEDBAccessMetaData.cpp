// The SQL Server provider's metadata object and the SQL Server metadata
// component. The framework's metadata dataset asks the metadata object for
// a kind and a list of name=value restrictions; the answer is either the
// base's in-memory table, filled from an OLE DB schema row set, or the
// record set of a catalog query. SQL Azure has no schema row sets for most
// kinds and answers from its catalog views; SQL Server Compact has neither
// procedures nor databases and knows no catalogs or schemas.
//
// The component (TMSMetadata, MSAccessMetaData.h) reads one schema row set
// per kind; its name properties fill fixed positions of that row set's
// restriction array, and the row set is shown as it is.
#include "sqlserver/OLEDBAccessMetaData.h"
#include "sqlserver/MSAccessMetaData.h"

#include "rtl/Format.h"
#include "rtl/StrUtils.h"

#include <cassert>
#include <utility>

namespace {

const Char* const SRestrictionMustBeSet = u"%s restriction must be set";

// Text length of the name columns: SQL Server's sysname.
constexpr Integer NameLength = 128;

String Restriction(TStrings* Restrictions, const Char* Name)
{
    return Restrictions != nullptr ? Trim(Restrictions->GetValue(Name)) : String();
}

// A Unicode literal: N'value' with inner apostrophes doubled.
String NLiteral(const String& Value)
{
    return u"N" + TSQLInfo::ToStringConst(Value);
}

bool IsPlainIdentifier(const String& Value)
{
    if (Value.empty())
        return false;
    for (Char c : Value) {
        const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                        c == u'_' || c == u'@' || c == u'#' || c == u'$';
        if (!ok)
            return false;
    }
    return true;
}

// The bare name of a catalog given plain or in brackets.
String BareCatalog(const String& Catalog)
{
    if (Catalog.size() >= 2 && Catalog.front() == u'[' && Catalog.back() == u']')
        return StringReplace(Catalog.substr(1, Catalog.size() - 2), u"]]", u"]", rfReplaceAll);
    return Catalog;
}

// The catalog as the database part of a three-part name. The name comes
// from the caller: anything but a plain identifier goes in brackets (inner
// closing brackets doubled) so that it can never end the name early.
String DatabasePart(const String& Bare)
{
    if (IsPlainIdentifier(Bare))
        return Bare;
    return u"[" + StringReplace(Bare, u"]", u"]]", rfReplaceAll) + u"]";
}

const Char* const SqlAzureColumns =
    u"SELECT \r\n"
    u"  CAST(db_name() AS VARCHAR(128)) AS TABLE_CATALOG,\r\n"
    u"  CAST(schema_name(o.uid) AS VARCHAR(128)) AS TABLE_SCHEMA,\r\n"
    u"  CAST(o.name AS VARCHAR(128)) AS TABLE_NAME,\r\n"
    u"  CAST(c.name AS VARCHAR(128)) AS COLUMN_NAME,\r\n"
    u"  c.colorder /*WAR undoc*/ AS POSITION,\r\n"
    u"  c.xtype AS DATA_TYPE,\r\n"
    u"  CASE \r\n"
    u"    WHEN c.xtype = 36 THEN 38 -- uniqueidentifier (GUID) \r\n"
    u"    ELSE c.length \r\n"
    u"  END AS DATA_LENGTH,\r\n"
    u"  CASE \r\n"
    u"    WHEN c.scale IS NULL THEN NULL \r\n"
    u"    ELSE c.prec \r\n"
    u"  END AS DATA_PRECISION,\r\n"
    u"  c.scale AS DATA_SCALE,\r\n"
    u"  c.isnullable AS NULLABLE,\r\n"
    u"  dc.definition AS DEFAULT_VALUE \r\n"
    u"FROM \r\n"
    u"  sysobjects o, syscolumns c \r\n"
    u"  LEFT JOIN sys.default_constraints dc ON (c.cdefault = dc.object_id) \r\n"
    u"WHERE \r\n"
    u"  o.type in ('U', 'V', 'S') \r\n"
    u"  AND o.id = c.id \r\n"
    u"  %s\r\n"
    u"ORDER BY o.uid, o.name, c.colorder";

// The procedure queries are built from two selects: the objects, and (from
// SQL Server 2005 on) the numbered overloads of procedures.
const Char* const SqlProcsLocalHead =
    u"SELECT \r\n"
    u"  CAST(db_name() AS VARCHAR(128)) AS PROCEDURE_CATALOG,\r\n"
    u"  CAST(%0:s(uid) AS VARCHAR(128)) AS PROCEDURE_SCHEMA,\r\n"
    u"  CAST(name AS VARCHAR(128)) AS PROCEDURE_NAME,\r\n"
    u"  CAST(xtype AS VARCHAR(2)) AS PROCEDURE_TYPE,\r\n"
    u"  crdate AS DATE_CREATED,\r\n"
    u"  CAST(null AS DATETIME) AS DATE_MODIFIED,\r\n"
    u"  CASE \r\n"
    u"    WHEN xtype IN ('P','X') THEN 1 \r\n"
    u"    ELSE 0 \r\n"
    u"  END AS OVERLOAD \r\n"
    u"FROM sysobjects o\r\n";

const Char* const SqlProcsLocalNumbered =
    u"UNION \r\n"
    u"SELECT \r\n"
    u"  CAST(db_name() AS VARCHAR(128)) AS PROCEDURE_CATALOG,\r\n"
    u"  CAST(%0:s(uid) AS VARCHAR(128)) AS PROCEDURE_SCHEMA,\r\n"
    u"  CAST(name AS VARCHAR(128)) AS PROCEDURE_NAME,\r\n"
    u"  CAST(xtype AS VARCHAR(2)) AS PROCEDURE_TYPE,\r\n"
    u"  crdate AS DATE_CREATED,\r\n"
    u"  CAST(null AS DATETIME) AS DATE_MODIFIED,\r\n"
    u"  procedure_number AS OVERLOAD \r\n"
    u"FROM sysobjects o JOIN sys.numbered_procedures p on (p.object_id = o.id)\r\n"
    u"WHERE %1:s (xtype in ('P','X'))";

const Char* const SqlProcsAll =
    u"SELECT \r\n"
    u"  CAST(db_name() AS VARCHAR(128)) AS PROCEDURE_CATALOG,\r\n"
    u"  CAST(%0:s(schema_id) AS VARCHAR(128)) AS PROCEDURE_SCHEMA,\r\n"
    u"  CAST(name AS VARCHAR(128)) AS PROCEDURE_NAME,\r\n"
    u"  CAST(type AS VARCHAR(2)) AS PROCEDURE_TYPE,\r\n"
    u"  create_date AS DATE_CREATED,\r\n"
    u"  modify_date AS DATE_MODIFIED,\r\n"
    u"  CASE \r\n"
    u"    WHEN type IN ('P','X') THEN 1 \r\n"
    u"    ELSE 0 \r\n"
    u"  END AS OVERLOAD \r\n"
    u"FROM sys.all_objects o\r\n"
    u"WHERE %1:s (type in ('P','FN','TF','X','IF'))\r\n"
    u"UNION \r\n"
    u"SELECT \r\n"
    u"  CAST(db_name() AS VARCHAR(128)) AS PROCEDURE_CATALOG,\r\n"
    u"  CAST(%0:s(schema_id) AS VARCHAR(128)) AS PROCEDURE_SCHEMA,\r\n"
    u"  CAST(name AS VARCHAR(128)) AS PROCEDURE_NAME,\r\n"
    u"  CAST(type AS VARCHAR(2)) AS PROCEDURE_TYPE,\r\n"
    u"  create_date AS DATE_CREATED,\r\n"
    u"  modify_date AS DATE_MODIFIED,\r\n"
    u"  procedure_number AS OVERLOAD \r\n"
    u"FROM sys.all_objects o JOIN sys.numbered_procedures p on (p.object_id = o.object_id)\r\n"
    u"WHERE %1:s (type in ('P','X'))";

const Char* const SqlAzureIndexes =
    u"SELECT \r\n"
    u"  CAST(db_name() AS VARCHAR(128)) AS TABLE_CATALOG,\r\n"
    u"  CAST(schema_name(o.uid) AS VARCHAR(128)) AS TABLE_SCHEMA,\r\n"
    u"  CAST(o.name AS VARCHAR(128)) AS TABLE_NAME,\r\n"
    u"  CAST(db_name() AS VARCHAR(128)) AS INDEX_CATALOG,\r\n"
    u"  CAST(schema_name(o.uid) AS VARCHAR(128)) AS INDEX_SCHEMA,\r\n"
    u"  CAST(x.name AS VARCHAR(128)) AS INDEX_NAME,\r\n"
    u"  CASE x.is_unique \r\n"
    u"    WHEN 0 THEN 0 ELSE 1 \r\n"
    u"  END AS [UNIQUE] \r\n"
    u"FROM sysobjects o, sys.indexes x \r\n"
    u"WHERE \r\n"
    u"  o.id = x.object_id \r\n"
    u"  AND o.xtype <> 'S' \r\n"
    u"  AND LEFT(x.name, 8/*_WA_Sys_*/) <> '_WA_Sys_'\r\n"
    u"  %s \r\n"
    u"ORDER BY o.uid, o.name, x.name";

const Char* const SqlCompactIndexes =
    u"SELECT TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, \r\n"
    u"  INDEX_CATALOG, INDEX_SCHEMA, INDEX_NAME, \r\n"
    u"  CASE [UNIQUE] WHEN 0 THEN 0 ELSE 1 END AS [UNIQUE] \r\n"
    u"FROM INFORMATION_SCHEMA.INDEXES \r\n"
    u"  %s \r\n"
    u"GROUP BY TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, \r\n"
    u"  INDEX_CATALOG, INDEX_SCHEMA, INDEX_NAME, [UNIQUE] \r\n"
    u"ORDER BY TABLE_NAME, INDEX_NAME";

const Char* const SqlIndexes =
    u"SELECT \r\n"
    u"  %0:s AS TABLE_CATALOG,\r\n"
    u"  CAST(%3:s(o.uid) AS VARCHAR(128)) AS TABLE_SCHEMA,\r\n"
    u"  CAST(o.name AS VARCHAR(128)) AS TABLE_NAME,\r\n"
    u"  %0:s AS INDEX_CATALOG,\r\n"
    u"  CAST(%3:s(o.uid) AS VARCHAR(128)) AS INDEX_SCHEMA,\r\n"
    u"  CAST(x.name AS VARCHAR(128)) AS INDEX_NAME,\r\n"
    u"  (CASE WHEN x.status & 0x2 <> 0 THEN 1 ELSE 0 END) AS [UNIQUE] \r\n"
    u"FROM %1:s..sysobjects o, %1:s..sysindexes x \r\n"
    u"WHERE \r\n"
    u"  o.id = x.id \r\n"
    u"  AND o.xtype <> 'S' \r\n"
    u"  AND LEFT(x.name, 8/*_WA_Sys_*/) <> '_WA_Sys_'\r\n"
    u"  %2:s \r\n"
    u"ORDER BY o.uid, o.name, x.name";

const Char* const SqlAzureIndexColumns =
    u"SELECT \r\n"
    u"  CAST(db_name() AS VARCHAR(128)) AS TABLE_CATALOG,\r\n"
    u"  CAST(schema_name(o.uid) AS VARCHAR(128)) AS TABLE_SCHEMA,\r\n"
    u"  CAST(o.name AS VARCHAR(128)) AS TABLE_NAME,\r\n"
    u"  CAST(db_name() AS VARCHAR(128)) AS INDEX_CATALOG,\r\n"
    u"  CAST(schema_name(o.uid) AS VARCHAR(128)) AS INDEX_SCHEMA,\r\n"
    u"  CAST(x.name AS VARCHAR(128)) AS INDEX_NAME,\r\n"
    u"  CAST(c.name AS VARCHAR(128)) AS COLUMN_NAME,\r\n"
    u"  xc.key_ordinal AS COLUMN_POSITION,\r\n"
    u"  (CASE WHEN xc.is_descending_key <> 0 THEN 'DESC' ELSE 'ASC' END) AS SORT_ORDER \r\n"
    u"FROM sysobjects o, sys.indexes x, syscolumns c, sys.index_columns xc \r\n"
    u"WHERE \r\n"
    u"  o.id = x.object_id \r\n"
    u"  AND o.id = c.id \r\n"
    u"  AND o.id = xc.object_id \r\n"
    u"  AND x.index_id = xc.index_id \r\n"
    u"  AND c.colid = xc.column_id \r\n"
    u"  AND o.xtype <> 'S' \r\n"
    u"  AND LEFT(x.name, 8/*_WA_Sys_*/) <> '_WA_Sys_'\r\n"
    u"  %s \r\n"
    u"ORDER BY o.uid, o.name, x.name, xc.key_ordinal";

const Char* const SqlAzureConstraints =
    u"SELECT \r\n"
    u"  CAST(db_name() AS VARCHAR(128)) AS TABLE_CATALOG,\r\n"
    u"  CAST(schema_name(t_obj.schema_id) AS VARCHAR(128)) AS TABLE_SCHEMA,\r\n"
    u"  CAST(t_obj.name AS VARCHAR(128)) AS TABLE_NAME,\r\n"
    u"  CAST(o.name AS VARCHAR(128)) AS CONSTRAINT_NAME,\r\n"
    u"  CASE o.type \r\n"
    u"    WHEN 'PK' THEN 'PRIMARY KEY' \r\n"
    u"    WHEN 'UQ' THEN 'UNIQUE' \r\n"
    u"    WHEN 'F' THEN 'FOREIGN KEY' \r\n"
    u"    WHEN 'C' THEN 'CHECK' \r\n"
    u"    ELSE null \r\n"
    u"  END AS CONSTRAINT_TYPE,\r\n"
    u"  CONVERT(varchar(1), null) AS INDEX_CATALOG,\r\n"
    u"  CONVERT(varchar(1), null) AS INDEX_SCHEMA,\r\n"
    u"  CONVERT(varchar(1), null) AS INDEX_NAME \r\n"
    u"FROM \r\n"
    u"  sys.all_objects o, sys.all_objects t_obj \r\n"
    u"WHERE \r\n"
    u"  o.type in ('PK', 'UQ', 'F', 'C') \r\n"
    u"  AND t_obj.type in ('U', 'V', 'S') \r\n"
    u"  AND o.parent_object_id = t_obj.object_id \r\n"
    u"  %s\r\n"
    u"ORDER BY t_obj.name, o.name";

bool IsNullOrEmpty(const Variant& V)
{
    return V.IsEmpty() || V.IsNull();
}

}  // namespace

// ---------------------------------------------------------------------------
// Plumbing

std::unique_ptr<TCRRecordSet> TOLEDBMetaData::CreateRecordSet()
{
    return std::make_unique<TOLEDBRecordSet>();
}

TOLEDBConnection* TOLEDBMetaData::GetOLEDBConnection()
{
    auto* c = dynamic_cast<TOLEDBConnection*>(GetRecordSet()->GetCommand()->GetConnection());
    if (c == nullptr)
        throw Exception(u"Connection is not defined");
    return c;
}

bool TOLEDBMetaData::IsCompact()
{
    return GetOLEDBConnection()->IsCompact();
}

bool TOLEDBMetaData::IsAzure()
{
    return !IsCompact() && GetOLEDBConnection()->IsSQLAzureEdition();
}

String TOLEDBMetaData::GetSchemaNameFunc()
{
    return GetOLEDBConnection()->GetDBMSPrimaryVer() < 9 ? u"user_name" : u"schema_name";
}

TOLEDBRecordSet* TOLEDBMetaData::FreshRecordSet()
{
    TCRConnection* connection = nullptr;
    TCRTransaction* transaction = nullptr;
    if (FRecordSet) {
        connection = FRecordSet->GetCommand()->GetConnection();
        transaction = FRecordSet->GetCommand()->GetTransaction();
    }
    // The helper's buffer belongs to the record set: it goes first.
    FRecordSetHelper.reset();
    FRecordSet.reset();
    TOLEDBRecordSet* rs = GetOLEDBRecordSet();
    rs->SetConnection(connection);
    rs->SetTransaction(transaction);
    return rs;
}

std::unique_ptr<TCRRecordSet> TOLEDBMetaData::ReleaseRecordSet()
{
    FRecordSetHelper.reset();
    return std::move(FRecordSet);
}

ComPtr<IRowset> TOLEDBMetaData::OpenSchemaRowset(const GUID& Schema, const TRestrictions& Restrictions)
{
    return GetOLEDBRecordSet()->GetSchemaRowset(Schema, Restrictions);
}

void TOLEDBMetaData::CopySchemaRows(const GUID& Schema, const TRestrictions& Restrictions,
                                    const std::function<void()>& Copy)
{
    TOLEDBRecordSet* rs = FreshRecordSet();
    ComPtr<IRowset> rowset = OpenSchemaRowset(Schema, Restrictions);
    rs->SetIRowset(rowset.Get());
    rs->Open();
    TDataHelper* source = GetRecordSetHelper();
    source->AllocBuffer();
    try {
        rs->SetToBegin();
        while (source->NextRecord())
            Copy();
    } catch (...) {
        source->FreeBuffer();
        rs->Close();
        throw;
    }
    source->FreeBuffer();
    rs->Close();
}

TData* TOLEDBMetaData::OpenQuery(const String& SQL)
{
    TOLEDBRecordSet* rs = FreshRecordSet();
    rs->SetSQL(SQL);
    rs->Open();
    rs->SetToBegin();
    return rs;
}

TData* TOLEDBMetaData::ResultAtBegin()
{
    FMemData->SetToBegin();
    return FMemData.get();
}

Integer TOLEDBMetaData::SourceField(const Char* Name)
{
    TFieldDescs& fields = GetRecordSet()->GetFields();
    for (Integer i = 0; i < fields.GetCount(); ++i)
        if (SameText(fields[i]->GetName(), Name))
            return i + 1;
    return 0;
}

Variant TOLEDBMetaData::SourceValue(const Char* Name)
{
    const Integer n = SourceField(Name);
    return n > 0 ? GetRecordSetHelper()->GetFieldValue(n) : Variant();
}

void TOLEDBMetaData::InternalGetMetaDataKindsList(TStrings* List)
{
    TCRMetaData::InternalGetMetaDataKindsList(List);
    TStringList sorted;
    sorted.Assign(List);
    sorted.Add(u"Databases");
    sorted.Sort();
    List->Assign(&sorted);
}

// ---------------------------------------------------------------------------
// Result layouts

void TOLEDBMetaData::CreateTablesFields()
{
    AddField(u"TABLE_CATALOG", dtAStr, NameLength);
    AddField(u"TABLE_SCHEMA", dtAStr, NameLength);
    AddField(u"TABLE_NAME", dtAStr, NameLength);
    AddField(u"TABLE_TYPE", dtAStr, 20);
    AddField(u"DATE_CREATED", dtDateTime);
    AddField(u"DATE_MODIFIED", dtDateTime);
}

void TOLEDBMetaData::CreateColumnsFields()
{
    AddField(u"TABLE_CATALOG", dtAStr, NameLength);
    AddField(u"TABLE_SCHEMA", dtAStr, NameLength);
    AddField(u"TABLE_NAME", dtAStr, NameLength);
    AddField(u"COLUMN_NAME", dtAStr, NameLength);
    AddField(u"POSITION", dtInt32);
    AddField(u"DATA_TYPE", dtInt32);
    AddField(u"DATA_LENGTH", dtInt32);
    AddField(u"DATA_PRECISION", dtInt32);
    AddField(u"DATA_SCALE", dtInt32);
    AddField(u"NULLABLE", dtInt32);
    AddField(u"DEFAULT_VALUE", dtMemo);
}

void TOLEDBMetaData::CreateProceduresFields()
{
    AddField(u"PROCEDURE_CATALOG", dtAStr, NameLength);
    AddField(u"PROCEDURE_SCHEMA", dtAStr, NameLength);
    AddField(u"PROCEDURE_NAME", dtAStr, NameLength);
    AddField(u"PROCEDURE_TYPE", dtAStr, 50);
    AddField(u"DATE_CREATED", dtDateTime);
    AddField(u"DATE_MODIFIED", dtDateTime);
    AddField(u"OVERLOAD", dtInt32);
}

void TOLEDBMetaData::CreateProcedureParametersFields()
{
    AddField(u"PROCEDURE_CATALOG", dtAStr, NameLength);
    AddField(u"PROCEDURE_SCHEMA", dtAStr, NameLength);
    AddField(u"PROCEDURE_NAME", dtAStr, NameLength);
    AddField(u"PARAMETER_NAME", dtAStr, NameLength);
    AddField(u"POSITION", dtInt32);
    AddField(u"DIRECTION", dtAStr, 10);
    AddField(u"DATA_TYPE", dtInt32);
    AddField(u"DATA_LENGTH", dtInt32);
    AddField(u"DATA_PRECISION", dtInt32);
    AddField(u"DATA_SCALE", dtInt32);
}

void TOLEDBMetaData::CreateIndexColumnsFields()
{
    AddField(u"TABLE_CATALOG", dtAStr, NameLength);
    AddField(u"TABLE_SCHEMA", dtAStr, NameLength);
    AddField(u"TABLE_NAME", dtAStr, NameLength);
    AddField(u"INDEX_CATALOG", dtAStr, NameLength);
    AddField(u"INDEX_SCHEMA", dtAStr, NameLength);
    AddField(u"INDEX_NAME", dtAStr, NameLength);
    AddField(u"COLUMN_NAME", dtAStr, NameLength);
    AddField(u"COLUMN_POSITION", dtInt32);
    AddField(u"SORT_ORDER", dtAStr, 4);
}

void TOLEDBMetaData::CreateConstraintsFields()
{
    AddField(u"TABLE_CATALOG", dtAStr, NameLength);
    AddField(u"TABLE_SCHEMA", dtAStr, NameLength);
    AddField(u"TABLE_NAME", dtAStr, NameLength);
    AddField(u"CONSTRAINT_NAME", dtAStr, NameLength);
    AddField(u"CONSTRAINT_TYPE", dtAStr, 11);
    AddField(u"INDEX_CATALOG", dtAStr, NameLength);
    AddField(u"INDEX_SCHEMA", dtAStr, NameLength);
    AddField(u"INDEX_NAME", dtAStr, NameLength);
}

void TOLEDBMetaData::CreateDatabasesFields()
{
    AddField(u"DATABASE_NAME", dtAStr, NameLength);
}

// ---------------------------------------------------------------------------
// Row copies

namespace {

// Sets a result field unless the value is null: a new record starts null.
void Put(TDataHelper* Dest, Integer Index, const Variant& Value)
{
    if (!IsNullOrEmpty(Value))
        Dest->SetFieldValue(Index, Value);
}

}  // namespace

void TOLEDBMetaData::CopyTablesData()
{
    TDataHelper* d = FMemDataHelper.get();
    d->InitRecord();
    const Char* const names[] = {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME",
                                 u"TABLE_TYPE",    u"DATE_CREATED", u"DATE_MODIFIED"};
    for (Integer i = 0; i < 6; ++i)
        Put(d, i + 1, SourceValue(names[i]));
    d->AppendRecord();
}

void TOLEDBMetaData::CopyColumnsData()
{
    TDataHelper* d = FMemDataHelper.get();
    d->InitRecord();
    const Char* const names[] = {u"TABLE_CATALOG",    u"TABLE_SCHEMA", u"TABLE_NAME",
                                 u"COLUMN_NAME",      u"ORDINAL_POSITION", u"DATA_TYPE",
                                 u"CHARACTER_MAXIMUM_LENGTH", u"NUMERIC_PRECISION", u"NUMERIC_SCALE"};
    for (Integer i = 0; i < 9; ++i)
        Put(d, i + 1, SourceValue(names[i]));
    // A date-time column's precision is its fractional-second digits.
    const Variant dtPrecision = SourceValue(u"DATETIME_PRECISION");
    if (!IsNullOrEmpty(dtPrecision))
        d->SetFieldValue(8, dtPrecision);
    const Variant nullable = SourceValue(u"IS_NULLABLE");
    d->SetFieldValue(10, Variant(Integer(!IsNullOrEmpty(nullable) && nullable.AsBoolean() ? 1 : 0)));
    Put(d, 11, SourceValue(u"COLUMN_DEFAULT"));
    d->AppendRecord();
}

void TOLEDBMetaData::CopyProcedureParametersData()
{
    TDataHelper* d = FMemDataHelper.get();
    d->InitRecord();
    const Char* const names[] = {u"PROCEDURE_CATALOG", u"PROCEDURE_SCHEMA", u"PROCEDURE_NAME",
                                 u"PARAMETER_NAME",    u"ORDINAL_POSITION"};
    for (Integer i = 0; i < 5; ++i)
        Put(d, i + 1, SourceValue(names[i]));
    const Variant type = SourceValue(u"PARAMETER_TYPE");
    if (!IsNullOrEmpty(type)) {
        switch (type.AsInteger()) {
        case 1: d->SetFieldValue(6, Variant(String(u"IN"))); break;
        case 2: d->SetFieldValue(6, Variant(String(u"IN/OUT"))); break;
        case 3:
        case 4: d->SetFieldValue(6, Variant(String(u"OUT"))); break;
        default: break;
        }
    }
    const Char* const rest[] = {u"DATA_TYPE", u"CHARACTER_MAXIMUM_LENGTH", u"NUMERIC_PRECISION", u"NUMERIC_SCALE"};
    for (Integer i = 0; i < 4; ++i)
        Put(d, i + 7, SourceValue(rest[i]));
    d->AppendRecord();
}

void TOLEDBMetaData::CopyIndexColumnsData()
{
    TDataHelper* d = FMemDataHelper.get();
    d->InitRecord();
    const Char* const names[] = {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME",  u"INDEX_CATALOG",
                                 u"INDEX_SCHEMA",  u"INDEX_NAME",   u"COLUMN_NAME", u"ORDINAL_POSITION"};
    for (Integer i = 0; i < 8; ++i)
        Put(d, i + 1, SourceValue(names[i]));
    const Variant collation = SourceValue(u"COLLATION");
    const bool desc = !IsNullOrEmpty(collation) && collation.AsInteger() == 2;
    d->SetFieldValue(9, Variant(String(desc ? u"DESC" : u"ASC")));
    d->AppendRecord();
}

void TOLEDBMetaData::CopyConstraintsData()
{
    TDataHelper* d = FMemDataHelper.get();
    d->InitRecord();
    const Char* const names[] = {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"CONSTRAINT_NAME",
                                 u"CONSTRAINT_TYPE"};
    for (Integer i = 0; i < 5; ++i)
        Put(d, i + 1, SourceValue(names[i]));
    d->AppendRecord();
}

// ---------------------------------------------------------------------------
// The kinds

TData* TOLEDBMetaData::GetTables(TStrings* Restrictions)
{
    const String catalog = Restriction(Restrictions, u"TABLE_CATALOG");
    const String schema = Restriction(Restrictions, u"TABLE_SCHEMA");
    const String name = Restriction(Restrictions, u"TABLE_NAME");
    const String scope = UpperCase(Restriction(Restrictions, u"SCOPE"));
    String types = Restriction(Restrictions, u"TABLE_TYPE");
    // A local scope means the user's own objects: no system tables.
    if (types.empty() && scope == u"LOCAL")
        types = u"TABLE,VIEW";
    const bool compact = IsCompact();
    TStringList typeList;
    ParseRestrictionList(types, &typeList);

    OpenResult([this] { CreateTablesFields(); });
    for (Integer i = 0; i < typeList.GetCount(); ++i) {
        const TRestrictions r{Variant(compact ? String() : catalog), Variant(compact ? String() : schema),
                              Variant(name), Variant(typeList.Get(i))};
        CopySchemaRows(DBSCHEMA_TABLES, r, [this] { CopyTablesData(); });
    }
    return ResultAtBegin();
}

TData* TOLEDBMetaData::GetColumns(TStrings* Restrictions)
{
    const String catalog = Restriction(Restrictions, u"TABLE_CATALOG");
    const String schema = Restriction(Restrictions, u"TABLE_SCHEMA");
    const String name = Restriction(Restrictions, u"TABLE_NAME");
    const String column = Restriction(Restrictions, u"COLUMN_NAME");
    if (IsAzure()) {
        String where;
        AddWhere(where, u"schema_name(o.uid)", false, schema);
        AddWhere(where, u"o.name", false, name);
        AddWhere(where, u"c.name", false, column);
        if (!where.empty())
            where = u" AND " + where;
        return OpenQuery(Format(SqlAzureColumns, {where}));
    }
    const bool compact = IsCompact();
    OpenResult([this] { CreateColumnsFields(); });
    const TRestrictions r{Variant(compact ? String() : catalog), Variant(compact ? String() : schema), Variant(name),
                          Variant(column)};
    CopySchemaRows(DBSCHEMA_COLUMNS, r, [this] { CopyColumnsData(); });
    return ResultAtBegin();
}

TData* TOLEDBMetaData::GetProcedures(TStrings* Restrictions)
{
    if (IsCompact()) {
        OpenResult([this] { CreateProceduresFields(); });
        return ResultAtBegin();
    }
    const String schema = Restriction(Restrictions, u"PROCEDURE_SCHEMA");
    const String name = Restriction(Restrictions, u"PROCEDURE_NAME");
    const bool local = UpperCase(Restriction(Restrictions, u"SCOPE")) == u"LOCAL";
    const bool modern = GetOLEDBConnection()->GetDBMSPrimaryVer() >= 9;
    const String func = GetSchemaNameFunc();

    String where;
    AddWhere(where, func + (!local && modern ? u"(schema_id)" : u"(uid)"), false, schema);
    AddWhere(where, u"name", false, name);
    if (!where.empty())
        where += u" AND";

    String text;
    if (local) {
        text = String(SqlProcsLocalHead) + u"WHERE %1:s (xtype in ('P','FN','TF','X'))\r\n";
        if (modern)
            text += SqlProcsLocalNumbered;
    } else if (modern) {
        text = SqlProcsAll;
    } else {
        text = String(SqlProcsLocalHead) + u"WHERE %1:s (xtype in ('P','FN','TF','X','IF'))\r\n";
    }
    return OpenQuery(Format(text, {func, where}) + u" ORDER BY 2, 3");
}

TData* TOLEDBMetaData::GetProcedureParameters(TStrings* Restrictions)
{
    OpenResult([this] { CreateProcedureParametersFields(); });
    if (IsCompact())
        return ResultAtBegin();
    const String catalog = Restriction(Restrictions, u"PROCEDURE_CATALOG");
    const String schema = Restriction(Restrictions, u"PROCEDURE_SCHEMA");
    const String name = Restriction(Restrictions, u"PROCEDURE_NAME");
    const String parameter = Restriction(Restrictions, u"PARAMETER_NAME");
    if (IsAzure()) {
        if (name.empty())
            throw Exception(Format(SRestrictionMustBeSet, {String(u"PROCEDURE_NAME")}));
        // The names come from the caller: each goes in as a literal.
        const String sql = Format(u"exec sys.sp_procedure_params_managed %s, NULL, %s, %s",
                                  {NLiteral(name), schema.empty() ? String(u"NULL") : NLiteral(schema),
                                   parameter.empty() ? String(u"NULL") : NLiteral(parameter)});
        OpenQuery(sql);
        TDataHelper* source = GetRecordSetHelper();
        source->AllocBuffer();
        while (source->NextRecord())
            CopyProcedureParametersData();
        // The record set stays open: the metadata component shows its rows.
        source->FreeBuffer();
        return ResultAtBegin();
    }
    const TRestrictions r{Variant(catalog), Variant(schema), Variant(name), Variant(parameter)};
    CopySchemaRows(DBSCHEMA_PROCEDURE_PARAMETERS, r, [this] { CopyProcedureParametersData(); });
    return ResultAtBegin();
}

TData* TOLEDBMetaData::GetIndexes(TStrings* Restrictions)
{
    const String catalog = Restriction(Restrictions, u"TABLE_CATALOG");
    const String schema = Restriction(Restrictions, u"TABLE_SCHEMA");
    const String name = Restriction(Restrictions, u"TABLE_NAME");
    const String index = Restriction(Restrictions, u"INDEX_NAME");
    String where;
    if (IsAzure()) {
        AddWhere(where, u"schema_name(o.uid)", false, schema);
        AddWhere(where, u"o.name", false, name);
        AddWhere(where, u"x.name", false, index);
        if (!where.empty())
            where = u" AND " + where;
        return OpenQuery(Format(SqlAzureIndexes, {where}));
    }
    if (IsCompact()) {
        AddWhere(where, u"TABLE_NAME", false, name);
        AddWhere(where, u"INDEX_NAME", false, index);
        if (!where.empty())
            where = u"WHERE " + where;
        return OpenQuery(Format(SqlCompactIndexes, {where}));
    }
    String database, catalogExpr;
    if (!catalog.empty()) {
        const String bare = BareCatalog(catalog);
        database = DatabasePart(bare);
        catalogExpr = TSQLInfo::ToStringConst(bare);
    } else {
        catalogExpr = u"CAST(db_name() AS VARCHAR(128))";
    }
    const String func = GetSchemaNameFunc();
    AddWhere(where, func + u"(o.uid)", false, schema);
    AddWhere(where, u"o.name", false, name);
    AddWhere(where, u"x.name", false, index);
    if (!where.empty())
        where = u" AND " + where;
    return OpenQuery(Format(SqlIndexes, {catalogExpr, database, where, func}));
}

TData* TOLEDBMetaData::GetIndexColumns(TStrings* Restrictions)
{
    const String catalog = Restriction(Restrictions, u"TABLE_CATALOG");
    const String schema = Restriction(Restrictions, u"TABLE_SCHEMA");
    const String name = Restriction(Restrictions, u"TABLE_NAME");
    const String index = Restriction(Restrictions, u"INDEX_NAME");
    if (IsAzure()) {
        String where;
        AddWhere(where, u"schema_name(o.uid)", false, schema);
        AddWhere(where, u"o.name", false, name);
        AddWhere(where, u"x.name", false, index);
        if (!where.empty())
            where = u" AND " + where;
        return OpenQuery(Format(SqlAzureIndexColumns, {where}));
    }
    const bool compact = IsCompact();
    OpenResult([this] { CreateIndexColumnsFields(); });
    const TRestrictions r{Variant(compact ? String() : catalog), Variant(compact ? String() : schema), Variant(index),
                          Variant(String()), Variant(name)};
    CopySchemaRows(DBSCHEMA_INDEXES, r, [this] { CopyIndexColumnsData(); });
    return ResultAtBegin();
}

TData* TOLEDBMetaData::GetConstraints(TStrings* Restrictions)
{
    const String catalog = Restriction(Restrictions, u"TABLE_CATALOG");
    const String schema = Restriction(Restrictions, u"TABLE_SCHEMA");
    const String name = Restriction(Restrictions, u"TABLE_NAME");
    const String constraint = Restriction(Restrictions, u"CONSTRAINT_NAME");
    const bool compact = IsCompact();
    TStringList typeList;
    ParseRestrictionList(compact ? String() : Restriction(Restrictions, u"CONSTRAINT_TYPE"), &typeList);

    if (!compact && IsAzure()) {
        String codes;
        for (Integer i = 0; i < typeList.GetCount(); ++i) {
            const String& t = typeList.Get(i);
            const Char* code = t == u"PRIMARY KEY" ? u"'PK'"
                             : t == u"UNIQUE"      ? u"'UQ'"
                             : t == u"FOREIGN KEY" ? u"'F'"
                             : t == u"CHECK"       ? u"'C'"
                                                   : nullptr;
            if (code == nullptr)
                continue;
            if (!codes.empty())
                codes += u",";
            codes += code;
        }
        String where;
        if (!codes.empty())
            where = u"o.type in (" + codes + u")";
        AddWhere(where, u"schema_name(t_obj.schema_id)", false, schema);
        AddWhere(where, u"t_obj.name", false, name);
        AddWhere(where, u"o.name", false, constraint);
        if (!where.empty())
            where = u" AND " + where;
        return OpenQuery(Format(SqlAzureConstraints, {where}));
    }
    OpenResult([this] { CreateConstraintsFields(); });
    for (Integer i = 0; i < typeList.GetCount(); ++i) {
        const TRestrictions r{Variant(String()),
                              Variant(String()),
                              Variant(constraint),
                              Variant(compact ? String() : catalog),
                              Variant(compact ? String() : schema),
                              Variant(name),
                              Variant(typeList.Get(i))};
        CopySchemaRows(DBSCHEMA_TABLE_CONSTRAINTS, r, [this] { CopyConstraintsData(); });
    }
    return ResultAtBegin();
}

TData* TOLEDBMetaData::GetDatabases(TStrings* Restrictions)
{
    OpenResult([this] { CreateDatabasesFields(); });
    if (IsCompact())
        return ResultAtBegin();
    const TRestrictions r{Variant(Restriction(Restrictions, u"CATALOG_NAME"))};
    CopySchemaRows(DBSCHEMA_CATALOGS, r, [this] {
        FMemDataHelper->InitRecord();
        Put(FMemDataHelper.get(), 1, GetRecordSetHelper()->GetFieldValue(1));
        FMemDataHelper->AppendRecord();
    });
    return ResultAtBegin();
}

// ===========================================================================
// The SQL Server metadata component and the connection's metadata object

namespace {

const Char* const SAzureUnsupportedKind = u"SQL Azure does not support this metadata kind";

struct TKindLayout {
    const GUID* Schema;
    Integer Length;  // of the restriction array
    // Catalog and schema (positions 0 and 1) are given; Compact drops them
    // when CompactDrops is set.
    bool CatalogSchema;
    bool CompactDrops;
};

bool IsTablesKind(TMSObjectType Kind)
{
    return Kind >= otAliases && Kind <= otSystemViews;
}

bool IsTablesInfoKind(TMSObjectType Kind)
{
    return Kind >= otAliasesInfo && Kind <= otExternalTablesInfo;
}

const Char* TableTypeOf(TMSObjectType Kind)
{
    static const Char* const Types[] = {u"ALIAS", u"TABLE", u"SYNONYM", u"SYSTEM TABLE", u"VIEW",
                                        u"GLOBAL TEMPORARY", u"LOCAL TEMPORARY", u"SYSTEM VIEW", u"EXTERNAL TABLE"};
    if (IsTablesKind(Kind))
        return Types[Kind - otAliases];
    assert(IsTablesInfoKind(Kind));
    return Types[Kind - otAliasesInfo];
}

TKindLayout LayoutOf(TMSObjectType Kind, bool Compact)
{
    if (IsTablesKind(Kind))
        return {&DBSCHEMA_TABLES, 4, true, true};
    if (IsTablesInfoKind(Kind))
        return {&DBSCHEMA_TABLES_INFO, 4, true, true};
    switch (Kind) {
    case otDatabases: return {&DBSCHEMA_CATALOGS, 1, false, false};
    case otColumnPrivileges: return {&DBSCHEMA_COLUMN_PRIVILEGES, 6, true, false};
    case otColumns: return {&DBSCHEMA_COLUMNS, 4, true, true};
    case otForeignKeys: return {&DBSCHEMA_FOREIGN_KEYS, 6, false, false};
    case otPrimaryKeys:
        if (Compact)
            return {&DBSCHEMA_KEY_COLUMN_USAGE, 7, false, false};
        return {&DBSCHEMA_PRIMARY_KEYS, 3, true, false};
    case otIndexes: return {&DBSCHEMA_INDEXES, 5, true, true};
    case otServerTypes: return {&DBSCHEMA_PROVIDER_TYPES, 0, false, false};
    case otSchemata: return {&DBSCHEMA_SCHEMATA, 2, true, false};
    case otStatistics: return {&DBSCHEMA_STATISTICS, 3, true, false};
    case otStoredProcs: return {&DBSCHEMA_PROCEDURES, 3, true, false};
    case otStoredProcParams: return {&DBSCHEMA_PROCEDURE_PARAMETERS, 3, true, false};
    case otTableConstraints: return {&DBSCHEMA_TABLE_CONSTRAINTS, 6, true, true};
    case otTablePrivileges: return {&DBSCHEMA_TABLE_PRIVILEGES, 3, true, false};
    case otLinkedServers: return {&DBSCHEMA_LINKEDSERVERS, 1, false, false};
    case otAssemblies: return {&DBSCHEMA_SQL_ASSEMBLIES, 4, true, false};
    case otAssemblyDependencies: return {&DBSCHEMA_SQL_ASSEMBLY_DEPENDENCIES, 4, true, false};
    case otUserTypes: return {&DBSCHEMA_SQL_USER_TYPES, 3, true, false};
    case otXMLCollections: return {&DBSCHEMA_XML_COLLECTIONS, 4, true, false};
    case otCheckConstraints: return {&DBSCHEMA_CHECK_CONSTRAINTS, 3, true, false};
    case otCheckConstraintsByTable: return {&DBSCHEMA_CHECK_CONSTRAINTS_BY_TABLE, 6, true, false};
    case otTableStatistics: return {&DBSCHEMA_TABLE_STATISTICS, 7, true, false};
    case otConstraintColumnUsage: return {&DBSCHEMA_CONSTRAINT_COLUMN_USAGE, 7, true, false};
    case otTableTypes: return {&DBSCHEMA_SQL_TABLE_TYPES, 3, true, true};
    case otTableTypePrimaryKeys: return {&DBSCHEMA_SQL_TABLE_TYPE_PRIMARY_KEYS, 3, true, false};
    case otTableTypeColumns: return {&DBSCHEMA_SQL_TABLE_TYPE_COLUMNS, 4, true, true};
    default: break;
    }
    assert(false && "every kind has a layout");
    return {&DBSCHEMA_CATALOGS, 0, false, false};
}

// The metadata object's kind that answers a component kind on SQL Azure;
// nullptr when SQL Azure has no answer for it.
const Char* AzureKindOf(TMSObjectType Kind)
{
    switch (Kind) {
    case otColumns: return u"columns";
    case otIndexes: return u"indexcolumns";
    case otStoredProcs: return u"procedures";
    case otStoredProcParams: return u"procedureparameters";
    case otTableConstraints: return u"constraints";
    default: return nullptr;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The connection's metadata object

std::unique_ptr<TCRMetaData> TCustomMSConnection::CreateIMetaData()
{
    return std::make_unique<TOLEDBMetaData>();
}

// ---------------------------------------------------------------------------
// TMSMetadata

TMSMetadata::TMSMetadata(TComponent* Owner) : TCustomMSDataSet(Owner)
{
    SetDebug(false);
    SetReadOnly(true);
}

TMSMetadata::~TMSMetadata()
{
    try {
        Close();
    } catch (...) {
    }
}

void TMSMetadata::SetObjectType(TMSObjectType Value)
{
    Close();
    FObjectType = Value;
    GetFieldDefs().SetUpdated(false);
}

void TMSMetadata::SetRestriction(String& Field, const String& Value)
{
    Close();
    Field = Value;
}

void TMSMetadata::SetAssemblyID(Integer Value)
{
    Close();
    FAssemblyID = Value;
}

void TMSMetadata::SetReferencedAssemblyID(Integer Value)
{
    Close();
    FReferencedAssemblyID = Value;
}

void TMSMetadata::GetSchemaRequest(bool Compact, GUID& Schema, TRestrictions& Restrictions) const
{
    const TKindLayout layout = LayoutOf(FObjectType, Compact);
    Schema = *layout.Schema;
    Restrictions.assign(static_cast<std::size_t>(layout.Length), Variant(String()));
    auto put = [&Restrictions](Integer Position, const Variant& Value) {
        assert(Position < static_cast<Integer>(Restrictions.size()));
        Restrictions[static_cast<std::size_t>(Position)] = Value;
    };
    if (layout.CatalogSchema && !(Compact && layout.CompactDrops)) {
        put(0, Variant(FDatabaseName));
        put(1, Variant(FSchemaName));
    }
    if (IsTablesKind(FObjectType) || IsTablesInfoKind(FObjectType)) {
        put(2, Variant(FTableName));
        put(3, Variant(String(TableTypeOf(FObjectType))));
        return;
    }
    switch (FObjectType) {
    case otDatabases: put(0, Variant(FDatabaseName)); break;
    case otColumnPrivileges:
    case otColumns:
        put(2, Variant(FTableName));
        put(3, Variant(FColumnName));
        break;
    case otForeignKeys:
        // The referencing table: the foreign-key side of the row set.
        put(3, Variant(FDatabaseName));
        put(4, Variant(FSchemaName));
        put(5, Variant(FTableName));
        break;
    case otPrimaryKeys:
        if (Compact) {
            put(2, Variant(FConstraintName));
            put(5, Variant(FTableName));
        } else {
            put(2, Variant(FTableName));
        }
        break;
    case otIndexes:
        put(2, Variant(FIndexName));
        put(4, Variant(FTableName));
        break;
    case otServerTypes:
    case otSchemata: break;
    case otStatistics:
    case otTablePrivileges: put(2, Variant(FTableName)); break;
    case otStoredProcs:
    case otStoredProcParams: put(2, Variant(FStoredProcName)); break;
    case otTableConstraints:
        put(2, Variant(FConstraintName));
        put(5, Variant(FTableName));
        break;
    case otLinkedServers: put(0, Variant(FLinkedServer)); break;
    case otAssemblies:
        put(2, Variant(FAssemblyName));
        if (FAssemblyID != 0)
            put(3, Variant(FAssemblyID));
        break;
    case otAssemblyDependencies:
        if (FAssemblyID != 0)
            put(2, Variant(FAssemblyID));
        if (FReferencedAssemblyID != 0)
            put(3, Variant(FReferencedAssemblyID));
        break;
    case otUserTypes: put(2, Variant(FUDTName)); break;
    case otXMLCollections:
        put(2, Variant(FSchemaCollectionName));
        put(3, Variant(FTargetNamespaceURI));
        break;
    case otCheckConstraints: put(2, Variant(FConstraintName)); break;
    case otCheckConstraintsByTable:
        put(2, Variant(FTableName));
        put(3, Variant(FDatabaseName));
        put(4, Variant(FSchemaName));
        put(5, Variant(FConstraintName));
        break;
    case otTableStatistics:
        put(2, Variant(FTableName));
        put(3, Variant(FDatabaseName));
        put(4, Variant(FSchemaName));
        put(5, Variant(FStatisticsName));
        break;
    case otConstraintColumnUsage:
        put(2, Variant(FTableName));
        put(3, Variant(FColumnName));
        put(6, Variant(FConstraintName));
        break;
    case otTableTypes:
    case otTableTypePrimaryKeys: put(2, Variant(FTableTypeName)); break;
    case otTableTypeColumns:
        put(2, Variant(FTableTypeName));
        put(3, Variant(FColumnName));
        break;
    default: assert(false && "every kind fills its restrictions"); break;
    }
}

void TMSMetadata::FetchMetadata()
{
    BeginConnection(true);
    struct TEnd {
        TMSMetadata* M;
        ~TEnd() { M->EndConnection(); }
    } end{this};
    auto* connection = dynamic_cast<TOLEDBConnection*>(UsedConnection()->GetIConnection());
    if (connection == nullptr)
        DatabaseError(u"Connection is not defined", this);
    if (FObjectType != otDatabases && !IsTablesKind(FObjectType) && !connection->IsCompact() &&
        connection->IsSQLAzureEdition()) {
        FetchFromAzure();
        return;
    }
    GUID schema{};
    TRestrictions restrictions;
    GetSchemaRequest(connection->IsCompact(), schema, restrictions);
    TOLEDBRecordSet* R = GetOLEDBRecordSet();
    assert(R != nullptr);
    ComPtr<IRowset> rowset = R->GetSchemaRowset(schema, restrictions);
    R->SetIRowset(rowset.Get());
    FNativeRecordset = true;
}

void TMSMetadata::FetchFromAzure()
{
    const Char* kind = AzureKindOf(FObjectType);
    if (kind == nullptr)
        throw Exception(SAzureUnsupportedKind);
    if (!FIMetaData) {
        FIMetaData = std::make_unique<TOLEDBMetaData>();
        FRestrictions = std::make_unique<TStringList>();
    }
    FRestrictions->Clear();
    const std::pair<const Char*, const String*> names[] = {
        {u"TABLE_CATALOG", &FDatabaseName},     {u"TABLE_SCHEMA", &FSchemaName},
        {u"TABLE_NAME", &FTableName},           {u"COLUMN_NAME", &FColumnName},
        {u"PROCEDURE_CATALOG", &FDatabaseName}, {u"PROCEDURE_SCHEMA", &FSchemaName},
        {u"PROCEDURE_NAME", &FStoredProcName},  {u"INDEX_NAME", &FIndexName},
        {u"CONSTRAINT_NAME", &FConstraintName}};
    for (const auto& n : names)
        FRestrictions->Add(String(n.first) + u"=" + *n.second);
    TDATransaction* T = UsedTransaction();
    FIMetaData->GetMetaData(UsedConnection()->GetIConnection(), T != nullptr ? T->GetITransaction() : nullptr,
                            FRestrictions.get(), kind);
    // The answer's record set becomes this component's, open as it is.
    std::unique_ptr<TCRRecordSet> answer = FIMetaData->ReleaseRecordSet();
    assert(answer != nullptr);
    const TCRRecordSetClass recordSetClass = FIRecordSetClass;
    FreeIRecordSet();
    SetIRecordSet(answer.release());
    FIRecordSetClass = recordSetClass;
    // Opening refuses an empty statement; the rows are there already.
    GetSQL()->SetText(u"\r\n");
    FNativeRecordset = false;
}

void TMSMetadata::OpenCursor(bool InfoQuery)
{
    FetchMetadata();
    // The metadata object's record set holds its rows already: the check
    // for a statement of the SQL Server dataset does not apply to it.
    if (FNativeRecordset)
        TCustomMSDataSet::OpenCursor(InfoQuery);
    else
        TCustomDADataSet::OpenCursor(InfoQuery);
}

void TMSMetadata::InternalExecute()
{
    FetchMetadata();
    TCustomMSDataSet::InternalExecute();
}

void TMSMetadata::CloseCursor()
{
    TCustomMSDataSet::CloseCursor();
    if (!FNativeRecordset) {
        // The metadata object's record set served one answer only.
        FreeIRecordSet();
        CreateIRecordSet();
        GetSQL()->Clear();
        FNativeRecordset = true;
    }
}
