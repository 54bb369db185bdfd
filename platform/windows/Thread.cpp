// TThread over std::thread. The thread object may delete itself when it
// ends (FreeOnTerminate); it then detaches its std::thread first, so
// nothing joins a thread that no longer has an owner.
#include "windows/Thread.h"

#include "rtl/SysServices.h"

#include <cassert>

TThread::TThread(bool createSuspended)
{
    if (!createSuspended) Start();
}

TThread::~TThread() { StopAndWait(); }

void TThread::StopAndWait()
{
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) {
        Terminate();
        FThread.join();
    }
}

void TThread::Start()
{
    std::unique_lock<std::mutex> lock(FLock);
    if (FStarted) return;
    FStarted = true;
    FThread = std::thread([this] { Run(); });
    // The id is known before Start returns, as with a system thread handle.
    FIdKnown.wait(lock, [this] { return FThreadID != 0; });
    // A thread that frees itself may end at once; it waits for this before
    // running, so Start never touches a freed object.
    FStartReturned = true;
    FIdKnown.notify_all();
}

void TThread::Terminate() { FTerminated.store(true); }

bool TThread::GetFinished() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FFinished;
}

Integer TThread::WaitFor()
{
    assert(!FFreeOnTerminate && "a thread that frees itself cannot be waited for");
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
    return FReturnValue;
}

void TThread::DoTerminate()
{
    if (OnTerminate) OnTerminate(this);
}

void TThread::Run()
{
    {
        std::unique_lock<std::mutex> lock(FLock);
        FThreadID = GetCurrentThreadId();
        FIdKnown.notify_all();
        FIdKnown.wait(lock, [this] { return FStartReturned; });
    }
    try {
        if (!GetTerminated()) Execute();
    } catch (...) {
        FFatalException = std::current_exception();
    }
    DoTerminate();
    bool freeIt;
    {
        std::lock_guard<std::mutex> lock(FLock);
        FFinished = true;
        freeIt = FFreeOnTerminate;
    }
    if (freeIt) {
        FThread.detach();
        delete this;
    }
}
