// The clock the send-bound tests give their bounds: the steady clock in
// milliseconds, as TSendDeadline takes it.
#pragma once

#include "rtl/RtlTypes.h"

#include <chrono>

namespace peertest {

inline UInt64 SteadyMilliseconds()
{
    return static_cast<UInt64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

} // namespace peertest
