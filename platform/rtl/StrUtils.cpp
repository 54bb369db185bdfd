#include "rtl/StrUtils.h"
#include "rtl/AsciiChars.h"

#include "rtl/CharClass.h"
#include "rtl/Collation.h"
#include "rtl/Exceptions.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

String Ascii(std::string_view a) { return String(a.begin(), a.end()); }

// ---- Integer text ---------------------------------------------------------

String UnsignedDigits(UInt64 v)
{
    // Written from the last digit back, then taken whole.
    Char buf[24];
    Char* const end = buf + 24;
    Char* p = end;
    do {
        *--p = static_cast<Char>(u'0' + v % 10);
        v /= 10;
    } while (v);
    return String(p, end);
}

String HexDigits(UInt64 v, int digits)
{
    static const char hex[] = "0123456789ABCDEF";
    String r;
    do {
        r += static_cast<Char>(hex[v & 15]);
        v >>= 4;
    } while (v);
    while (static_cast<int>(r.size()) < digits) r += u'0';
    std::reverse(r.begin(), r.end());
    return r;
}


// Parses an integer of `bits` (32 or 64) bits; see StrUtils.h for the text.
bool ParseInteger(StringView s, int bits, Int64& out)
{
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n && s[i] == u' ') ++i;
    bool negative = false;
    if (i < n && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
    bool hex = false;
    if (i < n && (s[i] == u'$' || s[i] == u'x' || s[i] == u'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < n && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
        hex = true;
        i += 2;
    }
    if (i >= n) return false;
    const UInt64 typeMax = bits == 32 ? 0xFFFFFFFFull : std::numeric_limits<UInt64>::max();
    UInt64 v = 0;
    if (hex) {
        for (; i < n; ++i) {
            int d = HexValue(s[i]);
            if (d < 0) return false;
            if (v > (typeMax >> 4)) return false;
            v = (v << 4) | static_cast<UInt64>(d);
        }
        // A hexadecimal text is a bit pattern of the type's width.
        Int64 r = bits == 32 ? static_cast<Int64>(static_cast<Integer>(static_cast<Cardinal>(v)))
                             : static_cast<Int64>(v);
        if (negative) r = static_cast<Int64>(0 - static_cast<UInt64>(r));
        if (bits == 32) r = static_cast<Integer>(static_cast<Cardinal>(r));
        out = r;
        return true;
    }
    const UInt64 posMax = bits == 32 ? 0x7FFFFFFFull : 0x7FFFFFFFFFFFFFFFull;
    const UInt64 limit = negative ? posMax + 1 : posMax;
    for (; i < n; ++i) {
        Char c = s[i];
        if (c < u'0' || c > u'9') return false;
        UInt64 d = c - u'0';
        if (v > (limit - d) / 10) return false;
        v = v * 10 + d;
    }
    out = negative ? static_cast<Int64>(0 - v) : static_cast<Int64>(v);
    return true;
}

[[noreturn]] void RaiseInteger(StringView s)
{
    throw EConvertError(u"'%s' is not a valid integer value", {s});
}

// ---- Floating-point digits ------------------------------------------------

// A value as decimal digits: value = 0.d1d2d3... x 10^exponent.
struct Decimal {
    bool negative = false;
    int exponent = 0;
    std::string digits; // no trailing zeros; empty for zero
};

constexpr int kMaxPrecision = 17; // enough to tell every double apart

// Rounds to `precision` significant digits (correctly, from the binary
// value), then, when decimals >= 0, to that many digits after the point with
// ties away from zero. A result of zero carries no sign.
Decimal ToDecimal(double value, int precision, int decimals = -1)
{
    Decimal d;
    precision = std::clamp(precision, 1, kMaxPrecision);
    if (value == 0) return d;
    d.negative = value < 0;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*e", precision - 1, std::fabs(value));
    std::string text(buf);
    auto e = text.find('e');
    for (std::size_t i = 0; i < e; ++i)
        if (text[i] != '.') d.digits += text[i];
    d.exponent = std::atoi(text.c_str() + e + 1) + 1;
    if (decimals >= 0) {
        long keep = static_cast<long>(d.exponent) + decimals;
        if (keep < static_cast<long>(d.digits.size())) {
            if (keep < 0) {
                d.digits.clear();
            } else {
                bool up = d.digits[keep] >= '5';
                d.digits.resize(keep);
                if (up) {
                    long i = keep - 1;
                    while (i >= 0 && d.digits[i] == '9') d.digits[i--] = '0';
                    if (i >= 0) {
                        ++d.digits[i];
                    } else {
                        d.digits.insert(d.digits.begin(), '1');
                        ++d.exponent;
                    }
                }
            }
        }
    }
    while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
    if (d.digits.empty()) {
        d.negative = false;
        d.exponent = 0;
    }
    return d;
}

// The exact binary value rounded once to `decimals` fraction digits, ties
// away from zero. Rounding to 17 significant digits first would change the
// last decimals of values with many integer digits, so this goes to the
// exact expansion instead. A double is m * 2^e with m odd, so its expansion
// ends after max(0, -e) fraction digits; a tie is possible only when that
// count is decimals + 1, and then the digit dropped is a 5. Every other
// case is exact or correctly rounded by to_chars without a tie to break.
Decimal ExactFixed(double value, int decimals)
{
    assert(std::isfinite(value) && decimals >= 0);
    Decimal d;
    if (value == 0) return d;
    d.negative = value < 0;
    const double a = std::fabs(value);
    int exp2 = 0;
    const double m = std::frexp(a, &exp2);
    const auto mant = static_cast<UInt64>(std::ldexp(m, 53));
    const int e = exp2 - 53 + std::countr_zero(mant);
    const long exactDecimals = e < 0 ? -static_cast<long>(e) : 0;
    const bool tie = exactDecimals == static_cast<long>(decimals) + 1;
    const long asked = exactDecimals > static_cast<long>(decimals) + 1 ? decimals : exactDecimals;
    // At most 309 integer digits, a point and `asked` (<= 1074) decimals.
    std::string buf(static_cast<std::size_t>(asked) + 320, '\0');
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::fixed, static_cast<int>(asked));
    assert(res.ec == std::errc());
    buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
    const std::size_t point = buf.find('.');
    d.exponent = static_cast<int>(point == std::string::npos ? buf.size() : point);
    for (char c : buf)
        if (c != '.') d.digits += c;
    if (tie) {
        assert(d.digits.back() == '5');
        d.digits.pop_back();
        long i = static_cast<long>(d.digits.size()) - 1;
        while (i >= 0 && d.digits[i] == '9') d.digits[i--] = '0';
        if (i >= 0) {
            ++d.digits[i];
        } else {
            d.digits.insert(d.digits.begin(), '1');
            ++d.exponent;
        }
    }
    std::size_t lead = 0;
    while (lead < d.digits.size() && d.digits[lead] == '0') ++lead;
    d.digits.erase(0, lead);
    d.exponent -= static_cast<int>(lead);
    while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
    if (d.digits.empty()) {
        d.negative = false;
        d.exponent = 0;
    }
    return d;
}

// Digit at position i of the integer/fraction layout ('0' outside the digits).
char DigitAt(const Decimal& d, long i)
{
    return (i >= 0 && i < static_cast<long>(d.digits.size())) ? d.digits[i] : '0';
}

String ExponentText(int exp, int minDigits, bool plusSign)
{
    String r;
    if (exp < 0) r += u'-';
    else if (plusSign) r += u'+';
    String digits = UnsignedDigits(static_cast<UInt64>(exp < 0 ? -static_cast<long>(exp) : exp));
    while (static_cast<int>(digits.size()) < minDigits) digits.insert(digits.begin(), u'0');
    return r + digits;
}

String SpecialText(double v)
{
    if (std::isnan(v)) return u"NAN";
    return v < 0 ? u"-INF" : u"INF";
}

// Integer part digits with optional grouping.
String IntegerPart(const Decimal& d, Char thousandSep, bool group)
{
    String r;
    if (d.exponent <= 0) return u"0";
    for (long i = 0; i < d.exponent; ++i) {
        if (group && thousandSep && i > 0 && (d.exponent - i) % 3 == 0) r += thousandSep;
        r += static_cast<Char>(DigitAt(d, i));
    }
    return r;
}

String GeneralText(double value, int precision, int expDigits, const TFormatSettings& fs)
{
    precision = std::clamp(precision, 1, kMaxPrecision);
    Decimal d = ToDecimal(value, precision);
    if (d.digits.empty()) return u"0";
    String r;
    if (d.negative) r += u'-';
    if (d.exponent > precision || d.exponent < -3) {
        r += static_cast<Char>(d.digits[0]);
        if (d.digits.size() > 1) {
            r += fs.DecimalSeparator;
            r += Ascii(std::string_view(d.digits).substr(1));
        }
        r += u'E';
        r += ExponentText(d.exponent - 1, std::clamp(expDigits, 0, 4), false);
        return r;
    }
    if (d.exponent <= 0) {
        r += u'0';
        r += fs.DecimalSeparator;
        r.append(static_cast<std::size_t>(-d.exponent), u'0');
        r += Ascii(d.digits);
        return r;
    }
    r += IntegerPart(d, 0, false);
    if (static_cast<long>(d.digits.size()) > d.exponent) {
        r += fs.DecimalSeparator;
        r += Ascii(std::string_view(d.digits).substr(d.exponent));
    }
    return r;
}

String ExponentFormText(double value, int precision, int expDigits, const TFormatSettings& fs)
{
    precision = std::clamp(precision, 1, kMaxPrecision);
    Decimal d = ToDecimal(value, precision);
    String r;
    if (d.negative) r += u'-';
    r += static_cast<Char>(DigitAt(d, 0));
    if (precision > 1) {
        r += fs.DecimalSeparator;
        for (int i = 1; i < precision; ++i) r += static_cast<Char>(DigitAt(d, i));
    }
    r += u'E';
    r += ExponentText(d.digits.empty() ? 0 : d.exponent - 1, std::clamp(expDigits, 0, 4), true);
    return r;
}

// Unsigned fixed text of d with `decimals` fraction digits.
String FixedBody(const Decimal& d, int decimals, bool group, const TFormatSettings& fs)
{
    String r = IntegerPart(d, fs.ThousandSeparator, group);
    if (decimals > 0) {
        r += fs.DecimalSeparator;
        for (int i = 0; i < decimals; ++i) r += static_cast<Char>(DigitAt(d, static_cast<long>(d.exponent) + i));
    }
    return r;
}

// ---- Picture formats ------------------------------------------------------

// Splits a picture into its sections at ';' outside quotes.
std::vector<String> PictureSections(StringView fmt)
{
    std::vector<String> sections(1);
    Char quote = 0;
    for (Char c : fmt) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == u'"' || c == u'\'') {
            quote = c;
        } else if (c == u';') {
            sections.emplace_back();
            continue;
        }
        sections.back() += c;
    }
    return sections;
}

struct Picture {
    int intPlaces = 0;   // '0'/'#' before the decimal point
    int fracPlaces = 0;  // '0'/'#' after it
    int fracMin = 0;     // fraction digits up to the last '0'
    bool thousands = false;
    bool scientific = false;
};

Picture AnalysePicture(StringView sec)
{
    Picture p;
    bool afterPoint = false;
    Char quote = 0;
    for (std::size_t i = 0; i < sec.size(); ++i) {
        Char c = sec[i];
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == u'"' || c == u'\'') {
            quote = c;
        } else if (c == u'0' || c == u'#') {
            if (afterPoint) {
                ++p.fracPlaces;
                if (c == u'0') p.fracMin = p.fracPlaces;
            } else {
                ++p.intPlaces;
            }
        } else if (c == u'.') {
            afterPoint = true;
        } else if (c == u',') {
            p.thousands = true;
        } else if ((c == u'E' || c == u'e') && i + 1 < sec.size() && (sec[i + 1] == u'+' || sec[i + 1] == u'-')) {
            p.scientific = true;
            break;
        }
    }
    return p;
}

// Lays the digits out over the section. intDigits/fracDigits are the text
// for the integer and fraction placeholders; exponent is used for E+/E-.
String RenderPicture(StringView sec, const Picture& p, const String& intDigits, const String& fracDigits, int exponent,
                     const TFormatSettings& fs)
{
    String out;
    const int n = static_cast<int>(intDigits.size());
    int intSeen = 0, fracSeen = 0;
    bool afterPoint = false, pointDone = false, exponentDone = false;
    Char quote = 0;
    auto putInt = [&](int pos /* digits to the right */, Char ch) {
        out += ch;
        if (p.thousands && pos > 0 && pos % 3 == 0 && fs.ThousandSeparator) out += fs.ThousandSeparator;
    };
    auto emitPoint = [&] {
        if (!pointDone && !fracDigits.empty()) out += fs.DecimalSeparator;
        pointDone = true;
    };
    // With no integer placeholder the integer digits go where the point is.
    auto emitBareInteger = [&] {
        if (p.intPlaces == 0 && intSeen == 0) {
            for (int k = 0; k < n; ++k) putInt(n - 1 - k, intDigits[k]);
            intSeen = -1;
        }
    };
    for (std::size_t i = 0; i < sec.size(); ++i) {
        Char c = sec[i];
        if (quote) {
            if (c == quote) quote = 0;
            else out += c;
            continue;
        }
        if (c == u'"' || c == u'\'') {
            quote = c;
        } else if (exponentDone) {
            // The analysis stopped at the exponent, so nothing after it has
            // a digit to show: what follows is plain text.
            out += c;
        } else if ((c == u'0' || c == u'#') && !afterPoint) {
            int pos = p.intPlaces - 1 - intSeen; // digit position from the right
            assert(pos >= 0 && pos < p.intPlaces);
            if (intSeen == 0 && n > p.intPlaces)
                for (int k = 0; k < n - p.intPlaces; ++k) putInt(n - 1 - k, intDigits[k]);
            if (pos < n) putInt(pos, intDigits[n - 1 - pos]);
            else if (c == u'0') putInt(pos, u'0');
            ++intSeen;
        } else if (c == u'0' || c == u'#') {
            emitPoint();
            if (fracSeen < static_cast<int>(fracDigits.size())) out += fracDigits[fracSeen];
            ++fracSeen;
        } else if (c == u'.') {
            if (!afterPoint) {
                emitBareInteger();
                afterPoint = true;
                emitPoint();
            }
        } else if (c == u',') {
            // Only switches grouping on.
        } else if ((c == u'E' || c == u'e') && i + 1 < sec.size() && (sec[i + 1] == u'+' || sec[i + 1] == u'-')) {
            emitBareInteger();
            bool plus = sec[i + 1] == u'+';
            int zeros = 0;
            std::size_t j = i + 2;
            while (j < sec.size() && sec[j] == u'0') ++j, ++zeros;
            out += c;
            out += ExponentText(exponent, std::min(zeros, 4), plus);
            i = j - 1;
            exponentDone = true;
        } else {
            out += c;
        }
    }
    emitBareInteger();
    return out;
}

String FormatSection(StringView sec, double absValue, const TFormatSettings& fs, bool& isZero)
{
    Picture p = AnalysePicture(sec);
    String intDigits, fracDigits;
    int exponent = 0;
    if (p.scientific) {
        int total = std::max(1, p.intPlaces + p.fracPlaces);
        Decimal d = ToDecimal(absValue, total);
        isZero = d.digits.empty();
        if (!isZero) exponent = d.exponent - p.intPlaces;
        for (int k = 0; k < p.intPlaces; ++k)
            if (!isZero) intDigits += static_cast<Char>(DigitAt(d, k));
        // Leading zeros of the mantissa's integer part are the '#' kind.
        while (!intDigits.empty() && intDigits[0] == u'0') intDigits.erase(0, 1);
        for (int k = 0; k < p.fracPlaces; ++k) fracDigits += static_cast<Char>(DigitAt(d, p.intPlaces + k));
    } else {
        Decimal d = ExactFixed(absValue, p.fracPlaces);
        isZero = d.digits.empty();
        if (d.exponent > 0)
            for (long k = 0; k < d.exponent; ++k) intDigits += static_cast<Char>(DigitAt(d, k));
        for (int k = 0; k < p.fracPlaces; ++k) fracDigits += static_cast<Char>(DigitAt(d, static_cast<long>(d.exponent) + k));
    }
    while (static_cast<int>(fracDigits.size()) > p.fracMin && fracDigits.back() == u'0') fracDigits.pop_back();
    return RenderPicture(sec, p, intDigits, fracDigits, exponent, fs);
}

// ---- Float parsing --------------------------------------------------------

bool ParseFloat(StringView s, double& value, Char decimalSep)
{
    std::size_t i = 0, n = s.size();
    while (i < n && s[i] == u' ') ++i;
    while (n > i && s[n - 1] == u' ') --n;
    StringView t = s.substr(i, n - i);
    if (t.empty()) return false;
    // Special values, as FloatToStr writes them.
    String up = UpperCase(t);
    if (up == u"NAN") {
        value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (up == u"INF" || up == u"+INF" || up == u"-INF") {
        value = up[0] == u'-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    std::string a;
    a.reserve(t.size());
    std::size_t k = 0;
    bool negative = false;
    if (t[k] == u'+' || t[k] == u'-') negative = t[k++] == u'-';
    // Decimal exponent of the first significant digit, for telling an
    // overflow from an underflow.
    long magnitude = 0, fracZeros = 0;
    bool leading = true, sawDigit = false;
    for (; k < t.size() && t[k] >= u'0' && t[k] <= u'9'; ++k) {
        sawDigit = true;
        if (leading && t[k] == u'0') continue;
        leading = false;
        a += static_cast<char>(t[k]);
        ++magnitude;
    }
    if (k < t.size() && t[k] == decimalSep) {
        ++k;
        a += '.';
        for (; k < t.size() && t[k] >= u'0' && t[k] <= u'9'; ++k) {
            if (leading && t[k] == u'0') ++fracZeros;
            else leading = false;
            a += static_cast<char>(t[k]);
            sawDigit = true;
        }
    }
    if (magnitude == 0) magnitude = -fracZeros;
    if (!sawDigit) return false;
    long exp = 0;
    if (k < t.size() && (t[k] == u'E' || t[k] == u'e')) {
        ++k;
        bool expNeg = false;
        if (k < t.size() && (t[k] == u'+' || t[k] == u'-')) expNeg = t[k++] == u'-';
        if (k >= t.size()) return false;
        for (; k < t.size() && t[k] >= u'0' && t[k] <= u'9'; ++k)
            if (exp < 100000) exp = exp * 10 + (t[k] - u'0');
        if (expNeg) exp = -exp;
        a += 'e';
        a += std::to_string(exp);
    }
    if (k != t.size()) return false;
    if (a.empty() || a[0] == '.' || a[0] == 'e') a.insert(a.begin(), '0');
    double v = 0;
    auto res = std::from_chars(a.data(), a.data() + a.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
        // Too small rounds to zero; too large is not a double, except for
        // the rounded text of the largest double, which FloatToStr writes
        // ("1.79769313486232E308") and which must read back.
        if (magnitude + exp > 0) {
            long double wide = 0;
            auto w = std::from_chars(a.data(), a.data() + a.size(), wide);
            if (w.ec != std::errc() || !(wide <= 1.79769313486232e308L)) return false;
            v = std::numeric_limits<double>::max();
        } else {
            v = 0;
        }
    } else if (res.ec != std::errc() || res.ptr != a.data() + a.size()) {
        return false;
    }
    if (std::isinf(v)) return false;
    value = negative ? -v : v;
    return true;
}

bool EqualsIgnoreCase(Char a, Char b) { return a == b || CharUpper(a) == CharUpper(b); }

bool RangeEqualsText(StringView a, StringView b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!EqualsIgnoreCase(a[i], b[i])) return false;
    return true;
}


} // namespace

String CurrencyText(const String& amount, bool negative, const TFormatSettings& fs)
{
    const String& c = fs.CurrencyString;
    if (!negative) {
        switch (fs.CurrencyFormat) {
        case 1: return amount + c;
        case 2: return c + u" " + amount;
        case 3: return amount + u" " + c;
        default: return c + amount;
        }
    }
    switch (fs.NegCurrFormat) {
    case 0: return u"(" + c + amount + u")";
    case 2: return c + u"-" + amount;
    case 3: return c + amount + u"-";
    case 4: return u"(" + amount + c + u")";
    case 5: return u"-" + amount + c;
    case 6: return amount + u"-" + c;
    case 7: return amount + c + u"-";
    case 8: return u"-" + amount + u" " + c;
    case 9: return u"-" + c + u" " + amount;
    case 10: return amount + u" " + c + u"-";
    case 11: return c + u" " + amount + u"-";
    case 12: return c + u" -" + amount;
    case 13: return amount + u"- " + c;
    case 14: return u"(" + c + u" " + amount + u")";
    case 15: return u"(" + amount + u" " + c + u")";
    default: return u"-" + c + amount;
    }
}

// ---- Integers ---------------------------------------------------------------

String IntToStr(Int64 value)
{
    if (value < 0) return u"-" + UnsignedDigits(0 - static_cast<UInt64>(value));
    return UnsignedDigits(static_cast<UInt64>(value));
}

String UIntToStr(UInt64 value) { return UnsignedDigits(value); }

String IntToHex(Integer value, int digits) { return HexDigits(static_cast<Cardinal>(value), digits); }
String IntToHex(Cardinal value, int digits) { return HexDigits(value, digits); }
String IntToHex(Int64 value, int digits) { return HexDigits(static_cast<UInt64>(value), digits); }
String IntToHex(UInt64 value, int digits) { return HexDigits(value, digits); }

bool TryStrToInt(StringView s, Integer& value)
{
    Int64 v;
    if (!ParseInteger(s, 32, v)) return false;
    value = static_cast<Integer>(v);
    return true;
}

bool TryStrToInt64(StringView s, Int64& value) { return ParseInteger(s, 64, value); }

Integer StrToInt(StringView s)
{
    Integer v;
    if (!TryStrToInt(s, v)) RaiseInteger(s);
    return v;
}

Int64 StrToInt64(StringView s)
{
    Int64 v;
    if (!TryStrToInt64(s, v)) RaiseInteger(s);
    return v;
}

Integer StrToIntDef(StringView s, Integer def)
{
    Integer v;
    return TryStrToInt(s, v) ? v : def;
}

Int64 StrToInt64Def(StringView s, Int64 def)
{
    Int64 v;
    return TryStrToInt64(s, v) ? v : def;
}

// ---- Floating point ---------------------------------------------------------

String FloatToStr(double value) { return FloatToStr(value, FormatSettings()); }

String FloatToStr(double value, const TFormatSettings& fs) { return FloatToStrF(value, ffGeneral, 15, 0, fs); }

String FloatToStrF(double value, TFloatFormat format, int precision, int digits)
{
    return FloatToStrF(value, format, precision, digits, FormatSettings());
}

String FloatToStrF(double value, TFloatFormat format, int precision, int digits, const TFormatSettings& fs)
{
    if (!std::isfinite(value)) return SpecialText(value);
    // More digits than a double holds asks for the exact value.
    const bool exact = precision > kMaxPrecision;
    const int integerDigits = std::max(precision, 1);
    precision = std::clamp(precision, 1, kMaxPrecision);
    switch (format) {
    case ffGeneral: return GeneralText(value, precision, digits, fs);
    case ffExponent: return ExponentFormText(value, precision, digits, fs);
    case ffFixed:
    case ffNumber:
    case ffCurrency: {
        digits = std::clamp(digits, 0, 18);
        Decimal d = exact ? ExactFixed(value, digits) : ToDecimal(value, precision, digits);
        // Too many integer digits for the precision: fall back to the
        // general format rather than invent digits.
        if (d.exponent > integerDigits && format != ffCurrency) return GeneralText(value, precision, 0, fs);
        String body = FixedBody(d, digits, format != ffFixed, fs);
        if (format == ffCurrency) return CurrencyText(body, d.negative, fs);
        return d.negative ? u"-" + body : body;
    }
    }
    return GeneralText(value, precision, digits, fs);
}

String FormatFloat(StringView format, double value) { return FormatFloat(format, value, FormatSettings()); }

String FormatFloat(StringView format, double value, const TFormatSettings& fs)
{
    if (!std::isfinite(value)) return SpecialText(value);
    if (format.empty()) return FloatToStr(value, fs);
    std::vector<String> sections = PictureSections(format);
    const double absValue = std::fabs(value);
    // Values too large for a fixed layout are shown in the general format.
    if (absValue >= 1e18) {
        Picture p = AnalysePicture(sections[0]);
        if (!p.scientific) return FloatToStrF(value, ffGeneral, 15, 0, fs);
    }
    auto sectionAt = [&](std::size_t k) -> StringView {
        return (k < sections.size() && !sections[k].empty()) ? StringView(sections[k]) : StringView(sections[0]);
    };
    bool isZero = false;
    if (value < 0) {
        bool own = sections.size() > 1 && !sections[1].empty();
        String r = FormatSection(sectionAt(1), absValue, fs, isZero);
        if (!isZero) return own ? r : u"-" + r;
    } else if (value > 0) {
        String r = FormatSection(sectionAt(0), absValue, fs, isZero);
        if (!isZero) return r;
    }
    // Zero, or a value that rounds to zero in its section.
    return FormatSection(sectionAt(2), 0.0, fs, isZero);
}

bool TextToFloat(StringView s, double& value) { return TextToFloat(s, value, FormatSettings()); }

bool TextToFloat(StringView s, double& value, const TFormatSettings& fs)
{
    return ParseFloat(s, value, fs.DecimalSeparator);
}

bool TryStrToFloat(StringView s, double& value) { return TextToFloat(s, value, FormatSettings()); }

bool TryStrToFloat(StringView s, double& value, const TFormatSettings& fs) { return TextToFloat(s, value, fs); }

double StrToFloat(StringView s) { return StrToFloat(s, FormatSettings()); }

double StrToFloat(StringView s, const TFormatSettings& fs)
{
    double v;
    if (!TextToFloat(s, v, fs)) throw EConvertError(u"'%s' is not a valid floating point value", {s});
    return v;
}

double StrToFloatDef(StringView s, double def) { return StrToFloatDef(s, def, FormatSettings()); }

double StrToFloatDef(StringView s, double def, const TFormatSettings& fs)
{
    double v;
    return TextToFloat(s, v, fs) ? v : def;
}

// ---- Booleans ---------------------------------------------------------------

String BoolToStr(bool value, bool useBoolStrs)
{
    if (useBoolStrs) return value ? u"True" : u"False";
    return value ? u"-1" : u"0";
}

bool TryStrToBool(StringView s, bool& value)
{
    double d;
    if (TryStrToFloat(s, d)) {
        value = d != 0;
        return true;
    }
    if (SameText(s, u"True")) {
        value = true;
        return true;
    }
    if (SameText(s, u"False")) {
        value = false;
        return true;
    }
    return false;
}

bool StrToBool(StringView s)
{
    bool v;
    if (!TryStrToBool(s, v)) throw EConvertError(u"'%s' is not a valid boolean value", {s});
    return v;
}

bool StrToBoolDef(StringView s, bool def)
{
    bool v;
    return TryStrToBool(s, v) ? v : def;
}

// ---- Trimming and case ------------------------------------------------------

String Trim(StringView s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && s[b] <= u' ') ++b;
    while (e > b && s[e - 1] <= u' ') --e;
    return String(s.substr(b, e - b));
}

String TrimLeft(StringView s)
{
    std::size_t b = 0;
    while (b < s.size() && s[b] <= u' ') ++b;
    return String(s.substr(b));
}

String TrimRight(StringView s)
{
    std::size_t e = s.size();
    while (e > 0 && s[e - 1] <= u' ') --e;
    return String(s.substr(0, e));
}

String UpperCase(StringView s)
{
    String r(s);
    for (auto& c : r) c = AsciiUpper(c);
    return r;
}

String LowerCase(StringView s)
{
    String r(s);
    for (auto& c : r) c = AsciiLower(c);
    return r;
}

String AnsiUpperCase(StringView s) { return CharUpperStr(s); }
String AnsiLowerCase(StringView s) { return CharLowerStr(s); }

// ---- Comparison -------------------------------------------------------------

int CompareStr(StringView a, StringView b)
{
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
    return static_cast<int>(a.size() > b.size()) - static_cast<int>(a.size() < b.size());
}

int CompareText(StringView a, StringView b)
{
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Keywords and names mostly agree in case too: equal units need no
        // folding.
        if (a[i] == b[i]) continue;
        Char x = AsciiUpper(a[i]), y = AsciiUpper(b[i]);
        if (x != y) return static_cast<int>(x) - static_cast<int>(y);
    }
    return static_cast<int>(a.size() > b.size()) - static_cast<int>(a.size() < b.size());
}

bool SameStr(StringView a, StringView b) { return a == b; }

static int Sign(int v) { return (v > 0) - (v < 0); }

// The ordinal comparison stands in should the collator be unavailable.
int AnsiCompareStr(StringView a, StringView b)
{
    int r = CompareStringW(LOCALE_USER_DEFAULT, 0, a, b);
    return r == 0 ? Sign(CompareStr(a, b)) : r - 2;
}

int AnsiCompareText(StringView a, StringView b)
{
    int r = CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a, b);
    return r == 0 ? Sign(CompareText(a, b)) : r - 2;
}

bool AnsiSameStr(StringView a, StringView b) { return AnsiCompareStr(a, b) == 0; }
bool AnsiSameText(StringView a, StringView b) { return AnsiCompareText(a, b) == 0; }

// ---- Quoting ----------------------------------------------------------------

String QuotedStr(StringView s) { return AnsiQuotedStr(s, u'\''); }

String AnsiQuotedStr(StringView s, Char quote)
{
    String r;
    r.reserve(s.size() + 2);
    r += quote;
    // The text goes in a run at a time, each run ending in a quote that
    // is doubled.
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == quote) {
            r.append(s.data() + start, i + 1 - start);
            r += quote;
            start = i + 1;
        }
    }
    r.append(s.data() + start, s.size() - start);
    r += quote;
    return r;
}

String AnsiExtractQuotedStr(StringView& text, Char quote)
{
    if (text.empty() || text[0] != quote) return String();
    String r;
    std::size_t i = 1;
    while (i < text.size()) {
        if (text[i] == quote) {
            if (i + 1 < text.size() && text[i + 1] == quote) {
                r += quote;
                i += 2;
                continue;
            }
            ++i; // the closing quote
            text.remove_prefix(i);
            return r;
        }
        r += text[i++];
    }
    text.remove_prefix(text.size());
    return r;
}

String AnsiDequotedStr(StringView s, Char quote)
{
    StringView rest = s;
    String r = AnsiExtractQuotedStr(rest, quote);
    bool quotedBothEnds = !s.empty() && s.front() == quote && s.back() == quote && s.size() >= 2;
    if ((r.empty() || rest.empty()) && !s.empty() && !quotedBothEnds) return String(s);
    return r;
}

// ---- Search, substrings and editing ----------------------------------------

namespace {

// The first index in [from, s.size()) whose unit Match accepts; eight units
// a step where the machine compares them side by side, never reading past
// the text.
template <class Wide, class Narrow>
std::size_t FindUnitWhere(StringView s, std::size_t from, Wide&& wide, Narrow&& narrow)
{
    if (from >= s.size()) return String::npos;
    std::size_t i = from;
#if defined(__SSE2__)
    for (; i + 8 <= s.size(); i += 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        const int mask = _mm_movemask_epi8(wide(units));
        if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask))) / 2;
    }
#else
    (void)wide;
#endif
    for (; i < s.size(); ++i)
        if (narrow(s[i])) return i;
    return String::npos;
}

}  // namespace

std::size_t FindUnit(StringView s, Char c, std::size_t from)
{
#if defined(__SSE2__)
    const __m128i wc = _mm_set1_epi16(static_cast<short>(c));
    auto wide = [&](__m128i u) { return _mm_cmpeq_epi16(u, wc); };
#else
    auto wide = nullptr;
#endif
    return FindUnitWhere(s, from, wide, [c](Char u) { return u == c; });
}

std::size_t FindEitherUnit(StringView s, Char c, Char d, std::size_t from)
{
#if defined(__SSE2__)
    const __m128i wc = _mm_set1_epi16(static_cast<short>(c));
    const __m128i wd = _mm_set1_epi16(static_cast<short>(d));
    auto wide = [&](__m128i u) { return _mm_or_si128(_mm_cmpeq_epi16(u, wc), _mm_cmpeq_epi16(u, wd)); };
#else
    auto wide = nullptr;
#endif
    return FindUnitWhere(s, from, wide, [c, d](Char u) { return u == c || u == d; });
}

String StringReplace(StringView s, StringView oldPattern, StringView newPattern, TReplaceFlags flags)
{
    if (oldPattern.empty()) return String(s);
    const bool all = flags & rfReplaceAll;
    const bool ignoreCase = flags & rfIgnoreCase;
    // Upper-casing maps each unit to one unit, so positions stay valid.
    String hay = ignoreCase ? CharUpperStr(s) : String(s);
    String pat = ignoreCase ? CharUpperStr(oldPattern) : String(oldPattern);
    String r;
    std::size_t from = 0;
    while (true) {
        std::size_t p = hay.find(pat, from);
        if (p == String::npos) break;
        r.append(s.substr(from, p - from));
        r.append(newPattern);
        from = p + pat.size();
        if (!all) break;
    }
    r.append(s.substr(from));
    return r;
}

int Pos(StringView sub, StringView s, int offset)
{
    if (sub.empty() || offset < 1 || static_cast<std::size_t>(offset) > s.size()) return 0;
    std::size_t p = s.find(sub, static_cast<std::size_t>(offset - 1));
    return p == StringView::npos ? 0 : static_cast<int>(p) + 1;
}

String Copy(StringView s, int index, int count)
{
    if (index < 1) index = 1;
    if (count <= 0 || static_cast<std::size_t>(index) > s.size()) return String();
    return String(s.substr(static_cast<std::size_t>(index - 1), static_cast<std::size_t>(count)));
}

void Delete(String& s, int index, int count)
{
    if (index < 1 || count <= 0 || static_cast<std::size_t>(index) > s.size()) return;
    s.erase(static_cast<std::size_t>(index - 1), static_cast<std::size_t>(count));
}

void Insert(StringView sub, String& s, int index)
{
    std::size_t at = index < 1 ? 0 : std::min(static_cast<std::size_t>(index - 1), s.size());
    s.insert(at, sub);
}

String StringOfChar(Char c, int count) { return count > 0 ? String(static_cast<std::size_t>(count), c) : String(); }

String LeftStr(StringView s, int count) { return count > 0 ? String(s.substr(0, static_cast<std::size_t>(count))) : String(); }

String RightStr(StringView s, int count)
{
    if (count <= 0) return String();
    std::size_t n = std::min(s.size(), static_cast<std::size_t>(count));
    return String(s.substr(s.size() - n));
}

bool StartsStr(StringView subText, StringView text)
{
    return text.size() >= subText.size() && text.substr(0, subText.size()) == subText;
}

bool EndsStr(StringView subText, StringView text)
{
    return text.size() >= subText.size() && text.substr(text.size() - subText.size()) == subText;
}

bool StartsText(StringView subText, StringView text)
{
    return text.size() >= subText.size() && RangeEqualsText(text.substr(0, subText.size()), subText);
}

bool EndsText(StringView subText, StringView text)
{
    return text.size() >= subText.size() && RangeEqualsText(text.substr(text.size() - subText.size()), subText);
}

bool ContainsStr(StringView text, StringView subText) { return Pos(subText, text) > 0; }

bool ContainsText(StringView text, StringView subText) { return Pos(CharUpperStr(subText), CharUpperStr(text)) > 0; }

bool IsDelimiter(StringView delimiters, StringView s, int index)
{
    if (index < 1 || static_cast<std::size_t>(index) > s.size()) return false;
    return delimiters.find(s[static_cast<std::size_t>(index - 1)]) != StringView::npos;
}

int LastDelimiter(StringView delimiters, StringView s)
{
    for (std::size_t i = s.size(); i > 0; --i)
        if (delimiters.find(s[i - 1]) != StringView::npos) return static_cast<int>(i);
    return 0;
}
