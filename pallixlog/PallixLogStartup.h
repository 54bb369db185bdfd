// The logger's start-up runner: starts every unit of the logger in the
// order in which they depend on each other (each after the units it uses;
// the top unit, which switches the logger on, after the exception hooks;
// the transports after it; the site's crash-report policy last), and stops
// them in the reverse order. A program calls StartPallixLog before it does
// anything else and StopPallixLog when it has finished; tests start the
// few units they need one by one instead.
#pragma once

// Starts the logger. Like every unit, the runner counts: only the first
// of nested starts does the work, only the matching last stop undoes it.
void StartPallixLog();
void StopPallixLog();
// Whether StartPallixLog has run and StopPallixLog has not undone it.
bool IsPallixLogStarted();
