// The dialog layer: the class registry, the dialogs' common handling
// (TBaseDialog::Execute with its show and send retries), the message-box and
// windowless dialogs, the dialog loop and the threads it may run on, and the
// manager's report step. The report-file operations of TBaseDialog are in
// EDialogFiles.cpp.
#include "pallixlog/EDialog.h"

#include "pallixlog/EAppType.h"
#include "pallixlog/ECallStack.h"
#include "pallixlog/ECompatibility.h"
#include "pallixlog/ECore.h"
#include "pallixlog/EEvents.h"
#include "pallixlog/EException.h"
#include "pallixlog/EIdentity.h"
#include "pallixlog/EExceptionHook.h"
#include "pallixlog/EExceptionManager.h"
#include "pallixlog/ELogBuilder.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EMemLeaks.h"
#include "pallixlog/EResLeaks.h"
#include "pallixlog/EScreenshot.h"
#include "pallixlog/ESystemInfo.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EVariables.h"
#include "pallixlog/EThreadsManager.h"
#include "rtl/DateUtils.h"
#include "rtl/HoldOff.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/ProcessServices.h"

#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <string>
#include <unistd.h>

extern char** environ;

namespace {

// --- the registry ----------------------------------------------------------------------

std::vector<TDialogClass>& DialogClasses()
{
    static std::vector<TDialogClass> classes;
    return classes;
}
std::atomic<bool> g_dialogsStopping{false};
String g_startupFolder;

// --- restart -----------------------------------------------------------------------------

// A new process group, so that a console's Ctrl+C for the old process does
// not reach the new one; the new process starts in the given folder.
bool SpawnSelf(const String& executable, const std::vector<String>& arguments, const String& folder)
{
    std::vector<std::string> args;
    args.push_back(StringToUTF8(executable));
    for (const String& a : arguments) args.push_back(StringToUTF8(a));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return false;
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string local = MapToLocalPath(folder);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
    if (!local.empty()) posix_spawn_file_actions_addchdir_np(&actions, local.c_str());
#endif
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0;
}

THoldOffMutex g_launcherLock;
TRestartLauncher& RestartLauncher()
{
    static TRestartLauncher launcher = SpawnSelf;
    return launcher;
}

// An exception raised with a link (help for an expected error) opens it;
// one without lets the chain go on.
void OpenExceptionURL(void*, TPallixExceptionInfo* info, bool&, bool& callNextHandler)
{
    if (!info || info->GetURL().empty()) return;
    callNextHandler = false;
    try {
        ShellOpenFile(info->GetURL(), String(), SW_SHOWDEFAULT);
    } catch (const Exception&) {
        // Nothing on this machine opens it: the report goes on regardless.
    }
}

// The mouse pointer waits while a report is built.
void WaitCursorBeforeReport(void*, TBaseLogBuilder*, bool&) { SetCursorSafe(GetWaitCursor()); }
void ArrowCursorAfterReport(void*, TBaseLogBuilder*, bool&) { SetCursorSafe(GetArrowCursor()); }

// --- small helpers ---------------------------------------------------------------------------

bool SendFailed(Cardinal sendResult) { return static_cast<Integer>(sendResult) < 0; }

String Text(TPallixModuleOptions* options, TMessageType type)
{
    return options->GetCustomizedExpandedTexts(static_cast<Integer>(type));
}

// The call stack is built on first use; an exception without one (no
// stack and no context to walk) has nothing to report.
bool HasReportableStack(TPallixExceptionInfo* info)
{
    if (info->HasCallStack()) return true;
    return GetExceptionCallStackBuilder() != nullptr && info->GetCallStack() != nullptr;
}

// True when the calling thread is not the program's main thread.
bool FromAnotherThread()
{
    const Cardinal main = MainThreadID();
    return main != 0 && GetCurrentThreadId() != main;
}

} // namespace

// ============================================================================
// Registry and hooks
// ============================================================================

void RegisterDialogClass(TDialogClass dialogClass)
{
    if (!dialogClass || g_dialogsStopping.load()) return;
    BeginWriteAccess();
    std::vector<TDialogClass>& classes = DialogClasses();
    if (std::find(classes.begin(), classes.end(), dialogClass) == classes.end()) classes.push_back(dialogClass);
    EndWriteAccess();
}

TDialogClass FindDialogClass(const String& name)
{
    TDialogClass found = nullptr;
    BeginReadAccess();
    for (TDialogClass c : DialogClasses())
        if (c->Name == name) {
            found = c;
            break;
        }
    EndReadAccess();
    return found;
}

TRestartLauncher SetRestartLauncher(TRestartLauncher launcher)
{
    std::lock_guard<THoldOffMutex> lock(g_launcherLock);
    TRestartLauncher previous = std::move(RestartLauncher());
    RestartLauncher() = launcher ? std::move(launcher) : TRestartLauncher(SpawnSelf);
    return previous;
}

// ============================================================================
// TBaseDialog: construction and state
// ============================================================================

TBaseDialog::TBaseDialog(TPallixExceptionInfo* info, TBaseLogBuilder* builder)
    : FExceptionInfo(info), FLogBuilder(builder)
{
    assert(info != nullptr && info->HasCallStack());
    assert(builder != nullptr);
    SaveState();
    info->SetLogBuilder(builder);
    // The folder is named after a new GUID; when none can be made the time,
    // the process id and the module handle keep it unique enough.
    TGUID guid = CreateGUID();
    String name;
    if (guid != TGUID{})
        name = GUIDToString(guid);
    else
        name = FormatDateTime(u"yyyymmddhhnnsszzz", Now()) + u"_" + IntToStr(static_cast<Integer>(::getpid())) +
               u"_" + IntToHex(static_cast<Cardinal>(reinterpret_cast<NativeUInt>(&DialogClasses)), 8);
    // Without a private folder the files would land in the current folder,
    // readable by whoever may read there: no folder, and Execute refuses.
    const String temp = GetTempFolder();
    if (!temp.empty())
        FTempDir = IncludeTrailingPathDelimiter(
            IncludeTrailingPathDelimiter(temp + u"855814E0A56449B389EF22CC37DAC8E6") + name);
}

TBaseDialog::~TBaseDialog()
{
    // The builder may go with the dialog: the information object must not
    // keep pointing at it.
    FExceptionInfo->SetLogBuilder(nullptr);
    if (FScreenshot) FreeScreenshot(FScreenshot);
    // The folder goes after the current folder is back, so that it is never
    // the process's current folder while it is removed.
    RestoreState();
    if (!FTempDir.empty() && DirectoryExists(FTempDir)) DelTree(FTempDir, false, nullptr);
}

void TBaseDialog::Initialize()
{
    if (RTLDialog()) FMessageBoxFlags = 0x100000; // MB_RTLREADING
    InitFonts();
}

void TBaseDialog::InitFonts()
{
    // The screen of a service has the standard 96 pixels per inch; the fonts
    // are those of the later systems.
    FScaleFactor = 1;
    FFixedFontSize = 9;
    FCaptionFontName = u"Segoe UI";
    FFixedFontName1 = u"Courier New";
    FFixedFontName2 = u"Segoe UI";
}

void TBaseDialog::SaveState()
{
    FSavedCurDir = GetCurrentDir();
    FOldForegroundWindow = 0;
}

void TBaseDialog::RestoreState()
{
    if (FSavedCurDir.empty()) return;
    const std::string local = MapToLocalPath(FSavedCurDir);
    if (!local.empty() && ::chdir(local.c_str()) != 0) {
        // The folder is gone; the process stays where it is.
    }
}

void TBaseDialog::SetScreenshot(TScreenshot* screenshot)
{
    if (FScreenshot == screenshot) return;
    if (FScreenshot) FreeScreenshot(FScreenshot);
    FScreenshot = screenshot;
}

TScreenshot* TBaseDialog::ReleaseScreenshot()
{
    TScreenshot* shot = FScreenshot;
    FScreenshot = nullptr;
    return shot;
}

void TBaseDialog::TakeScreenshot()
{
    SetScreenshot(nullptr);
    if (!GetOptions()->GetsndSendScreenshot()) return;
    TRect rect;
    GetScreenshotRect(GetOptions()->GetsndScreenshot(), rect);
    SetScreenshot(CaptureScreenshot(rect, reinterpret_cast<HWND>(FExceptionInfo->GetActiveControl()), TPoint{0, 0},
                                    nullptr));
}

void TBaseDialog::PlayErrorSound()
{
    // MessageBeep has nothing to sound on this system.
}

void TBaseDialog::RequestCustomData()
{
    NotifyCustomDataRequest(FExceptionInfo, FLogBuilder, nullptr);
}

void TBaseDialog::ProcessMessages()
{
    // The program has no message queue of its own; only the send-progress
    // dialog may have something to pump.
    try {
        if (FSendDialog) FSendDialog->ProcessMessages();
    } catch (Exception& e) {
        WriteDebugOutput(e.ClassName() + u": " + e.GetMessage());
    }
}

// ============================================================================
// Readers
// ============================================================================

TPallixModuleOptions* TBaseDialog::GetOptions() { return FExceptionInfo->GetOptions(); }

void TBaseDialog::SetOptions(const TPallixModuleOptions* options)
{
    GetOptions()->Assign(options);
    PrepareFileNames();
}

String TBaseDialog::GetReproduceText()
{
    return Trim(GetOptions()->GetCustomField(u"_ReproduceText"));
}

void TBaseDialog::SetReproduceText(const String& value)
{
    String text = NotifyReproduceRequest(FExceptionInfo, Trim(value));
    if (text != GetReproduceText()) {
        GetOptions()->SetCustomField(u"_ReproduceText", text);
        RebuildReport();
    }
}

Cardinal TBaseDialog::ErrorCode()
{
    const Cardinal code = FExceptionInfo->GetExceptionRecord().ExceptionCode;
    return code == 0 ? PX_DIALOG_FAILURE_CODE : code;
}

bool TBaseDialog::RTLDialog()
{
    const String text = Trim(Text(GetOptions(), mtRTLDialog));
    return SameText(text, u"True") || text == u"1";
}

String TBaseDialog::LogFileName()
{
    if (!SaveLogFile()) return String();
    return ExpandVariables(GetOptions()->OutputLogFile(String()));
}

NativeUInt TBaseDialog::ParentWnd()
{
    const NativeUInt wnd =
        static_cast<NativeUInt>(StrToInt64Def(Trim(GetOptions()->GetCustomField(u"_ParentWnd")), 0));
    return wnd == 0 || IsVisibleWindow(wnd) ? wnd : 0;
}

std::unique_ptr<TBaseSendDialog> TBaseDialog::CreateSendDialog()
{
    const NativeUInt own = GetWindowHandle();
    const NativeUInt parent = own != 0 && IsVisibleWindow(own) ? own : ParentWnd();
    if (GetOptions()->GetsndShowSendDialog()) return std::make_unique<TSendDialogMSClassic>(parent, GetOptions());
    return std::make_unique<TSendDialogSilent>(parent, GetOptions());
}

String TBaseDialog::StartupFolder()
{
    return g_startupFolder.empty() ? IncludeTrailingPathDelimiter(GetCurrentDir()) : g_startupFolder;
}

TPallixBaseStackList* TBaseDialog::CallStack()
{
    TPallixExceptionInfo* source =
        GetOptions()->GetNestedExceptionStack() == sekFirst ? FExceptionInfo->GetBaseException() : FExceptionInfo;
    return source->GetCallStack();
}

bool TBaseDialog::Expected() { return FExceptionInfo->GetHelpContext() != 0 || !FExceptionInfo->GetURL().empty(); }
bool TBaseDialog::CallRTLExceptionEvent() { return GetOptions()->GetboCallRTLExceptionEvent(); }
bool TBaseDialog::CanSend() { return FCanSend && !Trim(GetOptions()->GetSenderClasses()).empty() && !Expected(); }
bool TBaseDialog::SendErrorReportChecked() { return GetOptions()->GetedoSendErrorReportChecked() && !Expected(); }
bool TBaseDialog::ShowSendErrorReportOption()
{
    return GetOptions()->GetedoShowSendErrorReportOption() && !Expected();
}
bool TBaseDialog::ShowSendErrorControl() { return CanSend() && ShowSendErrorReportOption(); }
bool TBaseDialog::ShowAttachScreenshotControl()
{
    return CanAttachScreenshot() && GetOptions()->GetedoShowAttachScreenshotOption() && ShowSendErrorControl();
}
bool TBaseDialog::ShowCopyControl() { return GetOptions()->GetedoShowCopyToClipOption() && !Expected(); }
bool TBaseDialog::ShowSupportControl() { return !Trim(GetOptions()->GetSupportURL()).empty(); }
bool TBaseDialog::ShowTerminateControl()
{
    const Integer threshold = GetOptions()->GetErrorsNumberToShowTerminateBtn();
    return !Expected() && GetOptions()->GetTerminateBtnOperation() != tbNone &&
           (threshold == 0 || threshold < FExceptionInfo->GetUExceptionNumber());
}
bool TBaseDialog::ShowEmailControl() { return GetOptions()->GetedoShowEMailControl() && !Expected(); }
bool TBaseDialog::ShowDetailsControl() { return GetOptions()->GetedoShowDetailsButton() && !Expected(); }
bool TBaseDialog::ShowAppendDetailsControl() { return GetOptions()->GetloAppendReproduceText() && !Expected(); }
bool TBaseDialog::ShowCustomButtonControl() { return GetOptions()->GetedoShowCustomButton(); }
bool TBaseDialog::ShowHelpButtonControl() { return Expected() && FExceptionInfo->GetHelpContext() >= 0; }
bool TBaseDialog::CanAttachScreenshot() { return CanSend() && GetOptions()->GetsndSendScreenshot(); }
bool TBaseDialog::AttachScreenshotChecked() { return GetOptions()->GetedoAttachScreenshotChecked() && !Expected(); }

String TBaseDialog::FormatAppName(const String& text)
{
    const std::size_t at = text.find(u"%s");
    if (at == String::npos) return text;
    String name = GetOptions()->GetedoUseRealName() ? Trim(GetAppFileDescription()) : String();
    if (name.empty()) name = Text(GetOptions(), at == 0 ? mtApplication1 : mtApplication2);
    return Format(text, {name});
}

String TBaseDialog::GetUserEMail() { return GetOptions()->GetOverrideUserEMail(); }

void TBaseDialog::SetUserEMail(const String& value)
{
    TPallixModuleOptions* options = GetOptions();
    if (value == options->GetOverrideUserEMail()) return;
    if (options->GetOverrideUserEMail() != ::GetUserEMail())
        options->SetOverrideUserEMail(value);
    else
        ::SetUserEMail(value);
    if (options->GetSendSMTPClientUseRealEMail()) options->SetSendSMTPClientFrom(value);
    if (options->GetSendSMTPServerUseRealEMail()) options->SetSendSMTPServerFrom(value);
    RebuildReport();
}

bool TBaseDialog::SaveLogFile() { return GetOptions()->GetSaveLogFile() && !Expected(); }
bool TBaseDialog::PresaveReport() { return GetOptions()->GetPresaveReport(); }
bool TBaseDialog::Restarted() { return GetOptions()->GetCustomFieldBool(u"_Restarted"); }
bool TBaseDialog::CopyLogInCaseOfError() { return GetOptions()->GetboCopyLogInCaseOfError() && !Expected(); }
bool TBaseDialog::SaveCompressedCopyInCaseOfError() { return GetOptions()->GetboSaveCompressedCopyInCaseOfError(); }
bool TBaseDialog::DeleteLogAfterSuccessfulSend() { return GetOptions()->GetsndDeleteFileAfterSend(); }

String TBaseDialog::GetMessageText()
{
    TPallixModuleOptions* options = GetOptions();
    if (options->GetUseExceptionComments() && !FExceptionInfo->GetAdditionalData().empty())
        return FExceptionInfo->GetAdditionalData();
    if (Expected()) return FExceptionInfo->GetExceptionMessage();
    switch (options->GetNestedExceptionMessage()) {
    case sekCustom: return ExpandVariables(options->GetCustomExceptionMessage());
    case sekMerge: {
        String text;
        for (TPallixExceptionInfo* e = FExceptionInfo; e; e = e->GetInnerException())
            text += e->GetExceptionMessage() + u"\r\n";
        if (!text.empty()) text.resize(text.size() - 2);
        return text;
    }
    case sekFirst: return FExceptionInfo->GetBaseException()->GetExceptionMessage();
    case sekLast: return FExceptionInfo->GetExceptionMessage();
    }
    assert(false && "unknown nested-exception message kind");
    return String();
}

int TBaseDialog::ShowMessageBox(const String& text, const String& caption, UINT flags)
{
    return LowLevelMessageBox(text, caption, flags | FMessageBoxFlags, reinterpret_cast<HWND>(ParentWnd()));
}

// ============================================================================
// Ending the process
// ============================================================================

void TBaseDialog::TerminateOrRestart(const String& folder, bool restart)
{
    // The process ends on purpose: what it still holds is no leak.
    DisableLeakTracking();
    resleaks::DisableResourceLeakTracking();
    if (restart) {
        std::vector<String> arguments;
        for (Integer i = 1; i <= ProcessParamCount(); ++i) arguments.push_back(ProcessParamStr(i));
        TRestartLauncher launcher;
        {
            std::lock_guard<THoldOffMutex> lock(g_launcherLock);
            launcher = RestartLauncher();
        }
        launcher(ParamStr(0), arguments, folder);
    }
    TerminateProcess(ErrorCode());
}

void TBaseDialog::RestartApplication()
{
    if (NotifyExceptionAction(FExceptionInfo, 8, nullptr, true)) TerminateOrRestart(StartupFolder(), true);
}

void TBaseDialog::TerminateApplication()
{
    if (NotifyExceptionAction(FExceptionInfo, 7, nullptr, true)) TerminateOrRestart(StartupFolder(), false);
}

void TBaseDialog::SwitchToDialogClass(const String& className)
{
    // "Not handled" restarts the loop, which then runs the named class with
    // the way back and the old result in the custom fields.
    GetOptions()->SetExceptionDialogType(className);
    GetOptions()->SetCustomField(u"_DetailsFallbackClass", ClassName());
    GetOptions()->SetCustomFieldInt(u"_OldSendResult", static_cast<Integer>(FResponse.SendResult));
    FResponse.SendResult = PX_NOT_HANDLED;
}

void TBaseDialog::SwitchToDetailedDialog() { SwitchToDialogClass(u"TPallixLogDetailedDialog"); }
void TBaseDialog::SwitchToRequestDetailsDialog() { SwitchToDialogClass(u"TRequestDetailsDialog"); }

void TBaseDialog::AutoCrashAndTerminate()
{
    TPallixModuleOptions* options = GetOptions();
    if (!IsRunningInIDE() && options->GetAutoCrashOperation() != tbNone &&
        (options->GetAutoCrashNumber() == 1 || !options->GetCustomField(u"_AutoCrash").empty())) {
        options->SetTerminateBtnOperation(options->GetAutoCrashOperation());
        options->SetCustomFieldBool(u"_TerminateApplication", true);
    }
    if (options->GetCustomFieldBool(u"_TerminateApplication")) {
        if (options->GetTerminateBtnOperation() == tbTerminate)
            TerminateApplication();
        else
            RestartApplication();
    }
}

// ============================================================================
// Execute
// ============================================================================

bool TBaseDialog::DecideSave(const TResponse& response)
{
    if (!SaveLogFile()) return false;
    // After a failure a report saved before showing stays as it is.
    if (SendFailed(response.SendResult) && response.SendResult != PX_CANCELLED) return !PresaveReport();
    return true;
}

void TBaseDialog::Execute(TResponse& response)
{
    try {
        try {
            if (FTempDir.empty())
                throw Exception(u"No report could be written: no private folder for its files could be made");
            PrepareFileNames();
            FDuplicate = CheckDuplicate();
            if (Restarted()) {
                FSaved = PresaveReport() && SaveLogFile();
            } else {
                TakeScreenshot();
                RequestCustomData();
                if (GetOptions()->GetloDeleteLogAtVersionChange()) CheckVersionAndDeleteLog();
                if (PresaveReport() && SaveLogFile()) SaveToLogFile();
                PlayErrorSound();
            }
            ShowWithRetry(FResponse);
            if (FResponse.SendResult == PX_NOT_HANDLED) {
                RestoreState();
                response = FResponse;
                return;
            }
            const bool save = DecideSave(FResponse);
            if (save) SaveToLogFile();
            if (!SendFailed(FResponse.SendResult) && CanSend()) {
                PrepareFilesToSend();
                SendWithRetry(FResponse);
                if (SendFailed(FResponse.SendResult)) {
                    if (CopyLogInCaseOfError()) CopyLogToClipboard();
                    if (SaveCompressedCopyInCaseOfError()) SaveCompressedCopy();
                } else if (DeleteLogAfterSuccessfulSend()) {
                    DeleteLogFile();
                }
                ShowSendResult(FResponse);
                if (save) MarkReportSent(FResponse.SendResult);
            } else {
                NotifyExceptionAction(FExceptionInfo, 6, nullptr, true);
                // A repeat held back because its first report was sent keeps
                // that report's sent mark: marking it unsent would send the
                // next repeat again.
                const bool heldBackRepeat = FDuplicate && !FCanSend;
                if (save && !heldBackRepeat) MarkReportSent(PX_CANCELLED);
            }
        } catch (...) {
            RestoreState();
            throw;
        }
        RestoreState();
        AutoCrashAndTerminate();
        if (GetOptions()->GetCustomFieldBool(u"_TerminateApplication")) TerminateApplication();
    } catch (Exception& e) {
        FResponse = TResponse{};
        FResponse.SendResult = PX_FAILED;
        FResponse.ErrorCode = PX_DIALOG_FAILURE_CODE;
        FResponse.ErrorMessage = e.GetMessage();
    }
    response = FResponse;
}

void TBaseDialog::ShowWithRetry(TResponse& response)
{
    for (;;) {
        response = TResponse{};
        bool retry = false;
        // The logger may have been switched off in this thread while it
        // handles the exception; the dialog's own exceptions count again.
        const Cardinal self = GetCurrentThreadId();
        const bool switchOn = FExceptionInfo->GetPXEnabledInThread() && !IsLoggerActiveInThread(self);
        if (switchOn) SetLoggerStateInThread(self, true);
        try {
            if (NotifyExceptionAction(FExceptionInfo, 0, nullptr, true))
                ShowDialog(response);
            else
                response.SendResult = SendErrorReportChecked() ? 0 : PX_CANCELLED;
            const String message = response.ErrorMessage;
            const bool answer = NotifyExceptionAction(FExceptionInfo, PX_ACTION_AFTER_DIALOG, &message,
                                                      !SendFailed(response.SendResult));
            response.SendResult = ApplyActionResult(response.SendResult, answer);
            if (SendFailed(response.SendResult) && response.SendResult != PX_CANCELLED &&
                response.SendResult != PX_NOT_HANDLED)
                retry = NotifyExceptionError(FExceptionInfo, PX_ACTION_AFTER_DIALOG,
                                             u"$" + IntToHex(response.SendResult, 8) + u" " + response.ErrorMessage);
        } catch (Exception& e) {
            retry = NotifyExceptionError(FExceptionInfo, PX_ACTION_AFTER_DIALOG, e.ClassName() + u" " + e.GetMessage());
            if (!retry) {
                response = TResponse{};
                response.SendResult = PX_FAILED;
                response.ErrorCode = PX_DIALOG_FAILURE_CODE;
                response.ErrorMessage = e.GetMessage();
            }
        }
        if (switchOn) SetLoggerStateInThread(self, false);
        if (!retry) return;
    }
}

void TBaseDialog::SendWithRetry(TResponse& response)
{
    FSendDialog = CreateSendDialog();
    // The progress dialog goes however the send ends.
    struct TFreeSendDialog {
        TBaseDialog* Dialog;
        ~TFreeSendDialog()
        {
            Dialog->FSendDialog->Close();
            Dialog->FSendDialog.reset();
        }
    } freeSendDialog{this};
    response = TResponse{};
    response.SendResult = PX_FAILED;
    for (;;) {
        FSendDialog->SetProgress(0);
        FSendDialog->SetDialogLabel(String());
        if (NotifyExceptionAction(FExceptionInfo, 4, nullptr, true)) {
            try {
                SendReport(response);
            } catch (EAbort& e) {
                response = TResponse{};
                response.SendResult = PX_CANCELLED;
                response.ErrorMessage = e.GetMessage();
            } catch (Exception& e) {
                response = TResponse{};
                response.SendResult = PX_FAILED;
                response.ErrorMessage = e.GetMessage();
            }
        } else {
            response.SendResult = 0;
        }
        const String name = ClassName();
        const bool answer =
            NotifyExceptionAction(FExceptionInfo, PX_ACTION_AFTER_SEND, &name, !SendFailed(response.SendResult));
        response.SendResult = ApplyActionResult(response.SendResult, answer);
        if (!SendFailed(response.SendResult) || response.SendResult == PX_CANCELLED) return;
        if (!NotifyExceptionError(FExceptionInfo, PX_ACTION_AFTER_SEND, response.ErrorMessage)) return;
    }
}

// ============================================================================
// The dialogs
// ============================================================================

void TBaseDialog::AnswerWithoutWindow(TResponse& response)
{
    // Nobody is asked: the reproduce text goes through its event chain as
    // it is, and the report is to be sent.
    SetReproduceText(GetReproduceText());
    response = TResponse{};
}

void TNullDialog::ShowDialog(TResponse& response) { AnswerWithoutWindow(response); }
void TRTLHandlerDialog::ShowDialog(TResponse& response) { AnswerWithoutWindow(response); }

int TMessageBoxDialog::ShowMessageBox(const String& text, const String& caption, UINT flags)
{
    if (GetOptions()->GetedoUseNativeMessageBox()) return TBaseDialog::ShowMessageBox(text, caption, flags);
    return MessageBoxW(reinterpret_cast<HWND>(ParentWnd()), text, caption, flags | FMessageBoxFlags);
}

void TMessageBoxDialog::ShowDialog(TResponse& response)
{
    response = TResponse{};
    response.SendResult = SendErrorReportChecked() ? 0 : PX_CANCELLED;
    String text = GetMessageText();
    UINT flags = 0;
    const bool ask = ShowSendErrorControl();
    if (ask) {
        text = Format(Text(GetOptions(), mtSend_AskSend), {text});
        flags = MB_YESNO;
    }
    flags |= MB_ICONERROR | MB_TASKMODAL;
    if (ask && !SendErrorReportChecked()) flags |= MB_DEFBUTTON2;
    SetLastError(0);
    const int answer = ShowMessageBox(text, Text(GetOptions(), mtDialog_Caption), flags);
    Cardinal error = 0;
    if (answer == 0) error = GetLastError();
    else if (answer == IDYES) response.SendResult = 0;
    else if (answer == IDNO) response.SendResult = PX_CANCELLED;
    if (error != 0) {
        response.SendResult = PX_FAILED;
        response.ErrorCode = static_cast<Integer>(error);
        response.ErrorMessage = SysErrorMessage(error);
    } else {
        SetReproduceText(GetReproduceText());
    }
}

String TMessageBoxDetailedDialog::GetMessageText()
{
    String text = TMessageBoxDialog::GetMessageText();
    TMessageBoxDetailedFormatter* formatter = CreateChecked<TMessageBoxDetailedFormatter>();
    formatter->SetCallStack(CallStack());
    text += u"\r\n\r\n" + formatter->GetText();
    formatter->Destroy();
    delete formatter;
    return text;
}

// --- the message box's call-stack lines ---------------------------------------------------

TPallixBaseStackFormatter* TMessageBoxDetailedFormatter::CreateSame() const
{
    return CreateChecked<TMessageBoxDetailedFormatter>();
}

String TMessageBoxDetailedFormatter::GetItemText(Integer index)
{
    assert(FCallStack != nullptr);
    const TPXLocationInfo& location = FCallStack->GetItem(index)->Location;
    String text = ExtractFileName(location.ModuleName);
    if (location.UnitName != ChangeFileExt(ExtractFileName(location.ModuleName), String()))
        text += u"." + location.UnitName;
    const String name = TPallixBaseStackList::ComposeName(location.ClassName, location.ProcedureName);
    if (!name.empty()) text += u"." + name;
    if (location.LineNumber > 0)
        text += Format(u",%d[%d]", {location.LineNumber, location.ProcOffsetLine});
    return text;
}

TStrings* TMessageBoxDetailedFormatter::GetAsStrings()
{
    if (FStr && !GetModified()) return FStr.get();
    auto lines = std::make_unique<TStringList>();
    if (FCallStack && FCallStack->GetCount() > 0) {
        const Cardinal thread = FCallStack->GetItem(0)->ThreadID;
        String previous;
        for (Integer i = 0; i < FCallStack->GetCount(); ++i) {
            const TPallixDebugInfo& item = *FCallStack->GetItem(i);
            if (item.ThreadID != thread) continue;
            const TPallixDebugDetail detail = item.Location.DebugDetail;
            if (item.Location.ModuleName.empty() ||
                (detail != ddUnit && detail != ddProcedure && detail != ddSourceCode))
                continue;
            const String line = GetItemText(i);
            if (line == previous) continue;
            lines->Add(line);
            previous = line;
        }
    }
    FStr = std::move(lines);
    FModified = false;
    return FStr.get();
}

// ============================================================================
// The dialog loop
// ============================================================================

// The program's threads a dialog holds still while it shows, as the options
// choose: never the logger's own service threads, the calling thread or the
// exception's.
static std::vector<Cardinal> DialogThreadsToPause(TPallixExceptionInfo* info, TPallixModuleOptions* options)
{
    std::vector<Cardinal> ids;
    const bool windowsThreads = options->GetboPauseWindowsThreads();
    const bool rtlThreads = options->GetboPauseRTLThreads();
    if (!windowsThreads && !rtlThreads) return ids;
    std::unique_ptr<TPallixThreadDataList> snapshot(GetThreadsSnapshot());
    const Cardinal self = GetCurrentThreadId();
    for (Integer i = 0; i < snapshot->Count(); ++i) {
        const TPallixThreadData* thread = snapshot->GetItem(i);
        if (thread->IsPXServiceThread() || thread->FTID == self || thread->FTID == info->GetThreadID()) continue;
        const bool chosen = thread->IsWindowsThread()
                                ? windowsThreads
                                : rtlThreads && !(thread->IsMainThread() && options->GetboDoNotPauseMainThread());
        if (chosen) ids.push_back(thread->FTID);
    }
    return ids;
}

// After a failure the logger cannot let the process survive (panic mode),
// the process ends with a non-zero status, so that a service manager that
// restarts failed services restarts it, and says why on standard error,
// which is the journal for a service.
[[noreturn]] static void EndAfterFatalError(TPallixExceptionInfo* info)
{
    const Cardinal code = ExceptionExitCode(info->GetExceptionRecord().ExceptionCode);
    const String line = Format(u"PallixLog: fatal error, the process ends with exit code %d: %s: %s\n",
                               {static_cast<Int64>(ProcessExitStatus(code)), info->GetExceptionClass(),
                                info->GetExceptionMessage()});
    const std::string text = StringToUTF8(line);
    ssize_t ignored = ::write(2, text.data(), text.size());
    (void)ignored;
    TerminateProcess(code);
}

void RunDialogLoop(TDialogClass dialogClass, TPallixExceptionInfo* info, TBaseLogBuilder* builder,
                   TResponse& response, bool autoCrash, TBaseDialog** currentDialog)
{
    // COM has no counterpart here.
    TPallixModuleOptions* options = info->GetOptions();
    // Released when the loop ends, whichever way.
    TThreadsHold paused(DialogThreadsToPause(info, options));
    String fallbackClass;
    Integer oldSendResult = 0;
    bool restarted = false;
    bool terminate = false;
    bool callRTL = false;
    TScreenshot* keptScreenshot = nullptr;
    options->SetCustomField(u"_DetailsFallbackClass", String());
    options->SetCustomFieldInt(u"_OldSendResult", 0);
    options->SetCustomFieldBool(u"_Restarted", false);
    response = TResponse{};
    response.SendResult = PX_NOT_HANDLED;
    while (response.SendResult == PX_NOT_HANDLED) {
        if (!dialogClass) {
            response.SendResult = 0;
            break;
        }
        std::unique_ptr<TBaseDialog> dialog = dialogClass->Create(info, builder);
        if (currentDialog) *currentDialog = dialog.get();
        if (keptScreenshot) {
            dialog->SetScreenshot(keptScreenshot);
            keptScreenshot = nullptr;
        }
        TPallixModuleOptions* own = dialog->GetOptions();
        own->SetCustomField(u"_DetailsFallbackClass", fallbackClass);
        own->SetCustomFieldInt(u"_OldSendResult", oldSendResult);
        own->SetCustomFieldBool(u"_Restarted", restarted);
        if (restarted) {
            own->SetCustomFieldBool(u"_TerminateApplication_old", terminate);
            own->SetCustomFieldBool(u"_TerminateApplication", false);
        }
        own->SetCustomField(u"_AutoCrash", autoCrash ? u"1" : u"");
        dialog->Execute(response);
        callRTL = dialog->CallRTLExceptionEvent();
        dialogClass = FindDialogClass(own->GetExceptionDialogType());
        fallbackClass = own->GetCustomField(u"_DetailsFallbackClass");
        oldSendResult = own->GetCustomFieldInt(u"_OldSendResult");
        terminate = own->GetCustomFieldBool(u"_TerminateApplication");
        keptScreenshot = dialog->ReleaseScreenshot();
        restarted = true;
        if (currentDialog) *currentDialog = nullptr;
    }
    if (callRTL) response.SendResult = PX_NOT_HANDLED;
    if (keptScreenshot) FreeScreenshot(keptScreenshot);
    if (IsPanicMode()) EndAfterFatalError(info);
}

// ============================================================================
// Threads
// ============================================================================

TSendThread::TSendThread(TDialogClass dialogClass, TPallixExceptionInfo* info, bool autoCrash,
                         TBaseLogBuilder* builder)
    : TThreadEx(true, true, u"PallixLog Dialog Thread"), FDialogClass(dialogClass), FInfo(info),
      FAutoCrash(autoCrash), FBuilder(builder)
{
}

void TSendThread::RunLoop()
{
    try {
        RunDialogLoop(FDialogClass, FInfo, FBuilder, FRslt, FAutoCrash, &FDialog);
    } catch (...) {
        FFinished = true;
        throw;
    }
    FFinished = true;
}

void TSendThread::Execute()
{
    TThreadEx::Execute();
    RunLoop();
}

void TSendThread::Call() { RunLoop(); }

void TSendThread::ShowException(TDialogClass dialogClass, TPallixExceptionInfo* info, TResponse& response,
                                bool autoCrash, bool createThread, TBaseLogBuilder* builder)
{
    auto thread = std::make_unique<TSendThread>(dialogClass, info, autoCrash, builder);
    // The dialog's failures are its response; the thread itself reports none.
    thread->SetAutoHandle(false);
    if (createThread) {
        // The dialog on the new thread pumps its own send-progress dialog;
        // this program has no message queue for the waiting thread to serve,
        // so it just waits.
        thread->Start();
        thread->WaitFor();
        if (std::exception_ptr fatal = thread->GetFatalException()) std::rethrow_exception(fatal);
    } else {
        thread->Call();
    }
    response = thread->FRslt;
}

// ============================================================================
// Entries
// ============================================================================

void ShowDialogForInfo(TPallixExceptionInfo* info, TBaseLogBuilder* builder, const String& className,
                       TResponse& response, bool autoCrash)
{
    response = TResponse{};
    if (!info || !HasReportableStack(info)) {
        response.SendResult = PX_NOTHING_TO_PROCESS;
        return;
    }
    std::unique_ptr<TBaseLogBuilder> own;
    if (!builder) {
        own = std::make_unique<TLogBuilder>(info);
        builder = own.get();
    }
    const String name = className.empty() ? info->GetOptions()->GetExceptionDialogType() : className;
    TDialogClass dialogClass = FindDialogClass(name);
    if (!dialogClass) dialogClass = DialogClassOf<TNullDialog>();
    const bool otherThread = FromAnotherThread();
    const bool canUseThread = info->GetOptions()->GetCustomFieldBool(u"_CanUseThread");
    if (dialogClass->ThreadSafe && !otherThread && canUseThread)
        TSendThread::ShowException(dialogClass, info, response, autoCrash, true, builder);
    else if (dialogClass->ThreadSafe || !otherThread || !canUseThread)
        RunDialogLoop(dialogClass, info, builder, response, autoCrash, nullptr);
    else
        TSendThread::ShowException(dialogClass, info, response, autoCrash, false, builder);
}

void ShowExceptionDialog(TPallixExceptionInfo* info, bool force, bool autoCrash, TResponse& response)
{
    response = TResponse{};
    if (!info || !HasReportableStack(info)) {
        response.SendResult = PX_NOTHING_TO_PROCESS;
        return;
    }
    if (!TExceptionManager::ShouldHandle(info, force)) return;
    if (!info->GetProcessed()) info->SetProcessed(true);
    FreeThreadMemoryMap();
    TLogBuilder builder(info);
    ShowDialogForInfo(info, &builder, String(), response, autoCrash);
}

void EDialogStart()
{
    g_dialogsStopping = false;
    g_startupFolder = IncludeTrailingPathDelimiter(GetCurrentDir());
    RegisterDialogClass(DialogClassOf<TNullDialog>());
    RegisterDialogClass(DialogClassOf<TMessageBoxDialog>());
    RegisterDialogClass(DialogClassOf<TMessageBoxDetailedDialog>());
    RegisterDialogClass(DialogClassOf<TRTLHandlerDialog>());
    RegisterBeforeBuildReportHandler(false, TPXBuildReportEvent::FromFunction(WaitCursorBeforeReport));
    RegisterAfterBuildReportHandler(false, TPXBuildReportEvent::FromFunction(ArrowCursorAfterReport));
    RegisterExceptionNotifyHandler(false, TPXExceptionNotifyEvent::FromFunction(OpenExceptionURL));
    SetShowExceptionDialogProc(ShowExceptionDialog);
}

void EDialogStop()
{
    if (GetShowExceptionDialogProc() == ShowExceptionDialog) SetShowExceptionDialogProc(nullptr);
    if (EventListsExist()) {
        UnregisterBeforeBuildReportHandler(TPXBuildReportEvent::FromFunction(WaitCursorBeforeReport));
        UnregisterAfterBuildReportHandler(TPXBuildReportEvent::FromFunction(ArrowCursorAfterReport));
        UnregisterExceptionNotifyHandler(TPXExceptionNotifyEvent::FromFunction(OpenExceptionURL));
    }
    g_dialogsStopping = true;
    BeginWriteAccess();
    DialogClasses().clear();
    EndWriteAccess();
}
