// The logger's top unit (see ExceptionLog7.h).
#include "pallixlog/ExceptionLog7.h"

#include "pallixlog/EAppType.h"
#include "pallixlog/EAnsiFileNamesFix.h"
#include "pallixlog/EBase.h"
#include "pallixlog/EConfig.h"
#include "pallixlog/ECipher.h"
#include "pallixlog/EDebugInfo.h"
#include "pallixlog/EDisAsm.h"
#include "pallixlog/EEncoding.h"
#include "pallixlog/EEvents.h"
#include "pallixlog/EException.h"
#include "pallixlog/EExceptionHook.h"
#include "pallixlog/EExceptionManager.h"
#include "pallixlog/EExceptionReaders.h"
#include "pallixlog/EFreezeDetect.h"
#include "pallixlog/ELogBuilder.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EResLeaks.h"
#include "pallixlog/EReportText.h"
#include "pallixlog/ESocket.h"
#include "pallixlog/EStackFormatters.h"
#include "pallixlog/EStringsLowLevel.h"
#include "pallixlog/ESysDLLs.h"
#include "pallixlog/ESystemInfo.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EThreadsManager.h"
#include "pallixlog/EVariables.h"
#include "rtl/DateUtils.h"
#include "rtl/Format.h"
#include "rtl/HoldOff.h"
#include "rtl/Paths.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/ProcessServices.h"
#include "windows/Thread.h"
#include "windows/ThreadLayer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

namespace {

std::atomic<bool> g_loggerStarted{false};
std::atomic<bool> g_startedActive{false};
std::atomic<Cardinal> g_allowedRenderMethods{0};
std::atomic<bool> g_panicCleanupRan{false};
std::atomic<bool> g_dbgHelpPathSet{false};
TPanicHook g_topUnitPreviousPanicHook = nullptr;
String g_supportAddress;

// One leak check at a time: the memory filter runs it on one thread at the
// end of the program.
THoldOffMutex g_leaksLock;
TStackListPtr g_leakList;
NativeUInt g_leakTotalSize = 0;
NativeUInt g_leakTotalCount = 0;
NativeUInt g_leakReportAddress = 0;
NativeUInt g_leakDefaultAddress = 0;
TStackListPtr g_resLeakList;

constexpr Integer kMaxLeakFrames = 36;

String Hex8(NativeUInt value) { return Format(u"%.8X", {static_cast<UInt64>(value)}); }

TPallixLeaksOptions AllOffLeaksOptions()
{
    TPallixLeaksOptions off{};
    return off;
}

String ReadableExceptionClass(const std::exception_ptr& p, String& message)
{
    if (!p) return String();
    try {
        std::rethrow_exception(p);
    } catch (const Exception& e) {
        message = e.GetMessage();
        return e.ClassName();
    } catch (...) {
        return String();
    }
}

} // namespace

// --- accessors -----------------------------------------------------------------------------

bool IsPallixLogInstalled() { return IsLoggerActivated(); }
bool IsPallixLogActive() { return IsLoggerEnabled(); }
bool IsPallixLogActiveInThread(Cardinal threadId) { return IsThreadLoggingActive(threadId); }
void SetPallixLogState(bool enabled) { SetLoggerEnabled(enabled); }
void SetPallixLogStateInThread(Cardinal threadId, bool enabled) { SetThreadLoggingState(threadId, enabled); }
TPallixModuleOptions* CurrentPallixLogOptions() { return GetMainModuleOptions(); }
bool IsLoggerStarted() { return g_loggerStarted.load(); }

// --- the default call-stack class ----------------------------------------------------------

namespace {
// The generic class's reference, as a list of it gives it.
TPallixStackListClass GenericStackListClass()
{
    static const TPallixStackListClass cls = [] {
        TStackListPtr list(CreateChecked<TGenericStackList>());
        return list->GetClass();
    }();
    return cls;
}
} // namespace

TPallixStackListClass StackListClassForRenderMethods(Cardinal allowedRenderMethods)
{
    switch (allowedRenderMethods) {
    case 8: return StackListClassV6();
    case 32:
    case 64: return StackListClassV7();
    default: return GenericStackListClass();
    }
}

void ApplyAllowedRenderMethods(Cardinal allowedRenderMethods)
{
    g_allowedRenderMethods = allowedRenderMethods;
    SetDefaultStackListClass(StackListClassForRenderMethods(allowedRenderMethods));
}

TPallixStackListClass DefaultCallStackClass() { return GetDefaultStackListClass(); }
Cardinal GetAllowedRenderMethods() { return g_allowedRenderMethods.load(); }

// --- panic ------------------------------------------------------------------------------------

void PanicCleanup()
{
    if (g_topUnitPreviousPanicHook) g_topUnitPreviousPanicHook();
    g_panicCleanupRan = true;
    DisableLeakTracking();
    resleaks::DisableResourceLeakTracking();
    ActivateMemoryLeakCheck(AllOffLeaksOptions());
    SetLoggerEnabled(false);
}

bool WasPanicCleanupRun() { return g_panicCleanupRan.load(); }

// --- start-up ---------------------------------------------------------------------------------

namespace {

// The debugging-help library named by the options, else by the user's
// registry; with neither it loads the default way.
void LoadConfiguredDbgHelp(const TPallixModuleOptions& options)
{
    if (g_dbgHelpPathSet.load()) return;
    String path = options.GetDbgHelpDLL();
    if (path.empty())
        path = ReadRegString(HKEY_CURRENT_USER, u"\\Software\\PallixLab\\PallixLog\\7.0", u"DbgHelpPath", String());
    if (!path.empty()) {
        SetDbgHelpLibraryPath(path);
        g_dbgHelpPathSet = true;
    }
    GetDbgHelpHandle();
}

} // namespace

bool StartUp()
{
    TPallixModuleOptions* options = GetMainModuleOptions();
    if (!options) return false;
    if (options->GetOptionBool(u"UseLowLevel", true)) InstallCreateFileAHook();
    if (TPallixModulesListEx* modules = GetModulesList()) modules->Refresh(false);
    ConfigureExceptionHooks(options->GetcsoCaptureOnlyModuleExceptions());
    MarkLoggerActivated();
    SetInternalErrorHook(InternalErrorReport);
    ApplyAllowedRenderMethods(options->GetcsoAllowedRenderMethods());
    LoadConfiguredDbgHelp(*options);
    const NativeUInt main = reinterpret_cast<NativeUInt>(GetMainModuleHandle());
    if (IsRunningInIDE() || !ModuleHasLoggerData(main)) {
        SetLoggerEnabled(false);
        return false;
    }
    g_loggerStarted = true;
    SetLeaksBeginHook(LeakCheckBegin);
    SetLeakHook(LeakAdd);
    SetLeaksEndHook(LeakShow);
    SetComponentNameHook(ObjectNameOf);
    resleaks::SetResLeaksBeginHook(ResLeakCheckBegin);
    resleaks::SetResLeakHook(ResLeakAdd);
    resleaks::SetResLeaksEndHook(ResLeakShow);
    SetMemoryErrorHook(MemoryErrorHandler);
    InstallExceptionHooks();
    StartHangDetection();
    SetDefaultThreadState(options->GetDefaultThreadState());
    g_startedActive = IsLoggerActiveInCurrentThread();
    SetLoggerEnabled(false);
    return g_startedActive.load();
}

void Activate(TPallixModuleOptions* options)
{
    if (!options) return;
    if (options->GetloMinLeakSize() < 0) LowLevelRunError(RE_RANGE_ERROR);
    SetLeakReportLimits(static_cast<NativeUInt>(options->GetloMinLeakSize()), options->GetloMaxLeaks());
    TPallixLeaksOptions leaks = AllOffLeaksOptions();
    if (g_startedActive.load() && options->GetActivatePallixLog()) {
        leaks = options->GetLeaksOptions();
    } else {
        if (options->GetloShareMM()) leaks.Bytes[0] |= leakopt::loShareMM;
        if (options->GetloAttemptToUseSharedMM()) leaks.Bytes[1] |= leakopt::loAttemptToUseSharedMM;
    }
    ActivateMemoryLeakCheck(leaks);
    resleaks::ActivateMemoryLeakCheck(leaks);
    if (options->GetOptionBool(u"UseLowLevel", true)) InstallThreadHooks(true);
    if (TExceptionManager* manager = GetExceptionManager()) ActivateExceptionManager(manager);
    // The threads layer passes over the run time's own creation frames when
    // it notes who asked for a thread; where it has not learned them, it
    // takes the ones measured here.
    if (GetLearnedBeginThreadReturns().empty()) {
        MeasureThreadCallSites();
        const std::vector<NativeUInt> returns = RuntimeCreationReturns();
        if (!returns.empty()) SetLearnedBeginThreadReturns(returns);
    }
    SetLoggerEnabled(options->GetActivatePallixLog());
}

void Done()
{
    if (!g_loggerStarted.load()) return;
    StopHangDetection();
    UninstallExceptionHooks();
    if (IsLoggerActiveInCurrentThread()) SetLoggerEnabled(IsThreadLoggingActive(GetCurrentThreadId()));
    g_loggerStarted = false;
}

void ExceptionLog7Init()
{
    // The units below this one start first.
    ELogBuilderInit();
    ESocketStart();
    if (GetPanicHook() != PanicCleanup) g_topUnitPreviousPanicHook = GetPanicHook();
    SetPanicHook(PanicCleanup);
    // The same end runs whether or not a step raised: a logger that started
    // is activated, else neither leak filter is left with stored options.
    const auto end = [] {
        TPallixModuleOptions* options = GetMainModuleOptions();
        if (g_loggerStarted.load() && options) {
            Activate(options);
        } else {
            ActivateMemoryLeakCheck(AllOffLeaksOptions());
            resleaks::ActivateMemoryLeakCheck(AllOffLeaksOptions());
        }
        // The last logger unit has started.
        ClearLoggerInitialising();
    };
    try {
        SetThreadModuleHook(IsThreadNameProtected);
        SetSymbolNameTransformHook(EncryptThreadName);
        // Measured afresh: the roads threads start by are in place now.
        ForgetThreadCallSites();
        SetThreadKindHook(ThreadKindDetector);
        SetThreadOriginHook(ThreadOriginOf);
        SetThreadRoutineIdentification(IdentifyThreadRoutine);
        FindThreadStartThunk();
        if (GetModuleOptions(reinterpret_cast<NativeUInt>(GetMainModuleHandle()))) StartUp();
    } catch (...) {
        end();
        throw;
    }
    end();
}

void ExceptionLog7Done()
{
    Done();
    if (GetPanicHook() == PanicCleanup) SetPanicHook(g_topUnitPreviousPanicHook);
    SetThreadKindHook(nullptr);
    SetThreadOriginHook(nullptr);
    if (GetThreadRoutineIdentification() == IdentifyThreadRoutine) SetThreadRoutineIdentification(nullptr);
    SetSymbolNameTransformHook(nullptr);
    SetThreadModuleHook(nullptr);
    ESocketStop();
    ELogBuilderDone();
}

// --- the internal-error report -----------------------------------------------------------------

const Char* const CallStackCutMarker =
    u"-= call stack is cut to save message space (see log file for more details) =-";

String FormatInternalErrorReport(const TInternalErrorFacts& f)
{
    // The labels line up as "LastException : ": padded to 14, then ": ".
    auto line = [](const Char* label, const String& value) {
        String l = label;
        l.resize(14, u' ');
        return l + u": " + value + u"\r\n";
    };
    String text;
    text += line(u"Version", u"7.1.1.0");
    text += line(u"Date", f.Date);
    text += line(u"OS", f.OS);
    text += line(u"RAD", u"GCC " __VERSION__ u"");
    text += line(u"Dump", f.Dump);
    text += line(u"Section", f.Section);
    text += line(u"Descr", f.Description);
    text += u"\r\n";
    text += line(u"Address", f.Address);
    text += line(u"Module", f.Module);
    text += line(u"Exception", f.ExceptionClass);
    text += line(u"Message", f.ExceptionMessage);
    text += line(u"Call Stack", CallStackCutMarker);
    text += u"\r\n";
    text += line(u"LastAddr", f.LastAddr);
    text += line(u"LastModule", f.LastModule);
    text += line(u"LastException", f.LastException);
    text += line(u"LastMessage", f.LastMessage);
    text += line(u"Call Stack", CallStackCutMarker);
    text += u"\r\n";
    text += line(u"ActiveObj", u"(" + f.ActiveClass + u") " + f.ActiveMessage);
    text += line(u"ActiveAddr", f.ActiveAddr);
    text += u"\r\n";
    text += u"Bug report file is located here:\r\n";
    text += f.LogFileName + u"\r\n";
    return text;
}

String InternalErrorLogFileName()
{
    String name = ChangeFileExt(GetModuleFileNameStr(GetExeModuleHandle()), u".log");
    GetWritableFileName(name, false, false);
    return name;
}

String AddressLocationLine(NativeUInt address)
{
    TPXLocationInfo info;
    GetLocationInfoSafe(address, info);
    return Format(u"$%s - [%s] %s - %s - %s - %s - %d[%d]",
                  {Hex8(address), Hex8(info.Module), info.ModuleName, info.UnitName, info.ClassName,
                   info.ProcedureName, info.LineNumber, info.OffsetFromProcName});
}

String GetCallStackDump(NativeUInt address)
{
    String text;
    try {
        TPallixDebugDetails details{ddModule, ddUnit, ddProcedure, ddSourceCode};
        TStackListPtr list(StackListClassV7()->Create());
        list->SetDebugDetails(details);
        list->Build(address, 0, 0, -1, -1, details, GetCurrentThreadId(), true, true, false, 0x7FFFFFFE, 0, nullptr);
        for (Integer i = 0; i < list->Count(); ++i) {
            const TPallixDebugInfo* item = list->GetItem(i);
            const TPXLocationInfo& loc = item->Location;
            String frame = Format(u"%s $%s - [%s] %s ", {Format(u"%.2X", {i}), Hex8(loc.Address), Hex8(loc.Module),
                                                        loc.ModuleName});
            if (loc.LineNumber != 0)
                frame += Format(u"- %s - %s - %s - %d[%d]", {loc.UnitName, loc.ClassName, loc.ProcedureName,
                                                             loc.LineNumber, loc.OffsetFromProcName});
            if (i > 0) text += String(16, u' ');
            text += frame + u"\r\n";
        }
    } catch (const Exception& e) {
        text += u"\r\n" + Format(u"(GetCallStackDump fail) %16x: %s", {static_cast<UInt64>(address), e.GetMessage()});
    }
    return text;
}

void SetInternalErrorSupportAddress(const String& address) { g_supportAddress = address; }

void InternalErrorReport(const String& section, const String& description, Cardinal, void*, void* osExceptionRecord,
                         void* address, void* object)
{
    try {
        TInternalErrorFacts f;
        f.Section = section;
        f.Description = description;
        try {
            f.Date = DateTimeToMailDate(Now());
        } catch (...) {
        }
        try {
            f.OS = GetOSNameText();
        } catch (...) {
        }
        // The exception being raised, when there is one.
        const NativeUInt eAddress = reinterpret_cast<NativeUInt>(GetThreadErrorContext().Address);
        f.ExceptionClass = ReadableExceptionClass(std::current_exception(), f.ExceptionMessage);
        if (eAddress != 0 && eAddress < 0xFFFFFFE1 && IsReadableMemory(reinterpret_cast<const void*>(eAddress), 32)) {
            const auto* bytes = reinterpret_cast<const Byte*>(eAddress);
            for (int i = 0; i < 32; ++i) f.Dump += u"$" + Format(u"%.2X", {bytes[i]}) + u" ";
        }
        f.Address = AddressLocationLine(eAddress);
        f.Module = GetModuleFileNameStr(FindModuleBase(eAddress));
        String lastDump = u"CallStack = nil";
        if (TExceptionManager* manager = GetExceptionManager()) {
            if (TPallixExceptionInfo* last = manager->GetLastThreadException()) {
                const NativeUInt lastAddress = last->GetInfo().ExceptionAddress;
                f.LastAddr = AddressLocationLine(lastAddress);
                f.LastModule = GetModuleFileNameStr(FindModuleBase(lastAddress));
                f.LastException = last->GetExceptionClass();
                f.LastMessage = last->GetExceptionMessage();
                if (last->HasCallStack()) lastDump = CallStackToText(last->GetCallStack());
            }
        }
        // The active object: an exception of the program, an information
        // object, or only an OS record.
        const NativeUInt o = reinterpret_cast<NativeUInt>(object);
        if (TPallixExceptionInfo* info = TExceptionManager::CheckExceptionInfo(o)) {
            f.ActiveClass = info->GetExceptionClass();
            f.ActiveMessage = info->GetExceptionMessage();
        } else if (Exception* e = o ? ExceptionFromObject(o) : nullptr) {
            f.ActiveClass = e->ClassName();
            f.ActiveMessage = e->GetMessage();
        }
        NativeUInt activeAddress = reinterpret_cast<NativeUInt>(address);
        if (f.ActiveClass.empty() && f.ActiveMessage.empty() && osExceptionRecord) {
            const auto* r = static_cast<const TExceptionRecord*>(osExceptionRecord);
            if (IsRunTimeExceptionCode(r->ExceptionCode) && r->NumberParameters >= 2) {
                if (activeAddress == 0) activeAddress = r->ExceptionInformation[0];
                if (IsValidObject(r->ExceptionInformation[1]))
                    if (Exception* e = ExceptionFromObject(r->ExceptionInformation[1])) {
                        f.ActiveClass = e->ClassName();
                        f.ActiveMessage = e->GetMessage();
                    }
            } else {
                f.ActiveClass = u"not an exception object of this program";
                f.ActiveMessage = u"External exception " + Hex8(r->ExceptionCode);
                const Cardinal n = r->NumberParameters < 15 ? r->NumberParameters : 15;
                for (Cardinal i = 0; i < n; ++i) f.ActiveMessage += u" " + Hex8(r->ExceptionInformation[i]);
            }
            if (activeAddress == 0) activeAddress = r->ExceptionAddress;
        }
        f.ActiveAddr = AddressLocationLine(activeAddress);
        f.LogFileName = InternalErrorLogFileName();
        const String report = FormatInternalErrorReport(f);

        // The log file is replaced, with the stacks in place of the markers.
        String full = report;
        const String marker = CallStackCutMarker;
        std::size_t at = full.find(marker);
        if (at != String::npos) {
            const String dump = GetCallStackDump(eAddress);
            full.replace(at, marker.size(), dump);
            at = full.find(marker, at + dump.size());
            if (at != String::npos) full.replace(at, marker.size(), lastDump);
        }
        ForceDeleteFile(f.LogFileName);
        if (FILE* file = std::fopen(StringToUTF8(f.LogFileName).c_str(), "wb")) {
            std::string bytes;
            for (Char c : full) bytes += c < 0x80 ? static_cast<char>(c) : '?';
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
        }

        Dump(report);
        const String box = g_supportAddress.empty()
                               ? Format(u"Error: '%s'\r\n\r\nThis is an internal PallixLog bug.", {report})
                               : Format(u"Error: '%s'\r\n\r\nThis is an internal PallixLog bug.\r\nPlease, send file "
                                        u"\"%s\" to %s",
                                        {report, f.LogFileName, g_supportAddress});
        MessageBoxW(nullptr, box, u"PallixLog 7.1.1.0 crash report",
                    MB_SERVICE_NOTIFICATION | MB_TOPMOST | MB_TASKMODAL | MB_ICONERROR);
    } catch (const std::exception& e) {
        WriteDebugOutput(u"FullInternalErrorReport fail: " + UTF8ToString(e.what()));
    } catch (...) {
        WriteDebugOutput(u"FullInternalErrorReport fail: unknown");
    }
    TerminateProcess(0x8007001F);
}

// --- leaks -----------------------------------------------------------------------------------------

String MemoryTypeName(TBlockType type)
{
    switch (type) {
    case btObject: return u"OBJECT";
    case btString: return u"STRING";
    case btDynArray: return u"ARRAY";
    default: return u"DATA";
    }
}

String ObjectNameOf(void* object)
{
    (void)object;
    // No component class lives in the logger's blocks here.
    return String();
}

String MemoryLeakMessage(NativeUInt totalSize, NativeUInt totalCount)
{
    TPallixModuleOptions* options = GetMainModuleOptions();
    auto text = [&](TMessageType type) {
        return options ? options->GetCustomizedExpandedTexts(type) : GetDefaultText(type);
    };
    return Format(u"%s: %s=%d; %s=%d", {text(mtMemLeak), text(mtCallStack_LeakSize), static_cast<Int64>(totalSize),
                                        text(mtCallStack_LeakCount), static_cast<Int64>(totalCount)});
}

NativeUInt LeakTotalSize() { return g_leakTotalSize; }
NativeUInt LeakTotalCount() { return g_leakTotalCount; }

namespace {

// What one leak adds to a report's list: the frames of its call stack that
// reach a procedure, the first marked as the leak's own line.
struct TLeakFacts {
    void* Block;
    TBlockType MemoryType;
    TPallixLeakType Type;
    UInt64 Size;
    UInt64 Count;
    Cardinal Methods;
};

// Answers whether any frame was kept. The caller holds g_leaksLock.
bool AddLeakFrames(TPallixBaseStackList& list, const TLeakFacts& leak, const String& description,
                   const NativeUInt* callStack)
{
    bool kept = false;
    NativeUInt previous = 0;
    for (Integer i = 0; callStack && i < kMaxLeakFrames && callStack[i] != 0; ++i) {
        if (callStack[i] == previous) continue;
        previous = callStack[i];
        TPallixDebugInfo item;
        FillStackItem(FindCallBeforeReturnAddr(callStack[i], false), GetCurrentThreadId(), true, item, !kept);
        if (item.Location.DebugDetail != ddProcedure && item.Location.DebugDetail != ddSourceCode) continue;
        if (kept && list.Count() > 0) {
            const TPallixDebugInfo* last = list.GetItem(list.Count() - 1);
            if (last->LeakBlock == leak.Block && last->Location.Address == item.Location.Address) continue;
        }
        item.ErrorLine = !kept;
        item.LeakType = leak.Type;
        item.LeakMemoryType = leak.MemoryType;
        item.LeakDescription = description;
        item.LeakSize = leak.Size;
        item.LeakCount = leak.Count;
        item.LeakBlock = leak.Block;
        item.Methods = leak.Methods;
        list.Add(item);
        kept = true;
    }
    return kept;
}

// The main module's options shaped for a leak report: it shows the leaks,
// not the machine, and offers no restart or termination.
void PrepareLeakReportOptions()
{
    TPallixModuleOptions* options = GetMainModuleOptions();
    if (!options) return;
    options->SetloSaveAssemblerAndCPUSections(false);
    options->SetloSaveModulesAndProcessesSections(false);
    options->SetsndSendScreenshot(false);
    options->SetedoAttachScreenshotChecked(false);
    options->SetedoShowAttachScreenshotOption(false);
    options->SetedoRestartChecked(false);
    options->SetTerminateBtnChecked(false);
    options->SetTerminateBtnOperation(tbNone);
    options->SetCustomizedTexts(mtDialog_CallStackCaption, options->GetCustomizedTexts(mtDialog_LeaksCaption));
    options->SetCustomizedTexts(mtDialog_CallStackHeader, options->GetCustomizedTexts(mtDialog_LeaksHeader));
    // The leak tracers' frames are shown too.
    options->SetcsoAllowedRenderMethods(options->GetcsoAllowedRenderMethods() | 2 | 4);
}

// Runs the report-and-dialog step for one leak report over list (which the
// information object borrows).
void ShowLeakReport(TPallixBaseStackList* list, Exception& leak, NativeUInt address)
{
    const HRESULT com = SafeCoInitialize(nullptr);
    struct TComEnd {
        bool Initialized;
        ~TComEnd()
        {
            if (Initialized) SafeCoUninitialize();
        }
    } comEnd{com >= 0};
    PrepareLeakReportOptions();
    TExceptionData data;
    FillExceptionDataFromObject(address, leak, nullptr, data);
    if (TPallixExceptionInfo* info = TPallixExceptionInfo::Create(data, true, false, list)) {
        TResponse response;
        // The notify handlers see the leak report as they see every other:
        // a site's policy sets its reports' dialog and delivery there (the
        // stored options carry none), and may keep a report back.
        const bool handle = NotifyExceptionNotify(info);
        if (TShowExceptionDialogProc show = GetShowExceptionDialogProc(); show && handle)
            show(info, false, false, response);
        // The leak's exception object ends with the caller and was never
        // raised: nothing else tells the info it is gone, and an info that
        // waits for it is never freed.
        info->ExceptionObjectGone();
        info->Delete();
    }
}

} // namespace

void LeakCheckBegin(void*, bool, const String&)
{
    if (!IsLoggerActiveInCurrentThread()) return;
    std::lock_guard<THoldOffMutex> lock(g_leaksLock);
    g_leakTotalSize = 0;
    g_leakTotalCount = 0;
    g_leakDefaultAddress = reinterpret_cast<NativeUInt>(GetCurrentAddress());
    g_leakReportAddress = g_leakDefaultAddress;
    if (!g_leakList) g_leakList.reset(GetDefaultStackListClass()->Create());
}

void LeakAdd(void* data, TBlockType blockType, const String& description, const NativeUInt* callStack,
             Cardinal groupCount, NativeUInt groupSize, NativeUInt)
{
    if (!IsLoggerActiveInCurrentThread()) return;
    try {
        std::lock_guard<THoldOffMutex> lock(g_leaksLock);
        if (!g_leakList) g_leakList.reset(GetDefaultStackListClass()->Create());
        TPallixLeaksOptions leakOptions{};
        GetMemLeaksOptions(leakOptions);
        const bool raw = (leakOptions.Bytes[2] & leakopt::loRAWTracing) != 0;
        const TLeakFacts leak{data, blockType, ltMemoryLeak, groupSize, groupCount, raw ? 4u : 2u};
        if (AddLeakFrames(*g_leakList, leak, description, callStack)) {
            g_leakTotalSize += groupSize;
            g_leakTotalCount += groupCount;
            if (g_leakReportAddress == g_leakDefaultAddress) g_leakReportAddress = callStack[0];
        }
    } catch (...) {
        ReportInternalError(u"MemLeaksAddHandler", u"Internal_AddLeak");
    }
}

void LeakShow(void*, bool, const String&)
{
    if (!IsLoggerActiveInCurrentThread()) return;
    std::unique_lock<THoldOffMutex> lock(g_leaksLock);
    TStackListPtr list(g_leakList.release());
    if (g_leakTotalSize == 0 || !list || list->Count() == 0) return;
    const NativeUInt totalSize = g_leakTotalSize;
    const NativeUInt totalCount = g_leakTotalCount;
    const NativeUInt address = g_leakReportAddress;
    lock.unlock();
    try {
        EMemoryLeak leak(MemoryLeakMessage(totalSize, totalCount));
        ShowLeakReport(list.get(), leak, address);
    } catch (...) {
        ReportInternalError(u"MemLeaksShowHandler", u"Internal_ShowLeaks");
    }
}

void ResLeakCheckBegin()
{
    if (!IsLoggerActiveInCurrentThread()) return;
    std::lock_guard<THoldOffMutex> lock(g_leaksLock);
    if (!g_resLeakList) g_resLeakList.reset(GetDefaultStackListClass()->Create());
}

void ResLeakAdd(const String& description, const String&, const String&, const String&, const NativeUInt* callStack)
{
    if (!IsLoggerActiveInCurrentThread()) return;
    try {
        std::lock_guard<THoldOffMutex> lock(g_leaksLock);
        if (!g_resLeakList) g_resLeakList.reset(GetDefaultStackListClass()->Create());
        // The frames carry the tracer that recorded the resource's stack.
        const bool raw = (resleaks::GetResLeaksOptions().Bytes[2] & resleaks::resopt::loResRAWStackTrace) != 0;
        const TLeakFacts leak{nullptr, btData, ltResourceLeak, 0, 1, raw ? 4u : 2u};
        AddLeakFrames(*g_resLeakList, leak, description, callStack);
    } catch (...) {
        ReportInternalError(u"ResLeaksAddHandler", u"Internal_AddLeak");
    }
}

void ResLeakShow()
{
    if (!IsLoggerActiveInCurrentThread()) return;
    std::unique_lock<THoldOffMutex> lock(g_leaksLock);
    TStackListPtr list(g_resLeakList.release());
    lock.unlock();
    if (!list || list->Count() == 0) return;
    try {
        TPallixModuleOptions* options = GetMainModuleOptions();
        EResourceLeak leak(options ? options->GetCustomizedExpandedTexts(mtResLeak) : GetDefaultText(mtResLeak));
        ShowLeakReport(list.get(), leak, 0);
    } catch (...) {
        // The resource report ends quietly: the tracker's own report carries on.
    }
}

// --- memory misuse ----------------------------------------------------------------------------------

namespace {

// The frames of a memory-misuse report: the memory filter's own frames and
// those of the handler go, and an allocation stack (when shown) follows a
// separator after the error thread's frames.
void TrimMemoryErrorStack(TPallixExceptionInfo& info, NativeUInt address, NativeUInt errorPosition,
                          const NativeUInt* shownAllocation, bool hasAllocation)
{
    TPallixBaseStackList* stack = nullptr;
    try {
        stack = info.GetCallStack();
    } catch (const Exception&) {
        // No builder: the calling thread's own stack below serves.
    }
    if (!stack) {
        // Without a context the information object has no stack: the
        // error's stack is the calling thread's own, from the error address.
        TStackListPtr own(GetCurrentCallStack(address));
        info.SetCallStack(own.get());
        stack = info.GetCallStack();
        if (!stack) return;
    }
    if (errorPosition) stack->FilterOutByStack(errorPosition);
    if (hasAllocation) {
        stack->FilterOutByName(u"EMemLeaks", u"", u"DeadObjectVirtualMethodCall", cdUp, 0, false);
        if (!errorPosition && stack->Count() > 1) {
            // Built at the handler's own address: that frame is not the error.
            stack->Delete(0);
            stack->GetItem(0)->ErrorLine = true;
        }
    }
    if (!shownAllocation) return;
    TPallixDebugInfo first;
    first.ThreadID = GetCurrentThreadId();
    if (stack->Count() > 0) first = *stack->GetItem(0);
    Integer at = stack->Count() > 0 ? 1 : 0;
    while (at < stack->Count() && stack->GetItem(at)->ThreadID == first.ThreadID) ++at;

    TPallixDebugInfo separator = first;
    const String previousText = TranslateText(u"-= previous =-");
    separator.Location.ModuleName.clear();
    separator.Location.UnitName = previousText;
    separator.Location.ClassName.clear();
    separator.Location.ProcedureName.clear();
    separator.Location.SourceName.clear();
    separator.Location.BinaryFileName.clear();
    separator.ThreadClass.clear();
    separator.ThreadName.clear();
    separator.LeakDescription.clear();
    separator.CustomMsg = previousText;
    separator.Location.DebugDetail = ddSourceCode;
    separator.Methods |= 2;
    separator.ErrorLine = false;
    stack->Insert(at++, separator);

    TPallixLeaksOptions leakOptions{};
    GetMemLeaksOptions(leakOptions);
    const Cardinal methods = (leakOptions.Bytes[2] & leakopt::loRAWTracing) != 0 ? 5 : 3;
    NativeUInt previous = 0;
    NativeUInt lastAdded = 0;
    for (Integer i = 0; i < kMaxLeakFrames && shownAllocation[i] != 0; ++i) {
        if (shownAllocation[i] == previous) continue;
        previous = shownAllocation[i];
        TPXLocationInfo location;
        if (!FindLocationInfoSafe(FindCallBeforeReturnAddr(shownAllocation[i], false), location)) continue;
        if (location.Address == lastAdded) continue;
        lastAdded = location.Address;
        TPallixDebugInfo item = first;
        item.Location = location;
        item.ErrorLine = false;
        item.Methods = methods;
        stack->Insert(at++, item);
    }
}

} // namespace

void MemoryErrorHandler(void* block, bool isObject, const String& blockName, TLeakErrorType errorType,
                        NativeUInt errorPosition, const NativeUInt* allocationStack, NativeUInt size)
{
    const bool wasEnabled = IsLoggerEnabled();
    PanicModeOn();
    SetLoggerEnabled(wasEnabled);

    String description = u"?";
    if (isObject && block) description = ObjectClassName(block);
    if (!blockName.empty()) description = Format(u"%s (%s)", {description, blockName});
    if (errorType == leOutOfMemory && !block)
        description = Format(u"%d bytes", {static_cast<Int64>(size)});
    else
        description = Format(u"$%s %s [%s] %d bytes", {Hex8(reinterpret_cast<NativeUInt>(block)),
                                                       MemoryTypeName(isObject ? btObject : btData), description,
                                                       static_cast<Int64>(size)});
    struct TKind {
        const Char* Text;
        bool ShowsAllocation;
    };
    TKind kind{u"Exception in memory manager", true};
    switch (errorType) {
    case leNone: assert(!"Should never be called"); return;
    case leOverflow: kind = {u"Application has corrupted the memory", false}; break;
    case leMultiFree: kind = {u"Application made attempt to free the same memory block twice", true}; break;
    case leInvalidBlock: kind = {u"Application made attempt to free invalid or unknown memory block", false}; break;
    case leHang: kind = {u"Memory manager hang", true}; break;
    case leUseAfterFree: kind = {u"Application made attempt to call method of already deleted object", true}; break;
    case leOutOfMemory: kind = {u"Out of memory", false}; break;
    default: break;
    }
    const String message = Format(u"%s: %s", {TranslateText(kind.Text), description});
    std::exception_ptr raised;
    auto make = [&]() -> std::unique_ptr<Exception> {
        switch (errorType) {
        case leOverflow: return std::make_unique<EBufferOverflowError>(message);
        case leMultiFree: return std::make_unique<EDoubleFreeError>(message);
        case leInvalidBlock: return std::make_unique<EInvalidPointer>(message);
        case leHang: return std::make_unique<EMemoryManagerHangError>(message);
        case leUseAfterFree: return std::make_unique<EUseAfterFreeError>(message);
        case leOutOfMemory: return std::make_unique<EOutOfMemory>(message);
        default: return std::make_unique<EHeapException>(message);
        }
    };
    std::unique_ptr<Exception> error = make();
    TExceptionManager* manager = GetExceptionManager();
    // The error position is the stack cell holding the return into the code
    // that called the memory manager: the report starts at that return.
    NativeUInt address = reinterpret_cast<NativeUInt>(GetCurrentAddress());
    if (errorPosition && IsReadableMemory(reinterpret_cast<const void*>(errorPosition), sizeof(NativeUInt)))
        address = *reinterpret_cast<const NativeUInt*>(errorPosition);
    TPallixExceptionInfo* info = manager ? manager->Info(*error, address, true, true) : nullptr;
    const bool hasAllocation = allocationStack && allocationStack[0] != 0;
    if (info)
        TrimMemoryErrorStack(*info, address, errorPosition,
                             hasAllocation && kind.ShowsAllocation ? allocationStack : nullptr, hasAllocation);
    if (info) {
        const TResponse response = manager->Handle(info, false, true);
        if (response.SendResult == PX_CANCELLED || response.SendResult == PX_NOTHING_TO_PROCESS ||
            static_cast<Integer>(response.SendResult) >= 0)
            return;
    }
    error->RawHeader().StackInfo = nullptr;
    // Found inside operator delete: a raise would end the program there, so
    // the misuse goes to the journal and the free completes without it.
    if (!CanRaiseMemoryError()) {
        WriteUnraisedMemoryError(error->ClassName() + u": " + message);
        return;
    }
    switch (errorType) {
    case leOverflow: throw EBufferOverflowError(message);
    case leMultiFree: throw EDoubleFreeError(message);
    case leInvalidBlock: throw EInvalidPointer(message);
    case leHang: throw EMemoryManagerHangError(message);
    case leUseAfterFree: throw EUseAfterFreeError(message);
    case leOutOfMemory: throw EOutOfMemory(message);
    default: throw EHeapException(message);
    }
}

// --- thread kinds ---------------------------------------------------------------------------------

namespace {

// 0 not measured, 1 measuring, else the call site.
std::atomic<NativeUInt> g_beginThreadCallSite{0};
std::atomic<NativeUInt> g_tthreadCallSite{0};
THoldOffMutex g_probeLock;
// Never destroyed: a probe thread that outlived its wait may still
// signal it while the process ends.
std::condition_variable_any& ProbeDone()
{
    static std::condition_variable_any* done = new std::condition_variable_any;
    return *done;
}
std::atomic<std::int64_t> g_probeWaitMs{200};

void RecordCallSite(std::atomic<NativeUInt>& cell, NativeUInt returnAddress)
{
    NativeUInt site = FindCallBeforeReturnAddr(returnAddress, false);
    // 0 and 1 are the cell's states, never a site.
    if (site <= 1) site = returnAddress;
    {
        std::lock_guard<THoldOffMutex> lock(g_probeLock);
        cell.store(site);
    }
    ProbeDone().notify_all();
}

void WaitForCallSite(const std::atomic<NativeUInt>& cell)
{
    std::unique_lock<THoldOffMutex> lock(g_probeLock);
    ProbeDone().wait_for(lock, std::chrono::milliseconds(g_probeWaitMs.load()), [&cell] { return cell.load() != 1; });
}

// Run by BeginThread: notes the call that ran it.
[[gnu::noinline]] Cardinal BeginThreadProbe(void*)
{
    RecordCallSite(g_beginThreadCallSite, reinterpret_cast<NativeUInt>(__builtin_return_address(0)));
    return 0;
}

// A thread object whose Execute notes the call that ran it.
class TGetTThreadRetAddr : public TThread {
public:
    TGetTThreadRetAddr() : TThread(true) {}
    String ClassName() const override { return u"TGetTThreadRetAddr"; }

protected:
    [[gnu::noinline]] void Execute() override
    {
        RecordCallSite(g_tthreadCallSite, reinterpret_cast<NativeUInt>(__builtin_return_address(0)));
    }
};

void MeasureBeginThreadCallSite()
{
    NativeUInt expected = 0;
    if (!g_beginThreadCallSite.compare_exchange_strong(expected, 1)) return;
    Cardinal threadId = 0;
    const pthread_t thread = BeginThread(nullptr, 0, BeginThreadProbe, nullptr, 0, &threadId);
    if (!thread) {
        // Nothing runs: a later call tries again.
        NativeUInt measuring = 1;
        g_beginThreadCallSite.compare_exchange_strong(measuring, 0);
        return;
    }
    WaitForCallSite(g_beginThreadCallSite);
    // A probe that answered has only its return left: it is waited for,
    // so that no thread of the logger's runs on unseen. One that did not
    // answer in time is left to end on its own.
    if (g_beginThreadCallSite.load() != 1) ::pthread_join(thread, nullptr);
    else ::pthread_detach(thread);
}

// The run time's frames above the creation hook while the probe started.
std::vector<NativeUInt> g_runtimeCreationReturns;

// The address of the instruction after this point of the code it is
// inlined into.
[[gnu::always_inline]] inline NativeUInt NextInstructionHere()
{
    NativeUInt here;
    asm volatile("lea 0(%%rip), %0" : "=r"(here) : : "memory");
    return here;
}

// Starts the probe and keeps the return addresses its start left above the
// run time's creation hook up to the return into this routine: the run
// time's own (into BeginThread, into Start), not the program's.
[[gnu::noinline]] void StartNotingCreationReturns(TThread& probe)
{
    TakeLastBeginThreadReturns(); // an older creation's do not count
    probe.Start();
    const NativeUInt after = NextInstructionHere();
    const auto entry = reinterpret_cast<NativeUInt>(&StartNotingCreationReturns);
    std::vector<NativeUInt> returns;
    bool reachedOwn = false;
    for (NativeUInt address : TakeLastBeginThreadReturns()) {
        if (address > entry && address <= after) {
            reachedOwn = true;
            break;
        }
        returns.push_back(address);
    }
    if (!reachedOwn) returns.clear(); // not the threads manager's hook point
    std::lock_guard<THoldOffMutex> lock(g_probeLock);
    g_runtimeCreationReturns = std::move(returns);
}

// A thread object started only to see the run time's creation frames.
class TCreationProbeThread : public TThread {
public:
    TCreationProbeThread() : TThread(true) {}
    String ClassName() const override { return u"TCreationProbeThread"; }

protected:
    void Execute() override {}
};

// 0 not measured, 1 measuring, 2 measured.
std::atomic<int> g_creationReturnsState{0};

void MeasureRuntimeCreationReturns()
{
    // Only the threads manager's hook point sees the run time's frames: the
    // measurement waits for it.
    if (GetBeginThreadHook() != HandleBeginThread) return;
    int expected = 0;
    if (!g_creationReturnsState.compare_exchange_strong(expected, 1)) return;
    TCreationProbeThread probe;
    StartNotingCreationReturns(probe);
    probe.WaitFor();
    g_creationReturnsState.store(2);
}

void MeasureTThreadCallSite()
{
    NativeUInt expected = 0;
    if (!g_tthreadCallSite.compare_exchange_strong(expected, 1)) return;
    std::unique_ptr<TGetTThreadRetAddr> probe(new TGetTThreadRetAddr());
    probe->Start();
    WaitForCallSite(g_tthreadCallSite);
    // The thread has nothing left to do but end. It is waited for before
    // the object goes: the destructor's own wait comes only after the
    // derived part is gone, while the thread may still be in Run.
    probe->WaitFor();
    probe.reset();
}

} // namespace

void SetThreadCallSiteProbeWait(std::chrono::milliseconds wait) { g_probeWaitMs.store(wait.count()); }

NativeUInt BeginThreadRoutineCallSite() { return g_beginThreadCallSite.load(); }
NativeUInt TThreadExecuteCallSite() { return g_tthreadCallSite.load(); }

TThreadKind ThreadKindOfStack(TPallixBaseStackList& stack, NativeUInt beginThreadCallSite, NativeUInt tthreadCallSite)
{
    // The start routines run in a thread's outermost frames. A TThread
    // here starts on the system's threads rather than through BeginThread,
    // so its call site counts on its own; between the two, the one nearer
    // the thread's own code decides.
    const bool beginKnown = beginThreadCallSite > 1;
    const bool tthreadKnown = tthreadCallSite > 1;
    TThreadKind kind = tkGeneric;
    const Integer oldest = stack.Count() - 1;
    const Integer newest = std::max<Integer>(0, stack.Count() - ThreadKindFrameWindow);
    for (Integer i = oldest; i >= newest; --i) {
        const NativeUInt address = stack.GetItem(i)->Location.Address;
        if (tthreadKnown && address == tthreadCallSite) return tkTThread;
        if (kind == tkGeneric && beginKnown && address == beginThreadCallSite) kind = tkBeginThread;
    }
    return kind;
}

void MeasureThreadCallSites()
{
    MeasureBeginThreadCallSite();
    if (g_beginThreadCallSite.load() > 1) MeasureTThreadCallSite();
    MeasureRuntimeCreationReturns();
}

void ForgetThreadCallSites()
{
    std::lock_guard<THoldOffMutex> lock(g_probeLock);
    g_beginThreadCallSite.store(0);
    g_tthreadCallSite.store(0);
    g_creationReturnsState.store(0);
    g_runtimeCreationReturns.clear();
}

std::vector<NativeUInt> RuntimeCreationReturns()
{
    std::lock_guard<THoldOffMutex> lock(g_probeLock);
    return g_runtimeCreationReturns;
}

void ThreadOriginOf(TThreadOriginQuery& query)
{
    NativeUInt routine = 0;
    void* parameter = nullptr;
    if (!UnpackRuntimeThreadStart(query, routine, parameter)) return;
    query.StartAddress = routine;
    query.Parameter = parameter;
    // The creation hooks name the program's call site first.
    query.CallerAddress = query.Callers[0];
}

namespace {

bool WithinCallSiteReach(NativeUInt address, NativeUInt site)
{
    return (address >= site ? address - site : site - address) < ThreadCallSiteReach;
}

} // namespace

bool IdentifyThreadRoutine(NativeUInt codeAddress, const TThreadRoutineFrame& frame, TObject*& object,
                           String& className, Cardinal& threadId, const Cardinal (&defaults)[3])
{
    object = nullptr;
    className.clear();
    // Measured at activation; never waited for here (one program, no
    // libraries of its own that start before it).
    const NativeUInt beginThreadSite = g_beginThreadCallSite.load();
    const NativeUInt tthreadSite = g_tthreadCallSite.load();
    if (beginThreadSite <= 1 || !WithinCallSiteReach(codeAddress, beginThreadSite)) {
        threadId = defaults[2];
        return false;
    }
    bool objectStart = false;
    for (NativeUInt caller : frame.Callers)
        if (tthreadSite > 1 && caller != 0 && WithinCallSiteReach(caller, tthreadSite)) objectStart = true;
    if (objectStart && frame.FirstLocal) {
        // The thread object's Execute runs above: the routine's parameter is
        // the object.
        auto* thread = static_cast<TThread*>(frame.FirstLocal);
        object = thread;
        className = thread->ClassName();
        const auto* own = dynamic_cast<const TThreadEx*>(thread);
        threadId = own ? own->GetThreadID() : defaults[0];
        return true;
    }
    threadId = defaults[1];
    return true;
}

TThreadKind ThreadKindDetector()
{
    MeasureBeginThreadCallSite();
    if (g_beginThreadCallSite.load() > 1) MeasureTThreadCallSite();
    TStackListPtr stack(GetCurrentCallStack());
    if (!stack) return tkGeneric;
    return ThreadKindOfStack(*stack, g_beginThreadCallSite.load(), g_tthreadCallSite.load());
}

// --- thread names ---------------------------------------------------------------------------------

String EncryptThreadName(const String& name)
{
    std::string bytes = StringToUTF8(name);
    EncryptBuffer(bytes.data(), bytes.data(), bytes.size());
    return u"??" + Base64EncodeString(bytes);
}

bool IsThreadNameProtected(NativeUInt address)
{
    return address != 0 && IsModuleDataEncrypted(reinterpret_cast<NativeUInt>(FindModuleBase(address)));
}
