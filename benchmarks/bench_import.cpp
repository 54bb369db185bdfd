// Import benchmark: 10,000 staged rows of the demo site taken through its
// two chained procedures by the import data module (ProcessPendingImports
// over the SQL Server components and the provider's PostgreSQL stand-in),
// against a hand-written ODBC loop making the same calls, one transaction
// per row. The module does more per row (the staged row's lock table:
// created and filled before the row's transaction, dropped after it; the
// row read again under an update lock; its configuration is read once per
// run). A third loop also takes the module's lock tables where the module
// takes them (the provider's PostgreSQL statements for them): the goal is
// the module's ratio to it, which is what our own layers cost apart from
// what the locks cost the server. A fourth takes them around the delete,
// inside the row's transaction, as information: the lock's place costs the
// server little. Rows per second and CPU per row of all are reported.
// Each procedure is prepared once per run and each value-mapping search is
// made once per run: preparing both calls anew and searching the mappings
// for every row cost a third of the module's instructions. A connection
// looks a table's key up once, not at every statement over it (two
// catalog queries a row, which had cost the server more than the row's
// own work), and the locked read of the staged row brings its values, so
// that the row is read again only when it changed.
// Where the module's own time goes (callgrind, 300 rows): a third each in
// the lock table's three statements through the framework, the provider's
// PostgreSQL rewrite and the driver (the locked loop pays the rewrite and
// the driver too), in the two procedure calls with their binding, and in
// the locked read of the staged row (opening a query: its description).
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
#include <memory>
#include <stdexcept>
#include <vector>
#include <unistd.h>
#include <ctime>
#include <sstream>
#include <iterator>

namespace {

// KVX_IMPORT_ROWS gives a smaller run while profiling.
int Rows = 10000;
TPgCluster* Cluster = nullptr;
// Wall-clock seconds of the last run of each: the ratio that matters here
// is the elapsed one, since most of either side's time is the server's.
double ModuleSeconds = 0, RawSeconds = 0, LockedSeconds = 0, InDeleteSeconds = 0;
// CPU seconds of the last run of each, ours and the server's: unlike the
// elapsed time they hardly move when other work loads the machine.
struct TCpu {
    double Client = 0, Server = 0;
};
TCpu ModuleCpu, RawCpu, LockedCpu, InDeleteCpu;

double Elapsed(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// utime + stime of a process (its own, or with children it has waited
// for), in seconds; 0 when it cannot be read.
double ProcessCpu(pid_t pid, bool waitedChildren)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
    // Fields 14 to 17 of the line, counted after the state (field 3).
    if (f.size() < 15)
        return 0;
    double ticks = std::stod(f[11]) + std::stod(f[12]);
    if (waitedChildren)
        ticks += std::stod(f[13]) + std::stod(f[14]);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// The server's CPU so far: the postmaster with the backends that ended,
// and the backends still running.
double ServerCpu()
{
    const pid_t server = Cluster->GetServerPid();
    double total = ProcessCpu(server, true);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == server)
            total += ProcessCpu(std::stoi(name), false);
    }
    return total;
}

double ClientCpu()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Runs f, keeping its elapsed and CPU seconds.
template <typename F>
void Measure(double& seconds, TCpu& cpu, F&& f)
{
    const double client = ClientCpu(), server = ServerCpu();
    const auto start = std::chrono::steady_clock::now();
    f();
    seconds = Elapsed(start);
    cpu.Server = ServerCpu() - server;
    cpu.Client = ClientCpu() - client;
}

std::u16string Odbc() { return Cluster->GetOdbcConnectionString(); }

// A fresh site with Rows good staged rows; not timed.
void StageRows()
{
    std::vector<std::string> statements = kvxdemo::SiteStatements();
    for (const std::string& s : kvxdemo::StagingStatements(Rows, false))
        statements.push_back(s);
    // The server's background work for the fresh site (its statistics, the
    // written pages) is done before the clock starts: otherwise the server
    // CPU of whichever loop runs first carries it.
    statements.push_back("VACUUM ANALYZE");
    statements.push_back("CHECKPOINT");
    importbench::ExecAll(Odbc(), statements);
}

void Check(long imported)
{
    if (imported != Rows)
        throw std::runtime_error("imported " + std::to_string(imported) + " rows of " + std::to_string(Rows));
}

// Stages the rows untimed, then for each iteration lets `prepare` set up
// (untimed) and times the import it returns, which answers the rows it took.
template <typename Prepare>
void RunImport(benchmark::State& state, double& seconds, TCpu& cpu, Prepare&& prepare)
{
    for (auto _ : state) {
        state.PauseTiming();
        StageRows();
        auto import = prepare();
        state.ResumeTiming();
        long imported = 0;
        Measure(seconds, cpu, [&] { imported = import(); });
        state.PauseTiming();
        Check(imported);
        state.ResumeTiming();
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(Rows) * double(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

void Module(benchmark::State& state)
{
    RunImport(state, ModuleSeconds, ModuleCpu, [] {
        auto module = std::make_shared<TdtmKVXRecImport>(nullptr);
        module->xsEntity = UTF8ToString(kvxdemo::Entity);
        module->GetMinutesBetweenRuns();
        auto imported = std::make_shared<long>(0);
        module->OnProgress = [imported](TObject*) { ++*imported; };
        return [module, imported] {
            module->ProcessPendingImports();
            return *imported;
        };
    });
}

void RawOdbc(benchmark::State& state)
{
    RunImport(state, RawSeconds, RawCpu, [] { return [] { return importbench::ImportRawOdbc(Odbc()); }; });
}

void RawOdbcLocked(benchmark::State& state)
{
    const std::vector<std::string> setup = importbench::PgLockSessionSetup();
    RunImport(state, LockedSeconds, LockedCpu, [&] {
        return [&] { return importbench::ImportRawOdbc(Odbc(), setup, importbench::PgLockStatements); };
    });
}

void RawOdbcLockedAroundDelete(benchmark::State& state)
{
    const std::vector<std::string> setup = importbench::PgLockSessionSetup();
    RunImport(state, InDeleteSeconds, InDeleteCpu, [&] {
        return [&] {
            return importbench::ImportRawOdbc(Odbc(), setup, importbench::PgLockStatements,
                                              importbench::TLockPlacement::AroundDelete);
        };
    });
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
    benchmark::RegisterBenchmark("Import10k/RawODBCLocked", RawOdbcLocked)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Import10k/RawODBCLockedAroundDelete", RawOdbcLockedAroundDelete)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    int rc = bench::RunWithRatios(argc, argv, "Importing 10,000 staged rows through two procedures:", {});
    if (rc == 0 && ModuleSeconds > 0 && RawSeconds > 0 && LockedSeconds > 0 && InDeleteSeconds > 0) {
        // The goal is against the loop that takes the same lock tables: every
        // staged row must be locked where other programs at a site look for
        // holders, and on the PostgreSQL stand-in each lock table is real
        // catalog work (a create and a drop) that costs the server more than
        // the lock-free loop's whole row. The lock-free loop stays as
        // information: the gap to it is the locks' price, not our layers'.
        constexpr double Goal = 1.3;
        const double ratio = ModuleSeconds / LockedSeconds;
        std::printf("Import of %d rows: module %.0f rows/s, raw ODBC with the lock tables %.0f rows/s, "
                    "raw ODBC without them %.0f rows/s\n",
                    Rows, Rows / ModuleSeconds, Rows / LockedSeconds, Rows / RawSeconds);
        std::printf("  Import10k/Module / Import10k/RawODBCLocked (elapsed): %.2f  goal <= %.2f  %s\n", ratio, Goal,
                    ratio <= Goal ? "met" : "MISSED");
        std::printf("  Import10k/Module / Import10k/RawODBC (elapsed, information): %.2f\n",
                    ModuleSeconds / RawSeconds);
        std::printf("  Import10k/Module / Import10k/RawODBCLockedAroundDelete (elapsed, information): %.2f\n",
                    ModuleSeconds / InDeleteSeconds);
        std::printf("  CPU ms per row, ours + server's: module %.3f + %.3f, with the lock tables %.3f + %.3f "
                    "(around the delete %.3f + %.3f), without them %.3f + %.3f\n",
                    1000 * ModuleCpu.Client / Rows, 1000 * ModuleCpu.Server / Rows, 1000 * LockedCpu.Client / Rows,
                    1000 * LockedCpu.Server / Rows, 1000 * InDeleteCpu.Client / Rows, 1000 * InDeleteCpu.Server / Rows,
                    1000 * RawCpu.Client / Rows, 1000 * RawCpu.Server / Rows);
        if (ratio > Goal)
            rc = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(site, ignored);
    if (sqlLog != nullptr)
        std::filesystem::copy_file(std::filesystem::path(cluster.GetSocketDir()) / "server.log", sqlLog,
                                   std::filesystem::copy_options::overwrite_existing, ignored);
    return rc;
}
