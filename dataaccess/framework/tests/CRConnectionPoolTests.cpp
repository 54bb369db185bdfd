// Connection pool: the pool key, the wait for a free place, lifetime and
// stamps on reuse, the shrink, the manager and concurrent use. Connections
// here are fakes that open nothing, so that a test can count them, fail
// their connect or make them invalid; time comes from a clock the test
// moves.
#include "framework/CRConnectionPool.h"
#include "SQLiteProvider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class TFakeClock : public TPoolClock {
public:
    Cardinal GetTicks() override { return Ticks; }
    // A wait runs the test's hook (with the lock released, as a real wait
    // would let other threads in), then lets the whole time out pass.
    bool WaitFor(std::condition_variable&, std::unique_lock<std::mutex>& Lock, Cardinal Timeout,
                 const std::function<bool()>& Pred) override
    {
        if (Pred())
            return true;
        ++Waits;
        if (OnWait) {
            Lock.unlock();
            OnWait();
            Lock.lock();
        }
        if (!Pred())
            Ticks += Timeout;
        return Pred();
    }
    Cardinal Ticks = 1000;
    Integer Waits = 0;
    std::function<void()> OnWait;
};

std::atomic<Integer> LiveConnections{0};
// Counts creations: a freed connection's address may come back for the next
// one, so "a new connection" is told by this count, not by the pointer.
std::atomic<Integer> CreatedConnections{0};
bool FailConnect = false;

class TFakeConnection : public TSQLiteConnection {
public:
    explicit TFakeConnection(TPoolClock* Clock) : FClock(Clock)
    {
        ++LiveConnections;
        ++CreatedConnections;
    }
    ~TFakeConnection() override { --LiveConnections; }
    void Connect(const String&) override
    {
        if (FailConnect)
            throw Exception(u"server unreachable");
        TCRConnection::Connect(String());
        FConnectionTime = FClock->GetTicks();
        FConnected = true;
    }
    void Disconnect() override { FConnected = false; }
    bool CheckIsValid() override { return Valid; }
    bool Valid = true;

private:
    TPoolClock* FClock;
};

class TTestPool : public TCRLocalConnectionPool {
public:
    using TCRLocalConnectionPool::TCRLocalConnectionPool;

protected:
    std::unique_ptr<TCRConnection> CreateNewConnector() override
    {
        return std::make_unique<TFakeConnection>(GetManager()->GetClock());
    }
};

class TTestManager : public TCRConnectionPoolManager {
public:
    using TCRConnectionPoolManager::TCRConnectionPoolManager;

protected:
    std::unique_ptr<TCRConnectionPool> CreateConnectionPool(const TCRConnectionParameters* P) override
    {
        return std::make_unique<TTestPool>(this, P);
    }
};

class CRConnectionPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        FailConnect = false;
        Params.Username = u"sa";
        Params.Password = u"pw";
        Params.Server = u"host";
    }
    void TearDown() override
    {
        Manager.reset();
        EXPECT_EQ(LiveConnections, 0);
    }
    TCRConnection* Get() { return Manager->InternalGetConnection(&Params); }
    TTestPool* Pool(TCRConnection* C) { return static_cast<TTestPool*>(C->GetPool()); }

    TFakeClock Clock;
    TCRConnectionParameters Params;
    std::unique_ptr<TTestManager> Manager = std::make_unique<TTestManager>(&Clock, false);
};

TEST_F(CRConnectionPool, KeyComparesNamesIgnoringCaseAndPasswordExactly)
{
    struct Case {
        const char* Name;
        std::function<void(TCRConnectionParameters&)> Change;
        bool Same;
    } Cases[] = {
        {"user name case", [](auto& P) { P.Username = u"SA"; }, true},
        {"server case", [](auto& P) { P.Server = u"HOST"; }, true},
        {"error handler", [](auto& P) { P.OnError = [](Exception&, bool&, bool&, bool&, Integer, TConnLostCause&) {}; }, true},
        {"password case", [](auto& P) { P.Password = u"PW"; }, false},
        {"max size", [](auto& P) { P.MaxPoolSize = 5; }, false},
        {"lifetime", [](auto& P) { P.ConnectionLifeTime = 1; }, false},
        {"validate", [](auto& P) { P.Validate = true; }, false},
        {"http url", [](auto& P) { P.GetHttpOptions()->SetUrl(u"http://x"); }, false},
    };
    for (auto& C : Cases) {
        TCRConnectionParameters Other;
        Other.Assign(&Params);
        C.Change(Other);
        EXPECT_EQ(Params.Equals(&Other), C.Same) << C.Name;
    }
    EXPECT_FALSE(Params.Equals(nullptr));
    EXPECT_EQ(Params.AsString(),
              u"Username=sa\rServer=host\rMinPoolSize=0\rMaxPoolSize=100\rConnectionLifeTime=0\rValidate=False\r");

    TCRConnection* A = Get();
    Params.Username = u"SA";
    TCRConnection* B = Get();
    EXPECT_EQ(A->GetPool(), B->GetPool());
    Params.Password = u"other";
    TCRConnection* C = Get();
    EXPECT_NE(A->GetPool(), C->GetPool());
    EXPECT_EQ(Manager->GetPoolCount(), 2);
    for (TCRConnection* X : {A, B, C})
        X->ReturnToPool();
}

TEST_F(CRConnectionPool, FullPoolWaitsThenFailsOrGetsReturnedConnection)
{
    Params.MaxPoolSize = 1;
    TCRConnection* First = Get();
    Cardinal Before = Clock.Ticks;
    try {
        Get();
        FAIL() << "no time-out";
    } catch (const Exception& E) {
        EXPECT_EQ(E.GetMessage(), u"Maximum connections reached in pool");
    }
    EXPECT_EQ(Clock.Ticks - Before, 30000u);

    // Returned during the wait: the waiter gets the same connection.
    Clock.OnWait = [&] { First->ReturnToPool(); };
    TCRConnection* Second = Get();
    EXPECT_EQ(Second, First);
    EXPECT_EQ(LiveConnections, 1);
    Second->ReturnToPool();
}

TEST_F(CRConnectionPool, LifetimeIsCheckedOnReturnAndOnHandOut)
{
    Params.ConnectionLifeTime = 500;
    TCRConnection* A = Get();
    TCRConnection* B = Get();
    Clock.Ticks += 501;
    A->ReturnToPool();  // expired: freed, not pooled
    EXPECT_EQ(LiveConnections, 1);
    EXPECT_EQ(Pool(B)->GetPooledConnectionsCount(), 0);

    // Pooled while young, handed out after it expired: a new one comes.
    auto* P = Pool(B);
    static_cast<TFakeConnection*>(B)->Connect(String());  // young again
    B->ReturnToPool();
    Clock.Ticks += 501;
    const Integer created = CreatedConnections;
    TCRConnection* C = Get();
    EXPECT_EQ(CreatedConnections, created + 1);
    EXPECT_EQ(LiveConnections, 1);
    EXPECT_EQ(P->GetTotalConnectionsCount(), 1);
    C->ReturnToPool();
}

TEST_F(CRConnectionPool, ClearFreesOldConnectionsAndInvalidateValidatesThem)
{
    TCRConnection* Idle = Get();
    TCRConnection* Out = Get();
    auto* P = Pool(Idle);
    Idle->ReturnToPool();
    P->Clear();
    Out->ReturnToPool();  // out before Clear: freed on return
    EXPECT_EQ(P->GetPooledConnectionsCount(), 1);
    TCRConnection* Fresh = Get();  // the idle one is freed on hand-out
    EXPECT_EQ(LiveConnections, 1);
    EXPECT_EQ(P->GetTotalConnectionsCount(), 1);

    // After Invalidate an idle connection is reused only when still valid.
    TCRConnection* Valid = Get();
    Fresh->ReturnToPool();
    Valid->ReturnToPool();
    static_cast<TFakeConnection*>(Fresh)->Valid = false;
    P->Invalidate();
    TCRConnection* X = Get();  // Fresh (oldest) fails its check and goes
    EXPECT_EQ(X, Valid);
    EXPECT_EQ(LiveConnections, 1);
    X->ReturnToPool();
}

TEST_F(CRConnectionPool, FailedConnectGivesThePlaceBack)
{
    Params.MaxPoolSize = 1;
    FailConnect = true;
    EXPECT_THROW(Get(), Exception);
    FailConnect = false;
    TCRConnection* C = Get();  // would time out if the place were lost
    EXPECT_EQ(Clock.Waits, 0);
    C->ReturnToPool();
}

TEST_F(CRConnectionPool, IdleConnectionIsFreedByTheNinthShrink)
{
    TCRConnection* C = Get();
    auto* P = Pool(C);
    C->ReturnToPool();
    for (int I = 1; I <= 8; ++I) {
        P->Shrink();
        ASSERT_EQ(LiveConnections, 1) << "shrink " << I;
    }
    P->Shrink();
    EXPECT_EQ(LiveConnections, 0);
    Manager->ValidatePools();  // the empty pool goes
    EXPECT_EQ(Manager->GetPoolCount(), 0);
}

TEST_F(CRConnectionPool, ShrinkExaminesAFullRing)
{
    // With every slot idle, head meets tail: the pass must still look at
    // them, or expired connections stay to be handed out.
    Params.MaxPoolSize = 2;
    Params.MinPoolSize = 2;  // no surplus: only the pass can free them
    Params.ConnectionLifeTime = 100;
    TCRConnection* A = Get();
    TCRConnection* B = Get();
    auto* P = Pool(A);
    A->ReturnToPool();
    B->ReturnToPool();
    Clock.Ticks += 101;
    P->Shrink();
    EXPECT_EQ(LiveConnections, 0);
}

TEST_F(CRConnectionPool, SurplusOverMinimumGoesAnEighthAtATime)
{
    std::vector<TCRConnection*> Cs;
    for (int I = 0; I < 16; ++I)
        Cs.push_back(Get());
    auto* P = Pool(Cs[0]);
    for (auto* C : Cs)
        C->ReturnToPool();
    P->Shrink();  // nothing doomed yet: the surplus of 16 is noted
    EXPECT_EQ(P->GetPooledConnectionsCount(), 16);
    P->Shrink();  // (16 + 6) div 8 = 2
    EXPECT_EQ(P->GetPooledConnectionsCount(), 14);
}

TEST_F(CRConnectionPool, MonitorMessagesInOrder)
{
    std::vector<String> Log;
    Manager->SetSQLMonitorClass([&](const String& M) { Log.push_back(M); });
    Get()->ReturnToPool();
    Manager.reset();
    std::vector<String> Want = {u"Connection pool created",     u"Connection created in pool",
                                u"Connection taken from pool",  u"Connection returned to pool",
                                u"Connection destroyed in pool", u"Connection pool destroyed"};
    EXPECT_EQ(Log, Want);
}

TEST(CRConnectionPoolStress, SixteenThreads)
{
    TCRConnectionParameters Params;
    Params.MaxPoolSize = 4;
    {
        TTestManager Manager;
        std::atomic<bool> Stop{false};
        std::atomic<Integer> Taken{0}, MaxTaken{0}, Served{0};
        std::thread Validator([&] {
            while (!Stop)
                Manager.ValidatePools();
        });
        std::vector<std::thread> Threads;
        for (int T = 0; T < 16; ++T)
            Threads.emplace_back([&] {
                for (int I = 0; I < 100; ++I) {
                    TCRConnection* C = Manager.InternalGetConnection(&Params);
                    Integer Now = ++Taken;
                    Integer M = MaxTaken;
                    while (Now > M && !MaxTaken.compare_exchange_weak(M, Now)) {
                    }
                    --Taken;
                    ++Served;
                    C->ReturnToPool();
                }
            });
        for (auto& T : Threads)
            T.join();
        Stop = true;
        Validator.join();
        EXPECT_EQ(Served, 1600);
        EXPECT_LE(MaxTaken, 4);
        EXPECT_LE(LiveConnections, 4);
    }
    EXPECT_EQ(LiveConnections, 0);
}

} // namespace
