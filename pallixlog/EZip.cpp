// Zip archives of crash reports (see EZip.h).
//
// Layout written for each entry: local header (signature, 26 fixed bytes,
// raw name, extra field), the data (behind a 12-byte encryption header when
// encrypted), and a 16-byte data descriptor when flag 0x0008 is set;
// otherwise the local header's CRC and sizes are rewritten in place once
// the data is out. Close appends the central directory and the end record.
//
// Offsets inside the archive count from where it began in its stream
// (FStartFileData), so an archive written into the middle of a stream reads
// back from there too.
//
// Every size read from an archive is checked against what the stream holds
// before it is believed: a damaged or forged archive ends in one of the zip
// errors, never in a huge allocation or a read outside the stream.
#include "pallixlog/EZip.h"

#include "pallixlog/ECompatibility.h"
#include "pallixlog/EHash.h"
#include "pallixlog/EZLib.h"
#include "rtl/CodePages.h"
#include "rtl/DateUtils.h"
#include "rtl/Paths.h"
#include "rtl/Utf.h"

#include <algorithm>
#include <cassert>
#include <filesystem>
#include <random>

namespace {

// The end record is 22 bytes and may carry a comment of up to 65,535.
constexpr Integer kEndRecordSize = 22;
constexpr Integer kEndSearchSize = kEndRecordSize + 65535;
// The CRC pass reads the data in blocks of this size.
constexpr Integer kCRCBlock = 16385;
constexpr Integer kCopyBlock = 65536;
constexpr Cardinal kMaxText = 65535;

const Char* const kNotFound = u"The specified file was not found";

// ---- little-endian bytes ----

void PutW(TBytes& b, Word v)
{
    b.push_back(static_cast<Byte>(v));
    b.push_back(static_cast<Byte>(v >> 8));
}

void PutC(TBytes& b, Cardinal v)
{
    PutW(b, static_cast<Word>(v));
    PutW(b, static_cast<Word>(v >> 16));
}

void PutQ(TBytes& b, UInt64 v)
{
    PutC(b, static_cast<Cardinal>(v));
    PutC(b, static_cast<Cardinal>(v >> 32));
}

Word GetW(const Byte* p) { return static_cast<Word>(p[0] | (p[1] << 8)); }
Cardinal GetC(const Byte* p) { return GetW(p) | (static_cast<Cardinal>(GetW(p + 2)) << 16); }
UInt64 GetQ(const Byte* p) { return GetC(p) | (static_cast<UInt64>(GetC(p + 4)) << 32); }

void Append(TBytes& b, const TBytes& more) { b.insert(b.end(), more.begin(), more.end()); }

TBytes LocalFixed(const TZipHeader& h)
{
    TBytes b;
    PutW(b, h.RequiredVersion);
    PutW(b, h.Flag);
    PutW(b, h.CompressionMethod);
    PutC(b, h.ModifiedDateTime);
    PutC(b, h.CRC32);
    PutC(b, h.CompressedSize);
    PutC(b, h.UncompressedSize);
    PutW(b, h.FileNameLength);
    PutW(b, h.ExtraFieldLength);
    assert(b.size() == ZIP_LOCAL_FIXED_SIZE);
    return b;
}

void ParseLocalFixed(const Byte* p, TZipHeader& h)
{
    h.RequiredVersion = GetW(p);
    h.Flag = GetW(p + 2);
    h.CompressionMethod = GetW(p + 4);
    h.ModifiedDateTime = GetC(p + 6);
    h.CRC32 = GetC(p + 10);
    h.CompressedSize = GetC(p + 14);
    h.UncompressedSize = GetC(p + 18);
    h.FileNameLength = GetW(p + 22);
    h.ExtraFieldLength = GetW(p + 24);
}

TBytes CentralFixed(const TZipHeader& h)
{
    TBytes b;
    PutW(b, h.MadeByVersion);
    Append(b, LocalFixed(h));
    PutW(b, h.FileCommentLength);
    PutW(b, h.DiskNumberStart);
    PutW(b, h.InternalAttributes);
    PutC(b, h.ExternalAttributes);
    PutC(b, h.LocalHeaderOffset);
    assert(b.size() == ZIP_CENTRAL_FIXED_SIZE);
    return b;
}

void ParseCentralFixed(const Byte* p, TZipHeader& h)
{
    h.MadeByVersion = GetW(p);
    ParseLocalFixed(p + 2, h);
    h.FileCommentLength = GetW(p + 28);
    h.DiskNumberStart = GetW(p + 30);
    h.InternalAttributes = GetW(p + 32);
    h.ExternalAttributes = GetC(p + 34);
    h.LocalHeaderOffset = GetC(p + 38);
}

void ZipWriteBytes(TStream* s, const TBytes& b)
{
    if (!b.empty()) s->WriteBuffer(b.data(), static_cast<Integer>(b.size()));
}

TBytes ZipReadBytes(TStream* s, std::size_t n)
{
    TBytes b(n);
    if (n > 0) s->ReadBuffer(b.data(), static_cast<Integer>(n));
    return b;
}

Cardinal ZipReadCardinal(TStream* s)
{
    Byte b[4];
    s->ReadBuffer(b, 4);
    return GetC(b);
}

TBytes Utf8Bytes(const String& text)
{
    UTF8String u = StringToUTF8(text);
    return TBytes(u.begin(), u.end());
}

String ZipDecodeBytes(const TBytes& bytes, bool utf8)
{
    std::string_view v(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return utf8 ? UTF8ToString(v) : AnsiToString(v, 437);
}

// Cuts to at most max bytes; UTF-8 is cut before a character that would
// not fit whole.
void CutText(TBytes& bytes, bool utf8, std::size_t max = kMaxText)
{
    if (bytes.size() <= max) return;
    std::size_t n = max;
    if (utf8)
        while (n > 0 && (bytes[n] & 0xC0) == 0x80) --n;
    bytes.resize(n);
}

Cardinal CRCOf(const TBytes& b) { return ZipCRC32(0, b.data(), static_cast<Cardinal>(b.size())); }

// The whole stream from its start, in blocks; the stream is rewound.
Cardinal StreamCRC(TStream* data, Int64& size)
{
    data->SetPosition(0);
    TBytes block(kCRCBlock);
    Cardinal crc = 0;
    size = 0;
    for (;;) {
        Integer n = data->Read(block.data(), kCRCBlock);
        if (n <= 0) break;
        crc = ZipCRC32(crc, block.data(), static_cast<Cardinal>(n));
        size += n;
    }
    data->SetPosition(0);
    return crc;
}

bool KnownMethod(Word method) { return method == ZIP_METHOD_STORED || method == ZIP_METHOD_DEFLATE; }

[[noreturn]] void RaiseMethod(Word method)
{
    throw EZIPInvalidCompression(u"Support for compression method not registered: %s", {ZipCompressionName(method)});
}

// Where the archive's end record starts, or -1; fills the record's fields.
struct TEndRecord {
    Int64 Position = -1;
    Word Entries = 0;
    Cardinal DirectoryOffset = 0;
    TBytes Comment;
};

TEndRecord FindEndRecord(TStream* stream, Int64 start)
{
    TEndRecord result;
    const Int64 size = stream->GetSize();
    const Int64 available = size - start;
    if (available < kEndRecordSize) return result;
    const Integer window = static_cast<Integer>(std::min<Int64>(available, kEndSearchSize));
    const Int64 base = size - window;
    stream->SetPosition(base);
    TBytes buf = ZipReadBytes(stream, static_cast<std::size_t>(window));
    for (Integer i = window - kEndRecordSize; i >= 0; --i) {
        const Byte* p = buf.data() + i;
        if (GetC(p) != ZIP_SIGNATURE_END) continue;
        const Cardinal offset = GetC(p + 16);
        const Word commentLength = GetW(p + 20);
        // The directory lies before its end record, and the record with its
        // comment lies inside the stream.
        if (start + offset > base + i) continue;
        if (i + kEndRecordSize + commentLength > window) continue;
        result.Position = base + i;
        result.Entries = GetW(p + 10);
        result.DirectoryOffset = offset;
        result.Comment.assign(p + kEndRecordSize, p + kEndRecordSize + commentLength);
        return result;
    }
    return result;
}

// The name refused when it would reach outside the target folder: an
// absolute path, a drive, or a ".." component.
bool IsUnsafeEntryName(const String& name)
{
    if (!name.empty() && (name[0] == u'\\' || name[0] == u'/')) return true;
    if (name.find(u':') != String::npos) return true;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find(u'\\', start);
        if (end == String::npos) end = name.size();
        if (name.compare(start, end - start, u"..") == 0) return true;
        start = end + 1;
    }
    return false;
}

String JoinPath(const String& folder, const String& name)
{
    if (folder.empty()) return name;
    return IncludeTrailingPathDelimiter(folder) + name;
}

// The chain that yields one entry's bytes: an optional decryption stream
// under the method's reader. The reader goes first.
class TZipEntryStream : public TStream {
public:
    TZipEntryStream(std::unique_ptr<TZipBasicDecryptionStream> decrypt, std::unique_ptr<TStream> reader)
        : FDecrypt(std::move(decrypt)), FReader(std::move(reader))
    {
    }
    String ClassName() const override { return FReader->ClassName(); }
    Integer Read(void* buffer, Integer count) override { return FReader->Read(buffer, count); }
    Integer Write(const void* buffer, Integer count) override { return FReader->Write(buffer, count); }
    Int64 Seek(Int64 offset, TSeekOrigin origin) override { return FReader->Seek(offset, origin); }

private:
    std::unique_ptr<TZipBasicDecryptionStream> FDecrypt;
    std::unique_ptr<TStream> FReader;
};

std::mt19937& HeaderRandom()
{
    thread_local std::mt19937 rng{std::random_device{}()};
    return rng;
}

} // namespace

String ZipCompressionName(Word method)
{
    static const Char* const kNames[] = {
        u"Stored",   u"Shrunk",     u"Reduced1", u"Reduced2",        u"Reduced3", u"Reduced4",
        u"Imploded", u"Tokenized",  u"Deflated", u"Deflated64",      u"Imploded(TERSE)", nullptr,
        u"BZIP2",    nullptr,       u"LZMA",     nullptr,            nullptr,     nullptr,
        u"TERSE",    u"LZ77"};
    const Word m = method % 128;
    if (m < sizeof kNames / sizeof kNames[0] && kNames[m] != nullptr) return kNames[m];
    if (m == 97) return u"WavPack";
    if (m == 98) return u"PPMd version I, Rev 1";
    return u"Unknown";
}

Cardinal DateTimeToDosDateTime(TDateTime value)
{
    Word y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    DecodeDateTime(value, y, mo, d, h, mi, s, ms);
    if (y < 1980) return (1u << 21) | (1u << 16);
    if (y > 2107) return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
    const Cardinal date = (static_cast<Cardinal>(y - 1980) << 9) | (static_cast<Cardinal>(mo) << 5) | d;
    const Cardinal time = (static_cast<Cardinal>(h) << 11) | (static_cast<Cardinal>(mi) << 5) | (s / 2u);
    return (date << 16) | time;
}

TDateTime DosDateTimeToDateTime(Cardinal value)
{
    const Word date = static_cast<Word>(value >> 16);
    const Word time = static_cast<Word>(value);
    TDateTime result = 0;
    if (!TryEncodeDateTime(static_cast<Word>((date >> 9) + 1980), (date >> 5) & 15, date & 31, time >> 11,
                           (time >> 5) & 63, static_cast<Word>((time & 31) * 2), 0, result))
        return 0;
    return result;
}

// ---- traditional encryption ---------------------------------------------------

void TZipBasicEngine::InitKeys(const TBytes& passphrase)
{
    FState[0] = 0x12345678;
    FState[1] = 0x23456789;
    FState[2] = 0x34567890;
    for (Byte b : passphrase) UpdateKeys(b);
}

void TZipBasicEngine::UpdateKeys(Byte plain)
{
    FState[0] = UpdateCRC32(FState[0], plain);
    FState[1] = (FState[1] + (FState[0] & 0xFF)) * 134775813u + 1;
    FState[2] = UpdateCRC32(FState[2], static_cast<Byte>(FState[1] >> 24));
}

Byte TZipBasicEngine::KeyStreamByte() const
{
    const Cardinal t = (FState[2] & 0xFFFF) | 2;
    return static_cast<Byte>((t * (t ^ 1)) >> 8);
}

Byte TZipBasicEncryptionEngine::Encode(Byte plain)
{
    if (!FReady) throw EAssertionFailed(u"TZipBasicEncryptionEngine.Encode: must call CreateHeader first");
    const Byte c = plain ^ KeyStreamByte();
    UpdateKeys(plain);
    return c;
}

void TZipBasicEncryptionEngine::EncodeBuffer(Byte* data, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) data[i] = Encode(data[i]);
}

void TZipBasicEncryptionEngine::CreateHeader(TZipBasicEncryptionHeader& header, const TBytes& passphrase,
                                             Cardinal checkValue)
{
    if (passphrase.empty()) throw EAssertionFailed(u"TZipBasicEncryptionEngine.CreateHeader: need a passphrase");
    // Ten random bytes through the cipher once, then everything again from
    // fresh keys, with the check bytes last.
    InitKeys(passphrase);
    FReady = true;
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 10; ++i) header[i] = Encode(static_cast<Byte>(byte(HeaderRandom())));
    InitKeys(passphrase);
    header[10] = static_cast<Byte>(checkValue >> 16);
    header[11] = static_cast<Byte>(checkValue >> 24);
    EncodeBuffer(header, 12);
}

Byte TZipBasicDecryptionEngine::Decode(Byte cipher)
{
    if (!FReady) throw EAssertionFailed(u"TZipBasicDecryptionEngine.Decode: must successfully call VerifyHeader first");
    const Byte p = cipher ^ KeyStreamByte();
    UpdateKeys(p);
    return p;
}

void TZipBasicDecryptionEngine::DecodeBuffer(Byte* data, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) data[i] = Decode(data[i]);
}

bool TZipBasicDecryptionEngine::VerifyHeader(const TZipBasicEncryptionHeader& header, const TBytes& passphrase,
                                             Cardinal checkValue)
{
    InitKeys(passphrase);
    FReady = true;
    Byte copy[12];
    std::copy(header, header + 12, copy);
    DecodeBuffer(copy, 12);
    FReady = copy[11] == static_cast<Byte>(checkValue >> 24);
    return FReady;
}

TZipBasicEncryptionStream::TZipBasicEncryptionStream(TStream* stream, const TBytes& passphrase, Cardinal checkValue)
    : FStream(stream), FBuffer(new Byte[kCopyBlock]), FBufSize(kCopyBlock)
{
    TZipBasicEncryptionHeader header;
    FEngine.CreateHeader(header, passphrase, checkValue);
    FStream->WriteBuffer(header, 12);
}

Integer TZipBasicEncryptionStream::Read(void*, Integer)
{
    throw EAssertionFailed(u"TZipBasicEncryptionStream.Read: the stream is write-only");
}

Integer TZipBasicEncryptionStream::Write(const void* buffer, Integer count)
{
    const Byte* in = static_cast<const Byte*>(buffer);
    Integer done = 0;
    while (done < count) {
        const Integer n = std::min(count - done, FBufSize);
        std::copy(in + done, in + done + n, FBuffer.get());
        FEngine.EncodeBuffer(FBuffer.get(), static_cast<std::size_t>(n));
        FStream->WriteBuffer(FBuffer.get(), n);
        done += n;
    }
    return count;
}

Int64 TZipBasicEncryptionStream::Seek(Int64 offset, TSeekOrigin origin) { return FStream->Seek(offset, origin); }

TZipBasicDecryptionStream::TZipBasicDecryptionStream(TStream* stream, const TBytes& passphrase, Cardinal checkValue,
                                                     bool ownsStream, bool hasAlt, Cardinal altCheckValue)
    : FStream(stream), FCheckValue(checkValue), FHasAlt(hasAlt), FAltCheckValue(altCheckValue),
      FPassphrase(passphrase), FOwnsStream(ownsStream)
{
}

TZipBasicDecryptionStream::~TZipBasicDecryptionStream()
{
    if (FOwnsStream) delete FStream;
}

bool TZipBasicDecryptionStream::VerifyHeader()
{
    TZipBasicEncryptionHeader header;
    FStream->ReadBuffer(header, 12);
    FReady = FEngine.VerifyHeader(header, FPassphrase, FCheckValue) ||
             (FHasAlt && FEngine.VerifyHeader(header, FPassphrase, FAltCheckValue));
    if (!FReady) FStream->Seek(-12, soCurrent);
    return FReady;
}

Integer TZipBasicDecryptionStream::Read(void* buffer, Integer count)
{
    if (!FReady) throw EAssertionFailed(u"TZipBasicDecryptionStream.Read: the stream header has not been verified");
    const Integer n = FStream->Read(buffer, count);
    if (n > 0) FEngine.DecodeBuffer(static_cast<Byte*>(buffer), static_cast<std::size_t>(n));
    return n;
}

Integer TZipBasicDecryptionStream::Write(const void*, Integer)
{
    throw EAssertionFailed(u"TZipBasicDecryptionStream.Write: the stream is read-only");
}

Int64 TZipBasicDecryptionStream::Seek(Int64 offset, TSeekOrigin origin) { return FStream->Seek(offset, origin); }

// ---- TZipFile ---------------------------------------------------------------------

TZipFile::TZipFile() = default;

TZipFile::~TZipFile()
{
    try {
        Close();
    } catch (...) {
        // Close resets the object whatever happens; nothing to report to here.
    }
}

void TZipFile::Open(const String& fileName, TZipMode mode)
{
    Word fileMode = 0;
    switch (mode) {
    case zmRead: fileMode = fmOpenRead | fmShareDenyWrite; break;
    case zmReadWrite: fileMode = fmOpenReadWrite | fmShareExclusive; break;
    case zmWrite: fileMode = fmCreate | fmShareExclusive; break;
    default: throw EZIPInvalidOp(u"Invalid argument");
    }
    Close();
    auto file = std::make_unique<TFileStream>(fileName, fileMode);
    TStream* stream = file.get();
    Open(stream, mode);
    FFileStream = std::move(file);
}

void TZipFile::Open(TStream* stream, TZipMode mode)
{
    if (mode != zmRead && mode != zmReadWrite && mode != zmWrite) throw EZIPInvalidOp(u"Invalid argument");
    Close();
    const Int64 start = stream->GetPosition();
    if (mode == zmRead && stream->GetSize() <= start) throw EZIPReadError(u"Stream read error");
    FStream = stream;
    FStartFileData = start;
    FEndFileData = start;
    FFiles.clear();
    FMode = mode;
    if (mode == zmRead || mode == zmReadWrite) {
        try {
            ReadCentralHeader();
        } catch (...) {
            FFiles.clear();
            FComment.clear();
            FStream = nullptr;
            FMode = zmClosed;
            throw;
        }
    }
}

void TZipFile::ReadCentralHeader()
{
    if (FStream->GetSize() <= FStartFileData) return;
    const TEndRecord end = FindEndRecord(FStream, FStartFileData);
    if (end.Position < 0) throw EZIPReadError(u"Error reading zip file");
    FComment = end.Comment;
    FEndFileData = FStartFileData + end.DirectoryOffset;
    FStream->SetPosition(FEndFileData);
    for (Word i = 0; i < end.Entries; ++i) {
        if (ZipReadCardinal(FStream) != ZIP_SIGNATURE_CENTRAL)
            throw EZIPInvalidHeaders(u"Invalid Zip Central Header signature");
        TZipHeader h;
        Byte fixed[ZIP_CENTRAL_FIXED_SIZE];
        FStream->ReadBuffer(fixed, ZIP_CENTRAL_FIXED_SIZE);
        ParseCentralFixed(fixed, h);
        // The sizes are 16-bit, so these reads stay small; a short stream
        // ends them in the stream's read error.
        h.FileNameRAW = ZipReadBytes(FStream, h.FileNameLength);
        h.ExtraField = ZipReadBytes(FStream, h.ExtraFieldLength);
        h.FileCommentRAW = ZipReadBytes(FStream, h.FileCommentLength);
        const bool utf8 = (h.Flag & ZIP_FLAG_UTF8) != 0;
        if (!utf8) FUTF8Support = false;
        h.FileName = ZipDecodeBytes(h.FileNameRAW, utf8);
        h.FileComment = ZipDecodeBytes(h.FileCommentRAW, utf8);
        ApplyExtraField(h);
        FFiles.push_back(std::move(h));
    }
}

void TZipFile::Close()
{
    struct TReset {
        TZipFile* Z;
        ~TReset()
        {
            Z->FFiles.clear();
            Z->FComment.clear();
            Z->FStream = nullptr;
            Z->FFileStream.reset();
            Z->FMode = zmClosed;
        }
    };
    if (FMode == zmClosed) return;
    TReset reset{this};
    if (FMode != zmReadWrite && FMode != zmWrite) return;

    FStream->SetPosition(FEndFileData);
    for (const TZipHeader& h : FFiles) {
        TBytes b;
        PutC(b, ZIP_SIGNATURE_CENTRAL);
        Append(b, CentralFixed(h));
        Append(b, h.FileNameRAW);
        Append(b, h.ExtraField);
        Append(b, h.FileCommentRAW);
        ZipWriteBytes(FStream, b);
    }
    const Int64 endOfDirectory = FStream->GetPosition();
    TBytes comment = FComment;
    CutText(comment, FUTF8Support);
    const Word entries = static_cast<Word>(std::min<std::size_t>(FFiles.size(), 0xFFFF));
    TBytes e;
    PutC(e, ZIP_SIGNATURE_END);
    PutW(e, 0);
    PutW(e, 0);
    PutW(e, entries);
    PutW(e, entries);
    PutC(e, static_cast<Cardinal>(endOfDirectory - FEndFileData));
    PutC(e, static_cast<Cardinal>(FEndFileData - FStartFileData));
    PutW(e, static_cast<Word>(comment.size()));
    Append(e, comment);
    ZipWriteBytes(FStream, e);
    // A rewritten archive may be shorter than what it replaced.
    const Int64 endOfArchive = FStream->GetPosition();
    if (FMode == zmReadWrite && FStream->GetSize() > endOfArchive) FStream->SetSize(endOfArchive);
}

void TZipFile::CheckOpen() const
{
    if (FMode == zmClosed) throw EZIPClosed(u"File must be open");
}

void TZipFile::CheckWritable() const
{
    if (FMode != zmReadWrite && FMode != zmWrite) throw EZIPWriteError(u"File must be open for writing");
}

void TZipFile::CheckReadable() const
{
    if (FMode != zmRead && FMode != zmReadWrite) throw EZIPReadError(u"File must be open for reading");
}

void TZipFile::CheckIndex(Integer index) const
{
    if (index < 0 || index >= static_cast<Integer>(FFiles.size())) throw EZIPInvalidIndex(kNotFound);
}

TBytes TZipFile::EncodeText(const String& text) const
{
    if (FUTF8Support) return Utf8Bytes(text);
    AnsiString a = StringToAnsi(text, 437);
    return TBytes(a.begin(), a.end());
}

Word TZipFile::ArchiveFlags(Word method) const
{
    Word flags = FUTF8Support ? ZIP_FLAG_UTF8 : 0;
    // A stored entry is never encrypted.
    if (!FPassword.empty() && method == ZIP_METHOD_DEFLATE) flags |= ZIP_FLAG_ENCRYPTED | ZIP_FLAG_DESCRIPTOR;
    return flags;
}

void TZipFile::BuildExtraField(TZipHeader& h) const
{
    TBytes e;
    // A block is left out rather than letting the field outgrow its 16-bit
    // length.
    auto addUnicode = [&](Word id, const String& text, const TBytes& raw) {
        const TBytes u = Utf8Bytes(text);
        if (e.size() + 9 + u.size() > 0xFFFF) return;
        PutW(e, id);
        PutW(e, static_cast<Word>(5 + u.size()));
        e.push_back(1);
        PutC(e, CRCOf(raw));
        Append(e, u);
    };
    if (!h.FileName.empty()) addUnicode(ZIP_EXTRA_UNICODE_PATH, h.FileName, h.FileNameRAW);
    if (!h.FileComment.empty()) addUnicode(ZIP_EXTRA_UNICODE_COMMENT, h.FileComment, h.FileCommentRAW);
    if (h.TimeCreate != 0 && e.size() + 36 <= 0xFFFF) {
        PutW(e, ZIP_EXTRA_NTFS);
        PutW(e, 32);
        PutC(e, 0);
        PutW(e, 0x0001);
        PutW(e, 24);
        PutQ(e, static_cast<UInt64>(LocalDateTimeToFileTime(h.TimeChange)));
        PutQ(e, static_cast<UInt64>(LocalDateTimeToFileTime(h.TimeAccess)));
        PutQ(e, static_cast<UInt64>(LocalDateTimeToFileTime(h.TimeCreate)));
    }
    h.ExtraField = std::move(e);
    h.ExtraFieldLength = static_cast<Word>(h.ExtraField.size());
}

void TZipFile::ApplyExtraField(TZipHeader& h) const
{
    const TDateTime modified = DosDateTimeToDateTime(h.ModifiedDateTime);
    h.TimeCreate = h.TimeChange = h.TimeAccess = modified;
    const TBytes& e = h.ExtraField;
    std::size_t p = 0;
    while (p + 4 <= e.size()) {
        const Word id = GetW(&e[p]);
        const Word size = GetW(&e[p + 2]);
        const std::size_t data = p + 4;
        if (data + size > e.size()) break;
        const Byte* d = e.data() + data;
        if ((id == ZIP_EXTRA_UNICODE_PATH || id == ZIP_EXTRA_UNICODE_COMMENT) && size >= 5 && d[0] == 1) {
            const bool path = id == ZIP_EXTRA_UNICODE_PATH;
            if (GetC(d + 1) == CRCOf(path ? h.FileNameRAW : h.FileCommentRAW)) {
                String text = UTF8ToString(std::string_view(reinterpret_cast<const char*>(d + 5), size - 5u));
                (path ? h.FileName : h.FileComment) = std::move(text);
            }
        } else if (id == ZIP_EXTRA_NTFS && size >= 32 && GetC(d) == 0 && GetW(d + 4) == 0x0001 && GetW(d + 6) >= 24) {
            h.TimeChange = FileTimeToLocalDateTime(static_cast<Int64>(GetQ(d + 8)));
            h.TimeAccess = FileTimeToLocalDateTime(static_cast<Int64>(GetQ(d + 16)));
            h.TimeCreate = FileTimeToLocalDateTime(static_cast<Int64>(GetQ(d + 24)));
        }
        p = data + size;
    }
}

void TZipFile::Add(const String& fileName, const String& archiveFileName, Word method)
{
    CheckWritable();
    if (!KnownMethod(method)) RaiseMethod(method);
    TZipHeader h;
    const TDateTime now = Now();
    if (!GetFileCreatedTime(fileName, h.TimeCreate)) h.TimeCreate = now;
    if (!GetFileModifiedTime(fileName, h.TimeChange)) h.TimeChange = now;
    if (!GetFileAccessedTime(fileName, h.TimeAccess)) h.TimeAccess = now;
    TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    h.ModifiedDateTime = DateTimeToDosDateTime(h.TimeChange);
    h.UncompressedSize = static_cast<Cardinal>(file.GetSize());
    h.CompressionMethod = method;
    h.Flag = ArchiveFlags(method);
    h.FileName = archiveFileName.empty() ? ExtractFileName(fileName) : archiveFileName;
    h.FileNameRAW = EncodeText(h.FileName);
    h.FileNameLength = static_cast<Word>(h.FileNameRAW.size());
    Add(&file, h);
}

void TZipFile::Add(const TBytes& data, const String& archiveFileName, Word method)
{
    TBytesStream stream(data);
    Add(&stream, archiveFileName, method);
}

void TZipFile::Add(TStream* data, const String& archiveFileName, Word method)
{
    CheckWritable();
    if (!KnownMethod(method)) RaiseMethod(method);
    TZipHeader h;
    h.TimeCreate = h.TimeChange = h.TimeAccess = Now();
    h.ModifiedDateTime = DateTimeToDosDateTime(h.TimeChange);
    h.UncompressedSize = static_cast<Cardinal>(data->GetSize());
    h.CompressionMethod = method;
    h.Flag = ArchiveFlags(method);
    h.FileName = archiveFileName;
    h.FileNameRAW = EncodeText(h.FileName);
    h.FileNameLength = static_cast<Word>(h.FileNameRAW.size());
    Add(data, h);
}

void TZipFile::Add(TStream* data, const TZipHeader& localHeader, const TZipHeader* centralHeader)
{
    CheckWritable();
    if (!KnownMethod(localHeader.CompressionMethod)) RaiseMethod(localHeader.CompressionMethod);
    FStream->SetPosition(FEndFileData);
    const Int64 localOffset = FEndFileData;

    TZipHeader local = localHeader;
    TZipHeader central = centralHeader ? *centralHeader : localHeader;
    const TDateTime now = Now();
    for (TZipHeader* h : {&local, &central}) {
        h->LocalHeaderOffset = static_cast<Cardinal>(localOffset - FStartFileData);
        h->MadeByVersion = static_cast<Word>((10u << 8) | std::max<Word>(h->MadeByVersion & 0xFF, 20));
        h->RequiredVersion = std::max<Word>(h->RequiredVersion, 20);
        if (h->FileNameRAW.empty() && !h->FileName.empty()) h->FileNameRAW = EncodeText(h->FileName);
        h->FileNameLength = static_cast<Word>(h->FileNameRAW.size());
        CutText(h->FileCommentRAW, (h->Flag & ZIP_FLAG_UTF8) != 0);
        h->FileCommentLength = static_cast<Word>(h->FileCommentRAW.size());
        if (h->TimeCreate == 0) h->TimeCreate = now;
        if (h->TimeChange == 0) h->TimeChange = h->TimeCreate;
        if (h->TimeAccess == 0) h->TimeAccess = h->TimeCreate;
    }
    if (local.ExtraField.empty()) BuildExtraField(local);
    local.ExtraFieldLength = static_cast<Word>(local.ExtraField.size());
    if (central.ExtraField.empty()) central.ExtraField = local.ExtraField;
    central.ExtraFieldLength = static_cast<Word>(central.ExtraField.size());

    const bool descriptor = (local.Flag & ZIP_FLAG_DESCRIPTOR) != 0;
    if (descriptor) local.CRC32 = local.CompressedSize = local.UncompressedSize = 0;
    TBytes header;
    PutC(header, ZIP_SIGNATURE_LOCAL);
    Append(header, LocalFixed(local));
    Append(header, local.FileNameRAW);
    Append(header, local.ExtraField);
    ZipWriteBytes(FStream, header);
    const Int64 dataStart = FStream->GetPosition();

    Int64 dataSize = 0;
    const Cardinal crc = StreamCRC(data, dataSize);

    {
        std::unique_ptr<TZipBasicEncryptionStream> encrypt;
        TStream* target = FStream;
        if (local.Flag & ZIP_FLAG_ENCRYPTED) {
            // With the sizes behind the data, the check bytes come from the
            // modification time, which readers know before they have the CRC.
            const Cardinal check = descriptor ? (local.ModifiedDateTime & 0xFFFF) << 16 : crc;
            encrypt = std::make_unique<TZipBasicEncryptionStream>(FStream, Utf8Bytes(FPassword), check);
            target = encrypt.get();
        }
        std::unique_ptr<TStream> writer;
        TZCompressionStream* compressor = nullptr;
        if (local.CompressionMethod == ZIP_METHOD_DEFLATE) {
            auto z = std::make_unique<TZCompressionStream>(target, -15, zcDefault);
            compressor = z.get();
            writer = std::move(z);
        } else {
            writer = std::make_unique<TStoredStream>(target);
        }
        TBytes block(kCopyBlock);
        for (;;) {
            const Integer n = data->Read(block.data(), kCopyBlock);
            if (n <= 0) break;
            writer->WriteBuffer(block.data(), n);
        }
        if (compressor) compressor->Finish();
    }
    const Int64 dataEnd = FStream->GetPosition();

    central.CRC32 = crc;
    central.CompressedSize = static_cast<Cardinal>(dataEnd - dataStart);
    central.UncompressedSize = static_cast<Cardinal>(dataSize);
    if (descriptor) {
        TBytes d;
        PutC(d, ZIP_SIGNATURE_DESCRIPTOR);
        PutC(d, central.CRC32);
        PutC(d, central.CompressedSize);
        PutC(d, central.UncompressedSize);
        ZipWriteBytes(FStream, d);
        FEndFileData = FStream->GetPosition();
    } else {
        local.CRC32 = central.CRC32;
        local.CompressedSize = central.CompressedSize;
        local.UncompressedSize = central.UncompressedSize;
        FEndFileData = dataEnd;
        FStream->SetPosition(localOffset + 4);
        ZipWriteBytes(FStream, LocalFixed(local));
        FStream->SetPosition(FEndFileData);
    }
    FFiles.push_back(std::move(central));
}

Integer TZipFile::IndexOf(const String& fileName) const
{
    for (std::size_t i = 0; i < FFiles.size(); ++i)
        if (FFiles[i].FileName == fileName) return static_cast<Integer>(i);
    return -1;
}

std::unique_ptr<TStream> TZipFile::Read(const String& fileName, TZipHeader& localHeader)
{
    CheckReadable();
    return Read(IndexOf(fileName), localHeader);
}

std::unique_ptr<TStream> TZipFile::Read(Integer index, TZipHeader& localHeader)
{
    CheckReadable();
    CheckIndex(index);
    const TZipHeader& central = FFiles[static_cast<std::size_t>(index)];
    FStream->SetPosition(FStartFileData + central.LocalHeaderOffset);
    if (ZipReadCardinal(FStream) != ZIP_SIGNATURE_LOCAL) throw EZIPInvalidHeaders(u"Invalid Zip Local Header signature");
    TZipHeader local;
    Byte fixed[ZIP_LOCAL_FIXED_SIZE];
    FStream->ReadBuffer(fixed, ZIP_LOCAL_FIXED_SIZE);
    ParseLocalFixed(fixed, local);
    local.FileNameRAW = ZipReadBytes(FStream, local.FileNameLength);
    local.ExtraField = ZipReadBytes(FStream, local.ExtraFieldLength);
    local.FileName = ZipDecodeBytes(local.FileNameRAW, (local.Flag & ZIP_FLAG_UTF8) != 0);
    ApplyExtraField(local);
    const bool descriptor = (local.Flag & ZIP_FLAG_DESCRIPTOR) != 0;
    if (descriptor && local.CompressedSize == 0) {
        local.CRC32 = central.CRC32;
        local.CompressedSize = central.CompressedSize;
        local.UncompressedSize = central.UncompressedSize;
    }
    if (!KnownMethod(local.CompressionMethod)) RaiseMethod(local.CompressionMethod);

    std::unique_ptr<TZipBasicDecryptionStream> decrypt;
    TStream* source = FStream;
    if (local.Flag & ZIP_FLAG_ENCRYPTED) {
        // Archives of both rules open: the time's high byte with flag
        // 0x0008, and the CRC's top byte always.
        const Cardinal crcCheck = descriptor ? central.CRC32 : local.CRC32;
        const Cardinal timeCheck = (local.ModifiedDateTime & 0xFFFF) << 16;
        decrypt = std::make_unique<TZipBasicDecryptionStream>(FStream, Utf8Bytes(FPassword),
                                                              descriptor ? timeCheck : crcCheck, false, descriptor,
                                                              crcCheck);
        if (!decrypt->VerifyHeader()) throw EZIPInvalidPassword(u"ZIP: Invalid Password");
        source = decrypt.get();
    }
    std::unique_ptr<TStream> reader;
    if (local.CompressionMethod == ZIP_METHOD_DEFLATE)
        reader = std::make_unique<TZDecompressionStream>(source, -15);
    else
        reader = std::make_unique<TStoredStream>(source);
    localHeader = std::move(local);
    return std::make_unique<TZipEntryStream>(std::move(decrypt), std::move(reader));
}

void TZipFile::Read(const String& fileName, TBytes& bytes)
{
    CheckReadable();
    Read(IndexOf(fileName), bytes);
}

void TZipFile::Read(Integer index, TBytes& bytes)
{
    TZipHeader local;
    std::unique_ptr<TStream> reader = Read(index, local);
    const std::size_t size = FFiles[static_cast<std::size_t>(index)].UncompressedSize;
    // Grown as the data arrives, so a forged size cannot claim memory that
    // the archive does not fill.
    bytes.clear();
    while (bytes.size() < size) {
        const std::size_t done = bytes.size();
        const std::size_t n = std::min<std::size_t>(size - done, kCopyBlock);
        bytes.resize(done + n);
        reader->ReadBuffer(bytes.data() + done, static_cast<Integer>(n));
    }
    if (local.Flag & ZIP_FLAG_DESCRIPTOR) {
        reader.reset();
        // The descriptor's signature is optional; its values are not used.
        Byte d[12];
        if (FStream->Read(d, 4) == 4) FStream->Read(d, GetC(d) == ZIP_SIGNATURE_DESCRIPTOR ? 12 : 8);
    }
}

void TZipFile::Extract(const String& fileName, const String& path, bool createSubDirs)
{
    CheckReadable();
    Extract(IndexOf(fileName), path, createSubDirs);
}

void TZipFile::Extract(Integer index, const String& path, bool createSubDirs)
{
    CheckReadable();
    CheckIndex(index);
    const TZipHeader& entry = FFiles[static_cast<std::size_t>(index)];
    String name = entry.FileName;
    std::replace(name.begin(), name.end(), u'/', u'\\');
    if (IsUnsafeEntryName(name))
        throw EZIPInvalidHeaders(u"Zip entry name leads outside the target folder: %s", {entry.FileName});
    const bool folderEntry = name.empty() || name.back() == u'\\';
    String target;
    if (createSubDirs) {
        target = JoinPath(path, name);
        if (folderEntry) {
            ForceDirectories(target);
            return;
        }
        const String folder = ExtractFilePath(target);
        if (!folder.empty()) ForceDirectories(folder);
    } else {
        if (folderEntry) return;
        target = JoinPath(path, ExtractFileName(name));
        if (!path.empty()) ForceDirectories(path);
    }
    TZipHeader local;
    std::unique_ptr<TStream> reader = Read(index, local);
    TFileStream out(target, fmCreate);
    Int64 rest = entry.UncompressedSize;
    TBytes block(static_cast<std::size_t>(std::min<Int64>(rest, kCopyBlock)));
    while (rest > 0) {
        const Integer n = static_cast<Integer>(std::min<Int64>(rest, kCopyBlock));
        reader->ReadBuffer(block.data(), n);
        out.WriteBuffer(block.data(), n);
        rest -= n;
    }
}

void TZipFile::ExtractAll(const String& path)
{
    CheckReadable();
    for (Integer i = 0; i < static_cast<Integer>(FFiles.size()); ++i) Extract(i, path, true);
}

Integer TZipFile::GetFileCount() const
{
    CheckOpen();
    return static_cast<Integer>(FFiles.size());
}

std::vector<String> TZipFile::GetFileNames() const
{
    CheckOpen();
    std::vector<String> names;
    for (const TZipHeader& h : FFiles) names.push_back(h.FileName);
    return names;
}

std::vector<TZipHeader> TZipFile::GetFileInfos() const
{
    CheckOpen();
    return FFiles;
}

String TZipFile::GetFileName(Integer index) const
{
    CheckOpen();
    CheckIndex(index);
    return FFiles[static_cast<std::size_t>(index)].FileName;
}

TZipHeader TZipFile::GetFileInfo(Integer index) const
{
    CheckOpen();
    CheckIndex(index);
    return FFiles[static_cast<std::size_t>(index)];
}

String TZipFile::GetFileComment(Integer index) const
{
    CheckOpen();
    CheckIndex(index);
    return FFiles[static_cast<std::size_t>(index)].FileComment;
}

void TZipFile::SetFileComment(Integer index, const String& value)
{
    CheckWritable();
    CheckIndex(index);
    TZipHeader& h = FFiles[static_cast<std::size_t>(index)];
    // Cut in bytes, at a character: the length field has 16 bits.
    TBytes raw = EncodeText(value);
    CutText(raw, FUTF8Support);
    h.FileCommentRAW = raw;
    h.FileCommentLength = static_cast<Word>(raw.size());
    h.FileComment = ZipDecodeBytes(raw, FUTF8Support);
}

String TZipFile::GetComment() const { return ZipDecodeBytes(FComment, FUTF8Support); }

void TZipFile::SetComment(const String& value)
{
    FComment = EncodeText(value);
    CutText(FComment, FUTF8Support);
}

void TZipFile::SetUTF8Support(bool value)
{
    if (value == FUTF8Support) return;
    if (!FFiles.empty()) throw EZIPEmpty(u"Zip file must be empty");
    FUTF8Support = value;
}

bool TZipFile::IsValid(const String& fileName)
{
    try {
        TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
        return FindEndRecord(&file, 0).Position >= 0;
    } catch (const EAccessViolation&) {
        throw;
    } catch (const Exception&) {
        return false;
    }
}

String TZipFile::ExtractZipFile(const String& zipFileName, const String& path, const String& password)
{
    TZipFile zip;
    zip.SetPassword(password);
    zip.Open(zipFileName, zmRead);
    zip.ExtractAll(path);
    String comment = zip.GetComment();
    zip.Close();
    return comment;
}

void TZipFile::ZipDirectoryContents(const String& zipFileName, const String& path, Word method,
                                    const String& password)
{
    namespace fs = std::filesystem;
    const fs::path root(MapToLocalPath(path));
    std::vector<fs::path> files;
    std::error_code ec;
    if (!root.empty())
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec)) files.push_back(it->path());
    std::sort(files.begin(), files.end());

    TZipFile zip;
    zip.SetPassword(password);
    zip.Open(zipFileName, zmWrite);
    for (const fs::path& file : files) {
        String name = UTF8ToString(fs::relative(file, root).generic_string());
        std::replace(name.begin(), name.end(), u'\\', u'/');
        zip.Add(LocalToWindowsPath(file.string()), name, method);
    }
    zip.Close();
}
