// The general section's layout (TLogItem): groups and items are numbered
// while the facts are added, so a fact keeps its dotted id in every report
// whichever items are switched off; empty groups are removed and each
// group's values aligned only when the text is read.
#include "pallixlog/ELogBuilder.h"

#include "rtl/StrUtils.h"

#include <algorithm>
#include <cassert>

namespace {

String NormalizeBreaks(StringView text)
{
    String out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r') {
            out += u"\r\n";
            if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        } else if (text[i] == u'\n') {
            out += u"\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<String> SplitLines(const String& text)
{
    std::vector<String> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == u'\r' || text[i] == u'\n') {
            lines.push_back(text.substr(start, i - start));
            if (i < text.size() && text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
            start = i + 1;
        }
    }
    return lines;
}

// A group's caption line: its first ":" is its last character. Item and
// continuation lines begin with a blank, so a value line ending in ":"
// is never taken for a caption (which would drop or misalign the lines
// around it).
bool IsHeaderLine(const String& line)
{
    return !line.empty() && line[0] != u' ' && line.find(u':') == line.size() - 1;
}

} // namespace

TLogItem::TLogItem(Integer firstHeader) : FFirstHeader(firstHeader) { Clear(); }

void TLogItem::Clear()
{
    FString.clear();
    FHeaderNo = FFirstHeader;
    FItemNo = 0;
}

void TLogItem::AddHeader(const String& header)
{
    ++FHeaderNo;
    FItemNo = 0;
    if (!FString.empty()) FString += u"\r\n\r\n";
    FString += header + u":\r\n-";
}

void TLogItem::AddItem(const String& item, const String& value, bool add)
{
    ++FItemNo;
    if (!add) return;
    const String prefix = u"  " + IntToStr(FHeaderNo) + u"." + IntToStr(FItemNo) + u" " + item + u": ";
    String v = NormalizeBreaks(value);
    if (v.find(u"\r\n") == String::npos) {
        FString += u"\r\n" + prefix + v;
        return;
    }
    v = StringReplace(v, u": ", u":_", rfReplaceAll);
    if (v.size() >= 2 && v.compare(v.size() - 2, 2, u"\r\n") == 0) v.resize(v.size() - 2);
    std::vector<String> lines = SplitLines(v);
    String joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        String line = Trim(lines[i]).empty() ? String(u".") : lines[i];
        if (i > 0) joined += u"\r\n ";
        joined += line;
    }
    FString += u"\r\n" + prefix + joined;
}

String TLogItem::GetValue() const
{
    std::vector<String> lines = SplitLines(FString);
    // 1. Groups without items go with their underline and blank line.
    for (std::size_t i = 0; i < lines.size();) {
        if (IsHeaderLine(lines[i])) {
            if (i + 2 >= lines.size() || lines[i + 2].empty()) {
                lines.erase(lines.begin() + i, lines.begin() + std::min(lines.size(), i + 3));
                continue;
            }
            i += 3;
        } else {
            ++i;
        }
    }
    // 2. One column for the ": " of each group; continuation lines start
    // where the values start.
    for (std::size_t i = 0; i < lines.size();) {
        if (!IsHeaderLine(lines[i])) {
            ++i;
            continue;
        }
        std::size_t first = i + 2, last = first;
        while (last < lines.size() && !lines[last].empty()) ++last;
        std::size_t m = 0;
        for (std::size_t k = first; k < last; ++k) {
            std::size_t p = lines[k].find(u": ");
            if (p != String::npos) m = std::max(m, p + 1);
        }
        for (std::size_t k = first; k < last; ++k) {
            std::size_t p = lines[k].find(u": ");
            if (p == String::npos) lines[k].insert(0, m, u' ');
            else lines[k].insert(p, m - (p + 1), u' ');
        }
        i = last;
    }
    // 3. Underlines as long as the group's longest line.
    for (std::size_t i = 0; i < lines.size();) {
        if (!IsHeaderLine(lines[i]) || i + 1 >= lines.size()) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        for (std::size_t k = i + 2; k < lines.size() && !lines[k].empty(); ++k) width = std::max(width, lines[k].size());
        lines[i + 1] = String(width, u'-');
        i += 3;
    }
    String out;
    for (const String& l : lines) out += l + u"\r\n";
    return out;
}
