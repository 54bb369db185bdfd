// The per-value cost of the converters most columns go through: Int32 to
// text and back, a double to text and back, and a date-time to text, each
// over 10,000,000 conversions, against the standard library's
// std::to_chars / std::from_chars and a plain date formatter doing the same
// work (fifteen significant digits for doubles; M/d/yyyy h:mm:ss AM/PM for
// date-times). The converters also test their input, report a status and
// follow the process's format settings; the goal is that this costs at most
// three times the bare formatting. The conversions run in ten interleaved
// rounds, and the median of the rounds' ratios is judged.
#include "benchmarks/BenchSupport.h"
#include "typemap/CRDataTypeMap.h"

#include "rtl/DateUtils.h"

#include <charconv>
#include <cmath>
#include <string>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

using TDC = TDataConverters;

constexpr std::int64_t Conversions = 10000000;
constexpr int Rounds = 10; // of Conversions / Rounds each
constexpr std::size_t Values = 4096; // rotated through, so no single value is learnt

// ---- Inputs ----------------------------------------------------------------

std::vector<Integer> Int32s()
{
    std::vector<Integer> v(Values);
    UInt64 x = 0x9E3779B97F4A7C15;
    for (auto& i : v) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        i = static_cast<Integer>(x) >> (x % 24); // small and large magnitudes
    }
    return v;
}

std::vector<double> Doubles()
{
    std::vector<double> v(Values);
    UInt64 x = 0x2545F4914F6CDD1D;
    for (auto& d : v) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        d = static_cast<double>(static_cast<Integer>(x)) / static_cast<double>(1 + (x >> 40) % 100000);
    }
    return v;
}

// Texts of fixed-width slots (zero-terminated), as AStr columns hold them.
constexpr std::size_t Slot = 32;

template <class T, class Format>
std::vector<char> Texts(const std::vector<T>& values, Format format)
{
    std::vector<char> t(values.size() * Slot, 0);
    for (std::size_t i = 0; i < values.size(); ++i)
        format(values[i], &t[i * Slot]);
    return t;
}

std::vector<double> DateTimes()
{
    std::vector<double> v(Values);
    UInt64 x = 0x1234567887654321;
    for (auto& d : v) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const Int64 day = DateDelta + static_cast<Int64>(x % 60000);
        d = static_cast<double>(day * MSecsPerDay + static_cast<Int64>((x >> 20) % MSecsPerDay) / 1000 * 1000);
    }
    return v;
}

void Check(bool ok)
{
    if (!ok)
        throw std::runtime_error("conversion failed");
}

// ---- Converters ------------------------------------------------------------

void ConverterInt32ToText(benchmark::State& st)
{
    const auto values = Int32s();
    char dest[Slot];
    std::size_t k = 0;
    for (auto _ : st) {
        Check(TDC::Int32ToAStr(nullptr, &values[k++ % Values], 4, 0, dest, Slot - 1, 0, false) == csSuccess);
        benchmark::DoNotOptimize(dest);
    }
}

void ConverterTextToInt32(benchmark::State& st)
{
    const auto texts = Texts(Int32s(), [](Integer v, char* to) { *std::to_chars(to, to + Slot - 1, v).ptr = 0; });
    Integer dest;
    std::size_t k = 0;
    for (auto _ : st) {
        Check(TDC::AStrToInt32(nullptr, &texts[(k++ % Values) * Slot], -1, 0, &dest, 0, 0, false) == csSuccess);
        benchmark::DoNotOptimize(dest);
    }
}

void ConverterDoubleToText(benchmark::State& st)
{
    TFormatSettingsScope invariant{TFormatSettings::Invariant()};
    const auto values = Doubles();
    char dest[Slot];
    std::size_t k = 0;
    for (auto _ : st) {
        Check(TDC::FloatToAStr(nullptr, &values[k++ % Values], 8, 0, dest, Slot - 1, 0, false) == csSuccess);
        benchmark::DoNotOptimize(dest);
    }
}

void ConverterTextToDouble(benchmark::State& st)
{
    TFormatSettingsScope invariant{TFormatSettings::Invariant()};
    const auto texts = Texts(Doubles(), [](double v, char* to) {
        *std::to_chars(to, to + Slot - 1, v, std::chars_format::general, 15).ptr = 0;
    });
    double dest;
    std::size_t k = 0;
    for (auto _ : st) {
        Check(TDC::AStrToFloat(nullptr, &texts[(k++ % Values) * Slot], -1, 0, &dest, 0, 0, false) == csSuccess);
        benchmark::DoNotOptimize(dest);
    }
}

void ConverterDateTimeToText(benchmark::State& st)
{
    TFormatSettingsScope invariant{TFormatSettings::Invariant()};
    const auto values = DateTimes();
    char dest[Slot];
    std::size_t k = 0;
    for (auto _ : st) {
        Check(TDC::DateTimeToAStr(nullptr, &values[k++ % Values], 8, 0, dest, Slot - 1, 0, false) == csSuccess);
        benchmark::DoNotOptimize(dest);
    }
}

// The runtime's own date-time text, which the converter writes: the
// converter's overhead over it is its validation, the fit test and the copy.
void RuntimeDateTimeToText(benchmark::State& st)
{
    TFormatSettingsScope invariant{TFormatSettings::Invariant()};
    const auto values = DateTimes();
    std::size_t k = 0;
    for (auto _ : st) {
        const double msecs = values[k++ % Values];
        const TTimeStamp ts{static_cast<Integer>(static_cast<Int64>(msecs) % MSecsPerDay),
                            static_cast<Integer>(static_cast<Int64>(msecs) / MSecsPerDay)};
        String text = DateTimeToStr(TimeStampToDateTime(ts), FormatSettings());
        benchmark::DoNotOptimize(text.data());
    }
}

// ---- Baselines -------------------------------------------------------------

void BaselineInt32ToText(benchmark::State& st)
{
    const auto values = Int32s();
    char dest[Slot];
    std::size_t k = 0;
    for (auto _ : st) {
        *std::to_chars(dest, dest + Slot - 1, values[k++ % Values]).ptr = 0;
        benchmark::DoNotOptimize(dest);
    }
}

void BaselineTextToInt32(benchmark::State& st)
{
    const auto texts = Texts(Int32s(), [](Integer v, char* to) { *std::to_chars(to, to + Slot - 1, v).ptr = 0; });
    Integer dest;
    std::size_t k = 0;
    for (auto _ : st) {
        const char* t = &texts[(k++ % Values) * Slot];
        Check(std::from_chars(t, t + std::strlen(t), dest).ec == std::errc());
        benchmark::DoNotOptimize(dest);
    }
}

void BaselineDoubleToText(benchmark::State& st)
{
    const auto values = Doubles();
    char dest[Slot];
    std::size_t k = 0;
    for (auto _ : st) {
        *std::to_chars(dest, dest + Slot - 1, values[k++ % Values], std::chars_format::general, 15).ptr = 0;
        benchmark::DoNotOptimize(dest);
    }
}

void BaselineTextToDouble(benchmark::State& st)
{
    const auto texts = Texts(Doubles(), [](double v, char* to) {
        *std::to_chars(to, to + Slot - 1, v, std::chars_format::general, 15).ptr = 0;
    });
    double dest;
    std::size_t k = 0;
    for (auto _ : st) {
        const char* t = &texts[(k++ % Values) * Slot];
        Check(std::from_chars(t, t + std::strlen(t), dest).ec == std::errc());
        benchmark::DoNotOptimize(dest);
    }
}

// M/d/yyyy h:mm:ss AM/PM of a millisecond count, with the civil calendar
// computed directly from the day number. Flattened: whether the compiler
// inlined std::to_chars here otherwise hung on the rest of this file, and
// calling it made this baseline about 1.5 times as slow.
__attribute__((flatten)) char* PlainDateTime(double msecs, char* to)
{
    const Int64 total = static_cast<Int64>(msecs);
    // Days since 1970-01-01 from the day number (day 1 is 0001-01-01).
    const Int64 z = total / MSecsPerDay - 719163 + 719468;
    Int64 secs = total % MSecsPerDay / 1000;
    const Int64 era = z / 146097;
    const Int64 doe = z - era * 146097;
    const Int64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const Int64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const Int64 mp = (5 * doy + 2) / 153;
    const Int64 d = doy - (153 * mp + 2) / 5 + 1;
    const Int64 m = mp < 10 ? mp + 3 : mp - 9;
    const Int64 y = yoe + era * 400 + (m <= 2);
    auto two = [](char* p, Int64 v) {
        p[0] = static_cast<char>('0' + v / 10);
        p[1] = static_cast<char>('0' + v % 10);
        return p + 2;
    };
    to = std::to_chars(to, to + 2, m).ptr;
    *to++ = '/';
    to = std::to_chars(to, to + 2, d).ptr;
    *to++ = '/';
    to = std::to_chars(to, to + 4, y).ptr;
    *to++ = ' ';
    const Int64 h = secs / 3600;
    to = std::to_chars(to, to + 2, h % 12 == 0 ? 12 : h % 12).ptr;
    *to++ = ':';
    to = two(to, secs / 60 % 60);
    *to++ = ':';
    to = two(to, secs % 60);
    std::memcpy(to, h < 12 ? " AM" : " PM", 4);
    return to + 3;
}

void BaselineDateTimeToText(benchmark::State& st)
{
    const auto values = DateTimes();
    char dest[Slot];
    std::size_t k = 0;
    for (auto _ : st) {
        PlainDateTime(values[k++ % Values], dest);
        benchmark::DoNotOptimize(dest);
    }
}

// The baseline must write what the converter writes, or the comparison
// means nothing.
void CheckBaselinesAgree()
{
    TFormatSettingsScope invariant{TFormatSettings::Invariant()};
    char ours[Slot], plain[Slot];
    for (double v : DateTimes()) {
        Check(TDC::DateTimeToAStr(nullptr, &v, 8, 0, ours, Slot - 1, 0, false) == csSuccess);
        PlainDateTime(v, plain);
        if (std::strcmp(ours, plain) != 0)
            throw std::runtime_error(std::string("date-time texts differ: ") + ours + " / " + plain);
    }
    for (double v : Doubles()) {
        Check(TDC::FloatToAStr(nullptr, &v, 8, 0, ours, Slot - 1, 0, false) == csSuccess);
        double back = 0;
        Check(std::from_chars(ours, ours + std::strlen(ours), back).ec == std::errc());
        Check(std::abs(back - v) <= std::abs(v) * 1e-14);
    }
}

} // namespace

int main(int argc, char** argv)
{
    CheckBaselinesAgree();
    const std::pair<const char*, void (*)(benchmark::State&)> runs[] = {
        {"Converter/Int32ToText", ConverterInt32ToText},     {"Baseline/Int32ToText", BaselineInt32ToText},
        {"Converter/TextToInt32", ConverterTextToInt32},     {"Baseline/TextToInt32", BaselineTextToInt32},
        {"Converter/DoubleToText", ConverterDoubleToText},   {"Baseline/DoubleToText", BaselineDoubleToText},
        {"Converter/TextToDouble", ConverterTextToDouble},   {"Baseline/TextToDouble", BaselineTextToDouble},
        {"Converter/DateTimeToText", ConverterDateTimeToText}, {"Baseline/DateTimeToText", BaselineDateTimeToText},
        {"Runtime/DateTimeToText", RuntimeDateTimeToText},
    };
    // Each run takes a tenth of a second or less: measured one after the
    // other, a change in the load of a shared machine between a converter
    // and its baseline moved a ratio by half (TextToInt32 read 1.75 to 3.42
    // on cores shared with a test run). Rounds keep the pair together.
    std::vector<bench::RoundCase> cases;
    for (const auto& [name, fn] : runs)
        cases.push_back({name, fn, Conversions / Rounds});
    std::vector<bench::RatioGoal> goals;
    for (const char* what : {"Int32ToText", "TextToInt32", "DoubleToText", "TextToDouble", "DateTimeToText"})
        goals.push_back({std::string("Converter/") + what, std::string("Baseline/") + what, 3.0});
    goals.push_back({"Converter/DateTimeToText", "Runtime/DateTimeToText", 1.5});
    return bench::RunRoundsWithRatios(argc, argv,
                                      "Converters against the standard library (10,000,000 conversions each):", cases,
                                      Rounds, goals);
}
