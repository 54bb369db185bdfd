// Server transactions: the provider-independent transaction object that
// lists its connections and guards its state, and the distributed
// transaction that spans several connections through the coordinator.

#include "framework/CRAccess.h"
#include "framework/MTSCall.h"

#include <cassert>

// ---------------------------------------------------------------------------
// TCRTransaction

bool TCRTransaction::AddConnection(TCRConnection* Connection)
{
    if (FConnections.IndexOf(Connection) >= 0)
        return false;
    FConnections.Add(Connection);
    return true;
}

bool TCRTransaction::RemoveConnection(TCRConnection* Connection)
{
    if (FConnections.IndexOf(Connection) < 0)
        return false;
    FConnections.Remove(Connection);
    return true;
}

bool TCRTransaction::DetectInTransaction(bool /*CanActivate*/) { return GetInTransaction(); }

void TCRTransaction::AssignConnect(TCRTransaction* Source)
{
    assert(Source != nullptr);
    FActive = Source->FActive;
    if (FActive)
        FNativeTransaction = false;
}

void TCRTransaction::CommitRetaining() { throw Exception(u"Operation is not supported by the database"); }

void TCRTransaction::RollbackRetaining() { throw Exception(u"Operation is not supported by the database"); }

void TCRTransaction::Savepoint(const String& /*Name*/)
{
    throw Exception(u"Operation is not supported by the database");
}

void TCRTransaction::ReleaseSavepoint(const String& /*Name*/)
{
    throw Exception(u"Operation is not supported by the database");
}

void TCRTransaction::RollbackToSavepoint(const String& /*Name*/)
{
    throw Exception(u"Operation is not supported by the database");
}

void TCRTransaction::CheckInactive()
{
    if (GetInTransaction())
        throw Exception(u"Can't perform operation on active transaction");
}

void TCRTransaction::CheckActive()
{
    if (!GetInTransaction())
        throw Exception(u"Can't perform operation on inactive transaction");
}

// ---------------------------------------------------------------------------
// TMTSTransaction

TMTSTransaction::~TMTSTransaction()
{
    if (FMTSTrans != nullptr)
        FMTSTrans->Release();
    if (FMTSGC != nullptr)
        FMTSGC->Release();
}

bool TMTSTransaction::AddConnection(TCRConnection* Connection)
{
    const bool Result = TCRTransaction::AddConnection(Connection);
    if (Result && GetInTransaction())
        EnlistConnection(Connection);
    return Result;
}

bool TMTSTransaction::RemoveConnection(TCRConnection* Connection)
{
    const bool Result = TCRTransaction::RemoveConnection(Connection);
    if (Result && GetInTransaction())
        UnEnlistConnection(Connection);
    return Result;
}

void TMTSTransaction::StartTransaction()
{
    CheckInactive();
    for (Integer i = 0; i < FConnections.GetCount(); ++i)
        if (!FConnections.GetItems(i)->GetConnected())
            throw Exception(u"One of the connections in the transaction is not active");

    StartMTSTransaction();
    try {
        FActive = true;
        for (Integer i = 0; i < FConnections.GetCount(); ++i)
            EnlistConnection(FConnections.GetItems(i));
    } catch (...) {
        // The start's own error is the one the caller needs to see.
        try {
            Rollback();
        } catch (const Exception&) {
        }
        throw;
    }
}

void TMTSTransaction::Commit()
{
    CheckActive();
    CompleteMTSTransaction(true);
}

void TMTSTransaction::Rollback()
{
    CheckActive();
    CompleteMTSTransaction(false);
}

void TMTSTransaction::Savepoint(const String& Name)
{
    for (Integer i = 0; i < FConnections.GetCount(); ++i)
        FConnections.GetItems(i)->GetInternalTransaction()->Savepoint(Name);
}

void TMTSTransaction::ReleaseSavepoint(const String& Name)
{
    for (Integer i = 0; i < FConnections.GetCount(); ++i)
        FConnections.GetItems(i)->GetInternalTransaction()->ReleaseSavepoint(Name);
}

void TMTSTransaction::RollbackToSavepoint(const String& Name)
{
    for (Integer i = 0; i < FConnections.GetCount(); ++i)
        FConnections.GetItems(i)->GetInternalTransaction()->RollbackToSavepoint(Name);
}

void TMTSTransaction::StartMTSTransaction()
{
    LoadMTSLibrary();
    if (FMTSGC == nullptr) {
        void* Dispenser = nullptr;
        OleCheck(DtcGetTransactionManagerEx(nullptr, nullptr, ICRTransactionDispenserSC::Iid, 0, nullptr,
                                            &Dispenser));
        FMTSGC = static_cast<ICRTransactionDispenserSC*>(Dispenser);
    }

    LONG Level = 0;
    switch (FIsolationLevel) {
    case ilReadCommitted:
        Level = ISOLATIONLEVEL_READCOMMITTED;
        break;
    case ilReadUnCommitted:
        Level = ISOLATIONLEVEL_READUNCOMMITTED;
        break;
    case ilRepeatableRead:
        Level = ISOLATIONLEVEL_REPEATABLEREAD;
        break;
    case ilIsolated:
        Level = ISOLATIONLEVEL_SERIALIZABLE;
        break;
    default:
        throw Exception(u"Transaction isolation level is not supported with MTS");
    }

    ICRTransactionSC* Trans = nullptr;
    OleCheck(FMTSGC->BeginTransaction(nullptr, Level, 0, nullptr, &Trans));
    FMTSTrans = Trans;
}

void TMTSTransaction::CompleteMTSTransaction(bool Commit)
{
    FActive = false;
    ICRTransactionSC* Trans = FMTSTrans;
    FMTSTrans = nullptr;

    // Every listed connection leaves the coordinator's transaction whatever
    // the outcome: one left enlisted in a finished transaction cannot run
    // anything else. The first error is the one passed on.
    std::exception_ptr Error;
    if (Trans != nullptr) {
        HRESULT Result = Commit ? Trans->Commit(0, 0, 0) : Trans->Abort(nullptr, 0, 0);
        Trans->Release();
        try {
            OleCheck(Result);
        } catch (...) {
            Error = std::current_exception();
        }
    }
    for (Integer i = 0; i < FConnections.GetCount(); ++i) {
        try {
            UnEnlistConnection(FConnections.GetItems(i));
        } catch (...) {
            if (!Error)
                Error = std::current_exception();
        }
    }
    if (Error)
        std::rethrow_exception(Error);
}

void TMTSTransaction::EnlistConnection(TCRConnection* Connection) { Connection->Enlist(this); }

void TMTSTransaction::UnEnlistConnection(TCRConnection* Connection) { Connection->UnEnlist(this); }
