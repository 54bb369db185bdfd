// The option keys: the property table, plain defaults, the renamed keys,
// the options with rules, the compatibility fallbacks and the sender
// classes.
#include "pallixlog/EClassesProps.h"

#include "pallixlog/EClasses.h"
#include "pallixlog/ENameValue.h"
#include "pallixlog/ETexts.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

class OptionKeysTest : public ::testing::Test {
protected:
    void SetUp() override { FillDefaultTexts(); }
    // The store's value of a key, "<none>" when absent.
    String Stored(const String& key)
    {
        TNameValueStorage* store = FOptions.GetStorage();
        Integer i = store->IndexOfName(key);
        return i < 0 ? String(u"<none>") : store->GetValueFromIndex(i);
    }
    TPallixModuleOptions FOptions;
};

TEST_F(OptionKeysTest, RenamedKeys)
{
    const std::map<String, String> renamed = {
        {u"ActivateFilters", u"Activate Handle"},
        {u"SendFogBugzURL", u"sndFogBugzHost"},
        {u"ActivatePallixLog", u"Activate"},
        {u"SendFTPPassiveMode", u"sndFTPPassive"},
        {u"AppendLogs", u"Append to Log"},
        {u"SendFTPProxyHost", u"sndFTPProcy"},
        {u"AttachBothXMLAndPXReports", u"PXX+PX"},
        {u"SendFTPProxyPassword", u"sndFTPProxyPass"},
        {u"CustomHelo", u"Custom HELO command"},
        {u"SendHTTPAuthPassword", u"sndHTTPAuthPass"},
        {u"DbgHelpDLL", u"DebugDLL"},
        {u"SendHTTPProxyHost", u"sndHTTPProxy"},
        {u"DbgHelpPath", u"DebugPath"},
        {u"SendHTTPProxyPassword", u"sndHTTPProxyPass"},
        {u"edoMandatoryEMail", u"Mandatory e-mail"},
        {u"SendHTTPTLS", u"sndHTTPSSL"},
        {u"edoShowEMailControl", u"ShowEMailControl"},
        {u"SendJIRAProxyHost", u"sndJIRAProxyURL"},
        {u"EMailAddresses", u"Email Address"},
        {u"SendJIRAProxyPassword", u"sndJIRAProxyPass"},
        {u"EMailMessage", u"EMail Message"},
        {u"SendJIRAURL", u"sndJIRAHost"},
        {u"EMailSubject", u"Email Object"},
        {u"SendJIRAVersion", u"sndJIRAUseVersion"},
        {u"ErrorsNumberToSave", u"Errors Number"},
        {u"SendMantisBasicAuthPassword", u"sndMantisBasicAuthPass"},
        {u"ErrorsNumberToShowTerminateBtn", u"Errors Terminate"},
        {u"SendMantisProxyHost", u"sndMantisProxy"},
        {u"EventLogCategory", u"EventLog_Category"},
        {u"SendMantisProxyPassword", u"sndMantisProxyPassw"},
        {u"EventLogComputer", u"EventLog_Computer"},
        {u"SendShellTarget", u"sndShellRecepient"},
        {u"EventLogEventID", u"EventLog_EventID"},
        {u"ShowDialogsOnTaskbar", u"Dialogs on taskbar"},
        {u"EventLogName", u"EventLog_Name"},
        {u"SMTPFrom", u"SMTP From"},
        {u"ExceptionDialogType", u"Dialog Class"},
        {u"SMTPHost", u"SMTP Host"},
        {u"ForegroundTab", u"Foreground Tab"},
        {u"SMTPPassword", u"SMTP Password"},
        {u"FreezeActivate", u"Freeze Activate"},
        {u"SMTPPort", u"SMTP Port"},
        {u"FreezeTimeout", u"Freeze Timeout"},
        {u"SMTPServerPort", u"SMTP Server Port"},
        {u"loMinLeakSize", u"MinLeakSizeName"},
        {u"SMTPUserID", u"SMTP UserID"},
        {u"loSaveModulesSection", u"loModulesSecton"},
        {u"sndPackHTML", u"Pack HTML"},
        {u"loSaveProcessesSection", u"loProcessesSection"},
        {u"sndPackMiniDump", u"Pack dump"},
        {u"loZeroFreedMemory", u"loEmptyFreedMemory"},
        {u"sndPackReport", u"Pack report"},
        {u"NestedExceptionStack", u"NestedExceptionsStack"},
        {u"sndPackScreenshot", u"Pack screenshot"},
        {u"OutputPath", u"Output Path"},
        {u"sndPackXML", u"Pack XML"},
        {u"PresaveReport", u"Presave report"},
        {u"sndShowSuccessBugClosedOnlyMsg", u"sndShowSuccessBugClosedOnly"},
        {u"ProxyUserID", u"ProxyUser"},
        {u"SupportURL", u"SupportULR"},
        {u"SaveLogFile", u"Save Log File"},
        {u"TerminateBtnChecked", u"TerminateBtn Checked"},
        {u"SenderClasses", u"Sender Classes"},
        {u"TerminateBtnOperation", u"TerminateBtn Operation"},
        {u"SendFogBugzProxyHost", u"sndFogBugzProxyURL"},
        {u"TrakerUserID", u"TrakerUser"},
        {u"SendFogBugzProxyPassword", u"sndFogBugzProxyPass"},
        {u"WebSSL", u"SSL"}
    };
    ASSERT_EQ(renamed.size(), 68u);
    for (const auto& [name, key] : renamed) {
        const TPallixOptionProperty* p = FindOptionProperty(name);
        ASSERT_NE(p, nullptr) << StringToUTF8(name);
        EXPECT_EQ(String(p->Key), key) << StringToUTF8(name);
    }
    // Every other key is the name, with "snd" for a "Send" prefix.
    std::size_t count = 0;
    const TPallixOptionProperty* all = GetOptionProperties(count);
    std::set<String> names;
    for (std::size_t i = 0; i < count; ++i) {
        const TPallixOptionProperty& p = all[i];
        EXPECT_TRUE(names.insert(p.Name).second) << StringToUTF8(p.Name);
        String name = p.Name, key = p.Key;
        if (renamed.count(name) || key.empty() || key.rfind(u"_Override", 0) == 0) continue;
        String expected = name.rfind(u"Send", 0) == 0 && name != u"SenderClasses" ? u"snd" + name.substr(4) : name;
        EXPECT_EQ(key, expected);
    }
    EXPECT_EQ(String(FindOptionProperty(u"SendHTTPURL")->Key), u"sndHTTPURL");
    EXPECT_EQ(FindOptionProperty(u"NoSuchOption"), nullptr);
}

TEST_F(OptionKeysTest, PlainDefaults)
{
    std::size_t count = 0;
    const TPallixOptionProperty* all = GetOptionProperties(count);
    int boolTrue = 0, boolFalse = 0, emptyString = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const TPallixOptionProperty& p = all[i];
        if (p.Rule != oprPlain) continue;
        String type = p.TypeName, def = p.Default;
        boolTrue += type == u"bool" && def == u"1";
        boolFalse += type == u"bool" && def == u"0";
        emptyString += type == u"str" && def.empty();
    }
    EXPECT_EQ(boolTrue, 63);
    EXPECT_EQ(boolFalse, 112);
    EXPECT_EQ(emptyString, 33);
    // The accessors answer the same defaults from an empty store.
    EXPECT_TRUE(FOptions.GetActivateFilters());
    EXPECT_FALSE(FOptions.GetActivatePallixLog());
    EXPECT_EQ(FOptions.GetSupportURL(), u"");
    EXPECT_EQ(FOptions.GetProxyPort(), 8080);
    EXPECT_EQ(FOptions.GetSMTPUserID(), u"your-account");
    EXPECT_EQ(FOptions.GetExceptionDialogType(), u"TMSClassicDialog");
    EXPECT_EQ(FOptions.GetTerminateBtnOperation(), tbRestart);
    EXPECT_EQ(FOptions.GetsndTimeout(), 60000u);
    EXPECT_EQ(FOptions.GetcsoDisabledRenderMethods(), 0x80000000u);
    EXPECT_EQ(FOptions.GetEMailSubject(), u"%_ThisModuleName%: %_ExceptType% (Bug %_BugID%; v%_ThisModuleVer%)");
    // Unsigned values keep their bits through the signed text.
    FOptions.SetcsoDisabledRenderMethods(0x80000001u);
    EXPECT_EQ(Stored(u"csoDisabledRenderMethods"), u"-2147483647");
    EXPECT_EQ(FOptions.GetcsoDisabledRenderMethods(), 0x80000001u);
    // Unparsable text and unknown enumeration values.
    FOptions.SetOption(u"Foreground Tab", u"x");
    EXPECT_EQ(FOptions.GetForegroundTab(), ftCallStack);
    FOptions.SetOption(u"Foreground Tab", u"42");
    EXPECT_EQ(static_cast<int>(FOptions.GetForegroundTab()), 42);
    FOptions.SetOption(u"Activate", u"7");
    EXPECT_TRUE(FOptions.GetActivatePallixLog());
    FOptions.SetOption(u"SupportULR", u"");
    EXPECT_EQ(FOptions.GetSupportURL(), u"");
}

TEST_F(OptionKeysTest, PortRules)
{
    EXPECT_EQ(FOptions.GetWebPort(), 80);
    FOptions.SetOption(u"SSL", u"1");
    EXPECT_EQ(FOptions.GetWebPort(), 443);
    FOptions.SetOption(u"WebPort", u"8443");
    EXPECT_EQ(FOptions.GetWebPort(), 8443);

    TPallixModuleOptions ftp;
    EXPECT_EQ(ftp.GetSendFTPPort(), 21);
    ftp.SetCompatibilityMode(true);
    ftp.SetWebPort(8080);
    EXPECT_EQ(ftp.GetSendFTPPort(), 8080);
    ftp.SetWebPort(80);
    EXPECT_EQ(ftp.GetSendFTPPort(), 21);
    ftp.SetCompatibilityMode(false);
    ftp.SetWebPort(8080);
    EXPECT_EQ(ftp.GetSendFTPPort(), 21);

    EXPECT_EQ(FOptions.GetSMTPServerPort(), 25);
    FOptions.SetSMTPPort(2525);
    EXPECT_EQ(FOptions.GetSMTPServerPort(), 2525);
    EXPECT_EQ(FOptions.GetSendSMTPServerPort(), 25);
}

TEST_F(OptionKeysTest, RulesOfSingleOptions)
{
    FOptions.SetSendSMTPClientSSL(true);
    FOptions.SetSendSMTPClientTLS(true);
    EXPECT_EQ(Stored(u"sndSMTPClientSSL"), u"0");
    EXPECT_EQ(Stored(u"sndSMTPClientTLS"), u"1");
    FOptions.SetOption(u"sndSMTPServerSSL", u"1");
    FOptions.SetOption(u"sndSMTPServerTLS", u"1");
    EXPECT_FALSE(FOptions.GetSendSMTPServerSSL());
    FOptions.SetSendHTTPTLS(true);
    EXPECT_EQ(Stored(u"sndHTTPSSL"), u"1");
    EXPECT_TRUE(FOptions.GetSendHTTPSSL());

    for (auto [stored, expected] : {std::pair{u"0", sekFirst}, {u"1", sekFirst}, {u"2", sekFirst}, {u"3", sekLast},
                                    {u"9", sekFirst}}) {
        FOptions.SetOption(u"NestedExceptionsStack", stored);
        EXPECT_EQ(FOptions.GetNestedExceptionStack(), expected) << StringToUTF8(stored);
    }

    String before = FOptions.GetStorage()->GetText();
    FOptions.SetsoExcType(false);
    EXPECT_EQ(FOptions.GetStorage()->GetText(), before);
    EXPECT_TRUE(FOptions.GetsoExcType());

    FOptions.SetErrorsNumberToSave(0);
    EXPECT_EQ(Stored(u"Errors Number"), u"1");
    FOptions.SetErrorsNumberToShowTerminateBtn(-3);
    EXPECT_EQ(Stored(u"Errors Terminate"), u"0");

    // A category out of 16 bits reads as the default instead of raising.
    FOptions.SetOption(u"EventLog_Category", u"70000");
    EXPECT_EQ(FOptions.GetEventLogCategory(), 0);
    FOptions.SetEventLogCategory(65535);
    EXPECT_EQ(FOptions.GetEventLogCategory(), 65535);

    FOptions.SetsndScreenshot(ssNone);
    FOptions.SetsndUseOnlyActiveWindow(true);
    EXPECT_EQ(Stored(u"sndScreenshot"), u"0");
    FOptions.SetsndSendScreenshot(true);
    EXPECT_EQ(FOptions.GetsndScreenshot(), ssApplication);
    FOptions.SetsndUseOnlyActiveWindow(true);
    EXPECT_EQ(FOptions.GetsndScreenshot(), ssActiveWindow);

    EXPECT_TRUE(FOptions.GetloHideRTLLeaks());
    FOptions.SetOption(u"loHide", u"0");
    EXPECT_FALSE(FOptions.GetloHideRTLLeaks());

    FOptions.SetedoRestartChecked(false);
    EXPECT_EQ(Stored(u"TerminateBtn Checked"), u"0");
    FOptions.SetsndShowSuccessFailureMsg(false);
    EXPECT_FALSE(FOptions.GetsndShowSuccessMsg());
    EXPECT_FALSE(FOptions.GetsndShowFailureMsg());

    FOptions.SetcsoShowPointers(true);
    TPallixDebugDetails details = FOptions.GetcsoDebugInfo();
    EXPECT_TRUE(details.Contains(ddSourceCode) && details.Contains(ddModule) && details.Contains(ddUnit));
    EXPECT_FALSE(details.Contains(ddNone));
}

TEST_F(OptionKeysTest, OutputPathAndHTMLLayout)
{
    EXPECT_EQ(FOptions.GetOutputPath(), u"%AppData%\\PallixLab\\PallixLog\\Bug Reports\\%_ThisModuleName%\\");
    FOptions.SetOutputPath(u"C:\\logs\\run.pxf");
    EXPECT_EQ(FOptions.GetOutputPath(), u"C:\\logs\\run.pxf");
    FOptions.SetOutputPath(u"C:\\logs");
    EXPECT_EQ(FOptions.GetOutputPath(), u"C:\\logs\\");

    EXPECT_EQ(FOptions.GetHTMLLayout(), PallixHTMLLayout7);
    FOptions.SetOption(u"HTMLLayout Count", u"3");
    FOptions.SetOption(u"HTMLLine0", u"\"<p>\"");
    FOptions.SetOption(u"HTMLLine2", u"\"");
    EXPECT_EQ(FOptions.GetHTMLLayout(), u"<p>\r\n\r\n\"");
    FOptions.SetOption(u"HTMLLayout Count", u"0");
    FOptions.SetCompatibilityMode(true);
    FOptions.GetStorage()->Delete(FOptions.GetStorage()->IndexOfName(u"Output Path"));
    EXPECT_EQ(FOptions.GetHTMLLayout(), PallixHTMLLayout6);
    EXPECT_EQ(FOptions.GetOutputPath(), u"");
    FOptions.SetHTMLLayout(u"<x/>");
    EXPECT_EQ(FOptions.GetHTMLLayout(), u"<x/>");
}

TEST_F(OptionKeysTest, CompatibilityFallbacks)
{
    FOptions.SetOption(u"sndHTTPURL", u"http://own/");
    FOptions.SetWebURL(u"http://general/");
    EXPECT_EQ(FOptions.GetSendHTTPURL(), u"http://own/");
    FOptions.SetCompatibilityMode(true);
    EXPECT_EQ(FOptions.GetSendHTTPURL(), u"http://general/");
    // Writing in compatibility mode writes both.
    FOptions.SetSendFTPLogin(u"ftpuser");
    EXPECT_EQ(Stored(u"sndFTPLogin"), u"ftpuser");
    EXPECT_EQ(Stored(u"WebUserID"), u"ftpuser");
    FOptions.SetSendShellTarget(u"a@b.c");
    EXPECT_EQ(Stored(u"Email Address"), u"a@b.c");
    EXPECT_EQ(Stored(u"Append to Log"), u"1");
    FOptions.SetCompatibilityMode(false);
    EXPECT_EQ(FOptions.GetSendFTPLogin(), u"ftpuser");
    TPallixModuleOptions fresh;
    EXPECT_EQ(fresh.GetSendFTPLogin(), u"your-account");
    EXPECT_EQ(fresh.GetSendMantisLogin(), u"your-account");
    EXPECT_EQ(fresh.GetSendSMTPClientPort(), 25);
}

TEST_F(OptionKeysTest, SenderClasses)
{
    FOptions.SetSenderClasses(u"TPXFTPSender;TPXHTTPSender");
    EXPECT_EQ(FOptions.GetWebSendMode(), u"TPXHTTPSender");
    FOptions.SetEMailSendMode(u"TPXMailMAPISender");
    EXPECT_EQ(FOptions.GetSenderClasses(), u"TPXMailMAPISender;TPXHTTPSender");
    FOptions.SetWebSendMode(u"");
    EXPECT_EQ(FOptions.GetSenderClasses(), u"TPXMailMAPISender");

    FOptions.SetSenderClasses(u" TPXMailSMTPSender ;; ");
    EXPECT_EQ(FOptions.GetEMailSendMode(), u"TPXMailSMTPClientSender");
    FOptions.SetCustomFieldBool(u"_SMTPServerMode", true);
    EXPECT_EQ(FOptions.GetEMailSendMode(), u"TPXMailSMTPServerSender");
    FOptions.SetSenderClasses(u"TPXMailSMTPSender;TPXMailSimpleMAPISender");
    EXPECT_EQ(FOptions.GetEMailSendMode(), u"TPXMailSimpleMAPISender");

    FOptions.SetSenderClasses(u"");
    FOptions.AddSenderClass(u"B");
    FOptions.AddSenderClass(u"A", 0);
    FOptions.AddSenderClass(u"C");
    EXPECT_EQ(FOptions.GetSenderClasses(), u"A;B;C");
    FOptions.RemoveSenderClass(u"b");
    EXPECT_EQ(FOptions.GetSenderClasses(), u"A;C");
    FOptions.RemoveSenderClass(u"Z");
    EXPECT_EQ(FOptions.GetSenderClasses(), u"A;C");
}

TEST_F(OptionKeysTest, LeaksOptionsBits)
{
    // Defaults: loCatchLeaks, loGroupsSonLeaks, loHideRTLLeaks,
    // loCatchLeaksExceptions, loEmptyFreedMemory; loResHideRTLLeaks,
    // loOnlyUnderIDE, loResOnlyUnderIDE, loOnlyUnderDebugger,
    // loResOnlyUnderDebugger.
    TPallixLeaksOptions leaks = FOptions.GetLeaksOptions();
    EXPECT_EQ(leaks.Bytes[0], 0x57);
    EXPECT_EQ(leaks.Bytes[1], 0x7C);
    EXPECT_EQ(leaks.Bytes[2], 0x00);
    FOptions.SetOption(u"loShareMM", u"1");
    FOptions.SetOption(u"loAllowManualActivation", u"1");
    FOptions.SetOption(u"loResRAWStackTrace", u"1");
    FOptions.SetOption(u"loCatchLeaks", u"0");
    leaks = FOptions.GetLeaksOptions();
    EXPECT_EQ(leaks.Bytes[0], 0xD6);
    EXPECT_EQ(leaks.Bytes[1], 0xFC);
    EXPECT_EQ(leaks.Bytes[2], 0x04);
    for (int i = 3; i < 16; ++i) EXPECT_EQ(leaks.Bytes[i], 0);
}

TEST_F(OptionKeysTest, IdentityOverridesDefaultToTheSystem)
{
    EXPECT_EQ(FOptions.GetOverrideUserName(), GetUserName());
    EXPECT_EQ(FOptions.GetOverrideComputerName(), GetComputerName());
    FOptions.SetOverrideUserName(u"clerk");
    EXPECT_EQ(FOptions.GetOverrideUserName(), u"clerk");
    EXPECT_EQ(Stored(u"_OverrideUserName"), u"clerk");
}

} // namespace
