// The shared library of the symbol-table check: a frame of the call chain
// that lies in a module other than the program, called by the program and
// calling back into it; and, on one road, a run time apart from the program
// that ends the process through the terminate handler.
#include <atomic>
#include <cstdint>
#include <exception>

namespace {
std::atomic<int> g_libraryCalls{0};

// Never comes back: the handler ends the process.
__attribute__((noinline)) void CallTerminateHandler()
{
    std::get_terminate()();
    g_libraryCalls.fetch_add(1);
}
} // namespace

// Not a tail call: the count after the call keeps this frame on the stack
// while the program's callback runs.
extern "C" __attribute__((noinline, visibility("default"))) int kvx_symcheck_library_call(void (*next)(int), int depth)
{
    next(depth + 1);
    return g_libraryCalls.fetch_add(1) + depth;
}

// As a run time calls the terminate handler from its own code: the
// program's exception raised again and caught here, and the handler called
// from the catch. The cells hold a stale return address of the program
// inside this frame, between the frames of this "run time" and the
// program's caller, as any call that left one there would.
extern "C" __attribute__((noinline, visibility("default"))) void kvx_symcheck_library_terminate(void* fatal,
                                                                                          std::uintptr_t stale)
{
    volatile std::uintptr_t cells[16];
    for (volatile std::uintptr_t& cell : cells) cell = stale;
    try {
        std::rethrow_exception(*static_cast<std::exception_ptr*>(fatal));
    } catch (...) {
        CallTerminateHandler();
    }
    g_libraryCalls.fetch_add(cells[0] != 0 ? 1 : 0);
}
