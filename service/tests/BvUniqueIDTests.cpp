#include "service/BvUniqueID.h"

#include "rtl/Exceptions.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

constexpr StringView Alphabet = u"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz{|";

// The 32 hex digits a key was made from: each pair of key digits is one
// group of three hex digits, the first pair the leading group of two.
std::string KeyToHex(const String& key)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < key.size(); i += 2) {
        const std::size_t hi = Alphabet.find(key[i]);
        const std::size_t lo = Alphabet.find(key[i + 1]);
        if (hi == StringView::npos || lo == StringView::npos)
            return "bad digit";
        const std::size_t v = hi * 64 + lo;
        if (i == 0) {
            if (v > 255)
                return "first group too large";
        } else {
            out += hex[v >> 8];
        }
        out += hex[(v >> 4) & 15];
        out += hex[v & 15];
    }
    return out;
}

} // namespace

TEST(UniqueKey, KnownGuidGivesItsKey)
{
    const String hex = HexDigitsOnly(u"{3a7c1e92-5B04-4D8F-A6E1-92C0F3B7D458}");
    EXPECT_EQ(hex, u"3A7C1E925B044D8FA6E192C0F3B7D458");
    EXPECT_EQ(HexToKey(hex), u"0wV1wIMmHDZwRXai3pjzHO");
    EXPECT_EQ(KeyToHex(u"0wV1wIMmHDZwRXai3pjzHO"), "3A7C1E925B044D8FA6E192C0F3B7D458");
}

TEST(UniqueKey, GroupsOfThreeFromTheRight)
{
    struct Case {
        const char16_t* hex;
        const char16_t* key;
    };
    const Case cases[] = {
        {u"000", u"00"},       {u"FFF", u"||"},   {u"fff", u"||"},       {u"040", u"10"},
        {u"03E", u"0{"},       {u"A", u"0A"},     {u"FFFF", u"0F||"},    {u"12345", u"0ID5"},
        {u"", u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HexToKey(c.hex), c.key) << StringToUTF8(c.hex);
    EXPECT_THROW(HexToKey(u"12G"), EConvertError);
    EXPECT_THROW(HexToKey(u"-12"), EConvertError);
}

TEST(UniqueKey, DigitsAreRangeChecked)
{
    EXPECT_EQ(ToBase64Digits(2, 4095), u"||");
    EXPECT_EQ(ToBase64Digits(3, 64), u"010");
    EXPECT_EQ(ToBase64Digits(0, 0), u"");
    // Leading digits beyond the 64-bit range of the divisor are zeros.
    EXPECT_EQ(ToBase64Digits(12, INT64_MAX), u"07||||||||||");
    EXPECT_THROW(ToBase64Digits(2, 4096), ERangeError);
    EXPECT_THROW(ToBase64Digits(1, 64), ERangeError);
    EXPECT_THROW(ToBase64Digits(2, -1), ERangeError);
    EXPECT_THROW(ToBase64Digits(0, 1), ERangeError);
}

TEST(UniqueKey, NewKeyIsARandomGuid)
{
    const String key = NewUniqueKey();
    ASSERT_EQ(key.size(), 22u);
    EXPECT_NE(String(u"0123").find(key[0]), String::npos);
    const std::string hex = KeyToHex(key);
    ASSERT_EQ(hex.size(), 32u) << hex;
    EXPECT_EQ(hex[12], '4') << hex;                               // version 4
    EXPECT_NE(std::string("89AB").find(hex[16]), std::string::npos) << hex;  // RFC 4122 variant
}

TEST(UniqueKey, DistinctAcrossThreads)
{
    constexpr int Threads = 8;
    constexpr int PerThread = 125000;
    std::vector<std::vector<String>> made(Threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t)
        workers.emplace_back([&made, t] {
            made[t].reserve(PerThread);
            for (int i = 0; i < PerThread; ++i)
                made[t].push_back(NewUniqueKey());
        });
    for (std::thread& w : workers)
        w.join();
    std::unordered_set<String> all;
    all.reserve(Threads * PerThread);
    for (const auto& keys : made)
        for (const String& k : keys) {
            ASSERT_EQ(k.size(), 22u);
            all.insert(k);
        }
    EXPECT_EQ(all.size(), std::size_t(Threads) * PerThread);
}
