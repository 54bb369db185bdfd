// The debug-information cipher: key derivation, block rounds, the chained
// buffer mode with its XOR-only tail, the password word, and re-keying.
#include "pallixlog/ECipher.h"
#include "pallixlog/EHash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ciphertests {

std::vector<Byte> Bytes(std::initializer_list<int> list)
{
    std::vector<Byte> out;
    for (int b : list) out.push_back(static_cast<Byte>(b));
    return out;
}

// The tests live in the namespace too, so that its helpers win over
// those of other test files in a unity build.

TEST(Cipher, EmptyPasswordKeyIsTheMD5OfNothing)
{
    TCipherKey key = MakeCipherKey(u"");
    EXPECT_EQ(key.K[0], 0xD41D8CD9u);
    EXPECT_EQ(key.K[1], 0x8F00B204u);
    EXPECT_EQ(key.K[2], 0xE9800998u);
    EXPECT_EQ(key.K[3], 0xECF8427Eu);
    ECipherStart();
    EXPECT_EQ(GetCipherKey(), key);
}

TEST(Cipher, RoundsAreTheFourTermForm)
{
    // Vectors computed independently under the empty password's key; the
    // published TEA (XOR of three terms) gives other bytes.
    TCipherKey key = MakeCipherKey(u"");
    Byte block[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    EncipherBlock(key, block);
    EXPECT_EQ(std::vector<Byte>(block, block + 8), Bytes({0x14, 0xC8, 0x1D, 0x62, 0xB7, 0x5B, 0xF9, 0xC6}));
    DecipherBlock(key, block);
    for (Byte b : block) EXPECT_EQ(b, 0);
    // A 5-byte name is a tail only: XOR with the encryption of 8 x 0xFF.
    Byte name[5] = {'U', 'n', 'i', 't', '1'};
    EncryptBuffer(key, name, name, 5);
    EXPECT_EQ(std::vector<Byte>(name, name + 5), Bytes({0x65, 0xD0, 0x16, 0xD7, 0x9C}));
}

TEST(Cipher, BuffersRoundTripAndTheTailIsXorOnly)
{
    TCipherKey key = MakeCipherKey(u"secret");
    for (std::size_t size : {0u, 3u, 8u, 12u, 16u, 23u}) {
        SCOPED_TRACE(size);
        std::vector<Byte> plain(size);
        for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<Byte>(i * 37);
        std::vector<Byte> enc(size), dec(size);
        EncryptBuffer(key, plain.data(), enc.data(), size);
        if (size >= 8) {
            EXPECT_NE(enc, plain);
        }
        DecryptBuffer(key, enc.data(), dec.data(), size);
        EXPECT_EQ(dec, plain);
        // In place as well.
        std::vector<Byte> inplace = plain;
        EncryptBuffer(key, inplace.data(), inplace.data(), size);
        EXPECT_EQ(inplace, enc);
    }
    // Eight zero bytes come back.
    std::vector<Byte> zeros(8, 0), enc(8), dec(8);
    EncryptBuffer(key, zeros.data(), enc.data(), 8);
    DecryptBuffer(key, enc.data(), dec.data(), 8);
    EXPECT_EQ(dec, zeros);

    // The last 4 of 12 bytes are only XORed: a flipped bit flips the same
    // bit of the result, and enciphering the result's tail again behind the
    // same first block gives the plain tail back.
    std::vector<Byte> buf = Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    std::vector<Byte> once(12), flipped(12), again(12);
    EncryptBuffer(key, buf.data(), once.data(), 12);
    std::vector<Byte> bufFlipped = buf;
    bufFlipped[10] ^= 0x40;
    EncryptBuffer(key, bufFlipped.data(), flipped.data(), 12);
    std::vector<Byte> expect = once;
    expect[10] ^= 0x40;
    EXPECT_EQ(flipped, expect);
    std::vector<Byte> mixed(buf.begin(), buf.begin() + 8);
    mixed.insert(mixed.end(), once.begin() + 8, once.end());
    EncryptBuffer(key, mixed.data(), again.data(), 12);
    EXPECT_TRUE(std::equal(again.begin() + 8, again.end(), buf.begin() + 8));
}

TEST(Cipher, ProcessWideFormsUseTheCurrentKey)
{
    SetCipherPassword(u"pw");
    std::vector<Byte> plain = Bytes({'n', 'a', 'm', 'e', '1', '2', '3', '4', '5'}), a(9), b(9);
    EncryptBuffer(plain.data(), a.data(), 9);
    EncryptBuffer(MakeCipherKey(u"pw"), plain.data(), b.data(), 9);
    EXPECT_EQ(a, b);
    DecryptBuffer(a.data(), b.data(), 9);
    EXPECT_EQ(b, plain);
    ECipherStart();
}

TEST(Cipher, PasswordWordAcceptsEveryContainerSignature)
{
    TCipherKey key = MakeCipherKey(u"pw"), other = MakeCipherKey(u"other");
    for (Cardinal sig : {0x700FAB10u, 0x100FAB10u, 0x000FAB10u}) {
        Cardinal check = MakePasswordCheck(key, sig);
        EXPECT_TRUE(CheckPasswordValue(key, check));
        EXPECT_FALSE(CheckPasswordValue(other, check));
    }
    EXPECT_FALSE(CheckPasswordValue(key, MakePasswordCheck(key, 0x12345678)));
}

// Two passwords with the same CRC-32 must still give their own keys: a
// cache keyed by the CRC alone kept the first key and deciphered the second
// module's names into garbage.
TEST(Cipher, PasswordsWithEqualCRCStillRekey)
{
    const char a[] = "FjTB4wpn", b[] = "DOnEnp2A";
    ASSERT_EQ(CalcCRC32(a, 8), CalcCRC32(b, 8));
    SetCipherPassword(u"FjTB4wpn");
    EXPECT_EQ(GetCipherKey(), MakeCipherKey(u"FjTB4wpn"));
    SetCipherPassword(u"DOnEnp2A");
    EXPECT_EQ(GetCipherKey(), MakeCipherKey(u"DOnEnp2A"));
    EXPECT_NE(MakeCipherKey(u"FjTB4wpn"), MakeCipherKey(u"DOnEnp2A"));
    ECipherStart();
    EXPECT_EQ(GetCipherKey(), MakeCipherKey(u""));
}

} // namespace ciphertests
