// Globally unique identifiers: creation, comparison and the registry text
// form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include "rtl/RtlTypes.h"

struct TGUID {
    Cardinal D1;
    Word D2;
    Word D3;
    Byte D4[8];

    bool operator==(const TGUID&) const = default;
};
static_assert(sizeof(TGUID) == 16, "TGUID must keep its 16-byte layout");

inline constexpr TGUID GUID_NULL{};

// A random (version 4) GUID from the operating system's random source.
// Raises EOSError when that source fails.
TGUID CreateGUID();

// Upper-case hex digits in braces.
String GUIDToString(const TGUID& Guid);
// Accepts exactly the 38-character braced form, hex digits in either case;
// anything else raises EConvertError "'%s' is not a valid GUID value".
TGUID StringToGUID(StringView S);
bool TryStringToGUID(StringView S, TGUID& Guid);

inline bool IsEqualGUID(const TGUID& A, const TGUID& B) { return A == B; }
