// The debug-information registry and the location look-up. See
// EDebugInfo.h.
//
// Look-ups run on any thread, also in the middle of exception handling:
// the sources list is serialised by the logger's process-wide lock, its
// creation and release take the write side of the read/write lock, and a
// look-up switches the logger off in its thread so that a fault inside a
// reader is not handled again.
#include "pallixlog/EDebugInfo.h"

#include "pallixlog/EAppType.h"
#include "pallixlog/EBase.h"
#include "pallixlog/ECore.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EReportText.h"
#include "pallixlog/EThreadsManager.h"
#include "pallixlog/ETypes.h"
#include "pallixlog/EUnmangle.h"
#include "rtl/Format.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "windows/ProcessServices.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace {

std::vector<TPXDebugInfoSourceClass>* g_classes = nullptr;
TPXDebugInfoList* g_list = nullptr;
std::atomic<bool> g_revalidate{false};
TInitDoneErrorHandler g_prevHandler = nullptr;
TMemLeaksCheckHook g_EDebugInfoPrevBeginCheck = nullptr;
TMemLeaksCheckHook g_EDebugInfoPrevEndCheck = nullptr;
int g_debugInfoStarts = 0;

struct TListLock {
    TListLock() { EnterGlobalLock(); }
    ~TListLock() { LeaveGlobalLock(); }
    TListLock(const TListLock&) = delete;
    TListLock& operator=(const TListLock&) = delete;
};

struct TWriteLock {
    TWriteLock() { BeginWriteAccess(); }
    ~TWriteLock() { EndWriteAccess(); }
    TWriteLock(const TWriteLock&) = delete;
    TWriteLock& operator=(const TWriteLock&) = delete;
};

// Raises the thread's logger nesting level for the duration of a look-up,
// so that the thread hooks recognise the logger's own work.
struct TNestingGuard {
    TNestingGuard() { SetLoggerNestingLevel(GetLoggerNestingLevel() + 1); }
    ~TNestingGuard() { SetLoggerNestingLevel(GetLoggerNestingLevel() - 1); }
    TNestingGuard(const TNestingGuard&) = delete;
    TNestingGuard& operator=(const TNestingGuard&) = delete;
};

// Switches the logger off in the calling thread while it is active there.
struct TLoggerOffGuard {
    bool FWasActive = IsLoggerActiveInCurrentThread();
    TLoggerOffGuard()
    {
        if (FWasActive) SetLoggerStateInThread(0, false);
    }
    ~TLoggerOffGuard()
    {
        if (FWasActive) SetLoggerStateInThread(0, true);
    }
    TLoggerOffGuard(const TLoggerOffGuard&) = delete;
    TLoggerOffGuard& operator=(const TLoggerOffGuard&) = delete;
};

void FreeClassList()
{
    delete g_classes;
    g_classes = nullptr;
}

void DebugInfoBeginCheck()
{
    if (g_EDebugInfoPrevBeginCheck) g_EDebugInfoPrevBeginCheck();
    // The class list lives on through the final check as an expected
    // leak; an empty one has no reason to.
    TListLock lock;
    if (g_classes && g_classes->empty()) FreeClassList();
}

void DebugInfoEndCheck()
{
    if (g_EDebugInfoPrevEndCheck) g_EDebugInfoPrevEndCheck();
    {
        TWriteLock write;
        TListLock lock;
        FreeClassList();
    }
    FreeDebugInfoList();
}

void ClearToAddress(NativeUInt address, TPXLocationInfo& info)
{
    info = TPXLocationInfo{};
    info.Address = address;
    info.DebugDetail = ddNone;
}

bool DebugInfoStartsWith(const String& text, const String& prefix)
{
    return !prefix.empty() && text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

String HexNoZeros(Integer value) { return IntToHex(static_cast<Cardinal>(value), 1); }

bool IsSourceExtension(const String& ext)
{
    for (const Char* known : {u".pas", u".dpr", u".c", u".cpp", u".inc"})
        if (SameText(ext, known)) return true;
    return false;
}

bool LocateSafely(NativeUInt address, TPXLocationInfo& info)
{
    ClearToAddress(address, info);
    bool found = false;
    TLoggerOffGuard off;
    try {
        // Created outside the lock (creation takes the write lock first);
        // used under it, so that a concurrent release cannot pull it away.
        GetDebugInfoList();
        TListLock lock;
        if (TPXDebugInfoList* list = PeekDebugInfoList()) found = list->GetLocationInfo(address, info);
    } catch (...) {
        ClearToAddress(address, info);
        found = false;
    }
    try {
        NormalizeLocationInfo(info);
    } catch (...) {
        ClearToAddress(address, info);
        found = false;
    }
    return found;
}

} // namespace

// --- the class registry ------------------------------------------------------------------

bool TPXDebugInfoList::NeedInfoSourceClassList()
{
    if (!g_classes && !IsLoggerFinalising()) g_classes = new std::vector<TPXDebugInfoSourceClass>();
    return g_classes != nullptr;
}

void TPXDebugInfoList::RegisterDebugInfoSource(TPXDebugInfoSourceClass cls)
{
    if (!cls || !NeedInfoSourceClassList()) return;
    if (std::find(g_classes->begin(), g_classes->end(), cls) != g_classes->end()) return;
    g_classes->push_back(cls);
    ForgetEmptySources();
}

void TPXDebugInfoList::RegisterDebugInfoSourceFirst(TPXDebugInfoSourceClass cls)
{
    if (!cls || !NeedInfoSourceClassList()) return;
    if (std::find(g_classes->begin(), g_classes->end(), cls) != g_classes->end()) return;
    g_classes->insert(g_classes->begin(), cls);
    ForgetEmptySources();
}

void TPXDebugInfoList::ForgetEmptySources()
{
    // A module's empty source records that no class registered at its
    // first look-up could read it; kept past a new registration, it would
    // leave that module unnamed for the rest of the process.
    TListLock lock;
    if (!g_list) return;
    std::vector<TPXDebugInfoSource*> empty;
    for (TPXDebugInfoSource* source : g_list->FItems)
        if (dynamic_cast<TEmptyDebugInfoSource*>(source)) empty.push_back(source);
    for (TPXDebugInfoSource* source : empty) {
        std::erase(g_list->FItems, source);
        source->_NotifyDelete = nullptr;
        source->DestroySource();
    }
}

void TPXDebugInfoList::UnRegisterDebugInfoSource(TPXDebugInfoSourceClass cls)
{
    if (!g_classes) return;
    g_classes->erase(std::remove(g_classes->begin(), g_classes->end(), cls), g_classes->end());
}

std::vector<TPXDebugInfoSourceClass> TPXDebugInfoList::RegisteredClasses()
{
    TListLock lock;
    return g_classes ? *g_classes : std::vector<TPXDebugInfoSourceClass>();
}

void RegisterDebugInfoSource(TPXDebugInfoSourceClass cls)
{
    TListLock lock;
    TPXDebugInfoList::RegisterDebugInfoSource(cls);
}

void RegisterDebugInfoSourceFirst(TPXDebugInfoSourceClass cls)
{
    TListLock lock;
    TPXDebugInfoList::RegisterDebugInfoSourceFirst(cls);
}

void UnRegisterDebugInfoSource(TPXDebugInfoSourceClass cls)
{
    TListLock lock;
    TPXDebugInfoList::UnRegisterDebugInfoSource(cls);
}

void SetDebugInfoRevalidation(bool value) { g_revalidate.store(value); }
bool GetDebugInfoRevalidation() { return g_revalidate.load(); }

// --- the live sources ----------------------------------------------------------------------

TPXDebugInfoList::~TPXDebugInfoList() { Clear(); }

void TPXDebugInfoList::Lock() { EnterGlobalLock(); }
void TPXDebugInfoList::Unlock() { LeaveGlobalLock(); }

TPXDebugInfoSource* TPXDebugInfoList::CreateSource(NativeUInt module)
{
    std::vector<TPXDebugInfoSourceClass> classes = g_classes ? *g_classes : std::vector<TPXDebugInfoSourceClass>();
    // Exact formats first: a module that has both its own debug data and
    // exports must be named by the data, not guessed from the exports.
    for (bool heuristic : {false, true}) {
        for (TPXDebugInfoSourceClass cls : classes) {
            if (!cls || !cls->Create || cls->Heuristic != heuristic) continue;
            TPXDebugInfoSource* source = cls->Create(module);
            if (!source) continue;
            bool usable = false;
            try {
                usable = source->InitializeSource();
            } catch (...) {
                source->DestroySource();
                throw;
            }
            if (usable) return source;
            source->DestroySource();
        }
    }
    return new TEmptyDebugInfoSource(module);
}

TPXDebugInfoSource* TPXDebugInfoList::GetItemFromModule(NativeUInt module)
{
    if (module == 0 || !IsKnownModule(module)) return nullptr;
    TListLock lock;
    for (TPXDebugInfoSource* source : FItems) {
        if (source->Module() != module || !source->StillLoaded()) continue;
        return dynamic_cast<TEmptyDebugInfoSource*>(source) ? nullptr : source;
    }
    TPXDebugInfoSource* source = CreateSource(module);
    ++FCreated;
    source->_NotifyDelete = [this](TPXDebugInfoSource* gone) { SourceDeleted(gone); };
    FItems.push_back(source);
    return source;
}

void TPXDebugInfoList::SourceDeleted(TPXDebugInfoSource* source)
{
    TListLock lock;
    FItems.erase(std::remove(FItems.begin(), FItems.end(), source), FItems.end());
}

Integer TPXDebugInfoList::GetCount()
{
    TListLock lock;
    return static_cast<Integer>(FItems.size());
}

TPXDebugInfoSource* TPXDebugInfoList::GetItems(Integer index)
{
    TListLock lock;
    return FItems.at(static_cast<std::size_t>(index));
}

void TPXDebugInfoList::RevalidateIfNeeded(NativeUInt module)
{
    if (!g_revalidate.load() || !IsModuleDataEncrypted(module)) return;
    g_revalidate.store(false);
    std::vector<TPXDebugInfoSource*> items = FItems;
    for (TPXDebugInfoSource* source : items) source->Revalidate();
}

bool TPXDebugInfoList::GetLocationInfo(NativeUInt address, TPXLocationInfo& info)
{
    TNestingGuard nesting;
    TListLock lock;
    auto module = reinterpret_cast<NativeUInt>(FindModuleBase(address));
    if (module != 0) {
        RevalidateIfNeeded(module);
        if (TPXDebugInfoSource* source = GetItemFromModule(module)) return source->GetLocationInfo(address, info);
    }
    ClearToAddress(address, info);
    return false;
}

String TPXDebugInfoList::GetUnitInfoByAddr(NativeUInt address)
{
    TNestingGuard nesting;
    TListLock lock;
    auto module = reinterpret_cast<NativeUInt>(FindModuleBase(address));
    if (module == 0) return {};
    RevalidateIfNeeded(module);
    TPXDebugInfoSource* source = GetItemFromModule(module);
    return source ? source->GetUnitInfoByAddr(address) : String();
}

void TPXDebugInfoList::Clear()
{
    TListLock lock;
    std::vector<TPXDebugInfoSource*> items;
    items.swap(FItems);
    for (TPXDebugInfoSource* source : items) {
        source->_NotifyDelete = nullptr;
        source->DestroySource();
    }
}

TPXDebugInfoList* GetDebugInfoList()
{
    {
        TListLock lock;
        if (g_list) return g_list;
    }
    if (IsLoggerFinalising()) return nullptr;
    TWriteLock write;
    TListLock lock;
    if (!g_list) g_list = new TPXDebugInfoList();
    return g_list;
}

TPXDebugInfoList* PeekDebugInfoList()
{
    TListLock lock;
    return g_list;
}

void ClearDebugInfoSources()
{
    TWriteLock write;
    TListLock lock;
    if (g_list) g_list->Clear();
}

void FreeDebugInfoList()
{
    TWriteLock write;
    TListLock lock;
    delete g_list;
    g_list = nullptr;
}

// --- safe entry points --------------------------------------------------------------------------

void GetLocationInfoSafe(NativeUInt address, TPXLocationInfo& info) { LocateSafely(address, info); }

bool FindLocationInfoSafe(NativeUInt address, TPXLocationInfo& info) { return LocateSafely(address, info); }

void GetLocationInfoForAddr(NativeUInt address, TPXLocationInfo& info) { LocateSafely(address, info); }

String GetUnitInfoSafe(NativeUInt address)
{
    TLoggerOffGuard off;
    try {
        GetDebugInfoList();
        TListLock lock;
        if (TPXDebugInfoList* list = PeekDebugInfoList()) return list->GetUnitInfoByAddr(address);
    } catch (...) {
    }
    return {};
}

String GetAddressText(NativeUInt address)
{
    TPXLocationInfo info;
    GetLocationInfoSafe(address, info);
    try {
        return LocationInfoToText(info, true, true, true, true, true, false);
    } catch (...) {
        return {};
    }
}

bool FillStackItem(NativeUInt address, Cardinal threadId, bool runningThread, TPallixDebugInfo& item, bool errorLine)
{
    TPXLocationInfo location;
    if (!FindLocationInfoSafe(address, location)) {
        ClearToAddress(address, location);
        try {
            NormalizeLocationInfo(location);
        } catch (...) {
            ClearToAddress(address, location);
        }
    }
    item = TPallixDebugInfo{};
    item.Location = location;
    item.RunningThread = runningThread;
    item.ErrorLine = errorLine;
    item.LeakType = ltNone;
    item.ThreadID = threadId;
    return location.DebugDetail > ddNone;
}

bool GetStackItemForAddress(NativeUInt address, TPallixDebugInfo& item)
{
    FillStackItem(address, 0, true, item, false);
    return item.Location.DebugInfo != nullptr;
}

// --- normalisation and text -----------------------------------------------------------------------

void NormalizeLocationInfo(TPXLocationInfo& info)
{
    if (info.Module == 0 && info.Address != 0)
        info.Module = reinterpret_cast<NativeUInt>(FindModuleBase(info.Address));
    if (info.Offset == 0 && info.Module != 0 && info.Module < info.Address)
        info.Offset = static_cast<Cardinal>(info.Address - info.Module);
    if (info.ModuleName.empty() && info.Module != 0)
        info.ModuleName = GetModuleFileNameStr(reinterpret_cast<HMODULE>(info.Module));
    if (info.ModuleType == mtUnknown && info.Module != 0)
        if (TPallixModulesListEx* list = PeekModulesList()) {
            list->Lock();
            if (TPallixModuleInfo* rec = list->FindModuleInfoByHandle(info.Module)) info.ModuleType = rec->ModuleType;
            list->Unlock();
        }
    if (info.BinaryFileName.empty()) info.BinaryFileName = info.ModuleName;
    // Only the name's own segments are split: a "." or "::" inside a
    // template's arguments or a parameter list belongs to them.
    if (std::size_t dot = FindTopLevel(info.ProcedureName, u"."); info.UnitName.empty() && dot != String::npos) {
        info.UnitName = Trim(StringView(info.ProcedureName).substr(0, dot));
        info.ProcedureName = Trim(StringView(info.ProcedureName).substr(dot + 1));
    }
    info.ProcedureName = ReplaceTopLevel(info.ProcedureName, u"::", u".");
    if (std::size_t dot = FindTopLevel(info.ProcedureName, u"."); info.ClassName.empty() && dot != String::npos) {
        info.ClassName = Trim(StringView(info.ProcedureName).substr(0, dot));
        info.ProcedureName = Trim(StringView(info.ProcedureName).substr(dot + 1));
    }
    if (!info.ProcedureName.empty() && info.UnitName.empty() && info.SourceName.empty()) {
        info.SourceName = ExtractFileName(info.BinaryFileName);
        info.UnitName = ChangeFileExt(info.SourceName, u"");
    }
    if (info.SourceName != info.UnitName && !info.UnitName.empty() && info.SourceName.empty())
        info.SourceName = info.UnitName + u".pas";
    else if (info.UnitName.empty() || IsSourceExtension(ExtractFileExt(info.SourceName)))
        info.UnitName = ChangeFileExt(info.SourceName, u"");
    if (!info.UnitName.empty() && (info.ClassName.empty() || info.ClassName == info.UnitName) &&
        info.ProcedureName == info.UnitName && info.UnitName != u"DllMain" && info.UnitName != u"dllmain") {
        info.ClassName.clear();
        info.ProcedureName = u"Initialization";
    }
    // The first line's own look-up is normalised too; a source that again
    // leaves its procedure-line offset open must not start another round.
    thread_local bool inFirstLine = false;
    if (info.LineNumber != 0 && info.ProcOffsetLine < 0 && inFirstLine) info.ProcOffsetLine = 0;
    if (info.LineNumber != 0 && info.ProcOffsetLine < 0) {
        NativeUInt start = info.Address - static_cast<NativeUInt>(static_cast<NativeInt>(info.OffsetFromProcName));
        TPXLocationInfo first;
        bool found = false;
        inFirstLine = true;
        try {
            found = info.DebugInfo ? info.DebugInfo->GetLocationInfo(start, first) : FindLocationInfoSafe(start, first);
        } catch (...) {
            inFirstLine = false;
            throw;
        }
        inFirstLine = false;
        info.ProcOffsetLine = found && first.LineNumber > 0 && first.LineNumber < info.LineNumber
                                  ? info.LineNumber - first.LineNumber
                                  : 0;
    }
    if (info.LineNumber != 0) info.DebugDetail = ddSourceCode;
    else if (!info.ProcedureName.empty()) info.DebugDetail = ddProcedure;
    else if (!info.UnitName.empty()) info.DebugDetail = ddUnit;
    else if (!info.BinaryFileName.empty()) info.DebugDetail = ddModule;
    else info.DebugDetail = ddNone;
}

String LocationInfoToText(const TPXLocationInfo& info, bool showModule, bool showOffsets, bool showLine,
                          bool showAddress, bool showRelativeAddress, bool showLineOffset)
{
    String text;
    bool relative = showRelativeAddress;
    String address = AddrToHex(info.Address);
    if (info.DebugDetail > ddNone) {
        String unit = info.UnitName;
        if (unit.empty() && (!info.ClassName.empty() || !info.ProcedureName.empty()))
            unit = ChangeFileExt(info.ModuleName, u"");
        String name = TPallixBaseStackList::ComposeName(info.ClassName, info.ProcedureName);
        if (DebugInfoStartsWith(name, info.UnitName + u"."))
            name.erase(0, info.UnitName.size() + 1);
        else if (DebugInfoStartsWith(name, unit + u"."))
            name.erase(0, unit.size() + 1);
        auto dotted = [&] {
            if (!name.empty() && name[0] != u' ') name = u"." + name;
        };
        if (info.LineNumber > 0 && showLine) {
            dotted();
            String lineOffset = showLineOffset ? Format(u" + %d", {info.ProcOffsetLine}) : String();
            String offset;
            if (showOffsets)
                offset = info.OffsetFromLineNumber < 0 ? u" - $" + HexNoZeros(-info.OffsetFromLineNumber)
                                                       : u" + $" + HexNoZeros(info.OffsetFromLineNumber);
            String body = unit + name + u" (Line " + UIntToStr(static_cast<Cardinal>(info.LineNumber)) + u", \"" +
                          info.SourceName + u"\"" + lineOffset + u")" + offset;
            text = showAddress ? u"[" + address + u"] " + body : body;
        } else {
            String offset = showOffsets ? u" + $" + HexNoZeros(info.OffsetFromProcName) : String();
            if (!unit.empty()) dotted();
            String body = unit + name + offset;
            text = showAddress ? u"[" + address + u"] " + body : body;
        }
    } else {
        // A bare address shows its module-relative form only beside itself.
        relative = showAddress && showRelativeAddress;
        text = showAddress ? u"[" + address + u"]" : String();
    }
    if (relative) text = u"(" + IntToHex(info.Offset, 8) + u") " + text;
    if (showModule) {
        String module = Format(u"{%-12s}", {ExtractFileName(info.ModuleName)});
        if (relative) text.insert(10, module);
        else text = module + text;
    }
    return text;
}

// --- the start/stop failure handler ------------------------------------------------------------------

void DebugInfoInitDoneErrorHandler(TInitDoneProc routine, const String& unitName)
{
    if (IsDebuggerAttached()) BreakToDebugger();
    String message = u"General internal error.";
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const Exception& e) {
            message = e.GetMessage();
        } catch (...) {
        }
    }
    // A C++ exception carries no fault address; the failing routine's own
    // address stands for it.
    String location = GetAddressText(reinterpret_cast<NativeUInt>(routine));
    String text = message + u"\r\n\r\n" + Format(u"%s (Location: %s)", {unitName, location}) +
                  u"\r\n\r\n(report generated by EDebugInfo.DebugInfoInitDoneErrorHandler)\r\n"
                  u"Press Ctrl + C to copy report to clipboard";
    try {
        ReportFatalErrorAndTerminate(text);
    } catch (const Exception&) {
        // The report itself failed; the process ends all the same.
    }
    TerminateProcess(PX_EXIT_FATAL);
}

// --- unit ---------------------------------------------------------------------------------------------

void EDebugInfoStart()
{
    if (g_debugInfoStarts++ != 0) return;
    g_prevHandler = GetInitDoneErrorHandler();
    SetInitDoneErrorHandler(DebugInfoInitDoneErrorHandler);
    SafeExec(
        [] {
            g_EDebugInfoPrevBeginCheck = MemLeaksBeginCheckHook.exchange(DebugInfoBeginCheck);
            g_EDebugInfoPrevEndCheck = MemLeaksEndCheckHook.exchange(DebugInfoEndCheck);
        },
        u"EDebugInfo.Init");
}

void EDebugInfoStop()
{
    if (g_debugInfoStarts == 0 || --g_debugInfoStarts != 0) return;
    SetInitDoneErrorHandler(g_prevHandler);
    SafeExec(
        [] {
            TMemLeaksCheckHook ours = DebugInfoBeginCheck;
            MemLeaksBeginCheckHook.compare_exchange_strong(ours, g_EDebugInfoPrevBeginCheck);
            ours = DebugInfoEndCheck;
            MemLeaksEndCheckHook.compare_exchange_strong(ours, g_EDebugInfoPrevEndCheck);
            FreeDebugInfoList();
        },
        u"EDebugInfo.Done");
}

String DebugSourceFileName(const TPXDebugInfoSource& source)
{
    String name = source.FileName();
    return name.empty() ? GetLoadedModuleFileName(source.Module()) : name;
}
