// The program's global operator new and delete: linked only into the
// programs whose ordinary C++ allocations the exception logger's memory
// filter is to check and list as leaks (the service). Until the filter sets
// itself as the global allocator every call goes to the C heap, as the
// standard operators do.
//
// The C allocation functions stay the C library's own: it frees and
// reallocates blocks it handed out (and blocks handed to it, as getline
// does) through internal entries that an interposed free never sees, so a
// block carrying the filter's header could reach them.
#include "windows/MemoryManager.h"

#include "rtl/Object.h"

#include <cstdlib>
#include <new>

// Tells the filter that routing global allocation is possible here
// (IsGlobalAllocationRouted).
extern "C" {
__attribute__((used)) extern const char kvx_global_allocation_routed = 1;
}

namespace {

// In the run time's memory section, so that call stacks recorded by the
// memory filter start at the code that allocated; with a frame, so that the
// filter's frame-chain walk passes through.
#define KVX_GLOBAL_MEMORY __attribute__((section("kvx_rtl_memory"), noinline, optimize("no-omit-frame-pointer")))

KVX_GLOBAL_MEMORY void* RoutedAllocate(std::size_t size)
{
    const TObjectAllocator* allocator = GetGlobalAllocator();
    return allocator ? allocator->Alloc(size) : std::malloc(size ? size : 1);
}

KVX_GLOBAL_MEMORY void RoutedRelease(void* p)
{
    if (!p) return;
    const TObjectAllocator* allocator = GetGlobalAllocator();
    if (allocator)
        allocator->Free(p);
    else
        std::free(p);
}

} // namespace

KVX_GLOBAL_MEMORY void* operator new(std::size_t size)
{
    void* p = RoutedAllocate(size);
    if (!p) throw std::bad_alloc();
    return p;
}

KVX_GLOBAL_MEMORY void* operator new[](std::size_t size)
{
    void* p = RoutedAllocate(size);
    if (!p) throw std::bad_alloc();
    return p;
}

KVX_GLOBAL_MEMORY void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return RoutedAllocate(size);
}

KVX_GLOBAL_MEMORY void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return RoutedAllocate(size);
}

KVX_GLOBAL_MEMORY void operator delete(void* p) noexcept { RoutedRelease(p); }
KVX_GLOBAL_MEMORY void operator delete[](void* p) noexcept { RoutedRelease(p); }
KVX_GLOBAL_MEMORY void operator delete(void* p, std::size_t) noexcept { RoutedRelease(p); }
KVX_GLOBAL_MEMORY void operator delete[](void* p, std::size_t) noexcept { RoutedRelease(p); }
KVX_GLOBAL_MEMORY void operator delete(void* p, const std::nothrow_t&) noexcept { RoutedRelease(p); }
KVX_GLOBAL_MEMORY void operator delete[](void* p, const std::nothrow_t&) noexcept { RoutedRelease(p); }
