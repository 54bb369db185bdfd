// Pumping the calling thread's messages in tests whose workers deliver to
// the owner's thread (listeners, fetch-all and execute workers).
#pragma once

#include "windows/Messages.h"

#include <chrono>

// Pumps until Done, waiting up to 10 ms a round. The bound of ten minutes
// only ends a test that hangs: a worker on a loaded machine under a
// sanitizer can take many seconds to answer, and the verdict is what it
// delivers, not how soon.
template <class F>
bool PumpUntil(F Done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!Done() && std::chrono::steady_clock::now() < deadline) {
        TMsg msg;
        if (WaitForMessage(msg, 10))
            DispatchMessage(msg);
    }
    return Done();
}
