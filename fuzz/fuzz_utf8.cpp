// UTF-8 buffer and string conversions and the UTF-8 encoding over arbitrary
// bytes: no overrun, every result terminated where promised, and a UTF-16
// text survives the round trip through UTF-8 whenever it is well formed.
#include "store/CLRClasses.h"
#include "store/CRTypes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

bool WellFormed(const String& s)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        const Char c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF)
                return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the destination size for the buffer routines.
    const Cardinal room = data[0];
    const auto* bytes = reinterpret_cast<const Byte*>(data + 1);
    const auto count = static_cast<Cardinal>(size - 1);

    // Bytes taken as UTF-8.
    const String wide = Utf8ToWideStr(AnsiString(reinterpret_cast<const char*>(bytes), count));
    Check(Utf8ToWideBuf(nullptr, 0, bytes, count) == wide.size());
    std::vector<Char> wbuf(room + 1, 0x7777);
    const Cardinal wr = Utf8ToWideBuf(wbuf.data(), room, bytes, count);
    Check(wr <= room || room == 0);
    Check(wbuf[room] == 0x7777);
    if (wr > 0 && room > 0)
        Check(wbuf[wr - 1] == 0);
    Check(WellFormed(wide));
    Check(Utf8ToWideStr(WideStrToUtf8(wide)) == wide);

    // The same bytes taken as UTF-16 code units.
    String units(count / 2, u'\0');
    std::memcpy(units.data(), bytes, units.size() * sizeof(Char));
    const AnsiString utf8 = WideStrToUtf8(units);
    std::vector<Byte> nbuf(room + 1, 0x77);
    const Cardinal nr = WideToUtf8Buf(nbuf.data(), room, units.data(), static_cast<Cardinal>(units.size()));
    // No room is a size query.
    Check(room == 0 ? nr == utf8.size() : nr <= room);
    Check(nbuf[room] == 0x77);
    if (nr > 0 && room > 0) {
        Check(nbuf[nr - 1] == 0);
        // Never a cut sequence before the terminator.
        Check(Utf8ToWideStr(AnsiString(reinterpret_cast<const char*>(nbuf.data()), nr - 1)).find(u'\uFFFD') ==
                  String::npos ||
              utf8.find("\xEF\xBF\xBD") != AnsiString::npos);
    }
    if (WellFormed(units) && units.find(u'\0') == String::npos)
        Check(Utf8ToWideStr(utf8) == units);

    // The encoding classes over the same input.
    const TBytes raw(bytes, bytes + count);
    Encoding* enc = Encoding::UTF8();
    const String decoded = enc->GetString(raw);
    Check(decoded == wide);
    if (count > 0) {
        const Integer index = static_cast<Integer>(room % count);
        const Integer len = static_cast<Integer>(count) - index;
        Check(enc->GetWideString(raw, index, len) == Utf8ToWideStr(AnsiString(raw.begin() + index, raw.end())));
    }
    Check(Encoding::Convert(Encoding::UTF8(), Encoding::Unicode(), raw) == Encoding::Unicode()->GetBytes(wide));
    Check(Encoding::BigEndianUnicode()->GetBytes(units).size() == 2 * units.size());
    return 0;
}
