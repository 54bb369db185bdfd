// Small text helpers shared by the list, stream, INI and path classes. Not
// part of the runtime's public surface.
#pragma once

#include "rtl/CharClass.h"
#include "rtl/RtlTypes.h"

#include <cstddef>
#include <string>

namespace kvx_rtl_detail {

// Case-insensitive comparison unit by unit on upper-case forms; the same
// rule names files, INI sections and keys without regard to case.
inline int CompareTextIgnoreCase(StringView a, StringView b)
{
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        Char x = CharUpper(a[i]);
        Char y = CharUpper(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

inline bool SameTextIgnoreCase(StringView a, StringView b)
{
    return a.size() == b.size() && CompareTextIgnoreCase(a, b) == 0;
}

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
