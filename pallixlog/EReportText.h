// The small formatting rules that give the logger's reports their look:
// column padding, addresses as hexadecimal, sizes in 1024-based units,
// durations, priority classes, texts safe for one cell of a "|"-separated
// table, XML escaping, the fixed date forms of the text and XML reports and
// the date of mail headers with its zone offset.
#pragma once

#include "rtl/Lists.h"
#include "rtl/RtlTypes.h"

#include <vector>

String PadWithSpaces(StringView text, Integer width);
// A date-time difference in days, as "d day(s), h hour(s), m minute(s),
// s second(s)" without the empty leading parts.
String DurationToText(double days);
String JoinWithChar(const TStrings* list, Char c);

// At least 8 upper-case digits; a value that needs more gets them.
String AddrToHex(NativeUInt value);
String AddrToHexOrEmpty(NativeUInt value, bool showZero);

// Characters above 255 never belong to the set.
bool SplitByCharSet(StringView text, TStrings* list, StringView charSet);

String SizeToText(UInt64 bytes);
String SizeToTextWithBytes(UInt64 bytes);

String NormalizeFilePath(StringView path);
String GetModuleFileNameNormalized(void* module);
String ExtractNormalizedFilePath(StringView path);

String PriorityClassToText(Cardinal priorityClass);
String NumberOrUnknownText(Int64 number);

String SafeStrForLog(StringView text);
// One row of a "|"-separated report table: each cell padded to its width
// and made safe for the table.
String TableRowText(const std::vector<String>& cells, const Integer* widths);

// Replaces what XML 1.0 does not allow in a document (controls other than
// TAB, LF and CR, U+FFFE, U+FFFF, unpaired surrogates) by U+FFFD, so a
// message holding one still makes a well-formed report.
String ReplaceNonXMLChars(StringView text);
// ReplaceNonXMLChars, then the five markup characters as entities.
String EscapeXMLText(StringView text);
String UnescapeXMLText(StringView text);
// Unescapes outside "<![CDATA[" ... "]]>" sections and copies their
// contents as they are.
String UnescapeXMLKeepCDATA(StringView text);

String DateTimeToLogText(TDateTime value);
String DateTimeToXMLText(TDateTime value);

// Local time's offset from UTC as hours * 100 + minutes, negative west of
// Greenwich (exact minutes: -0330, +0545).
Integer TimeZoneOffsetHHMM();
String DateTimeToMailDate(TDateTime value);
