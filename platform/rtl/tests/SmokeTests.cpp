#include "rtl/CharClass.h"
#include "rtl/Exceptions.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

TEST(Utf, InvalidSequencesBecomeReplacementCharacters)
{
    EXPECT_EQ(UTF8ToString("a\xC3\xA9"), String(u"a\u00E9"));
    EXPECT_EQ(UTF8ToString("\xFF" "b"), String(u"\uFFFD" "b"));
    EXPECT_EQ(UTF8ToString("\xE2\x82"), String(u"\uFFFD"));
    EXPECT_EQ(UTF8ToString("\xF0\x9F\x98\x80"), String(u"\U0001F600"));
    EXPECT_EQ(StringToUTF8(u"\U0001F600\u00E9"), "\xF0\x9F\x98\x80\xC3\xA9");
}

TEST(Utf, EveryKindOfMalformedInputIsReplaced)
{
    struct Case {
        const char* bytes;
        const char16_t* text;
    };
    const Case cases[] = {
        {"\x80" "a", u"\uFFFD" "a"},                  // lone continuation byte
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                // lead byte that is always overlong
        {"\xE0\x80\xAF" "a", u"\uFFFD" "a"},          // overlong three-byte form
        {"\xED\xA0\x80" "a", u"\uFFFD" "a"},          // an encoded surrogate half
        {"\xF4\x90\x80\x80", u"\uFFFD"},             // beyond U+10FFFF
        {"\xF5\x80", u"\uFFFD\uFFFD"},                // lead byte beyond the range
        {"\xE2\x82" "a\xE2\x82\xAC", u"\uFFFD" "a\u20AC"}, // truncated, then a whole one
        {"\xF0\x9F\x98", u"\uFFFD"},                 // truncated at the end
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},         // the last code point is fine
    };
    for (const Case& c : cases) EXPECT_EQ(UTF8ToString(c.bytes), String(c.text)) << c.bytes;
    // Unpaired surrogates in UTF-16 leave as U+FFFD, never as CESU bytes.
    EXPECT_EQ(StringToUTF8(String(1, Char(0xD800)) + u"a" + String(1, Char(0xDC00))), "\xEF\xBF\xBD" "a\xEF\xBF\xBD");
}

TEST(Utf, AsciiRunsAndWhatFollowsThem)
{
    // The leading ASCII run is copied byte for byte; whatever breaks it
    // must still be encoded as it would have been at the start.
    struct Case {
        String Text;
        std::string Bytes;
    };
    const Case cases[] = {
        {u"", ""},
        {u"SELECT 1", "SELECT 1"},
        {String(u"a\0b", 3), std::string("a\0b", 3)},
        {u"\x7F\u0080", "\x7F\xC2\x80"},
        {u"ab\u00E9cd", "ab\xC3\xA9" "cd"},
        {u"ab\u20AC", "ab\xE2\x82\xAC"},
        {u"ab\U0001F600z", "ab\xF0\x9F\x98\x80z"},
        {u"ab" + String(1, Char(0xDC00)) + u"c", "ab\xEF\xBF\xBD" "c"},
        {u"ab" + String(1, Char(0xD83D)), "ab\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) EXPECT_EQ(StringToUTF8(c.Text), c.Bytes) << c.Bytes;
}

TEST(Exceptions, CarryMessageAndClassName)
{
    try {
        throw EConvertError(u"'%s' is not a valid integer value", {String(u"x")});
    } catch (const Exception& e) {
        EXPECT_EQ(e.GetMessage(), u"'x' is not a valid integer value");
        EXPECT_EQ(e.ClassName(), u"EConvertError");
        EXPECT_STREQ(e.what(), "'x' is not a valid integer value");
    }
}

TEST(CharClass, CaseMapping)
{
    EXPECT_EQ(CharUpper(u'\u00E9'), u'\u00C9');
    EXPECT_EQ(CharLower(u'A'), u'a');
    EXPECT_TRUE(IsCharAlpha(u'\u00E9'));
    EXPECT_FALSE(IsCharAlpha(u'1'));
    // A whole text maps each unit as CharLower does, on either side of
    // the ASCII range and at its letters' edges.
    String all;
    for (Char c = 1; c < 0x250; ++c) all += c;
    String expected = all;
    for (Char& c : expected) c = CharLower(c);
    EXPECT_EQ(CharLowerStr(all), expected);
}
