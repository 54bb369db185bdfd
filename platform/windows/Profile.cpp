// Profile strings over whole-file reads and rewrites: settings files are
// small and written rarely.
#include "windows/Profile.h"

#include "rtl/CodePages.h"
#include "rtl/Streams.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr Cardinal kErrorFileNotFound = 2;
constexpr Cardinal kErrorAccessDenied = 5;
constexpr Cardinal kErrorInvalidParameter = 87;

struct TProfileFile {
    std::vector<String> Lines;
    TTextEncoding Encoding = teANSI;
    bool Exists = false;
};

bool IsBlank(Char c) { return c == u' ' || c == u'\t'; }

String TrimBlanks(StringView s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return String(s.substr(b, e - b));
}

bool SameName(StringView a, StringView b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        Char x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = Char(x - 32);
        if (y >= u'a' && y <= u'z') y = Char(y - 32);
        if (x != y) return false;
    }
    return true;
}

TProfileFile ReadProfile(const String& fileName)
{
    TProfileFile f;
    std::ifstream in(StringToUTF8(fileName), std::ios::binary);
    if (!in) return f;
    f.Exists = true;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t bom = 0;
    if (!DetectEncoding(reinterpret_cast<const Byte*>(bytes.data()), bytes.size(), f.Encoding, bom))
        f.Encoding = teANSI;
    String text = DecodeText(reinterpret_cast<const Byte*>(bytes.data()) + bom, bytes.size() - bom, f.Encoding);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of(u"\r\n", start);
        if (end == String::npos) end = text.size();
        f.Lines.push_back(text.substr(start, end - start));
        if (end < text.size() && text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') ++end;
        start = end + 1;
    }
    return f;
}

// The section name of a "[name]" line, or false.
bool SectionOf(const String& line, String& name)
{
    String t = TrimBlanks(line);
    if (t.size() < 2 || t.front() != u'[') return false;
    std::size_t close = t.find(u']');
    if (close == String::npos) return false;
    name = TrimBlanks(StringView(t).substr(1, close - 1));
    return true;
}

// The key of a "key=value" line, or false.
bool KeyOf(const String& line, String& key, String& value)
{
    std::size_t eq = line.find(u'=');
    if (eq == String::npos) return false;
    key = TrimBlanks(StringView(line).substr(0, eq));
    value = TrimBlanks(StringView(line).substr(eq + 1));
    return true;
}

} // namespace

String GetPrivateProfileStringW(const String& section, const String& key, const String& def,
                                const String& fileName, std::size_t bufferSize)
{
    auto cut = [&](String s) {
        if (bufferSize == 0) return String();
        if (s.size() >= bufferSize) s.resize(bufferSize - 1);
        return s;
    };
    TProfileFile f = ReadProfile(fileName);
    bool inSection = false;
    for (const String& line : f.Lines) {
        String name, k, v;
        if (SectionOf(line, name)) {
            if (inSection) break;
            inSection = SameName(name, section);
        } else if (inSection && KeyOf(line, k, v) && SameName(k, key)) {
            return cut(v);
        }
    }
    return cut(def);
}

bool WritePrivateProfileStringW(const String& section, const String& key, const String& value,
                                const String& fileName)
{
    auto bad = [](const String& s) { return s.find_first_of(u"\r\n") != String::npos; };
    if (section.empty() || key.empty() || bad(section) || bad(key) || bad(value) || key.find(u'=') != String::npos) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    TProfileFile f = ReadProfile(fileName);
    String entry = key + u"=" + value;
    std::size_t sectionAt = String::npos, insertAt = String::npos;
    for (std::size_t i = 0; i < f.Lines.size(); ++i) {
        String name, k, v;
        if (SectionOf(f.Lines[i], name)) {
            if (sectionAt != String::npos) break;
            if (SameName(name, section)) sectionAt = i, insertAt = i + 1;
        } else if (sectionAt != String::npos) {
            if (KeyOf(f.Lines[i], k, v) && SameName(k, key)) {
                f.Lines[i] = entry;
                insertAt = String::npos;
                break;
            }
            if (!TrimBlanks(f.Lines[i]).empty()) insertAt = i + 1;
        }
    }
    if (sectionAt == String::npos) {
        f.Lines.push_back(u"[" + section + u"]");
        f.Lines.push_back(entry);
    } else if (insertAt != String::npos) {
        f.Lines.insert(f.Lines.begin() + static_cast<std::ptrdiff_t>(insertAt), entry);
    }
    String text;
    for (const String& line : f.Lines) text += line + u"\r\n";
    TBytes bytes = f.Exists ? GetPreamble(f.Encoding) : TBytes();
    TBytes body = EncodeText(text, f.Encoding);
    bytes.insert(bytes.end(), body.begin(), body.end());
    std::ofstream out(StringToUTF8(fileName), std::ios::binary | std::ios::trunc);
    if (!out) {
        SetLastError(f.Exists ? kErrorAccessDenied : kErrorFileNotFound);
        return false;
    }
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        SetLastError(kErrorAccessDenied);
        return false;
    }
    return true;
}
