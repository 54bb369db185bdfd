// Values into and out of bound buffers: exact decimals, statuses for values
// that do not fit, truncated and by-reference texts, streams, dates.
#include "oledb/DataConvert.h"
#include "oledb/OleDbIntf.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(DataConvert, DecimalsRoundTripThroughNumeric)
{
    struct Case {
        const char16_t* Text;
        BYTE Precision, Scale;  // 0: from the text
        bool Fits;
        const char16_t* Back;
    } cases[] = {
        {u"12.34", 0, 0, true, u"12.34"},
        {u"-12.50", 0, 0, true, u"-12.50"},
        {u"0.005", 10, 2, true, u"0.01"},    // rounded half away from zero
        {u"-0.004", 10, 2, true, u"0.00"},   // no negative zero
        {u"99999999999999999999999999999999999999", 38, 0, true, u"99999999999999999999999999999999999999"},
        {u"123.4", 4, 2, false, nullptr},    // needs five digits
        {u"12a", 0, 0, false, nullptr},
        {u"", 0, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        DB_NUMERIC n;
        EXPECT_EQ(DecimalTextToNumeric(c.Text, c.Precision, c.Scale, n), c.Fits) << &c - cases;
        if (c.Fits) {
            EXPECT_EQ(NumericToDecimalText(n), c.Back) << &c - cases;
        }
    }
    DB_NUMERIC n;
    ASSERT_TRUE(DecimalTextToNumeric(u"12.34", 0, 0, n));
    EXPECT_EQ(n.precision, 4);
    EXPECT_EQ(n.scale, 2);
    EXPECT_EQ(n.sign, 1);
    EXPECT_EQ(n.val[0], 0xD2);
    EXPECT_EQ(n.val[1], 0x04);
    EXPECT_EQ(n.val[2], 0);
}

TEST(DataConvert, StatusesOfValuesIntoBuffers)
{
    TBackendColumn text;
    text.Type = TBackendType::WString;
    TBackendColumn num;
    num.Type = TBackendType::Numeric;
    num.Precision = 10;
    num.Scale = 2;
    struct Case {
        TBackendValue Value;
        const TBackendColumn* Column;
        DBTYPE Type;
        DBLENGTH Max;
        DBSTATUS Status;
        DBLENGTH Length;
    } cases[] = {
        {Int64(70000), &text, DBTYPE_I2, 2, DBSTATUS_E_DATAOVERFLOW, 0},
        {Int64(-1), &text, DBTYPE_UI4, 4, DBSTATUS_E_DATAOVERFLOW, 0},
        {Int64(-5), &text, DBTYPE_I4, 4, DBSTATUS_S_OK, 4},
        {String(u"12x"), &text, DBTYPE_I4, 4, DBSTATUS_E_CANTCONVERTVALUE, 0},
        {String(u"abcdef"), &text, DBTYPE_WSTR, 8, DBSTATUS_S_TRUNCATED, 12},  // three characters and the zero
        {String(u"abcdef"), &text, DBTYPE_STR, 4, DBSTATUS_S_TRUNCATED, 6},
        {String(u"abc"), &text, DBTYPE_WSTR, 8, DBSTATUS_S_OK, 6},
        {TBackendValue{}, &text, DBTYPE_I4, 4, DBSTATUS_S_ISNULL, 0},
        {TDecimalText{u"-1234.5"}, &num, DBTYPE_NUMERIC, 19, DBSTATUS_S_OK, 19},
        {TDecimalText{u"123456789.5"}, &num, DBTYPE_NUMERIC, 19, DBSTATUS_E_DATAOVERFLOW, 0},
        {TDecimalText{u"12.3456"}, &num, DBTYPE_CY, 8, DBSTATUS_S_OK, 8},
        {String(u"6F9619FF-8B86-D011-B42D-00C04FC964FF"), &text, DBTYPE_GUID, 16, DBSTATUS_S_OK, 16},
        {String(u"2024-02-29 13:14:15.5"), &text, DBTYPE_DBTIMESTAMP, 16, DBSTATUS_S_OK, 16},
        {String(u"not a date"), &text, DBTYPE_DBTIMESTAMP, 16, DBSTATUS_E_CANTCONVERTVALUE, 0},
    };
    for (const Case& c : cases) {
        Byte buf[64] = {};
        DBLENGTH length = 99;
        EXPECT_EQ(WriteBoundValue(c.Value, *c.Column, c.Type, buf, c.Max, length), c.Status) << &c - cases;
        if (c.Status == DBSTATUS_S_OK || c.Status == DBSTATUS_S_TRUNCATED) {
            EXPECT_EQ(length, c.Length) << &c - cases;
        }
    }
    // Truncated texts stay zero-terminated inside the buffer.
    Char w[4] = {1, 1, 1, 1};
    DBLENGTH length = 0;
    WriteBoundValue(String(u"abcdef"), text, DBTYPE_WSTR, w, sizeof w, length);
    EXPECT_EQ(String(w), u"abc");
    CY cy;
    WriteBoundValue(TDecimalText{u"12.3456"}, num, DBTYPE_CY, &cy, 8, length);
    EXPECT_EQ(cy.int64, 123456);
    DBTIMESTAMP ts;
    WriteBoundValue(String(u"2024-02-29 13:14:15.5"), text, DBTYPE_DBTIMESTAMP, &ts, 16, length);
    EXPECT_EQ(ts.fraction, 500000000u);
}

TEST(DataConvert, ByReferenceAndStreams)
{
    TBackendColumn text;
    text.Type = TBackendType::WString;
    const String value = u"long value ü";

    // By reference: a task-memory copy the consumer frees.
    Char* p = nullptr;
    DBLENGTH length = 0;
    ASSERT_EQ(WriteBoundValue(value, text, DBTYPE_WSTR | DBTYPE_BYREF, &p, sizeof p, length), DBSTATUS_S_OK);
    EXPECT_EQ(length, value.size() * 2);
    EXPECT_EQ(String(p), value);
    CoTaskMemFree(p);

    // A stream over the value, read in small pieces.
    ISequentialStream* s = nullptr;
    ASSERT_EQ(WriteBoundValue(value, text, DBTYPE_IUNKNOWN, &s, sizeof s, length), DBSTATUS_S_OK);
    String read;
    Char piece[3];
    ULONG got = 0;
    HRESULT hr;
    while ((hr = s->Read(piece, sizeof piece, &got)) == S_OK || got) {
        read.append(piece, got / 2);
        if (hr == S_FALSE)
            break;
    }
    EXPECT_EQ(read, value);
    EXPECT_EQ(s->Read(piece, sizeof piece, &got), S_FALSE);
    EXPECT_EQ(got, 0u);

    // A consumer's stream as an input value: read to its end.
    ISequentialStream* again = nullptr;
    WriteBoundValue(value, text, DBTYPE_IUNKNOWN, &again, sizeof again, length);
    TBackendValue in;
    EXPECT_EQ(ReadBoundValue(DBTYPE_IUNKNOWN, &again, 0, DBSTATUS_S_OK, TBackendType::WString, in), DBSTATUS_S_OK);
    EXPECT_EQ(std::get<String>(in), value);
    s->Release();
    again->Release();

    // Inputs by reference and with their status.
    const Char* ref = value.c_str();
    EXPECT_EQ(ReadBoundValue(DBTYPE_WSTR | DBTYPE_BYREF, &ref, value.size() * 2, DBSTATUS_S_OK, TBackendType::WString,
                             in),
              DBSTATUS_S_OK);
    EXPECT_EQ(std::get<String>(in), value);
    EXPECT_EQ(ReadBoundValue(DBTYPE_I4, &ref, 4, DBSTATUS_S_ISNULL, TBackendType::Int32, in), DBSTATUS_S_OK);
    EXPECT_TRUE(IsNullValue(in));
    EXPECT_EQ(ReadBoundValue(DBTYPE_I4, &ref, 4, DBSTATUS_E_CANTCONVERTVALUE, TBackendType::Int32, in),
              DBSTATUS_E_BADSTATUS);
}
