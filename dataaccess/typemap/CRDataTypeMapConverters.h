// The destination rules the converter families share: every family turns
// its source into a 64-bit integer, a floating-point value, a packed
// decimal, a text or a run of bytes, and hands it to one of the writers
// below, chosen at compile time by the destination's internal data-type
// code. A family's source file then defines each of its converters as one
// instantiation of its own template (see the lists in CRDataTypeMap.h).
//
// Every writer keeps the converter contract: without the ignore-errors flag
// a value that does not fit leaves the destination untouched; with it the
// clamped or cut value is written and the failure status still returned.
#pragma once

#include "typemap/CRDataTypeMap.h"
#include "typemap/CRDataTypeMapInternal.h"

#include "rtl/CodePages.h"

#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace typemap_conv {

using TDC = TDataConverters;

// The eight arguments of a converter, handed on as one.
struct TConvertArgs {
    TStringHeap* Heap;
    const void* Source;
    Integer SourceLen;
    Integer SourceScale;
    void* Dest;
    Integer DestLen;
    Integer DestScale;
    bool Ignore;
};

// Defines the converter S##To##D of TDataConverters as Body<dtS, dtD>.
#define KVX_DEFINE_CONVERTER(Body, S, D)                                                                       \
    TConvertStatus TDataConverters::S##To##D(TStringHeap* StringHeap, const void* Source, Integer SourceLen,    \
                                             Integer SourceScale, void* Dest, Integer DestLen, Integer DestScale, \
                                             bool IgnoreConvertErrors)                                            \
    {                                                                                                             \
        return Body<dt##S, dt##D>(typemap_conv::TConvertArgs{StringHeap, Source, SourceLen, SourceScale, Dest,   \
                                                             DestLen, DestScale, IgnoreConvertErrors});          \
    }

using typemap_detail::MaxBcdWhole;

// The date-time zero point (1899-12-30 00:00) as a count of milliseconds.
constexpr double ZeroPointMSecs = static_cast<double>(DateDelta) * MSecsPerDay;

// Day number of 9999-12-31, the last day a date can be encoded for.
constexpr Integer MaxDayNumber = 3652059;

// ---- Type families -----------------------------------------------------------

template <Word T>
constexpr bool IsSignedInt = T == dtInt8 || T == dtInt16 || T == dtInt32 || T == dtInt64;
template <Word T>
constexpr bool IsUnsignedInt = T == dtUInt8 || T == dtUInt16 || T == dtUInt32 || T == dtUInt64;
template <Word T>
constexpr bool IsInt = IsSignedInt<T> || IsUnsignedInt<T>;
template <Word T>
constexpr bool IsFloat = T == dtSingle || T == dtFloat || T == dtExtended;
template <Word T>
constexpr bool IsText = T == dtAStr || T == dtWStr || T == dtExtAStr || T == dtExtWStr;
template <Word T>
constexpr bool IsWideText = T == dtWStr || T == dtExtWStr;
// Byte strings and blobs: the destinations a value's bytes are copied to.
template <Word T>
constexpr bool IsByteDest = T == dtBytes || T == dtVarBytes || T == dtExtVarBytes || T == dtBlob;

template <Word T>
constexpr bool DependentFalse = false;

// The C++ type of an integer value.
template <Word T>
struct IntOf;
template <> struct IntOf<dtInt8> { using type = ShortInt; };
template <> struct IntOf<dtUInt8> { using type = Byte; };
template <> struct IntOf<dtInt16> { using type = SmallInt; };
template <> struct IntOf<dtUInt16> { using type = Word; };
template <> struct IntOf<dtInt32> { using type = Integer; };
template <> struct IntOf<dtUInt32> { using type = Cardinal; };
template <> struct IntOf<dtInt64> { using type = Int64; };
template <> struct IntOf<dtUInt64> { using type = UInt64; };
template <Word T>
using IntType = typename IntOf<T>::type;

// Size of a fixed-size value in its converter form.
template <Word T>
constexpr Integer ValueSize()
{
    if constexpr (IsInt<T>)
        return sizeof(IntType<T>);
    else if constexpr (T == dtSingle || T == dtDate || T == dtTime)
        return 4;
    else if constexpr (T == dtFloat || T == dtBCD || T == dtDateTime)
        return 8;
    else if constexpr (T == dtExtended)
        return 10;
    else if constexpr (T == dtBool)
        return 2;
    else if constexpr (T == dtSQLTimeStamp)
        return 16;
    else if constexpr (T == dtFMTBCD)
        return 34;
    else
        static_assert(DependentFalse<T>, "not a fixed-size value");
}

// ---- Integer destinations ------------------------------------------------------

// A signed 64-bit value into an integer destination: out of range answers
// csValueOutOfRange and, under the flag, stores the bound on the value's
// side.
template <Word D>
TConvertStatus PutInt(Int64 v, void* Dest, bool ignore)
{
    if constexpr (D == dtInt8)
        return TDC::InternalInt64ToInt8(v, Dest, ignore);
    else if constexpr (D == dtUInt8)
        return TDC::InternalInt64ToUInt8(v, Dest, ignore);
    else if constexpr (D == dtInt16)
        return TDC::InternalInt64ToInt16(v, Dest, ignore);
    else if constexpr (D == dtUInt16)
        return TDC::InternalInt64ToUInt16(v, Dest, ignore);
    else if constexpr (D == dtInt32)
        return TDC::InternalInt64ToInt32(v, Dest, ignore);
    else if constexpr (D == dtUInt32)
        return TDC::InternalInt64ToUInt32(v, Dest, ignore);
    else if constexpr (D == dtInt64) {
        WriteValue<Int64>(Dest, v);
        return csSuccess;
    } else if constexpr (D == dtUInt64)
        return TDC::InternalInt64ToUInt64(v, Dest, ignore);
    else
        static_assert(DependentFalse<D>, "not an integer type");
}

// The same for an unsigned 64-bit value; 2^63 and above are large numbers,
// so they clamp to the destination's maximum.
template <Word D>
TConvertStatus PutUInt(UInt64 v, void* Dest, bool ignore)
{
    if constexpr (D == dtInt8)
        return TDC::InternalUInt64ToInt8(v, Dest, ignore);
    else if constexpr (D == dtUInt8)
        return TDC::InternalUInt64ToUInt8(v, Dest, ignore);
    else if constexpr (D == dtInt16)
        return TDC::InternalUInt64ToInt16(v, Dest, ignore);
    else if constexpr (D == dtUInt16)
        return TDC::InternalUInt64ToUInt16(v, Dest, ignore);
    else if constexpr (D == dtInt32)
        return TDC::InternalUInt64ToInt32(v, Dest, ignore);
    else if constexpr (D == dtUInt32)
        return TDC::InternalUInt64ToUInt32(v, Dest, ignore);
    else if constexpr (D == dtInt64)
        return TDC::InternalUInt64ToInt64(v, Dest, ignore);
    else if constexpr (D == dtUInt64) {
        WriteValue<UInt64>(Dest, v);
        return csSuccess;
    } else
        static_assert(DependentFalse<D>, "not an integer type");
}

// The bound of an integer destination on the side of a value that passed
// the 64-bit range (below it when Negative), under the flag; a value with
// no side (NaN) stores 0.
template <Word D>
void PutIntBound(bool Negative, bool NoSide, void* Dest)
{
    if (NoSide)
        WriteValue<IntType<D>>(Dest, 0);
    else
        WriteValue<IntType<D>>(Dest, Negative ? std::numeric_limits<IntType<D>>::min()
                                              : std::numeric_limits<IntType<D>>::max());
}

// A number that was reduced to a 64-bit integer (Reduced: csSuccess, 14 for
// a dropped fraction, 11 when it passed the 64-bit range) into an integer
// destination. A fraction status wins over a range status; past the 64-bit
// range the flag stores the destination's bound on the value's side.
template <Word D>
TConvertStatus PutReducedInt(TConvertStatus Reduced, Int64 v, bool Negative, bool NoSide, void* Dest, bool ignore)
{
    if (Reduced != csSuccess && !ignore)
        return Reduced;
    if (Reduced == csValueOutOfRange) {
        PutIntBound<D>(Negative, NoSide, Dest);
        return Reduced;
    }
    const TConvertStatus narrowed = PutInt<D>(v, Dest, ignore);
    return Reduced != csSuccess ? Reduced : narrowed;
}

// A floating-point value into an integer destination: truncated toward
// zero, 14 when a fraction was dropped (it wins over a range status), 11
// out of range.
template <Word D>
TConvertStatus PutFloatAsInt(long double v, void* Dest, bool ignore)
{
    if constexpr (D == dtUInt64) {
        UInt64 u;
        const TConvertStatus reduced = typemap_detail::ReduceUnsigned(v, u);
        if (reduced != csSuccess && !ignore)
            return reduced;
        if (reduced == csValueOutOfRange)
            PutIntBound<D>(!(v > 0), false, Dest);
        else
            WriteValue<UInt64>(Dest, u);
        return reduced;
    } else {
        Int64 i;
        const TConvertStatus reduced = typemap_detail::ReduceSigned(v, i);
        return PutReducedInt<D>(reduced, i, v < 0, std::isnan(v), Dest, ignore);
    }
}

// ---- Floating-point destinations ---------------------------------------------

// A value that fits every floating-point destination (integers, decimals),
// rounded to the destination's precision.
template <Word D>
void PutFloat(long double v, void* Dest)
{
    if constexpr (D == dtSingle)
        WriteValue<float>(Dest, static_cast<float>(v));
    else if constexpr (D == dtFloat)
        WriteValue<double>(Dest, static_cast<double>(v));
    else if constexpr (D == dtExtended)
        WriteExtended(v, Dest);
    else
        static_assert(DependentFalse<D>, "not a floating-point type");
}

// Same for integer values: a 64-bit integer converts to float or double in
// one rounding step (through long double it could round twice).
template <Word D, class T>
void PutIntAsFloat(T v, void* Dest)
{
    if constexpr (D == dtSingle)
        WriteValue<float>(Dest, static_cast<float>(v));
    else if constexpr (D == dtFloat)
        WriteValue<double>(Dest, static_cast<double>(v));
    else
        WriteExtended(static_cast<long double>(v), Dest);
}

// ---- Bool, decimal destinations ------------------------------------------------

inline void PutBool(bool v, void* Dest) { WriteValue<Word>(Dest, v ? 0xFFFF : 0); }

// A packed decimal of the given magnitude, sign and decimal places, with
// room for at least one whole digit.
TBcd MakeBcd(bool Negative, UInt64 Magnitude, int Places);

// A whole number into a BCD destination: out of the BCD range answers 11
// and, under the flag, stores the bound on the value's side; then the BCD
// scale rule.
TConvertStatus PutIntAsBCD(bool Negative, UInt64 Magnitude, const TConvertArgs& a);

// ---- Text destinations ---------------------------------------------------------

// A short text that is plain ASCII, narrowed into Out (zero-terminated)
// without the code page: every ANSI code page agrees with ASCII on those
// characters. False for any other text.
bool NarrowAscii(const String& s, char (&Out)[64]);

// A text into a text destination through the writer of its kind (ANSI
// kinds through the process's code page).
template <Word D>
TConvertStatus PutText(const String& s, const TConvertArgs& a)
{
    if constexpr (D == dtAStr || D == dtExtAStr) {
        char ascii[64];
        if (NarrowAscii(s, ascii)) {
            if constexpr (D == dtAStr)
                return TDC::InternalWritePAChar(ascii, -1, a.Dest, a.DestLen, a.Ignore);
            else
                return TDC::InternalWriteExtPAChar(a.Heap, ascii, -1, a.Dest, a.DestLen, a.Ignore);
        }
        if constexpr (D == dtAStr)
            return TDC::InternalWriteAStr(StringToAnsi(s), a.Dest, a.DestLen, a.Ignore);
        else
            return TDC::InternalWriteExtAStr(a.Heap, StringToAnsi(s), a.Dest, a.DestLen, a.Ignore);
    } else if constexpr (D == dtWStr) {
        return TDC::InternalWriteWStr(s, a.Dest, a.DestLen, a.Ignore);
    } else if constexpr (D == dtExtWStr) {
        return TDC::InternalWriteExtWStr(a.Heap, s, a.Dest, a.DestLen, a.Ignore);
    } else {
        static_assert(DependentFalse<D>, "not a text type");
    }
}

// An ANSI text (no code-page conversion needed) into a text destination.
template <Word D>
TConvertStatus PutAnsiText(const AnsiString& s, const TConvertArgs& a)
{
    if constexpr (D == dtAStr)
        return TDC::InternalWriteAStr(s, a.Dest, a.DestLen, a.Ignore);
    else if constexpr (D == dtExtAStr)
        return TDC::InternalWriteExtAStr(a.Heap, s, a.Dest, a.DestLen, a.Ignore);
    else
        return PutText<D>(AnsiToString(s), a);
}

// The text of a value made by one of the Internal*ToStr steps, whose own
// status (the fit test) wins over the writer's.
template <Word D>
TConvertStatus PutValueText(TConvertStatus Own, const String& s, const TConvertArgs& a)
{
    const TConvertStatus written = PutText<D>(s, a);
    return Own != csSuccess ? Own : written;
}

// A zero-terminated ASCII text of Length characters (the digits of a
// number) whose fit test answered Own, written without building a string:
// every ANSI code page agrees with ASCII on these characters. Own wins over
// the writer's status.
template <Word D>
TConvertStatus PutAsciiText(const char* Text, std::size_t Length, TConvertStatus Own, const TConvertArgs& a)
{
    // A text that fits an inline destination is its characters and a zero,
    // stored here directly: the commonest write of all, worth sparing the
    // writer's length scan. Everything else goes through the writers.
    if (static_cast<Int64>(Length) <= a.DestLen) {
        if constexpr (D == dtAStr) {
            std::memcpy(a.Dest, Text, Length + 1);
            return Own;
        } else if constexpr (D == dtWStr) {
            Char* to = static_cast<Char*>(a.Dest);
            for (std::size_t i = 0; i < Length; ++i)
                to[i] = static_cast<Char>(Text[i]);
            to[Length] = 0;
            return Own;
        }
    }
    TConvertStatus written;
    if constexpr (D == dtAStr)
        written = TDC::InternalWritePAChar(Text, -1, a.Dest, a.DestLen, a.Ignore);
    else if constexpr (D == dtExtAStr)
        written = TDC::InternalWriteExtPAChar(a.Heap, Text, -1, a.Dest, a.DestLen, a.Ignore);
    else {
        Char wide[40];
        assert(Length < 40);
        for (std::size_t i = 0; i < Length; ++i)
            wide[i] = static_cast<Char>(Text[i]);
        wide[Length] = 0;
        if constexpr (D == dtWStr)
            written = TDC::InternalWritePWChar(wide, -1, a.Dest, a.DestLen, a.Ignore);
        else
            written = TDC::InternalWriteExtPWChar(a.Heap, wide, -1, a.Dest, a.DestLen, a.Ignore);
    }
    return Own != csSuccess ? Own : written;
}

// The digits of an integer: longer than DestLen is csValueOverflow.
template <Word D>
TConvertStatus PutAsciiNumber(const char* Text, std::size_t Length, const TConvertArgs& a)
{
    return PutAsciiText<D>(Text, Length, static_cast<Int64>(Length) > a.DestLen ? csValueOverflow : csSuccess, a);
}

// ---- Byte-string and blob destinations -------------------------------------------

// N bytes into a byte-string or blob destination: more than DestLen bytes
// answer csBinaryTruncated (a blob's DestLen of 0 or less sets no limit);
// a Bytes destination is zero-filled after the value.
template <Word D>
TConvertStatus PutBytes(const void* Bytes, Integer N, const TConvertArgs& a)
{
    if constexpr (D == dtBytes)
        return TDC::InternalCopyToBytes(Bytes, N, a.Dest, a.DestLen, a.Ignore);
    else if constexpr (D == dtVarBytes)
        return TDC::InternalCopyToVarBytes(Bytes, N, a.Dest, a.DestLen, a.Ignore);
    else if constexpr (D == dtExtVarBytes)
        return TDC::InternalCopyToExtVarBytes(a.Heap, Bytes, N, a.Dest, a.DestLen, a.Ignore);
    else if constexpr (D == dtBlob)
        return TDC::InternalCopyToBlob(Bytes, N, a.Dest, a.DestLen, a.Ignore);
    else
        static_assert(DependentFalse<D>, "not a byte-string or blob type");
}

// ---- Dates ---------------------------------------------------------------------

// The time stamp of a day and a time of day; false (nothing written) when
// the pair names no encodable moment.
bool PutStampOf(const TTimeStamp& ts, void* Dest);

using typemap_detail::ZeroPointStamp;

} // namespace typemap_conv
