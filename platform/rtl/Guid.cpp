#include "rtl/Guid.h"
#include "rtl/AsciiChars.h"

#include "rtl/Exceptions.h"
#include "rtl/SysServices.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace {

constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

void AppendHex(String& out, unsigned value, int digits)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kHexDigits[(value >> shift) & 0xF];
}


// Reads `digits` hex digits at pos; false when any is not a hex digit.
bool ReadHex(StringView s, std::size_t pos, int digits, UInt64& value)
{
    value = 0;
    for (int k = 0; k < digits; ++k) {
        int v = HexValue(s[pos + k]);
        if (v < 0)
            return false;
        value = value << 4 | static_cast<unsigned>(v);
    }
    return true;
}

}  // namespace

TGUID CreateGUID()
{
    Byte bytes[sizeof(TGUID)];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            RaiseLastOSError(SetLastErrorFromErrno());
        }
        got += static_cast<std::size_t>(n);
    }
    TGUID g;
    std::memcpy(&g, bytes, sizeof g);
    // Mark the value as a random GUID: version 4 in the top nibble of D3 and
    // the standard variant (binary 10) in the top bits of D4[0].
    g.D3 = static_cast<Word>((g.D3 & 0x0FFF) | 0x4000);
    g.D4[0] = static_cast<Byte>((g.D4[0] & 0x3F) | 0x80);
    return g;
}

String GUIDToString(const TGUID& Guid)
{
    String s;
    s.reserve(38);
    s += u'{';
    AppendHex(s, Guid.D1, 8);
    s += u'-';
    AppendHex(s, Guid.D2, 4);
    s += u'-';
    AppendHex(s, Guid.D3, 4);
    s += u'-';
    AppendHex(s, Guid.D4[0], 2);
    AppendHex(s, Guid.D4[1], 2);
    s += u'-';
    for (int k = 2; k < 8; ++k)
        AppendHex(s, Guid.D4[k], 2);
    s += u'}';
    return s;
}

bool TryStringToGUID(StringView S, TGUID& Guid)
{
    if (S.size() != 38 || S[0] != u'{' || S[37] != u'}' || S[9] != u'-' || S[14] != u'-' || S[19] != u'-' ||
        S[24] != u'-')
        return false;
    TGUID g{};
    UInt64 v = 0;
    if (!ReadHex(S, 1, 8, v))
        return false;
    g.D1 = static_cast<Cardinal>(v);
    if (!ReadHex(S, 10, 4, v))
        return false;
    g.D2 = static_cast<Word>(v);
    if (!ReadHex(S, 15, 4, v))
        return false;
    g.D3 = static_cast<Word>(v);
    static constexpr std::size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int k = 0; k < 8; ++k) {
        if (!ReadHex(S, kBytePos[k], 2, v))
            return false;
        g.D4[k] = static_cast<Byte>(v);
    }
    Guid = g;
    return true;
}

TGUID StringToGUID(StringView S)
{
    TGUID g{};
    if (!TryStringToGUID(S, g))
        throw EConvertError(u"'%s' is not a valid GUID value", {S});
    return g;
}
