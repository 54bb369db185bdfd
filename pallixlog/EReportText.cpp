// Report text formatting. See EReportText.h.

#include "pallixlog/EReportText.h"

#include "pallixlog/ECompatibility.h"
#include "pallixlog/ELowLevel.h"
#include "rtl/DateUtils.h"
#include "rtl/Format.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"

#include <cassert>
#include <cmath>

String PadWithSpaces(StringView text, Integer width)
{
    String r(text);
    if (width > 0 && r.size() < static_cast<std::size_t>(width)) r.append(static_cast<std::size_t>(width) - r.size(), u' ');
    return r;
}

String DurationToText(double days)
{
    // Whole seconds first: taking fractions of fractions loses a little at
    // each step, so that 3 s would come out as 2.
    Int64 total = std::llround(days * 86400.0);
    if (total < 0) total = 0;
    Int64 d = total / 86400, h = total / 3600 % 24, m = total / 60 % 60, s = total % 60;
    String r;
    if (d > 0) r += Format(u"%d %s, ", {d, String(u"day(s)")});
    if (h > 0) r += Format(u"%d %s, ", {h, String(u"hour(s)")});
    if (m > 0) r += Format(u"%d %s, ", {m, String(u"minute(s)")});
    r += Format(u"%d %s", {s, String(u"second(s)")});
    r = Trim(r);
    if (!r.empty() && r.back() == u',') r.pop_back();
    return r;
}

String JoinWithChar(const TStrings* list, Char c)
{
    String r;
    for (Integer i = 0; list && i < list->GetCount(); ++i) {
        r += list->Get(i);
        r.push_back(c);
    }
    if (!r.empty()) r.pop_back();
    return r;
}

String AddrToHex(NativeUInt value) { return IntToHex(static_cast<UInt64>(value), 8); }

String AddrToHexOrEmpty(NativeUInt value, bool showZero)
{
    return value == 0 && !showZero ? String() : AddrToHex(value);
}

bool SplitByCharSet(StringView text, TStrings* list, StringView charSet)
{
    assert(list != nullptr);
    String t = Trim(text);
    bool added = false;
    String piece;
    auto flush = [&] {
        String p = Trim(piece);
        piece.clear();
        if (!p.empty()) {
            list->Add(p);
            added = true;
        }
    };
    for (Char c : t) {
        if (c <= 255 && charSet.find(c) != StringView::npos)
            flush();
        else
            piece.push_back(c);
    }
    flush();
    return added;
}

String SizeToText(UInt64 bytes)
{
    static constexpr const Char* kUnits[] = {u"Kb", u"Mb", u"Gb", u"Tb"};
    if (bytes < 1024) return Format(u"%s %s", {UIntToStr(bytes), String(u"b")});
    double scale = 1024.0;
    int unit = 0;
    while (unit < 3 && static_cast<double>(bytes) >= scale * 1024.0) {
        scale *= 1024.0;
        ++unit;
    }
    return Format(u"%s %s", {FloatToStrF(static_cast<double>(bytes) / scale, ffFixed, 15, 2), String(kUnits[unit])});
}

String SizeToTextWithBytes(UInt64 bytes) { return UIntToStr(bytes) + u" (" + SizeToText(bytes) + u")"; }

String NormalizeFilePath(StringView path)
{
    String p(path);
    if (p.compare(0, 4, u"\\??\\") == 0) p.erase(0, 4);
    if (p.compare(0, 4, u"\\\\?\\") == 0) p.erase(0, 4);
    std::size_t q = p.find(u'?');
    if (q != String::npos) {
        std::size_t colon = p.find(u':', q);
        if (colon != String::npos && colon > 0) p.erase(0, colon - 1);
    }
    p = StringReplace(p, u"\\.\\", u"\\", rfReplaceAll);
    return ExpandLongPath(p);
}

String GetModuleFileNameNormalized(void* module) { return NormalizeFilePath(GetModuleFileNameStr(module)); }

String ExtractNormalizedFilePath(StringView path) { return ExtractFilePath(NormalizeFilePath(path)); }

String PriorityClassToText(Cardinal priorityClass)
{
    switch (priorityClass) {
    case 0: return String();
    case 0x20: return u"Normal";
    case 0x40: return u"Low";
    case 0x80: return u"High";
    case 0x100: return u"Real-Time";
    case 0x4000: return u"Below-Normal";
    case 0x8000: return u"Above-Normal";
    default: return IntToHex(priorityClass, 8);
    }
}

String NumberOrUnknownText(Int64 number) { return number == 0 ? String(u"??") : IntToStr(number); }

String SafeStrForLog(StringView text)
{
    String r(text);
    for (Char& c : r)
        if (c == 0 || c == u'\r' || c == u'\n' || c == u'|') c = u' ';
    assert(r.size() == text.size() && "SafeStrForLog should not change length of string");
    return r;
}

String TableRowText(const std::vector<String>& cells, const Integer* widths)
{
    String row = u"|";
    for (std::size_t i = 0; i < cells.size(); ++i) row += SafeStrForLog(PadWithSpaces(cells[i], widths[i])) + u"|";
    return row;
}

String ReplaceNonXMLChars(StringView text)
{
    String r;
    r.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const Char c = text[i];
        bool allowed = c >= 0x20 || c == u'\t' || c == u'\n' || c == u'\r';
        if (c == 0xFFFE || c == 0xFFFF) allowed = false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                r.push_back(c);
                r.push_back(text[++i]);
                continue;
            }
            allowed = false;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            allowed = false;
        }
        r.push_back(allowed ? c : Char(0xFFFD));
    }
    return r;
}

String EscapeXMLText(StringView text)
{
    const String safe = ReplaceNonXMLChars(text);
    String r;
    r.reserve(safe.size());
    for (Char c : safe) {
        switch (c) {
        case u'&': r += u"&amp;"; break;
        case u'"': r += u"&quot;"; break;
        case u'\'': r += u"&apos;"; break;
        case u'<': r += u"&lt;"; break;
        case u'>': r += u"&gt;"; break;
        default: r.push_back(c); break;
        }
    }
    return r;
}

String UnescapeXMLText(StringView text)
{
    String r = StringReplace(text, u"&quot;", u"\"", rfReplaceAll);
    r = StringReplace(r, u"&apos;", u"'", rfReplaceAll);
    r = StringReplace(r, u"&lt;", u"<", rfReplaceAll);
    r = StringReplace(r, u"&gt;", u">", rfReplaceAll);
    return StringReplace(r, u"&amp;", u"&", rfReplaceAll);
}

String UnescapeXMLKeepCDATA(StringView text)
{
    static constexpr StringView kOpen = u"<![CDATA[", kClose = u"]]>";
    String r;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t open = text.find(kOpen, i);
        if (open == StringView::npos) {
            r += UnescapeXMLText(text.substr(i));
            break;
        }
        r += UnescapeXMLText(text.substr(i, open - i));
        std::size_t body = open + kOpen.size();
        std::size_t close = text.find(kClose, body);
        if (close == StringView::npos) {
            r += text.substr(body);
            break;
        }
        r += text.substr(body, close - body);
        i = close + kClose.size();
    }
    return r;
}

String DateTimeToLogText(TDateTime value) { return FormatDateTime(u"yyyy\"-\"mm\"-\"dd\" \"hh\":\"nn\":\"ss", value); }

String DateTimeToXMLText(TDateTime value)
{
    return FormatDateTime(u"yyyy\"-\"mm\"-\"dd\"T\"hh\":\"nn\":\"ss\"Z\"", value);
}

Integer TimeZoneOffsetHHMM()
{
    TDateTime now = Now();
    auto minutes = static_cast<Integer>(std::lround((now - LocalToUTCDateTime(now)) * 1440.0));
    Integer sign = minutes < 0 ? -1 : 1;
    minutes *= sign;
    return sign * (minutes / 60 * 100 + minutes % 60);
}

String DateTimeToMailDate(TDateTime value)
{
    static constexpr const Char* kDays[] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
    static constexpr const Char* kMonths[] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                              u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
    Word y, mo, d, h, mi, s, ms;
    DecodeDateTime(value, y, mo, d, h, mi, s, ms);
    String zone = IntToStr(TimeZoneOffsetHHMM());
    if (zone[0] != u'-') zone.insert(0, 1, u'+');
    while (zone.size() < 5)
        zone.insert(1, 1, u'0');
    return Format(u"%s, %d %s %d %0.2d:%0.2d:%0.2d %s",
                  {String(kDays[DayOfWeek(value) - 1]), d, String(kMonths[mo - 1]), y, h, mi, s, zone});
}
