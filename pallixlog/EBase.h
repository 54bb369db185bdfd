// The logger's switches, internal errors, panic mode, thread variables and
// hook slots, and the thread wrappers of its own threads.
//
// Higher layers plug in through procedure slots (exception handling, the
// threads manager, logger start-up); the defaults here work without them.
// An internal error always ends the process; panic mode, which it starts,
// turns the logger off for good and moves the process's memory manager to a
// private emergency heap so that whatever damaged the old one cannot
// damage the report.
#pragma once

#include "pallixlog/EAppType.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/ETypes.h"
#include "rtl/Exceptions.h"
#include "rtl/Object.h"
#include "windows/Thread.h"

#include <exception>
#include <functional>

KVX_DECLARE_EXCEPTION(EPallixLogGeneralError, Exception);

// --- switches ------------------------------------------------------------

void MarkLoggerActivated();
bool IsLoggerActivated();
void SetLoggerEnabled(bool enabled);
bool IsLoggerEnabled();
bool IsPanicMode();
bool IsLoggerActiveInThread(Cardinal threadId);
void SetLoggerStateInThread(Cardinal threadId, bool active);
bool IsLoggerActiveInCurrentThread();

using TIsLoggerActiveInThreadHook = bool (*)(Cardinal threadId);
using TSetLoggerStateInThreadHook = void (*)(Cardinal threadId, bool active);
void SetIsLoggerActiveInThreadHook(TIsLoggerActiveInThreadHook hook);
void SetSetLoggerStateInThreadHook(TSetLoggerStateInThreadHook hook);

// --- errors and panic ----------------------------------------------------

// What a logger hook is processing, so that an internal error inside it is
// reported with that context. Per thread.
void SetThreadErrorObject(void* object, void* address);
void SetThreadErrorRecord(void* osExceptionRecord, void* contextRecord);
struct TThreadErrorContext {
    void* Object;
    void* Address;
    void* OSExceptionRecord;
    void* ContextRecord;
};
TThreadErrorContext GetThreadErrorContext();

using TInternalErrorHook = void (*)(const String& stage, const String& message, Cardinal lastError,
                                    void* contextRecord, void* osExceptionRecord, void* address, void* object);
void SetInternalErrorHook(TInternalErrorHook hook);
TInternalErrorHook GetInternalErrorHook();
// Reports and ends the process with exit code 0x8007001F.
[[noreturn]] void ReportInternalError(const String& stage, const String& message);
// The default of the internal-error slot.
[[noreturn]] void ShowInternalErrorAndTerminate(const String& stage, const String& message, Cardinal lastError,
                                                void* contextRecord, void* osExceptionRecord, void* address,
                                                void* object);

using TPanicHook = void (*)();
void SetPanicHook(TPanicHook hook);
// The hook now in the slot, so that a new one can chain in front of it.
TPanicHook GetPanicHook();
void PanicModeOn();
// The marker in the first word of an emergency-heap block's header.
constexpr Cardinal PANIC_BLOCK_MARKER = 0x48454C50;

// --- the exception manager's entry points -----------------------------------
// The layers below the exception manager reach it through these slots; the
// manager fills them at its start and empties them at its stop. Information
// objects travel as untyped pointers at this level.

struct TExceptionManagerEntries {
    void* (*InfoByException)(Exception& object, void* address);
    void* (*InfoByObject)(NativeUInt object, void* address);
    void* (*LastThreadException)();
    void (*HandleException)(Exception& object, void* address, TResponse& response);
    void (*HandleObject)(NativeUInt object, void* address, TResponse& response);
    void (*HandleInfo)(void* info, TResponse& response);
    void (*ClearThreadExceptions)(Cardinal threadId);
};
// entries must outlive its registration; nil empties the slots.
void SetExceptionManagerEntries(const TExceptionManagerEntries* entries);
const TExceptionManagerEntries* GetExceptionManagerEntries();

// Raises an exception with details its report is to carry (help context,
// BugID, URL), or reports it at once without raising when handleNow is set.
// Without a handler in the slot the exception is simply raised.
using TRaiseWithDetailsHook = void (*)(const std::exception_ptr& object, void* address, Integer helpContext,
                                       bool handleNow, Cardinal bugId, const String& url);
void SetRaiseWithDetailsHook(TRaiseWithDetailsHook hook);
TRaiseWithDetailsHook GetRaiseWithDetailsHook();
void RaiseWithDetails(const std::exception_ptr& object, void* address, Integer helpContext, bool handleNow,
                      Cardinal bugId, const String& url);

// --- debug output ----------------------------------------------------------

void SetInternalDebugOutputHook(TTextOutputHook hook);
// An empty text is written as "-none-".
void InternalDebugOutput(const String& text);
void Dump(const String& text);

// --- thread slots ------------------------------------------------------------

// One thread start, handed from the creating thread to the new one.
struct TThreadRecBTEx {
    Cardinal (*Func)(void* parameter) = nullptr;
    void* Parameter = nullptr;
    TObject* Info = nullptr; // released when the thread starts
    String Name;
    Byte PXEnabled = 0; // 0 off, 1 on, 2 leave the thread's state alone
};

using TThreadStartWrapper = Cardinal (*)(TThreadRecBTEx* record);
using TThreadNamingHook = void (*)(const String& name, Cardinal threadId);
using TThreadEndHook = void (*)(Cardinal threadId);
using TCreationContextHook = void* (*)();
void SetThreadStartWrapperHook(TThreadStartWrapper hook);
TThreadStartWrapper GetThreadStartWrapperHook();
void SetThreadNamingHook(TThreadNamingHook hook);
void SetThreadEndHook(TThreadEndHook hook);
void SetCreationContextHook(TCreationContextHook hook);
TCreationContextHook GetCreationContextHook();

// The id 0, -1 or -2 names the calling thread.
void NameThread(const String& name, Cardinal threadId);
// Runs one thread's function in the new thread and owns (deletes) the record.
Cardinal ThreadStartWrapper(TThreadRecBTEx* record);

// The name the threads manager recognises as "no name given".
extern const Char* const UnnamedThreadMarker;

class TThreadEx : public TThread {
public:
    // The forms without CreateSuspended start at once; a class that derives
    // from TThreadEx with state of its own uses the suspended forms.
    TThreadEx();
    explicit TThreadEx(bool createSuspended);
    TThreadEx(const String& name, bool pxEnabled);
    TThreadEx(bool createSuspended, bool pxEnabled, const String& name);
    ~TThreadEx() override;
    String ClassName() const override { return u"TThreadEx"; }

    static TThreadEx* CreateAnonymousThread(std::function<void()> proc, const String& name, bool pxEnabled);

    const String& GetName() const { return FName; }
    void* GetThreadCaller() const { return FThreadCaller; }
    bool GetPXEnabled() const { return FPXEnabled; }
    bool GetAutoHandle() const { return FAutoHandle; }
    void SetAutoHandle(bool value) { FAutoHandle = value; }

protected:
    // Descendants call this first: names the thread and sets the logger's
    // state in it.
    void Execute() override;
    void DoTerminate() override;

    String FName;
    void* FThreadCaller = nullptr;
    bool FPXEnabled = true;
    bool FAutoHandle = true;

private:
    void TakeCreationContext();
};

class TAnonymousThreadEx : public TThreadEx {
public:
    // Created suspended and freed when it ends; the caller starts it.
    TAnonymousThreadEx(std::function<void()> proc, void* creationContext, bool pxEnabled, const String& name);
    String ClassName() const override { return u"TAnonymousThreadEx"; }

protected:
    void Execute() override;

private:
    std::function<void()> FProc;
};

void EBaseStart();
void EBaseStop();

// Starts and stops the logger's low-level modules in their fixed order
// (types, strings, probes, application kind, base, debug output).
void StartLowLevelModules();
void StopLowLevelModules();
