#include "store/MemUtils.h"

#include "rtl/Collation.h"
#include "rtl/Format.h"

#include <atomic>
#include <type_traits>
#include <utility>
#include <zlib.h>

// ---------------------------------------------------------------------------
// Memory and buffers

void CopyBufferAnsi(const AnsiString& S, void* Dest, NativeInt Count)
{
    CopyBuffer(S.data(), Dest, Count);
}

void CopyBufferWide(const String& S, void* Dest, NativeInt Count)
{
    CopyBuffer(S.data(), Dest, Count);
}

bool SameGUID(const TGUID& G1, const TGUID& G2)
{
    return std::memcmp(&G1, &G2, sizeof(TGUID)) == 0;
}

void ByteSwapInt64(void* P)
{
    auto* b = static_cast<Byte*>(P);
    for (int i = 0; i < 4; ++i)
        std::swap(b[i], b[7 - i]);
}

// ---------------------------------------------------------------------------
// Zero-terminated UTF-16 text

Integer StrLenW(const Char* S)
{
    Integer n = 0;
    while (S[n] != 0)
        ++n;
    return n;
}

Char* StrCopyLimitW(Char* Dest, const Char* Source, Cardinal Count)
{
    Cardinal i = 0;
    for (; i < Count && Source[i] != 0; ++i)
        Dest[i] = Source[i];
    Dest[i] = 0;
    return Dest;
}

void ClearTrailingBlanksA(void* Buf, Integer Len)
{
    auto* p = static_cast<AnsiChar*>(Buf);
    if (Len == -1)
        Len = static_cast<Integer>(std::strlen(p));
    for (Integer i = Len - 1; i >= 0; --i) {
        if (p[i] != ' ' && p[i] != 0)
            break;
        p[i] = 0;
    }
}

void ClearTrailingBlanksW(void* Buf, Integer Len)
{
    auto* p = static_cast<Char*>(Buf);
    if (Len == -1)
        Len = StrLenW(p);
    for (Integer i = Len - 1; i >= 0; --i) {
        if (p[i] != u' ' && p[i] != 0)
            break;
        p[i] = 0;
    }
}

// ---------------------------------------------------------------------------
// Locale comparison

namespace {

// At most Count units, never past the terminator.
StringView Prefix(const Char* S, Integer Count)
{
    Integer n = 0;
    while (n < Count && S[n] != 0)
        ++n;
    return StringView(S, static_cast<std::size_t>(n));
}

Integer LocaleCompare(Cardinal flags, StringView S1, StringView S2)
{
    return CompareStringW(LOCALE_USER_DEFAULT, flags | SORT_STRINGSORT, S1, S2) - 2;
}

} // namespace

Integer CompareStrCountW(const Char* S1, const Char* S2, Integer Count)
{
    return LocaleCompare(0, Prefix(S1, Count), Prefix(S2, Count));
}

Integer CompareTextCountW(const Char* S1, const Char* S2, Integer Count)
{
    return LocaleCompare(NORM_IGNORECASE, Prefix(S1, Count), Prefix(S2, Count));
}

Integer CompareStrW(const Char* S1, const Char* S2)
{
    return LocaleCompare(0, StringView(S1), StringView(S2));
}

Integer CompareTextW(const Char* S1, const Char* S2)
{
    return LocaleCompare(NORM_IGNORECASE, StringView(S1), StringView(S2));
}

// ---------------------------------------------------------------------------
// Hexadecimal text

namespace {

const char HexDigits[] = "0123456789ABCDEF";

// Characters from "0" to "f": digits and both cases of A-F have their
// values, everything else in the range counts as 0; outside it, -1.
int HexValue(unsigned c)
{
    if (c < u'0' || c > u'f')
        return -1;
    if (c <= u'9')
        return static_cast<int>(c - u'0');
    if (c >= u'A' && c <= u'F')
        return static_cast<int>(c - u'A' + 10);
    if (c >= u'a')
        return static_cast<int>(c - u'a' + 10);
    return 0;
}

template <class C>
void ToHex(const Byte* Bytes, C* Chars, Integer Count)
{
    for (Integer i = 0; i < Count; ++i) {
        Chars[2 * i] = static_cast<C>(HexDigits[Bytes[i] >> 4]);
        Chars[2 * i + 1] = static_cast<C>(HexDigits[Bytes[i] & 0x0F]);
    }
}

template <class C>
Integer FromHex(const C* Chars, Byte* Bytes, Integer Count)
{
    using U = std::make_unsigned_t<C>;
    for (Integer i = 0; i < Count; ++i) {
        // The second character is read only when the first is a digit, so
        // that a text ending in a terminator inside the count is not read
        // past it.
        const int hi = HexValue(static_cast<U>(Chars[2 * i]));
        if (hi < 0)
            return i;
        const int lo = HexValue(static_cast<U>(Chars[2 * i + 1]));
        if (lo < 0)
            return i;
        Bytes[i] = static_cast<Byte>(hi * 16 + lo);
    }
    return Count < 0 ? 0 : Count;
}

} // namespace

void BytesToHexChars(const Byte* Bytes, Char* Chars, Integer Count)
{
    ToHex(Bytes, Chars, Count);
}

void BytesToHexAnsi(const Byte* Bytes, AnsiChar* Chars, Integer Count)
{
    ToHex(Bytes, Chars, Count);
}

Integer HexCharsToBytes(const Char* Chars, Byte* Bytes, Integer Count)
{
    return FromHex(Chars, Bytes, Count);
}

Integer HexAnsiToBytes(const AnsiChar* Chars, Byte* Bytes, Integer Count)
{
    return FromHex(Chars, Bytes, Count);
}

// ---------------------------------------------------------------------------
// Variants

void SetOleVariantEmpty(Variant& V)
{
    V.Clear();
}

void PtrToVariant(const void* P, Variant& V)
{
    V = *static_cast<const Variant*>(P);
}

void VariantToPtr(void* P, const Variant& V)
{
    *static_cast<Variant*>(P) = V;
}

namespace {

bool IsText(const Variant& V)
{
    const TVarType t = V.VarType();
    return t == varOleStr || t == varString || t == varUString;
}

bool IsEmptyText(const Variant& V)
{
    return IsText(V) && V.AsString().empty();
}

bool IsByteArray(const Variant& V)
{
    return V.VarType() == (varArray | varByte) && VarArrayDimCount(V) == 1;
}

} // namespace

bool VarEqual(const Variant& V1, const Variant& V2)
{
    const TVarType t1 = V1.VarType();
    const TVarType t2 = V2.VarType();
    if ((t1 == varOleStr && IsText(V2)) || (t2 == varOleStr && IsText(V1)))
        return V1.AsString() == V2.AsString();
    if (t1 == varNull || t2 == varNull)
        return t1 == t2;
    if (IsEmptyText(V1))
        return IsEmptyText(V2);
    if (IsEmptyText(V2))
        return false;
    const bool bytes1 = IsByteArray(V1);
    const bool bytes2 = IsByteArray(V2);
    if (bytes1 || bytes2)
        return bytes1 && bytes2 && V1.AsBytes() == V2.AsBytes();
    return V1 == V2;
}

// ---------------------------------------------------------------------------
// Dates and times

TDateTime TimeStampToDateTimeChecked(const TTimeStamp& TS)
{
    if (TS.Time < 0 || TS.Date <= 0)
        throw EConvertError(u"'%d.%d' is not a valid timestamp", {TS.Date, TS.Time});
    const Integer days = TS.Date - DateDelta;
    const double time = static_cast<double>(TS.Time) / MSecsPerDay;
    return days >= 0 ? days + time : days - time;
}

bool TryEncodeDateValue(Word Year, Word Month, Word Day, TDateTime& Date)
{
    static const Word monthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                          {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
    if (Year < 1 || Year > 9999 || Month < 1 || Month > 12)
        return false;
    const bool leap = Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0);
    const Word* days = monthDays[leap ? 1 : 0];
    if (Day < 1 || Day > days[Month - 1])
        return false;
    Integer dayOfYear = Day;
    for (Word m = 1; m < Month; ++m)
        dayOfYear += days[m - 1];
    const Integer i = Year - 1;
    Date = i * 365 + i / 4 - i / 100 + i / 400 + dayOfYear - DateDelta;
    return true;
}

bool TryEncodeTimeValue(Word Hour, Word Minute, Word Second, Word MSec, TDateTime& Time)
{
    if (Hour > 23 || Minute > 59 || Second > 59 || MSec > 999)
        return false;
    Time = static_cast<double>(Hour * 3600000 + Minute * 60000 + Second * 1000 + MSec) / MSecsPerDay;
    return true;
}

bool TryEncodeDateTimeValue(Word Year, Word Month, Word Day, Word Hour, Word Minute, Word Second, Word MSec,
                            TDateTime& Value)
{
    TDateTime date = 0;
    TDateTime time = 0;
    if (!TryEncodeDateValue(Year, Month, Day, date) || !TryEncodeTimeValue(Hour, Minute, Second, MSec, time))
        return false;
    Value = date >= 0 ? date + time : date - time;
    return true;
}

TDateTime EncodeDateTimeChecked(Word Year, Word Month, Word Day, Word Hour, Word Minute, Word Second, Word MSec)
{
    TDateTime value = 0;
    if (!TryEncodeDateTimeValue(Year, Month, Day, Hour, Minute, Second, MSec, value))
        throw EConvertError(u"Invalid argument to date encode");
    return value;
}

// ---------------------------------------------------------------------------
// Compression

namespace {

const Char* const TooSmall = u"ZLib error: target buffer may be too small";

} // namespace

namespace {

// Constant-initialized (installed before any constructor of another unit
// runs) and trivially destructible (still installed while the process
// exits). Atomic so that even a late replacement is no data race.
std::atomic<TCompressProc> CompressHook{ZlibCompress};
std::atomic<TCompressProc> UncompressHook{ZlibUncompress};

} // namespace

TCompressProc GetCompressProc() { return CompressHook.load(std::memory_order_acquire); }
void SetCompressProc(TCompressProc Proc) { CompressHook.store(Proc, std::memory_order_release); }
TCompressProc GetUncompressProc() { return UncompressHook.load(std::memory_order_acquire); }
void SetUncompressProc(TCompressProc Proc) { UncompressHook.store(Proc, std::memory_order_release); }

void CheckCompressorLinked()
{
    if (!GetCompressProc())
        throw Exception(u"Compressor function is not linked");
    if (!GetUncompressProc())
        throw Exception(u"Uncompressor function is not linked");
}

Integer CompressBuffer(void* Dest, Integer& DestLen, const void* Source, Integer SourceLen)
{
    const TCompressProc proc = GetCompressProc();
    if (!proc)
        throw Exception(u"Compressor function is not linked");
    return proc(Dest, DestLen, Source, SourceLen);
}

Integer UncompressBuffer(void* Dest, Integer& DestLen, const void* Source, Integer SourceLen)
{
    const TCompressProc proc = GetUncompressProc();
    if (!proc)
        throw Exception(u"Uncompressor function is not linked");
    return proc(Dest, DestLen, Source, SourceLen);
}

// Z_BUF_ERROR from a finishing call means the output could not take the
// rest of the data (or, inflating, the input ended early): it is reported as
// the too-small case, like a stream that did not reach its end.
Integer ZlibCompress(void* Dest, Integer& DestLen, const void* Source, Integer SourceLen)
{
    if (SourceLen < 0 || DestLen < 0)
        throw EZCompressionError(u"Error");
    z_stream zs{};
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(Source));
    zs.avail_in = static_cast<uInt>(SourceLen);
    zs.next_out = static_cast<Bytef*>(Dest);
    zs.avail_out = static_cast<uInt>(DestLen);
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK)
        throw EZCompressionError(u"Error");
    const int result = deflate(&zs, Z_FINISH);
    const int endResult = deflateEnd(&zs);
    if (result < 0 && result != Z_BUF_ERROR)
        throw EZCompressionError(u"Error");
    if (result != Z_STREAM_END)
        throw EZLibError(TooSmall);
    // Ending a stream that was not finished reports Z_DATA_ERROR; here the
    // stream always ended, so a negative result is a real failure.
    if (endResult < 0)
        throw EZCompressionError(u"Error");
    DestLen = static_cast<Integer>(zs.total_out);
    return result;
}

Integer ZlibUncompress(void* Dest, Integer& DestLen, const void* Source, Integer SourceLen)
{
    if (SourceLen < 0 || DestLen < 0)
        throw EZDecompressionError(u"Error");
    z_stream zs{};
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(Source));
    zs.avail_in = static_cast<uInt>(SourceLen);
    zs.next_out = static_cast<Bytef*>(Dest);
    zs.avail_out = static_cast<uInt>(DestLen);
    if (inflateInit(&zs) != Z_OK)
        throw EZDecompressionError(u"Error");
    const int result = inflate(&zs, Z_FINISH);
    const int endResult = inflateEnd(&zs);
    if (result < 0 && result != Z_BUF_ERROR)
        throw EZDecompressionError(u"Error");
    if (result != Z_STREAM_END)
        throw EZLibError(TooSmall);
    if (endResult < 0)
        throw EZDecompressionError(u"Error");
    // Blobs written by other tools may hold fewer bytes than their recorded
    // size; the caller needs the real count rather than trusting the header.
    DestLen = static_cast<Integer>(zs.total_out);
    return result;
}

// ---------------------------------------------------------------------------
// Process-wide state

namespace {

struct WaitHooks {
    std::function<void()> StartWait;
    std::function<void()> StopWait;
    std::function<String()> ApplicationName;
};

// Never destroyed: a thread that outlives main may still call the hooks.
WaitHooks& Hooks()
{
    static WaitHooks& hooks = *new WaitHooks;
    return hooks;
}

} // namespace

void SetStartWaitProc(std::function<void()> Proc) { Hooks().StartWait = std::move(Proc); }
void SetStopWaitProc(std::function<void()> Proc) { Hooks().StopWait = std::move(Proc); }
void SetGetApplicationNameProc(std::function<String()> Proc) { Hooks().ApplicationName = std::move(Proc); }

void StartWait()
{
    if (const auto& proc = Hooks().StartWait)
        proc();
}

void StopWait()
{
    if (const auto& proc = Hooks().StopWait)
        proc();
}

String GetApplicationName()
{
    const auto& proc = Hooks().ApplicationName;
    return proc ? proc() : String();
}
