// The thread services the exception logger's threads manager stands on, in
// the shape of the system calls it makes: thread handles, exit-code and
// priority queries, the stack top, debugger naming, the run time's own
// thread-creation routine with its hook point, and the interception of raw
// thread creation and exit.
//
// Thread ids are kernel task ids (gettid). The kernel reuses them, so a
// handle holds the id together with the task's start time from
// /proc/self/task/<tid>/stat: a handle never takes a later thread with the
// same id for the one it was opened on.
//
// Interception: pthread_create and pthread_exit are interposed by a separate
// object (interpose/ThreadInterpose.cpp) linked only into the programs that
// want it. Until detours are installed here, and in programs without that
// object, every call goes straight to the real entries.
#pragma once

#include "rtl/HoldOff.h"
#include "rtl/RtlTypes.h"

#include <cstdint>
#include <pthread.h>

// --- handles -----------------------------------------------------------

constexpr Cardinal STILL_ACTIVE = 259;
constexpr Cardinal THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;
constexpr Cardinal THREAD_SYNCHRONIZE_QUERY_SUSPEND = 0x100041;

struct TThreadHandle {
    Cardinal ThreadId;
    std::uint64_t StartTime; // clock ticks after boot, as the kernel counts them
};
using HTHREAD = TThreadHandle*;

// The start time of a task of this process; false when there is none, or
// when it has begun to exit: the kernel lists an ended thread's task until
// it has reaped it, which may be after a join of the thread has returned.
bool GetThreadStartTime(Cardinal threadId, std::uint64_t& startTime);
// nullptr (with the last error set) when no such thread runs.
HTHREAD OpenThread(Cardinal access, bool inheritHandle, Cardinal threadId);
HTHREAD DuplicateCurrentThreadHandle();
HTHREAD DuplicateThreadHandle(HTHREAD handle);
void CloseThreadHandle(HTHREAD handle);
// STILL_ACTIVE while the very thread of the handle runs. A thread's real
// exit code is not kept by this system; an ended thread answers 0.
bool GetExitCodeThread(HTHREAD handle, Cardinal& exitCode);
// The scheduling niceness of the thread; THREAD_PRIORITY_ERROR_RETURN
// when it cannot be read.
Integer GetThreadPriority(HTHREAD handle);
// The highest address of the calling thread's stack.
void* GetThreadStackTop();
// Gives a thread its name as debuggers and tools show it. A debugger that
// attaches later still sees the name, so it is given whether or not one is
// attached now.
void NameThreadForDebugger(Cardinal threadId, const String& name);

// --- regions a thread must not be held in ---------------------------------
// ThreadHoldOffDepth, THoldOffRegion and the locks that keep their owner in
// a region: rtl/HoldOff.h.

// --- raw creation and exit -------------------------------------------------

using TThreadRoutine = void* (*)(void* parameter);
using TPthreadCreate = int (*)(pthread_t* thread, const pthread_attr_t* attributes, TThreadRoutine start,
                               void* parameter);
using TPthreadExit = void (*)(void* result);

// The entries behind the interposition (those of the next library).
TPthreadCreate RealPthreadCreate();
TPthreadExit RealPthreadExit();

// What the interposed entries call while set; nullptr passes through.
// Each answers the previous value.
TPthreadCreate SetThreadCreateDetour(TPthreadCreate detour);
TPthreadExit SetThreadExitDetour(TPthreadExit detour);
TPthreadCreate GetThreadCreateDetour();
TPthreadExit GetThreadExitDetour();
// True in a program that links the interposition object.
bool IsThreadInterpositionLinked();
void MarkThreadInterpositionLinked();

// --- the run time's thread-creation routine --------------------------------

// A run-time thread function: its result is the thread's exit code.
using TThreadFunc = Cardinal (*)(void* parameter);

// The hook point of the run time's thread creation: when set, BeginThread
// hands every call to it. pxEnabled and name travel with the call so that
// the hook can register the thread under them.
using TBeginThreadHook = pthread_t (*)(void* attributes, NativeUInt stackSize, TThreadFunc threadFunc,
                                       bool pxEnabled, const String& name, Cardinal* threadIdOut,
                                       Cardinal creationFlags, void* parameter);
TBeginThreadHook SetBeginThreadHook(TBeginThreadHook hook);
TBeginThreadHook GetBeginThreadHook();

// Starts threadFunc(parameter) on a new thread (through pthread_create, so
// the interposition sees it) and answers its pthread handle, 0 on failure
// with the last error set. attributes is a pthread_attr_t* or nullptr.
// threadIdOut receives 0: a new thread's id is known only inside it.
// creationFlags are accepted and ignored (threads cannot start suspended
// here).
pthread_t BeginThread(void* attributes, NativeUInt stackSize, TThreadFunc threadFunc, void* parameter,
                      Cardinal creationFlags, Cardinal* threadIdOut, bool pxEnabled = true,
                      const String& name = String());

// The start routine BeginThread gives the system: unpacks the heap pair it
// is given, frees it and runs the function.
struct TRuntimeThreadStart {
    TThreadFunc Func;
    void* Parameter;
};
void* RuntimeThreadWrapper(void* packed);
