// The shared library of the symbol-table check: a frame of the call chain
// that lies in a module other than the program, called by the program and
// calling back into it.
#include <atomic>

namespace {
std::atomic<int> g_libraryCalls{0};
}

// Not a tail call: the count after the call keeps this frame on the stack
// while the program's callback runs.
extern "C" __attribute__((noinline, visibility("default"))) int kvx_symcheck_library_call(void (*next)(int), int depth)
{
    next(depth + 1);
    return g_libraryCalls.fetch_add(1) + depth;
}
