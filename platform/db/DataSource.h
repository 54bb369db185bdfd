// Data sources and data links: how controls and detail datasets hear about
// a dataset's changes. A dataset notifies its data sources; each data source
// passes the notifications to its links, which turn them into the virtual
// calls below.
#pragma once

#include "classes/Component.h"
#include "db/DataSet.h"

#include <functional>
#include <vector>

class TDataLink;

using TDataChangeEvent = std::function<void(TObject* sender, TField* field)>;

class TDataSource : public TComponent {
public:
    explicit TDataSource(TComponent* owner);
    ~TDataSource() override;
    String ClassName() const override { return u"TDataSource"; }

    TDataSet* GetDataSet() const { return dataSet_; }
    // "Circular datalinks are not allowed" when the dataset is linked to
    // this source (directly or through its masters).
    void SetDataSet(TDataSet* value);
    bool GetEnabled() const { return enabled_; }
    void SetEnabled(bool value);
    bool GetAutoEdit() const { return autoEdit_; }
    void SetAutoEdit(bool value) { autoEdit_ = value; }
    TDataSetState GetState() const { return state_; }
    // Puts the dataset into edit state when AutoEdit allows it.
    void Edit();
    // True when dataSet is this source's dataset or reaches it as a master.
    bool IsLinkedTo(const TDataSet* dataSet) const;

    TNotifyEvent OnStateChange;
    TDataChangeEvent OnDataChange;
    TNotifyEvent OnUpdateData;

    const std::vector<TDataLink*>& GetDataLinks() const { return dataLinks_; }

protected:
    void Notification(TComponent* component, TOperation operation) override;

private:
    friend class TDataSet;
    friend class TDataLink;
    void DataEvent(TDataEvent event, NativeInt info);
    void UpdateState();
    void SetState(TDataSetState value);
    void NotifyDataLinks(TDataEvent event, NativeInt info);
    void AddDataLink(TDataLink* link);
    void RemoveDataLink(TDataLink* link);

    TDataSet* dataSet_ = nullptr;
    bool enabled_ = true;
    bool autoEdit_ = true;
    TDataSetState state_ = dsInactive;
    std::vector<TDataLink*> dataLinks_;
};

class TDataLink : public TPersistent {
public:
    TDataLink();
    ~TDataLink() override;
    String ClassName() const override { return u"TDataLink"; }

    TDataSource* GetDataSource() const { return dataSource_; }
    void SetDataSource(TDataSource* value);
    TDataSet* GetDataSet() const;
    bool GetActive() const { return active_; }
    bool GetEditing() const { return editing_; }
    bool GetReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value);
    // Index of the dataset's active record within this link's window.
    int GetActiveRecord() const;
    void SetActiveRecord(int value);
    int GetBufferCount() const { return bufferCount_; }
    void SetBufferCount(int value);
    int GetRecordCount() const;
    bool GetBOF() const;
    bool GetEOF() const;
    bool Edit();
    void UpdateRecord();
    // Moves by distance records keeping the dataset's notifications intact.
    int MoveBy(int distance);

protected:
    friend class TDataSource;
    virtual void ActiveChanged() {}
    virtual void CheckBrowseMode() {}
    virtual void DataSetChanged() { RecordChanged(nullptr); }
    virtual void DataSetScrolled(int /*distance*/) { DataSetChanged(); }
    virtual void EditingChanged() {}
    virtual void FocusControl(TField** /*field*/) {}
    virtual void LayoutChanged() { DataSetChanged(); }
    virtual void RecordChanged(TField* /*field*/) {}
    virtual void UpdateData() {}
    virtual void DataEvent(TDataEvent event, NativeInt info);

private:
    void UpdateState();
    void SetActive(bool value);
    void SetEditing(bool value);
    void UpdateRange();

    TDataSource* dataSource_ = nullptr;
    bool active_ = false;
    bool editing_ = false;
    bool readOnly_ = false;
    bool updating_ = false;
    int bufferCount_ = 1;
    int firstRecord_ = 0;
};

// A link whose dataset depends on the linked source's dataset.
class TDetailDataLink : public TDataLink {
public:
    String ClassName() const override { return u"TDetailDataLink"; }
    virtual TDataSet* GetDetailDataSet() const { return nullptr; }
};

// Link of a detail dataset to its master: watches the master fields named
// by FieldNames and reports master record changes.
class TMasterDataLink : public TDetailDataLink {
public:
    explicit TMasterDataLink(TDataSet* dataSet);
    String ClassName() const override { return u"TMasterDataLink"; }

    const String& GetFieldNames() const { return fieldNames_; }
    void SetFieldNames(const String& value);
    const std::vector<TField*>& GetFields() const { return fields_; }
    TDataSet* GetDetailDataSet() const override { return dataSet_; }

    TNotifyEvent OnMasterChange;
    TNotifyEvent OnMasterDisable;

protected:
    void ActiveChanged() override;
    void CheckBrowseMode() override;
    void LayoutChanged() override { ActiveChanged(); }
    void RecordChanged(TField* field) override;

private:
    TDataSet* dataSet_;
    String fieldNames_;
    std::vector<TField*> fields_;
};
