// How the SQL lexer's time grows with the length of one lexem read from a
// stream. A lexem that spans many stream blocks is assembled from the blocks
// kept for it; finding each character's block on its own made the cost grow
// with the square of the length. The goal: four times the length takes at
// most eight times as long (linear is four, quadratic sixteen).
//
// Measured one length after the other, the ratio read about 5 on a quiet
// machine but anywhere from 2.3 to 8, once 14, on two cores shared with a
// build or a test run. So the lengths are measured in interleaved rounds,
// each with the same amount of text for both (eight 2M lexems, two 8M
// ones), and the median of the rounds' ratios counts; the times are the
// thread's CPU time.
#include "benchmarks/BenchSupport.h"
#include "rtl/Streams.h"
#include "store/CRParser.h"

#include <malloc.h>
#include <stdexcept>
#include <vector>

namespace {

void OneLongString(benchmark::State& st, std::size_t length)
{
    const TBytes bytes = Encoding::UTF8()->GetBytes(u"'" + String(length, u'x') + u"'");
    for (auto _ : st) {
        st.PauseTiming();
        TMemoryStream m;
        m.Write(bytes.data(), static_cast<Integer>(bytes.size()));
        m.SetPosition(0);
        TSQLParser p(&m, Encoding::UTF8());
        st.ResumeTiming();
        String lexem;
        if (p.GetNext(lexem) != lcString || lexem.size() != length) throw std::runtime_error("wrong lexem");
        benchmark::DoNotOptimize(lexem.data());
    }
}

} // namespace

int main(int argc, char** argv)
{
    // The C library keeps what is freed (blocks up to its largest mmap
    // threshold, which an 8M lexem's text stays under), so that each lexem
    // reuses memory rather than faulting fresh pages in. Those faults are
    // the kernel's work, not the lexer's: with the default thresholds they
    // were a quarter to a half of the 8M lexem's CPU time, and the share
    // that varies most with what the rest of the machine does.
    if (mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024) != 1 || mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024) != 1)
        throw std::runtime_error("mallopt refused a threshold");
    constexpr int Rounds = 15;
    const std::vector<bench::RoundCase> cases = {
        {"LongString/2M", [](benchmark::State& st) { OneLongString(st, 2000000); }, 8, benchmark::kMillisecond},
        {"LongString/8M", [](benchmark::State& st) { OneLongString(st, 8000000); }, 2, benchmark::kMillisecond},
    };
    return bench::RunRoundsWithRatios(argc, argv, "Lexer time for four times the length:", cases, Rounds,
                                      {{"LongString/8M", "LongString/2M", 8.0}});
}
