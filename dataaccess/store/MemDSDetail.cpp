// The memory dataset as the local detail of a master dataset: the link
// properties, the master values kept in native form (TLocalMDLink), the
// store's master/detail filter, the data link that hears the master move,
// the delayed refresh through a timer, and following a parent dataset of a
// nested dataset (see MemDS.h).
//
// A link's buffer points straight into the master's active record buffer
// when both fields have the same type, so the master's values are compared
// without copying; it is valid only until the master moves, and every master
// move rebuilds the links before the filter runs again.
#include "store/MemDS.h"

#include "store/CLRClasses.h"

#include "db/DbConsts.h"

#include <cassert>

using namespace dbconsts;

// ---------------------------------------------------------------------------
// Link properties

void TMemDataSet::SetMasterSource(TDataSource* Value)
{
    if (!FDataLink || Value == GetMasterSource())
        return;
    if (Value && IsLinkedTo(Value))
        DatabaseError(SCircularDataLink, this);
    const bool wasLocal = UsesLocalMasterDetail();
    FDataLink->SetDataSource(Value);
    SetMDFilter();
    if (wasLocal || UsesLocalMasterDetail())
        MasterDetailChanged();
}

void TMemDataSet::SetMasterFields(const String& Value)
{
    if (Value == FMasterFields)
        return;
    const bool wasLocal = UsesLocalMasterDetail();
    FMasterFields = Value;
    SetMDFilter();
    if (wasLocal || UsesLocalMasterDetail())
        MasterDetailChanged();
}

void TMemDataSet::SetDetailFields(const String& Value)
{
    if (Value == FDetailFields)
        return;
    const bool wasLocal = UsesLocalMasterDetail();
    FDetailFields = Value;
    SetMDFilter();
    if (wasLocal || UsesLocalMasterDetail())
        MasterDetailChanged();
}

void TMemDataSet::SetDetailDelay(Integer Value)
{
    if (Value == FDetailDelay)
        return;
    // The timer's interval is unsigned; a negative delay is refused before
    // anything changes.
    if (Value < 0)
        throw ERangeError(u"Range check error");
    FDetailDelay = Value;
    if (!FDetailRefreshTimer) {
        FDetailRefreshTimer = new TWin32Timer(this);
        FDetailRefreshTimer->SetEnabled(false);
        FDetailRefreshTimer->SetOnTimer([this](TObject*) { RefreshDetail(); });
    }
    FDetailRefreshTimer->SetInterval(static_cast<Cardinal>(Value));
}

bool TMemDataSet::IsMasterActive() const
{
    TDataSource* source = FDataLink ? FDataLink->GetDataSource() : nullptr;
    return source && source->GetDataSet() && source->GetDataSet()->GetActive();
}

void TMemDataSet::SetMDFilter()
{
    if (!Data)
        return;
    if (UsesLocalMasterDetail())
        Data->SetFilterMDFunc([this](void* RecBuf) { return MDFilter(RecBuf); });
    else
        Data->SetFilterMDFunc(nullptr);
}

// ---------------------------------------------------------------------------
// Master values

void TMemDataSet::FreeLocalMDLinks()
{
    for (TLocalMDLink& link : FLocalMDLinks)
        if (!link.NativeBuffer && link.Buffer)
            Marshal::FreeHGlobal(link.Buffer);
    FLocalMDLinks.clear();
}

bool TMemDataSet::BuildLocalMDLinks()
{
    FreeLocalMDLinks();
    if (!HasLocalMasterDetail() || !IsMasterActive() || !Data)
        return true;
    auto* master = dynamic_cast<TMemDataSet*>(GetMasterSource()->GetDataSet());
    if (!master)
        throw Exception(u"Master dataset must be inherited from TMemDataSet");

    std::size_t mp = 0, dp = 0;
    while (mp < FMasterFields.size() && dp < FDetailFields.size()) {
        const String masterName = ExtractFieldName(FMasterFields, mp);
        const String detailName = ExtractFieldName(FDetailFields, dp);
        TField* masterField = master->FindField(masterName);
        if (!masterField || !FindField(detailName))
            continue;
        TFieldDesc* detailDesc = Data->FindField(detailName);
        if (!detailDesc)
            throw Exception(u"Field %s not found", {detailName});
        TFieldDesc* masterDesc = master->GetFieldDesc(masterField);
        if (!masterDesc)
            throw Exception(u"Field %s not found", {masterName});

        TLocalMDLink link;
        link.FieldNo = detailDesc->GetFieldNo();
        link.IsNull = masterField->IsNull();
        if (!link.IsNull) {
            TRecordBuffer masterBuf = nullptr;
            if (!TData::IsEqualDataType(masterDesc, detailDesc) || masterDesc->GetHasParent()) {
                // Converted once into the detail's type, so that every
                // detail record compares natively.
                CopyVariantToBuffer(masterField->GetValue(), link.Buffer, true, detailDesc->GetMapDataType(),
                                    link.BufferType);
            }
            else if (master->GetActiveRecBuf(masterBuf)) {
                link.BufferType = masterDesc->GetDataType();
                link.IsNull = master->Data->GetNull(masterDesc, masterBuf);
                link.Buffer = masterBuf + masterDesc->GetOffset();
                link.NativeBuffer = true;
            }
        }
        FLocalMDLinks.push_back(link);
    }
    return true;
}

bool TMemDataSet::UpdateLocalMDLinks() { return BuildLocalMDLinks(); }

bool TMemDataSet::MDFilter(void* RecBuf)
{
    TDataSource* source = FDataLink ? FDataLink->GetDataSource() : nullptr;
    TDataSet* master = source ? source->GetDataSet() : nullptr;
    if (master && master->GetActive() && master->IsEmpty() && !DetailOnEmptyMaster)
        return false;
    for (const TLocalMDLink& link : FLocalMDLinks) {
        TFieldDesc* desc = GetFieldDesc(link.FieldNo);
        if (!desc)
            continue;
        const bool detailNull = Data->GetNull(desc, RecBuf);
        if (link.IsNull) {
            if (!detailNull)
                return false;
            continue;
        }
        if (detailNull || !link.Buffer)
            return false;
        if (Data->CompareFieldValue(link.Buffer, link.BufferType, desc, RecBuf, {}) != 0)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Refreshing

void TMemDataSet::RefreshDetail()
{
    if (FDetailRefreshTimer)
        FDetailRefreshTimer->SetEnabled(false);
    if (GetActive() && UsesLocalMasterDetail()) {
        Data->FilterUpdated();
        Resync({});
        First();
    }
}

void TMemDataSet::MasterDetailChanged()
{
    if (!GetActive())
        return;
    UpdateLocalMDLinks();
    Data->FilterUpdated();
    Resync({});
}

void TMemDataSet::DataEvent(TDataEvent Event, NativeInt Info)
{
    if (Event == deParentScroll && FParentDataSet && GetActive()) {
        // The parent's position as the sum of its bookmark's bytes: the
        // detail starts over only when the parent stands somewhere else.
        Integer sum = 0;
        for (Byte b : FParentDataSet->GetBookmark())
            sum += b;
        if (FLastParentPos != 0 && FLastParentPos == sum) {
            UpdateCursorPos();
            Resync({});
        }
        else {
            First();
            FLastParentPos = sum;
        }
    }
    TDataSet::DataEvent(Event, Info);
}

// ---------------------------------------------------------------------------
// The master's link

TDataSet* TDADetailDataLink::GetDetailDataSet() const { return FDataSet; }

void TDADetailDataLink::MasterChanged()
{
    FDataSet->FreeRefBuffers();
    TDataSource* source = GetDataSource();
    TDataSet* master = source ? source->GetDataSet() : nullptr;
    if (!master || !master->GetActive() || master->GetState() == dsSetKey)
        return;
    if (!FDataSet->UpdateLocalMDLinks())
        return;
    TWin32Timer* timer = FDataSet->GetDetailRefreshTimer();
    if (timer && timer->GetInterval() != 0) {
        // Restarted, so that the refresh comes one interval after the last
        // of a burst of master moves.
        timer->SetEnabled(false);
        timer->SetEnabled(true);
    }
    else
        FDataSet->RefreshDetail();
}

void TDADetailDataLink::ActiveChanged()
{
    if (!FDataSet || !FDataSet->GetActive() || FDataSet->IsDestroying())
        return;
    if (GetActive())
        MasterChanged();
    else
        // The links may point into the master's record buffers, which
        // closing frees.
        FDataSet->FreeLocalMDLinks();
}

void TDADetailDataLink::RecordChanged(TField* Field)
{
    if (!FDataSet || !FDataSet->GetActive())
        return;
    TDataSet* master = GetDataSet();
    if (Field && (!master || master->GetFields().IndexOf(Field) < 0))
        return;
    if (!Field)
        MasterChanged();
    else if (!IsEditState(FDataSet->GetState()) && (master->GetState() != dsInsert || DetailOnEmptyMaster))
        MasterChanged();
}

void TDADetailDataLink::CheckBrowseMode()
{
    if (!FDataSet || !FDataSet->GetActive())
        return;
    TDataSet* master = GetDataSet();
    if ((master && master->GetState() != dsInsert) || !IsEditState(FDataSet->GetState()))
        FDataSet->CheckBrowseMode();
}
