// The SQL Server provider's answers to the metadata component: tables,
// columns, procedures and their parameters, indexes, index columns,
// constraints and databases. Each kind is read either from an OLE DB schema
// row set (copied into the base's in-memory table under fixed column names)
// or from a catalog query whose result is handed back as it is; which one
// depends on the kind and on the server (SQL Server, SQL Azure, Compact).
// Sources: OLEDBAccessMetaData.cpp.
#pragma once

#include "sqlserver/OLEDBAccess.h"
#include "sqlserver/OLEDBAccessRecordSet.h"

#include <functional>

class TOLEDBMetaData : public TCRMetaData {
public:
    TOLEDBMetaData() = default;
    String ClassName() const override { return u"TOLEDBMetaData"; }

    // The function that names an object's schema: "user_name" before
    // SQL Server 2005 (major version 9), "schema_name" from then on.
    String GetSchemaNameFunc();
    // Hands the record set of the last answer over to the caller, open as
    // the answer left it; the next question makes a new one.
    std::unique_ptr<TCRRecordSet> ReleaseRecordSet();

protected:
    std::unique_ptr<TCRRecordSet> CreateRecordSet() override;
    void InternalGetMetaDataKindsList(TStrings* List) override;
    void CreateTablesFields() override;
    TData* GetTables(TStrings* Restrictions) override;
    void CreateColumnsFields() override;
    TData* GetColumns(TStrings* Restrictions) override;
    void CreateProceduresFields() override;
    TData* GetProcedures(TStrings* Restrictions) override;
    void CreateProcedureParametersFields() override;
    TData* GetProcedureParameters(TStrings* Restrictions) override;
    TData* GetIndexes(TStrings* Restrictions) override;
    void CreateIndexColumnsFields() override;
    TData* GetIndexColumns(TStrings* Restrictions) override;
    void CreateConstraintsFields() override;
    TData* GetConstraints(TStrings* Restrictions) override;
    TData* GetDatabases(TStrings* Restrictions) override;
    void CreateDatabasesFields() override;

    // The row copies of the schema-row-set kinds: the current row of the
    // record set into a new row of the result table.
    void CopyTablesData();
    void CopyColumnsData();
    void CopyProcedureParametersData();
    void CopyIndexColumnsData();
    void CopyConstraintsData();

    // The provider's schema row set; tests replace it to see what is asked.
    virtual ComPtr<IRowset> OpenSchemaRowset(const GUID& Schema, const TRestrictions& Restrictions);

    TOLEDBRecordSet* GetOLEDBRecordSet() { return static_cast<TOLEDBRecordSet*>(GetRecordSet()); }
    TOLEDBConnection* GetOLEDBConnection();
    bool IsCompact();
    bool IsAzure();

private:
    // A record set of its own for each question: one that read a schema row
    // set keeps that row set's read-only layout and cannot run a query.
    TOLEDBRecordSet* FreshRecordSet();
    // Reads the schema row set into the result table through Copy.
    void CopySchemaRows(const GUID& Schema, const TRestrictions& Restrictions, const std::function<void()>& Copy);
    // Runs a catalog query; its record set is the answer.
    TData* OpenQuery(const String& SQL);
    TData* ResultAtBegin();
    // 1-based number of a record-set field; 0 when the row set has none.
    Integer SourceField(const Char* Name);
    Variant SourceValue(const Char* Name);
};
