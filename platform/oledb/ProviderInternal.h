// Pieces the provider objects share: property bags with the property
// tables of each object, accessor tables, error reporting, and the
// execution that links a command with its results and row sets.
#pragma once

#include "oledb/DataConvert.h"
#include "oledb/Provider.h"

#include <map>
#include <memory>
#include <mutex>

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
    std::map<std::pair<String, DBPROPID>, Variant> FValues;
};

std::vector<TPropertyDef> DataSourceProperties();
std::vector<TPropertyDef> SessionProperties();
std::vector<TPropertyDef> RowsetProperties();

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
};

// One execution of a command: the backend statement, its parameters, and
// where the output values go once the last result has been read.
class TExecution {
public:
    std::shared_ptr<TSessionState> Session;
    std::unique_ptr<IBackendStatement> Statement;
    std::vector<TBackendParam> Params;
    std::vector<DBBINDING> ParamBindings;  // consumer's, ordinal order
    void* ParamData = nullptr;
    bool Done = false;        // no results left
    bool RowsetOpen = false;  // a row set of the current result is alive
    bool Started = false;     // the first result has been handed out
    ULONG Generation = 0;     // counts results; a row set reads only its own

    // Moves past every remaining result and writes the outputs.
    void Drain();
    // Writes the output parameters into the consumer's buffer.
    void WriteOutputs();
};

// Makes a row set over the current result of an execution, or over fixed
// rows (schema row sets). The row set keeps the execution (and so the
// command's backend statement) alive.
struct TRowsetOptions {
    bool KeepAll = false;  // client-side copy: scrolling, bookmarks, changes
    bool DrainOnClose = false;
    std::vector<std::pair<DBPROPID, Variant>> Properties;  // DBPROPSET_ROWSET values to report
    ComPtr<IUnknown> Creator;  // the command that made it
};
ComPtr<IUnknown> CreateRowset(std::shared_ptr<TExecution> execution, const TAccessorTable* inherited,
                              TRowsetOptions options);
ComPtr<IUnknown> CreateFixedRowset(std::vector<TBackendColumn> columns, std::vector<std::vector<TBackendValue>> rows,
                                   TRowsetOptions options);

// The schema row sets of IDBSchemaRowset.
HRESULT SchemaRowset(TSessionState& session, REFGUID schema, ULONG cRestrictions, const VARIANT rgRestrictions[],
                     ComPtr<IUnknown>& rowset);
std::vector<GUID> SupportedSchemas();

ComPtr<IUnknown> CreateCommand(std::shared_ptr<TSessionState> session, IUnknown* sessionObject);

// Column descriptions for fixed row sets.
TBackendColumn TextColumn(const char16_t* name, ULONG size = 128);
TBackendColumn IntColumn(const char16_t* name, TBackendType type = TBackendType::Int32);
TBackendColumn BoolColumn(const char16_t* name);

}  // namespace OleDbProvider
