// Value to text with the fit test, text to every value type, and the
// date-time and SQL time-stamp readers.
#include "typemap/CRDataTypeMap.h"

#include "rtl/StrUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// The settings the expected texts are written in: "." decimals, M/d/yyyy,
// h:mm:ss AM/PM.
class TextPrimitives : public ::testing::Test {
protected:
    TFormatSettingsScope settings{TFormatSettings::Invariant()};
};

constexpr Integer Day2020_01_02 = DateDelta + 43832;

TSQLTimeStamp Stamp(Word y, Word mo, Word d, Word h = 0, Word mi = 0, Word s = 0, Cardinal f = 0)
{
    return TSQLTimeStamp{y, mo, d, h, mi, s, f};
}

} // namespace

TEST_F(TextPrimitives, ValueToTextAndFitTest)
{
    String s;
    const Integer i32 = -12345;
    EXPECT_EQ(TDataConverters::InternalInt32ToStr(&i32, s, 5), csValueOverflow);
    EXPECT_EQ(s, u"-12345");
    EXPECT_EQ(TDataConverters::InternalInt32ToStr(&i32, s, 6), csSuccess);
    const UInt64 u64 = ~UInt64(0);
    EXPECT_EQ(TDataConverters::InternalUInt64ToStr(&u64, s, 20), csSuccess);
    EXPECT_EQ(s, u"18446744073709551615");
    const Cardinal u32 = 4294967295u;
    TDataConverters::InternalUInt32ToStr(&u32, s, 20);
    EXPECT_EQ(s, u"4294967295");

    // Number texts: losing only fraction digits is a truncated fraction.
    const double f = 1234.5678;
    EXPECT_EQ(TDataConverters::InternalFloatToStr(&f, s, 6), csFractionTruncated);
    EXPECT_EQ(s, u"1234.5678");
    EXPECT_EQ(TDataConverters::InternalFloatToStr(&f, s, 4), csFractionTruncated);
    EXPECT_EQ(TDataConverters::InternalFloatToStr(&f, s, 3), csValueOverflow);
    const Int64 bcd = 123400; // 12.34
    EXPECT_EQ(TDataConverters::InternalBCDToStr(&bcd, s, 10), csSuccess);
    EXPECT_EQ(s, u"12.34");
    const TBcd fmt = StrToBcd(u"-0.125", TFormatSettings::Invariant());
    EXPECT_EQ(TDataConverters::InternalFMTBCDToStr(&fmt, s, 3), csFractionTruncated);
    EXPECT_EQ(s, u"-0.125");
    Byte ext[10];
    WriteExtended(0.5L, ext);
    TDataConverters::InternalExtendedToStr(ext, s, 10);
    EXPECT_EQ(s, u"0.5");

    const Word no = 0, yes = 1;
    EXPECT_EQ(TDataConverters::InternalBoolToStr(&no, s, 4), csValueOverflow);
    EXPECT_EQ(s, u"False");
    EXPECT_EQ(TDataConverters::InternalBoolToStr(&yes, s, 4), csSuccess);
    EXPECT_EQ(s, u"True");
}

TEST_F(TextPrimitives, DateAndTimeToText)
{
    String s;
    EXPECT_EQ(TDataConverters::InternalDateToStr(&Day2020_01_02, s, 20), csSuccess);
    EXPECT_EQ(s, u"1/2/2020");
    const Integer zeroDay = 0, tooFar = 4000000;
    EXPECT_EQ(TDataConverters::InternalDateToStr(&zeroDay, s, 20), csInvalidDateTimeValue);
    EXPECT_EQ(s, u"");
    EXPECT_EQ(TDataConverters::InternalDateToStr(&tooFar, s, 20), csInvalidDateTimeValue);
    // The first and the last day the calendar encodes.
    const Integer first = 1, last = 3652059;
    EXPECT_EQ(TDataConverters::InternalDateToStr(&first, s, 20), csSuccess);
    EXPECT_EQ(s, u"1/1/0001");
    EXPECT_EQ(TDataConverters::InternalDateToStr(&last, s, 20), csSuccess);
    EXPECT_EQ(s, u"12/31/9999");
    const double lastMoment = (static_cast<double>(last) + 1) * MSecsPerDay - 1;
    EXPECT_EQ(TDataConverters::InternalDateTimeToStr(&lastMoment, s, 30), csSuccess);
    EXPECT_EQ(s, u"12/31/9999 11:59:59 PM");

    const Integer ms = (15 * 3600 + 4 * 60 + 5) * 1000, negative = -1;
    EXPECT_EQ(TDataConverters::InternalTimeToStr(&ms, s, 20), csSuccess);
    EXPECT_EQ(s, u"3:04:05 PM");
    EXPECT_EQ(TDataConverters::InternalTimeToStr(&negative, s, 20), csInvalidDateTimeValue);

    const double dt = static_cast<double>(Day2020_01_02) * MSecsPerDay + ms;
    EXPECT_EQ(TDataConverters::InternalDateTimeToStr(&dt, s, 30), csSuccess);
    EXPECT_EQ(s, u"1/2/2020 3:04:05 PM");
    EXPECT_EQ(TDataConverters::InternalDateTimeToStr(&dt, s, 10), csValueOverflow);

    const TSQLTimeStamp stamp = Stamp(2020, 1, 2, 15, 4, 5, 250);
    EXPECT_EQ(TDataConverters::InternalSQLTimeStampToStr(&stamp, s, 30), csSuccess);
    EXPECT_EQ(s, u"1/2/2020 3:04:05 PM");
}

// A date-time without a day (a count below one day, 0 included), one that
// is no finite number, and an impossible time stamp are bad source values:
// they answer a status like a negative day does, they do not raise.
TEST_F(TextPrimitives, UnusableDateTimesAnswerAStatus)
{
    String s = u"stale";
    for (double count : {0.0, 1000.0, -1.0, -86400000.0 * 5, std::nan(""), 1e300}) {
        EXPECT_EQ(TDataConverters::InternalDateTimeToStr(&count, s, 30), csInvalidDateTimeValue) << count;
        EXPECT_EQ(s, u"");
        TTimeStamp ts{-7, -7};
        EXPECT_EQ(TDataConverters::InternalReadTimeStamp(&count, ts), csInvalidDateTimeValue) << count;
        EXPECT_EQ(ts.Date, DateDelta);
        EXPECT_GE(ts.Time, 0);
    }
    const TSQLTimeStamp bad = Stamp(2015, 2, 29);
    EXPECT_EQ(TDataConverters::InternalSQLTimeStampToStr(&bad, s, 30), csInvalidSQLTimeStampValue);
    EXPECT_EQ(s, u"");

    const double good = static_cast<double>(Day2020_01_02) * MSecsPerDay + 1500;
    TTimeStamp ts;
    EXPECT_EQ(TDataConverters::InternalReadTimeStamp(&good, ts), csSuccess);
    EXPECT_EQ(ts.Date, Day2020_01_02);
    EXPECT_EQ(ts.Time, 1500);
}

TEST_F(TextPrimitives, TextToNumber)
{
    Int64 v;
    UInt64 u;
    EXPECT_EQ(TDataConverters::InternalStrToNumber(u" 12.75 ", v), csFractionTruncated);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(TDataConverters::InternalStrToNumber(u"9223372036854775807.0", v), csSuccess);
    EXPECT_EQ(v, std::numeric_limits<Int64>::max());
    EXPECT_EQ(TDataConverters::InternalStrToNumber(u"1e19", v), csValueOutOfRange);
    EXPECT_EQ(TDataConverters::InternalStrToNumber(u"1e99999", v), csValueOutOfRange);
    EXPECT_EQ(TDataConverters::InternalStrToNumber(u"12abc", v), csInvalidIntegerValue);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(TDataConverters::InternalStrToUNumber(u"1.8e19", u), csSuccess);
    EXPECT_EQ(u, 18000000000000000000ull);
    EXPECT_EQ(TDataConverters::InternalStrToUNumber(u"-1", u), csValueOutOfRange);
}

TEST_F(TextPrimitives, TextToIntegerDestinations)
{
    struct Case {
        const char16_t* text;
        bool ignore;
        TConvertStatus status;
        int stored; // 99 = untouched
    };
    const Case cases[] = {
        {u" 127 ", false, csSuccess, 127},   {u"128", false, csValueOutOfRange, 99},
        {u"128", true, csValueOutOfRange, 127}, {u"abc", false, csInvalidIntegerValue, 99},
        {u"abc", true, csInvalidIntegerValue, 0}, {u"1e2", false, csSuccess, 100},
        {u"-3.9", false, csFractionTruncated, 99}, {u"-3.9", true, csFractionTruncated, -3},
        {u"12.7", true, csFractionTruncated, 12}, {u"$10", false, csSuccess, 16},
        {u"", false, csInvalidIntegerValue, 99},
    };
    for (const Case& c : cases) {
        ShortInt dest = 99;
        EXPECT_EQ(TDataConverters::InternalStrToInt8(c.text, &dest, c.ignore), c.status) << c.ignore;
        EXPECT_EQ(dest, c.stored) << c.ignore;
    }
    Word w = 1;
    EXPECT_EQ(TDataConverters::InternalStrToUInt16(u"-1", &w, true), csValueOutOfRange);
    EXPECT_EQ(w, 0);
    Int64 i64 = 1;
    EXPECT_EQ(TDataConverters::InternalStrToInt64(u"-9223372036854775808", &i64, false), csSuccess);
    EXPECT_EQ(i64, std::numeric_limits<Int64>::min());

    UInt64 u = 1;
    EXPECT_EQ(TDataConverters::InternalStrToUInt64(u"18446744073709551615", &u, false), csSuccess);
    EXPECT_EQ(u, ~UInt64(0));
    EXPECT_EQ(TDataConverters::InternalStrToUInt64(u"1.8e19", &u, false), csSuccess);
    EXPECT_EQ(u, 18000000000000000000ull);
    u = 1;
    EXPECT_EQ(TDataConverters::InternalStrToUInt64(u"-1", &u, false), csValueOutOfRange);
    EXPECT_EQ(u, 1u);
}

TEST_F(TextPrimitives, TextToFloatingPointAndDecimals)
{
    float single = 1;
    EXPECT_EQ(TDataConverters::InternalStrToSingle(u"1e39", &single, false), csValueOutOfRange);
    EXPECT_EQ(single, 1);
    EXPECT_EQ(TDataConverters::InternalStrToSingle(u"1e39", &single, true), csValueOutOfRange);
    EXPECT_EQ(single, 3.4e38f);
    EXPECT_EQ(TDataConverters::InternalStrToSingle(u"x", &single, true), csInvalidNumericValue);
    EXPECT_EQ(single, 0);

    double d = 1;
    EXPECT_EQ(TDataConverters::InternalStrToFloat(u" -2.5E3 ", &d, false), csSuccess);
    EXPECT_EQ(d, -2500);
    EXPECT_EQ(TDataConverters::InternalStrToFloat(u"2,5", &d, false), csInvalidNumericValue);
    EXPECT_EQ(d, -2500);
    Byte ext[10];
    EXPECT_EQ(TDataConverters::InternalStrToExtended(u"18446744073709551615", ext, false), csSuccess);
    EXPECT_EQ(ReadExtended(ext), 18446744073709551615.0L);

    Int64 bcd = 99;
    EXPECT_EQ(TDataConverters::InternalStrToBCD(u"1.5", &bcd, 10, 2, false), csSuccess);
    EXPECT_EQ(bcd, 15000);
    EXPECT_EQ(TDataConverters::InternalStrToBCD(u"1.25", &bcd, 10, 1, false), csInvalidValueScale);
    EXPECT_EQ(TDataConverters::InternalStrToBCD(u"nope", &bcd, 10, 1, false), csInvalidNumericValue);
    EXPECT_EQ(bcd, 15000);
    EXPECT_EQ(TDataConverters::InternalStrToBCD(u"nope", &bcd, 10, 1, true), csInvalidNumericValue);
    EXPECT_EQ(bcd, 0);

    TBcd fmt{};
    EXPECT_EQ(TDataConverters::InternalStrToFMTBCD(u" 123.456 ", &fmt, 5, 2, true), csInvalidValueScale);
    EXPECT_EQ(BcdToStr(fmt, TFormatSettings::Invariant()), u"123.45");
    EXPECT_EQ(TDataConverters::InternalStrToFMTBCD(u"1e5", &fmt, 0, 0, true), csInvalidNumericValue);
    EXPECT_EQ(fmt.Precision, 8);
    EXPECT_EQ(fmt.SignSpecialPlaces, 2);
}

TEST_F(TextPrimitives, TextToBooleanAndGuid)
{
    for (const char16_t* t : {u"TRUE", u"true", u" 1", u"-2"}) {
        Word b = 7;
        EXPECT_EQ(TDataConverters::InternalStrToBool(t, &b, false), csSuccess);
        EXPECT_EQ(b, 0xFFFF);
    }
    Word b = 7;
    EXPECT_EQ(TDataConverters::InternalStrToBool(u"0", &b, false), csSuccess);
    EXPECT_EQ(b, 0);
    b = 7;
    EXPECT_EQ(TDataConverters::InternalStrToBool(u"yes", &b, false), csInvalidBooleanValue);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(TDataConverters::InternalStrToBool(u"yes", &b, true), csInvalidBooleanValue);
    EXPECT_EQ(b, 0);

    char guid[40];
    std::memset(guid, 'x', sizeof guid);
    EXPECT_EQ(TDataConverters::InternalStrToGUID(u"6f9619ff-8b86-d011-b42d-00c04fc964ff", guid, false), csSuccess);
    EXPECT_STREQ(guid, "{6f9619ff-8b86-d011-b42d-00c04fc964ff}");
    EXPECT_EQ(TDataConverters::InternalStrToGUID(u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", guid, false), csSuccess);
    EXPECT_STREQ(guid, "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
    EXPECT_EQ(TDataConverters::InternalStrToGUID(u"{123}", guid, false), csInvalidGUIDValue);
    EXPECT_STREQ(guid, "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
    EXPECT_EQ(TDataConverters::InternalStrToGUID(u"{123}", guid, true), csInvalidGUIDValue);
    EXPECT_STREQ(guid, "{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(TDataConverters::InternalStrToGUID(u"{", guid, false), csInvalidGUIDValue);
}

TEST_F(TextPrimitives, TextToDateAndTime)
{
    Integer day = 7;
    EXPECT_EQ(TDataConverters::InternalStrToDate(u"1/2/2020", &day, false), csSuccess);
    EXPECT_EQ(day, Day2020_01_02);
    day = 7;
    EXPECT_EQ(TDataConverters::InternalStrToDate(u"1/2/2020 3:04 PM", &day, false), csDataTruncated);
    EXPECT_EQ(day, Day2020_01_02);
    day = 7;
    EXPECT_EQ(TDataConverters::InternalStrToDate(u"13/45/2020", &day, false), csInvalidDateTimeValue);
    EXPECT_EQ(day, 7);
    EXPECT_EQ(TDataConverters::InternalStrToDate(u"13/45/2020", &day, true), csInvalidDateTimeValue);
    EXPECT_EQ(day, DateDelta);

    Integer ms = 7;
    EXPECT_EQ(TDataConverters::InternalStrToTime(u"1/2/2020 3:04:05 PM", &ms, false), csSuccess);
    EXPECT_EQ(ms, (15 * 3600 + 4 * 60 + 5) * 1000);
    EXPECT_EQ(TDataConverters::InternalStrToTime(u"25:00", &ms, true), csInvalidDateTimeValue);
    EXPECT_EQ(ms, 0);

    double dt = 7;
    EXPECT_EQ(TDataConverters::InternalStrToDateTime(u" 1/2/2020 12:00:01 AM ", &dt, false), csSuccess);
    EXPECT_EQ(dt, static_cast<double>(Day2020_01_02) * MSecsPerDay + 1000);
    EXPECT_EQ(TDataConverters::InternalStrToDateTime(u"?", &dt, true), csInvalidDateTimeValue);
    EXPECT_EQ(dt, static_cast<double>(DateDelta) * MSecsPerDay);

    TSQLTimeStamp st{};
    EXPECT_EQ(TDataConverters::InternalStrToSQLTimeStamp(u"1/2/2020 3:04:05.250 PM", &st, false), csSuccess);
    EXPECT_EQ(std::memcmp(&st, &(const TSQLTimeStamp&)Stamp(2020, 1, 2, 15, 4, 5, 250), sizeof st), 0);
    EXPECT_EQ(TDataConverters::InternalStrToSQLTimeStamp(u"2/29/2015", &st, false), csInvalidDateTimeValue);
    EXPECT_EQ(st.Year, 2020);
    EXPECT_EQ(TDataConverters::InternalStrToSQLTimeStamp(u"2/29/2015", &st, true), csInvalidDateTimeValue);
    EXPECT_EQ(std::memcmp(&st, &(const TSQLTimeStamp&)Stamp(1899, 12, 30), sizeof st), 0);
}

TEST(SqlTimeStampValidation, ReadersAgreeOnValidity)
{
    struct Case {
        TSQLTimeStamp stamp;
        bool valid;
    };
    const Case cases[] = {
        {Stamp(2015, 2, 29), false}, {Stamp(2016, 2, 29), true},   {Stamp(2016, 13, 1), false},
        {Stamp(2016, 1, 1, 24), false}, {Stamp(0, 0, 0, 0, 0, 0, 999), true}, {Stamp(0, 1, 1), false},
        {Stamp(0, 0, 0, 23, 59, 59), true}, {Stamp(2016, 1, 1, 0, 60), false},
    };
    for (const Case& c : cases) {
        TSQLTimeStamp read;
        TTimeStamp ts{-1, -1};
        const TConvertStatus expected = c.valid ? csSuccess : csInvalidSQLTimeStampValue;
        EXPECT_EQ(TDataConverters::InternalReadSqlTimeStamp(&c.stamp, read), expected)
            << c.stamp.Year << "-" << c.stamp.Month << "-" << c.stamp.Day << " " << c.stamp.Hour;
        EXPECT_EQ(TDataConverters::InternalSQLTimeStampToTimeStamp(&c.stamp, ts), expected);
        if (!c.valid) {
            EXPECT_EQ(read.Year, 1899);
            EXPECT_EQ(read.Day, 30);
            EXPECT_EQ(ts.Date, DateDelta);
            EXPECT_EQ(ts.Time, 0);
        }
    }
    const TSQLTimeStamp blank{};
    TTimeStamp ts;
    EXPECT_EQ(TDataConverters::InternalSQLTimeStampToTimeStamp(&blank, ts), csSuccess);
    EXPECT_EQ(ts.Date, DateDelta);

    const TSQLTimeStamp leap = Stamp(2016, 2, 29, 12, 30, 0, 5);
    EXPECT_EQ(TDataConverters::InternalSQLTimeStampToTimeStamp(&leap, ts), csSuccess);
    TSQLTimeStamp back{};
    TDataConverters::InternalTimeStampToSQLTimeStamp(ts, &back);
    EXPECT_EQ(std::memcmp(&back, &leap, sizeof back), 0);
}
