// The exception roads of the logger: trampolines in the process's slots and
// the handlers behind them (see EExceptionHook.h).
//
// On this platform the roads are: a SIGSEGV/SIGBUS/SIGFPE/SIGILL handler on
// the alternate stack (the first-chance dispatcher, then the unhandled-
// exception filter), std::set_terminate (the run-time's last resort for an
// exception nothing caught), the raise slot of the interposed __cxa_throw
// (the stack-information procedure of a raise) and the destructor slot of
// Exception (the stack-information clean-up).
#include "pallixlog/EExceptionHook.h"

#include "pallixlog/EAppType.h"
#include "pallixlog/EBase.h"
#include "pallixlog/EClasses.h"
#include "pallixlog/EException.h"
#include "pallixlog/EHook.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EStackFormatters.h"
#include "pallixlog/EStringsLowLevel.h"
#include "pallixlog/EThreadsManager.h"
#include "rtl/HoldOff.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/ExceptionRoads.h"
#include "windows/ImageHlp.h"
#include "windows/ProcessServices.h"

#include <cassert>
#include <csignal>
#include <cstring>
#include <exception>
#include <mutex>
#include <sys/mman.h>
#include <ucontext.h>

std::atomic<TUnhandledExceptionFilterEvent> EventUnhandledExceptionFilter{nullptr};
std::atomic<TExceptProcEvent> EventExceptProc{nullptr};
std::atomic<TExceptObjProcEvent> EventExceptObjProc{nullptr};
std::atomic<TGetExceptionStackInfoEvent> EventGetExceptionStackInfo{nullptr};
std::atomic<TGetStackInfoStringEvent> EventGetStackInfoString{nullptr};
std::atomic<TCleanUpStackInfoEvent> EventCleanUpStackInfo{nullptr};
std::atomic<TExceptionDispatcherEvent> EventExceptionDispatcher{nullptr};

namespace {

// --- state ---------------------------------------------------------------------

std::atomic<bool> g_captureOnlyModule{false};
std::atomic<bool> g_packageMode{false};
NativeUInt g_moduleRangeStart = 0;
NativeUInt g_moduleRangeEnd = 0;
bool g_moduleRangeTaken = false;
std::atomic<bool> g_werPassUnhandled{false};
std::atomic<bool> g_werPassUnexpected{false};

// The re-entry flags, one per handler, per thread.
enum THookFlag { hfUnhandledFilter, hfExceptProc, hfExceptObjProc, hfStackInfo, hfStackInfoString, hfDispatcher, hfCount };
thread_local bool t_running[hfCount] = {};

// What the Event variables held when the handler layer went in.
struct TSavedEvents {
    TUnhandledExceptionFilterEvent Unhandled = nullptr;
    TExceptProcEvent ExceptProc = nullptr;
    TExceptObjProcEvent ExceptObjProc = nullptr;
    TGetExceptionStackInfoEvent StackInfo = nullptr;
    TGetStackInfoStringEvent StackInfoString = nullptr;
    TCleanUpStackInfoEvent CleanUp = nullptr;
    TExceptionDispatcherEvent Dispatcher = nullptr;
};
TSavedEvents g_saved;
std::atomic<bool> g_handlersInstalled{false};

// --- the trampolines' slots ---

THoldOffMutex g_lowLevelLock;
std::atomic<bool> g_lowLevelInstalled{false};
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr std::size_t kFaultSignalCount = sizeof(kFaultSignals) / sizeof(kFaultSignals[0]);
struct sigaction g_previousSignal[kFaultSignalCount];
std::terminate_handler g_previousTerminate = nullptr;
TRaiseHook g_previousRaise = nullptr;
TExceptionStackInfoCleanUp g_previousCleanUp = nullptr;
void* g_altStack = nullptr;
constexpr std::size_t kAltStackSize = 1024 * 1024;

// The signal being dispatched in this thread, for the previous filter.
struct TSignalFrame {
    int Signal;
    siginfo_t* Info;
    void* Context;
    TSignalFrame* Outer;
};
thread_local TSignalFrame* t_signal = nullptr;

void DebugText(const String& text) { WriteDebugOutput(text); }

// --- the common frame of the handlers ---

// The FPU of a floating-point fault is reset for the handler's duration:
// pending exception flags would fault again inside the report.
class TFpuFrame {
public:
    explicit TFpuFrame(const TExceptionRecord* record)
    {
        if (!record || record->ExceptionCode < STATUS_FLOAT_DENORMAL_OPERAND ||
            record->ExceptionCode > STATUS_FLOAT_UNDERFLOW)
            return;
#if defined(__x86_64__) || defined(__i386__)
        FActive = true;
        Word status = 0;
        asm volatile("fnstcw %0" : "=m"(FControl));
        asm volatile("fnstsw %0" : "=m"(status));
        asm volatile("stmxcsr %0" : "=m"(FMxcsr));
        if ((status & 0x3F) != 0 || (FMxcsr & 0x3F) != 0) {
            ResetFPU();
        } else {
            const Word defaultControl = 0x037F;
            asm volatile("fldcw %0" : : "m"(defaultControl));
        }
#endif
    }
    ~TFpuFrame()
    {
#if defined(__x86_64__) || defined(__i386__)
        if (!FActive) return;
        asm volatile("fnclex");
        asm volatile("fldcw %0" : : "m"(FControl));
        Cardinal mxcsr = FMxcsr & ~0x3Fu; // the control bits back, no pending flags
        asm volatile("ldmxcsr %0" : : "m"(mxcsr));
#endif
    }
    TFpuFrame(const TFpuFrame&) = delete;
    TFpuFrame& operator=(const TFpuFrame&) = delete;

private:
    bool FActive = false;
    Word FControl = 0;
    Cardinal FMxcsr = 0;
};

// Sets a re-entry flag for a handler's duration.
class TReentry {
public:
    explicit TReentry(THookFlag flag) : FFlag(flag) { t_running[FFlag] = true; }
    ~TReentry() { t_running[FFlag] = false; }
    TReentry(const TReentry&) = delete;
    TReentry& operator=(const TReentry&) = delete;

private:
    THookFlag FFlag;
};

bool Takes(THookFlag flag, NativeUInt object, NativeUInt address, const TExceptionRecord* record)
{
    return !t_running[flag] && !IsPanicMode() && IsLoggerActiveInCurrentThread() &&
           ShouldCaptureException(object, address, record);
}

Cardinal ExitCodeOf(const TExceptionPointers* pointers)
{
    return pointers && pointers->ExceptionRecord ? pointers->ExceptionRecord->ExceptionCode : PX_EXIT_NO_RECORD;
}

// --- the platform's previous owners, as the Events' start values ---

Integer AnswerContinueSearch(TContextRecord*, TExceptionRecord*) { return EXCEPTION_CONTINUE_SEARCH; }

void PreviousTerminateProc(NativeUInt, NativeUInt)
{
    if (g_previousTerminate) g_previousTerminate();
    std::abort();
}

[[noreturn]] void RunError230() { LowLevelRunError(PX_RUNTIME_ERROR_HOOK); }

String MessageOf(const std::exception_ptr& p)
{
    try {
        std::rethrow_exception(p);
    } catch (const Exception& e) {
        return e.GetMessage();
    } catch (const std::exception& e) {
        return UTF8ToString(e.what());
    } catch (...) {
        return u"unknown exception";
    }
}

bool IsAbort(const std::exception_ptr& p)
{
    try {
        std::rethrow_exception(p);
    } catch (const EAbort&) {
        return true;
    } catch (...) {
        return false;
    }
}

// --- the slots' entry points ---

void FillContext(const void* ucontext, TContextRecord& context)
{
    TContextRegisters r;
#if defined(__x86_64__)
    if (ucontext) r = ContextRegistersOf(ThreadRegistersOf(ucontext), CONTEXT_FULL_FLAGS);
#else
    (void)ucontext;
#endif
    SetContextRegisters(context, r);
}

void ChainPreviousSignal(int signal, siginfo_t* info, void* context, bool& ranDefault)
{
    ranDefault = false;
    for (std::size_t i = 0; i < kFaultSignalCount; ++i) {
        if (kFaultSignals[i] != signal) continue;
        const struct sigaction& prev = g_previousSignal[i];
        if (prev.sa_flags & SA_SIGINFO) {
            if (prev.sa_sigaction) {
                prev.sa_sigaction(signal, info, context);
                return;
            }
        } else if (prev.sa_handler == SIG_IGN) {
            return;
        } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != nullptr) {
            prev.sa_handler(signal);
            return;
        }
        ranDefault = true;
        return;
    }
    ranDefault = true;
}

void FaultSignalTrampoline(int signal, siginfo_t* info, void* ucontext)
{
    // A fault inside a guard belongs to the guard (whose handler, when it was
    // installed before ours, is among the previous ones).
    if (IsSignalGuardActive() || !g_lowLevelInstalled.load()) {
        bool ranDefault = false;
        ChainPreviousSignal(signal, info, ucontext, ranDefault);
        if (ranDefault) {
            ::signal(signal, SIG_DFL);
            ::raise(signal);
        }
        return;
    }
    TExceptionRecord record;
    if (!SignalToExceptionRecord(signal, info, ucontext, record)) return;
    TContextRecord context;
    FillContext(ucontext, context);
    TSignalFrame frame{signal, info, ucontext, t_signal};
    t_signal = &frame;
    TExceptionPointers pointers{&record, &context};
    Integer answer = ExceptionHandlerHook(&pointers);
    if (answer != EXCEPTION_CONTINUE_EXECUTION) answer = UnhandledExceptionFilterHook(&pointers);
    t_signal = frame.Outer;
    if (answer == EXCEPTION_CONTINUE_EXECUTION) return;
    // Nothing continues a fault: the process ends with the fault's code.
    ExitOnFatal(record.ExceptionCode);
}

__attribute__((noinline)) void TerminateTrampoline()
{
    // The program's caller lies above the run time's own terminate frames:
    // a report of this thread starts there, not at the handlers below. A
    // run time linked into the program (or into the logger's module) is
    // not told apart from it: nothing of it is passed over then.
    const NativeUInt runTime = reinterpret_cast<NativeUInt>(
        FindModuleBase(reinterpret_cast<NativeUInt>(__builtin_return_address(0))));
    const bool apart =
        runTime != reinterpret_cast<NativeUInt>(GetExeModuleHandle()) &&
        runTime != reinterpret_cast<NativeUInt>(FindModuleBase(reinterpret_cast<NativeUInt>(&TerminateTrampoline)));
    const TManagerEntryScope entry(__builtin_frame_address(0), __builtin_return_address(0), apart ? runTime : 0);
    NativeUInt object = 0;
    NativeUInt address = 0;
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (Exception& e) {
            object = ObjectOfException(e);
            if (TPallixExceptionInfo* info =
                    TExceptionManager::CheckExceptionInfo(reinterpret_cast<NativeUInt>(e.RawHeader().StackInfo)))
                address = info->GetInfo().ExceptionAddress;
        } catch (...) {
            // Not of the Exception family: the road goes on without an object.
        }
    }
    ExceptProcHook(object, address);
    std::abort(); // ExceptProcHook does not come back; should it, there is no way on
}

// A raise is told to the logger in the order the platform it was designed
// for tells it: first the stack-information procedure (which makes the
// information object and ties it to the exception), then the first-chance
// dispatch with the raise's registers. Without the second the information
// object never learns where the raise happened, and a deferred call stack
// (the default) is never copied: the report would have no call stack.
void RaiseTrampoline(void* object, const std::type_info* type, const TRaiseSite& site)
{
    if (g_previousRaise) g_previousRaise(object, type, site);
    if (!type || IsPanicMode() || !EventGetExceptionStackInfo.load()) return;
    void* adjusted = object;
    if (!typeid(Exception).__do_catch(type, &adjusted, 1)) return;
    // A raise whose report nobody would receive is not captured: copying
    // its stack (a safe read of every page) costs a row held by another
    // program several times the row's own work. A report made of it all
    // the same starts its call stack where it is handled.
    if (!ReportsWouldBeReceived()) return;
    auto* exception = static_cast<Exception*>(adjusted);
    TExceptionRecord record;
    record.ExceptionCode = LANGUAGE_EXCEPTION_CODE_FIRST;
    record.ExceptionFlags = 1; // not continuable, as every raise
    record.ExceptionAddress = reinterpret_cast<NativeUInt>(site.ReturnAddress);
    record.NumberParameters = 7;
    record.ExceptionInformation[0] = record.ExceptionAddress;
    try {
        record.ExceptionInformation[1] = ObjectOfException(*exception);
    } catch (...) {
        return;
    }
    if (void* info = GetExceptionStackInfoHook(&record)) exception->RawHeader().StackInfo = info;
    if (!site.StackPointer) return;
    TContextRegisters registers;
    registers.ContextFlags = CONTEXT_FULL_FLAGS;
    registers.Rip = record.ExceptionAddress;
    registers.Rsp = reinterpret_cast<NativeUInt>(site.StackPointer);
    registers.Rbp = reinterpret_cast<NativeUInt>(site.FramePointer);
    TContextRecord context;
    SetContextRegisters(context, registers);
    TExceptionPointers pointers{&record, &context};
    ExceptionHandlerHook(&pointers);
}

void CleanUpTrampoline(void* stackInfo)
{
    CleanUpStackInfoHook(stackInfo);
    if (g_previousCleanUp) g_previousCleanUp(stackInfo);
}

} // namespace

// --- admission -----------------------------------------------------------------

bool IsRunTimeExceptionCode(Cardinal code)
{
    return (code >= LEGACY_EXCEPTION_CODE_FIRST && code <= LEGACY_EXCEPTION_CODE_LAST) ||
           (code >= LANGUAGE_EXCEPTION_CODE_FIRST && code <= LANGUAGE_EXCEPTION_CODE_LAST) || code == 0x0EEFFACE;
}

bool IsUnexpectedException(const TExceptionRecord& record)
{
    switch (record.ExceptionCode) {
    case 0x80000001: case 0x80000002: case 0x80000029: case 0xC0000005: case 0xC0000006: case 0xC0000008:
    case 0xC000001D: case 0xC0000025: case 0xC0000026: case 0xC000008C: case 0xC0000096: case 0xC00000FD:
        return true;
    default:
        return false;
    }
}

NativeUInt ExceptionAddressOf(const TExceptionRecord& record)
{
    if (IsRunTimeExceptionCode(record.ExceptionCode) && record.NumberParameters > 0)
        return record.ExceptionInformation[0];
    return record.ExceptionAddress;
}

void ConfigureExceptionHooks(bool captureOnlyModule)
{
    bool package = false;
    g_captureOnlyModule = captureOnlyModule;
    if (captureOnlyModule) {
        const NativeUInt main = reinterpret_cast<NativeUInt>(GetMainModuleHandle());
        if (TPallixModulesListEx* list = GetModulesList()) {
            if (TPallixModuleInfo* module = list->FindModuleInfoByHandle(main)) {
                if (!g_moduleRangeTaken) {
                    g_moduleRangeStart = module->Handle;
                    g_moduleRangeEnd = module->CodeEnd;
                    g_moduleRangeTaken = true;
                }
                package = module->ModuleType == mtPackage;
            }
        }
        package = package || IsLibraryOrPackaged();
    }
    g_packageMode = package;
}

bool ShouldCaptureException(NativeUInt object, NativeUInt address, const TExceptionRecord* record)
{
    (void)object;
    if (record) {
        // Thread naming and debugger output travel as exceptions elsewhere;
        // they are messages, never faults.
        if (record->ExceptionCode == 0x406D1388 && record->NumberParameters == 4) return false;
        if (record->ExceptionCode == 0x40010006 && record->NumberParameters == 2) return false;
    }
    if (address == 0 || !g_packageMode.load())
        return address == 0 || !g_captureOnlyModule.load() ||
               (address >= g_moduleRangeStart && address < g_moduleRangeEnd);
    TPallixModulesListEx* list = GetModulesList();
    TPallixModuleInfo* module = list ? list->FindModuleInfoByAddr(address) : nullptr;
    return module && (module->ModuleType == mtProgram || module->ModuleType == mtPackage);
}

// --- the trampolines -------------------------------------------------------------------

Integer UnhandledExceptionFilterHook(TExceptionPointers* pointers)
{
    try {
        if (IsPanicMode()) return PreviousSignalFilter(pointers);
        TUnhandledExceptionFilterEvent event = EventUnhandledExceptionFilter.load();
        if (!event) {
            DebugText(u"EventUnhandledExceptionFilter is not installed");
            return EXCEPTION_CONTINUE_SEARCH;
        }
        return event(pointers);
    } catch (...) {
        if (IsAbort(std::current_exception())) return EXCEPTION_CONTINUE_SEARCH;
        SetThreadErrorRecord(pointers ? pointers->ExceptionRecord : nullptr,
                             pointers ? pointers->ContextRecord : nullptr);
        ReportInternalError(u"UnhandledExceptionFilterHook", MessageOf(std::current_exception()));
    }
}

void ExceptProcHook(NativeUInt object, NativeUInt address)
{
    try {
        TExceptProcEvent event = EventExceptProc.load();
        if (!event) {
            DebugText(u"EventExceptProc is not installed");
            RunError230();
        }
        event(object, address);
    } catch (...) {
        if (!IsAbort(std::current_exception())) {
            SetThreadErrorObject(reinterpret_cast<void*>(object), reinterpret_cast<void*>(address));
            ReportInternalError(u"ExceptProcHook", MessageOf(std::current_exception()));
        }
    }
    RunError230();
}

NativeUInt ExceptObjProcHook(TExceptionRecord* record)
{
    try {
        TExceptObjProcEvent event = EventExceptObjProc.load();
        if (!event) {
            DebugText(u"ExceptObjProcHook is not installed");
            RunError230();
        }
        return event(record);
    } catch (...) {
        if (!IsAbort(std::current_exception())) {
            SetThreadErrorRecord(record, nullptr);
            ReportInternalError(u"ExceptObjProcHook", MessageOf(std::current_exception()));
        }
    }
    RunError230();
}

void* GetExceptionStackInfoHook(TExceptionRecord* record)
{
    try {
        if (IsPanicMode()) return nullptr;
        TGetExceptionStackInfoEvent event = EventGetExceptionStackInfo.load();
        return event ? event(record) : nullptr;
    } catch (...) {
        if (IsAbort(std::current_exception())) return nullptr;
        SetThreadErrorRecord(record, nullptr);
        ReportInternalError(u"GetExceptionStackInfoHook", MessageOf(std::current_exception()));
    }
}

String GetStackInfoStringHook(void* info)
{
    try {
        if (IsPanicMode()) return String();
        TGetStackInfoStringEvent event = EventGetStackInfoString.load();
        return event ? event(info) : String();
    } catch (...) {
        if (!IsAbort(std::current_exception()))
            ReportInternalError(u"GetStackInfoStringHook", MessageOf(std::current_exception()));
        return String();
    }
}

void CleanUpStackInfoHook(void* info)
{
    try {
        if (IsPanicMode()) return;
        if (TCleanUpStackInfoEvent event = EventCleanUpStackInfo.load()) event(info);
    } catch (...) {
        if (!IsAbort(std::current_exception()))
            ReportInternalError(u"CleanUpStackInfoHook", MessageOf(std::current_exception()));
    }
}

Integer ExceptionHandlerHook(TExceptionPointers* pointers)
{
    try {
        if (IsPanicMode()) return EXCEPTION_CONTINUE_SEARCH;
        TExceptionDispatcherEvent event = EventExceptionDispatcher.load();
        if (!event || !pointers) return EXCEPTION_CONTINUE_SEARCH;
        return event(pointers->ContextRecord, pointers->ExceptionRecord);
    } catch (...) {
        if (IsAbort(std::current_exception())) return EXCEPTION_CONTINUE_SEARCH;
        SetThreadErrorRecord(pointers ? pointers->ExceptionRecord : nullptr,
                             pointers ? pointers->ContextRecord : nullptr);
        ReportInternalError(u"ExceptionHandlerHook", MessageOf(std::current_exception()));
    }
}

Integer PreviousSignalFilter(TExceptionPointers* pointers)
{
    (void)pointers;
    TSignalFrame* frame = t_signal;
    if (!frame) return EXCEPTION_EXECUTE_HANDLER;
    bool ranDefault = false;
    ChainPreviousSignal(frame->Signal, frame->Info, frame->Context, ranDefault);
    return ranDefault ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH;
}

void InstallLowLevelHooks(bool useLowLevel)
{
    // There is no dispatcher to patch here: the fault-signal handler is the
    // first-chance road whatever the option says.
    (void)useLowLevel;
    if (IsRunningInIDE()) return;
    std::lock_guard<THoldOffMutex> lock(g_lowLevelLock);
    if (g_lowLevelInstalled.load()) return;
    EventUnhandledExceptionFilter = PreviousSignalFilter;
    EventExceptProc = PreviousTerminateProc;
    EventExceptionDispatcher = AnswerContinueSearch;

    // The installing (main) thread gets an alternate stack large enough for
    // a report, so that a stack overflow can still be reported.
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) || current.ss_size < kAltStackSize) {
        void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory != MAP_FAILED) {
            stack_t ss{};
            ss.ss_sp = memory;
            ss.ss_size = kAltStackSize;
            if (sigaltstack(&ss, nullptr) == 0) {
                g_altStack = memory;
            } else {
                munmap(memory, kAltStackSize);
            }
        }
    }
    struct sigaction sa{};
    sa.sa_sigaction = &FaultSignalTrampoline;
    // SA_NODEFER: a fault inside a handler reaches the trampoline again,
    // where the re-entry flags pass it on, instead of killing the process.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < kFaultSignalCount; ++i) sigaction(kFaultSignals[i], &sa, &g_previousSignal[i]);
    g_previousTerminate = std::set_terminate(TerminateTrampoline);
    g_previousRaise = SetRaiseHook(RaiseTrampoline);
    g_previousCleanUp = SetExceptionStackInfoCleanUp(CleanUpTrampoline);
    g_lowLevelInstalled = true;
}

void RemoveLowLevelHooks()
{
    std::lock_guard<THoldOffMutex> lock(g_lowLevelLock);
    if (!g_lowLevelInstalled.load()) return;
    SetExceptionStackInfoCleanUp(g_previousCleanUp);
    SetRaiseHook(g_previousRaise);
    std::set_terminate(g_previousTerminate);
    for (std::size_t i = 0; i < kFaultSignalCount; ++i) sigaction(kFaultSignals[i], &g_previousSignal[i], nullptr);
    if (g_altStack) {
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        // Only our own stack is taken down; one set since stays.
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == g_altStack) {
            sigaltstack(&ss, nullptr);
            munmap(g_altStack, kAltStackSize);
        }
        g_altStack = nullptr;
    }
    EventExceptionDispatcher = nullptr;
    EventUnhandledExceptionFilter = nullptr;
    EventExceptProc = nullptr;
    g_lowLevelInstalled = false;
}

bool AreLowLevelHooksInstalled() { return g_lowLevelInstalled.load(); }

// --- the handler layer ---------------------------------------------------------------------

void InstallExceptionHooks()
{
    if (IsRunningInIDE() || !IsLoggerActivated() || g_handlersInstalled.load()) return;
    if (TPallixModuleOptions* options = GetMainModuleOptions()) {
        g_werPassUnhandled = options->GetWERPassThroughUnhandled();
        g_werPassUnexpected = g_werPassUnhandled.load() && options->GetWERPassThroughUnexpected();
    }
    InstallLowLevelHooks(true);
    g_saved.Unhandled = EventUnhandledExceptionFilter.exchange(UnhandledExceptionFilterHandler);
    g_saved.ExceptProc = EventExceptProc.exchange(ExceptProcHandler);
    g_saved.ExceptObjProc = EventExceptObjProc.exchange(ExceptObjProcHandler);
    g_saved.StackInfo = EventGetExceptionStackInfo.exchange(StackInfoHandler);
    g_saved.StackInfoString = EventGetStackInfoString.exchange(StackInfoStringHandler);
    g_saved.CleanUp = EventCleanUpStackInfo.exchange(CleanUpStackInfoHandler);
    g_saved.Dispatcher = EventExceptionDispatcher.exchange(ExceptionDispatcherHandler);
    g_handlersInstalled = true;
    CallInitProcs();
}

void UninstallExceptionHooks()
{
    if (!g_handlersInstalled.load()) return;
    CallDoneProcs();
    EventUnhandledExceptionFilter = g_saved.Unhandled;
    EventExceptProc = g_saved.ExceptProc;
    EventExceptObjProc = g_saved.ExceptObjProc;
    EventGetExceptionStackInfo = g_saved.StackInfo;
    EventGetStackInfoString = g_saved.StackInfoString;
    EventCleanUpStackInfo = g_saved.CleanUp;
    EventExceptionDispatcher = g_saved.Dispatcher;
    g_saved = TSavedEvents();
    g_handlersInstalled = false;
    RemoveLowLevelHooks();
}

bool AreExceptionHooksInstalled() { return g_handlersInstalled.load(); }

void ExitOnFatal(Cardinal code)
{
    // A worker cannot end alone from inside a fatal signal or the terminate
    // handler without leaving the process in an undefined state (its locks,
    // its unwinding): the whole process ends, from any thread.
    TerminateProcess(code);
}

// --- the handlers -----------------------------------------------------------------------------

Integer UnhandledExceptionFilterHandler(TExceptionPointers* pointers)
{
    const TExceptionRecord* record = pointers ? pointers->ExceptionRecord : nullptr;
    const Cardinal exitCode = ExitCodeOf(pointers);
    TUnhandledExceptionFilterEvent previous = g_saved.Unhandled;
    if (!IsThreadVarsAllocated()) {
        if (!previous) return EXCEPTION_EXECUTE_HANDLER;
        previous(pointers);
        ExitOnFatal(exitCode);
    }
    TFpuFrame fpu(record);
    const NativeUInt address = record ? ExceptionAddressOf(*record) : 0;
    if (record && Takes(hfUnhandledFilter, 0, address, record)) {
        TReentry reentry(hfUnhandledFilter);
        if (g_werPassUnhandled.load()) {
            // The system's own reporting runs instead of ours.
            if (!previous) return EXCEPTION_EXECUTE_HANDLER;
            previous(pointers);
            ExitOnFatal(exitCode);
        }
        TExceptionPointers given{pointers->ExceptionRecord, IsPanicMode() ? nullptr : pointers->ContextRecord};
        if (TExceptionManager* manager = GetExceptionManager()) {
            TPallixExceptionInfo* info = manager->Info(given, false, true);
            if (info && !info->GetProcessed()) manager->Handle(info, false, true);
        }
        ExitOnFatal(exitCode);
    }
    if (!previous) return EXCEPTION_EXECUTE_HANDLER;
    previous(pointers);
    ExitOnFatal(exitCode);
}

void ExceptProcHandler(NativeUInt object, NativeUInt address)
{
    TExceptProcEvent previous = g_saved.ExceptProc;
    if (IsThreadVarsAllocated() && Takes(hfExceptProc, object, address, nullptr)) {
        Cardinal exitCode = PX_EXIT_NO_INFO;
        {
            TReentry reentry(hfExceptProc);
            if (TExceptionManager* manager = GetExceptionManager()) {
                TPallixExceptionInfo* info = object ? manager->Info(object, address, false, true) : nullptr;
                if (info) {
                    if (!info->GetProcessed()) manager->Handle(info, false, true);
                    exitCode = ExceptionExitCode(info->GetInfo().ExceptionRecord.ExceptionCode);
                }
            }
        }
        ExitOnFatal(exitCode);
    }
    if (previous) previous(object, address);
    ExitOnFatal(PX_EXIT_NO_RECORD);
}

namespace {
thread_local bool t_inExceptObjProc = false;
}

NativeUInt ExceptObjProcHandler(TExceptionRecord* record)
{
    TExceptObjProcEvent previous = g_saved.ExceptObjProc;
    auto translate = [&]() -> NativeUInt {
        if (!previous) {
            DebugText(u"EventExceptObjProc is not installed");
            RunError230();
        }
        return previous(record);
    };
    if (!record || !IsThreadVarsAllocated() ||
        !Takes(hfExceptObjProc, 0, ExceptionAddressOf(*record), record))
        return translate();
    TFpuFrame fpu(record);
    TReentry reentry(hfExceptObjProc);
    TExceptionManager* manager = GetExceptionManager();
    if (manager) manager->Info(*record, nullptr, true, true);
    t_inExceptObjProc = true;
    NativeUInt object = 0;
    try {
        object = translate();
    } catch (...) {
        t_inExceptObjProc = false;
        throw;
    }
    t_inExceptObjProc = false;
    if (manager && object) {
        if (TPallixExceptionInfo* info = manager->Info(*record, nullptr, false, true))
            manager->AssociateObject(object, info);
    }
    return object;
}

void* StackInfoHandler(TExceptionRecord* record)
{
    if (!record || !IsThreadVarsAllocated()) return nullptr;
    if (!Takes(hfStackInfo, 0, ExceptionAddressOf(*record), record)) return nullptr;
    TFpuFrame fpu(record);
    TReentry reentry(hfStackInfo);
    if (g_werPassUnexpected.load() && IsUnexpectedException(*record)) {
        TExceptionPointers pointers{record, nullptr};
        UnhandledExceptionFilterHandler(&pointers);
        ExitOnFatal(record->ExceptionCode);
    }
    TExceptionManager* manager = GetExceptionManager();
    return manager ? manager->Info(*record, nullptr, !t_inExceptObjProc, true) : nullptr;
}

String StackInfoStringHandler(void* info)
{
    TPallixExceptionInfo* checked = TExceptionManager::CheckExceptionInfo(reinterpret_cast<NativeUInt>(info));
    if (!checked || t_running[hfStackInfoString] || !IsThreadVarsAllocated()) return String();
    TReentry reentry(hfStackInfoString);
    return CallStackToText(checked->GetCallStack());
}

void CleanUpStackInfoHandler(void* info)
{
    TExceptionManager* manager = GetExceptionManager();
    if (!manager || !info) return;
    TPallixExceptionInfo* checked = TExceptionManager::CheckExceptionInfo(reinterpret_cast<NativeUInt>(info));
    if (!checked) return;
    // Tied through the stack-information slot: the object going away is
    // the exception's. Ties of the filter's blocks are released by its hook.
    if (!manager->ReleasedByFilter(checked->GetExceptionObject()))
        manager->ExceptionObjectReleased(checked->GetExceptionObject(), reinterpret_cast<NativeUInt>(checked));
}

Integer ExceptionDispatcherHandler(TContextRecord* context, TExceptionRecord* record)
{
    TExceptionDispatcherEvent previous = g_saved.Dispatcher;
    if (record && IsThreadVarsAllocated() && Takes(hfDispatcher, 0, ExceptionAddressOf(*record), record)) {
        TFpuFrame fpu(record);
        TReentry reentry(hfDispatcher);
        TExceptionPointers pointers{record, context};
        if (g_werPassUnexpected.load() && IsUnexpectedException(*record)) {
            UnhandledExceptionFilterHandler(&pointers);
        } else if (TExceptionManager* manager = GetExceptionManager()) {
            // Saved for the thread: the unhandled road, or a handler of the
            // program, finds it with the fault's own stack; a raise's
            // information object made a moment ago takes the context.
            manager->FirstChanceInfo(pointers);
        }
    }
    if (!previous) {
        DebugText(u"EventExceptionDispatcher is not installed");
        TerminateProcess(record ? record->ExceptionCode : PX_EXIT_NO_RECORD);
    }
    return previous(context, record);
}

bool IsAnyHookHandlerRunning()
{
    for (bool running : t_running)
        if (running) return true;
    return false;
}

// --- the known-procedure resolver -------------------------------------------------------------

NativeUInt ResolveKnownProcedureIn(const Byte* data, Cardinal size, NativeUInt moduleBase, Byte id)
{
    if (!data || size < 6) return 0;
    std::size_t pos = 0;
    auto have = [&](std::size_t n) { return pos + n <= size; };
    auto readU32 = [&] {
        Cardinal v;
        std::memcpy(&v, data + pos, 4);
        pos += 4;
        return v;
    };
    if (!IsPXDataMagic(readU32())) return 0;
    Word version;
    std::memcpy(&version, data + pos, 2);
    pos += 2;
    NormalizeDataVersion(version);
    const bool v7 = version > 6999;
    std::size_t skip = (v7 ? 32 : 0) + 8 + (v7 ? 16 : 1) + 1;
    if (!have(skip)) return 0;
    pos += skip;
    if (v7) {
        if (!have(8)) return 0;
        UInt64 extra;
        std::memcpy(&extra, data + pos, 8);
        pos += 8;
        if (extra > size - pos) return 0;
        pos += static_cast<std::size_t>(extra);
    }
    if (!have(4)) return 0;
    const Cardinal tableLength = readU32();
    const std::size_t end = pos + tableLength;
    if (end > size) return 0;
    while (pos + 9 <= end) {
        const Byte entryId = data[pos];
        Cardinal offset;
        std::memcpy(&offset, data + pos + 1, 4);
        pos += 9;
        if (entryId == id) return moduleBase + 4096 + offset;
    }
    return 0;
}

NativeUInt ResolveKnownProcedure(Byte id)
{
    const NativeUInt module = reinterpret_cast<NativeUInt>(GetMainModuleHandle());
    Cardinal size = 0;
    const auto* data = static_cast<const Byte*>(GetModuleResource(module, u"PXDATA", RT_RCDATA, size));
    return ResolveKnownProcedureIn(data, size, module, id);
}

// --- unit start and stop ------------------------------------------------------------------------

namespace {
void* KnownProcedureResolverEntry(Integer id)
{
    if (id < 0 || id > 255) return nullptr;
    return reinterpret_cast<void*>(ResolveKnownProcedure(static_cast<Byte>(id)));
}
} // namespace

void EExceptionHookInit()
{
    SetKnownProcedureResolver(KnownProcedureResolverEntry);
    InitThreadsManager();
}

void EExceptionHookDone()
{
    UninstallExceptionHooks();
    if (GetKnownProcedureResolver() == KnownProcedureResolverEntry) SetKnownProcedureResolver(nullptr);
}
