// The memory dataset: TMemDataSet, the framework's dataset over a record
// store (TData, in practice TMemData). Every query of the system is one of
// these: the SQL dataset of the framework layer and the SQL Server datasets
// derive from it and override its virtual operations.
//
// It answers the framework's protocol (record buffers, fetching, bookmarks,
// field values, editing) by calling the store, keeps the store's calculated
// values, turns the store's field descriptors into field definitions and
// streams blob fields. TFieldTypeMap maps internal data-type codes to the
// framework's field types and back.
//
// Sources: MemDS.cpp (structure, buffers, open and close), MemDSFields.cpp
// (field values, editing, blob streams), MemDSFieldDefs.cpp (type map,
// field definitions, descriptor lookup, number ranges, calculated fields),
// MemDSLocate.cpp (locate, lookup, ranges, filters), MemDSDetail.cpp (local
// master/detail), MemDSUpdates.cpp (service, updater, cached updates) and
// MemDSXml.cpp (export as an XML rowset).
//
// A record buffer, fixed at open:
//
//   | record image (store's RecordSize) | calculated area | record info (8) | bookmark |
//
// The calculated area is the framework's (a presence byte before each
// calculated value) without calculated-field descriptors, the store's
// calculated record with them, and empty when the store keeps calculated
// values in its own records. The bookmark is the store's TRecBookmark, whose
// item slot is pointer-sized.
#pragma once

#include "store/MemDataStore.h"
#include "store/Win32Timer.h"

#include "db/DataSet.h"
#include "db/DataSource.h"

#include <vector>

class TMemDataSet;
class TBlobStream;

// ---------------------------------------------------------------------------
// Module settings (nothing in the system changes them)

// The after-open step sends a data-set-change event.
inline bool SendDataSetChangeAfterOpen = true;
// An OnUpdateRecord handler that leaves the action at fail raises nothing.
inline bool SuppressUpdateFailedError = false;
// A field's default expression is assigned as written, quotes included.
inline bool KeepDefaultExpressionQuotes = false;
// LocateEx always resynchronises without centring.
inline bool LocateExResyncAlwaysPlain = false;
// A local detail keeps its records while its master is empty.
inline bool DetailOnEmptyMaster = false;
// Array elements beyond this many get no field definitions of their own.
inline Integer MaxArrayItem = 100;

// ---------------------------------------------------------------------------
// Locate options: the framework's loCaseInsensitive and loPartialKey map onto
// the first two.

enum TLocateExOption { lxCaseInsensitive, lxPartialKey, lxNearest, lxNext, lxUp, lxPartialCompare };
using TLocateExOptions = SetOf<TLocateExOption>;

// The framework's update kinds, as the apply events see them.
using TUpdateErrorEvent =
    std::function<void(TDataSet* DataSet, EDatabaseError& E, TUpdateKind UpdateKind, TUpdateAction& UpdateAction)>;
using TUpdateRecordEvent =
    std::function<void(TDataSet* DataSet, TUpdateKind UpdateKind, TUpdateAction& UpdateAction)>;

// ---------------------------------------------------------------------------
// Type map

// The map between internal data-type codes and the framework's field types.
// Used only through its class object (TFieldTypeMapClass); the framework and
// SQL Server layers derive their own maps.
class TFieldTypeMap {
public:
    virtual ~TFieldTypeMap() = default;
    // The field type of an internal data type; ftUnknown for none.
    virtual TFieldType GetFieldType(Word DataType) const;
    // The internal data type of a field type; SubDataType names a narrower
    // or unsigned value carried in a wider field type (0 for none).
    virtual Word GetDataType(TFieldType FieldType, Word SubDataType = 0) const;

    static const TFieldTypeMap* ClassType();
};
using TFieldTypeMapClass = const TFieldTypeMap*;

// ---------------------------------------------------------------------------
// Dataset service and updater: the seam through which the dataset passes its
// changes on. Here both are inert (the dataset lives purely in memory); the
// framework layer derives services whose updaters talk to the server.

class TDataSetService;
class XmlTextWriter;

class TDataSetUpdater : public TObject {
public:
    explicit TDataSetUpdater(TDataSetService* Service);
    String ClassName() const override { return u"TDataSetUpdater"; }

    // The answers of these hooks are not used by the memory dataset itself.
    virtual bool PerformAppend() { return true; }
    virtual bool PerformDelete() { return true; }
    virtual bool PerformUpdate() { return true; }
    virtual bool CacheChanged() { return true; }
    virtual bool CacheApplied() { return true; }
    virtual bool CacheCanceled() { return true; }
    // Whether applied records are collected into batches, and when a batch
    // must go.
    virtual bool CanBatch() { return false; }
    virtual bool IsBatchFull() { return false; }
    virtual void ApplyBatch() {}

    TMemDataSet* GetDataSet() const { return FDataSet; }
    TDataSetService* GetDataSetService() const { return FDataSetService; }

protected:
    TMemDataSet* FDataSet;
    TDataSetService* FDataSetService;
};

class TDataSetService : public TObject {
public:
    // The updater is made by CreateDataSetUpdater, which the dataset calls
    // once the service is whole (a constructor cannot reach overrides).
    explicit TDataSetService(TMemDataSet* DataSet) : FDataSet(DataSet) {}
    ~TDataSetService() override;
    String ClassName() const override { return u"TDataSetService"; }

    virtual void CreateDataSetUpdater();
    // Frees the current updater and keeps Value.
    virtual void SetDataSetUpdater(TDataSetUpdater* Value);
    TDataSetUpdater* GetUpdater() const { return FUpdater; }
    TMemDataSet* GetDataSet() const { return FDataSet; }

    // With persistent fields: a descriptor is updateable when a field object
    // of its name exists.
    virtual void MarkUpdateableFields();
    // Minimum, maximum (and for floats the precision) of the field object of
    // a number definition, from its descriptor's length and scale.
    virtual void SetNumberRange(TFieldDef* FieldDef);
    // The field class of a field type (the framework's default).
    virtual TFieldClass GetFieldClass(TFieldType FieldType, Word DataType) const;

    // The base knows no property codes.
    virtual bool SetProp(Integer /*Prop*/, const Variant& /*Value*/) { return false; }
    virtual bool GetProp(Integer /*Prop*/, Variant& /*Value*/) { return false; }

    // ---- Export as an XML rowset
    void SaveToXML(TStream* Destination);
    virtual void WriteFieldXMLAttributes(TField* Field, TFieldDesc* FieldDesc, XmlTextWriter& Writer,
                                         const String& Alias);
    virtual void WriteFieldXMLDataType(TField* Field, TFieldDesc* FieldDesc, XmlTextWriter& Writer,
                                       const String& Alias);
    virtual void GetFieldXMLValue(TField* Field, TFieldDesc* FieldDesc, String& Value);

protected:
    TMemDataSet* FDataSet;
    TDataSetUpdater* FUpdater = nullptr;
};
using TDataSetServiceClass = TDataSetService* (*)(TMemDataSet* DataSet);

// ---------------------------------------------------------------------------
// Master link of a detail dataset

class TDADetailDataLink : public TDetailDataLink {
public:
    explicit TDADetailDataLink(TMemDataSet* DataSet) : FDataSet(DataSet) {}
    String ClassName() const override { return u"TDADetailDataLink"; }
    TDataSet* GetDetailDataSet() const override;

protected:
    void ActiveChanged() override;
    void RecordChanged(TField* Field) override;
    void CheckBrowseMode() override;

private:
    // The detail's answer to a new master record or master values.
    void MasterChanged();

    TMemDataSet* FDataSet;
};

// ---------------------------------------------------------------------------
// Records of the module

struct TCalcFieldDescMapping {
    TFieldDesc* FieldDesc = nullptr;
    TField* Field = nullptr;
};

struct TLocalMDLink {
    bool IsNull = false;
    void* Buffer = nullptr;
    Word BufferType = 0;
    bool NativeBuffer = false;
    Integer FieldNo = 0;
};

// The record info of a record buffer. Packed: it lies at an arbitrary offset.
#pragma pack(push, 1)
struct TRecInfo {
    Integer RecordNo;
    Byte UpdateStatus;
    Byte BookmarkFlag;
    Byte RefHeld;
    Byte KeyExclusive;
};
#pragma pack(pop)
static_assert(sizeof(TRecInfo) == 8);

// ---------------------------------------------------------------------------
// TMemDataSet

class TMemDataSet : public TDataSet {
public:
    explicit TMemDataSet(TComponent* AOwner);
    ~TMemDataSet() override;
    String ClassName() const override { return u"TMemDataSet"; }

    void AssignTo(TPersistent* Dest) const override;

    // ---- Preparation
    virtual void Prepare();
    virtual void UnPrepare();
    // "DataSet is not prepared".
    void CheckPrepared();
    bool GetPrepared() const;
    void SetPrepared(bool Value);

    // ---- The record store
    TData* GetData() const { return Data; }
    void FreeData();
    bool HasPersistentFields() const { return GetFieldCount() > 0 && !GetDefaultFields(); }

    // ---- Descriptors
    virtual TFieldDesc* GetFieldDesc(const TField* Field) const;
    virtual TFieldDesc* GetFieldDesc(Integer FieldNo) const;
    // Exception "Field %s not found" without a store.
    TFieldDesc* GetFieldDesc(const String& FieldName) const;
    // Exception "Field %s not found" for a field without a descriptor.
    Integer GetFieldDescNo(const TField* Field) const;

    // ---- Record buffers
    void AddRefRecBuf(TRecordBuffer Buffer);
    void FreeRefRecBuf(TRecordBuffer Buffer, bool WithBlob);
    void FreeRefBuffers();
    // The buffer a field access means in the current state; false for none.
    bool GetActiveRecBuf(TRecordBuffer& RecBuf) const;
    TRecordBuffer GetOldValueRecBuf() const;
    TRecordBuffer GetNewValueRecBuf() const;
    Integer GetRecBufSize() const { return FRecBufSize; }
    Integer GetRecInfoOfs() const { return FRecInfoOfs; }
    Integer GetBookmarkOfs() const { return FBookmarkOfs; }
    TRecInfo* RecInfo(TRecordBuffer Buffer) const { return reinterpret_cast<TRecInfo*>(Buffer + FRecInfoOfs); }
    TRecBookmark* RecBookmark(TRecordBuffer Buffer) const
    {
        return reinterpret_cast<TRecBookmark*>(Buffer + FBookmarkOfs);
    }
    // The store's OnGetCachedBuffer: computes the calculated fields of a
    // store record in a scratch buffer and copies them back.
    void GetCachedBuffer(void* Buffer, void* Source);
    // The store's OnGetCachedFields: one store descriptor per calculated or
    // lookup field object.
    void GetCachedFields();

    // ---- Service
    void CheckDataSetService();
    TDataSetService* GetDataSetService() const { return FDataSetService; }

    // ---- Blobs
    TBlob* GetBlob(const String& FieldName);
    TBlob* GetBlob(TField* Field);

    // ---- Editing
    // Sends the current change to the server without leaving edit or insert.
    void DeferredPost();
    bool GetInDeferredPost() const { return FInDeferredPost; }
    bool InCacheProcessing() const { return Data != nullptr && Data->GetInCacheProcessing(); }

    // ---- Properties
    bool GetCachedUpdates() const { return FCachedUpdates; }
    void SetCachedUpdates(bool Value);
    bool GetLocalUpdate() const { return FLocalUpdate; }
    void SetLocalUpdate(bool Value);
    bool GetLocalConstraints() const { return FLocalConstraints; }
    void SetLocalConstraints(bool Value) { FLocalConstraints = Value; }
    // Reading and writing need cached updates ("Not in cached update mode").
    const TUpdateRecordTypes& GetUpdateRecordTypes() const;
    void SetUpdateRecordTypes(const TUpdateRecordTypes& Value);
    const String& GetIndexFieldNames() const { return FIndexFieldNames; }
    TDataSource* GetMasterSource() const override;
    void SetMasterSource(TDataSource* Value);
    const String& GetMasterFields() const { return FMasterFields; }
    void SetMasterFields(const String& Value);
    const String& GetDetailFields() const { return FDetailFields; }
    void SetDetailFields(const String& Value);
    // A master source with both field lists set: the link is kept locally.
    bool HasLocalMasterDetail() const
    {
        return GetMasterSource() != nullptr && !FMasterFields.empty() && !FDetailFields.empty();
    }
    Integer GetDetailDelay() const { return FDetailDelay; }
    // A negative delay is a range error.
    void SetDetailDelay(Integer Value);
    void SetSparseArrays(bool Value) override;
    // Calculated and lookup fields get store descriptors (default true).
    bool GetCreateCalcFieldDescs() const { return FCreateCalcFieldDescs; }
    const std::vector<TCalcFieldDescMapping>& GetCalcFieldsMapping() const { return FCalcFieldsMapping; }

    // ---- Locating and lookup (MemDSLocate.cpp)
    using TDataSet::Locate;
    bool Locate(const String& KeyFields, const Variant& KeyValues, const TLocateOptions& Options) override;
    bool Locate(const std::vector<TField*>& KeyFields, const Variant& KeyValues, const TLocateOptions& Options);
    virtual bool LocateEx(const String& KeyFields, const Variant& KeyValues, const TLocateExOptions& Options);
    bool LocateEx(const std::vector<TField*>& KeyFields, const Variant& KeyValues, const TLocateExOptions& Options);
    Variant Lookup(const String& KeyFields, const Variant& KeyValues, const String& ResultFields) override;
    // The search itself over store descriptors; SavePos keeps the store where
    // it was. Called by the framework layer too.
    virtual bool LocateRecord(std::vector<TFieldDesc*>& KeyFieldDescs, Variant KeyValues,
                              const TLocateExOptions& Options, bool SavePos);
    // A key value in the native form of DataType (nil for a null key); the
    // caller frees Buffer with Marshal::FreeHGlobal. EConvertError "Cannot
    // convert type" for a type without a buffer form.
    virtual void CopyVariantToBuffer(const Variant& Value, void*& Buffer, bool ConvertStrings, Word DataType,
                                     Word& BufferType);

    // ---- Ranges over the sort index
    void SetRangeStart();
    void SetRangeEnd();
    void EditRangeStart();
    void EditRangeEnd();
    void ApplyRange();
    void SetRange(const std::vector<Variant>& StartValues, const std::vector<Variant>& EndValues,
                  bool StartExlusive = false, bool EndExclusive = false);
    void CancelRange();
    bool GetRanged() const { return FRanged; }
    bool GetKeyExclusive() const;
    void SetKeyExclusive(bool Value);
    // Virtual: a dataset that refuses some orders refuses them whatever
    // type it is reached through.
    virtual void SetIndexFieldNames(const String& Value);

    // ---- Filters
    void SetFiltered(bool Value) override;
    void SetFilterText(const String& Value) override;
    void SetFilterOptions(const TFilterOptions& Value) override;
    void SetOnFilterRecord(const TFilterRecordEvent& Value) override;

    // ---- Local master/detail (MemDSDetail.cpp)
    bool IsMasterActive() const;
    void SetMDFilter();
    virtual bool BuildLocalMDLinks();
    virtual bool UpdateLocalMDLinks();
    virtual void RefreshDetail();
    virtual void MasterDetailChanged();
    void DataEvent(TDataEvent Event, NativeInt Info) override;
    TWin32Timer* GetDetailRefreshTimer() const { return FDetailRefreshTimer; }
    const std::vector<TLocalMDLink>& GetLocalMDLinks() const { return FLocalMDLinks; }

    // ---- Cached updates (MemDSUpdates.cpp)
    bool GetUpdatesPending() const { return Data != nullptr && Data->GetUpdatesPending(); }
    TUpdateStatus UpdateStatus() const override;
    TUpdateAction UpdateResult();
    TUpdateRecAction GetUpdateResult() const;
    void ApplyUpdates();
    virtual void ApplyUpdates(const TUpdateRecKinds& UpdateRecKinds);
    void CommitUpdates();
    void CancelUpdates();
    void RestoreUpdates();
    void RevertRecord();
    TUpdateErrorEvent OnUpdateError;
    TUpdateRecordEvent OnUpdateRecord;

    // ---- Export as an XML rowset (MemDSXml.cpp)
    void SaveToXML(TStream* Destination);
    void SaveToXML(const String& FileName);

    // ---- Framework overrides (public in the framework)
    void Post() override;
    void Cancel() override;
    bool IsSequenced() const override { return true; }
    int GetRecordCount() const override;
    bool BookmarkValid(const TBookmark& Bookmark) const override;
    int CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2) const override;
    TStream* CreateBlobStream(TField* Field, TBlobStreamMode Mode) override;
    void EndBlobAccess(TField* /*Field*/) override {}
    Variant GetFieldValueInState(TDataSetState State, TField* Field) override;
    void SetBlockReadSize(int Value) override;
    void InitFieldDefinitions() override;
    TFieldClass GetFieldClassOf(TFieldType FieldType) const override;
    TFieldClass GetFieldClassOf(const TFieldDef* FieldDef) const override;
    // The master fields and the detail fields of the link, in step.
    void GetDetailLinkFields(std::vector<TField*>& MasterFields, std::vector<TField*>& DetailFields) override;

    using TDataSet::GetFieldData;
    using TDataSet::SetFieldData;
    bool GetFieldData(TField* Field, void* Buffer) override;
    bool GetFieldData(TField* Field, void* Buffer, bool NativeFormat) override;
    bool GetFieldData(int FieldNo, void* Buffer) override;
    bool GetFieldData(TField* Field, TValueBuffer& Buffer) override;
    bool GetFieldData(TField* Field, TValueBuffer& Buffer, bool NativeFormat) override;
    bool GetFieldData(int FieldNo, TValueBuffer& Buffer) override;
    void SetFieldData(TField* Field, const void* Buffer) override;
    void SetFieldData(TField* Field, const void* Buffer, bool NativeFormat) override;
    void SetFieldData(TField* Field, const TValueBuffer& Buffer) override;
    void SetFieldData(TField* Field, const TValueBuffer& Buffer, bool NativeFormat) override;
    void ConvertFieldBuffer(TField* Field, const void* Source, void* Dest, bool ToNative) override;
    void ConvertFieldBuffer(TField* Field, const TValueBuffer& Source, TValueBuffer& Dest, bool ToNative) override;

    // ---- Operations of the memory dataset (overridable)
    virtual void CreateIRecordSet();
    virtual void SetIRecordSet(TData* Value);
    virtual TDataSetServiceClass GetDataSetServiceClass() const;
    virtual void SetDataSetService(TDataSetService* Value);
    virtual void DataReopen();
    virtual TFieldTypeMapClass GetFieldTypeMapClass() const;
    virtual bool FieldDefsNeedRebuild();
    virtual void CreateFieldDefFromDesc(TFieldDesc* FieldDesc);
    virtual void CreateFieldDefs();
    virtual bool ExposeArraysAsObjects() const { return false; }
    virtual void GetArrayElementName(TFieldDef* FieldDef, Integer Index, String& Name, TObjectType* ObjectType);
    virtual Integer GetFieldDefSize(TFieldType FieldType, Integer Length) const;
    virtual TFieldType GetFieldType(Word DataType) const;
    virtual TFieldType GetFieldTypeAndSize(TFieldDesc* FieldDesc, Integer& Size, Integer& Scale, Integer& Precision);
    // Converts between the store's and the framework's forms for the few
    // types that differ; false when the type is not one of them.
    virtual bool ConvertNativeValue(TField* Field, const void* Source, bool ToNative, void* Dest);
    virtual TFieldClass GetFieldClassByDataType(TFieldType FieldType, Word DataType) const;
    virtual void PerformPost();
    virtual void SetDefaultExpressionValues();
    virtual bool UsesLocalMasterDetail() const { return HasLocalMasterDetail(); }
    virtual Integer GetMaxInteger() const { return 2147483647; }

    // Temporary states made reachable for the framework's collaborators.
    using TDataSet::RestoreState;
    using TDataSet::SetTempState;

    // Appends the field of that name in DataSet to List; false when none.
    static bool FindFieldToList(TDataSet* DataSet, const String& FieldName, std::vector<TField*>& List);

protected:
    // Raises when the active record stands for a row found gone (Complete:
    // completes it first, which may find it gone), before an edit, a delete
    // or a refresh of it does anything (MemDSFields.cpp).
    void CheckActiveRowThere(bool Complete);

    // ---- Framework overrides
    void CheckFieldCompatibility(TField* Field, TFieldDef* FieldDef) override;
    void ClearCalcFields(TRecordBuffer Buffer) override;
    void CloseCursor() override;
    void DoAfterOpen() override;
    void DoOnNewRecord() override;
    int GetRecordNumber() const override;
    void InitRecordBuffer(TRecordBuffer Buffer) override;
    void InternalCancel() override;
    void InternalEdit() override;
    void InternalInsert() override;
    void InternalRefresh() override;
    void OpenCursor(bool InfoQuery) override;
    void SetRecordNumber(int Value) override;
    TRecordBuffer AllocRecordBuffer() override;
    void FreeRecordBuffer(TRecordBuffer& Buffer) override;
    void GetBookmarkData(TRecordBuffer Buffer, Byte* BookmarkData) const override;
    TBookmarkFlag GetBookmarkFlag(TRecordBuffer Buffer) const override;
    int GetRecordImageSize() const override;
    void InternalAddRecord(TRecordBuffer Buffer, bool Append) override;
    void InternalDelete() override;
    void InternalFirst() override;
    void InternalLast() override;
    void InternalGotoBookmark(const Byte* Bookmark) override;
    void PrepareEmptyRecord(TRecordBuffer Buffer) override;
    void InternalPost() override;
    void InternalSetToRecord(TRecordBuffer Buffer) override;
    void SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) override;
    void SetBookmarkData(TRecordBuffer Buffer, const Byte* BookmarkData) override;
    TGetResult GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) override;
    void InternalClose() override;
    void InternalOpen() override;
    // Field definitions asked for while the cursor is closed.
    void InternalInitFieldDefs() override;
    void HandleInternalException() override;
    bool FindFilteredRecord(bool Restart, bool GoForward) override;

    // The store's filters of this dataset.
    void ActivateFilters();
    void DeactivateFilters();
    bool RecordFilter(void* RecBuf);
    bool RangeFilter(void* RecBuf);
    bool MDFilter(void* RecBuf);
    // Range key entry into a range buffer, clearing it first when asked.
    void SetKeyBuffer(TRecordBuffer Buffer, bool Clear);
    void SetKeyFields(TRecordBuffer Buffer, const std::vector<Variant>& Values);
    void ResetRange();
    // The store's events routed to the updater.
    void DoPerformAppend();
    void DoPerformDelete();
    void DoPerformUpdate();
    void DoApplyRecord(TUpdateRecKind UpdateKind, TUpdateRecAction& Action, bool LastItem);
    void SetUpdateRecordTypesOfStore();
    // The two buffers the store applies and commits in, handed to it.
    void AllocCacheRecBufs();
    void FreeCacheRecBufs();
    void FreeLocalMDLinks();
    bool IsCursorOpen() const override;

    // Ends a deferred post: the copy of the posted record is dropped.
    void EndDeferredPost();
    // A blob field's Modified mark speaks of the record being edited; a
    // blob stream lets a marked field be written without further checks,
    // so the mark must not outlive the edit.
    void ClearBlobsModified();
    // Copies the master's values into the detail fields of a new record.
    void CopyMasterValues();
    // Child definitions of an object or array definition.
    void CreateChildDefs(TFieldDef* Parent, TObjectType* ObjectType, bool ReadOnly);
    // The object type names of object fields (object view).
    void SetObjectTypeNames(TFields& Fields);

    TRecordBuffer FOldRecBuf = nullptr;
    TRecordBuffer FFilterBuffer = nullptr;
    TRecordBuffer FRangeStartBuffer = nullptr;
    TRecordBuffer FRangeEndBuffer = nullptr;
    TRecordBuffer FRangeCurrentBuffer = nullptr;
    bool FRanged = false;
    bool FCachedUpdates = false;
    bool FLocalUpdate = false;
    bool FInInserting = false;
    bool FInEditing = false;
    String FIndexFieldNames;
    std::vector<TCalcFieldDescMapping> FCalcFieldsMapping;
    TUpdateRecordTypes FUpdateRecordTypes;
    TDADetailDataLink* FDataLink = nullptr;
    std::vector<TLocalMDLink> FLocalMDLinks;
    Integer FDetailDelay = 0;
    TWin32Timer* FDetailRefreshTimer = nullptr;
    TData* Data = nullptr;
    TDataSetService* FDataSetService = nullptr;
    Integer FBookmarkOfs = 0;
    Integer FRecInfoOfs = 0;
    Integer FRecBufSize = 0;
    bool FInDeferredPost = false;
    TRecordBuffer NewCacheRecBuf = nullptr;
    TRecordBuffer OldCacheRecBuf = nullptr;
    TRecordBuffer OldDeferredPostBuf = nullptr;
    TMemDataSet* FParentDataSet = nullptr;
    Integer FLastParentPos = 0;
    bool FLocalConstraints = true;
    bool FNumberRange = false;
    bool FNeedAddRef = false;
    bool FCacheCalcFields = false;
    bool FCreateCalcFieldDescs = true;
    bool FInSettingDefaultExpressionValues = false;
    String FMasterFields;
    String FDetailFields;

private:
    friend class TBlobStream;
    friend class TDataSetService;
    friend class TDADetailDataLink;
    // A fresh buffer with the active one's bytes and references of its own
    // to the complex values, so they outlive a cancel.
    TRecordBuffer CopyActiveBuffer();
};

// ---------------------------------------------------------------------------
// TBlobStream: the stream the framework gets for a blob or memo field. It
// reads and writes the store's blob pieces directly.

class TBlobStream : public TStream {
public:
    TBlobStream(TField* Field, TBlobStreamMode Mode);
    ~TBlobStream() override;
    String ClassName() const override { return u"TBlobStream"; }

    Integer Read(void* Buffer, Integer Count) override;
    Integer Write(const void* Buffer, Integer Count) override;
    Int64 Seek(Int64 Offset, TSeekOrigin Origin) override;
    Int64 GetSize() override { return GetBlobSize(); }
    void SetSize(Int64 NewSize) override;
    void Truncate();

private:
    Cardinal GetBlobSize();
    bool FromRollback() const;
    bool TrueUnicode() const;

    TField* FField;
    TFieldDesc* FFieldDesc = nullptr;
    TMemDataSet* FDataSet = nullptr;
    TRecordBuffer FBuffer = nullptr;
    bool FOpened = false;
    bool FModified = false;
    Integer FPosition = 0;
};
