// UTF-8 <-> UTF-16. Malformed input never throws: each bad sequence (or
// unpaired surrogate) becomes U+FFFD.
#pragma once

#include "rtl/RtlTypes.h"

String UTF8ToString(std::string_view utf8);
UTF8String StringToUTF8(StringView s);

// Narrow literal convenience for ASCII/UTF-8 text in code and tests.
inline String U(std::string_view utf8) { return UTF8ToString(utf8); }
