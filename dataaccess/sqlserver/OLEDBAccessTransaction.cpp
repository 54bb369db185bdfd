// Local transactions of the OLE DB connection: started, committed and
// aborted through the session's ITransactionLocal; savepoints are
// Transact-SQL statements sent through the connection. One transaction
// works on exactly one connection.
#include "sqlserver/OLEDBAccess.h"

namespace {

// Commit waits until the server has committed.
constexpr DWORD XACTTC_SYNC_PHASEONE = 2;

// Servers and providers of major version 8 and below refuse SAVE
// TRANSACTION outside a transaction without this harmless statement first.
constexpr const Char* OldServerSavepointPrefix = u"IF (@@TRANCOUNT = 0) SELECT 1 FROM SYSOBJECTS WHERE 0=1; ";

}  // namespace

TOLEDBTransaction::~TOLEDBTransaction() { FITransactionLocal = nullptr; }

TOLEDBConnection* TOLEDBTransaction::FirstConnection()
{
    if (FConnections.GetCount() == 0)
        throw Exception(u"There are no connections in the transaction");
    return static_cast<TOLEDBConnection*>(FConnections.GetItems(0));
}

void TOLEDBTransaction::Check(HRESULT Status, TObject* Component)
{
    if (Status != S_OK)
        FirstConnection()->Check(Status, Component);
}

void TOLEDBTransaction::AssignConnect(TCRTransaction* Source)
{
    TCRTransaction::AssignConnect(Source);
    if (auto* source = dynamic_cast<TOLEDBTransaction*>(Source))
        FITransactionLocal = source->FITransactionLocal;
    else
        FITransactionLocal = nullptr;
}

void TOLEDBTransaction::StartTransaction()
{
    if (FConnections.GetCount() == 0)
        throw Exception(u"There are no connections in the transaction");
    if (FConnections.GetCount() > 1)
        throw Exception(u"There are more than one connection in the transaction");
    for (Integer i = 0; i < FConnections.GetCount(); ++i)
        if (!FConnections.GetItems(i)->GetConnected())
            throw Exception(u"One of the connections in the transaction is not active");

    TOLEDBConnection* connection = FirstConnection();
    ComPtr<ITransactionLocal> local;
    if (ISessionProperties* session = connection->GetISessionProperties())
        session->QueryInterface(IID_ITransactionLocal, local.PutVoid());
    // Carrying on without a transaction would let a later rollback undo
    // nothing while the caller believes its work is guarded.
    if (!local)
        RaiseQueryInterfaceFailed();
    FITransactionLocal = local;
    try {
        ULONG level = 0;
        Check(FITransactionLocal->StartTransaction(::GetIsolationLevel(FIsolationLevel), 0, nullptr, &level),
              FComponent);
        FActive = true;
        FNativeTransaction = true;
    } catch (...) {
        FITransactionLocal = nullptr;
        throw;
    }
}

void TOLEDBTransaction::Commit()
{
    if (FITransactionLocal && FNativeTransaction) {
        ComPtr<ITransactionLocal> local = std::move(FITransactionLocal);
        try {
            Check(local->Commit(FALSE, XACTTC_SYNC_PHASEONE, 0), FComponent);
        } catch (...) {
            FActive = false;
            throw;
        }
    }
    FActive = false;
}

void TOLEDBTransaction::Rollback()
{
    if (FITransactionLocal && FNativeTransaction) {
        ComPtr<ITransactionLocal> local = std::move(FITransactionLocal);
        try {
            Check(local->Abort(nullptr, FALSE, FALSE), FComponent);
        } catch (...) {
            FActive = false;
            throw;
        }
    }
    FActive = false;
}

void TOLEDBTransaction::Savepoint(const String& Name)
{
    TOLEDBConnection* connection = FirstConnection();
    const Integer serverVer = connection->GetDBMSPrimaryVer();
    const bool oldServer = connection->GetProviderPrimaryVer() <= 8 || serverVer <= 8;
    String sql = u"SAVE TRANSACTION " + Name;
    if (oldServer && !IsCompactVersion(serverVer))
        sql = OldServerSavepointPrefix + sql;
    connection->ExecSQL(sql);
}

void TOLEDBTransaction::RollbackToSavepoint(const String& Name)
{
    FirstConnection()->ExecSQL(u"ROLLBACK TRANSACTION " + Name);
}

void TOLEDBTransaction::Reset()
{
    FITransactionLocal = nullptr;
    TCRTransaction::Reset();
}
