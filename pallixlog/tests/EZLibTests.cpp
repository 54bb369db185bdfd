// The logger's compression streams: exact bytes of the empty stream, raw
// deflate that outside inflaters accept, the operations each stream refuses,
// the source position after reading compressed data out of a larger file,
// seeking, and the one-shot inflater's estimate and error rules.
#include "pallixlog/EZLib.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>

namespace {

TBytes Pack(const TBytes& data, int windowBits = 15, TZCompressionLevel level = zcDefault)
{
    TBytesStream out;
    {
        TZCompressionStream z(&out, windowBits, level);
        if (!data.empty()) z.WriteBuffer(data.data(), static_cast<Integer>(data.size()));
    }
    return out.GetBytes();
}

TBytes Noise(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    TBytes b(n);
    for (auto& x : b) x = static_cast<Byte>(rng());
    return b;
}

TBytes Text(std::size_t n)
{
    TBytes b;
    const std::string line = "2026-12-12 10:00:00 Exception EAccessViolation in module KVXRecImport.exe\r\n";
    while (b.size() < n) b.insert(b.end(), line.begin(), line.end());
    b.resize(n);
    return b;
}

bool HavePython()
{
    return std::system("command -v python3 >/dev/null 2>&1") == 0;
}

} // namespace

TEST(LoggerZLib, EmptyStreamIsComplete)
{
    const TBytes expected = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(Pack({}), expected);
    // Raw: only the empty final block.
    EXPECT_EQ(Pack({}, -15), (TBytes{0x03, 0x00}));
}

TEST(LoggerZLib, RoundTripsAcrossLevelsAndBufferBoundaries)
{
    // Sizes around the 64 KB buffer of both streams.
    for (std::size_t n : {std::size_t(1), std::size_t(65535), std::size_t(65536), std::size_t(200001)}) {
        for (TZCompressionLevel level : {zcNone, zcFastest, zcDefault, zcMax}) {
            const TBytes data = (n % 2) ? Noise(n, 7) : Text(n);
            TBytesStream packed(Pack(data, 15, level));
            TZDecompressionStream z(&packed);
            TBytes back(data.size() + 10);
            Integer got = z.Read(back.data(), static_cast<Integer>(back.size()));
            ASSERT_EQ(got, static_cast<Integer>(n)) << n << " level " << level;
            back.resize(got);
            EXPECT_EQ(back, data);
            EXPECT_EQ(z.Read(back.data(), 1), 0);
        }
    }
}

TEST(LoggerZLib, RefusedOperations)
{
    TBytesStream out;
    TZCompressionStream c(&out);
    Byte b = 0;
    try {
        c.Read(&b, 1);
        FAIL();
    } catch (const EZCompressionError& e) {
        EXPECT_EQ(e.GetMessage(), u"Invalid ZStream operation!");
    }
    EXPECT_THROW(c.Seek(1, soCurrent), EZCompressionError);
    EXPECT_THROW(c.Seek(0, soBeginning), EZCompressionError);

    TBytesStream in(Pack(Text(100)));
    TZDecompressionStream d(&in);
    try {
        d.Write(&b, 1);
        FAIL();
    } catch (const EZDecompressionError& e) {
        EXPECT_EQ(e.GetMessage(), u"Invalid ZStream operation!");
    }
    EXPECT_THROW(d.Seek(-1, soCurrent), EZDecompressionError);
    EXPECT_THROW(d.Seek(5, soEnd), EZDecompressionError);
}

TEST(LoggerZLib, CompressionSeekAndRateCountInput)
{
    TBytesStream out;
    TZCompressionStream c(&out);
    EXPECT_EQ(c.CompressionRate(), 0.0);
    const TBytes data = Text(10000);
    c.WriteBuffer(data.data(), 10000);
    EXPECT_EQ(c.Seek(0, soCurrent), 10000);
    c.Finish();
    EXPECT_GT(c.CompressionRate(), 90.0);
    EXPECT_DOUBLE_EQ(c.CompressionRate(), (1.0 - double(out.GetSize()) / 10000.0) * 100.0);
    EXPECT_THROW(c.Write(data.data(), 1), EZCompressionError);
}

TEST(LoggerZLib, CompressionFollowsItsOwnPositionInTheDestination)
{
    // Another writer moving the destination does not split the stream.
    TBytesStream out;
    out.WriteBuffer("HEAD", 4);
    const TBytes data = Noise(70000, 3);
    {
        TZCompressionStream c(&out, -15, zcFastest);
        c.WriteBuffer(data.data(), 70000); // one full buffer went out
        out.SetPosition(0);
        c.Finish();
    }
    TBytes all = out.GetBytes();
    ASSERT_EQ(std::string(all.begin(), all.begin() + 4), "HEAD");
    TBytesStream in(TBytes(all.begin() + 4, all.end()));
    TZDecompressionStream d(&in, -15);
    TBytes back(70000);
    d.ReadBuffer(back.data(), 70000);
    EXPECT_EQ(back, data);
}

TEST(LoggerZLib, DecompressionLeavesSourceAfterCompressedPart)
{
    // Prefix, compressed part, trailer: both small (all read in one block)
    // and large (spanning several 64 KB reads) compressed parts.
    for (std::size_t n : {std::size_t(500), std::size_t(300000)}) {
        const TBytes data = Noise(n, 11);
        const TBytes packed = Pack(data, -15, zcDefault);
        TBytesStream file;
        file.WriteBuffer("prefix", 6);
        file.WriteBuffer(packed.data(), static_cast<Integer>(packed.size()));
        file.WriteBuffer("TRAILER-TRAILER", 15);
        file.SetPosition(6);

        TZDecompressionStream d(&file, -15);
        int progress = 0;
        d.SetOnProgress([&](TObject* sender) {
            EXPECT_EQ(sender, &d);
            ++progress;
        });
        TBytes back(n + 100);
        Integer got = d.Read(back.data(), static_cast<Integer>(back.size()));
        ASSERT_EQ(got, static_cast<Integer>(n));
        back.resize(n);
        EXPECT_EQ(back, data);
        EXPECT_EQ(file.GetPosition(), static_cast<Int64>(6 + packed.size())) << n;
        EXPECT_EQ(progress, static_cast<int>((packed.size() + 65535) / 65536));
        char tail[16] = {};
        file.ReadBuffer(tail, 15);
        EXPECT_STREQ(tail, "TRAILER-TRAILER");
    }
}

TEST(LoggerZLib, DecompressionSeekRules)
{
    const TBytes data = Text(100000);
    TBytesStream file;
    file.WriteBuffer("xx", 2);
    const TBytes packed = Pack(data);
    file.WriteBuffer(packed.data(), static_cast<Integer>(packed.size()));
    file.SetPosition(2);
    TZDecompressionStream d(&file);

    EXPECT_EQ(d.Seek(40000, soCurrent), 40000);
    Byte b = 0;
    d.ReadBuffer(&b, 1);
    EXPECT_EQ(b, data[40000]);
    EXPECT_EQ(d.Seek(50000, soBeginning), 50000);
    EXPECT_EQ(d.Seek(10, soBeginning), 50000); // behind: nothing
    d.ReadBuffer(&b, 1);
    EXPECT_EQ(b, data[50000]);
    EXPECT_EQ(d.Seek(0, soEnd), 100000);
    // Rewind: the inflater starts again from where the stream began.
    EXPECT_EQ(d.Seek(0, soBeginning), 0);
    EXPECT_EQ(file.GetPosition(), 2);
    d.ReadBuffer(&b, 1);
    EXPECT_EQ(b, data[0]);
    // Running past the end stops there.
    EXPECT_EQ(d.Seek(500000, soCurrent), 100000);
}

TEST(LoggerZLib, CorruptInputRaisesZlibsMessage)
{
    TBytes bad = Pack(Text(1000));
    bad[5] ^= 0xFF;
    bad[6] ^= 0xFF;
    TBytesStream in(bad);
    TZDecompressionStream d(&in);
    TBytes back(1000);
    try {
        d.Read(back.data(), 1000);
        FAIL();
    } catch (const EZDecompressionError& e) {
        EXPECT_FALSE(e.GetMessage().empty());
    }
    // A stream that asks for a preset dictionary cannot go on.
    const TBytes needDict = {0x78, 0xBB, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00};
    TBytes out;
    Integer n = 0;
    try {
        DecompressBuffer(needDict.data(), 8, out, 0, n);
        FAIL();
    } catch (const EZDecompressionError& e) {
        EXPECT_EQ(e.GetMessage(), u"need dictionary");
    }
}

TEST(LoggerZLib, DecompressBufferGrowsAndStopsAtEstimate)
{
    const TBytes data = Text(50000);
    const TBytes packed = Pack(data);
    TBytes out;
    Integer n = -1;
    DecompressBuffer(packed.data(), static_cast<Integer>(packed.size()), out, 0, n);
    EXPECT_EQ(n, 50000);
    EXPECT_EQ(out, data);

    // An estimate is taken as the size wanted: output stops there, also
    // when it is exact and the end marker follows.
    for (Integer estimate : {100, 20000, 50000}) {
        DecompressBuffer(packed.data(), static_cast<Integer>(packed.size()), out, estimate, n);
        EXPECT_EQ(n, estimate);
        EXPECT_EQ(out, TBytes(data.begin(), data.begin() + estimate));
    }
    // Exact estimate with the checksum cut off: the data is there already.
    DecompressBuffer(packed.data(), static_cast<Integer>(packed.size()) - 4, out, 50000, n);
    EXPECT_EQ(n, 50000);

    // Truncated without an estimate, and empty input: zlib's buffer error.
    EXPECT_THROW(DecompressBuffer(packed.data(), 10, out, 0, n), EZDecompressionError);
    EXPECT_TRUE(out.empty());
    EXPECT_THROW(DecompressBuffer(packed.data(), 0, out, 0, n), EZDecompressionError);
}

TEST(LoggerZLib, Crc32ContinuesAcrossCalls)
{
    EXPECT_EQ(ZipCRC32(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(ZipCRC32(ZipCRC32(0, "1234", 4), "56789", 5), 0xCBF43926u);
    EXPECT_EQ(ZipCRC32(0, nullptr, 0), 0u);
}

TEST(LoggerZLib, RawDeflateInflatesWithPython)
{
    if (!HavePython()) GTEST_SKIP() << "python3 not found";
    const TBytes data = Text(123457);
    const TBytes packed = Pack(data, -15, zcMax);
    char name[] = "/tmp/kvx-zlibtest-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, packed.data(), packed.size()), static_cast<ssize_t>(packed.size()));
    close(fd);
    const std::string cmd = std::string("python3 -c \"import sys,zlib,hashlib;") +
                            "d=zlib.decompress(open(sys.argv[1],'rb').read(),-15);" +
                            "sys.exit(0 if len(d)==123457 and d[:4]==b'2026' else 1)\" " + name;
    int rc = std::system(cmd.c_str());
    unlink(name);
    EXPECT_EQ(rc, 0);
}
