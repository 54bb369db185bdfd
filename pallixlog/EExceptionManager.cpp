// The exception manager (see EExceptionManager.h): the handling gate, the
// finding and making of information objects, the processing of one
// exception (notify event, filters, automatic-crash ring, report step),
// the per-thread last exception with chaining, and the tie between an
// exception object and its information object.
//
// Per-thread state lives in thread variables; the manager lock guards the
// list of information objects and the automatic-crash ring and is never
// held while handlers, the report step or stack walkers run.
#include "pallixlog/EExceptionManager.h"

#include "pallixlog/EBase.h"
#include "pallixlog/ECallStack.h"
#include "pallixlog/EEvents.h"
#include "pallixlog/EMemLeaks.h"
#include "pallixlog/EFilters.h"
#include "pallixlog/EDebugInfo.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EMemoryMap.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EOSErrors.h"
#include "pallixlog/EStackFormatters.h"
#include "pallixlog/EStackTracing.h"
#include "pallixlog/EThreadsManager.h"
#include "rtl/DateUtils.h"
#include "rtl/HoldOff.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/ProcessServices.h"
#include "windows/ThreadLayer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <dlfcn.h>
#include <memory>
#include <unwind.h>

namespace {

std::atomic<TExceptionManager*> g_exceptionManager{nullptr};
std::atomic<TShowExceptionDialogProc> g_showDialog{nullptr};
// The run time's safe-call routine (registered by a host that has one) and
// the routine the manager's handler sits over once activated.
std::atomic<TSafeCallRoutine> g_safeCallRoutine{nullptr};
std::atomic<TSafeCallRoutine> g_hookedSafeCall{nullptr};
// The report policy's answer to "would a report made now reach anyone?".
std::atomic<TReportsReceivedCheck> g_reportsReceivedCheck{nullptr};

THoldOffRecursiveMutex& ManagerLockInstance()
{
    static THoldOffRecursiveMutex lock;
    return lock;
}

// The manager's lock. Its owner is never held still by a dialog (the
// dialog's own thread takes the lock too): rtl/HoldOff.h.
class TManagerLockGuard {
public:
    TManagerLockGuard() = default;
    TManagerLockGuard(const TManagerLockGuard&) = delete;
    TManagerLockGuard& operator=(const TManagerLockGuard&) = delete;

private:
    std::lock_guard<THoldOffRecursiveMutex> FLock{ManagerLockInstance()};
};

// The frame of the outermost entry on this thread (a Handle or
// notification called by the program, or the terminate handler), the
// address it returns to, and the module of the run time that called it
// (0 where the program did). A thread that handles another thread's
// exception adds its own stack from there: everything below is the
// manager's own work. Plain values, so that a fault road in a signal
// handler may read and set them.
// With a run time, also the program's caller as the unwind tables give
// it: its return address and the stack cell that holds it (0 where they
// could not tell). A walk that reads every stack cell meets stale values
// among the run time's frames too, and only this tells where its frames
// end and the caller's begin.
struct TManagerEntryFrame {
    NativeUInt Frame = 0;
    NativeUInt Return = 0;
    NativeUInt RunTime = 0;
    NativeUInt Caller = 0;
    NativeUInt CallerCell = 0;
};
thread_local TManagerEntryFrame t_managerEntry;

void FindRunTimeCaller(NativeUInt runTime, NativeUInt& caller, NativeUInt& cell);

// The calling thread's state. The skip flag belongs to the thread that set
// it: an object-form Info sets it for its own core Info only.
thread_local bool t_skipInvalidate = false;
thread_local TPallixExceptionInfo* t_lastException = nullptr;
// The information whose object's release is being processed on this
// thread, and whether a newer raise took its place as the thread's last
// exception meanwhile (the processing may raise and catch on its own).
thread_local TPallixExceptionInfo* t_releasing = nullptr;
thread_local bool t_releasingReplaced = false;
// Made on a thread's first exception and freed with the thread.
thread_local std::unique_ptr<TExceptionData> t_lastData;
struct TSavedException {
    TExceptionRecord Record;
    TContextRecord Context;
    NativeUInt Object = 0;
    NativeUInt Address = 0;
};
thread_local TSavedException t_saved;

constexpr Cardinal kThreadNameCode = 0x406D1388;
constexpr Cardinal kDebugOutputCode = 0x40010006;

TExceptionData& LastDataSlot()
{
    if (!t_lastData) t_lastData = std::make_unique<TExceptionData>();
    return *t_lastData;
}

bool SameRecord(const TExceptionRecord& a, const TExceptionRecord& b)
{
    if (a.ExceptionCode != b.ExceptionCode || a.ExceptionRecord != b.ExceptionRecord ||
        a.ExceptionAddress != b.ExceptionAddress || a.NumberParameters != b.NumberParameters)
        return false;
    for (Cardinal i = 0; i < EXCEPTION_MAXIMUM_PARAMETERS; ++i)
        if (a.ExceptionInformation[i] != b.ExceptionInformation[i]) return false;
    return true;
}

// Whether record r (with object o raised at a) is the exception d describes.
bool IsSameException(const TExceptionRecord& r, NativeUInt o, NativeUInt a, const TExceptionData& d)
{
    // Exceptions known only by their object carry an empty record; two of
    // those are not the same exception for that.
    if (r.ExceptionCode != 0 && SameRecord(r, d.ExceptionRecord)) return true;
    return o != 0 && (r.ExceptionCode == d.ExceptionRecord.ExceptionCode || d.ExceptionRecord.ExceptionCode == 0) &&
           (a == d.ExceptionAddress || d.ExceptionAddress == 0) && o == d.ExceptionObject;
}

bool IsSameException(const TExceptionData& data, const TExceptionData& other)
{
    return IsSameException(data.ExceptionRecord, data.ExceptionObject, data.ExceptionAddress, other);
}

// While the manager works in a thread the logger is off there and the
// thread's allocations are not counted as leaks.
class TThreadStateBracket {
public:
    explicit TThreadStateBracket(bool nesting) : FNesting(nesting)
    {
        FThread = GetCurrentThreadId();
        FWasActive = IsThreadLoggingActive(FThread);
        if (FWasActive) SetThreadLoggingState(FThread, false);
        SetLeakSuspendCount(GetLeakSuspendCount() + 1);
        if (FNesting) SetLoggerNestingLevel(GetLoggerNestingLevel() + 1);
        // A thread inside the manager is never held by a dialog: what it
        // holds (its locks, the allocator's) the dialog needs.
        ++ThreadHoldOffDepth;
    }
    ~TThreadStateBracket()
    {
        --ThreadHoldOffDepth;
        if (FNesting) SetLoggerNestingLevel(GetLoggerNestingLevel() - 1);
        SetLeakSuspendCount(GetLeakSuspendCount() - 1);
        if (FWasActive) SetThreadLoggingState(FThread, true);
    }
    TThreadStateBracket(const TThreadStateBracket&) = delete;
    TThreadStateBracket& operator=(const TThreadStateBracket&) = delete;
    bool WasActive() const { return FWasActive; }

private:
    Cardinal FThread = 0;
    bool FWasActive = false;
    bool FNesting = false;
};

TExceptionRawHeader* HeaderOf(NativeUInt object)
{
    if (object < 4096 || !IsReadableMemory(reinterpret_cast<const void*>(object), sizeof(TExceptionRawHeader)))
        return nullptr;
    return reinterpret_cast<TExceptionRawHeader*>(object);
}

constexpr TPallixDebugDetails kDetail28{ddUnit, ddProcedure, ddSourceCode};
constexpr TPallixDebugDetails kDetail30{ddModule, ddUnit, ddProcedure, ddSourceCode};

constexpr HRESULT kUnexpected = static_cast<HRESULT>(0x8000FFFF);

// Leak reports name an exception object's block by its message.
void NameExceptionBlock(Exception* e)
{
    if (!e) return;
    const UTF8String name = StringToUTF8(e->GetMessage().substr(0, 255));
    SetBlockName(e, std::string_view(name.data(), name.size()));
}

// The HRESULT a cross-module method answers for an exception it caught:
// an OS error as the system's failure code for it, anything else as
// "unexpected".
HRESULT ExceptionHResult(const std::exception_ptr& caught)
{
    try {
        std::rethrow_exception(caught);
    } catch (const EOSError& e) {
        const Cardinal code = e.GetErrorCode();
        if (code != 0) return static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu));
    } catch (...) {
    }
    return kUnexpected;
}

TPallixModuleOptions* StackOptions()
{
    if (TExceptionManager* manager = g_exceptionManager.load()) return manager->GetOptions();
    return GetMainModuleOptions();
}

} // namespace

// --- registrations -----------------------------------------------------------------------

void SetShowExceptionDialogProc(TShowExceptionDialogProc proc) { g_showDialog.store(proc); }
TShowExceptionDialogProc GetShowExceptionDialogProc() { return g_showDialog.load(); }
TExceptionManager* GetExceptionManager() { return g_exceptionManager.load(); }
void SetReportsReceivedCheck(TReportsReceivedCheck check) { g_reportsReceivedCheck.store(check); }

bool ReportsWouldBeReceived()
{
    const TReportsReceivedCheck check = g_reportsReceivedCheck.load();
    return check == nullptr || check();
}
TExceptionManager* TExceptionManager::Instance() { return g_exceptionManager.load(); }
THoldOffRecursiveMutex& ExceptionManagerLock() { return ManagerLockInstance(); }

// --- life ------------------------------------------------------------------------------------

TExceptionManager* TExceptionManager::CreateInternal()
{
    auto* manager = new TExceptionManager();
    manager->AfterConstruction();
    manager->FCreatorModule = reinterpret_cast<NativeUInt>(GetMainModuleHandle());
    manager->SetName(u"ExceptionManager");
    SetExceptionCallStackBuilder(BuildExceptionCallStack);
    g_exceptionManager.store(manager);
    return manager;
}

void TExceptionManager::ReleaseInstance()
{
    TExceptionManager* manager = g_exceptionManager.exchange(nullptr);
    if (!manager) return;
    manager->FAllowDestructor = true;
    // Destroy finishes its work before it raises a handler's failure.
    std::exception_ptr failure;
    try {
        manager->Destroy();
    } catch (...) {
        failure = std::current_exception();
    }
    delete manager;
    if (failure) std::rethrow_exception(failure);
}

TExceptionManager::~TExceptionManager() = default;

void TExceptionManager::BeforeDestruction()
{
    if (!FAllowDestructor)
        throw EAssertionFailed(u"Do not destroy instance of TExceptionManager class manually. Use ExceptionManager "
                               u"or TExceptionManager.Instance to access this class.");
    ReportPendingAtShutdown();
    // Other modules let go of the manager first.
    std::vector<TDestroyNotifyHandler> notifications;
    {
        TManagerLockGuard lock;
        notifications.swap(FNotifications);
    }
    // A handler that fails does not keep the others from being told nor the
    // manager from going: its failure is raised once everything is done.
    std::exception_ptr failure;
    for (TDestroyNotifyHandler& handler : notifications) {
        if (!handler) continue;
        try {
            handler();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    notifications.clear();
    // The run time's safe-call routine is its own again.
    g_hookedSafeCall.store(nullptr);
    // Every remaining information object is deleted, first to last; one
    // that waits for its exception object is freed here all the same.
    for (;;) {
        TPallixExceptionInfo* info = nullptr;
        {
            TManagerLockGuard lock;
            if (FExceptions.empty()) break;
            info = FExceptions.front();
            FExceptions.erase(FExceptions.begin());
        }
        info->SetDeleteNotify(nullptr);
        if (t_lastException == info) t_lastException = nullptr;
        FreeHeldInfo(info);
    }
    TCheckedInterfacedObject::BeforeDestruction();
    if (failure) std::rethrow_exception(failure);
}

void TExceptionManager::FreeHeldInfo(TPallixExceptionInfo* info)
{
    // Waiting for the exception object could mean waiting for ever (an
    // object that is never released, or released after the manager went),
    // so the information object goes now; the object is untied first, so
    // that its later release cannot reach the freed information.
    if (info->GetHasExceptObjRef()) {
        AssociateObject(info->GetExceptionObject(), nullptr);
        info->SetHasExceptObjRef(false);
    }
    info->Delete();
}

void TExceptionManager::ReportPendingAtShutdown()
{
    // An exception still being handled by the thread that ends the manager
    // never reaches its end of life: it is reported now (or at least shown)
    // and the process stops, since its handler cannot finish without us.
    std::exception_ptr pending = std::current_exception();
    if (!pending) return;
    try {
        std::rethrow_exception(pending);
    } catch (Exception& e) {
        bool processed = false;
        try {
            processed = ExceptionObjectReleased(PrepareLanguageObject(e), pxrShutdownPending);
        } catch (...) {
            // Shown below instead.
        }
        if (!processed) LowLevelMessageBox(e.GetMessage(), e.ClassName(), MB_TASKMODAL | MB_ICONERROR);
        // The platform keeps no exit code of its own for the program; a
        // pending exception at shutdown ends it as a failed unit stop does.
        TerminateProcess(PX_EXIT_FATAL);
    } catch (...) {
        // Not of the Exception family: the run time deals with it.
    }
}

namespace {

std::atomic<TPanicHook> g_previousPanicHook{nullptr};
std::atomic<TRaiseWithDetailsHook> g_previousRaiseDetailsHook{nullptr};
std::atomic<TInitDoneErrorHandler> g_previousInitDoneHandler{nullptr};
std::atomic<TThreadRoutineWrapperHook> g_previousRoutineWrapper{nullptr};
std::atomic<bool> g_routineWrapperInstalled{false};

// The entry points of the layers below: each forwards to the singleton.
void* EntryInfoByException(Exception& object, void* address)
{
    TExceptionManager* m = GetExceptionManager();
    return m ? m->Info(object, reinterpret_cast<NativeUInt>(address), false, true) : nullptr;
}
void* EntryInfoByObject(NativeUInt object, void* address)
{
    TExceptionManager* m = GetExceptionManager();
    return m ? m->Info(object, reinterpret_cast<NativeUInt>(address), false, true) : nullptr;
}
void* EntryLastThreadException()
{
    TExceptionManager* m = GetExceptionManager();
    return m ? m->GetLastThreadException() : nullptr;
}
TResponse NotHandledResponse()
{
    TResponse response;
    response.SendResult = PX_NOT_HANDLED;
    return response;
}
void EntryHandleException(Exception& object, void* address, TResponse& response)
{
    TExceptionManager* m = GetExceptionManager();
    response = m ? m->Handle(object, reinterpret_cast<NativeUInt>(address), false, true) : NotHandledResponse();
}
void EntryHandleObject(NativeUInt object, void* address, TResponse& response)
{
    TExceptionManager* m = GetExceptionManager();
    response = m ? m->Handle(object, reinterpret_cast<NativeUInt>(address), false, true) : NotHandledResponse();
}
void EntryHandleInfo(void* info, TResponse& response)
{
    TExceptionManager* m = GetExceptionManager();
    response = m ? m->Handle(static_cast<TPallixExceptionInfo*>(info), false, true) : NotHandledResponse();
}
void EntryClearThreadExceptions(Cardinal threadId)
{
    if (TExceptionManager* m = GetExceptionManager()) m->ClearThreadExceptions(threadId);
}

const TExceptionManagerEntries kManagerEntries{EntryInfoByException, EntryInfoByObject, EntryLastThreadException,
                                               EntryHandleException, EntryHandleObject,  EntryHandleInfo,
                                               EntryClearThreadExceptions};

} // namespace

void EExceptionManagerInit()
{
    if (g_exceptionManager.load()) return;
    // Lower layers reach the manager from here on; each previous panic
    // hook and start/stop failure handler is kept and put back at the stop.
    InstallExceptionManagerHooks();
    g_previousRaiseDetailsHook.store(GetRaiseWithDetailsHook());
    SetRaiseWithDetailsHook(RaiseWithDetailsHandler);
    g_previousPanicHook.store(GetPanicHook());
    SetPanicHook(ManagerPanicHook);
    g_previousInitDoneHandler.store(GetInitDoneErrorHandler());
    SetInitDoneErrorHandler(ExceptionInfoInitDoneErrorHandler);
    SetExceptionManagerEntries(&kManagerEntries);
    TExceptionManager* manager = TExceptionManager::CreateInternal();
    // Only the main module's own options say whether probing may be fast;
    // without any the slow and safe way stays.
    TPallixModuleOptions* options = GetModuleOptions(reinterpret_cast<NativeUInt>(GetMainModuleHandle()));
    (void)manager;
    if (options && !options->GetOptionBool(u"SlowAndSafe", true)) InstallMemoryMapProbes();
}

void EExceptionManagerDone()
{
    RemoveMemoryMapProbes();
    SetExceptionManagerEntries(nullptr);
    RemoveExceptionManagerHooks();
    std::exception_ptr failure;
    try {
        TExceptionManager::ReleaseInstance();
    } catch (...) {
        failure = std::current_exception();
    }
    SetPanicHook(g_previousPanicHook.exchange(nullptr));
    SetRaiseWithDetailsHook(g_previousRaiseDetailsHook.exchange(nullptr));
    SetInitDoneErrorHandler(g_previousInitDoneHandler.exchange(nullptr));
    if (g_routineWrapperInstalled.exchange(false))
        SetThreadRoutineWrapperHook(g_previousRoutineWrapper.exchange(nullptr));
    { TManagerLockGuard lock; }
    if (failure) std::rethrow_exception(failure);
}

void ActivateExceptionManager(TExceptionManager* manager)
{
    if (!manager) return;
    // The filter keeps per-block tags when a tag written to an exception
    // object's block reads back.
    auto* probe = new EPallixLogGeneralError(u"");
    SetBlockTag(probe, 1);
    manager->SetMode(GetBlockTag(probe) == 1 ? emFull : emD2009);
    SetBlockTag(probe, 0);
    delete probe;
    TPallixModuleOptions* options = manager->GetOptions();
    // The safe-call routine is hooked only where the run time has one.
    if (options && options->GetOptionBool(u"UseLowLevel", true)) g_hookedSafeCall.store(g_safeCallRoutine.load());
    if (!g_routineWrapperInstalled.exchange(true)) {
        g_previousRoutineWrapper.store(GetThreadRoutineWrapperHook());
        SetThreadRoutineWrapperHook(ThreadRoutineWrapper);
    }
    manager->SetDeferredCallStacks(options ? options->GetOptionBool(u"DeferredCallStacks", true) : true);
}

Integer TExceptionManager::ExceptionsCount()
{
    TManagerLockGuard lock;
    return static_cast<Integer>(FExceptions.size());
}

bool TExceptionManager::HoldsInfo(const TPallixExceptionInfo* info)
{
    TManagerLockGuard lock;
    return std::find(FExceptions.begin(), FExceptions.end(), info) != FExceptions.end();
}

void TExceptionManager::ExtractInfo(TPallixExceptionInfo* info)
{
    TManagerLockGuard lock;
    auto it = std::find(FExceptions.begin(), FExceptions.end(), info);
    if (it != FExceptions.end()) FExceptions.erase(it);
}

TPallixModuleOptions* TExceptionManager::GetOptions()
{
    if (TPallixModuleOptions* options = GetModuleOptions(FCreatorModule)) return options;
    return GetMainModuleOptions();
}

TManagerEntryScope::TManagerEntryScope(void* frame, void* returnAddress, NativeUInt runTimeModule)
    : FOwner(t_managerEntry.Frame == 0)
{
    if (!FOwner) return;
    TManagerEntryFrame entry{reinterpret_cast<NativeUInt>(frame), reinterpret_cast<NativeUInt>(returnAddress),
                             runTimeModule};
    if (runTimeModule != 0) FindRunTimeCaller(runTimeModule, entry.Caller, entry.CallerCell);
    t_managerEntry = entry;
}

TManagerEntryScope::~TManagerEntryScope()
{
    if (FOwner) t_managerEntry = TManagerEntryFrame{};
}

// --- handling -----------------------------------------------------------------------------------

bool TExceptionManager::ShouldHandle(TPallixExceptionInfo* info, bool force)
{
    if (force || !info->GetHandled()) return true;
    TPallixModuleOptions* options = info->GetEffectiveOptions();
    if (!options) return false;
    if (info->GetSafeCall())
        return options->GetboHandleSafeCallExceptions() || options->GetboCatchHandledExceptions();
    return options->GetboCatchHandledExceptions();
}

TResponse TExceptionManager::Handle(TPallixExceptionInfo* info, bool handled, bool respectActivation)
{
    const TManagerEntryScope entry(__builtin_frame_address(0), __builtin_return_address(0));
    TResponse response;
    response.SendResult = PX_NOT_HANDLED;
    if (!info) return response;
    if (respectActivation && !IsLoggerActiveInCurrentThread()) return response;
    if (handled && info->GetHandled() && !ShouldHandle(info, !respectActivation)) return response;
    TThreadStateBracket bracket(true);
    info->SetPXEnabledInThread(bracket.WasActive());
    ProcessException(info, handled, respectActivation, response);
    return response;
}

TResponse TExceptionManager::HandleObjectInfo(TPallixExceptionInfo* info, bool handled, bool respectActivation)
{
    const TManagerEntryScope entry(__builtin_frame_address(0), __builtin_return_address(0));
    if (!info) {
        TResponse response;
        response.SendResult = PX_NOT_HANDLED;
        return response;
    }
    return Handle(info, handled, respectActivation);
}

TResponse TExceptionManager::Handle(const TExceptionData& data, bool handled, bool respectActivation)
{
    const TManagerEntryScope entry(__builtin_frame_address(0), __builtin_return_address(0));
    if (respectActivation && !IsLoggerActiveInCurrentThread()) return HandleObjectInfo(nullptr, false, false);
    return HandleObjectInfo(Info(data, false, true), handled, respectActivation);
}

TResponse TExceptionManager::Handle(NativeUInt object, NativeUInt address, bool handled, bool respectActivation)
{
    const TManagerEntryScope entry(__builtin_frame_address(0), __builtin_return_address(0));
    if (object == 0 || (respectActivation && !IsLoggerActiveInCurrentThread()))
        return HandleObjectInfo(nullptr, false, false);
    return HandleObjectInfo(Info(object, address, false, true), handled, respectActivation);
}

TResponse TExceptionManager::Handle(Exception& object, NativeUInt address, bool handled, bool respectActivation)
{
    const TManagerEntryScope entry(__builtin_frame_address(0), __builtin_return_address(0));
    return Handle(PrepareLanguageObject(object), address, handled, respectActivation);
}

TResponse TExceptionManager::Handle(const TExceptionRecord& record, const TContextRecord* context, bool handled,
                                    bool respectActivation)
{
    const TManagerEntryScope entry(__builtin_frame_address(0), __builtin_return_address(0));
    if (respectActivation && !IsLoggerActiveInCurrentThread()) return HandleObjectInfo(nullptr, false, false);
    return HandleObjectInfo(Info(record, context, false, true), handled, respectActivation);
}

TResponse TExceptionManager::Handle(const TExceptionPointers& pointers, bool handled, bool respectActivation)
{
    const TManagerEntryScope entry(__builtin_frame_address(0), __builtin_return_address(0));
    if (!pointers.ExceptionRecord || (respectActivation && !IsLoggerActiveInCurrentThread()))
        return HandleObjectInfo(nullptr, false, false);
    return HandleObjectInfo(Info(pointers, false, true), handled, respectActivation);
}

// --- information objects -----------------------------------------------------------------------

TPallixExceptionInfo* TExceptionManager::Info(const TExceptionData& data, bool forcedNew, bool respectActivation)
{
    const bool skip = t_skipInvalidate;
    t_skipInvalidate = false;
    TExceptionData copy = data;
    return InfoFromData(copy, forcedNew, respectActivation, skip);
}

TPallixExceptionInfo* TExceptionManager::InfoFromData(TExceptionData& data, bool forcedNew, bool respectActivation,
                                                      bool skipInvalidate)
{
    if (!IsThreadVarsAllocated()) return nullptr;
    // A new exception starts with a fresh map: regions cached for an older
    // one may have gone since.
    if (!skipInvalidate) {
        if (*ThreadMemoryMapSlot() >= GetPageSize()) FreeThreadMemoryMap();
        EnableThreadMemoryMap();
    }
    if (IsIgnoredException(data, respectActivation)) return nullptr;
    TThreadStateBracket bracket(false);
    TPallixExceptionInfo* info = FindOrCreateInfo(data, forcedNew);
    if (info) info->SetPXEnabledInThread(bracket.WasActive());
    return info;
}

bool TExceptionManager::IsIgnoredException(const TExceptionData& data, bool respectActivation)
{
    if (respectActivation && !IsLoggerActiveInCurrentThread()) return true;
    const TExceptionRecord& r = data.ExceptionRecord;
    if (r.ExceptionCode == kThreadNameCode && r.NumberParameters == 4) return true;
    if (r.ExceptionCode == kDebugOutputCode && r.NumberParameters == 2) return true;
    return false;
}

TPallixExceptionInfo* TExceptionManager::Info(NativeUInt object, NativeUInt address, bool forcedNew,
                                              bool respectActivation)
{
    if (object == 0 || (respectActivation && !IsLoggerActiveInCurrentThread())) return nullptr;
    if (TPallixExceptionInfo* tied = FindAssociatedInfo(object)) return tied;
    TExceptionData data;
    FillFromObject(object, address, data);
    t_skipInvalidate = true;
    TPallixExceptionInfo* info = Info(data, forcedNew, respectActivation);
    if (info && info->GetOriginalAddr() == 0) {
        info->SetOriginalAddr(address);
        AssociateObject(object, info);
    }
    return info;
}

TPallixExceptionInfo* TExceptionManager::Info(Exception& object, NativeUInt address, bool forcedNew,
                                              bool respectActivation)
{
    return Info(PrepareLanguageObject(object), address, forcedNew, respectActivation);
}

TPallixExceptionInfo* TExceptionManager::Info(const TExceptionRecord& record, const TContextRecord* context,
                                              bool forcedNew, bool respectActivation)
{
    TExceptionRecord recordCopy = record;
    TContextRecord contextCopy;
    if (context) contextCopy = *context;
    TExceptionPointers pointers{&recordCopy, context ? &contextCopy : nullptr};
    return Info(pointers, forcedNew, respectActivation);
}

TPallixExceptionInfo* TExceptionManager::Info(const TExceptionPointers& pointers, bool forcedNew,
                                              bool respectActivation)
{
    if (!pointers.ExceptionRecord) return nullptr;
    TExceptionData data;
    FillFromPointers(pointers, data);
    t_skipInvalidate = true;
    TPallixExceptionInfo* info = Info(data, forcedNew, respectActivation);
    if (info && info->GetOriginalAddr() == 0) info->SetOriginalAddr(pointers.ExceptionRecord->ExceptionAddress);
    return info;
}

TPallixExceptionInfo* TExceptionManager::FirstChanceInfo(const TExceptionPointers& pointers)
{
    if (!pointers.ExceptionRecord) return nullptr;
    TExceptionData data;
    FillFromPointers(pointers, data);
    DropForeignMark(data);
    data._Optional = true;
    t_skipInvalidate = true;
    return Info(data, false, true);
}

// A mark of another manager's information object is not ours to use.
void TExceptionManager::DropForeignMark(TExceptionData& data)
{
    if (data.ExceptionMark == 0) return;
    TPallixExceptionInfo* marked = CheckExceptionInfo(data.ExceptionMark);
    if (!marked || marked->GetCreatorModule() != FCreatorModule) data.ExceptionMark = 0;
}

void TExceptionManager::FillFromObject(NativeUInt object, NativeUInt address, TExceptionData& data)
{
    data = TExceptionData();
    data.ExceptionAddress = address;
    if (address != 0) {
        data.ExceptionModule = reinterpret_cast<NativeUInt>(FindModuleBase(address));
        data.ExceptionModuleName = GetModuleFileNameStr(reinterpret_cast<HMODULE>(data.ExceptionModule));
    }
    data.ExceptionThreadID = GetCurrentThreadId();
    data.ExceptionObject = object;
    if (std::unique_ptr<TExceptionReader> reader = GetExceptionReaderForObject(object, address)) {
        reader->CopyTo(data);
        data.ExceptionNative = data.ExceptionReaderClass && data.ExceptionReaderClass->Native(object);
        data.ExceptionSoftware = data.ExceptionReaderClass && data.ExceptionReaderClass->Software(object);
        DropForeignMark(data);
        if (data.ExceptionAddress != 0 && data.ExceptionAddress != address) {
            data.ExceptionModule = reinterpret_cast<NativeUInt>(FindModuleBase(data.ExceptionAddress));
            data.ExceptionModuleName = GetModuleFileNameStr(reinterpret_cast<HMODULE>(data.ExceptionModule));
        }
    }
    data.ExceptionHandled = false;
}

void TExceptionManager::FillFromPointers(const TExceptionPointers& pointers, TExceptionData& data)
{
    data = TExceptionData();
    data.ExceptionRecord = *pointers.ExceptionRecord;
    data.ExceptionAddress = pointers.ExceptionRecord->ExceptionAddress;
    if (data.ExceptionAddress != 0) {
        data.ExceptionModule = reinterpret_cast<NativeUInt>(FindModuleBase(data.ExceptionAddress));
        data.ExceptionModuleName = GetModuleFileNameStr(reinterpret_cast<HMODULE>(data.ExceptionModule));
    }
    data.ExceptionThreadID = GetCurrentThreadId();
    if (pointers.ContextRecord) {
        data.ExceptionContext = *pointers.ContextRecord;
        const TContextRegisters r = GetContextRegisters(data.ExceptionContext);
        data.StackTop = TPallixBaseStackList::GetCurrentTopOfStack();
        data.StackPoint = StackWalkStart(r, data.StackTop);
        data.StackEIP = r.Rip;
    }
    if (std::unique_ptr<TExceptionReader> reader = GetExceptionReaderForRecord(data.ExceptionRecord)) {
        const NativeUInt address = data.ExceptionAddress;
        reader->CopyTo(data);
        if (data.ExceptionAddress == 0) data.ExceptionAddress = address;
        const NativeUInt object = data.ExceptionObject;
        data.ExceptionNative = object != 0 && data.ExceptionReaderClass && data.ExceptionReaderClass->Native(object);
        data.ExceptionSoftware =
            object != 0 && data.ExceptionReaderClass && data.ExceptionReaderClass->Software(object);
    }
    data.ExceptionHandled = false;
}

TPallixExceptionInfo* TExceptionManager::FindExistingInfo(TExceptionData& data)
{
    TPallixExceptionInfo* found = FindAssociatedInfo(data.ExceptionObject);
    if (!found) {
        TPallixExceptionInfo* last = GetLastThreadException();
        if (last && IsSameException(data, last->GetInfo())) found = last;
    }
    AdoptInfo(found, data);
    return found;
}

TPallixExceptionInfo* TExceptionManager::FindOrCreateInfo(TExceptionData& data, bool forcedNew)
{
    try {
        if (data._Optional) {
            // A first-chance record: kept for the thread; no new object.
            t_saved = TSavedException();
            TPallixExceptionInfo* last = GetLastThreadException();
            if (last && IsContextRecordEmpty(last->GetContext()) && IsSameException(data, last->GetInfo())) {
                last->SetContextAndCapture(data.ExceptionContext, false);
            } else {
                t_saved.Record = data.ExceptionRecord;
                t_saved.Context = data.ExceptionContext;
                t_saved.Object = data.ExceptionObject;
                t_saved.Address = data.ExceptionAddress;
            }
            TPallixExceptionInfo* found = FindExistingInfo(data);
            if (found) AssociateObject(data.ExceptionObject, found);
            return found;
        }
        TPallixExceptionInfo* info =
            forcedNew ? FindAssociatedInfo(data.ExceptionObject) : FindExistingInfo(data);
        if (info) return info;

        const String text = u"TExceptionData $" + IntToHex(static_cast<UInt64>(reinterpret_cast<NativeUInt>(&data)), 8) +
                            u" $" + IntToHex(static_cast<UInt64>(data.ExceptionAddress), 8) + u" " +
                            data.ExceptionType + u" " + data.ExceptionMessage;
        NotifyExceptionAction(nullptr, 9, &text, true);
        try {
            info = NewExceptionInfo(data);
            NumberException(info);
        } catch (...) {
            NotifyExceptionAction(info, 10, nullptr, true);
            throw;
        }
        NotifyExceptionAction(info, 10, nullptr, true);
        AssociateObject(data.ExceptionObject, info);
        return info;
    } catch (...) {
        return nullptr;
    }
}

TPallixExceptionInfo* TExceptionManager::NewExceptionInfo(TExceptionData& data)
{
    const Cardinal self = GetCurrentThreadId();
    const bool otherThread = data.ExceptionThreadID != 0 && data.ExceptionThreadID != self;
    if (!otherThread) {
        if (t_saved.Record.ExceptionCode != 0 &&
            IsSameException(t_saved.Record, t_saved.Object, t_saved.Address, data) &&
            IsContextRecordEmpty(data.ExceptionContext)) {
            data.ExceptionContext = t_saved.Context;
            data.StackTop = TPallixBaseStackList::GetCurrentTopOfStack();
            data.StackPoint = GetContextRegisters(t_saved.Context).Rsp;
            data.StackEIP = t_saved.Address;
        }
        if (data.StackPoint == 0) {
            data.StackTop = TPallixBaseStackList::GetCurrentTopOfStack();
            data.StackPoint = reinterpret_cast<NativeUInt>(__builtin_frame_address(0));
            data.StackEIP = reinterpret_cast<NativeUInt>(GetCurrentAddress());
        }
    }
    NativeUInt mode = pxcsFromContext;
    if (otherThread || data._SkipCallStack) mode = pxcsEmpty;
    else if (FDeferredCallStacks) mode = pxcsDeferred;
    TPallixModuleOptions* options = GetOptions();
    const bool earlyCapture = FDeferredCallStacks ? false : (options && options->GetEarlyCapture());
    const bool stackDump = options && options->GetloSaveAssemblerAndCPUSections();

    TPallixExceptionInfo* info = TPallixExceptionInfo::Create(data, earlyCapture, stackDump, CallStackMode(mode));
    info->SetCreatorModule(FCreatorModule);
    info->SetDeleteNotify([](TPallixExceptionInfo* deleted) {
        if (TExceptionManager* manager = g_exceptionManager.load()) manager->InfoDeleted(deleted);
    });
    TManagerLockGuard lock;
    FExceptions.push_back(info);
    return info;
}

void TExceptionManager::NumberException(TPallixExceptionInfo* info)
{
    if (info->GetExceptionNumber() >= 0 || !IsThreadVarsAllocated()) return;
    info->SetExceptionNumber(FCount.fetch_add(1) + 1);
    SetLastThreadException(info, true);
    NotifyExceptionRaise(info);
}

// --- processing ------------------------------------------------------------------------------

namespace {

// Applies a matched filter to the information object; answers its handler type.
TFilterHandlerType ApplyFilter(TPallixExceptionInfo* info, const TPallixExceptionFilter& filter)
{
    if (!filter.ExceptionMessage.empty()) info->SetExceptionMessage(info->ExpandMacros(filter.ExceptionMessage));
    if (filter.DialogType != u" ") info->GetOptions()->SetExceptionDialogType(filter.DialogType);
    switch (filter.ActionType) {
    case fatNone: info->SetTerminateBtnOperation(tbNone); break;
    case fatTerminate: info->SetTerminateBtnOperation(tbTerminate); break;
    case fatRestart: info->SetTerminateBtnOperation(tbRestart); break;
    case fatUnchanged: break;
    default: throw EAssertionFailed(u"Unknown filter action type");
    }
    if (filter.ExpectedContext != 0) info->SetContextNumber(filter.ExpectedContext);
    if (!filter.ExpectedURL.empty()) info->SetURL(filter.ExpectedURL);
    if (filter.ExpectedBugID != 0) info->SetBugID(filter.ExpectedBugID);
    return filter.HandlerType;
}

} // namespace

void TExceptionManager::ProcessException(TPallixExceptionInfo* info, bool handled, bool respectActivation,
                                         TResponse& response)
{
    response = TResponse();
    try {
        // Handled only ever becomes True: a request for an unhandled pass
        // over a caught exception leaves the flag as it is.
        if (handled) info->SetHandled(true);
        bool force = !respectActivation;
        if (info->GetHandled() && !ShouldHandle(info, force)) {
            response.SendResult = PX_NOT_HANDLED;
            return;
        }
        if (info->GetThreadID() != GetCurrentThreadId() && info->GetThreadException() &&
            !info->GetCapturedThreadCaller()) {
            info->SetCapturedThreadCaller(true);
            AppendThreadCallerStack(info);
        }
        if (!NotifyExceptionNotify(info)) {
            response.SendResult = PX_NOT_HANDLED;
            return;
        }
        if (TPallixExceptionsFilters* filters = info->GetOptions()->GetExceptionsFilters()) {
            const NativeUInt object = info->GetNative() ? info->GetExceptionObject() : 0;
            const Integer index = filters->FindException(
                info->GetExceptionClass(), info->GetHandled(), info->GetSafeCall(),
                [](NativeUInt address, TPXLocationInfo& location) { GetLocationInfoForAddr(address, location); },
                object, info->GetAddress());
            if (index >= 0) {
                force = false;
                switch (ApplyFilter(info, filters->GetItem(index))) {
                case fhtNone: response.SendResult = 0; return;
                case fhtRTL: response.SendResult = PX_NOT_HANDLED; return;
                case fhtPallixLog: break;
                default: throw EAssertionFailed(u"Unknown filter handler type");
                }
            }
        }
        bool autoCrash = false;
        if (ShouldHandle(info, force)) {
            info->SetUExceptionNumber(FUCount.fetch_add(1) + 1);
            autoCrash = AutoCrashTest(info);
        }
        // An exception without an object (a signal, a bare OS record) is
        // reported all the same.
        if (info->GetExceptionObject() == 0) info->SetPlaceholderObject();
        info->SetProcessed(true);
        if (TShowExceptionDialogProc show = GetShowExceptionDialogProc()) show(info, force, autoCrash, response);
        else response.SendResult = PX_NOT_HANDLED;
    } catch (Exception& e) {
        // The exception that broke processing is never reported later.
        if (TPallixExceptionInfo* broken = Info(PrepareLanguageObject(e), 0, false, true)) {
            broken->SetFailed(true);
            // Its object ends with this handler: nothing may refer to it.
            AssociateObject(broken->GetExceptionObject(), nullptr);
            broken->SetHasExceptObjRef(false);
            ForgetLastThreadException(broken, true);
            broken->SetPlaceholderObject();
            if (!broken->GetProcessed()) broken->SetProcessed(true);
        }
        response = TResponse();
        if (dynamic_cast<EAbort*>(&e)) {
            response.SendResult = PX_CANCELLED;
        } else {
            response.SendResult = PX_FAILED;
            response.ErrorMessage = e.GetMessage();
            if (auto* os = dynamic_cast<EOSError*>(&e)) response.ErrorCode = static_cast<Integer>(os->GetErrorCode());
        }
    }
    if (static_cast<Integer>(response.SendResult) < 0 && response.SendResult != PX_NOT_HANDLED &&
        response.SendResult != PX_CANCELLED) {
        if (!info->GetFailed()) info->SetFailed(true);
        Dump(u"ProcessException failed: " + IntToHex(response.SendResult, 8) + u", code: " +
             IntToStr(response.ErrorCode) + u", message: " + response.ErrorMessage);
    }
}

bool TExceptionManager::AutoCrashTest(TPallixExceptionInfo* info)
{
    TPallixModuleOptions* own = info->GetEffectiveOptions();
    if (!own || own->GetAutoCrashOperation() == tbNone || own->GetAutoCrashNumber() <= 1 || IsRunningInIDE())
        return false;
    TPallixModuleOptions* options = GetOptions();
    const Integer n = options->GetAutoCrashNumber();
    const Integer m = options->GetAutoCrashMinutes();
    if (n <= 1) return false;
    const TDateTime now = info->GetTime();
    // The slot is read and the ring emptied under the lock: another thread
    // may wrap or empty the ring at any moment.
    TManagerLockGuard lock;
    const Integer length = static_cast<Integer>(FExceptionTimes.size());
    if (length < n) {
        FExceptionTimes.resize(static_cast<std::size_t>(n), 0.0);
        FExceptionTimesStart = 0;
        FExceptionTimesEnd = 0;
        FExceptionTimes[0] = now;
    } else {
        FExceptionTimesEnd = (FExceptionTimesEnd + 1) % length;
        if (FExceptionTimesEnd == FExceptionTimesStart) FExceptionTimesStart = (FExceptionTimesStart + 1) % length;
        FExceptionTimes[static_cast<std::size_t>(FExceptionTimesEnd)] = now;
    }
    const Integer ring = static_cast<Integer>(FExceptionTimes.size());
    Integer index = FExceptionTimesEnd - n + 1;
    if (index < 0) index += ring;
    const TDateTime oldest = FExceptionTimes[static_cast<std::size_t>(index)];
    if (oldest != 0.0 && MinutesBetween(oldest, now) <= m) {
        FExceptionTimes.clear();
        FExceptionTimesStart = 0;
        FExceptionTimesEnd = 0;
        return true;
    }
    return false;
}

// --- requests ----------------------------------------------------------------------------------

void TExceptionManager::BuildMissingCallStack(TPallixExceptionInfo* info, NativeUInt address, NativeUInt frame)
{
    if (info->GetCallStack()) return;
    const Cardinal self = GetCurrentThreadId();
    TStackListPtr list(BuildDefaultStackList(address, frame, 0, self,
                                        0x80000000u, kDetail28, 0, nullptr));
    AppendThreadStacks(self, list.get(), nullptr, true, info->GetOptions());
    info->SetCallStack(list.get());
}

__attribute__((noinline)) TResponse TExceptionManager::StandardPallixNotify(NativeUInt object, NativeUInt address,
                                                                          TPallixModuleOptions* options)
{
    const TManagerEntryScope entry(__builtin_frame_address(0), __builtin_return_address(0));
    TResponse response;
    response.SendResult = PX_NOTHING_TO_PROCESS;
    if (object == 0) return response;
    TPallixExceptionInfo* info = Info(object, address, false, true);
    if (!info) return response;
    info->SetOptions(options ? options : GetOptions());
    // The stack starts at the request's caller.
    BuildMissingCallStack(info, address != 0 ? address : reinterpret_cast<NativeUInt>(__builtin_return_address(0)),
                          reinterpret_cast<NativeUInt>(__builtin_frame_address(0)));
    response = Handle(info, false, true);
    info->Delete();
    return response;
}

__attribute__((noinline)) TResponse TExceptionManager::HandleHandedObject(Exception& object, NativeUInt address)
{
    const TManagerEntryScope entry(__builtin_frame_address(0), __builtin_return_address(0));
    if (address == 0 && IsLoggerActiveInCurrentThread()) {
        if (TPallixExceptionInfo* info = Info(object, 0, false, true))
            BuildMissingCallStack(info, reinterpret_cast<NativeUInt>(__builtin_return_address(0)),
                                  reinterpret_cast<NativeUInt>(__builtin_frame_address(0)));
    }
    return Handle(object, address, false, true);
}

__attribute__((noinline)) TResponse TExceptionManager::StandardPallixError(const String& error,
                                                                         TPallixModuleOptions* options)
{
    const TManagerEntryScope entry(__builtin_frame_address(0), __builtin_return_address(0));
    TResponse response;
    response.SendResult = PX_NOTHING_TO_PROCESS;
    const NativeUInt caller = reinterpret_cast<NativeUInt>(__builtin_return_address(0));
    auto* exception = new EPallixLogGeneralError(error);
    const NativeUInt object = PrepareLanguageObject(*exception);
    if (TPallixExceptionInfo* info = Info(object, caller, true, true)) {
        info->SetOptions(options ? options : GetOptions());
        TStackListPtr list(BuildDefaultStackList(caller, reinterpret_cast<NativeUInt>(__builtin_frame_address(0)), 0,
                                            GetCurrentThreadId(), 0x80000000u, kDetail28, 0, nullptr));
        AppendThreadStacks(GetCurrentThreadId(), list.get(), nullptr, true, info->GetOptions());
        info->SetCallStack(list.get());
        response = Handle(info, false, true);
        // The object goes now: the info must not wait for it.
        AssociateObject(object, nullptr);
        info->SetHasExceptObjRef(false);
        ForgetLastThreadException(info, false);
        info->Delete();
    }
    delete exception;
    return response;
}

TResponse TExceptionManager::ShowLastExceptionData()
{
    TResponse response;
    response.SendResult = PX_NOTHING_TO_PROCESS;
    if (!IsThreadVarsAllocated()) return response;
    TPallixExceptionInfo* info = GetLastThreadException();
    if (!info) return response;
    response = Handle(info, true, false);
    info->Delete();
    return response;
}

void TExceptionManager::ClearThreadExceptions()
{
    if (!IsThreadVarsAllocated()) return;
    ForgetLastThreadException(nullptr, false);
    ClearThreadExceptions(GetCurrentThreadId());
    t_saved = TSavedException();
}

void TExceptionManager::ClearThreadExceptions(Cardinal threadId)
{
    if (threadId == 0) threadId = GetCurrentThreadId();
    std::vector<TPallixExceptionInfo*> taken;
    {
        TManagerLockGuard lock;
        for (auto it = FExceptions.begin(); it != FExceptions.end();) {
            if ((*it)->GetThreadID() == threadId) {
                taken.push_back(*it);
                it = FExceptions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (TPallixExceptionInfo* info : taken) {
        info->SetDeleteNotify(nullptr);
        ForgetLastThreadException(info, false);
        FreeHeldInfo(info);
    }
}

// --- the last exception and the association ------------------------------------------------------

TPallixExceptionInfo* TExceptionManager::GetLastThreadException()
{
    if (!IsThreadVarsAllocated()) return nullptr;
    const Cardinal self = GetCurrentThreadId();
    // Only an object this manager still holds is taken: one deleted from
    // another thread leaves a stale reference behind.
    if (t_lastException) {
        if (HoldsInfo(t_lastException) && t_lastException->GetThreadID() == self) return t_lastException;
        t_lastException = nullptr;
    }
    if (TPallixThreadData* data = FindCurrentThreadData()) {
        auto* last = static_cast<TPallixExceptionInfo*>(data->FLastException.load());
        if (last && HoldsInfo(last) && last->GetThreadID() == self) return last;
        data->FLastException.store(nullptr);
    }
    return nullptr;
}

void TExceptionManager::SetLastThreadException(TPallixExceptionInfo* info, bool chain)
{
    if (!info) {
        ForgetLastThreadException(nullptr, false);
        return;
    }
    TPallixExceptionInfo* prev = chain ? GetLastThreadException() : nullptr;
    {
        // Other threads read the owner of every listed object under the
        // lock (ClearThreadExceptions by thread).
        TManagerLockGuard lock;
        info->SetThreadID(GetCurrentThreadId());
    }
    t_lastException = info;
    LastDataSlot() = info->GetInfo();
    if (TPallixThreadData* data = FindCurrentThreadData()) data->FLastException.store(info);
    if (!prev || prev == info) return;
    if (prev == t_releasing) {
        // Its release further up this thread still uses it and ends it.
        t_releasingReplaced = true;
        return;
    }
    TPallixModuleOptions* options = prev->GetEffectiveOptions();
    if (!prev->GetHandled() && !prev->GetProcessed() && prev->GetExceptionObject() != 0 && options &&
        options->GetboUseChainedExceptions()) {
        // The chain owns the older exception now.
        info->SetInnerException(prev);
        prev->SetObjectAssociated(true);
        prev->SetDeleteNotify(nullptr);
        ExtractInfo(prev);
    } else {
        // The older exception is never seen again: it is reported now when
        // it never was.
        if (!prev->GetProcessed()) ProcessPendingException(prev, false, false);
        prev->Delete();
    }
}

void TExceptionManager::ForgetLastThreadException(TPallixExceptionInfo* info, bool partial)
{
    TPallixThreadData* data = FindCurrentThreadData();
    if (partial) {
        if (info && t_lastException == info && t_lastData) {
            t_lastData->ExceptionObject = 0;
            t_lastData->ExceptionReaderClass = nullptr;
        }
        return;
    }
    if (!info) {
        if (data) data->FLastException.store(nullptr);
        t_lastException = nullptr;
        if (t_lastData) *t_lastData = TExceptionData();
        return;
    }
    if (data) {
        void* expected = info;
        data->FLastException.compare_exchange_strong(expected, nullptr);
    }
    if (t_lastException == info) {
        t_lastException = nullptr;
        if (t_lastData) *t_lastData = TExceptionData();
    }
    const Cardinal owner = info->GetThreadID();
    if (owner != 0 && owner != GetCurrentThreadId()) ClearThreadLastException(owner, info);
}

TPallixExceptionInfo* TExceptionManager::CheckExceptionInfo(NativeUInt address)
{
    auto* info = reinterpret_cast<TPallixExceptionInfo*>(address);
    return TPallixExceptionInfo::IsValid(info) ? info : nullptr;
}

TPallixExceptionInfo* TExceptionManager::FindAssociatedInfo(NativeUInt object)
{
    if (object == 0) return nullptr;
    switch (FMode) {
    // The memory filter tags the block, which starts at the exception, not
    // at its raw header. A raised exception lives in the run time's own
    // memory, never a block of the filter: its raw header ties it, as
    // without the filter.
    case emFull:
        if (TPallixExceptionInfo* tagged = CheckExceptionInfo(GetBlockTag(ExceptionFromObject(object)))) return tagged;
        [[fallthrough]];
    case emD2009:
        if (TExceptionRawHeader* header = HeaderOf(object))
            return CheckExceptionInfo(reinterpret_cast<NativeUInt>(header->StackInfo));
        return nullptr;
    default: return nullptr;
    }
}

bool TExceptionManager::ReleasedByFilter(NativeUInt object)
{
    return FMode == emFull && object != 0 && GetBlockTag(ExceptionFromObject(object)) != 0;
}

void TExceptionManager::AssociateObject(NativeUInt object, TPallixExceptionInfo* info)
{
    if (object == 0 || object == 1) return;
    TPallixExceptionInfo* current = FindAssociatedInfo(object);
    if (!info && !current) return;
    if (info && info->GetObjectAssociated() && current == info) return;
    switch (FMode) {
    case emFull: {
        Exception* block = ExceptionFromObject(object);
        SetBlockTag(block, reinterpret_cast<NativeUInt>(info));
        if (info && GetBlockTag(block) == reinterpret_cast<NativeUInt>(info)) break;
        // Not the filter's block (or the tie goes): the raw header holds
        // it, and the object's clean-up releases it (ReleasedByFilter).
        [[fallthrough]];
    }
    case emD2009:
        if (TExceptionRawHeader* header = HeaderOf(object)) {
            header->StackInfo = info;
            if (info) info->SetHasExceptObjRef(true);
        }
        break;
    default: break;
    }
    if (info) {
        info->AttachExceptionObject(object);
        if (info->GetNative()) NameExceptionBlock(ExceptionFromObject(object));
    }
}

void TExceptionManager::InfoDeleted(TPallixExceptionInfo* info)
{
    if (!info || g_exceptionManager.load() != this) return;
    ExtractInfo(info);
    ForgetLastThreadException(info, false);
    if (!info->GetFreeOnClear()) info->SetHasExceptObjRef(false);
}

// --- call stacks -------------------------------------------------------------------------------

TPallixBaseStackList* BuildExceptionCallStack(const TExceptionData& data, TPallixThreadData* threadData)
{
    TThreadStateBracket bracket(false);
    TPallixModuleOptions* options = StackOptions();
    const TPallixDebugDetails details = options ? options->GetcsoDebugInfo() : kDetail30;
    const Cardinal methods = options ? options->GetcsoAllowedRenderMethods() : 0x80000000u;
    TTraceContext context;
    TTraceContext* contextArg = nullptr;
    const TContextRegisters registers = GetContextRegisters(data.ExceptionContext);
    if (!IsContextRecordEmpty(data.ExceptionContext)) {
        context.Ip = registers.Rip;
        context.Sp = registers.Rsp;
        context.Fp = registers.Rbp;
        contextArg = &context;
    }
    TPallixBaseStackList* list = nullptr;
    try {
        list = BuildDefaultStackList(data.ExceptionAddress, data.StackPoint, data.StackTop, data.ExceptionThreadID,
                                     methods, details, static_cast<NativeInt>(data.StackOffset), contextArg);
        list->SetExceptionThreadID(data.ExceptionThreadID);
        AppendThreadStacks(data.ExceptionThreadID, list, threadData, true, options);
    } catch (...) {
        // A failed walk still gives a list, empty of frames.
        FreeStackList(list);
        list = GetDefaultStackListClass()->Create();
        list->SetDebugDetails(details);
        list->SetExceptionThreadID(data.ExceptionThreadID);
    }
    if (list->GetStackFrame() != 0 && data.StackOffset == 0 && registers.Rip == data.ExceptionAddress)
        list->SetStackFrame(data.StackPoint);
    list->FilterOutByName(u"System.Classes", u"", u"CheckSynchronize", cdUp, 0, false);
    // No filter by the stack point: every walk here starts at the
    // exception's registers or, without them, at data.StackPoint itself
    // (the tracers begin at the frame they are given, not at the caller's
    // own), so no frame of the logger's lies below the point to be cut.
    // A live capture of the raise, a thread's stack taken by the hang
    // watch and a caller's stack appended to a thread's exception all walk
    // so; none ever left such a frame.
    list->RemoveWrapperFrames();
    return list;
}

void AppendThreadStacks(Cardinal threadId, TPallixBaseStackList* list, TPallixThreadData* threadData, bool running,
                        TPallixModuleOptions* options)
{
    if (!list || !options) return;
    if (!options->GetcsoShowRTLThreads() && !options->GetcsoShowWindowsThreads() && !options->GetcsoShowPXThreads())
        return;
    std::unique_ptr<TPallixThreadDataList> snapshot(GetThreadsSnapshot());
    auto find = [&](Cardinal id) -> TPallixThreadData* {
        for (Integer i = 0; i < snapshot->Count(); ++i)
            if (snapshot->GetItem(i)->FTID == id) return snapshot->GetItem(i);
        return nullptr;
    };
    // The thread that started the exception thread comes first: a reader
    // follows the exception from where its thread came.
    TPallixThreadData* exceptionThread = threadData ? threadData : find(threadId);
    TPallixThreadData* parent = nullptr;
    if (exceptionThread && exceptionThread->FParentID != 0 && exceptionThread->FParentID != threadId) {
        parent = find(exceptionThread->FParentID);
        if (parent && !ThreadQualifies(parent, threadId, running, options)) parent = nullptr;
    }
    // Another thread is held only while its registers and stack are
    // copied; its stack is built on the copy afterwards (the calling thread
    // never qualifies: it cannot hold itself).
    auto append = [&](TPallixThreadData* thread, Cardinal methods, TPallixDebugDetails details, bool first) {
        TStackListPtr other(GetDefaultStackListClass()->Create());
        if (other->BuildForThreadByID(thread->FTID, 0, details, true, false, methods))
            list->AddCallStack(other.get(), first);
    };
    if (parent) append(parent, 0x80000000u, kDetail28, true);
    for (Integer i = 0; i < snapshot->Count(); ++i) {
        TPallixThreadData* thread = snapshot->GetItem(i);
        if (thread == parent || thread->FTID == threadId || !ThreadQualifies(thread, threadId, running, options))
            continue;
        append(thread, options->GetcsoAllowedRenderMethods(), options->GetcsoDebugInfo(), false);
    }
}

bool ThreadQualifies(TPallixThreadData* thread, Cardinal exceptionThreadId, bool running,
                     TPallixModuleOptions* options)
{
    if (!thread || !options || thread->IsPXServiceThread() || thread->FTID == GetCurrentThreadId()) return false;
    if (thread->IsWindowsThread() && options->GetcsoShowWindowsThreads()) return true;
    if (thread->IsRTLThread() && options->GetcsoShowRTLThreads()) return true;
    if (!options->GetcsoShowPXThreads()) return false;
    return (thread->FTID == exceptionThreadId && running) || IsThreadLoggingActive(thread->FTID);
}

namespace {

// The unwinder's backtrace calls this back from its own code.
__attribute__((noinline)) _Unwind_Reason_Code NoteUnwinderCaller(_Unwind_Context*, void* caller)
{
    *static_cast<NativeUInt*>(caller) = reinterpret_cast<NativeUInt>(__builtin_return_address(0));
    return _URC_END_OF_STACK;
}

// The modules of the run time's unwinder where they are libraries of their
// own: the one that calls back from its backtrace, and the one the raise
// entry resolves to in the process, which a sanitizer's run time takes
// over (its interceptor lies between the run time's raise and the
// unwinder). 0 for one in the program or the logger's module, whose frames
// are never passed over. Not from the entry points' addresses as the
// logger links them, which in a program linked at a fixed address are the
// program's own call stubs.
std::array<NativeUInt, 2> UnwinderModules()
{
    static const std::array<NativeUInt, 2> modules = [] {
        NativeUInt caller = 0;
        _Unwind_Backtrace(&NoteUnwinderCaller, &caller);
        const NativeUInt entry = reinterpret_cast<NativeUInt>(::dlsym(RTLD_DEFAULT, "_Unwind_RaiseException"));
        const NativeUInt exe = reinterpret_cast<NativeUInt>(GetExeModuleHandle());
        const NativeUInt own = reinterpret_cast<NativeUInt>(FindModuleBase(reinterpret_cast<NativeUInt>(&UnwinderModules)));
        std::array<NativeUInt, 2> found{};
        std::size_t n = 0;
        for (NativeUInt address : {caller, entry}) {
            const NativeUInt module = address ? reinterpret_cast<NativeUInt>(FindModuleBase(address)) : 0;
            if (module != 0 && module != exe && module != own) found[n++] = module;
        }
        return found;
    }();
    return modules;
}

// The helper through which clang's code calls the terminate handler when a
// raise leaves a function that promised not to raise.
bool IsTerminateHelper(NativeUInt address)
{
    TPXLocationInfo location;
    return FindLocationInfoSafe(address, location) && location.ProcedureName == u"__clang_call_terminate";
}

// A frame of the run time's head: the run time itself, its unwinder, or
// the compiler's helper that calls the terminate handler.
bool InRunTimeHead(NativeUInt address, NativeUInt runTime)
{
    const std::array<NativeUInt, 2> unwinder = UnwinderModules();
    const NativeUInt module = reinterpret_cast<NativeUInt>(FindModuleBase(address));
    const bool inUnwinder = module != 0 && (module == unwinder[0] || module == unwinder[1]);
    return module == runTime || inUnwinder || IsTerminateHelper(address);
}

struct TRunTimeCallerWalk {
    NativeUInt RunTime = 0;
    bool InHead = false;
    NativeUInt Caller = 0;
    NativeUInt Cell = 0;
};

// The first frame past the run time's head is the program's caller. The
// unwinder hands each frame with the stack point it had at its call, the
// frame it called into's canonical frame address: the call pushed the
// return address just below it.
_Unwind_Reason_Code NoteRunTimeCallerFrame(_Unwind_Context* context, void* data)
{
    TRunTimeCallerWalk& walk = *static_cast<TRunTimeCallerWalk*>(data);
    const NativeUInt ip = static_cast<NativeUInt>(_Unwind_GetIP(context));
    if (ip == 0) return _URC_END_OF_STACK;
    if (InRunTimeHead(ip, walk.RunTime)) {
        walk.InHead = true;
    } else if (walk.InHead) {
        walk.Caller = ip;
#if defined(__x86_64__) || defined(__i386__)
        walk.Cell = static_cast<NativeUInt>(_Unwind_GetCFA(context)) - sizeof(NativeUInt);
#endif
        return _URC_END_OF_STACK;
    }
    return _URC_NO_REASON;
}

void FindRunTimeCaller(NativeUInt runTime, NativeUInt& caller, NativeUInt& cell)
{
    // The unwinder's modules are learned by a walk of their own: learned
    // first, so that no walk starts inside another's callback.
    UnwinderModules();
    TRunTimeCallerWalk walk;
    walk.RunTime = runTime;
    _Unwind_Backtrace(&NoteRunTimeCallerFrame, &walk);
    caller = walk.Caller;
    cell = walk.Cell;
}

} // namespace

Integer RunTimeHeadLength(Integer Count, const std::function<bool(Integer Index)>& InRunTime)
{
    Integer first = 0;
    while (first < Count && !InRunTime(first)) ++first;
    if (first == Count) return 0;
    Integer end = first;
    while (end < Count && InRunTime(end)) ++end;
    return end;
}

__attribute__((noinline)) void AppendThreadCallerStack(TPallixExceptionInfo* info)
{
    if (!info) return;
    // A stack copied at the raise and not walked yet is walked now: the
    // caller's section goes in front of its frames, and with none there
    // would be no report of the handling thread at all.
    if (!info->HasCallStack() && !GetExceptionCallStackBuilder()) return;
    TPallixBaseStackList* own = info->GetCallStack();
    if (!own) return;
    TPallixModuleOptions* options = info->GetOptions();
    // The walk starts at the frame of the manager's outermost entry, whose
    // first frame is the caller's: the manager's own frames, and stale
    // values in them, are never walked. A name filter cannot tell them
    // where the logger is linked into the program (the unit is the
    // module's name).
    const TManagerEntryFrame entry = t_managerEntry;
    const NativeUInt frame =
        entry.Frame != 0 ? entry.Frame : reinterpret_cast<NativeUInt>(__builtin_frame_address(0));
    TStackListPtr list(BuildDefaultStackList(0, frame, 0, GetCurrentThreadId(), options->GetcsoAllowedRenderMethods(),
                                             kDetail30, 0, nullptr));
    // A raw tracer lists beside the caller's frame the procedure it called,
    // the manager's entry: the section opens with the caller's own frame.
    if (entry.Return != 0) {
        Integer caller = 0;
        while (caller < list->GetCount() && list->GetItem(caller)->ReturnAddr != entry.Return) ++caller;
        if (caller < list->GetCount())
            while (caller-- > 0) list->Delete(0);
    }
    // Entered through the run time (its terminate handler): the run time's
    // frames come first, and the program's caller after them. Where the
    // terminate handler is called from inside a raise (a function that
    // promises not to raise), the unwinder's frames and the run time's
    // raise lie among them, and a compiler may call the handler through a
    // helper of its own in the program.
    if (entry.RunTime != 0) {
        assert(entry.RunTime != reinterpret_cast<NativeUInt>(GetExeModuleHandle()));
        // The caller the unwind tables found is where the section opens;
        // where they found none, or the walk did not list it, the first
        // run of the run time's frames is taken for the whole head.
        Integer head = -1;
        if (entry.Caller != 0)
            for (Integer i = 0; i < list->GetCount() && head < 0; ++i) {
                const TPallixDebugInfo& item = *list->GetItem(i);
                if (item.ReturnAddr == entry.Caller && (entry.CallerCell == 0 || item.StackAddr == entry.CallerCell))
                    head = i;
            }
        if (head < 0)
            head = RunTimeHeadLength(list->GetCount(), [&](Integer i) {
                return InRunTimeHead(list->GetItem(i)->Location.Address, entry.RunTime);
            });
        for (Integer i = 0; i < head; ++i) list->Delete(0);
    }
    // The caller's frames come first, as the handling thread reads them.
    for (Integer i = list->GetCount() - 1; i >= 0; --i) {
        TPallixDebugInfo copy = *list->GetItem(i);
        copy.ErrorLine = false;
        own->Insert(0, copy);
    }
}

// --- the exception's life after it was raised -------------------------------------------------

TPallixExceptionInfo* TExceptionManager::FindInfoForRelease(NativeUInt object)
{
    if (object == 0) return nullptr;
    if (TPallixExceptionInfo* last = GetLastThreadException())
        if (last->GetExceptionObject() == object) return last;
    TManagerLockGuard lock;
    for (auto it = FExceptions.rbegin(); it != FExceptions.rend(); ++it)
        if ((*it)->GetExceptionObject() == object) return *it;
    return nullptr;
}

void TExceptionManager::FinishRelease(TPallixExceptionInfo* info)
{
    ForgetLastThreadException(info, !info->GetInfo().ExceptionSoftware);
    info->ExceptionObjectGone();
}

bool TExceptionManager::ExceptionObjectReleased(NativeUInt object, NativeUInt reasonOrInfo)
{
    if (!IsThreadVarsAllocated()) return false;
    // The probes' map of this thread is stale once the object's memory goes.
    struct TFreeMap {
        ~TFreeMap() { FreeThreadMemoryMap(); }
    } freeMap;
    TPallixExceptionInfo* info = reasonOrInfo <= pxrShutdownPending ? FindInfoForRelease(object)
                                                                    : reinterpret_cast<TPallixExceptionInfo*>(reasonOrInfo);
    // A safe call or a pending exception at shutdown keeps its object alive.
    const bool keepTie = reasonOrInfo == pxrSafeCall || reasonOrInfo == pxrShutdownPending;
    if (!info) {
        if (!keepTie) AssociateObject(object, nullptr);
        return false;
    }
    struct TReleasing {
        TPallixExceptionInfo* OuterInfo = t_releasing;
        bool OuterReplaced = t_releasingReplaced;
        explicit TReleasing(TPallixExceptionInfo* info)
        {
            t_releasing = info;
            t_releasingReplaced = false;
        }
        ~TReleasing()
        {
            t_releasing = OuterInfo;
            t_releasingReplaced = OuterReplaced;
        }
    } releasing(info);
    auto cleanUp = [&] {
        if (!keepTie) {
            AssociateObject(object, nullptr);
            info->SetHasExceptObjRef(false);
        }
        // A language exception's information stops being its thread's last
        // one here, and with its object gone nothing can find it again:
        // unless a deletion already waits for the release, or a chain owns
        // it, it goes now. Kept, one would stay per raise until its thread
        // ends, which for a service's thread is never.
        // One a newer raise replaced while this release went on is as
        // unreachable.
        const bool orphaned =
            !keepTie && !info->GetFreeOnClear() && (info->GetInfo().ExceptionSoftware || t_releasingReplaced);
        FinishRelease(info);
        if (orphaned && HoldsInfo(info)) info->Delete();
    };
    if (info->GetFailed()) {
        // It broke a processing once: never reported, only closed.
        info->SetPlaceholderObject();
        if (!info->GetProcessed()) info->SetProcessed(true);
        cleanUp();
        return false;
    }
    if (!info->GetProcessed()) {
        try {
            ProcessPendingException(info, reasonOrInfo == pxrSafeCall, reasonOrInfo == pxrShutdownPending);
        } catch (...) {
            cleanUp();
            throw;
        }
    }
    cleanUp();
    return true;
}

void TExceptionManager::ProcessPendingException(TPallixExceptionInfo* info, bool safeCall, bool unhandled)
{
    assert(info);
    const bool wasHandled = info->GetHandled();
    if (!unhandled) info->SetHandled(true);
    if (safeCall) {
        info->SetSafeCall(true);
    } else if (TPallixModuleOptions* options = GetOptions();
               options && options->GetboHandleSafeCallExceptions() && ReportsWouldBeReceived()) {
        // The search walks the stack with names: not for a report nobody gets.
        info->SetSafeCall(DetectSafeCall());
    }
    if (info->GetSafeCall()) info->SetHandled(true);
    if (IsLoggerActiveInCurrentThread() && ShouldHandle(info, false)) {
        Handle(info, !unhandled, true);
        // The flag tells the report how the exception ended; afterwards it
        // reads as it did before (outside the one-way setter on purpose).
        if (!wasHandled) info->ResetHandled();
        if (!info->GetProcessed()) info->SetProcessed(true);
    } else if (!unhandled && !wasHandled) {
        info->ResetHandled();
    }
}

__attribute__((noinline)) bool TExceptionManager::DetectSafeCall()
{
    // An installed hook reports safe calls itself.
    if (IsSafeCallHookInstalled()) return false;
    // The run time's safe-call conversion shows as its routine on the
    // calling thread's stack.
    TStackListPtr list(BuildDefaultStackList(reinterpret_cast<NativeUInt>(GetCurrentAddress()),
                                        reinterpret_cast<NativeUInt>(__builtin_frame_address(0)), 0,
                                        GetCurrentThreadId(), 0x80000000u, TPallixDebugDetails{ddProcedure, ddSourceCode},
                                        0, nullptr));
    for (Integer i = 0; i < list->GetCount(); ++i)
        if (list->GetItem(i)->Location.ProcedureName == u"_HandleAutoException") return true;
    return false;
}

void TExceptionManager::AdoptInfo(TPallixExceptionInfo* info, TExceptionData& data)
{
    const Cardinal self = GetCurrentThreadId();
    if (!info || info->GetThreadID() == self) return;
    ClearThreadLastException(info->GetThreadID(), info);
    bool appendCaller = false;
    bool synch = false;
    if (!info->GetCapturedSynchCaller() && !info->GetThreadException() && info->HasCallStack() &&
        info->GetSynchronizeException()) {
        SetLastThreadException(info, false);
        info->SetCapturedSynchCaller(true);
        info->SetThreadException(true);
        appendCaller = synch = true;
    } else if (info->GetCapturedThreadCaller() || !info->GetThreadException()) {
        SetLastThreadException(info, false);
    } else {
        SetLastThreadException(info, false);
        info->SetCapturedThreadCaller(true);
        appendCaller = true;
    }
    if (!appendCaller || !info->HasCallStack()) return;
    if (data.StackTop == 0) data.StackTop = TPallixBaseStackList::GetCurrentTopOfStack();
    if (data.StackPoint == 0) data.StackPoint = reinterpret_cast<NativeUInt>(__builtin_frame_address(0));
    if (data.StackEIP == 0) data.StackEIP = reinterpret_cast<NativeUInt>(GetCurrentAddress());
    if (TPallixModulesListEx* shared = GetModulesList()) shared->Refresh(false);
    TStackListPtr list(BuildExceptionCallStack(data, nullptr));
    if (synch) list->FilterOutByName(u"System.Classes", u"TThread", u"Synchronize", cdUp, 0, false);
    info->GetCallStack()->AddCallStack(list.get(), true);
}

Integer TExceptionManager::RegisterDestroyNotify(TDestroyNotifyHandler handler)
{
    TManagerLockGuard lock;
    for (std::size_t i = 0; i < FNotifications.size(); ++i)
        if (!FNotifications[i]) {
            FNotifications[i] = std::move(handler);
            return static_cast<Integer>(i) + 1;
        }
    const std::size_t old = FNotifications.size();
    FNotifications.resize(old + 8);
    FNotifications[old] = std::move(handler);
    return static_cast<Integer>(old) + 1;
}

HRESULT TExceptionManager::UnregisterDestroyNotify(Integer index)
{
    TDestroyNotifyHandler released;
    {
        TManagerLockGuard lock;
        if (index < 1 || static_cast<std::size_t>(index) > FNotifications.size()) return S_OK;
        released.swap(FNotifications[static_cast<std::size_t>(index) - 1]);
    }
    // The handler goes after the lock: its own destruction may call back.
    try {
        released = nullptr;
    } catch (...) {
        return ExceptionHResult(std::current_exception());
    }
    return S_OK;
}

Integer TExceptionManager::DestroyNotifySlots()
{
    TManagerLockGuard lock;
    return static_cast<Integer>(FNotifications.size());
}

// --- hooks of the foundation layer -----------------------------------------------------------

namespace {

std::atomic<TBeforeFreeHook> g_previousReleaseHook{nullptr};
std::atomic<THandleExceptionHook> g_previousHandleHook{nullptr};
std::atomic<bool> g_hooksInstalled{false};

// An exception that ends a thread (or reaches another last resort of the
// foundation layer) goes to the manager as unhandled.
void ManagerHandleExceptionHook(const std::exception_ptr& object, void* address, TResponse& response)
{
    TExceptionManager* manager = GetExceptionManager();
    if (!manager || !object) {
        response = TResponse();
        response.SendResult = PX_NOT_HANDLED;
        response.ErrorCode = 1;
        return;
    }
    try {
        std::rethrow_exception(object);
    } catch (Exception& e) {
        response = manager->HandleHandedObject(e, reinterpret_cast<NativeUInt>(address));
    } catch (...) {
        // Not of the Exception family: the caller's own handling runs.
        response = TResponse();
        response.SendResult = PX_NOT_HANDLED;
        response.ErrorCode = 1;
    }
}

} // namespace

void ExceptionManagerReleaseHook(void* block, NativeUInt tag)
{
    TExceptionManager* manager = GetExceptionManager();
    if (tag != 0 && manager && block) {
        TPallixExceptionInfo* info = TExceptionManager::CheckExceptionInfo(tag);
        // The block starts at the exception; its object is the raw header.
        const NativeUInt object = ObjectOfExceptionBlock(block);
        try {
            manager->ExceptionObjectReleased(object, info ? reinterpret_cast<NativeUInt>(info) : pxrReleased);
        } catch (...) {
            // The memory manager cannot take an exception from its hook.
        }
    }
    if (TBeforeFreeHook previous = g_previousReleaseHook.load()) previous(block, tag);
}

void InstallExceptionManagerHooks()
{
    if (g_hooksInstalled.exchange(true)) return;
    g_previousReleaseHook.store(GetBeforeFreeHook());
    SetBeforeFreeHook(ExceptionManagerReleaseHook);
    g_previousHandleHook.store(GetHandleExceptionHook());
    SetHandleExceptionHook(ManagerHandleExceptionHook);
}

void RemoveExceptionManagerHooks()
{
    if (!g_hooksInstalled.exchange(false)) return;
    SetBeforeFreeHook(g_previousReleaseHook.exchange(nullptr));
    SetHandleExceptionHook(g_previousHandleHook.exchange(nullptr));
}

// --- the manager as other modules see it ----------------------------------------------------

const TGUID IID_IDestroyNotify{0x070743AD, 0x8A5E, 0x49B5, {0x9D, 0x17, 0x7D, 0x80, 0xBD, 0xE8, 0x66, 0xFE}};
const TGUID IID_IDLLExceptionManagerV1{0xE419B4B6, 0x5825, 0x4553, {0xB7, 0xC5, 0x32, 0x21, 0xF7, 0x49, 0x8E, 0x15}};
const TGUID IID_IDLLExceptionManagerV2{0x56D78DAF, 0xFE64, 0x4159, {0x99, 0xF5, 0xDD, 0xC6, 0x09, 0x87, 0xE8, 0x63}};

extern "C" __attribute__((visibility("default"))) HRESULT GetPallixLog(IDestroyNotify** intf)
{
    if (TExceptionManager* manager = GetExceptionManager())
        if (intf) *intf = manager;
    return S_OK;
}

HRESULT TExceptionManager::QueryInterface(const TGUID& iid, void** object)
{
    if (!object) return E_NOINTERFACE;
    *object = nullptr;
    if (iid == IID_IDestroyNotify || iid == IID_IInterface) *object = static_cast<IDestroyNotify*>(this);
    else if (iid == IID_IDLLExceptionManagerV1) *object = static_cast<IDLLExceptionManagerV1*>(this);
    else if (iid == IID_IDLLExceptionManagerV2) *object = static_cast<IDLLExceptionManagerV2*>(this);
    return *object ? S_OK : E_NOINTERFACE;
}

HRESULT TExceptionManager::RegisterDestroyNotify(IDestroyNotifyHandler* handler, Integer& index)
{
    try {
        index = 0;
        if (!handler) return S_OK;
        // The slot holds a reference until it is cleared or told.
        handler->AddRef();
        std::shared_ptr<IDestroyNotifyHandler> held(handler, [](IDestroyNotifyHandler* h) { h->Release(); });
        index = RegisterDestroyNotify([held] {
            const HRESULT result = held->DestroyNotify();
            if (result < 0) throw EOSError(u"A destroy notification failed", static_cast<Cardinal>(result));
        });
        return S_OK;
    } catch (...) {
        return ExceptionHResult(std::current_exception());
    }
}

HRESULT TExceptionManager::InfoFromRecord(const TExceptionRecord& record, TPallixExceptionInfo*& info)
{
    try {
        info = Info(record, nullptr, false, true);
        // Leak reports name the exception object's block by its message.
        if (info && info->GetNative() && info->GetExceptionObject() > 1)
            NameExceptionBlock(ExceptionFromObject(info->GetExceptionObject()));
        return S_OK;
    } catch (...) {
        info = nullptr;
        return ExceptionHResult(std::current_exception());
    }
}

HRESULT TExceptionManager::CallStackText(TPallixExceptionInfo* info, String& text)
{
    try {
        text.clear();
        if (info)
            if (TPallixBaseStackList* list = info->GetCallStack()) text = list->ToString();
        return S_OK;
    } catch (...) {
        return ExceptionHResult(std::current_exception());
    }
}

HRESULT TExceptionManager::ReleaseInfoObject(TPallixExceptionInfo* info)
{
    try {
        if (info) ExceptionObjectReleased(info->GetExceptionObject(), reinterpret_cast<NativeUInt>(info));
        return S_OK;
    } catch (...) {
        return ExceptionHResult(std::current_exception());
    }
}

HRESULT TExceptionManager::HandleObject(NativeUInt object, NativeUInt address, bool handled, bool respectActivation,
                                        TManagerResponse& response)
{
    try {
        const TResponse r = Handle(object, address, handled, respectActivation);
        response.SendResult = static_cast<Integer>(r.SendResult);
        response.IssueID = r.IssueID;
        response.ErrorCode = r.ErrorCode;
        response.ErrorMessage = r.ErrorMessage;
        response.SuccessMessage = r.SuccessMessage;
        return S_OK;
    } catch (...) {
        return ExceptionHResult(std::current_exception());
    }
}

// --- the safe-call routine ------------------------------------------------------------------

void SetSafeCallRoutine(TSafeCallRoutine routine) { g_safeCallRoutine.store(routine); }
TSafeCallRoutine GetSafeCallRoutine() { return g_safeCallRoutine.load(); }
bool IsSafeCallHookInstalled() { return g_hookedSafeCall.load() != nullptr; }

HRESULT SafeCallHandler(NativeUInt object, NativeUInt a1, NativeUInt a2, NativeUInt a3, NativeUInt a4)
{
    if (TExceptionManager* manager = GetExceptionManager()) {
        std::unique_ptr<TExceptionReader> reader = object > 1 ? GetExceptionReaderForObject(object, 0) : nullptr;
        const bool native = reader && reader->ClassType() && reader->ClassType()->Native(object);
        if (native) {
            try {
                manager->ExceptionObjectReleased(object, pxrSafeCall);
            } catch (...) {
                // The conversion to a result goes on whatever the report did.
            }
        }
    }
    if (TSafeCallRoutine hooked = g_hookedSafeCall.load()) return hooked(object, a1, a2, a3, a4);
    return kUnexpected;
}

// --- special handlers -------------------------------------------------------------------------

namespace {

constexpr UINT kIconWarning = 0x30;

// The run-time exception an exception pointer holds, nil for others; the
// reference stays valid while the pointer lives.
Exception* ExceptionOf(const std::exception_ptr& object)
{
    try {
        std::rethrow_exception(object);
    } catch (Exception& e) {
        return &e;
    } catch (...) {
        return nullptr;
    }
}

} // namespace

void RaiseWithDetailsHandler(const std::exception_ptr& object, void* address, Integer helpContext, bool handleNow,
                             Cardinal bugId, const String& url)
{
    if (!object) return;
    Exception* e = ExceptionOf(object);
    if (e && helpContext > 0) e->SetHelpContext(helpContext);
    TExceptionManager* manager = GetExceptionManager();
    if (e && IsLoggerEnabled() && manager) {
        TPallixExceptionInfo* info = manager->Info(*e, reinterpret_cast<NativeUInt>(address), true, true);
        if (info) {
            info->SetContextNumber(helpContext);
            info->SetURL(url);
            if (bugId != 0) info->SetBugID(bugId);
        }
        if (handleNow) {
            if (info) manager->Handle(info, true, false);
            return;
        }
    } else if (e && handleNow) {
        LowLevelMessageBox(e->GetMessage(), e->ClassName(), kIconWarning);
        return;
    }
    std::rethrow_exception(object);
}

void ManagerPanicHook()
{
    RemoveMemoryMapProbes();
    if (TPanicHook previous = g_previousPanicHook.load()) previous();
}

void ExceptionInfoInitDoneErrorHandler(TInitDoneProc routine, const String& name)
{
    if (IsDebuggerAttached()) BreakToDebugger();
    String text;
    TExceptionManager* manager = GetExceptionManager();
    Exception* e = ExceptionOf(std::current_exception());
    // A C++ exception carries no fault address; the failing routine's own
    // address stands for it.
    TPallixExceptionInfo* info =
        e && manager ? manager->Info(*e, reinterpret_cast<NativeUInt>(routine), false, true) : nullptr;
    if (info) {
        TPXLocationInfo location;
        GetLocationInfoForAddr(info->GetAddress(), location);
        text = info->GetExceptionMessage() + u"\r\n\r\nLocation:\r\n" +
               LocationInfoToText(location, true, true, true, false, false, false) + u"\r\n\r\n";
        if (TPallixBaseStackList* list = info->GetCallStack()) {
            TCheckedPtr<TSimpleStackFormatter> formatter(CreateChecked<TSimpleStackFormatter>());
            formatter->SetCaptionHeader(u"Exception call stack:");
            formatter->SetCallStack(list);
            text += formatter->GetText();
        } else {
            text += u"Exception call stack:\r\n";
        }
        text += u"\r\n\r\n(report generated by EExceptionManager.ExceptionInfoInitDoneErrorHandler)\r\n"
                u"Press Ctrl + C to copy report to clipboard";
        try {
            ReportFatalErrorAndTerminate(text);
        } catch (...) {
            // The report itself failed; the process ends all the same.
        }
    } else if (TInitDoneErrorHandler previous = g_previousInitDoneHandler.load()) {
        try {
            previous(routine, name);
        } catch (...) {
            // Whatever the previous handler did, the process ends here.
        }
    }
    TerminateProcess(PX_EXIT_FATAL);
}

void* ThreadRoutineWrapper(void* (*routine)(void*), void* parameter)
{
    if (TThreadRoutineWrapperHook previous = g_previousRoutineWrapper.load()) return previous(routine, parameter);
    try {
        return routine(parameter);
    } catch (const Exception&) {
        return reinterpret_cast<void*>(static_cast<NativeUInt>(HandleThreadException(std::current_exception())));
    }
}
