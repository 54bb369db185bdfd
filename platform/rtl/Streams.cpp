#include "rtl/Streams.h"

#include "rtl/CodePages.h"
#include "rtl/Paths.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr Integer kCopyBufferSize = 0xF000;
constexpr Int64 kMemoryDelta = 0x2000;

// Moves any number of bytes in Integer-sized chunks.
void ReadAll(TStream* stream, Byte* out, Int64 count)
{
    while (count > 0) {
        Integer chunk = static_cast<Integer>(std::min<Int64>(count, std::numeric_limits<Integer>::max()));
        stream->ReadBuffer(out, chunk);
        out += chunk;
        count -= chunk;
    }
}

void WriteAll(TStream* stream, const Byte* in, Int64 count)
{
    while (count > 0) {
        Integer chunk = static_cast<Integer>(std::min<Int64>(count, std::numeric_limits<Integer>::max()));
        stream->WriteBuffer(in, chunk);
        in += chunk;
        count -= chunk;
    }
}

} // namespace

// ---- text encodings ---------------------------------------------------------

TBytes GetPreamble(TTextEncoding encoding)
{
    switch (encoding) {
    case teUTF8: return {0xEF, 0xBB, 0xBF};
    case teUTF16LE: return {0xFF, 0xFE};
    case teUTF16BE: return {0xFE, 0xFF};
    default: return {};
    }
}

bool DetectEncoding(const Byte* data, std::size_t size, TTextEncoding& encoding, std::size_t& bomLength)
{
    bomLength = 0;
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        encoding = teUTF8;
        bomLength = 3;
    } else if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        encoding = teUTF16LE;
        bomLength = 2;
    } else if (size >= 2 && data[0] == 0xFE && data[1] == 0xFF) {
        encoding = teUTF16BE;
        bomLength = 2;
    }
    return bomLength != 0;
}

TBytes EncodeText(StringView text, TTextEncoding encoding)
{
    switch (encoding) {
    case teUTF8: {
        UTF8String s = StringToUTF8(text);
        return TBytes(s.begin(), s.end());
    }
    case teUTF16LE:
    case teUTF16BE: {
        TBytes out;
        out.reserve(text.size() * 2);
        for (Char c : text) {
            Byte lo = static_cast<Byte>(c & 0xFF);
            Byte hi = static_cast<Byte>(c >> 8);
            if (encoding == teUTF16LE) {
                out.push_back(lo);
                out.push_back(hi);
            } else {
                out.push_back(hi);
                out.push_back(lo);
            }
        }
        return out;
    }
    default: {
        AnsiString s = StringToAnsi(text);
        return TBytes(s.begin(), s.end());
    }
    }
}

String DecodeText(const Byte* data, std::size_t size, TTextEncoding encoding)
{
    switch (encoding) {
    case teUTF8: return UTF8ToString(std::string_view(reinterpret_cast<const char*>(data), size));
    case teUTF16LE:
    case teUTF16BE: {
        String out;
        out.reserve(size / 2 + 1);
        for (std::size_t i = 0; i + 1 < size; i += 2) {
            if (encoding == teUTF16LE)
                out += static_cast<Char>(data[i] | (data[i + 1] << 8));
            else
                out += static_cast<Char>((data[i] << 8) | data[i + 1]);
        }
        // A lone last byte cannot be a whole character.
        if (size % 2 != 0) out += u'\uFFFD';
        return out;
    }
    default: return AnsiToString(std::string_view(reinterpret_cast<const char*>(data), size));
    }
}

// ---- TStream ----------------------------------------------------------------

Int64 TStream::GetSize()
{
    Int64 pos = Seek(0, soCurrent);
    Int64 size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

void TStream::SetSize(Int64) {}

void TStream::ReadBuffer(void* buffer, Integer count)
{
    if (count != 0 && Read(buffer, count) != count) throw EReadError(u"Stream read error");
}

void TStream::WriteBuffer(const void* buffer, Integer count)
{
    if (count != 0 && Write(buffer, count) != count) throw EWriteError(u"Stream write error");
}

Int64 TStream::CopyFrom(TStream* source, Int64 count)
{
    if (count <= 0) {
        source->SetPosition(0);
        count = source->GetSize();
    }
    Int64 result = count;
    TBytes buffer(static_cast<std::size_t>(std::min<Int64>(count, kCopyBufferSize)));
    while (count > 0) {
        Integer n = static_cast<Integer>(std::min<Int64>(count, kCopyBufferSize));
        source->ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        count -= n;
    }
    return result;
}

// ---- THandleStream ----------------------------------------------------------

Integer THandleStream::Read(void* buffer, Integer count)
{
    if (count <= 0) return 0;
    Byte* out = static_cast<Byte*>(buffer);
    Integer done = 0;
    while (done < count) {
        ssize_t n = ::read(handle_, out + done, static_cast<std::size_t>(count - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno();
            return done > 0 ? done : -1;
        }
        if (n == 0) break;
        done += static_cast<Integer>(n);
    }
    return done;
}

Integer THandleStream::Write(const void* buffer, Integer count)
{
    if (count <= 0) return 0;
    const Byte* in = static_cast<const Byte*>(buffer);
    Integer done = 0;
    while (done < count) {
        ssize_t n = ::write(handle_, in + done, static_cast<std::size_t>(count - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno();
            return done > 0 ? done : -1;
        }
        done += static_cast<Integer>(n);
    }
    return done;
}

Int64 THandleStream::Seek(Int64 offset, TSeekOrigin origin)
{
    int whence = origin == soBeginning ? SEEK_SET : (origin == soCurrent ? SEEK_CUR : SEEK_END);
    off_t pos = ::lseek(handle_, static_cast<off_t>(offset), whence);
    if (pos < 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    return static_cast<Int64>(pos);
}

void THandleStream::SetSize(Int64 newSize)
{
    if (newSize < 0 || ::ftruncate(handle_, static_cast<off_t>(newSize)) != 0) {
        if (newSize < 0)
            SetLastError(ERROR_INVALID_PARAMETER);
        else
            SetLastErrorFromErrno();
        RaiseLastOSError();
    }
    Seek(newSize, soBeginning);
}

// ---- TFileStream ------------------------------------------------------------

namespace {

// Share modes between processes. Each open marks what it does (reads,
// writes) and what it denies (reading, writing) with a shared lock on one
// byte of that mark's range: the byte at the process id, so that a process
// can tell its own marks from others'. The ranges lie far beyond any data,
// and open-file-description locks belong to the open file, so closing
// another descriptor of the same file drops none of them.
enum TShareMark { smReads, smWrites, smDeniesRead, smDeniesWrite, smMarkCount };
constexpr off_t kShareMarkBase = 0x7FFFFFFF00000000LL;
constexpr off_t kShareMarkSpan = off_t(1) << 23; // above any process id

bool ShareLock(int fd, short type, int command, off_t start, off_t length, struct flock& lock)
{
    lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    int rc;
    do {
        rc = ::fcntl(fd, command, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Whether another process holds the mark on the file.
bool OthersHoldMark(int fd, TShareMark mark, off_t self)
{
    const off_t start = kShareMarkBase + mark * kShareMarkSpan;
    struct flock lock;
    if (self > 0 && ShareLock(fd, F_WRLCK, F_OFD_GETLK, start, self, lock) && lock.l_type != F_UNLCK) return true;
    return ShareLock(fd, F_WRLCK, F_OFD_GETLK, start + self + 1, kShareMarkSpan - self - 1, lock) &&
           lock.l_type != F_UNLCK;
}

// Marks this open and checks it against the others'. Marking comes first:
// of two conflicting opens racing, at least one sees the other's marks (at
// worst both fail, and a caller's retry settles it). False only for a
// sharing conflict; a file system without these locks shares everything.
bool TakeShareModes(int lockFd, bool reads, bool writes, Word share)
{
    const bool deniesRead = share == fmShareExclusive || share == fmShareDenyRead;
    const bool deniesWrite = share == fmShareExclusive || share == fmShareDenyWrite;
    const off_t self = static_cast<off_t>(::getpid()) % kShareMarkSpan;
    const bool marks[smMarkCount] = {reads, writes, deniesRead, deniesWrite};
    struct flock lock;
    for (int m = 0; m < smMarkCount; ++m)
        if (marks[m] && !ShareLock(lockFd, F_RDLCK, F_OFD_SETLK, kShareMarkBase + m * kShareMarkSpan + self, 1, lock))
            return true;
    if (reads && OthersHoldMark(lockFd, smDeniesRead, self)) return false;
    if (writes && OthersHoldMark(lockFd, smDeniesWrite, self)) return false;
    if (deniesRead && OthersHoldMark(lockFd, smReads, self)) return false;
    if (deniesWrite && OthersHoldMark(lockFd, smWrites, self)) return false;
    return true;
}

} // namespace

TFileStream::TFileStream(const String& fileName, Word mode) : THandleStream(-1), fileName_(fileName)
{
    bool create = (mode & fmCreate) == fmCreate;
    std::string local = MapToLocalPath(fileName);
    int fd = -1;
    if (local.empty()) {
        SetLastError(fileName.size() >= 2 && fileName[0] == u'\\' && (fileName[1] == u'\\' || fileName[1] == u'/')
                         ? ERROR_BAD_NETPATH
                         : ERROR_PATH_NOT_FOUND);
    } else {
        // Non-blocking only for the open itself: a named pipe would wait
        // there for a peer that may never come. A created file is emptied
        // only once the share modes allow it.
        int flags = O_CLOEXEC | O_NONBLOCK;
        if (create) {
            flags |= O_RDWR | O_CREAT;
        } else {
            switch (mode & 3) {
            case fmOpenWrite: flags |= O_WRONLY; break;
            case fmOpenReadWrite: flags |= O_RDWR; break;
            default: flags |= O_RDONLY; break;
            }
        }
        do {
            fd = ::open(local.c_str(), flags, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            int err = errno;
            SetLastErrorFromErrno();
            // As on Windows, a missing folder is a missing path, not file.
            if (err == ENOENT) {
                std::string dir = local.substr(0, local.find_last_of('/') + 1);
                struct stat st;
                if (!dir.empty() && (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
                    SetLastError(ERROR_PATH_NOT_FOUND);
            }
        } else {
            // A folder opens for reading here but is no file to stream; nor
            // is a pipe or socket, whose reads would wait on another program.
            struct stat st {};
            if (::fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
                ::close(fd);
                fd = -1;
                SetLastError(ERROR_ACCESS_DENIED);
            } else {
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                if (S_ISREG(st.st_mode)) {
                    const int access = create ? fmOpenReadWrite : (mode & 3);
                    const bool reads = access != fmOpenWrite;
                    const bool writes = access == fmOpenWrite || access == fmOpenReadWrite;
                    // Read locks need a readable description.
                    int lockFd = fd;
                    if (!reads) {
                        lockFd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
                        if (lockFd >= 0) lockHandle_ = lockFd;
                    }
                    if (lockFd >= 0 && !TakeShareModes(lockFd, reads, writes, static_cast<Word>(mode & 0xF0))) {
                        ::close(fd);
                        fd = -1;
                        if (lockHandle_ >= 0) ::close(lockHandle_);
                        lockHandle_ = -1;
                        SetLastError(ERROR_SHARING_VIOLATION);
                    } else if (create && ::ftruncate(fd, 0) != 0) {
                        SetLastErrorFromErrno();
                        ::close(fd);
                        fd = -1;
                        if (lockHandle_ >= 0) ::close(lockHandle_);
                        lockHandle_ = -1;
                    }
                }
            }
        }
    }
    if (fd < 0) {
        String reason = SysErrorMessage(GetLastError());
        String shown = ExpandFileName(fileName);
        if (shown.empty()) shown = fileName;
        if (create) throw EFCreateError(u"Cannot create file \"%s\". %s", {shown, reason});
        throw EFOpenError(u"Cannot open file \"%s\". %s", {shown, reason});
    }
    handle_ = fd;
}

TFileStream::~TFileStream()
{
    if (lockHandle_ >= 0) ::close(lockHandle_);
    if (handle_ >= 0) ::close(handle_);
}

// ---- TMemoryStream ----------------------------------------------------------

void TMemoryStream::SetCapacity(Int64 capacity)
{
    if (capacity <= static_cast<Int64>(data_.size())) return;
    if (capacity > std::numeric_limits<Int64>::max() - kMemoryDelta)
        throw EStreamError(u"Out of memory while expanding memory stream");
    Int64 rounded = (capacity + (kMemoryDelta - 1)) & ~(kMemoryDelta - 1);
    try {
        data_.resize(static_cast<std::size_t>(rounded));
    } catch (const std::bad_alloc&) {
        throw EStreamError(u"Out of memory while expanding memory stream");
    } catch (const std::length_error&) {
        throw EStreamError(u"Out of memory while expanding memory stream");
    }
}

Integer TMemoryStream::Read(void* buffer, Integer count)
{
    if (position_ < 0 || count <= 0) return 0;
    Int64 n = size_ - position_;
    if (n <= 0) return 0;
    if (n > count) n = count;
    std::memcpy(buffer, data_.data() + position_, static_cast<std::size_t>(n));
    position_ += n;
    return static_cast<Integer>(n);
}

Integer TMemoryStream::Write(const void* buffer, Integer count)
{
    if (position_ < 0 || count <= 0) return 0;
    // A position sought far past the end cannot take the write.
    if (position_ > std::numeric_limits<Int64>::max() - count)
        throw EStreamError(u"Out of memory while expanding memory stream");
    Int64 end = position_ + count;
    if (end > size_) {
        SetCapacity(end);
        // A write past the end leaves no stale bytes in the gap.
        if (position_ > size_)
            std::memset(data_.data() + size_, 0, static_cast<std::size_t>(position_ - size_));
        size_ = end;
    }
    std::memcpy(data_.data() + position_, buffer, static_cast<std::size_t>(count));
    position_ = end;
    return count;
}

Int64 TMemoryStream::Seek(Int64 offset, TSeekOrigin origin)
{
    Int64 base = origin == soCurrent ? position_ : (origin == soEnd ? size_ : 0);
    // An offset that would run past the range of a position leaves it at the
    // limit instead of wrapping round.
    if (__builtin_add_overflow(base, offset, &position_))
        position_ = offset < 0 ? std::numeric_limits<Int64>::min() : std::numeric_limits<Int64>::max();
    return position_;
}

void TMemoryStream::SetSize(Int64 newSize)
{
    if (newSize < 0) newSize = 0;
    if (newSize > size_) {
        SetCapacity(newSize);
        std::memset(data_.data() + size_, 0, static_cast<std::size_t>(newSize - size_));
    }
    size_ = newSize;
    if (position_ > newSize) position_ = newSize;
}

void TMemoryStream::Clear()
{
    TBytes().swap(data_);
    size_ = 0;
    position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream* stream)
{
    stream->SetPosition(0);
    Int64 count = stream->GetSize();
    SetSize(count);
    if (count > 0) ReadAll(stream, data_.data(), count);
}

void TMemoryStream::LoadFromFile(const String& fileName)
{
    TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(&file);
}

void TMemoryStream::SaveToStream(TStream* stream) const
{
    if (size_ > 0) WriteAll(stream, data_.data(), size_);
}

void TMemoryStream::SaveToFile(const String& fileName) const
{
    TFileStream file(fileName, fmCreate);
    SaveToStream(&file);
}

// ---- TBytesStream / TStringStream -------------------------------------------

TBytesStream::TBytesStream(const TBytes& bytes)
{
    if (!bytes.empty()) {
        SetCapacity(static_cast<Int64>(bytes.size()));
        std::memcpy(data_.data(), bytes.data(), bytes.size());
        size_ = static_cast<Int64>(bytes.size());
    }
}

TBytes TBytesStream::GetBytes() const { return TBytes(data_.begin(), data_.begin() + size_); }

TStringStream::TStringStream(StringView text, TTextEncoding encoding)
    : TBytesStream(EncodeText(text, encoding)), encoding_(encoding)
{
}

String TStringStream::GetDataString() const
{
    return DecodeText(data_.data(), static_cast<std::size_t>(size_), encoding_);
}

String TStringStream::ReadString(Integer count)
{
    if (position_ < 0 || count <= 0) return String();
    Int64 n = std::min<Int64>(count, size_ - position_);
    if (n <= 0) return String();
    String s = DecodeText(data_.data() + position_, static_cast<std::size_t>(n), encoding_);
    position_ += n;
    return s;
}

void TStringStream::WriteString(StringView text)
{
    TBytes bytes = EncodeText(text, encoding_);
    WriteAll(this, bytes.data(), static_cast<Int64>(bytes.size()));
}
