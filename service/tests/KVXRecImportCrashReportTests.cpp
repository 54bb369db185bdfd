// The import service with its exception logger on: a run whose start-up
// raises (the configuration server does not answer) still ends with exit
// code 1 and its error event, and the logger's crash report of that
// exception, a packed report file with the site's two custom fields, is
// delivered as the site's ErrorReporting.ini says: here to a local upload
// peer on the loopback address, so nothing leaves the machine.
#include "RunCommand.h"
#include "pallixlog/tests/PythonPeer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/wait.h>

namespace {

using peertest::Peer;
using peertest::ReadAll;
using peertest::TempFolder;

using servicetest::TRun;

TRun RunService(const std::string& Environment, const char* Program = KVX_RECIMPORT_EXE)
{
    return servicetest::RunCommand(Environment + " " + Program + " --console --runs 1 2>&1 </dev/null");
}

TEST(KVXRecImportCrashReport, AnExceptionThatEndsTheRunIsReportedAndStillLogged)
{
    const std::string Python = peertest::FindPython("http.server");
    if (Python.empty())
        GTEST_SKIP() << "no Python with http.server";
    TempFolder Dir;
    const std::filesystem::path Received = Dir.Path / "received";
    std::filesystem::create_directories(Received);
    Peer Server;
    ASSERT_TRUE(Server.Start(Python, peertest::PeerScript("http_peer.py"), {"--dir", Received.string()}))
        << Server.Error;

    // Drive C of the site: its INI names a server on a port nothing listens
    // on, and its delivery settings send reports to the peer.
    const std::filesystem::path Cfg = Dir.Path / "c" / "BREVLUND.Cfg";
    std::filesystem::create_directories(Cfg);
    std::ofstream(Cfg / "BREVLUND.ini") << "[DataProvider]\nConnStr=Provider=SQLOLEDB.1;Integrated Security=SSPI;"
                                           "Initial Catalog=cfg;Data Source=127.0.0.1,1\n";
    const std::string Port = std::to_string(Server.Port);
    std::ofstream(Cfg / "ErrorReporting.ini") << "[ErrorReporting]\nMethod=4\nURL=http://127.0.0.1:" << Port
                                              << "/upload\nWebPort=" << Port << "\n";
    std::filesystem::create_directories(Dir.Path / "tmp");
    std::filesystem::create_directories(Dir.Path / "home");
    const std::string Env = "KVX_DRIVES='C=" + (Dir.Path / "c").string() + "' KVX_REGISTRY='" +
                            (Dir.Path / "registry").string() + "' TMPDIR='" + (Dir.Path / "tmp").string() +
                            "' HOME='" + (Dir.Path / "home").string() + "'";

    const TRun Run = RunService(Env);
    // The service's own ending is unchanged: the error event and exit code 1.
    EXPECT_EQ(Run.ExitCode, 1) << Run.Output;
    EXPECT_NE(Run.Output.find("[error] Unable to connect"), std::string::npos) << Run.Output;

    // The report: the site's fields and one packed report file.
    const std::string Parts = ReadAll(Received / "parts.txt");
    EXPECT_NE(Parts.find("BVUserName\t\ttext/plain"), std::string::npos) << Parts;
    EXPECT_NE(Parts.find("BVAgencyName\t\ttext/plain"), std::string::npos) << Parts;
    EXPECT_NE(Parts.find(".pxp\tapplication/zip"), std::string::npos) << Parts;
    EXPECT_EQ(ReadAll(Received / "part_0.bin"), "UNKNOWN");
    EXPECT_EQ(ReadAll(Received / "part_2.bin").substr(0, 2), "PK");
    EXPECT_NE(ReadAll(Received / "request").find("POST /upload"), std::string::npos);

    // Inactive, the logger reports nothing and the run ends as before.
    std::filesystem::remove(Received / "parts.txt");
    const TRun Off = RunService(Env, KVX_RECIMPORT_QUIET_EXE);
    EXPECT_EQ(Off.ExitCode, 1) << Off.Output;
    EXPECT_NE(Off.Output.find("[error] Unable to connect"), std::string::npos) << Off.Output;
    EXPECT_FALSE(std::filesystem::exists(Received / "parts.txt"));
}

} // namespace
