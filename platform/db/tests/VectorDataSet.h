// A minimal dataset over a std::vector of record images: the smallest
// implementation of the framework's protocol, used to test the framework.
#pragma once

#include "db/DataSet.h"
#include "db/DbConsts.h"
#include "rtl/CharClass.h"
#include "rtl/Streams.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

class TVectorDataSet : public TDataSet {
public:
    struct Column {
        String name;
        TFieldType type;
        int size;
        bool required;
    };

    explicit TVectorDataSet(TComponent* owner, std::vector<Column> schema = {})
        : TDataSet(owner), schema_(std::move(schema))
    {
    }
    ~TVectorDataSet() override
    {
        Destroying();
        Close();
    }

    String ClassName() const override { return u"TVectorDataSet"; }

    // The master source, for tests of linked datasets.
    TDataSource* master = nullptr;
    TDataSource* GetDataSource() const override { return master; }

    // Calls made to the protocol, for tests that check the protocol itself.
    std::vector<std::string> calls;
    bool readOnly = false;
    int getRecordCalls = 0;

    int GetRecordCount() const override
    {
        if (!IsCursorOpen())
            return 0;
        int n = 0;
        for (std::size_t i = 0; i < records_.size(); ++i)
            if (Accepts(static_cast<int>(i)))
                ++n;
        return n;
    }
    bool GetCanModify() const override { return !readOnly; }
    int GetRecordSize() const override { return recordSize_; }

    bool Locate(const String& keyFields, const Variant& keyValues, const TLocateOptions& options) override
    {
        CheckBrowseMode();
        int found = FindRecordIndex(keyFields, keyValues, options);
        if (found < 0)
            return false;
        DoBeforeScroll();
        cur_ = found;
        Resync({rmExact, rmCenter});
        DoAfterScroll();
        return true;
    }

    Variant Lookup(const String& keyFields, const Variant& keyValues, const String& resultFields) override
    {
        CheckBrowseMode();
        int found = FindRecordIndex(keyFields, keyValues, {});
        if (found < 0)
            return ::Null();
        return ValuesOfRecord(found, resultFields);
    }

    bool BookmarkValid(const TBookmark& bookmark) const override
    {
        return bookmark.size() == sizeof(Integer) && IndexOfId(IdOf(bookmark.data())) >= 0;
    }
    int CompareBookmarks(const TBookmark& a, const TBookmark& b) const override
    {
        if (a.empty() || b.empty())
            return TDataSet::CompareBookmarks(a, b);
        int ia = IndexOfId(IdOf(a.data())), ib = IndexOfId(IdOf(b.data()));
        return ia < ib ? -1 : (ia > ib ? 1 : 0);
    }

    bool GetFieldData(TField* field, void* buffer) override
    {
        TRecordBuffer rec = ActiveRecBuf();
        if (rec == nullptr)
            return false;
        if (field->GetFieldNo() > 0) {
            int i = field->GetFieldNo() - 1;
            Byte* p = rec + offsets_[i];
            if (p[0] == 0)
                return false;
            if (buffer != nullptr)
                CopyOut(field, p + 1, buffer);
            return true;
        }
        if (State() != dsBrowse && State() != dsEdit && State() != dsInsert && State() != dsCalcFields &&
            State() != dsFilter)
            return false;
        Byte* p = rec + recordSize_ + field->GetOffset();
        if (p[0] == 0)
            return false;
        if (buffer != nullptr)
            CopyOut(field, p + 1, buffer);
        return true;
    }
    using TDataSet::GetFieldData;

    void SetFieldData(TField* field, const void* buffer) override
    {
        if (!IsWriteState(State()))
            DatabaseError(dbconsts::SNotEditing, this);
        TRecordBuffer rec = ActiveRecBuf();
        if (field->GetFieldNo() > 0) {
            if (State() == dsCalcFields)
                DatabaseError(dbconsts::SNotEditing, this);
            if (field->GetReadOnly() && State() != dsSetKey && State() != dsFilter)
                DatabaseErrorFmt(dbconsts::SFieldReadOnly, {field->GetDisplayName()}, this);
            field->Validate(buffer);
            Byte* p = rec + offsets_[field->GetFieldNo() - 1];
            Store(field, p, buffer);
        } else {
            Store(field, rec + recordSize_ + field->GetOffset(), buffer);
        }
        if (State() != dsCalcFields && State() != dsFilter && State() != dsNewValue)
            DataEvent(deFieldChange, reinterpret_cast<NativeInt>(field));
    }
    using TDataSet::SetFieldData;

    TStream* CreateBlobStream(TField* field, TBlobStreamMode mode) override;

    void SetFiltered(bool value) override
    {
        if (Active())
            CheckBrowseMode();
        TDataSet::SetFiltered(value);
        if (Active())
            First();
    }

    // Blob contents per record id and field number.
    std::map<std::pair<int, int>, TBytes> blobs;
    std::map<std::pair<int, int>, TBytes> pendingBlobs;

protected:
    // ----- the protocol -----
    TRecordBuffer AllocRecordBuffer() override
    {
        calls.push_back("AllocRecordBuffer");
        return new Byte[static_cast<std::size_t>(bufferSize_)]();
    }
    void FreeRecordBuffer(TRecordBuffer& buffer) override
    {
        delete[] buffer;
        buffer = nullptr;
    }
    void ClearCalcFields(TRecordBuffer buffer) override
    {
        std::memset(buffer + recordSize_, 0, static_cast<std::size_t>(GetCalcFieldsSize()));
    }
    TGetResult GetRecord(TRecordBuffer buffer, TGetMode getMode, bool) override
    {
        ++getRecordCalls;
        int n = static_cast<int>(records_.size());
        int pos = cur_;
        for (;;) {
            switch (getMode) {
            case gmNext:
                pos = pos < n ? pos + 1 : n;
                break;
            case gmPrior:
                pos = pos >= 0 ? pos - 1 : -1;
                break;
            case gmCurrent:
                break;
            }
            if (pos < 0) {
                cur_ = -1;
                return grBOF;
            }
            if (pos >= n) {
                cur_ = n;
                return grEOF;
            }
            if (Accepts(pos))
                break;
            if (getMode == gmCurrent)
                return grError;
        }
        cur_ = pos;
        std::memcpy(buffer, records_[static_cast<std::size_t>(pos)].data.data(), static_cast<std::size_t>(recordSize_));
        Info(buffer).id = records_[static_cast<std::size_t>(pos)].id;
        Info(buffer).flag = bfCurrent;
        GetCalcFields(buffer);
        return grOK;
    }
    void InternalOpen() override
    {
        calls.push_back("InternalOpen");
        InternalInitFieldDefs();
        if (GetDefaultFields())
            CreateFields();
        BindFields(true);
        offsets_.clear();
        recordSize_ = 0;
        for (int i = 0; i < GetFieldDefs().GetCount(); ++i) {
            offsets_.push_back(recordSize_);
            TField* f = FieldByNumber(i + 1);
            recordSize_ += 1 + (f ? std::max(f->GetDataSize(), 0) : 0);
        }
        // The record info sits on an 8-byte boundary after the calculated area.
        infoOffset_ = (recordSize_ + GetCalcFieldsSize() + 7) / 8 * 8;
        bufferSize_ = infoOffset_ + static_cast<int>(sizeof(RecInfo));
        SetBookmarkSize(sizeof(Integer));
        cur_ = -1;
        for (auto& r : records_)
            r.data.resize(static_cast<std::size_t>(recordSize_));
    }
    void InternalClose() override
    {
        calls.push_back("InternalClose");
        BindFields(false);
        if (GetDefaultFields())
            DestroyFields();
    }
    void InternalInitFieldDefs() override
    {
        GetFieldDefs().Clear();
        for (const Column& c : schema_)
            GetFieldDefs().Add(c.name, c.type, c.size, c.required);
    }
    bool IsCursorOpen() const override { return recordSize_ > 0 || bufferSize_ > 0; }
    void CloseCursor() override
    {
        TDataSet::CloseCursor();
        recordSize_ = 0;
        bufferSize_ = 0;
    }
    void InternalFirst() override { cur_ = -1; }
    void InternalLast() override { cur_ = static_cast<int>(records_.size()); }
    void InternalHandleException() override {}
    void InternalInitRecord(TRecordBuffer buffer) override
    {
        std::memset(buffer, 0, static_cast<std::size_t>(recordSize_));
    }
    TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) const override { return Info(buffer).flag; }
    void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag value) override { Info(buffer).flag = value; }
    void GetBookmarkData(TRecordBuffer buffer, Byte* data) const override
    {
        std::memcpy(data, &Info(buffer).id, sizeof(Integer));
    }
    void SetBookmarkData(TRecordBuffer buffer, const Byte* data) override
    {
        std::memcpy(&Info(buffer).id, data, sizeof(Integer));
    }
    void InternalGotoBookmark(const Byte* bookmark) override
    {
        int i = IndexOfId(IdOf(bookmark));
        if (i < 0)
            DatabaseError(dbconsts::SBookmarkNotFound, this);
        cur_ = i;
    }
    void InternalSetToRecord(TRecordBuffer buffer) override
    {
        int i = IndexOfId(Info(buffer).id);
        if (i >= 0)
            cur_ = i;
    }
    void InternalEdit() override { calls.push_back("InternalEdit"); }
    void InternalInsert() override { calls.push_back("InternalInsert"); }
    void InternalCancel() override
    {
        calls.push_back("InternalCancel");
        pendingBlobs.clear();
    }
    void InternalPost() override
    {
        calls.push_back("InternalPost");
        TDataSet::InternalPost();
        TRecordBuffer rec = ActiveBuffer();
        if (State() == dsEdit) {
            records_[static_cast<std::size_t>(cur_)].data.assign(rec, rec + recordSize_);
            CommitBlobs(records_[static_cast<std::size_t>(cur_)].id);
        } else {
            InternalAddRecord(rec, GetBookmarkFlag(rec) == bfEOF);
        }
    }
    void InternalAddRecord(TRecordBuffer buffer, bool append) override
    {
        Record r{nextId_++, TBytes(buffer, buffer + recordSize_)};
        int at;
        if (append || cur_ < 0 || cur_ >= static_cast<int>(records_.size()))
            at = append || cur_ >= static_cast<int>(records_.size()) ? static_cast<int>(records_.size()) : 0;
        else
            at = cur_;
        records_.insert(records_.begin() + at, r);
        cur_ = at;
        CommitBlobs(r.id);
    }
    void InternalDelete() override
    {
        calls.push_back("InternalDelete");
        records_.erase(records_.begin() + cur_);
        if (cur_ >= static_cast<int>(records_.size()))
            cur_ = static_cast<int>(records_.size());
    }
    void InternalRefresh() override { calls.push_back("InternalRefresh"); }
    int GetRecordNumber() const override
    {
        TRecordBuffer b = ActiveBuffer();
        if (b == nullptr || IsEmpty() || (State() != dsBrowse && State() != dsEdit))
            return -1;
        return IndexOfId(Info(b).id) + 1;
    }
    void SetRecordNumber(int value) override
    {
        CheckBrowseMode();
        if (value < 1 || value > static_cast<int>(records_.size()))
            return;
        DoBeforeScroll();
        cur_ = value - 1;
        Resync({rmCenter});
        DoAfterScroll();
    }
    bool FindRecord(bool restart, bool goForward) override
    {
        CheckBrowseMode();
        DoBeforeScroll();
        UpdateCursorPos();
        CursorPosChanged();
        int n = static_cast<int>(records_.size());
        int pos = restart ? (goForward ? -1 : n) : cur_;
        for (;;) {
            pos += goForward ? 1 : -1;
            if (pos < 0 || pos >= n)
                return false;
            if (Accepts(pos, true))
                break;
        }
        cur_ = pos;
        Resync({rmExact, rmCenter});
        DoAfterScroll();
        return true;
    }

public:
    // Test data access without the framework.
    struct Record {
        int id;
        TBytes data;
    };
    std::vector<Record>& Records() { return records_; }
    int Cursor() const { return cur_; }

private:
    struct RecInfo {
        Integer id;
        TBookmarkFlag flag;
    };
    RecInfo& Info(TRecordBuffer buffer) const
    {
        return *reinterpret_cast<RecInfo*>(buffer + infoOffset_);
    }
    static int IdOf(const Byte* bookmark)
    {
        Integer id;
        std::memcpy(&id, bookmark, sizeof id);
        return id;
    }
    int IndexOfId(int id) const
    {
        for (std::size_t i = 0; i < records_.size(); ++i)
            if (records_[i].id == id)
                return static_cast<int>(i);
        return -1;
    }
    TRecordBuffer ActiveRecBuf() const
    {
        switch (State()) {
        case dsBrowse:
            return IsEmpty() ? nullptr : ActiveBuffer();
        case dsEdit:
        case dsInsert:
            return ActiveBuffer();
        case dsCalcFields:
            return GetCalcBuffer();
        case dsFilter:
            return filterBuffer_;
        case dsOldValue: {
            TRecordBuffer b = ActiveBuffer();
            int i = b ? IndexOfId(Info(b).id) : -1;
            if (i < 0)
                return nullptr;
            oldBuffer_.assign(static_cast<std::size_t>(bufferSize_), 0);
            std::memcpy(oldBuffer_.data(), records_[static_cast<std::size_t>(i)].data.data(),
                        static_cast<std::size_t>(recordSize_));
            return oldBuffer_.data();
        }
        default:
            return nullptr;
        }
    }
    static void CopyOut(TField* field, const Byte* src, void* dst)
    {
        if (field->GetDataType() == ftVariant)
            *static_cast<Variant*>(dst) = *reinterpret_cast<const Variant*>(src);
        else
            std::memcpy(dst, src, static_cast<std::size_t>(field->GetDataSize()));
    }
    static void Store(TField* field, Byte* p, const void* buffer)
    {
        p[0] = buffer != nullptr ? 1 : 0;
        if (buffer != nullptr)
            std::memcpy(p + 1, buffer, static_cast<std::size_t>(field->GetDataSize()));
        else
            std::memset(p + 1, 0, static_cast<std::size_t>(field->GetDataSize()));
    }
    // The filter is applied to every fetch; forFind applies it also when
    // the dataset is not filtered (FindFirst and friends).
    bool Accepts(int index, bool forFind = false) const
    {
        if ((!GetFiltered() && !forFind) || !GetOnFilterRecord())
            return true;
        auto* self = const_cast<TVectorDataSet*>(this);
        std::vector<Byte> buf(static_cast<std::size_t>(bufferSize_), 0);
        std::memcpy(buf.data(), records_[static_cast<std::size_t>(index)].data.data(),
                    static_cast<std::size_t>(recordSize_));
        TRecordBuffer saved = filterBuffer_;
        self->filterBuffer_ = buf.data();
        TDataSetState old = self->SetTempState(dsFilter);
        bool accept = true;
        try {
            GetOnFilterRecord()(self, accept);
        } catch (...) {
            // A failing handler judges the record by what it set so far.
        }
        self->RestoreState(old);
        self->filterBuffer_ = saved;
        return accept;
    }
    // Field values of record index (for Locate and Lookup) read through the
    // fields in the filter state.
    Variant ValuesOfRecord(int index, const String& fieldNames)
    {
        std::vector<Byte> buf(static_cast<std::size_t>(bufferSize_), 0);
        std::memcpy(buf.data(), records_[static_cast<std::size_t>(index)].data.data(),
                    static_cast<std::size_t>(recordSize_));
        TRecordBuffer saved = filterBuffer_;
        filterBuffer_ = buf.data();
        TDataSetState old = SetTempState(dsFilter);
        Variant v;
        try {
            v = GetFieldValues(fieldNames);
        } catch (...) {
            RestoreState(old);
            filterBuffer_ = saved;
            throw;
        }
        RestoreState(old);
        filterBuffer_ = saved;
        return v;
    }
    int FindRecordIndex(const String& keyFields, const Variant& keyValues, const TLocateOptions& options)
    {
        std::vector<TField*> keys = GetFieldList(keyFields);
        for (std::size_t i = 0; i < records_.size(); ++i) {
            if (!Accepts(static_cast<int>(i)))
                continue;
            Variant v = ValuesOfRecord(static_cast<int>(i), keyFields);
            bool match = true;
            for (std::size_t k = 0; k < keys.size() && match; ++k) {
                Variant a = keys.size() == 1 ? v : VarArrayGet(v, {static_cast<Integer>(k)});
                Variant b = keys.size() == 1 && !keyValues.IsArray() ? keyValues
                                                                     : VarArrayGet(keyValues, {static_cast<Integer>(k)});
                if (VarIsNull(a) || VarIsNull(b)) {
                    match = VarIsNull(a) && VarIsNull(b);
                } else if (VarIsStr(b)) {
                    String sa = a.AsString(), sb = b.AsString();
                    if (options.Contains(loCaseInsensitive)) {
                        for (auto& c : sa)
                            c = CharUpper(c);
                        for (auto& c : sb)
                            c = CharUpper(c);
                    }
                    match = options.Contains(loPartialKey) ? sa.compare(0, sb.size(), sb) == 0 : sa == sb;
                } else {
                    match = a == b;
                }
            }
            if (match)
                return static_cast<int>(i);
        }
        return -1;
    }
    void CommitBlobs(int id)
    {
        for (auto& [key, data] : pendingBlobs)
            blobs[{id, key.second}] = data;
        pendingBlobs.clear();
    }

    std::vector<Column> schema_;
    std::vector<Record> records_;
    std::vector<int> offsets_;
    int recordSize_ = 0;
    int bufferSize_ = 0;
    int infoOffset_ = 0;
    int cur_ = -1;
    int nextId_ = 1;
    TRecordBuffer filterBuffer_ = nullptr;
    mutable std::vector<Byte> oldBuffer_;

    friend class TVectorBlobStream;
};

// Reads the blob of the current record; writes go to the record being
// edited and reach the dataset on post.
class TVectorBlobStream : public TMemoryStream {
public:
    TVectorBlobStream(TVectorDataSet* ds, TField* field, TBlobStreamMode mode)
        : ds_(ds), field_(field), mode_(mode)
    {
        TRecordBuffer b = ds->ActiveRecBuf();
        id_ = b ? ds->Info(b).id : 0;
        auto pending = ds->pendingBlobs.find({0, field->GetFieldNo()});
        const TBytes* src = nullptr;
        if (pending != ds->pendingBlobs.end())
            src = &pending->second;
        else if (auto it = ds->blobs.find({id_, field->GetFieldNo()}); it != ds->blobs.end() && ds->State() != dsInsert)
            src = &it->second;
        if (src != nullptr && mode != bmWrite && !src->empty())
            WriteBuffer(src->data(), static_cast<Integer>(src->size()));
        Seek(0, soBeginning);
        modified_ = false;
    }
    ~TVectorBlobStream() override
    {
        if (mode_ != bmRead && modified_) {
            TBytes data(static_cast<std::size_t>(GetSize()));
            Seek(0, soBeginning);
            if (!data.empty())
                Read(data.data(), static_cast<Integer>(data.size()));
            ds_->pendingBlobs[{0, field_->GetFieldNo()}] = data;
            // The record shows the blob as present or null.
            TRecordBuffer b = ds_->ActiveBuffer();
            b[ds_->offsets_[field_->GetFieldNo() - 1]] = data.empty() ? 0 : 1;
            field_->SetModified(true);
            // Change handlers run from here; nothing may leave a destructor.
            try {
                ds_->DataEvent(deFieldChange, reinterpret_cast<NativeInt>(field_));
            } catch (...) {
            }
        }
    }
    Integer Write(const void* buffer, Integer count) override
    {
        modified_ = true;
        return TMemoryStream::Write(buffer, count);
    }

private:
    TVectorDataSet* ds_;
    TField* field_;
    TBlobStreamMode mode_;
    int id_ = 0;
    bool modified_ = false;
};

inline TStream* TVectorDataSet::CreateBlobStream(TField* field, TBlobStreamMode mode)
{
    if (mode != bmRead && !IsEditState(State()))
        DatabaseError(dbconsts::SNotEditing, this);
    auto* s = new TVectorBlobStream(this, field, mode);
    if (mode == bmWrite) {
        // Writing replaces the whole blob, even with nothing.
        s->SetSize(0);
        pendingBlobs[{0, field->GetFieldNo()}] = {};
        ActiveBuffer()[offsets_[field->GetFieldNo() - 1]] = 0;
    }
    return s;
}
