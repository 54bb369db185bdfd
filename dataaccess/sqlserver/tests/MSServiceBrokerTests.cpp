// The Service Broker component on the scripted server: the statements it
// sends (dialogs, messages, conversation ends, RECEIVE with and without
// WAITFOR, server objects with quoted names), received messages becoming
// conversations, and the end-dialog and error messages; through FreeTDS to
// the TDS peer, a stop that meets the listener between two receives.
#include "MessagePump.h"
#include "MSMetaDataTestSupport.h"
#include "MSTdsPeerSupport.h"

#include "sqlserver/MSServiceBroker.h"

#include "windows/Messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace MSMetaTest;

namespace MSServiceBrokerTest {

const String H1 = u"11111111-2222-3333-4444-555555555555";
const String H2 = u"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
const String G1 = u"99999999-8888-7777-6666-555555555555";

String ServiceBrokerMessage(const std::function<void()>& Action)
{
    try {
        Action();
    } catch (const Exception& E) {
        return E.GetMessage();
    }
    return u"<no error>";
}

const String ReceiveColumns =
    u"message_body, status, queuing_order, conversation_group_id, conversation_handle, message_sequence_number, "
    u"service_contract_name, service_contract_id, message_type_name, message_type_id, validation FROM ";

const std::vector<String> ServiceBrokerMessageColumns = {
    u"message_body:x",          u"status:i",      u"queuing_order:i",         u"conversation_group_id",
    u"conversation_handle",     u"message_sequence_number:i",                 u"service_contract_name",
    u"service_contract_id:i",   u"message_type_name", u"message_type_id:i", u"validation"};

struct ServiceBrokerTFixture {
    std::shared_ptr<TMetaServer> Server = NewMetaServer(u"Enterprise Edition");
    std::unique_ptr<TMSConnection> Connection;
    std::unique_ptr<TMSServiceBroker> Broker;

    ServiceBrokerTFixture()
    {
        RegisterMetaServer(Server);
        Connection = std::make_unique<TMSConnection>(nullptr);
        Connection->SetLoginPrompt(false);
        Connection->SetServer(u"srv");
        Connection->Connect();
        Broker = std::make_unique<TMSServiceBroker>(nullptr);
        Broker->SetConnection(Connection.get());
        Broker->SetService(u"svc");
        ScriptStatement(*Server, u"SELECT q.name", {u"name"}, {{u"svc_QUEUE"}});
        TakeStatements(*Server);
    }
    ~ServiceBrokerTFixture() { Broker.reset(); }

    // The statements sent, the parameter markers as the provider gets them.
    std::vector<String> Sent() { return TakeStatements(*Server); }
};

TEST(MSServiceBroker, DialogTextsAndTheConversationTheyOpen)
{
    ServiceBrokerTFixture f;
    ScriptStatement(*f.Server, u"BEGIN DIALOG", {}, {}, {u"{" + H1 + u"}"});
    std::vector<String> begun;
    f.Broker->OnBeginConversation = [&](TObject*, TMSConversation* C) {
        begun.push_back(GUIDToString(C->GetHandle()));
    };
    TMSConversation* c = f.Broker->BeginDialog(u"target");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(GUIDToString(c->GetHandle()), u"{" + H1 + u"}");
    EXPECT_TRUE(c->GetIsInitiator());
    EXPECT_EQ(c->GetFarService(), u"target");
    EXPECT_EQ(begun, std::vector<String>{u"{" + H1 + u"}"});
    EXPECT_EQ(f.Broker->GetConversationCount(), 1);

    c = f.Broker->BeginDialog(u"target", String(), true, c, 60, u"contract");
    const std::vector<String> sql = f.Sent();
    ASSERT_EQ(sql.size(), 2u);
    // The statement's lines, as the SQL component sends them (its last
    // line's trailing blank trimmed).
    EXPECT_EQ(sql[0], u"BEGIN DIALOG ? FROM SERVICE ? TO SERVICE ?\r\n WITH ENCRYPTION = OFF");
    EXPECT_EQ(sql[1], u"BEGIN DIALOG ? FROM SERVICE ? TO SERVICE ?\r\n ON CONTRACT ?\r\n WITH ENCRYPTION = ON "
                      u"\r\n, RELATED_CONVERSATION = ? \r\n, LIFETIME = 60");
    TGUID group{};
    ASSERT_TRUE(TryStringToGUID(u"{" + G1 + u"}", group));
    f.Broker->BeginDialog(u"target", String(), false, group);
    EXPECT_NE(f.Sent().at(0).find(u"\r\n, RELATED_CONVERSATION_GROUP = ?"), String::npos);

    TMSServiceBroker bare(nullptr);
    bare.SetConnection(f.Connection.get());
    EXPECT_EQ(ServiceBrokerMessage([&] { bare.BeginDialog(u"target"); }), u"Service not defined");
}

TEST(MSServiceBroker, ServiceChangeRefusedWithOpenConversations)
{
    ServiceBrokerTFixture f;
    ScriptStatement(*f.Server, u"BEGIN DIALOG", {}, {}, {u"{" + H1 + u"}"});
    f.Broker->BeginDialog(u"target");
    EXPECT_EQ(ServiceBrokerMessage([&] { f.Broker->SetService(u"other"); }),
              u"Cannot perform this operation with open conversations");
    EXPECT_EQ(f.Broker->GetService(), u"svc");
}

TEST(MSServiceBroker, ConversationStatements)
{
    ServiceBrokerTFixture f;
    ScriptStatement(*f.Server, u"BEGIN DIALOG", {}, {}, {u"{" + H1 + u"}"});
    TMSConversation* c = f.Broker->BeginDialog(u"target");
    f.Sent();
    c->Send(String(u"hi"), u"//msg");
    c->SendEmpty();
    c->BeginTimer(30);
    c->GetTransmissionStatus();
    TGUID group{};
    ASSERT_TRUE(TryStringToGUID(u"{" + G1 + u"}", group));
    c->SetGroupId(group);
    EXPECT_EQ(GUIDToString(c->GetGroupId()), u"{" + G1 + u"}");
    const String h = u"CONVERT(uniqueidentifier, '" + H1 + u"')";
    EXPECT_EQ(f.Sent(), (std::vector<String>{u"SEND ON CONVERSATION " + h + u"\r\nMESSAGE TYPE ?\r\n\r\n(?);",
                                             u"SEND ON CONVERSATION " + h,
                                             u"BEGIN CONVERSATION TIMER (" + h + u") TIMEOUT = 30",
                                             u"SELECT GET_TRANSMISSION_STATUS(" + h + u")",
                                             u"MOVE CONVERSATION " + h + u"\r\nTO CONVERT(uniqueidentifier, '" + G1 +
                                                 u"')"}));

    // A code of 0 leaves the error clause out even with a message.
    std::vector<String> ended;
    f.Broker->OnEndConversation = [&](TObject*, TMSConversation*, const String& Text, Integer Code) {
        ended.push_back(Text + u"/" + IntToStr(Code));
    };
    c->EndConversationWithError(u"why", 0, true);
    EXPECT_EQ(f.Sent(), std::vector<String>{u"END CONVERSATION ?  WITH CLEANUP"});
    EXPECT_EQ(f.Broker->GetConversationCount(), 0);
    c = f.Broker->BeginDialog(u"target");
    f.Sent();
    c->EndConversationWithError(u"why", 50001);
    EXPECT_EQ(f.Sent(), std::vector<String>{u"END CONVERSATION ?  WITH ERROR = ? DESCRIPTION = ?"});
    EXPECT_EQ(ended, (std::vector<String>{u"why/0", u"why/50001"}));
}

TEST(MSServiceBroker, ReceiveTexts)
{
    EXPECT_EQ(TMSServiceBroker::ReceiveSQL(u"q", nullptr, -1, 0), u"RECEIVE " + ReceiveColumns + u"[q]");
    EXPECT_EQ(TMSServiceBroker::ReceiveSQL(u"q", nullptr, 5000, 10),
              u"WAITFOR (RECEIVE TOP(10) " + ReceiveColumns + u"[q]), TIMEOUT 5000");
    // A queue name cannot end its brackets early.
    EXPECT_EQ(TMSServiceBroker::ReceiveSQL(u"a]b", nullptr, -1, 0), u"RECEIVE " + ReceiveColumns + u"[a]]b]");

    ServiceBrokerTFixture f;
    EXPECT_FALSE(f.Broker->Receive());
    EXPECT_EQ(f.Broker->GetCurrentMessage(), nullptr);
    f.Broker->SetWaitTimeout(5000);
    EXPECT_FALSE(f.Broker->Receive());
    EXPECT_EQ(f.Sent(), (std::vector<String>{u"SELECT q.name FROM sys.service_queues q, sys.services s WHERE "
                                             u"(s.service_queue_id = q.object_id) AND (s.name = 'svc')",
                                             u"RECEIVE " + ReceiveColumns + u"[svc_QUEUE]",
                                             u"WAITFOR (RECEIVE " + ReceiveColumns + u"[svc_QUEUE]), TIMEOUT 5000"}));
}

TEST(MSServiceBroker, ReceivedMessagesOpenAndEndConversations)
{
    ServiceBrokerTFixture f;
    const std::vector<String> cols = {u"message_body:x",        u"status:i",
                                      u"queuing_order:i",       u"conversation_group_id",
                                      u"conversation_handle",   u"message_sequence_number:i",
                                      u"service_contract_name", u"service_contract_id:i",
                                      u"message_type_name",     u"message_type_id:i",
                                      u"validation"};
    const String error =
        u"<?xml version=\"1.0\"?><Error xmlns=\"http://schemas.microsoft.com/SQL/ServiceBroker/Error\">"
        u"<Code>-8489</Code><Description>The dialog has exceeded the specified LIFETIME.</Description></Error>";
    ScriptStatement(*f.Server, u"RECEIVE", cols,
                    {{u"hello", u"1", u"1", u"{" + G1 + u"}", u"{" + H1 + u"}", u"0", u"c1", u"65536", u"//m",
                      u"65537", u"N"},
                     {u"<null>", u"1", u"2", u"{" + G1 + u"}", u"{" + H1 + u"}", u"1", u"c1", u"65536",
                      u"http://schemas.microsoft.com/SQL/ServiceBroker/EndDialog", u"2", u"E"},
                     {error, u"1", u"3", u"{" + G1 + u"}", u"{" + H2 + u"}", u"0", u"c2", u"65536",
                      u"http://schemas.microsoft.com/SQL/ServiceBroker/Error", u"1", u"X"}});
    std::vector<String> events;
    f.Broker->OnBeginConversation = [&](TObject*, TMSConversation* C) {
        events.push_back(u"begin " + GUIDToString(C->GetHandle()));
    };
    f.Broker->OnEndConversation = [&](TObject*, TMSConversation* C, const String& Text, Integer Code) {
        events.push_back(u"end " + GUIDToString(C->GetHandle()) + u" " + Text + u" " + IntToStr(Code));
    };

    ASSERT_TRUE(f.Broker->Receive());
    TMSMessage* m = f.Broker->GetCurrentMessage();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetAsString(), u"hello");
    EXPECT_EQ(m->GetMessageType(), u"//m");
    EXPECT_EQ(m->GetValidation(), mvNone);
    ASSERT_NE(m->GetConversation(), nullptr);
    EXPECT_FALSE(m->GetConversation()->GetIsInitiator());
    EXPECT_EQ(m->GetConversation()->GetContractName(), u"c1");
    EXPECT_EQ(GUIDToString(m->GetConversation()->GetGroupId()), u"{" + G1 + u"}");
    EXPECT_EQ(f.Broker->GetConversationCount(), 1);

    ASSERT_TRUE(f.Broker->Receive());
    m = f.Broker->GetCurrentMessage();
    EXPECT_TRUE(m->GetIsEmpty());
    EXPECT_EQ(m->GetValidation(), mvEmpty);

    // The end-dialog message's conversation goes with the next receive.
    ASSERT_TRUE(f.Broker->Receive());
    m = f.Broker->GetCurrentMessage();
    EXPECT_EQ(m->GetValidation(), mvXML);
    EXPECT_EQ(f.Broker->GetConversationCount(), 1);
    EXPECT_EQ(GUIDToString(f.Broker->GetConversation(0)->GetHandle()), u"{" + H2 + u"}");
    EXPECT_EQ(events, (std::vector<String>{u"begin {" + H1 + u"}", u"end {" + H1 + u"}  0", u"begin {" + H2 + u"}",
                                           u"end {" + H2 + u"} The dialog has exceeded the specified LIFETIME. -8489"}));
    // One RECEIVE gave all three.
    Integer receives = 0;
    for (const String& s : f.Sent())
        receives += s.rfind(u"RECEIVE", 0) == 0 ? 1 : 0;
    EXPECT_EQ(receives, 1);
}

TEST(MSServiceBroker, MessageFieldsOfXmlBodies)
{
    TStringList names, values;
    MSBrokerMessageFields(u"<Error a=\"1\"><Code>-8489</Code><Description>gone</Description></Error>", &names,
                          &values);
    EXPECT_EQ(names.GetText(), u"Error\r\na\r\nCode\r\nDescription\r\n");
    EXPECT_EQ(values.GetText(), u"\r\n1\r\n-8489\r\ngone\r\n");
    // A body cut short keeps what was read before the break.
    names.Clear();
    values.Clear();
    MSBrokerMessageFields(u"<Error><Code>7</Code><!-- ", &names, &values);
    EXPECT_EQ(names.GetText(), u"Error\r\nCode\r\n");
    EXPECT_EQ(values.GetText(), u"\r\n7\r\n");
}

TEST(MSServiceBroker, ServerObjectsQuoteNamesAndShareOneQueueSuffix)
{
    ServiceBrokerTFixture f;
    TMSServiceBroker b(nullptr);
    b.SetConnection(f.Connection.get());
    b.SetService(u"O'Hare]x");
    b.CreateServerObjects(u"http://schemas.microsoft.com/SQL/Notifications/PostQueryNotification");
    b.DropServerObjects();
    const std::vector<String> sql = f.Sent();
    ASSERT_EQ(sql.size(), 2u);
    EXPECT_EQ(sql[0], u"IF NOT EXISTS (SELECT * FROM sys.service_queues WHERE name = 'O''Hare]x_QUEUE') CREATE "
                      u"QUEUE [O'Hare]]x_QUEUE]\r\nIF NOT EXISTS (SELECT * FROM sys.services WHERE name = "
                      u"'O''Hare]x') CREATE SERVICE [O'Hare]]x] ON QUEUE [O'Hare]]x_QUEUE]"
                      u"([http://schemas.microsoft.com/SQL/Notifications/PostQueryNotification])");
    EXPECT_EQ(sql[1], u"IF EXISTS (SELECT * FROM sys.services WHERE name = 'O''Hare]x') DROP SERVICE "
                      u"[O'Hare]]x]\r\nIF EXISTS (SELECT * FROM sys.service_queues WHERE name = "
                      u"'O''Hare]x_QUEUE') DROP QUEUE [O'Hare]]x_QUEUE]");
}

TEST(MSServiceBroker, AssignCopiesConnectionServiceAndHandler)
{
    ServiceBrokerTFixture f;
    Integer calls = 0;
    f.Broker->SetOnMessage([&](TObject*) { ++calls; });
    TMSServiceBroker copy(nullptr);
    copy.Assign(f.Broker.get());
    EXPECT_EQ(copy.GetConnection(), f.Connection.get());
    EXPECT_EQ(copy.GetService(), u"svc");
    ASSERT_TRUE(copy.GetOnMessage());
    copy.GetOnMessage()(&copy);
    EXPECT_EQ(calls, 1);
}

TEST(MSServiceBroker, NameListsAreSorted)
{
    ServiceBrokerTFixture f;
    ScriptStatement(*f.Server, u"SELECT name FROM sys.service_queues", {u"name"}, {{u"b"}, {u"a"}});
    TStringList names;
    f.Broker->GetQueueNames(&names);
    EXPECT_EQ(names.GetText(), u"a\r\nb\r\n");
    EXPECT_EQ(f.Sent(), std::vector<String>{u"SELECT name FROM sys.service_queues"});
}

TEST(MSServiceBroker, ListenerDeliversMessagesOnTheMainThread)
{
    ServiceBrokerTFixture f;
    ScriptStatement(*f.Server, u"WAITFOR (RECEIVE", ServiceBrokerMessageColumns,
                    {{u"hello", u"1", u"1", u"{" + G1 + u"}", u"{" + H1 + u"}", u"0", u"c1", u"65536", u"//m",
                      u"65537", u"N"}},
                    {}, true);
    HoldWaits(*f.Server, true);
    Integer delivered = 0;
    f.Broker->SetOnMessage([&](TObject*) { ++delivered; });
    f.Broker->SetAsyncNotification(true);
    EXPECT_TRUE(f.Broker->GetAsyncNotification());
    EXPECT_TRUE(PumpUntil([&] { return delivered == 1; }));

    // The message is listed already: Receive takes it without a statement.
    ASSERT_TRUE(f.Broker->Receive());
    EXPECT_EQ(f.Broker->GetCurrentMessage()->GetAsString(), u"hello");
    TMSConversation* c = f.Broker->GetCurrentMessage()->GetConversation();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ServiceBrokerMessage([&] { f.Broker->Receive(c); }), u"Cannot perform this operation in AsyncNotification mode");
    EXPECT_EQ(ServiceBrokerMessage([&] { f.Broker->SetOnMessage(nullptr); }),
              u"Cannot perform this operation in AsyncNotification mode");

    HoldWaits(*f.Server, false);
    f.Broker->SetAsyncNotification(false);
    EXPECT_FALSE(f.Broker->GetAsyncNotification());
    // Every wait was the listener's, as long as the server allows.
    Integer waits = 0;
    for (const String& s : f.Sent())
        if (s.find(u"RECEIVE") != String::npos) {
            EXPECT_EQ(s, u"WAITFOR (RECEIVE " + ReceiveColumns + u"[svc_QUEUE]), TIMEOUT 2147483647");
            ++waits;
        }
    EXPECT_GE(waits, 1);
    // Without a service there is nothing to listen to.
    TMSServiceBroker bare(nullptr);
    bare.SetConnection(f.Connection.get());
    EXPECT_EQ(ServiceBrokerMessage([&] { bare.SetAsyncNotification(true); }), u"Service not defined");
    EXPECT_FALSE(bare.GetAsyncNotification());
}

// A stop's break reaches only a statement that is running. Here it comes
// while the listener is past its look at whether it must end and has not
// yet sent its next receive: the listener is held at that point until it
// has been told to end. The receive it sends then waits on the peer until a
// break ends it, so the stop must break again; a stop that breaks once
// waits for ever.
TEST(MSServiceBroker, ListenerStoppedBetweenTwoReceivesHasTheNextReceiveBroken)
{
    KVX_START_TDS_PEER(peer, R"js({"rules": [
        {"match": "SELECT q.name", "reply": [{"rows": {"cols": [["name", "nvarchar(128)"]],
            "rows": [["svc_QUEUE"]]}}]},
        {"match": "WAITFOR", "reply": [{"hang": true}]}]})js");
    auto c = MSTdsPeerConnection(peer);
    c->Connect();
    TMSServiceBroker broker(nullptr);
    broker.SetConnection(c.get());
    broker.SetService(u"svc");

    std::atomic<bool> held{false};
    SetMSBrokerListenerTurnHook([&held](const TThread& Listener) {
        held = true;
        // Only a stop that never tells the listener to end reaches the
        // bound; the test then fails on the receive count below.
        for (int i = 0; i < 120000 && !Listener.GetTerminated(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    struct TUnhook {
        ~TUnhook() { SetMSBrokerListenerTurnHook(nullptr); }
    } unhook;
    broker.SetAsyncNotification(true);
    for (int i = 0; i < 120000 && !held; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(held);

    broker.SetAsyncNotification(false);
    EXPECT_FALSE(broker.GetAsyncNotification());
    // The listener sent its receive after the stop began, and a break
    // ended it: the peer saw both.
    std::size_t waits = 0;
    for (const std::string& line : peer.Log())
        waits += line.find("WAITFOR (RECEIVE") != std::string::npos ? 1 : 0;
    EXPECT_EQ(waits, 1u) << peer.Dump();
    EXPECT_FALSE(peer.Requests("ATTENTION").empty()) << peer.Dump();
}

}  // namespace MSServiceBrokerTest
