#include "store/MemData.h"

#include "MemDataFixture.h"

#include "rtl/DateUtils.h"
#include "rtl/SqlTimeStamp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace {

template <class E, class F>
void VariantExpectMessage(F&& Fn, const String& Message)
{
    try {
        Fn();
        ADD_FAILURE() << "no exception";
    }
    catch (const E& e) {
        EXPECT_EQ(e.GetMessage(), Message);
    }
}

// ---------------------------------------------------------------------------
// Variant round trips through each record form

struct RoundTrip {
    Word Type;
    Integer Length;
    Word Scale;
    Variant In;
    TVarType OutType;
    String OutText;
};

TEST(MemDataVariant, RoundTrips)
{
    TSQLTimeStamp ts{2021, 6, 7, 8, 9, 10, 11};
    const RoundTrip cases[] = {
        {dtAStr, 5, 0, Variant(String(u"hello!")), varString, u"hello"},
        {dtInt8, 0, 0, Variant(-5), varShortInt, u"-5"},
        {dtUInt8, 0, 0, Variant(200), varByte, u"200"},
        {dtInt16, 0, 0, Variant(-300), varSmallint, u"-300"},
        {dtUInt16, 0, 0, Variant(65535), varWord, u"65535"},
        {dtInt32, 0, 0, Variant(String(u"42")), varInteger, u"42"},
        {dtInt32, 0, 0, Variant(2.5), varInteger, u"2"},
        {dtFloat, 0, 2, Variant(1.23456), varDouble, u"1.23"},
        {dtFloat, 0, 2, Variant(String(u"2.346")), varDouble, u"2.35"},
        {dtCurrency, 0, 0, Variant(5), varDouble, u"5"},
        {dtSingle, 0, 0, Variant(1.5), varDouble, u"1.5"},
        {dtDate, 0, 0, Variant::FromDateTime(2.75), varDate, DateTimeToStr(2.0)},
        {dtTime, 0, 0, Variant::FromDateTime(0.25), varDate, DateTimeToStr(0.25)},
        {dtDateTime, 0, 0, Variant::FromDateTime(2.5 + 0.4 / MSecsPerDay), varDate, DateTimeToStr(2.5)},
        {dtBool, 0, 0, Variant(true), varBoolean, u"True"},
        {dtInt64, 0, 0, Variant(1LL << 40), varInt64, u"1099511627776"},
        {dtUInt32, 0, 0, Variant(4000000000u), varLongWord, u"4000000000"},
        {dtUInt64, 0, 0, Variant(std::numeric_limits<unsigned long long>::max()), varUInt64,
         u"18446744073709551615"},
        {dtWStr, 4, 0, Variant(String(u"wide!")), varOleStr, u"wide"},
        {dtExtAStr, 0, 0, Variant(String(u"heap")), varString, u"heap"},
        {dtExtWStr, 0, 0, Variant(String(u"heapw")), varOleStr, u"heapw"},
        {dtBCD, 0, 0, Variant(12.3456), varCurrency, u"12.3456"},
        {dtFMTBCD, 10, 2, Variant(String(u"123.45")), VarFMTBcd(), u"123.45"},
        {dtGuid, 0, 0, Variant(String(u"{6B29FC40-CA47-1067-B31D-00DD010662DA}")), varString,
         u"{6B29FC40-CA47-1067-B31D-00DD010662DA}"},
        {dtSQLTimeStamp, 0, 0, VarSQLTimeStampCreate(ts), VarSQLTimeStamp(), VarToStr(VarSQLTimeStampCreate(ts))},
        {dtVariant, 0, 0, Variant(String(u"any")), varUString, u"any"},
        {dtMemo, 0, 0, Variant(String(u"memo")), varString, u"memo"},
        {dtWideMemo, 0, 0, Variant(String(u"wm")), varOleStr, u"wm"},
    };
    for (const RoundTrip& c : cases) {
        auto data = MakeData({{u"F", c.Type, c.Length, fdkData, false, c.Scale}});
        TestRecord rec(*data);
        data->PutFieldAsVariant(data->F(0), rec, c.In);
        EXPECT_FALSE(data->GetNull(data->F(0), rec)) << c.Type;
        Variant out;
        data->GetFieldAsVariant(data->F(0), rec, out);
        EXPECT_EQ(out.VarType(), c.OutType) << "type " << c.Type;
        EXPECT_EQ(VarToStr(out), c.OutText) << "type " << c.Type;
    }
}

TEST(MemDataVariant, ByteValues)
{
    struct Case {
        Word Type;
        Integer Length;
        TBytes In, Out;
    } cases[] = {
        {dtBytes, 3, {7, 8, 9}, {7, 8, 9}},
        {dtVarBytes, 4, {1, 2, 3}, {1, 2, 3}},
        {dtExtVarBytes, 0, {9, 8}, {9, 8}},
        {dtBlob, 0, {}, {'r', 'a', 'w'}}, // from text
    };
    for (const Case& c : cases) {
        auto data = MakeData({{u"F", c.Type, c.Length}});
        TestRecord rec(*data);
        if (c.Type == dtBlob)
            data->PutFieldAsVariant(data->F(0), rec, Variant(AnsiString("raw")));
        else
            data->PutFieldAsVariant(data->F(0), rec, Variant(c.In));
        Variant out;
        data->GetFieldAsVariant(data->F(0), rec, out);
        EXPECT_EQ(out.VarType(), varArray | varByte);
        EXPECT_EQ(out.AsBytes(), c.Out) << c.Type;
    }
}

TEST(MemDataVariant, RefusedKinds)
{
    struct Case {
        Word Type;
        Variant Value;
    } cases[] = {
        {dtInt16, Variant(String(u"5"))}, {dtUInt16, Variant(2.0)},   {dtBool, Variant(1)},
        {dtInt64, Variant(5)},            {dtUInt32, Variant(5)},     {dtUInt64, Variant(5LL)},
        {dtFloat, Variant(true)},         {dtInt32, Variant(true)},   {dtObject, Variant(1)},
        {dtCursor, Variant(1)},           {dtTable, Variant(1)},      {40, Variant(1)},
        {dtUnknown, Variant(1)},
    };
    for (const Case& c : cases) {
        auto data = MakeData({{u"F", c.Type, 0}});
        std::vector<Byte> rec(64);
        VariantExpectMessage<EConvertError>(
            [&] {
                data->PutDataAsVariant(rec.data(), c.Type, data->F(0)->GetSize(), 0, 0, false, c.Value, false);
            },
            u"Cannot convert type");
    }
    // Reading a type without a variant form names the type.
    TData data;
    Byte ext[10] = {};
    Variant out;
    VariantExpectMessage<EConvertError>([&] { data.GetDataAsVariant(ext, dtExtended, 0, 0, false, false, out); },
                                 u"Cannot convert type 36");
    VariantExpectMessage<EConvertError>([&] { data.GetDataAsVariant(ext, dtObject, 0, 0, false, false, out); },
                                 u"Cannot convert type 15");
}

// Values that do not fit a 16-bit or an 8-bit type are refused, never cut to
// their low bits.
TEST(MemDataVariant, SixteenAndEightBitRange)
{
    struct Case {
        Word Type;
        Integer DataSize;
        Variant Value;
        bool Fits;
    } cases[] = {
        {dtInt16, 2, Variant(70000), false},  {dtInt16, 2, Variant(-32769), false}, {dtInt16, 2, Variant(32767), true},
        {dtInt16, 2, Variant(-32768), true},  {dtUInt16, 2, Variant(70000), false}, {dtUInt16, 2, Variant(-1), false},
        {dtUInt16, 2, Variant(65535), true},  {dtInt16, 2, Variant(1ULL << 63), false},
        {dtInt8, 2, Variant(40000), false},   {dtInt8, 2, Variant(300), false},     {dtInt8, 2, Variant(128), false},
        {dtInt8, 2, Variant(-129), false},    {dtInt8, 2, Variant(127), true},      {dtInt8, 2, Variant(-128), true},
        {dtUInt8, 2, Variant(256), false},    {dtUInt8, 2, Variant(-1), false},     {dtUInt8, 2, Variant(-32768), false},
        {dtUInt8, 2, Variant(255), true},     {dtUInt8, 2, Variant(0), true},       {dtUInt8, 2, Variant(1ULL << 63), false},
        {dtInt8, 2, Variant(String(u"200")), false},
    };
    TData data;
    for (const Case& c : cases) {
        Byte buf[2] = {0xAA, 0xAA};
        if (c.Fits) {
            data.PutDataAsVariant(buf, c.Type, c.DataSize, 0, 0, false, c.Value, false);
            EXPECT_EQ(ReadValue<Word>(buf), static_cast<Word>(c.Value.AsInt64()));
        }
        else {
            EXPECT_THROW(data.PutDataAsVariant(buf, c.Type, c.DataSize, 0, 0, false, c.Value, false), EIntError);
            EXPECT_EQ(ReadValue<Word>(buf), 0xAAAA) << "nothing stored";
        }
    }
    // A one-byte slot takes the byte alone, under the same ranges.
    Byte one[2] = {0, 0xAA};
    data.PutDataAsVariant(one, dtInt8, 1, 0, 0, false, Variant(-1), false);
    EXPECT_EQ(one[0], 0xFF);
    EXPECT_EQ(one[1], 0xAA);
    EXPECT_THROW(data.PutDataAsVariant(one, dtInt8, 1, 0, 0, false, Variant(0x1FF), false), EIntError);
    EXPECT_THROW(data.PutDataAsVariant(one, dtUInt8, 1, 0, 0, false, Variant(-1), false), EIntError);
    EXPECT_EQ(one[0], 0xFF);
}

TEST(MemDataVariant, ShortAndLongByteArrays)
{
    // A short array fills what it has; the rest of the field is zeroed.
    auto data = MakeData({{u"B", dtBytes, 4}, {u"V", dtVarBytes, 2}, {u"I", dtInt16}});
    TestRecord rec(*data);
    FillBuffer(rec, data->GetDataSize(), 0xFF);
    data->PutFieldAsVariant(data->F(0), rec, Variant(TBytes{1, 2}));
    Variant out;
    data->GetFieldAsVariant(data->F(0), rec, out);
    EXPECT_EQ(out.AsBytes(), (TBytes{1, 2, 0, 0}));

    // A longer array is cut at the field's length: the next field survives.
    data->PutFieldAsVariant(data->F(2), rec, Variant(static_cast<short>(1234)));
    data->PutFieldAsVariant(data->F(1), rec, Variant(TBytes{5, 6, 7, 8}));
    data->GetFieldAsVariant(data->F(1), rec, out);
    EXPECT_EQ(out.AsBytes(), (TBytes{5, 6}));
    data->GetFieldAsVariant(data->F(2), rec, out);
    EXPECT_EQ(out.AsInteger(), 1234);

    std::vector<Byte> big(70000, 1);
    EXPECT_THROW(data->PutFieldAsVariant(data->F(1), rec, Variant(TBytes(big))), ERangeError);
}

TEST(MemDataVariant, FloatsScalesAndExtended)
{
    TData data;
    Byte buf[10];
    data.PutDataAsVariant(buf, dtFloat, 8, 0, 2, false, Variant(1.23456), false);
    EXPECT_EQ(ReadValue<double>(buf), 1.23);
    data.PutDataAsVariant(buf, dtFloat, 8, 0, 2, false, Variant(1.23456), true);
    EXPECT_EQ(ReadValue<double>(buf), 1.23456);
    data.PutDataAsVariant(buf, dtFloat, 8, 0, 2, false, Variant(7), false); // whole numbers are not rounded
    EXPECT_EQ(ReadValue<double>(buf), 7.0);

    data.PutDataAsVariant(buf, dtExtended, 10, 0, 0, false, Variant(-2.5), false);
    EXPECT_EQ(ExtendedToDouble(buf), -2.5);
    data.PutDataAsVariant(buf, dtSingle, 4, 0, 1, false, Variant(0.26), false);
    EXPECT_EQ(ReadValue<float>(buf), 0.3f);
    EXPECT_THROW(data.PutDataAsVariant(buf, dtFloat, 8, 0, 0, false, Variant(String(u"x")), false), EConvertError);
}

TEST(MemDataVariant, NullsAndEmptyStrings)
{
    auto data = MakeData({{u"S", dtAStr, 5}, {u"B", dtBlob}});
    TestRecord rec(*data);
    data->PutFieldAsVariant(data->F(0), rec, Variant(String(u"x")));
    data->PutFieldAsVariant(data->F(0), rec, Variant());
    EXPECT_TRUE(data->GetNull(data->F(0), rec));
    data->PutFieldAsVariant(data->F(0), rec, Variant(String()));
    EXPECT_FALSE(data->GetNull(data->F(0), rec)); // empty-to-null acts in PutField only
    data->SetSetEmptyStrToNull(true);
    data->PutFieldAsVariant(data->F(0), rec, Variant(String()));
    EXPECT_FALSE(data->GetNull(data->F(0), rec));
    Variant out;
    data->GetFieldAsVariant(data->F(0), rec, out);
    EXPECT_EQ(VarToStr(out), u"");
    data->PutFieldAsVariant(data->F(0), rec, Null());
    data->GetFieldAsVariant(data->F(0), rec, out);
    EXPECT_TRUE(out.IsNull());

    // An empty blob reads as Null; a blob marked null that holds bytes reads them.
    Byte* slot = static_cast<Byte*>(rec.Buf()) + data->F(1)->GetOffset();
    data->GetDataAsVariant(slot, dtBlob, 0, 0, false, false, out);
    EXPECT_TRUE(out.IsNull());
    data->GetBlob(data->F(1), rec)->Write(0, 2, "\x01\x02");
    data->GetFieldAsVariant(data->F(1), rec, out);
    EXPECT_EQ(out.AsBytes(), (TBytes{1, 2}));
}

// ---------------------------------------------------------------------------
// Blob access in either character form

struct BlobStore {
    std::unique_ptr<TTestData> Data = MakeData({{u"A", dtMemo}, {u"W", dtWideMemo}, {u"I", dtInt32}});
    TestRecord Rec{*Data};
    TFieldDesc* Ansi() { return Data->F(0); }
    TFieldDesc* Wide() { return Data->F(1); }
};

TEST(MemDataBlobAccess, SizesAndReads)
{
    BlobStore s;
    s.Data->WriteBlob(s.Ansi(), s.Rec, 0, 5, "h\xE9llo");
    s.Data->WriteBlob(s.Wide(), s.Rec, 0, 6, u"xyz", true);
    EXPECT_FALSE(s.Data->GetNull(s.Ansi(), s.Rec));
    EXPECT_EQ(s.Data->GetBlobSize(s.Ansi(), s.Rec), 5u);
    EXPECT_EQ(s.Data->GetBlobSize(s.Ansi(), s.Rec, false, true), 10u);
    EXPECT_EQ(s.Data->GetBlobSize(s.Wide(), s.Rec), 3u);
    EXPECT_EQ(s.Data->GetBlobSize(s.Wide(), s.Rec, false, true), 6u);

    Char wide[8] = {};
    EXPECT_EQ(s.Data->ReadBlob(s.Ansi(), s.Rec, 0, 0, wide, false, true), 10u);
    EXPECT_EQ(String(wide, 5), u"h\u00E9llo");
    std::memset(wide, 0, sizeof wide);
    EXPECT_EQ(s.Data->ReadBlob(s.Ansi(), s.Rec, 2, 4, wide, false, true), 4u);
    EXPECT_EQ(String(wide), u"\u00E9l");

    char ansi[8] = {};
    EXPECT_EQ(s.Data->ReadBlob(s.Wide(), s.Rec, 1, 0, ansi), 2u);
    EXPECT_STREQ(ansi, "yz");
    EXPECT_EQ(s.Data->ReadBlob(s.Wide(), s.Rec, 3, 0, ansi), 0u);

    // A position inside a character of the other form.
    VariantExpectMessage<Exception>([&] { s.Data->ReadBlob(s.Ansi(), s.Rec, 1, 2, wide, false, true); },
                             u"Invalid BLOB position");
    VariantExpectMessage<Exception>([&] { s.Data->ReadBlob(s.Data->F(2), s.Rec, 0, 0, ansi); }, u"Field is not BLOB");
    VariantExpectMessage<Exception>([&] { s.Data->GetBlobSize(s.Data->F(2), s.Rec); }, u"Field is not BLOB");
}

TEST(MemDataBlobAccess, WritesTruncationAndSizes)
{
    BlobStore s;
    TBlob* ansi = s.Data->GetBlob(s.Ansi(), s.Rec);
    TBlob* wide = s.Data->GetBlob(s.Wide(), s.Rec);
    s.Data->WriteBlob(s.Ansi(), s.Rec, 0, 4, "abcd");
    s.Data->WriteBlob(s.Ansi(), s.Rec, 2, 4, u"AB", true); // UTF-16 position 2 is byte 1
    EXPECT_EQ(ansi->GetAsAnsiString(), "aABd");
    s.Data->WriteBlob(s.Ansi(), s.Rec, 100, 2, u"Z", true); // past the end: appended
    EXPECT_EQ(ansi->GetAsAnsiString(), "aABdZ");
    s.Data->WriteBlob(s.Wide(), s.Rec, 0, 3, "pq\xE9");
    EXPECT_EQ(wide->GetAsWideString(), u"pq\u00E9");

    EXPECT_EQ(s.Data->TruncateBlob(s.Ansi(), s.Rec, 4, true), 2);
    EXPECT_EQ(ansi->GetAsAnsiString(), "aA");
    EXPECT_EQ(s.Data->TruncateBlob(s.Wide(), s.Rec, 2), 4); // 8-bit size 2 is two characters
    EXPECT_EQ(wide->GetAsWideString(), u"pq");

    // Growing in the other form: half or twice the excess.
    s.Data->SetBlobSize(s.Ansi(), s.Rec, 8, false, true);
    EXPECT_EQ(ansi->GetSize(), 4u);
    s.Data->SetBlobSize(s.Wide(), s.Rec, 3);
    EXPECT_EQ(wide->GetSize(), 6u);
    s.Data->SetBlobSize(s.Wide(), s.Rec, 1);
    EXPECT_EQ(wide->GetSize(), 2u);

    EXPECT_EQ(s.Data->TruncateBlob(s.Ansi(), s.Rec, 0), 0);
    EXPECT_TRUE(s.Data->GetNull(s.Ansi(), s.Rec));
}

TEST(MemDataBlobAccess, RollbackView)
{
    BlobStore s;
    TBlob* blob = s.Data->GetBlob(s.Ansi(), s.Rec);
    blob->SetAsAnsiString("old");
    blob->Commit();
    s.Data->WriteBlob(s.Ansi(), s.Rec, 0, 5, "newer");
    char buf[8] = {};
    EXPECT_EQ(s.Data->ReadBlob(s.Ansi(), s.Rec, 0, 0, buf, true), 3u);
    EXPECT_STREQ(buf, "old");
    EXPECT_EQ(s.Data->GetBlobSize(s.Ansi(), s.Rec, true, true), 6u);
    EXPECT_FALSE(blob->GetUseRollback()); // back to the current data
    EXPECT_EQ(s.Data->GetBlobSize(s.Ansi(), s.Rec), 5u);
    blob->Cancel();
    EXPECT_EQ(blob->GetAsAnsiString(), "old");
}

} // namespace
