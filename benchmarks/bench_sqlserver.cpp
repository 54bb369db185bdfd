// Fetching 1,000,000 rows of (int, varchar(20), float, timestamp) from a
// private PostgreSQL server into a dataset's record store through the
// whole SQL Server stack (connection, command, record set, accessors,
// provider), against the same fetch through raw ODBC with bound columns.
// The goal: the stack within 1.5 times raw ODBC.
#include "benchmarks/BenchSupport.h"
#include "benchmarks/oledb/RawFetch.h"
#include "benchmarks/sqlserver/PgProvider.h"
#include "oledb/PgCluster.h"
#include "sqlserver/OLEDBAccessRecordSet.h"

#include <stdexcept>
#include <vector>
#include <sys/resource.h>

namespace {

constexpr const char* Query = "SELECT id, name, price, made FROM bench_rows";
TPgCluster* Cluster = nullptr;
TOLEDBConnection* Connection = nullptr;

// Opens the statement with every row fetched into the store, then reads
// each record as a dataset reads its current record.
// Unidirectional keeps one block at a time instead of every row: the
// difference between the two is the cost of holding the rows.
oledbbench::TFetchSum FetchStack(Integer FetchRows, bool UniDirectional = false)
{
    TOLEDBRecordSet rs;
    rs.SetConnection(Connection);
    rs.SetSQL(u"SELECT id, name, price, made FROM bench_rows");
    rs.SetProp(propFetchAll, Variant(!UniDirectional));
    rs.SetProp(propUniDirectional, Variant(UniDirectional));
    rs.SetProp(propFetchRows, Variant(FetchRows));
    rs.Open();
    TFieldDesc* id = rs.FieldByName(u"id");
    TFieldDesc* name = rs.FieldByName(u"name");
    TFieldDesc* price = rs.FieldByName(u"price");
    TFieldDesc* made = rs.FieldByName(u"made");
    std::vector<Byte> buf(static_cast<std::size_t>(rs.GetRecordSize()) + 16);
    void* rec = buf.data();
    oledbbench::TFetchSum s;
    rs.SetToBegin();
    for (;;) {
        rs.GetNextRecord(rec);
        if (rs.GetEof())
            break;
        Integer i = 0;
        double p = 0, m = 0;
        bool blank = false;
        rs.GetField(id, rec, &i, false, blank);
        rs.GetField(price, rec, &p, false, blank);
        rs.GetField(made, rec, &m, false, blank);
        const Char* n = reinterpret_cast<const Char*>(static_cast<Byte*>(rec) + name->GetOffset());
        std::size_t len = 0;
        while (n[len])
            ++len;
        ++s.Rows;
        s.Sum += i + p + m + double(len);
    }
    rs.Close();
    return s;
}

// Page faults of the process so far. Holding a million rows costs mostly
// the first touch of their memory, and a fault count is steady where times
// on a busy machine are not.
double PageFaults()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_minflt + u.ru_majflt);
}

void Verify(const oledbbench::TFetchSum& s)
{
    if (s.Rows != 1000000)
        throw std::runtime_error("wrong row count");
}

void Stack(benchmark::State& st, Integer FetchRows)
{
    const double faults = PageFaults();
    for (auto _ : st) {
        auto s = FetchStack(FetchRows);
        Verify(s);
        benchmark::DoNotOptimize(s.Sum);
    }
    st.counters["faults"] = benchmark::Counter(PageFaults() - faults, benchmark::Counter::kAvgIterations);
}

void StackUni(benchmark::State& st, Integer FetchRows)
{
    const double faults = PageFaults();
    for (auto _ : st) {
        auto s = FetchStack(FetchRows, true);
        Verify(s);
        benchmark::DoNotOptimize(s.Sum);
    }
    st.counters["faults"] = benchmark::Counter(PageFaults() - faults, benchmark::Counter::kAvgIterations);
}

void RawOdbc(benchmark::State& st)
{
    const double faults = PageFaults();
    for (auto _ : st) {
        auto s = oledbbench::FetchRawOdbc(Cluster->GetOdbcConnectionString(), Query);
        Verify(s);
        benchmark::DoNotOptimize(s.Sum);
    }
    st.counters["faults"] = benchmark::Counter(PageFaults() - faults, benchmark::Counter::kAvgIterations);
}

} // namespace

int main(int argc, char** argv)
{
    TPgCluster cluster;
    cluster.Start();
    Cluster = &cluster;
    {
        const std::string conninfo = "host=" + cluster.GetSocketDir() + " port=" + std::to_string(cluster.GetPort()) +
                                     " dbname=" + TPgCluster::DatabaseName + " user=" + TPgCluster::UserName;
        oledbbench::FetchLibpq(conninfo,
                               "CREATE TABLE bench_rows AS SELECT i AS id, ('name ' || i)::varchar(20) AS name, "
                               "i * 0.25::float8 AS price, timestamp '2020-01-01' + i * interval '1 second' AS made "
                               "FROM generate_series(1, 1000000) i; SELECT 1, '', 0.0, '2020-01-01 00:00:00'");
    }
    sqlserverbench::RegisterPgProvider(cluster.GetOdbcConnectionString());
    TOLEDBConnection connection;
    connection.SetProp(propDatabase, Variant(String(u"public")));
    connection.Connect(String());
    Connection = &connection;

    // One untimed fetch first: the first million rows a process reads grow
    // its heap (the driver keeps the whole result), and the extra page
    // faults, half a second and more on a busy machine, would fall on
    // whichever case happened to run first. Through the stack, because a
    // raw fetch alone leaves nothing behind that keeps the grown heap from
    // going back to the system.
    Verify(FetchStack(500));

    // One fetch of each case (about 2 s) let a single disturbance of the
    // host decide a ratio: on a quiet machine one build gave 0.83 to 2.12.
    // The cases run in interleaved rounds, and each goal is judged by the
    // median of the rounds' ratios.
    constexpr int Rounds = 5;
    const std::vector<bench::RoundCase> cases = {
        {"Fetch1M/Stack/25", [](benchmark::State& st) { Stack(st, 25); }, 1, benchmark::kMillisecond},
        {"Fetch1M/Stack/500", [](benchmark::State& st) { Stack(st, 500); }, 1, benchmark::kMillisecond},
        {"Fetch1M/StackUniDirectional/25", [](benchmark::State& st) { StackUni(st, 25); }, 1,
         benchmark::kMillisecond},
        {"Fetch1M/StackUniDirectional/500", [](benchmark::State& st) { StackUni(st, 500); }, 1,
         benchmark::kMillisecond},
        {"Fetch1M/RawODBC", RawOdbc, 1, benchmark::kMillisecond},
    };
    const int rc = bench::RunRoundsWithRatios(argc, argv, "Fetching 1,000,000 rows into a dataset:", cases, Rounds,
                                              {{"Fetch1M/Stack/25", "Fetch1M/RawODBC", 1.5},
                                               {"Fetch1M/Stack/500", "Fetch1M/RawODBC", 1.5}});
    connection.Disconnect();
    return rc;
}
