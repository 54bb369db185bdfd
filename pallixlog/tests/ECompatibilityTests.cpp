// Names, paths, wildcards, files and times of the logger's compatibility
// layer.

#include "pallixlog/ECompatibility.h"

#include "pallixlog/EOSErrors.h"

#include "rtl/Streams.h"
#include "rtl/tests/OtherProcess.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/Registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A scratch folder named in the Windows style the routines take.
class TempFolder {
public:
    TempFolder()
    {
        char tmpl[] = "/tmp/kvxcompatXXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempFolder() { fs::remove_all(path_); }
    const std::string& Local() const { return path_; }
    String Win() const { return UTF8ToString(path_); }
    void Touch(const std::string& rel, const std::string& bytes = "x") const
    {
        fs::create_directories(fs::path(path_ + "/" + rel).parent_path());
        std::ofstream(path_ + "/" + rel) << bytes;
    }

private:
    std::string path_;
};

// The lines sorted, one after the other with CR LF. (Not TStringList::Sort:
// its merge buffer trips the probe tests' counting operator delete.)
String SortedText(const TStringList& list)
{
    std::vector<String> lines;
    for (Integer i = 0; i < list.GetCount(); ++i)
        lines.push_back(list.Get(i));
    std::sort(lines.begin(), lines.end());
    String text;
    for (const String& l : lines)
        text += l + u"\r\n";
    return text;
}

} // namespace

TEST(CompatTexts, WildcardMatchTable)
{
    struct Case {
        const Char* mask;
        const Char* text;
        bool match;
    } cases[] = {
        {u"a*z", u"abcdefz", true}, {u"a?z", u"az", false}, {u"a?z", u"abz", true}, {u"*", u"", true},
        {u"*.txt", u"x.txt.txt", true}, {u"*b*b", u"abab", true}, {u"A*", u"abc", false}, {u"a", u"", false},
        {u"*a*b*c", u"xaxbxcx", false}, {u"ab*", u"ab", true},
        // A "*" in the text does not turn the mask's "*" into a literal.
        {u"*?", u"*pP", true}, {u"*x", u"*ax", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WildcardMatch(c.mask, c.text, 1), c.match) << String(c.mask).size() << " " << StringToUTF8(c.mask)
                                                            << " / " << StringToUTF8(c.text);
    EXPECT_TRUE(WildcardMatch(u"c*", u"abcd", 3));
    try {
        WildcardMatch(u"", u"abc", 1);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.GetMessage(), u"Search string cannot be blank");
    }
    try {
        WildcardMatch(u"a", u"abc", 4);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.GetMessage(), u"Argument out of range");
    }
}

TEST(CompatTexts, MatchesFileMask)
{
    EXPECT_TRUE(MatchesFileMask(u"README", u"*.*", true));
    EXPECT_TRUE(MatchesFileMask(u"README", u"*.", true));
    EXPECT_TRUE(MatchesFileMask(u"anything", u"", true));
    EXPECT_TRUE(MatchesFileMask(u"Report.PX", u"*.px", false));
    EXPECT_FALSE(MatchesFileMask(u"Report.PX", u"*.px", true));
    EXPECT_FALSE(MatchesFileMask(u"Report.pxx", u"*.px", false));
}

TEST(CompatTexts, DecodeUTF8StrictFollowsRfc3629)
{
    struct Case {
        std::string bytes;
        bool ok;
        String text;
    } cases[] = {
        {"", true, u""},
        {"abc", true, u"abc"},
        {"\xC3\xA9", true, u"\u00E9"},
        {"\xE2\x82\xAC", true, u"\u20AC"},
        {"\xF0\x9F\x98\x80", true, u"\U0001F600"},
        {"\xF4\x8F\xBF\xBF", true, u"\U0010FFFF"},
        {"\xEF\xBF\xBF", true, u"\uFFFF"},
        {"\xC0\xAF", false, u""},             // overlong "/"
        {"\xC1\xBF", false, u""},             // overlong
        {"\xE0\x80\xAF", false, u""},         // overlong 3-byte
        {"\xF0\x80\x80\xAF", false, u""},     // overlong 4-byte
        {"\xED\xA0\x80", false, u""},         // encoded high surrogate
        {"\xED\xBF\xBF", false, u""},         // encoded low surrogate
        {"\xF4\x90\x80\x80", false, u""},     // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", false, u""}, // 5-byte lead
        {"\xFC\x84\x80\x80\x80\x80", false, u""},
        {"\x80", false, u""},
        {"\xFE", false, u""},
        {"\xFF", false, u""},
        {"\xE2\x82", false, u""}, // cut short
        {"\xC3\x28", false, u""}, // bad continuation
    };
    for (const Case& c : cases) {
        String out;
        EXPECT_EQ(DecodeUTF8Strict(c.bytes, out), c.ok) << testing::PrintToString(c.bytes);
        if (c.ok) {
            EXPECT_EQ(out, c.text);
        }
    }
    String name;
    EXPECT_TRUE(DecodeUTF8Name("Caf\xC3\xA9", name));
    EXPECT_EQ(name, u"Caf\u00E9");
}

TEST(CompatTexts, PositionsSplitsAndReplace)
{
    EXPECT_EQ(PosFrom(u"ab", u"abxab", 2), 4);
    EXPECT_EQ(PosFrom(u"ab", u"abxab", 5), 0);
    EXPECT_EQ(LastPosBefore(u"ab", u"abxab", 100), 4); // clamped to the last start
    EXPECT_EQ(LastPosBefore(u"ab", u"abxab", 3), 1);
    EXPECT_EQ(TextAfter(u"=", u"key=value=x"), u"value=x");
    EXPECT_EQ(TextAfter(u"#", u"key"), u"");
    EXPECT_EQ(CopyFrom(u"abcdef", 3), u"cdef");
    EXPECT_EQ(CopyFrom(u"abc", 9), u"");

    String text = u"a;b;;c";
    EXPECT_EQ(SplitFirst(text, u';'), u"a");
    EXPECT_EQ(text, u"b;;c");
    TStringList list;
    SplitToList(u"a;b;;c", u';', &list);
    ASSERT_EQ(list.GetCount(), 4);
    EXPECT_EQ(list.Get(2), u"");
    String whole = u"nodelim";
    EXPECT_EQ(SplitFirst(whole, u';'), u"nodelim");
    EXPECT_TRUE(whole.empty());

    EXPECT_EQ(StringReplaceCompat(u"aXbxc", u"x", u"-", 0), u"aXb-c");
    EXPECT_EQ(StringReplaceCompat(u"aXbxc", u"x", u"-", 2), u"a-bxc");
    EXPECT_EQ(StringReplaceCompat(u"aXbxc", u"x", u"--", 3), u"a--b--c");
    EXPECT_EQ(PosExCompat(u"b", u"abc", 0), 0);
    EXPECT_TRUE(SameTextPrefix(u"HELLO world", u"hello", 5));
    EXPECT_FALSE(SameTextPrefix(u"HEL", u"hello", 5));

    String cut = String(u"ab") + Char(0) + u"cd";
    CutAtNullChar(cut);
    EXPECT_EQ(cut, u"ab");
    EXPECT_TRUE(IsIdentifierChar(u'\u00E9'));
    EXPECT_TRUE(IsIdentifierChar(u'\u00B7'));
    EXPECT_FALSE(IsIdentifierChar(u'\u00D7'));
    EXPECT_FALSE(IsIdentifierChar(u'-'));
}

TEST(CompatPaths, FormsAndUncNames)
{
    struct Case {
        const Char* path;
        bool unc;
        bool absolute;
    } cases[] = {
        {u"\\\\srv\\share", true, true},        {u"\\\\srv\\share\\dir\\f.txt", true, true},
        {u"\\\\?\\UNC\\srv\\share", true, true}, {u"\\\\srv\\sh*re", false, false},
        {u"\\\\?\\UNC\\sh*re\\x", false, false}, {u"\\\\123\\share", false, false},
        {u"\\\\srv", false, false},              {u"C:\\dir", false, true},
        {u"\\\\.\\C:\\dir", false, true},        {u"C:dir", false, false},
        {u"dir\\file", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsUNCPath(c.path), c.unc) << StringToUTF8(c.path);
        EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << StringToUTF8(c.path);
    }
    EXPECT_TRUE(HasDevicePrefix(u"\\\\.\\PhysicalDrive0"));
    EXPECT_EQ(AddTrailingBackslash(u""), u"\\");
    EXPECT_EQ(AddTrailingBackslash(u"C:\\a\\"), u"C:\\a\\");
    EXPECT_EQ(RemoveTrailingBackslash(u"C:\\a\\"), u"C:\\a");
    EXPECT_EQ(RemoveExtension(u"C:\\dir.v2\\file"), u"C:\\dir.v2\\file");
    EXPECT_EQ(RemoveExtension(u"C:\\dir\\file.tar.gz"), u"C:\\dir\\file.tar");
    EXPECT_EQ(ExtractFileNameNoExt(u"C:\\dir\\report.px"), u"report");
}

TEST(CompatFiles, FindFilesAndMasks)
{
    TempFolder t;
    t.Touch("a.px");
    t.Touch("b.PXF");
    t.Touch("c.txt");
    t.Touch("sub/d.px");
    t.Touch("sub/deeper/e.px");
    TStringList names;
    ASSERT_TRUE(FindFilesByMasks(t.Win() + u"\\*.px;*.pxf", FILE_ATTRIBUTES_ALL, &names));
    EXPECT_EQ(SortedText(names), u"a.px\r\nb.PXF\r\n");

    TStringList folders;
    ASSERT_TRUE(FindFilesByMasks(t.Win() + u"\\*.*", FILE_ATTRIBUTE_DIRECTORY, &folders));
    EXPECT_EQ(folders.GetText(), u"sub\r\n");

    TStringList all;
    ASSERT_TRUE(FindFiles(t.Win() + u"\\*.px", 0, &all, nullptr, u"", FIND_RECURSIVE | FIND_FULL_PATHS, 0));
    EXPECT_EQ(SortedText(all), t.Win() + u"\\a.px\r\n" + t.Win() + u"\\sub\\d.px\r\n" + t.Win() +
                                   u"\\sub\\deeper\\e.px\r\n");

    TStringList masked;
    FindFiles(t.Win() + u"\\*.px", 0, &masked, nullptr, u"*deeper*", FIND_RECURSIVE | FIND_FOLDER_MASK, 0);
    EXPECT_EQ(masked.GetText(), u"e.px\r\n");

    TStringList byCallback;
    FindFiles(t.Win() + u"\\*.*", 0, &byCallback, [](Cardinal, const TPXSearchRec& e) { return e.Name == u"c.txt"; },
              u"", 0, 4);
    EXPECT_EQ(byCallback.GetText(), u"c.txt\r\n");
    TStringList dirsOnly;
    FindFiles(t.Win() + u"\\*", FILE_ATTRIBUTE_DIRECTORY, &dirsOnly, nullptr, u"", 0, 2);
    EXPECT_EQ(dirsOnly.GetText(), u"sub\r\n");

    EXPECT_FALSE(FindFilesByMasks(t.Win() + u"\\missing\\*.px", FILE_ATTRIBUTES_ALL, &names));
}

TEST(CompatFiles, DelTreeHonoursTheVeto)
{
    TempFolder t;
    t.Touch("tree/keep.px");
    t.Touch("tree/sub/drop.txt");
    String tree = t.Win() + u"\\tree";
    EXPECT_FALSE(DelTree(tree, false, [](const String& f, Cardinal) { return !EndsStr(u"keep.px", f); }));
    EXPECT_TRUE(fs::exists(t.Local() + "/tree/keep.px"));
    EXPECT_FALSE(fs::exists(t.Local() + "/tree/sub"));

    EXPECT_TRUE(DelTree(tree, true, nullptr));
    EXPECT_FALSE(fs::exists(t.Local() + "/tree"));
    EXPECT_THROW(DelTree(u"", false, nullptr), EAssertionFailed);
}

TEST(CompatFiles, DelTreeNeverFollowsLinks)
{
    TempFolder t;
    t.Touch("outside/keep.txt");
    t.Touch("outside/sub/keep2.txt");
    t.Touch("tree/a.txt");
    t.Touch("tree/sub/b.txt");
    fs::create_directory_symlink(t.Local() + "/outside", t.Local() + "/tree/sub/dirlink");
    fs::create_symlink(t.Local() + "/outside/keep.txt", t.Local() + "/tree/filelink");
    fs::create_symlink(t.Local() + "/nowhere", t.Local() + "/tree/dangling");
    EXPECT_TRUE(DelTree(t.Win() + u"/tree", false, nullptr));
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.Local() + "/tree")));
    EXPECT_TRUE(fs::exists(t.Local() + "/outside/keep.txt"));
    EXPECT_TRUE(fs::exists(t.Local() + "/outside/sub/keep2.txt"));

    // A folder named for deletion that is itself a link: the link goes.
    fs::create_directory_symlink(t.Local() + "/outside", t.Local() + "/link");
    EXPECT_TRUE(DelTree(t.Win() + u"/link/", false, nullptr));
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.Local() + "/link")));
    EXPECT_TRUE(fs::exists(t.Local() + "/outside/keep.txt"));
    EXPECT_FALSE(DelTree(t.Win() + u"/missing", false, nullptr));
}

TEST(CompatFiles, PrivateFoldersAreTheUsersOwn)
{
    TempFolder t;
    auto mode = [](const std::string& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st.st_mode & 07777;
    };
    // Made for the owner only, whatever the umask allows.
    const mode_t old = ::umask(0);
    EXPECT_TRUE(ForcePrivateFolder(t.Win() + u"/made"));
    ::umask(old);
    EXPECT_EQ(mode(t.Local() + "/made"), 0700u);
    // Found open to others: closed.
    fs::create_directory(t.Local() + "/open");
    ::chmod((t.Local() + "/open").c_str(), 0777);
    EXPECT_TRUE(ForcePrivateFolder(t.Win() + u"/open/"));
    EXPECT_EQ(mode(t.Local() + "/open"), 0700u);
    // A link (even to a folder of one's own) and a file are refused and left
    // as they were.
    fs::create_directory_symlink(t.Local() + "/made", t.Local() + "/link");
    EXPECT_FALSE(ForcePrivateFolder(t.Win() + u"/link"));
    EXPECT_TRUE(fs::is_symlink(t.Local() + "/link"));
    t.Touch("file");
    EXPECT_FALSE(ForcePrivateFolder(t.Win() + u"/file"));
    // Another user's folder: root's /, or any folder owned by someone else.
    if (::geteuid() != 0) {
        EXPECT_FALSE(ForcePrivateFolder(u"/usr"));
    } else {
        fs::create_directory(t.Local() + "/theirs");
        ASSERT_EQ(::chown((t.Local() + "/theirs").c_str(), 65534, 65534), 0);
        ::chmod((t.Local() + "/theirs").c_str(), 0777);
        EXPECT_FALSE(ForcePrivateFolder(t.Win() + u"/theirs"));
        EXPECT_EQ(mode(t.Local() + "/theirs"), 0777u);
    }
}

TEST(CompatFiles, WholeFileReadsAndWritesDenyWritingToOthers)
{
    TempFolder t;
    const String file = t.Win() + u"\\held.ini";
    WriteBytesToFile(file, "[a]", false);
    struct Case {
        const char* What;
        Word Held;
        int Load, Write, Append;
    } cases[] = {
        {"a writer that denies writing", fmOpenReadWrite | fmShareDenyWrite, 1, 1, 1},
        {"a reader that denies writing", fmOpenRead | fmShareDenyWrite, 0, 1, 1},
        {"a writer that denies nothing", fmOpenReadWrite | fmShareDenyNone, 1, 1, 1},
        {"a reader that denies nothing", fmOpenRead | fmShareDenyNone, 0, 0, 0},
    };
    for (const Case& c : cases) {
        TFileStream held(file, c.Held);
        EXPECT_EQ(StepInOtherProcess([&] { LoadFileToAnsiString(file); }), c.Load) << c.What;
        EXPECT_EQ(StepInOtherProcess([&] { WriteBytesToFile(file, "[a]", false); }), c.Write) << c.What;
        EXPECT_EQ(StepInOtherProcess([&] { WriteBytesToFile(file, "", true); }), c.Append) << c.What;
    }
    // Nothing refused reached the file.
    EXPECT_EQ(LoadFileToAnsiString(file), "[a]");
}

TEST(CompatFiles, ReadWriteSizesAndFolders)
{
    TempFolder t;
    String file = t.Win() + u"\\new\\deep\\f.bin";
    ASSERT_TRUE(ForceDirectoriesCompat(t.Win() + u"\\new\\deep\\"));
    WriteBytesToFile(file, std::string("ab\0c", 4), false);
    WriteBytesToFile(file, "de", true);
    EXPECT_EQ(LoadFileToAnsiString(file), std::string("ab\0cde", 6));
    EXPECT_EQ(GetFileSizeByName(file), 6);
    EXPECT_EQ(GetFileSizeByName(t.Win() + u"\\none"), -1);
    EXPECT_THROW(GetFileSizeOrRaise(t.Win() + u"\\none"), EOSError);
    EXPECT_THROW(LoadFileToAnsiString(t.Win() + u"\\none"), EFOpenError);
    TDateTime modified = 0;
    EXPECT_TRUE(GetFileModifiedTime(file, modified));
    EXPECT_GT(modified, 40000.0); // a date after 2009, in local time
    EXPECT_FALSE(GetFileModifiedTime(t.Win() + u"\\none", modified));
}

namespace {

Cardinal ZoneEst(TPXTimeZoneInfo& info)
{
    info = TPXTimeZoneInfo{};
    info.Bias = 300;
    return TIME_ZONE_ID_STANDARD;
}
Cardinal ZoneDaylight(TPXTimeZoneInfo& info)
{
    info = TPXTimeZoneInfo{};
    info.Bias = 300;
    info.DaylightBias = -60;
    info.StandardBias = 30; // must not count while daylight time is on
    return TIME_ZONE_ID_DAYLIGHT;
}
Cardinal ZoneBroken(TPXTimeZoneInfo&) { return TIME_ZONE_ID_INVALID; }

struct ZoneScope {
    explicit ZoneScope(TTimeZoneSource s) { SetTimeZoneSource(s); }
    ~ZoneScope() { SetTimeZoneSource(nullptr); }
};

} // namespace

TEST(CompatTimes, ConversionsAndZones)
{
    EXPECT_EQ(UnixTimeToDateTime(0), 25569.0);
    EXPECT_EQ(UnixTimeToDateTime(86400 + 43200), 25570.5);
    EXPECT_EQ(DateTimeToFileTime(25569.0), 116444736000000000LL);
    EXPECT_EQ(FileTimeToDateTime(116444736000000000LL), 25569.0);
    EXPECT_EQ(DateTimeToFileTime(FileTimeToDateTime(132000000000000000LL)), 132000000000000000LL);
    {
        ZoneScope z(ZoneEst);
        EXPECT_DOUBLE_EQ(UTCToLocalDateTime(25569.5), 25569.5 - 300.0 / 1440);
        EXPECT_DOUBLE_EQ(LocalToUTCDateTime(25569.5), 25569.5 + 300.0 / 1440);
        EXPECT_DOUBLE_EQ(FileTimeToLocalDateTime(116444736000000000LL), 25569.0 - 300.0 / 1440);
        EXPECT_EQ(LocalDateTimeToFileTime(25569.0 - 300.0 / 1440), 116444736000000000LL);
    }
    {
        ZoneScope z(ZoneDaylight);
        EXPECT_DOUBLE_EQ(LocalToUTCDateTime(1.0), 1.0 + 240.0 / 1440);
    }
    {
        ZoneScope z(ZoneBroken);
        try {
            UTCToLocalDateTime(1.0);
            FAIL();
        } catch (const EPxDateTimeError& e) {
            EXPECT_EQ(e.GetMessage(), u"Error converting UTC<->Local time. Time zone could not be determined");
        }
    }
    EXPECT_NO_THROW(CheckDateTimeResult(true));
    EXPECT_THROW(CheckDateTimeResult(false), EPxDateTimeError);
}

TEST(CompatMime, LoggerTypesAndTheRegistry)
{
    TempFolder t;
    std::string regFile = t.Local() + "/reg/registry.txt";
    ::setenv("KVX_REGISTRY", regFile.c_str(), 1);
    ResetRegistry();

    EXPECT_EQ(GetMIMEType(u".PXX"), u"application/xml");
    EXPECT_EQ(GetMIMEType(u".px"), u"text/plain");
    EXPECT_EQ(GetMIMEType(u".Pxf"), u"text/plain");
    EXPECT_EQ(GetMIMEType(u".pxp"), u"application/zip");
    EXPECT_EQ(GetMIMEType(u".png"), u"application/octet-stream"); // no key

    auto put = [](const String& ext, const String& type) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, ext, KEY_WRITE, key), 0u);
        String data = type + Char(0);
        ASSERT_EQ(RegSetValueExW(key, u"Content Type", REG_SZ, reinterpret_cast<const Byte*>(data.data()),
                                 static_cast<Cardinal>(data.size() * 2)),
                  0u);
        RegCloseKey(key);
    };
    put(u".png", u"  Image/PNG ");
    put(u".odd", u"chemical/x-pdb");
    // Loaded again from the file: the values were kept.
    ResetRegistry();
    EXPECT_EQ(GetMIMEType(u".PNG"), u"image/png");
    EXPECT_EQ(GetMIMEType(u".odd"), u"application/octet-stream");
    EXPECT_EQ(NormalizeMIMEType(u""), u"application/octet-stream");
    ::unsetenv("KVX_REGISTRY");
    ResetRegistry();
}

TEST(CompatErrors, RaiseLastOSErrorCompat)
{
    try {
        RaiseLastOSErrorCompat(5);
        FAIL();
    } catch (const EOSError& e) {
        EXPECT_EQ(e.GetErrorCode(), 5u);
        EXPECT_EQ(e.GetMessage(), u"System Error.  Code: 5.\r\n" + SysErrorMessage(5));
    }
    try {
        RaiseLastOSErrorCompat(0);
        FAIL();
    } catch (const EOSError& e) {
        EXPECT_EQ(e.GetMessage(), u"A call to an OS function failed");
    }
    try {
        RaiseLastOSErrorCompat(2, {}, u"Opening: %s");
        FAIL();
    } catch (const EOSError& e) {
        EXPECT_EQ(e.GetMessage(), u"Opening: System Error.  Code: 2.\r\n" + SysErrorMessage(2));
    }
    try {
        RaiseLastOSErrorCompat(2, {}, u"Opening");
        FAIL();
    } catch (const EOSError& e) {
        EXPECT_EQ(e.GetMessage(), u"Opening\r\nSystem Error.  Code: 2.\r\n" + SysErrorMessage(2));
    }
    SetLastError(5);
    EXPECT_THROW(CheckOSCall(false), EOSError);
    EXPECT_NO_THROW(CheckOSCall(true));
}

TEST(CompatErrors, RaiseLastOSErrorCompatRaisesTheClassTheHookNames)
{
    EOSErrorsStart();
    try {
        RaiseLastOSErrorCompat(5, {}, u"Opening");
        ADD_FAILURE() << "nothing raised";
    } catch (const EOSAccessDenied& e) {
        EXPECT_EQ(e.GetErrorCode(), 5u);
        EXPECT_EQ(e.GetMessage(), u"Opening\r\nSystem Error.  Code: 5.\r\n" + SysErrorMessage(5));
    } catch (const EOSError& e) {
        ADD_FAILURE() << "plain EOSError: " << StringToUTF8(e.GetMessage());
    }
    SetLastError(5);
    EXPECT_THROW(CheckOSCall(false), EOSAccessDenied);
    EOSErrorsStop();
}

TEST(CompatFormatSettings, LocaleValuesAndCalendarPictures)
{
    std::map<Cardinal, String> japaneseEra = {
        {LOCALE_ICALENDARTYPE, u"3"}, {LOCALE_SSHORTDATE, u"gg yy.MM.dd"}, {LOCALE_SLONGDATE, u"yyyy'\u5E74'"},
        {LOCALE_SDATE, u"."},         {LOCALE_ITIME, u"0"},                {LOCALE_ITIMEMARKPOSN, u"1"},
        {LOCALE_ITLZERO, u"1"},       {LOCALE_ILANGUAGE, u"0411"},         {LOCALE_SDECIMAL, u","},
    };
    TFormatSettings a = GetFormatSettingsCompat([&](Cardinal lc) { return japaneseEra.count(lc) ? japaneseEra[lc] : String(); });
    EXPECT_EQ(a.ShortDateFormat, u"ggg ee/MM/dd");
    EXPECT_EQ(a.LongDateFormat, u"eeee'\u5E74'");
    EXPECT_EQ(a.ShortTimeFormat, u"AMPM hh:mm");
    EXPECT_EQ(a.LongTimeFormat, u"AMPM hh:mm:ss");
    EXPECT_EQ(a.DecimalSeparator, u',');
    EXPECT_EQ(a.TwoDigitYearCenturyWindow, 50);

    std::map<Cardinal, String> japaneseGregorian = {
        {LOCALE_ICALENDARTYPE, u"1"}, {LOCALE_SSHORTDATE, u"gg yyyy/MM/dd"}, {LOCALE_ILANGUAGE, u"0411"},
        {LOCALE_ITIME, u"1"},         {LOCALE_SDAYNAME1, u"Montag"},         {LOCALE_SDAYNAME1 + 6, u"Sonntag"},
    };
    TFormatSettings b =
        GetFormatSettingsCompat([&](Cardinal lc) { return japaneseGregorian.count(lc) ? japaneseGregorian[lc] : String(); });
    EXPECT_EQ(b.ShortDateFormat, u" yyyy/MM/dd");
    EXPECT_EQ(b.ShortTimeFormat, u"h:mm");
    EXPECT_EQ(b.LongDayNames[0], u"Sonntag");
    EXPECT_EQ(b.LongDayNames[1], u"Montag");

    TFormatSettings defaults = GetFormatSettingsCompat(TLocaleInfoSource());
    EXPECT_EQ(defaults.ShortDateFormat, u"m/d/yy");
    EXPECT_EQ(defaults.LongDateFormat, u"mmmm d, yyyy");
    EXPECT_EQ(defaults.ShortTimeFormat, u"h:mm AMPM");
    EXPECT_EQ(defaults.TimeAMString, u"am");
}
