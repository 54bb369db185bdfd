// The dialog layer over real exception information objects (no context, an
// empty call stack) with a scripted sender: the choice of dialog class, the
// windowless, run-time and message-box dialogs, the log file's duplicate
// count and sent mark, the report files in the private temporary folder and
// the zip archive the sender receives, the send thread, restart and
// termination, and the message box's call-stack lines.
#include "pallixlog/EDialog.h"

#include "LoggerTestSupport.h"
#include "ManagerTestSupport.h"
#include "PythonPeer.h"
#include "pallixlog/ECallStack.h"
#include "pallixlog/ECompatibility.h"
#include "pallixlog/EConfig.h"
#include "pallixlog/EDebugExports.h"
#include "pallixlog/EDebugInfo.h"
#include "pallixlog/EEvents.h"
#include "pallixlog/EException.h"
#include "pallixlog/EExceptionManager.h"
#include "pallixlog/EIdentity.h"
#include "pallixlog/ELogBuilder.h"
#include "pallixlog/ELogFile.h"
#include "pallixlog/ESendWeb.h"
#include "pallixlog/EStackTracing.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EResLeaks.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EThreadsManager.h"
#include "pallixlog/EZip.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/Desktop.h"
#include "windows/ProcessServices.h"
#include "windows/Registry.h"
#include "windows/ThreadLayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace edialog_tests {

std::string N(const String& s) { return StringToUTF8(s); }

Integer Occurrences(const String& text, const String& part)
{
    Integer n = 0;
    for (std::size_t at = text.find(part); at != String::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// What the scripted sender saw of each send, and what it answers.
struct TSendScript {
    TResponse Answer;
    Integer Sends = 0;
    Cardinal ThreadId = 0;
    std::vector<String> Files;
    std::vector<String> ZipEntries;
    String ZipComment;
    String Message;
    String BugID;
    String ProgressLabel;
};
TSendScript g_send;
// Runs inside each send, while the dialog shows.
std::function<void()> g_duringSend;
TBaseDialog* g_dialog = nullptr;
String g_zipPassword;

class TScriptedDialogSender : public TPXUniversalSender {
public:
    static String StaticClassName() { return u"TScriptedDialogSender"; }
    String ClassName() const override { return StaticClassName(); }
    void SendMessage(TResponse& response) override
    {
        ++g_send.Sends;
        g_send.ThreadId = GetCurrentThreadId();
        g_send.Message = GetMessage();
        g_send.BugID = GetBugID();
        g_send.Files.clear();
        for (Integer i = 0; i < GetAttachedFiles()->GetCount(); ++i) g_send.Files.push_back(GetAttachedFiles()->Get(i));
        for (const String& f : g_send.Files)
            if (EndsStr(u".pxp", f)) {
                TZipFile zip;
                zip.SetPassword(g_zipPassword);
                zip.Open(f, zmRead);
                g_send.ZipEntries = zip.GetFileNames();
                g_send.ZipComment = zip.GetComment();
                zip.Close();
            }
        if (g_duringSend) g_duringSend();
        ReportProgress(ssResolvingDNS, 10);
        if (g_dialog && g_dialog->GetSendDialog()) g_send.ProgressLabel = g_dialog->GetSendDialog()->GetDialogLabel();
        response = g_send.Answer;
    }
};

TPallixModuleOptions* g_dialogOptions = nullptr;

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool registered = false;
        if (!registered) {
            RegisterSender(SenderClassOf<TScriptedDialogSender>());
            registered = true;
        }
        FillDefaultTexts();
        FreeEventLists();
        EExceptionReadersStart();
        EDialogStart();
        g_send = TSendScript{};
        g_dialog = nullptr;
        g_zipPassword.clear();
        ResetMessageBoxes();
        folder_ = std::filesystem::temp_directory_path() /
                  ("edialog_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_ / "tmp");
        const char* old = std::getenv("TMPDIR");
        oldTmp_ = old ? old : "";
        hadTmp_ = old != nullptr;
        ::setenv("TMPDIR", (folder_ / "tmp").c_str(), 1);
        logFile_ = UTF8ToString((folder_ / "app.px").string());

        g_dialogOptions = CreateChecked<TPallixModuleOptions>(u"main");
        SetModuleOptionsFactory([](NativeUInt) { return g_dialogOptions; });
        g_dialogOptions->SetloSaveModulesSection(false);
        g_dialogOptions->SetloSaveProcessesSection(false);
        g_dialogOptions->SetloSaveAssemblerAndCPUSections(false);
        g_dialogOptions->SetsndSendScreenshot(false);
        g_dialogOptions->SetsndShowSuccessMsg(false);
        g_dialogOptions->SetsndShowFailureMsg(false);
        g_dialogOptions->SetsndAddDateInFileName(false);
        g_dialogOptions->SetsndAddBugIDInFileName(false);
        g_dialogOptions->SetsndDeleteFileAfterSend(false);
        g_dialogOptions->SetOutputPath(logFile_);
        g_dialogOptions->SetSenderClasses(u"TScriptedDialogSender");
        g_dialogOptions->SetExceptionDialogType(u"TPallixLogDialog");
    }
    void TearDown() override
    {
        for (TPallixExceptionInfo* i : made_) i->Delete();
        EDialogStop();
        FreeEventLists();
        SetModuleOptionsFactory(nullptr);
        ResetMainModuleOptions();
        g_dialogOptions->Destroy();
        delete g_dialogOptions;
        EExceptionReadersStop();
        ClearDefaultTexts();
        if (hadTmp_) ::setenv("TMPDIR", oldTmp_.c_str(), 1);
        else ::unsetenv("TMPDIR");
        std::filesystem::remove_all(folder_);
    }
    TPallixExceptionInfo* Make(const String& message = u"Not a number", NativeUInt address = 0x1000)
    {
        TExceptionData data;
        data.ExceptionType = u"EConvertError";
        data.ExceptionMessage = message;
        data.ExceptionAddress = address;
        TPallixExceptionInfo* info = TPallixExceptionInfo::Create(data, false, false, CallStackMode(pxcsEmpty));
        made_.push_back(info);
        GiveStack(info);
        return info;
    }
    // The log file keeps only reports with a call-stack table: one frame.
    static void GiveStack(TPallixExceptionInfo* info)
    {
        logtest::GiveOneFrameStack(info, u"/opt/kvx", u"Unit1", u"Run");
    }
    static TResponse HandToManager(const String& message)
    {
        return logtest::HandToFreshManager(message, u"/opt/kvx", u"Unit1", u"Run");
    }
    TResponse Show(TPallixExceptionInfo* info)
    {
        TResponse response;
        ShowDialogForInfo(info, nullptr, String(), response, false);
        return response;
    }
    // The reports of the log file.
    std::unique_ptr<TLogFile> Log() { return std::make_unique<TLogFile>(logFile_, true); }
    // The private folders under the temporary folder that still exist.
    Integer LeftoverFolders()
    {
        // The logger's temporary folder is the user's own inside TMPDIR.
        const auto root =
            folder_ / "tmp" / ("PallixLog-" + std::to_string(::geteuid())) / "855814E0A56449B389EF22CC37DAC8E6";
        if (!std::filesystem::exists(root)) return 0;
        Integer n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root)) ++n;
        return n;
    }

    std::filesystem::path folder_;
    String logFile_;
    std::string oldTmp_;
    bool hadTmp_ = false;
    std::vector<TPallixExceptionInfo*> made_;
};

TEST_F(DialogTest, AnUnregisteredClassRunsTheNullDialogWhichSavesAndSendsWithoutAWindow)
{
    TPallixExceptionInfo* info = Make();
    info->SetPlaceholderObject(); // as the manager leaves it
    TResponse response;
    ShowExceptionDialog(info, true, false, response);

    EXPECT_EQ(response.SendResult, 0u);
    EXPECT_EQ(g_send.Sends, 1);
    EXPECT_TRUE(RecordedMessageBoxes().empty());
    // Packed by default: only the archive goes, from the private folder,
    // which is gone afterwards.
    ASSERT_EQ(g_send.Files.size(), 1u);
    const String tmpRoot = UTF8ToString((folder_ / "tmp").string()) + u"/PallixLog-" +
                           IntToStr(static_cast<Int64>(::geteuid())) + u"/855814E0A56449B389EF22CC37DAC8E6/{";
    EXPECT_TRUE(StartsStr(tmpRoot, g_send.Files[0])) << N(g_send.Files[0]);
    EXPECT_EQ(ExtractFileName(g_send.Files[0]), u"BugReport.pxp");
    EXPECT_EQ(g_send.ZipEntries, std::vector<String>{u"BugReport.px"});
    EXPECT_EQ(g_send.BugID, info->GetBugIDStr());
    EXPECT_EQ(LeftoverFolders(), 0);

    auto log = Log();
    ASSERT_EQ(log->GetCount(), 1);
    EXPECT_EQ(Trim(log->GetItemValue(u"2.7", 0)), info->GetBugIDStr());
    EXPECT_EQ(Trim(log->GetItemValue(u"2.11", 0)), u"1");
    EXPECT_NE(g_send.Message.find(u"Not a number"), String::npos);
}

TEST_F(DialogTest, TheRunTimeHandlerDialogSavesAndSendsThenAnswersNotHandled)
{
    g_dialogOptions->SetExceptionDialogType(u"TRTLHandlerDialog");
    TResponse response = Show(Make());
    EXPECT_EQ(response.SendResult, PX_NOT_HANDLED);
    EXPECT_EQ(g_send.Sends, 1);
    EXPECT_EQ(Log()->GetCount(), 1);
}

TEST_F(DialogTest, TheMessageBoxAsksToSendAndItsAnswerDecides)
{
    g_dialogOptions->SetExceptionDialogType(u"TMessageBoxDialog");
    g_dialogOptions->SetedoUseNativeMessageBox(false);
    struct Case {
        int Answer;
        Cardinal Result;
        Integer Sends;
        const char16_t* SentMark;
    };
    for (const Case& c : {Case{IDYES, 0, 1, u"1"}, Case{IDNO, PX_CANCELLED, 0, u"0"}}) {
        SCOPED_TRACE(c.Answer);
        std::filesystem::remove(MapToLocalPath(logFile_));
        g_send = TSendScript{};
        ResetMessageBoxes({c.Answer});
        TResponse response = Show(Make());
        EXPECT_EQ(response.SendResult, c.Result);
        EXPECT_EQ(g_send.Sends, c.Sends);
        const auto boxes = RecordedMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].Flags, MB_YESNO | MB_ICONERROR | MB_TASKMODAL);
        EXPECT_NE(boxes[0].Text.find(u"Not a number"), String::npos) << N(boxes[0].Text);
        // The report is saved whatever the answer and marked accordingly.
        auto log = Log();
        ASSERT_EQ(log->GetCount(), 1);
        EXPECT_EQ(Trim(log->GetItemValue(u"2.11", 0)), c.SentMark);
        EXPECT_EQ(LeftoverFolders(), 0);
    }
}

TEST_F(DialogTest, ARepeatOfASentReportIsCountedNotSent)
{
    g_dialogOptions->SetloNoDuplicateErrors(true);
    for (Integer pass = 1; pass <= 3; ++pass) {
        SCOPED_TRACE(pass);
        TResponse response = Show(Make());
        EXPECT_EQ(response.SendResult, 0u);
        EXPECT_EQ(g_send.Sends, 1);
        auto log = Log();
        ASSERT_EQ(log->GetCount(), 1);
        if (pass > 1) {
            EXPECT_EQ(Trim(log->GetItemValue(u"2.8", 0)), IntToStr(pass));
        }
        // The first report stays marked as sent, so later repeats stay held back.
        EXPECT_EQ(Trim(log->GetItemValue(u"2.11", 0)), u"1");
    }
}

TEST_F(DialogTest, ReportFileNamesAndTheArchive)
{
    struct Case {
        const char* Name;
        bool Pack;
        bool BugIDSuffix;
        const char16_t* Computer;
        const char16_t* Password;
        // The names sent; "#" stands for the BugID.
        std::vector<String> Sent;
    };
    const std::vector<Case> cases = {
        {"bug id on the archive only", true, true, u"", u"", {u"BugReport_#.pxp"}},
        {"computer name made safe", false, false, u"PC:1\\a", u"", {u"BugReport_PC_1_a.px"}},
        // A "/" kept would put the report in a sub-folder never made.
        {"a slash in the computer name", false, false, u"PC/1", u"", {u"BugReport_PC_1.px"}},
        {"with a password", true, false, u"", u"secret", {u"BugReport.pxp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        g_send = TSendScript{};
        g_zipPassword = c.Password;
        g_dialogOptions->SetsndPack(c.Pack);
        g_dialogOptions->SetsndAddBugIDInFileName(c.BugIDSuffix);
        g_dialogOptions->SetsndAddComputerNameInFileName(c.Computer[0] != 0);
        g_dialogOptions->SetOverrideComputerName(c.Computer);
        g_dialogOptions->SetZipPassword(c.Password);
        TPallixExceptionInfo* info = Make();
        ASSERT_EQ(Show(info).SendResult, 0u);
        std::vector<String> sent;
        for (const String& f : g_send.Files) sent.push_back(ExtractFileName(f));
        std::vector<String> want;
        for (String w : c.Sent) want.push_back(StringReplace(w, u"#", info->GetBugIDStr(), rfReplaceAll));
        EXPECT_EQ(sent, want);
        if (c.Pack) {
            EXPECT_EQ(g_send.ZipEntries, std::vector<String>{u"BugReport.px"});
            EXPECT_EQ(g_send.ZipComment.empty(), c.Password[0] != 0);
        }
        EXPECT_EQ(LeftoverFolders(), 0);
    }
}

TEST_F(DialogTest, WithoutAPasswordTheArchiveCommentIsTheReportCut)
{
    TResponse response = Show(Make(String(70000, u'x')));
    ASSERT_EQ(response.SendResult, 0u);
    ASSERT_GT(g_send.Message.size(), 60000u);
    EXPECT_EQ(g_send.ZipComment, g_send.Message.substr(0, 60000) + u"...");
}

TEST_F(DialogTest, TheDialogAndTheSendRunOnTheThreadsTheOptionsChoose)
{
    struct Case {
        bool CanUseThread;
        bool SeparateSend;
        bool SentHere;
    };
    g_dialogOptions->SetExceptionDialogType(u"TNullDialog");
    for (const Case& c : {Case{false, false, true}, Case{true, false, false}, Case{false, true, false}}) {
        SCOPED_TRACE(testing::Message() << c.CanUseThread << c.SeparateSend);
        g_send = TSendScript{};
        g_dialogOptions->SetCustomFieldBool(u"_CanUseThread", c.CanUseThread);
        g_dialogOptions->SetsndSendInSeparatedThread(c.SeparateSend);
        TPallixExceptionInfo* info = Make();
        TResponse response;
        TLogBuilder builder(info);
        if (c.CanUseThread)
            ShowDialogForInfo(info, &builder, String(), response, false);
        else
            RunDialogLoop(FindDialogClass(u"TNullDialog"), info, &builder, response, false, &g_dialog);
        EXPECT_EQ(response.SendResult, 0u);
        EXPECT_EQ(g_send.Sends, 1);
        EXPECT_EQ(g_send.ThreadId == GetCurrentThreadId(), c.SentHere);
        // The send's progress reaches the dialog as the state's text.
        if (!c.CanUseThread) {
            EXPECT_EQ(g_send.ProgressLabel, GetDefaultText(mtSendDialog_Resolving));
        }
        g_dialog = nullptr;
    }
}

TEST_F(DialogTest, AFailedSendIsMarkedAndTheFailureAnswered)
{
    g_send.Answer.SendResult = 0x80040400;
    g_send.Answer.ErrorCode = 500;
    g_send.Answer.ErrorMessage = u"Internal Server Error";
    TResponse response = Show(Make());
    EXPECT_EQ(response.SendResult, 0x80040400u);
    EXPECT_EQ(response.ErrorCode, 500);
    EXPECT_EQ(response.ErrorMessage, u"Internal Server Error");
    EXPECT_EQ(Trim(Log()->GetItemValue(u"2.11", 0)), u"0");
    EXPECT_EQ(LeftoverFolders(), 0);
}

TEST_F(DialogTest, TheEntireLogIsSentWithEachReportOnceAndAllMarkedSent)
{
    g_dialogOptions->SetsndSendEntireLog(true);
    g_dialogOptions->SetErrorsNumberToSave(10);
    g_send.Answer.SendResult = PX_FAILED; // the first stays unsent
    ASSERT_EQ(Show(Make(u"First", 0x1000)).SendResult, PX_FAILED);
    g_send.Answer = TResponse{};
    ASSERT_EQ(Show(Make(u"Second", 0x2000)).SendResult, 0u);
    // Both reports, the current one once although it was saved before.
    EXPECT_EQ(Occurrences(g_send.Message, u"PallixLog 7.1.1.0"), 2) << N(g_send.Message);
    EXPECT_EQ(Occurrences(g_send.Message, u"Second"), 1);
    // These reports end in an empty section; both must still read back.
    const auto log = Log();
    ASSERT_EQ(log->GetCount(), 2) << N(log->GetText());
    for (Integer i = 0; i < 2; ++i) EXPECT_EQ(Trim(log->GetItemValue(u"2.11", i)), u"1") << N(log->GetItem(i));
}

TEST_F(DialogTest, ALinkAnsweredByTheServerIsOpenedInsteadOfShown)
{
    g_dialogOptions->SetsndShowSuccessMsg(true);
    g_dialogOptions->SetsndShowSuccessBugClosedOnlyMsg(false);
    struct Case {
        const char16_t* Answer;
        const char16_t* Opened;
    };
    for (const Case& c : {Case{u"http://tracker/issue/7", u"http://tracker/issue/7"},
                          Case{u"<a href=\"https://tracker/i?id=8\">Issue 8</a>", u"https://tracker/i?id=8"}}) {
        SCOPED_TRACE(N(c.Answer));
        ResetShell(true);
        ResetMessageBoxes();
        g_send.Answer.SuccessMessage = c.Answer;
        ASSERT_EQ(Show(Make()).SendResult, 0u);
        const auto calls = RecordedShellCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].lpFile, c.Opened);
    }
    ResetShell();
}

TEST_F(DialogTest, AnExceptionWithALinkOpensItInsteadOfGoingOnDownTheNotifyChain)
{
    static Integer later;
    later = 0;
    const auto counted = TPXExceptionNotifyEvent::FromFunction(
        [](void*, TPallixExceptionInfo*, bool&, bool&) { ++later; });
    RegisterExceptionNotifyHandler(false, counted);
    ResetShell(true);
    TPallixExceptionInfo* info = Make();
    EXPECT_TRUE(NotifyExceptionNotify(info));
    EXPECT_TRUE(RecordedShellCalls().empty());
    EXPECT_EQ(later, 1);

    info->SetURL(u"https://help.example/errors/42");
    EXPECT_TRUE(NotifyExceptionNotify(info)); // still reported
    const auto calls = RecordedShellCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].lpFile, u"https://help.example/errors/42");
    EXPECT_EQ(calls[0].nShow, SW_SHOWDEFAULT);
    EXPECT_EQ(later, 1);
    UnregisterExceptionNotifyHandler(counted);
    ResetShell();
}

TEST_F(DialogTest, TheInformationKnowsTheDialogsBuilderOnlyWhileTheDialogLives)
{
    static TBaseLogBuilder* seen;
    static TBaseLogBuilder* given;
    seen = given = nullptr;
    RegisterEventHandler(elCustomDataRequest, false,
                         reinterpret_cast<TMethodCode>(+[](void*, TPallixExceptionInfo* info, TBaseLogBuilder* builder,
                                                          void*, bool&) {
                             given = builder;
                             seen = info->GetLogBuilder();
                         }),
                         nullptr);
    TPallixExceptionInfo* info = Make();
    TLogBuilder builder(info);
    TResponse response;
    ShowDialogForInfo(info, &builder, String(), response, false);
    EXPECT_EQ(response.SendResult, 0u);
    EXPECT_EQ(given, &builder);
    EXPECT_EQ(seen, &builder);
    EXPECT_EQ(info->GetLogBuilder(), nullptr);
}

TEST_F(DialogTest, WhatCannotBeSentIsNotSent)
{
    // An empty sender list still saves (marked unsent); an expected
    // exception (one with a help context) is neither saved nor sent.
    g_dialogOptions->SetSenderClasses(u"");
    TResponse response = Show(Make());
    EXPECT_EQ(response.SendResult, 0u);
    EXPECT_EQ(g_send.Sends, 0);
    EXPECT_EQ(Trim(Log()->GetItemValue(u"2.11", 0)), u"0");

    std::filesystem::remove(MapToLocalPath(logFile_));
    g_dialogOptions->SetSenderClasses(u"TScriptedDialogSender");
    TPallixExceptionInfo* expected = Make();
    expected->GetInfoRef().HelpContext = 12;
    response = Show(expected);
    EXPECT_EQ(g_send.Sends, 0);
    EXPECT_FALSE(FileExists(logFile_));
    EXPECT_EQ(LeftoverFolders(), 0);
}

TEST_F(DialogTest, AttachedFilesGoIntoTheArchiveOrAfterTheReport)
{
    const std::filesystem::path extra = folder_ / "extra.txt";
    { std::ofstream(extra) << "attached"; }
    g_dialogOptions->SetAttachedFiles(UTF8ToString(extra.string()) + u" ; missing.txt");
    g_dialogOptions->SetsndPack(true);
    ASSERT_EQ(Show(Make()).SendResult, 0u);
    EXPECT_EQ(g_send.ZipEntries, (std::vector<String>{u"extra.txt", u"BugReport.px"}));

    g_dialogOptions->SetsndPack(false);
    ASSERT_EQ(Show(Make()).SendResult, 0u);
    std::vector<String> sent;
    for (const String& f : g_send.Files) sent.push_back(ExtractFileName(f));
    EXPECT_EQ(sent, (std::vector<String>{u"BugReport.px", u"extra.txt"}));
    EXPECT_TRUE(std::filesystem::exists(extra)); // attached files are the program's, never removed
}

TEST_F(DialogTest, AnAutomaticCrashRestartsOrTerminatesAfterTheReport)
{
    struct Launch {
        Integer Calls = 0;
        String Folder;
    };
    static Launch launch;
    TRestartLauncher previous = SetRestartLauncher([](const String&, const std::vector<String>&, const String& folder) {
        ++launch.Calls;
        launch.Folder = folder;
        return true;
    });
    logtest::TerminateCatcher catcher;
    g_dialogOptions->SetAutoCrashNumber(5);
    TPallixLeaksOptions catchResources{};
    catchResources.Bytes[1] = resleaks::resopt::loResCatchLeaks;
    for (TTerminateBtnOperation op : {tbRestart, tbTerminate}) {
        SCOPED_TRACE(op);
        launch = Launch{};
        g_send = TSendScript{};
        g_dialogOptions->SetAutoCrashOperation(op);
        TPallixExceptionInfo* info = Make();
        TLogBuilder builder(info);
        TResponse response;
        Cardinal code = 0;
        // What the ending process still holds is no resource leak either.
        resleaks::ActivateMemoryLeakCheck(catchResources);
        ASSERT_TRUE(resleaks::IsResourceTrackingActive());
        try {
            RunDialogLoop(FindDialogClass(u"TNullDialog"), info, &builder, response, true, nullptr);
        } catch (const logtest::TTerminated& t) {
            code = t.Code;
        }
        EXPECT_FALSE(resleaks::IsResourceTrackingActive());
        resleaks::ActivateMemoryLeakCheck(TPallixLeaksOptions{});
        EXPECT_EQ(code, Cardinal(PX_DIALOG_FAILURE_CODE)); // no OS code: 31
        EXPECT_EQ(g_send.Sends, 1);                        // the report went first
        EXPECT_EQ(launch.Calls, op == tbRestart ? 1 : 0);
        if (op == tbRestart) {
            EXPECT_EQ(launch.Folder, TBaseDialog::StartupFolder());
        }
        EXPECT_EQ(LeftoverFolders(), 0);
    }
    SetRestartLauncher(previous);
}

TEST_F(DialogTest, AnExceptionHandedToTheManagerIsReportedThroughItsSlot)
{
    g_dialogOptions->SetboUseChainedExceptions(false);
    const TResponse response = HandToManager(u"Disk quota exceeded");
    EXPECT_EQ(response.SendResult, 0u);
    EXPECT_EQ(g_send.Sends, 1);
    EXPECT_NE(g_send.Message.find(u"Disk quota exceeded"), String::npos);
    EXPECT_EQ(LeftoverFolders(), 0);
}

TEST_F(DialogTest, EndToEndAnExceptionIsUploadedAsOneProtectedArchive)
{
    const std::string python = peertest::FindPython("http.server");
    if (python.empty()) GTEST_SKIP() << "no python3";
    if (std::system("command -v unzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no unzip";
    const std::filesystem::path received = folder_ / "received";
    std::filesystem::create_directories(received);
    peertest::Peer server;
    ASSERT_TRUE(server.Start(python, peertest::PeerScript("http_peer.py"), {"--dir", received.string()}))
        << server.Error;
    if (FindSenderClass(u"TPXHTTPSender") == nullptr) ESendWebStart();
    g_dialogOptions->SetSenderClasses(u"TPXHTTPSender");
    g_dialogOptions->SetSendHTTPURL(u"http://127.0.0.1/upload/");
    g_dialogOptions->SetSendHTTPPort(server.Port);
    g_dialogOptions->SetZipPassword(u"pw");
    g_dialogOptions->SetboUseChainedExceptions(false);

    const TResponse response = HandToManager(u"Quota exceeded");
    server.Stop();

    EXPECT_EQ(response.SendResult, 0u) << N(response.ErrorMessage);
    EXPECT_EQ(peertest::ReadAll(received / "parts.txt"), "px_upload_file_0\tBugReport.pxp\tapplication/zip\n");
    const std::string unzip = "unzip -P pw -p '" + (received / "part_0.bin").string() + "' BugReport.px";
    FILE* pipe = ::popen(unzip.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string report;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) report.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(report.substr(0, 20), "\xEF\xBB\xBFPallixLog 7.1.1.0");
    EXPECT_NE(report.find("Quota exceeded"), std::string::npos);
    EXPECT_EQ(LeftoverFolders(), 0);
}

TEST_F(DialogTest, NothingToReportWithoutAnInformationObject)
{
    TResponse response;
    ShowExceptionDialog(nullptr, true, false, response);
    EXPECT_EQ(response.SendResult, PX_NOTHING_TO_PROCESS);
    ShowDialogForInfo(nullptr, nullptr, String(), response, false);
    EXPECT_EQ(response.SendResult, PX_NOTHING_TO_PROCESS);
}

TEST_F(DialogTest, ARegistryThatMatchesNamesExactly)
{
    EXPECT_EQ(FindDialogClass(u"TNullDialog"), DialogClassOf<TNullDialog>());
    EXPECT_EQ(FindDialogClass(u"tnulldialog"), nullptr);
    RegisterDialogClass(DialogClassOf<TNullDialog>()); // no second entry
    EXPECT_EQ(FindDialogClass(u"TMessageBoxDetailedDialog"), DialogClassOf<TMessageBoxDetailedDialog>());
    EDialogStop();
    RegisterDialogClass(DialogClassOf<TNullDialog>()); // closed
    EXPECT_EQ(FindDialogClass(u"TNullDialog"), nullptr);
}

// --- what a dialog shows --------------------------------------------------------------

TEST_F(DialogTest, TheControlsShowWhatTheOptionsAndTheExceptionAllow)
{
    using TReader = bool (TBaseDialog::*)();
    using TSetter = void (TPallixModuleOptions::*)(bool);
    struct Case {
        const char* Name;
        TReader Reader;
        TSetter Option;
        bool ShownWhenExpected;
    };
    const Case cases[] = {
        {"copy", &TBaseDialog::ShowCopyControl, &TPallixModuleOptions::SetedoShowCopyToClipOption, false},
        {"email", &TBaseDialog::ShowEmailControl, &TPallixModuleOptions::SetedoShowEMailControl, false},
        {"details", &TBaseDialog::ShowDetailsControl, &TPallixModuleOptions::SetedoShowDetailsButton, false},
        {"append", &TBaseDialog::ShowAppendDetailsControl, &TPallixModuleOptions::SetloAppendReproduceText, false},
        {"custom", &TBaseDialog::ShowCustomButtonControl, &TPallixModuleOptions::SetedoShowCustomButton, true},
        {"can attach", &TBaseDialog::CanAttachScreenshot, &TPallixModuleOptions::SetsndSendScreenshot, false},
        {"attach checked", &TBaseDialog::AttachScreenshotChecked,
         &TPallixModuleOptions::SetedoAttachScreenshotChecked, false},
        {"attach", &TBaseDialog::ShowAttachScreenshotControl,
         &TPallixModuleOptions::SetedoShowAttachScreenshotOption, false},
    };
    TPallixExceptionInfo* info = Make();
    TLogBuilder builder(info);
    TNullDialog dialog(info, &builder);
    // The dialog reads its own copy of the options.
    TPallixModuleOptions* options = dialog.GetOptions();
    options->SetedoShowSendErrorReportOption(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Everything else the control needs is on.
        for (const Case& other : cases)
            (options->*other.Option)(true);
        info->SetURL(String());
        EXPECT_TRUE((dialog.*c.Reader)());
        (options->*c.Option)(false);
        EXPECT_FALSE((dialog.*c.Reader)());
        (options->*c.Option)(true);
        info->SetURL(u"https://help.example.com/e1");
        EXPECT_EQ((dialog.*c.Reader)(), c.ShownWhenExpected);
    }
    info->SetURL(String());
    // The screenshot box also needs the send box.
    options->SetedoShowSendErrorReportOption(false);
    EXPECT_FALSE(dialog.ShowAttachScreenshotControl());
    EXPECT_TRUE(dialog.CanAttachScreenshot());

    options->SetSupportURL(u"  ");
    EXPECT_FALSE(dialog.ShowSupportControl());
    options->SetSupportURL(u"https://support.example.com/");
    EXPECT_TRUE(dialog.ShowSupportControl());

    // Help only for an expected exception.
    EXPECT_FALSE(dialog.ShowHelpButtonControl());
    info->SetURL(u"https://help.example.com/e1");
    EXPECT_TRUE(dialog.ShowHelpButtonControl());
    info->SetURL(String());

    // The terminate button: from the given unhandled exception on (0: always).
    struct TerminateCase {
        TTerminateBtnOperation Operation;
        Integer Threshold;
        Integer Number;
        bool Shown;
    };
    for (const TerminateCase& t : {TerminateCase{tbTerminate, 0, 1, true}, TerminateCase{tbRestart, 2, 2, false},
                                   TerminateCase{tbRestart, 2, 3, true}, TerminateCase{tbNone, 0, 5, false}}) {
        SCOPED_TRACE(testing::Message() << t.Operation << " " << t.Threshold << " " << t.Number);
        options->SetTerminateBtnOperation(t.Operation);
        options->SetErrorsNumberToShowTerminateBtn(t.Threshold);
        info->SetUExceptionNumber(t.Number);
        EXPECT_EQ(dialog.ShowTerminateControl(), t.Shown);
    }
}

TEST_F(DialogTest, TheApplicationsNameGoesWhereTheTextAsks)
{
    TPallixExceptionInfo* info = Make();
    TLogBuilder builder(info);
    TNullDialog dialog(info, &builder);
    // The dialog reads its own copy of the options.
    TPallixModuleOptions* options = dialog.GetOptions();
    // The test program carries no description: the customised words stand
    // for it, capitalised at the start.
    for (bool realName : {false, true}) {
        options->SetedoUseRealName(realName);
        EXPECT_EQ(dialog.FormatAppName(u"%s has stopped."), u"The application has stopped.");
        EXPECT_EQ(dialog.FormatAppName(u"Restart %s now."), u"Restart application now.");
        EXPECT_EQ(dialog.FormatAppName(u"No name here."), u"No name here.");
    }
}

TEST_F(DialogTest, AChangedEMailGoesToTheOverrideOrTheStoreAndToTheSendersThatUseIt)
{
    ::setenv("KVX_REGISTRY", (folder_ / "registry.txt").c_str(), 1);
    ResetRegistry();
    ConfigInit();
    struct TConfigBack {
        ~TConfigBack()
        {
            ConfigDone();
            ::unsetenv("KVX_REGISTRY");
            ResetRegistry();
        }
    } back;
    TPallixExceptionInfo* info = Make();
    TLogBuilder builder(info);
    TNullDialog dialog(info, &builder);
    // The dialog reads its own copy of the options.
    TPallixModuleOptions* options = dialog.GetOptions();
    options->SetSendSMTPClientUseRealEMail(true);
    options->SetSendSMTPServerUseRealEMail(false);
    const String serverFrom = options->GetSendSMTPServerFrom();

    // No override of its own (it reads as the stored address): the store
    // takes it.
    dialog.SetUserEMail(u"clerk@example.com");
    EXPECT_EQ(GetUserEMail(), u"clerk@example.com");
    EXPECT_EQ(dialog.GetUserEMail(), u"clerk@example.com");
    EXPECT_EQ(options->GetSendSMTPClientFrom(), u"clerk@example.com");
    EXPECT_EQ(options->GetSendSMTPServerFrom(), serverFrom);

    // An override of its own keeps the new address; the store stays.
    options->SetOverrideUserEMail(u"desk@example.com");
    dialog.SetUserEMail(u"owner@example.com");
    EXPECT_EQ(dialog.GetUserEMail(), u"owner@example.com");
    EXPECT_EQ(GetUserEMail(), u"clerk@example.com");
    EXPECT_EQ(options->GetSendSMTPClientFrom(), u"owner@example.com");
}

// --- the message box's call-stack lines ---------------------------------------------------

struct DialogListFree {
    void operator()(TPallixBaseStackList* list) const { FreeStackList(list); }
};

TEST(MessageBoxDetailedFormatter, OneShortLinePerFrameOfTheFirstThread)
{
    FillDefaultTexts();
    std::unique_ptr<TPallixBaseStackList, DialogListFree> list(CreateChecked<TPallixStackListV7>());
    list->SetCaptureWCTInfo(false);
    auto frame = [](Cardinal thread, const String& module, const String& unit, const String& cls, const String& proc,
                    Integer line, Integer offset, TPallixDebugDetail detail) {
        TPallixDebugInfo item;
        item.ThreadID = thread;
        item.Methods = 0x20;
        item.Location.ModuleName = module;
        item.Location.UnitName = unit;
        item.Location.ClassName = cls;
        item.Location.ProcedureName = proc;
        item.Location.LineNumber = line;
        item.Location.ProcOffsetLine = offset;
        item.Location.DebugDetail = detail;
        return item;
    };
    list->Add(frame(7, u"/opt/kvx.exe", u"Unit1", u"TForm1", u"Button1Click", 42, 3, ddSourceCode));
    list->Add(frame(7, u"/opt/kvx.exe", u"Unit1", u"TForm1", u"Button1Click", 42, 3, ddSourceCode)); // repeat
    list->Add(frame(7, u"/opt/kvx.exe", u"kvx", u"", u"Main", 0, 0, ddProcedure));   // unit = module
    list->Add(frame(7, u"", u"Unit2", u"", u"NoModule", 1, 0, ddSourceCode));       // no module
    list->Add(frame(7, u"/opt/lib.so", u"Lib", u"", u"", 0, 0, ddModule));          // module level only
    list->Add(frame(7, u"/opt/lib.so", u"Lib", u"", u"", 0, 0, ddUnit));
    list->Add(frame(8, u"/opt/kvx.exe", u"Unit3", u"", u"Other", 5, 1, ddSourceCode)); // another thread
    TMessageBoxDetailedFormatter* f = CreateChecked<TMessageBoxDetailedFormatter>();
    f->SetCallStack(list.get());
    std::vector<String> lines;
    TStrings* s = f->GetAsStrings();
    for (Integer i = 0; i < s->GetCount(); ++i) lines.push_back(s->Get(i));
    f->Destroy();
    delete f;
    EXPECT_EQ(lines, (std::vector<String>{u"kvx.exe.Unit1.TForm1.Button1Click,42[3]", u"kvx.exe.Main",
                                          u"lib.so.Lib"}));
    ClearDefaultTexts();
}

// --- other threads while a dialog shows ------------------------------------------------------

class DialogThreaded : public DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        EThreadsManagerStart();
        InitThreadsManager();
    }
    void TearDown() override
    {
        g_duringSend = nullptr;
        DoneThreadsManager();
        EThreadsManagerStop();
        SetDefaultThreadState(dtsDisabled);
        DialogTest::TearDown();
    }
};

// A run-time thread that counts its steps until stopped (each step takes a
// lock: a call after which a sanitizer's runtime runs pending handlers).
struct TDialogCounter {
    std::atomic<bool> Stop{false};
    std::atomic<Cardinal> Id{0};
    std::atomic<UInt64> Steps{0};
    std::mutex StepLock;
    void WaitBeyond(UInt64 steps) const
    {
        while (Steps.load() <= steps) std::this_thread::yield();
    }
};

Cardinal DialogCountUntilStopped(void* parameter)
{
    auto* counter = static_cast<TDialogCounter*>(parameter);
    counter->Id.store(GetCurrentThreadId());
    while (!counter->Stop.load()) {
        std::lock_guard<std::mutex> lock(counter->StepLock);
        counter->Steps.fetch_add(1);
    }
    return 0;
}

TEST_F(DialogThreaded, ThePauseOptionChosenHoldsTheProgramsThreadsWhileTheDialogShows)
{
    TDialogCounter counter;
    pthread_t thread = BeginThread(nullptr, 0, DialogCountUntilStopped, &counter, 0, nullptr, true, u"Counter");
    ASSERT_NE(thread, pthread_t{});
    counter.WaitBeyond(0);
    const Cardinal id = counter.Id.load();
    g_dialogOptions->SetExceptionDialogType(u"TNullDialog");
    struct Case {
        bool PauseRTL;
        bool PauseWindows;
        bool Held;
    };
    // The counter is a run-time thread: only the run-time option holds it.
    for (const Case& c : {Case{false, false, false}, Case{false, true, false}, Case{true, false, true}}) {
        SCOPED_TRACE(testing::Message() << c.PauseRTL << c.PauseWindows);
        g_send = TSendScript{};
        g_dialogOptions->SetboPauseRTLThreads(c.PauseRTL);
        g_dialogOptions->SetboPauseWindowsThreads(c.PauseWindows);
        bool stoodStill = false, ranOn = false;
        g_duringSend = [&] {
            if (c.Held) {
                while (!IsThreadHeld(id)) std::this_thread::yield();
                const UInt64 before = counter.Steps.load();
                for (int i = 0; i < 2000; ++i) std::this_thread::yield();
                stoodStill = counter.Steps.load() == before;
            } else {
                ranOn = !IsThreadHeld(id);
                counter.WaitBeyond(counter.Steps.load());
            }
        };
        TPallixExceptionInfo* info = Make();
        TLogBuilder builder(info);
        TResponse response;
        RunDialogLoop(FindDialogClass(u"TNullDialog"), info, &builder, response, false, nullptr);
        EXPECT_EQ(response.SendResult, 0u);
        EXPECT_EQ(g_send.Sends, 1);
        EXPECT_EQ(stoodStill, c.Held);
        EXPECT_EQ(ranOn, !c.Held);
        // Let go with the dialog.
        EXPECT_FALSE(IsThreadHeld(id));
        counter.WaitBeyond(counter.Steps.load());
    }
    counter.Stop.store(true);
    ::pthread_join(thread, nullptr);
}

// --- what a held thread may own -----------------------------------------------------------------

// A run-time thread that looks its own stack up and converts paths, over
// and over: most of its time it owns a lock of the logger or the platform
// (the logger's global and read/write locks, the C library's loader lock
// in a module walk, the drive map's lock) that a dialog takes as well.
struct TDialogLookUps {
    std::atomic<bool> Stop{false};
    std::atomic<Cardinal> Id{0};
    std::atomic<UInt64> Steps{0};
};

void DialogLookUpsOnce()
{
    TPallixBaseStackList* stack = GetCurrentCallStack();
    FreeStackList(stack);
    try {
        MapToLocalPath(LocalToWindowsPath("/tmp/kvx/app.px"));
    } catch (const Exception&) {
        // A name the drive map refuses took its lock all the same.
    }
}

Cardinal DialogLookUpUntilStopped(void* parameter)
{
    auto* lookUps = static_cast<TDialogLookUps*>(parameter);
    lookUps->Id.store(GetCurrentThreadId());
    while (!lookUps->Stop.load()) {
        DialogLookUpsOnce();
        lookUps->Steps.fetch_add(1);
    }
    return 0;
}

// Ends the process when a round has not ended in time: a dialog stopped
// for good fails the test instead of hanging it.
class TDialogWatchdog {
public:
    TDialogWatchdog()
        : FThread([this] {
              std::unique_lock<std::mutex> lock(FLock);
              while (!FDone) {
                  const int round = FRound;
                  // Longer than a round's own wait for the held thread.
                  if (!FChanged.wait_for(lock, std::chrono::seconds(120),
                                         [this, round] { return FDone || FRound != round; })) {
                      std::fputs("the dialog did not finish in 120 s\n", stderr);
                      std::_Exit(2);
                  }
              }
          })
    {
    }
    ~TDialogWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(FLock);
            FDone = true;
        }
        FChanged.notify_all();
        FThread.join();
    }
    void RoundDone()
    {
        {
            std::lock_guard<std::mutex> lock(FLock);
            ++FRound;
        }
        FChanged.notify_all();
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    int FRound = 0;
    bool FDone = false;
    std::thread FThread;
};

TEST_F(DialogThreaded, AHeldThreadOwnsNothingTheDialogNeeds)
{
    // In a child process: there a dialog stopped for good ends the process
    // and fails the test.
    EXPECT_EXIT(
        {
            InstallStackWalkers();
            FillTracerRegistry();
            RegisterDebugInfoSource(DebugInfoSourceClassOf<TPXDebugInfoExports>());
            TDialogLookUps lookUps;
            pthread_t thread =
                BeginThread(nullptr, 0, DialogLookUpUntilStopped, &lookUps, 0, nullptr, true, u"Look-ups");
            while (lookUps.Steps.load() == 0) std::this_thread::yield();
            const Cardinal id = lookUps.Id.load();
            g_dialogOptions->SetExceptionDialogType(u"TNullDialog");
            g_dialogOptions->SetboPauseRTLThreads(true);
            // Each round takes about a second under the address checker.
            constexpr int kRounds = 8;
            int heldRounds = 0;
            {
                TDialogWatchdog watchdog;
                for (int round = 0; round < kRounds; ++round) {
                    g_duringSend = [&] {
                        // Held wherever it was asked, it must not keep the
                        // dialog from its own look-ups.
                        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                        while (!IsThreadHeld(id) && std::chrono::steady_clock::now() < until)
                            std::this_thread::yield();
                        if (IsThreadHeld(id)) ++heldRounds;
                        DialogLookUpsOnce();
                    };
                    TPallixExceptionInfo* info = Make();
                    TLogBuilder builder(info);
                    TResponse response;
                    RunDialogLoop(FindDialogClass(u"TNullDialog"), info, &builder, response, false, nullptr);
                    if (response.SendResult != 0) std::_Exit(3);
                    watchdog.RoundDone();
                }
                lookUps.Stop.store(true);
                ::pthread_join(thread, nullptr);
            }
            if (heldRounds != kRounds) std::fprintf(stderr, "held in %d rounds of %d\n", heldRounds, kRounds);
            std::_Exit(heldRounds == kRounds ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

// --- threads blocked in a call --------------------------------------------------------------------

// The state letter of a thread of this process ('S' blocked in a call).
char DialogThreadState(Cardinal id)
{
    std::FILE* stat = std::fopen(("/proc/self/task/" + std::to_string(id) + "/stat").c_str(), "r");
    if (!stat) return 0;
    char text[512] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    const char* close = std::strrchr(text, ')');
    return close && close + 2 < text + n ? close[2] : 0;
}

// A run-time thread that waits in poll until a byte comes, and counts the
// waits a signal ended early.
struct TDialogPoller {
    int Pipe[2] = {-1, -1};
    std::atomic<Cardinal> Id{0};
    std::atomic<bool> Waiting{false};
    std::atomic<int> Interrupted{0};
};

Cardinal DialogPollUntilWritten(void* parameter)
{
    auto* poller = static_cast<TDialogPoller*>(parameter);
    poller->Id.store(GetCurrentThreadId());
    pollfd wait{poller->Pipe[0], POLLIN, 0};
    for (;;) {
        poller->Waiting.store(true);
        const int ready = ::poll(&wait, 1, 60000);
        if (ready < 0 && errno == EINTR) {
            poller->Interrupted.fetch_add(1);
            continue;
        }
        return 0;
    }
}

TEST_F(DialogThreaded, AThreadBlockedInACallIsLeftAloneWhileTheDialogHoldsThreads)
{
    TDialogPoller poller;
    ASSERT_EQ(::pipe(poller.Pipe), 0);
    pthread_t thread = BeginThread(nullptr, 0, DialogPollUntilWritten, &poller, 0, nullptr, true, u"Poller");
    ASSERT_NE(thread, pthread_t{});
    while (!poller.Waiting.load()) std::this_thread::yield();
    const Cardinal id = poller.Id.load();
    // Blocked in the poll (bounded: a thread that never gets there fails).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (DialogThreadState(id) != 'S' && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(DialogThreadState(id), 'S');
    g_dialogOptions->SetExceptionDialogType(u"TNullDialog");
    g_dialogOptions->SetboPauseRTLThreads(true);
    // The dialog shows a while: long enough for a thread asked again every
    // millisecond to have been interrupted many times.
    g_duringSend = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    TPallixExceptionInfo* info = Make();
    TLogBuilder builder(info);
    TResponse response;
    RunDialogLoop(FindDialogClass(u"TNullDialog"), info, &builder, response, false, nullptr);
    EXPECT_EQ(response.SendResult, 0u);
    EXPECT_EQ(g_send.Sends, 1);
    const char byte = 1;
    ASSERT_EQ(::write(poller.Pipe[1], &byte, 1), 1);
    ::pthread_join(thread, nullptr);
    // At most the one ask that may meet it just as it enters the call.
    EXPECT_LE(poller.Interrupted.load(), 1);
    ::close(poller.Pipe[0]);
    ::close(poller.Pipe[1]);
}

} // namespace edialog_tests
