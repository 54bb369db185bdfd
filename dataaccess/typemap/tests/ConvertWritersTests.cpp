// The converter contract at the destination writers: what fits is written,
// what does not answers its status and, without the ignore-errors flag,
// leaves the destination (and a heap cell's old string) untouched.
#include "typemap/CRDataTypeMap.h"

#include "rtl/Format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

// A blob in a cell, as a record holds it.
struct WriterBlobCell {
    TBlob* blob;
    void* cell;
    explicit WriterBlobCell(bool unicode = false) : blob(new TBlob(unicode)), cell(blob->GetGCHandle()) {}
    ~WriterBlobCell() { blob->Free(); }
    WriterBlobCell(const WriterBlobCell&) = delete;
    WriterBlobCell& operator=(const WriterBlobCell&) = delete;
};

TBytes HeapVarBytes(void* cell)
{
    const Byte* buf = static_cast<const Byte*>(cell);
    const SmallInt n = ReadValue<SmallInt>(buf);
    return TBytes(buf + 2, buf + 2 + n);
}

} // namespace

TEST(ConvertStatusMessages, TableAndFormatting)
{
    EXPECT_TRUE(ConvertStatusMessages[csSuccess].empty());
    EXPECT_EQ(Format(ConvertStatusMessages[csStringTruncated], {u"abc"}), u"String value is too long: abc");
    EXPECT_EQ(Format(ConvertStatusMessages[csInvalidValueScale], {u"1.23"}), u"1.23 has invalid scale");
    for (int i = 1; i < ConvertStatusCount; ++i)
        EXPECT_NE(ConvertStatusMessages[i].find(u"%s"), std::u16string_view::npos) << i;
}

TEST(TextWriters, InlineFitCutAndRefusal)
{
    char dest[8];
    std::memset(dest, 'x', sizeof dest);
    EXPECT_EQ(TDataConverters::InternalWritePAChar("abcdef", 6, dest, 4, false), csStringTruncated);
    EXPECT_EQ(std::string(dest, 8), "xxxxxxxx");
    EXPECT_EQ(TDataConverters::InternalWritePAChar("abcdef", 6, dest, 4, true), csStringTruncated);
    EXPECT_EQ(std::string(dest, 6), std::string("abcd\0x", 6));

    // Exactly DestLen characters fill DestLen + 1 positions.
    std::memset(dest, 'x', sizeof dest);
    EXPECT_EQ(TDataConverters::InternalWriteAStr("abcd", dest, 4, false), csSuccess);
    EXPECT_EQ(std::string(dest, 6), std::string("abcd\0x", 6));

    // An embedded zero ends the text whatever SourceLen or the string's size say.
    EXPECT_EQ(TDataConverters::InternalWriteAStr(AnsiString("ab\0cdef", 7), dest, 4, false), csSuccess);
    EXPECT_STREQ(dest, "ab");
    EXPECT_EQ(TDataConverters::InternalWritePAChar(nullptr, -1, dest, 0, false), csSuccess);
    EXPECT_EQ(dest[0], 0);

    Char wide[6];
    std::fill(std::begin(wide), std::end(wide), u'x');
    EXPECT_EQ(TDataConverters::InternalWriteWStr(u"abcdef", wide, 4, false), csStringTruncated);
    EXPECT_EQ(wide[0], u'x');
    EXPECT_EQ(TDataConverters::InternalWriteWStr(u"abcdef", wide, 4, true), csStringTruncated);
    EXPECT_EQ(String(wide, 5), String(u"abcd\0", 5));
    EXPECT_EQ(wide[5], u'x');
}

TEST(TextWriters, HeapCellKeepsOldStringWhenRefused)
{
    TStringHeap heap;
    void* cell = nullptr;
    ASSERT_EQ(TDataConverters::InternalWriteExtWStr(&heap, u"old", &cell, 10, false), csSuccess);
    void* old = cell;
    EXPECT_EQ(String(static_cast<const Char*>(cell)), u"old");

    EXPECT_EQ(TDataConverters::InternalWriteExtPWChar(&heap, u"much too long", -1, &cell, 5, false),
              csStringTruncated);
    EXPECT_EQ(cell, old);
    EXPECT_EQ(TStringHeap::BufMarker(old), TStringHeap::UsedMarker);
    EXPECT_EQ(String(static_cast<const Char*>(cell)), u"old");

    EXPECT_EQ(TDataConverters::InternalWriteExtPWChar(&heap, u"much too long", -1, &cell, 5, true),
              csStringTruncated);
    EXPECT_EQ(String(static_cast<const Char*>(cell)), u"much ");
    EXPECT_EQ(TStringHeap::BufMarker(old), TStringHeap::FreeMarker);

    // Writing a cell's own string back into it must not read freed memory.
    EXPECT_EQ(TDataConverters::InternalWriteExtPWChar(&heap, static_cast<const Char*>(cell), -1, &cell, 5, false),
              csSuccess);
    EXPECT_EQ(String(static_cast<const Char*>(cell)), u"much ");

    void* acell = nullptr;
    EXPECT_EQ(TDataConverters::InternalWriteExtAStr(&heap, "abc", &acell, 3, false), csSuccess);
    EXPECT_STREQ(static_cast<const char*>(acell), "abc");
    heap.DisposeBuf(acell);
    heap.DisposeBuf(cell);
}

TEST(ByteWriters, FillCutAndRefuse)
{
    const Byte src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::array<Byte, 6> dest;
    dest.fill(0xEE);
    EXPECT_EQ(TDataConverters::InternalCopyToBytes(src, 3, dest.data(), 6, false), csSuccess);
    EXPECT_EQ(dest, (std::array<Byte, 6>{1, 2, 3, 0, 0, 0}));
    dest.fill(0xEE);
    EXPECT_EQ(TDataConverters::InternalCopyToBytes(src, 8, dest.data(), 6, false), csBinaryTruncated);
    EXPECT_EQ(dest[0], 0xEE);
    EXPECT_EQ(TDataConverters::InternalCopyToBytes(src, 8, dest.data(), 6, true), csBinaryTruncated);
    EXPECT_EQ(dest, (std::array<Byte, 6>{1, 2, 3, 4, 5, 6}));

    Byte var[10] = {};
    EXPECT_EQ(TDataConverters::InternalCopyToVarBytes(src, 8, var, 6, false), csBinaryTruncated);
    EXPECT_EQ(ReadValue<SmallInt>(var), 0);
    EXPECT_EQ(TDataConverters::InternalCopyToVarBytes(src, 8, var, 6, true), csBinaryTruncated);
    EXPECT_EQ(ReadValue<SmallInt>(var), 6);
    EXPECT_EQ(var[7], 6);

    TStringHeap heap;
    void* cell = nullptr;
    EXPECT_EQ(TDataConverters::InternalCopyToExtVarBytes(&heap, src, 3, &cell, 6, false), csSuccess);
    EXPECT_EQ(HeapVarBytes(cell), (TBytes{1, 2, 3}));
    void* old = cell;
    EXPECT_EQ(TDataConverters::InternalCopyToExtVarBytes(&heap, src, 8, &cell, 6, false), csBinaryTruncated);
    EXPECT_EQ(cell, old);
    EXPECT_EQ(TDataConverters::InternalCopyToExtVarBytes(&heap, src, 8, &cell, 6, true), csBinaryTruncated);
    EXPECT_EQ(HeapVarBytes(cell), (TBytes{1, 2, 3, 4, 5, 6}));
    heap.DisposeBuf(cell);
}

// A fixed-size value filled from bytes of another size: refused, or under
// the flag cut, with no byte of the old value left behind.
TEST(ByteWriters, ExactCopiesZeroWhatTheyCannotFill)
{
    const Byte src[5] = {1, 2, 3, 4, 5};
    Byte dest[4] = {9, 9, 9, 9};
    EXPECT_EQ(TDataConverters::InternalExactCopyFromBytes(src, 3, dest, 4, false), csInvalidBinaryValue);
    EXPECT_EQ(dest[0], 9);
    EXPECT_EQ(TDataConverters::InternalExactCopyFromBytes(src, 3, dest, 4, true), csInvalidBinaryValue);
    EXPECT_EQ(std::memcmp(dest, "\x01\x02\x03\x00", 4), 0);
    EXPECT_EQ(TDataConverters::InternalExactCopyFromBytes(src, 5, dest, 4, true), csInvalidBinaryValue);
    EXPECT_EQ(std::memcmp(dest, "\x01\x02\x03\x04", 4), 0);

    Byte var[8] = {2, 0, 7, 8};
    std::memset(dest, 9, 4);
    EXPECT_EQ(TDataConverters::InternalExactCopyFromVarBytes(var, dest, 4, true), csInvalidBinaryValue);
    EXPECT_EQ(std::memcmp(dest, "\x07\x08\x00\x00", 4), 0);
    var[0] = 4;
    EXPECT_EQ(TDataConverters::InternalExactCopyFromVarBytes(var, dest, 4, false), csSuccess);
}

TEST(BlobWriters, CopyIntoBlobAndTextLimits)
{
    WriterBlobCell b;
    const Byte src[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(TDataConverters::InternalCopyToBlob(src, 6, &b.cell, 0, false), csSuccess);
    EXPECT_EQ(b.blob->GetAsBytes(), (TBytes{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(b.blob->GetRollbackEnabled());
    EXPECT_EQ(TDataConverters::InternalCopyToBlob(src, 6, &b.cell, 6, false), csSuccess);
    EXPECT_EQ(TDataConverters::InternalCopyToBlob(src, 3, &b.cell, 2, false), csBinaryTruncated);
    EXPECT_EQ(b.blob->GetSize(), 6u);
    EXPECT_EQ(TDataConverters::InternalCopyToBlob(src, 3, &b.cell, 2, true), csBinaryTruncated);
    EXPECT_EQ(b.blob->GetAsBytes(), (TBytes{1, 2}));

    AnsiString text = "abcdef";
    EXPECT_EQ(TDataConverters::InternalAStrToBlob(text, &b.cell, 3, false), csStringTruncated);
    EXPECT_EQ(text, "abcdef");
    EXPECT_EQ(b.blob->GetSize(), 2u);
    EXPECT_EQ(TDataConverters::InternalAStrToBlob(text, &b.cell, 3, true), csStringTruncated);
    EXPECT_EQ(text, "abc");
    EXPECT_EQ(b.blob->GetAsAnsiString(), "abc");

    WriterBlobCell w(true);
    String wide = u"\u00e9t\u00e9";
    EXPECT_EQ(TDataConverters::InternalWStrToBlob(wide, &w.cell, 0, false), csSuccess);
    EXPECT_EQ(w.blob->GetSize(), 6u);
    AnsiString astr;
    TDataConverters::InternalWideMemoToAStr(&w.cell, astr);
    EXPECT_EQ(astr, "\xe9t\xe9");
    String wstr;
    TDataConverters::InternalMemoToWStr(&w.cell, wstr);
    EXPECT_EQ(wstr, u"\u00e9t\u00e9");
}

TEST(BlobReaders, FixedSizeAndByteDestinations)
{
    WriterBlobCell b;
    Byte dest[4] = {9, 9, 9, 9};
    EXPECT_EQ(TDataConverters::InternalExactCopyFromBlob(&b.cell, dest, 4, false), csSuccess); // empty blob
    EXPECT_EQ(std::memcmp(dest, "\0\0\0\0", 4), 0);

    b.blob->SetAsBytes({1, 2, 3, 4, 5});
    std::memset(dest, 9, 4);
    EXPECT_EQ(TDataConverters::InternalExactCopyFromBlob(&b.cell, dest, 4, false), csInvalidBlobValue);
    EXPECT_EQ(dest[0], 9);
    EXPECT_EQ(TDataConverters::InternalExactCopyFromBlob(&b.cell, dest, 4, true), csInvalidBlobValue);
    EXPECT_EQ(std::memcmp(dest, "\x01\x02\x03\x04", 4), 0);

    b.blob->SetAsBytes({1, 2});
    std::memset(dest, 9, 4);
    EXPECT_EQ(TDataConverters::InternalExactCopyFromBlob(&b.cell, dest, 4, true), csInvalidBlobValue);
    EXPECT_EQ(std::memcmp(dest, "\x01\x02\x00\x00", 4), 0);

    std::memset(dest, 9, 4);
    EXPECT_EQ(TDataConverters::InternalCopyFromBlobToBytes(&b.cell, dest, 4, false), csSuccess);
    EXPECT_EQ(std::memcmp(dest, "\x01\x02\x00\x00", 4), 0);
    b.blob->SetAsBytes({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(TDataConverters::InternalCopyFromBlobToBytes(&b.cell, dest, 4, false), csBinaryTruncated);
    EXPECT_EQ(std::memcmp(dest, "\x01\x02\x00\x00", 4), 0);

    Byte var[8] = {};
    EXPECT_EQ(TDataConverters::InternalCopyFromBlobToVarBytes(&b.cell, var, 4, true), csBinaryTruncated);
    EXPECT_EQ(ReadValue<SmallInt>(var), 4);
    EXPECT_EQ(var[5], 4);

    TStringHeap heap;
    void* cell = nullptr;
    EXPECT_EQ(TDataConverters::InternalCopyFromBlobToExtVarBytes(&heap, &b.cell, &cell, 10, false), csSuccess);
    EXPECT_EQ(HeapVarBytes(cell), (TBytes{1, 2, 3, 4, 5, 6}));
    heap.DisposeBuf(cell);
}

TEST(StringReaders, BytesAndVarBytes)
{
    AnsiString a;
    TDataConverters::InternalBytesToAStr("\x41\x42\0\0", 4, a);
    EXPECT_EQ(a, "AB");
    TDataConverters::InternalBytesToAStr("\0\0", 2, a);
    EXPECT_EQ(a, "");

    const Byte wideBytes[5] = {'A', 0, 'B', 0, 'C'};
    String w;
    TDataConverters::InternalBytesToWStr(wideBytes, 5, w);
    EXPECT_EQ(w, u"AB");
    const Byte trailing[6] = {'A', 0, 0, 0, 0, 0};
    TDataConverters::InternalBytesToWStr(trailing, 6, w);
    EXPECT_EQ(w, u"A");

    const Byte var[7] = {5, 0, 'A', 0, 'B', 0, 0};
    TDataConverters::InternalVarBytesToAStr(var, a);
    EXPECT_EQ(a, AnsiString("A\0B\0\0", 5)); // trailing zeros remain
    TDataConverters::InternalVarBytesToWStr(var, w);
    EXPECT_EQ(w, u"AB");
}
