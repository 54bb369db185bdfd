// What the shipped import service says when the site around it is set up
// wrong, and what its output looks like to the operator who reads it: each
// mistake names the file, key or folder to mend; every event is one line;
// the run's result line ends the run's output; a row's reason reads the
// same whatever its source; and a run leaves no file behind that nobody
// asked for.
#include "DemoSiteTest.h"
#include "RunCommand.h"

#include "service/demo/DemoSite.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace BvTest;

namespace KVXRecImportSiteMistakesTest {

std::vector<std::string> Lines(const std::string& Output)
{
    std::vector<std::string> Out;
    std::istringstream In(Output);
    for (std::string Line; std::getline(In, Line);)
        if (!Line.empty())
            Out.push_back(Line);
    return Out;
}

class KVXRecImportSiteMistakes : public TDemoSiteTest {
protected:
    // Rows 7, 19, 31 and 43 of the demo are refused, the others imported.
    int RowsStagedAtStart() const override { return 50; }

    std::filesystem::path IniPath() const
    {
        return std::filesystem::path(Folder) / "c" / "BREVLUND.Cfg" / "BREVLUND.ini";
    }

    std::string Environment(const std::string& Odbc) const
    {
        return "KVX_SQLSERVER_PG=" + ShellQuote(Odbc) + " KVX_DRIVES=" + ShellQuote(Drives) +
               " KVX_REGISTRY=" + ShellQuote(Folder + "/registry") + " TMPDIR=" + ShellQuote(Folder);
    }
    servicetest::TRun Run(const char* Program) const
    {
        return servicetest::RunCommand(Environment(StringToUTF8(Cluster->GetOdbcConnectionString())) + " " +
                                       ShellQuote(Program) + " --console --runs 1 2>&1 </dev/null");
    }
};

// A connection string that cannot be read, and one that names a catalog
// without the site's configuration, are named with the file, section and
// key they come from (and the catalog).
TEST_F(KVXRecImportSiteMistakes, AConnectionStringMistakeNamesItsFileSectionAndKey)
{
    if (!Ready())
        GTEST_SKIP() << "no private PostgreSQL";
    struct TCase {
        std::string ConnStr;
        std::vector<std::string> Told;
    };
    const std::string Where = "BREVLUND.ini, section DataProvider, key ConnStr";
    const TCase Cases[] = {
        {"Provider=SQLOLEDB.1;;==;", {"Connection parameter name missing (in the connection string of ", Where}},
        {"Provider=SQLOLEDB.1;Data Source=DEMOSQL;Initial Catalog=nosuchdb",
         {"connectlib", "(reading ConnectLib in catalog nosuchdb, as ", Where + " names it)"}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.ConnStr);
        std::ofstream(IniPath()) << "[DataProvider]\r\nConnStr=" << Case.ConnStr << "\r\n";
        const servicetest::TRun Result = Run(KVX_RECIMPORT_QUIET_EXE);
        EXPECT_EQ(Result.ExitCode, 1) << Result.Output;
        for (const std::string& Text : Case.Told)
            EXPECT_NE(Result.Output.find(Text), std::string::npos) << Text << "\n" << Result.Output;
    }
}

// A drive folder the service's user may not enter (a site installed for
// one account, run by another) is named as such, not only as "not found";
// the paths the message prints each keep to one kind of separator.
TEST_F(KVXRecImportSiteMistakes, ADriveFolderTheUserCannotReadIsNamed)
{
    if (!Ready())
        GTEST_SKIP() << "no private PostgreSQL (the demo site's folder comes with it)";
    std::string As;
    std::string User;
    std::string Program = KVX_RECIMPORT_QUIET_EXE;
    if (::geteuid() == 0) {
        // Root enters every folder: the program runs as nobody instead,
        // from a copy in the test's folder, since the build folder may lie
        // where nobody cannot go (a checkout under /root). The right to
        // pass through every folder would not do: it would let the program
        // into the folder the test closes.
        if (std::system("runuser -u nobody -- true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "cannot run a program as nobody";
        const std::filesystem::path Copy = std::filesystem::path(Folder) / "bin" / "kvxrecimport";
        std::filesystem::create_directories(Copy.parent_path());
        std::filesystem::copy_file(Program, Copy);
        ASSERT_EQ(::chmod(Folder.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(Copy.parent_path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(Copy.c_str(), 0755), 0);
        Program = Copy.string();
        if (std::system(("runuser -u nobody -- test -x " + ShellQuote(Program)).c_str()) != 0)
            GTEST_SKIP() << "nobody cannot run a program in the test's folder " << Folder
                         << " (TMPDIR lies where nobody cannot go)";
        As = "runuser -u nobody -- env ";
        User = "nobody";
    } else {
        const passwd* Entry = ::getpwuid(::geteuid());
        ASSERT_NE(Entry, nullptr);
        User = Entry->pw_name;
    }
    const std::filesystem::path Cfg = std::filesystem::path(Folder) / "c" / "BREVLUND.Cfg";
    // The test's folder is open to all but the configuration folder, which
    // only its owner (root, or this user once the bits are off) may enter.
    ASSERT_EQ(::chmod(Folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((std::filesystem::path(Folder) / "c").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(Cfg.c_str(), ::geteuid() == 0 ? 0700 : 0), 0);
    const servicetest::TRun Result = servicetest::RunCommand(
        As + "KVX_DRIVES=" + ShellQuote(Drives) + " KVX_REGISTRY=" + ShellQuote("/nonexistent/kvx-registry") + " " +
        ShellQuote(Program) + " --console --runs 1 2>&1 </dev/null");
    ::chmod(Cfg.c_str(), 0700);
    EXPECT_EQ(Result.ExitCode, 1) << Result.Output;
    EXPECT_NE(Result.Output.find("BREVLUND.ini not found."), std::string::npos) << Result.Output;
    EXPECT_NE(Result.Output.find(" The user " + User + " cannot read C:\\BREVLUND.Cfg (" + Cfg.string() + ")."),
              std::string::npos)
        << Result.Output;
    std::istringstream Words(Result.Output);
    for (std::string Word; Words >> Word;)
        if (Word.find("BREVLUND") != std::string::npos) {
            EXPECT_FALSE(Word.find('/') != std::string::npos && Word.find('\\') != std::string::npos) << Word;
        }
}

// An ErrorReporting.ini whose Method the logger cannot take as written is
// told once a run, naming the file and the value, through the shipped
// program's output; the refusals themselves are all there as before.
TEST_F(KVXRecImportSiteMistakes, AnUnusableReportMethodIsToldOnce)
{
    if (!Ready())
        GTEST_SKIP() << "no private PostgreSQL";
    // Reports that go somewhere go to a port that refuses them at once.
    const std::string Nowhere = "URL=http://127.0.0.1:1/upload\r\nWebPort=1\r\n";
    struct TCase {
        std::string Settings;
        std::string Told;
    };
    const TCase Cases[] = {
        {"Method=99\r\n", "ErrorReporting.ini [ErrorReporting] Method=99 is not a delivery method (0 to 6)"},
        {"Method=-1\r\n", "ErrorReporting.ini [ErrorReporting] Method=-1 is not a delivery method (0 to 6)"},
        {"Method=abc\r\n" + Nowhere,
         "ErrorReporting.ini [ErrorReporting] Method=abc is not a number (0 to 6): crash reports go by HTTP to "
         "http://127.0.0.1:1/upload"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Settings);
        std::ofstream(std::filesystem::path(Folder) / "c" / "BREVLUND.Cfg" / "ErrorReporting.ini")
            << "[ErrorReporting]\r\n" << Case.Settings;
        const servicetest::TRun Result = Run(KVX_RECIMPORT_EXE);
        EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
        std::size_t Told = 0;
        for (const std::string& Line : Lines(Result.Output))
            if (Line.find("[warning] ") != std::string::npos && Line.find(Case.Told) != std::string::npos)
                ++Told;
        EXPECT_EQ(Told, 1u) << Result.Output;
        // The refused rows stay staged: every case's run meets them.
        for (int Row = 1; Row <= 50; ++Row) {
            if (kvxdemo::IsRefused(kvxdemo::KindOfRow(Row))) {
                EXPECT_NE(Result.Output.find("Import row " + kvxdemo::RowKey(Row) + ": "), std::string::npos)
                    << Result.Output;
            }
        }
    }
}

// The run as an operator reads it: the result line comes last, after every
// refusal; each event is one line; each reason ends the same way whatever
// its source (a site procedure's sentence, the server's words), and a row
// staged without a key is named as such.
TEST_F(KVXRecImportSiteMistakes, TheRunsOutputReadsInOneForm)
{
    if (!Ready())
        GTEST_SKIP() << "no private PostgreSQL";
    Admin->Exec(u"UPDATE znt.PawnImportStaging SET UniqueKey = '' WHERE UniqueKey = '" +
                UTF8ToString(kvxdemo::RowKey(2)) + u"'");
    const servicetest::TRun Result = Run(KVX_RECIMPORT_QUIET_EXE);
    EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
    const std::vector<std::string> Output = Lines(Result.Output);
    ASSERT_FALSE(Output.empty());
    EXPECT_EQ(Output.back().rfind("Import run 1, format ", 0), 0u) << Result.Output;
    std::size_t Refusals = 0;
    for (std::size_t I = 0; I + 1 < Output.size(); ++I) {
        const std::string& Line = Output[I];
        EXPECT_EQ(Line.rfind("KVXRecordImport [", 0), 0u) << Line;
        if (Line.find("Import row ") == std::string::npos)
            continue;
        ++Refusals;
        EXPECT_EQ(Line.find(". ("), std::string::npos) << Line;
        EXPECT_EQ(Line.find(".;"), std::string::npos) << Line;
        EXPECT_EQ(Line.find("Import row :"), std::string::npos) << Line;
    }
    EXPECT_EQ(Refusals, 5u) << Result.Output;
    EXPECT_NE(Result.Output.find("Import row without a UniqueKey: The staged row has no UniqueKey (MBINo "),
              std::string::npos)
        << Result.Output;
}

// A connection error with the server gone is one event on one line, as
// every event is.
TEST_F(KVXRecImportSiteMistakes, AConnectionErrorWithTheServerDownIsOneLine)
{
    if (!Ready())
        GTEST_SKIP() << "no private PostgreSQL";
    std::string Odbc = StringToUTF8(Cluster->GetOdbcConnectionString());
    const std::string PortItem = ";Port=" + std::to_string(Cluster->GetPort()) + ";";
    const std::size_t At = Odbc.find(PortItem);
    ASSERT_NE(At, std::string::npos) << Odbc;
    Odbc.replace(At, PortItem.size(), ";Port=" + std::to_string(Cluster->GetPort() + 1) + ";");
    const servicetest::TRun Result = servicetest::RunCommand(Environment(Odbc) + " " +
                                                             ShellQuote(KVX_RECIMPORT_QUIET_EXE) +
                                                             " --console --runs 1 2>&1 </dev/null");
    EXPECT_EQ(Result.ExitCode, 1) << Result.Output;
    const std::vector<std::string> Output = Lines(Result.Output);
    ASSERT_FALSE(Output.empty());
    for (const std::string& Line : Output)
        EXPECT_EQ(Line.rfind("KVXRecordImport [", 0), 0u) << Result.Output;
}

// A run against the PostgreSQL stand-in leaves no log file of the ODBC
// driver behind: the connection string turns its logs off, whatever the
// driver list's defaults say. The driver names a log after the program and
// its process id; other programs (and an earlier process with the same id)
// share the folder, so only a log of this program's name that is new or
// grew during the run counts.
TEST_F(KVXRecImportSiteMistakes, ARunLeavesNoDriverLogBehind)
{
    if (!Ready())
        GTEST_SKIP() << "no private PostgreSQL";
    // The driver writes to its own folder, whatever TMPDIR says. Other
    // tests make and remove files there meanwhile: a file gone between the
    // listing and its size is no log of ours.
    const std::string Prefix =
        "psqlodbc_" + std::filesystem::path(KVX_RECIMPORT_QUIET_EXE).filename().string() + "_";
    const auto Logs = [&Prefix] {
        std::map<std::string, std::uintmax_t> Found;
        std::error_code Ec;
        for (const auto& Entry : std::filesystem::directory_iterator("/tmp", Ec)) {
            const std::string Name = Entry.path().filename().string();
            if (Name.rfind(Prefix, 0) != 0)
                continue;
            const std::uintmax_t Size = std::filesystem::file_size(Entry.path(), Ec);
            if (!Ec)
                Found[Name] = Size;
        }
        return Found;
    };
    const std::map<std::string, std::uintmax_t> Before = Logs();
    // The shell says its process id, then becomes the program.
    const servicetest::TRun Result = servicetest::RunCommand(
        "echo $$; exec env " + Environment(StringToUTF8(Cluster->GetOdbcConnectionString())) + " " +
        ShellQuote(KVX_RECIMPORT_QUIET_EXE) + " --console --runs 1 2>&1 </dev/null");
    EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
    const std::string Pid = Result.Output.substr(0, Result.Output.find('\n'));
    ASSERT_FALSE(Pid.empty());
    const std::string Suffix = Pid + ".log";
    for (const auto& [Name, Size] : Logs()) {
        const auto Old = Before.find(Name);
        if (Name.size() < Prefix.size() + Suffix.size() || (Old != Before.end() && Old->second == Size))
            continue;
        // The user's name stands between the prefix and the id.
        EXPECT_FALSE(Name.compare(Name.size() - Suffix.size(), std::string::npos, Suffix) == 0 &&
                     !std::isdigit(static_cast<unsigned char>(Name[Name.size() - Suffix.size() - 1])))
            << "/tmp/" << Name;
    }
}

} // namespace KVXRecImportSiteMistakesTest
