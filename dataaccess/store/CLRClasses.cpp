#include "store/CLRClasses.h"
#include "store/StoreHelpers.h"

#include "store/CRTypes.h"
#include "store/StoreCodePages.h"

#include "rtl/Exceptions.h"

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

namespace {

// index must lie inside the array and index + count must not pass its end.
void CheckRange(std::size_t size, Integer index, Integer count)
{
    if (index < 0 || static_cast<std::size_t>(index) >= size || count < 0 ||
        static_cast<std::size_t>(count) > size - static_cast<std::size_t>(index))
        RangeError();
}

// Like CheckRange, but an empty range may sit anywhere up to the end.
void CheckSourceRange(std::size_t size, Integer index, Integer count)
{
    if (index < 0 || count < 0 || static_cast<std::size_t>(index) > size ||
        static_cast<std::size_t>(count) > size - static_cast<std::size_t>(index))
        RangeError();
}

TBytes ToBytes(const AnsiString& s)
{
    return TBytes(s.begin(), s.end());
}

AnsiString ToAnsi(const TBytes& b, Integer index, Integer count)
{
    return AnsiString(reinterpret_cast<const char*>(b.data()) + index, static_cast<std::size_t>(count));
}

// The encodings shared by the whole process. Created on first use and never
// destroyed: callers hold on to them freely, and a worker thread or the
// crash logger may still convert text while the process exits.
struct SharedEncodings {
    Encoding ansi;
    UnicodeEncoding unicode;
    BigEndianUnicodeEncoding bigEndian;
    UTF8Encoding utf8;
    std::mutex cacheLock;
    std::vector<std::unique_ptr<CodePageEncoding>> cache;
};

SharedEncodings& Shared()
{
    static SharedEncodings& shared = *new SharedEncodings;
    return shared;
}

} // namespace

// ---------------------------------------------------------------------------
// Encoding: the system ANSI code page, bytes unchanged

TBytes Encoding::GetBytes(const AnsiString& chars)
{
    return ToBytes(chars);
}

Integer Encoding::GetBytes(const AnsiString& chars, Integer charIndex, Integer charCount, TBytes& bytes,
                           Integer byteIndex)
{
    if (charCount <= 0)
        return charCount;
    CheckSourceRange(chars.size(), charIndex, charCount);
    CheckRange(bytes.size(), byteIndex, charCount);
    std::memcpy(bytes.data() + byteIndex, chars.data() + charIndex, static_cast<std::size_t>(charCount));
    return charCount;
}

TBytes Encoding::GetBytes(const String& chars)
{
    return GetBytes(StoreStringToAnsi(chars));
}

Integer Encoding::GetBytes(const String& chars, Integer charIndex, Integer charCount, TBytes& bytes,
                           Integer byteIndex)
{
    return GetBytes(StoreStringToAnsi(chars), charIndex, charCount, bytes, byteIndex);
}

AnsiString Encoding::GetAnsiString(const TBytes& bytes)
{
    return GetAnsiString(bytes, 0, static_cast<Integer>(bytes.size()));
}

AnsiString Encoding::GetAnsiString(const TBytes& bytes, Integer index, Integer count)
{
    if (count == 0)
        return {};
    CheckRange(bytes.size(), index, count);
    return ToAnsi(bytes, index, count);
}

String Encoding::GetWideString(const TBytes& bytes)
{
    return StoreAnsiToString(GetAnsiString(bytes));
}

String Encoding::GetWideString(const TBytes& bytes, Integer index, Integer count)
{
    return StoreAnsiToString(GetAnsiString(bytes, index, count));
}

Integer Encoding::GetMaxByteCount(Integer charCount)
{
    return charCount;
}

Integer Encoding::GetMaxCharCount(Integer byteCount)
{
    return byteCount;
}

String Encoding::GetString(const TBytes& bytes)
{
    return GetWideString(bytes);
}

String Encoding::GetString(const TBytes& bytes, Integer index, Integer count)
{
    return GetWideString(bytes, index, count);
}

Encoding* Encoding::Default()
{
    return &Shared().ansi;
}

Encoding* Encoding::ASCII()
{
    return &Shared().ansi;
}

Encoding* Encoding::Unicode()
{
    return &Shared().unicode;
}

Encoding* Encoding::BigEndianUnicode()
{
    return &Shared().bigEndian;
}

Encoding* Encoding::UTF8()
{
    return &Shared().utf8;
}

Encoding* Encoding::GetEncoding(Cardinal codepage)
{
    switch (codepage) {
    case 1200:
        return Unicode();
    case 1201:
        return BigEndianUnicode();
    case 65001:
        return UTF8();
    default:
        break;
    }
    if (codepage == StoreAnsiCodePage())
        return Default();
    SharedEncodings& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.cacheLock);
    for (const auto& e : shared.cache)
        if (e->GetCodePage() == codepage)
            return e.get();
    shared.cache.push_back(std::make_unique<CodePageEncoding>(codepage));
    return shared.cache.back().get();
}

TBytes Encoding::Convert(Encoding* srcEncoding, Encoding* dstEncoding, const TBytes& bytes)
{
    return Convert(srcEncoding, dstEncoding, bytes, 0, static_cast<Integer>(bytes.size()));
}

TBytes Encoding::Convert(Encoding* srcEncoding, Encoding* dstEncoding, const TBytes& bytes, Integer index,
                         Integer count)
{
    if (srcEncoding == dstEncoding) {
        CheckSourceRange(bytes.size(), index, count);
        return TBytes(bytes.begin() + index, bytes.begin() + index + count);
    }
    return dstEncoding->GetBytes(srcEncoding->GetWideString(bytes, index, count));
}

// ---------------------------------------------------------------------------
// UnicodeEncoding

TBytes UnicodeEncoding::GetBytes(const AnsiString& chars)
{
    return GetBytes(StoreAnsiToString(chars));
}

Integer UnicodeEncoding::GetBytes(const AnsiString& chars, Integer charIndex, Integer charCount, TBytes& bytes,
                                  Integer byteIndex)
{
    return GetBytes(StoreAnsiToString(chars), charIndex, charCount, bytes, byteIndex);
}

TBytes UnicodeEncoding::GetBytes(const String& chars)
{
    TBytes result(2 * chars.size());
    if (!chars.empty())
        GetBytes(chars, 0, static_cast<Integer>(chars.size()), result, 0);
    return result;
}

Integer UnicodeEncoding::GetBytes(const String& chars, Integer charIndex, Integer charCount, TBytes& bytes,
                                  Integer byteIndex)
{
    if (charCount <= 0)
        return 0;
    CheckSourceRange(chars.size(), charIndex, charCount);
    const Integer byteCount = 2 * charCount;
    CheckRange(bytes.size(), byteIndex, byteCount);
    for (Integer i = 0; i < charCount; ++i) {
        const Char c = chars[static_cast<std::size_t>(charIndex + i)];
        bytes[static_cast<std::size_t>(byteIndex + 2 * i)] = static_cast<Byte>(c & 0xFF);
        bytes[static_cast<std::size_t>(byteIndex + 2 * i + 1)] = static_cast<Byte>(c >> 8);
    }
    return byteCount;
}

AnsiString UnicodeEncoding::GetAnsiString(const TBytes& bytes)
{
    return StoreStringToAnsi(GetWideString(bytes));
}

AnsiString UnicodeEncoding::GetAnsiString(const TBytes& bytes, Integer index, Integer count)
{
    return StoreStringToAnsi(GetWideString(bytes, index, count));
}

String UnicodeEncoding::GetWideString(const TBytes& bytes)
{
    return GetWideString(bytes, 0, static_cast<Integer>(bytes.size()));
}

String UnicodeEncoding::GetWideString(const TBytes& bytes, Integer index, Integer count)
{
    if (count == 0)
        return {};
    CheckRange(bytes.size(), index, count);
    String result(static_cast<std::size_t>(count / 2), u'\0');
    for (std::size_t i = 0; i < result.size(); ++i) {
        const std::size_t at = static_cast<std::size_t>(index) + 2 * i;
        result[i] = static_cast<Char>(bytes[at] | (bytes[at + 1] << 8));
    }
    return result;
}

Integer UnicodeEncoding::GetMaxByteCount(Integer charCount)
{
    return 2 * charCount;
}

Integer UnicodeEncoding::GetMaxCharCount(Integer byteCount)
{
    return byteCount / 2;
}

// ---------------------------------------------------------------------------
// BigEndianUnicodeEncoding

Integer BigEndianUnicodeEncoding::GetBytes(const String& chars, Integer charIndex, Integer charCount,
                                           TBytes& bytes, Integer byteIndex)
{
    const Integer result = UnicodeEncoding::GetBytes(chars, charIndex, charCount, bytes, byteIndex);
    for (Integer i = 0; i < result; i += 2)
        std::swap(bytes[static_cast<std::size_t>(byteIndex + i)], bytes[static_cast<std::size_t>(byteIndex + i + 1)]);
    return result;
}

String BigEndianUnicodeEncoding::GetWideString(const TBytes& bytes, Integer index, Integer count)
{
    if (count == 0)
        return {};
    CheckRange(bytes.size(), index, count);
    // A zero character ends the text: everything after it reads as zeros.
    TBytes swapped(static_cast<std::size_t>(count), 0);
    for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) {
        const std::size_t at = static_cast<std::size_t>(index) + i;
        swapped[i] = bytes[at + 1];
        swapped[i + 1] = bytes[at];
        if (swapped[i] == 0 && swapped[i + 1] == 0)
            break;
    }
    return UnicodeEncoding::GetWideString(swapped, 0, count);
}

// ---------------------------------------------------------------------------
// UTF8Encoding

TBytes UTF8Encoding::GetBytes(const AnsiString& chars)
{
    return ToBytes(AnsiStrToUtf8(chars));
}

TBytes UTF8Encoding::GetBytes(const String& chars)
{
    return ToBytes(WideStrToUtf8(chars));
}

// The indexed forms encode the range and write it at byteIndex; the array
// must have room for the whole encoded range.
Integer UTF8Encoding::GetBytes(const AnsiString& chars, Integer charIndex, Integer charCount, TBytes& bytes,
                               Integer byteIndex)
{
    if (charCount <= 0)
        return 0;
    CheckSourceRange(chars.size(), charIndex, charCount);
    const AnsiString utf8 = AnsiStrToUtf8(chars.substr(static_cast<std::size_t>(charIndex),
                                                       static_cast<std::size_t>(charCount)));
    CheckRange(bytes.size(), byteIndex, static_cast<Integer>(utf8.size()));
    std::memcpy(bytes.data() + byteIndex, utf8.data(), utf8.size());
    return static_cast<Integer>(utf8.size());
}

Integer UTF8Encoding::GetBytes(const String& chars, Integer charIndex, Integer charCount, TBytes& bytes,
                               Integer byteIndex)
{
    if (charCount <= 0)
        return 0;
    CheckSourceRange(chars.size(), charIndex, charCount);
    const AnsiString utf8 = WideStrToUtf8(chars.substr(static_cast<std::size_t>(charIndex),
                                                       static_cast<std::size_t>(charCount)));
    CheckRange(bytes.size(), byteIndex, static_cast<Integer>(utf8.size()));
    std::memcpy(bytes.data() + byteIndex, utf8.data(), utf8.size());
    return static_cast<Integer>(utf8.size());
}

AnsiString UTF8Encoding::GetAnsiString(const TBytes& bytes)
{
    return GetAnsiString(bytes, 0, static_cast<Integer>(bytes.size()));
}

AnsiString UTF8Encoding::GetAnsiString(const TBytes& bytes, Integer index, Integer count)
{
    if (count == 0)
        return {};
    CheckRange(bytes.size(), index, count);
    return Utf8ToAnsiStr(ToAnsi(bytes, index, count));
}

String UTF8Encoding::GetWideString(const TBytes& bytes)
{
    return GetWideString(bytes, 0, static_cast<Integer>(bytes.size()));
}

String UTF8Encoding::GetWideString(const TBytes& bytes, Integer index, Integer count)
{
    if (count == 0)
        return {};
    CheckRange(bytes.size(), index, count);
    return Utf8ToWideStr(ToAnsi(bytes, index, count));
}

Integer UTF8Encoding::GetMaxByteCount(Integer charCount)
{
    return 3 * charCount;
}

// ---------------------------------------------------------------------------
// CodePageEncoding

TBytes CodePageEncoding::GetBytes(const AnsiString& chars)
{
    return GetBytes(StoreAnsiToString(chars));
}

Integer CodePageEncoding::GetBytes(const AnsiString& chars, Integer charIndex, Integer charCount, TBytes& bytes,
                                   Integer byteIndex)
{
    return GetBytes(StoreAnsiToString(chars), charIndex, charCount, bytes, byteIndex);
}

TBytes CodePageEncoding::GetBytes(const String& chars)
{
    if (chars.empty())
        return {};
    const Integer size = StoreWideToCodePage(FCodePage, chars.data(), static_cast<Integer>(chars.size()), nullptr, 0);
    TBytes result(static_cast<std::size_t>(size));
    GetBytes(chars, 0, static_cast<Integer>(chars.size()), result, 0);
    return result;
}

Integer CodePageEncoding::GetBytes(const String& chars, Integer charIndex, Integer charCount, TBytes& bytes,
                                   Integer byteIndex)
{
    if (charCount <= 0)
        return 0;
    CheckSourceRange(chars.size(), charIndex, charCount);
    CheckRange(bytes.size(), byteIndex, 0);
    return StoreWideToCodePage(FCodePage, chars.data() + charIndex, charCount,
                               reinterpret_cast<char*>(bytes.data()) + byteIndex,
                               static_cast<Integer>(bytes.size()) - byteIndex);
}

AnsiString CodePageEncoding::GetAnsiString(const TBytes& bytes)
{
    return StoreStringToAnsi(GetWideString(bytes));
}

AnsiString CodePageEncoding::GetAnsiString(const TBytes& bytes, Integer index, Integer count)
{
    return StoreStringToAnsi(GetWideString(bytes, index, count));
}

String CodePageEncoding::GetWideString(const TBytes& bytes)
{
    return GetWideString(bytes, 0, static_cast<Integer>(bytes.size()));
}

String CodePageEncoding::GetWideString(const TBytes& bytes, Integer index, Integer count)
{
    if (count <= 0)
        return {};
    CheckRange(bytes.size(), index, count);
    const char* src = reinterpret_cast<const char*>(bytes.data()) + index;
    const Integer size = StoreCodePageToWide(FCodePage, src, count, nullptr, 0);
    String result(static_cast<std::size_t>(size), u'\0');
    const Integer written = StoreCodePageToWide(FCodePage, src, count, result.data(), size);
    result.resize(static_cast<std::size_t>(written));
    return result;
}

// ---------------------------------------------------------------------------
// Marshal

void* Marshal::AllocHGlobal(NativeInt cb)
{
    if (cb < 0)
        throw EOutOfMemory(u"Out of memory");
    void* p = std::malloc(cb == 0 ? 1 : static_cast<std::size_t>(cb));
    if (!p)
        throw EOutOfMemory(u"Out of memory");
    return p;
}

void* Marshal::ReallocHGlobal(void* pv, NativeInt cb)
{
    if (cb < 0)
        throw EOutOfMemory(u"Out of memory");
    void* p = std::realloc(pv, cb == 0 ? 1 : static_cast<std::size_t>(cb));
    if (!p)
        throw EOutOfMemory(u"Out of memory");
    return p;
}

void Marshal::FreeHGlobal(void* hglobal)
{
    std::free(hglobal);
}

AnsiString Marshal::PtrToStringAnsi(const void* ptr, Integer len)
{
    if (!ptr)
        return {};
    const char* p = static_cast<const char*>(ptr);
    if (len < 0)
        return AnsiString(p);
    return AnsiString(p, static_cast<std::size_t>(len));
}

String Marshal::PtrToStringUni(const void* ptr, Integer len)
{
    if (!ptr)
        return {};
    const Byte* p = static_cast<const Byte*>(ptr);
    String result;
    if (len < 0) {
        for (std::size_t i = 0;; ++i) {
            Char c;
            std::memcpy(&c, p + 2 * i, sizeof c);
            if (c == 0)
                break;
            result.push_back(c);
        }
        return result;
    }
    result.resize(static_cast<std::size_t>(len));
    std::memcpy(result.data(), p, static_cast<std::size_t>(len) * sizeof(Char));
    return result;
}

void Marshal::Copy(const TBytes& source, Integer startIndex, void* destination, Integer length)
{
    if (length == 0)
        return;
    CheckRange(source.size(), startIndex, length);
    std::memmove(destination, source.data() + startIndex, static_cast<std::size_t>(length));
}

void Marshal::Copy(const void* source, TBytes& destination, Integer startIndex, Integer length)
{
    if (length == 0)
        return;
    CheckRange(destination.size(), startIndex, length);
    std::memmove(destination.data() + startIndex, source, static_cast<std::size_t>(length));
}

// ---------------------------------------------------------------------------
// Buffer

namespace {

template <class T>
const Byte* ArrayBytes(const std::vector<T>& v, Integer offset, Integer count)
{
    CheckSourceRange(v.size() * sizeof(T), offset, count);
    return reinterpret_cast<const Byte*>(v.data()) + offset;
}

template <class T>
Byte* ArrayBytes(std::vector<T>& v, Integer offset, Integer count)
{
    CheckSourceRange(v.size() * sizeof(T), offset, count);
    return reinterpret_cast<Byte*>(v.data()) + offset;
}

const Byte* RawBytes(const Cardinal* p, Integer offset)
{
    return reinterpret_cast<const Byte*>(p) + offset;
}

Byte* RawBytes(Cardinal* p, Integer offset)
{
    return reinterpret_cast<Byte*>(p) + offset;
}

void Move(const Byte* src, Byte* dst, Integer count)
{
    if (count < 0)
        RangeError();
    if (count > 0)
        std::memmove(dst, src, static_cast<std::size_t>(count));
}

} // namespace

void Buffer::BlockCopy(const Cardinal* src, Integer srcOffset, Cardinal* dst, Integer dstOffset, Integer count)
{
    Move(RawBytes(src, srcOffset), RawBytes(dst, dstOffset), count);
}

void Buffer::BlockCopy(const Cardinal* src, Integer srcOffset, TIntArray& dst, Integer dstOffset, Integer count)
{
    Move(RawBytes(src, srcOffset), ArrayBytes(dst, dstOffset, count), count);
}

void Buffer::BlockCopy(const Cardinal* src, Integer srcOffset, TBytes& dst, Integer dstOffset, Integer count)
{
    Move(RawBytes(src, srcOffset), ArrayBytes(dst, dstOffset, count), count);
}

void Buffer::BlockCopy(const TIntArray& src, Integer srcOffset, TIntArray& dst, Integer dstOffset, Integer count)
{
    Move(ArrayBytes(src, srcOffset, count), ArrayBytes(dst, dstOffset, count), count);
}

void Buffer::BlockCopy(const TIntArray& src, Integer srcOffset, TBytes& dst, Integer dstOffset, Integer count)
{
    Move(ArrayBytes(src, srcOffset, count), ArrayBytes(dst, dstOffset, count), count);
}

void Buffer::BlockCopy(const TBytes& src, Integer srcOffset, Cardinal* dst, Integer dstOffset, Integer count)
{
    Move(ArrayBytes(src, srcOffset, count), RawBytes(dst, dstOffset), count);
}

void Buffer::BlockCopy(const TBytes& src, Integer srcOffset, TIntArray& dst, Integer dstOffset, Integer count)
{
    Move(ArrayBytes(src, srcOffset, count), ArrayBytes(dst, dstOffset, count), count);
}

void Buffer::BlockCopy(const TBytes& src, Integer srcOffset, TBytes& dst, Integer dstOffset, Integer count)
{
    Move(ArrayBytes(src, srcOffset, count), ArrayBytes(dst, dstOffset, count), count);
}

// ---------------------------------------------------------------------------
// WideStringBuilder

WideStringBuilder::WideStringBuilder(Integer capacity)
{
    FString.assign(static_cast<std::size_t>(std::max<Integer>(capacity, 0)), u'\0');
}

WideStringBuilder::WideStringBuilder(const String& value, Integer capacity) : WideStringBuilder(capacity)
{
    Append(value);
}

// Sizes are summed in 64 bits: a length near the Integer range must not
// wrap into a smaller buffer that the copy then overruns.
void WideStringBuilder::Grow(Int64 newCapacity)
{
    if (newCapacity > std::numeric_limits<Integer>::max())
        throw EOutOfMemory(u"Out of memory");
    if (newCapacity > GetCapacity())
        FString.resize(static_cast<std::size_t>(newCapacity), u'\0');
}

void WideStringBuilder::EnsureRoom(Integer count)
{
    if (GetCapacity() - FActualLength < count)
        Grow(Int64{FActualLength} + count + GetCapacity() / 2);
}

void WideStringBuilder::SetLength(Integer Value)
{
    if (Value < 0)
        RangeError();
    if (GetCapacity() - FActualLength < Value)
        Grow(Int64{Value} + FActualLength + GetCapacity() / 2);
    FActualLength = Value;
}

void WideStringBuilder::Append(const String& value)
{
    if (value.empty())
        return;
    Append(value, 0, static_cast<Integer>(value.size()));
}

void WideStringBuilder::Append(const String& value, Integer startIndex, Integer count)
{
    if (count == 0)
        return;
    CheckSourceRange(value.size(), startIndex, count);
    EnsureRoom(count);
    std::copy_n(value.begin() + startIndex, count, FString.begin() + FActualLength);
    FActualLength += count;
}

void WideStringBuilder::Append(Char value)
{
    if (GetCapacity() - FActualLength < 1)
        Grow(Int64{FActualLength} + GetCapacity() / 2 + 1);
    FString[static_cast<std::size_t>(FActualLength)] = value;
    ++FActualLength;
}

void WideStringBuilder::Append(Char value, Integer repeatCount)
{
    if (repeatCount <= 0)
        return;
    Append(String(static_cast<std::size_t>(repeatCount), value));
}

void WideStringBuilder::Append(const WideStringBuilder* value)
{
    if (!value || value->FActualLength == 0)
        return;
    Append(value->ToString());
}

void WideStringBuilder::Insert(Integer index, const String& value)
{
    if (index < 0 || index > FActualLength)
        RangeError();
    if (value.empty())
        return;
    const auto count = static_cast<Integer>(value.size());
    EnsureRoom(count);
    std::copy_backward(FString.begin() + index, FString.begin() + FActualLength,
                       FString.begin() + FActualLength + count);
    std::copy(value.begin(), value.end(), FString.begin() + index);
    FActualLength += count;
}

// Matches are found left to right over the original text and never
// overlap, so text put in is never searched again. The text is rebuilt in
// one pass (in place when it does not grow): replacing every character of a
// long text must cost time in proportion to the text, not to its square.
void WideStringBuilder::Replace(const String& OldValue, const String& NewValue)
{
    const auto oldLen = static_cast<Integer>(OldValue.size());
    const auto newLen = static_cast<Integer>(NewValue.size());
    if (oldLen == 0 || oldLen > FActualLength)
        return;
    const auto first = FString.begin();
    const auto last = first + FActualLength;
    auto next = [&](String::iterator from) {
        // A long needle is worth the skip table; a short one is not.
        if (oldLen >= 8)
            return std::search(from, last, std::boyer_moore_horspool_searcher(OldValue.begin(), OldValue.end()));
        return std::search(from, last, OldValue.begin(), OldValue.end());
    };

    if (newLen <= oldLen) {
        auto out = first;
        auto in = first;
        for (auto hit = next(in); hit != last; hit = next(in)) {
            out = std::copy(in, hit, out);
            out = std::copy(NewValue.begin(), NewValue.end(), out);
            in = hit + oldLen;
        }
        if (in == first)
            return;
        out = std::copy(in, last, out);
        FActualLength = static_cast<Integer>(out - first);
        return;
    }

    Int64 matches = 0;
    for (auto hit = next(first); hit != last; hit = next(hit + oldLen))
        ++matches;
    if (matches == 0)
        return;
    const Int64 length = Int64{FActualLength} + matches * (newLen - oldLen);
    Int64 capacity = GetCapacity();
    if (capacity < length)
        capacity = length + capacity / 2;
    if (capacity > std::numeric_limits<Integer>::max())
        throw EOutOfMemory(u"Out of memory");
    String result(static_cast<std::size_t>(capacity), u'\0');
    auto out = result.begin();
    auto in = first;
    for (auto hit = next(in); hit != last; hit = next(in)) {
        out = std::copy(in, hit, out);
        out = std::copy(NewValue.begin(), NewValue.end(), out);
        in = hit + oldLen;
    }
    std::copy(in, last, out);
    FString.swap(result);
    FActualLength = static_cast<Integer>(length);
}

String WideStringBuilder::ToString() const
{
    return FString.substr(0, static_cast<std::size_t>(FActualLength));
}
