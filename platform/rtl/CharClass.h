// Character case mapping and classes, as the Windows user interface library
// defines them (simple one-to-one mappings on UTF-16 units).
#pragma once

#include "rtl/RtlTypes.h"

Char CharUpper(Char c);
Char CharLower(Char c);
bool IsCharAlpha(Char c);
bool IsCharAlphaNumeric(Char c);
bool IsCharUpper(Char c);
bool IsCharLower(Char c);
bool IsCharDigit(Char c);      // Unicode decimal digits
bool IsCharSpace(Char c);      // Unicode white space
String CharUpperStr(StringView s);

// Compares unit by unit on upper-case forms: the rule by which component,
// field, parameter, file and INI names match regardless of case.
int CompareTextIgnoreCase(StringView a, StringView b);
// Field and parameter searches ask it of every name they pass: a length
// that differs answers in line.
inline bool SameTextIgnoreCase(StringView a, StringView b)
{
    return a.size() == b.size() && CompareTextIgnoreCase(a, b) == 0;
}
String CharLowerStr(StringView s);
