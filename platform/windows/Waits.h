// Waits on descriptors that a signal does not cut short.
//
// A signal handled while a thread is blocked in poll (or in a socket call
// with a time-out) ends the call with EINTR, whatever SA_RESTART says: the
// exception logger's thread captures and holds send such signals, and so
// does the service's stop request. A wait of ours that took that for the
// end of the wait would end early, or spin when it is the body of a loop;
// these wait again for the time that is left.
#pragma once

#include <cerrno>
#include <chrono>
#include <poll.h>

// poll for at most Milliseconds (negative: no limit), waiting again after
// an interruption for what is left of the time. The result is poll's: the
// number of descriptors ready, 0 when the time ran out, -1 on another
// failure (errno set).
inline int PollForTheTimeLeft(pollfd* fds, nfds_t count, int Milliseconds)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(Milliseconds < 0 ? 0 : Milliseconds);
    int wait = Milliseconds;
    for (;;) {
        const int ready = ::poll(fds, count, wait);
        if (ready >= 0 || errno != EINTR) return ready;
        if (Milliseconds < 0) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 0;
        wait = static_cast<int>(left);
    }
}
