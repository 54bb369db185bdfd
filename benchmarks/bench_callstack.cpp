// Building a call stack of the calling thread where its speed matters:
// GetCurrentCallStack (raw scan, frame validation, name look-ups, merging
// and trimming) over a live stack of 200 frames with warm caches, against
// a bare walk of the same stack by the platform unwinder (libunwind,
// through the logger's tracer 10), which finds frames but names none.
// Both report frames per second; the ratio bounds what the validation and
// the names cost per frame.
#include "benchmarks/BenchSupport.h"
#include "pallixlog/ECallStack.h"
#include "pallixlog/EDebugExports.h"
#include "pallixlog/EDebugInfo.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EStackTracing.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int kDepth = 200;

void Prepare()
{
    static const bool ready = [] {
        InstallStackWalkers();
        FillTracerRegistry();
        RegisterDebugInfoSource(DebugInfoSourceClassOf<TPXDebugInfoExports>());
        return true;
    }();
    (void)ready;
}

void BuildStack(benchmark::State& st)
{
    auto once = [] {
        TPallixBaseStackList* list = GetCurrentCallStack();
        const Integer count = list->GetCount();
        FreeStackList(list);
        return count;
    };
    // The first build warms the page map and the debug information.
    const Integer frames = once();
    if (frames < kDepth) {
        st.SkipWithError("the builder missed frames of the stack");
        return;
    }
    for (auto _ : st) benchmark::DoNotOptimize(once());
    st.counters["frames"] = double(frames);
    st.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsIterationInvariantRate);
}

void UnwindStack(benchmark::State& st)
{
    if (!PlatformUnwinderAvailable()) {
        st.SkipWithError("libunwind.so.8 is not installed");
        return;
    }
    const NativeUInt start = reinterpret_cast<NativeUInt>(__builtin_frame_address(0));
    const NativeUInt end = reinterpret_cast<NativeUInt>(GetTopOfStack());
    std::vector<TTraceEntry> storage(256);
    auto walk = [&] {
        TTraceCollector c;
        c.Storage = &storage;
        c.Items = storage.data();
        TraceStackToArray(10, nullptr, start, c, end);
        return c.Count;
    };
    walk();
    Integer frames = 0;
    for (auto _ : st) {
        frames = walk();
        benchmark::DoNotOptimize(frames);
    }
    st.counters["frames"] = double(frames);
    st.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsIterationInvariantRate);
}

// Each level is a function of its own: a recursion of one function would
// be folded into one frame by the builder.
template <int N>
__attribute__((noinline)) void Deep(benchmark::State& st, void (*run)(benchmark::State&))
{
    if constexpr (N == 0) run(st);
    else Deep<N - 1>(st, run);
    asm volatile("" ::: "memory");
}

void Builder(benchmark::State& st)
{
    Prepare();
    Deep<kDepth>(st, BuildStack);
}

void Unwinder(benchmark::State& st)
{
    Prepare();
    Deep<kDepth>(st, UnwindStack);
}

BENCHMARK(Builder)->Unit(benchmark::kMicrosecond);
BENCHMARK(Unwinder)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    std::vector<bench::RatioGoal> goals = {
        // Every frame of the builder costs two look-ups of its call site
        // and target and one of its location; the unwinder reads tables.
        {"Builder", "Unwinder", 1000.0},
    };
    return bench::RunWithRatios(argc, argv, "Call-stack building:", goals);
}
