// The connection pool: logged-in server connections kept for reuse, one
// local pool per distinct set of connection parameters. A connection
// component with pooling on asks the manager for a connection and hands it
// back on close; the manager finds or makes the local pool for the
// parameter set, and a background thread shrinks every pool and drops the
// empty ones. A provider supplies the parameter fields, the connection
// factory (CreateNewConnector) and the pool factory (CreateConnectionPool).
//
// All waits and tick readings go through a TPoolClock so that tests can
// drive the 30-second waits without sleeping.
#pragma once

#include "framework/CRAccess.h"
#include "framework/CRVio.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Time source of the pool: a 32-bit tick count and a timed wait on a
// condition. The default reads GetTickCount and waits for real.
class TPoolClock {
public:
    virtual ~TPoolClock() = default;
    virtual Cardinal GetTicks();
    // Waits on Cond (Lock held) until Pred holds or Timeout milliseconds
    // pass; answers Pred's final value.
    virtual bool WaitFor(std::condition_variable& Cond, std::unique_lock<std::mutex>& Lock,
                         Cardinal Timeout, const std::function<bool()>& Pred);
    static TPoolClock* Default();
};

// Where pool messages go ("Connection taken from pool"...): the monitor's
// pool channel; nil sends nothing.
using TPoolMessageProc = std::function<void(const String& Msg)>;

class TCRConnectionParameters : public TPersistent {
public:
    TCRConnectionParameters();
    ~TCRConnectionParameters() override;
    String ClassName() const override { return u"TCRConnectionParameters"; }

    // A new, default object of the same class; the pool keeps its own copy
    // of the key made this way.
    virtual std::unique_ptr<TCRConnectionParameters> Clone() const;
    virtual bool Equals(const TCRConnectionParameters* ConnectionParameters) const;
    // The base knows no property codes.
    virtual bool SetProp(Integer Prop, const Variant& Value);
    virtual String ConnectionParamsToString() const;
    virtual String PoolParamsToString() const;
    String AsString() const { return ConnectionParamsToString() + PoolParamsToString(); }

    THttpOptions* GetHttpOptions() const { return FHttpOptions.get(); }

    Integer MinPoolSize = 0;
    Integer MaxPoolSize = 100;
    String Username;
    String Server;
    String Password;
    Integer ConnectionLifeTime = 0;  // milliseconds; 0 = unlimited
    bool Validate = false;
    TCRIOHandler* IOHandler = nullptr;
    TErrorProc OnError;

protected:
    void AssignTo(TPersistent* Dest) const override;

private:
    std::unique_ptr<THttpOptions> FHttpOptions;
};

class TCRConnectionPoolManager;

class TCRConnectionPool : public TCRConnectionPoolBase {
public:
    TCRConnectionPool(TCRConnectionPoolManager* Manager, const TCRConnectionParameters* ConnectionParameters);
    ~TCRConnectionPool() override;
    String ClassName() const override { return u"TCRConnectionPool"; }

    virtual void Shrink() {}
    virtual void Reset() {}
    virtual void Clear() {}
    virtual Integer GetTotalConnectionsCount();
    virtual TCRConnection* GetConnection() = 0;
    virtual void Invalidate() {}
    void PutConnection(TCRConnection* Connection) override;

    TCRConnectionParameters* GetConnectionParameters() const { return FConnectionParameters.get(); }
    TCRConnectionPoolManager* GetManager() const { return FManager; }

protected:
    virtual void InternalPutConnection(TCRConnection* Connection) = 0;
    void PoolMessage(const String& Msg) const;

    std::unique_ptr<TCRConnectionParameters> FConnectionParameters;
    TCRConnectionPoolManager* FManager;
    Integer FTakenConnectionsCount = 0;
};

class TCRLocalConnectionPool : public TCRConnectionPool {
public:
    // How long a request waits for a free place.
    static constexpr Cardinal WaitTimeout = 30000;
    // How many shrink passes an idle connection survives without reuse.
    static constexpr Integer StatisticsCount = 8;

    TCRLocalConnectionPool(TCRConnectionPoolManager* Manager, const TCRConnectionParameters* ConnectionParameters);
    // Derived classes call Reset in their own destructor when their
    // connections need the derived part to be freed.
    ~TCRLocalConnectionPool() override;
    String ClassName() const override { return u"TCRLocalConnectionPool"; }

    void Shrink() override;
    void Reset() override;
    void Clear() override;
    Integer GetTotalConnectionsCount() override;
    TCRConnection* GetConnection() override;
    void Invalidate() override;
    Integer GetPooledConnectionsCount();

protected:
    // An unconnected server connection made from the pool's parameters.
    virtual std::unique_ptr<TCRConnection> CreateNewConnector() = 0;
    virtual void InitNewConnection(TCRConnection* Connection);
    void InternalPutConnection(TCRConnection* Connection) override;
    void AddPooledConnection(TCRConnection* Connection, Integer Version);

private:
    bool TryGetPooledConnection(TCRConnection*& Connection, Integer& Version, bool CountAsTaken);
    void FreeConnection(TCRConnection* Connection, bool KeepCount);
    bool CheckLifeTime(TCRConnection* Connection);
    bool ValidateConnection(TCRConnection* Connection);
    void ReleaseTaken();
    TPoolClock* Clock() const;

    // One lock guards the ring, the taken count and the return counter: the
    // pool's state is small and every step touches more than one of them.
    std::mutex FLock;
    std::condition_variable FBusy;  // signalled whenever a place frees
    std::vector<TCRConnection*> FPooledConnections;
    std::vector<Integer> FVersions;
    Integer FPooledConnectionsCount = 0;
    Integer FHead = 0;
    Integer FTail = 0;
    Integer FVersion = 0;
    Integer FStatistics[StatisticsCount] = {};
    Integer FDoomedConnectionsCount = 0;
    std::atomic<Integer> FInvalidateVersion{0};
    std::atomic<Integer> FClearVersion{0};
};

class TCRConnectionPoolManager : public TObject {
public:
    // Clock nil = the real one. With StartValidation false no background
    // thread runs (tests drive ValidatePools themselves).
    explicit TCRConnectionPoolManager(TPoolClock* Clock = nullptr, bool StartValidation = true);
    ~TCRConnectionPoolManager() override;
    String ClassName() const override { return u"TCRConnectionPoolManager"; }

    TCRConnection* InternalGetConnection(const TCRConnectionParameters* ConnectionParameters);
    virtual TCRConnection* InternalReturnConnection(TCRConnection* Connection) { return Connection; }
    // One validation pass: shrinks every pool and drops the empty ones.
    void ValidatePools();
    Integer GetPoolCount();

    const TPoolMessageProc& GetSQLMonitorClass() const { return FSQLMonitorClass; }
    void SetSQLMonitorClass(TPoolMessageProc Value) { FSQLMonitorClass = std::move(Value); }
    TPoolClock* GetClock() const { return FClock; }

protected:
    virtual std::unique_ptr<TCRConnectionPool> CreateConnectionPool(const TCRConnectionParameters* ConnectionParameters) = 0;
    // Frees every pool; a derived manager calls it in its destructor so that
    // pools built by its factory die while it is whole.
    void InternalClear();
    void StopValidation();

private:
    TCRConnectionPool* GetConnectionPool(const TCRConnectionParameters* ConnectionParameters);
    void ValidateThreadExecute();

    // FLockGet serializes requests (held during a pool's wait); FLockList
    // guards the pool list for every reader and writer. Order: Get, List.
    std::mutex FLockGet;
    std::mutex FLockList;
    std::vector<std::unique_ptr<TCRConnectionPool>> FPools;
    TPoolMessageProc FSQLMonitorClass;
    TPoolClock* FClock;
    std::mutex FThreadLock;
    std::condition_variable FThreadEvent;
    bool FTerminated = false;
    std::thread FValidateThread;
};
