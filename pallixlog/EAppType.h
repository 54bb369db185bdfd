// The logger's output and application kind: debugger output, its own
// message box (which answers by itself in a console process), the fatal
// report that ends the process, the application-type tags, module kinds,
// the start/stop procedure list of logger start-up, and the default
// handling of an exception that ends a thread.
#pragma once

#include "pallixlog/ELowLevel.h"
#include "pallixlog/ETypes.h"
#include "rtl/Exceptions.h"
#include "rtl/RtlTypes.h"
#include "windows/Messages.h"

#include <exception>

// --- output ------------------------------------------------------------

using TTextOutputHook = void (*)(const String& text);
void SetDebugOutputHook(TTextOutputHook hook);
TTextOutputHook GetDebugOutputHook();
// Through the debug-output slot, else straight to the debugger.
void WriteDebugOutput(const String& text);

int LowLevelMessageBox(const String& text, const String& caption, UINT flags, HWND owner = nullptr);
[[noreturn]] void ReportFatalErrorAndTerminate(const String& text);
// The start/stop failure hook of EAppType: a failed logger module ends the
// process with a fatal report.
void LowLevelInitDoneErrorHandler(TInitDoneProc routine, const String& moduleName);

// --- application kind --------------------------------------------------

void AddAppType(const String& tag);
bool IsAppType(const String& tag); // an empty tag counts as present
bool IsServiceApp();
bool IsCGIApp();
// Processes here are console processes unless the host says otherwise.
bool IsConsoleApp();
void SetConsoleApp(bool console);

// 0 not an image, 1 executable, 2 library, 3 run-time package; module 0
// means the main module. "MZ" images follow the PE rules, others ELF.
int GetModuleKind(HMODULE module = nullptr);
bool IsLibraryModule(HMODULE module);

using TMainWindowHook = HWND (*)();
void SetMainWindowHook(TMainWindowHook hook);
HWND GetAppMainWindow();
// There is no window system here: no process has a main window.
HWND FindProcessMainWindow(Cardinal processId);

// --- start/stop procedures ---------------------------------------------

using TProcedure = void (*)();
void AddInitDoneProcs(TProcedure start, TProcedure stop);
void CallInitProcs();
void CallDoneProcs();

// --- exceptions ending a thread ----------------------------------------

using THandleExceptionHook = void (*)(const std::exception_ptr& object, void* address, TResponse& response);
void SetHandleExceptionHook(THandleExceptionHook hook);
THandleExceptionHook GetHandleExceptionHook();
void CallHandleExceptionHook(const std::exception_ptr& object, void* address, TResponse& response);
// The exit code of a thread that ends with this exception. Never raises.
Cardinal HandleThreadException(const std::exception_ptr& exception);

// A fallback application exception handler.
class TDummyObj {
public:
    static void HandleException(const void* sender);
    static void ShowException(const Exception& exception);
    static void ShowException(const std::exception_ptr& exception);
};

void EAppTypeStart();
void EAppTypeStop();
