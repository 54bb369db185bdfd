// The provider-independent server objects of the database-access layer: the
// connection, the command, the record set's settings, the server cursor, the
// parameter descriptors a command binds, and the transactions. Components
// never reach into these objects; they drive them through virtual
// operations and through numbered properties (SetProp/GetProp), and a
// provider derives the concrete classes.
//
// Sources: CRAccess.cpp (connection, error loop, command, parameter scan),
// CRAccessParams.cpp (parameter descriptors and their encryption),
// CRAccessProps.cpp (the property handlers), CRAccessTransaction.cpp
// (transactions, local and distributed), CRAccessRecordSet.cpp (the record
// set), CRAccessMetaData.cpp (schema metadata).
//
// Class references: a connection names the classes of its command, record
// set and transaction. A command class is a metaclass object
// (TCRCommandClass) because callers ask it class-level questions (its
// parser, dialect and mapping-rule classes) without an instance; record set
// and transaction classes are plain factories.
//
// Virtual calls during construction and destruction do not reach a
// descendant in C++, so the objects a base constructor would make through a
// virtual factory (a connection's internal transaction and mapping rules, a
// record set's command) are made on first use instead, and a provider
// disconnects in its own destructor.
#pragma once

#include <atomic>

#include "framework/CRAccessSQLInfo.h"
#include "framework/CRConnectionString.h"
#include "framework/CRVio.h"

#include "store/CLRClasses.h"
#include "store/CREncryption.h"
#include "store/CRParser.h"
#include "store/MemData.h"
#include "store/MemDataBlob.h"
#include "store/MemDataHeap.h"
#include "store/MemDataStore.h"
#include "store/MemUtils.h"

#include "typemap/CRDataTypeMap.h"

#include "classes/Collection.h"
#include "rtl/Exceptions.h"
#include "rtl/Lists.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"
#include "rtl/Variant.h"

#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------
// Property codes. 1..104: provider-independent; 1002..1073: the SQL Server
// provider; the negative codes live with the connection-string builder.

constexpr Integer propUserName = 1;
constexpr Integer propPassword = 2;
constexpr Integer propServer = 4;
constexpr Integer propConnectionTimeout = 5;
constexpr Integer propAutoCommit = 6;
constexpr Integer propScanParams = 11;
constexpr Integer propRowsAffected = 13;
constexpr Integer propUniDirectional = 20;
constexpr Integer propFetchRows = 21;
constexpr Integer propFetchAll = 22;
constexpr Integer propExecuting = 24;
constexpr Integer propLongStrings = 25;
constexpr Integer propFlatBuffers = 27;
constexpr Integer propConvertEOL = 28;
constexpr Integer propIndexFieldNames = 29;
constexpr Integer propCompressBlob = 30;
constexpr Integer propDisconnectedMode = 31;
constexpr Integer propDisableParamScan = 32;
constexpr Integer propQuoteNames = 34;
constexpr Integer propIsolationLevel = 35;
constexpr Integer propTransactionReadOnly = 37;
constexpr Integer propDatabase = 38;
constexpr Integer propPort = 39;
constexpr Integer propDefaultParamSize = 40;
constexpr Integer propEnableBCD = 41;
constexpr Integer propEnableFMTBCD = 42;
constexpr Integer propCanReadParams = 43;
constexpr Integer propReadOnly = 44;
constexpr Integer propStoredProcCall = 45;
constexpr Integer propRowsAffectedOnOpen = 46;
constexpr Integer propLockFetchAll = 47;
constexpr Integer propDefaultSortType = 48;
constexpr Integer propLastInsertId = 49;
constexpr Integer propExtendedFieldsInfo = 51;
constexpr Integer propDefaultValues = 52;
constexpr Integer propFieldsOrigin = 53;
constexpr Integer propUseDescribeParams = 54;
constexpr Integer propRoAfterUpdate = 55;
constexpr Integer propEncryptedFields = 56;
constexpr Integer propHttpUrl = 57;
constexpr Integer propHttpUsername = 58;
constexpr Integer propHttpPassword = 59;
constexpr Integer propProxyHostname = 60;
constexpr Integer propProxyPort = 61;
constexpr Integer propProxyUsername = 62;
constexpr Integer propProxyPassword = 63;
constexpr Integer propFullRefresh = 65;
constexpr Integer propSetFieldsReadOnly = 66;
constexpr Integer propKeyFields = 67;
constexpr Integer propUpdatingTable = 68;
constexpr Integer propKeySequence = 69;
constexpr Integer propPrefetchedFields = 70;
constexpr Integer propLiveBlockOnSmartFetch = 71;
constexpr Integer propDisableFetchOnOpening = 72;
constexpr Integer propQueryIdentity = 101;
constexpr Integer propCheckRowVersion = 102;
constexpr Integer propLockType = 103;
constexpr Integer propLockObject = 104;

constexpr Integer propAuthentication = 1002;
constexpr Integer propUniqueRecords = 1008;
constexpr Integer propCursorType = 1009;
constexpr Integer propRequestSQLObjects = 1010;
constexpr Integer propCursorUpdate = 1012;
constexpr Integer propLockClearMultipleResults = 1013;
constexpr Integer propCommandTimeout = 1015;
constexpr Integer propQuotedIdentifier = 1016;
constexpr Integer propLanguage = 1017;
constexpr Integer propEncrypt = 1018;
constexpr Integer propNetworkLibrary = 1019;
constexpr Integer propPacketSize = 1020;
constexpr Integer propWideStrings = 1023;
constexpr Integer propApplicationName = 1024;
constexpr Integer propWorkstationID = 1025;
constexpr Integer propAutoTranslate = 1026;
constexpr Integer propProvider = 1028;
constexpr Integer propPersistSecurityInfo = 1030;
constexpr Integer propInitialFileName = 1031;
constexpr Integer propMultipleActiveResultSets = 1032;
constexpr Integer propNotification = 1033;
constexpr Integer propNotificationMessage = 1034;
constexpr Integer propNotificationService = 1035;
constexpr Integer propNotificationTimeout = 1036;
constexpr Integer propNonBlocking = 1037;
constexpr Integer propOldPassword = 1038;
constexpr Integer propMaxDatabaseSize = 1039;
constexpr Integer propFailoverPartner = 1040;
constexpr Integer propOutputStream = 1041;
constexpr Integer propOutputEncoding = 1042;
constexpr Integer propTrustServerCertificate = 1043;
constexpr Integer propTempFileDirectory = 1044;
constexpr Integer propTempFileMaxSize = 1045;
constexpr Integer propDefaultLockEscalation = 1046;
constexpr Integer propLockTimeout = 1047;
constexpr Integer propAutoShrinkThreshold = 1048;
constexpr Integer propMaxBufferSize = 1049;
constexpr Integer propFlushInterval = 1050;
constexpr Integer propTransactionCommitMode = 1051;
constexpr Integer propCompactLockTimeout = 1052;
constexpr Integer propCompactLockEscalation = 1053;
constexpr Integer propInitMode = 1054;
constexpr Integer propWideMemos = 1055;
constexpr Integer propCompactVersion = 1056;
constexpr Integer propSensibleBCDMapping = 1057;
constexpr Integer propUseLockTimeout = 1058;
constexpr Integer propNativeClientVersion = 1059;
constexpr Integer propDisableMultipleResults = 1066;
constexpr Integer propBaseTableName = 1067;
constexpr Integer propBulkExecuting = 1068;
constexpr Integer propTableTypeName = 1069;
constexpr Integer propLocaleIdentifier = 1070;
constexpr Integer propHideSystemUniqueFields = 1071;
constexpr Integer propForceCreateDatabase = 1072;
constexpr Integer propApplicationIntent = 1073;

// ---------------------------------------------------------------------------
// Shared enumerations and callbacks

// The operation a lost connection interrupted; the component layer repeats
// it after a reconnect.
enum TConnLostCause {
    clUnknown,
    clExecute,
    clOpen,
    clRefresh,
    clApply,
    clServiceQuery,
    clTransStart,
    clConnectionApply,
    clConnect
};

enum TCommandType { ctUnknown, ctStatement, ctCursor };

// A command's life in order; a test "past csPrepared" means any later value.
enum TCursorState {
    csInactive,
    csOpen,
    csParsed,
    csPrepared,
    csBound,
    csExecuteFetchAll,
    csExecuting,
    csExecuted,
    csFetching,
    csFetchingAll,
    csFetched
};

enum TParamDirection { pdUnknown, pdInput, pdOutput, pdInputOutput, pdResult };

enum TCRIsolationLevel { ilReadCommitted, ilReadUnCommitted, ilRepeatableRead, ilIsolated, ilSnapshot, ilCustom };
enum TCRTransactionAction { taCommit, taRollback };

// The component's verdict on an error: whether the caller raises it, whether
// to reconnect and re-execute, and which operation was interrupted.
using TErrorProc = std::function<void(Exception& E, bool& Fail, bool& Reconnect, bool& Reexecute,
                                      Integer ReconnectAttempt, TConnLostCause& ConnLostCause)>;
using TReconnectProc = std::function<void()>;
using TCRErrorProc = std::function<void(Exception& E, bool& Fail)>;
using TBoolProc = std::function<void(bool Value)>;
using TReadParamsProc = std::function<void()>;

// Raised out of the error loop after a successful reconnect when the
// interrupted operation is to run again; the message stays empty.
class EFailOver : public Exception {
public:
    explicit EFailOver(TConnLostCause ConnLostCause) : Exception(String()), FConnLostCause(ConnLostCause) {}
    String ClassName() const override { return u"EFailOver"; }
    TConnLostCause GetConnLostCause() const { return FConnLostCause; }

    TConnLostCause FConnLostCause;
};

// The milliseconds between two readings of the 32-bit tick counter, allowing
// for one wrap-around.
Cardinal ElapsedTicks(Cardinal Start, Cardinal Finish);

class TCRConnection;
class TCRCommand;
class TCRRecordSet;
class TCRTransaction;
class TCRFieldDesc;

// ---------------------------------------------------------------------------
// Parameter descriptors

class TParamDesc : public TObject {
public:
    TParamDesc() = default;
    ~TParamDesc() override;
    String ClassName() const override { return u"TParamDesc"; }

    // Copies the description (not the value, not the objects).
    virtual void Assign(const TParamDesc* Source);
    // Empties the own object, if any.
    virtual void Clear();
    virtual void SetDataType(Word Value);
    virtual void SetSubDataType(Word Value) { FSubDataType = Value; }
    virtual void SetParamType(TParamDirection Value) { FParamType = Value; }
    virtual void SetSize(Integer Value) { FSize = Value; }
    virtual Variant GetValue() const { return FData; }
    // The stored value itself, as the non-virtual GetValue would copy it.
    const Variant& StoredValue() const { return FData; }
    virtual void SetValue(const Variant& Value);
    // Blob-like descriptors hold their value as an object.
    virtual bool IsBlob() const;
    // Gives a blob-like descriptor its own blob as the value.
    virtual void CheckObject();
    virtual void FreeObject();
    // Nil when the value is Empty or Null.
    virtual TSharedObject* GetObject() const;
    virtual void SetObject(TSharedObject* Value);
    virtual bool GetNull() const { return FIsNull; }
    virtual void SetNull(bool Value);
    virtual void SetIsBound(bool Value) { FIsBound = Value; }
    virtual bool GetNational() const { return FNational; }
    virtual void SetNational(bool Value) { FNational = Value; }

    const String& GetName() const { return FName; }
    void SetName(const String& Value) { FName = Value; }
    Word GetDataType() const { return FDataType; }
    Word GetSubDataType() const { return FSubDataType; }
    TParamDirection GetParamType() const { return FParamType; }
    Integer GetSize() const { return FSize; }
    bool GetIsBound() const { return FIsBound; }
    bool GetConvertEOL() const { return FConvertEOL; }
    void SetConvertEOL(bool Value) { FConvertEOL = Value; }
    void SetEncryptor(TEncryptionMethod Value) { FEncryptor = std::move(Value); }
    TSharedObject* GetParamObject() const { return FParamObject; }

    // Markers of one name share one parameter: the descriptor of a name's
    // first marker leads a chain through the descriptors of its later
    // markers, which take its value and are no parameters of their own.
    // A descriptor leaves its chain when it is destroyed.
    TParamDesc* GetNextOfName() const { return FNextOfName; }
    bool RepeatsName() const { return FPrevOfName != nullptr; }
    // Appends Repeat (a descriptor in no chain) to this one's chain.
    void AddRepeat(TParamDesc* Repeat);
    void LeaveNameChain();

    // The value in the encryptor's form, or unchanged when the encryptor
    // answers length 0. "Data type cannot be encrypted: %s" for types with
    // no encrypted form.
    Variant EncryptValue(Word DataType, const Variant& Value) { return EncryptValue(FEncryptor, DataType, Value); }
    static Variant EncryptValue(const TEncryptionMethod& Encryptor, Word DataType, const Variant& Value);
    // An encrypted copy of the blob, owned by the descriptor.
    TBlob* EncryptBlob(Word DataType, TBlob* Blob);

protected:
    String FName;
    Word FDataType = 0;
    Word FSubDataType = 0;
    TParamDirection FParamType = pdUnknown;
    Integer FSize = 0;
    Variant FData;
    bool FIsNull = true;
    bool FIsBound = true;
    bool FConvertEOL = false;
    bool FNational = false;
    TSharedObject* FParamObject = nullptr;
    TEncryptionMethod FEncryptor;
    TBlob* FEncryptedBlob = nullptr;
    TParamDesc* FPrevOfName = nullptr;
    TParamDesc* FNextOfName = nullptr;
};

// The descriptor class a command makes.
using TParamDescClass = std::unique_ptr<TParamDesc> (*)();

template <class T>
TParamDescClass ParamDescClassOf()
{
    return []() -> std::unique_ptr<TParamDesc> { return std::make_unique<T>(); };
}

// A command's descriptors; the list owns them.
class TParamDescs : public TDAObjectList {
public:
    String ClassName() const override { return u"TParamDescs"; }

    TParamDesc* GetItems(Integer Index) const { return static_cast<TParamDesc*>(GetItem(Index)); }
    // The first descriptor named Name (ASCII letters compared without case);
    // nil when none.
    TParamDesc* FindParam(const String& Name) const;
    TParamDesc* ParamByName(const String& Name) const { return FindParam(Name); }
    // Whether two parameter names are one, as FindParam compares them.
    static bool SameName(const String& A, const String& B);
};

// Where one parameter marker stands in the native SQL.
class TDAParamInfo : public TCollectionItem {
public:
    explicit TDAParamInfo(TCollection* Collection) : TCollectionItem(Collection) {}
    String ClassName() const override { return u"TDAParamInfo"; }

    TCRFieldDesc* FieldDesc = nullptr;
    bool Old = false;
    String ParamName;
    TParamDirection ParamType = pdUnknown;
    TParamDesc* ParamRef = nullptr;
    WideStringBuilder* SB = nullptr;
    // 1-based; EndPosition is just after the marker's text.
    Integer StartPosition = 0;
    Integer EndPosition = 0;

protected:
    void AssignTo(TPersistent* Dest) const override;
};

class TDAParamsInfo : public TCollection {
public:
    TDAParamsInfo() : TCollection(CollectionItemClass<TDAParamInfo>()) {}
    String ClassName() const override { return u"TDAParamsInfo"; }

    TDAParamInfo* GetItem(Integer Index) const { return CollectionItemAs<TDAParamInfo>(*this, Index); }
    void SetItem(Integer Index, const TDAParamInfo* Value) { TCollection::SetItem(Index, Value); }
    TDAParamInfo* Add() { return static_cast<TDAParamInfo*>(TCollection::Add()); }
};

// ---------------------------------------------------------------------------
// Server cursor

class TCRCursor : public TSharedObject {
public:
    String ClassName() const override { return u"TCRCursor"; }
    virtual bool CanFetch() = 0;
};

// The connections of a transaction; the list does not own them.
class TCRConnections : public TList {
public:
    String ClassName() const override { return u"TCRConnections"; }
    TCRConnection* GetItems(Integer Index) const { return static_cast<TCRConnection*>(Get(Index)); }
};

// ---------------------------------------------------------------------------
// Class references

using TMapRulesClass = std::unique_ptr<TCRMapRules> (*)();

template <class T>
TMapRulesClass MapRulesClassOf()
{
    return []() -> std::unique_ptr<TCRMapRules> { return std::make_unique<T>(); };
}

// The class-level answers of a command class. A provider derives its own
// metaclass (usually from TCRCommandClassOf<its command>) and returns it
// from its command's GetClassType.
class TCRCommandClass {
public:
    virtual ~TCRCommandClass() = default;
    // A new command of the class; EAbstractError for an abstract class.
    virtual std::unique_ptr<TCRCommand> NewInstance() const;
    virtual TTableInfoClass GetTableInfoClass() const;
    virtual TSQLInfoClass GetSQLInfoClass() const;
    virtual TSQLParserClass GetParserClass() const;
    virtual TMapRulesClass GetMapRulesClass() const;
};

template <class T, class Base = TCRCommandClass>
class TCRCommandClassOf : public Base {
public:
    std::unique_ptr<TCRCommand> NewInstance() const override { return std::make_unique<T>(); }
};

using TCRRecordSetClass = std::unique_ptr<TCRRecordSet> (*)();
using TCRTransactionClass = std::unique_ptr<TCRTransaction> (*)();

template <class T>
TCRRecordSetClass RecordSetClassOf()
{
    return []() -> std::unique_ptr<TCRRecordSet> { return std::make_unique<T>(); };
}
template <class T>
TCRTransactionClass TransactionClassOf()
{
    return []() -> std::unique_ptr<TCRTransaction> { return std::make_unique<T>(); };
}

// ---------------------------------------------------------------------------
// Connection

// What a connection asks of the pool that holds it; the connection pool
// derives from this.
class TCRConnectionPoolBase : public TObject {
public:
    String ClassName() const override { return u"TCRConnectionPoolBase"; }
    virtual void PutConnection(TCRConnection* Connection) = 0;
};

class TCRConnection : public TObject {
public:
    TCRConnection();
    // Frees the internal transaction, the dialect, the HTTP options and the
    // mapping rules. A provider disconnects in its own destructor: the
    // server connection is the provider's to end.
    ~TCRConnection() override;
    String ClassName() const override { return u"TCRConnection"; }

    virtual std::unique_ptr<TSQLInfo> CreateSQLInfo();
    virtual std::unique_ptr<TCRMapRules> CreateDataTypeMap();
    // "MS DTC transactions not supported" unless the provider joins
    // distributed transactions.
    virtual void Enlist(TCRTransaction* Transaction);
    virtual void UnEnlist(TCRTransaction* Transaction);
    // The error loop: asks OnError, reconnects while it asks to and raises
    // EFailOver when a reconnect succeeded and the operation is to run again.
    virtual void DoError(Exception& E, bool& Fail);
    virtual const TCRCommandClass* GetCommandClass() const = 0;
    virtual TCRRecordSetClass GetRecordSetClass() const = 0;
    virtual TCRTransactionClass GetTransactionClass() const = 0;
    // A provider opens the server connection first, then calls this.
    virtual void Connect(const String& ConnectString);
    virtual void Disconnect() = 0;
    virtual void Ping() = 0;
    virtual void Assign(const TCRConnection* Source);
    virtual void AssignConnect(TCRConnection* Source) = 0;
    virtual void InitCommandProp(TCRCommand* Command) { (void)Command; }
    virtual void InitRecordSetProp(TCRRecordSet* RecordSet);
    virtual void SetUsername(const String& Value) { FUsername = Value; }
    virtual void SetPassword(const String& Value) { FPassword = Value; }
    virtual void SetServer(const String& Value) { FServer = Value; }
    virtual bool CheckIsValid() = 0;
    // Detaches the object from its component and hands it to its pool.
    virtual void ReturnToPool();
    virtual String GetServerVersion() = 0;
    virtual String GetServerVersionFull() = 0;
    virtual String GetClientVersion() = 0;
    virtual bool CanChangeDatabase() { return true; }
    virtual bool SetProp(Integer Prop, const Variant& Value);
    virtual bool GetProp(Integer Prop, Variant& Value);

    // Runs SQL once on a command of the connection's class.
    void ExecCommand(const String& SQL);
    // An open record set holding the statement's rows (the caller owns it),
    // or nil when there are none.
    std::unique_ptr<TCRRecordSet> OpenRecordSet(const String& SQL);
    TSQLInfo* GetSQLInfo();
    bool GetConnected() const { return FConnected; }
    void SetConnected(bool Value);
    TCRTransaction* GetInternalTransaction();
    TCRMapRules* GetDataTypeMap();
    const String& GetUsername() const { return FUsername; }
    const String& GetPassword() const { return FPassword; }
    const String& GetServer() const { return FServer; }

    void SetOnError(TErrorProc Value) { FOnError = std::move(Value); }
    const TErrorProc& GetOnError() const { return FOnError; }
    void SetOnReconnectError(TReconnectProc Value) { FOnReconnectError = std::move(Value); }
    void SetOnReconnectSuccess(TReconnectProc Value) { FOnReconnectSuccess = std::move(Value); }
    Cardinal GetConnectionTime() const { return FConnectionTime; }
    bool GetNativeConnection() const { return FNativeConnection; }
    bool GetIsValid() const { return FIsValid; }
    void SetIsValid(bool Value) { FIsValid = Value; }
    TCRConnectionPoolBase* GetPool() const { return FPool; }
    void SetPool(TCRConnectionPoolBase* Value) { FPool = Value; }
    Integer GetPoolVersion() const { return FPoolVersion; }
    void SetPoolVersion(Integer Value) { FPoolVersion = Value; }
    TObject* GetComponent() const { return FComponent; }
    void SetComponent(TObject* Value) { FComponent = Value; }
    bool GetDisconnectedMode() const { return FDisconnectedMode; }
    void SetDisconnectedMode(bool Value) { FDisconnectedMode = Value; }
    bool GetAutoCommit() const { return FAutoCommit; }
    bool GetConvertEOL() const { return FConvertEOL; }
    bool GetEnableBCD() const { return FEnableBCD; }
    bool GetEnableFMTBCD() const { return FEnableFMTBCD; }
    TSortType GetDefaultSortType() const { return FDefaultSortType; }
    TCRIOHandler* GetIOHandler() const { return FIOHandler; }
    void SetIOHandler(TCRIOHandler* Value) { FIOHandler = Value; }
    THttpOptions* GetHttpOptions() const { return FHttpOptions.get(); }
    bool GetInProcessError() const { return FInProcessError; }
    bool GetReconnected() const { return FReconnected; }
    // Reconnects one error may try before the loop gives up (at least 0).
    // Without a bound, a handler that always asks again (as failover does
    // with no handler of its own) holds the caller for ever against an
    // unreachable server.
    Integer GetMaxReconnectAttempts() const { return FMaxReconnectAttempts; }
    void SetMaxReconnectAttempts(Integer Value) { FMaxReconnectAttempts = Value < 0 ? 0 : Value; }

protected:
    TErrorProc FOnError;
    TReconnectProc FOnReconnectError;
    TReconnectProc FOnReconnectSuccess;
    Cardinal FConnectionTime = 0;
    std::unique_ptr<TSQLInfo> FSQLInfo;
    std::unique_ptr<TCRMapRules> FDataTypeMap;
    std::unique_ptr<TCRTransaction> FInternalTransaction;
    bool FConnected = false;
    bool FNativeConnection = true;
    String FUsername;
    String FPassword;
    String FServer;
    bool FAutoCommit = false;
    bool FConvertEOL = false;
    bool FIsValid = true;
    TCRConnectionPoolBase* FPool = nullptr;
    Integer FPoolVersion = 0;
    TObject* FComponent = nullptr;
    bool FDisconnectedMode = false;
    bool FEnableBCD = false;
    bool FEnableFMTBCD = false;
    bool FInProcessError = false;
    bool FReconnected = false;
    TSortType FDefaultSortType = stCaseSensitive;
    TCRIOHandler* FIOHandler = nullptr;
    std::unique_ptr<THttpOptions> FHttpOptions;
    Integer FMaxReconnectAttempts = 5;
};

// ---------------------------------------------------------------------------
// Command

class TCRCommand : public TObject {
public:
    TCRCommand();
    ~TCRCommand() override;
    String ClassName() const override { return u"TCRCommand"; }

    // The metaclass of the base command.
    static const TCRCommandClass* ClassType();
    // The class of this command; a provider's command answers its own.
    virtual const TCRCommandClass* GetClassType() const { return ClassType(); }
    TTableInfoClass GetTableInfoClass() const { return GetClassType()->GetTableInfoClass(); }
    TSQLInfoClass GetSQLInfoClass() const { return GetClassType()->GetSQLInfoClass(); }
    TSQLParserClass GetParserClass() const { return GetClassType()->GetParserClass(); }
    TMapRulesClass GetMapRulesClass() const { return GetClassType()->GetMapRulesClass(); }

    virtual std::unique_ptr<TSQLInfo> CreateSQLInfo();
    virtual void Prepare() { SetCursorState(csPrepared); }
    virtual void Unprepare() { SetCursorState(csInactive); }
    virtual bool GetPrepared() = 0;
    // Iters: the number of parameter rows (array execution).
    virtual void Execute(Integer Iters) = 0;
    virtual void Close() {}
    virtual void SetConnection(TCRConnection* Value) { FConnection = Value; }
    virtual void SetTransaction(TCRTransaction* Value) { (void)Value; }
    virtual TCRTransaction* GetTransaction() { return nullptr; }
    virtual TCursorState GetCursorState() = 0;
    virtual void SetCursorState(TCursorState Value) = 0;
    virtual void SetSQL(const String& Value);
    // The parameter scan: named markers become "?" with their places in
    // ParamsInfo; with Params nil the markers are renamed in place with
    // RenamePrefix instead.
    virtual String ParseSQL(const String& SQL, TParamDescs* Params, const String& RenamePrefix);
    virtual String CreateProcCall(const String& Name, bool NeedDescribe, bool IsQuery) = 0;
    virtual bool ForceCreateSPParams() { return false; }
    virtual TParamDescClass GetParamDescType() { return ParamDescClassOf<TParamDesc>(); }
    virtual TParamDesc* AddParam();
    virtual TCRCursor* GetCursor() { return nullptr; }
    virtual void SetCursor(TCRCursor* Value);
    virtual bool SetProp(Integer Prop, const Variant& Value);
    virtual bool GetProp(Integer Prop, Variant& Value);
    virtual void BreakExec() {}

    TCRConnection* GetConnection() const { return FConnection; }
    void ClearParams() { FParams.Clear(); }
    // Scans the caller's SQL again into Params and the native SQL.
    void ParseSQL();
    TSQLInfo* GetSQLInfo();

    TObject* GetComponent() const { return FComponent; }
    void SetComponent(TObject* Value) { FComponent = Value; }
    TCommandType GetCommandType() const { return FCommandType; }
    void SetCommandType(TCommandType Value) { FCommandType = Value; }
    const String& GetSQL() const { return FSQL; }
    const String& GetUserSQL() const { return FUserSQL; }
    TParamDescs* GetParams() { return &FParams; }
    TDAParamsInfo* GetParamsInfo() { return &FParamsInfo; }
    bool GetAutoCommit() const { return FAutoCommit; }
    bool GetExecuting() const { return FExecuting; }
    bool GetScanParams() const { return FScanParams; }
    bool GetDisableParamScan() const { return FDisableParamScan; }
    bool GetQuoteNames() const { return FQuoteNames; }
    TCompressBlobMode GetCompressBlob() const { return FCompressBlob; }
    bool GetEnableBCD() const { return FEnableBCD; }
    bool GetEnableFMTBCD() const { return FEnableFMTBCD; }
    void SetAfterExecute(TBoolProc Value) { FAfterExecute = std::move(Value); }
    const TBoolProc& GetAfterExecute() const { return FAfterExecute; }
    void SetReadParams(TReadParamsProc Value) { FReadParams = std::move(Value); }
    const TReadParamsProc& GetReadParams() const { return FReadParams; }

protected:
    std::unique_ptr<TSQLInfo> FSQLInfo;
    // Key-first fetching swaps the text under the user's descriptors
    // without the rescan that switching the scan back on would run.
    friend class TCRRecordSet;

    TObject* FComponent = nullptr;
    TCRConnection* FConnection = nullptr;
    TCommandType FCommandType = ctUnknown;
    String FSQL;
    String FUserSQL;
    TParamDescs FParams;
    TDAParamsInfo FParamsInfo;
    bool FAutoCommit = false;
    TBoolProc FAfterExecute;
    // Read by BreakExec from another thread while an execution runs.
    std::atomic<bool> FExecuting = false;
    bool FScanParams = true;
    bool FDisableParamScan = false;
    bool FQuoteNames = false;
    TCompressBlobMode FCompressBlob = cbNone;
    bool FEnableBCD = false;
    bool FEnableFMTBCD = false;
    TReadParamsProc FReadParams;
};

// ---------------------------------------------------------------------------
// Record set: the server side of a dataset. It owns a command, executes it
// and fetches the rows block by block into the record store it derives
// from; it describes the fields, applies the mapping rules and field
// decryption, and finds the key, identity and data fields and the table
// edits go to. A provider supplies the command and the fetch steps
// (FetchRowHandles, ReadFetchedRows and the hooks around them). Sources:
// CRAccessRecordSet.cpp; the settings are in CRAccessProps.cpp.

// Key-first fetching; sfNone is off.
enum TSmartFetchState { sfNone, sfMetaInfo, sfKeyOnly, sfDataByKey };

// Raised for every failure of key-first fetching.
KVX_DECLARE_EXCEPTION(ESmartFetchError, Exception);

class TSQLGenerator;

// A field as the server describes it, with its mapping and encryption.
class TCRFieldDesc : public TFieldDesc {
public:
    explicit TCRFieldDesc(TRecordSetClass RecordSetClass) : TFieldDesc(RecordSetClass) {}
    String ClassName() const override { return u"TCRFieldDesc"; }

    // The converter's destination type when a converter is set.
    virtual Word GetEffectiveDataType() const;
    Word GetMapDataType() const override { return GetEffectiveDataType(); }
    void Assign(const TFieldDesc* FieldDesc) override;
    // The actual name quoted by the dialect when QuoteNames asks for it;
    // cached per QuoteNames.
    String ActualNameQuoted(const TSQLInfo* SQLInfo, bool QuoteNames);

    Word GetDBType() const { return FDBType; }
    void SetDBType(Word Value) { FDBType = Value; }
    Integer GetDBLength() const { return FDBLength; }
    void SetDBLength(Integer Value) { FDBLength = Value; }
    Integer GetDBScale() const { return FDBScale; }
    void SetDBScale(Integer Value) { FDBScale = Value; }
    bool GetIsPrefetched() const { return FIsPrefetched; }
    void SetIsPrefetched(bool Value) { FIsPrefetched = Value; }
    TCRMapRule* GetMapRule() const { return FMapRule; }
    void SetMapRule(TCRMapRule* Value) { FMapRule = Value; }
    Integer GetMapLength() const { return FMapLength; }
    void SetMapLength(Integer Value) { FMapLength = Value; }
    Integer GetMapScale() const { return FMapScale; }
    void SetMapScale(Integer Value) { FMapScale = Value; }
    TOnDemandConverter* GetOnDemandConverter() const { return FOnDemandConverter; }
    void SetOnDemandConverter(TOnDemandConverter* Value) { FOnDemandConverter = Value; }
    const TEncryptionMethod& GetEncryptor() const { return FEncryptor; }
    void SetEncryptor(TEncryptionMethod Value) { FEncryptor = std::move(Value); }
    const TDecryptionMethod& GetDecryptor() const { return FDecryptor; }
    void SetDecryptor(TDecryptionMethod Value) { FDecryptor = std::move(Value); }
    Integer GetEncryptState() const { return FEncryptState; }
    void SetEncryptState(Integer Value) { FEncryptState = Value; }
    bool GetIsNational() const { return FIsNational; }
    TCRTableInfo* GetTableInfo() const { return FTableInfo; }
    void SetTableInfo(TCRTableInfo* Value) { FTableInfo = Value; }
    const String& GetDefaultExpr() const { return FDefaultExpr; }
    void SetDefaultExpr(const String& Value) { FDefaultExpr = Value; }

protected:
    Integer FDBLength = 0;
    Integer FDBScale = 0;
    bool FIsPrefetched = false;
    Word FDBType = 0;
    TCRMapRule* FMapRule = nullptr;
    Integer FMapLength = -1;
    Integer FMapScale = -1;
    TOnDemandConverter* FOnDemandConverter = nullptr;
    TEncryptionMethod FEncryptor;
    TDecryptionMethod FDecryptor;
    Integer FEncryptState = -1;
    bool FIsNational = false;
    TCRTableInfo* FTableInfo = nullptr;
    String FActualNameQuoted[2];
    bool FActualNameQuotedSet[2] = {false, false};
    String FDefaultExpr;
};

using TFieldDescArray = std::vector<TCRFieldDesc*>;

struct TKeyAndDataFields {
    TFieldDescArray KeyFieldDescs;
    TFieldDescArray DataFieldDescs;
};

// The user's statement split around its WHERE condition, so that the
// key condition of each data-by-key fetch can be put in between.
// Sources: CRAccessSmartFetch.cpp.
class TSmartFetchInfo : public TObject {
public:
    String ClassName() const override { return u"TSmartFetchInfo"; }
    // The parameter markers of the user's statement.
    TDAParamsInfo* GetParamsInfo() { return &FParamsInfo; }

    TFieldDescArray KeyFieldDescs;
    String SqlBeforeWhere;
    String SqlAfterWhere;

private:
    TDAParamsInfo FParamsInfo;
};

// The key column names of a table (index name empty: its primary key),
// separated by semicolons.
using TGetDBKeyList = std::function<String(const String& TableName, const String& IndexName)>;
using TBeforeFetchProc = std::function<void(bool& Cancel)>;
using TAfterFetchProc = std::function<void()>;
using TDataChangedProc = std::function<void()>;
using TGetSQLProc = std::function<String()>;
using TFillExtFieldsInfoProc = std::function<void()>;

class TCRRecordSet : public TMemData {
public:
    // The largest block a fetch may ask for: a block counts its items in
    // 16 bits.
    static constexpr Integer MaxFetchRows = 65535;

    TCRRecordSet();
    ~TCRRecordSet() override;
    String ClassName() const override { return u"TCRRecordSet"; }

    // The command is made on first use (see the top of this file).
    TCRCommand* GetCommand();
    // Takes ownership of Value and frees the command it replaces.
    virtual void SetCommand(TCRCommand* Value);
    virtual void SetConnection(TCRConnection* Value) { GetCommand()->SetConnection(Value); }
    virtual void SetTransaction(TCRTransaction* Value) { GetCommand()->SetTransaction(Value); }
    virtual void SetSQL(const String& Value) { GetCommand()->SetSQL(Value); }
    TObject* GetComponent() { return GetCommand()->GetComponent(); }
    void SetComponent(TObject* Value) { GetCommand()->SetComponent(Value); }
    virtual bool SetProp(Integer Prop, const Variant& Value);
    virtual bool GetProp(Integer Prop, Variant& Value);

    // ---- Life cycle
    TFieldDesc* CreateFieldDesc() override;
    void Prepare() override;
    void UnPrepare() override;
    // Drops the server statement; fetched data stays.
    virtual void Disconnect();
    bool IsFullReopen() override { return FSmartFetchState != sfNone; }
    void Reopen() override;
    virtual void ExecCommand();
    void CloseCommand();
    // Executes, describes the fields when needed, and fetches the first
    // block (or everything with FetchAll).
    virtual void ExecFetch(bool DisableInitFields);
    virtual void FetchAll();
    // The next fetch answers false without asking the server.
    virtual void BreakFetch() { FFetchBreak = true; }
    virtual bool CanDisconnect();
    virtual bool RowsReturn();
    void SortItems() override;
    void FilterUpdated() override;
    bool NeedConvertEOL() override;

    // ---- Fetching
    bool Fetch(bool FetchBack) override;
    void GetNextRecord(void* RecBuf) override;
    void GetPriorRecord(void* RecBuf) override;
    Integer GetLastRowsObtained() const { return FLastRowsObtained; }

    // ---- Mapped values
    void GetFieldData(TFieldDesc* Field, void* FieldBuf, void* Dest, bool NeedConvert) override;
    void PutFieldData(TFieldDesc* Field, void* FieldBuf, const void* Source, bool NeedConvert = false,
                      bool IsDatabaseValue = false) override;
    void* GetMappedFieldBuf(void* RecBuf, TFieldDesc* FieldDesc, Word& DataType, Word& FieldLength,
                            bool& HasParent, bool& IsFixed, bool& IsBlank, bool& NativeBuffer) override;
    void SetNull(TFieldDesc* Field, void* RecBuf, bool Value) override;
    // With smart fetch a field read completes the record first (CheckFetched).
    bool GetNull(TFieldDesc* Field, void* RecBuf) override;
    // A record made here (a new one, a key buffer) is complete.
    void InitRecord(void* RecBuf) override;
    // The rule for a column: by field name, then by server type; the record
    // set's rules before the connection's.
    TCRMapRule* GetMapRule(const String& FieldName, Word DBType, Integer DBLength, Integer DBScale);
    virtual TOnDemandConverter* GetMapOnDemandConverter(const String& FieldName, Word DataType, Word DBType,
                                                        Integer DBLength, Integer DBScale,
                                                        TCRMapRule*& MapRule);
    TFetchConverter* GetMapFetchConverter(TCRFieldDesc* Field);
    static bool IsEqualDataTypes(const TFieldDesc* Field, const TCRMapRule* Rule);

    // ---- Encryption
    bool GetEncrypted(TCRFieldDesc* Field, void* RecBuf);
    void SetEncrypted(TCRFieldDesc* Field, void* RecBuf, bool Value);
    virtual bool IsEncryptableDataType(Word DataType) const;
    virtual Word GetDecryptDataType(Word DataType) const { return DataType; }
    // Decrypts the encrypted fields of a freshly fetched record in place.
    void DecryptRecord(void* RecBuf);

    // ---- Keys, data fields and the updating table
    void GetKeyFieldDescs(TFieldDescArray& KeyFieldDescs, bool ForceUseAllFields = false);
    void GetDataFieldDescs(TFieldDescArray& DataFieldDescs, bool ForceUseAllFields = false);
    void GetKeyAndDataFields(TKeyAndDataFields& KeyAndDataFields, bool ForceUseAllFields);
    TCRTablesInfo* GetTablesInfo() { return FTablesInfo.get(); }
    TCRFieldDesc* GetIdentityField() const { return FIdentityField; }
    TCRFieldDesc* GetKeyGeneratorField() const { return FKeyGeneratorField; }
    Integer GetUpdatingTableInfoIdx() const { return FUpdatingTableInfoIdx; }
    TCRTableInfo* GetUpdatingTableInfo();
    bool GetUpdTableIsArtificial() const { return FUpdTableIsArtificial; }
    void InitUpdatingTableIdx();
    void FindUpdatingTable();
    void SetGetDBKeyList(TGetDBKeyList Value) { FGetDBKeyList = std::move(Value); }

    // ---- Settings and events
    Integer GetFetchRows() const { return FFetchRows; }
    bool GetUniDirectional() const { return FUniDirectional; }
    bool GetFetchAll() const { return FFetchAll; }
    bool GetLockFetchAll() const { return FLockFetchAll; }
    bool GetLongStrings() const { return FLongStrings; }
    bool GetFlatBuffers() const { return FFlatBuffers; }
    bool GetReadOnly() const { return FReadOnly; }
    const String& GetKeyFields() const { return FKeyFields; }
    const String& GetUpdatingTable() const { return FUpdatingTable; }
    const String& GetEncryptedFields() const { return FEncryptedFields; }
    bool GetKeyFieldDescsIsCached(bool ForceUseAllFields) const { return FKeyFieldDescsIsCached[ForceUseAllFields]; }
    bool GetDataFieldDescsIsCached(bool ForceUseAllFields) const
    {
        return FDataFieldDescsIsCached[ForceUseAllFields];
    }
    TCRMapRules* GetDataTypeMap();
    TCREncryptor* GetEncryptor() const { return FEncryptor; }
    void SetEncryptor(TCREncryptor* Value) { FEncryptor = Value; }
    TSmartFetchState GetSmartFetchState() const { return FSmartFetchState; }
    void SetSmartFetchState(TSmartFetchState Value) { FSmartFetchState = Value; }
    void SetOnBeforeFetch(TBeforeFetchProc Value) { FOnBeforeFetch = std::move(Value); }
    void SetOnAfterFetch(TAfterFetchProc Value) { FOnAfterFetch = std::move(Value); }
    void SetOnDataChanged(TDataChangedProc Value) { FOnDataChanged = std::move(Value); }
    void SetAfterExecFetch(TBoolProc Value) { FAfterExecFetch = std::move(Value); }
    void SetAfterFetchAll(TBoolProc Value) { FAfterFetchAll = std::move(Value); }
    void SetGetKeyValuesSQL(TGetSQLProc Value) { FGetKeyValuesSQL = std::move(Value); }
    void SetFillExtFieldsInfo(TFillExtFieldsInfoProc Value) { FFillExtFieldsInfo = std::move(Value); }
    TSQLGenerator* GetSQLGenerator() const { return FSQLGenerator; }
    void SetSQLGenerator(TSQLGenerator* Value) { FSQLGenerator = Value; }

    // ---- Key-first fetching (CRAccessSmartFetch.cpp)
    const String& GetOriginalSQL() const { return FOriginalSQL; }
    // Completes an incomplete record before Field (any field when nil) is
    // read from it: fetches the data of its block by the keys.
    void CheckFetched(void* RecBuf, TFieldDesc* Field) override;
    bool ReadFetches(TFieldDesc* Field) override;
    bool CompleteCurrentRecord() override;
    bool ItemValuesReady(PItemHeader Item) override;
    bool ItemGone(PItemHeader Item) const override;
    bool AnyItemGone() const override { return !FGoneItems.empty(); }
    // Whether the record in RecBuf stands for a row found gone.
    bool RecordGone(void* RecBuf) const;
    void CheckRowNotGone(void* RecBuf) override;
    void AddRef(void* RecBuf) override;
    void ReleaseRef(void* RecBuf) override;
    void FreeData() override;
    // The value a statement binds to find Item's row by Field: an encrypted
    // value as the server stores it, else as read.
    void GetStoredValue(TCRFieldDesc* Field, PItemHeader Item, Variant& Value);
    // The server's form of an encrypted field of Item's row, when known. A
    // nil Item stands for the record being inserted: its statements run
    // before the store adds it, which then takes the forms they wrote.
    bool FindStoredValue(TCRFieldDesc* Field, PItemHeader Item, Variant& Value) const;
    // The encrypted forms a statement wrote for Item's row (Replace: the
    // row is new, every other form it had is gone).
    void KeepWrittenValues(PItemHeader Item, bool Replace, std::vector<std::pair<TCRFieldDesc*, Variant>>&& Values);
    // Blocks whose data was fetched and that are still kept; the newest first.
    const std::vector<PBlockHeader>& GetFetchedBlocks() const { return FFetchedBlocks; }

protected:
    // A slot taken again holds another row: the forms kept for it go, or
    // the next added record takes the forms its insert wrote.
    void InitItem(PItemHeader Item) override;
    virtual std::unique_ptr<TCRCommand> CreateCommand() = 0;
    void InternalPrepare() override { GetCommand()->Prepare(); }
    void InternalUnPrepare() override { GetCommand()->Unprepare(); }
    void InternalOpen(bool DisableInitFields) override;
    void InternalClose() override;
    void InitRecordSize() override;
    void InternalInitFieldDescs() override;
    void InitSortColumn(TSortColumn* SortColumn) override;
    void ClearCachedKeyFieldDescs();
    void ClearCachedDataFieldDescs();
    // Describes the fields of the executed statement.
    virtual void CheckFieldDescs() { InitFields(); }
    virtual bool NeedInitFieldsOnPrepare() { return GetCommand()->GetCommandType() == ctCursor; }
    virtual bool KeysFromAllTablesAllowed() { return false; }
    virtual bool IdentityIsDataField() { return false; }
    virtual bool IsStoredProcResult() { return false; }
    virtual bool NeedUnPrepareAfterFetch() { return false; }
    virtual bool KeepsSingleBlock() { return false; }
    virtual bool IsCaseSensitive() { return true; }
    virtual void InternalGetKeyFieldDescs(TFieldDescArray& KeyFieldDescs, bool ForceUseAllFields);
    virtual void InternalGetDataFieldDescs(TFieldDescArray& DataFieldDescs, bool ForceUseAllFields);
    virtual void DetectIdentityField();
    virtual void DetectKeyGeneratorField();
    void SetFieldsReadOnly();

    // Provider steps of a fetch. AllocFetchBuffer runs before every block
    // and allocates only when there is no buffer yet; ReadFetchedRows fills
    // up to the block's capacity and reports how many rows it wrote.
    virtual void AllocFetchBuffer() {}
    virtual void FreeFetchBuffer() {}
    virtual bool FetchRowHandles(bool /*FetchBack*/) { return true; }
    virtual void ReadFetchedRows(PBlockHeader Block, bool FetchBack, Integer& RowsObtained);
    virtual void DoFetchedBlock(PBlockHeader /*Block*/, bool /*FetchBack*/) {}
    virtual void ProcessEndOfFetch() { FreeFetchBuffer(); }
    virtual bool ProcessFetchedException(Exception& /*E*/) { return false; }
    virtual bool InternalFetch(bool FetchBack);
    virtual void InitBlock(PBlockHeader Block);
    virtual void ProcessFetchedBlock(PBlockHeader Block, Integer RowsObtained, bool FetchBack);
    virtual void DoBeforeFetch(bool& Cancel);
    virtual void DoAfterFetch();
    // Where the key-first mode merges a stand-alone block.
    virtual void MergeStandAloneBlock(PBlockHeader Block, Integer RowsObtained);
    void SmartFetchOpen(bool DisableInitFields);
    void SmartFetchClose();
    void FetchDataByKey(PBlockHeader Block);
    // Fetches the data of every incomplete record and keeps it until the
    // next data fetch, so that a sort compares complete records only.
    void CompleteAllRecords();
    // Keeps the stored form of the encrypted values (keys only on a key
    // fetch) of a block's first Rows records before they are decrypted.
    void KeepStoredForms(PBlockHeader Block, Integer Rows);
    void ReleaseFetchedValues(void* RecBuf);
    bool HoldsPendingUpdate(PBlockHeader Block) const;
    void SetCommandSQL(const String& SQL);
    void RemoveKeyParams();
    void DescribeResult(std::vector<TCRFieldDesc*>& Result);
    void MatchKeyOnlyFields();
    void MatchDataByKeyFields();
    // The fetch-state byte and the item pointer kept behind every record.
    Byte* FetchStatePtr(void* RecBuf) const;
    PItemHeader GetRecordItem(void* RecBuf) const;
    bool IsRecordComplete(void* RecBuf) const;
    void SetRecordItem(void* RecBuf, PItemHeader Item) const;

    // The record of the item at Index of a block.
    void* BlockRecord(PBlockHeader Block, Integer Index) const
    {
        return ItemRecord(BlockMan->GetItem(Block, Index));
    }
    // The bytes after the null indicators that hold one encrypted bit per
    // decrypted field.
    Integer GetEncryptStateOffset() const { return FEncryptStateOffset; }

    std::unique_ptr<TCRCommand> FCommand;
    bool FUniDirectional = false;
    Integer FFetchRows = 0;
    bool FFetchAll = false;
    bool FLockFetchAll = false;
    bool FLongStrings = true;
    bool FFlatBuffers = true;
    bool FExtendedFieldsInfo = false;
    bool FDefaultValues = false;
    bool FFieldsOrigin = false;
    bool FReadOnly = false;
    bool FFullRefresh = false;
    bool FSetFieldsReadOnly = false;
    String FKeyFields;
    String FUpdatingTable;
    bool FDisableFetchOnOpening = false;
    String FEncryptedFields;
    String FPrefetchedFields;
    bool FLiveBlockOnSmartFetch = true;
    // Indexed by ForceUseAllFields.
    bool FKeyFieldDescsIsCached[2] = {false, false};
    bool FDataFieldDescsIsCached[2] = {false, false};
    TFieldDescArray FCachedKeyFieldDescs[2];
    TFieldDescArray FCachedDataFieldDescs[2];

    std::unique_ptr<TCRTablesInfo> FTablesInfo;
    std::unique_ptr<TCRMapRules> FDataTypeMap;
    TCREncryptor* FEncryptor = nullptr;
    TSmartFetchState FSmartFetchState = sfNone;
    // Set by BreakFetch from another thread while a fetch runs.
    std::atomic<bool> FFetchBreak = false;
    bool FNoCountData = false;
    Integer FLastRowsObtained = 0;
    Integer FEncryptStateOffset = 0;
    Integer FEncryptStateSize = 0;
    TCRFieldDesc* FIdentityField = nullptr;
    TCRFieldDesc* FKeyGeneratorField = nullptr;
    Integer FUpdatingTableInfoIdx = -1;
    bool FUpdTableIsArtificial = false;
    TGetDBKeyList FGetDBKeyList;
    TBeforeFetchProc FOnBeforeFetch;
    TAfterFetchProc FOnAfterFetch;
    TDataChangedProc FOnDataChanged;
    TBoolProc FAfterExecFetch;
    TBoolProc FAfterFetchAll;
    TGetSQLProc FGetKeyValuesSQL;
    TFillExtFieldsInfoProc FFillExtFieldsInfo;
    TSQLGenerator* FSQLGenerator = nullptr;
    Integer FOriginalFetchRows = 0;
    bool FOriginalFetchAll = false;
    String FOriginalSQL;
    Integer FOriginalParamsCount = 0;
    // The user's parameter descriptors in their order; the rest are keys.
    std::vector<TParamDesc*> FOriginalParams;
    bool FDataFieldsWasSynchronized = false;
    // Some data field is fetched by key: a record may be incomplete.
    bool FHasDataByKeyFields = false;
    // A data fetch is running: its rows are read and merged, not completed.
    bool FFetchingData = false;
    // Fetched blocks stay, referenced or not (CompleteAllRecords).
    bool FHoldFetchedBlocks = false;
    // Encrypted values as the server holds them, per item (keys only while
    // smart fetch reads keys first): encryption is salted, so the decrypted
    // value cannot be turned back into the stored one, and a statement that
    // finds the row by it needs the stored one.
    std::unordered_map<PItemHeader, std::vector<std::pair<TCRFieldDesc*, Variant>>> FStoredForms;
    // Forms an insert wrote before its record was added (KeepWrittenValues).
    std::vector<std::pair<TCRFieldDesc*, Variant>> FInsertedForms;
    std::vector<PBlockHeader> FFetchedBlocks;
    std::unique_ptr<TSmartFetchInfo> FSmartFetchInfo;
    // Items whose rows a data fetch found deleted on the server. They keep
    // their place among the items, complete with keys only, so that a record
    // or bookmark on one still knows its neighbours; every road leaves them
    // out (ItemGone) and the record count leaves them out.
    std::unordered_set<PItemHeader> FGoneItems;
};

// ---------------------------------------------------------------------------
// Metadata: schema questions answered as small in-memory tables with fixed
// columns per kind. The base lays out the columns, parses restrictions and
// dispatches by kind; a provider runs its queries into its record set and
// copies the rows over. Sources: CRAccessMetaData.cpp.

// A record cursor over a store: fills and reads one record buffer.
class TDataHelper : public TObject {
public:
    explicit TDataHelper(TData* Data) : FData(Data) {}
    ~TDataHelper() override;
    String ClassName() const override { return u"TDataHelper"; }

    void AllocBuffer();
    void InitRecord();
    void AppendRecord();
    // False at the end.
    bool NextRecord();
    // 1-based field numbers.
    Variant GetFieldValue(Integer Index);
    void SetFieldValue(Integer Index, const Variant& Value);
    void* GetBuffer() const { return FRecBuf; }
    // Frees the buffer while the data still has the layout it was made for.
    void FreeBuffer();

private:

    TData* FData;
    void* FRecBuf = nullptr;
};

class TCRMetaData : public TObject {
public:
    TCRMetaData();
    ~TCRMetaData() override;
    String ClassName() const override { return u"TCRMetaData"; }

    // Record sets come from a virtual factory, so the base objects are
    // made on first use rather than in the constructor.
    TData* GetMetaData(TCRConnection* Connection, TCRTransaction* Transaction, TStrings* Restrictions,
                       const String& MetaDataKind);
    void GetMetaDataKindsList(TStrings* List);
    void GetRestrictionsList(TStrings* List, const String& MetaDataKind);

    TMemData* GetMemData() { return FMemData.get(); }
    TCRRecordSet* GetRecordSet();
    const String& GetOperator() const { return FOperator; }
    void SetOperator(const String& Value) { FOperator = Value; }

    // Sorted, duplicate-free, upper-cased pieces of a comma-separated text;
    // one empty entry when there are none.
    static void ParseRestrictionList(const String& Value, TStringList* List);
    // Appends "Column <operator> 'value'" (or "Column IS NULL" for an empty
    // value with AddEmpty) to Where, joined by " AND ". Value nil: no value.
    void AddWhere(String& Where, const String& Column, bool AddEmpty, const String* Value);
    void AddWhere(String& Where, const String& Column, bool AddEmpty, const String& Value)
    {
        AddWhere(Where, Column, AddEmpty, &Value);
    }

protected:
    virtual std::unique_ptr<TCRRecordSet> CreateRecordSet() = 0;
    virtual TData* InternalGetMetaData(const String& MetaDataKind, TStrings* Restrictions);
    virtual void CreateMetaDataKindsFields();
    virtual void InternalGetMetaDataKindsList(TStrings* List);
    virtual TData* GetMetaDataKinds();
    virtual void CreateRestrictionsFields();
    virtual void InternalGetRestrictionsList(TStrings* List, const String& MetaDataKind);
    virtual TData* GetRestrictions(TStrings* Restrictions);
    virtual void CreateTablesFields();
    virtual void CreateColumnsFields();
    virtual void CreateProceduresFields();
    virtual void CreateProcedureParametersFields();
    virtual void CreateIndexesFields();
    virtual void CreateIndexColumnsFields();
    virtual void CreateConstraintsFields();
    virtual void CreateConstraintColumnsFields();
    virtual void CreateDatabasesFields();
    virtual TData* GetTables(TStrings* Restrictions) = 0;
    virtual TData* GetColumns(TStrings* Restrictions) = 0;
    virtual TData* GetProcedures(TStrings* Restrictions) = 0;
    virtual TData* GetProcedureParameters(TStrings* Restrictions) = 0;
    virtual TData* GetIndexes(TStrings* Restrictions) = 0;
    virtual TData* GetIndexColumns(TStrings* Restrictions) = 0;
    virtual TData* GetConstraints(TStrings* Restrictions) = 0;
    virtual TData* GetConstraintColumns(TStrings* Restrictions);
    virtual TData* GetDatabases(TStrings* Restrictions);
    virtual TData* GetDataTypes(TStrings* Restrictions);
    virtual TData* GetUsers(TStrings* Restrictions);
    virtual TData* GetRoles(TStrings* Restrictions);
    virtual TData* GetUserDefinedTypes(TStrings* Restrictions);
    virtual TData* GetPackages(TStrings* Restrictions);

    // Closes the result table, lays out its columns and opens it empty.
    void OpenResult(const std::function<void()>& CreateFields);
    // Adds a column to the result table (fields numbered from 1).
    void AddField(const String& Name, Word DataType, Integer Length = 0);
    // Copies record-set fields SourceIndexes[i] into result fields
    // DestIndexes[i] (both 1-based) and appends the record.
    void CopyRecord(const std::vector<Integer>& SourceIndexes, const std::vector<Integer>& DestIndexes);
    TDataHelper* GetMemDataHelper() { return FMemDataHelper.get(); }
    TDataHelper* GetRecordSetHelper();

    std::unique_ptr<TMemData> FMemData;
    std::unique_ptr<TDataHelper> FMemDataHelper;
    std::unique_ptr<TCRRecordSet> FRecordSet;
    std::unique_ptr<TDataHelper> FRecordSetHelper;
    String FOperator = u"=";
};

// ---------------------------------------------------------------------------
// Transactions

class TCRTransaction : public TObject {
public:
    TCRTransaction() = default;
    ~TCRTransaction() override = default;
    String ClassName() const override { return u"TCRTransaction"; }

    // False when the connection is listed already.
    virtual bool AddConnection(TCRConnection* Connection);
    // False when the connection is not listed.
    virtual bool RemoveConnection(TCRConnection* Connection);
    virtual bool SetProp(Integer Prop, const Variant& Value);
    virtual bool GetProp(Integer Prop, Variant& Value);
    virtual bool GetInTransaction() { return FActive; }
    virtual bool DetectInTransaction(bool CanActivate);
    // Continues a transaction another object started.
    virtual void AssignConnect(TCRTransaction* Source);
    virtual void StartTransaction() {}
    virtual void Commit() {}
    virtual void Rollback() {}
    virtual void CommitRetaining();
    virtual void RollbackRetaining();
    virtual void Savepoint(const String& Name);
    virtual void ReleaseSavepoint(const String& Name);
    virtual void RollbackToSavepoint(const String& Name);
    virtual void Reset() { FActive = false; }
    virtual bool CanRestoreAfterFailover() { return false; }

    // "Can't perform operation on active transaction".
    void CheckInactive();
    // "Can't perform operation on inactive transaction".
    void CheckActive();

    bool GetActive() const { return FActive; }
    TObject* GetComponent() const { return FComponent; }
    void SetComponent(TObject* Value) { FComponent = Value; }
    void SetOnError(TCRErrorProc Value) { FOnError = std::move(Value); }
    const TCRErrorProc& GetOnError() const { return FOnError; }
    TCRConnections* GetConnections() { return &FConnections; }
    TCRIsolationLevel GetIsolationLevel() const { return FIsolationLevel; }
    bool GetReadOnly() const { return FReadOnly; }
    bool GetNativeTransaction() const { return FNativeTransaction; }

protected:
    bool FActive = false;
    TObject* FComponent = nullptr;
    TCRErrorProc FOnError;
    TCRConnections FConnections;
    TCRIsolationLevel FIsolationLevel = ilReadCommitted;
    bool FReadOnly = false;
    bool FNativeTransaction = true;
};

class ICRTransactionSC;
class ICRTransactionDispenserSC;

// One transaction across several connections through the distributed
// transaction coordinator.
class TMTSTransaction : public TCRTransaction {
public:
    TMTSTransaction() = default;
    ~TMTSTransaction() override;
    String ClassName() const override { return u"TMTSTransaction"; }

    bool AddConnection(TCRConnection* Connection) override;
    bool RemoveConnection(TCRConnection* Connection) override;
    void StartTransaction() override;
    void Commit() override;
    void Rollback() override;
    void Savepoint(const String& Name) override;
    void ReleaseSavepoint(const String& Name) override;
    void RollbackToSavepoint(const String& Name) override;

    virtual void StartMTSTransaction();
    virtual void CompleteMTSTransaction(bool Commit);
    virtual void EnlistConnection(TCRConnection* Connection);
    virtual void UnEnlistConnection(TCRConnection* Connection);

    ICRTransactionSC* GetMTSTransaction() const { return FMTSTrans; }

protected:
    ICRTransactionDispenserSC* FMTSGC = nullptr;
    ICRTransactionSC* FMTSTrans = nullptr;
};
