// The logger's top unit: starts the whole logger when the program loads,
// switches it on according to the main module's options, and stops it when
// the program ends. On the way it chooses the call-stack class every stack
// list uses, installs the exception roads (EExceptionHook) and the hang
// detector (EFreezeDetect), wires the leak reports and the memory-error
// report into the memory filter, installs the internal-error report, and
// offers the state accessors the program block and the site policy use.
// It is the last logger unit to start and the first to stop.
#pragma once

#include "pallixlog/ECallStack.h"
#include "pallixlog/EClasses.h"
#include "pallixlog/EMemLeaks.h"
#include "pallixlog/EThreadsManager.h"
#include "pallixlog/ETypes.h"
#include "rtl/Exceptions.h"

#include <chrono>

KVX_DECLARE_EXCEPTION(EHeapException, Exception);
KVX_DECLARE_EXCEPTION(EBufferOverflowError, EHeapException);
KVX_DECLARE_EXCEPTION(EDoubleFreeError, EHeapException);
KVX_DECLARE_EXCEPTION(EMemoryManagerHangError, EHeapException);
KVX_DECLARE_EXCEPTION(EUseAfterFreeError, EHeapException);
KVX_DECLARE_EXCEPTION(EResourceLeak, Exception);

// --- state accessors -----------------------------------------------------------------
bool IsPallixLogInstalled();
bool IsPallixLogActive();
bool IsPallixLogActiveInThread(Cardinal threadId);
void SetPallixLogState(bool enabled);
void SetPallixLogStateInThread(Cardinal threadId, bool enabled);
TPallixModuleOptions* CurrentPallixLogOptions();
bool IsLoggerStarted();

// --- the default call-stack class --------------------------------------------------------
// 8: TPallixStackListV6; 32 or 64: TPallixStackListV7; anything else
// TGenericStackList.
TPallixStackListClass StackListClassForRenderMethods(Cardinal allowedRenderMethods);
// Sets AllowedRenderMethods and the default class every list is built with.
void ApplyAllowedRenderMethods(Cardinal allowedRenderMethods);
TPallixStackListClass DefaultCallStackClass();
Cardinal GetAllowedRenderMethods();

// --- start-up, activation, shutdown ---------------------------------------------------------
// StartUp answers whether the logger was active in the calling thread.
bool StartUp();
void Activate(TPallixModuleOptions* options);
void Done();
// The unit's start ("ExceptionLog7.Init") and stop ("ExceptionLog7.Done").
void ExceptionLog7Init();
void ExceptionLog7Done();
// The panic hook: leak tracking off, the all-off leak record, logger off.
void PanicCleanup();
bool WasPanicCleanupRun();

// --- the internal-error report ---------------------------------------------------------------
// The facts of one report (gathered by InternalErrorReport).
struct TInternalErrorFacts {
    String Date;
    String OS;
    String Dump;
    String Section;
    String Description;
    String Address;
    String Module;
    String ExceptionClass;
    String ExceptionMessage;
    String LastAddr;
    String LastModule;
    String LastException;
    String LastMessage;
    String ActiveClass;
    String ActiveMessage;
    String ActiveAddr;
    String LogFileName;
};
// The marker that stands where a call stack is cut in the short report.
extern const Char* const CallStackCutMarker;
// The report text: labels padded to 14, " : ", CR LF line ends.
String FormatInternalErrorReport(const TInternalErrorFacts& facts);
// The executable's path with ".log", made writable.
String InternalErrorLogFileName();
// "$addr - [module] file - unit - class - procedure - line[offset]".
String AddressLocationLine(NativeUInt address);
// One line per frame of the call stack at address.
String GetCallStackDump(NativeUInt address);
// The support address named in the internal-error box (empty: none).
void SetInternalErrorSupportAddress(const String& address);
// The internal-error hook: reports, and ends the process with 0x8007001F.
[[noreturn]] void InternalErrorReport(const String& section, const String& description, Cardinal lastError,
                                      void* contextRecord, void* osExceptionRecord, void* address, void* object);

// --- leaks ----------------------------------------------------------------------------------------
void LeakCheckBegin(void* data, bool first, const String& text);
void LeakAdd(void* data, TBlockType blockType, const String& description, const NativeUInt* callStack,
             Cardinal groupCount, NativeUInt groupSize, NativeUInt size);
void LeakShow(void* data, bool first, const String& text);
// The running totals of the current check (tests).
NativeUInt LeakTotalSize();
NativeUInt LeakTotalCount();
// The memory-leak message of the totals.
String MemoryLeakMessage(NativeUInt totalSize, NativeUInt totalCount);
String ObjectNameOf(void* object);

// --- resource leaks -------------------------------------------------------------------------------
// The resource tracker's report hooks: the leaks of one check go to one
// report whose frames carry each resource's description.
void ResLeakCheckBegin();
void ResLeakAdd(const String& description, const String& typeName, const String& categoryName,
                const String& apiName, const NativeUInt* callStack);
void ResLeakShow();

// --- memory misuse --------------------------------------------------------------------------------
// The memory filter's error hook: reports the misuse through the exception
// manager; what the logger does not take is raised in the program.
void MemoryErrorHandler(void* block, bool isObject, const String& blockName, TLeakErrorType errorType,
                        NativeUInt errorPosition, const NativeUInt* allocationStack, NativeUInt size);
// The memory type names of the report: DATA, OBJECT, STRING, ARRAY.
String MemoryTypeName(TBlockType type);

// --- thread kinds ----------------------------------------------------------------------------------
// The kind of the calling thread, told by the call sites of the run time's
// thread start routines among the outermost frames of its stack: the call
// that runs a BeginThread routine (tkBeginThread) and the call that runs a
// TThread's Execute (tkTThread); tkGeneric for any other thread. The two
// call sites are measured once, by two short-lived threads, on first use.
TThreadKind ThreadKindDetector();
// The measured call sites: 0 not measured, 1 while measuring.
NativeUInt BeginThreadRoutineCallSite();
NativeUInt TThreadExecuteCallSite();
// How many of a stack's outermost frames the detector looks at: a thread
// object's Execute runs about a dozen frames in, below the system thread
// class's own start frames.
constexpr Integer ThreadKindFrameWindow = 20;
// The kind a stack shows, given the two call sites (the detector's rule).
TThreadKind ThreadKindOfStack(TPallixBaseStackList& stack, NativeUInt beginThreadCallSite,
                              NativeUInt tthreadCallSite);
// Runs the measurements now, where they have not run yet (activation does,
// so that the threads layer learns the run time's creation frames).
void MeasureThreadCallSites();
// The measurements start afresh (the unit's start-up does, once the roads
// threads start by are in place); not while one runs.
void ForgetThreadCallSites();
// How long a measurement waits for each probe thread to answer (200 ms;
// one that answers later is not waited for, and its kind of thread stays
// untold). Tests set a bound only a hang reaches, so that a loaded machine
// cannot decide what they see.
void SetThreadCallSiteProbeWait(std::chrono::milliseconds wait);
// The run time's own frames above its thread-creation hook point while a
// thread-object probe was started (the returns into BeginThread and into
// Start); empty until measured, which waits for the threads manager's hook
// point.
std::vector<NativeUInt> RuntimeCreationReturns();
// The thread-origin hook of the threads layer: a thread started through the
// run time's wrapper gets the routine and parameter behind it, and the
// program's call site that asked for it.
void ThreadOriginOf(TThreadOriginQuery& query);
// How far a frame's call site may lie from a measured one and still count.
constexpr NativeUInt ThreadCallSiteReach = 256;
// The thread-routine identification callback of the call-stack lists: a
// frame at the BeginThread call site is the run time's call of a thread
// routine (the walk passes it on to its caller); with the TThread call site
// among the frames it called, the routine's parameter is the thread object,
// whose class name is answered, and whose own id when it is a TThreadEx.
bool IdentifyThreadRoutine(NativeUInt codeAddress, const TThreadRoutineFrame& frame, TObject*& object,
                           String& className, Cardinal& threadId, const Cardinal (&defaults)[3]);

// --- thread names --------------------------------------------------------------------------------
// "??" + Base64 of the name's UTF-8 bytes under the debug-information cipher.
String EncryptThreadName(const String& name);
// The module check for thread names: the module holding the address has
// protected debug information, so its thread names are protected too.
bool IsThreadNameProtected(NativeUInt address);
