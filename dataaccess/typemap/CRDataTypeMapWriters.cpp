// Destination writers of the converters: text into inline and heap string
// cells, bytes into the three byte-string forms, and values into and out of
// blobs. Every writer first decides how much it would write; when that does
// not fit, it answers its truncation status and, without the ignore-errors
// flag, returns before touching the destination, so a refused write keeps
// the old value (and the old heap buffer) intact.
#include "typemap/CRDataTypeMap.h"

#include "store/MemUtils.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

Byte* Bytes(void* P) { return static_cast<Byte*>(P); }
const Byte* Bytes(const void* P) { return static_cast<const Byte*>(P); }

// The blob a cell refers to; nil for an empty cell.
TBlob* BlobAt(const void* Cell)
{
    void* handle = ReadPtr(Cell);
    return handle ? static_cast<TBlob*>(static_cast<TSharedObject*>(GetGCHandleTarget(handle))) : nullptr;
}

Int64 BlobSize(const void* Cell)
{
    TBlob* blob = BlobAt(Cell);
    return blob ? blob->GetSize() : 0;
}

// The length stored in front of a VarBytes value; a negative one (which no
// writer stores) reads as empty.
Integer VarBytesLength(const void* Source)
{
    return std::max<Integer>(ReadValue<SmallInt>(Source), 0);
}

// The common fit test: n is cut to the limit, and Status tells whether it
// had to be. False when the writer must stop without writing.
bool FitLength(Int64& n, Int64 limit, TConvertStatus truncated, bool ignore, TConvertStatus& status)
{
    status = csSuccess;
    if (n <= limit)
        return true;
    status = truncated;
    if (!ignore)
        return false;
    n = std::max<Int64>(limit, 0);
    return true;
}

std::size_t AnsiLength(const AnsiChar* s) { return s ? std::strlen(s) : 0; }
std::size_t WideLength(const Char* s) { return s ? static_cast<std::size_t>(StrLenW(s)) : 0; }

TConvertStatus WriteInlineText(const void* text, std::size_t length, std::size_t unit, void* Dest, Integer DestLen,
                               bool ignore)
{
    Int64 n = static_cast<Int64>(length);
    TConvertStatus status;
    if (!FitLength(n, DestLen, csStringTruncated, ignore, status))
        return status;
    assert(DestLen >= 0 && "inline text destinations have room for at least the terminating zero");
    const std::size_t bytes = static_cast<std::size_t>(n) * unit;
    if (bytes)
        std::memmove(Dest, text, bytes);
    std::memset(Bytes(Dest) + bytes, 0, unit);
    return status;
}

TConvertStatus WriteHeapText(TStringHeap* heap, const void* text, std::size_t length, bool wide, void* Dest,
                             Integer DestLen, bool ignore)
{
    Int64 n = static_cast<Int64>(length);
    TConvertStatus status;
    if (!FitLength(n, DestLen, csStringTruncated, ignore, status))
        return status;
    assert(heap);
    static const Char empty[1] = {0};
    const void* from = text ? text : empty;
    // The new copy is taken before the old buffer goes back, since the text
    // may be the very string the cell holds.
    void* buf = wide ? heap->AllocWideStr(from, false, static_cast<Integer>(n))
                     : heap->AllocStr(from, false, static_cast<Integer>(n));
    heap->DisposeBuf(ReadPtr(Dest));
    WritePtr(Dest, buf);
    return status;
}

// A heap buffer holding a 16-bit length and n bytes, filled by Fill.
template <class FillProc>
void StoreHeapVarBytes(TStringHeap* heap, Int64 n, void* Dest, FillProc Fill)
{
    assert(heap && n <= 32767);
    void* buf = heap->NewBuf(static_cast<Integer>(n) + 2);
    WriteValue<SmallInt>(buf, static_cast<SmallInt>(n));
    Fill(Bytes(buf) + 2, n);
    heap->DisposeBuf(ReadPtr(Dest));
    WritePtr(Dest, buf);
}

} // namespace

// ---------------------------------------------------------------------------
// Text writers

TConvertStatus TDataConverters::InternalWritePAChar(const AnsiChar* AStr, Integer /*SourceLen*/, void* Dest,
                                                    Integer DestLen, bool IgnoreConvertErrors)
{
    return WriteInlineText(AStr, AnsiLength(AStr), 1, Dest, DestLen, IgnoreConvertErrors);
}

TConvertStatus TDataConverters::InternalWriteAStr(const AnsiString& AStr, void* Dest, Integer DestLen,
                                                  bool IgnoreConvertErrors)
{
    return InternalWritePAChar(AStr.c_str(), -1, Dest, DestLen, IgnoreConvertErrors);
}

TConvertStatus TDataConverters::InternalWriteExtPAChar(TStringHeap* StringHeap, const AnsiChar* AStr,
                                                       Integer /*SourceLen*/, void* Dest, Integer DestLen,
                                                       bool IgnoreConvertErrors)
{
    return WriteHeapText(StringHeap, AStr, AnsiLength(AStr), false, Dest, DestLen, IgnoreConvertErrors);
}

TConvertStatus TDataConverters::InternalWriteExtAStr(TStringHeap* StringHeap, const AnsiString& AStr, void* Dest,
                                                     Integer DestLen, bool IgnoreConvertErrors)
{
    return InternalWriteExtPAChar(StringHeap, AStr.c_str(), -1, Dest, DestLen, IgnoreConvertErrors);
}

TConvertStatus TDataConverters::InternalWritePWChar(const Char* WStr, Integer /*SourceLen*/, void* Dest,
                                                    Integer DestLen, bool IgnoreConvertErrors)
{
    return WriteInlineText(WStr, WideLength(WStr), sizeof(Char), Dest, DestLen, IgnoreConvertErrors);
}

TConvertStatus TDataConverters::InternalWriteWStr(const String& WStr, void* Dest, Integer DestLen,
                                                  bool IgnoreConvertErrors)
{
    return InternalWritePWChar(WStr.c_str(), -1, Dest, DestLen, IgnoreConvertErrors);
}

TConvertStatus TDataConverters::InternalWriteExtPWChar(TStringHeap* StringHeap, const Char* WStr,
                                                       Integer /*SourceLen*/, void* Dest, Integer DestLen,
                                                       bool IgnoreConvertErrors)
{
    return WriteHeapText(StringHeap, WStr, WideLength(WStr), true, Dest, DestLen, IgnoreConvertErrors);
}

TConvertStatus TDataConverters::InternalWriteExtWStr(TStringHeap* StringHeap, const String& WStr, void* Dest,
                                                     Integer DestLen, bool IgnoreConvertErrors)
{
    return InternalWriteExtPWChar(StringHeap, WStr.c_str(), -1, Dest, DestLen, IgnoreConvertErrors);
}

// ---------------------------------------------------------------------------
// Byte writers

TConvertStatus TDataConverters::InternalCopyToBytes(const void* Source, Integer SourceLen, void* Dest,
                                                    Integer DestLen, bool IgnoreConvertErrors)
{
    Int64 n = std::max<Integer>(SourceLen, 0);
    TConvertStatus status;
    if (!FitLength(n, DestLen, csBinaryTruncated, IgnoreConvertErrors, status))
        return status;
    CopyBuffer(Source, Dest, static_cast<NativeInt>(n));
    FillBuffer(Bytes(Dest) + n, DestLen - n, 0);
    return status;
}

TConvertStatus TDataConverters::InternalCopyToVarBytes(const void* Source, Integer SourceLen, void* Dest,
                                                       Integer DestLen, bool IgnoreConvertErrors)
{
    Int64 n = std::max<Integer>(SourceLen, 0);
    TConvertStatus status;
    if (!FitLength(n, DestLen, csBinaryTruncated, IgnoreConvertErrors, status))
        return status;
    assert(n <= 32767);
    WriteValue<SmallInt>(Dest, static_cast<SmallInt>(n));
    CopyBuffer(Source, Bytes(Dest) + 2, static_cast<NativeInt>(n));
    return status;
}

TConvertStatus TDataConverters::InternalCopyToExtVarBytes(TStringHeap* StringHeap, const void* Source,
                                                          Integer SourceLen, void* Dest, Integer DestLen,
                                                          bool IgnoreConvertErrors)
{
    Int64 n = std::max<Integer>(SourceLen, 0);
    TConvertStatus status;
    if (!FitLength(n, DestLen, csBinaryTruncated, IgnoreConvertErrors, status))
        return status;
    StoreHeapVarBytes(StringHeap, n, Dest, [&](Byte* to, Int64 count) { CopyBuffer(Source, to, count); });
    return status;
}

TConvertStatus TDataConverters::InternalExactCopyFromBytes(const void* Source, Integer SourceLen, void* Dest,
                                                           Integer DestLen, bool IgnoreConvertErrors)
{
    Int64 n = std::max<Integer>(SourceLen, 0);
    TConvertStatus status = csSuccess;
    if (n != DestLen) {
        status = csInvalidBinaryValue;
        if (!IgnoreConvertErrors)
            return status;
        n = std::min<Int64>(n, std::max<Integer>(DestLen, 0));
    }
    CopyBuffer(Source, Dest, static_cast<NativeInt>(n));
    // A short source leaves no stale bytes of the old value behind.
    FillBuffer(Bytes(Dest) + n, DestLen - n, 0);
    return status;
}

TConvertStatus TDataConverters::InternalExactCopyFromVarBytes(const void* Source, void* Dest, Integer DestLen,
                                                              bool IgnoreConvertErrors)
{
    return InternalExactCopyFromBytes(Bytes(Source) + 2, VarBytesLength(Source), Dest, DestLen,
                                      IgnoreConvertErrors);
}

// ---------------------------------------------------------------------------
// Blob writers and readers

TConvertStatus TDataConverters::InternalCopyToBlob(const void* Source, Integer SourceLen, void* Dest,
                                                   Integer DestLen, bool IgnoreConvertErrors)
{
    Int64 n = std::max<Integer>(SourceLen, 0);
    TConvertStatus status = csSuccess;
    if (DestLen > 0 && !FitLength(n, DestLen, csBinaryTruncated, IgnoreConvertErrors, status))
        return status;
    TBlob* blob = BlobAt(Dest);
    assert(blob);
    blob->EnableRollback();
    blob->Clear();
    blob->Write(0, static_cast<Cardinal>(n), Source);
    return status;
}

TConvertStatus TDataConverters::InternalAStrToBlob(AnsiString& AStr, void* Dest, Integer DestLen,
                                                   bool IgnoreConvertErrors)
{
    TConvertStatus status = csSuccess;
    if (DestLen > 0 && AStr.size() > static_cast<std::size_t>(DestLen)) {
        status = csStringTruncated;
        if (!IgnoreConvertErrors)
            return status;
        AStr.resize(static_cast<std::size_t>(DestLen));
    }
    TBlob* blob = BlobAt(Dest);
    assert(blob);
    blob->EnableRollback();
    blob->SetAsAnsiString(AStr);
    return status;
}

TConvertStatus TDataConverters::InternalWStrToBlob(String& WStr, void* Dest, Integer DestLen,
                                                   bool IgnoreConvertErrors)
{
    TConvertStatus status = csSuccess;
    if (DestLen > 0 && WStr.size() > static_cast<std::size_t>(DestLen)) {
        status = csStringTruncated;
        if (!IgnoreConvertErrors)
            return status;
        WStr.resize(static_cast<std::size_t>(DestLen));
    }
    TBlob* blob = BlobAt(Dest);
    assert(blob);
    blob->EnableRollback();
    blob->SetAsWideString(WStr);
    return status;
}

TConvertStatus TDataConverters::InternalExactCopyFromBlob(const void* Source, void* Dest, Integer DestLen,
                                                          bool IgnoreConvertErrors)
{
    Int64 n = BlobSize(Source);
    if (n == 0) {
        FillBuffer(Dest, DestLen, 0);
        return csSuccess;
    }
    TConvertStatus status = csSuccess;
    if (n != DestLen) {
        status = csInvalidBlobValue;
        if (!IgnoreConvertErrors)
            return status;
        n = std::min<Int64>(n, std::max<Integer>(DestLen, 0));
    }
    BlobAt(Source)->Read(0, static_cast<Cardinal>(n), Dest);
    FillBuffer(Bytes(Dest) + n, DestLen - n, 0);
    return status;
}

TConvertStatus TDataConverters::InternalCopyFromBlobToBytes(const void* Source, void* Dest, Integer DestLen,
                                                            bool IgnoreConvertErrors)
{
    Int64 n = BlobSize(Source);
    TConvertStatus status;
    if (!FitLength(n, DestLen, csBinaryTruncated, IgnoreConvertErrors, status))
        return status;
    if (n > 0)
        BlobAt(Source)->Read(0, static_cast<Cardinal>(n), Dest);
    FillBuffer(Bytes(Dest) + n, DestLen - n, 0);
    return status;
}

TConvertStatus TDataConverters::InternalCopyFromBlobToVarBytes(const void* Source, void* Dest, Integer DestLen,
                                                               bool IgnoreConvertErrors)
{
    Int64 n = BlobSize(Source);
    TConvertStatus status;
    if (!FitLength(n, DestLen, csBinaryTruncated, IgnoreConvertErrors, status))
        return status;
    assert(n <= 32767);
    WriteValue<SmallInt>(Dest, static_cast<SmallInt>(n));
    if (n > 0)
        BlobAt(Source)->Read(0, static_cast<Cardinal>(n), Bytes(Dest) + 2);
    return status;
}

TConvertStatus TDataConverters::InternalCopyFromBlobToExtVarBytes(TStringHeap* StringHeap, const void* Source,
                                                                  void* Dest, Integer DestLen,
                                                                  bool IgnoreConvertErrors)
{
    Int64 n = BlobSize(Source);
    TConvertStatus status;
    if (!FitLength(n, DestLen, csBinaryTruncated, IgnoreConvertErrors, status))
        return status;
    StoreHeapVarBytes(StringHeap, n, Dest, [&](Byte* to, Int64 count) {
        if (count > 0)
            BlobAt(Source)->Read(0, static_cast<Cardinal>(count), to);
    });
    return status;
}

// ---------------------------------------------------------------------------
// Readers into a string

void TDataConverters::InternalMemoToAStr(const void* Source, AnsiString& AStr)
{
    TBlob* blob = BlobAt(Source);
    AStr = blob ? blob->GetAsAnsiString() : AnsiString();
}

void TDataConverters::InternalWideMemoToAStr(const void* Source, AnsiString& AStr)
{
    InternalMemoToAStr(Source, AStr);
}

void TDataConverters::InternalMemoToWStr(const void* Source, String& WStr)
{
    TBlob* blob = BlobAt(Source);
    WStr = blob ? blob->GetAsWideString() : String();
}

void TDataConverters::InternalWideMemoToWStr(const void* Source, String& WStr)
{
    InternalMemoToWStr(Source, WStr);
}

void TDataConverters::InternalBytesToAStr(const void* Source, Integer SourceLen, AnsiString& AStr)
{
    const Byte* p = Bytes(Source);
    Integer n = std::max<Integer>(SourceLen, 0);
    while (n > 0 && p[n - 1] == 0)
        --n;
    AStr.assign(reinterpret_cast<const AnsiChar*>(p), static_cast<std::size_t>(n));
}

void TDataConverters::InternalBytesToWStr(const void* Source, Integer SourceLen, String& WStr)
{
    const Byte* p = Bytes(Source);
    Integer n = std::max<Integer>(SourceLen, 0) & ~1;
    while (n > 0 && p[n - 1] == 0 && p[n - 2] == 0)
        n -= 2;
    WStr.resize(static_cast<std::size_t>(n / 2));
    CopyBuffer(p, WStr.data(), n);
}

void TDataConverters::InternalVarBytesToAStr(const void* Source, AnsiString& AStr)
{
    const Integer n = VarBytesLength(Source);
    AStr.assign(reinterpret_cast<const AnsiChar*>(Bytes(Source) + 2), static_cast<std::size_t>(n));
}

void TDataConverters::InternalVarBytesToWStr(const void* Source, String& WStr)
{
    const Integer n = VarBytesLength(Source) / 2;
    WStr.resize(static_cast<std::size_t>(n));
    CopyBuffer(Bytes(Source) + 2, WStr.data(), static_cast<NativeInt>(n) * 2);
}
