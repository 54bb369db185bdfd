// The shell's special folders of the user's session (documents, roaming
// and local application data, the profile, the desktop ...), asked for by
// CSIDL number or by known-folder id, and the folder for temporary files.
//
// A service host has no shell, so the folders come from the XDG base
// directories of the session: $HOME (else the account's home directory),
// $XDG_CONFIG_HOME for the roaming application data, $XDG_DATA_HOME for
// the local one, $XDG_CACHE_HOME for the internet cache, and the usual
// folders below the home for documents, pictures and the like. Folders the
// platform has no counterpart for (the Windows folder, the printers, the
// recycle bin ...) are not found. Names come back in the Windows form of
// rtl/Paths.h (a drive name when the folder lies under a mapped drive),
// without a trailing delimiter, and are not checked for existence.
#pragma once

#include "rtl/Guid.h"
#include "rtl/RtlTypes.h"

// The folder need not exist: answer the name it would have.
constexpr Cardinal KF_FLAG_DONT_VERIFY = 0x00004000;

// The folder of a known-folder id; false with the thread's last error
// ERROR_FILE_NOT_FOUND for an id the session has no folder for.
bool SHGetKnownFolderPath(const TGUID& folderId, Cardinal flags, String& path);
// The folder of a CSIDL number (flag bits above 0xFF are ignored, as the
// shell does); false for a number the session has no folder for.
bool SHGetSpecialFolderPath(Integer csidl, String& path);
// The temporary folder ($TMPDIR, else /tmp) with a trailing delimiter;
// answers its length, 0 on failure.
Cardinal GetTempPathW(String& path);
