// The DB monitor client: one per process (GetDBMonitor), shared by every
// SQL monitor component that traces to the external DB monitor program.
//
// A traced operation must never wait for the network, so the client only
// turns an event into a message and puts it into a fixed ring of 1001 slots
// under one short lock; a single send thread drains the ring through the
// socket packer, connecting on demand. When the ring is full the new message
// is dropped; when the monitor cannot be reached the message is discarded.
// After every (re)connection the startup message goes out first, so that the
// monitor always learns who is talking before the first event.
//
// The ring is shared with the send thread only through the lock: the thread
// takes the message at the head under it, sends without it, and moves the
// head under it again. The slot stays occupied while its message is sent, so
// producers never write into it.
#pragma once

#include "framework/DBMonitorMessages.h"

#include "rtl/Object.h"
#include "rtl/RtlTypes.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Connection settings of a monitor component for the DB monitor.
class TDBMonitorOptions : public TPersistent {
public:
    String ClassName() const override { return u"TDBMonitorOptions"; }

    const String& GetHost() const { return FHost; }
    void SetHost(const String& Value) { FHost = Value; }
    Integer GetPort() const { return FPort; }
    void SetPort(Integer Value) { FPort = Value; }
    Integer GetReconnectTimeout() const { return FReconnectTimeout; }
    void SetReconnectTimeout(Integer Value) { FReconnectTimeout = Value; }
    Integer GetSendTimeout() const { return FSendTimeout; }
    void SetSendTimeout(Integer Value) { FSendTimeout = Value; }

protected:
    // Copies into another TDBMonitorOptions; any other destination is left
    // as it is.
    void AssignTo(TPersistent* Dest) const override;

private:
    String FHost;
    Integer FPort = 1000;
    Integer FReconnectTimeout = 5000;
    Integer FSendTimeout = 1000;
};

// A monitor component's description of one traced event.
struct TMonitorEvent {
    Cardinal EventID = 0;
    Integer EventType = 0;
    Integer ObjectID = 0;
    String ObjectName;
    Integer ObjectType = 0;
    String ObjectTypeName;
    Integer ParentID = 0;
    String ParentName;
    Integer ParentType = 0;
    String ParentTypeName;
    String Description;
    String SQL;
    TMsgSQLParams Params;
    bool Failed = false;
    String ErrorText;
    Integer RowsAffected = 0;
    std::vector<String> CallStack;
};

class TDBMonitor;

// The client's sender: drains the ring whenever messages arrive, and drains
// it once more when told to end, so that messages queued before (such as the
// finished message) still go out.
class TEventSendThread {
public:
    // Starts the thread at once.
    explicit TEventSendThread(TDBMonitor* DBMonitor);
    // Terminates and waits for the thread.
    ~TEventSendThread();
    TEventSendThread(const TEventSendThread&) = delete;
    TEventSendThread& operator=(const TEventSendThread&) = delete;

    // Marks the thread terminated and wakes it.
    void Terminate();

private:
    TDBMonitor* FDBMonitor;  // not owned
    std::thread FThread;

    void Execute();
};

class TDBMonitor : public TObject {
public:
    // Ring slots; one stays free to tell a full ring from an empty one, so
    // at most CacheSize - 1 messages wait.
    static constexpr Integer CacheSize = 1001;

    TDBMonitor();
    // Ends the send thread after it has drained the ring.
    ~TDBMonitor() override;
    String ClassName() const override { return u"TDBMonitor"; }

    // Queues the startup message / a finished message.
    void Startup();
    void Finish();
    // Queues an event start and writes its new id (1, 2, ... unique in the
    // process) into Event.EventID.
    void SendEventStart(TMonitorEvent& Event);
    // Queues an event end for Event.EventID. Id 0 closes the event this
    // thread started last.
    void SendEventEnd(const TMonitorEvent& Event);
    void SendEvent(TMonitorEvent& Event);

    // Makes sure a connection exists; called by the send thread only.
    virtual bool IsMonitorActive();

    // Settings are read by the send thread when it connects, so they are
    // guarded by the ring's lock.
    String GetCaption() const;
    void SetCaption(const String& Value);
    String GetHost() const;
    void SetHost(const String& Value);
    Integer GetPort() const;
    void SetPort(Integer Value);
    Cardinal GetReconnectTimeout() const;
    void SetReconnectTimeout(Cardinal Value);
    Cardinal GetSendTimeout() const;
    void SetSendTimeout(Cardinal Value);
    bool GetIsDesigning() const;
    void SetIsDesigning(bool Value);

private:
    friend class TEventSendThread;

    std::unique_ptr<TSocketMessagePacker> FPacker;
    // IsMonitorActive had to open a new connection (send thread only).
    bool FReconnected = false;
    String FCaption;
    String FHost;
    Integer FPort = 0;
    Cardinal FReconnectTimeout = 5000;
    Cardinal FSendTimeout = 1000;
    std::atomic<Integer> FLastEventID{0};
    std::array<TEventMessage*, CacheSize> FEventCache{};
    Integer FCacheHead = 0;
    Integer FCacheTail = 0;
    std::unique_ptr<TStartupMessage> FStartupMessage;
    mutable std::mutex FAddEventLock;
    std::condition_variable FNewMesEvent;
    bool FNewMes = false;  // the event's state (auto-reset)
    bool FTerminated = false;
    std::unique_ptr<TEventSendThread> FSendThread;
    bool FIsDesigning = false;
    // Tells this client's id records apart from those of an earlier client
    // in the same thread-local slot.
    const UInt64 FSerial;

    static Integer NextSlot(Integer Slot) { return Slot == CacheSize - 1 ? 0 : Slot + 1; }
    TStartupMessage* GetStartupMessage();
    void AddEvent(TEventMessage* Msg);
    void FreeMessage(TEventMessage* Msg);
    // The send thread's body: wait, drain, until terminated.
    void SendLoop();
    void Drain();
    void SendOne(TEventMessage* Msg);
};

// The process-wide client, created on first call and freed at exit.
TDBMonitor* GetDBMonitor();
