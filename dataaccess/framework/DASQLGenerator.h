// The SQL generator: writes the statements with which a dataset changes,
// locks, re-reads and counts its rows (INSERT, UPDATE, DELETE, refresh,
// record count...). While it writes, it records for every parameter it
// places which field it stands for, old or new value, and where it sits in
// the text, so that the updater can bind the values afterwards. The
// generator reaches the dataset that owns it only through its service
// object; a dialect's generator derives from TDASQLGenerator.
#pragma once

#include "framework/CRAccess.h"
#include "framework/CRAccessSQLInfo.h"

#include <functional>
#include <memory>

// Numbered as the component layer's statement kinds; a set of kinds is a
// bit set over these numbers.
enum _TStatementType {
    _stQuery = 0,
    _stInsert = 1,
    _stUpdate = 2,
    _stDelete = 3,
    _stLock = 4,
    _stRefresh = 5,
    _stCustom = 6,
    _stRefreshQuick = 7,
    _stRefreshCheckDeleted = 8,
    _stBatchUpdate = 9,
    _stRecCount = 10
};

// The generator's window onto the dataset that owns it. The base answers
// neutrally; a dataset's service gives the real answers.
class TSQLGeneratorService : public TObject {
public:
    TSQLGeneratorService() = default;
    String ClassName() const override { return u"TSQLGeneratorService"; }

    // Every generator error goes through here so that a dataset can raise
    // its own error class.
    [[noreturn]] virtual void RaiseError(const String& Message);
    virtual void* GetOldRecBuf() = 0;
    virtual void* GetNewRecBuf() = 0;
    virtual bool BlobFieldModified(TCRFieldDesc* /*FieldDesc*/) { return false; }
    virtual TSharedObject* GetFieldObject(TCRFieldDesc* /*FieldDesc*/) { return nullptr; }
    virtual TCRCommand* GetUpdateCommand() { return nullptr; }
    virtual String GetDBKeyList(const String& /*TableName*/, const String& /*IndexName*/) { return String(); }
    virtual bool ParamExists(const String& /*ParamName*/) { return false; }
    virtual String BaseSQL() = 0;
    virtual String FinalSQL() = 0;
    virtual String FilterSQL() = 0;
};

using TSQLGeneratorServiceClass = std::function<std::unique_ptr<TSQLGeneratorService>()>;

template <class T>
TSQLGeneratorServiceClass SQLGeneratorServiceClassOf()
{
    return [] { return std::unique_ptr<TSQLGeneratorService>(std::make_unique<T>()); };
}

// What the server record set itself needs of a generator.
class TSQLGenerator : public TObject {
public:
    String ClassName() const override { return u"TSQLGenerator"; }
    virtual String GenerateTableSQL(const String& TableName, const String& OrderFields) = 0;
    virtual String GenerateRecCountSQL(bool UseBaseSQL) = 0;
    virtual String GenerateSelectValues(const String& ValuesList) = 0;
    virtual String GenerateEmptyTableSQL(const String& TableName) = 0;
    // The three statements of key-first fetching: the user's query with no
    // rows, its key (and prefetched) columns only, and its rows for the keys
    // of one block.
    virtual String GenerateSmartFetchMetaInfoSQL() = 0;
    virtual String GenerateSmartFetchKeyOnlySQL(const TFieldDescArray& PrefetchedFields) = 0;
    virtual String GenerateSmartFetchDataByKeySQL(TSmartFetchInfo* SmartFetchInfo, TDAParamsInfo* ParamsInfo,
                                                  PBlockHeader Block) = 0;
    virtual void PrepareSmartFetchDataByKeySQL(const String& Sql, TSmartFetchInfo* SmartFetchInfo) = 0;
};

class TDASQLGenerator : public TSQLGenerator {
public:
    explicit TDASQLGenerator(const TSQLGeneratorServiceClass& ServiceClass);
    ~TDASQLGenerator() override;
    String ClassName() const override { return u"TDASQLGenerator"; }

    String GenerateTableSQL(const String& TableName, const String& OrderFields) override;
    String GenerateRecCountSQL(bool UseBaseSQL) override;
    String GenerateSelectValues(const String& ValuesList) override;
    String GenerateEmptyTableSQL(const String& TableName) override;
    String GenerateSmartFetchMetaInfoSQL() override;
    String GenerateSmartFetchKeyOnlySQL(const TFieldDescArray& PrefetchedFields) override;
    String GenerateSmartFetchDataByKeySQL(TSmartFetchInfo* SmartFetchInfo, TDAParamsInfo* ParamsInfo,
                                          PBlockHeader Block) override;
    void PrepareSmartFetchDataByKeySQL(const String& Sql, TSmartFetchInfo* SmartFetchInfo) override;

    // The updater's entry point; empty when the record set has no updating
    // table. Index is the statement's number in a batch, -1 otherwise.
    virtual String GenerateSQL(TDAParamsInfo* ParamsInfo, _TStatementType StatementType, bool ModifiedFieldsOnly,
                               Integer Index = -1);
    String GenerateSQLforUpdTable(TDAParamsInfo* ParamsInfo, TCRTableInfo* UpdatingTableInfo,
                                  _TStatementType StatementType, bool ModifiedFieldsOnly, Integer Index,
                                  const TKeyAndDataFields& KeyAndDataFields);
    String SetOrderBy(const String& SQL, const String& Fields);

    static String IndexedPrefix() { return u"P_"; }
    virtual String IndexedSuffix(const String& Text) { return u"_" + Text; }
    // The number n of a column alias "_n"; -1 for anything else.
    static Integer DecodeFieldIndex(const String& FieldName);
    // Where the builder of a parameter record begins in the assembled text.
    Integer GetParamOffset(const TDAParamInfo* ParamInfo) const;

    TSQLGeneratorService* GetService() const { return FService.get(); }
    TCRRecordSet* GetIRecordSet() const { return FIRecordSet; }
    void SetIRecordSet(TCRRecordSet* Value);
    bool GetSubstituteParamName() const { return FSubstituteParamName; }
    void SetSubstituteParamName(bool Value) { FSubstituteParamName = Value; }
    bool GetDesignMode() const { return FDesignMode; }
    void SetDesignMode(bool Value) { FDesignMode = Value; }
    bool GetDMLRefresh() const { return FDMLRefresh; }
    void SetDMLRefresh(bool Value) { FDMLRefresh = Value; }
    const String& GetKeySequence() const { return FKeySequence; }
    void SetKeySequence(const String& Value) { FKeySequence = Value; }
    const String& GetRefreshSQLFields() const { return FRefreshSQLFields; }

protected:
    virtual void Clear();
    virtual bool IsFieldValueNull(TCRFieldDesc* Field, bool Old);
    virtual bool FieldIsNull(TCRFieldDesc* Field, bool Old);
    virtual bool IsFieldValueModified(TCRFieldDesc* Field);
    virtual bool FieldModified(TCRFieldDesc* Field);
    virtual Integer MaxParamNameLength() { return 2147483647; }
    virtual String GetParamMarker(TDAParamInfo* /*ParamInfo*/) { return u"?"; }
    virtual void AddParamRef(TDAParamsInfo* ParamsInfo, WideStringBuilder* SB, TCRFieldDesc* FieldDesc,
                             _TStatementType StatementType, TParamDirection ParamType, Integer Index, bool Old,
                             bool AlwaysAdd);
    virtual void AddFieldToInsertSQL(TDAParamsInfo* ParamsInfo, TCRFieldDesc* FieldDesc, Integer Index);
    virtual void AddFieldToUpdateSQL(TDAParamsInfo* ParamsInfo, TCRFieldDesc* FieldDesc, Integer Index);
    virtual void AddFieldToRefreshSQL(TCRFieldDesc* FieldDesc);
    virtual void AddFieldToCondition(TDAParamsInfo* ParamsInfo, WideStringBuilder* SB, TCRFieldDesc* FieldDesc,
                                     _TStatementType StatementType, Integer Index);
    virtual void GenerateInsertSQL(TDAParamsInfo* ParamsInfo, const TKeyAndDataFields& KeyAndDataFields,
                                   bool ModifiedFieldsOnly, Integer Index);
    virtual void GenerateUpdateSQL(TDAParamsInfo* ParamsInfo, const TKeyAndDataFields& KeyAndDataFields,
                                   bool ModifiedFieldsOnly, Integer Index);
    virtual void GenerateDeleteSQL(TDAParamsInfo* ParamsInfo, const TKeyAndDataFields& KeyAndDataFields,
                                   Integer Index);
    virtual void GenerateLockSQL(TDAParamsInfo* /*ParamsInfo*/, const TKeyAndDataFields& /*KeyAndDataFields*/,
                                 Integer /*Index*/)
    {
    }
    virtual void GenerateRefreshSQLSelectPart(const TKeyAndDataFields& KeyAndDataFields);
    virtual void GenerateRefreshSQLFromPart();
    virtual void GenerateRefreshSQL(TDAParamsInfo* ParamsInfo, const TKeyAndDataFields& KeyAndDataFields);
    virtual void GenerateRefreshQuickSQL(TDAParamsInfo* ParamsInfo, const TKeyAndDataFields& KeyAndDataFields);
    virtual void GenerateSelectSQL(const TKeyAndDataFields& KeyAndDataFields);
    virtual void GenerateConditions(TDAParamsInfo* ParamsInfo, WideStringBuilder* SB, _TStatementType StatementType,
                                    const TKeyAndDataFields& KeyAndDataFields, Integer Index);

    TCRConnection* GetConnection() const;
    TSQLInfo* GetSQLInfo() const;
    TSQLParserClass GetParserClass() const;
    bool GetQuoteNames() const;
    String QuoteName(const String& Name) const;
    bool IsFullRefresh() const;
    bool IsCachedUpdates() const;
    bool IsInCacheProcessing() const;
    String GetFieldNameForSQL(TCRFieldDesc* FieldDesc, bool UseTablePrefix = false);
    String TableNameForSQL() const;
    String AssembleSQL() const;

    std::unique_ptr<TSQLGeneratorService> FService;
    TCRRecordSet* FIRecordSet = nullptr;
    TCRCommand* FICommand = nullptr;
    TCRTableInfo* FTableInfo = nullptr;
    String FKeySequence;
    // Each statement is written part by part into these and joined in this
    // order; they are emptied, never freed, between statements.
    std::unique_ptr<WideStringBuilder> FHeaderSB;
    std::unique_ptr<WideStringBuilder> FFldSB;
    std::unique_ptr<WideStringBuilder> FMiddleSB;
    std::unique_ptr<WideStringBuilder> FFldParamSB;
    std::unique_ptr<WideStringBuilder> FCondSB;
    std::unique_ptr<WideStringBuilder> FFooterSB;
    void* FOldRecBuf = nullptr;
    void* FNewRecBuf = nullptr;
    bool FDesignMode = false;
    bool FDMLRefresh = false;
    bool FSubstituteParamName = true;
    String FRefreshSQLFields;
};
