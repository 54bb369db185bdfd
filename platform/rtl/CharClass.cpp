#include "rtl/CharClass.h"

#include <unicode/uchar.h>

namespace {
// Surrogate halves have no case and no class of their own.
bool IsSurrogate(Char c) { return c >= 0xD800 && c <= 0xDFFF; }
} // namespace

Char CharUpper(Char c)
{
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? Char(c - 32) : c;
    if (IsSurrogate(c)) return c;
    UChar32 u = u_toupper(c);
    return u <= 0xFFFF ? static_cast<Char>(u) : c;
}

Char CharLower(Char c)
{
    if (c < 0x80) return (c >= u'A' && c <= u'Z') ? Char(c + 32) : c;
    if (IsSurrogate(c)) return c;
    UChar32 u = u_tolower(c);
    return u <= 0xFFFF ? static_cast<Char>(u) : c;
}

bool IsCharAlpha(Char c) { return !IsSurrogate(c) && u_isalpha(c); }
bool IsCharAlphaNumeric(Char c) { return !IsSurrogate(c) && (u_isalpha(c) || u_isdigit(c)); }
bool IsCharUpper(Char c) { return !IsSurrogate(c) && u_isupper(c); }
bool IsCharLower(Char c) { return !IsSurrogate(c) && u_islower(c); }
bool IsCharDigit(Char c) { return !IsSurrogate(c) && u_isdigit(c); }
bool IsCharSpace(Char c) { return !IsSurrogate(c) && u_isUWhiteSpace(c); }

String CharUpperStr(StringView s)
{
    String r(s);
    for (auto& c : r) c = CharUpper(c);
    return r;
}

String CharLowerStr(StringView s)
{
    String r(s);
    // ASCII is mapped in place; only other units ask the case tables.
    for (auto& c : r) {
        if (c < 0x80) {
            if (c >= u'A' && c <= u'Z') c = static_cast<Char>(c + 32);
        } else {
            c = CharLower(c);
        }
    }
    return r;
}

int CompareTextIgnoreCase(StringView a, StringView b)
{
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Names compared this way mostly agree in case too: equal units
        // need no case mapping.
        if (a[i] == b[i]) continue;
        Char x = CharUpper(a[i]);
        Char y = CharUpper(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}
