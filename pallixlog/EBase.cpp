// Switches, internal errors, panic mode and thread wrappers.
#include "pallixlog/EBase.h"

#include "pallixlog/EDebugOutput.h"
#include "pallixlog/EStringsLowLevel.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/MemoryManager.h"
#include "windows/ProcessServices.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

const Char* const UnnamedThreadMarker = u"C30C8261-2B6E-484A-A4B1-1B81CC235AFB";

namespace {

std::atomic<bool> g_activated{false};
std::atomic<bool> g_enabled{true};
std::atomic<bool> g_panic{false};

std::atomic<TIsLoggerActiveInThreadHook> g_isActiveHook{nullptr};
std::atomic<TSetLoggerStateInThreadHook> g_setStateHook{nullptr};
std::atomic<TInternalErrorHook> g_internalErrorHook{nullptr};
std::atomic<TPanicHook> g_panicHook{nullptr};
std::atomic<TTextOutputHook> g_internalDebugHook{nullptr};
std::atomic<TThreadStartWrapper> g_startWrapperHook{nullptr};
std::atomic<TThreadNamingHook> g_namingHook{nullptr};
std::atomic<TThreadEndHook> g_endHook{nullptr};
std::atomic<TCreationContextHook> g_creationContextHook{nullptr};
std::atomic<const TExceptionManagerEntries*> g_managerEntries{nullptr};
std::atomic<TRaiseWithDetailsHook> g_raiseWithDetailsHook{nullptr};
int g_EBaseStartCount = 0;

thread_local TThreadErrorContext t_error{};

// The run time's address of its last run-time error; nothing records one
// on this platform yet, so it reads as nil.
void* const kRuntimeErrorAddress = nullptr;

std::atomic<HANDLE> g_panicHeap{nullptr};

String Hex(NativeUInt value, int digits)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*" PRIXPTR, digits, value);
    return UTF8ToString(buf);
}

String Decimal(Int64 value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId64, value);
    return UTF8ToString(buf);
}

// Class name and message of the exception being handled, if any.
bool CurrentExceptionText(String& className, String& message)
{
    std::exception_ptr current = std::current_exception();
    if (!current) return false;
    try {
        std::rethrow_exception(current);
    } catch (const Exception& e) {
        className = e.ClassName();
        message = e.GetMessage();
        return true;
    } catch (...) {
    }
    return false;
}

NativeUInt ModuleRelative(const void* address)
{
    auto a = reinterpret_cast<NativeUInt>(address);
    return a - reinterpret_cast<NativeUInt>(FindModuleBase(a));
}

// --- the emergency heap ------------------------------------------------
// Blocks carry a 16-byte header whose first word is the marker, so a free
// can tell its own blocks from those of the manager that was in force
// before panic mode (which are left alone: that manager may be what broke).

constexpr NativeUInt kPanicHeader = 16;

void* PanicGetMem(NativeInt size)
{
    if (size < 0) return nullptr;
    auto* raw = static_cast<Byte*>(HeapAlloc(g_panicHeap.load(), HEAP_ZERO_MEMORY, size_t(size) + kPanicHeader));
    if (!raw) return nullptr;
    Cardinal marker = PANIC_BLOCK_MARKER;
    std::memcpy(raw, &marker, sizeof marker);
    return raw + kPanicHeader;
}

bool HasPanicMarker(const void* p)
{
    Byte header[kPanicHeader];
    if (!ProcessCodeView().Read(reinterpret_cast<NativeUInt>(p) - kPanicHeader, header, sizeof header)) return false;
    Cardinal marker;
    std::memcpy(&marker, header, sizeof marker);
    return marker == PANIC_BLOCK_MARKER;
}

int PanicFreeMem(void* p)
{
    if (reinterpret_cast<NativeUInt>(p) < 128) return 0;
    if (HasPanicMarker(p)) HeapFree(g_panicHeap.load(), 0, static_cast<Byte*>(p) - kPanicHeader);
    return 0;
}

void* PanicReallocMem(void* p, NativeInt size)
{
    if (reinterpret_cast<NativeUInt>(p) < 128) return PanicGetMem(size);
    if (size < 0) return nullptr;
    if (HasPanicMarker(p)) {
        void* raw = HeapReAlloc(g_panicHeap.load(), 0, static_cast<Byte*>(p) - kPanicHeader, size_t(size) + kPanicHeader);
        if (raw) return static_cast<Byte*>(raw) + kPanicHeader;
    }
    // A foreign block's size is unknown: carry over what can be read of
    // the new size, even when the end of it is not readable, rather than
    // lose the contents. The old block stays with its manager.
    void* fresh = PanicGetMem(size);
    if (!fresh) return nullptr;
    auto from = reinterpret_cast<NativeUInt>(p);
    NativeUInt readable = GetReadablePrefix(from, NativeUInt(size));
    if (readable && !ProcessCodeView().Read(from, fresh, readable)) std::memset(fresh, 0, readable);
    return fresh;
}

bool PanicNoLeakRegistration(void*) { return false; }

void BaseInit()
{
    g_internalErrorHook.store(ShowInternalErrorAndTerminate);
    g_isActiveHook.store([](Cardinal) { return false; });
    g_setStateHook.store([](Cardinal, bool) {});
    g_startWrapperHook.store(ThreadStartWrapper);
    g_endHook.store([](Cardinal) {});
    SetDebuggerThreadName(GetCurrentThreadId(), u"Main thread");
}

} // namespace

// --- switches ------------------------------------------------------------

void MarkLoggerActivated() { g_activated.store(true); }
bool IsLoggerActivated() { return g_activated.load(); }
void SetLoggerEnabled(bool enabled) { g_enabled.store(enabled); }
bool IsPanicMode() { return g_panic.load(); }

bool IsLoggerEnabled()
{
    if (IsRunningInIDE() || !g_activated.load()) return false;
    return g_enabled.load();
}

bool IsLoggerActiveInThread(Cardinal threadId)
{
    TIsLoggerActiveInThreadHook hook = g_isActiveHook.load();
    return hook && hook(threadId);
}

void SetLoggerStateInThread(Cardinal threadId, bool active)
{
    if (TSetLoggerStateInThreadHook hook = g_setStateHook.load()) hook(threadId, active);
}

bool IsLoggerActiveInCurrentThread() { return IsLoggerEnabled() && IsLoggerActiveInThread(0); }

void SetIsLoggerActiveInThreadHook(TIsLoggerActiveInThreadHook hook) { g_isActiveHook.store(hook); }
void SetSetLoggerStateInThreadHook(TSetLoggerStateInThreadHook hook) { g_setStateHook.store(hook); }

// --- errors and panic ----------------------------------------------------

void SetThreadErrorObject(void* object, void* address)
{
    t_error.Object = object;
    t_error.Address = address;
}

void SetThreadErrorRecord(void* osExceptionRecord, void* contextRecord)
{
    t_error.OSExceptionRecord = osExceptionRecord;
    t_error.ContextRecord = contextRecord;
}

TThreadErrorContext GetThreadErrorContext() { return t_error; }

void SetInternalErrorHook(TInternalErrorHook hook) { g_internalErrorHook.store(hook); }
TInternalErrorHook GetInternalErrorHook() { return g_internalErrorHook.load(); }

void ReportInternalError(const String& stage, const String& message)
{
    Cardinal lastError = GetLastError();
    if (IsDebuggerAttached()) BreakToDebugger();
    PanicModeOn();
    InternalDebugOutput(u"[WARNING] PallixLog internal error");
    InternalDebugOutput(stage);
    InternalDebugOutput(message);
    InternalDebugOutput(Hex(reinterpret_cast<NativeUInt>(t_error.Address), 8));
    InternalDebugOutput(Hex(reinterpret_cast<NativeUInt>(kRuntimeErrorAddress), 8));
    InternalDebugOutput(Decimal(lastError));
    String className, text;
    if (CurrentExceptionText(className, text)) {
        InternalDebugOutput(className);
        InternalDebugOutput(text);
    } else {
        InternalDebugOutput(u"-none-");
        InternalDebugOutput(u"-none-");
    }
    g_enabled.store(false);
    TThreadErrorContext context = t_error;
    if (TInternalErrorHook hook = g_internalErrorHook.load())
        hook(stage, message, lastError, context.ContextRecord, context.OSExceptionRecord, context.Address,
             context.Object);
    t_error = TThreadErrorContext{};
    TerminateProcess(PX_EXIT_INTERNAL_ERROR);
}

void ShowInternalErrorAndTerminate(const String& stage, const String& message, Cardinal lastError, void*, void*,
                                   void* address, void*)
{
    constexpr int kPointerDigits = sizeof(void*) * 2;
    String className, exceptionMessage;
    CurrentExceptionText(className, exceptionMessage);
    HMODULE own = FindModuleBase(reinterpret_cast<NativeUInt>(&ShowInternalErrorAndTerminate));
    String text = u"PallixLog have encountered an internal error:\r\n"
                  u"PallixLog version: 7.1.1.0\r\n"
                  u"PallixLog edition: Standard\r\n"
                  u"ModuleName: " + GetModuleFileNameStr(own) + u"\r\n"
                  u"Current instance: " + GetModuleFileNameStr(GetMainModuleHandle()) + u"\r\n"
                  u"Primary instance: " + GetModuleFileNameStr(GetExeModuleHandle()) + u"\r\n"
                  u"Stage/code: " + stage + u"\r\n"
                  u"Message: " + message + u"\r\n"
                  u"ExceptAddr: " + Hex(reinterpret_cast<NativeUInt>(address), kPointerDigits) + u" (" +
                  Hex(ModuleRelative(address), kPointerDigits) + u")\r\n"
                  u"ErrorAddr: " + Hex(reinterpret_cast<NativeUInt>(kRuntimeErrorAddress), kPointerDigits) + u" (" +
                  Hex(ModuleRelative(kRuntimeErrorAddress), kPointerDigits) + u")\r\n"
                  u"GetLastError: " + Decimal(static_cast<Integer>(lastError)) + u"\r\n"
                  u"ExceptionType: " + className + u"\r\n"
                  u"ExceptionMessage: " + exceptionMessage;
    InternalDebugOutput(text);
    LowLevelMessageBox(text, u"PallixLog internal error",
                       MB_ICONERROR | MB_TASKMODAL | MB_TOPMOST | MB_SERVICE_NOTIFICATION);
    TerminateProcess(PX_EXIT_INTERNAL_ERROR);
}

void SetPanicHook(TPanicHook hook) { g_panicHook.store(hook); }
TPanicHook GetPanicHook() { return g_panicHook.load(); }

void SetExceptionManagerEntries(const TExceptionManagerEntries* entries) { g_managerEntries.store(entries); }
const TExceptionManagerEntries* GetExceptionManagerEntries() { return g_managerEntries.load(); }
void SetRaiseWithDetailsHook(TRaiseWithDetailsHook hook) { g_raiseWithDetailsHook.store(hook); }
TRaiseWithDetailsHook GetRaiseWithDetailsHook() { return g_raiseWithDetailsHook.load(); }

void RaiseWithDetails(const std::exception_ptr& object, void* address, Integer helpContext, bool handleNow,
                      Cardinal bugId, const String& url)
{
    if (!object) return;
    if (TRaiseWithDetailsHook hook = g_raiseWithDetailsHook.load()) {
        hook(object, address, helpContext, handleNow, bugId, url);
        return;
    }
    std::rethrow_exception(object);
}

void PanicModeOn()
{
    bool expected = false;
    if (!g_panic.compare_exchange_strong(expected, true)) return;
    SetLoggerShuttingDown();
    if (IsDebuggerAttached()) BreakToDebugger();
    InternalDebugOutput(u"PanicModeOn: FATAL PROBLEM");
    if (TPanicHook hook = g_panicHook.load()) hook();
    g_enabled.store(false);
    g_panicHeap.store(HeapCreate(0, 102400, 0));
    TMemoryManagerEx emergency = {PanicGetMem,    PanicFreeMem,           PanicReallocMem,
                                  PanicGetMem,    PanicNoLeakRegistration, PanicNoLeakRegistration};
    SetMemoryManager(emergency);
}

// --- debug output ----------------------------------------------------------

void SetInternalDebugOutputHook(TTextOutputHook hook) { g_internalDebugHook.store(hook); }

void InternalDebugOutput(const String& text)
{
    const String& shown = text.empty() ? String(u"-none-") : text;
    if (TTextOutputHook hook = g_internalDebugHook.load()) hook(shown);
    else OutputDebugStringW(shown.c_str());
}

void Dump(const String& text) { WriteDebugOutput(u"Dump(String): \"" + text + u"\""); }

// --- thread slots ------------------------------------------------------------

void SetThreadStartWrapperHook(TThreadStartWrapper hook) { g_startWrapperHook.store(hook); }
TThreadStartWrapper GetThreadStartWrapperHook() { return g_startWrapperHook.load(); }
void SetThreadNamingHook(TThreadNamingHook hook) { g_namingHook.store(hook); }
void SetThreadEndHook(TThreadEndHook hook) { g_endHook.store(hook); }
void SetCreationContextHook(TCreationContextHook hook) { g_creationContextHook.store(hook); }
TCreationContextHook GetCreationContextHook() { return g_creationContextHook.load(); }

void NameThread(const String& name, Cardinal threadId)
{
    if (TThreadNamingHook hook = g_namingHook.load()) {
        hook(name, threadId);
        return;
    }
    if (threadId == 0 || threadId == Cardinal(-1) || threadId == Cardinal(-2)) threadId = GetCurrentThreadId();
    SetDebuggerThreadName(threadId, name);
}

Cardinal ThreadStartWrapper(TThreadRecBTEx* record)
{
    ResetFPU();
    TThreadRecBTEx rec = std::move(*record);
    delete rec.Info;
    rec.Info = nullptr;
    delete record;
    if (!rec.Name.empty()) SetDebuggerThreadName(GetCurrentThreadId(), rec.Name);
    if (rec.PXEnabled != 2) SetLoggerStateInThread(GetCurrentThreadId(), rec.PXEnabled == 1);
    // The threads manager hears of the end whatever way the function left.
    struct TEndReport {
        ~TEndReport()
        {
            if (TThreadEndHook hook = g_endHook.load()) hook(0);
        }
    } endReport;
    try {
        return rec.Func(rec.Parameter);
    } catch (const Exception&) {
        return HandleThreadException(std::current_exception());
    }
}

TThreadEx::TThreadEx() : TThreadEx(false, true, String()) {}
TThreadEx::TThreadEx(bool createSuspended) : TThreadEx(createSuspended, true, String()) {}
TThreadEx::TThreadEx(const String& name, bool pxEnabled) : TThreadEx(false, pxEnabled, name) {}

TThreadEx::TThreadEx(bool createSuspended, bool pxEnabled, const String& name) : TThread(true)
{
    TakeCreationContext();
    FName = name;
    FPXEnabled = pxEnabled;
    if (!createSuspended) Start();
}

void TThreadEx::TakeCreationContext()
{
    if (FThreadCaller) return;
    if (TCreationContextHook hook = g_creationContextHook.load()) FThreadCaller = hook();
}

TThreadEx::~TThreadEx()
{
    Cardinal id = GetThreadID();
    // The thread must be gone before this object's state is.
    StopAndWait();
    if (id != 0)
        if (TThreadEndHook hook = g_endHook.load()) hook(id);
}

TThreadEx* TThreadEx::CreateAnonymousThread(std::function<void()> proc, const String& name, bool pxEnabled)
{
    TCreationContextHook hook = g_creationContextHook.load();
    return new TAnonymousThreadEx(std::move(proc), hook ? hook() : nullptr, pxEnabled, name);
}

void TThreadEx::Execute()
{
    NameThread(FName.empty() ? String(UnnamedThreadMarker) : FName, Cardinal(-2));
    SetLoggerStateInThread(0, FPXEnabled);
}

void TThreadEx::DoTerminate()
{
    TThread::DoTerminate();
    if (std::exception_ptr fatal = GetFatalException(); fatal && FAutoHandle)
        SetReturnValue(static_cast<Integer>(HandleThreadException(fatal)));
}

TAnonymousThreadEx::TAnonymousThreadEx(std::function<void()> proc, void* creationContext, bool pxEnabled,
                                       const String& name)
    : TThreadEx(true, pxEnabled, name), FProc(std::move(proc))
{
    if (creationContext) FThreadCaller = creationContext;
    SetFreeOnTerminate(true);
}

void TAnonymousThreadEx::Execute()
{
    TThreadEx::Execute();
    if (FProc) FProc();
}

void EBaseStart()
{
    if (--g_EBaseStartCount != -1) return;
    SafeExec(BaseInit, u"EBase.Init");
}

void EBaseStop()
{
    if (++g_EBaseStartCount != 0) return;
}

void StartLowLevelModules()
{
    ETypesStart();
    EStringsLowLevelStart();
    ELowLevelStart();
    EAppTypeStart();
    EBaseStart();
    EDebugOutputStart();
}

void StopLowLevelModules()
{
    EDebugOutputStop();
    EBaseStop();
    EAppTypeStop();
    ELowLevelStop();
    EStringsLowLevelStop();
    ETypesStop();
}
