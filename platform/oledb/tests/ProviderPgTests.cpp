// The call sequence of the SQL Server layer against the private PostgreSQL
// server: create by class id, properties, initialize, session, command
// text, prepare, parameter information, accessors, a batch with two row
// sets and a count, a procedure with input, output and return value, its
// parameter schema row set, transactions, a key violation's server record,
// a cancel from another thread and a time-out.
#include "PgTestServer.h"
#include "ProviderTestSupport.h"

#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <atomic>
#include <thread>

using namespace ProviderTest;

namespace {

struct TConnection {
    ComPtr<IDBInitialize> DataSource;
    ComPtr<IDBCreateCommand> Session;
};

TConnection ProviderPgOpen(TPgCluster* cluster, const String& catalog)
{
    RegisterOleDbProvider();
    TConnection c;
    EXPECT_EQ(CoCreateInstance(CLSID_SQLNCLI11, nullptr, CLSCTX_INPROC_SERVER, IID_IDBInitialize,
                               c.DataSource.PutVoid()),
              S_OK);
    ComPtr<IDBProperties> props = c.DataSource.As<IDBProperties>();
    EXPECT_EQ(SetProps(props.Get(), DBPROPSET_DBINIT,
                       {{DBPROP_INIT_PROVIDERSTRING, cluster->GetOdbcConnectionString(), true},
                        {DBPROP_INIT_CATALOG, catalog},
                        {DBPROP_INIT_TIMEOUT, 15, true},
                        {DBPROP_AUTH_USERID, String(u"sa")},
                        {DBPROP_INIT_PROMPT, Variant(short(DBPROMPT_NOPROMPT))},
                        {DBPROP_INIT_HWND, 0, true}}),
              S_OK);
    EXPECT_EQ(c.DataSource->Initialize(), S_OK);
    ComPtr<IDBCreateSession> factory = c.DataSource.As<IDBCreateSession>();
    EXPECT_EQ(factory->CreateSession(nullptr, IID_IDBCreateCommand, reinterpret_cast<IUnknown**>(c.Session.Put())),
              S_OK);
    return c;
}

ComPtr<ICommandText> Command(const TConnection& c, const String& sql)
{
    ComPtr<ICommandText> cmd;
    EXPECT_EQ(c.Session->CreateCommand(nullptr, IID_ICommandText, reinterpret_cast<IUnknown**>(cmd.Put())), S_OK);
    EXPECT_EQ(cmd->SetCommandText(DBGUID_DEFAULT, sql.c_str()), S_OK);
    return cmd;
}

HRESULT Exec(const TConnection& c, const String& sql)
{
    DBROWCOUNT n = 0;
    return Command(c, sql)->Execute(nullptr, IID_NULL, nullptr, &n, nullptr);
}

std::vector<std::vector<String>> Query(const TConnection& c, const String& sql)
{
    ComPtr<IUnknown> rs;
    HRESULT hr = Command(c, sql)->Execute(nullptr, IID_IRowset, nullptr, nullptr, rs.Put());
    EXPECT_EQ(hr, S_OK) << StringToUTF8(sql);
    return rs ? ReadAll(rs.Get()) : std::vector<std::vector<String>>{};
}

}  // namespace

TEST(ProviderPg, DataSourceAndSession)
{
    KVX_REQUIRE_PG(cluster);
    TConnection c = ProviderPgOpen(cluster, u"acc");
    HRESULT hr;
    std::vector<Variant> info = GetProps(c.DataSource.As<IDBProperties>().Get(), DBPROPSET_DATASOURCEINFO,
                                         {DBPROP_DBMSNAME, DBPROP_DBMSVER, DBPROP_PROVIDERVER}, &hr);
    EXPECT_EQ(hr, S_OK);
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info[0].AsString(), u"PostgreSQL");
    EXPECT_FALSE(info[1].AsString().empty());
    EXPECT_EQ(info[2].AsString().substr(0, 3), u"11.");
    EXPECT_EQ(GetProps(c.DataSource.As<IDBProperties>().Get(), DBPROPSET_DATASOURCE, {DBPROP_CURRENTCATALOG})[0]
                  .AsString(),
              u"acc");

    // What this platform cannot serve says so.
    EXPECT_FALSE(c.Session.As<ITransactionJoin>());
    EXPECT_FALSE(c.DataSource.As<IDBDataSourceAdmin>());
    EXPECT_TRUE(c.Session.As<ITransactionLocal>() && c.Session.As<IDBSchemaRowset>() &&
                c.Session.As<ISessionProperties>() && c.Session.As<IOpenRowset>());
}

TEST(ProviderPg, BatchPrepareParametersAndAccessors)
{
    KVX_REQUIRE_PG(cluster);
    TConnection c = ProviderPgOpen(cluster, u"acc");
    ASSERT_EQ(Exec(c, u"CREATE SCHEMA IF NOT EXISTS acc; DROP TABLE IF EXISTS Items;"
                      u"CREATE TABLE Items (ID INT PRIMARY KEY, Name VARCHAR(20), Price FLOAT, Made DateTime)"),
              S_OK);

    // Parameters: the types told with SetParameterInfo, values through an
    // accessor.
    ComPtr<ICommandText> ins = Command(c, u"INSERT INTO Items VALUES (?, ?, ?, ?)");
    ComPtr<ICommandWithParameters> withParams = ins.As<ICommandWithParameters>();
    DB_UPARAMS ordinals[] = {1, 2, 3, 4};
    OLECHAR tInt[] = u"int", tVar[] = u"varchar(20)", tFloat[] = u"float", tDate[] = u"datetime";
    DBPARAMBINDINFO bind[4] = {{tInt, nullptr, 4, DBPARAMFLAGS_ISINPUT, 10, 0},
                               {tVar, nullptr, 20, DBPARAMFLAGS_ISINPUT, 0, 0},
                               {tFloat, nullptr, 8, DBPARAMFLAGS_ISINPUT, 15, 0},
                               {tDate, nullptr, 16, DBPARAMFLAGS_ISINPUT, 23, 3}};
    ASSERT_EQ(withParams->SetParameterInfo(4, ordinals, bind), S_OK);
    ASSERT_EQ(ins.As<ICommandPrepare>()->Prepare(1), S_OK);
    DB_UPARAMS count = 0;
    DBPARAMINFO* pinfo = nullptr;
    OLECHAR* names = nullptr;
    ASSERT_EQ(withParams->GetParameterInfo(&count, &pinfo, &names), S_OK);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(pinfo[1].wType, DBTYPE_STR);
    EXPECT_EQ(pinfo[3].wType, DBTYPE_DBTIMESTAMP);
    CoTaskMemFree(pinfo);
    CoTaskMemFree(names);

    struct TParams {
        DBSTATUS S1; DBLENGTH L1; Integer Id;
        DBSTATUS S2; DBLENGTH L2; Char Name[21];
        DBSTATUS S3; DBLENGTH L3; double Price;
        DBSTATUS S4; DBLENGTH L4; DBTIMESTAMP Made;
    } data{};
    auto binding = [](DBORDINAL ord, std::size_t st, std::size_t len, std::size_t val, DBTYPE type, DBLENGTH max) {
        DBBINDING b{};
        b.iOrdinal = ord;
        b.obStatus = st;
        b.obLength = len;
        b.obValue = val;
        b.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
        b.eParamIO = DBPARAMIO_INPUT;
        b.cbMaxLen = max;
        b.wType = type;
        return b;
    };
    DBBINDING pb[4] = {binding(1, offsetof(TParams, S1), offsetof(TParams, L1), offsetof(TParams, Id), DBTYPE_I4, 4),
                       binding(2, offsetof(TParams, S2), offsetof(TParams, L2), offsetof(TParams, Name), DBTYPE_WSTR, 42),
                       binding(3, offsetof(TParams, S3), offsetof(TParams, L3), offsetof(TParams, Price), DBTYPE_R8, 8),
                       binding(4, offsetof(TParams, S4), offsetof(TParams, L4), offsetof(TParams, Made),
                               DBTYPE_DBTIMESTAMP, sizeof(DBTIMESTAMP))};
    HACCESSOR h = 0;
    ASSERT_EQ(ins.As<IAccessor>()->CreateAccessor(DBACCESSOR_PARAMETERDATA, 4, pb, sizeof data, &h, nullptr), S_OK);
    const char16_t* itemNames[] = {u"Bolt", u"Nüt", u"Washer"};
    for (int i = 0; i < 3; ++i) {
        data.Id = i + 1;
        std::char_traits<Char>::copy(data.Name, itemNames[i], std::char_traits<Char>::length(itemNames[i]) + 1);
        data.L2 = std::char_traits<Char>::length(itemNames[i]) * 2;
        data.Price = 0.25 * (i + 1);
        data.Made = DBTIMESTAMP{2026, 12, USHORT(10 + i), 8, 30, 0, 500000000};
        data.S4 = i == 2 ? DBSTATUS_S_ISNULL : DBSTATUS_S_OK;
        DBPARAMS params{&data, 1, h};
        DBROWCOUNT affected = 0;
        ASSERT_EQ(ins->Execute(nullptr, IID_NULL, &params, &affected, nullptr), S_OK);
        EXPECT_EQ(affected, 1);
    }

    // A batch with a count and two row sets, one result at a time.
    ComPtr<ICommandText> batch = Command(c, u"UPDATE Items SET Price = Price * 2 WHERE ID < 3;"
                                            u"SELECT ID, Name, Price, Made FROM Items ORDER BY ID;"
                                            u"SELECT COUNT(*) AS N FROM Items");
    ComPtr<IMultipleResults> results;
    ASSERT_EQ(batch->Execute(nullptr, IID_IMultipleResults, nullptr, nullptr,
                             reinterpret_cast<IUnknown**>(results.Put())),
              S_OK);
    DBROWCOUNT affected = 0;
    ComPtr<IUnknown> rs;
    ASSERT_EQ(results->GetResult(nullptr, DBRESULTFLAG_DEFAULT, IID_IRowset, &affected, rs.Put()), S_OK);
    EXPECT_FALSE(rs);
    EXPECT_EQ(affected, 2);
    ASSERT_EQ(results->GetResult(nullptr, DBRESULTFLAG_DEFAULT, IID_IRowset, &affected, rs.Put()), S_OK);
    ASSERT_TRUE(rs);
    ComPtr<IUnknown> again;
    EXPECT_EQ(results->GetResult(nullptr, DBRESULTFLAG_DEFAULT, IID_IRowset, &affected, again.Put()), DB_E_OBJECTOPEN);

    // Typed accessor on the first row set.
    {
        struct TRow {
            DBSTATUS S1; Integer Id;
            DBSTATUS S2; DBLENGTH L2; Char Name[21];
            DBSTATUS S3; double Price;
            DBSTATUS S4; DBTIMESTAMP Made;
        };
        DBBINDING rb[4] = {};
        rb[0] = {1, offsetof(TRow, Id), 0, offsetof(TRow, S1), nullptr, nullptr, nullptr, DBPART_VALUE | DBPART_STATUS,
                 0, 0, 4, 0, DBTYPE_I4, 0, 0};
        rb[1] = {2, offsetof(TRow, Name), offsetof(TRow, L2), offsetof(TRow, S2), nullptr, nullptr, nullptr,
                 DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS, 0, 0, sizeof(TRow::Name), 0, DBTYPE_WSTR, 0, 0};
        rb[2] = {3, offsetof(TRow, Price), 0, offsetof(TRow, S3), nullptr, nullptr, nullptr,
                 DBPART_VALUE | DBPART_STATUS, 0, 0, 8, 0, DBTYPE_R8, 0, 0};
        rb[3] = {4, offsetof(TRow, Made), 0, offsetof(TRow, S4), nullptr, nullptr, nullptr,
                 DBPART_VALUE | DBPART_STATUS, 0, 0, sizeof(DBTIMESTAMP), 0, DBTYPE_DBTIMESTAMP, 0, 0};
        ComPtr<IRowset> rowset = rs.As<IRowset>();
        HACCESSOR rh = 0;
        ASSERT_EQ(rowset.As<IAccessor>()->CreateAccessor(DBACCESSOR_ROWDATA, 4, rb, sizeof(TRow), &rh, nullptr), S_OK);
        HROW rows[5];
        HROW* prows = rows;
        DBCOUNTITEM got = 0;
        EXPECT_EQ(rowset->GetNextRows(DB_NULL_HCHAPTER, 0, 5, &got, &prows), DB_S_ENDOFROWSET);
        ASSERT_EQ(got, 3u);
        TRow row{};
        ASSERT_EQ(rowset->GetData(rows[1], rh, &row), S_OK);
        EXPECT_EQ(row.Id, 2);
        EXPECT_EQ(String(row.Name), u"Nüt");
        EXPECT_EQ(row.L2, 6u);
        EXPECT_EQ(row.Price, 1.0);
        EXPECT_EQ(row.Made.day, 11);
        EXPECT_EQ(row.Made.fraction, 500000000u);
        ASSERT_EQ(rowset->GetData(rows[2], rh, &row), S_OK);
        EXPECT_EQ(row.S4, DBSTATUS_S_ISNULL);
        EXPECT_EQ(rowset->ReleaseRows(3, rows, nullptr, nullptr, nullptr), S_OK);

        // Column descriptions, and the columns row set with base names.
        DBORDINAL n = 0;
        DBCOLUMNINFO* cols = nullptr;
        OLECHAR* strings = nullptr;
        ASSERT_EQ(rowset.As<IColumnsInfo>()->GetColumnInfo(&n, &cols, &strings), S_OK);
        ASSERT_EQ(n, 4u);
        EXPECT_EQ(String(cols[1].pwszName), u"name");  // folded, as the field lookup expects
        EXPECT_EQ(cols[0].wType, DBTYPE_I4);
        EXPECT_EQ(cols[3].wType, DBTYPE_DBTIMESTAMP);
        CoTaskMemFree(cols);
        CoTaskMemFree(strings);
        ComPtr<IUnknown> colRowset;
        ASSERT_EQ(rowset.As<IColumnsRowset>()->GetColumnsRowset(nullptr, 0, nullptr, IID_IRowset, 0, nullptr,
                                                                 colRowset.Put()),
                  S_OK);
        auto described = ReadAll(colRowset.Get());
        ASSERT_EQ(described.size(), 4u);
        EXPECT_EQ(described[1][3], u"name");    // DBCOLUMN_NAME
        EXPECT_EQ(described[1][14], u"items");  // DBCOLUMN_BASETABLENAME
        EXPECT_EQ(described[1][12], u"name");   // DBCOLUMN_BASECOLUMNNAME
    }
    rs.Reset();
    ASSERT_EQ(results->GetResult(nullptr, DBRESULTFLAG_DEFAULT, IID_IRowset, &affected, rs.Put()), S_OK);
    EXPECT_EQ(ReadAll(rs.Get()), (std::vector<std::vector<String>>{{u"3"}}));
    rs.Reset();
    EXPECT_EQ(results->GetResult(nullptr, DBRESULTFLAG_DEFAULT, IID_IRowset, &affected, rs.Put()), DB_S_NORESULT);
}

TEST(ProviderPg, ProcedureWithOutputsAndReturnValue)
{
    KVX_REQUIRE_PG(cluster);
    TConnection c = ProviderPgOpen(cluster, u"acc");
    ASSERT_EQ(Exec(c, u"CREATE SCHEMA IF NOT EXISTS acc;"
                      u"CREATE OR REPLACE FUNCTION acc.AddMul(OUT return_value int, a int, INOUT b int, OUT c int) "
                      u"AS $$ SELECT 7, a + b, a * b $$ LANGUAGE sql"),
              S_OK);

    // The parameter schema row set starts with the return value.
    ComPtr<IDBSchemaRowset> schema = c.Session.As<IDBSchemaRowset>();
    VARIANT r[3];
    for (VARIANT& v : r)
        VariantInit(&v);
    r[2].vt = VT_BSTR;
    r[2].bstrVal = SysAllocString(StringView(u"AddMul"));
    ComPtr<IUnknown> rs;
    ASSERT_EQ(schema->GetRowset(nullptr, DBSCHEMA_PROCEDURE_PARAMETERS, 3, r, IID_IRowset, 0, nullptr, rs.Put()), S_OK);
    VariantClear(&r[2]);
    auto rows = ReadAll(rs.Get());
    ASSERT_EQ(rows.size(), 4u);
    std::vector<String> names, kinds;
    for (const auto& row : rows) {
        names.push_back(row[3]);
        kinds.push_back(row[5]);
    }
    EXPECT_EQ(names, (std::vector<String>{u"@RETURN_VALUE", u"@a", u"@b", u"@c"}));
    EXPECT_EQ(kinds, (std::vector<String>{u"4", u"1", u"2", u"3"}));

    // The call: input, in/out, output and the return value, written into
    // the consumer's buffer after the last result.
    ComPtr<ICommandText> call = Command(c, u"{? = CALL AddMul (?, ?, ?)}");
    ASSERT_EQ(call.As<ICommandPrepare>()->Prepare(0), S_OK);
    DB_UPARAMS count = 0;
    DBPARAMINFO* pinfo = nullptr;
    OLECHAR* names2 = nullptr;
    ASSERT_EQ(call.As<ICommandWithParameters>()->GetParameterInfo(&count, &pinfo, &names2), S_OK);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(String(pinfo[0].pwszName), u"@RETURN_VALUE");
    EXPECT_EQ(pinfo[2].dwFlags & 3, DBPARAMFLAGS_ISINPUT | DBPARAMFLAGS_ISOUTPUT);
    CoTaskMemFree(pinfo);
    CoTaskMemFree(names2);

    struct TBuf {
        DBSTATUS S[4];
        Integer V[4];
    } buf{};
    DBBINDING b[4] = {};
    const DBPARAMIO io[4] = {DBPARAMIO_OUTPUT, DBPARAMIO_INPUT, DBPARAMIO_INPUT | DBPARAMIO_OUTPUT, DBPARAMIO_OUTPUT};
    for (int i = 0; i < 4; ++i) {
        b[i].iOrdinal = i + 1;
        b[i].obStatus = offsetof(TBuf, S) + i * sizeof(DBSTATUS);
        b[i].obValue = offsetof(TBuf, V) + i * sizeof(Integer);
        b[i].dwPart = DBPART_VALUE | DBPART_STATUS;
        b[i].eParamIO = io[i];
        b[i].cbMaxLen = 4;
        b[i].wType = DBTYPE_I4;
    }
    HACCESSOR h = 0;
    ASSERT_EQ(call.As<IAccessor>()->CreateAccessor(DBACCESSOR_PARAMETERDATA, 4, b, sizeof buf, &h, nullptr), S_OK);
    buf.V[1] = 6;
    buf.V[2] = 7;
    DBPARAMS params{&buf, 1, h};
    ComPtr<IMultipleResults> results;
    ASSERT_EQ(call->Execute(nullptr, IID_IMultipleResults, &params, nullptr, reinterpret_cast<IUnknown**>(results.Put())),
              S_OK);
    EXPECT_EQ(buf.S[0], DBSTATUS_S_OK);
    EXPECT_EQ(buf.V[0], 0);  // not before the results are done
    DBROWCOUNT affected;
    ComPtr<IUnknown> none;
    HRESULT hr;
    while ((hr = results->GetResult(nullptr, 0, IID_IRowset, &affected, none.Put())) == S_OK)
        none.Reset();
    EXPECT_EQ(hr, DB_S_NORESULT);
    EXPECT_EQ(buf.V[0], 7);
    EXPECT_EQ(buf.V[2], 13);
    EXPECT_EQ(buf.V[3], 42);
    EXPECT_EQ(buf.S[3], DBSTATUS_S_OK);

    // Without a result object the values are there when Execute returns.
    results.Reset();
    buf = TBuf{};
    buf.V[1] = 2;
    buf.V[2] = 3;
    ASSERT_EQ(call->Execute(nullptr, IID_NULL, &params, nullptr, nullptr), S_OK);
    EXPECT_EQ(buf.V[0], 7);
    EXPECT_EQ(buf.V[2], 5);
    EXPECT_EQ(buf.V[3], 6);
}

TEST(ProviderPg, TransactionsAndServerErrors)
{
    KVX_REQUIRE_PG(cluster);
    TConnection c = ProviderPgOpen(cluster, u"acc");
    TConnection other = ProviderPgOpen(cluster, u"acc");
    ASSERT_EQ(Exec(c, u"CREATE SCHEMA IF NOT EXISTS acc; DROP TABLE IF EXISTS Tx; CREATE TABLE Tx (ID INT PRIMARY KEY)"),
              S_OK);
    ComPtr<ITransactionLocal> tx = c.Session.As<ITransactionLocal>();
    ASSERT_EQ(tx->StartTransaction(ISOLATIONLEVEL_READCOMMITTED, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(tx->StartTransaction(ISOLATIONLEVEL_READCOMMITTED, 0, nullptr, nullptr), XACT_E_XTIONEXISTS);
    ASSERT_EQ(Exec(c, u"INSERT INTO Tx VALUES (1)"), S_OK);
    EXPECT_EQ(Query(other, u"SELECT COUNT(*) FROM Tx"), (std::vector<std::vector<String>>{{u"0"}}));
    ASSERT_EQ(tx->Commit(FALSE, 0, 0), S_OK);
    EXPECT_EQ(Query(other, u"SELECT COUNT(*) FROM Tx"), (std::vector<std::vector<String>>{{u"1"}}));

    ASSERT_EQ(tx->StartTransaction(ISOLATIONLEVEL_READCOMMITTED, 0, nullptr, nullptr), S_OK);
    ASSERT_EQ(Exec(c, u"INSERT INTO Tx VALUES (2)"), S_OK);
    // A key violation: the server's number and text in the error record;
    // the transaction stays usable.
    EXPECT_EQ(Exec(c, u"INSERT INTO Tx VALUES (1)"), DB_E_INTEGRITYVIOLATION);
    auto [native, text] = TakeServerError();
    EXPECT_EQ(native, 2627);
    EXPECT_EQ(text.rfind(u"duplicate key value violates unique constraint", 0), 0u) << StringToUTF8(text);
    ASSERT_EQ(Exec(c, u"INSERT INTO Tx VALUES (3)"), S_OK);
    ASSERT_EQ(tx->Abort(nullptr, FALSE, FALSE), S_OK);
    EXPECT_EQ(tx->Commit(FALSE, 0, 0), XACT_E_NOTRANSACTION);
    EXPECT_EQ(Query(other, u"SELECT COUNT(*) FROM Tx"), (std::vector<std::vector<String>>{{u"1"}}));

    EXPECT_EQ(Exec(c, u"SELECT * FROM NoSuchTable"), DB_E_ERRORSINCOMMAND);
    EXPECT_EQ(TakeServerError().first, 208);
}

TEST(ProviderPg, CancelFromAnotherThreadAndTimeOut)
{
    KVX_REQUIRE_PG(cluster);
    TConnection c = ProviderPgOpen(cluster, u"acc");
    TConnection watcher = ProviderPgOpen(cluster, u"acc");
    const String pid = Query(c, u"SELECT @@SPID")[0][0];

    ComPtr<ICommandText> slow = Command(c, u"SELECT pg_sleep(60)");
    std::thread canceller([&] {
        for (int step = 0; step < 24000; ++step) {
            auto rows = Query(watcher, u"SELECT COUNT(*) FROM pg_stat_activity WHERE pid = " + pid +
                                           u" AND state = 'active' AND query LIKE '%pg_sleep%'");
            if (!rows.empty() && rows[0][0] != u"0")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        slow->Cancel();
    });
    ComPtr<IUnknown> rs;
    EXPECT_EQ(slow->Execute(nullptr, IID_IRowset, nullptr, nullptr, rs.Put()), DB_E_CANCELED);
    canceller.join();

    // The command time-out answers 0x80040E31.
    ComPtr<ICommandText> timed = Command(c, u"SELECT pg_sleep(30)");
    ASSERT_EQ(SetProps(timed.As<ICommandProperties>().Get(), DBPROPSET_ROWSET,
                       {{DBPROP_COMMANDTIMEOUT, 1, true}}),
              S_OK);
    EXPECT_EQ(timed->Execute(nullptr, IID_IRowset, nullptr, nullptr, rs.Put()), MakeHResult(0x80040E31));
    EXPECT_EQ(Query(c, u"SELECT 1"), (std::vector<std::vector<String>>{{u"1"}}));
}

TEST(ProviderPg, LockTablesOfTwoSessions)
{
    KVX_REQUIRE_PG(cluster);
    TConnection a = ProviderPgOpen(cluster, u"ZNT");
    TConnection b = ProviderPgOpen(cluster, u"ZNT");
    const String table = u"[tempdb].[dbo].[##LOCK-ZNT.PawnImportStaging.Key42]";
    const String create = u"CREATE TABLE " + table +
                          u"(  DatabaseName VARCHAR(30),  TableName    VARCHAR(100),  UniqueKey    VARCHAR(22),"
                          u"  ComputerName VARCHAR(30),  UserName     VARCHAR(30),  ProgramName  VARCHAR(30),"
                          u"  TimeLocked   DateTime)";
    Exec(a, u"DROP TABLE IF EXISTS tempdb.\"##lock-znt.pawnimportstaging.key42\"");
    ASSERT_EQ(Exec(a, create), S_OK);
    ASSERT_EQ(Exec(a, u"INSERT INTO " + table + u"  (DatabaseName, TableName, UniqueKey, ComputerName, UserName, "
                                                u"ProgramName, TimeLocked) VALUES   ('ZNT', 'PawnImportStaging', "
                                                u"'Key42', 'PC1', 'holder', 'KVXRecordImport', '2026-12-11 10:15:00')"),
              S_OK);
    // Refused while held, with SQL Server's number; the holder is readable.
    EXPECT_EQ(Exec(b, create), DB_E_ERRORSINCOMMAND);
    EXPECT_EQ(TakeServerError().first, 2714);
    auto holder = Query(b, u"SELECT UserName, ProgramName FROM " + table);
    EXPECT_EQ(holder, (std::vector<std::vector<String>>{{u"holder", u"KVXRecordImport"}}));
    // Released on drop.
    ASSERT_EQ(Exec(a, u"DROP TABLE " + table), S_OK);
    ASSERT_EQ(Exec(b, create), S_OK);
    // Released when the holder's connection is killed.
    const String pidB = Query(b, u"SELECT @@SPID")[0][0];
    Query(a, u"SELECT pg_terminate_backend(" + pidB + u")");
    for (int step = 0; step < 24000 && Query(a, u"SELECT COUNT(*) FROM pg_stat_activity WHERE pid = " + pidB)[0][0] != u"0";
         ++step)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Exec(a, create), S_OK);
    EXPECT_EQ(Exec(a, u"DROP TABLE " + table), S_OK);
}

// A prepared command describes its columns without running: a query's
// columns, none for a statement (which does not happen), the server's
// error for a missing table.
TEST(ProviderPg, PreparedCommandDescribesWithoutRunning)
{
    KVX_REQUIRE_PG(cluster);
    TConnection c = ProviderPgOpen(cluster, u"acc");
    ASSERT_EQ(Exec(c, u"CREATE SCHEMA IF NOT EXISTS acc; DROP TABLE IF EXISTS Parts;"
                      u"CREATE TABLE Parts (ID INT PRIMARY KEY, Name VARCHAR(20), Price FLOAT);"
                      u"INSERT INTO Parts VALUES (1, 'Bolt', 0.5)"),
              S_OK);
    struct Case {
        const char16_t* Sql;
        HRESULT Result;
        std::vector<String> Names;
        std::vector<DBTYPE> Types;
    } cases[] = {
        {u"SELECT ID, Name, Price FROM Parts WHERE ID = ?", S_OK, {u"id", u"name", u"price"},
         {DBTYPE_I4, DBTYPE_WSTR, DBTYPE_R8}},
        {u"DELETE FROM Parts", S_OK, {}, {}},
        {u"SELECT * FROM NoSuchTable", DB_E_ERRORSINCOMMAND, {}, {}},
    };
    for (const Case& k : cases) {
        ComPtr<ICommandText> cmd = Command(c, k.Sql);
        ComPtr<IColumnsInfo> info = cmd.As<IColumnsInfo>();
        DBORDINAL n = 0;
        DBCOLUMNINFO* cols = nullptr;
        OLECHAR* strings = nullptr;
        EXPECT_EQ(info->GetColumnInfo(&n, &cols, &strings), DB_E_NOTPREPARED);
        ASSERT_EQ(cmd.As<ICommandPrepare>()->Prepare(1), S_OK);
        EXPECT_EQ(info->GetColumnInfo(&n, &cols, &strings), k.Result) << StringToUTF8(k.Sql);
        if (k.Result != S_OK) {
            EXPECT_EQ(TakeServerError().first, 208);
            continue;
        }
        ASSERT_EQ(n, k.Names.size());
        for (DBORDINAL i = 0; i < n; ++i) {
            EXPECT_EQ(String(cols[i].pwszName), k.Names[i]);
            EXPECT_EQ(cols[i].wType, k.Types[i]);
        }
        CoTaskMemFree(cols);
        CoTaskMemFree(strings);
    }
    EXPECT_EQ(Query(c, u"SELECT COUNT(*) FROM Parts"), (std::vector<std::vector<String>>{{u"1"}}));
}
