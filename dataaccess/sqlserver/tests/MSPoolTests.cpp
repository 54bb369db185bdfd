// The SQL Server pool key and the pool behind pooled TMSConnections: which
// settings split pools, and that a pooled connection is made with the
// settings its pool stands for.
#include "OLEDBConnectionTestSupport.h"

#include "sqlserver/MSAccess.h"
#include "sqlserver/MSConnectionPool.h"

#include <gtest/gtest.h>

#include <functional>

using namespace OLEDBConnTest;

namespace {

TEST(MSPool, EqualsTellsConnectionsApart)
{
    TMSConnectionParameters base;
    base.Server = u"srv";
    base.Database = u"Stock";
    base.Port = 1433;
    base.ApplicationName = u"Import";
    base.Provider = prSQL;
    base.NativeClientVersion = nc2005;

    struct TCase {
        const char* What;
        std::function<void(TMSConnectionParameters&)> Change;
        bool Same;
    } cases[] = {
        {"nothing", [](TMSConnectionParameters&) {}, true},
        {"database case", [](TMSConnectionParameters& p) { p.Database = u"STOCK"; }, true},
        {"application name case", [](TMSConnectionParameters& p) { p.ApplicationName = u"IMPORT"; }, true},
        {"client version of another provider", [](TMSConnectionParameters& p) { p.NativeClientVersion = nc2012; },
         true},
        {"port", [](TMSConnectionParameters& p) { p.Port = 1500; }, false},
        {"database", [](TMSConnectionParameters& p) { p.Database = u"Other"; }, false},
        {"authentication", [](TMSConnectionParameters& p) { p.Authentication = auServer; }, false},
        {"packet size", [](TMSConnectionParameters& p) { p.PacketSize = 8192; }, false},
        {"isolation level", [](TMSConnectionParameters& p) { p.IsolationLevel = ilSnapshot; }, false},
        {"MARS", [](TMSConnectionParameters& p) { p.MultipleActiveResultSets = true; }, false},
        {"failover partner", [](TMSConnectionParameters& p) { p.FailoverPartner = u"mirror"; }, false},
        {"initial file name", [](TMSConnectionParameters& p) { p.InitialFileName = u"x.mdf"; }, false},
        {"connection time-out", [](TMSConnectionParameters& p) { p.ConnectionTimeout = 60; }, false},
        {"lock time-out", [](TMSConnectionParameters& p) {
             p.UseLockTimeout = true;
             p.LockTimeout = 500;
         }, false},
    };
    for (const TCase& t : cases) {
        TMSConnectionParameters other;
        other.Assign(&base);
        t.Change(other);
        EXPECT_EQ(base.Equals(&other), t.Same) << t.What;
        EXPECT_EQ(other.Equals(&base), t.Same) << t.What;
    }

    // The native client version counts for the native client provider.
    TMSConnectionParameters nc1, nc2;
    nc1.Assign(&base);
    nc2.Assign(&base);
    nc1.Provider = nc2.Provider = prNativeClient;
    nc2.NativeClientVersion = nc2012;
    EXPECT_FALSE(nc1.Equals(&nc2));

    // A clone is the same key.
    auto clone = base.Clone();
    EXPECT_TRUE(base.Equals(clone.get()));
    EXPECT_EQ(base.ConnectionParamsToString(), u"Username=\rServer=srv\rDatabase=Stock\r");
}

TEST(MSPool, ComponentsSplitOnPortAndOptionsButNotOnDatabaseCase)
{
    auto server = NewScriptedServer();
    RegisterScripted(server);
    TMSConnectionPoolManager::Clear();
    const Integer before = TMSConnectionPoolManager::PoolCount();

    auto make = [](Integer Port, const String& Database) {
        auto c = std::make_unique<TMSConnection>(nullptr);
        c->SetServer(u"srv");
        c->SetLoginPrompt(false);
        c->SetPooling(true);
        c->SetPort(Port);
        c->SetDatabase(Database);
        return c;
    };
    auto a = make(1500, u"stock");
    auto b = make(1433, u"stock");
    auto c = make(1433, u"STOCK");
    auto d = make(1433, u"stock");
    d->GetOptions()->SetMultipleActiveResultSets(true);
    a->Connect();
    b->Connect();
    c->Connect();
    d->Connect();
    EXPECT_EQ(TMSConnectionPoolManager::PoolCount() - before, 3);

    auto* pa = dynamic_cast<TOLEDBConnection*>(a->GetIConnection());
    ASSERT_NE(pa, nullptr);
    EXPECT_NE(pa->GetPool(), nullptr);
    EXPECT_EQ(pa->GetPort(), 1500);

    // Back to the pool and out again: a connection of that pool, no new one.
    TCRConnection* fromB = b->GetIConnection();
    TCRConnection* fromC = c->GetIConnection();
    c->Disconnect();
    b->Disconnect();
    b->Connect();
    EXPECT_TRUE(b->GetIConnection() == fromB || b->GetIConnection() == fromC);
    EXPECT_EQ(TMSConnectionPoolManager::PoolCount() - before, 3);

    a->Disconnect();
    b->Disconnect();
    d->Disconnect();
    TMSConnectionPoolManager::Clear();
    UnregisterSqlServerClasses();
}

}  // namespace
