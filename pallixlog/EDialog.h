// The dialog layer of the report road: once the exception manager has
// decided to report an exception, ShowExceptionDialog (the manager's
// report step) picks a dialog class by name from a registry and runs the
// dialog loop. A dialog lives for one pass: it saves the report to the log
// file, asks the user when it has a face, turns the report into files in a
// private temporary folder, packs them into a zip archive, hands them to the
// sender framework (ESender), optionally on a send thread, and fills the
// response the manager answers with. A dialog may restart the loop with
// another class by answering "not handled".
//
// The dialogs here: TNullDialog (no window, saves and sends), the message-box
// dialogs, and TRTLHandlerDialog, which saves and sends and then leaves the
// display to the run time's own handler (the manager gets "not handled").
// The report-file operations live in EDialogFiles.cpp.
#pragma once

#include "pallixlog/EBase.h"
#include "pallixlog/EClasses.h"
#include "pallixlog/ESendDialog.h"
#include "pallixlog/ESender.h"
#include "pallixlog/EStackFormatters.h"
#include "pallixlog/ETypes.h"
#include "rtl/Lists.h"
#include "rtl/RtlTypes.h"

#include <functional>
#include <memory>
#include <vector>

class TPallixExceptionInfo;
class TBaseLogBuilder;
class TBaseDialog;
struct TScreenshot;

// Send result 1: the reported issue is closed on the tracker's side.
constexpr Cardinal PX_ISSUE_CLOSED = 1;
// The error code of a failure raised inside a dialog.
constexpr Integer PX_DIALOG_FAILURE_CODE = 31;

// A dialog class as the registry holds it: its name, its virtual
// constructor and whether it may run on a thread of its own.
struct TDialogClassRec {
    String Name;
    std::unique_ptr<TBaseDialog> (*Create)(TPallixExceptionInfo* info, TBaseLogBuilder* builder);
    bool ThreadSafe;
};
using TDialogClass = const TDialogClassRec*;

template <class T>
TDialogClass DialogClassOf()
{
    static const TDialogClassRec rec{
        T::StaticClassName(),
        [](TPallixExceptionInfo* info, TBaseLogBuilder* builder) -> std::unique_ptr<TBaseDialog> {
            auto dialog = std::make_unique<T>(info, builder);
            dialog->Initialize();
            return dialog;
        },
        T::ThreadSafe()};
    return &rec;
}

// Adds the class once; nothing after the unit's stop began.
void RegisterDialogClass(TDialogClass dialogClass);
// The first class of exactly that name (case-sensitive), else nullptr.
TDialogClass FindDialogClass(const String& name);

// --- process services the dialogs reach through replaceable hooks -------------------

// Starts the executable again: its path, arguments (without the program
// name) and the folder it starts in. The default spawns /proc/self/exe in a
// new process group; tests replace it so that nothing really restarts.
using TRestartLauncher = std::function<bool(const String& executable, const std::vector<String>& arguments,
                                            const String& folder)>;
TRestartLauncher SetRestartLauncher(TRestartLauncher launcher);

// --- the dialogs ---------------------------------------------------------------------

class TBaseDialog {
public:
    // The information must have a call stack and a builder must be given.
    TBaseDialog(TPallixExceptionInfo* info, TBaseLogBuilder* builder);
    virtual ~TBaseDialog();
    TBaseDialog(const TBaseDialog&) = delete;
    TBaseDialog& operator=(const TBaseDialog&) = delete;
    static String StaticClassName() { return u"TBaseDialog"; }
    virtual String ClassName() const = 0;
    static bool ThreadSafe() { return false; }

    // Called by the class's constructor right after construction.
    virtual void Initialize();
    // The whole handling of one pass.
    void Execute(TResponse& response);
    const TResponse& GetResponse() const { return FResponse; }

    // --- files (EDialogFiles.cpp)
    virtual void PrepareFileNames();
    virtual bool CheckDuplicate();
    virtual void SaveToLogFile();
    virtual void CheckVersionAndDeleteLog();
    virtual void DeleteLogFile();
    virtual void MarkReportSent(Cardinal sendResult);
    virtual void PrepareFilesToSend();
    virtual void WriteMiniDump(Cardinal dumpType);
    virtual void PackFiles(const String& zipFileName, const String& password, TStrings& files);
    virtual void AddPackFiles(TStrings& files);
    virtual void AddSendFiles(TStrings& files);
    virtual void SendReport(TResponse& response);
    // The send-progress dialog's position and label follow the send.
    virtual void ProgressChanged(TSendState state, Integer percent);
    virtual void ProgressChangedAndPump(TSendState state, Integer percent);
    virtual void CopyLogToClipboard();
    virtual void SaveCompressedCopy();
    virtual void ShowSendResult(const TResponse& response);
    virtual String BugReport();
    virtual String BugReportForSend();
    virtual void RebuildReport();
    virtual String GetVariableValue(const String& name);
    virtual String ExpandVariables(const String& text);

    // --- the dialog
    virtual NativeUInt GetWindowHandle() { return 0; }
    virtual void ShowDialog(TResponse& response) = 0;
    virtual std::unique_ptr<TBaseSendDialog> CreateSendDialog();
    virtual void InitFonts();
    virtual void TakeScreenshot();
    virtual void PlayErrorSound();
    virtual void RequestCustomData();
    virtual void SaveState();
    virtual void RestoreState();
    virtual void TerminateOrRestart(const String& folder, bool restart);
    virtual void RestartApplication();
    virtual void TerminateApplication();
    virtual void SwitchToDetailedDialog();
    virtual void SwitchToRequestDetailsDialog();
    virtual void AutoCrashAndTerminate();
    virtual String GetMessageText();
    virtual int ShowMessageBox(const String& text, const String& caption, UINT flags);
    virtual void ProcessMessages();
    // A result text that is a link ("http://", "https://" or an anchor)
    // is opened through the shell instead of shown.
    static bool IsURL(const String& text);
    void OpenURL(const String& text);

    // --- readers
    TPallixModuleOptions* GetOptions();
    void SetOptions(const TPallixModuleOptions* options);
    String GetReproduceText();
    void SetReproduceText(const String& value);
    Cardinal ErrorCode();
    bool RTLDialog();
    String LogFileName();
    NativeUInt ParentWnd();
    static String StartupFolder();
    TPallixBaseStackList* CallStack();
    bool Expected();
    virtual bool CallRTLExceptionEvent();
    bool CanSend();
    bool SendErrorReportChecked();
    bool ShowSendErrorReportOption();
    bool ShowSendErrorControl();
    bool ShowAttachScreenshotControl();
    bool ShowCopyControl();
    bool ShowSupportControl();
    bool ShowTerminateControl();
    bool ShowEmailControl();
    bool ShowDetailsControl();
    bool ShowAppendDetailsControl();
    bool ShowCustomButtonControl();
    bool ShowHelpButtonControl();
    bool CanAttachScreenshot();
    bool AttachScreenshotChecked();
    // A text holding "%s" with the application's display name put in: the
    // executable's description (when the options ask for the real name),
    // else the customised "the application" text fitting the position.
    String FormatAppName(const String& text);
    // The user's e-mail: the override option. Setting a changed address
    // keeps it in the override only while that differs from the one the
    // logger's configuration store holds, else in the store; the SMTP
    // senders that send as the user take it as their sender, and the
    // report is rebuilt.
    String GetUserEMail();
    void SetUserEMail(const String& value);
    bool SaveLogFile();
    bool PresaveReport();
    bool Restarted();
    bool CopyLogInCaseOfError();
    bool SaveCompressedCopyInCaseOfError();
    bool DeleteLogAfterSuccessfulSend();

    TPallixExceptionInfo* GetExceptionInfo() const { return FExceptionInfo; }
    TScreenshot* GetScreenshot() const { return FScreenshot; }
    // Hands over a screenshot (the previous one is freed); the dialog owns it.
    void SetScreenshot(TScreenshot* screenshot);
    TScreenshot* ReleaseScreenshot();
    const String& GetTempDir() const { return FTempDir; }
    const String& GetLogFileName() const { return FLogFileName; }
    const String& GetBugReportFileName() const { return FBugReportFileName; }
    const String& GetZIPFileName() const { return FZIPFileName; }
    const String& GetZIPFileNameCopy() const { return FZIPFileNameCopy; }
    const String& GetXMLFileName() const { return FXMLFileName; }
    const String& GetScreenshotFileName() const { return FScreenshotFileName; }
    const TStringList& GetFilesToSend() const { return FFilesToSend; }
    bool GetSaved() const { return FSaved; }
    bool GetDuplicate() const { return FDuplicate; }
    UINT GetMessageBoxFlags() const { return FMessageBoxFlags; }
    // The send-progress dialog while a send runs, else nullptr.
    TBaseSendDialog* GetSendDialog() const { return FSendDialog.get(); }

protected:
    void ShowWithRetry(TResponse& response);
    void SendWithRetry(TResponse& response);
    // Step 6 of a pass: whether this pass writes the report to the log.
    bool DecideSave(const TResponse& response);
    void LogFileOperation(const std::function<void()>& work);
    void SwitchToDialogClass(const String& className);
    void AnswerWithoutWindow(TResponse& response);

    String FSavedCurDir;
    NativeUInt FOldForegroundWindow = 0;
    TPallixExceptionInfo* FExceptionInfo;
    TBaseLogBuilder* FLogBuilder;
    long double FScaleFactor = 1;
    UINT FMessageBoxFlags = 0;
    Integer FFixedFontSize = 0;
    String FCaptionFontName, FFixedFontName1, FFixedFontName2;
    TResponse FResponse;

    String FTempDir, FLogFileName, FBugReportFileName, FZIPFileName, FZIPFileNameCopy, FXMLFileName,
        FScreenshotFileName, FHTMLPageFileName, FMiniDumpFileName;
    TStringList FFilesToSend;
    String FBugReport;
    bool FBugReportBuilt = false;
    TScreenshot* FScreenshot = nullptr;
    bool FSaved = false;
    bool FDuplicate = false;
    bool FCanSend = true;
    std::unique_ptr<TBaseSendDialog> FSendDialog;
};

// No window: the report is saved and sent.
class TNullDialog : public TBaseDialog {
public:
    using TBaseDialog::TBaseDialog;
    static String StaticClassName() { return u"TNullDialog"; }
    String ClassName() const override { return StaticClassName(); }
    static bool ThreadSafe() { return true; }
    void ShowDialog(TResponse& response) override;
    void PlayErrorSound() override {}
};

// One message box that tells of the error and, when the report can be
// sent, asks whether to send it.
class TMessageBoxDialog : public TBaseDialog {
public:
    using TBaseDialog::TBaseDialog;
    static String StaticClassName() { return u"TMessageBoxDialog"; }
    String ClassName() const override { return StaticClassName(); }
    static bool ThreadSafe() { return true; }
    void ShowDialog(TResponse& response) override;
    void PlayErrorSound() override {}
    int ShowMessageBox(const String& text, const String& caption, UINT flags) override;
};

// The message box with the exception's call stack under the message.
class TMessageBoxDetailedDialog : public TMessageBoxDialog {
public:
    using TMessageBoxDialog::TMessageBoxDialog;
    static String StaticClassName() { return u"TMessageBoxDetailedDialog"; }
    String ClassName() const override { return StaticClassName(); }
    String GetMessageText() override;
};

// Saves and sends like the null dialog, then lets the run time show the
// exception its own way.
class TRTLHandlerDialog : public TBaseDialog {
public:
    using TBaseDialog::TBaseDialog;
    static String StaticClassName() { return u"TRTLHandlerDialog"; }
    String ClassName() const override { return StaticClassName(); }
    void ShowDialog(TResponse& response) override;
    void PlayErrorSound() override {}
    bool CallRTLExceptionEvent() override { return true; }
};

// The call stack as a message box shows it: one short line per frame of the
// first thread, "module[.unit][.class.procedure][,line[offset]]".
class TMessageBoxDetailedFormatter : public TPallixBaseStackFormatter {
public:
    String ClassName() const override { return u"TMessageBoxDetailedFormatter"; }
    TPallixBaseStackFormatter* CreateSame() const override;
    String GetItemText(Integer index) override;
    TStrings* GetAsStrings() override;
};

// --- the send threads ----------------------------------------------------------------

// Runs one send of the sender framework off the dialog's thread.
class TSendReportThread : public TThreadEx {
public:
    TSendReportThread(TBaseDialog* dialog, TPXGetEnvVariableProc getVar, TPXProcessMessages pump,
                      TPXProgressIndicator progress, const TStrings* files, const TPallixModuleOptions* options,
                      const String& name);
    String ClassName() const override { return u"TSendReportThread"; }
    // Pumps messages until the thread has ended; the send's response.
    const TResponse& WaitForResponse();

protected:
    void Execute() override;

private:
    TBaseDialog* FDialog;
    const TPallixModuleOptions* FOptions;
    const TStrings* FAttachedFiles;
    TPXProgressIndicator FProgressIndicator;
    TPXProcessMessages FMessagePump;
    TPXGetEnvVariableProc FGetVar;
    TResponse FResponse;
    std::atomic<bool> FDone{false};
    // The creating thread's send deadline: that thread waits for the send.
    TSendDeadlineValue FDeadline;
};

// Runs the dialog loop on a thread of its own (or on the calling thread when
// no thread is to be made).
class TSendThread : public TThreadEx {
public:
    TSendThread(TDialogClass dialogClass, TPallixExceptionInfo* info, bool autoCrash, TBaseLogBuilder* builder);
    String ClassName() const override { return u"TSendThread"; }
    static void ShowException(TDialogClass dialogClass, TPallixExceptionInfo* info, TResponse& response,
                              bool autoCrash, bool createThread, TBaseLogBuilder* builder);
    // Runs the loop in the calling thread (there is no message loop to
    // synchronise with here).
    void Call();
    bool GetLoopFinished() const { return FFinished.load(); }

protected:
    void Execute() override;

private:
    void RunLoop();
    TDialogClass FDialogClass;
    TPallixExceptionInfo* FInfo;
    bool FAutoCrash;
    TBaseLogBuilder* FBuilder;
    TBaseDialog* FDialog = nullptr;
    TResponse FRslt;
    std::atomic<bool> FFinished{false};
};

// --- entries -------------------------------------------------------------------------

// The manager's report step.
void ShowExceptionDialog(TPallixExceptionInfo* info, bool force, bool autoCrash, TResponse& response);
// builder nullptr: a text builder made here; className empty: the option
// "ExceptionDialogType".
void ShowDialogForInfo(TPallixExceptionInfo* info, TBaseLogBuilder* builder, const String& className,
                       TResponse& response, bool autoCrash);
// currentDialog, when given, points at the dialog of the running pass.
void RunDialogLoop(TDialogClass dialogClass, TPallixExceptionInfo* info, TBaseLogBuilder* builder,
                   TResponse& response, bool autoCrash, TBaseDialog** currentDialog);

// Start: registers the four classes, records the startup folder and puts
// ShowExceptionDialog in the manager's slot; stop closes the registry and
// takes the slot back.
void EDialogStart();
void EDialogStop();
