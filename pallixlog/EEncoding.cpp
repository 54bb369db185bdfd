// Text conversions of the logger. Byte strings travel as std::string_view /
// AnsiString; texts are UTF-16.
#include "pallixlog/EEncoding.h"

#include "pallixlog/ECompatibility.h"
#include "rtl/CodePages.h"
#include "rtl/Lists.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Charset names as mail headers, web pages and XML declarations write them.
// The list mirrors the names the platform's code-page service lists as web,
// header and body charsets for the pages our converter knows.
struct TCharsetName {
    const char* Name;
    Cardinal CodePage;
};
const TCharsetName kCharsetNames[] = {
    {"utf-8", 65001},        {"unicode-1-1-utf-8", 65001}, {"unicode-2-0-utf-8", 65001},
    {"utf-16", 1200},        {"unicode", 1200},            {"unicodefffe", 1201},
    {"utf-16be", 1201},      {"us-ascii", 20127},          {"ascii", 20127},
    {"iso-8859-1", 28591},   {"latin1", 28591},            {"iso-8859-2", 28592},
    {"iso-8859-5", 28595},   {"iso-8859-7", 28597},        {"iso-8859-15", 28605},
    {"koi8-r", 20866},       {"koi8-u", 21866},            {"shift_jis", 932},
    {"sjis", 932},           {"x-sjis", 932},              {"gb2312", 936},
    {"gbk", 936},            {"ks_c_5601-1987", 949},      {"euc-kr", 949},
    {"big5", 950},           {"windows-1250", 1250},       {"windows-1251", 1251},
    {"windows-1252", 1252},  {"windows-1253", 1253},       {"windows-1254", 1254},
    {"windows-1255", 1255},  {"windows-1256", 1256},       {"windows-1257", 1257},
    {"windows-1258", 1258},  {"ibm437", 437},              {"cp866", 866},
    {"ibm866", 866},         {"windows-874", 874},
};

// Windows character-set numbers and the ANSI code page of each.
const std::pair<Cardinal, Cardinal> kCharsets[] = {
    {0, 1252},   {128, 932},  {129, 949},  {134, 936},  {136, 950}, {161, 1253}, {162, 1254},
    {163, 1258}, {177, 1255}, {178, 1256}, {186, 1257}, {204, 1251}, {222, 874}, {238, 1250},
};

// English language names and their default ANSI code page.
const std::pair<const char*, Cardinal> kLanguages[] = {
    {"English", 1252},  {"German", 1252},    {"French", 1252},   {"Italian", 1252},   {"Spanish", 1252},
    {"Portuguese", 1252}, {"Dutch", 1252},   {"Danish", 1252},   {"Swedish", 1252},   {"Norwegian", 1252},
    {"Finnish", 1252},  {"Polish", 1250},    {"Czech", 1250},    {"Slovak", 1250},    {"Hungarian", 1250},
    {"Croatian", 1250}, {"Romanian", 1250},  {"Slovenian", 1250}, {"Russian", 1251},  {"Ukrainian", 1251},
    {"Bulgarian", 1251}, {"Belarusian", 1251}, {"Serbian", 1251}, {"Greek", 1253},    {"Turkish", 1254},
    {"Hebrew", 1255},   {"Arabic", 1256},    {"Estonian", 1257}, {"Latvian", 1257},   {"Lithuanian", 1257},
    {"Vietnamese", 1258}, {"Thai", 874},     {"Japanese", 932},  {"Chinese", 936},    {"Korean", 949},
};

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

TTextEncoding EncodingOf(TOptEncoding e) { return e ? *e : teANSI; }

String DecodeWith(std::string_view bytes, TTextEncoding e)
{
    return DecodeText(reinterpret_cast<const Byte*>(bytes.data()), bytes.size(), e);
}

} // namespace

// --- encoders -----------------------------------------------------------------

String Base64EncodeString(std::string_view bytes)
{
    String out;
    out.reserve(CalcEncodedSize(bytes.size()));
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = Byte(bytes[i]) << 16 | Byte(bytes[i + 1]) << 8 | Byte(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += Char(kBase64[(v >> k) & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest) {
        unsigned v = Byte(bytes[i]) << 16 | (rest == 2 ? Byte(bytes[i + 1]) << 8 : 0);
        out += Char(kBase64[(v >> 18) & 63]);
        out += Char(kBase64[(v >> 12) & 63]);
        out += rest == 2 ? Char(kBase64[(v >> 6) & 63]) : u'=';
        out += u'=';
    }
    return out;
}

String Base64EncodeUTF8(StringView text) { return Base64EncodeString(StringToUTF8(text)); }

std::size_t CalcEncodedSize(std::size_t n) { return 4 * ((n + 2) / 3); }

AnsiString EncodeMIMEHeaderText(StringView text)
{
    if (std::all_of(text.begin(), text.end(), [](Char c) { return c < 128; })) return StringToAnsi(text);
    // One encoded word for the whole text: mail readers join adjacent words
    // anyway, and a single word cannot split a multi-byte character.
    return "=?utf-8?B?" + StringToAnsi(Base64EncodeUTF8(text)) + "?=";
}

String URLEncodeBytes(std::string_view bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    String out;
    for (char ch : bytes) {
        Byte b = Byte(ch);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_') {
            out += Char(b);
        } else {
            out += u'%';
            out += Char(hex[b >> 4]);
            out += Char(hex[b & 15]);
        }
    }
    return out;
}

String URLEncode(StringView text) { return URLEncodeBytes(StringToUTF8(text)); }

// --- declared encodings and code pages ------------------------------------------

AnsiString FindDeclaredEncoding(int kind, std::string_view bytes)
{
    std::string_view marker = kind == 1 ? "codepage=" : kind == 2 ? "encoding=" : "";
    if (marker.empty() || bytes.size() < marker.size()) return {};
    std::size_t at = std::string_view::npos;
    for (std::size_t i = 0; i + marker.size() <= bytes.size(); ++i) {
        std::size_t k = 0;
        while (k < marker.size() && LowerAscii(bytes[i + k]) == marker[k]) ++k;
        if (k == marker.size()) {
            at = i;
            break;
        }
    }
    if (at == std::string_view::npos) return {};
    std::string_view v = bytes.substr(at + marker.size(), 255);
    if (!v.empty() && v[0] == '"') v.remove_prefix(1);
    v = v.substr(0, v.find_first_of("\r\n"));
    v = v.substr(0, v.find_first_of("\">"));
    while (!v.empty() && Byte(v.front()) <= 32) v.remove_prefix(1);
    while (!v.empty() && Byte(v.back()) <= 32) v.remove_suffix(1);
    return AnsiString(v);
}

Cardinal CodePageFromCharsetName(StringView name)
{
    String lower = LowerCase(name);
    for (const auto& c : kCharsetNames)
        if (lower == U(c.Name)) return c.CodePage;
    return 0;
}

Cardinal CharsetToCodePage(Cardinal charset)
{
    for (const auto& c : kCharsets)
        if (c.first == charset) return c.second;
    return 0;
}

Cardinal CodePageFromLanguageName(StringView name)
{
    for (const auto& l : kLanguages)
        if (SameText(name, U(l.first))) return l.second;
    return 0;
}

String ConvertFromCodePage(std::string_view bytes, Cardinal codePage)
{
    if (bytes.empty()) return {};
    if (codePage == CP_UTF16LE) return DecodeWith(bytes, teUTF16LE);
    if (codePage == CP_UTF16BE) return DecodeWith(bytes, teUTF16BE);
    int n = MultiByteToWideChar(codePage, 0, bytes.data(), int(bytes.size()), nullptr, 0);
    if (n <= 0) return {};
    String out(std::size_t(n), u'\0');
    n = MultiByteToWideChar(codePage, 0, bytes.data(), int(bytes.size()), out.data(), n);
    out.resize(n > 0 ? std::size_t(n) : 0);
    return out;
}

AnsiString ConvertToCodePage(StringView text, Cardinal codePage)
{
    if (text.empty()) return {};
    int n = WideCharToMultiByte(codePage, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    AnsiString out(std::size_t(n), '\0');
    n = WideCharToMultiByte(codePage, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    out.resize(n > 0 ? std::size_t(n) : 0);
    return out;
}

Cardinal IsTextUnicodeHeuristic(std::string_view bytes)
{
    std::size_t chars = bytes.size() / 2;
    if (chars == 0) return 0;
    std::size_t zeroHigh = 0, zeroLow = 0;
    for (std::size_t i = 0; i < chars; ++i) {
        if (bytes[2 * i + 1] == 0) ++zeroHigh;
        if (bytes[2 * i] == 0) ++zeroLow;
    }
    if (zeroHigh * 2 >= chars && zeroLow == 0) return 0x01;
    if (zeroLow * 2 >= chars && zeroHigh == 0) return 0x10;
    return 0;
}

String AnsiTextToUnicode(std::string_view bytes, Cardinal codePage)
{
    if (bytes.empty()) return {};
    auto convert = [&](Cardinal cp) {
        String s = ConvertFromCodePage(bytes, cp);
        return s.empty() ? AnsiToString(bytes) : s;
    };
    if (codePage != 0) return convert(codePage);
    AnsiString declared = FindDeclaredEncoding(1, bytes);
    if (!declared.empty()) {
        String name = AnsiToString(declared);
        if (SameText(name, u"utf-8")) return UTF8ToString(bytes);
        Cardinal cp = CodePageFromCharsetName(name);
        return cp ? convert(cp) : AnsiToString(bytes);
    }
    Cardinal guess = IsTextUnicodeHeuristic(bytes);
    if (guess & 0x0F) return DecodeWith(bytes, teUTF16LE);
    if (guess & 0xF0) return DecodeWith(bytes, teUTF16BE);
    return AnsiToString(bytes);
}

String XMLTextToUnicode(std::string_view bytes, Cardinal codePage)
{
    if (bytes.empty()) return {};
    auto convert = [&](Cardinal cp) {
        String s = cp ? ConvertFromCodePage(bytes, cp) : String();
        return s.empty() ? UTF8ToString(bytes) : s;
    };
    if (codePage != 0) return convert(codePage);
    String name = AnsiToString(FindDeclaredEncoding(2, bytes));
    if (name.empty() || SameText(name, u"utf-8")) return UTF8ToString(bytes);
    return convert(CodePageFromCharsetName(name));
}

String UTF8BOMOrAnsiToString(std::string_view bytes)
{
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return UTF8ToString(bytes.substr(3));
    return AnsiToString(bytes);
}

String UTF8OrAnsiToString(std::string_view bytes)
{
    if (bytes.empty()) return {};
    bool high = std::any_of(bytes.begin(), bytes.end(), [](char c) { return Byte(c) >= 0x80; });
    String s;
    if (high && DecodeUTF8Strict(bytes, s)) return s;
    return AnsiToString(bytes);
}

String DecodeLoggerText(std::string_view bytes, TOptEncoding encoding)
{
    if (bytes.empty()) return {};
    if (bytes.substr(0, 6) == "Pallix") return AnsiToString(bytes);
    static const char kWideMagic[] = "P\0a\0l\0l\0i\0x\0";
    if (bytes.size() >= 12 && std::memcmp(bytes.data(), kWideMagic, 12) == 0)
        return DecodeWith(bytes.substr(0, bytes.size() / 2 * 2), teUTF16LE);
    TTextEncoding found;
    std::size_t bom = 0;
    TTextEncoding use = EncodingOf(encoding);
    if (DetectEncoding(reinterpret_cast<const Byte*>(bytes.data()), bytes.size(), found, bom)) use = found;
    return DecodeWith(bytes.substr(bom), use);
}

// --- text files -------------------------------------------------------------------

TOptEncoding GetEncodingForKind(int kind)
{
    // An enumerator needs no shared object. ASCII is written through the
    // ANSI code page, of which it is the lower half.
    switch (kind) {
    case 1: return teANSI;
    case 2: return teUTF8;
    case 3: return teANSI;
    default: return std::nullopt;
    }
}

TTextEncoding DetectFileEncoding(StringView fileName, TOptEncoding def)
{
    TTextEncoding result = EncodingOf(def);
    if (!FileExists(fileName)) return result;
    std::ifstream in(std::string(StringToUTF8(fileName)), std::ios::binary);
    char head[4096];
    in.read(head, sizeof head);
    TTextEncoding found;
    std::size_t bom = 0;
    if (DetectEncoding(reinterpret_cast<const Byte*>(head), std::size_t(in.gcount()), found, bom)) return found;
    return result;
}

String LoadTextFile(StringView fileName, TOptEncoding encoding)
{
    return DecodeLoggerText(LoadFileToAnsiString(fileName), encoding);
}

void SaveTextToFile(StringView fileName, StringView text, TOptEncoding encoding, bool append)
{
    String content(text);
    TTextEncoding use = EncodingOf(encoding);
    if (append && FileExists(fileName)) {
        // Re-encoding the whole file keeps exactly one mark, at the start.
        use = DetectFileEncoding(fileName, teANSI);
        content = LoadTextFile(fileName, use) + content;
    }
    TBytes bytes = GetPreamble(use);
    TBytes body = EncodeText(content, use);
    bytes.insert(bytes.end(), body.begin(), body.end());
    WriteBytesToFile(fileName, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), false);
}

void LoadStringListFromFile(TStrings& list, StringView fileName, TOptEncoding encoding)
{
    list.SetText(LoadTextFile(fileName, encoding));
}

void SaveStringListToFile(TStrings& list, StringView fileName, TOptEncoding encoding)
{
    if (!encoding && FileExists(fileName)) encoding = DetectFileEncoding(fileName, teANSI);
    SaveTextToFile(fileName, list.GetText(), encoding, false);
}
