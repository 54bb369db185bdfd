#include "ClassesTestSupport.h"

#include "rtl/Exceptions.h"
#include "rtl/Paths.h"
#include "rtl/Streams.h"
#include "rtl/SysServices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <unistd.h>

namespace {

// A folder mapped as drive Q, and R as a remote drive over a sub-folder.
class MappedDrive : public ::testing::Test {
protected:
    MappedDrive() : drives_(u"Q=" + UTF8ToString(dir_.Local()) + u";r=" + UTF8ToString(dir_.Local("net")) + u":remote")
    {
        WriteFileBytes(dir_.Local("Brevlund.Cfg/brevlund.ini"), "[x]");
        WriteFileBytes(dir_.Local("net/share.txt"), "s");
    }
    TempFolder dir_;
    DriveMapScope drives_;
};

// Runs the test body with the current folder moved, and moves it back.
struct CurrentFolderScope {
    explicit CurrentFolderScope(const std::string& path) : old_(std::filesystem::current_path())
    {
        std::filesystem::current_path(path);
    }
    ~CurrentFolderScope() { std::filesystem::current_path(old_); }
    std::filesystem::path old_;
};

} // namespace

TEST_F(MappedDrive, LooksUpEachComponentWithoutRegardToCase)
{
    EXPECT_EQ(MapToLocalPath(u"Q:\\BREVLUND.CFG\\BREVLUND.INI"), dir_.Local("Brevlund.Cfg/brevlund.ini"));
    EXPECT_EQ(MapToLocalPath(u"q:/brevlund.cfg/Missing/File.txt"), dir_.Local("Brevlund.Cfg/Missing/File.txt"));
    // ".." never leaves the drive's folder.
    EXPECT_EQ(MapToLocalPath(u"Q:\\..\\..\\etc\\passwd"), dir_.Local("etc/passwd"));
    EXPECT_EQ(MapToLocalPath(u"Q:\\"), dir_.Local());
    EXPECT_EQ(MapToLocalPath(u"R:\\SHARE.TXT"), dir_.Local("net/share.txt"));
    EXPECT_EQ(MapToLocalPath(u"Z:\\x"), "");
    EXPECT_EQ(MapToLocalPath(u"\\\\server\\share\\x"), "");
    // A local name is used as it is, with the same case-insensitive lookup.
    EXPECT_EQ(MapToLocalPath(UTF8ToString(dir_.Local("BREVLUND.CFG")) + u"\\BREVLUND.INI"),
              dir_.Local("Brevlund.Cfg/brevlund.ini"));

    EXPECT_TRUE(FileExists(u"Q:\\Brevlund.cfg\\BREVLUND.ini"));
    EXPECT_FALSE(FileExists(u"Q:\\Brevlund.cfg"));
    EXPECT_TRUE(DirectoryExists(u"Q:\\BREVLUND.CFG\\"));
    EXPECT_TRUE(DirectoryExists(u"Q:\\"));
    EXPECT_FALSE(FileExists(u"\\\\server\\share\\brevlund.ini"));
    EXPECT_FALSE(FileExists(u"Z:\\BREVLUND.CFG\\BREVLUND.INI"));
    EXPECT_FALSE(FileExists(u""));
}

TEST_F(MappedDrive, DriveTypes)
{
    SetDriveMap(u"Q=" + UTF8ToString(dir_.Local()) + u";D=" + UTF8ToString(dir_.Local("net")) +
                u":remote;E=" + UTF8ToString(dir_.Local()) + u":cdrom;F=" + UTF8ToString(dir_.Local()) +
                u":REMOVABLE;G=" + UTF8ToString(dir_.Local()) + u":ramdisk;H=" + UTF8ToString(dir_.Local("gone")));
    struct Case {
        const char16_t* root;
        Cardinal type;
    };
    const Case cases[] = {
        {u"Q:\\", DRIVE_FIXED},       {u"q:", DRIVE_FIXED},         {u"Q", DRIVE_FIXED},
        {u"D:\\", DRIVE_REMOTE},      {u"E:\\", DRIVE_CDROM},       {u"F:\\", DRIVE_REMOVABLE},
        {u"G:\\", DRIVE_RAMDISK},     {u"H:\\", DRIVE_NO_ROOT_DIR}, {u"C:\\", DRIVE_NO_ROOT_DIR},
        {u"Q:\\Brevlund.Cfg\\", DRIVE_NO_ROOT_DIR},
    };
    for (const Case& c : cases) EXPECT_EQ(GetDriveType(c.root), c.type) << StringToUTF8(c.root);
}

TEST(Paths, DriveMapComesFromTheEnvironment)
{
    TempFolder dir;
    setenv("KVX_DRIVES", (" X=" + dir.Local() + ":remote ;;Y=" + dir.Local("gone") + ";").c_str(), 1);
    ReloadDriveMap();
    EXPECT_EQ(GetDriveType(u"X:\\"), DRIVE_REMOTE);
    EXPECT_EQ(GetDriveType(u"Y:\\"), DRIVE_NO_ROOT_DIR);

    // A malformed map is refused at its first use (and every later one),
    // naming the entry; it never works silently as another map.
    setenv("KVX_DRIVES", ("X=" + dir.Local() + ";1=/x").c_str(), 1);
    ReloadDriveMap();
    try {
        GetDriveType(u"X:\\");
        ADD_FAILURE();
    } catch (const EArgumentException& e) {
        EXPECT_EQ(e.GetMessage(), u"Invalid KVX_DRIVES entry \"1=/x\": the drive must be a single letter A to Z");
    }
    EXPECT_THROW(FileExists(u"X:\\a"), EArgumentException);
    unsetenv("KVX_DRIVES");
    ReloadDriveMap();
    EXPECT_EQ(GetDriveType(u"X:\\"), DRIVE_NO_ROOT_DIR);
}

TEST_F(MappedDrive, MalformedDriveEntriesAreRefused)
{
    struct Case {
        const char16_t* entry;
        const char16_t* reason;
    };
    const Case cases[] = {
        {u"/srv/c", u"expected a drive letter, '=' and a folder"},
        {u"=/srv/c", u"no drive letter before '='"},
        {u"CD=/srv/c", u"the drive must be a single letter A to Z"},
        {u"\u00C5=/srv/c", u"the drive must be a single letter A to Z"},
        {u"C=", u"no folder after '='"},
        {u"C=:remote", u"no folder after '='"},
        {u"C=/srv/c:remotr", u"unknown drive type (fixed, remote, removable, cdrom or ramdisk)"},
        {u"C=/srv/c:fixed=\\\\srv\\s", u"only a remote drive names a share"},
        {u"C=/srv/c:remote=\\\\srv", u"the share must be \\\\server\\share"},
        {u"c=/srv/other", u"the drive letter is given twice"},
        {u"D=srv/d", u"the folder must be an absolute path, starting with '/'"},
        {u"D=./d:remote", u"the folder must be an absolute path, starting with '/'"},
    };
    for (const Case& c : cases) {
        try {
            SetDriveMap(String(u"C=/srv/c;") + c.entry);
            ADD_FAILURE() << StringToUTF8(c.entry);
        } catch (const EArgumentException& e) {
            EXPECT_EQ(e.GetMessage(), u"Invalid KVX_DRIVES entry \"" + String(c.entry) + u"\": " + c.reason);
        }
    }
    // A refused map leaves the one in force as it was.
    EXPECT_TRUE(FileExists(u"Q:\\BREVLUND.CFG\\BREVLUND.INI"));
    // A colon inside a folder's path is no type.
    SetDriveMap(u"Q=" + UTF8ToString(dir_.Local()) + u";W=/srv/a:b/c");
    EXPECT_EQ(MapToLocalPath(u"W:\\x"), "/srv/a:b/c/x");
}

// A UNC name reaches the folder of the remote drive that names its share;
// other shares stay unreachable, with the error of a missing network path.
TEST_F(MappedDrive, UncNamesGoThroughTheDriveOfTheirShare)
{
    WriteFileBytes(dir_.Local("net/lib/deep.txt"), "d");
    SetDriveMap(u"Q=" + UTF8ToString(dir_.Local()) + u";N=" + UTF8ToString(dir_.Local("net")) +
                u":remote=\\\\srv\\share;M=" + UTF8ToString(dir_.Local("net/lib")) +
                u":remote=\\\\SRV\\Share\\Lib");
    EXPECT_TRUE(FileExists(u"\\\\srv\\share\\SHARE.TXT"));
    EXPECT_TRUE(FileExists(u"\\\\SRV\\SHARE/share.txt"));
    EXPECT_EQ(MapToLocalPath(u"\\\\Srv\\Share\\..\\..\\share.txt"), dir_.Local("net/share.txt"));
    // The drive naming the longer part of the name wins.
    EXPECT_EQ(MapToLocalPath(u"\\\\srv\\share\\lib\\DEEP.TXT"), dir_.Local("net/lib/deep.txt"));
    {
        TFileStream stream(u"\\\\srv\\share\\share.txt", fmOpenRead);
        EXPECT_EQ(stream.GetSize(), 1);
    }

    for (const char16_t* name : {u"\\\\srv\\other\\share.txt", u"\\\\elsewhere\\share\\share.txt"}) {
        SCOPED_TRACE(StringToUTF8(name));
        EXPECT_EQ(MapToLocalPath(name), "");
        SetLastError(0);
        EXPECT_FALSE(FileExists(name));
        EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
        EXPECT_FALSE(DeleteFile(name));
        EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
        EXPECT_FALSE(ForceDirectories(name));
        EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
        try {
            TFileStream stream(name, fmOpenRead);
            ADD_FAILURE();
        } catch (const EFOpenError& e) {
            EXPECT_NE(e.GetMessage().find(SysErrorMessage(ERROR_BAD_NETPATH)), String::npos);
        }
    }
}

// Two local names that are not valid UTF-8 both decode to U+FFFD; asking
// for the decoded text must open neither of them (nor anything else).
TEST_F(MappedDrive, NamesThatAreNotUtf8AreMatchedByTheirBytes)
{
    WriteFileBytes(dir_.Local("a\xFF"), "ff");
    WriteFileBytes(dir_.Local("a\xFE"), "fe");
    for (const char16_t* name : {u"Q:\\a\uFFFD", u"Q:\\A\uFFFD"}) {
        EXPECT_FALSE(FileExists(name)) << StringToUTF8(name);
        EXPECT_THROW(TFileStream(name, fmOpenRead), EFOpenError);
    }
    // A real U+FFFD in a name is an ordinary character.
    WriteFileBytes(dir_.Local("a\xEF\xBF\xBD"), "real");
    EXPECT_EQ(MapToLocalPath(u"Q:\\A\uFFFD"), dir_.Local("a\xEF\xBF\xBD"));
    // A lone surrogate has no exact local form: it names no file at all.
    const String lone = String(u"Q:\\a") + Char(0xD800);
    EXPECT_EQ(MapToLocalPath(lone), "");
    EXPECT_FALSE(FileExists(lone));
    EXPECT_THROW(TFileStream(lone, fmCreate), EFCreateError);
    // The files themselves are untouched.
    EXPECT_EQ(ReadFileBytes(dir_.Local("a\xFF")), "ff");
    EXPECT_EQ(ReadFileBytes(dir_.Local("a\xFE")), "fe");
}

TEST(Paths, NameParts)
{
    struct Case {
        const char16_t* name;
        const char16_t* path;
        const char16_t* dir;
        const char16_t* file;
        const char16_t* ext;
        const char16_t* drive;
    };
    const Case cases[] = {
        {u"C:\\App\\BREVLUND.APP\\prog.exe", u"C:\\App\\BREVLUND.APP\\", u"C:\\App\\BREVLUND.APP", u"prog.exe", u".exe", u"C:"},
        {u"C:\\prog", u"C:\\", u"C:\\", u"prog", u"", u"C:"},
        {u"C:prog.x", u"C:", u"C:", u"prog.x", u".x", u"C:"},
        {u"\\\\srv\\share\\dir\\f.tar.gz", u"\\\\srv\\share\\dir\\", u"\\\\srv\\share\\dir", u"f.tar.gz", u".gz", u"\\\\srv\\share"},
        {u"/opt/kvx/bin/service", u"/opt/kvx/bin/", u"/opt/kvx/bin", u"service", u"", u""},
        {u"dir.d\\file", u"dir.d\\", u"dir.d", u"file", u"", u""},
        {u"plain", u"", u"", u"plain", u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StringToUTF8(c.name));
        EXPECT_EQ(ExtractFilePath(c.name), c.path);
        EXPECT_EQ(ExtractFileDir(c.name), c.dir);
        EXPECT_EQ(ExtractFileName(c.name), c.file);
        EXPECT_EQ(ExtractFileExt(c.name), c.ext);
        EXPECT_EQ(ExtractFileDrive(c.name), c.drive);
    }
    EXPECT_EQ(ChangeFileExt(u"C:\\a.b\\log.txt", u".bak"), u"C:\\a.b\\log.bak");
    EXPECT_EQ(ChangeFileExt(u"C:\\a.b\\log", u".bak"), u"C:\\a.b\\log.bak");
    EXPECT_EQ(ChangeFileExt(u"x.ini", u""), u"x");
    EXPECT_EQ(IncludeTrailingPathDelimiter(u"C:\\a"), u"C:\\a\\");
    EXPECT_EQ(IncludeTrailingPathDelimiter(u"C:\\a\\"), u"C:\\a\\");
    EXPECT_EQ(IncludeTrailingPathDelimiter(u"/tmp/a"), u"/tmp/a/");
    EXPECT_EQ(ExcludeTrailingPathDelimiter(u"C:\\a\\"), u"C:\\a");
    EXPECT_EQ(ExcludeTrailingPathDelimiter(u"C:\\a"), u"C:\\a");
}

TEST_F(MappedDrive, ExpandFileNameAndCurrentFolder)
{
    EXPECT_EQ(ExpandFileName(u"C:\\a\\..\\b\\.\\c"), u"C:\\b\\c");
    EXPECT_EQ(ExpandFileName(u"C:\\..\\x\\"), u"C:\\x\\");
    EXPECT_EQ(ExpandFileName(u"\\\\srv\\share\\a\\..\\b"), u"\\\\srv\\share\\b");
    EXPECT_EQ(ExpandFileName(u"/tmp/./a/../b"), u"/tmp/b");

    std::filesystem::create_directories(dir_.Local("Work"));
    CurrentFolderScope cwd(dir_.Local("Work"));
    EXPECT_EQ(GetCurrentDir(), u"Q:\\Work");
    EXPECT_EQ(ExpandFileName(u"..\\BREVLUND.Cfg\\BREVLUND.ini"), u"Q:\\BREVLUND.Cfg\\BREVLUND.ini");
    EXPECT_EQ(ExpandFileName(u"\\root.txt"), u"Q:\\root.txt");
    EXPECT_EQ(ExpandFileName(u"q:sub"), u"q:\\Work\\sub");
    // Relative names resolve against the current folder, like the system's.
    EXPECT_TRUE(FileExists(u"..\\brevlund.cfg\\brevlund.ini"));
    EXPECT_TRUE(FileExists(u"\\BREVLUND.CFG\\BREVLUND.INI"));
    EXPECT_EQ(LocalToWindowsPath(dir_.Local("net/share.txt")), u"R:\\share.txt");
    EXPECT_EQ(LocalToWindowsPath("/elsewhere/x"), u"/elsewhere/x");
}

TEST_F(MappedDrive, NetworkDrivesExpandToTheirShare)
{
    SetDriveMap(u"Q=" + UTF8ToString(dir_.Local()) + u";N=" + UTF8ToString(dir_.Local("net")) +
                u":Remote=\\\\srv\\lib\\;R=" + UTF8ToString(dir_.Local("net")) + u":remote");
    EXPECT_EQ(GetDriveType(u"N:\\"), DRIVE_REMOTE);
    EXPECT_TRUE(FileExists(u"N:\\SHARE.TXT"));
    EXPECT_EQ(ExpandUNCFileName(u"n:\\a\\..\\Lib"), u"\\\\srv\\lib\\Lib");
    EXPECT_EQ(ExpandUNCFileName(u"N:\\"), u"\\\\srv\\lib\\");
    // Drives without a share, and other names, expand as ExpandFileName does.
    EXPECT_EQ(ExpandUNCFileName(u"R:\\x\\.\\y"), u"R:\\x\\y");
    EXPECT_EQ(ExpandUNCFileName(u"Q:\\Lib"), u"Q:\\Lib");
    EXPECT_EQ(ExpandUNCFileName(u"\\\\other\\s\\a"), u"\\\\other\\s\\a");
}

TEST_F(MappedDrive, CreateDeleteAndRename)
{
    EXPECT_TRUE(ForceDirectories(u"Q:\\BREVLUND.CFG\\Logs\\2024\\"));
    EXPECT_TRUE(std::filesystem::is_directory(dir_.Local("Brevlund.Cfg/Logs/2024")));
    EXPECT_TRUE(ForceDirectories(u"Q:\\"));
    EXPECT_FALSE(ForceDirectories(u""));
    EXPECT_FALSE(ForceDirectories(u"\\\\srv\\share\\x"));

    WriteFileBytes(dir_.Local("a.txt"), "a");
    WriteFileBytes(dir_.Local("b.txt"), "b");
    EXPECT_FALSE(RenameFile(u"Q:\\A.TXT", u"Q:\\B.TXT")); // never replaces
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ReadFileBytes(dir_.Local("b.txt")), "b");
    EXPECT_TRUE(RenameFile(u"Q:\\A.TXT", u"Q:\\c.txt"));
    EXPECT_TRUE(FileExists(u"Q:\\C.TXT"));
    EXPECT_TRUE(DeleteFile(u"Q:\\C.txt"));
    EXPECT_FALSE(DeleteFile(u"Q:\\C.txt"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteFile(u"Q:\\Brevlund.Cfg"));
}
