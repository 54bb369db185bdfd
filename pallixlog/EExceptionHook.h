// The exception logger's hooks on every road an exception can take, in two
// layers. The trampolines are the fixed entry points put into the process's
// slots: a fault-signal handler on the alternate stack (first chance, then
// the unhandled road), the C++ run-time's terminate handler (an exception
// that nothing caught), the raise slot of the interposed __cxa_throw, and
// the stack-information clean-up of the Exception destructor. Each guards
// against failure and forwards to an Event variable. The handlers sit in
// the Event variables, decide whether the logger takes the exception and
// call the exception manager.
//
// Each Event variable starts as the road's previous owner (the earlier
// signal handler, the earlier terminate handler), so a trampoline without
// a handler goes the way the process went before.
#pragma once

#include "pallixlog/EExceptionManager.h"
#include "pallixlog/ETypes.h"
#include "rtl/RtlTypes.h"
#include "windows/SignalRecords.h"

#include <atomic>

// --- answers of the filters -----------------------------------------------------
constexpr Integer EXCEPTION_EXECUTE_HANDLER = 1;
constexpr Integer EXCEPTION_CONTINUE_SEARCH = 0;
constexpr Integer EXCEPTION_CONTINUE_EXECUTION = -1;

// The exit code of the unhandled roads without a record or information.
constexpr Cardinal PX_EXIT_NO_RECORD = 0x8007001F;
constexpr Cardinal PX_EXIT_NO_INFO = 0x0EEDFADE;
// The exit code of a process the logger ends for an exception: its record's
// code, or, for an exception never raised through the system (a language
// exception, a misuse the memory filter found), the fixed code above.
constexpr Cardinal ExceptionExitCode(Cardinal code) { return code != 0 ? code : PX_EXIT_NO_INFO; }
// The run-time error a trampoline ends with where the run-time expects no return.
constexpr Integer PX_RUNTIME_ERROR_HOOK = 230;

// --- the Event variables -----------------------------------------------------------
using TUnhandledExceptionFilterEvent = Integer (*)(TExceptionPointers* pointers);
using TExceptProcEvent = void (*)(NativeUInt object, NativeUInt address);
using TExceptObjProcEvent = NativeUInt (*)(TExceptionRecord* record);
using TGetExceptionStackInfoEvent = void* (*)(TExceptionRecord* record);
using TGetStackInfoStringEvent = String (*)(void* info);
using TCleanUpStackInfoEvent = void (*)(void* info);
using TExceptionDispatcherEvent = Integer (*)(TContextRecord* context, TExceptionRecord* record);

extern std::atomic<TUnhandledExceptionFilterEvent> EventUnhandledExceptionFilter;
extern std::atomic<TExceptProcEvent> EventExceptProc;
extern std::atomic<TExceptObjProcEvent> EventExceptObjProc;
extern std::atomic<TGetExceptionStackInfoEvent> EventGetExceptionStackInfo;
extern std::atomic<TGetStackInfoStringEvent> EventGetStackInfoString;
extern std::atomic<TCleanUpStackInfoEvent> EventCleanUpStackInfo;
extern std::atomic<TExceptionDispatcherEvent> EventExceptionDispatcher;

// --- the trampolines ---------------------------------------------------------------
// Callable directly (tests, the program block); each catches everything.
Integer UnhandledExceptionFilterHook(TExceptionPointers* pointers);
void ExceptProcHook(NativeUInt object, NativeUInt address);
NativeUInt ExceptObjProcHook(TExceptionRecord* record);
void* GetExceptionStackInfoHook(TExceptionRecord* record);
String GetStackInfoStringHook(void* info);
void CleanUpStackInfoHook(void* info);
Integer ExceptionHandlerHook(TExceptionPointers* pointers);

// The trampoline layer: the fault-signal handler (installed after, and so
// in front of, the handlers already there), the terminate handler, the
// raise slot and the destructor slot. Nothing inside the IDE.
void InstallLowLevelHooks(bool useLowLevel);
void RemoveLowLevelHooks();
bool AreLowLevelHooksInstalled();

// --- the handler layer ----------------------------------------------------------------
void ConfigureExceptionHooks(bool captureOnlyModule);
// After the logger's activation: the handlers go into the Event variables
// and the registered start procedures run.
void InstallExceptionHooks();
void UninstallExceptionHooks();
bool AreExceptionHooksInstalled();

// The common admission test.
bool ShouldCaptureException(NativeUInt object, NativeUInt address, const TExceptionRecord* record);
bool IsUnexpectedException(const TExceptionRecord& record);
// The first parameter for the run-time's own codes, else the record's address.
NativeUInt ExceptionAddressOf(const TExceptionRecord& record);
// Whether the code is one of the run-time's own exception codes, of every generation.
bool IsRunTimeExceptionCode(Cardinal code);

// The seven handlers.
Integer UnhandledExceptionFilterHandler(TExceptionPointers* pointers);
void ExceptProcHandler(NativeUInt object, NativeUInt address);
NativeUInt ExceptObjProcHandler(TExceptionRecord* record);
void* StackInfoHandler(TExceptionRecord* record);
String StackInfoStringHandler(void* info);
void CleanUpStackInfoHandler(void* info);
Integer ExceptionDispatcherHandler(TContextRecord* context, TExceptionRecord* record);

// Ends the process with code through the injectable terminate, from any
// thread (a worker cannot leave a fatal signal or terminate handler alive).
[[noreturn]] void ExitOnFatal(Cardinal code);

// The previous filter of the unhandled road in a signal: the handler that
// was installed before ours. Answers EXCEPTION_EXECUTE_HANDLER when there
// was none (the default action); EXCEPTION_CONTINUE_SEARCH when it returned.
Integer PreviousSignalFilter(TExceptionPointers* pointers);

// The known-procedure resolver: the address of procedure id from the main
// module's logger data, 0 when the table has none.
NativeUInt ResolveKnownProcedure(Byte id);
// The same over a given logger data block and module base (tests).
NativeUInt ResolveKnownProcedureIn(const Byte* data, Cardinal size, NativeUInt moduleBase, Byte id);

// The per-thread re-entry flags' state of the calling thread (tests).
bool IsAnyHookHandlerRunning();

void EExceptionHookInit();
void EExceptionHookDone();
