// The transaction component: one server transaction object over the
// connections bound to it, started, committed and rolled back with monitor
// and user events, and the counters through which datasets and SQL
// components start a transaction implicitly and commit it automatically.
// A connection's internal default transaction is one of these that shares
// the server connection's own transaction object instead of owning one.
#include "framework/DBAccess.h"

#include "store/MemUtils.h"

TDATransaction::TDATransaction(TComponent* AOwner) : TComponent(AOwner)
{
    FDesignCreate = IsDesigning();
}

TDATransaction::~TDATransaction()
{
    Destroying();
    CloseTransaction(true);
    ClearRefs();
    FreeITransaction();
    if (!FShareTransaction)
        SQLMonitorClass()->ObjectDestroyed(this);
}

void TDATransaction::Loaded()
{
    TComponent::Loaded();
    FDesignCreate = false;
}

void TDATransaction::Notification(TComponent* AComponent, TOperation Operation)
{
    TComponent::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent != nullptr && AComponent == FDefaultConnection)
        SetDefaultConnection(nullptr);
}

void TDATransaction::ClearRefs()
{
    for (Integer I = 0; I < FConnections.GetCount(); ++I)
        for (TDAConnectionClient* Client : FConnections.GetItems(I)->ClientsOf({ckDataSet, ckMetaData, ckSQL}))
            if (Client->GetClientTransaction() == this) {
                try {
                    Client->SetClientTransaction(nullptr);
                } catch (...) {
                    // Going away regardless: the others still let go.
                }
            }
    for (Integer I = FConnections.GetCount() - 1; I >= 0; --I)
        if (I < FConnections.GetCount())
            DoRemoveConnection(FConnections.GetItems(I));
}

// ---------------------------------------------------------------------------
// Connections

void TDATransaction::SetDefaultConnection(TCustomDAConnection* Value)
{
    if (Value == FDefaultConnection)
        return;
    if (FDefaultConnection != nullptr) {
        TCustomDAConnection* Old = FDefaultConnection;
        RemoveFreeNotification(Old);
        DoRemoveConnection(Old);
    }
    if (Value != nullptr) {
        DoAddConnection(Value);
        FreeNotification(Value);
    }
    FDefaultConnection = Value;
}

TCustomDAConnection* TDATransaction::UsedConnection() const
{
    if (FDefaultConnection != nullptr)
        return FDefaultConnection;
    return FConnections.GetCount() > 0 ? FConnections.GetItems(0) : nullptr;
}

void TDATransaction::DoAddConnection(TCustomDAConnection* Connection)
{
    AddConnection(Connection);
    Connection->AddTransaction(this);
}

void TDATransaction::DoRemoveConnection(TCustomDAConnection* Connection)
{
    RemoveConnection(Connection);
    Connection->RemoveTransaction(this);
}

void TDATransaction::AddConnection(TCustomDAConnection* Connection)
{
    if (GetActive()) {
        // A distributed transaction takes the newcomer in; a native one
        // cannot span it and ends first.
        if (FTransactionType == ttMTS) {
            if (Connection->GetIConnection() != nullptr)
                FITransaction->AddConnection(Connection->GetIConnection());
        } else
            CloseTransaction(false);
    }
    if (FConnections.IndexOf(Connection) < 0)
        FConnections.Add(Connection);
}

void TDATransaction::RemoveConnection(TCustomDAConnection* Connection)
{
    // While destroyed, the connections are let go whatever the close says.
    if (GetActive() && FTransactionType != ttMTS)
        CloseTransaction(IsDestroying());
    if (Connection == FDefaultConnection)
        FDefaultConnection = nullptr;
    FConnections.Remove(Connection);
    if (!FShareTransaction && FITransaction != nullptr && Connection->GetIConnection() != nullptr)
        FITransaction->RemoveConnection(Connection->GetIConnection());
}

// ---------------------------------------------------------------------------
// Server transaction object

TCRTransactionClass TDATransaction::GetITransactionClass()
{
    if (FTransactionType == ttMTS)
        return TransactionClassOf<TMTSTransaction>();
    // The base class would do nothing on the server: a native transaction
    // belongs to the provider of the connection it runs on.
    TCustomDAConnection* Connection = UsedConnection();
    if (Connection != nullptr && Connection->GetIConnection() != nullptr)
        return Connection->GetIConnection()->GetTransactionClass();
    return TransactionClassOf<TCRTransaction>();
}

void TDATransaction::SetITransaction(TCRTransaction* Value)
{
    if (FITransaction != nullptr)
        FreeITransaction();
    FITransaction = Value;
    if (Value == nullptr)
        return;
    Value->SetProp(propIsolationLevel, Variant(static_cast<Integer>(FIsolationLevel)));
    Value->SetProp(propTransactionReadOnly, Variant(FReadOnly));
    Value->SetOnError([this](Exception& E, bool& Fail) { DoError(E, Fail); });
    Value->SetComponent(this);
}

void TDATransaction::FreeITransaction()
{
    TCRTransaction* Old = FITransaction;
    FITransaction = nullptr;
    if (Old == nullptr)
        return;
    if (FShareTransaction) {
        // The connection's own object: leave it as it was found.
        Old->SetOnError(nullptr);
        Old->SetComponent(nullptr);
    } else
        delete Old;
}

void TDATransaction::CheckITransaction()
{
    if (FShareTransaction) {
        // The server connection may have changed since (a pooled object is
        // given back on close): the shared object is always the current
        // connection's own.
        TCRConnection* Server = FDefaultConnection != nullptr ? FDefaultConnection->GetIConnection() : nullptr;
        TCRTransaction* Own = Server != nullptr ? Server->GetInternalTransaction() : nullptr;
        if (Own != FITransaction) {
            FreeITransaction();
            SetITransaction(Own);
        }
        return;
    }
    bool IsMTS = dynamic_cast<TMTSTransaction*>(FITransaction) != nullptr;
    if (FITransaction != nullptr && IsMTS == (FTransactionType == ttMTS))
        return;
    FreeITransaction();
    SetITransaction(GetITransactionClass()().release());
}

void TDATransaction::SetIsolationLevel(TCRIsolationLevel Value)
{
    CheckInactive();
    if (FITransaction != nullptr)
        FITransaction->SetProp(propIsolationLevel, Variant(static_cast<Integer>(Value)));
    FIsolationLevel = Value;
}

bool TDATransaction::DetectInTransaction(bool /*Flag*/)
{
    return FITransaction != nullptr && FITransaction->GetInTransaction();
}

void TDATransaction::CheckActive()
{
    if (!GetActive())
        throw Exception(u"Can't perform operation on inactive transaction");
}

void TDATransaction::CheckInactive()
{
    if (GetActive())
        throw Exception(u"Can't perform operation on active transaction");
}

// ---------------------------------------------------------------------------
// Preparing: the connections open and joined

void TDATransaction::PrepareTransaction(bool CheckOnly)
{
    const Integer Count = FConnections.GetCount();
    for (Integer I = 0; I < Count; ++I) {
        TCustomDAConnection* C = FConnections.GetItems(I);
        if ((CheckOnly || !C->GetOptions()->GetDisconnectedMode()) && !C->GetConnected())
            throw Exception(u"One of the connections in the transaction is not active");
    }
    if (!CheckOnly) {
        Integer Opened = 0;
        try {
            for (; Opened < Count; ++Opened) {
                TCustomDAConnection* C = FConnections.GetItems(Opened);
                if (C->GetOptions()->GetDisconnectedMode())
                    C->InternalConnect();
            }
        } catch (...) {
            for (Integer I = 0; I < Opened; ++I) {
                TCustomDAConnection* C = FConnections.GetItems(I);
                if (C->GetOptions()->GetDisconnectedMode() && C->GetConnected())
                    C->InternalDisconnect();
            }
            throw;
        }
    }
    CheckITransaction();
    FDisconnectedMode = true;
    for (Integer I = 0; I < Count; ++I) {
        TCustomDAConnection* C = FConnections.GetItems(I);
        if (FITransaction != nullptr && C->GetIConnection() != nullptr)
            FITransaction->AddConnection(C->GetIConnection());
        FDisconnectedMode = FDisconnectedMode && C->GetOptions()->GetDisconnectedMode();
    }
    FPrepared = !CheckOnly;
}

void TDATransaction::UnPrepareTransaction()
{
    if (!FPrepared)
        return;
    FPrepared = false;
    FTrStartCount = 0;
    FExplicitlyStarted = false;
    FUnCommitedStatementCount = 0;
    for (Integer I = 0; I < FConnections.GetCount(); ++I)
        if (!FConnections.GetItems(I)->IsMultipleTransactionsSupported())
            FConnections.GetItems(I)->RestoreAutoCommit();
    for (Integer I = 0; I < FConnections.GetCount(); ++I)
        FConnections.GetItems(I)->InternalDisconnect();
}

// ---------------------------------------------------------------------------
// Explicit use

void TDATransaction::StartTransaction()
{
    CheckInactive();
    // Without a connection the start would reach no server and still
    // report success.
    if (FConnections.GetCount() == 0)
        throw Exception(u"No connection is bound to the transaction");
    for (Integer I = 0; I < FConnections.GetCount(); ++I) {
        TCustomDAConnection* C = FConnections.GetItems(I);
        if (!C->IsMultipleTransactionsSupported() && C->DetectInTransaction(false))
            throw Exception(u"Multiple transactions are not supported by the database");
    }
    PrepareTransaction(false);

    Cardinal MessageID = 0;
    SQLMonitorClass()->TRStart(this, MessageID, true);
    TCustomDAConnection* Single = FConnections.GetCount() == 1 ? FConnections.GetItems(0) : nullptr;
    if (Single != nullptr)
        Single->PushOperation(clTransStart, Single->IsFailOverAllowed());
    StartWait();
    // A start that did not happen gives back what the preparation took, and
    // is no longer prepared: the next start or commit prepares afresh.
    auto ReleaseUnstarted = [&] {
        if (!GetActive())
            UnPrepareTransaction();
    };
    auto Abandon = [&] {
        StopWait();
        if (Single != nullptr)
            Single->PopOperation();
        ReleaseUnstarted();
    };
    for (;;) {
        try {
            if (FITransaction == nullptr)
                throw Exception(u"One of the connections in the transaction is not active");
            FITransaction->StartTransaction();
            break;
        } catch (const EFailOver& E) {
            if (E.GetConnLostCause() != clTransStart || Single == nullptr) {
                Abandon();
                throw;
            }
        } catch (...) {
            Abandon();
            throw;
        }
        // The connection came back: start again on it.
        try {
            Single->RestoreAfterFailOver();
            PrepareTransaction(false);
        } catch (...) {
            Abandon();
            throw;
        }
    }
    StopWait();
    if (Single != nullptr)
        Single->PopOperation();
    ReleaseUnstarted();
    for (Integer I = 0; I < FConnections.GetCount(); ++I)
        if (!FConnections.GetItems(I)->IsMultipleTransactionsSupported())
            FConnections.GetItems(I)->SuppressAutoCommit();
    FTrStartCount = 1;
    FExplicitlyStarted = true;
    SQLMonitorClass()->TRStart(this, MessageID, false);
    if (OnStart)
        OnStart(this);
}

void TDATransaction::CloseDataSets()
{
    for (Integer I = 0; I < FConnections.GetCount(); ++I) {
        TCustomDAConnection* C = FConnections.GetItems(I);
        if (!C->IsMultipleTransactionsSupported())
            continue;
        for (TDAConnectionClient* Client : C->ClientsOf({ckDataSet, ckMetaData, ckSQL}))
            if (Client->GetClientUsedTransaction() == this)
                Client->TransactionClosing();
    }
}

void TDATransaction::EndTransaction(bool Commit)
{
    if (!FPrepared)
        PrepareTransaction(false);
    TDASQLMonitorClass* Monitor = SQLMonitorClass();
    Cardinal MessageID = 0;
    auto Tell = [&](bool Before) {
        if (Commit)
            Monitor->TRCommit(this, MessageID, Before);
        else
            Monitor->TRRollback(this, MessageID, Before);
    };
    Tell(true);
    StartWait();
    // Whatever the server answered, a transaction that is over releases
    // what its preparation took.
    auto Finish = [&] {
        if (FITransaction == nullptr || !FITransaction->GetInTransaction())
            UnPrepareTransaction();
        StopWait();
    };
    try {
        CloseDataSets();
        if (FITransaction != nullptr) {
            if (Commit)
                FITransaction->Commit();
            else
                FITransaction->Rollback();
        }
        Tell(false);
    } catch (...) {
        Finish();
        throw;
    }
    Finish();
    const TNotifyEvent& Event = Commit ? OnCommit : OnRollback;
    if (Event)
        Event(this);
}

void TDATransaction::Commit() { EndTransaction(true); }

void TDATransaction::Rollback() { EndTransaction(false); }

void TDATransaction::CommitRetaining()
{
    CheckActive();
    Cardinal MessageID = 0;
    SQLMonitorClass()->TRCommitRetaining(this, MessageID, true);
    FITransaction->CommitRetaining();
    FUnCommitedStatementCount = 0;
    SQLMonitorClass()->TRCommitRetaining(this, MessageID, false);
    if (OnCommitRetaining)
        OnCommitRetaining(this);
}

void TDATransaction::RollbackRetaining()
{
    CheckActive();
    Cardinal MessageID = 0;
    SQLMonitorClass()->TRRollbackRetaining(this, MessageID, true);
    FITransaction->RollbackRetaining();
    FUnCommitedStatementCount = 0;
    SQLMonitorClass()->TRRollbackRetaining(this, MessageID, false);
    if (OnRollbackRetaining)
        OnRollbackRetaining(this);
}

void TDATransaction::Savepoint(const String& Name)
{
    if (!FPrepared)
        PrepareTransaction(true);
    Cardinal MessageID = 0;
    SQLMonitorClass()->TRSavepoint(this, Name, MessageID, true);
    if (FITransaction != nullptr)
        FITransaction->Savepoint(Name);
    SQLMonitorClass()->TRSavepoint(this, Name, MessageID, false);
}

void TDATransaction::ReleaseSavepoint(const String& Name)
{
    if (!FPrepared)
        PrepareTransaction(true);
    Cardinal MessageID = 0;
    SQLMonitorClass()->TRReleaseSavepoint(this, Name, MessageID, true);
    if (FITransaction != nullptr)
        FITransaction->ReleaseSavepoint(Name);
    SQLMonitorClass()->TRReleaseSavepoint(this, Name, MessageID, false);
}

void TDATransaction::RollbackToSavepoint(const String& Name)
{
    if (!FPrepared)
        PrepareTransaction(true);
    Cardinal MessageID = 0;
    SQLMonitorClass()->TRRollbackToSavepoint(this, Name, MessageID, true);
    if (FITransaction != nullptr)
        FITransaction->RollbackToSavepoint(Name);
    SQLMonitorClass()->TRRollbackToSavepoint(this, Name, MessageID, false);
}

// ---------------------------------------------------------------------------
// Implicit use

void TDATransaction::GainTransaction()
{
    if (FTrStartCount++ != 0 || GetActive())
        return;
    try {
        StartTransaction();
    } catch (...) {
        // A start that failed holds nothing: the next user must try to
        // start again rather than run outside a transaction.
        FTrStartCount = 0;
        throw;
    }
    FExplicitlyStarted = false;
}

void TDATransaction::AutoCommitTransaction(bool NeedCommit)
{
    if (NeedCommit && (!FExplicitlyStarted || CanAutoCommitExplicit())) {
        if (FTrStartCount == 1)
            Commit();
        else if (FTrStartCount > 1)
            CommitRetaining();
    } else
        ++FUnCommitedStatementCount;
}

void TDATransaction::ReleaseTransaction()
{
    if (FTrStartCount == 1) {
        if (!FDisconnectedMode)
            return;
        if (FUnCommitedStatementCount == 0)
            CloseTransaction(false);
        else
            FTrStartCount = 0;
    } else if (FTrStartCount > 1)
        --FTrStartCount;
}

void TDATransaction::CloseTransaction(bool Force)
{
    if (!GetActive())
        return;
    try {
        if (FDefaultCloseAction == taCommit)
            Commit();
        else
            Rollback();
    } catch (const EDAError& E) {
        if (IsDestroying() && E.IsFatalError())
            return;
        if (!Force)
            throw;
        if (FITransaction != nullptr)
            FITransaction->Reset();
        UnPrepareTransaction();
    } catch (...) {
        if (!Force)
            throw;
        if (FITransaction == nullptr || !FITransaction->GetInTransaction())
            UnPrepareTransaction();
    }
}

// ---------------------------------------------------------------------------
// Errors and failover

void TDATransaction::DoError(Exception& E, bool& Fail)
{
    SQLMonitorClass()->DBError(E);
    auto* DAError = dynamic_cast<EDAError*>(&E);
    if (DAError == nullptr)
        return;
    if (OnError)
        OnError(this, *DAError, Fail);
    if (!FInProcessError && DAError->IsFatalError()) {
        FInProcessError = true;
        try {
            CloseTransaction(true);
        } catch (...) {
        }
        FInProcessError = false;
    }
}

void TDATransaction::ResetTransaction()
{
    if (GetActive()) {
        FFailOverSatus = FITransaction->CanRestoreAfterFailover() ? FTrStartCount : 0;
        for (Integer I = 0; I < FConnections.GetCount(); ++I)
            for (TDAConnectionClient* Client : FConnections.GetItems(I)->ClientsOf({ckDataSet, ckSQL}))
                if (Client->GetClientUsedTransaction() == this) {
                    try {
                        Client->DisconnectForFailOver();
                    } catch (...) {
                        // The connection is gone: what the client held is
                        // lost either way.
                    }
                }
        try {
            if (FDefaultCloseAction == taCommit)
                FITransaction->Commit();
            else
                FITransaction->Rollback();
        } catch (...) {
            FITransaction->Reset();
        }
        if (FTrStartCount == 1)
            for (Integer I = 0; I < FConnections.GetCount(); ++I)
                FConnections.GetItems(I)->InternalDisconnect();
    } else
        FFailOverSatus = 0;
    FTrStartCount = 0;
    FUnCommitedStatementCount = 0;
    FExplicitlyStarted = false;
    UnPrepareTransaction();
}

void TDATransaction::RestoreAfterFailOver()
{
    if (FFailOverSatus <= 0)
        return;
    if (!GetActive() && FITransaction != nullptr)
        FITransaction->StartTransaction();
    FTrStartCount = FFailOverSatus;
}

// ---------------------------------------------------------------------------
// TCRDataSource

void TCRDataSource::Loaded()
{
    TDataSource::Loaded();
    FDesignCreate = false;
}

void TCRDataSource::AssignTo(TPersistent* Dest) const
{
    auto* D = dynamic_cast<TDataSource*>(Dest);
    if (D == nullptr) {
        TDataSource::AssignTo(Dest);
        return;
    }
    D->SetDataSet(GetDataSet());
    D->SetAutoEdit(GetAutoEdit());
    D->SetEnabled(GetEnabled());
}
