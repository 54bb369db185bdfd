// The sender framework with scripted fake transports: the send loop's choice
// of response over "Sender Classes", what a sender receives from the loop
// (options, files, callbacks, a reset response) and the folder it must give
// back, the macro lookup and its log lines, and the Base64 and web-field
// helpers the transports share.
#include "pallixlog/ESender.h"

#include "LoggerTestSupport.h"
#include "pallixlog/ETexts.h"
#include "rtl/Exceptions.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// What one fake class does when it sends, and what it saw.
struct FakeScript {
    Cardinal Result = 0;
    Integer ErrorCode = 0;
    String Error;
    bool Throws = false;
    std::filesystem::path ChangeFolderTo;
    int Sends = 0;
    TResponse OnEntry;
    String Message;
    std::vector<String> Files;
};

template <int N>
class TFakeSender : public TPXUniversalSender {
public:
    static FakeScript& Script()
    {
        static FakeScript script;
        return script;
    }
    static String StaticClassName()
    {
        const char16_t* const names[] = {u"TFakeWebSender", u"TFakeShellSender", u"TFakeLateSender"};
        return names[N];
    }
    String ClassName() const override { return StaticClassName(); }

    void SendMessage(TResponse& response) override
    {
        FakeScript& s = Script();
        ++s.Sends;
        s.OnEntry = response;
        s.Message = GetMessage();
        s.Files.clear();
        for (Integer i = 0; i < GetAttachedFiles()->GetCount(); ++i) s.Files.push_back(GetAttachedFiles()->Get(i));
        if (!s.ChangeFolderTo.empty()) std::filesystem::current_path(s.ChangeFolderTo);
        ReportProgress(ssSending, 50);
        ProcessMessages();
        if (s.Throws) throw Exception(u"transport broke");
        response.SendResult = s.Result;
        if (static_cast<Integer>(s.Result) < 0) {
            response.ErrorCode = s.ErrorCode;
            response.ErrorMessage = s.Error;
        }
    }
};
using TFakeWebSender = TFakeSender<0>;
using TFakeShellSender = TFakeSender<1>;
// Registered by no test before the registry closes.
using TFakeLateSender = TFakeSender<2>;

constexpr Cardinal kWebFailure = 0x80040400;

class SenderLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool registered = false;
        if (!registered) {
            RegisterSender(SenderClassOf<TFakeWebSender>());
            RegisterSender(SenderClassOf<TFakeShellSender>());
            registered = true;
        }
        TFakeWebSender::Script() = {};
        TFakeShellSender::Script() = {};
        FOptions.reset(CreateChecked<TPallixModuleOptions>());
    }

    TResponse Send(const String& senderClasses)
    {
        FOptions->SetSenderClasses(senderClasses);
        TResponse response;
        SendErrorReport(FOptions.get(), nullptr, response, nullptr, nullptr, nullptr);
        return response;
    }

    TCheckedPtr<TPallixModuleOptions> FOptions;
};

TEST_F(SenderLoop, KeepsTheFirstResponseUnlessALaterSenderSucceeds)
{
    struct Case {
        const char* classes;
        Cardinal web, shell;
        Cardinal result;
        const char* error;
        int webSends, shellSends;
    };
    const Case cases[] = {
        {"", 0, 0, PX_SENDER_UNSUPPORTED, "Sender \"\" is unsupported: it wasn't registered", 0, 0},
        {"TFakeWebSender;TFakeShellSender", kWebFailure, 0, 0, "", 1, 1},
        {"TFakeWebSender;TFakeShellSender", kWebFailure, kWebFailure, kWebFailure, "web down", 1, 1},
        {"TFakeWebSender;TFakeShellSender", 0, kWebFailure, 0, "", 1, 0},
        {" tfakewebsender ; ;TFAKESHELLSENDER ", kWebFailure, 2, 2, "", 1, 1},
        {"TNoSuchSender;TFakeShellSender", 0, 0, 0, "", 0, 1},
        {"TFakeWebSender;TNoSuchSender", kWebFailure, 0, kWebFailure, "web down", 1, 0},
        {"TNoSuchSender", 0, 0, PX_SENDER_UNSUPPORTED,
         "Sender \"TNoSuchSender\" is unsupported: it wasn't registered", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.classes);
        TFakeWebSender::Script() = {};
        TFakeShellSender::Script() = {};
        TFakeWebSender::Script().Result = c.web;
        TFakeWebSender::Script().ErrorCode = 500;
        TFakeWebSender::Script().Error = u"web down";
        TFakeShellSender::Script().Result = c.shell;
        TFakeShellSender::Script().Error = u"shell down";
        TResponse response = Send(U(c.classes));
        EXPECT_EQ(response.SendResult, c.result);
        EXPECT_EQ(StringToUTF8(response.ErrorMessage), c.error);
        EXPECT_EQ(response.ErrorCode, response.ErrorMessage == u"web down" ? 500 : 0);
        EXPECT_EQ(TFakeWebSender::Script().Sends, c.webSends);
        EXPECT_EQ(TFakeShellSender::Script().Sends, c.shellSends);
    }
}

TEST_F(SenderLoop, WithoutStopOnSuccessEverySenderRunsAndTheFirstAnswerStays)
{
    TFakeShellSender::Script().Result = 2;
    TResponse response;
    SendWithSenderClasses({u"TFakeWebSender", u"TFakeShellSender"}, false, FOptions.get(), response, nullptr,
                          nullptr, nullptr, nullptr);
    EXPECT_EQ(response.SendResult, 0u);
    EXPECT_EQ(TFakeWebSender::Script().Sends, 1);
    EXPECT_EQ(TFakeShellSender::Script().Sends, 1);
}

TEST_F(SenderLoop, UnsupportedMessagePassesTheTranslationHook)
{
    SetTranslateTextHook([](const String& text) { return u"[" + text + u"]"; });
    TResponse response = Send(u"TGone");
    SetTranslateTextHook(nullptr);
    EXPECT_EQ(response.ErrorMessage, u"[Sender \"TGone\" is unsupported: it wasn't registered]");
}

TEST_F(SenderLoop, SenderGetsCopiesCallbacksAndAResetResponse)
{
    FOptions->SetCustomField(u"_Message", u"the report");
    TStringList files;
    files.Add(u"/tmp/a.px");
    files.Add(u"/tmp/b.png");
    std::vector<std::pair<TSendState, Integer>> progress;
    int pumps = 0;
    TResponse response;
    response.SendResult = 7;
    response.ErrorCode = 9;
    response.ErrorMessage = u"stale";
    SendWithSenderClass(
        SenderClassOf<TFakeWebSender>(), FOptions.get(), &files, response, nullptr, [&] { ++pumps; },
        [&](TSendState state, Integer percent) { progress.emplace_back(state, percent); });

    const FakeScript& s = TFakeWebSender::Script();
    EXPECT_EQ(s.OnEntry.SendResult, PX_FAILED);
    EXPECT_EQ(s.OnEntry.ErrorCode, 0);
    EXPECT_TRUE(s.OnEntry.ErrorMessage.empty());
    EXPECT_EQ(s.Message, u"the report");
    EXPECT_EQ(s.Files, (std::vector<String>{u"/tmp/a.px", u"/tmp/b.png"}));
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].first, ssSending);
    EXPECT_EQ(progress[0].second, 50);
    EXPECT_EQ(pumps, 1);
    EXPECT_EQ(response.SendResult, 0u);
}

TEST_F(SenderLoop, CurrentFolderComesBackAlsoWhenTheSendRaises)
{
    std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::path elsewhere = std::filesystem::temp_directory_path();
    ASSERT_NE(before, elsewhere);
    TFakeWebSender::Script().ChangeFolderTo = elsewhere;

    TResponse response = Send(u"TFakeWebSender");
    EXPECT_EQ(response.SendResult, 0u);
    EXPECT_EQ(std::filesystem::current_path(), before);

    // The loop leaves a transport's exception to its caller.
    TFakeWebSender::Script().Throws = true;
    EXPECT_THROW(Send(u"TFakeWebSender"), Exception);
    EXPECT_EQ(std::filesystem::current_path(), before);
}

TEST_F(SenderLoop, MissingSenderObjectFailsTheAssertion)
{
    TResponse response;
    response.SendResult = 0;
    EXPECT_THROW(SendWithSender(nullptr, FOptions.get(), nullptr, response, nullptr, nullptr, nullptr),
                 EAssertionFailed);
    EXPECT_EQ(response.SendResult, PX_FAILED);
}

TEST(SenderRegistry, FindsByNameIgnoringCaseAndClosesAtStop)
{
    RegisterSender(SenderClassOf<TFakeShellSender>());
    EXPECT_EQ(FindSenderClass(u"tfakeshellsender"), SenderClassOf<TFakeShellSender>());
    EXPECT_EQ(FindSenderClass(u"TFakeShell"), nullptr);
    EXPECT_EQ(FindSenderClass(u""), nullptr);
    // Closing is one-way for the process: checked in a child.
    EXPECT_EXIT(
        {
            ESenderStop();
            RegisterSender(SenderClassOf<TFakeLateSender>());
            std::_Exit(FindSenderClass(u"TFakeLateSender") == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// --- the macro getters ---------------------------------------------------------------------------

class SenderMacros : public ::testing::Test {
protected:
    void SetUp() override
    {
        TCheckedPtr<TPallixModuleOptions> options(CreateChecked<TPallixModuleOptions>());
        options->SetCustomField(u"_BugID", u"42");
        options->SetCustomField(u"_BugType", u"EAccessViolation");
        options->SetCustomField(u"_BugText", u"Access violation");
        options->SetCustomField(u"_PX_StepsToReproduce", u"click twice");
        FSender.SetOptions(options.get());
        FSender.SetLog([this](const String& line) { FLines.push_back(line); });
        ::unsetenv("bugid");
    }
    void TearDown() override { ::unsetenv("bugid"); }

    TFakeWebSender FSender;
    std::vector<String> FLines;
};

TEST_F(SenderMacros, LookupOrderWithoutAResolver)
{
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"bugid", u"42"},
        {u"_BUGID", u"42"},
        {u"_ExceptType", u"EAccessViolation"},
        {u"_exceptmsg", u"Access violation"},
        {u"_Reproduce", u"click twice"},
        {u"KVX_SENDER_UNSET_NAME", u""},
    };
    for (const auto& [name, value] : cases) EXPECT_EQ(FSender.GetEnvVariable(name), value) << StringToUTF8(name);
    // A defined variable comes before the report's fields.
    ::setenv("bugid", "from-env", 1);
    EXPECT_EQ(FSender.GetEnvVariable(u"bugid"), u"from-env");
    EXPECT_EQ(FLines.front(), u"GetEnvVariable('bugid') = '42'");
}

TEST_F(SenderMacros, ResolverAnswersEverythingButTheStepsToReproduce)
{
    FSender.SetGetEnvVariableProc([](const String& name) { return u"<" + name + u">"; });
    EXPECT_EQ(FSender.GetEnvVariable(u"bugid"), u"<bugid>");
    EXPECT_EQ(FSender.GetEnvVariable(u"KVX_SENDER_UNSET_NAME"), u"<KVX_SENDER_UNSET_NAME>");
    EXPECT_EQ(FSender.GetEnvVariable(u"_REPRODUCE"), u"click twice");
    EXPECT_EQ(FSender.ExpandEnvVars(u"Bug %bugid%: %_Reproduce%"), u"Bug <bugid>: click twice");
}

TEST_F(SenderMacros, ExpansionLogsLongTextsShortened)
{
    String text = String(300, u'x') + u"%bugid%";
    EXPECT_EQ(FSender.ExpandEnvVars(text), String(300, u'x') + u"42");
    String shortened = String(253, u'x') + u"...";
    EXPECT_EQ(FLines.back(), u"ExpandEnvVars('" + shortened + u"') = '" + shortened + u"'");

    FLines.clear();
    EXPECT_EQ(FSender.GetRealFileName(u"BugReport_%bugid%.px"), u"BugReport_42.px");
    ASSERT_FALSE(FLines.empty());
    EXPECT_EQ(FLines.back(), u"GetRealFileName('BugReport_%bugid%.px') = 'BugReport_42.px'");

    EXPECT_EQ(ShortenForLog(String(256, u'y')), String(256, u'y'));
    EXPECT_EQ(ShortenForLog(String(257, u'y')), String(253, u'y') + u"...");
}

TEST_F(SenderMacros, GettersReadTheirCustomFieldsAndTheTimeout)
{
    EXPECT_EQ(FSender.GetBugID(), u"42");
    EXPECT_EQ(FSender.GetBugType(), u"EAccessViolation");
    EXPECT_EQ(FSender.GetReproduceText(), u"click twice");
    EXPECT_EQ(FSender.GetMachineID(), u"");
    EXPECT_EQ(FSender.GetTimeout(), 60000u);
    EXPECT_FALSE(FSender.GetSSL());
    EXPECT_FALSE(FSender.GetTLS());
}

// --- helpers -------------------------------------------------------------------------------------

TEST(SenderHelpers, WrapBase64LinesCutsEightyCharacterLines)
{
    const std::pair<std::size_t, const char16_t*> cases[] = {
        {0, u""}, {79, u"79"}, {80, u"80\r\n"}, {160, u"80\r\n80\r\n"}, {161, u"80\r\n80\r\n1"},
    };
    for (const auto& [length, shape] : cases) {
        String text;
        for (std::size_t i = 0; i < length; ++i) text += Char(u'A' + i % 26);
        String wrapped = WrapBase64Lines(text);
        // Describe the result as line lengths with their breaks.
        String described;
        std::size_t start = 0;
        while (start < wrapped.size()) {
            std::size_t end = wrapped.find(u"\r\n", start);
            std::size_t stop = end == String::npos ? wrapped.size() : end;
            described += U(std::to_string(stop - start));
            if (end == String::npos) break;
            described += u"\r\n";
            start = end + 2;
        }
        EXPECT_EQ(described, shape) << length;
        String joined = wrapped;
        std::erase(joined, u'\r');
        std::erase(joined, u'\n');
        EXPECT_EQ(joined, text);
    }
}

TEST(SenderHelpers, FileToBase64LinesEncodesTheFileBytes)
{
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("kvx_sender_b64_" + std::to_string(::getpid()) + ".bin");
    {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 160; ++i) out.put(static_cast<char>(i * 7));
    }
    String encoded = FileToBase64Lines(U(path.string()));
    std::filesystem::remove(path);
    ASSERT_EQ(encoded.size(), 80u + 2 + 80 + 2 + 56);
    EXPECT_EQ(encoded.substr(80, 2), u"\r\n");
    EXPECT_EQ(encoded.substr(162, 2), u"\r\n");
    EXPECT_EQ(encoded.substr(0, 4), u"AAcO"); // bytes 0, 7, 14
    EXPECT_EQ(encoded.substr(encoded.size() - 4), u"WQ=="); // the last byte, 0x59, padded

    EXPECT_EQ(FileToBase64Lines(u"   "), u"");
    EXPECT_EQ(FileToBase64Lines(U(path.string())), u"");
}

TEST(SenderHelpers, ExtractCustomWebFieldsTakesRawLinesThenCustomFields)
{
    TStringList source;
    for (const char16_t* line : {u"CustomField_b=2", u"_RAW_a=1", u"customfield_x=9", u"x_RAW_y=8", u"_RAW_c=3",
                                 u"_raw_z=7", u"CustomField_d=4"})
        source.Add(line);
    TStringList target;
    target.Add(u"old");
    ExtractCustomWebFields(source, target);
    std::vector<String> lines;
    for (Integer i = 0; i < target.GetCount(); ++i) lines.push_back(target.Get(i));
    EXPECT_EQ(lines, (std::vector<String>{u"a=1", u"c=3", u"b=2", u"d=4"}));
}

} // namespace
