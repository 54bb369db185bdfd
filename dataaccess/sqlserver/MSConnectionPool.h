// The SQL Server pieces of the connection pool: the parameters that tell
// two SQL Server connections apart, the local pool that opens a new OLE DB
// connection from them, and the process-wide manager.
#pragma once

#include "framework/CRConnectionPool.h"
#include "sqlserver/OLEDBAccess.h"

#include <memory>

class TCustomDASQLMonitorClass;

class TMSConnectionParameters : public TCRConnectionParameters {
public:
    String ClassName() const override { return u"TMSConnectionParameters"; }

    std::unique_ptr<TCRConnectionParameters> Clone() const override;
    // Every field below must match (names of database, language and
    // client identity without regard to case); the client versions only
    // count for the provider they belong to.
    bool Equals(const TCRConnectionParameters* ConnectionParameters) const override;
    bool SetProp(Integer Prop, const Variant& Value) override;
    String ConnectionParamsToString() const override;

    String Database;
    Integer Port = 0;
    TCRIsolationLevel IsolationLevel = ilReadCommitted;
    TMSAuthentication Authentication = auWindows;
    TOLEDBProvider Provider = prAuto;
    TCompactVersion CompactVersion = cvAuto;
    TNativeClientVersion NativeClientVersion = ncAuto;
    bool QuotedIdentifier = false;
    String Language;
    bool Encrypt = false;
    bool PersistSecurityInfo = false;
    bool AutoTranslate = false;
    String NetworkLibrary;
    String ApplicationName;
    String WorkstationID;
    Integer PacketSize = 0;
    bool TrustServerCertificate = false;
    bool ForceCreateDatabase = false;
    TApplicationIntent ApplicationIntent = aiReadWrite;
    // Settings that change what a pooled connection is: a connection made
    // with other values must not be handed out for these.
    String InitialFileName;
    bool MultipleActiveResultSets = false;
    String FailoverPartner;
    Integer ConnectionTimeout = 15;
    bool UseLockTimeout = false;
    Integer LockTimeout = 0;

protected:
    void AssignTo(TPersistent* Dest) const override;
};

class TMSLocalConnectionPool : public TCRLocalConnectionPool {
public:
    using TCRLocalConnectionPool::TCRLocalConnectionPool;
    ~TMSLocalConnectionPool() override;
    String ClassName() const override { return u"TMSLocalConnectionPool"; }

protected:
    std::unique_ptr<TCRConnection> CreateNewConnector() override;
};

class TMSConnectionPoolManager : public TCRConnectionPoolManager {
public:
    using TCRConnectionPoolManager::TCRConnectionPoolManager;
    ~TMSConnectionPoolManager() override;
    String ClassName() const override { return u"TMSConnectionPoolManager"; }

    // A connection for the parameters, from the process-wide manager (made
    // on first use, reporting pool events to MonitorClass).
    static TCRConnection* GetConnection(const TMSConnectionParameters* ConnectionParameters,
                                        TCustomDASQLMonitorClass* MonitorClass = nullptr);
    // Frees every pool of the process-wide manager, when it exists.
    static void Clear();
    // The number of local pools of the process-wide manager (0 without one).
    static Integer PoolCount();

protected:
    std::unique_ptr<TCRConnectionPool> CreateConnectionPool(const TCRConnectionParameters* Parameters) override;
};
