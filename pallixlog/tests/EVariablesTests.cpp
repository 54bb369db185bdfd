// %NAME% expansion, the known-folder variables and the report location.
#include "pallixlog/EVariables.h"

#include "rtl/Exceptions.h"
#include "rtl/Guid.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// A home of its own: HOME and XDG_CONFIG_HOME point into a temporary
// folder for the test's lifetime.
class VariablesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kvxvarsXXXXXX";
        FHome = ::mkdtemp(tmpl);
        Save("HOME");
        Save("XDG_CONFIG_HOME");
        ::setenv("HOME", FHome.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (FHome + "/cfg").c_str(), 1);
    }
    void TearDown() override
    {
        for (auto& [name, value] : FSaved) {
            if (value.first) ::setenv(name.c_str(), value.second.c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        std::filesystem::remove_all(FHome);
    }
    void Save(const std::string& name)
    {
        const char* v = std::getenv(name.c_str());
        FSaved.push_back({name, {v != nullptr, v ? v : ""}});
    }
    String Roaming() const { return UTF8ToString(FHome + "/cfg/"); }

    std::string FHome;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> FSaved;
};

TEST_F(VariablesTest, DateAndTimeStampsAndLetterCase)
{
    std::string name = StringToUTF8(ExpandVariables(u"%DateFmt%_%TimeFmt%.txt"));
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9]{8}_[0-9]{6}\\.txt"))) << name;
    EXPECT_EQ(ExpandVariables(u"%datefmt%"), ExpandVariables(u"%DateFmt%"));
    EXPECT_EQ(ExpandVariables(u"%_LineBreak%"), u"\r\n");
    Integer n = -1;
    ASSERT_TRUE(TryStrToInt(GetVariableValue(u"RANDOM"), n));
    EXPECT_GE(n, 0);
    EXPECT_LT(n, 32767);
}

TEST_F(VariablesTest, SpecialFoldersByNameNumberAndId)
{
    EXPECT_EQ(ExpandVariables(u"%CSIDL_APPDATA%"), Roaming());
    EXPECT_EQ(ExpandVariables(u"%CSIDL_26%"), Roaming());
    EXPECT_EQ(ExpandVariables(u"%csidl_appdata%"), Roaming());
    EXPECT_EQ(GetVariableValue(u"FOLDERID_RoamingAppData"), Roaming());
    EXPECT_EQ(GetVariableValue(u"FOLDERID_{3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}"), Roaming());
    EXPECT_EQ(GetRoamingAppDataFolder(), Roaming());
    EXPECT_EQ(GetLoggerAppDataFolder(), Roaming() + u"PallixLab/PallixLog/");
    EXPECT_EQ(GetDocumentsFolder(), UTF8ToString(FHome) + u"/Documents/");
    // Unknown names, folders the platform lacks and unreadable GUIDs give nothing.
    for (const char16_t* name : {u"CSIDL_NOSUCH", u"CSIDL_-1", u"CSIDL_WINDOWS", u"FOLDERID_NoSuch",
                                 u"FOLDERID_{3EB685DB-65F9-4CF6-A03A-E3EF65729F3X}"})
        EXPECT_EQ(GetVariableValue(name), u"") << StringToUTF8(name);
    std::size_t count = 0;
    CSIDLNames(count);
    EXPECT_EQ(count, 58u);
    FolderIDNames(count);
    EXPECT_EQ(count, 102u);
}

TEST(Variables, KnownFolderIdsAreThePublishedOnes)
{
    // Spot checks against the platform's published values, the two once
    // mistyped among them.
    const std::pair<const char16_t*, const char16_t*> published[] = {
        {u"PublicDownloads", u"{3D644C9B-1FB8-4F30-9B45-F670235F79C0}"},
        {u"VideosLibrary", u"{491E922F-5643-4AF4-A7EB-4E7A138D8174}"},
        {u"RoamingAppData", u"{3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}"},
        {u"Documents", u"{FDD39AD0-238F-46AF-ADB4-6C85480369C7}"},
    };
    std::size_t count = 0;
    const TFolderIDName* table = FolderIDNames(count);
    for (const auto& [name, id] : published) {
        const TFolderIDName* entry = nullptr;
        for (std::size_t i = 0; i < count; ++i)
            if (String(table[i].Name) == name) entry = &table[i];
        ASSERT_NE(entry, nullptr) << StringToUTF8(name);
        EXPECT_EQ(GUIDToString(entry->FolderID), String(id)) << StringToUTF8(name);
    }
}

TEST_F(VariablesTest, EnvironmentIsTheLastResort)
{
    ::setenv("KVX_VARS_TEST", "from-env", 1);
    EXPECT_EQ(ExpandVariables(u"[%KVX_VARS_TEST%]"), u"[from-env]");
    ::unsetenv("KVX_VARS_TEST");
    EXPECT_EQ(ExpandVariables(u"[%KVX_VARS_TEST%]"), u"[]");
}

TEST(Variables, ExpansionCore)
{
    auto lookup = [](const String& name) -> String {
        if (name == u"a") return u"%b%";
        if (name == u"b") return u"B";
        if (name.empty()) return u"<empty>";
        return String();
    };
    struct Case {
        const char16_t* In;
        const char16_t* Out;
    } cases[] = {
        {u"x%b%y", u"xBy"},
        {u"%a%", u"%b%"},          // a value is not expanded again
        {u"%a%b%", u"%b%b%"},      // scanning goes on after the value
        {u"100%", u"100%"},        // a lone final "%" stays
        {u"%%", u"<empty>"},       // the empty name
        {u"%unknown%!", u"!"},
        {u"%a b%b%", u"%a bB"},    // a blank ends the name; scanning resumes after it
        {u"%b", u"%b"},
        {u"", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(ExpandVariablesWith(c.In, lookup), c.Out) << StringToUTF8(c.In);
    EXPECT_THROW(ExpandVariablesWith(u"%a%", TGetEnvVariableMethod()), EAssertionFailed);
}

TEST_F(VariablesTest, UnwritableReportFolderMovesToBugReports)
{
    String wanted = u"/proc/kvx-no-such-folder/report_%CSIDL_NOSUCH%.txt";
    ASSERT_TRUE(GetWritableFileName(wanted, false, false));
    EXPECT_EQ(wanted, Roaming() + u"PallixLab/PallixLog/Bug Reports/report_.txt");
    EXPECT_TRUE(DirectoryExists(Roaming() + u"PallixLab/PallixLog/Bug Reports"));

    String withModule = u"/proc/kvx-no-such-folder/r.txt";
    ASSERT_TRUE(GetWritableFileName(withModule, true, false));
    String prefix = Roaming() + u"PallixLab/PallixLog/Bug Reports/";
    ASSERT_EQ(withModule.substr(0, prefix.size()), prefix);
    EXPECT_EQ(ExtractFileName(withModule), u"r.txt");
    EXPECT_NE(ExtractFileName(ExcludeTrailingPathDelimiter(ExtractFilePath(withModule))), u"Bug Reports");

    // A writable place stays; nothing is left behind by the test.
    String here = UTF8ToString(FHome) + u"/ok.txt";
    ASSERT_TRUE(GetWritableFileName(here, false, false));
    EXPECT_EQ(here, UTF8ToString(FHome) + u"/ok.txt");
    EXPECT_FALSE(FileExists(here));

    // For reading, a file that exists nowhere cannot be used.
    String missing = u"/proc/kvx-no-such-folder/%CSIDL_NOSUCH%missing.txt";
    EXPECT_FALSE(GetWritableFileName(missing, false, true));
    EXPECT_EQ(missing, u"/proc/kvx-no-such-folder/missing.txt");
}

} // namespace

TEST(Variables, TheTemporaryFolderIsTheUsersOwn)
{
    char tmpl[] = "/tmp/kvxtmpXXXXXX";
    const std::string base = ::mkdtemp(tmpl);
    const char* old = std::getenv("TMPDIR");
    const std::string oldTmp = old ? old : "";
    ::setenv("TMPDIR", base.c_str(), 1);
    const std::string own = base + "/PallixLog-" + std::to_string(::geteuid());

    EXPECT_EQ(StringToUTF8(GetTempFolder()), own + "/");
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);

    // Someone made the name a link first: it is not used, nor is what it
    // points at touched.
    std::filesystem::remove_all(own);
    std::filesystem::create_directory(base + "/elsewhere");
    ::chmod((base + "/elsewhere").c_str(), 0777);
    std::filesystem::create_directory_symlink(base + "/elsewhere", own);
    const std::string standIn = StringToUTF8(GetTempFolder());
    EXPECT_FALSE(standIn.empty());
    EXPECT_EQ(standIn.rfind(own + "-", 0), 0u) << standIn;
    ASSERT_EQ(::lstat(standIn.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    ASSERT_EQ(::stat((base + "/elsewhere").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    // The same stand-in for the rest of the process.
    EXPECT_EQ(StringToUTF8(GetTempFolder()), standIn);

    if (old) ::setenv("TMPDIR", oldTmp.c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::filesystem::remove_all(base);
}
