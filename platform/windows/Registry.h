// The registry as the logger uses it (settings, MIME types by extension,
// mail-client discovery): keys under HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE
// and HKEY_CLASSES_ROOT holding named values.
//
// A service host has no registry, so the tree lives in memory and is kept
// in the file named by KVX_REGISTRY (default: registry.txt in the user's
// config folder, $XDG_CONFIG_HOME/kvx or ~/.config/kvx). It is loaded on
// first use and rewritten whole after every change, through a temporary
// file and a rename, so a crash never leaves half a file. Key and value
// names compare without letter case, as on the original platform.
#pragma once

#include "rtl/RtlTypes.h"

#include <string>

using HKEY = void*;
extern const HKEY HKEY_CLASSES_ROOT;
extern const HKEY HKEY_CURRENT_USER;
extern const HKEY HKEY_LOCAL_MACHINE;

constexpr Cardinal KEY_READ = 0x20019;
constexpr Cardinal KEY_WRITE = 0x20006;
constexpr Cardinal KEY_ALL_ACCESS = 0xF003F;
constexpr Cardinal REG_SZ = 1;
constexpr Cardinal REG_BINARY = 3;
constexpr Cardinal REG_DWORD = 4;
constexpr Cardinal ERROR_MORE_DATA = 234;

// Each answers 0 or a Windows error code (ERROR_FILE_NOT_FOUND for a
// missing key or value).
Cardinal RegOpenKeyExW(HKEY root, const String& subKey, Cardinal options, Cardinal access, HKEY& result);
Cardinal RegCreateKeyExW(HKEY root, const String& subKey, Cardinal access, HKEY& result);
// data may be nullptr to ask for the size; size is in and out, in bytes.
Cardinal RegQueryValueExW(HKEY key, const String& name, Cardinal* type, Byte* data, Cardinal* size);
Cardinal RegSetValueExW(HKEY key, const String& name, Cardinal type, const Byte* data, Cardinal size);
Cardinal RegCloseKey(HKEY key);
// Removes a key with every key below it. A root is never removed
// (ERROR_INVALID_NAME); a missing key answers ERROR_FILE_NOT_FOUND.
Cardinal RegDeleteTreeW(HKEY root, const String& subKey);

// A REG_SZ value without its terminator; false when absent or of another type.
bool RegQueryStringValue(HKEY key, const String& name, String& value);

// The file that keeps the tree, for the messages of a failed write.
std::string RegistryFileName();

// Forgets the tree in memory; the next use loads the file again (tests
// point KVX_REGISTRY elsewhere and call this).
void ResetRegistry();
