// Type mapping between the provider and the record store, parameter
// directions, provider names, isolation levels and object names.
#include "OLEDBTestSupport.h"

#include "windows/Loader.h"

#include <gtest/gtest.h>

TEST(OLEDBTypes, ParameterTypesBySqlServerAndCompact)
{
    struct Case {
        Word DataType;
        Word SubDataType;
        DBTYPE Server;   // major version 15
        DBTYPE Compact;  // major version 4
    };
    const Case cases[] = {
        {dtUnknown, 0, DBTYPE_VARIANT, DBTYPE_VARIANT},     {dtVariant, 0, DBTYPE_VARIANT, DBTYPE_VARIANT},
        {dtAStr, 0, DBTYPE_STR, DBTYPE_STR},                {dtExtWStr, 0, DBTYPE_WSTR, DBTYPE_WSTR},
        {dtInt8, 0, DBTYPE_I1, DBTYPE_UI1},                 {dtUInt16, 0, DBTYPE_I2, DBTYPE_UI2},
        {dtFloat, 0, DBTYPE_R8, DBTYPE_R8},                 {dtFloat, 102, DBTYPE_R8, DBTYPE_NUMERIC},
        {dtFMTBCD, 0, DBTYPE_NUMERIC, DBTYPE_NUMERIC},      {dtExtended, 0, DBTYPE_NUMERIC, DBTYPE_NUMERIC},
        {dtDate, 0, DBTYPE_DATE, DBTYPE_DATE},              {dtDateTime, 0, DBTYPE_DATE, DBTYPE_DBTIMESTAMP},
        {dtSQLTimeStamp, 0, DBTYPE_DATE, DBTYPE_DBTIMESTAMP}, {dtCurrency, 0, DBTYPE_R8, DBTYPE_CY},
        {dtBCD, 0, DBTYPE_CY, DBTYPE_NUMERIC},              {dtWideMemo, 0, DBTYPE_IUNKNOWN, DBTYPE_IUNKNOWN},
        {dtXML, 0, DBTYPE_IUNKNOWN, DBTYPE_IUNKNOWN},       {dtTable, 0, DBTYPE_TABLE, DBTYPE_TABLE},
        {dtExtVarBytes, 0, DBTYPE_BYTES, DBTYPE_BYTES},     {dtGuid, 0, DBTYPE_GUID, DBTYPE_GUID},
        {dtUInt64, 0, DBTYPE_UI8, DBTYPE_UI8},              {dtSingle, 0, DBTYPE_R4, DBTYPE_R4},
        {dtCursor, DBTYPE_HCHAPTER, DBTYPE_HCHAPTER, DBTYPE_HCHAPTER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetOLEDBType(c.DataType, c.SubDataType, 15), c.Server) << c.DataType << "/" << c.SubDataType;
        EXPECT_EQ(GetOLEDBType(c.DataType, c.SubDataType, 4), c.Compact) << c.DataType << "/" << c.SubDataType;
    }
}

TEST(OLEDBTypes, ColumnTypesByFlagsAndSwitches)
{
    struct Case {
        DBTYPE Type;
        bool IsLong, IsFixed;
        Integer Major;
        bool WideMemos, WideStrings;
        Integer Scale, Precision;
        bool Sensible, FMTBCD, BCD;
        Word Expected;  // dtUnknown: no mapping
    };
    const Case cases[] = {
        {DBTYPE_STR, true, false, 15, false, false, 0, 0, false, false, false, dtMemo},          // varchar(max)
        {DBTYPE_WSTR, true, false, 15, true, true, 0, 0, false, false, false, dtWideMemo},       // nvarchar(max)
        {DBTYPE_WSTR, true, false, 15, true, false, 0, 0, false, false, false, dtMemo},
        {DBTYPE_WSTR, true, false, 15, false, true, 0, 0, false, false, false, dtMemo},
        {DBTYPE_WSTR, false, false, 15, false, true, 0, 0, false, false, false, dtWStr},
        {DBTYPE_WSTR, false, false, 15, false, false, 0, 0, false, false, false, dtAStr},
        {DBTYPE_NUMERIC, false, true, 15, false, false, 2, 10, true, false, true, dtBCD},        // numeric(10,2)
        {DBTYPE_NUMERIC, false, true, 15, false, false, 2, 20, true, true, true, dtFMTBCD},      // numeric(20,2)
        {DBTYPE_NUMERIC, false, true, 15, false, false, 2, 20, true, false, true, dtFloat},
        {DBTYPE_NUMERIC, false, true, 15, false, false, 5, 10, false, false, true, dtBCD},
        {DBTYPE_NUMERIC, false, true, 15, false, false, 2, 10, false, false, false, dtFloat},
        {DBTYPE_BYTES, true, false, 15, false, false, 0, 0, false, false, false, dtBlob},
        {DBTYPE_BYTES, false, true, 15, false, false, 0, 0, false, false, false, dtBytes},
        {DBTYPE_BYTES, false, false, 15, false, false, 0, 0, false, false, false, dtVarBytes},
        {DBTYPE_UI2, false, true, 15, false, false, 0, 0, false, false, false, dtInt32},
        {DBTYPE_UI2, false, true, 3, false, false, 0, 0, false, false, false, dtUInt16},
        {DBTYPE_UI4, false, true, 4, false, false, 0, 0, false, false, false, dtUInt32},
        {DBTYPE_DBTIMESTAMPOFFSET, false, true, 15, false, false, 0, 0, false, false, false, dtDateTime},
        {DBTYPE_DBTIME2, false, true, 15, false, false, 0, 0, false, false, false, dtTime},
        {DBTYPE_XML, true, false, 15, false, false, 0, 0, false, false, false, dtXML},
        {DBTYPE_UDT, true, false, 15, false, false, 0, 0, false, false, false, dtBlob},
        {DBTYPE_UI8, false, true, 15, false, false, 0, 0, false, false, false, dtUInt64},
        {DBTYPE_I1, false, true, 15, false, false, 0, 0, false, false, false, dtUnknown},
        {DBTYPE_DECIMAL, false, true, 15, false, false, 0, 0, false, false, false, dtUnknown},
    };
    for (const Case& c : cases) {
        Word dt = 9999;
        const bool mapped = GetInternalType(c.Type, c.IsLong, c.IsFixed, c.Major, dt, c.WideMemos, c.WideStrings,
                                            c.Scale, c.Precision, c.Sensible, c.FMTBCD, c.BCD);
        EXPECT_EQ(mapped, c.Expected != dtUnknown) << "type " << c.Type;
        if (mapped) {
            EXPECT_EQ(dt, c.Expected) << "type " << c.Type << " precision " << c.Precision;
        }
    }
}

TEST(OLEDBTypes, DirectionsAndIsolationLevels)
{
    EXPECT_EQ(GetParamIO(pdInput), DBPARAMIO_INPUT);
    EXPECT_EQ(GetParamIO(pdUnknown), DBPARAMIO_INPUT);
    EXPECT_EQ(GetParamIO(pdInputOutput), DBPARAMIO_INPUT | DBPARAMIO_OUTPUT);
    EXPECT_EQ(GetParamIO(pdOutput), DBPARAMIO_OUTPUT);
    EXPECT_EQ(GetParamIO(pdResult), DBPARAMIO_OUTPUT);
    EXPECT_EQ(GetParamDirection(DBPARAMTYPE_INPUT), pdInput);
    EXPECT_EQ(GetParamDirection(DBPARAMTYPE_INPUTOUTPUT), pdInputOutput);
    EXPECT_EQ(GetParamDirection(DBPARAMTYPE_OUTPUT), pdOutput);
    EXPECT_EQ(GetParamDirection(DBPARAMTYPE_RETURNVALUE), pdResult);

    EXPECT_EQ(GetIsolationLevel(ilReadCommitted), 0x1000);
    EXPECT_EQ(GetIsolationLevel(ilReadUnCommitted), 0x100);
    EXPECT_EQ(GetIsolationLevel(ilRepeatableRead), 0x10000);
    EXPECT_EQ(GetIsolationLevel(ilIsolated), 0x100000);
    EXPECT_EQ(GetIsolationLevel(ilSnapshot), 0x1000000);
    try {
        GetIsolationLevel(ilCustom);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.GetMessage(), u"Unsupported transaction isolation level");
    }
}

TEST(OLEDBTypes, ProviderNamesBothWays)
{
    EXPECT_EQ(GetProviderName(prAuto), u"SQLOLEDB.1");
    EXPECT_EQ(GetProviderName(prSQL), u"SQLOLEDB.1");
    EXPECT_EQ(GetProviderName(prNativeClient, cvAuto, ncAuto), u"SQLNCLI.1");
    EXPECT_EQ(GetProviderName(prNativeClient, cvAuto, nc2008), u"SQLNCLI10.1");
    EXPECT_EQ(GetProviderName(prNativeClient, cvAuto, nc2012), u"SQLNCLI11.1");
    EXPECT_EQ(GetProviderName(prCompact, cv30), u"MICROSOFT.SQLSERVER.MOBILE.OLEDB.3.0");
    EXPECT_EQ(GetProviderName(prCompact, cvAuto), u"MICROSOFT.SQLSERVER.MOBILE.OLEDB.4.0");

    EXPECT_EQ(GetProvider(u"sqlncli10.1"), prNativeClient);
    EXPECT_EQ(GetProvider(u"SQLNCLI10"), prAuto);
    EXPECT_EQ(GetProvider(u"SQLOLEDB.1"), prSQL);
    EXPECT_EQ(GetProvider(u"Microsoft.SQLSERVER.Mobile.OLEDB.3.5"), prCompact);
    EXPECT_EQ(GetCompactVersion(u"microsoft.sqlserver.mobile.oledb.3.5"), cv35);
    EXPECT_EQ(GetCompactVersion(u"SQLOLEDB.1"), cvAuto);
    EXPECT_EQ(GetNativeClientVersion(u"SQLNCLI.1", ncAuto), ncAuto);
    EXPECT_EQ(GetNativeClientVersion(u"SQLNCLI.1", nc2005), nc2005);
    EXPECT_EQ(GetNativeClientVersion(u"sqlncli11.1", ncAuto), nc2012);
    EXPECT_EQ(GetNativeClientVersion(u"SQLNCLI10.1", nc2005), nc2008);

    EXPECT_TRUE(IsNativeClient(CLSID_SQLNCLI10));
    EXPECT_FALSE(IsNativeClient(CLSID_SQLOLEDB));
    EXPECT_TRUE(IsCompactVersion(3));
    EXPECT_FALSE(IsCompactVersion(9));
}

TEST(OLEDBTypes, FullObjectNamesAndParameterPrefixes)
{
    String r;
    GetFullObjectName(u"Shop", u"dbo", u"my table", r, u"SHOP");
    EXPECT_EQ(r, u"dbo.[my table]");
    GetFullObjectName(u"Other", u"dbo", u"t", r, u"Shop");
    EXPECT_EQ(r, u"Other.dbo.t");
    GetFullObjectName(u"", u"", u"t", r, u"Shop");
    EXPECT_EQ(r, u"t");

    EXPECT_EQ(RemoveParamPrefix(u"@id"), u"id");
    EXPECT_EQ(RemoveParamPrefix(u"id"), u"id");
    EXPECT_EQ(RemoveParamPrefix(u""), u"");
    EXPECT_EQ(RemoveParamPrefix(u"@" + String(1200, u'x')).size(), 1000u);
}

TEST(OLEDBTypes, FilestreamWithoutTheLibrary)
{
    // No native-client library here: the entry keeps answering that the
    // provider is missing instead of calling nowhere.
    LoadNativeClientLibrary();
    try {
        GetOpenSqlFilestream()(u"path", 0, 0, nullptr, 0, nullptr);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.GetMessage(), u"Required provider is not installed");
    }
    VARIANT v = BoolToVariant(true);
    EXPECT_EQ(v.vt, VT_BOOL);
    EXPECT_EQ(v.boolVal, VARIANT_TRUE);
}
