#include "rtl/Exceptions.h"
#include "rtl/Guid.h"

#include <gtest/gtest.h>

#include <set>

TEST(Guid, TextRoundTripKeepsEveryField)
{
    const TGUID g{0x3A7C1E92, 0x5B04, 0x4D8F, {0xA6, 0xE1, 0x92, 0xC0, 0xF3, 0xB7, 0xD4, 0x58}};
    EXPECT_EQ(GUIDToString(g), u"{3A7C1E92-5B04-4D8F-A6E1-92C0F3B7D458}");
    EXPECT_EQ(StringToGUID(u"{3A7C1E92-5B04-4D8F-A6E1-92C0F3B7D458}"), g);
    // Lower-case digits are read; the text written back is upper case.
    TGUID lower = StringToGUID(u"{3a7c1e92-5b04-4d8f-a6e1-92c0f3b7d458}");
    EXPECT_TRUE(IsEqualGUID(lower, g));
    EXPECT_EQ(GUIDToString(lower), u"{3A7C1E92-5B04-4D8F-A6E1-92C0F3B7D458}");

    EXPECT_EQ(GUIDToString(GUID_NULL), u"{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(GUIDToString(TGUID{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}),
              u"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}");
}

TEST(Guid, EqualityComparesAllSixteenBytes)
{
    const TGUID a{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    TGUID b = a;
    EXPECT_TRUE(a == b);
    b.D4[7] = 12;
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(IsEqualGUID(a, b));
    EXPECT_FALSE(IsEqualGUID(a, GUID_NULL));
    EXPECT_EQ(sizeof(TGUID), 16u);
}

TEST(Guid, MalformedTextIsRejected)
{
    const String bad[] = {
        u"",
        u"3A7C1E92-5B04-4D8F-A6E1-92C0F3B7D458",     // no braces
        u"{3A7C1E92-5B04-4D8F-A6E1-92C0F3B7D458",    // no closing brace
        u"{3A7C1E92-5B04-4D8F-A6E1-92C0F3B7D458} ",  // trailing blank
        u" {3A7C1E92-5B04-4D8F-A6E1-92C0F3B7D458}",  // leading blank
        u"{3A7C1E925-B04-4D8F-A6E1-92C0F3B7D458}",   // hyphen moved
        u"{3A7C1E92-5B04-4D8F-A6E192C0-F3B7D458}",   // last group split differently
        u"{3A7C1E92-5B04-4D8F-A6E1-92C0F3B7D45G}",   // not a hex digit
        u"{3A7C1E92-5B04-4D8F-A6E1-92C0F3B7D45}",    // one digit short
        u"{3A7C1E92+5B04-4D8F-A6E1-92C0F3B7D458}",
        u"(3A7C1E92-5B04-4D8F-A6E1-92C0F3B7D458)",
        u"{123}",
    };
    for (const String& s : bad) {
        SCOPED_TRACE(std::string(s.begin(), s.end()));
        TGUID g{7, 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}};
        const TGUID before = g;
        EXPECT_FALSE(TryStringToGUID(s, g));
        EXPECT_EQ(g, before);  // untouched on failure
        try {
            StringToGUID(s);
            ADD_FAILURE() << "no exception";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.GetMessage(), u"'" + s + u"' is not a valid GUID value");
        }
    }
}

TEST(Guid, CreateGivesDistinctRandomVersionFourValues)
{
    std::set<String> seen;
    for (int i = 0; i < 200; ++i) {
        TGUID g = CreateGUID();
        EXPECT_EQ(g.D3 >> 12, 4) << "version nibble";
        EXPECT_EQ(g.D4[0] & 0xC0, 0x80) << "variant bits";
        String text = GUIDToString(g);
        EXPECT_EQ(StringToGUID(text), g);
        EXPECT_TRUE(seen.insert(text).second) << "duplicate GUID";
    }
}
