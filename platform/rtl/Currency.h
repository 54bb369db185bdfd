// Fixed-point money amounts: a signed 64-bit count of ten-thousandths.
#pragma once

#include "rtl/FormatSettings.h"
#include "rtl/RtlTypes.h"
#include "rtl/StrUtils.h"

#include <compare>

class Currency {
public:
    static constexpr Int64 Scale = 10000;
    // Largest whole part: 922337203685477 (.5807).
    static constexpr Int64 MaxScaled = INT64_MAX;
    static constexpr Int64 MinScaled = INT64_MIN;

    constexpr Currency() = default;

    // The amount whose ten-thousandths count is scaled.
    static constexpr Currency FromScaled(Int64 scaled)
    {
        Currency c;
        c.value_ = scaled;
        return c;
    }
    // A whole amount; EOverflow "Floating point overflow" beyond the range.
    static Currency FromInt64(Int64 whole);
    // Nearest amount to the exact binary value of v, a tie going to the even
    // ten-thousandth; EOverflow beyond the range, EInvalidOp for NaN.
    static Currency FromDouble(double v);

    constexpr Int64 GetScaled() const { return value_; }
    double ToDouble() const;
    // Whole part toward zero, and rounded to the nearest (halves to even).
    Int64 Trunc() const { return value_ / Scale; }
    Int64 Round() const;

    Currency operator-() const;
    Currency& operator+=(Currency o);
    Currency& operator-=(Currency o);
    Currency& operator*=(Currency o);
    Currency& operator/=(Currency o);

    friend constexpr bool operator==(Currency a, Currency b) { return a.value_ == b.value_; }
    friend constexpr std::strong_ordering operator<=>(Currency a, Currency b) { return a.value_ <=> b.value_; }

private:
    Int64 value_ = 0;
};

static_assert(sizeof(Currency) == 8);

// Sums and differences outside the range raise EOverflow; products and
// quotients are rounded to the ten-thousandth (halves to even); a zero
// divisor raises EZeroDivide.
Currency operator+(Currency a, Currency b);
Currency operator-(Currency a, Currency b);
Currency operator*(Currency a, Currency b);
Currency operator/(Currency a, Currency b);

Currency FloatToCurr(double v);
bool TryFloatToCurr(double v, Currency& out);

// Plain decimal text with the locale's decimal separator and no trailing
// zeros in the fraction ("1.5", "-0.0001", "100").
String CurrToStr(Currency v);
String CurrToStr(Currency v, const TFormatSettings& fs);

// ffFixed, ffNumber (thousands grouped) and ffCurrency (grouped, with the
// locale's currency string and positive and negative patterns) show Digits
// places (0..18), rounding a half away from zero on the exact amount;
// ffGeneral is CurrToStr; ffExponent goes through the double.
String CurrToStrF(Currency v, TFloatFormat format, int digits);
String CurrToStrF(Currency v, TFloatFormat format, int digits, const TFormatSettings& fs);

// Reads an optionally signed decimal number (exponent allowed) with the
// locale's decimal separator; more than four places are rounded to the
// nearest ten-thousandth, a tie going to the even one. StrToCurr raises
// EConvertError "'%s' is not a valid floating point value".
Currency StrToCurr(StringView s);
Currency StrToCurr(StringView s, const TFormatSettings& fs);
bool TryStrToCurr(StringView s, Currency& out);
bool TryStrToCurr(StringView s, Currency& out, const TFormatSettings& fs);
