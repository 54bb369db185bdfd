// The memory dataset's structure: construction, the record store it drives,
// record buffers and their references, fetching, bookmarks, and the life
// cycle of prepare, open, close and refresh (see MemDS.h).
#include "store/MemDS.h"

#include "store/CLRClasses.h"

#include "db/DbConsts.h"

#include <cassert>
#include <cstring>
#include <optional>

using namespace dbconsts;

namespace {

constexpr const Char* SDataSetNotPrepared = u"DataSet is not prepared";

Integer CheckedAdd(Integer A, Integer B)
{
    Integer r;
    if (__builtin_add_overflow(A, B, &r))
        throw EIntOverflow(u"Integer overflow");
    return r;
}

TItemTypes ItemTypesOf(const TUpdateRecordTypes& Types)
{
    TItemTypes r;
    if (Types.Contains(rtModified))
        r.Include(isUpdated);
    if (Types.Contains(rtInserted))
        r.Include(isAppended);
    if (Types.Contains(rtDeleted))
        r.Include(isDeleted);
    if (Types.Contains(rtUnmodified))
        r.Include(isUnmodified);
    return r;
}

} // namespace

// ---------------------------------------------------------------------------
// Construction

TMemDataSet::TMemDataSet(TComponent* AOwner) : TDataSet(AOwner)
{
    FUpdateRecordTypes = {rtModified, rtInserted, rtUnmodified};
    FLocalConstraints = true;
    FCreateCalcFieldDescs = true;
    FDataLink = new TDADetailDataLink(this);
}

TMemDataSet::~TMemDataSet()
{
    Destroying();
    delete FDetailRefreshTimer;
    FDetailRefreshTimer = nullptr;
    delete FDataLink;
    FDataLink = nullptr;
    try {
        UnPrepare();
    } catch (...) {
        // Nothing may leave a destructor; the framework drops close errors
        // of a dataset being destroyed too.
    }
    FreeData();
    SetIRecordSet(nullptr);
    SetDataSetService(nullptr);
}

void TMemDataSet::AssignTo(TPersistent* Dest) const
{
    auto* d = dynamic_cast<TMemDataSet*>(Dest);
    if (!d) {
        TDataSet::AssignTo(Dest);
        return;
    }
    d->SetCachedUpdates(FCachedUpdates);
    d->FLocalConstraints = FLocalConstraints;
    d->SetLocalUpdate(FLocalUpdate);
    d->SetMasterSource(GetMasterSource());
    d->SetMasterFields(FMasterFields);
    d->SetDetailFields(FDetailFields);
    d->SetDetailDelay(FDetailDelay);
}

// ---------------------------------------------------------------------------
// The record store

void TMemDataSet::CreateIRecordSet() { SetIRecordSet(new TMemData()); }

void TMemDataSet::SetIRecordSet(TData* Value)
{
    Data = Value;
    if (!Data)
        return;
    Data->SetCachedUpdates(FCachedUpdates);
    Data->SetLocalUpdate(FLocalUpdate);
    Data->SetSparseArrays(GetSparseArrays());
    Data->SetFilterItemTypes(ItemTypesOf(FUpdateRecordTypes));
    if (auto* mem = dynamic_cast<TMemData*>(Data))
        mem->SetIndexFieldNames(FIndexFieldNames);
    Data->SetOnAppend([this] { DoPerformAppend(); });
    Data->SetOnDelete([this] { DoPerformDelete(); });
    Data->SetOnUpdate([this] { DoPerformUpdate(); });
    Data->SetOnApplyRecord([this](TUpdateRecKind Kind, TUpdateRecAction& Action, bool LastItem) {
        DoApplyRecord(Kind, Action, LastItem);
    });
    auto updater = [this] { return FDataSetService ? FDataSetService->GetUpdater() : nullptr; };
    Data->SetOnCacheChanged([updater] {
        if (TDataSetUpdater* u = updater())
            u->CacheChanged();
    });
    Data->SetOnCacheApplied([updater] {
        if (TDataSetUpdater* u = updater())
            u->CacheApplied();
    });
    Data->SetOnCacheCanceled([updater] {
        if (TDataSetUpdater* u = updater())
            u->CacheCanceled();
    });
    if (FCreateCalcFieldDescs) {
        Data->SetOnGetCachedFields([this] { GetCachedFields(); });
        Data->SetOnGetCachedBuffer([this](void* Buffer, void* Source) { GetCachedBuffer(Buffer, Source); });
    }
    SetMDFilter();
}

void TMemDataSet::FreeData()
{
    delete Data;
    Data = nullptr;
}

TDataSetServiceClass TMemDataSet::GetDataSetServiceClass() const
{
    return [](TMemDataSet* DataSet) { return new TDataSetService(DataSet); };
}

void TMemDataSet::SetDataSetService(TDataSetService* Value)
{
    if (Value == FDataSetService)
        return;
    delete FDataSetService;
    FDataSetService = Value;
}

void TMemDataSet::CheckDataSetService()
{
    if (FDataSetService)
        return;
    TDataSetService* service = GetDataSetServiceClass()(this);
    // The updater comes from the finished service, so that a derived
    // service makes its own.
    if (!service->GetUpdater()) {
        try {
            service->CreateDataSetUpdater();
        } catch (...) {
            delete service;
            throw;
        }
    }
    SetDataSetService(service);
}

void TMemDataSet::DataReopen() { Data->Reopen(); }

bool TMemDataSet::GetPrepared() const { return Data != nullptr && Data->GetPrepared(); }

void TMemDataSet::SetPrepared(bool Value)
{
    if (Value)
        Prepare();
    else
        UnPrepare();
}

void TMemDataSet::CheckPrepared()
{
    if (!GetPrepared())
        DatabaseError(SDataSetNotPrepared, this);
}

// ---------------------------------------------------------------------------
// Properties that reach the store

void TMemDataSet::SetLocalUpdate(bool Value)
{
    FLocalUpdate = Value;
    if (Data)
        Data->SetLocalUpdate(Value);
}

void TMemDataSet::SetUpdateRecordTypesOfStore() { Data->SetFilterItemTypes(ItemTypesOf(FUpdateRecordTypes)); }

TDataSource* TMemDataSet::GetMasterSource() const { return FDataLink ? FDataLink->GetDataSource() : nullptr; }

void TMemDataSet::SetSparseArrays(bool Value)
{
    if (Value == GetSparseArrays())
        return;
    UnPrepare();
    TDataSet::SetSparseArrays(Value);
    if (Data)
        Data->SetSparseArrays(Value);
}

// ---------------------------------------------------------------------------
// Record buffers

TRecordBuffer TMemDataSet::AllocRecordBuffer()
{
    assert(FRecBufSize > 0);
    auto* buf = static_cast<TRecordBuffer>(Marshal::AllocHGlobal(FRecBufSize));
    RecInfo(buf)->RefHeld = 0;
    return buf;
}

void TMemDataSet::FreeRecordBuffer(TRecordBuffer& Buffer)
{
    if (!Buffer)
        return;
    FreeRefRecBuf(Buffer, true);
    Marshal::FreeHGlobal(Buffer);
    Buffer = nullptr;
}

void TMemDataSet::AddRefRecBuf(TRecordBuffer Buffer)
{
    if (!FNeedAddRef)
        return;
    RecInfo(Buffer)->RefHeld = 1;
    Data->AddRefComplexFields(Buffer, true);
    Data->AddRef(Buffer);
}

void TMemDataSet::FreeRefRecBuf(TRecordBuffer Buffer, bool WithBlob)
{
    if (!Buffer || !RecInfo(Buffer)->RefHeld)
        return;
    Data->ReleaseRef(Buffer);
    Data->FreeComplexFields(Buffer, WithBlob);
    RecInfo(Buffer)->RefHeld = 0;
}

void TMemDataSet::FreeRefBuffers()
{
    if (FNeedAddRef)
        for (int i = 0; i <= GetBufferCount(); ++i)
            FreeRefRecBuf(GetBuffer(i), true);
    FreeRefRecBuf(GetBuffer(GetBufferRecordCount()), true);
}

void TMemDataSet::InitRecordBuffer(TRecordBuffer Buffer)
{
    TDataSet::InitRecordBuffer(Buffer);
    TRecInfo* info = RecInfo(Buffer);
    info->RecordNo = -1;
    info->UpdateStatus = usInserted;
    info->BookmarkFlag = bfInserted;
    if (FOldRecBuf)
        Data->InitRecord(FOldRecBuf);
}

void TMemDataSet::PrepareEmptyRecord(TRecordBuffer Buffer)
{
    FreeRefRecBuf(Buffer, true);
    Data->InitRecord(Buffer);
    if (Data->GetHasComplexFields())
        Data->CreateComplexFields(Buffer, true);
}

void TMemDataSet::ClearCalcFields(TRecordBuffer Buffer)
{
    if (FCreateCalcFieldDescs) {
        TFieldDescs& descs = Data->GetFields();
        for (Integer i = 0; i < descs.GetCount(); ++i)
            if (descs[i]->GetFieldDescKind() != fdkData)
                Data->SetNull(descs[i], Buffer, true);
    }
    else
        FillBuffer(Buffer + Data->GetRecordSize(), GetCalcFieldsSize(), 0);
}

int TMemDataSet::GetRecordImageSize() const { return Data ? Data->GetRecordSize() : 0; }

TGetResult TMemDataSet::GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool /*DoCheck*/)
{
    // The record asked for as current; the store shows the next one instead
    // when a filter leaves it out.
    TRecBookmark asked{};
    for (;;) {
        FreeRefRecBuf(Buffer, true);
        switch (GetMode) {
        case gmCurrent:
            // A record found gone is not shown as current: an exact resync
            // (a bookmark jump) reports it not found, any other goes on to a
            // neighbour.
            if (Data->CurrentRecordGone())
                return grError;
            Data->GetBookmark(&asked);
            Data->GetRecord(Buffer);
            break;
        case gmNext:
            Data->GetNextRecord(Buffer);
            break;
        case gmPrior:
            Data->GetPriorRecord(Buffer);
            break;
        }
        if (Data->GetBof())
            return grBOF;
        if (Data->GetEof())
            return grEOF;
        TRecInfo* info = RecInfo(Buffer);
        info->RecordNo = Data->GetRecordNo();
        // The store's item states are numbered as the framework's update states.
        info->UpdateStatus = static_cast<Byte>(Data->GetUpdateStatus());
        info->BookmarkFlag = bfCurrent;
        AddRefRecBuf(Buffer);
        if (!FCacheCalcFields && GetCalcFieldsSize() > 0) {
            // Calculated fields may read a field a store fetches on demand,
            // and that fetch may find this record's row gone, or rows before
            // it: a gone record is passed over as every move passes over
            // one, and the number is taken again.
            try {
                GetCalcFields(Buffer);
            }
            catch (...) {
                if (!Data->CurrentRecordGone())
                    throw;
                // The record asked for is gone: an exact resync fails. One
                // the store went on to (the one asked for was filtered out)
                // is passed over as a move passes over it.
                TRecBookmark now{};
                Data->GetBookmark(&now);
                const PItemHeader askedItem = asked.Item, nowItem = now.Item;
                if (GetMode == gmCurrent && askedItem == nowItem) {
                    FreeRefRecBuf(Buffer, true);
                    return grError;
                }
                if (GetMode == gmCurrent)
                    GetMode = gmNext;
                continue;
            }
            info->RecordNo = Data->GetRecordNo();
        }
        else if (!FCacheCalcFields)
            GetCalcFields(Buffer);
        Data->GetBookmark(RecBookmark(Buffer));
        return grOK;
    }
}

int TMemDataSet::GetRecordCount() const { return GetActive() && Data ? Data->GetRecordCount() : 0; }

int TMemDataSet::GetRecordNumber() const
{
    TRecordBuffer buf;
    if (!GetActiveRecBuf(buf))
        return 0;
    const TRecInfo* info = RecInfo(buf);
    // The store may have numbered its records anew since this one was
    // read (a fetch found rows before it gone): it tells the number now.
    if (info->BookmarkFlag != bfCurrent)
        return info->RecordNo;
    return Data->RecordNoOf(RecBookmark(buf), info->RecordNo);
}

namespace {

void SetStoreToBookmark(TData* Data, const Byte* Bookmark)
{
    TRecBookmark bm;
    std::memcpy(&bm, Bookmark, sizeof bm);
    Data->SetToBookmark(&bm);
}

} // namespace

void TMemDataSet::SetRecordNumber(int Value)
{
    CheckBrowseMode();
    DoBeforeScroll();
    // A number beyond the records leaves the dataset where it stands, so
    // the store must stand there too, whatever a failed search or bookmark
    // jump left it on.
    CursorPosChanged();
    UpdateCursorPos();
    const TBookmark from = GetActive() && !IsEmpty() ? GetBookmark() : TBookmark();
    const Integer countBefore = Data->GetRecordCount();
    // Calculated fields read as the record is shown may find its row, or
    // rows before it, gone: the numbers then pass over them, and the record
    // that now has the number is shown. A round is taken again only when
    // it found rows gone (the count fell), so the rounds end.
    for (;;) {
        const Integer count = Data->GetRecordCount();
        Data->SetRecordNo(Value);
        try {
            Resync({});
        }
        catch (const Exception&) {
            if (!Data->CurrentRecordGone() || Data->GetRecordCount() >= count)
                throw;
            continue;
        }
        if (Data->GetRecordCount() >= count || Value > Data->GetRecordCount() || GetRecordNumber() == Value)
            break;
    }
    // The rows found gone on the way took the number past the last record:
    // as for any number beyond the records, the dataset stays where it was.
    // Unless the record it stood on is one of them: the dataset then stands
    // on the neighbour the resync showed, the record that has its place.
    if (Value > Data->GetRecordCount() && Data->GetRecordCount() < countBefore && !from.empty() &&
        BookmarkValid(from)) {
        SetStoreToBookmark(Data, from.data());
        if (Data->CurrentRecordGone()) {
            CursorPosChanged();
            UpdateCursorPos();
        }
        else {
            InternalGotoBookmark(from.data());
            Resync({rmExact, rmCenter});
        }
    }
    DoAfterScroll();
}

void TMemDataSet::SetBlockReadSize(int Value)
{
    if (Value != GetBlockReadSize() && (Value > 0 || Value < -1))
        UpdateCursorPos();
    TDataSet::SetBlockReadSize(Value);
}

// ---------------------------------------------------------------------------
// Bookmarks and positioning

void TMemDataSet::GetBookmarkData(TRecordBuffer Buffer, Byte* BookmarkData) const
{
    // A fetch may have found rows before the record gone since it was
    // read: the bookmark keeps the number the record has now, which a jump
    // falls back on once the record itself is no longer in the store.
    TRecBookmark bm;
    std::memcpy(&bm, RecBookmark(Buffer), sizeof bm);
    const Integer shown = bm.Order;
    if (Data && shown != -1)
        bm.Order = Data->RecordNoOf(&bm, shown);
    std::memcpy(BookmarkData, &bm, sizeof bm);
}

void TMemDataSet::SetBookmarkData(TRecordBuffer Buffer, const Byte* BookmarkData)
{
    std::memcpy(RecBookmark(Buffer), BookmarkData, sizeof(TRecBookmark));
}

TBookmarkFlag TMemDataSet::GetBookmarkFlag(TRecordBuffer Buffer) const
{
    return static_cast<TBookmarkFlag>(RecInfo(Buffer)->BookmarkFlag);
}

void TMemDataSet::SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value)
{
    RecInfo(Buffer)->BookmarkFlag = static_cast<Byte>(Value);
}

void TMemDataSet::InternalFirst() { Data->SetToBegin(); }

void TMemDataSet::InternalLast() { Data->SetToEnd(); }

// A jump to a bookmark looks at its record: a store that holds it in part
// makes it whole first, so that a row deleted on the server since is found
// gone (the resync then reports the record not found) rather than shown by
// its key. Moves that only put the store back under a buffer fetch nothing.
void TMemDataSet::InternalGotoBookmark(const Byte* Bookmark)
{
    // A bookmark whose record is no longer in the store (the dataset
    // deleted it) stands on the record that has its number now; when that
    // one's row is found gone there, the number is taken again past it, as
    // a jump by number does, also when the rows found gone come before it
    // (the number then names another record). A round is taken again only
    // when the count fell, so the rounds end; a bookmark to a record of its
    // own finds the same record again, and fails in place where its row is
    // gone.
    //
    // A number beyond the records leaves the dataset where it stood, and
    // each round starts from there: where that record's row is found gone
    // (by the jump, or in an earlier round), it stands on the record that
    // has its place, the next one shown, past the last the last one.
    TRecBookmark mark;
    std::memcpy(&mark, Bookmark, sizeof mark);
    const bool numberOnly = !Data->BookmarkNamesItem(&mark);
    std::optional<TRecBookmark> stood;
    if (numberOnly && GetActive() && !IsEmpty()) {
        CursorPosChanged();
        UpdateCursorPos();
        stood.emplace();
        Data->GetBookmark(&*stood);
    }
    for (;;) {
        const Integer count = Data->GetRecordCount();
        if (stood)
            Data->SetToBookmark(&*stood);
        SetStoreToBookmark(Data, Bookmark);
        Data->CompleteCurrentRecord();
        if (Data->GetRecordCount() >= count)
            break;
    }
    if (numberOnly && Data->CurrentRecordGone()) {
        Data->GetNextRecord(nullptr);
        if (Data->GetEof())
            Data->GetPriorRecord(nullptr);
    }
}

void TMemDataSet::InternalSetToRecord(TRecordBuffer Buffer)
{
    SetStoreToBookmark(Data, reinterpret_cast<const Byte*>(RecBookmark(Buffer)));
    if (Data->NeedGetRecordAfterGotoBookmark() && GetBookmarkFlag(Buffer) != bfInserted)
        GetRecord(Buffer, gmCurrent, false);
}

bool TMemDataSet::BookmarkValid(const TBookmark& Bookmark) const
{
    if (!Data || Bookmark.size() < sizeof(TRecBookmark))
        return false;
    TRecBookmark bm;
    std::memcpy(&bm, Bookmark.data(), sizeof bm);
    return Data->BookmarkValid(&bm);
}

int TMemDataSet::CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2) const
{
    if (!Data)
        return 0;
    TRecBookmark b1{}, b2{};
    bool has1 = Bookmark1.size() >= sizeof b1, has2 = Bookmark2.size() >= sizeof b2;
    if (has1)
        std::memcpy(&b1, Bookmark1.data(), sizeof b1);
    if (has2)
        std::memcpy(&b2, Bookmark2.data(), sizeof b2);
    return Data->CompareBookmarks(has1 ? &b1 : nullptr, has2 ? &b2 : nullptr);
}

void TMemDataSet::InternalAddRecord(TRecordBuffer Buffer, bool Append)
{
    if (Append)
        Data->AppendRecord(Buffer);
    else
        Data->InsertRecord(Buffer);
}

bool TMemDataSet::IsCursorOpen() const { return Data != nullptr && Data->GetActive(); }

void TMemDataSet::HandleInternalException() { ApplicationHandleException(this); }

// ---------------------------------------------------------------------------
// Prepare, open, close, refresh

void TMemDataSet::Prepare()
{
    if (!Data)
        CreateIRecordSet();
    if (GetPrepared() || !Data)
        return;
    SetDefaultFields(GetFieldCount() == 0);
    Data->Prepare();
    CheckDataSetService();
    FDataSetService->MarkUpdateableFields();
    CreateFieldDefs();
}

void TMemDataSet::UnPrepare()
{
    if (GetActive())
        Close();
    if (Data)
        Data->UnPrepare();
    if (!IsDestroying())
        GetFieldDefs().SetUpdated(false);
}

void TMemDataSet::OpenCursor(bool InfoQuery)
{
    if (!Data)
        CreateIRecordSet();
    TDataSet::OpenCursor(InfoQuery);
    if (InfoQuery)
        return;
    FreeRecordBuffer(FOldRecBuf);
    FreeRecordBuffer(FRangeStartBuffer);
    FreeRecordBuffer(FRangeEndBuffer);
    FOldRecBuf = AllocRecordBuffer();
    FRangeStartBuffer = AllocRecordBuffer();
    FRangeEndBuffer = AllocRecordBuffer();
}

void TMemDataSet::InternalOpen()
{
    Data->Open();
    CheckDataSetService();
    FDataSetService->MarkUpdateableFields();
    CreateFieldDefs();

    TFieldDefs& defs = GetFieldDefs();
    if (!GetDefaultFields()) {
        for (int i = 0; i < defs.GetCount(); ++i) {
            TFieldDef* def = defs[i];
            TFieldType t = def->GetDataType();
            if (t != ftString && t != ftFixedChar && t != ftWideString && t != ftFixedWideChar)
                continue;
            TField* field = FindField(def->GetName());
            if (field && field->GetFieldKind() == fkData) {
                CheckFieldCompatibility(field, def);
                field->SetSize(def->GetSize());
            }
        }
    }
    else
        CreateFields();

    if (FNumberRange && FDataSetService)
        for (int i = 0; i < defs.GetCount(); ++i)
            FDataSetService->SetNumberRange(defs[i]);

    BindFields(true);

    auto* mem = dynamic_cast<TMemData*>(Data);
    TFieldDescs& descs = Data->GetFields();
    if (mem && descs.GetCount() > 0 && descs[descs.GetCount() - 1]->GetFieldDescKind() == fdkCached)
        mem->UpdateCachedBuffer(nullptr, nullptr);

    if (GetObjectView())
        SetObjectTypeNames(GetFields());

    // The layout of every record buffer from now on; it must be whole before
    // the framework allocates the first one.
    SetBookmarkSize(static_cast<int>(sizeof(TRecBookmark)));
    Integer calcArea = 0;
    if (!FCreateCalcFieldDescs)
        calcArea = GetCalcFieldsSize();
    else if (!FCacheCalcFields)
        calcArea = Data->GetCalcRecordSize();
    FRecInfoOfs = CheckedAdd(Data->GetRecordSize(), calcArea);
    FBookmarkOfs = CheckedAdd(FRecInfoOfs, static_cast<Integer>(sizeof(TRecInfo)));
    FRecBufSize = CheckedAdd(FBookmarkOfs, static_cast<Integer>(sizeof(TRecBookmark)));

    if (mem && !mem->GetIndexFields().empty())
        mem->SortItems();

    if (GetFiltered()) {
        ActivateFilters();
        Data->FilterUpdated();
    }
    if (IsMasterActive() && UsesLocalMasterDetail()) {
        UpdateLocalMDLinks();
        Data->FilterUpdated();
    }
}

void TMemDataSet::CloseCursor()
{
    if (FDetailRefreshTimer)
        FDetailRefreshTimer->SetEnabled(false);
    try {
        if (Data) {
            Data->SetFilterRangeFunc(nullptr);
            if (Data->GetHasComplexFields() && (FInInserting || FInEditing)) {
                if (TRecordBuffer buf = ActiveBuffer()) {
                    FreeRefRecBuf(buf, FInInserting);
                    Data->FreeComplexFields(buf, FInInserting);
                }
                FInInserting = false;
                FInEditing = false;
            }
            FreeRecordBuffer(FOldRecBuf);
            FreeRecordBuffer(FRangeStartBuffer);
            FreeRecordBuffer(FRangeEndBuffer);
        }
        FRanged = false;
        TDataSet::CloseCursor();
    } catch (...) {
        FParentDataSet = nullptr;
        throw;
    }
    FParentDataSet = nullptr;
}

void TMemDataSet::InternalClose()
{
    auto freeLinks = [this] { FreeLocalMDLinks(); };
    try {
        if (Data) {
            // The deferred-post copy holds values of the store's descriptors,
            // which a closing store may drop.
            EndDeferredPost();
            FInInserting = false;
            FInEditing = false;
            BindFields(false);
            if (GetDefaultFields())
                DestroyFields();
            Data->Close();
        }
    } catch (...) {
        freeLinks();
        throw;
    }
    freeLinks();
}

void TMemDataSet::InternalRefresh()
{
    FreeRefBuffers();
    DataReopen();
    auto* mem = dynamic_cast<TMemData*>(Data);
    if (mem && !mem->GetIndexFields().empty())
        mem->SortItems();
}

void TMemDataSet::DoAfterOpen()
{
    TDataSet::DoAfterOpen();
    if (SendDataSetChangeAfterOpen)
        DataEvent(deDataSetChange, 0);
    for (TDataSet* nested : GetNestedDataSets())
        if (nested->GetActive())
            nested->DataEvent(deParentScroll, 0);
}
