// The shipped import service with its exception logger's thread hook and
// memory filter asked for by the stored options: a copy of the built
// program whose appended logger data says so imports a small staged batch
// of the demo site on the private PostgreSQL, one row of which the site
// refuses. That row's message becomes a crash report made on the service's
// own thread (a thread object the service framework starts through the run
// time's thread creation, whose hook point the logger holds): the report
// lists it with the main thread as its creator. A block the program leaks
// through its own operator new is listed in the leak report made as the
// program ends.
#include "DemoSiteTest.h"
#include "RunCommand.h"
#include "pallixlog/tests/PythonPeer.h"

#include "service/demo/DemoSite.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace BvTest;

namespace KVXRecImportLoggerThreadsTest {

using TSettings = std::vector<std::pair<std::string, std::string>>;

// The zip password the site's policy puts on every report archive.
const char* const ReportPassword = "{7D3E5A91-4C2B-4F08-9A6D-1E5B3C7F2A40}";

template <class T>
T TailValue(const std::string& Bytes, std::size_t At)
{
    T Value{};
    std::memcpy(&Value, Bytes.data() + At, sizeof Value);
    return Value;
}

template <class T>
void PutValue(std::string& Out, T Value)
{
    char Raw[sizeof Value];
    std::memcpy(Raw, &Value, sizeof Value);
    Out.append(Raw, sizeof Value);
}

// Copies the program with the options text of its logger data changed: each
// setting replaces its key's line, or is added. The data block: version
// word, compilation date, the text's length and the text, the rest; then
// the block's length and the signature.
bool CopyWithOptions(const std::filesystem::path& From, const std::filesystem::path& To, const TSettings& Settings)
{
    const std::string Program = peertest::ReadAll(From);
    if (Program.size() < 8 || TailValue<std::uint32_t>(Program, Program.size() - 4) != 0x700FAB10)
        return false;
    const std::size_t BlockLength = TailValue<std::uint32_t>(Program, Program.size() - 8);
    if (BlockLength < 14 || BlockLength > Program.size() - 8)
        return false;
    const std::size_t Start = Program.size() - 8 - BlockLength;
    const std::string Block = Program.substr(Start, BlockLength);
    const std::size_t TextLength = TailValue<std::uint32_t>(Block, 10);
    if (TextLength > Block.size() - 14)
        return false;
    std::string Text = Block.substr(14, TextLength);
    for (const auto& [Key, Value] : Settings) {
        const std::string Line = Key + "=" + Value + "\r\n";
        std::size_t At = Text.find("\n" + Key + "=");
        if (At == std::string::npos) {
            // The stored text's last line has no line end of its own.
            if (!Text.empty() && Text.back() != '\n')
                Text += "\r\n";
            Text += Line;
            continue;
        }
        ++At;
        Text.replace(At, Text.find('\n', At) + 1 - At, Line);
    }
    std::string NewBlock = Block.substr(0, 10);
    PutValue<std::uint32_t>(NewBlock, static_cast<std::uint32_t>(Text.size()));
    NewBlock += Text + Block.substr(14 + TextLength);
    std::string Out = Program.substr(0, Start) + NewBlock;
    PutValue<std::uint32_t>(Out, static_cast<std::uint32_t>(NewBlock.size()));
    PutValue<std::uint32_t>(Out, 0x700FAB10);
    peertest::WriteAll(To, Out);
    std::filesystem::permissions(To, std::filesystem::perms::owner_all);
    return true;
}


// A thread of a report's call-stack section: its header line reads
// "<kind> Thread: ID=<id>; Parent=<creator>; ...", the next "Class=...;
// Name=<name>".
struct TReportThread {
    unsigned long Id = 0;
    unsigned long Parent = 0;
    bool Raising = false;
    std::string Name;
};

std::vector<TReportThread> ReportThreads(const std::string& Report)
{
    std::vector<TReportThread> Threads;
    for (std::size_t At = Report.find("Thread: ID="); At != std::string::npos;
         At = Report.find("Thread: ID=", At + 1)) {
        const std::size_t LineStart = Report.rfind('\n', At) + 1;
        const std::size_t Parent = Report.find("; Parent=", At);
        const std::size_t NameAt = Report.find("Name=", At);
        if (Parent == std::string::npos || NameAt == std::string::npos)
            break;
        TReportThread Thread;
        Thread.Id = std::stoul(Report.substr(At + 11));
        Thread.Parent = std::stoul(Report.substr(Parent + 9));
        Thread.Raising = Report.compare(LineStart, 11, "|*Exception") == 0;
        const std::size_t NameEnd = Report.find_first_of("|\r\n", NameAt);
        Thread.Name = Report.substr(NameAt + 5, NameEnd - NameAt - 5);
        while (!Thread.Name.empty() && Thread.Name.back() == ' ')
            Thread.Name.pop_back();
        Threads.push_back(Thread);
    }
    return Threads;
}

class KVXRecImportLogger : public TDemoSiteTest {
protected:
    // Rows 1 to 8: row 7 names a business the site does not know.
    int RowsStagedAtStart() const override { return 8; }

    // Runs a copy of the program whose options ask for the memory filter
    // in force and leak tracking (and what MoreSettings adds), with reports
    // uploaded to a collector; Report is the refused row's report text.
    // Preload names a library loaded into the program ahead of the others.
    // The program's output is kept in RunOutput, every report text in
    // ReportTexts. Skips without Python or unzip.
    void RunUnderTheFilter(std::string& Report, const std::string& Preload = std::string(),
                           const TSettings& MoreSettings = TSettings())
    {
        const std::string Python = peertest::FindPython("email");
        if (Python.empty())
            GTEST_SKIP() << "no Python for the report collector";
        if (servicetest::RunCommand("command -v unzip >/dev/null 2>&1").ExitCode != 0)
            GTEST_SKIP() << "no unzip";
        const std::filesystem::path Reports = ReportsFolder();
        peertest::Peer Server;
        ASSERT_NO_FATAL_FAILURE(DeliverReportsTo(Server, Python));

        const std::filesystem::path Program = std::filesystem::path(Folder) / "kvxrecimport";
        TSettings Settings = {{"loEnableMMDebugMode", "1"},
                              {"loCatchLeaks", "1"},
                              // The stored options check leaks only under a
                              // debugger.
                              {"loOnlyUnderDebugger", "0"}};
        Settings.insert(Settings.end(), MoreSettings.begin(), MoreSettings.end());
        ASSERT_TRUE(CopyWithOptions(KVX_RECIMPORT_EXE, Program, Settings));
        // A sanitized program takes a library preloaded ahead of its
        // sanitizer run time.
        const std::string PreloadSetting =
            Preload.empty() ? std::string()
                            : "LD_PRELOAD=" + ShellQuote(Preload) +
                                  " ASAN_OPTIONS=\"${ASAN_OPTIONS}\":verify_asan_link_order=0 ";
        // The sanitizer's leak check runs as the environment asks: under the
        // filter every exception information goes with its object too.
        const servicetest::TRun Run = servicetest::RunCommand(
            PreloadSetting + "KVX_SQLSERVER_PG=" + ShellQuote(StringToUTF8(Cluster->GetOdbcConnectionString())) +
            " KVX_DRIVES=" + ShellQuote(Drives) + " KVX_REGISTRY=" + ShellQuote((std::filesystem::path(Folder) / "registry").string()) +
            // The report looked for must arrive however slowly a busy
            // machine runs the collector and the filtered program.
            " KVX_REPORT_BUDGET_MS=600000 " + ShellQuote(Program.string()) + " --console --runs 1 2>&1 </dev/null");
        RunOutput = Run.Output;
        ASSERT_EQ(Run.ExitCode, 0) << Run.Output;
        EXPECT_NE(Run.Output.find("Import row " + kvxdemo::RowKey(7) + ": "), std::string::npos) << Run.Output;

        std::string Seen;
        for (const auto& Entry : std::filesystem::directory_iterator(Reports)) {
            if (Entry.path().extension() != ".pxp")
                continue;
            const servicetest::TRun Unzipped = servicetest::RunCommand(
                "unzip -p -P " + ShellQuote(ReportPassword) + " " + ShellQuote(Entry.path().string()) + " BugReport.px");
            ASSERT_EQ(Unzipped.ExitCode, 0) << Unzipped.Output;
            Seen += Entry.path().filename().string() + ":\n" + Unzipped.Output.substr(0, 4000) + "\n";
            ReportTexts.push_back(Unzipped.Output);
            if (Unzipped.Output.find("MBI Number MBI999") != std::string::npos)
                Report = Unzipped.Output;
        }
        ASSERT_FALSE(Report.empty()) << "no report of the refused row in:\n" << Seen;
    }

    std::string RunOutput;
    std::vector<std::string> ReportTexts;
};

// The options an operator sets for leak checking, and no others: the
// filter records a call stack for every block from the first allocation
// of start-up on, and the demo import runs to its end.
TEST_F(KVXRecImportLogger, TheProgramImportsWithLeakCheckingAndNoOtherOption)
{
    std::string Report;
    ASSERT_NO_FATAL_FAILURE(RunUnderTheFilter(Report));
}

// The filter stands between the whole program and its allocator from start
// to exit: the run ends cleanly (no block taken for freed twice while the
// logger shuts down, nothing left behind) and the refused row's report
// arrives. That report lists the program's threads: the thread it was made
// on and the thread that created it. (One run serves both: under the
// sanitizers it is among the longest runs of the suite.)
TEST_F(KVXRecImportLogger, TheProgramEndsCleanlyUnderTheFilterAndListsTheServiceThreadWithItsCreator)
{
    // Every thread in the report.
    std::string Report;
    ASSERT_NO_FATAL_FAILURE(
        RunUnderTheFilter(Report, std::string(), {{"csoShowRTLThreads", "1"}, {"csoShowWindowsThreads", "1"}}));
    if (IsSkipped())
        return;

    // The row's report was made on the service thread, which the main
    // thread created: both are listed, the creator by the id the service
    // thread names.
    const std::vector<TReportThread> Threads = ReportThreads(Report);
    const TReportThread* Raising = nullptr;
    const TReportThread* Main = nullptr;
    for (const TReportThread& Thread : Threads) {
        if (Thread.Raising)
            Raising = &Thread;
        if (Thread.Name == "Main thread")
            Main = &Thread;
    }
    ASSERT_NE(Raising, nullptr) << Report;
    ASSERT_NE(Main, nullptr) << Report;
    EXPECT_NE(Raising->Id, Main->Id) << Report;
    EXPECT_EQ(Raising->Parent, Main->Id) << Report;
}

// An ordinary C++ allocation of the running program is tracked: a library
// preloaded into it leaks one block of a size nothing else asks for, through
// the program's operator new, when the service connects. The leak report
// made as the program ends lists that block with the library's frame.
TEST_F(KVXRecImportLogger, ALeakOfTheProgramsOwnAllocationIsReportedAtItsEnd)
{
    std::string Report;
    // Only blocks of that size or more: the report lists every block still
    // live as the logger stops, the program's long-lived objects with them.
    ASSERT_NO_FATAL_FAILURE(RunUnderTheFilter(Report, KVX_LEAK_ON_CONNECT_LIB, {{"MinLeakSizeName", "12000"}}));
    if (IsSkipped())
        return;
    std::string All;
    for (const std::string& Text : ReportTexts)
        All += Text.substr(0, 6000) + "\n----\n";
    const std::string* LeakReport = nullptr;
    for (const std::string& Text : ReportTexts)
        if (Text.find("Application has leaked memory") != std::string::npos)
            LeakReport = &Text;
    ASSERT_NE(LeakReport, nullptr) << RunOutput << "\nreports:\n" << All;
    const std::size_t Leak = LeakReport->find("Total size=12347; Count=1");
    ASSERT_NE(Leak, std::string::npos) << *LeakReport;
    const std::size_t NextLeak = LeakReport->find("Leak #", Leak);
    EXPECT_NE(LeakReport->substr(Leak, NextLeak - Leak).find("KvxTestLeakOneBlock"), std::string::npos)
        << *LeakReport;
}

// A misuse of memory the filter finds in the running service (a library
// preloaded into it deletes a block twice as it first connects) is reported
// and ends the program, which must read as a failure: a non-zero exit code,
// on which the unit the program installs restarts it, and the reason on
// standard error, which is the journal for a service. No database is
// needed: the site's server is a port nothing listens on, and reports go
// nowhere, so the run stays short.
TEST(KVXRecImportLoggerMisuse, AMisuseTheFilterReportsEndsTheProgramAsAFailureTheUnitRestarts)
{
    peertest::TempFolder Dir;
    const std::filesystem::path Cfg = Dir.Path / "c" / "BREVLUND.Cfg";
    std::filesystem::create_directories(Cfg);
    std::ofstream(Cfg / "BREVLUND.ini") << "[DataProvider]\nConnStr=Provider=SQLOLEDB.1;Integrated Security=SSPI;"
                                           "Initial Catalog=cfg;Data Source=127.0.0.1,1\n";
    std::ofstream(Cfg / "ErrorReporting.ini") << "[ErrorReporting]\nMethod=0\n";
    const std::filesystem::path Program = Dir.Path / "kvxrecimport";
    ASSERT_TRUE(CopyWithOptions(KVX_RECIMPORT_EXE, Program, {{"loEnableMMDebugMode", "1"}}));
    const std::string Site = "KVX_DRIVES=" + ShellQuote("C=" + (Dir.Path / "c").string()) +
                             " KVX_REGISTRY=" + ShellQuote((Dir.Path / "registry").string()) +
                             " TMPDIR=" + ShellQuote(Dir.Path.string()) + " HOME=" + ShellQuote(Dir.Path.string());
    const servicetest::TRun Run = servicetest::RunCommand(
        "LD_PRELOAD=" + ShellQuote(KVX_MISUSE_ON_CONNECT_LIB) +
        " ASAN_OPTIONS=\"${ASAN_OPTIONS}\":verify_asan_link_order=0 " + Site + " " + ShellQuote(Program.string()) +
        " --console --runs 1 2>&1 </dev/null");
    // Ended by the program itself (not a signal) with a code systemd counts
    // as a failure.
    EXPECT_GT(Run.ExitCode, 0) << Run.Output;
    EXPECT_NE(Run.Output.find("PallixLog: fatal error, the process ends with exit code " +
                              std::to_string(Run.ExitCode) + ": EDoubleFreeError: "),
              std::string::npos)
        << Run.Output;
    EXPECT_NE(Run.Output.find("free the same memory block twice"), std::string::npos) << Run.Output;

    // The unit the program installs restarts it on such an end: on a
    // failure, and no exit code is declared a success besides 0.
    const servicetest::TRun Install = servicetest::RunCommand(
        "KVX_UNIT_DIR=" + ShellQuote(Dir.Path.string()) + " " + Site + " " +
        ShellQuote(KVX_RECIMPORT_QUIET_EXE) + " --install 2>&1 </dev/null");
    ASSERT_EQ(Install.ExitCode, 0) << Install.Output;
    const std::string Unit = peertest::ReadAll(Dir.Path / "KVXRecordImport.service");
    EXPECT_NE(Unit.find("\nRestart=on-failure\n"), std::string::npos) << Unit;
    EXPECT_EQ(Unit.find("SuccessExitStatus="), std::string::npos) << Unit;
}

}  // namespace KVXRecImportLoggerThreadsTest
