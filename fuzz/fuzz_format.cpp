// Format with a format text and arguments taken from the input, and the
// picture and float forms of FormatFloat, FloatToStrF and CurrToStrF. Any
// width, index or picture either gives text or raises one of the system's
// exceptions; nothing reads outside its strings, and widths from data never
// make one call allocate without bound.
#include "rtl/Currency.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/StrUtils.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// Input layout: a control byte (argument count in the low three bits, the
// separators in the next ones), then nine bytes per argument (a kind and
// eight payload bytes), then the format text, one character per byte.
constexpr std::size_t kArgBytes = 9;

TVarRec ArgFrom(const std::uint8_t* p)
{
    Int64 bits;
    std::memcpy(&bits, p + 1, sizeof bits);
    double d;
    std::memcpy(&d, p + 1, sizeof d);
    switch (p[0] % 9) {
    case 0: return TVarRec(static_cast<int>(bits));
    // Small values reach widths and indexes.
    case 1: return TVarRec(static_cast<int>(static_cast<std::int8_t>(p[1])));
    case 2: return TVarRec(static_cast<long long>(bits));
    case 3: return TVarRec(static_cast<unsigned long long>(bits));
    case 4: return TVarRec(d);
    case 5: return TVarRec::FromCurrency(bits);
    case 6: {
        String text;
        for (int i = 2; i < 2 + (p[1] & 7) && i < 9; ++i) text += static_cast<Char>(p[i]);
        return TVarRec(text);
    }
    case 7: return TVarRec(static_cast<Char>(p[1] | (p[2] << 8)));
    default: return TVarRec((bits & 1) != 0);
    }
}

String RunFormat(const String& fmt, const std::vector<TVarRec>& a, const TFormatSettings& fs)
{
    switch (a.size()) {
    case 0: return Format(fmt, {}, fs);
    case 1: return Format(fmt, {a[0]}, fs);
    case 2: return Format(fmt, {a[0], a[1]}, fs);
    case 3: return Format(fmt, {a[0], a[1], a[2]}, fs);
    case 4: return Format(fmt, {a[0], a[1], a[2], a[3]}, fs);
    case 5: return Format(fmt, {a[0], a[1], a[2], a[3], a[4]}, fs);
    case 6: return Format(fmt, {a[0], a[1], a[2], a[3], a[4], a[5]}, fs);
    default: return Format(fmt, {a[0], a[1], a[2], a[3], a[4], a[5], a[6]}, fs);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t control = data[0];
    std::size_t count = control & 7;
    if (1 + count * kArgBytes > size)
        count = (size - 1) / kArgBytes;
    TFormatSettings fs;
    if (control & 0x08) {
        fs.DecimalSeparator = u',';
        fs.ThousandSeparator = u'.';
    }
    fs.CurrencyFormat = (control >> 4) & 3;
    fs.NegCurrFormat = control >> 4;
    fs.CurrencyDecimals = control >> 6;

    std::vector<TVarRec> args;
    for (std::size_t i = 0; i < count; ++i) args.push_back(ArgFrom(data + 1 + i * kArgBytes));
    const std::uint8_t* rest = data + 1 + count * kArgBytes;
    const std::size_t restSize = size - 1 - count * kArgBytes;
    String fmt;
    for (std::size_t i = 0; i < restSize; ++i) fmt += static_cast<Char>(rest[i]);

    try {
        (void)RunFormat(fmt, args, fs);
    } catch (const Exception&) {
    }

    // The same text as a picture of FormatFloat, over each double argument
    // and the first eight bytes of the input.
    std::vector<double> values;
    for (const TVarRec& a : args)
        if (a.GetKind() == TVarRec::vtExtended) values.push_back(a.AsDouble());
    if (size >= 8) {
        double d;
        std::memcpy(&d, data, sizeof d);
        values.push_back(d);
    }
    for (double d : values) {
        (void)FormatFloat(fmt, d, fs);
        const int precision = static_cast<std::int8_t>(control);
        const int digits = restSize ? static_cast<std::int8_t>(rest[0]) : 2;
        for (TFloatFormat f : {ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency})
            (void)FloatToStrF(d, f, precision, digits, fs);
        // The exact fixed form reads back to the value where 18 decimals
        // resolve it.
        const double a = std::fabs(d);
        if (a >= 1.0 / 64 && a < 1e18) {
            double back = 0;
            Check(TryStrToFloat(FloatToStrF(d, ffFixed, 18, 18, fs), back, fs) && back == d);
        }
    }
    for (const TVarRec& a : args) {
        if (a.GetKind() != TVarRec::vtCurrency)
            continue;
        const Currency c = Currency::FromScaled(a.AsInt64());
        const int digits = restSize ? static_cast<std::int8_t>(rest[0]) : 2;
        for (TFloatFormat f : {ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency})
            (void)CurrToStrF(c, f, digits, fs);
    }
    return 0;
}
