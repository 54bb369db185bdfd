// The exception manager's memory probes (see EMemoryMap.h): the modules
// list first, then the thread's cache of region queries.
#include "pallixlog/EMemoryMap.h"

#include "pallixlog/EModules.h"

#include <algorithm>
#include <atomic>

namespace {

// Addresses at or below the first page are never memory anyone may read.
constexpr NativeUInt kLowestProbeAddress = 4096;

std::atomic<bool> g_installed{false};

// The module answer: [address, address + length) lies inside one of the
// ranges a module offers for the purpose.
enum class TRangeKind { Code, Readable };

bool InRange(NativeUInt address, NativeUInt length, NativeUInt begin, NativeUInt end)
{
    return begin != 0 && address >= begin && address < end && length <= end - address;
}

bool ModuleAnswer(TPallixModulesListEx& list, NativeUInt address, NativeUInt length, TRangeKind kind)
{
    list.Lock();
    struct TUnlock {
        TPallixModulesListEx& List;
        ~TUnlock() { List.Unlock(); }
    } unlock{list};
    const Integer count = list.GetCount();
    for (Integer i = 0; i < count; ++i) {
        const TPallixModuleInfo* m = list.GetItem(i);
        if (!m || m->Handle == 0) continue;
        if (InRange(address, length, m->CodeBegin, m->CodeEnd)) return true;
        if (kind == TRangeKind::Readable &&
            (InRange(address, length, m->Handle, m->Handle + kLowestProbeAddress) ||
             InRange(address, length, m->DataBegin, m->DataEnd)))
            return true;
    }
    return false;
}

// The map of the slot; a mode value 2 is replaced by a new map first.
TMemoryMap* SlotMap(NativeUInt* slot)
{
    if (!slot) return nullptr;
    if (*slot == 2) {
        *slot = reinterpret_cast<NativeUInt>(new TMemoryMap());
        return reinterpret_cast<TMemoryMap*>(*slot);
    }
    if (*slot >= GetPageSize()) {
        // A slot object is always ours while the probes are installed; one
        // of another kind gets no answer from it.
        return dynamic_cast<TMemoryMap*>(reinterpret_cast<TThreadMemoryMap*>(*slot));
    }
    return nullptr;
}

bool Probe(NativeUInt* slot, NativeUInt address, NativeUInt length, Cardinal mask, TRangeKind kind)
{
    if (length == 0 || address <= kLowestProbeAddress) return false;
    TPallixModulesListEx* list = PeekModulesList();
    if (!list) {
        if (kind == TRangeKind::Code) return VirtualQueryWalk(address, length, mask) >= length;
    } else if (ModuleAnswer(*list, address, length, kind)) {
        return true;
    }
    const NativeUInt mode = slot ? *slot : 0;
    if (mode == 0) return kind == TRangeKind::Readable && VirtualQueryWalk(address, length, mask) >= length;
    if (TMemoryMap* map = SlotMap(slot)) return map->GetValidAddr(address, length, mask) >= length;
    return false;
}

} // namespace

// --- the cache ----------------------------------------------------------------------------------

const TMemoryMap::TEntry& TMemoryMap::EntryFor(NativeUInt address)
{
    // The last entry whose base is not above the address.
    auto it = std::upper_bound(FCache.begin(), FCache.end(), address,
                               [](NativeUInt a, const TEntry& e) { return a < e.Base; });
    if (it != FCache.begin()) {
        const TEntry& found = *(it - 1);
        if (address - found.Base < found.Size) return found;
    }
    ++FQueries;
    TMemoryBasicInformation info{};
    TEntry entry{address, 1, 0};
    if (FView.Query(address, info) && info.RegionSize != 0)
        entry = TEntry{info.BaseAddress, info.RegionSize, info.State == MEM_COMMIT ? info.Protect : 0};
    // Inserted after the found position, so that the cache stays sorted.
    auto at = FCache.insert(it, entry);
    return *at;
}

NativeUInt TMemoryMap::GetValidAddr(NativeUInt address, NativeUInt size, Cardinal attributes)
{
    NativeUInt got = 0;
    NativeUInt at = address;
    while (got < size) {
        const TEntry entry = EntryFor(at);
        if ((entry.Protect & attributes) == 0) return 0;
        const NativeUInt end = entry.Base + entry.Size;
        if (end <= at) return 0; // a region at the top of the address space
        got += std::min(end - at, size - got);
        at = end;
    }
    return got;
}

NativeUInt VirtualQueryWalk(NativeUInt address, NativeUInt length, Cardinal mask, const TCodeView& view)
{
    if (length == 0 || address <= kLowestProbeAddress) return 0;
    NativeUInt got = 0;
    NativeUInt at = address;
    while (got < length) {
        TMemoryBasicInformation info{};
        if (!view.Query(at, info) || info.State != MEM_COMMIT || (info.Protect & mask) == 0 || info.RegionSize == 0)
            return 0;
        const NativeUInt end = info.BaseAddress + info.RegionSize;
        if (end <= at) return 0;
        got += std::min(end - at, length - got);
        at = end;
    }
    return got;
}

// --- the probes -------------------------------------------------------------------------------

bool ExecutableProbe(NativeUInt* slot, NativeUInt address, NativeUInt length)
{
    return Probe(slot, address, length, EXECUTABLE_PROTECTION_MASK, TRangeKind::Code);
}

bool ReadableProbe(NativeUInt* slot, NativeUInt address, NativeUInt length)
{
    return Probe(slot, address, length, READABLE_PROTECTION_MASK, TRangeKind::Readable);
}

void InstallMemoryMapProbes()
{
    if (g_installed.exchange(true)) return;
    SetReadableMemoryHook(ReadableProbe);
    SetExecutableMemoryHook(ExecutableProbe);
}

void RemoveMemoryMapProbes()
{
    if (!g_installed.exchange(false)) return;
    SetReadableMemoryHook(nullptr);
    SetExecutableMemoryHook(nullptr);
}

bool MemoryMapProbesInstalled() { return g_installed.load(); }
