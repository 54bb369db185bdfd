// SQL Server's side of the dataset service: the SQL generator that writes
// SQL Server's forms of the update, lock, refresh and count statements, the
// dataset service and updater that use it, and the field-type map of the
// SQL Server datasets.
//
// The generator changes single steps of the framework's generator: the
// identity of an inserted row comes back in the same batch (SET ? =
// SCOPE_IDENTITY()), inserted and updated rows can be read back in the same
// batch (DML refresh), row versions drive the optimistic check and the quick
// refresh, locks are SELECTs with table hints, and the record count avoids a
// derived table where it can. The service and updater add identity values
// after an insert, refresh through server cursors, value ranges and
// defaults taken from the server, record counts, the next result set and
// the FILESTREAM context of a blob column.
//
// The component classes of the SQL Server datasets (MSAccess.h) derive
// their final service and updater from the classes here; this module sees
// the datasets only as the framework's TCustomDADataSet.
#pragma once

#include "framework/DBAccessService.h"
#include "sqlserver/OLEDBAccessRecordSet.h"

// The lock statement's kind and extent (property codes propLockType 103 and
// propLockObject 104).
enum TMSLockTypeI { iltUpdate, iltExclusive };
enum TMSLockObjectI { iloRow, iloTable };

class TCustomMSSQLGenerator : public TDASQLGenerator {
public:
    explicit TCustomMSSQLGenerator(const TSQLGeneratorServiceClass& ServiceClass);
    String ClassName() const override { return u"TCustomMSSQLGenerator"; }

    String GenerateRecCountSQL(bool UseBaseSQL) override;
    String GenerateEmptyTableSQL(const String& TableName) override;
    // The path and transaction context of a FILESTREAM column of the
    // current row, found by its key.
    String GenerateSelectFilestreamContextSQL(const String& FieldName, TDAParamsInfo* ParamsInfo);

    bool GetQueryIdentity() const { return FQueryIdentity; }
    void SetQueryIdentity(bool Value) { FQueryIdentity = Value; }
    bool GetCheckRowVersion() const { return FCheckRowVersion; }
    void SetCheckRowVersion(bool Value) { FCheckRowVersion = Value; }
    TMSLockTypeI GetLockType() const { return FLockType; }
    void SetLockType(TMSLockTypeI Value) { FLockType = Value; }
    TMSLockObjectI GetLockObject() const { return FLockObject; }
    void SetLockObject(TMSLockObjectI Value) { FLockObject = Value; }
    // The last record count returns its value in the output parameter PCOUNT.
    bool GetCountIsParam() const { return FCountIsParam; }
    // The last statement carries identity or DML-refresh outputs whose
    // directions must stay as written.
    bool GetUseParamType() const { return FUseParamType; }

protected:
    void Clear() override;
    void AddFieldToCondition(TDAParamsInfo* ParamsInfo, WideStringBuilder* SB, TCRFieldDesc* FieldDesc,
                             _TStatementType StatementType, Integer Index) override;
    void GenerateInsertSQL(TDAParamsInfo* ParamsInfo, const TKeyAndDataFields& KeyAndDataFields,
                           bool ModifiedFieldsOnly, Integer Index) override;
    void GenerateUpdateSQL(TDAParamsInfo* ParamsInfo, const TKeyAndDataFields& KeyAndDataFields,
                           bool ModifiedFieldsOnly, Integer Index) override;
    void GenerateLockSQL(TDAParamsInfo* ParamsInfo, const TKeyAndDataFields& KeyAndDataFields,
                         Integer Index) override;
    void GenerateRefreshSQLSelectPart(const TKeyAndDataFields& KeyAndDataFields) override;
    void GenerateRefreshSQL(TDAParamsInfo* ParamsInfo, const TKeyAndDataFields& KeyAndDataFields) override;
    void GenerateConditions(TDAParamsInfo* ParamsInfo, WideStringBuilder* SB, _TStatementType StatementType,
                            const TKeyAndDataFields& KeyAndDataFields, Integer Index) override;

    // ---- Facts of the record set and its connection
    TOLEDBRecordSet* OLEDBRecordSet() const;
    TMSCursorType CursorType() const;
    // Extended statements (identity, DML refresh) only for these cursors.
    bool IsExtendedCursor() const;
    TOLEDBFieldDesc* TimestampField() const;
    Integer ServerPrimaryVer() const;
    bool IsCompactServer() const;
    bool IsCompactProvider() const;
    String CurrentDatabase() const;
    // The text that yields the identity of the row just inserted.
    String IdentityFunction() const;
    // Parameter references of this generator's own: new value, Index -1,
    // direction kept as written.
    void AddOutParamRef(TDAParamsInfo* ParamsInfo, WideStringBuilder* SB, TCRFieldDesc* FieldDesc,
                        _TStatementType StatementType);
    // ", "-separated "? = Column" items of every writable non-blob data field.
    bool AddDMLRefreshList(TDAParamsInfo* ParamsInfo, WideStringBuilder* SB, const TKeyAndDataFields& Fields,
                           _TStatementType StatementType, bool Leading);
    // Base catalog, schema and table of a column, the catalog left out for
    // the current database.
    String BaseTableFullName(TOLEDBFieldDesc* FieldDesc) const;

    bool FQueryIdentity = true;
    bool FCheckRowVersion = false;
    TMSLockTypeI FLockType = iltUpdate;
    TMSLockObjectI FLockObject = iloRow;
    bool FCountIsParam = false;
    bool FUseParamType = false;
};

// The field-type map of the SQL Server datasets: row versions and XML.
class TCustomMSFieldTypeMap : public TDAFieldTypeMap {
public:
    TFieldType GetFieldType(Word DataType) const override;
    Word GetDataType(TFieldType FieldType, Word SubDataType = 0) const override;
    static const TCustomMSFieldTypeMap* ClassType();
};

class TCustomMSDataSetService;

class TCustomMSDataSetUpdater : public TDADataSetUpdater {
public:
    explicit TCustomMSDataSetUpdater(TDataSetService* AOwner);
    String ClassName() const override { return u"TCustomMSDataSetUpdater"; }

    bool UseSavepoints() override;
    // A table lock (1 = 0) returns no row: it can neither refresh the
    // record nor be counted.
    bool LockReturnsRow() override;
    bool CanRefreshByLock() override;
    bool IsRefreshQuickField(TFieldDesc* FieldDesc) override;
    void SaveRefreshQuickValue(TFieldDesc* FieldDesc, const Variant& Value) override;
    void PrepareEdit() override;
    void RefreshRecord() override;
    bool FieldValuesEqual(const Variant& Value1, const Variant& Value2) override;
    bool GetDefaultExpressionValue(const String& DefExpr, Variant& Value) override;

    TCustomMSDataSetService* GetMSService() const { return FMSDataSetService; }

    // The record count on the custom update component: the count comes
    // back in the first (output) parameter or in the first column.
    Integer ExecuteRecCount(const String& SQL, bool CountIsParam);
    void GetFilestreamContext(const String& FieldName, String& PathName, Variant& FSTrContext);

protected:
    bool KeepParamType() override;
    void SetDefaultParamType(TDAParam* Param) override;
    bool GetIdentityFieldValue(Variant& Value) override;
    void SetUpdateQueryOptions(TStatementType StatementType) override;

    TCustomDADataSet* CustomQuery();
    TCustomMSSQLGenerator* MSGenerator() const;
    TOLEDBRecordSet* OLEDBRecordSet() const;
    TMSCursorType CursorType() const;

    TCustomMSDataSetService* FMSDataSetService;
};

class TCustomMSDataSetService : public TDADataSetService {
public:
    explicit TCustomMSDataSetService(TMemDataSet* AOwner);
    String ClassName() const override { return u"TCustomMSDataSetService"; }

    void CreateDataSetUpdater() override;
    void SetDataSetUpdater(TDataSetUpdater* Value) override;
    void CreateSQLGenerator() override;
    // 101 propQueryIdentity, 102 propCheckRowVersion (Boolean), 103
    // propLockType, 104 propLockObject (ordinal) set the generator's
    // options; other codes go to the base.
    bool SetProp(Integer Prop, const Variant& Value) override;
    void SetNumberRange(TFieldDef* FieldDef) override;
    void WriteFieldXMLDataType(TField* Field, TFieldDesc* FieldDesc, XmlTextWriter& Writer,
                               const String& Alias) override;
    void WriteFieldXMLAttributes(TField* Field, TFieldDesc* FieldDesc, XmlTextWriter& Writer,
                                 const String& Alias) override;
    void InitCursor() override;
    void SetFieldOrigin(TField* Field, TCRFieldDesc* FieldDesc) override;
    void FillDefaultExpressions() override;
    bool CanModify() override;
    Integer GetRecCount() override;
    void InitMasterParams(TDAParams* Params) override;
    bool OpenNext() override;
    // "Blob field %s is empty"; "Cannot get FILESTREAM transaction context".
    void GetFilestreamContext(const String& FieldName, String& PathName, Variant& FSTrContext);

    TCustomMSSQLGenerator* GetMSSQLGenerator() const
    {
        return static_cast<TCustomMSSQLGenerator*>(FSQLGenerator.get());
    }
    TCustomMSDataSetUpdater* GetMSUpdater() const { return FMSUpdater; }

protected:
    TCustomMSDataSetUpdater* FMSUpdater = nullptr;
};
