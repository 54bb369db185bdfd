// The text-to-value steps of the converters over arbitrary text, as column
// values and user input reach them: text to every integer, floating-point
// and decimal form, Boolean, date, time, date-time, SQL time stamp and GUID.
// Each answers a status, never raises, writes nothing outside its value
// (guard bytes around every destination), and without the ignore-errors
// flag leaves the destination untouched whenever it fails (a date that only
// lost its time of day is stored).
#include "typemap/CRDataTypeMap.h"

#include "rtl/FormatSettings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

constexpr std::size_t Guard = 16;
constexpr Byte GuardByte = 0xA5;

using Step = std::function<TConvertStatus(const String&, void*, bool)>;

// Runs one step twice (without and with the flag) on a guarded buffer.
void Run(const Step& step, const String& text, std::size_t size)
{
    Byte buf[Guard + 64 + Guard];
    for (bool ignore : {false, true}) {
        std::memset(buf, GuardByte, sizeof buf);
        Byte* dest = buf + Guard;
        std::memset(dest, 0x3C, size);
        const TConvertStatus status = step(text, dest, ignore);
        Check(status < ConvertStatusCount);
        for (std::size_t i = 0; i < Guard; ++i)
            Check(buf[i] == GuardByte && dest[size + i] == GuardByte);
        // A date whose time of day was dropped is stored all the same.
        if (status != csSuccess && status != csDataTruncated && !ignore)
            for (std::size_t i = 0; i < size; ++i)
                Check(dest[i] == 0x3C);
    }
}

String TextFrom(const std::uint8_t* data, std::size_t size, bool wide)
{
    String s;
    if (wide) {
        for (std::size_t i = 0; i + 1 < size; i += 2)
            s += static_cast<Char>(data[i] | (data[i + 1] << 8));
    } else {
        for (std::size_t i = 0; i < size; ++i)
            s += static_cast<Char>(data[i]);
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the settings (decimal separator, date order),
    // the decimal destination's shape and whether the rest is read as UTF-16
    // units. Every published settings snapshot lives until the process
    // ends, so they are published only when the choice changes.
    static int current = -1;
    // The runtime keeps every snapshot it publishes reachable except the
    // first, default one; holding it here keeps the leak checker quiet.
    static const TFormatSettings* const original = &FormatSettings();
    (void)original;
    const int variant = data[0] & 3;
    if (variant != current) {
        static const Char decimals[] = {u'.', u',', u'.', 0x066B};
        TFormatSettings fs = TFormatSettings::Invariant();
        fs.DecimalSeparator = decimals[variant];
        if (variant & 1) {
            fs.ShortDateFormat = u"dd.MM.yyyy";
            fs.DateSeparator = u'.';
            fs.ThousandSeparator = u' ';
        }
        SetFormatSettings(fs);
        current = variant;
    }
    const String text = TextFrom(data + 1, size - 1, (data[0] & 0x80) != 0);
    const Integer len = (data[0] >> 2) & 7;          // decimal precision 0..7
    const Integer scale = ((data[0] >> 5) & 3) - 1;  // -1..2

    using C = TDataConverters;
    Run(C::InternalStrToInt8, text, 1);
    Run(C::InternalStrToUInt8, text, 1);
    Run(C::InternalStrToInt16, text, 2);
    Run(C::InternalStrToUInt16, text, 2);
    Run(C::InternalStrToInt32, text, 4);
    Run(C::InternalStrToUInt32, text, 4);
    Run(C::InternalStrToInt64, text, 8);
    Run(C::InternalStrToUInt64, text, 8);
    Run(C::InternalStrToSingle, text, 4);
    Run(C::InternalStrToFloat, text, 8);
    Run(C::InternalStrToExtended, text, 10);
    Run([&](const String& s, void* d, bool f) { return C::InternalStrToBCD(s, d, len, scale, f); }, text, 8);
    Run([&](const String& s, void* d, bool f) { return C::InternalStrToFMTBCD(s, d, len, scale, f); }, text,
        sizeof(TBcd));
    Run(C::InternalStrToBool, text, 2);
    Run(C::InternalStrToDate, text, 4);
    Run(C::InternalStrToTime, text, 4);
    Run(C::InternalStrToDateTime, text, 8);
    Run(C::InternalStrToSQLTimeStamp, text, sizeof(TSQLTimeStamp));
    Run(C::InternalStrToGUID, text, 39);

    Int64 v;
    UInt64 u;
    Check(C::InternalStrToNumber(text, v) < ConvertStatusCount);
    Check(C::InternalStrToUNumber(text, u) < ConvertStatusCount);
    return 0;
}
