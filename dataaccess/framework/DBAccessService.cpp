// The dataset service of the SQL dataset, the SQL generator's window onto
// the dataset, and the dataset's editing steps that hand their server work
// to the updater (edit, delete, cancel, record refresh, locks, applying
// cached updates). The updater itself is in DBAccessUpdater.cpp.
#include "framework/DBAccessService.h"

#include "rtl/ScopeExit.h"
#include "rtl/StrUtils.h"
#include "store/CRXml.h"

#include <cassert>
#include <typeinfo>

// ===========================================================================
// TDASQLGeneratorService

void TDASQLGeneratorService::RaiseError(const String& Message) { DatabaseError(Message); }

void* TDASQLGeneratorService::GetOldRecBuf() { return FDataSet->GetOldValueRecBuf(); }

void* TDASQLGeneratorService::GetNewRecBuf() { return FDataSet->GetNewValueRecBuf(); }

bool TDASQLGeneratorService::BlobFieldModified(TCRFieldDesc* FieldDesc)
{
    auto* F = dynamic_cast<TBlobField*>(FDataSet->GetField(FieldDesc));
    return F != nullptr && F->GetModified();
}

TCRCommand* TDASQLGeneratorService::GetUpdateCommand()
{
    TDADataSetUpdater* U = FDataSet->GetUpdater();
    return U != nullptr && U->GetUpdateQuery() != nullptr ? TDBAccessUtils::GetICommand(U->GetUpdateQuery())
                                                          : nullptr;
}

String TDASQLGeneratorService::GetDBKeyList(const String& TableName, const String& IndexName)
{
    TDADataSetService* S = FDataSet->GetDAService();
    return S != nullptr ? S->GetDBKeyList(TableName, IndexName) : String();
}

bool TDASQLGeneratorService::ParamExists(const String& ParamName)
{
    return FDataSet->FindParam(ParamName) != nullptr;
}

String TDASQLGeneratorService::BaseSQL() { return FDataSet->GetBaseSQL(); }
String TDASQLGeneratorService::FinalSQL() { return FDataSet->GetFinalSQL(); }
String TDASQLGeneratorService::FilterSQL() { return FDataSet->GetFilterSQL(); }

// ===========================================================================
// TDADataSetService

TDADataSetService::TDADataSetService(TMemDataSet* AOwner)
    : TDataSetService(AOwner), FDataSet(static_cast<TCustomDADataSet*>(AOwner))
{
    assert(dynamic_cast<TCustomDADataSet*>(AOwner) != nullptr);
    CreateSQLGenerator();
}

TDADataSetService::~TDADataSetService()
{
    // The service dies with the dataset's memory layer, after the SQL
    // dataset part is gone: the dataset must not be touched here.
    FUpdater = nullptr;
}

void TDADataSetService::CreateDataSetUpdater() { SetDataSetUpdater(new TDADataSetUpdater(this)); }

void TDADataSetService::SetDataSetUpdater(TDataSetUpdater* Value)
{
    TDataSetService::SetDataSetUpdater(Value);
    FUpdater = dynamic_cast<TDADataSetUpdater*>(Value);
    if (FUpdater != nullptr)
        FUpdater->SetCheckMode(FDataSet->GetCheckMode());
}

bool TDADataSetService::SetProp(Integer Prop, const Variant& Value)
{
    if (Prop == propKeySequence) {
        FSQLGenerator->SetKeySequence(Value.AsString());
        return true;
    }
    return TDataSetService::SetProp(Prop, Value);
}

bool TDADataSetService::GetProp(Integer Prop, Variant& Value)
{
    if (Prop == propKeySequence) {
        Value = Variant(FSQLGenerator->GetKeySequence());
        return true;
    }
    return TDataSetService::GetProp(Prop, Value);
}

void TDADataSetService::CreateSQLGenerator()
{
    TCustomDADataSet* D = FDataSet;
    SetSQLGenerator(new TDASQLGenerator([D] {
        auto S = std::make_unique<TDASQLGeneratorService>();
        S->SetDataSet(D);
        return std::unique_ptr<TSQLGeneratorService>(std::move(S));
    }));
}

void TDADataSetService::SetSQLGenerator(TDASQLGenerator* Value)
{
    std::unique_ptr<TDASQLGenerator> Owned(Value);
    TCRRecordSet* R = FDataSet->GetIRecordSet();
    if (R != nullptr && R->GetSQLGenerator() == FSQLGenerator.get())
        R->SetSQLGenerator(nullptr);
    FSQLGenerator = std::move(Owned);
    if (!FSQLGenerator)
        return;
    if (auto* S = dynamic_cast<TDASQLGeneratorService*>(FSQLGenerator->GetService()))
        S->SetDataSet(FDataSet);
    if (R != nullptr) {
        R->SetSQLGenerator(FSQLGenerator.get());
        FSQLGenerator->SetIRecordSet(R);
    }
    FSQLGenerator->SetDesignMode(FDataSet->GetComponentState().Contains(csDesigning));
    FSQLGenerator->SetDMLRefresh(FDataSet->GetDMLRefresh());
}

void TDADataSetService::InitCursor()
{
    TCRRecordSet* R = FDataSet->GetIRecordSet();
    if (R != nullptr) {
        R->SetSQLGenerator(FSQLGenerator.get());
        FSQLGenerator->SetIRecordSet(R);
    }
    FSQLGenerator->SetDMLRefresh(FDataSet->GetDMLRefresh());
    InitUpdatingTable();
    const bool Origins = FDataSet->GetOptions()->GetFieldsOrigin();
    // A record set's descriptors are mostly of one class: the class found
    // to be a server descriptor once is known to be one for the others, and
    // the cast's walk through the class tree runs for the first only.
    const std::type_info* KnownServerDesc = nullptr;
    for (Integer i = 0; i < FDataSet->GetFieldCount(); ++i) {
        TField* F = FDataSet->GetFields()[i];
        if (F->GetFieldKind() != fkData)
            continue;
        TFieldDesc* Desc = FDataSet->GetFieldDesc(F);
        TCRFieldDesc* FD = nullptr;
        if (Desc != nullptr && KnownServerDesc != nullptr && typeid(*Desc) == *KnownServerDesc)
            FD = static_cast<TCRFieldDesc*>(Desc);
        else if ((FD = dynamic_cast<TCRFieldDesc*>(Desc)) != nullptr)
            KnownServerDesc = &typeid(*Desc);
        if (FD == nullptr)
            continue;
        if (Origins)
            SetFieldOrigin(F, FD);
        if (FD->GetIsAutoIncrement())
            F->SetAutoGenerateValue(arAutoInc);
    }
    if (FDataSet->GetDefaultFields())
        for (const String& Name : GetHiddenFields())
            if (TField* F = FDataSet->FindField(Name)) {
                F->SetVisible(false);
                F->SetReadOnly(true);
            }
    // A key filled from a sequence need not be given by the user.
    if (!Trim(FSQLGenerator->GetKeySequence()).empty() && R != nullptr)
        if (TCRFieldDesc* K = R->GetKeyGeneratorField())
            if (TField* F = FDataSet->GetField(K))
                F->SetRequired(false);
}

void TDADataSetService::InitUpdatingTable()
{
    // Remembered now, while the record set can say which fields are key.
    TCRRecordSet* R = FDataSet->GetIRecordSet();
    if (R != nullptr && R->GetTablesInfo() != nullptr && R->GetTablesInfo()->GetCount() > 0)
        FDataSet->FOldKeyFields = FDataSet->GetProviderKeyFields();
    if (FDataSet->GetOptions()->GetDefaultValues())
        FillDefaultExpressions();
}

void TDADataSetService::SetFieldOrigin(TField* Field, TCRFieldDesc* FieldDesc)
{
    TCRTableInfo* T = FieldDesc->GetTableInfo();
    if (T == nullptr) {
        Field->SetOrigin(FieldDesc->GetActualName());
        return;
    }
    Field->SetOrigin(FDataSet->GetSQLInfo()->NormalizeName(T->GetTableName(), false, true) + u"." +
                     FieldDesc->GetActualName());
}

void TDADataSetService::FillDefaultExpressions()
{
    for (Integer i = 0; i < FDataSet->GetFieldCount(); ++i) {
        TField* F = FDataSet->GetFields()[i];
        if (F->GetFieldKind() != fkData)
            continue;
        if (auto* FD = dynamic_cast<TCRFieldDesc*>(FDataSet->GetFieldDesc(F)))
            F->SetDefaultExpression(FD->GetDefaultExpr());
    }
}

void TDADataSetService::WriteFieldXMLAttributes(TField* Field, TFieldDesc* FieldDesc, XmlTextWriter& Writer,
                                                const String& Alias)
{
    TDataSetService::WriteFieldXMLAttributes(Field, FieldDesc, Writer, Alias);
    auto* FD = dynamic_cast<TCRFieldDesc*>(FieldDesc);
    if (FD != nullptr && FD->GetTableInfo() != nullptr && !FD->GetTableInfo()->GetTableName().empty())
        Writer.WriteAttributeString(u"rs:basetable", FD->GetTableInfo()->GetTableName());
}

bool TDADataSetService::CanModify()
{
    TCustomDADataSet* D = FDataSet;
    if (D->GetReadOnly() || D->GetUniDirectional())
        return false;
    if (D->GetLocalUpdate() || (D->GetCachedUpdates() && D->OnUpdateRecord) || D->GetUpdateObject() != nullptr)
        return true;
    // The base framework writes through generated or user statements, so a
    // dataset with an updating table or its own statement texts can apply
    // changes as well.
    TCRRecordSet* R = D->GetIRecordSet();
    if (R != nullptr && R->GetUpdatingTableInfo() != nullptr)
        return true;
    for (TStatementType K : {stInsert, stUpdate, stDelete})
        if (TStrings* SQL = D->GetUpdateSQL(K); SQL != nullptr && !Trim(SQL->GetText()).empty())
            return true;
    return false;
}

String TDADataSetService::GetDBKeyList(const String& TableName, const String& IndexName)
{
    FDataSet->BeginConnection(true);
    ScopeExit End{[this] { FDataSet->EndConnection(); }};
    TSQLObjectInfo Info;
    FDataSet->GetSQLInfo()->SplitObjectName(TableName, Info);
    if (Info.Schema.empty())
        Info.Schema = GetCurrentSchema();
    TDAMetaData Meta(nullptr);
    Meta.SetConnection(FDataSet->UsedConnection());
    Meta.SetTransaction(FDataSet->UsedTransaction());
    Meta.SetMetaDataKind(u"indexcolumns");
    Meta.GetRestrictions()->SetText(u"table_catalog=" + Info.Catalog + u"\r\ntable_schema=" + Info.Schema +
                                    u"\r\ntable_name=" + Info.Name + u"\r\nindex_name=" + IndexName +
                                    u"\r\nunique=1");
    Meta.Open();
    // The columns of the first index listed, in its order.
    String Result, Index, Schema;
    for (bool First = true; !Meta.GetEof(); Meta.Next(), First = false) {
        const String RowIndex = Meta.FieldByName(u"INDEX_NAME")->GetAsString();
        const String RowSchema = Meta.FieldByName(u"INDEX_SCHEMA")->GetAsString();
        if (!First && (RowIndex != Index || RowSchema != Schema))
            break;
        Index = RowIndex;
        Schema = RowSchema;
        Result += (Result.empty() ? String() : u";") + Meta.FieldByName(u"COLUMN_NAME")->GetAsString();
    }
    Meta.Close();
    return Result;
}

bool TDADataSetService::OpenNext()
{
    DatabaseError(u"Operation is not supported by the database");
}

TCRFieldDesc* TDADataSetService::GetIdentityField() const
{
    TCRRecordSet* R = FDataSet->GetIRecordSet();
    return R != nullptr ? R->GetIdentityField() : nullptr;
}

// ===========================================================================
// Dataset editing steps

TDataSetServiceClass TCustomDADataSet::GetDataSetServiceClass() const
{
    return [](TMemDataSet* DataSet) -> TDataSetService* { return new TDADataSetService(DataSet); };
}

TDADataSetService* TCustomDADataSet::GetDAService() const
{
    // Asked at every open, close, delete and edit check: the service class
    // last found to be an SQL dataset's service is known to be one, and the
    // cast's walk through the class tree runs only for another class.
    static thread_local const std::type_info* KnownDAService = nullptr;
    TDataSetService* S = GetDataSetService();
    if (S == nullptr)
        return nullptr;
    if (KnownDAService != nullptr && typeid(*S) == *KnownDAService)
        return static_cast<TDADataSetService*>(S);
    auto* DA = dynamic_cast<TDADataSetService*>(S);
    if (DA != nullptr)
        KnownDAService = &typeid(*S);
    return DA;
}

TDADataSetUpdater* TCustomDADataSet::GetUpdater() const
{
    TDADataSetService* S = GetDAService();
    return S != nullptr ? S->GetDAUpdater() : nullptr;
}

void TCustomDADataSet::InternalEdit()
{
    // Before the updater refreshes or locks anything by the record's key.
    CheckActiveRowThere(true);
    if (TDADataSetUpdater* U = GetUpdater())
        U->PrepareEdit();
    TMemDataSet::InternalEdit();
}

void TCustomDADataSet::InternalDelete()
{
    CheckActiveRowThere(false);
    if (TDADataSetUpdater* U = GetUpdater())
        U->PrepareDelete();
    TMemDataSet::InternalDelete();
}

void TCustomDADataSet::InternalCancel()
{
    TDADataSetUpdater* U = GetUpdater();
    ScopeExit Always{[this] { TMemDataSet::InternalCancel(); }};
    if (U != nullptr)
        U->PrepareCancel();
}

void TCustomDADataSet::RefreshRecord()
{
    CheckActive();
    switch (GetState()) {
    case dsEdit:
        Cancel();
        break;
    case dsInsert:
        Cancel();
        return;
    case dsSetKey:
        Post();
        break;
    default:
        break;
    }
    if (GetRecordCount() == 0 || GetBookmarkFlag(ActiveBuffer()) != bfCurrent)
        return;
    CheckActiveRowThere(false);
    UpdateCursorPos();
    CheckDataSetService();
    GetUpdater()->RefreshRecord();
    if (FRowsAffected == 0) {
        if (FOptions->GetRemoveOnRefresh())
            if (auto* M = dynamic_cast<TMemData*>(Data))
                M->RemoveRecord();
        Resync({});
    } else if (FRowsAffected > 0)
        Resync({});
}

void TCustomDADataSet::RefreshQuick(bool CheckDeleted)
{
    CheckActive();
    CheckDataSetService();
    GetUpdater()->PerformRefreshQuick(CheckDeleted);
}

void TCustomDADataSet::Lock()
{
    CheckActive();
    CheckDataSetService();
    GetUpdater()->LockRecord();
}

void TCustomDADataSet::UnLock()
{
    CheckActive();
    CheckDataSetService();
    GetUpdater()->UnLockRecord();
}

void TCustomDADataSet::ApplyUpdates(const TUpdateRecKinds& UpdateRecKinds)
{
    CheckActive();
    TCustomDAConnection* C = UsedConnection();
    if (C == nullptr)
        DatabaseError(u"Connection is not defined");
    TDATransaction* T = UsedUpdateTransaction();
    const bool AllowFailOver = C->IsFailOverAllowed() && (!FAutoCommit || C->IsMultipleTransactionsSupported());
    C->PushOperation(clApply, AllowFailOver);
    ScopeExit Pop{[C] { C->PopOperation(); }};
    for (;;) {
        bool StartedHere = false;
        // A transaction this apply started must not stay open with half of
        // the changes in it, whatever ends the attempt.
        const auto RollbackStartedHere = [&StartedHere, T] {
            if (StartedHere && T != nullptr && T->GetActive()) {
                try {
                    T->Rollback();
                } catch (...) {
                }
            }
        };
        try {
            const bool SavedAutoCommit = FAutoCommit;
            const bool Explicit =
                C->IsMultipleTransactionsSupported() || (C->GetOptions()->GetDisconnectedMode() && !FAutoCommit);
            if (Explicit && T != nullptr) {
                StartedHere = !T->GetActive();
                if (StartedHere)
                    T->StartTransaction();
                SetAutoCommit(false);
            }
            TDADataSetUpdater* U = GetUpdater();
            if (!StartedHere && U != nullptr && U->GetLockTrStarted() == ltsOnLockCachedUpdates)
                StartedHere = true;
            {
                ScopeExit Restore{[this, SavedAutoCommit] { SetAutoCommit(SavedAutoCommit); }};
                TMemDataSet::ApplyUpdates(UpdateRecKinds);
            }
            if (T != nullptr && C->IsMultipleTransactionsSupported() && FAutoCommit) {
                if (StartedHere)
                    T->Commit();
                else
                    T->CommitRetaining();
            }
        } catch (const EFailOver& E) {
            if (E.GetConnLostCause() != clApply) {
                // Another operation's lost connection: that operation
                // repeats itself, this apply is over.
                RollbackStartedHere();
                throw;
            }
            C->RestoreAfterFailOver();
            continue;
        } catch (...) {
            RollbackStartedHere();
            throw;
        }
        break;
    }
}

// ===========================================================================
// Provider statements

String ReplaceParamMarkers(const String& SQL, TSQLParserClass ParserClass, Integer& Count)
{
    Count = 0;
    std::unique_ptr<TSQLParser> Parser = ParserClass(SQL);
    Parser->SetOmitBlank(false);
    Parser->SetOmitComment(false);
    String Result;
    size_t Copied = 0;
    String Lexem;
    for (Integer Code = Parser->GetNext(Lexem); Code != lcEnd; Code = Parser->GetNext(Lexem)) {
        if (Lexem != u"?" || Code == lcString || Code == lcComment || Code == lcIdent)
            continue;
        const Int64 End = Parser->CurrPos();
        if (End < 1 || static_cast<size_t>(End) > SQL.size() || SQL[static_cast<size_t>(End) - 1] != u'?')
            continue;  // not where the text says a marker is: leave it
        const size_t At = static_cast<size_t>(End) - 1;
        Result.append(SQL, Copied, At - Copied);
        Result += u":" + IntToStr(++Count);
        Copied = At + 1;
    }
    Result.append(SQL, Copied, String::npos);
    return Result;
}

int TCustomDADataSet::PSExecuteStatement(const String& ASQL, TParams* AParams, TDataSet*& ResultSet)
{
    ResultSet = nullptr;
    TCustomDAConnection* C = UsedConnection();
    if (C == nullptr)
        DatabaseError(u"Connection is not defined", this);
    std::unique_ptr<TCustomDADataSet> Q(C->CreateDataSet(nullptr));
    Q->SetDebug(FDebug);
    Integer Markers = 0;
    Q->SetSQLText(ReplaceParamMarkers(ASQL, GetParserClass(), Markers));
    TDAParams* Params = Q->GetParams();
    if (AParams != nullptr)
        for (int i = 0; i < AParams->GetCount() && i < Params->GetCount(); ++i) {
            TDAParam* P = Params->GetItem(i);
            P->Assign(AParams->GetItem(i));
            P->SetName(IntToStr(i + 1));
            if (P->GetParamType() == ptUnknown)
                P->SetParamType(ptInput);
        }
    Q->Execute();
    const int Rows = Q->GetRowsAffected();
    ResultSet = Q.release();
    return Rows;
}

int TCustomDADataSet::PSExecuteStatement(const String& ASQL, TParams* AParams)
{
    TDataSet* ResultSet = nullptr;
    const int Rows = PSExecuteStatement(ASQL, AParams, ResultSet);
    delete ResultSet;
    return Rows;
}

// ===========================================================================
// Update SQL component

namespace {

TStatementType StatementTypeOf(TUpdateKind UpdateKind)
{
    switch (UpdateKind) {
    case ukInsert:
        return stInsert;
    case ukDelete:
        return stDelete;
    default:
        return stUpdate;
    }
}

}  // namespace

TCustomDAUpdateSQL::TCustomDAUpdateSQL(TComponent* Owner) : TComponent(Owner)
{
    for (TStatementType K : {stInsert, stUpdate, stDelete, stLock, stRefresh})
        FSQLText[K] = std::make_unique<TStringList>();
}

TCustomDAUpdateSQL::~TCustomDAUpdateSQL()
{
    if (FDataSet != nullptr && FDataSet->GetUpdateObject() == this)
        FDataSet->SetUpdateObject(nullptr);
}

void TCustomDAUpdateSQL::SetSQLText(TStatementType Kind, const TStrings* Value)
{
    if (FSQLText[Kind])
        FSQLText[Kind]->Assign(Value);
}

TStrings* TCustomDAUpdateSQL::GetSQL(TUpdateKind UpdateKind) const { return GetSQLText(StatementTypeOf(UpdateKind)); }

void TCustomDAUpdateSQL::SetSQL(TUpdateKind UpdateKind, const TStrings* Value)
{
    SetSQLText(StatementTypeOf(UpdateKind), Value);
}

void TCustomDAUpdateSQL::CheckUpdateComponent(TComponent* Component, TCustomDADataSet* NewDataSet) const
{
    if (Component == nullptr)
        return;
    if (IsDataSetClass(Component) || IsSQLClass(Component)) {
        if (Component == NewDataSet || Component == FDataSet)
            throw Exception(u"Circular references are not allowed between TCustomDADataset and TCustomDAUpdateSQL "
                            u"objects");
        return;
    }
    throw Exception(Format(u"Only %s and %s objects are allowed in update properties",
                           {GetDataSetClassName(), GetSQLClassName()}));
}

void TCustomDAUpdateSQL::SetObject(TStatementType Kind, TComponent* Value)
{
    CheckUpdateComponent(Value, FDataSet);
    if (FUpdateObject[Kind] == Value)
        return;
    if (FUpdateObject[Kind] != nullptr)
        FUpdateObject[Kind]->RemoveFreeNotification(this);
    FUpdateObject[Kind] = Value;
    if (Value != nullptr)
        Value->FreeNotification(this);
}

void TCustomDAUpdateSQL::ExecSQL(TUpdateKind UpdateKind)
{
    if (FDataSet == nullptr)
        DatabaseError(u"Dataset is not defined", this);
    const TStatementType Kind = StatementTypeOf(UpdateKind);
    FDataSet->CheckDataSetService();
    FDataSet->GetUpdater()->PerformSQL(FSQLText[Kind]->GetText(), {Kind});
}

void TCustomDAUpdateSQL::Notification(TComponent* AComponent, TOperation Operation)
{
    TComponent::Notification(AComponent, Operation);
    if (Operation != opRemove)
        return;
    for (TComponent*& C : FUpdateObject)
        if (C == AComponent)
            C = nullptr;
    if (AComponent == FDataSet)
        FDataSet = nullptr;
}

void TCustomDAUpdateSQL::AssignTo(TPersistent* Dest) const
{
    auto* D = dynamic_cast<TCustomDAUpdateSQL*>(Dest);
    if (D == nullptr) {
        TComponent::AssignTo(Dest);
        return;
    }
    for (TStatementType K : {stRefresh, stUpdate, stInsert, stDelete})
        D->SetSQLText(K, FSQLText[K].get());
    D->SetDataSet(FDataSet);
    for (TStatementType K : {stRefresh, stUpdate, stInsert, stDelete})
        D->SetObject(K, FUpdateObject[K]);
}

void TCustomDADataSet::SetUpdateObject(TCustomDAUpdateSQL* Value)
{
    if (Value != nullptr)
        for (TStatementType K : {stUpdate, stInsert, stDelete, stRefresh})
            Value->CheckUpdateComponent(Value->GetObject(K), this);
    if (Value == FUpdateObject)
        return;
    if (FUpdateObject != nullptr) {
        if (FUpdateObject->GetDataSet() == this)
            FUpdateObject->SetDataSet(nullptr);
        FUpdateObject->RemoveFreeNotification(this);
    }
    if (Value != nullptr && Value->GetDataSet() != nullptr && Value->GetDataSet() != this)
        Value->GetDataSet()->SetUpdateObject(nullptr);
    FUpdateObject = Value;
    if (Value != nullptr) {
        Value->SetDataSet(this);
        Value->FreeNotification(this);
    }
}
