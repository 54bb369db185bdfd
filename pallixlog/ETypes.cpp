// Phase flags are atomics: any thread reads them, and the logger's stop may
// run while other threads still probe.
#include "pallixlog/ETypes.h"

namespace {

std::atomic<bool> g_initialising{false};
std::atomic<bool> g_finalising{false};
std::atomic<bool> g_shuttingDown{false};
int g_ETypesStartCount = 0;

} // namespace

bool IsLoggerInitialising() { return g_initialising.load(); }
bool IsLoggerFinalising() { return g_finalising.load(); }
bool IsLoggerShuttingDown() { return g_shuttingDown.load(); }

void SetLoggerInitialising()
{
    g_initialising.store(true);
    g_finalising.store(false);
}

void SetLoggerFinalising()
{
    g_finalising.store(true);
    g_initialising.store(false);
}

void ClearLoggerInitialising() { g_initialising.store(false); }

void SetLoggerShuttingDown() { g_shuttingDown.store(true); }
void ClearLoggerShuttingDown() { g_shuttingDown.store(false); }

void ETypesStart()
{
    if (--g_ETypesStartCount != -1) return;
    SetLoggerInitialising();
}

void ETypesStop()
{
    if (++g_ETypesStartCount != 0) return;
    SetLoggerFinalising();
    SetLoggerShuttingDown();
}
