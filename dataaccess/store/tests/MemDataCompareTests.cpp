#include "store/MemData.h"

#include "MemDataFixture.h"

#include "rtl/Bcd.h"
#include "rtl/DateUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

const TCompareOptions None{};
const TCompareOptions CI{coCaseInsensitive};
const TCompareOptions Key{coPartialKey};
const TCompareOptions Sub{coPartialCompare};
const TCompareOptions Ord{coOrdinalCompare};

int Sign(Integer v)
{
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

TEST(MemDataCompare, NullOrder)
{
    auto data = MakeData({{u"I", dtInt32}});
    TFieldDesc* f = data->F(0);
    TestRecord a(*data), b(*data);
    EXPECT_EQ(data->CompareFields(a, b, f, None), 0);
    Integer v = 3;
    data->PutField(f, b, &v);
    EXPECT_EQ(data->CompareFields(a, b, f, None), -1);
    EXPECT_EQ(data->CompareFields(a, b, f, {coInvertNullOrder}), 1);
    EXPECT_EQ(data->CompareFields(b, a, f, None), 1);
    EXPECT_EQ(data->CompareFields(b, a, f, {coInvertNullOrder}), -1);
    Integer w = 5;
    data->PutField(f, a, &w);
    EXPECT_EQ(data->CompareFields(a, b, f, None), 1);
    EXPECT_EQ(data->CompareFields(b, a, f, None), -1);
}

struct TextCase {
    const char* Value;
    const char* Field;
    TCompareOptions Options;
    int Expected;
};

TEST(MemDataCompare, AnsiText)
{
    const TextCase cases[] = {
        {"ab", "abc", Key, 0},        {"ab", "abc", None, -1},      {"b", "abc", Sub, 0},
        {"d", "abc", Sub, 1},        {"B", "abc", Sub + CI, 0},   {"AB", "abc", Key + CI, 0},
        {"abcd", "abc", Key, 1},      {"", "abc", Key, -1},         {"abc", "ABC", CI, 0},
        {"b", "a", None, 1},          {"a", "a", Ord, 0},
    };
    // Both through the stored field and through a heap-string field.
    auto data = MakeData({{u"S", dtAStr, 10}, {u"X", dtExtAStr}});
    TestRecord rec(*data);
    for (const TextCase& c : cases) {
        data->PutField(data->F(0), rec, c.Field);
        data->PutField(data->F(1), rec, c.Field);
        char value[16];
        std::strcpy(value, c.Value);
        EXPECT_EQ(Sign(data->CompareFieldValue(value, dtAStr, data->F(0), rec, c.Options)), c.Expected)
            << c.Value << " / " << c.Field;
        EXPECT_EQ(Sign(data->CompareFieldValue(value, dtAStr, data->F(1), rec, c.Options)), c.Expected)
            << c.Value << " / " << c.Field;
    }
    // Ordinal 8-bit comparison answers the difference of the bytes.
    data->PutField(data->F(0), rec, "a");
    EXPECT_EQ(data->CompareFieldValue("d", dtAStr, data->F(0), rec, Ord), 3);
    EXPECT_EQ(data->CompareAnsiStr("abc", "ab", Ord), 1);
}

TEST(MemDataCompare, WideText)
{
    struct Case {
        const Char* Value;
        const Char* Field;
        TCompareOptions Options;
        int Expected;
    } cases[] = {
        {u"Ab", u"ab", CI, 0},  {u"Ab", u"ab", Ord, -1}, {u"", u"abc", Key, 0},   {u"bc", u"abc", Sub, 0},
        {u"BC", u"abc", Sub, 1}, {u"BC", u"abc", Sub + CI, 0}, {u"abd", u"abc", Key, 1}, {u"abcd", u"abc", Key, 1},
    };
    auto data = MakeData({{u"W", dtWStr, 10}, {u"X", dtExtWStr, 10}});
    TestRecord rec(*data);
    for (const Case& c : cases) {
        data->PutField(data->F(0), rec, c.Field);
        data->PutField(data->F(1), rec, c.Field);
        Char value[16] = {};
        std::memcpy(value, c.Value, (String(c.Value).size() + 1) * 2);
        EXPECT_EQ(Sign(data->CompareFieldValue(value, dtWStr, data->F(0), rec, c.Options)), c.Expected);
        EXPECT_EQ(Sign(data->CompareFieldValue(value, dtWStr, data->F(1), rec, c.Options)), c.Expected);
    }
}

TEST(MemDataCompare, TrimmedFixedStrings)
{
    auto data = MakeData({{u"F", dtAStr, 4, fdkData, true}});
    TestRecord rec(*data);
    data->PutField(data->F(0), rec, "ab  ");
    EXPECT_NE(data->CompareFieldValue("ab", dtAStr, data->F(0), rec, None), 0);
    data->SetTrimFixedChar(true);
    EXPECT_EQ(data->CompareFieldValue("ab", dtAStr, data->F(0), rec, None), 0);
    EXPECT_EQ(data->CompareFieldValue("ab ", dtAStr, data->F(0), rec, Key), 0);
}

// A text value meets fields of other types through their text forms.
TEST(MemDataCompare, TextAgainstOtherTypes)
{
    auto data = MakeData({{u"I", dtInt32},
                          {u"F", dtFloat},
                          {u"W", dtWStr, 5},
                          {u"G", dtGuid},
                          {u"C", dtBCD},
                          {u"N", dtFMTBCD},
                          {u"M", dtMemo}});
    TestRecord rec(*data);
    Integer i = 123;
    data->PutField(data->F(0), rec, &i);
    double d = 1.5;
    data->PutField(data->F(1), rec, &d);
    data->PutField(data->F(2), rec, u"ab");
    data->PutField(data->F(3), rec, "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
    Int64 c = 125000; // 12.5
    data->PutField(data->F(4), rec, &c);
    TBcd n = StrToBcd(u"-3.25");
    data->PutField(data->F(5), rec, &n);
    data->GetBlob(data->F(6), rec)->SetAsAnsiString("memo text");

    EXPECT_EQ(data->CompareFieldValue("123", dtAStr, data->F(0), rec, None), 0);
    EXPECT_EQ(data->CompareFieldValue("12", dtAStr, data->F(0), rec, Key), 0);
    EXPECT_EQ(data->CompareFieldValue(u"1.5", dtWStr, data->F(1), rec, None), 0);
    EXPECT_EQ(data->CompareFieldValue("ab", dtAStr, data->F(2), rec, None), 0);
    EXPECT_EQ(data->CompareFieldValue("{6b29fc40-ca47-1067-b31d-00dd010662da}", dtAStr, data->F(3), rec, None), 0);
    EXPECT_EQ(data->CompareFieldValue("12.5", dtAStr, data->F(4), rec, None), 0);
    EXPECT_EQ(data->CompareFieldValue(u"-3.25", dtWStr, data->F(5), rec, None), 0);
    EXPECT_EQ(data->CompareFieldValue("memo", dtAStr, data->F(6), rec, Key), 0);
    EXPECT_EQ(data->CompareFieldValue(u"memo text", dtWStr, data->F(6), rec, None), 0);
    try {
        data->CompareFieldValue(u"x", dtWStr, data->F(3), rec, None);
        ADD_FAILURE();
    }
    catch (const EConvertError& e) {
        EXPECT_EQ(e.GetMessage(), u"Cannot convert type");
    }

    // A blob value is compared by its text.
    auto memo = MakeData({{u"M", dtMemo}, {u"S", dtAStr, 10}});
    TestRecord r2(*memo);
    memo->GetBlob(memo->F(0), r2)->SetAsAnsiString("same");
    memo->PutField(memo->F(1), r2, "same");
    EXPECT_EQ(memo->CompareFieldValue(static_cast<Byte*>(r2.Buf()) + memo->F(0)->GetOffset(), dtMemo, memo->F(1),
                                      r2, None),
              0);
}

TEST(MemDataCompare, Binary)
{
    struct Case {
        std::vector<Byte> Value, Field;
        TCompareOptions Options;
        int Expected;
    } cases[] = {
        {{1, 2}, {1, 2, 3}, None, -1}, {{1, 2}, {1, 2, 3}, Key, 0},    {{2, 3}, {1, 2, 3}, Sub, 0},
        {{1, 3}, {1, 2, 3}, Sub, 1},  {{1, 2, 3}, {1, 2}, None, 1},   {{1, 2, 3}, {1, 2}, Key, 1},
        {{1, 2}, {1, 2}, None, 0},     {{2}, {1, 9}, None, 1},         {{0x80}, {0x7F}, None, 1},
        {{}, {1}, Sub, 0},
    };
    TData data;
    for (const Case& c : cases)
        EXPECT_EQ(data.CompareBinary(c.Value.data(), static_cast<Integer>(c.Value.size()), c.Field.data(),
                                     static_cast<Integer>(c.Field.size()), c.Options),
                  c.Expected);

    // Counted bytes against the three byte kinds of field.
    auto bytes = MakeData({{u"B", dtBytes, 3}, {u"V", dtVarBytes, 4}, {u"X", dtExtVarBytes}, {u"I", dtInt32}});
    TestRecord rec(*bytes);
    Byte fixed[] = {1, 2, 3, 0};          // the slot's size: length + 1
    Byte counted[] = {3, 0, 1, 2, 3, 0};  // count, then up to four bytes
    bytes->PutField(bytes->F(0), rec, fixed);
    bytes->PutField(bytes->F(1), rec, counted);
    bytes->PutField(bytes->F(2), rec, counted);
    Byte value[] = {2, 0, 1, 2};
    for (Integer i = 0; i < 3; ++i) {
        EXPECT_EQ(bytes->CompareFieldValue(value, dtVarBytes, bytes->F(i), rec, None), -1) << i;
        EXPECT_EQ(bytes->CompareFieldValue(value, dtVarBytes, bytes->F(i), rec, Key), 0) << i;
    }
    EXPECT_EQ(bytes->CompareFieldValue(value, dtVarBytes, bytes->F(3), rec, None), 0); // no byte form
}

TEST(MemDataCompare, NumbersAndDates)
{
    TData data;
    auto cmp = [&](auto v, auto f, Word type) {
        return data.InternalCompareFieldValue(&v, type, &f, type, 0, false, false, None);
    };
    EXPECT_EQ(cmp(Byte(0xFF), Byte(1), dtInt8), -1); // signed low bytes
    EXPECT_EQ(cmp(Byte(0xFF), Byte(1), dtUInt8), 1);
    EXPECT_EQ(cmp(SmallInt(-5), SmallInt(3), dtInt16), -1);
    EXPECT_EQ(cmp(Word(65535), Word(1), dtUInt16), 1);
    EXPECT_EQ(cmp(Word(1), Word(0), dtBool), 1);
    EXPECT_EQ(cmp(Word(2), Word(1), dtBool), 0); // both true
    EXPECT_EQ(cmp(Int64(-1), Int64(0), dtInt64), -1);
    EXPECT_EQ(cmp(UInt64(1) << 63, UInt64(1), dtUInt64), 1);
    EXPECT_EQ(cmp(Cardinal(0x80000000u), Cardinal(1), dtUInt32), 1);
    EXPECT_EQ(cmp(Int64(-10000), Int64(5), dtBCD), -1);
    EXPECT_EQ(cmp(2.5f, 2.5f, dtSingle), 0);
    EXPECT_EQ(cmp(0.1 + 0.2, 0.3, dtFloat), 1); // floats compare exactly

    TSQLTimeStamp t1{2020, 1, 2, 3, 4, 5, 5}, t2 = t1;
    t2.Fractions = 7;
    EXPECT_EQ(cmp(t1, t2, dtSQLTimeStamp), -1);
    EXPECT_EQ(cmp(t2, t1, dtSQLTimeStamp), 1);

    // Dates are equal within about a millisecond.
    double day = 43000.25;
    double halfMs = 0.5 / MSecsPerDay;
    EXPECT_EQ(cmp(day + halfMs, day, dtDateTime), 0);
    EXPECT_EQ(cmp(day + 2 / double(MSecsPerDay), day, dtDateTime), 1);
    EXPECT_EQ(data.InternalCompareFieldValue(&day, dtFloat, &day, dtDate, 0, false, false, None), 0);
    double dayAndHalfMs = day + halfMs;
    EXPECT_EQ(data.InternalCompareFieldValue(&dayAndHalfMs, dtFloat, &day, dtDateTime, 0, false, false, None), 0);
    EXPECT_EQ(data.InternalCompareFieldValue(&dayAndHalfMs, dtFloat, &day, dtFloat, 0, false, false, None), 1);

    // Types without an order compare equal.
    EXPECT_EQ(cmp(Int64(1), Int64(2), dtCursor), 0);
}

TEST(MemDataCompare, PackedDecimals)
{
    TData data;
    struct Case {
        const Char* Value;
        const Char* Field;
        int Expected;
    } cases[] = {
        {u"0.5", u"0.25", 1}, {u"-0.5", u"0.25", -1}, {u"0.25", u"0.25", 0}, {u"2", u"10", -1}, {u"-0.5", u"-0.75", 1},
    };
    for (const Case& c : cases) {
        TBcd v = StrToBcd(c.Value), f = StrToBcd(c.Field);
        EXPECT_EQ(data.InternalCompareFieldValue(&v, dtFMTBCD, &f, dtFMTBCD, 0, false, false, None), c.Expected)
            << String(c.Value).size();
    }
}

TEST(MemDataCompare, Variants)
{
    auto data = MakeData({{u"V", dtVariant}});
    TestRecord value(*data), field(*data);
    auto cmp = [&](const Variant& v, const Variant& f) {
        data->PutField(data->F(0), value, &v);
        data->PutField(data->F(0), field, &f);
        return data->CompareFieldValue(static_cast<Byte*>(value.Buf()) + data->F(0)->GetOffset(), dtVariant,
                                       data->F(0), field, None);
    };
    EXPECT_EQ(cmp(Variant(TBytes{1, 5, 3}), Variant(TBytes{1, 4, 9})), 1);
    EXPECT_EQ(cmp(Variant(TBytes{1, 2}), Variant(TBytes{1, 2, 3})), -1); // the longer array is greater
    EXPECT_EQ(cmp(Variant(TBytes{1, 2}), Variant(TBytes{1, 2})), 0);
    EXPECT_EQ(cmp(Null(), Variant(TBytes{1})), -1);
    EXPECT_EQ(cmp(Variant(TBytes{1}), Null()), 1);
    EXPECT_EQ(cmp(Variant(TBytes{1}), Variant(7)), 1); // by variant type code
    EXPECT_EQ(cmp(Variant(1), Variant(2.5)), -1);
    EXPECT_EQ(cmp(Variant(String(u"b")), Variant(String(u"a"))), 1);
    EXPECT_EQ(cmp(Variant(String(u"7")), Variant(7)), 0); // as text
    EXPECT_EQ(cmp(Variant(true), Null()), 1);             // by variant type code
}

TEST(MemDataCompare, SortOptions)
{
    TData data;
    EXPECT_TRUE(data.GetSortOptions(stCaseSensitive).Empty());
    EXPECT_EQ(data.GetSortOptions(stCaseInsensitive), CI);
    EXPECT_EQ(data.GetSortOptions(stBinary), Ord);
}

} // namespace
