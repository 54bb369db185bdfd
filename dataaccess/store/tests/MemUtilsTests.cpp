#include "store/MemUtils.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

// ---------------------------------------------------------------------------
// Memory and text buffers

TEST(MemUtilsBuffers, CopyFillSwap)
{
    Byte buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CopyBuffer(buf, buf + 2, 5);  // overlapping
    EXPECT_EQ(buf[2], 1);
    EXPECT_EQ(buf[6], 5);
    FillBuffer(buf, 3, 0xAB);
    EXPECT_EQ(buf[2], 0xAB);
    EXPECT_EQ(buf[3], 2);

    Int64 v = 0x0102030405060708;
    ByteSwapInt64(&v);
    EXPECT_EQ(v, 0x0807060504030201);

    char ansi[3] = {};
    CopyBufferAnsi("xyz", ansi, 2);
    EXPECT_EQ(ansi[1], 'y');
    Char wide[2] = {};
    CopyBufferWide(u"pq", wide, 2);  // two bytes: one character
    EXPECT_EQ(wide[0], u'p');
    EXPECT_EQ(wide[1], 0);

    TGUID a = CreateGUID();
    TGUID b = a;
    EXPECT_TRUE(SameGUID(a, b));
    b.D4[7] ^= 1;
    EXPECT_FALSE(SameGUID(a, b));

    int object = 5;
    void* handle = AllocGCHandle(&object, true);
    EXPECT_EQ(GetGCHandleTarget(handle), &object);
    EXPECT_EQ(GetAddrOfPinnedObject(handle), &object);
    FreeGCHandle(handle);
}

TEST(MemUtilsText, ZeroTerminatedWideText)
{
    Char dest[6];
    StrCopyLimitW(dest, u"abcde", 3);
    EXPECT_EQ(String(dest), u"abc");
    StrCopyLimitW(dest, u"ab", 3);
    EXPECT_EQ(String(dest), u"ab");
    EXPECT_EQ(StrLenW(u"hello"), 5);
    EXPECT_EQ(StrLenW(u""), 0);

    char a[4] = {'A', 'B', ' ', ' '};
    ClearTrailingBlanksA(a, 4);
    EXPECT_EQ(std::string(a, 4), std::string("AB\0\0", 4));
    char blanks[5] = {' ', ' ', ' ', ' ', 'X'};
    ClearTrailingBlanksA(blanks, 4);
    EXPECT_EQ(std::string(blanks, 5), std::string("\0\0\0\0X", 5));
    char terminated[] = "x y  ";
    ClearTrailingBlanksA(terminated, -1);
    EXPECT_STREQ(terminated, "x y");

    Char w[] = {u'a', u' ', 0, u' ', u'b', 0};
    ClearTrailingBlanksW(w, 4);  // stops at the a
    EXPECT_EQ(w[0], u'a');
    EXPECT_EQ(w[1], 0);
    EXPECT_EQ(w[4], u'b');
}

TEST(MemUtilsText, LocaleComparison)
{
    EXPECT_EQ(CompareStrW(u"abc", u"abc"), 0);
    EXPECT_EQ(CompareStrW(u"abc", u"abd"), -1);
    EXPECT_EQ(CompareStrW(u"b", u"a"), 1);
    EXPECT_NE(CompareStrW(u"abc", u"ABC"), 0);
    EXPECT_EQ(CompareTextW(u"abc", u"ABC"), 0);
    EXPECT_EQ(CompareStrCountW(u"abcX", u"abcY", 3), 0);
    EXPECT_EQ(CompareTextCountW(u"ABcX", u"abCY", 3), 0);
    EXPECT_EQ(CompareTextCountW(u"ABcX", u"abCY", 4), -1);
    // Never reads past a terminator inside the count.
    EXPECT_EQ(CompareStrCountW(u"ab", u"ab", 10), 0);
}

// ---------------------------------------------------------------------------
// Hexadecimal text

TEST(MemUtilsHex, BytesToHexAndBack)
{
    const Byte bytes[] = {0x0A, 0xFF};
    Char chars[4];
    BytesToHexChars(bytes, chars, 2);
    EXPECT_EQ(String(chars, 4), u"0AFF");
    char ansi[4];
    BytesToHexAnsi(bytes, ansi, 2);
    EXPECT_EQ(std::string(ansi, 4), "0AFF");

    struct Case {
        const char16_t* text;
        Integer count;
        Integer result;
        std::vector<Byte> bytes;
    };
    for (const Case& c : {Case{u"0aff", 2, 2, {0x0A, 0xFF}}, Case{u"0A:F", 2, 2, {0x0A, 0x0F}},
                          Case{u"0AZZ", 2, 2, {0x0A, 0x00}}, Case{u"0Ag1", 2, 1, {0x0A}},
                          Case{u"0A 1", 2, 1, {0x0A}}, Case{u"G1", 1, 1, {0x01}}, Case{u"1", 0, 0, {}}}) {
        Byte out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(HexCharsToBytes(c.text, out, c.count), c.result);
        EXPECT_EQ(std::vector<Byte>(out, out + c.result), c.bytes);
        // The 8-bit form reads the same text the same way.
        const String text(c.text);
        std::string narrow(text.begin(), text.end());
        Byte outA[4] = {};
        EXPECT_EQ(HexAnsiToBytes(narrow.data(), outA, c.count), c.result);
        EXPECT_EQ(std::vector<Byte>(outA, outA + c.result), c.bytes);
    }
    // A text that ends inside the count stops at its terminator without
    // reading the character after it (exact-size heap blocks, so a read
    // past the end is caught by the address checker).
    {
        const std::unique_ptr<Char[]> text(new Char[3]{u'0', u'A', 0});
        const std::unique_ptr<AnsiChar[]> narrow(new AnsiChar[3]{'0', 'A', 0});
        Byte out[2] = {};
        EXPECT_EQ(HexCharsToBytes(text.get(), out, 2), 1);
        EXPECT_EQ(HexAnsiToBytes(narrow.get(), out, 2), 1);
        EXPECT_EQ(out[0], 0x0A);
    }
    // Characters beyond 8 bits never alias a digit.
    const Char wide[] = {static_cast<Char>(0x0130), u'1'};
    Byte out[1];
    EXPECT_EQ(HexCharsToBytes(wide, out, 1), 0);
}

// ---------------------------------------------------------------------------
// Dates and times

TEST(MemUtilsDates, TimeStamps)
{
    EXPECT_DOUBLE_EQ(TimeStampToDateTimeChecked(TTimeStamp{43200000, 693594}), 0.5);
    EXPECT_DOUBLE_EQ(TimeStampToDateTimeChecked(TTimeStamp{21600000, 693593}), -1.25);
    EXPECT_DOUBLE_EQ(TimeStampToDateTimeChecked(TTimeStamp{0, 693596}), 2.0);
    try {
        TimeStampToDateTimeChecked(TTimeStamp{0, 0});
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.GetMessage(), u"'0.0' is not a valid timestamp");
    }
    EXPECT_THROW(TimeStampToDateTimeChecked(TTimeStamp{-1, 5}), EConvertError);
}

TEST(MemUtilsDates, Encoding)
{
    TDateTime d = 99;
    EXPECT_FALSE(TryEncodeDateValue(1900, 2, 29, d));
    EXPECT_EQ(d, 99);
    EXPECT_TRUE(TryEncodeDateValue(2000, 2, 29, d));
    EXPECT_EQ(d, 36585);
    EXPECT_TRUE(TryEncodeDateValue(1899, 12, 30, d));
    EXPECT_EQ(d, 0);
    EXPECT_TRUE(TryEncodeDateValue(1, 1, 1, d));
    EXPECT_EQ(d, -693593);
    EXPECT_FALSE(TryEncodeDateValue(0, 1, 1, d));
    EXPECT_FALSE(TryEncodeDateValue(10000, 1, 1, d));
    EXPECT_FALSE(TryEncodeDateValue(2001, 13, 1, d));
    EXPECT_FALSE(TryEncodeDateValue(2001, 4, 31, d));

    TDateTime t = 0;
    EXPECT_TRUE(TryEncodeTimeValue(6, 0, 0, 0, t));
    EXPECT_DOUBLE_EQ(t, 0.25);
    EXPECT_FALSE(TryEncodeTimeValue(24, 0, 0, 0, t));
    EXPECT_FALSE(TryEncodeTimeValue(0, 0, 0, 1000, t));

    TDateTime v = 0;
    EXPECT_TRUE(TryEncodeDateTimeValue(1899, 12, 29, 6, 0, 0, 0, v));
    EXPECT_DOUBLE_EQ(v, -1.25);
    EXPECT_DOUBLE_EQ(EncodeDateTimeChecked(1899, 12, 31, 18, 0, 0, 0), 1.75);
    try {
        EncodeDateTimeChecked(2001, 2, 29, 0, 0, 0, 0);
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.GetMessage(), u"Invalid argument to date encode");
    }
}

// ---------------------------------------------------------------------------
// Compression

namespace {

std::vector<Byte> SampleData(std::size_t n)
{
    std::vector<Byte> data(n);
    std::mt19937 rng(42);
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<Byte>(i % 7 == 0 ? rng() : 'a' + i % 5);
    return data;
}

} // namespace

TEST(MemUtilsZlib, HooksRoundTripWithZlibItself)
{
    CheckCompressorLinked();
    const std::vector<Byte> data = SampleData(100000);

    // The hook's output is plain zlib format.
    std::vector<Byte> packed(data.size() + 64);
    Integer packedLen = static_cast<Integer>(packed.size());
    EXPECT_EQ(CompressBuffer(packed.data(), packedLen, data.data(), static_cast<Integer>(data.size())),
              Z_STREAM_END);
    ASSERT_GT(packedLen, 2);
    ASSERT_LT(packedLen, static_cast<Integer>(data.size()));
    EXPECT_EQ(packed[0], 0x78);
    std::vector<Byte> inflated(data.size());
    uLongf inflatedLen = inflated.size();
    ASSERT_EQ(uncompress(inflated.data(), &inflatedLen, packed.data(), static_cast<uLong>(packedLen)), Z_OK);
    EXPECT_EQ(inflated, data);

    // And the hook reads what zlib writes.
    std::vector<Byte> z(compressBound(data.size()));
    uLongf zLen = z.size();
    ASSERT_EQ(compress2(z.data(), &zLen, data.data(), data.size(), 9), Z_OK);
    std::vector<Byte> back(data.size());
    Integer backLen = static_cast<Integer>(back.size());
    EXPECT_EQ(UncompressBuffer(back.data(), backLen, z.data(), static_cast<Integer>(zLen)), Z_STREAM_END);
    EXPECT_EQ(back, data);
    EXPECT_EQ(backLen, static_cast<Integer>(data.size()));

    // Empty input still makes a valid stream.
    Byte tiny[16];
    Integer tinyLen = sizeof tiny;
    const Byte nothing[1] = {};
    ZlibCompress(tiny, tinyLen, nothing, 0);
    Byte none[1];
    Integer emptyLen = 0;
    EXPECT_EQ(ZlibUncompress(none, emptyLen, tiny, tinyLen), Z_STREAM_END);
}

TEST(MemUtilsZlib, TooSmallBuffersAndBadData)
{
    const std::vector<Byte> data = SampleData(5000);
    for (Integer size : {0, 1, 10, 100}) {
        std::vector<Byte> dest(static_cast<std::size_t>(size) + 1);
        Integer len = size;
        try {
            ZlibCompress(dest.data(), len, data.data(), static_cast<Integer>(data.size()));
            ADD_FAILURE() << size;
        } catch (const EZLibError& e) {
            EXPECT_EQ(e.GetMessage(), u"ZLib error: target buffer may be too small") << size;
        }
    }

    std::vector<Byte> packed(data.size() + 64);
    Integer packedLen = static_cast<Integer>(packed.size());
    ZlibCompress(packed.data(), packedLen, data.data(), static_cast<Integer>(data.size()));
    std::vector<Byte> out(data.size());
    Integer shortLen = static_cast<Integer>(data.size() - 1);
    EXPECT_THROW(ZlibUncompress(out.data(), shortLen, packed.data(), packedLen), EZLibError);

    // Corrupt data is a decompression error.
    std::vector<Byte> garbage(64, 0x5A);
    Integer outLen = static_cast<Integer>(out.size());
    try {
        ZlibUncompress(out.data(), outLen, garbage.data(), static_cast<Integer>(garbage.size()));
        FAIL();
    } catch (const EZDecompressionError& e) {
        EXPECT_EQ(e.GetMessage(), u"Error");
    }
    Integer negative = -1;
    EXPECT_THROW(ZlibCompress(out.data(), negative, data.data(), 10), EZCompressionError);
}

// The decompressor reports what it really produced: more room than the
// stream fills gives the true size back, and a stream cut anywhere (even a
// single byte short, inside the checksum) never passes as complete.
TEST(MemUtilsZlib, UncompressReportsRealSizeAndCatchesTruncation)
{
    const std::vector<Byte> data = SampleData(3000);
    std::vector<Byte> packed(data.size() + 64);
    Integer packedLen = static_cast<Integer>(packed.size());
    ZlibCompress(packed.data(), packedLen, data.data(), static_cast<Integer>(data.size()));

    std::vector<Byte> out(data.size() * 2, 0xEE);
    Integer outLen = static_cast<Integer>(out.size());
    EXPECT_EQ(UncompressBuffer(out.data(), outLen, packed.data(), packedLen), Z_STREAM_END);
    EXPECT_EQ(outLen, static_cast<Integer>(data.size()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    EXPECT_EQ(out[data.size()], 0xEE);

    for (Integer cut : {packedLen - 1, packedLen - 4, packedLen / 2, Integer{2}, Integer{0}}) {
        Integer len = static_cast<Integer>(out.size());
        EXPECT_THROW(ZlibUncompress(out.data(), len, packed.data(), cut), EZLibError) << cut;
        EXPECT_EQ(len, static_cast<Integer>(out.size())) << cut;
    }
}

TEST(MemUtilsZlib, MissingHooksAreReported)
{
    const std::vector<Byte> data = SampleData(100);
    std::vector<Byte> out(200);
    Integer outLen = static_cast<Integer>(out.size());
    const TCompressProc saved = GetCompressProc();
    SetCompressProc(nullptr);
    try {
        CheckCompressorLinked();
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.GetMessage(), u"Compressor function is not linked");
    }
    // Calling through a missing hook is the same error, not a crash.
    EXPECT_THROW(CompressBuffer(out.data(), outLen, data.data(), 100), Exception);
    SetCompressProc(saved);
    const TCompressProc savedUn = GetUncompressProc();
    SetUncompressProc(nullptr);
    try {
        CheckCompressorLinked();
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.GetMessage(), u"Uncompressor function is not linked");
    }
    EXPECT_THROW(UncompressBuffer(out.data(), outLen, data.data(), 100), Exception);
    SetUncompressProc(savedUn);
    EXPECT_EQ(GetUncompressProc(), &ZlibUncompress);
}

TEST(MemUtilsState, NotWindows9xAndNoWaitHooks)
{
    EXPECT_FALSE(IsWin9x);
    StartWait();
    StopWait();
    EXPECT_EQ(GetApplicationName(), u"");
    int calls = 0;
    SetStartWaitProc([&] { ++calls; });
    SetGetApplicationNameProc([] { return String(u"Importer"); });
    StartWait();
    StopWait();
    EXPECT_EQ(GetApplicationName(), u"Importer");
    SetStartWaitProc(nullptr);
    SetGetApplicationNameProc(nullptr);
    StartWait();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(GetApplicationName(), u"");
}

namespace {

class TCounted : public TObject {
public:
    explicit TCounted(int& alive) : alive_(alive) { ++alive_; }
    ~TCounted() override { --alive_; }

private:
    int& alive_;
};

} // namespace

TEST(DAObjectList, DeleteFreesExtractDoesNot)
{
    int alive = 0;
    TCounted* kept = nullptr;
    {
        TDAObjectList list;
        list.Add(new TCounted(alive));
        kept = new TCounted(alive);
        list.Add(kept);
        list.Add(new TCounted(alive));
        list.Add(new TCounted(alive));
        EXPECT_EQ(alive, 4);
        list.Delete(0);
        EXPECT_EQ(alive, 3);
        EXPECT_EQ(list.Extract(kept), kept);
        EXPECT_EQ(alive, 3);
        EXPECT_EQ(list.GetCount(), 2);
        list.Clear();
        EXPECT_EQ(alive, 1);
        list.Add(new TCounted(alive));
    }
    EXPECT_EQ(alive, 1);
    delete kept;
    EXPECT_EQ(alive, 0);
}

// ---------------------------------------------------------------------------
// Variants

TEST(MemUtilsVariants, VarEqualRules)
{
    EXPECT_TRUE(VarEqual(Null(), Null()));
    EXPECT_FALSE(VarEqual(Null(), Variant(String())));
    EXPECT_FALSE(VarEqual(Variant(String()), Null()));
    EXPECT_TRUE(VarEqual(Variant(String()), Variant(AnsiString())));
    EXPECT_FALSE(VarEqual(Variant(String()), Variant(0)));
    EXPECT_FALSE(VarEqual(Variant(0), Variant(String())));
    EXPECT_FALSE(VarEqual(Unassigned(), Variant(String())));
    EXPECT_TRUE(VarEqual(Variant::FromOleStr(u"abc"), Variant(AnsiString("abc"))));
    EXPECT_FALSE(VarEqual(Variant::FromOleStr(u"abc"), Variant(AnsiString("ABC"))));
    EXPECT_TRUE(VarEqual(Variant(1), Variant(1.0)));
    EXPECT_FALSE(VarEqual(Variant(1), Variant(2)));

    const Variant bytes(TBytes{1, 2, 3});
    EXPECT_TRUE(VarEqual(bytes, Variant(TBytes{1, 2, 3})));
    EXPECT_FALSE(VarEqual(bytes, Variant(TBytes{1, 2})));
    EXPECT_FALSE(VarEqual(bytes, Variant(TBytes{1, 2, 4})));
    EXPECT_TRUE(VarEqual(Variant(TBytes{}), Variant(TBytes{})));
    EXPECT_FALSE(VarEqual(Variant(TBytes{}), bytes));
    // A byte array against a value that is no array is simply unequal.
    EXPECT_FALSE(VarEqual(bytes, Variant(5)));
    EXPECT_FALSE(VarEqual(Variant(u"x"), bytes));
}

TEST(MemUtilsVariants, CopiesThroughAddresses)
{
    Variant slot;
    VariantToPtr(&slot, Variant(u"held"));
    Variant out;
    PtrToVariant(&slot, out);
    EXPECT_EQ(out.AsString(), u"held");
    SetOleVariantEmpty(out);
    EXPECT_TRUE(out.IsEmpty());
    EXPECT_EQ(slot.AsString(), u"held");
}
