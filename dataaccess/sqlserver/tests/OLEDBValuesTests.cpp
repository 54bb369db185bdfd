// Parameter values as the command binds them, the provider's view of blobs
// and streams, and decimals through DB_NUMERIC and the big integers behind
// it.
#include "OLEDBTestSupport.h"

#include "rtl/FormatSettings.h"
#include "rtl/StrUtils.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

String Hex(const BYTE* P, std::size_t N)
{
    static const char digits[] = "0123456789ABCDEF";
    String s;
    for (std::size_t i = 0; i < N; ++i) {
        s.push_back(static_cast<Char>(digits[P[i] >> 4]));
        s.push_back(static_cast<Char>(digits[P[i] & 15]));
    }
    return s;
}

RBigInteger Big(Int64 V)
{
    RBigInteger r;
    const UInt64 mag = V < 0 ? UInt64(0) - static_cast<UInt64>(V) : static_cast<UInt64>(V);
    TBigInteger::CreatePBigInteger64(static_cast<Cardinal>(mag), static_cast<Cardinal>(mag >> 32), &r);
    if (V < 0)
        TBigInteger::NEGATE(&r, &r);
    return r;
}

String MessageOf(const std::function<void()>& F)
{
    try {
        F();
    } catch (const Exception& e) {
        return e.GetMessage();
    }
    return u"(none)";
}

} // namespace

TEST(OLEDBParamDesc, ValuesAreNormalisedForBinding)
{
    TOLEDBParamDesc p;
    p.SetDataType(dtBytes);
    p.SetValue(Variant(static_cast<short>(258)));
    EXPECT_EQ(p.GetValue().AsBytes(), (TBytes{0x01, 0x02}));
    p.SetValue(Variant(258));
    EXPECT_EQ(p.GetValue().AsBytes(), (TBytes{0x00, 0x00, 0x01, 0x02}));
    p.SetValue(Variant(static_cast<long long>(-2)));
    EXPECT_EQ(p.GetValue().AsBytes(), (TBytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
    p.SetValue(Variant(u"AB"));
    EXPECT_EQ(p.GetValue().AsBytes(), (TBytes{0x41, 0x42}));
    p.SetValue(Variant());
    EXPECT_TRUE(p.GetNull());

    TOLEDBParamDesc d;
    d.SetDataType(dtDate);
    d.SetValue(Variant::FromDateTime(45000.75));
    EXPECT_EQ(d.GetValue().AsDouble(), 45000.0);

    // Texts for text and blob parameters, wide where the server type is.
    TOLEDBParamDesc w;
    w.SetDataType(dtWStr);
    w.SetParamType(pdInput);
    w.SetValue(Variant(42));
    EXPECT_EQ(w.GetValue().VarType(), varUString);
    EXPECT_EQ(w.GetValue().AsString(), u"42");
    TOLEDBParamDesc m;
    m.SetDataType(dtMemo);
    m.SetParamType(pdInputOutput);
    m.SetValue(Variant(u"text"));
    EXPECT_EQ(m.GetValue().VarType(), varString);
    // An output text parameter keeps its value's kind.
    TOLEDBParamDesc o;
    o.SetDataType(dtAStr);
    o.SetParamType(pdOutput);
    o.SetValue(Variant(7));
    EXPECT_EQ(o.GetValue().VarType(), varInteger);

    // A blob held as the value reads back as its text.
    TOLEDBParamDesc b;
    b.SetDataType(dtWideMemo);
    b.CheckObject();
    b.SetNull(false);
    b.GetAsBlobRef()->SetAsWideString(u"blob text");
    EXPECT_EQ(b.GetValue().AsString(), u"blob text");
    b.FreeObject();
}

TEST(OLEDBStream, ReadsAndWritesAgainstABlob)
{
    TBlob* blob = new TBlob(false);
    const char data[] = "0123456789";
    blob->Write(0, 10, data);
    TOLEDBStream::TStreamList list;
    {
        ComPtr<ISequentialStream> s = MakeComObject<TOLEDBStream, ISequentialStream>(blob, &list);
        EXPECT_EQ(list.size(), 1u);
        char buf[16] = {};
        ULONG n = 99;
        EXPECT_EQ(s->Read(buf, 16, &n), S_OK);
        EXPECT_EQ(n, 10u);
        EXPECT_EQ(std::memcmp(buf, data, 10), 0);
        EXPECT_EQ(s->Read(buf, 16, &n), S_OK);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(s->Write("ab", 2, &n), S_OK);
        EXPECT_EQ(n, 2u);
    }
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(blob->GetSize(), 12u);
    blob->Release();
}

namespace {

// A stream whose reads and writes fail.
class TFailingStream : public TStream {
public:
    Integer Read(void*, Integer) override { throw EReadError(u"device gone"); }
    Integer Write(const void*, Integer) override { throw EWriteError(u"device gone"); }
    Int64 Seek(Int64, TSeekOrigin) override { return 0; }
    Int64 GetSize() override { return 100; }
};

} // namespace

TEST(OLEDBStream, FailuresAnswerAnErrorWithNothingRead)
{
    // The provider trusts the count of a success answer; a failure must be
    // an error with a count of 0, or long values are cut or garbled.
    TFailingStream failing;
    ComPtr<ISequentialStream> s = MakeComObject<TOLEDBStream, ISequentialStream>(&failing);
    char buf[8];
    ULONG n = 12345;
    const HRESULT hr = s->Read(buf, 8, &n);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(n, 0u);
    n = 12345;
    EXPECT_TRUE(FAILED(s->Write(buf, 8, &n)));
    EXPECT_EQ(n, 0u);

    TMemoryStream mem;
    mem.WriteBuffer("hello", 5);
    mem.SetPosition(1);
    ComPtr<ISequentialStream> ok = MakeComObject<TOLEDBStream, ISequentialStream>(&mem);
    EXPECT_EQ(ok->Read(buf, 8, &n), S_OK);
    EXPECT_EQ(n, 4u);
}

TEST(OLEDBNumeric, BcdToNumericAndBack)
{
    DB_NUMERIC n;
    BcdToNumeric(StrToBcd(u"12.34"), n);
    EXPECT_EQ(n.precision, 4);
    EXPECT_EQ(n.scale, 2);
    EXPECT_EQ(n.sign, 1);
    EXPECT_EQ(Hex(n.val, 16), u"D2040000000000000000000000000000");

    BcdToNumeric(StrToBcd(u"-0.5"), n);
    EXPECT_EQ(n.sign, 0);
    EXPECT_EQ(n.val[0], 5);

    // Zero comes back as 0.00 with precision 8, whatever the record's scale.
    DB_NUMERIC zero{};
    zero.precision = 18;
    zero.scale = 6;
    zero.sign = 1;
    TBcd bcd;
    NumericToBcd(zero, bcd);
    EXPECT_EQ(bcd.Precision, 8);
    EXPECT_EQ(bcd.SignSpecialPlaces, 2);

    // Digits beyond four words do not fit.
    EXPECT_EQ(MessageOf([&] { BcdToNumeric(StrToBcd(u"340282366920938463463374607431768211456"), n); }),
              u"Numeric overflow");
    BcdToNumeric(StrToBcd(u"340282366920938463463374607431768211455"), n);
    EXPECT_EQ(Hex(n.val, 16), u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");

    DoubleToNumeric(true, 2, 1.5, n);
    EXPECT_EQ(n.scale, 2);
    EXPECT_EQ(n.val[0], 150);
    DoubleToNumeric(false, 0, 0.25, n);
    EXPECT_EQ(n.scale, 2);
    EXPECT_EQ(n.val[0], 25);
    EXPECT_DOUBLE_EQ(NumericToDouble(n), 0.25);
}

TEST(OLEDBNumeric, ThirtyEightDigitValuesMatchExactDecimals)
{
    // Random 38-digit values; the magnitudes were computed with Python's
    // decimal module (seed 51), so both directions are checked against an
    // independent exact implementation.
    struct Case {
        const Char* Text;
        int Scale;
        const char* Magnitude;  // 16 bytes, little-endian
    };
    const Case cases[] = {
        {u"-37552240931408206080409.756424565378494", 15, "BE4DA7D65DFB8481501E3D636C4C401C"},
        {u"148225850646667029410614.97631542494488", 14, "1845F201737536DBD75C02F3DDB9260B"},
        {u"-609892568160933379830818390701135141.65", 2, "B542792D9E29DB5972018273851AE22D"},
        {u"84549451604989593608893169.696844009748", 12, "14D1A7C33C7296C365DC65DDCEA19B3F"},
        {u"2031104755328995558761184179.7356645241", 10, "79EB597831F23B043A0FF4BDF5C3470F"},
        {u"1.2755975713028830752601717968603938165", 37, "757D1BF29878C87770BB6EC428B69809"},
        {u"403892300783.92544819457329963029151557", 26, "45BF6AF8FB57B18D4AEAF59CC9AE621E"},
        {u"-1465792965.6582069561854401850802456084", 28, "1446C875E6DEC6D733BF5A85BA03070B"},
        {u"-92386.165268822839777983437129985135681", 33, "419495BA34F30A799620FA6B9FED8045"},
        {u"6235.3892974940534475859512219198174053", 34, "6533B60D0C7F8D538C3DDD4C47ECE82E"},
    };
    TFormatSettings fs = FormatSettings();
    fs.DecimalSeparator = u'.';
    for (const Case& c : cases) {
        DB_NUMERIC n;
        BcdToNumeric(StrToBcd(c.Text, fs), n);
        EXPECT_EQ(n.precision, 38) << String(c.Text).size();
        EXPECT_EQ(n.scale, c.Scale);
        EXPECT_EQ(n.sign, c.Text[0] == u'-' ? 0 : 1);
        EXPECT_EQ(Hex(n.val, 16), String(c.Magnitude, c.Magnitude + 32));
        TBcd back;
        NumericToBcd(n, back);
        EXPECT_EQ(BcdToStr(back, fs), String(c.Text));
    }
}

TEST(OLEDBNumeric, NarrowPrecisionKeepsEveryDigit)
{
    // A record whose precision is smaller than its magnitude's digits comes
    // back with all digits instead of cut ones.
    DB_NUMERIC n{};
    n.precision = 2;
    n.scale = 1;
    n.sign = 1;
    n.val[0] = 0x39;  // 12345
    n.val[1] = 0x30;
    TBcd bcd;
    NumericToBcd(n, bcd);
    TFormatSettings fs = FormatSettings();
    fs.DecimalSeparator = u'.';
    EXPECT_EQ(BcdToStr(bcd, fs), u"1234.5");
}

TEST(BigInteger, ArithmeticAndOverflow)
{
    RBigInteger r;
    const RBigInteger m1 = Big(-1);
    TBigInteger::Mul(&m1, &m1, &r);
    EXPECT_EQ(TBigInteger::ToString(&r), u"1");
    EXPECT_EQ(r.DataLength, 1);

    const RBigInteger a = Big(123456789012345LL), b = Big(-987654321);
    TBigInteger::Mul(&a, &b, &r);
    EXPECT_EQ(TBigInteger::ToString(&r), u"-121932631124827861592745");
    TBigInteger::Add(&a, &b, &r);
    EXPECT_EQ(TBigInteger::ToString(&r), u"123455801358024");
    TBigInteger::Mul64(&a, &r, 0, 1);  // times 2^32
    EXPECT_EQ(TBigInteger::ToString(&r), u"530242871277193915269120");
    TBigInteger::NEGATE(&a, &r);
    EXPECT_EQ(TBigInteger::ToString(&r), u"-123456789012345");
    const RBigInteger zero = TBigInteger::CreateRBigIntegerStruct();
    TBigInteger::NEGATE(&zero, &r);
    EXPECT_EQ(TBigInteger::ToString(&r), u"0");

    // Two large positive values whose sum reaches the sign bit.
    RBigInteger big = TBigInteger::CreateRBigIntegerStruct();
    big.Data[BigIntegerWords - 1] = 0x40000000u;
    big.DataLength = BigIntegerWords;
    EXPECT_EQ(MessageOf([&] { TBigInteger::Add(&big, &big, &r); }), u"overflow!");
    EXPECT_EQ(MessageOf([&] { TBigInteger::Mul(&big, &big, &r); }), u"Multiplication overflow.");
    const RBigInteger two = Big(2);
    EXPECT_EQ(MessageOf([&] { TBigInteger::Mul(&big, &two, &r); }), u"Multiplication overflow.");
    // With differing signs, exactly the sign bit is the (most negative) result.
    const RBigInteger minusTwo = Big(-2);
    TBigInteger::Mul(&big, &minusTwo, &r);
    EXPECT_EQ(r.Data[BigIntegerWords - 1], 0x80000000u);
    EXPECT_EQ(MessageOf([&] { TBigInteger::NEGATE(&r, &r); }), u"Overflow in negation.");

    // The BCD's digits as one integer, point and sign ignored.
    TBigInteger::CreatePBigIntegerBCD(StrToBcd(u"-123.45"), &r);
    EXPECT_EQ(TBigInteger::ToString(&r), u"12345");

    TBigIntegerAccessor acc(nullptr, true);
    acc.SetData(3, 7);
    acc.SetDataLength(4);
    EXPECT_EQ(acc.GetData(3), 7u);
    acc.ClearData();
    EXPECT_EQ(acc.GetData(3), 0u);
}
