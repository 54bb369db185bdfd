// Converters from byte strings, blobs, memos and GUID text: a fixed-size
// value is its bytes (exactly its size, or a status), texts are the bytes
// taken as characters, and byte strings copy with their length rules.
#include "ConverterTestSupport.h"

#include "rtl/CodePages.h"

#include <array>

using namespace convtest;

namespace {

using TDC = TDataConverters;

constexpr Integer Day2001_01_01 = DateDelta + 36892;

// A VarBytes value: its 16-bit length, then the bytes.
std::vector<Byte> Var(std::initializer_list<Byte> bytes)
{
    std::vector<Byte> v(2 + bytes.size());
    WriteValue<SmallInt>(v.data(), static_cast<SmallInt>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), v.begin() + 2);
    return v;
}

} // namespace

TEST(BinaryConverters, FixedSizeValuesNeedExactlyTheirSize)
{
    const Byte four[4] = {1, 2, 3, 4};
    Integer i = -1;
    EXPECT_EQ(TDC::BytesToInt32(nullptr, four, 4, 0, &i, 0, 0, false), csSuccess);
    EXPECT_EQ(i, 0x04030201);
    // Three bytes: refused untouched, or under the flag copied with the
    // fourth byte zeroed (no byte of the old value survives).
    i = -1;
    EXPECT_EQ(TDC::BytesToInt32(nullptr, four, 3, 0, &i, 0, 0, false), csInvalidBinaryValue);
    EXPECT_EQ(i, -1);
    EXPECT_EQ(TDC::BytesToInt32(nullptr, four, 3, 0, &i, 0, 0, true), csInvalidBinaryValue);
    EXPECT_EQ(i, 0x030201);

    const auto var = Var({1, 2, 3, 4, 5});
    i = -1;
    EXPECT_EQ(TDC::VarBytesToInt32(nullptr, var.data(), 0, 0, &i, 0, 0, false), csInvalidBinaryValue);
    EXPECT_EQ(i, -1);
    EXPECT_EQ(TDC::VarBytesToInt32(nullptr, var.data(), 0, 0, &i, 0, 0, true), csInvalidBinaryValue);
    EXPECT_EQ(i, 0x04030201);

    // An empty blob reads as zero; a blob of the wrong size is refused.
    BlobCell empty;
    double f = 7;
    EXPECT_EQ(TDC::BlobToFloat(nullptr, &empty.cell, 0, 0, &f, 0, 0, false), csSuccess);
    EXPECT_EQ(f, 0.0);
    const Byte nine[9] = {};
    BlobCell long_blob(nine, 9);
    f = 7;
    EXPECT_EQ(TDC::BlobToFloat(nullptr, &long_blob.cell, 0, 0, &f, 0, 0, false), csInvalidBlobValue);
    EXPECT_EQ(f, 7.0);

    // A nil ExtVarBytes cell is an empty value.
    void* cell = nullptr;
    i = -1;
    EXPECT_EQ(TDC::ExtVarBytesToInt32(nullptr, &cell, 0, 0, &i, 0, 0, false), csInvalidBinaryValue);
    EXPECT_EQ(i, -1);
    TStringHeap heap;
    EXPECT_EQ(TDC::Int32ToExtVarBytes(&heap, four, 4, 0, &cell, 4, 0, false), csSuccess);
    EXPECT_EQ(TDC::ExtVarBytesToInt32(&heap, &cell, 0, 0, &i, 0, 0, false), csSuccess);
    EXPECT_EQ(i, 0x04030201);
    heap.DisposeBuf(cell);

    Byte ext[10];
    WriteExtended(2.5L, ext);
    BlobCell ext_blob(ext, 10);
    Byte out[10] = {};
    EXPECT_EQ(TDC::BlobToExtended(nullptr, &ext_blob.cell, 0, 0, out, 0, 0, false), csSuccess);
    EXPECT_EQ(ReadExtended(out), 2.5L);
}

TEST(BinaryConverters, BoolDateAndStampDestinationsTestTheValue)
{
    // Bool: a wrong size still stores false without the flag.
    const Byte one[1] = {1};
    Word b = 0xFFFF;
    EXPECT_EQ(TDC::BytesToBool(nullptr, one, 1, 0, &b, 0, 0, false), csInvalidBinaryValue);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(TDC::BytesToBool(nullptr, one, 1, 0, &b, 0, 0, true), csInvalidBinaryValue);
    EXPECT_EQ(b, 0xFFFF);
    const Byte pattern[2] = {0, 0x80};
    EXPECT_EQ(TDC::BytesToBool(nullptr, pattern, 2, 0, &b, 0, 0, false), csSuccess);
    EXPECT_EQ(b, 0xFFFF);

    // A negative day is no date: refused untouched, the zero point under the flag.
    const Integer negative = -4;
    Integer d = Day2001_01_01;
    EXPECT_EQ(TDC::BytesToDate(nullptr, &negative, 4, 0, &d, 0, 0, false), csInvalidDateTimeValue);
    EXPECT_EQ(d, Day2001_01_01);
    EXPECT_EQ(TDC::BytesToDate(nullptr, &negative, 4, 0, &d, 0, 0, true), csInvalidDateTimeValue);
    EXPECT_EQ(d, DateDelta);
    EXPECT_EQ(TDC::BytesToTime(nullptr, &negative, 4, 0, &d, 0, 0, true), csInvalidDateTimeValue);
    EXPECT_EQ(d, 0);

    const double before = 1.0, negativeMSecs = -1.0;
    double dt = before;
    EXPECT_EQ(TDC::BytesToDateTime(nullptr, &negativeMSecs, 8, 0, &dt, 0, 0, false), csInvalidDateTimeValue);
    EXPECT_EQ(dt, before);
    EXPECT_EQ(TDC::BytesToDateTime(nullptr, &negativeMSecs, 4, 0, &dt, 0, 0, true), csInvalidBinaryValue);
    EXPECT_EQ(dt, static_cast<double>(DateDelta) * MSecsPerDay);

    const TSQLTimeStamp month13{2001, 13, 1, 0, 0, 0, 0};
    const TSQLTimeStamp zero{1899, 12, 30, 0, 0, 0, 0};
    TSQLTimeStamp ts{2001, 1, 1, 0, 0, 0, 0};
    const TSQLTimeStamp kept = ts;
    EXPECT_EQ(TDC::BytesToSQLTimeStamp(nullptr, &month13, 16, 0, &ts, 0, 0, false), csInvalidSQLTimeStampValue);
    EXPECT_EQ(BytesOf(ts), BytesOf(kept));
    EXPECT_EQ(TDC::BytesToSQLTimeStamp(nullptr, &month13, 16, 0, &ts, 0, 0, true), csInvalidSQLTimeStampValue);
    EXPECT_EQ(BytesOf(ts), BytesOf(zero));
    BlobCell stamp_blob(&kept, 16);
    EXPECT_EQ(TDC::BlobToSQLTimeStamp(nullptr, &stamp_blob.cell, 0, 0, &ts, 0, 0, false), csSuccess);
    EXPECT_EQ(BytesOf(ts), BytesOf(kept));
}

TEST(BinaryConverters, TextDestinations)
{
    TStringHeap heap;
    const Byte ab00[4] = {0x41, 0x42, 0, 0};
    char a[8];
    EXPECT_EQ(TDC::BytesToAStr(&heap, ab00, 4, 0, a, 7, 0, false), csSuccess);
    EXPECT_STREQ(a, "AB");
    // VarBytes keep their zeros; the writer stops at the first.
    const auto var = Var({0x41, 0, 0x42});
    EXPECT_EQ(TDC::VarBytesToAStr(&heap, var.data(), 0, 0, a, 7, 0, false), csSuccess);
    EXPECT_STREQ(a, "A");
    Char w[8];
    const Byte wide[5] = {'h', 0, 'i', 0, 'x'};
    EXPECT_EQ(TDC::BytesToWStr(&heap, wide, 5, 0, w, 7, 0, false), csSuccess);
    EXPECT_EQ(String(w), u"hi");

    // Memo text is cut only under the flag.
    BlobCell memo;
    memo.blob->SetAsAnsiString("abcdef");
    std::memcpy(a, "zzzzzzz", 8);
    EXPECT_EQ(TDC::MemoToAStr(&heap, &memo.cell, 0, 0, a, 4, 0, false), csStringTruncated);
    EXPECT_STREQ(a, "zzzzzzz");
    EXPECT_EQ(TDC::MemoToAStr(&heap, &memo.cell, 0, 0, a, 4, 0, true), csStringTruncated);
    EXPECT_STREQ(a, "abcd");
    BlobCell wideMemo(true);
    wideMemo.blob->SetAsWideString(u"\u20AC1");
    void* cell = nullptr;
    EXPECT_EQ(TDC::WideMemoToExtWStr(&heap, &wideMemo.cell, 0, 0, &cell, 10, 0, false), csSuccess);
    EXPECT_EQ(String(static_cast<const Char*>(cell)), u"\u20AC1");
    heap.DisposeBuf(cell);

    const char guid[] = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
    EXPECT_EQ(TDC::GuidToWStr(&heap, guid, -1, 0, w, 5, 0, true), csStringTruncated);
    EXPECT_EQ(String(w), u"{0A1B");
    char g[40];
    EXPECT_EQ(TDC::GuidToAStr(&heap, guid, -1, 0, g, 38, 0, false), csSuccess);
    EXPECT_STREQ(g, guid);
}

TEST(BinaryConverters, ByteStringAndBlobDestinations)
{
    TStringHeap heap;
    const Byte ab00[4] = {0x41, 0x42, 0, 0};
    Byte var[8] = {};
    EXPECT_EQ(TDC::BytesToVarBytes(&heap, ab00, 4, 0, var, 2, 0, false), csBinaryTruncated);
    EXPECT_EQ(ReadValue<SmallInt>(var), 0);
    EXPECT_EQ(TDC::BytesToVarBytes(&heap, ab00, 4, 0, var, 2, 0, true), csBinaryTruncated);
    EXPECT_EQ(ReadValue<SmallInt>(var), 2);
    EXPECT_EQ(var[2], 0x41);
    EXPECT_EQ(var[3], 0x42);

    std::array<Byte, 6> bytes;
    bytes.fill(0xEE);
    EXPECT_EQ(TDC::VarBytesToBytes(&heap, var, 0, 0, bytes.data(), 6, 0, false), csSuccess);
    EXPECT_EQ(bytes, (std::array<Byte, 6>{0x41, 0x42, 0, 0, 0, 0}));

    void* cell = nullptr;
    EXPECT_EQ(TDC::VarBytesToExtVarBytes(&heap, var, 0, 0, &cell, 10, 0, false), csSuccess);
    BlobCell blob;
    EXPECT_EQ(TDC::ExtVarBytesToBlob(&heap, &cell, 0, 0, &blob.cell, 1, 0, false), csBinaryTruncated);
    EXPECT_EQ(blob.blob->GetSize(), 0u);
    EXPECT_EQ(TDC::ExtVarBytesToBlob(&heap, &cell, 0, 0, &blob.cell, 0, 0, false), csSuccess);
    EXPECT_EQ(blob.Bytes(), (TBytes{0x41, 0x42}));
    heap.DisposeBuf(cell);

    cell = nullptr;
    EXPECT_EQ(TDC::BlobToExtVarBytes(&heap, &blob.cell, 0, 0, &cell, 1, 0, false), csBinaryTruncated);
    EXPECT_EQ(cell, nullptr);
    EXPECT_EQ(TDC::BlobToExtVarBytes(&heap, &blob.cell, 0, 0, &cell, 2, 0, false), csSuccess);
    EXPECT_EQ(ReadValue<SmallInt>(cell), 2);
    heap.DisposeBuf(cell);
    bytes.fill(0xEE);
    EXPECT_EQ(TDC::BlobToBytes(&heap, &blob.cell, 0, 0, bytes.data(), 3, 0, false), csSuccess);
    EXPECT_EQ(bytes, (std::array<Byte, 6>{0x41, 0x42, 0, 0xEE, 0xEE, 0xEE}));
}
