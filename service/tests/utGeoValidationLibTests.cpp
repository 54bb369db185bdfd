#include "service/utGeoValidationLib.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

TEST(SplitStreetAddress, Table)
{
    struct Case {
        const char16_t* address;
        const char16_t* house;
        const char16_t* direction;
        const char16_t* street;
    };
    const Case cases[] = {
        {u"1234 N MAIN ST", u"1234", u"N", u"MAIN ST"},
        {u"1234 NE 5TH AVE", u"1234", u"NE", u"5TH AVE"},
        {u"1234 SW ELM", u"1234", u"SW", u"ELM"},
        {u"1234 NORTH ST", u"1234", u"", u"NORTH ST"},
        {u"N MAIN ST", u"", u"N", u"MAIN ST"},
        {u"W\tMAIN ST", u"", u"W", u"MAIN ST"},
        {u"MAIN ST", u"", u"", u"MAIN ST"},
        {u"", u"", u"", u""},
        {u"1234\tE MAIN ST", u"1234", u"E", u"MAIN ST"},
        // Only the whitespace character after each part goes.
        {u"12  MAIN ST", u"12", u"", u" MAIN ST"},
        // Digits without the whitespace after them are no house number.
        {u"1234", u"", u"", u"1234"},
        {u"12B MAIN ST", u"", u"", u"12B MAIN ST"},
        {u" 1234 MAIN ST", u"", u"", u" 1234 MAIN ST"},
        // Directions are upper case only.
        {u"1234 n main st", u"1234", u"", u"n main st"},
        {u"1234 N", u"1234", u"", u"N"},
    };
    for (const Case& c : cases) {
        String house, direction, street = u"stale";
        SplitStreetAddress(c.address, house, direction, street);
        EXPECT_EQ(house, c.house) << StringToUTF8(c.address);
        EXPECT_EQ(direction, c.direction) << StringToUTF8(c.address);
        EXPECT_EQ(street, c.street) << StringToUTF8(c.address);
    }
}

TEST(SplitStreetAddress, PartsNotFoundAreLeftAsPassed)
{
    String house = u"h", direction = u"d", street;
    SplitStreetAddress(u"MAIN ST", house, direction, street);
    EXPECT_EQ(house, u"h");
    EXPECT_EQ(direction, u"d");
    EXPECT_EQ(street, u"MAIN ST");
}
