#include "rtl/Object.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<const TObjectAllocator*> g_objectAllocator{nullptr};

} // namespace

void SetObjectAllocator(const TObjectAllocator* allocator) { g_objectAllocator.store(allocator); }

// Both live in the run time's memory section, so that call stacks recorded
// by the memory filter start at the code that created the object; they keep
// a frame so that the filter's frame-chain walk passes through them. clang
// has no per-function switch for the frame pointer; its one build here (the
// fuzz build) keeps frame pointers everywhere.
#if defined(__clang__)
#define KVX_RTL_MEMORY __attribute__((section("kvx_rtl_memory"), noinline))
#else
#define KVX_RTL_MEMORY __attribute__((section("kvx_rtl_memory"), noinline, optimize("no-omit-frame-pointer")))
#endif

KVX_RTL_MEMORY void* TObject::operator new(std::size_t size)
{
    const TObjectAllocator* allocator = g_objectAllocator.load();
    void* p = allocator ? allocator->Alloc(size) : std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

KVX_RTL_MEMORY void TObject::operator delete(void* p) noexcept
{
    if (!p) return;
    const TObjectAllocator* allocator = g_objectAllocator.load();
    if (allocator)
        allocator->Free(p);
    else
        std::free(p);
}

void TPersistent::Assign(const TPersistent* source)
{
    if (source != nullptr) {
        source->AssignTo(this);
        return;
    }
    AssignError(nullptr);
}

void TPersistent::AssignTo(TPersistent* dest) const
{
    dest->AssignError(this);
}

void TPersistent::AssignError(const TPersistent* source) const
{
    String sourceName = source ? source->ClassName() : String(u"nil");
    throw EConvertError(u"Cannot assign a %s to a %s", {sourceName, ClassName()});
}
