// The metadata component: lists server objects of one kind through the
// connection's server metadata object. The dataset service uses it to find
// the key columns of a unique index.
#include "framework/DBAccessService.h"

TDAMetaData::TDAMetaData(TComponent* AOwner) : TMemDataSet(AOwner)
{
    FreeData();
    FRestrictions = std::make_unique<TStringList>();
    // New restrictions mean another result.
    FRestrictions->SetOnChange([this](TObject*) {
        if (!GetComponentState().Contains(csReading))
            Close();
    });
}

TDAMetaData::~TDAMetaData()
{
    try {
        Close();
    } catch (...) {
    }
    // The record store is the metadata object's.
    Data = nullptr;
    FRestrictions->SetOnChange(nullptr);
}

void TDAMetaData::SetConnection(TCustomDAConnection* Value)
{
    if (Value == FConnection)
        return;
    if (FConnection != nullptr) {
        if (!GetComponentState().Contains(csReading))
            Close();
        FConnection->RemoveFreeNotification(this);
    }
    FConnection = Value;
    if (FConnection != nullptr)
        FConnection->FreeNotification(this);
}

void TDAMetaData::SetTransaction(TDATransaction* Value)
{
    if (Value == FTransaction)
        return;
    if (FTransaction != nullptr)
        FTransaction->RemoveFreeNotification(this);
    FTransaction = Value;
    if (FTransaction != nullptr)
        FTransaction->FreeNotification(this);
}

TDATransaction* TDAMetaData::UsedTransaction() const
{
    if (FConnection == nullptr)
        return nullptr;
    if (FConnection->IsMultipleTransactionsSupported() && FTransaction != nullptr)
        return FTransaction;
    return FConnection->UsedTransaction();
}

void TDAMetaData::SetMetaDataKind(const String& Value)
{
    if (Value == FMetaDataKind)
        return;
    if (!GetComponentState().Contains(csReading))
        Close();
    FMetaDataKind = Value;
}

void TDAMetaData::SetRestrictions(const TStrings* Value) { FRestrictions->Assign(Value); }

void TDAMetaData::Notification(TComponent* AComponent, TOperation Operation)
{
    TMemDataSet::Notification(AComponent, Operation);
    if (Operation != opRemove)
        return;
    if (AComponent == FConnection)
        SetConnection(nullptr);
    else if (AComponent == FTransaction)
        SetTransaction(nullptr);
}

void TDAMetaData::CheckIMetaData()
{
    if (FConnection == nullptr)
        DatabaseError(u"Connection is not defined", this);
    std::unique_ptr<TCRMetaData> Fresh = FConnection->CreateIMetaData();
    if (!Fresh)
        DatabaseError(u"Operation is not supported by the database", this);
    if (!FIMetaData || typeid(*FIMetaData) != typeid(*Fresh))
        FIMetaData = std::move(Fresh);
}

void TDAMetaData::GetMetaDataKinds(TStrings* List)
{
    CheckIMetaData();
    FIMetaData->GetMetaDataKindsList(List);
}

void TDAMetaData::GetRestrictions(TStrings* List, const String& MetaDataKind)
{
    CheckIMetaData();
    FIMetaData->GetRestrictionsList(List, MetaDataKind);
}

void TDAMetaData::BeginConnection()
{
    if (FConnection == nullptr)
        DatabaseError(u"Connection is not defined", this);
    FConnection->InternalConnect();
    if (FConnection->IsMultipleTransactionsSupported())
        if (TDATransaction* T = UsedTransaction())
            T->GainTransaction();
}

void TDAMetaData::EndConnection()
{
    if (FConnection == nullptr)
        return;
    FConnection->InternalDisconnect();
    if (FConnection->IsMultipleTransactionsSupported())
        if (TDATransaction* T = UsedTransaction())
            T->ReleaseTransaction();
}

void TDAMetaData::CreateIRecordSet()
{
    CheckIMetaData();
    TDATransaction* T = UsedTransaction();
    TData* Store = FIMetaData->GetMetaData(FConnection->GetIConnection(),
                                           T != nullptr ? T->GetITransaction() : nullptr, FRestrictions.get(),
                                           FMetaDataKind);
    SetIRecordSet(Store);
}

void TDAMetaData::OpenCursor(bool InfoQuery)
{
    if (FConnection == nullptr)
        DatabaseError(u"Connection is not defined", this);
    FConnection->PushOperation(clOpen, FConnection->IsFailOverAllowed());
    struct Pop {
        TCustomDAConnection* C;
        ~Pop() { C->PopOperation(); }
    } PopGuard{FConnection};
    BeginConnection();
    struct End {
        TDAMetaData* M;
        ~End() { M->EndConnection(); }
    } EndGuard{this};
    for (;;) {
        try {
            TMemDataSet::OpenCursor(InfoQuery);
        } catch (const EFailOver&) {
            FConnection->RestoreAfterFailOver();
            continue;
        }
        break;
    }
}

void TDAMetaData::CloseCursor()
{
    TMemDataSet::CloseCursor();
    GetFieldDefs().SetUpdated(false);
    // The store goes back to the metadata object; the next open asks again.
    Data = nullptr;
}
