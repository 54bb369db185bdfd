// Import benchmark: 10,000 staged rows of the demo site taken through its
// two chained procedures by the import data module (ProcessPendingImports
// over the SQL Server components and the provider's PostgreSQL stand-in),
// against a hand-written ODBC loop making the same calls, one transaction
// per row. The module does more per row (the staged row's lock table:
// created and filled before the row's transaction, dropped after it; the
// delete hands back the row's values, compared with those the run read;
// its configuration is read once per run). A third loop also takes the module's lock tables where the module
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
// own work), and a row nobody changed is not read again before its work
// (a locked read of it had cost a statement, a savepoint and a fifth of
// the module's instructions a row).
// The four are run in Rounds interleaved rounds (module, loop without
// locks, locked loop, locked around the delete; again), so that a passing
// disturbance of the machine or of the server (its background writer,
// autovacuum of the catalogs the lock tables churn) falls on one round
// rather than on one case; each case's median round counts.
// Where the module's own time goes (callgrind, 600 rows less 300): about
// half in the lock table's three statements through the framework, the
// provider's PostgreSQL rewrite and the driver (the locked loop pays the
// rewrite and the driver too), a fifth in the two procedure calls with
// their binding, and a sixth in the delete that hands back the staged row
// (opening a query, and the driver's fetch of the row's columns).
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

// KVX_IMPORT_ROWS gives a smaller run while profiling, KVX_IMPORT_ROUNDS
// another number of rounds.
int Rows = 10000;
int Rounds = 3;
TPgCluster* Cluster = nullptr;
// One run of a case: its wall-clock seconds (the ratio that matters here is
// the elapsed one, since most of either side's time is the server's) and
// its CPU seconds, ours and the server's, which hardly move when other work
// loads the machine.
struct TCpu {
    double Client = 0, Server = 0;
};
struct TRun {
    double Seconds = 0;
    TCpu Cpu;
};
// Each case's runs, one a round.
std::vector<TRun> ModuleRuns, RawRuns, LockedRuns, InDeleteRuns;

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
void Measure(TRun& run, F&& f)
{
    const double client = ClientCpu(), server = ServerCpu();
    const auto start = std::chrono::steady_clock::now();
    f();
    run.Seconds = Elapsed(start);
    run.Cpu.Server = ServerCpu() - server;
    run.Cpu.Client = ClientCpu() - client;
}

// The median of one measure over a case's runs.
template <typename Get>
double MedianOf(const std::vector<TRun>& runs, Get&& get)
{
    std::vector<double> values;
    for (const TRun& run : runs)
        values.push_back(get(run));
    return bench::Median(values);
}

double MedianSeconds(const std::vector<TRun>& runs)
{
    return MedianOf(runs, [](const TRun& r) { return r.Seconds; });
}

// A case's median CPU per row in milliseconds, ours and the server's.
TCpu MedianCpuPerRow(const std::vector<TRun>& runs)
{
    return {1000 * MedianOf(runs, [](const TRun& r) { return r.Cpu.Client; }) / Rows,
            1000 * MedianOf(runs, [](const TRun& r) { return r.Cpu.Server; }) / Rows};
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
void RunImport(benchmark::State& state, std::vector<TRun>& runs, Prepare&& prepare)
{
    for (auto _ : state) {
        state.PauseTiming();
        StageRows();
        auto import = prepare();
        state.ResumeTiming();
        long imported = 0;
        Measure(runs.emplace_back(), [&] { imported = import(); });
        state.PauseTiming();
        Check(imported);
        state.ResumeTiming();
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(Rows) * double(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

void Module(benchmark::State& state)
{
    RunImport(state, ModuleRuns, [] {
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
    RunImport(state, RawRuns, [] { return [] { return importbench::ImportRawOdbc(Odbc()); }; });
}

void RawOdbcLocked(benchmark::State& state)
{
    const std::vector<std::string> setup = importbench::PgLockSessionSetup();
    RunImport(state, LockedRuns, [&] {
        return [&] { return importbench::ImportRawOdbc(Odbc(), setup, importbench::PgLockStatements); };
    });
}

void RawOdbcLockedAroundDelete(benchmark::State& state)
{
    const std::vector<std::string> setup = importbench::PgLockSessionSetup();
    RunImport(state, InDeleteRuns, [&] {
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
    if (const char* rounds = std::getenv("KVX_IMPORT_ROUNDS"); rounds != nullptr && std::atoi(rounds) > 0)
        Rounds = std::atoi(rounds);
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

    // Real time: the work is the server's as much as ours. Registered round
    // by round: the library runs them in this order.
    bench::RegisterElapsedRounds({{"Import10k/Module", Module},
                                  {"Import10k/RawODBC", RawOdbc},
                                  {"Import10k/RawODBCLocked", RawOdbcLocked},
                                  {"Import10k/RawODBCLockedAroundDelete", RawOdbcLockedAroundDelete}},
                                 Rounds);
    int rc = bench::RunWithRatios(argc, argv, "Importing 10,000 staged rows through two procedures:", {});
    const std::size_t ran = ModuleRuns.size();
    if (rc == 0 && ran > 0 && RawRuns.size() == ran && LockedRuns.size() == ran && InDeleteRuns.size() == ran) {
        // The goal is against the loop that takes the same lock tables: every
        // staged row must be locked where other programs at a site look for
        // holders, and on the PostgreSQL stand-in each lock table is real
        // catalog work (a create and a drop) that costs the server more than
        // the lock-free loop's whole row. The lock-free loop stays as
        // information: the gap to it is the locks' price, not our layers'.
        constexpr double Goal = 1.3;
        const double moduleSeconds = MedianSeconds(ModuleRuns), rawSeconds = MedianSeconds(RawRuns),
                     lockedSeconds = MedianSeconds(LockedRuns), inDeleteSeconds = MedianSeconds(InDeleteRuns);
        const double ratio = moduleSeconds / lockedSeconds;
        std::printf("Import of %d rows, medians of %zu rounds: module %.0f rows/s, raw ODBC with the lock tables "
                    "%.0f rows/s, raw ODBC without them %.0f rows/s\n",
                    Rows, ran, Rows / moduleSeconds, Rows / lockedSeconds, Rows / rawSeconds);
        std::printf("  Import10k/Module / Import10k/RawODBCLocked by round:");
        for (std::size_t r = 0; r < ran; ++r)
            std::printf(" %.2f", ModuleRuns[r].Seconds / LockedRuns[r].Seconds);
        std::printf("\n");
        std::printf("  Import10k/Module / Import10k/RawODBCLocked (elapsed): %.2f  goal <= %.2f  %s\n", ratio, Goal,
                    ratio <= Goal ? "met" : "MISSED");
        std::printf("  Import10k/Module / Import10k/RawODBC (elapsed, information): %.2f\n", moduleSeconds / rawSeconds);
        std::printf("  Import10k/Module / Import10k/RawODBCLockedAroundDelete (elapsed, information): %.2f\n",
                    moduleSeconds / inDeleteSeconds);
        const TCpu module = MedianCpuPerRow(ModuleRuns), locked = MedianCpuPerRow(LockedRuns),
                   inDelete = MedianCpuPerRow(InDeleteRuns), raw = MedianCpuPerRow(RawRuns);
        std::printf("  CPU ms per row, ours + server's: module %.3f + %.3f, with the lock tables %.3f + %.3f "
                    "(around the delete %.3f + %.3f), without them %.3f + %.3f\n",
                    module.Client, module.Server, locked.Client, locked.Server, inDelete.Client, inDelete.Server,
                    raw.Client, raw.Server);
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
