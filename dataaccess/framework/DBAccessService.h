// The dataset service and the dataset updater of the SQL dataset.
//
// The memory dataset passes every change it makes to a record (append,
// update, delete, the cached-update events) to the updater of its service.
// Here the service owns the dataset's SQL generator and the updater writes
// the changes to the server: it chooses the statement (a user text or a
// generated one), runs it on a component of its own in the right
// transaction, binds the parameters from the record buffers, checks the
// rows it touched and copies values that come back into the record. It also
// holds record locks (a lock statement inside a transaction or savepoint of
// its own), re-reads records, and collects batches of cached updates.
//
// Sources: DBAccessService.cpp (service, generator window),
// DBAccessUpdater.cpp (statements, parameters, locks, refresh, batches).
#pragma once

#include "framework/DASQLGenerator.h"
#include "framework/DBAccessDataSet.h"

#include <array>
#include <functional>
#include <memory>
#include <vector>

class TDADataSetUpdater;

// Replaces every "?" parameter marker of SQL (not those inside literals,
// quoted names or comments) by ":" and its running number (1, 2, ...);
// Count receives the number of markers.
String ReplaceParamMarkers(const String& SQL, TSQLParserClass ParserClass, Integer& Count);

// Scans an ORDER BY list into ";"-joined index fields: names IsField
// accepts (unquoted by Info when given), 1-based column positions into
// ColumnNames, and "DESC" marking the field before it as descending.
void ScanDefaultOrder(const String& OrderBy, TSQLParserClass ParserClass, const TSQLInfo* Info,
                      const std::function<bool(const String&)>& IsField, const std::vector<String>& ColumnNames,
                      String& Fields, String& DescFields);

// The generator's window onto the dataset.
class TDASQLGeneratorService : public TSQLGeneratorService {
public:
    String ClassName() const override { return u"TDASQLGeneratorService"; }
    [[noreturn]] void RaiseError(const String& Message) override;
    void* GetOldRecBuf() override;
    void* GetNewRecBuf() override;
    bool BlobFieldModified(TCRFieldDesc* FieldDesc) override;
    TCRCommand* GetUpdateCommand() override;
    String GetDBKeyList(const String& TableName, const String& IndexName) override;
    bool ParamExists(const String& ParamName) override;
    String BaseSQL() override;
    String FinalSQL() override;
    String FilterSQL() override;

    TCustomDADataSet* GetDataSet() const { return FDataSet; }
    void SetDataSet(TCustomDADataSet* Value) { FDataSet = Value; }

private:
    TCustomDADataSet* FDataSet = nullptr;
};

class TDADataSetService : public TDataSetService {
public:
    explicit TDADataSetService(TMemDataSet* AOwner);
    ~TDADataSetService() override;
    String ClassName() const override { return u"TDADataSetService"; }

    void CreateDataSetUpdater() override;
    void SetDataSetUpdater(TDataSetUpdater* Value) override;
    bool SetProp(Integer Prop, const Variant& Value) override;
    bool GetProp(Integer Prop, Variant& Value) override;

    virtual void CreateSQLGenerator();
    virtual void SetSQLGenerator(TDASQLGenerator* Value);
    // After each open: binds the generator to the new record set, takes the
    // updating table's settings and prepares the fields (origins,
    // auto-increment flags).
    virtual void InitCursor();
    virtual void CloseCursor() {}
    // The updating table's settings of the fields: with DefaultValues, the
    // fields' server defaults.
    virtual void InitUpdatingTable();
    // Origin := table "." column of a data field (FieldsOrigin option).
    virtual void SetFieldOrigin(TField* Field, TCRFieldDesc* FieldDesc);
    // Every data field takes its descriptor's server default expression.
    virtual void FillDefaultExpressions();
    virtual bool CanModify();
    virtual Integer GetRecCount() { return 0; }
    virtual String GetCurrentSchema() { return String(); }
    virtual void InitMasterParams(TDAParams* /*Params*/) {}
    // Columns of automatically made fields that the user does not see.
    virtual std::vector<String> GetHiddenFields() { return {}; }
    void WriteFieldXMLAttributes(TField* Field, TFieldDesc* FieldDesc, XmlTextWriter& Writer,
                                 const String& Alias) override;
    // The ";"-joined columns of a unique index, in index order.
    virtual String GetDBKeyList(const String& TableName, const String& IndexName);
    // "Operation is not supported by the database".
    virtual bool OpenNext();

    TDADataSetUpdater* GetDAUpdater() const { return FUpdater; }
    TDASQLGenerator* GetSQLGenerator() const { return FSQLGenerator.get(); }
    TCustomDADataSet* GetDADataSet() const { return FDataSet; }
    TCRFieldDesc* GetIdentityField() const;

protected:
    TCustomDADataSet* FDataSet;
    TDADataSetUpdater* FUpdater = nullptr;
    std::unique_ptr<TDASQLGenerator> FSQLGenerator;
};

// How the transaction a lock runs in came to be.
enum TLockTrStarted { ltsNone, ltsOnLock, ltsOnLockCachedUpdates, ltsBeforeLockCachedUpdates };

class TDADataSetUpdater : public TDataSetUpdater {
public:
    explicit TDADataSetUpdater(TDataSetService* AOwner);
    ~TDADataSetUpdater() override;
    String ClassName() const override { return u"TDADataSetUpdater"; }

    // ---- The record store's hooks
    bool PerformAppend() override;
    bool PerformDelete() override;
    bool PerformUpdate() override;
    bool CacheChanged() override;
    bool CacheApplied() override;
    bool CacheCanceled() override;
    bool CanBatch() override { return IsBatchUpdate(); }
    bool IsBatchFull() override;
    void ApplyBatch() override { FlushBatch(); }

    // ---- Statements
    // The one road by which every statement runs; false when there was no
    // statement to run.
    virtual bool PerformSQL(const String& SQL, const TStatementTypes& StatementTypes);
    virtual bool PerformUpdateDelete(TStatementType StatementType);
    virtual bool FieldValuesEqual(const Variant& Value1, const Variant& Value2);
    virtual bool GetDefaultExpressionValue(const String& DefExpr, Variant& Value);
    Variant SelectDbValue(const String& OperationName, const String& SQL);
    // Applies one record of a provider's delta with the update object's or
    // the dataset's own statement for the kind; false when there is none.
    bool PerformProviderUpdate(TUpdateKind UpdateKind, TDataSet* Delta);
    void CloseUpdateComponents();

    // ---- Locks, refresh, batches
    virtual bool IsBatchUpdate();
    virtual void FlushBatch();
    virtual bool HoldsConnection() { return false; }
    virtual bool CanRefreshByLock();
    // Whether the lock statement returns the locked row (a table lock
    // need not).
    virtual bool LockReturnsRow() { return true; }
    virtual bool UseSavepoints() { return true; }
    virtual void BeginLockTransaction(const String& SavepointName, bool CachedUpdates);
    virtual void EndLockTransaction(const String& SavepointName, bool CachedUpdates);
    virtual void PrepareEdit();
    virtual void PrepareDelete();
    virtual void PrepareCancel();
    virtual bool LockRecord();
    virtual bool UnLockRecord();
    virtual void RefreshRecord();
    virtual void RefreshRecordInUpdate();
    virtual void PerformRefreshQuick(bool CheckDeleted);
    virtual String PrepareBatchSQL(const String& Text) { return Text; }
    virtual bool IsRefreshQuickField(TFieldDesc* /*FieldDesc*/) { return false; }
    virtual void SaveRefreshQuickValue(TFieldDesc* /*FieldDesc*/, const Variant& /*Value*/) {}
    void BeginCachedLock();
    void ResetCachedLock();
    void EndCachedLock();
    void EndCachedLockWithUpdates();

    // The savepoint names of the dataset's locks (cut to 30 characters).
    String LockSavepointName() const;
    String CachedLockSavepointName() const;

    TDATransaction* GetFixedTransaction() const { return FFixedTransaction; }
    TLockTrStarted GetLockTrStarted() const { return FLockTrStarted; }
    TCheckMode GetCheckMode() const { return FCheckMode; }
    void SetCheckMode(TCheckMode Value) { FCheckMode = Value; }
    // The component that ran the last statement of a kind (nil before).
    TComponent* GetUpdateComponent(TStatementType Kind) const { return FUpdateComponents[Kind].get(); }
    TComponent* GetUpdateQuery() const { return FUpdateQuery; }
    Integer GetBatchStatements() const { return FBatchStatements; }

protected:
    virtual bool KeepParamType() { return false; }
    virtual void SetDefaultParamType(TDAParam* Param) { Param->SetParamType(ptInput); }
    virtual bool NeedReturnParams();
    virtual bool CanRefreshAfterInsert();
    virtual bool GetIdentityFieldValue(Variant& /*Value*/) { return false; }
    virtual TStrings* GetUpdateStatement(TStatementType StatementType);
    virtual void CheckUpdateQuery(TStatementType StatementType);
    virtual void SetUpdateQueryOptions(TStatementType /*StatementType*/) {}
    virtual void CheckUpdateSQL(const String& SQL, const TStatementTypes& StatementTypes, bool AllowGenerate);
    virtual void UpdateExecute(const TStatementTypes& StatementTypes);
    // The field a parameter name stands for; Old/Master tell which value.
    virtual TField* FindFieldByParamName(const String& ParamName, bool& Old, TDataSet*& Master);
    void WriteUQParams(const TStatementTypes& StatementTypes);
    // Binds a value of an encrypted field in the form the server holds:
    // an old value that finds the row (Search) as fetched or last written
    // (encryption is salted, so encrypting it again would find no row), a
    // new value encrypted here so that its form is known for the next
    // statement on the row. False for a field that is not encrypted.
    bool BindEncryptedValue(TDAParam* P, TFieldDesc* Desc, const Variant& V, bool Search);
    // Copies the first row of the current component into the record.
    void CopyRecordFromQuery(const TStatementTypes& StatementTypes);
    // Output values of the current component's parameters into the record.
    void CopyReturnedValues();
    // Writes a value into a field of the current record, read-only or not.
    void SetFieldValueForced(TFieldDesc* FieldDesc, const Variant& Value);
    // The SQL monitor's before/after events around a statement of the
    // updater's own (not for a dataset marked LockDebug).
    bool UpdateMonitorActive() const;
    TDATransaction* LockTransaction() const;
    bool HasPendingCachedChange() const;

    TCustomDADataSet* DS() const { return FDADataSet; }
    void SetRowsAffected(Integer Value);

    TCustomDADataSet* FDADataSet;
    TDADataSetService* FDAService;
    TDATransaction* FFixedTransaction = nullptr;
    TLockTrStarted FLockTrStarted = ltsNone;
    std::array<std::unique_ptr<TComponent>, StatementTypeCount> FUpdateComponents;
    TComponent* FUpdateQuery = nullptr;
    TStatementType FStatementType = stCustom;
    TDAParamsInfo FParamsInfo;
    String FBatchSQLs;
    std::unique_ptr<TDAParams> FBatchParams;
    Integer FBatchStatements = 0;
    // The first batch parameter of the statement being queued.
    Integer FBatchParamBase = 0;
    bool FRefreshInUpdate = false;
    // The encrypted forms the statement being run writes, kept for its row
    // once it ran.
    std::vector<std::pair<TCRFieldDesc*, Variant>> FWrittenForms;
    TCheckMode FCheckMode = cmException;
};

// ===========================================================================
// Metadata component (DBAccessMetaData.cpp)
//
// A read-only dataset over the connection's server metadata object: one
// kind of information (tables, columns, indexes, index columns...) filtered
// by "name=value" restriction lines. The record store belongs to the
// metadata object; the dataset only borrows it while open.
class TDAMetaData : public TMemDataSet {
public:
    explicit TDAMetaData(TComponent* AOwner);
    ~TDAMetaData() override;
    String ClassName() const override { return u"TDAMetaData"; }

    TCustomDAConnection* GetConnection() const { return FConnection; }
    void SetConnection(TCustomDAConnection* Value);
    virtual TDATransaction* GetTransaction() const { return FTransaction; }
    virtual void SetTransaction(TDATransaction* Value);
    virtual TDATransaction* UsedTransaction() const;
    const String& GetMetaDataKind() const { return FMetaDataKind; }
    void SetMetaDataKind(const String& Value);
    TStrings* GetRestrictions() const { return FRestrictions.get(); }
    void SetRestrictions(const TStrings* Value);

    void GetMetaDataKinds(TStrings* List);
    void GetRestrictions(TStrings* List, const String& MetaDataKind);

    void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
    virtual void BeginConnection();
    virtual void EndConnection();
    void CheckIMetaData();
    void CreateIRecordSet() override;
    void OpenCursor(bool InfoQuery) override;
    void CloseCursor() override;

    TCustomDAConnection* FConnection = nullptr;
    TDATransaction* FTransaction = nullptr;
    String FMetaDataKind;
    std::unique_ptr<TStringList> FRestrictions;
    std::unique_ptr<TCRMetaData> FIMetaData;
};

// ===========================================================================
// Update SQL component (DBAccessService.cpp)
//
// User statements (or components that run them) for applying a dataset's
// changes; the updater takes them before the dataset's own texts and the
// generated statements.
class TCustomDAUpdateSQL : public TComponent {
public:
    explicit TCustomDAUpdateSQL(TComponent* Owner);
    ~TCustomDAUpdateSQL() override;
    String ClassName() const override { return u"TCustomDAUpdateSQL"; }

    // Texts and components by statement kind (insert, update, delete, lock,
    // refresh); nil for the other kinds.
    TStrings* GetSQLText(TStatementType Kind) const { return FSQLText[Kind].get(); }
    void SetSQLText(TStatementType Kind, const TStrings* Value);
    TComponent* GetObject(TStatementType Kind) const { return FUpdateObject[Kind]; }
    // "Only %s and %s objects are allowed in update properties"; "Circular
    // references are not allowed between TCustomDADataset and
    // TCustomDAUpdateSQL objects".
    void SetObject(TStatementType Kind, TComponent* Value);
    TStrings* GetSQL(TUpdateKind UpdateKind) const;
    void SetSQL(TUpdateKind UpdateKind, const TStrings* Value);

    virtual TCustomDADataSet* GetDataSet() const { return FDataSet; }
    virtual void SetDataSet(TCustomDADataSet* Value) { FDataSet = Value; }
    virtual String GetDataSetClassName() const { return u"TCustomDADataSet"; }
    virtual String GetSQLClassName() const { return u"TCustomDASQL"; }
    virtual bool IsDataSetClass(TComponent* C) const { return dynamic_cast<TCustomDADataSet*>(C) != nullptr; }
    virtual bool IsSQLClass(TComponent* C) const { return dynamic_cast<TCustomDASQL*>(C) != nullptr; }
    // Tests a statement component against the dataset it serves (or will).
    void CheckUpdateComponent(TComponent* Component, TCustomDADataSet* NewDataSet) const;

    void ExecSQL(TUpdateKind UpdateKind);
    virtual void Apply(TUpdateKind UpdateKind) { ExecSQL(UpdateKind); }
    void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
    void AssignTo(TPersistent* Dest) const override;

    TCustomDADataSet* FDataSet = nullptr;
    std::array<std::unique_ptr<TStringList>, StatementTypeCount> FSQLText;
    std::array<TComponent*, StatementTypeCount> FUpdateObject{};
};
