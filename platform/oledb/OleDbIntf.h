// The provider interfaces the SQL Server layer calls, as abstract classes,
// with the published ids of the interfaces, the property sets, the schema
// row sets and the provider classes.
//
// The call sequence of a connection's life: a provider class is created by
// id for IDBInitialize; properties are set and it is initialized; a session
// is created; commands are created from the session, given text, prepared,
// described and executed with a parameter accessor; results come as row sets
// read through row accessors, or one after another from IMultipleResults;
// transactions, schema row sets and base-table row sets come from the
// session. Errors travel in the thread's error object (ErrorInfo.h).
#pragma once

#include "oledb/Com.h"
#include "oledb/ErrorInfo.h"
#include "oledb/OleDbTypes.h"

// ---------------------------------------------------------------------------
// Provider classes.
inline constexpr CLSID CLSID_SQLOLEDB = GuidFromText("0C7FF16C-38E3-11D0-97AB-00C04FC2AD98");
inline constexpr CLSID CLSID_SQLNCLI = GuidFromText("85ECAFCC-BDD9-4B03-97A8-FA65CBE3859B");
inline constexpr CLSID CLSID_SQLNCLI10 = GuidFromText("8F4A6B68-4F36-4E3C-BE81-BC7CA4E9C45C");
inline constexpr CLSID CLSID_SQLNCLI11 = GuidFromText("397C2819-8272-4532-AD3A-FB5E43BEAA39");
// SQL Server Compact's providers: declared so the connection can try them,
// but no provider here serves them, so CoCreateInstance answers
// REGDB_E_CLASSNOTREG as for any class that is not installed.
inline constexpr CLSID CLSID_SQLSERVERCE_3_0 = GuidFromText("A9D3060D-4317-428F-B1AD-52A7EC4F2D3E");
inline constexpr CLSID CLSID_SQLSERVERCE_3_5 = GuidFromText("F49C559D-E9E5-467C-8C18-3326AAE4EBCC");
inline constexpr CLSID CLSID_SQLSERVERCE_4_0 = GuidFromText("2006C53A-C915-41EF-A88C-5A7A69EDB3CB");
// The class of a table-valued parameter's row set.
inline constexpr CLSID CLSID_ROWSET_TVP = GuidFromText("C7EF28D5-7BEE-443F-86DA-E3984FCD4DF9");

// ---------------------------------------------------------------------------
// Property sets and dialects.
inline constexpr GUID DBPROPSET_DATASOURCE = GuidFromText("C8B522BA-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBPROPSET_DATASOURCEINFO = GuidFromText("C8B522BB-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBPROPSET_DBINIT = GuidFromText("C8B522BC-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBPROPSET_ROWSET = GuidFromText("C8B522BE-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBPROPSET_SESSION = GuidFromText("C8B522C6-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBPROPSET_PROPERTIESINERROR = GuidFromText("C8B522D4-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBPROPSET_STREAM = GuidFromText("C8B522FD-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBPROPSET_SQLSERVERDBINIT = GuidFromText("5CF4CA10-EF21-11D0-97E7-00C04FC2AD98");
inline constexpr GUID DBPROPSET_SQLSERVERROWSET = GuidFromText("5CF4CA11-EF21-11D0-97E7-00C04FC2AD98");
inline constexpr GUID DBPROPSET_SQLSERVERDATASOURCE = GuidFromText("28EFAEE5-2D2C-11D1-9807-00C04FC2AD98");
inline constexpr GUID DBPROPSET_SQLSERVERDATASOURCEINFO = GuidFromText("DF10CB94-35F6-11D2-9C54-00C04F7971D3");
inline constexpr GUID DBPROPSET_SQLSERVERSESSION = GuidFromText("28EFAEE4-2D2C-11D1-9807-00C04FC2AD98");
inline constexpr GUID DBPROPSET_SQLSERVERPARAMETER = GuidFromText("FEE09128-A67D-47EA-8D40-24A1D4737E8D");
inline constexpr GUID DBGUID_DEFAULT = GuidFromText("C8B521FB-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBGUID_SQL = GuidFromText("C8B522D7-5CF3-11CE-ADE5-00AA0044773D");

// Schema row sets.
inline constexpr GUID DBSCHEMA_CATALOGS = GuidFromText("C8B52211-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBSCHEMA_COLUMNS = GuidFromText("C8B52214-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBSCHEMA_CHECK_CONSTRAINTS = GuidFromText("C8B52215-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBSCHEMA_CONSTRAINT_COLUMN_USAGE = GuidFromText("C8B52216-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBSCHEMA_KEY_COLUMN_USAGE = GuidFromText("C8B52218-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBSCHEMA_TABLE_CONSTRAINTS = GuidFromText("C8B5221A-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBSCHEMA_INDEXES = GuidFromText("C8B5221E-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBSCHEMA_COLUMN_PRIVILEGES = GuidFromText("C8B52221-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBSCHEMA_TABLE_PRIVILEGES = GuidFromText("C8B52222-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBSCHEMA_PROCEDURES = GuidFromText("C8B52224-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBSCHEMA_SCHEMATA = GuidFromText("C8B52225-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBSCHEMA_STATISTICS = GuidFromText("C8B52227-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBSCHEMA_TABLES = GuidFromText("C8B52229-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBSCHEMA_PROVIDER_TYPES = GuidFromText("C8B5222C-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBSCHEMA_VIEWS = GuidFromText("C8B5222D-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBSCHEMA_PROCEDURE_PARAMETERS = GuidFromText("C8B522B8-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBSCHEMA_FOREIGN_KEYS = GuidFromText("C8B522C4-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBSCHEMA_PRIMARY_KEYS = GuidFromText("C8B522C5-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBSCHEMA_PROCEDURE_COLUMNS = GuidFromText("C8B522C9-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBSCHEMA_TABLES_INFO = GuidFromText("C8B522E0-5CF3-11CE-ADE5-00AA0044773D");
// The SQL Server schema row sets beyond the OLE DB set.
inline constexpr GUID DBSCHEMA_LINKEDSERVERS = GuidFromText("9093CAF4-2EAC-11D1-9809-00C04FC2AD98");
inline constexpr GUID DBSCHEMA_SQL_ASSEMBLIES = GuidFromText("7C1112C8-C2D3-4F6E-949A-983D38A58F46");
inline constexpr GUID DBSCHEMA_SQL_ASSEMBLY_DEPENDENCIES = GuidFromText("CB0F837B-974C-41B8-909D-649CAF45AD2F");
inline constexpr GUID DBSCHEMA_SQL_USER_TYPES = GuidFromText("F1198BD8-A424-4EA3-8D4C-607EEE2BAB60");
inline constexpr GUID DBSCHEMA_XML_COLLECTIONS = GuidFromText("56BFAD8C-6E8F-480D-91DE-3516D99A5D10");
inline constexpr GUID DBSCHEMA_CHECK_CONSTRAINTS_BY_TABLE = GuidFromText("C8B52301-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBSCHEMA_TABLE_STATISTICS = GuidFromText("C8B522FF-5CF3-11CE-ADE5-00AA0044773D");
inline constexpr GUID DBSCHEMA_SQL_TABLE_TYPES = GuidFromText("4E26CDE7-AAA4-41ED-93DD-376E6D409C17");
inline constexpr GUID DBSCHEMA_SQL_TABLE_TYPE_PRIMARY_KEYS = GuidFromText("9738FAEA-31E8-4F63-AE0D-613316418CDD");
inline constexpr GUID DBSCHEMA_SQL_TABLE_TYPE_COLUMNS = GuidFromText("A663D94B-DDF7-4A7F-A537-D61F12365D7C");

// ---------------------------------------------------------------------------
// Interfaces. Methods keep the published order and meaning; arrays the
// provider returns are task memory the caller frees.
#define KVX_OLEDB_IID(text) static constexpr IID Iid = GuidFromText(text)

class ISequentialStream : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A30-2A1C-11CE-ADE5-00AA0044773D");
    // S_OK, or S_FALSE when fewer bytes than asked were read (the end).
    virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
    virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
};

// Data source.
class IDBInitialize : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A8B-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT Initialize() = 0;
    virtual HRESULT Uninitialize() = 0;
};

class IDBProperties : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A8A-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT GetProperties(ULONG cPropertyIDSets, const DBPROPIDSET rgPropertyIDSets[], ULONG* pcPropertySets,
                                  DBPROPSET** prgPropertySets) = 0;
    virtual HRESULT GetPropertyInfo(ULONG cPropertyIDSets, const DBPROPIDSET rgPropertyIDSets[],
                                    ULONG* pcPropertyInfoSets, DBPROPINFOSET** prgPropertyInfoSets,
                                    OLECHAR** ppDescBuffer) = 0;
    // DB_S_ERRORSOCCURRED: only optional properties failed; DB_E_ERRORSOCCURRED:
    // a required one did. Each property's status says which.
    virtual HRESULT SetProperties(ULONG cPropertySets, DBPROPSET rgPropertySets[]) = 0;
};

class IDBCreateSession : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A5D-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT CreateSession(IUnknown* pUnkOuter, REFIID riid, IUnknown** ppDBSession) = 0;
};

class IDBDataSourceAdmin : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A7A-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT CreateDataSource(ULONG cPropertySets, DBPROPSET rgPropertySets[], IUnknown* pUnkOuter,
                                     REFIID riid, IUnknown** ppDBSession) = 0;
    virtual HRESULT DestroyDataSource() = 0;
    virtual HRESULT GetCreationProperties(ULONG cPropertyIDSets, const DBPROPIDSET rgPropertyIDSets[],
                                          ULONG* pcPropertyInfoSets, DBPROPINFOSET** prgPropertyInfoSets,
                                          OLECHAR** ppDescBuffer) = 0;
    virtual HRESULT ModifyDataSource(ULONG cPropertySets, DBPROPSET rgPropertySets[]) = 0;
};

// Session.
class ISessionProperties : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A85-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT GetProperties(ULONG cPropertyIDSets, const DBPROPIDSET rgPropertyIDSets[], ULONG* pcPropertySets,
                                  DBPROPSET** prgPropertySets) = 0;
    virtual HRESULT SetProperties(ULONG cPropertySets, DBPROPSET rgPropertySets[]) = 0;
};

class IDBCreateCommand : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A1D-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT CreateCommand(IUnknown* pUnkOuter, REFIID riid, IUnknown** ppCommand) = 0;
};

class IDBSchemaRowset : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A7B-2A1C-11CE-ADE5-00AA0044773D");
    // Empty (VT_EMPTY) restrictions match everything.
    virtual HRESULT GetRowset(IUnknown* pUnkOuter, REFGUID rguidSchema, ULONG cRestrictions,
                              const VARIANT rgRestrictions[], REFIID riid, ULONG cPropertySets,
                              DBPROPSET rgPropertySets[], IUnknown** ppRowset) = 0;
    virtual HRESULT GetSchemas(ULONG* pcSchemas, GUID** prgSchemas, ULONG** prgRestrictionSupport) = 0;
};

class IOpenRowset : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A69-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT OpenRowset(IUnknown* pUnkOuter, DBID* pTableID, DBID* pIndexID, REFIID riid, ULONG cPropertySets,
                               DBPROPSET rgPropertySets[], IUnknown** ppRowset) = 0;
};

class ITransactionOptions;  // only passed as null here

class ITransaction : public IUnknown {
public:
    KVX_OLEDB_IID("0FB15084-AF41-11CE-BD2B-204C4F4F5020");
    virtual HRESULT Commit(BOOL fRetaining, DWORD grfTC, DWORD grfRM) = 0;
    virtual HRESULT Abort(BOID* pboidReason, BOOL fRetaining, BOOL fAsync) = 0;
    virtual HRESULT GetTransactionInfo(XACTTRANSINFO* pinfo) = 0;
};

class ITransactionLocal : public ITransaction {
public:
    KVX_OLEDB_IID("0C733A5F-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT GetOptionsObject(ITransactionOptions** ppOptions) = 0;
    virtual HRESULT StartTransaction(ISOLEVEL isoLevel, ULONG isoFlags, ITransactionOptions* pOtherOptions,
                                     ULONG* pulTransactionLevel) = 0;
};

class ITransactionJoin : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A5E-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT GetOptionsObject(ITransactionOptions** ppOptions) = 0;
    virtual HRESULT JoinTransaction(IUnknown* punkTransactionCoord, ISOLEVEL isoLevel, ULONG isoFlags,
                                    ITransactionOptions* pOtherOptions) = 0;
};

// Command.
class ICommand : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A63-2A1C-11CE-ADE5-00AA0044773D");
    // Safe to call from another thread while Execute or a fetch runs.
    virtual HRESULT Cancel() = 0;
    virtual HRESULT Execute(IUnknown* pUnkOuter, REFIID riid, DBPARAMS* pParams, DBROWCOUNT* pcRowsAffected,
                            IUnknown** ppRowset) = 0;
    virtual HRESULT GetDBSession(REFIID riid, IUnknown** ppSession) = 0;
};

class ICommandText : public ICommand {
public:
    KVX_OLEDB_IID("0C733A27-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT GetCommandText(GUID* pguidDialect, LPOLESTR* ppwszCommand) = 0;
    virtual HRESULT SetCommandText(REFGUID rguidDialect, LPCOLESTR pwszCommand) = 0;
};

class ICommandPrepare : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A26-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT Prepare(ULONG cExpectedRuns) = 0;
    virtual HRESULT Unprepare() = 0;
};

class ICommandProperties : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A79-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT GetProperties(ULONG cPropertyIDSets, const DBPROPIDSET rgPropertyIDSets[], ULONG* pcPropertySets,
                                  DBPROPSET** prgPropertySets) = 0;
    virtual HRESULT SetProperties(ULONG cPropertySets, DBPROPSET rgPropertySets[]) = 0;
};

class ICommandWithParameters : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A64-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT GetParameterInfo(DB_UPARAMS* pcParams, DBPARAMINFO** prgParamInfo, OLECHAR** ppNamesBuffer) = 0;
    virtual HRESULT MapParameterNames(DB_UPARAMS cParamNames, const OLECHAR* rgParamNames[],
                                      DB_LPARAMS rgParamOrdinals[]) = 0;
    // DB_S_TYPEINFOOVERRIDDEN: the provider keeps its own idea of a type.
    virtual HRESULT SetParameterInfo(DB_UPARAMS cParams, const DB_UPARAMS rgParamOrdinals[],
                                     const DBPARAMBINDINFO rgParamBindInfo[]) = 0;
};

class ISSCommandWithParameters : public ICommandWithParameters {
public:
    KVX_OLEDB_IID("EEC30162-6087-467C-B995-7C523CE96561");
    virtual HRESULT GetParameterProperties(DB_UPARAMS* pcParams, SSPARAMPROPS** prgParamProperties) = 0;
    virtual HRESULT SetParameterProperties(DB_UPARAMS cParams, SSPARAMPROPS rgParamProperties[]) = 0;
};

class IAccessor : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A8C-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT AddRefAccessor(HACCESSOR hAccessor, DBREFCOUNT* pcRefCount) = 0;
    virtual HRESULT CreateAccessor(DBACCESSORFLAGS dwAccessorFlags, DBCOUNTITEM cBindings,
                                   const DBBINDING rgBindings[], DBLENGTH cbRowSize, HACCESSOR* phAccessor,
                                   DBBINDSTATUS rgStatus[]) = 0;
    virtual HRESULT GetBindings(HACCESSOR hAccessor, DBACCESSORFLAGS* pdwAccessorFlags, DBCOUNTITEM* pcBindings,
                                DBBINDING** prgBindings) = 0;
    virtual HRESULT ReleaseAccessor(HACCESSOR hAccessor, DBREFCOUNT* pcRefCount) = 0;
};

// Results.
class IMultipleResults : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A90-2A1C-11CE-ADE5-00AA0044773D");
    // DB_S_NORESULT when the batch is done; DB_E_OBJECTOPEN while the
    // previous row set is still held.
    virtual HRESULT GetResult(IUnknown* pUnkOuter, DBRESULTFLAG lResultFlag, REFIID riid,
                              DBROWCOUNT* pcRowsAffected, IUnknown** ppRowset) = 0;
};

class IRowset : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A7C-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT AddRefRows(DBCOUNTITEM cRows, const HROW rghRows[], DBREFCOUNT rgRefCounts[],
                               DBROWSTATUS rgRowStatus[]) = 0;
    virtual HRESULT GetData(HROW hRow, HACCESSOR hAccessor, void* pData) = 0;
    // DB_S_ENDOFROWSET when fewer rows than asked remain.
    virtual HRESULT GetNextRows(HCHAPTER hReserved, DBROWOFFSET lRowsOffset, DBROWCOUNT cRows,
                                DBCOUNTITEM* pcRowsObtained, HROW** prghRows) = 0;
    virtual HRESULT ReleaseRows(DBCOUNTITEM cRows, const HROW rghRows[], DBROWOPTIONS rgRowOptions[],
                                DBREFCOUNT rgRefCounts[], DBROWSTATUS rgRowStatus[]) = 0;
    virtual HRESULT RestartPosition(HCHAPTER hReserved) = 0;
};

class IRowsetLocate : public IRowset {
public:
    KVX_OLEDB_IID("0C733A7D-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT Compare(HCHAPTER hReserved, DBBKMARK cbBookmark1, const BYTE* pBookmark1, DBBKMARK cbBookmark2,
                            const BYTE* pBookmark2, DBCOMPARE* pComparison) = 0;
    virtual HRESULT GetRowsAt(HWATCHREGION hReserved1, HCHAPTER hReserved2, DBBKMARK cbBookmark,
                              const BYTE* pBookmark, DBROWOFFSET lRowsOffset, DBROWCOUNT cRows,
                              DBCOUNTITEM* pcRowsObtained, HROW** prghRows) = 0;
    virtual HRESULT GetRowsByBookmark(HCHAPTER hReserved, DBCOUNTITEM cRows, const DBBKMARK rgcbBookmarks[],
                                      const BYTE* rgpBookmarks[], HROW rghRows[], DBROWSTATUS rgRowStatus[]) = 0;
    virtual HRESULT Hash(HCHAPTER hReserved, DBBKMARK cBookmarks, const DBBKMARK rgcbBookmarks[],
                         const BYTE* rgpBookmarks[], DBHASHVALUE rgHashedValues[], DBROWSTATUS rgBookmarkStatus[]) = 0;
};

class IRowsetInfo : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A55-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT GetProperties(ULONG cPropertyIDSets, const DBPROPIDSET rgPropertyIDSets[], ULONG* pcPropertySets,
                                  DBPROPSET** prgPropertySets) = 0;
    virtual HRESULT GetReferencedRowset(DBORDINAL iOrdinal, REFIID riid, IUnknown** ppReferencedRowset) = 0;
    virtual HRESULT GetSpecification(REFIID riid, IUnknown** ppCreator) = 0;
};

class IColumnsInfo : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A11-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT GetColumnInfo(DBORDINAL* pcColumns, DBCOLUMNINFO** prgInfo, OLECHAR** ppStringsBuffer) = 0;
    virtual HRESULT MapColumnIDs(DBORDINAL cColumnIDs, const DBID rgColumnIDs[], DBORDINAL rgColumns[]) = 0;
};

class IColumnsRowset : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A10-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT GetAvailableColumns(DBORDINAL* pcOptColumns, DBID** prgOptColumns) = 0;
    virtual HRESULT GetColumnsRowset(IUnknown* pUnkOuter, DBORDINAL cOptColumns, const DBID rgOptColumns[],
                                     REFIID riid, ULONG cPropertySets, DBPROPSET rgPropertySets[],
                                     IUnknown** ppColRowset) = 0;
};

class IRowsetChange : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A05-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT DeleteRows(HCHAPTER hReserved, DBCOUNTITEM cRows, const HROW rghRows[],
                               DBROWSTATUS rgRowStatus[]) = 0;
    virtual HRESULT SetData(HROW hRow, HACCESSOR hAccessor, void* pData) = 0;
    virtual HRESULT InsertRow(HCHAPTER hReserved, HACCESSOR hAccessor, void* pData, HROW* phRow) = 0;
};

class IRowsetUpdate : public IRowsetChange {
public:
    KVX_OLEDB_IID("0C733A6D-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT GetOriginalData(HROW hRow, HACCESSOR hAccessor, void* pData) = 0;
    virtual HRESULT GetPendingRows(HCHAPTER hReserved, DBPENDINGSTATUS dwRowStatus, DBCOUNTITEM* pcPendingRows,
                                   HROW** prgPendingRows, DBPENDINGSTATUS** prgPendingStatus) = 0;
    virtual HRESULT GetRowStatus(HCHAPTER hReserved, DBCOUNTITEM cRows, const HROW rghRows[],
                                 DBPENDINGSTATUS rgPendingStatus[]) = 0;
    virtual HRESULT Undo(HCHAPTER hReserved, DBCOUNTITEM cRows, const HROW rghRows[], DBCOUNTITEM* pcRowsUndone,
                         HROW** prgRowsUndone, DBROWSTATUS** prgRowStatus) = 0;
    virtual HRESULT Update(HCHAPTER hReserved, DBCOUNTITEM cRows, const HROW rghRows[], DBCOUNTITEM* pcRows,
                           HROW** prgRows, DBROWSTATUS** prgRowStatus) = 0;
};

// Non-blocking execution and abort.
class IDBAsynchStatus : public IUnknown {
public:
    KVX_OLEDB_IID("0C733A95-2A1C-11CE-ADE5-00AA0044773D");
    virtual HRESULT Abort(HCHAPTER hChapter, DBASYNCHOP eOperation) = 0;
    virtual HRESULT GetStatus(HCHAPTER hChapter, DBASYNCHOP eOperation, DBCOUNTITEM* pulProgress,
                              DBCOUNTITEM* pulProgressMax, DBASYNCHPHASE* peAsynchPhase,
                              LPOLESTR* ppwszStatusText) = 0;
};

class ISSAsynchStatus : public IDBAsynchStatus {
public:
    KVX_OLEDB_IID("1FF1F743-8BB0-4C00-ACC4-C10E43B08FC1");
    // S_OK when done, DB_S_ASYNCHRONOUS while still running after the wait.
    virtual HRESULT WaitForAsynchCompletion(DWORD dwMillisecTimeOut) = 0;
};

class ISSAbort : public IUnknown {
public:
    KVX_OLEDB_IID("5CF4CA15-EF21-11D0-97E7-00C04FC2AD98");
    virtual HRESULT Abort() = 0;
};

#undef KVX_OLEDB_IID

// Well-known interface ids under their usual names.
inline constexpr IID IID_ISequentialStream = ISequentialStream::Iid;
inline constexpr IID IID_IDBInitialize = IDBInitialize::Iid;
inline constexpr IID IID_IDBProperties = IDBProperties::Iid;
inline constexpr IID IID_IDBCreateSession = IDBCreateSession::Iid;
inline constexpr IID IID_IDBDataSourceAdmin = IDBDataSourceAdmin::Iid;
inline constexpr IID IID_ISessionProperties = ISessionProperties::Iid;
inline constexpr IID IID_IDBCreateCommand = IDBCreateCommand::Iid;
inline constexpr IID IID_IDBSchemaRowset = IDBSchemaRowset::Iid;
inline constexpr IID IID_IOpenRowset = IOpenRowset::Iid;
inline constexpr IID IID_ITransaction = ITransaction::Iid;
inline constexpr IID IID_ITransactionLocal = ITransactionLocal::Iid;
inline constexpr IID IID_ITransactionJoin = ITransactionJoin::Iid;
inline constexpr IID IID_ICommand = ICommand::Iid;
inline constexpr IID IID_ICommandText = ICommandText::Iid;
inline constexpr IID IID_ICommandPrepare = ICommandPrepare::Iid;
inline constexpr IID IID_ICommandProperties = ICommandProperties::Iid;
inline constexpr IID IID_ICommandWithParameters = ICommandWithParameters::Iid;
inline constexpr IID IID_ISSCommandWithParameters = ISSCommandWithParameters::Iid;
inline constexpr IID IID_IAccessor = IAccessor::Iid;
inline constexpr IID IID_IMultipleResults = IMultipleResults::Iid;
inline constexpr IID IID_IRowset = IRowset::Iid;
inline constexpr IID IID_IRowsetLocate = IRowsetLocate::Iid;
inline constexpr IID IID_IRowsetInfo = IRowsetInfo::Iid;
inline constexpr IID IID_IColumnsInfo = IColumnsInfo::Iid;
inline constexpr IID IID_IColumnsRowset = IColumnsRowset::Iid;
inline constexpr IID IID_IRowsetChange = IRowsetChange::Iid;
inline constexpr IID IID_IRowsetUpdate = IRowsetUpdate::Iid;
inline constexpr IID IID_IDBAsynchStatus = IDBAsynchStatus::Iid;
inline constexpr IID IID_ISSAsynchStatus = ISSAsynchStatus::Iid;
inline constexpr IID IID_ISSAbort = ISSAbort::Iid;
