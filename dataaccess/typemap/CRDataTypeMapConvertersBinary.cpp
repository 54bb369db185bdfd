// Converters whose source is raw bytes (Bytes; VarBytes, a 16-bit length
// and the bytes; ExtVarBytes, a cell pointing to such a buffer in the
// string heap), a blob (Blob, and the memo kinds Memo and WideMemo read as
// text) or GUID text.
//
// A fixed-size value read from bytes is the bytes themselves, not a parse
// of them: the byte count must equal the value's size (an empty blob reads
// as zero). A wrong count answers csInvalidBinaryValue or
// csInvalidBlobValue and, without the flag, leaves the destination as it
// was; under the flag the bytes there are copied and the rest zeroed, so no
// stale part of the old value survives.
#include "typemap/CRDataTypeMapConverters.h"

#include "rtl/SqlTimeStamp.h"

using namespace typemap_conv;

namespace {

// The VarBytes form of an empty value, for a nil ExtVarBytes cell.
const Byte EmptyVarBytes[2] = {0, 0};

// The source's bytes into a fixed-size value of N bytes at To.
template <Word S>
TConvertStatus ExactCopy(const TConvertArgs& a, void* To, Integer N, bool ignore)
{
    if constexpr (S == dtBytes)
        return TDC::InternalExactCopyFromBytes(a.Source, a.SourceLen, To, N, ignore);
    else if constexpr (S == dtVarBytes)
        return TDC::InternalExactCopyFromVarBytes(a.Source, To, N, ignore);
    else if constexpr (S == dtBlob)
        return TDC::InternalExactCopyFromBlob(a.Source, To, N, ignore);
    else
        static_assert(DependentFalse<S>, "not a byte source");
}

// A fixed-size value from bytes. The date and time forms are tested once
// the bytes are in a temporary: a value that names no moment answers its
// status and, without the flag, writes nothing.
template <Word S, Word D>
TConvertStatus BytesToValue(const TConvertArgs& a)
{
    if constexpr (D == dtBool) {
        // Any non-zero bit pattern is true. A wrong byte count still stores
        // false without the flag: the Bool form has no "unchanged".
        Byte value[2] = {0, 0};
        const TConvertStatus status = ExactCopy<S>(a, value, 2, a.Ignore);
        PutBool(ReadValue<Word>(value) != 0, a.Dest);
        return status;
    } else if constexpr (D == dtDate || D == dtTime) {
        Byte bytes[4];
        TConvertStatus status = ExactCopy<S>(a, bytes, 4, a.Ignore);
        if (status != csSuccess && !a.Ignore)
            return status;
        Integer value = ReadValue<Integer>(bytes);
        if (value < 0) {
            if (!a.Ignore)
                return csInvalidDateTimeValue;
            value = D == dtDate ? DateDelta : 0;
            if (status == csSuccess)
                status = csInvalidDateTimeValue;
        }
        WriteValue<Integer>(a.Dest, value);
        return status;
    } else if constexpr (D == dtDateTime) {
        Byte bytes[8];
        TConvertStatus status = ExactCopy<S>(a, bytes, 8, a.Ignore);
        if (status != csSuccess && !a.Ignore)
            return status;
        const double msecs = ReadValue<double>(bytes);
        const double whole = std::nearbyint(msecs);
        if (status == csSuccess && !(std::isfinite(whole) && whole >= 0))
            status = csInvalidDateTimeValue;
        if (status != csSuccess) {
            if (!a.Ignore)
                return status;
            WriteValue<double>(a.Dest, ZeroPointMSecs);
            return status;
        }
        WriteValue<double>(a.Dest, msecs);
        return status;
    } else if constexpr (D == dtSQLTimeStamp) {
        TSQLTimeStamp stamp{};
        TConvertStatus status = ExactCopy<S>(a, &stamp, sizeof stamp, a.Ignore);
        if (status != csSuccess && !a.Ignore)
            return status;
        if (!IsValidSQLTimeStamp(stamp)) {
            if (!a.Ignore)
                return csInvalidSQLTimeStampValue;
            stamp = ZeroPointStamp;
            if (status == csSuccess)
                status = csInvalidSQLTimeStampValue;
        }
        std::memcpy(a.Dest, &stamp, sizeof stamp);
        return status;
    } else {
        return ExactCopy<S>(a, a.Dest, ValueSize<D>(), a.Ignore);
    }
}

template <Word S, Word D>
TConvertStatus FromBytes(const TConvertArgs& a)
{
    if constexpr (S == dtExtVarBytes && D != dtBlob) {
        // The heap form reads the cell and goes on as VarBytes.
        const void* buf = ReadPtr(a.Source);
        TConvertArgs var_args = a;
        var_args.Source = buf ? buf : EmptyVarBytes;
        return FromBytes<dtVarBytes, D>(var_args);
    } else if constexpr (S == dtExtVarBytes) {
        const void* buf = ReadPtr(a.Source);
        if (!buf)
            buf = EmptyVarBytes;
        return PutBytes<D>(static_cast<const Byte*>(buf) + 2, std::max<Integer>(ReadValue<SmallInt>(buf), 0), a);
    } else if constexpr (D == dtAStr || D == dtExtAStr) {
        // One character per byte, no code-page conversion.
        AnsiString text;
        if constexpr (S == dtBytes)
            TDC::InternalBytesToAStr(a.Source, a.SourceLen, text);
        else
            TDC::InternalVarBytesToAStr(a.Source, text);
        return PutAnsiText<D>(text, a);
    } else if constexpr (D == dtWStr || D == dtExtWStr) {
        String text;
        if constexpr (S == dtBytes)
            TDC::InternalBytesToWStr(a.Source, a.SourceLen, text);
        else
            TDC::InternalVarBytesToWStr(a.Source, text);
        return PutText<D>(text, a);
    } else if constexpr (IsByteDest<D>) {
        if constexpr (S == dtBytes)
            return PutBytes<D>(a.Source, std::max<Integer>(a.SourceLen, 0), a);
        else
            return PutBytes<D>(static_cast<const Byte*>(a.Source) + 2,
                               std::max<Integer>(ReadValue<SmallInt>(a.Source), 0), a);
    } else {
        return BytesToValue<S, D>(a);
    }
}

template <Word S, Word D>
TConvertStatus FromBlob(const TConvertArgs& a)
{
    if constexpr (D == dtBytes)
        return TDC::InternalCopyFromBlobToBytes(a.Source, a.Dest, a.DestLen, a.Ignore);
    else if constexpr (D == dtVarBytes)
        return TDC::InternalCopyFromBlobToVarBytes(a.Source, a.Dest, a.DestLen, a.Ignore);
    else if constexpr (D == dtExtVarBytes)
        return TDC::InternalCopyFromBlobToExtVarBytes(a.Heap, a.Source, a.Dest, a.DestLen, a.Ignore);
    else
        return BytesToValue<S, D>(a);
}

// Memo and WideMemo to text: the blob's text in the destination's width
// (the blob converts between ANSI and UTF-16 by its own Unicode flag).
template <Word S, Word D>
TConvertStatus FromMemo(const TConvertArgs& a)
{
    if constexpr (IsWideText<D>) {
        String text;
        TDC::InternalMemoToWStr(a.Source, text);
        return PutText<D>(text, a);
    } else {
        AnsiString text;
        TDC::InternalMemoToAStr(a.Source, text);
        return PutAnsiText<D>(text, a);
    }
}

template <Word S, Word D>
TConvertStatus FromGuid(const TConvertArgs& a)
{
    const AnsiChar* text = static_cast<const AnsiChar*>(a.Source);
    if constexpr (D == dtAStr)
        return TDC::InternalWritePAChar(text, -1, a.Dest, a.DestLen, a.Ignore);
    else if constexpr (D == dtExtAStr)
        return TDC::InternalWriteExtPAChar(a.Heap, text, -1, a.Dest, a.DestLen, a.Ignore);
    else
        return PutText<D>(AnsiToString(text), a);
}

template <Word S, Word D>
TConvertStatus FromBinary(const TConvertArgs& a)
{
    if constexpr (S == dtBlob)
        return FromBlob<S, D>(a);
    else if constexpr (S == dtMemo || S == dtWideMemo)
        return FromMemo<S, D>(a);
    else if constexpr (S == dtGuid)
        return FromGuid<S, D>(a);
    else
        return FromBytes<S, D>(a);
}

} // namespace

#define KVX_DEFINE_BINARY(S, D) KVX_DEFINE_CONVERTER(FromBinary, S, D)
KVX_BINARY_CONVERTERS(KVX_DEFINE_BINARY)
