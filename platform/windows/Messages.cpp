#include "windows/Messages.h"

#include "rtl/HoldOff.h"
#include "rtl/SysServices.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

struct Queue;

struct SentMessage {
    HWND hwnd = nullptr;
    UINT msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    LRESULT result = 0;
    std::exception_ptr error;
    bool done = false;
    // Set when the owner ran the procedure (not when its thread ended).
    bool handled = false;
    std::shared_ptr<Queue> sender;
};

struct Timer {
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    UINT elapse = 0;
    std::uint64_t due = 0;
    std::shared_ptr<TIMERPROC> proc;
};

struct Queue {
    TMessageThreadId id = 0;
    bool alive = true;
    std::deque<TMsg> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::vector<Timer> timers;
    bool quit = false;
    int quitCode = 0;
    // Bumped on every change a waiting thread must look at.
    std::uint64_t wakeups = 0;
    std::condition_variable_any cv;
};

struct Window {
    std::shared_ptr<Queue> queue;
    std::shared_ptr<TWndMethod> method;
};

// All queues, windows and timers live under one lock; window procedures and
// timer procedures always run with it released.
struct MessageRegistry {
    THoldOffMutex mutex;
    std::unordered_map<TMessageThreadId, std::shared_ptr<Queue>> queues;
    std::unordered_map<std::uintptr_t, Window> windows;
    TMessageThreadId nextThreadId = 1;
    std::uintptr_t nextWindow = 0x100;
    UINT_PTR nextTimerId = 1;

    THoldOffMutex clockMutex;
    std::shared_ptr<const std::function<std::uint64_t()>> clock;
};

// Never destroyed: threads may still end (and drop their queues) while the
// process shuts down.
MessageRegistry& R()
{
    static MessageRegistry* registry = new MessageRegistry;
    return *registry;
}

void Signal(Queue& q)
{
    ++q.wakeups;
    q.cv.notify_all();
}

// Ends a thread's queue when the thread ends: its windows go away and any
// thread still waiting on a sent message gets its answer (0).
struct QueueHolder {
    std::shared_ptr<Queue> queue;
    ~QueueHolder()
    {
        if (!queue)
            return;
        MessageRegistry& r = R();
        std::lock_guard<THoldOffMutex> lk(r.mutex);
        queue->alive = false;
        r.queues.erase(queue->id);
        for (auto it = r.windows.begin(); it != r.windows.end();) {
            if (it->second.queue == queue)
                it = r.windows.erase(it);
            else
                ++it;
        }
        for (auto& s : queue->sent) {
            s->done = true;
            if (s->sender)
                Signal(*s->sender);
        }
        queue->sent.clear();
        queue->posted.clear();
        queue->timers.clear();
    }
};

thread_local QueueHolder tlsQueue;

std::shared_ptr<Queue> CurrentQueueLocked(MessageRegistry& r)
{
    if (!tlsQueue.queue) {
        auto q = std::make_shared<Queue>();
        q->id = r.nextThreadId++;
        r.queues[q->id] = q;
        tlsQueue.queue = q;
    }
    return tlsQueue.queue;
}

std::uintptr_t Key(HWND wnd)
{
    return reinterpret_cast<std::uintptr_t>(wnd);
}

Window* FindWindowLocked(MessageRegistry& r, HWND wnd)
{
    auto it = r.windows.find(Key(wnd));
    return it == r.windows.end() ? nullptr : &it->second;
}

std::uint64_t ClockNow(MessageRegistry& r)
{
    std::shared_ptr<const std::function<std::uint64_t()>> clock;
    {
        std::lock_guard<THoldOffMutex> lk(r.clockMutex);
        clock = r.clock;
    }
    if (clock)
        return (*clock)();
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool CustomClock(MessageRegistry& r)
{
    std::lock_guard<THoldOffMutex> lk(r.clockMutex);
    return r.clock != nullptr;
}

UINT ClampElapse(UINT elapse)
{
    return std::clamp(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
}

// Handles every message sent to q's thread by other threads.
void ProcessSentLocked(MessageRegistry& r, std::unique_lock<THoldOffMutex>& lk, const std::shared_ptr<Queue>& q)
{
    while (!q->sent.empty()) {
        auto s = q->sent.front();
        q->sent.pop_front();
        std::shared_ptr<TWndMethod> method;
        if (Window* w = FindWindowLocked(r, s->hwnd))
            method = w->method;
        lk.unlock();
        try {
            if (method && *method) {
                TMessage m{s->msg, s->wParam, s->lParam, 0};
                (*method)(m);
                s->result = m.Result;
            }
        } catch (...) {
            s->error = std::current_exception();
        }
        lk.lock();
        s->done = true;
        s->handled = true;
        if (s->sender)
            Signal(*s->sender);
    }
}

// The earliest due timer at time now, or nullptr.
Timer* DueTimer(Queue& q, std::uint64_t now)
{
    Timer* best = nullptr;
    for (Timer& t : q.timers)
        if (t.due <= now && (best == nullptr || t.due < best->due))
            best = &t;
    return best;
}

// timerNow: the time at which timers are judged due; a caller that loops
// passes a fixed time so that each timer fires at most once per pass.
bool PeekLocked(MessageRegistry& r, std::unique_lock<THoldOffMutex>& lk, const std::shared_ptr<Queue>& q, TMsg& msg,
                bool remove, std::optional<std::uint64_t> timerNow)
{
    ProcessSentLocked(r, lk, q);
    if (!q->posted.empty()) {
        msg = q->posted.front();
        if (remove)
            q->posted.pop_front();
        return true;
    }
    if (q->quit) {
        msg = TMsg{nullptr, WM_QUIT, static_cast<WPARAM>(q->quitCode), 0, static_cast<DWORD>(ClockNow(r))};
        if (remove)
            q->quit = false;
        return true;
    }
    if (!q->timers.empty()) {
        std::uint64_t now = ClockNow(r);
        if (Timer* t = DueTimer(*q, timerNow ? std::min(*timerNow, now) : now)) {
            msg = TMsg{t->hwnd, WM_TIMER, t->id, 0, static_cast<DWORD>(now)};
            // The period counts from the moment the timer was taken, so a
            // thread that pumps late gets one WM_TIMER, not a burst.
            if (remove)
                t->due = now + t->elapse;
            return true;
        }
    }
    return false;
}

// Waits on q's condition until something changes, a timer may be due or
// realDeadline passes.
void WaitLocked(MessageRegistry& r, std::unique_lock<THoldOffMutex>& lk, const std::shared_ptr<Queue>& q,
                std::optional<std::chrono::steady_clock::time_point> realDeadline)
{
    using namespace std::chrono;
    auto wait = milliseconds::max();
    if (!q->timers.empty()) {
        std::uint64_t now = ClockNow(r);
        std::uint64_t next = UINT64_MAX;
        for (const Timer& t : q->timers)
            next = std::min(next, t.due);
        wait = milliseconds(next > now ? static_cast<std::int64_t>(std::min<std::uint64_t>(next - now, 1u << 30)) : 0);
        // A clock injected by a test moves without telling anyone; look
        // again soon.
        if (CustomClock(r))
            wait = std::min(wait, milliseconds(5));
    }
    if (realDeadline) {
        auto left = duration_cast<milliseconds>(*realDeadline - steady_clock::now()) + milliseconds(1);
        wait = std::min(wait, std::max(left, milliseconds(0)));
    }
    std::uint64_t seen = q->wakeups;
    auto changed = [&] { return q->wakeups != seen; };
    if (wait == milliseconds::max())
        q->cv.wait(lk, changed);
    else
        q->cv.wait_for(lk, wait, changed);
}

}  // namespace

TMessageThreadId GetMessageThreadId()
{
    MessageRegistry& r = R();
    std::lock_guard<THoldOffMutex> lk(r.mutex);
    return CurrentQueueLocked(r)->id;
}

HWND AllocateHWnd(TWndMethod method)
{
    MessageRegistry& r = R();
    std::lock_guard<THoldOffMutex> lk(r.mutex);
    auto q = CurrentQueueLocked(r);
    std::uintptr_t key = r.nextWindow;
    r.nextWindow += 0x10;
    r.windows[key] = Window{q, std::make_shared<TWndMethod>(std::move(method))};
    return reinterpret_cast<HWND>(key);
}

void DeallocateHWnd(HWND wnd)
{
    if (wnd == nullptr)
        return;
    MessageRegistry& r = R();
    std::lock_guard<THoldOffMutex> lk(r.mutex);
    auto it = r.windows.find(Key(wnd));
    if (it == r.windows.end())
        return;
    auto q = it->second.queue;
    r.windows.erase(it);
    auto& timers = q->timers;
    timers.erase(std::remove_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.hwnd == wnd; }),
                 timers.end());
    auto& posted = q->posted;
    posted.erase(std::remove_if(posted.begin(), posted.end(), [&](const TMsg& m) { return m.hwnd == wnd; }),
                 posted.end());
}

bool IsWindow(HWND wnd)
{
    MessageRegistry& r = R();
    std::lock_guard<THoldOffMutex> lk(r.mutex);
    return wnd != nullptr && FindWindowLocked(r, wnd) != nullptr;
}

TMessageThreadId GetWindowThreadId(HWND wnd)
{
    MessageRegistry& r = R();
    std::lock_guard<THoldOffMutex> lk(r.mutex);
    Window* w = FindWindowLocked(r, wnd);
    return w ? w->queue->id : 0;
}

bool PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    MessageRegistry& r = R();
    std::lock_guard<THoldOffMutex> lk(r.mutex);
    Window* w = wnd ? FindWindowLocked(r, wnd) : nullptr;
    if (w == nullptr || !w->queue->alive)
        return false;
    w->queue->posted.push_back(TMsg{wnd, msg, wParam, lParam, static_cast<DWORD>(ClockNow(r))});
    Signal(*w->queue);
    return true;
}

namespace {

// A message sent by the window's own thread: the lock is let go and the
// procedure runs at once, so it may send and post messages itself.
LRESULT CallOwnWindowUnlocked(Window& w, std::unique_lock<THoldOffMutex>& lk, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto method = w.method;
    lk.unlock();
    TMessage m{msg, wParam, lParam, 0};
    if (method && *method)
        (*method)(m);
    return m.Result;
}

} // namespace

LRESULT SendMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    MessageRegistry& r = R();
    std::unique_lock<THoldOffMutex> lk(r.mutex);
    Window* w = wnd ? FindWindowLocked(r, wnd) : nullptr;
    if (w == nullptr)
        return 0;
    auto self = CurrentQueueLocked(r);
    if (w->queue == self)
        return CallOwnWindowUnlocked(*w, lk, msg, wParam, lParam);
    auto target = w->queue;
    if (!target->alive)
        return 0;
    auto s = std::make_shared<SentMessage>();
    s->hwnd = wnd;
    s->msg = msg;
    s->wParam = wParam;
    s->lParam = lParam;
    s->sender = self;
    target->sent.push_back(s);
    Signal(*target);
    while (!s->done) {
        if (!self->sent.empty()) {
            ProcessSentLocked(r, lk, self);
            continue;
        }
        std::uint64_t seen = self->wakeups;
        self->cv.wait(lk, [&] { return s->done || self->wakeups != seen; });
    }
    s->sender.reset();
    if (s->error)
        std::rethrow_exception(s->error);
    return s->result;
}

LRESULT SendMessageTimeoutW(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                            DWORD_PTR* result)
{
    MessageRegistry& r = R();
    std::unique_lock<THoldOffMutex> lk(r.mutex);
    Window* w = wnd ? FindWindowLocked(r, wnd) : nullptr;
    if (w == nullptr || !w->queue->alive) {
        lk.unlock();
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    auto self = CurrentQueueLocked(r);
    if (w->queue == self) {
        // The owner itself: the procedure runs at once, as with SendMessage.
        const LRESULT answer = CallOwnWindowUnlocked(*w, lk, msg, wParam, lParam);
        if (result)
            *result = static_cast<DWORD_PTR>(answer);
        return 1;
    }
    auto target = w->queue;
    auto s = std::make_shared<SentMessage>();
    s->hwnd = wnd;
    s->msg = msg;
    s->wParam = wParam;
    s->lParam = lParam;
    s->sender = self;
    target->sent.push_back(s);
    Signal(*target);
    const std::uint64_t deadline = ClockNow(r) + timeoutMs;
    const bool custom = CustomClock(r);
    // The answer is looked at before the clock, so an answer that came in
    // time is never taken for a time-out.
    while (!s->done) {
        if ((flags & SMTO_BLOCK) == 0 && !self->sent.empty()) {
            ProcessSentLocked(r, lk, self);
            continue;
        }
        const std::uint64_t now = ClockNow(r);
        if (now >= deadline)
            break;
        std::uint64_t seen = self->wakeups;
        // An injected clock moves without telling anyone: look again after
        // a millisecond of real time.
        auto wait = std::chrono::milliseconds(custom ? 1 : static_cast<std::int64_t>(deadline - now));
        self->cv.wait_for(lk, wait, [&] { return s->done || self->wakeups != seen; });
    }
    s->sender.reset();
    if (!s->done) {
        auto& sent = target->sent;
        sent.erase(std::remove(sent.begin(), sent.end(), s), sent.end());
        lk.unlock();
        SetLastError(ERROR_TIMEOUT);
        return 0;
    }
    // Done without being handled: the owner ended before it took it.
    const bool gone = !s->handled;
    lk.unlock();
    if (s->error)
        std::rethrow_exception(s->error);
    if (gone) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (result)
        *result = static_cast<DWORD_PTR>(s->result);
    return 1;
}

bool PostThreadMessage(TMessageThreadId threadId, UINT msg, WPARAM wParam, LPARAM lParam)
{
    MessageRegistry& r = R();
    std::lock_guard<THoldOffMutex> lk(r.mutex);
    auto it = r.queues.find(threadId);
    if (it == r.queues.end() || !it->second->alive)
        return false;
    it->second->posted.push_back(TMsg{nullptr, msg, wParam, lParam, static_cast<DWORD>(ClockNow(r))});
    Signal(*it->second);
    return true;
}

void PostQuitMessage(int exitCode)
{
    MessageRegistry& r = R();
    std::lock_guard<THoldOffMutex> lk(r.mutex);
    auto q = CurrentQueueLocked(r);
    q->quit = true;
    q->quitCode = exitCode;
    Signal(*q);
}

UINT_PTR SetTimer(HWND wnd, UINT_PTR idEvent, UINT elapse, TIMERPROC proc)
{
    MessageRegistry& r = R();
    std::lock_guard<THoldOffMutex> lk(r.mutex);
    auto q = CurrentQueueLocked(r);
    elapse = ClampElapse(elapse);
    std::uint64_t due = ClockNow(r) + elapse;
    auto procPtr = proc ? std::make_shared<TIMERPROC>(std::move(proc)) : nullptr;
    UINT_PTR answer;
    if (wnd != nullptr) {
        Window* w = FindWindowLocked(r, wnd);
        if (w == nullptr || w->queue != q)
            return 0;
        answer = idEvent != 0 ? idEvent : 1;
    } else {
        bool known = idEvent != 0 && std::any_of(q->timers.begin(), q->timers.end(), [&](const Timer& t) {
                         return t.hwnd == nullptr && t.id == idEvent;
                     });
        if (!known) {
            idEvent = r.nextTimerId++;
            if (r.nextTimerId == 0)
                r.nextTimerId = 1;
        }
        answer = idEvent;
    }
    auto it = std::find_if(q->timers.begin(), q->timers.end(),
                           [&](const Timer& t) { return t.hwnd == wnd && t.id == idEvent; });
    if (it != q->timers.end()) {
        it->elapse = elapse;
        it->due = due;
        it->proc = procPtr;
    } else {
        q->timers.push_back(Timer{wnd, idEvent, elapse, due, procPtr});
    }
    Signal(*q);
    return answer;
}

bool KillTimer(HWND wnd, UINT_PTR idEvent)
{
    MessageRegistry& r = R();
    std::lock_guard<THoldOffMutex> lk(r.mutex);
    auto killIn = [&](Queue& q) {
        auto it = std::find_if(q.timers.begin(), q.timers.end(),
                               [&](const Timer& t) { return t.hwnd == wnd && t.id == idEvent; });
        if (it == q.timers.end())
            return false;
        q.timers.erase(it);
        Signal(q);
        return true;
    };
    if (wnd != nullptr) {
        Window* w = FindWindowLocked(r, wnd);
        return w != nullptr && killIn(*w->queue);
    }
    // Window-less timer identifiers are unique in the process.
    for (auto& [id, q] : r.queues)
        if (killIn(*q))
            return true;
    return false;
}

bool PeekMessage(TMsg& msg, bool remove)
{
    MessageRegistry& r = R();
    std::unique_lock<THoldOffMutex> lk(r.mutex);
    auto q = CurrentQueueLocked(r);
    return PeekLocked(r, lk, q, msg, remove, std::nullopt);
}

bool GetMessage(TMsg& msg)
{
    MessageRegistry& r = R();
    std::unique_lock<THoldOffMutex> lk(r.mutex);
    auto q = CurrentQueueLocked(r);
    while (!PeekLocked(r, lk, q, msg, true, std::nullopt))
        WaitLocked(r, lk, q, std::nullopt);
    return msg.message != WM_QUIT || msg.hwnd != nullptr;
}

bool WaitForMessage(TMsg& msg, DWORD timeoutMs)
{
    using namespace std::chrono;
    std::optional<steady_clock::time_point> deadline;
    if (timeoutMs != INFINITE)
        deadline = steady_clock::now() + milliseconds(timeoutMs);
    MessageRegistry& r = R();
    std::unique_lock<THoldOffMutex> lk(r.mutex);
    auto q = CurrentQueueLocked(r);
    for (;;) {
        if (PeekLocked(r, lk, q, msg, true, std::nullopt))
            return true;
        if (deadline && steady_clock::now() >= *deadline)
            return false;
        WaitLocked(r, lk, q, deadline);
    }
}

LRESULT DispatchMessage(const TMsg& msg)
{
    MessageRegistry& r = R();
    std::unique_lock<THoldOffMutex> lk(r.mutex);
    if (msg.message == WM_TIMER) {
        auto q = CurrentQueueLocked(r);
        auto it = std::find_if(q->timers.begin(), q->timers.end(),
                               [&](const Timer& t) { return t.hwnd == msg.hwnd && t.id == msg.wParam; });
        if (it != q->timers.end() && it->proc) {
            auto proc = it->proc;
            lk.unlock();
            (*proc)(msg.hwnd, WM_TIMER, msg.wParam, msg.time);
            return 0;
        }
    }
    if (msg.hwnd == nullptr)
        return 0;
    Window* w = FindWindowLocked(r, msg.hwnd);
    if (w == nullptr)
        return 0;
    auto method = w->method;
    lk.unlock();
    TMessage m{msg.message, msg.wParam, msg.lParam, 0};
    if (method && *method)
        (*method)(m);
    return m.Result;
}

LRESULT DefWindowProc(HWND, UINT, WPARAM, LPARAM)
{
    return 0;
}

bool ProcessMessages()
{
    MessageRegistry& r = R();
    std::unique_lock<THoldOffMutex> lk(r.mutex);
    auto q = CurrentQueueLocked(r);
    // Timers are judged against the time at entry: a handler slower than
    // its timer's period must not keep this call from returning.
    std::uint64_t start = ClockNow(r);
    TMsg msg;
    while (PeekLocked(r, lk, q, msg, true, start)) {
        if (msg.message == WM_QUIT && msg.hwnd == nullptr)
            return false;
        lk.unlock();
        DispatchMessage(msg);
        lk.lock();
    }
    return true;
}

std::uint64_t MessageClockNow()
{
    return ClockNow(R());
}

void SetMessageClock(std::function<std::uint64_t()> clock)
{
    MessageRegistry& r = R();
    {
        std::lock_guard<THoldOffMutex> lk(r.clockMutex);
        r.clock = clock ? std::make_shared<const std::function<std::uint64_t()>>(std::move(clock)) : nullptr;
    }
    std::lock_guard<THoldOffMutex> lk(r.mutex);
    for (auto& [id, q] : r.queues)
        Signal(*q);
}

DWORD GetMessageTickCount()
{
    return static_cast<DWORD>(ClockNow(R()));
}

void MessageClockSleep(DWORD ms)
{
    MessageRegistry& r = R();
    if (!CustomClock(r)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    const std::uint64_t deadline = ClockNow(r) + ms;
    while (ClockNow(r) < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
