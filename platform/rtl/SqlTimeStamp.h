// Date and time as separate fields, the form SQL servers exchange.
#pragma once

#include "rtl/FormatSettings.h"
#include "rtl/RtlTypes.h"

struct TSQLTimeStamp {
    Word Year;
    Word Month;
    Word Day;
    Word Hour;
    Word Minute;
    Word Second;
    Cardinal Fractions; // milliseconds
};

static_assert(sizeof(TSQLTimeStamp) == 16, "TSQLTimeStamp is stored as 16 bytes");

// Every field zero: the blank stamp, which stands for the date-time zero point.
extern const TSQLTimeStamp NullSQLTimeStamp;

// A stamp is valid when it is blank, or its date fields are all zero or form
// a date of years 1..9999, and its time fields are all zero or a time of day
// (hour 0..23, minute and second 0..59). Fractions are not examined: they are
// milliseconds, and a count beyond 999 carries into the following seconds.
bool IsValidSQLTimeStamp(const TSQLTimeStamp& ts);
// Raises ESQLTimeStampException "Invalid SQL date/time values" for an invalid
// stamp.
void CheckSqlTimeStamp(const TSQLTimeStamp& ts);

// A blank date part gives the time on 1899-12-30 (so the blank stamp gives 0).
// Invalid stamps raise ESQLTimeStampException.
TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& ts);
// The time of day is rounded to the millisecond; values outside years
// 1..9999 raise EConvertError "Invalid argument to date encode".
TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime value);

// Formats with the runtime's date-time patterns (d, m, y, h, n, s, z, am/pm,
// quoted literals); an empty format means the short date format, a blank and
// the long time format. The stamp is not checked first: impossible fields
// raise the date or time encoder's EConvertError.
String SQLTimeStampToStr(StringView format, const TSQLTimeStamp& ts);
String SQLTimeStampToStr(StringView format, const TSQLTimeStamp& ts, const TFormatSettings& fs);

// Reads date and time text as StrToDateTime does (milliseconds kept).
// StrToSQLTimeStamp raises EConvertError "Could not parse SQL TimeStamp
// string".
TSQLTimeStamp StrToSQLTimeStamp(StringView s);
TSQLTimeStamp StrToSQLTimeStamp(StringView s, const TFormatSettings& fs);
bool TryStrToSQLTimeStamp(StringView s, TSQLTimeStamp& out);
bool TryStrToSQLTimeStamp(StringView s, TSQLTimeStamp& out, const TFormatSettings& fs);
