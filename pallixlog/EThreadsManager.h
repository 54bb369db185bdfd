// The logger's record of every thread of the process, and the interception
// of thread creation and exit that fills it.
//
// Each thread has a TPallixThreadData: who created it, from where, with
// which start routine and parameter, under which name, of which kind, and
// whether the logger is active in it. The process-wide TThreadsManager
// keeps them under the threads lock, purges the records of threads that
// ended, and caches each thread's own record and logger state in its thread
// variables, so the frequent "is the logger active here" costs no lock.
//
// Threads reach the registry three ways: the run time's own thread creation
// (BeginThread, through its hook point), raw pthread_create calls (through
// the interposition of windows/ThreadLayer.h once InstallThreadHooks is on),
// and any thread that asks for its own record. A new thread starts in a
// wrapper that registers it, names it and sets the logger's state in it
// before the user's routine runs, and removes its record when it ends.
//
// Another process may ask for one thread's details through the exported
// routine _462EE689226340EAA982C5E8307B3F9E, which writes them to a file.
#pragma once

#include "pallixlog/EBase.h"
#include "pallixlog/EClasses.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"
#include "windows/ThreadLayer.h"

#include <atomic>
#include <cstdint>
#include <vector>

enum TThreadKind : int { tkUnknown = 0, tkGeneric = 1, tkBeginThread = 2, tkTThread = 3 };

// What the thread-origin hook is told and may change.
struct TThreadOriginQuery {
    NativeUInt StartAddress;
    void* Parameter;
    NativeUInt Callers[3];
    TObject* Thread;          // a run-time thread object, when the hook finds one
    NativeUInt CallerAddress; // the code that asked for the thread
    String ThreadClassName;
};

// The hooks higher layers fill; each may stay empty.
using TThreadOriginHook = void (*)(TThreadOriginQuery& query);
using TThreadAddressNameHook = String (*)(NativeUInt address, bool shortName);
using TThreadKindHook = TThreadKind (*)();
using TThreadModuleHook = bool (*)(NativeUInt address);
using TSymbolNameTransformHook = String (*)(const String& name);
using TThreadForgottenHook = void (*)(Cardinal threadId);
// Runs a new thread's routine (the exception manager's thread body).
using TThreadRoutineWrapperHook = void* (*)(TThreadRoutine routine, void* parameter);
void SetThreadOriginHook(TThreadOriginHook hook);
void SetThreadAddressNameHook(TThreadAddressNameHook hook);
void SetThreadKindHook(TThreadKindHook hook);
void SetThreadModuleHook(TThreadModuleHook hook);
void SetSymbolNameTransformHook(TSymbolNameTransformHook hook);
void SetThreadForgottenHook(TThreadForgottenHook hook);
void SetThreadRoutineWrapperHook(TThreadRoutineWrapperHook hook);
TThreadRoutineWrapperHook GetThreadRoutineWrapperHook();

class TPallixThreadData : public TObject {
public:
    // A thread about to be created (the record travels to the new thread).
    TPallixThreadData(NativeUInt startAddress, Cardinal parentId, NativeUInt callerA, NativeUInt callerB,
                      NativeUInt callerC, void* parameter);
    // A running thread, filled from the live thread and initialized; 0 and
    // -1 mean the calling thread.
    explicit TPallixThreadData(Cardinal threadId);
    // A thread the logger did not see start.
    static TPallixThreadData* CreateExternal(Cardinal threadId);
    ~TPallixThreadData() override;
    String ClassName() const override { return u"TPallixThreadData"; }

    void Initialize();
    void ResolveNames();
    // A caller-owned copy.
    TPallixThreadData* Clone() const;
    // "[Unnamed thread] Kind: ...; Thread function: ...; Thread caller: ...".
    String Describe(bool applyHook) const;
    // Forgets object as the thread's last exception unless a newer one came.
    void ClearLastException(void* object);
    void MarkAsServiceThread() { FPXServiceThread = true; }
    void SetName(const String& name);
    void SetKind(TThreadKind kind) { FKind = kind; }
    TThreadKind GetKind();
    String ThreadIDStr();
    bool IsMainThread() const;
    bool IsRTLThread() const;
    bool IsWindowsThread() const { return !IsRTLThread(); }
    bool IsPXThread() const;
    bool IsPXServiceThread() const { return FPXServiceThread; }
    Integer Priority() const;

    Cardinal FTID = Cardinal(-1);
    Cardinal FParentID = 0;
    HTHREAD FHandle = nullptr;
    std::atomic<void*> FLastException{nullptr};
    String FName;
    NativeUInt FStartingAddress = 0;
    String FStartingFunction;
    void* FStackTop = nullptr;
    void* FParameter = nullptr;
    NativeUInt FRealStartingAddress = 0;
    String FRealStartingFunction;
    void* FRealParameter = nullptr;
    NativeUInt FCallerAddress = 0;
    String FCallerFunction;
    TObject* FThread = nullptr;
    String FThreadClassName;
    String FShortDescr;
    AnsiString FLastHTMLPage;
    TThreadKind FKind = tkUnknown;
    std::atomic<bool> FDisabledInThread{false}; // the owner writes it, others read it
    std::atomic<Byte>* FDisabledInThreadPtr = nullptr;
    bool FInitialized = false;
    bool FCloned = false;
    bool FExternalThread = false;
    bool FPXServiceThread = false;
    bool FSuspended = false;

private:
    TPallixThreadData() = default;
};

// An owned list of records: a snapshot.
class TPallixThreadDataList {
public:
    TPallixThreadDataList() = default;
    ~TPallixThreadDataList();
    TPallixThreadDataList(const TPallixThreadDataList&) = delete;
    TPallixThreadDataList& operator=(const TPallixThreadDataList&) = delete;
    Integer Count() const { return static_cast<Integer>(FItems.size()); }
    TPallixThreadData* GetItem(Integer index) const { return FItems.at(static_cast<std::size_t>(index)); }
    TPallixThreadData* ThreadData(Cardinal threadId) const;
    void Add(TPallixThreadData* item) { FItems.push_back(item); }

private:
    std::vector<TPallixThreadData*> FItems;
};

class TThreadsManager {
public:
    TThreadsManager() = default;
    ~TThreadsManager();
    TThreadsManager(const TThreadsManager&) = delete;
    TThreadsManager& operator=(const TThreadsManager&) = delete;

    // The record of a thread, registering a running one when it is absent
    // (not for -2 or findOnly). With info given, initializes and answers it.
    TPallixThreadData* _ThreadData(Cardinal threadId, TPallixThreadData* info = nullptr, bool findOnly = false);
    // Called by a new thread with its own record (now owned by the registry).
    void NotifyThreadStart(TPallixThreadData* info);
    void NotifyThreadDone();
    void RemoveThread(Cardinal threadId);
    void DeleteThread(Integer index);
    // 0: every dead thread, at most once per 1000 ms; else that id's entry.
    void Purge(Cardinal threadId);
    void KillThreads();
    Integer GetCount();
    TPallixThreadData* GetThread(Integer index);
    bool IsPallixLogActiveInThread(Cardinal threadId);
    void SetPallixLogStateInThread(Cardinal threadId, bool activate);
    void ClearLastException(Cardinal threadId, void* object);
    bool InstallAPIHooks(bool flag);
    void RemoveAPIHooks();

    std::vector<TPallixThreadData*> FThreads;
    Cardinal FKillerThreadID = 0;
    Cardinal FLastPurgeTime = 0;
    bool FHasPurged = false;

    // Forgets a record taken out of FThreads (outside the lock).
    void DeleteRecord(TPallixThreadData* record);

private:
    void PurgeOne(Cardinal threadId);
};

// --- the registry's unit ------------------------------------------------------

TThreadsManager* GetThreadsManager();
void InitThreadsManager();
void DoneThreadsManager();
void EThreadsManagerStart();
void EThreadsManagerStop();

TPallixLogThreadState SetDefaultThreadState(TPallixLogThreadState state);
TPallixLogThreadState GetDefaultThreadState();
Cardinal MainThreadID();

TPallixThreadData* GetCurrentThreadData();
TPallixThreadData* FindCurrentThreadData();
TPallixThreadData* GetThreadDataForID(Cardinal threadId);
TPallixThreadData* CloneThreadData(Cardinal threadId, bool createIfMissing);
// Never nullptr; empty without a manager.
TPallixThreadDataList* GetThreadsSnapshot();
bool GetThreadOrigin(Cardinal threadId, Cardinal& parentId, String& threadClassName, String& name,
                     NativeUInt& callerAddress);
void NameRegisteredThread(const String& name, Cardinal threadId);
bool IsThreadLoggingActive(Cardinal threadId);
void SetThreadLoggingState(Cardinal threadId, bool active);
void ClearThreadLastException(Cardinal threadId, void* object);
void NotifyThreadDoneByID(Cardinal threadId);
void PurgeDeadThreads();
// The clock that TThreadsManager::Purge(0) spaces its full purges by, in
// milliseconds; nullptr restores GetTickCount. Lets a test decide when the
// second between full purges has passed.
using TThreadsPurgeClock = Cardinal (*)();
void SetThreadsPurgeClock(TThreadsPurgeClock clock);
bool IsThreadNameException(Cardinal code, Cardinal argumentCount);
bool IsDebugOutputException(Cardinal code, Cardinal argumentCount);

// The calling thread's variables.
Integer GetLoggerNestingLevel();
void SetLoggerNestingLevel(Integer level);
Byte GetInCreateHook();
void SetInCreateHook(Byte value);
Byte GetInExitHook();
void SetInExitHook(Byte value);

// --- the thread-details export ------------------------------------------------

// The argument: a file name, CR LF, then a thread id in decimal. Only the
// first 32,768 characters are read. False for a text without CR or LF or
// whose id is not a decimal number.
constexpr std::size_t ThreadDetailsMaxChars = 32768;
bool ParseThreadDetailsArgument(const Char* argument, String& fileName, Cardinal& threadId);
// The six lines the export writes (parent, kind, class, name, short
// description, id), taken under the threads lock.
std::vector<String> GetThreadDetailLines(Cardinal threadId);
// Kept, and visible under its fixed name wherever the program exports its
// symbols, so that another process can find it.
extern "C" __attribute__((used, visibility("default"))) Cardinal _462EE689226340EAA982C5E8307B3F9E(void* argument);

// --- creation and exit interception -------------------------------------------

using TCreateThreadHook = int (*)(pthread_t* thread, const pthread_attr_t* attributes, TThreadRoutine start,
                                  void* parameter, NativeUInt callerAddress);
using TExitThreadHook = void (*)(void* result, NativeUInt callerAddress);
using TThreadCreationFilter = bool (*)(NativeUInt startAddress, void* parameter, Integer originResult);

int CreateThreadDetour(pthread_t* thread, const pthread_attr_t* attributes, TThreadRoutine start, void* parameter);
[[noreturn]] void ExitThreadDetour(void* result);
int HandleCreateThread(pthread_t* thread, const pthread_attr_t* attributes, TThreadRoutine start, void* parameter,
                       NativeUInt callerAddress);
pthread_t HandleBeginThread(void* attributes, NativeUInt stackSize, TThreadFunc threadFunc, bool pxEnabled,
                            const String& name, Cardinal* threadIdOut, Cardinal creationFlags, void* parameter);
[[noreturn]] void HandleExitThread(void* result, NativeUInt callerAddress);
void* CreateThreadStartWrapper(void* startRecord);
Cardinal BeginThreadStartWrapper(TThreadRecBTEx* startRecord);
// Unpacks a heap pair {routine, data}, frees it and runs the routine.
void* RunPackedThreadStart(void* packed);
bool ThreadCreationFilter(NativeUInt startAddress, void* parameter, Integer originResult);
Integer AnalyzeThreadOrigin(NativeUInt& startAddress, void*& parameter, NativeUInt caller1, NativeUInt caller2,
                            NativeUInt caller3);
bool InstallThreadHooks(bool flag);

// The run time's own frames between a creation hook and the code that asked
// for the thread: the return addresses inside BeginThread and inside a
// thread object's Start. The creation hooks pass over them, so that a
// thread's caller is the program's call site, not the run time's. Learned
// from a thread object started for the purpose (the logger's activation
// hands them over); none are known before, and the comparisons then fail.
constexpr int LearnedBeginThreadReturnsMax = 4;
// Keeps the first LearnedBeginThreadReturnsMax addresses; an empty list
// forgets them.
void SetLearnedBeginThreadReturns(const std::vector<NativeUInt>& addresses);
std::vector<NativeUInt> GetLearnedBeginThreadReturns();
bool IsLearnedBeginThreadReturn(NativeUInt address);
// The return addresses above the calling thread's last call of BeginThread,
// innermost first (at most LearnedBeginThreadReturnsMax + 2), and forgets
// them: the ones before the return into the learner are the run time's.
std::vector<NativeUInt> TakeLastBeginThreadReturns();
// The routine and parameter behind the run time's start of a thread, as the
// thread-origin hook is asked about it: false when the start is not the run
// time's wrapper.
bool UnpackRuntimeThreadStart(const TThreadOriginQuery& query, NativeUInt& routine, void*& parameter);

// The slots, each answering the previous value; tests empty them to see a
// broken installation.
TCreateThreadHook SetCreateThreadHook(TCreateThreadHook hook);
TExitThreadHook SetExitThreadHook(TExitThreadHook hook);
TPthreadCreate SetUnhookedCreateThread(TPthreadCreate entry);
TPthreadExit SetUnhookedExitThread(TPthreadExit entry);
TThreadCreationFilter SetThreadCreationFilter(TThreadCreationFilter filter);
