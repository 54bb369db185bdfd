// The options object: defaults, loading and saving its stream and file
// forms, keeping texts and versions in step with the store, copying and the
// output file names.
#include "pallixlog/EClasses.h"

#include "pallixlog/EClassesProps.h"
#include "pallixlog/EFilters.h"
#include "pallixlog/ENameValue.h"
#include "pallixlog/ETexts.h"
#include "rtl/CodePages.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <unistd.h>

namespace {

std::string Utf16(const String& text)
{
    std::string bytes;
    for (Char c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

void Fill(TMemoryStream& stream, const std::string& bytes)
{
    stream.Clear();
    if (!bytes.empty()) stream.Write(bytes.data(), static_cast<Integer>(bytes.size()));
    stream.SetPosition(0);
}

std::string ClassesOptionsBytes(TMemoryStream& stream)
{
    return std::string(static_cast<const char*>(stream.GetMemory()), static_cast<std::size_t>(stream.GetSize()));
}

class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FillDefaultTexts();
        char tmpl[] = "/tmp/kvxoptsXXXXXX";
        FDir = ::mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(FDir); }
    // Loads UTF-16LE text without a byte-order mark.
    void Load(TPallixModuleOptions& options, const String& text, Word version = 0)
    {
        TMemoryStream stream;
        Fill(stream, Utf16(text));
        options.LoadFromStream(stream, version);
    }
    // After a failed load: defaults, waiting to be written back.
    static void ExpectDefaults(TPallixModuleOptions& options)
    {
        EXPECT_TRUE(options.GetNeedUpdate());
        EXPECT_EQ(options.GetVersion(), 7007);
        EXPECT_FALSE(options.GetActivatePallixLog());
        TNameValueStorage* store = options.GetStorage();
        EXPECT_EQ(store->GetValue(u"PallixLog Version"), u"7007");
        EXPECT_EQ(store->GetValue(u"CompatibilityMode"), u"0");
        EXPECT_LT(store->IndexOfName(u"Activate"), 0);
        EXPECT_EQ(store->GetValue(u"mtDialog_Caption"), GetDefaultText(mtDialog_Caption));
    }
    String File(const char* name) const { return UTF8ToString(FDir + "/" + name); }
    void WriteFile(const char* name, const std::string& bytes) const
    {
        std::ofstream(FDir + "/" + name, std::ios::binary) << bytes;
    }

    std::string FDir;
};

TEST_F(OptionsTest, NewObjectHoldsOnlyVersionAndCompatibility)
{
    TPallixModuleOptions options;
    TNameValueStorage* store = options.GetStorage();
    ASSERT_EQ(store->GetCount(), 2);
    EXPECT_EQ(store->GetValue(u"PallixLog Version"), u"7007");
    EXPECT_EQ(store->GetValue(u"CompatibilityMode"), u"0");
    EXPECT_TRUE(options.GetActive());
    EXPECT_EQ(options.GetVersion(), 7007);
    EXPECT_EQ(options.GetCustomizedTexts(mtDialog_Caption), GetDefaultText(mtDialog_Caption));
    EXPECT_EQ(options.GetModuleHandle(), 0u);
}

TEST_F(OptionsTest, SectionAndEndMarkerLines)
{
    struct Case {
        const char16_t* Text;
        const char16_t* Activate;
        const char16_t* Other;
    } cases[] = {
        {u"Activate=1\r\nOther=\"a\"", u"1", u"a"},
        // Only the lines after the first section line are used.
        {u"Activate=1\r\n[Exception Log]\r\nOther=\"b\"\r\n[Exception Log]", u"", u"b"},
        {u"Other=\"c\"\nPallixLog Last Line -->\nActivate=1", u"", u"c"},
        {u"Activate=0\r[Exception Log]\rActivate=1\rActivate=0", u"1", u""},
    };
    for (const Case& c : cases) {
        TPallixModuleOptions options;
        Load(options, c.Text);
        EXPECT_EQ(options.GetStorage()->GetValue(u"Activate"), c.Activate) << StringToUTF8(c.Text);
        EXPECT_EQ(options.GetOption(u"Other", String()), c.Other) << StringToUTF8(c.Text);
        EXPECT_EQ(options.GetStorage()->GetValue(u"PallixLog Version"), u"7007");
    }
}

TEST_F(OptionsTest, EncodingOfStreamsAndFiles)
{
    std::string ansi = "Activate=1\r\nEmail Address=\"caf\xE9@example.com\"\r\n";
    TPallixModuleOptions options;
    TMemoryStream stream;
    // Handed in directly, bytes without a mark are UTF-16LE: nothing matches.
    Fill(stream, ansi);
    options.LoadFromStream(stream, 0);
    EXPECT_FALSE(options.GetActivatePallixLog());
    // The same bytes in a file are ANSI.
    WriteFile("ansi.ini", ansi);
    options.LoadFromFile(File("ansi.ini"));
    EXPECT_TRUE(options.GetActivatePallixLog());
    EXPECT_EQ(options.GetEMailAddresses(), AnsiToString("caf\xE9@example.com"));
    // A mark chooses the encoding, in a stream and in a file.
    for (std::string bom : {std::string("\xEF\xBB\xBF"), std::string("\xFF\xFE"), std::string("\xFE\xFF")}) {
        String text = u"Activate=1\r\nSMTP Host=\"h\u00E9\"";
        std::string body = bom == "\xEF\xBB\xBF" ? StringToUTF8(text) : Utf16(text);
        if (bom == "\xFE\xFF")
            for (std::size_t i = 0; i + 1 < body.size(); i += 2) std::swap(body[i], body[i + 1]);
        TPallixModuleOptions fromStream, fromFile;
        Fill(stream, bom + body);
        fromStream.LoadFromStream(stream, 0);
        WriteFile("bom.ini", bom + body);
        fromFile.LoadFromFile(File("bom.ini"));
        for (TPallixModuleOptions* o : {&fromStream, &fromFile}) {
            EXPECT_TRUE(o->GetActivatePallixLog());
            EXPECT_EQ(o->GetSMTPHost(), u"h\u00E9");
        }
    }
}

TEST_F(OptionsTest, VersionsOfTheText)
{
    TPallixModuleOptions options(u"C:\\Apps\\kvx.exe");
    // 300 names no version the logger knows: refused, and the defaults stand.
    try {
        Load(options, u"PallixLog Version=300\r\nActivate=1");
        FAIL() << "no error";
    } catch (const EInvalidVersion& e) {
        EXPECT_EQ(e.GetMessage(), u"Options format is invalid - no version token found");
    }
    ExpectDefaults(options);

    Load(options, u"PallixLog Version=601");
    EXPECT_EQ(options.GetVersion(), 6001);
    EXPECT_TRUE(options.GetCompatibilityMode()); // written as the text had none

    Load(options, u"Activate=1");
    EXPECT_EQ(options.GetVersion(), 7007);
    EXPECT_EQ(options.GetStorage()->GetValue(u"CompatibilityMode"), u"0");
    EXPECT_EQ(options.GetStorage()->GetValue(u"PallixLog Version"), u"7007");

    // A version handed in applies when the text names none.
    Load(options, u"Activate=1", 7005);
    EXPECT_EQ(options.GetVersion(), 7005);
}

TEST_F(OptionsTest, DamagedStreamsLeaveDefaults)
{
    TPallixModuleOptions options(u"C:\\Apps\\kvx.exe");
    auto expectDamaged = [&](const std::function<void()>& load, const String& cause) {
        try {
            load();
            ADD_FAILURE() << "no error";
        } catch (const EInvalidVersion&) {
            ADD_FAILURE() << "not a damaged stream";
        } catch (const ELoadOptionsError& e) {
            EXPECT_EQ(e.GetMessage(),
                      u"PallixLog options for module \"kvx.exe\" are damaged or have unsupported format:\r\n" + cause);
        }
        ExpectDefaults(options);
    };
    // A version that does not fit 16 bits is damage, not a range error.
    expectDamaged([&] { Load(options, u"PallixLog Version=70000\r\nActivate=1"); },
                  u"Options version 70000 is out of range");
    // Old binary options need their reader.
    expectDamaged([&] { Load(options, u"Activate=1", 6500); },
                  u"Options of version 6500 are stored in the old binary form");
    // A read past the end of a file.
    WriteFile("jdbg.bin", std::string("JDBG\x5B\x1B\xFF\x00\x00\x00", 10) + std::string(9, '\0'));
    expectDamaged([&] { options.LoadFromFile(File("jdbg.bin")); }, u"Stream read error");

    // Outside loading, a bad stored version reads as the set without one.
    options.GetStorage()->SetValue(u"PallixLog Version", u"70000");
    EXPECT_EQ(options.GetVersion(), 400);
}

TEST_F(OptionsTest, OldBinaryFormGoesToItsReader)
{
    static Word seen;
    SetOldOptionsReader([](TPallixModuleOptions& o, TStream&, Word version) {
        seen = version;
        o.SetOptionBool(u"Activate", true);
    });
    TPallixModuleOptions options;
    Load(options, u"", 6500);
    SetOldOptionsReader(nullptr);
    EXPECT_EQ(seen, 6500);
    EXPECT_TRUE(options.GetActivatePallixLog());
    EXPECT_TRUE(options.GetCompatibilityMode());
}

TEST_F(OptionsTest, DebugDataHeaderPointsAtTheOptions)
{
    std::string text = "\xEF\xBB\xBF" "Activate=1\r\nPallixLog Version=7006";
    std::string header("JDBG", 4);
    header += std::string("\x5F\x1B", 2);              // version 7007
    header += std::string("\x20\x00\x00\x00", 4);      // options at byte 32
    header.resize(32, '\0');
    WriteFile("data.jdbg", header + text);
    TPallixModuleOptions options;
    options.LoadFromFile(File("data.jdbg"));
    EXPECT_TRUE(options.GetActivatePallixLog());
    EXPECT_EQ(options.GetVersion(), 7006);
}

TEST_F(OptionsTest, SavedForms)
{
    TPallixModuleOptions options;
    options.SetActivatePallixLog(true);
    options.SetSMTPHost(u"mail \"host\"");
    options.SetCustomField(u"_BugID", u"12345678");
    TMemoryStream stream;
    options.SaveToStream(stream, false, true);
    std::string utf8 = ClassesOptionsBytes(stream);
    EXPECT_EQ(utf8, "\xEF\xBB\xBF" "Activate=1\r\nCompatibilityMode=0\r\nPallixLog Version=7007\r\n"
                    "SMTP Host=\"mail \\qhost\\q\"");

    stream.Clear();
    options.SaveToStream(stream, true, false);
    EXPECT_EQ(ClassesOptionsBytes(stream), "Activate=1\r\nCompatibilityMode=0\r\nPallixLog Version=7007\r\n"
                             "SMTP Host=\"mail \\qhost\\q\"\r\n");

    stream.Clear();
    options.SaveToStream(stream, false, false);
    EXPECT_EQ(ClassesOptionsBytes(stream), Utf16(UTF8ToString(utf8.substr(3))));

    // Each form reads back (the "_" field does not).
    for (bool ansi : {false, true}) {
        options.SaveToFile(File("opts.ini"), ansi);
        TPallixModuleOptions back;
        back.LoadFromFile(File("opts.ini"));
        EXPECT_EQ(back.GetSMTPHost(), u"mail \"host\"");
        EXPECT_TRUE(back.GetActivatePallixLog());
        EXPECT_EQ(back.GetCustomField(u"_BugID"), u"");
    }
    std::ifstream in(FDir + "/opts.ini", std::ios::binary);
    std::string head(17, '\0');
    in.read(head.data(), 17);
    EXPECT_EQ(head, "[Exception Log]\r\n");
}

// A damaged file may hold a key whose name begins with a blank or a control
// character; it sorts first, and a save that trimmed the text's start turned
// it into another key (here the version's, which then read as none).
TEST_F(OptionsTest, AKeyBeginningWithABlankOrAControlSavesAsItself)
{
    for (const char* odd : {"\x01\tPallixLog Version", " PallixLog Version", "\x1F Zed"}) {
        SCOPED_TRACE(odd);
        WriteFile("odd.ini", std::string(odd) + "=on=601\r\nSMTP Host=\"h\"\r\n");
        TPallixModuleOptions options;
        options.LoadFromFile(File("odd.ini"));
        const String name = UTF8ToString(odd);
        const String value = options.GetStorage()->GetValue(name);
        ASSERT_FALSE(value.empty());
        for (bool bom : {true, false}) {
            TMemoryStream stream;
            options.SaveToStream(stream, false, bom);
            stream.SetPosition(0);
            TPallixModuleOptions back;
            ASSERT_NO_THROW(back.LoadFromStream(stream, 0));
            EXPECT_EQ(back.GetVersion(), 7007);
            EXPECT_EQ(back.GetStorage()->GetValue(name), value);
            EXPECT_EQ(back.GetSMTPHost(), u"h");
        }
    }
}

TEST_F(OptionsTest, TextsFollowTheStoreAndTheObject)
{
    TPallixModuleOptions options;
    options.SetCustomizedTexts(mtDialog_Caption, u"Oops.");
    EXPECT_TRUE(options.GetNeedUpdate());
    EXPECT_EQ(options.GetStorage()->GetValue(u"mtDialog_Caption"), u"Oops.");
    EXPECT_FALSE(options.GetNeedUpdate());

    // A key written by the typed layer reaches the text when a batch ends.
    TNameValueStorage* store = options.GetStorage();
    store->BeginUpdate();
    options.SetOption(u"mtSend_SuccessMsg", u"Sent.");
    EXPECT_EQ(options.GetCustomizedTexts(mtSend_SuccessMsg), GetDefaultText(mtSend_SuccessMsg));
    store->EndUpdate();
    EXPECT_EQ(options.GetCustomizedTexts(mtSend_SuccessMsg), u"Sent.");
    EXPECT_EQ(options.GetCustomizedTexts(mtDialog_Caption), u"Oops.");

    // Before version 500 the send dialog's texts had "mtSMTP" names.
    Load(options, u"PallixLog Version=450\r\nmtSMTPDialog_Caption=\"Old.\"\r\nmtSendDialog_Caption=\"New.\"");
    EXPECT_EQ(options.GetCustomizedTexts(mtSendDialog_Caption), u"Old.");
    Load(options, u"mtSMTPDialog_Caption=\"Old.\"\r\nmtSendDialog_Caption=\"New.\"");
    EXPECT_EQ(options.GetCustomizedTexts(mtSendDialog_Caption), u"New.");

    // The list form of a text.
    Load(options, u"Count mtDialog_ErrorMsgCaption=2\r\nmtDialog_ErrorMsgCaption0=\"Line 1\"\r\n"
                  u"mtDialog_ErrorMsgCaption1=\"Line 2\"");
    EXPECT_EQ(options.GetCustomizedTexts(mtDialog_ErrorMsgCaption), u"Line 1\r\nLine 2");

    // Every text index is valid, and only those.
    EXPECT_NO_THROW(options.GetCustomizedTexts(MessageTypeCount - 1));
    EXPECT_THROW(options.GetCustomizedTexts(MessageTypeCount), EListError);
    EXPECT_THROW(options.SetCustomizedTexts(-1, u"x"), EListError);

    // The translation hook sees every text handed out.
    SetTranslateTextHook([](const String& t) { return u"[" + t + u"]"; });
    String translated = options.GetCustomizedTexts(mtDialog_ErrorMsgCaption);
    SetTranslateTextHook(nullptr);
    EXPECT_EQ(translated, u"[Line 1\r\nLine 2]");
}

TEST_F(OptionsTest, CopyingBetweenObjectsStoresAndLists)
{
    TPallixModuleOptions source(u"source.exe");
    source.SetSMTPHost(u"smtp.site");
    source.SetCustomizedTexts(mtDialog_Caption, u"Copied.");
    TPallixExceptionsFilters filters;
    filters.AddIgnoredException(u"EAbort");
    source.SetExceptionsFilters(&filters);

    TPallixModuleOptions target;
    target.Assign(&source);
    EXPECT_EQ(target.GetSMTPHost(), u"smtp.site");
    EXPECT_EQ(target.GetCustomizedTexts(mtDialog_Caption), u"Copied.");
    EXPECT_EQ(target.GetExceptionsFilters()->GetCount(), 1);
    EXPECT_EQ(target.GetModuleName(), u"source.exe"); // taken only when it had none
    TPallixModuleOptions named(u"named.exe");
    source.AssignTo(&named);
    EXPECT_EQ(named.GetModuleName(), u"named.exe");
    EXPECT_EQ(named.GetSMTPHost(), u"smtp.site");

    TStringList lines;
    source.AssignTo(lines);
    EXPECT_GE(lines.IndexOf(u"SMTP Host=\"smtp.site\""), 0);
    TPallixModuleOptions fromLines;
    fromLines.Assign(&lines);
    EXPECT_EQ(fromLines.GetSMTPHost(), u"smtp.site");

    TNameValueStorage store;
    store.SetValue(u"SMTP Host", u"from store");
    fromLines.Assign(&store);
    EXPECT_EQ(fromLines.GetSMTPHost(), u"from store");
    EXPECT_EQ(fromLines.GetExceptionsFilters()->GetCount(), 0);

    fromLines.Assign(static_cast<const TPersistent*>(nullptr));
    EXPECT_EQ(fromLines.GetStorage()->GetCount(), 2);
}

TEST_F(OptionsTest, DamagedCountsGoNoFurtherThanTheStore)
{
    // Each count claims far more entries than the store holds; loading and
    // copying follow it only as far as the store's lines.
    struct Case {
        const char* Name;
        String Text;
    };
    const Case cases[] = {
        {"newest layout", u"FiltersCount=100000\r\nFilters_0_Type=EAbort\r\n"
                          u"Count mtDialog_Caption=100000\r\nmtDialog_Caption0=\"First\"\r\n"
                          u"HTMLLayout Count=100000\r\nHTMLLine0=\"<p>\"\r\n"},
        {"beyond 32 bits", u"FiltersCount=4294967297\r\nFilters_0_Type=EAbort\r\n"},
        {"older layout", u"Count=100000\r\nT0=EAbort\r\nNM0=100000\r\nM0000=msg\r\n"},
    };
    auto lineCount = [](const String& text) { return static_cast<Integer>(std::count(text.begin(), text.end(), u'\n')) + 1; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TPallixModuleOptions loaded;
        Load(loaded, c.Text);
        TPallixModuleOptions copy;
        copy.Assign(&loaded);
        for (TPallixModuleOptions* o : {&loaded, &copy}) {
            const Integer lines = o->GetStorage()->GetCount();
            TPallixExceptionsFilters* filters = o->GetExceptionsFilters();
            ASSERT_GE(filters->GetCount(), 1);
            EXPECT_LE(filters->GetCount(), lines);
            EXPECT_EQ(filters->GetItem(0).ExceptionClassName, u"EAbort");
            EXPECT_LE(lineCount(filters->GetItem(0).ExceptionMessage), lines);
            EXPECT_LE(lineCount(o->GetCustomizedTexts(mtDialog_Caption)), lines);
            EXPECT_LE(lineCount(o->GetHTMLLayout()), std::max(lines, lineCount(PallixHTMLLayout7)));
        }
        if (c.Name == std::string("newest layout")) {
            EXPECT_EQ(loaded.GetCustomizedTexts(mtDialog_Caption).substr(0, 7), u"First\r\n");
            EXPECT_EQ(loaded.GetHTMLLayout().substr(0, 5), u"<p>\r\n");
        }
    }
}

TEST_F(OptionsTest, LoadOnceAndDeleteNotification)
{
    TMemoryStream stream;
    Fill(stream, Utf16(u"Activate=1"));
    int notified = 0;
    {
        TPallixModuleOptions options;
        options._DeleteNotify = [&notified](TPallixModuleOptions*) { ++notified; };
        options.LoadFromStreamOnce(stream, 0);
        EXPECT_TRUE(options.GetLoaded());
        Fill(stream, Utf16(u"Activate=0"));
        options.LoadFromStreamOnce(stream, 0);
        EXPECT_TRUE(options.GetActivatePallixLog());
    }
    EXPECT_EQ(notified, 1);
}

TEST_F(OptionsTest, LogFileNameWithSuffixes)
{
    TPallixModuleOptions options;
    options.SetOutputPath(u"D:\\Logs");
    options.SetSaveLogFile(false);
    EXPECT_EQ(options.OutputLogFile(u"app.exe"), u"D:\\Logs\\app.px");
    options.SetloAddBugIDInLogFileName(true);
    options.SetloAddComputerNameInLogFileName(true);
    options.SetloAddDateInLogFileName(true);
    options.SetOverrideComputerName(u"pc*1?:x|y");
    std::string name = StringToUTF8(options.OutputLogFile(u"app.exe"));
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(D:\\Logs\\app_%BUGID%_pc_1__x_y_[0-9]{14}\.px)"))) << name;
    // The computer's own name by default.
    options.GetStorage()->Delete(options.GetStorage()->IndexOfName(u"_OverrideComputerName"));
    options.SetloAddDateInLogFileName(false);
    EXPECT_EQ(options.OutputLogFile(u"app.exe"), u"D:\\Logs\\app_%BUGID%_" + GetComputerName() + u".px");
    // A log file name as output path is the answer itself.
    options.SetOutputPath(u"D:\\Logs\\fixed.PX");
    EXPECT_EQ(options.OutputFile(u"app.px"), u"D:\\Logs\\fixed.PX");
}

TEST_F(OptionsTest, OutputFileFolders)
{
    // Unset HOME-based folders are not needed: a relative output path is
    // taken from the main module's folder.
    TPallixModuleOptions options;
    options.SetSaveLogFile(false);
    options.SetOutputPath(u"logs");
    String exeFolder = ExtractFilePath(GetModuleFileName());
    EXPECT_EQ(options.OutputFile(u"x\\r.px"), IncludeTrailingPathDelimiter(exeFolder) + u"logs\\r.px");
    // In compatibility mode an empty path gives the file name beside the module.
    options.SetOutputPath(u"");
    options.SetCompatibilityMode(true);
    EXPECT_EQ(options.OutputFile(u"x\\r.px"), IncludeTrailingPathDelimiter(exeFolder) + u"r.px");
    // With saving on, the folder is made and must be writable.
    options.SetCompatibilityMode(false);
    options.SetSaveLogFile(true);
    options.SetOutputPath(UTF8ToString(FDir) + u"/made/deeper");
    EXPECT_EQ(options.OutputFile(u"r.px"), UTF8ToString(FDir) + u"/made/deeper\\r.px");
    EXPECT_TRUE(DirectoryExists(UTF8ToString(FDir) + u"/made/deeper"));
}

} // namespace
