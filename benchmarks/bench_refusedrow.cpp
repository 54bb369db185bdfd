// Refused-row benchmark: what a refused row costs the shipped import
// program against a good row, measured in the same run. The program runs
// as a site runs it (`kvxrecimport --console --runs 1`, its exception
// logger active, report delivery off through the site's ErrorReporting.ini
// Method=0) on the demo site over the private PostgreSQL, in three cases:
// with no staged row (the program's fixed cost: start, connection,
// configuration), with Rows good rows and with Rows rows that are all
// refused (an unmapped colour code, so each becomes an error row whose
// message the logger turns into a report). The cases are measured in
// Rounds interleaved rounds (no rows, good, refused; again), so that a
// passing disturbance of the machine falls on one round rather than on one
// case, and each case's median run counts. A row's cost is its case's
// median time less the fixed cost's, over Rows. The goal: a refused row
// costs at most three good rows; before the logger kept what does not
// change within a run, each refused row's report cost about sixteen.
//
// A fourth case stages Rows good rows that another importer holds (a
// session of the benchmark's that has taken each row's lock table): each
// is skipped and told, its message going to the journal only, since no
// report of it would reach anyone. Its goal is on the program's CPU: a
// held row costs at most one and a half free (good) rows. Before the
// logger asked the site's delivery once instead of for every exception
// and message, and left the call stacks of exceptions nobody would be
// told of uncaptured, a held row cost about four.
#include "benchmarks/BenchSupport.h"
#include "benchmarks/import/RawImport.h"
#include "benchmarks/import/RowHolder.h"

#include "oledb/PgCluster.h"
#include "service/demo/DemoSite.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// KVX_REFUSED_ROWS gives another number of rows per run, KVX_REFUSED_ROUNDS
// another number of rounds. KVX_REFUSED_WRAP is put before the program's
// command (e.g. "valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.%p"),
// for a count of its instructions that the machine's load cannot move.
int Rows = 200;
int Rounds = 5;
std::string Wrap;
TPgCluster* Cluster = nullptr;
std::filesystem::path Site;

struct TRunCost {
    double Seconds = 0; // elapsed
    double Cpu = 0;     // the program's user + system time
};
// Each case's runs, one a round.
std::vector<TRunCost> Empty, Good, Refused, Held;

std::u16string Odbc() { return Cluster->GetOdbcConnectionString(); }

std::string Quote(const std::string& Text)
{
    std::string Out = "'";
    for (char C : Text)
        Out += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Out + "'";
}

std::string Utf8(const std::u16string& Text)
{
    std::string Out;
    for (char16_t C : Text)
        Out += static_cast<char>(C); // the connection string is ASCII
    return Out;
}

double ChildrenCpu()
{
    rusage Usage{};
    ::getrusage(RUSAGE_CHILDREN, &Usage);
    return double(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) +
           double(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
}

// A fresh site with Count staged rows, all good or all refused; not timed.
void StageRows(int Count, bool Refuse)
{
    std::vector<std::string> Statements = kvxdemo::SiteStatements();
    if (Count > 0)
        for (const std::string& S : kvxdemo::StagingStatements(Count, false))
            Statements.push_back(S);
    if (Refuse)
        Statements.push_back("UPDATE znt.PawnImportStaging SET Color = 'ZZ'");
    Statements.push_back("VACUUM ANALYZE");
    Statements.push_back("CHECKPOINT");
    importbench::ExecAll(Odbc(), Statements);
}

void RunProgram(TRunCost& Cost)
{
    const std::string Command = "KVX_SQLSERVER_PG=" + Quote(Utf8(Odbc())) + " KVX_DRIVES=" +
                                Quote("C=" + (Site / "c").string()) + " KVX_REGISTRY=" +
                                Quote((Site / "registry").string()) + " TMPDIR=" + Quote((Site / "tmp").string()) +
                                " HOME=" + Quote((Site / "home").string()) + " " + Wrap + " " + Quote(KVX_RECIMPORT_EXE) +
                                " --console --runs 1 >" + Quote((Site / "output.txt").string()) + " 2>&1 </dev/null";
    const double Cpu = ChildrenCpu();
    const auto Start = std::chrono::steady_clock::now();
    const int Status = std::system(Command.c_str());
    Cost.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    Cost.Cpu = ChildrenCpu() - Cpu;
    if (Status != 0)
        throw std::runtime_error("kvxrecimport failed; its output is in " + (Site / "output.txt").string());
}

enum class TRows { None, Good, Refused, Held };

template <TRows Kind>
void ImportRun(benchmark::State& State, std::vector<TRunCost>& Costs)
{
    for (auto _ : State) {
        State.PauseTiming();
        StageRows(Kind == TRows::None ? 0 : Rows, Kind == TRows::Refused);
        std::unique_ptr<importbench::TRowHolder> Holder;
        if (Kind == TRows::Held) {
            std::vector<std::string> Keys;
            for (int Row = 1; Row <= Rows; ++Row)
                Keys.push_back(kvxdemo::RowKey(Row));
            Holder = std::make_unique<importbench::TRowHolder>(Odbc(), Keys);
        }
        State.ResumeTiming();
        RunProgram(Costs.emplace_back());
        State.PauseTiming();
        Holder.reset();
        State.ResumeTiming();
    }
}

void EmptyRun(benchmark::State& State) { ImportRun<TRows::None>(State, Empty); }
void GoodRows(benchmark::State& State) { ImportRun<TRows::Good>(State, Good); }
void RefusedRows(benchmark::State& State) { ImportRun<TRows::Refused>(State, Refused); }
void HeldRows(benchmark::State& State) { ImportRun<TRows::Held>(State, Held); }

double MedianOf(const std::vector<TRunCost>& Runs, double TRunCost::*Field)
{
    std::vector<double> Values;
    for (const TRunCost& R : Runs)
        Values.push_back(R.*Field);
    return bench::Median(Values);
}

// A case's runs in milliseconds, for the spread.
void PrintSpread(const char* Name, const std::vector<TRunCost>& Runs)
{
    std::printf("  %-8s", Name);
    for (const TRunCost& R : Runs)
        std::printf(" %7.0f", 1000 * R.Seconds);
    std::printf("  ms; median %.0f\n", 1000 * MedianOf(Runs, &TRunCost::Seconds));
}

} // namespace

int main(int argc, char** argv)
{
    if (const char* Count = std::getenv("KVX_REFUSED_ROWS"); Count != nullptr && std::atoi(Count) > 0)
        Rows = std::atoi(Count);
    if (const char* Count = std::getenv("KVX_REFUSED_ROUNDS"); Count != nullptr && std::atoi(Count) > 0)
        Rounds = std::atoi(Count);
    if (const char* Prefix = std::getenv("KVX_REFUSED_WRAP"))
        Wrap = Prefix;
    TPgCluster ClusterRun;
    ClusterRun.Start();
    Cluster = &ClusterRun;

    // Drive C of the site: its INI, and report delivery off.
    Site = std::filesystem::path(ClusterRun.GetSocketDir()).parent_path() /
           ("kvx-bench-refused-" + std::to_string(::getpid()));
    kvxdemo::WriteSiteDrive(Site);
    std::ofstream(Site / "c" / "BREVLUND.Cfg" / "ErrorReporting.ini") << "[ErrorReporting]\r\nMethod=0\r\n";
    std::filesystem::create_directories(Site / "tmp");
    std::filesystem::create_directories(Site / "home");

    bench::RegisterElapsedRounds(
        {{"ImportRun/NoRows", EmptyRun},
         {"ImportRun/GoodRows", GoodRows},
         {"ImportRun/RefusedRows", RefusedRows},
         {"ImportRun/HeldRows", HeldRows}},
        Rounds);
    int Rc = bench::RunWithRatios(argc, argv, "A refused row against a good row, the shipped program:", {});
    if (Rc == 0 && !Empty.empty() && Empty.size() == Good.size() && Good.size() == Refused.size() &&
        Refused.size() == Held.size()) {
        // The goal is on the elapsed time: a refused row's report is our
        // own CPU, a good row's time mostly the server's.
        constexpr double Goal = 3.0;
        const double EmptySeconds = MedianOf(Empty, &TRunCost::Seconds);
        const double GoodRow = (MedianOf(Good, &TRunCost::Seconds) - EmptySeconds) / Rows;
        const double RefusedRow = (MedianOf(Refused, &TRunCost::Seconds) - EmptySeconds) / Rows;
        const double EmptyCpu = MedianOf(Empty, &TRunCost::Cpu);
        std::printf("Runs of %d rounds, %d rows a run (elapsed):\n", Rounds, Rows);
        PrintSpread("no rows", Empty);
        PrintSpread("good", Good);
        PrintSpread("refused", Refused);
        PrintSpread("held", Held);
        // Each round's own ratio, for the spread; the goal is on the medians.
        std::vector<double> RoundRatios;
        for (std::size_t R = 0; R < Empty.size(); ++R)
            if (Good[R].Seconds > Empty[R].Seconds)
                RoundRatios.push_back((Refused[R].Seconds - Empty[R].Seconds) / (Good[R].Seconds - Empty[R].Seconds));
        if (!RoundRatios.empty()) {
            std::sort(RoundRatios.begin(), RoundRatios.end());
            std::printf("  refused row / good row by round: %.2f to %.2f\n", RoundRatios.front(), RoundRatios.back());
        }
        if (GoodRow > 0) {
            const double Ratio = RefusedRow / GoodRow;
            std::printf("Per row, medians (elapsed): good %.2f ms, refused %.2f ms; program CPU per row: good %.2f ms, "
                        "refused %.2f ms\n",
                        1000 * GoodRow, 1000 * RefusedRow, 1000 * (MedianOf(Good, &TRunCost::Cpu) - EmptyCpu) / Rows,
                        1000 * (MedianOf(Refused, &TRunCost::Cpu) - EmptyCpu) / Rows);
            std::printf("  refused row / good row (elapsed): %.2f  goal <= %.2f  %s\n", Ratio, Goal,
                        Ratio <= Goal ? "met" : "MISSED");
            if (Ratio > Goal)
                Rc = 1;
        }
        // A held row's goal is on the program's CPU: the server does little
        // for it (one refused lock), and the elapsed time of so short a row
        // is mostly the machine's noise.
        constexpr double HeldGoal = 1.5;
        const double GoodCpu = (MedianOf(Good, &TRunCost::Cpu) - EmptyCpu) / Rows;
        const double HeldCpu = (MedianOf(Held, &TRunCost::Cpu) - EmptyCpu) / Rows;
        if (GoodCpu > 0) {
            const double Ratio = HeldCpu / GoodCpu;
            std::printf("Program CPU per row, medians: good %.3f ms, held (delivery off) %.3f ms\n", 1000 * GoodCpu,
                        1000 * HeldCpu);
            std::printf("  held row / good row (CPU): %.2f  goal <= %.2f  %s\n", Ratio, HeldGoal,
                        Ratio <= HeldGoal ? "met" : "MISSED");
            if (Ratio > HeldGoal)
                Rc = 1;
        }
    }
    std::error_code Ignored;
    std::filesystem::remove_all(Site, Ignored);
    return Rc;
}
