// The provider's HRESULT paths over the scripted backend: property
// failures, the end of a batch, objects still open, unknown classes and
// interfaces, server errors of every class, informational messages, and a
// cancel at each step.
#include "ProviderTestSupport.h"

#include "oledb/ScriptedBackend.h"
#include "rtl/Utf.h"

#include <algorithm>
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

TScriptedResult ScriptedRows(std::vector<Int64> ids)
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
    // Compact's classes are declared, and not installed here.
    for (const CLSID& compact : {CLSID_SQLSERVERCE_3_0, CLSID_SQLSERVERCE_3_5, CLSID_SQLSERVERCE_4_0})
        EXPECT_EQ(CoCreateInstance(compact, nullptr, CLSCTX_INPROC_SERVER, IID_IDBInitialize, &p),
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
    batch.Results = {Count(5), ScriptedRows({1, 2}), failing, ScriptedRows({3})};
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
        batch.Results = {Count(1), ScriptedRows({1, 2, 3})};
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
    batch.Results = {ScriptedRows({7, 8})};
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

// Writes through a client-side cursor become statements against the base
// table: the key finds the row when the row set holds it, otherwise every
// comparable original value does; the count a statement reports decides
// the row's status.
TEST(ProviderScripted, RowsetChangesBecomeStatements)
{
    auto base = [](const char16_t* name, TBackendType type) {
        TBackendColumn c = Col(name, type);
        c.BaseSchema = u"dbo";
        c.BaseTable = u"Items";
        c.BaseColumn = name;
        return c;
    };
    struct Case {
        bool Keyed;
        Int64 Changed;  // what the write reports
        const char16_t* Statement;
        HRESULT Result;
        DBROWSTATUS Status;
    } cases[] = {
        {true, 1, u"UPDATE [dbo].[Items] SET [Name] = ? WHERE [ID] = ?", S_OK, DBROWSTATUS_S_OK},
        {false, 1, u"UPDATE [dbo].[Items] SET [Name] = ? WHERE [ID] = ? AND [Name] IS NULL", S_OK, DBROWSTATUS_S_OK},
        {true, 0, u"UPDATE [dbo].[Items] SET [Name] = ? WHERE [ID] = ?", DB_E_ERRORSOCCURRED,
         DBROWSTATUS_E_CONCURRENCYVIOLATION},
        {true, 2, u"UPDATE [dbo].[Items] SET [Name] = ? WHERE [ID] = ?", DB_S_MULTIPLECHANGES,
         DBROWSTATUS_S_MULTIPLECHANGES},
    };
    for (const Case& c : cases) {
        TFixture f;
        TScriptedResult rows;
        TBackendColumn total = Col(u"Total", TBackendType::Double);
        total.ReadOnly = true;
        rows.Columns = {base(u"ID", TBackendType::Int32), base(u"Name", TBackendType::WString),
                        base(u"Price", TBackendType::Double), total};
        rows.Rows = {{Int64(7), TBackendValue{}, 1.5, 3.0}};
        const Int64 changed = c.Changed;
        f.Server->OnExecute = [rows, changed](const String& sql, const std::vector<TBackendParam>*) {
            TScriptedBatch b;
            b.Results.push_back(sql.rfind(u"SELECT", 0) == 0 ? rows : Count(changed));
            return b;
        };
        const bool keyed = c.Keyed;
        f.Server->OnCatalog = [keyed](TCatalogQuery q, const TCatalogArgs& args) {
            TScriptedBatch b;
            TScriptedResult keys;
            keys.Columns = {Col(u"TABLE_CAT", TBackendType::WString), Col(u"TABLE_SCHEM", TBackendType::WString),
                            Col(u"TABLE_NAME", TBackendType::WString), Col(u"COLUMN_NAME", TBackendType::WString)};
            EXPECT_EQ(q, TCatalogQuery::PrimaryKeys);
            EXPECT_EQ(args.Schema.value_or(u""), u"dbo");
            EXPECT_EQ(args.Name.value_or(u""), u"Items");
            if (keyed)
                keys.Rows.push_back({TBackendValue{}, String(u"dbo"), String(u"Items"), String(u"ID")});
            b.Results.push_back(keys);
            return b;
        };
        ComPtr<ICommandText> cmd = f.Command(u"SELECT ID, Name, Price, Price * 2 AS Total FROM Items");
        ASSERT_EQ(SetProps(cmd.As<ICommandProperties>().Get(), DBPROPSET_ROWSET,
                           {{DBPROP_IRowsetUpdate, true, true}, {DBPROP_SERVERCURSOR, true}}),
                  S_OK);
        ComPtr<IRowsetUpdate> upd;
        ASSERT_EQ(cmd->Execute(nullptr, IID_IRowsetUpdate, nullptr, nullptr, reinterpret_cast<IUnknown**>(upd.Put())),
                  S_OK);
        ComPtr<IRowset> rs = upd.As<IRowset>();
        struct {
            DBSTATUS NameStatus;
            DBLENGTH NameLength;
            OLECHAR Name[8];
            DBSTATUS TotalStatus;
            double Total;
        } buf{DBSTATUS_S_OK, 6, u"Bolt", DBSTATUS_S_OK, 1};
        DBBINDING b[2] = {};
        b[0] = {2, offsetof(decltype(buf), Name), offsetof(decltype(buf), NameLength), offsetof(decltype(buf), NameStatus),
                nullptr, nullptr, nullptr, DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS, 0, 0, 16, 0, DBTYPE_WSTR, 0, 0};
        b[1] = {4, offsetof(decltype(buf), Total), 0, offsetof(decltype(buf), TotalStatus), nullptr, nullptr, nullptr,
                DBPART_VALUE | DBPART_STATUS, 0, 0, 8, 0, DBTYPE_R8, 0, 0};
        HACCESSOR h = 0;
        ASSERT_EQ(rs.As<IAccessor>()->CreateAccessor(DBACCESSOR_ROWDATA, 2, b, sizeof buf, &h, nullptr), S_OK);
        DBCOUNTITEM got = 0;
        HROW row = 0;
        HROW* prow = &row;
        ASSERT_EQ(rs->GetNextRows(DB_NULL_HCHAPTER, 0, 1, &got, &prow), S_OK);
        // The computed column cannot be written; the name is.
        EXPECT_EQ(upd->SetData(row, h, &buf), DB_S_ERRORSOCCURRED);
        EXPECT_EQ(buf.TotalStatus, DBSTATUS_E_PERMISSIONDENIED);
        DBROWSTATUS* statuses = nullptr;
        EXPECT_EQ(upd->Update(DB_NULL_HCHAPTER, 1, &row, nullptr, nullptr, &statuses), c.Result) << &c - cases;
        EXPECT_EQ(statuses[0], c.Status) << &c - cases;
        CoTaskMemFree(statuses);
        EXPECT_EQ(f.Server->GetLog().back(), c.Statement) << &c - cases;
        rs->ReleaseRows(1, &row, nullptr, nullptr, nullptr);
    }
}

// Several parameter sets: the statement runs once per set, in order; each
// set gets its own output values, the counts add up, and the row sets of
// every set come one after another.
TEST(ProviderScripted, SeveralParameterSets)
{
    TFixture f;
    auto withRows = std::make_shared<bool>(false);
    f.Server->OnExecute = [withRows](const String&, const std::vector<TBackendParam>* params) {
        TScriptedBatch b;
        const Int64 in = std::get<Int64>((*params)[0].Value);
        b.Results = {Count(1)};
        if (*withRows)
            b.Results.insert(b.Results.begin(), ScriptedRows({in}));
        b.OutputValues = {TBackendValue{in * 10}};
        return b;
    };
    struct TSet {
        DBSTATUS InStatus, OutStatus;
        LONG In, Out;
    } sets[3] = {{0, 0, 1, 0}, {0, 0, 2, 0}, {0, 0, 3, 0}};
    DBBINDING b[2] = {};
    b[0] = {1, offsetof(TSet, In), 0, offsetof(TSet, InStatus), nullptr, nullptr, nullptr,
            DBPART_VALUE | DBPART_STATUS, 0, DBPARAMIO_INPUT, 4, 0, DBTYPE_I4, 0, 0};
    b[1] = {2, offsetof(TSet, Out), 0, offsetof(TSet, OutStatus), nullptr, nullptr, nullptr,
            DBPART_VALUE | DBPART_STATUS, 0, DBPARAMIO_OUTPUT, 4, 0, DBTYPE_I4, 0, 0};
    ComPtr<ICommandText> cmd = f.Command(u"{CALL Twice (?, ?)}");
    HACCESSOR h = 0;
    ComPtr<IAccessor> acc = cmd.As<IAccessor>();
    ASSERT_EQ(acc->CreateAccessor(DBACCESSOR_PARAMETERDATA, 2, b, 0, &h, nullptr), S_OK);
    DBPARAMS params{sets, 3, h};
    // The sets' places are found through the accessor's row size.
    EXPECT_EQ(cmd->Execute(nullptr, IID_NULL, &params, nullptr, nullptr), E_INVALIDARG);
    acc->ReleaseAccessor(h, nullptr);
    ASSERT_EQ(acc->CreateAccessor(DBACCESSOR_PARAMETERDATA, 2, b, sizeof(TSet), &h, nullptr), S_OK);
    params.hAccessor = h;

    DBROWCOUNT affected = 0;
    ASSERT_EQ(cmd->Execute(nullptr, IID_NULL, &params, &affected, nullptr), S_OK);
    EXPECT_EQ(affected, 3);
    const std::vector<String> log = f.Server->GetLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), u"{CALL Twice (?, ?)}"), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(sets[i].Out, sets[i].In * 10);

    for (TSet& s : sets)
        s.Out = 0;
    *withRows = true;
    ComPtr<IMultipleResults> results;
    ASSERT_EQ(cmd->Execute(nullptr, IID_IMultipleResults, &params, nullptr, reinterpret_cast<IUnknown**>(results.Put())),
              S_OK);
    std::vector<String> seen;
    HRESULT hr;
    ComPtr<IUnknown> rs;
    while ((hr = results->GetResult(nullptr, 0, IID_IRowset, &affected, rs.Put())) == S_OK) {
        if (rs)
            seen.push_back(ReadAll(rs.Get())[0][0]);
        else
            seen.push_back(u"count " + IntToStr(Integer(affected)));
        rs.Reset();
    }
    EXPECT_EQ(hr, DB_S_NORESULT);
    EXPECT_EQ(seen, (std::vector<String>{u"1", u"count 1", u"2", u"count 1", u"3", u"count 1"}));
    EXPECT_EQ(sets[2].Out, 30);
}

namespace {

// A consumer's stream that keeps what is written to it.
class TSinkStream final : public TComObject<ISequentialStream> {
public:
    std::string Bytes;
    HRESULT Read(void*, ULONG, ULONG* pcbRead) override
    {
        if (pcbRead)
            *pcbRead = 0;
        return S_FALSE;
    }
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override
    {
        Bytes.append(static_cast<const char*>(pv), cb);
        if (pcbWritten)
            *pcbWritten = cb;
        return S_OK;
    }
};

}  // namespace

// With an output stream set (DBPROPSET_STREAM) the results are written into
// it as text in the encoding asked for, the XML that comes cut into rows
// joined again.
TEST(ProviderScripted, OutputStreamTakesTheResults)
{
    struct Case {
        const char16_t* Encoding;  // nullptr: not set
        HRESULT SetResult;
        std::string Bytes;
    } cases[] = {
        {nullptr, S_OK, "<a n=\"\xC3\xA9\"/><b/>"},
        {u"UTF-8", S_OK, "<a n=\"\xC3\xA9\"/><b/>"},
        {u"windows-1252", S_OK, "<a n=\"\xE9\"/><b/>"},
        {u"Unicode", S_OK, std::string("<\0a\0 \0n\0=\0\"\0\xE9\0\"\0/\0>\0<\0b\0/\0>\0", 28)},
        {u"klingon", DB_S_ERRORSOCCURRED, "<a n=\"\xC3\xA9\"/><b/>"},  // optional: UTF-8 stays
    };
    for (const Case& c : cases) {
        TFixture f;
        TScriptedResult xml;
        xml.Columns = {Col(u"XML_F52E2B61-18A1-11d1-B105-00805F49916B", TBackendType::WString)};
        xml.Rows = {{String(u"<a n=\"\u00e9\"/>")}, {String(u"<b/>")}};
        TScriptedBatch batch;
        batch.Results = {xml};
        f.Script(batch);
        ComPtr<ICommandText> cmd = f.Command(u"SELECT * FROM T FOR XML AUTO");
        ComPtr<TSinkStream> sink = MakeComObject<TSinkStream, TSinkStream>();
        std::vector<DBPROP> p(c.Encoding ? 2 : 1);
        p[0].dwPropertyID = DBPROP_OUTPUTSTREAM;
        p[0].dwOptions = DBPROPOPTIONS_REQUIRED;
        p[0].vValue.vt = VT_UNKNOWN;
        p[0].vValue.punkVal = sink.Get();
        if (c.Encoding) {
            p[1].dwPropertyID = DBPROP_OUTPUTENCODING;
            p[1].dwOptions = DBPROPOPTIONS_OPTIONAL;
            p[1].vValue.vt = VT_BSTR;
            p[1].vValue.bstrVal = SysAllocString(StringView(c.Encoding));
        }
        DBPROPSET set{p.data(), static_cast<ULONG>(p.size()), DBPROPSET_STREAM};
        EXPECT_EQ(cmd.As<ICommandProperties>()->SetProperties(1, &set), c.SetResult) << &c - cases;
        if (c.Encoding)
            VariantClear(&p[1].vValue);
        ComPtr<IUnknown> none;
        EXPECT_EQ(cmd->Execute(nullptr, IID_ISequentialStream, nullptr, nullptr, none.Put()), S_OK);
        EXPECT_FALSE(none);
        EXPECT_EQ(sink->Bytes, c.Bytes) << &c - cases;
    }
}

// On SQL Server a table-valued parameter's rows fill a table variable
// declared ahead of the statement; a call escape becomes an EXEC, and the
// output values still reach their own markers.
TEST(ProviderScripted, TableValuedParameterOnSqlServer)
{
    TFixture f;
    TScriptedResult type;
    TBackendColumn id = Col(u"ID", TBackendType::Int32);
    id.AutoIncrement = true;
    type.Columns = {id, Col(u"Name", TBackendType::WString), Col(u"Qty", TBackendType::Int32)};
    f.Server->OnExecute = [type](const String& sql, const std::vector<TBackendParam>* params) {
        TScriptedBatch b;
        if (sql == u"DECLARE @t dbo.ItemList; SELECT * FROM @t") {
            b.Results = {type};
        } else {
            EXPECT_EQ(params->size(), 6u);  // two rows of two, the return value, the output
            b.Results = {Count(2)};
            b.OutputValues = {TBackendValue{Int64(0)}, TBackendValue{Int64(8)}};
        }
        return b;
    };
    ComPtr<IRowsetChange> change;
    ASSERT_NO_FATAL_FAILURE(InsertItemListRows(f.Session.Get(), change, {5, 3}));

    ComPtr<ICommandText> cmd = f.Command(u"{? = CALL dbo.AddItems (?, ?)}");
    ASSERT_EQ(SetTableDefaultColumns(cmd.Get(), 2, {1}), S_OK);  // the identity column
    struct {
        DBSTATUS RetStatus;
        LONG Ret;
        DBSTATUS TableStatus;
        IUnknown* Table;
        DBSTATUS OutStatus;
        LONG Out;
    } buf{0, -1, DBSTATUS_S_OK, change.Get(), 0, -1};
    change->AddRef();  // the provider's to release
    DBOBJECT object{0, IID_IRowset};
    DBBINDING b[3] = {};
    b[0] = {1, offsetof(decltype(buf), Ret), 0, offsetof(decltype(buf), RetStatus), nullptr, nullptr, nullptr,
            DBPART_VALUE | DBPART_STATUS, 0, DBPARAMIO_OUTPUT, 4, 0, DBTYPE_I4, 0, 0};
    b[1] = {2, offsetof(decltype(buf), Table), 0, offsetof(decltype(buf), TableStatus), nullptr, &object, nullptr,
            DBPART_VALUE | DBPART_STATUS, 0, DBPARAMIO_INPUT, sizeof(IUnknown*), 0, DBTYPE_TABLE, 0, 0};
    b[2] = {3, offsetof(decltype(buf), Out), 0, offsetof(decltype(buf), OutStatus), nullptr, nullptr, nullptr,
            DBPART_VALUE | DBPART_STATUS, 0, DBPARAMIO_OUTPUT, 4, 0, DBTYPE_I4, 0, 0};
    HACCESSOR h = 0;
    ASSERT_EQ(cmd.As<IAccessor>()->CreateAccessor(DBACCESSOR_PARAMETERDATA, 3, b, sizeof buf, &h, nullptr), S_OK);
    DBPARAMS params{&buf, 1, h};
    DBROWCOUNT affected = 0;
    ASSERT_EQ(cmd->Execute(nullptr, IID_NULL, &params, &affected, nullptr), S_OK);
    EXPECT_EQ(f.Server->GetLog().back(), u"DECLARE @tvp2 dbo.ItemList; INSERT INTO @tvp2 ([Name], [Qty]) VALUES (?, ?), "
                                         u"(?, ?); EXEC ? = dbo.AddItems @tvp2, ? OUTPUT");
    EXPECT_EQ(affected, 2);
    EXPECT_EQ(buf.Ret, 0);
    EXPECT_EQ(buf.Out, 8);
}
