#include "rtl/Exceptions.h"
#include "rtl/SqlTimeStamp.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

namespace {

TSQLTimeStamp TS(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, unsigned ms = 0)
{
    return TSQLTimeStamp{Word(y), Word(mo), Word(d), Word(h), Word(mi), Word(s), ms};
}

bool Same(const TSQLTimeStamp& a, const TSQLTimeStamp& b)
{
    return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day && a.Hour == b.Hour && a.Minute == b.Minute &&
           a.Second == b.Second && a.Fractions == b.Fractions;
}

} // namespace

TEST(VariantSqlTimeStamp, Validity)
{
    struct Case {
        TSQLTimeStamp ts;
        bool valid;
        const char* what;
    } cases[] = {
        {TS(2016, 2, 29), true, "leap day"},
        {TS(2015, 2, 29), false, "no leap day in 2015"},
        {TS(2000, 2, 29), true, "400-year leap"},
        {TS(1900, 2, 29), false, "100-year non-leap"},
        {TS(2016, 4, 31), false, "April has 30 days"},
        {TS(2016, 13, 1), false, "month 13"},
        {TS(2016, 0, 1), false, "month 0 beside a year"},
        {TS(0, 1, 1), false, "year 0 beside a month"},
        {TS(10000, 1, 1), false, "year beyond 9999"},
        {TS(2016, 1, 1, 24), false, "hour 24"},
        {TS(2016, 1, 1, 23, 60), false, "minute 60"},
        {TS(2016, 1, 1, 23, 59, 60), false, "second 60"},
        {TS(2016, 1, 1, 23, 59, 59, 1000), true, "fractions are not examined"},
        {TS(0, 0, 0, 0, 0, 0, 5), true, "blank but for fractions"},
        {TS(2016, 1, 1, 23, 59, 59, 999), true, "last moment of a day"},
        {TS(0, 0, 0), true, "blank"},
        {TS(0, 0, 0, 10, 30), true, "time alone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(IsValidSQLTimeStamp(c.ts), c.valid);
        if (c.valid) {
            EXPECT_NO_THROW(CheckSqlTimeStamp(c.ts));
        } else {
            try {
                CheckSqlTimeStamp(c.ts);
                ADD_FAILURE() << "no exception";
            } catch (const ESQLTimeStampException& e) {
                EXPECT_EQ(e.GetMessage(), u"Invalid SQL date/time values");
            }
        }
    }
    static_assert(sizeof(TSQLTimeStamp) == 16);
}

TEST(VariantSqlTimeStamp, ToAndFromDateTime)
{
    struct Case {
        TSQLTimeStamp ts;
        double value;
    } cases[] = {
        {TS(1899, 12, 30), 0.0},
        {TS(0, 0, 0), 0.0},
        {TS(2016, 2, 29, 12), 42429.5},
        {TS(1899, 12, 29, 6), -1.25}, // before the zero point the time counts forward
        {TS(0, 0, 0, 18), 0.75},
        {TS(1, 1, 1), -693593.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_DOUBLE_EQ(SQLTimeStampToDateTime(c.ts), c.value);
    }
    EXPECT_TRUE(Same(DateTimeToSQLTimeStamp(42429.5), TS(2016, 2, 29, 12)));
    EXPECT_TRUE(Same(DateTimeToSQLTimeStamp(-1.25), TS(1899, 12, 29, 6)));
    // Milliseconds survive the round trip; a time a hair before midnight
    // rounds into the next day rather than to hour 24.
    TSQLTimeStamp withMs = TS(2023, 7, 14, 13, 5, 7, 123);
    EXPECT_TRUE(Same(DateTimeToSQLTimeStamp(SQLTimeStampToDateTime(withMs)), withMs));
    EXPECT_TRUE(Same(DateTimeToSQLTimeStamp(42429.0 - 1e-10), TS(2016, 2, 29)));
    // Fractions beyond a second carry into the time rather than wrapping.
    EXPECT_TRUE(Same(DateTimeToSQLTimeStamp(SQLTimeStampToDateTime(TS(2016, 2, 29, 23, 59, 59, 1500))),
                     TS(2016, 3, 1, 0, 0, 0, 500)));
    EXPECT_THROW(SQLTimeStampToDateTime(TS(2015, 2, 29)), ESQLTimeStampException);
    EXPECT_THROW(DateTimeToSQLTimeStamp(3e6), EConvertError);
    EXPECT_THROW(DateTimeToSQLTimeStamp(-7e5), EConvertError);
}

TEST(VariantSqlTimeStamp, Text)
{
    TFormatSettings fs = TFormatSettings::Invariant();
    TSQLTimeStamp ts = TS(2016, 2, 29, 13, 5, 7, 123);
    EXPECT_EQ(SQLTimeStampToStr(u"yyyy-mm-dd hh:nn:ss.zzz", ts, fs), u"2016-02-29 13:05:07.123");
    EXPECT_EQ(SQLTimeStampToStr(u"", ts, fs), u"2/29/2016 1:05:07 PM");
    // The text is made without the validity check, so an impossible stamp
    // fails in the date or time encoder.
    struct Impossible {
        TSQLTimeStamp ts;
        const char* message;
    } impossible[] = {
        {TS(2016, 2, 30), "Invalid argument to date encode"},
        {TS(2016, 13, 1), "Invalid argument to date encode"},
        {TS(2016, 2, 29, 24), "Invalid argument to time encode"},
    };
    for (const Impossible& c : impossible) {
        SCOPED_TRACE(c.message);
        try {
            SQLTimeStampToStr(u"", c.ts, fs);
            ADD_FAILURE() << "no exception";
        } catch (const EConvertError& e) {
            EXPECT_EQ(StringToUTF8(e.GetMessage()), c.message);
        }
    }

    TSQLTimeStamp parsed;
    ASSERT_TRUE(TryStrToSQLTimeStamp(u"2/29/2016 1:05:07 PM", parsed, fs));
    EXPECT_TRUE(Same(parsed, TS(2016, 2, 29, 13, 5, 7)));
    ASSERT_TRUE(TryStrToSQLTimeStamp(u"2/29/2016 13:05:07.123", parsed, fs));
    EXPECT_TRUE(Same(parsed, ts));
    ASSERT_TRUE(TryStrToSQLTimeStamp(u"12/31/1999", parsed, fs));
    EXPECT_TRUE(Same(parsed, TS(1999, 12, 31)));

    parsed = TS(1, 2, 3);
    EXPECT_FALSE(TryStrToSQLTimeStamp(u"2/29/2015", parsed, fs));
    EXPECT_FALSE(TryStrToSQLTimeStamp(u"not a date", parsed, fs));
    EXPECT_TRUE(Same(parsed, TS(1, 2, 3)));
    try {
        StrToSQLTimeStamp(u"2/29/2015", fs);
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.GetMessage(), u"Could not parse SQL TimeStamp string");
    }
}
