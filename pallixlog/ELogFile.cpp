// The log file of past crash reports: loading, splitting into reports, item
// look-ups and rewrites over the report layout ELogBuilder writes, and the
// section cuts the log viewers show. Positions here are 0-based indexes
// into the report text.
#include "pallixlog/ELogFile.h"

#include "pallixlog/ECompatibility.h"
#include "pallixlog/EEncoding.h"
#include "pallixlog/EReportText.h"
#include "rtl/CodePages.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <cassert>
#include <chrono>
#include <thread>

namespace {

constexpr StringView kCRLF = u"\r\n";
constexpr StringView kReportEnd = u"\r\n\r\n\r\n\r\n";
constexpr StringView kEntryTail = u"\r\n\r\n\r\n";
constexpr StringView kHeaderWord = u"PallixLog ";
// A dash line directly followed by a table row: the call-stack table.
constexpr StringView kTableStart = u"-\r\n|";
constexpr StringView kBlockEnd = u"-\r\n\r\n";
constexpr std::size_t npos = String::npos;
constexpr int kOpenAttempts = 50;

String NormalizeLineBreaks(StringView text)
{
    String out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        Char c = text[i];
        if (c == u'\r') {
            out += kCRLF;
            if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        } else if (c == u'\n') {
            out += kCRLF;
        } else {
            out += c;
        }
    }
    return out;
}

void EnsureReportEnd(String& text)
{
    if (!(text.size() >= kReportEnd.size() && StringView(text).substr(text.size() - kReportEnd.size()) == kReportEnd))
        text += kReportEnd;
}

// Where a line begins: after the CRLF before pos, or 0.
std::size_t LineStartOf(const String& text, std::size_t pos)
{
    if (pos == 0) return 0;
    std::size_t lf = text.rfind(u'\n', pos - 1);
    return lf == npos ? 0 : lf + 1;
}

// The item's line: the index of its two leading blanks, or npos.
std::size_t FindItemLine(const String& report, const String& id)
{
    std::size_t p = report.find(String(u"\r\n  ") + id + u" ");
    return p == npos ? npos : p + 2;
}

// The end of the value that starts at valueStart: the line break before the
// first empty line or the next item's line (two blanks and a non-blank
// fourth character); the text's end when neither comes.
std::size_t ValueEnd(const String& report, std::size_t valueStart)
{
    std::size_t lineBreak = report.find(kCRLF, valueStart);
    while (lineBreak != npos) {
        std::size_t next = lineBreak + 2;
        std::size_t nextEnd = report.find(kCRLF, next);
        StringView line = StringView(report).substr(next, nextEnd == npos ? npos : nextEnd - next);
        if (line.empty()) return lineBreak;
        if (line.size() >= 4 && line[0] == u' ' && line[1] == u' ' && line[3] != u' ') return lineBreak;
        lineBreak = nextEnd;
    }
    return report.size();
}

// The value as the text builder lays it out in a column starting at
// `column`: multi-line values get ":_" for ": ", "." for blank lines and
// continuation lines indented to the column; a CRLF ends the last line.
String EncodeItemValue(const String& value, std::size_t column)
{
    String v = NormalizeLineBreaks(value);
    if (v.find(kCRLF) == npos) return v + String(kCRLF);
    v = StringReplace(v, u": ", u":_", rfReplaceAll);
    std::vector<String> lines;
    std::size_t start = 0;
    while (start < v.size()) {
        std::size_t e = v.find(kCRLF, start);
        if (e == npos) e = v.size();
        lines.emplace_back(v.substr(start, e - start));
        start = e + 2;
    }
    String out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        String line = Trim(lines[i]).empty() ? String(u".") : lines[i];
        if (i > 0) out += String(column, u' ');
        out += line;
        out += kCRLF;
    }
    return out;
}

// Indents every line after the first of a value to the column.
String IndentContinuation(const String& value, std::size_t column)
{
    String v = NormalizeLineBreaks(value);
    return StringReplace(v, kCRLF, String(kCRLF) + String(column, u' '), rfReplaceAll);
}

// The header lines after `from`: a line ending with ":" that a dash line
// follows. Returns the index of the nth such line (1-based n) or npos.
std::size_t FindSectionHeader(const String& report, std::size_t from, int n)
{
    std::size_t pos = from;
    while (pos < report.size()) {
        std::size_t e = report.find(kCRLF, pos);
        if (e == npos) return npos;
        if (e > pos && report[e - 1] == u':' && e + 2 < report.size() && report[e + 2] == u'-') {
            if (--n == 0) return pos;
        }
        pos = e + 2;
    }
    return npos;
}

String TrimRightCRLFBlanks(String s)
{
    while (!s.empty() && (s.back() == u'\r' || s.back() == u'\n' || s.back() == u' '))
        s.pop_back();
    return s;
}

} // namespace

TLogFile::TLogFile(const String& fileName, bool readOnly)
    : FFileName(NormalizeFilePath(fileName))
{
    if (FFileName.empty() || !FileExists(FFileName)) return;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        try {
            FStream = std::make_unique<TFileStream>(
                FFileName, readOnly ? Word(fmOpenRead | fmShareDenyNone) : Word(fmOpenReadWrite | fmShareDenyWrite));
            Load();
            return;
        } catch (const EStreamError&) {
        } catch (const EOSError&) {
        }
        FStream.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A file that stays locked counts as absent, but is never saved over.
    FStream.reset();
    FList.Clear();
    FLocked = true;
}

TLogFile::~TLogFile() = default;

void TLogFile::Load()
{
    assert(FStream);
    FList.Clear();
    const Int64 size = FStream->GetSize();
    std::string bytes(static_cast<std::size_t>(size), '\0');
    FStream->SetPosition(0);
    if (size > 0) FStream->ReadBuffer(bytes.data(), static_cast<Integer>(size));
    ParseBytes(bytes, FList);
}

void TLogFile::ParseBytes(std::string_view bytes, TStrings& list)
{
    list.Clear();
    if (bytes.size() < 8) return;
    const auto* data = reinterpret_cast<const Byte*>(bytes.data());
    String text;
    bool eightBit = false;
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        text = DecodeText(data + 3, bytes.size() - 3, teUTF8);
    } else if (bytes.substr(0, 2) == "\xFF\xFE") {
        text = DecodeText(data + 2, bytes.size() - 2, teUTF16LE);
    } else {
        text = AnsiToString(bytes);
        eightBit = true;
    }
    EnsureReportEnd(text);
    ParseText(text, list);
    if (!eightBit) return;
    // An 8-bit log was written in the code page of the machine that made
    // it, which its first report names by character set or language.
    String first = list.GetCount() > 0 ? list.Get(0) : String();
    Cardinal codePage = CharsetToCodePage(static_cast<Cardinal>(StrToIntDef(Trim(ItemValueOf(first, u"6.5")), 0)));
    if (codePage == 0) codePage = CodePageFromLanguageName(ItemValueOf(first, u"6.4"));
    if (codePage == 0) return;
    String converted = ConvertFromCodePage(bytes, codePage);
    if (converted.empty()) return;
    EnsureReportEnd(converted);
    list.Clear();
    ParseText(converted, list);
}

void TLogFile::ParseText(const String& raw, TStrings& list)
{
    String text = NormalizeLineBreaks(raw);
    EnsureReportEnd(text);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t cut = text.find(kReportEnd, start);
        if (cut == npos) break;
        // The separator is the last four CRLF of the run: a report that ends
        // in line breaks of its own (a switched-off last section ends in a
        // blank line) keeps them, and the next piece starts at the next
        // report's header instead of at the surplus line breaks, which would
        // cost it its header word and drop it.
        std::size_t runEnd = cut + kReportEnd.size();
        while (StringView(text).substr(runEnd, kCRLF.size()) == kCRLF) runEnd += kCRLF.size();
        cut = runEnd - kReportEnd.size();
        String piece = text.substr(start, cut - start);
        if (StringView(piece).substr(0, kHeaderWord.size()) == kHeaderWord && piece.find(kTableStart) != npos)
            list.Add(piece + String(kEntryTail));
        start = runEnd;
    }
}

void TLogFile::Append(const String& report, Integer maxCount)
{
    if (maxCount >= 0)
        while (FList.GetCount() > 0 && FList.GetCount() >= maxCount)
            FList.Delete(0);
    FList.Add(report + String(kEntryTail));
}

void TLogFile::DeleteItem(Integer index)
{
    if (ValidIndex(index)) FList.Delete(index);
}

void TLogFile::Clear() { FList.Clear(); }

String TLogFile::GetItem(Integer index) const { return ValidIndex(index) ? FList.Get(index) : String(); }

bool TLogFile::ItemMatches(const String& report, const String& id, const String& value)
{
    std::size_t line = FindItemLine(report, id);
    if (line == npos) return false;
    std::size_t colon = report.find(u": ", line);
    if (colon == npos) return false;
    const std::size_t valueStart = colon + 2;
    const String encoded = EncodeItemValue(value, valueStart - line);
    return StringView(report).substr(valueStart, encoded.size()) == encoded;
}

Integer TLogFile::FindItem(const std::vector<String>& ids, const std::vector<String>& values) const
{
    Integer found = -1;
    const std::size_t pairs = std::min(ids.size(), values.size());
    for (Integer i = 0; i < FList.GetCount(); ++i) {
        const String report = FList.Get(i);
        for (std::size_t k = 0; k < pairs; ++k)
            if (ItemMatches(report, ids[k], values[k])) {
                found = i;
                break;
            }
    }
    return found;
}

Integer TLogFile::FindLastItem(const std::vector<String>& ids, const std::vector<String>& values) const
{
    const std::size_t pairs = std::min(ids.size(), values.size());
    for (Integer i = FList.GetCount() - 1; i >= 0; --i) {
        const String report = FList.Get(i);
        for (std::size_t k = 0; k < pairs; ++k)
            if (ItemMatches(report, ids[k], values[k])) return i;
    }
    return -1;
}

String TLogFile::ItemValueOf(const String& report, const String& id)
{
    std::size_t line = FindItemLine(report, id);
    if (line == npos) return {};
    std::size_t colon = report.find(u": ", line);
    if (colon == npos) return {};
    const std::size_t valueStart = colon + 2;
    const std::size_t valueEnd = std::max(valueStart, ValueEnd(report, valueStart));
    String raw = report.substr(valueStart, valueEnd - valueStart);
    // Continuation lines lose the blanks that put them in the value column.
    String value;
    std::size_t pos = 0;
    bool firstLine = true;
    while (pos <= raw.size()) {
        std::size_t e = raw.find(kCRLF, pos);
        String lineText = raw.substr(pos, e == npos ? npos : e - pos);
        if (!firstLine) {
            value += kCRLF;
            lineText = TrimLeft(lineText);
        }
        value += lineText;
        firstLine = false;
        if (e == npos) break;
        pos = e + 2;
    }
    // Undo the layout's marks: ":_" is ": ", a lone "." is a blank line.
    for (std::size_t i = 1; i < value.size(); ++i) {
        if (value[i] == u'_' && value[i - 1] == u':') value[i] = u' ';
        else if (value[i] == u'.' && value[i - 1] == u'\n') value[i] = u' ';
        else if (value[i] == u'.' && i + 1 < value.size() && value[i + 1] == u'\r') value[i] = u' ';
    }
    return Trim(value);
}

String TLogFile::GetItemValue(const String& id, Integer index) const
{
    return ValidIndex(index) ? ItemValueOf(FList.Get(index), id) : String();
}

void TLogFile::SetItemValue(const String& id, const String& value, Integer index, const String& caption)
{
    if (!ValidIndex(index)) return;
    String entry = FList.Get(index);
    std::size_t line = FindItemLine(entry, id);
    if (line != npos) {
        std::size_t colon = entry.find(u": ", line);
        if (colon == npos) return;
        const std::size_t valueStart = colon + 2;
        const std::size_t valueEnd = std::max(valueStart, ValueEnd(entry, valueStart));
        entry.replace(valueStart, valueEnd - valueStart, IndentContinuation(value, valueStart - line));
        if (entry.size() >= kEntryTail.size() && StringView(entry).substr(entry.size() - kEntryTail.size()) == kEntryTail)
            entry += kCRLF;
        FList.Put(index, entry);
        return;
    }
    // Absent: the last item present among the group's first 19 gives the
    // column and the place after which the group ends.
    std::size_t dot = id.find(u'.');
    const String group = id.substr(0, dot);
    std::size_t lastLine = npos;
    for (int n = 1; n <= 19; ++n) {
        std::size_t p = FindItemLine(entry, group + u"." + IntToStr(n));
        if (p != npos) lastLine = p;
    }
    if (lastLine == npos) return;
    std::size_t colon = entry.find(u": ", lastLine);
    std::size_t groupEnd = entry.find(u"\r\n\r\n", lastLine);
    if (colon == npos || groupEnd == npos) return;
    const std::size_t column = colon - lastLine; // where ": " stands in the line
    const std::size_t captionStart = 2 + id.size() + 1;
    String paddedCaption = caption;
    if (column > captionStart && paddedCaption.size() < column - captionStart)
        paddedCaption.append(column - captionStart - paddedCaption.size(), u' ');
    String newLine = String(u"  ") + id + u" " + paddedCaption + u": ";
    newLine += IndentContinuation(value, newLine.size());
    newLine += kCRLF;
    entry.insert(groupEnd + 2, newLine);
    FList.Put(index, entry);
}

void TLogFile::Save()
{
    if (!FStream) {
        // Creating the file anew would drop the reports of a log that could
        // not be read (another process held it) or that another process
        // has made since: the save fails instead.
        if (FLocked || FileExists(FFileName)) {
            SetLastError(ERROR_SHARING_VIOLATION);
            throw EFOpenError(u"Cannot open file \"%s\". %s", {FFileName, SysErrorMessage(ERROR_SHARING_VIOLATION)});
        }
        ForceDirectoriesCompat(ExtractFilePath(FFileName));
        try {
            FStream = std::make_unique<TFileStream>(FFileName, Word(fmCreate | fmShareDenyWrite));
        } catch (const Exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            FStream = std::make_unique<TFileStream>(FFileName, Word(fmCreate | fmShareDenyWrite));
        }
    }
    String text = FList.GetText();
    // A report that already ended with CRLF would leave five; the file's
    // reports end with exactly four.
    if (text.size() >= 10 && StringView(text).substr(text.size() - 10, 2) == kCRLF) text.resize(text.size() - 2);
    TBytes bytes = EncodeText(text, teUTF16LE);
    FStream->SetPosition(0);
    const Byte bom[2] = {0xFF, 0xFE};
    FStream->WriteBuffer(bom, 2);
    if (!bytes.empty()) FStream->WriteBuffer(bytes.data(), static_cast<Integer>(bytes.size()));
    FStream->SetSize(FStream->GetPosition());
}

// --- section cuts ------------------------------------------------------------------

String TLogFile::GetLogVersion(Integer index) const
{
    if (!ValidIndex(index)) return {};
    const String entry = FList.Get(index);
    std::size_t e = entry.find(kCRLF);
    String first = entry.substr(0, e);
    return first.size() > 10 ? first.substr(10) : String();
}

bool TLogFile::GetCorruptedLog(Integer index) const
{
    if (!ValidIndex(index)) return true;
    const String entry = FList.Get(index);
    if (!StartsStr(u"PallixLog", entry)) return true;
    if (entry.find(kTableStart) == npos) return true;
    return ItemValueOf(entry, u"2.7").empty() && ItemValueOf(entry, u"2.2").empty();
}

String TLogFile::GetItem_Generals(Integer index) const
{
    if (!ValidIndex(index)) return {};
    const String entry = FList.Get(index);
    std::size_t table = entry.find(kTableStart);
    if (table == npos) return {};
    std::size_t dashLine = LineStartOf(entry, table);
    // Drop the caption line just above the table.
    std::size_t captionLine = dashLine >= 2 ? LineStartOf(entry, dashLine - 2) : 0;
    return TrimRightCRLFBlanks(entry.substr(0, captionLine));
}

String TLogFile::GetItem_CallStack(Integer index) const
{
    if (!ValidIndex(index)) return {};
    const String entry = FList.Get(index);
    std::size_t table = entry.find(kTableStart);
    if (table == npos) return {};
    std::size_t start = LineStartOf(entry, table);
    std::size_t end = entry.find(kBlockEnd, table + 1);
    end = end == npos ? entry.size() : end + 3;
    return entry.substr(start, end - start);
}

namespace {

bool VersionAtLeast6(const String& version) { return CompareStr(version, u"6.0") >= 0; }

// The nth section after the call-stack table: its header line to the first
// dash line that a blank line follows; empty when the section was switched
// off (no table row under its dash line).
String TableSection(const String& entry, int n)
{
    std::size_t table = entry.find(kTableStart);
    if (table == npos) return {};
    std::size_t afterTable = entry.find(kBlockEnd, table + 1);
    if (afterTable == npos) return {};
    std::size_t header = FindSectionHeader(entry, afterTable + 3, n);
    if (header == npos) return {};
    std::size_t dash = entry.find(kCRLF, header);
    std::size_t row = entry.find(kCRLF, dash + 2);
    if (row == npos || row + 2 >= entry.size() || entry[row + 2] != u'|') return {};
    std::size_t end = entry.find(kBlockEnd, row);
    end = end == npos ? entry.size() : end + 3;
    return entry.substr(header, end - header);
}

} // namespace

String TLogFile::GetItem_Modules(Integer index) const
{
    return ValidIndex(index) ? TableSection(FList.Get(index), 1) : String();
}

String TLogFile::GetItem_Processes(Integer index) const
{
    if (!ValidIndex(index) || !VersionAtLeast6(GetLogVersion(index))) return {};
    return TableSection(FList.Get(index), 2);
}

String TLogFile::GetItem_Assembler(Integer index) const
{
    if (!ValidIndex(index) || !VersionAtLeast6(GetLogVersion(index))) return {};
    const String entry = FList.Get(index);
    std::size_t table = entry.find(kTableStart);
    if (table == npos) return {};
    std::size_t afterTable = entry.find(kBlockEnd, table + 1);
    if (afterTable == npos) return {};
    std::size_t header = FindSectionHeader(entry, afterTable + 3, 3);
    if (header == npos) return {};
    std::size_t start = entry.find(kCRLF, header) + 2;
    std::size_t end = entry.find(u"\r\n\r\n", start);
    end = end == npos ? entry.size() : end + 2;
    return entry.substr(start, end - start);
}

String TLogFile::GetItem_CPU(Integer index) const
{
    if (!ValidIndex(index)) return {};
    const String entry = FList.Get(index);
    std::size_t table = entry.find(kTableStart);
    if (table == npos) return {};
    const int boundary = VersionAtLeast6(GetLogVersion(index)) ? 4 : 2;
    std::size_t pos = table;
    for (int k = 0; k < boundary; ++k) {
        pos = entry.find(u"\r\n\r\n", pos);
        if (pos == npos) return {};
        pos += 4;
    }
    // Two blocks separated by a blank line: the registers and the dumps.
    std::size_t end = entry.find(u"\r\n\r\n", pos);
    if (end != npos) end = entry.find(u"\r\n\r\n", end + 4);
    end = end == npos ? entry.size() : end + 2;
    String section = entry.substr(pos, end - pos);
    return section.find(u"EAX") == npos ? String() : section;
}

String TLogFile::GetItem_Reproduce(Integer index) const
{
    if (!ValidIndex(index)) return {};
    const String entry = FList.Get(index);
    // The reproduce group follows the general groups; it is found by its
    // item id, which every layout keeps.
    std::size_t line = FindItemLine(entry, u"8.1");
    if (line == npos) return {};
    std::size_t header = LineStartOf(entry, line >= 2 ? LineStartOf(entry, line - 2) - 2 : 0);
    std::size_t end = entry.find(u"\r\n\r\n", line);
    end = end == npos ? entry.size() : end + 2;
    return entry.substr(header, end - header);
}
