// Locale-aware string comparison with the flags and results of the Windows
// CompareString family, over ICU collators.
#pragma once

#include "rtl/RtlTypes.h"

#include <string_view>

constexpr int CSTR_LESS_THAN = 1;
constexpr int CSTR_EQUAL = 2;
constexpr int CSTR_GREATER_THAN = 3;

constexpr Cardinal NORM_IGNORECASE = 0x00000001;
constexpr Cardinal NORM_IGNORENONSPACE = 0x00000002;
constexpr Cardinal NORM_IGNORESYMBOLS = 0x00000004;
constexpr Cardinal SORT_STRINGSORT = 0x00001000;
constexpr Cardinal NORM_IGNOREKANATYPE = 0x00010000;
constexpr Cardinal NORM_IGNOREWIDTH = 0x00020000;

using LCID = Cardinal;
constexpr LCID LOCALE_INVARIANT = 0x007F;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

// CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN; 0 for an unknown locale
// or flag. Without SORT_STRINGSORT, hyphens and apostrophes only break ties
// ("word sort"), so "coop" and "co-op" sort next to each other.
// The user and system default locales are English (United States).
int CompareStringW(LCID locale, Cardinal flags, StringView a, StringView b);
// The same for a locale given by name ("de-DE"; empty = user default).
int CompareStringEx(std::string_view localeName, Cardinal flags, StringView a, StringView b);
// The same over text in the process ANSI code page.
int CompareStringA(LCID locale, Cardinal flags, std::string_view a, std::string_view b);
