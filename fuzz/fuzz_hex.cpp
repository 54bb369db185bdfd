// Hexadecimal text routines over arbitrary characters: they stop at the
// first pair outside the digit range, never read or write past Count pairs,
// and bytes written as hex read back unchanged.
#include "store/MemUtils.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto pairs = static_cast<Integer>(size / 2);

    // 8-bit text: exactly the input, so reading past it is caught.
    std::vector<AnsiChar> ansi(data, data + 2 * static_cast<std::size_t>(pairs));
    std::vector<Byte> out(static_cast<std::size_t>(pairs) + 1, 0xA5);
    const Integer n = HexAnsiToBytes(ansi.data(), out.data(), pairs);
    Check(n >= 0 && n <= pairs);
    Check(out[static_cast<std::size_t>(pairs)] == 0xA5);
    if (n < pairs) {
        const auto hi = static_cast<unsigned char>(ansi[2 * static_cast<std::size_t>(n)]);
        const auto lo = static_cast<unsigned char>(ansi[2 * static_cast<std::size_t>(n) + 1]);
        Check(hi < '0' || hi > 'f' || lo < '0' || lo > 'f');
    }

    // UTF-16 text from byte pairs.
    const auto units = static_cast<std::size_t>(size / 2) & ~std::size_t(1);
    std::vector<Char> wide(units);
    if (units > 0)
        std::memcpy(wide.data(), data, units * sizeof(Char));
    const auto widePairs = static_cast<Integer>(units / 2);
    std::vector<Byte> wout(static_cast<std::size_t>(widePairs) + 1, 0xA5);
    const Integer wn = HexCharsToBytes(wide.data(), wout.data(), widePairs);
    Check(wn >= 0 && wn <= widePairs);
    Check(wout[static_cast<std::size_t>(widePairs)] == 0xA5);

    // Round trip of the raw bytes through both text forms.
    const auto count = static_cast<Integer>(size);
    std::vector<Char> chars(2 * size);
    std::vector<AnsiChar> achars(2 * size);
    BytesToHexChars(data, chars.data(), count);
    BytesToHexAnsi(data, achars.data(), count);
    std::vector<Byte> back(size), backA(size);
    Check(HexCharsToBytes(chars.data(), back.data(), count) == count);
    Check(HexAnsiToBytes(achars.data(), backA.data(), count) == count);
    Check(size == 0 || (std::memcmp(back.data(), data, size) == 0 && std::memcmp(backA.data(), data, size) == 0));
    return 0;
}
