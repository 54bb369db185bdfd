// Small text helpers shared by the list, stream, INI and path classes. Not
// part of the runtime's public surface.
#pragma once

#include "rtl/CharClass.h"
#include "rtl/RtlTypes.h"

#include <cstddef>
#include <string>

namespace kvx_rtl_detail {

// Case-insensitive comparison: CompareTextIgnoreCase and SameTextIgnoreCase
// of CharClass.h.
using ::CompareTextIgnoreCase;
using ::SameTextIgnoreCase;

inline std::size_t HashTextIgnoreCase(StringView s)
{
    std::size_t h = 14695981039346656037ull;
    for (Char c : s) {
        h ^= CharUpper(c);
        h *= 1099511628211ull;
    }
    return h;
}

inline int CompareOrdinal(StringView a, StringView b)
{
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Removes control characters and blanks (code <= ' ') at both ends.
inline String TrimBlanks(StringView s)
{
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && s[b] <= u' ') ++b;
    while (e > b && s[e - 1] <= u' ') --e;
    return String(s.substr(b, e - b));
}

inline String IntToText(Int64 v)
{
    std::string n = std::to_string(v);
    return String(n.begin(), n.end());
}

} // namespace kvx_rtl_detail
