// The call-stack list: an ordered list of code locations of one or more
// threads, newest frame first, each resolved to unit, class, procedure and
// line. Also here: the registry of the 32 numbered stack tracers, the
// filters that cut the logger's own frames off a captured stack, and the
// splitting of qualified procedure names into class and method.
//
// Building a stack (running the tracers and merging their frames) is the
// job of the list classes' TraceFrames and of Build, which a later layer
// provides; this module stores, copies, filters and names the frames.
#pragma once

#include "pallixlog/EClasses.h"
#include "rtl/Lists.h"
#include "rtl/RtlTypes.h"
#include "windows/WaitChains.h"

#include <functional>
#include <memory>
#include <vector>

enum TPallixLeakType : Byte { ltNone, ltMemoryLeak, ltResourceLeak };
enum TBlockType : Byte { btData, btObject, btString, btDynArray };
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

// A list's formatter is made by the formatters' layer; until it installs
// its factory a list has none and renders as empty text.
using TStackFormatterFactory = TBaseFormatter* (*)(TPallixBaseStackList* list);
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

    // Building belongs to the stack-building layer; here these raise.
    virtual void Build(NativeUInt firstAddr, NativeUInt stackFrame, NativeUInt topOfStack, Integer startLevel,
                       Integer levelsNumber, Cardinal threadId, bool runningThread, bool getDebugInfo,
                       bool showBeginCalls, NativeInt stackOffset, void* context);
    virtual void TraceFrames();
    virtual void AddFrame(const TPallixDebugInfo& item, bool getDebugInfo);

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
    void TraceFrames() override;
};

// The list of the "PallixLog RAW v7" tracer (slot 5); its frame validation
// is added by the layer that builds its stacks.
class TPallixStackListV7 : public TPallixBaseStackList {
public:
    template <class... A>
    explicit TPallixStackListV7(A&&... args) : TPallixBaseStackList(std::forward<A>(args)...)
    {
        FTracerNo = 5;
    }
    String ClassName() const override { return u"TPallixStackListV7"; }
    TPallixStackListClass GetClass() const override;

protected:
    class TPallixModulesList* FModules = nullptr;
};

// The list of any tracer that has a low-level routine but no list class.
class TGenericStackList : public TPallixBaseStackList {
public:
    explicit TGenericStackList(Integer tracerNo = 0);
    String ClassName() const override { return u"TGenericStackList"; }
    TPallixStackListClass GetClass() const override;
    void TraceFrames() override;
};

// Ends a list made by CreateStackListForTracer, ExtractThread or
// CreateChecked (the checked destruction, then its storage); nil is allowed.
void FreeStackList(TPallixBaseStackList*& list);

TPallixStackListClass StackListClassBase();
TPallixStackListClass StackListClassV6();
TPallixStackListClass StackListClassV7();

void ECallStackStart();
void ECallStackStop();
