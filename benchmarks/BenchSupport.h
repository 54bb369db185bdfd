// Shared by the benchmarks under benchmarks/: running them with a console
// report, and a table of time ratios between runs, each with a goal.
//
// A benchmark compares our code with another implementation, or with
// itself on a larger input; the ratio is the result that matters, and a ratio
// that misses its goal makes the program exit non-zero so that scripts/bench
// reports it. Colour codes go only to a terminal, so logs stay plain.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// The console report, keeping the time of every run by name.
class TimingReporter : public benchmark::ConsoleReporter {
public:
    explicit TimingReporter(bool colour);
    void ReportRuns(const std::vector<Run>& runs) override;
    // CPU time per iteration of the run named `name`, in seconds (runs may
    // display different units). CPU rather than real time, so that other
    // work on the machine disturbs the ratios less. Empty when it did not
    // run (e.g. left out by --benchmark_filter).
    std::optional<double> Time(const std::string& name) const;

private:
    std::map<std::string, double> FTimes;
};

// Time of `Subject` over time of `Baseline`, which must not exceed `Max`.
struct RatioGoal {
    std::string Subject;
    std::string Baseline;
    double Max;
};

// Prints `title` and one line per goal whose two runs both ran: the ratio,
// the goal and whether it was met. Returns how many goals were missed.
int ReportRatios(const TimingReporter& reporter, const std::string& title, const std::vector<RatioGoal>& goals);

// Whether the report should be coloured: --benchmark_color=true/false when
// given (the flag stays in argv for the library), otherwise only when
// standard output is a terminal.
bool WantColour(int argc, char** argv);

// Runs the registered benchmarks with the command line's options, then the
// ratio table. Returns the exit code: 0, 1 when a goal was missed, 2 for an
// unknown option.
int RunWithRatios(int argc, char** argv, const std::string& title, const std::vector<RatioGoal>& goals);

// One case of a comparison run in rounds: its name, its body, how many
// iterations it runs a round and the unit its times are shown in.
struct RoundCase {
    std::string Name;
    std::function<void(benchmark::State&)> Run;
    benchmark::IterationCount Iterations;
    benchmark::TimeUnit Unit = benchmark::kNanosecond;
};

// For comparisons that must hold on a loaded machine. Runs the cases in
// `rounds` rounds, each case once a round in the order given, and judges
// each goal (its Subject and Baseline naming cases) by the median over the
// rounds of the ratio within each round. Other work on the machine slows
// even a thread's CPU time (the caches and the memory it shares, the page
// faults it makes costlier), and it comes and goes: the two runs of a round
// lie close together in time, so they share most of what disturbs them,
// and a round that a passing disturbance hit unevenly is outvoted. Prints
// each goal's median ratio with the spread over the rounds. Returns the
// exit code as RunWithRatios does.
int RunRoundsWithRatios(int argc, char** argv, const std::string& title, const std::vector<RoundCase>& cases,
                        int rounds, const std::vector<RatioGoal>& goals);

// The median of a non-empty set of values.
double Median(std::vector<double> values);

// Registers each case once a round, round by round (the library runs them
// in that order), each run one iteration timed in real time and shown in
// milliseconds: for runs whose time is mostly another process's (a
// server's, a program's), which keep their own costs and judge them
// after the rounds.
void RegisterElapsedRounds(const std::vector<std::pair<std::string, void (*)(benchmark::State&)>>& cases, int rounds);

} // namespace bench
