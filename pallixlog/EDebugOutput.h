// The logger's internal debug output: while this module is started, the
// logger's debug text goes to the debugger, its internal diagnostics go
// through Dump, and module starts are traced by a routine that does nothing
// (a place to set a breakpoint when a start misbehaves).
#pragma once

void EDebugOutputStart();
void EDebugOutputStop();
