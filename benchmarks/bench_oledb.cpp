// Fetching 1,000,000 rows of (int, varchar(20), float, timestamp) from a
// private PostgreSQL server through the provider (command, row set,
// accessor buffers), against the same fetch through raw ODBC with bound
// columns and through libpq. The goal: the provider within 1.3 times raw
// ODBC (CPU time); the libpq time is reported beside them.
//
// An untimed fetch through each path comes before the timed ones. The
// first million-row fetch in a process costs 1.0 to 1.5 s more CPU than the
// next ones (about 3.5 s), whichever path makes it - most likely the
// process's heap growing to hold the driver's copy of the result - and the
// provider's first fetch still costs some 0.7 s more after a raw one. With
// a single timed iteration per benchmark that cost fell on whichever ran
// first, the provider, and made most of the ratio of 1.45. Warm, the
// provider executes about 1.12 times the instructions of raw ODBC (callgrind
// over the fetch functions): the driver's own fetch is most of
// either side (some 13,000 instructions a row), and the provider adds some
// 1,600 a row to copy each row into its row store and out through the
// accessor. One timed fetch each is still noisy: on a busy machine the
// warmed CPU ratio measured from 0.62 to 0.95 in three runs, and on a quiet
// one a single disturbed fetch (about 2 s) gave 1.4 to 1.7 where the
// instructions had not changed. So the three fetches run in interleaved
// rounds, and the goal is judged by the median of the rounds' ratios; the
// instruction count (callgrind) stays the steadier measure of the
// provider's own cost.
#include "benchmarks/BenchSupport.h"
#include "benchmarks/oledb/RawFetch.h"
#include "oledb/PgCluster.h"
#include "oledb/Provider.h"
#include "rtl/Utf.h"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

constexpr const char* Query = "SELECT id, name, price, made FROM bench_rows";
TPgCluster* Cluster = nullptr;

void Check(HRESULT hr, const char* what)
{
    if (FAILED(hr))
        throw std::runtime_error(what);
}

oledbbench::TFetchSum FetchProvider()
{
    ComPtr<IDBInitialize> ds;
    Check(CoCreateInstance(CLSID_SQLOLEDB, nullptr, CLSCTX_INPROC_SERVER, IID_IDBInitialize, ds.PutVoid()), "create");
    DBPROP p{};
    p.dwPropertyID = DBPROP_INIT_PROVIDERSTRING;
    p.colid = DB_NULLID;
    p.vValue.vt = VT_BSTR;
    p.vValue.bstrVal = SysAllocString(StringView(Cluster->GetOdbcConnectionString()));
    DBPROPSET set{&p, 1, DBPROPSET_DBINIT};
    Check(ds.As<IDBProperties>()->SetProperties(1, &set), "properties");
    VariantClear(&p.vValue);
    Check(ds->Initialize(), "initialize");
    ComPtr<IDBCreateCommand> session;
    Check(ds.As<IDBCreateSession>()->CreateSession(nullptr, IID_IDBCreateCommand,
                                                   reinterpret_cast<IUnknown**>(session.Put())),
          "session");
    ComPtr<ICommandText> cmd;
    Check(session->CreateCommand(nullptr, IID_ICommandText, reinterpret_cast<IUnknown**>(cmd.Put())), "command");
    const String sql = UTF8ToString(Query);
    Check(cmd->SetCommandText(DBGUID_DEFAULT, sql.c_str()), "text");
    ComPtr<IRowset> rowset;
    Check(cmd->Execute(nullptr, IID_IRowset, nullptr, nullptr, reinterpret_cast<IUnknown**>(rowset.Put())), "execute");

    struct TRow {
        Integer Id;
        DBLENGTH NameLength;
        Char Name[21];
        double Price;
        DBTIMESTAMP Made;
        DBSTATUS Status[4];
    };
    DBBINDING b[4] = {};
    const DBBYTEOFFSET values[4] = {offsetof(TRow, Id), offsetof(TRow, Name), offsetof(TRow, Price), offsetof(TRow, Made)};
    const DBTYPE types[4] = {DBTYPE_I4, DBTYPE_WSTR, DBTYPE_R8, DBTYPE_DBTIMESTAMP};
    const DBLENGTH sizes[4] = {4, sizeof(TRow::Name), 8, sizeof(DBTIMESTAMP)};
    for (int i = 0; i < 4; ++i) {
        b[i].iOrdinal = i + 1;
        b[i].obValue = values[i];
        b[i].obStatus = offsetof(TRow, Status) + i * sizeof(DBSTATUS);
        b[i].obLength = offsetof(TRow, NameLength);
        b[i].dwPart = DBPART_VALUE | DBPART_STATUS | (i == 1 ? DBPART(DBPART_LENGTH) : DBPART(0));
        b[i].cbMaxLen = sizes[i];
        b[i].wType = types[i];
    }
    HACCESSOR h = 0;
    Check(rowset.As<IAccessor>()->CreateAccessor(DBACCESSOR_ROWDATA, 4, b, sizeof(TRow), &h, nullptr), "accessor");
    oledbbench::TFetchSum s;
    HROW rows[100];
    for (;;) {
        HROW* p = rows;
        DBCOUNTITEM got = 0;
        HRESULT hr = rowset->GetNextRows(DB_NULL_HCHAPTER, 0, 100, &got, &p);
        Check(hr, "fetch");
        for (DBCOUNTITEM i = 0; i < got; ++i) {
            TRow r;
            rowset->GetData(rows[i], h, &r);
            ++s.Rows;
            s.Sum += r.Id + r.Price + r.Made.second + double(r.NameLength);
        }
        rowset->ReleaseRows(got, rows, nullptr, nullptr, nullptr);
        if (hr == DB_S_ENDOFROWSET || got == 0)
            break;
    }
    return s;
}

void Verify(const oledbbench::TFetchSum& s)
{
    if (s.Rows != 1000000)
        throw std::runtime_error("wrong row count");
}

void Provider(benchmark::State& st)
{
    for (auto _ : st) {
        auto s = FetchProvider();
        Verify(s);
        benchmark::DoNotOptimize(s.Sum);
    }
}

void RawOdbc(benchmark::State& st)
{
    for (auto _ : st) {
        auto s = oledbbench::FetchRawOdbc(Cluster->GetOdbcConnectionString(), Query);
        Verify(s);
        benchmark::DoNotOptimize(s.Sum);
    }
}

void Libpq(benchmark::State& st)
{
    const std::string conninfo = "host=" + Cluster->GetSocketDir() + " port=" + std::to_string(Cluster->GetPort()) +
                                 " dbname=" + TPgCluster::DatabaseName + " user=" + TPgCluster::UserName;
    for (auto _ : st) {
        auto s = oledbbench::FetchLibpq(conninfo, Query);
        Verify(s);
        benchmark::DoNotOptimize(s.Sum);
    }
}

} // namespace

int main(int argc, char** argv)
{
    TPgCluster cluster;
    cluster.Start();
    Cluster = &cluster;
    RegisterOleDbProvider();
    {
        // The rows, made once on the server.
        const std::string conninfo = "host=" + cluster.GetSocketDir() + " port=" + std::to_string(cluster.GetPort()) +
                                     " dbname=" + TPgCluster::DatabaseName + " user=" + TPgCluster::UserName;
        oledbbench::FetchLibpq(conninfo,
                               "CREATE TABLE bench_rows AS SELECT i AS id, ('name ' || i)::varchar(20) AS name, "
                               "i * 0.25::float8 AS price, timestamp '2020-01-01' + i * interval '1 second' AS made "
                               "FROM generate_series(1, 1000000) i; SELECT 1, '', 0.0, '2020-01-01 00:00:00'");
    }
    // An untimed fetch through each path, so that no timed one pays for
    // the process's first use of it (see above).
    Verify(FetchProvider());
    Verify(oledbbench::FetchRawOdbc(cluster.GetOdbcConnectionString(), Query));
    constexpr int Rounds = 5;
    const std::vector<bench::RoundCase> cases = {
        {"Fetch1M/Provider", Provider, 1, benchmark::kMillisecond},
        {"Fetch1M/RawODBC", RawOdbc, 1, benchmark::kMillisecond},
        {"Fetch1M/libpq", Libpq, 1, benchmark::kMillisecond},
    };
    return bench::RunRoundsWithRatios(argc, argv, "Fetching 1,000,000 rows:", cases, Rounds,
                                      {{"Fetch1M/Provider", "Fetch1M/RawODBC", 1.3}});
}
