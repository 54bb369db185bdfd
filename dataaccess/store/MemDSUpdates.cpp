// The seam through which the memory dataset passes its changes on: the
// dataset service and its updater, the store's change events routed to the
// updater's hooks, the apply hook with OnUpdateRecord and OnUpdateError, and
// the public cached-update operations that drive the store's cache (see
// MemDS.h). The hooks here do nothing: the framework layer derives an updater
// that writes to the server.
#include "store/MemDS.h"

#include "db/DbConsts.h"

#include <cassert>

using namespace dbconsts;

namespace {

constexpr const Char* SNotCachedUpdate = u"Not in cached update mode";
constexpr const Char* SUpdateFailed = u"Update failed";

// An OnUpdateRecord handler that sets this action value asks the dataset to
// perform the change itself, as it does without a handler.
constexpr int ActionPerformDefault = 10;

TUpdateKind UpdateKindOf(TUpdateRecKind Kind)
{
    switch (Kind) {
    case TUpdateRecKind::ukInsert:
        return ukInsert;
    case TUpdateRecKind::ukDelete:
        return ukDelete;
    default:
        return ukModify;
    }
}

// Restores the dataset's Modified flag on every path: the hooks run in the
// middle of a post or an apply, which must not see them change it.
template <class F>
struct TFinally {
    F Fn;
    ~TFinally() { Fn(); }
};
template <class F>
TFinally(F) -> TFinally<F>;

} // namespace

// ---------------------------------------------------------------------------
// Service and updater

TDataSetUpdater::TDataSetUpdater(TDataSetService* Service)
    : FDataSet(Service ? Service->GetDataSet() : nullptr), FDataSetService(Service)
{
}

TDataSetService::~TDataSetService()
{
    delete FUpdater;
    FUpdater = nullptr;
}

void TDataSetService::CreateDataSetUpdater() { SetDataSetUpdater(new TDataSetUpdater(this)); }

void TDataSetService::SetDataSetUpdater(TDataSetUpdater* Value)
{
    if (Value == FUpdater)
        return;
    delete FUpdater;
    FUpdater = Value;
}

// ---------------------------------------------------------------------------
// Store events

void TMemDataSet::DoPerformAppend()
{
    TDataSetUpdater* updater = FDataSetService ? FDataSetService->GetUpdater() : nullptr;
    if (!updater)
        return;
    const bool modified = GetModified();
    TFinally restore{[this, modified] { SetModified(modified); }};
    if (FLocalUpdate)
        return;
    // A record sent by a deferred post already exists on the other side.
    if (FInDeferredPost)
        DoPerformUpdate();
    else
        updater->PerformAppend();
}

void TMemDataSet::DoPerformDelete()
{
    TDataSetUpdater* updater = FDataSetService ? FDataSetService->GetUpdater() : nullptr;
    if (!updater)
        return;
    const bool modified = GetModified();
    TFinally restore{[this, modified] { SetModified(modified); }};
    if (!FLocalUpdate)
        updater->PerformDelete();
}

void TMemDataSet::DoPerformUpdate()
{
    TDataSetUpdater* updater = FDataSetService ? FDataSetService->GetUpdater() : nullptr;
    if (!updater)
        return;
    const bool modified = GetModified();
    TFinally restore{[this, modified] { SetModified(modified); }};
    if (!FLocalUpdate)
        updater->PerformUpdate();
}

void TMemDataSet::PerformPost()
{
    if (GetState() == dsEdit)
        DoPerformUpdate();
    else
        DoPerformAppend();
}

void TMemDataSet::DoApplyRecord(TUpdateRecKind UpdateKind, TUpdateRecAction& Action, bool LastItem)
{
    TDataSetUpdater* updater = FDataSetService ? FDataSetService->GetUpdater() : nullptr;
    if (!updater)
        return;
    const bool modified = GetModified();
    TFinally restore{[this, modified] { SetModified(modified); }};
    const TUpdateKind kind = UpdateKindOf(UpdateKind);
    int action = uaFail;
    try {
        if (OnUpdateRecord) {
            TUpdateAction a = uaFail;
            OnUpdateRecord(this, kind, a);
            action = a;
            if (action == uaFail && !SuppressUpdateFailedError)
                DatabaseError(SUpdateFailed, this);
            if (action == uaAbort)
                Abort();
            if (action != ActionPerformDefault) {
                Action = static_cast<TUpdateRecAction>(action);
                return;
            }
        }
        switch (UpdateKind) {
        case TUpdateRecKind::ukUpdate:
            updater->PerformUpdate();
            break;
        case TUpdateRecKind::ukInsert:
            updater->PerformAppend();
            break;
        case TUpdateRecKind::ukDelete:
            updater->PerformDelete();
            break;
        }
        if (updater->CanBatch()) {
            if (!updater->IsBatchFull() && !LastItem) {
                // The record waits in the batch; the store gives it the
                // result of the batch once it is sent.
                Action = urSuspended;
                return;
            }
            updater->ApplyBatch();
        }
        action = uaApplied;
    } catch (EDatabaseError& e) {
        if (!OnUpdateError)
            throw;
        TUpdateAction a = static_cast<TUpdateAction>(action);
        OnUpdateError(this, e, kind, a);
        if (a == uaFail)
            throw;
        if (a == uaAbort)
            Abort();
        action = a;
    }
    Action = static_cast<TUpdateRecAction>(action);
}

// ---------------------------------------------------------------------------
// Cached-update interface

void TMemDataSet::SetCachedUpdates(bool Value)
{
    if (Value == FCachedUpdates)
        return;
    CheckInactive();
    FCachedUpdates = Value;
    FUpdateRecordTypes = {rtModified, rtInserted, rtUnmodified};
    if (Data) {
        Data->SetCachedUpdates(Value);
        SetUpdateRecordTypesOfStore();
    }
}

const TUpdateRecordTypes& TMemDataSet::GetUpdateRecordTypes() const
{
    if (!FCachedUpdates)
        DatabaseError(SNotCachedUpdate, this);
    return FUpdateRecordTypes;
}

void TMemDataSet::SetUpdateRecordTypes(const TUpdateRecordTypes& Value)
{
    if (!FCachedUpdates)
        DatabaseError(SNotCachedUpdate, this);
    if (GetActive()) {
        UpdateCursorPos();
        if (IsEditState(GetState())) {
            UpdateRecord();
            if (GetModified())
                Post();
            else
                Cancel();
        }
        else if (GetState() == dsSetKey)
            Post();
    }
    FUpdateRecordTypes = Value;
    if (Data)
        SetUpdateRecordTypesOfStore();
    if (GetActive())
        Resync({});
}

TUpdateStatus TMemDataSet::UpdateStatus() const
{
    if (!FCachedUpdates)
        return usUnmodified;
    if (GetState() == dsCalcFields) {
        TRecordBuffer calc = GetCalcBuffer();
        return calc ? static_cast<TUpdateStatus>(RecInfo(calc)->UpdateStatus) : usUnmodified;
    }
    if (GetActiveRecord() < GetBufferRecordCount())
        return static_cast<TUpdateStatus>(RecInfo(ActiveBuffer())->UpdateStatus);
    return usUnmodified;
}

TUpdateRecAction TMemDataSet::GetUpdateResult() const { return Data ? Data->GetUpdateResult() : urNone; }

TUpdateAction TMemDataSet::UpdateResult()
{
    UpdateCursorPos();
    const TUpdateRecAction r = GetUpdateResult();
    // A record never applied reports applied: nothing failed for it.
    return r == urNone ? uaApplied : static_cast<TUpdateAction>(r);
}

void TMemDataSet::ApplyUpdates() { ApplyUpdates({TUpdateRecKind::ukUpdate, TUpdateRecKind::ukInsert, TUpdateRecKind::ukDelete}); }

void TMemDataSet::AllocCacheRecBufs()
{
    NewCacheRecBuf = AllocRecordBuffer();
    OldCacheRecBuf = AllocRecordBuffer();
    Data->SetCacheRecBuf(NewCacheRecBuf, OldCacheRecBuf);
}

void TMemDataSet::FreeCacheRecBufs()
{
    // The store must not keep pointers to freed buffers.
    if (Data)
        Data->SetCacheRecBuf(nullptr, nullptr);
    FreeRecordBuffer(NewCacheRecBuf);
    FreeRecordBuffer(OldCacheRecBuf);
}

void TMemDataSet::ApplyUpdates(const TUpdateRecKinds& UpdateRecKinds)
{
    CheckActive();
    FreeRefBuffers();
    if (IsEditState(GetState()))
        Post();
    if (!FCachedUpdates)
        DatabaseError(SNotCachedUpdate, this);
    UpdateCursorPos();
    AllocCacheRecBufs();
    try {
        Data->ApplyUpdates(UpdateRecKinds);
    } catch (...) {
        FreeCacheRecBufs();
        Resync({});
        throw;
    }
    FreeCacheRecBufs();
    Resync({});
}

void TMemDataSet::CommitUpdates()
{
    CheckActive();
    if (!FCachedUpdates)
        DatabaseError(SNotCachedUpdate, this);
    FreeRefBuffers();
    UpdateCursorPos();
    AllocCacheRecBufs();
    try {
        Data->CommitUpdates();
    } catch (...) {
        FreeCacheRecBufs();
        throw;
    }
    FreeCacheRecBufs();
    Resync({});
}

void TMemDataSet::CancelUpdates()
{
    CheckActive();
    FreeRefBuffers();
    Cancel();
    if (!FCachedUpdates)
        DatabaseError(SNotCachedUpdate, this);
    UpdateCursorPos();
    Data->CancelUpdates();
    Resync({});
}

void TMemDataSet::RestoreUpdates()
{
    CheckActive();
    FreeRefBuffers();
    Cancel();
    if (!FCachedUpdates)
        DatabaseError(SNotCachedUpdate, this);
    UpdateCursorPos();
    Data->RestoreUpdates();
    Resync({});
}

void TMemDataSet::RevertRecord()
{
    CheckActive();
    if (TRecordBuffer buf = ActiveBuffer())
        FreeRefRecBuf(buf, true);
    if (IsEditState(GetState()))
        Cancel();
    else if (GetState() == dsSetKey)
        SetState(dsBrowse);
    if (!FCachedUpdates)
        DatabaseError(SNotCachedUpdate, this);
    UpdateCursorPos();
    Data->RevertRecord();
    Resync({});
}
