// Pumping the calling thread's messages in tests whose workers deliver to
// the owner's thread (listeners, fetch-all and execute workers).
#pragma once

#include "windows/Messages.h"

// Pumps until Done, waiting up to 1 ms a round. The ceiling of 30,000
// rounds only ends a test that already failed: under ThreadSanitizer on a
// loaded two-core machine a worker can take seconds to answer.
template <class F>
bool PumpUntil(F Done)
{
    for (int i = 0; i < 30000 && !Done(); ++i) {
        TMsg msg;
        if (WaitForMessage(msg, 1))
            DispatchMessage(msg);
    }
    return Done();
}
