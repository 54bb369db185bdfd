// The number readers of the runtime over arbitrary text, as imported and
// configured data reaches them: integers, floating point, Currency and BCD.
// Each Try form and its raising form agree (the raising one raises only its
// documented exception), and every value read writes back as text that
// reads to the same value.
#include "rtl/Bcd.h"
#include "rtl/Currency.h"
#include "rtl/Exceptions.h"
#include "rtl/StrUtils.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

bool Same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

// The first byte picks the separators. Odd ones (a digit, a sign, a blank)
// must not break the readers, but only the usual pairs are held to the
// round trips, where an odd separator makes the text ambiguous.
struct Settings {
    TFormatSettings fs;
    bool usual = false;
};

Settings SettingsFrom(std::uint8_t b)
{
    static const Char decimals[] = {u'.', u',', u'.', u',', u' ', u'0', u'-', 0x066B};
    static const Char thousands[] = {u',', u'.', 0x00A0, u'\''};
    Settings s;
    s.fs.DecimalSeparator = decimals[b & 7];
    s.fs.ThousandSeparator = thousands[(b >> 3) & 3];
    s.usual = (b & 7) < 4 && s.fs.DecimalSeparator != s.fs.ThousandSeparator;
    return s;
}

// Bit 7 of the first byte reads the rest as UTF-16 units, else one
// character per byte (so separators and digits are easy to reach).
String TextFrom(const std::uint8_t* data, std::size_t size, bool wide)
{
    String s;
    if (wide) {
        for (std::size_t i = 0; i + 1 < size; i += 2) s += static_cast<Char>(data[i] | (data[i + 1] << 8));
    } else {
        for (std::size_t i = 0; i < size; ++i) s += static_cast<Char>(data[i]);
    }
    return s;
}

void Integers(const String& s)
{
    Int64 v64 = 0;
    const bool ok64 = TryStrToInt64(s, v64);
    try {
        const Int64 r = StrToInt64(s);
        Check(ok64 && r == v64);
    } catch (const EConvertError&) {
        Check(!ok64);
    }
    Integer v32 = 0;
    const bool ok32 = TryStrToInt(s, v32);
    try {
        const Integer r = StrToInt(s);
        Check(ok32 && r == v32);
    } catch (const EConvertError&) {
        Check(!ok32);
    }
    Check(!ok32 || ok64);
    if (ok64) {
        Int64 back = 0;
        Check(TryStrToInt64(IntToStr(v64), back) && back == v64);
        Check(TryStrToInt64(u"$" + IntToHex(v64, 1), back) && back == v64);
    }
}

void Floats(const String& s, const Settings& set)
{
    const TFormatSettings& fs = set.fs;
    double v = 0, t = 0;
    const bool ok = TryStrToFloat(s, v, fs);
    Check(TextToFloat(s, t, fs) == ok && (!ok || Same(v, t)));
    try {
        const double r = StrToFloat(s, fs);
        Check(ok && Same(r, v));
    } catch (const EConvertError&) {
        Check(!ok);
    }
    if (!ok || !std::isfinite(v) || !set.usual)
        return;
    // The general text is stable, and 17 digits give the value back.
    const String text = FloatToStr(v, fs);
    double back = 0;
    Check(TryStrToFloat(text, back, fs) && FloatToStr(back, fs) == text);
    Check(TryStrToFloat(FloatToStrF(v, ffExponent, 17, 0, fs), back, fs) && back == v);
    // Eighteen exact decimals lie within half an ulp for these magnitudes.
    const double a = std::fabs(v);
    if (a >= 1.0 / 64 && a < 1e18)
        Check(TryStrToFloat(FloatToStrF(v, ffFixed, 18, 18, fs), back, fs) && back == v);
}

void Currencies(const String& s, const Settings& set)
{
    const TFormatSettings& fs = set.fs;
    Currency c;
    const bool ok = TryStrToCurr(s, c, fs);
    try {
        const Currency r = StrToCurr(s, fs);
        Check(ok && r == c);
    } catch (const EConvertError&) {
        Check(!ok);
    }
    if (!ok || !set.usual)
        return;
    Currency back;
    Check(TryStrToCurr(CurrToStr(c, fs), back, fs) && back == c);
    Check(TryStrToCurr(CurrToStrF(c, ffFixed, 4, fs), back, fs) && back == c);
}

void Bcds(const String& s, const Settings& set)
{
    const TFormatSettings& fs = set.fs;
    TBcd b{};
    const bool ok = TryStrToBcd(s, b, fs);
    try {
        const TBcd r = StrToBcd(s, fs);
        Check(ok && BcdCompare(r, b) == 0);
    } catch (const EBcdException&) {
        Check(!ok);
    }
    if (!ok)
        return;
    Check(BcdPrecision(b) >= 1 && BcdPrecision(b) <= 64 && BcdScale(b) <= 64);
    (void)BcdToDouble(b);
    Currency c;
    (void)BCDToCurr(b, c);
    TBcd n{};
    if (NormalizeBcd(b, n, 64, static_cast<Word>(BcdScale(b) > 32 ? 32 : BcdScale(b))))
        Check(BcdPrecision(n) <= 64);
    try {
        (void)BcdToInt64(b, true);
    } catch (const EBcdException&) {
    }
    if (!set.usual)
        return;
    TBcd back{};
    Check(TryStrToBcd(BcdToStr(b, fs), back, fs) && BcdCompare(back, b) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const Settings set = SettingsFrom(data[0]);
    const String s = TextFrom(data + 1, size - 1, (data[0] & 0x80) != 0);
    Integers(s);
    Floats(s, set);
    Currencies(s, set);
    Bcds(s, set);
    return 0;
}
