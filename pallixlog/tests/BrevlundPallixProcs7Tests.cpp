// The site's crash-report policy: the ignore list, the options and the
// delivery it gives each exception (read back as the keys the senders
// read), the site INI search on fake drive maps, and the custom report
// fields. Deliveries to real peers are in SiteDeliveryTests.
#include "pallixlog/BrevlundPallixProcs7.h"

#include "SocketFile.h"
#include "pallixlog/EAppType.h"
#include "pallixlog/EClasses.h"
#include "pallixlog/EEvents.h"
#include "pallixlog/EException.h"
#include "pallixlog/EModules.h"
#include "rtl/Paths.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::string_view_literals;

namespace {

KVX_DECLARE_EXCEPTION(EDerivedEditError, EDBEditError);

const TBvSiteValues TestSite{u"http://upload.test.example/report", u"help@test.example",
                             u"robot@test.example", u"relay.test.example"};

TPallixModuleOptions* gMainOptions = nullptr;
std::vector<String> gDebugLines;
void CaptureDebug(const String& text) { gDebugLines.push_back(text); }

// A site on a fake file system: one folder per drive letter under a
// temporary folder, the program on drive P, the policy started with test
// site values. Everything is put back when the test ends.
class SitePolicy : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kvx-sitepolicy-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // C is a CD and D removable: the drive scan may only look at E and F.
        String map;
        for (auto [letter, type] : {std::pair{'P', "fixed"}, {'C', "cdrom"}, {'D', "removable"}, {'E', "remote"},
                                    {'F', "fixed"}}) {
            const std::string folder = root_ + "/" + char(std::tolower(letter));
            fs::create_directories(folder);
            map += String(1, char16_t(letter)) + u"=" + UTF8ToString(folder) + u":" + UTF8ToString(type) + u";";
        }
        SetDriveMap(map);
        SetBvProgramFileName(u"P:\\Apps\\BREVLUND.APP\\Bin\\KVXRecImport.exe");
        SetBvSiteValues(&TestSite);
        EExceptionReadersStart();
        gMainOptions = CreateChecked<TPallixModuleOptions>(u"main");
        gMainOptions->SetSenderClasses(u"TPXMailSMTPClientSender;TPXFTPSender");
        SetModuleOptionsFactory([](NativeUInt) { return gMainOptions; });
        BrevlundPallixProcs7Start();
    }
    void TearDown() override
    {
        TearDownInfos();
        BrevlundPallixProcs7Stop();
        SetModuleOptionsFactory(nullptr);
        ResetMainModuleOptions();
        gMainOptions->Destroy();
        delete gMainOptions;
        gMainOptions = nullptr;
        EExceptionReadersStop();
        SetBvSiteValues(nullptr);
        SetBvProgramFileName(String());
        ReloadDriveMap();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // path: drive letter and the rest, e.g. "P:/Apps/x.ini".
    std::string Local(const std::string& path) const
    {
        return root_ + "/" + char(std::tolower(path[0])) + path.substr(2);
    }
    void Put(const std::string& path, const std::string& bytes = "[DataProvider]\nConnStr=x\n") const
    {
        const std::string local = Local(path);
        fs::create_directories(fs::path(local).parent_path());
        std::ofstream(local, std::ios::binary) << bytes;
    }
    void Remove(const std::string& path) const { fs::remove(Local(path)); }

    // One exception through the ExceptionNotify chain; the answer and the
    // options the policy left on its information object.
    struct TOutcome {
        bool Handle;
        TPallixExceptionInfo* Info;
        TPallixModuleOptions& Options() const { return *Info->GetOptions(); }
    };
    TOutcome Notify(Exception& e)
    {
        TExceptionData data;
        FillExceptionDataFromObject(0x1000, e, nullptr, data);
        TPallixExceptionInfo* info =
            TPallixExceptionInfo::Create(data, false, false, CallStackMode(pxcsFromContext));
        infos_.push_back(info);
        return {NotifyExceptionNotify(info), info};
    }
    // The same, with the debug output collected in gDebugLines.
    TOutcome NotifyCapturingDebug(Exception& e)
    {
        gDebugLines.clear();
        // Each case is a process of its own as far as the once-told
        // warnings go.
        ResetBvPolicyWarning();
        const TTextOutputHook previous = GetDebugOutputHook();
        SetDebugOutputHook(CaptureDebug);
        const TOutcome out = Notify(e);
        SetDebugOutputHook(previous);
        return out;
    }
    void TearDownInfos()
    {
        // An info tied to a live object waits for it: the object goes first.
        for (TPallixExceptionInfo* info : infos_) {
            info->Delete();
            if (TPallixExceptionInfo::IsValid(info)) {
                EXPECT_TRUE(info->ExceptionObjectGone());
            }
        }
        infos_.clear();
    }
    std::string root_;
    std::vector<TPallixExceptionInfo*> infos_;
};

} // namespace

TEST_F(SitePolicy, EditErrorsAreLeftToTheProgramButDerivedClassesAreProcessed)
{
    EDBEditError edit(u"Invalid input value");
    const TOutcome ignored = Notify(edit);
    EXPECT_FALSE(ignored.Handle);
    EXPECT_EQ(ignored.Options().GetExceptionDialogType(), u"TMSClassicDialog"); // nothing was set

    EDerivedEditError derived(u"Invalid date");
    EConvertError other(u"Not a number");
    for (Exception* e : {static_cast<Exception*>(&derived), static_cast<Exception*>(&other)}) {
        const TOutcome handled = Notify(*e);
        SCOPED_TRACE(StringToUTF8(e->ClassName()));
        EXPECT_TRUE(handled.Handle);
        EXPECT_EQ(handled.Options().GetExceptionDialogType(), u"TPallixLogDialog");
    }
}

TEST_F(SitePolicy, WithoutErrorReportingIniEveryReportIsUploadedOverHttpToTheEndpoint)
{
    Put("P:/Apps/BREVLUND.Cfg/BREVLUND.ini");
    EConvertError e(u"Not a number");
    const TOutcome out = Notify(e);
    ASSERT_TRUE(out.Handle);
    TPallixModuleOptions& o = out.Options();
    EXPECT_EQ(o.GetWebSendMode(), u"TPXHTTPSender");
    EXPECT_EQ(o.GetSendHTTPURL(), u"http://upload.test.example/report");
    EXPECT_EQ(o.GetSendHTTPPort(), 80);
    // The per-exception settings, where the options' rules could undo them.
    EXPECT_EQ(o.GetsndScreenshot(), ssActiveWindow);
    EXPECT_FALSE(o.GetSaveLogFile());
    EXPECT_EQ(o.GetTerminateBtnOperation(), tbTerminate);
    EXPECT_EQ(o.GetErrorsNumberToShowTerminateBtn(), 2);
    EXPECT_EQ(o.GetAutoCloseDialogSecs(), 30);
    EXPECT_EQ(o.GetAutoCrashOperation(), tbNone);
    EXPECT_TRUE(o.GetFreezeActivate());
    EXPECT_EQ(o.GetFreezeTimeout(), 60);
    EXPECT_EQ(o.GetZipPassword(), u"{7D3E5A91-4C2B-4F08-9A6D-1E5B3C7F2A40}");
    EXPECT_TRUE(o.GetloSaveModulesAndProcessesSections());
    EXPECT_TRUE(o.GetsoNetDHCP());
    // Only the exception's copy changes.
    EXPECT_EQ(gMainOptions->GetExceptionDialogType(), u"TMSClassicDialog");
    EXPECT_EQ(gMainOptions->GetSenderClasses(), u"TPXMailSMTPClientSender;TPXFTPSender");
}

// Each method as the senders see it: the sender classes and the keys the
// chosen sender reads (the mail shell, SMTP server and client modes and the
// FTP sender each read keys of their own).
TEST_F(SitePolicy, ErrorReportingIniChoosesTheSenderAndTheKeysItReads)
{
    const String subject = u"Technical support from: KVXRecImport";
    const String message = u"An untrapped exception occured, see attached log and screenshot for more details.";
    struct Case {
        std::string Ini;
        String SenderClasses;
        std::vector<std::pair<String, String>> Keys; // stored key, text
    } cases[] = {
        {"Method=0\n", u"", {}},
        {"Method=1\nSubject=Crash at North\nMessage=See the log.\n",
         u"TPXMailShellSender",
         {{u"sndShellRecepient", u"help@test.example"},
          {u"sndShellSubject", u"Crash at North"},
          {u"sndShellMessage", u"See the log."},
          {u"Email Address", u"help@test.example"},
          {u"Email Object", u"Crash at North"}}},
        {"Method=2\n",
         u"TPXMailSMTPServerSender",
         {{u"sndSMTPServerTarget", u"help@test.example"},
          {u"sndSMTPServerFrom", u"robot@test.example"},
          {u"sndSMTPServerSubject", subject},
          {u"sndSMTPServerMessage", message},
          {u"SMTP From", u"robot@test.example"}}},
        {"Method=3\nEmailDestAddress=ops@north.example\nSMTPHost=127.0.0.1\nSMTPPort=2525\n"
         "SMTPUserID=kvx\nSMTPPassword=secret\n",
         u"TPXMailSMTPClientSender",
         {{u"sndSMTPClientTarget", u"ops@north.example"},
          {u"sndSMTPClientFrom", u"robot@test.example"},
          {u"sndSMTPClientSubject", subject},
          {u"sndSMTPClientMessage", message},
          {u"sndSMTPClientHost", u"127.0.0.1"},
          {u"sndSMTPClientPort", u"2525"},
          {u"sndSMTPClientLogin", u"kvx"},
          {u"sndSMTPClientPassword", u"secret"},
          {u"SMTP Host", u"127.0.0.1"}}},
        {"Method=3\n",
         u"TPXMailSMTPClientSender",
         {{u"sndSMTPClientHost", u"relay.test.example"}, {u"sndSMTPClientPort", u"25"},
          {u"sndSMTPClientLogin", u""}, {u"sndSMTPClientPassword", u""}}},
        // No method is HTTP.
        {"URL=http://reports.north.example/in\nWebPort=8080\nWebUser=kvx\nWebPassword=secret\n",
         u"TPXHTTPSender",
         {{u"sndHTTPURL", u"http://reports.north.example/in"},
          {u"sndHTTPPort", u"8080"},
          {u"sndHTTPAuthLogin", u"kvx"},
          {u"sndHTTPAuthPass", u"secret"}}},
        {"Method=5\n",
         u"TPXHTTPSender",
         {{u"sndHTTPSSL", u"1"}, {u"sndHTTPURL", u"http://upload.test.example/report"}, {u"sndHTTPPort", u"443"}}},
        {"Method=6\nURL=ftp.north.example\nWebUser=kvx\nWebPassword=secret\n",
         u"TPXFTPSender",
         {{u"sndFTPURL", u"ftp.north.example"},
          {u"sndFTPPort", u"21"},
          {u"sndFTPLogin", u"kvx"},
          {u"sndFTPPassword", u"secret"}}},
        // An unknown method leaves the stored delivery.
        {"Method=7\nURL=http://ignored.example/\n",
         u"TPXMailSMTPClientSender;TPXFTPSender",
         {{u"sndHTTPURL", u"-"}, {u"sndHTTPSSL", u"-"}}},
    };
    Put("P:/Apps/BREVLUND.Cfg/BREVLUND.ini");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Ini);
        Put("P:/Apps/BREVLUND.Cfg/ErrorReporting.ini", "[ErrorReporting]\n" + c.Ini);
        EConvertError e(u"Not a number");
        const TOutcome out = Notify(e);
        ASSERT_TRUE(out.Handle);
        EXPECT_EQ(out.Options().GetSenderClasses(), c.SenderClasses);
        for (const auto& [key, text] : c.Keys) EXPECT_EQ(out.Options().GetOption(key, u"-"), text) << StringToUTF8(key);
        // Asked before any report is made, the policy answers as the
        // delivery it sets: a report reaches someone unless no sender is
        // left (the policy keeps no log file).
        EXPECT_FALSE(out.Options().GetSaveLogFile());
        EXPECT_EQ(BvReportsAreReceived(*gMainOptions), !c.SenderClasses.empty());
        TearDownInfos();
    }
}

// The policy keeps its answer to "would a report be received?", which is
// asked at every raise and every logged message, while nothing it was made
// from changes. Over generated sequences of changes (the site's file
// rewritten, with contents of one size, so that a rewrite within one time
// stamp looks alike but for its bytes; removed; made again under another
// case; the stored delivery; the program moved to a folder without a
// site; a run's start), each answer must be the one a report made now
// gets through the notify road, which keeps nothing, and a question after
// no change makes no new answer. KVX_POLICY_SEED replays a sequence.
TEST_F(SitePolicy, AKeptDeliveryAnswerIsTheAnswerOfAReportMadeNow)
{
    const char* seedText = std::getenv("KVX_POLICY_SEED");
    const unsigned seed =
        seedText != nullptr ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : std::random_device()();
    SCOPED_TRACE("KVX_POLICY_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    const auto pick = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    Put("P:/Apps/BREVLUND.Cfg/BREVLUND.ini");
    const std::string names[] = {"P:/Apps/BREVLUND.Cfg/ErrorReporting.ini", "P:/Apps/BREVLUND.Cfg/errorreporting.INI"};
    // Off; a sender; an unknown method (the stored delivery stays); no
    // number (HTTP); no section (HTTP).
    const std::string contents[] = {"[ErrorReporting]\nMethod=0\n", "[ErrorReporting]\nMethod=4\n",
                                    "[ErrorReporting]\nMethod=7\n", "[ErrorReporting]\nMethod=x\n",
                                    "[ErrorReportinG]\nMethod=0\n"};
    const String stored[] = {String(), u"TPXMailSMTPClientSender;TPXFTPSender"};
    const String programs[] = {u"P:\\Apps\\BREVLUND.APP\\Bin\\KVXRecImport.exe", u"P:\\Elsewhere\\KVXRecImport.exe"};
    std::string done;
    // A question with no change before it must find a kept answer, so one
    // is made before the first step.
    BvReportsAreReceived(*gMainOptions);
    for (int step = 0; step < 300; ++step) {
        const std::size_t change = pick(7);
        switch (change) {
        case 0: Put(names[0], contents[pick(std::size(contents))]); Remove(names[1]); done += "w"; break;
        case 1: Remove(names[0]); Remove(names[1]); done += "r"; break;
        case 2: Remove(names[0]); Put(names[1], contents[pick(std::size(contents))]); done += "c"; break;
        case 3: gMainOptions->SetSenderClasses(stored[pick(2)]); done += "s"; break;
        case 4: SetBvProgramFileName(programs[pick(2)]); done += "p"; break;
        case 5: ForgetBvReportsReceived(); done += "f"; break;
        default: done += "-"; break;
        }
        const Cardinal made = BvReportDecisionsMade();
        const bool kept = BvReportsAreReceived(*gMainOptions);
        const Cardinal answers = BvReportDecisionsMade() - made;
        EConvertError e(u"Not a number");
        const TOutcome out = Notify(e);
        ASSERT_TRUE(out.Handle);
        ASSERT_EQ(kept, !out.Options().GetSenderClasses().empty()) << "after " << done;
        if (change == 6) {
            ASSERT_EQ(answers, 0u) << "after " << done;
        }
        TearDownInfos();
    }
}

TEST_F(SitePolicy, AMissingSiteIniIsLoggedAndTheReportStillGoesToTheEndpoint)
{
    // Only the CD and the removable drive hold one, and they are not searched.
    Put("C:/BREVLUND.Cfg/BREVLUND.ini");
    Put("D:/BREVLUND.Cfg/BREVLUND.ini");
    EConvertError e(u"Not a number");
    const TOutcome out = NotifyCapturingDebug(e);
    EXPECT_TRUE(out.Handle);
    EXPECT_EQ(out.Options().GetSenderClasses(), u"TPXMailSMTPClientSender;TPXHTTPSender");
    EXPECT_EQ(out.Options().GetSendHTTPURL(), u"http://upload.test.example/report");
    EXPECT_EQ(out.Options().GetSendHTTPPort(), 80);
    EXPECT_EQ(gDebugLines, std::vector<String>{u"ConfigureErrorReport: BREVLUND.INI not found."});
}

// An ErrorReporting.ini the policy cannot use never costs the report: one
// that cannot be read is logged, one that is no file is as good as missing,
// and garbage reads as keys that are not there.
TEST_F(SitePolicy, AnUnusableErrorReportingIniFallsBackToTheDefaultUpload)
{
    Put("P:/Apps/BREVLUND.Cfg/BREVLUND.ini");
    const std::string iniPath = Local("P:/Apps/BREVLUND.Cfg/ErrorReporting.ini");
    const auto Write = [&](std::string_view bytes) { std::ofstream(iniPath, std::ios::binary) << bytes; };
    struct Case {
        const char* What;
        std::function<void()> Make;
        bool Logged;
        const Char* SenderClasses;
    } cases[] = {
        {"socket", [&] { ASSERT_TRUE(sockettest::MakeSocketFile(iniPath)); },
         true, u"TPXMailSMTPClientSender;TPXHTTPSender"},
        {"folder", [&] { fs::create_directories(iniPath); }, false, u"TPXMailSMTPClientSender;TPXHTTPSender"},
        // Nothing ever writes to it: reading must not wait for a writer.
        {"named pipe", [&] { ASSERT_EQ(mkfifo(iniPath.c_str(), 0600), 0); }, true,
         u"TPXMailSMTPClientSender;TPXHTTPSender"},
        // Broken UTF-16: no section survives, so the keys take their
        // defaults; the operator is told the section is missing.
        {"broken text", [&] { Write("\xFF\xFE[\0E\0r\0\0\xD8\0[ErrorReporting]\nMethod=3\n\xC3"sv); }, true,
         u"TPXHTTPSender"},
        {"values that are no numbers", [&] { Write("[ErrorReporting]\nMethod=six\nWebPort=\xC3(\n"sv); }, true,
         u"TPXHTTPSender"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        fs::remove_all(iniPath);
        c.Make();
        EConvertError e(u"Not a number");
        const TOutcome out = NotifyCapturingDebug(e);
        EXPECT_TRUE(out.Handle);
        EXPECT_EQ(out.Options().GetSenderClasses(), c.SenderClasses);
        EXPECT_EQ(out.Options().GetSendHTTPURL(), u"http://upload.test.example/report");
        EXPECT_EQ(out.Options().GetSendHTTPPort(), 80);
        if (c.Logged) {
            ASSERT_EQ(gDebugLines.size(), 1u);
            EXPECT_EQ(gDebugLines[0].rfind(u"ConfigureErrorReport: ", 0), 0u) << StringToUTF8(gDebugLines[0]);
            EXPECT_NE(gDebugLines[0].find(u"ErrorReporting.ini"), String::npos) << StringToUTF8(gDebugLines[0]);
        } else {
            EXPECT_TRUE(gDebugLines.empty());
        }
        TearDownInfos();
    }
}

// A Method the policy cannot take as written keeps the reading it has
// (a text is the default HTTP, an unknown number changes nothing), but the
// operator hears of it: once a process, naming the file and the value.
TEST_F(SitePolicy, AnUnusableMethodIsToldOnceNamingTheFileAndValue)
{
    Put("P:/Apps/BREVLUND.Cfg/BREVLUND.ini");
    struct Case {
        const char* Ini;
        const Char* Told;
    } cases[] = {
        {"[ErrorReporting]\nMethod=99\n", u"[ErrorReporting] Method=99 is not a delivery method"},
        {"[ErrorReporting]\nMethod=-1\n", u"[ErrorReporting] Method=-1 is not a delivery method"},
        {"[ErrorReporting]\nMethod=abc\n",
         u"[ErrorReporting] Method=abc is not a number (0 to 6): crash reports go by HTTP to "
         u"http://upload.test.example/report"},
        {"\x7F" "ELF\x02\x01\x01\0\0\0", u"[ErrorReporting] is missing: crash reports go by HTTP to"},
        // What the Part allows says nothing.
        {"[ErrorReporting]\nURL=http://reports.north.example/in\n", nullptr},
        {"[ErrorReporting]\nMethod=0\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Ini);
        Put("P:/Apps/BREVLUND.Cfg/ErrorReporting.ini", c.Ini);
        EConvertError e(u"Not a number");
        NotifyCapturingDebug(e);
        if (c.Told == nullptr) {
            EXPECT_TRUE(gDebugLines.empty());
        } else {
            ASSERT_EQ(gDebugLines.size(), 1u);
            EXPECT_NE(gDebugLines[0].find(u"ErrorReporting.ini " + String(c.Told)), String::npos)
                << StringToUTF8(gDebugLines[0]);
            // The next report is not told again.
            gDebugLines.clear();
            const TTextOutputHook previous = GetDebugOutputHook();
            SetDebugOutputHook(CaptureDebug);
            Notify(e);
            SetDebugOutputHook(previous);
            EXPECT_TRUE(gDebugLines.empty());
        }
        TearDownInfos();
    }
}

TEST_F(SitePolicy, SiteIniSearchOrder)
{
    Put("P:/Apps/BREVLUND.APP/Bin/Quenwick.ini", "");
    Put("P:/Apps/BREVLUND.Cfg/BREVLUND.ini");
    Put("P:/BREVLUND.Cfg/BREVLUND.ini");
    for (const char* drive : {"C", "D", "E", "F"}) Put(std::string(drive) + ":/BREVLUND.Cfg/BREVLUND.ini");
    // Each step is taken only once every earlier candidate is gone.
    const String folder = u"P:\\Apps\\BREVLUND.APP\\Bin\\";
    EXPECT_EQ(FindSiteConfigFolder(folder), folder);
    Remove("P:/Apps/BREVLUND.APP/Bin/Quenwick.ini");
    EXPECT_EQ(FindSiteConfigFolder(folder), u"P:\\Apps\\BREVLUND.Cfg\\");
    Remove("P:/Apps/BREVLUND.Cfg/BREVLUND.ini");
    EXPECT_EQ(FindSiteConfigFolder(folder), u"P:\\BREVLUND.Cfg\\");
    Remove("P:/BREVLUND.Cfg/BREVLUND.ini");
    EXPECT_EQ(FindSiteConfigFolder(folder), u"E:\\BREVLUND.Cfg\\");
    Remove("E:/BREVLUND.Cfg/BREVLUND.ini");
    EXPECT_EQ(FindSiteConfigFolder(folder), u"F:\\BREVLUND.Cfg\\");
    Remove("F:/BREVLUND.Cfg/BREVLUND.ini");
    try {
        FindSiteConfigFolder(folder);
        ADD_FAILURE() << "found a folder on the CD or the removable drive";
    } catch (const EIniFileException& e) {
        EXPECT_EQ(e.GetMessage(), u"BREVLUND.INI not found.");
    }
}

// The marker is found whatever its case, and the folder keeps its own: a
// local name is matched exactly.
TEST_F(SitePolicy, ApplicationMarkerMatchesWithoutRegardToCaseAndTheFolderKeepsItsCase)
{
    const std::string local = root_ + "/Sites/North";
    fs::create_directories(local + "/BREVLUND.Cfg");
    std::ofstream(local + "/BREVLUND.Cfg/BREVLUND.ini") << "[DataProvider]\n";
    EXPECT_EQ(FindSiteConfigFolder(UTF8ToString(local + "/brevlund.app/bin/")),
              UTF8ToString(local + "/") + u"BREVLUND.Cfg\\");
    Put("P:/Sites/North/BREVLUND.Cfg/BREVLUND.ini");
    EXPECT_EQ(FindSiteConfigFolder(u"P:\\Sites\\North\\Brevlund.App\\"), u"P:\\Sites\\North\\BREVLUND.Cfg\\");
}

TEST_F(SitePolicy, WebUploadsCarryTheSetFieldsInReportOrderCutToTheirWidths)
{
    TStringList fields;
    fields.Add(u"left=over");
    NotifyWebFieldsRequest(nullptr, &fields);
    EXPECT_EQ(fields.GetText(), u"BVUserName=UNKNOWN\r\nBVAgencyName=UNKNOWN\r\n");

    TBvCustomErrorInfo* holder = GetBvCustomErrorInfo();
    ASSERT_NE(holder, nullptr);
    holder->SetState(u" Texas ");
    holder->SetPerNo(u"  1234567890123456789");
    holder->SetAgencyName(u"Pawn & Loan of the North");
    // Set directly, past the width: the upload still cuts it.
    holder->SetFieldValue(u"BVUserName", u"a-very-long-user-name-here", 0);
    NotifyWebFieldsRequest(nullptr, &fields);
    EXPECT_EQ(fields.GetText(), u"BVPerNo=123456789012345\r\nBVUserName=a-very-long-user-nam\r\n"
                                u"BVAgencyName=Pawn & Loan of the North\r\nBVState=Te\r\n");
}

TEST(CustomErrorInfo, FieldsAreTrimmedCutReplacedOrAppendedAndStayPaired)
{
    TBvCustomErrorInfo own;
    own.SetFieldValue(u"BVUserName", u"  jdoe  ", 20);
    own.SetFieldValue(u"BVUserName", u"asmith", 3);
    own.SetFieldValue(u"Note", u"  unlimited length text  ", 0);
    EXPECT_EQ(own.GetUserName(), u"asm");
    EXPECT_EQ(own.GetFieldValue(u"Note"), u"unlimited length text");
    EXPECT_EQ(own.GetFieldValue(u"BVState"), u"");
    EXPECT_EQ(own.GetFieldNames()->GetCount(), 2);

    // Lists handed in out of step: a name without a value gets its own
    // slot, and a new field's value goes with the new name.
    TStringList names, values;
    names.Add(u"BVPerNo");
    names.Add(u"BVState");
    names.Add(u"BVFullName");
    {
        TBvCustomErrorInfo shared(&names, &values);
        EXPECT_FALSE(shared.HasField(u"BVState"));
        shared.SetState(u"TX");
        shared.SetAgencyAbbrev(u"NORTH");
        EXPECT_EQ(shared.GetState(), u"TX");
        EXPECT_EQ(shared.GetAgencyAbbrev(), u"NORT");
        EXPECT_EQ(shared.GetPerNo(), u"");
    }
    // The lists outlive the holder, which did not own them.
    EXPECT_EQ(names.GetCommaText(), u"BVPerNo,BVState,BVFullName,BVAgencyAbbrev");
    EXPECT_EQ(values.GetCommaText(), u",TX,,NORT");
}
