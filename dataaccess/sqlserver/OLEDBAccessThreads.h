// Worker threads whose reports arrive on the thread that made them.
//
// A TCRThreadWrapper lives on the main thread and owns one TCRThread. What
// the worker reports (posted events, one synchronous event, the exception
// that ended it, its end) is queued here and delivered on the main thread
// by a 10 ms window-less timer, which fires only while that thread pumps
// messages; WaitFor and Terminate deliver directly instead. Non-blocking
// execution, background fetching and the notification listener build on it.
#pragma once

#include "rtl/Exceptions.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"
#include "windows/Messages.h"
#include "windows/Thread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

enum TCRThreadState { tsSuspended, tsExecuting, tsTerminating, tsFinished };

class TCRThreadWrapper;

// A manual-reset event: Set releases every waiter until Reset.
class TCREvent {
public:
    void Set();
    void Reset();
    void Wait();
    bool IsSet() const;

private:
    mutable std::mutex FLock;
    std::condition_variable FCond;
    bool FSet = false;
};

// The worker. Subclasses put the work into InternalExecute; it runs once
// the wrapper resumes the thread.
class TCRThread : public TThread {
public:
    explicit TCRThread(TCRThreadWrapper* Owner);
    String ClassName() const override { return u"TCRThread"; }

    TCRThreadWrapper* GetOwner() const { return FOwner; }
    // Worker side: queue an event for the owner's OnPostEvent (the wrapper
    // owns it from now on) and go on.
    void PostEvent(std::unique_ptr<TObject> Event);
    // Worker side: hand Event to the owner's OnSendEvent and wait until it
    // was delivered (or the wrapper terminates). Ignored once terminated.
    void SendEvent(TObject* Event);
    void WaitForStart() { FStartEvent.Wait(); }

protected:
    void Execute() final;
    // The work body; empty here.
    virtual void InternalExecute() {}

private:
    TCRThreadWrapper* FOwner;
    TCREvent FStartEvent;
};

// Makes the worker for a wrapper: the wrapper can run any subclass.
using TCRThreadClass = std::function<std::unique_ptr<TCRThread>(TCRThreadWrapper* Owner)>;

template <class T>
TCRThreadClass CRThreadClassOf()
{
    return [](TCRThreadWrapper* Owner) { return std::make_unique<T>(Owner); };
}

using TCRThreadEvent = std::function<void(TObject* Sender, TObject* Event)>;
using TCRThreadExceptionEvent = std::function<void(TObject* Sender, Exception& E, bool& Fail)>;
using TCRThreadTerminateEvent = std::function<void(TObject* Sender)>;

// Created on the thread that will receive the events, with new; released
// with Free (never delete), or by itself after delivering the end when
// free-on-terminate is set.
class TCRThreadWrapper : public TObject {
public:
    // The worker comes from ThreadClass; unless CreateSuspended it is
    // resumed at once (a subclass that overrides the virtual slots must
    // create it suspended: its own part is not built yet here).
    TCRThreadWrapper(const TCRThreadClass& ThreadClass, bool CreateSuspended);
    String ClassName() const override { return u"TCRThreadWrapper"; }

    // The wrapper goes now, or at the end of the delivery that is running.
    void Free();

    void Resume();
    void Terminate();
    void WaitFor();

    virtual void PostEvent(std::unique_ptr<TObject> Event);
    virtual void SendEvent(TObject* Event);
    // Keeps a copy of the worker's exception (called on the worker).
    virtual void DoException(const Exception& E);

    TCRThread* GetThread() const { return FThread.get(); }
    TCRThreadState GetThreadState() const { return FThreadState.load(); }
    void SetThreadState(TCRThreadState Value) { FThreadState = Value; }
    bool GetFreeOnTerminate() const { return FFreeOnTerminate; }
    void SetFreeOnTerminate(bool Value) { FFreeOnTerminate = Value; }
    bool GetTerminated() const { return FThread->GetTerminated(); }
    UINT_PTR GetTimerID() const { return FTimerID; }

    TCRThreadEvent OnPostEvent;
    TCRThreadEvent OnSendEvent;
    TCRThreadExceptionEvent OnException;
    TCRThreadTerminateEvent OnTerminate;

    // Delivers what the worker reported so far; the timer, Terminate and
    // WaitFor run it.
    void ProcessEvents();

protected:
    ~TCRThreadWrapper() override;
    // The stored copy; subclasses' DoException fill it.
    void SetException(std::exception_ptr E);

private:
    friend class TCRThread;
    static void TimerProc(HWND Wnd, UINT Msg, UINT_PTR IdEvent, DWORD Time);
    void StartTimer();
    void StopTimer();

    UINT_PTR FTimerID = 0;
    std::unique_ptr<TCRThread> FThread;
    std::mutex FEventsLock;
    std::deque<std::unique_ptr<TObject>> FEvents;
    std::exception_ptr FException;
    std::atomic<TCRThreadState> FThreadState{tsSuspended};
    bool FFreeOnTerminate = false;
    bool FDoTimerProcessing = false;
    bool FLockDestroy = false;
    bool FDestroyAfterTimer = false;
    // Once the end was delivered it is not delivered again.
    bool FTerminateDelivered = false;
    std::mutex FSendLock;
    TObject* FSendEvent = nullptr;
    TCREvent FSendEventProcessed;
};

// How many wrappers are alive in the process.
Integer CRThreadWrapperCount();

// ---------------------------------------------------------------------------
// The waiter of a non-blocking execution (OLEDBAccessExecute.cpp).

using TRunMethod = std::function<void()>;

class TExecuteThread : public TCRThread {
public:
    using TCRThread::TCRThread;
    String ClassName() const override { return u"TExecuteThread"; }
    TRunMethod FRunMethod;

protected:
    void InternalExecute() override
    {
        if (FRunMethod)
            FRunMethod();
    }
};

// Keeps a provider error as a full copy of its own class, so that a server
// error (with its severity and server fields) arriving from the worker is
// still recognised, for example as a lost connection.
class TOLEDBThreadWrapper : public TCRThreadWrapper {
public:
    using TCRThreadWrapper::TCRThreadWrapper;
    String ClassName() const override { return u"TOLEDBThreadWrapper"; }
    void DoException(const Exception& E) override;

protected:
    ~TOLEDBThreadWrapper() override = default;
};
