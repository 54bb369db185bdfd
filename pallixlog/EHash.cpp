// Checksums and hashes of the exception logger. The tables are built on
// first use without a lock: two threads building at once write the same
// values, and the ready flag is set only after the table is complete.
#include "pallixlog/EHash.h"

#include "rtl/Utf.h"

#include <atomic>
#include <cstring>

namespace {

Cardinal GCRC32Table[256];
std::atomic<bool> GCRC32Ready{false};

// The polynomial is built from its exponents, which gives the reflected
// form 0xEDB88320 without writing the constant down.
void BuildCRC32Table()
{
    static const int exponents[] = {0, 1, 2, 4, 5, 7, 8, 10, 11, 12, 16, 22, 23, 26};
    Cardinal poly = 0;
    for (int e : exponents) poly |= 1u << (31 - e);
    for (Cardinal n = 0; n < 256; ++n) {
        Cardinal c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (poly ^ (c >> 1)) : (c >> 1);
        GCRC32Table[n] = c;
    }
    GCRC32Ready.store(true, std::memory_order_release);
}

const Cardinal* CRC32Table()
{
    if (!GCRC32Ready.load(std::memory_order_acquire)) BuildCRC32Table();
    return GCRC32Table;
}

Word GCRC16Table[256];
std::atomic<bool> GCRC16Ready{false};

const Word* CRC16Table()
{
    if (!GCRC16Ready.load(std::memory_order_acquire)) {
        for (unsigned n = 0; n < 256; ++n) {
            unsigned c = n << 8;
            for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? ((c << 1) ^ 0x1021) : (c << 1);
            GCRC16Table[n] = static_cast<Word>(c);
        }
        GCRC16Ready.store(true, std::memory_order_release);
    }
    return GCRC16Table;
}

// --- MD5 (RFC 1321) ---------------------------------------------------------

inline Cardinal Rol(Cardinal x, int n) { return (x << n) | (x >> (32 - n)); }

// Per-step shift amounts and the sine-derived constants of the four rounds.
const int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
                        14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
const Cardinal kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

void MD5Block(Cardinal st[4], const Byte* p)
{
    Cardinal m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = Cardinal(p[i * 4]) | Cardinal(p[i * 4 + 1]) << 8 | Cardinal(p[i * 4 + 2]) << 16 |
               Cardinal(p[i * 4 + 3]) << 24;
    Cardinal a = st[0], b = st[1], c = st[2], d = st[3];
    for (int i = 0; i < 64; ++i) {
        Cardinal f;
        int g;
        if (i < 16) f = (b & c) | (~b & d), g = i;
        else if (i < 32) f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
        else if (i < 48) f = b ^ c ^ d, g = (3 * i + 5) % 16;
        else f = c ^ (b | ~d), g = (7 * i) % 16;
        Cardinal t = d;
        d = c;
        c = b;
        b = b + Rol(a + f + kSine[i] + m[g], kShift[i]);
        a = t;
    }
    st[0] += a, st[1] += b, st[2] += c, st[3] += d;
}

} // namespace

Cardinal UpdateCRC32(Cardinal reg, Byte b) { return CRC32Table()[(reg ^ b) & 0xFF] ^ (reg >> 8); }

Cardinal CalcCRC32(const void* buffer, std::size_t length)
{
    if (buffer == nullptr || length == 0) return 0;
    const Byte* p = static_cast<const Byte*>(buffer);
    Cardinal reg = 0xFFFFFFFF;
    for (std::size_t i = 0; i < length; ++i) reg = UpdateCRC32(reg, p[i]);
    return ~reg;
}

Word CalcCRC16(StringView text)
{
    const Word* table = CRC16Table();
    UTF8String bytes = StringToUTF8(text);
    Word reg = 0;
    for (unsigned char b : bytes) reg = static_cast<Word>(table[(b ^ (reg >> 8)) & 0xFF] ^ (reg << 8));
    return reg;
}

void CalcMD5(const void* buffer, std::size_t length, TMD5Digest& digest)
{
    Cardinal st[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const Byte* p = static_cast<const Byte*>(buffer);
    std::size_t whole = length / 64 * 64;
    for (std::size_t i = 0; i < whole; i += 64) MD5Block(st, p + i);
    // The tail, the 0x80 terminator and the bit length fill one or two
    // final blocks.
    Byte tail[128] = {};
    std::size_t rest = length - whole;
    if (rest) std::memcpy(tail, p + whole, rest);
    tail[rest] = 0x80;
    std::size_t total = rest + 1 + 8 <= 64 ? 64 : 128;
    unsigned long long bits = static_cast<unsigned long long>(length) * 8;
    for (int i = 0; i < 8; ++i) tail[total - 8 + i] = static_cast<Byte>(bits >> (8 * i));
    for (std::size_t i = 0; i < total; i += 64) MD5Block(st, tail + i);
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) digest.Bytes[i * 4 + k] = static_cast<Byte>(st[i] >> (8 * k));
}

Cardinal HashBytes65599(const void* buffer, std::size_t length)
{
    const Byte* p = static_cast<const Byte*>(buffer);
    Cardinal h = 0;
    for (std::size_t i = 0; i < length; ++i) h = h * 65599u + p[i];
    return h;
}
