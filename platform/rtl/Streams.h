// Byte streams: the abstract stream, streams over file handles, files,
// memory, byte arrays and encoded text.
#pragma once

#include "rtl/Exceptions.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

// File open modes: one access mode, optionally combined with a share mode.
// Share modes hold between processes as they do on Windows: an open fails
// with ERROR_SHARING_VIOLATION when another process has the file open
// denying the access asked for, or has it open with an access this open
// would deny. fmCreate asks for reading and writing. fmShareCompat denies
// nothing. Opens within one process never conflict. The modes are kept as
// advisory locks (open-file-description locks far beyond any file's data),
// so they bind only programs that open files through TFileStream.
constexpr Word fmCreate = 0xFF00;
constexpr Word fmOpenRead = 0x0000;
constexpr Word fmOpenWrite = 0x0001;
constexpr Word fmOpenReadWrite = 0x0002;
constexpr Word fmShareCompat = 0x0000;
constexpr Word fmShareExclusive = 0x0010;
constexpr Word fmShareDenyWrite = 0x0020;
constexpr Word fmShareDenyRead = 0x0030;
constexpr Word fmShareDenyNone = 0x0040;

// Text encodings of streams and text files. teANSI is the process's ANSI
// code page.
enum TTextEncoding { teANSI, teUTF8, teUTF16LE, teUTF16BE };

// The byte-order mark of an encoding (none for teANSI).
TBytes GetPreamble(TTextEncoding encoding);
// The encoding announced by a byte-order mark at the start of data, and the
// mark's length; false (and length 0) without one.
bool DetectEncoding(const Byte* data, std::size_t size, TTextEncoding& encoding, std::size_t& bomLength);
TBytes EncodeText(StringView text, TTextEncoding encoding);
String DecodeText(const Byte* data, std::size_t size, TTextEncoding encoding);

class TStream : public TObject {
public:
    String ClassName() const override { return u"TStream"; }

    // Reads up to count bytes; the number read, or -1 on a system error.
    virtual Integer Read(void* buffer, Integer count) = 0;
    // Writes up to count bytes; the number written, or -1 on a system error.
    virtual Integer Write(const void* buffer, Integer count) = 0;
    // Moves the position; the new position from the beginning.
    virtual Int64 Seek(Int64 offset, TSeekOrigin origin) = 0;

    Int64 GetPosition() { return Seek(0, soCurrent); }
    void SetPosition(Int64 position) { Seek(position, soBeginning); }
    virtual Int64 GetSize();
    virtual void SetSize(Int64 newSize);

    // Read or write exactly count bytes, else EReadError "Stream read error"
    // or EWriteError "Stream write error".
    void ReadBuffer(void* buffer, Integer count);
    void WriteBuffer(const void* buffer, Integer count);
    // Copies count bytes from source at its position; count <= 0 copies the
    // whole source from its beginning. Returns the number of bytes copied.
    Int64 CopyFrom(TStream* source, Int64 count);
};

// A stream over an open POSIX file descriptor; the descriptor is not closed.
class THandleStream : public TStream {
public:
    explicit THandleStream(int handle) : handle_(handle) {}
    String ClassName() const override { return u"THandleStream"; }

    Integer Read(void* buffer, Integer count) override;
    Integer Write(const void* buffer, Integer count) override;
    Int64 Seek(Int64 offset, TSeekOrigin origin) override;
    // Sets the file's length and moves the position to it; EOSError on failure.
    void SetSize(Int64 newSize) override;
    int GetHandle() const { return handle_; }

protected:
    int handle_;
};

// A stream over a named file, which it opens and closes.
// fmCreate creates the file or empties an existing one (EFCreateError
// "Cannot create file "%s". %s" on failure); the other modes open an
// existing file (EFOpenError "Cannot open file "%s". %s").
class TFileStream : public THandleStream {
public:
    TFileStream(const String& fileName, Word mode);
    ~TFileStream() override;
    String ClassName() const override { return u"TFileStream"; }
    const String& GetFileName() const { return fileName_; }

private:
    String fileName_;
    // A readable description of the file that holds the share-mode locks
    // when the stream's own is write-only; -1 otherwise.
    int lockHandle_ = -1;
};

// A stream over a growable block of memory. Bytes that a write beyond the
// end or a larger size adds are zero. A size that cannot be held raises
// EStreamError "Out of memory while expanding memory stream".
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    String ClassName() const override { return u"TMemoryStream"; }

    Integer Read(void* buffer, Integer count) override;
    Integer Write(const void* buffer, Integer count) override;
    Int64 Seek(Int64 offset, TSeekOrigin origin) override;
    Int64 GetSize() override { return size_; }
    void SetSize(Int64 newSize) override;

    void* GetMemory() { return data_.empty() ? nullptr : data_.data(); }
    const void* GetMemory() const { return data_.empty() ? nullptr : data_.data(); }
    Int64 GetCapacity() const { return static_cast<Int64>(data_.size()); }
    void Clear();
    void LoadFromStream(TStream* stream);
    void LoadFromFile(const String& fileName);
    void SaveToStream(TStream* stream) const;
    void SaveToFile(const String& fileName) const;

protected:
    void SetCapacity(Int64 capacity);

    TBytes data_; // its size is the capacity
    Int64 size_ = 0;
    Int64 position_ = 0;
};

// A memory stream that starts with a byte array.
class TBytesStream : public TMemoryStream {
public:
    explicit TBytesStream(const TBytes& bytes = TBytes());
    String ClassName() const override { return u"TBytesStream"; }
    // The stream's bytes (exactly GetSize() of them).
    TBytes GetBytes() const;
};

// A memory stream holding text as bytes in an encoding.
class TStringStream : public TBytesStream {
public:
    explicit TStringStream(StringView text = StringView(), TTextEncoding encoding = teANSI);
    String ClassName() const override { return u"TStringStream"; }

    // The whole content decoded.
    String GetDataString() const;
    TTextEncoding GetEncoding() const { return encoding_; }
    // Reads count bytes (fewer at the end) from the position and decodes them.
    String ReadString(Integer count);
    // Writes the encoded text at the position.
    void WriteString(StringView text);

private:
    TTextEncoding encoding_;
};
