// Change notification of the SQL Server datasets. A linked dataset's command
// asks the server for a query notification of its result, naming a Service
// Broker service and the dataset's message key; the server posts the
// notification into that service's queue when the result changes, the
// connection's listener (a TMSServiceBroker in asynchronous mode) receives
// it, and the component tells every dataset whose key it carries.
//
// The dataset's side of the link (when it prepares, subscribes, releases,
// and how it reflects a notification) lives here too, beside the component
// it talks to.
#include "sqlserver/MSAccess.h"
#include "sqlserver/MSServiceBroker.h"
#include "sqlserver/OLEDBAccessRecordSet.h"

#include "store/CRXml.h"

#include "rtl/StrUtils.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <exception>
#include <memory>

namespace {

const Char* const STimeoutOutOfRange = u"Specified notification timeout is out of range";
const Char* const SCompactNoNotifications = u"SQL Server Compact Edition does not support Query Notifications";

const Char* const ServicePrefix = u"Zarv_NS_";
// SQL Server's own contract for posting query notifications.
const Char* const NotificationContract = u"http://schemas.microsoft.com/SQL/Notifications/PostQueryNotification";

// Listener tags: which of the listener's resources the component holds.
constexpr NativeInt OwnServiceTag = 1;
constexpr NativeInt ConnectionHeldTag = 2;

struct TNamedValue {
    const Char* Name;
    int Value;
};

const TNamedValue InfoNames[] = {
    {u"alter", niAlter},
    {u"delete", niDelete},
    {u"drop", niDrop},
    {u"error", niError},
    {u"insert", niInsert},
    {u"invalid", niInvalid},
    {u"isolation", niIsolation},
    {u"set options", niOptions},
    {u"previous invalid", niPreviousFire},
    {u"query", niQuery},
    {u"resource", niResource},
    {u"restart", niRestart},
    {u"query template limit", niTemplateLimit},
    {u"truncate", niTruncate},
    {u"update", niUpdate},
};

const TNamedValue SourceNames[] = {
    {u"client", nsClient},   {u"data", nsData},       {u"database", nsDatabase},
    {u"environment", nsEnvironment}, {u"execution", nsExecution}, {u"object", nsObject},
    {u"statement", nsStatement}, {u"system", nsSystem},  {u"timeout", nsTimeout},
};

const TNamedValue TypeNames[] = {
    {u"change", ntChange},
    {u"subscribe", ntSubscribe},
};

template <std::size_t N>
int Lookup(const TNamedValue (&Table)[N], const String& Text, int Default)
{
    const String t = LowerCase(Text);
    for (const TNamedValue& e : Table)
        if (t == e.Name)
            return e.Value;
    return Default;
}

// The value of the current element's attribute Name (exact); empty when
// it has none.
String AttributeOf(XmlTextReader& Reader, const Char* Name)
{
    for (Integer i = 0; i < Reader.GetAttributeCount(); ++i) {
        Reader.MoveToAttribute(i);
        if (Reader.GetName() == Name)
            return Reader.GetValue();
    }
    return String();
}

}  // namespace

// ---------------------------------------------------------------------------
// TMSNotificationParser

void TMSNotificationParser::ProcessMessage(const String& Message)
{
    FNotificationInfo = niUnknown;
    FNotificationSource = nsUnknown;
    FNotificationType = ntUnknown;
    FKey.clear();
    try {
        XmlTextReader reader(Message);
        if (!reader.Read() || reader.GetNodeType() != ntElement ||
            LowerCase(reader.GetName()) != u"qn:querynotification" || reader.GetAttributeCount() <= 2)
            return;
        const auto info = static_cast<TMSNotificationInfo>(Lookup(InfoNames, AttributeOf(reader, u"info"), niUnknown));
        const auto source =
            static_cast<TMSNotificationSource>(Lookup(SourceNames, AttributeOf(reader, u"source"), nsUnknown));
        const auto type = static_cast<TMSNotificationType>(Lookup(TypeNames, AttributeOf(reader, u"type"), ntUnknown));
        String key;
        if (reader.Read() && reader.GetNodeType() == ntElement && LowerCase(reader.GetName()) == u"qn:message" &&
            reader.Read())
            key = reader.GetValue();
        FNotificationInfo = info;
        FNotificationSource = source;
        FNotificationType = type;
        FKey = key;
    } catch (const XmlException&) {
        // A malformed message is no notification: everything stays unknown.
        FNotificationInfo = niUnknown;
        FNotificationSource = nsUnknown;
        FNotificationType = ntUnknown;
        FKey.clear();
    }
}

// ---------------------------------------------------------------------------
// TMSChangeNotification

TMSChangeNotification::TMSChangeNotification(TComponent* Owner) : TComponent(Owner) {}

TMSChangeNotification::~TMSChangeNotification()
{
    while (!FDataSets.empty()) {
        TCustomMSDataSet* d = FDataSets.back();
        try {
            RemoveDataSet(d);
        } catch (...) {
            // A destructor lets no error out; the dataset is unlinked anyway.
        }
        // Its free notification went with RemoveDataSet: the dataset is
        // told here that the component is gone.
        d->Notification(this, opRemove);
    }
    // Listeners whose datasets were still open when the component went.
    while (!FNotificators.empty()) {
        try {
            DropListener(FNotificators.back());
        } catch (...) {
        }
    }
}

void TMSChangeNotification::SetEnabled(bool Value)
{
    if (FEnabled == Value)
        return;
    for (TMSServiceBroker* l : FNotificators)
        l->SetAsyncNotification(Value);
    FEnabled = Value;
}

void TMSChangeNotification::SetTimeOut(Integer Value)
{
    if (Value < 0)
        DatabaseError(STimeoutOutOfRange);
    FTimeOut = Value;
}

void TMSChangeNotification::Notification(TComponent* AComponent, TOperation Operation)
{
    if (Operation == opRemove)
        if (auto* d = dynamic_cast<TCustomMSDataSet*>(AComponent);
            d != nullptr && std::find(FDataSets.begin(), FDataSets.end(), d) != FDataSets.end())
            RemoveDataSet(d);
    TComponent::Notification(AComponent, Operation);
}

void TMSChangeNotification::AddDataSet(TCustomMSDataSet* DataSet)
{
    assert(DataSet != nullptr);
    if (std::find(FDataSets.begin(), FDataSets.end(), DataSet) != FDataSets.end())
        return;
    FDataSets.push_back(DataSet);
    DataSet->FreeNotification(this);
}

void TMSChangeNotification::RemoveDataSet(TCustomMSDataSet* DataSet)
{
    auto it = std::find(FDataSets.begin(), FDataSets.end(), DataSet);
    if (it == FDataSets.end())
        return;
    FDataSets.erase(it);
    DataSet->RemoveFreeNotification(this);
    ReleaseDataSet(DataSet);
}

String TMSChangeNotification::MessageKey(const String& SQLText)
{
    // FNV-1a over the UTF-16 code units: order matters (a sum of positions
    // and codes gave "ab" and "ba" one key), any length fits (the product
    // wraps on purpose), and the key is the same in every process.
    std::uint64_t hash = 14695981039346656037ull;
    for (Char c : SQLText) {
        hash ^= static_cast<std::uint64_t>(c);
        hash *= 1099511628211ull;
    }
    return UIntToStr(hash);
}

String TMSChangeNotification::MessageKey(const TCustomMSDataSet* DataSet)
{
    return MessageKey(DataSet->GetSQL()->GetText());
}

TMSServiceBroker* TMSChangeNotification::FindListener(TCustomMSConnection* Connection) const
{
    for (TMSServiceBroker* l : FNotificators)
        if (l->GetConnection() == Connection)
            return l;
    return nullptr;
}

void TMSChangeNotification::PrepareDataSet(TCustomMSDataSet* DataSet)
{
    auto* connection = dynamic_cast<TMSConnection*>(DataSet->GetConnection());
    if (connection == nullptr || connection->GetOptions()->GetProvider() == prCompact)
        DatabaseError(SCompactNoNotifications, this);
    TMSServiceBroker* listener = FindListener(connection);
    if (listener == nullptr) {
        auto* made = new TMSServiceBroker(nullptr);
        try {
            made->SetConnection(connection);
            made->SetOnMessage([this, made](TObject*) { DoMessage(made); });
            if (!FService.empty())
                made->SetService(FService);
            else {
                made->SetService(ServicePrefix + IntToStr(connection->GetSPID()));
                made->CreateServerObjects(NotificationContract);
                made->SetTag(OwnServiceTag);
            }
        } catch (...) {
            made->Free();
            throw;
        }
        FNotificators.push_back(made);
        listener = made;
    }
    if (TOLEDBCommand* command = DataSet->GetOLEDBCommand()) {
        command->SetProp(propNotificationService, Variant(listener->GetService()));
        command->SetProp(propNotificationMessage, Variant(MessageKey(DataSet)));
        command->SetProp(propNotificationTimeout, Variant(FTimeOut));
    }
}

void TMSChangeNotification::SubscribeApart(TCustomMSDataSet* DataSet)
{
    TOLEDBRecordSet* recordSet = DataSet->GetOLEDBRecordSet();
    TMSServiceBroker* listener = FindListener(DataSet->GetConnection());
    auto* connection = dynamic_cast<TMSConnection*>(DataSet->GetConnection());
    if (recordSet == nullptr || !recordSet->SubscribesApart() || listener == nullptr || connection == nullptr)
        return;
    // The dataset's own statement cannot carry the request: the same
    // statement runs once more, only to subscribe (a subscription is the
    // server's, not the asking run's). It runs now, before the dataset's
    // statement, and on the dataset's connection: its result is not open
    // yet, so no second connection is needed without multiple active
    // results; and a run on another connection would wait, with no end
    // under the default lock time-out, on locks that this connection's
    // transaction holds while this connection waits for it.
    TMSSQL sql(nullptr);
    sql.SetConnection(connection);
    sql.SetSQLText(u"/* Check connection */");
    sql.Execute();
    sql.SetSQLText(DataSet->GetFinalSQL());
    if (TOLEDBCommand* c = sql.GetOLEDBCommand()) {
        c->SetProp(propNotification, Variant(true));
        c->SetProp(propNotificationService, Variant(listener->GetService()));
        c->SetProp(propNotificationTimeout, Variant(FTimeOut));
        c->SetProp(propNotificationMessage, Variant(MessageKey(DataSet)));
    }
    sql.GetParams()->Assign(DataSet->GetParams());
    sql.Execute();
}

void TMSChangeNotification::SubscribeDataSet(TCustomMSDataSet* DataSet)
{
    TCustomMSConnection* connection = DataSet->GetConnection();
    TMSServiceBroker* listener = FindListener(connection);
    if (listener == nullptr)
        return;
    // The listener keeps its connection for as long as it exists: one use,
    // however often its datasets execute again.
    if ((listener->GetTag() & ConnectionHeldTag) == 0) {
        connection->InternalConnect();
        listener->SetTag(listener->GetTag() | ConnectionHeldTag);
    }
    listener->SetAsyncNotification(true);
}

String TMSChangeNotification::CleanupSQL(const String& Service)
{
    // Lines end in a carriage return alone, as the server has always been
    // sent this batch.
    // Names are quoted with QUOTENAME and the literal has its quotes
    // doubled; in LIKE the underscores of the prefix are taken literally.
    // Every name the loop tried is remembered: a DROP that fails (no
    // permission, a queue still in use) only ends its own statement, and
    // the next pick must not come back to the same name for ever.
    String literal;
    for (Char c : Service) {
        literal += c;
        if (c == u'\'')
            literal += c;
    }
    return u"DECLARE @INVALID_SERVICE nvarchar(128);\r"
           u"SET @INVALID_SERVICE = N'" +
           literal +
           u"';\r"
           u"DECLARE @DROP_STATEMENT nvarchar(300);\r"
           u"DECLARE @TRIED_SERVICES TABLE ([name] nvarchar(128) NOT NULL);\r"
           u"WHILE @INVALID_SERVICE <> N''\r"
           u"BEGIN\r"
           u"  INSERT INTO @TRIED_SERVICES ([name]) VALUES (@INVALID_SERVICE);\r"
           u"  SET @DROP_STATEMENT = N'DROP SERVICE ' + QUOTENAME(@INVALID_SERVICE);\r"
           u"  EXECUTE sp_executesql @DROP_STATEMENT;\r"
           u"  SET @DROP_STATEMENT = N'DROP QUEUE ' + QUOTENAME(@INVALID_SERVICE + N'_QUEUE');\r"
           u"  EXECUTE sp_executesql @DROP_STATEMENT;\r"
           u"  SET @INVALID_SERVICE = N'';\r"
           u"  SELECT TOP(1) @INVALID_SERVICE = [name] FROM sys.services\r"
           u"  WHERE\r"
           u"    [name] LIKE N'Zarv[_]NS[_]%' \r"
           u"    AND [name] not in (SELECT [name] FROM @TRIED_SERVICES)\r"
           u"    AND [name] not in (\r"
           u"      SELECT N'Zarv_NS_' + CAST([spid] AS NVARCHAR(32)) AS [name] \r"
           u"      FROM master.dbo.sysprocesses WHERE [spid] >= 0 and spid <= 32767)\r"
           u"    AND (SELECT count(*) FROM master.dbo.sysprocesses) > 1\r"
           u"END;";
}

void TMSChangeNotification::ReleaseDataSet(TCustomMSDataSet* DataSet)
{
    TCustomMSConnection* connection = DataSet->GetConnection();
    TMSServiceBroker* listener = FindListener(connection);
    if (listener == nullptr)
        return;
    // The listener stays while another linked dataset on the connection
    // still has its result open (and so its subscription).
    for (TCustomMSDataSet* d : FDataSets)
        if (d != DataSet && d->GetConnection() == connection && d->GetActive())
            return;
    std::exception_ptr error;
    if ((listener->GetTag() & OwnServiceTag) != 0) {
        try {
            listener->SetAsyncNotification(false);
            listener->GetConnection()->ExecSQL(CleanupSQL(listener->GetService()));
        } catch (...) {
            error = std::current_exception();
        }
    }
    DropListener(listener);
    if (error)
        std::rethrow_exception(error);
}

void TMSChangeNotification::DropListener(TMSServiceBroker* Listener)
{
    auto it = std::find(FNotificators.begin(), FNotificators.end(), Listener);
    assert(it != FNotificators.end());
    FNotificators.erase(it);
    struct TFree {
        TMSServiceBroker* L;
        ~TFree() { L->Free(); }
    } free{Listener};
    if ((Listener->GetTag() & ConnectionHeldTag) != 0 && Listener->GetConnection() != nullptr) {
        Listener->SetTag(Listener->GetTag() & ~ConnectionHeldTag);
        Listener->GetConnection()->InternalDisconnect();
    }
}

void TMSChangeNotification::DoMessage(TMSServiceBroker* Listener)
{
    TMSNotificationParser parser;
    while (Listener->Receive()) {
        TMSMessage* message = Listener->GetCurrentMessage();
        if (message == nullptr)
            break;
        parser.ProcessMessage(message->GetAsWideString());
        if (parser.GetKey().empty())
            continue;
        // A handler may unlink datasets: walk a copy, skip the ones gone.
        const std::vector<TCustomMSDataSet*> dataSets = FDataSets;
        for (TCustomMSDataSet* d : dataSets) {
            if (std::find(FDataSets.begin(), FDataSets.end(), d) == FDataSets.end())
                continue;
            if (d->GetConnection() != Listener->GetConnection())
                continue;
            String key;
            try {
                key = MessageKey(d);
            } catch (const EIntOverflow&) {
                continue;  // such a dataset never subscribed
            }
            if (key != parser.GetKey())
                continue;
            if (OnChange)
                OnChange(this, d, parser.GetNotificationInfo(), parser.GetNotificationSource(),
                         parser.GetNotificationType());
            if (d->GetActive() && d->GetOptions()->GetReflectChangeNotify())
                d->ReflectChangeNotify(parser.GetNotificationInfo(), parser.GetNotificationSource());
        }
    }
}

// ---------------------------------------------------------------------------
// TCustomMSDataSet: the dataset's side

void TCustomMSDataSet::SetChangeNotification(TMSChangeNotification* Value)
{
    if (FChangeNotification == Value)
        return;
    if (Value != nullptr)
        CheckInactive();
    if (FChangeNotification != nullptr)
        FChangeNotification->RemoveDataSet(this);
    FChangeNotification = Value;
    if (Value != nullptr)
        Value->AddDataSet(this);
    if (TOLEDBCommand* C = GetOLEDBCommand())
        C->SetProp(propNotification, Variant(Value != nullptr));
}

void TCustomMSDataSet::Notification(TComponent* AComponent, TOperation Operation)
{
    if (Operation == opRemove && AComponent == FChangeNotification && FChangeNotification != nullptr) {
        FChangeNotification = nullptr;
        if (TOLEDBCommand* C = GetOLEDBCommand())
            C->SetProp(propNotification, Variant(false));
    }
    TCustomDADataSet::Notification(AComponent, Operation);
}

bool TCustomMSDataSet::NotificationEnabled() const
{
    return FChangeNotification != nullptr && FChangeNotification->GetEnabled();
}

void TCustomMSDataSet::PrepareNotification()
{
    if (!NotificationEnabled())
        return;
    BeginConnection();
    ++FNotificationUses;
    FChangeNotification->PrepareDataSet(this);
    // Open prepares twice before its one execution: one subscribing run.
    if (!FSubscribedApart) {
        FChangeNotification->SubscribeApart(this);
        FSubscribedApart = true;
    }
}

void TCustomMSDataSet::EndNotificationUses()
{
    FSubscribedApart = false;
    while (FNotificationUses > 0) {
        --FNotificationUses;
        EndConnection();
    }
}

void TCustomMSDataSet::DoBeforeExecute()
{
    TCustomDADataSet::DoBeforeExecute();
    PrepareNotification();
}

void TCustomMSDataSet::DoAfterExecute(bool Result)
{
    FSubscribedApart = false;
    TCustomDADataSet::DoAfterExecute(Result);
    if (!NotificationEnabled())
        return;
    // A statement that opened no result keeps no subscription use: there
    // is no close to give it back.
    std::exception_ptr error;
    if (Result) {
        try {
            FChangeNotification->SubscribeDataSet(this);
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (!FInOpenCursor && !GetActive())
        EndNotificationUses();
    if (error)
        std::rethrow_exception(error);
}

void TCustomMSDataSet::ReflectChangeNotify(TMSNotificationInfo Info, TMSNotificationSource Source)
{
    switch (Source) {
    case nsData:
        if (Info != niInsert && Info != niUpdate && Info != niDelete && Info != niTruncate)
            return;
        if (GetState() == dsEdit || GetState() == dsInsert) {
            FNeedReflectChanges = true;
            return;
        }
        {
            TOLEDBRecordSet* R = GetOLEDBRecordSet();
            if (R == nullptr || R->GetTimestampField() == nullptr || Info == niTruncate)
                Refresh();
            else
                RefreshQuick(Info == niDelete);
        }
        FNeedReflectChanges = false;
        return;
    case nsObject:
        if (Info == niAlter)
            DatabaseError(u"One of the underlying objects used by the query was modified");
        if (Info == niDrop)
            DatabaseError(u"One of the underlying objects used by the query was dropped");
        return;
    case nsStatement:
        switch (Info) {
        case niInvalid: DatabaseError(u"Statement does not support notifications");
        case niIsolation: DatabaseError(u"The isolation level is not valid for query notification");
        case niOptions:
            DatabaseError(u"The connection options were not set appropriately when the command was submitted");
        case niPreviousFire:
            DatabaseError(u"A previous command in the transaction contained a statement that does not support "
                          u"notifications.");
        case niQuery: DatabaseError(u"SELECT statement does not meet the requirements for query notification");
        case niTemplateLimit:
            DatabaseError(u"A table specified in the query has reached the maximum number of internal templates");
        default: return;
        }
    case nsSystem:
        if (Info == niError)
            DatabaseError(u"An internal error occurred in SQL Server");
        if (Info == niResource)
            DatabaseError(u"The notification subscription was removed due to the state of SQL Server");
        return;
    case nsTimeout: DatabaseError(u"The subscription timeout expired");
    default: return;
    }
}

void TCustomMSDataSet::Post()
{
    TCustomDADataSet::Post();
    if (FNeedReflectChanges) {
        FNeedReflectChanges = false;
        Refresh();
    }
}

void TCustomMSDataSet::Cancel()
{
    TCustomDADataSet::Cancel();
    if (FNeedReflectChanges) {
        FNeedReflectChanges = false;
        Refresh();
    }
}
