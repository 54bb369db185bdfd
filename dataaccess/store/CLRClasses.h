// Service classes of the database-access library: text encodings, raw memory
// access (Marshal), byte copies (Buffer) and a growable UTF-16 text buffer.
#pragma once

#include "rtl/Object.h"
#include "rtl/RtlTypes.h"

#include <cstring>
#include <type_traits>
#include <vector>

using TIntArray = std::vector<Integer>;

// Text to bytes and back. The base class is the system ANSI code page with
// bytes copied unchanged; the shared instances live for the whole process
// and are never freed by callers.
class Encoding : public TObject {
public:
    String ClassName() const override { return u"Encoding"; }

    virtual TBytes GetBytes(const AnsiString& chars);
    virtual Integer GetBytes(const AnsiString& chars, Integer charIndex, Integer charCount, TBytes& bytes,
                             Integer byteIndex);
    virtual TBytes GetBytes(const String& chars);
    virtual Integer GetBytes(const String& chars, Integer charIndex, Integer charCount, TBytes& bytes,
                             Integer byteIndex);
    virtual AnsiString GetAnsiString(const TBytes& bytes);
    virtual AnsiString GetAnsiString(const TBytes& bytes, Integer index, Integer count);
    virtual String GetWideString(const TBytes& bytes);
    virtual String GetWideString(const TBytes& bytes, Integer index, Integer count);
    virtual Integer GetMaxByteCount(Integer charCount);
    virtual Integer GetMaxCharCount(Integer byteCount);

    String GetString(const TBytes& bytes);
    String GetString(const TBytes& bytes, Integer index, Integer count);

    static Encoding* Default();
    static Encoding* ASCII();
    static Encoding* Unicode();
    static Encoding* BigEndianUnicode();
    static Encoding* UTF8();
    static Encoding* GetEncoding(Cardinal codepage);
    static TBytes Convert(Encoding* srcEncoding, Encoding* dstEncoding, const TBytes& bytes);
    static TBytes Convert(Encoding* srcEncoding, Encoding* dstEncoding, const TBytes& bytes, Integer index,
                          Integer count);
};

// UTF-16 little-endian (code page 1200).
class UnicodeEncoding : public Encoding {
public:
    String ClassName() const override { return u"UnicodeEncoding"; }
    using Encoding::GetBytes;
    TBytes GetBytes(const AnsiString& chars) override;
    Integer GetBytes(const AnsiString& chars, Integer charIndex, Integer charCount, TBytes& bytes,
                     Integer byteIndex) override;
    TBytes GetBytes(const String& chars) override;
    Integer GetBytes(const String& chars, Integer charIndex, Integer charCount, TBytes& bytes,
                     Integer byteIndex) override;
    AnsiString GetAnsiString(const TBytes& bytes) override;
    AnsiString GetAnsiString(const TBytes& bytes, Integer index, Integer count) override;
    String GetWideString(const TBytes& bytes) override;
    String GetWideString(const TBytes& bytes, Integer index, Integer count) override;
    Integer GetMaxByteCount(Integer charCount) override;
    Integer GetMaxCharCount(Integer byteCount) override;
};

// UTF-16 big-endian (code page 1201).
class BigEndianUnicodeEncoding : public UnicodeEncoding {
public:
    String ClassName() const override { return u"BigEndianUnicodeEncoding"; }
    using UnicodeEncoding::GetBytes;
    Integer GetBytes(const String& chars, Integer charIndex, Integer charCount, TBytes& bytes,
                     Integer byteIndex) override;
    using UnicodeEncoding::GetWideString;
    String GetWideString(const TBytes& bytes, Integer index, Integer count) override;
};

// UTF-8 (code page 65001), without a byte-order mark.
class UTF8Encoding : public Encoding {
public:
    String ClassName() const override { return u"UTF8Encoding"; }
    using Encoding::GetBytes;
    TBytes GetBytes(const AnsiString& chars) override;
    Integer GetBytes(const AnsiString& chars, Integer charIndex, Integer charCount, TBytes& bytes,
                     Integer byteIndex) override;
    TBytes GetBytes(const String& chars) override;
    Integer GetBytes(const String& chars, Integer charIndex, Integer charCount, TBytes& bytes,
                     Integer byteIndex) override;
    AnsiString GetAnsiString(const TBytes& bytes) override;
    AnsiString GetAnsiString(const TBytes& bytes, Integer index, Integer count) override;
    String GetWideString(const TBytes& bytes) override;
    String GetWideString(const TBytes& bytes, Integer index, Integer count) override;
    Integer GetMaxByteCount(Integer charCount) override;
};

// Any other code page.
class CodePageEncoding : public Encoding {
public:
    explicit CodePageEncoding(Cardinal CodePage) : FCodePage(CodePage) {}
    String ClassName() const override { return u"CodePageEncoding"; }
    Cardinal GetCodePage() const { return FCodePage; }

    using Encoding::GetBytes;
    TBytes GetBytes(const AnsiString& chars) override;
    Integer GetBytes(const AnsiString& chars, Integer charIndex, Integer charCount, TBytes& bytes,
                     Integer byteIndex) override;
    TBytes GetBytes(const String& chars) override;
    Integer GetBytes(const String& chars, Integer charIndex, Integer charCount, TBytes& bytes,
                     Integer byteIndex) override;
    AnsiString GetAnsiString(const TBytes& bytes) override;
    AnsiString GetAnsiString(const TBytes& bytes, Integer index, Integer count) override;
    String GetWideString(const TBytes& bytes) override;
    String GetWideString(const TBytes& bytes, Integer index, Integer count) override;

private:
    Cardinal FCodePage;
};

// Unmanaged memory: allocation, unaligned little-endian reads and writes at an
// address plus offset, string copies, interface reference counts.
class Marshal {
public:
    Marshal() = delete;

    static void* AllocHGlobal(NativeInt cb);
    static void* ReallocHGlobal(void* pv, NativeInt cb);
    static void FreeHGlobal(void* hglobal);
    static void FreeCoTaskMem(void*) {}

    static Byte ReadByte(const void* ptr, Integer ofs = 0) { return Read<Byte>(ptr, ofs); }
    static SmallInt ReadInt16(const void* ptr, Integer ofs = 0) { return Read<SmallInt>(ptr, ofs); }
    static Integer ReadInt32(const void* ptr, Integer ofs = 0) { return Read<Integer>(ptr, ofs); }
    static Int64 ReadInt64(const void* ptr, Integer ofs = 0) { return Read<Int64>(ptr, ofs); }
    static void* ReadIntPtr(const void* ptr, Integer ofs = 0) { return Read<void*>(ptr, ofs); }

    static void WriteByte(void* ptr, Byte val) { Write(ptr, 0, val); }
    static void WriteByte(void* ptr, Integer ofs, Byte val) { Write(ptr, ofs, val); }
    static void WriteInt16(void* ptr, SmallInt val) { Write(ptr, 0, val); }
    static void WriteInt16(void* ptr, Integer ofs, SmallInt val) { Write(ptr, ofs, val); }
    static void WriteInt32(void* ptr, Integer val) { Write(ptr, 0, val); }
    static void WriteInt32(void* ptr, Integer ofs, Integer val) { Write(ptr, ofs, val); }
    static void WriteInt64(void* ptr, Int64 val) { Write(ptr, 0, val); }
    static void WriteInt64(void* ptr, Integer ofs, Int64 val) { Write(ptr, ofs, val); }
    // Stores the double's 8 bytes unchanged. Taken only for a double
    // argument, so that an integer value never finds two equal candidates.
    template <class D, std::enable_if_t<std::is_same_v<D, double>, int> = 0>
    static void WriteInt64(void* ptr, Integer ofs, D val)
    {
        Write(ptr, ofs, val);
    }
    static void WriteIntPtr(void* ptr, void* val) { Write(ptr, 0, val); }
    static void WriteIntPtr(void* ptr, Integer ofs, void* val) { Write(ptr, ofs, val); }

    // len < 0 reads up to the first zero; else exactly len units.
    static AnsiString PtrToStringAnsi(const void* ptr, Integer len = -1);
    static String PtrToStringUni(const void* ptr, Integer len = -1);
    // The string's own characters, no copy: valid while the string lives and
    // never passed to FreeHGlobal.
    static const void* StringToHGlobalAnsi(const AnsiString& s) { return s.c_str(); }
    static const void* StringToHGlobalUni(const String& s) { return s.c_str(); }

    static void Copy(const TBytes& source, Integer startIndex, void* destination, Integer length);
    static void Copy(const void* source, TBytes& destination, Integer startIndex, Integer length);

    // Interface reference counts: the interface's own AddRef and Release.
    template <class I>
    static I* GetIUnknownForObject(I* o)
    {
        if (o)
            o->AddRef();
        return o;
    }
    template <class I>
    static auto AddRef(I* pUnk)
    {
        return pUnk->AddRef();
    }
    template <class I>
    static auto Release(I* pUnk)
    {
        return pUnk->Release();
    }

private:
    template <class T>
    static T Read(const void* ptr, Integer ofs)
    {
        T v;
        std::memcpy(&v, static_cast<const Byte*>(ptr) + ofs, sizeof(T));
        return v;
    }
    template <class T>
    static void Write(void* ptr, Integer ofs, T v)
    {
        std::memcpy(static_cast<Byte*>(ptr) + ofs, &v, sizeof(T));
    }
};

// Byte copies between arrays and addresses; offsets and counts are in bytes
// whatever the element type, and overlapping ranges copy correctly.
class Buffer {
public:
    Buffer() = delete;

    static void BlockCopy(const Cardinal* src, Integer srcOffset, Cardinal* dst, Integer dstOffset, Integer count);
    static void BlockCopy(const Cardinal* src, Integer srcOffset, TIntArray& dst, Integer dstOffset, Integer count);
    static void BlockCopy(const Cardinal* src, Integer srcOffset, TBytes& dst, Integer dstOffset, Integer count);
    static void BlockCopy(const TIntArray& src, Integer srcOffset, TIntArray& dst, Integer dstOffset, Integer count);
    static void BlockCopy(const TIntArray& src, Integer srcOffset, TBytes& dst, Integer dstOffset, Integer count);
    static void BlockCopy(const TBytes& src, Integer srcOffset, Cardinal* dst, Integer dstOffset, Integer count);
    static void BlockCopy(const TBytes& src, Integer srcOffset, TIntArray& dst, Integer dstOffset, Integer count);
    static void BlockCopy(const TBytes& src, Integer srcOffset, TBytes& dst, Integer dstOffset, Integer count);

    static Byte GetByte(const void* src, Integer Index) { return static_cast<const Byte*>(src)[Index]; }
    static void SetByte(void* src, Integer Index, Byte Value) { static_cast<Byte*>(src)[Index] = Value; }
};

// A growable UTF-16 text buffer for building SQL and XML without quadratic
// concatenation: growth adds half the current capacity on top of the need.
class WideStringBuilder : public TObject {
public:
    explicit WideStringBuilder(Integer capacity);
    WideStringBuilder(const String& value, Integer capacity);
    String ClassName() const override { return u"WideStringBuilder"; }

    Integer GetLength() const { return FActualLength; }
    void SetLength(Integer Value);
    Integer GetCapacity() const { return static_cast<Integer>(FString.size()); }

    void Append(const String& value);
    void Append(const String& value, Integer startIndex, Integer count);
    void Append(Char value);
    void Append(Char value, Integer repeatCount);
    void Append(const WideStringBuilder* value);
    void Append(const Char* value) { Append(String(value ? value : u"")); }
    void Insert(Integer index, const String& value);
    void Replace(const String& OldValue, const String& NewValue);
    String ToString() const;

private:
    void Grow(Int64 newCapacity);
    void EnsureRoom(Integer count);

    String FString;
    Integer FActualLength = 0;
};
