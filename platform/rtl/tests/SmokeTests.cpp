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
}
