// The exception manager: the one process-wide object through which every
// exception the logger sees passes. The hooks, the hang detector, the
// dialogs and the program block hand it an exception in one of its forms
// (an information object, exception data, an exception object with its
// address, an OS record with its context); it finds or builds the
// exception's information object (EException), decides whether the logger
// takes it at all (activation, ignored OS codes, the handled rules, the
// exception-notify event, the filters), detects an automatic crash (too
// many exceptions in too short a time) and hands the information object to
// the report step, which is registered here by the dialog layer. Every
// entry point answers with a TResponse instead of raising.
//
// Also here: the service that builds an exception's call stack, the
// per-thread last exception and the association between exception objects
// and their information objects; the interfaces through which shared
// libraries reach the manager (GetPallixLog); and what the manager plugs
// into the foundation layer at its start (entry points, panic hook, memory
// probes of EMemoryMap, the start/stop failure handler, the raise-with-
// details handler) and at its activation (the thread-routine wrapper and,
// where the run time has one, the safe-call routine).
#pragma once

#include "pallixlog/EClasses.h"
#include "pallixlog/EException.h"
#include "pallixlog/EExceptionReaders.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/ETypes.h"
#include "rtl/HoldOff.h"

#include <exception>
#include <functional>
#include <mutex>
#include <vector>

class TPallixBaseStackList;
class TPallixThreadData;

// The OS record and context of an exception, as the OS hands them over.
struct TExceptionPointers {
    TExceptionRecord* ExceptionRecord = nullptr;
    TContextRecord* ContextRecord = nullptr;
};

// How an exception object is tied to its information object: emFull by
// the memory filter's block tag, emD2009 by the exception's
// stack-information slot; emHook and emNull are never chosen here.
enum TExceptionNotifyMode : int { emUnknown = 0, emFull = 1, emD2009 = 2, emHook = 3, emNull = 4 };

// Why an exception object goes away (ExceptionObjectReleased); any other
// value is the information object itself.
constexpr NativeUInt pxrReleased = 0;     // freed after normal use
constexpr NativeUInt pxrSafeCall = 1;     // turned into a safe-call result
constexpr NativeUInt pxrShutdownPending = 2; // still pending when the manager goes

// Told once when the manager is destroyed.
using TDestroyNotifyHandler = std::function<void()>;

// --- the manager as other modules see it -------------------------------------------
// Plain virtual tables with a fixed method order; every method answers 0 or
// the HRESULT of an exception it caught, so that nothing escapes into the
// calling module.

class IPallixUnknown {
public:
    virtual HRESULT QueryInterface(const TGUID& iid, void** object) = 0;
    virtual Integer AddRef() = 0;
    virtual Integer Release() = 0;

protected:
    ~IPallixUnknown() = default;
};

extern const TGUID IID_IDestroyNotify;
extern const TGUID IID_IDLLExceptionManagerV1;
extern const TGUID IID_IDLLExceptionManagerV2;

// Told when the manager is destroyed; a failing result raises there.
class IDestroyNotifyHandler : public IPallixUnknown {
public:
    virtual HRESULT DestroyNotify() = 0;

protected:
    ~IDestroyNotifyHandler() = default;
};

class IDestroyNotify : public IPallixUnknown {
public:
    // index receives the 1-based slot the handler took.
    virtual HRESULT RegisterDestroyNotify(IDestroyNotifyHandler* handler, Integer& index) = 0;
    // Index 0 or out of range does nothing.
    virtual HRESULT UnregisterDestroyNotify(Integer index) = 0;

protected:
    ~IDestroyNotify() = default;
};

// TResponse with its fields in the same order, as it crosses modules.
struct TManagerResponse {
    Integer SendResult = 0;
    Int64 IssueID = 0;
    Integer ErrorCode = 0;
    String ErrorMessage;
    String SuccessMessage;
};

class IDLLExceptionManagerV1 : public IPallixUnknown {
public:
    virtual HRESULT InfoFromRecord(const TExceptionRecord& record, TPallixExceptionInfo*& info) = 0;
    virtual HRESULT CallStackText(TPallixExceptionInfo* info, String& text) = 0;
    virtual HRESULT ReleaseInfoObject(TPallixExceptionInfo* info) = 0;

protected:
    ~IDLLExceptionManagerV1() = default;
};

class IDLLExceptionManagerV2 : public IPallixUnknown {
public:
    virtual HRESULT HandleObject(NativeUInt object, NativeUInt address, bool handled, bool respectActivation,
                                 TManagerResponse& response) = 0;

protected:
    ~IDLLExceptionManagerV2() = default;
};

// Exported by the program: a shared library finds the manager through it.
// Stores the manager's IDestroyNotify in intf (untouched without a
// manager) and answers 0.
extern "C" HRESULT GetPallixLog(IDestroyNotify** intf);

// The run time's safe-call exception routine: the exception object and
// four further values of the run time, answering the call's HRESULT. This
// platform's run time has none; a host that has one registers it before
// activation, and the manager hooks it when "UseLowLevel" is on.
using TSafeCallRoutine = HRESULT (*)(NativeUInt object, NativeUInt a1, NativeUInt a2, NativeUInt a3, NativeUInt a4);
void SetSafeCallRoutine(TSafeCallRoutine routine);
TSafeCallRoutine GetSafeCallRoutine();
// True while the manager's handler sits over the run time's routine.
bool IsSafeCallHookInstalled();

// The report-and-dialog step: fills the response for an information object
// the manager decided to report. Without one registered the manager answers
// not handled, so that the caller's own handling runs.
using TShowExceptionDialogProc = void (*)(TPallixExceptionInfo* info, bool force, bool autoCrash,
                                          TResponse& response);
void SetShowExceptionDialogProc(TShowExceptionDialogProc proc);
TShowExceptionDialogProc GetShowExceptionDialogProc();

class TExceptionManager : public TCheckedInterfacedObject,
                          public IDestroyNotify,
                          public IDLLExceptionManagerV2,
                          public IDLLExceptionManagerV1 {
public:
    String ClassName() const override { return u"TExceptionManager"; }
    // The singleton (nil before the unit's start and after its stop).
    static TExceptionManager* Instance();

    // --- handling
    TResponse Handle(TPallixExceptionInfo* info, bool handled, bool respectActivation);
    TResponse Handle(const TExceptionData& data, bool handled, bool respectActivation);
    // An exception object (a raw header address) with its address.
    TResponse Handle(NativeUInt object, NativeUInt address, bool handled, bool respectActivation);
    TResponse Handle(Exception& object, NativeUInt address, bool handled, bool respectActivation);
    TResponse Handle(const TExceptionRecord& record, const TContextRecord* context, bool handled,
                     bool respectActivation);
    TResponse Handle(const TExceptionPointers& pointers, bool handled, bool respectActivation);

    // --- information objects (nil when the logger does not take the exception)
    TPallixExceptionInfo* Info(const TExceptionData& data, bool forcedNew, bool respectActivation);
    TPallixExceptionInfo* Info(NativeUInt object, NativeUInt address, bool forcedNew, bool respectActivation);
    TPallixExceptionInfo* Info(Exception& object, NativeUInt address, bool forcedNew, bool respectActivation);
    TPallixExceptionInfo* Info(const TExceptionRecord& record, const TContextRecord* context, bool forcedNew,
                               bool respectActivation);
    TPallixExceptionInfo* Info(const TExceptionPointers& pointers, bool forcedNew, bool respectActivation);
    // The first-chance road: the record and context are kept for the
    // thread, or given to its last information object when that is the
    // same exception still without a context; never a new object.
    TPallixExceptionInfo* FirstChanceInfo(const TExceptionPointers& pointers);

    // --- requests of the program and the dialogs
    // Handles an exception object on request; nil options: the manager's.
    TResponse StandardPallixNotify(NativeUInt object, NativeUInt address, TPallixModuleOptions* options);
    // An object handed over through the exception-handling slot (a logged
    // message, a thread's last exception): Handle, not handled, respecting
    // activation. Without an address the object may never have been raised
    // and carry no context; its call stack then starts at the caller, as a
    // requested notification's does, instead of the report being dropped.
    TResponse HandleHandedObject(Exception& object, NativeUInt address);
    TResponse StandardPallixError(const String& error, TPallixModuleOptions* options);
    TResponse ShowLastExceptionData();
    // Forgets the calling thread's exceptions; with an id (0: the calling
    // thread) deletes that thread's information objects.
    void ClearThreadExceptions();
    void ClearThreadExceptions(Cardinal threadId);

    // The options of the logger's main module.
    TPallixModuleOptions* GetOptions();
    // Whether the logger takes a handled exception: always when forced.
    static bool ShouldHandle(TPallixExceptionInfo* info, bool force);

    // --- the per-thread last exception and the object association
    TPallixExceptionInfo* GetLastThreadException();
    void SetLastThreadException(TPallixExceptionInfo* info, bool chain);
    void ForgetLastThreadException(TPallixExceptionInfo* info, bool partial);
    void AssociateObject(NativeUInt object, TPallixExceptionInfo* info);
    TPallixExceptionInfo* FindAssociatedInfo(NativeUInt object);
    // Whether the object's tie goes when the memory filter frees its block
    // (its before-free hook reports it); otherwise the object's own
    // clean-up of its stack information must report it.
    bool ReleasedByFilter(NativeUInt object);
    // A live information object of this process at the address, else nil.
    static TPallixExceptionInfo* CheckExceptionInfo(NativeUInt address);
    // The delete notification of every information object the manager makes.
    void InfoDeleted(TPallixExceptionInfo* info);

    // --- the exception's life after it was raised
    // The exception object goes away: an exception that was raised and never
    // reported is processed now (as handled unless the reason says
    // otherwise). True when an information object was found and processed.
    bool ExceptionObjectReleased(NativeUInt object, NativeUInt reasonOrInfo);
    // Reports an exception that was raised but never reported.
    void ProcessPendingException(TPallixExceptionInfo* info, bool safeCall, bool unhandled);
    // Whether the calling thread converts an exception to a safe-call result.
    bool DetectSafeCall();
    // Takes over an information object made for another thread.
    void AdoptInfo(TPallixExceptionInfo* info, TExceptionData& data);

    // --- other modules told when the manager goes
    // Answers the 1-based index of the slot the handler took.
    Integer RegisterDestroyNotify(TDestroyNotifyHandler handler);
    Integer DestroyNotifySlots();

    // --- the cross-module interfaces (reference counting is off: -1)
    HRESULT QueryInterface(const TGUID& iid, void** object) override;
    Integer AddRef() override { return -1; }
    Integer Release() override { return -1; }
    HRESULT RegisterDestroyNotify(IDestroyNotifyHandler* handler, Integer& index) override;
    // Index 0 or out of range does nothing.
    HRESULT UnregisterDestroyNotify(Integer index) override;
    HRESULT InfoFromRecord(const TExceptionRecord& record, TPallixExceptionInfo*& info) override;
    HRESULT CallStackText(TPallixExceptionInfo* info, String& text) override;
    HRESULT ReleaseInfoObject(TPallixExceptionInfo* info) override;
    HRESULT HandleObject(NativeUInt object, NativeUInt address, bool handled, bool respectActivation,
                         TManagerResponse& response) override;

    // --- state
    Integer GetCount() const { return FCount.load(); }
    Integer GetUCount() const { return FUCount.load(); }
    TExceptionNotifyMode GetMode() const { return FMode; }
    void SetMode(TExceptionNotifyMode mode) { FMode = mode; }
    bool GetDeferredCallStacks() const { return FDeferredCallStacks; }
    void SetDeferredCallStacks(bool value) { FDeferredCallStacks = value; }
    bool GetAllowDestructor() const { return FAllowDestructor; }
    // Information objects the manager holds now.
    Integer ExceptionsCount();
    bool HoldsInfo(const TPallixExceptionInfo* info);

    // The private constructor of the unit's start-up; ReleaseInstance ends it.
    static TExceptionManager* CreateInternal();
    static void ReleaseInstance();

protected:
    TExceptionManager() = default;
    ~TExceptionManager() override;
    void BeforeDestruction() override;

private:
    struct TInfoRequest;
    bool IsIgnoredException(const TExceptionData& data, bool respectActivation);
    TPallixExceptionInfo* FindOrCreateInfo(TExceptionData& data, bool forcedNew);
    TPallixExceptionInfo* FindExistingInfo(TExceptionData& data);
    TPallixExceptionInfo* NewExceptionInfo(TExceptionData& data);
    void NumberException(TPallixExceptionInfo* info);
    TPallixExceptionInfo* InfoFromData(TExceptionData& data, bool forcedNew, bool respectActivation, bool skipInvalidate);
    void FillFromObject(NativeUInt object, NativeUInt address, TExceptionData& data);
    void FillFromPointers(const TExceptionPointers& pointers, TExceptionData& data);
    void DropForeignMark(TExceptionData& data);
    void ProcessException(TPallixExceptionInfo* info, bool handled, bool respectActivation, TResponse& response);
    bool AutoCrashTest(TPallixExceptionInfo* info);
    TResponse HandleObjectInfo(TPallixExceptionInfo* info, bool handled, bool respectActivation);
    void ExtractInfo(TPallixExceptionInfo* info);
    void BuildMissingCallStack(TPallixExceptionInfo* info, NativeUInt address, NativeUInt frame);
    TPallixExceptionInfo* FindInfoForRelease(NativeUInt object);
    void FinishRelease(TPallixExceptionInfo* info);
    void ReportPendingAtShutdown();
    void FreeHeldInfo(TPallixExceptionInfo* info);

    std::atomic<Integer> FCount{0};
    std::atomic<Integer> FUCount{0};
    TExceptionNotifyMode FMode = emUnknown;
    NativeUInt FCreatorModule = 0;
    // Every live information object this manager created (it owns them).
    std::vector<TPallixExceptionInfo*> FExceptions;
    // The automatic-crash ring: FExceptionTimesEnd is the newest slot,
    // FExceptionTimesStart the oldest.
    std::vector<TDateTime> FExceptionTimes;
    Integer FExceptionTimesStart = 0;
    Integer FExceptionTimesEnd = 0;
    std::vector<TDestroyNotifyHandler> FNotifications;
    bool FDeferredCallStacks = false;
    bool FAllowDestructor = false;
};

TExceptionManager* GetExceptionManager();
// Whether a report made now would reach anyone (a sender or a log file), as
// the program's report policy tells it; nullptr (the default): it would.
// While it answers no, an exception raised is not captured (no information
// object, no copy of its stack) and one released unreported is not
// searched for a safe call's origin (a capture of its call stack with
// names). The check is asked at every raise: it must be cheap.
using TReportsReceivedCheck = bool (*)();
void SetReportsReceivedCheck(TReportsReceivedCheck check);
bool ReportsWouldBeReceived();
// The manager lock: guards the manager's list and ring.
THoldOffRecursiveMutex& ExceptionManagerLock();

// The unit's start (the lock, the singleton, the call-stack service) and
// stop (the singleton is out of reach before it is destroyed).
void EExceptionManagerInit();
void EExceptionManagerDone();
// Activation: the notify mode, the safe-call hook ("UseLowLevel"), the
// thread-routine wrapper and "DeferredCallStacks".
void ActivateExceptionManager(TExceptionManager* manager);

// --- handlers the foundation layer calls in special situations -------------------

// Raises object with a help context, BugID and URL for its report; with
// handleNow it is reported at once instead (or shown, when the logger is
// off) and nothing is raised.
void RaiseWithDetailsHandler(const std::exception_ptr& object, void* address, Integer helpContext, bool handleNow,
                             Cardinal bugId, const String& url);
// The panic hook: the foundation gets its own memory probes back, then the
// hook that was there before runs.
void ManagerPanicHook();
// A logger unit failed to start or stop: a report with the exception's
// location and call stack when the manager knows it, else the previous
// handler's; the process ends with exit code 31 either way.
void ExceptionInfoInitDoneErrorHandler(TInitDoneProc routine, const String& name);
// Runs a new thread's routine; an exception of the Exception family that
// escapes it becomes the thread's exit code.
void* ThreadRoutineWrapper(void* (*routine)(void*), void* parameter);
// Over the run time's safe-call routine: the exception was turned into an
// HRESULT, so its object is released as a safe call; then the routine runs.
HRESULT SafeCallHandler(NativeUInt object, NativeUInt a1, NativeUInt a2, NativeUInt a3, NativeUInt a4);
// The memory filter's release hook: a block tagged with an information
// object is an exception object going away. Calls the previous hook after.
void ExceptionManagerReleaseHook(void* block, NativeUInt tag);
// The unit's hooks in the foundation layer (the release hook and the
// handling of exceptions that end threads); each previous one is kept and
// put back.
void InstallExceptionManagerHooks();
void RemoveExceptionManagerHooks();

// --- the exception's call stack -------------------------------------------------

// A new list (owned by the caller) for the exception data: the exception
// thread's frames without the logger's plumbing, and the other threads'
// when the options ask for them. Never nil.
TPallixBaseStackList* BuildExceptionCallStack(const TExceptionData& data, TPallixThreadData* threadData);
// Appends the stacks of the program's other threads that qualify.
void AppendThreadStacks(Cardinal threadId, TPallixBaseStackList* list, TPallixThreadData* threadData, bool running,
                        TPallixModuleOptions* options);
// Puts the calling thread's current stack in front of the info's, from the
// caller of the thread's outermost entry scope on.
void AppendThreadCallerStack(TPallixExceptionInfo* info);
// How many of the first Count frames of a walk entered through the run
// time (its terminate handler) are not the program's caller: the frames in
// the run time, its unwinder or a compiler's helper (InRunTime), and any
// listed before the first of them. The run time called the handler, so the
// caller's section begins in it: what a raw walk lists deeper than that are
// stale values in the handler's own frames. With no run-time frame listed
// there is nothing to tell them by, and nothing goes.
Integer RunTimeHeadLength(Integer Count, const std::function<bool(Integer Index)>& InRunTime);
bool ThreadQualifies(TPallixThreadData* thread, Cardinal exceptionThreadId, bool running,
                     TPallixModuleOptions* options);

// Where the program handed this thread to the logger: the outermost scope
// on the thread records its frame (__builtin_frame_address(0)) and return
// address (__builtin_return_address(0)), for its lifetime; inner ones
// record nothing. Whatever lies below is the logger's own work, never the
// caller's. A handler the run time calls (the terminate handler) names the
// run time's module as well: its frames above the handler are the run
// time's, between the program's caller and the handler, and are passed
// over too. 0 for none; never the module of the program or the logger,
// whose frames would go with it.
class TManagerEntryScope {
public:
    TManagerEntryScope(void* frame, void* returnAddress, NativeUInt runTimeModule = 0);
    ~TManagerEntryScope();
    TManagerEntryScope(const TManagerEntryScope&) = delete;
    TManagerEntryScope& operator=(const TManagerEntryScope&) = delete;

private:
    bool FOwner;
};
