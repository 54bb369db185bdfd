// Thread records, the registry, thread naming, logger state per thread, the
// thread-details export, and the creation and exit interception.
#include "pallixlog/EThreadsManager.h"

#include "pallixlog/EAppType.h"
#include "pallixlog/ELowLevel.h"
#include "rtl/Exceptions.h"
#include "rtl/HoldOff.h"
#include "rtl/StrUtils.h"
#include "rtl/Streams.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/ProcessServices.h"
#include "windows/ThreadLayer.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <mutex>
#include <unwind.h>

namespace {

constexpr Cardinal kCallingThread = 0;
constexpr Cardinal kCallingThreadAlt = Cardinal(-1);
constexpr Cardinal kCallingThreadIfKnown = Cardinal(-2);
constexpr Cardinal kErrorGenFailure = 31;
constexpr Cardinal kFullPurgeInterval = 1000;
// The full purge's clock in milliseconds; none set reads the tick counter.
std::atomic<TThreadsPurgeClock> g_threadsPurgeClock{nullptr};

bool MeansCallingThread(Cardinal id) { return id == kCallingThread || id == kCallingThreadAlt; }

// --- the thread-variable block ---------------------------------------------
// The state cell is atomic: another thread's SetPallixLogStateInThread
// writes it while its owner reads it without a lock.

struct TThreadVars {
    std::atomic<Byte> LoggerState{0}; // 0 undecided, 1 off, 2 on
    std::atomic<TPallixThreadData*> OwnData{nullptr};
    Byte InCreateHook = 0;
    Byte InExitHook = 0;
    Integer NestingLevel = 0;
};
thread_local TThreadVars t_vars;

// --- process-wide state -------------------------------------------------------

// The threads lock: usable only between the unit's start and stop, and a
// no-op outside that time. Recursive, as the critical section it stands for.
THoldOffRecursiveMutex g_threadsLock;
std::atomic<bool> g_lockUsable{false};

class TThreadsLockGuard {
public:
    TThreadsLockGuard() : FLocked(g_lockUsable.load())
    {
        if (FLocked) g_threadsLock.lock();
    }
    ~TThreadsLockGuard()
    {
        if (FLocked) g_threadsLock.unlock();
    }
    TThreadsLockGuard(const TThreadsLockGuard&) = delete;
    TThreadsLockGuard& operator=(const TThreadsLockGuard&) = delete;

private:
    // The lock keeps its owner out of a dialog's hold (rtl/HoldOff.h).
    bool FLocked;
};

std::atomic<TThreadsManager*> g_manager{nullptr};
std::atomic<int> g_defaultState{dtsDisabled};

std::atomic<TThreadOriginHook> g_originHook{nullptr};
std::atomic<TThreadAddressNameHook> g_addressNameHook{nullptr};
std::atomic<TThreadKindHook> g_kindHook{nullptr};
std::atomic<TThreadModuleHook> g_moduleHook{nullptr};
std::atomic<TSymbolNameTransformHook> g_transformHook{nullptr};
std::atomic<TThreadForgottenHook> g_forgottenHook{nullptr};
std::atomic<TThreadRoutineWrapperHook> g_routineWrapperHook{nullptr};

std::atomic<TCreateThreadHook> g_createHook{nullptr};
std::atomic<TExitThreadHook> g_exitHook{nullptr};
std::atomic<TPthreadCreate> g_unhookedCreate{nullptr};
std::atomic<TPthreadExit> g_unhookedExit{nullptr};
std::atomic<TThreadCreationFilter> g_filter{nullptr};

// What the unit start replaced, put back at its stop.
TThreadStartWrapper g_previousStartWrapper = nullptr;
TBeginThreadHook g_previousBeginThread = nullptr;
int g_unitStartCount = 0;

// The run time's own thread wrapper: this build knows it without learning.
NativeUInt RuntimeWrapperAddress() { return reinterpret_cast<NativeUInt>(&RuntimeThreadWrapper); }

// The return addresses inside the run time's thread creation, once learned
// (none before: every comparison with them fails). Read on every thread
// creation, written once: a count published after the addresses.
std::atomic<NativeUInt> g_learnedReturns[LearnedBeginThreadReturnsMax] = {};
std::atomic<int> g_learnedReturnCount{0};

// The return addresses above the calling thread's last BeginThread, for
// whoever learns the run time's own among them.
thread_local NativeUInt t_lastCreationReturns[LearnedBeginThreadReturnsMax + 2];
thread_local int t_lastCreationReturnCount = 0;

TPallixLogThreadState DefaultState()
{
    int state = g_defaultState.load();
    assert(state == dtsDisabled || state == dtsEnabled || state == dtsRTLEnabled);
    return static_cast<TPallixLogThreadState>(state);
}

String AddressText(NativeUInt address) { return u"[$" + IntToHex(static_cast<Int64>(address), 8) + u"]"; }

// A name's short form: what follows a "]" and precedes a "(", trimmed;
// decorated names (beginning "?") stay whole.
String ShortName(const String& name, NativeUInt address)
{
    String s = Trim(name);
    if (s.empty()) return AddressText(address);
    if (s[0] == u'?') return s;
    std::size_t close = s.find(u']');
    if (close != String::npos) s = Trim(StringView(s).substr(close + 1));
    std::size_t open = s.find(u'(');
    if (open != String::npos) s = Trim(StringView(s).substr(0, open));
    return s;
}

String Transformed(const String& piece)
{
    TSymbolNameTransformHook hook = g_transformHook.load();
    if (!hook || (!piece.empty() && piece[0] == u'?')) return piece;
    return hook(piece);
}

String KindText(TThreadKind kind)
{
    switch (kind) {
    case tkBeginThread: return u"BeginThread";
    case tkTThread: return u"TThread";
    default: return u"CreateThread";
    }
}

bool ThreadStillRuns(HTHREAD handle)
{
    Cardinal code = 0;
    return GetExitCodeThread(handle, code) && code == STILL_ACTIVE;
}

bool IsMarkerName(const String& name) { return name == UnnamedThreadMarker; }

void GiveNameToDebugger(Cardinal threadId, const String& name)
{
    if (!IsMarkerName(name)) NameThreadForDebugger(threadId, name);
}

// The calling thread's state, decided but not stored (the creation filter
// asks on behalf of a creator that may have no record yet).
bool DecidedState(bool withoutRecordActive)
{
    Byte cell = t_vars.LoggerState.load();
    if (cell != 0) return cell == 2;
    switch (DefaultState()) {
    case dtsEnabled: return true;
    case dtsDisabled: return false;
    default: break;
    }
    TPallixThreadData* own = FindCurrentThreadData();
    return own ? !own->FDisabledInThread : withoutRecordActive;
}

[[noreturn]] void BrokenInstallation(const Char* text)
{
    WriteDebugOutput(text);
    TerminateProcess(PX_EXIT_INTERNAL_ERROR);
}

// A fault inside a detour: the logger has broken, the process must not
// run on with it.
[[noreturn]] void DetourFault(const Char* stage, std::exception_ptr fault)
{
    SetLastError(kErrorGenFailure);
    String message;
    try {
        std::rethrow_exception(fault);
    } catch (const Exception& e) {
        message = e.GetMessage();
    } catch (const std::exception& e) {
        message = UTF8ToString(e.what());
    } catch (...) {
    }
    ReportInternalError(stage, message);
}

// The start record of a thread created through pthread_create.
struct TThreadRecCTEx {
    TThreadRoutine Func = nullptr;
    void* Parameter = nullptr;
    TPallixThreadData* Info = nullptr;
    String Name;
    Byte PXEnabled = 2;
};

// The work of the exit hook for a wrapped thread that ends by returning
// (pthreads call no exit routine then) or by unwinding.
void EndWrappedThread()
{
    if (t_vars.InExitHook) return;
    t_vars.InExitHook = 1;
    FreeThreadMemoryMap();
    if (TThreadsManager* manager = g_manager.load()) manager->NotifyThreadDone();
    t_vars.InExitHook = 0;
}

void RegisterNewThread(TPallixThreadData* info)
{
    if (!info) return;
    if (TThreadsManager* manager = g_manager.load()) manager->NotifyThreadStart(info);
    else delete info;
}

void* BeginThreadTrampoline(void* startRecord)
{
    return reinterpret_cast<void*>(
        static_cast<NativeUInt>(BeginThreadStartWrapper(static_cast<TThreadRecBTEx*>(startRecord))));
}

Cardinal ParseDecimal(StringView text, bool& ok)
{
    String s = Trim(text);
    ok = !s.empty() && s.size() <= 10;
    std::uint64_t value = 0;
    for (Char c : s) {
        if (c < u'0' || c > u'9') {
            ok = false;
            break;
        }
        value = value * 10 + (c - u'0');
    }
    ok = ok && value <= 0xFFFFFFFFu;
    return ok ? static_cast<Cardinal>(value) : 0;
}

void WriteUtf16Line(std::string& bytes, const String& line)
{
    for (Char c : line + u"\r\n") {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
}

} // namespace

// --- hooks ----------------------------------------------------------------------

void SetThreadOriginHook(TThreadOriginHook hook) { g_originHook.store(hook); }
void SetThreadAddressNameHook(TThreadAddressNameHook hook) { g_addressNameHook.store(hook); }
void SetThreadKindHook(TThreadKindHook hook) { g_kindHook.store(hook); }
void SetThreadModuleHook(TThreadModuleHook hook) { g_moduleHook.store(hook); }
void SetSymbolNameTransformHook(TSymbolNameTransformHook hook) { g_transformHook.store(hook); }
void SetThreadForgottenHook(TThreadForgottenHook hook) { g_forgottenHook.store(hook); }
void SetThreadRoutineWrapperHook(TThreadRoutineWrapperHook hook) { g_routineWrapperHook.store(hook); }
TThreadRoutineWrapperHook GetThreadRoutineWrapperHook() { return g_routineWrapperHook.load(); }

// --- TPallixThreadData ----------------------------------------------------------

TPallixThreadData::TPallixThreadData(NativeUInt startAddress, Cardinal parentId, NativeUInt callerA,
                                     NativeUInt callerB, NativeUInt callerC, void* parameter)
{
    FTID = Cardinal(-1);
    FParentID = parentId;
    FKind = tkGeneric;
    if (startAddress == reinterpret_cast<NativeUInt>(&RunPackedThreadStart)) startAddress = RuntimeWrapperAddress();
    FStartingAddress = startAddress;
    FParameter = parameter;
    FRealStartingAddress = startAddress;
    FRealParameter = parameter;
    if (TThreadOriginHook hook = g_originHook.load()) {
        TThreadOriginQuery query{startAddress, parameter, {callerA, callerB, callerC}, nullptr, 0, String()};
        hook(query);
        FRealStartingAddress = query.StartAddress;
        FRealParameter = query.Parameter;
        FThread = query.Thread;
        FCallerAddress = query.CallerAddress;
        FThreadClassName = query.ThreadClassName;
    }
    if (FRealStartingAddress != FStartingAddress || FRealParameter != FParameter) FKind = tkBeginThread;
    if (FThread) FKind = tkTThread;
    switch (DefaultState()) {
    case dtsDisabled: FDisabledInThread = true; break;
    case dtsEnabled: FDisabledInThread = false; break;
    default: FDisabledInThread = !IsRTLThread(); break;
    }
}

TPallixThreadData::TPallixThreadData(Cardinal threadId)
{
    FTID = threadId;
    Initialize();
}

TPallixThreadData* TPallixThreadData::CreateExternal(Cardinal threadId)
{
    auto* data = new TPallixThreadData();
    data->FTID = threadId;
    data->FExternalThread = true;
    data->Initialize();
    return data;
}

TPallixThreadData::~TPallixThreadData()
{
    CloseThreadHandle(FHandle);
    if (!FCloned && !FExternalThread && FTID != Cardinal(-1) && FTID != 0)
        if (TThreadForgottenHook hook = g_forgottenHook.load()) hook(FTID);
}

void TPallixThreadData::Initialize()
{
    if (MeansCallingThread(FTID)) FTID = GetCurrentThreadId();
    switch (DefaultState()) {
    case dtsDisabled: FDisabledInThread = true; break;
    case dtsEnabled: FDisabledInThread = false; break;
    default: FDisabledInThread = !(FExternalThread || IsRTLThread()); break;
    }
    if (FTID == GetCurrentThreadId()) {
        FStackTop = GetThreadStackTop();
        if (!FHandle) FHandle = DuplicateCurrentThreadHandle();
        if (!FExternalThread) {
            t_vars.LoggerState.store(FDisabledInThread ? 1 : 2);
            FDisabledInThreadPtr = &t_vars.LoggerState;
        }
    }
    if (!FHandle) FHandle = OpenThread(THREAD_SYNCHRONIZE_QUERY_SUSPEND, false, FTID);
    FInitialized = true;
}

void TPallixThreadData::ResolveNames()
{
    TThreadAddressNameHook hook = g_addressNameHook.load();
    if (!hook) return;
    FStartingFunction = hook(FStartingAddress, false);
    FRealStartingFunction = hook(FRealStartingAddress, false);
    FShortDescr = hook(FRealStartingAddress, true);
    FCallerFunction = hook(FCallerAddress, false);
}

TPallixThreadData* TPallixThreadData::Clone() const
{
    auto* copy = new TPallixThreadData();
    copy->FTID = FTID;
    copy->FParentID = FParentID;
    copy->FHandle = FHandle ? DuplicateThreadHandle(FHandle) : nullptr;
    copy->FLastException.store(FLastException.load());
    copy->FName = FName;
    copy->FStartingAddress = FStartingAddress;
    copy->FStartingFunction = FStartingFunction;
    copy->FStackTop = FStackTop;
    copy->FParameter = FParameter;
    copy->FRealStartingAddress = FRealStartingAddress;
    copy->FRealStartingFunction = FRealStartingFunction;
    copy->FRealParameter = FRealParameter;
    copy->FCallerAddress = FCallerAddress;
    copy->FCallerFunction = FCallerFunction;
    copy->FThread = FThread;
    copy->FThreadClassName = FThreadClassName;
    copy->FShortDescr = FShortDescr;
    copy->FLastHTMLPage = FLastHTMLPage;
    copy->FKind = FKind;
    copy->FDisabledInThread = FDisabledInThread.load();
    copy->FDisabledInThreadPtr = FDisabledInThreadPtr;
    copy->FExternalThread = FExternalThread;
    copy->FPXServiceThread = FPXServiceThread;
    copy->FSuspended = FSuspended;
    copy->FCloned = true;
    copy->FInitialized = true;
    return copy;
}

String TPallixThreadData::Describe(bool applyHook) const
{
    String pieces[4] = {u"[Unnamed thread]", KindText(FKind), ShortName(FRealStartingFunction, FRealStartingAddress),
                        ShortName(FCallerFunction, FCallerAddress)};
    if (applyHook)
        for (String& piece : pieces) piece = Transformed(piece);
    return pieces[0] + u" Kind: " + pieces[1] + u"; Thread function: " + pieces[2] + u"; Thread caller: " +
           pieces[3];
}

void TPallixThreadData::ClearLastException(void* object)
{
    void* expected = object;
    FLastException.compare_exchange_strong(expected, nullptr);
}

void TPallixThreadData::SetName(const String& name)
{
    FName = name;
    if (!FExternalThread) GiveNameToDebugger(FTID, name);
}

TThreadKind TPallixThreadData::GetKind()
{
    if (FKind == tkUnknown && FTID == GetCurrentThreadId())
        if (TThreadKindHook hook = g_kindHook.load()) {
            FKind = tkGeneric;
            FKind = hook();
        }
    return FKind == tkUnknown ? tkGeneric : FKind;
}

String TPallixThreadData::ThreadIDStr()
{
    if (IsMainThread()) return u"MAIN";
    String name = FName;
    TThreadModuleHook moduleHook = g_moduleHook.load();
    if (moduleHook && moduleHook(FRealStartingAddress)) {
        if (StringView(name).substr(0, 17) == u"[Unnamed thread] ") name = Describe(true);
        else name = Transformed(name);
    }
    if (!FShortDescr.empty()) name += u" (" + FShortDescr + u")";
    return name;
}

bool TPallixThreadData::IsMainThread() const { return FTID == MainThreadID(); }

bool TPallixThreadData::IsRTLThread() const
{
    return IsMainThread() || FKind == tkBeginThread || FKind == tkTThread;
}

bool TPallixThreadData::IsPXThread() const { return !FDisabledInThread; }

Integer TPallixThreadData::Priority() const
{
    Integer priority = GetThreadPriority(FHandle);
    return priority == Integer(THREAD_PRIORITY_ERROR_RETURN) ? 0 : priority;
}

// --- TPallixThreadDataList -------------------------------------------------------

TPallixThreadDataList::~TPallixThreadDataList()
{
    for (TPallixThreadData* item : FItems) delete item;
}

TPallixThreadData* TPallixThreadDataList::ThreadData(Cardinal threadId) const
{
    for (TPallixThreadData* item : FItems)
        if (item->FTID == threadId) return item;
    return nullptr;
}

// --- TThreadsManager --------------------------------------------------------------

TThreadsManager::~TThreadsManager()
{
    if (!IsLibraryOrPackaged()) KillThreads();
    // The interception goes first, so that no thread registers into a
    // registry being taken apart.
    RemoveAPIHooks();
    for (;;) {
        TPallixThreadData* last = nullptr;
        {
            TThreadsLockGuard guard;
            if (FThreads.empty()) break;
            last = FThreads.back();
            FThreads.pop_back();
        }
        DeleteRecord(last);
    }
}

TPallixThreadData* TThreadsManager::_ThreadData(Cardinal threadId, TPallixThreadData* info, bool findOnly)
{
    if (info) {
        if (!info->FInitialized) info->Initialize();
        return info;
    }
    Cardinal self = GetCurrentThreadId();
    bool ifKnown = threadId == kCallingThreadIfKnown;
    Cardinal id = MeansCallingThread(threadId) || ifKnown ? self : threadId;
    if (!ifKnown) PurgeOne(self);
    {
        TThreadsLockGuard guard;
        for (auto it = FThreads.rbegin(); it != FThreads.rend(); ++it)
            if ((*it)->FTID == id) {
                if (!(*it)->FInitialized) (*it)->Initialize();
                return *it;
            }
    }
    if (ifKnown || findOnly) return nullptr;
    auto* created = new TPallixThreadData(id);
    if (!created->FHandle) { // the thread is gone
        delete created;
        return nullptr;
    }
    if ((created->FName.empty() || IsMarkerName(created->FName)) &&
        (created->FRealStartingAddress != 0 || created->FCallerAddress != 0))
        created->FName = created->Describe(false);
    TPallixThreadData* existing = nullptr;
    {
        TThreadsLockGuard guard;
        for (auto it = FThreads.rbegin(); it != FThreads.rend(); ++it)
            if ((*it)->FTID == id) {
                existing = *it;
                break;
            }
        if (!existing) FThreads.push_back(created);
    }
    if (existing) {
        // Another thread registered the same id meanwhile: its record wins.
        // This one was never registered, so no one is told it went.
        created->FExternalThread = true;
        delete created;
        return existing;
    }
    if (id == self) t_vars.OwnData.store(created);
    return created;
}

void TThreadsManager::NotifyThreadStart(TPallixThreadData* info)
{
    if (!info) return;
    PurgeOne(GetCurrentThreadId());
    info->FTID = GetCurrentThreadId();
    if (!info->FInitialized) info->Initialize();
    // Complete before it is published: others read it under the lock only.
    if ((info->FName.empty() || IsMarkerName(info->FName)) &&
        (info->FRealStartingAddress != 0 || info->FCallerAddress != 0))
        info->FName = info->Describe(false);
    {
        TThreadsLockGuard guard;
        FThreads.push_back(info);
    }
    t_vars.OwnData.store(info);
    if (!info->FName.empty()) GiveNameToDebugger(info->FTID, info->FName);
}

void TThreadsManager::NotifyThreadDone()
{
    RemoveThread(GetCurrentThreadId());
    t_vars.OwnData.store(nullptr);
}

void TThreadsManager::DeleteRecord(TPallixThreadData* record)
{
    if (!record) return;
    ClearLastException(record->FTID, record->FLastException.load());
    TPallixThreadData* expected = record;
    t_vars.OwnData.compare_exchange_strong(expected, nullptr);
    delete record;
}

void TThreadsManager::RemoveThread(Cardinal threadId)
{
    TPallixThreadData* found = nullptr;
    {
        TThreadsLockGuard guard;
        for (auto it = FThreads.rbegin(); it != FThreads.rend(); ++it)
            if ((*it)->FTID == threadId) {
                found = *it;
                FThreads.erase(std::next(it).base());
                break;
            }
    }
    DeleteRecord(found);
}

void TThreadsManager::DeleteThread(Integer index)
{
    TPallixThreadData* found = nullptr;
    {
        TThreadsLockGuard guard;
        if (index < 0 || static_cast<std::size_t>(index) >= FThreads.size()) return;
        found = FThreads[static_cast<std::size_t>(index)];
        FThreads.erase(FThreads.begin() + index);
    }
    DeleteRecord(found);
}

void TThreadsManager::PurgeOne(Cardinal threadId)
{
    TPallixThreadData* stale = nullptr;
    {
        TThreadsLockGuard guard;
        for (auto it = FThreads.rbegin(); it != FThreads.rend(); ++it)
            if ((*it)->FTID == threadId) {
                if (!ThreadStillRuns((*it)->FHandle)) {
                    stale = *it;
                    FThreads.erase(std::next(it).base());
                }
                break;
            }
    }
    DeleteRecord(stale);
}

void TThreadsManager::Purge(Cardinal threadId)
{
    if (threadId != 0) {
        PurgeOne(threadId);
        return;
    }
    const TThreadsPurgeClock clock = g_threadsPurgeClock.load();
    Cardinal now = clock ? clock() : GetTickCount();
    if (FHasPurged && FLastPurgeTime < now && now - FLastPurgeTime < kFullPurgeInterval) {
        PurgeOne(GetCurrentThreadId());
        return;
    }
    FHasPurged = true;
    FLastPurgeTime = now;
    std::unique_ptr<TPallixThreadDataList> snapshot(GetThreadsSnapshot());
    Cardinal self = GetCurrentThreadId();
    bool anyMarked = false;
    for (Integer i = 0; i < snapshot->Count(); ++i) {
        TPallixThreadData* item = snapshot->GetItem(i);
        if (item->FHandle && item->FTID != self && !ThreadStillRuns(item->FHandle)) {
            item->FSuspended = true;
            anyMarked = true;
        }
    }
    if (!anyMarked) return;
    std::vector<TPallixThreadData*> dead;
    {
        TThreadsLockGuard guard;
        for (std::size_t i = FThreads.size(); i-- > 0;) {
            TPallixThreadData* entry = snapshot->ThreadData(FThreads[i]->FTID);
            if (entry && entry->FSuspended) {
                dead.push_back(FThreads[i]);
                FThreads.erase(FThreads.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    for (TPallixThreadData* record : dead) DeleteRecord(record);
}

void TThreadsManager::KillThreads()
{
    // Ending a thread from outside can leave the heap or a logger lock held
    // by it, and what runs after would hang; this system has no safe way to
    // do it at all. The threads are left to end with the process, and each
    // is noted so that a hang at exit can be traced to it.
    FKillerThreadID = GetCurrentThreadId();
    std::vector<String> notes;
    {
        TThreadsLockGuard guard;
        for (TPallixThreadData* record : FThreads)
            if (record->FTID != FKillerThreadID && record->GetKind() != tkGeneric)
                notes.push_back(u"KillThreads: thread " + IntToStr(static_cast<Int64>(record->FTID)) +
                                u" left running (" + record->FName + u")");
    }
    for (const String& note : notes) WriteDebugOutput(note);
}

Integer TThreadsManager::GetCount()
{
    TThreadsLockGuard guard;
    return static_cast<Integer>(FThreads.size());
}

TPallixThreadData* TThreadsManager::GetThread(Integer index)
{
    TThreadsLockGuard guard;
    if (index < 0 || static_cast<std::size_t>(index) >= FThreads.size()) return nullptr;
    return FThreads[static_cast<std::size_t>(index)];
}

bool TThreadsManager::IsPallixLogActiveInThread(Cardinal threadId)
{
    if (MeansCallingThread(threadId) || threadId == GetCurrentThreadId()) {
        if (!IsThreadVarsAllocated()) return false;
        Byte cell = t_vars.LoggerState.load();
        if (cell == 0) {
            switch (DefaultState()) {
            case dtsEnabled: cell = 2; break;
            case dtsDisabled: cell = 1; break;
            default: {
                TPallixThreadData* own = FindCurrentThreadData();
                cell = own && !own->FDisabledInThread ? 2 : 1;
            }
            }
            t_vars.LoggerState.store(cell);
        }
        return cell == 2;
    }
    TThreadsLockGuard guard;
    for (auto it = FThreads.rbegin(); it != FThreads.rend(); ++it)
        if ((*it)->FTID == threadId) return !(*it)->FDisabledInThread;
    return DefaultState() == dtsEnabled;
}

void TThreadsManager::SetPallixLogStateInThread(Cardinal threadId, bool activate)
{
    if (MeansCallingThread(threadId) || threadId == GetCurrentThreadId()) {
        TPallixThreadData* own = GetCurrentThreadData();
        if (own) {
            own->FDisabledInThread = !activate;
            if (!own->FDisabledInThreadPtr) own->FDisabledInThreadPtr = &t_vars.LoggerState;
            own->FDisabledInThreadPtr->store(activate ? 2 : 1);
        } else {
            t_vars.LoggerState.store(activate ? 2 : 1);
        }
        return;
    }
    TThreadsLockGuard guard;
    for (auto it = FThreads.rbegin(); it != FThreads.rend(); ++it)
        if ((*it)->FTID == threadId) {
            TPallixThreadData* record = *it;
            record->FDisabledInThread = !activate;
            // The cell lives in the thread's own storage, which goes with
            // the thread: it is written only while that thread still runs.
            if (record->FDisabledInThreadPtr && ThreadStillRuns(record->FHandle))
                record->FDisabledInThreadPtr->store(activate ? 2 : 1);
            return;
        }
}

void TThreadsManager::ClearLastException(Cardinal threadId, void* object)
{
    if (MeansCallingThread(threadId) || !object) return;
    if (threadId == GetCurrentThreadId()) {
        if (TPallixThreadData* own = t_vars.OwnData.load()) {
            own->ClearLastException(object);
            return;
        }
    }
    TThreadsLockGuard guard;
    for (TPallixThreadData* record : FThreads)
        if (record->FTID == threadId) record->ClearLastException(object);
}

bool TThreadsManager::InstallAPIHooks(bool flag)
{
    if (IsRunningInIDE() || !flag) return false;
    // The hooks are in place before the detours can call them.
    g_createHook.store(HandleCreateThread);
    g_exitHook.store(HandleExitThread);
    SetThreadCreateDetour(CreateThreadDetour);
    SetThreadExitDetour(ExitThreadDetour);
    return true;
}

void TThreadsManager::RemoveAPIHooks()
{
    // The detours go before the hooks they call, so that no thread finds a
    // detour without its hook (which would end the process).
    if (!IsRunningInIDE()) {
        TPthreadCreate create = CreateThreadDetour;
        if (GetThreadCreateDetour() == create) SetThreadCreateDetour(nullptr);
        TPthreadExit exit = ExitThreadDetour;
        if (GetThreadExitDetour() == exit) SetThreadExitDetour(nullptr);
    }
}

// --- unit level ---------------------------------------------------------------------

TThreadsManager* GetThreadsManager() { return g_manager.load(); }

Cardinal MainThreadID() { return GetCurrentProcessId(); }

TPallixLogThreadState SetDefaultThreadState(TPallixLogThreadState state)
{
    assert((state == dtsDisabled || state == dtsEnabled || state == dtsRTLEnabled) && "EThreadsManager");
    return static_cast<TPallixLogThreadState>(g_defaultState.exchange(state));
}

TPallixLogThreadState GetDefaultThreadState() { return DefaultState(); }

TPallixThreadData* GetCurrentThreadData()
{
    TThreadsManager* manager = g_manager.load();
    if (!manager) return nullptr;
    if (TPallixThreadData* own = t_vars.OwnData.load()) return own;
    return manager->_ThreadData(kCallingThread);
}

TPallixThreadData* FindCurrentThreadData()
{
    TThreadsManager* manager = g_manager.load();
    if (!manager) return nullptr;
    if (TPallixThreadData* own = t_vars.OwnData.load()) return own;
    return manager->_ThreadData(kCallingThreadIfKnown);
}

TPallixThreadData* GetThreadDataForID(Cardinal threadId)
{
    TThreadsManager* manager = g_manager.load();
    if (!manager) return nullptr;
    if (MeansCallingThread(threadId) || threadId == GetCurrentThreadId()) return GetCurrentThreadData();
    return manager->_ThreadData(threadId);
}

TPallixThreadData* CloneThreadData(Cardinal threadId, bool createIfMissing)
{
    TThreadsManager* manager = g_manager.load();
    if (MeansCallingThread(threadId)) threadId = GetCurrentThreadId();
    if (manager) {
        if (threadId == GetCurrentThreadId()) {
            if (TPallixThreadData* own = GetCurrentThreadData()) return own->Clone();
        } else {
            TThreadsLockGuard guard;
            for (auto it = manager->FThreads.rbegin(); it != manager->FThreads.rend(); ++it)
                if ((*it)->FTID == threadId) {
                    if (!(*it)->FInitialized) (*it)->Initialize();
                    return (*it)->Clone();
                }
        }
    }
    return createIfMissing ? TPallixThreadData::CreateExternal(threadId) : nullptr;
}

TPallixThreadDataList* GetThreadsSnapshot()
{
    auto* list = new TPallixThreadDataList();
    TThreadsManager* manager = g_manager.load();
    if (!manager) return list;
    TThreadsLockGuard guard;
    for (TPallixThreadData* record : manager->FThreads) list->Add(record->Clone());
    return list;
}

bool GetThreadOrigin(Cardinal threadId, Cardinal& parentId, String& threadClassName, String& name,
                     NativeUInt& callerAddress)
{
    parentId = 0;
    threadClassName.clear();
    name.clear();
    callerAddress = 0;
    TThreadsManager* manager = g_manager.load();
    if (!manager) return false;
    if (MeansCallingThread(threadId)) threadId = GetCurrentThreadId();
    TThreadsLockGuard guard;
    for (auto it = manager->FThreads.rbegin(); it != manager->FThreads.rend(); ++it)
        if ((*it)->FTID == threadId) {
            parentId = (*it)->FParentID;
            threadClassName = (*it)->FThreadClassName;
            name = (*it)->FName;
            callerAddress = (*it)->FCallerAddress;
            return true;
        }
    return false;
}

void NameRegisteredThread(const String& name, Cardinal threadId)
{
    TThreadsManager* manager = g_manager.load();
    bool self = MeansCallingThread(threadId) || threadId == kCallingThreadIfKnown || threadId == GetCurrentThreadId();
    if (!self) {
        GiveNameToDebugger(threadId, name);
        if (!manager) return;
        TThreadsLockGuard guard;
        for (auto it = manager->FThreads.rbegin(); it != manager->FThreads.rend(); ++it)
            if ((*it)->FTID == threadId) {
                (*it)->FName = name;
                (*it)->GetKind();
                break;
            }
        return;
    }
    GiveNameToDebugger(GetCurrentThreadId(), name);
    TPallixThreadData* own = GetCurrentThreadData();
    if (!own) return;
    if (threadId == kCallingThreadIfKnown) own->FKind = tkTThread;
    own->FName = name;
    own->GetKind();
}

bool IsThreadLoggingActive(Cardinal threadId)
{
    TThreadsManager* manager = g_manager.load();
    return manager && manager->IsPallixLogActiveInThread(threadId);
}

void SetThreadLoggingState(Cardinal threadId, bool active)
{
    if (TThreadsManager* manager = g_manager.load()) manager->SetPallixLogStateInThread(threadId, active);
}

void ClearThreadLastException(Cardinal threadId, void* object)
{
    if (TThreadsManager* manager = g_manager.load()) manager->ClearLastException(threadId, object);
}

void NotifyThreadDoneByID(Cardinal threadId)
{
    TThreadsManager* manager = g_manager.load();
    if (!manager) return;
    if (threadId == 0 || threadId == GetCurrentThreadId()) manager->NotifyThreadDone();
    else manager->RemoveThread(threadId);
}

void SetThreadsPurgeClock(TThreadsPurgeClock clock) { g_threadsPurgeClock.store(clock); }

void PurgeDeadThreads()
{
    TThreadsManager* manager = g_manager.load();
    if (!manager) return;
    std::vector<TPallixThreadData*> dead;
    {
        TThreadsLockGuard guard;
        for (std::size_t i = manager->FThreads.size(); i-- > 0;)
            if (!ThreadStillRuns(manager->FThreads[i]->FHandle)) {
                dead.push_back(manager->FThreads[i]);
                manager->FThreads.erase(manager->FThreads.begin() + static_cast<std::ptrdiff_t>(i));
            }
    }
    for (TPallixThreadData* record : dead) manager->DeleteRecord(record);
}

bool IsThreadNameException(Cardinal code, Cardinal argumentCount) { return code == 0x406D1388 && argumentCount == 4; }
bool IsDebugOutputException(Cardinal code, Cardinal argumentCount)
{
    return code == 0x40010006 && argumentCount == 2;
}

Integer GetLoggerNestingLevel() { return t_vars.NestingLevel; }
void SetLoggerNestingLevel(Integer level) { t_vars.NestingLevel = level; }
Byte GetInCreateHook() { return t_vars.InCreateHook; }
void SetInCreateHook(Byte value) { t_vars.InCreateHook = value; }
Byte GetInExitHook() { return t_vars.InExitHook; }
void SetInExitHook(Byte value) { t_vars.InExitHook = value; }

void InitThreadsManager()
{
    if (g_manager.load()) return;
    g_manager.store(new TThreadsManager());
    Cardinal main = MainThreadID();
    if (TPallixThreadData* record = g_manager.load()->_ThreadData(main)) record->FKind = tkBeginThread;
    SetThreadLoggingState(main, true);
    NameRegisteredThread(u"Main thread", main);
    g_unhookedCreate.store(RealPthreadCreate());
    g_unhookedExit.store(RealPthreadExit());
    g_createHook.store(HandleCreateThread);
    g_exitHook.store(HandleExitThread);
    // These stay installed after the manager goes and then answer as the
    // defaults do (not active; nothing to set).
    SetIsLoggerActiveInThreadHook(IsThreadLoggingActive);
    SetSetLoggerStateInThreadHook(SetThreadLoggingState);
    g_filter.store(ThreadCreationFilter);
}

void DoneThreadsManager()
{
    // Out of reach first, so that nothing registers into it while it goes.
    TThreadsManager* manager = g_manager.exchange(nullptr);
    delete manager;
    t_vars.OwnData.store(nullptr);
}

namespace {

void ThreadsManagerInit()
{
    g_lockUsable.store(true);
    g_defaultState.store(dtsDisabled);
    SetThreadNamingHook(NameRegisteredThread);
    g_previousStartWrapper = GetThreadStartWrapperHook();
    SetThreadStartWrapperHook(BeginThreadStartWrapper);
    g_previousBeginThread = SetBeginThreadHook(HandleBeginThread);
    SetThreadEndHook(NotifyThreadDoneByID);
    SetThreadForgottenHook([](Cardinal) {});
}

void ThreadsManagerDone()
{
    FreeThreadMemoryMap();
    DoneThreadsManager();
    SetBeginThreadHook(g_previousBeginThread);
    SetThreadStartWrapperHook(g_previousStartWrapper);
    SetThreadNamingHook(nullptr);
    SetThreadEndHook(nullptr);
    {
        std::lock_guard<THoldOffRecursiveMutex> once(g_threadsLock);
    }
    g_lockUsable.store(false);
}

} // namespace

void EThreadsManagerStart()
{
    if (g_unitStartCount++ != 0) return;
    SafeExec(ThreadsManagerInit, u"EThreadsManager.Init");
}

void EThreadsManagerStop()
{
    if (g_unitStartCount == 0 || --g_unitStartCount != 0) return;
    SafeExec(ThreadsManagerDone, u"EThreadsManager.Done");
}

// --- the thread-details export -----------------------------------------------------

bool ParseThreadDetailsArgument(const Char* argument, String& fileName, Cardinal& threadId)
{
    fileName.clear();
    threadId = 0;
    if (!argument) return false;
    // A bounded copy: the text comes from another process and need not end
    // where it should; it is never written to.
    NativeUInt readable = GetReadablePrefix(reinterpret_cast<NativeUInt>(argument), ThreadDetailsMaxChars * sizeof(Char));
    std::size_t limit = readable / sizeof(Char);
    std::size_t length = 0;
    while (length < limit && argument[length] != 0) ++length;
    StringView text(argument, length);
    std::size_t cut = text.find_first_of(u"\r\n");
    if (cut == StringView::npos) return false;
    std::size_t rest = cut;
    while (rest < text.size() && (text[rest] == u'\r' || text[rest] == u'\n')) ++rest;
    bool ok = false;
    Cardinal id = ParseDecimal(text.substr(rest), ok);
    if (!ok) return false;
    fileName = String(text.substr(0, cut));
    threadId = id;
    return true;
}

std::vector<String> GetThreadDetailLines(Cardinal threadId)
{
    std::vector<String> lines = {u"0", u"1", String(), String(), String(), IntToStr(static_cast<Int64>(threadId))};
    TThreadsManager* manager = g_manager.load();
    if (!manager) return lines;
    TThreadsLockGuard guard;
    for (auto it = manager->FThreads.rbegin(); it != manager->FThreads.rend(); ++it)
        if ((*it)->FTID == threadId) {
            TPallixThreadData* record = *it;
            TThreadKind kind = record->FKind == tkUnknown ? tkGeneric : record->FKind;
            lines[0] = IntToStr(static_cast<Int64>(record->FParentID));
            lines[1] = IntToStr(static_cast<Int64>(kind));
            lines[2] = record->FThreadClassName;
            lines[3] = record->FName;
            lines[4] = record->FShortDescr;
            break;
        }
    return lines;
}

extern "C" Cardinal _462EE689226340EAA982C5E8307B3F9E(void* argument)
{
    try {
        String fileName;
        Cardinal threadId = 0;
        if (!ParseThreadDetailsArgument(static_cast<const Char*>(argument), fileName, threadId)) return 1;
        std::string bytes = {'\xFF', '\xFE'};
        for (const String& line : GetThreadDetailLines(threadId)) WriteUtf16Line(bytes, line);
        try {
            TFileStream file(fileName, fmCreate | fmShareDenyWrite);
            file.WriteBuffer(bytes.data(), static_cast<Integer>(bytes.size()));
        } catch (const EFileStreamError&) {
            // A file that cannot be created is skipped.
        }
        return 0;
    } catch (const Exception&) {
        return 1;
    } catch (const std::exception&) {
        return 1;
    }
}

// --- creation and exit interception ---------------------------------------------------

TCreateThreadHook SetCreateThreadHook(TCreateThreadHook hook) { return g_createHook.exchange(hook); }
TExitThreadHook SetExitThreadHook(TExitThreadHook hook) { return g_exitHook.exchange(hook); }
TPthreadCreate SetUnhookedCreateThread(TPthreadCreate entry) { return g_unhookedCreate.exchange(entry); }
TPthreadExit SetUnhookedExitThread(TPthreadExit entry) { return g_unhookedExit.exchange(entry); }
TThreadCreationFilter SetThreadCreationFilter(TThreadCreationFilter filter) { return g_filter.exchange(filter); }

namespace {

bool FilterApproves(NativeUInt start, void* parameter, Integer origin)
{
    TThreadCreationFilter filter = g_filter.load();
    return filter && filter(start, parameter, origin);
}

TPthreadCreate UnhookedCreate()
{
    TPthreadCreate create = g_unhookedCreate.load();
    if (!create) BrokenInstallation(u"EventCreateThread is not installed");
    return create;
}

} // namespace

__attribute__((noinline)) int CreateThreadDetour(pthread_t* thread, const pthread_attr_t* attributes,
                                                 TThreadRoutine start, void* parameter)
{
    TCreateThreadHook hook = g_createHook.load();
    if (!hook) BrokenInstallation(u"EventCreateThread is not installed");
    if (!IsThreadVarsAllocated()) return hook(thread, attributes, start, parameter, 0);
    NativeUInt caller = 0;
    if (FilterApproves(reinterpret_cast<NativeUInt>(start), parameter, 0))
        caller = reinterpret_cast<NativeUInt>(__builtin_return_address(0));
    if (reinterpret_cast<NativeUInt>(start) == RuntimeWrapperAddress()) start = RunPackedThreadStart;
    pthread_t local{};
    int result;
    try {
        result = hook(&local, attributes, start, parameter, caller);
    } catch (const Exception&) {
        DetourFault(u"CreateThreadHook", std::current_exception());
    } catch (const std::exception&) {
        DetourFault(u"CreateThreadHook", std::current_exception());
    }
    if (thread) *thread = local;
    return result;
}

__attribute__((noinline)) void ExitThreadDetour(void* result)
{
    TExitThreadHook hook = g_exitHook.load();
    if (!hook) BrokenInstallation(u"EventExitThread is not installed");
    NativeUInt caller = 0;
    if (IsThreadVarsAllocated() && FilterApproves(0, nullptr, 0))
        caller = reinterpret_cast<NativeUInt>(__builtin_return_address(0));
    // Only exceptions are faults: the thread's own end unwinds its stack
    // through here and must pass.
    try {
        hook(result, caller);
    } catch (const Exception&) {
        DetourFault(u"ExitThreadHook", std::current_exception());
    } catch (const std::exception&) {
        DetourFault(u"ExitThreadHook", std::current_exception());
    }
    __builtin_unreachable();
}

namespace {

struct TCreationUnwind {
    NativeUInt* Returns;
    int Capacity;
    int Count;
    int Skip;
};

_Unwind_Reason_Code CollectCreationFrame(_Unwind_Context* context, void* state)
{
    auto* unwind = static_cast<TCreationUnwind*>(state);
    const auto address = static_cast<NativeUInt>(_Unwind_GetIP(context));
    if (address == 0 || unwind->Count >= unwind->Capacity) return _URC_END_OF_STACK;
    if (unwind->Skip > 0) {
        --unwind->Skip;
        return _URC_NO_REASON;
    }
    unwind->Returns[unwind->Count++] = address;
    return _URC_NO_REASON;
}

// The return addresses above the caller of this routine (itself and its
// caller are passed over). The unwinder reads the frame descriptions, so
// frames built without a frame pointer (the run time's, optimised) count.
[[gnu::noinline]] int CreationReturnsAboveHook(NativeUInt* returns, int capacity)
{
    TCreationUnwind unwind{returns, capacity, 0, 2};
    _Unwind_Backtrace(CollectCreationFrame, &unwind);
    asm volatile("" ::: "memory"); // no tail call: this frame is one of the two passed over
    return unwind.Count;
}

} // namespace

__attribute__((noinline)) int HandleCreateThread(pthread_t* thread, const pthread_attr_t* attributes,
                                                 TThreadRoutine start, void* parameter, NativeUInt)
{
    TPthreadCreate create = UnhookedCreate();
    if (!IsThreadVarsAllocated()) return create(thread, attributes, start, parameter);
    NativeUInt startAddress = reinterpret_cast<NativeUInt>(start);
    NativeUInt caller1 = 0, caller2 = 0, caller3 = 0;
    if (FilterApproves(startAddress, parameter, 0)) {
        caller1 = reinterpret_cast<NativeUInt>(GetFrameReturnAddress(1));
        caller2 = reinterpret_cast<NativeUInt>(GetFrameReturnAddress(2));
        caller3 = reinterpret_cast<NativeUInt>(GetFrameReturnAddress(3));
        // A creation asked for by the run time's own thread creation: the
        // program's call site lies two frames further out.
        if (IsLearnedBeginThreadReturn(caller3)) caller3 = reinterpret_cast<NativeUInt>(GetFrameReturnAddress(5));
    }
    Integer origin = 1;
    NativeUInt analyzedStart = startAddress;
    void* analyzedParameter = parameter;
    if (!(t_vars.InCreateHook || t_vars.NestingLevel > 0 || caller1 == 0))
        origin = AnalyzeThreadOrigin(analyzedStart, analyzedParameter, caller1, caller3, caller2);
    bool tracked = (origin != 1 || DefaultState() == dtsEnabled) && !t_vars.InCreateHook &&
                   t_vars.NestingLevel <= 0 && FilterApproves(startAddress, parameter, origin);
    if (!tracked) return create(thread, attributes, start, parameter);

    struct TInCreateHook {
        TInCreateHook() { t_vars.InCreateHook = 1; }
        ~TInCreateHook() { t_vars.InCreateHook = 0; }
    } inHook;
    auto* record = new TPallixThreadData(startAddress, GetCurrentThreadId(), caller3, caller2, caller1, parameter);
    auto* startRecord = new TThreadRecCTEx{start, parameter, record, String(), 2};
    if (record->GetKind() == tkGeneric && DefaultState() != dtsEnabled) {
        delete startRecord;
        delete record;
        return create(thread, attributes, start, parameter);
    }
    record->ResolveNames();
    int result = create(thread, attributes, CreateThreadStartWrapper, startRecord);
    if (result != 0) {
        delete startRecord;
        delete record;
    }
    return result;
}

Integer AnalyzeThreadOrigin(NativeUInt& startAddress, void*& parameter, NativeUInt caller1, NativeUInt caller2,
                            NativeUInt caller3)
{
    if (startAddress == reinterpret_cast<NativeUInt>(&RunPackedThreadStart)) startAddress = RuntimeWrapperAddress();
    TThreadOriginHook hook = g_originHook.load();
    if (!hook) return 1;
    TThreadOriginQuery query{startAddress, parameter, {caller1, caller2, caller3}, nullptr, 0, String()};
    hook(query);
    if (query.Thread) return 3;
    bool changed = query.StartAddress != startAddress || query.Parameter != parameter;
    startAddress = query.StartAddress;
    parameter = query.Parameter;
    return changed ? 2 : 1;
}

__attribute__((noinline)) pthread_t HandleBeginThread(void* attributes, NativeUInt stackSize, TThreadFunc threadFunc,
                                                      bool pxEnabled, const String& name, Cardinal* threadIdOut,
                                                      Cardinal, void* parameter)
{
    // The caller is the first frame out that is not the run time's own
    // thread creation (BeginThread, a thread object's Start): the program's
    // call site. Until those frames are learned it is the nearest one.
    NativeUInt returns[LearnedBeginThreadReturnsMax + 2];
    const int returnCount = CreationReturnsAboveHook(returns, LearnedBeginThreadReturnsMax + 2);
    std::copy(returns, returns + returnCount, t_lastCreationReturns);
    t_lastCreationReturnCount = returnCount;
    NativeUInt caller = reinterpret_cast<NativeUInt>(__builtin_return_address(0));
    for (int i = 0; i < returnCount; ++i)
        if (!IsLearnedBeginThreadReturn(returns[i])) {
            caller = returns[i];
            break;
        }
    if (threadIdOut) *threadIdOut = 0;
    auto* startRecord = new TThreadRecBTEx();
    startRecord->Func = threadFunc;
    startRecord->Parameter = parameter;
    startRecord->Name = name;
    startRecord->PXEnabled = pxEnabled ? 1 : 0;
    auto* record = new TPallixThreadData(RuntimeWrapperAddress(), GetCurrentThreadId(), caller, caller,
                                         reinterpret_cast<NativeUInt>(&BeginThread), startRecord);
    record->FName = name;
    record->FKind = tkBeginThread;
    record->ResolveNames();
    startRecord->Info = record;

    TPthreadCreate create = g_unhookedCreate.load();
    if (!create) create = RealPthreadCreate();
    pthread_attr_t own;
    const pthread_attr_t* attr = static_cast<const pthread_attr_t*>(attributes);
    bool ownAttr = !attr && stackSize != 0;
    if (ownAttr) {
        ::pthread_attr_init(&own);
        ::pthread_attr_setstacksize(&own, stackSize);
        attr = &own;
    }
    pthread_t thread{};
    int rc = create(&thread, attr, BeginThreadTrampoline, startRecord);
    if (ownAttr) ::pthread_attr_destroy(&own);
    if (rc != 0) {
        // The record goes with the start record, which owns it.
        delete startRecord->Info;
        delete startRecord;
        SetLastError(ErrnoToOSError(rc));
        return 0;
    }
    return thread;
}

void HandleExitThread(void* result, NativeUInt)
{
    if (IsThreadVarsAllocated() && !t_vars.InExitHook) {
        t_vars.InExitHook = 1;
        FreeThreadMemoryMap();
        if (TThreadsManager* manager = g_manager.load()) manager->NotifyThreadDone();
    }
    TPthreadExit exit = g_unhookedExit.load();
    if (!exit) BrokenInstallation(u"EventExitThread is not installed");
    exit(result);
    __builtin_unreachable();
}

void* CreateThreadStartWrapper(void* startRecord)
{
    ResetFPU();
    TThreadRecCTEx start = std::move(*static_cast<TThreadRecCTEx*>(startRecord));
    delete static_cast<TThreadRecCTEx*>(startRecord);
    RegisterNewThread(start.Info);
    if (!start.Name.empty()) NameThread(start.Name, 0);
    if (start.PXEnabled != 2) SetThreadLoggingState(0, start.PXEnabled == 1);
    // Runs also when the routine ends the thread with pthread_exit and the
    // stack unwinds past here.
    struct TEnd {
        ~TEnd() { EndWrappedThread(); }
    } end;
    if (TThreadRoutineWrapperHook hook = g_routineWrapperHook.load()) return hook(start.Func, start.Parameter);
    return start.Func(start.Parameter);
}

Cardinal BeginThreadStartWrapper(TThreadRecBTEx* startRecord)
{
    ResetFPU();
    TThreadRecBTEx start = std::move(*startRecord);
    delete startRecord;
    RegisterNewThread(static_cast<TPallixThreadData*>(start.Info));
    if (!start.Name.empty() && !IsMarkerName(start.Name)) NameThread(start.Name, 0);
    if (start.PXEnabled != 2) SetThreadLoggingState(0, start.PXEnabled == 1);
    struct TEnd {
        ~TEnd() { NotifyThreadDoneByID(0); }
    } end;
    try {
        if (!start.Func) return 0;
        if (TThreadRoutineWrapperHook hook = g_routineWrapperHook.load()) {
            // The hook runs plain routines; the function's exit code rides
            // in the pointer.
            struct TCall {
                TThreadFunc Func;
                void* Parameter;
            } call{start.Func, start.Parameter};
            void* result = hook(
                [](void* p) -> void* {
                    auto* c = static_cast<TCall*>(p);
                    return reinterpret_cast<void*>(static_cast<NativeUInt>(c->Func(c->Parameter)));
                },
                &call);
            return static_cast<Cardinal>(reinterpret_cast<NativeUInt>(result));
        }
        return start.Func(start.Parameter);
    } catch (const Exception&) {
        return HandleThreadException(std::current_exception());
    }
}

void* RunPackedThreadStart(void* packed) { return RuntimeThreadWrapper(packed); }

bool ThreadCreationFilter(NativeUInt startAddress, void* parameter, Integer originResult)
{
    if (!IsLoggerEnabled()) return false;
    if (startAddress != 0 || parameter != nullptr) {
        if (originResult != 0 || FindCurrentThreadData()) return IsThreadLoggingActive(0);
        return DecidedState(true);
    }
    return DecidedState(false);
}

bool InstallThreadHooks(bool flag)
{
    TThreadsManager* manager = g_manager.load();
    return manager && manager->InstallAPIHooks(flag);
}

void SetLearnedBeginThreadReturns(const std::vector<NativeUInt>& addresses)
{
    const int count = static_cast<int>(std::min<std::size_t>(addresses.size(), LearnedBeginThreadReturnsMax));
    g_learnedReturnCount.store(0);
    for (int i = 0; i < count; ++i) g_learnedReturns[i].store(addresses[static_cast<std::size_t>(i)]);
    g_learnedReturnCount.store(count);
}

std::vector<NativeUInt> GetLearnedBeginThreadReturns()
{
    std::vector<NativeUInt> addresses;
    const int count = g_learnedReturnCount.load();
    for (int i = 0; i < count; ++i) addresses.push_back(g_learnedReturns[i].load());
    return addresses;
}

bool IsLearnedBeginThreadReturn(NativeUInt address)
{
    if (address == 0) return false;
    const int count = g_learnedReturnCount.load();
    for (int i = 0; i < count; ++i)
        if (g_learnedReturns[i].load() == address) return true;
    return false;
}

std::vector<NativeUInt> TakeLastBeginThreadReturns()
{
    std::vector<NativeUInt> returns(t_lastCreationReturns, t_lastCreationReturns + t_lastCreationReturnCount);
    t_lastCreationReturnCount = 0;
    return returns;
}

bool UnpackRuntimeThreadStart(const TThreadOriginQuery& query, NativeUInt& routine, void*& parameter)
{
    if (query.StartAddress != RuntimeWrapperAddress() || !query.Parameter) return false;
    if (query.Callers[2] == reinterpret_cast<NativeUInt>(&BeginThread)) {
        // From the run time's hook point: the start record the new thread
        // gets (HandleBeginThread names BeginThread as the third caller).
        const auto* record = static_cast<const TThreadRecBTEx*>(query.Parameter);
        routine = reinterpret_cast<NativeUInt>(record->Func);
        parameter = record->Parameter;
    } else {
        // A raw creation of the run time's: the pair its wrapper unpacks.
        const auto* packed = static_cast<const TRuntimeThreadStart*>(query.Parameter);
        routine = reinterpret_cast<NativeUInt>(packed->Func);
        parameter = packed->Parameter;
    }
    return true;
}
