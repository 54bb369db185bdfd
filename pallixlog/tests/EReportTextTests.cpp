// Report text formatting: sizes, durations, addresses, cell-safe and XML
// texts, fixed date forms and mail dates with the zone offset.

#include "pallixlog/EReportText.h"

#include "pallixlog/ECompatibility.h"
#include "rtl/DateUtils.h"
#include "rtl/FormatSettings.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>

TEST(ReportText, SizesInBinaryUnits)
{
    struct Case {
        UInt64 bytes;
        const Char* text;
    } cases[] = {
        {0, u"0 b"},           {1023, u"1023 b"},          {1024, u"1.00 Kb"},
        {1536, u"1.50 Kb"},    {1048575, u"1024.00 Kb"},   {1048576, u"1.00 Mb"},
        {3ULL << 30, u"3.00 Gb"}, {5ULL << 40, u"5.00 Tb"}, {2048ULL << 40, u"2048.00 Tb"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SizeToText(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(SizeToTextWithBytes(1536), u"1536 (1.50 Kb)");
    TFormatSettings comma;
    comma.DecimalSeparator = u',';
    TFormatSettingsScope scope(comma);
    EXPECT_EQ(SizeToText(1536), u"1,50 Kb");
}

TEST(ReportText, DurationsCountWholeSeconds)
{
    EXPECT_EQ(DurationToText(0), u"0 second(s)");
    EXPECT_EQ(DurationToText(1.5), u"1 day(s), 12 hour(s), 0 second(s)");
    EXPECT_EQ(DurationToText(3.0 / 86400), u"3 second(s)");
    EXPECT_EQ(DurationToText((3600.0 + 61) / 86400), u"1 hour(s), 1 minute(s), 1 second(s)");
    // Every second of two days comes back exactly, whatever the binary
    // fraction of the day count.
    for (Int64 s = 0; s <= 2 * 86400; ++s) {
        Int64 d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
        String want;
        if (d) want += UTF8ToString(std::to_string(d)) + u" day(s), ";
        if (h) want += UTF8ToString(std::to_string(h)) + u" hour(s), ";
        if (m) want += UTF8ToString(std::to_string(m)) + u" minute(s), ";
        want += UTF8ToString(std::to_string(sec)) + u" second(s)";
        ASSERT_EQ(DurationToText(static_cast<double>(s) / 86400.0), want) << s;
    }
}

TEST(ReportText, AddressesPrioritiesAndNumbers)
{
    EXPECT_EQ(AddrToHex(0x1234ABCD), u"1234ABCD");
    EXPECT_EQ(AddrToHex(0x10), u"00000010");
    if (sizeof(NativeUInt) == 8) {
        EXPECT_EQ(AddrToHex(static_cast<NativeUInt>(0x7F0012345678ULL)), u"7F0012345678");
    }
    EXPECT_EQ(AddrToHexOrEmpty(0, false), u"");
    EXPECT_EQ(AddrToHexOrEmpty(0, true), u"00000000");

    struct Case {
        Cardinal cls;
        const Char* text;
    } cases[] = {{0, u""},           {0x20, u"Normal"},         {0x40, u"Low"},
                 {0x80, u"High"},    {0x100, u"Real-Time"},     {0x4000, u"Below-Normal"},
                 {0x8000, u"Above-Normal"}, {0x20000, u"00020000"}};
    for (const Case& c : cases)
        EXPECT_EQ(PriorityClassToText(c.cls), c.text);
    EXPECT_EQ(NumberOrUnknownText(0), u"??");
    EXPECT_EQ(NumberOrUnknownText(-12), u"-12");
}

TEST(ReportText, ListsPaddingAndCells)
{
    EXPECT_EQ(PadWithSpaces(u"ab", 5), u"ab   ");
    EXPECT_EQ(PadWithSpaces(u"abcdef", 3), u"abcdef");
    TStringList list;
    list.Add(u"a");
    list.Add(u"b");
    EXPECT_EQ(JoinWithChar(&list, u'|'), u"a|b");
    TStringList empty;
    EXPECT_EQ(JoinWithChar(&empty, u'|'), u"");

    TStringList parts;
    EXPECT_TRUE(SplitByCharSet(u"  a, b;;c \u0100 d ", &parts, u",;"));
    EXPECT_EQ(parts.GetText(), u"a\r\nb\r\nc \u0100 d\r\n");
    TStringList none;
    EXPECT_FALSE(SplitByCharSet(u" ;, ", &none, u",;"));
    // A set character above 255 is never a separator.
    TStringList wide;
    EXPECT_TRUE(SplitByCharSet(u"x\u0100y", &wide, u"\u0100"));
    EXPECT_EQ(wide.GetCount(), 1);

    String raw = String(u"a|b\r\nc") + Char(0) + u"d";
    String safe = SafeStrForLog(raw);
    EXPECT_EQ(safe, u"a b  c d");
    EXPECT_EQ(safe.size(), raw.size());
}

TEST(ReportText, FilePathsAreNormalised)
{
    EXPECT_EQ(NormalizeFilePath(u"\\??\\C:\\Windows\\.\\System32\\x.dll"), u"C:\\Windows\\System32\\x.dll");
    EXPECT_EQ(NormalizeFilePath(u"\\\\?\\C:\\dir\\f"), u"C:\\dir\\f");
    EXPECT_EQ(NormalizeFilePath(u"\\SystemRoot?\\C:\\x"), u"C:\\x");
    EXPECT_EQ(ExtractNormalizedFilePath(u"\\??\\C:\\dir\\f.exe"), u"C:\\dir\\");
}

TEST(ReportText, XmlEscapingRoundTrips)
{
    EXPECT_EQ(EscapeXMLText(u"a&b\"c'd<e>f"), u"a&amp;b&quot;c&apos;d&lt;e&gt;f");
    EXPECT_EQ(UnescapeXMLText(u"a&amp;lt;&quot;&apos;&lt;&gt;"), u"a&lt;\"'<>");
    // Characters XML 1.0 forbids would make the report ill-formed.
    String bad = String(u"x") + Char(1) + u"\t\r\n" + Char(0x1F) + Char(0xFFFE) + Char(0xD800) + u"y\U0001F600";
    EXPECT_EQ(EscapeXMLText(bad), u"x\uFFFD\t\r\n\uFFFD\uFFFD\uFFFDy\U0001F600");
    String text = u"Message <with> & \"quotes\"";
    EXPECT_EQ(UnescapeXMLText(EscapeXMLText(text)), text);

    EXPECT_EQ(UnescapeXMLKeepCDATA(u"&lt;a<![CDATA[&lt;b]]>&gt;"), u"<a&lt;b>");
    EXPECT_EQ(UnescapeXMLKeepCDATA(u"<![CDATA[x]]><![CDATA[&amp;]]>"), u"x&amp;");
    EXPECT_EQ(UnescapeXMLKeepCDATA(u"&amp;<![CDATA[open &lt;"), u"&open &lt;");
    EXPECT_EQ(UnescapeXMLKeepCDATA(u""), u"");
}

namespace {

std::atomic<Integer> g_bias{0};
Cardinal ScriptedZone(TPXTimeZoneInfo& info)
{
    info = TPXTimeZoneInfo{};
    info.Bias = g_bias.load();
    return TIME_ZONE_ID_STANDARD;
}

struct ReportTextZoneScope {
    explicit ReportTextZoneScope(Integer bias)
    {
        g_bias = bias;
        SetTimeZoneSource(ScriptedZone);
    }
    ~ReportTextZoneScope() { SetTimeZoneSource(nullptr); }
};

} // namespace

TEST(ReportText, FixedDateForms)
{
    TDateTime t = EncodeDateTime(2024, 3, 9, 7, 5, 3, 0);
    TFormatSettings odd;
    odd.DateSeparator = u'.';
    odd.TimeSeparator = u'-';
    TFormatSettingsScope scope(odd);
    EXPECT_EQ(DateTimeToLogText(t), u"2024-03-09 07:05:03");
    EXPECT_EQ(DateTimeToXMLText(t), u"2024-03-09T07:05:03Z");
}

TEST(ReportText, MailDatesCarryExactZoneOffsets)
{
    TDateTime t = EncodeDateTime(2024, 3, 9, 7, 5, 3, 0); // a Saturday
    struct Case {
        Integer bias;
        Integer hhmm;
        const Char* tail;
    } cases[] = {
        {300, -500, u"-0500"}, {0, 0, u"+0000"},    {-345, 545, u"+0545"}, {-525, 845, u"+0845"},
        {-765, 1245, u"+1245"}, {210, -330, u"-0330"}, {-60, 100, u"+0100"},
    };
    for (const Case& c : cases) {
        ReportTextZoneScope zone(c.bias);
        EXPECT_EQ(TimeZoneOffsetHHMM(), c.hhmm) << c.bias;
        EXPECT_EQ(DateTimeToMailDate(t), String(u"Sat, 9 Mar 2024 07:05:03 ") + c.tail);
    }
}

TEST(ReportText, SystemZoneComesFromTheCLibrary)
{
    // Nepal keeps +05:45 all year; the C library's zone rules give the bias.
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    ::setenv("TZ", "<+0545>-5:45", 1);
    ::tzset();
    TPXTimeZoneInfo info;
    EXPECT_EQ(GetTimeZoneInformation(info), TIME_ZONE_ID_STANDARD);
    EXPECT_EQ(info.Bias, -345);
    EXPECT_EQ(TimeZoneOffsetHHMM(), 545);
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}
