#include "rtl/CodePages.h"

#include "rtl/Exceptions.h"
#include "rtl/HoldOff.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

enum class Kind { SingleByte, MultiByte, Utf8, Utf16LE, Utf16BE };

struct PageInfo {
    Cardinal cp;
    Kind kind;
    const char* iconvName;
};

const PageInfo kPages[] = {
    {437, Kind::SingleByte, "CP437"},        {850, Kind::SingleByte, "CP850"},
    {852, Kind::SingleByte, "CP852"},        {866, Kind::SingleByte, "CP866"},
    {874, Kind::SingleByte, "CP874"},        {1250, Kind::SingleByte, "CP1250"},
    {1251, Kind::SingleByte, "CP1251"},      {1252, Kind::SingleByte, "CP1252"},
    {1253, Kind::SingleByte, "CP1253"},      {1254, Kind::SingleByte, "CP1254"},
    {1256, Kind::SingleByte, "CP1256"},      {1257, Kind::SingleByte, "CP1257"},
    {10000, Kind::SingleByte, "MACINTOSH"},  {20127, Kind::SingleByte, nullptr},
    {20866, Kind::SingleByte, "KOI8-R"},     {21866, Kind::SingleByte, "KOI8-U"},
    {28591, Kind::SingleByte, "ISO-8859-1"}, {28592, Kind::SingleByte, "ISO-8859-2"},
    {28595, Kind::SingleByte, "ISO-8859-5"}, {28599, Kind::SingleByte, "ISO-8859-9"},
    {28603, Kind::SingleByte, "ISO-8859-13"}, {28605, Kind::SingleByte, "ISO-8859-15"},
    {932, Kind::MultiByte, "CP932"},         {936, Kind::MultiByte, "CP936"},
    {949, Kind::MultiByte, "CP949"},         {950, Kind::MultiByte, "CP950"},
    {1200, Kind::Utf16LE, nullptr},          {1201, Kind::Utf16BE, nullptr},
    {65001, Kind::Utf8, nullptr},
};

constexpr Cardinal kDefaultACP = 1252;
constexpr Cardinal kOEMCP = 437;

const PageInfo* FindPage(Cardinal cp)
{
    for (const auto& p : kPages)
        if (p.cp == cp) return &p;
    return nullptr;
}

// A single-byte page as two tables. Undefined bytes 0x80..0x9F decode to the
// C1 control of the same value and encode back to that byte, as Windows does
// for 0x81, 0x8D, 0x8F, 0x90 and 0x9D of code page 1252; other undefined
// bytes (0xA0..0xFF of the ASCII page, for one) decode to '?'.
struct ByteTable {
    std::array<Char, 256> toUnicode{};
    std::vector<std::int16_t> fromUnicode = std::vector<std::int16_t>(65536, -1);
};

std::unique_ptr<ByteTable> BuildByteTable(const PageInfo& page)
{
    auto t = std::make_unique<ByteTable>();
    std::array<bool, 256> defined{};
    if (!page.iconvName) {
        for (int b = 0; b < 128; ++b) {
            t->toUnicode[b] = static_cast<Char>(b);
            defined[b] = true;
        }
    } else {
        iconv_t cd = iconv_open("UTF-16LE", page.iconvName);
        if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
        for (int b = 0; b < 256; ++b) {
            char in = static_cast<char>(b);
            unsigned char out[16];
            char* ip = &in;
            char* op = reinterpret_cast<char*>(out);
            std::size_t il = 1, ol = sizeof out;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            std::size_t r = iconv(cd, &ip, &il, &op, &ol);
            if (r != static_cast<std::size_t>(-1)) iconv(cd, nullptr, nullptr, &op, &ol); // flush
            std::size_t produced = sizeof out - ol;
            if (r != static_cast<std::size_t>(-1) && produced == 2) {
                t->toUnicode[b] = static_cast<Char>(out[0] | (out[1] << 8));
                defined[b] = true;
            }
        }
        iconv_close(cd);
    }
    for (int b = 0; b < 256; ++b)
        if (defined[b] && t->fromUnicode[t->toUnicode[b]] < 0) t->fromUnicode[t->toUnicode[b]] = static_cast<std::int16_t>(b);
    for (int b = 0; b < 256; ++b) {
        if (defined[b]) continue;
        if (b >= 0x80 && b <= 0x9F && t->fromUnicode[b] < 0) {
            t->toUnicode[b] = static_cast<Char>(b);
            t->fromUnicode[b] = static_cast<std::int16_t>(b);
        } else {
            t->toUnicode[b] = u'?';
        }
    }
    return t;
}

// Tables live for the whole process once built, and so do the map and lock
// that find them: never destroyed, so text still converts while the process
// exits (on a worker thread, or in the crash logger).
const ByteTable* GetByteTable(const PageInfo& page)
{
    struct Tables {
        THoldOffMutex mutex;
        std::map<Cardinal, std::unique_ptr<ByteTable>> built;
        std::map<Cardinal, bool> failed;
    };
    static Tables& tables = *new Tables;
    std::lock_guard<THoldOffMutex> lock(tables.mutex);
    auto it = tables.built.find(page.cp);
    if (it != tables.built.end()) return it->second.get();
    if (tables.failed.count(page.cp)) return nullptr;
    auto t = BuildByteTable(page);
    if (!t) {
        tables.failed[page.cp] = true;
        return nullptr;
    }
    return (tables.built[page.cp] = std::move(t)).get();
}

// iconv descriptors for the multi-byte pages. A descriptor carries
// conversion state and must not be shared, so a conversion borrows a pair
// from a process-wide pool and gives it back; the pool holds as many pairs
// per page as conversions ever ran at once. Pool and descriptors are never
// destroyed, for the same reason as the tables above (a per-thread cache
// would be torn down under a thread still converting during exit).
struct IconvPair {
    iconv_t encoder = reinterpret_cast<iconv_t>(-1);
    iconv_t decoder = reinterpret_cast<iconv_t>(-1);
};

struct IconvPool {
    THoldOffMutex mutex;
    std::map<Cardinal, std::vector<IconvPair>> idle;
};

IconvPool& Pool()
{
    static IconvPool& pool = *new IconvPool;
    return pool;
}

class IconvLease {
public:
    explicit IconvLease(const PageInfo& page) : FPage(page.cp)
    {
        {
            IconvPool& pool = Pool();
            std::lock_guard<THoldOffMutex> lock(pool.mutex);
            auto& idle = pool.idle[FPage];
            if (!idle.empty()) {
                FPair = idle.back();
                idle.pop_back();
                FValid = true;
                return;
            }
        }
        FPair.encoder = iconv_open(page.iconvName, "UTF-16LE");
        FPair.decoder = iconv_open("UTF-16LE", page.iconvName);
        FValid = FPair.encoder != reinterpret_cast<iconv_t>(-1) && FPair.decoder != reinterpret_cast<iconv_t>(-1);
        if (!FValid) {
            if (FPair.encoder != reinterpret_cast<iconv_t>(-1)) iconv_close(FPair.encoder);
            if (FPair.decoder != reinterpret_cast<iconv_t>(-1)) iconv_close(FPair.decoder);
        }
    }
    ~IconvLease()
    {
        if (!FValid) return;
        IconvPool& pool = Pool();
        std::lock_guard<THoldOffMutex> lock(pool.mutex);
        pool.idle[FPage].push_back(FPair);
    }
    IconvLease(const IconvLease&) = delete;
    IconvLease& operator=(const IconvLease&) = delete;

    explicit operator bool() const { return FValid; }
    IconvPair* operator->() { return &FPair; }

private:
    Cardinal FPage;
    IconvPair FPair;
    bool FValid = false;
};

bool IsHighSurrogate(Char c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(Char c) { return c >= 0xDC00 && c <= 0xDFFF; }

// One call of iconv over in[0, len) from a padded copy, so that a converter
// that reads or steps past the end of its input cannot leave our buffers.
// True when the whole input was converted.
bool ConvertOne(iconv_t cd, const char* in, std::size_t len, std::string& produced)
{
    char padded[16] = {};
    std::memcpy(padded, in, len);
    char* ip = padded;
    std::size_t il = len;
    char buf[32];
    char* op = buf;
    std::size_t ol = sizeof buf;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::size_t r = iconv(cd, &ip, &il, &op, &ol);
    if (r == static_cast<std::size_t>(-1) || il != 0 || ip != padded + len) return false;
    iconv(cd, nullptr, nullptr, &op, &ol);
    produced.assign(buf, static_cast<std::size_t>(op - buf));
    return true;
}

// Converting character by character, with iconv deciding what one
// character is, is how invalid input is handled: where iconv stops after an
// error differs between glibc's converters (its UHC converter for 949, for
// one, steps over a bad pair while the others stop at it).
void EncodeSlowly(iconv_t cd, StringView s, std::string& out, char defaultChar, bool& usedDefault)
{
    std::string unit;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t units = (i + 1 < s.size() && IsHighSurrogate(s[i]) && IsLowSurrogate(s[i + 1])) ? 2 : 1;
        char in[4];
        for (std::size_t k = 0; k < units; ++k) {
            in[2 * k] = static_cast<char>(s[i + k] & 0xFF);
            in[2 * k + 1] = static_cast<char>(s[i + k] >> 8);
        }
        if (ConvertOne(cd, in, 2 * units, unit)) {
            out += unit;
        } else {
            out += defaultChar;
            usedDefault = true;
        }
        i += units;
    }
}

void DecodeSlowly(iconv_t cd, std::string_view a, String& out, Char replacement, bool& invalid)
{
    std::string unit;
    for (std::size_t i = 0; i < a.size();) {
        // The double-byte pages have characters of one or two bytes.
        std::size_t used = 0;
        for (std::size_t len = 1; len <= 2 && i + len <= a.size() && !used; ++len)
            if (ConvertOne(cd, a.data() + i, len, unit)) used = len;
        if (!used) {
            out += replacement;
            invalid = true;
            ++i;
            continue;
        }
        for (std::size_t k = 0; k + 1 < unit.size(); k += 2)
            out += static_cast<Char>(static_cast<unsigned char>(unit[k]) | (static_cast<unsigned char>(unit[k + 1]) << 8));
        i += used;
    }
}

// Valid text converts in one call; anything else goes character by character.
bool EncodeMultiByte(const PageInfo& page, StringView s, std::string& out, char defaultChar, bool& usedDefault)
{
    IconvLease ic(page);
    if (!ic) return false;
    std::string in;
    in.reserve(s.size() * 2);
    for (Char c : s) {
        in += static_cast<char>(c & 0xFF);
        in += static_cast<char>(c >> 8);
    }
    std::string buf(in.size() * 2 + 16, '\0');
    char* ip = in.data();
    std::size_t il = in.size();
    char* op = buf.data();
    std::size_t ol = buf.size();
    iconv(ic->encoder, nullptr, nullptr, nullptr, nullptr);
    std::size_t r = iconv(ic->encoder, &ip, &il, &op, &ol);
    if (r != static_cast<std::size_t>(-1) && il == 0 && ip == in.data() + in.size() &&
        iconv(ic->encoder, nullptr, nullptr, &op, &ol) != static_cast<std::size_t>(-1)) {
        out.append(buf.data(), static_cast<std::size_t>(op - buf.data()));
        return true;
    }
    EncodeSlowly(ic->encoder, s, out, defaultChar, usedDefault);
    return true;
}

bool DecodeMultiByte(const PageInfo& page, std::string_view a, String& out, bool& invalid)
{
    IconvLease ic(page);
    if (!ic) return false;
    const Char replacement = page.cp == 932 ? Char(0x30FB) : Char(u'?');
    std::string in(a);
    std::string buf(in.size() * 4 + 16, '\0');
    char* ip = in.data();
    std::size_t il = in.size();
    char* op = buf.data();
    std::size_t ol = buf.size();
    iconv(ic->decoder, nullptr, nullptr, nullptr, nullptr);
    std::size_t r = iconv(ic->decoder, &ip, &il, &op, &ol);
    if (r != static_cast<std::size_t>(-1) && il == 0 && ip == in.data() + in.size()) {
        const std::size_t n = static_cast<std::size_t>(op - buf.data());
        out.reserve(out.size() + n / 2);
        for (std::size_t k = 0; k + 1 < n; k += 2)
            out += static_cast<Char>(static_cast<unsigned char>(buf[k]) | (static_cast<unsigned char>(buf[k + 1]) << 8));
        return true;
    }
    DecodeSlowly(ic->decoder, a, out, replacement, invalid);
    return true;
}

// Returns false for an unsupported code page.
bool Encode(Cardinal cp, StringView s, std::string& out, char defaultChar, bool& usedDefault)
{
    const PageInfo* page = FindPage(cp);
    if (!page) return false;
    switch (page->kind) {
    case Kind::SingleByte: {
        const ByteTable* t = GetByteTable(*page);
        if (!t) return false;
        out.reserve(out.size() + s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            std::int16_t b = t->fromUnicode[s[i]];
            if (b >= 0) {
                out += static_cast<char>(b);
                continue;
            }
            out += defaultChar;
            usedDefault = true;
            // A surrogate pair is one character.
            if (IsHighSurrogate(s[i]) && i + 1 < s.size() && IsLowSurrogate(s[i + 1])) ++i;
        }
        return true;
    }
    case Kind::MultiByte: return EncodeMultiByte(*page, s, out, defaultChar, usedDefault);
    case Kind::Utf8: out += StringToUTF8(s); return true;
    case Kind::Utf16LE:
    case Kind::Utf16BE: {
        const bool be = page->kind == Kind::Utf16BE;
        for (Char c : s) {
            char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
            out += be ? hi : lo;
            out += be ? lo : hi;
        }
        return true;
    }
    }
    return false;
}

bool Decode(Cardinal cp, std::string_view a, String& out, bool& invalid)
{
    const PageInfo* page = FindPage(cp);
    if (!page) return false;
    switch (page->kind) {
    case Kind::SingleByte: {
        const ByteTable* t = GetByteTable(*page);
        if (!t) return false;
        out.reserve(out.size() + a.size());
        for (unsigned char b : a) out += t->toUnicode[b];
        return true;
    }
    case Kind::MultiByte: return DecodeMultiByte(*page, a, out, invalid);
    case Kind::Utf8: {
        String s = UTF8ToString(a);
        if (StringToUTF8(s) != a) invalid = true;
        out += s;
        return true;
    }
    case Kind::Utf16LE:
    case Kind::Utf16BE: {
        const bool be = page->kind == Kind::Utf16BE;
        for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
            unsigned lo = static_cast<unsigned char>(a[be ? i + 1 : i]);
            unsigned hi = static_cast<unsigned char>(a[be ? i : i + 1]);
            out += static_cast<Char>(lo | (hi << 8));
        }
        if (a.size() % 2) {
            out += Char(0xFFFD);
            invalid = true;
        }
        return true;
    }
    }
    return false;
}

bool UsableAsACP(Cardinal cp)
{
    const PageInfo* p = FindPage(cp);
    return p && p->kind != Kind::Utf16LE && p->kind != Kind::Utf16BE && IsValidCodePage(cp);
}

// KVX_ACP when set (and not empty): the decimal number of a code page that
// can be the ANSI one. Anything else is refused rather than replaced by the
// default, since text would otherwise be stored in an encoding nobody chose.
Cardinal InitialACP()
{
    const char* env = std::getenv("KVX_ACP");
    if (env == nullptr || *env == '\0') return kDefaultACP;
    Cardinal cp = 0;
    bool ok = true;
    for (const char* p = env; *p && ok; ++p) {
        ok = *p >= '0' && *p <= '9' && cp <= (0xFFFFFFFFu - static_cast<Cardinal>(*p - '0')) / 10;
        if (ok) cp = cp * 10 + static_cast<Cardinal>(*p - '0');
    }
    if (!ok || !UsableAsACP(cp))
        throw EArgumentException(u"Invalid KVX_ACP value \"%s\": expected the number of a supported ANSI code page",
                                 {UTF8ToString(env)});
    return cp;
}

// Read at the first use. When KVX_ACP is refused the variable stays
// uninitialized, so every use raises the same error.
std::atomic<Cardinal>& ACP()
{
    static std::atomic<Cardinal> acp{InitialACP()};
    return acp;
}

Cardinal ResolveCodePageName(Cardinal cp)
{
    if (cp == CP_ACP || cp == CP_THREAD_ACP) return GetACP();
    if (cp == CP_OEMCP) return kOEMCP;
    return cp;
}

thread_local Cardinal lastError = 0;

// Failures are also reported through the thread's last error, where
// callers that raise the operating-system error look for them.
int Fail(Cardinal code)
{
    lastError = code;
    SetLastError(code);
    return 0;
}

} // namespace

Cardinal GetACP() { return ACP().load(std::memory_order_relaxed); }

void SetACP(Cardinal codePage)
{
    if (!UsableAsACP(codePage)) throw EArgumentException(u"Code page %d cannot be the ANSI code page", {codePage});
    ACP().store(codePage, std::memory_order_relaxed);
}

Cardinal GetOEMCP() { return kOEMCP; }

bool IsValidCodePage(Cardinal codePage)
{
    const PageInfo* p = FindPage(codePage);
    if (!p) return false;
    if (p->kind == Kind::SingleByte) return GetByteTable(*p) != nullptr;
    if (p->kind == Kind::MultiByte) return static_cast<bool>(IconvLease(*p));
    return true;
}

AnsiString StringToAnsi(StringView s, Cardinal codePage)
{
    const Cardinal cp = ResolveCodePageName(codePage);
    AnsiString out;
    bool used = false;
    if (!Encode(cp, s, out, '?', used)) throw EEncodingError(u"Code page %d is not supported", {cp});
    return out;
}

String AnsiToString(std::string_view a, Cardinal codePage)
{
    const Cardinal cp = ResolveCodePageName(codePage);
    String out;
    bool invalid = false;
    if (!Decode(cp, a, out, invalid)) throw EEncodingError(u"Code page %d is not supported", {cp});
    return out;
}

int WideCharToMultiByte(Cardinal codePage, Cardinal, const Char* src, int srcLen, char* dst, int dstLen,
                        const char* defaultChar, bool* usedDefaultChar)
{
    if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst))
        return Fail(ERROR_INVALID_PARAMETER);
    std::size_t n;
    if (srcLen == -1) {
        n = 0;
        while (src[n]) ++n;
        ++n; // the terminating zero is converted too
    } else {
        n = static_cast<std::size_t>(srcLen);
    }
    std::string out;
    bool used = false;
    if (!Encode(ResolveCodePageName(codePage), StringView(src, n), out, defaultChar ? *defaultChar : '?', used))
        return Fail(ERROR_INVALID_PARAMETER);
    if (usedDefaultChar) *usedDefaultChar = used;
    if (out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (dstLen == 0) {
        lastError = 0;
        return static_cast<int>(out.size());
    }
    if (out.size() > static_cast<std::size_t>(dstLen)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::copy(out.begin(), out.end(), dst);
    lastError = 0;
    return static_cast<int>(out.size());
}

int MultiByteToWideChar(Cardinal codePage, Cardinal flags, const char* src, int srcLen, Char* dst, int dstLen)
{
    if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst))
        return Fail(ERROR_INVALID_PARAMETER);
    std::size_t n;
    if (srcLen == -1) {
        n = 0;
        while (src[n]) ++n;
        ++n;
    } else {
        n = static_cast<std::size_t>(srcLen);
    }
    String out;
    bool invalid = false;
    if (!Decode(ResolveCodePageName(codePage), std::string_view(src, n), out, invalid)) return Fail(ERROR_INVALID_PARAMETER);
    if (invalid && (flags & MB_ERR_INVALID_CHARS)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    if (out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (dstLen == 0) {
        lastError = 0;
        return static_cast<int>(out.size());
    }
    if (out.size() > static_cast<std::size_t>(dstLen)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::copy(out.begin(), out.end(), dst);
    lastError = 0;
    return static_cast<int>(out.size());
}

Cardinal CodePageLastError() { return lastError; }
