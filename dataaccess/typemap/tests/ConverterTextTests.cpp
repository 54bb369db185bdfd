// Converters from text (AStr, WStr and their heap forms): when a text
// counts as a number, Boolean, date or GUID, what each failure reports and
// stores under the flag, and how text moves into other texts, memos and
// byte strings.
#include "ConverterTestSupport.h"

#include "rtl/CodePages.h"
#include "rtl/StrUtils.h"

#include <array>
#include <cmath>
#include <limits>

using namespace convtest;

namespace {

using TDC = TDataConverters;

class TextConverters : public InvariantTexts {
protected:
    // Runs a WStr converter on Text into a destination that holds Initial.
    template <class D>
    Outcome<D> FromWide(TConvertProcedure fn, const String& text, bool ignore, D initial = D{}, Integer destLen = 0,
                    Integer destScale = 0)
    {
        D dest = initial;
        const TConvertStatus status = fn(&heap, text.c_str(), -1, 0, &dest, destLen, destScale, ignore);
        return {status, dest};
    }
};

} // namespace

TEST_F(TextConverters, IntoIntegers)
{
    struct Case {
        const char16_t* text;
        TConvertProcedure fn;
        TConvertStatus status;
        Int64 flagged; // plain equals it when the status is 0, else the destination is untouched
    };
    const Int64 i64max = std::numeric_limits<Int64>::max();
    const Case cases[] = {
        {u" 42 ", &TDC::WStrToInt16, csSuccess, 42},
        {u"\t-17\r\n", &TDC::WStrToInt32, csSuccess, -17},
        {u"+007", &TDC::WStrToInt8, csSuccess, 7},
        {u"$FF", &TDC::WStrToInt32, csSuccess, 255},
        {u"1e2", &TDC::WStrToInt8, csSuccess, 100},
        {u"42.5", &TDC::WStrToInt16, csFractionTruncated, 42},
        {u"-3.9", &TDC::WStrToInt8, csFractionTruncated, -3},
        {u"abc", &TDC::WStrToInt16, csInvalidIntegerValue, 0},
        {u"", &TDC::WStrToInt32, csInvalidIntegerValue, 0},
        {u"300", &TDC::WStrToInt8, csValueOutOfRange, 127},
        {u"70000", &TDC::WStrToUInt16, csValueOutOfRange, 65535},
        {u"-1", &TDC::WStrToUInt32, csValueOutOfRange, 0},
        // Past the 64-bit range the bound on the value's side, not zero.
        {u"1e30", &TDC::WStrToInt32, csValueOutOfRange, 2147483647},
        {u"-1e30", &TDC::WStrToInt32, csValueOutOfRange, -2147483648LL},
        {u"1e30", &TDC::WStrToInt64, csValueOutOfRange, i64max},
        {u"9223372036854775807", &TDC::WStrToInt64, csSuccess, i64max},
        {u"9223372036854775808", &TDC::WStrToInt64, csValueOutOfRange, i64max},
        {u"NAN", &TDC::WStrToInt32, csValueOutOfRange, 0},
        {u"18446744073709551615", &TDC::WStrToUInt64, csSuccess, -1},
        {u"1.5e19", &TDC::WStrToUInt64, csSuccess, static_cast<Int64>(15000000000000000000ULL)},
        {u"-1", &TDC::WStrToUInt64, csValueOutOfRange, 0},
        {u"1e20", &TDC::WStrToUInt64, csValueOutOfRange, -1},
        {u"x", &TDC::WStrToUInt64, csInvalidIntegerValue, 0},
    };
    for (const Case& c : cases)
        for (bool ignore : {false, true}) {
            Int64 dest = 0x5A5A5A5A5A5A5A5A;
            const Int64 before = dest;
            EXPECT_EQ(c.fn(&heap, c.text, -1, 0, &dest, 0, 0, ignore), c.status)
                << String(c.text).size() << ":" << c.fn;
            // Compare the destination's own width.
            Int64 got = dest;
            if (c.fn == &TDC::WStrToInt8)
                got = static_cast<ShortInt>(dest & 0xFF);
            else if (c.fn == &TDC::WStrToInt16)
                got = static_cast<SmallInt>(dest & 0xFFFF);
            else if (c.fn == &TDC::WStrToUInt16)
                got = static_cast<Word>(dest & 0xFFFF);
            else if (c.fn == &TDC::WStrToInt32)
                got = static_cast<Integer>(dest & 0xFFFFFFFF);
            else if (c.fn == &TDC::WStrToUInt32)
                got = static_cast<Cardinal>(dest & 0xFFFFFFFF);
            if (!ignore && c.status != csSuccess)
                EXPECT_EQ(dest, before) << "untouched";
            else
                EXPECT_EQ(got, c.flagged) << (ignore ? "flag " : "") << std::string(c.text, c.text + 1);
        }
}

TEST_F(TextConverters, HeapAndAnsiSourcesParseAlike)
{
    const char ansi[] = " 42.5 ";
    SmallInt v = 9;
    EXPECT_EQ(TDC::AStrToInt16(&heap, ansi, -1, 0, &v, 0, 0, false), csFractionTruncated);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(TDC::AStrToInt16(&heap, ansi, -1, 0, &v, 0, 0, true), csFractionTruncated);
    EXPECT_EQ(v, 42);

    void* cell = heap.AllocStr("-12", false);
    Integer i = 0;
    EXPECT_EQ(TDC::ExtAStrToInt32(&heap, &cell, -1, 0, &i, 0, 0, false), csSuccess);
    EXPECT_EQ(i, -12);
    heap.DisposeBuf(cell);
    // A nil cell is the empty text.
    cell = nullptr;
    EXPECT_EQ(TDC::ExtAStrToInt32(&heap, &cell, -1, 0, &i, 0, 0, false), csInvalidIntegerValue);
    EXPECT_EQ(TDC::ExtWStrToBool(&heap, &cell, -1, 0, &i, 0, 0, false), csInvalidBooleanValue);
    cell = heap.AllocWideStr(u"TRUE", false);
    Word b = 0;
    EXPECT_EQ(TDC::ExtWStrToBool(&heap, &cell, -1, 0, &b, 0, 0, false), csSuccess);
    EXPECT_EQ(b, 0xFFFF);
    heap.DisposeBuf(cell);
}

TEST_F(TextConverters, IntoFloatingPointDecimalAndBool)
{
    auto s = FromWide<float>(&TDC::WStrToSingle, u"4e38", false, 1.0f);
    EXPECT_EQ(s.status, csValueOutOfRange);
    EXPECT_EQ(s.value, 1.0f);
    EXPECT_EQ(FromWide<float>(&TDC::WStrToSingle, u"4e38", true).value, 3.4e38f);
    EXPECT_EQ(FromWide<double>(&TDC::WStrToFloat, u" -2.5e-3 ", false).value, -0.0025);
    auto d = FromWide<double>(&TDC::WStrToFloat, u"1,5", false, 7.0);
    EXPECT_EQ(d.status, csInvalidNumericValue);
    EXPECT_EQ(d.value, 7.0);
    EXPECT_EQ(FromWide<double>(&TDC::WStrToFloat, u"1,5", true).value, 0.0);

    auto bcd = FromWide<Int64>(&TDC::WStrToBCD, u"1.23456", false, Int64(5));
    EXPECT_EQ(bcd.status, csFractionTruncated);
    EXPECT_EQ(bcd.value, 5);
    EXPECT_EQ(FromWide<Int64>(&TDC::WStrToBCD, u"1.23456", true).value, 12345);
    EXPECT_EQ(FromWide<Int64>(&TDC::WStrToBCD, u"1e30", true).value, 922337203685477LL * 10000);
    EXPECT_EQ(FromWide<Int64>(&TDC::WStrToBCD, u"no", true).status, csInvalidNumericValue);

    auto fmt = FromWide<TBcd>(&TDC::WStrToFMTBCD, u"123.456", true, TBcd{}, 5, 2);
    EXPECT_EQ(fmt.status, csInvalidValueScale);
    EXPECT_EQ(BcdToStr(fmt.value), u"123.45");

    for (const char16_t* t : {u"TRUE", u"true", u"1", u"-2"})
        EXPECT_EQ(FromWide<Word>(&TDC::WStrToBool, t, false).value, 0xFFFF) << std::string(t, t + 1);
    EXPECT_EQ(FromWide<Word>(&TDC::WStrToBool, u"0", false, Word(9)).value, 0);
    auto b = FromWide<Word>(&TDC::WStrToBool, u"yes", false, Word(9));
    EXPECT_EQ(b.status, csInvalidBooleanValue);
    EXPECT_EQ(b.value, 9);
    EXPECT_EQ(FromWide<Word>(&TDC::WStrToBool, u"yes", true, Word(9)).value, 0);
}

TEST_F(TextConverters, IntoDatesAndTimes)
{
    constexpr Integer Day2001_01_01 = DateDelta + 36892;
    // A date with a time goes to Date with its time dropped: the date is
    // written all the same.
    auto date = FromWide<Integer>(&TDC::WStrToDate, u"1/1/2001 1:00:00 PM", false, -1);
    EXPECT_EQ(date.status, csDataTruncated);
    EXPECT_EQ(date.value, Day2001_01_01);
    date = FromWide<Integer>(&TDC::WStrToDate, u"31/31/2001", false, -1);
    EXPECT_EQ(date.status, csInvalidDateTimeValue);
    EXPECT_EQ(date.value, -1);
    EXPECT_EQ(FromWide<Integer>(&TDC::WStrToDate, u"31/31/2001", true).value, DateDelta);

    auto time = FromWide<Integer>(&TDC::WStrToTime, u"1/1/2001 1:00:05 PM", false, -1);
    EXPECT_EQ(time.status, csSuccess);
    EXPECT_EQ(time.value, 13 * 3600000 + 5000);
    auto dt = FromWide<double>(&TDC::WStrToDateTime, u"soon", true);
    EXPECT_EQ(dt.status, csInvalidDateTimeValue);
    EXPECT_EQ(dt.value, static_cast<double>(DateDelta) * MSecsPerDay);
    auto ts = FromWide<TSQLTimeStamp>(&TDC::WStrToSQLTimeStamp, u"2/29/2023", true);
    EXPECT_EQ(ts.status, csInvalidDateTimeValue);
    EXPECT_EQ(BytesOf(ts.value), BytesOf(TSQLTimeStamp{1899, 12, 30, 0, 0, 0, 0}));
}

TEST_F(TextConverters, IntoGuid)
{
    struct Case {
        const char16_t* text;
        TConvertStatus status;
        const char* written; // under the flag; also without it when the status is 0
    };
    const Case cases[] = {
        {u"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", csSuccess, "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}"},
        {u" {0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9 ", csSuccess, "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"},
        {u"x", csInvalidGUIDValue, "{00000000-0000-0000-0000-000000000000}"},
        {u"{123}", csInvalidGUIDValue, "{00000000-0000-0000-0000-000000000000}"},
    };
    for (const Case& c : cases) {
        char dest[40];
        std::memcpy(dest, "untouched", 10);
        // DestLen plays no part: a GUID text is 38 characters.
        EXPECT_EQ(TDC::WStrToGuid(&heap, c.text, -1, 0, dest, 5, 0, false), c.status);
        EXPECT_STREQ(dest, c.status == csSuccess ? c.written : "untouched");
        EXPECT_EQ(TDC::WStrToGuid(&heap, c.text, -1, 0, dest, 5, 0, true), c.status);
        EXPECT_STREQ(dest, c.written);
    }
}

TEST_F(TextConverters, IntoTextsMemosAndBytes)
{
    // Same width: copied; a too long text is cut only under the flag.
    char a[8];
    std::memcpy(a, "zzzzzzz", 8);
    EXPECT_EQ(TDC::AStrToAStr(&heap, "abcdef", -1, 0, a, 4, 0, false), csStringTruncated);
    EXPECT_STREQ(a, "zzzzzzz");
    EXPECT_EQ(TDC::AStrToAStr(&heap, "abcdef", -1, 0, a, 4, 0, true), csStringTruncated);
    EXPECT_STREQ(a, "abcd");

    // Across widths through the code page.
    Char w[8];
    EXPECT_EQ(TDC::AStrToWStr(&heap, "caf\xE9", -1, 0, w, 7, 0, false), csSuccess);
    EXPECT_EQ(String(w), AnsiToString("caf\xE9"));
    EXPECT_EQ(TDC::WStrToAStr(&heap, u"abc", -1, 0, a, 7, 0, false), csSuccess);
    EXPECT_STREQ(a, "abc");

    void* cell = heap.AllocWideStr(u"old", false);
    EXPECT_EQ(TDC::WStrToExtWStr(&heap, u"much too long", -1, 0, &cell, 4, 0, false), csStringTruncated);
    EXPECT_EQ(String(static_cast<const Char*>(cell)), u"old");
    // A cell's own string written back into it.
    EXPECT_EQ(TDC::ExtWStrToExtWStr(&heap, &cell, -1, 0, &cell, 4, 0, false), csSuccess);
    EXPECT_EQ(String(static_cast<const Char*>(cell)), u"old");
    heap.DisposeBuf(cell);

    BlobCell memo;
    EXPECT_EQ(TDC::AStrToMemo(&heap, "abcdef", -1, 0, &memo.cell, 3, 0, false), csStringTruncated);
    EXPECT_EQ(memo.blob->GetSize(), 0u);
    EXPECT_EQ(TDC::AStrToMemo(&heap, "abcdef", -1, 0, &memo.cell, 3, 0, true), csStringTruncated);
    EXPECT_EQ(memo.blob->GetAsAnsiString(), "abc");
    BlobCell wideMemo(true);
    EXPECT_EQ(TDC::WStrToWideMemo(&heap, u"\u20ACx", -1, 0, &wideMemo.cell, 0, 0, false), csSuccess);
    EXPECT_EQ(wideMemo.blob->GetAsWideString(), u"\u20ACx");

    // A text's own bytes, UTF-16 low byte first.
    std::array<Byte, 6> bytes;
    bytes.fill(0xEE);
    EXPECT_EQ(TDC::WStrToBytes(&heap, u"abc", -1, 0, bytes.data(), 4, 0, false), csBinaryTruncated);
    EXPECT_EQ(bytes[0], 0xEE);
    EXPECT_EQ(TDC::WStrToBytes(&heap, u"abc", -1, 0, bytes.data(), 4, 0, true), csBinaryTruncated);
    EXPECT_EQ(bytes, (std::array<Byte, 6>{'a', 0, 'b', 0, 0xEE, 0xEE}));
    Byte var[8] = {};
    EXPECT_EQ(TDC::AStrToVarBytes(&heap, "ab", -1, 0, var, 6, 0, false), csSuccess);
    EXPECT_EQ(ReadValue<SmallInt>(var), 2);
    EXPECT_EQ(var[2], 'a');
}

// Plain number texts take a short way to Float; it must agree with the
// general reader (to the last bit for these texts) and leave every other
// text to it.
TEST_F(TextConverters, PlainNumberTextsReadAsTheGeneralReaderReadsThem)
{
    TFormatSettings comma = TFormatSettings::Invariant();
    comma.DecimalSeparator = u',';
    const char16_t* texts[] = {u" 1.5 ", u"-0.25", u"+3", u"1e5", u"2.5E-3", u".5", u"7.", u"-1.25e+2",
                               u"123456789012345678", u"1e400", u"1e-400", u"1e", u"--1", u"1.2.3", u"1,5",
                               u"INF", u"NAN", u"", u"e5", u"1 2", u"0x10", u"\u0661"};
    for (const TFormatSettings& fs : {TFormatSettings::Invariant(), comma}) {
        TFormatSettingsScope scope{fs};
        for (const char16_t* t : texts) {
            double ours = -7, general = -7;
            Byte ext[10];
            const TConvertStatus st = TDC::WStrToFloat(&heap, t, -1, 0, &ours, 0, 0, false);
            const TConvertStatus expected = TDC::InternalStrToExtended(t, ext, false);
            ASSERT_EQ(st, expected) << String(t).size();
            if (st == csSuccess) {
                general = static_cast<double>(ReadExtended(ext));
                EXPECT_TRUE(ours == general || (std::isnan(ours) && std::isnan(general))) << ours;
            } else {
                EXPECT_EQ(ours, -7);
            }
        }
        UInt64 x = 0x2545F4914F6CDD1D;
        for (int i = 0; i < 5000; ++i) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            const double v = static_cast<double>(static_cast<Int64>(x)) * std::pow(10.0, static_cast<int>(x % 40) - 30);
            const AnsiString text = StringToAnsi(FloatToStr(v, fs));
            double back;
            ASSERT_EQ(TDC::AStrToFloat(&heap, text.c_str(), -1, 0, &back, 0, 0, false), csSuccess);
            Byte ext[10];
            TDC::InternalStrToExtended(AnsiToString(text), ext, false);
            EXPECT_EQ(back, static_cast<double>(ReadExtended(ext))) << text;
        }
    }
}
