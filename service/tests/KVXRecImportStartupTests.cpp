// The shipped import service before its first connection, on the FreeTDS
// road (no PostgreSQL stand-in named): a server that cannot be reached is
// named with its host and port in the error, and a stop signal that comes
// while the first connection waits on a server that never answers ends the
// program as a normal stop (exit code 0), not as a death by the signal.
#include "DemoSiteTest.h"
#include "RunCommand.h"
#include "SilentListener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

namespace KVXRecImportStartupTest {

using BvTest::ShellQuote;

class KVXRecImportStartup : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string Pattern = (std::filesystem::temp_directory_path() / "kvx-startup-XXXXXX").string();
        ASSERT_NE(::mkdtemp(Pattern.data()), nullptr);
        Folder = Pattern;
    }
    void TearDown() override
    {
        std::error_code Ignored;
        std::filesystem::remove_all(Folder, Ignored);
    }

    // Drive C of a site whose INI names DataSource; the logger inactive.
    std::string Command(const std::string& DataSource) const
    {
        const std::filesystem::path Cfg = std::filesystem::path(Folder) / "c" / "BREVLUND.Cfg";
        std::filesystem::create_directories(Cfg);
        std::ofstream(Cfg / "BREVLUND.ini") << "[DataProvider]\nConnStr=Provider=SQLOLEDB.1;Integrated Security=SSPI;"
                                               "Initial Catalog=cfg;Data Source="
                                            << DataSource << "\n";
        return "KVX_DRIVES=" + ShellQuote("C=" + (std::filesystem::path(Folder) / "c").string()) +
               " KVX_REGISTRY=" + ShellQuote(Folder + "/registry") + " " + ShellQuote(KVX_RECIMPORT_QUIET_EXE) +
               " --console --runs 1 2>&1 </dev/null";
    }

    std::string Folder;
};

TEST_F(KVXRecImportStartup, AnUnreachableServerIsNamedWithItsHostAndPort)
{
    const servicetest::TRun Run = servicetest::RunCommand("env -u KVX_SQLSERVER_PG " + Command("127.0.0.1,1"));
    EXPECT_EQ(Run.ExitCode, 1) << Run.Output;
    EXPECT_NE(Run.Output.find("[error] "), std::string::npos) << Run.Output;
    EXPECT_NE(Run.Output.find("(server 127.0.0.1, port 1)"), std::string::npos) << Run.Output;
}

TEST_F(KVXRecImportStartup, AStopSignalWhileTheFirstConnectionWaitsEndsWithExitCodeZero)
{
    servicetest::TSilentListener Server;
    ASSERT_NE(Server.Port, 0);
    // The shell prints its process id, then becomes the program.
    FILE* Pipe = ::popen(("echo $$; exec env -u KVX_SQLSERVER_PG " +
                          Command("127.0.0.1," + std::to_string(Server.Port)))
                             .c_str(),
                         "r");
    ASSERT_NE(Pipe, nullptr);
    char Line[64] = {};
    ASSERT_NE(std::fgets(Line, sizeof Line, Pipe), nullptr);
    const pid_t Program = static_cast<pid_t>(std::atoi(Line));
    ASSERT_GT(Program, 0);
    // The program is inside its first connection once the server has its
    // connection (bounded: a program that never connects fails the test).
    for (int Wait = 0; Wait < 2400 && Server.Accepted.load() == 0; ++Wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Server.Accepted.load(), 1);
    ::kill(Program, SIGTERM);
    std::string Output;
    char Buffer[4096];
    while (std::size_t Got = std::fread(Buffer, 1, sizeof Buffer, Pipe))
        Output.append(Buffer, Got);
    const int Status = ::pclose(Pipe);
    ASSERT_TRUE(WIFEXITED(Status)) << "ended by signal " << (WIFSIGNALED(Status) ? WTERMSIG(Status) : 0) << "\n"
                                   << Output;
    EXPECT_EQ(WEXITSTATUS(Status), 0) << Output;
    EXPECT_NE(Output.find("KVXRecordImport [information] Stopped before the service started"), std::string::npos)
        << Output;
}

} // namespace KVXRecImportStartupTest
