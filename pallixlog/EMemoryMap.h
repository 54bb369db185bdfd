// The exception manager's fast memory probes. Stack walks and the readers
// of foreign objects ask "is this readable / executable" for nearly every
// word they touch; asking the system each time (a read of the process's
// region list here) is what makes a walk slow. These probes answer from the
// modules list first (code, data and header ranges of the loaded modules)
// and then from a per-thread cache of region queries, TMemoryMap, which the
// thread's memory-map slot of the foundation layer owns.
//
// The exception manager installs the probes at its start unless the option
// "SlowAndSafe" says otherwise, and removes them at its stop or when the
// logger enters panic mode. A cached region is trusted until the thread's
// map is reset (each new exception and each released exception object reset
// it), so a map lives only as long as one exception's processing.
#pragma once

#include "pallixlog/ELowLevel.h"
#include "windows/CodeView.h"

#include <vector>

class TMemoryMap : public TThreadMemoryMap {
public:
    explicit TMemoryMap(const TCodeView& view = ProcessCodeView()) : FView(view) {}

    // The number of bytes from address on (at most size) that lie in
    // consecutive regions whose protection has one of the attribute bits;
    // 0 when the first region fails or a later one breaks the run before
    // size is reached.
    NativeUInt GetValidAddr(NativeUInt address, NativeUInt size, Cardinal attributes);

    Integer GetCount() const { return static_cast<Integer>(FCache.size()); }
    // Region queries made so far (each one a miss of the cache).
    Integer GetQueryCount() const { return FQueries; }

private:
    // Protect is 0 for a region that is not committed. Sizes are machine
    // words: a region here can be larger than 4 GB.
    struct TEntry {
        NativeUInt Base;
        NativeUInt Size;
        Cardinal Protect;
    };
    // The entry holding address, queried and cached when there is none.
    const TEntry& EntryFor(NativeUInt address);

    const TCodeView& FView;
    std::vector<TEntry> FCache; // sorted by Base
    Integer FQueries = 0;
};

// The region walk without a cache: the bytes from address on (at most
// length) in consecutive committed regions whose protection has a bit of
// mask; 0 for length 0, an address at or below 4096, or a run that breaks
// before length.
NativeUInt VirtualQueryWalk(NativeUInt address, NativeUInt length, Cardinal mask,
                            const TCodeView& view = ProcessCodeView());

// The probes in the shape of the foundation layer's memory hooks: slot is
// the calling thread's memory-map slot (0 no map, 1 modules only, 2 a map
// built on demand, else the map).
bool ExecutableProbe(NativeUInt* slot, NativeUInt address, NativeUInt length);
bool ReadableProbe(NativeUInt* slot, NativeUInt address, NativeUInt length);

// Puts the probes in the foundation layer's hook slots, or gives the
// foundation its own probes back.
void InstallMemoryMapProbes();
void RemoveMemoryMapProbes();
bool MemoryMapProbesInstalled();
