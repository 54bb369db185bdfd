// The report files of a dialog: the names in the dialog's private temporary
// folder, the local log file (duplicates, counts, the sent flag), the text,
// XML and screenshot files, the zip archive the senders upload, and the send
// itself, on the calling thread or on a send thread of its own.
//
// Every change of the log file runs under the logger's process-wide lock, so
// that two handlings never write it at once.
#include "pallixlog/EDialog.h"

#include "pallixlog/ECompatibility.h"
#include "pallixlog/ECore.h"
#include "pallixlog/EEvents.h"
#include "pallixlog/EException.h"
#include "pallixlog/EIdentity.h"
#include "pallixlog/ELogBuilder.h"
#include "pallixlog/ELogFile.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EScreenshot.h"
#include "pallixlog/ESystemInfo.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EThreadsManager.h"
#include "pallixlog/EVariables.h"
#include "pallixlog/EXMLBuilder.h"
#include "pallixlog/EZip.h"
#include "rtl/DateUtils.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/Desktop.h"
#include "windows/ProcessServices.h"

#include <chrono>
#include <thread>

namespace {

constexpr Char ReportFolderMarker[] = u"855814E0A56449B389EF22CC37DAC8E6";
// The archive comment keeps this much of the report.
constexpr std::size_t ZipCommentReportChars = 60000;
constexpr UINT MB_ICONINFORMATION_FLAG = 0x40;

String DialogText(TPallixModuleOptions* options, TMessageType type)
{
    return options->GetCustomizedExpandedTexts(static_cast<Integer>(type));
}

// The computer name as a file-name part: characters a file name cannot hold
// become "_".
String FileNamePart(String text)
{
    for (Char& c : text)
        if (String(u"\"*/:<>?\\|").find(c) != String::npos) c = u'_';
    return text;
}

String AddSuffix(const String& fileName, const String& suffix)
{
    const String ext = ExtractFileExt(fileName);
    return Format(u"%s_%s", {fileName.substr(0, fileName.size() - ext.size()), suffix}) + ext;
}

Integer LogLimit(TPallixModuleOptions* options)
{
    const Integer n = options->GetErrorsNumberToSave();
    return n <= 0 ? -1 : n;
}

bool ReadsAsTrue(const String& value)
{
    const String v = Trim(value);
    return v == u"1" || SameText(v, u"True") || SameText(v, u"Yes");
}

void WriteUTF8WithMark(const String& fileName, const String& text)
{
    ForceDirectories(ExtractFilePath(fileName));
    WriteBytesToFile(fileName, std::string("\xEF\xBB\xBF") + StringToUTF8(text), false);
}

void DropMissing(TStrings& files, Integer from = 0)
{
    for (Integer i = files.GetCount() - 1; i >= from; --i)
        if (files.Get(i).empty() || !FileExists(files.Get(i))) files.Delete(i);
}

// A name that does not start from a drive, a share or the local root.
bool IsRelativeName(const String& name)
{
    if (name.empty()) return true;
    if (name[0] == u'/') return false;
    if (name.size() >= 2 && name[1] == u':') return false;
    return !(name.size() >= 2 && name[0] == u'\\' && name[1] == u'\\');
}

// RAII for the logger's process-wide lock.
struct TGlobalLockScope {
    TGlobalLockScope() { EnterGlobalLock(); }
    ~TGlobalLockScope() { LeaveGlobalLock(); }
    TGlobalLockScope(const TGlobalLockScope&) = delete;
    TGlobalLockScope& operator=(const TGlobalLockScope&) = delete;
};

} // namespace

// ============================================================================
// Names
// ============================================================================

void TBaseDialog::PrepareFileNames()
{
    TPallixModuleOptions* options = GetOptions();
    FLogFileName = LogFileName();
    if (FLogFileName.empty()) FLogFileName = FTempDir + u"%_ExceptModuleName%.px";
    FBugReportFileName = FTempDir + u"BugReport.px";
    FZIPFileName = FTempDir + u"BugReport.pxp";
    FZIPFileNameCopy = GetDocumentsFolder() + ExtractFileName(FZIPFileName);
    FXMLFileName = FTempDir + u"BugReport.pxx";
    FScreenshotFileName = FTempDir + u"BugReport.png";
    FHTMLPageFileName = FTempDir + u"BugReport.html";
    FMiniDumpFileName = FTempDir + u"BugReport.mdmp";

    std::vector<String> suffixes;
    if (options->GetsndAddBugIDInFileName()) suffixes.push_back(u"%_BugID%");
    if (options->GetsndAddComputerNameInFileName()) suffixes.push_back(FileNamePart(options->GetOverrideComputerName()));
    if (options->GetsndAddDateInFileName()) {
        TDateTime when = Now();
        const String stamp = options->GetCustomField(u"_ExceptionTime");
        TDateTime parsed = 0;
        if (!stamp.empty() && TryStrToDateTime(stamp, parsed)) when = parsed;
        suffixes.push_back(FormatDateTime(u"yyyymmddhhnnss", when));
    }
    const bool pack = options->GetsndPack();
    struct TReportName {
        String* Name;
        bool Packed;
    };
    const TReportName reportNames[] = {
        {&FBugReportFileName, pack && options->GetsndPackReport()},
        {&FXMLFileName, pack && options->GetsndPackXML()},
        {&FScreenshotFileName, pack && options->GetsndPackScreenshot()},
        {&FHTMLPageFileName, pack && options->GetsndPackHTML()},
        {&FMiniDumpFileName, pack && options->GetsndPackMiniDump()},
    };
    for (const String& suffix : suffixes) {
        if (pack) FZIPFileName = AddSuffix(FZIPFileName, suffix);
        for (const TReportName& r : reportNames)
            if (!r.Packed) *r.Name = AddSuffix(*r.Name, suffix);
    }

    String* const numbered[] = {&FLogFileName,  &FBugReportFileName,  &FZIPFileName,     &FZIPFileNameCopy,
                                &FXMLFileName,  &FScreenshotFileName, &FHTMLPageFileName, &FMiniDumpFileName};
    for (Integer kind = 0; kind < 8; ++kind) {
        String& name = *numbered[kind];
        name = NotifyCustomFileName(FExceptionInfo, kind, ExpandVariables(name));
    }
}

// ============================================================================
// The log file
// ============================================================================

void TBaseDialog::LogFileOperation(const std::function<void()>& work)
{
    TGlobalLockScope lock;
    work();
}

bool TBaseDialog::CheckDuplicate()
{
    FDuplicate = false;
    FCanSend = true;
    if (!GetOptions()->GetloNoDuplicateErrors()) return false;
    LogFileOperation([this] {
        TLogFile log(FLogFileName, true);
        const Integer index = log.FindLastItem({u"2.7"}, {FExceptionInfo->GetBugIDStr()});
        FDuplicate = index >= 0;
        FCanSend = !FDuplicate || !ReadsAsTrue(log.GetItemValue(u"2.11", index));
    });
    return FDuplicate;
}

void TBaseDialog::SaveToLogFile()
{
    if (FDuplicate && FSaved) return;
    for (;;) {
        String error;
        try {
            if (NotifyExceptionAction(FExceptionInfo, 2, nullptr, SaveLogFile())) {
                const String report = BugReport();
                TPallixModuleOptions* options = GetOptions();
                LogFileOperation([&] {
                    TLogFile log(FLogFileName, false);
                    const Integer index =
                        FDuplicate ? log.FindLastItem({u"2.7"}, {FExceptionInfo->GetBugIDStr()}) : -1;
                    if (index >= 0) {
                        const Integer old = StrToIntDef(Trim(log.GetItemValue(u"2.8", index)), 1);
                        const Integer count = old <= 0 ? 2 : old + 1;
                        log.SetItemValue(u"2.8", IntToStr(count), index, DialogText(options, mtLog_ExcCount));
                    } else {
                        // Saved before showing: that copy is replaced by this one.
                        if (!FDuplicate && FSaved && log.GetCount() > 0) log.DeleteItem(log.GetCount() - 1);
                        log.Append(report, LogLimit(options));
                    }
                    ForceDirectories(ExtractFilePath(FLogFileName));
                    log.Save();
                });
            }
            FSaved = true;
        } catch (Exception& e) {
            FSaved = false;
            error = e.ClassName() + u" " + e.GetMessage();
        }
        FSaved = NotifyExceptionAction(FExceptionInfo, 3, &error, FSaved);
        if ((!FSaved || !error.empty()) && NotifyExceptionError(FExceptionInfo, 3, error)) continue;
        return;
    }
}

void TBaseDialog::CheckVersionAndDeleteLog()
{
    LogFileOperation([this] {
        String version;
        {
            TLogFile log(FLogFileName, true);
            if (log.GetCount() > 0) version = Trim(log.GetItemValue(u"1.3", log.GetCount() - 1));
        }
        if (!version.empty() && version != GetAppVersionText()) DeleteFile(FLogFileName);
    });
    FSaved = false;
}

void TBaseDialog::DeleteLogFile()
{
    LogFileOperation([this] { DeleteFile(FLogFileName); });
    FSaved = false;
}

void TBaseDialog::MarkReportSent(Cardinal sendResult)
{
    const bool success = static_cast<Integer>(sendResult) >= 0;
    TPallixModuleOptions* options = GetOptions();
    const String caption = DialogText(options, mtLog_ExcSend);
    LogFileOperation([&] {
        TLogFile log(FLogFileName, false);
        if (options->GetsndSendEntireLog() && success) {
            for (Integer i = 0; i < log.GetCount(); ++i) log.SetItemValue(u"2.11", u"1", i, caption);
        } else {
            const Integer index = log.FindLastItem({u"2.7"}, {FExceptionInfo->GetBugIDStr()});
            if (index < 0) return;
            log.SetItemValue(u"2.11", success ? u"1" : u"0", index, caption);
        }
        log.Save();
    });
}

// ============================================================================
// Report texts
// ============================================================================

String TBaseDialog::BugReport()
{
    if (!FBugReportBuilt) {
        // The builder's own exceptions are not the program's.
        const Integer level = GetLoggerNestingLevel();
        SetLoggerNestingLevel(level + 1);
        try {
            FBugReport = FLogBuilder->GetReport();
        } catch (...) {
            SetLoggerNestingLevel(level);
            throw;
        }
        SetLoggerNestingLevel(level);
        FBugReportBuilt = true;
    }
    return FBugReport;
}

String TBaseDialog::BugReportForSend()
{
    if (!GetOptions()->GetsndSendEntireLog()) return BugReport();
    const String report = BugReport();
    String text;
    LogFileOperation([&] {
        TLogFile log(FLogFileName, true);
        // A report saved before showing is in the file already; appending it
        // again would send it twice.
        if (!FSaved) log.Append(report, LogLimit(GetOptions()));
        text = log.GetText();
    });
    return text;
}

void TBaseDialog::RebuildReport()
{
    if (FBugReportBuilt) {
        TLogBuilder builder(FExceptionInfo);
        FBugReport = builder.GetReport();
    } else {
        FLogBuilder->ResetReport();
    }
}

String TBaseDialog::GetVariableValue(const String& name)
{
    if (SameText(name, u"_BugReport")) return BugReport();
    return FExceptionInfo->ExpandMacros(u"%" + name + u"%");
}

String TBaseDialog::ExpandVariables(const String& text)
{
    return ExpandVariablesWith(text, [this](const String& name) { return GetVariableValue(name); });
}

// ============================================================================
// Files to send
// ============================================================================

void TBaseDialog::AddPackFiles(TStrings& files)
{
    const String attached = GetOptions()->GetAttachedFiles();
    const String exeFolder = ExtractFilePath(ParamStr(0));
    TStringList pieces;
    pieces.SetDelimiter(u';');
    pieces.SetStrictDelimiter(true);
    pieces.SetDelimitedText(attached);
    for (Integer i = 0; i < pieces.GetCount(); ++i) {
        String name = ExpandVariables(Trim(pieces.Get(i)));
        if (name.empty()) continue;
        if (IsRelativeName(name)) {
            if (name[0] == u'\\' || name[0] == u'/') name.erase(0, 1);
            name = exeFolder + name;
        }
        if (FileExists(name)) files.Add(name);
    }
    NotifyZippedFilesRequest(FExceptionInfo, FTempDir, &files);
}

void TBaseDialog::AddSendFiles(TStrings& files)
{
    TPallixModuleOptions* options = GetOptions();
    if (!(options->GetsndPack() && !FZIPFileName.empty())) {
        TStringList attached;
        AddPackFiles(attached);
        files.AddStrings(&attached);
    }
    NotifyAttachedFilesRequest(FExceptionInfo, FTempDir, &files);
}

void TBaseDialog::WriteMiniDump(Cardinal)
{
    // This system has no minidump writer: no file, and sending goes on.
}

void TBaseDialog::PackFiles(const String& zipFileName, const String& password, TStrings& files)
{
    if (files.GetCount() == 0) return;
    ForceDirectories(ExtractFilePath(zipFileName));
    TZipFile zip;
    zip.SetPassword(password);
    zip.Open(zipFileName, zmWrite);
    try {
        for (Integer i = 0; i < files.GetCount(); ++i) {
            zip.Add(files.Get(i), ExtractFileName(files.Get(i)), ZIP_METHOD_DEFLATE);
            if (password.empty()) zip.SetFileComment(zip.GetFileCount() - 1, files.Get(i));
        }
        // Without a password anybody may read the report anyway; the archive
        // comment lets a list of archives show it without unpacking.
        if (password.empty()) zip.SetComment(BugReport().substr(0, ZipCommentReportChars) + u"...");
    } catch (...) {
        zip.Close();
        throw;
    }
    zip.Close();
}

void TBaseDialog::PrepareFilesToSend()
{
    TPallixModuleOptions* options = GetOptions();
    FFilesToSend.Clear();
    String report = BugReportForSend();
    if (report.size() < 6 || report.substr(report.size() - 6) != u"\r\n\r\n\r\n") report += u"\r\n\r\n\r\n";

    const bool xml = options->GetsndSendXMLLogCopy() && !FXMLFileName.empty();
    if (xml) {
        TXMLLogBuilder builder(FExceptionInfo);
        ForceDirectories(ExtractFilePath(FXMLFileName));
        TGlobalLockScope lock;
        builder.SaveToFile(FXMLFileName);
    }
    if ((!xml || options->GetAttachBothXMLAndPXReports()) && !FBugReportFileName.empty())
        WriteUTF8WithMark(FBugReportFileName, report);
    if (!FScreenshotFileName.empty() && FScreenshot) {
        ForceDirectories(ExtractFilePath(FScreenshotFileName));
        SaveScreenshot(FScreenshot, FScreenshotFileName, false);
    }
    if (options->GetMiniDumpCreate()) WriteMiniDump(options->GetMiniDumpOptions());

    if (options->GetsndPack() && !FZIPFileName.empty()) {
        TStringList list;
        AddPackFiles(list);
        DropMissing(list);
        const Integer attachedCount = list.GetCount();
        const std::pair<const String*, bool> reportFiles[] = {
            {&FBugReportFileName, options->GetsndPackReport()}, {&FXMLFileName, options->GetsndPackXML()},
            {&FScreenshotFileName, options->GetsndPackScreenshot()}, {&FHTMLPageFileName, options->GetsndPackHTML()},
            {&FMiniDumpFileName, options->GetsndPackMiniDump()},
        };
        for (const auto& [name, packIt] : reportFiles)
            if (packIt && !name->empty()) list.Add(*name);
        DropMissing(list, attachedCount);
        if (list.GetCount() > 0) {
            PackFiles(FZIPFileName, options->GetZipPassword(), list);
            // The packed report files live on in the archive only.
            for (Integer i = attachedCount; i < list.GetCount(); ++i) DeleteFile(list.Get(i));
        }
    }

    for (const String* name : {&FZIPFileName, &FBugReportFileName, &FXMLFileName, &FScreenshotFileName,
                               &FHTMLPageFileName, &FMiniDumpFileName})
        if (!name->empty()) FFilesToSend.Add(*name);
    AddSendFiles(FFilesToSend);
    DropMissing(FFilesToSend);
}

// ============================================================================
// Sending
// ============================================================================

void TBaseDialog::SendReport(TResponse& response)
{
    TPallixModuleOptions* options = GetOptions();
    const String version = GetAppVersionText();
    String computer = options->GetOverrideComputerName();
    if (computer.empty()) computer = GetComputerNameText();
    String email = options->GetOverrideUserEMail();
    if (email.empty()) email = GetUserEMail();
    options->SetCustomField(u"_BugAppVersion", version);
    options->SetCustomField(u"_BugID", FExceptionInfo->GetBugIDStr());
    options->SetCustomField(u"_BugIDSource", FExceptionInfo->GetBugIDSource());
    options->SetCustomField(u"_BugText", FExceptionInfo->GetExceptionMessage());
    options->SetCustomField(u"_BugType", FExceptionInfo->GetExceptionClass());
    options->SetCustomField(u"_PX_Build", version);
    options->SetCustomField(u"_PX_MachineID", computer);
    options->SetCustomField(u"_Message", BugReportForSend());
    options->SetCustomField(u"_PX_OSBuild", GetOSBuildText());
    options->SetCustomField(u"_PX_OSType", GetOSNameText());
    options->SetCustomField(u"_PX_Platform", GetPlatformText());
    options->SetCustomField(u"_PX_EMail", email);
    options->SetCustomField(u"_PX_StepsToReproduce", GetReproduceText());

    TPXGetEnvVariableProc getVar = [this](const String& name) { return GetVariableValue(name); };
    if (options->GetsndSendInSeparatedThread() && (!FSendDialog || FSendDialog->ThreadSafe())) {
        TSendReportThread thread(
            this, getVar, [] {}, [this](TSendState state, Integer percent) { ProgressChanged(state, percent); },
            &FFilesToSend, options, u"PallixLog Send Thread for " + FExceptionInfo->GetBugIDStr());
        thread.Start();
        response = thread.WaitForResponse();
        if (std::exception_ptr fatal = thread.GetFatalException()) std::rethrow_exception(fatal);
    } else {
        SendErrorReport(options, &FFilesToSend, response, getVar, [this] { ProcessMessages(); },
                        [this](TSendState state, Integer percent) { ProgressChangedAndPump(state, percent); });
    }
}

void TBaseDialog::ProgressChanged(TSendState state, Integer percent)
{
    TMessageType text = mtSendDialog_Connecting;
    switch (state) {
    case ssInit:
    case ssConnecting: text = mtSendDialog_Connecting; break;
    case ssResolvingDNS: text = mtSendDialog_Resolving; break;
    case ssLogin: text = mtSendDialog_Login; break;
    case ssSelecting:
    case ssReading: text = mtSendDialog_SelectProject; break;
    case ssSearching: text = mtSendDialog_Searching; break;
    case ssSending: text = mtSendDialog_Sending; break;
    case ssModifying: text = mtSendDialog_Modifying; break;
    case ssDisconnecting: text = mtSendDialog_Disconnecting; break;
    case ssDone: text = mtSendDialog_Disconnected; break;
    }
    if (!FSendDialog) return;
    FSendDialog->SetProgress(percent);
    FSendDialog->SetDialogLabel(DialogText(GetOptions(), text));
}

void TBaseDialog::ProgressChangedAndPump(TSendState state, Integer percent)
{
    ProgressChanged(state, percent);
    ProcessMessages();
}

// ============================================================================
// After sending
// ============================================================================

void TBaseDialog::CopyLogToClipboard()
{
    const String report = BugReport();
    if (!FileExists(FLogFileName)) {
        try {
            WriteUTF8WithMark(FLogFileName, report);
        } catch (Exception&) {
            // The clipboard still gets the text.
        }
    }
    CopyTextAndFilesToClipboard(report, FileExists(FLogFileName) ? FLogFileName : String());
}

void TBaseDialog::SaveCompressedCopy()
{
    if (!FileExists(FZIPFileName) || FZIPFileNameCopy.empty()) return;
    ForceDirectories(ExtractFilePath(FZIPFileNameCopy));
    DeleteFile(FZIPFileNameCopy);
    if (!RenameFile(FZIPFileName, FZIPFileNameCopy)) {
        // Another file system: copy, then remove the original.
        const AnsiString bytes = LoadFileToAnsiString(FZIPFileName);
        WriteBytesToFile(FZIPFileNameCopy, std::string_view(bytes.data(), bytes.size()), false);
        DeleteFile(FZIPFileName);
    }
}

bool TBaseDialog::IsURL(const String& text)
{
    return StartsText(u"http://", text) || StartsText(u"https://", text) || StartsText(u"<a href=\"", text);
}

void TBaseDialog::OpenURL(const String& text)
{
    String url = text;
    if (StartsText(u"<a href=\"", text)) {
        url = text.substr(9);
        std::size_t end = url.size();
        for (const String& stop : {String(u"\""), String(u"&lt;"), String(u"</")})
            end = std::min(end, url.find(stop));
        url = url.substr(0, end);
    }
    try {
        ShellOpenFile(url, String(), SW_SHOWNORMAL);
    } catch (Exception& e) {
        ShowMessageBox(e.ClassName() + u": " + e.GetMessage(), DialogText(GetOptions(), mtErrorMsgCaption),
                       MB_ICONERROR);
    }
}

void TBaseDialog::ShowSendResult(const TResponse& response)
{
    TPallixModuleOptions* options = GetOptions();
    if (response.SendResult == PX_CANCELLED) return;
    String text;
    String caption;
    UINT flags = 0;
    if (static_cast<Integer>(response.SendResult) >= 0) {
        if (!options->GetsndShowSuccessMsg()) return;
        if (response.SendResult == PX_ISSUE_CLOSED)
            text = !response.SuccessMessage.empty() ? response.SuccessMessage
                                                    : DialogText(options, mtSend_BugClosedMsg);
        else if (!options->GetsndShowSuccessBugClosedOnlyMsg())
            text = !response.SuccessMessage.empty() ? response.SuccessMessage : DialogText(options, mtSend_SuccessMsg);
        else
            return;
        caption = DialogText(options, mtInformationMsgCaption);
        flags = MB_ICONINFORMATION_FLAG;
    } else {
        if (!options->GetsndShowFailureMsg()) return;
        text = !response.ErrorMessage.empty() ? response.ErrorMessage : DialogText(options, mtSend_FailureMsg);
        caption = DialogText(options, mtErrorMsgCaption);
        flags = MB_ICONERROR;
    }
    if (IsURL(text))
        OpenURL(text);
    else
        ShowMessageBox(text, caption, flags);
}

// ============================================================================
// The send thread
// ============================================================================

TSendReportThread::TSendReportThread(TBaseDialog* dialog, TPXGetEnvVariableProc getVar, TPXProcessMessages pump,
                                     TPXProgressIndicator progress, const TStrings* files,
                                     const TPallixModuleOptions* options, const String& name)
    : TThreadEx(true, true, name), FDialog(dialog), FOptions(options), FAttachedFiles(files),
      FProgressIndicator(std::move(progress)), FMessagePump(std::move(pump)), FGetVar(std::move(getVar)),
      FDeadline(CurrentSendDeadline())
{
    // A failed send is the response, not an exception of the program.
    SetAutoHandle(false);
}

void TSendReportThread::Execute()
{
    try {
        TThreadEx::Execute();
        FResponse = TResponse{};
        const TSendDeadline deadline(FDeadline);
        SendErrorReport(FOptions, FAttachedFiles, FResponse, FGetVar, FMessagePump, FProgressIndicator);
    } catch (...) {
        FDone = true;
        throw;
    }
    FDone = true;
}

const TResponse& TSendReportThread::WaitForResponse()
{
    while (!FDone.load() && !GetFinished()) {
        if (FDialog) FDialog->ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    WaitFor();
    return FResponse;
}
