// The SQL Server connection component over the scripted server and the
// private PostgreSQL: defaults, option setters on open connections, the
// settings that reach the OLE DB connection, the server process id, the
// default transaction, parameters and the SQL Server monitor.
#include "OLEDBConnectionTestSupport.h"

#include "sqlserver/MSAccess.h"

#include "classes/Filer.h"
#include "db/DataSet.h"

#include <gtest/gtest.h>

#include <memory>

using namespace OLEDBConnTest;

namespace {

std::unique_ptr<TMSConnection> NewScripted(const std::shared_ptr<TTestServer>& Server)
{
    RegisterScripted(Server);
    auto c = std::make_unique<TMSConnection>(nullptr);
    c->SetServer(u"srv");
    c->SetLoginPrompt(false);
    return c;
}

TOLEDBConnection* OLEDB(TMSConnection& C) { return dynamic_cast<TOLEDBConnection*>(C.GetIConnection()); }

TEST(MSConnection, Defaults)
{
    TMSConnection c(nullptr);
    EXPECT_EQ(c.GetAuthentication(), auServer);
    EXPECT_EQ(c.GetPort(), 1433);
    EXPECT_EQ(c.GetConnectionTimeout(), 15);
    TMSConnectionOptions* o = c.GetOptions();
    EXPECT_EQ(o->GetDefaultLockTimeout(), 2000);
    EXPECT_EQ(o->GetPacketSize(), 4096);
    EXPECT_TRUE(o->GetAutoTranslate());
    EXPECT_TRUE(o->GetQuotedIdentifier());
    EXPECT_TRUE(o->GetUseWideMemos());
    EXPECT_TRUE(o->GetForceCreateDatabase());
    EXPECT_EQ(o->GetProvider(), prAuto);
    EXPECT_EQ(o->GetApplicationIntent(), aiReadWrite);
    EXPECT_EQ(c.GetIsolationLevel(), ilReadCommitted);
    EXPECT_EQ(c.GetCurrentSchema(), u"dbo");

    o->SetNumericType(ntBCD);
    EXPECT_TRUE(o->GetEnableBCD());
    EXPECT_EQ(o->GetNumericType(), ntBCD);
    o->SetNumericType(ntFmtBCD);
    EXPECT_FALSE(o->GetEnableBCD());
    EXPECT_EQ(o->GetNumericType(), ntFmtBCD);
}

TEST(MSConnection, StoredOptionsReadTheOldVersionName)
{
    // Earlier forms stored the native client version under a misspelt
    // name: it is read, and written back under the right one.
    TPropertyStore Old;
    Old.Set(u"NativeClientVerison", TPropertyValue::Ident(u"nc2008"));
    TMSConnection c(nullptr);
    {
        TReader Reader(Old);
        c.GetOptions()->DefineProperties(&Reader);
    }
    EXPECT_EQ(c.GetOptions()->GetNativeClientVersion(), nc2008);

    TPropertyStore Store;
    {
        TWriter Writer(Store);
        c.GetOptions()->DefineProperties(&Writer);
    }
    ASSERT_NE(Store.Find(u"NativeClientVersion"), nullptr);
    EXPECT_EQ(Store.Find(u"NativeClientVersion")->GetString(), u"nc2008");
    EXPECT_EQ(Store.Find(u"NativeClientVerison"), nullptr);
    // The Compact version only with the Compact provider.
    EXPECT_EQ(Store.Find(u"CompactVersion"), nullptr);
    c.GetOptions()->SetProvider(prCompact);
    Store.Clear();
    {
        TWriter Writer(Store);
        c.GetOptions()->DefineProperties(&Writer);
    }
    EXPECT_NE(Store.Find(u"CompactVersion"), nullptr);
    EXPECT_EQ(Store.Find(u"Provider")->GetString(), u"prCompact");
}

TEST(MSConnection, SettingsReachTheOLEDBConnectionAndOpenConnectionsRefuseChanges)
{
    auto server = NewScriptedServer();
    auto c = NewScripted(server);
    c->SetDatabase(u"stock");
    c->SetPort(1500);
    c->SetAuthentication(auWindows);
    c->GetOptions()->SetQuotedIdentifier(false);
    c->Connect();
    ASSERT_TRUE(c->GetConnected());
    TOLEDBConnection* o = OLEDB(*c);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->GetPort(), 1500);
    EXPECT_EQ(o->GetAuthentication(), auWindows);
    EXPECT_EQ(o->GetDatabase(), u"stock");
    EXPECT_FALSE(o->GetQuotedIdentifier());
    EXPECT_TRUE(Logged(*server, u"SET LOCK_TIMEOUT 2000"));

    try {
        c->GetOptions()->SetPacketSize(8192);
        ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& E) {
        EXPECT_EQ(E.GetMessage(), u"Cannot perform this operation on an open connection");
    }
    EXPECT_EQ(c->GetOptions()->GetPacketSize(), 4096);
    EXPECT_THROW(c->GetOptions()->SetEncrypt(true), EDatabaseError);
    // Unchanged values and the session-level options pass.
    c->GetOptions()->SetPacketSize(4096);
    c->GetOptions()->SetQuotedIdentifier(true);
    EXPECT_TRUE(o->GetQuotedIdentifier());
    EXPECT_TRUE(c->GetConnected());

    // Port and authentication close the connection instead.
    c->SetPort(1433);
    EXPECT_FALSE(c->GetConnected());
    EXPECT_EQ(o->GetPort(), 1433);
    UnregisterSqlServerClasses();
}

TEST(MSConnection, NegativeLockTimeoutSendsNoStatement)
{
    auto server = NewScriptedServer();
    auto c = NewScripted(server);
    c->GetOptions()->SetDefaultLockTimeout(-1);
    const std::size_t from = LogSize(*server);
    c->Connect();
    for (const String& entry : LogSince(*server, from))
        EXPECT_EQ(entry.find(u"LOCK_TIMEOUT"), String::npos) << entry.size();
    c->Disconnect();
    c->GetOptions()->SetDefaultLockTimeout(700);
    c->Connect();
    EXPECT_TRUE(Logged(*server, u"SET LOCK_TIMEOUT 700"));
    UnregisterSqlServerClasses();
}

TEST(MSConnection, DefaultTransactionIsAnOLEDBTransaction)
{
    auto server = NewScriptedServer();
    auto c = NewScripted(server);
    c->Connect();
    TDATransaction* t = c->GetDefaultTransaction();
    ASSERT_NE(dynamic_cast<TCustomMSTransaction*>(t), nullptr);
    c->StartTransaction();
    EXPECT_TRUE(c->GetInTransaction());
    EXPECT_NE(dynamic_cast<TOLEDBTransaction*>(t->GetITransaction()), nullptr);
    c->Rollback();
    EXPECT_FALSE(c->GetInTransaction());
    UnregisterSqlServerClasses();
}

// Counts the statements the connection's components execute.
struct TExecCounter {
    std::unique_ptr<TMSSQLMonitor> Monitor = std::make_unique<TMSSQLMonitor>(nullptr);
    int Executes = 0;
    std::vector<String> Texts;
    TExecCounter()
    {
        Monitor->SetOptions(MonitorOptionBit(moCustom));
        Monitor->OnSQL = [this](TObject*, const String& Text, TDATraceFlag Flag) {
            Texts.push_back(Text);
            if (Flag == tfQExecute)
                ++Executes;
        };
    }
};

TEST(MSConnection, SPIDIsAskedOncePerServerSession)
{
    KVX_REQUIRE_PG(cluster);
    RegisterPg(cluster);
    TExecCounter counter;
    TMSConnection c(nullptr);
    c.SetLoginPrompt(false);
    c.Connect();
    const Integer spid = c.GetSPID();
    EXPECT_GT(spid, 0);
    EXPECT_EQ(c.GetSPID(), spid);
    EXPECT_EQ(counter.Executes, 1);

    // A new server session has a process id of its own: it is asked again
    // rather than the dead session's being kept.
    c.Disconnect();
    c.Connect();
    c.GetSPID();
    EXPECT_EQ(counter.Executes, 2);
    UnregisterSqlServerClasses();
}

TEST(MSConnection, EmptyDatabaseTakesTheLoginDefault)
{
    KVX_REQUIRE_PG(cluster);
    RegisterPg(cluster);
    TMSConnection c(nullptr);
    c.SetLoginPrompt(false);
    c.Connect();
    EXPECT_FALSE(c.GetDatabase().empty());
    EXPECT_FALSE(c.GetServerVersion().empty());
    UnregisterSqlServerClasses();
}

TEST(MSConnection, ChangePasswordRestoresThePasswordWhenTheLoginFails)
{
    auto server = NewScriptedServer();
    auto c = NewScripted(server);
    c->SetPassword(u"old");
    SetLoginRefused(*server, 18456, u"Login failed.");
    EXPECT_THROW(c->ChangePassword(u"new"), EOLEDBError);
    EXPECT_EQ(c->GetPassword(), u"old");
    EXPECT_TRUE(c->GetLoginPrompt() == false);
    EXPECT_FALSE(c->GetConnected());

    ClearLoginRefused(*server);
    c->ChangePassword(u"new");
    EXPECT_EQ(c->GetPassword(), u"new");
    // Not connected before: not connected after.
    EXPECT_FALSE(c->GetConnected());
    UnregisterSqlServerClasses();
}

TEST(MSSQLMonitor, FirstMonitorIsCurrentUntilItGoes)
{
    TMSSQLMonitorClass* mc = MSSQLMonitorClass();
    EXPECT_FALSE(mc->HasMonitor());
    EXPECT_EQ(mc->GetCaption(), u"Zarv");
    auto first = std::make_unique<TMSSQLMonitor>(nullptr);
    auto second = std::make_unique<TMSSQLMonitor>(nullptr);
    EXPECT_EQ(mc->GetMonitorInstance(), first.get());
    first.reset();
    EXPECT_FALSE(mc->HasMonitor());
    second.reset();
    auto third = std::make_unique<TMSSQLMonitor>(nullptr);
    EXPECT_EQ(mc->GetMonitorInstance(), third.get());

    TMSParams params(nullptr);
    TMSParam* x = static_cast<TMSParam*>(params.Add());
    x->SetDataType(ftMSXML);
    EXPECT_EQ(mc->GetParamDataType(x), u"XML");
    x->SetDataType(ftMSUDT);
    EXPECT_EQ(mc->GetParamDataType(x), u"UDT");
    EXPECT_EQ(x->GetSubDataType(), 101);
}

TEST(MSSQLMonitor, InfoMessagesReachMonitorAndEvent)
{
    TMSConnection c(nullptr);
    c.SetUsername(u"me");
    c.SetServer(u"srv");
    std::vector<String> events;
    c.OnInfoMessage = [&](TCustomMSConnection*, EMSError& E) { events.push_back(E.GetMessage()); };
    auto server = NewScriptedServer();
    RegisterScripted(server);
    c.SetLoginPrompt(false);
    c.Connect();
    TExecCounter counter;
    EMSError info(5701, u"Changed database context to 'x'.", String(), u"srv", String(), 2, 0, 1);
    ASSERT_TRUE(OLEDB(c)->GetOnInfoMessage());
    OLEDB(c)->GetOnInfoMessage()(info);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], u"Changed database context to 'x'.");
    ASSERT_FALSE(counter.Texts.empty());
    EXPECT_EQ(counter.Texts.back(), u"Info Message: Changed database context to 'x'.: me@srv");
    UnregisterSqlServerClasses();
}

TEST(MSParam, SizesValuesAndNames)
{
    TMSParams params(nullptr);
    TMSParam* p = static_cast<TMSParam*>(params.Add());
    EXPECT_TRUE(p->GetBound());
    p->SetName(u"x");
    p->SetDataType(ftString);
    p->SetSize(10);
    p->SetAsString(u"fifteen chars!!");
    EXPECT_EQ(p->GetSize(), 15);

    TMSParam* q = static_cast<TMSParam*>(params.Add());
    q->SetName(u"y");
    q->SetDataType(ftString);
    q->SetAsString(u"fifteen chars!!");
    EXPECT_EQ(q->GetSize(), 15);
    q->SetAsString(u"abc");
    EXPECT_EQ(q->GetSize(), 3);
    // A value of another kind is measured by its text.
    q->SetValue(Variant(1234567));
    EXPECT_EQ(q->GetSize(), 7);
    p->SetValue(Variant(-12345678901234567LL));
    EXPECT_EQ(p->GetSize(), 18);

    TMSParam* i = static_cast<TMSParam*>(params.Add());
    i->SetName(u"i");
    i->SetDataType(ftInteger);
    i->SetSize(8);
    EXPECT_EQ(i->GetSize(), 0);
    i->SetAsWideString(u"w");
    EXPECT_EQ(i->GetDataType(), ftWideString);

    EXPECT_EQ(params.ParamByName(u"@x"), params.ParamByName(u"x"));
    EXPECT_EQ(params.FindParam(u"@y"), q);
    EXPECT_EQ(params.FindParam(u"@nope"), nullptr);
    EXPECT_THROW(params.ParamByName(u"@nope"), EDatabaseError);

    TMSParam* t = static_cast<TMSParam*>(params.Add());
    t->SetTableTypeName(u"dbo.Lines");
    TMSTableObject* table = t->GetAsTable();
    EXPECT_EQ(t->GetDataType(), ftDataSet);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->GetTableTypeName(), u"dbo.Lines");
    EXPECT_TRUE(t->GetIsNull());
    EXPECT_EQ(i->GetAsTable(), nullptr);

    TMSParam* m = static_cast<TMSParam*>(params.Add());
    m->SetDataType(ftMemo);
    EXPECT_NE(dynamic_cast<TCompressedBlob*>(m->GetParamObject()), nullptr);
}

}  // namespace
