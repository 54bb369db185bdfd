// SQL Server server types: their names in the shared registry, the column
// descriptions that identify them, and the fetch conversions a mapping rule
// may ask for.
#include "sqlserver/MSDataTypeMap.h"

#include <gtest/gtest.h>

TEST(MSDataTypeMap, TypeNamesAreRegisteredOnce)
{
    RegisterMSDataTypes();  // again: must not add a second copy
    const TDBTypeInfos& infos = DBTypeInfos();
    Integer ours = 0;
    for (Integer i = 0; i < infos.GetCount(); ++i)
        if (infos.GetTypeInfo(i)->GetDBProvider() == msSQLServerProvider)
            ++ours;
    EXPECT_EQ(ours, 30);  // 29 ids, Decimal and Numeric share 306

    struct Case {
        const Char* Name;
        Word Id;
        bool Length;
        bool Scale;
    };
    for (const Case& c : {Case{u"numeric", 306, true, true}, Case{u" Decimal ", 306, true, true},
                          Case{u"NVARCHAR", 321, true, false}, Case{u"Datetime2", 315, false, false},
                          Case{u"timestamp", 326, false, false}, Case{u"xml", 329, false, false}}) {
        const TDBTypeInfo* info = infos.FindTypeInfo(c.Name, msSQLServerProvider);
        ASSERT_NE(info, nullptr) << String(c.Name).size();
        EXPECT_EQ(info->GetDBType(), c.Id);
        EXPECT_EQ(info->GetLength(), c.Length);
        EXPECT_EQ(info->GetScale(), c.Scale);
    }
    EXPECT_EQ(infos.FindTypeInfo(u"Varchar2", msSQLServerProvider), nullptr);
}

TEST(MSDataTypeMap, ColumnDescriptionsGiveServerTypes)
{
    struct Case {
        DBTYPE Type;
        DBCOLUMNFLAGS Flags;
        DBLENGTH Length;
        Word Expected;
    };
    const DBCOLUMNFLAGS fixed = DBCOLUMNFLAGS_ISFIXEDLENGTH, isLong = DBCOLUMNFLAGS_ISLONG,
                        rowver = DBCOLUMNFLAGS_ISROWVER;
    const Case cases[] = {
        {DBTYPE_CY, fixed, 21, msMoney},
        {DBTYPE_CY, fixed, 10, msSmallmoney},
        {DBTYPE_DBTIMESTAMP, fixed, 16, msSmalldatetime},
        {DBTYPE_DBTIMESTAMP, fixed, 23, msDatetime},
        {DBTYPE_DBTIMESTAMP, fixed, 27, msDatetime2},
        {DBTYPE_DATE, 0, 24, msDatetime2},
        {DBTYPE_BYTES, fixed | rowver, 8, msTimestamp},
        {DBTYPE_BYTES, fixed, 8, msBinary},
        {DBTYPE_BYTES, 0, 8, msVarbinary},
        {DBTYPE_BYTES, isLong, 0x7FFFFFFF, msImage},
        {DBTYPE_STR, fixed, 10, msChar},
        {DBTYPE_STR, 0, 10, msVarchar},
        {DBTYPE_STR, isLong, 0x7FFFFFFF, msText},
        {DBTYPE_WSTR, fixed, 10, msNChar},
        {DBTYPE_WSTR, 0, 10, msNVarchar},
        {DBTYPE_WSTR, isLong, 0x7FFFFFFF, msNText},
        {DBTYPE_I2, 0, 2, msSmallint},
        {DBTYPE_UI2, 0, 2, msSmallint},
        {DBTYPE_UI4, 0, 4, msInt},
        {DBTYPE_UI1, 0, 1, msTinyint},
        {DBTYPE_UI8, 0, 8, msBigint},
        {DBTYPE_R4, 0, 4, msReal},
        {DBTYPE_R8, 0, 8, msFloat},
        {DBTYPE_BOOL, 0, 2, msBit},
        {DBTYPE_VARIANT, 0, 8000, msSqlVariant},
        {DBTYPE_GUID, 0, 16, msUniqueIdentifier},
        {DBTYPE_NUMERIC, 0, 19, msDecimal},
        {DBTYPE_DBDATE, 0, 10, msDate},
        {DBTYPE_DBTIME2, 0, 16, msTime},
        {DBTYPE_DBTIMESTAMPOFFSET, 0, 34, msDatetimeoffset},
        {DBTYPE_XML, isLong, 0x7FFFFFFF, msXml},
        {DBTYPE_UDT, 0, 100, 0},
        {DBTYPE_I1, 0, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TMSConverterManager::GetDBType(c.Type, c.Flags, c.Length), c.Expected)
            << "type " << c.Type << " flags " << c.Flags << " length " << c.Length;
}

TEST(MSDataTypeMap, FetchConvertersFollowTheServerType)
{
    TMSMapRules rules;
    TConverterManager* m = rules.GetConverterManager();
    ASSERT_EQ(m, &MSConverterManager());
    EXPECT_EQ(m->GetDBProvider(), 300);

    // Decimal of scale 0 may become any integer; with places it may not.
    const TFetchConverter* asInt = m->DetectFetchConverter(msDecimal, 18, 0, dtInt64);
    ASSERT_NE(asInt, nullptr);
    EXPECT_EQ(asInt->GetInternalDataType(), dtFMTBCD);
    EXPECT_EQ(m->DetectFetchConverter(msDecimal, 18, 2, dtInt64), nullptr);
    EXPECT_NE(m->DetectFetchConverter(msDecimal, 18, 0, dtUInt64), nullptr);
    ASSERT_NE(m->DetectFetchConverter(msDecimal, 18, 2, dtBCD), nullptr);
    EXPECT_EQ(m->DetectFetchConverter(msDecimal, 18, 2, dtBCD)->GetInternalDataType(), dtFloat);

    struct Case {
        Word DBType;
        Word Dest;
        Word Internal;  // dtUnknown: no converter
    };
    const Case cases[] = {
        {msTinyint, dtUInt64, dtUInt8}, {msTinyint, dtWStr, dtUInt8},  {msTinyint, dtBool, dtUnknown},
        {msNChar, dtAStr, dtAStr},      {msVarchar, dtWStr, dtWStr},   {msXml, dtWStr, dtWideMemo},
        {msText, dtAStr, dtMemo},       {msNText, dtMemo, dtMemo},     {msXml, dtInt32, dtUnknown},
        {msInt, dtInt64, dtUnknown},
    };
    for (const Case& c : cases) {
        const TFetchConverter* f = m->DetectFetchConverter(c.DBType, -1, -1, c.Dest);
        if (c.Internal == dtUnknown) {
            EXPECT_EQ(f, nullptr) << c.DBType << " as " << c.Dest;
        } else {
            ASSERT_NE(f, nullptr) << c.DBType << " as " << c.Dest;
            EXPECT_EQ(f->GetInternalDataType(), c.Internal) << c.DBType << " as " << c.Dest;
        }
    }
}

TEST(MSDataTypeMap, RulesNameServerTypesByTheirNames)
{
    TMSMapRules rules;
    // A rule for numeric of scale 0 fetched as a 64-bit integer.
    TCRMapRule* rule = rules.AddRule(u"", msNumeric, -1, -1, 0, 0, dtInt64, -1, -1, false);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rules.DetectDBTypeMapRule(msDecimal, 10, 0), rule);
    EXPECT_EQ(rules.DetectDBTypeMapRule(msDecimal, 10, 2), nullptr);
    // Scale cannot be given for a type that has none.
    EXPECT_THROW(rules.AddRule(u"", msInt, -1, -1, 0, 0, dtInt64, -1, -1, false), EInvalidDBTypeMapping);
}
