// Per-thread message queues with hidden windows and timers.
//
// Every thread that touches this API gets a message queue. A hidden window
// (AllocateHWnd) belongs to the thread that created it; messages posted or
// sent to it from any thread run its window procedure on that thread, and
// only when that thread pumps (ProcessMessages, GetMessage, PeekMessage,
// WaitForMessage). Timers work the same way: nothing fires by itself, a due
// timer produces one WM_TIMER when its thread next looks at its queue.
//
// Time comes from an injectable millisecond clock so that tests can move it.
#pragma once

#include "rtl/Exceptions.h"
#include "rtl/RtlTypes.h"

#include <cstdint>
#include <functional>

// The Windows names below live in the global namespace, where the ODBC and
// TDS client headers a database backend includes declare some of them too
// (<sqltypes.h>: UINT, DWORD, HWND; <sybdb.h> and <sqltypes.h>: BOOL, BYTE,
// WORD). C++ accepts a repeated alias only for the very same type, so each
// name shared with them is spelled exactly as they spell it, in either
// include order, and the names only they declare (BOOL is a macro in
// <sqltypes.h>) are left to them.
using UINT = unsigned int;
#if __SIZEOF_LONG__ == 4
using DWORD = unsigned long;
#else
using DWORD = unsigned int;
#endif
static_assert(sizeof(UINT) == 4 && sizeof(DWORD) == 4, "UINT and DWORD are 32 bits");
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT_PTR = std::uintptr_t;

// Window handle: opaque, nullptr is "no window". An untyped pointer, as the
// ODBC headers declare it.
using HWND = void*;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;

// Timers shorter than this run at this period, as the platform does.
constexpr UINT USER_TIMER_MINIMUM = 0x0000000A;
constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

// No time limit for WaitForMessage.
constexpr DWORD INFINITE = 0xFFFFFFFF;

// A message as a window procedure sees it; Result is the answer to a sent
// message.
struct TMessage {
    UINT Msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    LRESULT Result = 0;
};

// A message as it is taken from a queue. hwnd is nullptr for messages to the
// thread itself (PostThreadMessage, WM_QUIT).
struct TMsg {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    DWORD time = 0;
};

using TWndMethod = std::function<void(TMessage& message)>;
// Called for a timer that was given a procedure instead of a window.
using TIMERPROC = std::function<void(HWND hwnd, UINT msg, UINT_PTR idEvent, DWORD time)>;

// Identifier of a thread's message queue (never 0).
using TMessageThreadId = DWORD;

// The calling thread's queue identifier.
TMessageThreadId GetMessageThreadId();

// Creates a hidden window owned by the calling thread whose window procedure
// is method. Messages the method does not answer keep Result 0.
HWND AllocateHWnd(TWndMethod method);
// Destroys the window with its timers; queued messages for it are dropped.
// A null or unknown handle is ignored.
void DeallocateHWnd(HWND wnd);
bool IsWindow(HWND wnd);
// The thread that owns the window, 0 for an unknown one.
TMessageThreadId GetWindowThreadId(HWND wnd);

// Queues a message for the window's thread; false for an unknown window.
bool PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Runs the window procedure and answers its Result. On the window's own
// thread the call is direct; from another thread the caller blocks until
// the owner pumps and handles it (meanwhile the caller still handles
// messages sent to its own thread, so two threads sending to each other do
// not deadlock). An exception of the window procedure reaches the sender.
// 0 for an unknown window or when the owner thread ends first.
LRESULT SendMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
// SendMessageTimeoutW flags: SMTO_BLOCK keeps the caller from handling
// messages sent to its own thread while it waits.
constexpr UINT SMTO_NORMAL = 0x0000;
constexpr UINT SMTO_BLOCK = 0x0001;
using DWORD_PTR = std::uintptr_t;
// The last error of a send to a window that is gone.
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
// SendMessage with a limit of timeoutMs on the message clock. Answers
// nonzero, with the window procedure's Result in *result (when given), when
// the procedure ran in time; otherwise 0 with the last error ERROR_TIMEOUT,
// or ERROR_INVALID_WINDOW_HANDLE for an unknown window or an owner thread
// that ends first. A message the owner has not taken when the limit passes
// is withdrawn: the window never sees a message its sender gave up on.
LRESULT SendMessageTimeoutW(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                            DWORD_PTR* result);
// Queues a message (hwnd nullptr) for a thread; false when the thread has
// no queue.
bool PostThreadMessage(TMessageThreadId threadId, UINT msg, WPARAM wParam, LPARAM lParam);
// Asks the calling thread's loop to end: once its queue is otherwise empty,
// GetMessage answers WM_QUIT (with wParam = exitCode).
void PostQuitMessage(int exitCode);

// Starts (or restarts: same window and id) a timer of the calling thread.
// With a window, the timer posts WM_TIMER (wParam = id) to it and the window
// must belong to the calling thread; the answer is id (1 when id is 0), or 0
// for an unknown or foreign window. Without a window the timer calls proc
// and the answer is a new identifier, unless id names an existing
// window-less timer of this thread, which is restarted. Setting a timer
// restarts its period from now.
UINT_PTR SetTimer(HWND wnd, UINT_PTR idEvent, UINT elapse, TIMERPROC proc = nullptr);
// Stops the timer; false when there is no such timer.
bool KillTimer(HWND wnd, UINT_PTR idEvent);

// Takes the next message of the calling thread without waiting: sent
// messages are handled first, then posted messages, then the WM_QUIT
// request, then due timers (at most one WM_TIMER each per look). With
// remove false the message stays queued (a peeked timer is not consumed).
bool PeekMessage(TMsg& msg, bool remove = true);
// Waits until a message is available and takes it; false for WM_QUIT.
bool GetMessage(TMsg& msg);
// Waits up to timeoutMs (INFINITE: no limit) for a message and takes it;
// false when none came in time. The limit is real time, not the message
// clock, so a worker never hangs on a clock that a test holds still.
bool WaitForMessage(TMsg& msg, DWORD timeoutMs);
// Runs the window procedure (or the timer procedure) of a message taken
// from the queue; thread messages are not dispatched (answer 0).
LRESULT DispatchMessage(const TMsg& msg);
// The answer of a window procedure that does not handle a message.
LRESULT DefWindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Handles every message and due timer the calling thread has now, then
// returns. Answers false when it took WM_QUIT (the loop should end).
bool ProcessMessages();

// The clock of timers and message times, in milliseconds. SetMessageClock
// installs a clock (an empty function restores the steady clock) and wakes
// every waiting thread so that it looks at its timers again. The clock is
// called with the queues locked and must not call this API.
std::uint64_t MessageClockNow();
void SetMessageClock(std::function<std::uint64_t()> clock);
// The message clock as the system's 32-bit tick counter (it wraps).
DWORD GetMessageTickCount();
// Sleeps for ms of the message clock. Under an injected clock the sleeper
// looks at the clock every millisecond of real time, so a test that holds
// the clock still holds the sleeper too.
void MessageClockSleep(DWORD ms);
