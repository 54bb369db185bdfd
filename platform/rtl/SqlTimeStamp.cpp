#include "rtl/SqlTimeStamp.h"

#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"

const TSQLTimeStamp NullSQLTimeStamp = {0, 0, 0, 0, 0, 0, 0};

namespace {

bool HasDate(const TSQLTimeStamp& ts) { return ts.Year || ts.Month || ts.Day; }

// Milliseconds since midnight; Fractions beyond a second carry into it.
double TimeOfDay(const TSQLTimeStamp& ts)
{
    Int64 ms = ((Int64(ts.Hour) * 60 + ts.Minute) * 60 + ts.Second) * 1000 + Int64(ts.Fractions);
    return double(ms) / 86400000.0;
}

// The date-time value without the validity check; impossible fields raise the
// date and time encoders' EConvertError.
TDateTime StampValue(const TSQLTimeStamp& ts)
{
    TDateTime date = 0;
    if (HasDate(ts)) date = EncodeDate(ts.Year, ts.Month, ts.Day);
    if (ts.Hour > 23 || ts.Minute > 59 || ts.Second > 59) throw EConvertError(u"Invalid argument to time encode");
    TDateTime time = TimeOfDay(ts);
    // Days before the zero point count backwards while their time runs forwards.
    return date >= 0 ? date + time : date - time;
}

} // namespace

bool IsValidSQLTimeStamp(const TSQLTimeStamp& ts)
{
    if (HasDate(ts)) {
        if (ts.Year < 1 || ts.Year > 9999 || ts.Month < 1 || ts.Month > 12 || ts.Day < 1 ||
            ts.Day > DaysInAMonth(ts.Year, ts.Month))
            return false;
    }
    return ts.Hour <= 23 && ts.Minute <= 59 && ts.Second <= 59;
}

void CheckSqlTimeStamp(const TSQLTimeStamp& ts)
{
    if (!IsValidSQLTimeStamp(ts)) throw ESQLTimeStampException(u"Invalid SQL date/time values");
}

TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& ts)
{
    CheckSqlTimeStamp(ts);
    return StampValue(ts);
}

TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime value)
{
    Word y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    try {
        DecodeDateTime(value, y, mo, d, h, mi, s, ms);
    } catch (const EMathError&) {
        y = 0;
    }
    if (y < 1 || y > 9999) throw EConvertError(u"Invalid argument to date encode");
    return TSQLTimeStamp{y, mo, d, h, mi, s, ms};
}

String SQLTimeStampToStr(StringView format, const TSQLTimeStamp& ts)
{
    return SQLTimeStampToStr(format, ts, FormatSettings());
}

String SQLTimeStampToStr(StringView format, const TSQLTimeStamp& ts, const TFormatSettings& fs)
{
    TDateTime value = StampValue(ts);
    String fmt = format.empty() ? fs.ShortDateFormat + u" " + fs.LongTimeFormat : String(format);
    return FormatDateTime(fmt, value, fs);
}

bool TryStrToSQLTimeStamp(StringView s, TSQLTimeStamp& out)
{
    return TryStrToSQLTimeStamp(s, out, FormatSettings());
}

bool TryStrToSQLTimeStamp(StringView s, TSQLTimeStamp& out, const TFormatSettings& fs)
{
    TDateTime value;
    if (!TryStrToDateTime(s, value, fs)) return false;
    try {
        out = DateTimeToSQLTimeStamp(value);
    } catch (const EConvertError&) {
        return false;
    }
    return true;
}

TSQLTimeStamp StrToSQLTimeStamp(StringView s) { return StrToSQLTimeStamp(s, FormatSettings()); }

TSQLTimeStamp StrToSQLTimeStamp(StringView s, const TFormatSettings& fs)
{
    TSQLTimeStamp ts;
    if (!TryStrToSQLTimeStamp(s, ts, fs)) throw EConvertError(u"Could not parse SQL TimeStamp string");
    return ts;
}
