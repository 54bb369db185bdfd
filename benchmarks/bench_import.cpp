// Import benchmark: 10,000 staged rows of the demo site taken through its
// two chained procedures by the import data module (ProcessPendingImports
// over the SQL Server components and the provider's PostgreSQL stand-in),
// against a hand-written ODBC loop making the same calls, one transaction
// per row. The module does more per row (the staged row's lock table:
// create, fill and drop around the delete; its configuration is read once
// per run); the goal bounds what that costs. Rows per second of both are
// reported.
#include "benchmarks/BenchSupport.h"
#include "benchmarks/import/RawImport.h"
#include "benchmarks/sqlserver/PgProvider.h"

#include "oledb/PgCluster.h"
#include "service/BrevlundCfg.h"
#include "service/demo/DemoSite.h"
#include "service/dmKVXRecImport.h"

#include "rtl/Utf.h"

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace {

// KVX_IMPORT_ROWS gives a smaller run while profiling.
int Rows = 10000;
TPgCluster* Cluster = nullptr;
// Wall-clock seconds of the last run of each: the ratio that matters here
// is the elapsed one, since most of either side's time is the server's.
double ModuleSeconds = 0, RawSeconds = 0;

double Elapsed(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::u16string Odbc() { return Cluster->GetOdbcConnectionString(); }

// A fresh site with Rows good staged rows; not timed.
void StageRows()
{
    std::vector<std::string> statements = kvxdemo::SiteStatements();
    for (const std::string& s : kvxdemo::StagingStatements(Rows, false))
        statements.push_back(s);
    importbench::ExecAll(Odbc(), statements);
}

void Check(long imported)
{
    if (imported != Rows)
        throw std::runtime_error("imported " + std::to_string(imported) + " rows of " + std::to_string(Rows));
}

void Module(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        StageRows();
        TdtmKVXRecImport module(nullptr);
        module.xsEntity = UTF8ToString(kvxdemo::Entity);
        module.GetMinutesBetweenRuns();
        long imported = 0;
        module.OnProgress = [&](TObject*) { ++imported; };
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        module.ProcessPendingImports();
        ModuleSeconds = Elapsed(start);
        state.PauseTiming();
        Check(imported);
        state.ResumeTiming();
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(Rows) * double(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

void RawOdbc(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        StageRows();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const long imported = importbench::ImportRawOdbc(Odbc());
        RawSeconds = Elapsed(start);
        state.PauseTiming();
        Check(imported);
        state.ResumeTiming();
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(Rows) * double(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

} // namespace

int main(int argc, char** argv)
{
    if (const char* rows = std::getenv("KVX_IMPORT_ROWS"); rows != nullptr && std::atoi(rows) > 0)
        Rows = std::atoi(rows);
    TPgCluster cluster;
    cluster.Start();
    Cluster = &cluster;
    sqlserverbench::RegisterPgProvider(cluster.GetOdbcConnectionString());

    // KVX_IMPORT_SQL_LOG=file keeps every statement the server ran (its
    // log), to compare what the module and the loop send per row.
    const char* sqlLog = std::getenv("KVX_IMPORT_SQL_LOG");
    if (sqlLog != nullptr)
        importbench::ExecAll(Odbc(), {"ALTER SYSTEM SET log_min_duration_statement = 0", "SELECT pg_reload_conf()"});

    // The site INI beside a program folder of its own, as a site lays it out.
    const std::filesystem::path site =
        std::filesystem::path(cluster.GetSocketDir()).parent_path() / ("kvx-bench-site-" + std::to_string(getpid()));
    std::filesystem::create_directories(site / "BREVLUND.Cfg");
    std::ofstream(site / "BREVLUND.Cfg" / "BREVLUND.ini") << kvxdemo::SiteIni();
    SetBrevlundModuleFileName(UTF8ToString((site / "KVXRecImport").string()));

    // Real time: the work is the server's as much as ours.
    benchmark::RegisterBenchmark("Import10k/Module", Module)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Import10k/RawODBC", RawOdbc)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    int rc = bench::RunWithRatios(argc, argv, "Importing 10,000 staged rows through two procedures:", {});
    if (rc == 0 && ModuleSeconds > 0 && RawSeconds > 0) {
        const double ratio = ModuleSeconds / RawSeconds;
        std::printf("Import of %d rows: module %.0f rows/s, raw ODBC %.0f rows/s\n", Rows, Rows / ModuleSeconds,
                    Rows / RawSeconds);
        std::printf("  Import10k/Module / Import10k/RawODBC (elapsed): %.2f  goal <= 2.00  %s\n", ratio,
                    ratio <= 2.0 ? "met" : "MISSED");
        if (ratio > 2.0)
            rc = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(site, ignored);
    if (sqlLog != nullptr)
        std::filesystem::copy_file(std::filesystem::path(cluster.GetSocketDir()) / "server.log", sqlLog,
                                   std::filesystem::copy_options::overwrite_existing, ignored);
    return rc;
}
