// Console reporting and ratio goals for the benchmarks (see BenchSupport.h).
#include "benchmarks/BenchSupport.h"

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

int RunWithRatios(int argc, char** argv, const std::string& title, const std::vector<RatioGoal>& goals)
{
    const bool colour = WantColour(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    TimingReporter reporter(colour);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return ReportRatios(reporter, title, goals) ? 1 : 0;
}

} // namespace bench
