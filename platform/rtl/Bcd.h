// Packed decimal numbers of up to 64 digits.
#pragma once

#include "rtl/Currency.h"
#include "rtl/FormatSettings.h"
#include "rtl/RtlTypes.h"

// Precision is the number of digits held (1..64); SignSpecialPlaces holds the
// sign in bit 7, a reserved flag in bit 6 and the number of fraction digits in
// the low six bits. Digit k lies in Fraction[k / 2], in the high nibble when k
// is even; the last "places" of the Precision digits are the fraction. A
// record may name more places than digits: the missing digits are zeros
// after the decimal point (3 digits 123 with 4 places is 0.0123).
struct TBcd {
    Byte Precision;
    Byte SignSpecialPlaces;
    Byte Fraction[32];
};

static_assert(sizeof(TBcd) == 34, "TBcd is stored as 34 bytes");

// The zero of no digits (every byte zero).
extern const TBcd NullBcd;

// Significant digits: the held digits without leading zeros of the whole part
// (at least 1), so "0012.50" has precision 4; and the number of places (2).
Word BcdPrecision(const TBcd& bcd);
Word BcdScale(const TBcd& bcd);
bool IsBcdNegative(const TBcd& bcd);

// Decimal text with the locale's decimal separator: an optional sign, digits
// and an optional fraction; no exponent. Leading zeros are dropped, the places
// written are kept (so "0012.50" gives precision 4 and 2 places). More
// fraction digits than fit beside the whole part are cut. StrToBcd raises
// EBcdException "'%s' is not a valid BCD value" for bad text and
// EBcdOverflowException "BCD overflow" for more than 64 whole digits.
TBcd StrToBcd(StringView s);
TBcd StrToBcd(StringView s, const TFormatSettings& fs);
bool TryStrToBcd(StringView s, TBcd& out);
bool TryStrToBcd(StringView s, TBcd& out, const TFormatSettings& fs);
// The value's decimal text, fraction without trailing zeros ("12.5", "-0.001").
String BcdToStr(const TBcd& bcd);
String BcdToStr(const TBcd& bcd, const TFormatSettings& fs);

// Through the value's 15-significant-digit decimal form; NaN and infinities
// raise EBcdException, whole parts beyond 64 digits EBcdOverflowException.
TBcd DoubleToBcd(double value);
void DoubleToBcd(double value, TBcd& out);
// The double nearest to the decimal value.
double BcdToDouble(const TBcd& bcd);

// Currency to a record of exactly Precision digits and Decimals places;
// false (and out unchanged) when the whole part does not fit.
bool CurrToBCD(Currency value, TBcd& out, int precision = 32, int decimals = 4);
// Rounded to four places (halves to even); false when out of range.
bool BCDToCurr(const TBcd& bcd, Currency& out);

TBcd IntegerToBcd(Int64 value);
// Without truncate the value is rounded (halves to even); out of range raises
// EBcdOverflowException "BCD overflow".
Integer BcdToInteger(const TBcd& bcd, bool truncate = false);
Int64 BcdToInt64(const TBcd& bcd, bool truncate = false);

// Rewrites the value with exactly precision digits and places fraction digits:
// surplus fraction digits are cut (not rounded). False, with out unchanged,
// when the whole part needs more than precision - places digits or the
// arguments are no valid record shape.
bool NormalizeBcd(const TBcd& in, TBcd& out, Word precision, Word places);

// -1, 0 or 1 by value (the shape of the records does not matter).
int BcdCompare(const TBcd& a, const TBcd& b);

// Exact sums, differences and products; a quotient carries up to 64
// significant digits (cut, not rounded). Results beyond 64 whole digits raise
// EBcdOverflowException; a zero divisor raises EDivByZero "Division by zero".
void BcdAdd(const TBcd& a, const TBcd& b, TBcd& out);
void BcdSubtract(const TBcd& a, const TBcd& b, TBcd& out);
void BcdMultiply(const TBcd& a, const TBcd& b, TBcd& out);
void BcdDivide(const TBcd& a, const TBcd& b, TBcd& out);
