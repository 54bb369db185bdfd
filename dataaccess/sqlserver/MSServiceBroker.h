// Conversations through SQL Server Service Broker: a component that opens
// dialogs from its own service, sends messages on them, receives the
// messages of its service's queue (optionally waiting for them), ends
// conversations and creates or drops the queue and service it needs. Every
// statement runs through a private query on the component's connection;
// conversation handles are uniqueidentifier values.
// Sources: MSServiceBroker.cpp.
#pragma once

#include "sqlserver/MSAccess.h"
#include "sqlserver/OLEDBAccessThreads.h"

#include "rtl/Guid.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// The queue's validation letters E, N and X.
enum TMSMessageValidation { mvEmpty, mvNone, mvXML };

class TMSServiceBroker;
class TMSConversation;

// One received message. The broker owns it; it keeps its conversation.
class TMSMessage : public TObject {
public:
    String ClassName() const override { return u"TMSMessage"; }

    // The body read as UTF-16 (both names give the same text).
    String GetAsString() const;
    String GetAsWideString() const { return GetAsString(); }
    // The body read in the system's ANSI code page.
    String GetAsAnsiString() const;
    const TBytes& GetAsBytes() const { return FBody; }
    TMSConversation* GetConversation() const { return FConversation; }
    Int64 GetQueuingOrder() const { return FQueuingOrder; }
    const TGUID& GetConversationGroupId() const { return FConversationGroupId; }
    const TGUID& GetConversationHandle() const { return FConversationHandle; }
    Int64 GetMessageSequenceNumber() const { return FMessageSequenceNumber; }
    const String& GetServiceContractName() const { return FServiceContractName; }
    const String& GetMessageType() const { return FMessageType; }
    Integer GetMessageTypeId() const { return FMessageTypeId; }
    TMSMessageValidation GetValidation() const { return FValidation; }
    // The body was NULL.
    bool GetIsEmpty() const { return FIsEmpty; }
    // Names and values of an XML body's elements and attributes, in two
    // parallel lists; empty for other messages.
    TStrings* GetParams();
    TStrings* GetParamValues();

private:
    friend class TMSServiceBroker;
    void ParseXMLFields();

    TBytes FBody;
    TMSConversation* FConversation = nullptr;
    std::unique_ptr<TStringList> FParams;
    std::unique_ptr<TStringList> FParamValues;
    Int64 FQueuingOrder = 0;
    TGUID FConversationGroupId{};
    TGUID FConversationHandle{};
    Int64 FMessageSequenceNumber = 0;
    String FServiceContractName;
    String FMessageType;
    Integer FMessageTypeId = 0;
    TMSMessageValidation FValidation = mvNone;
    bool FIsEmpty = false;
};

// One conversation of the broker, which owns it. Ending it frees it.
class TMSConversation : public TObject {
public:
    TMSConversation(TMSServiceBroker* Broker, const TGUID& Handle, const String& FarService, bool IsInitiator);
    String ClassName() const override { return u"TMSConversation"; }

    const TGUID& GetHandle() const { return FHandle; }
    // Asked from the server while unknown.
    TGUID GetGroupId();
    // Moves the conversation to another group.
    void SetGroupId(const TGUID& Value);
    String GetFarService();
    String GetContractName();
    bool GetIsInitiator() const { return FIsInitiator; }
    TMSServiceBroker* GetServiceBroker() const { return FServiceBroker; }

    void Send(const String& MessageBody, const String& MessageType = String());
    void Send(const AnsiString& MessageBody, const String& MessageType = String());
    void Send(const TBytes& MessageBody, const String& MessageType = String());
    void SendEmpty(const String& MessageType = String());
    // Both end and free the conversation, also when the server refuses.
    void EndConversation(bool Cleanup = false);
    void EndConversationWithError(const String& ErrorMessage, Integer ErrorCode, bool Cleanup = false);
    // Seconds.
    void BeginTimer(Integer Timeout);
    String GetTransmissionStatus();

private:
    friend class TMSServiceBroker;
    // "CONVERT(uniqueidentifier, 'h')" of the handle.
    String HandleExpr() const;
    void DoSend(const TBytes* Body, const String& MessageType);
    void ReadGroupAndContract();

    TGUID FHandle;
    TGUID FGroupId{};
    String FFarService;
    bool FIsInitiator;
    TMSServiceBroker* FServiceBroker;
    String FContractName;
};

using TMSConversationEvent = std::function<void(TObject* Sender, TMSConversation* Conversation)>;
using TMSEndConversationEvent =
    std::function<void(TObject* Sender, TMSConversation* Conversation, const String& ErrorMessage, Integer ErrorCode)>;
using TMSMessageEvent = std::function<void(TObject* Sender)>;

class TMSServiceBroker : public TComponent {
public:
    explicit TMSServiceBroker(TComponent* Owner);
    ~TMSServiceBroker() override;
    String ClassName() const override { return u"TMSServiceBroker"; }

    TMSConnection* GetConnection() const { return FConnection; }
    // A change frees the open conversations.
    void SetConnection(TMSConnection* Value);
    const String& GetService() const { return FService; }
    // "Cannot perform this operation with open conversations" while
    // conversations are open (outside design and update).
    void SetService(const String& Value);
    Integer GetFetchRows() const { return FFetchRows; }
    void SetFetchRows(Integer Value);
    // Milliseconds; -1 does not wait.
    Integer GetWaitTimeout() const { return FWaitTimeout; }
    void SetWaitTimeout(Integer Value);

    TMSConversation* BeginDialog(const String& TargetService, const String& TargetDatabase = String(),
                                 bool UseEncryption = false, TMSConversation* RelatedConversation = nullptr,
                                 Integer LifeTime = 0, const String& Contract = String());
    TMSConversation* BeginDialog(const String& TargetService, const String& TargetDatabase, bool UseEncryption,
                                 const TGUID& GroupId, Integer LifeTime = 0, const String& Contract = String());
    // True when a message became the current message.
    bool Receive(TMSConversation* Conversation = nullptr);
    TMSMessage* GetCurrentMessage();

    void GetQueueNames(TStrings* List);
    void GetServiceNames(TStrings* List);
    void GetContractNames(TStrings* List);
    void GetMessageTypeNames(TStrings* List);
    // The service's queue is the service name with "_QUEUE".
    void CreateServerObjects(const String& Contract);
    void DropServerObjects();

    TMSConversation* GetConversation(Integer Index) const;
    Integer GetConversationCount() const { return static_cast<Integer>(FConversations.size()); }
    // The queue of the service, asked once.
    String GetQueue();
    // A connection with From's settings but none of its login prompt and
    // connect events, for statements that must not wait on From's.
    static std::unique_ptr<TMSConnection> PrivateConnection(TMSConnection* From);
    // The RECEIVE statement for a queue, a conversation or none, a wait
    // time-out (-1: none) and a row limit (0: none).
    static String ReceiveSQL(const String& Queue, const TMSConversation* Conversation, Integer WaitTimeout,
                             Integer FetchRows);

    // Messages arrive by themselves: a listener thread with a connection of
    // its own waits on the queue and OnMessage runs on this thread, which
    // must pump messages, once for each message received.
    bool GetAsyncNotification() const { return FAsyncNotification; }
    void SetAsyncNotification(bool Value);
    // While notification is on: "Cannot perform this operation in
    // AsyncNotification mode" (outside design and update).
    void SetOnMessage(TMSMessageEvent Value);
    const TMSMessageEvent& GetOnMessage() const { return FOnMessage; }

    TMSConversationEvent OnBeginConversation;
    TMSEndConversationEvent OnEndConversation;

    void Notification(TComponent* AComponent, TOperation Operation) override;
    // A stored AsyncNotification of True starts notification once every
    // property is in place (at design time a failure is left to the
    // designer).
    void Loaded() override;

protected:
    // Another broker takes Connection, Service and OnMessage.
    void AssignTo(TPersistent* Dest) const override;

private:
    friend class TMSConversation;
    friend class TMSListenThread;

    TMSConversation* BeginDialogWith(const String& TargetService, const String& TargetDatabase, bool UseEncryption,
                                     TMSConversation* RelatedConversation, const TGUID* GroupId, Integer LifeTime,
                                     const String& Contract);
    TMSConversation* AddConversation(const TGUID& Handle, const String& FarService, bool IsInitiator);
    TMSConversation* FindConversation(const TGUID& Handle) const;
    std::unique_ptr<TMSConversation> TakeConversation(TMSConversation* Conversation);
    void FreeConversations();
    // Connects (counted); "Connection is not defined" without one.
    void Connect();
    void Disconnect();
    TMSQuery* Query();
    // Asks the server for the service's queue with Q and caches it.
    void LookUpQueue(TMSQuery* Q);
    // Runs the RECEIVE statement; the rows become messages. Returns their
    // number. The listener's query has a connection of its own: the
    // broker's connection is used only for the broker's own query.
    Integer FetchMessages(TMSQuery* Query, const String& SQL, bool UseBrokerConnection = true);
    void StartNotification();
    void StopNotification();
    void DispatchFetched(Integer Count);
    void FilterListenerError(Exception& E, bool& Fail);
    void GetNames(const String& SQL, TStrings* List);
    void ConnectChange(bool Connecting);

    std::unique_ptr<TMSQuery> FQuery;
    String FReceiveSQL;
    std::vector<std::unique_ptr<TMSConversation>> FConversations;
    std::mutex FMessagesLock;
    std::deque<std::unique_ptr<TMSMessage>> FMessages;
    bool FLastReceived = false;
    TMSConnection* FConnection = nullptr;
    String FService;
    String FQueue;
    Integer FFetchRows = 0;
    Integer FWaitTimeout = -1;
    TMSMessageEvent FOnMessage;
    bool FAsyncNotification = false;
    // AsyncNotification read from a stored form, applied by Loaded.
    bool FStreamedAsyncNotification = false;
    // Released with Free, which ends the thread first.
    TCRThreadWrapper* FListener = nullptr;
    TMSQuery* FListenerQuery = nullptr;
    bool FStopping = false;
};

// For tests: called on a notification listener at the start of each turn,
// once the listener found it was not told to end, before it asks the
// server again. Set only while no listener runs; empty in a program.
void SetMSBrokerListenerTurnHook(std::function<void(const TThread& Listener)> Hook);

// A name as a bracketed identifier, inner closing brackets doubled.
String MSBrokerQuoteName(const String& Name);
// The fields of an XML message body: each element adds its name with an
// empty value, a text right after an element's start becomes that entry's
// value, each attribute adds its name and value. The body comes from the
// server: malformed XML ends the list where it stops making sense.
void MSBrokerMessageFields(const String& Xml, TStrings* Names, TStrings* Values);
