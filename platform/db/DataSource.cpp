#include "db/DataSource.h"

#include <algorithm>

using namespace dbconsts;

// ===========================================================================
// TDataSource

TDataSource::TDataSource(TComponent* owner) : TComponent(owner) {}

TDataSource::~TDataSource()
{
    Destroying();
    OnStateChange = nullptr;
    OnDataChange = nullptr;
    OnUpdateData = nullptr;
    // Nothing may leave a destructor. The dataset and this source let go of
    // each other first, running no user code, so that a handler raising
    // later cannot leave the dataset or a link holding this object; such
    // errors are dropped.
    if (dataSet_ != nullptr) {
        TDataSet* ds = dataSet_;
        dataSet_ = nullptr;
        auto& sources = ds->dataSources_;
        sources.erase(std::remove(sources.begin(), sources.end(), this), sources.end());
        ds->RemoveFreeNotification(this);
        try {
            // Fewer links may need fewer buffers; the dataset refetches.
            ds->UpdateBufferCount();
        } catch (...) {
        }
        try {
            UpdateState();
        } catch (...) {
        }
    }
    while (!dataLinks_.empty()) {
        TDataLink* link = dataLinks_.back();
        try {
            link->SetDataSource(nullptr);
        } catch (...) {
        }
        if (!dataLinks_.empty() && dataLinks_.back() == link) {
            dataLinks_.pop_back();
            link->dataSource_ = nullptr;
        }
    }
}

void TDataSource::SetDataSet(TDataSet* value)
{
    if (value == dataSet_)
        return;
    if (value != nullptr && IsLinkedTo(value))
        DatabaseError(SCircularDataLink, this);
    if (dataSet_ != nullptr) {
        dataSet_->RemoveDataSource(this);
        dataSet_->RemoveFreeNotification(this);
        // The links must let go of the old dataset (and its fields) even
        // when the new one is in the same state.
        dataSet_ = nullptr;
        UpdateState();
    }
    dataSet_ = value;
    if (dataSet_ != nullptr) {
        dataSet_->FreeNotification(this);
        dataSet_->AddDataSource(this);
    }
    UpdateState();
}

bool TDataSource::IsLinkedTo(const TDataSet* dataSet) const
{
    // Walk the masters of dataSet: reaching this source closes a circle.
    std::vector<const TDataSet*> seen;
    while (dataSet != nullptr) {
        if (std::find(seen.begin(), seen.end(), dataSet) != seen.end())
            return false;
        seen.push_back(dataSet);
        TDataSource* master = dataSet->GetDataSource();
        if (master == nullptr)
            return false;
        if (master == this)
            return true;
        dataSet = master->GetDataSet();
    }
    return false;
}

void TDataSource::Notification(TComponent* component, TOperation operation)
{
    TComponent::Notification(component, operation);
    if (operation == opRemove && component == dataSet_) {
        dataSet_->RemoveDataSource(this);
        dataSet_ = nullptr;
        UpdateState();
    }
}

void TDataSource::SetEnabled(bool value)
{
    enabled_ = value;
    UpdateState();
}

void TDataSource::Edit()
{
    if (autoEdit_ && state_ == dsBrowse)
        dataSet_->Edit();
}

void TDataSource::UpdateState()
{
    if (enabled_ && dataSet_ != nullptr)
        SetState(dataSet_->GetState());
    else
        SetState(dsInactive);
}

void TDataSource::SetState(TDataSetState value)
{
    if (state_ == value)
        return;
    TDataSetState prior = state_;
    state_ = value;
    NotifyDataLinks(deUpdateState, 0);
    if (!IsDestroying() && !UnwindingException()) {
        if (OnStateChange)
            OnStateChange(this);
        if (prior == dsInactive && OnDataChange)
            OnDataChange(this, nullptr);
    }
}

void TDataSource::NotifyDataLinks(TDataEvent event, NativeInt info)
{
    // The last link first, as links added later depend on earlier ones;
    // a link may leave while it is told.
    std::vector<TDataLink*> links = dataLinks_;
    for (auto it = links.rbegin(); it != links.rend(); ++it)
        if (std::find(dataLinks_.begin(), dataLinks_.end(), *it) != dataLinks_.end())
            (*it)->DataEvent(event, info);
}

void TDataSource::DataEvent(TDataEvent event, NativeInt info)
{
    if (event == deUpdateState) {
        UpdateState();
        return;
    }
    if (state_ == dsInactive)
        return;
    NotifyDataLinks(event, info);
    if (UnwindingException())
        return;
    switch (event) {
    case deFieldChange:
        if (OnDataChange)
            OnDataChange(this, reinterpret_cast<TField*>(info));
        break;
    case deRecordChange:
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange:
        if (OnDataChange)
            OnDataChange(this, nullptr);
        break;
    case deUpdateRecord:
        if (OnUpdateData)
            OnUpdateData(this);
        break;
    default:
        break;
    }
}

void TDataSource::AddDataLink(TDataLink* link)
{
    dataLinks_.push_back(link);
    link->dataSource_ = this;
    if (dataSet_ != nullptr)
        dataSet_->UpdateBufferCount();
    link->UpdateState();
}

void TDataSource::RemoveDataLink(TDataLink* link)
{
    link->dataSource_ = nullptr;
    dataLinks_.erase(std::remove(dataLinks_.begin(), dataLinks_.end(), link), dataLinks_.end());
    link->UpdateState();
    if (dataSet_ != nullptr)
        dataSet_->UpdateBufferCount();
}

// ===========================================================================
// TDataLink

TDataLink::TDataLink() = default;

TDataLink::~TDataLink()
{
    if (dataSource_ != nullptr) {
        // No virtual calls from here on: only unregister.
        TDataSource* ds = dataSource_;
        ds->dataLinks_.erase(std::remove(ds->dataLinks_.begin(), ds->dataLinks_.end(), this), ds->dataLinks_.end());
        dataSource_ = nullptr;
        if (ds->GetDataSet() != nullptr && !ds->GetDataSet()->IsDestroying()) {
            // The dataset may refetch and reach handlers; nothing may leave
            // a destructor.
            try {
                ds->GetDataSet()->UpdateBufferCount();
            } catch (...) {
            }
        }
    }
}

void TDataLink::SetDataSource(TDataSource* value)
{
    if (value == dataSource_)
        return;
    if (auto* detail = dynamic_cast<TDetailDataLink*>(this)) {
        TDataSet* d = detail->GetDetailDataSet();
        if (d != nullptr && value != nullptr && d->IsLinkedTo(value))
            DatabaseError(SCircularDataLink, d);
    }
    if (dataSource_ != nullptr)
        dataSource_->RemoveDataLink(this);
    if (value != nullptr)
        value->AddDataLink(this);
}

TDataSet* TDataLink::GetDataSet() const { return dataSource_ ? dataSource_->GetDataSet() : nullptr; }

void TDataLink::SetReadOnly(bool value)
{
    if (readOnly_ != value) {
        readOnly_ = value;
        UpdateState();
    }
}

void TDataLink::SetBufferCount(int value)
{
    if (bufferCount_ != value) {
        bufferCount_ = value < 1 ? 1 : value;
        if (active_ && GetDataSet() != nullptr)
            GetDataSet()->UpdateBufferCount();
        UpdateRange();
    }
}

void TDataLink::UpdateRange()
{
    TDataSet* ds = GetDataSet();
    if (!active_ || ds == nullptr) {
        firstRecord_ = 0;
        return;
    }
    // Keep the dataset's active record inside this link's window.
    int active = ds->GetActiveRecord();
    int limit = std::min(bufferCount_, std::max(ds->GetBufferRecordCount(), 1));
    if (active < firstRecord_)
        firstRecord_ = active;
    else if (active >= firstRecord_ + limit)
        firstRecord_ = active - limit + 1;
    if (firstRecord_ < 0)
        firstRecord_ = 0;
}

int TDataLink::GetActiveRecord() const
{
    TDataSet* ds = GetDataSet();
    if (!active_ || ds == nullptr)
        return 0;
    return ds->GetActiveRecord() - firstRecord_;
}

void TDataLink::SetActiveRecord(int value)
{
    // Lets a control read the other records of its window: the dataset's
    // active buffer moves within the buffered records, nothing is fetched.
    // Callers put it back when done.
    TDataSet* ds = GetDataSet();
    if (!active_ || ds == nullptr)
        return;
    int index = value + firstRecord_;
    if (index < 0 || index >= std::max(ds->GetBufferRecordCount(), 1))
        return;
    ds->activeRecord_ = index;
}

int TDataLink::GetRecordCount() const
{
    TDataSet* ds = GetDataSet();
    if (!active_ || ds == nullptr)
        return 0;
    return std::min(bufferCount_, std::max(0, ds->GetBufferRecordCount() - firstRecord_));
}

bool TDataLink::GetBOF() const { return GetDataSet() ? GetDataSet()->Bof() : true; }
bool TDataLink::GetEOF() const { return GetDataSet() ? GetDataSet()->Eof() : true; }

bool TDataLink::Edit()
{
    if (!readOnly_ && dataSource_ != nullptr)
        dataSource_->Edit();
    return editing_;
}

void TDataLink::UpdateRecord()
{
    updating_ = true;
    try {
        UpdateData();
    } catch (...) {
        updating_ = false;
        throw;
    }
    updating_ = false;
}

int TDataLink::MoveBy(int distance)
{
    TDataSet* ds = GetDataSet();
    return ds ? ds->MoveBy(distance) : 0;
}

void TDataLink::SetActive(bool value)
{
    if (active_ != value) {
        active_ = value;
        if (value)
            UpdateRange();
        else
            firstRecord_ = 0;
        ActiveChanged();
    }
}

void TDataLink::SetEditing(bool value)
{
    if (editing_ != value) {
        editing_ = value;
        EditingChanged();
    }
}

void TDataLink::UpdateState()
{
    if (dataSource_ != nullptr && dataSource_->GetState() != dsInactive)
        SetActive(true);
    else
        SetActive(false);
    bool editing = dataSource_ != nullptr && IsEditState(dataSource_->GetState()) && !readOnly_;
    SetEditing(editing);
}

void TDataLink::DataEvent(TDataEvent event, NativeInt info)
{
    if (event == deUpdateState) {
        UpdateState();
        return;
    }
    if (!active_)
        return;
    switch (event) {
    case deFieldChange:
    case deRecordChange:
        if (!updating_)
            RecordChanged(reinterpret_cast<TField*>(info));
        break;
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange: {
        int oldFirst = firstRecord_;
        UpdateRange();
        if (event == deDataSetScroll)
            DataSetScrolled(static_cast<int>(info) + (oldFirst - firstRecord_));
        else if (event == deLayoutChange)
            LayoutChanged();
        else
            DataSetChanged();
        break;
    }
    case deUpdateRecord:
        UpdateRecord();
        break;
    case deCheckBrowseMode:
        CheckBrowseMode();
        break;
    case deFocusControl:
        FocusControl(reinterpret_cast<TField**>(info));
        break;
    default:
        break;
    }
}

// ===========================================================================
// TMasterDataLink

TMasterDataLink::TMasterDataLink(TDataSet* dataSet) : dataSet_(dataSet) {}

void TMasterDataLink::SetFieldNames(const String& value)
{
    if (fieldNames_ != value) {
        fieldNames_ = value;
        ActiveChanged();
    }
}

void TMasterDataLink::ActiveChanged()
{
    fields_.clear();
    if (GetActive() && GetDataSet() != nullptr) {
        try {
            fields_ = GetDataSet()->GetFieldList(fieldNames_);
        } catch (...) {
            fields_.clear();
            throw;
        }
    }
    if (dataSet_ == nullptr || dataSet_->IsDestroying() || UnwindingException())
        return;
    if (GetActive() && !fields_.empty()) {
        if (OnMasterChange)
            OnMasterChange(this);
    } else if (OnMasterDisable)
        OnMasterDisable(this);
}

void TMasterDataLink::CheckBrowseMode()
{
    if (dataSet_ != nullptr && dataSet_->GetActive())
        dataSet_->CheckBrowseMode();
}

void TMasterDataLink::RecordChanged(TField* field)
{
    if (GetDataSource() == nullptr || GetDataSource()->GetState() == dsSetKey)
        return;
    if (dataSet_ == nullptr || !dataSet_->GetActive() || fields_.empty())
        return;
    if (field == nullptr || std::find(fields_.begin(), fields_.end(), field) != fields_.end()) {
        if (OnMasterChange && !UnwindingException())
            OnMasterChange(this);
    }
}
