// The OLE DB record set: the object and its settings, the row set
// properties each cursor kind asks for, preparing, executing, opening and
// closing, handed-in row sets, server cursors (positioning by bookmark and
// writes through IRowsetChange), fetching everything, and the record sets
// of table-valued parameters. Column description is in
// OLEDBAccessColumns.cpp, reading rows in OLEDBAccessFetch.cpp.
//
// Every phase that talks to the command brackets its work between
// TOLEDBCommand::QueryIntf and ReleaseIntf; the brackets are counted, so a
// phase inside another costs nothing.
#include "sqlserver/OLEDBAccessRecordSet.h"

#include "rtl/DateUtils.h"
#include "rtl/Format.h"
#include "rtl/StrUtils.h"

#include <cassert>
#include <cmath>
#include <cstring>
#include <utility>

namespace {



// Releases the command's interfaces when a bracket ends.
struct TIntfBracket {
    TOLEDBCommand* Cmd;
    bool Held = false;
    TIntfBracket(TOLEDBCommand* C, bool ForPrepare, bool Acquire = true) : Cmd(C)
    {
        if (Acquire) {
            Cmd->QueryIntf(ForPrepare);
            Held = true;
        }
    }
    ~TIntfBracket()
    {
        if (Held)
            Cmd->ReleaseIntf();
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Class-level answers

bool TOLEDBRecordSetClass::IsBlobDataType(Word DataType) const
{
    return DataType == dtXML || TDataClass::IsBlobDataType(DataType);
}

bool TOLEDBRecordSetClass::IsComplexDataType(Word DataType) const
{
    return DataType == dtXML || TDataClass::IsComplexDataType(DataType);
}

Integer TOLEDBRecordSetClass::GetBufferSize(Word DataType, Integer LengthInChars) const
{
    switch (DataType) {
    case dtBytes:
        return LengthInChars;
    case dtVarBytes:
        // The 2-byte count, the bytes, and room for the provider's length.
        return LengthInChars + 2 + LengthSize;
    case dtExtVarBytes:
    case dtXML:
        return HandleSize;
    default:
        return TDataClass::GetBufferSize(DataType, LengthInChars);
    }
}

TRecordSetClass TOLEDBRecordSet::ClassType()
{
    static const TOLEDBRecordSetClass cls;
    return &cls;
}

// ---------------------------------------------------------------------------
// The object

TOLEDBRecordSet::TOLEDBRecordSet()
{
    FFetchRows = 25;
}

TOLEDBRecordSet::~TOLEDBRecordSet()
{
    try {
        // Last resort: an owner closes the record set before it goes, while
        // the worker may still call its virtual steps.
        StopFetchExecutor();
        Close();
    }
    catch (...) {
        // Nothing may leave a destructor; the row set is gone either way.
    }
}

TFieldDesc* TOLEDBRecordSet::CreateFieldDesc()
{
    return new TOLEDBFieldDesc(GetRecordSetClass());
}

std::unique_ptr<TCRCommand> TOLEDBRecordSet::CreateCommand()
{
    auto cmd = std::make_unique<TOLEDBCommand>();
    cmd->SetRequestIUnknown(true);
    return cmd;
}

void TOLEDBRecordSet::SetCommand(TCRCommand* Value)
{
    assert(!Value || dynamic_cast<TOLEDBCommand*>(Value));
    TCRRecordSet::SetCommand(Value);
}

TOLEDBCommand* TOLEDBRecordSet::GetOLEDBCommand()
{
    return static_cast<TOLEDBCommand*>(GetCommand());
}

TOLEDBConnection* TOLEDBRecordSet::GetOLEDBConnection()
{
    return GetOLEDBCommand()->GetOLEDBConnection();
}

ICommandText* TOLEDBRecordSet::GetICommandText()
{
    return GetOLEDBCommand()->GetICommandText();
}

Integer TOLEDBRecordSet::GetProviderPrimaryVer()
{
    if (TOLEDBConnection* c = GetOLEDBConnection())
        FProviderPrimaryVer = c->GetProviderPrimaryVer();
    return FProviderPrimaryVer;
}

Integer TOLEDBRecordSet::GetDBMSPrimaryVer()
{
    if (TOLEDBConnection* c = GetOLEDBConnection())
        FDBMSPrimaryVer = c->GetDBMSPrimaryVer();
    return FDBMSPrimaryVer;
}

TOLEDBProvider TOLEDBRecordSet::GetProvider()
{
    if (TOLEDBConnection* c = GetOLEDBConnection())
        FProvider = c->GetProvider();
    return FProvider;
}

bool TOLEDBRecordSet::GetDisconnectedMode()
{
    if (TOLEDBConnection* c = GetOLEDBConnection())
        FDisconnectedMode = c->GetDisconnectedMode();
    return FDisconnectedMode;
}

String TOLEDBRecordSet::GetDatabase()
{
    if (TOLEDBConnection* c = GetOLEDBConnection())
        FDatabase = c->GetDatabase();
    return FDatabase;
}

bool TOLEDBRecordSet::GetWideMemos()
{
    if (TOLEDBConnection* c = GetOLEDBConnection())
        return c->GetWideMemos();
    return FWideMemosOwn;
}

bool TOLEDBRecordSet::IsStoredProcResult()
{
    return GetOLEDBCommand()->GetIsSProc();
}

bool TOLEDBRecordSet::FieldListDependsOnParams()
{
    return GetOLEDBCommand()->GetIsSProc();
}

TMSCursorType TOLEDBRecordSet::EffectiveCursorType()
{
    if (FCursorType == ctBaseTable && !FReadOnly && FCursorUpdate)
        return ctDynamic;
    return FCursorType;
}

bool TOLEDBRecordSet::IsServerCursor()
{
    const TMSCursorType ct = EffectiveCursorType();
    return ct == ctStatic || ct == ctKeyset || ct == ctDynamic;
}

// ---------------------------------------------------------------------------
// Properties

bool TOLEDBRecordSet::SetProp(Integer Prop, const Variant& Value)
{
    switch (Prop) {
    case propStoredProcCall:
    case propCommandTimeout:
    case propNotificationMessage:
    case propNotificationService:
    case propNotificationTimeout:
    case propNonBlocking:
        return GetOLEDBCommand()->SetProp(Prop, Value);
    case propRoAfterUpdate:
        FroAfterUpdate = Value.AsBoolean();
        return true;
    case propUniqueRecords:
        FUniqueRecords = Value.AsBoolean();
        return true;
    case propCursorType:
        FCursorType = static_cast<TMSCursorType>(Value.AsInteger());
        if (IsServerCursor())
            FFetchAll = false;
        return true;
    case propRequestSQLObjects:
        FRequestSQLObjects = Value.AsBoolean();
        return true;
    case propCursorUpdate:
        FCursorUpdate = Value.AsBoolean();
        return true;
    case propLockClearMultipleResults:
        FLockClearMultipleResults = Value.AsBoolean();
        return true;
    case propWideStrings:
        FWideStrings = Value.AsBoolean();
        return true;
    case propWideMemos:
        FWideMemosOwn = Value.AsBoolean();
        return true;
    case propDisableMultipleResults:
        FDisableMultipleResults = Value.AsBoolean();
        return true;
    case propBaseTableName:
        FBaseTableName = Value.AsString();
        return true;
    case propBulkExecuting:
        FBulkExecuting = Value.AsBoolean();
        return true;
    case propHideSystemUniqueFields:
        FHideSystemUniqueFields = Value.AsBoolean();
        return true;
    default:
        return TCRRecordSet::SetProp(Prop, Value);
    }
}

bool TOLEDBRecordSet::GetProp(Integer Prop, Variant& Value)
{
    switch (Prop) {
    case propStoredProcCall:
    case propNonBlocking:
        return GetOLEDBCommand()->GetProp(Prop, Value);
    case propUniqueRecords:
        Value = FUniqueRecords;
        return true;
    case propCursorType:
        Value = static_cast<Integer>(FCursorType);
        return true;
    case propCursorUpdate:
        Value = FCursorUpdate;
        return true;
    case propLockClearMultipleResults:
        Value = FLockClearMultipleResults;
        return true;
    case propDisableMultipleResults:
        Value = FDisableMultipleResults;
        return true;
    default:
        return TCRRecordSet::GetProp(Prop, Value);
    }
}

// ---------------------------------------------------------------------------
// Row set properties per cursor kind

bool TOLEDBRecordSet::SubscribesApart()
{
    return !IsServerCursor() && EffectiveCursorType() == ctDefaultResultSet && GetProvider() != prCompact &&
           FUniqueRecords && !FReadOnly;
}

void TOLEDBRecordSet::SetRowsetProperties()
{
    TOLEDBCommand* cmd = GetOLEDBCommand();
    TOLEDBPropertiesSet set(GetOLEDBConnection(), DBPROPSET_ROWSET);
    BuildRowsetProperties(set);
    if (ICommandProperties* props = cmd->GetICommandProperties())
        set.SetProperties(props);
}

void TOLEDBRecordSet::BuildRowsetProperties(TOLEDBPropertiesSet& set)
{
    TOLEDBCommand* cmd = GetOLEDBCommand();
    const bool compact = GetProvider() == prCompact;
    const TMSCursorType ct = EffectiveCursorType();
    if (IsServerCursor()) {
        if (GetDisconnectedMode())
            throw Exception(u"DisconnectedMode not allowed for server cursors");
        FFetchRows = 1;
        FFetchAll = false;
        cmd->SetRequestMultipleResults(false);
    }
    else
        cmd->SetRequestMultipleResults(!compact && !FDisableMultipleResults);
    auto opt = [&set](DBPROPID Id, bool Value) { set.AddPropBool(Id, Value, false); };
    set.AddPropInt(DBPROP_ACCESSORDER, 2);
    set.GetDBProp(set.GetPropCount() - 1)->dwOptions = DBPROPOPTIONS_OPTIONAL;
    const bool updatable = !FReadOnly && FCursorUpdate;
    const bool updateRequired = GetProviderPrimaryVer() == 7;
    switch (ct) {
    case ctDefaultResultSet:
        if (!compact) {
            bool unique = FUniqueRecords;
            if (cmd->FNotification) {
                unique = SubscribesApart();
                cmd->FDelayedSubsciption = unique;
            }
            opt(DBPROP_UNIQUEROWS, unique);
        }
        opt(DBPROP_IColumnsRowset, FRequestSQLObjects);
        if (!compact) {
            opt(DBPROP_IMultipleResults, cmd->GetRequestMultipleResults());
            opt(DBPROP_SERVERCURSOR, false);
        }
        for (DBPROPID id : {DBPROP_OWNINSERT, DBPROP_OTHERINSERT, DBPROP_OTHERUPDATEDELETE, DBPROP_OWNUPDATEDELETE,
                            DBPROP_IRowsetChange, DBPROP_IRowsetUpdate})
            opt(id, false);
        break;
    case ctStatic:
        opt(DBPROP_SERVERCURSOR, true);
        for (DBPROPID id : {DBPROP_IRowsetChange, DBPROP_IRowsetUpdate, DBPROP_OTHERINSERT, DBPROP_OTHERUPDATEDELETE,
                            DBPROP_OWNINSERT, DBPROP_OWNUPDATEDELETE, DBPROP_REMOVEDELETED, DBPROP_IRowsetResynch,
                            DBPROP_CHANGEINSERTEDROWS, DBPROP_SERVERDATAONINSERT, DBPROP_UNIQUEROWS})
            opt(id, false);
        opt(DBPROP_CANFETCHBACKWARDS, !FUniDirectional);
        for (DBPROPID id : {DBPROP_IRowsetLocate, DBPROP_BOOKMARKS, DBPROP_COMMITPRESERVE, DBPROP_ABORTPRESERVE})
            opt(id, true);
        break;
    case ctKeyset:
        opt(DBPROP_SERVERCURSOR, true);
        opt(DBPROP_OTHERINSERT, false);
        for (DBPROPID id : {DBPROP_OTHERUPDATEDELETE, DBPROP_OWNINSERT, DBPROP_OWNUPDATEDELETE})
            opt(id, true);
        opt(DBPROP_UNIQUEROWS, false);
        opt(DBPROP_IMMOBILEROWS, true);
        opt(DBPROP_CANFETCHBACKWARDS, !FUniDirectional);
        for (DBPROPID id : {DBPROP_IRowsetLocate, DBPROP_BOOKMARKS, DBPROP_REMOVEDELETED})
            opt(id, true);
        set.AddPropBool(DBPROP_IRowsetUpdate, updatable, updateRequired);
        for (DBPROPID id : {DBPROP_CHANGEINSERTEDROWS, DBPROP_COMMITPRESERVE, DBPROP_ABORTPRESERVE})
            opt(id, true);
        break;
    case ctDynamic:
        opt(DBPROP_SERVERCURSOR, true);
        opt(DBPROP_CANHOLDROWS, false);
        for (DBPROPID id : {DBPROP_OTHERINSERT, DBPROP_OTHERUPDATEDELETE, DBPROP_OWNINSERT, DBPROP_OWNUPDATEDELETE,
                            DBPROP_REMOVEDELETED})
            opt(id, true);
        for (DBPROPID id : {DBPROP_CHANGEINSERTEDROWS, DBPROP_SERVERDATAONINSERT, DBPROP_UNIQUEROWS,
                            DBPROP_IMMOBILEROWS})
            opt(id, false);
        opt(DBPROP_CANFETCHBACKWARDS, !FUniDirectional);
        for (DBPROPID id : {DBPROP_IRowsetLocate, DBPROP_IRowsetScroll, DBPROP_BOOKMARKS, DBPROP_LITERALBOOKMARKS})
            opt(id, false);
        set.AddPropBool(DBPROP_IRowsetUpdate, updatable, updateRequired);
        opt(DBPROP_COMMITPRESERVE, true);
        opt(DBPROP_ABORTPRESERVE, true);
        break;
    default:
        break;
    }
}

void TOLEDBRecordSet::CheckCursorTypeChanged()
{
    TOLEDBCommand* cmd = GetOLEDBCommand();
    TOLEDBPropertiesGet get(GetOLEDBConnection(), DBPROPSET_ROWSET);
    for (DBPROPID id : {DBPROP_SERVERCURSOR, DBPROP_OTHERUPDATEDELETE, DBPROP_IRowsetLocate, DBPROP_IRowsetUpdate})
        get.AddPropId(id);
    std::vector<Variant> values;
    if (!cmd->IUnknownIsNull()) {
        ComPtr<IRowsetInfo> info;
        cmd->GetIUnknown()->QueryInterface(IID_IRowsetInfo, info.PutVoid());
        if (!info)
            return;
        get.GetProperties(info.Get(), values);
    }
    else if (ICommandProperties* props = cmd->GetICommandProperties())
        get.GetProperties(props, values);
    else
        return;
    auto on = [&values](std::size_t i) {
        return i < values.size() && values[i].VarType() == varBoolean && values[i].AsBoolean();
    };
    TMSCursorType opened;
    bool readOnly = FReadOnly;
    if (!on(0))
        opened = ctDefaultResultSet;
    else if (!on(1)) {
        opened = ctStatic;
        readOnly = true;
    }
    else {
        opened = on(2) ? ctKeyset : ctDynamic;
        readOnly = !on(3);
    }
    const bool updatableServer = opened == ctKeyset || opened == ctDynamic;
    if (opened == FCursorType && (!updatableServer || readOnly == FReadOnly))
        return;
    const bool readOnlyChanged = readOnly != FReadOnly;
    FCursorType = opened;
    if (readOnlyChanged)
        FReadOnly = readOnly;
    if (FCursorTypeChanged) {
        try {
            FCursorTypeChanged();
        }
        catch (...) {
            cmd->ClearIUnknown();
            cmd->ClearIMultipleResults();
            throw;
        }
    }
}

// ---------------------------------------------------------------------------
// Prepare, execute, open, close

void TOLEDBRecordSet::InternalPrepare()
{
    TOLEDBCommand* cmd = GetOLEDBCommand();
    try {
        {
            TIntfBracket bracket(cmd, true);
            SetRowsetProperties();
            TCRRecordSet::InternalPrepare();
        }
        if (FNativeRowset && !cmd->GetRPCCall()) {
            ICommandText* text = cmd->GetICommandText();
            ComPtr<IColumnsInfo> info;
            if (text)
                CheckQueryInterface(text, IID_IColumnsInfo, info.PutVoid());
            DBORDINAL count = 0;
            DBCOLUMNINFO* cols = nullptr;
            OLECHAR* strings = nullptr;
            HRESULT hr = info ? info->GetColumnInfo(&count, &cols, &strings) : E_FAIL;
            FreeCoMem(cols);
            FreeCoMem(strings);
            if (hr == DB_E_NOTSUPPORTED || hr == DB_E_NOCOMMAND || !info) {
                // A provider that cannot describe before executing: the
                // description comes with the first execution.
                cmd->SetCommandType(ctUnknown);
            }
            else {
                Check(hr);
                cmd->SetCommandType(count > 0 ? ctCursor : ctStatement);
            }
        }
    }
    catch (...) {
        InternalUnPrepare();
        throw;
    }
}

void TOLEDBRecordSet::InternalUnPrepare()
{
    // The worker reads the row set released below.
    StopFetchExecutor();
    try {
        TCRRecordSet::InternalUnPrepare();
    }
    catch (...) {
        ReleaseRowset();
        GetOLEDBCommand()->SetCommandType(ctUnknown);
        throw;
    }
    ReleaseRowset();
    GetOLEDBCommand()->SetCommandType(ctUnknown);
}

void TOLEDBRecordSet::ExecCommand()
{
    if (!FNativeRowset)
        return;
    TOLEDBCommand* cmd = GetOLEDBCommand();
    if (FIUnknownIsAssigned) {
        cmd->SetCommandType(ctCursor);
        return;
    }
    cmd->QueryIntf(false);
    try {
        if (!cmd->GetPrepared() && cmd->IMultipleResultsIsNull())
            SetRowsetProperties();
        TCRRecordSet::ExecCommand();
        if (!cmd->IUnknownIsNull() && cmd->GetLastExecWarning())
            CheckCursorTypeChanged();
        if ((cmd->IUnknownIsNull() && !FIRowset) || FBulkExecuting)
            cmd->SetCommandType(ctStatement);
        else
            cmd->SetCommandType(ctCursor);
    }
    catch (...) {
        cmd->ReleaseIntf();
        if (cmd->GetCommandType() != ctCursor)
            cmd->SetCursorState(csInactive);
        throw;
    }
    cmd->ReleaseIntf();
    if (cmd->GetCommandType() != ctCursor)
        cmd->SetCursorState(csInactive);
}

void TOLEDBRecordSet::InternalOpen(bool DisableInitFields)
{
    FLastFetchBack = false;
    FLastFetchOK = true;
    FLastFetchEnd = false;
    FHRowAccessible = false;
    FProcessDynBofEof = false;
    if (FCursorType == ctBaseTable)
        OpenBaseTableRowset();
    TOLEDBCommand* cmd = GetOLEDBCommand();
    const bool native = FNativeRowset;
    if (native)
        cmd->QueryIntf(false);
    try {
        FOpening = !FReopening;
        struct TOpening {
            bool& Flag;
            ~TOpening() { Flag = false; }
        } opening{FOpening};
        TCRRecordSet::InternalOpen(DisableInitFields);
        if (EffectiveCursorType() == ctDynamic) {
            FRecordCount = -1;
            FRowsFetched = -1;
        }
    }
    catch (...) {
        // A worker made for this opening never starts now.
        StopFetchExecutor();
        if (native)
            cmd->ReleaseIntf();
        if (cmd->GetCursorState() == csFetched)
            cmd->SetCursorState(csInactive);
        throw;
    }
    if (native)
        cmd->ReleaseIntf();
}

void TOLEDBRecordSet::InternalClose()
{
    // The worker reads the row set released below.
    StopFetchExecutor();
    ReleaseRowset();
    TOLEDBCommand* cmd = GetOLEDBCommand();
    cmd->SetCursorState(csInactive);
    if (!cmd->GetPrepared() || cmd->GetIsSProc())
        cmd->SetCommandType(ctUnknown);
    cmd->FNextResultRequested = false;
    FLastFetchEnd = false;
    FBulkExecuting = false;
    FIUnknownIsAssigned = false;
    TCRRecordSet::InternalClose();
}

void TOLEDBRecordSet::ReleaseRowset()
{
    TOLEDBCommand* cmd = GetOLEDBCommand();
    try {
        ReleaseRowHandles();
    }
    catch (...) {
        FHRowAccessible = false;
    }
    try {
        FreeFetchBuffer();
    }
    catch (...) {
        FFetchAccessorData.Accessor = nullptr;
        FFetchAccessorData.AccessorBlocks.clear();
        FFetchBuffer.clear();
    }
    if (FNativeRowset) {
        if (!FLockClearMultipleResults) {
            cmd->ClearIMultipleResults();
            cmd->ClearIUnknownNext();
        }
    }
    if (FNativeRowset)
        cmd->ClearIUnknown();
    FIRowset = nullptr;
    FIRowsetLocate = nullptr;
    FIRowsetUpdate = nullptr;
    if (FNativeRowset || EffectiveCursorType() == ctBaseTable)
        CloseFetchedCommand();
    FNativeRowset = true;
}

void TOLEDBRecordSet::CloseFetchedCommand()
{
    if (FIRowset)
        return;
    TOLEDBCommand* cmd = GetOLEDBCommand();
    if (cmd->GetOLEDBConnection())
        cmd->RequestParamsIfPossible();
    const TCursorState s = cmd->GetCursorState();
    if (cmd->IUnknownIsNull() && (s == csFetching || s == csFetchingAll)) {
        cmd->SetCursorState(csFetched);
        if (!cmd->GetPrepared() && cmd->FQueryIntCnt > 0)
            cmd->ReleaseIntf();
    }
}

void TOLEDBRecordSet::SetIRowset(IRowset* Rowset)
{
    Close();
    UnPrepare();
    FIRowset = ComPtr<IRowset>(Rowset);
    FNativeRowset = false;
    if (FCursorType != ctBaseTable) {
        FReadOnly = true;
        FFlatBuffers = true;
    }
    TOLEDBCommand* cmd = GetOLEDBCommand();
    cmd->SetCursorState(csExecuted);
    cmd->SetCommandType(ctUnknown);
}

ComPtr<IRowset> TOLEDBRecordSet::GetSchemaRowset(const GUID& Schema, const TRestrictions& Restrictions)
{
    FSchema = Schema;
    FRestrictions = Restrictions;
    TOLEDBConnection* conn = GetOLEDBConnection();
    if (!conn)
        throw Exception(u"Connection is not defined");
    return conn->GetSchemaRowset(Schema, Restrictions);
}

void TOLEDBRecordSet::AssignToNextResult(TOLEDBRecordSet* Dest)
{
    TOLEDBCommand* cmd = GetOLEDBCommand();
    ComPtr<IUnknown> result;
    Integer rows = -1;
    if (!cmd->IUnknownNextIsNull()) {
        result = cmd->FIUnknownNext;
        rows = cmd->FRowsAffectedNext;
        cmd->ClearIUnknownNext();
        cmd->FNextResultRequested = false;
    }
    else {
        while (!cmd->IMultipleResultsIsNull() && !result)
            cmd->GetNextResult(result, rows);
    }
    if (!result)
        throw Exception(u"Query does not return next result set");
    // Cleared first: Dest may be this record set, moving on to the next
    // result of its own batch.
    cmd->ClearIUnknown();
    TOLEDBCommand* dcmd = Dest->GetOLEDBCommand();
    dcmd->SetIUnknown(result);
    dcmd->SetRowsAffected(rows);
    dcmd->SetCursorState(csExecuted);
    Dest->FIUnknownIsAssigned = true;
}

void TOLEDBRecordSet::OpenBaseTableRowset()
{
    if (GetDisconnectedMode() && !FReadOnly && FCursorUpdate)
        throw Exception(u"DisconnectedMode not allowed for server cursors");
    TOLEDBConnection* conn = GetOLEDBConnection();
    if (!conn || !conn->GetIDBCreateSession())
        throw Exception(u"Connection is not defined");
    ComPtr<IOpenRowset> session;
    conn->Check(conn->GetIDBCreateSession()->CreateSession(nullptr, IID_IOpenRowset,
                                                          reinterpret_cast<IUnknown**>(session.Put())),
                GetComponent());
    std::u16string name = FBaseTableName;
    DBID table{};
    table.eKind = DBKIND_NAME;
    table.uName.pwszName = name.data();
    TOLEDBPropertiesSet set(conn, DBPROPSET_ROWSET);
    auto opt = [&set](DBPROPID Id, bool Value) { set.AddPropBool(Id, Value, false); };
    for (DBPROPID id : {DBPROP_BOOKMARKS, DBPROP_OWNUPDATEDELETE, DBPROP_OWNINSERT, DBPROP_OTHERUPDATEDELETE,
                        DBPROP_OTHERINSERT, DBPROP_CANFETCHBACKWARDS, DBPROP_QUICKRESTART})
        opt(id, true);
    opt(DBPROP_CANHOLDROWS, false);
    if (GetProvider() == prCompact)
        set.AddPropInt(DBPROP_MAXOPENROWS, 1);
    opt(DBPROP_COMMITPRESERVE, true);
    opt(DBPROP_ABORTPRESERVE, true);
    opt(DBPROP_IColumnsRowset, FRequestSQLObjects);
    set.AddPropBool(DBPROP_IRowsetUpdate, !FReadOnly && FCursorUpdate, GetProviderPrimaryVer() == 7);
    ComPtr<IUnknown> rowset;
    conn->Check(session->OpenRowset(nullptr, &table, nullptr, IID_IRowset, 1, set.GetPropSet(), rowset.Put()),
                GetComponent());
    ComPtr<IRowset> rs;
    CheckQueryInterface(rowset.Get(), IID_IRowset, rs.PutVoid());
    SetIRowset(rs.Get());
    if (!FReadOnly && FCursorUpdate) {
        rs->QueryInterface(IID_IRowsetChange, FIRowsetUpdate.PutVoid());
        FFlatBuffers = true;
        FFetchAll = false;
        FFetchRows = 1;
    }
}

void TOLEDBRecordSet::ExplicitInitFields()
{
    TOLEDBCommand* cmd = GetOLEDBCommand();
    const bool wasIdle = cmd->GetCursorState() <= csPrepared;
    try {
        TCRRecordSet::ExplicitInitFields();
    }
    catch (...) {
        if (wasIdle) {
            cmd->SetCursorState(csInactive);
            cmd->SetCommandType(ctUnknown);
        }
        throw;
    }
    if (wasIdle) {
        cmd->SetCursorState(csInactive);
        cmd->SetCommandType(ctUnknown);
    }
}

void TOLEDBRecordSet::Disconnect()
{
    GetProviderPrimaryVer();
    GetDBMSPrimaryVer();
    GetProvider();
    GetDisconnectedMode();
    GetDatabase();
    ReleaseRowset();
    TCRRecordSet::Disconnect();
}

bool TOLEDBRecordSet::IsFullReopen()
{
    return TCRRecordSet::IsFullReopen() || !IsServerCursor();
}

void TOLEDBRecordSet::Reopen()
{
    // The worker reads the row set released below. The reopened rows are
    // read on this thread: no opener is there to start a new worker.
    StopFetchExecutor();
    FReopening = true;
    struct TReopening {
        bool& Flag;
        ~TReopening() { Flag = false; }
    } reopening{FReopening};
    if (!IsFullReopen()) {
        const bool handedIn = !FNativeRowset && FCursorType != ctBaseTable;
        ReleaseRowset();
        if (handedIn) {
            ComPtr<IRowset> rs = GetSchemaRowset(FSchema, FRestrictions);
            FIRowset = rs;
            FNativeRowset = false;
            GetOLEDBCommand()->SetCursorState(csExecuted);
        }
    }
    TCRRecordSet::Reopen();
}

bool TOLEDBRecordSet::CanDisconnect()
{
    TOLEDBCommand* cmd = GetOLEDBCommand();
    return TCRRecordSet::CanDisconnect() && cmd->IUnknownIsNull() && cmd->IUnknownNextIsNull() &&
           cmd->IMultipleResultsIsNull() && !FIRowset;
}

bool TOLEDBRecordSet::RowsReturn()
{
    TOLEDBCommand* cmd = GetOLEDBCommand();
    if (cmd->GetCommandType() != ctUnknown)
        return TCRRecordSet::RowsReturn();
    return !cmd->IUnknownIsNull() || FIRowset;
}

void TOLEDBRecordSet::SetIndexFieldNames(const String& Value)
{
    if (!Value.empty() && IsServerCursor() && !FCachedUpdates)
        throw Exception(u"Local sorting is not compatible with server cursor types");
    TCRRecordSet::SetIndexFieldNames(Value);
}

// ---------------------------------------------------------------------------
// Values

void TOLEDBRecordSet::GetField(TFieldDesc* Field, void* RecBuf, void* Dest, bool NeedConvert, bool& IsBlank)
{
    if (Field->GetDataType() == dtBCD && !Field->GetHasParent() &&
        GetStatus(Field, RecBuf) == DBSTATUS_E_DATAOVERFLOW)
        throw Exception(u"BCD overflow");
    TCRRecordSet::GetField(Field, RecBuf, Dest, NeedConvert, IsBlank);
}

void TOLEDBRecordSet::GetFieldAsVariant(TFieldDesc* Field, void* RecBuf, Variant& Value)
{
    if (Field->GetDataType() == dtBCD && !Field->GetHasParent() &&
        GetStatus(Field, RecBuf) == DBSTATUS_E_DATAOVERFLOW)
        throw Exception(u"BCD overflow");
    TCRRecordSet::GetFieldAsVariant(Field, RecBuf, Value);
}

void TOLEDBRecordSet::GetDataAsVariant(const void* DataBuf, Word DataType, Word SubDataType, Word FieldLength,
                                       bool HasParent, bool IsFixed, Variant& Value)
{
    if (DataType == dtXML) {
        TBlob* blob = static_cast<TBlob*>(GetObjectFromHandle(DataBuf));
        Value = blob ? Variant(blob->GetAsWideString()) : Variant(String());
        return;
    }
    TCRRecordSet::GetDataAsVariant(DataBuf, DataType, SubDataType, FieldLength, HasParent, IsFixed, Value);
}

void TOLEDBRecordSet::CreateComplexField(void* RecBuf, TFieldDesc* Field)
{
    const Word dt = Field->GetDataType();
    if (dt == dtBlob || dt == dtMemo || dt == dtWideMemo || dt == dtXML) {
        const bool unicode = dt == dtXML || dt == dtWideMemo || (Field->GetSubDataType() & dtSubUnicode) != 0;
        TBlob* blob = dt == dtBlob ? new TCompressedBlob(false) : new TBlob(unicode);
        blob->EnableRollback();
        WritePtr(static_cast<Byte*>(RecBuf) + Field->GetOffset(), blob->GetGCHandle());
        return;
    }
    TCRRecordSet::CreateComplexField(RecBuf, Field);
}

// ---------------------------------------------------------------------------
// Server cursors: positioning

bool TOLEDBRecordSet::FetchToBookmarkValue(bool FetchBack)
{
    FFetchFromBookmark = true;
    return Fetch(FetchBack);
}

void TOLEDBRecordSet::SetToBegin()
{
    const TMSCursorType ct = EffectiveCursorType();
    if ((ct == ctStatic || ct == ctKeyset) && FIRowset) {
        const Integer value = FBookmarkValue;
        FBookmarkValue = DBBMK_FIRST;
        FBookmarkSize = 1;
        try {
            FetchToBookmarkValue(false);
        }
        catch (...) {
            FFetchFromBookmark = false;
            FBookmarkSize = 4;
            throw;
        }
        FFetchFromBookmark = false;
        FBookmarkSize = 4;
        if (FBookmarkValue == DBBMK_FIRST && !LastItem)
            FBookmarkValue = value;
    }
    else if (ct == ctDynamic && FIRowset) {
        while (Fetch(true)) {
        }
    }
    TCRRecordSet::SetToBegin();
}

void TOLEDBRecordSet::SetToEnd()
{
    if ((FCursorType == ctStatic || FCursorType == ctKeyset) && FIRowset) {
        FBookmarkValue = DBBMK_LAST;
        FBookmarkSize = 1;
        try {
            FetchToBookmarkValue(false);
        }
        catch (...) {
            FFetchFromBookmark = false;
            FBookmarkSize = 4;
            throw;
        }
        FFetchFromBookmark = false;
        FBookmarkSize = 4;
    }
    else
        FetchAll();
    TCRRecordSet::SetToEnd();
}

void TOLEDBRecordSet::SetToBookmark(TRecBookmark* Bookmark)
{
    if ((FCursorType == ctStatic || FCursorType == ctKeyset) && Bookmark && FIRowset) {
        FBookmarkValue = Bookmark->Order;
        FetchToBookmarkValue(false);
        // The one block now holds that row.
        if (FirstItem) {
            CurrentItem = FirstItem;
            FBOF = false;
            FEOF = false;
        }
        return;
    }
    TCRRecordSet::SetToBookmark(Bookmark);
}

Integer TOLEDBRecordSet::CompareBookmarks(TRecBookmark* Bookmark1, TRecBookmark* Bookmark2)
{
    if (FCursorType != ctStatic && FCursorType != ctKeyset)
        return TCRRecordSet::CompareBookmarks(Bookmark1, Bookmark2);
    if (!Bookmark1 && !Bookmark2)
        return 0;
    if (Bookmark1 && !Bookmark2)
        return -1;
    if (!Bookmark1)
        return 1;
    if (Bookmark1->Order < Bookmark2->Order)
        return -1;
    return Bookmark1->Order > Bookmark2->Order ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Server cursors: writes through the row set

void TOLEDBRecordSet::ConvertToProviderForm(const TAccessorBlock& Block, void* RecBuf)
{
    const bool compact = IsCompact();
    for (TOLEDBFieldDesc* f : Block.Fields) {
        if (f->GetFieldDescKind() != fdkData || GetStatus(f, RecBuf) == DBSTATUS_S_ISNULL)
            continue;
        Byte* slot = static_cast<Byte*>(RecBuf) + f->GetOffset();
        switch (f->GetDataType()) {
        case dtDateTime:
            if (f->GetSize() == 16) {
                const double v = ReadValue<double>(slot);
                Word y, mo, d, h, mi, s, ms;
                DecodeDateTime(v, y, mo, d, h, mi, s, ms);
                DBTIMESTAMP ts{static_cast<SHORT>(y), mo, d, h, mi, s, static_cast<ULONG>(ms) * 1000000u};
                std::memcpy(slot, &ts, sizeof ts);
            }
            break;
        case dtCurrency:
            if (compact)
                WriteValue<Int64>(slot, static_cast<Int64>(std::llround(ReadValue<double>(slot) * 10000.0)));
            break;
        case dtBytes: {
            const DBLENGTH len = f->GetLength();
            std::memcpy(slot + f->GetLength(), &len, sizeof len);
            break;
        }
        case dtVarBytes: {
            Word w;
            std::memcpy(&w, slot, 2);
            const DBLENGTH len = w;
            std::memcpy(slot + 2 + f->GetLength(), &len, sizeof len);
            break;
        }
        case dtFMTBCD: {
            TBcd bcd;
            std::memcpy(&bcd, slot, sizeof bcd);
            DB_NUMERIC n{};
            BcdToNumeric(bcd, n);
            std::memcpy(slot, &n, sizeof n);
            break;
        }
        case dtGuid: {
            GUID g{};
            AnsiTextToGuid(AnsiString(reinterpret_cast<const char*>(slot), 38), g);
            std::memcpy(slot, &g, sizeof g);
            break;
        }
        default:
            break;
        }
    }
}

void TOLEDBRecordSet::WriteRecordToRowset(void* RecBuf, bool Insert)
{
    if (!FIRowsetUpdate)
        return;
    AllocFetchBuffer();
    // Old and new records side by side: the new one is converted to the
    // provider's forms in place, which must not touch the caller's record.
    std::vector<Byte> oldRec(static_cast<std::size_t>(FRecordSize + FCalcRecordSize) + 8, 0);
    std::vector<Byte> newRec(static_cast<std::size_t>(FRecordSize + FCalcRecordSize) + 8, 0);
    if (CurrentItem && !Insert)
        std::memcpy(oldRec.data(), ItemRecord(CurrentItem), static_cast<std::size_t>(FRecordSize));
    std::memcpy(newRec.data(), RecBuf, static_cast<std::size_t>(FRecordSize));
    if (FRowArray.empty())
        FRowArray.assign(1, DB_NULL_HROW);

    std::vector<ComPtr<ISequentialStream>> streams;
    auto differs = [&](TOLEDBFieldDesc* f) {
        if (f->GetIsBlob()) {
            TBlob* b = GetBlob(f, newRec.data());
            return b && b->CanRollback();
        }
        return CompareFields(oldRec.data(), newRec.data(), f, TCompareOptions()) != 0 ||
               GetNull(f, oldRec.data()) != GetNull(f, newRec.data());
    };
    auto shouldWrite = [&](const TAccessorBlock& b) {
        if (InTableTypeMode())
            return true;
        if (b.Fields.empty())
            return false;
        TOLEDBFieldDesc* first = b.Fields.front();
        if (!Insert)
            return differs(first);
        return !GetNull(first, newRec.data()) || b.BlockType == abBLOB;
    };
    auto writeBlock = [&](const TAccessorBlock& b) {
        if (b.BlockType == abReadOnly)
            return;
        HRESULT hr;
        void* data = newRec.data();
        if (b.BlockType == abFetchBlock) {
            // Inline long texts and variants go through the fetch buffer.
            Integer offset = b.FetchOffset;
            for (TOLEDBFieldDesc* f : b.Fields) {
                Byte* area = FFetchBuffer.data() + offset;
                const DBSTATUS st = GetStatus(f, newRec.data());
                std::memcpy(area, &st, sizeof st);
                if (st != DBSTATUS_S_ISNULL) {
                    Byte* value = area + sizeof(DBSTATUS);
                    if (f->GetDataType() == dtMemo || f->GetDataType() == dtWideMemo) {
                        TBlob* blob = GetBlob(f, newRec.data());
                        const Cardinal n = blob ? std::min<Cardinal>(blob->GetSize(), 8000) : 0;
                        if (blob)
                            blob->Read(0, n, value);
                        value[n] = 0;
                        value[n + 1] = 0;
                    }
                    else if (f->GetDataType() == dtVariant) {
                        auto* obj = static_cast<TVariantObject*>(GetObjectFromHandle(newRec.data() + f->GetOffset()));
                        VARIANT* v = reinterpret_cast<VARIANT*>(value);
                        VariantInit(v);
                        if (obj)
                            VariantFromValue(obj->GetValue(), v);
                    }
                }
                offset += FetchBlockSpace(f);
            }
            data = FFetchBuffer.data();
        }
        else {
            ConvertToProviderForm(b, newRec.data());
            if (TOLEDBFieldDesc* f = b.BlobField) {
                TBlob* blob = GetBlob(f, RecBuf);
                const bool isNull = GetStatus(f, newRec.data()) == DBSTATUS_S_ISNULL;
                if (!isNull && blob && (InTableTypeMode() || blob->CanRollback())) {
                    auto* stream = new TOLEDBStream(blob);
                    ComPtr<ISequentialStream> s = ComPtr<ISequentialStream>::Attach(stream);
                    streams.push_back(s);
                    s->AddRef();  // the provider releases the reference it is given
                    Byte* slot = newRec.data() + f->GetOffset();
                    WritePtr(slot, static_cast<ISequentialStream*>(stream));
                    const DBLENGTH size = stream->GetSize();
                    std::memcpy(slot + HandleSize, &size, sizeof size);
                }
                else if (!isNull)
                    return;  // an unchanged long value is not sent again
            }
        }
        if (FHRowAccessible)
            hr = FIRowsetUpdate->SetData(FRowArray[0], b.hAcc, data);
        else {
            HROW row = DB_NULL_HROW;
            hr = FIRowsetUpdate->InsertRow(DB_NULL_HCHAPTER, b.hAcc, data, &row);
            if (SUCCEEDED(hr)) {
                FRowArray.assign(1, row);
                FRowsObtained = 1;
                FHRowAccessible = true;
            }
        }
        if (b.BlockType == abFetchBlock) {
            Integer offset = b.FetchOffset;
            for (TOLEDBFieldDesc* f : b.Fields) {
                SetStatus(f, RecBuf, ReadValue<DBSTATUS>(FFetchBuffer.data() + offset));
                if (f->GetDataType() == dtVariant)
                    VariantClear(reinterpret_cast<VARIANT*>(FFetchBuffer.data() + offset + sizeof(DBSTATUS)));
                offset += FetchBlockSpace(f);
            }
        }
        Check(hr, newRec.data());
    };
    try {
        bool wrote = false;
        for (const TAccessorBlock& b : FFetchAccessorData.AccessorBlocks)
            if (b.BlockType != abReadOnly && shouldWrite(b)) {
                writeBlock(b);
                wrote = true;
            }
        if (!wrote)
            for (const TAccessorBlock& b : FFetchAccessorData.AccessorBlocks)
                writeBlock(b);
        if (FHRowAccessible && !InTableTypeMode())
            ApplyRowsetUpdate();
    }
    catch (...) {
        if (FHRowAccessible) {
            if (auto upd = FIRowsetUpdate.As<IRowsetUpdate>())
                upd->Undo(DB_NULL_HCHAPTER, 1, FRowArray.data(), nullptr, nullptr, nullptr);
        }
        throw;
    }
}

void TOLEDBRecordSet::ApplyRowsetUpdate()
{
    ComPtr<IRowsetUpdate> upd = FIRowsetUpdate.As<IRowsetUpdate>();
    if (!upd || !FHRowAccessible)
        return;
    DBCOUNTITEM count = 0;
    HROW* rows = nullptr;
    DBROWSTATUS* statuses = nullptr;
    HRESULT hr = upd->Update(DB_NULL_HCHAPTER, 1, FRowArray.data(), &count, &rows, &statuses);
    try {
        Check(hr);
    }
    catch (Exception& E) {
        if (statuses && count > 0) {
            const String text = RowStatusText(statuses[0]);
            if (!text.empty())
                AppendErrorMessage(E, Format(u"%s (Status = %Xh).", {text, static_cast<Integer>(statuses[0])}));
        }
        FreeCoMem(rows);
        FreeCoMem(statuses);
        upd->Undo(DB_NULL_HCHAPTER, 1, FRowArray.data(), nullptr, nullptr, nullptr);
        throw;
    }
    FreeCoMem(rows);
    FreeCoMem(statuses);
}

void TOLEDBRecordSet::InternalAppend(void* RecBuf)
{
    if (!FIRowsetUpdate) {
        TCRRecordSet::InternalAppend(RecBuf);
        if (FCursorType == ctKeyset)
            ++FRecordCount;
        return;
    }
    ReleaseRowHandles();
    WriteRecordToRowset(RecBuf, true);
    if (FCursorType == ctKeyset)
        ++FRecordCount;
}

void TOLEDBRecordSet::InternalUpdate(void* RecBuf)
{
    if (!FIRowsetUpdate) {
        TCRRecordSet::InternalUpdate(RecBuf);
        return;
    }
    WriteRecordToRowset(RecBuf, false);
}

void TOLEDBRecordSet::InternalDelete()
{
    if (!FIRowsetUpdate) {
        TCRRecordSet::InternalDelete();
        return;
    }
    Check(FIRowsetUpdate->DeleteRows(DB_NULL_HCHAPTER, 1, FRowArray.data(), nullptr));
    ApplyRowsetUpdate();
}

void TOLEDBRecordSet::InsertRecord(void* RecBuf)
{
    if (!FIRowsetUpdate) {
        TCRRecordSet::InsertRecord(RecBuf);
        return;
    }
    InternalAppend(RecBuf);
    // The server cursor holds the new row; the store forgets its window and
    // reads again from the end.
    if (FCursorType != ctKeyset)
        for (Integer i = 0; i < FFields.GetCount(); ++i)
            if (FFields[i]->GetIsBlob())
                if (TBlob* b = GetBlob(FFields[i], RecBuf))
                    b->Commit();
    ForgetItems();
    FLastFetchBack = false;
    SetToEnd();
}

void TOLEDBRecordSet::ForgetItems()
{
    // The counts stay: the server cursor still has every row.
    const Integer count = FRecordCount;
    const Integer fetched = FRowsFetched;
    FreeData();
    InitData();
    FRecordCount = count;
    FRowsFetched = fetched;
}

void TOLEDBRecordSet::UpdateRecord(void* RecBuf)
{
    TCRRecordSet::UpdateRecord(RecBuf);
    if (IsServerCursor() && FroAfterUpdate && CurrentItem) {
        FBookmarkValue = CurrentItem->Order;
        FetchToBookmarkValue(false);
    }
}

void TOLEDBRecordSet::DeleteRecord()
{
    if (!FIRowsetUpdate) {
        TCRRecordSet::DeleteRecord();
        return;
    }
    InternalDelete();
    RemoveRecord();
    if (FCursorType == ctDynamic || FCursorType == ctBaseTable)
        FRecordCount = -1;
    if (Fetch(false))
        CurrentItem = FirstItem;
    else if (Fetch(true))
        CurrentItem = FirstItem;
}

// ---------------------------------------------------------------------------
// Fetching everything

namespace {

// The record set whose background worker runs on this thread, and that
// worker: a fetch step that must report on the owner's thread looks here.
thread_local TOLEDBRecordSet* FetchWorkerRecordSet = nullptr;
thread_local TCRThread* FetchWorkerThread = nullptr;

// What the worker hands to the owner's thread synchronously.
class TFetchEvent : public TObject {
public:
    explicit TFetchEvent(Integer Value) : FValue(Value) {}
    String ClassName() const override { return u"TFetchEvent"; }
    Integer GetValue() const { return FValue; }

private:
    Integer FValue;
};

// The after-fetch step of a block read by the worker.
constexpr Integer FetchEventAfterFetch = 1;

}  // namespace

void TOLEDBRecordSet::FetchAll()
{
    TOLEDBCommand* cmd = GetOLEDBCommand();
    const TCursorState state = cmd->GetCursorState();
    if (state == csInactive || (state >= csFetchingAll && EffectiveCursorType() != ctDynamic))
        return;
    // A worker already reads every row; a second one would race it.
    if (FFetchExecutor)
        return;
    cmd->SetCursorState(csFetchingAll);
    // Only an opening goes to the background: later callers (the end of
    // the rows, sorting, switching FetchAll on) need the rows at once.
    if (!cmd->GetNonBlocking() || !FOpening) {
        DoFetchAll();
        return;
    }
    // Created suspended: the opening still describes the record set on
    // this thread, and the worker must not append rows meanwhile.
    auto* executor = new TOLEDBThreadWrapper(CRThreadClassOf<TExecuteThread>(), true);
    auto* thread = static_cast<TExecuteThread*>(executor->GetThread());
    thread->FRunMethod = [this, thread] {
        // Provider errors reach the connection's handlers on the owner's
        // thread, through DoFetchException.
        OLEDBDeferErrorHandler = true;
        FetchWorkerRecordSet = this;
        FetchWorkerThread = thread;
        struct TReset {
            ~TReset()
            {
                FetchWorkerRecordSet = nullptr;
                FetchWorkerThread = nullptr;
            }
        } reset;
        DoFetchAll();
    };
    executor->OnException = [this](TObject* Sender, Exception& E, bool& Fail) { DoFetchException(Sender, E, Fail); };
    executor->OnTerminate = [this](TObject* Sender) { DoFetchTerminate(Sender); };
    executor->OnSendEvent = [this](TObject* Sender, TObject* Event) { DoFetchSendEvent(Sender, Event); };
    executor->SetFreeOnTerminate(true);
    // Both threads allocate heap strings from now on.
    GetStringHeap()->SetThreadSafety(true);
    FFetchFailed = false;
    FFetchExecutor = executor;
}

void TOLEDBRecordSet::DoFetchAll()
{
    // A break request cancels the next fetch (DoBeforeFetch), so the loop
    // stops after the block being read.
    while (Fetch(false)) {
    }
}

void TOLEDBRecordSet::EndFetchAll(bool Failed)
{
    // The string heap stays thread-safe: switching back is not worth a
    // race with strings freed later.
    if (FAfterFetchAll)
        FAfterFetchAll(!Failed);
}

void TOLEDBRecordSet::BreakFetch()
{
    TCRRecordSet::BreakFetch();
    // Only a non-blocking command has a worker.
    if (FFetchExecutor && FFetchExecutor->GetThreadState() != tsSuspended) {
        // Delivers the end at once: the wrapper frees itself and
        // DoFetchTerminate forgets it before Terminate returns.
        FFetchExecutor->Terminate();
    }
}

void TOLEDBRecordSet::StopFetchExecutor()
{
    if (!FFetchExecutor)
        return;
    if (FFetchExecutor->GetThreadState() != tsSuspended)
        BreakFetch();
    // A worker never started (its opening failed or nobody resumed it)
    // would otherwise outlive the record set it refers to.
    if (FFetchExecutor) {
        TOLEDBThreadWrapper* executor = std::exchange(FFetchExecutor, nullptr);
        executor->Free();
    }
    assert(FFetchExecutor == nullptr);
}

void TOLEDBRecordSet::DoFetchTerminate(TObject* /*Sender*/)
{
    FFetchExecutor = nullptr;
    EndFetchAll(std::exchange(FFetchFailed, false));
}

void TOLEDBRecordSet::DoFetchException(TObject* /*Sender*/, Exception& E, bool& Fail)
{
    FFetchFailed = true;
    if (dynamic_cast<EOLEDBError*>(&E))
        if (TOLEDBConnection* c = GetOLEDBConnection())
            c->DoError(E, Fail);
}

void TOLEDBRecordSet::DoFetchSendEvent(TObject* /*Sender*/, TObject* Event)
{
    const auto* event = dynamic_cast<TFetchEvent*>(Event);
    if (event && event->GetValue() == FetchEventAfterFetch)
        TCRRecordSet::DoAfterFetch();
}

void TOLEDBRecordSet::DoAfterFetch()
{
    if (FetchWorkerRecordSet == this && FetchWorkerThread) {
        TFetchEvent event(FetchEventAfterFetch);
        FetchWorkerThread->SendEvent(&event);
        return;
    }
    TCRRecordSet::DoAfterFetch();
}

void TOLEDBRecordSet::SortItems()
{
    if (FFetchExecutor) {
        // Sorting needs every row. Waiting for the worker here would never
        // end: it waits for this thread to deliver each block's after-fetch
        // step. So it is stopped after its block and the rest is read here.
        const bool neverRan = FFetchExecutor->GetThreadState() == tsSuspended;
        const bool broken = FFetchBreak;
        StopFetchExecutor();
        FFetchBreak = broken;
        TOLEDBCommand* cmd = GetOLEDBCommand();
        const TCursorState state = cmd->GetCursorState();
        if (state != csInactive && state != csFetched) {
            cmd->SetCursorState(csFetchingAll);
            DoFetchAll();
        }
        // A stopped worker reported its end; one that never ran did not.
        if (neverRan)
            EndFetchAll(/*Failed*/ false);
    }
    TCRRecordSet::SortItems();
}

// ---------------------------------------------------------------------------
// Table-valued parameters

void TMSTableObject::SetData(TOLEDBTableTypeRecordSet* RecordSet)
{
    FRecordSet = RecordSet;
    if (RecordSet)
        FTableTypeName = RecordSet->GetTableTypeName();
}

bool TMSTableObject::GetIsNull() const
{
    return !FRecordSet || !FRecordSet->GetActive();
}

void ReleaseTableObjectRowset(TMSTableObject* TableObject)
{
    if (TableObject && TableObject->GetRecordSet())
        TableObject->GetRecordSet()->ReleaseRowset();
}

TOLEDBTableTypeRecordSet::TOLEDBTableTypeRecordSet() = default;

bool TOLEDBTableTypeRecordSet::SetProp(Integer Prop, const Variant& Value)
{
    if (Prop == propTableTypeName) {
        FTableTypeName = Value.AsString();
        return true;
    }
    return TOLEDBRecordSet::SetProp(Prop, Value);
}

void TOLEDBTableTypeRecordSet::OpenTableTypeRowset()
{
    TOLEDBConnection* conn = GetOLEDBConnection();
    if (!conn || !conn->GetIDBCreateSession())
        throw Exception(u"Connection is not defined");
    ComPtr<IOpenRowset> session;
    conn->Check(conn->GetIDBCreateSession()->CreateSession(nullptr, IID_IOpenRowset,
                                                          reinterpret_cast<IUnknown**>(session.Put())),
                GetComponent());
    String database, object, owner;
    OLEDBSQLInfo().SplitObjectName(FTableTypeName, database, object, owner);
    String name = FTableTypeName;
    if (database.empty() && owner.empty())
        name = u"dbo." + object;
    std::u16string copy = name;
    DBID table{};
    table.eKind = DBKIND_GUID_NAME;
    table.uGuid.guid = CLSID_ROWSET_TVP;
    table.uName.pwszName = copy.data();
    ComPtr<IUnknown> rowset;
    conn->Check(session->OpenRowset(nullptr, &table, nullptr, IID_IRowset, 0, nullptr, rowset.Put()), GetComponent());
    if (!rowset)
        throw Exception(u"Table-Valued Parameter type is not supported by SQL Server");
    CheckQueryInterface(rowset.Get(), IID_IRowset, FIRowset.PutVoid());
    FNativeRowset = false;
    FFlatBuffers = true;
    FFetchAll = false;
    FFetchRows = 1;
    GetOLEDBCommand()->SetCursorState(csExecuted);
}

void TOLEDBTableTypeRecordSet::InternalOpen(bool DisableInitFields)
{
    OpenTableTypeRowset();
    TOLEDBCommand* cmd = GetOLEDBCommand();
    cmd->SetCommandType(ctUnknown);
    FCursorType = ctDefaultResultSet;
    SetCachedUpdates(true);
    SetLocalUpdate(true);
    TOLEDBRecordSet::InternalOpen(DisableInitFields);
}

void TOLEDBTableTypeRecordSet::ExplicitInitFields()
{
    TOLEDBCommand* cmd = GetOLEDBCommand();
    auto finish = [this, cmd] {
        FIRowset = nullptr;
        FIRowsetLocate = nullptr;
        FIRowsetUpdate = nullptr;
        cmd->SetCursorState(csInactive);
        cmd->SetCommandType(ctUnknown);
    };
    try {
        if (cmd->GetCommandType() == ctUnknown) {
            OpenTableTypeRowset();
            FCursorType = ctDefaultResultSet;
        }
        TOLEDBRecordSet::ExplicitInitFields();
    }
    catch (...) {
        finish();
        throw;
    }
    finish();
}

bool TOLEDBTableTypeRecordSet::FetchRowHandles(bool /*FetchBack*/)
{
    if (FCursorType == ctDefaultResultSet) {
        FIRowset = nullptr;
        FIRowsetLocate = nullptr;
        FIRowsetUpdate = nullptr;
    }
    return false;
}

ComPtr<IRowset> TOLEDBTableTypeRecordSet::GetFilledRowset()
{
    const TMSCursorType saved = FCursorType;
    try {
        OpenTableTypeRowset();
        FCursorType = ctTableType;
        CheckQueryInterface(FIRowset.Get(), IID_IRowsetChange, FIRowsetUpdate.PutVoid());
        AllocFetchBuffer();
        const PItemHeader current = CurrentItem;
        const bool bof = FBOF, eof = FEOF;
        for (PItemHeader item = FirstItem; item; item = item->Next) {
            if (item->Status == isDeleted || OmitRecord(item))
                continue;
            FHRowAccessible = false;
            FRowArray.assign(1, DB_NULL_HROW);
            WriteRecordToRowset(ItemRecord(item), true);
            ReleaseRowHandles();
        }
        CurrentItem = current;
        FBOF = bof;
        FEOF = eof;
        FreeFetchBuffer();
        FCursorType = saved;
        ComPtr<IRowset> rs = FIRowset;
        FIRowsetUpdate = nullptr;
        return rs;
    }
    catch (...) {
        FCursorType = saved;
        ReleaseRowset();
        throw;
    }
}
