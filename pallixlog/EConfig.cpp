// The configuration layer of the logger's options: value codec, per-user
// configuration store, registry strings, multi-line lists and the embedded
// INI section.
#include "pallixlog/EConfig.h"

#include "pallixlog/ECompatibility.h"
#include "pallixlog/EEncoding.h"
#include "rtl/CodePages.h"
#include "rtl/Exceptions.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/Profile.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

// --- value codec ------------------------------------------------------------------

namespace {

void ConfigReplaceAll(String& s, StringView from, StringView to)
{
    for (std::size_t at = s.find(from); at != String::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Removes surrounding double quotes; a doubled quote inside stands for one.
// Without a closing quote the text is kept whole; text after the closing
// quote is dropped.
String Dequote(StringView s)
{
    if (s.empty() || s[0] != u'"') return String(s);
    String out;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] == u'"') {
            if (i + 1 < s.size() && s[i + 1] == u'"') {
                out += u'"';
                ++i;
                continue;
            }
            return out;
        }
        out += s[i];
    }
    return String(s);
}

} // namespace

String EncodeConfigValue(StringView value)
{
    Int64 n;
    if (!value.empty() && TryStrToInt64(value, n)) return String(value);
    String s(value);
    ConfigReplaceAll(s, u"\\", u"\\\\");
    ConfigReplaceAll(s, u"--", u"\\d\\d");
    ConfigReplaceAll(s, u"\r", u"\\r");
    ConfigReplaceAll(s, u"\n", u"\\n");
    ConfigReplaceAll(s, u"\"", u"\\q");
    return u"\"" + s + u"\"";
}

String DecodeConfigValue(StringView value)
{
    if (value.empty() || value[0] != u'"') return String(value);
    if (value == u"\"\"") return {};
    String s = Dequote(value);
    String out;
    std::size_t i = 0;
    for (; i + 1 < s.size(); ++i) {
        if (s[i] != u'\\') {
            out += s[i];
            continue;
        }
        switch (s[i + 1]) {
        case u'\\': out += u'\\'; break;
        case u'r': out += u'\r'; break;
        case u'n': out += u'\n'; break;
        case u'q': out += u'"'; break;
        case u'd': out += u'-'; break;
        default: return String(value); // not ours: hand-written text stays as it came
        }
        ++i;
    }
    if (i < s.size()) out += s[i];
    return out;
}

// --- configuration store ----------------------------------------------------------

namespace {

bool GConfigUseRegistry = true;
String GConfigPath;

void CheckSectionKey(const String& section, const String& key)
{
    assert(!section.empty());
    assert(!key.empty());
    assert(section.find(u'\\') == String::npos);
    assert(section.find(u'/') == String::npos);
    (void)section, (void)key;
}

String StripLeadingBackslash(StringView path)
{
    if (!path.empty() && path[0] == u'\\') path.remove_prefix(1);
    return String(path);
}

// %NAME% expands from the environment; an unknown name stays as written.
String ExpandEnvironment(StringView s)
{
    String out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t close = s[i] == u'%' ? s.find(u'%', i + 1) : String::npos;
        if (close == String::npos) {
            out += s[i++];
            continue;
        }
        String name(s.substr(i + 1, close - i - 1));
        const char* v = name.empty() ? nullptr : std::getenv(StringToUTF8(name).c_str());
        if (v) {
            out += UTF8ToString(v);
            i = close + 1;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// "@file,-id" without the system's indirect-string service: the string
// from the file's string table. When that fails, a text holding ";" gives
// what follows the first ";" (the fallback such values carry), as the
// service's callers get it; otherwise the text stays as it was.
String ResolveIndirectString(const String& text)
{
    auto fallback = [&text]() {
        std::size_t semi = text.find(u';');
        return semi == String::npos ? text : text.substr(semi + 1);
    };
    std::size_t comma = text.find(u',');
    if (comma == String::npos || comma + 2 > text.size() || text[comma + 1] != u'-') return fallback();
    Integer id;
    String number = text.substr(comma + 2);
    if (!TryStrToInt(number, id) || id < 0) return fallback();
    String file = Trim(ExpandEnvironment(StringView(text).substr(1, comma - 1)));
    file = Trim(ExpandFileName(file));
    String s;
    if (LoadPEStringResource(file, static_cast<Cardinal>(id), s)) return s;
    return fallback();
}

} // namespace

void SetConfigStore(bool useRegistry, const String& path)
{
    assert(useRegistry || !path.empty());
    GConfigUseRegistry = useRegistry;
    if (!path.empty()) GConfigPath = path;
}

bool GetConfigUseRegistry() { return GConfigUseRegistry; }
String GetConfigPath() { return GConfigPath; }

void ConfigInit() { SetConfigStore(true, u"\\Software\\PallixLab\\PallixLog\\7.0"); }
void ConfigDone() { GConfigPath.clear(); }

String ReadConfigString(const String& section, const String& key, const String& def)
{
    CheckSectionKey(section, key);
    if (GConfigUseRegistry) return ReadRegString(HKEY_CURRENT_USER, GConfigPath + u"\\" + section, key, def);
    return DecodeConfigValue(GetPrivateProfileStringW(section, key, def, GConfigPath));
}

void WriteConfigString(const String& section, const String& key, const String& value)
{
    CheckSectionKey(section, key);
    if (GConfigUseRegistry) {
        WriteRegString(HKEY_CURRENT_USER, GConfigPath + u"\\" + section, key, value);
        return;
    }
    if (!FileExists(GConfigPath)) WriteBytesToFile(GConfigPath, "\xFF\xFE", false);
    WriteINIString(GConfigPath, section, key, EncodeConfigValue(value));
}

String ReadRegString(HKEY root, StringView keyPath, const String& valueName, const String& def)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, StripLeadingBackslash(keyPath), 0, KEY_READ, key) != 0) return def;
    String result = def;
    Cardinal type = 0, size = 0;
    if (RegQueryValueExW(key, valueName, &type, nullptr, &size) == 0) {
        std::vector<Byte> data(size);
        if (RegQueryValueExW(key, valueName, &type, data.data(), &size) == 0) {
            result.assign(size / 2, u'\0');
            if (!result.empty()) std::memcpy(result.data(), data.data(), result.size() * 2);
            if (!result.empty() && result.back() == u'\0') result.pop_back();
            if (!result.empty() && result[0] == u'@') result = ResolveIndirectString(result);
        }
    }
    RegCloseKey(key);
    return result;
}

void WriteRegString(HKEY root, StringView keyPath, const String& valueName, const String& value)
{
    HKEY key = nullptr;
    Cardinal rc = RegCreateKeyExW(root, StripLeadingBackslash(keyPath), KEY_WRITE, key);
    if (rc != 0) {
        SetLastError(rc);
        RaiseLastOSError();
    }
    rc = RegSetValueExW(key, valueName, REG_SZ, reinterpret_cast<const Byte*>(value.data()),
                        static_cast<Cardinal>(value.size() * 2));
    RegCloseKey(key);
    if (rc != 0) {
        SetLastError(rc);
        RaiseLastOSError();
    }
}

void WriteINIString(const String& fileName, const String& section, const String& key, const String& value)
{
    if (!WritePrivateProfileStringW(section, key, value, fileName)) RaiseLastOSError();
}

String GetListValue(const TStrings& lines, const String& name, const String& def)
{
    Integer i = lines.IndexOfName(name);
    if (i < 0) return def;
    String line = lines.Get(i);
    return line.substr(line.find(u'=') + 1);
}

String ReadConfigList(const TStrings& lines, const String& countKey, const String& itemPrefix, const String& def)
{
    // A damaged count is followed no further than the lines there are: a
    // list cannot hold more items than that.
    Integer n = std::min(StrToIntDef(GetListValue(lines, countKey, u"0"), 0), lines.GetCount());
    if (n <= 0) return DecodeConfigValue(GetListValue(lines, itemPrefix, EncodeConfigValue(def)));
    String text;
    for (Integer i = 0; i < n; ++i)
        text += Dequote(GetListValue(lines, itemPrefix + IntToStr(i), u"\"" + def + u"\"")) + u"\r\n";
    return text.substr(0, text.size() - 2);
}

void WriteConfigList(const String& fileName, const String& section, const String& countKey, StringView text,
                     const String& itemPrefix)
{
    TStringList lines;
    lines.SetText(text);
    // An empty text is one empty item: a count of 0 would read back as the
    // default instead.
    if (lines.GetCount() == 0) lines.Add(String());
    WriteINIString(fileName, section, countKey, IntToStr(lines.GetCount()));
    for (Integer i = 0; i < lines.GetCount(); ++i) {
        // Inner quotes are doubled so that the reader does not end the item
        // at the first one.
        String item = lines.Get(i);
        ConfigReplaceAll(item, u"\"", u"\"\"");
        WriteINIString(fileName, section, itemPrefix + IntToStr(i), u"\"" + item + u"\"");
    }
}

// --- string tables of PE files ----------------------------------------------------

namespace {

struct TPEView {
    std::string_view Bytes;

    bool Read16(std::size_t at, Cardinal& v) const
    {
        if (at + 2 > Bytes.size()) return false;
        v = Byte(Bytes[at]) | Cardinal(Byte(Bytes[at + 1])) << 8;
        return true;
    }
    bool Read32(std::size_t at, Cardinal& v) const
    {
        if (at + 4 > Bytes.size()) return false;
        v = Byte(Bytes[at]) | Cardinal(Byte(Bytes[at + 1])) << 8 | Cardinal(Byte(Bytes[at + 2])) << 16 |
            Cardinal(Byte(Bytes[at + 3])) << 24;
        return true;
    }
};

// The entry of a resource directory with the given id: its offset field.
bool FindResourceEntry(const TPEView& pe, std::size_t dir, Cardinal id, bool anyId, Cardinal& offset)
{
    Cardinal named, ids;
    if (!pe.Read16(dir + 12, named) || !pe.Read16(dir + 14, ids)) return false;
    for (Cardinal i = 0; i < named + ids; ++i) {
        Cardinal name, off;
        if (!pe.Read32(dir + 16 + 8 * i, name) || !pe.Read32(dir + 20 + 8 * i, off)) return false;
        if ((name & 0x80000000) == 0 && (anyId || name == id)) {
            offset = off;
            return true;
        }
    }
    return false;
}

} // namespace

bool LoadPEStringResource(const String& fileName, Cardinal id, String& text)
{
    AnsiString data;
    try {
        data = LoadFileToAnsiString(fileName);
    } catch (const Exception&) {
        return false;
    }
    TPEView pe{data};
    Cardinal peAt, sig, sections, optSize, magic;
    if (data.size() < 64 || data[0] != 'M' || data[1] != 'Z' || !pe.Read32(0x3C, peAt)) return false;
    if (!pe.Read32(peAt, sig) || sig != 0x4550) return false;
    std::size_t coff = peAt + 4, opt = coff + 20;
    if (!pe.Read16(coff + 2, sections) || !pe.Read16(coff + 16, optSize) || !pe.Read16(opt, magic)) return false;
    // The data directories follow the fixed part of the optional header,
    // which is 16 bytes longer in the 64-bit form.
    std::size_t dirs = opt + (magic == 0x20B ? 112 : magic == 0x10B ? 96 : 0);
    Cardinal count, rsrcRva;
    if (dirs == opt || !pe.Read32(dirs - 4, count) || count < 3 || !pe.Read32(dirs + 16, rsrcRva) || rsrcRva == 0)
        return false;
    std::size_t table = opt + optSize;
    auto toFile = [&](Cardinal rva, std::size_t& at) {
        for (Cardinal s = 0; s < sections; ++s) {
            Cardinal va, rawSize, raw, vsize;
            std::size_t h = table + 40 * s;
            if (!pe.Read32(h + 8, vsize) || !pe.Read32(h + 12, va) || !pe.Read32(h + 16, rawSize) ||
                !pe.Read32(h + 20, raw))
                return false;
            Cardinal size = std::max(vsize, rawSize);
            if (rva >= va && rva - va < size) {
                at = std::size_t(raw) + (rva - va);
                return at < data.size();
            }
        }
        return false;
    };
    std::size_t root;
    if (!toFile(rsrcRva, root)) return false;
    constexpr Cardinal kRtString = 6;
    Cardinal typeOff, nameOff, langOff;
    if (!FindResourceEntry(pe, root, kRtString, false, typeOff) || !(typeOff & 0x80000000)) return false;
    if (!FindResourceEntry(pe, root + (typeOff & 0x7FFFFFFF), id / 16 + 1, false, nameOff) ||
        !(nameOff & 0x80000000))
        return false;
    if (!FindResourceEntry(pe, root + (nameOff & 0x7FFFFFFF), 0, true, langOff) || (langOff & 0x80000000))
        return false;
    Cardinal blockRva, blockSize;
    std::size_t block;
    if (!pe.Read32(root + langOff, blockRva) || !pe.Read32(root + langOff + 4, blockSize) || !toFile(blockRva, block))
        return false;
    // A block holds 16 counted UTF-16 strings; the wanted one is id mod 16.
    std::size_t at = block, end = std::min<std::size_t>(data.size(), block + blockSize);
    for (Cardinal i = 0; i < 16; ++i) {
        Cardinal len;
        if (at + 2 > end || !pe.Read16(at, len)) return false;
        at += 2;
        if (at + 2 * std::size_t(len) > end) return false;
        if (i == id % 16) {
            if (len == 0) return false;
            text.assign(len, u'\0');
            std::memcpy(text.data(), data.data() + at, 2 * std::size_t(len));
            return true;
        }
        at += 2 * std::size_t(len);
    }
    return false;
}

// --- TInMemIniFile ------------------------------------------------------------------

namespace {

bool IsHex(Char c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f'); }

unsigned HexValue(StringView s)
{
    unsigned v = 0;
    for (Char c : s) v = v * 16 + (c <= u'9' ? c - u'0' : (c | 0x20) - u'a' + 10);
    return v;
}

String DoublePercent(StringView s)
{
    String out(s);
    ConfigReplaceAll(out, u"%", u"%%");
    return out;
}

String TrimRightBlanks(StringView s)
{
    while (!s.empty() && s.back() <= u' ') s.remove_suffix(1);
    return String(s);
}

String TrimLeftBlanks(StringView s)
{
    while (!s.empty() && s.front() <= u' ') s.remove_prefix(1);
    return String(s);
}

} // namespace

TInMemIniFile::TInMemIniFile(const String& fileName, const String& oldFileName, const String& firstLine,
                             const String& lastLine, const String& sectionLine, const String& xmlLastLine)
    : TCustomIniFile(fileName), FOldFilename(oldFileName), FFirstLine(firstLine), FLastLine(lastLine),
      FSectionLine(sectionLine), FXMLLastLine(xmlLastLine)
{
    FTimes = GetFileTimes(fileName);
    Load();
}

TInMemIniFile::~TInMemIniFile() = default;

void TInMemIniFile::Clear() { FSections.clear(); }

bool TInMemIniFile::LoadFrom(const String& fileName)
{
    if (fileName.empty() || !FileExists(fileName)) return false;
    TStringList lines;
    lines.SetText(LoadTextFile(fileName, std::nullopt));
    Integer first, last;
    String section = ExtractSection(lines, first, last);
    if (section.empty()) return false;
    TStringList parsed;
    parsed.SetText(section);
    SetStrings(parsed);
    DecodeData(parsed);
    SetStrings(parsed);
    return true;
}

void TInMemIniFile::Load()
{
    Clear();
    if (!LoadFrom(GetFileName())) LoadFrom(FOldFilename);
}

String TInMemIniFile::ExtractSection(const TStrings& lines, Integer& first, Integer& last) const
{
    first = last = -1;
    String header = u"[" + FSectionLine + u"]";
    for (Integer i = 0; i < lines.GetCount(); ++i)
        if (SameText(lines.Get(i), header)) {
            first = i;
            break;
        }
    if (first < 0) return {};
    last = first;
    for (Integer i = first + 1; i < lines.GetCount(); ++i) {
        String s = lines.Get(i);
        if (s.empty() || s[0] == u' ' || s[0] == u'<' || s[0] == u'[' ||
            (!FLastLine.empty() && s.find(FLastLine) != String::npos))
            break;
        last = i;
    }
    String text;
    for (Integer i = first; i <= last; ++i) text += lines.Get(i) + u"\r\n";
    return text;
}

void TInMemIniFile::SetStrings(const TStrings& lines)
{
    Clear();
    TStringList* current = nullptr;
    for (Integer i = 0; i < lines.GetCount(); ++i) {
        String s = Trim(lines.Get(i));
        if (s.empty() || s[0] == u';') continue;
        if (s.front() == u'[' && s.back() == u']') {
            FSections.emplace_back(Trim(StringView(s).substr(1, s.size() - 2)), std::make_unique<TStringList>());
            current = FSections.back().second.get();
            continue;
        }
        if (!current) continue;
        std::size_t eq = s.find(u'=');
        if (eq == String::npos) current->Add(s);
        else current->Add(Trim(StringView(s).substr(0, eq)) + u"=" + Trim(StringView(s).substr(eq + 1)));
    }
}

void TInMemIniFile::GetStrings(TStrings& lines) const
{
    lines.Clear();
    for (const auto& [name, section] : FSections) {
        lines.Add(u"[" + name + u"]");
        lines.AddStrings(section.get());
        lines.Add(String());
    }
}

TStringList* TInMemIniFile::FindSection(const String& name) const
{
    for (const auto& [sectionName, section] : FSections)
        if (SameText(sectionName, name)) return section.get();
    return nullptr;
}

String TInMemIniFile::ReadString(const String& section, const String& ident, const String& defaultValue)
{
    TStringList* s = FindSection(section);
    Integer i = s ? s->IndexOfName(ident) : -1;
    if (i < 0) return defaultValue;
    String line = s->Get(i);
    return line.substr(line.find(u'=') + 1);
}

void TInMemIniFile::WriteString(const String& section, const String& ident, const String& value)
{
    TStringList* s = FindSection(section);
    if (!s) {
        FSections.emplace_back(section, std::make_unique<TStringList>());
        s = FSections.back().second.get();
    }
    Integer i = s->IndexOfName(ident);
    if (i >= 0) s->Put(i, ident + u"=" + value);
    else s->Add(ident + u"=" + value);
}

void TInMemIniFile::ReadSection(const String& section, TStrings* strings)
{
    strings->Clear();
    if (TStringList* s = FindSection(section))
        for (Integer i = 0; i < s->GetCount(); ++i) {
            String line = s->Get(i);
            strings->Add(line.substr(0, line.find(u'=')));
        }
}

void TInMemIniFile::ReadSections(TStrings* strings)
{
    strings->Clear();
    for (const auto& entry : FSections) strings->Add(entry.first);
}

void TInMemIniFile::ReadSectionValues(const String& section, TStrings* strings)
{
    strings->Clear();
    if (TStringList* s = FindSection(section)) strings->AddStrings(s);
}

void TInMemIniFile::EraseSection(const String& section)
{
    for (auto it = FSections.begin(); it != FSections.end(); ++it)
        if (SameText(it->first, section)) {
            FSections.erase(it);
            return;
        }
}

void TInMemIniFile::DeleteKey(const String& section, const String& ident)
{
    if (TStringList* s = FindSection(section)) {
        Integer i = s->IndexOfName(ident);
        if (i >= 0) s->Delete(i);
    }
}

void TInMemIniFile::EncodeData(TStrings& lines)
{
    if (lines.GetCount() == 0) return;
    String first = DoublePercent(FFirstLine), last = DoublePercent(FLastLine);
    for (Integer i = 0; i < lines.GetCount(); ++i) {
        String s = DoublePercent(lines.Get(i));
        double number;
        if (s != first && s != last && !TryStrToFloat(s, number)) {
            String out;
            for (Char c : s) {
                if (c < 32 || c == u'&' || c == u'<' || c == u'>' || c > 128) out += u"%U" + IntToHex(Cardinal(c), 4);
                else out += c;
            }
            s = out;
        }
        lines.Put(i, s);
    }
}

void TInMemIniFile::DecodeData(TStrings& lines)
{
    if (lines.GetCount() == 0) return;
    if (StrToIntDef(ReadString(FSectionLine, u"PallixLog Version", u"0"), 0) <= 463) return;
    String text = lines.GetText();
    if (text.find_first_of(u"<>") != String::npos) return;
    for (std::size_t i = text.find(u'%'); i != String::npos; i = text.find(u'%', i)) {
        StringView rest = StringView(text).substr(i + 1);
        if (!rest.empty() && rest[0] == u'%') i += 2;
        else if (rest.size() >= 5 && rest[0] == u'U' && IsHex(rest[1]) && IsHex(rest[2]) && IsHex(rest[3]) &&
                 IsHex(rest[4]))
            i += 6;
        else if (rest.size() >= 2 && IsHex(rest[0]) && IsHex(rest[1])) i += 3;
        else return;
    }
    std::vector<String> saved;
    for (Integer i = 0; i < lines.GetCount(); ++i) saved.push_back(lines.Get(i));
    try {
        String first = DoublePercent(FFirstLine), last = DoublePercent(FLastLine);
        for (Integer i = 0; i < lines.GetCount(); ++i) {
            String s = lines.Get(i);
            if (s == first || s == last) continue;
            String out;
            for (std::size_t k = 0; k < s.size(); ++k) {
                StringView rest = StringView(s).substr(k + 1);
                if (s[k] != u'%') out += s[k];
                else if (!rest.empty() && rest[0] == u'%') out += u"%%", ++k;
                else if (rest.size() >= 5 && rest[0] == u'U' && IsHex(rest[1]) && IsHex(rest[2]) && IsHex(rest[3]) &&
                         IsHex(rest[4]))
                    out += Char(HexValue(rest.substr(1, 4))), k += 5;
                else if (rest.size() >= 2 && IsHex(rest[0]) && IsHex(rest[1]))
                    out += AnsiToString(std::string(1, char(HexValue(rest.substr(0, 2))))), k += 2;
                else out += s[k];
            }
            lines.Put(i, out);
        }
        for (Integer i = 0; i < lines.GetCount(); ++i) {
            String s = lines.Get(i);
            ConfigReplaceAll(s, u"%%", u"%");
            lines.Put(i, s);
        }
    } catch (const Exception&) {
        for (Integer i = 0; i < lines.GetCount(); ++i) lines.Put(i, saved[static_cast<std::size_t>(i)]);
    }
}

void TInMemIniFile::UpdateFile()
{
    TStringList lines;
    GetStrings(lines);
    Integer n = lines.GetCount();
    if (n == 0 || !lines.Get(n - 1).empty()) lines.Add(FLastLine);
    else lines.Put(n - 1, FLastLine);
    lines.Insert(0, FFirstLine);
    EncodeData(lines);
    String block = lines.GetText();

    const String& fileName = GetFileName();
    bool exists = FileExists(fileName);
    AnsiString raw = exists ? LoadFileToAnsiString(fileName) : AnsiString();
    TTextEncoding encoding = teUTF8;
    std::size_t bom = 0;
    bool hasBom = DetectEncoding(reinterpret_cast<const Byte*>(raw.data()), raw.size(), encoding, bom);
    // A host file without a mark is read and written back in the ANSI code
    // page, which maps every byte to one character and back: writing it as
    // UTF-8 would re-encode the host's own non-ASCII bytes.
    if (exists && !hasBom) encoding = teANSI;
    TStringList file;
    file.SetText(DecodeLoggerText(raw, teANSI));
    Integer first, last;
    String text;
    if (!ExtractSection(file, first, last).empty()) {
        if (!FFirstLine.empty() && first > 0) {
            String s = file.Get(first - 1);
            std::size_t at = s.find(FFirstLine);
            if (at != String::npos) {
                s = TrimRightBlanks(StringView(s).substr(0, at));
                file.Put(first - 1, s);
                if (s.empty()) --first;
            }
        }
        if (!FLastLine.empty() && last + 1 < file.GetCount()) {
            String s = file.Get(last + 1);
            std::size_t at = s.find(FLastLine);
            if (at != String::npos) {
                s = TrimLeftBlanks(StringView(s).substr(at + FLastLine.size()));
                file.Put(last + 1, s);
                if (s.empty()) ++last;
            }
        }
        for (Integer i = last; i >= first; --i) file.Delete(i);
        file.Insert(first, Trim(block));
        text = file.GetText();
    } else {
        text = DecodeLoggerText(raw, teANSI);
        std::size_t at = FXMLLastLine.empty() ? String::npos : text.find(FXMLLastLine);
        if (at != String::npos) {
            while (at > 0 && text[at - 1] == u' ') --at;
            text.insert(at, block);
        } else {
            text += u"\r\n" + block;
        }
    }
    // Without a final line break in the original the rebuilt list must not
    // add one.
    if (!raw.empty() && raw.back() != '\n' && text.size() >= 2 && text.ends_with(u"\r\n")) text.resize(text.size() - 2);
    TBytes bytes = GetPreamble(encoding);
    if (exists && !hasBom) bytes.clear();
    TBytes body = EncodeText(text, encoding);
    bytes.insert(bytes.end(), body.begin(), body.end());
    WriteBytesToFile(fileName, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), false);
    if (FTimes.Valid) SetFileTimes(fileName, FTimes);
}

// --- start and stop -------------------------------------------------------------------

namespace {
int GConfigStarts = 0;
}

void EConfigStart()
{
    if (GConfigStarts++ != 0) return;
    SafeExec(ConfigInit, u"EConfig.Init");
}

void EConfigStop()
{
    if (GConfigStarts == 0 || --GConfigStarts != 0) return;
    SafeExec(ConfigDone, u"EConfig.Done");
}
