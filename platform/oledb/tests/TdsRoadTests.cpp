// The SQL Server road (unixODBC, FreeTDS, the ODBC backend and the
// provider) against the scripted TDS responder on loopback: login and the
// connection string, batches, procedure calls and their output values,
// diagnostics, time-outs, cancel and transactions as FreeTDS puts them on
// the wire.
#include "ProviderTestSupport.h"
#include "TdsPeer.h"

#include "oledb/OdbcBackend.h"
#include "oledb/Provider.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

String TdsRoadServer(const TTdsPeer& peer) { return u"127.0.0.1," + IntToStr(peer.Port); }

std::unique_ptr<IBackendConnection> TdsRoadConnect(const TTdsPeer& peer, Integer loginTimeout = 10)
{
    auto c = CreateOdbcConnection();
    c->Connect(BuildTdsConnectionString(TdsRoadServer(peer), u"CFG", u"kvx", u"secret", false, u"KVXTest", u"WS1"),
               static_cast<Cardinal>(loginTimeout));
    return c;
}

// Every result of a statement: rows as texts ("NULL" for null), a count as
// "count=<n>".
std::vector<std::vector<std::string>> TdsRoadRunAll(IBackendStatement& s, const String& sql,
                                                     std::vector<TBackendParam>* params = nullptr)
{
    std::vector<std::vector<std::string>> out;
    s.Execute(sql, params);
    do {
        if (s.GetColumns().empty()) {
            out.push_back({"count=" + std::to_string(s.GetRowsAffected())});
            continue;
        }
        std::vector<TBackendValue> row;
        while (s.Fetch(row)) {
            std::vector<std::string> r;
            for (const TBackendValue& v : row) {
                if (std::holds_alternative<std::monostate>(v))
                    r.push_back("NULL");
                else if (auto* i = std::get_if<Int64>(&v))
                    r.push_back(std::to_string(*i));
                else if (auto* t = std::get_if<String>(&v))
                    r.push_back(StringToUTF8(*t));
                else if (auto* d = std::get_if<TDecimalText>(&v))
                    r.push_back(StringToUTF8(d->Text));
                else
                    r.push_back("?");
            }
            out.push_back(r);
        }
    } while (s.NextResult());
    return out;
}

}  // namespace

TEST(TdsRoad, LoginAndABatchWithRows)
{
    KVX_START_TDS_PEER(peer, R"js({"login": {"database": "CFG"}, "rules": [
        {"match": "^BATCH SELECT ID", "reply": [{"rows": {"cols": [["ID", "int"], ["Name", "nvarchar(20)"]],
                                                          "rows": [[1, "a"], [2, null]]}}]}]})js");
    auto c = TdsRoadConnect(peer);
    EXPECT_EQ(c->GetServerKind(), TServerKind::SqlServer);
    EXPECT_EQ(c->GetInfo(TBackendInfo::CurrentCatalog), u"CFG");
    auto s = c->CreateStatement();
    EXPECT_EQ(TdsRoadRunAll(*s, u"SELECT ID, Name FROM Items"),
              (std::vector<std::vector<std::string>>{{"1", "a"}, {"2", "NULL"}}));
}

namespace {

// The failure of running sql on a new statement of c.
EBackendError TdsRoadFailure(IBackendConnection& c, const String& sql, Cardinal timeout = 0)
{
    auto s = c.CreateStatement();
    if (timeout)
        s->SetQueryTimeout(timeout);
    try {
        TdsRoadRunAll(*s, sql);
    } catch (const EBackendError& e) {
        return e;
    }
    ADD_FAILURE() << "no failure running " << StringToUTF8(sql);
    return EBackendError(TBackendFailure::General, {});
}

}  // namespace

// The login time-out bounds the login only: a statement without a command
// time-out runs as long as the server takes, and one with a time-out is cut
// there with an ATTENTION.
// The login time-out is one a login never reaches however busy the machine
// (a second may pass before a loaded peer answers), and the statement
// outlasts it.
TEST(TdsRoad, LoginTimeOutIsNoStatementTimeOut)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": [
        {"match": "^BATCH WAITFOR DELAY '00:00:03'", "reply": [{"delay": 11}, {"count": null}]},
        {"match": "^BATCH WAITFOR DELAY '01:00:00'", "reply": [{"hang": true}]}]})js");
    auto c = TdsRoadConnect(peer, 10);
    auto s = c->CreateStatement();
    EXPECT_NO_THROW(TdsRoadRunAll(*s, u"WAITFOR DELAY '00:00:03'"));
    EXPECT_TRUE(peer.Requests("ATTENTION").empty()) << peer.Dump();

    EBackendError e = TdsRoadFailure(*c, u"WAITFOR DELAY '01:00:00'", 1);
    EXPECT_EQ(e.GetFailure(), TBackendFailure::Timeout);
    EXPECT_EQ(peer.Requests("ATTENTION").size(), 1u) << peer.Dump();
}

// The server's number and text reach the caller as sent, without the
// driver's tags. FreeTDS gives neither the class nor the state of a
// server's message through ODBC, so they stay the defaults (16/1, 0 for an
// informational message); a class 20 error is followed by the server
// closing the connection, which the next test shows is fatal.
TEST(TdsRoad, ServerErrorsKeepTheirNumberAndText)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": [
        {"match": "^BATCH INSERT", "reply": [{"error": {"number": 2627, "class": 14, "state": 1,
             "message": "Violation of PRIMARY KEY constraint 'PK_Items'."}}]},
        {"match": "^BATCH EXEC usp_fail", "reply": [{"error": {"number": 50001, "class": 16, "state": 3,
             "message": "Item is locked"}}]},
        {"match": "^BATCH EXEC usp_fatal", "reply": [{"error": {"number": 3624, "class": 20, "state": 7,
             "message": "A system assertion check has failed."}}]},
        {"match": "^BATCH PRINT", "reply": [{"info": {"number": 0, "class": 0, "state": 1, "message": "hello"}}]}]})js");
    auto c = TdsRoadConnect(peer);
    struct TCase {
        const char16_t* Sql;
        Integer Number;
        TBackendFailure Failure;
        const char16_t* Message;
    } cases[] = {
        {u"INSERT INTO Items VALUES (1)", 2627, TBackendFailure::IntegrityViolation,
         u"Violation of PRIMARY KEY constraint 'PK_Items'."},
        {u"EXEC usp_fail", 50001, TBackendFailure::General, u"Item is locked"},
        {u"EXEC usp_fatal", 3624, TBackendFailure::General, u"A system assertion check has failed."},
    };
    for (const TCase& k : cases) {
        EBackendError e = TdsRoadFailure(*c, k.Sql);
        ASSERT_FALSE(e.GetDiags().empty()) << StringToUTF8(k.Sql);
        const TBackendDiag& d = e.GetDiags().front();
        EXPECT_EQ(d.NativeError, k.Number) << StringToUTF8(k.Sql);
        EXPECT_EQ(d.Message, k.Message);
        EXPECT_EQ(static_cast<int>(e.GetFailure()), static_cast<int>(k.Failure)) << StringToUTF8(k.Sql);
    }
    auto s = c->CreateStatement();
    TdsRoadRunAll(*s, u"PRINT 'hello'");
    auto messages = s->TakeMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Message, u"hello");
    EXPECT_EQ(messages[0].Class, 0);
}

// A server that goes away mid-statement: the driver's own link failure
// comes back as fatal (class 20 and over), which is what makes the
// connection layer reconnect or fail over.
TEST(TdsRoad, ADroppedConnectionIsFatal)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": [{"match": "^BATCH SELECT", "reply": [{"close": true}]}]})js");
    auto c = TdsRoadConnect(peer);
    EBackendError e = TdsRoadFailure(*c, u"SELECT 1");
    ASSERT_FALSE(e.GetDiags().empty());
    std::string all;
    for (const TBackendDiag& d : e.GetDiags())
        all += std::to_string(d.NativeError) + "/" + std::to_string(d.Class) + " " + StringToUTF8(d.Message) + "\n";
    EXPECT_GE(e.GetDiags().front().Class, 20) << all;
}

// Catalog arguments are names, not patterns: "_" in a procedure name must
// not match any character.
TEST(TdsRoad, ProcedureDiscoveryTakesNamesLiterally)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": [{"match": "^RPC sp_sproc_columns", "reply": [{"rows": {
        "cols": [["PROCEDURE_CAT", "nvarchar(128)"], ["PROCEDURE_SCHEM", "nvarchar(128)"], ["PROCEDURE_NAME", "nvarchar(128)"],
                 ["COLUMN_NAME", "nvarchar(128)"], ["COLUMN_TYPE", "smallint"]],
        "rows": [["CFG", "dbo", "usp_get_item;1", "@id", 1]]}}]}]})js");
    auto c = TdsRoadConnect(peer);
    auto s = c->CreateStatement();
    TCatalogArgs a;
    a.Name = u"usp_get_item";
    s->Catalog(TCatalogQuery::ProcedureColumns, a);
    s->CloseResults();
    auto rpc = peer.Requests("RPC sp_sproc_columns");
    ASSERT_EQ(rpc.size(), 1u) << peer.Dump();
    EXPECT_EQ(rpc[0].find("N'usp_get_item'"), std::string::npos) << rpc[0];
}

// A procedure call with a return value, an input and an output parameter
// and two row sets: FreeTDS sends it as an RPC of the procedure.
TEST(TdsRoad, ProcedureCallWithReturnAndOutputValues)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": [
        {"match": "^RPC usp_get_item", "reply": [
            {"rows": {"cols": [["ID", "int"]], "rows": [[5]], "final": false}},
            {"rows": {"cols": [["Name", "nvarchar(10)"]], "rows": [["ring"], ["watch"]], "final": false}},
            {"returnstatus": 7},
            {"returnvalue": {"name": "@count", "type": "int", "value": 2, "ordinal": 2}},
            {"doneproc": null}]}]})js");
    auto c = TdsRoadConnect(peer);
    auto s = c->CreateStatement();
    std::vector<TBackendParam> params(3);
    params[0].Direction = TParamDirection::ReturnValue;
    params[0].Type = TBackendType::Int32;
    params[1].Type = TBackendType::Int32;
    params[1].Value = Int64(5);
    params[2].Direction = TParamDirection::Output;
    params[2].Type = TBackendType::Int32;
    EXPECT_EQ(TdsRoadRunAll(*s, u"{? = CALL usp_get_item(?, ?)}", &params),
              (std::vector<std::vector<std::string>>{{"5"}, {"ring"}, {"watch"}}))
        << peer.Dump();
    EXPECT_EQ(params[0].Value, TBackendValue(Int64(7)));
    EXPECT_EQ(params[2].Value, TBackendValue(Int64(2)));
    EXPECT_EQ(peer.Requests("RPC usp_get_item"), std::vector<std::string>{"RPC usp_get_item @=5 @ OUTPUT=NULL"});

}

// A batch's output parameters (the key a row was given, a text changed in
// place): FreeTDS would send the text through sp_executesql with no
// parameter declared OUTPUT and drop the values returned, so the batch goes
// as a call of sp_executesql itself, and the values come back as the server
// sends them, in RETURNVALUEs after the batch's DONEINPROC.
TEST(TdsRoad, BatchOutputParameters)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": [
        {"match": "^RPC sp_executesql", "reply": [
            {"doneinproc": 1},
            {"returnstatus": 0},
            {"returnvalue": {"name": "@P2", "type": "int", "value": 42, "ordinal": 3}},
            {"returnvalue": {"name": "@P3", "type": "nvarchar(20)", "value": "note!", "ordinal": 4}},
            {"doneproc": null}]}]})js");
    auto c = TdsRoadConnect(peer);
    auto s = c->CreateStatement();
    std::vector<TBackendParam> params(3);
    params[0].Value = String(u"ring");
    params[1].Direction = TParamDirection::Output;
    params[1].Type = TBackendType::Int32;
    params[2].Direction = TParamDirection::InputOutput;
    params[2].Size = 20;
    params[2].Value = String(u"note");
    EXPECT_EQ(TdsRoadRunAll(*s, u"INSERT INTO Items (Name) VALUES (?); SET ? = SCOPE_IDENTITY(); SET ? += N'!'",
                            &params),
              (std::vector<std::vector<std::string>>{{"count=1"}}));
    EXPECT_EQ(params[1].Value, TBackendValue(Int64(42))) << peer.Dump();
    EXPECT_EQ(params[2].Value, TBackendValue(String(u"note!")));
    EXPECT_EQ(peer.Requests("RPC sp_executesql"),
              std::vector<std::string>{"RPC sp_executesql @=N'INSERT INTO Items (Name) VALUES (@P1); SET @P2 = "
                                       "SCOPE_IDENTITY(); SET @P3 += N''!''' @=N'@P1 nvarchar(4000),@P2 int OUTPUT,"
                                       "@P3 nvarchar(20) OUTPUT' @=N'ring' @ OUTPUT=NULL @ OUTPUT=N'note'"});
}

// Cancel from another thread while the server works: the driver sends an
// ATTENTION and the statement ends as canceled.
TEST(TdsRoad, CancelSendsAttention)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": [{"match": "^BATCH WAITFOR", "reply": [{"hang": true}]}]})js");
    auto c = TdsRoadConnect(peer);
    auto s = c->CreateStatement();
    std::thread canceler([&] {
        if (peer.WaitFor("BATCH WAITFOR"))
            s->Cancel();
    });
    TBackendFailure failure = TBackendFailure::General;
    try {
        TdsRoadRunAll(*s, u"WAITFOR DELAY '01:00:00'");
    } catch (const EBackendError& e) {
        failure = e.GetFailure();
    }
    canceler.join();
    EXPECT_EQ(failure, TBackendFailure::Canceled);
    EXPECT_EQ(peer.Requests("ATTENTION").size(), 1u) << peer.Dump();
}

namespace {

using namespace ProviderTest;

// A data source of the provider over the peer, made from initialization
// properties as the SQL Server connection sets them.
ComPtr<IDBInitialize> TdsRoadDataSource(const TTdsPeer& peer, const std::vector<TProp>& sqlServerProps = {})
{
    RegisterOleDbProvider();
    ComPtr<IDBInitialize> ds;
    EXPECT_EQ(CoCreateInstance(CLSID_SQLOLEDB, nullptr, CLSCTX_INPROC_SERVER, IID_IDBInitialize, ds.PutVoid()), S_OK);
    EXPECT_EQ(SetProps(ds.As<IDBProperties>().Get(), DBPROPSET_DBINIT,
                       {{DBPROP_INIT_DATASOURCE, TdsRoadServer(peer)},
                        {DBPROP_INIT_CATALOG, String(u"CFG")},
                        {DBPROP_AUTH_USERID, String(u"kvx")},
                        {DBPROP_AUTH_PASSWORD, String(u"secret")},
                        {DBPROP_INIT_TIMEOUT, Variant(10)}}),
              S_OK);
    if (!sqlServerProps.empty()) {
        EXPECT_EQ(SetProps(ds.As<IDBProperties>().Get(), DBPROPSET_SQLSERVERDBINIT, sqlServerProps), S_OK);
    }
    return ds;
}

}  // namespace

// The SQL Server settings reach FreeTDS: the peer sees them in the
// pre-login and login packets.
TEST(TdsRoad, SettingsReachTheLogin)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": []})js");
    auto ds = TdsRoadDataSource(peer, {{SSPROP_INIT_CURRENTLANGUAGE, String(u"Deutsch")},
                                       {SSPROP_INIT_PACKETSIZE, Variant(8192)},
                                       {SSPROP_INIT_MARSCONNECTION, Variant(true)},
                                       {SSPROP_INIT_APPLICATIONINTENT, String(u"ReadOnly")},
                                       {SSPROP_INIT_FILENAME, String(u"C:\\Data\\Pawn.mdf")},
                                       {SSPROP_AUTH_OLD_PASSWORD, String(u"before")}});
    ASSERT_EQ(ds->Initialize(), S_OK) << StringToUTF8(TakeServerError().second);
    auto login = peer.Requests("LOGIN ");
    ASSERT_EQ(login.size(), 1u);
    for (const char* part : {" language=Deutsch ", " packet=8192 ", " readonly=1", " attach=C:\\Data\\Pawn.mdf ",
                             " database=CFG ", " user=kvx ", " password=before ", " newpassword=secret "})
        EXPECT_NE(login[0].find(part), std::string::npos) << part << " in " << login[0];
    EXPECT_EQ(peer.Requests("PRELOGIN"), std::vector<std::string>{"PRELOGIN encryption=0 mars=1"});
}

// Encryption asked for and a server that cannot encrypt: the connection
// fails rather than going on in clear. Settings FreeTDS has no attribute
// for fail at once with a message that names them.
TEST(TdsRoad, SettingsThatCannotBeHonouredFailTheConnection)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": []})js");
    {
        auto ds = TdsRoadDataSource(peer, {{SSPROP_INIT_ENCRYPT, Variant(true)}});
        EXPECT_NE(ds->Initialize(), S_OK);
        EXPECT_TRUE(peer.Requests("LOGIN ").empty()) << peer.Dump();
    }
    struct TCase {
        DBPROPID Id;
        const char16_t* Value;
        const char16_t* Says;
    } cases[] = {{SSPROP_INIT_FAILOVERPARTNER, u"mirror", u"failover partner"}};
    for (const TCase& k : cases) {
        auto ds = TdsRoadDataSource(peer, {{k.Id, String(k.Value)}});
        EXPECT_NE(ds->Initialize(), S_OK);
        EXPECT_NE(TakeServerError().second.find(k.Says), String::npos) << StringToUTF8(k.Says);
    }
    EXPECT_TRUE(peer.Requests("LOGIN ").empty()) << peer.Dump();
}

// A transaction at another isolation level: after commit or rollback the
// session is back at read committed, since SQL Server keeps the level for
// the session, not the transaction.
TEST(TdsRoad, IsolationLevelIsRestoredAfterTheTransaction)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": []})js");
    auto ds = TdsRoadDataSource(peer);
    ASSERT_EQ(ds->Initialize(), S_OK) << StringToUTF8(TakeServerError().second);
    ComPtr<ITransactionLocal> tx;
    ASSERT_EQ(ds.As<IDBCreateSession>()->CreateSession(nullptr, IID_ITransactionLocal,
                                                       reinterpret_cast<IUnknown**>(tx.Put())),
              S_OK);
    for (bool commit : {true, false}) {
        ASSERT_EQ(tx->StartTransaction(ISOLATIONLEVEL_SERIALIZABLE, 0, nullptr, nullptr), S_OK);
        ASSERT_EQ(commit ? tx->Commit(FALSE, 0, 0) : tx->Abort(nullptr, FALSE, FALSE), S_OK);
    }
    auto batches = peer.Requests("BATCH SET TRANSACTION ISOLATION LEVEL");
    EXPECT_EQ(batches, (std::vector<std::string>{"BATCH SET TRANSACTION ISOLATION LEVEL SERIALIZABLE",
                                                 "BATCH SET TRANSACTION ISOLATION LEVEL READ COMMITTED",
                                                 "BATCH SET TRANSACTION ISOLATION LEVEL SERIALIZABLE",
                                                 "BATCH SET TRANSACTION ISOLATION LEVEL READ COMMITTED"}))
        << peer.Dump();
}

namespace {

// A command of a new session of an initialized data source.
ComPtr<ICommandText> TdsRoadCommand(IDBInitialize* ds, const String& sql)
{
    ComPtr<IDBCreateCommand> session;
    EXPECT_EQ(ComPtr<IDBInitialize>(ds).As<IDBCreateSession>()->CreateSession(
                  nullptr, IID_IDBCreateCommand, reinterpret_cast<IUnknown**>(session.Put())),
              S_OK);
    ComPtr<ICommandText> cmd;
    EXPECT_EQ(session->CreateCommand(nullptr, IID_ICommandText, reinterpret_cast<IUnknown**>(cmd.Put())), S_OK);
    cmd->SetCommandText(DBGUID_DEFAULT, sql.c_str());
    return cmd;
}

}  // namespace

// An input whose status is "default" reaches the procedure as DEFAULT, so
// that the procedure's own default applies, not NULL; the others keep their
// places, values and directions, and the output the server returns comes
// back to its own binding.
TEST(TdsRoad, DefaultStatusSendsDefault)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": [{"match": "^RPC sp_executesql", "reply": [
        {"returnstatus": 0}, {"returnvalue": {"name": "@P2", "type": "int", "value": 9, "ordinal": 3}},
        {"doneproc": null}]}]})js");
    auto ds = TdsRoadDataSource(peer);
    ASSERT_EQ(ds->Initialize(), S_OK) << StringToUTF8(TakeServerError().second);
    ComPtr<ICommandText> cmd = TdsRoadCommand(ds.Get(), u"{CALL usp_put_item (?, ?, ?)}");
    struct TSet {
        DBSTATUS S1, S2, S3;
        LONG V1, V2, V3;
    } set{DBSTATUS_S_OK, DBSTATUS_S_DEFAULT, DBSTATUS_S_OK, 7, 0, 0};
    DBBINDING b[3] = {};
    b[0] = {1, offsetof(TSet, V1), 0, offsetof(TSet, S1), nullptr, nullptr, nullptr,
            DBPART_VALUE | DBPART_STATUS, 0, DBPARAMIO_INPUT, 4, 0, DBTYPE_I4, 0, 0};
    b[1] = {2, offsetof(TSet, V2), 0, offsetof(TSet, S2), nullptr, nullptr, nullptr,
            DBPART_VALUE | DBPART_STATUS, 0, DBPARAMIO_INPUT, 4, 0, DBTYPE_I4, 0, 0};
    b[2] = {3, offsetof(TSet, V3), 0, offsetof(TSet, S3), nullptr, nullptr, nullptr,
            DBPART_VALUE | DBPART_STATUS, 0, DBPARAMIO_OUTPUT, 4, 0, DBTYPE_I4, 0, 0};
    HACCESSOR h = 0;
    ComPtr<IAccessor> acc = cmd.As<IAccessor>();
    ASSERT_EQ(acc->CreateAccessor(DBACCESSOR_PARAMETERDATA, 3, b, sizeof(TSet), &h, nullptr), S_OK);
    DBPARAMS params{&set, 1, h};
    ASSERT_EQ(cmd->Execute(nullptr, IID_NULL, &params, nullptr, nullptr), S_OK) << StringToUTF8(TakeServerError().second);
    acc->ReleaseAccessor(h, nullptr);
    auto sent = peer.Requests("RPC sp_executesql");
    ASSERT_EQ(sent.size(), 1u) << peer.Dump();
    EXPECT_NE(sent[0].find("usp_put_item @P1, DEFAULT, @P2 OUTPUT"), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find(" @=7 "), std::string::npos) << sent[0];
    EXPECT_EQ(set.S3, DBSTATUS_S_OK);
    EXPECT_EQ(set.V3, 9);
}

// The connection string's forms of a server: a port after a comma, a named
// instance, the local server; values in braces as FreeTDS reads them; no
// "Timeout", which FreeTDS would apply to every statement.
TEST(TdsRoad, ConnectionStringForms)
{
    struct TCase {
        const char16_t* DataSource;
        const char16_t* Password;
        const char16_t* Expected;
    } cases[] = {
        {u"db1, 1444", u"pw", u"Server={db1};Port=1444;"},
        {u"db1\\PAWN", u"pw", u"Server={db1\\PAWN};TDS_Version"},
        {u"db1\\PAWN,1444", u"pw", u"Server={db1};Port=1444;"},
        {u"(local)", u"pw", u"Server={localhost};TDS_Version"},
        {u"db1", u"a;b}c", u"PWD={a;b}c};"},
    };
    for (const TCase& k : cases) {
        const String cs = BuildTdsConnectionString(k.DataSource, u"CFG", u"kvx", k.Password, false, u"", u"");
        EXPECT_NE(cs.find(k.Expected), String::npos) << StringToUTF8(cs);
        EXPECT_EQ(cs.find(u"Timeout"), String::npos) << StringToUTF8(cs);
    }
    TTdsSettings encrypted;
    encrypted.Encrypt = true;
    EXPECT_NE(BuildTdsConnectionString(u"db1", u"", u"kvx", u"pw", false, u"", u"", encrypted).find(u";Encryption=require"),
              String::npos);
    EXPECT_THROW(BuildTdsConnectionString(u"db1", u"", u"kvx", u"a};b", false, u"", u""), EBackendError);
}
