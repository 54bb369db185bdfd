// A minimal thread object in the run time's shape: created suspended or
// running, Execute in the new thread, DoTerminate when it ends, the
// exception that ended it kept as FatalException, ReturnValue as the exit
// code, optional freeing when it ends.
//
// C++ builds an object base first, so a thread started from a base
// constructor could run Execute before a derived class is complete. Classes
// that add state of their own therefore create the thread suspended and
// call Start once constructed.
#pragma once

#include "rtl/HoldOff.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <pthread.h>

class TThread : public TObject {
public:
    explicit TThread(bool createSuspended);
    // Waits for a running thread (after Terminate) before it goes.
    ~TThread() override;
    String ClassName() const override { return u"TThread"; }

    void Start();
    void Terminate();
    // Waits for the end of Execute and DoTerminate; answers ReturnValue.
    Integer WaitFor();
    // Waits at most Milliseconds for the end of Execute and DoTerminate;
    // answers whether the thread has ended (true for one never started).
    bool WaitForFinished(Cardinal Milliseconds);

    Cardinal GetThreadID() const { return FThreadID; }
    bool GetTerminated() const { return FTerminated.load(); }
    bool GetFinished() const;
    bool GetFreeOnTerminate() const { return FFreeOnTerminate; }
    void SetFreeOnTerminate(bool value) { FFreeOnTerminate = value; }
    // The exception that ended Execute, or null.
    std::exception_ptr GetFatalException() const { return FFatalException; }
    Integer GetReturnValue() const { return FReturnValue; }
    void SetReturnValue(Integer value) { FReturnValue = value; }
    std::function<void(TObject* sender)> OnTerminate;

protected:
    virtual void Execute() = 0;
    // Runs in the thread after Execute; calls OnTerminate.
    virtual void DoTerminate();
    // Terminate and wait; what the destructor does, for derived
    // destructors that must stop the thread before their own state goes.
    void StopAndWait();

private:
    void Run();
    static Cardinal ThreadProc(void* self);
    // Not yet joined or detached.
    bool Joinable() const { return FHasThread; }
    bool IsCallingThread() const;

    // Started through the run time's thread creation (BeginThread), so
    // that its hook point (the exception logger's) sees every thread
    // object.
    pthread_t FThread{};
    bool FHasThread = false;
    Cardinal FThreadID = 0;
    std::atomic<bool> FTerminated{false};
    bool FFreeOnTerminate = false;
    bool FStarted = false;
    std::exception_ptr FFatalException;
    Integer FReturnValue = 0;
    mutable THoldOffMutex FLock;
    // Signalled when the id is known, when Start has returned and when
    // the thread has finished.
    std::condition_variable_any FStateChanged;
    bool FFinished = false;
    bool FStartReturned = false;
};
