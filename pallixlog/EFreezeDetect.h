// Hang detection: a background thread pings the program's main window and,
// when the window's thread stops answering for longer than the configured
// time ("Freeze Timeout", seconds), reports that thread with its call
// stack as an EFrozenApplication through the exception manager. The
// logger's start-up starts it only when the main module's "Freeze
// Activate" is on, and its shutdown stops it.
//
// Ticks and sleeps run on the message clock (windows/Messages.h), so tests
// move time by hand instead of waiting for it.
#pragma once

#include "pallixlog/EBase.h"
#include "rtl/Exceptions.h"
#include "windows/Messages.h"
#include "windows/ThreadLayer.h"

#include <functional>

KVX_DECLARE_EXCEPTION(EFrozenApplication, Exception);

// THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION:
// what reading a frozen thread's registers and stack needs.
constexpr Cardinal FREEZE_THREAD_ACCESS = 74;

// The detector's thread object: which thread and window it watches and a
// handle of that thread of its own. Created suspended; the caller starts
// it once it is fully built.
class TFreezeThread : public TThreadEx {
public:
    // threadId 0 watches the calling thread; mainWnd nullptr the
    // application's main window. A given handle is duplicated; without one
    // (or when that fails) the thread is opened by id, and a failure raises
    // the OS error.
    TFreezeThread(Cardinal threadId, HWND mainWnd, HTHREAD threadHandle);
    ~TFreezeThread() override;
    String ClassName() const override { return u"TFreezeThread"; }

    Cardinal GetWatchedThreadID() const { return FThreadID; }
    HWND GetMainWnd() const { return FMainWnd; }

protected:
    // The watch loop: pings of 50 ms whose waits add up while the window
    // is silent, and a report of the culprit once they reach the limit.
    // After an answer hungAfterAnswer says which thread counts as hung
    // anyway (0: none, and the count starts again).
    void Watch(const std::function<Cardinal()>& hungAfterAnswer);

    Cardinal FThreadID = 0;
    HTHREAD FThreadHandle = nullptr;
    HWND FMainWnd = nullptr;
};

// Watches the main window with WM_NULL pings of 50 ms: time spent waiting
// for answers adds up, an answer resets the count, and reaching the limit
// reports the watched thread.
class TMainThreadFreezeDetectionThread : public TFreezeThread {
public:
    using TFreezeThread::TFreezeThread;
    String ClassName() const override { return u"TMainThreadFreezeDetectionThread"; }

protected:
    void Execute() override;

private:
    // Leaves the window alone for six steps.
    Cardinal HungAfterAnswer();
};

// The same watch, but an answering window is no proof of life: every
// registered thread's wait chain is read, and a thread in a deadlock counts
// as hung like a silent window, and is the one reported. Chosen where the
// system offers wait-chain traversal.
class TWCTFreezeDetectionThread : public TFreezeThread {
public:
    using TFreezeThread::TFreezeThread;
    String ClassName() const override { return u"TWCTFreezeDetectionThread"; }

protected:
    void Execute() override;

private:
    // The first deadlocked registered thread, after one step.
    Cardinal HungAfterAnswer();
};

// Starts the one detector for threadId (0: the calling thread) and window;
// does nothing in the IDE, when a detector already runs, without main-module
// options or when their FreezeActivate is off.
void StartHangDetection(Cardinal threadId = 0, HWND window = nullptr, HTHREAD threadHandle = nullptr);
// Tells the detector to end, waits for it and frees it. Without one, nothing.
void StopHangDetection();
// The running detector, nil when none.
TFreezeThread* GetHangDetector();
// Reports threadId (0: the main thread) as frozen: its registers and stack
// are read, and an EFrozenApplication with that stack and the stacks of
// the other threads goes to the exception manager. Nothing is reported
// when the thread's registers cannot be read. Never for the calling thread.
void ReportFreeze(Cardinal threadId, HTHREAD threadHandle);
// True while a freeze report runs; the detector does not count then.
bool IsFreezeReportInProgress();
