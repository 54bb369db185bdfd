// The server record set against a plain sqlite3_step loop, on a million
// rows of (integer, 20-character text, double, date-time) in an in-memory
// SQLite database. The record set opens the query with FetchAll and reads
// every row into its blocks through the SQLite test provider; the baseline
// steps the same statement and copies the same four values into a vector
// of fixed-size records. Both pay SQLite's own work, so the ratio measures
// what the record set adds: describing the fields, allocating and linking
// blocks, null indicators and numbering. Goal: within 2x, for blocks of
// 1,000 and 65,535 rows; blocks of 25 are shown for comparison.
//
// glibc trims the top of its heap whenever more than 128 KB lie free there.
// Blocks below the mmap threshold are carved from that top, and SQLite's
// per-row conversion buffers are freed next to it, so with the default
// threshold nearly every block grows the heap again after a trim and
// faults its pages in anew: that costs more than all the rest of the fetch
// and says nothing about the record set. Both sides therefore run with a
// trim threshold of 256 MB.
#include "benchmarks/BenchSupport.h"

#include "SQLiteProvider.h"

#include <cstring>
#include <malloc.h>
#include <stdexcept>
#include <vector>

namespace {

constexpr int RowCount = 1000000;
const char16_t* const Query = u"SELECT id, name, amount, stamp FROM rows ORDER BY id";

TSQLiteConnection& Conn()
{
    static TSQLiteConnection* c = [] {
        auto* x = new TSQLiteConnection();
        x->Connect(u":memory:");
        x->ExecSQL(u"CREATE TABLE rows (id INTEGER PRIMARY KEY, name VARCHAR(20), amount REAL, stamp DATETIME);"
                   u"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
                   u"INSERT INTO rows SELECT i, printf('name %015d', i), i * 0.25, 36526.0 + i / 86400.0 FROM n;");
        return x;
    }();
    return *c;
}

void RecordSetFetch(benchmark::State& State, int FetchRows)
{
    Conn();
    for (auto _ : State) {
        TSQLiteRecordSet rs;
        rs.SetConnection(&Conn());
        rs.SetSQL(Query);
        rs.SetProp(propFetchRows, Variant(FetchRows));
        rs.SetProp(propFetchAll, Variant(true));
        rs.Open();
        if (rs.GetRecordCount() != RowCount)
            throw std::runtime_error("rows lost");
        benchmark::DoNotOptimize(rs.GetLastItem());
        rs.Close();
    }
}

struct PlainRow {
    int32_t Id;
    char16_t Name[21];
    double Amount;
    double Stamp;
};

void PlainStep(benchmark::State& State)
{
    Conn();
    for (auto _ : State) {
        std::vector<PlainRow> rows;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(Conn().GetHandle(), "SELECT id, name, amount, stamp FROM rows ORDER BY id", -1, &st,
                           nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            PlainRow r{};
            r.Id = sqlite3_column_int(st, 0);
            std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes16(st, 1)) / 2;
            if (n > 20)
                n = 20;
            std::memcpy(r.Name, sqlite3_column_text16(st, 1), n * 2);
            r.Amount = sqlite3_column_double(st, 2);
            r.Stamp = sqlite3_column_double(st, 3);
            rows.push_back(r);
        }
        sqlite3_finalize(st);
        if (rows.size() != RowCount)
            throw std::runtime_error("rows lost");
        benchmark::DoNotOptimize(rows.data());
    }
}

} // namespace

int main(int argc, char** argv)
{
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    auto ms = benchmark::kMillisecond;
    benchmark::RegisterBenchmark("Fetch1M/RecordSet/Rows25", RecordSetFetch, 25)->Unit(ms);
    benchmark::RegisterBenchmark("Fetch1M/RecordSet/Rows1000", RecordSetFetch, 1000)->Unit(ms);
    benchmark::RegisterBenchmark("Fetch1M/RecordSet/Rows65535", RecordSetFetch, 65535)->Unit(ms);
    benchmark::RegisterBenchmark("Fetch1M/PlainStep", PlainStep)->Unit(ms);
    return bench::RunWithRatios(argc, argv, "Record set against a plain sqlite3_step loop:",
                                {{"Fetch1M/RecordSet/Rows1000", "Fetch1M/PlainStep", 2.0},
                                 {"Fetch1M/RecordSet/Rows65535", "Fetch1M/PlainStep", 2.0}});
}
