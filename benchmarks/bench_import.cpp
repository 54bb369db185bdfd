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
// disturbance of the machine or of the server (its background writer)
// falls on one round rather than on one case; the elapsed ratio is the
// median of the rounds' ratios. Elapsed time moves with the machine's
// load, so the module's own cost is judged as well by what load cannot
// move: our process's instructions a row under callgrind (600 rows less
// 200), module against the locked loop. The table tells how each run read the site's customers
// (the foreign-key check of each new ticket): by index, every row, on both
// sides.
#include "benchmarks/BenchSupport.h"
#include "benchmarks/import/RawImport.h"
#include "benchmarks/sqlserver/PgProvider.h"

#include "oledb/PgCluster.h"
#include "service/BrevlundCfg.h"
#include "service/demo/DemoSite.h"
#include "service/dmKVXRecImport.h"

#include "rtl/Utf.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>
#include <fcntl.h>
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
std::u16string ConnectionString;
// One run of a case: its wall-clock seconds (the ratio that matters here is
// the elapsed one, since most of either side's time is the server's) and
// its CPU seconds, ours and the server's, which hardly move when other work
// loads the machine.
struct TCpu {
    double Client = 0, Server = 0;
};
// How the site's customers were read during a run: the foreign-key check
// of each new ticket reads cfg.Customers, by its index once the table's
// statistics say it is not empty.
struct TScans {
    long Seq = 0, SeqTuples = 0, Index = 0;
};
struct TRun {
    double Seconds = 0;
    TCpu Cpu;
    TScans Customers;
};
// Each case's runs, one a round.
std::vector<TRun> ModuleRuns, RawRuns, LockedRuns, InDeleteRuns;

double Elapsed(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The text of a file under /proc; empty when it cannot be read, as when
// its process ended meanwhile (a read of it then fails, which the
// library's streams report by throwing).
std::string ProcText(const std::string& path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, std::size_t(n));
    close(fd);
    return text;
}

// utime + stime of a process (its own, or with children it has waited
// for), in seconds; 0 when it cannot be read.
double ProcessCpu(pid_t pid, bool waitedChildren)
{
    const std::string text = ProcText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size())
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
        const std::string text = ProcText((entry.path() / "stat").string());
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 > text.size())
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

std::u16string Odbc() { return ConnectionString; }

// A fresh site with Rows good staged rows; not timed. The site's tables
// hold what a site's hold before a run (customers with their tickets), and
// their statistics are taken once filled: analyzed empty, the foreign-key
// check of each new ticket scans all of cfg.Customers until autovacuum
// analyzes it again, at a moment of its own, so that the result would
// depend on which case that moment fell in. The server runs without
// autovacuum (see main), so that both sides meet the same plans.
void StageRows()
{
    std::vector<std::string> statements = kvxdemo::SiteStatements();
    for (const std::string& s : kvxdemo::StagingStatements(Rows, false))
        statements.push_back(s);
    const std::string existing = std::to_string(std::max(Rows, 1000));
    statements.push_back("INSERT INTO cfg.Customers SELECT 'SITE' || lpad(n::text, 8, '0'), 'CUSTOMER ' || n, "
                         "(100 + n)::text, 'N', 'MAIN ST', 'TX', 'MBI100' FROM generate_series(1, " +
                         existing + ") n");
    statements.push_back("INSERT INTO cfg.Tickets SELECT 'S' || n, 'SITE' || lpad(n::text, 8, '0'), 'TOOLS', 'RED', "
                         "n % 500, timestamp '2025-01-01' + n * interval '1 minute', '10:00:00', 'Northside Pawn' "
                         "FROM generate_series(1, " +
                         existing + ") n");
    // The server's background work for the fresh site (its statistics, the
    // written pages) is done before the clock starts: otherwise the server
    // CPU of whichever loop runs first carries it.
    statements.push_back("VACUUM ANALYZE");
    statements.push_back("CHECKPOINT");
    importbench::ExecAll(Odbc(), statements);
}

// Waits until the runs' sessions have ended, each having handed its table
// counters to the server as it ended; a bound only a hang reaches.
void WaitForOtherSessionsToEnd()
{
    const auto start = std::chrono::steady_clock::now();
    while (importbench::QueryText(Odbc(), "SELECT count(*) FROM pg_stat_activity WHERE backend_type = "
                                          "'client backend' AND pid <> pg_backend_pid()") != "0") {
        if (Elapsed(start) > 300)
            throw std::runtime_error("a session of the run did not end");
        usleep(10000);
    }
}

TScans CustomerScans()
{
    WaitForOtherSessionsToEnd();
    const std::string text = importbench::QueryText(
        Odbc(), "SELECT seq_scan || ' ' || seq_tup_read || ' ' || coalesce(idx_scan, 0) FROM pg_stat_user_tables "
                "WHERE schemaname = 'cfg' AND relname = 'customers'");
    TScans scans;
    std::istringstream(text) >> scans.Seq >> scans.SeqTuples >> scans.Index;
    return scans;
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
        // The counters of the staging's own statements, to be left out.
        const TScans staged = CustomerScans();
        TRun& run = runs.emplace_back();
        long imported = 0;
        {
            auto import = prepare();
            state.ResumeTiming();
            Measure(run, [&] { imported = import(); });
            state.PauseTiming();
        }
        Check(imported);
        run.Customers = CustomerScans();
        run.Customers.Seq -= staged.Seq;
        run.Customers.SeqTuples -= staged.SeqTuples;
        run.Customers.Index -= staged.Index;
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

// The instructions of our process a row, by callgrind, which load does
// not move: each case runs in a child of this program under callgrind,
// counting only inside kvx_bench_measured_import, over two row counts;
// the difference leaves out what a run costs once (its connection, its
// configuration, the first row's preparations).
constexpr int FewRows = 200, ManyRows = 600;

// What the children run: one case, once, over the rows staged for it.
extern "C" __attribute__((noinline)) long kvx_bench_measured_import(const std::function<long()>* import)
{
    const long imported = (*import)();
    // Keeps the call a call of its own.
    asm volatile("" ::: "memory");
    return imported;
}

int RunMeasuredCase(const std::string& which)
{
    std::function<long()> import;
    std::shared_ptr<TdtmKVXRecImport> module;
    long moduleRows = 0;
    const std::vector<std::string> setup = importbench::PgLockSessionSetup();
    if (which == "module") {
        module = std::make_shared<TdtmKVXRecImport>(nullptr);
        module->xsEntity = UTF8ToString(kvxdemo::Entity);
        module->GetMinutesBetweenRuns();
        module->OnProgress = [&moduleRows](TObject*) { ++moduleRows; };
        import = [&] {
            module->ProcessPendingImports();
            return moduleRows;
        };
    } else if (which == "locked") {
        import = [&] { return importbench::ImportRawOdbc(Odbc(), setup, importbench::PgLockStatements); };
    } else {
        std::fprintf(stderr, "unknown case %s\n", which.c_str());
        return 2;
    }
    const long imported = kvx_bench_measured_import(&import);
    if (imported != Rows) {
        std::fprintf(stderr, "imported %ld rows of %d\n", imported, Rows);
        return 1;
    }
    return 0;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// KVX_IMPORT_CALLGRIND_PART=pattern counts only inside the functions the
// pattern names (callgrind's --toggle-collect form, e.g.
// '*DeleteRowAsRead*'), in the module's case alone: what one part of a row
// costs, which the whole import's profile shows only mixed with the calls
// of every other part through the same layers. Empty: the whole import.
std::string MeasuredPart()
{
    const char* part = std::getenv("KVX_IMPORT_CALLGRIND_PART");
    return part != nullptr ? part : "";
}

// The instructions callgrind counted for one case over `rows` staged rows;
// throws with the child's output when it failed.
double CaseInstructions(const std::string& which, int rows, const std::filesystem::path& dir)
{
    Rows = rows;
    StageRows();
    const std::string stem = (dir / (which + "-" + std::to_string(rows))).string();
    setenv("KVX_IMPORT_MEASURE", which.c_str(), 1);
    setenv("KVX_IMPORT_ROWS", std::to_string(rows).c_str(), 1);
    setenv("KVX_IMPORT_ODBC", StringToUTF8(Odbc()).c_str(), 1);
    const std::string part = MeasuredPart();
    const std::string command = "valgrind --tool=callgrind --toggle-collect=" +
                                Quoted(part.empty() ? "kvx_bench_measured_import" : part) +
                                " --callgrind-out-file=" +
                                Quoted(stem + ".out") + " " +
                                Quoted(std::filesystem::read_symlink("/proc/self/exe").string()) + " >" +
                                Quoted(stem + ".log") + " 2>&1";
    const int rc = std::system(command.c_str());
    unsetenv("KVX_IMPORT_MEASURE");
    std::ifstream out(stem + ".out");
    std::string line;
    double total = -1;
    while (std::getline(out, line))
        if (line.rfind("totals:", 0) == 0 || (total < 0 && line.rfind("summary:", 0) == 0))
            total = std::stod(line.substr(line.find(':') + 1));
    if (rc != 0 || total <= 0) {
        std::ifstream log(stem + ".log");
        const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        throw std::runtime_error("the " + which + " case of " + std::to_string(rows) +
                                 " rows under callgrind failed:\n" + text);
    }
    return total;
}

// Instructions a row of a case: the difference between the two row counts.
double InstructionsPerRow(const std::string& which, const std::filesystem::path& dir)
{
    return (CaseInstructions(which, ManyRows, dir) - CaseInstructions(which, FewRows, dir)) / (ManyRows - FewRows);
}

} // namespace

int main(int argc, char** argv)
{
    if (const char* rows = std::getenv("KVX_IMPORT_ROWS"); rows != nullptr && std::atoi(rows) > 0)
        Rows = std::atoi(rows);
    if (const char* rounds = std::getenv("KVX_IMPORT_ROUNDS"); rounds != nullptr && std::atoi(rounds) > 0)
        Rounds = std::atoi(rounds);
    // A child measuring one case under callgrind: the server, the site and
    // the staged rows are its parent's.
    if (const char* which = std::getenv("KVX_IMPORT_MEASURE"); which != nullptr) {
        ConnectionString = UTF8ToString(std::getenv("KVX_IMPORT_ODBC"));
        sqlserverbench::RegisterPgProvider(ConnectionString);
        SetBrevlundModuleFileName(UTF8ToString(std::getenv("KVX_IMPORT_SITE")));
        return RunMeasuredCase(which);
    }
    TPgCluster cluster;
    cluster.Start();
    Cluster = &cluster;
    ConnectionString = cluster.GetOdbcConnectionString();
    sqlserverbench::RegisterPgProvider(ConnectionString);

    // No autovacuum on this server: every case creates and drops 10,000
    // lock tables, and autovacuum of the catalogs they churn wakes once a
    // minute and ran inside whichever case was running then (twice in a run
    // of twelve cases), so that its moment decided which case carried its
    // work. Each case starts instead from the VACUUM ANALYZE of its
    // staging, and meets the catalogs its own rows leave, as the other
    // cases do.
    importbench::ExecAll(Odbc(), {"ALTER SYSTEM SET autovacuum = off", "SELECT pg_reload_conf()"});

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
    const std::string moduleFile = (site / "KVXRecImport").string();
    SetBrevlundModuleFileName(UTF8ToString(moduleFile));
    setenv("KVX_IMPORT_SITE", moduleFile.c_str(), 1);

    // The goals are against the loop that takes the same lock tables: every
    // staged row must be locked where other programs at a site look for
    // holders, and on the PostgreSQL stand-in each lock table is real
    // catalog work (a create and a drop) that costs the server more than
    // the lock-free loop's whole row. The lock-free loop stays as
    // information: the gap to it is the locks' price, not our layers'.
    constexpr double ElapsedGoal = 1.2, InstructionGoal = 1.2;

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
        const double moduleSeconds = MedianSeconds(ModuleRuns), rawSeconds = MedianSeconds(RawRuns),
                     lockedSeconds = MedianSeconds(LockedRuns), inDeleteSeconds = MedianSeconds(InDeleteRuns);
        std::vector<double> byRound;
        for (std::size_t r = 0; r < ran; ++r)
            byRound.push_back(ModuleRuns[r].Seconds / LockedRuns[r].Seconds);
        const double ratio = bench::Median(byRound);
        std::printf("Import of %d rows, medians of %zu rounds: module %.0f rows/s, raw ODBC with the lock tables "
                    "%.0f rows/s, raw ODBC without them %.0f rows/s\n",
                    Rows, ran, Rows / moduleSeconds, Rows / lockedSeconds, Rows / rawSeconds);
        std::printf("  Import10k/Module / Import10k/RawODBCLocked by round:");
        for (double r : byRound)
            std::printf(" %.2f", r);
        std::printf("\n");
        std::printf("  Import10k/Module / Import10k/RawODBCLocked (elapsed, median of the rounds): %.2f  "
                    "goal <= %.2f  %s\n",
                    ratio, ElapsedGoal, ratio <= ElapsedGoal ? "met" : "MISSED");
        std::printf("  Import10k/Module / Import10k/RawODBC (elapsed, information): %.2f\n", moduleSeconds / rawSeconds);
        std::printf("  Import10k/Module / Import10k/RawODBCLockedAroundDelete (elapsed, information): %.2f\n",
                    moduleSeconds / inDeleteSeconds);
        const TCpu module = MedianCpuPerRow(ModuleRuns), locked = MedianCpuPerRow(LockedRuns),
                   inDelete = MedianCpuPerRow(InDeleteRuns), raw = MedianCpuPerRow(RawRuns);
        std::printf("  CPU ms per row, ours + server's: module %.3f + %.3f, with the lock tables %.3f + %.3f "
                    "(around the delete %.3f + %.3f), without them %.3f + %.3f\n",
                    module.Client, module.Server, locked.Client, locked.Server, inDelete.Client, inDelete.Server,
                    raw.Client, raw.Server);
        std::printf("  cfg.Customers read by round (sequential scans/tuples they read/index scans):\n");
        for (const auto& [name, runs] : {std::pair{"module", &ModuleRuns}, std::pair{"raw ODBC", &RawRuns},
                                         std::pair{"locked", &LockedRuns}, std::pair{"around the delete", &InDeleteRuns}}) {
            std::printf("    %-18s", name);
            for (const TRun& run : *runs)
                std::printf("  %ld/%ld/%ld", run.Customers.Seq, run.Customers.SeqTuples, run.Customers.Index);
            std::printf("\n");
        }
        if (ratio > ElapsedGoal)
            rc = 1;
    }
    // KVX_IMPORT_INSTRUCTIONS=0 leaves the measure under callgrind out.
    const char* instructions = std::getenv("KVX_IMPORT_INSTRUCTIONS");
    if (rc != 2 && (instructions == nullptr || std::string(instructions) != "0")) {
        const int elapsedRows = Rows;
        try {
            if (std::system("command -v valgrind >/dev/null 2>&1") != 0)
                throw std::runtime_error("valgrind is not installed");
            // KVX_IMPORT_CALLGRIND=folder keeps the profiles there
            // (callgrind_annotate reads them).
            const char* keep = std::getenv("KVX_IMPORT_CALLGRIND");
            const std::filesystem::path dir = keep != nullptr ? std::filesystem::path(keep) : site / "callgrind";
            std::filesystem::create_directories(dir);
            if (const std::string part = MeasuredPart(); !part.empty()) {
                // A part has no counterpart in the loop: information only.
                std::printf("Instructions a row of the module inside %s (callgrind, %d rows less %d): %.1fK\n",
                            part.c_str(), ManyRows, FewRows, InstructionsPerRow("module", dir) / 1000);
            } else {
                const double module = InstructionsPerRow("module", dir), locked = InstructionsPerRow("locked", dir);
                const double ratio = module / locked;
                std::printf("Instructions of our process a row (callgrind, %d rows less %d): module %.0fK, raw ODBC "
                            "with the lock tables %.0fK\n",
                            ManyRows, FewRows, module / 1000, locked / 1000);
                std::printf("  Module / RawODBCLocked (instructions a row): %.2f  goal <= %.2f  %s\n", ratio,
                            InstructionGoal, ratio <= InstructionGoal ? "met" : "MISSED");
                if (ratio > InstructionGoal)
                    rc = 1;
            }
        } catch (const std::exception& e) {
            std::printf("Instructions a row could not be measured: %s\n", e.what());
            rc = 1;
        }
        Rows = elapsedRows;
    }
    std::error_code ignored;
    std::filesystem::remove_all(site, ignored);
    if (sqlLog != nullptr)
        std::filesystem::copy_file(std::filesystem::path(cluster.GetSocketDir()) / "server.log", sqlLog,
                                   std::filesystem::copy_options::overwrite_existing, ignored);
    return rc;
}
