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
