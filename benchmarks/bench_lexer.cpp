// How the SQL lexer's time grows with the length of one lexem read from a
// stream. A lexem that spans many stream blocks is assembled from the blocks
// kept for it; finding each character's block on its own made the cost grow
// with the square of the length. The goal: four times the length takes at
// most eight times as long (linear is four, quadratic sixteen).
#include "benchmarks/BenchSupport.h"
#include "rtl/Streams.h"
#include "store/CRParser.h"

#include <stdexcept>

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
    benchmark::RegisterBenchmark("LongString/2M", OneLongString, std::size_t(2000000))->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("LongString/8M", OneLongString, std::size_t(8000000))->Unit(benchmark::kMillisecond);
    return bench::RunWithRatios(argc, argv, "Lexer time for four times the length:",
                                {{"LongString/8M", "LongString/2M", 8.0}});
}
