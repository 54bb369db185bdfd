// The SQL monitor component: class methods that find the current monitor,
// the texts each event produces, and the three sinks behind them (debug
// dialog hook, external SQL monitor over COM, DB monitor client).
//
// The external SQL monitor is a COM server of its own program; when its
// class is not registered (always so on this platform, unless a test
// registers a stand-in) creating it fails and that sink stays off.
#include "framework/DASQLMonitor.h"

#include "framework/CRConnectionPool.h"
#include "framework/DBAccessDataSet.h"

#include "store/MemUtils.h"

#include "rtl/DateUtils.h"
#include "rtl/Format.h"
#include "rtl/StrUtils.h"

#include <cassert>
#include <mutex>
#include <unordered_map>

TShowDebugProc ShowDebugProc;
TGetCallStackProc GetCallStackProc;

const TGUID CLSID_SQLMonitorClient = GuidFromText("CB9879E2-4395-11D0-9FFC-00A0248E4B9A");
const TGUID IID_SQLMonitorClient = GuidFromText("CB9879E1-4395-11D0-9FFC-00A0248E4B9A");

namespace {

// The external server may run in its own process.
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;

// Identities: a counter per live object. Addresses are 64 bits wide here,
// and the wire and the texts carry 32.
struct TIdentities {
    std::mutex Lock;
    std::unordered_map<const TObject*, Cardinal> Ids;
    Cardinal Next = 0;
};

TIdentities& Identities()
{
    static TIdentities* I = new TIdentities();  // used until the process ends
    return *I;
}

void ForgetObjectID(const TObject* Obj)
{
    TIdentities& I = Identities();
    std::lock_guard<std::mutex> Guard(I.Lock);
    I.Ids.erase(Obj);
}

String Hex8(Cardinal Value) { return IntToHex(Value, 8); }

bool IsStringType(TFieldType Type)
{
    return Type == ftString || Type == ftFixedChar || Type == ftWideString || Type == ftFixedWideChar;
}

TCustomDAConnection* ConnectionOf(TObject* Obj)
{
    if (auto* DS = dynamic_cast<TCustomDADataSet*>(Obj))
        return DS->GetConnection();
    if (auto* SQL = dynamic_cast<TCustomDASQL*>(Obj))
        return SQL->GetConnection();
    return nullptr;
}

// Trailing blanks and line breaks of a parameter text.
String TrimParams(const String& Text) { return TrimRight(Text); }

} // namespace

Cardinal GetObjectID(const TObject* Obj)
{
    if (Obj == nullptr)
        return 0;
    TIdentities& I = Identities();
    std::lock_guard<std::mutex> Guard(I.Lock);
    auto [It, Added] = I.Ids.try_emplace(Obj, 0);
    if (Added) {
        if (++I.Next == 0)  // 0 means "no object"
            ++I.Next;
        It->second = I.Next;
    }
    return It->second;
}

String GetObjectName(const TObject* Obj)
{
    if (Obj == nullptr)
        return String();
    if (auto* C = dynamic_cast<const TComponent*>(Obj); C != nullptr && !C->GetName().empty())
        return C->GetName();
    return Obj->ClassName() + u" ($" + Hex8(GetObjectID(Obj)) + u")";
}

// ---------------------------------------------------------------------------
// Class methods

TCustomDASQLMonitorClass* CustomDASQLMonitorClass()
{
    static TCustomDASQLMonitorClass* Base = new TCustomDASQLMonitorClass();
    return Base;
}

void TCustomDASQLMonitorClass::ShowDebug(TObject* Obj, const String& SQL, TDAParams* Params, const String& Caption)
{
    if (ShowDebugProc)
        ShowDebugProc(this, Obj, SQL, Caption, Params);
}

void TCustomDASQLMonitorClass::SQLPrepare(TObject* Obj, const String& SQL, TDAParams* Params, Cardinal& MessageID,
                                          bool BeforeEvent)
{
    const String Trimmed = TrimRight(SQL);
    if (TCustomDASQLMonitor* M = GetMonitorInstance())
        M->InternalSQLPrepare(Obj, Trimmed, Params, MessageID, BeforeEvent);
    else if (BeforeEvent)
        ShowDebug(Obj, Trimmed, Params, u"Prepare");
}

void TCustomDASQLMonitorClass::SQLUnprepare(TObject* Obj, const String& SQL, TDAParams* Params, Cardinal& MessageID,
                                            bool BeforeEvent)
{
    const String Trimmed = TrimRight(SQL);
    if (TCustomDASQLMonitor* M = GetMonitorInstance())
        M->InternalSQLUnprepare(Obj, Trimmed, Params, MessageID, BeforeEvent);
    else if (BeforeEvent)
        ShowDebug(Obj, Trimmed, Params, u"Unprepare");
}

void TCustomDASQLMonitorClass::SQLExecute(TObject* Obj, const String& SQL, TDAParams* Params, const String& Caption,
                                          Cardinal& MessageID, bool BeforeEvent)
{
    if (TCustomDASQLMonitor* M = GetMonitorInstance())
        M->InternalSQLExecute(Obj, SQL, Params, Caption, MessageID, BeforeEvent);
    else if (BeforeEvent)
        ShowDebug(Obj, SQL, Params, Caption.empty() ? String(u"Execute") : Caption);
}

void TCustomDASQLMonitorClass::DBConnect(TCustomDAConnection* Connection, Cardinal& MessageID, bool BeforeEvent)
{
    if (TCustomDASQLMonitor* M = GetMonitorInstance())
        M->InternalDBConnect(Connection, MessageID, BeforeEvent);
}

void TCustomDASQLMonitorClass::DBDisconnect(TCustomDAConnection* Connection, Cardinal& MessageID, bool BeforeEvent)
{
    if (TCustomDASQLMonitor* M = GetMonitorInstance())
        M->InternalDBDisconnect(Connection, MessageID, BeforeEvent);
}

void TCustomDASQLMonitorClass::TRStart(TObject* Obj, Cardinal& MessageID, bool BeforeEvent)
{
    if (TCustomDASQLMonitor* M = GetMonitorInstance())
        M->InternalTREvent(Obj, 4, MessageID, BeforeEvent);
}

void TCustomDASQLMonitorClass::TRCommit(TObject* Obj, Cardinal& MessageID, bool BeforeEvent)
{
    if (TCustomDASQLMonitor* M = GetMonitorInstance())
        M->InternalTREvent(Obj, 5, MessageID, BeforeEvent);
}

void TCustomDASQLMonitorClass::TRRollback(TObject* Obj, Cardinal& MessageID, bool BeforeEvent)
{
    if (TCustomDASQLMonitor* M = GetMonitorInstance())
        M->InternalTREvent(Obj, 6, MessageID, BeforeEvent);
}

void TCustomDASQLMonitorClass::TRCommitRetaining(TObject* Obj, Cardinal& MessageID, bool BeforeEvent)
{
    if (TCustomDASQLMonitor* M = GetMonitorInstance())
        M->InternalTRRetaining(Obj, true, MessageID, BeforeEvent);
}

void TCustomDASQLMonitorClass::TRRollbackRetaining(TObject* Obj, Cardinal& MessageID, bool BeforeEvent)
{
    if (TCustomDASQLMonitor* M = GetMonitorInstance())
        M->InternalTRRetaining(Obj, false, MessageID, BeforeEvent);
}

void TCustomDASQLMonitorClass::TRSavepoint(TObject* Obj, const String& Savepoint, Cardinal& MessageID,
                                           bool BeforeEvent)
{
    if (TCustomDASQLMonitor* M = GetMonitorInstance())
        M->InternalTRSavepoint(Obj, u"Savepoint ", Savepoint, MessageID, BeforeEvent);
}

void TCustomDASQLMonitorClass::TRRollbackToSavepoint(TObject* Obj, const String& Savepoint, Cardinal& MessageID,
                                                     bool BeforeEvent)
{
    if (TCustomDASQLMonitor* M = GetMonitorInstance())
        M->InternalTRSavepoint(Obj, u"Rollback to savepoint ", Savepoint, MessageID, BeforeEvent);
}

void TCustomDASQLMonitorClass::TRReleaseSavepoint(TObject* Obj, const String& Savepoint, Cardinal& MessageID,
                                                  bool BeforeEvent)
{
    if (TCustomDASQLMonitor* M = GetMonitorInstance())
        M->InternalTRSavepoint(Obj, u"Release savepoint ", Savepoint, MessageID, BeforeEvent);
}

void TCustomDASQLMonitorClass::DBError(Exception& E)
{
    if (TCustomDASQLMonitor* M = GetMonitorInstance())
        M->InternalDBError(E);
}

void TCustomDASQLMonitorClass::CustomMessage(TObject* Obj, const String& Msg)
{
    if (TCustomDASQLMonitor* M = GetMonitorInstance())
        M->InternalCustomMessage(Obj, Msg);
}

void TCustomDASQLMonitorClass::ObjectDestroyed(TObject* Obj)
{
    if (TCustomDASQLMonitor* M = GetMonitorInstance())
        M->InternalObjectDestroyed(Obj);
    // The identity may now be handed to a new object at the same address.
    ForgetObjectID(Obj);
}

void TCustomDASQLMonitorClass::PoolMessage(TObject* Obj, const String& Msg, bool WithCount, bool WithParams)
{
    if (TCustomDASQLMonitor* M = GetMonitorInstance())
        M->InternalPoolMessage(Obj, Msg, WithCount, WithParams);
}

// ---------------------------------------------------------------------------
// Parameter texts

String TCustomDASQLMonitorClass::GetParamDataType(TDAParam* Param) const
{
    const TFieldType Type = Param->GetDataType();
    // Types past the platform's table have no name here; a provider's class
    // names its own.
    if (Type < ftUnknown || Type > ftLastPlatformType)
        return String();
    String Result = FieldTypeName(Type);
    if (IsStringType(Type))
        Result += u"[" + IntToStr(static_cast<Integer>(Param->GetAsString().size())) + u"]";
    return Result;
}

String TCustomDASQLMonitorClass::GetParamParamType(TDAParam* Param) const
{
    switch (Param->GetParamType()) {
    case ptInput: return u"IN";
    case ptOutput: return u"OUT";
    case ptInputOutput: return u"IN/OUT";
    case ptResult: return u"RESULT";
    default: return String();
    }
}

String TCustomDASQLMonitorClass::GetParamValue(TDAParam* Param) const
{
    if (Param->GetIsNull())
        return u"<NULL>";
    switch (Param->GetDataType()) {
    case ftDate: return DateToStr(Param->GetAsDateTime());
    case ftDateTime: return DateTimeToStr(Param->GetAsDateTime());
    case ftBytes:
    case ftVarBytes: return u"<BLOB:" + IntToStr(static_cast<Integer>(Param->GetAsBytes().size())) + u">";
    case ftBlob:
    case ftMemo:
    case ftOraBlob:
    case ftOraClob:
    case ftWideMemo: {
        TBlob* Blob = Param->GetAsBlobRef();
        Int64 Size = Blob != nullptr ? static_cast<Int64>(Blob->GetSize()) : 0;
        return u"<BLOB:" + IntToStr(Size) + u">";
    }
    case ftCursor: return u"<CURSOR>";
    default: break;
    }
    if (IsStringType(Param->GetDataType()))
        return u"'" + Param->GetAsString() + u"'";  // not a literal: quotes stay single
    return Param->GetAsString();
}

String TCustomDASQLMonitorClass::GetParam(TDAParam* Param, TMsgSQLParam& SQLParam) const
{
    SQLParam.Name = Param->GetName();
    SQLParam.DataType = GetParamDataType(Param);
    SQLParam.ParamType = GetParamParamType(Param);
    SQLParam.Value = GetParamValue(Param);
    String Kinds = SQLParam.DataType;
    if (!SQLParam.ParamType.empty())
        Kinds += (Kinds.empty() ? u"" : u",") + SQLParam.ParamType;
    String Result = u":" + SQLParam.Name + u"(" + Kinds + u")";
    if (!SQLParam.Value.empty())
        Result += u"=" + SQLParam.Value;
    return Result;
}

String TCustomDASQLMonitorClass::GetParams(TDAParams* Params, TMsgSQLParams& SQLParams) const
{
    SQLParams.clear();
    String Result;
    if (Params == nullptr)
        return Result;
    SQLParams.resize(static_cast<std::size_t>(Params->GetCount()));
    for (Integer I = 0; I < Params->GetCount(); ++I)
        Result += GetParam(Params->GetItem(I), SQLParams[static_cast<std::size_t>(I)]) + u" \r\n";
    return Result;
}

String TCustomDASQLMonitorClass::GetParams(TDAParams* Params) const
{
    TMsgSQLParams Unused;
    return GetParams(Params, Unused);
}

// ---------------------------------------------------------------------------
// Objects

Integer TCustomDASQLMonitorClass::GetObjectType(TObject* Obj) const
{
    if (dynamic_cast<TCustomDAConnection*>(Obj) != nullptr)
        return 1;
    if (dynamic_cast<TDATransaction*>(Obj) != nullptr)
        return 2;
    if (dynamic_cast<TCustomDASQL*>(Obj) != nullptr)
        return 3;
    if (dynamic_cast<TCustomDADataSet*>(Obj) != nullptr)
        return 4;
    if (dynamic_cast<TCRConnectionPool*>(Obj) != nullptr || dynamic_cast<TCRConnectionPoolManager*>(Obj) != nullptr)
        return 5;
    return 0;
}

TObject* TCustomDASQLMonitorClass::GetObjectParent(TObject* Obj) const
{
    if (auto* T = dynamic_cast<TDATransaction*>(Obj))
        return T->GetConnectionCount() > 0 ? T->GetConnection(0) : nullptr;
    if (TCustomDAConnection* C = ConnectionOf(Obj))
        return C;
    if (auto* P = dynamic_cast<TCRConnectionPool*>(Obj))
        return P->GetManager();
    return nullptr;
}

// ---------------------------------------------------------------------------
// The component

TCustomDASQLMonitor::TCustomDASQLMonitor(TComponent* Owner, TCustomDASQLMonitorClass* MonitorClass)
    : TComponent(Owner),
      FMonitorClass(MonitorClass != nullptr ? MonitorClass : CustomDASQLMonitorClass()),
      FDBMonitorOptions(std::make_unique<TDBMonitorOptions>())
{
    FMonitorClass->RegisterMonitorInstance(this);
    if (CanActivateOnCreate())
        SetActive(true);
}

TCustomDASQLMonitor::~TCustomDASQLMonitor()
{
    try {
        SetActive(false);
    } catch (...) {
        // Closing the sinks must not stop the component from going.
    }
    FMonitorClass->UnRegisterMonitorInstance(this);
}

bool TCustomDASQLMonitor::CanActivateOnCreate() const
{
    return IsDesigning() || GetOwner() == nullptr || !GetOwner()->GetComponentState().Contains(csReading);
}

void TCustomDASQLMonitor::Loaded()
{
    TComponent::Loaded();
    ApplyStreamedActive();
}

void TCustomDASQLMonitor::SetActive(bool Value)
{
    FStreamedActive = Value;
    if (GetComponentState().Contains(csReading) || Value == FActive)
        return;
    FActive = Value;
    if (Has(moSQLMonitor)) {
        if (Value)
            RegisterSQLMonitor();
        else
            UnRegisterSQLMonitor();
    }
    if (Has(moDBMonitor)) {
        if (Value) {
            StartDBMonitor();
        } else if (FDBMonitor != nullptr) {
            FDBMonitor->Finish();
            FDBMonitor = nullptr;
        }
    }
}

void TCustomDASQLMonitor::SetOptions(TMonitorOptions Value)
{
    if (Value == FOptions)
        return;
    const TMonitorOptions Old = FOptions;
    auto Gains = [&](TMonitorOption O) { return (Value & MonitorOptionBit(O)) && !(Old & MonitorOptionBit(O)); };
    auto Loses = [&](TMonitorOption O) { return !(Value & MonitorOptionBit(O)) && (Old & MonitorOptionBit(O)); };
    if (FActive) {
        if (Gains(moSQLMonitor))
            RegisterSQLMonitor();
        else if (Loses(moSQLMonitor))
            UnRegisterSQLMonitor();
        if (Gains(moDBMonitor)) {
            StartDBMonitor();
        } else if (Loses(moDBMonitor) && FDBMonitor != nullptr) {
            FDBMonitor->Finish();
            FDBMonitor = nullptr;
        }
    }
    FOptions = Value;
}

void TCustomDASQLMonitor::StartDBMonitor()
{
    const Integer Reconnect = FDBMonitorOptions->GetReconnectTimeout();
    const Integer Send = FDBMonitorOptions->GetSendTimeout();
    if (Reconnect < 0 || Send < 0)
        throw ERangeError(u"Range check error");
    FDBMonitor = GetDBMonitor();
    FDBMonitor->SetCaption(FMonitorClass->GetCaption());
    FDBMonitor->SetHost(FDBMonitorOptions->GetHost());
    FDBMonitor->SetPort(FDBMonitorOptions->GetPort());
    FDBMonitor->SetReconnectTimeout(static_cast<Cardinal>(Reconnect));
    FDBMonitor->SetSendTimeout(static_cast<Cardinal>(Send));
    FDBMonitor->SetIsDesigning(IsDesigning());
    try {
        FDBMonitor->Startup();
    } catch (const EAbort&) {
    }
}

// ---- External SQL monitor

void TCustomDASQLMonitor::RegisterSQLMonitor()
{
    if (FRegistered || FMonitorClass->GetMonitorInstance() != this)
        return;
    try {
        // The COM core here needs no per-thread initialisation.
        ComPtr<IUnknown> Object;
        if (CoCreateInstance(CLSID_SQLMonitorClient, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                             IID_IUnknown, Object.PutVoid()) != S_OK ||
            !Object)
            return;
        ComPtr<ISQLMonitorClient> Client = Object.As<ISQLMonitorClient>();
        if (!Client)
            return;
        String Name = GetApplicationName();
        if (IsDesigning())
            Name += u": " + FMonitorClass->GetCaption();
        Client->RegisterClient(static_cast<Integer>(GetObjectID(this)), Name.c_str(), this, &SQLMonitorSignal);
        FSMClient = Client.Detach();
        FRegistered = true;
    } catch (...) {
        // The external monitor is optional: whatever it does, tracing goes on.
        FRegistered = false;
    }
}

void TCustomDASQLMonitor::UnRegisterSQLMonitor()
{
    if (FSMClient != nullptr) {
        static_cast<ISQLMonitorClient*>(FSMClient)->Release();
        FSMClient = nullptr;
    }
    FRegistered = false;
}

void TCustomDASQLMonitor::SendToSQLMonitor(const String& Text)
{
    if (FSMClient == nullptr)
        return;
    String Statement = Text;
    Statement.push_back(u'\0');
    // The length in bytes, terminator included, less one: the external
    // monitor's own convention.
    static_cast<ISQLMonitorClient*>(FSMClient)->AddStatement(Statement.c_str(),
                                                             static_cast<Integer>(Statement.size() * 2 - 1));
}

void TCustomDASQLMonitor::SQLMonitorSignal(TCustomDASQLMonitor* Instance, Integer Reserved, Word Flags)
{
    (void)Reserved;
    if (Instance != nullptr)
        Instance->SetTraceFlags(Flags);
}

// ---- DB monitor

void TCustomDASQLMonitor::SendDBMonitorEvent(bool BeforeEvent, Integer EventType, Cardinal& MessageID,
                                             const String& ErrorText, bool Failed, const TMsgSQLParams& Params,
                                             const String& SQL, TObject* Obj, const String& Description)
{
    if (FDBMonitor == nullptr)
        return;
    TMonitorEvent Event;
    Event.EventID = MessageID;
    Event.EventType = EventType;
    if (BeforeEvent && Obj != nullptr) {
        Event.ObjectID = static_cast<Integer>(GetObjectID(Obj));
        Event.ObjectName = GetObjectName(Obj);
        Event.ObjectType = FMonitorClass->GetObjectType(Obj);
        Event.ObjectTypeName = Obj->ClassName();
        if (EventType != 14) {
            if (TObject* Parent = FMonitorClass->GetObjectParent(Obj)) {
                Event.ParentID = static_cast<Integer>(GetObjectID(Parent));
                Event.ParentName = GetObjectName(Parent);
                Event.ParentType = FMonitorClass->GetObjectType(Parent);
                Event.ParentTypeName = Parent->ClassName();
            }
        }
    }
    Event.Description = Description;
    Event.SQL = SQL;
    Event.Params = Params;
    Event.Failed = Failed;
    Event.ErrorText = ErrorText;
    if (EventType == 10 && !BeforeEvent) {
        if (auto* S = dynamic_cast<TCustomDASQL*>(Obj))
            Event.RowsAffected = S->GetRowsAffected();
        else if (auto* D = dynamic_cast<TCustomDADataSet*>(Obj))
            Event.RowsAffected = D->GetRowsAffected();
    }
    if (GetCallStackProc)
        GetCallStackProc(Event.CallStack);
    try {
        if (BeforeEvent) {
            FDBMonitor->SendEventStart(Event);
            MessageID = Event.EventID;
        } else
            FDBMonitor->SendEventEnd(Event);
    } catch (const EAbort&) {
    }
}

void TCustomDASQLMonitor::SendDBMonitorPair(Integer EventType, TObject* Obj, const String& Description,
                                            const String& SQL)
{
    Cardinal LocalID = 0;
    SendDBMonitorEvent(true, EventType, LocalID, String(), false, {}, SQL, Obj, Description);
    SendDBMonitorEvent(false, EventType, LocalID, String(), false, {}, SQL, Obj, Description);
}

// ---- Events

bool TCustomDASQLMonitor::Traced(TDATraceFlag Flag)
{
    ApplyStreamedActive();
    return FActive && (GetTraceFlags() & TraceFlagBit(Flag)) != 0;
}

bool TCustomDASQLMonitor::DialogWanted(TObject* Obj) const
{
    if (!Has(moDialog))
        return false;
    if (!Has(moCustom) && !IsDesigning())
        return true;
    if (auto* D = dynamic_cast<TCustomDADataSet*>(Obj))
        return D->GetDebug();
    if (auto* S = dynamic_cast<TCustomDASQL*>(Obj))
        return S->GetDebug();
    return false;
}

void TCustomDASQLMonitor::DoOnSQL(TObject* Sender, const String& Text, TDATraceFlag Flag)
{
    if (OnSQL)
        OnSQL(Sender, Text, Flag);
}

String TCustomDASQLMonitor::GetObjectDescription(TObject* Obj) const
{
    if (!Has(moHandled))
        return String();
    auto* C = dynamic_cast<TComponent*>(Obj);
    String Result = u" [" + (C != nullptr ? C->GetName() : String()) + u"$" + Hex8(GetObjectID(Obj));
    if (TCustomDAConnection* Conn = ConnectionOf(Obj))
        Result += u"; " + Conn->GetName() + u"$" + Hex8(GetObjectID(Conn));
    return Result + u"] ";
}

void TCustomDASQLMonitor::InternalSQLEvent(const String& Kind, Integer EventType, TObject* Obj, const String& SQL,
                                           TDAParams* Params, const String& Caption, Cardinal& MessageID,
                                           bool BeforeEvent)
{
    const TDATraceFlag Flag = EventType == 10 ? tfQExecute : tfQPrepare;
    if (!Traced(Flag))
        return;
    const bool Unprepare = EventType == 9;
    if (BeforeEvent && DialogWanted(Obj))
        FMonitorClass->ShowDebug(Obj, SQL, Params, EventType == 10 && !Caption.empty() ? Caption : Kind);

    TMsgSQLParams SQLParams;
    const String P = TrimParams(FMonitorClass->GetParams(Params, SQLParams));
    const bool WithParams = !P.empty() && (GetTraceFlags() & TraceFlagBit(tfParams)) != 0;
    const String D = GetObjectDescription(Obj);

    if (Has(moSQLMonitor) && (BeforeEvent || Unprepare)) {
        String Head = u"SQL " + Kind;
        if (EventType == 10 && !Caption.empty())
            Head += u" [" + Caption + u"]";
        SendToSQLMonitor(Head + D + u": " + SQL);
        if (WithParams)
            SendToSQLMonitor(P);
    }
    if (Has(moDBMonitor))
        SendDBMonitorEvent(BeforeEvent, EventType, MessageID, String(), false, SQLParams, SQL, Obj,
                           u"SQL " + Kind + D + u": " + SQL + u"\r\n" + P);
    if (BeforeEvent) {
        String Text = EventType == 10 ? SQL : Kind + u": " + SQL;
        if (WithParams)
            Text += u"\r\n" + P;
        DoOnSQL(Obj, Text, Flag);
    }
}

void TCustomDASQLMonitor::InternalSQLPrepare(TObject* Obj, const String& SQL, TDAParams* Params, Cardinal& MessageID,
                                             bool BeforeEvent)
{
    InternalSQLEvent(u"Prepare", 8, Obj, SQL, Params, String(), MessageID, BeforeEvent);
}

void TCustomDASQLMonitor::InternalSQLUnprepare(TObject* Obj, const String& SQL, TDAParams* Params,
                                               Cardinal& MessageID, bool BeforeEvent)
{
    InternalSQLEvent(u"Unprepare", 9, Obj, SQL, Params, String(), MessageID, BeforeEvent);
}

void TCustomDASQLMonitor::InternalSQLExecute(TObject* Obj, const String& SQL, TDAParams* Params,
                                             const String& Caption, Cardinal& MessageID, bool BeforeEvent)
{
    InternalSQLEvent(u"Execute", 10, Obj, SQL, Params, Caption, MessageID, BeforeEvent);
}

void TCustomDASQLMonitor::InternalDBConnect(TCustomDAConnection* Connection, Cardinal& MessageID, bool BeforeEvent)
{
    if (!Traced(tfConnect))
        return;
    const String Text = u"Connect: " + Connection->GetUsername() + u"@" + Connection->GetServer() +
                        GetObjectDescription(Connection);
    if (Has(moSQLMonitor) && BeforeEvent)
        SendToSQLMonitor(Text);
    if (Has(moDBMonitor))
        SendDBMonitorEvent(BeforeEvent, 2, MessageID, String(), false, {},
                           Format(u"Username=%s\r\nServer=%s", {Connection->GetUsername(), Connection->GetServer()}),
                           Connection, Text);
    if (BeforeEvent)
        DoOnSQL(Connection, Text, tfConnect);
}

void TCustomDASQLMonitor::InternalDBDisconnect(TCustomDAConnection* Connection, Cardinal& MessageID,
                                               bool BeforeEvent)
{
    if (!Traced(tfConnect))
        return;
    const String Text = u"Disconnect: " + Connection->GetUsername() + u"@" + Connection->GetServer() +
                        GetObjectDescription(Connection);
    if (Has(moSQLMonitor) && BeforeEvent)
        SendToSQLMonitor(Text);
    if (Has(moDBMonitor))
        SendDBMonitorEvent(BeforeEvent, 3, MessageID, String(), false, {}, String(), Connection, Text);
    if (BeforeEvent)
        DoOnSQL(Connection, Text, tfConnect);
}

void TCustomDASQLMonitor::InternalTREvent(TObject* Obj, Integer Kind, Cardinal& MessageID, bool BeforeEvent)
{
    if (!Traced(tfTransact))
        return;
    String Text = Kind == 4 ? u"Start: " : Kind == 5 ? u"Commit: " : u"Rollback: ";
    if (auto* C = dynamic_cast<TCustomDAConnection*>(Obj))
        Text += C->GetUsername() + u"@" + C->GetServer();
    Text += GetObjectDescription(Obj);
    if (Has(moSQLMonitor) && BeforeEvent)
        SendToSQLMonitor(Text);
    if (Has(moDBMonitor))
        SendDBMonitorEvent(BeforeEvent, Kind, MessageID, String(), false, {}, String(), Obj, Text);
    if (BeforeEvent)
        DoOnSQL(Obj, Text, tfTransact);
}

void TCustomDASQLMonitor::InternalTRRetaining(TObject* Obj, bool Commit, Cardinal& MessageID, bool BeforeEvent)
{
    if (!Traced(tfTransact))
        return;
    const String Text = String(Commit ? u"CommitRetaining: " : u"RollbackRetaining: ") + GetObjectDescription(Obj);
    if (Has(moSQLMonitor) && BeforeEvent)
        SendToSQLMonitor(Text);
    if (Has(moDBMonitor))
        SendDBMonitorEvent(BeforeEvent, Commit ? 5 : 6, MessageID, String(), false, {}, String(), Obj, Text);
    if (BeforeEvent)
        DoOnSQL(Obj, Text, tfTransact);
}

void TCustomDASQLMonitor::InternalTRSavepoint(TObject* Obj, const String& Prefix, const String& Savepoint,
                                              Cardinal& MessageID, bool BeforeEvent)
{
    if (!Traced(tfTransact))
        return;
    const String Text = Prefix + Savepoint + u" " + GetObjectDescription(Obj);
    // Savepoint events are told before and after the operation.
    if (Has(moSQLMonitor))
        SendToSQLMonitor(Text);
    if (Has(moDBMonitor))
        SendDBMonitorEvent(BeforeEvent, 7, MessageID, String(), false, {}, String(), Obj, Text);
    DoOnSQL(Obj, Text, tfTransact);
}

void TCustomDASQLMonitor::InternalDBError(Exception& E)
{
    if (!Traced(tfError))
        return;
    const String Text = u"Error: " + E.GetMessage();
    if (Has(moSQLMonitor))
        SendToSQLMonitor(Text);
    if (Has(moDBMonitor)) {
        // Id 0: the client closes the event this thread started last.
        Cardinal NoID = 0;
        SendDBMonitorEvent(false, 16, NoID, E.GetMessage(), true, {}, String(), nullptr, Text);
    }
    DoOnSQL(nullptr, Text, tfError);
}

void TCustomDASQLMonitor::InternalCustomMessage(TObject* Obj, const String& Msg)
{
    if (!Traced(tfMisc))
        return;
    const String Text = Msg + GetObjectDescription(Obj);
    if (Has(moSQLMonitor))
        SendToSQLMonitor(Text);
    if (Has(moDBMonitor))
        SendDBMonitorPair(16, Obj, Text, String());
    DoOnSQL(Obj, Text, tfMisc);
}

void TCustomDASQLMonitor::InternalObjectDestroyed(TObject* Obj)
{
    if (!Traced(tfObjDestroy))
        return;
    const String Text = u"Object destroyed: " + GetObjectName(Obj);
    if (Has(moSQLMonitor))
        SendToSQLMonitor(Text);
    if (Has(moDBMonitor))
        SendDBMonitorPair(14, Obj, Text, String());
    DoOnSQL(Obj, Text, tfObjDestroy);
}

void TCustomDASQLMonitor::InternalPoolMessage(TObject* Obj, const String& Msg, bool WithCount, bool WithParams)
{
    if (!Traced(tfPool))
        return;
    auto* Pool = dynamic_cast<TCRConnectionPool*>(Obj);
    String Text = Msg;
    if (WithCount && Pool != nullptr) {
        auto* Local = dynamic_cast<TCRLocalConnectionPool*>(Pool);
        Integer Count = Local != nullptr ? Local->GetPooledConnectionsCount() : Pool->GetTotalConnectionsCount();
        Text += Format(u". Pool has %d connection(s)", {Count});
    }
    Text += GetObjectDescription(Obj);
    if (Has(moSQLMonitor))
        SendToSQLMonitor(Text);
    if (Has(moDBMonitor)) {
        String SQL;
        if (WithParams && Pool != nullptr && Pool->GetConnectionParameters() != nullptr)
            SQL = Pool->GetConnectionParameters()->AsString();
        SendDBMonitorPair(15, Obj, Text, SQL);
    }
    DoOnSQL(Obj, Text, tfPool);
}
