// The SQL Server dataset and query: the framework's SQL dataset bound to an
// OLE DB record set and command, with the SQL Server options, server cursor
// types, a command timeout, non-blocking execution, multiple results, timed
// automatic refresh and row and table locks.
//
// Settings made before the record set exists stay in the dataset; they are
// pushed, as property codes, when the record set is installed.
#include "sqlserver/MSAccess.h"

#include "sqlserver/MSParser.h"

#include "store/Win32Timer.h"

#include <cassert>
#include <exception>
#include <limits>
#include <utility>

namespace {

const Char* const SCachedUpdatesServerCursor = u"CachedUpdates not allowed for server cursors";
const Char* const SNoBookmarks = u"Dataset does not support bookmarks, which are required for multi-record data controls";
const Char* const SBaseTableCursor = u"BaseTable cursor is allowed only for TMSTable";
const Char* const SCursorTypeChanged = u"Cursor type changed for statement";
const Char* const SLockNeedsTransaction = u"Transaction must be active to perform lock";

// The lock kinds and objects of the dataset service's lock statement.
constexpr Integer LockObjectRow = 0;
constexpr Integer LockObjectTable = 1;

}  // namespace

// ---------------------------------------------------------------------------
// TMSDataSetOptions

TMSDataSetOptions::TMSDataSetOptions(TCustomMSDataSet* Owner) : TDADataSetOptions(Owner), FMSOwner(Owner)
{
    SetLongStrings(true);
    SetRequiredFields(false);
    SetFullRefresh(false);
}

namespace {

TOLEDBRecordSet* RecordSetOf(const TCustomMSDataSet* D) { return D != nullptr ? D->GetOLEDBRecordSet() : nullptr; }
TOLEDBCommand* CommandOf(const TCustomMSDataSet* D) { return D != nullptr ? D->GetOLEDBCommand() : nullptr; }

}  // namespace

void TMSDataSetOptions::SetUniqueRecords(bool Value)
{
    if (FUniqueRecords == Value)
        return;
    FUniqueRecords = Value;
    if (TOLEDBRecordSet* R = RecordSetOf(FMSOwner))
        R->SetProp(propUniqueRecords, Variant(Value));
}

void TMSDataSetOptions::SetHideSystemUniqueFields(bool Value)
{
    if (FHideSystemUniqueFields == Value)
        return;
    FHideSystemUniqueFields = Value;
    if (TOLEDBRecordSet* R = RecordSetOf(FMSOwner))
        R->SetProp(propHideSystemUniqueFields, Variant(Value));
}

void TMSDataSetOptions::SetCursorUpdate(bool Value)
{
    if (FCursorUpdate == Value)
        return;
    FCursorUpdate = Value;
    if (TOLEDBRecordSet* R = RecordSetOf(FMSOwner))
        R->SetProp(propCursorUpdate, Variant(Value));
}

void TMSDataSetOptions::SetQueryIdentity(bool Value)
{
    FQueryIdentity = Value;
    if (FMSOwner != nullptr && FMSOwner->GetDataSetService() != nullptr)
        FMSOwner->GetDataSetService()->SetProp(propQueryIdentity, Variant(Value));
}

void TMSDataSetOptions::SetCheckRowVersion(bool Value)
{
    FCheckRowVersion = Value;
    if (FMSOwner != nullptr && FMSOwner->GetDataSetService() != nullptr)
        FMSOwner->GetDataSetService()->SetProp(propCheckRowVersion, Variant(Value));
}

void TMSDataSetOptions::SetAutoRefresh(bool Value)
{
    if (FAutoRefresh == Value)
        return;
    FAutoRefresh = Value;
    if (FMSOwner == nullptr || FMSOwner->IsDesigning())
        return;
    if (Value)
        FMSOwner->StartAutoRefresh();
    else
        FMSOwner->StopAutoRefresh();
}

void TMSDataSetOptions::SetAutoRefreshInterval(Integer Value)
{
    if (FAutoRefreshInterval == Value)
        return;
    if (FMSOwner != nullptr)
        FMSOwner->StopAutoRefresh();
    FAutoRefreshInterval = Value;
    if (FAutoRefresh && FMSOwner != nullptr && !FMSOwner->IsDesigning())
        FMSOwner->StartAutoRefresh();
}

void TMSDataSetOptions::SetDisableMultipleResults(bool Value)
{
    if (FDisableMultipleResults == Value)
        return;
    FDisableMultipleResults = Value;
    if (TOLEDBRecordSet* R = RecordSetOf(FMSOwner))
        R->SetProp(propDisableMultipleResults, Variant(Value));
}

void TMSDataSetOptions::SetDescribeParams(bool Value)
{
    if (FDescribeParams == Value)
        return;
    FDescribeParams = Value;
    if (TOLEDBCommand* C = CommandOf(FMSOwner))
        C->SetProp(propUseDescribeParams, Variant(Value));
}

bool TMSDataSetOptions::GetNonBlocking() const { return FMSOwner != nullptr && FMSOwner->GetNonBlocking(); }

void TMSDataSetOptions::SetNonBlocking(bool Value)
{
    if (FMSOwner != nullptr)
        FMSOwner->SetNonBlocking(Value);
}

bool TMSDataSetOptions::GetDMLRefresh() const { return FMSOwner != nullptr && FMSOwner->GetDMLRefresh(); }

void TMSDataSetOptions::SetDMLRefresh(bool Value)
{
    if (FMSOwner != nullptr)
        FMSOwner->SetDMLRefresh(Value);
}

void TMSDataSetOptions::AssignTo(TPersistent* Dest) const
{
    TDADataSetOptions::AssignTo(Dest);
    auto* D = dynamic_cast<TMSDataSetOptions*>(Dest);
    if (D == nullptr)
        return;
    // QueryIdentity, CheckRowVersion and NonBlocking belong to the dataset
    // that set them: they are not copied.
    D->SetLongStrings(GetLongStrings());
    D->SetUniqueRecords(FUniqueRecords);
    D->SetHideSystemUniqueFields(FHideSystemUniqueFields);
    D->SetAllFieldsEditable(GetAllFieldsEditable());
    D->SetCursorUpdate(FCursorUpdate);
    D->SetFullRefresh(GetFullRefresh());
    D->SetDMLRefresh(GetDMLRefresh());
    D->SetAutoRefresh(FAutoRefresh);
    D->SetAutoRefreshInterval(FAutoRefreshInterval);
    D->SetReflectChangeNotify(FReflectChangeNotify);
    D->SetDisableMultipleResults(FDisableMultipleResults);
    D->SetDescribeParams(FDescribeParams);
}

// ---------------------------------------------------------------------------
// TCustomMSDataSet: construction

TCustomMSDataSet::TCustomMSDataSet(TComponent* Owner) : TCustomDADataSet(Owner)
{
    // The base constructor made its own command and options (an override
    // cannot answer while the base is built): both are replaced here,
    // before anyone holds them.
    FreeCommand();
    SetCommand(CreateCommand());
    FOptions = CreateOptions();
    FFetchAll = true;
}

TCustomMSDataSet::~TCustomMSDataSet()
{
    StopAutoRefresh();
    // Unlinked while this object is still whole: the notification looks at
    // the dataset's connection when it lets the dataset go.
    if (TMSChangeNotification* N = std::exchange(FChangeNotification, nullptr)) {
        try {
            N->RemoveDataSet(this);
        } catch (...) {
        }
    }
    try {
        EndNotificationUses();
    } catch (...) {
    }
    CloseFileStreams();
}

TCustomDASQL* TCustomMSDataSet::CreateCommand() { return new TMSSQL(this); }

std::unique_ptr<TDADataSetOptions> TCustomMSDataSet::CreateOptions()
{
    return std::make_unique<TMSDataSetOptions>(this);
}

TCustomMSConnection* TCustomMSDataSet::GetConnection() const
{
    return dynamic_cast<TCustomMSConnection*>(TCustomDADataSet::GetConnection());
}

TMSParam* TCustomMSDataSet::ParamByName(const String& Name) const { return GetParams()->ParamByName(Name); }

TMSParam* TCustomMSDataSet::FindParam(const String& Name) const { return GetParams()->FindParam(Name); }

TMSUpdateSQL* TCustomMSDataSet::GetUpdateObject() const
{
    return dynamic_cast<TMSUpdateSQL*>(TCustomDADataSet::GetUpdateObject());
}

void TCustomMSDataSet::SetUpdateObject(TMSUpdateSQL* Value) { TCustomDADataSet::SetUpdateObject(Value); }

TMSSQL* TCustomMSDataSet::GetMSCommand() const { return static_cast<TMSSQL*>(GetCommand()); }

TOLEDBRecordSet* TCustomMSDataSet::GetOLEDBRecordSet() const { return dynamic_cast<TOLEDBRecordSet*>(FIRecordSet); }

TOLEDBCommand* TCustomMSDataSet::GetOLEDBCommand() const { return dynamic_cast<TOLEDBCommand*>(FICommand); }

// ---------------------------------------------------------------------------
// Settings

void TCustomMSDataSet::SetCursorType(TMSCursorType Value)
{
    if (FCursorType == Value)
        return;
    if (!CursorTypeAllowed(Value))
        throw Exception(SBaseTableCursor);
    CheckInactive();
    FCursorType = Value;
    if (TOLEDBRecordSet* R = GetOLEDBRecordSet())
        R->SetProp(propCursorType, Variant(static_cast<Integer>(Value)));
}

bool TCustomMSDataSet::CursorTypeAllowed(TMSCursorType Value) const { return Value != ctBaseTable; }

void TCustomMSDataSet::SetCommandTimeout(Integer Value)
{
    FCommandTimeout = Value;
    if (TOLEDBRecordSet* R = GetOLEDBRecordSet())
        R->SetProp(propCommandTimeout, Variant(Value));
}

void TCustomMSDataSet::SetNonBlocking(bool Value)
{
    if (FNonBlocking == Value)
        return;
    CheckInactive();
    FNonBlocking = Value;
    if (TOLEDBCommand* C = GetOLEDBCommand())
        C->SetProp(propNonBlocking, Variant(Value));
    if (TOLEDBRecordSet* R = GetOLEDBRecordSet())
        R->SetProp(propNonBlocking, Variant(Value));
}

void TCustomMSDataSet::SetBulkExecuting(bool Value)
{
    FBulkExecuting = Value;
    if (TOLEDBRecordSet* R = GetOLEDBRecordSet())
        R->SetProp(propBulkExecuting, Variant(Value));
}

bool TCustomMSDataSet::UsesServerCursor() const
{
    switch (FCursorType) {
    case ctStatic:
    case ctKeyset:
    case ctDynamic: return true;
    case ctBaseTable: return GetOptions()->GetCursorUpdate() && !FReadOnly;
    default: return false;
    }
}

void TCustomMSDataSet::SetReadOnly(bool Value)
{
    if (Value != FReadOnly && FCursorType != ctDefaultResultSet)
        CheckInactive();
    TCustomDADataSet::SetReadOnly(Value);
}

// ---------------------------------------------------------------------------
// The record set

void TCustomMSDataSet::CreateIRecordSet()
{
    TCustomDADataSet::CreateIRecordSet();
    if (FIRecordSet == nullptr) {
        // Without a connection there is still an OLE DB record set, so that
        // settings have their receiver.
        FIRecordSetClass = RecordSetClassOf<TOLEDBRecordSet>();
        SetIRecordSet(new TOLEDBRecordSet());
    }
}

void TCustomMSDataSet::SetIRecordSet(TData* Value)
{
    TCustomDADataSet::SetIRecordSet(Value);
    TOLEDBRecordSet* R = GetOLEDBRecordSet();
    TOLEDBCommand* C = GetOLEDBCommand();
    if (R == nullptr || C == nullptr)
        return;
    C->SetProp(propNotification, Variant(FChangeNotification != nullptr));
    const TMSDataSetOptions* O = GetOptions();
    if (O != nullptr) {
        R->SetProp(propUniqueRecords, Variant(O->GetUniqueRecords()));
        R->SetProp(propHideSystemUniqueFields, Variant(O->GetHideSystemUniqueFields()));
        R->SetProp(propCursorUpdate, Variant(O->GetCursorUpdate()));
        R->SetProp(propDisableMultipleResults, Variant(O->GetDisableMultipleResults()));
        C->SetProp(propUseDescribeParams, Variant(O->GetDescribeParams()));
    }
    C->SetProp(propNonBlocking, Variant(FNonBlocking));
    R->SetProp(propCursorType, Variant(static_cast<Integer>(FCursorType)));
    R->SetProp(propCommandTimeout, Variant(FCommandTimeout));
    R->SetCursorTypeChanged([this] { CursorTypeChanged(); });
    R->SetProp(propBulkExecuting, Variant(FBulkExecuting));
}

void TCustomMSDataSet::CursorTypeChanged()
{
    Variant Actual;
    if (TOLEDBRecordSet* R = GetOLEDBRecordSet(); R != nullptr && R->GetProp(propCursorType, Actual))
        FCursorType = static_cast<TMSCursorType>(Actual.AsInteger());
    throw EDAError(0, SCursorTypeChanged);
}

TDataSetServiceClass TCustomMSDataSet::GetDataSetServiceClass() const
{
    return [](TMemDataSet* DataSet) -> TDataSetService* { return new TMSDataSetService(DataSet); };
}

void TCustomMSDataSet::SetDataSetService(TDataSetService* Value)
{
    TCustomDADataSet::SetDataSetService(Value);
    if (Value == nullptr)
        return;
    Value->SetProp(propQueryIdentity, Variant(GetOptions()->GetQueryIdentity()));
    Value->SetProp(propCheckRowVersion, Variant(GetOptions()->GetCheckRowVersion()));
}

// ---------------------------------------------------------------------------
// Opening and closing

void TCustomMSDataSet::SetActive(bool Value)
{
    if (Value == GetActive())
        return;
    try {
        TCustomDADataSet::SetActive(Value);
        // A non-blocking fetch of every row waits for the opening to end.
        if (GetActive())
            if (TOLEDBRecordSet* R = GetOLEDBRecordSet())
                if (TOLEDBThreadWrapper* W = R->GetFetchExecutor())
                    W->Resume();
    } catch (const EDAError& E) {
        // The next open prepares again, with the cursor type the server
        // actually gave.
        if (E.GetMessage() == SCursorTypeChanged)
            UnPrepare();
        throw;
    }
}

void TCustomMSDataSet::OpenCursor(bool InfoQuery)
{
    TOLEDBRecordSet* R = GetOLEDBRecordSet();
    // A row set handed in (a schema row set) needs no statement.
    if ((R == nullptr || R->GetIRowset() == nullptr) && GetSQL()->GetText().find_first_not_of(u" \t\r\n") ==
                                                            String::npos)
        DatabaseError(SNoSQLStatement, this);
    FInOpenCursor = true;
    try {
        PrepareNotification();
        TCustomDADataSet::OpenCursor(InfoQuery);
    } catch (...) {
        FInOpenCursor = false;
        EndNotificationUses();
        throw;
    }
    FInOpenCursor = false;
}

void TCustomMSDataSet::CloseCursor()
{
    TCustomDADataSet::CloseCursor();
    CloseFileStreams();
    if (IsDestroying())
        return;
    std::exception_ptr Error;
    if (NotificationEnabled()) {
        try {
            FChangeNotification->ReleaseDataSet(this);
        } catch (...) {
            Error = std::current_exception();
        }
    }
    EndNotificationUses();
    if (Error)
        std::rethrow_exception(Error);
}

void TCustomMSDataSet::InternalOpen()
{
    if (GetCachedUpdates() && UsesServerCursor())
        DatabaseError(SCachedUpdatesServerCursor, this);
    TCustomDADataSet::InternalOpen();
    // Rows of a server cursor leave the window as it scrolls: the buffers
    // keep references to them.
    if (UsesServerCursor())
        FNeedAddRef = true;
}

void TCustomMSDataSet::DataReopen()
{
    if (UsesServerCursor())
        ClearBuffers();
    TCustomDADataSet::DataReopen();
}

TGetResult TCustomMSDataSet::GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck)
{
    const bool Dynamic =
        FCursorType == ctDynamic || (FCursorType == ctBaseTable && GetOptions()->GetCursorUpdate() && !FReadOnly);
    if (Dynamic && GetBufferCount() > 1)
        DatabaseError(SNoBookmarks, this);
    return TCustomDADataSet::GetRecord(Buffer, GetMode, DoCheck);
}

bool TCustomMSDataSet::Fetched() const
{
    if (UsesServerCursor())
        return false;
    return TCustomDADataSet::Fetched();
}

TFieldType TCustomMSDataSet::GetFieldTypeAndSize(TFieldDesc* FieldDesc, Integer& Size, Integer& Scale,
                                                 Integer& Precision)
{
    if (FieldDesc->GetSubDataType() == dtSubUDT) {
        Size = FieldDesc->GetLength();
        Scale = FieldDesc->GetScale();
        Precision = 0;
        return ftMSUDT;
    }
    return TCustomDADataSet::GetFieldTypeAndSize(FieldDesc, Size, Scale, Precision);
}

TFieldClass TCustomMSDataSet::GetFieldClassByDataType(TFieldType FieldType, Word DataType) const
{
    if (FieldType == ftMSXML)
        return [](TComponent* Owner) -> TField* { return new TMSXMLField(Owner); };
    if (FieldType == ftMSUDT)
        return [](TComponent* Owner) -> TField* { return new TMSUDTField(Owner); };
    return TCustomDADataSet::GetFieldClassByDataType(FieldType, DataType);
}

TSQLParserClass TCustomMSDataSet::GetParserClass() const { return SQLParserClassOf<TMSParser>(); }

// ---------------------------------------------------------------------------
// Executing, results, locks

void TCustomMSDataSet::InternalExecute()
{
    TCustomDADataSet::InternalExecute();
    // A statement that returned no cursor leaves nothing to fetch.
    if (TOLEDBCommand* C = GetOLEDBCommand(); C != nullptr && C->IUnknownIsNull())
        C->SetCursorState(csInactive);
}

void TCustomMSDataSet::BreakExec()
{
    if (FIRecordSet == nullptr)
        return;
    if (Executing())
        FICommand->BreakExec();
    FIRecordSet->BreakFetch();
}

void TCustomMSDataSet::CreateProcCall(const String& Name) { InternalCreateProcCall(Name, true, false); }

bool TCustomMSDataSet::OpenNext()
{
    CheckDataSetService();
    return GetDAService()->OpenNext();
}

bool TCustomMSDataSet::HasNextResultSet() const
{
    const TOLEDBCommand* C = GetOLEDBCommand();
    return FIRecordSet != nullptr && C != nullptr && (!C->IUnknownNextIsNull() || !C->IMultipleResultsIsNull());
}

void TCustomMSDataSet::Lock(TMSLockType LockType)
{
    CheckActive();
    TCustomDAConnection* C = UsedConnection();
    if (C == nullptr || !C->GetInTransaction())
        DatabaseError(SLockNeedsTransaction);
    CheckDataSetService();
    GetDataSetService()->SetProp(propLockObject, Variant(LockObjectRow));
    GetDataSetService()->SetProp(propLockType, Variant(static_cast<Integer>(LockType)));
    TCustomDADataSet::Lock();
}

void TCustomMSDataSet::LockTable(TMSLockType LockType)
{
    CheckActive();
    TCustomDAConnection* C = UsedConnection();
    if (C == nullptr || !C->GetInTransaction())
        DatabaseError(SLockNeedsTransaction);
    CheckDataSetService();
    GetDataSetService()->SetProp(propLockObject, Variant(LockObjectTable));
    GetDataSetService()->SetProp(propLockType, Variant(static_cast<Integer>(LockType)));
    // A table lock touches no row: the strict row count would refuse it.
    const bool Strict = GetOptions()->GetStrictUpdate();
    GetOptions()->SetStrictUpdate(false);
    try {
        GetUpdater()->PerformSQL(String(), TStatementTypes{stLock});
    } catch (...) {
        GetOptions()->SetStrictUpdate(Strict);
        throw;
    }
    GetOptions()->SetStrictUpdate(Strict);
}

// ---------------------------------------------------------------------------
// Automatic refresh

void TCustomMSDataSet::StartAutoRefresh()
{
    const Int64 Interval = static_cast<Int64>(GetOptions()->GetAutoRefreshInterval()) * 1000;
    if (Interval < 0 || Interval > std::numeric_limits<Cardinal>::max())
        throw ERangeError(u"Range check error");
    if (!FAutoRefreshTimer) {
        FAutoRefreshTimer = std::make_unique<TWin32Timer>(nullptr);
        FAutoRefreshTimer->SetOnTimer([this](TObject*) { AutoRefreshTick(); });
    }
    FAutoRefreshTimer->SetInterval(static_cast<Cardinal>(Interval));
    FAutoRefreshTimer->SetEnabled(true);
}

void TCustomMSDataSet::StopAutoRefresh()
{
    if (!FAutoRefreshTimer)
        return;
    FAutoRefreshTimer->SetEnabled(false);
    FAutoRefreshTimer.reset();
}

void TCustomMSDataSet::AutoRefreshTick()
{
    if (GetState() != dsBrowse)
        return;
    // A detail in the middle of an edit keeps its master where it is.
    std::vector<TDataSet*> Details;
    GetDetailDataSets(Details);
    for (TDataSet* D : Details)
        if (D->GetState() == dsEdit || D->GetState() == dsInsert || D->GetState() == dsSetKey)
            return;
    try {
        TOLEDBRecordSet* R = GetOLEDBRecordSet();
        if (R != nullptr && R->GetTimestampField() != nullptr)
            RefreshQuick(true);
        else
            Refresh();
    } catch (...) {
        GetOptions()->SetAutoRefresh(false);
        throw;
    }
    // The next tick comes a full interval after this refresh.
    if (FAutoRefreshTimer) {
        FAutoRefreshTimer->SetEnabled(false);
        FAutoRefreshTimer->SetEnabled(true);
    }
}

// ---------------------------------------------------------------------------
// Components

void TCustomMSDataSet::AssignTo(TPersistent* Dest) const
{
    TCustomDADataSet::AssignTo(Dest);
    auto* D = dynamic_cast<TCustomMSDataSet*>(Dest);
    if (D == nullptr)
        return;
    D->SetCursorType(FCursorType);
    D->GetParams()->Assign(GetParams());
}
