// The log file of past reports: splitting a file into reports, item
// look-ups over the report layout, rewrites that keep the layout, the limit
// on the number of reports, 8-bit logs in their own code page, and saving.

#include "pallixlog/ELogFile.h"

#include "rtl/StrUtils.h"
#include "rtl/Streams.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A report in the text builder's layout: header line, general groups with
// aligned columns, a call-stack table and a modules table.
String LogFileReport(const String& bugId, const String& address = u"0040ABCD", const String& extraGroup = u"")
{
    return String(u"PallixLog 7.1.1.0  \r\n\r\n"
                  u"Exception:\r\n"
                  u"-----------------------------\r\n"
                  u"  2.2 Address: ") +
           address +
           u"\r\n"
           u"  2.5 Type   : EAccessViolation\r\n"
           u"  2.6 Message: a:_b\r\n"
           u"               .\r\n"
           u"               c\r\n"
           u"  2.7 ID     : " +
           bugId +
           u"\r\n\r\n" + extraGroup +
           u"Call Stack Information:\r\n"
           u"------------------\r\n"
           u"|Address |Module  |\r\n"
           u"------------------\r\n"
           u"|0040ABCD|app.exe |\r\n"
           u"------------------\r\n\r\n"
           u"Modules Information:\r\n"
           u"------------------\r\n"
           u"|Handle  |Name    |\r\n"
           u"------------------\r\n"
           u"|00400000|app.exe |\r\n"
           u"------------------";
}

std::string Utf16File(const String& text)
{
    std::string out = "\xFF\xFE";
    for (Char c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = std::filesystem::temp_directory_path() / ("kvx-logfile-" + std::to_string(::getpid()) + "-" +
                                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(FDir);
        std::filesystem::create_directories(FDir);
        FName = UTF8ToString((FDir / "app.px").string());
    }
    void TearDown() override { std::filesystem::remove_all(FDir); }
    void Write(const std::string& bytes)
    {
        std::ofstream f(StringToUTF8(FName), std::ios::binary);
        f << bytes;
    }
    std::string ReadBack()
    {
        std::ifstream f(StringToUTF8(FName), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::filesystem::path FDir;
    String FName;
};

} // namespace

TEST_F(LogFileTest, SplitsReportsAndDropsForeignPieces)
{
    // The last report lacks the four-CRLF ending; hand-written text and a
    // piece without a call-stack table are dropped; bare LF line breaks are
    // taken as CRLF.
    String noTable = u"PallixLog 7.1.1.0  \r\n\r\nonly a header\r\n\r\n\r\n\r\n";
    String text = LogFileReport(u"00000001") + u"\r\n\r\n\r\n\r\n" + u"notes added by hand\r\n\r\n\r\n\r\n" + noTable +
                  StringReplace(LogFileReport(u"00000002"), u"\r\n", u"\n", rfReplaceAll);
    Write(Utf16File(text));
    TLogFile log(FName, true);
    ASSERT_EQ(log.GetCount(), 2);
    EXPECT_EQ(log.GetItem(0), LogFileReport(u"00000001") + u"\r\n\r\n\r\n");
    EXPECT_EQ(log.GetItemValue(u"2.7", 1), u"00000002");
    EXPECT_EQ(log.GetLogVersion(0), u"7.1.1.0  ");
    EXPECT_FALSE(log.GetCorruptedLog(0));
    // A UTF-8 file with its mark reads the same; fewer than 8 bytes is empty.
    Write("\xEF\xBB\xBF" + StringToUTF8(LogFileReport(u"00000003")));
    EXPECT_EQ(TLogFile(FName, true).GetItemValue(u"2.7", 0), u"00000003");
    Write("\xFF\xFE" "P\0a\0");
    EXPECT_EQ(TLogFile(FName, true).GetCount(), 0);
    EXPECT_EQ(TLogFile(UTF8ToString((FDir / "missing.px").string()), false).GetCount(), 0);
}

TEST_F(LogFileTest, ItemValuesReadAndMatchInTheLayout)
{
    TStringList list;
    TLogFile::ParseText(LogFileReport(u"1234ABCD") + u"\r\n\r\n\r\n\r\n" + LogFileReport(u"55550000", u"0040ABCD") +
                            u"\r\n\r\n\r\n\r\n" + LogFileReport(u"66660000", u"00409999"),
                        list);
    ASSERT_EQ(list.GetCount(), 3);
    const String first = list.Get(0);
    // ":_" reads ": " again, the lone "." a blank line; the value stops at
    // the next item.
    EXPECT_EQ(TLogFile::ItemValueOf(first, u"2.6"), u"a: b\r\n \r\nc");
    EXPECT_EQ(TLogFile::ItemValueOf(first, u"2.5"), u"EAccessViolation");
    EXPECT_EQ(TLogFile::ItemValueOf(first, u"2.7"), u"1234ABCD");
    EXPECT_EQ(TLogFile::ItemValueOf(first, u"2.9"), u"");
    // Matching encodes the wanted value the way the layout does; a prefix of
    // a value does not match.
    EXPECT_TRUE(TLogFile::ItemMatches(first, u"2.6", u"a: b\r\n\r\nc"));
    EXPECT_TRUE(TLogFile::ItemMatches(first, u"2.6", u"a: b\n  \nc"));
    EXPECT_FALSE(TLogFile::ItemMatches(first, u"2.7", u"1234"));

    Write(Utf16File(list.GetText()));
    TLogFile log(FName, true);
    ASSERT_EQ(log.GetCount(), 3);
    // Either pair may match; the last matching report wins in both scans.
    EXPECT_EQ(log.FindItem({u"2.7", u"2.2"}, {u"1234ABCD", u"0040ABCD"}), 1);
    EXPECT_EQ(log.FindLastItem({u"2.7", u"2.2"}, {u"1234ABCD", u"0040ABCD"}), 1);
    EXPECT_EQ(log.FindItem({u"2.7"}, {u"1234ABCD"}), 0);
    EXPECT_EQ(log.FindItem({u"2.7"}, {u"none"}), -1);
    EXPECT_EQ(log.GetItemValue(u"2.7", 7), u"");
}

TEST_F(LogFileTest, SetItemValueReplacesOrInsertsAlignedAndSurvivesSave)
{
    Write(Utf16File(LogFileReport(u"1234ABCD")));
    {
        TLogFile log(FName, false);
        ASSERT_EQ(log.GetCount(), 1);
        log.SetItemValue(u"2.6", u"x: y\r\nz", 0, u"Message");
        // Never counted before: inserted at the end of group 2, aligned.
        log.SetItemValue(u"2.8", u"3", 0, u"Count");
        log.SetItemValue(u"9.1", u"v", 0, u"None"); // no such group: nothing
        log.SetItemValue(u"2.8", u"3", 4, u"Count"); // no such report: nothing
        const String entry = log.GetItem(0);
        EXPECT_NE(entry.find(u"  2.6 Message: x: y\r\n               z\r\n  2.7 ID     : 1234ABCD\r\n  2.8 Count  : 3\r\n\r\n"),
                  String::npos)
            << StringToUTF8(entry);
        EXPECT_EQ(entry.find(u"None"), String::npos);
        log.Save();
    }
    std::string bytes = ReadBack();
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    TLogFile again(FName, true);
    ASSERT_EQ(again.GetCount(), 1);
    EXPECT_EQ(again.GetItemValue(u"2.8", 0), u"3");
    EXPECT_EQ(again.GetItemValue(u"2.6", 0), u"x: y\r\nz");
    EXPECT_EQ(again.GetItemValue(u"2.7", 0), u"1234ABCD");
}

TEST_F(LogFileTest, AppendKeepsTheNewestUnderTheLimitAndSaveWritesFourCRLF)
{
    String dir = UTF8ToString((FDir / "sub" / "deeper").string());
    String name = dir + u"/new.px";
    {
        TLogFile log(name, false);
        EXPECT_FALSE(log.HasStream());
        for (int i = 1; i <= 5; ++i)
            log.Append(LogFileReport(String(u"0000000") + Char(u'0' + i)), -1);
        ASSERT_EQ(log.GetCount(), 5);
        log.Append(LogFileReport(u"00000006"), 3);
        ASSERT_EQ(log.GetCount(), 3);
        EXPECT_EQ(log.GetItemValue(u"2.7", 0), u"00000004");
        EXPECT_EQ(log.GetItemValue(u"2.7", 1), u"00000005");
        EXPECT_EQ(log.GetItemValue(u"2.7", 2), u"00000006");
        log.Save(); // creates the missing folders
    }
    TLogFile back(name, false);
    ASSERT_EQ(back.GetCount(), 3);
    EXPECT_EQ(back.GetItemValue(u"2.7", 2), u"00000006");
    // A shorter list written over a longer file cuts the file.
    back.DeleteItem(0);
    back.DeleteItem(0);
    back.Save();
    TLogFile one(name, true);
    EXPECT_EQ(one.GetCount(), 1);
    EXPECT_EQ(one.GetText(), LogFileReport(u"00000006") + u"\r\n\r\n\r\n\r\n");
}

TEST_F(LogFileTest, EightBitLogIsReadInTheCodePageItsReportNames)
{
    // Item 6.5 is not a plain number: character set 0, code page 1252,
    // where byte E9 is e-acute.
    String osGroup = u"Operating System:\r\n------\r\n  6.4 Language: English\r\n  6.5 Charset : n/a\r\n\r\n";
    std::string bytes = StringToUTF8(LogFileReport(u"1234ABCD", u"0040ABCD", osGroup));
    std::size_t at = bytes.find("EAccessViolation");
    bytes.insert(at, "\xE9");
    Write(bytes);
    TLogFile log(FName, true);
    ASSERT_EQ(log.GetCount(), 1);
    EXPECT_EQ(log.GetItemValue(u"2.5", 0), u"\u00E9EAccessViolation");
}

TEST_F(LogFileTest, DamagedReportsAndSectionCuts)
{
    TStringList list;
    TLogFile::ParseText(LogFileReport(u"1234ABCD") + u"\r\n\r\n\r\n\r\n" + LogFileReport(u"", u""), list);
    Write(Utf16File(list.GetText()));
    TLogFile log(FName, true);
    ASSERT_EQ(log.GetCount(), 2);
    EXPECT_FALSE(log.GetCorruptedLog(0));
    EXPECT_TRUE(log.GetCorruptedLog(1)); // neither BugID nor address
    EXPECT_TRUE(log.GetCorruptedLog(5));

    const String generals = log.GetItem_Generals(0);
    EXPECT_TRUE(StartsStr(u"PallixLog 7.1.1.0", generals));
    EXPECT_TRUE(EndsStr(u"  2.7 ID     : 1234ABCD", generals)) << StringToUTF8(generals);
    const String stack = log.GetItem_CallStack(0);
    EXPECT_TRUE(StartsStr(u"------------------\r\n|Address |Module  |", stack)) << StringToUTF8(stack);
    EXPECT_TRUE(EndsStr(u"|0040ABCD|app.exe |\r\n------------------\r\n", stack));
    const String modules = log.GetItem_Modules(0);
    EXPECT_TRUE(StartsStr(u"Modules Information:\r\n", modules)) << StringToUTF8(modules);
    EXPECT_TRUE(EndsStr(u"|00400000|app.exe |\r\n------------------\r\n", modules));
    EXPECT_EQ(log.GetItem_Processes(0), u"");
    EXPECT_EQ(log.GetItem_CPU(0), u"");
}

TEST_F(LogFileTest, ReportsEndingInLineBreaksSurviveSaveAndReload)
{
    // A switched-off section is written as its header, a dash line and a
    // blank line; as the report's last section it leaves the report ending
    // in line breaks, which then run into the separator before the next
    // report. Every report must come back, in the middle and at the end.
    const String emptyCPU = u"\r\nCPU:\r\n----\r\n\r\n";
    for (const String& tail : {emptyCPU, String(u"\r\n"), String(u"\r\n\r\n\r\n\r\n\r\n")}) {
        SCOPED_TRACE(StringToUTF8(StringReplace(tail, u"\r\n", u"|", rfReplaceAll)));
        std::filesystem::remove(StringToUTF8(FName));
        {
            TLogFile log(FName, false);
            for (const char16_t* id : {u"00000001", u"00000002", u"00000003"}) log.Append(LogFileReport(id) + tail, -1);
            log.Save();
        }
        for (int round = 0; round < 2; ++round) {
            TLogFile log(FName, false);
            ASSERT_EQ(log.GetCount(), 3) << StringToUTF8(log.GetText());
            // The reports before the last come back exactly as appended.
            EXPECT_EQ(log.GetItem(0), LogFileReport(u"00000001") + tail + u"\r\n\r\n\r\n");
            EXPECT_EQ(log.GetItem(1), LogFileReport(u"00000002") + tail + u"\r\n\r\n\r\n");
            EXPECT_TRUE(StartsStr(TrimRight(LogFileReport(u"00000003") + tail), log.GetItem(2)));
            EXPECT_EQ(log.FindItem({u"2.7"}, {u"00000003"}), 2);
            EXPECT_FALSE(log.GetCorruptedLog(2));
            log.Save();
        }
    }
}

namespace {

// Runs `work` in a child process; its exit status, -1 when it did not exit.
template <typename F>
int LogFileInChild(F work)
{
    const pid_t child = ::fork();
    if (child == 0) ::_exit(work());
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

} // namespace

TEST_F(LogFileTest, ALockedLogIsNeverSavedOver)
{
    Write(Utf16File(LogFileReport(u"1") + u"\r\n\r\n\r\n\r\n"));
    const std::string before = ReadBack();
    // Another process has the log open, denying writes, as a save does.
    TFileStream held(FName, fmOpenReadWrite | fmShareDenyWrite);
    const int status = LogFileInChild([&] {
        TLogFile log(FName, false);
        if (log.HasStream() || log.GetCount() != 0) return 1;
        log.Append(LogFileReport(u"2"), -1);
        try {
            log.Save();
        } catch (const EFOpenError&) {
            return 0;
        }
        return 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadBack(), before);
}

TEST_F(LogFileTest, TwoProcessesAppendingKeepEveryReport)
{
    Write(Utf16File(LogFileReport(u"seed") + u"\r\n\r\n\r\n\r\n"));
    constexpr int kReports = 20;
    // Each process appends its reports one handling at a time; a save the
    // other process blocked is tried again, as the error chain may ask.
    auto appender = [&](const String& who) {
        return [this, who] {
            for (int k = 0; k < kReports; ++k) {
                for (int attempt = 0;; ++attempt) {
                    if (attempt == 5000) return 3;
                    try {
                        TLogFile log(FName, false);
                        log.Append(LogFileReport(who + IntToStr(k)), -1);
                        log.Save();
                        break;
                    } catch (const Exception&) {
                        ::usleep(1000);
                    }
                }
            }
            return 0;
        };
    };
    const pid_t first = ::fork();
    if (first == 0) ::_exit(appender(u"a")());
    const int second = LogFileInChild(appender(u"b"));
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(second, 0);
    TLogFile log(FName, true);
    EXPECT_EQ(log.GetCount(), 1 + 2 * kReports);
    for (const char16_t* who : {u"a", u"b"})
        for (int k = 0; k < kReports; ++k) {
            const String id = String(who) + IntToStr(k);
            EXPECT_GE(log.FindItem({u"2.7"}, {id}), 0) << StringToUTF8(id);
        }
}
