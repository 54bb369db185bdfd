// Converters whose source is text: AStr (zero-terminated ANSI inline), WStr
// (zero-terminated UTF-16 inline), and their heap forms ExtAStr and ExtWStr
// (a cell pointing to the string in the string heap; a nil cell is the
// empty text). A text is parsed into every number, Boolean, date, time and
// GUID type, copied into another text form, stored in a memo, or taken as
// the bytes of a byte string.
//
// They are the get direction when a server column is fetched as text and
// shown through a field of another type, and the put direction when a text
// field goes back to such a column, so a text that is no number or date is
// the everyday case: it answers a status and, without the flag, leaves the
// destination as it was.
#include "typemap/CRDataTypeMapConverters.h"

#include "store/CRTypes.h"

#include "rtl/StrUtils.h"

#include <charconv>

using namespace typemap_conv;

namespace {

template <Word S>
using CharOf = std::conditional_t<IsWideText<S>, Char, AnsiChar>;

template <class C>
std::size_t TextLength(const C* p)
{
    std::size_t n = 0;
    while (p[n] != 0)
        ++n;
    return n;
}

// The text as UTF-16, an ANSI one through the process's code page.
template <class C>
String ToString(const C* p, std::size_t n)
{
    if constexpr (std::is_same_v<C, Char>)
        return String(p, n);
    else
        return AnsiToString(std::string_view(p, n));
}

// A plain decimal integer (blanks and control characters around it, an
// optional sign, at most 18 digits) read straight from the characters; the
// common case of numeric text, spared the string the general path builds.
// Every text it accepts the general integer reader accepts with the same
// value.
template <class C>
bool ParsePlainInteger(const C* p, std::size_t n, Int64& Value)
{
    std::size_t i = 0;
    while (i < n && static_cast<unsigned>(p[i]) <= u' ')
        ++i;
    while (n > i && static_cast<unsigned>(p[n - 1]) <= u' ')
        --n;
    bool negative = false;
    if (i < n && (p[i] == '-' || p[i] == '+'))
        negative = p[i++] == '-';
    if (i == n || n - i > 18)
        return false;
    Int64 v = 0;
    for (; i < n; ++i) {
        const unsigned d = static_cast<unsigned>(p[i]) - '0';
        if (d > 9)
            return false;
        v = v * 10 + d;
    }
    Value = negative ? -v : v;
    return true;
}

// A plain decimal number (blanks and control characters around it, an
// optional sign, digits with the decimal separator, an optional exponent)
// read straight from the characters into the nearest double: the common
// case of a number column read as Float. False for every other text (and
// for one beyond the double range), which then takes the general reader.
template <class C>
bool ParsePlainDouble(const C* p, std::size_t n, Char Sep, double& Value)
{
    std::size_t i = 0;
    while (i < n && static_cast<unsigned>(p[i]) <= u' ')
        ++i;
    while (n > i && static_cast<unsigned>(p[n - 1]) <= u' ')
        --n;
    char buf[64];
    if (n - i >= sizeof buf)
        return false;
    if (i < n && p[i] == '+')
        ++i;
    std::size_t k = 0;
    bool separator = false, exponent = false, digits = false;
    for (; i < n; ++i) {
        const unsigned c = static_cast<unsigned>(p[i]);
        if (c >= '0' && c <= '9') {
            digits = digits || !exponent;
            buf[k++] = static_cast<char>(c);
        } else if (c == Sep && !separator && !exponent) {
            separator = true;
            buf[k++] = '.';
        } else if ((c == 'e' || c == 'E') && !exponent && digits) {
            exponent = true;
            buf[k++] = 'e';
        } else if ((c == '-' || c == '+') && (k == 0 || (exponent && buf[k - 1] == 'e'))) {
            buf[k++] = static_cast<char>(c);
        } else {
            return false;
        }
    }
    if (!digits)
        return false;
    const auto r = std::from_chars(buf, buf + k, Value);
    return r.ec == std::errc() && r.ptr == buf + k;
}

// A number in any float form, read as Extended so that 64-bit integers keep
// every digit; false when the text is no number.
bool ParseNumber(const String& Text, long double& Value)
{
    Byte extended[10];
    if (TDC::InternalStrToExtended(Text, extended, false) != csSuccess)
        return false;
    Value = ReadExtended(extended);
    return true;
}

// Text to an integer destination: an integer text (with the hexadecimal
// forms of the integer reader), else a number truncated toward zero (14 for
// a dropped fraction, 11 past the 64-bit range), else 1. Under the flag a
// number past the range stores the destination's bound on its side.
template <Word D, class C>
TConvertStatus TextToInt(const C* p, std::size_t n, const TConvertArgs& a)
{
    Int64 v;
    if (ParsePlainInteger(p, n, v))
        return PutInt<D>(v, a.Dest, a.Ignore);
    const String text = Trim(ToString(p, n));
    if constexpr (D == dtUInt64) {
        UInt64 u;
        if (TryStrToUInt64(text, u)) {
            WriteValue<UInt64>(a.Dest, u);
            return csSuccess;
        }
    } else if (TryStrToInt64(text, v)) {
        return PutInt<D>(v, a.Dest, a.Ignore);
    }
    long double number;
    if (!ParseNumber(text, number)) {
        if (a.Ignore)
            WriteValue<IntType<D>>(a.Dest, 0);
        return csInvalidIntegerValue;
    }
    return PutFloatAsInt<D>(number, a.Dest, a.Ignore);
}

template <Word S, Word D>
TConvertStatus FromText(const TConvertArgs& a)
{
    if constexpr (S == dtExtAStr || S == dtExtWStr) {
        // The heap forms read the cell and go on as the inline form.
        static const Char empty[1] = {0};
        const void* text = ReadPtr(a.Source);
        TConvertArgs inline_args = a;
        inline_args.Source = text ? text : empty;
        return FromText<S == dtExtAStr ? dtAStr : dtWStr, D>(inline_args);
    } else {
        using C = CharOf<S>;
        const C* p = static_cast<const C*>(a.Source);
        const std::size_t n = TextLength(p);
        if constexpr (IsInt<D>) {
            return TextToInt<D>(p, n, a);
        } else if constexpr (D == dtAStr || D == dtExtAStr || D == dtWStr || D == dtExtWStr) {
            if constexpr (IsWideText<S> == IsWideText<D>) {
                // Same width: the characters move as they are.
                if constexpr (D == dtAStr)
                    return TDC::InternalWritePAChar(p, -1, a.Dest, a.DestLen, a.Ignore);
                else if constexpr (D == dtExtAStr)
                    return TDC::InternalWriteExtPAChar(a.Heap, p, -1, a.Dest, a.DestLen, a.Ignore);
                else if constexpr (D == dtWStr)
                    return TDC::InternalWritePWChar(p, -1, a.Dest, a.DestLen, a.Ignore);
                else
                    return TDC::InternalWriteExtPWChar(a.Heap, p, -1, a.Dest, a.DestLen, a.Ignore);
            } else {
                return PutText<D>(ToString(p, n), a);
            }
        } else if constexpr (D == dtMemo) {
            AnsiString text;
            if constexpr (IsWideText<S>)
                text = StringToAnsi(StringView(p, n));
            else
                text.assign(p, n);
            return TDC::InternalAStrToBlob(text, a.Dest, a.DestLen, a.Ignore);
        } else if constexpr (D == dtWideMemo) {
            String text = ToString(p, n);
            return TDC::InternalWStrToBlob(text, a.Dest, a.DestLen, a.Ignore);
        } else if constexpr (IsByteDest<D>) {
            // The characters' own bytes, UTF-16 low byte first.
            return PutBytes<D>(p, static_cast<Integer>(n * sizeof(C)), a);
        } else {
            if constexpr (D == dtFloat) {
                double v;
                if (ParsePlainDouble(p, n, FormatSettings().DecimalSeparator, v)) {
                    WriteValue<double>(a.Dest, v);
                    return csSuccess;
                }
            }
            const String text = ToString(p, n);
            if constexpr (D == dtSingle)
                return TDC::InternalStrToSingle(text, a.Dest, a.Ignore);
            else if constexpr (D == dtFloat)
                return TDC::InternalStrToFloat(text, a.Dest, a.Ignore);
            else if constexpr (D == dtExtended)
                return TDC::InternalStrToExtended(text, a.Dest, a.Ignore);
            else if constexpr (D == dtBCD)
                return TDC::InternalStrToBCD(text, a.Dest, a.DestLen, a.DestScale, a.Ignore);
            else if constexpr (D == dtFMTBCD)
                return TDC::InternalStrToFMTBCD(text, a.Dest, a.DestLen, a.DestScale, a.Ignore);
            else if constexpr (D == dtBool)
                return TDC::InternalStrToBool(text, a.Dest, a.Ignore);
            else if constexpr (D == dtDate)
                return TDC::InternalStrToDate(text, a.Dest, a.Ignore);
            else if constexpr (D == dtTime)
                return TDC::InternalStrToTime(text, a.Dest, a.Ignore);
            else if constexpr (D == dtDateTime)
                return TDC::InternalStrToDateTime(text, a.Dest, a.Ignore);
            else if constexpr (D == dtSQLTimeStamp)
                return TDC::InternalStrToSQLTimeStamp(text, a.Dest, a.Ignore);
            else if constexpr (D == dtGuid)
                return TDC::InternalStrToGUID(text, a.Dest, a.Ignore);
            else
                static_assert(DependentFalse<D>, "no text converter to this type");
        }
    }
}

} // namespace

#define KVX_DEFINE_TEXT(S, D) KVX_DEFINE_CONVERTER(FromText, S, D)
KVX_TEXT_CONVERTERS(KVX_DEFINE_TEXT)
