// ANSI aliases of Unicode file names. The image-help layer opens files by
// 8-bit names only; a path that the ANSI code page cannot spell would be
// unreadable there. Each such path gets a unique alias ("C:\{GUID}name"),
// and the 8-bit open, once hooked, turns an alias back into its real
// Unicode path. Without the hook the short form of the path is handed out
// and nothing is stored.
#pragma once

#include "rtl/RtlTypes.h"

#include <cstddef>

struct TFileNameExpand {
    String OrigFileName;     // empty for a free slot
    AnsiString ShortFileName; // the alias
};

// The ANSI name to hand to the image-help layer for fileName.
void RegisterAnsiFileName(const String& fileName, AnsiString& ansiName);
// Frees the first slot of that exact path; the table never shrinks.
void UnregisterAnsiFileName(const String& fileName);
// Once: puts the alias look-up in front of the 8-bit file open.
void InstallCreateFileAHook();
bool IsCreateFileAHookInstalled();

// The hook handler: the real path of an alias (exact comparison), else
// what the previous 8-bit open did with the name (empty: the name itself).
String AnsiFileNameHook(const AnsiString& name);

// Diagnostics and tests: the table's slots (used and free).
std::size_t AnsiFileNameSlotCount();
TFileNameExpand AnsiFileNameSlot(std::size_t index);

void EAnsiFileNamesFixStart();
// Removes the hook when installed, then empties the table.
void EAnsiFileNamesFixStop();
