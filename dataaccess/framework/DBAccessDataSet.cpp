// The SQL dataset: the memory dataset over a server record set that its
// connection makes, with the SQL text, parameters and macros of an internal
// SQL component. This file holds construction, the record set's wiring,
// connection use, preparing, opening, executing, fetching, closing, the
// master/detail parameters, streaming and the field services.
//
// Connection use: each counted use this dataset takes is remembered in a
// flag and given back exactly once. Preparing holds one until UnPrepare;
// an open holds one until every row is fetched or the cursor closes; an
// execution of a statement without rows holds one until the command
// reports its end.
#include "framework/DBAccessDataSet.h"
#include "framework/DBAccessService.h"

#include "db/DbVariant.h"

#include "rtl/StrUtils.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

namespace {

const Char* const SConnectionNotConnected = u"Connection is not connected";
const Char* const STransactionNotAssigned = u"Transaction not assigned";
const Char* const SSmartFetchMode = u"%s cannot be called in the SmartFetch mode";
const Char* const SFetchRowsRange = u"FetchRows must be 1..65535";
const Char* const SFieldNotFound = u"Field %s not found";
const Char* const SFieldNotBlob = u"Field is not BLOB";
const Char* const SNotSupported = u"Operation is not supported by the database";

// The dialect of a dataset without a server command.
TSQLInfo* NoCommandSQLInfo()
{
    static TSQLInfo* Info = new TSQLInfo(SQLParserClassOf<TSQLParser>());
    return Info;
}

} // namespace

// ---------------------------------------------------------------------------
// The dataset's data type map rules

namespace {

class TDADataSetMapRules : public TDAMapRules {
public:
    explicit TDADataSetMapRules(TCustomDADataSet* DataSet) : FDataSet(DataSet) {}
    String ClassName() const override { return u"TDADataSetMapRules"; }

    Word GetDataType(TFieldType FieldType) const override
    {
        return FDataSet->GetFieldTypeMapClass()->GetDataType(FieldType);
    }
    TFieldTypeInfos* GetFieldTypeInfos() const override { return &DAFieldTypeInfos(); }
    // A rule the server types refuse is refused when it is added, not when
    // the dataset opens.
    std::unique_ptr<EDataTypeMappingError> CheckRule(const String& FieldName, Word DBType, Integer DBLengthMin,
                                                     Integer DBLengthMax, Integer DBScaleMin, Integer DBScaleMax,
                                                     TFieldType FieldType, Integer FieldLength,
                                                     Integer FieldScale) const override
    {
        return CheckComponentMapRule(*this, FieldName, DBType, DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax,
                                     FieldType, FieldLength, FieldScale);
    }
    // New rules describe the fields anew: the dataset closes.
    void RulesChanged() override
    {
        if (!FDataSet->IsDestroying())
            FDataSet->Close();
    }

private:
    TCustomDADataSet* FDataSet;
};

} // namespace

// ---------------------------------------------------------------------------
// Construction

TCustomDADataSet::TCustomDADataSet(TComponent* Owner) : TMemDataSet(Owner)
{
    for (Integer K = 0; K < StatementTypeCount; ++K) {
        if (!GetUpdateSQLStatementTypes().Contains(static_cast<TStatementType>(K)))
            continue;
        FUpdateSQL[K] = std::make_unique<TStringList>();
        FUpdateSQL[K]->SetOnChange([this](TObject*) { ScanMacros(); });
    }
    SetCommand(CreateCommand());
    FDesignCreate = IsDesigning();
    FOptions = CreateOptions();
    FEncryption = CreateEncryption();
    FSmartFetchOptions = std::make_unique<TSmartFetchOptions>(this);
    FDataTypeMap = CreateDataTypeMap();
    FWhereConditions = std::make_unique<TDAConditions>(this);
}

TCustomDADataSet::~TCustomDADataSet()
{
    Destroying();
    try {
        Close();
    } catch (...) {
    }
    try {
        UnPrepare();
    } catch (...) {
    }
    if (FRegisteredAt != nullptr) {
        FRegisteredAt->UnRegisterClient(this);
        FRegisteredAt = nullptr;
    }
    if (FTransaction != nullptr)
        RemoveFreeNotification(FTransaction);
    if (FUpdateTransaction != nullptr)
        RemoveFreeNotification(FUpdateTransaction);
    FreeCommand();
    FreeIRecordSet();
    if (FEncryption && FEncryption->GetEncryptor() != nullptr)
        RemoveFreeNotification(FEncryption->GetEncryptor());
    FEncryption.reset();
    FWhereConditions.reset();
    FDataTypeMap.reset();
    FSmartFetchOptions.reset();
    FOptions.reset();
}

TCustomDASQL* TCustomDADataSet::CreateCommand()
{
    return new TCustomDASQL(this);
}

std::unique_ptr<TDAMapRules> TCustomDADataSet::CreateDataTypeMap()
{
    return std::make_unique<TDADataSetMapRules>(this);
}

std::unique_ptr<TDADataSetOptions> TCustomDADataSet::CreateOptions()
{
    return std::make_unique<TDADataSetOptions>(this);
}

std::unique_ptr<TDAEncryption> TCustomDADataSet::CreateEncryption()
{
    return std::make_unique<TDAEncryption>(this);
}

void TCustomDADataSet::SetCommand(TCustomDASQL* Value)
{
    FCommand = Value;
    Value->FDataSet = this;
    Value->SetICommand(FICommand);
    FParams = Value->GetParams();
    FMacros = Value->GetMacros();
}

void TCustomDADataSet::FreeCommand()
{
    if (FCommand == nullptr)
        return;
    TCustomDASQL* Command = FCommand;
    FCommand = nullptr;
    FParams = nullptr;
    FMacros = nullptr;
    Command->FICommand = nullptr;
    delete Command;
}

TStatementTypes TCustomDADataSet::GetUpdateSQLStatementTypes() const
{
    return {stInsert, stUpdate, stDelete, stLock, stRefresh, stRecCount};
}

TStrings* TCustomDADataSet::GetUpdateSQL(TStatementType StatementType) const
{
    return FUpdateSQL[StatementType].get();
}

void TCustomDADataSet::SetUpdateSQL(TStatementType StatementType, const TStrings* Value)
{
    TStringList* List = FUpdateSQL[StatementType].get();
    if (List == nullptr)
        return;
    List->BeginUpdate();
    try {
        List->Assign(Value);
    } catch (...) {
        List->EndUpdate();
        throw;
    }
    List->EndUpdate();
}

void TCustomDADataSet::SetSQL(const TStrings* Value)
{
    FCommand->SetSQL(Value);
}

void TCustomDADataSet::ScanMacros()
{
    if (FCommand == nullptr || FMacros == nullptr)
        return;
    String Text = GetSQL()->GetText();
    for (const auto& List : FUpdateSQL)
        if (List)
            Text += List->GetText();
    FMacros->Scan(Text);
}

void TCustomDADataSet::MarkFieldDefsOutOfDate()
{
    if (!IsDestroying())
        GetFieldDefs().SetUpdated(false);
}

// ---------------------------------------------------------------------------
// The server record set

void TCustomDADataSet::CreateIRecordSet()
{
    TCustomDAConnection* C = UsedConnection();
    TCRRecordSetClass Class = C != nullptr ? C->GetIRecordSetClass() : nullptr;
    if (Class == nullptr) {
        SetIRecordSet(nullptr);
        return;
    }
    std::unique_ptr<TCRRecordSet> RecordSet = Class();
    FIRecordSetClass = Class;
    SetIRecordSet(RecordSet.release());
}

void TCustomDADataSet::CheckIRecordSet()
{
    TCustomDAConnection* C = UsedConnection();
    TCRRecordSetClass Class = C != nullptr ? C->GetIRecordSetClass() : nullptr;
    if (FIRecordSet != nullptr && (Class == nullptr || Class == FIRecordSetClass))
        return;
    if (FIRecordSet != nullptr) {
        if (GetActive() || GetPrepared())
            return;  // never swap the store under an open cursor
        FreeIRecordSet();
    }
    CreateIRecordSet();
}

void TCustomDADataSet::FreeIRecordSet()
{
    TData* Old = Data;
    SetIRecordSet(nullptr);
    FIRecordSetClass = nullptr;
    delete Old;
}

void TCustomDADataSet::PushProps()
{
    TCRRecordSet* R = FIRecordSet;
    R->SetProp(propUniDirectional, Variant(FUniDirectional));
    R->SetProp(propFetchRows, Variant(FFetchRows));
    R->SetProp(propFetchAll, Variant(FFetchAll));
    R->SetProp(propReadOnly, Variant(FReadOnly));
    R->SetProp(propRoAfterUpdate, Variant(FRefreshOptions.Contains(roAfterUpdate)));
    R->SetProp(propKeyFields, Variant(FKeyFields));
    R->SetProp(propUpdatingTable, Variant(FUpdatingTable));
    if (FOptions) {
        R->SetProp(propLongStrings, Variant(FOptions->GetLongStrings()));
        R->SetProp(propFlatBuffers, Variant(FOptions->GetFlatBuffers()));
        R->SetTrimFixedChar(FOptions->GetTrimFixedChar());
        R->SetTrimVarChar(FOptions->GetTrimVarChar());
        R->SetSetEmptyStrToNull(FOptions->GetSetEmptyStrToNull());
        FICommand->SetProp(propQuoteNames, Variant(FOptions->GetQuoteNames()));
        R->SetProp(propCompressBlob, Variant(static_cast<Integer>(FOptions->GetCompressBlobMode())));
        R->SetProp(propDefaultValues, Variant(FOptions->GetDefaultValues()));
        R->SetProp(propFieldsOrigin, Variant(FOptions->GetFieldsOrigin()));
        R->SetProp(propFullRefresh, Variant(FOptions->GetFullRefresh()));
        R->SetProp(propSetFieldsReadOnly, Variant(FOptions->GetSetFieldsReadOnly()));
        R->SetProp(propExtendedFieldsInfo, Variant(FOptions->GetExtendedFieldsInfo()));
        FICommand->SetProp(propEnableBCD, Variant(FOptions->GetEnableBCD()));
        FICommand->SetProp(propEnableFMTBCD, Variant(FOptions->GetEnableFMTBCD()));
    }
    if (FSmartFetchOptions) {
        R->SetSmartFetchState(FSmartFetchOptions->GetEnabled() ? sfMetaInfo : sfNone);
        R->SetProp(propPrefetchedFields, Variant(FSmartFetchOptions->GetPrefetchedFields()));
        R->SetProp(propLiveBlockOnSmartFetch, Variant(FSmartFetchOptions->GetLiveBlock()));
    }
    if (FEncryption) {
        R->SetEncryptor(FEncryption->GetEncryptor());
        R->SetProp(propEncryptedFields, Variant(FEncryption->GetFields()));
    }
}

void TCustomDADataSet::SetIRecordSet(TData* Value)
{
    TMemDataSet::SetIRecordSet(Value);
    FIRecordSet = dynamic_cast<TCRRecordSet*>(Value);
    assert(Value == nullptr || FIRecordSet != nullptr);
    if (FIRecordSet != nullptr) {
        TCustomDAConnection* C = UsedConnection();
        FIRecordSet->SetConnection(C != nullptr ? C->GetIConnection() : nullptr);
        FIRecordSet->SetTransaction(FTransaction != nullptr ? FTransaction->GetITransaction() : nullptr);
        FICommand = FIRecordSet->GetCommand();
        PushProps();
        FIRecordSet->SetAfterExecFetch([this](bool Result) { DoAfterExecFetch(Result); });
        FIRecordSet->SetAfterFetchAll([this](bool Result) { DoAfterFetchAll(Result); });
        FIRecordSet->SetOnBeforeFetch([this](bool& Cancel) { DoBeforeFetch(Cancel); });
        FIRecordSet->SetOnAfterFetch([this] { DoAfterFetch(); });
        FIRecordSet->SetOnDataChanged([] {});
        FIRecordSet->SetGetKeyValuesSQL([this] { return FSmartFetchOptions->GetSQLGetKeyValues()->GetText(); });
        FIRecordSet->SetComponent(this);
    } else
        FICommand = nullptr;
    if (FCommand != nullptr)
        FCommand->SetICommand(FICommand);
    if (FICommand != nullptr) {
        FICommand->SetProp(propAutoCommit, Variant(FAutoCommit));
        FICommand->SetAfterExecute([this](bool Result) { DoAfterExecute(Result); });
    }
}

void TCustomDADataSet::ServerConnectionChanged(TCRConnection* Value)
{
    if (FIRecordSet != nullptr)
        FIRecordSet->SetConnection(Value);
}

// ---------------------------------------------------------------------------
// Connection and transactions

void TCustomDADataSet::SetConnection(TCustomDAConnection* Value)
{
    if (Value == FConnection && Value == UsedConnection())
        return;
    if (UsedConnection() != nullptr)
        Disconnect(true);
    if (FRegisteredAt != nullptr) {
        FRegisteredAt->UnRegisterClient(this);
        FRegisteredAt = nullptr;
    }
    if (FCommand->FRegisteredAt != nullptr)
        FCommand->UnregisterAtConnection(FCommand->FRegisteredAt);
    FConnection = Value;
    if (Value != nullptr) {
        Value->RegisterClient(this, [this](TObject* Sender, bool Connecting) { ConnectChange(Sender, Connecting); });
        FRegisteredAt = Value;
    }
    if (FIRecordSet != nullptr)
        FIRecordSet->SetConnection(Value != nullptr ? Value->GetIConnection() : nullptr);
    // Field definitions read over the old connection no longer hold, and
    // linked controls and details hear of it.
    DataEvent(dePropertyChange, 0);
    // A text set before the connection was known could not be scanned: the
    // record set (and its command's parser) comes from the connection.
    if (Value != nullptr && GetSQL()->GetCount() > 0)
        FCommand->ScanParams();
}

void TCustomDADataSet::SetTransaction(TDATransaction* Value)
{
    if (Value == FTransaction)
        return;
    if (FTransaction != nullptr)
        RemoveFreeNotification(FTransaction);
    FTransaction = Value;
    if (Value != nullptr)
        FreeNotification(Value);
    if (FIRecordSet != nullptr)
        FIRecordSet->SetTransaction(Value != nullptr ? Value->GetITransaction() : nullptr);
}

void TCustomDADataSet::SetUpdateTransaction(TDATransaction* Value)
{
    if (Value == FUpdateTransaction)
        return;
    if (FUpdateTransaction != nullptr)
        RemoveFreeNotification(FUpdateTransaction);
    FUpdateTransaction = Value;
    if (Value != nullptr)
        FreeNotification(Value);
}

TDATransaction* TCustomDADataSet::UsedTransaction() const
{
    TCustomDAConnection* C = UsedConnection();
    if (C == nullptr)
        return nullptr;
    if (C->IsMultipleTransactionsSupported() && FTransaction != nullptr)
        return FTransaction;
    return C->UsedTransaction();
}

TDATransaction* TCustomDADataSet::UsedUpdateTransaction() const
{
    TCustomDAConnection* C = UsedConnection();
    if (FUpdateTransaction != nullptr && C != nullptr && C->IsMultipleTransactionsSupported())
        return FUpdateTransaction;
    return UsedTransaction();
}

void TCustomDADataSet::BeginConnection(bool UseInternalConnect)
{
    TCustomDAConnection* C = UsedConnection();
    if (C == nullptr)
        DatabaseError(SConnectionNotDefined, this);
    if (!C->GetConnected() && !C->GetOptions()->GetAllowImplicitConnect())
        throw Exception(SConnectionNotConnected);
    if (UseInternalConnect)
        C->InternalConnect();
    else if (!C->GetConnected())
        C->Connect();
    try {
        const bool Register = FConnection == nullptr && FRegisteredAt != C;
        CheckIRecordSet();
        CheckDataSetService();
        if (C->IsMultipleTransactionsSupported()) {
            TDATransaction* T = UsedTransaction();
            if (T == nullptr)
                DatabaseError(STransactionNotAssigned, this);
            if (UseInternalConnect)
                T->GainTransaction();
            else if (!T->GetActive())
                T->StartTransaction();
            if (FIRecordSet != nullptr)
                FIRecordSet->SetTransaction(T->GetITransaction());
        }
        if (Register) {
            C->RegisterClient(this, [this](TObject* Sender, bool Connecting) { ConnectChange(Sender, Connecting); });
            FRegisteredAt = C;
        }
        if (FIRecordSet != nullptr && FICommand->GetConnection() != C->GetIConnection())
            FIRecordSet->SetConnection(C->GetIConnection());
    } catch (...) {
        if (UseInternalConnect)
            C->InternalDisconnect();
        throw;
    }
}

void TCustomDADataSet::EndConnection()
{
    TCustomDAConnection* C = UsedConnection();
    if (C == nullptr)
        return;
    if (C->IsMultipleTransactionsSupported())
        if (TDATransaction* T = UsedTransaction())
            T->ReleaseTransaction();
    C->InternalDisconnect();
}

void TCustomDADataSet::ConnectChange(TObject* Sender, bool Connecting)
{
    if (Connecting) {
        if (dynamic_cast<TCustomDAConnection*>(Sender) == nullptr && FIRecordSet != nullptr)
            if (TCustomDAConnection* C = UsedConnection())
                FIRecordSet->SetConnection(C->GetIConnection());
        return;
    }
    auto* C = dynamic_cast<TCustomDAConnection*>(Sender);
    if (C == nullptr)
        C = UsedConnection();
    // A closing connection has dropped every counted use already.
    if (C != nullptr && C->GetConnectCount() == 0) {
        FOpenUseHeld = false;
        FPrepareUseHeld = false;
        FExecUseHeld = false;
    }
    const bool KeepRows = (C != nullptr && C->GetOptions()->GetDisconnectedMode()) || FDisconnected;
    Disconnect(!KeepRows);
}

void TCustomDADataSet::Disconnect(bool NeedClose)
{
    if (NeedClose) {
        Close();
        UnPrepare();
        MarkFieldDefsOutOfDate();
    } else if (FIRecordSet != nullptr)
        FIRecordSet->Disconnect();
    if (FParams != nullptr)
        FParams->Disconnect();
}

void TCustomDADataSet::DisconnectForFailOver()
{
    if (FIRecordSet != nullptr)
        FIRecordSet->Disconnect();
}

void TCustomDADataSet::TransactionClosing()
{
    ConnectChange(UsedConnection(), false);
}

bool TCustomDADataSet::GetClientHasRowsToFetch()
{
    return GetActive() && !FFetchAll && FICommand != nullptr && FICommand->GetCursorState() != csFetched &&
           FICommand->GetCursorState() != csInactive;
}

void TCustomDADataSet::Notification(TComponent* AComponent, TOperation Operation)
{
    TMemDataSet::Notification(AComponent, Operation);
    if (Operation != opRemove)
        return;
    if (AComponent == FTransaction)
        FTransaction = nullptr;
    if (AComponent == FUpdateTransaction)
        FUpdateTransaction = nullptr;
    // [service] A freed update object leaves nothing behind.
    if (AComponent == FUpdateObject)
        FUpdateObject = nullptr;
    if (FEncryption && AComponent == FEncryption->GetEncryptor())
        FEncryption->SetEncryptor(nullptr);
}

// ---------------------------------------------------------------------------
// Settings

void TCustomDADataSet::SetFetchRows(Integer Value)
{
    if (Value == FFetchRows)
        return;
    CheckInactive();
    if (Value < 1 || Value > 65535)
        DatabaseError(SFetchRowsRange, this);
    FFetchRows = Value;
    if (FIRecordSet != nullptr)
        FIRecordSet->SetProp(propFetchRows, Variant(Value));
}

void TCustomDADataSet::SetFetchAll(bool Value)
{
    FFetchAll = Value;
    if (Value && FUniDirectional) {
        FUniDirectional = false;
        if (FIRecordSet != nullptr)
            FIRecordSet->SetProp(propUniDirectional, Variant(false));
    }
    if (FIRecordSet != nullptr)
        FIRecordSet->SetProp(propFetchAll, Variant(Value));
    if (Value && GetActive() && FIRecordSet != nullptr) {
        FIRecordSet->FetchAll();
        Resync({});
    }
}

void TCustomDADataSet::SetUniDirectional(bool Value)
{
    if (Value == FUniDirectional)
        return;
    CheckInactive();
    FUniDirectional = Value;
    if (FIRecordSet != nullptr)
        FIRecordSet->SetProp(propUniDirectional, Variant(Value));
    if (Value && FFetchAll) {
        FFetchAll = false;
        if (FIRecordSet != nullptr)
            FIRecordSet->SetProp(propFetchAll, Variant(false));
    }
}

void TCustomDADataSet::SetReadOnly(bool Value)
{
    if (Value == FReadOnly)
        return;
    FReadOnly = Value;
    if (FIRecordSet != nullptr)
        FIRecordSet->SetProp(propReadOnly, Variant(Value));
}

void TCustomDADataSet::SetAutoCommit(bool Value)
{
    FAutoCommit = Value;
    if (FICommand != nullptr)
        FICommand->SetProp(propAutoCommit, Variant(Value));
}

void TCustomDADataSet::SetRefreshOptions(const TRefreshOptions& Value)
{
    FRefreshOptions = Value;
    if (FIRecordSet != nullptr)
        FIRecordSet->SetProp(propRoAfterUpdate, Variant(Value.Contains(roAfterUpdate)));
}

void TCustomDADataSet::SetKeyFields(const String& Value)
{
    if (Value == FKeyFields)
        return;
    FKeyFields = Value;
    if (FIRecordSet != nullptr)
        FIRecordSet->SetProp(propKeyFields, Variant(Value));
}

void TCustomDADataSet::SetUpdatingTable(const String& Value)
{
    if (Value == FUpdatingTable)
        return;
    FUpdatingTable = Value;
    if (FIRecordSet != nullptr)
        FIRecordSet->SetProp(propUpdatingTable, Variant(Value));
    if (GetActive() && GetDataSetService() != nullptr)
        GetDataSetService()->MarkUpdateableFields();
    if (GetActive() && FIRecordSet != nullptr)
        ReadOnlyByUpdatingTable();
}

void TCustomDADataSet::ReadOnlyByUpdatingTable()
{
    // Only the columns of the table now written to may be edited; those of
    // the table written to before must stop being editable.
    if (!FReadOnly && FOptions->GetSetFieldsReadOnly()) {
        for (Integer I = 0; I < GetFieldCount(); ++I)
            if (TField* F = GetFields()[I]; F->GetFieldKind() == fkData)
                F->SetReadOnly(true);
        for (Integer I = 0; I < FIRecordSet->GetFields().GetCount(); ++I)
            FIRecordSet->GetFields()[I]->SetReadOnly(false);
        TFieldDescArray DataDescs;
        FIRecordSet->GetDataFieldDescs(DataDescs);
        for (Integer I = 0; I < GetFieldCount(); ++I) {
            TField* F = GetFields()[I];
            TFieldDesc* D = F->GetFieldKind() == fkData ? GetFieldDesc(F) : nullptr;
            while (D != nullptr && D->GetParentField() != nullptr)
                D = D->GetParentField();
            if (D != nullptr && std::find(DataDescs.begin(), DataDescs.end(), D) != DataDescs.end())
                F->SetReadOnly(false);
        }
    }
    if (TDADataSetService* S = GetDAService())
        S->InitUpdatingTable();
}

bool TCustomDADataSet::GetCanModify() const
{
    if (FReadOnly || !TMemDataSet::GetCanModify())
        return false;
    // [service] The service knows whether the changes can reach the server.
    TDADataSetService* S = GetDAService();
    return S == nullptr || S->CanModify();
}

bool TCustomDADataSet::GetIsQueryVirtual() const
{
    return FICommand != nullptr && FICommand->GetCommandType() == ctCursor;
}

bool TCustomDADataSet::UsesLocalMasterDetail() const
{
    return FOptions != nullptr && FOptions->GetLocalMasterDetail() && HasLocalMasterDetail();
}

TSQLInfo* TCustomDADataSet::GetSQLInfo() const
{
    return FICommand != nullptr ? FICommand->GetSQLInfo() : NoCommandSQLInfo();
}

String TCustomDADataSet::QuoteName(const String& Name) const
{
    TSQLInfo* Info = GetSQLInfo();
    if (!FOptions->GetQuoteNames() && !Info->QuotesNeeded(Name))
        return Name;
    return Info->Quote(Name);
}

TFieldTypeMapClass TCustomDADataSet::GetFieldTypeMapClass() const
{
    return FCommand != nullptr ? FCommand->GetFieldTypeMapClass() : TDAFieldTypeMap::ClassType();
}

namespace {

// "name(length,scale)" for the mapping error: the parts that are given.
String MappingTypeText(const String& Name, Integer Code, Integer Length, Integer Scale, bool ZeroIsGiven)
{
    if (Name.empty())
        return u"Unknown(" + IntToStr(Code) + u")";
    const bool hasLength = ZeroIsGiven ? Length != 0 : Length > 0;
    const bool hasScale = ZeroIsGiven ? Scale != 0 : Scale > 0;
    if (!hasLength && !hasScale)
        return Name;
    String text = Name + u"(" + IntToStr(Length);
    if (hasScale)
        text += u"," + IntToStr(Scale);
    return text + u")";
}

} // namespace

TFieldType TCustomDADataSet::GetFieldTypeAndSize(TFieldDesc* FieldDesc, Integer& Size, Integer& Scale,
                                                 Integer& Precision)
{
    auto* f = dynamic_cast<TCRFieldDesc*>(FieldDesc);
    if (f == nullptr || f->GetMapRule() == nullptr)
        return TMemDataSet::GetFieldTypeAndSize(FieldDesc, Size, Scale, Precision);
    if (TOnDemandConverter* conv = f->GetOnDemandConverter()) {
        const TFieldType ft = GetFieldType(conv->GetDestDataType());
        Size = GetFieldDefSize(ft, f->GetMapLength());
        Precision = f->GetMapLength();
        Scale = f->GetMapScale();
        return ft;
    }
    // A rule no converter serves: the field would show the column's bytes
    // under another type.
    if (!FDataTypeMap->GetIgnoreInvalidRules()) {
        const TCRMapRule* rule = f->GetMapRule();
        const TDBTypeInfo* source = DBTypeInfos().FindTypeInfo(f->GetDBType());
        const TFieldType target = GetFieldType(rule->GetDataType());
        const TFieldTypeInfo* targetInfo = FDataTypeMap->GetFieldTypeInfos()->FindTypeInfo(target);
        throw EUnsupportedDataTypeMapping(
            SUnsupportedDataTypeMapping,
            {MappingTypeText(source != nullptr ? source->GetName() : String(), f->GetDBType(), f->GetDBLength(),
                             f->GetDBScale(), true),
             MappingTypeText(targetInfo != nullptr ? targetInfo->GetName() : String(), static_cast<Integer>(target),
                             rule->GetFieldLength(), rule->GetFieldScale(), false)});
    }
    return TMemDataSet::GetFieldTypeAndSize(FieldDesc, Size, Scale, Precision);
}

TStream* TCustomDADataSet::CreateBlobStream(TField* Field, TBlobStreamMode Mode)
{
    const TFieldType ft = Field->GetDataType();
    const bool memo = ft == ftMemo || ft == ftFmtMemo || ft == ftOraClob || ft == ftWideMemo;
    const TCustomDAConnection* c = UsedConnection();
    if (memo && Mode != bmWrite && c != nullptr && c->GetConvertEOL())
        if (TBlob* blob = GetBlob(Field)) {
            // The conversion is how the value is shown, not an edit: it
            // leaves no rollback copy behind.
            const bool rollback = blob->GetRollbackEnabled();
            blob->SetRollbackEnabled(false);
            try {
                blob->AddCR();
            }
            catch (...) {
                blob->SetRollbackEnabled(rollback);
                throw;
            }
            blob->SetRollbackEnabled(rollback);
        }
    return TMemDataSet::CreateBlobStream(Field, Mode);
}

void TCustomDADataSet::SetStateFieldValue(TDataSetState State, TField* Field, const Variant& Value)
{
    auto* large = dynamic_cast<TLargeintField*>(Field);
    if (large == nullptr) {
        TMemDataSet::SetStateFieldValue(State, Field, Value);
        return;
    }
    if (large->GetFieldKind() != fkData)
        return;
    const TDataSetState saved = SetTempState(State);
    try {
        if (dbvar::IsNull(Value))
            large->Clear();
        else
            large->SetAsLargeInt(dbvar::ToInt64(Value));
    }
    catch (...) {
        RestoreState(saved);
        throw;
    }
    RestoreState(saved);
}

// ---------------------------------------------------------------------------
// Preparing

void TCustomDADataSet::SyncCommandSQL()
{
    // The final text depends on the filter, the master link and the
    // macros; the server command must run the current one.
    if (FCommand->GetSQL()->GetCount() == 0)
        return;
    FCommand->CheckICommand();
    if (FICommand == nullptr)
        return;
    // Mostly the same text, compared whole for every execution: as bytes,
    // not unit by unit.
    const String& Held = FICommand->GetUserSQL();
    const String Final = GetFinalSQL();
    if (Held.size() != Final.size() || std::memcmp(Held.data(), Final.data(), Held.size() * sizeof(Char)) != 0)
        FCommand->ScanParams();
}

void TCustomDADataSet::Prepare()
{
    if (FSmartFetchOptions->GetEnabled())
        DatabaseErrorFmt(SSmartFetchMode, {String(u"Prepare")}, this);
    if (GetPrepared() || GetActive())
        return;
    BeginConnection(true);
    try {
        SyncCommandSQL();
        if (IsMasterActive() && !FOptions->GetLocalMasterDetail())
            AssignMasterParams(FParams);
        Cardinal MessageID = 0;
        const bool Monitor = MonitorActive();
        if (Monitor)
            UsedConnection()->SQLMonitorClass()->SQLPrepare(this, GetFinalSQL(), FParams, MessageID, true);
        if (StartWaitProc)
            StartWaitProc();
        FCommand->WriteParams(false);
        FDataTypeMap->WriteToRules(FIRecordSet->GetDataTypeMap());
        TMemDataSet::Prepare();
        Variant Describe;
        if (FICommand->GetProp(propUseDescribeParams, Describe) && Describe.AsBoolean())
            FCommand->RebuildParamsFromDescribe();
        if (Monitor)
            UsedConnection()->SQLMonitorClass()->SQLPrepare(this, GetFinalSQL(), FParams, MessageID, false);
    } catch (...) {
        EndConnection();
        throw;
    }
    FPrepareUseHeld = true;
}

void TCustomDADataSet::UnPrepare()
{
    const bool Held = FPrepareUseHeld;
    FPrepareUseHeld = false;
    Cardinal MessageID = 0;
    const bool Monitor = Held && MonitorActive();
    if (Monitor)
        UsedConnection()->SQLMonitorClass()->SQLUnprepare(this, GetFinalSQL(), FParams, MessageID, true);
    try {
        TMemDataSet::UnPrepare();
    } catch (...) {
        if (Held)
            EndConnection();
        throw;
    }
    if (Held)
        EndConnection();
    if (FIRecordSet != nullptr && FIRecordSet->GetTablesInfo() != nullptr)
        FIRecordSet->GetTablesInfo()->Clear();
    if (Monitor)
        UsedConnection()->SQLMonitorClass()->SQLUnprepare(this, GetFinalSQL(), FParams, MessageID, false);
}

bool TCustomDADataSet::MonitorActive() const
{
    if (FLockDebug)
        return false;
    TCustomDAConnection* C = UsedConnection();
    return C != nullptr && (C->SQLMonitorClass()->HasMonitor() || FDebug);
}

// ---------------------------------------------------------------------------
// Opening

void TCustomDADataSet::SetActive(bool Value)
{
    TCustomDAConnection* C = UsedConnection();
    if (Value && FStreamedOpen && !IsDesigning() && C != nullptr && !C->GetOptions()->GetKeepDesignConnected())
        return;
    TMemDataSet::SetActive(Value);
}

void TCustomDADataSet::OpenCursor(bool InfoQuery)
{
    TCustomDAConnection* C = UsedConnection();
    if (C != nullptr)
        C->PushOperation(clOpen, C->IsFailOverAllowed());
    try {
        FOldKeyFields.clear();
        BeginConnection(true);
        // The open's own use: given back with the last row or the close.
        bool OwnUse = true;
        try {
            if (!GetActive()) {
                for (;;) {
                    DoBeforeOpenCursor(InfoQuery);
                    SyncCommandSQL();
                    if (!FOptions->GetLocalMasterDetail()) {
                        if (IsMasterActive())
                            AssignMasterParams(FParams);
                        else if (HasLocalMasterDetail())
                            if (TDADataSetService* S = GetDAService())
                                S->InitMasterParams(FParams);
                    }
                    // A separate count statement, when asked for and the
                    // rows are not all read at once anyway.
                    FRecordCount = 0;
                    if ((!FFetchAll || FNonBlocking) && FOptions->GetQueryRecCount())
                        if (TDADataSetService* S = GetDAService())
                            FRecordCount = S->GetRecCount();
                    if (!FNonBlocking && StartWaitProc)
                        StartWaitProc();
                    if (!(GetIsQuery() && !GetPrepared()))
                        DoBeforeExecute();
                    try {
                        FCommand->WriteParams(true);
                        FCommand->CheckSQL(1);
                        FDataTypeMap->WriteToRules(FIRecordSet->GetDataTypeMap());
                        if (!InfoQuery) {
                            FOpenUseHeld = true;
                            OwnUse = false;
                        }
                        TMemDataSet::OpenCursor(InfoQuery);
                    } catch (const EFailOver&) {
                        if (FOpenUseHeld) {
                            FOpenUseHeld = false;
                            OwnUse = true;
                        }
                        if (C == nullptr)
                            throw;
                        C->RestoreAfterFailOver();
                        continue;
                    }
                    break;
                }
                Variant OnOpen;
                Variant Rows;
                if (FICommand->GetProp(propRowsAffectedOnOpen, OnOpen) && OnOpen.AsBoolean() &&
                    FICommand->GetProp(propRowsAffected, Rows))
                    FRowsAffected = Rows.AsInteger();
                else
                    FRowsAffected = -1;
                DoAfterOpenCursor(InfoQuery);
            }
        } catch (...) {
            if (OwnUse)
                EndConnection();
            else if (FOpenUseHeld) {
                FOpenUseHeld = false;
                EndConnection();
            }
            throw;
        }
        if (OwnUse)
            EndConnection();
    } catch (...) {
        if (C != nullptr)
            C->PopOperation();
        throw;
    }
    if (C != nullptr)
        C->PopOperation();
}

void TCustomDADataSet::InternalOpen()
{
    if (FOptions->GetAutoPrepare())
        Prepare();
    Cardinal MessageID = 0;
    const bool Monitor = MonitorActive();
    if (Monitor)
        UsedConnection()->SQLMonitorClass()->SQLExecute(this, GetFinalSQL(), FParams, String(), MessageID, true);
    BeginConnection(true);
    try {
        TMemDataSet::InternalOpen();
    } catch (...) {
        EndConnection();
        throw;
    }
    EndConnection();
    if (Monitor)
        UsedConnection()->SQLMonitorClass()->SQLExecute(this, GetFinalSQL(), FParams, String(), MessageID, false);
    // With smart fetch a buffer's data may outlive its item's: a block
    // given back (always, without live blocks) frees the item's values, so
    // the buffers hold references of their own, live blocks or not.
    FNeedAddRef = FUniDirectional || FSmartFetchOptions->GetEnabled();
}

void TCustomDADataSet::DoAfterOpen()
{
    TMemDataSet::DoAfterOpen();
    // [service] Bind the generator to the new cursor.
    if (TDADataSetService* S = GetDAService())
        S->InitCursor();
    // Answered to a provider while the dataset is closed.
    FOldTableName = PSGetTableName();
}

void TCustomDADataSet::CloseCursor()
{
    // [service] The update statements were prepared for this cursor.
    if (TDADataSetUpdater* U = GetUpdater())
        U->CloseUpdateComponents();
    try {
        TMemDataSet::CloseCursor();
    } catch (...) {
        if (FOpenUseHeld) {
            FOpenUseHeld = false;
            EndConnection();
        }
        throw;
    }
    if (!GetPrepared())
        MarkFieldDefsOutOfDate();
    if (FOpenUseHeld) {
        FOpenUseHeld = false;
        EndConnection();
    }
}

void TCustomDADataSet::InternalClose()
{
    try {
        TMemDataSet::InternalClose();
    } catch (const EDAError& E) {
        // A lost connection must not keep the dataset open.
        if (!E.IsFatalError())
            throw;
    }
    if (!GetPrepared() && FIRecordSet != nullptr && FIRecordSet->GetTablesInfo() != nullptr)
        FIRecordSet->GetTablesInfo()->Clear();
}

void TCustomDADataSet::InternalRefresh()
{
    TCustomDAConnection* C = UsedConnection();
    if (C != nullptr)
        C->PushOperation(clRefresh, C->IsFailOverAllowed());
    try {
        BeginConnection(true);
        try {
            // The record to come back to, by key: positions do not survive
            // a new result.
            TKeyOfRecord Key;
            const bool HasKey = GetCurrentKey(Key);
            for (;;) {
                try {
                    TDADataSetService* S = GetDAService();
                    FRecordCount = S != nullptr && (!FFetchAll || FNonBlocking) && FOptions->GetQueryRecCount()
                                       ? S->GetRecCount()
                                       : 0;
                    Cardinal MessageID = 0;
                    const bool Monitor = MonitorActive();
                    if (Monitor)
                        C->SQLMonitorClass()->SQLExecute(this, GetFinalSQL(), FParams, u"Refresh", MessageID, true);
                    if (!FNonBlocking && StartWaitProc)
                        StartWaitProc();
                    DoBeforeExecute();
                    FCommand->WriteParams(true);
                    TMemDataSet::InternalRefresh();
                    if (Monitor)
                        C->SQLMonitorClass()->SQLExecute(this, GetFinalSQL(), FParams, u"Refresh", MessageID, false);
                } catch (const EFailOver&) {
                    if (C == nullptr)
                        throw;
                    C->RestoreAfterFailOver();
                    continue;
                }
                break;
            }
            FRowsAffected = -1;
            // The new result may have rows pending again.
            if (!FOpenUseHeld && FIRecordSet != nullptr && !FIRecordSet->CanDisconnect()) {
                BeginConnection(true);
                FOpenUseHeld = true;
            }
            if (!HasKey || !LocateByKey(Key))
                First();
        } catch (...) {
            EndConnection();
            throw;
        }
        EndConnection();
    } catch (...) {
        if (C != nullptr)
            C->PopOperation();
        throw;
    }
    if (C != nullptr)
        C->PopOperation();
}

void ReopenDataSetData(TMemDataSet& DataSet)
{
    TData* Data = DataSet.GetData();
    const Integer OldRecordSize = Data->GetRecordSize();
    try {
        Data->Reopen();
    } catch (const EFailOver&) {
        throw;
    } catch (const Exception&) {
        DataSet.Close();
        throw;
    }
    if (Data->GetRecordSize() != OldRecordSize) {
        DataSet.Close();
        DataSet.Open();
    }
}

void TCustomDADataSet::DataReopen() { ReopenDataSetData(*this); }

// ---------------------------------------------------------------------------
// Executing

void TCustomDADataSet::InternalExecute()
{
    FIRecordSet->ExecCommand();
}

void TCustomDADataSet::Execute()
{
    if (FSmartFetchOptions->GetEnabled())
        DatabaseErrorFmt(SSmartFetchMode, {String(u"Execute")}, this);
    TCustomDAConnection* C = UsedConnection();
    if (C != nullptr)
        C->PushOperation(clExecute, true);
    try {
        if (!Executing()) {
            BeginConnection(true);
            FExecUseHeld = true;
            auto ReleaseUse = [this] {
                if (FExecUseHeld) {
                    FExecUseHeld = false;
                    EndConnection();
                }
            };
            try {
                if (GetActive())
                    Close();
                for (;;) {
                    try {
                        if (!FNonBlocking && StartWaitProc)
                            StartWaitProc();
                        if (FOptions->GetAutoPrepare())
                            Prepare();
                        SyncCommandSQL();
                        if (GetIsQuery()) {
                            Open();
                            ReleaseUse();
                        } else {
                            DoBeforeExecute();
                            if (!FOptions->GetLocalMasterDetail() && IsMasterActive())
                                AssignMasterParams(FParams);
                            FCommand->WriteParams(true);
                            FCommand->CheckSQL(1);
                            Cardinal MessageID = 0;
                            const bool Monitor = MonitorActive();
                            if (Monitor)
                                UsedConnection()->SQLMonitorClass()->SQLExecute(this, GetFinalSQL(), FParams,
                                                                                String(), MessageID, true);
                            const bool SavedLock = FLockDebug;
                            FLockDebug = true;
                            try {
                                InternalExecute();
                                if (GetIsQuery()) {
                                    FLockDebug = SavedLock;
                                    Open();
                                    ReleaseUse();
                                }
                            } catch (...) {
                                FLockDebug = SavedLock;
                                throw;
                            }
                            FLockDebug = SavedLock;
                            if (Monitor)
                                UsedConnection()->SQLMonitorClass()->SQLExecute(this, GetFinalSQL(), FParams,
                                                                                String(), MessageID, false);
                        }
                    } catch (const EFailOver& E) {
                        if (C == nullptr || E.GetConnLostCause() != clExecute)
                            throw;
                        C->RestoreAfterFailOver();
                        continue;
                    }
                    break;
                }
            } catch (...) {
                ReleaseUse();
                throw;
            }
        }
    } catch (...) {
        if (C != nullptr)
            C->PopOperation();
        throw;
    }
    if (C != nullptr)
        C->PopOperation();
}

void TCustomDADataSet::DoBeforeExecute()
{
    if (BeforeExecute)
        BeforeExecute(this);
}

void TCustomDADataSet::DoAfterExecute(bool Result)
{
    TCustomDAConnection* C = UsedConnection();
    const bool IsQuery = GetIsQuery();
    if (Result) {
        FCommand->ReadParams();
        Variant Rows;
        if (FICommand != nullptr && FICommand->GetProp(propRowsAffected, Rows))
            FRowsAffected = Rows.AsInteger();
        Variant Id;
        if (!IsQuery && C != nullptr && C->GetIConnection() != nullptr &&
            C->GetIConnection()->GetProp(propLastInsertId, Id) && !Id.IsEmpty() && !Id.IsNull())
            FLastInsertId = Id.AsInt64();
    }
    if (FNonBlocking) {
        EnableControls();
        if (StopWaitProc)
            StopWaitProc();
    }
    if (!IsQuery && C != nullptr) {
        const bool AutoCommitNeeded = C->GetAutoCommit() && FAutoCommit;
        if (C->GetOptions()->GetDisconnectedMode() && C->GetConnected())
            C->DetectInTransaction(!AutoCommitNeeded);
        if (C->IsMultipleTransactionsSupported())
            if (TDATransaction* T = UsedTransaction())
                T->AutoCommitTransaction(AutoCommitNeeded);
    }
    if ((!Result || !IsQuery) && FExecUseHeld) {
        FExecUseHeld = false;
        EndConnection();
    }
    if (!IsQuery && AfterExecute)
        AfterExecute(this, Result);
}

void TCustomDADataSet::DoAfterExecFetch(bool Result)
{
    if (Result)
        FCommand->ReadParams();
    if (FNonBlocking) {
        if (!Result)
            Close();
        else if (GetState() != dsInactive)
            Resync({});
    }
    if (!(Result && FFetchAll) && StopWaitProc)
        StopWaitProc();
    if (FNonBlocking)
        EnableControls();
    if (!Result && FOpenUseHeld) {
        FOpenUseHeld = false;
        EndConnection();
    }
    if (AfterExecute)
        AfterExecute(this, Result);
}

void TCustomDADataSet::DoAfterFetchAll(bool /*Result*/)
{
    if (FNonBlocking) {
        if (StopWaitProc)
            StopWaitProc();
        if (!Trim(GetIndexFieldNames()).empty())
            Resync({});
    }
}

bool TCustomDADataSet::Executing() const
{
    Variant V;
    return FICommand != nullptr && FICommand->GetProp(propExecuting, V) && V.AsBoolean();
}

bool TCustomDADataSet::Fetching() const
{
    if (FICommand == nullptr)
        return false;
    TCursorState S = FICommand->GetCursorState();
    return S == csFetching || S == csFetchingAll;
}

bool TCustomDADataSet::FetchingAll() const
{
    return FICommand != nullptr && FICommand->GetCursorState() == csFetchingAll;
}

bool TCustomDADataSet::Fetched() const
{
    if (FICommand == nullptr)
        return false;
    TCursorState S = FICommand->GetCursorState();
    return S == csFetched || (GetActive() && S == csInactive);
}

void TCustomDADataSet::BreakExec()
{
    if (FIRecordSet != nullptr) {
        FICommand->BreakExec();
        FIRecordSet->BreakFetch();
    }
}

bool TCustomDADataSet::PSUpdateRecord(TUpdateKind UpdateKind, TDataSet* Delta)
{
    if (OnUpdateRecord) {
        TUpdateAction Action = uaFail;
        OnUpdateRecord(Delta, UpdateKind, Action);
        return Action == uaApplied;
    }
    if (Delta == nullptr)
        return false;
    CheckDataSetService();
    TDADataSetUpdater* U = GetUpdater();
    return U != nullptr && U->PerformProviderUpdate(UpdateKind, Delta);
}

bool TCustomDADataSet::OpenNext()
{
    CheckDataSetService();
    TDADataSetService* S = GetDAService();
    if (S == nullptr)
        DatabaseError(SNotSupported, this);
    return S->OpenNext();
}

// ---------------------------------------------------------------------------
// Fetching

void TCustomDADataSet::DoBeforeFetch(bool& Cancel)
{
    if (!FNonBlocking && StartWaitProc)
        StartWaitProc();
    if (BeforeFetch)
        BeforeFetch(this, Cancel);
    FFetchCanceled = Cancel;
}

void TCustomDADataSet::DoAfterFetch()
{
    if (AfterFetch && (!FFetchAll || (FICommand != nullptr && FICommand->GetCursorState() == csFetched)))
        AfterFetch(this);
    if (FOpenUseHeld && FIRecordSet != nullptr && FIRecordSet->CanDisconnect()) {
        FOpenUseHeld = false;
        EndConnection();
    }
}

void TCustomDADataSet::DoAfterScroll()
{
    if (FFetchCanceled) {
        FFetchCanceled = false;
        Resync({});
    }
    TMemDataSet::DoAfterScroll();
}

// A forward-only or live-block store lets go of records that scrolled out
// of the window at once, so that memory does not grow with the result: the
// buffer that left sits in the spare slot after the window.
bool TCustomDADataSet::GetNextRecord()
{
    const bool Ok = TMemDataSet::GetNextRecord();
    if (Ok && (FUniDirectional || (FSmartFetchOptions->GetEnabled() && FSmartFetchOptions->GetLiveBlock())))
        FreeRefRecBuf(GetBuffer(GetBufferCount()), true);
    return Ok;
}

bool TCustomDADataSet::GetPriorRecord()
{
    const bool Ok = TMemDataSet::GetPriorRecord();
    if (Ok && FSmartFetchOptions->GetEnabled() && FSmartFetchOptions->GetLiveBlock())
        FreeRefRecBuf(GetBuffer(GetBufferCount()), true);
    return Ok;
}

int TCustomDADataSet::GetRecordCount() const
{
    const int Count = TMemDataSet::GetRecordCount();
    if (FIRecordSet != nullptr && !Fetched() && FOptions->GetQueryRecCount() && FRecordCount != 0)
        return Count + (FRecordCount - FIRecordSet->GetRecordCount());
    return Count;
}

// ---------------------------------------------------------------------------
// Master/detail

bool TCustomDADataSet::AssignMasterParams(TDAParams* Params)
{
    if (FOptions->GetLocalMasterDetail())
        return false;
    TDataSource* Source = GetMasterSource();
    TDataSet* Master = Source != nullptr ? Source->GetDataSet() : nullptr;
    if (Master == nullptr || !Master->GetActive())
        return false;
    bool Changed = false;
    TSQLInfo* Info = GetSQLInfo();
    for (Integer I = 0; I < Params->GetCount(); ++I) {
        TDAParam* P = Params->GetItem(I);
        TField* Field = Master->FindField(Info->UnQuote(P->GetName()));
        if (Field == nullptr)
            continue;
        const String Name = P->GetName();
        if (P->IsBlobDataType(Field->GetDataType())) {
            P->AssignField(Field);
            Changed = true;
        } else {
            const Variant Old = P->GetValue();
            if (!(Old.IsEmpty() && Field->GetIsNull())) {
                P->AssignField(Field);
                if (!GetActive() || Old.IsEmpty() || !VarEqual(Old, P->GetValue()))
                    Changed = true;
            }
        }
        // The parameter keeps the name the statement uses.
        P->SetName(Name);
        P->SetParamType(ptInput);
    }
    return Changed;
}

void TCustomDADataSet::RefreshDetail()
{
    if (FOptions->GetLocalMasterDetail()) {
        TMemDataSet::RefreshDetail();
        return;
    }
    if (GetDetailRefreshTimer() != nullptr)
        GetDetailRefreshTimer()->SetEnabled(false);
    if (GetActive() && AssignMasterParams(FParams))
        Refresh();
}

void TCustomDADataSet::MasterLinkChanged()
{
    const bool WasActive = GetActive();
    Close();
    UnPrepare();
    FCommand->ScanParams();
    UnPrepare();
    if (WasActive)
        Open();
}

// ---------------------------------------------------------------------------
// Cursor, quick open, procedure calls

TCRCursor* TCustomDADataSet::GetCursor() const
{
    return FICommand != nullptr ? FICommand->GetCursor() : nullptr;
}

void TCustomDADataSet::SetCursor(TCRCursor* Value)
{
    if (Value == GetCursor())
        return;
    CheckConnection();
    Close();
    UnPrepare();
    MarkFieldDefsOutOfDate();
    CheckIRecordSet();
    FICommand->SetCursor(Value);
    FICommand->SetCommandType(ctCursor);
}

void TCustomDADataSet::QuickOpen(TQuickOpenInfo& Info, bool Refresh)
{
    Info.OldActive = GetActive();
    Info.OldDebug = FDebug;
    Info.OldFetchAll = FFetchAll;
    Info.OldFetchRows = FFetchRows;
    if (!Refresh && GetActive())
        return;
    FDebug = false;
    SetFetchAll(false);
    Close();
    SetFetchRows(1);
    try {
        Execute();
    } catch (const Exception&) {
        Restore(Info, true);
    }
}

void TCustomDADataSet::Restore(const TQuickOpenInfo& Info, bool RestoreActive)
{
    FDebug = Info.OldDebug;
    SetFetchAll(Info.OldFetchAll);
    if (!RestoreActive)
        return;
    if (FFetchRows != Info.OldFetchRows) {
        Close();
        SetFetchRows(Info.OldFetchRows);
    }
    SetActive(Info.OldActive);
}

void TCustomDADataSet::InternalCreateProcCall(const String& Name, bool NeedDescribe, bool IsQuery)
{
    FCommand->InternalCreateProcCall(Name, NeedDescribe, IsQuery);
}

// ---------------------------------------------------------------------------
// Field services

TField* TCustomDADataSet::GetField(const TFieldDesc* FieldDesc) const
{
    for (Integer I = 0; I < GetFields().GetCount(); ++I)
        if (GetFields()[I]->GetFieldNo() == FieldDesc->GetFieldNo())
            return GetFields()[I];
    return nullptr;
}

namespace {

TFieldDesc* FindDesc(TData* Data, const String& FieldName)
{
    if (Data == nullptr)
        throw Exception(SFieldNotFound, {FieldName});
    TFieldDesc* Desc = Data->GetFields().FindField(FieldName);
    if (Desc == nullptr)
        throw Exception(SFieldNotFound, {FieldName});
    return Desc;
}

bool HasPrecision(Word DataType)
{
    return DataType == dtInt32 || DataType == dtFloat || DataType == dtInt64 || DataType == dtBCD ||
           DataType == dtFMTBCD || DataType == dtSingle;
}

} // namespace

Integer TCustomDADataSet::GetDataType(const String& FieldName) const
{
    return FindDesc(Data, FieldName)->GetDataType();
}

Integer TCustomDADataSet::GetFieldPrecision(const String& FieldName) const
{
    TFieldDesc* Desc = FindDesc(Data, FieldName);
    return HasPrecision(Desc->GetDataType()) ? Desc->GetLength() : 0;
}

Integer TCustomDADataSet::GetFieldScale(const String& FieldName) const
{
    TFieldDesc* Desc = FindDesc(Data, FieldName);
    return HasPrecision(Desc->GetDataType()) ? Desc->GetScale() : 0;
}

TSharedObject* TCustomDADataSet::GetFieldObject(const String& FieldName) const
{
    TFieldDesc* Desc = FindDesc(Data, FieldName);
    if (!Desc->GetIsComplex())
        throw Exception(SFieldNotBlob);
    TRecordBuffer RecBuf = nullptr;
    if (!GetActiveRecBuf(RecBuf))
        return nullptr;
    return Data->GetObject(Desc, RecBuf);
}

// ---------------------------------------------------------------------------
// Components

void TCustomDADataSet::AssignTo(TPersistent* Dest) const
{
    TMemDataSet::AssignTo(Dest);
    auto* D = dynamic_cast<TCustomDADataSet*>(Dest);
    if (D == nullptr)
        return;
    D->SetConnection(FConnection);
    D->SetTransaction(FTransaction);
    D->SetUpdateTransaction(FUpdateTransaction);
    D->SetParamCheck(GetParamCheck());
    D->SetSQL(GetSQL());
    for (Integer K = 0; K < StatementTypeCount; ++K)
        if (FUpdateSQL[K] && D->FUpdateSQL[K])
            D->SetUpdateSQL(static_cast<TStatementType>(K), FUpdateSQL[K].get());
    D->SetFilterSQL(FFilterSQL);
    D->SetMacros(FMacros);
    D->SetParams(FParams);
    D->FDebug = FDebug;
    D->SetFetchRows(FFetchRows);
    D->SetUniDirectional(FUniDirectional);
    D->SetAutoCommit(FAutoCommit);
    D->SetRefreshOptions(FRefreshOptions);
    D->SetUpdatingTable(FUpdatingTable);
    D->SetKeyFields(FKeyFields);
    D->FLockMode = FLockMode;
    D->FDMLRefresh = FDMLRefresh;
    D->FOptions->Assign(FOptions.get());
    D->FDataTypeMap->Assign(FDataTypeMap.get());
    D->FSmartFetchOptions->Assign(FSmartFetchOptions.get());
    D->FEncryption->Assign(FEncryption.get());
    D->FWhereConditions->Assign(FWhereConditions.get());
    D->FCommand->SetStoredProcName(FCommand->GetStoredProcName());
    D->FCommand->SetStoredProcIsQuery(FCommand->GetStoredProcIsQuery());
}

void TCustomDADataSet::DefineProperties(TFiler* Filer)
{
    TMemDataSet::DefineProperties(Filer);
    auto* Ancestor = dynamic_cast<TCustomDADataSet*>(Filer->GetAncestor());
    TCustomDASQL* Cmd = FCommand;
    const bool WriteParamsData =
        Ancestor != nullptr ? !FParams->IsEqual(Ancestor->FParams) : FParams->GetCount() > 0;
    const bool WriteMacroData =
        Ancestor != nullptr ? !FMacros->IsEqual(Ancestor->FMacros) : FMacros->GetCount() > 0;
    Filer->DefineProperty(
        u"ParamData", [this](TReader* R) { R->ReadCollection(FParams); },
        [this](TWriter* W) { W->WriteCollection(FParams); }, WriteParamsData);
    Filer->DefineProperty(
        u"MacroData", [this](TReader* R) { R->ReadCollection(FMacros); },
        [this](TWriter* W) { W->WriteCollection(FMacros); }, WriteMacroData);
    Filer->DefineProperty(
        u"CommandStoredProcName", [Cmd](TReader* R) { Cmd->SetStoredProcName(R->ReadString()); },
        [Cmd](TWriter* W) { W->WriteString(Cmd->GetStoredProcName()); }, !Cmd->GetStoredProcName().empty());
    Filer->DefineProperty(
        u"StoredProcIsQuery", [Cmd](TReader* R) { Cmd->SetStoredProcIsQuery(R->ReadBoolean()); },
        [Cmd](TWriter* W) { W->WriteBoolean(Cmd->GetStoredProcIsQuery()); }, Cmd->GetStoredProcIsQuery());
    Filer->DefineProperty(
        u"Conditions", [this](TReader* R) { R->ReadCollection(FWhereConditions.get()); },
        [this](TWriter* W) { W->WriteCollection(FWhereConditions.get()); }, FWhereConditions->GetCount() > 0);
}

void TCustomDADataSet::Loaded()
{
    FStreamedOpen = true;
    try {
        TMemDataSet::Loaded();
    } catch (...) {
        FStreamedOpen = false;
        throw;
    }
    FStreamedOpen = false;
    FDesignCreate = false;
}
