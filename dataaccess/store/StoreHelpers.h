// StoreHelpers.h - small routines the record store's modules share: the
// range and overflow errors they raise, zero-terminated reads from field
// buffers, and the cut of a UTF-8 text that may end inside a character.
// Internal to the store; its users see the errors and texts, not these.
#pragma once

#include "store/CLRClasses.h"

#include "rtl/Exceptions.h"
#include "rtl/RtlTypes.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

[[noreturn]] inline void RangeError()
{
    throw ERangeError(u"Range check error");
}

[[noreturn]] inline void IntOverflow()
{
    throw EIntOverflow(u"Integer overflow");
}

[[noreturn]] inline void CannotConvert()
{
    throw EConvertError(u"Cannot convert type");
}

// A zero-terminated UTF-16 text; nil reads as empty. The buffer need not be
// aligned for Char.
inline String ReadWideZ(const void* P)
{
    String s;
    if (!P)
        return s;
    for (const Byte* b = static_cast<const Byte*>(P);; b += 2) {
        Char c;
        std::memcpy(&c, b, sizeof c);
        if (c == 0)
            break;
        s.push_back(c);
    }
    return s;
}

inline AnsiString ReadAnsiZ(const void* P)
{
    return P ? AnsiString(static_cast<const char*>(P)) : AnsiString();
}

// Drops trailing blanks and control characters (codes up to 32).
template <class S>
void TrimTrailingControls(S& Text)
{
    while (!Text.empty() && static_cast<std::make_unsigned_t<typename S::value_type>>(Text.back()) <= 32)
        Text.pop_back();
}

// A temporary child-field buffer freed on every path.
struct TempBuffer {
    void* Buf = nullptr;
    bool Native = true;
    TempBuffer() = default;
    TempBuffer(const TempBuffer&) = delete;
    TempBuffer& operator=(const TempBuffer&) = delete;
    ~TempBuffer()
    {
        if (Buf && !Native)
            Marshal::FreeHGlobal(Buf);
    }
};

// How many bytes at the end of Bytes begin a UTF-8 character that is not
// complete yet; a streamed reader carries them over to the next block.
inline std::size_t Utf8TailToCarry(const TBytes& Bytes)
{
    const std::size_t n = Bytes.size();
    for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
        const Byte b = Bytes[n - k];
        if ((b & 0xC0) == 0x80)
            continue;
        const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return need > k ? k : 0;
    }
    return 0;
}
