#include "rtl/CodePages.h"
#include "rtl/Exceptions.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Restores the process ANSI code page after a test changes it.
class ACPGuard {
public:
    ACPGuard() : saved_(GetACP()) {}
    ~ACPGuard() { SetACP(saved_); }

private:
    Cardinal saved_;
};

} // namespace

TEST(CodePages, Cp1252EveryByteRoundTrips)
{
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    String text = AnsiToString(all, 1252);
    ASSERT_EQ(text.size(), 256u);
    EXPECT_EQ(StringToAnsi(text, 1252), all);
    EXPECT_EQ(text[0x80], 0x20AC);
    EXPECT_EQ(text[0x9F], 0x0178);
    EXPECT_EQ(text[0xE9], 0x00E9);
    // The bytes 1252 leaves undefined map to the C1 controls of the same value.
    for (int b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) EXPECT_EQ(text[b], b);
}

TEST(CodePages, UnmappableCharactersBecomeTheDefaultCharacter)
{
    EXPECT_EQ(StringToAnsi(u"a\u4E2Db", 1252), "a?b");
    EXPECT_EQ(StringToAnsi(u"\U0001F600", 1252), "?"); // one character, one '?'
    EXPECT_EQ(StringToAnsi(u"\u00E9\u0151", 1250), "\xE9\xF5");
    EXPECT_EQ(StringToAnsi(u"\u00E9", 1251), "?");
    EXPECT_EQ(StringToAnsi(u"\u00E9", 20127), "?");
    EXPECT_EQ(AnsiToString("a\xE9", 20127), u"a?");

    const String s = u"x\u4E2Dy";
    char buf[8] = {};
    bool used = false;
    EXPECT_EQ(WideCharToMultiByte(1252, 0, s.data(), 3, buf, 8, nullptr, &used), 3);
    EXPECT_EQ(std::string(buf, 3), "x?y");
    EXPECT_TRUE(used);
    const char star = '*';
    EXPECT_EQ(WideCharToMultiByte(1252, 0, s.data(), 3, buf, 8, &star, &used), 3);
    EXPECT_EQ(std::string(buf, 3), "x*y");
    EXPECT_EQ(WideCharToMultiByte(1252, 0, s.data(), 1, buf, 8, nullptr, &used), 1);
    EXPECT_FALSE(used);
}

TEST(CodePages, OtherSingleBytePages)
{
    const String russian = u"\u041F\u0440\u0438\u0432\u0435\u0442";
    EXPECT_EQ(StringToAnsi(russian, 1251), "\xCF\xF0\xE8\xE2\xE5\xF2");
    EXPECT_EQ(AnsiToString("\xCF\xF0\xE8\xE2\xE5\xF2", 1251), russian);
    EXPECT_EQ(AnsiToString("\x80\xC4\xE1", 437), u"\u00C7\u2500\u00DF");
    EXPECT_EQ(AnsiToString("\x9B\xD5", 850), u"\u00F8\u0131");
    EXPECT_EQ(AnsiToString("\xA4", 28591), u"\u00A4");
    EXPECT_EQ(StringToAnsi(u"\u20AC", 28591), "?");
}

TEST(CodePages, UnicodePages)
{
    const String text = u"A\u00E9\u4E2D\U0001F600";
    EXPECT_EQ(AnsiToString(StringToAnsi(text, CP_UTF8), CP_UTF8), text);
    EXPECT_EQ(StringToAnsi(u"ab", CP_UTF16LE), std::string("a\0b\0", 4));
    EXPECT_EQ(StringToAnsi(u"ab", CP_UTF16BE), std::string("\0a\0b", 4));
    EXPECT_EQ(AnsiToString(std::string("\0a\x4E\x2D", 4), CP_UTF16BE), u"a\u4E2D");
    EXPECT_EQ(AnsiToString("\xFF" "a", CP_UTF8), u"\uFFFD" "a");

    Char out[4];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xFF", 1, out, 4), 0);
    EXPECT_EQ(CodePageLastError(), ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC3\xA9", 2, out, 4), 1);
    EXPECT_EQ(out[0], 0xE9);
}

TEST(CodePages, DoubleBytePages)
{
    EXPECT_EQ(StringToAnsi(u"\u65E5\u672C", 932), "\x93\xFA\x96\x7B");
    EXPECT_EQ(AnsiToString("\x93\xFA\x96\x7B" "a", 932), u"\u65E5\u672C" "a");
    EXPECT_EQ(StringToAnsi(u"a\u0E01b", 932), "a?b"); // Thai is not in 932
    EXPECT_EQ(AnsiToString("a\x93", 932), u"a\u30FB"); // truncated lead byte
    EXPECT_EQ(AnsiToString(StringToAnsi(u"\u4E2D\u6587", 936), 936), u"\u4E2D\u6587");
    EXPECT_EQ(AnsiToString(StringToAnsi(u"\uD55C\uAE00", 949), 949), u"\uD55C\uAE00");
    EXPECT_EQ(AnsiToString(StringToAnsi(u"\u4E2D\u6587", 950), 950), u"\u4E2D\u6587");
    // Invalid pairs cost one character per byte and never the text after them.
    EXPECT_EQ(AnsiToString("A\xA2\xE8" "B", 949), u"A??B");
    EXPECT_EQ(AnsiToString("A\x81\x20" "B", 936), u"A? B");
}

TEST(CodePages, ConverterBufferRules)
{
    const Char* text = u"h\u00E9!";
    char buf[8];
    // A size query, then a conversion of the text with its terminator.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr), 5);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, buf, 8, nullptr, nullptr), 5);
    EXPECT_EQ(std::string(buf, 5), std::string("h\xC3\xA9!\0", 5));
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 3, buf, 3, nullptr, nullptr), 0);
    EXPECT_EQ(CodePageLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(WideCharToMultiByte(12345, 0, text, 3, buf, 8, nullptr, nullptr), 0);
    EXPECT_EQ(CodePageLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WideCharToMultiByte(1252, 0, text, 0, buf, 8, nullptr, nullptr), 0);

    Char wide[8];
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "\x80x", -1, nullptr, 0), 3);
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "\x80x", -1, wide, 8), 3);
    EXPECT_EQ(String(wide, 3), String(u"\u20ACx\0", 3));
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 3, wide, 2), 0);
    EXPECT_EQ(CodePageLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(CodePages, ProcessAnsiCodePage)
{
    ACPGuard guard;
    EXPECT_EQ(GetOEMCP(), 437u);
    EXPECT_TRUE(IsValidCodePage(1252));
    EXPECT_TRUE(IsValidCodePage(932));
    EXPECT_FALSE(IsValidCodePage(12345));
    SetACP(1251);
    EXPECT_EQ(GetACP(), 1251u);
    EXPECT_EQ(StringToAnsi(u"\u0416"), "\xC6");
    EXPECT_EQ(AnsiToString("\xC6"), u"\u0416");
    EXPECT_THROW(SetACP(1200), EArgumentException);
    EXPECT_THROW(SetACP(12345), EArgumentException);
    EXPECT_EQ(GetACP(), 1251u);
    EXPECT_THROW(StringToAnsi(u"x", 12345), EEncodingError);
    EXPECT_THROW(AnsiToString("x", 12345), EEncodingError);
}

TEST(CodePages, ConcurrentConversions)
{
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            const Cardinal pages[] = {932, 936, 1251, 1252};
            const String text[] = {u"\u65E5\u672C", u"\u4E2D\u6587", u"\u0416\u0416", u"\u00E9\u20AC"};
            for (int i = 0; i < 300; ++i) {
                int k = (t + i) % 4;
                if (AnsiToString(StringToAnsi(text[k], pages[k]), pages[k]) != text[k]) ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

// KVX_ACP is read at the first use, so each value is tried in a fresh
// process. A value that names no usable ANSI code page is refused, naming
// the value, instead of quietly giving 1252.
TEST(CodePagesDeathTest, AnsiCodePageFromTheEnvironment)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto firstUse = [](const char* value) {
        setenv("KVX_ACP", value, 1);
        try {
            std::fprintf(stderr, "ACP %u\n", GetACP());
        } catch (const EArgumentException& e) {
            std::fprintf(stderr, "%s\n", StringToUTF8(e.GetMessage()).c_str());
            try {
                GetACP();
            } catch (const EArgumentException&) {
                std::_Exit(3);
            }
        }
        std::_Exit(0);
    };
    EXPECT_EXIT(firstUse("1251"), ::testing::ExitedWithCode(0), "ACP 1251");
    EXPECT_EXIT(firstUse(""), ::testing::ExitedWithCode(0), "ACP 1252");
    for (const char* bad : {"1200", "12345", "cp1251", "1251 ", "-1", "99999999999"}) {
        EXPECT_EXIT(firstUse(bad), ::testing::ExitedWithCode(3),
                    std::string("Invalid KVX_ACP value \"") + bad +
                        "\": expected the number of a supported ANSI code page")
            << bad;
    }
}
