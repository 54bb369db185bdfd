// Loading of optional system libraries by name, as the program asks for
// them at the first use of a feature (the distributed transaction
// coordinator, for one). No such library exists on Linux, so a lookup
// answers "absent" (a nil handle, last error ERROR_MOD_NOT_FOUND) and the
// feature reports that it cannot find its library.
//
// A name may also be mapped to a shared object on disk, which a lookup of
// that name then opens (see SetLibraryNameMap).
//
// A module may be registered in-process under a library's name with its
// exports; a lookup of that name then finds it. Tests use this to stand in
// for a library and reach the code behind a successful load.
#pragma once

#include "rtl/RtlTypes.h"

#include <map>
#include <string>

using HMODULE = void*;
using FARPROC = void*;

constexpr Cardinal ERROR_MOD_NOT_FOUND = 126;
constexpr Cardinal ERROR_PROC_NOT_FOUND = 127;

// Nil when no module of that name (letter case ignored) is known. Every
// successful load takes one reference, which FreeLibrary returns.
HMODULE LoadLibrary(const String& FileName);
// Nil when the module does not export the name (compared exactly).
FARPROC GetProcAddress(HMODULE Module, const char* ProcName);
// False for a handle that is not loaded.
bool FreeLibrary(HMODULE Module);

// The name a loaded module was asked for (as first loaded), empty for a
// handle that is not loaded.
String GetLoadedModuleName(HMODULE Module);

// Library names that load a shared object from disk: a lookup of a name
// that no in-process module stands for opens the mapped file (dlopen) and
// resolves exports from it (dlsym). Names compare without letter case.
// Replacing the map leaves loaded libraries loaded.
using TLibraryNameMap = std::map<String, std::string>;
void SetLibraryNameMap(TLibraryNameMap Map);

// Exports of an in-process module by name.
using TModuleExports = std::map<std::string, FARPROC>;

// Makes LoadLibrary find a module of this name. Registering a name again
// replaces its exports.
void RegisterInProcessModule(const String& FileName, TModuleExports Exports);
// Forgets the module; it must not be loaded at the time.
void UnregisterInProcessModule(const String& FileName);
// How many times the registered module was loaded since registration.
Integer InProcessModuleLoadCount(const String& FileName);
