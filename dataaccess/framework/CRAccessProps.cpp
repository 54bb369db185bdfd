// The property handlers of the provider-independent server objects. Every
// setting a component pushes arrives here as a numbered code with a Variant
// value; a handler answers whether it knew the code, and a code it does not
// know changes nothing. A provider's object handles its own codes first and
// passes the rest to these.

#include "framework/CRAccess.h"

// ---------------------------------------------------------------------------
// TCRConnection

bool TCRConnection::SetProp(Integer Prop, const Variant& Value)
{
    switch (Prop) {
    case propConnectionTimeout:
    case propDatabase:
    case propPort:
        // Accepted for the providers that use them; nothing to keep here.
        return true;
    case propAutoCommit:
        FAutoCommit = Value.AsBoolean();
        return true;
    case propConvertEOL:
        FConvertEOL = Value.AsBoolean();
        return true;
    case propDisconnectedMode:
        FDisconnectedMode = Value.AsBoolean();
        return true;
    case propEnableBCD:
        FEnableBCD = Value.AsBoolean();
        return true;
    case propEnableFMTBCD:
        FEnableFMTBCD = Value.AsBoolean();
        return true;
    case propDefaultSortType:
        FDefaultSortType = static_cast<TSortType>(Value.AsInteger());
        return true;
    case propHttpUrl:
        FHttpOptions->SetUrl(Value.AsString());
        return true;
    case propHttpUsername:
        FHttpOptions->SetUsername(Value.AsString());
        return true;
    case propHttpPassword:
        FHttpOptions->SetPassword(Value.AsString());
        return true;
    case propProxyHostname:
        FHttpOptions->GetProxyOptions()->SetHostname(Value.AsString());
        return true;
    case propProxyPort:
        FHttpOptions->GetProxyOptions()->SetPort(Value.AsInteger());
        return true;
    case propProxyUsername:
        FHttpOptions->GetProxyOptions()->SetUsername(Value.AsString());
        return true;
    case propProxyPassword:
        FHttpOptions->GetProxyOptions()->SetPassword(Value.AsString());
        return true;
    default:
        return false;
    }
}

bool TCRConnection::GetProp(Integer Prop, Variant& Value)
{
    Value.Clear();
    switch (Prop) {
    case propUserName:
        Value = FUsername;
        return true;
    case propConnectionTimeout:
    case propDefaultParamSize:
        Value = 0;
        return true;
    case propAutoCommit:
        Value = FAutoCommit;
        return true;
    case propLastInsertId:
        Value = Int64(0);
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// TCRCommand

bool TCRCommand::SetProp(Integer Prop, const Variant& Value)
{
    switch (Prop) {
    case propAutoCommit:
        FAutoCommit = Value.AsBoolean();
        return true;
    case propScanParams: {
        const bool NewValue = Value.AsBoolean();
        if (NewValue != FScanParams) {
            FScanParams = NewValue;
            // Switching the scan on builds the descriptors of the SQL set
            // while it was off.
            if (FScanParams && !FUserSQL.empty())
                ParseSQL();
        }
        return true;
    }
    case propCompressBlob:
        FCompressBlob = static_cast<TCompressBlobMode>(Value.AsInteger());
        return true;
    case propDisableParamScan:
        FDisableParamScan = Value.AsBoolean();
        return true;
    case propQuoteNames:
        FQuoteNames = Value.AsBoolean();
        return true;
    case propEnableBCD:
        FEnableBCD = Value.AsBoolean();
        return true;
    case propEnableFMTBCD:
        FEnableFMTBCD = Value.AsBoolean();
        return true;
    case propCanReadParams:
    case propStoredProcCall:
        return true;
    default:
        return false;
    }
}

bool TCRCommand::GetProp(Integer Prop, Variant& Value)
{
    Value.Clear();
    switch (Prop) {
    case propScanParams:
        Value = FScanParams;
        return true;
    case propExecuting:
        Value = FExecuting.load();
        return true;
    case propQuoteNames:
        Value = FQuoteNames;
        return true;
    case propCanReadParams:
        Value = true;
        return true;
    case propRowsAffectedOnOpen:
    case propUseDescribeParams:
        Value = false;
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// TCRRecordSet

bool TCRRecordSet::SetProp(Integer Prop, const Variant& Value)
{
    switch (Prop) {
    case propUniDirectional:
        FUniDirectional = Value.AsBoolean();
        // A forward-only record set keeps one block; reading every row at
        // once would defeat that.
        if (FUniDirectional)
            FFetchAll = false;
        return true;
    case propFetchRows:
        FFetchRows = Value.AsInteger();
        return true;
    case propFetchAll:
        if (!FLockFetchAll)
            FFetchAll = Value.AsBoolean() && !FUniDirectional;
        return true;
    case propLongStrings:
        FLongStrings = Value.AsBoolean();
        return true;
    case propFlatBuffers:
        FFlatBuffers = Value.AsBoolean();
        return true;
    case propIndexFieldNames:
        SetIndexFieldNames(Value.AsString());
        return true;
    case propCompressBlob:
        return GetCommand()->SetProp(Prop, Value);
    case propReadOnly:
        FReadOnly = Value.AsBoolean();
        return true;
    case propLockFetchAll:
        FLockFetchAll = Value.AsBoolean();
        return true;
    case propExtendedFieldsInfo:
        FExtendedFieldsInfo = Value.AsBoolean();
        return true;
    case propDefaultValues:
        FDefaultValues = Value.AsBoolean();
        return true;
    case propFieldsOrigin:
        FFieldsOrigin = Value.AsBoolean();
        return true;
    case propRoAfterUpdate:
        return true;
    case propEncryptedFields:
        FEncryptedFields = Value.AsString();
        return true;
    case propFullRefresh:
        FFullRefresh = Value.AsBoolean();
        return true;
    case propSetFieldsReadOnly:
        FSetFieldsReadOnly = Value.AsBoolean();
        return true;
    case propKeyFields:
        FKeyFields = Value.AsString();
        ClearCachedKeyFieldDescs();
        return true;
    case propUpdatingTable:
        FUpdatingTable = Value.AsString();
        ClearCachedKeyFieldDescs();
        ClearCachedDataFieldDescs();
        FUpdatingTableInfoIdx = -1;
        FIdentityField = nullptr;
        if (FActive) {
            InitUpdatingTableIdx();
            DetectIdentityField();
        }
        return true;
    case propPrefetchedFields:
        FPrefetchedFields = Value.AsString();
        return true;
    case propLiveBlockOnSmartFetch:
        FLiveBlockOnSmartFetch = Value.AsBoolean();
        return true;
    case propDisableFetchOnOpening:
        FDisableFetchOnOpening = Value.AsBoolean();
        return true;
    default:
        return false;
    }
}

bool TCRRecordSet::GetProp(Integer Prop, Variant& Value)
{
    Value.Clear();
    switch (Prop) {
    case propFetchAll:
        Value = FFetchAll;
        return true;
    case propReadOnly:
        Value = FReadOnly;
        return true;
    case propExtendedFieldsInfo:
        Value = FExtendedFieldsInfo;
        return true;
    case propDefaultValues:
        Value = FDefaultValues;
        return true;
    case propFieldsOrigin:
        Value = FFieldsOrigin;
        return true;
    case propFullRefresh:
        Value = FFullRefresh;
        return true;
    case propSetFieldsReadOnly:
        Value = FSetFieldsReadOnly;
        return true;
    case propKeyFields:
        Value = FKeyFields;
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// TCRTransaction

bool TCRTransaction::SetProp(Integer Prop, const Variant& Value)
{
    switch (Prop) {
    case propIsolationLevel:
        FIsolationLevel = static_cast<TCRIsolationLevel>(Value.AsInteger());
        return true;
    case propTransactionReadOnly:
        FReadOnly = Value.AsBoolean();
        return true;
    default:
        return false;
    }
}

bool TCRTransaction::GetProp(Integer Prop, Variant& Value)
{
    Value.Clear();
    switch (Prop) {
    case propIsolationLevel:
        Value = static_cast<Integer>(FIsolationLevel);
        return true;
    case propTransactionReadOnly:
        Value = FReadOnly;
        return true;
    default:
        return false;
    }
}
