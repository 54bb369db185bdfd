#include "rtl/Collation.h"

#include "rtl/CharClass.h"
#include "rtl/CodePages.h"
#include "rtl/HoldOff.h"

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {

constexpr Cardinal kKnownFlags = NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS | SORT_STRINGSORT |
                                 NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH;
const char* const kDefaultLocale = "en_US";

// ICU locale name for a Windows locale id; nullptr when unknown.
const char* LocaleName(LCID lcid)
{
    const Cardinal langId = lcid & 0xFFFF;
    switch (langId) {
    case 0x0000:
    case LOCALE_USER_DEFAULT:
    case LOCALE_SYSTEM_DEFAULT: return kDefaultLocale;
    case LOCALE_INVARIANT: return "root";
    case 0x0404: return "zh_TW";
    case 0x0804: return "zh_CN";
    case 0x0C04: return "zh_HK";
    case 0x1004: return "zh_SG";
    case 0x040A: return "es@collation=traditional";
    case 0x0416: return "pt_BR";
    case 0x0816: return "pt_PT";
    default: break;
    }
    static const std::pair<Cardinal, const char*> languages[] = {
        {0x01, "ar"}, {0x02, "bg"}, {0x03, "ca"}, {0x04, "zh"}, {0x05, "cs"}, {0x06, "da"}, {0x07, "de"},
        {0x08, "el"}, {0x09, "en"}, {0x0A, "es"}, {0x0B, "fi"}, {0x0C, "fr"}, {0x0D, "he"}, {0x0E, "hu"},
        {0x0F, "is"}, {0x10, "it"}, {0x11, "ja"}, {0x12, "ko"}, {0x13, "nl"}, {0x14, "nb"}, {0x15, "pl"},
        {0x16, "pt"}, {0x18, "ro"}, {0x19, "ru"}, {0x1A, "hr"}, {0x1B, "sk"}, {0x1C, "sq"}, {0x1D, "sv"},
        {0x1E, "th"}, {0x1F, "tr"}, {0x20, "ur"}, {0x21, "id"}, {0x22, "uk"}, {0x23, "be"}, {0x24, "sl"},
        {0x25, "et"}, {0x26, "lv"}, {0x27, "lt"}, {0x29, "fa"}, {0x2A, "vi"}, {0x2D, "eu"}, {0x36, "af"},
        {0x39, "hi"}, {0x3E, "ms"},
    };
    const Cardinal primary = langId & 0x3FF;
    for (const auto& [id, name] : languages)
        if (id == primary) return name;
    return nullptr;
}

// Collators never change once configured, so one instance per locale and
// symbol handling serves every thread. The cache is never destroyed (nor
// are its collators closed): comparisons may still run on other threads,
// or in the crash logger, while the process exits.
class CollatorCache {
public:
    const UCollator* Get(const std::string& locale, bool ignoreSymbols)
    {
        std::lock_guard<THoldOffMutex> lock(mutex_);
        auto key = std::make_pair(locale, ignoreSymbols);
        auto it = collators_.find(key);
        if (it != collators_.end()) return it->second;
        UErrorCode err = U_ZERO_ERROR;
        UCollator* coll = ucol_open(locale == "root" ? "" : locale.c_str(), &err);
        if (U_FAILURE(err)) return nullptr;
        ucol_setAttribute(coll, UCOL_NORMALIZATION_MODE, UCOL_ON, &err);
        ucol_setAttribute(coll, UCOL_STRENGTH, UCOL_TERTIARY, &err);
        if (ignoreSymbols) {
            // Blanks, punctuation, symbols and currency signs weigh nothing.
            ucol_setAttribute(coll, UCOL_ALTERNATE_HANDLING, UCOL_SHIFTED, &err);
            ucol_setMaxVariable(coll, UCOL_REORDER_CODE_CURRENCY, &err);
        }
        if (U_FAILURE(err)) {
            ucol_close(coll);
            return nullptr;
        }
        collators_.emplace(key, coll);
        return coll;
    }

private:
    THoldOffMutex mutex_;
    std::map<std::pair<std::string, bool>, UCollator*> collators_;
};

CollatorCache& Cache()
{
    static CollatorCache& cache = *new CollatorCache;
    return cache;
}

String StripNonSpacingMarks(StringView s)
{
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&err);
    if (U_FAILURE(err)) return String(s);
    int32_t cap = static_cast<int32_t>(s.size() * 4 + 16);
    String d(static_cast<std::size_t>(cap), u'\0');
    int32_t len = unorm2_normalize(nfd, s.data(), static_cast<int32_t>(s.size()), d.data(), cap, &err);
    if (U_FAILURE(err)) return String(s);
    String out;
    out.reserve(static_cast<std::size_t>(len));
    for (int32_t i = 0; i < len;) {
        int32_t start = i;
        UChar32 c;
        U16_NEXT(d.data(), i, len, c);
        if (u_charType(c) == U_NON_SPACING_MARK) continue;
        out.append(d.data() + start, static_cast<std::size_t>(i - start));
    }
    return out;
}

String FoldWidth(StringView s)
{
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* nfkc = unorm2_getNFKCInstance(&err);
    String out;
    out.reserve(s.size());
    for (Char c : s) {
        if (c == 0x3000) {
            out += u' ';
        } else if (c >= 0xFF01 && c <= 0xFFEE && U_SUCCESS(err)) {
            Char buf[8];
            UErrorCode e = U_ZERO_ERROR;
            int32_t n = unorm2_normalize(nfkc, &c, 1, buf, 8, &e);
            if (U_SUCCESS(e)) out.append(buf, static_cast<std::size_t>(n));
            else out += c;
        } else {
            out += c;
        }
    }
    return out;
}

String FoldKana(StringView s)
{
    String out(s);
    for (auto& c : out)
        if ((c >= 0x3041 && c <= 0x3096) || c == 0x309D || c == 0x309E) c = static_cast<Char>(c + 0x60);
    return out;
}

String Prepare(StringView s, Cardinal flags)
{
    String r(s);
    if (flags & NORM_IGNOREWIDTH) r = FoldWidth(r);
    if (flags & NORM_IGNOREKANATYPE) r = FoldKana(r);
    if (flags & NORM_IGNORENONSPACE) r = StripNonSpacingMarks(r);
    if (flags & NORM_IGNORECASE) r = CharLowerStr(r);
    return r;
}

bool IsWordSortIgnorable(Char c) { return c == u'-' || c == u'\'' || c == 0xFF0D || c == 0xFF07; }

String WithoutHyphens(StringView s)
{
    String r;
    r.reserve(s.size());
    for (Char c : s)
        if (!IsWordSortIgnorable(c)) r += c;
    return r;
}

int Collate(const UCollator* coll, StringView a, StringView b)
{
    switch (ucol_strcoll(coll, a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()))) {
    case UCOL_LESS: return CSTR_LESS_THAN;
    case UCOL_GREATER: return CSTR_GREATER_THAN;
    default: return CSTR_EQUAL;
    }
}

int CompareIn(const std::string& locale, Cardinal flags, StringView a, StringView b)
{
    if (flags & ~kKnownFlags) return 0;
    const UCollator* coll = Cache().Get(locale, (flags & NORM_IGNORESYMBOLS) != 0);
    if (!coll) return 0;
    String x = Prepare(a, flags), y = Prepare(b, flags);
    if (!(flags & (SORT_STRINGSORT | NORM_IGNORESYMBOLS))) {
        // Word sort: hyphens and apostrophes only decide between otherwise
        // equal strings.
        String xs = WithoutHyphens(x), ys = WithoutHyphens(y);
        int r = Collate(coll, xs, ys);
        if (r != CSTR_EQUAL) return r;
        // The string with fewer of them comes first ("coop" before "co-op").
        const std::size_t xh = x.size() - xs.size(), yh = y.size() - ys.size();
        if (xh != yh) return xh < yh ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
    }
    return Collate(coll, x, y);
}

} // namespace

int CompareStringW(LCID locale, Cardinal flags, StringView a, StringView b)
{
    const char* name = LocaleName(locale);
    if (!name) return 0;
    return CompareIn(name, flags, a, b);
}

int CompareStringEx(std::string_view localeName, Cardinal flags, StringView a, StringView b)
{
    std::string name(localeName);
    for (auto& c : name)
        if (c == '-') c = '_';
    return CompareIn(name.empty() ? std::string(kDefaultLocale) : name, flags, a, b);
}

int CompareStringA(LCID locale, Cardinal flags, std::string_view a, std::string_view b)
{
    return CompareStringW(locale, flags, AnsiToString(a), AnsiToString(b));
}
