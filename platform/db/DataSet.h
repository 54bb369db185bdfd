// The dataset framework: TDataSet, the base of every dataset component.
//
// A dataset implementation owns the records; the framework keeps a ring of
// record buffers that mirror a window of them (BufferCount buffers plus one
// work buffer at index RecordCount of the ring), moves the window as the
// application scrolls (by turning the ring, so a scrolled record costs the
// same whatever the buffer count), and drives editing through a protocol of
// protected virtual operations (record buffer allocation, GetRecord, the
// Internal... steps, bookmark flags and data, field data). Record buffers
// are raw bytes laid out by the implementation.
#pragma once

#include "classes/Component.h"
#include "db/DbConsts.h"
#include "db/Fields.h"
#include "db/Params.h"
#include "rtl/SetOf.h"
#include "rtl/Streams.h"
#include "rtl/Variant.h"

#include <exception>
#include <functional>
#include <memory>
#include <vector>

class TDataSource;
class TDataSet;
class TDataLink;

using TRecordBuffer = Byte*;
using TBookmark = TBytes;
using TValueBuffer = TBytes;

enum TDataSetState {
    dsInactive,
    dsBrowse,
    dsEdit,
    dsInsert,
    dsSetKey,
    dsCalcFields,
    dsFilter,
    dsNewValue,
    dsOldValue,
    dsCurValue,
    dsBlockRead,
    dsInternalCalc,
    dsOpening,
};
inline bool IsEditState(TDataSetState s) { return s == dsEdit || s == dsInsert; }
inline bool IsWriteState(TDataSetState s)
{
    return s == dsEdit || s == dsInsert || s == dsSetKey || s == dsCalcFields || s == dsFilter ||
           s == dsNewValue || s == dsInternalCalc;
}

// Notifications a dataset sends to its data sources and links; the numbers
// are fixed (implementations send them by value).
enum TDataEvent {
    deFieldChange,        // 0: Info is the TField
    deRecordChange,       // 1
    deDataSetChange,      // 2
    deDataSetScroll,      // 3: Info is the scroll distance
    deLayoutChange,       // 4
    deUpdateRecord,       // 5
    deUpdateState,        // 6
    deCheckBrowseMode,    // 7
    dePropertyChange,     // 8
    deFieldListChange,    // 9
    deFocusControl,       // 10: Info is a TField**
    deParentScroll,       // 11
    deConnectChange,      // 12
    deReconcileError,     // 13
    deDisabledStateChange // 14
};

enum TGetMode { gmCurrent, gmNext, gmPrior };
enum TGetResult { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag { bfCurrent, bfBOF, bfEOF, bfInserted };

enum TResyncModeItem { rmExact, rmCenter };
using TResyncMode = SetOf<TResyncModeItem>;

enum TLocateOption { loCaseInsensitive, loPartialKey };
using TLocateOptions = SetOf<TLocateOption>;

enum TFilterOption { foCaseInsensitive, foNoPartialCompare };
using TFilterOptions = SetOf<TFilterOption>;

enum TDataAction { daFail, daAbort, daRetry };
enum TUpdateStatus { usUnmodified, usModified, usInserted, usDeleted };
enum TUpdateKind { ukModify, ukInsert, ukDelete };
enum TUpdateAction { uaFail, uaAbort, uaSkip, uaRetry, uaApplied, uaPending };
enum TUpdateRecordType { rtModified, rtInserted, rtDeleted, rtUnmodified };
using TUpdateRecordTypes = SetOf<TUpdateRecordType>;

using TDataSetNotifyEvent = std::function<void(TDataSet* dataSet)>;
using TDataSetErrorEvent = std::function<void(TDataSet* dataSet, EDatabaseError& e, TDataAction& action)>;
using TFilterRecordEvent = std::function<void(TDataSet* dataSet, bool& accept)>;

// True while an exception unwinds the stack. Destructors that run then
// still unlink datasets, sources, links and fields, but the framework calls
// no event handler (Before.../After..., On...): the change they would report
// did not happen, and a handler that raised there would end the process.
inline bool UnwindingException() noexcept { return std::uncaught_exceptions() > 0; }

// Raises EDatabaseError with message, prefixed "<Name>: " when component has
// a name.
[[noreturn]] void DatabaseError(const String& message, const TComponent* component = nullptr);
[[noreturn]] void DatabaseErrorFmt(StringView message, TVarRecList args, const TComponent* component = nullptr);

// Splits a ";"-separated field name list, advancing pos; the classic walker
// used for key, master and detail field lists.
String ExtractFieldName(StringView fields, std::size_t& pos);

class TDataSet : public TComponent {
public:
    explicit TDataSet(TComponent* owner);
    // Implementations close themselves in their own destructor (Destroying();
    // Close();): by the time this one runs their overrides are gone, so it
    // can no longer free their record buffers or close their cursor. Once
    // Destroying, Close never raises: errors of handlers it reaches are
    // dropped, as nothing may leave a destructor.
    ~TDataSet() override;
    String ClassName() const override { return u"TDataSet"; }

    // ----- life cycle -----
    void Open();
    void Close();
    bool GetActive() const { return state_ != dsInactive && state_ != dsOpening; }
    bool Active() const { return GetActive(); }
    virtual void SetActive(bool value);
    TDataSetState GetState() const { return state_; }
    TDataSetState State() const { return state_; }
    virtual void Refresh();
    virtual void Resync(const TResyncMode& mode);
    void Loaded() override;

    // ----- navigation -----
    void First();
    void Last();
    void Next() { MoveBy(1); }
    void Prior() { MoveBy(-1); }
    int MoveBy(int distance);
    bool GetBof() const { return bof_; }
    bool Bof() const { return bof_; }
    bool GetEof() const { return eof_; }
    bool Eof() const { return eof_; }
    bool IsEmpty() const;
    int GetRecNo() const { return GetRecordNumber(); }
    void SetRecNo(int value) { SetRecordNumber(value); }
    virtual int GetRecordCount() const { return -1; }
    virtual bool IsSequenced() const { return true; }
    virtual int GetRecordSize() const { return 0; }

    // ----- editing -----
    void Edit();
    void Insert();
    void Append();
    virtual void Post();
    virtual void Cancel();
    void Delete();
    void CheckBrowseMode();
    // Lets the data links move edited values into the record (deUpdateRecord).
    void UpdateRecord();
    bool GetModified() const { return modified_; }
    virtual bool GetCanModify() const { return true; }
    bool CanModify() const { return GetCanModify(); }
    void ClearFields();
    void AppendRecord(const std::vector<Variant>& values);
    void InsertRecord(const std::vector<Variant>& values);
    // Assigns values to the fields in order (null Variant clears; an Empty
    // one leaves the field alone).
    void SetFields(const std::vector<Variant>& values);
    virtual TUpdateStatus UpdateStatus() const { return usUnmodified; }

    // ----- bookmarks -----
    TBookmark GetBookmark() const;
    void GotoBookmark(const TBookmark& bookmark);
    void FreeBookmark(TBookmark& bookmark) { bookmark.clear(); }
    TBookmark GetBookmarkProp() const { return GetBookmark(); }
    void SetBookmarkProp(const TBookmark& bookmark) { GotoBookmark(bookmark); }
    bool BookmarkAvailable() const;
    virtual bool BookmarkValid(const TBookmark& /*bookmark*/) const { return false; }
    virtual int CompareBookmarks(const TBookmark& bookmark1, const TBookmark& bookmark2) const;
    int GetBookmarkSize() const { return bookmarkSize_; }

    // ----- searching -----
    virtual bool Locate(const String& keyFields, const Variant& keyValues, const TLocateOptions& options);
    virtual Variant Lookup(const String& keyFields, const Variant& keyValues, const String& resultFields);
    bool FindFirst() { return DoFind(true, true); }
    bool FindLast() { return DoFind(true, false); }
    bool FindNext() { return DoFind(false, true); }
    bool FindPrior() { return DoFind(false, false); }
    bool GetFound() const { return found_; }

    // ----- fields -----
    TFields& GetFields() { return fields_; }
    const TFields& GetFields() const { return fields_; }
    int GetFieldCount() const { return fields_.GetCount(); }
    TFieldDefs& GetFieldDefs() { return *fieldDefs_; }
    const TFieldDefs& GetFieldDefs() const { return *fieldDefs_; }
    void SetFieldDefs(const TFieldDefs& value);
    TField* FindField(StringView name) const;
    TField* FieldByName(StringView name) const;
    TField* FieldByNumber(int fieldNo) const { return fields_.FieldByNumber(fieldNo); }
    // The fields named in a ";"-separated list, in order ("Field '%s' not found").
    std::vector<TField*> GetFieldList(StringView fieldNames) const;
    std::vector<String> GetFieldNames() const { return fields_.GetFieldNames(); }
    // Value of one field, or a variant array of several ("A;B").
    Variant GetFieldValues(StringView fieldNames) const;
    void SetFieldValues(StringView fieldNames, const Variant& value);
    bool GetDefaultFields() const { return defaultFields_; }
    bool GetAutoCalcFields() const { return autoCalcFields_; }
    void SetAutoCalcFields(bool value) { autoCalcFields_ = value; }
    int GetCalcFieldsSize() const { return calcFieldsSize_; }
    bool GetObjectView() const { return objectView_; }
    void SetObjectView(bool value) { objectView_ = value; }
    bool GetSparseArrays() const { return sparseArrays_; }
    virtual void SetSparseArrays(bool value);
    TDataSetField* GetDataSetField() const { return dataSetField_; }
    std::vector<TDataSet*>& GetNestedDataSets() { return nestedDataSets_; }
    // Fields of the current record with native data get/put (see Fields.h).
    virtual bool GetFieldData(TField* field, void* buffer);
    virtual bool GetFieldData(TField* field, void* buffer, bool nativeFormat);
    virtual bool GetFieldData(int fieldNo, void* buffer);
    virtual bool GetFieldData(TField* field, TValueBuffer& buffer);
    virtual bool GetFieldData(TField* field, TValueBuffer& buffer, bool nativeFormat);
    virtual bool GetFieldData(int fieldNo, TValueBuffer& buffer);
    virtual void SetFieldData(TField* field, const void* buffer);
    virtual void SetFieldData(TField* field, const void* buffer, bool nativeFormat);
    virtual void SetFieldData(TField* field, const TValueBuffer& buffer);
    virtual void SetFieldData(TField* field, const TValueBuffer& buffer, bool nativeFormat);
    // A stream over a blob field of the current record; the caller owns it.
    virtual TStream* CreateBlobStream(TField* field, TBlobStreamMode mode);
    virtual int GetBlobFieldData(int fieldNo, TBytes& buffer);
    // Called by a blob field when its stream is done with it.
    virtual void EndBlobAccess(TField* /*field*/) {}
    virtual Variant GetFieldValueInState(TDataSetState state, TField* field);
    virtual void SetStateFieldValue(TDataSetState state, TField* field, const Variant& value);
    // Converts a field value between the non-native and native formats.
    virtual void ConvertFieldBuffer(TField* field, const void* source, void* dest, bool toNative);
    virtual void ConvertFieldBuffer(TField* field, const TValueBuffer& source, TValueBuffer& dest, bool toNative);
    // The field class of a type or a definition: GetFieldClassOf is where
    // descendants choose their own classes; GetFieldClass asks it.
    virtual TFieldClass GetFieldClassOf(TFieldType fieldType) const;
    virtual TFieldClass GetFieldClassOf(const TFieldDef* fieldDef) const
    {
        return GetFieldClassOf(fieldDef->GetDataType());
    }
    virtual TFieldClass GetFieldClass(TFieldType fieldType) const { return GetFieldClassOf(fieldType); }
    virtual TFieldClass GetFieldClass(const TFieldDef* fieldDef) const { return GetFieldClassOf(fieldDef); }

    // ----- filtering -----
    const String& GetFilter() const { return filterText_; }
    virtual void SetFilter(const String& value) { SetFilterText(value); }
    bool GetFiltered() const { return filtered_; }
    const TFilterOptions& GetFilterOptions() const { return filterOptions_; }
    const TFilterRecordEvent& GetOnFilterRecord() const { return onFilterRecord_; }
    virtual void SetFiltered(bool value);
    virtual void SetFilterText(const String& value);
    virtual void SetFilterOptions(const TFilterOptions& value);
    virtual void SetOnFilterRecord(const TFilterRecordEvent& value);

    // ----- controls and links -----
    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const { return disableCount_ != 0; }
    bool IsLinkedTo(const TDataSource* dataSource) const;
    // The master data source (for detail datasets), nullptr by default.
    // Descendants override either; GetDataSource answers GetMasterSource.
    virtual TDataSource* GetMasterSource() const { return nullptr; }
    virtual TDataSource* GetDataSource() const { return GetMasterSource(); }
    virtual void GetDetailLinkFields(std::vector<TField*>& masterFields, std::vector<TField*>& detailFields);
    virtual void GetDetailDataSets(std::vector<TDataSet*>& list);
    int GetBlockReadSize() const { return blockReadSize_; }
    virtual void SetBlockReadSize(int value);

    // Sends event to the data sources (unless controls are disabled) and
    // reacts to it: field changes mark the record modified and recalculate.
    virtual void DataEvent(TDataEvent event, NativeInt info);

    // Temporary states for reading or writing field values of another record
    // version; RestoreState returns to the state SetTempState answered.
    TDataSetState SetTempState(TDataSetState value);
    void RestoreState(TDataSetState value);

    virtual void CheckActive() const;
    virtual void CheckInactive() const;

    // ----- provider support -----
    // The generic interface a data provider drives a dataset through. The
    // defaults describe a dataset that is not SQL based: statements and
    // command texts are refused ("Operation not supported"), transactions
    // and parameters are absent, records are not applied (false).
    virtual int PSExecuteStatement(const String& sql, TParams* params);
    // As above; resultSet receives a new dataset the caller owns (or null).
    virtual int PSExecuteStatement(const String& sql, TParams* params, TDataSet*& resultSet);
    // The key fields for updates: by default the fields whose provider
    // flags contain pfInKey, ";"-separated. PSGetKeyFields answers it.
    virtual String GetProviderKeyFields() const;
    virtual String PSGetKeyFields() const { return GetProviderKeyFields(); }
    virtual String PSGetQuoteChar() const { return String(); }
    virtual String PSGetTableName() const { return String(); }
    virtual void PSSetCommandText(const String& commandText);
    virtual void PSEndTransaction(bool /*commit*/) {}
    virtual void PSStartTransaction() {}
    virtual bool PSInTransaction() const { return false; }
    virtual void PSExecute();
    virtual TParams* PSGetParams() { return nullptr; }
    virtual void PSSetParams(TParams* /*params*/) {}
    virtual bool PSIsSQLBased() const { return false; }
    virtual bool PSIsSQLSupported() const { return false; }
    // Brings the dataset back to its first record for a new provider run.
    virtual void PSReset();
    virtual bool PSUpdateRecord(TUpdateKind /*updateKind*/, TDataSet* /*delta*/) { return false; }
    // The order of the records as an index definition the caller owns, or
    // nullptr when there is none.
    virtual TIndexDef* PSGetDefaultOrder() { return nullptr; }

    // Rebuilds the field definitions when they are out of date.
    void InitFieldDefs();
    // The framework's request to initialise the field definitions; by
    // default InternalInitFieldDefs.
    virtual void InitFieldDefinitions();

    // ----- events -----
    TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
    TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
    TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
    TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
    TDataSetNotifyEvent BeforeRefresh, AfterRefresh, OnCalcFields, OnNewRecord;
    TDataSetErrorEvent OnPostError, OnEditError, OnDeleteError;

    // ----- access for the framework's collaborators -----
    int GetBufferCount() const { return bufferCount_; }
    int GetActiveRecord() const { return activeRecord_; }
    int GetBufferRecordCount() const { return recordCount_; }
    int GetCurrentRecord() const { return currentRecord_; }
    TRecordBuffer ActiveBuffer() const;
    TRecordBuffer GetCalcBuffer() const { return calcBuffer_; }
    TRecordBuffer GetBuffer(int index) const;
    void CursorPosChanged() { currentRecord_ = -1; }
    // How many ring slots were rewritten so far. Scrolling rotates the ring
    // instead of shifting it, so a scrolled record costs a bounded number of
    // slot writes whatever the buffer count (kept for tests and benchmarks).
    Int64 GetBufferSlotWrites() const { return FBufferSlotWrites; }
    void UpdateCursorPos();

protected:
    friend class TDataSource;
    friend class TDataLink;
    friend class TField;
    friend class TFieldDefs;
    friend class TFieldDef;

    // ----- record buffers -----
    virtual TRecordBuffer AllocRecordBuffer() { return nullptr; }
    virtual void FreeRecordBuffer(TRecordBuffer& buffer) { buffer = nullptr; }
    virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode getMode, bool doCheck);
    virtual void InitRecord(TRecordBuffer buffer);
    // Empties a new record: InitRecordBuffer, which by default prepares an
    // empty record (PrepareEmptyRecord zero-fills GetRecordSize bytes).
    virtual void InternalInitRecord(TRecordBuffer buffer) { InitRecordBuffer(buffer); }
    virtual void InitRecordBuffer(TRecordBuffer buffer) { PrepareEmptyRecord(buffer); }
    virtual void PrepareEmptyRecord(TRecordBuffer buffer);
    virtual int GetRecordImageSize() const { return GetRecordSize(); }
    virtual void ClearCalcFields(TRecordBuffer /*buffer*/) {}
    virtual bool GetCurrentRecordBuffer(TRecordBuffer /*buffer*/) { return false; }

    // ----- bookmarks -----
    virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer /*buffer*/) const { return bfCurrent; }
    virtual void SetBookmarkFlag(TRecordBuffer /*buffer*/, TBookmarkFlag /*value*/) {}
    virtual void GetBookmarkData(TRecordBuffer /*buffer*/, Byte* /*data*/) const {}
    virtual void SetBookmarkData(TRecordBuffer /*buffer*/, const Byte* /*data*/) {}
    virtual void InternalGotoBookmark(const Byte* /*bookmark*/) {}
    void SetBookmarkSize(int value) { bookmarkSize_ = value; }

    // ----- cursor -----
    virtual void OpenCursor(bool infoQuery);
    virtual void CloseCursor();
    virtual bool IsCursorOpen() const { return false; }
    virtual void InternalOpen() {}
    virtual void InternalClose() {}
    virtual void InternalInitFieldDefs() {}
    virtual void InternalFirst() {}
    virtual void InternalLast() {}
    virtual void InternalHandleException();
    // Where the dataset sends an exception it reports instead of raising
    // (a failing OnFilterRecord, a failed open while designing); by default
    // InternalHandleException, which raises it again.
    virtual void HandleInternalException() { InternalHandleException(); }
    virtual void InternalPost();
    virtual void InternalDelete() {}
    virtual void InternalAddRecord(TRecordBuffer /*buffer*/, bool /*append*/) {}
    virtual void InternalEdit() {}
    virtual void InternalInsert() {}
    virtual void InternalCancel() {}
    virtual void InternalRefresh() {}
    virtual void InternalSetToRecord(TRecordBuffer /*buffer*/) {}
    virtual bool GetNextRecord();
    virtual bool GetPriorRecord();
    int GetNextRecords();
    int GetPriorRecords();
    virtual int GetRecordNumber() const { return -1; }
    virtual void SetRecordNumber(int /*value*/) {}
    virtual bool FindRecord(bool /*restart*/, bool /*goForward*/) { return false; }
    // The search behind FindFirst/FindLast/FindNext/FindPrior; by default
    // FindRecord.
    virtual bool FindFilteredRecord(bool restart, bool goForward) { return FindRecord(restart, goForward); }
    // Next record while reading in blocks (dsBlockRead): no data events.
    virtual bool ReadNextInBlock() { return GetNextRecord(); }
    virtual void SetBufferCount(int value);
    void UpdateBufferCount();
    void ClearBuffers();
    void ActivateBuffers();
    void SetCurrentRecord(int index);
    // Moves the buffer at ring index curIndex to newIndex, the ones between
    // them closing up: one end to the other is a rotation and costs nothing.
    void MoveBuffer(int curIndex, int newIndex);
    void SetState(TDataSetState value);
    virtual void SetModified(bool value) { modified_ = value; }
    void SetFound(bool value) { found_ = value; }
    void SetBOF(bool value) { bof_ = value; }
    void SetEOF(bool value) { eof_ = value; }
    void CheckCanModify() const;
    void CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& errorEvent);
    virtual void CheckFieldCompatibility(TField* field, TFieldDef* fieldDef);

    // ----- fields -----
    virtual void CreateFields();
    virtual void DestroyFields();
    virtual void BindFields(bool binding);
    void SetDefaultFields(bool value) { defaultFields_ = value; }
    void SetDataSetField(TDataSetField* value) { dataSetField_ = value; }
    // Calculated fields: GetCalcFields computes them for buffer when the
    // dataset has any (temporary state dsCalcFields, CalcBuffer = buffer).
    virtual void GetCalcFields(TRecordBuffer buffer);
    virtual void CalculateFields(TRecordBuffer buffer);
    void UpdateCalcFields();
    bool HasInternalCalcFields() const { return internalCalcFields_; }

    // ----- events -----
    virtual void DoBeforeOpen() { Fire(BeforeOpen); }
    virtual void DoAfterOpen();
    virtual void DoBeforeClose() { Fire(BeforeClose); }
    virtual void DoAfterClose() { Fire(AfterClose); }
    virtual void DoBeforeInsert() { Fire(BeforeInsert); }
    virtual void DoAfterInsert() { Fire(AfterInsert); }
    virtual void DoBeforeEdit() { Fire(BeforeEdit); }
    virtual void DoAfterEdit() { Fire(AfterEdit); }
    virtual void DoBeforePost() { Fire(BeforePost); }
    virtual void DoAfterPost() { Fire(AfterPost); }
    virtual void DoBeforeCancel() { Fire(BeforeCancel); }
    virtual void DoAfterCancel() { Fire(AfterCancel); }
    virtual void DoBeforeDelete() { Fire(BeforeDelete); }
    virtual void DoAfterDelete() { Fire(AfterDelete); }
    virtual void DoBeforeScroll() { Fire(BeforeScroll); }
    virtual void DoAfterScroll() { Fire(AfterScroll); }
    virtual void DoBeforeRefresh() { Fire(BeforeRefresh); }
    virtual void DoAfterRefresh() { Fire(AfterRefresh); }
    virtual void DoOnCalcFields() { Fire(OnCalcFields); }
    virtual void DoOnNewRecord() { Fire(OnNewRecord); }

    void Notification(TComponent* component, TOperation operation) override;

private:
    void Fire(const TDataSetNotifyEvent& e)
    {
        if (e && !UnwindingException())
            e(this);
    }
    bool DoFind(bool restart, bool goForward);
    void BeginInsertAppend();
    void EndInsertAppend();
    void DoInternalOpen();
    void OpenCursorComplete();
    void CalculateLookupField(TField* field);
    void FreeBuffers();
    int SlotOf(int index) const;
    TRecordBuffer& Slot(int index) { return buffers_[static_cast<std::size_t>(SlotOf(index))]; }
    void WorkBufferToFront();
    void LinearizeBuffers();
    void AddDataSource(TDataSource* dataSource);
    void RemoveDataSource(TDataSource* dataSource);
    void AddField(TField* field);
    void RemoveField(TField* field);
    void FieldListChanged();

    TDataSetState state_ = dsInactive;
    TDataSetState disableState_ = dsInactive;
    TDataEvent enableEvent_ = deDataSetChange;
    int disableCount_ = 0;
    bool bof_ = true;
    bool eof_ = true;
    bool modified_ = false;
    bool found_ = false;
    bool streamedActive_ = false;
    bool internalOpenComplete_ = false;
    bool defaultFields_ = false;
    bool autoCalcFields_ = true;
    bool internalCalcFields_ = false;
    bool objectView_ = false;
    bool sparseArrays_ = false;
    bool filtered_ = false;
    String filterText_;
    TFilterOptions filterOptions_;
    TFilterRecordEvent onFilterRecord_;
    int bookmarkSize_ = 0;
    int bufferCount_ = 0;
    int recordCount_ = 0;
    int activeRecord_ = 0;
    int currentRecord_ = -1;
    int calcFieldsSize_ = 0;
    int blockReadSize_ = 0;
    // The ring: ring index i lives in buffers_[(FRingStart + i) % size].
    std::vector<TRecordBuffer> buffers_;
    int FRingStart = 0;
    Int64 FBufferSlotWrites = 0;
    TRecordBuffer calcBuffer_ = nullptr;
    TRecordBuffer tempBuffer_ = nullptr;
    TFields fields_;
    std::unique_ptr<TFieldDefs> fieldDefs_;
    std::vector<TDataSource*> dataSources_;
    std::vector<TDataSet*> nestedDataSets_;
    TDataSetField* dataSetField_ = nullptr;
};
