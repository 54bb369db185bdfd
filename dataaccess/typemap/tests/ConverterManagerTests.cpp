// The converter manager: the base table of on-demand conversions (its size,
// the pairs it leaves out, the converters and size functions of its rows),
// fetch-converter ranges and first-match detection, and a round trip of a
// value through every registered pair whose source is a plain value.
#include "ConverterTestSupport.h"

#include "rtl/Bcd.h"

#include <map>
#include <set>

using namespace convtest;

namespace {

using TDC = TDataConverters;

} // namespace

TEST(ConverterManager, FreshManagerHoldsTheBaseTable)
{
    TConverterManager m;
    EXPECT_EQ(m.GetOnDemandConverterCount(), 540);
    EXPECT_EQ(m.GetFetchConverterCount(), 0);
    EXPECT_EQ(m.GetDBProvider(), 0);

    // No pair twice, every row with both converters, and the group sizes
    // of the table.
    std::set<std::pair<Word, Word>> pairs;
    std::map<Word, int> groups;
    for (Integer i = 0; i < m.GetOnDemandConverterCount(); ++i) {
        const TOnDemandConverter* c = m.GetOnDemandConverter(i);
        EXPECT_TRUE(pairs.insert({c->GetSourceDataType(), c->GetDestDataType()}).second) << i;
        EXPECT_TRUE(c->GetGetDataConverter() && c->GetPutDataConverter()) << i;
        ++groups[c->GetSourceDataType()];
    }
    const std::map<Word, int> expected = {
        {dtBool, 20},     {dtInt8, 20},     {dtUInt8, 20},        {dtInt16, 20},    {dtUInt16, 20},
        {dtInt32, 20},    {dtUInt32, 20},   {dtInt64, 20},        {dtSingle, 20},   {dtFloat, 20},
        {dtCurrency, 20}, {dtExtended, 20}, {dtBCD, 21},          {dtFMTBCD, 21},   {dtDate, 9},
        {dtTime, 9},      {dtDateTime, 10}, {dtSQLTimeStamp, 10}, {dtAStr, 26},     {dtWStr, 26},
        {dtExtAStr, 26},  {dtExtWStr, 26},  {dtMemo, 5},          {dtWideMemo, 5},  {dtBlob, 27},
        {dtBytes, 25},    {dtVarBytes, 25}, {dtExtVarBytes, 25},  {dtGuid, 4},
    };
    EXPECT_EQ(groups, expected);
}

TEST(ConverterManager, RowsCarryTheirConvertersAndSizeFunctions)
{
    TConverterManager m;
    struct Row {
        Word s, d;
        TConvertProcedure get, put;
    };
    const Row rows[] = {
        {dtBool, dtInt8, &TDC::BoolToInt8, &TDC::Int8ToBool},
        {dtFloat, dtCurrency, &TDC::CopyInt64, &TDC::CopyInt64},
        {dtCurrency, dtFloat, &TDC::CopyInt64, &TDC::CopyInt64},
        {dtCurrency, dtInt32, &TDC::FloatToInt32, &TDC::Int32ToFloat},
        {dtMemo, dtWideMemo, &TDC::CopyPtr, &TDC::CopyPtr},
        {dtBlob, dtMemo, &TDC::CopyPtr, &TDC::CopyPtr},
        {dtBlob, dtExtWStr, &TDC::MemoToExtWStr, &TDC::ExtWStrToMemo},
        {dtBlob, dtDate, &TDC::BlobToDate, &TDC::DateToBlob},
        {dtBCD, dtBCD, &TDC::BCDToBCD, &TDC::BCDToBCD},
        {dtFMTBCD, dtFMTBCD, &TDC::FMTBCDToFMTBCD, &TDC::FMTBCDToFMTBCD},
        {dtExtAStr, dtGuid, &TDC::ExtAStrToGuid, &TDC::GuidToExtAStr},
        {dtExtVarBytes, dtWStr, &TDC::ExtVarBytesToWStr, &TDC::WStrToExtVarBytes},
    };
    for (const Row& r : rows) {
        const TOnDemandConverter* c = m.DetectOnDemandConverter(r.s, r.d);
        ASSERT_NE(c, nullptr) << r.s << "->" << r.d;
        EXPECT_EQ(c->GetGetDataConverter(), r.get) << r.s << "->" << r.d;
        EXPECT_EQ(c->GetPutDataConverter(), r.put) << r.s << "->" << r.d;
    }

    // Length and scale functions, by what they answer (none: empty).
    struct Sizes {
        Word s, d;
        Integer storedLength, length, scale; // -1: no function
    };
    const Sizes sizes[] = {
        {dtWStr, dtBytes, 10, 20, -1},   {dtBytes, dtWStr, 11, 5, -1},    {dtExtWStr, dtVarBytes, 3, 6, -1},
        {dtVarBytes, dtExtWStr, 7, 3, -1}, {dtAStr, dtBytes, 10, 10, -1}, {dtWStr, dtAStr, 10, 10, -1},
        {dtAStr, dtGuid, 5, 38, -1},     {dtGuid, dtWStr, 5, 38, -1},     {dtInt32, dtBCD, 10, 0, 0},
        {dtAStr, dtFMTBCD, 10, 0, 0},    {dtBCD, dtFMTBCD, 12, 12, 12},   {dtBlob, dtBCD, 8, -1, -1},
        {dtInt32, dtAStr, 10, -1, -1},   {dtDate, dtAStr, 10, -1, -1},
    };
    for (const Sizes& z : sizes) {
        const TOnDemandConverter* c = m.DetectOnDemandConverter(z.s, z.d);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->GetCalcLength() ? c->GetCalcLength()(z.storedLength) : -1, z.length) << z.s << "->" << z.d;
        EXPECT_EQ(c->GetCalcScale() ? c->GetCalcScale()(z.storedLength) : -1, z.scale) << z.s << "->" << z.d;
    }
    EXPECT_THROW(TSizeConverters::SizeX2(0x40000000), EIntOverflow);
    EXPECT_EQ(TSizeConverters::SizeDiv2(-5), -2);
}

TEST(ConverterManager, PairsOutsideTheTableHaveNoConversion)
{
    TConverterManager m;
    const std::pair<Word, Word> absent[] = {
        {dtInt8, dtInt8},     {dtBool, dtBool},       {dtCurrency, dtCurrency}, {dtInt32, dtBlob},
        {dtAStr, dtBlob},     {dtBlob, dtBlob},       {dtDate, dtTime},         {dtTime, dtDate},
        {dtDate, dtInt32},    {dtInt32, dtDate},      {dtSQLTimeStamp, dtBCD},  {dtGuid, dtInt32},
        {dtGuid, dtGuid},     {dtBytes, dtGuid},      {dtMemo, dtInt32},        {dtInt32, dtMemo},
        {dtAStr, dtMemo},     {dtDate, dtGuid},       {dtInt64, dtUInt64},      {dtUInt64, dtAStr},
        {dtAStr, dtUInt64},   {Word(100), dtAStr},     {dtVariant, dtAStr},
    };
    for (const auto& [s, d] : absent)
        EXPECT_EQ(m.DetectOnDemandConverter(s, d), nullptr) << s << "->" << d;

    m.ClearOnDemandConverters();
    EXPECT_EQ(m.GetOnDemandConverterCount(), 0);
    EXPECT_EQ(m.DetectOnDemandConverter(dtBool, dtInt8), nullptr);
}

namespace {

// A provider's manager: its own provider code, fetch converters, and a
// pair the base table already holds.
class TTestManager : public TConverterManager {
public:
    TTestManager()
    {
        AddFetchConverter(301, 1, 10, -1, -1, dtAStr);
        AddFetchConverter(301, dtAStr, dtWStr, &TSizeConverters::SizeX2, {});
        AddFetchConverter(399, dtUInt64);
        AddFetchConverter(302, -1, -1, 0, 2, dtFMTBCD, dtBCD, &TSizeConverters::CopySize,
                          &TSizeConverters::CopySize);
        AddOnDemandConverter(dtBool, dtInt8, &TDataConverters::CopyInt16, &TDataConverters::CopyInt16);
        AddOnDemandConverter(dtXmlTypeCode, dtWStr, &TDataConverters::CopyPtr, &TDataConverters::CopyPtr);
    }
    Word GetDBProvider() const override { return 300; }
    static constexpr Word dtXmlTypeCode = 100;
};

} // namespace

TEST(ConverterManager, FetchConvertersMatchTheirRangesFirstRegisteredFirst)
{
    TTestManager m;
    EXPECT_EQ(m.GetDBProvider(), 300);
    ASSERT_EQ(m.GetFetchConverterCount(), 4);

    // Length range 1..10: 1, 10 and "not reported" match, 11 goes to the
    // open registration after it.
    TFetchConverter* narrow = m.GetFetchConverter(0);
    TFetchConverter* open = m.GetFetchConverter(1);
    EXPECT_EQ(m.DetectFetchConverter(301, 1, -1, dtAStr), narrow);
    EXPECT_EQ(m.DetectFetchConverter(301, 10, 7, dtAStr), narrow);
    EXPECT_EQ(m.DetectFetchConverter(301, -1, -1, dtAStr), narrow);
    EXPECT_EQ(m.DetectFetchConverter(301, 11, -1, dtAStr), open);
    EXPECT_EQ(m.DetectFetchConverter(301, 11, -1, dtWStr), nullptr);
    EXPECT_EQ(m.DetectFetchConverter(303, 5, -1, dtAStr), nullptr);

    // Which argument is the field type and which the fetch type.
    EXPECT_EQ(narrow->GetDestDataType(), dtAStr);
    EXPECT_EQ(narrow->GetInternalDataType(), dtAStr);
    EXPECT_EQ(open->GetDestDataType(), dtAStr);
    EXPECT_EQ(open->GetInternalDataType(), dtWStr);
    EXPECT_EQ(open->GetCalcLength()(7), 14);
    EXPECT_FALSE(open->GetCalcScale());

    const TFetchConverter* u64 = m.DetectFetchConverter(399, 8, 0, dtUInt64);
    ASSERT_NE(u64, nullptr);
    EXPECT_EQ(u64->GetInternalDataType(), dtUInt64);

    // Scale range 0..2.
    EXPECT_NE(m.DetectFetchConverter(302, 18, 2, dtFMTBCD), nullptr);
    EXPECT_EQ(m.DetectFetchConverter(302, 18, 3, dtFMTBCD), nullptr);

    m.DeleteFetchConverter(0);
    EXPECT_EQ(m.DetectFetchConverter(301, 5, -1, dtAStr), open);
    EXPECT_THROW(m.GetFetchConverter(10), Exception);
    m.ClearFetchMappers();
    EXPECT_EQ(m.GetFetchConverterCount(), 0);

    // A pair appended again is never found: the base row comes first. Type
    // codes beyond the built-in ones register like any other.
    EXPECT_EQ(m.DetectOnDemandConverter(dtBool, dtInt8)->GetGetDataConverter(), &TDataConverters::BoolToInt8);
    ASSERT_NE(m.DetectOnDemandConverter(TTestManager::dtXmlTypeCode, dtWStr), nullptr);
}

// ---------------------------------------------------------------------------
// Every registered pair whose source is a plain value: the value goes to
// the destination and back through the pair's get and put converters and
// arrives unchanged, both with status 0. This catches a pair wired to the
// wrong converter, get and put swapped, or a destination rule that loses
// an ordinary value.

namespace {

struct Sample {
    std::vector<Byte> bytes;
};

std::vector<Byte> Sized(const void* p, std::size_t n)
{
    const Byte* b = static_cast<const Byte*>(p);
    return std::vector<Byte>(b, b + n);
}

// One ordinary value of each plain type (1 for numbers, so that Bool keeps
// it too).
bool SampleOf(Word t, std::vector<Byte>& out)
{
    switch (t) {
    case dtBool: { const Word v = 0xFFFF; out = Sized(&v, 2); return true; }
    case dtInt8: case dtUInt8: { const Byte v = 1; out = Sized(&v, 1); return true; }
    case dtInt16: case dtUInt16: { const Word v = 1; out = Sized(&v, 2); return true; }
    case dtInt32: case dtUInt32: { const Cardinal v = 1; out = Sized(&v, 4); return true; }
    case dtInt64: { const Int64 v = 1; out = Sized(&v, 8); return true; }
    case dtSingle: { const float v = 1; out = Sized(&v, 4); return true; }
    case dtFloat: case dtCurrency: { const double v = 1; out = Sized(&v, 8); return true; }
    case dtExtended: { Byte v[10]; WriteExtended(1, v); out = Sized(v, 10); return true; }
    case dtBCD: { const Int64 v = 10000; out = Sized(&v, 8); return true; }
    case dtFMTBCD: { const TBcd v = StrToBcd(u"1"); out = Sized(&v, sizeof v); return true; }
    case dtDate: { const Integer v = DateDelta + 40000; out = Sized(&v, 4); return true; }
    case dtTime: { const Integer v = 3723000; out = Sized(&v, 4); return true; }
    case dtDateTime: {
        const double v = (DateDelta + 40000.0) * MSecsPerDay + 3723000;
        out = Sized(&v, 8);
        return true;
    }
    case dtSQLTimeStamp: { const TSQLTimeStamp v{2009, 7, 6, 1, 2, 3, 0}; out = Sized(&v, 16); return true; }
    case dtGuid: {
        const char v[39] = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
        out = Sized(v, 39);
        return true;
    }
    default: return false;
    }
}

bool SameValue(Word t, const std::vector<Byte>& a, const std::vector<Byte>& b)
{
    if (t == dtFMTBCD) {
        TBcd x, y;
        std::memcpy(&x, a.data(), sizeof x);
        std::memcpy(&y, b.data(), sizeof y);
        return BcdCompare(x, y) == 0;
    }
    return a == b;
}

Integer DestLenFor(Word d, Integer sourceSize)
{
    switch (d) {
    case dtBytes: return sourceSize; // the put direction reads back exactly the value
    case dtVarBytes: case dtExtVarBytes: case dtAStr: case dtWStr: case dtExtAStr: case dtExtWStr: return 60;
    default: return 0;
    }
}

} // namespace

TEST(ConverterManager, PlainValuesRoundTripThroughEveryRegisteredPair)
{
    TFormatSettingsScope invariant{TFormatSettings::Invariant()};
    TStringHeap heap;
    TConverterManager m;
    int tried = 0;
    for (Integer i = 0; i < m.GetOnDemandConverterCount(); ++i) {
        const TOnDemandConverter* c = m.GetOnDemandConverter(i);
        const Word s = c->GetSourceDataType(), d = c->GetDestDataType();
        std::vector<Byte> value;
        if (!SampleOf(s, value))
            continue;
        // A time stamp to Date or Time drops half of it on purpose.
        if ((s == dtDateTime || s == dtSQLTimeStamp) && (d == dtDate || d == dtTime))
            continue;
        ++tried;
        const Integer len = DestLenFor(d, static_cast<Integer>(value.size()));
        alignas(8) Byte mid[128] = {};
        const TConvertStatus there =
            c->GetGetDataConverter()(&heap, value.data(), static_cast<Integer>(value.size()), 0, mid, len, 0, false);
        EXPECT_EQ(there, csSuccess) << s << "->" << d;
        std::vector<Byte> back(value.size(), 0xCC);
        const TConvertStatus again = c->GetPutDataConverter()(&heap, mid, len, 0, back.data(),
                                                              s == dtGuid ? 38 : 0, 0, false);
        EXPECT_EQ(again, csSuccess) << s << "->" << d << "->" << s;
        EXPECT_TRUE(SameValue(s, value, back)) << s << "->" << d << "->" << s;
        if (d == dtExtAStr || d == dtExtWStr || d == dtExtVarBytes)
            heap.DisposeBuf(ReadPtr(mid));
    }
    EXPECT_GT(tried, 300);
}
