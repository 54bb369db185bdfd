// Regions in which another thread must not hold the calling thread still.
//
// The exception logger holds the program's threads while a dialog shows
// (its pause options): a held thread stands in a signal handler until the
// dialog ends. Held while it owns a lock the dialog also takes, it would
// stop the dialog for good. A thread therefore counts the regions it is in
// where that could happen (owning a lock of the run-time, platform or logger
// layers, or running inside a library call that holds the C library's own
// lock), and the hold leaves it running while the count is above 0.
//
// The locks of those layers are THoldOffMutex / THoldOffRecursiveMutex: the
// owner enters a region before it takes the lock and leaves it only after it
// has let the lock go, so that no signal can find it owning the lock outside
// a region.
#pragma once

#include <atomic>
#include <mutex>

// The depth of the calling thread's hold-off regions. Read from signal
// handlers: a plain constant-initialised cell.
inline thread_local int ThreadHoldOffDepth = 0;

inline void EnterHoldOff()
{
    ++ThreadHoldOffDepth;
    // A signal arriving after this point sees the region.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

inline void LeaveHoldOff()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    --ThreadHoldOffDepth;
}

class THoldOffRegion {
public:
    THoldOffRegion() { EnterHoldOff(); }
    ~THoldOffRegion() { LeaveHoldOff(); }
    THoldOffRegion(const THoldOffRegion&) = delete;
    THoldOffRegion& operator=(const THoldOffRegion&) = delete;
};

// A lock whose owner is inside a hold-off region for as long as it owns it
// (and while it waits for it). Waits on it need std::condition_variable_any,
// which gives the lock back through unlock, and so leaves the region too.
template <class TLock>
class THoldOffLock {
public:
    void lock()
    {
        EnterHoldOff();
        FLock.lock();
    }
    bool try_lock()
    {
        EnterHoldOff();
        if (FLock.try_lock()) return true;
        LeaveHoldOff();
        return false;
    }
    void unlock()
    {
        FLock.unlock();
        LeaveHoldOff();
    }

private:
    TLock FLock;
};

using THoldOffMutex = THoldOffLock<std::mutex>;
using THoldOffRecursiveMutex = THoldOffLock<std::recursive_mutex>;

// std::call_once that runs (and waits for) the routine inside a region:
// while it runs, every other caller of the same flag waits for it.
template <class TRoutine>
void HoldOffCallOnce(std::once_flag& flag, TRoutine&& routine)
{
    THoldOffRegion region;
    std::call_once(flag, static_cast<TRoutine&&>(routine));
}
