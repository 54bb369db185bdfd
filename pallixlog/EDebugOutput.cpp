#include "pallixlog/EDebugOutput.h"

#include "pallixlog/EBase.h"
#include "windows/ProcessServices.h"

namespace {

int g_EDebugOutputStartCount = 0;

void ToDebugger(const String& text) { OutputDebugStringW(text.c_str()); }
void TraceNothing(const String&) {}

} // namespace

void EDebugOutputStart()
{
    if (--g_EDebugOutputStartCount != -1) return;
    SetDebugOutputHook(ToDebugger);
    SetInternalDebugOutputHook(Dump);
    SetInitDoneTraceHook(TraceNothing);
}

void EDebugOutputStop()
{
    if (++g_EDebugOutputStartCount != 0) return;
    SetInitDoneTraceHook(nullptr);
}
