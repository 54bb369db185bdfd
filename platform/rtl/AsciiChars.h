// AsciiChars.h - character tests on the ASCII range, for the runtime's own
// parsers of dates, paths, GUIDs and numbers. They ignore the locale on
// purpose: such texts mean the same on every machine.
#pragma once

#include "rtl/RtlTypes.h"

inline constexpr Char AsciiUpper(Char c) { return (c >= u'a' && c <= u'z') ? Char(c - 32) : c; }
inline constexpr Char AsciiLower(Char c) { return (c >= u'A' && c <= u'Z') ? Char(c + 32) : c; }
inline constexpr bool IsAsciiLetter(Char c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// The value of a hexadecimal digit, or -1.
inline constexpr int HexValue(Char c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}
