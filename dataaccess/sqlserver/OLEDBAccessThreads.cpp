// Worker threads whose reports arrive on the thread that made them: the
// worker only queues (events, the copy of its exception, its state); the
// wrapper's window-less timer picks the queue up on the main thread, so
// every handler runs where the wrapper was made and can touch components.
//
// A handler may free its wrapper (typically in OnTerminate). Delivery
// therefore marks itself running, and a Free during it only records the
// wish; the wrapper goes once delivery has finished with it.
#include "sqlserver/OLEDBAccessThreads.h"

#include "store/Win32Timer.h"

#include <algorithm>
#include <cassert>
#include <utility>
#include <vector>

namespace {

constexpr UINT WrapperTimerPeriod = 10;

// Every live wrapper, so that the shared timer procedure can find the one
// its timer id belongs to.
std::mutex& WrappersLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<TCRThreadWrapper*>& Wrappers()
{
    static std::vector<TCRThreadWrapper*> list;
    return list;
}

// Shows an exception raised by a handler the way the application shows
// errors of its events; delivery goes on afterwards.
void ShowHandlerException(TObject* Sender) noexcept
{
    ApplicationHandleException(Sender);
}

}  // namespace

// ---------------------------------------------------------------------------
// TCREvent

void TCREvent::Set()
{
    std::lock_guard<std::mutex> lock(FLock);
    FSet = true;
    FCond.notify_all();
}

void TCREvent::Reset()
{
    std::lock_guard<std::mutex> lock(FLock);
    FSet = false;
}

void TCREvent::Wait()
{
    std::unique_lock<std::mutex> lock(FLock);
    FCond.wait(lock, [this] { return FSet; });
}

bool TCREvent::IsSet() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FSet;
}

// ---------------------------------------------------------------------------
// TCRThread

TCRThread::TCRThread(TCRThreadWrapper* Owner) : TThread(true), FOwner(Owner)
{
    assert(Owner != nullptr);
}

void TCRThread::Execute()
{
    FStartEvent.Set();
    try {
        InternalExecute();
    } catch (const EAbort&) {
        // A deliberate stop is no failure to report.
    } catch (const Exception& E) {
        FOwner->DoException(E);
    } catch (const std::exception& E) {
        FOwner->DoException(Exception(String(E.what(), E.what() + std::char_traits<char>::length(E.what()))));
    } catch (...) {
        FOwner->DoException(Exception(u"Unknown exception in worker thread"));
    }
    FOwner->SetThreadState(tsFinished);
}

void TCRThread::PostEvent(std::unique_ptr<TObject> Event)
{
    FOwner->PostEvent(std::move(Event));
}

void TCRThread::SendEvent(TObject* Event)
{
    if (GetTerminated())
        return;
    FOwner->SendEvent(Event);
}

// ---------------------------------------------------------------------------
// TCRThreadWrapper

TCRThreadWrapper::TCRThreadWrapper(const TCRThreadClass& ThreadClass, bool CreateSuspended)
{
    StartTimer();
    {
        std::lock_guard<std::mutex> lock(WrappersLock());
        Wrappers().push_back(this);
    }
    try {
        FThread = ThreadClass(this);
    } catch (...) {
        // No destructor runs for a constructor that fails.
        StopTimer();
        std::lock_guard<std::mutex> lock(WrappersLock());
        auto& list = Wrappers();
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        throw;
    }
    assert(FThread != nullptr);
    if (!CreateSuspended)
        Resume();
}

TCRThreadWrapper::~TCRThreadWrapper()
{
    assert(FLockDestroy);
    {
        std::lock_guard<std::mutex> lock(FEventsLock);
        FEvents.clear();
    }
    StopTimer();
    std::lock_guard<std::mutex> lock(WrappersLock());
    auto& list = Wrappers();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void TCRThreadWrapper::Free()
{
    if (FLockDestroy)
        return;
    if (FDoTimerProcessing) {
        FDestroyAfterTimer = true;
        return;
    }
    FLockDestroy = true;
    // A running worker refers to this wrapper: it must end first, its
    // closing steps included, before its object goes.
    Terminate();
    if (FThreadState != tsSuspended)
        FThread->WaitFor();
    FThread.reset();
    delete this;
}

void TCRThreadWrapper::StartTimer()
{
    const UINT_PTR id = SetTimer(nullptr, FTimerID, WrapperTimerPeriod, &TCRThreadWrapper::TimerProc);
    if (id == 0)
        throw EOSError(u"Cannot create the worker thread's timer", 0);
    std::lock_guard<std::mutex> lock(WrappersLock());
    FTimerID = id;
}

void TCRThreadWrapper::StopTimer()
{
    if (FTimerID == 0)
        return;
    KillTimer(nullptr, FTimerID);
    std::lock_guard<std::mutex> lock(WrappersLock());
    FTimerID = 0;
}

void TCRThreadWrapper::TimerProc(HWND, UINT, UINT_PTR IdEvent, DWORD)
{
    TCRThreadWrapper* wrapper = nullptr;
    {
        std::lock_guard<std::mutex> lock(WrappersLock());
        for (TCRThreadWrapper* w : Wrappers())
            if (w->FTimerID == IdEvent) {
                wrapper = w;
                break;
            }
    }
    if (wrapper)
        wrapper->ProcessEvents();
}

void TCRThreadWrapper::Resume()
{
    if (FThreadState != tsSuspended)
        return;
    FThreadState = tsExecuting;
    FThread->Start();
    FThread->WaitForStart();
}

void TCRThreadWrapper::Terminate()
{
    TCRThreadState state = FThreadState.load();
    if (state == tsExecuting) {
        // The worker may finish meanwhile: only a running one becomes
        // terminating.
        FThreadState.compare_exchange_strong(state, tsTerminating);
        FThread->WaitForStart();
        FThread->Terminate();
        FSendEventProcessed.Set();
        WaitFor();
    } else if (state == tsFinished) {
        ProcessEvents();
    }
}

void TCRThreadWrapper::WaitFor()
{
    const TCRThreadState state = FThreadState.load();
    if (state == tsExecuting || state == tsTerminating || (state == tsFinished && !FThread->GetFinished()))
        FThread->WaitFor();
    if (state != tsSuspended)
        ProcessEvents();
}

void TCRThreadWrapper::PostEvent(std::unique_ptr<TObject> Event)
{
    std::lock_guard<std::mutex> lock(FEventsLock);
    FEvents.push_back(std::move(Event));
}

void TCRThreadWrapper::SendEvent(TObject* Event)
{
    {
        std::lock_guard<std::mutex> lock(FSendLock);
        FSendEvent = Event;
    }
    FSendEventProcessed.Wait();
    FSendEventProcessed.Reset();
    // Released by Terminate rather than by delivery: the event lives on
    // the worker's side and must not be delivered once it has returned.
    std::lock_guard<std::mutex> lock(FSendLock);
    FSendEvent = nullptr;
}

void TCRThreadWrapper::DoException(const Exception& E)
{
    SetException(std::make_exception_ptr(Exception(E.GetMessage())));
}

void TCRThreadWrapper::SetException(std::exception_ptr E)
{
    FException = std::move(E);
}

void TCRThreadWrapper::ProcessEvents()
{
    if (FDoTimerProcessing)
        return;
    FDoTimerProcessing = true;
    StopTimer();

    TObject* sent = nullptr;
    {
        std::lock_guard<std::mutex> lock(FSendLock);
        sent = FSendEvent;
    }
    if (sent) {
        try {
            if (OnSendEvent)
                OnSendEvent(this, sent);
        } catch (...) {
            ShowHandlerException(this);
        }
        {
            std::lock_guard<std::mutex> lock(FSendLock);
            FSendEvent = nullptr;
        }
        FSendEventProcessed.Set();
    }

    for (;;) {
        std::unique_ptr<TObject> event;
        {
            std::lock_guard<std::mutex> lock(FEventsLock);
            if (FEvents.empty())
                break;
            event = std::move(FEvents.front());
            FEvents.pop_front();
        }
        // The handler runs without the lock: the worker keeps posting.
        try {
            if (OnPostEvent)
                OnPostEvent(this, event.get());
        } catch (...) {
            ShowHandlerException(this);
        }
    }

    // The worker writes its exception before it finishes, so the copy is
    // complete once the state reads finished.
    const bool finished = FThreadState == tsFinished;
    const bool deliverEnd = finished && !FTerminateDelivered;
    if (deliverEnd && FException) {
        std::exception_ptr stored = std::exchange(FException, nullptr);
        bool fail = true;
        try {
            try {
                std::rethrow_exception(stored);
            } catch (Exception& E) {
                if (OnException)
                    OnException(this, E, fail);
            }
        } catch (...) {
            ShowHandlerException(this);
        }
        FTerminateDelivered = true;
        try {
            if (OnTerminate)
                OnTerminate(this);
        } catch (...) {
            ShowHandlerException(this);
        }
        if (fail) {
            try {
                std::rethrow_exception(stored);
            } catch (...) {
                ShowHandlerException(this);
            }
        }
    } else if (deliverEnd) {
        FTerminateDelivered = true;
        try {
            if (OnTerminate)
                OnTerminate(this);
        } catch (...) {
            ShowHandlerException(this);
        }
    }

    FDoTimerProcessing = false;
    if (!FLockDestroy && ((finished && FFreeOnTerminate) || FDestroyAfterTimer)) {
        FDestroyAfterTimer = false;
        Free();
        return;
    }
    // Nothing more can come once the end was delivered.
    if (!FTerminateDelivered && !FLockDestroy)
        StartTimer();
}

Integer CRThreadWrapperCount()
{
    std::lock_guard<std::mutex> lock(WrappersLock());
    return static_cast<Integer>(Wrappers().size());
}
