// __cxa_throw of the executable: linked only into the programs whose raised
// exceptions the exception logger is to see as they are raised (the
// logger's tests, the service). The executable's definition comes first in
// symbol lookup, so throws from the system's libraries reach it too. The
// raise slot is told first, then the next library's __cxa_throw (the C++
// run-time, or a sanitizer's interceptor in front of it) does the throw.
#include "windows/ExceptionRoads.h"

#include <cstdlib>
#include <dlfcn.h>

namespace {

struct TMarkLinked {
    TMarkLinked() { MarkRaiseInterpositionLinked(); }
} g_markLinked;

using TCxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

TCxaThrow NextCxaThrow()
{
    static TCxaThrow next = reinterpret_cast<TCxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
    return next;
}

} // namespace

// With a frame of its own, so that the thrower's registers can be read off
// it: the saved frame pointer, the return address and the stack above it.
extern "C" [[noreturn]] __attribute__((noinline, optimize("no-omit-frame-pointer"))) void
__cxa_throw(void* object, std::type_info* type, void (*destructor)(void*))
{
    if (TRaiseHook hook = GetRaiseHook()) {
        void** frame = static_cast<void**>(__builtin_frame_address(0));
        TRaiseSite site;
        site.ReturnAddress = __builtin_return_address(0);
        site.FramePointer = frame[0];
        site.StackPointer = frame + 2;
        hook(object, type, site);
    }
    TCxaThrow next = NextCxaThrow();
    if (!next) std::abort(); // no run-time to throw with: nothing sane is left
    next(object, type, destructor);
    __builtin_unreachable();
}
