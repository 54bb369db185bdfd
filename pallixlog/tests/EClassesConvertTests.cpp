// Old options conversion: the show-set text helpers, old string fields,
// the binary form of every old version (field order, the text gaps, the
// widened show sets), damaged streams, the old sets applied to current
// options, and the INI form with its purge of unknown keys.
#include "pallixlog/EClassesConvert.h"

#include "OldOptionsWriter.h"
#include "pallixlog/EClasses.h"
#include "pallixlog/EFilters.h"
#include "pallixlog/ENameValue.h"
#include "pallixlog/ETexts.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

using namespace oldopts;

namespace eclassesconvert_tests {

// The 48 old report lines by bit; the always-shown ones (empty) have no key.
const Char* const kShowKeys[48] = {
    u"soAppStartDate", u"soAppName", u"soAppVersionNumber", u"soAppParameters", u"soAppCompilationDate",
    u"soAppUpTime", u"soExcDate", u"", u"soExcModuleName", u"soExcModuleVersion", u"", u"", u"", u"soExcCount",
    u"soExcStatus", u"soExcNote", u"soUserID", u"soUserName", u"soUserEmail", u"soUserPrivileges", u"soUserCompany",
    u"soActCtlsFormClass", u"soActCtlsFormText", u"soActCtlsControlClass", u"soActCtlsControlText", u"soCmpName",
    u"soCmpTotalMemory", u"soCmpFreeMemory", u"soCmpTotalDisk", u"soCmpFreeDisk", u"soCmpSysUpTime",
    u"soCmpProcessor", u"soCmpDisplayMode", u"soCmpDisplayDPI", u"soCmpVideoCard", u"soCmpPrinter", u"soOSType",
    u"soOSBuildN", u"soOSUpdate", u"soOSLanguage", u"soOSCharset", u"soNetIP", u"soNetSubmask", u"soNetGateway",
    u"soNetDNS1", u"soNetDNS2", u"soNetDHCP", u"soCustomData",
};

TBytes BytesOf(const std::string& s) { return TBytes(s.begin(), s.end()); }

// Reads the stream of the version directly; the stream must be used up.
void ReadDirect(TPallixModuleOptions& options, const std::string& bytes, int version)
{
    TBytesStream stream(BytesOf(bytes));
    ReadOldBinaryOptions(options, stream, static_cast<Word>(version));
    EXPECT_EQ(stream.GetPosition(), stream.GetSize()) << "version " << version;
}

class OldOptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        FillDefaultTexts();
        EClassesConvertStart();
    }
    void TearDown() override { EClassesConvertStop(); }
};

} // namespace eclassesconvert_tests

using eclassesconvert_tests::BytesOf;
using eclassesconvert_tests::kShowKeys;
using eclassesconvert_tests::OldOptions;
using eclassesconvert_tests::ReadDirect;

TEST(OldShowSet, TextFormAndRangeError)
{
    TShowOptionSetV6 set{0x01, 0x00, 0x80, 0x00, 0x00, 0x80};
    String text = ShowSetToText(set);
    ASSERT_EQ(text.size(), 48u);
    EXPECT_EQ(text[0], u'1');
    EXPECT_EQ(text[23], u'1');
    EXPECT_EQ(text[47], u'1');
    EXPECT_EQ(std::count(text.begin(), text.end(), u'1'), 3);
    EXPECT_EQ(TextToShowSet(text + u"111"), set); // only the first 48 count
    EXPECT_THROW(TextToShowSet(text.substr(0, 47)), ERangeError);
}

TEST(OldStrings, MaskEncodingAndDamagedCounts)
{
    struct Case {
        std::string Stored;
        String Text;
    };
    const Case cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"\xEF\xBB\xBF" "caf\xC3\xA9", u"caf\u00E9"}, // UTF-8 after the mark
        {"caf\xE9", u"caf\u00E9"},                    // ANSI code page
    };
    for (const Case& c : cases) {
        TBytesStream stream(BytesOf(OldString(c.Stored) + "tail"));
        EXPECT_EQ(ReadOldString(stream), c.Text);
        EXPECT_EQ(stream.GetPosition(), static_cast<Int64>(4 + c.Stored.size()));
    }
    // The mask is applied: the bytes on disk are not the text.
    EXPECT_EQ(OldString("A")[4], static_cast<char>('A' ^ OldStringMask));
    // A count beyond the end (or a stream cut inside the count) is a read error.
    for (const std::string& damaged : {std::string("\x05\x00\x00\x00" "abc", 7), std::string("\xFF\xFF\xFF\xFF", 4),
                                       std::string("\x01\x00", 2)}) {
        TBytesStream stream(BytesOf(damaged));
        EXPECT_THROW(ReadOldString(stream), EReadError);
    }
}

TEST_F(OldOptions, EveryVersionReadsItsFieldsInOrder)
{
    // Text 68 and the string dropped before it: versions from 450 to 5999
    // wrote both, older ones neither, newer ones only the text.
    const int versions[] = {400, 401, 403, 419, 420, 421, 422, 449, 450, 480, 499, 500, 5999, 600, 601, 602, 6000, 6002};
    for (int v : versions) {
        TOldOptionsFields fields;
        TPallixModuleOptions options;
        ReadDirect(options, WriteOldOptions(fields, v), v);
        const int n = v >= 600 && v <= 602 ? 6000 + (v - 600) : v;
        for (int i = 0; i < OldTextsCount; ++i) {
            String expected = OldTextPresent(i, n) ? UTF8ToString(OldText(i)) : GetDefaultText(TMessageType(i));
            if (i == mtException_AntiFreeze && n >= 420 && n < 6000) expected = u"frozen";
            EXPECT_EQ(options.GetCustomizedTexts(i), expected) << "version " << v << " text " << i;
        }
        EXPECT_EQ(options.GetEMailSubject(), u"subject") << v;
        EXPECT_EQ(options.GetOutputPath(), u"C:\\Logs\\") << v;
        EXPECT_EQ(options.GetEMailMessage(), u"mail body") << v;
        EXPECT_EQ(options.GetTextsCollection(), n >= 6000 ? u"Collection" : u"Default") << v;
        EXPECT_EQ(options.GetSMTPPort(), n >= 450 ? 2525 : 25) << v;
        // The old assembler tab moved behind two new ones.
        if (n >= 401) {
            EXPECT_EQ(options.GetForegroundTab(), n < 6000 ? ftCPU : ftProcesses) << v;
        }
    }
}

TEST_F(OldOptions, Version6001HasSixByteShowSetsAndAllTexts)
{
    TOldOptionsFields fields;
    fields.Show = {0x01, 0x00, 0x00, 0x00, 0x00, 0x80};
    fields.Filters = {{false, "EAbort", "msg", 1, 4, 2, 3}, {true, "EFoo", "", 2, 1, 0, 0}};
    TPallixModuleOptions options;
    std::string bytes = WriteOldOptions(fields, 601);
    TBytesStream stream(BytesOf(bytes));
    options.LoadFromStream(stream, 601);
    EXPECT_EQ(options.GetVersion(), 6001);
    EXPECT_TRUE(options.GetCompatibilityMode());
    EXPECT_EQ(options.GetCustomizedTexts(157), u"text 157");
    EXPECT_TRUE(options.GetsoAppStartDate());
    EXPECT_FALSE(options.GetsoAppName());
    EXPECT_TRUE(options.GetsoCustomData());
    // The dialog code and set of the newest old version.
    EXPECT_EQ(options.GetExceptionDialogType(), u"TPallixLogDialog");
    EXPECT_TRUE(options.GetedoSendErrorReportChecked());
    EXPECT_FALSE(options.GetedoAttachScreenshotChecked());
    EXPECT_TRUE(options.GetedoShowCustomButton());
    EXPECT_EQ(options.GetSenderClasses(), u"TPXMailSMTPClientSender;TPXHTTPSender");
    EXPECT_TRUE(options.GetWebSSL());
    EXPECT_EQ(options.GetProxyPort(), 3128);
    EXPECT_EQ(options.GetZipPassword(), u"zip");
    EXPECT_TRUE(options.GetOptionBool(u"cfoReduceFileSize", false));
    EXPECT_TRUE(options.GetloCatchLeaks());
    EXPECT_TRUE(options.GetloEnableMMDebugMode());
    EXPECT_EQ(options.GetloMaxLeaks(), 1024);
    EXPECT_EQ(options.GetcsoDisabledRenderMethods(), 4294967294u);

    TPallixExceptionsFilters* filters = options.GetExceptionsFilters();
    ASSERT_EQ(filters->GetCount(), 2);
    TPallixExceptionFilter first = filters->GetItem(0);
    EXPECT_FALSE(first.Active);
    EXPECT_EQ(first.ExceptionClassName, u"EAbort");
    EXPECT_EQ(first.ExceptionType, fetHandled);
    EXPECT_EQ(first.DialogType, u"TPallixLogDialog");
    EXPECT_EQ(first.HandlerType, fhtPallixLog);
    EXPECT_EQ(first.ActionType, fatUnchanged);
    EXPECT_EQ(filters->GetItem(1).DialogType, u" ");
}

TEST_F(OldOptions, OlderVersionsFixTheirOwnFields)
{
    // Before 6000 filters carry no flags: active, unhandled, a message box
    // when they have a message.
    TOldOptionsFields fields;
    fields.Filters = {{false, "EOld", "shown", 0, 0, 0, 0}};
    fields.FreezeTimeout = 4;
    TPallixModuleOptions o421;
    ReadDirect(o421, WriteOldOptions(fields, 421), 421); // stored as 4000 ms
    EXPECT_EQ(o421.GetFreezeTimeout(), 4);
    TPallixExceptionFilter f = o421.GetExceptionsFilters()->GetItem(0);
    EXPECT_TRUE(f.Active);
    EXPECT_EQ(f.ExceptionType, fetUnhandled);
    EXPECT_EQ(f.DialogType, u"TMessageBoxDialog");
    // Before 450 a mode byte means SMTP when a host is known; the dialog byte is inverted.
    EXPECT_EQ(o421.GetSenderClasses(), u"TPXMailSMTPClientSender");
    EXPECT_EQ(o421.GetExceptionDialogType(), u"TMSClassicDialog");
    fields.DialogByte = 0;
    TPallixModuleOptions noDialog;
    ReadDirect(noDialog, WriteOldOptions(fields, 449), 449);
    EXPECT_EQ(noDialog.GetExceptionDialogType(), u"");

    fields.FreezeTimeout = 4000;
    TPallixModuleOptions o422;
    ReadDirect(o422, WriteOldOptions(fields, 422), 422);
    EXPECT_EQ(o422.GetFreezeTimeout(), 4000);

    // 450..499: three send flags; the freeze message becomes a text.
    TPallixModuleOptions o480;
    ReadDirect(o480, WriteOldOptions(TOldOptionsFields(), 480), 480);
    EXPECT_TRUE(o480.GetsndSendEntireLog());
    EXPECT_FALSE(o480.GetsndSendScreenshot());
    EXPECT_TRUE(o480.GetsndShowSendDialog());
    EXPECT_TRUE(o480.GetedoUsePallixLogLookAndFeel());
    EXPECT_EQ(o480.GetCustomizedTexts(mtException_AntiFreeze), u"frozen");

    // Before 6000 the last send bit is dropped and procedure names are not stored.
    TPallixModuleOptions o5999;
    ReadDirect(o5999, WriteOldOptions(TOldOptionsFields(), 5999), 5999);
    EXPECT_TRUE(o5999.GetsndAddDateInFileName());
    EXPECT_FALSE(o5999.GetsndAddComputerNameInFileName());
    EXPECT_TRUE(o5999.GetOptionBool(u"csoDoNotStoreProcNames", false));
}

TEST_F(OldOptions, Version450WidensTheShowSet)
{
    // Bits added after 450 are on; the stored ones move up around them, and
    // the top eight stored bits fall off the end.
    const std::vector<int> added = {4, 5, 9, 12, 13, 14, 15, 22, 23, 24, 25, 30, 31, 32, 33, 34, 35,
                                    41, 42, 43, 44, 45, 46, 47};
    struct Case {
        Cardinal Stored;
        std::vector<int> Moved;
    };
    const Case cases[] = {
        {0, {}},
        {1u << 0 | 1u << 4, {0, 6}},
        {1u << 23, {40}},
        {1u << 24 | 1u << 31, {}},
        {0xFFFFFFFF, {0, 1, 2, 3, 6, 7, 8, 10, 11, 16, 17, 18, 19, 20, 21, 26, 27, 28, 29, 36, 37, 38, 39, 40}},
    };
    for (const Case& c : cases) {
        TOldOptionsFields fields;
        for (int b = 0; b < 4; ++b) fields.Show[b] = static_cast<Byte>(c.Stored >> (8 * b));
        TPallixModuleOptions options;
        ReadDirect(options, WriteOldOptions(fields, 450), 450);
        for (int bit = 0; bit < 48; ++bit) {
            if (String(kShowKeys[bit]).empty()) continue;
            bool on = std::count(added.begin(), added.end(), bit) + std::count(c.Moved.begin(), c.Moved.end(), bit) > 0;
            EXPECT_EQ(options.GetOptionBool(kShowKeys[bit], !on), on) << "stored " << c.Stored << " bit " << bit;
        }
    }
}

TEST_F(OldOptions, StreamEndingEarlyLeavesDefaults)
{
    std::string bytes = WriteOldOptions(TOldOptionsFields(), 6000);
    for (std::size_t cut : {std::size_t(0), std::size_t(3), bytes.size() / 2, bytes.size() - 1}) {
        TPallixModuleOptions options;
        TBytesStream stream(BytesOf(bytes.substr(0, cut)));
        EXPECT_THROW(options.LoadFromStream(stream, 6000), ELoadOptionsError) << cut;
        EXPECT_FALSE(options.GetActivatePallixLog());
        EXPECT_EQ(options.GetEMailSubject(), TPallixModuleOptions().GetEMailSubject());
        EXPECT_EQ(options.GetExceptionsFilters()->GetCount(), 0);
        EXPECT_EQ(options.GetVersion(), PallixLogOptionsVersion);
    }
}

TEST(OldOptionSets, SendersAndDialogs)
{
    struct Case {
        Integer Mail, Web, Dialog;
        Word DialogSet;
        const Char* Senders;
        bool SSL;
        const Char* DialogClass;
    };
    const Case cases[] = {
        {0, 0, 0, 0, u"", false, u""},
        {0, 2, 1, 0, u"TPXHTTPSender", true, u"TMessageBoxDialog"},
        {2, 3, 2, 0, u"TPXMailSMTPClientSender;TPXFTPSender", false, u"TMSClassicDialog"},
        {1, 4, 3, 1u << 4, u"TPXMailSimpleMAPISender;TPXTrackerBugZillaSender", false, u"TPallixLogDetailedDialog"},
        {3, 6, 9, 0, u"TPXMailSMTPServerSender;TPXTrackerMantisSender", false, u"TMSClassicDialog"},
        {0, 5, 2, 0, u"TPXTrackerFogBugzSender", false, u"TMSClassicDialog"},
    };
    for (const Case& c : cases) {
        TPallixModuleOptions options;
        TOldOptionSets sets;
        sets.EMailMode = c.Mail;
        sets.WebMode = c.Web;
        sets.DialogType = c.Dialog;
        sets.Dialog = c.DialogSet;
        ApplyOldOptionSets(options, sets);
        EXPECT_EQ(options.GetSenderClasses(), c.Senders);
        EXPECT_EQ(options.GetOptionBool(u"SSL", !c.SSL), c.SSL);
        EXPECT_EQ(options.GetExceptionDialogType(), c.DialogClass);
        EXPECT_TRUE(options.GetsoExcSend());
    }
}

TEST(OldIniOptions, ConvertsSetsTextsAndPurgesUnknownKeys)
{
    TPallixModuleOptions options;
    TStringList lines;
    lines.SetText(u"PallixLog Version=480\r\n"
                  u"edoSendEmailChecked=1\r\n"
                  u"sndSendScreenshot=1\r\n"
                  u"sndShowSendDialog=1\r\n"
                  u"loCatchLeaks=1\r\n"
                  u"soAppName=1\r\n"
                  u"soCmpName=0\r\n"
                  u"WebSendMode=2\r\n"
                  u"Email Send Options=1\r\n"
                  u"SMTP Host=\r\n"
                  u"Count mtDialog_Caption=2\r\n"
                  u"mtDialog_Caption0=\"\"\"quoted\"\" start\"\r\n"
                  u"mtDialog_Caption1=\"say \"\"hi\"\" -- ok\"\r\n"
                  u"UnknownOldKey=5\r\n"
                  u"Filters_0_Type=EAbort\r\n"
                  u"FiltersCount=1\r\n"
                  u"Activate=1");
    options.Assign(lines);
    ConvertOldIniOptions(options);
    TNameValueStorage* store = options.GetStorage();
    // 480: one switch for all ten dialog options (the detailed one picks the dialog).
    for (const Char* edo : {u"edoSendErrorReportChecked", u"edoAttachScreenshotChecked", u"edoShowCopyToClipOption",
                            u"edoShowDetailsButton", u"edoShowInTopMostMode", u"edoUsePallixLogLookAndFeel",
                            u"edoShowSendErrorReportOption", u"edoShowAttachScreenshotOption", u"edoShowCustomButton"})
        EXPECT_TRUE(options.GetOptionBool(edo, false)) << StringToUTF8(edo);
    EXPECT_EQ(options.GetExceptionDialogType(), u"TPallixLogDetailedDialog");
    EXPECT_LT(store->IndexOfName(u"sndSendScreenshot"), 0);
    EXPECT_EQ(options.GetOption(u"sndScreenshot", u""), u"3");
    EXPECT_TRUE(options.GetsndShowSendDialog());
    EXPECT_TRUE(options.GetloCatchLeaks());
    EXPECT_TRUE(options.GetsoAppName());
    EXPECT_FALSE(options.GetsoCmpName());
    EXPECT_EQ(options.GetOption(u"SSL", u""), u"1");
    // Before 450 would have chosen SMTP by host; 480 keeps simple MAPI.
    EXPECT_EQ(options.GetSenderClasses(), u"TPXMailSimpleMAPISender;TPXHTTPSender");
    EXPECT_EQ(options.GetCustomizedTexts(mtDialog_Caption), u"\"quoted\" start\r\nsay \"hi\" -- ok");
    EXPECT_LT(store->IndexOfName(u"UnknownOldKey"), 0);
    EXPECT_LT(store->IndexOfName(u"Count mtDialog_Caption"), 0);
    EXPECT_LT(store->IndexOfName(u"mtDialog_Caption0"), 0);
    EXPECT_LT(store->IndexOfName(u"edoSendEmailChecked"), 0);
    EXPECT_TRUE(options.GetActivatePallixLog());
    ASSERT_EQ(options.GetExceptionsFilters()->GetCount(), 1);
    EXPECT_EQ(options.GetExceptionsFilters()->GetItem(0).ExceptionClassName, u"EAbort");
    EXPECT_EQ(options.GetOptionInt(u"PallixLog Version", 0), 480);

    // A screenshot switched off stays off; version 601 is 6001.
    TPallixModuleOptions off;
    lines.SetText(u"PallixLog Version=601\r\nsndSendScreenshot=0\r\nedoShowInDetailedMode=0");
    off.Assign(lines);
    ConvertOldIniOptions(off);
    EXPECT_EQ(off.GetOption(u"sndScreenshot", u""), u"0");
    EXPECT_EQ(off.GetOptionInt(u"PallixLog Version", 0), 6001);
    EXPECT_EQ(off.GetExceptionDialogType(), u"TMSClassicDialog");
}
