// Unique keys from GUIDs. The 32 hex digits of a GUID fall into ten groups
// of three plus a leading group of two; a group of three (12 bits) fits two
// digits of a 64-digit alphabet exactly, which gives 22 characters. The
// alphabet runs in character-code order ('0' < 'A' < 'a' < '{' < '|'), so an
// ordinal (case-sensitive) comparison of two keys orders them as their GUIDs.
#include "service/BvUniqueID.h"

#include "rtl/Exceptions.h"
#include "rtl/Guid.h"

#include <cassert>

namespace {

constexpr StringView KeyDigits = u"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz{|";
static_assert(KeyDigits.size() == 64);

int HexValue(Char c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    return -1;
}

} // namespace

String HexDigitsOnly(StringView s)
{
    String result;
    result.reserve(s.size());
    for (Char c : s) {
        const int v = HexValue(c);
        if (v >= 0)
            result += static_cast<Char>(v < 10 ? u'0' + v : u'A' + v - 10);
    }
    return result;
}

String ToBase64Digits(Integer count, Int64 value)
{
    if (value < 0)
        throw ERangeError(u"Range check error");
    String result;
    if (count <= 0) {
        if (value != 0)
            throw ERangeError(u"Range check error");
        return result;
    }
    result.reserve(static_cast<std::size_t>(count));
    for (Integer k = count - 1; k >= 0; --k) {
        // 64^k overflows 64 bits from k = 11 on; every value is below it, so
        // those leading digits are zero.
        if (k >= 11) {
            result += KeyDigits[0];
            continue;
        }
        const Int64 divisor = Int64(1) << (6 * k);
        const Int64 digit = value / divisor;
        if (digit > 63)
            throw ERangeError(u"Range check error");
        result += KeyDigits[static_cast<std::size_t>(digit)];
        value %= divisor;
    }
    return result;
}

String HexToKey(StringView hex)
{
    // Filled from the right, a group at a time; a group of at most three hex
    // digits is below 4096 and so always fits its two key digits.
    const std::size_t groups = (hex.size() + 2) / 3;
    String result(2 * groups, KeyDigits[0]);
    std::size_t end = hex.size();
    for (std::size_t g = groups; g-- > 0;) {
        const std::size_t begin = end >= 3 ? end - 3 : 0;
        int value = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const int v = HexValue(hex[i]);
            if (v < 0)
                throw EConvertError(u"'%s' is not a valid integer value",
                                    {String(u"$") + String(hex.substr(begin, end - begin))});
            value = value * 16 + v;
        }
        assert(value < 64 * 64);
        result[2 * g] = KeyDigits[static_cast<std::size_t>(value / 64)];
        result[2 * g + 1] = KeyDigits[static_cast<std::size_t>(value % 64)];
        end = begin;
    }
    assert(end == 0);
    return result;
}

String NewUniqueKey()
{
    const String hex = HexDigitsOnly(GUIDToString(CreateGUID()));
    assert(hex.size() == 32);
    return HexToKey(hex);
}
