// Pieces the provider objects share: property bags with the property
// tables of each object, accessor tables, error reporting, and the
// execution that links a command with its results and row sets.
#pragma once

#include "oledb/DataConvert.h"
#include "oledb/Provider.h"

#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace OleDbProvider {

// ---------------------------------------------------------------------------
// Errors: an HRESULT for a backend failure, and the thread's error object
// filled with the server's records.
HRESULT ResultOf(TBackendFailure failure);
HRESULT ReportBackendError(const EBackendError& e, REFIID iid);
// A failure of the provider itself (no server record).
HRESULT ReportProviderError(HRESULT hr, const String& message, REFIID iid);
// Informational messages after a successful call: the error object holds
// them as records of class 0, and the call still answers success.
void ReportMessages(const std::vector<TBackendDiag>& messages, REFIID iid);

// ---------------------------------------------------------------------------
// Properties. Each object kind has a table of the properties it knows; a
// value outside the table is refused as not supported, which
// DB_S_ERRORSOCCURRED reports when the property was optional.
struct TPropertyDef {
    GUID Set;
    DBPROPID Id;
    VARTYPE Type;
    bool Writable;
};

class TPropertyBag {
public:
    explicit TPropertyBag(std::vector<TPropertyDef> defs) : FDefs(std::move(defs)) {}

    HRESULT SetProperties(ULONG cSets, DBPROPSET rgSets[], bool readOnlyNow = false);
    HRESULT GetProperties(ULONG cIdSets, const DBPROPIDSET rgIdSets[], ULONG* pcSets, DBPROPSET** prgSets) const;

    bool Has(const GUID& set, DBPROPID id) const;
    Variant Get(const GUID& set, DBPROPID id, const Variant& def = Variant()) const;
    void Put(const GUID& set, DBPROPID id, const Variant& value);
    // Answers for properties the object computes (server name, ...).
    std::function<bool(const GUID& set, DBPROPID id, Variant& value)> OnRead;
    // Called for each property set successfully; false refuses the value.
    std::function<bool(const GUID& set, DBPROPID id, const Variant& value)> OnWrite;

private:
    const TPropertyDef* Find(const GUID& set, DBPROPID id) const;
    std::vector<TPropertyDef> FDefs;
    // Keyed by the set's bytes: every statement reads a few properties,
    // and a key spelled as the GUID's text cost each read a conversion.
    struct TKey {
        GUID Set;
        DBPROPID Id;
        bool operator<(const TKey& o) const
        {
            if (Id != o.Id)
                return Id < o.Id;
            return std::memcmp(&Set, &o.Set, sizeof Set) < 0;
        }
    };
    std::map<TKey, Variant> FValues;
};

std::vector<TPropertyDef> DataSourceProperties();
std::vector<TPropertyDef> SessionProperties();
// The same list every time: made once, since every command and rowset
// starts its bag from it.
const std::vector<TPropertyDef>& RowsetProperties();

// ---------------------------------------------------------------------------
// Accessors: handles to copies of the consumer's bindings.
struct TAccessor {
    DBACCESSORFLAGS Flags = 0;
    std::vector<DBBINDING> Bindings;
    std::vector<std::unique_ptr<DBOBJECT>> Objects;  // copies of pObject
    DBLENGTH RowSize = 0;
    ULONG RefCount = 1;
};

class TAccessorTable {
public:
    HRESULT Create(DBACCESSORFLAGS flags, DBCOUNTITEM cBindings, const DBBINDING rgBindings[], DBLENGTH cbRowSize,
                   HACCESSOR* phAccessor, DBBINDSTATUS rgStatus[], DBORDINAL columnCount, bool forRowset);
    HRESULT AddRef(HACCESSOR h, DBREFCOUNT* pcRefCount);
    HRESULT Release(HACCESSOR h, DBREFCOUNT* pcRefCount);
    HRESULT GetBindings(HACCESSOR h, DBACCESSORFLAGS* pdwFlags, DBCOUNTITEM* pcBindings, DBBINDING** prgBindings) const;
    const TAccessor* Find(HACCESSOR h) const;
    // Row accessors of a command are inherited by its row sets.
    void CopyRowAccessorsFrom(const TAccessorTable& other);

private:
    std::map<HACCESSOR, std::shared_ptr<TAccessor>> FAccessors;
    HACCESSOR FNext = 1;
};

// ---------------------------------------------------------------------------
// The session's state shared with its commands and row sets.
struct TSessionState {
    std::shared_ptr<IBackendConnection> Backend;
    bool PostgreSQL = false;
    bool InTransaction = false;
    std::mutex Lock;
    // The primary keys this session has looked up (PrimaryKeyNames), by
    // catalog, schema and table as named; nullopt for a table without one.
    // A key lookup is a catalog query, and a round trip, of its own: asked
    // at every statement over a table it would cost more than most
    // statements themselves. An entry lasts until the session ends, its
    // current catalog changes, or a statement on it changes the structure
    // of a table of that name (ForgetKeysChangedBy).
    std::mutex KeysLock;
    std::map<String, std::optional<std::vector<String>>> KnownKeys;
};

// A table-valued parameter's rows, taken from its row set when the command
// runs.
struct TTableValue {
    String TypeName;
    std::vector<TBackendColumn> Columns;
    std::vector<std::vector<TBackendValue>> Rows;
};

// A statement with its table parameters written out as scalar markers (see
// ProviderTableParams.cpp). At maps each of the consumer's markers to its
// place in Params (-1 for a table's).
struct TExpandedStatement {
    String Sql;
    std::vector<TBackendParam> Params;
    std::vector<std::size_t> At;
};
TExpandedStatement ExpandTableParams(const String& sql, const std::vector<TBackendParam>& params,
                                     const std::map<std::size_t, TTableValue>& tables, bool postgreSQL);
// A query whose empty result has the columns of a table type.
String TableTypeQuery(const String& typeName, bool postgreSQL);

// A plain SELECT over one table, as far as the provider reads its text
// (see ProviderKeyColumns.cpp): the table, what each item of the select
// list takes from it, and where the list ends.
struct TSimpleSelect {
    struct TItem {
        String Column;      // the table's column the item names; empty for an expression
        bool Star = false;  // * or qualifier.*
    };
    String Catalog;  // the table's name parts, unquoted; empty when not given
    String Schema;
    String Table;
    String Alias;  // the table's alias in FROM, unquoted; empty when none
    std::vector<TItem> Items;
    std::size_t ListEnd = 0;  // offset just past the select list's last token
};
std::optional<TSimpleSelect> ParseSimpleSelect(const String& sql);
// The same, kept: null when the text is no simple query.
std::shared_ptr<const TSimpleSelect> ReadSimpleSelect(const String& sql);

// One execution of a command: the backend statement, its parameters, and
// where the output values go once the last result has been read.
class TExecution {
public:
    std::shared_ptr<TSessionState> Session;
    std::unique_ptr<IBackendStatement> Statement;
    std::vector<TBackendParam> Params;
    std::vector<DBBINDING> ParamBindings;  // consumer's, ordinal order
    void* ParamData = nullptr;
    // Further parameter sets: each runs the statement again once the
    // results of the one before are used up. A list, which costs nothing
    // while empty, as it is for nearly every execution.
    struct TParamSet {
        std::vector<TBackendParam> Params;
        std::map<std::size_t, TTableValue> Tables;
        void* Data = nullptr;
    };
    std::list<TParamSet> MoreSets;
    String Sql;
    // The consumer asked for unique rows (DBPROP_UNIQUEROWS): the row sets
    // mark their base tables' key columns.
    bool UniqueRows = false;
    // The text read as a simple query (once, when needed), its table's
    // primary key as the catalog names it (looked up before the statement
    // runs, since a driver without a second active statement cannot ask
    // while the result is open), and the key columns added hidden at the
    // end of the select list.
    bool SelectRead = false;
    std::shared_ptr<const TSimpleSelect> Select;  // the command's own, shared
    std::optional<std::vector<String>> KeyNames;
    std::vector<String> HiddenKeys;
    // The current set's table parameters by marker, and what the statement
    // was given in their place.
    std::map<std::size_t, TTableValue> Tables;
    std::vector<TBackendParam> Sent;
    std::vector<std::size_t> SentAt;
    bool Done = false;        // no results left
    bool RowsetOpen = false;  // a row set of the current result is alive
    bool Started = false;     // the first result has been handed out
    ULONG Generation = 0;     // counts results; a row set reads only its own

    // Runs the statement for the current parameter set.
    void Run();
    // Moves past every remaining result and writes the outputs.
    void Drain();
    // Writes the output parameters into the consumer's buffer.
    void WriteOutputs();
    // After the last result of one parameter set: its outputs are written
    // and the next set runs, its first result current. False when no set
    // is left. Failures of the next set's statement raise EBackendError.
    bool NextSet();
};

// Makes a row set over the current result of an execution, or over fixed
// rows (schema row sets). The row set keeps the execution (and so the
// command's backend statement) alive.
struct TRowsetOptions {
    bool KeepAll = false;  // client-side copy: scrolling, bookmarks, changes
    bool DrainOnClose = false;
    std::vector<std::pair<DBPROPID, Variant>> Properties;  // DBPROPSET_ROWSET values to report
    ComPtr<IUnknown> Creator;  // the command that made it
    // Key columns the provider added at the end (DBPROP_HIDDENCOLUMNS):
    // IColumnsInfo counts only the others, the columns row set marks them.
    std::size_t HiddenColumns = 0;
    // Changes through IRowsetChange; with Deferred (IRowsetUpdate) they wait
    // for Update, otherwise each is written at once.
    bool Updatable = false;
    bool Deferred = false;
    // The table written to, as the consumer named it (IOpenRowset); empty:
    // the base table the columns report.
    String BaseTable;
    // Changes stay in the row set (a table-valued parameter's rows).
    bool LocalOnly = false;
    String TableTypeName;  // of a table-valued parameter's row set
};

// The names of a table's primary key columns in key order; nullopt when
// the table has no key or the server cannot tell now (no second active
// statement).
std::optional<std::vector<String>> PrimaryKeyNames(TSessionState& session, const String& catalog,
                                                   const String& schema, const String& table);
// The positions among columns of the named key columns (only those marked
// inTable are matched, by base column name); nullopt when the columns do
// not hold the key whole.
std::optional<std::vector<std::size_t>> MatchKeyColumns(const std::vector<String>& keyNames,
                                                        const std::vector<TBackendColumn>& columns,
                                                        const std::vector<bool>& inTable);
// Both: the positions of a table's primary key columns.
std::optional<std::vector<std::size_t>> FindPrimaryKeyColumns(TSessionState& session, const String& schema,
                                                              const String& table,
                                                              const std::vector<TBackendColumn>& columns,
                                                              const std::vector<bool>& inTable);

// The session's known keys that a statement's text may change: those of
// each table it creates, alters or drops (or indexes, or makes with
// SELECT INTO), all of them when it changes the current database or runs
// text the provider cannot read (dynamic SQL, a rename). Called before the
// statement runs. A procedure that changes a table's key inside is not
// seen: its session asks again only when it is opened anew. True when the
// text was read and holds no word that may change a key: the same text
// need not be read again.
bool ForgetKeysChangedBy(TSessionState& session, StringView sql);
void ForgetAllKnownKeys(TSessionState& session);

// Unique rows (ProviderKeyColumns.cpp). Before a statement runs: the
// primary key of a simple query's table is looked up and the key columns
// the query leaves out are added to its select list. When its result is
// described: columns a server left without base table and column get them
// from the text, the added columns are the hidden key columns, and with
// unique rows asked for every key column is marked.
void PrepareUniqueRows(TExecution& execution);
void CompleteResultColumns(TExecution& execution, std::vector<TBackendColumn>& columns);
// Whether CompleteResultColumns would leave columns as they are.
bool ResultColumnsComplete(const TExecution& execution, const std::vector<TBackendColumn>& columns);

// Which requested row set properties make a client-side copy, and which
// make it updatable: the emulation of a server cursor.
void ApplyCursorProperties(const TPropertyBag& props, TRowsetOptions& o);

// Writes the changes of a client-side row set to its base table, one
// generated statement per row: INSERT of the columns given, UPDATE of the
// columns changed, DELETE; rows are found by the primary key when the row
// set holds it, else by every comparable column's original value.
class TRowWriter {
public:
    TRowWriter(std::shared_ptr<TSessionState> session, std::vector<TBackendColumn> columns, String baseTable);

    // Whether a column can be written (it belongs to the base table and is
    // neither read-only nor generated).
    bool CanWrite(std::size_t column) const;
    // Each runs one statement and returns the rows it changed; failures
    // raise EBackendError. Insert reads generated identity values back.
    Int64 Insert(std::vector<TBackendValue>& values, const std::vector<bool>& given);
    Int64 Update(const std::vector<TBackendValue>& original, const std::vector<TBackendValue>& values,
                 const std::vector<bool>& changed);
    Int64 Delete(const std::vector<TBackendValue>& original);
    const String& GetTable() const { return FTable; }

private:
    void FindTable();
    void FindKeys();
    String ColumnName(std::size_t column) const;
    String WhereClause(const std::vector<TBackendValue>& original, std::vector<TBackendParam>& params);
    TBackendParam ParamOf(std::size_t column, const TBackendValue& value) const;
    Int64 Run(const String& sql, std::vector<TBackendParam>& params);

    std::shared_ptr<TSessionState> FSession;
    std::vector<TBackendColumn> FColumns;
    String FTable;          // as written into statements
    String FSchemaName;     // for the key lookup
    String FTableName;
    std::vector<bool> FInTable;  // column belongs to the base table
    std::vector<std::size_t> FWhere;  // columns that find a row
    bool FKeysKnown = false;
};

// The rows of a table-valued parameter's row set, for the command that
// sends them.
class ITableValueSource : public IUnknown {
public:
    static constexpr IID Iid = GuidFromText("6B1C1E0A-2F43-4D8B-9E51-7A0C35D2B4E1");
    virtual const String& GetTypeName() const = 0;
    virtual const std::vector<TBackendColumn>& GetColumns() const = 0;
    virtual std::vector<std::vector<TBackendValue>> GetRows() const = 0;
};
ComPtr<IUnknown> CreateRowset(std::shared_ptr<TExecution> execution, const TAccessorTable* inherited,
                              TRowsetOptions options);
ComPtr<IUnknown> CreateFixedRowset(std::vector<TBackendColumn> columns, std::vector<std::vector<TBackendValue>> rows,
                                   TRowsetOptions options);

// IColumnsInfo over column descriptions (a row set's, or a prepared
// command's); with bookmarks the bookmark column comes first.
// Hidden columns (the last ones) are in the array but not in the count, as
// SQL Server's provider gives them.
HRESULT ColumnInfoOf(const std::vector<TBackendColumn>& columns, bool bookmarks, DBORDINAL* pcColumns,
                     DBCOLUMNINFO** prgInfo, OLECHAR** ppStringsBuffer, std::size_t hidden = 0);
// IColumnsRowset over the same descriptions: no optional columns; the base
// names, and a column id of their own for the hidden columns.
HRESULT NoOptionalColumns(DBORDINAL* pcOptColumns, DBID** prgOptColumns);
HRESULT ColumnsRowsetOf(const std::vector<TBackendColumn>& columns, bool bookmarks, std::size_t hidden,
                        IUnknown* pUnkOuter, REFIID riid, IUnknown** ppColRowset);
HRESULT MapColumnIDsOf(const std::vector<TBackendColumn>& columns, DBORDINAL cIds, const DBID rgIds[],
                       DBORDINAL rgColumns[]);

// The schema row sets of IDBSchemaRowset.
HRESULT SchemaRowset(TSessionState& session, REFGUID schema, ULONG cRestrictions, const VARIANT rgRestrictions[],
                     ComPtr<IUnknown>& rowset);
std::vector<GUID> SupportedSchemas();

// A command of the session. One made for a table opened directly
// (IOpenRowset) writes its row sets' changes to that table as named.
ComPtr<IUnknown> CreateCommand(std::shared_ptr<TSessionState> session, IUnknown* sessionObject,
                               String baseTable = {});

// Column descriptions for fixed row sets.
TBackendColumn TextColumn(const char16_t* name, ULONG size = 128);
TBackendColumn IntColumn(const char16_t* name, TBackendType type = TBackendType::Int32);
TBackendColumn BoolColumn(const char16_t* name);

// A name in SQL Server's brackets, a closing bracket doubled.
String Bracketed(const String& name);

}  // namespace OleDbProvider
