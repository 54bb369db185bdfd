// Converters from Date, Time, DateTime and SQLTimeStamp: the day numbering
// (1899-12-30 is day 693594), what a half-dropping conversion reports, the
// time-stamp validity rule, and that a value naming no moment is a status
// rather than an exception.
#include "ConverterTestSupport.h"

#include "rtl/CodePages.h"

#include <array>
#include <cmath>

using namespace convtest;

namespace {

using TDC = TDataConverters;

constexpr double MSecs(Integer day, Integer msecs) { return static_cast<double>(day) * MSecsPerDay + msecs; }

constexpr Integer ConverterDateDay2001_01_01 = DateDelta + 36892;
constexpr Integer OneHour = 3600000;
const TSQLTimeStamp ZeroPoint{1899, 12, 30, 0, 0, 0, 0};

bool SameStamp(const TSQLTimeStamp& a, const TSQLTimeStamp& b) { return BytesOf(a) == BytesOf(b); }

class DateConverters : public InvariantTexts {};

} // namespace

TEST_F(DateConverters, DateAndTimeIntoDateTimeAndStamps)
{
    auto dt = Convert<double>(&TDC::DateToDateTime, Integer(DateDelta), false);
    EXPECT_EQ(dt.status, csSuccess);
    EXPECT_EQ(dt.value, MSecs(DateDelta, 0));
    dt = Convert<double>(&TDC::DateToDateTime, Integer(0), false, 5.0);
    EXPECT_EQ(dt.status, csInvalidDateTimeValue);
    EXPECT_EQ(dt.value, 5.0);
    EXPECT_EQ(Convert<double>(&TDC::DateToDateTime, Integer(-3), true).value, MSecs(DateDelta, 0));

    auto ts = Convert<TSQLTimeStamp>(&TDC::TimeToSQLTimeStamp, Integer(OneHour), false);
    EXPECT_EQ(ts.status, csSuccess);
    EXPECT_TRUE(SameStamp(ts.value, TSQLTimeStamp{1899, 12, 30, 1, 0, 0, 0}));
    EXPECT_EQ(Convert<double>(&TDC::TimeToDateTime, Integer(OneHour), false).value, MSecs(DateDelta, OneHour));
    EXPECT_EQ(Convert<double>(&TDC::TimeToDateTime, Integer(-1), false).status, csInvalidDateTimeValue);

    ts = Convert<TSQLTimeStamp>(&TDC::DateToSQLTimeStamp, Integer(ConverterDateDay2001_01_01), false);
    EXPECT_TRUE(SameStamp(ts.value, TSQLTimeStamp{2001, 1, 1, 0, 0, 0, 0}));
    // A day past 9999-12-31 has no stamp: a status, not an exception.
    ts = Convert<TSQLTimeStamp>(&TDC::DateToSQLTimeStamp, Integer(3652060), false, ZeroPoint);
    EXPECT_EQ(ts.status, csInvalidDateTimeValue);
    ts = Convert<TSQLTimeStamp>(&TDC::DateToSQLTimeStamp, Integer(3652060), true);
    EXPECT_TRUE(SameStamp(ts.value, ZeroPoint));
}

TEST_F(DateConverters, DateTimeAndStampsDropOneHalf)
{
    struct Case {
        const char* name;
        TConvertProcedure fn;
        std::vector<Byte> source;
        TConvertStatus status;
        Integer plain, flagged; // Sentinel: untouched
    };
    constexpr Integer Sentinel = -77;
    const Case cases[] = {
        {"noon to Date", &TDC::DateTimeToDate, BytesOf(MSecs(ConverterDateDay2001_01_01, 12 * OneHour)), csDataTruncated,
         Sentinel, ConverterDateDay2001_01_01},
        {"midnight to Date", &TDC::DateTimeToDate, BytesOf(MSecs(ConverterDateDay2001_01_01, 0)), csSuccess, ConverterDateDay2001_01_01,
         ConverterDateDay2001_01_01},
        {"zero-point day to Time", &TDC::DateTimeToTime, BytesOf(MSecs(DateDelta, 13 * OneHour)), csSuccess,
         13 * OneHour, 13 * OneHour},
        {"other day to Time", &TDC::DateTimeToTime, BytesOf(MSecs(ConverterDateDay2001_01_01, 13 * OneHour)), csDataTruncated,
         Sentinel, 13 * OneHour},
        {"negative to Date", &TDC::DateTimeToDate, BytesOf(-5.0 * MSecsPerDay), csInvalidDateTimeValue, Sentinel,
         DateDelta},
        {"stamp with a time to Date", &TDC::SQLTimeStampToDate, BytesOf(TSQLTimeStamp{2001, 1, 1, 8, 0, 0, 0}),
         csDataTruncated, Sentinel, ConverterDateDay2001_01_01},
        {"stamp 2023-02-29 to Date", &TDC::SQLTimeStampToDate, BytesOf(TSQLTimeStamp{2023, 2, 29, 0, 0, 0, 0}),
         csInvalidSQLTimeStampValue, Sentinel, DateDelta},
        {"stamp on the zero-point day to Time", &TDC::SQLTimeStampToTime,
         BytesOf(TSQLTimeStamp{1899, 12, 30, 1, 0, 0, 0}), csSuccess, OneHour, OneHour},
        {"stamp 24:00:00 to Time", &TDC::SQLTimeStampToTime, BytesOf(TSQLTimeStamp{2001, 1, 1, 24, 0, 0, 0}),
         csInvalidSQLTimeStampValue, Sentinel, 0},
        {"blank stamp to Date", &TDC::SQLTimeStampToDate, BytesOf(TSQLTimeStamp{0, 0, 0, 0, 0, 0, 0}), csSuccess,
         DateDelta, DateDelta},
    };
    for (const Case& c : cases)
        for (bool ignore : {false, true}) {
            Integer dest = Sentinel;
            EXPECT_EQ(c.fn(nullptr, c.source.data(), 0, 0, &dest, 0, 0, ignore), c.status) << c.name;
            EXPECT_EQ(dest, ignore ? c.flagged : c.plain) << c.name << (ignore ? " (flag)" : "");
        }
}

TEST_F(DateConverters, StampValidityRule)
{
    struct Case {
        TSQLTimeStamp stamp;
        bool valid;
    };
    const Case cases[] = {
        {{2023, 2, 29, 0, 0, 0, 0}, false}, {{2024, 2, 29, 0, 0, 0, 0}, true},  {{2100, 2, 29, 0, 0, 0, 0}, false},
        {{2000, 2, 29, 0, 0, 0, 0}, true},  {{2001, 13, 1, 0, 0, 0, 0}, false}, {{2001, 4, 31, 0, 0, 0, 0}, false},
        {{0, 1, 1, 0, 0, 0, 0}, false},     {{2001, 1, 1, 24, 0, 0, 0}, false}, {{2001, 1, 1, 23, 60, 0, 0}, false},
        {{0, 0, 0, 0, 0, 0, 5000}, true},   {{0, 0, 0, 12, 30, 0, 0}, true},    {{2001, 1, 1, 23, 59, 59, 999}, true},
    };
    for (const Case& c : cases) {
        auto dt = Convert<double>(&TDC::SQLTimeStampToDateTime, c.stamp, false, -1.0);
        EXPECT_EQ(dt.status, c.valid ? csSuccess : csInvalidSQLTimeStampValue)
            << c.stamp.Year << "-" << c.stamp.Month << "-" << c.stamp.Day << " " << c.stamp.Hour;
        if (!c.valid) {
            EXPECT_EQ(dt.value, -1.0);
            EXPECT_EQ(Convert<double>(&TDC::SQLTimeStampToDateTime, c.stamp, true).value, MSecs(DateDelta, 0));
        }
        TSQLTimeStamp in_place = c.stamp;
        EXPECT_EQ(TDC::CheckSQLTimeStamp(&in_place, false), c.valid ? csSuccess : csInvalidSQLTimeStampValue);
        EXPECT_TRUE(SameStamp(in_place, c.stamp));
        EXPECT_EQ(TDC::CheckSQLTimeStamp(&in_place, true), c.valid ? csSuccess : csInvalidSQLTimeStampValue);
        EXPECT_TRUE(SameStamp(in_place, c.valid ? c.stamp : ZeroPoint));
    }
    auto dt = Convert<double>(&TDC::SQLTimeStampToDateTime, TSQLTimeStamp{2001, 1, 1, 1, 0, 0, 250}, false);
    EXPECT_EQ(dt.value, MSecs(ConverterDateDay2001_01_01, OneHour + 250));
}

TEST_F(DateConverters, TextDestinations)
{
    char a[32];
    std::memcpy(a, "untouched", 10);
    const Integer day = ConverterDateDay2001_01_01;
    EXPECT_EQ(TDC::DateToAStr(&heap, &day, 4, 0, a, 20, 0, false), csSuccess);
    EXPECT_STREQ(a, "1/1/2001");
    // An invalid date shows as the empty text, with its status.
    const Integer noDay = 0;
    EXPECT_EQ(TDC::DateToAStr(&heap, &noDay, 4, 0, a, 20, 0, false), csInvalidDateTimeValue);
    EXPECT_STREQ(a, "");
    const Integer time = 13 * OneHour + 5000;
    Char w[32];
    EXPECT_EQ(TDC::TimeToWStr(&heap, &time, 4, 0, w, 20, 0, false), csSuccess);
    EXPECT_EQ(String(w), u"1:00:05 PM");
    EXPECT_EQ(TDC::TimeToWStr(&heap, &time, 4, 0, w, 5, 0, false), csValueOverflow);
    EXPECT_EQ(String(w), u"1:00:05 PM");

    const double dt = MSecs(ConverterDateDay2001_01_01, 13 * OneHour);
    void* cell = nullptr;
    EXPECT_EQ(TDC::DateTimeToExtAStr(&heap, &dt, 8, 0, &cell, 30, 0, false), csSuccess);
    EXPECT_STREQ(static_cast<const char*>(cell), "1/1/2001 1:00:00 PM");
    heap.DisposeBuf(cell);
    cell = nullptr;
    // Day 0 names no date; neither it nor an impossible stamp raises.
    const double dayZero = 5000;
    EXPECT_EQ(TDC::DateTimeToAStr(&heap, &dayZero, 8, 0, a, 30, 0, false), csInvalidDateTimeValue);
    EXPECT_STREQ(a, "");
    const TSQLTimeStamp bad{2001, 13, 1, 0, 0, 0, 0};
    std::memcpy(a, "untouched", 10);
    EXPECT_EQ(TDC::SQLTimeStampToAStr(&heap, &bad, 16, 0, a, 30, 0, false), csInvalidSQLTimeStampValue);
    EXPECT_STREQ(a, "untouched");
    EXPECT_EQ(TDC::SQLTimeStampToAStr(&heap, &bad, 16, 0, a, 30, 0, true), csInvalidSQLTimeStampValue);
    EXPECT_STREQ(a, "12/30/1899");
    const TSQLTimeStamp good{2001, 1, 1, 13, 0, 0, 0};
    EXPECT_EQ(TDC::SQLTimeStampToExtWStr(&heap, &good, 16, 0, &cell, 30, 0, false), csSuccess);
    EXPECT_EQ(String(static_cast<const Char*>(cell)), u"1/1/2001 1:00:00 PM");
    heap.DisposeBuf(cell);
}

TEST_F(DateConverters, DayZeroAndNegativeDateTimesAreStatuses)
{
    // Below one day the count names no date: no stamp can be built for it.
    const double dayZero = 12 * OneHour;
    auto ts = Convert<TSQLTimeStamp>(&TDC::DateTimeToSQLTimeStamp, dayZero, false, TSQLTimeStamp{1, 1, 1, 0, 0, 0, 0});
    EXPECT_EQ(ts.status, csInvalidDateTimeValue);
    EXPECT_TRUE(SameStamp(ts.value, TSQLTimeStamp{1, 1, 1, 0, 0, 0, 0}));
    ts = Convert<TSQLTimeStamp>(&TDC::DateTimeToSQLTimeStamp, dayZero, true);
    EXPECT_EQ(ts.status, csInvalidDateTimeValue);
    EXPECT_TRUE(SameStamp(ts.value, TSQLTimeStamp{1899, 12, 30, 12, 0, 0, 0}));
    ts = Convert<TSQLTimeStamp>(&TDC::DateTimeToSQLTimeStamp, std::nan(""), true);
    EXPECT_TRUE(SameStamp(ts.value, ZeroPoint));

    const double good = MSecs(ConverterDateDay2001_01_01, OneHour + 7);
    ts = Convert<TSQLTimeStamp>(&TDC::DateTimeToSQLTimeStamp, good, false);
    EXPECT_EQ(ts.status, csSuccess);
    EXPECT_TRUE(SameStamp(ts.value, TSQLTimeStamp{2001, 1, 1, 1, 0, 0, 7}));
}

TEST_F(DateConverters, BytesAndBlobs)
{
    const Integer day = ConverterDateDay2001_01_01;
    std::array<Byte, 4> b{};
    EXPECT_EQ(TDC::DateToBytes(nullptr, &day, 4, 0, b.data(), 4, 0, false), csSuccess);
    EXPECT_EQ(ReadValue<Integer>(b.data()), day);
    const TSQLTimeStamp stamp{2001, 1, 1, 0, 0, 0, 0};
    BlobCell blob;
    EXPECT_EQ(TDC::SQLTimeStampToBlob(nullptr, &stamp, 16, 0, &blob.cell, 0, 0, false), csSuccess);
    EXPECT_EQ(blob.Bytes().size(), 16u);
    const double dt = 1.5;
    EXPECT_EQ(TDC::DateTimeToVarBytes(nullptr, &dt, 8, 0, b.data(), 4, 0, false), csBinaryTruncated);
}

// Date-time columns shown as text take a short way that writes straight
// into the destination; its text and status must be the string path's, for
// any settings (long pictures, names outside ASCII), at midnight (where the
// time is left out) and when the text only just fits or does not.
TEST(DateTimeText, ShortWayIsTheRuntimesText)
{
    constexpr Integer LastDay = 3652059;  // 9999-12-31
    TFormatSettings longNames = TFormatSettings::Invariant();
    longNames.ShortDateFormat = u"dddd, mmmm d, yyyy";
    longNames.LongTimeFormat = u"hh:nn:ss.zzz ampm";
    TFormatSettings accented = TFormatSettings::Invariant();
    accented.TimeAMString = u"vorm.";
    accented.TimePMString = u"nachm.";
    accented.LongMonthNames[2] = u"März";
    accented.ShortDateFormat = u"d. mmmm yyyy";
    TStringHeap heap;
    for (const TFormatSettings& fs : {TFormatSettings::Invariant(), longNames, accented}) {
        TFormatSettingsScope scope{fs};
        UInt64 x = 0x9E3779B97F4A7C15;
        std::vector<double> values = {MSecs(ConverterDateDay2001_01_01, 0), MSecs(ConverterDateDay2001_01_01, 13 * OneHour + 1),
                                      MSecs(1, 0), MSecs(LastDay, MSecsPerDay - 1), MSecs(DateDelta + 43900, 5)};
        for (int i = 0; i < 2000; ++i) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            values.push_back(MSecs(static_cast<Integer>(x % LastDay) + 1, static_cast<Integer>((x >> 32) % MSecsPerDay)));
        }
        for (double v : values) {
            const String expected = DateTimeToStr(TimeStampToDateTime(MSecsToTimeStamp(static_cast<Int64>(v))), fs);
            const auto n = static_cast<Integer>(expected.size());
            for (Integer room : {Integer(63), n, n - 1}) {
                const TConvertStatus want = room >= n ? csSuccess : csValueOverflow;
                Char w[64];
                ASSERT_EQ(TDC::DateTimeToWStr(&heap, &v, 8, 0, w, room, 0, false), want) << v;
                if (want == csSuccess) {
                    ASSERT_EQ(String(w), expected);
                }
                char a[64];
                ASSERT_EQ(TDC::DateTimeToAStr(&heap, &v, 8, 0, a, room, 0, false), want) << v;
                if (want == csSuccess) {
                    ASSERT_EQ(AnsiToString(a), expected);
                }
            }
        }
    }
}
