// The statement components of the access library: the SQL statement
// component (TCustomDASQL), which runs one statement or stored-procedure
// call, and the SQL dataset (TCustomDADataSet), the component application
// code opens, scrolls, edits and executes. A dataset keeps its SQL text,
// parameters and macros in an internal SQL component it owns; its rows come
// from a server record set that the connection makes. Both bracket every
// server operation with a counted connection use and with the connection's
// failover operation stack, and repeat an operation that a reconnect
// interrupted (EFailOver).
//
// Sections and their sources:
//   SQL statement component .......... DBAccessSQL.cpp
//   Connection statement services .... DBAccessSQL.cpp (TCustomDAConnection)
//   Dataset options .................. DBAccessDataSetOptions.cpp
//   Conditions and clause edits ...... DBAccessDataSetClauses.cpp
//   Dataset component ................ DBAccessDataSet.cpp
//   Key lookup, posting, defaults .... DBAccessDataSetKeys.cpp
//   Field encryption settings ........ DBAccessEncryption.cpp
//   Editing through the updater ...... DBAccessService.cpp (service and
//                                      updater: DBAccessService.h)
//   Access utilities ................. DBAccessUtils.cpp
#pragma once

#include "framework/DBAccess.h"

#include "classes/Collection.h"
#include "rtl/Lists.h"
#include "rtl/SetOf.h"

#include <array>
#include <functional>
#include <memory>
#include <vector>

inline constexpr const Char* SConnectionNotDefined = u"Connection is not defined";

// Reopens a dataset's record data in place: an error other than a failover
// closes the dataset, and a record layout that changed reopens it whole.
void ReopenDataSetData(TMemDataSet& DataSet);

class TCustomDASQL;
class TCustomDADataSet;
class TDBAccessUtils;
class TDADataSetService;
class TDADataSetUpdater;
class TCustomDAUpdateSQL;

// Kinds of statements a dataset runs or keeps user text for; numbered as
// the generator's statement kinds.
enum TStatementType {
    stQuery,
    stInsert,
    stUpdate,
    stDelete,
    stLock,
    stRefresh,
    stCustom,
    stRefreshQuick,
    stRefreshCheckDeleted,
    stBatchUpdate,
    stRecCount
};
using TStatementTypes = SetOf<TStatementType>;
constexpr Integer StatementTypeCount = 11;

enum TRefreshOption { roAfterInsert, roAfterUpdate, roBeforeEdit };
using TRefreshOptions = SetOf<TRefreshOption>;

enum TLockMode { lmNone, lmPessimistic, lmOptimistic };
enum TCheckMode { cmNone, cmException, cmRefresh };

using TBeforeExecuteEvent = std::function<void(TObject* Sender)>;
using TAfterExecuteEvent = std::function<void(TObject* Sender, bool Result)>;
using TBeforeFetchEvent = std::function<void(TCustomDADataSet* DataSet, bool& Cancel)>;
using TAfterFetchEvent = std::function<void(TCustomDADataSet* DataSet)>;
using TUpdateExecuteEvent =
    std::function<void(TDataSet* Sender, const TStatementTypes& StatementTypes, TDAParams* Params)>;

// The state QuickOpen saves and Restore puts back.
struct TQuickOpenInfo {
    bool OldActive = false;
    bool OldDebug = false;
    bool OldFetchAll = false;
    Integer OldFetchRows = 0;
};

// Optional procedures around a wait for the server. Nothing in the system
// installs them; a user interface could show a busy cursor.
extern std::function<void()> StartWaitProc;
extern std::function<void()> StopWaitProc;

// ===========================================================================
// SQL statement component (DBAccessSQL.cpp)

class TCustomDASQL : public TComponent, public TDAConnectionClient {
public:
    explicit TCustomDASQL(TComponent* Owner);
    ~TCustomDASQL() override;
    String ClassName() const override { return u"TCustomDASQL"; }

    // ---- Connection and transaction
    TCustomDAConnection* GetConnection() const { return FConnection; }
    void SetConnection(TCustomDAConnection* Value);
    // The own connection, else the owning dataset's.
    virtual TCustomDAConnection* UsedConnection() const;
    virtual TDATransaction* GetTransaction() const;
    void SetTransaction(TDATransaction* Value);
    virtual TDATransaction* UsedTransaction() const;

    // ---- Text, parameters, macros
    TStrings* GetSQL() const { return FSQL.get(); }
    // Assigns only when the text differs.
    void SetSQL(const TStrings* Value);
    void SetSQLText(const String& Value);
    TDAParams* GetParams() const { return FParams.get(); }
    // Copies the values of same-named parameters.
    void SetParams(const TDAParams* Value);
    TMacros* GetMacros() const { return FMacros.get(); }
    void SetMacros(const TMacros* Value);
    Word GetParamCount() const;
    Word GetMacroCount() const;
    Variant GetParamValues(const String& ParamName) const;
    void SetParamValues(const String& ParamName, const Variant& Value);
    TDAParam* FindParam(const String& Name) const { return FParams->FindParam(Name); }
    TDAParam* ParamByName(const String& Name) const { return FParams->ParamByName(Name); }
    TMacro* FindMacro(const String& Name) const { return FMacros->FindMacro(Name); }
    TMacro* MacroByName(const String& Name) const { return FMacros->MacroByName(Name); }
    bool GetParamCheck() const { return FParamCheck; }
    void SetParamCheck(bool Value);
    // The text with trailing blanks and control characters removed and the
    // macros expanded.
    virtual String GetFinalSQL() const;

    // ---- Settings
    bool GetDebug() const { return FDebug; }
    void SetDebug(bool Value) { FDebug = Value; }
    bool GetAutoCommit() const { return FAutoCommit; }
    void SetAutoCommit(bool Value);
    bool GetChangeCursor() const { return FChangeCursor; }
    void SetChangeCursor(bool Value) { FChangeCursor = Value; }
    const String& GetStoredProcName() const { return FStoredProcName; }
    void SetStoredProcName(const String& Value);
    bool GetStoredProcIsQuery() const { return FStoredProcIsQuery; }
    void SetStoredProcIsQuery(bool Value) { FStoredProcIsQuery = Value; }
    Int64 GetLastInsertId() const { return FLastInsertId; }
    TCRCommand* GetICommand() const { return FICommand; }
    TCustomDADataSet* GetDataSet() const { return FDataSet; }

    // ---- Running
    bool GetPrepared() const;
    void SetPrepared(bool Value);
    virtual void Prepare();
    virtual void UnPrepare();
    virtual void Execute();
    // Iters: the number of parameter rows.
    virtual void Execute(Integer Iters);
    bool GetExecuting() const;
    // Pumps the thread's messages while a non-blocking execution runs;
    // TimeOut in seconds, 0 without limit. True when it has finished.
    bool WaitExecuting(Integer TimeOut = 0);
    Integer GetRowsAffected() const;

    // ---- Components
    void AssignTo(TPersistent* Dest) const override;
    void DefineProperties(TFiler* Filer) override;
    void Loaded() override;
    void Notification(TComponent* AComponent, TOperation Operation) override;

    TBeforeExecuteEvent BeforeExecute;
    TAfterExecuteEvent AfterExecute;

    // ---- The connection's view
    TDAClientKind GetClientKind() const override { return ckSQL; }
    void DetachConnection() override { SetConnection(nullptr); }
    TDATransaction* GetClientTransaction() const override { return FTransaction; }
    void SetClientTransaction(TDATransaction* Value) override { SetTransaction(Value); }
    TDATransaction* GetClientUsedTransaction() override { return UsedTransaction(); }
    void ServerConnectionChanged(TCRConnection* Value) override;
    bool GetClientPrepared() override { return GetPrepared(); }
    bool GetClientExecuting() override { return GetExecuting(); }
    void DisconnectForFailOver() override { Disconnect(true); }

protected:
    friend class TCustomDADataSet;
    friend class TCustomDAConnection;
    friend class TDBAccessUtils;
    friend class TDADataSetOptions;

    // ---- Server command
    virtual void CreateICommand();
    virtual void SetICommand(TCRCommand* Value);
    void CheckICommand();
    virtual std::unique_ptr<TDAParams> CreateParamsObject();
    virtual TFieldTypeMapClass GetFieldTypeMapClass() const;
    // Passes the final SQL to the server command.
    void SetICommandSQL();

    // ---- Connection use
    virtual void CheckConnected();
    virtual void BeginConnection(bool ForUse = true);
    virtual void EndConnection();
    virtual void Disconnect(bool WithUnprepare);
    virtual void ConnectChange(TObject* Sender, bool Connecting);
    void RegisterAtConnection(TCustomDAConnection* Connection);
    void UnregisterAtConnection(TCustomDAConnection* Connection);

    // ---- Running
    virtual void InternalPrepare();
    virtual void InternalUnPrepare();
    virtual void InternalExecute(Integer Iters);
    virtual void InternalCreateProcCall(const String& Name, bool NeedDescribe, bool IsQuery);
    virtual void DoBeforeExecute();
    virtual void DoAfterExecute(bool Result);
    virtual void CheckSQL(Integer Iters) { (void)Iters; }
    virtual bool NeedRecreateProcCall() { return false; }

    // ---- Text and parameters
    virtual void ParseSQLParams(const String& SQL, TDAParams* Params);
    virtual void ScanMacros();
    virtual void ScanParams();
    void SQLChanged();
    void MacrosChanged(const TMacro* Item);
    virtual bool UnknownParamIsOutput() const { return true; }
    virtual bool ConvertEOLForBlob() const { return false; }
    virtual void WriteParamDesc(TParamDesc* ParamDesc, TDAParam* Param);
    virtual void WriteParamValue(TParamDesc* ParamDesc, TDAParam* Param);
    virtual void AssignParamDesc(TDAParam* Param, TParamDesc* ParamDesc);
    virtual void ReadParamValue(TDAParam* Param, TParamDesc* ParamDesc);
    virtual void CreateParamsFromCommand();
    virtual void AssignParamDescs(TDAParams* Params, TParamDescs* ParamDescs);
    // The descriptor at or after Next that is a parameter of its own (not a
    // name's later marker), Next moved past it; nil when none is left.
    static TParamDesc* NextOwnParamDesc(TParamDescs* Descs, Integer& Next);
    // The parameter list rebuilt from the described descriptors: existing
    // parameters are kept by position.
    void RebuildParamsFromDescribe();
    virtual void WriteParams(bool WithValues = true);
    virtual void ReadParams();
    TDAParam* FindResultParam() const;
    bool MonitorActive() const;

    TCustomDAConnection* FConnection = nullptr;
    TDATransaction* FTransaction = nullptr;
    std::unique_ptr<TStringList> FSQL;
    std::unique_ptr<TDAParams> FParams;
    bool FParamCheck = true;
    std::unique_ptr<TMacros> FMacros;
    bool FDebug = false;
    bool FChangeCursor = true;
    bool FAutoCommit = true;
    TCRCommand* FICommand = nullptr;
    // The command of a standalone component; a dataset's command belongs
    // to its record set.
    std::unique_ptr<TCRCommand> FOwnedCommand;
    TCustomDADataSet* FDataSet = nullptr;
    bool FDesignCreate = false;
    bool FNonBlocking = false;
    bool FLockDebug = false;
    bool FLockAssembleSQL = false;
    bool FLockMacros = false;
    bool FLockScanParams = false;
    String FStoredProcName;
    bool FStoredProcIsQuery = false;
    bool FIsSPInit = false;
    Int64 FLastInsertId = 0;
    // The command reported the end of the current execution.
    bool FAfterExecuteSeen = false;
    // Prepare holds a counted connection use until UnPrepare.
    bool FPrepareUseHeld = false;
    // The connection this component is registered at (a dataset-owned one
    // registers at the dataset's connection on first use).
    TCustomDAConnection* FRegisteredAt = nullptr;
};

// ===========================================================================
// Dataset options (DBAccessDataSetOptions.cpp)

class TDADataSetOptions : public TPersistent {
public:
    explicit TDADataSetOptions(TCustomDADataSet* Owner);
    String ClassName() const override { return u"TDADataSetOptions"; }

    bool GetSetFieldsReadOnly() const { return FSetFieldsReadOnly; }
    void SetSetFieldsReadOnly(bool Value);
    bool GetRequiredFields() const { return FRequiredFields; }
    void SetRequiredFields(bool Value);
    bool GetStrictUpdate() const { return FStrictUpdate; }
    void SetStrictUpdate(bool Value) { FStrictUpdate = Value; }
    bool GetNumberRange() const { return FNumberRange; }
    void SetNumberRange(bool Value);
    bool GetQueryRecCount() const { return FQueryRecCount; }
    void SetQueryRecCount(bool Value) { FQueryRecCount = Value; }
    bool GetAutoPrepare() const { return FAutoPrepare; }
    void SetAutoPrepare(bool Value);
    bool GetReturnParams() const { return FReturnParams; }
    void SetReturnParams(bool Value) { FReturnParams = Value; }
    bool GetTrimFixedChar() const { return FTrimFixedChar; }
    void SetTrimFixedChar(bool Value);
    bool GetTrimVarChar() const { return FTrimVarChar; }
    void SetTrimVarChar(bool Value);
    bool GetSetEmptyStrToNull() const { return FSetEmptyStrToNull; }
    void SetSetEmptyStrToNull(bool Value);
    bool GetLongStrings() const { return FLongStrings; }
    void SetLongStrings(bool Value);
    bool GetRemoveOnRefresh() const { return FRemoveOnRefresh; }
    void SetRemoveOnRefresh(bool Value) { FRemoveOnRefresh = Value; }
    bool GetFlatBuffers() const { return FFlatBuffers; }
    void SetFlatBuffers(bool Value);
    bool GetQuoteNames() const { return FQuoteNames; }
    void SetQuoteNames(bool Value);
    TCompressBlobMode GetCompressBlobMode() const { return FCompressBlobMode; }
    void SetCompressBlobMode(TCompressBlobMode Value);
    bool GetFullRefresh() const { return FFullRefresh; }
    void SetFullRefresh(bool Value);
    bool GetLocalMasterDetail() const { return FLocalMasterDetail; }
    void SetLocalMasterDetail(bool Value);
    bool GetFieldsOrigin() const { return FFieldsOrigin; }
    void SetFieldsOrigin(bool Value);
    bool GetDefaultValues() const { return FDefaultValues; }
    void SetDefaultValues(bool Value);
    bool GetExtendedFieldsInfo() const { return FExtendedFieldsInfo; }
    void SetExtendedFieldsInfo(bool Value);
    Integer GetUpdateBatchSize() const { return FUpdateBatchSize; }
    void SetUpdateBatchSize(Integer Value) { FUpdateBatchSize = Value; }
    bool GetUpdateAllFields() const { return FUpdateAllFields; }
    void SetUpdateAllFields(bool Value) { FUpdateAllFields = Value; }
    bool GetPrepareUpdateSQL() const { return FPrepareUpdateSQL; }
    void SetPrepareUpdateSQL(bool Value) { FPrepareUpdateSQL = Value; }
    bool GetEnableBCD() const { return FEnableBCD; }
    void SetEnableBCD(bool Value);
    bool GetEnableFMTBCD() const { return FEnableFMTBCD; }
    void SetEnableFMTBCD(bool Value);
    bool GetMasterFieldsNullable() const { return FMasterFieldsNullable; }
    void SetMasterFieldsNullable(bool Value) { FMasterFieldsNullable = Value; }
    // Relayed to the owner.
    Integer GetDetailDelay() const;
    void SetDetailDelay(Integer Value);
    bool GetCacheCalcFields() const;
    void SetCacheCalcFields(bool Value);

    TCustomDADataSet* GetOwnerDataSet() const { return FOwner; }

protected:
    friend class TDBAccessUtils;
    void AssignTo(TPersistent* Dest) const override;

    bool FSetFieldsReadOnly = false;
    bool FRequiredFields = false;
    bool FStrictUpdate = false;
    bool FNumberRange = false;
    bool FQueryRecCount = false;
    bool FAutoPrepare = false;
    bool FReturnParams = false;
    bool FTrimFixedChar = false;
    bool FTrimVarChar = false;
    bool FSetEmptyStrToNull = false;
    bool FLongStrings = false;
    bool FRemoveOnRefresh = false;
    bool FFlatBuffers = true;  // so that the constructor's False is a change
    bool FQuoteNames = false;
    TCompressBlobMode FCompressBlobMode = cbNone;
    bool FFullRefresh = false;
    bool FLocalMasterDetail = false;
    bool FFieldsOrigin = false;
    bool FDefaultValues = false;
    bool FExtendedFieldsInfo = false;
    Integer FUpdateBatchSize = 0;
    bool FUpdateAllFields = false;
    bool FPrepareUpdateSQL = false;
    bool FEnableBCD = false;
    bool FEnableFMTBCD = false;
    bool FMasterFieldsNullable = false;
    TCustomDADataSet* FOwner;
};

class TSmartFetchOptions : public TPersistent {
public:
    explicit TSmartFetchOptions(TCustomDADataSet* Owner);
    ~TSmartFetchOptions() override;
    String ClassName() const override { return u"TSmartFetchOptions"; }

    bool GetEnabled() const { return FEnabled; }
    void SetEnabled(bool Value);
    bool GetLiveBlock() const { return FLiveBlock; }
    void SetLiveBlock(bool Value);
    const String& GetPrefetchedFields() const { return FPrefetchedFields; }
    void SetPrefetchedFields(const String& Value);
    TStrings* GetSQLGetKeyValues() const { return FSQLGetKeyValues.get(); }
    void SetSQLGetKeyValues(const TStrings* Value);
    TStrings* GetSQLGetDataValues() const { return FSQLGetDataValues.get(); }

protected:
    void AssignTo(TPersistent* Dest) const override;

private:
    bool FEnabled = false;
    bool FLiveBlock = true;
    String FPrefetchedFields;
    std::unique_ptr<TStringList> FSQLGetKeyValues;
    std::unique_ptr<TStringList> FSQLGetDataValues;
    TCustomDADataSet* FOwner;
};

// ===========================================================================
// Conditions (DBAccessDataSetClauses.cpp)

class TDAConditions;

// A named SQL condition that the dataset's condition list may add to its
// WHERE clause.
class TDACondition : public TCollectionItem {
public:
    explicit TDACondition(TCollection* Collection) : TCollectionItem(Collection) {}
    String ClassName() const override { return u"TDACondition"; }

    const String& GetName() const { return FName; }
    void SetName(const String& Value);
    const String& GetValue() const { return FValue; }
    void SetValue(const String& Value);
    bool GetEnabled() const { return FEnabled; }
    void SetEnabled(bool Value);
    void Enable() { SetEnabled(true); }
    void Disable() { SetEnabled(false); }
    String GetDisplayName() const override { return FName; }
    void DefineProperties(TFiler* Filer) override;

protected:
    friend class TDAConditions;
    void AssignTo(TPersistent* Dest) const override;
    TDAConditions* Conditions() const;

private:
    String FName;
    String FValue;
    bool FEnabled = true;
};

class TDAConditions : public TCollection {
public:
    explicit TDAConditions(TPersistent* Owner);
    String ClassName() const override { return u"TDAConditions"; }

    TDACondition* GetItem(Integer Index) const { return CollectionItemAs<TDACondition>(*this, Index); }
    TDACondition* operator[](Integer Index) const { return GetItem(Index); }
    Integer IndexOf(const String& Name) const;
    TDACondition* Find(const String& Name) const;
    // Exception "Condition %s not found".
    TDACondition* Get(const String& Name) const;
    TDACondition* Add(const String& Name, const String& Value, bool Enabled = true);
    TDACondition* Add(const String& Value, bool Enabled = true) { return Add(String(), Value, Enabled); }
    // Keeps a literal value from being taken for the Enabled flag.
    TDACondition* Add(const String& Name, const Char* Value, bool Enabled = true)
    {
        return Add(Name, String(Value), Enabled);
    }
    void Delete(Integer Index);
    void Remove(const String& Name);
    void Clear();
    // Applies the enabled conditions to the owner's SQL from the snapshot
    // taken the first time.
    void Enable();
    // Puts the owner's SQL back to the snapshot and forgets it.
    void Disable();

    bool GetEnabled() const { return FEnabled; }
    const String& GetBaseSQL() const { return FBaseSQL; }
    // "(A)" CR "AND" CR "(B)" for the enabled, non-empty conditions.
    String GetWhereSQL() const;
    // One "Name=Value" line per condition.
    String GetText() const;
    void SetText(const String& Value);

protected:
    friend class TDACondition;
    void AssignTo(TPersistent* Dest) const override;
    TCustomDADataSet* OwnerDataSet() const;

private:
    String FBaseSQL;
    bool FEnabled = false;
    String FCurrentEnabledText;
};

// ===========================================================================
// Field encryption settings (DBAccessEncryption.cpp)
//
// Names the encryptor and the fields whose values the server keeps
// encrypted; the record set encrypts them on write and decrypts them on
// read. EncryptDataSet rewrites every row so that plain values become
// encrypted.
class TDAEncryption : public TPersistent {
public:
    explicit TDAEncryption(TCustomDADataSet* Owner);
    ~TDAEncryption() override;
    String ClassName() const override { return u"TDAEncryption"; }

    TCREncryptor* GetEncryptor() const { return FEncryptor; }
    // A new encryptor closes and unprepares the owner.
    void SetEncryptor(TCREncryptor* Value);
    const String& GetFields() const { return FFields; }
    // A different text needs the owner closed.
    void SetFields(const String& Value);

    // Whether the value of the field in the current record is encrypted.
    bool IsFieldEncrypted(const String& FieldName) const;
    bool IsFieldEncrypted(Integer FieldNo) const;
    // Rewrites every row inside one transaction (rolled back on failure);
    // AutoCommitExplicitTransaction also commits a transaction that was
    // active before.
    void EncryptDataSet(bool AutoCommitExplicitTransaction = false);

    TCustomDADataSet* GetOwnerDataSet() const { return FOwner; }

protected:
    void AssignTo(TPersistent* Dest) const override;

private:
    bool IsDescEncrypted(TFieldDesc* Desc) const;

    TCREncryptor* FEncryptor = nullptr;
    String FFields;
    TCustomDADataSet* FOwner;
};

// ===========================================================================
// Dataset component (DBAccessDataSet.cpp)

class TCustomDADataSet : public TMemDataSet, public TDAConnectionClient {
public:
    explicit TCustomDADataSet(TComponent* Owner);
    ~TCustomDADataSet() override;
    String ClassName() const override { return u"TCustomDADataSet"; }

    // ---- Connection and transactions
    TCustomDAConnection* GetConnection() const { return FConnection; }
    void SetConnection(TCustomDAConnection* Value);
    virtual TCustomDAConnection* UsedConnection() const { return FConnection; }
    virtual TDATransaction* GetTransaction() const { return FTransaction; }
    virtual void SetTransaction(TDATransaction* Value);
    TDATransaction* GetUpdateTransaction() const { return FUpdateTransaction; }
    void SetUpdateTransaction(TDATransaction* Value);
    virtual TDATransaction* UsedTransaction() const;
    virtual TDATransaction* UsedUpdateTransaction() const;

    // ---- Text, parameters, macros
    TStrings* GetSQL() const { return FCommand->GetSQL(); }
    void SetSQL(const TStrings* Value);
    void SetSQLText(const String& Value) { FCommand->SetSQLText(Value); }
    // The user statement list of an update kind; nil for kinds without one.
    TStrings* GetUpdateSQL(TStatementType StatementType) const;
    void SetUpdateSQL(TStatementType StatementType, const TStrings* Value);
    TDAParams* GetParams() const { return FParams; }
    void SetParams(const TDAParams* Value) { FCommand->SetParams(Value); }
    TMacros* GetMacros() const { return FMacros; }
    void SetMacros(const TMacros* Value) { FCommand->SetMacros(Value); }
    Word GetParamCount() const { return FCommand->GetParamCount(); }
    Word GetMacroCount() const { return FCommand->GetMacroCount(); }
    bool GetParamCheck() const { return FCommand->GetParamCheck(); }
    void SetParamCheck(bool Value) { FCommand->SetParamCheck(Value); }
    TDAParam* FindParam(const String& Name) const { return FParams->FindParam(Name); }
    TDAParam* ParamByName(const String& Name) const { return FParams->ParamByName(Name); }
    TMacro* FindMacro(const String& Name) const { return FMacros->FindMacro(Name); }
    TMacro* MacroByName(const String& Name) const { return FMacros->MacroByName(Name); }
    // Keeps / puts back the SQL text from before the clause edits.
    void SaveSQL();
    void RestoreSQL();
    bool SQLSaved() const { return !FBaseSQL.empty(); }
    String GetBaseSQL() const;
    String GetFinalSQL() const { return GetFinalSQLVirtual(); }
    const String& GetFilterSQL() const { return FFilterSQL; }
    virtual void SetFilterSQL(const String& Value);
    TDAConditions* GetConditions() const { return FWhereConditions.get(); }
    void SetConditions(const TDAConditions* Value);

    // ---- Clause edits
    void AddWhere(const String& Condition);
    void DeleteWhere();
    void SetOrderBy(const String& Fields);
    String GetOrderBy();

    // ---- Settings
    Integer GetFetchRows() const { return FFetchRows; }
    void SetFetchRows(Integer Value);
    virtual bool GetFetchAll() const { return FFetchAll; }
    virtual void SetFetchAll(bool Value);
    bool GetUniDirectional() const { return FUniDirectional; }
    void SetUniDirectional(bool Value);
    bool GetReadOnly() const { return FReadOnly; }
    virtual void SetReadOnly(bool Value);
    bool GetDebug() const { return FDebug; }
    void SetDebug(bool Value) { FDebug = Value; }
    bool GetAutoCommit() const { return FAutoCommit; }
    void SetAutoCommit(bool Value);
    const TRefreshOptions& GetRefreshOptions() const { return FRefreshOptions; }
    virtual void SetRefreshOptions(const TRefreshOptions& Value);
    const String& GetKeyFields() const { return FKeyFields; }
    virtual void SetKeyFields(const String& Value);
    const String& GetUpdatingTable() const { return FUpdatingTable; }
    virtual void SetUpdatingTable(const String& Value);
    TLockMode GetLockMode() const { return FLockMode; }
    void SetLockMode(TLockMode Value) { FLockMode = Value; }
    bool GetDMLRefresh() const { return FDMLRefresh; }
    void SetDMLRefresh(bool Value) { FDMLRefresh = Value; }
    bool GetDisconnected() const { return FDisconnected; }
    void SetDisconnected(bool Value) { FDisconnected = Value; }
    TCheckMode GetCheckMode() const { return FCheckMode; }
    void SetCheckMode(TCheckMode Value) { FCheckMode = Value; }
    TDADataSetOptions* GetOptions() const { return FOptions.get(); }
    void SetOptions(const TDADataSetOptions* Value) { FOptions->Assign(Value); }
    TSmartFetchOptions* GetSmartFetch() const { return FSmartFetchOptions.get(); }
    void SetSmartFetch(const TSmartFetchOptions* Value) { FSmartFetchOptions->Assign(Value); }
    TDAMapRules* GetDataTypeMap() const { return FDataTypeMap.get(); }
    void SetDataTypeMap(const TDAMapRules* Value) { FDataTypeMap->Assign(Value); }
    Integer GetRowsAffected() const { return FRowsAffected; }
    Int64 GetLastInsertId() const { return FLastInsertId; }
    bool GetIsQuery() const { return GetIsQueryVirtual(); }

    // ---- Running
    void Prepare() override;
    void UnPrepare() override;
    virtual void Execute();
    void ExecSQL() { Execute(); }
    bool Executing() const;
    bool Fetching() const;
    bool FetchingAll() const;
    virtual bool Fetched() const;
    virtual void BreakExec();
    // "Operation is not supported by the database" in the base service.
    bool OpenNext();
    int GetRecordCount() const override;

    // ---- Writing to the server through the updater (DBAccessService.cpp)
    void RefreshRecord();
    void RefreshQuick(bool CheckDeleted);
    void Lock();
    void UnLock();
    using TMemDataSet::ApplyUpdates;
    void ApplyUpdates(const TUpdateRecKinds& UpdateRecKinds) override;
    TDADataSetService* GetDAService() const;
    TDADataSetUpdater* GetUpdater() const;
    TCustomDAUpdateSQL* GetUpdateObject() const { return FUpdateObject; }
    // Detaches the current object and attaches Value (taking it from any
    // other dataset first).
    void SetUpdateObject(TCustomDAUpdateSQL* Value);
    // Provider support: runs ASQL with "?" markers bound by position to
    // AParams (named 1, 2, ...); the rows affected.
    int PSExecuteStatement(const String& ASQL, TParams* AParams) override;
    int PSExecuteStatement(const String& ASQL, TParams* AParams, TDataSet*& ResultSet) override;
    // Provider support: applies one record of a provider's delta (the
    // OnUpdateRecord handler first, when there is one).
    bool PSUpdateRecord(TUpdateKind UpdateKind, TDataSet* Delta) override;

    // ---- Provider support (DBAccessProvider.cpp)
    // The fields flagged as key; else the remembered answer; else KeyFields.
    String GetProviderKeyFields() const override;
    String PSGetQuoteChar() const override { return u"\""; }
    // The updating table (remembered after an open for a closed dataset;
    // else UpdatingTable; else the first table of the SQL text).
    String PSGetTableName() const override;
    void PSSetCommandText(const String& CommandText) override;
    // Only when the connection and the dataset both auto-commit: otherwise
    // the transaction belongs to the caller.
    void PSStartTransaction() override;
    void PSEndTransaction(bool Commit) override;
    bool PSInTransaction() const override;
    void PSExecute() override { Execute(); }
    TParams* PSGetParams() override { return GetParams(); }
    // Whole list when AParams is at least as long; else by name, then by
    // position.
    void PSSetParams(TParams* AParams) override;
    bool PSIsSQLBased() const override { return true; }
    bool PSIsSQLSupported() const override { return true; }
    // An active dataset is read again from the server.
    void PSReset() override;
    // The ORDER BY list of the SQL text as an index definition the caller
    // owns; nullptr without one.
    TIndexDef* PSGetDefaultOrder() override;

    // ---- Encryption (DBAccessEncryption.cpp)
    TDAEncryption* GetEncryption() const { return FEncryption.get(); }
    void SetEncryption(const TDAEncryption* Value) { FEncryption->Assign(Value); }

    // ---- Key lookup (DBAccessDataSetKeys.cpp)
    // Locates the record whose key fields hold KeyValues (in key order;
    // missing trailing values match nothing but null). "Key fields
    // required to call FindKey or FindNearest"; "Invalid value for field
    // '%s'" with the position of a non-nil pointer.
    bool FindKey(TVarRecList KeyValues);
    // As FindKey, settling on the first record at or after the key.
    void FindNearest(TVarRecList KeyValues);
    // Moves to the record of DataSet's current key (first when none).
    void GotoCurrent(TCustomDADataSet* DataSet);
    // The server names of the key fields.
    void GetKeyFieldNames(TStrings* List);
    void SetFiltered(bool Value) override;
    // Refuses a sort while smart fetch runs with live blocks: those blocks
    // are released as the rows scroll out, and a sort would hold them all
    // (DBAccessDataSetOptions.cpp), whichever type the caller reaches the
    // dataset through.
    void SetIndexFieldNames(const String& Value) override;

    // ---- Parameters of update statements (DBAccessDataSetKeys.cpp)
    // The parameter takes the descriptor's type, subtype, national flag,
    // size and encryption method (so that the value of an encrypted field
    // goes to the server encrypted). Call it before a value is assigned:
    // a change of type may drop the value.
    virtual void AssignFieldType(TDAParam* Param, TFieldDesc* FieldDesc);
    virtual void AssignFieldValue(TDAParam* Param, TField* Field, bool Old);
    virtual void AssignFieldValue(TDAParam* Param, TFieldDesc* FieldDesc, bool Old);
    // True when Obj differs from the parameter's previous object.
    virtual bool AssignParamObject(TDAParam* Param, TSharedObject* Obj);
    virtual bool AcceptsReturnedValue(TField* /*Field*/) { return true; }
    // Text with this dataset's macros expanded (the user update texts).
    String ExpandMacros(const String& Text) const;

    // ---- Field services
    TField* GetField(const TFieldDesc* FieldDesc) const;
    virtual Integer GetDataType(const String& FieldName) const;
    Integer GetFieldPrecision(const String& FieldName) const;
    Integer GetFieldScale(const String& FieldName) const;
    TSharedObject* GetFieldObject(const String& FieldName) const;

    // ---- Internals other components reach (see TDBAccessUtils)
    virtual void BeginConnection(bool UseInternalConnect = true);
    virtual void EndConnection();
    virtual void CheckConnection() { BeginConnection(false); }
    void CheckIRecordSet();
    void FreeIRecordSet();
    TCRRecordSet* GetIRecordSet() const { return FIRecordSet; }
    TCRCommand* GetICommand() const { return FICommand; }
    TCustomDASQL* GetCommand() const { return FCommand; }
    virtual void Disconnect(bool NeedClose = true);
    virtual void ConnectChange(TObject* Sender, bool Connecting);
    virtual void QuickOpen(TQuickOpenInfo& Info, bool Refresh = false);
    virtual void Restore(const TQuickOpenInfo& Info, bool RestoreActive = true);
    virtual TCRCursor* GetCursor() const;
    virtual void SetCursor(TCRCursor* Value);
    virtual void InternalCreateProcCall(const String& Name, bool NeedDescribe, bool IsQuery);
    String QuoteName(const String& Name) const;
    TSQLInfo* GetSQLInfo() const;
    bool AssignMasterParams(TDAParams* Params);
    TFieldTypeMapClass GetFieldTypeMapClass() const override;
    virtual TStatementTypes GetUpdateSQLStatementTypes() const;
    // A field with a mapping rule takes the rule's type and size: the record
    // set hands its values over converted to that type.
    TFieldType GetFieldTypeAndSize(TFieldDesc* FieldDesc, Integer& Size, Integer& Scale,
                                   Integer& Precision) override;
    // With the connection's ConvertEOL a memo is read with CR LF line ends.
    TStream* CreateBlobStream(TField* Field, TBlobStreamMode Mode) override;
    // A large integer goes in whole through AsLargeInt, not through a
    // variant conversion; only data fields take it.
    void SetStateFieldValue(TDataSetState State, TField* Field, const Variant& Value) override;

    // ---- Components
    void AssignTo(TPersistent* Dest) const override;
    void DefineProperties(TFiler* Filer) override;
    void Loaded() override;
    void Notification(TComponent* AComponent, TOperation Operation) override;
    void SetActive(bool Value) override;
    void CheckActive() const override { TMemDataSet::CheckActive(); }
    void CheckInactive() const override { TMemDataSet::CheckInactive(); }

    TBeforeExecuteEvent BeforeExecute;
    TAfterExecuteEvent AfterExecute;
    TBeforeFetchEvent BeforeFetch;
    TAfterFetchEvent AfterFetch;
    TUpdateExecuteEvent BeforeUpdateExecute;
    TUpdateExecuteEvent AfterUpdateExecute;

    // ---- The connection's view
    TDAClientKind GetClientKind() const override { return ckDataSet; }
    void DetachConnection() override { SetConnection(nullptr); }
    TDATransaction* GetClientTransaction() const override { return FTransaction; }
    void SetClientTransaction(TDATransaction* Value) override { SetTransaction(Value); }
    TDATransaction* GetClientUsedTransaction() override { return UsedTransaction(); }
    void ServerConnectionChanged(TCRConnection* Value) override;
    bool GetClientPrepared() override { return GetPrepared(); }
    bool GetClientHasRowsToFetch() override;
    bool GetClientIsQuery() override { return GetIsQuery(); }
    void DisconnectForFailOver() override;
    void TransactionClosing() override;

protected:
    friend class TCustomDASQL;
    friend class TDADataSetOptions;
    friend class TSmartFetchOptions;
    friend class TDAConditions;
    friend class TDBAccessUtils;
    friend class TDADataSetService;
    friend class TDADataSetUpdater;
    friend class TDASQLGeneratorService;
    friend class TDAEncryption;

    // ---- Editing through the updater (DBAccessService.cpp)
    TDataSetServiceClass GetDataSetServiceClass() const override;
    void InternalEdit() override;
    void InternalDelete() override;
    void InternalCancel() override;

    // ---- Posting, refresh by key, defaults (DBAccessDataSetKeys.cpp)
    // A current record's key: the descriptors, their fields (nil when a
    // descriptor has none) and the values (one value, or a variant array).
    struct TKeyOfRecord {
        std::vector<TFieldDesc*> Descs;
        std::vector<TField*> Fields;
        Variant Values;
    };
    // False when there is no current record or no key field.
    bool GetCurrentKey(TKeyOfRecord& Key);
    // Makes Key's record the current one; false when it is gone.
    bool LocateByKey(TKeyOfRecord& Key);
    void InternalPost() override;
    // Whether the posted record still belongs to the master's record.
    bool BelongsToMaster();
    void SetDefaultExpressionValues() override;

    // ---- Factories
    virtual TCustomDASQL* CreateCommand();
    virtual std::unique_ptr<TDAMapRules> CreateDataTypeMap();
    virtual std::unique_ptr<TDADataSetOptions> CreateOptions();
    virtual std::unique_ptr<TDAEncryption> CreateEncryption();
    void SetCommand(TCustomDASQL* Value);
    void FreeCommand();

    // ---- Record store
    void CreateIRecordSet() override;
    void SetIRecordSet(TData* Value) override;
    void DataReopen() override;
    bool GetCanModify() const override;
    void OpenCursor(bool InfoQuery) override;
    void CloseCursor() override;
    void InternalOpen() override;
    void InternalClose() override;
    void DoAfterOpen() override;
    void DoAfterScroll() override;
    void InternalRefresh() override;
    bool GetNextRecord() override;
    bool GetPriorRecord() override;
    bool UsesLocalMasterDetail() const override;
    void RefreshDetail() override;
    virtual void MasterLinkChanged();

    // ---- Hooks
    virtual void DoBeforeOpenCursor(bool InfoQuery) { (void)InfoQuery; }
    virtual void DoAfterOpenCursor(bool InfoQuery) { (void)InfoQuery; }
    virtual void InternalExecute();
    virtual void DoBeforeExecute();
    virtual void DoAfterExecute(bool Result);
    virtual void DoAfterExecFetch(bool Result);
    virtual void DoAfterFetchAll(bool Result);
    virtual void DoBeforeFetch(bool& Cancel);
    virtual void DoAfterFetch();
    virtual bool GetIsQueryVirtual() const;
    virtual void ScanMacros();
    virtual bool SQLAutoGenerated() const { return false; }

    // ---- Clause routines
    virtual TSQLParserClass GetParserClass() const;
    virtual String GetFromClause() const;
    virtual String GetWhereClause() const;
    virtual String AddWhereCondition(const String& Text, const String& Condition) const;
    virtual String DeleteWhereCondition(const String& Text) const;
    virtual String GetOrderByClause(const String& Text) const;
    virtual String SetOrderByClause(const String& Text, const String& Fields) const;
    virtual void BeforeClauseEdit() {}
    virtual String GetFinalSQLVirtual() const;
    // Replaces the SQL text for a clause edit, keeping the base text.
    void ReplaceSQLForClauseEdit(const String& NewText);

    void MarkFieldDefsOutOfDate();
    void PushProps();
    // Makes the server command hold the current final SQL (it depends on
    // the filter, the master link and the macros).
    void SyncCommandSQL();
    bool MonitorActive() const;
    bool ProviderOwnsTransaction() const;
    // After a change of UpdatingTable on an open dataset.
    void ReadOnlyByUpdatingTable();

    TCustomDAConnection* FConnection = nullptr;
    TDATransaction* FTransaction = nullptr;
    TDATransaction* FUpdateTransaction = nullptr;
    TDAParams* FParams = nullptr;
    TMacros* FMacros = nullptr;
    Integer FFetchRows = 25;
    bool FDebug = false;
    bool FReadOnly = false;
    bool FUniDirectional = false;
    bool FAutoCommit = true;
    TRefreshOptions FRefreshOptions;
    std::unique_ptr<TDADataSetOptions> FOptions;
    std::unique_ptr<TSmartFetchOptions> FSmartFetchOptions;
    String FBaseSQL;
    TLockMode FLockMode = lmNone;
    String FKeyFields;
    bool FDMLRefresh = false;
    TLocateExOptions FFindKeyOptions;
    bool FDisconnected = false;
    TCheckMode FCheckMode = cmException;
    std::unique_ptr<TDAMapRules> FDataTypeMap;
    std::unique_ptr<TDAConditions> FWhereConditions;
    // Filled by the const provider answer the first time it is computed.
    mutable String FOldKeyFields;
    String FOldTableName;
    TCRRecordSet* FIRecordSet = nullptr;
    TCRRecordSetClass FIRecordSetClass = nullptr;
    TCRCommand* FICommand = nullptr;
    TCustomDASQL* FCommand = nullptr;
    String FFilterSQL;
    String FUpdatingTable;
    bool FDesignCreate = false;
    bool FNonBlocking = false;
    bool FLockDebug = false;
    std::array<std::unique_ptr<TStringList>, StatementTypeCount> FUpdateSQL;
    Integer FRowsAffected = -1;
    Integer FRecordCount = 0;
    Int64 FLastInsertId = 0;
    bool FFetchAll = false;
    bool FFetchCanceled = false;
    bool FStreamedOpen = false;
    // The counted connection uses this dataset holds (see the source).
    bool FOpenUseHeld = false;
    bool FPrepareUseHeld = false;
    bool FExecUseHeld = false;
    // The connection this dataset is registered at.
    TCustomDAConnection* FRegisteredAt = nullptr;
    TCustomDAUpdateSQL* FUpdateObject = nullptr;
    std::unique_ptr<TDAEncryption> FEncryption;
};

// ===========================================================================
// Access utilities (DBAccessUtils.cpp)
//
// The one way from other units of the library into the components'
// internal operations; it holds no state.

class TDBAccessUtils {
public:
    TDBAccessUtils() = delete;

    static TCustomDAConnection* UsedConnection(const TComponent* Obj);
    static void CheckConnection(TComponent* Obj);
    static TDATransaction* UsedTransaction(const TComponent* Obj);
    static TDATransaction* GetTransaction(const TComponent* Obj);
    static void SetTransaction(TComponent* Obj, TDATransaction* Value);
    static bool GetAutoCommit(const TComponent* Obj);
    static void SetAutoCommit(TComponent* Obj, bool Value);
    static bool GetDesignCreate(const TComponent* Obj);
    static void SetDesignCreate(TComponent* Obj, bool Value);
    static bool GetLockDebug(const TComponent* Obj);
    static void SetLockDebug(TComponent* Obj, bool Value);
    static TStrings* GetSQL(const TComponent* Obj);
    static void SetSQL(TComponent* Obj, const TStrings* Value);
    static String GetSQLText(const TComponent* Obj);
    // Sets the text with the macro and parameter-scan locks held; both are
    // cleared afterwards, also when the assignment raises.
    static void SetSQLText(TComponent* Obj, const String& SQLText, bool LockScanParams, bool LockMacros);
    static TDAParams* GetParams(const TComponent* Obj);
    static void Execute(TComponent* Obj);
    static void Open(TComponent* Obj);
    static Integer GetRowsAffected(const TComponent* Obj);
    static TCRCommand* GetICommand(const TComponent* Obj);
    static TCRRecordSet* GetIRecordSet(const TCustomDADataSet* Obj) { return Obj->GetIRecordSet(); }
    static void CheckIRecordSet(TCustomDADataSet* Obj) { Obj->CheckIRecordSet(); }
    static TCRTablesInfo* GetTablesInfo(const TCustomDADataSet* Obj);
    static TSQLInfo* GetSQLInfo(const TCustomDADataSet* Obj) { return Obj->GetSQLInfo(); }
    static String GetUpdatingTable(const TCustomDADataSet* Obj) { return Obj->FUpdatingTable; }
    static void SetUpdatingTable(TCustomDADataSet* Obj, const String& Value) { Obj->SetUpdatingTable(Value); }
    static String QuoteName(TCustomDADataSet* Obj, const String& AName);
    static TStatementTypes GetUpdateSQLStatementTypes(const TCustomDADataSet* Obj)
    {
        return Obj->GetUpdateSQLStatementTypes();
    }
    static TStrings* GetUpdateSQLIndex(const TCustomDADataSet* Obj, TStatementType StatementType)
    {
        return Obj->GetUpdateSQL(StatementType);
    }
    static String ParseSQL(TCustomDASQL* Obj, const String& SQL, TDAParams* Params);
    static std::unique_ptr<TDAParams> CreateParamsObject(TCustomDASQL* Obj) { return Obj->CreateParamsObject(); }
    static void CreateProcCall(TComponent* Obj, const String& Name, bool NeedDescribe, bool IsQuery);
    static void Disconnect(TCustomDASQL* Obj) { Obj->Disconnect(true); }
    static TCRCursor* GetCursor(const TCustomDADataSet* Obj) { return Obj->GetCursor(); }
    static void SetCursor(TCustomDADataSet* Obj, TCRCursor* Value) { Obj->SetCursor(Value); }
    static bool GetFetchAll(const TCustomDADataSet* Obj) { return Obj->GetFetchAll(); }
    static void SetFetchAll(TCustomDADataSet* Obj, bool Value) { Obj->SetFetchAll(Value); }
    static void QuickOpen(TCustomDADataSet* Obj, TQuickOpenInfo& Info) { Obj->QuickOpen(Info, false); }
    static void Restore(TCustomDADataSet* Obj, const TQuickOpenInfo& Info) { Obj->Restore(Info, true); }
    static TLockMode GetLockMode(const TCustomDADataSet* Obj) { return Obj->GetLockMode(); }
    static void SetLockMode(TCustomDADataSet* Obj, TLockMode Value) { Obj->SetLockMode(Value); }
    static Int64 GetLastInsertId(const TCustomDADataSet* Obj) { return Obj->GetLastInsertId(); }
    static bool GetFullRefresh(const TCustomDADataSet* Obj) { return Obj->GetOptions()->GetFullRefresh(); }
    static TCustomDADataSet* FOwner(const TDADataSetOptions* Obj) { return Obj->FOwner; }
    static TCustomDASQL* GetCommand(TCustomDAConnection* Obj) { return Obj->GetCommand(); }
    static TFieldTypeMapClass GetFieldTypeMapClass(const TCustomDADataSet* Obj) { return Obj->GetFieldTypeMapClass(); }
};
