// The SQL Server metadata component: a read-only dataset whose rows are one
// OLE DB schema row set of the connection (databases, tables, columns, keys,
// indexes, procedures, types, assemblies, XML schema collections,
// constraints, statistics, linked servers, table types). The caller picks a
// kind and narrows it with name properties. Sources: OLEDBAccessMetaData.cpp,
// beside the provider's own metadata object (OLEDBAccessMetaData.h).
#pragma once

#include "sqlserver/MSAccess.h"
#include "sqlserver/OLEDBAccessMetaData.h"

#include <memory>

// The kinds, in the order the component has always listed them.
enum TMSObjectType : Integer {
    otDatabases,
    otColumnPrivileges,
    otColumns,
    otForeignKeys,
    otPrimaryKeys,
    otIndexes,
    otServerTypes,
    otSchemata,
    otStatistics,
    otStoredProcs,
    otStoredProcParams,
    otAliases,
    otTables,
    otSynonyms,
    otSystemTables,
    otViews,
    otGlobalTempTables,
    otLocalTempTables,
    otSystemViews,
    otAliasesInfo,
    otTablesInfo,
    otSynonymsInfo,
    otSystemTablesInfo,
    otViewsInfo,
    otGlobalTempTablesInfo,
    otLocalTempTablesInfo,
    otSystemViewsInfo,
    otExternalTablesInfo,
    otTableConstraints,
    otTablePrivileges,
    otLinkedServers,
    otAssemblies,
    otAssemblyDependencies,
    otUserTypes,
    otXMLCollections,
    otCheckConstraints,
    otCheckConstraintsByTable,
    otTableStatistics,
    otConstraintColumnUsage,
    otTableTypes,
    otTableTypePrimaryKeys,
    otTableTypeColumns
};
inline constexpr Integer MSObjectTypeCount = otTableTypeColumns + 1;

// The SQL Server schema row sets beyond the OLE DB set are declared with
// the others (oledb/OleDbIntf.h).

class TMSMetadata : public TCustomMSDataSet {
public:
    explicit TMSMetadata(TComponent* Owner);
    ~TMSMetadata() override;
    String ClassName() const override { return u"TMSMetadata"; }

    // Every setter closes the component first.
    TMSObjectType GetObjectType() const { return FObjectType; }
    void SetObjectType(TMSObjectType Value);
    const String& GetDatabaseName() const { return FDatabaseName; }
    void SetDatabaseName(const String& Value) { SetRestriction(FDatabaseName, Value); }
    const String& GetSchemaName() const { return FSchemaName; }
    void SetSchemaName(const String& Value) { SetRestriction(FSchemaName, Value); }
    const String& GetTableName() const { return FTableName; }
    void SetTableName(const String& Value) { SetRestriction(FTableName, Value); }
    const String& GetStoredProcName() const { return FStoredProcName; }
    void SetStoredProcName(const String& Value) { SetRestriction(FStoredProcName, Value); }
    const String& GetColumnName() const { return FColumnName; }
    void SetColumnName(const String& Value) { SetRestriction(FColumnName, Value); }
    const String& GetIndexName() const { return FIndexName; }
    void SetIndexName(const String& Value) { SetRestriction(FIndexName, Value); }
    const String& GetConstraintName() const { return FConstraintName; }
    void SetConstraintName(const String& Value) { SetRestriction(FConstraintName, Value); }
    const String& GetLinkedServer() const { return FLinkedServer; }
    void SetLinkedServer(const String& Value) { SetRestriction(FLinkedServer, Value); }
    const String& GetAssemblyName() const { return FAssemblyName; }
    void SetAssemblyName(const String& Value) { SetRestriction(FAssemblyName, Value); }
    // 0: not given.
    Integer GetAssemblyID() const { return FAssemblyID; }
    void SetAssemblyID(Integer Value);
    Integer GetReferencedAssemblyID() const { return FReferencedAssemblyID; }
    void SetReferencedAssemblyID(Integer Value);
    const String& GetUDTName() const { return FUDTName; }
    void SetUDTName(const String& Value) { SetRestriction(FUDTName, Value); }
    const String& GetSchemaCollectionName() const { return FSchemaCollectionName; }
    void SetSchemaCollectionName(const String& Value) { SetRestriction(FSchemaCollectionName, Value); }
    const String& GetTargetNamespaceURI() const { return FTargetNamespaceURI; }
    void SetTargetNamespaceURI(const String& Value) { SetRestriction(FTargetNamespaceURI, Value); }
    const String& GetStatisticsName() const { return FStatisticsName; }
    void SetStatisticsName(const String& Value) { SetRestriction(FStatisticsName, Value); }
    const String& GetTableTypeName() const { return FTableTypeName; }
    void SetTableTypeName(const String& Value) { SetRestriction(FTableTypeName, Value); }

    // The schema row set the current kind reads and its restrictions, the
    // array as long as the row set takes; Compact leaves out catalog and
    // schema where SQL Server Compact knows neither.
    void GetSchemaRequest(bool Compact, GUID& Schema, TRestrictions& Restrictions) const;
    // Whether the record set reads a native schema row set (false: it holds
    // rows the provider's metadata object built on SQL Azure).
    bool GetNativeRecordset() const { return FNativeRecordset; }

protected:
    void OpenCursor(bool InfoQuery) override;
    void CloseCursor() override;
    void InternalExecute() override;

    // Hands the kind's schema row set (or on SQL Azure the metadata
    // object's answer) to the record set; the connection is in use meanwhile.
    void FetchMetadata();

private:
    void SetRestriction(String& Field, const String& Value);
    void FetchFromAzure();

    std::unique_ptr<TOLEDBMetaData> FIMetaData;
    std::unique_ptr<TStringList> FRestrictions;
    bool FNativeRecordset = true;
    TMSObjectType FObjectType = otDatabases;
    String FDatabaseName;
    String FSchemaName;
    String FTableName;
    String FStoredProcName;
    String FColumnName;
    String FIndexName;
    String FConstraintName;
    String FLinkedServer;
    String FAssemblyName;
    Integer FAssemblyID = 0;
    Integer FReferencedAssemblyID = 0;
    String FUDTName;
    String FSchemaCollectionName;
    String FTargetNamespaceURI;
    String FStatisticsName;
    String FTableTypeName;
};
