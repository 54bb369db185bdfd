// UTF-8 <-> UTF-16. Malformed input never throws: each bad sequence (or
// unpaired surrogate) becomes U+FFFD.
#pragma once

#include "rtl/RtlTypes.h"

String UTF8ToString(std::string_view utf8);
UTF8String StringToUTF8(StringView s);
// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF), so that decoding them loses nothing.
bool IsValidUTF8(std::string_view utf8);
// True when every surrogate in s is part of a pair, so that encoding it
// loses nothing.
bool HasOnlyPairedSurrogates(StringView s);

// Narrow literal convenience for ASCII/UTF-8 text in code and tests.
inline String U(std::string_view utf8) { return UTF8ToString(utf8); }
