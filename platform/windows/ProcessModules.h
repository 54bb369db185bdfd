// The modules of this process as the system's process-status library would
// list them: every shared object the dynamic linker knows (its base, file
// name and loadable segments) and every PE image laid out by the image
// loader (ImageHlp.h). A module handle is the address of the module's first
// byte: the ELF header or the "MZ" header.
#pragma once

#include "rtl/RtlTypes.h"
#include "windows/Loader.h"

#include <vector>

struct TProcessModuleSpan {
    NativeUInt Begin = 0;
    NativeUInt End = 0;
    bool Code = false; // executable segment
    bool Data = false; // writable segment
    bool Readable = false; // readable segment
};

struct TProcessModule {
    HMODULE Handle = nullptr;
    String FileName; // Windows-style where a drive maps it
    bool PEImage = false;
    std::vector<TProcessModuleSpan> Spans;
};

// How many shared objects the dynamic linker has loaded and unloaded since
// the process started: what is read from the modules (their list, their
// code regions, their symbols) holds while these stand.
struct TModuleGeneration {
    unsigned long long Adds = 0;
    unsigned long long Subs = 0;
    bool operator==(const TModuleGeneration&) const = default;
};
TModuleGeneration ModuleGeneration();

// An executable segment of a loaded object: [Begin, End).
struct TModuleCodeSpan {
    NativeUInt Begin = 0;
    NativeUInt End = 0;
};
// The loaded objects' executable segments in address order, with the
// generation of the list they come from, both read under one hold of the
// dynamic linker's lock. Into the caller's array: nothing is allocated, as
// the memory manager's hooks may ask. False when they do not fit.
bool ListModuleCodeSpans(TModuleGeneration& generation, TModuleCodeSpan* spans, std::size_t capacity,
                         std::size_t& count);

// The list in load order, the main executable first: as the dynamic linker
// lists its objects now (kept from the last listing while no object was
// loaded or unloaded) and the images laid out now.
std::vector<TProcessModule> EnumProcessModulesList();
// How often the dynamic linker's objects were listed (tests).
unsigned ProcessModuleListings();
// Whether [address, address + length) lies in a readable segment of an
// object the dynamic linker has loaded, by the kept listing while no object
// was loaded or unloaded since; false when that is not known (no such
// listing, or it is being made). Neither lists nor allocates: the memory
// probes ask it inside the memory manager.
bool InListedModuleSegment(NativeUInt address, NativeUInt length);
// Copies [address, address + count) when it lies in one readable segment of
// an object the dynamic linker has loaded, without a system call; false,
// with nothing copied, when it lies in none. The copy is made while the
// dynamic linker holds its list still, and an object leaves the list before
// its segments are unmapped, so the copy cannot fault even while another
// thread unloads modules. Neither lists nor allocates.
bool ReadLoadedModuleMemory(NativeUInt address, void* dest, std::size_t count);
// The module whose handle this is; false when none is loaded at that address.
bool GetProcessModule(HMODULE handle, TProcessModule& module);
// The module whose spans (or laid-out image) contain the address; nil when none.
HMODULE FindModuleByAddress(NativeUInt address);
