#include "windows/ExceptionRoads.h"

#include <atomic>

namespace {
std::atomic<TRaiseHook> g_raiseHook{nullptr};
std::atomic<bool> g_raiseLinked{false};
} // namespace

TRaiseHook SetRaiseHook(TRaiseHook hook) { return g_raiseHook.exchange(hook); }
TRaiseHook GetRaiseHook() { return g_raiseHook.load(); }
void MarkRaiseInterpositionLinked() { g_raiseLinked.store(true); }
bool IsRaiseInterpositionLinked() { return g_raiseLinked.load(); }
