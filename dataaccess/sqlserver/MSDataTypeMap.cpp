// SQL Server server types in the shared registry and the converter manager
// of the SQL Server provider. The fetch converters are a table in the order
// the manager searches it: narrow ranges (decimal of scale 0 as integers)
// must come before wider ones of the same type and destination, because the
// manager takes the first match.
#include "sqlserver/MSDataTypeMap.h"

#include <mutex>

void RegisterMSDataTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct Entry {
            Word Id;
            const Char* Name;
            bool Length;
            bool Scale;
        };
        static const Entry Types[] = {
            {msBit, u"Bit", false, false},
            {msTinyint, u"Tinyint", false, false},
            {msSmallint, u"Smallint", false, false},
            {msInt, u"Int", false, false},
            {msBigint, u"Bigint", false, false},
            {msDecimal, u"Decimal", true, true},
            {msNumeric, u"Numeric", true, true},
            {msSmallmoney, u"Smallmoney", false, false},
            {msMoney, u"Money", false, false},
            {msFloat, u"Float", false, false},
            {msReal, u"Real", false, false},
            {msDatetime, u"Datetime", false, false},
            {msSmalldatetime, u"Smalldatetime", false, false},
            {msDate, u"Date", false, false},
            {msTime, u"Time", false, false},
            {msDatetime2, u"Datetime2", false, false},
            {msDatetimeoffset, u"Datetimeoffset", false, false},
            {msChar, u"Char", true, false},
            {msVarchar, u"Varchar", true, false},
            {msText, u"Text", false, false},
            {msNChar, u"NChar", true, false},
            {msNVarchar, u"NVarchar", true, false},
            {msNText, u"NText", false, false},
            {msBinary, u"Binary", true, false},
            {msVarbinary, u"Varbinary", true, false},
            {msImage, u"Image", false, false},
            {msTimestamp, u"Timestamp", false, false},
            {msUniqueIdentifier, u"UniqueIdentifier", false, false},
            {msSqlVariant, u"SqlVariant", false, false},
            {msXml, u"Xml", false, false},
        };
        for (const Entry& e : Types)
            DBTypeInfos().Add(e.Id, e.Name, e.Length, e.Scale);
    });
}

namespace {
[[maybe_unused]] const bool MSTypesRegistered = (RegisterMSDataTypes(), true);
} // namespace

TMSConverterManager::TMSConverterManager()
{
    RegisterMSDataTypes();
    // Decimal: as a double, as a BCD fetched through a double, as a
    // big decimal; with no places, as any integer (fetched as a big decimal
    // so no digit is lost on the way); and as text.
    AddFetchConverter(msDecimal, dtFloat, dtFloat, {}, {});
    AddFetchConverter(msDecimal, dtBCD, dtFloat, {}, {});
    AddFetchConverter(msDecimal, dtFMTBCD, dtFMTBCD, {}, {});
    for (Word dest : {dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64, dtUInt64})
        AddFetchConverter(msDecimal, -1, -1, 0, 0, dest, dtFMTBCD, {}, {});
    AddFetchConverter(msDecimal, dtAStr, dtFMTBCD, {}, {});
    AddFetchConverter(msDecimal, dtWStr, dtFMTBCD, {}, {});

    // Tinyint is unsigned on the server: widen it through the unsigned byte.
    for (Word dest : {dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64, dtUInt64, dtAStr, dtWStr})
        AddFetchConverter(msTinyint, dest, dtUInt8, {}, {});

    // Short texts either way.
    for (Word db : {msChar, msVarchar, msNChar, msNVarchar}) {
        AddFetchConverter(db, dtAStr);
        AddFetchConverter(db, dtWStr);
    }
    // Long texts and XML as memos, or as strings read through a memo.
    for (Word db : {msText, msNText, msXml}) {
        AddFetchConverter(db, dtMemo);
        AddFetchConverter(db, dtWideMemo);
        AddFetchConverter(db, dtAStr, dtMemo, {}, {});
        AddFetchConverter(db, dtWStr, dtWideMemo, {}, {});
    }
}

Word TMSConverterManager::GetDBType(DBTYPE OLEDBType, DBCOLUMNFLAGS ColumnFlags, DBLENGTH Length)
{
    const bool isLong = (ColumnFlags & DBCOLUMNFLAGS_ISLONG) != 0;
    const bool isFixed = (ColumnFlags & DBCOLUMNFLAGS_ISFIXEDLENGTH) != 0;
    switch (OLEDBType) {
    case DBTYPE_I2:
    case DBTYPE_UI2:
        return msSmallint;
    case DBTYPE_I4:
    case DBTYPE_UI4:
        return msInt;
    case DBTYPE_R4:
        return msReal;
    case DBTYPE_R8:
        return msFloat;
    case DBTYPE_CY:
        // Money is described with 19 digits and more, smallmoney with 10.
        return Length > 10 ? msMoney : msSmallmoney;
    case DBTYPE_DATE:
    case DBTYPE_DBTIMESTAMP:
        // The display length tells the kinds apart: smalldatetime 16,
        // datetime 23, datetime2 up to 27.
        if (Length <= 16)
            return msSmalldatetime;
        return Length > 23 ? msDatetime2 : msDatetime;
    case DBTYPE_BOOL:
        return msBit;
    case DBTYPE_VARIANT:
        return msSqlVariant;
    case DBTYPE_UI1:
        return msTinyint;
    case DBTYPE_I8:
    case DBTYPE_UI8:
        return msBigint;
    case DBTYPE_GUID:
        return msUniqueIdentifier;
    case DBTYPE_BYTES:
        if (ColumnFlags & DBCOLUMNFLAGS_ISROWVER)
            return msTimestamp;
        if (isLong)
            return msImage;
        return isFixed ? msBinary : msVarbinary;
    case DBTYPE_STR:
        if (isLong)
            return msText;
        return isFixed ? msChar : msVarchar;
    case DBTYPE_WSTR:
        if (isLong)
            return msNText;
        return isFixed ? msNChar : msNVarchar;
    case DBTYPE_NUMERIC:
        return msDecimal;
    case DBTYPE_DBDATE:
        return msDate;
    case DBTYPE_XML:
        return msXml;
    case DBTYPE_DBTIME2:
        return msTime;
    case DBTYPE_DBTIMESTAMPOFFSET:
        return msDatetimeoffset;
    default:
        return 0;
    }
}

TMSConverterManager& MSConverterManager()
{
    static TMSConverterManager* const instance = new TMSConverterManager;
    return *instance;
}
