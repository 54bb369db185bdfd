// Profile strings: single values read from and written to INI files the way
// the system's profile routines do it, for code that keeps settings in a
// file named at run time. Sections and keys match without regard to case;
// values come back raw (blanks around them trimmed, quotes kept), so a
// caller that quotes its own values also unquotes them. A file beginning
// with FF FE is read and written as UTF-16LE, with EF BB BF as UTF-8, else
// in the ANSI code page.
#pragma once

#include "rtl/RtlTypes.h"

// The value of key in section, or def when the file, section or key is
// missing. At most bufferSize - 1 characters come back, as the system's
// fixed buffers cut them.
String GetPrivateProfileStringW(const String& section, const String& key, const String& def,
                                const String& fileName, std::size_t bufferSize = 10240);
// Replaces or adds key=value, creating the section and the file as needed.
// False, with the thread's last error set, when the file cannot be written
// or an argument would corrupt the file (a line break in any of them, or a
// key with "=").
bool WritePrivateProfileStringW(const String& section, const String& key, const String& value,
                                const String& fileName);
