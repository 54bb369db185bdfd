// Number <-> text conversions and the string helpers every layer uses.
// Positions are 1-based and counted in UTF-16 code units, like the rest of
// the system's string handling.
#pragma once

#include "rtl/FormatSettings.h"
#include "rtl/RtlTypes.h"

#include <type_traits>

// ---- Integers ---------------------------------------------------------------

String IntToStr(Int64 value);
String UIntToStr(UInt64 value);
// Upper-case hexadecimal, at least `digits` digits. Negative values show
// their two's complement in the width of the argument's type.
String IntToHex(Integer value, int digits);
String IntToHex(Cardinal value, int digits);
String IntToHex(Int64 value, int digits);
String IntToHex(UInt64 value, int digits);
// Any other integer type, in its own width (a SmallInt -1 is "FFFF").
template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
String IntToHex(T value, int digits)
{
    return IntToHex(static_cast<UInt64>(static_cast<std::make_unsigned_t<T>>(value)), digits);
}

// Accepted text: leading blanks, an optional sign, then decimal digits or
// hexadecimal digits after "$", "x", "X", "0x" or "0X"; nothing may follow.
// A decimal value outside the type's range fails; a hexadecimal one may use
// every bit of the type (so "$FFFFFFFF" is -1 for a 32-bit integer).
// Failures raise EConvertError "'%s' is not a valid integer value".
Integer StrToInt(StringView s);
Int64 StrToInt64(StringView s);
bool TryStrToInt(StringView s, Integer& value);
bool TryStrToInt64(StringView s, Int64& value);
Integer StrToIntDef(StringView s, Integer def);
Int64 StrToInt64Def(StringView s, Int64 def);

// ---- Floating point ---------------------------------------------------------

enum TFloatFormat { ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency };

// Places the currency symbol and sign around an unsigned amount text as the
// settings' CurrencyFormat / NegCurrFormat say.
String CurrencyText(const String& amount, bool negative, const TFormatSettings& fs);

// General format with 15 significant digits ("1E20", "0.0001", "1E-5").
// NaN and infinities are "NAN", "INF" and "-INF".
String FloatToStr(double value);
String FloatToStr(double value, const TFormatSettings& fs);
// precision: significant digits; digits: minimum exponent digits (general,
// exponent) or decimals (fixed, number, currency). In the fixed forms a
// precision above 17 (more than a double holds) rounds the exact binary
// value once to the decimals, and the fixed and number forms fall back to
// the general one only beyond `precision` integer digits.
String FloatToStrF(double value, TFloatFormat format, int precision, int digits);
String FloatToStrF(double value, TFloatFormat format, int precision, int digits, const TFormatSettings& fs);
// Picture formats: '0' digit, '#' optional digit, '.' decimal separator,
// ',' thousand separators, "E+"/"E-" (or "e+"/"e-") exponent, text in single
// or double quotes literal, up to three sections "positive;negative;zero".
String FormatFloat(StringView format, double value);
String FormatFloat(StringView format, double value, const TFormatSettings& fs);

// Accepted text: optional blanks, sign, digits with the settings' decimal
// separator, optional exponent, optional blanks; or "NAN"/"INF"/"-INF".
// A value beyond the range of double fails.
bool TextToFloat(StringView s, double& value);
bool TextToFloat(StringView s, double& value, const TFormatSettings& fs);
bool TryStrToFloat(StringView s, double& value);
bool TryStrToFloat(StringView s, double& value, const TFormatSettings& fs);
// Raises EConvertError "'%s' is not a valid floating point value".
double StrToFloat(StringView s);
double StrToFloat(StringView s, const TFormatSettings& fs);
double StrToFloatDef(StringView s, double def);
double StrToFloatDef(StringView s, double def, const TFormatSettings& fs);

// ---- Booleans ---------------------------------------------------------------

// useBoolStrs false: "-1" / "0"; true: "True" / "False".
String BoolToStr(bool value, bool useBoolStrs = false);
// "True"/"False" in any letter case, or a number (non-zero is true).
bool TryStrToBool(StringView s, bool& value);
// Raises EConvertError "'%s' is not a valid boolean value".
bool StrToBool(StringView s);
bool StrToBoolDef(StringView s, bool def);

// ---- Trimming and case ------------------------------------------------------

// Remove characters up to and including the blank (code <= 32).
String Trim(StringView s);
String TrimLeft(StringView s);
String TrimRight(StringView s);
// ASCII letters only.
String UpperCase(StringView s);
String LowerCase(StringView s);
// Every letter with a simple one-to-one case mapping.
String AnsiUpperCase(StringView s);
String AnsiLowerCase(StringView s);

// ---- Comparison -------------------------------------------------------------

// Ordinal comparisons (code unit values; ASCII letters folded for *Text):
// negative, zero or positive.
int CompareStr(StringView a, StringView b);
int CompareText(StringView a, StringView b);
bool SameStr(StringView a, StringView b);
// Case folds ASCII letters only, so texts of different lengths never match:
// keyword tests against every word of a statement stop at the length, in
// line.
inline bool SameText(StringView a, StringView b) { return a.size() == b.size() && CompareText(a, b) == 0; }
// Locale-aware comparisons in the user's default locale: -1, 0 or 1.
int AnsiCompareStr(StringView a, StringView b);
int AnsiCompareText(StringView a, StringView b);
bool AnsiSameStr(StringView a, StringView b);
bool AnsiSameText(StringView a, StringView b);

// ---- Quoting ----------------------------------------------------------------

// Encloses s in quotes, doubling every quote inside.
String QuotedStr(StringView s);
String AnsiQuotedStr(StringView s, Char quote);
// Reads a quoted string at the start of `text` (doubled quotes become one)
// and advances `text` past the closing quote. When `text` does not start
// with the quote the result is empty and `text` is unchanged.
String AnsiExtractQuotedStr(StringView& text, Char quote);
// The unquoted text when s is quoted; s itself otherwise.
String AnsiDequotedStr(StringView s, Char quote);

// ---- Search, substrings and editing ----------------------------------------

enum TReplaceFlag : unsigned { rfReplaceAll = 1, rfIgnoreCase = 2 };
using TReplaceFlags = unsigned;

String StringReplace(StringView s, StringView oldPattern, StringView newPattern, TReplaceFlags flags);
// 0-based index of the first unit at or after from that equals c (or either
// of c and d), String::npos when there is none. Statement texts are searched
// for a marker character several times each before they are sent: these
// look at several units at a time.
std::size_t FindUnit(StringView s, Char c, std::size_t from = 0);
std::size_t FindEitherUnit(StringView s, Char c, Char d, std::size_t from = 0);
// 1-based position of sub in s at or after offset; 0 when absent or when sub
// is empty.
int Pos(StringView sub, StringView s, int offset = 1);
// count characters from the 1-based index, clamped to the string.
String Copy(StringView s, int index, int count);
void Delete(String& s, int index, int count);
void Insert(StringView sub, String& s, int index);
String StringOfChar(Char c, int count);
String LeftStr(StringView s, int count);
String RightStr(StringView s, int count);
// Argument order as in the classic runtime: the part first for Starts/Ends,
// the whole text first for Contains.
bool StartsStr(StringView subText, StringView text);
bool EndsStr(StringView subText, StringView text);
bool StartsText(StringView subText, StringView text);
bool EndsText(StringView subText, StringView text);
bool ContainsStr(StringView text, StringView subText);
bool ContainsText(StringView text, StringView subText);
// Whether the character at the 1-based index is one of delimiters.
bool IsDelimiter(StringView delimiters, StringView s, int index);
// 1-based index of the last character of s that is in delimiters, or 0.
int LastDelimiter(StringView delimiters, StringView s);
