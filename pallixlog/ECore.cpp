// Core services of the logger. See ECore.h.

#include "pallixlog/ECore.h"

#include "pallixlog/EAppType.h"
#include "pallixlog/ECompatibility.h"
#include "pallixlog/EReportText.h"
#include "rtl/CodePages.h"
#include "rtl/HoldOff.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"

#include <cassert>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

std::atomic<TMemLeaksCheckHook> MemLeaksBeginCheckHook{nullptr};
std::atomic<TMemLeaksCheckHook> MemLeaksEndCheckHook{nullptr};

// --- the read/write lock ---------------------------------------------------------

namespace {

// Readers are counted per thread so that the writer can re-enter as a
// reader and a reader can become the writer without waiting for itself.
// The revision counts writers that went in; a writer that sees it move
// while it waited knows that the guarded data changed under it.
class TReadWriteSync {
public:
    void BeginRead()
    {
        std::unique_lock<THoldOffMutex> l(FLock);
        auto self = std::this_thread::get_id();
        if (FWriter != self)
            FChanged.wait(l, [&] { return FWriterDepth == 0 || FWriter == self; });
        ++FReaders[self];
    }

    void EndRead()
    {
        std::lock_guard<THoldOffMutex> l(FLock);
        auto it = FReaders.find(std::this_thread::get_id());
        assert(it != FReaders.end());
        if (it == FReaders.end()) return;
        if (--it->second == 0) FReaders.erase(it);
        FChanged.notify_all();
    }

    bool BeginWrite()
    {
        std::unique_lock<THoldOffMutex> l(FLock);
        auto self = std::this_thread::get_id();
        if (FWriterDepth > 0 && FWriter == self) {
            ++FWriterDepth;
            return true;
        }
        const UInt64 seen = FRevision;
        ++FWaiting;
        FChanged.wait(l, [&] {
            if (FWriterDepth > 0) return false;
            for (const auto& r : FReaders)
                if (r.first != self) return false;
            return true;
        });
        --FWaiting;
        FWriter = self;
        FWriterDepth = 1;
        return FRevision == seen;
    }

    void EndWrite()
    {
        std::lock_guard<THoldOffMutex> l(FLock);
        assert(FWriterDepth > 0 && FWriter == std::this_thread::get_id());
        if (FWriterDepth == 0) return;
        if (--FWriterDepth == 0) {
            FWriter = std::thread::id();
            ++FRevision; // the guarded data may have changed
        }
        FChanged.notify_all();
    }

    Integer Waiting()
    {
        std::lock_guard<THoldOffMutex> l(FLock);
        return FWaiting;
    }

private:
    THoldOffMutex FLock;
    std::condition_variable_any FChanged;
    std::map<std::thread::id, int> FReaders;
    std::thread::id FWriter;
    int FWriterDepth = 0;
    UInt64 FRevision = 0;
    Integer FWaiting = 0;
};

std::atomic<TReadWriteSync*> g_sync{nullptr};

// Published once: two first uses racing each build one, and the loser
// drops its own, so every user locks the same synchronizer.
TReadWriteSync& Sync()
{
    TReadWriteSync* s = g_sync.load(std::memory_order_acquire);
    if (s) return *s;
    auto* fresh = new TReadWriteSync;
    if (g_sync.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
    return *s;
}

// Takes the lock for writing, detaches it and destroys it, so that the
// leak check that follows does not count it.
void ReleaseLock()
{
    TReadWriteSync& s = Sync();
    s.BeginWrite();
    TReadWriteSync* expected = &s;
    g_sync.compare_exchange_strong(expected, nullptr);
    s.EndWrite();
    delete &s;
}

TMemLeaksCheckHook g_ECorePrevBeginCheck = nullptr;
TMemLeaksCheckHook g_ECorePrevEndCheck = nullptr;

void CoreBeginCheck()
{
    if (g_ECorePrevBeginCheck) g_ECorePrevBeginCheck();
    ReleaseLock();
}

void CoreEndCheck()
{
    if (g_ECorePrevEndCheck) g_ECorePrevEndCheck();
    ReleaseLock();
}

} // namespace

// A reader or writer is inside a hold-off region from before it asks until
// after it has left: held still by a dialog while inside, it would stop
// the dialog's own look-ups.
void BeginReadAccess()
{
    EnterHoldOff();
    Sync().BeginRead();
}
void EndReadAccess()
{
    Sync().EndRead();
    LeaveHoldOff();
}
bool BeginWriteAccess()
{
    EnterHoldOff();
    return Sync().BeginWrite();
}
void EndWriteAccess()
{
    Sync().EndWrite();
    LeaveHoldOff();
}
Integer WriteAccessWaiters() { return Sync().Waiting(); }

// --- services --------------------------------------------------------------------

namespace {

// The system's text for a failed look-up, where the shared table has none.
String LoaderErrorText(Cardinal code)
{
    String text = SysErrorMessage(code);
    if (!text.empty()) return text;
    if (code == ERROR_PROC_NOT_FOUND) return u"The specified procedure could not be found";
    if (code == ERROR_MOD_NOT_FOUND) return u"The specified module could not be found";
    return text;
}

std::atomic<HCURSOR> g_arrow{nullptr}, g_hand{nullptr}, g_wait{nullptr};
TInitDoneErrorHandler g_prevInitDoneHandler = nullptr;

} // namespace

FARPROC GetProcAddressOrRaise(HMODULE module, const String& name)
{
    AnsiString ansi = StringToAnsi(name);
    SetLastError(0);
    FARPROC address = GetProcAddress(module, ansi.c_str());
    if (address) return address;
    const Cardinal code = GetLastError();
    String fileName = GetLoadedModuleName(module);
    if (fileName.empty()) fileName = GetModuleFileNameStr(module);
    String message = Format(u"Function %s wasn't found in module %s: %s",
                            {name, ExtractFileName(fileName), LoaderErrorText(code)});
    throw EFuncNotFoundError(fileName, message, name);
}

void ShellOpenFile(const String& target, const String& parameters, int show)
{
    TShellExecuteInfo info;
    info.fMask = SEE_MASK_INVOKEIDLIST | SEE_MASK_UNICODE;
    info.hwnd = nullptr; // a service has no main window to own the shell's
    info.lpFile = target;
    info.lpParameters = parameters;
    info.nShow = show;
    CheckOSCall(ShellExecuteExW(info));
}

void ClipboardPutData(UINT format, const void* data, std::size_t count)
{
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, count);
    if (!block) return;
    void* p = GlobalLock(block);
    if (!p) {
        GlobalFree(block);
        return;
    }
    if (count) std::memcpy(p, data, count);
    GlobalUnlock(block);
    if (!SetClipboardData(format, block)) GlobalFree(block);
}

void CopyTextAndFilesToClipboard(const String& text, const String& files)
{
    if (!OpenClipboard(nullptr)) return;
    try {
        EmptyClipboard();
        if (!text.empty()) {
            ClipboardPutData(CF_UNICODETEXT, text.c_str(), 2 * text.size() + 2);
            AnsiString ansi = StringToAnsi(text);
            ClipboardPutData(CF_TEXT, ansi.c_str(), ansi.size() + 1);
            Cardinal lcid = GetUserDefaultLCID();
            ClipboardPutData(CF_LOCALE, &lcid, sizeof lcid);
        }
        if (!files.empty()) {
            String list = files + Char(0) + Char(0);
            // DROPFILES: offset of the names, drop point (x, y), non-client
            // flag, wide flag; five 32-bit fields.
            const Cardinal header[5] = {20, 0, 0, 0, 0xFFFFFFFF};
            const std::size_t bytes = 20 + 2 * list.size();
            HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, bytes);
            if (void* p = block ? GlobalLock(block) : nullptr) {
                std::memcpy(p, header, sizeof header);
                std::memcpy(static_cast<Byte*>(p) + 20, list.data(), 2 * list.size());
                GlobalUnlock(block);
                if (!SetClipboardData(CF_HDROP, block)) GlobalFree(block);
            } else if (block) {
                GlobalFree(block);
            }
        }
    } catch (...) {
        CloseClipboard();
        throw;
    }
    CloseClipboard();
}

LRESULT SetCursorSafe(HCURSOR cursor)
{
    if (cursor != nullptr && cursor == g_arrow.load()) {
        TPoint pt;
        if (GetCursorPos(pt)) {
            HWND wnd = WindowFromPoint(pt);
            if (wnd && GetWindowThreadId(wnd) == GetMessageThreadId()) {
                auto pos = static_cast<LPARAM>((static_cast<Cardinal>(pt.y & 0xFFFF) << 16) | (pt.x & 0xFFFF));
                LRESULT hit = SendMessage(wnd, WM_NCHITTEST, 0, pos);
                return SendMessage(wnd, WM_SETCURSOR, reinterpret_cast<WPARAM>(wnd),
                                   static_cast<LPARAM>((hit & 0xFFFF) | (static_cast<LPARAM>(WM_MOUSEMOVE) << 16)));
            }
        }
    }
    return reinterpret_cast<LRESULT>(SetCursor(cursor));
}

bool FileNameExists(const String& name) { return !name.empty() && FileExists(name); }

bool IsPXLogFileExtension(const String& name)
{
    String ext = !name.empty() && name[0] == u'.' ? name : ExtractFileExt(name);
    ext = LowerCase(ext);
    return ext == u".px" || ext == u".pxf";
}

HCURSOR GetArrowCursor() { return g_arrow.load(); }
HCURSOR GetHandCursor() { return g_hand.load(); }
HCURSOR GetWaitCursor() { return g_wait.load(); }

void BasicInitDoneErrorHandler(TInitDoneProc routine, const String& moduleName)
{
    String message = u"General internal error.";
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const Exception& e) {
            message = e.GetMessage();
        } catch (...) {
        }
    }
    // No fault address exists for a C++ exception; the failing routine's own
    // address stands for it.
    auto address = reinterpret_cast<NativeUInt>(routine);
    String location = Format(u"%s (Routine: %s:%s)",
                             {moduleName, AddrToHex(address), AddrToHex(AddressToModuleOffset(address))});
    ReportFatalErrorAndTerminate(message + u"\r\n\r\n" + location +
                                 u"\r\n\r\n(report generated by ECore.BasicInitDoneErrorHandler)\r\n"
                                 u"Press Ctrl + C to copy report to clipboard");
}

// --- start and stop --------------------------------------------------------------

namespace {

void CoreInit()
{
    g_arrow = LoadCursorW(nullptr, IDC_ARROW);
    g_hand = LoadCursorW(nullptr, IDC_HAND);
    g_wait = LoadCursorW(nullptr, IDC_WAIT);
}

void CoreDone()
{
    g_ECorePrevBeginCheck = MemLeaksBeginCheckHook.exchange(CoreBeginCheck);
    g_ECorePrevEndCheck = MemLeaksEndCheckHook.exchange(CoreEndCheck);
}

int g_coreStarts = 0;

} // namespace

void ECoreStart()
{
    if (g_coreStarts++ != 0) return;
    g_prevInitDoneHandler = GetInitDoneErrorHandler();
    SetInitDoneErrorHandler(BasicInitDoneErrorHandler);
    SafeExec(CoreInit, u"ECore.Init");
}

void ECoreStop()
{
    if (g_coreStarts == 0 || --g_coreStarts != 0) return;
    SetInitDoneErrorHandler(g_prevInitDoneHandler);
    SafeExec(CoreDone, u"ECore.Done");
}
