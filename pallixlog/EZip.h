// Zip archives of crash reports: the report files are packed into one
// archive, stored or raw-deflated, optionally under traditional PKWARE
// encryption, with Info-ZIP Unicode path and comment fields, NTFS times and
// UTF-8 names, so that the usual outside tools open what the logger sends.
// Reading is here to check and extract archives; the logger itself writes.
#pragma once

#include "rtl/Exceptions.h"
#include "rtl/Streams.h"

#include <memory>
#include <vector>

KVX_DECLARE_EXCEPTION(EZIPException, Exception);
KVX_DECLARE_EXCEPTION(EZIPInvalidCompression, EZIPException);
KVX_DECLARE_EXCEPTION(EZIPCorruptedFile, EZIPException);
KVX_DECLARE_EXCEPTION(EZIPReadError, EZIPCorruptedFile);
KVX_DECLARE_EXCEPTION(EZIPWriteError, EZIPCorruptedFile);
KVX_DECLARE_EXCEPTION(EZIPInvalidHeaders, EZIPCorruptedFile);
KVX_DECLARE_EXCEPTION(EZIPInvalidPassword, EZIPException);
KVX_DECLARE_EXCEPTION(EZIPEmpty, EZIPException);
KVX_DECLARE_EXCEPTION(EZIPInvalidOp, EZIPException);
KVX_DECLARE_EXCEPTION(EZIPClosed, EZIPException);
KVX_DECLARE_EXCEPTION(EZIPInvalidIndex, EZIPException);

constexpr Cardinal ZIP_SIGNATURE_LOCAL = 0x04034B50;
constexpr Cardinal ZIP_SIGNATURE_CENTRAL = 0x02014B50;
constexpr Cardinal ZIP_SIGNATURE_END = 0x06054B50;
constexpr Cardinal ZIP_SIGNATURE_DESCRIPTOR = 0x08074B50;
constexpr Word ZIP_EXTRA_UNICODE_PATH = 0x7075;
constexpr Word ZIP_EXTRA_UNICODE_COMMENT = 0x6375;
constexpr Word ZIP_EXTRA_NTFS = 0x000A;

constexpr Word ZIP_FLAG_ENCRYPTED = 0x0001;
constexpr Word ZIP_FLAG_DESCRIPTOR = 0x0008;
constexpr Word ZIP_FLAG_UTF8 = 0x0800;

constexpr Word ZIP_METHOD_STORED = 0;
constexpr Word ZIP_METHOD_DEFLATE = 8;

// The central-directory size of the fixed header fields.
constexpr Integer ZIP_CENTRAL_FIXED_SIZE = 42;
// RequiredVersion .. ExtraFieldLength of a local header.
constexpr Integer ZIP_LOCAL_FIXED_SIZE = 26;

// One entry: the central-directory fields in their order and width, then
// the decoded and raw name, the raw extra field, the comment and the times.
struct TZipHeader {
    Word MadeByVersion = 0;
    Word RequiredVersion = 0;
    Word Flag = 0;
    Word CompressionMethod = 0;
    Cardinal ModifiedDateTime = 0; // DOS date (high word) and time (low word)
    Cardinal CRC32 = 0;
    Cardinal CompressedSize = 0;
    Cardinal UncompressedSize = 0;
    Word FileNameLength = 0;
    Word ExtraFieldLength = 0;
    Word FileCommentLength = 0;
    Word DiskNumberStart = 0;
    Word InternalAttributes = 0;
    Cardinal ExternalAttributes = 0;
    Cardinal LocalHeaderOffset = 0;

    String FileName;
    TBytes FileNameRAW;
    TBytes ExtraField;
    String FileComment;
    TBytes FileCommentRAW;
    TDateTime TimeCreate = 0; // local times; 0 = not set
    TDateTime TimeChange = 0;
    TDateTime TimeAccess = 0;
};

enum TZipMode { zmClosed, zmRead, zmReadWrite, zmWrite };

// The name of a compression method, for messages ("Deflated", "BZIP2", ...).
String ZipCompressionName(Word method);

// DOS date-time (local) from a date-time and back; dates before 1980 give
// 1980-01-01.
Cardinal DateTimeToDosDateTime(TDateTime value);
TDateTime DosDateTimeToDateTime(Cardinal value);

// Passes reads, writes and seeks to the stream it wraps (method 0).
class TStoredStream : public TStream {
public:
    explicit TStoredStream(TStream* stream) : FStream(stream) {}
    String ClassName() const override { return u"TStoredStream"; }
    Integer Read(void* buffer, Integer count) override { return FStream->Read(buffer, count); }
    Integer Write(const void* buffer, Integer count) override { return FStream->Write(buffer, count); }
    Int64 Seek(Int64 offset, TSeekOrigin origin) override { return FStream->Seek(offset, origin); }

private:
    TStream* FStream;
};

// --- traditional PKWARE encryption ---------------------------------------------

using TZipBasicEncryptionHeader = Byte[12];

class TZipBasicEngine {
public:
    bool GetReady() const { return FReady; }

protected:
    void InitKeys(const TBytes& passphrase);
    void UpdateKeys(Byte plain);
    Byte KeyStreamByte() const;

    Cardinal FState[3] = {0, 0, 0};
    bool FReady = false;
};

class TZipBasicEncryptionEngine : public TZipBasicEngine {
public:
    Byte Encode(Byte plain);
    void EncodeBuffer(Byte* data, std::size_t count);
    // Fills the header from 10 random bytes and bits 16..31 of the check
    // value, and leaves the keys ready for the data.
    void CreateHeader(TZipBasicEncryptionHeader& header, const TBytes& passphrase, Cardinal checkValue);
};

class TZipBasicDecryptionEngine : public TZipBasicEngine {
public:
    Byte Decode(Byte cipher);
    void DecodeBuffer(Byte* data, std::size_t count);
    // True when the header's last byte decodes to bits 24..31 of the check
    // value; the keys are then ready for the data.
    bool VerifyHeader(const TZipBasicEncryptionHeader& header, const TBytes& passphrase, Cardinal checkValue);
};

// Write-only: writes the encryption header into the stream at creation,
// then encrypts everything written.
class TZipBasicEncryptionStream : public TStream {
public:
    TZipBasicEncryptionStream(TStream* stream, const TBytes& passphrase, Cardinal checkValue);
    String ClassName() const override { return u"TZipBasicEncryptionStream"; }
    Integer Read(void* buffer, Integer count) override;
    Integer Write(const void* buffer, Integer count) override;
    Int64 Seek(Int64 offset, TSeekOrigin origin) override;

private:
    TStream* FStream;
    std::unique_ptr<Byte[]> FBuffer;
    Integer FBufSize;
    TZipBasicEncryptionEngine FEngine;
};

// Read-only: checks the header first (VerifyHeader, or the first Read),
// then decrypts what is read. Seeks pass to the wrapped stream: they serve
// position queries and the final move back of a decompression stream.
class TZipBasicDecryptionStream : public TStream {
public:
    // A second check value (altCheckValue, used when hasAlt) is accepted as
    // well: archives of either header rule open.
    TZipBasicDecryptionStream(TStream* stream, const TBytes& passphrase, Cardinal checkValue, bool ownsStream = false,
                              bool hasAlt = false, Cardinal altCheckValue = 0);
    ~TZipBasicDecryptionStream() override;
    String ClassName() const override { return u"TZipBasicDecryptionStream"; }
    // Reads and checks the 12 header bytes; on failure the stream moves back
    // by them and the answer is false.
    bool VerifyHeader();
    Integer Read(void* buffer, Integer count) override;
    Integer Write(const void* buffer, Integer count) override;
    Int64 Seek(Int64 offset, TSeekOrigin origin) override;

private:
    TStream* FStream;
    TZipBasicDecryptionEngine FEngine;
    Cardinal FCheckValue;
    bool FHasAlt;
    Cardinal FAltCheckValue;
    TBytes FPassphrase;
    bool FOwnsStream;
    bool FReady = false;
};

// --- the archive ---------------------------------------------------------------------

class TZipFile {
public:
    TZipFile();
    ~TZipFile();
    TZipFile(const TZipFile&) = delete;
    TZipFile& operator=(const TZipFile&) = delete;

    void Open(const String& fileName, TZipMode mode);
    void Open(TStream* stream, TZipMode mode);
    // Writes the central directory when writable; always ends closed.
    void Close();

    void Add(const String& fileName, const String& archiveFileName = String(), Word method = ZIP_METHOD_DEFLATE);
    void Add(const TBytes& data, const String& archiveFileName, Word method = ZIP_METHOD_DEFLATE);
    void Add(TStream* data, const String& archiveFileName, Word method = ZIP_METHOD_DEFLATE);
    // The core: writes data as described by localHeader; the central entry
    // starts from centralHeader (or the local one when nullptr).
    void Add(TStream* data, const TZipHeader& localHeader, const TZipHeader* centralHeader = nullptr);

    void Read(const String& fileName, TBytes& bytes);
    void Read(Integer index, TBytes& bytes);
    // A stream positioned at the entry's data that yields its bytes, and the
    // local header as found.
    std::unique_ptr<TStream> Read(const String& fileName, TZipHeader& localHeader);
    std::unique_ptr<TStream> Read(Integer index, TZipHeader& localHeader);
    void Extract(const String& fileName, const String& path = String(), bool createSubDirs = true);
    void Extract(Integer index, const String& path = String(), bool createSubDirs = true);
    void ExtractAll(const String& path = String());
    // Exact, case-sensitive; -1 when absent.
    Integer IndexOf(const String& fileName) const;

    TZipMode GetMode() const { return FMode; }
    Integer GetFileCount() const;
    std::vector<String> GetFileNames() const;
    std::vector<TZipHeader> GetFileInfos() const;
    String GetFileName(Integer index) const;
    TZipHeader GetFileInfo(Integer index) const;
    String GetFileComment(Integer index) const;
    void SetFileComment(Integer index, const String& value);
    String GetComment() const;
    void SetComment(const String& value);
    bool GetUTF8Support() const { return FUTF8Support; }
    void SetUTF8Support(bool value);
    const String& GetPassword() const { return FPassword; }
    void SetPassword(const String& value) { FPassword = value; }

    // True when the file opens and holds an end record.
    static bool IsValid(const String& fileName);
    // Extracts everything; the archive's comment.
    static String ExtractZipFile(const String& zipFileName, const String& path, const String& password = String());
    static void ZipDirectoryContents(const String& zipFileName, const String& path, Word method = ZIP_METHOD_DEFLATE,
                                     const String& password = String());

private:
    void CheckOpen() const;
    void CheckWritable() const;
    void CheckReadable() const;
    void CheckIndex(Integer index) const;
    void ReadCentralHeader();
    void BuildExtraField(TZipHeader& header) const;
    void ApplyExtraField(TZipHeader& header) const;
    TBytes EncodeText(const String& text) const;
    Word ArchiveFlags(Word method) const;

    TZipMode FMode = zmClosed;
    TStream* FStream = nullptr;
    std::unique_ptr<TStream> FFileStream;
    Int64 FStartFileData = 0;
    Int64 FEndFileData = 0;
    std::vector<TZipHeader> FFiles;
    TBytes FComment;
    String FPassword;
    bool FUTF8Support = true;
};
