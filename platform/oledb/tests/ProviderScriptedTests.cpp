// The provider's HRESULT paths over the scripted backend: property
// failures, the end of a batch, objects still open, unknown classes and
// interfaces, server errors of every class, informational messages, and a
// cancel at each step.
#include "ProviderTestSupport.h"

#include "oledb/ScriptedBackend.h"
#include "rtl/Utf.h"

#include <condition_variable>
#include <mutex>

using namespace ProviderTest;

namespace {

const CLSID ScriptedClass = GuidFromText("3E1F0A55-9C7D-4B21-8E6A-5D2C7B19F001");

TBackendColumn Col(const char16_t* name, TBackendType type)
{
    TBackendColumn c;
    c.Name = name;
    c.Type = type;
    c.Size = 20;
    return c;
}

TScriptedResult Rows(std::vector<Int64> ids)
{
    TScriptedResult r;
    r.Columns = {Col(u"ID", TBackendType::Int32)};
    for (Int64 id : ids)
        r.Rows.push_back({id});
    return r;
}

TScriptedResult Count(Int64 n)
{
    TScriptedResult r;
    r.RowsAffected = n;
    return r;
}

TBackendDiag Diag(Integer native, const char16_t* text, Byte cls = 16)
{
    TBackendDiag d{u"42000", native, text, cls, 1, 12, u"srv", u"proc1"};
    return d;
}

struct TFixture {
    std::shared_ptr<TScriptedServer> Server = std::make_shared<TScriptedServer>();
    ComPtr<IDBInitialize> DataSource;
    ComPtr<IDBCreateCommand> Session;

    TFixture()
    {
        auto server = Server;
        RegisterOleDbProvider({ScriptedClass},
                              [server](const TBackendTarget&) { return server->CreateConnection(); });
        EXPECT_EQ(CoCreateInstance(ScriptedClass, nullptr, CLSCTX_INPROC_SERVER, IID_IDBInitialize,
                                   DataSource.PutVoid()),
                  S_OK);
        EXPECT_EQ(SetProps(DataSource.As<IDBProperties>().Get(), DBPROPSET_DBINIT,
                           {{DBPROP_INIT_PROVIDERSTRING, String(u"Driver=scripted;"), true}}),
                  S_OK);
        EXPECT_EQ(DataSource->Initialize(), S_OK);
        EXPECT_EQ(DataSource.As<IDBCreateSession>()->CreateSession(nullptr, IID_IDBCreateCommand,
                                                                    reinterpret_cast<IUnknown**>(Session.Put())),
                  S_OK);
    }

    ComPtr<ICommandText> Command(const String& sql)
    {
        ComPtr<ICommandText> cmd;
        EXPECT_EQ(Session->CreateCommand(nullptr, IID_ICommandText, reinterpret_cast<IUnknown**>(cmd.Put())), S_OK);
        cmd->SetCommandText(DBGUID_DEFAULT, sql.c_str());
        return cmd;
    }

    void Script(TScriptedBatch batch)
    {
        Server->OnExecute = [batch](const String&, const std::vector<TBackendParam>*) { return batch; };
    }
};

}  // namespace

TEST(ProviderScripted, PropertyFailuresByOption)
{
    struct Case {
        std::vector<TProp> Props;
        HRESULT Expected;
        std::vector<DBPROPSTATUS> Statuses;
    } cases[] = {
        {{{DBPROP_INIT_TIMEOUT, 5, true}, {DBPROP_AUTH_USERID, String(u"sa")}}, S_OK, {0, 0}},
        // Optional properties may fail quietly ...
        {{{DBPROP_INIT_TIMEOUT, 5, true}, {0x7777, 1}}, DB_S_ERRORSOCCURRED, {0, DBPROPSTATUS_NOTSET}},
        {{{DBPROP_AUTH_USERID, 5}}, DB_E_ERRORSOCCURRED, {DBPROPSTATUS_NOTSET}},  // every one failed
        // ... a required one fails the call.
        {{{DBPROP_INIT_TIMEOUT, 5, true}, {0x7777, 1, true}}, DB_E_ERRORSOCCURRED, {0, DBPROPSTATUS_NOTSUPPORTED}},
        {{{DBPROP_INIT_TIMEOUT, String(u"x"), true}, {DBPROP_AUTH_USERID, String(u"sa")}}, DB_E_ERRORSOCCURRED,
         {DBPROPSTATUS_BADVALUE, 0}},
    };
    RegisterOleDbProvider({ScriptedClass}, [](const TBackendTarget&) {
        return std::make_shared<TScriptedServer>()->CreateConnection();
    });
    for (const Case& c : cases) {
        ComPtr<IDBProperties> ds;
        ASSERT_EQ(CoCreateInstance(ScriptedClass, nullptr, CLSCTX_INPROC_SERVER, IID_IDBProperties, ds.PutVoid()), S_OK);
        std::vector<DBPROPSTATUS> statuses;
        EXPECT_EQ(SetProps(ds.Get(), DBPROPSET_DBINIT, c.Props, &statuses), c.Expected) << &c - cases;
        EXPECT_EQ(statuses, c.Statuses) << &c - cases;
    }
}

TEST(ProviderScripted, ClassesAndInterfacesThatAreNotThere)
{
    TFixture f;
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(GuidFromText("F49C559D-E9E5-467C-8C18-3326AAE4EBCC"), nullptr, CLSCTX_INPROC_SERVER,
                               IID_IDBInitialize, &p),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(f.Session->QueryInterface(IID_ITransactionJoin, &p), E_NOINTERFACE);
    EXPECT_EQ(f.DataSource->QueryInterface(IID_IDBDataSourceAdmin, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);

    ComPtr<IDBInitialize> fresh;
    ASSERT_EQ(CoCreateInstance(ScriptedClass, nullptr, CLSCTX_INPROC_SERVER, IID_IDBInitialize, fresh.PutVoid()), S_OK);
    ComPtr<IUnknown> session;
    EXPECT_EQ(fresh.As<IDBCreateSession>()->CreateSession(nullptr, IID_IUnknown, session.Put()), E_UNEXPECTED);
    EXPECT_EQ(f.DataSource->Initialize(), DB_E_ALREADYINITIALIZED);
    EXPECT_EQ(f.DataSource->Uninitialize(), DB_E_OBJECTOPEN);  // the session still uses it

    // A command keeps its session: asking for it after the consumer let the
    // session go still answers.
    ComPtr<ICommandText> cmd = f.Command(u"select 1");
    f.Session.Reset();
    ComPtr<IUnknown> back;
    EXPECT_EQ(cmd->GetDBSession(IID_IDBCreateCommand, back.Put()), S_OK);
    EXPECT_TRUE(back.As<IDBCreateCommand>());

    // The SQL Server class ids answer once the provider is registered.
    RegisterOleDbProvider();
    for (const CLSID& id : {CLSID_SQLOLEDB, CLSID_SQLNCLI, CLSID_SQLNCLI10, CLSID_SQLNCLI11}) {
        ComPtr<IDBInitialize> ds;
        EXPECT_EQ(CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, IID_IDBInitialize, ds.PutVoid()), S_OK);
    }
}

TEST(ProviderScripted, ResultsOfABatchInOrder)
{
    TFixture f;
    TScriptedBatch batch;
    TScriptedResult failing;
    failing.Error = TScriptedFailure{TBackendFailure::General, {Diag(50000, u"second statement failed")}};
    batch.Results = {Count(5), Rows({1, 2}), failing, Rows({3})};
    batch.OutputValues = {Int64(99)};
    f.Script(batch);

    ComPtr<ICommandText> cmd = f.Command(u"exec p ?");
    struct TBuf {
        DBSTATUS S;
        Integer V;
    } buf{DBSTATUS_S_OK, 0};
    DBBINDING b{};
    b.iOrdinal = 1;
    b.obStatus = offsetof(TBuf, S);
    b.obValue = offsetof(TBuf, V);
    b.dwPart = DBPART_VALUE | DBPART_STATUS;
    b.eParamIO = DBPARAMIO_OUTPUT;
    b.cbMaxLen = 4;
    b.wType = DBTYPE_I4;
    HACCESSOR h = 0;
    ASSERT_EQ(cmd.As<IAccessor>()->CreateAccessor(DBACCESSOR_PARAMETERDATA, 1, &b, sizeof buf, &h, nullptr), S_OK);
    DBPARAMS params{&buf, 1, h};
    ComPtr<IMultipleResults> results;
    ASSERT_EQ(cmd->Execute(nullptr, IID_IMultipleResults, &params, nullptr, reinterpret_cast<IUnknown**>(results.Put())),
              S_OK);

    struct Step {
        HRESULT Expected;
        bool Rowset;
        DBROWCOUNT Affected;
    } steps[] = {
        {S_OK, false, 5},          // the count
        {S_OK, true, -1},          // the first row set, held ...
        {DB_E_OBJECTOPEN, false, -1},  // ... so the next result waits
        {DB_E_ERRORSINCOMMAND, false, -1},  // the failed statement
        {S_OK, true, -1},          // the batch goes on after it
        {DB_S_NORESULT, false, -1},
        {DB_S_NORESULT, false, -1},
    };
    ComPtr<IUnknown> held;
    for (const Step& s : steps) {
        const std::size_t k = &s - steps;
        DBROWCOUNT affected = 0;
        ComPtr<IUnknown> rs;
        EXPECT_EQ(results->GetResult(nullptr, 0, IID_IRowset, &affected, rs.Put()), s.Expected) << k;
        EXPECT_EQ(bool(rs), s.Rowset) << k;
        EXPECT_EQ(affected, s.Affected) << k;
        if (k == 1) {
            held = rs;
            EXPECT_EQ(buf.V, 0);  // outputs come after the last result
            EXPECT_EQ(cmd->Execute(nullptr, IID_NULL, &params, nullptr, nullptr), DB_E_OBJECTOPEN);
        }
        if (k == 2)
            held.Reset();
        if (k == 3) {
            EXPECT_EQ(TakeServerError(), (std::pair<LONG, String>{50000, u"second statement failed"}));
        }
    }
    EXPECT_EQ(buf.V, 99);
    EXPECT_EQ(buf.S, DBSTATUS_S_OK);
}

TEST(ProviderScripted, ServerErrorsAndMessages)
{
    TFixture f;
    // A fatal error keeps its class, state, line, server and procedure.
    TScriptedBatch fatal;
    fatal.ExecuteError = TScriptedFailure{TBackendFailure::General, {Diag(10054, u"connection lost", 20)}};
    f.Script(fatal);
    EXPECT_EQ(f.Command(u"select 1")->Execute(nullptr, IID_NULL, nullptr, nullptr, nullptr), DB_E_ERRORSINCOMMAND);
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, info.Put()), S_OK);
    ComPtr<IUnknown> custom;
    info.As<IErrorRecords>()->GetCustomErrorObject(0, IID_ISQLServerErrorInfo, custom.Put());
    SSERRORINFO* ss = nullptr;
    OLECHAR* strings = nullptr;
    ASSERT_EQ(custom.As<ISQLServerErrorInfo>()->GetErrorInfo(&ss, &strings), S_OK);
    EXPECT_EQ(ss->bClass, 20);
    EXPECT_EQ(ss->bState, 1);
    EXPECT_EQ(ss->wLineNumber, 12);
    EXPECT_EQ(String(ss->pwszServer), u"srv");
    EXPECT_EQ(String(ss->pwszProcedure), u"proc1");
    CoTaskMemFree(ss);
    CoTaskMemFree(strings);

    // Failures the provider names by HRESULT.
    struct Case {
        TBackendFailure Failure;
        HRESULT Expected;
    } cases[] = {{TBackendFailure::Timeout, DB_E_ABORTLIMITREACHED},
                 {TBackendFailure::Canceled, DB_E_CANCELED},
                 {TBackendFailure::IntegrityViolation, DB_E_INTEGRITYVIOLATION}};
    for (const Case& c : cases) {
        TScriptedBatch b;
        b.ExecuteError = TScriptedFailure{c.Failure, {Diag(1, u"x")}};
        f.Script(b);
        EXPECT_EQ(f.Command(u"select 1")->Execute(nullptr, IID_NULL, nullptr, nullptr, nullptr), c.Expected);
    }

    // PRINT output: success, with the messages in the error object.
    TScriptedBatch printed;
    TScriptedResult r = Count(1);
    r.Messages = {Diag(0, u"first line", 0), Diag(0, u"second line", 0)};
    printed.Results = {r};
    f.Script(printed);
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(f.Command(u"print 'x'")->Execute(nullptr, IID_NULL, nullptr, nullptr, nullptr), S_OK);
    ASSERT_EQ(GetErrorInfo(0, info.Put()), S_OK);
    ULONG count = 0;
    info.As<IErrorRecords>()->GetRecordCount(&count);
    EXPECT_EQ(count, 2u);
}

TEST(ProviderScripted, CancelAtEachStep)
{
    for (TScriptStep at : {TScriptStep::Execute, TScriptStep::NextResult, TScriptStep::Fetch}) {
        TFixture f;
        TScriptedBatch batch;
        batch.Results = {Count(1), Rows({1, 2, 3})};
        f.Script(batch);
        f.Server->OnStep = [at](TScriptStep step, IBackendStatement& s) {
            if (step == at)
                s.Cancel();
        };
        ComPtr<ICommandText> cmd = f.Command(u"select");
        ComPtr<IUnknown> rs;
        HRESULT hr = cmd->Execute(nullptr, IID_IRowset, nullptr, nullptr, rs.Put());
        if (at == TScriptStep::Fetch) {
            // The cancel meets the fetch.
            ASSERT_EQ(hr, S_OK);
            HROW* rows = nullptr;
            DBCOUNTITEM got = 0;
            EXPECT_EQ(rs.As<IRowset>()->GetNextRows(DB_NULL_HCHAPTER, 0, 2, &got, &rows), DB_E_CANCELED);
            EXPECT_EQ(got, 0u);
        } else {
            EXPECT_EQ(hr, DB_E_CANCELED) << int(at);
        }
    }
}

TEST(ProviderScripted, NonBlockingExecution)
{
    TFixture f;
    TScriptedBatch batch;
    batch.Results = {Rows({7, 8})};
    f.Script(batch);
    // The statement's start waits until the test lets it go.
    std::mutex lock;
    std::condition_variable changed;
    bool go = false, running = false;
    f.Server->OnStep = [&](TScriptStep step, IBackendStatement&) {
        if (step != TScriptStep::Execute)
            return;
        std::unique_lock<std::mutex> g(lock);
        running = true;
        changed.notify_all();
        changed.wait(g, [&] { return go; });
    };
    auto release = [&] {
        std::lock_guard<std::mutex> g(lock);
        go = true;
        changed.notify_all();
    };

    for (bool abort : {false, true}) {
        {
            std::lock_guard<std::mutex> g(lock);
            go = running = false;
        }
        ComPtr<ICommandText> cmd = f.Command(u"select");
        ASSERT_EQ(SetProps(cmd.As<ICommandProperties>().Get(), DBPROPSET_ROWSET,
                           {{DBPROP_ROWSET_ASYNCH, 1, true}, {DBPROP_IMultipleResults, true, true}}),
                  S_OK);
        ComPtr<IUnknown> result;
        ASSERT_EQ(cmd->Execute(nullptr, IID_IUnknown, nullptr, nullptr, result.Put()), DB_S_ASYNCHRONOUS);
        ComPtr<ISSAsynchStatus> status = result.As<ISSAsynchStatus>();
        ASSERT_TRUE(status && result.As<IMultipleResults>() && result.As<ISSAbort>());
        EXPECT_EQ(status->WaitForAsynchCompletion(0), DB_S_ASYNCHRONOUS);  // still starting
        {
            std::unique_lock<std::mutex> g(lock);
            changed.wait(g, [&] { return running; });
        }
        if (abort) {
            EXPECT_EQ(status->Abort(DB_NULL_HCHAPTER, DBASYNCHOP_OPEN), S_OK);
        }
        release();
        HRESULT hr;
        while ((hr = status->WaitForAsynchCompletion(100)) == DB_S_ASYNCHRONOUS) {
        }
        if (abort) {
            EXPECT_EQ(hr, DB_E_CANCELED);
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        ComPtr<IUnknown> rs;
        ASSERT_EQ(result.As<IMultipleResults>()->GetResult(nullptr, 0, IID_IRowset, nullptr, rs.Put()), S_OK);
        EXPECT_EQ(ReadAll(rs.Get()), (std::vector<std::vector<String>>{{u"7"}, {u"8"}}));
    }
}
