// SQL Server's half of data-type mapping: the server type names and their
// ids in the shared type registry (provider base 300), the fetch converters
// that say which field types a column of each server type may be fetched
// as, and the translation of an OLE DB column description into a server
// type id. Mapping rules of SQL Server commands (TMSMapRules) answer the one
// converter manager of this module.
#pragma once

#include "typemap/CRDataTypeMap.h"

#include "oledb/OleDbTypes.h"
#include "store/MemData.h"

// Internal type of XML values (a UTF-16 text held in a blob).
constexpr Word dtXML = 100;

// Server type ids. Decimal and Numeric share one id.
constexpr Word msSQLServerProvider = 300;
constexpr Word msBit = 301;
constexpr Word msTinyint = 302;
constexpr Word msSmallint = 303;
constexpr Word msInt = 304;
constexpr Word msBigint = 305;
constexpr Word msDecimal = 306;
constexpr Word msNumeric = 306;
constexpr Word msSmallmoney = 307;
constexpr Word msMoney = 308;
constexpr Word msFloat = 309;
constexpr Word msReal = 310;
constexpr Word msDatetime = 311;
constexpr Word msSmalldatetime = 312;
constexpr Word msDate = 313;
constexpr Word msTime = 314;
constexpr Word msDatetime2 = 315;
constexpr Word msDatetimeoffset = 316;
constexpr Word msChar = 317;
constexpr Word msVarchar = 318;
constexpr Word msText = 319;
constexpr Word msNChar = 320;
constexpr Word msNVarchar = 321;
constexpr Word msNText = 322;
constexpr Word msBinary = 323;
constexpr Word msVarbinary = 324;
constexpr Word msImage = 325;
constexpr Word msTimestamp = 326;
constexpr Word msUniqueIdentifier = 327;
constexpr Word msSqlVariant = 328;
constexpr Word msXml = 329;

// Registers the SQL Server type names in DBTypeInfos(); runs once when the
// module starts, and later calls do nothing.
void RegisterMSDataTypes();

class TMSConverterManager : public TConverterManager {
public:
    TMSConverterManager();
    String ClassName() const override { return u"TMSConverterManager"; }
    Word GetDBProvider() const override { return msSQLServerProvider; }

    // The server type id of a column described by the provider; 0 for a
    // type with no id. Length is the column size the provider reports.
    static Word GetDBType(DBTYPE OLEDBType, DBCOLUMNFLAGS ColumnFlags, DBLENGTH Length);
};

// The module's converter manager: created on first use and never destroyed,
// since field descriptors of record sets alive at exit still point into it.
TMSConverterManager& MSConverterManager();

class TMSMapRules : public TCRMapRules {
public:
    TMSMapRules() = default;
    String ClassName() const override { return u"TMSMapRules"; }
    TConverterManager* GetConverterManager() const override { return &MSConverterManager(); }
};
