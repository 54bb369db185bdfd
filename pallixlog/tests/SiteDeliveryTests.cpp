// The site's crash-report policy end to end: an exception handed to the
// exception manager with the policy registered, the site's folders on a
// fake drive, and the report delivered to a local peer the way the site's
// files choose: over SMTP through a relay (aiosmtpd), to an FTP server
// (pyftpdlib), and over HTTP to the site's upload endpoint when the site
// INI is missing or "ErrorReporting.ini" cannot be read. Each delivery is
// checked at the peer: the archive that arrives opens with the site's
// password and holds the report of this exception.
#include "pallixlog/BrevlundPallixProcs7.h"

#include "FakeSmtpServer.h"
#include "ManagerTestSupport.h"
#include "PythonPeer.h"
#include "FreePort.h"
#include "SendClock.h"
#include "SocketFile.h"
#include "pallixlog/EAppType.h"
#include "pallixlog/EBase.h"
#include "pallixlog/ECallStack.h"
#include "pallixlog/EDebugExports.h"
#include "pallixlog/EDialog.h"
#include "pallixlog/EEvents.h"
#include "pallixlog/EException.h"
#include "pallixlog/EExceptionHook.h"
#include "pallixlog/EExceptionManager.h"
#include "pallixlog/EModules.h"
#include "pallixlog/ESendFTP.h"
#include "pallixlog/ESendMailSMTP.h"
#include "pallixlog/ESendWeb.h"
#include "pallixlog/EServiceHook.h"
#include "pallixlog/EStackTracing.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EThreadsManager.h"
#include "pallixlog/ExceptionLog7.h"
#include "pallixlog/EZip.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"
#include "windows/ExceptionRoads.h"
#include "windows/ProcessServices.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace sitedelivery_tests {

namespace fs = std::filesystem;

std::string N(const String& s) { return StringToUTF8(s); }

// The archive's password the policy sets on every report.
const String SitePassword = u"{7D3E5A91-4C2B-4F08-9A6D-1E5B3C7F2A40}";

TPallixModuleOptions* gMainOptions = nullptr;
std::vector<String> gDebugLines;
void CaptureDebug(const String& text) { gDebugLines.push_back(text); }

// The lines of a peer's summary file that start with the prefix, without it.
std::vector<std::string> Field(const std::string& summary, const std::string& prefix)
{
    std::vector<std::string> values;
    std::size_t at = 0;
    while (at < summary.size()) {
        std::size_t end = summary.find('\n', at);
        if (end == std::string::npos) end = summary.size();
        const std::string line = summary.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0) values.push_back(line.substr(prefix.size()));
        at = end + 1;
    }
    return values;
}

// The report text inside a report archive, opened with the site's
// password; empty when the archive holds no report.
std::string ReportIn(const fs::path& archive)
{
    TZipFile zip;
    zip.SetPassword(SitePassword);
    zip.Open(UTF8ToString(archive.string()), zmRead);
    std::string report;
    for (const String& name : zip.GetFileNames()) {
        if (!EndsText(u".px", name)) continue;
        TBytes bytes;
        zip.Read(name, bytes);
        report.assign(bytes.begin(), bytes.end());
    }
    zip.Close();
    return report;
}

// The program on drive P of a fake file system, its site folder beside the
// BREVLUND.APP part of its path, the report files under a private
// temporary folder, the senders the site can choose registered, and the
// policy started with site values whose endpoint a test may point at a
// peer. Everything is put back when the test ends.
class SiteDelivery : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (FindSenderClass(u"TPXHTTPSender") == nullptr) ESendWebStart();
        if (FindSenderClass(u"TPXFTPSender") == nullptr) ESendFTPStart();
        if (FindSenderClass(u"TPXMailSMTPClientSender") == nullptr) ESendMailSMTPStart();
        FillDefaultTexts();
        FreeEventLists();
        EExceptionReadersStart();
        EDialogStart();
        ResetMessageBoxes();

        std::string pattern = (fs::temp_directory_path() / "kvx-sitedelivery-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "p");
        fs::create_directories(root_ / "tmp");
        SetDriveMap(u"P=" + UTF8ToString((root_ / "p").string()) + u":fixed;");
        const char* old = std::getenv("TMPDIR");
        hadTmp_ = old != nullptr;
        oldTmp_ = old ? old : "";
        ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);

        SetBvProgramFileName(u"P:\\Apps\\BREVLUND.APP\\Bin\\KVXRecImport.exe");
        site_ = {u"http://127.0.0.1/kvx/upload/", u"help@test.example", u"robot@test.example",
                 u"relay.test.example"};
        SetBvSiteValues(&site_);

        // As the service's stored options have them: no sender until the
        // policy sets one, no message boxes, the send on the handling thread.
        gMainOptions = CreateChecked<TPallixModuleOptions>(u"main");
        gMainOptions->SetSenderClasses(String());
        gMainOptions->SetsndShowSuccessMsg(false);
        gMainOptions->SetsndShowFailureMsg(false);
        gMainOptions->SetsndSendInSeparatedThread(false);
        gMainOptions->SetboUseChainedExceptions(false);
        gMainOptions->SetOutputPath(UTF8ToString((root_ / "app.px").string()));
        SetModuleOptionsFactory([](NativeUInt) { return gMainOptions; });
        BrevlundPallixProcs7Start();
    }
    void TearDown() override
    {
        BrevlundPallixProcs7Stop();
        EDialogStop();
        FreeEventLists();
        SetModuleOptionsFactory(nullptr);
        ResetMainModuleOptions();
        if (gMainOptions != nullptr) {
            gMainOptions->Destroy();
            delete gMainOptions;
            gMainOptions = nullptr;
        }
        EExceptionReadersStop();
        ClearDefaultTexts();
        SetBvSiteValues(nullptr);
        SetBvProgramFileName(String());
        ReloadDriveMap();
        if (hadTmp_) ::setenv("TMPDIR", oldTmp_.c_str(), 1);
        else ::unsetenv("TMPDIR");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // A file of drive P, e.g. "Apps/BREVLUND.Cfg/BREVLUND.ini".
    fs::path OnP(const std::string& path) const { return root_ / "p" / path; }
    void Put(const std::string& path, const std::string& bytes) const
    {
        fs::create_directories(OnP(path).parent_path());
        std::ofstream(OnP(path), std::ios::binary) << bytes;
    }
    void PutSiteIni() const { Put("Apps/BREVLUND.Cfg/BREVLUND.ini", "[DataProvider]\nConnStr=x\n"); }
    void PutErrorReporting(const std::string& keys) const
    {
        Put("Apps/BREVLUND.Cfg/ErrorReporting.ini", "[ErrorReporting]\n" + keys);
    }

    // An EConvertError handed to a fresh manager as an unhandled exception,
    // with the one frame a capture in the import module would give.
    static TResponse HandToManager(const String& message)
    {
        return logtest::HandToFreshManager(message, u"/opt/kvx/KVXRecImport", u"dmKVXRecImport",
                                           u"ProcessPendingImports");
    }

    fs::path root_;
    TBvSiteValues site_{};
    bool hadTmp_ = false;
    std::string oldTmp_;
};

TEST_F(SiteDelivery, Method3MailsOneMessageWithTheReportThroughTheConfiguredRelay)
{
    const std::string python = peertest::FindPython("aiosmtpd");
    if (python.empty()) GTEST_SKIP() << "no python3 with aiosmtpd (Debian python3-aiosmtpd)";
    const fs::path received = root_ / "mail";
    fs::create_directories(received);
    peertest::Peer relay;
    ASSERT_TRUE(relay.Start(python, peertest::PeerScript("smtp_peer.py"), {"--dir", received.string()}))
        << relay.Error;
    PutSiteIni();
    PutErrorReporting("Method=3\nEmailDestAddress=ops@north.example\nSubject=Crash at North\n"
                      "SMTPHost=127.0.0.1\nSMTPPort=" +
                      std::to_string(relay.Port) + "\n");

    const TResponse response = HandToManager(u"Quota exceeded");
    relay.Stop();

    EXPECT_EQ(response.SendResult, 0u) << N(response.ErrorMessage);
    ASSERT_TRUE(fs::exists(received / "msg_0.txt"));
    EXPECT_FALSE(fs::exists(received / "msg_1.txt"));
    const std::string summary = peertest::ReadAll(received / "msg_0.txt");
    EXPECT_EQ(Field(summary, "from: "), std::vector<std::string>{"robot@test.example"});
    EXPECT_EQ(Field(summary, "rcpt: "), std::vector<std::string>{"ops@north.example"});
    EXPECT_EQ(Field(summary, "subject: "), std::vector<std::string>{"Crash at North"});
    const std::vector<std::string> attachments = Field(summary, "attachment: ");
    std::string report;
    for (std::size_t i = 0; i < attachments.size(); ++i)
        if (attachments[i].size() > 4 && attachments[i].substr(attachments[i].size() - 4) == ".pxp")
            report = ReportIn(received / ("msg_0_att_" + std::to_string(i) + ".bin"));
    EXPECT_NE(report.find("Quota exceeded"), std::string::npos) << summary;
}

TEST_F(SiteDelivery, Method6StoresTheReportArchiveOnTheFtpServer)
{
    const std::string python = peertest::FindPython("pyftpdlib");
    if (python.empty()) GTEST_SKIP() << "no python3 with pyftpdlib (Debian python3-pyftpdlib)";
    const fs::path ftpRoot = root_ / "ftp";
    fs::create_directories(ftpRoot);
    peertest::Peer server;
    ASSERT_TRUE(server.Start(python, peertest::PeerScript("ftp_peer.py"),
                             {"--root", ftpRoot.string(), "--user", "kvx", "--password", "secret"}))
        << server.Error;
    PutSiteIni();
    PutErrorReporting("Method=6\nURL=ftp://127.0.0.1/reports/north\nWebPort=" + std::to_string(server.Port) +
                      "\nWebUser=kvx\nWebPassword=secret\n");

    const TResponse response = HandToManager(u"Disk full");
    server.Stop();

    EXPECT_EQ(response.SendResult, 0u) << N(response.ErrorMessage);
    std::vector<fs::path> archives;
    if (fs::exists(ftpRoot / "reports" / "north"))
        for (const auto& entry : fs::directory_iterator(ftpRoot / "reports" / "north"))
            if (entry.path().extension() == ".pxp") archives.push_back(entry.path());
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_NE(ReportIn(archives[0]).find("Disk full"), std::string::npos);
}

// The site's endpoint is an HTTP upload on port 80, so the peer listens
// there; both cases share the one peer.
TEST_F(SiteDelivery, WithoutUsableSiteFilesTheReportIsUploadedToTheSiteEndpoint)
{
    const std::string python = peertest::FindPython("http.server");
    if (python.empty()) GTEST_SKIP() << "no python3";
    const fs::path received = root_ / "web";
    fs::create_directories(received);
    peertest::Peer endpoint;
    if (!endpoint.Start(python, peertest::PeerScript("http_peer.py"), {"--dir", received.string(), "--port", "80"}))
        GTEST_SKIP() << "port 80 of 127.0.0.1 cannot be bound here: " << endpoint.Error;

    struct Case {
        const char* What;
        bool SiteIni;
        bool UnreadableErrorReporting;
        const char* Message;
    } cases[] = {
        {"no site INI", false, false, "No site"},
        {"ErrorReporting.ini unreadable", true, true, "Unreadable delivery"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        fs::remove_all(root_ / "p" / "Apps");
        for (const auto& entry : fs::directory_iterator(received)) fs::remove(entry.path());
        if (c.SiteIni) PutSiteIni();
        if (c.UnreadableErrorReporting) {
            ASSERT_TRUE(sockettest::MakeSocketFile(OnP("Apps/BREVLUND.Cfg/ErrorReporting.ini").string()));
        }
        gDebugLines.clear();
        const TTextOutputHook previous = GetDebugOutputHook();
        SetDebugOutputHook(CaptureDebug);
        const TResponse response = HandToManager(UTF8ToString(c.Message));
        SetDebugOutputHook(previous);

        EXPECT_EQ(response.SendResult, 0u) << N(response.ErrorMessage);
        const std::string request = peertest::ReadAll(received / "request");
        EXPECT_EQ(request.substr(0, request.find('\n')), "POST /kvx/upload/");
        const std::string parts = peertest::ReadAll(received / "parts.txt");
        std::string report;
        for (std::size_t i = 0, at = 0; at < parts.size(); ++i) {
            std::size_t end = parts.find('\n', at);
            if (end == std::string::npos) end = parts.size();
            if (parts.substr(at, end - at).find(".pxp\t") != std::string::npos)
                report = ReportIn(received / ("part_" + std::to_string(i) + ".bin"));
            at = end + 1;
        }
        EXPECT_NE(report.find(c.Message), std::string::npos) << parts;
        // The reason the site's files were passed over is left for whoever
        // reads the debug output.
        bool logged = false;
        for (const String& line : gDebugLines) logged = logged || StartsStr(u"ConfigureErrorReport: ", line);
        EXPECT_TRUE(logged);
    }
}

// A mail delivery that a stop cuts fails naming the relay and the reason,
// whether the cut comes while the relay keeps silent at its greeting or
// before the delivery began. The relay tells the cutting thread (by event)
// when it has gone silent, and stays silent until the test releases it.
TEST_F(SiteDelivery, AMailDeliveryCutByAStopNamesTheRelay)
{
    PutSiteIni();
    for (const bool before : {false, true}) {
        SCOPED_TRACE(before ? "cut before the delivery" : "cut while the relay is silent");
        std::promise<void> silent;
        std::promise<void> released;
        std::shared_future<void> release = released.get_future().share();
        std::unique_ptr<smtptest::FakeSmtpServer> relay;
        unsigned port = sockettest::FreeLoopbackPort();
        if (!before) {
            relay = std::make_unique<smtptest::FakeSmtpServer>([&](smtptest::Session&) {
                silent.set_value();
                release.wait_for(std::chrono::minutes(1));
            });
            port = relay->Port();
        }
        ASSERT_NE(port, 0u);
        PutErrorReporting("Method=3\nEmailDestAddress=ops@north.example\nSMTPHost=127.0.0.1\nSMTPPort=" +
                          std::to_string(port) + "\n");
        TResponse response;
        {
            // Far longer than the test: only the cut ends the wait.
            TSendDeadline budget(peertest::SteadyMilliseconds, 600000, TSendDeadline::WaitBudget);
            std::thread stop;
            if (before) budget.Cut();
            else
                stop = std::thread([&] {
                    silent.get_future().wait_for(std::chrono::minutes(1));
                    budget.Cut();
                });
            response = HandToManager(u"Quota exceeded");
            if (stop.joinable()) stop.join();
        }
        released.set_value();
        relay.reset();
        EXPECT_LT(static_cast<Integer>(response.SendResult), 0);
        const String relayName = u"(127.0.0.1:" + IntToStr(static_cast<Integer>(port)) + u")";
        const std::size_t at = response.ErrorMessage.find(relayName);
        ASSERT_NE(at, String::npos) << N(response.ErrorMessage);
        // A reason before it.
        EXPECT_GT(Trim(response.ErrorMessage.substr(0, at)).size(), 3u) << N(response.ErrorMessage);
    }
}

// What a service logs while the site's delivery is off, against one whose
// endpoint refuses at once: nothing of a report nobody would receive is
// made (no report files, no screenshot, no report text), and every message
// still reaches the event log. Counted at the report's first action, which
// every report the dialog layer makes announces before it shows or sends
// anything, and at the chain that runs before a report's text is built.
// The logger on is for good, so each case runs in a child process.
struct TReportsMade {
    int Made = 0;
    int Built = 0;
    void OnAction(TPallixExceptionInfo*, Byte action, const String*, bool&, bool&) { Made += action == 0 ? 1 : 0; }
    void OnBuild(TBaseLogBuilder*, bool&) { ++Built; }
};
std::vector<String> gServiceLog;
void RecordServiceLog(TService*, const String& message, Word, Word, Cardinal) { gServiceLog.push_back(message); }

// Reports made, their texts built, and messages written for three logged
// messages.
struct TLoggedOutcome {
    int Made = 0;
    int Built = 0;
    int Written = 0;
};

TLoggedOutcome LogThreeMessages()
{
    EExceptionManagerInit();
    GetExceptionManager()->SetMode(emD2009);
    InstallExceptionManagerHooks();
    MarkLoggerActivated();
    SetLoggerEnabled(true);
    SetIsLoggerActiveInThreadHook([](Cardinal) { return true; });
    SetServiceLogMessageSlot(RecordServiceLog);
    ServiceHooksStart();
    TReportsMade reports;
    const auto action = TPXExceptionActionEvent::Of<&TReportsMade::OnAction>(&reports);
    RegisterEventHandler(elExceptionAction, false, reinterpret_cast<TMethodCode>(action.Code), action.Data);
    RegisterBeforeBuildReportHandler(false, TPXBuildReportEvent::Of<&TReportsMade::OnBuild>(&reports));
    RestartServiceReportDelivery();
    TService service(nullptr);
    for (int i = 0; i < 3; ++i) service.LogMessage(u"Import row DEMO00000" + IntToStr(i) + u": held by another program");
    TLoggedOutcome outcome{reports.Made, reports.Built, 0};
    for (const String& line : gServiceLog) outcome.Written += StartsStr(u"Import row DEMO", line) ? 1 : 0;
    return outcome;
}

TEST_F(SiteDelivery, ALoggedMessageWhoseReportNobodyReceivesMakesNoReport)
{
    const unsigned port = sockettest::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    struct Case {
        const char* What;
        std::string Keys;
        int Made;
    } const cases[] = {
        {"delivery off", "Method=0\n", 0},
        {"an endpoint that refuses", "Method=4\nURL=http://127.0.0.1/upload\nWebPort=" + std::to_string(port) + "\n",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        PutSiteIni();
        PutErrorReporting(c.Keys);
        EXPECT_EXIT(
            {
                const TLoggedOutcome seen = LogThreeMessages();
                std::fprintf(stderr, "made %d, built %d, written %d\n", seen.Made, seen.Built, seen.Written);
                std::_Exit(seen.Made == c.Made && seen.Built == c.Made && seen.Written == 3 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// A raise whose report nobody would receive is not captured (no
// information object, no copy of its stack): with delivery off, raises in
// a row make none, and the policy answers the question once for them all.
// With a delivery each raise is captured whole, its call stack starting
// at the raise and going on through the raise's caller, as the service's
// default (deferred call stacks) makes it. The roads in place for good,
// each case runs in a child process.
namespace {

NativeUInt gRaisersCaller = 0;

[[gnu::noinline]] void RaiseHere()
{
    gRaisersCaller = reinterpret_cast<NativeUInt>(__builtin_return_address(0));
    throw EConvertError(u"raised here");
}

[[gnu::noinline]] std::string RaiseAndLook()
{
    try {
        RaiseHere();
    } catch (Exception& e) {
        TPallixExceptionInfo* info =
            TExceptionManager::CheckExceptionInfo(reinterpret_cast<NativeUInt>(e.RawHeader().StackInfo));
        if (info == nullptr) return "not captured";
        const NativeUInt raisedAt = info->GetInfo().ExceptionAddress;
        TPallixBaseStackList* list = info->GetCallStack();
        if (list == nullptr || list->GetCount() == 0) return "captured without a stack";
        if (list->GetItem(0)->Location.Address != raisedAt) return "captured, not from the raise";
        for (Integer i = 1; i < list->GetCount(); ++i)
            if (list->GetItem(i)->ReturnAddr == gRaisersCaller) return "captured whole";
        return "captured without the caller";
    }
    return "not raised";
}

void StartRaiseRoads()
{
    SetLoggerInitialising();
    InstallStackWalkers();
    FillTracerRegistry();
    EDebugExportsStart();
    gMainOptions->SetcsoCaptureOnlyModuleExceptions(false);
    gMainOptions->SetcsoShowInvalid(true);
    EExceptionManagerInit();
    GetExceptionManager()->SetMode(emD2009);
    GetExceptionManager()->SetDeferredCallStacks(true);
    EExceptionHookInit();
    SetDefaultThreadState(dtsEnabled);
    SetThreadLoggingState(GetCurrentThreadId(), true);
    MarkLoggerActivated();
    SetLoggerEnabled(true);
    InstallExceptionHooks();
}

} // namespace

TEST_F(SiteDelivery, ARaiseNobodyWouldBeToldOfIsNotCaptured)
{
    if (!IsRaiseInterpositionLinked()) GTEST_SKIP() << "raises are not interposed in this program";
    struct Case {
        const char* What;
        std::string Keys;
        std::string Seen;
    } const cases[] = {
        {"delivery off", "Method=0\n", "100 raises: not captured; 1 answer"},
        {"a delivery", "Method=4\nURL=http://127.0.0.1/upload\n", "100 raises: captured whole; 1 answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        PutSiteIni();
        PutErrorReporting(c.Keys);
        EXPECT_EXIT(
            {
                StartRaiseRoads();
                const Cardinal before = BvReportDecisionsMade();
                const std::string first = RaiseAndLook();
                int alike = 1;
                for (int i = 1; i < 100; ++i) alike += RaiseAndLook() == first ? 1 : 0;
                const Cardinal answers = BvReportDecisionsMade() - before;
                std::fprintf(stderr, "%d raises: %s; %u answer%s\n", alike, first.c_str(), answers,
                             answers == 1 ? "" : "s");
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), c.Seen);
    }
}

} // namespace sitedelivery_tests
