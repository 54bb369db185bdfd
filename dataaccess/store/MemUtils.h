// Raw memory, zero-terminated UTF-16 text, locale comparison, hexadecimal
// text, variant comparison, date arithmetic, object handles and the
// compressor hooks of the database-access library.
#pragma once

#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"
#include "rtl/Guid.h"
#include "rtl/Lists.h"
#include "rtl/RtlTypes.h"
#include "rtl/Variant.h"

#include <cstring>
#include <functional>

// Errors of the zlib binding.
KVX_DECLARE_EXCEPTION(EZLibError, Exception);
KVX_DECLARE_EXCEPTION(EZCompressionError, EZLibError);
KVX_DECLARE_EXCEPTION(EZDecompressionError, EZLibError);

// A list that owns its objects: deleting an item, clearing the list or
// destroying it frees them; Extract hands an object back without freeing it.
class TDAObjectList : public TObjectList {
public:
    TDAObjectList() : TObjectList(true) {}
    String ClassName() const override { return u"TDAObjectList"; }
};

// ---------------------------------------------------------------------------
// Memory and buffers. CopyBuffer and FillBuffer sit on every record-buffer
// copy: plain block moves with no checks.

inline void CopyBuffer(const void* Source, void* Dest, NativeInt Count)
{
    if (Count > 0)
        std::memmove(Dest, Source, static_cast<std::size_t>(Count));
}
inline void FillBuffer(void* Dest, NativeInt Count, Byte Value)
{
    if (Count > 0)
        std::memset(Dest, Value, static_cast<std::size_t>(Count));
}
// Count bytes from the characters of an 8-bit / a UTF-16 string.
void CopyBufferAnsi(const AnsiString& S, void* Dest, NativeInt Count);
void CopyBufferWide(const String& S, void* Dest, NativeInt Count);

bool SameGUID(const TGUID& G1, const TGUID& G2);
// Reverses the 8 bytes at P in place.
void ByteSwapInt64(void* P);

// An object handle is the object's own address: it stays valid while the
// object lives and releasing it frees nothing.
inline void* AllocGCHandle(void* Obj, bool /*Pinned*/ = false) { return Obj; }
inline void* GetGCHandleTarget(void* Handle) { return Handle; }
inline void* GetAddrOfPinnedObject(void* Handle) { return Handle; }
inline void FreeGCHandle(void* /*Handle*/) {}

// ---------------------------------------------------------------------------
// Zero-terminated UTF-16 text

Integer StrLenW(const Char* S);
// Copies up to Count units (stopping at a zero) and terminates; Dest must
// hold Count + 1 units.
Char* StrCopyLimitW(Char* Dest, const Char* Source, Cardinal Count);
// Len = -1 means the zero-terminated length. Trailing blanks and zeros are
// set to zero, stopping at the first other unit.
void ClearTrailingBlanksA(void* Buf, Integer Len);
void ClearTrailingBlanksW(void* Buf, Integer Len);

// ---------------------------------------------------------------------------
// Locale comparison (user default locale, string sort): -1, 0, 1, or -2 when
// the comparison fails.

Integer CompareStrCountW(const Char* S1, const Char* S2, Integer Count);
Integer CompareTextCountW(const Char* S1, const Char* S2, Integer Count);
Integer CompareStrW(const Char* S1, const Char* S2);
Integer CompareTextW(const Char* S1, const Char* S2);

// ---------------------------------------------------------------------------
// Hexadecimal text: two characters per byte, upper case, high nibble first.

void BytesToHexChars(const Byte* Bytes, Char* Chars, Integer Count);
void BytesToHexAnsi(const Byte* Bytes, AnsiChar* Chars, Integer Count);
// Reads up to Count pairs; stops at a pair with a character outside "0".."f"
// and returns the number of bytes written.
Integer HexCharsToBytes(const Char* Chars, Byte* Bytes, Integer Count);
Integer HexAnsiToBytes(const AnsiChar* Chars, Byte* Bytes, Integer Count);

// ---------------------------------------------------------------------------
// Variants. P always addresses a constructed Variant.

void SetOleVariantEmpty(Variant& V);
void PtrToVariant(const void* P, Variant& V);
void VariantToPtr(void* P, const Variant& V);
// Texts compare exactly, Null equals only Null, an empty text only an empty
// text, byte arrays by length and content (a byte array never equals a
// value of another kind); everything else by the variant equality operator.
bool VarEqual(const Variant& V1, const Variant& V2);

// ---------------------------------------------------------------------------
// Dates and times

// EConvertError "'%d.%d' is not a valid timestamp" when Time < 0 or Date <= 0.
TDateTime TimeStampToDateTimeChecked(const TTimeStamp& TS);
bool TryEncodeDateValue(Word Year, Word Month, Word Day, TDateTime& Date);
bool TryEncodeTimeValue(Word Hour, Word Minute, Word Second, Word MSec, TDateTime& Time);
bool TryEncodeDateTimeValue(Word Year, Word Month, Word Day, Word Hour, Word Minute, Word Second, Word MSec,
                            TDateTime& Value);
// EConvertError "Invalid argument to date encode" when invalid.
TDateTime EncodeDateTimeChecked(Word Year, Word Month, Word Day, Word Hour, Word Minute, Word Second, Word MSec);

// ---------------------------------------------------------------------------
// Compression hooks. Both take (Dest, DestLen, Source, SourceLen): on entry
// DestLen is the room at Dest, on return the number of bytes written there.
// The decompressor is given the expected uncompressed size; a stream that
// ends early comes back with a smaller DestLen, one that does not end within
// the input (truncated) or within the room raises EZLibError, so a caller
// comparing DestLen with what it expected catches both kinds of damage.

using TCompressProc = Integer (*)(void* Dest, Integer& DestLen, const void* Source, Integer SourceLen);
// ZlibCompress and ZlibUncompress before anything else runs; another module
// may replace them (nil means "not linked", see CheckCompressorLinked).
// Like every hook in this header they are installed during start-up,
// before the process starts other threads, and read only through these
// accessors (the three routines below read them once per call).
TCompressProc GetCompressProc();
void SetCompressProc(TCompressProc Proc);
TCompressProc GetUncompressProc();
void SetUncompressProc(TCompressProc Proc);

void CheckCompressorLinked();
Integer CompressBuffer(void* Dest, Integer& DestLen, const void* Source, Integer SourceLen);
Integer UncompressBuffer(void* Dest, Integer& DestLen, const void* Source, Integer SourceLen);
// zlib format at the default level, one finishing call.
Integer ZlibCompress(void* Dest, Integer& DestLen, const void* Source, Integer SourceLen);
Integer ZlibUncompress(void* Dest, Integer& DestLen, const void* Source, Integer SourceLen);

// ---------------------------------------------------------------------------
// Process-wide state

// True on a Windows 9x-family system, where string matching goes through the
// ANSI forms. Never the case here, so a constant.
inline constexpr bool IsWin9x = false;

// Hooks around long waits (connecting, transactions, server lists) and for
// the host application's name. None is installed by the library itself.
// Install them during start-up, before other threads run: they are read
// without a lock, through StartWait, StopWait and GetApplicationName only.
// Their storage is never destroyed, so a thread still running while the
// process exits may call them.
void SetStartWaitProc(std::function<void()> Proc);
void SetStopWaitProc(std::function<void()> Proc);
void SetGetApplicationNameProc(std::function<String()> Proc);
void StartWait();
void StopWait();
String GetApplicationName();
