// Options files and texts files: which keys a saved section holds (defaults
// left out, custom fields, texts), loading missing files and old sections,
// a section embedded in a host file, the file as other INI readers see it,
// and texts files in both formats.
#include "pallixlog/EClassesFiles.h"

#include "pallixlog/ECompatibility.h"
#include "pallixlog/EClassesConvert.h"
#include "pallixlog/EConfig.h"
#include "pallixlog/EFilters.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/ENameValue.h"
#include "pallixlog/ETexts.h"
#include "rtl/Paths.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>

namespace eclassesfiles_tests {

class OptionsFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        FillDefaultTexts();
        char tmpl[] = "/tmp/kvxoptfilesXXXXXX";
        FDir = ::mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(FDir); }
    String File(const char* name) const { return UTF8ToString(FDir + "/" + name); }

    // The key names of the file's section.
    static std::set<String> SectionKeys(const String& fileName)
    {
        TInMemIniFile ini(fileName, u"", u"", u"", u"Exception Log", u"");
        TStringList names;
        ini.ReadSection(u"Exception Log", &names);
        std::set<String> keys;
        for (Integer i = 0; i < names.GetCount(); ++i) keys.insert(names.Get(i));
        return keys;
    }
    static bool HasTextKey(const std::set<String>& keys)
    {
        for (const String& k : keys)
            if (k.starts_with(u"mt") || k.starts_with(u"Count mt")) return true;
        return false;
    }

    std::string FDir;
};

} // namespace eclassesfiles_tests

using eclassesfiles_tests::OptionsFiles;

TEST_F(OptionsFiles, SavedKeysLeaveOutDefaultsCustomFieldsAndTexts)
{
    const String file = File("opts.ini");
    TPallixModuleOptions fresh;
    SaveOptionsToFile(fresh, file, true, false);
    EXPECT_EQ(SectionKeys(file), (std::set<String>{u"PallixLog Version", u"Activate", u"DeleteMapAfterCompile"}));

    // Custom fields stay out, "_CustomProfile" only on request; a changed
    // option is saved.
    TPallixModuleOptions options;
    options.SetCustomField(u"_Agency", u"UNKNOWN");
    options.SetCustomField(u"_CustomProfile", u"site");
    options.SetSMTPPort(2525);
    SaveOptionsToFile(options, file, true, false);
    std::set<String> keys = SectionKeys(file);
    EXPECT_EQ(keys.count(u"_Agency") + keys.count(u"_CustomProfile"), 0u);
    EXPECT_EQ(keys.count(u"SMTP Port"), 1u);
    SaveOptionsToFile(options, file, true, true);
    keys = SectionKeys(file);
    EXPECT_EQ(keys.count(u"_CustomProfile"), 1u);
    EXPECT_EQ(keys.count(u"_Agency"), 0u);

    // Texts of the default collection live elsewhere: none in the file,
    // even when every option is saved (a changed text puts all of them
    // into the store).
    options.SetCustomizedTexts(mtDialog_Caption, u"Changed caption");
    SaveOptionsToFile(options, file, false, false);
    keys = SectionKeys(file);
    EXPECT_FALSE(HasTextKey(keys));
    EXPECT_EQ(keys.count(u"SMTP Port"), 1u);
    // Without a collection the texts are options like the others, and the
    // unchanged ones are defaults.
    options.SetTextsCollection(u"");
    SaveOptionsToFile(options, file, false, false);
    keys = SectionKeys(file);
    EXPECT_TRUE(keys.count(u"mtDialog_Caption"));
    EXPECT_TRUE(keys.count(u"mtDialog_OKButtonCaption"));
    SaveOptionsToFile(options, file, true, false);
    keys = SectionKeys(file);
    EXPECT_TRUE(keys.count(u"mtDialog_Caption"));
    EXPECT_FALSE(keys.count(u"mtDialog_OKButtonCaption"));

    TPallixModuleOptions back;
    LoadOptionsFromFile(back, file, false);
    EXPECT_EQ(back.GetSMTPPort(), 2525);
    EXPECT_EQ(back.GetCustomizedTexts(mtDialog_Caption), u"Changed caption");
    EXPECT_EQ(back.GetTextsCollection(), u"");
    EXPECT_FALSE(back.GetCompatibilityMode());
}

TEST_F(OptionsFiles, LoadingMissingFilesAndOldSections)
{
    for (bool deleteMap : {false, true}) {
        TPallixModuleOptions options;
        options.SetSMTPPort(2525);
        LoadOptionsFromFile(options, File("missing.ini"), deleteMap);
        EXPECT_EQ(options.GetSMTPPort(), 25);
        EXPECT_EQ(options.GetOptionBool(PallixLogDeleteMapKey, !deleteMap), deleteMap);
        EXPECT_EQ(options.GetVersion(), PallixLogOptionsVersion);
    }

    const String old = File("old.ini");
    WriteBytesToFile(old,
                     "[Exception Log]\r\nPallixLog Version=6002\r\nActivate=1\r\nsndSendScreenshot=1\r\n"
                     "WebSendMode=1\r\nUnknownOldKey=1\r\nFiltersCount=1\r\nFilters_0_Type=EAbort\r\n",
                     false);
    TPallixModuleOptions options;
    LoadOptionsFromFile(options, old, true);
    EXPECT_TRUE(options.GetCompatibilityMode());
    EXPECT_EQ(options.GetVersion(), 6002);
    EXPECT_TRUE(options.GetActivatePallixLog());
    EXPECT_EQ(options.GetsndScreenshot(), ssApplication);
    EXPECT_EQ(options.GetSenderClasses(), u"TPXHTTPSender");
    EXPECT_TRUE(options.GetOptionBool(PallixLogDeleteMapKey, false));
    TNameValueStorage* store = options.GetStorage();
    EXPECT_LT(store->IndexOfName(u"UnknownOldKey"), 0);
    EXPECT_LT(store->IndexOfName(u"sndSendScreenshot"), 0);
    EXPECT_EQ(options.GetExceptionsFilters()->GetCount(), 1);

    // A current section is converted only in compatibility mode and when it
    // still carries the old e-mail mode.
    struct Case {
        const char* Extra;
        bool Converted;
    };
    const Case cases[] = {
        {"", false},
        {"CompatibilityMode=1\r\n", false},
        {"CompatibilityMode=1\r\nEmail Send Options=2\r\n", true},
        {"Email Send Options=2\r\n", false},
    };
    for (const Case& c : cases) {
        const String file = File("current.ini");
        WriteBytesToFile(file, std::string("[Exception Log]\r\nPallixLog Version=7007\r\nUnknownOldKey=1\r\n") + c.Extra,
                         false);
        TPallixModuleOptions current;
        LoadOptionsFromFile(current, file, false);
        EXPECT_EQ(current.GetStorage()->IndexOfName(u"UnknownOldKey") < 0, c.Converted) << c.Extra;
    }
}

TEST_F(OptionsFiles, EmbeddedSectionKeepsTheHostText)
{
    const String host = File("project.xml");
    const std::string before = "<Project>\r\n  <Item>caf\xE9</Item>\r\n";
    const std::string after = "</Project>\r\n";
    WriteBytesToFile(host, before + after, false);
    auto embedded = [](const String& fileName, const String&, TEOFParams& params, bool) {
        params = TEOFParams();
        params.FirstLine = u"<!-- PallixLog";
        params.LastLine = u"PallixLog -->";
        params.SectionLine = u"Exception Log";
        params.XMLLastLine = u"</Project>";
        return FileExists(fileName);
    };
    TPallixModuleOptions options;
    options.SetSMTPPort(2626);
    SaveOptionsToFile(options, host, true, false, embedded);
    options.SetSMTPPort(2727);
    SaveOptionsToFile(options, host, true, false, embedded); // replaces the block
    std::string now = LoadFileToAnsiString(host);
    ASSERT_EQ(now.substr(0, before.size()), before) << now;
    EXPECT_TRUE(now.ends_with(after)) << now;
    EXPECT_EQ(now.find("2626"), std::string::npos) << now;

    TPallixModuleOptions back;
    LoadOptionsFromFile(back, host, false, embedded);
    EXPECT_EQ(back.GetSMTPPort(), 2727);
}

TEST_F(OptionsFiles, OtherIniReadersReadASavedFile)
{
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    const String file = File("fresh.ini");
    TPallixModuleOptions options;
    options.SetSMTPPort(2525);
    options.SetEMailSubject(u"%_ExceptType% caf\u00E9 \"quoted\" ; # not a comment");
    SaveOptionsToFile(options, file, false, false);
    const std::string script = "import configparser,sys\n"
                               "p = configparser.RawConfigParser()\n"
                               "p.read(sys.argv[1], encoding='utf-8-sig')\n"
                               "s = p['Exception Log']\n"
                               "print(s['PallixLog Version'], s['SMTP Port'], s['Activate'], len(s))\n";
    const std::string command = "python3 -c \"" + script + "\" '" + StringToUTF8(file) + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    EXPECT_EQ(::pclose(pipe), 0) << output;
    EXPECT_EQ(output.substr(0, 12), "7007 2525 0 ") << output;
}

TEST_F(OptionsFiles, TextsFilesRoundTripInBothFormats)
{
    for (bool oldFormat : {true, false}) {
        const String file = File(oldFormat ? "texts-old.ini" : "texts-new.ini");
        TPallixModuleOptions options;
        options.SetCustomizedTexts(mtDialog_Caption, u"say \"hi\"\r\nsecond line");
        options.SetCustomizedTexts(mtDialog_OKButtonCaption, u"");
        options.SetCustomizedTexts(mtLog_AppHeader, u"-- dashes -- and \\ back");
        SaveCustomizedTextsToFile(options, file, oldFormat);
        EXPECT_EQ(options.GetTextsCollection(), ChangeFileExt(file, u""));
        std::string bytes = LoadFileToAnsiString(file);
        if (oldFormat) {
            EXPECT_NE(bytes.find("Count mtDialog_Caption=2"), std::string::npos);
            EXPECT_NE(bytes.find("mtDialog_Caption0=\"say \"\"hi\"\"\""), std::string::npos);
            EXPECT_NE(bytes.find("mtDialog_Caption1=\"second line\""), std::string::npos);
        } else {
            EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
        }

        TPallixModuleOptions back;
        LoadCustomizedTextsFromFile(back, file);
        for (int i = 0; i < MessageTypeCount; ++i)
            EXPECT_EQ(back.GetCustomizedTexts(i), options.GetCustomizedTexts(i)) << "text " << i << " old " << oldFormat;
        EXPECT_EQ(back.GetTextsCollection(), ChangeFileExt(file, u""));
    }
}
