// Service Broker conversations over the SQL Server components. The broker
// runs its statements through one private query on its connection; a
// conversation keeps the connection in use from BEGIN DIALOG to its end.
// Names of services, queues and contracts come from the program and are
// always put into statements quoted (identifiers in brackets, texts as
// literals), so that no name can change a statement's meaning.
#include "sqlserver/MSServiceBroker.h"

#include "store/CRXml.h"

#include "rtl/CodePages.h"
#include "rtl/StrUtils.h"

#include <cassert>
#include <utility>

namespace {

const Char* const SServiceNotDefined = u"Service not defined";
const Char* const SOpenConversations = u"Cannot perform this operation with open conversations";
const Char* const SAsyncMode = u"Cannot perform this operation in AsyncNotification mode";

// The provider's code for an execution that was cancelled.
constexpr HRESULT BrokerCancelledCode = static_cast<HRESULT>(0x80040E4E);
// How long a stop waits for the listener's end before it breaks again.
constexpr Cardinal ListenerBreakRetryMs = 100;

std::function<void(const TThread&)>& BrokerListenerTurnHook()
{
    static std::function<void(const TThread&)> hook;
    return hook;
}

// What the listener tells the main thread: how many messages it appended.
class TListenFetched : public TObject {
public:
    explicit TListenFetched(Integer Count) : Count(Count) {}
    String ClassName() const override { return u"TListenFetched"; }
    Integer Count;
};

const Char* const EndDialogType = u"http://schemas.microsoft.com/SQL/ServiceBroker/EndDialog";
const Char* const ErrorType = u"http://schemas.microsoft.com/SQL/ServiceBroker/Error";

// The one suffix of a service's queue, for creating and dropping alike.
const Char* const QueueSuffix = u"_QUEUE";

// The 36 digits and hyphens of a GUID, upper case, without braces.
String GuidDigits(const TGUID& G)
{
    const String s = GUIDToString(G);
    return s.substr(1, s.size() - 2);
}

String HandleExprOf(const TGUID& G)
{
    return u"CONVERT(uniqueidentifier, '" + GuidDigits(G) + u"')";
}

TGUID GuidOf(const String& Text)
{
    TGUID g{};
    const String t = Trim(Text);
    if (t.empty())
        return g;
    if (!TryStringToGUID(t, g))
        TryStringToGUID(u"{" + t + u"}", g);
    return g;
}

// The conversation keeps the connection: a failure before it exists gives
// the use back.
struct TConnectionUse {
    TMSServiceBroker* Broker;
    bool Keep = false;
};

}  // namespace

void SetMSBrokerListenerTurnHook(std::function<void(const TThread& Listener)> Hook)
{
    BrokerListenerTurnHook() = std::move(Hook);
}

String MSBrokerQuoteName(const String& Name)
{
    return u"[" + StringReplace(Name, u"]", u"]]", rfReplaceAll) + u"]";
}

// ---------------------------------------------------------------------------
// TMSMessage

String TMSMessage::GetAsString() const
{
    String s(FBody.size() / 2, u'\0');
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<Char>(FBody[2 * i] | (FBody[2 * i + 1] << 8));
    return s;
}

String TMSMessage::GetAsAnsiString() const
{
    return AnsiToString(std::string_view(reinterpret_cast<const char*>(FBody.data()), FBody.size()));
}

TStrings* TMSMessage::GetParams()
{
    ParseXMLFields();
    return FParams.get();
}

TStrings* TMSMessage::GetParamValues()
{
    ParseXMLFields();
    return FParamValues.get();
}

void TMSMessage::ParseXMLFields()
{
    if (FParams)
        return;
    FParams = std::make_unique<TStringList>();
    FParamValues = std::make_unique<TStringList>();
    if (FValidation == mvXML)
        MSBrokerMessageFields(GetAsString(), FParams.get(), FParamValues.get());
}

void MSBrokerMessageFields(const String& Xml, TStrings* Names, TStrings* Values)
{
    assert(Names->GetCount() == Values->GetCount());
    XmlTextReader reader(Xml);
    bool afterStart = false;
    try {
        while (reader.Read()) {
            switch (reader.GetNodeType()) {
            case ntElement:
                Names->Add(reader.GetName());
                Values->Add(String());
                for (Integer i = 0; i < reader.GetAttributeCount(); ++i) {
                    reader.MoveToAttribute(i);
                    Names->Add(reader.GetName());
                    Values->Add(reader.GetValue());
                }
                afterStart = true;
                continue;
            case ntText:
                if (afterStart && Values->GetCount() > 0)
                    Values->Put(Values->GetCount() - 1, reader.GetValue());
                break;
            default: break;
            }
            afterStart = false;
        }
    } catch (const XmlException&) {
        // A message the server sent cannot be refused: what was read stays.
    }
}

// ---------------------------------------------------------------------------
// TMSConversation

TMSConversation::TMSConversation(TMSServiceBroker* Broker, const TGUID& Handle, const String& FarService,
                                 bool IsInitiator)
    : FHandle(Handle), FFarService(FarService), FIsInitiator(IsInitiator), FServiceBroker(Broker)
{
}

String TMSConversation::HandleExpr() const
{
    return HandleExprOf(FHandle);
}

void TMSConversation::ReadGroupAndContract()
{
    TMSQuery* q = FServiceBroker->Query();
    q->SetSQLText(u"SELECT e.conversation_group_id, e.service_contract_id, c.name FROM sys.conversation_endpoints e, "
                  u"sys.service_contracts c WHERE (e.conversation_handle = " +
                  HandleExpr() + u") AND (e.service_contract_id = c.service_contract_id)");
    q->Open();
    if (!q->GetEof()) {
        FGroupId = GuidOf(q->GetFields()[0]->GetAsString());
        FContractName = q->GetFields()[2]->GetAsString();
    }
    q->Close();
}

TGUID TMSConversation::GetGroupId()
{
    if (FGroupId == GUID_NULL)
        ReadGroupAndContract();
    return FGroupId;
}

String TMSConversation::GetContractName()
{
    if (FGroupId == GUID_NULL)
        ReadGroupAndContract();
    return FContractName;
}

void TMSConversation::SetGroupId(const TGUID& Value)
{
    TMSQuery* q = FServiceBroker->Query();
    q->SetSQLText(u"MOVE CONVERSATION " + HandleExpr() + u"\r\nTO " + HandleExprOf(Value));
    q->Execute();
    FGroupId = Value;
}

String TMSConversation::GetFarService()
{
    if (FFarService.empty()) {
        TMSQuery* q = FServiceBroker->Query();
        q->SetSQLText(u"SELECT far_service FROM sys.conversation_endpoints WHERE conversation_handle = " +
                      HandleExpr());
        q->Open();
        if (!q->GetEof())
            FFarService = q->GetFields()[0]->GetAsString();
        q->Close();
    }
    return FFarService;
}

void TMSConversation::Send(const String& MessageBody, const String& MessageType)
{
    TBytes body(MessageBody.size() * 2);
    for (std::size_t i = 0; i < MessageBody.size(); ++i) {
        body[2 * i] = static_cast<Byte>(MessageBody[i] & 0xFF);
        body[2 * i + 1] = static_cast<Byte>(MessageBody[i] >> 8);
    }
    DoSend(&body, MessageType);
}

void TMSConversation::Send(const AnsiString& MessageBody, const String& MessageType)
{
    const TBytes body(MessageBody.begin(), MessageBody.end());
    DoSend(&body, MessageType);
}

void TMSConversation::Send(const TBytes& MessageBody, const String& MessageType)
{
    DoSend(&MessageBody, MessageType);
}

void TMSConversation::SendEmpty(const String& MessageType)
{
    DoSend(nullptr, MessageType);
}

void TMSConversation::DoSend(const TBytes* Body, const String& MessageType)
{
    TMSQuery* q = FServiceBroker->Query();
    String sql = u"SEND ON CONVERSATION " + HandleExpr() + u"\r\n";
    if (!MessageType.empty())
        sql += u"MESSAGE TYPE :MessageType\r\r\n";
    if (Body != nullptr)
        sql += u"(:MessageBody);\r\n";
    q->SetSQLText(sql);
    if (!MessageType.empty()) {
        TMSParam* p = q->ParamByName(u"MessageType");
        p->SetDataType(ftWideString);
        p->SetParamType(ptInput);
        p->SetAsWideString(MessageType);
    }
    if (Body != nullptr) {
        TMSParam* p = q->ParamByName(u"MessageBody");
        p->SetDataType(ftVarBytes);
        p->SetParamType(ptInput);
        p->SetAsBytes(*Body);
    }
    q->Execute();
}

void TMSConversation::EndConversation(bool Cleanup)
{
    EndConversationWithError(String(), 0, Cleanup);
}

void TMSConversation::EndConversationWithError(const String& ErrorMessage, Integer ErrorCode, bool Cleanup)
{
    TMSServiceBroker* broker = FServiceBroker;
    if (broker->OnEndConversation)
        broker->OnEndConversation(broker, this, ErrorMessage, ErrorCode);
    // From here on this object belongs to the local owner and goes with it,
    // whatever the server answers.
    std::unique_ptr<TMSConversation> self = broker->TakeConversation(this);
    struct TRelease {
        TMSServiceBroker* Broker;
        ~TRelease()
        {
            try {
                Broker->Disconnect();
            } catch (...) {
            }
        }
    } release{broker};
    const bool withError = !ErrorMessage.empty() && ErrorCode != 0;
    TMSQuery* q = broker->Query();
    q->SetSQLText(u"END CONVERSATION :Handle " +
                  String(withError ? u" WITH ERROR = :ErrorCode DESCRIPTION = :ErrorMessage" : u"") +
                  String(Cleanup ? u" WITH CLEANUP" : u""));
    TMSParam* h = q->ParamByName(u"Handle");
    h->SetDataType(ftGuid);
    h->SetParamType(ptInput);
    h->SetAsString(GUIDToString(FHandle));
    if (withError) {
        TMSParam* c = q->ParamByName(u"ErrorCode");
        c->SetDataType(ftInteger);
        c->SetParamType(ptInput);
        c->SetAsInteger(ErrorCode);
        TMSParam* m = q->ParamByName(u"ErrorMessage");
        m->SetDataType(ftWideString);
        m->SetParamType(ptInput);
        m->SetAsWideString(ErrorMessage);
    }
    q->Execute();
}

void TMSConversation::BeginTimer(Integer Timeout)
{
    TMSQuery* q = FServiceBroker->Query();
    q->SetSQLText(u"BEGIN CONVERSATION TIMER (" + HandleExpr() + u") TIMEOUT = " + IntToStr(Timeout));
    q->Execute();
}

String TMSConversation::GetTransmissionStatus()
{
    TMSQuery* q = FServiceBroker->Query();
    q->SetSQLText(u"SELECT GET_TRANSMISSION_STATUS(" + HandleExpr() + u")");
    q->Open();
    const String status = q->GetEof() ? String() : q->GetFields()[0]->GetAsString();
    q->Close();
    return status;
}

// ---------------------------------------------------------------------------
// The listener

// Waits on the service's queue with a connection of its own, so that its
// RECEIVE never blocks the broker's connection, and reports each batch.
class TMSListenThread : public TCRThread {
public:
    using TCRThread::TCRThread;
    String ClassName() const override { return u"TMSListenThread"; }

    TMSServiceBroker* Broker = nullptr;
    std::unique_ptr<TMSConnection> Connection;
    std::unique_ptr<TMSQuery> Query;
    String SQL;

protected:
    void InternalExecute() override
    {
        Connection->Connect();
        while (!GetTerminated()) {
            if (BrokerListenerTurnHook())
                BrokerListenerTurnHook()(*this);
            const Integer count = Broker->FetchMessages(Query.get(), SQL, false);
            PostEvent(std::make_unique<TListenFetched>(count));
        }
    }
};

// ---------------------------------------------------------------------------
// TMSServiceBroker

TMSServiceBroker::TMSServiceBroker(TComponent* Owner) : TComponent(Owner)
{
    FQuery = std::make_unique<TMSQuery>(nullptr);
    FQuery->SetReadOnly(true);
    FQuery->GetOptions()->SetUniqueRecords(false);
}

TMSServiceBroker::~TMSServiceBroker()
{
    try {
        StopNotification();
    } catch (...) {
    }
    FreeConversations();
    if (FConnection != nullptr) {
        FConnection->UnRegisterClient(this);
        FConnection->RemoveFreeNotification(this);
    }
    FQuery.reset();
}

void TMSServiceBroker::AssignTo(TPersistent* Dest) const
{
    auto* D = dynamic_cast<TMSServiceBroker*>(Dest);
    if (D == nullptr) {
        TComponent::AssignTo(Dest);
        return;
    }
    D->SetConnection(FConnection);
    D->SetService(FService);
    D->SetOnMessage(FOnMessage);
}

TMSQuery* TMSServiceBroker::Query()
{
    FQuery->Close();
    FQuery->SetConnection(FConnection);
    return FQuery.get();
}

void TMSServiceBroker::Notification(TComponent* AComponent, TOperation Operation)
{
    TComponent::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent == FConnection) {
        try {
            StopNotification();
        } catch (...) {
        }
        FreeConversations();
        FConnection = nullptr;
        FQuery->SetConnection(nullptr);
    }
}

void TMSServiceBroker::SetConnection(TMSConnection* Value)
{
    if (Value == FConnection)
        return;
    StopNotification();
    FreeConversations();
    if (FConnection != nullptr) {
        FConnection->UnRegisterClient(this);
        FConnection->RemoveFreeNotification(this);
    }
    FConnection = Value;
    FQuery->SetConnection(Value);
    if (FConnection != nullptr) {
        FConnection->FreeNotification(this);
        FConnection->RegisterClient(this, [this](TObject*, bool Connecting) { ConnectChange(Connecting); });
    }
}

void TMSServiceBroker::ConnectChange(bool Connecting)
{
    // The server ended every conversation's session: the objects go.
    if (!Connecting) {
        StopNotification();
        FreeConversations();
    }
}

void TMSServiceBroker::SetService(const String& Value)
{
    if (Value == FService)
        return;
    StopNotification();
    if (!FConversations.empty()) {
        if (IsDesigning() || GetComponentState().Contains(csUpdating))
            FreeConversations();
        else
            DatabaseError(SOpenConversations, this);
    }
    FService = Value;
    FQueue.clear();
    FReceiveSQL.clear();
}

void TMSServiceBroker::SetFetchRows(Integer Value)
{
    FFetchRows = Value;
    FReceiveSQL.clear();
}

void TMSServiceBroker::SetWaitTimeout(Integer Value)
{
    FWaitTimeout = Value;
    FReceiveSQL.clear();
}

void TMSServiceBroker::Connect()
{
    if (FConnection == nullptr)
        DatabaseError(SConnectionNotDefined, this);
    FConnection->InternalConnect();
}

void TMSServiceBroker::Disconnect()
{
    if (FConnection != nullptr)
        FConnection->InternalDisconnect();
}

TMSConversation* TMSServiceBroker::GetConversation(Integer Index) const
{
    if (Index < 0 || Index >= GetConversationCount())
        throw EListError(Format(u"List index out of bounds (%d)", {Index}));
    return FConversations[static_cast<std::size_t>(Index)].get();
}

TMSConversation* TMSServiceBroker::AddConversation(const TGUID& Handle, const String& FarService, bool IsInitiator)
{
    FConversations.push_back(std::make_unique<TMSConversation>(this, Handle, FarService, IsInitiator));
    TMSConversation* c = FConversations.back().get();
    if (OnBeginConversation)
        OnBeginConversation(this, c);
    return c;
}

TMSConversation* TMSServiceBroker::FindConversation(const TGUID& Handle) const
{
    for (const auto& c : FConversations)
        if (c->GetHandle() == Handle)
            return c.get();
    return nullptr;
}

std::unique_ptr<TMSConversation> TMSServiceBroker::TakeConversation(TMSConversation* Conversation)
{
    for (auto it = FConversations.begin(); it != FConversations.end(); ++it)
        if (it->get() == Conversation) {
            std::unique_ptr<TMSConversation> c = std::move(*it);
            FConversations.erase(it);
            // Messages still listed lose their conversation with it.
            std::lock_guard<std::mutex> lock(FMessagesLock);
            for (auto& m : FMessages)
                if (m->FConversation == Conversation)
                    m->FConversation = nullptr;
            return c;
        }
    assert(false && "a conversation belongs to its broker");
    return nullptr;
}

void TMSServiceBroker::FreeConversations()
{
    while (!FConversations.empty())
        TakeConversation(FConversations.back().get());
}

TMSConversation* TMSServiceBroker::BeginDialog(const String& TargetService, const String& TargetDatabase,
                                               bool UseEncryption, TMSConversation* RelatedConversation,
                                               Integer LifeTime, const String& Contract)
{
    return BeginDialogWith(TargetService, TargetDatabase, UseEncryption, RelatedConversation, nullptr, LifeTime,
                           Contract);
}

TMSConversation* TMSServiceBroker::BeginDialog(const String& TargetService, const String& TargetDatabase,
                                               bool UseEncryption, const TGUID& GroupId, Integer LifeTime,
                                               const String& Contract)
{
    return BeginDialogWith(TargetService, TargetDatabase, UseEncryption, nullptr, &GroupId, LifeTime, Contract);
}

TMSConversation* TMSServiceBroker::BeginDialogWith(const String& TargetService, const String& TargetDatabase,
                                                   bool UseEncryption, TMSConversation* RelatedConversation,
                                                   const TGUID* GroupId, Integer LifeTime, const String& Contract)
{
    if (FService.empty())
        DatabaseError(SServiceNotDefined, this);
    Connect();
    try {
        String brokerInstance;
        if (!TargetDatabase.empty()) {
            const Variant id = FConnection->ExecSQL(
                u"SELECT :Result = service_broker_guid FROM sys.databases WHERE name = :database",
                {Variant(TargetDatabase)});
            brokerInstance = id.IsNull() || id.IsEmpty() ? String() : id.AsString();
        }
        TMSQuery* q = Query();
        String sql = u"BEGIN DIALOG :ch FROM SERVICE :fs TO SERVICE :ts";
        if (!TargetDatabase.empty())
            sql += u", :bi";
        if (!Contract.empty())
            sql += u"\r\n ON CONTRACT :cn";
        sql += UseEncryption ? u"\r\n WITH ENCRYPTION = ON " : u"\r\n WITH ENCRYPTION = OFF ";
        if (RelatedConversation != nullptr)
            sql += u"\r\n, RELATED_CONVERSATION = :rch ";
        else if (GroupId != nullptr && *GroupId != GUID_NULL)
            sql += u"\r\n, RELATED_CONVERSATION_GROUP = :rcg ";
        if (LifeTime != 0)
            sql += u"\r\n, LIFETIME = " + IntToStr(LifeTime) + u" ";
        q->SetSQLText(sql);
        auto param = [q](const Char* Name, TFieldType Type, TParamType Kind) {
            TMSParam* p = q->ParamByName(Name);
            p->SetDataType(Type);
            p->SetParamType(Kind);
            return p;
        };
        param(u"ch", ftGuid, ptOutput);
        param(u"fs", ftWideString, ptInput)->SetAsWideString(FService);
        param(u"ts", ftWideString, ptInput)->SetAsWideString(TargetService);
        if (!TargetDatabase.empty())
            param(u"bi", ftWideString, ptInput)->SetAsWideString(brokerInstance);
        if (!Contract.empty())
            param(u"cn", ftWideString, ptInput)->SetAsWideString(Contract);
        if (RelatedConversation != nullptr)
            param(u"rch", ftGuid, ptInput)->SetAsString(GUIDToString(RelatedConversation->GetHandle()));
        else if (GroupId != nullptr && *GroupId != GUID_NULL)
            param(u"rcg", ftGuid, ptInput)->SetAsString(GUIDToString(*GroupId));
        q->Execute();
        const TGUID handle = GuidOf(q->ParamByName(u"ch")->GetAsString());
        return AddConversation(handle, TargetService, true);
    } catch (...) {
        Disconnect();
        throw;
    }
}

String TMSServiceBroker::GetQueue()
{
    if (FQueue.empty()) {
        Connect();
        struct TEnd {
            TMSServiceBroker* B;
            ~TEnd() { B->Disconnect(); }
        } end{this};
        LookUpQueue(Query());
    }
    return FQueue;
}

void TMSServiceBroker::LookUpQueue(TMSQuery* Q)
{
    Q->SetSQLText(u"SELECT q.name FROM sys.service_queues q, sys.services s WHERE (s.service_queue_id = "
                  u"q.object_id) AND (s.name = " +
                  TSQLInfo::ToStringConst(FService) + u")");
    Q->Open();
    if (!Q->GetEof())
        FQueue = Q->GetFields()[0]->GetAsString();
    Q->Close();
}

String TMSServiceBroker::ReceiveSQL(const String& Queue, const TMSConversation* Conversation, Integer WaitTimeout,
                                   Integer FetchRows)
{
    String sql = FetchRows != 0 ? u"RECEIVE TOP(" + IntToStr(FetchRows) + u") " : String(u"RECEIVE ");
    sql += u"message_body, status, queuing_order, conversation_group_id, conversation_handle, "
           u"message_sequence_number, service_contract_name, service_contract_id, message_type_name, "
           u"message_type_id, validation FROM " +
           MSBrokerQuoteName(Queue);
    if (Conversation != nullptr)
        sql += u" WHERE conversation_handle = " + Conversation->HandleExpr();
    if (WaitTimeout != -1)
        sql = u"WAITFOR (" + sql + u"), TIMEOUT " + IntToStr(WaitTimeout);
    return sql;
}

Integer TMSServiceBroker::FetchMessages(TMSQuery* Q, const String& SQL, bool UseBrokerConnection)
{
    if (UseBrokerConnection)
        Connect();
    struct TEnd {
        TMSServiceBroker* B;
        bool Use;
        ~TEnd()
        {
            if (Use)
                B->Disconnect();
        }
    } end{this, UseBrokerConnection};
    Q->Close();
    Q->SetSQLText(SQL);
    Q->Open();
    Integer count = 0;
    {
        std::lock_guard<std::mutex> lock(FMessagesLock);
        auto field = [Q](const Char* Name) { return Q->FieldByName(Name); };
        for (; !Q->GetEof(); Q->Next(), ++count) {
            auto m = std::make_unique<TMSMessage>();
            m->FQueuingOrder = field(u"queuing_order")->GetAsLargeInt();
            m->FConversationGroupId = GuidOf(field(u"conversation_group_id")->GetAsString());
            m->FConversationHandle = GuidOf(field(u"conversation_handle")->GetAsString());
            m->FMessageSequenceNumber = field(u"message_sequence_number")->GetAsLargeInt();
            m->FServiceContractName = field(u"service_contract_name")->GetAsString();
            m->FMessageType = field(u"message_type_name")->GetAsString();
            m->FMessageTypeId = field(u"message_type_id")->GetAsInteger();
            const String v = UpperCase(field(u"validation")->GetAsString());
            m->FValidation = v.empty() ? mvNone : v[0] == u'E' ? mvEmpty : v[0] == u'X' ? mvXML : mvNone;
            TField* body = field(u"message_body");
            m->FIsEmpty = body->IsNull();
            if (!m->FIsEmpty)
                m->FBody = body->GetAsBytes();
            FMessages.push_back(std::move(m));
        }
    }
    Q->Close();
    return count;
}

bool TMSServiceBroker::Receive(TMSConversation* Conversation)
{
    if (Conversation != nullptr && FAsyncNotification)
        throw Exception(SAsyncMode);
    std::unique_lock<std::mutex> lock(FMessagesLock);
    if (!FMessages.empty() && FLastReceived) {
        std::unique_ptr<TMSMessage> done = std::move(FMessages.front());
        FMessages.pop_front();
        const bool ends = done->FMessageType == EndDialogType || done->FMessageType == ErrorType;
        if (ends && done->FConversation != nullptr) {
            lock.unlock();
            TakeConversation(done->FConversation);
            lock.lock();
        }
    }
    if (FMessages.empty() && !FAsyncNotification) {
        if (FReceiveSQL.empty() || Conversation != nullptr) {
            lock.unlock();
            const String queue = GetQueue();
            lock.lock();
            FReceiveSQL = ReceiveSQL(queue, Conversation, FWaitTimeout, FFetchRows);
        }
        const String sql = FReceiveSQL;
        // The conversation asked for is not the one of the next call.
        if (Conversation != nullptr)
            FReceiveSQL.clear();
        lock.unlock();
        FetchMessages(FQuery.get(), sql);
        lock.lock();
    }
    FLastReceived = !FMessages.empty();
    if (!FLastReceived)
        return false;
    TMSMessage* m = FMessages.front().get();
    lock.unlock();
    TMSConversation* c = FindConversation(m->FConversationHandle);
    if (c == nullptr)
        c = AddConversation(m->FConversationHandle, String(), false);
    m->FConversation = c;
    c->FGroupId = m->FConversationGroupId;
    c->FContractName = m->FServiceContractName;
    if (OnEndConversation) {
        if (m->FMessageType == EndDialogType)
            OnEndConversation(this, c, String(), 0);
        else if (m->FMessageType == ErrorType) {
            TStrings* names = m->GetParams();
            TStrings* values = m->GetParamValues();
            String text;
            Integer code = 0;
            for (Integer i = 0; i < names->GetCount(); ++i) {
                if (names->Get(i) == u"Description")
                    text = values->Get(i);
                else if (names->Get(i) == u"Code")
                    code = StrToIntDef(Trim(values->Get(i)), 0);
            }
            OnEndConversation(this, c, text, code);
        }
    }
    return true;
}

TMSMessage* TMSServiceBroker::GetCurrentMessage()
{
    std::lock_guard<std::mutex> lock(FMessagesLock);
    return FMessages.empty() ? nullptr : FMessages.front().get();
}

void TMSServiceBroker::GetNames(const String& SQL, TStrings* List)
{
    Connect();
    struct TEnd {
        TMSServiceBroker* B;
        ~TEnd() { B->Disconnect(); }
    } end{this};
    List->Clear();
    auto* oledb = dynamic_cast<TOLEDBConnection*>(FConnection->GetIConnection());
    if (oledb == nullptr || oledb->GetDBMSPrimaryVer() <= 8)
        return;
    TMSQuery q(nullptr);
    q.SetConnection(FConnection);
    q.SetSQLText(SQL);
    q.Open();
    for (; !q.GetEof(); q.Next())
        List->Add(q.GetFields()[0]->GetAsString());
    if (auto* sl = dynamic_cast<TStringList*>(List))
        sl->Sort();
}

void TMSServiceBroker::GetQueueNames(TStrings* List)
{
    GetNames(u"SELECT name FROM sys.service_queues", List);
}

void TMSServiceBroker::GetServiceNames(TStrings* List)
{
    GetNames(u"SELECT name FROM sys.services", List);
}

void TMSServiceBroker::GetContractNames(TStrings* List)
{
    GetNames(u"SELECT name FROM sys.service_contracts", List);
}

void TMSServiceBroker::GetMessageTypeNames(TStrings* List)
{
    GetNames(u"SELECT name FROM sys.service_message_types", List);
}

void TMSServiceBroker::CreateServerObjects(const String& Contract)
{
    if (FConnection == nullptr)
        DatabaseError(SConnectionNotDefined, this);
    const String queue = FService + QueueSuffix;
    FConnection->ExecSQL(u"IF NOT EXISTS (SELECT * FROM sys.service_queues WHERE name = " +
                         TSQLInfo::ToStringConst(queue) + u") CREATE QUEUE " + MSBrokerQuoteName(queue) + u"\r\n" +
                         u"IF NOT EXISTS (SELECT * FROM sys.services WHERE name = " +
                         TSQLInfo::ToStringConst(FService) + u") CREATE SERVICE " + MSBrokerQuoteName(FService) +
                         u" ON QUEUE " + MSBrokerQuoteName(queue) + u"(" + MSBrokerQuoteName(Contract) + u")");
}

void TMSServiceBroker::DropServerObjects()
{
    Connect();
    struct TEnd {
        TMSServiceBroker* B;
        ~TEnd() { B->Disconnect(); }
    } end{this};
    StopNotification();
    const String queue = FService + QueueSuffix;
    FConnection->ExecSQL(u"IF EXISTS (SELECT * FROM sys.services WHERE name = " + TSQLInfo::ToStringConst(FService) +
                         u") DROP SERVICE " + MSBrokerQuoteName(FService) + u"\r\n" +
                         u"IF EXISTS (SELECT * FROM sys.service_queues WHERE name = " +
                         TSQLInfo::ToStringConst(queue) + u") DROP QUEUE " + MSBrokerQuoteName(queue));
}

// ---- Asynchronous notification

void TMSServiceBroker::SetOnMessage(TMSMessageEvent Value)
{
    if (FAsyncNotification) {
        if (IsDesigning() || GetComponentState().Contains(csUpdating))
            StopNotification();
        else
            throw Exception(SAsyncMode);
    }
    FOnMessage = std::move(Value);
}

void TMSServiceBroker::SetAsyncNotification(bool Value)
{
    // While the stored form is read the connection and service may not be
    // set yet.
    if (GetComponentState().Contains(csReading)) {
        if (Value)
            FStreamedAsyncNotification = true;
        return;
    }
    if (Value)
        StartNotification();
    else
        StopNotification();
}

void TMSServiceBroker::Loaded()
{
    TComponent::Loaded();
    if (!std::exchange(FStreamedAsyncNotification, false))
        return;
    try {
        SetAsyncNotification(true);
    } catch (const Exception&) {
        if (!IsDesigning())
            throw;
    }
}

std::unique_ptr<TMSConnection> TMSServiceBroker::PrivateConnection(TMSConnection* From)
{
    auto c = std::make_unique<TMSConnection>(nullptr);
    c->Assign(From);
    c->SetLoginPrompt(false);
    c->AfterConnect = nullptr;
    c->BeforeConnect = nullptr;
    c->AfterDisconnect = nullptr;
    c->BeforeDisconnect = nullptr;
    c->OnLogin = nullptr;
    return c;
}

void TMSServiceBroker::StartNotification()
{
    if (FAsyncNotification)
        return;
    Connect();
    try {
        if (FService.empty())
            DatabaseError(SServiceNotDefined, this);
        auto* wrapper = new TOLEDBThreadWrapper(CRThreadClassOf<TMSListenThread>(), true);
        auto* listener = static_cast<TMSListenThread*>(wrapper->GetThread());
        try {
            listener->Broker = this;
            listener->Connection = PrivateConnection(FConnection);
            listener->Query = std::make_unique<TMSQuery>(nullptr);
            listener->Query->SetReadOnly(true);
            listener->Query->GetOptions()->SetUniqueRecords(false);
            listener->Query->SetConnection(listener->Connection.get());
            // The queue is asked on the listener's connection: the broker's
            // may have a result open (the query that asked to be notified),
            // and a driver without multiple active results runs no second
            // statement beside it.
            if (FQueue.empty()) {
                listener->Connection->Connect();
                LookUpQueue(listener->Query.get());
            }
            const String queue = FQueue;
            // As long as the server lets a RECEIVE wait.
            listener->SQL = ReceiveSQL(queue, nullptr, 2147483647, FFetchRows);
            // The query's server objects are made here, before the worker
            // starts, so that a stop's BreakExec from this thread never
            // meets their creation on the worker.
            listener->Query->SetSQLText(listener->SQL);
        } catch (...) {
            wrapper->Free();
            throw;
        }
        wrapper->OnPostEvent = [this](TObject*, TObject* Event) {
            if (auto* fetched = dynamic_cast<TListenFetched*>(Event))
                DispatchFetched(fetched->Count);
        };
        wrapper->OnException = [this](TObject*, Exception& E, bool& Fail) { FilterListenerError(E, Fail); };
        FListener = wrapper;
        FListenerQuery = listener->Query.get();
        FAsyncNotification = true;
        wrapper->Resume();
    } catch (...) {
        Disconnect();
        throw;
    }
}

void TMSServiceBroker::DispatchFetched(Integer Count)
{
    for (Integer i = 0; i < Count && FOnMessage; ++i)
        FOnMessage(this);
}

void TMSServiceBroker::FilterListenerError(Exception& E, bool& Fail)
{
    auto* error = dynamic_cast<EOLEDBError*>(&E);
    if (error == nullptr)
        return;
    if (error->GetOLEDBErrorCode() == BrokerCancelledCode)
        Fail = false;
    else if (FConnection != nullptr && FConnection->GetConnected()) {
        bool reconnect = false, reexecute = false;
        TConnLostCause cause = clUnknown;
        FConnection->ProcessError(E, Fail, reconnect, reexecute, 0, cause);
    }
    if (Fail)
        StopNotification();
}

void TMSServiceBroker::StopNotification()
{
    if (!FAsyncNotification || FStopping)
        return;
    FStopping = true;
    struct TDone {
        TMSServiceBroker* B;
        ~TDone()
        {
            B->FStopping = false;
            B->Disconnect();
        }
    } done{this};
    // A break stops only a statement that is running: one made while the
    // listener is between two receives is lost, and the next receive would
    // wait for ever (a wait as long as the server lets it). So the
    // listener is told to end first, which it sees at its next turn, and
    // the break is made again until it has ended: one of them meets the
    // receive it may have started before it looked.
    if (FListener != nullptr && FListener->GetThreadState() != tsSuspended) {
        TThread* worker = FListener->GetThread();
        worker->Terminate();
        do {
            if (FListenerQuery != nullptr)
                FListenerQuery->BreakExec();
        } while (!worker->WaitForFinished(ListenerBreakRetryMs));
    }
    TCRThreadWrapper* listener = std::exchange(FListener, nullptr);
    FListenerQuery = nullptr;
    if (listener != nullptr)
        listener->Free();
    FAsyncNotification = false;
}
