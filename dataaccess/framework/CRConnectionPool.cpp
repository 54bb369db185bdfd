// The connection pool: see CRConnectionPool.h for where it sits.
//
// A local pool keeps idle connections in a fixed ring of MaxPoolSize slots
// (no allocation per request) and counts the connections handed out; idle
// plus taken never exceeds MaxPoolSize. Stamps decide reuse: FInvalidateVersion
// and FClearVersion move on Invalidate/Clear, and a connection whose
// PoolVersion is older is validated or freed. The return counter FVersion,
// sampled by every shrink, tells how recently an idle connection came back.
#include "framework/CRConnectionPool.h"

#include "rtl/Format.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"

#include <cassert>
#include <chrono>

// ---------------------------------------------------------------------------
// TPoolClock

Cardinal TPoolClock::GetTicks()
{
    return GetTickCount();
}

bool TPoolClock::WaitFor(std::condition_variable& Cond, std::unique_lock<std::mutex>& Lock, Cardinal Timeout,
                         const std::function<bool()>& Pred)
{
    return Cond.wait_for(Lock, std::chrono::milliseconds(Timeout), Pred);
}

TPoolClock* TPoolClock::Default()
{
    static TPoolClock Clock;
    return &Clock;
}

// ---------------------------------------------------------------------------
// TCRConnectionParameters

TCRConnectionParameters::TCRConnectionParameters() : FHttpOptions(std::make_unique<THttpOptions>()) {}

TCRConnectionParameters::~TCRConnectionParameters() = default;

std::unique_ptr<TCRConnectionParameters> TCRConnectionParameters::Clone() const
{
    auto Result = std::make_unique<TCRConnectionParameters>();
    Result->Assign(this);
    return Result;
}

void TCRConnectionParameters::AssignTo(TPersistent* Dest) const
{
    auto* D = dynamic_cast<TCRConnectionParameters*>(Dest);
    if (D == nullptr) {
        TPersistent::AssignTo(Dest);
        return;
    }
    D->MinPoolSize = MinPoolSize;
    D->MaxPoolSize = MaxPoolSize;
    D->Username = Username;
    D->Password = Password;
    D->Server = Server;
    D->ConnectionLifeTime = ConnectionLifeTime;
    D->Validate = Validate;
    D->IOHandler = IOHandler;
    D->OnError = OnError;
    D->FHttpOptions->Assign(FHttpOptions.get());
}

bool TCRConnectionParameters::Equals(const TCRConnectionParameters* P) const
{
    // OnError is not part of the key: the pool takes the requester's.
    return P != nullptr && MinPoolSize == P->MinPoolSize && MaxPoolSize == P->MaxPoolSize &&
           ConnectionLifeTime == P->ConnectionLifeTime && SameText(Username, P->Username) &&
           SameText(Server, P->Server) && Password == P->Password && Validate == P->Validate &&
           IOHandler == P->IOHandler && FHttpOptions->Equals(P->FHttpOptions.get());
}

bool TCRConnectionParameters::SetProp(Integer Prop, const Variant& Value)
{
    (void)Prop;
    (void)Value;
    return false;
}

String TCRConnectionParameters::ConnectionParamsToString() const
{
    // The password never appears: the text goes to the monitor.
    return Format(u"Username=%s\rServer=%s\r", {Username, Server});
}

String TCRConnectionParameters::PoolParamsToString() const
{
    return Format(u"MinPoolSize=%d\rMaxPoolSize=%d\rConnectionLifeTime=%d\rValidate=" + BoolToStr(Validate, true) + u"\r",
                  {MinPoolSize, MaxPoolSize, ConnectionLifeTime});
}

// ---------------------------------------------------------------------------
// TCRConnectionPool

TCRConnectionPool::TCRConnectionPool(TCRConnectionPoolManager* Manager, const TCRConnectionParameters* ConnectionParameters)
    : FConnectionParameters(ConnectionParameters->Clone()), FManager(Manager)
{
    PoolMessage(u"Connection pool created");
}

TCRConnectionPool::~TCRConnectionPool()
{
    PoolMessage(u"Connection pool destroyed");
}

Integer TCRConnectionPool::GetTotalConnectionsCount()
{
    return FTakenConnectionsCount;
}

void TCRConnectionPool::PutConnection(TCRConnection* Connection)
{
    InternalPutConnection(FManager->InternalReturnConnection(Connection));
}

void TCRConnectionPool::PoolMessage(const String& Msg) const
{
    if (FManager != nullptr && FManager->GetSQLMonitorClass())
        FManager->GetSQLMonitorClass()(Msg);
}

// ---------------------------------------------------------------------------
// TCRLocalConnectionPool

TCRLocalConnectionPool::TCRLocalConnectionPool(TCRConnectionPoolManager* Manager,
                                               const TCRConnectionParameters* ConnectionParameters)
    : TCRConnectionPool(Manager, ConnectionParameters)
{
    Integer Size = FConnectionParameters->MaxPoolSize > 0 ? FConnectionParameters->MaxPoolSize : 0;
    FPooledConnections.assign(Size, nullptr);
    FVersions.assign(Size, 0);
}

TCRLocalConnectionPool::~TCRLocalConnectionPool()
{
    Reset();
}

TPoolClock* TCRLocalConnectionPool::Clock() const
{
    return FManager != nullptr && FManager->GetClock() != nullptr ? FManager->GetClock() : TPoolClock::Default();
}

bool TCRLocalConnectionPool::TryGetPooledConnection(TCRConnection*& Connection, Integer& Version, bool CountAsTaken)
{
    std::lock_guard<std::mutex> Guard(FLock);
    Integer MaxSize = FConnectionParameters->MaxPoolSize;
    if ((CountAsTaken && FTakenConnectionsCount >= MaxSize) || FPooledConnectionsCount == 0)
        return false;
    Connection = FPooledConnections[FHead];
    Version = FVersions[FHead];
    FPooledConnections[FHead] = nullptr;
    FHead = FHead + 1 == MaxSize ? 0 : FHead + 1;
    --FPooledConnectionsCount;
    if (CountAsTaken)
        ++FTakenConnectionsCount;
    assert(Connection != nullptr);
    return true;
}

void TCRLocalConnectionPool::AddPooledConnection(TCRConnection* Connection, Integer Version)
{
    {
        std::lock_guard<std::mutex> Guard(FLock);
        Integer MaxSize = FConnectionParameters->MaxPoolSize;
        assert(FPooledConnectionsCount < MaxSize && FPooledConnections[FTail] == nullptr);
        FPooledConnections[FTail] = Connection;
        FVersions[FTail] = Version;
        FTail = FTail + 1 == MaxSize ? 0 : FTail + 1;
        ++FPooledConnectionsCount;
        --FTakenConnectionsCount;
        assert(FTakenConnectionsCount >= 0);
        FBusy.notify_one();
    }
}

// Giving a place back is the last touch of the pool by a returning thread:
// once the count is down, a validation pass may find the pool empty and free
// it, so the wake-up happens under the lock and nothing follows it.
void TCRLocalConnectionPool::ReleaseTaken()
{
    {
        std::lock_guard<std::mutex> Guard(FLock);
        --FTakenConnectionsCount;
        assert(FTakenConnectionsCount >= 0);
        FBusy.notify_one();
    }
}

void TCRLocalConnectionPool::FreeConnection(TCRConnection* Connection, bool KeepCount)
{
    // A connection that will not disconnect cleanly is still freed: the pool
    // has no one to report to.
    try {
        Connection->Disconnect();
    } catch (...) {
    }
    try {
        delete Connection;
    } catch (...) {
    }
    PoolMessage(u"Connection destroyed in pool");
    if (!KeepCount)
        ReleaseTaken();
}

bool TCRLocalConnectionPool::CheckLifeTime(TCRConnection* Connection)
{
    Integer LifeTime = FConnectionParameters->ConnectionLifeTime;
    if (LifeTime == 0)
        return true;
    return ElapsedTicks(Connection->GetConnectionTime(), Clock()->GetTicks()) <= static_cast<Cardinal>(LifeTime);
}

bool TCRLocalConnectionPool::ValidateConnection(TCRConnection* Connection)
{
    bool Valid = false;
    try {
        Valid = Connection->CheckIsValid();
    } catch (...) {
        Valid = false;
    }
    Connection->SetPoolVersion(FInvalidateVersion);
    return Valid;
}

void TCRLocalConnectionPool::InitNewConnection(TCRConnection* Connection)
{
    try {
        Connection->Connect(String());
    } catch (...) {
        FreeConnection(Connection, false);
        throw;
    }
}

TCRConnection* TCRLocalConnectionPool::GetConnection()
{
    {
        std::unique_lock<std::mutex> Lock(FLock);
        Integer MaxSize = FConnectionParameters->MaxPoolSize;
        if (!Clock()->WaitFor(FBusy, Lock, WaitTimeout, [&] { return FTakenConnectionsCount < MaxSize; }))
            throw Exception(u"Maximum connections reached in pool");
        ++FTakenConnectionsCount;
    }

    TCRConnection* Connection = nullptr;
    Integer Version = 0;
    // Idle connections that may not be reused are freed; the place taken
    // above stays counted for the one handed out in the end. An expired one
    // is dropped here too, since the shrink may not reach it in time.
    while (Connection == nullptr && TryGetPooledConnection(Connection, Version, false)) {
        Integer PoolVersion = Connection->GetPoolVersion();
        bool Drop = PoolVersion < FClearVersion || !CheckLifeTime(Connection) ||
                    ((FConnectionParameters->Validate || PoolVersion < FInvalidateVersion) &&
                     !ValidateConnection(Connection));
        if (Drop) {
            FreeConnection(Connection, true);
            Connection = nullptr;
        }
    }

    if (Connection == nullptr) {
        std::unique_ptr<TCRConnection> New = CreateNewConnector();
        PoolMessage(u"Connection created in pool");
        Connection = New.release();
        InitNewConnection(Connection);
    }
    Connection->SetPool(this);
    Connection->SetPoolVersion(FInvalidateVersion);
    PoolMessage(u"Connection taken from pool");
    return Connection;
}

void TCRLocalConnectionPool::InternalPutConnection(TCRConnection* Connection)
{
    Connection->SetPool(nullptr);
    Integer PoolVersion = Connection->GetPoolVersion();
    if (CheckLifeTime(Connection) && Connection->GetIsValid() && PoolVersion >= FClearVersion &&
        (PoolVersion >= FInvalidateVersion || ValidateConnection(Connection))) {
        Integer Stamp;
        {
            std::lock_guard<std::mutex> Guard(FLock);
            Stamp = ++FVersion;
        }
        // Told before the connection is back: after that the pool may be
        // freed by a validation pass (see ReleaseTaken).
        PoolMessage(u"Connection returned to pool");
        AddPooledConnection(Connection, Stamp);
    } else {
        FreeConnection(Connection, false);
    }
}

void TCRLocalConnectionPool::Invalidate()
{
    ++FInvalidateVersion;
}

void TCRLocalConnectionPool::Clear()
{
    ++FInvalidateVersion;
    ++FClearVersion;
}

void TCRLocalConnectionPool::Reset()
{
    TCRConnection* Connection;
    Integer Version;
    for (;;) {
        {
            // Taken as a connection in use, but regardless of the limit.
            std::lock_guard<std::mutex> Guard(FLock);
            if (FPooledConnectionsCount == 0)
                break;
            Connection = FPooledConnections[FHead];
            FPooledConnections[FHead] = nullptr;
            FHead = FHead + 1 == static_cast<Integer>(FPooledConnections.size()) ? 0 : FHead + 1;
            --FPooledConnectionsCount;
            ++FTakenConnectionsCount;
        }
        (void)Version;
        FreeConnection(Connection, false);
    }
}

Integer TCRLocalConnectionPool::GetTotalConnectionsCount()
{
    std::lock_guard<std::mutex> Guard(FLock);
    return FTakenConnectionsCount + FPooledConnectionsCount;
}

Integer TCRLocalConnectionPool::GetPooledConnectionsCount()
{
    std::lock_guard<std::mutex> Guard(FLock);
    return FPooledConnectionsCount;
}

void TCRLocalConnectionPool::Shrink()
{
    Integer Prev, Oldest, ToDestroy, Count;
    {
        std::lock_guard<std::mutex> Guard(FLock);
        Prev = FStatistics[0];
        Oldest = FStatistics[StatisticsCount - 1];
        for (Integer I = StatisticsCount - 1; I > 0; --I)
            FStatistics[I] = FStatistics[I - 1];
        FStatistics[0] = FVersion;
        // A surplus over the minimum goes an eighth at a time.
        ToDestroy = (FDoomedConnectionsCount + 6) / 8;
        FDoomedConnectionsCount = (FPooledConnectionsCount - FConnectionParameters->MinPoolSize) - ToDestroy;
        // The pass is driven by the idle count rather than head against tail:
        // with a full ring the two meet at once and nothing would be examined.
        Count = FPooledConnectionsCount;
    }

    Integer Destroyed = 0;
    TCRConnection* C;
    Integer S;
    for (Integer I = 0; I < Count && TryGetPooledConnection(C, S, true); ++I) {
        Integer PoolVersion = C->GetPoolVersion();
        bool Keep = S > Oldest && CheckLifeTime(C) && PoolVersion >= FClearVersion &&
                    ((S > Prev && PoolVersion >= FInvalidateVersion) || ValidateConnection(C));
        if (Keep)
            AddPooledConnection(C, S);
        else {
            FreeConnection(C, false);
            ++Destroyed;
        }
    }
    for (; Destroyed < ToDestroy && TryGetPooledConnection(C, S, true); ++Destroyed)
        FreeConnection(C, false);
}

// ---------------------------------------------------------------------------
// TCRConnectionPoolManager

TCRConnectionPoolManager::TCRConnectionPoolManager(TPoolClock* Clock, bool StartValidation)
    : FClock(Clock != nullptr ? Clock : TPoolClock::Default())
{
    if (StartValidation)
        FValidateThread = std::thread([this] { ValidateThreadExecute(); });
}

TCRConnectionPoolManager::~TCRConnectionPoolManager()
{
    StopValidation();
    InternalClear();
}

void TCRConnectionPoolManager::StopValidation()
{
    {
        std::lock_guard<std::mutex> Guard(FThreadLock);
        FTerminated = true;
    }
    FThreadEvent.notify_all();
    if (FValidateThread.joinable())
        FValidateThread.join();
}

void TCRConnectionPoolManager::InternalClear()
{
    std::vector<std::unique_ptr<TCRConnectionPool>> Pools;
    {
        std::lock_guard<std::mutex> Guard(FLockList);
        Pools.swap(FPools);
    }
    Pools.clear();
}

TCRConnectionPool* TCRConnectionPoolManager::GetConnectionPool(const TCRConnectionParameters* ConnectionParameters)
{
    std::lock_guard<std::mutex> Guard(FLockList);
    for (auto& Pool : FPools)
        if (Pool->GetConnectionParameters()->Equals(ConnectionParameters)) {
            Pool->GetConnectionParameters()->OnError = ConnectionParameters->OnError;
            return Pool.get();
        }
    FPools.push_back(CreateConnectionPool(ConnectionParameters));
    return FPools.back().get();
}

TCRConnection* TCRConnectionPoolManager::InternalGetConnection(const TCRConnectionParameters* ConnectionParameters)
{
    std::lock_guard<std::mutex> Guard(FLockGet);
    return GetConnectionPool(ConnectionParameters)->GetConnection();
}

Integer TCRConnectionPoolManager::GetPoolCount()
{
    std::lock_guard<std::mutex> Guard(FLockList);
    return static_cast<Integer>(FPools.size());
}

void TCRConnectionPoolManager::ValidatePools()
{
    std::lock_guard<std::mutex> Guard(FLockList);
    for (Integer I = static_cast<Integer>(FPools.size()) - 1; I >= 0; --I) {
        {
            std::lock_guard<std::mutex> T(FThreadLock);
            if (FTerminated && FValidateThread.joinable() && std::this_thread::get_id() == FValidateThread.get_id())
                return;
        }
        FPools[I]->Shrink();
        // An empty pool may only go while no request is between finding it
        // and taking from it. Requests take the get lock before the list
        // lock, so only try it here: a busy manager keeps the pool until the
        // next pass instead of deadlocking.
        std::unique_lock<std::mutex> Get(FLockGet, std::try_to_lock);
        if (Get.owns_lock() && FPools[I]->GetTotalConnectionsCount() == 0)
            FPools.erase(FPools.begin() + I);
    }
}

void TCRConnectionPoolManager::ValidateThreadExecute()
{
    constexpr Cardinal Interval = 30000;
    Cardinal Elapsed = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> Lock(FThreadLock);
            if (FTerminated)
                return;
            if (Elapsed < Interval && FClock->WaitFor(FThreadEvent, Lock, Interval - Elapsed, [this] { return FTerminated; }))
                return;
        }
        Cardinal Start = FClock->GetTicks();
        ValidatePools();
        Elapsed = ElapsedTicks(Start, FClock->GetTicks());
    }
}
