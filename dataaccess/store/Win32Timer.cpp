// The timer component over the thread message loop (see Win32Timer.h).
//
// The window is made with AllocateHWnd, whose procedure is this object's
// WndProc: the window's reference to its timer is the bound procedure
// itself, so there is no class registration to share or to repair, and two
// timers simply own two windows of the same thread.
#include "store/Win32Timer.h"

#include <cstdio>
#include <mutex>

namespace {

// The text the platform gives for a refused timer.
constexpr const Char* SOutOfTimers = u"Not enough timers available";

// The timer's one window timer.
constexpr UINT_PTR TimerId = 1;

std::mutex HandlerLock;
TApplicationExceptionEvent& Handler()
{
    static TApplicationExceptionEvent handler;
    return handler;
}

} // namespace

void SetApplicationOnException(TApplicationExceptionEvent Value)
{
    std::lock_guard<std::mutex> lock(HandlerLock);
    Handler() = std::move(Value);
}

void ApplicationHandleException(TObject* Sender) noexcept
{
    std::exception_ptr e = std::current_exception();
    TApplicationExceptionEvent handler;
    {
        std::lock_guard<std::mutex> lock(HandlerLock);
        handler = Handler();
    }
    try {
        if (handler) {
            handler(Sender, e);
            return;
        }
        if (e)
            std::rethrow_exception(e);
    } catch (const std::exception& x) {
        // The last resort: nothing else is listening.
        std::fprintf(stderr, "%s\n", x.what());
    } catch (...) {
        std::fprintf(stderr, "Unknown exception\n");
    }
}

TWin32Timer::TWin32Timer(TComponent* AOwner) : TComponent(AOwner)
{
    FWindowHandle = AllocateHWnd([this](TMessage& Msg) { WndProc(Msg); });
}

TWin32Timer::~TWin32Timer()
{
    FEnabled = false;
    UpdateTimer();
    DeallocateHWnd(FWindowHandle);
    FWindowHandle = nullptr;
}

void TWin32Timer::SetInterval(Cardinal Value)
{
    if (Value == FInterval)
        return;
    FInterval = Value;
    UpdateTimer();
}

void TWin32Timer::SetEnabled(bool Value)
{
    if (Value == FEnabled)
        return;
    FEnabled = Value;
    UpdateTimer();
}

void TWin32Timer::SetOnTimer(TNotifyEvent Value)
{
    FOnTimer = std::move(Value);
    UpdateTimer();
}

void TWin32Timer::Timer()
{
    if (FOnTimer)
        FOnTimer(this);
}

void TWin32Timer::UpdateTimer()
{
    KillTimer(FWindowHandle, TimerId);
    if (FInterval != 0 && FEnabled && FOnTimer)
        if (SetTimer(FWindowHandle, TimerId, FInterval) == 0)
            throw EOutOfResources(SOutOfTimers);
}

void TWin32Timer::WndProc(TMessage& Msg)
{
    if (Msg.Msg != WM_TIMER) {
        Msg.Result = DefWindowProc(FWindowHandle, Msg.Msg, Msg.wParam, Msg.lParam);
        return;
    }
    try {
        Timer();
    } catch (...) {
        ApplicationHandleException(this);
    }
    Msg.Result = 1;
}
