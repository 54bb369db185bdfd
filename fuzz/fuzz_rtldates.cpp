// Date and time text over arbitrary input: the readers of dates, times and
// date-times, and FormatDateTime with the input as its picture. The Try and
// raising forms agree, a value read writes back as text that reads to the
// same second, and any picture over any value either gives text or raises
// one of the system's exceptions.
#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"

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

struct Settings {
    TFormatSettings fs;
    bool usual = false; // unambiguous enough for the round trip
};

Settings SettingsFrom(std::uint8_t b)
{
    static const char16_t* const shortDates[] = {u"M/d/yyyy", u"dd/MM/yyyy", u"yyyy/MM/dd", u"d/M/yy"};
    static const Char dateSeps[] = {u'/', u'.', u'-', u' '};
    static const Char timeSeps[] = {u':', u'.'};
    Settings s;
    s.fs.ShortDateFormat = shortDates[b & 3];
    s.fs.DateSeparator = dateSeps[(b >> 2) & 3];
    s.fs.TimeSeparator = timeSeps[(b >> 4) & 1];
    s.fs.DecimalSeparator = (b & 0x20) ? u',' : u'.';
    if (b & 0x40) {
        s.fs.TimeAMString = u"";
        s.fs.TimePMString = u"";
        s.fs.ShortTimeFormat = u"hh:nn";
        s.fs.LongTimeFormat = u"hh:nn:ss";
    }
    s.fs.TwoDigitYearCenturyWindow = (b & 0x80) ? 0 : 50;
    s.usual = (b & 3) != 3 && s.fs.DateSeparator != u' ' && s.fs.DateSeparator != s.fs.TimeSeparator;
    return s;
}

Int64 MSecs(TDateTime v) { return TimeStampToMSecs(DateTimeToTimeStamp(v)); }

using TryReader = bool (*)(StringView, TDateTime&, const TFormatSettings&);
using Reader = TDateTime (*)(StringView, const TFormatSettings&);

// Both forms of a reader agree; answers the value when the text is valid.
bool Read(TryReader tryRead, Reader read, const String& s, const TFormatSettings& fs, TDateTime& value)
{
    value = 0;
    const bool ok = tryRead(s, value, fs);
    Check(!ok || std::isfinite(value));
    try {
        const TDateTime v = read(s, fs);
        Check(ok && v == value);
    } catch (const EConvertError&) {
        Check(!ok);
    }
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One settings byte, eight bytes of a value for the picture, the text.
    if (size < 9)
        return 0;
    const Settings set = SettingsFrom(data[0]);
    const TFormatSettings& fs = set.fs;
    double pictureValue;
    std::memcpy(&pictureValue, data + 1, sizeof pictureValue);
    String s;
    for (std::size_t i = 9; i < size; ++i) s += static_cast<Char>(data[i]);

    TDateTime v = 0;
    Read(TryStrToDate, StrToDate, s, fs, v);
    Read(TryStrToTime, StrToTime, s, fs, v);
    if (Read(TryStrToDateTime, StrToDateTime, s, fs, v)) {
        Word y, mo, d, h, mi, sec, ms;
        DecodeDateTime(v, y, mo, d, h, mi, sec, ms);
        Check(y >= 1 && y <= 9999);
        if (set.usual) {
            // The text keeps whole seconds.
            const String text = DateTimeToStr(v, fs);
            TDateTime back = 0;
            Check(TryStrToDateTime(text, back, fs));
            const Int64 diff = MSecs(back) - MSecs(v);
            Check(diff > -1000 && diff < 1000);
        }
    }

    for (TDateTime value : {pictureValue, v}) {
        try {
            (void)FormatDateTime(s, value, fs);
        } catch (const Exception&) {
        }
    }
    return 0;
}
