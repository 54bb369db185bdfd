// The run time's replaceable memory manager: a table of six entries that
// every allocation of the logger's low-level code goes through, so that a
// filter or an emergency heap can be put in front of (or in place of) the
// allocator while the process runs.
#pragma once

#include "rtl/RtlTypes.h"

struct TObjectAllocator; // rtl/Object.h

struct TMemoryManagerEx {
    void* (*GetMem)(NativeInt size);
    int (*FreeMem)(void* p); // 0 on success
    void* (*ReallocMem)(void* p, NativeInt size);
    void* (*AllocMem)(NativeInt size); // zero-filled
    bool (*RegisterExpectedMemoryLeak)(void* p);
    bool (*UnregisterExpectedMemoryLeak)(void* p);
};

void GetMemoryManager(TMemoryManagerEx& manager);
// Entries are swapped one by one; callers install a manager while no other
// thread depends on the old one's blocks being freed by it.
void SetMemoryManager(const TMemoryManagerEx& manager);
// The default manager over malloc.
const TMemoryManagerEx& DefaultMemoryManager();
// Bytes the default manager has handed out and not yet taken back.
NativeInt DefaultManagerAllocated();

// Calls through the table in force.
void* GetMem(NativeInt size);
int FreeMem(void* p);
void* ReallocMem(void* p, NativeInt size);
void* AllocMem(NativeInt size);
bool RegisterExpectedMemoryLeak(void* p);
bool UnregisterExpectedMemoryLeak(void* p);

// The program's global allocation: operator new and delete, replaced in the
// programs that link kvx_memory_interpose (never in a library). They call
// the allocator set here, the C heap while none is. The memory filter sets
// itself here when it is put in force; like the object allocator, its Free
// accepts every block ever given out, so the allocator stays set after the
// filter leaves.
void SetGlobalAllocator(const TObjectAllocator* allocator);
const TObjectAllocator* GetGlobalAllocator();
// True in a program whose global operators are replaced.
bool IsGlobalAllocationRouted();
