// Console reporting and ratio goals for the benchmarks (see BenchSupport.h).
#include "benchmarks/BenchSupport.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace bench {

TimingReporter::TimingReporter(bool colour)
    : benchmark::ConsoleReporter(colour ? OO_ColorTabular : OO_Tabular)
{
}

void TimingReporter::ReportRuns(const std::vector<Run>& runs)
{
    for (const Run& r : runs)
        if (!r.error_occurred)
            FTimes[r.benchmark_name()] = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
}

std::optional<double> TimingReporter::Time(const std::string& name) const
{
    auto it = FTimes.find(name);
    if (it == FTimes.end()) return std::nullopt;
    return it->second;
}

int ReportRatios(const TimingReporter& reporter, const std::string& title, const std::vector<RatioGoal>& goals)
{
    int missed = 0;
    bool header = false;
    for (const RatioGoal& g : goals) {
        auto subject = reporter.Time(g.Subject);
        auto baseline = reporter.Time(g.Baseline);
        if (!subject || !baseline) continue;
        if (!header) {
            std::printf("\n%s\n%-44s %8s %8s\n", title.c_str(), "ratio", "value", "goal");
            header = true;
        }
        // A zero baseline means too fast to time: nothing to compare.
        const double ratio = *baseline > 0 ? *subject / *baseline : 0;
        const bool met = ratio <= g.Max;
        if (!met) ++missed;
        const std::string name = g.Subject + " / " + g.Baseline;
        std::printf("%-44s %8.2f %8.2f  %s\n", name.c_str(), ratio, g.Max, met ? "ok" : "MISSED");
    }
    if (missed) std::printf("%d ratio(s) missed their goal\n", missed);
    std::fflush(stdout);
    return missed;
}

bool WantColour(int argc, char** argv)
{
    const char* flag = "--benchmark_color=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag, std::strlen(flag)) != 0) continue;
        const std::string v = argv[i] + std::strlen(flag);
        if (v == "true" || v == "yes" || v == "1") return true;
        if (v == "false" || v == "no" || v == "0") return false;
    }
    const char* term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) && term && std::strcmp(term, "dumb") != 0;
}

namespace {

// Runs what is registered with the command line's options; false for an
// unknown option.
bool RunRegistered(int argc, char** argv, TimingReporter& reporter)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

} // namespace

double Median(std::vector<double> values)
{
    assert(!values.empty());
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void RegisterElapsedRounds(const std::vector<std::pair<std::string, void (*)(benchmark::State&)>>& cases, int rounds)
{
    for (int round = 1; round <= rounds; ++round)
        for (const auto& [name, run] : cases)
            benchmark::RegisterBenchmark((name + "/round:" + std::to_string(round)).c_str(), run)
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
}

int RunWithRatios(int argc, char** argv, const std::string& title, const std::vector<RatioGoal>& goals)
{
    TimingReporter reporter(WantColour(argc, argv));
    if (!RunRegistered(argc, argv, reporter)) return 2;
    return ReportRatios(reporter, title, goals) ? 1 : 0;
}

int RunRoundsWithRatios(int argc, char** argv, const std::string& title, const std::vector<RoundCase>& cases,
                        int rounds, const std::vector<RatioGoal>& goals)
{
    assert(rounds > 0);
    auto caseNamed = [&](const std::string& name) -> const RoundCase* {
        for (const RoundCase& c : cases)
            if (c.Name == name) return &c;
        return nullptr;
    };
    for (const RatioGoal& g : goals) {
        if (caseNamed(g.Subject) == nullptr || caseNamed(g.Baseline) == nullptr) {
            std::fprintf(stderr, "a goal names no case: %s / %s\n", g.Subject.c_str(), g.Baseline.c_str());
            return 2;
        }
    }
    // The name a case's run of a round is reported by.
    auto runName = [](const RoundCase& c, int round) {
        return c.Name + "/round:" + std::to_string(round) + "/iterations:" + std::to_string(c.Iterations);
    };
    // Registered round by round: the library runs them in this order.
    for (int round = 1; round <= rounds; ++round)
        for (const RoundCase& c : cases)
            benchmark::RegisterBenchmark((c.Name + "/round:" + std::to_string(round)).c_str(), c.Run)
                ->Iterations(c.Iterations)
                ->Unit(c.Unit);
    TimingReporter reporter(WantColour(argc, argv));
    if (!RunRegistered(argc, argv, reporter)) return 2;

    int missed = 0;
    bool header = false;
    for (const RatioGoal& g : goals) {
        std::vector<double> ratios;
        for (int round = 1; round <= rounds; ++round) {
            const auto s = reporter.Time(runName(*caseNamed(g.Subject), round));
            const auto b = reporter.Time(runName(*caseNamed(g.Baseline), round));
            // A zero baseline means too fast to time: nothing to compare.
            if (s && b && *b > 0) ratios.push_back(*s / *b);
        }
        if (ratios.empty()) continue; // left out by --benchmark_filter
        if (!header) {
            std::printf("\n%s\n%-44s %8s %8s\n", title.c_str(), "ratio (median of the rounds')", "value", "goal");
            header = true;
        }
        const double ratio = Median(ratios);
        const bool met = ratio <= g.Max;
        if (!met) ++missed;
        const std::string name = g.Subject + " / " + g.Baseline;
        std::printf("%-44s %8.2f %8.2f  %s  (%zu rounds: %.2f to %.2f)\n", name.c_str(), ratio, g.Max,
                    met ? "ok" : "MISSED", ratios.size(), *std::min_element(ratios.begin(), ratios.end()),
                    *std::max_element(ratios.begin(), ratios.end()));
    }
    if (missed) std::printf("%d ratio(s) missed their goal\n", missed);
    std::fflush(stdout);
    return missed ? 1 : 0;
}

} // namespace bench
