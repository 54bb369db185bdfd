// The SQL Server components: the connection component the site's database
// component derives from, its option sets, the SQL Server parameters, the
// transaction component and the SQL monitor class. They sit on the
// provider-independent components of framework/DBAccess.h and drive the OLE
// DB server objects of OLEDBAccess.h; every setting travels to the OLE DB
// connection object as a property code.
//
//   Options and connection .......... MSAccessConnection.cpp
//   Parameters ...................... MSAccessParams.cpp
//   Transaction and monitor ......... MSAccessMonitor.cpp
//   Dataset and query ............... MSAccessDataSet.cpp
//   Stored procedure ................ MSAccessStoredProc.cpp
//   SQL and update SQL components ... MSAccessSQL.cpp
//   Table data and typed fields ..... MSAccessTableData.cpp
//   Change notification ............. MSAccessNotification.cpp
//   FILESTREAM access ............... MSAccessFileStream.cpp
#pragma once

#include "framework/DASQLMonitor.h"
#include "framework/DBAccess.h"
#include "framework/DBAccessDataSet.h"
#include "framework/DBAccessService.h"
#include "sqlserver/MSServices.h"
#include "sqlserver/OLEDBAccess.h"
#include "sqlserver/OLEDBAccessRecordSet.h"

#include <functional>
#include <memory>

inline constexpr const Char* SNoSQLStatement = u"No SQL statement provided";

class TCustomMSConnection;
class TCustomMSConnectionStringBuilder;
class TCustomMSDataSet;
class TMSSQL;
class TMSTableData;

// How numbers with a scale reach fields: float, BCD or FMTBCD.
enum TDANumericType { ntFloat, ntBCD, ntFmtBCD };

// ===========================================================================
// Options

// What every SQL Server connection shares. A setter does nothing for an
// unchanged value; the ones that affect connecting refuse a change on an
// open connection ("Cannot perform this operation on an open connection").
class TCustomMSConnectionOptions : public TDAConnectionOptions {
public:
    explicit TCustomMSConnectionOptions(TCustomMSConnection* Owner);
    String ClassName() const override { return u"TCustomMSConnectionOptions"; }

    bool GetQuotedIdentifier() const { return FQuotedIdentifier; }
    void SetQuotedIdentifier(bool Value);
    bool GetEncrypt() const { return FEncrypt; }
    void SetEncrypt(bool Value);
    TOLEDBProvider GetProvider() const { return FProvider; }
    void SetProvider(TOLEDBProvider Value);
    TCompactVersion GetCompactVersion() const { return FCompactVersion; }
    void SetCompactVersion(TCompactVersion Value);
    TNativeClientVersion GetNativeClientVersion() const { return FNativeClientVersion; }
    void SetNativeClientVersion(TNativeClientVersion Value);
    // Milliseconds; 0 or less sends no lock time-out to the server.
    Integer GetDefaultLockTimeout() const { return FDefaultLockTimeout; }
    void SetDefaultLockTimeout(Integer Value);
    bool GetUseWideMemos() const { return FUseWideMemos; }
    void SetUseWideMemos(bool Value);
    bool GetForceCreateDatabase() const { return FForceCreateDatabase; }
    void SetForceCreateDatabase(bool Value);
    // A view over EnableBCD / EnableFMTBCD.
    TDANumericType GetNumericType() const;
    void SetNumericType(TDANumericType Value);

    TCustomMSConnection* GetMSOwner() const { return FMSOwner; }

protected:
    void AssignTo(TPersistent* Dest) const override;
    // Closes a connection being designed or updated; otherwise refuses.
    void CheckConnectionClosed() const;
    // Passes Value to the OLE DB connection object when there is one.
    void PushProp(Integer Prop, const Variant& Value) const;

private:
    TCustomMSConnection* FMSOwner;
    bool FQuotedIdentifier = true;
    bool FEncrypt = false;
    TOLEDBProvider FProvider = prAuto;
    TCompactVersion FCompactVersion = cvAuto;
    TNativeClientVersion FNativeClientVersion = ncAuto;
    Integer FDefaultLockTimeout = 2000;
    bool FUseWideMemos = true;
    bool FForceCreateDatabase = true;
};

// The full option set of a server connection.
class TMSConnectionOptions : public TCustomMSConnectionOptions {
public:
    explicit TMSConnectionOptions(TCustomMSConnection* Owner);
    String ClassName() const override { return u"TMSConnectionOptions"; }

    const String& GetLanguage() const { return FLanguage; }
    void SetLanguage(const String& Value);
    bool GetPersistSecurityInfo() const { return FPersistSecurityInfo; }
    void SetPersistSecurityInfo(bool Value);
    bool GetAutoTranslate() const { return FAutoTranslate; }
    void SetAutoTranslate(bool Value);
    const String& GetNetworkLibrary() const { return FNetworkLibrary; }
    void SetNetworkLibrary(const String& Value);
    const String& GetApplicationName() const { return FApplicationName; }
    void SetApplicationName(const String& Value);
    const String& GetWorkstationID() const { return FWorkstationID; }
    void SetWorkstationID(const String& Value);
    Integer GetPacketSize() const { return FPacketSize; }
    void SetPacketSize(Integer Value);
    const String& GetInitialFileName() const { return FInitialFileName; }
    void SetInitialFileName(const String& Value);
    bool GetMultipleActiveResultSets() const { return FMultipleActiveResultSets; }
    void SetMultipleActiveResultSets(bool Value);
    const String& GetFailoverPartner() const { return FFailoverPartner; }
    void SetFailoverPartner(const String& Value);
    bool GetTrustServerCertificate() const { return FTrustServerCertificate; }
    void SetTrustServerCertificate(bool Value);
    TApplicationIntent GetApplicationIntent() const { return FApplicationIntent; }
    void SetApplicationIntent(TApplicationIntent Value);

    // "Provider" and "NativeClientVersion"; "CompactVersion" with the
    // Compact provider; the misspelt "NativeClientVerison" of older forms
    // is read, never written.
    void DefineProperties(TFiler* Filer) override;

protected:
    void AssignTo(TPersistent* Dest) const override;

private:
    String FLanguage;
    bool FPersistSecurityInfo = false;
    bool FAutoTranslate = true;
    String FNetworkLibrary;
    String FApplicationName;
    String FWorkstationID;
    Integer FPacketSize = 4096;
    String FInitialFileName;
    bool FMultipleActiveResultSets = false;
    String FFailoverPartner;
    bool FTrustServerCertificate = false;
    TApplicationIntent FApplicationIntent = aiReadWrite;
};

// Identifier texts of the option enumerations (stored forms and connection
// strings); the lookups ignore letter case and answer false for a text that
// names no value.
String CompactVersionToIdent(TCompactVersion Value);
bool IdentToCompactVersion(const String& Text, TCompactVersion& Value);
String NativeClientVersionToIdent(TNativeClientVersion Value);
bool IdentToNativeClientVersion(const String& Text, TNativeClientVersion& Value);
String ApplicationIntentToIdent(TApplicationIntent Value);
bool IdentToApplicationIntent(const String& Text, TApplicationIntent& Value);

// ===========================================================================
// Connection component

class TMSConnectionParameters;

class TCustomMSConnection : public TCustomDAConnection {
public:
    explicit TCustomMSConnection(TComponent* Owner);
    ~TCustomMSConnection() override;
    String ClassName() const override { return u"TCustomMSConnection"; }

    const String& GetDatabase() const { return FDatabase; }
    void SetDatabase(const String& Value);
    TCustomMSConnectionOptions* GetMSOptions() const
    {
        return static_cast<TCustomMSConnectionOptions*>(TCustomDAConnection::GetOptions());
    }
    // Kept by the default transaction; the connection holds no copy.
    TCRIsolationLevel GetIsolationLevel() const;
    void SetIsolationLevel(TCRIsolationLevel Value);
    // Both connect first.
    String GetClientVersion();
    String GetServerVersion();

    void GetConnectionStringParam(Integer Code, Variant& Value) override;
    void SetConnectionStringParam(Integer Code, const Variant& Value) override;

    TDATransaction* CreateTransaction() override;
    const TCRCommandClass* GetICommandClass() override;
    TCRRecordSetClass GetIRecordSetClass() override;
    // The provider's metadata object (OLEDBAccessMetaData.cpp).
    std::unique_ptr<TCRMetaData> CreateIMetaData() override;
    // The schema whose tables are listed without prefix.
    String GetCurrentSchema() const override { return u"dbo"; }

    // A reconnect is withdrawn while any dataset holds an open OLE DB
    // rowset: its rows could not be read on from a new session.
    void ProcessError(Exception& E, bool& Fail, bool& Reconnect, bool& Reexecute, Integer ReconnectAttempt,
                      TConnLostCause& ConnLostCause) override;

    // The folder a design environment registered for relative Compact
    // database paths (with its trailing delimiter); empty at run time.
    static String& ProjectFolder();

    // A TCustomMSDataSet owned by AOwner on this connection.
    TCustomDADataSet* CreateDataSet(TComponent* AOwner = nullptr) override;
    // A TMSSQL without owner on this connection.
    TCustomDASQL* CreateSQL() override;
    // Opens the datasets on the results of one batch of their statements:
    // one round trip instead of one per dataset.
    void OpenDatasets(const std::vector<TCustomMSDataSet*>& DataSets);

protected:
    void AssignTo(TPersistent* Dest) const override;
    // Table data first: it is no dataset of the framework's.
    void DetachComponents() override;
    void CreateIConnection() override;
    void ConnectToServer() override;
    std::unique_ptr<TCustomConnectionStringBuilder> CreateConnectionStringBuilder() override;
    // The non-pooled road: every setting as a property code.
    virtual void FillConnectionProps(TOLEDBConnection* Connection);
    // The pooled road: the settings that tell pooled connections apart.
    virtual void FillConnectionParameters(TMSConnectionParameters* Parameters);
    // The OLE DB connection object made here got installed.
    virtual void ConnectionInstalled(TOLEDBConnection* Connection) { (void)Connection; }

    String FDatabase;

private:
    TCRConnection* CreateOLEDBConnection();

    // The internal query of OpenDatasets, made on first use.
    std::unique_ptr<TCustomMSDataSet> FDataSet;
};

// The SQL Server connection of the site: authentication, port, connection
// time-out, the server process id and informational messages.
using TMSConnectionInfoMessageEvent = std::function<void(TCustomMSConnection* Sender, EMSError& E)>;

class TMSConnection : public TCustomMSConnection {
public:
    explicit TMSConnection(TComponent* Owner);
    // A pooled OLE DB connection outlives the component: it must not keep
    // the component's message handler.
    ~TMSConnection() override;
    String ClassName() const override { return u"TMSConnection"; }

    TMSConnectionOptions* GetOptions() const;
    void SetOptions(const TMSConnectionOptions* Value);
    TMSAuthentication GetAuthentication() const { return FAuthentication; }
    // A change disconnects first.
    void SetAuthentication(TMSAuthentication Value);
    Integer GetPort() const { return FPort; }
    void SetPort(Integer Value);
    Integer GetConnectionTimeout() const { return FConnectionTimeout; }
    void SetConnectionTimeout(Integer Value);

    // The server process id of the login, asked once per server session.
    Integer GetSPID();
    // Logs in once with the current and the new password; a failed login
    // puts the old password back.
    void ChangePassword(const String& NewPassword);

    void GetConnectionStringParam(Integer Code, Variant& Value) override;
    void SetConnectionStringParam(Integer Code, const Variant& Value) override;

    TMSConnectionInfoMessageEvent OnInfoMessage;

protected:
    void AssignTo(TPersistent* Dest) const override;
    void DisconnectFromServer() override;
    std::unique_ptr<TCustomConnectionStringBuilder> CreateConnectionStringBuilder() override;
    void FillConnectionProps(TOLEDBConnection* Connection) override;
    void FillConnectionParameters(TMSConnectionParameters* Parameters) override;
    void ConnectionInstalled(TOLEDBConnection* Connection) override;

private:
    void DoInfoMessage(EMSError& E);

    TMSAuthentication FAuthentication = auServer;
    Integer FPort = 1433;
    Integer FConnectionTimeout = 15;
    Integer FSPID = -1;
};

// ===========================================================================
// Parameters (MSAccessParams.cpp)

// Field types past the platform's: XML (52) and user-defined types (53).
constexpr TFieldType ftMSXML = static_cast<TFieldType>(52);
constexpr TFieldType ftMSUDT = static_cast<TFieldType>(53);

class TMSParam : public TDAParam {
public:
    explicit TMSParam(TCollection* Collection);
    String ClassName() const override { return u"TMSParam"; }

    const String& GetTableTypeName() const { return FTableTypeName; }
    void SetTableTypeName(const String& Value) { FTableTypeName = Value; }
    // Reading makes an untyped parameter table-valued; nil for other types.
    TMSTableObject* GetAsTable();
    void SetAsTable(TMSTableObject* Value);

    bool IsObjectDataType(TFieldType DataType) const override;
    using TDAParam::IsObjectDataType;
    void SetDataType(TFieldType Value) override;
    // Only the sized types (strings and byte strings) have a size.
    int GetSize() const override;
    void SetSize(int Value) override;
    void SetAsString(const String& Value) override;
    void SetAsWideString(const String& Value) override;
    void SetValue(const Variant& Value) override;
    bool GetIsNull() const override;

    static bool IsSizedType(TFieldType Type);

protected:
    void CreateParamObject() override;

private:
    // A value's length as text, as its size counts it.
    static int TextLength(const Variant& Value);

    String FTableTypeName;
};

class TMSParams : public TDAParams {
public:
    explicit TMSParams(TPersistent* Owner);
    String ClassName() const override { return u"TMSParams"; }

    TMSParam* GetItem(int Index) const;
    TMSParam* operator[](int Index) const { return GetItem(Index); }
    void SetItem(int Index, const TMSParam* Value) { TCollection::SetItem(Index, Value); }
    // A leading "@" of SQL Server parameter names is ignored.
    TMSParam* ParamByName(StringView Value) const;
    TMSParam* FindParam(StringView Value) const;
};

// ===========================================================================
// Transaction component and SQL monitor (MSAccessMonitor.cpp)

class TCustomMSTransaction : public TDATransaction {
public:
    explicit TCustomMSTransaction(TComponent* Owner);
    String ClassName() const override { return u"TCustomMSTransaction"; }

protected:
    TCRTransactionClass GetITransactionClass() override;
};

class TMSSQLMonitor;

// The class object of TMSSQLMonitor: one current instance per process, the
// first monitor made while none is current.
class TMSSQLMonitorClass : public TCustomDASQLMonitorClass {
public:
    TCustomDASQLMonitor* GetMonitorInstance() const override;
    void RegisterMonitorInstance(TCustomDASQLMonitor* Monitor) override;
    void UnRegisterMonitorInstance(TCustomDASQLMonitor* Monitor) override;
    String GetCaption() const override { return u"Zarv"; }
    String GetParamDataType(TDAParam* Param) const override;
    // A server's informational message about Connection, as a custom
    // message (traced under tfMisc).
    void InfoMessage(TCustomDAConnection* Connection, const String& MessageText);
};

TMSSQLMonitorClass* MSSQLMonitorClass();

class TMSSQLMonitor : public TCustomDASQLMonitor {
public:
    explicit TMSSQLMonitor(TComponent* Owner) : TCustomDASQLMonitor(Owner, MSSQLMonitorClass()) {}
    String ClassName() const override { return u"TMSSQLMonitor"; }
};

// ===========================================================================
// Datasets (MSAccessDataSet.cpp)
//
// The SQL Server dataset is the framework's SQL dataset over an OLE DB
// record set and command. Settings made before the record set exists stay
// in the dataset and are pushed when it is installed.

// The lock a dataset takes on a row or on its updating table.
enum TMSLockType { ltUpdate, ltExclusive };

class TMSUpdateSQL;

// The field-type map of the SQL Server components: XML columns have a
// field type of their own, user-defined types travel as byte blobs.
class TMSFieldTypeMap : public TCustomMSFieldTypeMap {
public:
    TFieldType GetFieldType(Word DataType) const override;
    Word GetDataType(TFieldType FieldType, Word SubDataType = 0) const override;
    static const TMSFieldTypeMap* ClassType();
};

// The dataset service and updater of the SQL Server datasets: the SQL
// Server service with the component classes of this module.
class TMSDataSetService : public TCustomMSDataSetService {
public:
    explicit TMSDataSetService(TMemDataSet* AOwner) : TCustomMSDataSetService(AOwner) {}
    String ClassName() const override { return u"TMSDataSetService"; }

    void CreateDataSetUpdater() override;
    // XML fields take their schema collection from their descriptors.
    void InitCursor() override;
    // A static cursor is a snapshot: it takes no edits.
    bool CanModify() override;
};

class TMSDataSetUpdater : public TCustomMSDataSetUpdater {
public:
    explicit TMSDataSetUpdater(TDataSetService* AOwner) : TCustomMSDataSetUpdater(AOwner) {}
    String ClassName() const override { return u"TMSDataSetUpdater"; }

protected:
    // Statements that return nothing to the record run on a TMSSQL.
    void CheckUpdateQuery(TStatementType StatementType) override;
    void SetUpdateQueryOptions(TStatementType StatementType) override;
};

class TMSDataSetOptions : public TDADataSetOptions {
public:
    explicit TMSDataSetOptions(TCustomMSDataSet* Owner);
    String ClassName() const override { return u"TMSDataSetOptions"; }

    bool GetUniqueRecords() const { return FUniqueRecords; }
    void SetUniqueRecords(bool Value);
    bool GetHideSystemUniqueFields() const { return FHideSystemUniqueFields; }
    void SetHideSystemUniqueFields(bool Value);
    bool GetCursorUpdate() const { return FCursorUpdate; }
    void SetCursorUpdate(bool Value);
    bool GetQueryIdentity() const { return FQueryIdentity; }
    void SetQueryIdentity(bool Value);
    bool GetCheckRowVersion() const { return FCheckRowVersion; }
    void SetCheckRowVersion(bool Value);
    bool GetAutoRefresh() const { return FAutoRefresh; }
    void SetAutoRefresh(bool Value);
    // Seconds.
    Integer GetAutoRefreshInterval() const { return FAutoRefreshInterval; }
    void SetAutoRefreshInterval(Integer Value);
    bool GetReflectChangeNotify() const { return FReflectChangeNotify; }
    void SetReflectChangeNotify(bool Value) { FReflectChangeNotify = Value; }
    bool GetDisableMultipleResults() const { return FDisableMultipleResults; }
    void SetDisableMultipleResults(bool Value);
    bool GetDescribeParams() const { return FDescribeParams; }
    void SetDescribeParams(bool Value);
    // Views over the dataset's own settings.
    bool GetNonBlocking() const;
    void SetNonBlocking(bool Value);
    bool GetDMLRefresh() const;
    void SetDMLRefresh(bool Value);
    bool GetAllFieldsEditable() const { return !GetSetFieldsReadOnly(); }
    void SetAllFieldsEditable(bool Value) { SetSetFieldsReadOnly(!Value); }

protected:
    void AssignTo(TPersistent* Dest) const override;

private:
    TCustomMSDataSet* FMSOwner;
    bool FUniqueRecords = true;
    bool FHideSystemUniqueFields = true;
    bool FCursorUpdate = true;
    bool FQueryIdentity = true;
    bool FCheckRowVersion = false;
    bool FAutoRefresh = false;
    Integer FAutoRefreshInterval = 60;
    bool FReflectChangeNotify = false;
    bool FDisableMultipleResults = false;
    bool FDescribeParams = false;
};

class TWin32Timer;
class TMSChangeNotification;
class TMSFileStream;

// What a query notification says happened, where, and whether it reports a
// change or a refused subscription.
enum TMSNotificationInfo {
    niAlter, niDelete, niDrop, niError, niInsert, niInvalid, niIsolation, niOptions, niPreviousFire, niQuery,
    niResource, niRestart, niTemplateLimit, niTruncate, niUnknown, niUpdate
};
enum TMSNotificationSource {
    nsClient, nsData, nsDatabase, nsEnvironment, nsExecution, nsObject, nsStatement, nsSystem, nsTimeout, nsUnknown
};
enum TMSNotificationType { ntChange, ntSubscribe, ntUnknown };

// How a FILESTREAM file is opened (the ordinals are what the native client
// takes) and its open flags.
enum TMSSqlFilestreamDesiredAccess { daRead, daWrite, daReadWrite };
enum TMSSqlFilestreamOpenOption { ooAsync, ooNoBuffering, ooNoWriteThrough, ooSequentialScan, ooRandomAccess };
using TMSSqlFilestreamOpenOptions = SetOf<TMSSqlFilestreamOpenOption>;

class TCustomMSDataSet : public TCustomDADataSet {
public:
    explicit TCustomMSDataSet(TComponent* Owner);
    ~TCustomMSDataSet() override;
    String ClassName() const override { return u"TCustomMSDataSet"; }

    TCustomMSConnection* GetConnection() const;
    void SetConnection(TCustomDAConnection* Value) { TCustomDADataSet::SetConnection(Value); }
    TMSParams* GetParams() const { return static_cast<TMSParams*>(TCustomDADataSet::GetParams()); }
    void SetParams(const TMSParams* Value) { TCustomDADataSet::SetParams(Value); }
    // A leading "@" of the name is dropped.
    TMSParam* ParamByName(const String& Name) const;
    TMSParam* FindParam(const String& Name) const;
    TMSDataSetOptions* GetOptions() const { return static_cast<TMSDataSetOptions*>(FOptions.get()); }
    void SetOptions(const TMSDataSetOptions* Value) { FOptions->Assign(Value); }
    TMSUpdateSQL* GetUpdateObject() const;
    void SetUpdateObject(TMSUpdateSQL* Value);
    TMSSQL* GetMSCommand() const;

    TMSCursorType GetCursorType() const { return FCursorType; }
    // "BaseTable cursor is allowed only for TMSTable"; a closed dataset only.
    void SetCursorType(TMSCursorType Value);
    Integer GetCommandTimeout() const { return FCommandTimeout; }
    void SetCommandTimeout(Integer Value);
    bool GetNonBlocking() const { return FNonBlocking; }
    void SetNonBlocking(bool Value);
    bool GetBulkExecuting() const { return FBulkExecuting; }
    void SetBulkExecuting(bool Value);
    // A static, keyset or dynamic cursor, or a writable base table.
    bool UsesServerCursor() const;

    // The server objects under their OLE DB types (nil before they exist).
    TOLEDBRecordSet* GetOLEDBRecordSet() const;
    TOLEDBCommand* GetOLEDBCommand() const;

    // The call of stored procedure Name, its parameters described by the
    // server.
    void CreateProcCall(const String& Name);
    // Moves to the next result of the batch; false when there is none.
    bool OpenNext();
    bool HasNextResultSet() const;
    // Locks need an active dataset and a transaction of the connection
    // ("Transaction must be active to perform lock").
    void Lock(TMSLockType LockType = ltUpdate);
    void LockTable(TMSLockType LockType);
    void BreakExec() override;
    bool Fetched() const override;
    void SetReadOnly(bool Value) override;
    void SetActive(bool Value) override;
    // Every cursor type but the base table (which belongs to a table
    // component this library does not have).
    virtual bool CursorTypeAllowed(TMSCursorType Value) const;

    void AssignTo(TPersistent* Dest) const override;

    // ---- Change notification (MSAccessNotification.cpp)
    TMSChangeNotification* GetChangeNotification() const { return FChangeNotification; }
    // A closed dataset only.
    void SetChangeNotification(TMSChangeNotification* Value);
    // What a notification about this dataset's rows does: a refresh (after
    // the edit in progress is posted or cancelled), or the server's reason
    // for dropping the subscription as a database error.
    void ReflectChangeNotify(TMSNotificationInfo Info, TMSNotificationSource Source);
    void Post() override;
    void Cancel() override;
    void Notification(TComponent* AComponent, TOperation Operation) override;

    // ---- FILESTREAM access (MSAccessFileStream.cpp)
    // The file of FieldName's FILESTREAM value in the current row, opened
    // in the connection's transaction. The dataset keeps the stream and
    // frees it when its cursor closes.
    TMSFileStream* GetFileStreamForField(const String& FieldName, TMSSqlFilestreamDesiredAccess DesiredAccess,
                                         TMSSqlFilestreamOpenOptions OpenOptions = {}, Int64 AllocationSize = 0);
    const std::vector<TMSFileStream*>& GetFileStreams() const { return FFileStreamList; }

protected:
    friend class TMSDataSetOptions;
    friend class TCustomMSConnection;
    friend class TMSAccessUtils;

    TCustomDASQL* CreateCommand() override;
    std::unique_ptr<TDADataSetOptions> CreateOptions() override;
    void CreateIRecordSet() override;
    void SetIRecordSet(TData* Value) override;
    TDataSetServiceClass GetDataSetServiceClass() const override;
    void SetDataSetService(TDataSetService* Value) override;
    void OpenCursor(bool InfoQuery) override;
    void CloseCursor() override;
    void InternalOpen() override;
    void DataReopen() override;
    TGetResult GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) override;
    TFieldType GetFieldTypeAndSize(TFieldDesc* FieldDesc, Integer& Size, Integer& Scale, Integer& Precision) override;
    TFieldClass GetFieldClassByDataType(TFieldType FieldType, Word DataType) const override;
    void InternalExecute() override;
    TSQLParserClass GetParserClass() const override;

    // The refresh timer of AutoRefresh.
    void StartAutoRefresh();
    void StopAutoRefresh();
    void AutoRefreshTick();
    TWin32Timer* GetAutoRefreshTimer() const { return FAutoRefreshTimer.get(); }
    // The server opened another cursor than asked for.
    void CursorTypeChanged();

    TMSCursorType FCursorType = ctDefaultResultSet;
    Integer FCommandTimeout = 0;
    bool FBulkExecuting = false;
    std::unique_ptr<TWin32Timer> FAutoRefreshTimer;

    // Change notification: the connection uses it begins for the
    // subscription and the edit that postpones a refresh.
    bool NotificationEnabled() const;
    void PrepareNotification();
    void EndNotificationUses();
    void DoBeforeExecute() override;
    void DoAfterExecute(bool Result) override;
    TMSChangeNotification* FChangeNotification = nullptr;
    bool FNeedReflectChanges = false;
    Integer FNotificationUses = 0;
    // The subscribing run of the coming execution went ahead.
    bool FSubscribedApart = false;
    bool FInOpenCursor = false;

    // FILESTREAM handles opened for fields; each stream removes itself.
    void CloseFileStreams();
    std::vector<TMSFileStream*> FFileStreamList;
};

class TMSQuery : public TCustomMSDataSet {
public:
    explicit TMSQuery(TComponent* Owner) : TCustomMSDataSet(Owner) {}
    String ClassName() const override { return u"TMSQuery"; }
};

// ===========================================================================
// Stored procedure (MSAccessStoredProc.cpp)
//
// Runs one stored procedure by name. The call text and the parameters come
// from the server's description of the procedure; the component never
// writes the call itself.

class TCustomMSStoredProc : public TCustomMSDataSet {
public:
    explicit TCustomMSStoredProc(TComponent* Owner) : TCustomMSDataSet(Owner) {}
    String ClassName() const override { return u"TCustomMSStoredProc"; }

    const String& GetStoredProcName() const { return FStoredProcName; }
    // Clears the SQL; on a connected connection builds the call at once.
    void SetStoredProcName(const String& Value);
    // Builds the call when the SQL is empty ("StoredProcName must be
    // defined" without a name).
    void PrepareSQL();
    void Prepare() override;
    void ExecProc() { Execute(); }

    void Loaded() override;
    void AssignTo(TPersistent* Dest) const override;

protected:
    // The call is built before the dataset asks for a statement.
    void OpenCursor(bool InfoQuery) override;
    void DoBeforeOpenCursor(bool InfoQuery) override;
    void DoBeforeExecute() override;
    bool SQLAutoGenerated() const override { return true; }

    String FStoredProcName;
};

class TMSStoredProc : public TCustomMSStoredProc {
public:
    explicit TMSStoredProc(TComponent* Owner) : TCustomMSStoredProc(Owner) {}
    String ClassName() const override { return u"TMSStoredProc"; }
};

// ===========================================================================
// SQL and update SQL components (MSAccessSQL.cpp)

class TMSSQL : public TCustomDASQL {
public:
    explicit TMSSQL(TComponent* Owner);
    String ClassName() const override { return u"TMSSQL"; }

    TCustomMSConnection* GetConnection() const;
    TMSParams* GetParams() const { return static_cast<TMSParams*>(TCustomDASQL::GetParams()); }
    void SetParams(const TMSParams* Value) { TCustomDASQL::SetParams(Value); }
    TMSParam* ParamByName(const String& Name) const;
    TMSParam* FindParam(const String& Name) const;
    TOLEDBCommand* GetOLEDBCommand() const;

    bool GetDescribeParams() const { return FDescribeParams; }
    void SetDescribeParams(bool Value);
    Integer GetCommandTimeout() const { return FCommandTimeout; }
    void SetCommandTimeout(Integer Value);
    bool GetNonBlocking() const { return FNonBlocking; }
    void SetNonBlocking(bool Value);
    // Kept for stored forms of earlier versions; does nothing.
    void SetPermitPrepare(bool Value) { (void)Value; }

    void CreateProcCall(const String& Name);
    void BreakExec();
    using TCustomDASQL::Execute;
    // "Operation cannot be performed while executing asynchronously".
    void Execute(Integer Iters) override;
    // The parameter "Result" made an input/output parameter (an integer
    // when untyped); nil when there is none.
    TMSParam* FindResultParam() const;
    // The XML result of the statement: into Stream in the given encoding,
    // or as text.
    void ExecuteForXML(TStream* Stream, TOLEDBOutputEncoding OutputEncoding);
    void ExecuteForXML(AnsiString& XML);
    void ExecuteForXML(String& XML);

    void AssignTo(TPersistent* Dest) const override;

protected:
    void SetICommand(TCRCommand* Value) override;
    std::unique_ptr<TDAParams> CreateParamsObject() override;
    TFieldTypeMapClass GetFieldTypeMapClass() const override;
    void InternalPrepare() override;
    void AssignParamDesc(TDAParam* Param, TParamDesc* ParamDesc) override;
    // The call text keeps its named markers for the component; the command
    // runs it with positional ones bound to the described parameters.
    void InternalCreateProcCall(const String& Name, bool NeedDescribe, bool IsQuery) override;
    // A table-typed parameter goes as a fresh row set of its table data.
    void WriteParamDesc(TParamDesc* ParamDesc, TDAParam* Param) override;
    void WriteParamValue(TParamDesc* ParamDesc, TDAParam* Param) override;

    bool FDescribeParams = false;
    Integer FCommandTimeout = 0;
};

class TMSUpdateSQL : public TCustomDAUpdateSQL {
public:
    explicit TMSUpdateSQL(TComponent* Owner) : TCustomDAUpdateSQL(Owner) {}
    String ClassName() const override { return u"TMSUpdateSQL"; }

    String GetDataSetClassName() const override { return u"TCustomMSDataSet"; }
    String GetSQLClassName() const override { return u"TMSSQL"; }
    bool IsDataSetClass(TComponent* C) const override { return dynamic_cast<TCustomMSDataSet*>(C) != nullptr; }
    bool IsSQLClass(TComponent* C) const override { return dynamic_cast<TMSSQL*>(C) != nullptr; }
};

// Class operations by which other units of the library reach the OLE DB
// objects behind the components.
class TMSAccessUtils {
public:
    TMSAccessUtils() = delete;

    static TOLEDBConnection* FIConnection(const TCustomMSConnection* Obj);
    static TOLEDBRecordSet* FIRecordSet(const TCustomMSDataSet* Obj) { return Obj->GetOLEDBRecordSet(); }
    static TOLEDBCommand* FICommand(const TCustomMSDataSet* Obj) { return Obj->GetOLEDBCommand(); }
    // The statement text the OLE DB command holds (empty without one).
    static String GetOLEDBSQL(const TComponent* Obj);
    static IDBCreateSession* FIDBCreateSession(const TOLEDBConnection* Obj) { return Obj->GetIDBCreateSession(); }
    static TCustomMSConnection* UsedConnection(const TMSTableData* Obj);
};

// ===========================================================================
// Table data and typed fields (MSAccessTableData.cpp)

// The rows of a table-valued parameter, kept on the client and sent as the
// value of a TMSParam of table type.
class TMSTableData : public TMemDataSet, public TDAConnectionClient {
public:
    explicit TMSTableData(TComponent* Owner);
    ~TMSTableData() override;
    String ClassName() const override { return u"TMSTableData"; }

    TCustomMSConnection* GetConnection() const { return FConnection; }
    void SetConnection(TCustomMSConnection* Value);
    const String& GetTableTypeName() const { return FTableTypeName; }
    // Trimmed and normalised with the server's name rules.
    void SetTableTypeName(const String& Value);
    // The value for a table-typed parameter, made on first use.
    TMSTableObject* GetTable();
    TOLEDBTableTypeRecordSet* GetIRecordSet() const { return FIRecordSet; }

    TField* GetField(const TFieldDesc* FieldDesc) const;
    Integer GetDataType(const String& FieldName) const;
    Integer GetFieldPrecision(const String& FieldName) const;
    Integer GetFieldScale(const String& FieldName) const;
    TSharedObject* GetFieldObject(const String& FieldName) const;

    // "Prepare is not supported for data of table type".
    void Prepare() override;
    void Resync(const TResyncMode& Mode) override;
    void SetActive(bool Value) override;
    TStream* CreateBlobStream(TField* Field, TBlobStreamMode Mode) override;
    void Loaded() override;
    void AssignTo(TPersistent* Dest) const override;

    // ---- The connection's view
    TDAClientKind GetClientKind() const override { return ckDataSet; }
    void DetachConnection() override { SetConnection(nullptr); }
    void ServerConnectionChanged(TCRConnection* Value) override;

protected:
    void CreateIRecordSet() override;
    void OpenCursor(bool InfoQuery) override;
    void CloseCursor() override;
    void InternalClose() override;
    void InternalRefresh() override;
    void DataReopen() override;
    void ConnectChange(TObject* Sender, bool Connecting);

    TCustomMSConnection* FConnection = nullptr;
    String FTableTypeName;
    TMSTableObject* FTableObject = nullptr;
    TOLEDBTableTypeRecordSet* FIRecordSet = nullptr;
    bool FDesignCreate = false;
    bool FStreamedOpen = false;
    // The open holds the connection's implicit connect until the close.
    bool FConnectHeld = false;
};

// Where the schema collection of a typed XML column lives.
struct TMSSchemaCollection {
    String Name;
    String CatalogName;
    String SchemaName;
};

class TMSXMLField : public TWideMemoField {
public:
    explicit TMSXMLField(TComponent* Owner);
    String ClassName() const override { return u"TMSXMLField"; }

    bool GetTyped() const { return FTyped; }
    const TMSSchemaCollection& GetSchemaCollection() const { return FSchemaCollection; }
    // From the column's description: typed when any name is given.
    void SetSchemaCollection(const TMSSchemaCollection& Value);
    TFieldType GetBlobType() const override { return ftBlob; }
    void SetBlobType(TFieldType Value) override;

protected:
    // "(xml)" for null, "(XML)" otherwise.
    String GetClassDesc() const override;

private:
    bool FTyped = false;
    TMSSchemaCollection FSchemaCollection;
};

class TUDTDispatcher;

class TMSUDTField : public TBlobField {
public:
    explicit TMSUDTField(TComponent* Owner);
    ~TMSUDTField() override;
    String ClassName() const override { return u"TMSUDTField"; }

    // The value as the proxy's dispatch interface (varDispatch), loaded
    // from the field's bytes; empty outside a SQL Server dataset or for a
    // column without a dispatcher. Member calls that change the value
    // write it back while the dataset is being edited.
    Variant GetAsUDT();
    // Given by the dataset when its cursor opens: the field writes the
    // dispatcher's value back after each successful member call.
    void SetUDTDispatcher(std::shared_ptr<TUDTDispatcher> Value);

    const String& GetUDTSchemaname() const { return FUDTSchemaname; }
    const String& GetUDTName() const { return FUDTName; }
    const String& GetUDTCatalogname() const { return FUDTCatalogname; }
    const String& GetAssemblyTypename() const { return FAssemblyTypename; }
    void SetAssemblyTypename(const String& Value) { FAssemblyTypename = Value; }
    void SetUDTDescription(const String& Schema, const String& Name, const String& Catalog,
                           const String& AssemblyTypename);

protected:
    String GetClassDesc() const override;

private:
    String FUDTSchemaname;
    String FUDTName;
    String FUDTCatalogname;
    String FAssemblyTypename;
    // Owned by the field descriptor; held here while the field uses it.
    std::shared_ptr<TUDTDispatcher> FUDTDispatcher;

    void WriteBackUDT();
};

// ===========================================================================
// Change notification (MSAccessNotification.cpp)
//
// Linked datasets ask the server for a query notification of their result
// whenever they open or execute; the server posts it into a Service Broker
// queue, one listener per connection receives it and the component tells
// the dataset its rows changed. Datasets are matched to notifications by
// the message key their SQL text reduces to.

class TMSServiceBroker;

// Decodes one query-notification message.
class TMSNotificationParser : public TObject {
public:
    String ClassName() const override { return u"TMSNotificationParser"; }

    // The message comes from the server's queue: anything that is not a
    // well-formed notification leaves the values unknown and the key empty
    // (it then matches no dataset).
    void ProcessMessage(const String& Message);

    TMSNotificationInfo GetNotificationInfo() const { return FNotificationInfo; }
    TMSNotificationSource GetNotificationSource() const { return FNotificationSource; }
    TMSNotificationType GetNotificationType() const { return FNotificationType; }
    const String& GetKey() const { return FKey; }

private:
    TMSNotificationInfo FNotificationInfo = niUnknown;
    TMSNotificationSource FNotificationSource = nsUnknown;
    TMSNotificationType FNotificationType = ntUnknown;
    String FKey;
};

using TMSChangeNotificationEvent =
    std::function<void(TObject* Sender, TCustomMSDataSet* DataSet, TMSNotificationInfo NotificationInfo,
                       TMSNotificationSource NotificationSource, TMSNotificationType NotificationType)>;

class TMSChangeNotification : public TComponent {
public:
    explicit TMSChangeNotification(TComponent* Owner);
    ~TMSChangeNotification() override;
    String ClassName() const override { return u"TMSChangeNotification"; }

    bool GetEnabled() const { return FEnabled; }
    // Switches every listener's asynchronous notification.
    void SetEnabled(bool Value);
    // Seconds the server keeps a subscription; "Specified notification
    // timeout is out of range" for a negative value.
    Integer GetTimeOut() const { return FTimeOut; }
    void SetTimeOut(Integer Value);
    // A Service Broker service of the user's own; empty: the component
    // makes one per connection ("Zarv_NS_" and the server process id) and
    // drops it with its listener. Used by listeners made afterwards.
    const String& GetService() const { return FService; }
    void SetService(const String& Value) { FService = Value; }

    TMSChangeNotificationEvent OnChange;

    // Called by the datasets.
    void AddDataSet(TCustomMSDataSet* DataSet);
    void RemoveDataSet(TCustomMSDataSet* DataSet);
    // Before opening or executing: the listener of the dataset's
    // connection and the notification request of its command.
    void PrepareDataSet(TCustomMSDataSet* DataSet);
    // Before an execution, after PrepareDataSet: a statement whose own run
    // cannot carry the request subscribes with a run of its own, on the
    // dataset's connection.
    void SubscribeApart(TCustomMSDataSet* DataSet);
    // After a successful execute.
    void SubscribeDataSet(TCustomMSDataSet* DataSet);
    // After closing: the last linked dataset of a connection takes its
    // listener (and the listener's own server objects) with it.
    void ReleaseDataSet(TCustomMSDataSet* DataSet);

    const std::vector<TCustomMSDataSet*>& GetDataSets() const { return FDataSets; }
    const std::vector<TMSServiceBroker*>& GetListeners() const { return FNotificators; }
    // The notification's message text for a dataset: a 64-bit hash of its
    // SQL text in decimal (texts that differ only in order differ too).
    static String MessageKey(const TCustomMSDataSet* DataSet);
    static String MessageKey(const String& SQLText);
    // The clean-up batch that drops Service, its queue and the services
    // of server processes that ended.
    static String CleanupSQL(const String& Service);

    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    TMSServiceBroker* FindListener(TCustomMSConnection* Connection) const;
    void DoMessage(TMSServiceBroker* Listener);
    // Takes the listener out of the list, releases its connection use and
    // frees it.
    void DropListener(TMSServiceBroker* Listener);

    bool FEnabled = true;
    Integer FTimeOut = 432000;
    String FService;
    std::vector<TCustomMSDataSet*> FDataSets;
    // Owned.
    std::vector<TMSServiceBroker*> FNotificators;
};

// ===========================================================================
// FILESTREAM access (MSAccessFileStream.cpp)

// A stream over a FILESTREAM file handle (a file descriptor here). Its
// dataset keeps it in a list, from which it takes itself when freed.
class TMSFileStream : public TStream {
public:
    explicit TMSFileStream(Integer AHandle) : FHandle(AHandle) {}
    ~TMSFileStream() override;
    String ClassName() const override { return u"TMSFileStream"; }

    // Each raises the operating system's last error on failure.
    Integer Read(void* Buffer, Integer Count) override;
    Integer Write(const void* Buffer, Integer Count) override;
    Int64 Seek(Int64 Offset, TSeekOrigin Origin) override;
    void SetSize(Int64 NewSize) override;
    void Flush();
    // Closes the handle once; -1 afterwards.
    void Close();

    Integer GetHandle() const { return FHandle; }

private:
    friend class TCustomMSDataSet;
    std::vector<TMSFileStream*>* FOwner = nullptr;
    Integer FHandle;
};
