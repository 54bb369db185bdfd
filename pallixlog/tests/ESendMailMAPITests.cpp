// The MAPI senders: without a mail client library (the platform's normal
// state) both answer "not installed" with their texts; with a library
// registered in-process in its place, discovery finds it and the Simple
// MAPI send hands it the message, with each answer mapped to its result.
#include "pallixlog/ESendMailMAPI.h"

#include "MailTestSupport.h"
#include "pallixlog/EClasses.h"
#include "pallixlog/ESysDLLs.h"
#include "rtl/Lists.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/Loader.h"
#include "windows/MAPI.h"

#include <gtest/gtest.h>

namespace {

using mailtest::PutRegString;
using mailtest::RegistryFolder;

// What the stand-in library's MAPISendMailW saw, and what it answers.
struct SeenMessage {
    Cardinal Answer = 0;
    int Calls = 0;
    Cardinal Flags = 0;
    String Subject, Note;
    std::vector<std::pair<String, String>> Recipients;
    std::vector<std::pair<String, String>> Files;
};
SeenMessage g_seen;

Cardinal FakeSendMailW(LHANDLE, std::uintptr_t, MapiMessageW* message, Cardinal flags, Cardinal)
{
    ++g_seen.Calls;
    g_seen.Flags = flags;
    g_seen.Subject = message->lpszSubject;
    g_seen.Note = message->lpszNoteText;
    for (Cardinal i = 0; i < message->nRecipCount; ++i)
        g_seen.Recipients.emplace_back(message->lpRecips[i].lpszName, message->lpRecips[i].lpszAddress);
    for (Cardinal i = 0; i < message->nFileCount; ++i)
        g_seen.Files.emplace_back(message->lpFiles[i].lpszPathName, message->lpFiles[i].lpszFileName);
    return g_seen.Answer;
}

Cardinal FakeSendMailA(LHANDLE, std::uintptr_t, MapiMessageA*, Cardinal, Cardinal) { return 2; }

class MAPISenders : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_seen = SeenMessage{};
        FOptions.reset(CreateChecked<TPallixModuleOptions>());
        FOptions->SetSendSMAPITarget(u"a@x.test; b@x.test");
        FOptions->SetSendSMAPISubject(u"Crash\r\nreport");
        FOptions->SetSendSMAPIMessage(String());
        FOptions->SetCustomField(u"_Message", u"the report");
        Reset();
    }
    void TearDown() override
    {
        Reset();
        for (const Char* name : {u"mapi32.dll", u"/opt/mail/mapiex.so"})
            UnregisterInProcessModule(name);
    }
    static void Reset()
    {
        ReleaseSystemLibrariesNow();
        SetMAPILibraryPath(String());
        SetExtendedMAPILibraryPath(String());
    }
    template <class Sender>
    TResponse Send(const TStrings* files = nullptr)
    {
        Sender sender;
        TResponse response;
        SendWithSender(&sender, FOptions.get(), files, response, nullptr, nullptr, nullptr);
        return response;
    }

    RegistryFolder FRegistry;
    TCheckedPtr<TPallixModuleOptions> FOptions;
};

TEST_F(MAPISenders, WithoutAMailClientBothSendersAnswerNotInstalled)
{
    InitMAPIPaths();
    EXPECT_EQ(GetMAPILibraryPath(), String());
    EXPECT_EQ(GetExtendedMAPILibraryPath(), String());

    TResponse response = Send<TPXMailSimpleMAPISender>();
    EXPECT_EQ(response.SendResult, PX_SENDER_UNSUPPORTED);
    EXPECT_EQ(response.ErrorMessage, u"Can't load MAPI dll\r\nError code: " + IntToStr(response.ErrorCode) +
                                         u"\r\nError message: " +
                                         SysErrorMessage(static_cast<Cardinal>(response.ErrorCode)));

    response = Send<TPXMailMAPISender>();
    EXPECT_EQ(response.SendResult, PX_SENDER_UNSUPPORTED);
    EXPECT_EQ(response.ErrorCode, static_cast<Integer>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(response.ErrorMessage,
              u"Can't load MAPI environment\r\n(either MAPI is not supported/installed,\r\nor MAPI service has "
              u"different bitness than client application)\r\nError code: 2\r\nError message: " +
                  SysErrorMessage(ERROR_FILE_NOT_FOUND));

    // The mail client's own first-run text, when it has one, says more.
    PutRegString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Clients\\Mail", u"PreFirstRun", u"Run the mail client once");
    response = Send<TPXMailMAPISender>();
    EXPECT_EQ(response.ErrorMessage.substr(0, 26), u"Run the mail client once\r\n");
}

TEST_F(MAPISenders, ExtendedLibraryIsTheDefaultClientsWhenItHasTheTableEntryPoint)
{
    PutRegString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Clients\\Mail", String(), u"Mailer");
    PutRegString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Clients\\Mail\\Mailer", u"DLLPathEx", u"/opt/mail/mapiex.so");
    RegisterInProcessModule(u"/opt/mail/mapiex.so", {{"MAPIInitialize", reinterpret_cast<FARPROC>(&FakeSendMailA)}});
    EXPECT_FALSE(IsCompatibleMAPIInstalled());
    EXPECT_EQ(GetExtendedMAPILibraryPath(), String());

    RegisterInProcessModule(u"/opt/mail/mapiex.so",
                            {{"HrQueryAllRows@24", reinterpret_cast<FARPROC>(&FakeSendMailA)}});
    EXPECT_TRUE(IsCompatibleMAPIInstalled());
    EXPECT_EQ(GetExtendedMAPILibraryPath(), u"/opt/mail/mapiex.so");
}

TEST_F(MAPISenders, SimpleMapiHandsTheMessageToTheLibraryAndMapsItsAnswer)
{
    RegisterInProcessModule(u"mapi32.dll", {{"MAPISendMail", reinterpret_cast<FARPROC>(&FakeSendMailA)},
                                            {"MAPISendMailW", reinterpret_cast<FARPROC>(&FakeSendMailW)}});
    InitMAPIPaths();
    EXPECT_EQ(GetMAPILibraryPath(), u"mapi32.dll");

    const std::string report = FRegistry.Write("report.txt", "PallixLog report");
    const std::string shot = FRegistry.Write("shot.png", "png");
    TStringList files;
    files.Add(UTF8ToString(report));
    files.Add(u"  ");
    files.Add(UTF8ToString(shot));
    FOptions->SetSendSMAPIAppendLogs(true); // the report is the body: not attached

    struct Case {
        Cardinal Answer;
        Cardinal Result;
        const char16_t* Message;
    } cases[] = {
        {0, 0, u""},
        {MAPI_USER_ABORT, PX_CANCELLED, u""},
        {MAPI_E_USER_CANCEL, PX_CANCELLED, u""},
        {0x8004010F, PX_FAILED,
         u"Can't send MAPI message\r\nError code: -2147221233\r\nError message: MAPI_E_NOT_FOUND"},
    };
    for (const Case& c : cases) {
        g_seen = SeenMessage{};
        g_seen.Answer = c.Answer;
        const TResponse response = Send<TPXMailSimpleMAPISender>(&files);
        EXPECT_EQ(response.SendResult, c.Result) << c.Answer;
        EXPECT_EQ(response.ErrorMessage, c.Message) << c.Answer;
    }
    EXPECT_EQ(g_seen.Calls, 1);
    EXPECT_EQ(g_seen.Flags, MAPI_LOGON_UI | MAPI_DIALOG);
    EXPECT_EQ(g_seen.Subject, u"Crash report");
    EXPECT_EQ(g_seen.Note, u"the report");
    const std::vector<std::pair<String, String>> recipients{{u"a@x.test", u"SMTP:a@x.test"},
                                                            {u"b@x.test", u"SMTP:b@x.test"}};
    EXPECT_EQ(g_seen.Recipients, recipients);
    ASSERT_EQ(g_seen.Files.size(), 1u);
    EXPECT_EQ(g_seen.Files[0], std::make_pair(UTF8ToString(shot), String(u"shot.png")));
}

TEST_F(MAPISenders, LibraryWithoutTheAnsiEntryPointCannotSend)
{
    RegisterInProcessModule(u"mapi32.dll", {{"MAPISendMailW", reinterpret_cast<FARPROC>(&FakeSendMailW)}});
    InitMAPIPaths();
    const TResponse response = Send<TPXMailSimpleMAPISender>();
    EXPECT_EQ(response.SendResult, PX_SENDER_UNSUPPORTED);
    EXPECT_EQ(response.ErrorCode, 1);
    EXPECT_EQ(response.ErrorMessage.substr(0, 27), u"Can't find MAPI functions\r\n");
    EXPECT_EQ(g_seen.Calls, 0);
}

TEST(MAPIErrorNames, FailureCodesByNameOthersByTheSystemsText)
{
    EXPECT_EQ(MAPIErrorName(static_cast<Integer>(0x80004005)), u"MAPI_E_CALL_FAILED");
    EXPECT_EQ(MAPIErrorName(static_cast<Integer>(0x80040700)), u"MAPI_E_AMBIGUOUS_RECIP");
    EXPECT_EQ(MAPIErrorName(static_cast<Integer>(0x80040115)), u"MAPI_E_NETWORK_ERROR");
    EXPECT_EQ(MAPIErrorName(2), SysErrorMessage(2));
    EXPECT_EQ(MAPIErrorName(static_cast<Integer>(0x80049999)), SysErrorMessage(0x80049999));
}

} // namespace
