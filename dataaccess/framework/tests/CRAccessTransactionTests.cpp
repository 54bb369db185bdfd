// Server transactions: the connection list and state checks of the base
// object, and the distributed transaction against a stand-in coordinator.

#include "CRAccessTestSupport.h"

#include "framework/MTSCall.h"
#include "windows/Loader.h"

#include <gtest/gtest.h>

namespace {

String MessageOf(const std::function<void()>& Action)
{
    try {
        Action();
    } catch (const Exception& E) {
        return E.GetMessage();
    }
    return u"<no error>";
}

TEST(CRAccessTransaction, ConnectionListAndStateChecks)
{
    TTestTransaction Tr;
    TTestConnection A, B;
    EXPECT_TRUE(Tr.GetNativeTransaction());
    EXPECT_TRUE(Tr.AddConnection(&A));
    EXPECT_FALSE(Tr.AddConnection(&A));
    EXPECT_TRUE(Tr.AddConnection(&B));
    EXPECT_EQ(Tr.GetConnections()->GetCount(), 2);
    EXPECT_TRUE(Tr.RemoveConnection(&A));
    EXPECT_FALSE(Tr.RemoveConnection(&A));
    EXPECT_EQ(Tr.GetConnections()->GetCount(), 1);

    EXPECT_EQ(MessageOf([&] { Tr.CheckActive(); }), u"Can't perform operation on inactive transaction");
    EXPECT_EQ(MessageOf([&] { Tr.CheckInactive(); }), u"<no error>");
    for (auto Op : std::vector<std::function<void()>>{
             [&] { Tr.CommitRetaining(); }, [&] { Tr.RollbackRetaining(); }, [&] { Tr.Savepoint(u"s"); },
             [&] { Tr.ReleaseSavepoint(u"s"); }, [&] { Tr.RollbackToSavepoint(u"s"); }})
        EXPECT_EQ(MessageOf(Op), u"Operation is not supported by the database");
}

TEST(CRAccessTransaction, AssignConnectContinuesAnotherObjectsTransaction)
{
    class TActiveTransaction : public TTestTransaction {
    public:
        void StartTransaction() override { FActive = true; }
    } Source;
    TTestTransaction Tr;
    Tr.AssignConnect(&Source);
    EXPECT_FALSE(Tr.GetInTransaction());
    EXPECT_TRUE(Tr.GetNativeTransaction());

    Source.StartTransaction();
    Tr.AssignConnect(&Source);
    EXPECT_TRUE(Tr.GetInTransaction());
    EXPECT_TRUE(Tr.DetectInTransaction(false));
    EXPECT_FALSE(Tr.GetNativeTransaction());
    EXPECT_EQ(MessageOf([&] { Tr.CheckInactive(); }), u"Can't perform operation on active transaction");
    Tr.Reset();
    EXPECT_FALSE(Tr.GetInTransaction());
    EXPECT_FALSE(Tr.CanRestoreAfterFailover());
}

// ---------------------------------------------------------------------------
// Distributed transactions

// A connection that can join a distributed transaction.
class TEnlistingConnection : public TTestConnection {
public:
    void Enlist(TCRTransaction* Transaction) override
    {
        if (FailEnlist)
            throw Exception(u"enlist failed");
        EnlistedIn = Transaction;
    }
    void UnEnlist(TCRTransaction* /*Transaction*/) override
    {
        EnlistedIn = nullptr;
        ++UnEnlists;
    }

    TCRTransaction* EnlistedIn = nullptr;
    Integer UnEnlists = 0;
    bool FailEnlist = false;
};

struct CoordinatorState {
    Integer Dispensers = 0;
    LONG LastLevel = 0;
    Integer Commits = 0;
    Integer Aborts = 0;
    HRESULT CommitResult = S_OK;
    Integer LiveObjects = 0;
};
CoordinatorState Coordinator;

class TFakeTransaction : public TComObject<ICRTransactionSC> {
public:
    TFakeTransaction() { ++Coordinator.LiveObjects; }
    ~TFakeTransaction() override { --Coordinator.LiveObjects; }
    HRESULT Commit(BOOL, DWORD, DWORD) override
    {
        ++Coordinator.Commits;
        return Coordinator.CommitResult;
    }
    HRESULT Abort(BOID*, BOOL, BOOL) override
    {
        ++Coordinator.Aborts;
        return S_OK;
    }
    HRESULT GetTransactionInfo(XACTTRANSINFO*) override { return E_NOTIMPL; }
};

class TFakeDispenser : public TComObject<ICRTransactionDispenserSC> {
public:
    TFakeDispenser() { ++Coordinator.LiveObjects; }
    ~TFakeDispenser() override { --Coordinator.LiveObjects; }
    HRESULT GetOptionsObject(IUnknown**) override { return E_NOTIMPL; }
    HRESULT BeginTransaction(IUnknown*, LONG IsoLevel, ULONG, IUnknown*, ICRTransactionSC** Trans) override
    {
        Coordinator.LastLevel = IsoLevel;
        *Trans = new TFakeTransaction;
        (*Trans)->AddRef();
        return S_OK;
    }
};

HRESULT FakeGetTransactionManager(const char*, const char*, REFIID riid, DWORD, void*, void** Object)
{
    if (riid != ICRTransactionDispenserSC::Iid)
        return E_NOINTERFACE;
    ++Coordinator.Dispensers;
    auto* D = new TFakeDispenser;
    D->AddRef();
    *Object = static_cast<ICRTransactionDispenserSC*>(D);
    return S_OK;
}

// Registers the stand-in coordinator library for one test.
class MTSTransaction : public testing::Test {
protected:
    void SetUp() override
    {
        Coordinator = CoordinatorState();
        RegisterInProcessModule(u"XOLEHLP.DLL", {{"DtcGetTransactionManagerEx",
                                                  reinterpret_cast<FARPROC>(&FakeGetTransactionManager)}});
        A.SetConnectedFlag(true);
        B.SetConnectedFlag(true);
    }
    void TearDown() override
    {
        UnloadMTSLibrary();
        UnregisterInProcessModule(u"xolehlp.dll");
    }

    TEnlistingConnection A, B;
};

TEST(MTSTransactionAbsent, MissingCoordinatorIsReported)
{
    UnloadMTSLibrary();
    TMTSTransaction Tr;
    TEnlistingConnection A;
    A.SetConnectedFlag(true);
    Tr.AddConnection(&A);
    EXPECT_EQ(MessageOf([&] { Tr.StartTransaction(); }), u"Can not find xolehlp.dll");
    EXPECT_FALSE(Tr.GetInTransaction());
    EXPECT_EQ(A.EnlistedIn, nullptr);
    // Until the library is loaded, its entry point is a stub.
    EXPECT_EQ(MessageOf([] { DtcGetTransactionManagerEx(nullptr, nullptr, IID_NULL, 0, nullptr, nullptr); }),
              u"Function is not linked");
}

TEST_F(MTSTransaction, StartEnlistsEveryConnectionAndCommitLetsThemGo)
{
    {
        TMTSTransaction Tr;
        Tr.AddConnection(&A);
        Tr.AddConnection(&B);
        Tr.SetProp(propIsolationLevel, static_cast<Integer>(ilRepeatableRead));
        Tr.StartTransaction();
        EXPECT_TRUE(Tr.GetInTransaction());
        EXPECT_NE(Tr.GetMTSTransaction(), nullptr);
        EXPECT_EQ(Coordinator.LastLevel, ISOLATIONLEVEL_REPEATABLEREAD);
        EXPECT_EQ(A.EnlistedIn, &Tr);
        EXPECT_EQ(B.EnlistedIn, &Tr);

        Tr.Commit();
        EXPECT_FALSE(Tr.GetInTransaction());
        EXPECT_EQ(Tr.GetMTSTransaction(), nullptr);
        EXPECT_EQ(Coordinator.Commits, 1);
        EXPECT_EQ(A.EnlistedIn, nullptr);
        EXPECT_EQ(B.EnlistedIn, nullptr);

        // The dispenser is kept; a second start reuses it and the library
        // is loaded once.
        Tr.StartTransaction();
        Tr.Rollback();
        EXPECT_EQ(Coordinator.Aborts, 1);
        EXPECT_EQ(Coordinator.Dispensers, 1);
        EXPECT_EQ(InProcessModuleLoadCount(u"xolehlp.dll"), 1);
        EXPECT_EQ(MessageOf([&] { Tr.Commit(); }), u"Can't perform operation on inactive transaction");
    }
    EXPECT_EQ(Coordinator.LiveObjects, 0);
}

TEST_F(MTSTransaction, IsolationLevels)
{
    struct {
        TCRIsolationLevel Level;
        LONG Expected;
    } const Cases[] = {
        {ilReadCommitted, ISOLATIONLEVEL_READCOMMITTED},
        {ilReadUnCommitted, ISOLATIONLEVEL_READUNCOMMITTED},
        {ilIsolated, ISOLATIONLEVEL_SERIALIZABLE},
    };
    TMTSTransaction Tr;
    for (const auto& C : Cases) {
        Tr.SetProp(propIsolationLevel, static_cast<Integer>(C.Level));
        Tr.StartTransaction();
        EXPECT_EQ(Coordinator.LastLevel, C.Expected);
        Tr.Rollback();
    }
    for (TCRIsolationLevel Level : {ilSnapshot, ilCustom}) {
        Tr.SetProp(propIsolationLevel, static_cast<Integer>(Level));
        EXPECT_EQ(MessageOf([&] { Tr.StartTransaction(); }), u"Transaction isolation level is not supported with MTS");
        EXPECT_FALSE(Tr.GetInTransaction());
    }
}

TEST_F(MTSTransaction, ClosedConnectionStopsTheStartBeforeTheCoordinator)
{
    TMTSTransaction Tr;
    Tr.AddConnection(&A);
    Tr.AddConnection(&B);
    B.SetConnectedFlag(false);
    EXPECT_EQ(MessageOf([&] { Tr.StartTransaction(); }), u"One of the connections in the transaction is not active");
    EXPECT_EQ(InProcessModuleLoadCount(u"xolehlp.dll"), 0);
    EXPECT_FALSE(Tr.GetInTransaction());
}

TEST_F(MTSTransaction, FailedEnlistRollsTheStartBack)
{
    TMTSTransaction Tr;
    Tr.AddConnection(&A);
    Tr.AddConnection(&B);
    B.FailEnlist = true;
    EXPECT_EQ(MessageOf([&] { Tr.StartTransaction(); }), u"enlist failed");
    EXPECT_FALSE(Tr.GetInTransaction());
    EXPECT_EQ(Coordinator.Aborts, 1);
    EXPECT_EQ(A.EnlistedIn, nullptr);
}

TEST_F(MTSTransaction, FailedCommitStillLetsEveryConnectionGo)
{
    TMTSTransaction Tr;
    Tr.AddConnection(&A);
    Tr.AddConnection(&B);
    Tr.StartTransaction();
    Coordinator.CommitResult = E_FAIL;
    EXPECT_THROW(Tr.Commit(), EOleSysError);
    EXPECT_FALSE(Tr.GetInTransaction());
    EXPECT_EQ(A.EnlistedIn, nullptr);
    EXPECT_EQ(B.EnlistedIn, nullptr);
    EXPECT_EQ(A.UnEnlists, 1);
    EXPECT_EQ(B.UnEnlists, 1);
}

TEST_F(MTSTransaction, ConnectionsJoinAndLeaveWhileActive)
{
    TMTSTransaction Tr;
    Tr.AddConnection(&A);
    Tr.StartTransaction();
    EXPECT_TRUE(Tr.AddConnection(&B));
    EXPECT_EQ(B.EnlistedIn, &Tr);
    EXPECT_FALSE(Tr.AddConnection(&B));
    EXPECT_TRUE(Tr.RemoveConnection(&B));
    EXPECT_EQ(B.EnlistedIn, nullptr);
    Tr.Rollback();
    EXPECT_EQ(A.EnlistedIn, nullptr);
}

std::vector<String> SavepointLog;

class TSavepointTransaction : public TTestTransaction {
public:
    void Savepoint(const String& Name) override { SavepointLog.push_back(u"save " + Name); }
    void ReleaseSavepoint(const String& Name) override { SavepointLog.push_back(u"release " + Name); }
    void RollbackToSavepoint(const String& Name) override { SavepointLog.push_back(u"back " + Name); }
};

class TSavepointConnection : public TTestConnection {
public:
    TCRTransactionClass GetTransactionClass() const override { return TransactionClassOf<TSavepointTransaction>(); }
};

TEST_F(MTSTransaction, SavepointsGoToEveryConnectionsOwnTransaction)
{
    TSavepointConnection C1, C2;
    TMTSTransaction Tr;
    Tr.AddConnection(&C1);
    Tr.AddConnection(&C2);
    Tr.Savepoint(u"s");
    Tr.ReleaseSavepoint(u"s");
    Tr.RollbackToSavepoint(u"s");
    EXPECT_EQ(SavepointLog, (std::vector<String>{u"save s", u"save s", u"release s", u"release s", u"back s",
                                                 u"back s"}));
}

}  // namespace
