// Conversions between UTF-16 text and the byte encodings of Windows code
// pages. The process has one ANSI code page (GetACP) in which every
// AnsiString is held.
#pragma once

#include "rtl/RtlTypes.h"

#include <string_view>

constexpr Cardinal CP_ACP = 0;        // the process ANSI code page
constexpr Cardinal CP_OEMCP = 1;      // the OEM code page (437)
constexpr Cardinal CP_THREAD_ACP = 3; // same as CP_ACP here
constexpr Cardinal CP_UTF16LE = 1200;
constexpr Cardinal CP_UTF16BE = 1201;
constexpr Cardinal CP_ASCII = 20127;
constexpr Cardinal CP_LATIN1 = 28591;
constexpr Cardinal CP_UTF8 = 65001;

// Error codes left by the conversion functions (see CodePageLastError).
constexpr Cardinal ERROR_INVALID_PARAMETER = 87;
constexpr Cardinal ERROR_INSUFFICIENT_BUFFER = 122;
constexpr Cardinal ERROR_NO_UNICODE_TRANSLATION = 1113;

// MultiByteToWideChar flag: fail on bytes that form no character instead of
// substituting them.
constexpr Cardinal MB_ERR_INVALID_CHARS = 0x08;

// The process ANSI code page: 1252 unless the environment variable KVX_ACP
// gives the number of another one when it is first asked for. A KVX_ACP
// that is no such number (an unknown or UTF-16 page, or not a number) makes
// every use raise EArgumentException naming the value.
Cardinal GetACP();
// Raises EArgumentException for a code page that cannot be an ANSI code page
// (unknown, or UTF-16).
void SetACP(Cardinal codePage);
// The OEM code page (437).
Cardinal GetOEMCP();
bool IsValidCodePage(Cardinal codePage);

// Characters the code page lacks become its default character ('?').
// Raises EEncodingError for an unsupported code page.
AnsiString StringToAnsi(StringView s, Cardinal codePage = CP_ACP);
// Bytes that do not form a character of the code page become '?' (U+30FB
// for 932), except that single-byte pages map undefined bytes 0x80..0x9F to
// the C1 controls U+0080..U+009F, so every byte of 1252 round-trips.
String AnsiToString(std::string_view a, Cardinal codePage = CP_ACP);

// Windows-style converters. A negative source length means "up to and
// including the terminating zero". With a destination size of 0 they return
// the size needed and write nothing. They return 0 on failure (unknown code
// page, bad arguments, destination too small, invalid input under
// MB_ERR_INVALID_CHARS) and leave the reason in CodePageLastError() and in
// the thread's GetLastError(); the result is otherwise the number of units
// written.
// defaultChar (may be null: '?') replaces characters the code page lacks;
// *usedDefaultChar (may be null) tells whether that happened.
int WideCharToMultiByte(Cardinal codePage, Cardinal flags, const Char* src, int srcLen, char* dst, int dstLen,
                        const char* defaultChar, bool* usedDefaultChar);
int MultiByteToWideChar(Cardinal codePage, Cardinal flags, const char* src, int srcLen, Char* dst, int dstLen);
// The error of the calling thread's last failed conversion (0 after success).
Cardinal CodePageLastError();
