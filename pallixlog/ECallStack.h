// The call-stack list: an ordered list of code locations of one or more
// threads, newest frame first, each resolved to unit, class, procedure and
// line. Also here: the registry of the 32 numbered stack tracers, the
// filters that cut the logger's own frames off a captured stack, and the
// splitting of qualified procedure names into class and method.
//
// Building a stack (running the tracers, merging and validating their
// frames, capturing another thread) lives in ECallStackBuild.cpp and, for
// the raw v7 tracer's list, ECallStackV7.cpp; rendering a list is
// EStackFormatters'.
#pragma once

#include "pallixlog/EBlockType.h"
#include "pallixlog/EClasses.h"
#include "pallixlog/EStackTracing.h"
#include "rtl/Lists.h"
#include "rtl/RtlTypes.h"
#include "windows/ThreadLayer.h"
#include "windows/WaitChains.h"

#include <functional>
#include <memory>
#include <vector>

enum TPallixLeakType : Byte { ltNone, ltMemoryLeak, ltResourceLeak };
enum TCleanDirection { cdUp, cdDown };

// One call-stack item.
struct TPallixDebugInfo {
    TPXLocationInfo Location;
    NativeUInt StackAddr = 0;  // 0 for an address-only item
    NativeUInt ReturnAddr = 0;
    Cardinal Methods = 0;      // bit n: tracer n found the frame
    Cardinal ThreadID = 0;     // 0: the calling thread
    String ThreadClass;
    String ThreadName;
    bool RunningThread = false;
    bool ErrorLine = false;
    TPallixLeakType LeakType = ltNone;
    void* LeakBlock = nullptr;
    TBlockType LeakMemoryType = btData;
    String LeakDescription;
    UInt64 LeakSize = 0;
    UInt64 LeakCount = 0;
    String CustomMsg;
};
using PPallixDebugInfo = TPallixDebugInfo*;

// The Methods of an address-only item: every tracer 1 to 30.
constexpr Cardinal AddressOnlyMethods = 0x7FFFFFFE;
// Building limits: bytes scanned above the start frame, items kept.
constexpr NativeUInt StackScanLimit = 512000;
constexpr Integer StackItemsLimit = 2048;
constexpr Integer TracerSlotsCount = 32;

class TPallixBaseStackList;

// A stack-list class reference: its name and plain constructor.
struct TPallixStackListClassRec {
    const Char* Name;
    TPallixBaseStackList* (*Create)();
};
using TPallixStackListClass = const TPallixStackListClassRec*;

// --- the tracer registry -----------------------------------------------------------

// Slot names; "" outside 0..31 or before the unit starts.
String GetTracerName(Integer tracerNo);
// The list class of a slot, nil when none; out of range is a range error.
TPallixStackListClass GetTracerClass(Integer tracerNo);
void SetTracerClass(Integer tracerNo, TPallixStackListClass cls);
// Fills the names (each empty slot gets "#n", then the named ones) and the
// classes; ClearTracerRegistry empties both.
void FillTracerRegistry();
void ClearTracerRegistry();

Cardinal GetDefaultTracerMask();
void SetDefaultTracerMask(Cardinal mask);
// The lowest tracer 1..31 in the default mask, 0 when none.
Integer GetDefaultTracerNo();
TPallixStackListClass GetDefaultStackListClass();
void SetDefaultStackListClass(TPallixStackListClass cls);

// The process-wide switch that stops new wait-chain sessions (set once the
// final leak check begins).
void SetWaitChainSessionsDisabled(bool value);
bool GetWaitChainSessionsDisabled();

// A list's formatter, bound to it: one of the class of like when given.
// Without a factory installed the stack formatters' own is used.
using TStackFormatterFactory = TBaseFormatter* (*)(TPallixBaseStackList* list, const TBaseFormatter* like);
void SetStackFormatterFactory(TStackFormatterFactory factory);
TStackFormatterFactory GetStackFormatterFactory();

// Supplies the thread information of an external thread.
using TGetExternalThreadInfo = std::function<bool(Cardinal threadId, String& threadClass, String& threadName)>;

class TPallixThreadData;

// --- the list ----------------------------------------------------------------------------

class TPallixBaseStackList : public TInterfacedPersistent {
public:
    // The plain form: an empty list.
    TPallixBaseStackList();
    // The full form; the stack itself is built by AfterConstruction.
    // allowedMethods 0x80000000 or 1: the default tracer mask; stackFrame 0:
    // the frame of the code that called the constructor.
    TPallixBaseStackList(NativeUInt firstAddr, NativeUInt stackFrame, NativeUInt topOfStack, Integer startLevel,
                         Integer levelsNumber, TPallixDebugDetails debugDetails, Cardinal threadId,
                         bool runningThread, bool getDebugInfo, bool showBeginCalls, Cardinal allowedMethods,
                         NativeInt stackOffset, void* context);
    ~TPallixBaseStackList() override;
    String ClassName() const override { return u"TPallixBaseStackList"; }
    // The class of this object (ExtractThread makes one of the same).
    virtual TPallixStackListClass GetClass() const;

    // For a thread captured from outside: the full form with the thread's
    // data copied from threadInfo when given.
    template <class T = TPallixBaseStackList>
    static T* _CreateInternal(NativeUInt firstAddr, NativeUInt stackFrame, NativeUInt topOfStack, Cardinal threadId,
                              TPallixThreadData* threadInfo, Cardinal allowedMethods,
                              TPallixDebugDetails debugDetails, NativeInt stackOffset, void* context)
    {
        T* list = new T(firstAddr, stackFrame, topOfStack, -1, -1, debugDetails, threadId, true, true, false,
                        allowedMethods, stackOffset, context);
        list->TakeThreadInfo(threadInfo);
        list->AfterConstruction();
        return list;
    }

    // Builds the stack once when it is still empty (see the constructors).
    void AfterConstruction() override;

    // Registry: a new list for tracer n (nil when the slot has neither a
    // class nor a routine); n outside 0..31 is a range error. Owned by the
    // caller (Free).
    static TPallixBaseStackList* CreateStackListForTracer(Integer tracerNo);

    // --- building (ECallStackBuild.cpp)
    using TItems = std::vector<std::unique_ptr<TPallixDebugInfo>>;
    // Fills the list from the stack between stackFrame and topOfStack:
    // runs every tracer of methods (0x80000000 or 1: the list's own) on a
    // list of its own, merges their frames by stack address, resolves
    // them, removes the repeated error location, calls from a procedure's
    // first line and the frames older than the thread's start, and trims
    // by detail, level (-1: none) and count. stackOffset is added to the
    // stack addresses read (a copied stack) and taken off the stored ones;
    // context is a TTraceContext or nil.
    virtual void Build(NativeUInt firstAddr, NativeUInt stackFrame, NativeUInt topOfStack, Integer startLevel,
                       Integer levelsNumber, TPallixDebugDetails debugDetails, Cardinal threadId,
                       bool runningThread, bool getDebugInfo, bool showBeginCalls, Cardinal methods,
                       NativeInt stackOffset, void* context);
    // Adds one frame found at stackAddr (0: an address-only item) to items;
    // a firstAddr met again empties items first, an exact repeat of the
    // last item is dropped.
    virtual void AddFrame(TItems& items, NativeUInt firstAddr, TPallixDebugDetails debugDetails, bool getDebugInfo,
                          bool runningThread, Cardinal threadId, bool exactAddress, NativeUInt address,
                          NativeUInt stackAddr);
    // Runs the list's own tracer and adds its frames (abstract here).
    virtual void TraceFrames(NativeUInt firstAddr, NativeUInt stackFrame, void* context, NativeInt stackOffset,
                             bool getDebugInfo, bool runningThread, Cardinal threadId,
                             TPallixDebugDetails debugDetails, NativeUInt topOfStack);
    // Another thread of this process: its registers and raw stack are
    // copied while it is parked in a signal handler, it is let go, and the
    // stack is built on the copy. False (and an empty list) when it cannot
    // be captured; handle may be nil when threadId is given. With a given
    // context (a TTraceContext) the thread is not interrupted and context
    // names a stack that is readable as it stands.
    // registers, when given, receives the general registers the thread had
    // when it was stopped (zero when it was not stopped or not captured).
    bool BuildForThread(HTHREAD handle, Cardinal threadId, NativeUInt firstAddr, TPallixDebugDetails debugDetails,
                        bool getDebugInfo, bool showBeginCalls, Cardinal methods, void* context = nullptr,
                        TThreadRegisters* registers = nullptr);
    bool BuildForThreadByID(Cardinal threadId, NativeUInt firstAddr, TPallixDebugDetails debugDetails,
                            bool getDebugInfo, bool showBeginCalls, Cardinal methods);
    // Build's passes over frames already in the list, also for callers
    // that assemble a list from frames of their own: merging a tracer's
    // list in from index k; the fill-in, repeated error location,
    // first-line calls and thread-start cut; and the trimming.
    void MergeTracerList(TPallixBaseStackList& source, Integer k);
    void CompleteFrames(NativeUInt firstAddr, Cardinal threadId, bool showBeginCalls);
    // A frame at this stack address is a caller of the place the walk's
    // registers were taken at (see FRaiseStackPoint).
    bool IsCallerOfTheRaise(NativeUInt stackAddr) const
    {
        return FRaiseStackPoint != 0 && stackAddr >= FRaiseStackPoint;
    }
    void TrimFrames(NativeUInt firstAddr, Integer startLevel, Integer levelsNumber,
                    TPallixDebugDetails debugDetails);
    // A list of class cls built from stackFrame (the full form, without
    // the cut at the constructor's caller). Owned by the caller.
    static TPallixBaseStackList* CreateBuilt(TPallixStackListClass cls, NativeUInt firstAddr, NativeUInt stackFrame,
                                             TPallixDebugDetails debugDetails, Cardinal threadId,
                                             bool runningThread, Cardinal methods);

    // --- items
    Integer GetCount() const;
    Integer Count() const { return GetCount(); }
    TPallixDebugInfo GetItemFunc(Integer index) const;
    PPallixDebugInfo GetItem(Integer index, PPallixDebugInfo unused = nullptr);
    PPallixDebugInfo GetSingleItem(Integer index);
    void SetItem(Integer index, const TPallixDebugInfo& value);
    Integer Add(const TPallixDebugInfo& source);
    // With own the record itself is taken over (it must come from new).
    Integer Add(PPallixDebugInfo source, bool own);
    Integer AddFrom(const TPallixDebugInfo& source) { return Add(source); }
    Integer AddFrom(PPallixDebugInfo source, bool own) { return Add(source, own); }
    void Insert(Integer index, const TPallixDebugInfo& source);
    void Insert(Integer index, PPallixDebugInfo source);
    void Delete(Integer index);
    void Clear();
    void AddCallStack(const TPallixBaseStackList* source, bool callingThread);
    // A new list of this class with the first run of frames of the thread
    // (0: the calling thread); nil when none. Owned by the caller.
    TPallixBaseStackList* ExtractThread(Cardinal threadId) const;

    void Assign(const TPersistent* source) override;
    void AssignTo(TPersistent* dest) const override;
    TBaseFormatter* GetFormatter();
    void SetFormatter(const TBaseFormatter* value);
    String GetItemText(Integer index);
    String ToString();
    virtual void Changed();

    // --- filters (each on the frames of one thread)
    NativeUInt FilterOutByCaller(NativeUInt caller, TCleanDirection direction, NativeUInt stackPoint,
                                 bool keepEntry);
    void FilterOutByStack(NativeUInt stack);
    NativeUInt FilterOutByName(const String& unitName, const String& className, const String& procName,
                               TCleanDirection direction, NativeUInt stackPoint, bool keepEntry);
    NativeUInt FilterOutByName(const String& name, TCleanDirection direction, NativeUInt stackPoint,
                               bool keepEntry);
    void RemoveWrapperFrames();

    // --- names and frames
    // The start of the call ALevel frames up from the function that called
    // Caller (0: that function's own call of Caller); nil off the stack.
    static NativeUInt Caller(Integer level);
    // The calling function's stack pointer, frame, return address, and the
    // thread's stack top.
    static NativeUInt GetCurrentStackPointer();
    static NativeUInt GetCurrentStackFrame();
    static NativeUInt GetCurrentInstruction();
    static NativeUInt GetCurrentTopOfStack();
    static String ComposeName(const String& className, const String& methodName);
    static String ParseClassName(const String& unitName, const String& name, String& className);
    static String ExtractClassName(const String& name, const String& unitName);
    static String ExtractMethodName(const String& name, const String& unitName);

    String GetThreadWaitChainText(HWCT session, Cardinal threadId, bool outOfProcess, bool& isDeadlock);
    void EnsureWaitChainSession();
    bool HasEncryptedNames() const;

    // --- state
    bool GetModified() const { return FModified; }
    TPallixDebugDetails GetDebugDetails() const { return FDebugDetails; }
    void SetDebugDetails(TPallixDebugDetails value) { FDebugDetails = value; }
    Integer GetTracerNo() const { return FTracerNo; }
    Cardinal GetAllowedMethods() const { return FAllowedMethods; }
    Cardinal GetThreadID() const { return FThreadID; }
    const String& GetThreadClass() const { return FThreadClass; }
    const String& GetThreadName() const { return FThreadName; }
    NativeUInt GetThreadCallerAddress() const { return FThreadCallerAddress; }
    Cardinal GetThreadParent() const { return FThreadParent; }
    bool GetThreadExternal() const { return FThreadExternal; }
    bool GetCaptureWCTInfo() const { return FCaptureWCTInfo; }
    void SetCaptureWCTInfo(bool value) { FCaptureWCTInfo = value; }
    NativeUInt GetCallerAddr() const { return FCaller; }
    // The stack frame the list was built from (0 when none was found).
    NativeUInt GetStackFrame() const { return FStackFrame; }
    void SetStackFrame(NativeUInt value) { FStackFrame = value; }
    Cardinal GetExceptionThreadID() const { return FExceptionThreadID; }
    void SetExceptionThreadID(Cardinal value) { FExceptionThreadID = value; }
    HWCT GetWCH() const { return FWCH; }
    HWCT GetWCHExternal() const { return FWCHExternal; }
    void SetWCHExternal(HWCT value) { FWCHExternal = value; }
    const TGetExternalThreadInfo& GetGetExternalTI() const { return FGetExternalTI; }
    void SetGetExternalTI(TGetExternalThreadInfo value) { FGetExternalTI = std::move(value); }

protected:
    void BeforeDestruction() override;
    void TakeThreadInfo(TPallixThreadData* threadInfo);
    std::vector<std::unique_ptr<TPallixDebugInfo>>& List();
    const std::vector<std::unique_ptr<TPallixDebugInfo>>& List() const;
    // The thread the name filters consider, and the one the stack filters do.
    Cardinal NameFilterThread() const;
    Cardinal StackFilterThread() const;
    bool OfThread(const TPallixDebugInfo& item, Cardinal threadId) const;
    void DeleteRange(Integer from, Integer to);
    void CloseOwnWaitChainSession();

    TBaseFormatter* FFormatter = nullptr;
    NativeUInt FCaller = 0;
    NativeUInt FFirstAddr = 0;
    NativeUInt FStackFrame = 0;
    NativeUInt FTopOfStack = 0;
    Integer FStartLevel = 0;
    Integer FLevelsNumber = 0;
    TPallixDebugDetails FDebugDetails;
    Cardinal FThreadID = 0;
    String FThreadClass;
    String FThreadName;
    NativeUInt FThreadCallerAddress = 0;
    Cardinal FThreadParent = 0;
    bool FThreadExternal = false;
    HWCT FWCH = 0;
    NativeInt FStackOffset = 0;
    void* FContext = nullptr;
    // While a walk that starts at a thread's registers builds: the stack
    // point they hold (on the original stack). Every frame at or above it is
    // a caller of the place the registers were taken at, never a frame of
    // the error handling below it; 0 for other walks.
    NativeUInt FRaiseStackPoint = 0;
    bool FRunningThread = false;
    bool FGetDebugInfo = false;
    bool FShowBeginCalls = false;
    bool FModified = false;
    bool FCaptureWCTInfo = false;
    std::unique_ptr<std::vector<std::unique_ptr<TPallixDebugInfo>>> FList;
    Cardinal FExceptionThreadID = 0;
    Integer FTracerNo = 0;
    Cardinal FAllowedMethods = 0;
    HWCT FWCHExternal = 0;
    TGetExternalThreadInfo FGetExternalTI;
};

// The list of the "PallixLog RAW v6" tracer (slot 3).
class TPallixStackListV6 : public TPallixBaseStackList {
public:
    template <class... A>
    explicit TPallixStackListV6(A&&... args) : TPallixBaseStackList(std::forward<A>(args)...)
    {
        FTracerNo = 3;
    }
    String ClassName() const override { return u"TPallixStackListV6"; }
    TPallixStackListClass GetClass() const override;
    void TraceFrames(NativeUInt firstAddr, NativeUInt stackFrame, void* context, NativeInt stackOffset,
                     bool getDebugInfo, bool runningThread, Cardinal threadId, TPallixDebugDetails debugDetails,
                     NativeUInt topOfStack) override;
};

// One candidate frame of the raw v7 tracer.
struct TStackItem {
    NativeUInt Address = 0; // the candidate return address
    NativeUInt Stack = 0;   // where it was found, less the trace offset
    NativeUInt Target = 0;  // target of the CALL before Address; 0 when unknown
    TPXLocationInfo Location;       // of the CALL (the call site)
    TPXLocationInfo TargetLocation; // of Target; empty without one
    bool Protect = false;
    bool Deleted = false;
};

// The candidates of one trace; Count items of Trace are in use.
struct TTraceV7 {
    std::vector<TStackItem> Trace;
    Integer Count = 0;
    NativeUInt Offset = 0;
};

// The candidate visitor of the raw v7 tracer (data: a TTraceV7).
bool CollectStackItemV7(NativeUInt stackAddress, NativeUInt address, void* data, bool isFrameEntry);

// What the v7 validation needs to know besides the candidates.
struct TTraceV7Facts {
    NativeUInt FirstAddr = 0;       // the faulting address, 0 for none
    NativeUInt StartThunk = 0;      // call site of the thread-start thunk, 0 when unknown
    NativeUInt MMEntryFrame = 0;    // the memory filter's entry frame of the thread, 0 for none
    TPallixDebugDetails DebugDetails{ddUnit, ddProcedure, ddSourceCode};
};
// Decides which candidates are frames: the thread-start cut, cycle
// folding, the protection rules and (unless the details ask for ddNone or
// ddModule) neighbour duplicates and the call-chain validation. Marks the
// rest Deleted and trims Trace to Count.
void ValidateTraceV7(TTraceV7& trace, const TTraceV7Facts& facts);

// The list of the "PallixLog RAW v7" tracer (slot 5): a raw scan whose
// candidates are validated as call chains before they become frames.
class TPallixStackListV7 : public TPallixBaseStackList {
public:
    template <class... A>
    explicit TPallixStackListV7(A&&... args) : TPallixBaseStackList(std::forward<A>(args)...)
    {
        FTracerNo = 5;
    }
    String ClassName() const override { return u"TPallixStackListV7"; }
    TPallixStackListClass GetClass() const override;
    void TraceFrames(NativeUInt firstAddr, NativeUInt stackFrame, void* context, NativeInt stackOffset,
                     bool getDebugInfo, bool runningThread, Cardinal threadId, TPallixDebugDetails debugDetails,
                     NativeUInt topOfStack) override;

    // The stack of a thread of another process, from a copy of its raw
    // stack in this process: stackFrame and topOfStack are the target's own
    // addresses, stackOffset = copy - original (as BuildForThread has it for
    // a thread of this process), and the stored stack addresses are the
    // target's again. context (a TTraceContext over the copy, or nil) is
    // handed to the tracer. The list traces with tracer 16, not as a
    // running thread, with debug information and no level limit; modules
    // (the target's modules list, not owned) stays with the list, which
    // takes over the wait-chain session wctSession (closed with the list;
    // a failed creation leaves it to the caller). Owned by the caller
    // (FreeStackList).
    static TPallixStackListV7* _CreateForProcess(NativeUInt stackFrame, NativeUInt topOfStack, Cardinal threadId,
                                                 Cardinal allowedMethods, NativeInt stackOffset, void* context,
                                                 class TPallixModulesList* modules, HWCT wctSession);
    class TPallixModulesList* GetModules() const { return FModules; }

protected:
    class TPallixModulesList* FModules = nullptr;
};

// The list of any tracer that has a low-level routine but no list class.
class TGenericStackList : public TPallixBaseStackList {
public:
    explicit TGenericStackList(Integer tracerNo = 0);
    String ClassName() const override { return u"TGenericStackList"; }
    TPallixStackListClass GetClass() const override;
    void TraceFrames(NativeUInt firstAddr, NativeUInt stackFrame, void* context, NativeInt stackOffset,
                     bool getDebugInfo, bool runningThread, Cardinal threadId, TPallixDebugDetails debugDetails,
                     NativeUInt topOfStack) override;
};

// Ends a list made by CreateStackListForTracer, ExtractThread or
// CreateChecked (the checked destruction, then its storage); nil is allowed.
void FreeStackList(TPallixBaseStackList*& list);

struct TStackListDeleter {
    void operator()(TPallixBaseStackList* list) const { FreeStackList(list); }
};
using TStackListPtr = std::unique_ptr<TPallixBaseStackList, TStackListDeleter>;

TPallixStackListClass StackListClassBase();
TPallixStackListClass StackListClassV6();
TPallixStackListClass StackListClassV7();

// --- building helpers (ECallStackBuild.cpp) --------------------------------------------

// Copies count stack cells from the address from (a stack, whatever its
// frames' state) to the buffer to.
void CopyStackCells(NativeUInt from, NativeUInt count, NativeUInt* to);

// The calling thread's stack from the caller of this routine on, in a new
// list of the default class (debug information on, no level limit).
// Owned by the caller (FreeStackList).
TPallixBaseStackList* GetCurrentCallStack(NativeUInt firstAddr = 0);

// The procedure whose frame starts every thread's stack, as {module file
// name (empty: any module), procedure}; the frames older than it are cut
// off a built stack. The default is the logger's own thread-start wrapper.
void SetThreadStartThunkName(const String& moduleName, const String& procedureName);
void GetThreadStartThunkName(String& moduleName, String& procedureName);
// Looks for that procedure on the calling thread's stack and keeps the
// call site of its oldest frame (0 when not there); the v7 list cuts raw
// scans there.
NativeUInt FindThreadStartThunk();
NativeUInt GetThreadStartThunk();
void SetThreadStartThunk(NativeUInt address);

// The thread-routine identification: while a thread's frames are
// completed, they are shown to the callback, oldest first, each with the
// call sites of the frames it called, until it tells one. The callback
// tells a frame at the run time's call of a BeginThread routine and, when
// the routine is a thread object's start (its Execute is called a frame or
// two in), the object: the thread's class name then goes to the frames of
// that thread.
//
// How many call sites of the frames a frame called the callback sees: the
// run time's thread object adds a frame of its own between its start
// routine and Execute, and a raw scan finds stale return addresses between.
constexpr Integer ThreadRoutineFrameCallers = 8;
struct TThreadRoutineFrame {
    // The call sites of the frames this frame called, nearest first; 0 when
    // there are fewer.
    NativeUInt Callers[ThreadRoutineFrameCallers];
    // What the routine was started for (its parameter), where the thread's
    // record knows it and the thread cannot end meanwhile; else nullptr. A
    // frame's locals cannot be read on this platform.
    void* FirstLocal;
};
// True when the walk passes the frame on to its caller (the frame is the run
// time's call of a thread routine); object, className and threadId are the
// answers, defaults the ids for a thread object, a BeginThread routine and
// any other frame.
using TThreadRoutineIdentification = bool (*)(NativeUInt codeAddress, const TThreadRoutineFrame& frame,
                                              TObject*& object, String& className, Cardinal& threadId,
                                              const Cardinal (&defaults)[3]);
void SetThreadRoutineIdentification(TThreadRoutineIdentification callback);
TThreadRoutineIdentification GetThreadRoutineIdentification();

// The capture of another thread: the real-time signal it is parked with,
// and the bounded wait for it to answer, measured by an injectable clock
// in milliseconds (nil: the steady clock).
using TThreadCaptureClock = std::function<UInt64()>;
void SetThreadCaptureClock(TThreadCaptureClock clock);
void SetThreadCaptureTimeout(UInt64 milliseconds);
int ThreadCaptureSignal();

// Holding other threads still while a dialog shows: each thread named is
// sent a real-time signal and, in its handler, waits until the hold is
// released. A thread never holds itself. A thread is held only where it
// cannot have taken something the holder needs: inside the program's own
// code (not in a library, where it may hold the allocator's or the
// loader's lock) and outside every hold-off region (rtl/HoldOff.h: while
// it owns a lock of the run-time, platform or logger layers, reads or
// writes under the logger's read/write lock, walks the loaded objects,
// works in the memory filter or the exception manager). A thread asked
// elsewhere goes on and is asked again after each millisecond of its own
// processor time until it is held or the hold ends; a thread blocked in a
// call is not asked (the signal would end the call early). The release
// lets every held thread go on; a hold that goes out of scope is released.
// One hold at a time in the process: a second waits for the first to end.
class TThreadsHold {
public:
    explicit TThreadsHold(const std::vector<Cardinal>& threadIds);
    ~TThreadsHold();
    TThreadsHold(const TThreadsHold&) = delete;
    TThreadsHold& operator=(const TThreadsHold&) = delete;

    // Whether the thread is held still now (it stays so until Release).
    bool IsHeld(Cardinal threadId) const;
    // The threads asked that are held now.
    Integer HeldCount() const;
    void Release();

private:
    std::vector<Cardinal> FThreads;
    std::vector<void*> FTimers;
    bool FActive = false;
};
// Whether a hold in force holds the thread still now.
bool IsThreadHeld(Cardinal threadId);
int ThreadHoldSignal();

void ECallStackStart();
void ECallStackStop();
