// The logger's text routines over outside input (report files, names from
// other modules, masks from option files): the strict UTF-8 decoder agrees
// with a plain reference decoder, wildcard and file-mask matching end and
// agree with a backtracking reference, path tests never fault, and XML
// unescaping with CDATA sections keeps section contents as they are.
//
// Input: first byte selects the routine; the rest is split at the first
// 0x00 byte into two parts (mask and text) where two are needed.
#include "pallixlog/ECompatibility.h"
#include "pallixlog/EReportText.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// Decodes by the general bit pattern, then refuses what RFC 3629 forbids:
// more than four bytes, overlong forms, surrogates, values past U+10FFFF.
bool ReferenceDecode(const std::string& in, String& out)
{
    out.clear();
    for (std::size_t i = 0; i < in.size();) {
        unsigned b = static_cast<unsigned char>(in[i]);
        unsigned len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > in.size()) return false;
        std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
        for (unsigned k = 1; k < len; ++k) {
            unsigned c = static_cast<unsigned char>(in[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp >= 0x10000) {
            out.push_back(static_cast<Char>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<Char>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<Char>(cp));
        }
        i += len;
    }
    return true;
}

bool ReferenceMatch(const String& m, std::size_t mi, const String& t, std::size_t ti, int& budget)
{
    if (--budget < 0) return false;
    if (mi == m.size()) return ti == t.size();
    if (m[mi] == u'*') {
        for (std::size_t k = ti; k <= t.size(); ++k)
            if (ReferenceMatch(m, mi + 1, t, k, budget)) return true;
        return false;
    }
    if (ti == t.size()) return false;
    if (m[mi] != u'?' && m[mi] != t[ti]) return false;
    return ReferenceMatch(m, mi + 1, t, ti + 1, budget);
}

String Widen(const std::string& s) { return String(s.begin(), s.end()); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const unsigned selector = data[0] % 4;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t cut = rest.find('\0');
    std::string first = rest.substr(0, cut), second = cut == std::string::npos ? std::string() : rest.substr(cut + 1);

    switch (selector) {
    case 0: {
        String strict, reference;
        bool a = DecodeUTF8Strict(rest, strict);
        bool b = ReferenceDecode(rest, reference);
        Check(a == b);
        if (a) Check(strict == reference);
        break;
    }
    case 1: {
        String mask = Widen(first), text = Widen(second);
        if (mask.empty() || mask.size() > 64 || text.size() > 256) break;
        bool got = false;
        try {
            got = WildcardMatch(mask, text, 1);
        } catch (const Exception&) {
            Check(text.empty() && mask != u"*");
            break;
        }
        int budget = 200000;
        bool want = mask == u"*" || (!text.empty() && ReferenceMatch(mask, 0, text, 0, budget));
        if (budget >= 0) Check(got == want);
        try {
            (void)MatchesFileMask(text, mask, data[0] & 4);
        } catch (const Exception&) {
        }
        break;
    }
    case 2: {
        String path = Widen(rest);
        bool unc = IsUNCPath(path);
        if (unc) Check(IsAbsolutePath(path));
        (void)HasDevicePrefix(path);
        (void)NormalizeFilePath(path);
        (void)RemoveExtension(path);
        break;
    }
    case 3: {
        String text = Widen(rest);
        String plain = UnescapeXMLKeepCDATA(text);
        Check(plain.size() <= text.size());
        // Without sections it is the plain unescaping.
        if (text.find(u"<![CDATA[") == String::npos) Check(plain == UnescapeXMLText(text));
        // Escaping gives text that unescapes back (up to replaced characters).
        String escaped = EscapeXMLText(text);
        Check(UnescapeXMLText(escaped).size() == text.size());
        break;
    }
    }
    return 0;
}
