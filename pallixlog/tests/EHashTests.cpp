// Checksums and hashes of the logger against their published test vectors.
#include "pallixlog/EHash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string Hex(const TMD5Digest& d)
{
    std::string s;
    char buf[3];
    for (Byte b : d.Bytes) std::snprintf(buf, sizeof buf, "%02x", b), s += buf;
    return s;
}

} // namespace

TEST(LoggerHash, CrcVectors)
{
    EXPECT_EQ(CalcCRC32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(CalcCRC32("", 0), 0u);
    EXPECT_EQ(CalcCRC32(nullptr, 5), 0u);
    // The zip writer runs the bare register and inverts itself.
    Cardinal reg = 0xFFFFFFFF;
    for (char c : std::string("123456789")) reg = UpdateCRC32(reg, Byte(c));
    EXPECT_EQ(~reg, 0xCBF43926u);
    EXPECT_EQ(CalcCRC16(u"123456789"), 0x31C3);
    EXPECT_EQ(CalcCRC16(u""), 0);
}

TEST(LoggerHash, MD5Rfc1321Suite)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [in, want] : cases) {
        TMD5Digest d;
        CalcMD5(in.data(), in.size(), d);
        EXPECT_EQ(Hex(d), want) << in;
    }
}

TEST(LoggerHash, HashBytes65599)
{
    EXPECT_EQ(HashBytes65599("abc", 3), 0x3025F862u);
    EXPECT_EQ(HashBytes65599("", 0), 0u);
}
