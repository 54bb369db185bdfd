// The DB monitor client: message building, the ring and its send thread.
#include "framework/DBMonitorClient.h"

#include "rtl/Format.h"
#include "rtl/SysServices.h"

#include <cassert>

namespace {

// The last id each thread started, per client, so that an end without an id
// closes the caller's own event and not whichever another thread started
// last.
struct TThreadLastEvent {
    UInt64 Serial = 0;
    Integer EventID = 0;
};
thread_local TThreadLastEvent tlsLastEvent;

std::atomic<UInt64> gMonitorSerial{0};

} // namespace

void TDBMonitorOptions::AssignTo(TPersistent* Dest) const
{
    if (auto* d = dynamic_cast<TDBMonitorOptions*>(Dest)) {
        d->FHost = FHost;
        d->FPort = FPort;
        d->FReconnectTimeout = FReconnectTimeout;
        d->FSendTimeout = FSendTimeout;
    }
}

// ---------------------------------------------------------------------------
// Send thread

TEventSendThread::TEventSendThread(TDBMonitor* DBMonitor) : FDBMonitor(DBMonitor)
{
    FThread = std::thread([this] { Execute(); });
}

TEventSendThread::~TEventSendThread()
{
    Terminate();
    if (FThread.joinable())
        FThread.join();
}

void TEventSendThread::Terminate()
{
    std::lock_guard<std::mutex> lock(FDBMonitor->FAddEventLock);
    FDBMonitor->FTerminated = true;
    FDBMonitor->FNewMes = true;
    FDBMonitor->FNewMesEvent.notify_all();
}

void TEventSendThread::Execute()
{
    try {
        FDBMonitor->SendLoop();
    } catch (...) {
        // The thread ends; the ring fills and later messages are dropped.
    }
}

// ---------------------------------------------------------------------------
// Client

TDBMonitor::TDBMonitor() : FSerial(++gMonitorSerial) {}

TDBMonitor::~TDBMonitor()
{
    FSendThread.reset();
    // Whatever the thread left behind (it may have ended on an error).
    for (Integer i = FCacheHead; i != FCacheTail; i = NextSlot(i))
        FreeMessage(FEventCache[static_cast<std::size_t>(i)]);
}

String TDBMonitor::GetCaption() const
{
    std::lock_guard<std::mutex> lock(FAddEventLock);
    return FCaption;
}

void TDBMonitor::SetCaption(const String& Value)
{
    std::lock_guard<std::mutex> lock(FAddEventLock);
    FCaption = Value;
}

String TDBMonitor::GetHost() const
{
    std::lock_guard<std::mutex> lock(FAddEventLock);
    return FHost;
}

void TDBMonitor::SetHost(const String& Value)
{
    std::lock_guard<std::mutex> lock(FAddEventLock);
    FHost = Value;
}

Integer TDBMonitor::GetPort() const
{
    std::lock_guard<std::mutex> lock(FAddEventLock);
    return FPort;
}

void TDBMonitor::SetPort(Integer Value)
{
    std::lock_guard<std::mutex> lock(FAddEventLock);
    FPort = Value;
}

Cardinal TDBMonitor::GetReconnectTimeout() const
{
    std::lock_guard<std::mutex> lock(FAddEventLock);
    return FReconnectTimeout;
}

void TDBMonitor::SetReconnectTimeout(Cardinal Value)
{
    std::lock_guard<std::mutex> lock(FAddEventLock);
    FReconnectTimeout = Value;
}

Cardinal TDBMonitor::GetSendTimeout() const
{
    std::lock_guard<std::mutex> lock(FAddEventLock);
    return FSendTimeout;
}

void TDBMonitor::SetSendTimeout(Cardinal Value)
{
    std::lock_guard<std::mutex> lock(FAddEventLock);
    FSendTimeout = Value;
}

bool TDBMonitor::GetIsDesigning() const
{
    std::lock_guard<std::mutex> lock(FAddEventLock);
    return FIsDesigning;
}

void TDBMonitor::SetIsDesigning(bool Value)
{
    std::lock_guard<std::mutex> lock(FAddEventLock);
    FIsDesigning = Value;
}

void TDBMonitor::FreeMessage(TEventMessage* Msg)
{
    if (Msg != FStartupMessage.get())
        delete Msg;
}

TStartupMessage* TDBMonitor::GetStartupMessage()
{
    // Built once, by whichever thread needs it first; read-only afterwards.
    std::lock_guard<std::mutex> lock(FAddEventLock);
    if (!FStartupMessage) {
        auto msg = std::make_unique<TStartupMessage>();
        msg->ProcessId = static_cast<Integer>(GetCurrentProcessId());
        msg->EventType = 0;
        msg->Description = Format(u"%s monitoring is started", {FCaption});
        msg->ExeName = ParamStr(0);
        if (msg->ExeName.empty())
            msg->ExeName = GetModuleFileName();
        FStartupMessage = std::move(msg);
    }
    return FStartupMessage.get();
}

void TDBMonitor::AddEvent(TEventMessage* Msg)
{
    std::lock_guard<std::mutex> lock(FAddEventLock);
    Integer next = NextSlot(FCacheTail);
    if (next == FCacheHead) {
        FreeMessage(Msg);
        return;
    }
    FEventCache[static_cast<std::size_t>(FCacheTail)] = Msg;
    FCacheTail = next;
    FNewMes = true;
    FNewMesEvent.notify_one();
    if (!FSendThread)
        FSendThread = std::make_unique<TEventSendThread>(this);
}

void TDBMonitor::Startup() { AddEvent(GetStartupMessage()); }

void TDBMonitor::Finish()
{
    auto msg = std::make_unique<TEventMessage>();
    msg->ProcessId = static_cast<Integer>(GetCurrentProcessId());
    msg->EventType = 1;
    msg->Description = Format(u"%s monitoring is finished", {GetCaption()});
    AddEvent(msg.release());
}

void TDBMonitor::SendEventStart(TMonitorEvent& Event)
{
    Integer id = ++FLastEventID;
    Event.EventID = static_cast<Cardinal>(id);
    tlsLastEvent = {FSerial, id};

    auto msg = std::make_unique<TEventStartMessage>();
    msg->ProcessId = static_cast<Integer>(GetCurrentProcessId());
    msg->EventType = Event.EventType;
    msg->Description = Event.Description;
    msg->StartTime = GetTickCount();
    msg->EventID = id;
    msg->ObjectID = Event.ObjectID;
    msg->ObjectName = Event.ObjectName;
    msg->ObjectType = Event.ObjectType;
    msg->ObjectTypeName = Event.ObjectTypeName;
    msg->ParentID = Event.ParentID;
    msg->ParentName = Event.ParentName;
    msg->ParentType = Event.ParentType;
    msg->ParentTypeName = Event.ParentTypeName;
    msg->SQL = Event.SQL;
    msg->Params = Event.Params;
    msg->CallStack = Event.CallStack;
    AddEvent(msg.release());
}

void TDBMonitor::SendEventEnd(const TMonitorEvent& Event)
{
    auto msg = std::make_unique<TEventEndMessage>();
    msg->ProcessId = static_cast<Integer>(GetCurrentProcessId());
    msg->EventType = Event.EventType;
    msg->Description = Event.Description;
    msg->EndTime = GetTickCount();
    if (Event.EventID != 0)
        msg->EventID = static_cast<Integer>(Event.EventID);
    else if (tlsLastEvent.Serial == FSerial)
        msg->EventID = tlsLastEvent.EventID;
    else
        // This thread started nothing: the most recent event of the process.
        msg->EventID = FLastEventID.load();
    msg->Failed = Event.Failed;
    msg->ErrorText = Event.ErrorText;
    msg->Params = Event.Params;
    msg->RowsAffected = Event.RowsAffected;
    AddEvent(msg.release());
}

void TDBMonitor::SendEvent(TMonitorEvent& Event)
{
    SendEventStart(Event);
    SendEventEnd(Event);
}

bool TDBMonitor::IsMonitorActive()
{
    if (FPacker && FPacker->CheckActive())
        return true;
    if (!FPacker)
        FPacker = std::make_unique<TSocketMessagePacker>();
    {
        std::lock_guard<std::mutex> lock(FAddEventLock);
        FPacker->SetHost(FHost);
        FPacker->SetPort(FPort);
        FPacker->SetReconnectTimeout(FReconnectTimeout);
        FPacker->SetSendTimeout(FSendTimeout);
    }
    FReconnected = FPacker->Open();
    return FReconnected;
}

void TDBMonitor::SendLoop()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(FAddEventLock);
            FNewMesEvent.wait(lock, [this] { return FNewMes; });
            FNewMes = false;
        }
        Drain();
        std::lock_guard<std::mutex> lock(FAddEventLock);
        if (FTerminated && FCacheHead == FCacheTail)
            return;
    }
}

void TDBMonitor::Drain()
{
    for (;;) {
        TEventMessage* msg;
        {
            std::lock_guard<std::mutex> lock(FAddEventLock);
            if (FCacheHead == FCacheTail)
                return;
            msg = FEventCache[static_cast<std::size_t>(FCacheHead)];
        }
        SendOne(msg);
        {
            std::lock_guard<std::mutex> lock(FAddEventLock);
            FEventCache[static_cast<std::size_t>(FCacheHead)] = nullptr;
            FCacheHead = NextSlot(FCacheHead);
        }
        FreeMessage(msg);
    }
}

void TDBMonitor::SendOne(TEventMessage* Msg)
{
    assert(Msg != nullptr);
    bool connected = FPacker && FPacker->CheckActive();
    bool finished = Msg->EventType == 1;
    FReconnected = false;
    // A finished message is worth nothing to a monitor that has not heard
    // the start, so it never opens a connection.
    bool up = finished ? connected : IsMonitorActive();
    if (!up)
        return;
    // The second probe may find the connection broken after the first
    // passed (a peer's reset arrives after the first send); a connection
    // opened then is new to the monitor as well.
    if ((!connected || FReconnected) && Msg->EventType != 0)
        FPacker->WriteMessage(*GetStartupMessage());
    FPacker->WriteMessage(*Msg);
    if (finished)
        FPacker->Close();
}

// ---------------------------------------------------------------------------

TDBMonitor* GetDBMonitor()
{
    static std::mutex lock;
    static std::unique_ptr<TDBMonitor> monitor;
    std::lock_guard<std::mutex> guard(lock);
    if (!monitor)
        monitor = std::make_unique<TDBMonitor>();
    return monitor.get();
}
