// Unique keys: the 22-character text primary key ("UniqueKey") of every
// table of the site. A key is a fresh GUID's 128 bits written in a 64-digit
// alphabet, two digits per group of three hex digits: short keys that need
// no counter shared between the programs that make them.
// Keys are case-sensitive and stored and compared as text.
#pragma once

#include "rtl/RtlTypes.h"

// A key made from a new random GUID.
String NewUniqueKey();

// The characters of s that are hexadecimal digits, in their order, upper case.
String HexDigitsOnly(StringView s);

// hex cut into groups of three digits from the right (the leftmost group
// holds what is left over), each group written as two key digits. Raises
// EConvertError for a character that is no hexadecimal digit.
String HexToKey(StringView hex);

// value as exactly count key digits, most significant first; ERangeError
// when value is negative or needs more than count digits.
String ToBase64Digits(Integer count, Int64 value);
