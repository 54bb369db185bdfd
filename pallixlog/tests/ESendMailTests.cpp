// The mail-shell sender: the mailto: URL it builds (encodings, quotes), the
// registered command with the URL in place of "%1", the program start and
// its fall-back to the shell's open; the command-line splitting the start
// uses; and the mail base's body rules shared by every mail transport.
#include "pallixlog/ESendMail.h"

#include "MailTestSupport.h"
#include "pallixlog/EClasses.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/Desktop.h"
#include "windows/ProcessStart.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

using mailtest::PutRegString;
using mailtest::RegistryFolder;

class MailShell : public ::testing::Test {
protected:
    void SetUp() override
    {
        FOptions.reset(CreateChecked<TPallixModuleOptions>());
        FOptions->SetSendShellTarget(u"bugs@example.com");
        FOptions->SetSendShellSubject(u"Crash");
        FOptions->SetSendShellMessage(String());
        ResetShell();
    }
    void TearDown() override
    {
        SetProcessStartHook(nullptr);
        ResetShell();
    }

    // Records the started program's arguments instead of starting it.
    void RecordStarts(bool succeed = true)
    {
        SetProcessStartHook([this, succeed](const std::vector<String>& args) {
            FStarted.push_back(args);
            if (!succeed) SetLastError(ERROR_FILE_NOT_FOUND);
            return succeed;
        });
    }
    void RegisterMailCommand(const String& command)
    {
        PutRegString(HKEY_CLASSES_ROOT, u"mailto\\shell\\open\\command", String(), command);
    }
    TResponse Send()
    {
        TPXMailShellSender sender;
        sender.SetLog([this](const String& line) { FLog.push_back(line); });
        TResponse response;
        SendWithSender(&sender, FOptions.get(), nullptr, response, nullptr, nullptr, nullptr);
        return response;
    }
    bool Logged(const String& line) const { return std::find(FLog.begin(), FLog.end(), line) != FLog.end(); }

    RegistryFolder FRegistry;
    TCheckedPtr<TPallixModuleOptions> FOptions;
    std::vector<std::vector<String>> FStarted;
    std::vector<String> FLog;
};

TEST_F(MailShell, RegisteredCommandGetsTheUrlForPercentOneAndKeepsItsOwnVariables)
{
    ::setenv("KVX_MAIL_TEST_DIR", "/var/tmp/mail dir", 1);
    RegisterMailCommand(u"prog %KVX_MAIL_TEST_DIR% \"%1\"");
    // A quote in the body would end the URL's argument: it becomes two
    // apostrophes. A percent sign in the body is not a variable.
    FOptions->SetCustomField(u"_Message", u"say \"hi\" at 100%");
    RecordStarts();

    const TResponse response = Send();

    EXPECT_EQ(response.SendResult, 0u);
    ASSERT_EQ(FStarted.size(), 1u);
    const std::vector<String> expected{
        u"prog", u"/var/tmp/mail", u"dir",
        u"mailto:bugs@example.com?Subject=Crash&Body=say ''hi'' at 100%"};
    EXPECT_EQ(FStarted[0], expected);
    EXPECT_TRUE(RecordedShellCalls().empty());
    EXPECT_TRUE(Logged(u"CmdLine = 'prog %KVX_MAIL_TEST_DIR% \"%1\"'"));
    ::unsetenv("KVX_MAIL_TEST_DIR");
}

TEST_F(MailShell, UserChoiceProgramComesBeforeTheMailtoKeyAndXdgOpenIsTheLastResort)
{
    RecordStarts();
    Send();
    RegisterMailCommand(u"mailer \"%1\"");
    PutRegString(HKEY_CURRENT_USER,
                 u"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\MAILTO\\UserChoice",
                 u"Progid", u"Thunder.Url.mailto");
    PutRegString(HKEY_CLASSES_ROOT, u"Thunder.Url.mailto\\shell\\open\\command", String(), u"thunder -compose \"%1\"");
    Send();

    ASSERT_EQ(FStarted.size(), 2u);
    EXPECT_EQ(FStarted[0][0], u"xdg-open");
    EXPECT_EQ(FStarted[1][0], u"thunder");
    EXPECT_EQ(FStarted[1][1], u"-compose");
}

TEST_F(MailShell, FailedStartFallsBackToTheShellWhoseFailureIsReported)
{
    RegisterMailCommand(u"/nonexistent/kvx-mailer \"%1\"");
    TResponse response = Send(); // the real start: the program does not exist
    EXPECT_EQ(response.SendResult, PX_FAILED);
    EXPECT_EQ(response.ErrorCode, static_cast<Integer>(ERROR_NO_ASSOCIATION));
    ASSERT_EQ(RecordedShellCalls().size(), 1u);
    EXPECT_EQ(RecordedShellCalls()[0].lpFile, u"mailto:bugs@example.com?Subject=Crash");
    EXPECT_TRUE(Logged(u"ShellExec"));

    ResetShell(true);
    response = Send();
    EXPECT_EQ(response.SendResult, 0u);
    EXPECT_EQ(response.ErrorCode, 0);
    EXPECT_TRUE(response.ErrorMessage.empty());
}

TEST_F(MailShell, ShellExecuteOptionSkipsTheRegisteredProgram)
{
    FOptions->SetSendShellUseShellExecute(true);
    RegisterMailCommand(u"prog \"%1\"");
    RecordStarts();
    ResetShell(true);
    EXPECT_EQ(Send().SendResult, 0u);
    EXPECT_TRUE(FStarted.empty());
    EXPECT_EQ(RecordedShellCalls().size(), 1u);
    EXPECT_FALSE(Logged(u"CreateProcess"));
}

TEST_F(MailShell, StartedProgramReceivesTheArguments)
{
    // A real start through the system: the program writes what it got.
    const std::string out = FRegistry.Path() + "/args.txt";
    const std::string script =
        FRegistry.Write("mailer.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + out + ".tmp\"\nmv \"" + out +
                                         ".tmp\" \"" + out + "\"\n");
    ::chmod(script.c_str(), 0755);
    RegisterMailCommand(UTF8ToString("\"" + script + "\" -x \"%1\""));
    ASSERT_EQ(Send().SendResult, 0u);
    // The program runs on its own; on a loaded machine it may take long to
    // start. The bound only keeps a program that never ran from hanging
    // the test.
    for (int i = 0; i < 6000 && !std::filesystem::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(out));
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "-x\nmailto:bugs@example.com?Subject=Crash\n");
}

TEST_F(MailShell, UrlPartsAreEncodedAsTheOptionsSay)
{
    struct Case {
        bool Encode, UTF8;
        const char* Subject;
        const char* Expected;
    } cases[] = {
        // Blanks and '-' stay readable, other characters are encoded.
        {true, true, "a b-c/\xC3\xBC", "a b-c%2F%C3%BC"},
        {true, false, "a b/\xC3\xBC", "a b%2F%FC"},
        // UTF-8 bytes, each taken as one character.
        {false, true, "\xC3\xBC", "\xC3\x83\xC2\xBC"},
        {false, false, "a b/\xC3\xBC", "a b/\xC3\xBC"},
    };
    for (const Case& c : cases) {
        FOptions->SetSendShellEncode(c.Encode);
        FOptions->SetSendShellUTF8(c.UTF8);
        TPXMailShellSender sender;
        sender.SetOptions(FOptions.get());
        EXPECT_EQ(sender.EncodeURLPart(UTF8ToString(c.Subject)), UTF8ToString(c.Expected))
            << c.Subject << " encode=" << c.Encode << " utf8=" << c.UTF8;
    }
}

TEST(MailCommandLine, SplitsLikeTheOriginalPlatformsPrograms)
{
    struct Case {
        const char* Line;
        std::vector<const char*> Args;
    } cases[] = {
        {"  prog  a\tb  ", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\m.exe\" \"%1\"", {"C:\\Program Files\\m.exe", "%1"}},
        {"p \"a b\"c d\"\"", {"p", "a bc", "d"}},
        {"p \"say \"\"hi\"\"\"", {"p", "say \"hi\""}},
        {"p a\\\\\"b c\" d\\\"e f\\g", {"p", "a\\b c", "d\"e", "f\\g"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<String> expected;
        for (const char* a : c.Args) expected.push_back(UTF8ToString(a));
        EXPECT_EQ(CommandLineToArgs(UTF8ToString(c.Line)), expected) << c.Line;
    }
    SetLastError(0);
    EXPECT_FALSE(CreateProcessW(u"   "));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(MailSenderBase, WholeReportLeavesTheBodyUnlessAppendedAndTheMessageOptionLeads)
{
    TCheckedPtr<TPallixModuleOptions> options(CreateChecked<TPallixModuleOptions>());
    options->SetEMailMessage(u"Please look");
    TPXMailShellSender shell; // the shell sender always keeps the report
    struct Case {
        const char* Field;
        bool Append;
        const char* Expected;
    } cases[] = {
        {"PallixLog 7.0 report", false, "Please look\r\n"},
        {"PallixLog 7.0 report", true, "Please look\r\nPallixLog 7.0 report"},
        {"a short note", false, "Please look\r\na short note"},
    };
    for (const Case& c : cases) {
        options->SetCustomField(u"_Message", UTF8ToString(c.Field));
        options->SetAppendLogs(c.Append);
        class : public TPXMailSender {
        public:
            void SendMessage(TResponse&) override {}
        } base;
        base.SetOptions(options.get());
        EXPECT_EQ(base.GetMessage(), UTF8ToString(c.Expected)) << c.Field << c.Append;
    }
    options->SetSendShellMessage(String());
    options->SetCustomField(u"_Message", u"PallixLog 7.0 report");
    shell.SetOptions(options.get());
    EXPECT_EQ(shell.GetMessage(), u"PallixLog 7.0 report");
    EXPECT_EQ(SplitMailAddresses(u" a@x; b@x,,c@x ;"), (std::vector<String>{u"a@x", u"b@x", u"c@x"}));
}

} // namespace
