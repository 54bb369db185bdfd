// Calendar arithmetic, encoding and decoding of TDateTime values, and their
// text forms.
//
// A TDateTime counts days since 1899-12-30; the fraction is the time of day.
// For values before that day the fraction is the distance from midnight, not
// a signed offset: -1.25 is 1899-12-29 06:00, and -0.25 is 1899-12-30 06:00
// just like 0.25.
#pragma once

#include "rtl/FormatSettings.h"
#include "rtl/RtlTypes.h"

constexpr Integer HoursPerDay = 24;
constexpr Integer MinsPerHour = 60;
constexpr Integer SecsPerMin = 60;
constexpr Integer MSecsPerSec = 1000;
constexpr Integer MinsPerDay = HoursPerDay * MinsPerHour;
constexpr Integer SecsPerDay = MinsPerDay * SecsPerMin;
constexpr Integer MSecsPerDay = SecsPerDay * MSecsPerSec;
// Days from 0001-01-01 (day 1 of the time-stamp numbering) to 1899-12-30.
constexpr Integer DateDelta = 693594;
// Days from 1899-12-30 to 1970-01-01.
constexpr Integer UnixDateDelta = 25569;

// Time is milliseconds since midnight; Date is the day number where
// 0001-01-01 is day 1 (so 1899-12-30 is DateDelta).
struct TTimeStamp {
    Integer Time;
    Integer Date;
};

bool IsLeapYear(Word Year);
// Raises EArgumentOutOfRangeException for a month outside 1..12.
Word DaysInAMonth(Word AYear, Word AMonth);

// Year 1..9999; EConvertError "Invalid argument to date encode" otherwise.
TDateTime EncodeDate(Word Year, Word Month, Word Day);
bool TryEncodeDate(Word Year, Word Month, Word Day, TDateTime& Date);
// Days before 0001-01-01 decode as 0/0/0.
void DecodeDate(TDateTime DateTime, Word& Year, Word& Month, Word& Day);

// Hour < 24, Min < 60, Sec < 60, MSec < 1000; EConvertError
// "Invalid argument to time encode" otherwise.
TDateTime EncodeTime(Word Hour, Word Min, Word Sec, Word MSec);
bool TryEncodeTime(Word Hour, Word Min, Word Sec, Word MSec, TDateTime& Time);
void DecodeTime(TDateTime DateTime, Word& Hour, Word& Min, Word& Sec, Word& MSec);

TDateTime EncodeDateTime(Word Year, Word Month, Word Day, Word Hour, Word Min, Word Sec, Word MSec);
bool TryEncodeDateTime(Word Year, Word Month, Word Day, Word Hour, Word Min, Word Sec, Word MSec,
                       TDateTime& Value);
void DecodeDateTime(TDateTime DateTime, Word& Year, Word& Month, Word& Day, Word& Hour, Word& Min,
                    Word& Sec, Word& MSec);

// 1 = Sunday .. 7 = Saturday.
Word DayOfWeek(TDateTime DateTime);

// Local date and time of the system clock.
TDateTime Now();
TDateTime Date();
TDateTime Time();

// The day (midnight) and the time of day of a value; TimeOf is never negative.
TDateTime DateOf(TDateTime DateTime);
TDateTime TimeOf(TDateTime DateTime);

// Moves by whole months, clamping the day to the length of the target month
// and keeping the time of day.
TDateTime IncMonth(TDateTime DateTime, Integer NumberOfMonths = 1);

// Whole minutes between two values, whichever is later, truncated; counted
// on the millisecond time line, so values before 1899-12-30 measure right.
Int64 MinutesBetween(TDateTime ANow, TDateTime AThen);

// Raises EInvalidOp for values that are not finite or lie beyond the range of
// the time-stamp numbering.
TTimeStamp DateTimeToTimeStamp(TDateTime DateTime);
// EConvertError "'%d.%d' is not a valid timestamp" (Date, Time) when Time < 0
// or Date <= 0.
TDateTime TimeStampToDateTime(const TTimeStamp& TimeStamp);
TTimeStamp MSecsToTimeStamp(Int64 MSecs);
Int64 TimeStampToMSecs(const TTimeStamp& TimeStamp);

// Format tokens (letters in either case):
//   c       short date format, then a blank and the long time format unless
//           the time is midnight
//   d dd    day; ddd dddd short/long day name; ddddd short date format;
//           dddddd long date format
//   m mm    month; mmm mmmm short/long month name; m and mm right after an
//           h or hh token are minutes
//   yy      two-digit year; yyyy four-digit year
//   h hh    hour (12-hour clock when an am/pm token follows)
//   n nn    minute; s ss second; z zzz milliseconds
//   t tt    short/long time format
//   am/pm a/p  the letters as written in the format, by half of the day
//   ampm    TimeAMString or TimePMString
//   /       DateSeparator; :  TimeSeparator
//   '...' "..."  literal text
// An empty format is "c".
String FormatDateTime(StringView Format, TDateTime DateTime);
String FormatDateTime(StringView Format, TDateTime DateTime, const TFormatSettings& FS);

// FormatDateTime's text written into Buffer, for callers that format many
// values and keep no string: answers the number of characters written, or
// -1 (nothing written) when the caller has to use FormatDateTime instead —
// settings other than the current snapshot, a picture too long to compile,
// or fewer than the picture's longest text's characters of room.
// The moment is given as a time stamp, the form record stores hold, so
// that no double stands between them and the text.
std::ptrdiff_t FormatDateTimeInto(StringView Format, const TTimeStamp& TimeStamp, const TFormatSettings& FS,
                                  Char* Buffer, std::size_t Capacity);
// The same as bytes, for text columns whose characters are ASCII: also -1
// when the picture under these settings can write anything else (a name or
// a literal outside ASCII), whether or not this moment's text would.
std::ptrdiff_t FormatDateTimeInto(StringView Format, const TTimeStamp& TimeStamp, const TFormatSettings& FS,
                                  char* Buffer, std::size_t Capacity);

String DateTimeToStr(TDateTime DateTime);
String DateTimeToStr(TDateTime DateTime, const TFormatSettings& FS);
String DateToStr(TDateTime DateTime);
String DateToStr(TDateTime DateTime, const TFormatSettings& FS);
String TimeToStr(TDateTime DateTime);
String TimeToStr(TDateTime DateTime, const TFormatSettings& FS);

// Dates are read as two or three numbers separated by DateSeparator, in the
// order of ShortDateFormat (month-day-year, day-month-year or
// year-month-day); with two numbers the year is the current one. A year of
// one or two digits falls in the TwoDigitYearCenturyWindow. Times are read as
// hour[:min[:sec[.fraction]]] with TimeSeparator and DecimalSeparator and an
// optional TimeAMString/TimePMString (or AM/PM) before or after.
TDateTime StrToDate(StringView S);
TDateTime StrToDate(StringView S, const TFormatSettings& FS);
bool TryStrToDate(StringView S, TDateTime& Value);
bool TryStrToDate(StringView S, TDateTime& Value, const TFormatSettings& FS);
TDateTime StrToTime(StringView S);
TDateTime StrToTime(StringView S, const TFormatSettings& FS);
bool TryStrToTime(StringView S, TDateTime& Value);
bool TryStrToTime(StringView S, TDateTime& Value, const TFormatSettings& FS);
// A date, optionally followed by a time, or a time alone.
TDateTime StrToDateTime(StringView S);
TDateTime StrToDateTime(StringView S, const TFormatSettings& FS);
bool TryStrToDateTime(StringView S, TDateTime& Value);
bool TryStrToDateTime(StringView S, TDateTime& Value, const TFormatSettings& FS);
