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
};

struct TProcessModule {
    HMODULE Handle = nullptr;
    String FileName; // Windows-style where a drive maps it
    bool PEImage = false;
    std::vector<TProcessModuleSpan> Spans;
};

// A fresh list in load order; the main executable first.
std::vector<TProcessModule> EnumProcessModulesList();
// The module whose handle this is; false when none is loaded at that address.
bool GetProcessModule(HMODULE handle, TProcessModule& module);
// The module whose spans (or laid-out image) contain the address; nil when none.
HMODULE FindModuleByAddress(NativeUInt address);
