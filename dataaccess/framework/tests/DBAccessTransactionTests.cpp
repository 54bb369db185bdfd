// The transaction component over the SQLite test provider: explicit and
// implicit use, the preparation of its connections, closing on destruction
// and the failover bookkeeping. A scripted server transaction counts what
// reaches the server and injects errors.
#include "framework/DBAccess.h"

#include "SQLiteProvider.h"

#include <gtest/gtest.h>

namespace {

// What the scripted server transactions do and saw; reset by every test.
struct TScript {
    int Starts = 0, Commits = 0, Rollbacks = 0, CommitRetainings = 0, Resets = 0;
    bool CanRestore = false;
    bool FailStart = false;
    bool FatalRollback = false;
    bool FatalCommit = false;
    int LoseOnStart = 0;  // starts that find the connection gone
    bool RollbackRefused = false;  // a rollback that fails, and not as a database error
};
TScript Script;

class TransactionEConnectionLost : public EDAError {
public:
    TransactionEConnectionLost() : EDAError(10054, u"connection lost") {}
    bool IsFatalError() const override { return true; }
};

// Real SQL through SQLite, plus counting and injected failures.
class TScriptedTransaction : public TSQLiteTransaction {
public:
    void StartTransaction() override
    {
        if (Script.FailStart)
            throw EDAError(1, u"start refused");
        if (Script.LoseOnStart > 0) {
            // As a provider does: the error goes through the connection's
            // error loop, which may reconnect and ask for the start again.
            --Script.LoseOnStart;
            TransactionEConnectionLost E;
            bool Fail = true;
            FConnections.GetItems(0)->DoError(E, Fail);
            if (Fail)
                throw E;
        }
        TSQLiteTransaction::StartTransaction();
        ++Script.Starts;
    }
    void Commit() override
    {
        ++Script.Commits;
        if (Script.FatalCommit)
            throw TransactionEConnectionLost();
        TSQLiteTransaction::Commit();
    }
    void Rollback() override
    {
        ++Script.Rollbacks;
        if (Script.FatalRollback)
            throw TransactionEConnectionLost();
        if (Script.RollbackRefused)
            throw Exception(u"rollback refused");
        TSQLiteTransaction::Rollback();
    }
    void CommitRetaining() override
    {
        CheckActive();
        ++Script.CommitRetainings;
    }
    void Reset() override
    {
        ++Script.Resets;
        if (FActive && FConnections.GetCount() > 0) {
            auto* C = static_cast<TSQLiteConnection*>(FConnections.GetItems(0));
            if (C->GetHandle() != nullptr && !sqlite3_get_autocommit(C->GetHandle()))
                C->ExecSQL(u"ROLLBACK");
        }
        TSQLiteTransaction::Reset();
    }
    bool CanRestoreAfterFailover() override { return Script.CanRestore; }
};

class TScriptedConnection : public TSQLiteConnection {
public:
    TCRTransactionClass GetTransactionClass() const override { return TransactionClassOf<TScriptedTransaction>(); }
};

class TransactionTTestConnection : public TCustomDAConnection {
public:
    using TCustomDAConnection::TCustomDAConnection;

protected:
    void CreateIConnection() override
    {
        if (GetIConnection() == nullptr)
            SetIConnection(new TScriptedConnection());
    }
};

sqlite3* Handle(TCustomDAConnection& C) { return static_cast<TSQLiteConnection*>(C.GetIConnection())->GetHandle(); }

int CountRows(TCustomDAConnection& C)
{
    sqlite3_stmt* Stmt = nullptr;
    sqlite3_prepare_v2(Handle(C), "SELECT COUNT(*) FROM T", -1, &Stmt, nullptr);
    sqlite3_step(Stmt);
    int N = sqlite3_column_int(Stmt, 0);
    sqlite3_finalize(Stmt);
    return N;
}

void Insert(TCustomDAConnection& C)
{
    static_cast<TSQLiteConnection*>(C.GetIConnection())->ExecSQL(u"INSERT INTO T VALUES (1)");
}

std::u16string TransactionMessageOf(const std::function<void()>& Action)
{
    try {
        Action();
    } catch (const Exception& E) {
        return E.GetMessage();
    }
    return u"(nothing raised)";
}

class DBAccessTransaction : public ::testing::Test {
protected:
    void SetUp() override
    {
        Script = TScript();
        Conn.SetServer(u":memory:");
    }
    void Open()
    {
        Conn.Connect();
        static_cast<TSQLiteConnection*>(Conn.GetIConnection())->ExecSQL(u"CREATE TABLE T (A INT)");
    }
    TransactionTTestConnection Conn{nullptr};
};

TEST_F(DBAccessTransaction, DefaultTransactionCommitsAndRollsBackOnTheServer)
{
    Open();
    TDATransaction* T = Conn.GetDefaultTransaction();
    ASSERT_EQ(T, Conn.GetInternalTransaction());
    std::vector<std::string> Events;
    T->OnStart = [&](TObject*) { Events.push_back("start"); };
    T->OnCommit = [&](TObject*) { Events.push_back("commit"); };
    T->OnRollback = [&](TObject*) { Events.push_back("rollback"); };

    Conn.StartTransaction();
    EXPECT_TRUE(Conn.GetInTransaction());
    EXPECT_EQ(Conn.UsedTransaction(), T);
    EXPECT_EQ(T->GetTrStartCount(), 1);
    EXPECT_TRUE(T->GetExplicitlyStarted());
    Insert(Conn);
    Conn.Rollback();
    EXPECT_FALSE(Conn.GetInTransaction());
    EXPECT_EQ(CountRows(Conn), 0);
    EXPECT_EQ(T->GetTrStartCount(), 0);

    Conn.StartTransaction();
    Insert(Conn);
    Conn.Commit();
    EXPECT_EQ(CountRows(Conn), 1);
    EXPECT_EQ(Events, (std::vector<std::string>{"start", "rollback", "start", "commit"}));
    // The server connection's own transaction did the work: nothing else
    // was made.
    EXPECT_EQ(T->GetITransaction(), Conn.GetIConnection()->GetInternalTransaction());
    EXPECT_TRUE(T->GetShareTransaction());
}

TEST_F(DBAccessTransaction, StateErrorsCarryTheirTexts)
{
    Open();
    TDATransaction* T = Conn.GetDefaultTransaction();
    EXPECT_EQ(TransactionMessageOf([&] { T->CommitRetaining(); }), u"Can't perform operation on inactive transaction");
    EXPECT_EQ(TransactionMessageOf([&] { T->RollbackRetaining(); }), u"Can't perform operation on inactive transaction");
    T->StartTransaction();
    EXPECT_EQ(TransactionMessageOf([&] { T->StartTransaction(); }), u"Can't perform operation on active transaction");
    EXPECT_EQ(TransactionMessageOf([&] { T->SetIsolationLevel(ilIsolated); }), u"Can't perform operation on active transaction");

    // A second transaction on a connection that has only one.
    TDATransaction Other(nullptr);
    Other.SetDefaultConnection(&Conn);
    EXPECT_EQ(TransactionMessageOf([&] { Other.StartTransaction(); }), u"Multiple transactions are not supported by the database");
    T->Rollback();
    T->SetIsolationLevel(ilIsolated);
    EXPECT_EQ(T->GetIsolationLevel(), ilIsolated);

    Conn.Disconnect();
    EXPECT_EQ(TransactionMessageOf([&] { Other.StartTransaction(); }), u"One of the connections in the transaction is not active");
    TDATransaction Unbound(nullptr);
    EXPECT_EQ(TransactionMessageOf([&] { Unbound.StartTransaction(); }), u"No connection is bound to the transaction");
    EXPECT_EQ(TransactionMessageOf([&] { Other.Savepoint(u"S"); }), u"One of the connections in the transaction is not active");
}

TEST_F(DBAccessTransaction, OwnTransactionObjectOfTheConnectionsProvider)
{
    Open();
    {
        TDATransaction T(nullptr);
        T.SetDefaultConnection(&Conn);
        EXPECT_EQ(Conn.GetTransactionsCount(), 2);  // the internal one and T
        T.StartTransaction();
        ASSERT_NE(T.GetITransaction(), nullptr);
        EXPECT_NE(T.GetITransaction(), Conn.GetIConnection()->GetInternalTransaction());
        EXPECT_NE(dynamic_cast<TScriptedTransaction*>(T.GetITransaction()), nullptr);
        EXPECT_TRUE(Conn.GetInTransaction());
        EXPECT_EQ(Conn.UsedTransaction(), &T);  // the active one, not the default
        Insert(Conn);
        // Destroying an open transaction rolls it back (the default action).
    }
    EXPECT_EQ(Script.Rollbacks, 1);
    EXPECT_FALSE(Conn.GetInTransaction());
    EXPECT_EQ(CountRows(Conn), 0);
    EXPECT_EQ(Conn.GetTransactionsCount(), 1);
}

TEST_F(DBAccessTransaction, DestroyingSwallowsAFatalCloseError)
{
    Open();
    auto* T = new TDATransaction(nullptr);
    T->SetDefaultConnection(&Conn);
    T->StartTransaction();
    Script.FatalRollback = true;
    EXPECT_NO_THROW(delete T);
    EXPECT_GE(Script.Rollbacks, 1);
    EXPECT_EQ(Conn.GetTransactionsCount(), 1);
}

TEST_F(DBAccessTransaction, ConnectionLetsGoOfATransactionThatCannotClose)
{
    TDATransaction T(nullptr);
    {
        TransactionTTestConnection Other(nullptr);
        Other.SetServer(u":memory:");
        T.SetDefaultConnection(&Other);
        Other.Connect();
        T.StartTransaction();
        Script.RollbackRefused = true;
    }  // every close fails: the destructor still completes and unbinds
    EXPECT_GE(Script.Rollbacks, 2);
    EXPECT_EQ(T.GetConnectionCount(), 0);
    EXPECT_EQ(T.GetDefaultConnection(), nullptr);
}

TEST_F(DBAccessTransaction, DefaultTransactionChoiceFollowsFreeing)
{
    auto* T = new TDATransaction(nullptr);
    Conn.SetDefaultTransaction(T);
    EXPECT_EQ(Conn.GetDefaultTransaction(), T);
    EXPECT_EQ(T->GetConnectionCount(), 1);
    T->Free();  // the connection is told and falls back to its own
    EXPECT_EQ(Conn.GetDefaultTransaction(), Conn.GetInternalTransaction());
    Conn.SetDefaultTransaction(Conn.GetInternalTransaction());  // counts as none
    EXPECT_EQ(Conn.GetDefaultTransaction(), Conn.GetInternalTransaction());
    EXPECT_EQ(Conn.GetTransactionsCount(), 1);
}

TEST_F(DBAccessTransaction, ConnectionFreedBeforeItsTransaction)
{
    TDATransaction T(nullptr);
    {
        TransactionTTestConnection Other(nullptr);
        Other.SetServer(u":memory:");
        T.SetDefaultConnection(&Other);
        Other.Connect();
        T.StartTransaction();
    }  // closes the transaction and unbinds it
    EXPECT_EQ(T.GetDefaultConnection(), nullptr);
    EXPECT_EQ(T.GetConnectionCount(), 0);
    EXPECT_FALSE(T.GetActive());
    EXPECT_EQ(Script.Rollbacks, 1);
}

TEST_F(DBAccessTransaction, ImplicitCountersOutsideDisconnectedMode)
{
    Open();
    TDATransaction* T = Conn.GetDefaultTransaction();
    T->GainTransaction();
    EXPECT_TRUE(T->GetActive());
    EXPECT_FALSE(T->GetExplicitlyStarted());
    T->GainTransaction();
    EXPECT_EQ(T->GetTrStartCount(), 2);
    EXPECT_EQ(Script.Starts, 1);
    T->ReleaseTransaction();
    T->ReleaseTransaction();
    EXPECT_EQ(T->GetTrStartCount(), 1);  // the last holder keeps it open
    EXPECT_TRUE(T->GetActive());

    T->GainTransaction();
    T->AutoCommitTransaction(true);  // shared: commits retaining
    EXPECT_EQ(Script.CommitRetainings, 1);
    T->AutoCommitTransaction(false);
    EXPECT_EQ(T->GetUnCommitedStatementCount(), 1);
    T->ReleaseTransaction();
    T->AutoCommitTransaction(true);  // the only holder: commits
    EXPECT_EQ(Script.Commits, 1);
    EXPECT_FALSE(T->GetActive());
    EXPECT_EQ(T->GetTrStartCount(), 0);
    EXPECT_EQ(T->GetUnCommitedStatementCount(), 0);
}

TEST_F(DBAccessTransaction, ImplicitTransactionInDisconnectedMode)
{
    Conn.GetOptions()->SetDisconnectedMode(true);
    TDATransaction* T = Conn.GetDefaultTransaction();
    // A statement without anything to commit: released, the transaction
    // closes and the connection with it.
    T->GainTransaction();
    EXPECT_TRUE(Conn.GetConnected());
    EXPECT_TRUE(T->GetDisconnectedMode());
    T->ReleaseTransaction();
    EXPECT_FALSE(T->GetActive());
    EXPECT_EQ(Script.Rollbacks, 1);
    EXPECT_FALSE(Conn.GetConnected());
    EXPECT_EQ(Conn.GetConnectCount(), 0);

    // An uncommitted statement keeps the transaction, and so the
    // connection, until a commit.
    T->GainTransaction();
    T->AutoCommitTransaction(false);
    T->ReleaseTransaction();
    EXPECT_EQ(T->GetTrStartCount(), 0);
    EXPECT_TRUE(T->GetActive());
    EXPECT_TRUE(Conn.GetConnected());
    T->Commit();
    EXPECT_FALSE(Conn.GetConnected());
    EXPECT_EQ(Conn.GetConnectCount(), 0);
}

TEST_F(DBAccessTransaction, FailedImplicitStartHoldsNothing)
{
    Open();
    TDATransaction* T = Conn.GetDefaultTransaction();
    Script.FailStart = true;
    EXPECT_THROW(T->GainTransaction(), EDAError);
    EXPECT_EQ(T->GetTrStartCount(), 0);
    EXPECT_FALSE(T->GetPrepared());
    // The next user starts it rather than running outside a transaction.
    Script.FailStart = false;
    T->GainTransaction();
    EXPECT_TRUE(T->GetActive());
    T->Rollback();
}

TEST_F(DBAccessTransaction, CommitErrorWithForceResetsTheServerTransaction)
{
    Open();
    TDATransaction* T = Conn.GetDefaultTransaction();
    T->SetDefaultCloseAction(taCommit);
    T->StartTransaction();
    Script.FatalCommit = true;
    EXPECT_THROW(T->CloseTransaction(false), EDAError);
    EXPECT_TRUE(T->GetActive());
    T->CloseTransaction(true);
    EXPECT_EQ(Script.Resets, 1);
    EXPECT_FALSE(T->GetActive());
    EXPECT_FALSE(T->GetPrepared());
    EXPECT_EQ(T->GetTrStartCount(), 0);
}

TEST_F(DBAccessTransaction, AddingAConnectionClosesAnActiveNativeTransaction)
{
    Open();
    TDATransaction T(nullptr);
    T.SetDefaultCloseAction(taCommit);
    T.SetDefaultConnection(&Conn);
    T.StartTransaction();
    Insert(Conn);
    TransactionTTestConnection Second(nullptr);
    T.DoAddConnection(&Second);
    EXPECT_FALSE(T.GetActive());
    EXPECT_EQ(Script.Commits, 1);
    EXPECT_EQ(CountRows(Conn), 1);
    EXPECT_EQ(T.GetConnectionCount(), 2);
    EXPECT_EQ(Second.GetTransactionsCount(), 1);  // bound both ways
    T.DoRemoveConnection(&Second);
    EXPECT_EQ(Second.GetTransactionsCount(), 0);
}

// Records the monitor's transaction events.
class TransactionTRecordingMonitor : public TDASQLMonitorClass {
public:
    std::vector<std::string> Seen;
    void TRStart(TObject*, Cardinal&, bool Before) override { Seen.push_back(Before ? "start<" : "start>"); }
    void TRCommit(TObject*, Cardinal&, bool Before) override { Seen.push_back(Before ? "commit<" : "commit>"); }
    void TRRollback(TObject*, Cardinal&, bool Before) override { Seen.push_back(Before ? "rollback<" : "rollback>"); }
    void DBError(Exception&) override { Seen.push_back("error"); }
};

// The monitor outlives the transaction, which reports its own destruction.
class TMonitoredTransaction : public TDATransaction {
public:
    explicit TMonitoredTransaction(TransactionTRecordingMonitor& Monitor) : TDATransaction(nullptr), Monitor(Monitor)
    {
        SetSQLMonitorClass(&Monitor);
    }
    TransactionTRecordingMonitor& Monitor;
};

TEST_F(DBAccessTransaction, MonitorHearsEachStepAroundTheServerCall)
{
    Open();
    TransactionTRecordingMonitor Monitor;
    TMonitoredTransaction T(Monitor);
    T.SetDefaultConnection(&Conn);
    T.StartTransaction();
    T.Commit();
    T.StartTransaction();
    Script.FatalRollback = true;
    EXPECT_THROW(T.Rollback(), EDAError);  // no after-event for a failed call
    EXPECT_EQ(T.Monitor.Seen,
              (std::vector<std::string>{"start<", "start>", "commit<", "commit>", "start<", "start>", "rollback<"}));
    Script.FatalRollback = false;
    T.Rollback();
}

TEST_F(DBAccessTransaction, FatalServerErrorClosesTheTransaction)
{
    Open();
    TransactionTRecordingMonitor Monitor;
    TMonitoredTransaction T(Monitor);
    T.SetDefaultConnection(&Conn);
    T.StartTransaction();
    int Told = 0;
    T.OnError = [&](TObject*, EDAError& E, bool&) {
        ++Told;
        EXPECT_TRUE(E.IsFatalError());
    };
    TransactionEConnectionLost E;
    bool Fail = true;
    T.GetITransaction()->GetOnError()(E, Fail);
    EXPECT_EQ(Told, 1);
    EXPECT_FALSE(T.GetActive());
    EXPECT_EQ(Script.Rollbacks, 1);
}

TEST_F(DBAccessTransaction, FailoverSavesAndRestoresTheStartCount)
{
    Conn.GetOptions()->SetLocalFailover(true);
    Open();
    TDATransaction* T = Conn.GetDefaultTransaction();
    T->GainTransaction();
    T->GainTransaction();
    // A transaction its server object cannot carry over forbids a reconnect
    // for the operations that would be run again.
    EXPECT_FALSE(Conn.IsFailOverAllowed());
    Conn.PushOperation(clOpen);
    EXPECT_EQ(Conn.DetectConnLostCause(nullptr), clUnknown);
    Conn.PopOperation();

    Script.CanRestore = true;
    EXPECT_TRUE(Conn.IsFailOverAllowed());
    Conn.ResetTransactions();
    EXPECT_FALSE(T->GetActive());
    EXPECT_EQ(T->GetFailOverStatus(), 2);
    EXPECT_EQ(T->GetTrStartCount(), 0);
    Conn.RestoreAfterFailOver();
    EXPECT_TRUE(T->GetActive());
    EXPECT_EQ(T->GetTrStartCount(), 2);
    EXPECT_EQ(Script.Starts, 2);
    T->Rollback();

    Script.CanRestore = false;
    T->StartTransaction();
    Conn.ResetTransactions();
    EXPECT_EQ(T->GetFailOverStatus(), 0);
    Conn.RestoreAfterFailOver();
    EXPECT_FALSE(T->GetActive());
}

TEST_F(DBAccessTransaction, StartOverALostConnection)
{
    Conn.GetOptions()->SetLocalFailover(true);
    Open();
    int Errors = 0;
    Conn.OnError = [&](TObject*, EDAError&, bool&) { ++Errors; };
    TConnLostCause Seen = clUnknown;
    TRetryMode Choice = rmReconnectExecute;
    Conn.OnConnectionLost = [&](TObject*, TObject*, TConnLostCause Cause, TRetryMode& Mode) {
        Seen = Cause;
        Mode = Choice;
    };
    TDATransaction* T = Conn.GetDefaultTransaction();

    // Reconnected and started again, unseen by the caller.
    Script.LoseOnStart = 1;
    T->StartTransaction();
    EXPECT_EQ(Seen, clTransStart);
    EXPECT_TRUE(T->GetActive());
    EXPECT_TRUE(Conn.GetConnected());
    EXPECT_EQ(Script.Starts, 1);
    EXPECT_EQ(Errors, 0);
    EXPECT_EQ(Conn.GetOperationsStackLen(), 0);
    T->Rollback();

    // The user declines: the error is reported and the connection closes.
    Choice = rmRaise;
    Script.LoseOnStart = 1;
    EXPECT_THROW(T->StartTransaction(), EDAError);
    EXPECT_EQ(Errors, 1);
    EXPECT_FALSE(Conn.GetConnected());
    EXPECT_FALSE(T->GetActive());
    EXPECT_FALSE(T->GetPrepared());
    EXPECT_EQ(Conn.GetOperationsStackLen(), 0);
}

} // namespace

TEST(DBAccessDataSource, AssignCopiesTheThreeSettings)
{
    TCRDataSource Source(nullptr), Dest(nullptr);
    Source.SetAutoEdit(false);
    Source.SetEnabled(false);
    Dest.Assign(&Source);
    EXPECT_FALSE(Dest.GetAutoEdit());
    EXPECT_FALSE(Dest.GetEnabled());
    EXPECT_EQ(Dest.GetDataSet(), nullptr);
    EXPECT_FALSE(Source.GetDesignCreate());
    TDATransaction NotASource(nullptr);
    EXPECT_THROW(NotASource.Assign(&Source), EConvertError);
}
