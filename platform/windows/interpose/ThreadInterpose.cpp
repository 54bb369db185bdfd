// pthread_create and pthread_exit of the executable: linked only into the
// programs whose threads the exception logger is to see from their first
// instruction. The executable's definitions come first in symbol lookup, so
// the system's own libraries (the C++ thread class included) reach these
// too. Until the logger installs its detours every call goes straight to the
// next library's entry, unchanged.
#include "windows/ThreadLayer.h"

namespace {

// Tells the threads manager that interception is possible in this program.
struct TMarkLinked {
    TMarkLinked() { MarkThreadInterpositionLinked(); }
} g_markLinked;

} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* parameter)
{
    if (TPthreadCreate detour = GetThreadCreateDetour()) return detour(thread, attributes, start, parameter);
    return RealPthreadCreate()(thread, attributes, start, parameter);
}

// noreturn as the C library declares it.
extern "C" void pthread_exit(void* result)
{
    if (TPthreadExit detour = GetThreadExitDetour()) detour(result);
    RealPthreadExit()(result);
    __builtin_unreachable();
}
