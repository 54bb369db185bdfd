// TThread over the run time's thread creation (BeginThread). The thread
// object may delete itself when it ends (FreeOnTerminate); it then detaches
// its thread first, so nothing joins a thread that no longer has an owner.
#include "windows/Thread.h"

#include "rtl/HoldOff.h"
#include "rtl/SysServices.h"
#include "windows/ThreadLayer.h"

#include <cassert>
#include <chrono>

TThread::TThread(bool createSuspended)
{
    if (!createSuspended) Start();
}

TThread::~TThread() { StopAndWait(); }

bool TThread::IsCallingThread() const { return ::pthread_equal(FThread, ::pthread_self()) != 0; }

void TThread::StopAndWait()
{
    if (Joinable() && !IsCallingThread()) {
        Terminate();
        ::pthread_join(FThread, nullptr);
        FHasThread = false;
    }
}

Cardinal TThread::ThreadProc(void* self)
{
    static_cast<TThread*>(self)->Run();
    return 0;
}

void TThread::Start()
{
    std::unique_lock<THoldOffMutex> lock(FLock);
    if (FStarted) return;
    FStarted = true;
    pthread_t thread = BeginThread(nullptr, 0, &TThread::ThreadProc, this, 0, nullptr, true, String());
    if (!thread) {
        FStarted = false;
        RaiseLastOSError();
    }
    FThread = thread;
    FHasThread = true;
    // The id is known before Start returns, as with a system thread handle.
    FStateChanged.wait(lock, [this] { return FThreadID != 0; });
    // A thread that frees itself may end at once; it waits for this before
    // running, so Start never touches a freed object.
    FStartReturned = true;
    FStateChanged.notify_all();
}

void TThread::Terminate() { FTerminated.store(true); }

bool TThread::GetFinished() const
{
    std::lock_guard<THoldOffMutex> lock(FLock);
    return FFinished;
}

Integer TThread::WaitFor()
{
    assert(!FFreeOnTerminate && "a thread that frees itself cannot be waited for");
    if (Joinable() && !IsCallingThread()) {
        ::pthread_join(FThread, nullptr);
        FHasThread = false;
    }
    return FReturnValue;
}

bool TThread::WaitForFinished(Cardinal Milliseconds)
{
    std::unique_lock<THoldOffMutex> lock(FLock);
    if (!FStarted) return true;
    return FStateChanged.wait_for(lock, std::chrono::milliseconds(Milliseconds), [this] { return FFinished; });
}

void TThread::DoTerminate()
{
    if (OnTerminate) OnTerminate(this);
}

void TThread::Run()
{
    {
        std::unique_lock<THoldOffMutex> lock(FLock);
        FThreadID = GetCurrentThreadId();
        FStateChanged.notify_all();
        FStateChanged.wait(lock, [this] { return FStartReturned; });
    }
    try {
        if (!GetTerminated()) Execute();
    } catch (...) {
        FFatalException = std::current_exception();
    }
    DoTerminate();
    bool freeIt;
    {
        std::lock_guard<THoldOffMutex> lock(FLock);
        FFinished = true;
        freeIt = FFreeOnTerminate;
        // Under the lock: a thread that frees itself has no waiter, and
        // one that does not outlives this call.
        FStateChanged.notify_all();
    }
    if (freeIt) {
        ::pthread_detach(FThread);
        FHasThread = false;
        delete this;
    }
}
