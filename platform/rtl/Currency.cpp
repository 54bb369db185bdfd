#include "rtl/Currency.h"

#include "rtl/Exceptions.h"
#include "rtl/VariantSupport.h"

#include <cmath>

using kvx_rtl_detail::Int128;

namespace {

[[noreturn]] void RaiseOverflow() { throw EOverflow(u"Floating point overflow"); }

bool FitsInt64(Int128 v) { return v >= Int128(INT64_MIN) && v <= Int128(INT64_MAX); }

Currency Checked(Int128 v)
{
    if (!FitsInt64(v)) RaiseOverflow();
    return Currency::FromScaled(Int64(v));
}

// n / d rounded to the nearest integer, halves to the even neighbour.
Int128 DivRoundEven(Int128 n, Int128 d)
{
    Int128 q = n / d, r = n % d;
    if (r == 0) return q;
    Int128 ar = r < 0 ? -r : r, ad = d < 0 ? -d : d;
    bool negative = (n < 0) != (d < 0);
    if (2 * ar > ad || (2 * ar == ad && (q & 1))) q += negative ? -1 : 1;
    return q;
}

// The exact value of v x 10000, rounded to an integer with halves to even.
bool ScaleDouble(double v, Int128& out)
{
    if (!std::isfinite(v)) return false;
    if (v == 0) {
        out = 0;
        return true;
    }
    int exp;
    double m = std::frexp(std::fabs(v), &exp); // |v| = m x 2^exp, 0.5 <= m < 1
    Int128 mant = Int128(std::ldexp(m, 53));   // 53-bit integer
    exp -= 53;                                 // |v| = mant x 2^exp
    Int128 p = mant * 10000;                   // below 2^67
    Int128 r;
    if (exp >= 0) {
        if (exp > 55) return false;
        r = p << exp;
    } else if (-exp >= 100) {
        r = 0;
    } else {
        int sh = -exp;
        Int128 q = p >> sh;
        Int128 rem = p - (q << sh);
        Int128 half = Int128(1) << (sh - 1);
        if (rem > half || (rem == half && (q & 1))) ++q;
        r = q;
    }
    out = v < 0 ? -r : r;
    return true;
}

} // namespace

Currency Currency::FromInt64(Int64 whole) { return Checked(Int128(whole) * Scale); }

Currency Currency::FromDouble(double v)
{
    if (std::isnan(v)) throw EInvalidOp(u"Invalid floating point operation");
    Int128 r;
    if (!ScaleDouble(v, r)) RaiseOverflow();
    return Checked(r);
}

double Currency::ToDouble() const { return double(value_) / double(Scale); }

Int64 Currency::Round() const { return Int64(DivRoundEven(value_, Scale)); }

Currency Currency::operator-() const { return Checked(-Int128(value_)); }

Currency& Currency::operator+=(Currency o) { return *this = *this + o; }
Currency& Currency::operator-=(Currency o) { return *this = *this - o; }
Currency& Currency::operator*=(Currency o) { return *this = *this * o; }
Currency& Currency::operator/=(Currency o) { return *this = *this / o; }

Currency operator+(Currency a, Currency b) { return Checked(Int128(a.GetScaled()) + b.GetScaled()); }

Currency operator-(Currency a, Currency b) { return Checked(Int128(a.GetScaled()) - b.GetScaled()); }

Currency operator*(Currency a, Currency b)
{
    return Checked(DivRoundEven(Int128(a.GetScaled()) * b.GetScaled(), Currency::Scale));
}

Currency operator/(Currency a, Currency b)
{
    if (b.GetScaled() == 0) {
        if (a.GetScaled() == 0) throw EInvalidOp(u"Invalid floating point operation");
        throw EZeroDivide(u"Floating point division by zero");
    }
    return Checked(DivRoundEven(Int128(a.GetScaled()) * Currency::Scale, b.GetScaled()));
}

bool TryFloatToCurr(double v, Currency& out)
{
    Int128 r;
    if (!ScaleDouble(v, r) || !FitsInt64(r)) return false;
    out = Currency::FromScaled(Int64(r));
    return true;
}

Currency FloatToCurr(double v) { return Currency::FromDouble(v); }

String CurrToStr(Currency v) { return CurrToStr(v, FormatSettings()); }

String CurrToStr(Currency v, const TFormatSettings& fs)
{
    Int64 raw = v.GetScaled();
    UInt64 mag = raw < 0 ? UInt64(0) - UInt64(raw) : UInt64(raw);
    String r;
    if (raw < 0) r += u'-';
    r += kvx_rtl_detail::UInt64ToText(mag / 10000);
    unsigned frac = unsigned(mag % 10000);
    if (frac != 0) {
        char buf[5];
        buf[4] = 0;
        for (int i = 3; i >= 0; --i) {
            buf[i] = char('0' + frac % 10);
            frac /= 10;
        }
        std::string f(buf);
        while (f.back() == '0') f.pop_back();
        r += fs.DecimalSeparator;
        r += kvx_rtl_detail::AsciiToString(f);
    }
    return r;
}

bool TryStrToCurr(StringView s, Currency& out) { return TryStrToCurr(s, out, FormatSettings()); }

bool TryStrToCurr(StringView s, Currency& out, const TFormatSettings& fs)
{
    kvx_rtl_detail::DecimalNumber d;
    if (!kvx_rtl_detail::ParseDecimal(s, fs.DecimalSeparator, true, d)) return false;
    Int128 v;
    if (!kvx_rtl_detail::DecimalToScaledInt(d, 4, v) || !FitsInt64(v)) return false;
    out = Currency::FromScaled(Int64(v));
    return true;
}

Currency StrToCurr(StringView s) { return StrToCurr(s, FormatSettings()); }

Currency StrToCurr(StringView s, const TFormatSettings& fs)
{
    Currency c;
    if (!TryStrToCurr(s, c, fs)) throw EConvertError(u"'%s' is not a valid floating point value", {String(s)});
    return c;
}


String CurrToStrF(Currency v, TFloatFormat format, int digits)
{
    return CurrToStrF(v, format, digits, FormatSettings());
}

String CurrToStrF(Currency v, TFloatFormat format, int digits, const TFormatSettings& fs)
{
    if (format == ffGeneral) return CurrToStr(v, fs);
    if (format == ffExponent) return FloatToStrF(v.ToDouble(), ffExponent, 15, digits, fs);
    digits = digits < 0 ? 0 : digits > 18 ? 18 : digits;
    Int64 raw = v.GetScaled();
    UInt64 mag = raw < 0 ? UInt64(0) - UInt64(raw) : UInt64(raw);
    int kept = digits < 4 ? digits : 4;
    UInt64 div = 1;
    for (int i = kept; i < 4; ++i) div *= 10;
    UInt64 q = mag / div; // the amount in units of 10^-kept
    if ((mag % div) * 2 >= div && div > 1) ++q;
    UInt64 unit = 1;
    for (int i = 0; i < kept; ++i) unit *= 10;
    std::string whole = std::to_string(q / unit);
    std::string frac = kept > 0 ? std::to_string(q % unit) : std::string();
    frac.insert(0, std::size_t(kept) - frac.size(), '0');
    frac.append(std::size_t(digits - kept), '0');
    String body;
    bool group = format != ffFixed && fs.ThousandSeparator != 0;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (group && i > 0 && (whole.size() - i) % 3 == 0) body += fs.ThousandSeparator;
        body += Char(whole[i]);
    }
    if (digits > 0) {
        body += fs.DecimalSeparator;
        body += kvx_rtl_detail::AsciiToString(frac);
    }
    bool negative = raw < 0 && q != 0;
    if (format == ffCurrency) return CurrencyText(body, negative, fs);
    return negative ? u"-" + body : body;
}
