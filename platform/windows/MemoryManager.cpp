// The default entries use malloc and keep a running total from
// malloc_usable_size, which is what the memory filter's start-up asks
// ("has anything been allocated yet?").
#include "windows/MemoryManager.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace {

std::atomic<NativeInt> g_allocated{0};

void* DefGetMem(NativeInt size)
{
    if (size <= 0) return nullptr;
    void* p = std::malloc(static_cast<std::size_t>(size));
    if (p) g_allocated += static_cast<NativeInt>(malloc_usable_size(p));
    return p;
}

int DefFreeMem(void* p)
{
    if (p) {
        g_allocated -= static_cast<NativeInt>(malloc_usable_size(p));
        std::free(p);
    }
    return 0;
}

void* DefReallocMem(void* p, NativeInt size)
{
    if (!p) return DefGetMem(size);
    if (size <= 0) {
        DefFreeMem(p);
        return nullptr;
    }
    NativeInt before = static_cast<NativeInt>(malloc_usable_size(p));
    void* q = std::realloc(p, static_cast<std::size_t>(size));
    if (q) g_allocated += static_cast<NativeInt>(malloc_usable_size(q)) - before;
    return q;
}

void* DefAllocMem(NativeInt size)
{
    void* p = DefGetMem(size);
    if (p) std::memset(p, 0, static_cast<std::size_t>(size));
    return p;
}

bool DefRegister(void*) { return false; }
bool DefUnregister(void*) { return false; }

const TMemoryManagerEx kDefault = {DefGetMem, DefFreeMem, DefReallocMem, DefAllocMem, DefRegister, DefUnregister};

struct TCurrent {
    std::atomic<void* (*)(NativeInt)> GetMem{DefGetMem};
    std::atomic<int (*)(void*)> FreeMem{DefFreeMem};
    std::atomic<void* (*)(void*, NativeInt)> ReallocMem{DefReallocMem};
    std::atomic<void* (*)(NativeInt)> AllocMem{DefAllocMem};
    std::atomic<bool (*)(void*)> Register{DefRegister};
    std::atomic<bool (*)(void*)> Unregister{DefUnregister};
} g_current;

std::atomic<const TObjectAllocator*> g_globalAllocator{nullptr};

} // namespace

// Defined by the object that replaces the global operators: known from the
// first instruction on, before any static object is constructed (the memory
// filter starts earlier than those).
extern "C" __attribute__((weak)) const char kvx_global_allocation_routed;

void SetGlobalAllocator(const TObjectAllocator* allocator) { g_globalAllocator.store(allocator); }
const TObjectAllocator* GetGlobalAllocator() { return g_globalAllocator.load(std::memory_order_acquire); }
bool IsGlobalAllocationRouted() { return &kvx_global_allocation_routed != nullptr; }

void GetMemoryManager(TMemoryManagerEx& m)
{
    m = {g_current.GetMem.load(), g_current.FreeMem.load(), g_current.ReallocMem.load(),
         g_current.AllocMem.load(), g_current.Register.load(), g_current.Unregister.load()};
}

void SetMemoryManager(const TMemoryManagerEx& m)
{
    g_current.GetMem.store(m.GetMem);
    g_current.FreeMem.store(m.FreeMem);
    g_current.ReallocMem.store(m.ReallocMem);
    g_current.AllocMem.store(m.AllocMem);
    g_current.Register.store(m.RegisterExpectedMemoryLeak);
    g_current.Unregister.store(m.UnregisterExpectedMemoryLeak);
}

const TMemoryManagerEx& DefaultMemoryManager() { return kDefault; }
NativeInt DefaultManagerAllocated() { return g_allocated.load(); }

// The call-through entries live in the run time's memory section, which the
// memory filter leaves out of the call stacks it records.
#define KVX_RTL_MEMORY __attribute__((section("kvx_rtl_memory"), noinline))

KVX_RTL_MEMORY void* GetMem(NativeInt size) { return g_current.GetMem.load()(size); }
KVX_RTL_MEMORY int FreeMem(void* p) { return g_current.FreeMem.load()(p); }
KVX_RTL_MEMORY void* ReallocMem(void* p, NativeInt size) { return g_current.ReallocMem.load()(p, size); }
KVX_RTL_MEMORY void* AllocMem(NativeInt size) { return g_current.AllocMem.load()(size); }
KVX_RTL_MEMORY bool RegisterExpectedMemoryLeak(void* p) { return g_current.Register.load()(p); }
KVX_RTL_MEMORY bool UnregisterExpectedMemoryLeak(void* p) { return g_current.Unregister.load()(p); }
