// Output, application kind and thread-exception defaults of the logger's
// lowest layer. Nothing here may raise: the callers are fatal paths and
// threads that are already ending.
#include "pallixlog/EAppType.h"

#include "rtl/HoldOff.h"
#include "rtl/Utf.h"
#include "windows/ProcessServices.h"

#include <atomic>
#include <cassert>
#include <cstring>
#include <elf.h>
#include <mutex>
#include <typeinfo>
#include <vector>

namespace {

std::atomic<TTextOutputHook> g_debugOutputHook{nullptr};
std::atomic<TMainWindowHook> g_mainWindowHook{nullptr};
std::atomic<THandleExceptionHook> g_handleExceptionHook{nullptr};
std::atomic<bool> g_console{true};

THoldOffMutex g_listLock;
std::vector<String> g_appTypes;
struct TInitDonePair {
    TProcedure Start;
    TProcedure Stop;
};
std::vector<TInitDonePair> g_procs;
int g_procStartCount = 0;
int g_moduleCount = 0;
TInitDoneErrorHandler g_keptFailureHook = nullptr;

// The run time's own display, for raised objects that are no Exception.
void ShowForeignException(const std::exception_ptr& object)
{
    String text = u"Exception of an unknown class";
    try {
        std::rethrow_exception(object);
    } catch (const std::exception& e) {
        text = u"Exception " + UTF8ToString(typeid(e).name()) + u": " + UTF8ToString(e.what());
    } catch (...) {
    }
    LowLevelMessageBox(text, u"Application Error", MB_ICONERROR);
}

// The default of an unhandled thread exception.
void ShowDefault(const std::exception_ptr& object)
{
    try {
        std::rethrow_exception(object);
    } catch (const EAbort&) {
        // the run time's silent exception: nothing to show
    } catch (const Exception& e) {
        TDummyObj::ShowException(e);
    } catch (...) {
        ShowForeignException(object);
    }
}

void AppTypeInit()
{
    if (IsConsoleApp()) AddAppType(u"Console");
}

void AppTypeDone()
{
    {
        std::lock_guard<THoldOffMutex> lock(g_listLock);
        if (g_procStartCount > 0) g_procStartCount = 1;
    }
    // still started: stop once, so every stop procedure runs exactly once
    if (g_procStartCount > 0) CallDoneProcs();
    std::lock_guard<THoldOffMutex> lock(g_listLock);
    g_appTypes.clear();
    g_procs.clear();
}

// Reads a value of an in-memory image; false when it is not readable.
template <typename T>
bool ReadImage(NativeUInt address, T& value)
{
    return ProcessCodeView().Read(address, &value, sizeof value);
}

// Whether a PE resource directory holds RCDATA entries of both names.
bool HasPackageResources(NativeUInt base, Cardinal resourceRva)
{
    if (resourceRva == 0) return false;
    NativeUInt root = base + resourceRva;
    auto entriesOf = [](NativeUInt dir, Word& named, Word& ids) {
        return ReadImage(dir + 12, named) && ReadImage(dir + 14, ids);
    };
    Word named = 0, ids = 0;
    if (!entriesOf(root, named, ids)) return false;
    for (unsigned i = 0; i < unsigned(named) + ids; ++i) {
        Cardinal nameOrId = 0, offset = 0;
        NativeUInt entry = root + 16 + i * 8;
        if (!ReadImage(entry, nameOrId) || !ReadImage(entry + 4, offset)) return false;
        if ((nameOrId & 0x80000000u) || nameOrId != 10 /* RT_RCDATA */ || !(offset & 0x80000000u)) continue;
        NativeUInt dir = root + (offset & 0x7FFFFFFFu);
        Word n2 = 0, i2 = 0;
        if (!entriesOf(dir, n2, i2)) return false;
        bool info = false, options = false;
        for (unsigned j = 0; j < n2; ++j) {
            Cardinal nameOffset = 0;
            if (!ReadImage(dir + 16 + j * 8, nameOffset) || !(nameOffset & 0x80000000u)) continue;
            NativeUInt str = root + (nameOffset & 0x7FFFFFFFu);
            Word length = 0;
            if (!ReadImage(str, length) || length > 32) continue;
            Char name[32];
            if (!ProcessCodeView().Read(str + 2, name, length * sizeof(Char))) continue;
            StringView s(name, length);
            info = info || s == u"PACKAGEINFO";
            options = options || s == u"PACKAGEOPTIONS";
        }
        return info && options;
    }
    return false;
}

int PEModuleKind(NativeUInt base)
{
    std::int32_t headerOffset = 0;
    if (!ReadImage(base + 0x3C, headerOffset) || headerOffset == 0) return 0;
    NativeUInt pe = base + static_cast<NativeUInt>(headerOffset);
    Cardinal signature = 0;
    if (!ReadImage(pe, signature) || signature != 0x00004550) return 0;
    Word characteristics = 0, magic = 0;
    if (!ReadImage(pe + 22, characteristics) || !ReadImage(pe + 24, magic)) return 0;
    if (!(characteristics & 0x2000)) return 1;
    // The resource directory is data directory 2 of the optional header.
    NativeUInt dataDirs = pe + 24 + (magic == 0x20B ? 112 : 96);
    Cardinal resourceRva = 0;
    if (ReadImage(dataDirs + 2 * 8, resourceRva) && HasPackageResources(base, resourceRva)) return 3;
    return 2;
}

int ElfModuleKind(NativeUInt base)
{
    Elf64_Ehdr header;
    if (!ReadImage(base, header) || header.e_ident[EI_CLASS] != ELFCLASS64) return 0;
    if (header.e_type == ET_EXEC) return 1;
    if (header.e_type != ET_DYN) return 0;
    // A position-independent executable names its interpreter; a library does not.
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr ph;
        if (!ReadImage(base + header.e_phoff + i * header.e_phentsize, ph)) return 0;
        if (ph.p_type == PT_INTERP) return 1;
    }
    return 2;
}

} // namespace

// --- output ------------------------------------------------------------

void SetDebugOutputHook(TTextOutputHook hook) { g_debugOutputHook.store(hook); }
TTextOutputHook GetDebugOutputHook() { return g_debugOutputHook.load(); }

void WriteDebugOutput(const String& text)
{
    if (TTextOutputHook hook = g_debugOutputHook.load()) hook(text);
    else OutputDebugStringW(text.c_str());
}

int LowLevelMessageBox(const String& text, const String& caption, UINT flags, HWND owner)
{
    WriteDebugOutput(caption);
    WriteDebugOutput(text);
    if (IsRunningInIDE()) return MessageBoxW(owner, text, caption, flags | MB_TASKMODAL);
    if (IsConsoleApp()) {
        // Nobody may be there to answer: say it and take the default.
        WriteConsoleLine(String());
        WriteConsoleLine(caption);
        WriteConsoleLine(String());
        WriteConsoleLine(text);
        return MessageBoxDefaultButton(flags);
    }
    return MessageBoxW(owner, text, caption, flags);
}

void ReportFatalErrorAndTerminate(const String& text)
{
    if (IsDebuggerAttached()) BreakToDebugger();
    LowLevelMessageBox(text, u"PallixLog 7.1.1.0 crash report", MB_ICONERROR | MB_SYSTEMMODAL | MB_SERVICE_NOTIFICATION);
    TerminateProcess(PX_EXIT_FATAL);
}

void LowLevelInitDoneErrorHandler(TInitDoneProc, const String& moduleName)
{
    ReportFatalErrorAndTerminate(moduleName + u"\r\n\r\n(report generated by EAppType.LowLevelInitDoneErrorHandler)\r\n"
                                              u"Press Ctrl + C to copy report to clipboard");
}

// --- application kind --------------------------------------------------

void AddAppType(const String& tag)
{
    assert(!tag.empty() && "EAppType: empty application-type tag");
    if (tag.empty()) return;
    std::lock_guard<THoldOffMutex> lock(g_listLock);
    g_appTypes.push_back(tag);
}

bool IsAppType(const String& tag)
{
    if (tag.empty()) return true;
    std::lock_guard<THoldOffMutex> lock(g_listLock);
    for (const String& t : g_appTypes)
        if (t == tag) return true;
    return false;
}

bool IsServiceApp() { return IsAppType(u"SRV"); }
bool IsCGIApp() { return IsAppType(u"CGI"); }
bool IsConsoleApp() { return g_console.load(); }
void SetConsoleApp(bool console) { g_console.store(console); }

int GetModuleKind(HMODULE module)
{
    auto base = reinterpret_cast<NativeUInt>(module ? module : GetMainModuleHandle());
    if (!IsPlausibleAddress(base)) return 0;
    char magic[4] = {};
    if (!ProcessCodeView().Read(base, magic, 2)) return 0;
    if (magic[0] == 'M' && magic[1] == 'Z') return PEModuleKind(base);
    if (!ProcessCodeView().Read(base, magic, 4)) return 0;
    if (std::memcmp(magic, ELFMAG, SELFMAG) == 0) return ElfModuleKind(base);
    return 0;
}

bool IsLibraryModule(HMODULE module)
{
    int kind = GetModuleKind(module);
    return kind == 2 || kind == 3;
}

void SetMainWindowHook(TMainWindowHook hook) { g_mainWindowHook.store(hook); }

HWND GetAppMainWindow()
{
    TMainWindowHook hook = g_mainWindowHook.load();
    return hook ? hook() : nullptr;
}

HWND FindProcessMainWindow(Cardinal) { return nullptr; }

// --- start/stop procedures ---------------------------------------------

void AddInitDoneProcs(TProcedure start, TProcedure stop)
{
    bool started;
    {
        std::lock_guard<THoldOffMutex> lock(g_listLock);
        g_procs.push_back({start, stop});
        started = g_procStartCount > 0;
    }
    // registered late: catch up with the start the others already had
    if (started && start) start();
}

void CallInitProcs()
{
    std::vector<TInitDonePair> procs;
    {
        std::lock_guard<THoldOffMutex> lock(g_listLock);
        if (g_procStartCount > 0) {
            ++g_procStartCount;
            return;
        }
        g_procStartCount = 1;
        procs = g_procs;
    }
    for (const TInitDonePair& p : procs)
        if (p.Start) p.Start();
}

void CallDoneProcs()
{
    std::vector<TInitDonePair> procs;
    {
        std::lock_guard<THoldOffMutex> lock(g_listLock);
        if (g_procStartCount <= 0 || --g_procStartCount != 0) return;
        procs.swap(g_procs);
    }
    for (auto it = procs.rbegin(); it != procs.rend(); ++it)
        if (it->Stop) it->Stop();
}

// --- exceptions ending a thread ----------------------------------------

void SetHandleExceptionHook(THandleExceptionHook hook) { g_handleExceptionHook.store(hook); }
THandleExceptionHook GetHandleExceptionHook() { return g_handleExceptionHook.load(); }

void CallHandleExceptionHook(const std::exception_ptr& object, void* address, TResponse& response)
{
    if (THandleExceptionHook hook = g_handleExceptionHook.load()) {
        hook(object, address, response);
        return;
    }
    response = TResponse{};
    response.SendResult = PX_NOT_HANDLED;
    response.ErrorCode = 1;
}

Cardinal HandleThreadException(const std::exception_ptr& exception)
{
    TResponse response;
    try {
        // No exception address is known here; the manager finds its own.
        CallHandleExceptionHook(exception, nullptr, response);
        if (response.SendResult == PX_NOT_HANDLED && response.ErrorCode == 1) {
            ShowDefault(exception);
            response = TResponse{};
        } else if (static_cast<Integer>(response.SendResult) < 0) {
            ShowDefault(exception);
            Integer kept = response.ErrorCode;
            response = TResponse{};
            response.ErrorCode = kept;
        }
    } catch (...) {
        // a thread that is ending cannot do more than end
    }
    auto code = static_cast<Cardinal>(response.ErrorCode);
    try {
        std::rethrow_exception(exception);
    } catch (const EOSError& e) {
        code = e.GetErrorCode();
    } catch (...) {
    }
    return code == 0 ? PX_EXIT_FATAL : code;
}

void TDummyObj::ShowException(const Exception& exception)
{
    String text = exception.GetMessage();
    // Inner exceptions carry the cause; the innermost with a text wins.
    const std::nested_exception* nested = dynamic_cast<const std::nested_exception*>(&exception);
    while (nested && nested->nested_ptr()) {
        try {
            nested->rethrow_nested();
        } catch (const Exception& inner) {
            if (!inner.GetMessage().empty()) text = inner.GetMessage();
            nested = dynamic_cast<const std::nested_exception*>(&inner);
            continue;
        } catch (...) {
        }
        break;
    }
    if (!text.empty() && text.back() > u'.') text += u'.';
    LowLevelMessageBox(text, u"Error", MB_ICONERROR);
}

void TDummyObj::ShowException(const std::exception_ptr& exception) { ShowDefault(exception); }

void TDummyObj::HandleException(const void*)
{
    std::exception_ptr current = std::current_exception();
    if (current) ShowDefault(current);
}

void EAppTypeStart()
{
    if (--g_moduleCount != -1) return;
    g_keptFailureHook = GetInitDoneErrorHandler();
    SetInitDoneErrorHandler(LowLevelInitDoneErrorHandler);
    SafeExec(AppTypeInit, u"EAppType|Init");
}

void EAppTypeStop()
{
    if (++g_moduleCount != 0) return;
    SetInitDoneErrorHandler(g_keptFailureHook);
    SafeExec(AppTypeDone, u"EAppType|Done");
}
