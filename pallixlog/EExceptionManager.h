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
// and their information objects.
#pragma once

#include "pallixlog/EClasses.h"
#include "pallixlog/EException.h"
#include "pallixlog/EExceptionReaders.h"
#include "pallixlog/ETypes.h"

#include <functional>
#include <mutex>
#include <vector>

class TPallixBaseStackList;
class TPallixThreadData;

// SendResult 2: there was nothing to process.
constexpr Cardinal PX_NOTHING_TO_PROCESS = 2;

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

// The report-and-dialog step: fills the response for an information object
// the manager decided to report. Without one registered the manager answers
// not handled, so that the caller's own handling runs.
using TShowExceptionDialogProc = void (*)(TPallixExceptionInfo* info, bool force, bool autoCrash,
                                          TResponse& response);
void SetShowExceptionDialogProc(TShowExceptionDialogProc proc);
TShowExceptionDialogProc GetShowExceptionDialogProc();

class TExceptionManager : public TCheckedInterfacedObject {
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

    // --- requests of the program and the dialogs
    // Handles an exception object on request; nil options: the manager's.
    TResponse StandardPallixNotify(NativeUInt object, NativeUInt address, TPallixModuleOptions* options);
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
    // Index 0 or out of range does nothing.
    void UnregisterDestroyNotify(Integer index);
    Integer DestroyNotifySlots();

    // --- state
    Integer GetCount() const { return FCount.load(); }
    Integer GetUCount() const { return FUCount.load(); }
    TExceptionNotifyMode GetMode() const { return FMode; }
    void SetMode(TExceptionNotifyMode mode) { FMode = mode; }
    bool GetDeferredCallStacks() const { return FDeferredCallStacks; }
    void SetDeferredCallStacks(bool value) { FDeferredCallStacks = value; }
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
    void ProcessException(TPallixExceptionInfo* info, bool handled, bool respectActivation, TResponse& response);
    bool AutoCrashTest(TPallixExceptionInfo* info);
    TResponse HandleObjectInfo(TPallixExceptionInfo* info, bool handled, bool respectActivation);
    void ExtractInfo(TPallixExceptionInfo* info);
    void BuildMissingCallStack(TPallixExceptionInfo* info, NativeUInt address, NativeUInt frame);
    TPallixExceptionInfo* FindInfoForRelease(NativeUInt object);
    void FinishRelease(TPallixExceptionInfo* info);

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
// The manager lock: guards the manager's list and ring.
std::recursive_mutex& ExceptionManagerLock();

// The unit's start (the lock, the singleton, the call-stack service) and
// stop (the singleton is out of reach before it is destroyed).
void EExceptionManagerInit();
void EExceptionManagerDone();
// Activation: the notify mode and "DeferredCallStacks".
void ActivateExceptionManager(TExceptionManager* manager);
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
// Puts the calling thread's current stack in front of the info's.
void AppendThreadCallerStack(TPallixExceptionInfo* info);
bool ThreadQualifies(TPallixThreadData* thread, Cardinal exceptionThreadId, bool running,
                     TPallixModuleOptions* options);
