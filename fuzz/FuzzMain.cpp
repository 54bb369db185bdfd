// The dispatcher of the one fuzzing program: every fuzz target is compiled
// into it under an entry name of its own, and the program runs the target
// named by the link it was started through (fuzz/fuzz_<name>), so the build
// links once however many targets there are.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define KVX_FUZZ_TARGET(name) extern "C" int KvxFuzzEntry_##name(const std::uint8_t* data, std::size_t size);
#include "FuzzTargets.inc"
#undef KVX_FUZZ_TARGET

namespace {

using TFuzzEntry = int (*)(const std::uint8_t*, std::size_t);

struct TFuzzTarget {
    const char* Name;
    TFuzzEntry Entry;
};

const TFuzzTarget Targets[] = {
#define KVX_FUZZ_TARGET(name) {#name, KvxFuzzEntry_##name},
#include "FuzzTargets.inc"
#undef KVX_FUZZ_TARGET
};

TFuzzEntry Chosen = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    const char* path = *argc > 0 ? (*argv)[0] : "";
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    for (const TFuzzTarget& t : Targets)
        if (std::strcmp(t.Name, name) == 0)
            Chosen = t.Entry;
    if (Chosen == nullptr) {
        std::fprintf(stderr, "kvx_fuzz: start it through one of its links, fuzz_<name>:\n");
        for (const TFuzzTarget& t : Targets)
            std::fprintf(stderr, "  %s\n", t.Name);
        std::exit(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return Chosen(data, size);
}
