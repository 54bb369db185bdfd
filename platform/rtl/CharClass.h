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
String CharLowerStr(StringView s);
