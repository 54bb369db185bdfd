#include "rtl/Bcd.h"

#include "rtl/Exceptions.h"
#include "rtl/VariantSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using kvx_rtl_detail::Int128;

const TBcd NullBcd = {0, 0, {}};

namespace {

constexpr int MaxDigits = 64;
constexpr int MaxPlaces = 63;

// A decimal value: Digits (ASCII, most significant first) x 10^-Places.
struct Dec {
    bool Negative = false;
    std::string Digits;
    int Places = 0;
};

void StripLeadingZeros(std::string& s)
{
    std::size_t i = 0;
    while (i < s.size() && s[i] == '0') ++i;
    s.erase(0, i);
}

bool IsZero(const Dec& d) { return d.Digits.find_first_not_of('0') == std::string::npos; }

Dec Unpack(const TBcd& b)
{
    Dec d;
    int prec = std::min<int>(b.Precision, MaxDigits);
    d.Places = b.SignSpecialPlaces & 0x3F;
    d.Negative = (b.SignSpecialPlaces & 0x80) != 0;
    d.Digits.reserve(std::size_t(prec));
    for (int k = 0; k < prec; ++k) {
        Byte byte = b.Fraction[k / 2];
        int digit = (k % 2 == 0) ? (byte >> 4) : (byte & 0x0F);
        d.Digits += char('0' + std::min(digit, 9));
    }
    // Records built elsewhere may carry more places than digits (a small
    // scaled integer given four places); the missing digits are leading zeros
    // of the fraction, and every caller below relies on their being present.
    if (d.Places > prec) d.Digits.insert(0, std::size_t(d.Places - prec), '0');
    if (IsZero(d)) d.Negative = false;
    return d;
}

// Canonical record: whole part without leading zeros; places kept as far as
// they fit (63 at most, 64 digits in all), surplus fraction digits cut.
bool Pack(Dec d, TBcd& out)
{
    int n = int(d.Digits.size());
    if (d.Places > n) {
        d.Digits.insert(0, std::size_t(d.Places - n), '0');
        n = d.Places;
    }
    std::string whole = d.Digits.substr(0, std::size_t(n - d.Places));
    std::string frac = d.Digits.substr(std::size_t(n - d.Places));
    StripLeadingZeros(whole);
    if (int(whole.size()) > MaxDigits) return false;
    int places = std::min<int>({int(frac.size()), MaxPlaces, MaxDigits - int(whole.size())});
    frac.resize(std::size_t(places));
    std::string digits = whole + frac;
    if (digits.empty()) digits = "0";
    bool zero = digits.find_first_not_of('0') == std::string::npos;
    TBcd r{};
    r.Precision = Byte(digits.size());
    r.SignSpecialPlaces = Byte(places | ((d.Negative && !zero) ? 0x80 : 0));
    for (std::size_t k = 0; k < digits.size(); ++k) {
        int v = digits[k] - '0';
        if (k % 2 == 0) r.Fraction[k / 2] = Byte(v << 4);
        else r.Fraction[k / 2] |= Byte(v);
    }
    out = r;
    return true;
}

void PackOrRaise(const Dec& d, TBcd& out)
{
    if (!Pack(d, out)) throw EBcdOverflowException(u"BCD overflow");
}

// Aligns both to the same number of places (padding fractions with zeros).
void Align(Dec& a, Dec& b)
{
    if (a.Places < b.Places) {
        a.Digits.append(std::size_t(b.Places - a.Places), '0');
        a.Places = b.Places;
    } else if (b.Places < a.Places) {
        b.Digits.append(std::size_t(a.Places - b.Places), '0');
        b.Places = a.Places;
    }
}

int CompareMagnitude(std::string a, std::string b)
{
    StripLeadingZeros(a);
    StripLeadingZeros(b);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string AddMagnitude(const std::string& a, const std::string& b)
{
    std::string r;
    int carry = 0;
    int i = int(a.size()) - 1, j = int(b.size()) - 1;
    while (i >= 0 || j >= 0 || carry) {
        int s = carry + (i >= 0 ? a[std::size_t(i--)] - '0' : 0) + (j >= 0 ? b[std::size_t(j--)] - '0' : 0);
        r += char('0' + s % 10);
        carry = s / 10;
    }
    std::reverse(r.begin(), r.end());
    return r;
}

// a - b for a >= b.
std::string SubMagnitude(const std::string& a, const std::string& b)
{
    std::string r;
    int borrow = 0;
    int i = int(a.size()) - 1, j = int(b.size()) - 1;
    while (i >= 0) {
        int s = (a[std::size_t(i--)] - '0') - borrow - (j >= 0 ? b[std::size_t(j--)] - '0' : 0);
        borrow = s < 0;
        if (s < 0) s += 10;
        r += char('0' + s);
    }
    std::reverse(r.begin(), r.end());
    StripLeadingZeros(r);
    return r.empty() ? "0" : r;
}

Dec AddDec(Dec a, Dec b)
{
    Align(a, b);
    Dec r;
    r.Places = a.Places;
    if (a.Negative == b.Negative) {
        r.Digits = AddMagnitude(a.Digits, b.Digits);
        r.Negative = a.Negative;
    } else {
        int c = CompareMagnitude(a.Digits, b.Digits);
        if (c >= 0) {
            r.Digits = SubMagnitude(a.Digits, b.Digits);
            r.Negative = a.Negative;
        } else {
            r.Digits = SubMagnitude(b.Digits, a.Digits);
            r.Negative = b.Negative;
        }
    }
    return r;
}

Dec MulDec(const Dec& a, const Dec& b)
{
    std::vector<int> acc(a.Digits.size() + b.Digits.size() + 1, 0);
    for (std::size_t i = 0; i < a.Digits.size(); ++i)
        for (std::size_t j = 0; j < b.Digits.size(); ++j)
            acc[i + j + 2] += (a.Digits[i] - '0') * (b.Digits[j] - '0');
    for (std::size_t k = acc.size() - 1; k > 0; --k) {
        acc[k - 1] += acc[k] / 10;
        acc[k] %= 10;
    }
    Dec r;
    for (int v : acc) r.Digits += char('0' + v);
    r.Places = a.Places + b.Places;
    r.Negative = a.Negative != b.Negative;
    // The canonical form cannot hold more places; cut them here so that the
    // whole part is measured on the exact product.
    if (r.Places > MaxPlaces) {
        r.Digits.resize(r.Digits.size() - std::size_t(r.Places - MaxPlaces));
        r.Places = MaxPlaces;
    }
    return r;
}

Dec DivDec(const Dec& a, const Dec& b)
{
    if (IsZero(b)) throw EDivByZero(u"Division by zero");
    // a / b = (A x 10^pb) / (B x 10^pa) with A, B the digit strings.
    std::string n = a.Digits + std::string(std::size_t(b.Places), '0');
    std::string d = b.Digits + std::string(std::size_t(a.Places), '0');
    StripLeadingZeros(n);
    StripLeadingZeros(d);
    std::string q, rem = "0";
    auto step = [&](char next) {
        rem = (rem == "0") ? std::string(1, next) : rem + next;
        StripLeadingZeros(rem);
        if (rem.empty()) rem = "0";
        int digit = 0;
        while (CompareMagnitude(rem, d) >= 0) {
            rem = SubMagnitude(rem, d);
            ++digit;
        }
        q += char('0' + digit);
    };
    for (char c : n) step(c);
    std::string whole = q;
    StripLeadingZeros(whole);
    Dec r;
    r.Negative = a.Negative != b.Negative;
    int places = 0;
    int significant = int(whole.size());
    while (rem != "0" && places < MaxPlaces && significant < MaxDigits) {
        step('0');
        ++places;
        if (significant > 0 || q.back() != '0') ++significant;
    }
    r.Digits = q.empty() ? "0" : q;
    r.Places = places;
    return r;
}

Dec FromDecimalNumber(const kvx_rtl_detail::DecimalNumber& n)
{
    Dec d;
    d.Negative = n.Negative;
    d.Digits = n.Digits.empty() ? "0" : n.Digits;
    if (n.Exponent >= 0) {
        d.Digits.append(std::size_t(n.Exponent), '0');
        d.Places = 0;
    } else {
        d.Places = -n.Exponent;
    }
    return d;
}

// The digits as an integer, cut or rounded (halves to even) at the point.
bool ToInt128(const Dec& d, bool truncate, Int128& out)
{
    kvx_rtl_detail::DecimalNumber n;
    n.Negative = d.Negative;
    n.Digits = d.Digits;
    StripLeadingZeros(n.Digits);
    n.Exponent = -d.Places;
    if (truncate) {
        int keep = int(n.Digits.size()) - d.Places;
        n.Digits = keep > 0 ? n.Digits.substr(0, std::size_t(keep)) : std::string();
        n.Exponent = 0;
    }
    return kvx_rtl_detail::DecimalToScaledInt(n, 0, out);
}

Dec FromInt128(Int128 v, int places)
{
    Dec d;
    d.Negative = v < 0;
    Int128 m = v < 0 ? -v : v;
    std::string s;
    do {
        s += char('0' + int(m % 10));
        m /= 10;
    } while (m != 0);
    std::reverse(s.begin(), s.end());
    d.Digits = s;
    d.Places = places;
    return d;
}

} // namespace

Word BcdPrecision(const TBcd& bcd)
{
    Dec d = Unpack(bcd);
    int n = int(d.Digits.size());
    int wholeDigits = std::max(0, n - d.Places);
    int lead = 0;
    while (lead < wholeDigits && d.Digits[std::size_t(lead)] == '0') ++lead;
    int p = std::max(n, d.Places) - lead;
    return Word(std::max(p, 1));
}

Word BcdScale(const TBcd& bcd) { return Word(bcd.SignSpecialPlaces & 0x3F); }

bool IsBcdNegative(const TBcd& bcd) { return (bcd.SignSpecialPlaces & 0x80) != 0 && !IsZero(Unpack(bcd)); }

bool TryStrToBcd(StringView s, TBcd& out) { return TryStrToBcd(s, out, FormatSettings()); }

bool TryStrToBcd(StringView s, TBcd& out, const TFormatSettings& fs)
{
    kvx_rtl_detail::DecimalNumber n;
    if (!kvx_rtl_detail::ParseDecimal(s, fs.DecimalSeparator, false, n)) return false;
    return Pack(FromDecimalNumber(n), out);
}

TBcd StrToBcd(StringView s) { return StrToBcd(s, FormatSettings()); }

TBcd StrToBcd(StringView s, const TFormatSettings& fs)
{
    kvx_rtl_detail::DecimalNumber n;
    if (!kvx_rtl_detail::ParseDecimal(s, fs.DecimalSeparator, false, n))
        throw EBcdException(u"'%s' is not a valid BCD value", {String(s)});
    TBcd r;
    PackOrRaise(FromDecimalNumber(n), r);
    return r;
}

String BcdToStr(const TBcd& bcd) { return BcdToStr(bcd, FormatSettings()); }

String BcdToStr(const TBcd& bcd, const TFormatSettings& fs)
{
    Dec d = Unpack(bcd);
    int n = int(d.Digits.size());
    if (d.Places > n) {
        d.Digits.insert(0, std::size_t(d.Places - n), '0');
        n = d.Places;
    }
    std::string whole = d.Digits.substr(0, std::size_t(n - d.Places));
    std::string frac = d.Digits.substr(std::size_t(n - d.Places));
    StripLeadingZeros(whole);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (whole.empty()) whole = "0";
    String r;
    if (d.Negative) r += u'-';
    r += kvx_rtl_detail::AsciiToString(whole);
    if (!frac.empty()) {
        r += fs.DecimalSeparator;
        r += kvx_rtl_detail::AsciiToString(frac);
    }
    return r;
}

void DoubleToBcd(double value, TBcd& out)
{
    if (!std::isfinite(value))
        throw EBcdException(u"'%s' is not a valid BCD value",
                            {String(std::isnan(value) ? u"NAN" : value > 0 ? u"INF" : u"-INF")});
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14e", value);
    std::string all(buf), mant;
    std::size_t i = 0;
    bool neg = false;
    if (all[0] == '-') {
        neg = true;
        ++i;
    }
    for (; i < all.size() && all[i] != 'e'; ++i)
        if (all[i] != '.') mant += all[i];
    int exp10 = std::atoi(all.c_str() + i + 1);
    while (mant.size() > 1 && mant.back() == '0') mant.pop_back();
    kvx_rtl_detail::DecimalNumber n;
    n.Negative = neg && value != 0;
    n.Digits = mant;
    StripLeadingZeros(n.Digits);
    n.Exponent = exp10 - (int(mant.size()) - 1);
    PackOrRaise(FromDecimalNumber(n), out);
}

TBcd DoubleToBcd(double value)
{
    TBcd r;
    DoubleToBcd(value, r);
    return r;
}

double BcdToDouble(const TBcd& bcd)
{
    Dec d = Unpack(bcd);
    std::string s = (d.Negative ? "-" : "") + d.Digits + "e-" + std::to_string(d.Places);
    return std::strtod(s.c_str(), nullptr);
}

bool CurrToBCD(Currency value, TBcd& out, int precision, int decimals)
{
    if (precision < 1 || precision > MaxDigits || decimals < 0 || decimals > precision || decimals > MaxPlaces)
        return false;
    TBcd tmp;
    if (!Pack(FromInt128(value.GetScaled(), 4), tmp)) return false;
    return NormalizeBcd(tmp, out, Word(precision), Word(decimals));
}

bool BCDToCurr(const TBcd& bcd, Currency& out)
{
    Dec d = Unpack(bcd);
    kvx_rtl_detail::DecimalNumber n;
    n.Negative = d.Negative;
    n.Digits = d.Digits;
    StripLeadingZeros(n.Digits);
    n.Exponent = -d.Places;
    Int128 v;
    if (!kvx_rtl_detail::DecimalToScaledInt(n, 4, v) || v < Int128(INT64_MIN) || v > Int128(INT64_MAX))
        return false;
    out = Currency::FromScaled(Int64(v));
    return true;
}

TBcd IntegerToBcd(Int64 value)
{
    TBcd r;
    Pack(FromInt128(value, 0), r);
    return r;
}

Int64 BcdToInt64(const TBcd& bcd, bool truncate)
{
    Int128 v;
    if (!ToInt128(Unpack(bcd), truncate, v) || v < Int128(INT64_MIN) || v > Int128(INT64_MAX))
        throw EBcdOverflowException(u"BCD overflow");
    return Int64(v);
}

Integer BcdToInteger(const TBcd& bcd, bool truncate)
{
    Int64 v = BcdToInt64(bcd, truncate);
    if (v < INT32_MIN || v > INT32_MAX) throw EBcdOverflowException(u"BCD overflow");
    return Integer(v);
}

bool NormalizeBcd(const TBcd& in, TBcd& out, Word precision, Word places)
{
    if (precision < 1 || precision > MaxDigits || places > precision || places > MaxPlaces) return false;
    Dec d = Unpack(in);
    int n = int(d.Digits.size());
    if (d.Places > n) {
        d.Digits.insert(0, std::size_t(d.Places - n), '0');
        n = d.Places;
    }
    std::string whole = d.Digits.substr(0, std::size_t(n - d.Places));
    std::string frac = d.Digits.substr(std::size_t(n - d.Places));
    StripLeadingZeros(whole);
    int wholeRoom = precision - places;
    if (int(whole.size()) > wholeRoom) return false;
    frac.resize(places, '0');
    std::string digits = std::string(std::size_t(wholeRoom) - whole.size(), '0') + whole + frac;
    bool zero = digits.find_first_not_of('0') == std::string::npos;
    TBcd r{};
    r.Precision = Byte(precision);
    r.SignSpecialPlaces = Byte(places | ((d.Negative && !zero) ? 0x80 : 0));
    for (std::size_t k = 0; k < digits.size(); ++k) {
        int v = digits[k] - '0';
        if (k % 2 == 0) r.Fraction[k / 2] = Byte(v << 4);
        else r.Fraction[k / 2] |= Byte(v);
    }
    out = r;
    return true;
}

int BcdCompare(const TBcd& a, const TBcd& b)
{
    Dec x = Unpack(a), y = Unpack(b);
    if (x.Negative != y.Negative) return x.Negative ? -1 : 1;
    Align(x, y);
    int c = CompareMagnitude(x.Digits, y.Digits);
    return x.Negative ? -c : c;
}

void BcdAdd(const TBcd& a, const TBcd& b, TBcd& out) { PackOrRaise(AddDec(Unpack(a), Unpack(b)), out); }

void BcdSubtract(const TBcd& a, const TBcd& b, TBcd& out)
{
    Dec y = Unpack(b);
    y.Negative = !y.Negative;
    PackOrRaise(AddDec(Unpack(a), y), out);
}

void BcdMultiply(const TBcd& a, const TBcd& b, TBcd& out) { PackOrRaise(MulDec(Unpack(a), Unpack(b)), out); }

void BcdDivide(const TBcd& a, const TBcd& b, TBcd& out)
{
    Dec q = DivDec(Unpack(a), Unpack(b));
    // Trailing zeros of a terminating quotient carry no information.
    while (q.Places > 0 && q.Digits.size() > 1 && q.Digits.back() == '0') {
        q.Digits.pop_back();
        --q.Places;
    }
    PackOrRaise(q, out);
}
