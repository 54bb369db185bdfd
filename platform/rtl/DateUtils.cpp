// Calendar arithmetic on TDateTime values and their text: encoding and
// decoding, FormatDateTime and the StrTo* readers. Date text is made on most
// paths that show or convert a value, so the common pictures are compiled
// once per thread and settings snapshot rather than read for each value.
#include "rtl/DateUtils.h"
#include "rtl/AsciiChars.h"

#include "rtl/CharClass.h"
#include "rtl/Exceptions.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

namespace {

constexpr Word kMonthDays[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// Days in one, four, a hundred and four hundred Gregorian years.
constexpr Integer kD1 = 365;
constexpr Integer kD4 = kD1 * 4 + 1;
constexpr Integer kD100 = kD4 * 25 - 1;
constexpr Integer kD400 = kD100 * 4 + 1;

// Before 1899-12-30 the fraction counts away from midnight, so the time is
// subtracted from a negative day number rather than added.
TDateTime ComposeDateTime(double days, double time)
{
    return days < 0 ? days - time : days + time;
}

struct TParts {
    Word Year = 0, Month = 0, Day = 0, DayOfWeek = 0;
    Word Hour = 0, Min = 0, Sec = 0, MSec = 0;
};

// Day number of the time-stamp numbering to calendar date; false (all zero)
// for days before 0001-01-01.
//
// Counted in years that begin on 1 March, so the leap day is the last day
// of its year and a month's first day follows from the day of the year by
// one linear formula instead of a walk through a table of month lengths.
// Date text decodes a day for every value it writes, so this stays free of
// loops and hard-to-predict branches.
bool DecodeDayNumber(Integer dayNumber, Word& year, Word& month, Word& day)
{
    if (dayNumber <= 0) {
        year = month = day = 0;
        return false;
    }
    // Days since 0000-03-01 (day 1 is 0001-01-01, 306 days later). Unsigned
    // 32-bit arithmetic holds every positive Integer plus that offset and
    // divides by constants in the fewest steps.
    const std::uint32_t z = static_cast<std::uint32_t>(dayNumber) + 305;
    const std::uint32_t era = z / kD400;
    const std::uint32_t dayOfEra = z - era * kD400;  // 0 .. 146096
    const std::uint32_t yearOfEra =
        (dayOfEra - dayOfEra / (kD4 - 1) + dayOfEra / kD100 - dayOfEra / (kD400 - 1)) / kD1;
    const std::uint32_t dayOfYear = dayOfEra - (kD1 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);  // from 1 March
    const std::uint32_t monthFromMarch = (5 * dayOfYear + 2) / 153;  // 0 = March .. 11 = February
    const std::uint32_t m = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const std::uint32_t y = era * 400 + yearOfEra + (m <= 2 ? 1 : 0);
    year = static_cast<Word>(y);  // years past 65535 wrap, as they always have
    month = static_cast<Word>(m);
    day = static_cast<Word>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    return true;
}

void DecodeTimeOfDay(Integer msOfDay, Word& hour, Word& min, Word& sec, Word& msec)
{
    assert(msOfDay >= 0);
    // Unsigned: the time of day is never negative, and so the divisions
    // need no sign corrections.
    std::uint32_t ms = static_cast<std::uint32_t>(msOfDay);
    hour = static_cast<Word>(ms / (MSecsPerSec * SecsPerMin * MinsPerHour));
    ms %= MSecsPerSec * SecsPerMin * MinsPerHour;
    min = static_cast<Word>(ms / (MSecsPerSec * SecsPerMin));
    ms %= MSecsPerSec * SecsPerMin;
    sec = static_cast<Word>(ms / MSecsPerSec);
    msec = static_cast<Word>(ms % MSecsPerSec);
}

TParts DecodeStamp(const TTimeStamp& ts)
{
    TParts p;
    if (DecodeDayNumber(ts.Date, p.Year, p.Month, p.Day))
        p.DayOfWeek = static_cast<Word>(ts.Date % 7 + 1);
    DecodeTimeOfDay(ts.Time, p.Hour, p.Min, p.Sec, p.MSec);
    return p;
}

TParts DecodeAll(TDateTime dt) { return DecodeStamp(DateTimeToTimeStamp(dt)); }

struct tm LocalNow(Word& msec)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local{};
    time_t secs = now.tv_sec;
    localtime_r(&secs, &local);
    msec = static_cast<Word>(now.tv_nsec / 1000000);
    return local;
}

Integer CurrentYear()
{
    Word ms = 0;
    return LocalNow(ms).tm_year + 1900;
}

// ---- formatting -------------------------------------------------------


bool StartsWithNoCase(StringView s, std::size_t pos, std::u16string_view word)
{
    if (s.size() - pos < word.size())
        return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (AsciiUpper(s[pos + k]) != AsciiUpper(word[k]))
            return false;
    return true;
}

void AppendNumber(String& out, unsigned value, int minDigits)
{
    Char buf[16];
    int n = 0;
    do {
        buf[n++] = static_cast<Char>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int k = n; k < minDigits; ++k)
        out += u'0';
    while (n > 0)
        out += buf[--n];
}

bool HasTime(const TParts& p)
{
    return p.Hour != 0 || p.Min != 0 || p.Sec != 0 || p.MSec != 0;
}

template <std::size_t N>
const String& NameOf(const std::array<String, N>& names, Word oneBased)
{
    // Never destroyed: date text may still be made while the process exits.
    static const String& empty = *new String;
    return (oneBased >= 1 && oneBased <= N) ? names[oneBased - 1] : empty;
}

std::size_t RunLength(StringView fmt, std::size_t pos)
{
    std::size_t end = pos + 1;
    while (end < fmt.size() && fmt[end] == fmt[pos])
        ++end;
    return end - pos;
}

// An hour is on the 12-hour clock when the next letter a (outside
// quotes) before another hour starts an am/pm token.
bool AmPmFollows(StringView fmt, std::size_t pos)
{
    Char quote = 0;
    for (; pos < fmt.size(); ++pos) {
        Char c = fmt[pos];
        if (quote) {
            if (c == quote)
                quote = 0;
            continue;
        }
        if (c == u'\'' || c == u'"') {
            quote = c;
        } else if (c == u'a' || c == u'A') {
            return StartsWithNoCase(fmt, pos, u"am/pm") || StartsWithNoCase(fmt, pos, u"a/p") ||
                   StartsWithNoCase(fmt, pos, u"ampm");
        } else if (c == u'h' || c == u'H') {
            return false;
        }
    }
    return false;
}

class TDateTimeFormatter {
public:
    TDateTimeFormatter(const TParts& parts, const TFormatSettings& fs) : p_(parts), fs_(fs) {}

    void Append(StringView fmt)
    {
        // Formats that name one another (a short date format holding "c",
        // say) would recurse for ever; two levels cover every real use.
        if (level_ >= 2)
            return;
        ++level_;
        AppendLevel(fmt);
        --level_;
    }

    const String& Result() const { return out_; }

private:

    void AppendLevel(StringView fmt)
    {
        Char lastToken = u' ';
        bool use12Hour = false;
        std::size_t i = 0;
        while (i < fmt.size()) {
            Char c = fmt[i];
            Char token = AsciiUpper(c);
            if (IsAsciiLetter(c)) {
                if (token == u'M' && lastToken == u'H')
                    token = u'N';
                lastToken = token;
            }
            switch (token) {
            case u'Y': {
                std::size_t count = RunLength(fmt, i);
                i += count;
                if (count <= 2)
                    AppendNumber(out_, p_.Year % 100u, 2);
                else
                    AppendNumber(out_, p_.Year, 4);
                break;
            }
            case u'M': {
                std::size_t count = RunLength(fmt, i);
                i += count;
                if (count <= 2)
                    AppendNumber(out_, p_.Month, static_cast<int>(count));
                else if (count == 3)
                    out_ += NameOf(fs_.ShortMonthNames, p_.Month);
                else
                    out_ += NameOf(fs_.LongMonthNames, p_.Month);
                break;
            }
            case u'D': {
                std::size_t count = RunLength(fmt, i);
                i += count;
                switch (count) {
                case 1:
                case 2: AppendNumber(out_, p_.Day, static_cast<int>(count)); break;
                case 3: out_ += NameOf(fs_.ShortDayNames, p_.DayOfWeek); break;
                case 4: out_ += NameOf(fs_.LongDayNames, p_.DayOfWeek); break;
                case 5: Append(fs_.ShortDateFormat); break;
                default: Append(fs_.LongDateFormat); break;
                }
                break;
            }
            case u'H': {
                std::size_t count = RunLength(fmt, i);
                i += count;
                if (AmPmFollows(fmt, i))
                    use12Hour = true;
                unsigned h = p_.Hour;
                if (use12Hour) {
                    if (h == 0)
                        h = 12;
                    else if (h > 12)
                        h -= 12;
                }
                AppendNumber(out_, h, count > 2 ? 2 : static_cast<int>(count));
                break;
            }
            case u'N': {
                std::size_t count = RunLength(fmt, i);
                i += count;
                AppendNumber(out_, p_.Min, count > 2 ? 2 : static_cast<int>(count));
                break;
            }
            case u'S': {
                std::size_t count = RunLength(fmt, i);
                i += count;
                AppendNumber(out_, p_.Sec, count > 2 ? 2 : static_cast<int>(count));
                break;
            }
            case u'Z': {
                std::size_t count = RunLength(fmt, i);
                i += count;
                AppendNumber(out_, p_.MSec, count > 3 ? 3 : static_cast<int>(count));
                break;
            }
            case u'T': {
                std::size_t count = RunLength(fmt, i);
                i += count;
                Append(count == 1 ? fs_.ShortTimeFormat : fs_.LongTimeFormat);
                break;
            }
            case u'C': {
                i += RunLength(fmt, i);
                Append(fs_.ShortDateFormat);
                if (HasTime(p_)) {
                    out_ += u' ';
                    Append(fs_.LongTimeFormat);
                }
                break;
            }
            case u'A': {
                bool pm = p_.Hour >= 12;
                if (StartsWithNoCase(fmt, i, u"am/pm")) {
                    out_ += fmt.substr(pm ? i + 3 : i, 2);
                    i += 5;
                } else if (StartsWithNoCase(fmt, i, u"a/p")) {
                    out_ += fmt[pm ? i + 2 : i];
                    i += 3;
                } else if (StartsWithNoCase(fmt, i, u"ampm")) {
                    out_ += pm ? fs_.TimePMString : fs_.TimeAMString;
                    i += 4;
                } else {
                    out_ += c;
                    ++i;
                }
                break;
            }
            case u'/':
                out_ += fs_.DateSeparator;
                ++i;
                break;
            case u':':
                out_ += fs_.TimeSeparator;
                ++i;
                break;
            case u'\'':
            case u'"': {
                std::size_t close = fmt.find(c, i + 1);
                if (close == StringView::npos)
                    close = fmt.size();
                out_ += fmt.substr(i + 1, close - i - 1);
                i = close < fmt.size() ? close + 1 : close;
                break;
            }
            default:
                out_ += c;
                ++i;
                break;
            }
        }
    }

    const TParts& p_;
    const TFormatSettings& fs_;
    String out_;
    int level_ = 0;
};

// ---- compiled pictures ------------------------------------------------
//
// Nearly all date text is made from a few pictures ("c", "ddddd", "tt", a
// field's display format) under the process-wide settings, and reading the
// picture again for every value costs several times the formatting itself.
// So a picture is read once, with the nested formats of the settings
// spliced in, into a list of steps that is replayed for each value.
//
// The settings snapshot is part of the key: snapshots are immutable and
// never freed, so their address names their contents for the life of the
// process. Any other TFormatSettings may change or reuse its address, and
// so goes through the interpreter above, as do pictures too large for a
// cache entry; the two paths give the same text.

enum class TStep : Byte {
    Text,
    Year2,
    Year4,
    Month,
    Day,
    Hour,
    Hour12,
    Min,
    Sec,
    MSec,
    ShortMonthName,
    LongMonthName,
    ShortDayName,
    LongDayName,
    AmPm,
    SkipAtMidnight,
};

// A step writes its literal text, then its field. Carrying the text that
// precedes a field in the field's own step halves the number of steps of a
// typical picture, and with it the dispatching.
struct TPictureStep {
    TStep Kind = TStep::Text;
    Byte Width = 0;       // the minimum number of digits
    Word TextStart = 0;   // literal text in the pool
    Word TextLength = 0;
    Word Start = 0;   // AmPm: offset of its texts in the pool; SkipAtMidnight: steps to skip
    Word Length = 0;  // AmPm: chars of the morning text
    Word Extra = 0;   // AmPm: chars of the afternoon text, which follows the morning one
};

// Sized so that the settings' own formats, with their nesting, fit with
// room to spare; a picture that does not fit is interpreted instead.
constexpr std::size_t kMaxPicture = 64;
constexpr std::size_t kMaxSteps = 48;
constexpr std::size_t kMaxPool = 128;
constexpr std::size_t kCachedPictures = 8;
// The widest number a step writes: a year, up to 65535.
constexpr std::size_t kMaxDigits = 5;

struct TCompiledPicture {
    const TFormatSettings* Settings = nullptr;  // nullptr: an unused entry
    bool Fits = false;
    bool Ascii = true;  // every text the picture makes is ASCII: it may be written as bytes
    Word PictureLength = 0;
    Word StepCount = 0;
    Word PoolLength = 0;
    std::size_t MaxLength = 0;  // no text of the picture is longer
    Char Picture[kMaxPicture]{};
    TPictureStep Steps[kMaxSteps]{};
    Char Pool[kMaxPool]{};  // literal text and am/pm strings the steps point into
};

class TPictureCompiler {
public:
    TPictureCompiler(TCompiledPicture& out, const TFormatSettings& fs) : FOut(out), FSettings(fs) {}

    // False when the steps or their text outgrow the entry.
    bool Compile(StringView picture)
    {
        FOut.StepCount = 0;
        FOut.PoolLength = 0;
        FOut.MaxLength = 0;
        FOut.Ascii = true;
        Nested(picture, 0);
        return FFits;
    }

private:
    // Mirrors TDateTimeFormatter::Append: two levels of formats, no more.
    void Nested(StringView fmt, int depth)
    {
        if (depth >= 2)
            return;
        Level(fmt, depth + 1);
    }

    // Whether a step can still grow: a text-only step that is not closed
    // off by a section skipped at midnight may take more text, or a field.
    bool Open(const TPictureStep& step) const
    {
        return step.Kind == TStep::Text && static_cast<std::size_t>(&step - FOut.Steps) >= FMergeFloor;
    }

    TPictureStep* Add(TStep kind)
    {
        if (kind != TStep::Text && FOut.StepCount > 0 && Open(FOut.Steps[FOut.StepCount - 1])) {
            TPictureStep& last = FOut.Steps[FOut.StepCount - 1];
            last.Kind = kind;
            return &last;
        }
        if (FOut.StepCount >= kMaxSteps) {
            FFits = false;
            return nullptr;
        }
        TPictureStep& step = FOut.Steps[FOut.StepCount++];
        step = TPictureStep{};
        step.Kind = kind;
        return &step;
    }

    void NoteAscii(StringView text)
    {
        for (Char c : text)
            if (c >= 0x80)
                FOut.Ascii = false;
    }

    // Copies text into the pool; false (and no fit) when it is full.
    bool Pool(StringView text, Word& start)
    {
        if (kMaxPool - FOut.PoolLength < text.size()) {
            FFits = false;
            return false;
        }
        start = FOut.PoolLength;
        NoteAscii(text);
        std::copy(text.begin(), text.end(), FOut.Pool + FOut.PoolLength);
        FOut.PoolLength = static_cast<Word>(FOut.PoolLength + text.size());
        return true;
    }

    void Text(StringView text)
    {
        if (text.empty())
            return;
        Word start = 0;
        if (!Pool(text, start))
            return;
        FOut.MaxLength += text.size();
        // Runs of literal text become one step, unless the previous one
        // belongs to a section that is skipped at midnight.
        if (FOut.StepCount > 0) {
            TPictureStep& last = FOut.Steps[FOut.StepCount - 1];
            if (Open(last) && last.TextStart + last.TextLength == start) {
                last.TextLength = static_cast<Word>(last.TextLength + text.size());
                return;
            }
        }
        if (TPictureStep* step = Add(TStep::Text)) {
            step->TextStart = start;
            step->TextLength = static_cast<Word>(text.size());
        }
    }

    void Number(TStep kind, std::size_t width)
    {
        if (TPictureStep* step = Add(kind)) {
            step->Width = static_cast<Byte>(width);
            FOut.MaxLength += kMaxDigits;
        }
    }

    template <std::size_t N>
    void Name(TStep kind, const std::array<String, N>& names)
    {
        if (Add(kind)) {
            std::size_t longest = 0;
            for (const String& name : names) {
                longest = std::max(longest, name.size());
                NoteAscii(name);
            }
            FOut.MaxLength += longest;
        }
    }

    void AmPm(StringView am, StringView pm)
    {
        Word amStart = 0, pmStart = 0;
        if (!Pool(am, amStart) || !Pool(pm, pmStart))
            return;
        if (TPictureStep* step = Add(TStep::AmPm)) {
            step->Start = amStart;
            step->Length = static_cast<Word>(am.size());
            step->Extra = static_cast<Word>(pm.size());
            FOut.MaxLength += std::max(am.size(), pm.size());
        }
    }

    // The same reading as TDateTimeFormatter::AppendLevel, emitting steps
    // where that writes text.
    void Level(StringView fmt, int depth)
    {
        Char lastToken = u' ';
        bool use12Hour = false;
        std::size_t i = 0;
        while (i < fmt.size() && FFits) {
            Char c = fmt[i];
            Char token = AsciiUpper(c);
            if (IsAsciiLetter(c)) {
                if (token == u'M' && lastToken == u'H')
                    token = u'N';
                lastToken = token;
            }
            switch (token) {
            case u'Y': {
                std::size_t count = RunLength(fmt, i);
                i += count;
                Number(count <= 2 ? TStep::Year2 : TStep::Year4, count <= 2 ? 2 : 4);
                break;
            }
            case u'M': {
                std::size_t count = RunLength(fmt, i);
                i += count;
                if (count <= 2)
                    Number(TStep::Month, count);
                else if (count == 3)
                    Name(TStep::ShortMonthName, FSettings.ShortMonthNames);
                else
                    Name(TStep::LongMonthName, FSettings.LongMonthNames);
                break;
            }
            case u'D': {
                std::size_t count = RunLength(fmt, i);
                i += count;
                switch (count) {
                case 1:
                case 2: Number(TStep::Day, count); break;
                case 3: Name(TStep::ShortDayName, FSettings.ShortDayNames); break;
                case 4: Name(TStep::LongDayName, FSettings.LongDayNames); break;
                case 5: Nested(FSettings.ShortDateFormat, depth); break;
                default: Nested(FSettings.LongDateFormat, depth); break;
                }
                break;
            }
            case u'H': {
                std::size_t count = RunLength(fmt, i);
                i += count;
                if (AmPmFollows(fmt, i))
                    use12Hour = true;
                Number(use12Hour ? TStep::Hour12 : TStep::Hour, std::min<std::size_t>(count, 2));
                break;
            }
            case u'N': {
                std::size_t count = RunLength(fmt, i);
                i += count;
                Number(TStep::Min, std::min<std::size_t>(count, 2));
                break;
            }
            case u'S': {
                std::size_t count = RunLength(fmt, i);
                i += count;
                Number(TStep::Sec, std::min<std::size_t>(count, 2));
                break;
            }
            case u'Z': {
                std::size_t count = RunLength(fmt, i);
                i += count;
                Number(TStep::MSec, std::min<std::size_t>(count, 3));
                break;
            }
            case u'T': {
                std::size_t count = RunLength(fmt, i);
                i += count;
                Nested(count == 1 ? FSettings.ShortTimeFormat : FSettings.LongTimeFormat, depth);
                break;
            }
            case u'C': {
                i += RunLength(fmt, i);
                Nested(FSettings.ShortDateFormat, depth);
                TPictureStep* step = Add(TStep::SkipAtMidnight);
                if (step == nullptr)
                    break;
                const std::size_t skip = static_cast<std::size_t>(step - FOut.Steps);
                FMergeFloor = FOut.StepCount;
                Text(u" ");
                Nested(FSettings.LongTimeFormat, depth);
                FOut.Steps[skip].Start = static_cast<Word>(FOut.StepCount - skip - 1);
                FMergeFloor = FOut.StepCount;
                break;
            }
            case u'A': {
                if (StartsWithNoCase(fmt, i, u"am/pm")) {
                    AmPm(fmt.substr(i, 2), fmt.substr(i + 3, 2));
                    i += 5;
                } else if (StartsWithNoCase(fmt, i, u"a/p")) {
                    AmPm(fmt.substr(i, 1), fmt.substr(i + 2, 1));
                    i += 3;
                } else if (StartsWithNoCase(fmt, i, u"ampm")) {
                    AmPm(FSettings.TimeAMString, FSettings.TimePMString);
                    i += 4;
                } else {
                    Text(fmt.substr(i, 1));
                    ++i;
                }
                break;
            }
            case u'/':
                Text(StringView(&FSettings.DateSeparator, 1));
                ++i;
                break;
            case u':':
                Text(StringView(&FSettings.TimeSeparator, 1));
                ++i;
                break;
            case u'\'':
            case u'"': {
                std::size_t close = fmt.find(c, i + 1);
                if (close == StringView::npos)
                    close = fmt.size();
                Text(fmt.substr(i + 1, close - i - 1));
                i = close < fmt.size() ? close + 1 : close;
                break;
            }
            default:
                Text(fmt.substr(i, 1));
                ++i;
                break;
            }
        }
    }

    TCompiledPicture& FOut;
    const TFormatSettings& FSettings;
    bool FFits = true;
    // Steps below this index are closed to more text and fields: they end a
    // section that is skipped at midnight, or precede one.
    std::size_t FMergeFloor = 0;
};

// Out of line: rare (years, milliseconds, widths past two), and kept out of
// PutNumber so that it stays small enough to inline into the step loop.
template <class CharT>
__attribute__((noinline)) CharT* PutLongNumber(CharT* out, unsigned value, unsigned minDigits)
{
    Char buf[10];
    unsigned n = 0;
    do {
        buf[n++] = static_cast<Char>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (; n < minDigits; --minDigits)
        *out++ = '0';
    while (n > 0)
        *out++ = static_cast<CharT>(buf[--n]);
    return out;
}

// "00" to "99".
constexpr std::array<char, 200> kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (unsigned k = 0; k < 100; ++k) {
        pairs[2 * k] = static_cast<char>('0' + k / 10);
        pairs[2 * k + 1] = static_cast<char>('0' + k % 10);
    }
    return pairs;
}();

// Nearly every number is a one- or two-digit field. Whether a month, day or
// hour has one digit or two follows no pattern a branch predictor could
// learn, so two characters are always stored, from the value's pair or
// from one past its leading zero, and the end moves by one or two: the
// second store of a one-digit number lands on room the field was given
// (kMaxDigits), to be overwritten by what follows or left past the end.
template <class CharT>
inline CharT* PutNumber(CharT* out, unsigned value, unsigned minDigits)
{
    if (value >= 100 || minDigits > 2)
        return PutLongNumber(out, value, minDigits);
    const unsigned skip = static_cast<unsigned>(value < 10) & static_cast<unsigned>(minDigits < 2);
    const char* digits = kDigitPairs.data() + 2 * value + skip;  // index 19 at most
    out[0] = static_cast<CharT>(digits[0]);
    out[1] = static_cast<CharT>(digits[1]);
    return out + 2 - skip;
}

// Literal runs are a few characters long, shorter than a call to memmove
// pays for. Bytes are written only for a picture whose texts are ASCII.
template <class CharT>
CharT* PutText(CharT* out, const Char* text, std::size_t length)
{
    for (std::size_t k = 0; k < length; ++k)
        *out++ = static_cast<CharT>(text[k]);
    return out;
}

template <class CharT, std::size_t N>
CharT* PutName(CharT* out, const std::array<String, N>& names, Word oneBased)
{
    const String& name = NameOf(names, oneBased);
    return PutText(out, name.data(), name.size());
}

// Writes the picture's text from out on, without growth checks: the caller
// gives room for pic.MaxLength characters. Answers the end of the text.
// Bytes (CharT char) only for an ASCII picture.
template <class CharT>
CharT* WritePicture(const TCompiledPicture& pic, const TParts& p, CharT* out)
{
    assert(pic.Fits && pic.Settings != nullptr);
    assert(sizeof(CharT) == sizeof(Char) || pic.Ascii);
    const TFormatSettings& fs = *pic.Settings;
    for (std::size_t k = 0; k < pic.StepCount; ++k) {
        const TPictureStep& step = pic.Steps[k];
        out = PutText(out, pic.Pool + step.TextStart, step.TextLength);
        switch (step.Kind) {
        case TStep::Text: break;
        case TStep::Year2: out = PutNumber(out, p.Year % 100u, 2); break;
        case TStep::Year4:
            if (p.Year < 10000) {  // every year that can be encoded
                out = PutNumber(out, p.Year / 100u, 2);
                out = PutNumber(out, p.Year % 100u, 2);
            } else {
                out = PutLongNumber(out, p.Year, 4);
            }
            break;
        case TStep::Month: out = PutNumber(out, p.Month, step.Width); break;
        case TStep::Day: out = PutNumber(out, p.Day, step.Width); break;
        case TStep::Hour: out = PutNumber(out, p.Hour, step.Width); break;
        case TStep::Hour12: {
            // 0 is 12 and past 12 less 12, as TDateTimeFormatter has it;
            // computed rather than branched on, as morning and afternoon
            // come in no order.
            const unsigned h = p.Hour;
            out = PutNumber(out, h + (h == 0 ? 12u : 0u) - (h > 12 ? 12u : 0u), step.Width);
            break;
        }
        case TStep::Min: out = PutNumber(out, p.Min, step.Width); break;
        case TStep::Sec: out = PutNumber(out, p.Sec, step.Width); break;
        case TStep::MSec: out = PutNumber(out, p.MSec, step.Width); break;
        case TStep::ShortMonthName: out = PutName(out, fs.ShortMonthNames, p.Month); break;
        case TStep::LongMonthName: out = PutName(out, fs.LongMonthNames, p.Month); break;
        case TStep::ShortDayName: out = PutName(out, fs.ShortDayNames, p.DayOfWeek); break;
        case TStep::LongDayName: out = PutName(out, fs.LongDayNames, p.DayOfWeek); break;
        case TStep::AmPm: {
            const bool pm = p.Hour >= 12;
            out = PutText(out, pic.Pool + step.Start + (pm ? step.Length : 0), pm ? step.Extra : step.Length);
            break;
        }
        case TStep::SkipAtMidnight:
            if (!HasTime(p))
                k += step.Start;
            break;
        }
    }
    return out;
}

String RunPicture(const TCompiledPicture& pic, const TParts& p)
{
    // Written into room for the longest text the picture can make: on the
    // stack when that is small, so the result is one allocation of the
    // right size (none for a short text).
    constexpr std::size_t kStackText = 128;
    Char stackText[kStackText];
    String heapText;
    Char* begin = stackText;
    if (pic.MaxLength > kStackText) {
        heapText.resize(pic.MaxLength);
        begin = heapText.data();
    }
    const Char* out = WritePicture(pic, p, begin);
    const auto length = static_cast<std::size_t>(out - begin);
    assert(length <= pic.MaxLength);
    if (begin != stackText) {
        heapText.resize(length);
        return heapText;
    }
    return String(stackText, length);
}

// Each thread keeps its own few entries, so lookups take no lock. The
// cache is plain data: it needs no constructor run and none at thread or
// process exit, when a logger may still be writing dates.
struct TPictureCache {
    TCompiledPicture Entries[kCachedPictures];
    std::size_t Last = 0;  // the entry hit most recently
    std::size_t Next = 0;  // the entry replaced next, round robin
};

constinit thread_local TPictureCache tPictureCache;

bool Holds(const TCompiledPicture& pic, StringView picture, const TFormatSettings& fs)
{
    return pic.Settings == &fs && StringView(pic.Picture, pic.PictureLength) == picture;
}

// The compiled form of picture under the snapshot fs, or nullptr when the
// picture has to be interpreted.
const TCompiledPicture* CompiledPicture(StringView picture, const TFormatSettings& fs)
{
    if (picture.size() > kMaxPicture)
        return nullptr;
    TPictureCache& cache = tPictureCache;
    const TCompiledPicture* found = nullptr;
    if (Holds(cache.Entries[cache.Last], picture, fs)) {
        found = &cache.Entries[cache.Last];
    } else {
        for (std::size_t k = 0; k < kCachedPictures; ++k) {
            if (Holds(cache.Entries[k], picture, fs)) {
                cache.Last = k;
                found = &cache.Entries[k];
                break;
            }
        }
    }
    if (found == nullptr) {
        const std::size_t k = cache.Next;
        cache.Next = (k + 1) % kCachedPictures;
        TCompiledPicture& entry = cache.Entries[k];
        entry.Settings = nullptr;  // not usable until compiled
        entry.Fits = TPictureCompiler(entry, fs).Compile(picture);
        std::copy(picture.begin(), picture.end(), entry.Picture);
        entry.PictureLength = static_cast<Word>(picture.size());
        entry.Settings = &fs;
        cache.Last = k;
        found = &entry;
    }
    // A picture that outgrows an entry stays cached as such, so it is not
    // compiled again on every call.
    return found->Fits ? found : nullptr;
}

// ---- parsing ----------------------------------------------------------

enum class TDateOrder { MDY, DMY, YMD };

TDateOrder GetDateOrder(StringView shortDateFormat)
{
    for (Char c : shortDateFormat) {
        switch (AsciiUpper(c)) {
        case u'Y': return TDateOrder::YMD;
        case u'M': return TDateOrder::MDY;
        case u'D': return TDateOrder::DMY;
        default: break;
        }
    }
    return TDateOrder::MDY;
}

class TScanner {
public:
    explicit TScanner(StringView s) : s_(s) {}

    bool AtEnd() const { return pos_ >= s_.size(); }
    std::size_t Pos() const { return pos_; }
    void SetPos(std::size_t pos) { pos_ = pos; }

    // Returns whether any blank was skipped.
    bool SkipBlanks()
    {
        std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] == u' ')
            ++pos_;
        return pos_ != start;
    }

    // Reads every decimal digit there is. A number too large for any field
    // reads as 65535, which every field then refuses; stopping after a few
    // digits instead would leave the rest to be taken as a time of day
    // ("1/1/10000" as 1000-01-01 at midnight).
    bool Number(Word& value, int& digits)
    {
        SkipBlanks();
        std::size_t start = pos_;
        unsigned n = 0;
        while (pos_ < s_.size() && s_[pos_] >= u'0' && s_[pos_] <= u'9') {
            n = std::min(n * 10 + (s_[pos_] - u'0'), 65535u);
            ++pos_;
        }
        if (pos_ == start)
            return false;
        value = static_cast<Word>(n);
        digits = static_cast<int>(pos_ - start);
        return true;
    }

    // A decimal fraction of a second as milliseconds; digits past the third
    // are read and dropped.
    bool Fraction(Word& msec)
    {
        std::size_t start = pos_;
        unsigned n = 0;
        unsigned scale = 100;
        while (pos_ < s_.size() && s_[pos_] >= u'0' && s_[pos_] <= u'9') {
            n += (s_[pos_] - u'0') * scale;
            scale /= 10;
            ++pos_;
        }
        msec = static_cast<Word>(n);
        return pos_ != start;
    }

    bool Char_(Char ch)
    {
        bool skipped = SkipBlanks();
        if (ch == u' ')
            return skipped;
        if (pos_ < s_.size() && s_[pos_] == ch) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool Word_(StringView word)
    {
        SkipBlanks();
        if (word.empty() || s_.size() - pos_ < word.size())
            return false;
        for (std::size_t k = 0; k < word.size(); ++k)
            if (CharUpper(s_[pos_ + k]) != CharUpper(word[k]))
                return false;
        pos_ += word.size();
        return true;
    }

private:
    StringView s_;
    std::size_t pos_ = 0;
};

bool ScanDate(TScanner& sc, TDateTime& value, const TFormatSettings& fs)
{
    Word n1 = 0, n2 = 0, n3 = 0;
    int l1 = 0, l2 = 0, l3 = 0;
    if (!(sc.Number(n1, l1) && sc.Char_(fs.DateSeparator) && sc.Number(n2, l2)))
        return false;
    TDateOrder order = GetDateOrder(fs.ShortDateFormat);
    Integer y = 0;
    Word m = 0, d = 0;
    if (sc.Char_(fs.DateSeparator)) {
        if (!sc.Number(n3, l3))
            return false;
        int yearLen = 0;
        switch (order) {
        case TDateOrder::MDY: y = n3; yearLen = l3; m = n1; d = n2; break;
        case TDateOrder::DMY: y = n3; yearLen = l3; m = n2; d = n1; break;
        case TDateOrder::YMD: y = n1; yearLen = l1; m = n2; d = n3; break;
        }
        if (yearLen <= 2) {
            Integer windowStart = CurrentYear() - fs.TwoDigitYearCenturyWindow;
            y += windowStart / 100 * 100;
            if (fs.TwoDigitYearCenturyWindow > 0 && y < windowStart)
                y += 100;
        }
    } else {
        y = CurrentYear();
        if (order == TDateOrder::DMY) {
            d = n1;
            m = n2;
        } else {
            m = n1;
            d = n2;
        }
    }
    sc.SkipBlanks();
    if (y < 1 || y > 9999)
        return false;
    return TryEncodeDate(static_cast<Word>(y), m, d, value);
}

// 0 for a morning string, 12 for an afternoon one, -1 for neither.
int ScanAmPm(TScanner& sc, const TFormatSettings& fs)
{
    if (sc.Word_(fs.TimeAMString) || sc.Word_(u"AM"))
        return 0;
    if (sc.Word_(fs.TimePMString) || sc.Word_(u"PM"))
        return 12;
    return -1;
}

bool ScanTime(TScanner& sc, TDateTime& value, const TFormatSettings& fs)
{
    int baseHour = ScanAmPm(sc, fs);
    Word hour = 0, min = 0, sec = 0, msec = 0;
    int digits = 0;
    if (!sc.Number(hour, digits))
        return false;
    if (sc.Char_(fs.TimeSeparator)) {
        if (!sc.Number(min, digits))
            return false;
        if (sc.Char_(fs.TimeSeparator)) {
            if (!sc.Number(sec, digits))
                return false;
            if (sc.Char_(fs.DecimalSeparator) && !sc.Fraction(msec))
                return false;
        }
    }
    if (baseHour < 0)
        baseHour = ScanAmPm(sc, fs);
    if (baseHour >= 0) {
        if (hour == 0 || hour > 12)
            return false;
        if (hour == 12)
            hour = 0;
        hour = static_cast<Word>(hour + baseHour);
    }
    sc.SkipBlanks();
    return TryEncodeTime(hour, min, sec, msec, value);
}

}  // namespace

bool IsLeapYear(Word Year)
{
    return Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0);
}

Word DaysInAMonth(Word AYear, Word AMonth)
{
    if (AMonth < 1 || AMonth > 12)
        throw EArgumentOutOfRangeException(u"Argument out of range");
    return kMonthDays[IsLeapYear(AYear) ? 1 : 0][AMonth - 1];
}

bool TryEncodeDate(Word Year, Word Month, Word Day, TDateTime& Date)
{
    if (Year < 1 || Year > 9999 || Month < 1 || Month > 12)
        return false;
    const Word* table = kMonthDays[IsLeapYear(Year) ? 1 : 0];
    if (Day < 1 || Day > table[Month - 1])
        return false;
    Integer dayOfYear = Day;
    for (Integer m = 0; m < Month - 1; ++m)
        dayOfYear += table[m];
    Integer i = Year - 1;
    Date = static_cast<TDateTime>(i * 365 + i / 4 - i / 100 + i / 400 + dayOfYear - DateDelta);
    return true;
}

TDateTime EncodeDate(Word Year, Word Month, Word Day)
{
    TDateTime result = 0;
    if (!TryEncodeDate(Year, Month, Day, result))
        throw EConvertError(u"Invalid argument to date encode");
    return result;
}

void DecodeDate(TDateTime DateTime, Word& Year, Word& Month, Word& Day)
{
    DecodeDayNumber(DateTimeToTimeStamp(DateTime).Date, Year, Month, Day);
}

bool TryEncodeTime(Word Hour, Word Min, Word Sec, Word MSec, TDateTime& Time)
{
    if (Hour >= HoursPerDay || Min >= MinsPerHour || Sec >= SecsPerMin || MSec >= MSecsPerSec)
        return false;
    Integer ms = ((Hour * MinsPerHour + Min) * SecsPerMin + Sec) * MSecsPerSec + MSec;
    Time = static_cast<double>(ms) / MSecsPerDay;
    return true;
}

TDateTime EncodeTime(Word Hour, Word Min, Word Sec, Word MSec)
{
    TDateTime result = 0;
    if (!TryEncodeTime(Hour, Min, Sec, MSec, result))
        throw EConvertError(u"Invalid argument to time encode");
    return result;
}

void DecodeTime(TDateTime DateTime, Word& Hour, Word& Min, Word& Sec, Word& MSec)
{
    DecodeTimeOfDay(DateTimeToTimeStamp(DateTime).Time, Hour, Min, Sec, MSec);
}

bool TryEncodeDateTime(Word Year, Word Month, Word Day, Word Hour, Word Min, Word Sec, Word MSec,
                       TDateTime& Value)
{
    TDateTime date = 0, time = 0;
    if (!TryEncodeDate(Year, Month, Day, date) || !TryEncodeTime(Hour, Min, Sec, MSec, time))
        return false;
    Value = ComposeDateTime(date, time);
    return true;
}

TDateTime EncodeDateTime(Word Year, Word Month, Word Day, Word Hour, Word Min, Word Sec, Word MSec)
{
    return ComposeDateTime(EncodeDate(Year, Month, Day), EncodeTime(Hour, Min, Sec, MSec));
}

void DecodeDateTime(TDateTime DateTime, Word& Year, Word& Month, Word& Day, Word& Hour, Word& Min,
                    Word& Sec, Word& MSec)
{
    TTimeStamp ts = DateTimeToTimeStamp(DateTime);
    DecodeDayNumber(ts.Date, Year, Month, Day);
    DecodeTimeOfDay(ts.Time, Hour, Min, Sec, MSec);
}

Word DayOfWeek(TDateTime DateTime)
{
    // Day 1 of the time-stamp numbering, 0001-01-01, is a Monday.
    Integer days = DateTimeToTimeStamp(DateTime).Date;
    Integer r = days % 7;
    if (r < 0)
        r += 7;
    return static_cast<Word>(r + 1);
}

TDateTime Now()
{
    Word ms = 0;
    struct tm t = LocalNow(ms);
    return ComposeDateTime(EncodeDate(static_cast<Word>(t.tm_year + 1900), static_cast<Word>(t.tm_mon + 1),
                                      static_cast<Word>(t.tm_mday)),
                           EncodeTime(static_cast<Word>(t.tm_hour), static_cast<Word>(t.tm_min),
                                      // a leap second shows as :60; hold it at :59
                                      static_cast<Word>(t.tm_sec > 59 ? 59 : t.tm_sec), ms));
}

TDateTime Date()
{
    return DateOf(Now());
}

TDateTime Time()
{
    return TimeOf(Now());
}

TDateTime DateOf(TDateTime DateTime)
{
    return std::trunc(DateTime);
}

TDateTime TimeOf(TDateTime DateTime)
{
    return std::fabs(DateTime - std::trunc(DateTime));
}

TDateTime IncMonth(TDateTime DateTime, Integer NumberOfMonths)
{
    Word year = 0, month = 0, day = 0;
    DecodeDate(DateTime, year, month, day);
    if (year == 0)
        throw EConvertError(u"Invalid argument to date encode");
    Int64 months = static_cast<Int64>(year) * 12 + (month - 1) + NumberOfMonths;
    Int64 newYear = months >= 0 ? months / 12 : -1;
    if (newYear < 1 || newYear > 9999)
        throw EConvertError(u"Invalid argument to date encode");
    Word newMonth = static_cast<Word>(months % 12 + 1);
    Word maxDay = DaysInAMonth(static_cast<Word>(newYear), newMonth);
    TDateTime date = EncodeDate(static_cast<Word>(newYear), newMonth, day > maxDay ? maxDay : day);
    return ComposeDateTime(date, TimeOf(DateTime));
}

Int64 MinutesBetween(TDateTime ANow, TDateTime AThen)
{
    Int64 a = TimeStampToMSecs(DateTimeToTimeStamp(ANow));
    Int64 b = TimeStampToMSecs(DateTimeToTimeStamp(AThen));
    return (a > b ? a - b : b - a) / (static_cast<Int64>(MSecsPerSec) * SecsPerMin);
}

TTimeStamp DateTimeToTimeStamp(TDateTime DateTime)
{
    double ms = std::nearbyint(DateTime * MSecsPerDay);
    // Beyond this the day number no longer fits the time stamp.
    constexpr double kLimit = static_cast<double>(std::numeric_limits<Integer>::max() - DateDelta) * MSecsPerDay;
    if (!std::isfinite(ms) || std::fabs(ms) > kLimit)
        throw EInvalidOp(u"Invalid floating point operation");
    Int64 total = static_cast<Int64>(ms);
    TTimeStamp ts;
    ts.Date = static_cast<Integer>(DateDelta + total / MSecsPerDay);
    Int64 rest = total % MSecsPerDay;
    ts.Time = static_cast<Integer>(rest < 0 ? -rest : rest);
    return ts;
}

TDateTime TimeStampToDateTime(const TTimeStamp& TimeStamp)
{
    if (TimeStamp.Time < 0 || TimeStamp.Date <= 0)
        throw EConvertError(u"'%d.%d' is not a valid timestamp", {TimeStamp.Date, TimeStamp.Time});
    return ComposeDateTime(static_cast<double>(TimeStamp.Date) - DateDelta,
                           static_cast<double>(TimeStamp.Time) / MSecsPerDay);
}

TTimeStamp MSecsToTimeStamp(Int64 MSecs)
{
    TTimeStamp ts;
    ts.Date = static_cast<Integer>(MSecs / MSecsPerDay);
    ts.Time = static_cast<Integer>(MSecs % MSecsPerDay);
    return ts;
}

Int64 TimeStampToMSecs(const TTimeStamp& TimeStamp)
{
    return static_cast<Int64>(TimeStamp.Date) * MSecsPerDay + TimeStamp.Time;
}

String FormatDateTime(StringView Format, TDateTime DateTime, const TFormatSettings& FS)
{
    TParts parts = DecodeAll(DateTime);
    const StringView picture = Format.empty() ? StringView(u"c") : Format;
    if (&FS == &FormatSettings())
        if (const TCompiledPicture* compiled = CompiledPicture(picture, FS))
            return RunPicture(*compiled, parts);
    TDateTimeFormatter f(parts, FS);
    f.Append(picture);
    return f.Result();
}

namespace {
template <class CharT>
std::ptrdiff_t WriteDateTimeInto(StringView Format, const TTimeStamp& TimeStamp, const TFormatSettings& FS,
                                 CharT* Buffer, std::size_t Capacity)
{
    if (&FS != &FormatSettings())
        return -1;
    const StringView picture = Format.empty() ? StringView(u"c") : Format;
    const TCompiledPicture* compiled = CompiledPicture(picture, FS);
    if (compiled == nullptr || compiled->MaxLength > Capacity)
        return -1;
    if (sizeof(CharT) != sizeof(Char) && !compiled->Ascii)
        return -1;
    return WritePicture(*compiled, DecodeStamp(TimeStamp), Buffer) - Buffer;
}
}  // namespace

std::ptrdiff_t FormatDateTimeInto(StringView Format, const TTimeStamp& TimeStamp, const TFormatSettings& FS,
                                  Char* Buffer, std::size_t Capacity)
{
    return WriteDateTimeInto(Format, TimeStamp, FS, Buffer, Capacity);
}

std::ptrdiff_t FormatDateTimeInto(StringView Format, const TTimeStamp& TimeStamp, const TFormatSettings& FS,
                                  char* Buffer, std::size_t Capacity)
{
    return WriteDateTimeInto(Format, TimeStamp, FS, Buffer, Capacity);
}

String FormatDateTime(StringView Format, TDateTime DateTime)
{
    return FormatDateTime(Format, DateTime, FormatSettings());
}

String DateTimeToStr(TDateTime DateTime, const TFormatSettings& FS) { return FormatDateTime(u"c", DateTime, FS); }
String DateTimeToStr(TDateTime DateTime) { return DateTimeToStr(DateTime, FormatSettings()); }
String DateToStr(TDateTime DateTime, const TFormatSettings& FS) { return FormatDateTime(u"ddddd", DateTime, FS); }
String DateToStr(TDateTime DateTime) { return DateToStr(DateTime, FormatSettings()); }
String TimeToStr(TDateTime DateTime, const TFormatSettings& FS) { return FormatDateTime(u"tt", DateTime, FS); }
String TimeToStr(TDateTime DateTime) { return TimeToStr(DateTime, FormatSettings()); }

namespace {
// Reads the whole text with one scanner routine; Value changes only on success.
template <class Scan>
bool TryScanWhole(StringView S, TDateTime& Value, const TFormatSettings& FS, Scan scan)
{
    TScanner sc(S);
    TDateTime result = 0;
    if (!scan(sc, result, FS) || !sc.AtEnd())
        return false;
    Value = result;
    return true;
}
}  // namespace

bool TryStrToDate(StringView S, TDateTime& Value, const TFormatSettings& FS)
{
    return TryScanWhole(S, Value, FS, ScanDate);
}

bool TryStrToDate(StringView S, TDateTime& Value) { return TryStrToDate(S, Value, FormatSettings()); }

TDateTime StrToDate(StringView S, const TFormatSettings& FS)
{
    TDateTime result = 0;
    if (!TryStrToDate(S, result, FS))
        throw EConvertError(u"'%s' is not a valid date", {S});
    return result;
}

TDateTime StrToDate(StringView S) { return StrToDate(S, FormatSettings()); }

bool TryStrToTime(StringView S, TDateTime& Value, const TFormatSettings& FS)
{
    return TryScanWhole(S, Value, FS, ScanTime);
}

bool TryStrToTime(StringView S, TDateTime& Value) { return TryStrToTime(S, Value, FormatSettings()); }

TDateTime StrToTime(StringView S, const TFormatSettings& FS)
{
    TDateTime result = 0;
    if (!TryStrToTime(S, result, FS))
        throw EConvertError(u"'%s' is not a valid time", {S});
    return result;
}

TDateTime StrToTime(StringView S) { return StrToTime(S, FormatSettings()); }

bool TryStrToDateTime(StringView S, TDateTime& Value, const TFormatSettings& FS)
{
    TScanner sc(S);
    TDateTime date = 0, time = 0;
    if (ScanDate(sc, date, FS) && (sc.AtEnd() || (ScanTime(sc, time, FS) && sc.AtEnd()))) {
        Value = ComposeDateTime(date, time);
        return true;
    }
    return TryStrToTime(S, Value, FS);
}

bool TryStrToDateTime(StringView S, TDateTime& Value) { return TryStrToDateTime(S, Value, FormatSettings()); }

TDateTime StrToDateTime(StringView S, const TFormatSettings& FS)
{
    TDateTime result = 0;
    if (!TryStrToDateTime(S, result, FS))
        throw EConvertError(u"'%s' is not a valid date and time", {S});
    return result;
}

TDateTime StrToDateTime(StringView S) { return StrToDateTime(S, FormatSettings()); }
