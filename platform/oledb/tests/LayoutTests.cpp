// Record layouts the database layer lays into buffers or passes through
// pointers, and the published ids it compares. The sizes are checked at
// compile time; the ids at run time so a mistyped digit shows its text.
#include "oledb/OleDbIntf.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>

// Value records: exact sizes, whatever the platform.
static_assert(sizeof(DB_NUMERIC) == 19 && offsetof(DB_NUMERIC, val) == 3);
static_assert(sizeof(DBTIMESTAMP) == 16 && offsetof(DBTIMESTAMP, fraction) == 12);
static_assert(sizeof(DBDATE) == 6 && sizeof(DBTIME) == 6);
static_assert(sizeof(DBTIME2) == 12 && offsetof(DBTIME2, fraction) == 8);
static_assert(sizeof(DBTIMESTAMPOFFSET) == 20 && offsetof(DBTIMESTAMPOFFSET, timezone_minute) == 18);
static_assert(sizeof(CY) == 8 && sizeof(BOID) == 16);

// Pointer-holding records: natural alignment, pointer-sized slots.
constexpr std::size_t P = sizeof(void*);
static_assert(P == 8, "the provider layer is built for 64-bit targets");
static_assert(sizeof(HROW) == P && sizeof(HACCESSOR) == P && sizeof(DBLENGTH) == P && sizeof(DBROWCOUNT) == P);
static_assert(sizeof(VARIANT) == 24 && offsetof(VARIANT, lVal) == 8);
static_assert(sizeof(DBID) == 32 && offsetof(DBID, eKind) == 16 && offsetof(DBID, uName) == 24);
static_assert(sizeof(DBPROP) == 72 && offsetof(DBPROP, colid) == 16 && offsetof(DBPROP, vValue) == 48);
static_assert(sizeof(DBPROPSET) == 32 && offsetof(DBPROPSET, cProperties) == 8 &&
              offsetof(DBPROPSET, guidPropertySet) == 12);
static_assert(sizeof(DBPROPIDSET) == 32 && offsetof(DBPROPIDSET, guidPropertySet) == 12);
static_assert(sizeof(DBOBJECT) == 20 && offsetof(DBOBJECT, iid) == 4);
static_assert(sizeof(DBBINDING) == 88 && offsetof(DBBINDING, dwPart) == 56 && offsetof(DBBINDING, cbMaxLen) == 72 &&
              offsetof(DBBINDING, wType) == 84 && offsetof(DBBINDING, bScale) == 87);
static_assert(sizeof(DBPARAMS) == 24 && offsetof(DBPARAMS, hAccessor) == 16);
static_assert(sizeof(DBPARAMBINDINFO) == 32 && offsetof(DBPARAMBINDINFO, dwFlags) == 24);
static_assert(sizeof(DBPARAMINFO) == 48 && offsetof(DBPARAMINFO, iOrdinal) == 8 && offsetof(DBPARAMINFO, wType) == 40);
static_assert(sizeof(DBCOLUMNINFO) == 80 && offsetof(DBCOLUMNINFO, ulColumnSize) == 32 &&
              offsetof(DBCOLUMNINFO, wType) == 40 && offsetof(DBCOLUMNINFO, columnid) == 48);
static_assert(sizeof(SSPARAMPROPS) == 24 && offsetof(SSPARAMPROPS, rgPropertySets) == 16);
static_assert(sizeof(SSERRORINFO) == 32 && offsetof(SSERRORINFO, lNative) == 24 && offsetof(SSERRORINFO, wLineNumber) == 30);
static_assert(sizeof(ERRORINFO) == 44 && offsetof(ERRORINFO, iid) == 24);
static_assert(sizeof(DISPPARAMS) == 24);

TEST(Layout, PublishedIdsReadAsWritten)
{
    struct Case {
        GUID Id;
        const char16_t* Text;
    } cases[] = {
        {IID_IUnknown, u"{00000000-0000-0000-C000-000000000046}"},
        {IID_IDBInitialize, u"{0C733A8B-2A1C-11CE-ADE5-00AA0044773D}"},
        {IID_IErrorInfo, u"{1CF2B120-547D-101B-8E65-08002B2BD119}"},
        {IID_ISQLServerErrorInfo, u"{5CF4CA12-EF21-11D0-97E7-00C04FC2AD98}"},
        {CLSID_SQLOLEDB, u"{0C7FF16C-38E3-11D0-97AB-00C04FC2AD98}"},
        {CLSID_SQLNCLI11, u"{397C2819-8272-4532-AD3A-FB5E43BEAA39}"},
        {DBPROPSET_DBINIT, u"{C8B522BC-5CF3-11CE-ADE5-00AA0044773D}"},
        {DBSCHEMA_PROCEDURE_PARAMETERS, u"{C8B522B8-5CF3-11CE-ADE5-00AA0044773D}"},
        {CLSID_ROWSET_TVP, u"{C7EF28D5-7BEE-443F-86DA-E3984FCD4DF9}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GUIDToString(c.Id), c.Text);
}

TEST(Layout, IdsOfOneKindAreDistinct)
{
    // A copied line with an unchanged digit would make two interfaces, two
    // property sets or two schema row sets indistinguishable.
    const GUID interfaces[] = {
        IID_IUnknown, IID_IMalloc, IID_IErrorInfo, IID_ISupportErrorInfo, IID_IErrorRecords, IID_ISQLErrorInfo,
        IID_ISQLServerErrorInfo, IID_ISequentialStream, IID_IDBInitialize, IID_IDBProperties, IID_IDBCreateSession,
        IID_IDBDataSourceAdmin, IID_ISessionProperties, IID_IDBCreateCommand, IID_IDBSchemaRowset, IID_IOpenRowset,
        IID_ITransaction, IID_ITransactionLocal, IID_ITransactionJoin, IID_ICommand, IID_ICommandText,
        IID_ICommandPrepare, IID_ICommandProperties, IID_ICommandWithParameters, IID_ISSCommandWithParameters,
        IID_IAccessor, IID_IMultipleResults, IID_IRowset, IID_IRowsetLocate, IID_IRowsetInfo, IID_IColumnsInfo,
        IID_IColumnsRowset, IID_IRowsetChange, IID_IRowsetUpdate, IID_IDBAsynchStatus, IID_ISSAsynchStatus,
        IID_ISSAbort};
    const GUID sets[] = {DBPROPSET_DATASOURCE, DBPROPSET_DATASOURCEINFO, DBPROPSET_DBINIT, DBPROPSET_ROWSET,
                         DBPROPSET_SESSION, DBPROPSET_PROPERTIESINERROR, DBPROPSET_STREAM,
                         DBPROPSET_SQLSERVERDBINIT, DBPROPSET_SQLSERVERROWSET, DBPROPSET_SQLSERVERDATASOURCE,
                         DBPROPSET_SQLSERVERDATASOURCEINFO, DBPROPSET_SQLSERVERSESSION,
                         DBPROPSET_SQLSERVERPARAMETER, DBGUID_DEFAULT, DBGUID_SQL};
    const GUID schemas[] = {DBSCHEMA_CATALOGS, DBSCHEMA_COLUMNS, DBSCHEMA_CHECK_CONSTRAINTS,
                            DBSCHEMA_CONSTRAINT_COLUMN_USAGE, DBSCHEMA_KEY_COLUMN_USAGE, DBSCHEMA_TABLE_CONSTRAINTS,
                            DBSCHEMA_INDEXES, DBSCHEMA_COLUMN_PRIVILEGES, DBSCHEMA_TABLE_PRIVILEGES,
                            DBSCHEMA_PROCEDURES, DBSCHEMA_SCHEMATA, DBSCHEMA_STATISTICS, DBSCHEMA_TABLES,
                            DBSCHEMA_PROVIDER_TYPES, DBSCHEMA_VIEWS, DBSCHEMA_PROCEDURE_PARAMETERS,
                            DBSCHEMA_FOREIGN_KEYS, DBSCHEMA_PRIMARY_KEYS, DBSCHEMA_PROCEDURE_COLUMNS,
                            DBSCHEMA_TABLES_INFO};
    auto distinct = [](const auto& ids) {
        std::set<String> texts;
        for (const GUID& g : ids)
            texts.insert(GUIDToString(g));
        return texts.size();
    };
    EXPECT_EQ(distinct(interfaces), std::size(interfaces));
    EXPECT_EQ(distinct(sets), std::size(sets));
    EXPECT_EQ(distinct(schemas), std::size(schemas));
}
