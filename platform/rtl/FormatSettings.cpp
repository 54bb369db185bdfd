// The process-wide format settings: immutable snapshots behind one atomic
// pointer. Reading is a single load; publishing allocates a snapshot that is
// never freed, which is what lets readers go without a lock. Settings
// change a handful of times in a process's life, so the retired snapshots
// cost nothing worth reclaiming.
#include "rtl/FormatSettings.h"
#include "rtl/HoldOff.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace {

// Every snapshot ever published stays reachable from here (and so is not
// reported as a leak), the first default one included.
const TFormatSettings* Retain(const TFormatSettings* snapshot)
{
    static THoldOffMutex& mutex = *new THoldOffMutex;
    static std::vector<const TFormatSettings*>& kept = *new std::vector<const TFormatSettings*>;
    std::lock_guard<THoldOffMutex> lock(mutex);
    kept.push_back(snapshot);
    return snapshot;
}

// Function-local and never destroyed, so code running during exit (worker
// threads, the crash logger) still finds the settings.
std::atomic<const TFormatSettings*>& Current()
{
    static std::atomic<const TFormatSettings*> current{Retain(new TFormatSettings())};
    return current;
}

} // namespace

const TFormatSettings& FormatSettings()
{
    return *Current().load(std::memory_order_acquire);
}

void SetFormatSettings(const TFormatSettings& settings)
{
    const auto* snapshot = new TFormatSettings(settings);
    Retain(snapshot);
    Current().store(snapshot, std::memory_order_release);
}

TFormatSettingsScope::TFormatSettingsScope(const TFormatSettings& settings)
    : FPrevious(Current().load(std::memory_order_acquire))
{
    SetFormatSettings(settings);
}

TFormatSettingsScope::~TFormatSettingsScope()
{
    // The earlier snapshot is still alive: snapshots are never freed.
    Current().store(FPrevious, std::memory_order_release);
}
