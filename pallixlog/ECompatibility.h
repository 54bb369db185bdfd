// The logger's own small library of names, paths, files and times, shared
// by the report, log-file, attachment and sender modules. It repeats a few
// run-time routines (folder creation, search from an offset, replacement,
// raising the last OS error) so that the logger does not depend on one
// run-time version, and adds what the run-time lacks: wildcard matching,
// file search, recursive deletion, path forms, UTC and local time, MIME
// types by extension and a strict UTF-8 decoder.
//
// Paths are Windows-style names over the local file system (rtl/Paths.h
// maps them); date-times count days from 1899-12-30, file times count
// 100 ns from 1601-01-01 UTC.
#pragma once

#include "rtl/Exceptions.h"
#include "rtl/FormatSettings.h"
#include "rtl/Lists.h"
#include "rtl/RtlTypes.h"

#include <functional>
#include <string_view>
#include <vector>

KVX_DECLARE_EXCEPTION(EPxDateTimeError, Exception);

// --- texts -------------------------------------------------------------------

void CutAtNullChar(String& text);
void CutAtNullChar(AnsiString& text);
// 1-based index; an index past the end gives an empty text.
String CopyFrom(StringView text, Integer index);
Integer PosFrom(StringView sub, StringView text, Integer index);
String TextAfter(StringView sub, StringView text);
Integer LastPosBefore(StringView sub, StringView text, Integer index);
String SplitFirst(String& text, Char delimiter);
void SplitToList(StringView text, Char delimiter, TStrings* list);

bool IsDigitChar(Char c);
bool IsAlphaChar(Char c);
bool IsIdentifierChar(Char c);

// RFC 3629: one to four bytes, shortest form only, no encoded surrogates,
// nothing above U+10FFFF. False means the text is not to be used.
bool DecodeUTF8Strict(std::string_view bytes, String& text);
bool DecodeUTF8Name(const char* bytes, String& text);

String StringReplaceCompat(StringView text, StringView oldPattern, StringView newPattern, unsigned flags);
Integer PosExCompat(StringView sub, StringView text, Integer offset);
bool SameTextPrefix(StringView a, StringView b, Integer length);

// Case-sensitive; start is 1-based. Raises on an empty mask or a start
// outside the text.
bool WildcardMatch(StringView mask, StringView text, Integer start = 1);
bool MatchesFileMask(StringView name, StringView mask, bool caseSensitive);

// --- paths and files -----------------------------------------------------------

constexpr Cardinal FILE_ATTRIBUTE_READONLY = 0x1;
constexpr Cardinal FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr Cardinal FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr Cardinal FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr Cardinal FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr Cardinal FILE_ATTRIBUTES_ALL = 511;

String AddTrailingBackslash(StringView path);
String RemoveTrailingBackslash(StringView path);
String RemoveExtension(StringView path);
String ExtractFileNameNoExt(StringView path);
String GetModulePath(void* module);

String ExpandLongPath(StringView path);
String ExpandShortPath(StringView path);
bool IsAbsolutePath(StringView path);
bool IsUNCPath(StringView path);
bool HasDevicePrefix(StringView path);

bool ForceDirectoriesCompat(StringView folder);
// Raises EFOpenError when the file cannot be opened.
AnsiString LoadFileToAnsiString(StringView fileName);
// Raises EFCreateError / EFOpenError when the file cannot be written.
void WriteBytesToFile(StringView fileName, std::string_view bytes, bool append);

// One entry of a folder search.
struct TPXSearchRec {
    String Name;
    Cardinal Attr = 0;
    Int64 Size = 0;
};

bool FindFilesByMasks(StringView pathWithMasks, Cardinal attributeMask, TStrings* list);

constexpr Cardinal FIND_FULL_PATHS = 1;
constexpr Cardinal FIND_RECURSIVE = 2;
constexpr Cardinal FIND_FOLDER_MASK = 4;
using TFindAttributeCallback = std::function<bool(Cardinal attributes, const TPXSearchRec& entry)>;
bool FindFiles(StringView pathMask, Cardinal attributes, TStrings* list, const TFindAttributeCallback& callback,
               StringView folderMask, Cardinal options, Integer mode);

// The veto answers whether the file may go. Links are never followed: a
// link inside the tree (or the folder itself being one) is removed as the
// entry it is, and whatever it points at stays.
using TDelTreeVeto = std::function<bool(const String& fileName, Cardinal attributes)>;
bool DelTree(StringView folder, bool stopAtFirstFailure, const TDelTreeVeto& veto);

// A folder for files that hold user data, which only this user may enter:
// created with access for its owner only when missing; an existing one must
// be a real folder (not a link) owned by this user, and loses any access
// others had. False (nothing created or changed) for anything else: a link,
// another user's folder, a file.
bool ForcePrivateFolder(StringView folder);

Int64 GetFileSizeByName(StringView fileName);
Int64 GetFileSizeOrRaise(StringView fileName);
bool GetFileModifiedTime(StringView fileName, TDateTime& value);
bool GetFileAccessedTime(StringView fileName, TDateTime& value);
bool GetFileCreatedTime(StringView fileName, TDateTime& value);

String GetMIMEType(StringView extension);
String NormalizeMIMEType(StringView text);

// --- times ---------------------------------------------------------------------

// The zone as the system describes it: minutes to add to local time for
// UTC, and which of the standard or daylight rules is in force.
struct TPXTimeZoneInfo {
    Integer Bias = 0;
    Integer StandardBias = 0;
    Integer DaylightBias = 0;
};
constexpr Cardinal TIME_ZONE_ID_UNKNOWN = 0;
constexpr Cardinal TIME_ZONE_ID_STANDARD = 1;
constexpr Cardinal TIME_ZONE_ID_DAYLIGHT = 2;
constexpr Cardinal TIME_ZONE_ID_INVALID = 0xFFFFFFFF;
// Bias from the C library's idea of the local zone now (tm_gmtoff), so that
// TZ governs it. Daylight time reports through the daylight answer with its
// whole offset in Bias.
Cardinal GetTimeZoneInformation(TPXTimeZoneInfo& info);
// Tests replace the zone source; nullptr restores the system one.
using TTimeZoneSource = Cardinal (*)(TPXTimeZoneInfo& info);
void SetTimeZoneSource(TTimeZoneSource source);

TDateTime UTCToLocalDateTime(TDateTime value);
TDateTime LocalToUTCDateTime(TDateTime value);
TDateTime FileTimeToDateTime(Int64 fileTime);
Int64 DateTimeToFileTime(TDateTime value);
TDateTime FileTimeToLocalDateTime(Int64 fileTime);
Int64 LocalDateTimeToFileTime(TDateTime value);
TDateTime UnixTimeToDateTime(Int64 seconds);
void CheckDateTimeResult(bool ok);

// --- run-time compatibility -------------------------------------------------------

// Locale values by their LOCALE_* number, as the system answers them; an
// empty answer takes the routine's default.
using TLocaleInfoSource = std::function<String(Cardinal lcType)>;
constexpr Cardinal LOCALE_SLIST = 0x0C;
constexpr Cardinal LOCALE_SDECIMAL = 0x0E;
constexpr Cardinal LOCALE_STHOUSAND = 0x0F;
constexpr Cardinal LOCALE_SCURRENCY = 0x14;
constexpr Cardinal LOCALE_ICURRDIGITS = 0x19;
constexpr Cardinal LOCALE_ICURRENCY = 0x1B;
constexpr Cardinal LOCALE_INEGCURR = 0x1C;
constexpr Cardinal LOCALE_SDATE = 0x1D;
constexpr Cardinal LOCALE_STIME = 0x1E;
constexpr Cardinal LOCALE_SSHORTDATE = 0x1F;
constexpr Cardinal LOCALE_SLONGDATE = 0x20;
constexpr Cardinal LOCALE_ITIME = 0x23;
constexpr Cardinal LOCALE_ITLZERO = 0x25;
constexpr Cardinal LOCALE_S1159 = 0x28;
constexpr Cardinal LOCALE_S2359 = 0x29;
constexpr Cardinal LOCALE_SDAYNAME1 = 0x2A;        // Monday; +6 Sunday
constexpr Cardinal LOCALE_SABBREVDAYNAME1 = 0x31;  // Monday; +6 Sunday
constexpr Cardinal LOCALE_SMONTHNAME1 = 0x38;
constexpr Cardinal LOCALE_SABBREVMONTHNAME1 = 0x44;
constexpr Cardinal LOCALE_ICALENDARTYPE = 0x1009;
constexpr Cardinal LOCALE_ITIMEMARKPOSN = 0x1005;
constexpr Cardinal LOCALE_ILANGUAGE = 0x01;         // hexadecimal LANGID

// The locale's settings; without a source, the process's format settings
// stand for the locale.
TFormatSettings GetFormatSettingsCompat();
TFormatSettings GetFormatSettingsCompat(const TLocaleInfoSource& source);

void FreeMemAndNil(void*& pointer);

// Raises EOSError (code in GetErrorCode). Arguments fill the system text's
// "%1".."%4" inserts; a prefix holding "%s" is formatted with the message,
// another prefix goes in front of it on its own line.
[[noreturn]] void RaiseLastOSErrorCompat(Cardinal code, const std::vector<String>& arguments = {},
                                         StringView prefix = {});
void CheckOSCall(bool result);
