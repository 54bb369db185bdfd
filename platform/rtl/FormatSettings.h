// Locale-dependent settings for number, currency and date-time text, and
// the process-wide snapshot that conversions use by default.
#pragma once

#include "rtl/RtlTypes.h"

#include <array>

struct TFormatSettings {
    Byte CurrencyFormat = 0;
    Byte NegCurrFormat = 1;
    Char ThousandSeparator = u',';
    Char DecimalSeparator = u'.';
    Byte CurrencyDecimals = 2;
    Char DateSeparator = u'/';
    Char TimeSeparator = u':';
    Char ListSeparator = u',';
    String CurrencyString = u"$";
    String ShortDateFormat = u"M/d/yyyy";
    String LongDateFormat = u"dddd, MMMM d, yyyy";
    String TimeAMString = u"AM";
    String TimePMString = u"PM";
    String ShortTimeFormat = u"h:mm AMPM";
    String LongTimeFormat = u"h:mm:ss AMPM";
    std::array<String, 12> ShortMonthNames{u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                           u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
    std::array<String, 12> LongMonthNames{u"January", u"February", u"March",     u"April",
                                          u"May",     u"June",     u"July",      u"August",
                                          u"September", u"October", u"November", u"December"};
    // Index 0 is Sunday.
    std::array<String, 7> ShortDayNames{u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
    std::array<String, 7> LongDayNames{u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                       u"Thursday", u"Friday", u"Saturday"};
    // Two-digit years fall within this many years before the current year
    // and (100 - window) after it; 0 means "current century".
    Word TwoDigitYearCenturyWindow = 50;

    // The settings of the English (United States) locale, the process default.
    static TFormatSettings Invariant() { return TFormatSettings{}; }
};

// The process-wide settings that conversions without an explicit
// TFormatSettings argument use.
//
// Threads read them without a lock, so they are never changed in place:
// each change publishes a whole new snapshot, and FormatSettings() gives the
// one current at the call. A reader keeps a consistent view for as long as
// it holds the reference, even while another thread publishes a newer one;
// replaced snapshots are kept until the process ends, so the reference
// never dangles. Changes affect conversions that start afterwards.
const TFormatSettings& FormatSettings();

// Publishes a copy of settings as the process-wide snapshot.
void SetFormatSettings(const TFormatSettings& settings);

// Publishes settings for the lifetime of the object and puts back the
// snapshot that was current before. For tests and for start-up code that
// runs before other threads do: a scope on one thread changes what every
// thread sees.
class TFormatSettingsScope {
public:
    explicit TFormatSettingsScope(const TFormatSettings& settings);
    ~TFormatSettingsScope();
    TFormatSettingsScope(const TFormatSettingsScope&) = delete;
    TFormatSettingsScope& operator=(const TFormatSettingsScope&) = delete;

private:
    const TFormatSettings* FPrevious;
};
