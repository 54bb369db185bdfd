// The options objects of the SQL dataset: TDADataSetOptions and the
// smart-fetch settings. Each setter pushes its change at once to the
// dataset, its record store or its server record set and command; options
// that change how fields are described refuse an open dataset (the inactive
// check), some even when the value does not change, as callers rely on the
// check itself.
#include "framework/DBAccessDataSet.h"

namespace {

const Char* const SLiveBlockIndexFieldNames = u"IndexFieldNames must be empty when LiveBlock is True in SmartFetch mode";

} // namespace

// ---------------------------------------------------------------------------
// The dataset's side of the smart-fetch rule on sorting

void TCustomDADataSet::SetIndexFieldNames(const String& Value)
{
    if (!Value.empty() && FSmartFetchOptions->GetEnabled() && FSmartFetchOptions->GetLiveBlock())
        DatabaseError(SLiveBlockIndexFieldNames, this);
    TMemDataSet::SetIndexFieldNames(Value);
}

// ---------------------------------------------------------------------------
// TDADataSetOptions

TDADataSetOptions::TDADataSetOptions(TCustomDADataSet* Owner) : FOwner(Owner)
{
    // The setters run so that their side effects reach the owner; the
    // fields start at the opposite value where a setter skips an unchanged
    // one.
    SetSetFieldsReadOnly(true);
    SetRequiredFields(true);
    SetTrimFixedChar(true);
    SetLongStrings(true);
    SetFlatBuffers(false);
    SetMasterFieldsNullable(false);
    FStrictUpdate = true;
    FRemoveOnRefresh = true;
    FUpdateBatchSize = 1;
}

namespace {

TCRRecordSet* RecordSetOf(TCustomDADataSet* Owner)
{
    return Owner != nullptr ? Owner->GetIRecordSet() : nullptr;
}

} // namespace

void TDADataSetOptions::SetSetFieldsReadOnly(bool Value)
{
    FSetFieldsReadOnly = Value;
    if (TCRRecordSet* R = RecordSetOf(FOwner))
        R->SetProp(propSetFieldsReadOnly, Variant(Value));
}

void TDADataSetOptions::SetRequiredFields(bool Value)
{
    FRequiredFields = Value;
    if (FOwner == nullptr)
        return;
    FOwner->SetLocalConstraints(Value);
    FOwner->MarkFieldDefsOutOfDate();
    if (FOwner->GetActive())
        FOwner->GetFieldDefs().Update();
}

void TDADataSetOptions::SetNumberRange(bool Value)
{
    FNumberRange = Value;
    if (FOwner != nullptr)
        FOwner->FNumberRange = Value;
}

void TDADataSetOptions::SetAutoPrepare(bool Value)
{
    if (Value == FAutoPrepare)
        return;
    if (FOwner != nullptr)
        FOwner->UnPrepare();
    FAutoPrepare = Value;
}

void TDADataSetOptions::SetTrimFixedChar(bool Value)
{
    FTrimFixedChar = Value;
    if (FOwner != nullptr && FOwner->GetData() != nullptr)
        FOwner->GetData()->SetTrimFixedChar(Value);
}

void TDADataSetOptions::SetTrimVarChar(bool Value)
{
    FTrimVarChar = Value;
    if (FOwner != nullptr && FOwner->GetData() != nullptr)
        FOwner->GetData()->SetTrimVarChar(Value);
}

void TDADataSetOptions::SetSetEmptyStrToNull(bool Value)
{
    FSetEmptyStrToNull = Value;
    if (FOwner != nullptr && FOwner->GetData() != nullptr)
        FOwner->GetData()->SetSetEmptyStrToNull(Value);
}

void TDADataSetOptions::SetLongStrings(bool Value)
{
    if (FOwner != nullptr)
        FOwner->CheckInactive();
    FLongStrings = Value;
    if (TCRRecordSet* R = RecordSetOf(FOwner))
        R->SetProp(propLongStrings, Variant(Value));
    if (FOwner != nullptr)
        FOwner->MarkFieldDefsOutOfDate();
}

void TDADataSetOptions::SetFlatBuffers(bool Value)
{
    if (FOwner != nullptr)
        FOwner->CheckInactive();
    FFlatBuffers = Value;
    if (TCRRecordSet* R = RecordSetOf(FOwner))
        R->SetProp(propFlatBuffers, Variant(Value));
}

void TDADataSetOptions::SetQuoteNames(bool Value)
{
    FQuoteNames = Value;
    if (FOwner == nullptr || FOwner->GetICommand() == nullptr)
        return;
    FOwner->GetICommand()->SetProp(propQuoteNames, Variant(Value));
    FOwner->MasterLinkChanged();
}

void TDADataSetOptions::SetCompressBlobMode(TCompressBlobMode Value)
{
    if (FOwner != nullptr)
        FOwner->CheckInactive();
    FCompressBlobMode = Value;
    if (TCRRecordSet* R = RecordSetOf(FOwner))
        R->SetProp(propCompressBlob, Variant(static_cast<Integer>(Value)));
    if (FOwner != nullptr)
        FOwner->MarkFieldDefsOutOfDate();
}

void TDADataSetOptions::SetFullRefresh(bool Value)
{
    FFullRefresh = Value;
    if (TCRRecordSet* R = RecordSetOf(FOwner))
        R->SetProp(propFullRefresh, Variant(Value));
}

void TDADataSetOptions::SetLocalMasterDetail(bool Value)
{
    if (FOwner != nullptr)
        FOwner->CheckInactive();
    if (Value == FLocalMasterDetail)
        return;
    FLocalMasterDetail = Value;
    if (FOwner == nullptr)
        return;
    FOwner->SetMDFilter();
    if (Value) {
        FOwner->GetCommand()->ScanParams();
        FOwner->UnPrepare();
    }
}

void TDADataSetOptions::SetFieldsOrigin(bool Value)
{
    if (FOwner != nullptr)
        FOwner->CheckInactive();
    FFieldsOrigin = Value;
    if (TCRRecordSet* R = RecordSetOf(FOwner))
        R->SetProp(propFieldsOrigin, Variant(Value));
}

void TDADataSetOptions::SetDefaultValues(bool Value)
{
    if (FOwner != nullptr)
        FOwner->CheckInactive();
    FDefaultValues = Value;
    if (TCRRecordSet* R = RecordSetOf(FOwner))
        R->SetProp(propDefaultValues, Variant(Value));
}

void TDADataSetOptions::SetExtendedFieldsInfo(bool Value)
{
    if (FOwner != nullptr)
        FOwner->CheckInactive();
    FExtendedFieldsInfo = Value;
    if (TCRRecordSet* R = RecordSetOf(FOwner))
        R->SetProp(propExtendedFieldsInfo, Variant(Value));
}

void TDADataSetOptions::SetEnableBCD(bool Value)
{
    if (FOwner != nullptr)
        FOwner->CheckInactive();
    FEnableBCD = Value;
    if (FOwner != nullptr && FOwner->GetICommand() != nullptr)
        FOwner->GetICommand()->SetProp(propEnableBCD, Variant(Value));
}

void TDADataSetOptions::SetEnableFMTBCD(bool Value)
{
    if (FOwner != nullptr)
        FOwner->CheckInactive();
    FEnableFMTBCD = Value;
    if (FOwner != nullptr && FOwner->GetICommand() != nullptr)
        FOwner->GetICommand()->SetProp(propEnableFMTBCD, Variant(Value));
}

Integer TDADataSetOptions::GetDetailDelay() const
{
    return FOwner != nullptr ? FOwner->GetDetailDelay() : 0;
}

void TDADataSetOptions::SetDetailDelay(Integer Value)
{
    if (FOwner != nullptr)
        FOwner->SetDetailDelay(Value);
}

bool TDADataSetOptions::GetCacheCalcFields() const
{
    return FOwner != nullptr && FOwner->FCacheCalcFields;
}

void TDADataSetOptions::SetCacheCalcFields(bool Value)
{
    if (FOwner == nullptr || FOwner->FCacheCalcFields == Value)
        return;
    FOwner->CheckInactive();
    FOwner->FCacheCalcFields = Value;
}

void TDADataSetOptions::AssignTo(TPersistent* Dest) const
{
    auto* D = dynamic_cast<TDADataSetOptions*>(Dest);
    if (D == nullptr) {
        TPersistent::AssignTo(Dest);
        return;
    }
    D->SetSetFieldsReadOnly(FSetFieldsReadOnly);
    D->SetRequiredFields(FRequiredFields);
    D->FStrictUpdate = FStrictUpdate;
    D->SetNumberRange(FNumberRange);
    D->FQueryRecCount = FQueryRecCount;
    D->SetAutoPrepare(FAutoPrepare);
    D->FReturnParams = FReturnParams;
    D->SetTrimFixedChar(FTrimFixedChar);
    D->SetLongStrings(FLongStrings);
    D->FRemoveOnRefresh = FRemoveOnRefresh;
    D->SetFlatBuffers(FFlatBuffers);
    D->SetQuoteNames(FQuoteNames);
    D->SetDetailDelay(GetDetailDelay());
    D->SetCompressBlobMode(FCompressBlobMode);
    D->SetLocalMasterDetail(FLocalMasterDetail);
    D->SetCacheCalcFields(GetCacheCalcFields());
    D->SetFieldsOrigin(FFieldsOrigin);
    D->SetDefaultValues(FDefaultValues);
    D->FUpdateBatchSize = FUpdateBatchSize;
    D->FUpdateAllFields = FUpdateAllFields;
    D->FPrepareUpdateSQL = FPrepareUpdateSQL;
    D->FMasterFieldsNullable = FMasterFieldsNullable;
    D->SetFullRefresh(FFullRefresh);
    D->SetTrimVarChar(FTrimVarChar);
    D->SetSetEmptyStrToNull(FSetEmptyStrToNull);
    D->SetExtendedFieldsInfo(FExtendedFieldsInfo);
    D->SetEnableBCD(FEnableBCD);
    D->SetEnableFMTBCD(FEnableFMTBCD);
}

// ---------------------------------------------------------------------------
// TSmartFetchOptions

TSmartFetchOptions::TSmartFetchOptions(TCustomDADataSet* Owner)
    : FSQLGetKeyValues(std::make_unique<TStringList>()), FSQLGetDataValues(std::make_unique<TStringList>()),
      FOwner(Owner)
{
}

TSmartFetchOptions::~TSmartFetchOptions() = default;

void TSmartFetchOptions::SetEnabled(bool Value)
{
    if (Value == FEnabled)
        return;
    if (FOwner != nullptr) {
        FOwner->CheckInactive();
        if (!FOwner->GetIndexFieldNames().empty() && Value && FLiveBlock)
            DatabaseError(SLiveBlockIndexFieldNames, FOwner);
    }
    FEnabled = Value;
    if (TCRRecordSet* R = RecordSetOf(FOwner))
        R->SetSmartFetchState(Value ? sfMetaInfo : sfNone);
}

void TSmartFetchOptions::SetLiveBlock(bool Value)
{
    if (Value == FLiveBlock)
        return;
    if (FOwner != nullptr) {
        FOwner->CheckInactive();
        if (!FOwner->GetIndexFieldNames().empty() && Value)
            DatabaseError(SLiveBlockIndexFieldNames, FOwner);
    }
    FLiveBlock = Value;
    if (TCRRecordSet* R = RecordSetOf(FOwner))
        R->SetProp(propLiveBlockOnSmartFetch, Variant(Value));
}

void TSmartFetchOptions::SetPrefetchedFields(const String& Value)
{
    if (Value == FPrefetchedFields)
        return;
    if (FOwner != nullptr)
        FOwner->CheckInactive();
    FPrefetchedFields = Value;
    if (TCRRecordSet* R = RecordSetOf(FOwner))
        R->SetProp(propPrefetchedFields, Variant(Value));
}

void TSmartFetchOptions::SetSQLGetKeyValues(const TStrings* Value)
{
    FSQLGetKeyValues->Assign(Value);
}

void TSmartFetchOptions::AssignTo(TPersistent* Dest) const
{
    auto* D = dynamic_cast<TSmartFetchOptions*>(Dest);
    if (D == nullptr) {
        TPersistent::AssignTo(Dest);
        return;
    }
    D->SetEnabled(FEnabled);
    D->SetLiveBlock(FLiveBlock);
    D->SetPrefetchedFields(FPrefetchedFields);
    D->FSQLGetKeyValues->Assign(FSQLGetKeyValues.get());
    D->FSQLGetDataValues->Assign(FSQLGetDataValues.get());
}
