// The OLE DB layer of the SQL Server provider: the server objects that talk
// to SQL Server (and SQL Server Compact) through an OLE DB provider, and the
// small pieces every one of them shares.
//
// The header is organised by section; each section names its source file.
//   Errors and the connection's check ...... OLEDBAccessErrors.cpp
//   Property sets ........................... OLEDBAccessProps.cpp
//   Type mapping and provider names ......... OLEDBAccessTypes.cpp
//   Parameter values, streams, big integers . OLEDBAccessValues.cpp
//   Field descriptors and SQL information ... OLEDBAccessInfo.cpp
//   Connection .............................. OLEDBAccessConnection.cpp
//   Command ................................. OLEDBAccessCommand.cpp
//   Transactions ............................ OLEDBAccessTransaction.cpp
//
// Every answer of a provider passes through TOLEDBConnection::Check: S_OK
// and DB_S_ERRORSOCCURRED pass, anything else (success codes included)
// becomes an exception carrying the provider's description and the SQL
// Server error records.
#pragma once

#include "sqlserver/MSDataTypeMap.h"
#include "sqlserver/MSParser.h"
#include "sqlserver/OLEDBIntf.h"

#include "framework/CRAccess.h"
#include "framework/CRAccessSQLInfo.h"
#include "framework/DBAccess.h"
#include "store/MemData.h"
#include "store/MemDataBlob.h"

#include "rtl/Bcd.h"
#include "rtl/Exceptions.h"
#include "rtl/Lists.h"
#include "rtl/Streams.h"
#include "rtl/Variant.h"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <vector>

// ===========================================================================
// Errors and the connection's check (OLEDBAccessErrors.cpp)

// EDAError, the access library's database error, is the connection
// component layer's (framework/DBAccess.h).

class EOLEDBError;

// One sub-error per provider error record; the list owns its errors.
class TOLEDBErrors {
public:
    TOLEDBErrors() = default;
    TOLEDBErrors(const TOLEDBErrors& Source) { Assign(Source); }
    TOLEDBErrors& operator=(const TOLEDBErrors& Source);
    ~TOLEDBErrors();

    Integer GetCount() const { return static_cast<Integer>(FList.size()); }
    // EListError for a bad index.
    EOLEDBError* GetError(Integer Index) const;
    void Add(std::unique_ptr<EOLEDBError> Error);
    void Clear();
    // Empties the list, then appends a copy of each of Source's errors.
    void Assign(const TOLEDBErrors& Source);
    // Appends a copy of each of Source's errors.
    void Append(const TOLEDBErrors& Source);

private:
    std::vector<std::unique_ptr<EOLEDBError>> FList;
};

class EOLEDBError : public EDAError {
public:
    EOLEDBError(Integer ErrorCode, const String& Msg) : EDAError(ErrorCode, Msg) {}
    String ClassName() const override { return u"EOLEDBError"; }

    // Copies the HRESULT, the interface id, the component and the sub-errors
    // (as copies); a server error also copies its server fields.
    virtual void Assign(const EOLEDBError& Source);
    // A new error of the same class with the same code, message and fields.
    virtual std::unique_ptr<EOLEDBError> Clone() const;
    [[noreturn]] virtual void Raise() const { throw *this; }

    Integer GetErrorCount() const { return FErrors.GetCount(); }
    EOLEDBError* GetError(Integer Index) const { return FErrors.GetError(Index); }
    TOLEDBErrors& GetErrors() { return FErrors; }
    const TOLEDBErrors& GetErrors() const { return FErrors; }
    HRESULT GetOLEDBErrorCode() const { return FOLEDBErrorCode; }
    void SetOLEDBErrorCode(HRESULT Value) { FOLEDBErrorCode = Value; }
    const GUID& Getiid() const { return Fiid; }
    void Setiid(const GUID& Value) { Fiid = Value; }
    // The message; messages are UTF-16 throughout, so it is the inherited one.
    const String& GetMessageWide() const { return GetMessage(); }

protected:
    TOLEDBErrors FErrors;
    HRESULT FOLEDBErrorCode = 0;
    GUID Fiid{};
};

class EMSError : public EOLEDBError {
public:
    // ErrorCode is the record's native error number; Msg the message to
    // show (all server messages joined); the record's own message is kept
    // as the last message.
    EMSError(const SSERRORINFO& ServerErrorInfo, const String& Msg, HRESULT OLEDBErrorCode);
    // The same fields given one by one.
    EMSError(Integer NativeError, const String& Msg, const String& LastMessage, const String& ServerName,
             const String& ProcName, Byte State, Byte SeverityClass, Word LineNumber);
    String ClassName() const override { return u"EMSError"; }

    bool IsFatalError() const override;
    bool IsKeyViolation() const override { return FErrorCode == 2627; }
    void Assign(const EOLEDBError& Source) override;
    std::unique_ptr<EOLEDBError> Clone() const override;
    [[noreturn]] void Raise() const override { throw *this; }

    Integer GetMSSQLErrorCode() const { return FMSSQLErrorCode; }
    const String& GetServerName() const { return FServerName; }
    const String& GetProcName() const { return FProcName; }
    Byte GetState() const { return FState; }
    Byte GetSeverityClass() const { return FSeverityClass; }
    Word GetLineNumber() const { return FLineNumber; }
    const String& GetLastMessage() const { return FLastMessage; }

private:
    Integer FMSSQLErrorCode = 0;
    String FServerName;
    String FProcName;
    Byte FState = 0;
    Byte FSeverityClass = 0;
    Word FLineNumber = 0;
    String FLastMessage;
};

// Appends Text after the error's message with a line feed between; an empty
// text changes nothing. The error keeps its class and every other field, so
// the caller rethrows it as it is.
void AppendErrorMessage(Exception& E, const String& Text);

// The error of a command that walked on after a first error: the first's
// message, CR LF, the second's; the second's code and fields; the first's
// sub-errors followed by the second's. An EMSError when either is one.
std::unique_ptr<EOLEDBError> MergeErrors(const EOLEDBError& First, const EOLEDBError& Second);

// Set on the worker of a non-blocking execution: its errors only raise
// there, and reach the connection's error handler on the main thread.
extern thread_local bool OLEDBDeferErrorHandler;

// "QueryInterface failed" with code E_NOINTERFACE.
[[noreturn]] void RaiseQueryInterfaceFailed();

// A fixed underlying type: a stored setting outside the four is refused at
// connect time, not undefined.
enum TOLEDBProvider : Integer { prAuto, prSQL, prNativeClient, prCompact };
enum TCompactVersion { cvAuto, cv30, cv35, cv40 };
enum TNativeClientVersion { ncAuto, nc2005, nc2008, nc2012 };

// Receives informational server messages (PRINT output, warnings).
using TMSInfoMessageProc = std::function<void(EMSError& E)>;
// Looks at a failed answer and returns a text to append to the error's
// message (empty: nothing). The command binds itself and its argument.
using TOLEDBAnalyzeProc = std::function<String(HRESULT Status)>;

class TOLEDBCommand;
class TOLEDBRecordSet;
class TOLEDBTransaction;

enum TMSAuthentication { auWindows, auServer };
enum TCompactCommitMode { cmAsynchCommit, cmSynchCommit };
enum TMSInitMode { imReadOnly, imReadWrite, imExclusive, imShareRead };
enum TApplicationIntent { aiReadWrite, aiReadOnly };

// The OLE DB server connection (OLEDBAccessConnection.cpp; its error path
// is in OLEDBAccessErrors.cpp). It chooses and instantiates the provider,
// passes the login and server settings as initialization properties, opens
// one session, reads what the data source says about itself and runs the
// few statements the connection needs. Commands, record sets, transactions
// and metadata take the session from it. A connection is "native" when it
// made its own provider objects; AssignConnect borrows another's.
class TOLEDBConnection : public TCRConnection {
public:
    TOLEDBConnection();
    ~TOLEDBConnection() override;
    String ClassName() const override { return u"TOLEDBConnection"; }

    // Nothing for S_OK and DB_S_ERRORSOCCURRED, and for Compact also
    // DB_S_MULTIPLECHANGES; every other answer goes to OLEDBError.
    void Check(HRESULT Status, TObject* Component, const TOLEDBAnalyzeProc& Analyze = {});
    // Reads the thread's error object and raises the error it describes.
    // With ErrorCode 0 it is the information path: server messages go to
    // OnInfoMessage and nothing is raised.
    void OLEDBError(HRESULT ErrorCode, TObject* Component, const TOLEDBAnalyzeProc& Analyze = {});

    // ---- TCRConnection
    void Enlist(TCRTransaction* Transaction) override;
    void UnEnlist(TCRTransaction* Transaction) override;
    const TCRCommandClass* GetCommandClass() const override;
    TCRRecordSetClass GetRecordSetClass() const override;
    TCRTransactionClass GetTransactionClass() const override;
    void Connect(const String& ConnectString) override;
    void Disconnect() override;
    // "SELECT 1".
    void Ping() override;
    void Assign(const TCRConnection* Source) override;
    void AssignConnect(TCRConnection* Source) override;
    // Runs "/* Check connection */" when a data source exists.
    bool CheckIsValid() override;
    String GetServerVersion() override { return FDBMSVer; }
    String GetServerVersionFull() override { return FDBMSName + u" " + FDBMSVer; }
    String GetClientVersion() override { return FProviderVer; }
    bool CanChangeDatabase() override { return !IsCompact(); }
    bool SetProp(Integer Prop, const Variant& Value) override;
    bool GetProp(Integer Prop, Variant& Value) override;

    // Runs one statement without results on the connection's private
    // command; the command is reused for the connection's life.
    void ExecSQL(const String& Text);
    // "Changing database name to default value is not allowed" for an
    // empty name on an open connection.
    void SetDatabase(const String& Value);
    void SetQuotedIdentifier(bool Value);
    // Cached until the next Connect.
    String GetServerEdition();
    bool IsSQLAzureEdition();
    IDBCreateSession* GetIDBCreateSession() const { return FIDBCreateSession.Get(); }
    // Adopts another data source's session factory and opens a session
    // from it; any failure releases the provider objects and re-raises.
    void SetIDBCreateSession(IDBCreateSession* Value);
    ISessionProperties* GetISessionProperties() const { return FISessionProperties.Get(); }
    // A provider command of this session that a direct execution without
    // parameters left idle: statements such as a lock table's create and
    // drop, a new text each time, take it instead of making and destroying
    // one each. It holds only its text and the command time-out; it goes
    // with the session.
    struct TIdleCommand {
        ComPtr<ICommandText> Text;
        ComPtr<ICommandProperties> Properties;
        // The command time-out it holds, when known.
        std::optional<Integer> Timeout;
    };
    // The idle command, now the caller's; none when there is none of the
    // current session.
    TIdleCommand TakeIdleCommand();
    void KeepIdleCommand(TIdleCommand Command);
    IDBInitialize* GetIDBInitialize() const { return FIDBInitialize.Get(); }
    IDBProperties* GetIDBProperties() const { return FIDBProperties.Get(); }
    // A schema row set; empty string restrictions match everything.
    ComPtr<IRowset> GetSchemaRowset(const GUID& Schema, const std::vector<Variant>& Restrictions);
    // The auxiliary record set for column metadata, made on first use.
    TOLEDBRecordSet* GetColumnsMetaInfo();

    // One parameter as the server described it (procedure-parameters row
    // set), before it becomes a command's descriptor.
    struct TProcParamInfo {
        String Name;
        TParamDirection Direction = pdUnknown;
        Word DataType = 0;
        String TableTypeName;
        bool HasDefault = false;
        Variant Default;
        Integer Size = 0;
    };
    using TProcParamInfos = std::vector<TProcParamInfo>;
    // Procedure descriptions already read on this connection, by a key
    // of the procedure's catalog, schema, name and type-mapping switches.
    // A program that calls the same procedures row after row would
    // otherwise ask the server about them before every call. Forgotten
    // at disconnect; a procedure changed on the server while the
    // connection lasts keeps its old description here until then.
    const TProcParamInfos* FindProcParams(const String& Key) const;
    void KeepProcParams(const String& Key, TProcParamInfos Params);
    void CreateCompactDatabase();

    TOLEDBProvider GetProvider() const { return FProvider; }
    void SetProvider(TOLEDBProvider Value) { FProvider = Value; }
    // True once connected to SQL Server Compact (server major version 3
    // or 4), and whenever the Compact provider is chosen.
    bool IsCompact() const;
    Integer GetDBMSPrimaryVer() const { return FDBMSPrimaryVer; }
    Integer GetProviderPrimaryVer() const { return FProviderPrimaryVer; }
    const String& GetDBMSName() const { return FDBMSName; }
    const String& GetProviderFriendlyName() const { return FProviderFriendlyName; }
    const GUID& GetProviderId() const { return FProviderId; }
    const String& GetDatabase() const { return FDatabase; }
    TMSAuthentication GetAuthentication() const { return FAuthentication; }
    bool GetQuotedIdentifier() const { return FQuotedIdentifier; }
    bool GetWideMemos() const { return FWideMemos; }
    Integer GetPort() const { return FPort; }
    void SetOnInfoMessage(TMSInfoMessageProc Value) { FOnInfoMessage = std::move(Value); }
    const TMSInfoMessageProc& GetOnInfoMessage() const { return FOnInfoMessage; }

    // The text of DBPROP_INIT_DATASOURCE for a server and port (0 is 1433).
    static String DataSourceText(const String& Server, Integer Port);
    // The Compact version a database file declares; cvAuto when unknown.
    static TCompactVersion DetectCompactVersion(const String& FileName);

protected:
    // Releases the session, uninitializes and releases the data source.
    void ReleaseInterfaces();
    void CreateProvider();
    void SetInitProperties();
    void SetCompactInitProperties();
    void SetSessionProperties();
    // Step 9 of connecting: what the data source says about itself.
    void GetConnectionProperties();
    // The class ids to try, in order, for the provider settings.
    std::vector<CLSID> ProviderClassIds();

    ComPtr<IDBInitialize> FIDBInitialize;
    ComPtr<IDBProperties> FIDBProperties;
    ComPtr<IDBCreateSession> FIDBCreateSession;
    ComPtr<ISessionProperties> FISessionProperties;
    // After the session: destroyed before it.
    TIdleCommand FIdleCommand;
    // The session FIdleCommand belongs to (kept alive by that command).
    ISessionProperties* FIdleCommandSession = nullptr;
    void DropIdleCommand();
    ComPtr<ITransactionJoin> FITransactionJoin;
    std::unique_ptr<TCRCommand> FCommand;
    String FDatabase;
    TMSAuthentication FAuthentication = auServer;
    TOLEDBProvider FProvider = prAuto;
    TCompactVersion FCompactVersion = cvAuto;
    TNativeClientVersion FNativeClientVersion = ncAuto;
    Integer FPort = 1433;
    Integer FConnectionTimeout = 15;
    bool FQuotedIdentifier = true;
    String FLanguage;
    bool FAutoTranslate = true;
    bool FEncrypt = false;
    bool FPersistSecurityInfo = false;
    String FNetworkLibrary;
    Integer FPacketSize = 4096;
    String FApplicationName;
    String FWorkstationID;
    String FInitialFileName;
    String FFailoverPartner;
    bool FMultipleActiveResultSets = false;
    bool FTrustServerCertificate = false;
    String FOldPassword;
    Integer FMaxDatabaseSize = 128;
    Integer FMaxBufferSize = 640;
    String FTempFileDirectory;
    Integer FTempFileMaxSize = 128;
    Integer FDefaultLockEscalation = 100;
    Integer FDefaultLockTimeout = 2000;
    Integer FAutoShrinkThreshold = 60;
    Integer FFlushInterval = 10;
    TCompactCommitMode FTransactionCommitMode = cmAsynchCommit;
    Integer FLockTimeout = 2000;
    Integer FLockEscalation = 100;
    TMSInitMode FInitMode = imReadWrite;
    Cardinal FLocaleIdentifier = 0;
    bool FForceCreateDatabase = true;
    TApplicationIntent FApplicationIntent = aiReadWrite;
    String FDBMSName;
    String FDBMSVer;
    Integer FDBMSPrimaryVer = 0;
    String FProviderFriendlyName;
    String FProviderVer;
    Integer FProviderPrimaryVer = 0;
    GUID FProviderId{};
    String FServerEdition;
    std::unique_ptr<TCRRecordSet> FColumnsMetaInfo;
    std::map<String, TProcParamInfos> FProcParams;
    TMSInfoMessageProc FOnInfoMessage;
    bool FWideMemos = false;
    bool FSetLockTimeout = false;
};

// ===========================================================================
// Property sets (OLEDBAccessProps.cpp)

// Builds one property set for a data source, session or command in memory
// of its own, hands it to the provider, and reports failed required
// properties. The block grows with the properties added: a cursor kind
// alone sets some twenty, and no count is refused.
class TOLEDBPropertiesSet {
public:
    TOLEDBPropertiesSet(TOLEDBConnection* Connection, const GUID& GuidPropertySet);
    virtual ~TOLEDBPropertiesSet();
    TOLEDBPropertiesSet(const TOLEDBPropertiesSet&) = delete;
    TOLEDBPropertiesSet& operator=(const TOLEDBPropertiesSet&) = delete;

    virtual ULONG GetPropCount() const;
    virtual DBPROP* GetDBProp(ULONG Index);

    DBPROP* AddProp(DBPROPID PropertyId, bool Required);
    void AddPropSmallInt(DBPROPID Id, SHORT Value);
    void AddPropInt(DBPROPID Id, LONG Value);
    void AddPropUInt(DBPROPID Id, ULONG Value);
    void AddPropBool(DBPROPID Id, bool Value, bool Required = true);
    void AddPropStr(DBPROPID Id, const String& Value, bool Required = true);
    void AddPropIntf(DBPROPID Id, IUnknown* Object, bool Required = true);

    void SetProperties(IDBProperties* Target);
    void SetProperties(ISessionProperties* Target);
    void SetProperties(ICommandProperties* Target);
    // The connection's check; a failure gets the set's description appended.
    void CheckStatus(HRESULT Status);
    // The set's GUID in registry form, then one line per property whose
    // status is not 0: "\r\n[index] := $status. PropId := id".
    String Describe();

    DBPROPSET* GetPropSet() { return &FPropSet; }

protected:
    TOLEDBConnection* FConnection;
    DBPROPSET FPropSet{};
    std::vector<DBPROP> FProps;

private:
    void Relink();
};

// Properties of individual command parameters: each property occupies its
// own SSPARAMPROPS entry with one set of one property (table-valued
// parameters name their type this way).
// The ordinals of a table-valued parameter's row set columns that cannot
// be written (identity and computed columns of the table type): the
// command leaves them to the server's defaults.
std::vector<Word> OLEDBTableDefaultColumns(IUnknown* Rowset);

class TOLEDBParamPropertiesSet : public TOLEDBPropertiesSet {
public:
    TOLEDBParamPropertiesSet(TOLEDBConnection* Connection, const GUID& GuidPropertySet);
    ~TOLEDBParamPropertiesSet() override;

    ULONG GetPropCount() const override { return static_cast<ULONG>(FParamProps.size()); }
    DBPROP* GetDBProp(ULONG Index) override;

    // A required property with a copy of Value for the parameter at Ordinal.
    void AddProp(DBPROPID PropertyId, const Variant& Value, DBORDINAL Ordinal);
    // The same with an array of 16-bit unsigned values (VT_ARRAY | VT_UI2).
    void AddProp(DBPROPID PropertyId, const std::vector<Word>& Values, DBORDINAL Ordinal);
    HRESULT SetParameterProperties(ISSCommandWithParameters* Target);

private:
    void Relink();
    void AddOwnedProp(DBPROPID PropertyId, const VARIANT& Value, DBORDINAL Ordinal);

    GUID FGuid;
    std::vector<DBPROP> FDBProp;
    std::vector<DBPROPSET> FSets;
    std::vector<SSPARAMPROPS> FParamProps;
};

// Reads properties back from a data source, row set or command.
class TOLEDBPropertiesGet {
public:
    TOLEDBPropertiesGet(TOLEDBConnection* Connection, const GUID& GuidPropertySet);

    void AddPropId(DBPROPID Id) { FPropIds.push_back(Id); }
    // The values of the requested properties in request order.
    void GetProperties(IDBProperties* Target, std::vector<Variant>& Values);
    void GetProperties(IRowsetInfo* Target, std::vector<Variant>& Values);
    void GetProperties(ICommandProperties* Target, std::vector<Variant>& Values);

private:
    template <class T>
    void Get(T* Target, std::vector<Variant>& Values);

    TOLEDBConnection* FConnection;
    DBPROPIDSET FPropSet{};
    std::vector<DBPROPID> FPropIds;
};

// Reads and writes fields of a column identifier it does not own.
class TDBIDAccessor {
public:
    explicit TDBIDAccessor(DBID* PDBID) : FPDBID(PDBID) {}
    DBKIND GeteKind() const { return FPDBID->eKind; }
    void SeteKind(DBKIND Value) { FPDBID->eKind = Value; }
    LPOLESTR GetpwszName() const { return FPDBID->uName.pwszName; }
    void SetpwszName(LPOLESTR Value) { FPDBID->uName.pwszName = Value; }

private:
    DBID* FPDBID;
};

// ===========================================================================
// Type mapping and provider names (OLEDBAccessTypes.cpp)

// The provider type of a parameter of internal type DataType.
DBTYPE GetOLEDBType(Word DataType, Word SubDataType, Integer ServerMajorVersion);
// The internal type of a provider type; False when it has none.
bool GetInternalType(DBTYPE DBType, bool IsLong, bool IsFixed, Integer ServerMajorVersion, Word& DataType,
                     bool WideMemos, bool WideStrings, Integer Scale, Integer Precision, bool SensibleBCDMapping,
                     bool EnableFMTBCD, bool EnableBCD);
DBPARAMIO GetParamIO(TParamDirection Direction);
TParamDirection GetParamDirection(WORD ParamType);
String GetProviderName(TOLEDBProvider Provider, TCompactVersion CompactVersion = cvAuto,
                       TNativeClientVersion NativeClientVersion = ncAuto);
TOLEDBProvider GetProvider(const String& Name);
TCompactVersion GetCompactVersion(const String& Name);
TNativeClientVersion GetNativeClientVersion(const String& Name, TNativeClientVersion Current);
bool IsNativeClient(const GUID& ProviderId);
bool IsCompactVersion(Integer MajorVersion);
// "Unsupported transaction isolation level" for ilCustom.
ISOLEVEL GetIsolationLevel(TCRIsolationLevel Value);
// QueryInterface that raises "QueryInterface failed".
void CheckQueryInterface(IUnknown* Object, REFIID IID, void** Interface);
template <class I>
ComPtr<I> CheckQueryInterface(IUnknown* Object)
{
    ComPtr<I> result;
    CheckQueryInterface(Object, I::Iid, result.PutVoid());
    return result;
}
// Frees memory the provider allocated, through the task allocator.
void FreeCoMem(void* P);
VARIANT BoolToVariant(bool Value);
// "catalog.schema.name" when the catalog is given and not the current one,
// else "schema.name" when the schema is given, else the name; each part
// quoted when it needs to be.
void GetFullObjectName(const String& Catalog, const String& Schema, const String& Name, String& Result,
                       const String& CurrentCatalog);
String RemoveParamPrefix(const String& Name);

// The FILESTREAM entry of the native-client library; until the library is
// loaded (and where it is missing) it raises "Required provider is not
// installed".
using TOpenSqlFilestream = void* (*)(const Char* FilestreamPath, Integer DesiredAccess, Integer OpenOptions,
                                     const void* TransactionContext, std::size_t ContextLength,
                                     Int64* AllocationSize);
// The entry in use; read it after LoadNativeClientLibrary.
TOpenSqlFilestream GetOpenSqlFilestream();
// Loads the newest native-client library once per process and takes its
// FILESTREAM entry; does nothing when none is installed.
void LoadNativeClientLibrary();

// ===========================================================================
// Parameter values, streams and big integers (OLEDBAccessValues.cpp)

class TOLEDBParamDesc : public TParamDesc {
public:
    String ClassName() const override { return u"TOLEDBParamDesc"; }
    // Normalises the value so that the command can bind it directly.
    void SetValue(const Variant& Value) override;
    Variant GetValue() const override;
    TBlob* GetAsBlobRef() const;
    const String& GetTableTypeName() const { return FTableTypeName; }
    void SetTableTypeName(const String& Value) { FTableTypeName = Value; }

protected:
    String FTableTypeName;
};

enum TStorageType { stBlob, stStream };
enum TOLEDBOutputEncoding { oeANSI, oeUnicode, oeUTF8 };

// A blob of the record store, or any stream, as the provider's sequential
// stream. Failures never cross the interface: the provider receives an
// error code and a count of 0, never a success with a stale count.
class TOLEDBStream : public TComObject<ISequentialStream> {
public:
    using TStreamList = std::vector<TOLEDBStream*>;
    TOLEDBStream(TBlob* Blob, TStreamList* StreamList = nullptr);
    explicit TOLEDBStream(TStream* Stream);

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;

    Cardinal GetSize() const { return FSize; }
    TStorageType GetStorageType() const { return FStorageType; }
    TOLEDBOutputEncoding GetOutputEncoding() const { return FOutputEncoding; }

protected:
    ~TOLEDBStream() override;

private:
    Cardinal FSize = 0;
    TBlob* FBlob = nullptr;
    TStream* FStream = nullptr;
    TStorageType FStorageType = stBlob;
    TOLEDBOutputEncoding FOutputEncoding = oeANSI;
    Cardinal FPosInBlob = 0;
    TStreamList* FStreamList = nullptr;
};

// A two's-complement integer of 130 32-bit words, least significant first;
// bit 31 of the last word is the sign. Only the words below DataLength may
// be non-zero for a positive value (at least 1 word is in use).
constexpr Integer BigIntegerWords = 130;
struct RBigInteger {
    Cardinal Data[BigIntegerWords];
    Integer DataLength;
};
static_assert(sizeof(RBigInteger) == 524, "a big integer is 524 bytes");
using PBigInteger = RBigInteger*;

class TBigIntegerAccessor {
public:
    TBigIntegerAccessor(PBigInteger Pointer, bool Allocate);
    ~TBigIntegerAccessor();
    TBigIntegerAccessor(const TBigIntegerAccessor&) = delete;
    TBigIntegerAccessor& operator=(const TBigIntegerAccessor&) = delete;

    void SetBigIntegerPtr(PBigInteger Value);
    PBigInteger GetBigIntegerPtr() const { return FBigIntegerPtr; }
    Integer GetDataLength() const { return FBigIntegerPtr->DataLength; }
    void SetDataLength(Integer Value) { FBigIntegerPtr->DataLength = Value; }
    Cardinal* GetDataPtr() const { return FBigIntegerPtr->Data; }
    Cardinal GetData(Integer Index) const;
    void SetData(Integer Index, Cardinal Value);
    void ClearData();
    RBigInteger GetBigInteger() const { return *FBigIntegerPtr; }
    void SetBigInteger(const RBigInteger& Value) { *FBigIntegerPtr = Value; }

private:
    bool FSelfAllocated = false;
    PBigInteger FBigIntegerPtr = nullptr;
};

// Arithmetic on RBigInteger; every overflow raises an Exception with the
// texts "Positive overflow in constructor.", "overflow!", "Overflow in
// negation." and "Multiplication overflow.".
class TBigInteger {
public:
    TBigInteger() = delete;
    static RBigInteger CreateRBigIntegerStruct();
    static void CreatePBigIntegerPtr(PBigInteger R);
    // A non-negative value from its two 32-bit halves.
    static void CreatePBigInteger64(Cardinal Low, Cardinal High, PBigInteger R);
    // The BCD's digits as one integer; the decimal point and sign are ignored.
    static void CreatePBigIntegerBCD(const TBcd& Bcd, PBigInteger R);
    static void Add(const RBigInteger* A, const RBigInteger* B, PBigInteger R);
    static void NEGATE(const RBigInteger* A, PBigInteger R);
    static void NEGATEPtr(const RBigInteger* A, PBigInteger R) { NEGATE(A, R); }
    static void Mul(const RBigInteger* A, const RBigInteger* B, PBigInteger R);
    static void Mul64(const RBigInteger* A, PBigInteger R, Cardinal Low, Cardinal High);
    static bool IsNegative(const RBigInteger* A) { return (A->Data[BigIntegerWords - 1] & 0x80000000u) != 0; }
    // Decimal text with a leading "-" for negative values.
    static String ToString(const RBigInteger* A);
};

// Between the record store's BCD and the provider's DB_NUMERIC. More than
// four words of digits raise "Numeric overflow".
void BcdToNumeric(const TBcd& Bcd, DB_NUMERIC& Numeric);
void NumericToBcd(const DB_NUMERIC& Numeric, TBcd& Bcd);
double NumericToDouble(const DB_NUMERIC& Numeric);
void DoubleToNumeric(bool HasScale, Integer Scale, double Value, DB_NUMERIC& Numeric);

// ===========================================================================
// Field descriptors and SQL information (OLEDBAccessInfo.cpp)

// The column dispatcher of CLR types; only its release is needed here.
class TUDTDispatcher {
public:
    virtual ~TUDTDispatcher() = default;
    virtual void ReleaseUDTProxy() = 0;
};

class TOLEDBFieldDesc : public TCRFieldDesc {
public:
    explicit TOLEDBFieldDesc(TRecordSetClass RecordSetClass) : TCRFieldDesc(RecordSetClass) {}
    ~TOLEDBFieldDesc() override;
    String ClassName() const override { return u"TOLEDBFieldDesc"; }

    String FBaseCatalogName;
    String FBaseSchemaName;
    String FBaseTableName;
    bool FIsTimestamp = false;
    bool FIsLong = false;
    String FXMLSchemaCollectionCatalogName;
    String FXMLSchemaCollectionSchemaName;
    String FXMLSchemaCollectionName;
    bool FXMLTyped = false;
    String FUDTSchemaname;
    String FUDTName;
    String FUDTCatalogname;
    String FAssemblyTypename;
    // Released (its proxy first) with the descriptor.
    std::shared_ptr<TUDTDispatcher> FUDTDispatcher;
};

// Object as the provider's class T, or nullptr. The provider's fields and
// parameters are made of its own exact classes, which a type compare tells;
// only another class needs the walk of the hierarchy. For paths every row
// takes.
template <class T, class From>
T* ProviderClassCast(From* Object)
{
    if (Object != nullptr && typeid(*Object) == typeid(T))
        return static_cast<T*>(Object);
    return dynamic_cast<T*>(Object);
}

class TOLEDBTableInfo : public TCRTableInfo {
public:
    explicit TOLEDBTableInfo(TCRTablesInfo* Owner) : TCRTableInfo(Owner) {}
    String ClassName() const override { return u"TOLEDBTableInfo"; }
    // The highest row version read from the table since the last reset,
    // compared as unsigned big-endian 64-bit numbers.
    Int64 FMaxTimestamp = 0;
};

class TOLEDBSQLInfo : public TSQLInfo {
public:
    explicit TOLEDBSQLInfo(TSQLParserClass ParserClass = SQLParserClassOf<TMSParser>()) : TSQLInfo(ParserClass) {}
    String ClassName() const override { return u"TOLEDBSQLInfo"; }

    Char LeftQuote() const override { return u'['; }
    Char RightQuote() const override { return u']'; }
    Char ProcedureOverloadSeparator() const override { return u';'; }
    bool IsQuoted(const String& Value) const override;
    using TSQLInfo::SplitObjectName;
    // Database, object name and owner of a dotted name.
    void SplitObjectName(const String& Name, String& DataBase, String& ObjName, String& Owner) const;
    String NamesFromList(const TStrings* List) const override;
    void NamesToList(const String& Value, TStrings* List) const override;
};

// The process-wide SQL Server dialect; it holds no state.
TOLEDBSQLInfo& OLEDBSQLInfo();

// ===========================================================================
// Command (OLEDBAccessCommand.cpp)

class TOLEDBThreadWrapper;
class TCRThread;

// The parameter buffer and the accessor that describes it. The buffer holds
// for each parameter, back to back: the status (4 bytes), the length (4
// bytes) and the value area of cbMaxLen bytes.
struct TParamsAccessorData {
    ComPtr<IAccessor> Accessor;
    DBPARAMS ExecuteParams{};
    std::vector<DBBINDING> rgBindings;
};

// The OLE DB server command. It turns the SQL text and the parameter
// descriptors into a provider command: text and command properties, the
// parameters' server types, prepare, one parameter buffer with one
// accessor, execute; the result object goes to the record set.
class TOLEDBCommand : public TCRCommand {
public:
    TOLEDBCommand();
    ~TOLEDBCommand() override;
    String ClassName() const override { return u"TOLEDBCommand"; }

    static const TCRCommandClass* ClassType();
    const TCRCommandClass* GetClassType() const override { return ClassType(); }

    // ---- TCRCommand
    void Prepare() override;
    void Unprepare() override;
    bool GetPrepared() override { return FPrepared; }
    void Execute(Integer Iters = 1) override;
    void Close() override;
    void SetConnection(TCRConnection* Value) override;
    TCursorState GetCursorState() override { return FCursorState; }
    void SetCursorState(TCursorState Value) override { FCursorState = Value; }
    String CreateProcCall(const String& Name, bool NeedDescribe, bool IsQuery) override;
    TParamDescClass GetParamDescType() override { return ParamDescClassOf<TOLEDBParamDesc>(); }
    bool SetProp(Integer Prop, const Variant& Value) override;
    bool GetProp(Integer Prop, Variant& Value) override;
    // Cancels the running statement; safe from another thread.
    void BreakExec() override;

    // ---- Provider command interfaces, counted by their holders
    void QueryIntf(bool ForPrepare);
    void ReleaseIntf();
    // Nothing for S_OK; else the connection's check with this command's
    // component.
    void Check(HRESULT Status, const TOLEDBAnalyzeProc& Analyze = {});

    void SetCommandProp();
    // Gives the provider command the parameters' server types, unless it
    // was given the same ones last.
    void SetParameterInfo();
    // Whether the parameters' server types are those given last.
    bool ParamInfoAsSent(bool Compact) const;
    void GetParameterInfo();
    void CreateParamAccessor();
    // Lays out Size bytes for the parameters' values, cleared where the
    // bindings of this execution read them.
    void ClearParamsBuffer(DBLENGTH Size);
    // The server type name of a parameter ("nvarchar", "decimal(12,6)"...).
    String GetParamTypeName(TParamDesc* Param) const;
    // Appended to a failed execution's error: the failing parameters'
    // status lines (or the open-object text).
    String AnalyzeParamsStatus(HRESULT Status);
    // Finishes an execution: reads the parameters back when possible,
    // releases the interfaces, sets the cursor state and reports to the
    // after-execute callback (Success is false when E was raised).
    void EndExecute(bool Success);

    void SetOutputStream(TStream* Stream);
    bool HasOutputStream() const { return static_cast<bool>(FOLEDBStream); }

    bool IUnknownIsNull() const { return !FIUnknown; }
    bool IUnknownNextIsNull() const { return !FIUnknownNext; }
    bool IMultipleResultsIsNull() const { return !FIMultipleResults; }
    void ClearIUnknown() { FIUnknown = nullptr; }
    void ClearIUnknownNext() { FIUnknownNext = nullptr; }
    void ClearISSAsynchStatus() { FISSAsynchStatus = nullptr; }
    void ClearIMultipleResults();

    // ---- Results and output parameters
    // Reads the output parameters once no result is open, or fetches the
    // next result ahead when a batch is still held.
    void RequestParamsIfPossible();
    void ReadOutParams();
    void ReadParamValue(Integer Index);
    // The next result of a batch: a row set (Result set), or none at the
    // end; RowsAffected is the count of the last result that gave one.
    void GetNextResult(ComPtr<IUnknown>& Result, Integer& RowsAffected);

    // The same with the error of an earlier statement of the batch: the
    // errors of all following statements are gathered into one.
    void GetNextResult(ComPtr<IUnknown>& Result, Integer& RowsAffected, const EOLEDBError* Previous);

    // ---- Non-blocking execution and streams (OLEDBAccessExecute.cpp)
    // Starts the worker that waits for the provider; Execute returns.
    void StartAsynchWait();
    // Worker side: polls every 100 ms until done or Thread is terminated,
    // then aborts the provider's operation.
    void WaitAsynchCompletion(TCRThread* Thread);
    // Main thread: the worker's failure and end.
    void DoExecuteException(TObject* Sender, Exception& E, bool& Fail);
    void DoExecuteTerminate(TObject* Sender);
    // Fills Blob from a provider stream (released in every case). Length
    // is the byte count when known, else 0; a stream that ends early or
    // fails raises rather than leave a truncated value.
    void ReadBlobFromStream(ISequentialStream* Stream, DBLENGTH Length, TBlob* Blob, bool SkipPrefix,
                            TCompressBlobMode CompressMode);
    TOLEDBThreadWrapper* GetExecutor() const { return FExecutor; }

    // ---- Procedure calls (OLEDBAccessProcs.cpp)
    // Replaces the descriptors by those the server reports for ProcName;
    // a procedure it does not know gives none. UseMaster looks in master
    // when the name has no database part.
    void DescribeProcParams(const String& ProcName, bool UseMaster);
    void SplitProcName(const String& ProcName, bool UseMaster, String& Catalog, String& Schema, String& Name) const;
    // Removes a trailing ";digits" from Name and answers the digits.
    static String SplitOverload(String& Name);
    // The descriptors from an open procedure-parameters row set.
    void ReadProcParams(TOLEDBRecordSet* RecordSet);
    // The parameters of an open procedure-parameters row set.
    TOLEDBConnection::TProcParamInfos ReadProcParamInfos(TOLEDBRecordSet* RecordSet);
    // Replaces the descriptors by Params.
    void SetProcParams(const TOLEDBConnection::TProcParamInfos& Params);

    // ---- What the record set reads and sets
    TOLEDBConnection* GetOLEDBConnection() const { return FConnection; }
    ICommandText* GetICommandText() const { return FICommandText.Get(); }
    ICommandProperties* GetICommandProperties() const { return FICommandProperties.Get(); }
    const ComPtr<IUnknown>& GetIUnknown() const { return FIUnknown; }
    void SetIUnknown(ComPtr<IUnknown> Value) { FIUnknown = std::move(Value); }
    IMultipleResults* GetIMultipleResults() const { return FIMultipleResults.Get(); }
    bool GetRequestIUnknown() const { return FRequestIUnknown; }
    void SetRequestIUnknown(bool Value) { FRequestIUnknown = Value; }
    bool GetRequestMultipleResults() const { return FRequestMultipleResults; }
    void SetRequestMultipleResults(bool Value) { FRequestMultipleResults = Value; }
    Integer GetRowsAffected() const { return FRowsAffected; }
    void SetRowsAffected(Integer Value) { FRowsAffected = Value; }
    bool GetLastExecWarning() const { return FLastExecWarning; }
    bool GetNonBlocking() const { return FNonBlocking; }
    bool GetIsSProc() const { return FIsSProc; }
    bool GetRPCCall() const { return FRPCCall; }
    Integer GetCommandTimeout() const { return FCommandTimeout; }
    bool GetSensibleBCDMapping() const { return FSensibleBCDMapping; }
    // The BCD switches of the type mapping: the command's own or the
    // connection's.
    bool EnableBCD() const;
    bool EnableFMTBCD() const;
    const TParamsAccessorData& GetParamsAccessorData() const { return FParamsAccessorData; }
    bool GetParamsAccessorDataAvaible() const { return FParamsAccessorDataAvaible; }
    // The parameter buffer; empty when there is none.
    const std::vector<Byte>& GetParamsBuffer() const { return FParamsBuffer; }

    // The status texts of a parameter status; empty for the statuses that
    // give no line (0, 3, 8, 13).
    static String ParamStatusText(DBSTATUS Status);

protected:
    friend class TOLEDBRecordSet;

    void ExecuteAndTakeResults();
    void FreeParamsAccessor();
    // One binding's place, type and cbMaxLen; returns cbMaxLen.
    void FillBinding(Integer Index, DBBINDING& Binding, Integer ServerVer, Integer ProviderVer, bool Compact,
                     std::vector<std::unique_ptr<DBOBJECT>>& Objects);
    static bool SameBindings(const std::vector<DBBINDING>& A, const std::vector<DBBINDING>& B);
    // The accessor handle goes back to the provider command; the bindings
    // and the buffer stay for a read of the output values.
    void ReleaseParamsAccessorHandle();
    // What the last execution's values hold (texts, streams, VARIANTs);
    // the accessor stays.
    void ClearParamsValues();
    void WriteParamValue(Integer Index, const DBBINDING& Binding, bool Compact);

    Integer FQueryIntCnt = 0;
    // The provider command held now goes back to the connection as its
    // idle command at the last ReleaseIntf: it came for a plain direct
    // execution (IsPlainDirectExecution), nothing else acquired it
    // meanwhile, and that execution ran without error.
    bool FIdleEligible = false;
    bool FIdleExecutedCleanly = false;
    // The command time-out the provider command held now was given, known
    // while FIdleEligible: a time-out it holds already is not set again.
    std::optional<Integer> FIdleTimeout;
    // Executed without preparing, parameters, result object, stream or
    // notification: the provider command gets only a text and the command
    // time-out.
    bool IsPlainDirectExecution() const;
    // Takes the connection's idle command as the first QueryIntf would
    // make a new one; false when there is none.
    bool TakeIdleCommand();
    bool FIsSProc = false;
    bool FRPCCall = false;
    bool FPrepared = false;
    TOLEDBConnection* FConnection = nullptr;
    // Guards FICommandText between BreakExec and its release.
    std::mutex FBreakExecCS;
    // Set by BreakExec, possibly from another thread.
    std::atomic<bool> FWaitForBreak{false};
    bool FLastExecWarning = false;
    Integer FCommandTimeout = 0;
    TStream* FOutputStream = nullptr;
    ComPtr<TOLEDBStream> FOLEDBStream;
    TOLEDBOutputEncoding FOutputEncoding = oeANSI;
    bool FNotification = false;
    bool FDelayedSubsciption = false;
    String FNotificationMessage;
    String FNotificationService;
    Integer FNotificationTimeout = 0;
    bool FNonBlocking = false;
    ComPtr<ISSAsynchStatus> FISSAsynchStatus;
    TOLEDBThreadWrapper* FExecutor = nullptr;
    // The worker's wait failed; set before its end is delivered.
    bool FExecuteFailed = false;
    ComPtr<ICommandText> FICommandText;
    ComPtr<ICommandPrepare> FICommandPrepare;
    ComPtr<ICommandProperties> FICommandProperties;
    bool FRequestIUnknown = false;
    bool FRequestMultipleResults = false;
    ComPtr<IUnknown> FIUnknown;
    ComPtr<IUnknown> FIUnknownNext;
    ComPtr<IMultipleResults> FIMultipleResults;
    ComPtr<ISSAbort> FIAbort;
    TCursorState FCursorState = csInactive;
    TParamsAccessorData FParamsAccessorData;
    bool FParamsAccessorDataAvaible = false;
    bool FCanReadParams = false;
    bool FUseDescribeParams = false;
    Integer FRowsAffected = -1;
    Integer FRowsAffectedNext = -1;
    bool FNextResultRequested = false;
    bool FSensibleBCDMapping = false;
    // The buffer the accessor describes, and what by-reference bindings
    // point at while the command holds it.
    std::vector<Byte> FParamsBuffer;
    std::vector<std::unique_ptr<DBOBJECT>> FParamsObjects;
    std::deque<AnsiString> FParamsAnsiTexts;
    std::deque<String> FParamsWideTexts;
    std::deque<TBytes> FParamsBytes;
    std::vector<ComPtr<IUnknown>> FParamsStreams;
    // What SetParameterInfo last gave the provider command object held now;
    // forgotten whenever that object goes, gets a new text or is unprepared.
    struct TSentParamInfo {
        String TypeName;
        String Name;
        DBLENGTH Size = 0;
        DBPARAMFLAGS Flags = 0;
        BYTE Precision = 0;
        BYTE Scale = 0;
        bool operator==(const TSentParamInfo&) const = default;
    };
    std::vector<TSentParamInfo> FSentParamInfo;
    bool FParamInfoSent = false;
    void ForgetProviderParamState();
};

// The class-level answers of the OLE DB command.
class TOLEDBCommandClass : public TCRCommandClassOf<TOLEDBCommand> {
public:
    TTableInfoClass GetTableInfoClass() const override;
    TSQLInfoClass GetSQLInfoClass() const override;
    TSQLParserClass GetParserClass() const override;
    TMapRulesClass GetMapRulesClass() const override;
};

// ===========================================================================
// Transactions (OLEDBAccessTransaction.cpp)

// A local transaction on exactly one connection through the session's
// ITransactionLocal; savepoints are Transact-SQL statements sent through
// the connection.
class TOLEDBTransaction : public TCRTransaction {
public:
    TOLEDBTransaction() = default;
    ~TOLEDBTransaction() override;
    String ClassName() const override { return u"TOLEDBTransaction"; }

    void AssignConnect(TCRTransaction* Source) override;
    // Raises when the session cannot give a local transaction: a
    // transaction that silently did not start would let a later rollback
    // undo nothing.
    void StartTransaction() override;
    // Commits with XACTTC_SYNC.
    void Commit() override;
    void Rollback() override;
    void Savepoint(const String& Name) override;
    void RollbackToSavepoint(const String& Name) override;
    void Reset() override;
    // A non-zero status goes to the first connection's check.
    virtual void Check(HRESULT Status, TObject* Component);

    ITransactionLocal* GetITransactionLocal() const { return FITransactionLocal.Get(); }

protected:
    TOLEDBConnection* FirstConnection();

    ComPtr<ITransactionLocal> FITransactionLocal;
};
