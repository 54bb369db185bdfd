#include "ClassesTestSupport.h"

#include "rtl/IniFiles.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

std::vector<String> Lines(const TStrings& list)
{
    std::vector<String> out;
    for (Integer i = 0; i < list.GetCount(); ++i) out.push_back(list.Get(i));
    return out;
}

const char* const kSiteIni =
    "; site configuration\r\n"
    "orphan=before any section\r\n"
    "[DataProvider]\n"
    " ConnStr = Provider=SQLOLEDB.1;Data Source=x \n"
    "ConnStr=second wins nothing\r\n"
    "  [ Paths ]  \r\n"
    "\tHelpPath=\\\\srv\\help\r\n"
    "; LogPath=commented out\r\n"
    "LibPath=\r\n"
    "no separator here\r\n"
    "[Paging]\r\n"
    "Enabled=0x1F\r\n"
    "Hex=$10\r\n"
    "Bad=12a\r\n"
    "Ratio=2.5\r\n"
    "[dataprovider]\r\n"
    "Other=hidden by the first section\r\n";

// Both INI classes read a file the same way.
class IniReading : public ::testing::TestWithParam<bool> {
protected:
    std::unique_ptr<TCustomIniFile> Open(const String& name)
    {
        if (GetParam()) return std::make_unique<TMemIniFile>(name);
        return std::make_unique<TIniFile>(name);
    }
    TempFolder dir_;
};

// Caps the size of any file the process writes, so that a write fails
// part-way as on a full disk (permissions would not stop a test run as root).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &FSaved);
        FOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = FSaved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &FSaved);
        std::signal(SIGXFSZ, FOldHandler);
    }

private:
    rlimit FSaved{};
    void (*FOldHandler)(int) = nullptr;
};

std::size_t EntriesIn(const std::string& dir)
{
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

} // namespace

TEST_P(IniReading, OddSpacingAndCase)
{
    WriteFileBytes(dir_.Local("site.ini"), kSiteIni);
    auto ini = Open(dir_.Name() + u"site.ini");
    EXPECT_EQ(ini->ReadString(u"dataprovider", u"CONNSTR", u"?"), u"Provider=SQLOLEDB.1;Data Source=x");
    EXPECT_EQ(ini->ReadString(u"PATHS", u"helppath", u"?"), u"\\\\srv\\help");
    EXPECT_EQ(ini->ReadString(u"Paths", u"LogPath", u"none"), u"none");
    EXPECT_EQ(ini->ReadString(u"Paths", u"LibPath", u"none"), u"");
    EXPECT_EQ(ini->ReadString(u"", u"orphan", u"none"), u"none");
    EXPECT_EQ(ini->ReadString(u"DataProvider", u"Other", u"none"), u"none");
    EXPECT_EQ(ini->ReadInteger(u"Paging", u"Enabled", 0), 31);
    EXPECT_EQ(ini->ReadInteger(u"Paging", u"Hex", 0), 16);
    EXPECT_EQ(ini->ReadInteger(u"Paging", u"Bad", -1), -1);
    EXPECT_EQ(ini->ReadInteger(u"Paging", u"Missing", 7), 7);
    EXPECT_TRUE(ini->ReadBool(u"Paging", u"Enabled", false));
    EXPECT_TRUE(ini->ReadBool(u"Paging", u"Missing", true));
    EXPECT_DOUBLE_EQ(ini->ReadFloat(u"Paging", u"Ratio", 0), 2.5);
    EXPECT_DOUBLE_EQ(ini->ReadFloat(u"Paging", u"Bad", 1.5), 1.5);

    TStringList list;
    ini->ReadSections(&list);
    EXPECT_EQ(Lines(list), (std::vector<String>{u"DataProvider", u"Paths", u"Paging"}));
    ini->ReadSection(u"paths", &list);
    EXPECT_EQ(Lines(list), (std::vector<String>{u"HelpPath", u"LibPath"}));
    ini->ReadSectionValues(u"DATAPROVIDER", &list);
    EXPECT_EQ(list.Get(0), u"ConnStr=Provider=SQLOLEDB.1;Data Source=x");
    EXPECT_TRUE(ini->SectionExists(u"PAGING"));
    EXPECT_TRUE(ini->ValueExists(u"paging", u"ENABLED"));
    EXPECT_FALSE(ini->ValueExists(u"paging", u"Nope"));
}

TEST_P(IniReading, MissingFileReadsAsEmpty)
{
    auto ini = Open(dir_.Name() + u"absent.ini");
    EXPECT_EQ(ini->ReadString(u"DataProvider", u"ConnStr", u"default"), u"default");
    EXPECT_FALSE(ini->SectionExists(u"DataProvider"));
    TStringList list;
    list.Add(u"stale");
    ini->ReadSections(&list);
    EXPECT_EQ(list.GetCount(), 0);
}

TEST_P(IniReading, EntriesThatWouldCorruptTheFileAreRefused)
{
    auto ini = Open(dir_.Name() + u"w.ini");
    EXPECT_THROW(ini->WriteString(u"S", u"k", u"x\r\n[Other]\r\nk=v"), EIniFileException);
    EXPECT_THROW(ini->WriteString(u"S\n", u"k", u"v"), EIniFileException);
    EXPECT_THROW(ini->WriteString(u"S", u"a=b", u"v"), EIniFileException);
    EXPECT_THROW(ini->WriteString(u"S", u";k", u"v"), EIniFileException);
    ini->WriteString(u"S", u"k", u"a=b;c");
    EXPECT_EQ(ini->ReadString(u"s", u"K", u""), u"a=b;c");
    // An ANSI file (code page 1252) cannot hold U+0098 or Cyrillic: the
    // entry is refused rather than stored as '?'. What 1252 holds is kept.
    EXPECT_THROW(ini->WriteString(u"S", u"k\u0098", u"v"), EIniFileException);
    EXPECT_THROW(ini->WriteString(u"S", u"k", u"\u0416"), EIniFileException);
    ini->WriteString(u"S", u"caf\u00e9", u"\u20ac5");
    EXPECT_EQ(ini->ReadString(u"S", u"caf\u00e9", u""), u"\u20ac5");
    EXPECT_EQ(ini->ReadString(u"S", u"k", u""), u"a=b;c");
}

INSTANTIATE_TEST_SUITE_P(BothClasses, IniReading, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "MemIniFile" : "IniFile"; });

TEST(MemIniFile, WritesStayInMemoryUntilUpdateFile)
{
    TempFolder dir;
    WriteFileBytes(dir.Local("m.ini"), "\xEF\xBB\xBF; note\r\n[A]\r\nx=1\r\n");
    String name = dir.Name() + u"m.ini";
    TMemIniFile ini(name);
    EXPECT_EQ(ini.GetEncoding(), teUTF8);
    ini.WriteString(u"a", u"X", u"2");
    ini.WriteString(u"B", u"name", u"\u00C5sa");
    ini.WriteInteger(u"B", u"n", -5);
    ini.WriteBool(u"B", u"flag", true);
    EXPECT_EQ(ReadFileBytes(dir.Local("m.ini")), "\xEF\xBB\xBF; note\r\n[A]\r\nx=1\r\n");
    ini.UpdateFile();
    EXPECT_EQ(ReadFileBytes(dir.Local("m.ini")),
              "\xEF\xBB\xBF[A]\r\nX=2\r\n\r\n[B]\r\nname=\xC3\x85sa\r\nn=-5\r\nflag=1\r\n\r\n");

    ini.DeleteKey(u"b", u"N");
    ini.EraseSection(u"a");
    TStringList lines;
    ini.GetStrings(&lines);
    EXPECT_EQ(lines.GetText(), u"[B]\r\nname=\u00C5sa\r\nflag=1\r\n\r\n");
}

TEST(IniFile, WritesThroughAndKeepsTheRestOfTheFile)
{
    TempFolder dir;
    WriteFileBytes(dir.Local("w.ini"), "; keep me\r\n[A]\r\nx = 1 ; not a comment\r\n\r\n[B]\r\ny=2\r\n");
    String name = dir.Name() + u"w.ini";
    TIniFile writer(name);
    TIniFile reader(name);
    writer.WriteString(u"a", u"z", u"3");
    writer.WriteString(u"A", u"X", u"10");
    writer.WriteString(u"C", u"new", u"v");
    EXPECT_EQ(reader.ReadString(u"A", u"z", u""), u"3");
    EXPECT_EQ(ReadFileBytes(dir.Local("w.ini")),
              "; keep me\r\n[A]\r\nX=10\r\nz=3\r\n\r\n[B]\r\ny=2\r\n\r\n[C]\r\nnew=v\r\n");
    writer.DeleteKey(u"B", u"Y");
    writer.EraseSection(u"c");
    EXPECT_EQ(ReadFileBytes(dir.Local("w.ini")), "; keep me\r\n[A]\r\nX=10\r\nz=3\r\n\r\n[B]\r\n\r\n");
    EXPECT_FALSE(reader.SectionExists(u"B"));
}

TEST(IniFile, UnwritableFileRaisesIniError)
{
    TempFolder dir;
    WriteFileBytes(dir.Local("folder.ini/inner"), "");
    TIniFile ini(dir.Name() + u"folder.ini");
    try {
        ini.WriteString(u"S", u"k", u"v");
        ADD_FAILURE();
    } catch (const EIniFileException& e) {
        EXPECT_EQ(e.GetMessage(), u"Unable to write to " + dir.Name() + u"folder.ini");
    }
}

TEST(IniFile, FoundThroughADriveWithoutRegardToCase)
{
    TempFolder dir;
    WriteFileBytes(dir.Local("brevlund.cfg/brevlund.ini"), "[DataProvider]\r\nConnStr=Provider=SQLOLEDB.1\r\n");
    DriveMapScope drives(u"Q=" + UTF8ToString(dir.Local()));
    TMemIniFile ini(u"Q:\\BREVLUND.Cfg\\BREVLUND.INI");
    EXPECT_EQ(ini.ReadString(u"DataProvider", u"ConnStr", u""), u"Provider=SQLOLEDB.1");
}

// A write that fails part-way (here: the file-size limit, as a full disk
// would) must leave the old configuration whole and no stray file behind.
TEST(IniFiles, FailedWritesLeaveTheOldFileIntact)
{
    TempFolder dir;
    const std::string old = "; site\r\n[DataProvider]\r\nConnStr=old\r\n";
    WriteFileBytes(dir.Local("site.ini"), old);
    chmod(dir.Local("site.ini").c_str(), 0640);
    const String name = dir.Name() + u"site.ini";
    const String big(4096, u'x');

    TMemIniFile mem(name);
    mem.WriteString(u"DataProvider", u"ConnStr", big);
    {
        FileSizeLimit limit(1024);
        EXPECT_THROW(mem.UpdateFile(), EStreamError);
    }
    EXPECT_EQ(ReadFileBytes(dir.Local("site.ini")), old);
    EXPECT_EQ(EntriesIn(dir.Local()), 1u);

    TIniFile through(name);
    {
        FileSizeLimit limit(1024);
        EXPECT_THROW(through.WriteString(u"DataProvider", u"ConnStr", big), EIniFileException);
    }
    EXPECT_EQ(ReadFileBytes(dir.Local("site.ini")), old);
    EXPECT_EQ(EntriesIn(dir.Local()), 1u);

    // Without the limit both succeed, and the file keeps its permissions.
    through.WriteString(u"DataProvider", u"ConnStr", u"new");
    EXPECT_EQ(TMemIniFile(name).ReadString(u"DataProvider", u"ConnStr", u""), u"new");
    mem.UpdateFile();
    EXPECT_EQ(TMemIniFile(name).ReadString(u"DataProvider", u"ConnStr", u""), big);
    EXPECT_EQ(std::filesystem::status(dir.Local("site.ini")).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
    EXPECT_EQ(EntriesIn(dir.Local()), 1u);
}

// Filling a caller's list runs its change handler once, after the filling;
// what the handler raises reaches the caller.
TEST(IniFiles, RaisingChangeHandlerOfTheCallersListReachesTheCaller)
{
    TempFolder dir;
    WriteFileBytes(dir.Local("h.ini"), "[A]\r\nx=1\r\n[B]\r\ny=2\r\n");
    const String name = dir.Name() + u"h.ini";
    TMemIniFile mem(name);
    TIniFile file(name);
    for (TCustomIniFile* ini : {static_cast<TCustomIniFile*>(&mem), static_cast<TCustomIniFile*>(&file)}) {
        TStringList target;
        int changed = 0;
        target.SetOnChange([&](TObject*) {
            ++changed;
            Abort();
        });
        EXPECT_THROW(ini->ReadSections(&target), EAbort) << StringToUTF8(ini->ClassName());
        EXPECT_THROW(ini->ReadSectionValues(u"A", &target), EAbort) << StringToUTF8(ini->ClassName());
        EXPECT_EQ(changed, 2);
        EXPECT_EQ(target.GetUpdateCount(), 0);
        EXPECT_EQ(target.GetText(), u"x=1\r\n");
    }
}
