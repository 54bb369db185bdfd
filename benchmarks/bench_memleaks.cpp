// The memory filter where its cost matters: four threads allocating and
// freeing blocks of 16 to 256 bytes through the memory-manager table, with
// the plain table, with the filter untracked (short headers, no lock) and
// with the filter tracking (full headers, the list's lock and a stack walk
// per block). The untracked filter must stay within 2.0 times the plain
// table; the tracked cost is reported only.
//
// Why 2.0 and not less: every free is checked before anything is handed
// back. The filter first classifies the pointer (so that a block the C
// library has unmapped, or one it never gave out, is never read as a
// header), then recognises its own blocks by the header's marker and a
// check word mixed with the owner, words the C library does not overwrite
// when it frees a block, so that a second free is reported instead of
// reaching the C library twice. Counted with callgrind (instructions, which
// do not depend on the machine's load), an allocate/free pair of this loop
// takes about 267 instructions through the untracked filter against 108
// plain: about 65 go to the free's classification and header check, 75 to
// the two entry routines (the saved error code, the entry frame, the short
// header's check word), the rest to the larger blocks the C library then
// serves. In time, where the C library's own cost is mostly waiting on
// memory, that came to 1.44 to 1.76 on a lightly loaded eight-core machine
// (2.1 with every core busy). Getting reliably under 1.5 would mean
// trusting a header without checking it first, which is what let a double
// free crash the program.
#include "benchmarks/BenchSupport.h"
#include "pallixlog/EMemLeaks.h"
#include "pallixlog/EMemLeaksInternal.h"
#include "pallixlog/EStackTracing.h"
#include "windows/MemoryManager.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

enum TMode { mPlain, mUntracked, mTracked };

void AllocFree(benchmark::State& st, TMode mode)
{
    if (st.thread_index() == 0) {
        InstallStackWalkers();
        SetMemoryManager(DefaultMemoryManager());
        if (mode != mPlain) {
            memleaks::InstallFilter();
            TPallixLeaksOptions o{};
            if (mode == mTracked) o.Bytes[0] = leakopt::loCatchLeaks;
            ActivateMemoryLeakCheck(o);
        }
    }
    void* blocks[16];
    unsigned seed = 12345u + static_cast<unsigned>(st.thread_index());
    for (auto _ : st) {
        for (void*& p : blocks) {
            seed = seed * 1103515245u + 12345u;
            p = ::GetMem(16 + static_cast<NativeInt>((seed >> 16) % 241));
            benchmark::DoNotOptimize(p);
        }
        for (void* p : blocks) ::FreeMem(p);
    }
    st.SetItemsProcessed(st.iterations() * 16);
    if (st.thread_index() == 0 && mode != mPlain) {
        EMemLeaksUninstall();
        SetMemoryManager(DefaultMemoryManager());
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("Plain/4threads", AllocFree, mPlain)->Threads(4)->UseRealTime();
    benchmark::RegisterBenchmark("Untracked/4threads", AllocFree, mUntracked)->Threads(4)->UseRealTime();
    benchmark::RegisterBenchmark("Tracked/4threads", AllocFree, mTracked)->Threads(4)->UseRealTime();
    std::vector<bench::RatioGoal> goals = {
        {"Untracked/4threads/real_time/threads:4", "Plain/4threads/real_time/threads:4", 2.0},
    };
    return bench::RunWithRatios(argc, argv, "Memory filter:", goals);
}
