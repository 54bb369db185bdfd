#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

std::string Narrow(const String& s) { return StringToUTF8(s); }

template <typename F>
String ConvertErrorMessage(F f)
{
    try {
        f();
    } catch (const EConvertError& e) {
        return e.GetMessage();
    }
    return u"<no EConvertError>";
}

// Milliseconds since midnight of a value, for exact time comparisons.
Integer MSecsOfDay(TDateTime dt) { return DateTimeToTimeStamp(dt).Time; }

}  // namespace

TEST(DateEncode, DayNumbersAtTheEdgesOfTheRange)
{
    struct Case {
        Word y, m, d;
        double serial;
        Word dayOfWeek;  // 1 = Sunday
    };
    const Case cases[] = {
        {1899, 12, 30, 0, 7},       {1899, 12, 29, -1, 6},   {1900, 1, 1, 2, 2},
        {2000, 2, 29, 36585, 3},    {2000, 3, 31, 36616, 6}, {2006, 3, 7, 38783, 3},
        {1, 1, 1, -693593, 2},      {9999, 12, 31, 2958465, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
        EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.serial);
        Word y = 0, m = 0, d = 0;
        DecodeDate(c.serial, y, m, d);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(m, c.m);
        EXPECT_EQ(d, c.d);
        EXPECT_EQ(DayOfWeek(c.serial), c.dayOfWeek);
    }
}

TEST(DateEncode, EveryDayOfTheRangeDecodesToTheNextCalendarDay)
{
    // Walks the calendar by month lengths alongside the day numbers, so the
    // decoder is checked against counting rather than against its inverse.
    Word y = 1, m = 1, d = 1;
    const Integer first = static_cast<Integer>(EncodeDate(1, 1, 1));
    const Integer last = static_cast<Integer>(EncodeDate(9999, 12, 31));
    for (Integer serial = first; serial <= last; ++serial) {
        Word dy = 0, dm = 0, dd = 0;
        DecodeDate(serial, dy, dm, dd);
        if (dy != y || dm != m || dd != d) {
            ADD_FAILURE() << serial << " decodes as " << dy << "-" << dm << "-" << dd << ", not " << y << "-" << m
                          << "-" << d;
            return;
        }
        if (++d > DaysInAMonth(y, m)) {
            d = 1;
            if (++m > 12) {
                m = 1;
                ++y;
            }
        }
    }
    EXPECT_EQ(y, 10000);
}

TEST(DateEncode, InvalidDatesAreRejected)
{
    struct Case {
        Word y, m, d;
    };
    const Case cases[] = {{1900, 2, 29}, {2100, 2, 29}, {2001, 2, 29}, {0, 1, 1},   {10000, 1, 1},
                          {2001, 0, 1},  {2001, 13, 1}, {2001, 4, 31}, {2001, 1, 0}, {2001, 1, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
        TDateTime dt = 123;
        EXPECT_FALSE(TryEncodeDate(c.y, c.m, c.d, dt));
        EXPECT_EQ(dt, 123);
        EXPECT_EQ(ConvertErrorMessage([&] { EncodeDate(c.y, c.m, c.d); }), u"Invalid argument to date encode");
    }
    TDateTime dt = 0;
    EXPECT_TRUE(TryEncodeDate(2000, 2, 29, dt));
    EXPECT_TRUE(TryEncodeDate(1600, 2, 29, dt));
}

TEST(DateEncode, LeapYearsAndMonthLengths)
{
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_TRUE(IsLeapYear(2024));
    EXPECT_FALSE(IsLeapYear(1900));
    EXPECT_FALSE(IsLeapYear(2023));
    EXPECT_EQ(DaysInAMonth(2000, 2), 29);
    EXPECT_EQ(DaysInAMonth(1900, 2), 28);
    EXPECT_EQ(DaysInAMonth(2023, 12), 31);
    EXPECT_EQ(DaysInAMonth(2023, 4), 30);
    EXPECT_THROW(DaysInAMonth(2023, 13), EArgumentOutOfRangeException);
    EXPECT_THROW(DaysInAMonth(2023, 0), EArgumentOutOfRangeException);
}

TEST(TimeEncode, LimitsOfTheDay)
{
    TDateTime t = 0;
    ASSERT_TRUE(TryEncodeTime(23, 59, 59, 999, t));
    EXPECT_EQ(MSecsOfDay(t), MSecsPerDay - 1);
    EXPECT_DOUBLE_EQ(EncodeTime(12, 0, 0, 0), 0.5);
    EXPECT_DOUBLE_EQ(EncodeTime(6, 0, 0, 0), 0.25);

    struct Case {
        Word h, n, s, ms;
    };
    const Case bad[] = {{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}};
    for (const Case& c : bad) {
        SCOPED_TRACE(testing::Message() << c.h << ":" << c.n << ":" << c.s << "." << c.ms);
        EXPECT_FALSE(TryEncodeTime(c.h, c.n, c.s, c.ms, t));
        EXPECT_EQ(ConvertErrorMessage([&] { EncodeTime(c.h, c.n, c.s, c.ms); }),
                  u"Invalid argument to time encode");
    }

    Word h = 0, n = 0, s = 0, ms = 0;
    DecodeTime(EncodeTime(23, 59, 59, 999), h, n, s, ms);
    EXPECT_EQ(h, 23);
    EXPECT_EQ(n, 59);
    EXPECT_EQ(s, 59);
    EXPECT_EQ(ms, 999);
}

TEST(DateTime, NegativeValuesCountTheTimeAwayFromMidnight)
{
    // Before 1899-12-30 the fraction is still the time of day, so -1.25 is
    // 29 December 06:00 and -0.25 is 30 December 06:00.
    EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
    TDateTime v = 0;
    ASSERT_TRUE(TryEncodeDateTime(1899, 12, 29, 6, 0, 0, 0, v));
    EXPECT_EQ(v, -1.25);

    Word y, m, d, h, n, s, ms;
    DecodeDateTime(-1.25, y, m, d, h, n, s, ms);
    EXPECT_EQ((std::array<Word, 7>{y, m, d, h, n, s, ms}), (std::array<Word, 7>{1899, 12, 29, 6, 0, 0, 0}));
    DecodeDateTime(-0.25, y, m, d, h, n, s, ms);
    EXPECT_EQ((std::array<Word, 7>{y, m, d, h, n, s, ms}), (std::array<Word, 7>{1899, 12, 30, 6, 0, 0, 0}));
    DecodeDateTime(EncodeDateTime(1, 1, 1, 23, 59, 59, 999), y, m, d, h, n, s, ms);
    EXPECT_EQ((std::array<Word, 7>{y, m, d, h, n, s, ms}), (std::array<Word, 7>{1, 1, 1, 23, 59, 59, 999}));

    TTimeStamp ts = DateTimeToTimeStamp(-1.25);
    EXPECT_EQ(ts.Date, DateDelta - 1);
    EXPECT_EQ(ts.Time, 6 * 3600000);
    EXPECT_EQ(TimeStampToDateTime(ts), -1.25);

    EXPECT_EQ(DateOf(-1.25), -1);
    EXPECT_DOUBLE_EQ(TimeOf(-1.25), 0.25);
    EXPECT_EQ(DateOf(38783.75), 38783);
    EXPECT_DOUBLE_EQ(TimeOf(38783.75), 0.75);
    EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd hh:nn", -1.25), u"1899-12-29 06:00");
}

TEST(DateTime, TimeStampsAndMilliseconds)
{
    EXPECT_EQ(TimeStampToDateTime(TTimeStamp{43200000, DateDelta}), 0.5);
    EXPECT_EQ(TimeStampToDateTime(TTimeStamp{0, 1}), -693593);
    EXPECT_EQ(ConvertErrorMessage([] { TimeStampToDateTime(TTimeStamp{0, 0}); }),
              u"'0.0' is not a valid timestamp");
    EXPECT_EQ(ConvertErrorMessage([] { TimeStampToDateTime(TTimeStamp{-1, 5}); }),
              u"'5.-1' is not a valid timestamp");

    TTimeStamp ts = DateTimeToTimeStamp(EncodeDateTime(2006, 3, 7, 14, 5, 9, 45));
    EXPECT_EQ(ts.Date, DateDelta + 38783);
    EXPECT_EQ(ts.Time, ((14 * 60 + 5) * 60 + 9) * 1000 + 45);
    Int64 ms = TimeStampToMSecs(ts);
    EXPECT_EQ(ms, Int64(DateDelta + 38783) * MSecsPerDay + ts.Time);
    TTimeStamp back = MSecsToTimeStamp(ms);
    EXPECT_EQ(back.Date, ts.Date);
    EXPECT_EQ(back.Time, ts.Time);

    // A time a hair before midnight rounds to the next day, not to a
    // millisecond count of a full day.
    ts = DateTimeToTimeStamp(1.0 - 0.0004 / SecsPerDay);
    EXPECT_EQ(ts.Date, DateDelta + 1);
    EXPECT_EQ(ts.Time, 0);

    EXPECT_THROW(DateTimeToTimeStamp(NAN), EInvalidOp);
    EXPECT_THROW(DateTimeToTimeStamp(INFINITY), EInvalidOp);
    EXPECT_THROW(DateTimeToTimeStamp(1e300), EInvalidOp);
}

TEST(DateTime, IncMonthClampsTheDayAndKeepsTheTime)
{
    struct Case {
        Word y, m, d;
        Integer months;
        Word ey, em, ed;
    };
    const Case cases[] = {
        {2000, 1, 31, 1, 2000, 2, 29},  {2001, 1, 31, 1, 2001, 2, 28},   {2000, 3, 31, -1, 2000, 2, 29},
        {2000, 12, 15, 1, 2001, 1, 15}, {2001, 1, 15, -1, 2000, 12, 15}, {2000, 5, 31, 12, 2001, 5, 31},
        {2000, 5, 31, -24, 1998, 5, 31}, {2000, 5, 31, 0, 2000, 5, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d << " + " << c.months);
        TDateTime r = IncMonth(EncodeDateTime(c.y, c.m, c.d, 13, 30, 0, 0), c.months);
        EXPECT_EQ(r, EncodeDateTime(c.ey, c.em, c.ed, 13, 30, 0, 0));
    }
    EXPECT_EQ(IncMonth(EncodeDateTime(1899, 11, 29, 6, 0, 0, 0)), -1.25);
    EXPECT_THROW(IncMonth(EncodeDate(9999, 12, 1)), EConvertError);
    EXPECT_THROW(IncMonth(EncodeDate(1, 1, 1), -1), EConvertError);
}

TEST(DateTime, MinutesBetweenCountsWholeMinutesEitherWay)
{
    const TDateTime noon = EncodeDateTime(2020, 6, 1, 12, 0, 0, 0);
    EXPECT_EQ(MinutesBetween(noon, EncodeDateTime(2020, 6, 1, 12, 4, 59, 999)), 4);
    EXPECT_EQ(MinutesBetween(EncodeDateTime(2020, 6, 1, 12, 5, 0, 0), noon), 5);
    EXPECT_EQ(MinutesBetween(noon, noon + 1), 1440);
    // Across 1899-12-30, where the fraction counts away from midnight:
    // 1899-12-29 18:00 to 1899-12-30 06:00 is twelve hours, not a plain
    // difference of the two numbers (-1.75 and 0.25).
    EXPECT_EQ(MinutesBetween(EncodeDateTime(1899, 12, 29, 18, 0, 0, 0), EncodeDateTime(1899, 12, 30, 6, 0, 0, 0)),
              720);
}

TEST(DateTime, NowIsTodayInLocalTime)
{
    TDateTime before = Now();
    TDateTime today = Date();
    TDateTime time = Time();
    EXPECT_EQ(today, std::floor(today));
    EXPECT_GE(time, 0.0);
    EXPECT_LT(time, 1.0);
    EXPECT_GE(Now(), before);
    EXPECT_LE(today, Now());
    EXPECT_LT(Now() - today, 1.0 + 1.0 / SecsPerDay);
}

class FormatDateTimeTest : public testing::Test {
protected:
    TFormatSettings fs = TFormatSettings::Invariant();
    // Tuesday 7 March 2006, 14:05:09.045
    TDateTime afternoon = EncodeDateTime(2006, 3, 7, 14, 5, 9, 45);
    TDateTime morning = EncodeDateTime(2006, 3, 7, 0, 5, 9, 0);
};

TEST_F(FormatDateTimeTest, Tokens)
{
    struct Case {
        const char16_t* format;
        const char16_t* expected;
    };
    const Case cases[] = {
        {u"c", u"3/7/2006 2:05:09 PM"},
        {u"", u"3/7/2006 2:05:09 PM"},
        {u"d", u"7"},
        {u"dd", u"07"},
        {u"ddd", u"Tue"},
        {u"dddd", u"Tuesday"},
        {u"ddddd", u"3/7/2006"},
        {u"dddddd", u"Tuesday, March 7, 2006"},
        {u"m", u"3"},
        {u"mm", u"03"},
        {u"mmm", u"Mar"},
        {u"mmmm", u"March"},
        {u"MMMM", u"March"},
        {u"yy", u"06"},
        {u"yyyy", u"2006"},
        {u"h", u"14"},
        {u"hh", u"14"},
        {u"h:m", u"14:5"},
        {u"hh:mm:ss", u"14:05:09"},
        {u"HH:MM", u"14:05"},
        {u"dd mm", u"07 03"},
        {u"hh dd mm", u"14 07 03"},  // m after a day token is the month again
        {u"n", u"5"},
        {u"nn", u"05"},
        {u"s", u"9"},
        {u"ss", u"09"},
        {u"z", u"45"},
        {u"zzz", u"045"},
        {u"t", u"2:05 PM"},
        {u"tt", u"2:05:09 PM"},
        {u"h am/pm", u"2 pm"},
        {u"hh AM/PM", u"02 PM"},
        {u"h a/p", u"2 p"},
        {u"h A/P", u"2 P"},
        {u"h ampm", u"2 PM"},
        {u"h 'am/pm'", u"14 am/pm"},  // quoted text is no am/pm token
        {u"'day' d \"of\" mmmm", u"day 7 of March"},
        {u"yyyy/mm/dd", u"2006/03/07"},
        {u"x", u"x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.format));
        EXPECT_EQ(FormatDateTime(c.format, afternoon, fs), c.expected);
    }
}

TEST_F(FormatDateTimeTest, TwelveHourClockAroundMidnightAndNoon)
{
    EXPECT_EQ(FormatDateTime(u"h:nn am/pm", morning, fs), u"12:05 am");
    EXPECT_EQ(FormatDateTime(u"h:nn am/pm", EncodeTime(12, 0, 0, 0), fs), u"12:00 pm");
    EXPECT_EQ(FormatDateTime(u"h:nn am/pm", EncodeTime(11, 59, 0, 0), fs), u"11:59 am");
    EXPECT_EQ(FormatDateTime(u"hh:nn", morning, fs), u"00:05");
    fs.TimeAMString = u"vorm.";
    fs.TimePMString = u"nachm.";
    EXPECT_EQ(FormatDateTime(u"h ampm", morning, fs), u"12 vorm.");
    EXPECT_EQ(FormatDateTime(u"h ampm", afternoon, fs), u"2 nachm.");
}

TEST_F(FormatDateTimeTest, SeparatorsAndNestedFormatsFollowTheSettings)
{
    fs.DateSeparator = u'-';
    fs.TimeSeparator = u'.';
    fs.ShortDateFormat = u"yyyy/mm/dd";
    fs.LongTimeFormat = u"hh:nn:ss";
    EXPECT_EQ(FormatDateTime(u"c", afternoon, fs), u"2006-03-07 14.05.09");
    EXPECT_EQ(DateTimeToStr(afternoon, fs), u"2006-03-07 14.05.09");
    EXPECT_EQ(DateToStr(afternoon, fs), u"2006-03-07");
    EXPECT_EQ(TimeToStr(afternoon, fs), u"14.05.09");
    // Midnight shows the date alone.
    EXPECT_EQ(DateTimeToStr(EncodeDate(2006, 3, 7), fs), u"2006-03-07");

    // A format that names itself must not recurse without end.
    fs.ShortDateFormat = u"c";
    EXPECT_NO_THROW(FormatDateTime(u"c", afternoon, fs));
}

TEST_F(FormatDateTimeTest, YearsAtTheEdges)
{
    EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd", EncodeDate(1, 1, 1), fs), u"0001-01-01");
    EXPECT_EQ(FormatDateTime(u"yy", EncodeDate(1, 1, 1), fs), u"01");
    EXPECT_EQ(FormatDateTime(u"dddd d mmmm yyyy", EncodeDate(9999, 12, 31), fs), u"Friday 31 December 9999");
    EXPECT_EQ(DateTimeToStr(0, fs), u"12/30/1899");
    // Days before year 1 have no calendar date; names come out empty rather
    // than read outside the name tables.
    EXPECT_EQ(FormatDateTime(u"[mmm][dddd]yyyy", -700000, fs), u"[][]0000");
}

TEST(StrToDate, FollowsTheOrderOfTheShortDateFormat)
{
    TFormatSettings mdy = TFormatSettings::Invariant();
    TFormatSettings dmy = mdy;
    dmy.ShortDateFormat = u"dd.MM.yyyy";
    dmy.DateSeparator = u'.';
    TFormatSettings ymd = mdy;
    ymd.ShortDateFormat = u"yyyy-MM-dd";
    ymd.DateSeparator = u'-';

    const TDateTime march7 = EncodeDate(2006, 3, 7);
    EXPECT_EQ(StrToDate(u"3/7/2006", mdy), march7);
    EXPECT_EQ(StrToDate(u" 03/07/2006 ", mdy), march7);
    EXPECT_EQ(StrToDate(u"7.3.2006", dmy), march7);
    EXPECT_EQ(StrToDate(u"07.03.2006", dmy), march7);
    EXPECT_EQ(StrToDate(u"2006-03-07", ymd), march7);
    EXPECT_EQ(StrToDate(u"2/29/2000", mdy), EncodeDate(2000, 2, 29));
    EXPECT_EQ(StrToDate(u"1/1/0001", mdy), EncodeDate(1, 1, 1));
    EXPECT_EQ(StrToDate(u"12/31/9999", mdy), EncodeDate(9999, 12, 31));

    // Two numbers: month and day (or day and month) of the current year.
    Word thisYear = 0, m = 0, d = 0;
    DecodeDate(Date(), thisYear, m, d);
    EXPECT_EQ(StrToDate(u"3/7", mdy), EncodeDate(thisYear, 3, 7));
    EXPECT_EQ(StrToDate(u"7.3", dmy), EncodeDate(thisYear, 3, 7));

    // The same text means different days under different orders.
    EXPECT_EQ(StrToDate(u"13.3.2006", dmy), EncodeDate(2006, 3, 13));
    TDateTime v = 0;
    EXPECT_FALSE(TryStrToDate(u"13/3/2006", v, mdy));
    EXPECT_EQ(StrToDate(u"4.3.2006", dmy), StrToDate(u"3/4/2006", mdy));
}

TEST(StrToDate, BadTextIsRejected)
{
    TFormatSettings fs = TFormatSettings::Invariant();
    const char16_t* bad[] = {
        u"",          u"abc",         u"13/3/2006",     u"2/30/2006",  u"2/29/1900",   u"0/1/2006",
        u"1/2/2006x", u"1//2006",     u"1/2/",          u"1-2-2006",   u"1/2/2006/7",  u"1/2/10000",
        u"1/2/2006 10:00",           u"/1/2006",       u"12345/1/2006",
    };
    for (const char16_t* s : bad) {
        SCOPED_TRACE(Narrow(s));
        TDateTime v = 42;
        EXPECT_FALSE(TryStrToDate(s, v, fs));
        EXPECT_EQ(v, 42);
        EXPECT_EQ(ConvertErrorMessage([&] { StrToDate(s, fs); }), u"'" + String(s) + u"' is not a valid date");
    }
}

TEST(StrToDate, TwoDigitYearsFallInTheCenturyWindow)
{
    TFormatSettings fs = TFormatSettings::Invariant();
    Word thisYear = 0, m = 0, d = 0;
    DecodeDate(Date(), thisYear, m, d);

    for (Word window : {Word(50), Word(30), Word(99)}) {
        fs.TwoDigitYearCenturyWindow = window;
        for (int yy = 0; yy < 100; ++yy) {
            SCOPED_TRACE(testing::Message() << "window " << window << " year " << yy);
            String text = u"1/1/" + UTF8ToString(std::to_string(yy));
            Word y = 0;
            DecodeDate(StrToDate(text, fs), y, m, d);
            EXPECT_EQ(y % 100, yy);
            // The year lies in the hundred years that begin `window` years ago.
            EXPECT_GE(y, thisYear - window);
            EXPECT_LT(y, thisYear - window + 100);
        }
    }

    // Window 0: always the current century.
    fs.TwoDigitYearCenturyWindow = 0;
    Word y = 0;
    DecodeDate(StrToDate(u"1/1/99", fs), y, m, d);
    EXPECT_EQ(y, thisYear / 100 * 100 + 99);
    DecodeDate(StrToDate(u"1/1/00", fs), y, m, d);
    EXPECT_EQ(y, thisYear / 100 * 100);

    // Three and four digits are taken as written.
    fs.TwoDigitYearCenturyWindow = 50;
    DecodeDate(StrToDate(u"1/1/0005", fs), y, m, d);
    EXPECT_EQ(y, 5);
    DecodeDate(StrToDate(u"1/1/105", fs), y, m, d);
    EXPECT_EQ(y, 105);
}

TEST(StrToTime, ClockTextsWithAndWithoutAmPm)
{
    TFormatSettings fs = TFormatSettings::Invariant();
    struct Case {
        const char16_t* text;
        Integer ms;
    };
    auto hms = [](int h, int n, int s, int ms) { return ((h * 60 + n) * 60 + s) * 1000 + ms; };
    const Case cases[] = {
        {u"14:05:09", hms(14, 5, 9, 0)},   {u"2:05:09 PM", hms(14, 5, 9, 0)}, {u"2:05:09 pm", hms(14, 5, 9, 0)},
        {u"12:00 AM", 0},                  {u"12:30 PM", hms(12, 30, 0, 0)},  {u"AM 9:30", hms(9, 30, 0, 0)},
        {u"PM 9:30", hms(21, 30, 0, 0)},   {u"9", hms(9, 0, 0, 0)},          {u" 9:30 ", hms(9, 30, 0, 0)},
        {u"14:05:09.045", hms(14, 5, 9, 45)}, {u"10:00:00.5", hms(10, 0, 0, 500)},
        {u"10:00:00.25", hms(10, 0, 0, 250)}, {u"23:59:59.999", hms(23, 59, 59, 999)},
        {u"0:00", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        TDateTime t = -1;
        ASSERT_TRUE(TryStrToTime(c.text, t, fs));
        EXPECT_EQ(MSecsOfDay(t), c.ms);
        EXPECT_LT(t, 1.0);
    }

    fs.TimeAMString = u"vorm.";
    fs.TimePMString = u"nachm.";
    EXPECT_EQ(MSecsOfDay(StrToTime(u"3:00 nachm.", fs)), hms(15, 0, 0, 0));
    EXPECT_EQ(MSecsOfDay(StrToTime(u"3:00 PM", fs)), hms(15, 0, 0, 0));  // English strings still work
    fs.TimeSeparator = u'.';
    EXPECT_EQ(MSecsOfDay(StrToTime(u"15.30", fs)), hms(15, 30, 0, 0));
}

TEST(StrToTime, BadTextIsRejected)
{
    TFormatSettings fs = TFormatSettings::Invariant();
    const char16_t* bad[] = {u"",       u"abc",      u"24:00", u"10:60", u"10:00:60", u"13:00 PM", u"0:00 AM",
                             u"10:",    u"10:00:",   u"10:00 XM", u"10:00:00.", u"1/2/2006", u"10::00"};
    for (const char16_t* s : bad) {
        SCOPED_TRACE(Narrow(s));
        TDateTime v = 42;
        EXPECT_FALSE(TryStrToTime(s, v, fs));
        EXPECT_EQ(v, 42);
        EXPECT_EQ(ConvertErrorMessage([&] { StrToTime(s, fs); }), u"'" + String(s) + u"' is not a valid time");
    }
}

TEST(StrToDateTime, DateTimeOrTimeAlone)
{
    TFormatSettings fs = TFormatSettings::Invariant();
    EXPECT_EQ(StrToDateTime(u"3/7/2006 2:05:09 PM", fs), EncodeDateTime(2006, 3, 7, 14, 5, 9, 0));
    EXPECT_EQ(StrToDateTime(u"3/7/2006", fs), EncodeDate(2006, 3, 7));
    EXPECT_EQ(StrToDateTime(u"14:00", fs), EncodeTime(14, 0, 0, 0));
    EXPECT_EQ(StrToDateTime(u"12/29/1899 6:00 AM", fs), -1.25);

    // Over-long numbers are refused whole, never split into a date and a time
    // of day ("1/1/10000" is not 1000-01-01 at 0:00).
    const char16_t* bad[] = {u"",           u"3/7/2006 25:00", u"3/7/2006 x",   u"2/30/2006 10:00",
                             u"10:00 3/7/2006", u"1/1/10000",  u"1/1/20061",    u"1/1/2006 100:00",
                             u"99999999999999999999:1"};
    for (const char16_t* s : bad) {
        SCOPED_TRACE(Narrow(s));
        TDateTime v = 42;
        EXPECT_FALSE(TryStrToDateTime(s, v, fs));
        EXPECT_EQ(v, 42);
        EXPECT_EQ(ConvertErrorMessage([&] { StrToDateTime(s, fs); }),
                  u"'" + String(s) + u"' is not a valid date and time");
    }
}

TEST(StrToDateTime, TextOfAValueReadsBackAsTheValue)
{
    TFormatSettings us = TFormatSettings::Invariant();
    TFormatSettings de = us;
    de.ShortDateFormat = u"dd.MM.yyyy";
    de.DateSeparator = u'.';
    de.LongTimeFormat = u"hh:nn:ss";
    const TDateTime values[] = {
        EncodeDateTime(2006, 3, 7, 14, 5, 9, 0), EncodeDateTime(2006, 3, 7, 0, 0, 1, 0),
        EncodeDateTime(2006, 3, 7, 12, 0, 0, 0), EncodeDate(2024, 2, 29),
        EncodeDateTime(1, 1, 1, 23, 59, 59, 0),  EncodeDateTime(9999, 12, 31, 23, 59, 59, 0),
        EncodeDateTime(1899, 12, 29, 6, 0, 0, 0),
    };
    for (const TFormatSettings* fs : {&us, &de}) {
        for (TDateTime v : values) {
            String text = DateTimeToStr(v, *fs);
            SCOPED_TRACE(Narrow(text));
            EXPECT_EQ(StrToDateTime(text, *fs), v);
        }
    }
    // The process-wide settings are the default ones.
    EXPECT_EQ(StrToDateTime(DateTimeToStr(values[0])), values[0]);
    EXPECT_EQ(StrToDate(DateToStr(values[3])), values[3]);
    EXPECT_EQ(StrToTime(TimeToStr(values[0])), EncodeTime(14, 5, 9, 0));
}

namespace {

// Settings that lean on the corners of the picture reader: formats that
// name one another, literal text at the ends of nested formats, empty and
// long am/pm strings, other separators and names.
std::vector<TFormatSettings> SettingsVariants()
{
    std::vector<TFormatSettings> all;
    all.push_back(TFormatSettings::Invariant());

    TFormatSettings de = TFormatSettings::Invariant();
    de.DateSeparator = u'.';
    de.ShortDateFormat = u"dd/MM/yyyy";
    de.LongDateFormat = u"dddd, d. MMMM yyyy";
    de.ShortTimeFormat = u"HH:mm";
    de.LongTimeFormat = u"HH:mm:ss' Uhr'";
    de.TimeAMString = u"vorm.";
    de.TimePMString = u"nachm.";
    de.ShortMonthNames[2] = u"M\u00e4r";
    de.LongMonthNames[2] = u"M\u00e4rz";
    de.ShortDayNames[2] = u"Di";
    de.LongDayNames[2] = u"Dienstag";
    all.push_back(de);

    TFormatSettings odd = TFormatSettings::Invariant();
    odd.DateSeparator = u'-';
    odd.TimeSeparator = u'.';
    odd.ShortDateFormat = u"c";  // names itself
    odd.LongDateFormat = u"dddddd ddddd";
    odd.ShortTimeFormat = u"h 'o''clock' ampm";
    odd.LongTimeFormat = u"tt t";
    odd.TimeAMString = u"";
    odd.TimePMString = u"in the afternoon or evening";
    all.push_back(odd);

    // Long literal text in the nested formats, more than a few copies fit.
    TFormatSettings wordy = TFormatSettings::Invariant();
    wordy.LongDateFormat = u"'the day of the week is' dddd', the month is' mmmm', the year' yyyy";
    wordy.LongTimeFormat = u"h:nn:ss.zzz a/p \"(local time, as the clock on the wall shows it)\"";
    all.push_back(wordy);
    return all;
}

}  // namespace

// Under the process-wide settings pictures are compiled and cached; any
// other settings object is read afresh. Both must give the same text.
TEST(FormatDateTimePictures, ProcessSettingsGiveTheSameTextAsAPrivateCopy)
{
    const char16_t* pictures[] = {
        u"", u"c", u"C", u"cc", u"c'!'", u"c c", u"ddddd", u"dddddd", u"ddddddd", u"t", u"tt", u"ttt",
        u"d dd ddd dddd", u"m mm mmm mmmm mmmmm", u"M Mm mM", u"yy yyyy y yyy yyyyy", u"h hh hhh", u"n nn nnn",
        u"s ss sss", u"z zz zzz zzzz", u"h:m:s", u"hh:mm:ss", u"HH:MM", u"hh dd mm", u"hmm", u"h'x'mm", u"h/mm",
        u"h am/pm", u"h AM/PM mm", u"h a/p", u"h A/P", u"h ampm", u"h AmPm", u"am/pm h", u"h 'am/pm'",
        u"h \"a/p\" a/p", u"h x am", u"a", u"amp", u"am/p", u"h hh ampm h", u"h ampm hh", u"hh:nn a/p c",
        u"'day' d \"of\" mmmm", u"'unclosed", u"\"", u"''", u"yyyy/mm/dd", u"x", u"\u00e9t\u00e9 yyyy",
        u"ddddd tt", u"dddddd t", u"tt ddddd c",
        // too many steps for one cache entry
        u"d/m/y d/m/y d/m/y d/m/y d/m/y d/m/y d/m/y d/m/y d/m/y d/m/y",
        u"dddddd dddddd dddddd dddddd",
        // too long to be cached
        u"yyyy-mm-dd hh:nn:ss.zzz 'followed by a comment long enough to pass the limit'",
    };
    const TDateTime values[] = {
        EncodeDateTime(2006, 3, 7, 14, 5, 9, 45),
        EncodeDateTime(2006, 3, 7, 0, 5, 9, 0),
        EncodeDate(2006, 3, 7),
        EncodeDateTime(2024, 2, 29, 12, 0, 0, 0),
        EncodeDateTime(2024, 12, 31, 23, 59, 59, 999),
        EncodeDateTime(1, 1, 1, 0, 0, 0, 1),
        EncodeDateTime(9999, 12, 31, 11, 59, 59, 0),
        -1.25,
        -700000,      // before year 1: no calendar date
        10000000.5,   // a five-digit year
        30000000.75,  // a year past what a Word holds
    };
    for (const TFormatSettings& settings : SettingsVariants()) {
        TFormatSettingsScope scope(settings);
        const TFormatSettings copy = settings;
        for (const char16_t* picture : pictures) {
            for (TDateTime value : values) {
                SCOPED_TRACE(testing::Message() << Narrow(settings.ShortDateFormat) << " | " << Narrow(picture)
                                                << " | " << value);
                const String expected = FormatDateTime(picture, value, copy);
                EXPECT_EQ(FormatDateTime(picture, value), expected);
                // and again, from the cache
                EXPECT_EQ(FormatDateTime(picture, value, FormatSettings()), expected);
            }
        }
    }
}

TEST(FormatDateTimePictures, FixedTextsUnderTheProcessSettings)
{
    TFormatSettings fs = TFormatSettings::Invariant();
    fs.LongTimeFormat = u"hh:nn:ss' h'";
    TFormatSettingsScope scope(fs);
    const TDateTime afternoon = EncodeDateTime(2006, 3, 7, 14, 5, 9, 45);
    const TDateTime midnight = EncodeDate(2006, 3, 7);
    struct Case {
        const char16_t* picture;
        TDateTime value;
        const char16_t* expected;
    };
    const Case cases[] = {
        {u"c", afternoon, u"3/7/2006 14:05:09 h"},
        {u"c", midnight, u"3/7/2006"},
        // Text after a part left out at midnight is still written.
        {u"c'!'", midnight, u"3/7/2006!"},
        {u"c'!'", afternoon, u"3/7/2006 14:05:09 h!"},
        {u"dddd d mmmm yyyy, h:nn am/pm", afternoon, u"Tuesday 7 March 2006, 2:05 pm"},
        {u"yyyy", 10000000.5, u"29279"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.picture));
        EXPECT_EQ(FormatDateTime(c.picture, c.value), c.expected);
    }
}

TEST(FormatDateTimePictures, FollowNewSettingsAndOutliveEviction)
{
    const TDateTime afternoon = EncodeDateTime(2006, 3, 7, 14, 5, 9, 45);
    TFormatSettings iso = TFormatSettings::Invariant();
    iso.ShortDateFormat = u"yyyy/mm/dd";
    iso.DateSeparator = u'-';
    iso.LongTimeFormat = u"hh:nn:ss";

    const String before = DateTimeToStr(afternoon);
    {
        TFormatSettingsScope scope(iso);
        EXPECT_EQ(DateTimeToStr(afternoon), u"2006-03-07 14:05:09");
        // A second snapshot with the same contents is as good as the first.
        SetFormatSettings(iso);
        EXPECT_EQ(DateTimeToStr(afternoon), u"2006-03-07 14:05:09");
    }
    EXPECT_EQ(DateTimeToStr(afternoon), before);

    // More pictures than a thread keeps, twice round: each is made again
    // from scratch once pushed out.
    std::vector<String> pictures;
    for (int k = 0; k < 20; ++k)
        pictures.push_back(u"'" + UTF8ToString(std::to_string(k)) + u"' yyyy-mm-dd");
    for (int round = 0; round < 2; ++round) {
        for (int k = 0; k < 20; ++k) {
            SCOPED_TRACE(testing::Message() << round << " " << k);
            EXPECT_EQ(FormatDateTime(pictures[k], afternoon), UTF8ToString(std::to_string(k)) + u" 2006-03-07");
        }
    }
}
