// A timer component that fires on its creating thread through that thread's
// message loop: it owns a hidden window and runs window timer 1 of it, so
// OnTimer is called from the loop's dispatch, never from another thread.
// The memory dataset uses it for the delayed refresh of a detail dataset;
// the SQL Server provider for a periodic task of its own.
//
// The application's exception handler lives here too: a handler that raises
// inside a window procedure must not unwind through the message loop, so the
// error is handed to whatever the application installed.
#pragma once

#include "classes/Component.h"
#include "windows/Messages.h"

#include <exception>
#include <functional>

// The application object's exception handler: Sender is the object whose
// event raised. Without one installed, ApplicationHandleException writes the
// message to the standard error stream (a service has no screen to show it).
using TApplicationExceptionEvent = std::function<void(TObject* Sender, std::exception_ptr E)>;
void SetApplicationOnException(TApplicationExceptionEvent Handler);
// Hands the exception being handled to the application's handler. Must be
// called from inside a catch block; never raises.
void ApplicationHandleException(TObject* Sender) noexcept;

class TWin32Timer : public TComponent {
public:
    explicit TWin32Timer(TComponent* AOwner);
    ~TWin32Timer() override;
    String ClassName() const override { return u"TWin32Timer"; }

    // Milliseconds between two OnTimer calls; 0 stops the timer.
    Cardinal GetInterval() const { return FInterval; }
    void SetInterval(Cardinal Value);
    bool GetEnabled() const { return FEnabled; }
    void SetEnabled(bool Value);
    const TNotifyEvent& GetOnTimer() const { return FOnTimer; }
    // Always restarts the countdown, even when the handler is the same.
    void SetOnTimer(TNotifyEvent Value);

    // The hidden window (for tests and for code that posts to it).
    HWND GetWindowHandle() const { return FWindowHandle; }

protected:
    // Called for every WM_TIMER of the window.
    virtual void Timer();

private:
    void UpdateTimer();
    void WndProc(TMessage& Msg);

    Cardinal FInterval = 1000;
    HWND FWindowHandle = nullptr;
    TNotifyEvent FOnTimer;
    bool FEnabled = true;
};
