// The call-stack list and the tracer registry. See ECallStack.h.
//
// Items are separately allocated records owned by the list and copied by
// value; every filter works on the frames of one thread only, because a
// list may hold several threads' stacks one after the other.
#include "pallixlog/ECallStack.h"

#include "pallixlog/EBase.h"
#include "pallixlog/ECore.h"
#include "pallixlog/EDebugInfo.h"
#include "pallixlog/EDisAsm.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EStackFormatters.h"
#include "pallixlog/EStackTracing.h"
#include "pallixlog/EThreadsManager.h"
#include "pallixlog/EWaitChains.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/HoldOff.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

namespace {

[[noreturn]] void CallStackAssertion(int line)
{
    throw EAssertionFailed(Format(u"Assertion failure (ECallStack, line %d)", {line}));
}

// --- the registry -------------------------------------------------------------------

struct TTracerSlot {
    String Name;
    TPallixStackListClass Class = nullptr;
};

THoldOffMutex g_registryLock;
std::array<TTracerSlot, TracerSlotsCount> g_tracers;
std::atomic<Cardinal> g_defaultMask{0x20};
std::atomic<TPallixStackListClass> g_defaultClass{nullptr};
std::atomic<bool> g_waitChainsDisabled{false};
std::atomic<TStackFormatterFactory> g_formatterFactory{nullptr};
TMemLeaksCheckHook g_ECallStackPrevBeginCheck = nullptr;
TMemLeaksCheckHook g_ECallStackPrevEndCheck = nullptr;
TCreationContextHook g_prevCreationContext = nullptr;
int g_starts = 0;

void CheckTracerNo(Integer tracerNo)
{
    if (tracerNo < 0 || tracerNo >= TracerSlotsCount) throw ERangeError(u"Range check error");
}

TPallixBaseStackList* NewBaseList() { return CreateChecked<TPallixBaseStackList>(); }
TPallixBaseStackList* NewV6List() { return CreateChecked<TPallixStackListV6>(); }
TPallixBaseStackList* NewV7List() { return CreateChecked<TPallixStackListV7>(); }
TPallixBaseStackList* NewGenericList() { return CreateChecked<TGenericStackList>(); }

const TPallixStackListClassRec kBaseClass{u"TPallixBaseStackList", NewBaseList};
const TPallixStackListClassRec kV6Class{u"TPallixStackListV6", NewV6List};
const TPallixStackListClassRec kV7Class{u"TPallixStackListV7", NewV7List};
const TPallixStackListClassRec kGenericClass{u"TGenericStackList", NewGenericList};

// The logger's own thread and request wrappers: frames of no interest in a
// report.
constexpr std::pair<const Char*, const Char*> kWrapperFrames[] = {
    {u"EAppMultiThreaded", u"ThreadExecuteSafeWrapper"},
    {u"EAppMultiThreaded", u"ThreadProcHandler"},
    {u"EExceptionManager", u"DefaultThreadHandleException"},
    {u"EThreadsManager", u"ThreadWrapperCT"},
    {u"EThreadsManager", u"ThreadWrapperBT"},
    {u"EThreadsManager", u"NakedBeginThreadWrapper"},
    {u"EAppISAPI", u"ApplicationHttpExtensionHandler"},
    {u"EAppISAPI", u"ApplicationHttpExtensionHook"},
};

void CallStackBeginCheck()
{
    if (g_ECallStackPrevBeginCheck) g_ECallStackPrevBeginCheck();
    FillTracerRegistry();
    SetWaitChainSessionsDisabled(true);
}

void CallStackEndCheck()
{
    if (g_ECallStackPrevEndCheck) g_ECallStackPrevEndCheck();
    ClearTracerRegistry();
}

// The creation context of a TThreadEx: the code that constructed it
// (hook -> TakeCreationContext -> constructor -> its caller).
// Its own frame counts as one of the levels, so it must not become a jump.
__attribute__((noinline)) void* CreationContext()
{
    auto caller = reinterpret_cast<void*>(TPallixBaseStackList::Caller(3));
    asm volatile("" ::: "memory");
    return caller;
}

bool StartsWithText(const String& text, const String& prefix)
{
    return text.size() >= prefix.size() && SameText(StringView(text).substr(0, prefix.size()), prefix);
}

String ReplaceAll(const String& s, StringView from, StringView to)
{
    return StringReplace(s, from, to, rfReplaceAll);
}

void FreeFormatter(TBaseFormatter*& formatter)
{
    if (!formatter) return;
    TBaseFormatter* f = formatter;
    formatter = nullptr;
    f->Destroy();
    delete f;
}

bool IsDllMain(const String& unitName) { return unitName == u"DllMain" || unitName == u"dllmain"; }

} // namespace

// --- registry ------------------------------------------------------------------------------

String GetTracerName(Integer tracerNo)
{
    if (tracerNo < 0 || tracerNo >= TracerSlotsCount) return {};
    std::lock_guard<THoldOffMutex> lock(g_registryLock);
    return g_tracers[static_cast<std::size_t>(tracerNo)].Name;
}

TPallixStackListClass GetTracerClass(Integer tracerNo)
{
    CheckTracerNo(tracerNo);
    std::lock_guard<THoldOffMutex> lock(g_registryLock);
    return g_tracers[static_cast<std::size_t>(tracerNo)].Class;
}

void SetTracerClass(Integer tracerNo, TPallixStackListClass cls)
{
    CheckTracerNo(tracerNo);
    std::lock_guard<THoldOffMutex> lock(g_registryLock);
    g_tracers[static_cast<std::size_t>(tracerNo)].Class = cls;
}

void FillTracerRegistry()
{
    static constexpr std::pair<int, const Char*> kNames[] = {
        {1, u"Leaks Stack Frames"}, {2, u"Leaks RAW"},        {3, u"PallixLog RAW v6"},
        {5, u"PallixLog RAW v7"},   {6, u"PallixLog Stack Frames v7"}, {7, u"JCL RAW"},
        {8, u"JCL Stack Frames"},   {10, u"Windows DbgHelp.dll"},      {12, u"MadExcept RAW"},
    };
    std::lock_guard<THoldOffMutex> lock(g_registryLock);
    for (std::size_t i = 0; i < g_tracers.size(); ++i)
        if (g_tracers[i].Name.empty()) g_tracers[i].Name = u"#" + IntToStr(static_cast<Int64>(i));
    for (const auto& [slot, name] : kNames) g_tracers[static_cast<std::size_t>(slot)].Name = name;
    g_tracers[3].Class = &kV6Class;
    g_tracers[5].Class = &kV7Class;
}

void ClearTracerRegistry()
{
    std::lock_guard<THoldOffMutex> lock(g_registryLock);
    for (auto& slot : g_tracers) slot = TTracerSlot{};
}

Cardinal GetDefaultTracerMask() { return g_defaultMask.load(); }
void SetDefaultTracerMask(Cardinal mask) { g_defaultMask.store(mask); }

Integer GetDefaultTracerNo()
{
    Cardinal mask = g_defaultMask.load();
    for (Integer n = 1; n < TracerSlotsCount; ++n)
        if (mask & (Cardinal(1) << n)) return n;
    return 0;
}

TPallixStackListClass GetDefaultStackListClass()
{
    TPallixStackListClass cls = g_defaultClass.load();
    return cls ? cls : &kV7Class;
}
void SetDefaultStackListClass(TPallixStackListClass cls) { g_defaultClass.store(cls); }

void SetWaitChainSessionsDisabled(bool value) { g_waitChainsDisabled.store(value); }
bool GetWaitChainSessionsDisabled() { return g_waitChainsDisabled.load(); }

void SetStackFormatterFactory(TStackFormatterFactory factory) { g_formatterFactory.store(factory); }
TStackFormatterFactory GetStackFormatterFactory() { return g_formatterFactory.load(); }

void FreeStackList(TPallixBaseStackList*& list)
{
    if (!list) return;
    TPallixBaseStackList* l = list;
    list = nullptr;
    l->Destroy();
    delete l;
}

TPallixStackListClass StackListClassBase() { return &kBaseClass; }
TPallixStackListClass StackListClassV6() { return &kV6Class; }
TPallixStackListClass StackListClassV7() { return &kV7Class; }

// --- construction ---------------------------------------------------------------------------

TPallixBaseStackList::TPallixBaseStackList()
    : FDebugDetails{ddUnit, ddProcedure, ddSourceCode}, FModified(true), FCaptureWCTInfo(true),
      FList(std::make_unique<std::vector<std::unique_ptr<TPallixDebugInfo>>>()),
      FTracerNo(GetDefaultTracerNo()), FAllowedMethods(GetDefaultTracerMask())
{
}

__attribute__((noinline)) TPallixBaseStackList::TPallixBaseStackList(
    NativeUInt firstAddr, NativeUInt stackFrame, NativeUInt topOfStack, Integer startLevel, Integer levelsNumber,
    TPallixDebugDetails debugDetails, Cardinal threadId, bool runningThread, bool getDebugInfo, bool showBeginCalls,
    Cardinal allowedMethods, NativeInt stackOffset, void* context)
    : TPallixBaseStackList()
{
    FFirstAddr = firstAddr;
    // The caller's frame: the one this constructor's frame links to.
    FStackFrame = stackFrame != 0 ? stackFrame : *static_cast<NativeUInt*>(__builtin_frame_address(0));
    FTopOfStack = topOfStack;
    FStartLevel = startLevel;
    FLevelsNumber = levelsNumber;
    FDebugDetails = debugDetails;
    FThreadID = threadId;
    FRunningThread = runningThread;
    FGetDebugInfo = getDebugInfo;
    FShowBeginCalls = showBeginCalls;
    FAllowedMethods =
        (allowedMethods == 0x80000000u || allowedMethods == 1) ? GetDefaultTracerMask() : allowedMethods;
    FStackOffset = stackOffset;
    FContext = context;
    FCaller = Caller(1);
    if (threadId != 0)
        GetThreadOrigin(threadId, FThreadParent, FThreadClass, FThreadName, FThreadCallerAddress);
}

TPallixBaseStackList::~TPallixBaseStackList() = default;

TPallixStackListClass TPallixBaseStackList::GetClass() const { return &kBaseClass; }
TPallixStackListClass TPallixStackListV6::GetClass() const { return &kV6Class; }
TPallixStackListClass TPallixStackListV7::GetClass() const { return &kV7Class; }
TPallixStackListClass TGenericStackList::GetClass() const { return &kGenericClass; }

TGenericStackList::TGenericStackList(Integer tracerNo)
{
    if (tracerNo != 0) FTracerNo = tracerNo;
}

void TPallixBaseStackList::TakeThreadInfo(TPallixThreadData* threadInfo)
{
    if (!threadInfo) return;
    FThreadID = threadInfo->FTID;
    FThreadClass = threadInfo->FThreadClassName;
    FThreadName = threadInfo->FName;
    FThreadCallerAddress = threadInfo->FCallerAddress;
    FThreadParent = threadInfo->FParentID;
    FThreadExternal = true;
}

void TPallixBaseStackList::AfterConstruction()
{
    TInterfacedPersistent::AfterConstruction();
    if (GetCount() != 0) return;
    if (FStackFrame != 0) {
        Build(FFirstAddr, FStackFrame, FTopOfStack, FStartLevel, FLevelsNumber, FDebugDetails, FThreadID,
              FRunningThread, FGetDebugInfo, FShowBeginCalls, FAllowedMethods, FStackOffset, FContext);
        if (FCaller != 0) {
            FilterOutByCaller(FCaller, cdUp, 0, false);
            FCaller = 0;
        }
        return;
    }
    if (FFirstAddr == 0) return;
    AddFrame(List(), FFirstAddr, FDebugDetails, false, FRunningThread, FThreadID, true, FFirstAddr, 0);
    if (!FGetDebugInfo || GetCount() == 0) return;
    TPallixDebugInfo& first = *List()[0];
    TPallixDebugInfo filled;
    FillStackItem(FFirstAddr, first.ThreadID, first.RunningThread, filled, true);
    first.Location = filled.Location;
    if (first.ThreadID == FThreadID) {
        first.ThreadClass = FThreadClass;
        first.ThreadName = FThreadName;
    } else {
        Cardinal parent = 0;
        NativeUInt callerAddress = 0;
        GetThreadOrigin(first.ThreadID, parent, first.ThreadClass, first.ThreadName, callerAddress);
    }
    Changed();
}

void TPallixBaseStackList::BeforeDestruction()
{
    if (FList) FList->clear();
    FreeFormatter(FFormatter);
    CloseOwnWaitChainSession();
    TInterfacedPersistent::BeforeDestruction();
}

TPallixBaseStackList* TPallixBaseStackList::CreateStackListForTracer(Integer tracerNo)
{
    CheckTracerNo(tracerNo);
    TPallixBaseStackList* list = nullptr;
    if (TPallixStackListClass cls = GetTracerClass(tracerNo); cls && cls->Create)
        list = cls->Create();
    else if (GetStackTracer(tracerNo))
        list = CreateChecked<TGenericStackList>(tracerNo);
    if (!list) return nullptr;
    list->FTracerNo = tracerNo;
    list->FAllowedMethods = Cardinal(1) << tracerNo;
    return list;
}

// --- items -------------------------------------------------------------------------------------

std::vector<std::unique_ptr<TPallixDebugInfo>>& TPallixBaseStackList::List()
{
    if (!FList) CallStackAssertion(__LINE__);
    return *FList;
}

const std::vector<std::unique_ptr<TPallixDebugInfo>>& TPallixBaseStackList::List() const
{
    if (!FList) CallStackAssertion(__LINE__);
    return *FList;
}

Integer TPallixBaseStackList::GetCount() const { return static_cast<Integer>(List().size()); }

TPallixDebugInfo TPallixBaseStackList::GetItemFunc(Integer index) const
{
    return *List().at(static_cast<std::size_t>(index));
}

PPallixDebugInfo TPallixBaseStackList::GetItem(Integer index, PPallixDebugInfo)
{
    return List().at(static_cast<std::size_t>(index)).get();
}

PPallixDebugInfo TPallixBaseStackList::GetSingleItem(Integer index) { return GetItem(index); }

void TPallixBaseStackList::SetItem(Integer index, const TPallixDebugInfo& value)
{
    *List().at(static_cast<std::size_t>(index)) = value;
    Changed();
}

Integer TPallixBaseStackList::Add(const TPallixDebugInfo& source)
{
    List().push_back(std::make_unique<TPallixDebugInfo>(source));
    Changed();
    return GetCount() - 1;
}

Integer TPallixBaseStackList::Add(PPallixDebugInfo source, bool own)
{
    if (!source) CallStackAssertion(__LINE__);
    List().push_back(own ? std::unique_ptr<TPallixDebugInfo>(source) : std::make_unique<TPallixDebugInfo>(*source));
    Changed();
    return GetCount() - 1;
}

void TPallixBaseStackList::Insert(Integer index, const TPallixDebugInfo& source)
{
    auto& list = List();
    if (index < 0 || static_cast<std::size_t>(index) > list.size())
        throw EListError(Format(u"List index out of bounds (%d)", {index}));
    list.insert(list.begin() + index, std::make_unique<TPallixDebugInfo>(source));
    Changed();
}

void TPallixBaseStackList::Insert(Integer index, PPallixDebugInfo source)
{
    if (!source) CallStackAssertion(__LINE__);
    Insert(index, *source);
}

void TPallixBaseStackList::Delete(Integer index)
{
    auto& list = List();
    if (index < 0 || static_cast<std::size_t>(index) >= list.size())
        throw EListError(Format(u"List index out of bounds (%d)", {index}));
    list.erase(list.begin() + index);
    Changed();
}

void TPallixBaseStackList::Clear()
{
    List().clear();
    CloseOwnWaitChainSession();
    Changed();
}

void TPallixBaseStackList::AddCallStack(const TPallixBaseStackList* source, bool callingThread)
{
    if (!source) return;
    for (const auto& item : source->List()) {
        TPallixDebugInfo copy = *item;
        copy.RunningThread = !callingThread;
        copy.ErrorLine = false;
        List().push_back(std::make_unique<TPallixDebugInfo>(std::move(copy)));
    }
    Changed();
}

TPallixBaseStackList* TPallixBaseStackList::ExtractThread(Cardinal threadId) const
{
    Cardinal wanted = threadId == 0 ? GetCurrentThreadId() : threadId;
    const auto& list = List();
    std::size_t first = 0;
    while (first < list.size() && list[first]->ThreadID != wanted && list[first]->ThreadID != 0) ++first;
    if (first == list.size()) return nullptr;
    TPallixBaseStackList* result = GetClass()->Create();
    Cardinal runThread = list[first]->ThreadID;
    for (std::size_t i = first; i < list.size() && list[i]->ThreadID == runThread; ++i) result->Add(*list[i]);
    return result;
}

void TPallixBaseStackList::Assign(const TPersistent* source)
{
    if (auto* options = dynamic_cast<const TPallixModuleOptions*>(source)) {
        if (TBaseFormatter* formatter = GetFormatter()) formatter->Assign(options);
        Changed();
        return;
    }
    List().clear();
    if (auto* other = dynamic_cast<const TPallixBaseStackList*>(source)) {
        FDebugDetails = other->FDebugDetails;
        for (const auto& item : other->List()) List().push_back(std::make_unique<TPallixDebugInfo>(*item));
        FGetExternalTI = other->FGetExternalTI;
    } else {
        TInterfacedPersistent::Assign(source);
    }
    Changed();
}

void TPallixBaseStackList::AssignTo(TPersistent* dest) const
{
    if (auto* lines = dynamic_cast<TStrings*>(dest)) {
        auto* self = const_cast<TPallixBaseStackList*>(this);
        lines->Clear();
        if (TBaseFormatter* formatter = self->GetFormatter())
            if (TStrings* text = formatter->GetAsStrings()) lines->Assign(text);
        return;
    }
    TInterfacedPersistent::AssignTo(dest);
}

TBaseFormatter* TPallixBaseStackList::GetFormatter()
{
    if (!FFormatter) {
        TStackFormatterFactory factory = g_formatterFactory.load();
        FFormatter = factory ? factory(this, nullptr) : CreateStackFormatter(this, nullptr);
    }
    return FFormatter;
}

void TPallixBaseStackList::SetFormatter(const TBaseFormatter* value)
{
    if (!value) return;
    TBaseFormatter* current = GetFormatter();
    if (!current || current->ClassName() != value->ClassName()) {
        TStackFormatterFactory factory = g_formatterFactory.load();
        TBaseFormatter* made = factory ? factory(this, value) : CreateStackFormatter(this, value);
        if (made) {
            FreeFormatter(FFormatter);
            FFormatter = current = made;
        }
    }
    if (current) current->Assign(value);
}

String TPallixBaseStackList::GetItemText(Integer index)
{
    TBaseFormatter* formatter = GetFormatter();
    return formatter ? formatter->GetItemText(index) : String();
}

String TPallixBaseStackList::ToString()
{
    TBaseFormatter* formatter = GetFormatter();
    return formatter ? formatter->ToString() : String();
}

void TPallixBaseStackList::Changed()
{
    FModified = true;
    if (FFormatter) FFormatter->Changed();
}

// --- filters -----------------------------------------------------------------------------------

bool TPallixBaseStackList::OfThread(const TPallixDebugInfo& item, Cardinal threadId) const
{
    return item.ThreadID == 0 || item.ThreadID == threadId;
}

Cardinal TPallixBaseStackList::StackFilterThread() const
{
    const auto& list = List();
    if (!list.empty() && list[0]->ThreadID != 0) return list[0]->ThreadID;
    return GetCurrentThreadId();
}

Cardinal TPallixBaseStackList::NameFilterThread() const
{
    return FExceptionThreadID != 0 ? FExceptionThreadID : StackFilterThread();
}

void TPallixBaseStackList::DeleteRange(Integer from, Integer to)
{
    if (from > to) return;
    auto& list = List();
    list.erase(list.begin() + from, list.begin() + to + 1);
    Changed();
}

NativeUInt TPallixBaseStackList::FilterOutByCaller(NativeUInt caller, TCleanDirection direction,
                                                   NativeUInt stackPoint, bool keepEntry)
{
    auto& list = List();
    Cardinal thread = StackFilterThread();
    Integer count = GetCount();
    Integer found = -1;
    for (Integer i = 0; i < count && found < 0; ++i) {
        const TPallixDebugInfo& item = *list[static_cast<std::size_t>(i)];
        if (item.StackAddr != 0 && OfThread(item, thread) && item.Location.Address == caller) found = i;
    }
    if (found < 0) return stackPoint;
    NativeUInt result = std::max(stackPoint, list[static_cast<std::size_t>(found)]->StackAddr);
    if (direction == cdUp) {
        Integer from = keepEntry ? found - 1 : found;
        Integer lowest = list[0]->StackAddr == 0 ? 1 : 0;
        DeleteRange(lowest, from);
    } else {
        Integer last = found;
        while (last + 1 < count && OfThread(*list[static_cast<std::size_t>(last + 1)], thread)) ++last;
        DeleteRange(found, last);
    }
    return result;
}

void TPallixBaseStackList::FilterOutByStack(NativeUInt stack)
{
    if (stack == 0) return;
    auto& list = List();
    Cardinal thread = StackFilterThread();
    for (Integer i = GetCount() - 1; i >= 0; --i) {
        const TPallixDebugInfo& item = *list[static_cast<std::size_t>(i)];
        if (item.StackAddr == 0) return;
        if (OfThread(item, thread) && item.StackAddr <= stack) {
            Integer lowest = list[0]->StackAddr == 0 ? 1 : 0;
            DeleteRange(lowest, i);
            return;
        }
    }
}

NativeUInt TPallixBaseStackList::FilterOutByName(const String& unitName, const String& className,
                                                 const String& procName, TCleanDirection direction,
                                                 NativeUInt stackPoint, bool keepEntry)
{
    auto& list = List();
    Cardinal thread = NameFilterThread();
    Integer count = GetCount();
    auto isAnchor = [&](Integer i) {
        const TPallixDebugInfo& item = *list[static_cast<std::size_t>(i)];
        return item.StackAddr != 0 && OfThread(item, thread) && item.Location.ClassName == className &&
               item.Location.ProcedureName == procName && (unitName.empty() || item.Location.UnitName == unitName);
    };
    if (direction == cdDown) {
        Integer anchor = 0;
        while (anchor < count && !isAnchor(anchor)) ++anchor;
        if (anchor == count) return stackPoint;
        NativeUInt result = std::max(stackPoint, list[static_cast<std::size_t>(anchor)]->StackAddr);
        Integer last = anchor;
        while (last + 1 < count && OfThread(*list[static_cast<std::size_t>(last + 1)], thread)) ++last;
        DeleteRange(keepEntry ? anchor + 1 : anchor, last);
        return result;
    }
    Integer anchor = count - 1;
    while (anchor >= 0 && !isAnchor(anchor)) --anchor;
    if (anchor < 0) return stackPoint;
    NativeUInt result = std::max(stackPoint, list[static_cast<std::size_t>(anchor)]->StackAddr);
    Integer lowest = list[0]->StackAddr == 0 ? 1 : 0;
    DeleteRange(lowest, keepEntry ? anchor - 1 : anchor);
    return result;
}

NativeUInt TPallixBaseStackList::FilterOutByName(const String& name, TCleanDirection direction,
                                                 NativeUInt stackPoint, bool keepEntry)
{
    String unitName, rest = name;
    if (std::size_t dot = name.find(u'.'); dot != String::npos) {
        unitName = name.substr(0, dot);
        rest = name.substr(dot + 1);
        if (std::size_t next = rest.find(u'.'); next != String::npos) {
            unitName += u"." + rest.substr(0, next);
            rest = rest.substr(next + 1);
        }
    }
    String className;
    String procName = ParseClassName(unitName, rest, className);
    return FilterOutByName(unitName, className, procName, direction, stackPoint, keepEntry);
}

void TPallixBaseStackList::RemoveWrapperFrames()
{
    auto& list = List();
    Cardinal thread = NameFilterThread();
    bool removed = false;
    for (Integer i = GetCount() - 1; i >= 0; --i) {
        const TPallixDebugInfo& item = *list[static_cast<std::size_t>(i)];
        if (item.StackAddr == 0 || !OfThread(item, thread) || !item.Location.ClassName.empty()) continue;
        for (const auto& [unit, proc] : kWrapperFrames)
            if (item.Location.UnitName == unit && item.Location.ProcedureName == proc) {
                list.erase(list.begin() + i);
                removed = true;
                break;
            }
    }
    if (removed) Changed();
}

// --- names and frames ------------------------------------------------------------------------------

// Frame cells are read where they lie; the address checker must not
// flag the cells of other functions' frames.
__attribute__((noinline, no_sanitize_address)) NativeUInt TPallixBaseStackList::Caller(Integer level)
{
    if (level < 0) CallStackAssertion(__LINE__);
    auto frame = reinterpret_cast<NativeUInt>(__builtin_frame_address(0));
    NativeUInt low = frame;
    auto top = reinterpret_cast<NativeUInt>(GetTopOfStack());
    auto inStack = [&](NativeUInt f) {
        return f >= low && f % sizeof(NativeUInt) == 0 && f + 2 * sizeof(NativeUInt) <= top &&
               IsReadableMemory(reinterpret_cast<const void*>(f), 2 * sizeof(NativeUInt));
    };
    for (Integer i = 0; i < level; ++i) {
        if (!inStack(frame)) return 0;
        NativeUInt next = *reinterpret_cast<const NativeUInt*>(frame);
        // The chain only ever climbs towards the stack's top.
        if (next <= frame) return 0;
        frame = next;
    }
    if (!inStack(frame)) return 0;
    NativeUInt ret = reinterpret_cast<const NativeUInt*>(frame)[1];
    if (ret == 0) return 0;
    return FindCallBeforeReturnAddr(ret, false);
}

__attribute__((noinline)) NativeUInt TPallixBaseStackList::GetCurrentStackPointer()
{
    // This frame lies just below the caller's stack pointer.
    return reinterpret_cast<NativeUInt>(__builtin_frame_address(0)) + 2 * sizeof(NativeUInt);
}

__attribute__((noinline)) NativeUInt TPallixBaseStackList::GetCurrentStackFrame()
{
    return *static_cast<NativeUInt*>(__builtin_frame_address(0));
}

__attribute__((noinline)) NativeUInt TPallixBaseStackList::GetCurrentInstruction()
{
    return reinterpret_cast<NativeUInt>(__builtin_return_address(0));
}

NativeUInt TPallixBaseStackList::GetCurrentTopOfStack() { return reinterpret_cast<NativeUInt>(GetTopOfStack()); }

String TPallixBaseStackList::ComposeName(const String& className, const String& methodName)
{
    return className.empty() ? methodName : className + u"." + methodName;
}

String TPallixBaseStackList::ParseClassName(const String& unitName, const String& name, String& className)
{
    className.clear();
    String s = ReplaceAll(name, u"@", u"_");
    s = ReplaceAll(s, u"::", u".");
    s = ReplaceAll(s, u", ", u",");
    s = ReplaceAll(s, u" >", u">");
    if (!unitName.empty() && StartsWithText(s, unitName + u".")) s = Trim(StringView(s).substr(unitName.size() + 1));
    if (s.empty() || s == u"." || s == u"..") return u"?";
    if (s.front() == u'.' || s.back() == u'.') {
        className = Trim(s.front() == u'.' ? StringView(s).substr(1) : StringView(s).substr(0, s.size() - 1));
        return {};
    }
    if (std::size_t tilde = s.find(u".~"); tilde != String::npos) {
        s = s.substr(0, tilde + 1) + u"Destroy";
    } else if (std::size_t dot = s.rfind(u'.'); dot != String::npos) {
        std::size_t len = s.size() - dot - 1;
        if (len <= dot && s.compare(dot - len, len, s, dot + 1, len) == 0) s = s.substr(0, dot + 1) + u"Create";
    }
    // The split point: the last dot outside (), <> and {} groups, so that
    // the dots of generic arguments stay with the class.
    std::size_t split = String::npos;
    int depth = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        Char c = s[i];
        if (c == u'(' || c == u'<' || c == u'{') ++depth;
        else if ((c == u')' || c == u'>' || c == u'}') && depth > 0) --depth;
        else if (c == u'.' && depth == 0) split = i;
    }
    String method;
    if (split != String::npos) {
        className = Trim(StringView(s).substr(0, split));
        method = Trim(StringView(s).substr(split + 1));
    }
    if (split == String::npos || method.empty()) {
        className.clear();
        method = s;
    }
    if (className.empty() && !unitName.empty() && !IsDllMain(unitName) && SameText(method, unitName))
        method = u"Initialization";
    return method;
}

String TPallixBaseStackList::ExtractClassName(const String& name, const String& unitName)
{
    String className;
    ParseClassName(unitName, name, className);
    return className;
}

String TPallixBaseStackList::ExtractMethodName(const String& name, const String& unitName)
{
    String className;
    return ParseClassName(unitName, name, className);
}

String TPallixBaseStackList::GetThreadWaitChainText(HWCT session, Cardinal threadId, bool outOfProcess,
                                                    bool& isDeadlock)
{
    isDeadlock = false;
    if (outOfProcess && session != 0) {
        InitWaitChainSupport();
        TStringList lines;
        if (!ReadWaitChain(session, threadId, lines, 5, isDeadlock)) return {};
        if (lines.GetCount() == 1 && Pos(u"running", lines.Get(0)) > 0) return {};
        String text;
        for (Integer i = 0; i < lines.GetCount(); ++i) {
            if (i > 0) text += u" -> ";
            text += Trim(lines.Get(i));
        }
        return text;
    }
    if (session != 0) return GetWaitChainText(session, threadId, isDeadlock);
    if (FWCH != 0) return GetWaitChainText(FWCH, threadId, isDeadlock);
    return GetWaitChainSummary(threadId, isDeadlock);
}

void TPallixBaseStackList::EnsureWaitChainSession()
{
    if (FWCH == 0 && !GetWaitChainSessionsDisabled()) FWCH = OpenWaitChainSession();
}

void TPallixBaseStackList::CloseOwnWaitChainSession()
{
    if (FWCH != 0) CloseWaitChainSession(FWCH);
    FWCH = 0;
}

bool TPallixBaseStackList::HasEncryptedNames() const
{
    for (const auto& item : List()) {
        const String& unit = item->Location.UnitName;
        if (unit.size() >= 3 && unit[0] == u'?' && unit[1] == u'p') return true;
    }
    return false;
}

// --- unit ---------------------------------------------------------------------------------------------

void ECallStackStart()
{
    if (g_starts++ != 0) return;
    SafeExec(
        [] {
            FillTracerRegistry();
            g_ECallStackPrevBeginCheck = MemLeaksBeginCheckHook.exchange(CallStackBeginCheck);
            g_ECallStackPrevEndCheck = MemLeaksEndCheckHook.exchange(CallStackEndCheck);
            g_prevCreationContext = GetCreationContextHook();
            SetCreationContextHook(CreationContext);
        },
        u"ECallStack.Init");
}

void ECallStackStop()
{
    if (g_starts == 0 || --g_starts != 0) return;
    SafeExec(
        [] {
            SetCreationContextHook(g_prevCreationContext);
            TMemLeaksCheckHook ours = CallStackBeginCheck;
            MemLeaksBeginCheckHook.compare_exchange_strong(ours, g_ECallStackPrevBeginCheck);
            ours = CallStackEndCheck;
            MemLeaksEndCheckHook.compare_exchange_strong(ours, g_ECallStackPrevEndCheck);
            ClearTracerRegistry();
        },
        u"ECallStack.Done");
}
