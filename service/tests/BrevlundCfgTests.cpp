#include "service/BrevlundCfg.h"

#include "classes/Filer.h"
#include "rtl/Exceptions.h"
#include "rtl/Paths.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string MinimalIni = "[DataProvider]\nConnStr=Provider=SQLOLEDB.1;Data Source=cfg\n";

// A small site on a fake file system: a temporary folder with one
// sub-folder per drive letter, a drive map over them and a program placed
// on one of the drives. Everything is put back when the test ends.
class Site : public ::testing::Test {
protected:
    Site()
    {
        std::string pattern = (fs::temp_directory_path() / "kvx-site-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        root_ = pattern;
        // C is a CD, D removable, E remote and F fixed: the drive scan may
        // only look at E and F. P holds the program.
        MapDrives({{'P', "fixed"}, {'C', "cdrom"}, {'D', "removable"}, {'E', "remote"}, {'F', "fixed"}});
        SetBrevlundModuleFileName(u"P:\\Apps\\BREVLUND.APP\\Bin\\KVXRecImport.exe");
    }
    ~Site() override
    {
        SetBrevlundModuleFileName(String());
        ReloadDriveMap();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    struct DriveSpec {
        char letter;
        std::string type;
    };
    void MapDrives(std::initializer_list<DriveSpec> drives, const String& extra = String())
    {
        String map;
        for (const DriveSpec& d : drives) {
            const std::string folder = root_ + "/" + std::string(1, char(d.letter + 32));
            fs::create_directories(folder);
            map += String(1, char16_t(d.letter)) + u"=" + UTF8ToString(folder) + u":" + UTF8ToString(d.type) + u";";
        }
        SetDriveMap(map + extra);
    }
    // path: drive letter and the rest, e.g. "P:/Apps/x.ini".
    std::string Local(const std::string& path) const
    {
        return root_ + "/" + std::string(1, char(std::tolower(path[0]))) + path.substr(2);
    }
    void Put(const std::string& path, const std::string& bytes = MinimalIni) const
    {
        const std::string local = Local(path);
        fs::create_directories(fs::path(local).parent_path());
        std::ofstream(local, std::ios::binary) << bytes;
    }
    void Remove(const std::string& path) const { fs::remove(Local(path)); }

    std::string root_;
};

String MessageOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Exception& e) {
        return e.ClassName() + u": " + e.GetMessage();
    }
    return u"no error";
}

} // namespace

// ---------------------------------------------------------------------------
// The search

TEST_F(Site, SearchOrder)
{
    Put("P:/Apps/BREVLUND.Cfg/BREVLUND.ini");
    Put("P:/BREVLUND.Cfg/BREVLUND.ini");
    Put("C:/BREVLUND.Cfg/BREVLUND.ini");
    Put("D:/BREVLUND.Cfg/BREVLUND.ini");
    Put("E:/BREVLUND.Cfg/BREVLUND.ini");
    Put("F:/BREVLUND.Cfg/BREVLUND.ini");
    // Each step is taken only once every earlier candidate is gone.
    const String program = u"P:\\Apps\\BREVLUND.APP\\Bin\\KVXRecImport.exe";
    EXPECT_EQ(TBrevlundIni::FindBrevlundIni(program), u"P:\\Apps\\BREVLUND.Cfg\\BREVLUND.ini");
    Remove("P:/Apps/BREVLUND.Cfg/BREVLUND.ini");
    EXPECT_EQ(TBrevlundIni::FindBrevlundIni(program), u"P:\\BREVLUND.Cfg\\BREVLUND.ini");
    Remove("P:/BREVLUND.Cfg/BREVLUND.ini");
    EXPECT_EQ(TBrevlundIni::FindBrevlundIni(program), u"E:\\BREVLUND.Cfg\\BREVLUND.ini");
    Remove("E:/BREVLUND.Cfg/BREVLUND.ini");
    EXPECT_EQ(TBrevlundIni::FindBrevlundIni(program), u"F:\\BREVLUND.Cfg\\BREVLUND.ini");
    Remove("F:/BREVLUND.Cfg/BREVLUND.ini");
    // The CD and the removable drive still hold one, but are not searched;
    // the message names every place that was, and the drives passed over.
    const String root = UTF8ToString(root_);
    EXPECT_EQ(MessageOf([&] { TBrevlundIni::FindBrevlundIni(program); }),
              u"EIniFileException: BREVLUND.ini not found. Looked for P:\\Apps\\BREVLUND.APP\\Bin\\Quenwick.ini, "
              u"P:\\Apps\\BREVLUND.Cfg\\BREVLUND.ini, P:\\BREVLUND.Cfg\\BREVLUND.ini, and \\BREVLUND.Cfg\\BREVLUND.ini "
              u"on every fixed or network drive (E: F: P:; KVX_DRIVES C: maps " + root +
                  u"/c, which is not a fixed or remote drive; D: maps " + root +
                  u"/d, which is not a fixed or remote drive).");
}

TEST_F(Site, ApplicationMarkerMatchesWithoutRegardToCase)
{
    Put("P:/Sites/North/BREVLUND.Cfg/BREVLUND.ini");
    Put("P:/BREVLUND.Cfg/BREVLUND.ini");
    EXPECT_EQ(TBrevlundIni::FindBrevlundIni(u"P:\\Sites\\North\\Brevlund.App\\Bin\\x.exe"),
              u"P:\\Sites\\North\\BREVLUND.Cfg\\BREVLUND.ini");
    // Forward slashes in the program's name work as well.
    EXPECT_EQ(TBrevlundIni::FindBrevlundIni(u"P:/Sites/North/brevlund.app/x.exe"),
              u"P:/Sites/North/BREVLUND.Cfg\\BREVLUND.ini");
}

// Without the marker the configuration folder beside the program is probed,
// not one below whatever the working folder happens to be.
TEST_F(Site, WithoutMarkerTheProgramsFolderIsProbedNotTheWorkingFolder)
{
    Put("P:/Tools/BREVLUND.Cfg/BREVLUND.ini");
    Put("F:/BREVLUND.Cfg/BREVLUND.ini");
    Put("F:/Work/BREVLUND.Cfg/BREVLUND.ini");
    const fs::path old = fs::current_path();
    fs::current_path(Local("F:/Work"));
    const String beside = TBrevlundIni::FindBrevlundIni(u"P:\\Tools\\KVXRecImport.exe");
    Remove("P:/Tools/BREVLUND.Cfg/BREVLUND.ini");
    const String fallback = TBrevlundIni::FindBrevlundIni(u"P:\\Tools\\KVXRecImport.exe");
    fs::current_path(old);
    EXPECT_EQ(beside, u"P:\\Tools\\BREVLUND.Cfg\\BREVLUND.ini");
    EXPECT_EQ(fallback, u"F:\\BREVLUND.Cfg\\BREVLUND.ini");
}

// A program outside every mapped drive has a local name; its folder keeps
// its separators and there is no drive root to probe.
TEST_F(Site, ProgramWithALocalName)
{
    Put("F:/BREVLUND.Cfg/BREVLUND.ini");
    const std::string local = root_ + "/opt/kvx";
    fs::create_directories(local + "/BREVLUND.Cfg");
    std::ofstream(local + "/BREVLUND.Cfg/BREVLUND.ini") << MinimalIni;
    SetBrevlundModuleFileName(UTF8ToString(local + "/KVXRecImport"));
    TBrevlundIni ini(nullptr);
    EXPECT_EQ(ini.GetBrevlundIni(), UTF8ToString(local + "/BREVLUND.Cfg\\BREVLUND.ini"));
    EXPECT_EQ(ini.GetConnectionString(), u"Provider=SQLOLEDB.1;Data Source=cfg");
}

TEST_F(Site, MobileIniBesideTheProgram)
{
    Put("P:/Apps/BREVLUND.Cfg/BREVLUND.ini");
    Put("P:/Apps/BREVLUND.APP/Bin/Quenwick.ini", "[DataProvider]\nConnStr=Data Source=laptop\n");
    TBrevlundIni ini(nullptr);
    EXPECT_TRUE(ini.GetIsMobile());
    EXPECT_EQ(ini.GetBrevlundIni(), u"P:\\Apps\\BREVLUND.APP\\Bin\\Quenwick.ini");
    EXPECT_EQ(ini.GetConnectionString(), u"Data Source=laptop");

    Remove("P:/Apps/BREVLUND.APP/Bin/Quenwick.ini");
    TBrevlundIni fixed(nullptr);
    EXPECT_FALSE(fixed.GetIsMobile());
    EXPECT_EQ(fixed.GetBrevlundIni(), u"P:\\Apps\\BREVLUND.Cfg\\BREVLUND.ini");
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(Site, ReadsEveryKey)
{
    Put("P:/Apps/BREVLUND.Cfg/BREVLUND.ini",
        "[paths]\nHelpPath = H:\\Help\nLOGPATH=L:\\Logs\nLibPath=\\Lib\n"
        "[Paging]\nEnabled=2\n[Server]\nServerKey=K-17\n"
        "[DataProvider]\nConnStr=Provider=SQLOLEDB.1;Integrated Security=SSPI;Data Source=cfg\n");
    TBrevlundIni ini(nullptr);
    EXPECT_EQ(ini.GetHelpFilePath(), u"H:\\Help");
    EXPECT_EQ(ini.GetLogFilePath(), u"L:\\Logs");
    EXPECT_EQ(ini.GetLibPathUnexpanded(), u"\\Lib");
    EXPECT_EQ(ini.GetLibPath(), u"P:\\Lib");
    EXPECT_TRUE(ini.GetPagingEnabled());
    EXPECT_EQ(ini.GetServerKey(), u"K-17");
    EXPECT_EQ(ini.GetConnectionString(), u"Provider=SQLOLEDB.1;Integrated Security=SSPI;Data Source=cfg");
    EXPECT_FALSE(ini.GetIsMobile());
    EXPECT_FALSE(ini.GetOverrideSettings());

    Put("P:/Apps/BREVLUND.Cfg/BREVLUND.ini", "[Paging]\nEnabled=no\n[DataProvider]\nConnStr=x=1\n");
    TBrevlundIni other(nullptr);
    EXPECT_FALSE(other.GetPagingEnabled());
    EXPECT_EQ(other.GetHelpFilePath(), u"");
}

TEST_F(Site, MissingConnectionStringNamesTheFile)
{
    Put("P:/Apps/BREVLUND.Cfg/BREVLUND.ini", "[DataProvider]\nConnStr=\n[Paths]\nHelpPath=x\n");
    EXPECT_EQ(MessageOf([] { TBrevlundIni ini(nullptr); }),
              u"EIniFileException: Database connection information not found in "
              u"P:\\Apps\\BREVLUND.Cfg\\BREVLUND.ini (DataProvider.ConnStr)");
    // While being designed the component opens without one.
    TComponent designer(nullptr);
    designer.SetDesigning(true);
    auto* ini = new TBrevlundIni(&designer);
    EXPECT_EQ(ini->GetConnectionString(), u"");
    EXPECT_EQ(ini->GetHelpFilePath(), u"x");
}

TEST_F(Site, MalformedIniText)
{
    // Lines before the first section, a line without "=", a 1 MB line and
    // bytes that no ANSI character stands for, around the keys that matter.
    std::string text = "ConnStr=outside any section\nno section here\n[DataProvider]\njust words\n";
    text += "Filler=" + std::string(1 << 20, 'a') + "\n";
    text += "ConnStr=Data Source=cfg\n[Paths]\nHelpPath=H:\\\x81\x8d\x90\\Help\n\xff\xfe\x81=\x9d\nLogPath=L:\\Logs\n";
    Put("P:/Apps/BREVLUND.Cfg/BREVLUND.ini", text);
    TBrevlundIni ini(nullptr);
    EXPECT_EQ(ini.GetConnectionString(), u"Data Source=cfg");
    EXPECT_EQ(ini.GetLogFilePath(), u"L:\\Logs");
    const String help = ini.GetHelpFilePath();
    EXPECT_EQ(help.substr(0, 3), u"H:\\");
    EXPECT_EQ(help.substr(help.size() - 5), u"\\Help");
}

// ---------------------------------------------------------------------------
// Overrides

TEST_F(Site, GuardedSettersRefuseWithoutOverride)
{
    Put("P:/Apps/BREVLUND.Cfg/BREVLUND.ini",
        "[Paths]\nHelpPath=h\nLogPath=l\nLibPath=b\n[Paging]\nEnabled=1\n[Server]\nServerKey=k\n"
        "[DataProvider]\nConnStr=Data Source=cfg\n");
    TBrevlundIni ini(nullptr);
    struct Case {
        const char16_t* property;
        std::function<void()> set;
        std::function<String()> get;
    };
    const auto b = [](bool v) { return String(v ? u"true" : u"false"); };
    const Case cases[] = {
        {u"ConnectionString", [&] { ini.SetConnectionString(u"Data Source=mine"); },
         [&] { return ini.GetConnectionString(); }},
        {u"HelpFilePath", [&] { ini.SetHelpFilePath(u"mine"); }, [&] { return ini.GetHelpFilePath(); }},
        {u"IsMobile", [&] { ini.SetIsMobile(true); }, [&] { return b(ini.GetIsMobile()); }},
        {u"LogFilePath", [&] { ini.SetLogFilePath(u"mine"); }, [&] { return ini.GetLogFilePath(); }},
        {u"PagingEnabled", [&] { ini.SetPagingEnabled(false); }, [&] { return b(ini.GetPagingEnabled()); }},
        {u"ServerKey", [&] { ini.SetServerKey(u"mine"); }, [&] { return ini.GetServerKey(); }},
        {u"LibPathUnexpanded", [&] { ini.SetLibPathUnexpanded(u"mine"); },
         [&] { return ini.GetLibPathUnexpanded(); }},
    };
    for (const Case& c : cases) {
        const String before = c.get();
        EXPECT_EQ(MessageOf(c.set),
                  u"Exception: Cannot set " + String(c.property) + u" when OverrideSettings is False");
        EXPECT_EQ(c.get(), before) << StringToUTF8(c.property);
    }
    ini.SetOverrideSettings(true);
    for (const Case& c : cases) {
        const String before = c.get();
        c.set();
        EXPECT_NE(c.get(), before) << StringToUTF8(c.property);
    }
    // Leaving the override reads the INI again.
    ini.SetOverrideSettings(false);
    EXPECT_EQ(ini.GetHelpFilePath(), u"h");
    EXPECT_EQ(ini.GetConnectionString(), u"Data Source=cfg");
    EXPECT_TRUE(ini.GetPagingEnabled());
}

TEST_F(Site, IniFileNameOverride)
{
    Put("P:/Apps/BREVLUND.Cfg/BREVLUND.ini");
    Put("F:/Other/it's.ini", "[DataProvider]\nConnStr=Data Source=other\n");
    TBrevlundIni ini(nullptr);
    EXPECT_EQ(MessageOf([&] { ini.SetBrevlundIni(u"F:\\Other\\it's.ini"); }),
              u"Exception: Cannot set BrevlundIni when OverrideIniFileName is False");
    ini.SetOverrideIniFileName(true);
    EXPECT_EQ(MessageOf([&] { ini.SetBrevlundIni(u"F:\\Other\\gone's.ini"); }),
              u"EIniFileException: File not found: 'F:\\Other\\gone''s.ini'");
    EXPECT_EQ(ini.GetBrevlundIni(), u"P:\\Apps\\BREVLUND.Cfg\\BREVLUND.ini");
    ini.SetBrevlundIni(u"F:\\Other\\it's.ini");
    EXPECT_EQ(ini.GetConnectionString(), u"Data Source=other");
    // Back to the search.
    ini.SetOverrideIniFileName(false);
    EXPECT_EQ(ini.GetBrevlundIni(), u"P:\\Apps\\BREVLUND.Cfg\\BREVLUND.ini");
    EXPECT_EQ(ini.GetConnectionString(), u"Provider=SQLOLEDB.1;Data Source=cfg");
}

// ---------------------------------------------------------------------------
// LibPath

TEST_F(Site, LibPathIsExpandedAgainstTheIni)
{
    MapDrives({{'P', "fixed"}, {'D', "fixed"}}, u"N=" + UTF8ToString(root_) + u"/n:remote=\\\\srv\\share");
    fs::create_directories(root_ + "/n");
    Put("P:/Apps/BREVLUND.Cfg/BREVLUND.ini");
    Put("D:/BREVLUND.Cfg/BREVLUND.ini");
    Put("N:/Cfg/BREVLUND.ini");
    TBrevlundIni ini(nullptr);
    ini.SetOverrideIniFileName(true);
    ini.SetOverrideSettings(true);
    struct Case {
        const char16_t* ini;
        const char16_t* lib;
        const char16_t* expanded;
    };
    const Case cases[] = {
        {u"D:\\BREVLUND.Cfg\\BREVLUND.ini", u"\\Lib", u"D:\\Lib"},
        {u"D:\\BREVLUND.Cfg\\BREVLUND.ini", u"Lib", u"D:\\BREVLUND.Cfg\\Lib"},
        {u"D:\\BREVLUND.Cfg\\BREVLUND.ini", u"..\\Lib\\.\\x", u"D:\\Lib\\x"},
        {u"D:\\BREVLUND.Cfg\\BREVLUND.ini", u"", u"D:\\BREVLUND.Cfg\\"},
        {u"D:\\BREVLUND.Cfg\\BREVLUND.ini", u"\\\\srv\\lib", u"\\\\srv\\lib"},
        {u"D:\\BREVLUND.Cfg\\BREVLUND.ini", u"E:\\Lib", u"E:\\Lib"},
        // A mapped network drive is given by its share.
        {u"N:\\Cfg\\BREVLUND.ini", u"Lib", u"\\\\srv\\share\\Cfg\\Lib"},
        {u"N:\\Cfg\\BREVLUND.ini", u"\\Lib", u"N:\\Lib"},
    };
    for (const Case& c : cases) {
        ini.SetBrevlundIni(c.ini);
        ini.SetLibPathUnexpanded(c.lib);
        EXPECT_EQ(ini.GetLibPath(), c.expanded) << StringToUTF8(c.lib);
    }
}

// ---------------------------------------------------------------------------
// The overlay

TEST(ConnectionStringOverlay, Cases)
{
    struct Case {
        const char16_t* base;
        const char16_t* overlay;
        const char16_t* result;
    };
    const Case cases[] = {
        {u"Provider=SQLOLEDB.1;data source=x;Initial Catalog=CFG", u"Data Source=",
         u"Provider=SQLOLEDB.1;Initial Catalog=CFG"},
        {u"Provider=SQLOLEDB.1;Data Source=x", u"Timeout=5", u"Provider=SQLOLEDB.1;Data Source=x;Timeout=5"},
        {u"Provider=SQLOLEDB.1;Data Source =x", u"", u"Provider=SQLOLEDB.1;Data Source =x"},
        {u"Provider=SQLOLEDB.1;Initial Catalog=CFG", u"initial catalog=ZNT", u"Provider=SQLOLEDB.1;Initial Catalog=ZNT"},
        {u"Data Source=x", u"Missing=", u"Data Source=x"},
        {u"", u"Data Source=y", u"Data Source=y"},
        {u"a=1;;b=2;", u"c=3", u"a=1;b=2;c=3"},
        {u"a=1;b=2", u"b=;a=;", u""},
        // Names are trimmed on both sides, so the overlay finds the item
        // rather than adding a second one.
        {u"Data Source =x;Password=p", u" data source= y ", u"Data Source=y;Password=p"},
        {u"Data Source =x;Password=p", u"Data Source=", u"Password=p"},
        // A quoted value keeps its ";" and "=" as one item, in the base and
        // in the overlay.
        {u"Data Source=x;Password=\"a;b=c\";User ID=u", u"Data Source=", u"Password=\"a;b=c\";User ID=u"},
        {u"Data Source=x;Password=old", u"Password=\"n;e=w\"", u"Data Source=x;Password=\"n;e=w\""},
        {u"Password=old", u"Password=\"\"", u"Password=\"\""},
        {u"Extended Properties='x;y'", u"Data Source=z", u"Extended Properties='x;y';Data Source=z"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TBrevlundIni::ApplyConnectionStringOverlay(c.base, c.overlay), c.result)
            << StringToUTF8(c.base) << " + " << StringToUTF8(c.overlay);
}

TEST(ConnectionStringOverlay, MalformedTextsAreRefused)
{
    EXPECT_EQ(MessageOf([] { TBrevlundIni::ApplyConnectionStringOverlay(u"Data Source=x", u"Data Source"); }),
              u"Exception: Connection parameter value missing: Data Source");
    EXPECT_EQ(MessageOf([] { TBrevlundIni::ApplyConnectionStringOverlay(u"Data Source=x;data source=y", u"a=1"); }),
              u"Exception: Connection parameter cannot be added twice: data source");
    EXPECT_EQ(MessageOf([] { TBrevlundIni::ApplyConnectionStringOverlay(u"a=1", u"=5"); }),
              u"Exception: Connection parameter name missing");
    // A value left open runs to the end of the text: it may stay last, but
    // nothing may be added behind it.
    EXPECT_EQ(TBrevlundIni::ApplyConnectionStringOverlay(u"Data Source=x;Password=\"a;b", u"Data Source="),
              u"Password=\"a;b");
    EXPECT_EQ(MessageOf([] { TBrevlundIni::ApplyConnectionStringOverlay(u"Password=\"a;b", u"Timeout=5"); }),
              u"Exception: Connection parameter value is not closed: Password");
    EXPECT_EQ(MessageOf([] { TBrevlundIni::ApplyConnectionStringOverlay(u"Password=a/*b;c", u"Timeout=5"); }),
              u"Exception: Connection parameter value is not closed: Password");
}

TEST_F(Site, ConnectionStringAppliesTheOverlay)
{
    Put("P:/Apps/BREVLUND.Cfg/BREVLUND.ini",
        "[DataProvider]\nConnStr=Provider=SQLOLEDB.1;Data Source = cfg;Password=\"x;y\"\n");
    TBrevlundIni ini(nullptr);
    ini.SetConnectionStringOverlay(u"Data Source=;Application Name=KVX");
    EXPECT_EQ(ini.GetConnectionString(), u"Provider=SQLOLEDB.1;Password=\"x;y\";Application Name=KVX");
    // The overlay needs no override: it is applied, never read from the INI.
    EXPECT_EQ(ini.GetConnectionStringOverlay(), u"Data Source=;Application Name=KVX");
}

// ---------------------------------------------------------------------------
// Stored settings

TEST_F(Site, StoredSettingsAreReadBeforeTheSearch)
{
    Put("F:/Elsewhere/site.ini", "[DataProvider]\nConnStr=Data Source=stored\n[Paths]\nHelpPath=from ini\n");
    TPropertyStore store;
    store.Set(u"OverrideIniFileName", TPropertyValue::Bool(true));
    store.Set(u"BrevlundIni", TPropertyValue::Str(u"F:\\Elsewhere\\site.ini"));
    store.Set(u"ConnectionStringOverlay", TPropertyValue::Str(u"Timeout=5"));

    // No INI lies where the search would look: a search would fail.
    TComponent owner(nullptr);
    owner.Loading();
    auto* ini = new TBrevlundIni(&owner);
    TReader reader(store);
    reader.ReadComponent(ini);
    EXPECT_EQ(ini->GetBrevlundIni(), u"F:\\Elsewhere\\site.ini");
    EXPECT_EQ(ini->GetConnectionString(), u"Data Source=stored;Timeout=5");
    EXPECT_EQ(ini->GetHelpFilePath(), u"from ini");

    // Values stored under the settings override come back without the INI.
    ini->SetOverrideSettings(true);
    ini->SetServerKey(u"K");
    ini->SetConnectionString(u"Data Source=code");
    TPropertyStore written;
    TWriter writer(written);
    writer.WriteComponent(ini);
    ASSERT_NE(written.Find(u"ServerKey"), nullptr);
    EXPECT_EQ(written.Find(u"ConnectionString")->GetString(), u"Data Source=code;Timeout=5");
    EXPECT_EQ(written.Find(u"HelpFilePath")->GetString(), u"from ini");
    EXPECT_EQ(written.Find(u"LibPathUnexpanded"), nullptr);
    EXPECT_EQ(written.Find(u"IsMobile"), nullptr);

    TComponent owner2(nullptr);
    owner2.Loading();
    auto* copy = new TBrevlundIni(&owner2);
    TReader reader2(written);
    reader2.ReadComponent(copy);
    EXPECT_EQ(copy->GetServerKey(), u"K");
    EXPECT_EQ(copy->GetConnectionString(), u"Data Source=code;Timeout=5");
    EXPECT_EQ(copy->GetHelpFilePath(), u"from ini");
}
