// The OLE DB connection: the data-source text, the login sent to the
// provider, the provider choice by class id, the statements it runs by
// itself, clean-up after a failed connect, the database switch, sharing
// another connection's objects, and a real session on PostgreSQL.
#include "OLEDBConnectionTestSupport.h"

#include "rtl/Utf.h"

#include <fstream>
#include <unistd.h>

using namespace OLEDBConnTest;

namespace {

// The values of some data-source properties of an open connection.
std::vector<Variant> InitProps(TOLEDBConnection& c, const GUID& set, std::vector<DBPROPID> ids)
{
    DBPROPIDSET idset{ids.data(), static_cast<ULONG>(ids.size()), set};
    ULONG count = 0;
    DBPROPSET* sets = nullptr;
    EXPECT_TRUE(SUCCEEDED(c.GetIDBProperties()->GetProperties(1, &idset, &count, &sets)));
    std::vector<Variant> values;
    for (ULONG s = 0; s < count; ++s) {
        for (ULONG p = 0; p < sets[s].cProperties; ++p) {
            DBPROP& prop = sets[s].rgProperties[p];
            Variant v;
            if (prop.dwStatus == DBPROPSTATUS_OK) {
                v = VariantToValue(prop.vValue);
                if (prop.vValue.vt == VT_I2)
                    v = Variant(static_cast<short>(prop.vValue.iVal));
            }
            values.push_back(v);
            VariantClear(&prop.vValue);
        }
        CoTaskMemFree(sets[s].rgProperties);
    }
    CoTaskMemFree(sets);
    return values;
}

String ConnectionMessage(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Exception& e) {
        return e.GetMessage();
    }
    return u"<no exception>";
}

}  // namespace

TEST(OLEDBConnection, DataSourceText)
{
    struct {
        const char16_t* Server;
        Integer Port;
        const char16_t* Expected;
    } cases[] = {
        {u"srv", 1433, u"srv"},           {u"srv", 0, u"srv"},          {u"srv", 1500, u"srv,1500"},
        {u"srv,1600", 1500, u"srv,1600"}, {u"", 1500, u"(local),1500"}, {u"", 1433, u"(local)"},
        {u"", 0, u"(local)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TOLEDBConnection::DataSourceText(c.Server, c.Port), c.Expected) << StringToUTF8(c.Server);
}

TEST(OLEDBConnection, LoginAndInitializationProperties)
{
    auto server = NewScriptedServer();
    RegisterScripted(server);

    // Server authentication without credentials: the user "sa" and no
    // password; the prompt as a 16-bit integer.
    TTestConnection c;
    c.SetServer(u"srv");
    c.SetProp(propPort, Variant(1500));
    c.Connect(String());
    std::vector<Variant> v = InitProps(c, DBPROPSET_DBINIT,
                                       {DBPROP_INIT_DATASOURCE, DBPROP_AUTH_USERID, DBPROP_AUTH_PASSWORD,
                                        DBPROP_INIT_PROMPT, DBPROP_INIT_TIMEOUT, DBPROP_AUTH_INTEGRATED});
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[0].AsString(), u"srv,1500");
    EXPECT_EQ(v[1].AsString(), u"sa");
    EXPECT_TRUE(v[2].IsEmpty());
    EXPECT_EQ(v[3].VarType(), varSmallint);
    EXPECT_EQ(v[3].AsInteger(), 4);
    EXPECT_EQ(v[4].AsInteger(), 15);
    EXPECT_TRUE(v[5].IsEmpty());
    std::vector<Variant> ss =
        InitProps(c, DBPROPSET_SQLSERVERDBINIT, {SSPROP_INIT_PACKETSIZE, SSPROP_INIT_APPLICATIONINTENT});
    EXPECT_EQ(ss[0].AsInteger(), 4096);
    EXPECT_EQ(ss[1].AsString(), u"ReadWrite");  // a native-client provider was chosen

    // A user of its own, and Windows authentication.
    TTestConnection u;
    u.SetServer(u"(local),1600");
    u.SetUsername(u"kvx");
    u.SetPassword(u"pw");
    u.Connect(String());
    v = InitProps(u, DBPROPSET_DBINIT, {DBPROP_INIT_DATASOURCE, DBPROP_AUTH_USERID, DBPROP_AUTH_PASSWORD});
    EXPECT_EQ(v[0].AsString(), u"(local),1600");
    EXPECT_EQ(v[1].AsString(), u"kvx");
    EXPECT_EQ(v[2].AsString(), u"pw");

    TTestConnection w;
    w.SetProp(propAuthentication, Variant(Integer(auWindows)));
    w.Connect(String());
    v = InitProps(w, DBPROPSET_DBINIT, {DBPROP_AUTH_INTEGRATED, DBPROP_AUTH_USERID});
    EXPECT_EQ(v[0].AsString(), u"");
    EXPECT_TRUE(v[1].IsEmpty());
}

TEST(OLEDBConnection, ProviderChoiceByClassId)
{
    auto server = NewScriptedServer();
    UnregisterSqlServerClasses();
    EXPECT_EQ(ConnectionMessage([] { TTestConnection().Connect(String()); }), u"Required provider is not installed");

    RegisterScripted(server, {CLSID_SQLOLEDB});
    {
        TTestConnection c;
        c.Connect(String());
        EXPECT_EQ(c.GetProviderId(), CLSID_SQLOLEDB);
        // Only the native client changes passwords.
        TTestConnection p;
        p.SetProp(propOldPassword, Variant(u"old"));
        EXPECT_EQ(ConnectionMessage([&] { p.Connect(String()); }), u"Provider must be SQL Native Client for changing password");
        EXPECT_EQ(p.GetIDBInitialize(), nullptr);
        // A native client of a given version is that one only.
        TTestConnection n;
        n.SetProp(propProvider, Variant(Integer(prNativeClient)));
        EXPECT_EQ(ConnectionMessage([&] { n.Connect(String()); }), u"Required provider is not installed");
    }

    RegisterScripted(server);
    TTestConnection n;
    n.SetProp(propProvider, Variant(Integer(prNativeClient)));
    n.SetProp(propNativeClientVersion, Variant(Integer(nc2008)));
    n.Connect(String());
    EXPECT_EQ(n.GetProviderId(), CLSID_SQLNCLI10);

    TTestConnection bad;
    bad.SetProp(propProvider, Variant(7));
    EXPECT_EQ(ConnectionMessage([&] { bad.Connect(String()); }), u"Wrong provider name");
}

TEST(OLEDBConnection, CompactFileVersion)
{
    const std::string name = "/tmp/kvx_oledbconn_" + std::to_string(getpid()) + ".sdf";
    struct TCase {
        std::uint32_t Stamp;
        TCompactVersion Expected;
    } cases[] = {{3004180, cv30}, {3505053, cv35}, {4000000, cv40}, {1234, cvAuto}};
    for (const TCase& t : cases) {
        std::ofstream f(name, std::ios::binary | std::ios::trunc);
        const char head[16] = {};
        f.write(head, 16);
        const unsigned char stamp[4] = {Byte(t.Stamp), Byte(t.Stamp >> 8), Byte(t.Stamp >> 16), Byte(t.Stamp >> 24)};
        f.write(reinterpret_cast<const char*>(stamp), 4);
        f.close();
        EXPECT_EQ(TOLEDBConnection::DetectCompactVersion(UTF8ToString(name)), t.Expected) << t.Stamp;
    }
    EXPECT_EQ(TOLEDBConnection::DetectCompactVersion(u"/nonexistent/kvx.sdf"), cvAuto);

    // A 3.5 file refused by a 4.0 setting before any provider is made;
    // with the automatic setting only the 3.5 provider is tried (and it is
    // not installed here).
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    const unsigned char bytes[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x9D, 0x7B, 0x35, 0x00};
    f.write(reinterpret_cast<const char*>(bytes), 20);
    f.close();
    ASSERT_EQ(TOLEDBConnection::DetectCompactVersion(UTF8ToString(name)), cv35);
    TTestConnection c;
    c.SetProp(propProvider, Variant(Integer(prCompact)));
    c.SetProp(propDatabase, Variant(UTF8ToString(name)));
    c.SetProp(propCompactVersion, Variant(Integer(cv40)));
    EXPECT_EQ(ConnectionMessage([&] { c.Connect(String()); }),
              u"The database file cannot be open with the current version of SQL Server Compact Edition");
    c.SetProp(propCompactVersion, Variant(Integer(cvAuto)));
    EXPECT_EQ(ConnectionMessage([&] { c.Connect(String()); }), u"Required provider is not installed");
    EXPECT_EQ(c.GetIDBInitialize(), nullptr);
    std::remove(name.c_str());
}

TEST(OLEDBConnection, StatementsItRunsByItself)
{
    auto server = NewScriptedServer();
    RegisterScripted(server);

    struct TCase {
        bool QuotedIdentifier;
        bool UseLockTimeout;
        std::vector<String> Expected;
    } cases[] = {
        {true, false, {}},
        {false, false, {u"SET QUOTED_IDENTIFIER OFF"}},
        {true, true, {u"SET LOCK_TIMEOUT 2000"}},
        {false, true, {u"SET QUOTED_IDENTIFIER OFF", u"SET LOCK_TIMEOUT 2000"}},
    };
    for (const TCase& t : cases) {
        const std::size_t from = LogSize(*server);
        TTestConnection c;
        c.SetProp(propQuotedIdentifier, Variant(t.QuotedIdentifier));
        c.SetProp(propUseLockTimeout, Variant(t.UseLockTimeout));
        c.Connect(String());
        EXPECT_EQ(LogSince(*server, from), t.Expected);
    }

    TTestConnection c;
    c.SetProp(propLockTimeout, Variant(500));
    c.SetProp(propUseLockTimeout, Variant(true));
    c.Connect(String());
    EXPECT_TRUE(Logged(*server, u"SET LOCK_TIMEOUT 500"));
    std::size_t from = LogSize(*server);
    c.SetProp(propQuotedIdentifier, Variant(true));  // unchanged: nothing runs
    c.Ping();
    EXPECT_TRUE(c.CheckIsValid());
    c.SetProp(propQuotedIdentifier, Variant(false));
    EXPECT_EQ(LogSince(*server, from),
              (std::vector<String>{u"SELECT 1", u"/* Check connection */", u"SET QUOTED_IDENTIFIER OFF"}));
    // The private command is made once and reused.
    TCRCommand* command = c.GetPrivateCommand();
    c.Ping();
    EXPECT_EQ(c.GetPrivateCommand(), command);
    EXPECT_EQ(command->GetCursorState(), csInactive);

    c.Disconnect();
    EXPECT_FALSE(c.CheckIsValid());
}

TEST(OLEDBConnection, FailedConnectLeavesNoProviderObjects)
{
    auto server = NewScriptedServer();
    RegisterScripted(server);

    // Refused by the server at Initialize.
    SetLoginRefused(*server, 18456, u"Login failed for user 'sa'.");
    TTestConnection c;
    try {
        c.Connect(String());
        FAIL() << "connected";
    } catch (const EMSError& e) {
        EXPECT_EQ(e.GetErrorCode(), 18456);
    }
    EXPECT_FALSE(c.GetConnected());
    EXPECT_EQ(c.GetIDBInitialize(), nullptr);
    EXPECT_EQ(c.GetISessionProperties(), nullptr);

    // Failing after the session was open: the lock time-out statement.
    ClearLoginRefused(*server);
    FailStatements(*server, u"SET LOCK_TIMEOUT", false, 102, u"Incorrect syntax.");
    c.SetProp(propUseLockTimeout, Variant(true));
    EXPECT_THROW(c.Connect(String()), EOLEDBError);
    EXPECT_FALSE(c.GetConnected());
    EXPECT_EQ(c.GetIDBInitialize(), nullptr);
    EXPECT_EQ(c.GetIDBCreateSession(), nullptr);

    // And the next attempt starts afresh.
    c.SetProp(propUseLockTimeout, Variant(false));
    c.Connect(String());
    EXPECT_TRUE(c.GetConnected());
    EXPECT_EQ(c.GetDBMSPrimaryVer(), 11);
    EXPECT_EQ(c.GetServerVersion(), u"11.00.0000");
    EXPECT_EQ(c.GetServerVersionFull(), u"Microsoft SQL Server 11.00.0000");
    EXPECT_EQ(c.GetDatabase(), u"master");  // read back from the data source
}

TEST(OLEDBConnection, DatabaseSwitchAndProperties)
{
    auto server = NewScriptedServer();
    RegisterScripted(server);

    TTestConnection closed;
    closed.SetProp(propDatabase, Variant(u"acc"));
    closed.SetProp(propDatabase, Variant(u""));
    Variant v;
    closed.GetProp(propDatabase, v);
    EXPECT_EQ(v.AsString(), u"");

    auto c = OpenScripted(server);
    EXPECT_EQ(ConnectionMessage([&] { c->SetProp(propDatabase, Variant(u"")); }),
              u"Changing database name to default value is not allowed");
    c->SetProp(propDatabase, Variant(u"[Sales]"));
    EXPECT_TRUE(Logged(*server, u"USE Sales"));
    c->GetProp(propDatabase, v);
    EXPECT_EQ(v.AsString(), u"[Sales]");

    // Codes answered from the fields; the rest go to the base.
    c->SetProp(propConnectionTimeout, Variant(30));
    c->SetProp(propMaxDatabaseSize, Variant(256));
    c->GetProp(propConnectionTimeout, v);
    EXPECT_EQ(v.AsInteger(), 30);
    c->GetProp(propMaxDatabaseSize, v);
    EXPECT_EQ(v.AsInteger(), 256);
    c->GetProp(propPort, v);
    EXPECT_EQ(v.AsInteger(), 1433);
    EXPECT_TRUE(c->SetProp(propAutoCommit, Variant(true)));
    EXPECT_TRUE(c->GetAutoCommit());
    EXPECT_TRUE(c->CanChangeDatabase());
}

TEST(OLEDBConnection, AssignConnectSharesTheProviderObjects)
{
    auto server = NewScriptedServer();
    auto source = OpenScripted(server);

    // To itself: nothing, not even a disconnect.
    source->AssignConnect(source.get());
    EXPECT_TRUE(source->GetConnected());
    EXPECT_TRUE(source->GetNativeConnection());

    TTestConnection borrower;
    borrower.AssignConnect(source.get());
    EXPECT_TRUE(borrower.GetConnected());
    EXPECT_FALSE(borrower.GetNativeConnection());
    EXPECT_EQ(borrower.GetIDBInitialize(), source->GetIDBInitialize());
    EXPECT_EQ(borrower.GetServerVersion(), source->GetServerVersion());
    borrower.Ping();
    // The borrower's disconnect leaves the lender's objects alone.
    borrower.Disconnect();
    EXPECT_EQ(borrower.GetIDBInitialize(), nullptr);
    source->Ping();
    EXPECT_TRUE(source->CheckIsValid());
}

TEST(OLEDBConnection, EnlistNeedsTheJoinInterface)
{
    auto server = NewScriptedServer();
    auto c = OpenScripted(server);
    TMTSTransaction transaction;
    // This platform's sessions cannot join a distributed transaction.
    try {
        c->Enlist(&transaction);
        FAIL() << "enlisted";
    } catch (const EOLEDBError& e) {
        EXPECT_EQ(e.GetMessage(), u"QueryInterface failed");
        EXPECT_EQ(e.GetErrorCode(), E_NOINTERFACE);
    }
    c->UnEnlist(&transaction);  // nothing held: nothing to undo
}

TEST(OLEDBConnection, SessionOnPostgreSQL)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPg(cluster, u"oledbconn");
    EXPECT_EQ(c->GetDBMSName(), u"PostgreSQL");
    EXPECT_GT(c->GetDBMSPrimaryVer(), 9);
    EXPECT_EQ(c->GetClientVersion(), u"11.00.0000");
    EXPECT_EQ(c->GetServerEdition(), u"PostgreSQL");
    EXPECT_FALSE(c->IsSQLAzureEdition());
    c->Ping();
    EXPECT_TRUE(c->CheckIsValid());

    // The lock time-out reaches the server.
    TTestConnection t;
    t.SetProp(propDatabase, Variant(u"oledbconn"));
    t.SetProp(propUseLockTimeout, Variant(true));
    t.SetProp(propQuotedIdentifier, Variant(false));
    t.Connect(String());
    EXPECT_EQ(Query(t, u"SELECT current_setting('lock_timeout')"), (std::vector<std::vector<String>>{{u"2s"}}));
    auto rows = t.GetSchemaRowset(DBSCHEMA_TABLES, {Variant(u""), Variant(u""), Variant(u"")});
    EXPECT_TRUE(static_cast<bool>(rows));
}
