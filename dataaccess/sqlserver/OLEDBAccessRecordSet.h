// The record set of the SQL Server provider: the server record set that
// executes a TOLEDBCommand, takes the row set the provider returns (or one
// handed to it: a schema row set, the next result of a batch, a table opened
// directly, a table-valued parameter), describes its columns as
// TOLEDBFieldDesc descriptors and reads its rows into the record store.
//
// Sources, by subject:
//   OLEDBAccessRecordSet.cpp .. the object, its properties, opening and
//                               closing, server cursors, positioned writes,
//                               fetching everything, table-valued parameters
//   OLEDBAccessColumns.cpp .... column description and the field rule,
//                               tables from the SQL text, identity and keys
//   OLEDBAccessFetch.cpp ...... accessor blocks, bindings, the fetch buffer,
//                               row handles, reading and converting rows,
//                               status texts
//
// Record layout: every field has a 4-byte OLE DB status word in place of the
// record store's 1-byte null flag, so that one accessor can bind status and
// value of a column straight into the record. Values whose record form
// differs from the provider's (long texts read inline, numerics read as
// DB_NUMERIC, variants, heap strings) pass through one shared fetch buffer.
#pragma once

#include "sqlserver/OLEDBAccess.h"
#include "sqlserver/OLEDBAccessThreads.h"

#include <memory>
#include <vector>

// Bytes of a length slot in a fetch buffer.
inline constexpr Integer LengthSize = static_cast<Integer>(sizeof(DBLENGTH));

// Where the rows of a record set come from. The table-valued-parameter mode
// is an internal value outside the range (see ctTableType).
enum TMSCursorType : Integer { ctDefaultResultSet, ctStatic, ctKeyset, ctDynamic, ctBaseTable };
// A record set filling a table-valued parameter's row set.
inline constexpr TMSCursorType ctTableType = static_cast<TMSCursorType>(10);

// Sub-types beyond the shared list.
inline constexpr Word dtSubUDT = 101;      // a CLR user-defined type column
inline constexpr Word dtSubNumeric = 102;  // a numeric column read as DB_NUMERIC
inline constexpr Word dtSubUnicode = 0x8000;

enum TAccessorBlockType { abOrdinary, abReadOnly, abBLOB, abFetchBlock };

class TOLEDBRecordSet;

// One OLE DB accessor over a group of fields. A block holds at most one
// stream (long) field: a provider hands out one storage object per row at a
// time, so two long columns need two GetData calls.
struct TAccessorBlock {
    TAccessorBlockType BlockType = abOrdinary;
    HACCESSOR hAcc = DB_NULL_HACCESSOR;
    TOLEDBFieldDesc* BlobField = nullptr;
    std::vector<TOLEDBFieldDesc*> Fields;
    // Where the block's fetch-block fields start in the fetch buffer.
    Integer FetchOffset = 0;
};

struct TFetchAccessorData {
    ComPtr<IAccessor> Accessor;
    std::vector<TAccessorBlock> AccessorBlocks;
};

// Texts of column statuses (GetData) and row statuses (Update); empty for
// the statuses that are no error.
String FieldStatusText(DBSTATUS Status);
String RowStatusText(DBROWSTATUS Status);
// The braced 38-character form of a GUID, upper-case hexadecimal.
AnsiString GuidToAnsiText(const GUID& Value);
// A GUID from its braced text; false for malformed text.
bool AnsiTextToGuid(const AnsiString& Text, GUID& Value);
// The value of a DB_NUMERIC times 10000, rounded half away from zero, as the
// record store's dtBCD integer; computed on integers so that every digit of
// an 18-digit money value survives. False when it does not fit 64 bits.
bool NumericToScaledInt64(const DB_NUMERIC& Numeric, Int64& Value);

// The class-level answers of the OLE DB record set: XML values are blobs,
// the status words take 4 bytes, and some buffers hold the provider's form.
class TOLEDBRecordSetClass : public TDataClass {
public:
    bool IsBlobDataType(Word DataType) const override;
    bool IsComplexDataType(Word DataType) const override;
    Integer GetBufferSize(Word DataType, Integer LengthInChars) const override;
};

using TCursorTypeChangedProc = std::function<void()>;
using TRestrictions = std::vector<Variant>;

class TOLEDBCommand;

class TOLEDBRecordSet : public TCRRecordSet {
public:
    TOLEDBRecordSet();
    ~TOLEDBRecordSet() override;
    String ClassName() const override { return u"TOLEDBRecordSet"; }

    static TRecordSetClass ClassType();
    TRecordSetClass GetRecordSetClass() const override { return ClassType(); }
    TFieldDesc* CreateFieldDesc() override;

    void SetCommand(TCRCommand* Value) override;
    TOLEDBCommand* GetOLEDBCommand();
    TOLEDBConnection* GetOLEDBConnection();
    bool SetProp(Integer Prop, const Variant& Value) override;
    bool GetProp(Integer Prop, Variant& Value) override;

    // ---- Row sets handed in
    IRowset* GetIRowset() const { return FIRowset.Get(); }
    ICommandText* GetICommandText();
    // Takes a ready row set: the record set becomes read-only with flat
    // buffers (unless it is a base table) and reads that row set when opened.
    void SetIRowset(IRowset* Rowset);
    ComPtr<IRowset> GetSchemaRowset(const GUID& Schema, const TRestrictions& Restrictions);
    // Moves this command's next result to Dest: "Query does not return next
    // result set" when the batch has none.
    void AssignToNextResult(TOLEDBRecordSet* Dest);

    // ---- Life cycle
    void ExecCommand() override;
    void Disconnect() override;
    bool IsFullReopen() override;
    void Reopen() override;
    bool CanDisconnect() override;
    bool RowsReturn() override;
    void ExplicitInitFields() override;
    bool FieldListDependsOnParams() override;
    void SetIndexFieldNames(const String& Value) override;
    // Releases held row handles, accessors and the row set.
    void ReleaseRowset();

    // ---- Values
    bool GetNull(TFieldDesc* Field, void* RecBuf) override;
    void SetNull(TFieldDesc* Field, void* RecBuf, bool Value) override;
    void GetField(TFieldDesc* Field, void* RecBuf, void* Dest, bool NeedConvert, bool& IsBlank) override;
    void GetFieldAsVariant(TFieldDesc* Field, void* RecBuf, Variant& Value) override;
    void GetDataAsVariant(const void* DataBuf, Word DataType, Word SubDataType, Word FieldLength, bool HasParent,
                          bool IsFixed, Variant& Value) override;
    void CreateComplexField(void* RecBuf, TFieldDesc* Field) override;
    // The 4-byte status word of a field in a record.
    DBSTATUS GetStatus(TFieldDesc* Field, const void* RecBuf) const;
    void SetStatus(TFieldDesc* Field, void* RecBuf, DBSTATUS Value);

    // ---- Server cursors
    virtual bool IsServerCursor();
    TMSCursorType GetCursorType() const { return FCursorType; }
    void SetToBegin() override;
    void SetToEnd() override;
    void SetToBookmark(TRecBookmark* Bookmark) override;
    Integer CompareBookmarks(TRecBookmark* Bookmark1, TRecBookmark* Bookmark2) override;
    bool NeedGetRecordAfterGotoBookmark() override { return IsServerCursor(); }
    void InsertRecord(void* RecBuf) override;
    void UpdateRecord(void* RecBuf) override;
    void DeleteRecord() override;
    bool FetchToBookmarkValue(bool FetchBack = false);
    // Fetches every row; a non-blocking command that is opening leaves the
    // rows to a background worker, created suspended (see GetFetchExecutor).
    void FetchAll() override;
    // Asks the fetch to stop after the block being read; a running
    // background worker is stopped and waited for.
    void BreakFetch() override;
    // Sorting needs every row: a background worker is stopped and the rest
    // read on this thread first.
    void SortItems() override;
    // The background fetch-all worker, nil when none. Whoever opened the
    // record set resumes it once the opening is complete; it frees itself
    // after its end was delivered on this thread.
    TOLEDBThreadWrapper* GetFetchExecutor() const { return FFetchExecutor; }
    void SetCursorTypeChanged(TCursorTypeChangedProc Value) { FCursorTypeChanged = std::move(Value); }

    // ---- Column description (OLEDBAccessColumns.cpp)
    // The field rule: fills Field from one column's description; false for a
    // type with no internal counterpart.
    bool DescribeField(const String& Name, const String& ActualName, TOLEDBFieldDesc* Field, DBLENGTH ColumnSize,
                       Integer Scale, Integer Precision, bool IsAutoIncrement, DBCOLUMNFLAGS Flags, DBTYPE OLEDBType,
                       DBORDINAL Ordinal);
    void ParseTablesFromSQL(const String& SQL);

    // ---- Fetching (OLEDBAccessFetch.cpp)
    String AnalyzeFieldsStatus(HRESULT Status, const void* RecBuf);
    // Converts the provider's forms of the non-null fields of a record read
    // into the record store's.
    void ConvertRowValues(void* RecBuf);
    const TFetchAccessorData& GetFetchAccessorData() const { return FFetchAccessorData; }
    Integer GetFetchBufferSize() const { return static_cast<Integer>(FFetchBuffer.size()); }
    // Provider calls made for row handles since the record set was created
    // (GetNextRows and GetRowsAt); lets tests see that nothing is asked
    // after the end of a row set.
    Integer GetRowHandleCalls() const { return FRowHandleCalls; }
    TOLEDBFieldDesc* GetBookmarkField() const { return FBookmarkField; }
    TOLEDBFieldDesc* GetTimestampField() const { return FTimestampField; }

    // The status check of every provider answer: the connection's check with
    // the field status texts for the record set's own row sets; for handed-in
    // row sets any failure raises "OLE DB error occurred. Code %Xh". Row
    // statuses of DB_S_ERRORSOCCURRED raise too when RecBuf holds one that is
    // an error: a row whose fields failed to convert never loads as valid.
    void Check(HRESULT Status, const void* RecBuf = nullptr);

    // Provider and server facts, read from the connection while there is one.
    Integer GetProviderPrimaryVer();
    Integer GetDBMSPrimaryVer();
    TOLEDBProvider GetProvider();
    bool GetDisconnectedMode();
    String GetDatabase();
    bool GetWideMemos();
    bool IsCompact() { return IsCompactVersion(GetDBMSPrimaryVer()) || GetProvider() == prCompact; }

protected:
    std::unique_ptr<TCRCommand> CreateCommand() override;
    void InternalPrepare() override;
    void InternalUnPrepare() override;
    void InternalOpen(bool DisableInitFields) override;
    void InternalClose() override;
    void CreateFieldDescs() override;
    Integer GetIndicatorItemSize() override { return 4; }
    void InternalAppend(void* RecBuf) override;
    void InternalDelete() override;
    void InternalUpdate(void* RecBuf) override;
    bool KeysFromAllTablesAllowed() override { return true; }
    bool IdentityIsDataField() override { return true; }
    bool IsStoredProcResult() override;
    bool IsCaseSensitive() override { return false; }
    bool KeepsSingleBlock() override { return IsServerCursor(); }
    void InternalGetKeyFieldDescs(TFieldDescArray& KeyFieldDescs, bool ForceUseAllFields) override;
    void DetectIdentityField() override;

    void AllocFetchBuffer() override;
    void FreeFetchBuffer() override;
    bool FetchRowHandles(bool FetchBack) override;
    void ReadFetchedRows(PBlockHeader Block, bool FetchBack, Integer& RowsObtained) override;
    void ProcessEndOfFetch() override { ProcessEndOfFetch(FLastFetchBack); }
    virtual void ProcessEndOfFetch(bool FetchBack);
    bool ProcessFetchedException(Exception& E) override;
    void ProcessFetchedBlock(PBlockHeader Block, Integer RowsObtained, bool FetchBack) override;
    // On the background worker the after-fetch handler runs on the owner's
    // thread, the worker waiting meanwhile.
    void DoAfterFetch() override;

    // ---- Background fetching of every row
    // Fetches forward until the end or a break request.
    void DoFetchAll();
    // The end of a background fetch of every row, on the owner's thread.
    void EndFetchAll(bool Failed);
    // Worker callbacks, delivered on the owner's thread.
    void DoFetchTerminate(TObject* Sender);
    void DoFetchException(TObject* Sender, Exception& E, bool& Fail);
    void DoFetchSendEvent(TObject* Sender, TObject* Event);
    // Stops and forgets the worker: a running one is broken off, one never
    // started is freed.
    void StopFetchExecutor();

    // The cursor kind the row set behaves as: a writable base table is a
    // dynamic cursor.
    TMSCursorType EffectiveCursorType();

public:
    // Whether a notification request cannot ride on the statement's own run:
    // a default result set that asks for unique rows, which the server does
    // not subscribe. The statement then subscribes with a run of its own.
    bool SubscribesApart();

protected:
    void SetRowsetProperties();
    // The DBPROPSET_ROWSET properties of the effective cursor kind.
    void BuildRowsetProperties(TOLEDBPropertiesSet& Set);
    void CheckCursorTypeChanged();
    void OpenBaseTableRowset();
    void CloseFetchedCommand();
    void RequestRowsetInterfaces();
    Integer GetNextRowHandles(Integer Count, bool FetchBack);
    void ReleaseRowHandles();
    void ReadBlockIntoRecord(const TAccessorBlock& Block, HROW Row, void* RecBuf);
    void ReadFetchBlock(const TAccessorBlock& Block, HROW Row, void* RecBuf);
    bool IsFetchBlockField(const TOLEDBFieldDesc* Field) const;
    Integer FetchBlockSpace(const TOLEDBFieldDesc* Field) const;
    void FillBlockBindings(const TAccessorBlock& Block, std::vector<DBBINDING>& Bindings,
                           std::vector<std::unique_ptr<DBOBJECT>>& Objects, Integer& FetchOffset);
    void AssignFieldToBlock(TOLEDBFieldDesc* Field, bool Updatable);
    Integer StatusOffset(const TFieldDesc* Field) const;

    void DescribeFieldsFromColumnsInfo(IColumnsInfo* Info);
    void DescribeFieldsFromColumnsRowset(IColumnsRowset* Info);
    void DescribeFields(IUnknown* Source);
    void AddField(TOLEDBFieldDesc* Field, DBORDINAL Ordinal, TOLEDBFieldDesc*& Bookmark);
    void PopulateCompactKeyInfo();

    // Positioned writes through IRowsetChange.
    void WriteRecordToRowset(void* RecBuf, bool Insert);
    void ApplyRowsetUpdate();
    // Drops the store's window of rows of a server cursor.
    void ForgetItems();
    void ConvertToProviderForm(const TAccessorBlock& Block, void* RecBuf);
    bool InTableTypeMode() const { return FCursorType == ctTableType; }

    // Provider and server facts kept for use after the connection is gone.
    Integer FProviderPrimaryVer = 0;
    Integer FDBMSPrimaryVer = 0;
    TOLEDBProvider FProvider = prAuto;
    bool FDisconnectedMode = false;
    String FDatabase;
    bool FWideMemosOwn = false;

    bool FDisableMultipleResults = false;
    bool FLockClearMultipleResults = false;
    bool FroAfterUpdate = false;
    bool FInFetching = false;
    bool FOldFetchFromBookmark = false;
    std::vector<HROW> FRowArray;
    DBCOUNTITEM FRowsObtained = 0;
    TOLEDBFieldDesc* FTimestampField = nullptr;
    bool FNativeRowset = true;
    TFetchAccessorData FFetchAccessorData;
    std::vector<Byte> FFetchBuffer;
    bool FHRowAccessible = false;
    ComPtr<IRowset> FIRowset;
    ComPtr<IRowsetLocate> FIRowsetLocate;
    ComPtr<IRowsetChange> FIRowsetUpdate;
    bool FRequestSQLObjects = true;
    TMSCursorType FCursorType = ctDefaultResultSet;
    bool FUniqueRecords = true;
    bool FHideSystemUniqueFields = true;
    bool FWideStrings = true;
    bool FFetchFromBookmark = false;
    bool FProcessDynBofEof = false;
    Integer FBookmarkValue = 1;
    Integer FBookmarkSize = 4;
    TOLEDBFieldDesc* FBookmarkField = nullptr;
    bool FLastFetchOK = true;
    bool FLastFetchEnd = false;
    bool FLastFetchBack = false;
    bool FCursorUpdate = true;
    TCursorTypeChangedProc FCursorTypeChanged;
    GUID FSchema{};
    TRestrictions FRestrictions;
    bool FPopulatingKeyInfo = false;
    String FBaseTableName;
    bool FBulkExecuting = false;
    bool FIUnknownIsAssigned = false;
    Integer FRowHandleCalls = 0;
    // The background fetch-all worker; only the owner's thread touches it.
    TOLEDBThreadWrapper* FFetchExecutor = nullptr;
    // The worker's end carried an exception (set on the owner's thread).
    bool FFetchFailed = false;
    // InternalOpen is running: a fetch of every row may go to a worker.
    bool FOpening = false;
    // Reopen is running: its rows are read on the caller's thread.
    bool FReopening = false;
    // The record set that reads columns row sets; made on first use.
    std::unique_ptr<TOLEDBRecordSet> FColumnsMetaInfo;
};

class TOLEDBTableTypeRecordSet;

// The value of a table-valued parameter: the record set whose rows it
// sends (not owned).
class TMSTableObject : public TSharedObject {
public:
    String ClassName() const override { return u"TMSTableObject"; }
    void SetData(TOLEDBTableTypeRecordSet* RecordSet);
    TOLEDBTableTypeRecordSet* GetRecordSet() const { return FRecordSet; }
    const String& GetTableTypeName() const { return FTableTypeName; }
    void SetTableTypeName(const String& Value) { FTableTypeName = Value; }
    // Null unless a record set is stored and open.
    bool GetIsNull() const;

private:
    String FTableTypeName;
    TOLEDBTableTypeRecordSet* FRecordSet = nullptr;
};

// The rows of a table-valued parameter, edited on the client and sent as a
// fresh row set of the server's table type at each execution.
class TOLEDBTableTypeRecordSet : public TOLEDBRecordSet {
public:
    TOLEDBTableTypeRecordSet();
    String ClassName() const override { return u"TOLEDBTableTypeRecordSet"; }

    bool SetProp(Integer Prop, const Variant& Value) override;
    void ExplicitInitFields() override;
    // A new row set of the table type holding the stored rows.
    ComPtr<IRowset> GetFilledRowset();
    const String& GetTableTypeName() const { return FTableTypeName; }

protected:
    void InternalPrepare() override {}
    void InternalOpen(bool DisableInitFields) override;
    bool FetchRowHandles(bool FetchBack) override;
    bool IsServerCursor() override { return true; }
    void OpenTableTypeRowset();

    String FTableTypeName;
};

// Releases the row set a table object's record set filled for an execution.
void ReleaseTableObjectRowset(TMSTableObject* TableObject);
