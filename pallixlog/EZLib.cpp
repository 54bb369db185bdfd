// Deflate and inflate streams over zlib for the logger (see EZLib.h).
//
// Both streams keep the other stream's position they last left (FStreamPos)
// and move back to it before touching that stream, so that a caller may use
// the other stream in between. The decompression stream reads ahead in
// 64 KB blocks and, at the end of the compressed data, gives back what it
// read too far, so that the other stream stands right after the data: a zip
// reader relies on that to find a data descriptor.
#include "pallixlog/EZLib.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>

namespace {

const Char* const kInvalidOp = u"Invalid ZStream operation!";
// Skipping forward reads and drops this much at a time.
constexpr Integer kSkipBlock = 16384;

String ZMessage(int code)
{
    const char* text = zError(code);
    String s;
    for (const char* p = text; p && *p; ++p) s += static_cast<Char>(static_cast<unsigned char>(*p));
    return s;
}

// Every negative zlib result is an error; Z_NEED_DICT too, since no caller
// has a dictionary and inflate would answer it again forever.
int CheckCompress(int code)
{
    if (code < 0) throw EZCompressionError(ZMessage(code));
    return code;
}

int CheckDecompress(int code)
{
    if (code < 0 || code == Z_NEED_DICT) throw EZDecompressionError(ZMessage(code));
    return code;
}

} // namespace

int ZLevel(TZCompressionLevel level)
{
    switch (level) {
    case zcNone: return 0;
    case zcFastest: return 1;
    case zcDefault: return Z_DEFAULT_COMPRESSION;
    case zcMax: return 9;
    }
    return Z_DEFAULT_COMPRESSION;
}

// ---- TCustomZStream -------------------------------------------------------

TCustomZStream::TCustomZStream(TStream* stream)
    : FStream(stream), FStreamStartPos(stream->GetPosition()), FStreamPos(FStreamStartPos),
      FBuffer(new Byte[ZStreamBufferSize])
{
}

void TCustomZStream::Progress()
{
    if (FOnProgress) FOnProgress(this);
}

// ---- TZCompressionStream ----------------------------------------------------

TZCompressionStream::TZCompressionStream(TStream* dest) : TZCompressionStream(dest, 15, zcDefault) {}

TZCompressionStream::TZCompressionStream(TZCompressionLevel level, TStream* dest)
    : TZCompressionStream(dest, 15, level)
{
}

TZCompressionStream::TZCompressionStream(TStream* dest, int windowBits, TZCompressionLevel level)
    : TCustomZStream(dest)
{
    CheckCompress(deflateInit2(&FZStream, ZLevel(level), Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY));
    FZStream.next_out = FBuffer.get();
    FZStream.avail_out = ZStreamBufferSize;
}

TZCompressionStream::~TZCompressionStream()
{
    try {
        Finish();
    } catch (...) {
        // Nothing can report it here; Finish is the road for that.
    }
    deflateEnd(&FZStream);
}

void TZCompressionStream::WriteBuffer64K(Integer count)
{
    if (FStream->GetPosition() != FStreamPos) FStream->SetPosition(FStreamPos);
    FStream->WriteBuffer(FBuffer.get(), count);
    FStreamPos = FStream->GetPosition();
    FZStream.next_out = FBuffer.get();
    FZStream.avail_out = ZStreamBufferSize;
    Progress();
}

Integer TZCompressionStream::Read(void*, Integer) { throw EZCompressionError(kInvalidOp); }

Integer TZCompressionStream::Write(const void* buffer, Integer count)
{
    if (FFinished) throw EZCompressionError(kInvalidOp);
    if (count <= 0) return 0;
    FZStream.next_in = static_cast<Bytef*>(const_cast<void*>(buffer));
    FZStream.avail_in = static_cast<uInt>(count);
    while (FZStream.avail_in > 0) {
        CheckCompress(deflate(&FZStream, Z_NO_FLUSH));
        if (FZStream.avail_out == 0) WriteBuffer64K(ZStreamBufferSize);
    }
    FZStream.next_in = nullptr;
    return count;
}

void TZCompressionStream::Finish()
{
    if (FFinished) return;
    FFinished = true;
    FZStream.next_in = nullptr;
    FZStream.avail_in = 0;
    for (;;) {
        int code = CheckCompress(deflate(&FZStream, Z_FINISH));
        if (FZStream.avail_out == 0) {
            WriteBuffer64K(ZStreamBufferSize);
            if (code != Z_STREAM_END) continue;
        }
        if (code == Z_STREAM_END) break;
    }
    Integer rest = ZStreamBufferSize - static_cast<Integer>(FZStream.avail_out);
    if (rest > 0) WriteBuffer64K(rest);
}

Int64 TZCompressionStream::Seek(Int64 offset, TSeekOrigin origin)
{
    if (offset == 0 && origin == soCurrent) return static_cast<Int64>(FZStream.total_in);
    throw EZCompressionError(kInvalidOp);
}

double TZCompressionStream::CompressionRate() const
{
    if (FZStream.total_in == 0) return 0;
    return (1.0 - static_cast<double>(FZStream.total_out) / static_cast<double>(FZStream.total_in)) * 100.0;
}

// ---- TZDecompressionStream ----------------------------------------------------

TZDecompressionStream::TZDecompressionStream(TStream* source, int windowBits) : TCustomZStream(source)
{
    CheckDecompress(inflateInit2(&FZStream, windowBits));
}

TZDecompressionStream::~TZDecompressionStream() { inflateEnd(&FZStream); }

Integer TZDecompressionStream::Read(void* buffer, Integer count)
{
    if (count <= 0 || FEnded) return 0;
    if (FStream->GetPosition() != FStreamPos) FStream->SetPosition(FStreamPos);
    FZStream.next_out = static_cast<Bytef*>(buffer);
    FZStream.avail_out = static_cast<uInt>(count);
    while (FZStream.avail_out > 0) {
        if (FZStream.avail_in == 0) {
            Integer n = FStream->Read(FBuffer.get(), ZStreamBufferSize);
            if (n <= 0) break;
            FStreamPos = FStream->GetPosition();
            FZStream.next_in = FBuffer.get();
            FZStream.avail_in = static_cast<uInt>(n);
            Progress();
        }
        int code = CheckDecompress(inflate(&FZStream, Z_NO_FLUSH));
        if (code == Z_STREAM_END) {
            // Give back what was read beyond the compressed data.
            if (FZStream.avail_in > 0) {
                FStream->Seek(-static_cast<Int64>(FZStream.avail_in), soCurrent);
                FZStream.avail_in = 0;
            }
            FStreamPos = FStream->GetPosition();
            FEnded = true;
            break;
        }
    }
    Integer produced = count - static_cast<Integer>(FZStream.avail_out);
    FZStream.next_out = nullptr;
    FZStream.avail_out = 0;
    return produced;
}

Integer TZDecompressionStream::Write(const void*, Integer) { throw EZDecompressionError(kInvalidOp); }

Int64 TZDecompressionStream::Seek(Int64 offset, TSeekOrigin origin)
{
    const Int64 current = static_cast<Int64>(FZStream.total_out);
    if (offset == 0 && origin == soBeginning) {
        CheckDecompress(inflateReset(&FZStream));
        FZStream.avail_in = 0;
        FEnded = false;
        FStream->SetPosition(FStreamStartPos);
        FStreamPos = FStreamStartPos;
    } else if ((origin == soCurrent && offset >= 0) || origin == soBeginning) {
        Int64 skip = origin == soCurrent ? offset : offset - current;
        if (skip > 0) {
            Byte scrap[kSkipBlock];
            while (skip > 0) {
                Integer n = Read(scrap, static_cast<Integer>(std::min<Int64>(skip, kSkipBlock)));
                if (n <= 0) break;
                skip -= n;
            }
        }
    } else if (origin == soEnd && offset == 0) {
        Byte scrap[kSkipBlock];
        while (Read(scrap, kSkipBlock) > 0) {
        }
    } else {
        throw EZDecompressionError(kInvalidOp);
    }
    return static_cast<Int64>(FZStream.total_out);
}

// ---- one-shot inflation -------------------------------------------------------

void DecompressBuffer(const void* inBuf, Integer inBytes, TBytes& out, Integer outEstimate, Integer& outBytes)
{
    out.clear();
    outBytes = 0;
    if (inBytes < 0) inBytes = 0;
    // The step by which the buffer grows: the input rounded up to 256, and
    // never 0, so that an empty input still ends in zlib's error.
    const std::size_t step = std::max<std::size_t>(256, (static_cast<std::size_t>(inBytes) + 255) & ~std::size_t(255));
    std::size_t size = outEstimate > 0 ? static_cast<std::size_t>(outEstimate) : step;

    z_stream zs{};
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(inBuf));
    zs.avail_in = static_cast<uInt>(inBytes);
    CheckDecompress(inflateInit(&zs));
    try {
        out.resize(size);
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(size);
        for (;;) {
            int code = CheckDecompress(inflate(&zs, Z_NO_FLUSH));
            if (code == Z_STREAM_END) break;
            if (zs.avail_out == 0) {
                if (outEstimate > 0 && zs.total_out == static_cast<uLong>(outEstimate)) break;
                if (size + step > static_cast<std::size_t>(INT_MAX)) throw EZDecompressionError(ZMessage(Z_MEM_ERROR));
                out.resize(size + step);
                zs.next_out = out.data() + size;
                zs.avail_out = static_cast<uInt>(step);
                size += step;
            }
        }
    } catch (...) {
        inflateEnd(&zs);
        out.clear();
        out.shrink_to_fit();
        throw;
    }
    outBytes = static_cast<Integer>(zs.total_out);
    inflateEnd(&zs);
    out.resize(static_cast<std::size_t>(outBytes));
}

Cardinal ZipCRC32(Cardinal crc, const void* data, Cardinal length)
{
    if (data == nullptr || length == 0) return crc;
    return static_cast<Cardinal>(crc32(crc, static_cast<const Bytef*>(data), length));
}
