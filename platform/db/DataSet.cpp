#include "db/DataSet.h"

#include "db/DataSource.h"
#include "db/DbVariant.h"
#include "rtl/CharClass.h"
#include "rtl/DateUtils.h"

#include <algorithm>
#include <cassert>
#include <cstring>

using namespace dbconsts;

void DatabaseError(const String& message, const TComponent* component)
{
    if (component != nullptr && !component->GetName().empty())
        throw EDatabaseError(component->GetName() + u": " + message);
    throw EDatabaseError(message);
}

void DatabaseErrorFmt(StringView message, TVarRecList args, const TComponent* component)
{
    DatabaseError(Format(message, args), component);
}

String ExtractFieldName(StringView fields, std::size_t& pos)
{
    std::size_t i = pos;
    while (i < fields.size() && fields[i] != u';')
        ++i;
    String name(fields.substr(pos, i - pos));
    // Blanks around a name are not part of it.
    std::size_t b = 0, e = name.size();
    while (b < e && name[b] == u' ')
        ++b;
    while (e > b && name[e - 1] == u' ')
        --e;
    if (i < fields.size())
        ++i;
    pos = i;
    return name.substr(b, e - b);
}

// ---------------------------------------------------------------------------

TDataSet::TDataSet(TComponent* owner)
    : TComponent(owner), fields_(this), fieldDefs_(std::make_unique<TFieldDefs>(this))
{
}

TDataSet::~TDataSet()
{
    Destroying();
    // Nothing may leave a destructor: every step below runs even when a
    // handler it reaches raises, and such errors are dropped.
    SetActive(false);
    while (!dataSources_.empty()) {
        TDataSource* ds = dataSources_.back();
        try {
            ds->SetDataSet(nullptr);
        } catch (...) {
        }
        // The source lets go of this dataset before it tells anyone; should
        // it not have, cut the link here so the loop ends.
        if (!dataSources_.empty() && dataSources_.back() == ds) {
            dataSources_.pop_back();
            ds->dataSet_ = nullptr;
        }
    }
    // Free deletes a field even when a notification handler raises, so
    // each failed round has still freed one field and the loop ends.
    for (;;) {
        try {
            DestroyFields();
            break;
        } catch (...) {
        }
    }
    // Persistent fields owned elsewhere outlive the dataset: detach them.
    while (fields_.GetCount() > 0) {
        TField* f = fields_[fields_.GetCount() - 1];
        try {
            f->SetDataSet(nullptr);
        } catch (...) {
        }
        if (f->dataSet_ == this) {
            fields_.Remove(f);
            f->dataSet_ = nullptr;
        }
    }
    FreeBuffers();
}

void TDataSet::Notification(TComponent* component, TOperation operation)
{
    TComponent::Notification(component, operation);
    if (operation == opRemove) {
        for (TField* f : fields_)
            if (f->lookupDataSet_ == component)
                f->lookupDataSet_ = nullptr;
    }
}

void TDataSet::Loaded()
{
    TComponent::Loaded();
    try {
        if (streamedActive_)
            SetActive(true);
    } catch (...) {
        if (IsDesigning())
            HandleInternalException();
        else
            throw;
    }
}

// ----- state ----------------------------------------------------------------

void TDataSet::SetState(TDataSetState value)
{
    if (state_ != value) {
        state_ = value;
        modified_ = false;
        DataEvent(deUpdateState, 0);
    }
}

TDataSetState TDataSet::SetTempState(TDataSetState value)
{
    TDataSetState old = state_;
    state_ = value;
    ++disableCount_;
    return old;
}

void TDataSet::RestoreState(TDataSetState value)
{
    state_ = value;
    --disableCount_;
}

void TDataSet::CheckActive() const
{
    if (state_ == dsInactive)
        DatabaseError(SDataSetClosed, this);
}

void TDataSet::CheckInactive() const
{
    if (GetActive()) {
        // While the component tree is updated or designed an open dataset
        // is simply closed.
        if (GetComponentState().Contains(csUpdating) || IsDesigning())
            const_cast<TDataSet*>(this)->Close();
        else
            DatabaseError(SDataSetOpen, this);
    }
}

void TDataSet::CheckCanModify() const
{
    if (!GetCanModify())
        DatabaseError(SDataSetReadOnly, this);
}

// ----- open and close ------------------------------------------------------

void TDataSet::Open() { SetActive(true); }
void TDataSet::Close() { SetActive(false); }

void TDataSet::SetActive(bool value)
{
    if (GetComponentState().Contains(csReading)) {
        streamedActive_ = value;
        return;
    }
    if (GetActive() == value)
        return;
    if (value) {
        DoBeforeOpen();
        try {
            OpenCursor(false);
        } catch (...) {
            if (state_ != dsOpening)
                OpenCursorComplete();
            throw;
        }
        if (state_ != dsOpening)
            OpenCursorComplete();
    } else {
        bool destroying = IsDestroying();
        if (!destroying)
            DoBeforeClose();
        // Once past BeforeClose the close completes: a handler that raises
        // while the state changes must not leave the cursor open with its
        // buffers. Its error reaches the caller once the dataset is closed
        // (AfterClose is skipped then); while destroying it is dropped.
        std::exception_ptr error;
        try {
            SetState(dsInactive);
        } catch (...) {
            error = std::current_exception();
        }
        try {
            CloseCursor();
        } catch (...) {
            if (!error)
                error = std::current_exception();
        }
        if (destroying)
            return;
        if (error)
            std::rethrow_exception(error);
        DoAfterClose();
    }
}

void TDataSet::OpenCursor(bool infoQuery)
{
    if (infoQuery)
        InternalInitFieldDefs();
    else if (state_ != dsOpening)
        DoInternalOpen();
}

void TDataSet::DoInternalOpen()
{
    defaultFields_ = fields_.GetCount() == 0;
    InternalOpen();
    internalOpenComplete_ = true;
    UpdateBufferCount();
    bof_ = true;
}

void TDataSet::OpenCursorComplete()
{
    bool complete = false;
    try {
        if (state_ == dsOpening)
            DoInternalOpen();
        complete = internalOpenComplete_;
    } catch (...) {
        complete = false;
        SetState(dsInactive);
        CloseCursor();
        throw;
    }
    if (complete) {
        // Fill the window from the first record before anyone is told.
        try {
            ClearBuffers();
            InternalFirst();
            GetNextRecord();
            GetNextRecords();
        } catch (...) {
            SetState(dsInactive);
            CloseCursor();
            throw;
        }
        bof_ = true;
        SetState(dsBrowse);
        DoAfterOpen();
    } else {
        SetState(dsInactive);
        CloseCursor();
    }
}

void TDataSet::DoAfterOpen()
{
    Fire(AfterOpen);
    if (!IsEmpty())
        DoAfterScroll();
}

void TDataSet::CloseCursor()
{
    blockReadSize_ = 0;
    internalOpenComplete_ = false;
    FreeBuffers();
    InternalClose();
    bufferCount_ = 0;
    ClearBuffers();
}

void TDataSet::FreeBuffers()
{
    for (TRecordBuffer& b : buffers_)
        if (b != nullptr)
            FreeRecordBuffer(b);
    buffers_.clear();
    FRingStart = 0;
    if (calcBuffer_ != nullptr)
        FreeRecordBuffer(calcBuffer_);
    calcBuffer_ = nullptr;
    if (tempBuffer_ != nullptr)
        FreeRecordBuffer(tempBuffer_);
    tempBuffer_ = nullptr;
    bufferCount_ = 0;
}

void TDataSet::Refresh()
{
    DoBeforeRefresh();
    CheckBrowseMode();
    UpdateCursorPos();
    try {
        InternalRefresh();
    } catch (...) {
        Resync({});
        throw;
    }
    Resync({});
    DoAfterRefresh();
}

void TDataSet::InitFieldDefs()
{
    if (IsCursorOpen())
        InitFieldDefinitions();
    else {
        try {
            OpenCursor(true);
        } catch (...) {
            CloseCursor();
            throw;
        }
        CloseCursor();
    }
}

void TDataSet::InitFieldDefinitions() { InternalInitFieldDefs(); }

void TDataSet::SetFieldDefs(const TFieldDefs& value)
{
    fieldDefs_->Assign(&value);
}

// ----- buffers -------------------------------------------------------------

// The window scrolls by one record per fetch; with a plain vector every
// scrolled record would shift all BufferCount buffers by one. The ring turns
// that shift into moving its start, so the cost of a scroll no longer grows
// with the buffer count (block reads make the count large).
int TDataSet::SlotOf(int index) const
{
    int n = static_cast<int>(buffers_.size());
    assert(index >= 0 && index < n);
    int i = FRingStart + index;
    return i >= n ? i - n : i;
}

TRecordBuffer TDataSet::ActiveBuffer() const { return GetBuffer(activeRecord_); }

TRecordBuffer TDataSet::GetBuffer(int index) const
{
    if (index >= 0 && index < static_cast<int>(buffers_.size()))
        return buffers_[static_cast<std::size_t>(SlotOf(index))];
    return nullptr;
}

void TDataSet::LinearizeBuffers()
{
    std::rotate(buffers_.begin(), buffers_.begin() + FRingStart, buffers_.end());
    FBufferSlotWrites += FRingStart == 0 ? 0 : static_cast<Int64>(buffers_.size());
    FRingStart = 0;
}

void TDataSet::UpdateBufferCount()
{
    if (!IsCursorOpen())
        return;
    int count = 1;
    for (TDataSource* ds : dataSources_)
        for (TDataLink* link : ds->GetDataLinks())
            count = std::max(count, link->GetBufferCount());
    SetBufferCount(count);
}

void TDataSet::SetBufferCount(int value)
{
    if (value < 1)
        value = 1;
    if (value == bufferCount_ && !buffers_.empty())
        return;
    if (calcBuffer_ == nullptr)
        calcBuffer_ = AllocRecordBuffer();
    // Resizing is rare: lay the ring out from its start so that buffers
    // come and go at its end.
    LinearizeBuffers();
    int oldSize = static_cast<int>(buffers_.size());
    int newSize = value + 1;
    if (newSize > oldSize) {
        for (int i = oldSize; i < newSize; ++i)
            buffers_.push_back(AllocRecordBuffer());
    } else {
        // Keep the active record inside the smaller window.
        if (activeRecord_ >= value) {
            int shift = activeRecord_ - value + 1;
            std::rotate(buffers_.begin(), buffers_.begin() + shift, buffers_.end());
            FBufferSlotWrites += oldSize;
            activeRecord_ -= shift;
            if (currentRecord_ >= 0)
                currentRecord_ = std::max(-1, currentRecord_ - shift);
            recordCount_ = std::max(0, recordCount_ - shift);
        }
        while (static_cast<int>(buffers_.size()) > newSize) {
            TRecordBuffer b = buffers_.back();
            buffers_.pop_back();
            if (b != nullptr)
                FreeRecordBuffer(b);
        }
        if (recordCount_ > value)
            recordCount_ = value;
        if (currentRecord_ >= value)
            currentRecord_ = -1;
    }
    int oldCount = bufferCount_;
    bufferCount_ = value;
    if (GetActive() && value > oldCount && recordCount_ > 0) {
        // More room: fetch the records that now fit below the window.
        GetNextRecords();
    }
}

void TDataSet::ClearBuffers()
{
    recordCount_ = 0;
    activeRecord_ = 0;
    currentRecord_ = -1;
    bof_ = true;
    eof_ = true;
}

void TDataSet::ActivateBuffers()
{
    recordCount_ = 1;
    activeRecord_ = 0;
    currentRecord_ = 0;
    bof_ = false;
    eof_ = false;
}

void TDataSet::MoveBuffer(int curIndex, int newIndex)
{
    if (curIndex == newIndex)
        return;
    int n = static_cast<int>(buffers_.size());
    if (curIndex == 0 && newIndex == n - 1) {
        FRingStart = SlotOf(1);
        return;
    }
    if (curIndex == n - 1 && newIndex == 0) {
        FRingStart = SlotOf(n - 1);
        return;
    }
    TRecordBuffer b = Slot(curIndex);
    int step = newIndex > curIndex ? 1 : -1;
    for (int i = curIndex; i != newIndex; i += step)
        Slot(i) = Slot(i + step);
    Slot(newIndex) = b;
    FBufferSlotWrites += (newIndex - curIndex) * step + 1;
}

void TDataSet::WorkBufferToFront()
{
    // The slots after the work buffer hold no record, so their order is
    // free: with the work buffer swapped to the end, bringing it to the
    // front is a rotation, however few records the window holds yet.
    int last = static_cast<int>(buffers_.size()) - 1;
    if (recordCount_ != last) {
        std::swap(Slot(recordCount_), Slot(last));
        FBufferSlotWrites += 2;
    }
    MoveBuffer(last, 0);
}

void TDataSet::SetCurrentRecord(int index)
{
    if (currentRecord_ == index)
        return;
    TRecordBuffer b = Slot(index);
    switch (GetBookmarkFlag(b)) {
    case bfCurrent:
    case bfInserted:
        InternalSetToRecord(b);
        break;
    case bfBOF:
        InternalFirst();
        break;
    case bfEOF:
        InternalLast();
        break;
    }
    currentRecord_ = index;
}

void TDataSet::UpdateCursorPos()
{
    if (recordCount_ > 0)
        SetCurrentRecord(activeRecord_);
}

TGetResult TDataSet::GetRecord(TRecordBuffer, TGetMode, bool) { return grError; }

bool TDataSet::GetNextRecord()
{
    TGetMode mode = gmNext;
    if (recordCount_ > 0) {
        SetCurrentRecord(recordCount_ - 1);
        // A record being inserted at the end is not yet in the
        // implementation's order: read the record it stands for again.
        if (state_ == dsInsert && currentRecord_ == activeRecord_ && GetBookmarkFlag(ActiveBuffer()) == bfCurrent)
            mode = gmCurrent;
    }
    bool ok = GetRecord(Slot(recordCount_), mode, true) == grOK;
    if (ok) {
        if (recordCount_ == 0)
            ActivateBuffers();
        else if (recordCount_ < bufferCount_)
            ++recordCount_;
        else
            MoveBuffer(0, recordCount_);
        currentRecord_ = recordCount_ - 1;
    } else
        CursorPosChanged();
    return ok;
}

bool TDataSet::GetPriorRecord()
{
    if (recordCount_ > 0)
        SetCurrentRecord(0);
    bool ok = GetRecord(Slot(recordCount_), gmPrior, true) == grOK;
    if (ok) {
        if (recordCount_ == 0)
            ActivateBuffers();
        else {
            WorkBufferToFront();
            if (recordCount_ < bufferCount_) {
                ++recordCount_;
                ++activeRecord_;
            }
        }
        currentRecord_ = 0;
    } else
        CursorPosChanged();
    return ok;
}

int TDataSet::GetNextRecords()
{
    int n = 0;
    while (recordCount_ < bufferCount_ && GetNextRecord())
        ++n;
    return n;
}

int TDataSet::GetPriorRecords()
{
    int n = 0;
    while (recordCount_ < bufferCount_ && GetPriorRecord())
        ++n;
    return n;
}

void TDataSet::Resync(const TResyncMode& mode)
{
    if (buffers_.empty())
        return;
    TRecordBuffer work = Slot(recordCount_);
    if (mode.Contains(rmExact)) {
        CursorPosChanged();
        if (GetRecord(work, gmCurrent, true) != grOK)
            DatabaseError(SBookmarkNotFound, this);
    } else if (GetRecord(work, gmCurrent, false) != grOK && GetRecord(work, gmNext, false) != grOK &&
               GetRecord(work, gmPrior, false) != grOK) {
        ClearBuffers();
        DataEvent(deDataSetChange, 0);
        return;
    }
    int count = mode.Contains(rmCenter) ? (bufferCount_ - 1) / 2 : activeRecord_;
    WorkBufferToFront();
    ActivateBuffers();
    try {
        while (count > 0 && GetPriorRecord())
            --count;
        GetNextRecords();
        GetPriorRecords();
    } catch (...) {
        DataEvent(deDataSetChange, 0);
        throw;
    }
    DataEvent(deDataSetChange, 0);
}

bool TDataSet::IsEmpty() const { return activeRecord_ >= recordCount_; }

// ----- navigation ----------------------------------------------------------

void TDataSet::First()
{
    CheckBrowseMode();
    DoBeforeScroll();
    ClearBuffers();
    try {
        InternalFirst();
        GetNextRecord();
        GetNextRecords();
    } catch (...) {
        bof_ = true;
        DataEvent(deDataSetChange, 0);
        throw;
    }
    bof_ = true;
    DataEvent(deDataSetChange, 0);
    DoAfterScroll();
}

void TDataSet::Last()
{
    CheckBrowseMode();
    DoBeforeScroll();
    ClearBuffers();
    try {
        InternalLast();
        GetPriorRecord();
        GetPriorRecords();
    } catch (...) {
        eof_ = true;
        DataEvent(deDataSetChange, 0);
        throw;
    }
    eof_ = true;
    DataEvent(deDataSetChange, 0);
    DoAfterScroll();
}

int TDataSet::MoveBy(int distance)
{
    CheckBrowseMode();
    int result = 0;
    DoBeforeScroll();
    if ((distance > 0 && !eof_) || (distance < 0 && !bof_)) {
        bof_ = false;
        eof_ = false;
        int oldRecordCount = recordCount_;
        int scrollDistance = 0;
        auto finish = [&] {
            if (recordCount_ != oldRecordCount)
                DataEvent(deDataSetChange, 0);
            else
                DataEvent(deDataSetScroll, scrollDistance);
        };
        try {
            while (distance > 0) {
                if (activeRecord_ < recordCount_ - 1)
                    ++activeRecord_;
                else {
                    bool full = recordCount_ >= bufferCount_;
                    if (!(state_ == dsBlockRead ? ReadNextInBlock() : GetNextRecord())) {
                        eof_ = true;
                        break;
                    }
                    if (full)
                        --scrollDistance;
                    else
                        activeRecord_ = recordCount_ - 1;
                }
                --distance;
                ++result;
            }
            while (distance < 0) {
                if (activeRecord_ > 0)
                    --activeRecord_;
                else {
                    bool full = recordCount_ >= bufferCount_;
                    if (!GetPriorRecord()) {
                        bof_ = true;
                        break;
                    }
                    if (full)
                        ++scrollDistance;
                    activeRecord_ = 0;
                }
                ++distance;
                --result;
            }
        } catch (...) {
            finish();
            throw;
        }
        finish();
    }
    DoAfterScroll();
    return result;
}

bool TDataSet::DoFind(bool restart, bool goForward)
{
    found_ = FindFilteredRecord(restart, goForward);
    return found_;
}

// ----- editing -------------------------------------------------------------

void TDataSet::CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& errorEvent)
{
    for (;;) {
        try {
            UpdateCursorPos();
            operation();
            return;
        } catch (EDatabaseError& e) {
            TDataAction action = daFail;
            if (errorEvent)
                errorEvent(this, e, action);
            if (action == daFail)
                throw;
            if (action == daAbort)
                Abort();
            // daRetry: try the operation again.
        }
    }
}

void TDataSet::Edit()
{
    if (IsEditState(state_))
        return;
    if (recordCount_ == 0) {
        Insert();
        return;
    }
    CheckBrowseMode();
    CheckCanModify();
    DoBeforeEdit();
    CheckOperation([this] { InternalEdit(); }, OnEditError);
    GetCalcFields(ActiveBuffer());
    SetState(dsEdit);
    DataEvent(deRecordChange, 0);
    DoAfterEdit();
}

void TDataSet::BeginInsertAppend()
{
    CheckBrowseMode();
    CheckCanModify();
    DoBeforeInsert();
    DoBeforeScroll();
}

void TDataSet::EndInsertAppend()
{
    SetState(dsInsert);
    try {
        DoOnNewRecord();
    } catch (...) {
        UpdateCursorPos();
        SetState(dsBrowse);
        Resync({});
        throw;
    }
    modified_ = false;
    DataEvent(deDataSetChange, 0);
    DoAfterInsert();
    DoAfterScroll();
}

void TDataSet::Insert()
{
    BeginInsertAppend();
    TBookmark oldCurrent = GetBookmark();
    MoveBuffer(recordCount_, activeRecord_);
    TRecordBuffer buffer = ActiveBuffer();
    InitRecord(buffer);
    if (recordCount_ == 0)
        SetBookmarkFlag(buffer, bfBOF);
    else if (!oldCurrent.empty())
        SetBookmarkData(buffer, oldCurrent.data());
    if (recordCount_ < bufferCount_)
        ++recordCount_;
    // The buffers after the new one moved down by one.
    if (currentRecord_ >= activeRecord_)
        ++currentRecord_;
    if (currentRecord_ >= recordCount_)
        currentRecord_ = -1;
    InternalInsert();
    EndInsertAppend();
}

void TDataSet::Append()
{
    BeginInsertAppend();
    ClearBuffers();
    TRecordBuffer buffer = Slot(0);
    InitRecord(buffer);
    SetBookmarkFlag(buffer, bfEOF);
    recordCount_ = 1;
    bof_ = false;
    GetPriorRecords();
    InternalInsert();
    EndInsertAppend();
}

void TDataSet::InitRecord(TRecordBuffer buffer)
{
    InternalInitRecord(buffer);
    ClearCalcFields(buffer);
    SetBookmarkFlag(buffer, bfInserted);
}

void TDataSet::PrepareEmptyRecord(TRecordBuffer buffer)
{
    int size = GetRecordSize();
    if (buffer != nullptr && size > 0)
        std::memset(buffer, 0, static_cast<std::size_t>(size));
}

void TDataSet::UpdateRecord()
{
    if (!IsEditState(state_) && state_ != dsSetKey)
        DatabaseError(SNotEditing, this);
    DataEvent(deUpdateRecord, 0);
}

void TDataSet::Post()
{
    UpdateRecord();
    if (IsEditState(state_)) {
        DataEvent(deCheckBrowseMode, 0);
        DoBeforePost();
        CheckOperation([this] { InternalPost(); }, OnPostError);
        SetState(dsBrowse);
        Resync({});
        DoAfterPost();
    }
}

void TDataSet::InternalPost()
{
    // Required-field check: the framework's part of every post.
    for (TField* f : fields_) {
        if (f->GetRequired() && !f->GetReadOnly() && f->GetFieldKind() == fkData && f->IsNull()) {
            f->FocusControl();
            DatabaseErrorFmt(SFieldRequired, {f->GetDisplayName()});
        }
    }
}

void TDataSet::Cancel()
{
    if (!IsEditState(state_))
        return;
    DataEvent(deCheckBrowseMode, 0);
    DoBeforeCancel();
    UpdateCursorPos();
    InternalCancel();
    SetState(dsBrowse);
    Resync({});
    DoAfterCancel();
}

void TDataSet::Delete()
{
    CheckActive();
    if (state_ == dsInsert || state_ == dsSetKey) {
        Cancel();
        return;
    }
    if (recordCount_ == 0)
        DatabaseError(SDataSetEmpty, this);
    DataEvent(deCheckBrowseMode, 0);
    DoBeforeDelete();
    DoBeforeScroll();
    CheckOperation([this] { InternalDelete(); }, OnDeleteError);
    SetState(dsBrowse);
    Resync({});
    DoAfterDelete();
    DoAfterScroll();
}

void TDataSet::CheckBrowseMode()
{
    CheckActive();
    DataEvent(deCheckBrowseMode, 0);
    switch (state_) {
    case dsEdit:
    case dsInsert:
        UpdateRecord();
        if (modified_)
            Post();
        else
            Cancel();
        break;
    case dsSetKey:
        Post();
        break;
    default:
        break;
    }
}

void TDataSet::ClearFields()
{
    if (!IsEditState(state_))
        DatabaseError(SNotEditing, this);
    DataEvent(deCheckBrowseMode, 0);
    TRecordBuffer b = ActiveBuffer();
    InternalInitRecord(b);
    if (state_ != dsSetKey)
        GetCalcFields(b);
    DataEvent(deRecordChange, 0);
}

void TDataSet::SetFields(const std::vector<Variant>& values)
{
    int n = std::min(static_cast<int>(values.size()), fields_.GetCount());
    for (int i = 0; i < n; ++i) {
        const Variant& v = values[static_cast<std::size_t>(i)];
        if (dbvar::IsEmpty(v))
            continue;
        TField* f = fields_[i];
        if (dbvar::IsNull(v))
            f->Clear();
        else
            f->SetValue(v);
    }
}

void TDataSet::AppendRecord(const std::vector<Variant>& values)
{
    Append();
    SetFields(values);
    Post();
}

void TDataSet::InsertRecord(const std::vector<Variant>& values)
{
    Insert();
    SetFields(values);
    Post();
}

void TDataSet::InternalHandleException()
{
    // No application-wide handler in a library: the exception goes on.
    throw;
}

// ----- bookmarks -----------------------------------------------------------

bool TDataSet::BookmarkAvailable() const
{
    if (state_ != dsBrowse && state_ != dsEdit && state_ != dsInsert && state_ != dsCalcFields &&
        state_ != dsFilter && state_ != dsNewValue && state_ != dsOldValue && state_ != dsCurValue &&
        state_ != dsBlockRead)
        return false;
    if (IsEmpty())
        return false;
    TRecordBuffer b = ActiveBuffer();
    return b != nullptr && bookmarkSize_ > 0 && GetBookmarkFlag(b) == bfCurrent;
}

TBookmark TDataSet::GetBookmark() const
{
    TBookmark result;
    if (BookmarkAvailable()) {
        result.resize(static_cast<std::size_t>(bookmarkSize_));
        GetBookmarkData(ActiveBuffer(), result.data());
    }
    return result;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark)
{
    if (bookmark.empty())
        return;
    CheckBrowseMode();
    DoBeforeScroll();
    InternalGotoBookmark(bookmark.data());
    Resync({rmExact, rmCenter});
    DoAfterScroll();
}

int TDataSet::CompareBookmarks(const TBookmark& bookmark1, const TBookmark& bookmark2) const
{
    // Empty (no) bookmarks sort first; equal bytes are the same record.
    if (bookmark1.empty() && bookmark2.empty())
        return 0;
    if (bookmark1.empty())
        return -1;
    if (bookmark2.empty())
        return 1;
    return bookmark1 == bookmark2 ? 0 : (bookmark1 < bookmark2 ? -1 : 1);
}

// ----- searching -----------------------------------------------------------

bool TDataSet::Locate(const String&, const Variant&, const TLocateOptions&) { return false; }

Variant TDataSet::Lookup(const String&, const Variant&, const String&) { return dbvar::Null(); }

// ----- fields --------------------------------------------------------------

TField* TDataSet::FindField(StringView name) const { return fields_.FindField(name); }

TField* TDataSet::FieldByName(StringView name) const
{
    TField* f = fields_.FindField(name);
    if (f == nullptr)
        DatabaseErrorFmt(SFieldNotFound, {String(name)}, this);
    return f;
}

std::vector<TField*> TDataSet::GetFieldList(StringView fieldNames) const
{
    std::vector<TField*> list;
    std::size_t pos = 0;
    while (pos < fieldNames.size()) {
        String name = ExtractFieldName(fieldNames, pos);
        list.push_back(FieldByName(name));
    }
    return list;
}

Variant TDataSet::GetFieldValues(StringView fieldNames) const
{
    std::vector<TField*> list = GetFieldList(fieldNames);
    if (list.size() == 1)
        return list[0]->GetValue();
    std::vector<Variant> values;
    for (TField* f : list)
        values.push_back(f->GetValue());
    return dbvar::ArrayOf(values);
}

void TDataSet::SetFieldValues(StringView fieldNames, const Variant& value)
{
    std::vector<TField*> list = GetFieldList(fieldNames);
    if (list.size() == 1 && !dbvar::IsArray(value)) {
        list[0]->SetValue(value);
        return;
    }
    for (std::size_t i = 0; i < list.size(); ++i)
        list[i]->SetValue(dbvar::ArrayItem(value, static_cast<int>(i)));
}

void TDataSet::SetSparseArrays(bool value)
{
    CheckInactive();
    sparseArrays_ = value;
}

void TDataSet::AddField(TField* field)
{
    fields_.Add(field);
    FieldListChanged();
}

void TDataSet::RemoveField(TField* field)
{
    fields_.Remove(field);
    FieldListChanged();
}

void TDataSet::FieldListChanged()
{
    if (!IsDestroying() && GetActive())
        DataEvent(deFieldListChange, 0);
}

TFieldClass TDataSet::GetFieldClassOf(TFieldType fieldType) const { return DefaultFieldClass(fieldType); }

// ----- provider support ------------------------------------------------------

int TDataSet::PSExecuteStatement(const String& sql, TParams* params)
{
    TDataSet* resultSet = nullptr;
    int rows = PSExecuteStatement(sql, params, resultSet);
    delete resultSet;
    return rows;
}

int TDataSet::PSExecuteStatement(const String&, TParams*, TDataSet*& resultSet)
{
    resultSet = nullptr;
    DatabaseError(SNotSupported, this);
}

String TDataSet::GetProviderKeyFields() const
{
    String result;
    for (TField* f : fields_) {
        if (!f->GetProviderFlags().Contains(pfInKey))
            continue;
        if (!result.empty())
            result += u';';
        result += f->GetFieldName();
    }
    return result;
}

void TDataSet::PSSetCommandText(const String& commandText)
{
    if (!commandText.empty())
        DatabaseError(SNotSupported, this);
}

void TDataSet::PSExecute() { DatabaseError(SNotSupported, this); }

void TDataSet::PSReset()
{
    if (GetActive())
        First();
}

void TDataSet::CreateFields()
{
    TFieldDefs& defs = *fieldDefs_;
    for (int i = 0; i < defs.GetCount(); ++i) {
        TFieldDef* def = defs[i];
        if (def->GetDataType() != ftUnknown && !(def->GetAttributes().Contains(faHiddenCol) && !defs.GetHiddenFields()))
            def->CreateField(this);
    }
}

void TDataSet::DestroyFields()
{
    // Fields this dataset made for itself go away; persistent ones stay.
    for (int i = fields_.GetCount() - 1; i >= 0; --i) {
        TField* f = fields_[i];
        if (f->GetOwner() == this)
            f->Free();
    }
}

void TDataSet::CheckFieldCompatibility(TField* field, TFieldDef* fieldDef)
{
    // Sizes only matter for types whose data size follows the size.
    auto sized = [](TFieldType t) {
        return t == ftString || t == ftFixedChar || t == ftWideString || t == ftFixedWideChar || t == ftBytes ||
               t == ftVarBytes || t == ftGuid;
    };
    TFieldType ft = field->GetDataType();
    TFieldType dt = fieldDef->GetDataType();
    bool compatible = ft == dt || (ft == ftAutoInc && dt == ftInteger) || (ft == ftInteger && dt == ftAutoInc) ||
                      (ft == ftString && dt == ftFixedChar) || (ft == ftFixedChar && dt == ftString) ||
                      (ft == ftWideString && dt == ftFixedWideChar) || (ft == ftFixedWideChar && dt == ftWideString);
    if (!compatible)
        DatabaseErrorFmt(SFieldTypeMismatch, {field->GetDisplayName(), FieldTypeName(ft), FieldTypeName(dt)}, this);
    if (sized(ft) && field->GetSize() != fieldDef->GetSize())
        DatabaseErrorFmt(SFieldSizeMismatch, {field->GetDisplayName(), field->GetSize(), fieldDef->GetSize()}, this);
}

void TDataSet::BindFields(bool binding)
{
    calcFieldsSize_ = 0;
    internalCalcFields_ = false;
    for (TField* f : fields_) {
        if (binding) {
            TFieldKind kind = f->GetFieldKind();
            if (kind == fkData || kind == fkInternalCalc) {
                if (kind == fkInternalCalc)
                    internalCalcFields_ = true;
                // A field of no parent is its own full name: looked up as it
                // is, not copied for every field at every open.
                int idx = f->GetParentField() == nullptr ? fieldDefs_->IndexOf(f->GetFieldName())
                                                         : fieldDefs_->IndexOf(f->GetFullName());
                if (idx < 0) {
                    if (kind == fkData)
                        DatabaseErrorFmt(SFieldNotFound, {f->GetDisplayName()}, this);
                } else {
                    TFieldDef* def = (*fieldDefs_)[idx];
                    if (kind == fkData)
                        CheckFieldCompatibility(f, def);
                    f->SetFieldNo(def->GetFieldNo());
                    if (def->GetInternalCalcField())
                        internalCalcFields_ = true;
                }
            } else {
                f->SetFieldNo(-1);
                f->SetOffset(calcFieldsSize_);
                calcFieldsSize_ += f->GetDataSize() + 1;
            }
        }
        f->Bind(binding);
    }
}

void TDataSet::GetCalcFields(TRecordBuffer buffer)
{
    if (buffer != nullptr && (calcFieldsSize_ > 0 || internalCalcFields_)) {
        TDataSetState saved = SetTempState(dsCalcFields);
        try {
            CalculateFields(buffer);
        } catch (...) {
            RestoreState(saved);
            throw;
        }
        RestoreState(saved);
    }
}

void TDataSet::CalculateFields(TRecordBuffer buffer)
{
    TRecordBuffer savedCalc = calcBuffer_;
    calcBuffer_ = buffer;
    try {
        ClearCalcFields(buffer);
        for (TField* f : fields_)
            if (f->GetFieldKind() == fkLookup)
                CalculateLookupField(f);
        DoOnCalcFields();
    } catch (...) {
        calcBuffer_ = savedCalc;
        throw;
    }
    calcBuffer_ = savedCalc;
}

void TDataSet::CalculateLookupField(TField* field)
{
    TDataSet* lookupDs = field->GetLookupDataSet();
    if (lookupDs == nullptr || field->GetKeyFields().empty() || field->GetLookupKeyFields().empty() ||
        field->GetLookupResultField().empty())
        DatabaseErrorFmt(SLookupInfoError, {field->GetDisplayName()}, this);
    if (!lookupDs->GetActive())
        return;
    Variant keys = GetFieldValues(field->GetKeyFields());
    Variant value = lookupDs->Lookup(field->GetLookupKeyFields(), keys, field->GetLookupResultField());
    if (!dbvar::IsNull(value) && !dbvar::IsEmpty(value))
        field->SetValue(value);
}

void TDataSet::UpdateCalcFields()
{
    if (state_ != dsSetKey && state_ != dsCalcFields && state_ != dsInternalCalc && autoCalcFields_ &&
        calcFieldsSize_ > 0)
        GetCalcFields(ActiveBuffer());
}

// ----- field data ----------------------------------------------------------

bool TDataSet::GetFieldData(TField*, void*) { return false; }

bool TDataSet::GetFieldData(TField* field, void* buffer, bool nativeFormat)
{
    if (nativeFormat || buffer == nullptr)
        return GetFieldData(field, buffer);
    TBytes temp(static_cast<std::size_t>(std::max(field->GetDataSize(), 1)));
    bool result = GetFieldData(field, temp.data());
    if (result)
        ConvertFieldBuffer(field, temp.data(), buffer, false);
    return result;
}

bool TDataSet::GetFieldData(int, void*) { return false; }

bool TDataSet::GetFieldData(TField* field, TValueBuffer& buffer)
{
    return GetFieldData(field, buffer.empty() ? nullptr : static_cast<void*>(buffer.data()));
}

bool TDataSet::GetFieldData(TField* field, TValueBuffer& buffer, bool nativeFormat)
{
    return GetFieldData(field, buffer.empty() ? nullptr : static_cast<void*>(buffer.data()), nativeFormat);
}

bool TDataSet::GetFieldData(int fieldNo, TValueBuffer& buffer)
{
    return GetFieldData(fieldNo, buffer.empty() ? nullptr : static_cast<void*>(buffer.data()));
}

void TDataSet::SetFieldData(TField*, const void*) {}

void TDataSet::SetFieldData(TField* field, const void* buffer, bool nativeFormat)
{
    if (nativeFormat || buffer == nullptr) {
        SetFieldData(field, buffer);
        return;
    }
    TBytes temp(static_cast<std::size_t>(std::max(field->GetDataSize(), 1)));
    ConvertFieldBuffer(field, buffer, temp.data(), true);
    SetFieldData(field, static_cast<const void*>(temp.data()));
}

void TDataSet::SetFieldData(TField* field, const TValueBuffer& buffer)
{
    SetFieldData(field, buffer.empty() ? nullptr : static_cast<const void*>(buffer.data()));
}

void TDataSet::SetFieldData(TField* field, const TValueBuffer& buffer, bool nativeFormat)
{
    SetFieldData(field, buffer.empty() ? nullptr : static_cast<const void*>(buffer.data()), nativeFormat);
}

void TDataSet::ConvertFieldBuffer(TField* field, const TValueBuffer& source, TValueBuffer& dest, bool toNative)
{
    ConvertFieldBuffer(field, source.data(), dest.data(), toNative);
}

void TDataSet::ConvertFieldBuffer(TField* field, const void* source, void* dest, bool toNative)
{
    switch (field->GetDataType()) {
    case ftDate:
    case ftTime:
    case ftDateTime: {
        if (toNative) {
            double dt;
            std::memcpy(&dt, source, sizeof dt);
            TTimeStamp ts = DateTimeToTimeStamp(dt);
            if (field->GetDataType() == ftDate) {
                Integer d = ts.Date;
                std::memcpy(dest, &d, sizeof d);
            } else if (field->GetDataType() == ftTime) {
                Integer t = ts.Time;
                std::memcpy(dest, &t, sizeof t);
            } else {
                double ms = static_cast<double>(TimeStampToMSecs(ts));
                std::memcpy(dest, &ms, sizeof ms);
            }
        } else {
            TTimeStamp ts{0, DateDelta};
            if (field->GetDataType() == ftDate) {
                std::memcpy(&ts.Date, source, sizeof ts.Date);
                ts.Time = 0;
            } else if (field->GetDataType() == ftTime) {
                std::memcpy(&ts.Time, source, sizeof ts.Time);
            } else {
                double ms;
                std::memcpy(&ms, source, sizeof ms);
                ts = MSecsToTimeStamp(static_cast<Int64>(ms));
            }
            double dt = ts.Date <= 0 ? 0.0 : TimeStampToDateTime(ts);
            std::memcpy(dest, &dt, sizeof dt);
        }
        break;
    }
    case ftBCD: {
        if (toNative) {
            Currency c;
            std::memcpy(&c, source, sizeof c);
            TBcd bcd{};
            CurrToBCD(c, bcd);
            std::memcpy(dest, &bcd, sizeof bcd);
        } else {
            TBcd bcd;
            std::memcpy(&bcd, source, sizeof bcd);
            Currency c;
            if (!BCDToCurr(bcd, c))
                throw EBcdOverflowException(u"BCD overflow");
            std::memcpy(dest, &c, sizeof c);
        }
        break;
    }
    default: {
        int size = field->GetDataSize();
        if (size > 0)
            std::memmove(dest, source, static_cast<std::size_t>(size));
        break;
    }
    }
}

TStream* TDataSet::CreateBlobStream(TField*, TBlobStreamMode) { return nullptr; }

int TDataSet::GetBlobFieldData(int fieldNo, TBytes& buffer)
{
    TField* f = FieldByNumber(fieldNo);
    if (f == nullptr)
        return 0;
    std::unique_ptr<TStream> s(CreateBlobStream(f, bmRead));
    if (!s)
        return 0;
    Int64 size = s->GetSize();
    buffer.resize(static_cast<std::size_t>(size));
    if (size > 0)
        s->ReadBuffer(buffer.data(), static_cast<Integer>(size));
    return static_cast<int>(size);
}

Variant TDataSet::GetFieldValueInState(TDataSetState state, TField* field)
{
    TDataSetState saved = SetTempState(state);
    Variant result;
    try {
        result = field->GetValue();
    } catch (...) {
        RestoreState(saved);
        throw;
    }
    RestoreState(saved);
    return result;
}

void TDataSet::SetStateFieldValue(TDataSetState state, TField* field, const Variant& value)
{
    if (state_ == state) {
        field->SetValue(value);
        return;
    }
    TDataSetState saved = SetTempState(state);
    try {
        field->SetValue(value);
    } catch (...) {
        RestoreState(saved);
        throw;
    }
    RestoreState(saved);
    DataEvent(deFieldChange, reinterpret_cast<NativeInt>(field));
}

// ----- filtering -----------------------------------------------------------

void TDataSet::SetFiltered(bool value) { filtered_ = value; }
void TDataSet::SetFilterText(const String& value) { filterText_ = value; }
void TDataSet::SetFilterOptions(const TFilterOptions& value) { filterOptions_ = value; }
void TDataSet::SetOnFilterRecord(const TFilterRecordEvent& value) { onFilterRecord_ = value; }

void TDataSet::SetBlockReadSize(int value)
{
    if (value > 0) {
        CheckBrowseMode();
        blockReadSize_ = value;
        SetState(dsBlockRead);
    } else {
        blockReadSize_ = 0;
        if (state_ == dsBlockRead) {
            SetState(dsBrowse);
            UpdateCursorPos();
            Resync({});
        }
    }
}

// ----- data sources and events ---------------------------------------------

void TDataSet::AddDataSource(TDataSource* dataSource)
{
    dataSources_.push_back(dataSource);
    UpdateBufferCount();
}

void TDataSet::RemoveDataSource(TDataSource* dataSource)
{
    dataSources_.erase(std::remove(dataSources_.begin(), dataSources_.end(), dataSource), dataSources_.end());
    UpdateBufferCount();
}

bool TDataSet::IsLinkedTo(const TDataSource* dataSource) const
{
    // Follows the masters of dataSource's dataset; a circle elsewhere in the
    // chain must not hang the walk.
    std::vector<const TDataSource*> seen;
    while (dataSource != nullptr) {
        if (std::find(seen.begin(), seen.end(), dataSource) != seen.end())
            return false;
        seen.push_back(dataSource);
        TDataSet* ds = dataSource->GetDataSet();
        if (ds == nullptr)
            return false;
        if (ds == this)
            return true;
        dataSource = ds->GetDataSource();
    }
    return false;
}

void TDataSet::GetDetailLinkFields(std::vector<TField*>& masterFields, std::vector<TField*>& detailFields)
{
    masterFields.clear();
    detailFields.clear();
}

void TDataSet::GetDetailDataSets(std::vector<TDataSet*>& list)
{
    list.clear();
    for (TDataSource* ds : dataSources_)
        for (TDataLink* link : ds->GetDataLinks())
            if (auto* detail = dynamic_cast<TDetailDataLink*>(link))
                if (TDataSet* d = detail->GetDetailDataSet())
                    list.push_back(d);
}

void TDataSet::DisableControls()
{
    if (disableCount_ == 0) {
        disableState_ = state_;
        enableEvent_ = deDataSetChange;
    }
    ++disableCount_;
}

void TDataSet::EnableControls()
{
    if (disableCount_ == 0)
        return;
    if (--disableCount_ == 0) {
        if (disableState_ != state_)
            DataEvent(deUpdateState, 0);
        if (disableState_ != dsInactive && state_ != dsInactive)
            DataEvent(enableEvent_, 0);
    }
}

void TDataSet::DataEvent(TDataEvent event, NativeInt info)
{
    switch (event) {
    case deFieldChange: {
        auto* field = reinterpret_cast<TField*>(info);
        if (field->GetFieldKind() == fkData || field->GetFieldKind() == fkInternalCalc)
            SetModified(true);
        UpdateCalcFields();
        field->Change();
        break;
    }
    case deFieldListChange:
        break;
    case dePropertyChange:
        fieldDefs_->SetUpdated(false);
        break;
    default:
        break;
    }
    if (disableCount_ == 0 && state_ != dsBlockRead) {
        // A data source may unlink itself while it is told.
        std::vector<TDataSource*> sources = dataSources_;
        for (TDataSource* ds : sources)
            if (std::find(dataSources_.begin(), dataSources_.end(), ds) != dataSources_.end())
                ds->DataEvent(event, info);
        if (event == deDataSetChange || event == deDataSetScroll) {
            for (TDataSet* nested : nestedDataSets_)
                if (nested->GetActive())
                    nested->DataEvent(deParentScroll, 0);
        }
    } else if ((event == deUpdateState && state_ == dsInactive) || event == deLayoutChange) {
        enableEvent_ = deLayoutChange;
    }
}
