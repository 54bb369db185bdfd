// The debug-information cipher (see ECipher.h).
//
// The rounds differ from the published TEA on purpose: each half advances
// by the sum of the four terms, not by the XOR of three. Blocks written by
// the build step decipher only with this form.
#include "pallixlog/ECipher.h"

#include "pallixlog/EHash.h"
#include "pallixlog/ELowLevel.h"
#include "rtl/HoldOff.h"
#include "rtl/Utf.h"

#include <cstring>
#include <mutex>

namespace {

constexpr Cardinal kDelta = 0x9E3779B9;
constexpr Cardinal kDecryptSum = 0xC6EF3720; // kDelta * 32, modulo 2^32
constexpr int kRounds = 32;

// The process-wide key with the password it was made from. The CRC is only
// a quick pre-check: two different passwords may share it, so the text
// decides.
struct TCipherState {
    THoldOffMutex Lock;
    TCipherKey Key;
    Cardinal CRC = 1;
    String Password = u"1";
    bool Keyed = false;
};

TCipherState& State()
{
    static TCipherState state;
    return state;
}

Cardinal LoadBE(const Byte* p)
{
    return (Cardinal(p[0]) << 24) | (Cardinal(p[1]) << 16) | (Cardinal(p[2]) << 8) | Cardinal(p[3]);
}

void StoreBE(Byte* p, Cardinal v)
{
    p[0] = static_cast<Byte>(v >> 24);
    p[1] = static_cast<Byte>(v >> 16);
    p[2] = static_cast<Byte>(v >> 8);
    p[3] = static_cast<Byte>(v);
}

void Rekey(TCipherState& s, StringView password)
{
    UTF8String bytes = StringToUTF8(password);
    Cardinal crc = CalcCRC32(bytes.data(), bytes.size());
    if (s.Keyed && crc == s.CRC && password == StringView(s.Password)) return;
    s.Key = MakeCipherKey(password);
    s.CRC = crc;
    s.Password = String(password);
    s.Keyed = true;
}

TCipherKey CurrentKey()
{
    TCipherState& s = State();
    std::lock_guard<THoldOffMutex> guard(s.Lock);
    if (!s.Keyed) Rekey(s, StringView());
    return s.Key;
}

// The tail: XOR with the encryption of the chaining value.
void XorTail(const TCipherKey& key, const Byte* chain, const Byte* src, Byte* dst, std::size_t n)
{
    Byte pad[8];
    std::memcpy(pad, chain, 8);
    EncipherBlock(key, pad);
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<Byte>(src[i] ^ pad[i]);
}

} // namespace

TCipherKey MakeCipherKey(StringView password)
{
    UTF8String bytes = StringToUTF8(password);
    TMD5Digest digest;
    CalcMD5(bytes.data(), bytes.size(), digest);
    TCipherKey key;
    for (int i = 0; i < 4; ++i) key.K[i] = LoadBE(digest.Bytes + 4 * i);
    return key;
}

void SetCipherPassword(StringView password)
{
    TCipherState& s = State();
    std::lock_guard<THoldOffMutex> guard(s.Lock);
    Rekey(s, password);
}

TCipherKey GetCipherKey() { return CurrentKey(); }

void EncipherBlock(const TCipherKey& key, Byte* block)
{
    Cardinal y = LoadBE(block), z = LoadBE(block + 4), sum = 0;
    const Cardinal* k = key.K;
    for (int i = 0; i < kRounds; ++i) {
        sum += kDelta;
        y += (z << 4) + (k[0] ^ z) + (sum ^ (z >> 5)) + k[1];
        z += (y << 4) + (k[2] ^ y) + (sum ^ (y >> 5)) + k[3];
    }
    StoreBE(block, y);
    StoreBE(block + 4, z);
}

void DecipherBlock(const TCipherKey& key, Byte* block)
{
    Cardinal y = LoadBE(block), z = LoadBE(block + 4), sum = kDecryptSum;
    const Cardinal* k = key.K;
    for (int i = 0; i < kRounds; ++i) {
        z -= (y << 4) + (k[2] ^ y) + (sum ^ (y >> 5)) + k[3];
        y -= (z << 4) + (k[0] ^ z) + (sum ^ (z >> 5)) + k[1];
        sum -= kDelta;
    }
    StoreBE(block, y);
    StoreBE(block + 4, z);
}

void EncryptBuffer(const TCipherKey& key, const void* source, void* dest, std::size_t size)
{
    const Byte* src = static_cast<const Byte*>(source);
    Byte* dst = static_cast<Byte*>(dest);
    Byte chain[8];
    std::memset(chain, 0xFF, 8);
    std::size_t pos = 0;
    for (; pos + 8 <= size; pos += 8) {
        Byte block[8];
        for (int i = 0; i < 8; ++i) block[i] = static_cast<Byte>(src[pos + i] ^ chain[i]);
        EncipherBlock(key, block);
        std::memcpy(dst + pos, block, 8);
        std::memcpy(chain, block, 8);
    }
    XorTail(key, chain, src + pos, dst + pos, size - pos);
}

void DecryptBuffer(const TCipherKey& key, const void* source, void* dest, std::size_t size)
{
    const Byte* src = static_cast<const Byte*>(source);
    Byte* dst = static_cast<Byte*>(dest);
    Byte chain[8];
    std::memset(chain, 0xFF, 8);
    std::size_t pos = 0;
    for (; pos + 8 <= size; pos += 8) {
        Byte cipher[8], block[8];
        std::memcpy(cipher, src + pos, 8);
        std::memcpy(block, cipher, 8);
        DecipherBlock(key, block);
        for (int i = 0; i < 8; ++i) dst[pos + i] = static_cast<Byte>(block[i] ^ chain[i]);
        std::memcpy(chain, cipher, 8);
    }
    XorTail(key, chain, src + pos, dst + pos, size - pos);
}

void EncryptBuffer(const void* source, void* dest, std::size_t size)
{
    EncryptBuffer(CurrentKey(), source, dest, size);
}

void DecryptBuffer(const void* source, void* dest, std::size_t size)
{
    DecryptBuffer(CurrentKey(), source, dest, size);
}

Cardinal MakePasswordCheck(const TCipherKey& key, Cardinal signature)
{
    Byte bytes[4];
    std::memcpy(bytes, &signature, 4);
    EncryptBuffer(key, bytes, bytes, 4);
    Cardinal value;
    std::memcpy(&value, bytes, 4);
    return value;
}

bool CheckPasswordValue(const TCipherKey& key, Cardinal value)
{
    Byte bytes[4];
    std::memcpy(bytes, &value, 4);
    DecryptBuffer(key, bytes, bytes, 4);
    Cardinal plain;
    std::memcpy(&plain, bytes, 4);
    return IsPXDataMagic(plain);
}

void ECipherStart() { SetCipherPassword(StringView()); }
