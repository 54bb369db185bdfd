// The logger's deflate and inflate streams over zlib: a compression stream
// that packs what is written to it into another stream, a decompression
// stream that unpacks what is read from it out of another stream, a one-shot
// buffer inflater and zlib's CRC-32. The zip writer packs report files with
// raw deflate through them, the PNG writer uses zlib directly, and the
// debug-information reader inflates its packed blocks with DecompressBuffer.
#pragma once

#include "rtl/Exceptions.h"
#include "rtl/Streams.h"

#include <zlib.h>

#include <functional>
#include <memory>

KVX_DECLARE_EXCEPTION(EZLibError, Exception);
KVX_DECLARE_EXCEPTION(EZCompressionError, EZLibError);
KVX_DECLARE_EXCEPTION(EZDecompressionError, EZLibError);

enum TZCompressionLevel { zcNone, zcFastest, zcDefault, zcMax };

// zlib's level for each TZCompressionLevel (0, 1, -1, 9).
int ZLevel(TZCompressionLevel level);

using TZProgressEvent = std::function<void(TObject* sender)>;

// The size of the buffer between zlib and the other stream.
constexpr Integer ZStreamBufferSize = 65536;

class TCustomZStream : public TStream {
public:
    String ClassName() const override { return u"TCustomZStream"; }
    void SetOnProgress(TZProgressEvent handler) { FOnProgress = std::move(handler); }

protected:
    explicit TCustomZStream(TStream* stream);
    void Progress();

    TStream* FStream;       // not owned
    Int64 FStreamStartPos;  // where this stream began in FStream
    Int64 FStreamPos;       // where this stream last left FStream
    TZProgressEvent FOnProgress;
    z_stream FZStream{};
    std::unique_ptr<Byte[]> FBuffer;
};

class TZCompressionStream : public TCustomZStream {
public:
    explicit TZCompressionStream(TStream* dest);
    TZCompressionStream(TZCompressionLevel level, TStream* dest);
    // windowBits 15 writes the zlib wrapper, -15 a raw deflate stream.
    TZCompressionStream(TStream* dest, int windowBits, TZCompressionLevel level);
    // Finishes the stream when Finish was not called; a write failure is
    // lost there, so writers that must know call Finish themselves.
    ~TZCompressionStream() override;
    String ClassName() const override { return u"TZCompressionStream"; }

    Integer Read(void* buffer, Integer count) override;
    Integer Write(const void* buffer, Integer count) override;
    // Only a position query (offset 0 from the current position): the
    // number of bytes taken in.
    Int64 Seek(Int64 offset, TSeekOrigin origin) override;
    // Flushes the rest of the stream with its end marker into the other
    // stream. Once only; later writes raise.
    void Finish();
    // (1 - out / in) * 100; 0 before any input.
    double CompressionRate() const;

private:
    void WriteBuffer64K(Integer count);
    bool FFinished = false;
};

class TZDecompressionStream : public TCustomZStream {
public:
    explicit TZDecompressionStream(TStream* source, int windowBits = 15);
    ~TZDecompressionStream() override;
    String ClassName() const override { return u"TZDecompressionStream"; }

    // The bytes produced; fewer than count only at the end of the data.
    Integer Read(void* buffer, Integer count) override;
    Integer Write(const void* buffer, Integer count) override;
    // Rewind (0 from the beginning), skip forward, or read to the end (0
    // from the end); the result is the output position.
    Int64 Seek(Int64 offset, TSeekOrigin origin) override;

private:
    bool FEnded = false;
};

// Inflates one zlib stream. outEstimate (0: unknown) sizes the first buffer,
// and output stops once it is reached exactly. out holds outBytes bytes.
void DecompressBuffer(const void* inBuf, Integer inBytes, TBytes& out, Integer outEstimate, Integer& outBytes);

// zlib's CRC-32, continued from crc (0 to start).
Cardinal ZipCRC32(Cardinal crc, const void* data, Cardinal length);
