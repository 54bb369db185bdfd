// The logger's stack tracers and decoder where their speed matters.
//
// Tracer 2 runs inside every tracked allocation: it is timed over a live
// stack of 64 frames with a warm page map, against the plain frame-chain
// tracer 6 over the same stack (its floor). Decoding is timed over 1 MiB
// of real x86-64 code (a copy of this process's largest code segment in an
// image view) and over its first 64 KiB: the ratio shows decoding scales
// linearly.
#include "benchmarks/BenchSupport.h"
#include "pallixlog/EDisAsm.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EStackTracing.h"

#include <benchmark/benchmark.h>
#include <link.h>

#include <cstring>
#include <vector>

namespace {

using TWalk = void (*)(benchmark::State&, int tracer);

void RunTracer(benchmark::State& st, int tracer)
{
    const NativeUInt start = reinterpret_cast<NativeUInt>(__builtin_frame_address(0));
    const NativeUInt end = reinterpret_cast<NativeUInt>(GetTopOfStack());
    std::vector<TTraceEntry> storage(64);
    long frames = 0;
    auto walk = [&] {
        TTraceCollector c;
        c.Storage = &storage;
        c.Items = storage.data();
        c.Capacity = -1;
        TraceStackToArray(tracer, nullptr, start, c, end);
        return c.Count;
    };
    walk(); // warms the page map
    const std::size_t queries = ProcessPageMap().QueryCount();
    for (auto _ : st) {
        frames = walk();
        benchmark::DoNotOptimize(frames);
    }
    st.counters["entries"] = double(frames);
    st.counters["cells"] = double(end - start) / sizeof(NativeUInt);
    st.counters["queries"] = double(ProcessPageMap().QueryCount() - queries);
}

__attribute__((noinline)) void Deep(benchmark::State& st, int tracer, int depth)
{
    if (depth == 0) RunTracer(st, tracer);
    else Deep(st, tracer, depth - 1);
    asm volatile("" ::: "memory");
}

void Tracer2(benchmark::State& st)
{
    InstallStackWalkers();
    Deep(st, 2, 64);
}

void Tracer6(benchmark::State& st)
{
    InstallStackWalkers();
    Deep(st, 6, 64);
}

// The largest executable segment of the process, copied.
std::vector<Byte> CodeSample(std::size_t size)
{
    struct TFind {
        NativeUInt Start = 0;
        std::size_t Size = 0;
    } found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* f = static_cast<TFind*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) && ph.p_memsz > f->Size) {
                    f->Start = info->dlpi_addr + ph.p_vaddr;
                    f->Size = ph.p_memsz;
                }
            }
            return 0;
        },
        &found);
    std::vector<Byte> code(size, 0x90);
    std::memcpy(code.data(), reinterpret_cast<const void*>(found.Start), std::min(size, found.Size));
    return code;
}

void Decode(benchmark::State& st, std::size_t size)
{
    static const std::vector<Byte> sample = CodeSample(1 << 20);
    const NativeUInt base = 0x140000000ull;
    TImageCodeView view(base, (1 << 20) + 0x1000, 64);
    view.SetRange(base, (1 << 20) + 0x1000, PAGE_EXECUTE_READ);
    std::memcpy(view.Data(), sample.data(), sample.size());
    long count = 0;
    for (auto _ : st) {
        count = 0;
        for (NativeUInt at = base; at < base + size;) {
            TInstruction in;
            DisassembleInstruction(at, false, in, view);
            at = in.End;
            ++count;
        }
    }
    st.counters["instructions"] = double(count);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("Tracer2/64frames", Tracer2)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Tracer6/64frames", Tracer6)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Decode/1MiB", Decode, std::size_t(1) << 20)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Decode/64KiB", Decode, std::size_t(1) << 16)->Unit(benchmark::kMillisecond);
    std::vector<bench::RatioGoal> goals = {
        {"Tracer2/64frames", "Tracer6/64frames", 400.0},
        {"Decode/1MiB", "Decode/64KiB", 32.0},
    };
    return bench::RunWithRatios(argc, argv, "Stack tracing and decoding:", goals);
}
