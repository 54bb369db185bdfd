// Text and date-time steps shared by the converters: the text of a value of
// each type with the test whether it fits the destination, the parse of a
// text into each type, and the reading and validation of the stored
// date-time and SQL time-stamp forms.
//
// Texts follow the process's format settings as they are at the moment of
// the conversion; each step takes one snapshot of them and uses it
// throughout, so a text is never made with one decimal separator and tested
// with another.
#include "typemap/CRDataTypeMap.h"
#include "typemap/CRDataTypeMapInternal.h"

#include "store/CRTypes.h"
#include "store/MemUtils.h"

#include "rtl/CodePages.h"
#include "rtl/StrUtils.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

using typemap_detail::ReduceSigned;
using typemap_detail::ReduceUnsigned;

namespace {

// Day number of 9999-12-31, the last day the date routines can encode.
constexpr Integer MaxDayNumber = 3652059;

using typemap_detail::ZeroPointStamp;

TConvertStatus FitText(const String& s, Integer DestLen)
{
    return static_cast<Int64>(s.size()) > DestLen ? csValueOverflow : csSuccess;
}

// Number texts lose only fraction digits when the part before the decimal
// separator still fits.
TConvertStatus FitNumberText(const String& s, Integer DestLen, const TFormatSettings& fs)
{
    if (static_cast<Int64>(s.size()) <= DestLen)
        return csSuccess;
    const std::size_t k = s.find(fs.DecimalSeparator);
    if (k != String::npos && static_cast<Int64>(k) <= DestLen)
        return csFractionTruncated;
    return csValueOverflow;
}

// A number in the grammar of the runtime's float reader (optional sign,
// digits with the settings' decimal separator, optional exponent; "NAN",
// "INF", "-INF"), read into a long double so that 64-bit integers keep
// every digit. A value beyond the long double range reads as an infinity,
// so that it counts as out of range rather than as no number.
bool ParseExtended(StringView text, long double& value, const TFormatSettings& fs)
{
    const String t = Trim(text);
    if (t.empty())
        return false;
    const String up = UpperCase(t);
    if (up == u"NAN") {
        value = std::numeric_limits<long double>::quiet_NaN();
        return true;
    }
    if (up == u"INF" || up == u"+INF" || up == u"-INF") {
        value = up[0] == u'-' ? -std::numeric_limits<long double>::infinity()
                              : std::numeric_limits<long double>::infinity();
        return true;
    }
    std::string a;
    std::size_t k = 0;
    bool negative = false;
    if (t[k] == u'+' || t[k] == u'-')
        negative = t[k++] == u'-';
    // Decimal exponent of the first significant digit, for telling an
    // overflow from an underflow when the value leaves the range.
    long magnitude = 0, fractionZeros = 0;
    bool digits = false, leading = true;
    for (; k < t.size() && t[k] >= u'0' && t[k] <= u'9'; ++k) {
        digits = true;
        a += static_cast<char>(t[k]);
        if (leading && t[k] == u'0')
            continue;
        leading = false;
        ++magnitude;
    }
    if (k < t.size() && t[k] == fs.DecimalSeparator) {
        a += '.';
        for (++k; k < t.size() && t[k] >= u'0' && t[k] <= u'9'; ++k) {
            digits = true;
            a += static_cast<char>(t[k]);
            if (leading && t[k] == u'0')
                ++fractionZeros;
            else
                leading = false;
        }
    }
    if (!digits)
        return false;
    if (magnitude == 0)
        magnitude = -fractionZeros;
    long exp = 0;
    if (k < t.size() && (t[k] == u'E' || t[k] == u'e')) {
        ++k;
        bool expNegative = false;
        if (k < t.size() && (t[k] == u'+' || t[k] == u'-'))
            expNegative = t[k++] == u'-';
        const std::size_t first = k;
        for (; k < t.size() && t[k] >= u'0' && t[k] <= u'9'; ++k)
            if (exp < 100000)
                exp = exp * 10 + (t[k] - u'0');
        if (k == first)
            return false;
        if (expNegative)
            exp = -exp;
        a += 'e';
        a += std::to_string(exp);
    }
    if (k != t.size())
        return false;
    if (a[0] == '.')
        a.insert(a.begin(), '0');
    long double v = 0;
    const auto res = std::from_chars(a.data(), a.data() + a.size(), v);
    if (res.ec == std::errc::result_out_of_range)
        v = magnitude + exp > 0 ? std::numeric_limits<long double>::infinity() : 0;
    else if (res.ec != std::errc() || res.ptr != a.data() + a.size())
        return false;
    value = negative ? -v : v;
    return true;
}

// A count of milliseconds split into day number and time, both truncated
// toward zero. False when the count is no finite number of a size a time
// stamp can hold.
bool SplitMSecs(double msecs, TTimeStamp& ts)
{
    const double count = std::nearbyint(msecs);
    constexpr double limit = static_cast<double>(std::numeric_limits<Integer>::max()) * MSecsPerDay;
    if (!std::isfinite(count) || std::fabs(count) > limit)
        return false;
    const Int64 total = static_cast<Int64>(count);
    ts.Date = static_cast<Integer>(total / MSecsPerDay);
    ts.Time = static_cast<Integer>(total % MSecsPerDay);
    return true;
}

bool ValidDay(Integer day) { return day > 0 && day <= MaxDayNumber; }

template <class T>
TConvertStatus IntegerText(const void* Source, String& Str, Integer DestLen)
{
    const T v = ReadValue<T>(Source);
    if constexpr (std::is_signed_v<T>)
        Str = IntToStr(static_cast<Int64>(v));
    else
        Str = UIntToStr(static_cast<UInt64>(v));
    return FitText(Str, DestLen);
}

TConvertStatus MapTextFloatText(double v, String& Str, Integer DestLen)
{
    const TFormatSettings& fs = FormatSettings();
    Str = FloatToStr(v, fs);
    return FitNumberText(Str, DestLen, fs);
}

// Text to an integer destination: the integer reader first (it also takes
// the hexadecimal forms), a number in any float form next.
template <class Narrow>
TConvertStatus TextToInteger(const String& Str, void* Dest, bool ignore, Narrow narrow)
{
    const String t = Trim(Str);
    Int64 v = 0;
    TConvertStatus parsed = csSuccess;
    if (!TryStrToInt64(t, v))
        parsed = TDataConverters::InternalStrToNumber(t, v);
    if (parsed != csSuccess && !ignore)
        return parsed;
    const TConvertStatus narrowed = narrow(v, Dest, ignore);
    return parsed != csSuccess ? parsed : narrowed;
}

// The parsed date-time of a text as a time stamp; false when the text is no
// date or time.
bool TextToTimeStamp(const String& Str, TTimeStamp& ts)
{
    TDateTime v;
    if (!TryStrToDateTime(Trim(Str), v, FormatSettings()))
        return false;
    try {
        ts = DateTimeToTimeStamp(v);
    } catch (const Exception&) {
        return false;
    }
    return ValidDay(ts.Date);
}

} // namespace

// ---------------------------------------------------------------------------
// Value to text

TConvertStatus TDataConverters::InternalInt8ToStr(const void* Source, String& Str, Integer DestLen)
{
    return IntegerText<ShortInt>(Source, Str, DestLen);
}

TConvertStatus TDataConverters::InternalUInt8ToStr(const void* Source, String& Str, Integer DestLen)
{
    return IntegerText<Byte>(Source, Str, DestLen);
}

TConvertStatus TDataConverters::InternalInt16ToStr(const void* Source, String& Str, Integer DestLen)
{
    return IntegerText<SmallInt>(Source, Str, DestLen);
}

TConvertStatus TDataConverters::InternalUInt16ToStr(const void* Source, String& Str, Integer DestLen)
{
    return IntegerText<Word>(Source, Str, DestLen);
}

TConvertStatus TDataConverters::InternalInt32ToStr(const void* Source, String& Str, Integer DestLen)
{
    return IntegerText<Integer>(Source, Str, DestLen);
}

TConvertStatus TDataConverters::InternalUInt32ToStr(const void* Source, String& Str, Integer DestLen)
{
    return IntegerText<Cardinal>(Source, Str, DestLen);
}

TConvertStatus TDataConverters::InternalInt64ToStr(const void* Source, String& Str, Integer DestLen)
{
    return IntegerText<Int64>(Source, Str, DestLen);
}

TConvertStatus TDataConverters::InternalUInt64ToStr(const void* Source, String& Str, Integer DestLen)
{
    return IntegerText<UInt64>(Source, Str, DestLen);
}

TConvertStatus TDataConverters::InternalSingleToStr(const void* Source, String& Str, Integer DestLen)
{
    return MapTextFloatText(ReadValue<float>(Source), Str, DestLen);
}

TConvertStatus TDataConverters::InternalFloatToStr(const void* Source, String& Str, Integer DestLen)
{
    return MapTextFloatText(ReadValue<double>(Source), Str, DestLen);
}

TConvertStatus TDataConverters::InternalExtendedToStr(const void* Source, String& Str, Integer DestLen)
{
    // Fifteen significant digits are all the text shows, and a double
    // carries them.
    return MapTextFloatText(static_cast<double>(ReadExtended(Source)), Str, DestLen);
}

TConvertStatus TDataConverters::InternalBCDToStr(const void* Source, String& Str, Integer DestLen)
{
    return MapTextFloatText(static_cast<double>(ReadValue<Int64>(Source)) / 10000, Str, DestLen);
}

TConvertStatus TDataConverters::InternalFMTBCDToStr(const void* Source, String& Str, Integer DestLen)
{
    TBcd bcd;
    InternalReadFMTBCD(Source, bcd);
    const TFormatSettings& fs = FormatSettings();
    Str = BcdToStr(bcd, fs);
    return FitNumberText(Str, DestLen, fs);
}

TConvertStatus TDataConverters::InternalBoolToStr(const void* Source, String& Str, Integer DestLen)
{
    Str = ReadValue<Word>(Source) != 0 ? u"True" : u"False";
    return FitText(Str, DestLen);
}

TConvertStatus TDataConverters::InternalDateToStr(const void* Source, String& Str, Integer DestLen)
{
    const Integer day = ReadValue<Integer>(Source);
    // A day past the last encodable date is as unusable as one before the
    // first: the date routines would raise on it.
    if (!ValidDay(day)) {
        Str.clear();
        return csInvalidDateTimeValue;
    }
    Str = DateToStr(static_cast<TDateTime>(day - DateDelta), FormatSettings());
    return FitText(Str, DestLen);
}

TConvertStatus TDataConverters::InternalTimeToStr(const void* Source, String& Str, Integer DestLen)
{
    const Integer msecs = ReadValue<Integer>(Source);
    if (msecs < 0) {
        Str.clear();
        return csInvalidDateTimeValue;
    }
    Str = TimeToStr(static_cast<TDateTime>(msecs) / MSecsPerDay, FormatSettings());
    return FitText(Str, DestLen);
}

TConvertStatus TDataConverters::InternalDateTimeToStr(const void* Source, String& Str, Integer DestLen)
{
    TTimeStamp ts;
    // Day 0 (a count below one day, zero included) has no date: like a
    // negative day it is an invalid value, not an error to raise.
    if (!SplitMSecs(ReadValue<double>(Source), ts) || !ValidDay(ts.Date) || ts.Time < 0) {
        Str.clear();
        return csInvalidDateTimeValue;
    }
    Str = DateTimeToStr(TimeStampToDateTime(ts), FormatSettings());
    return FitText(Str, DestLen);
}

std::ptrdiff_t TDataConverters::DateTimeTextInto(const void* Source, char* Buffer, std::size_t Capacity)
{
    TTimeStamp ts;
    if (!SplitMSecs(ReadValue<double>(Source), ts) || !ValidDay(ts.Date) || ts.Time < 0)
        return -1;
    return FormatDateTimeInto(u"c", ts, FormatSettings(), Buffer, Capacity);
}

TConvertStatus TDataConverters::InternalSQLTimeStampToStr(const void* Source, String& Str, Integer DestLen)
{
    TSQLTimeStamp stamp;
    std::memcpy(&stamp, Source, sizeof stamp);
    Str.clear();
    if (!IsValidSQLTimeStamp(stamp))
        return csInvalidSQLTimeStampValue;
    try {
        // Fractions carry into the seconds and may push the last day past
        // the encodable range.
        Str = DateTimeToStr(::SQLTimeStampToDateTime(stamp), FormatSettings());
    } catch (const Exception&) {
        return csInvalidSQLTimeStampValue;
    }
    return FitText(Str, DestLen);
}

// ---------------------------------------------------------------------------
// Text to value

TConvertStatus TDataConverters::InternalStrToNumber(const String& Str, Int64& Value)
{
    long double v;
    if (!ParseExtended(Str, v, FormatSettings())) {
        Value = 0;
        return csInvalidIntegerValue;
    }
    return ReduceSigned(v, Value);
}

TConvertStatus TDataConverters::InternalStrToUNumber(const String& Str, UInt64& Value)
{
    long double v;
    if (!ParseExtended(Str, v, FormatSettings())) {
        Value = 0;
        return csInvalidIntegerValue;
    }
    return ReduceUnsigned(v, Value);
}

TConvertStatus TDataConverters::InternalStrToInt8(const String& Str, void* Dest, bool IgnoreConvertErrors)
{
    return TextToInteger(Str, Dest, IgnoreConvertErrors, InternalInt64ToInt8);
}

TConvertStatus TDataConverters::InternalStrToUInt8(const String& Str, void* Dest, bool IgnoreConvertErrors)
{
    return TextToInteger(Str, Dest, IgnoreConvertErrors, InternalInt64ToUInt8);
}

TConvertStatus TDataConverters::InternalStrToInt16(const String& Str, void* Dest, bool IgnoreConvertErrors)
{
    return TextToInteger(Str, Dest, IgnoreConvertErrors, InternalInt64ToInt16);
}

TConvertStatus TDataConverters::InternalStrToUInt16(const String& Str, void* Dest, bool IgnoreConvertErrors)
{
    return TextToInteger(Str, Dest, IgnoreConvertErrors, InternalInt64ToUInt16);
}

TConvertStatus TDataConverters::InternalStrToInt32(const String& Str, void* Dest, bool IgnoreConvertErrors)
{
    return TextToInteger(Str, Dest, IgnoreConvertErrors, InternalInt64ToInt32);
}

TConvertStatus TDataConverters::InternalStrToUInt32(const String& Str, void* Dest, bool IgnoreConvertErrors)
{
    return TextToInteger(Str, Dest, IgnoreConvertErrors, InternalInt64ToUInt32);
}

TConvertStatus TDataConverters::InternalStrToInt64(const String& Str, void* Dest, bool IgnoreConvertErrors)
{
    return TextToInteger(Str, Dest, IgnoreConvertErrors, [](Int64 v, void* to, bool) {
        WriteValue<Int64>(to, v);
        return csSuccess;
    });
}

TConvertStatus TDataConverters::InternalStrToUInt64(const String& Str, void* Dest, bool IgnoreConvertErrors)
{
    const String t = Trim(Str);
    UInt64 v = 0;
    if (TryStrToUInt64(t, v)) {
        WriteValue<UInt64>(Dest, v);
        return csSuccess;
    }
    const TConvertStatus status = InternalStrToUNumber(t, v);
    if (status == csSuccess || IgnoreConvertErrors)
        WriteValue<UInt64>(Dest, v);
    return status;
}

TConvertStatus TDataConverters::InternalStrToSingle(const String& Str, void* Dest, bool IgnoreConvertErrors)
{
    constexpr long double limit = 3.4e38L;
    long double v;
    if (!ParseExtended(Str, v, FormatSettings())) {
        if (IgnoreConvertErrors)
            WriteValue<float>(Dest, 0);
        return csInvalidNumericValue;
    }
    if (v < -limit || v > limit) {
        if (IgnoreConvertErrors)
            WriteValue<float>(Dest, v < 0 ? -3.4e38f : 3.4e38f);
        return csValueOutOfRange;
    }
    WriteValue<float>(Dest, static_cast<float>(v));
    return csSuccess;
}

TConvertStatus TDataConverters::InternalStrToFloat(const String& Str, void* Dest, bool IgnoreConvertErrors)
{
    long double v;
    if (!ParseExtended(Str, v, FormatSettings())) {
        if (IgnoreConvertErrors)
            WriteValue<double>(Dest, 0);
        return csInvalidNumericValue;
    }
    // Beyond the double range the value becomes an infinity.
    WriteValue<double>(Dest, static_cast<double>(v));
    return csSuccess;
}

TConvertStatus TDataConverters::InternalStrToExtended(const String& Str, void* Dest, bool IgnoreConvertErrors)
{
    long double v;
    if (!ParseExtended(Str, v, FormatSettings())) {
        if (IgnoreConvertErrors)
            WriteExtended(0, Dest);
        return csInvalidNumericValue;
    }
    WriteExtended(v, Dest);
    return csSuccess;
}

TConvertStatus TDataConverters::InternalStrToBCD(const String& Str, void* Dest, Integer DestLen, Integer DestScale,
                                                 bool IgnoreConvertErrors)
{
    long double v;
    TConvertStatus parsed = csSuccess;
    if (!ParseExtended(Str, v, FormatSettings())) {
        parsed = csInvalidNumericValue;
        if (!IgnoreConvertErrors)
            return parsed;
        v = 0;
    }
    const TConvertStatus written = InternalExtendedToBCD(v, Dest, DestLen, DestScale, IgnoreConvertErrors);
    return parsed != csSuccess ? parsed : written;
}

TConvertStatus TDataConverters::InternalStrToFMTBCD(const String& Str, void* Dest, Integer DestLen,
                                                    Integer DestScale, bool IgnoreConvertErrors)
{
    TBcd bcd{};
    TConvertStatus parsed = csSuccess;
    bool ok;
    try {
        ok = TryStrToBcd(Trim(Str), bcd, FormatSettings());
    } catch (const Exception&) {
        ok = false;
    }
    if (!ok) {
        parsed = csInvalidNumericValue;
        if (!IgnoreConvertErrors)
            return parsed;
        // A zero of 8 digits and 2 places, the shape such a value is given.
        bcd = TBcd{};
        bcd.Precision = 8;
        bcd.SignSpecialPlaces = 2;
    }
    const TConvertStatus written = InternalBCDToFMTBCD(bcd, Dest, DestLen, DestScale, IgnoreConvertErrors);
    return parsed != csSuccess ? parsed : written;
}

TConvertStatus TDataConverters::InternalStrToBool(const String& Str, void* Dest, bool IgnoreConvertErrors)
{
    bool value;
    if (!TryStrToBool(Trim(Str), value)) {
        if (IgnoreConvertErrors)
            WriteValue<Word>(Dest, 0);
        return csInvalidBooleanValue;
    }
    WriteValue<Word>(Dest, value ? 0xFFFF : 0);
    return csSuccess;
}

TConvertStatus TDataConverters::InternalStrToDate(const String& Str, void* Dest, bool IgnoreConvertErrors)
{
    TTimeStamp ts;
    if (!TextToTimeStamp(Str, ts)) {
        if (IgnoreConvertErrors)
            WriteValue<Integer>(Dest, DateDelta);
        return csInvalidDateTimeValue;
    }
    WriteValue<Integer>(Dest, ts.Date);
    return ts.Time != 0 ? csDataTruncated : csSuccess;
}

TConvertStatus TDataConverters::InternalStrToTime(const String& Str, void* Dest, bool IgnoreConvertErrors)
{
    TTimeStamp ts;
    if (!TextToTimeStamp(Str, ts)) {
        if (IgnoreConvertErrors)
            WriteValue<Integer>(Dest, 0);
        return csInvalidDateTimeValue;
    }
    WriteValue<Integer>(Dest, ts.Time);
    return csSuccess;
}

TConvertStatus TDataConverters::InternalStrToDateTime(const String& Str, void* Dest, bool IgnoreConvertErrors)
{
    TTimeStamp ts;
    if (!TextToTimeStamp(Str, ts)) {
        if (IgnoreConvertErrors)
            WriteValue<double>(Dest, static_cast<double>(DateDelta) * MSecsPerDay);
        return csInvalidDateTimeValue;
    }
    WriteValue<double>(Dest, static_cast<double>(TimeStampToMSecs(ts)));
    return csSuccess;
}

TConvertStatus TDataConverters::InternalStrToSQLTimeStamp(const String& Str, void* Dest, bool IgnoreConvertErrors)
{
    TSQLTimeStamp stamp{};
    bool ok;
    try {
        ok = TryStrToSQLTimeStamp(Trim(Str), stamp, FormatSettings()) && IsValidSQLTimeStamp(stamp);
    } catch (const Exception&) {
        ok = false;
    }
    if (!ok) {
        if (IgnoreConvertErrors)
            std::memcpy(Dest, &ZeroPointStamp, sizeof ZeroPointStamp);
        return csInvalidDateTimeValue;
    }
    std::memcpy(Dest, &stamp, sizeof stamp);
    return csSuccess;
}

TConvertStatus TDataConverters::InternalStrToGUID(const String& Str, void* Dest, bool IgnoreConvertErrors)
{
    String text = Trim(Str);
    if (text.size() > 1) {
        if (text.front() != u'{')
            text.insert(text.begin(), u'{');
        if (text.back() != u'}')
            text += u'}';
    }
    TConvertStatus status = csSuccess;
    TGUID guid;
    if (!TryStrToGUID(text, guid)) {
        status = csInvalidGUIDValue;
        if (!IgnoreConvertErrors)
            return status;
        text = u"{00000000-0000-0000-0000-000000000000}";
    }
    // The text as the user wrote it (letter case kept), now exactly 38
    // characters, all ASCII.
    const TConvertStatus written = InternalWriteAStr(StringToAnsi(text), Dest, 38, IgnoreConvertErrors);
    return status != csSuccess ? status : written;
}

// ---------------------------------------------------------------------------
// Date-time readers

TConvertStatus TDataConverters::InternalReadTimeStamp(const void* Source, TTimeStamp& ts)
{
    TConvertStatus status = csSuccess;
    if (!SplitMSecs(ReadValue<double>(Source), ts)) {
        ts.Date = DateDelta;
        ts.Time = 0;
        return csInvalidDateTimeValue;
    }
    if (!ValidDay(ts.Date)) {
        ts.Date = DateDelta;
        status = csInvalidDateTimeValue;
    }
    if (ts.Time < 0) {
        ts.Time = 0;
        status = csInvalidDateTimeValue;
    }
    return status;
}

TConvertStatus TDataConverters::InternalReadSqlTimeStamp(const void* Source, TSQLTimeStamp& SQLTimeStamp)
{
    std::memcpy(&SQLTimeStamp, Source, sizeof SQLTimeStamp);
    if (IsValidSQLTimeStamp(SQLTimeStamp))
        return csSuccess;
    SQLTimeStamp = ZeroPointStamp;
    return csInvalidSQLTimeStampValue;
}

void TDataConverters::InternalTimeStampToSQLTimeStamp(const TTimeStamp& TS, void* Dest)
{
    const TSQLTimeStamp stamp = ::DateTimeToSQLTimeStamp(TimeStampToDateTimeChecked(TS));
    std::memcpy(Dest, &stamp, sizeof stamp);
}

TConvertStatus TDataConverters::InternalSQLTimeStampToTimeStamp(const void* Source, TTimeStamp& Value)
{
    TSQLTimeStamp stamp;
    std::memcpy(&stamp, Source, sizeof stamp);
    if (IsValidSQLTimeStamp(stamp)) {
        try {
            Value = DateTimeToTimeStamp(::SQLTimeStampToDateTime(stamp));
            return csSuccess;
        } catch (const Exception&) {
            // Fractions carried the stamp past the encodable range.
        }
    }
    Value.Time = 0;
    Value.Date = DateDelta;
    return csInvalidSQLTimeStampValue;
}
