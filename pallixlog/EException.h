// The exception information object: everything the logger knows about one
// exception from the moment the exception manager takes it until its report
// is sent. It holds the exception record and context, the exception object
// and its reader, the call stack (built at once, or later from a copy of the
// stack taken when the exception was raised), the modules and processes
// lists, per-exception options, flags that follow the exception through
// processing, and the BugID with the report macros built on it.
//
// Only the exception manager (EExceptionManager) creates these objects, and
// nobody frees one directly: its owner calls Delete, and while the exception
// object still refers to it the release of that object frees it later.
#pragma once

#include "pallixlog/EClasses.h"
#include "pallixlog/EExceptionReaders.h"
#include "pallixlog/EStackTracing.h"
#include "rtl/Guid.h"

#include <functional>
#include <memory>

class TBaseLogBuilder;
class TPallixBaseStackList;
class TPallixModulesList;
class TPallixProcessesList;
class TPallixThreadData;
class TPallixExceptionInfo;

// The identity marker of a live information object; a pointer that does
// not carry it is not taken for one.
extern const TGUID PallixExceptionInfoIdent;

// --- the registers of a context record ------------------------------------------
// On x86-64 the record keeps the 64-bit registers where the 32-bit context
// keeps Edi..Esp (one 8-byte cell each, from offset 0x9C), and the context
// flags in the first 4 bytes. Ebp/Esp/Eip are Rbp/Rsp/Rip here.
struct TContextRegisters {
    Cardinal ContextFlags = 0;
    NativeUInt Rdi = 0, Rsi = 0, Rbx = 0, Rdx = 0, Rcx = 0, Rax = 0;
    NativeUInt Rbp = 0, Rip = 0, Rsp = 0;
};
constexpr Cardinal CONTEXT_FULL_FLAGS = 0x10007;
TContextRegisters GetContextRegisters(const TContextRecord& context);
void SetContextRegisters(TContextRecord& context, const TContextRegisters& registers);
// A thread's registers as the record keeps them, with the given flags.
TContextRegisters ContextRegistersOf(const TThreadRegisters& registers, Cardinal contextFlags);
// True when none of the general registers was filled.
bool IsContextRecordEmpty(const TContextRecord& context);
// Where a walk of the stack of these registers starts: the frame pointer,
// or the stack pointer when the frame register does not point into the
// stack between the stack pointer and stackTop (0: not known), as in
// optimised 64-bit code, which uses the register for anything.
NativeUInt StackWalkStart(const TContextRegisters& registers, NativeUInt stackTop);

// --- call-stack modes of creation ------------------------------------------------
// Besides a real list to copy (or nil: build now from the address), the
// creation takes one of three markers.
constexpr NativeUInt pxcsDeferred = 1;    // copy the stack now, walk it on first use
constexpr NativeUInt pxcsFromContext = 2; // walk now from the context
constexpr NativeUInt pxcsEmpty = 3;       // an empty list
inline TPallixBaseStackList* CallStackMode(NativeUInt mode) { return reinterpret_cast<TPallixBaseStackList*>(mode); }

// The service that turns exception data into a call stack; the exception
// manager registers it. Never answers nil.
using TExceptionCallStackBuilder = TPallixBaseStackList* (*)(const TExceptionData& data,
                                                             TPallixThreadData* threadData);
void SetExceptionCallStackBuilder(TExceptionCallStackBuilder builder);
TExceptionCallStackBuilder GetExceptionCallStackBuilder();

// A new list of the default call-stack class built from stackFrame up to
// topOfStack (0: the thread's top); methods 0x80000000: the class's own
// tracers; context is a TTraceContext or nil. Owned by the caller.
TPallixBaseStackList* BuildDefaultStackList(NativeUInt firstAddr, NativeUInt stackFrame, NativeUInt topOfStack,
                                            Cardinal threadId, Cardinal methods, TPallixDebugDetails details,
                                            NativeInt stackOffset, void* context);

// The clock that stamps each exception (nil: the system clock). Tests
// inject one to place exceptions in time.
using TExceptionClock = TDateTime (*)();
void SetExceptionClock(TExceptionClock clock);
TDateTime ExceptionClockNow();

// The run-time exception behind a native exception object (the raw header
// address PrepareLanguageObject gives), nil for 0.
Exception* ExceptionFromObject(NativeUInt object);
NativeUInt ObjectOfException(Exception& exception);
// The exception object (raw header address) of a memory block that starts
// at an exception; plain arithmetic, safe while the block is being freed.
NativeUInt ObjectOfExceptionBlock(void* block);

using TInfoDeleteNotify = std::function<void(TPallixExceptionInfo* info)>;

class TPallixExceptionInfo : public TInterfacedPersistent {
public:
    // callStack: a list to copy, nil (build now from the address) or one of
    // the pxcs markers (CallStackMode). Use Create, which ends construction.
    TPallixExceptionInfo(const TExceptionData& data, bool earlyCapture, bool captureStackDump,
                         TPallixBaseStackList* callStack);
    static TPallixExceptionInfo* Create(const TExceptionData& data, bool earlyCapture, bool captureStackDump,
                                        TPallixBaseStackList* callStack);
    ~TPallixExceptionInfo() override;
    String ClassName() const override { return u"TPallixExceptionInfo"; }

    // Removes the object: nothing when it already waits; only notifies and
    // waits while the exception object still refers to it; frees it
    // otherwise (this pointer is then gone).
    virtual void Delete();
    // True when the pointer is a live information object of this process.
    static bool IsValid(const TPallixExceptionInfo* info);

    // --- the exception data
    const TExceptionData& GetInfo() const { return FInfo; }
    TExceptionData& GetInfoRef() { return FInfo; }
    NativeUInt GetAddress() const { return FInfo.ExceptionAddress; }
    void SetAddress(NativeUInt value) { FInfo.ExceptionAddress = value; }
    NativeUInt GetModule() const { return FInfo.ExceptionModule; }
    const String& GetModuleName() const { return FInfo.ExceptionModuleName; }
    Cardinal GetThreadID() const { return FInfo.ExceptionThreadID; }
    void SetThreadID(Cardinal value) { FInfo.ExceptionThreadID = value; }
    NativeUInt GetStackPoint() const { return FInfo.StackPoint; }
    NativeUInt GetStackTop() const { return FInfo.StackTop; }
    Integer GetHelpContext() const { return FInfo.HelpContext; }
    const TContextRecord& GetContext() const { return FInfo.ExceptionContext; }
    void SetContext(const TContextRecord& value) { FInfo.ExceptionContext = value; }
    const TExceptionRecord& GetExceptionRecord() const { return FInfo.ExceptionRecord; }
    void SetExceptionRecord(const TExceptionRecord& value) { FInfo.ExceptionRecord = value; }
    String GetExceptionClass() const;
    void SetExceptionClass(const String& value) { FInfo.ExceptionType = value; }
    String GetExceptionMessage() const;
    void SetExceptionMessage(const String& value) { FInfo.ExceptionMessage = value; }
    NativeUInt GetExceptionObject() const { return FExceptionObject; }
    void SetExceptionObject(NativeUInt value);
    NativeUInt GetOriginalAddr() const { return FOriginalAddr; }
    void SetOriginalAddr(NativeUInt value) { FOriginalAddr = value; }
    TDateTime GetTime() const { return FTime; }
    Integer GetEID() const { return FEID; }

    // --- options
    // The per-exception copy, made from the main module's options on first use.
    TPallixModuleOptions* GetOptions();
    void SetOptions(TPallixModuleOptions* value);
    // The copy when there is one, else the main module's options (not copied).
    TPallixModuleOptions* GetEffectiveOptions();

    // --- the call stack
    TPallixBaseStackList* GetCallStack();
    void SetCallStack(const TPallixBaseStackList* value);
    bool HasCallStack() const { return FCallStack != nullptr; }
    // Takes the context once (or again with force) and captures the stack
    // from it: a copy in deferred mode, a walk otherwise.
    void SetContextAndCapture(const TContextRecord& context, bool force);
    bool HasStackStorage() const { return FStackStorage != nullptr; }
    const Byte* GetStackDump() const { return FStackDump.get(); }

    // --- BugID
    Cardinal GetBugID();
    void SetBugID(Cardinal value);
    const String& GetBugIDSource();
    String GetBugIDStr();
    Word GetCustomID();
    void SetCustomID(Word value);
    virtual void BuildBugID();

    // --- macros and texts
    virtual String ExpandMacros(const String& text);
    String ToString();
    void Assign(const TPersistent* source) override;
    void AssignTo(TPersistent* dest) const override;
    bool IsChildClass(const String& className) const;

    // --- the exception object and its reader
    void AttachExceptionObject(NativeUInt object);
    void RefreshFromReader();
    TExceptionReader* GetReader() const { return FReader.get(); }

    // --- chain
    TPallixExceptionInfo* GetInnerException() const { return FInnerException; }
    void SetInnerException(TPallixExceptionInfo* value);
    TPallixExceptionInfo* GetParentException() const { return FParentException; }
    TPallixExceptionInfo* GetBaseException();

    // --- lists
    TPallixModulesList* GetModules();
    TPallixProcessesList* GetProcesses();

    // --- flags (Handled, Failed and Processed never go back to False)
    bool GetHandled() const { return FHandled; }
    void SetHandled(bool value);
    // Puts Handled back outside the monotonic rule (the release path
    // restores it after reporting a caught exception).
    void ResetHandled() { FHandled = false; }
    bool GetProcessed() const { return FProcessed; }
    void SetProcessed(bool value);
    bool GetFailed() const { return FFailed; }
    void SetFailed(bool value);
    bool GetObjectAssociated() const { return FObjectAssociated; }
    void SetObjectAssociated(bool value);
    bool GetSafeCall() const { return FSafeCall; }
    void SetSafeCall(bool value) { FSafeCall = value; }
    bool GetThreadException() const { return FThreadException; }
    void SetThreadException(bool value) { FThreadException = value; }
    bool GetCapturedThreadCaller() const { return FCapturedThreadCaller; }
    void SetCapturedThreadCaller(bool value) { FCapturedThreadCaller = value; }
    bool GetCapturedSynchCaller() const { return FCapturedSynchCaller; }
    void SetCapturedSynchCaller(bool value) { FCapturedSynchCaller = value; }
    bool GetPXEnabledInThread() const { return FPXEnabledInThread; }
    void SetPXEnabledInThread(bool value) { FPXEnabledInThread = value; }
    bool GetHasExceptObjRef() const { return FHasExceptObjRef; }
    void SetHasExceptObjRef(bool value) { FHasExceptObjRef = value; }
    bool GetFreeOnClear() const { return FFreeOnClear; }
    // The exception object has gone: the object no longer refers to this
    // one. A deletion that waited for that happens now (answers True: this
    // pointer is gone); otherwise the reader and the object are dropped.
    bool ExceptionObjectGone();
    bool GetNative() const { return FNative; }
    // An exception without an object (a signal, a bare OS record) gets the
    // placeholder object 1 before it is marked processed.
    void SetPlaceholderObject()
    {
        FExceptionObject = 1;
        FObjectAssociated = true;
    }
    Integer GetExceptionNumber() const { return FExceptionNumber; }
    void SetExceptionNumber(Integer value) { FExceptionNumber = value; }
    Integer GetUExceptionNumber() const { return FUExceptionNumber; }
    void SetUExceptionNumber(Integer value) { FUExceptionNumber = value; }
    Integer GetContextNumber() const { return FContextNumber; }
    void SetContextNumber(Integer value) { FContextNumber = value; }
    const String& GetURL() const { return FURL; }
    void SetURL(const String& value) { FURL = value; }
    // The report builder of the dialog now handling this exception (not
    // owned; nil outside a dialog's life).
    TBaseLogBuilder* GetLogBuilder() const { return FLogBuilder; }
    void SetLogBuilder(TBaseLogBuilder* value) { FLogBuilder = value; }
    TTerminateBtnOperation GetTerminateBtnOperation() const { return FTerminateBtnOperation; }
    void SetTerminateBtnOperation(TTerminateBtnOperation value) { FTerminateBtnOperation = value; }
    const String& GetAdditionalData() const { return FAdditionalData; }
    void SetAdditionalData(const String& value) { FAdditionalData = value; }
    NativeUInt GetCreatorModule() const { return FCreatorModule; }
    void SetCreatorModule(NativeUInt value) { FCreatorModule = value; }
    // Both assert that a call stack exists.
    bool GetInitializationException();
    bool GetSynchronizeException();

    // --- interface state (Linux has none: 0 and empty)
    NativeUInt GetActiveForm();
    NativeUInt GetActiveControl();
    String GetActiveFormClass();
    String GetActiveFormText();

    // Called when the object is deleted; the manager gives every object it
    // creates its own.
    void SetDeleteNotify(TInfoDeleteNotify notify) { FDeleteNotify = std::move(notify); }
    bool HasDeleteNotify() const { return static_cast<bool>(FDeleteNotify); }

    const TGUID& GetDebugIdentGUID() const { return FDebugIdentGUID; }

protected:
    void BeforeDestruction() override;
    void DetectExceptionKind();
    void RunDeleteNotifications();
    void CopyStackToStorage();
    void BuildCallStackNow();
    void BuildCallStackFromStorage();
    void FreeStackStorage();
    void SaveStackDump();

    TGUID FDebugIdentGUID{};
    std::unique_ptr<TPallixModuleOptions, void (*)(TPallixModuleOptions*)> FOptions{nullptr, nullptr};
    std::unique_ptr<TExceptionReader> FReader;
    String FAdditionalData;
    TPallixBaseStackList* FCallStack = nullptr;
    String FBugIDSource;
    Cardinal FBugID = 0;
    TDateTime FTime = 0;
    Integer FExceptionNumber = -1;
    Integer FUExceptionNumber = 0;
    Word FCustomID = 0;
    TPallixModulesList* FModules = nullptr;
    TPallixProcessesList* FProcesses = nullptr;
    TPallixExceptionInfo* FInnerException = nullptr;
    TPallixExceptionInfo* FParentException = nullptr;
    NativeUInt FExceptionObject = 0;
    String FURL;
    TBaseLogBuilder* FLogBuilder = nullptr;
    Integer FContextNumber = 0;
    Integer FEID = 0;
    std::unique_ptr<Byte[]> FStackDump;
    TTerminateBtnOperation FTerminateBtnOperation = tbNone;
    bool FEarlyCapture = false;
    bool FProcessesRefreshed = false;
    bool FModulesRefreshed = false;
    bool FObjectAssociated = false;
    bool FCaptureStackDump = false;
    bool FHandled = false;
    bool FSafeCall = false;
    bool FProcessed = false;
    bool FSynch = false;
    bool FInitExc = false;
    bool FFailed = false;
    bool FNested = false;
    bool FBugIDBuild = false;
    bool FNative = false;
    bool FDetectedType = false;
    bool FAllowDestructor = false;
    TExceptionData FInfo;
    NativeUInt FCreatorModule = 0;
    TInfoDeleteNotify FDeleteNotify;
    TInfoDeleteNotify FDeleteNotify2;
    NativeUInt FOriginalAddr = 0;
    // The stack copy of deferred capture: a reserved region with an
    // inaccessible page on each side of its writable part, the copy ending
    // where the writable part ends (regions are reused, so the copy may be
    // shorter than the part; the two pages below it are cleared).
    void* FStackStorage = nullptr;
    NativeUInt FStackStorageSize = 0;
    NativeUInt FStackStorageCapacity = 0;
    Byte* FStackStorageCopy = nullptr;
    NativeUInt FStackStorageCopySize = 0;
    NativeUInt FStackStorageBase = 0;
    NativeUInt FStackStorageTop = 0;
    NativeUInt FStackStorageEBP = 0;
    NativeUInt FStackStorageESP = 0;
    NativeUInt FStackStorageEIP = 0;
    TPallixThreadData* FStackThreadData = nullptr;
    bool FCapturedThreadCaller = false;
    bool FCapturedSynchCaller = false;
    bool FHasExceptObjRef = false;
    bool FFreeOnClear = false;
    bool FThreadException = false;
    bool FPXEnabledInThread = false;
};

// The default texts of an exception without class or message.
extern const Char* const UnknownExceptionTypeText; // "Unknown exception type"
extern const Char* const UnknownErrorMessageText;  // "Unknown error message"
extern const Char* const ExceptionInfoFreeErrorText;

// The message as reports show it: a full stop appended unless it already
// ends in '.', '!' or '?' (a last character above U+00FF counts as not);
// an empty message stays empty.
String EndMessageSentence(const String& message);
