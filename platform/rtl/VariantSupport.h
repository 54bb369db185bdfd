// Internal helpers shared by the variant, decimal and currency modules: exact
// reading of decimal text. Not part of the public API.
#pragma once

#include "rtl/FormatSettings.h"
#include "rtl/RtlTypes.h"

#include <string>

namespace kvx_rtl_detail {

__extension__ typedef __int128 Int128;

// A decimal number read exactly: value = (-1 if Negative) x Digits x 10^Exponent.
// Digits carries no leading zeros; empty means zero.
struct DecimalNumber {
    bool Negative = false;
    std::string Digits;
    int Exponent = 0;
};

// Leading and trailing characters up to the blank are ignored. Accepts an
// optional sign, digits with at most one decimal separator (at least one
// digit overall) and, when allowExponent, an "E" exponent.
bool ParseDecimal(StringView text, Char decimalSeparator, bool allowExponent, DecimalNumber& out);

// Rounds value x 10^scale to an integer, halves to the even neighbour.
// False when the magnitude does not fit in 127 bits.
bool DecimalToScaledInt(const DecimalNumber& d, int scale, Int128& out);

String AsciiToString(std::string_view s);
String UInt64ToText(UInt64 v);

} // namespace kvx_rtl_detail
