#include "rtl/VariantSupport.h"

namespace kvx_rtl_detail {

namespace {

bool IsBlank(Char c) { return c <= u' '; }

void TrimBounds(StringView t, std::size_t& b, std::size_t& e)
{
    b = 0;
    e = t.size();
    while (b < e && IsBlank(t[b])) ++b;
    while (e > b && IsBlank(t[e - 1])) --e;
}

bool IsDigit(Char c) { return c >= u'0' && c <= u'9'; }

} // namespace

String AsciiToString(std::string_view s) { return String(s.begin(), s.end()); }

String UInt64ToText(UInt64 v) { return AsciiToString(std::to_string(v)); }

bool ParseDecimal(StringView t, Char sep, bool allowExponent, DecimalNumber& out)
{
    std::size_t i, e;
    TrimBounds(t, i, e);
    bool neg = false;
    if (i < e && (t[i] == u'+' || t[i] == u'-')) {
        neg = t[i] == u'-';
        ++i;
    }
    std::string digits;
    int fracDigits = 0;
    bool seenSep = false, any = false;
    for (; i < e; ++i) {
        Char c = t[i];
        if (IsDigit(c)) {
            any = true;
            if (!(digits.empty() && c == u'0')) digits += char(c);
            if (seenSep) {
                if (fracDigits > 100000) return false;
                ++fracDigits;
            }
        } else if (c == sep && !seenSep) {
            seenSep = true;
        } else {
            break;
        }
    }
    if (!any) return false;
    long exp = 0;
    if (i < e && allowExponent && (t[i] == u'e' || t[i] == u'E')) {
        ++i;
        bool eneg = false;
        if (i < e && (t[i] == u'+' || t[i] == u'-')) {
            eneg = t[i] == u'-';
            ++i;
        }
        if (i == e || !IsDigit(t[i])) return false;
        for (; i < e && IsDigit(t[i]); ++i)
            if (exp < 1000000) exp = exp * 10 + (t[i] - u'0');
        if (eneg) exp = -exp;
    }
    if (i != e) return false;
    out.Negative = neg && !digits.empty();
    out.Digits = digits;
    out.Exponent = int(exp - fracDigits);
    return true;
}

bool DecimalToScaledInt(const DecimalNumber& d, int scale, Int128& out)
{
    const std::string& s = d.Digits;
    long k = long(d.Exponent) + scale;
    long len = long(s.size());
    Int128 v = 0;
    if (s.empty()) {
        out = 0;
        return true;
    }
    if (k >= 0) {
        if (len + k > 38) return false;
        for (char c : s) v = v * 10 + (c - '0');
        for (long j = 0; j < k; ++j) v *= 10;
    } else {
        long keep = len + k; // digits before the rounding point
        if (keep > 38) return false;
        for (long j = 0; j < keep; ++j) v = v * 10 + (s[j] - '0');
        int first = 0;
        bool restNonZero = false;
        if (keep >= 0) {
            first = s[keep] - '0';
            for (long j = keep + 1; j < len; ++j)
                if (s[j] != '0') restNonZero = true;
        } else {
            // The first dropped digit is an implied leading zero.
            restNonZero = true;
        }
        if (first > 5 || (first == 5 && (restNonZero || (v & 1)))) ++v;
    }
    out = d.Negative ? -v : v;
    return true;
}

} // namespace kvx_rtl_detail
