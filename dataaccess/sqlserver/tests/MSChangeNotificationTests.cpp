// Change notification on the scripted server: decoding the server's
// notification messages, the message key, the listener one connection
// shares between its datasets with the service it makes and drops, a
// notification delivered through the listener, and what a dataset does
// with one (refresh after the edit, or the server's reason as an error);
// through FreeTDS to the TDS peer, the connection a subscription runs on.
#include "MessagePump.h"
#include "MSMetaDataTestSupport.h"
#include "MSTdsPeerSupport.h"
#include "TdsPeer.h"

#include "sqlserver/MSAccess.h"
#include "sqlserver/MSServiceBroker.h"

#include "windows/Messages.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <memory>

using namespace MSMetaTest;

namespace MSChangeNotificationTest {

String Message(const std::function<void()>& Action)
{
    try {
        Action();
    } catch (const Exception& E) {
        return E.GetMessage();
    }
    return u"<no error>";
}

String NotificationXml(const String& Root, const String& Type, const String& Source, const String& Info,
                       const String& Key)
{
    return u"<" + Root + u" xmlns:qn=\"http://schemas.microsoft.com/SQL/Notifications/QueryNotification\" id=\"7\" "
           u"type=\"" + Type + u"\" source=\"" + Source + u"\" info=\"" + Info + u"\" database_id=\"5\">"
           u"<qn:Message>" + Key + u"</qn:Message></" + Root + u">";
}

TEST(MSChangeNotification, DecodesNotificationMessages)
{
    struct TCase {
        String Text;
        TMSNotificationInfo Info;
        TMSNotificationSource Source;
        TMSNotificationType Type;
        String Key;
    };
    const TCase cases[] = {
        {NotificationXml(u"qn:QueryNotification", u"change", u"data", u"insert", u"198"), niInsert, nsData, ntChange,
         u"198"},
        // The root's name in capitals reads the same.
        {NotificationXml(u"QN:QUERYNOTIFICATION", u"subscribe", u"statement", u"query template limit", u"5"),
         niTemplateLimit, nsStatement, ntSubscribe, u"5"},
        {NotificationXml(u"qn:QueryNotification", u"Change", u"Object", u"Set Options", u"1"), niOptions, nsObject,
         ntChange, u"1"},
        {NotificationXml(u"qn:QueryNotification", u"other", u"nowhere", u"odd", u"9"), niUnknown, nsUnknown,
         ntUnknown, u"9"},
        // Two attributes are not enough for a notification.
        {u"<qn:QueryNotification type=\"change\" source=\"data\"><qn:Message>3</qn:Message></qn:QueryNotification>",
         niUnknown, nsUnknown, ntUnknown, u""},
        {u"<Other type=\"change\" source=\"data\" info=\"insert\"><qn:Message>3</qn:Message></Other>", niUnknown,
         nsUnknown, ntUnknown, u""},
        // Without a message element there is no key.
        {u"<qn:QueryNotification type=\"change\" source=\"data\" info=\"delete\"><x>3</x></qn:QueryNotification>",
         niDelete, nsData, ntChange, u""},
        {u"", niUnknown, nsUnknown, ntUnknown, u""},
        {u"<qn:QueryNotification type=\"change\" source=\"data\" info=\"delete\" <!-- ", niUnknown, nsUnknown,
         ntUnknown, u""},
    };
    TMSNotificationParser p;
    for (const TCase& c : cases) {
        p.ProcessMessage(NotificationXml(u"qn:QueryNotification", u"change", u"data", u"update", u"1"));
        p.ProcessMessage(c.Text);
        EXPECT_EQ(p.GetNotificationInfo(), c.Info) << StringToUTF8(c.Text);
        EXPECT_EQ(p.GetNotificationSource(), c.Source) << StringToUTF8(c.Text);
        EXPECT_EQ(p.GetNotificationType(), c.Type) << StringToUTF8(c.Text);
        EXPECT_EQ(p.GetKey(), c.Key) << StringToUTF8(c.Text);
    }
}

TEST(MSChangeNotification, KeyTimeOutAndCleanupText)
{
    // Equal texts share a key; permutations and long texts do not trouble it.
    EXPECT_EQ(TMSChangeNotification::MessageKey(u"SELECT id FROM shop"),
              TMSChangeNotification::MessageKey(u"SELECT id FROM shop"));
    EXPECT_NE(TMSChangeNotification::MessageKey(u"ab"), TMSChangeNotification::MessageKey(u"ba"));
    EXPECT_NE(TMSChangeNotification::MessageKey(u"SELECT a, b FROM t"),
              TMSChangeNotification::MessageKey(u"SELECT b, a FROM t"));
    EXPECT_NE(TMSChangeNotification::MessageKey(u""), TMSChangeNotification::MessageKey(u"a"));
    const String longText(100000, u'x');
    EXPECT_NO_THROW(TMSChangeNotification::MessageKey(longText));
    EXPECT_NE(TMSChangeNotification::MessageKey(longText), TMSChangeNotification::MessageKey(longText + u"x"));
    for (Char c : TMSChangeNotification::MessageKey(longText))
        EXPECT_TRUE(c >= u'0' && c <= u'9');

    TMSChangeNotification n(nullptr);
    EXPECT_EQ(n.GetTimeOut(), 432000);
    EXPECT_TRUE(n.GetEnabled());
    n.SetTimeOut(0);
    EXPECT_EQ(n.GetTimeOut(), 0);
    EXPECT_EQ(Message([&] { n.SetTimeOut(-1); }), u"Specified notification timeout is out of range");
    EXPECT_EQ(n.GetTimeOut(), 0);

    const String sql = TMSChangeNotification::CleanupSQL(u"Zarv_NS_57");
    EXPECT_EQ(sql.rfind(u"DECLARE @INVALID_SERVICE nvarchar(128);\rSET @INVALID_SERVICE = N'Zarv_NS_57';\r", 0), 0u);
    EXPECT_EQ(sql.find(u'\n'), String::npos);
    // The prefix's underscores are literal, not wildcards.
    EXPECT_NE(sql.find(u"[name] LIKE N'Zarv[_]NS[_]%'"), String::npos);
    EXPECT_EQ(sql.find(u"LIKE 'Zarv_NS_%'"), String::npos);
    // Names reach DROP quoted.
    EXPECT_NE(sql.find(u"N'DROP SERVICE ' + QUOTENAME(@INVALID_SERVICE)"), String::npos);
    EXPECT_NE(sql.find(u"N'DROP QUEUE ' + QUOTENAME(@INVALID_SERVICE + N'_QUEUE')"), String::npos);
    // A name whose DROP failed is not picked again.
    const std::size_t tried = sql.find(u"INSERT INTO @TRIED_SERVICES ([name]) VALUES (@INVALID_SERVICE);");
    ASSERT_NE(tried, String::npos);
    EXPECT_LT(tried, sql.find(u"EXECUTE sp_executesql"));
    EXPECT_NE(sql.find(u"AND [name] not in (SELECT [name] FROM @TRIED_SERVICES)"), String::npos);
    // A quote in the service name stays inside the literal.
    EXPECT_NE(TMSChangeNotification::CleanupSQL(u"Zarv'x").find(u"N'Zarv''x';"), String::npos);
    EXPECT_EQ(sql.substr(sql.size() - 5), u"\rEND;");
}

const std::vector<String> MessageColumns = {
    u"message_body:x",        u"status:i",   u"queuing_order:i",    u"conversation_group_id",
    u"conversation_handle",   u"message_sequence_number:i",        u"service_contract_name",
    u"service_contract_id:i", u"message_type_name", u"message_type_id:i", u"validation"};

struct TFixture {
    std::shared_ptr<TMetaServer> Server = NewMetaServer(u"Enterprise Edition");
    std::unique_ptr<TMSConnection> Connection;
    std::unique_ptr<TMSChangeNotification> Notification;
    std::unique_ptr<TMSQuery> Q1, Q2;

    TFixture()
    {
        RegisterMetaServer(Server);
        ScriptStatement(*Server, u"@@SPID", {}, {}, {u"57"});
        ScriptStatement(*Server, u"SELECT q.name", {u"name"}, {{u"Zarv_NS_57_QUEUE"}});
        ScriptStatement(*Server, u"FROM shop", {u"id:i"}, {{u"1"}, {u"2"}});
        Connection = std::make_unique<TMSConnection>(nullptr);
        Connection->SetLoginPrompt(false);
        Connection->SetServer(u"srv");
        Connection->Connect();
        Notification = std::make_unique<TMSChangeNotification>(nullptr);
        Q1 = NewQuery();
        Q2 = NewQuery();
        TakeStatements(*Server);
    }
    ~TFixture()
    {
        HoldWaits(*Server, false);
        Q1.reset();
        Q2.reset();
        Notification.reset();
    }
    std::unique_ptr<TMSQuery> NewQuery()
    {
        auto q = std::make_unique<TMSQuery>(nullptr);
        q->SetConnection(Connection.get());
        q->SetSQLText(u"SELECT id FROM shop");
        q->SetChangeNotification(Notification.get());
        return q;
    }
    std::vector<String> Sent() { return TakeStatements(*Server); }
    static Integer Count(const std::vector<String>& Sql, const String& Part)
    {
        Integer n = 0;
        for (const String& s : Sql)
            n += s.find(Part) != String::npos ? 1 : 0;
        return n;
    }
};

TEST(MSChangeNotification, OneListenerPerConnectionDeliversToEqualKeys)
{
    TFixture f;
    f.Q1->Open();
    f.Q2->Open();
    ASSERT_EQ(f.Notification->GetListeners().size(), 1u);
    TMSServiceBroker* listener = f.Notification->GetListeners()[0];
    EXPECT_EQ(listener->GetService(), u"Zarv_NS_57");
    EXPECT_TRUE(listener->GetAsyncNotification());
    std::vector<String> sql = f.Sent();
    // Unique rows cannot carry the request: each open subscribes with a
    // second run of its statement.
    EXPECT_EQ(TFixture::Count(sql, u"/* Check connection */"), 2);
    EXPECT_EQ(TFixture::Count(sql, u"FROM shop"), 4);
    EXPECT_EQ(TFixture::Count(sql, u"CREATE SERVICE [Zarv_NS_57] ON QUEUE [Zarv_NS_57_QUEUE]"
                                   u"([http://schemas.microsoft.com/SQL/Notifications/PostQueryNotification])"),
              1);

    // The server posts one notification for the statement both run.
    const String key = TMSChangeNotification::MessageKey(f.Q1.get());
    ScriptStatement(*f.Server, u"WAITFOR (RECEIVE", MessageColumns,
                    {{NotificationXml(u"qn:QueryNotification", u"change", u"data", u"update", key), u"1", u"1",
                      u"{99999999-8888-7777-6666-555555555555}", u"{11111111-2222-3333-4444-555555555555}", u"0",
                      u"c", u"1", u"http://schemas.microsoft.com/SQL/Notifications/QueryNotification", u"1",
                      u"X"}},
                    {}, true);
    HoldWaits(*f.Server, true);
    std::vector<TCustomMSDataSet*> told;
    f.Notification->OnChange = [&](TObject*, TCustomMSDataSet* D, TMSNotificationInfo I, TMSNotificationSource S,
                                   TMSNotificationType T) {
        EXPECT_EQ(I, niUpdate);
        EXPECT_EQ(S, nsData);
        EXPECT_EQ(T, ntChange);
        told.push_back(D);
    };
    EXPECT_TRUE(PumpUntil([&] { return told.size() == 2; }));
    EXPECT_EQ(told, (std::vector<TCustomMSDataSet*>{f.Q1.get(), f.Q2.get()}));
    HoldWaits(*f.Server, false);

    // The first close keeps the listener; the second drops it with its
    // service and queue.
    f.Q1->Close();
    ASSERT_EQ(f.Notification->GetListeners().size(), 1u);
    EXPECT_EQ(TFixture::Count(f.Sent(), u"DROP SERVICE"), 0);
    f.Q2->Close();
    EXPECT_TRUE(f.Notification->GetListeners().empty());
    sql = f.Sent();
    // The batch's lines reach the server as the SQL component's lines.
    EXPECT_EQ(TFixture::Count(sql, u"SET @INVALID_SERVICE = N'Zarv_NS_57';\r\nDECLARE @DROP_STATEMENT"), 1);
}

TEST(MSChangeNotification, ServiceOfTheUsersOwnIsNeitherMadeNorDropped)
{
    TFixture f;
    f.Notification->SetService(u"mine");
    ScriptStatement(*f.Server, u"SELECT q.name", {u"name"}, {{u"mine_q"}});
    f.Q1->Open();
    ASSERT_EQ(f.Notification->GetListeners().size(), 1u);
    EXPECT_EQ(f.Notification->GetListeners()[0]->GetService(), u"mine");
    f.Q1->Close();
    EXPECT_TRUE(f.Notification->GetListeners().empty());
    const std::vector<String> sql = f.Sent();
    EXPECT_EQ(TFixture::Count(sql, u"CREATE"), 0);
    EXPECT_EQ(TFixture::Count(sql, u"DROP"), 0);
    EXPECT_EQ(TFixture::Count(sql, u"@@SPID"), 0);
}

TEST(MSChangeNotification, RepeatedOpensHoldTheConnectionOnce)
{
    TFixture f;
    f.Connection->GetOptions()->SetDisconnectedMode(true);
    for (int i = 0; i < 3; ++i) {
        f.Q1->Close();
        f.Q1->Open();
    }
    f.Q1->Close();
    EXPECT_TRUE(f.Notification->GetListeners().empty());
    // Every use was given back: disconnected mode lets the connection go.
    EXPECT_FALSE(f.Connection->GetConnected());
}

TEST(MSChangeNotification, CompactAndUnlinking)
{
    TFixture f;
    f.Connection->Disconnect();
    f.Connection->GetOptions()->SetProvider(prCompact);
    EXPECT_EQ(Message([&] { f.Notification->PrepareDataSet(f.Q1.get()); }),
              u"SQL Server Compact Edition does not support Query Notifications");

    // A dataset freed first leaves the component; the component freed first
    // leaves the dataset unlinked.
    f.Q2.reset();
    EXPECT_EQ(f.Notification->GetDataSets(), std::vector<TCustomMSDataSet*>{f.Q1.get()});
    f.Notification.reset();
    EXPECT_EQ(f.Q1->GetChangeNotification(), nullptr);
}

TEST(MSChangeNotification, DatasetReflectsNotifications)
{
    TFixture f;
    f.Q1->GetOptions()->SetReflectChangeNotify(true);
    // No second statement for a delayed subscription: one per refresh.
    f.Q1->GetOptions()->SetUniqueRecords(false);
    f.Q1->Open();
    f.Sent();
    // An edit in progress postpones the refresh until it ends.
    f.Q1->Edit();
    f.Q1->ReflectChangeNotify(niUpdate, nsData);
    EXPECT_EQ(TFixture::Count(f.Sent(), u"FROM shop"), 0);
    f.Q1->Cancel();
    EXPECT_EQ(TFixture::Count(f.Sent(), u"FROM shop"), 1);
    f.Q1->ReflectChangeNotify(niTruncate, nsData);
    EXPECT_EQ(TFixture::Count(f.Sent(), u"FROM shop"), 1);
    f.Q1->ReflectChangeNotify(niRestart, nsData);
    f.Q1->ReflectChangeNotify(niError, nsClient);
    // The listener's own RECEIVE may run meanwhile; no refresh may.
    EXPECT_EQ(TFixture::Count(f.Sent(), u"FROM shop"), 0);

    struct TCase {
        TMSNotificationInfo Info;
        TMSNotificationSource Source;
        const Char* Text;
    };
    const TCase errors[] = {
        {niAlter, nsObject, u"One of the underlying objects used by the query was modified"},
        {niDrop, nsObject, u"One of the underlying objects used by the query was dropped"},
        {niInvalid, nsStatement, u"Statement does not support notifications"},
        {niIsolation, nsStatement, u"The isolation level is not valid for query notification"},
        {niOptions, nsStatement, u"The connection options were not set appropriately when the command was submitted"},
        {niPreviousFire, nsStatement,
         u"A previous command in the transaction contained a statement that does not support notifications."},
        {niQuery, nsStatement, u"SELECT statement does not meet the requirements for query notification"},
        {niTemplateLimit, nsStatement,
         u"A table specified in the query has reached the maximum number of internal templates"},
        {niError, nsSystem, u"An internal error occurred in SQL Server"},
        {niResource, nsSystem, u"The notification subscription was removed due to the state of SQL Server"},
        {niUnknown, nsTimeout, u"The subscription timeout expired"},
    };
    for (const TCase& c : errors)
        EXPECT_EQ(Message([&] { f.Q1->ReflectChangeNotify(c.Info, c.Source); }), c.Text);
    // Linking needs a closed dataset.
    EXPECT_NE(Message([&] { f.Q2->SetChangeNotification(nullptr); f.Q1->SetChangeNotification(nullptr);
                            f.Q1->SetChangeNotification(f.Notification.get()); }),
              u"<no error>");
}

// Without multiple active results the run that subscribes a statement
// asking for unique rows goes on the dataset's own connection, before the
// dataset's statement: a run on a connection of its own would wait on the
// locks the caller's transaction holds on this one.
TEST(MSChangeNotification, SubscribingRunUsesTheDatasetsConnection)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": [
        {"match": "@@SPID", "reply": [{"doneinproc": null}, {"returnstatus": 0},
            {"returnvalue": {"name": "@P1", "type": "int", "value": 57, "ordinal": 2}}, {"doneproc": null}]},
        {"match": "SELECT q.name", "reply": [{"rows": {"cols": [["name", "nvarchar(128)"]],
            "rows": [["Zarv_NS_57_QUEUE"]]}}]},
        {"match": "WAITFOR", "reply": [{"hang": true}]},
        {"match": "FROM shop", "reply": [{"rows": {"cols": [["id", "int"]], "rows": [[1], [2]]}}]}]})js");
    auto c = MSTdsPeerConnection(peer);
    c->Connect();
    TMSChangeNotification n(nullptr);
    TMSQuery q(nullptr);
    q.SetConnection(c.get());
    q.SetSQLText(u"SELECT id FROM shop");
    q.SetChangeNotification(&n);
    c->StartTransaction();
    q.Open();
    EXPECT_EQ(q.GetRecordCount(), 2);

    // Up to the dataset's own statement (the last of its text without a
    // subscription before it) the log holds the connection's login only,
    // and the subscribing run.
    const std::vector<std::string> log = peer.Log();
    std::size_t own = log.size();
    for (std::size_t i = 0; i < log.size(); ++i)
        if (log[i] == "BATCH SELECT id FROM shop" && (i == 0 || log[i - 1].rfind("NOTIFY ", 0) != 0))
            own = i;
    ASSERT_LT(own, log.size()) << peer.Dump();
    Integer logins = 0, subscriptions = 0;
    for (std::size_t i = 0; i < own; ++i) {
        logins += log[i].rfind("LOGIN ", 0) == 0 ? 1 : 0;
        subscriptions += log[i].rfind("NOTIFY ", 0) == 0 && log[i + 1] == "BATCH SELECT id FROM shop" ? 1 : 0;
    }
    EXPECT_EQ(logins, 1) << peer.Dump();
    EXPECT_EQ(subscriptions, 1) << peer.Dump();
    c->Rollback();
    q.Close();
    EXPECT_TRUE(n.GetListeners().empty());
}

}  // namespace MSChangeNotificationTest
