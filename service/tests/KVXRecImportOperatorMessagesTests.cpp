// What the shipped import service tells an operator on the demo site when
// something around it is wrong: a connection that fails names where it
// really went, and a crash report that cannot be delivered is said in the
// journal (here the output), once a run.
#include "DemoSiteTest.h"
#include "RunCommand.h"

#include "service/demo/DemoSite.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace BvTest;

namespace KVXRecImportOperatorMessagesTest {

// A loopback port that nothing listens on: bound, then let go.
int RefusingPort()
{
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Address;
    int Port = 0;
    if (Fd >= 0 && ::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0 &&
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length) == 0)
        Port = ntohs(Address.sin_port);
    if (Fd >= 0)
        ::close(Fd);
    return Port;
}

class KVXRecImportOperatorMessages : public TDemoSiteTest {
protected:
    // Rows 7, 19, 31 and 43 of the demo are refused, the others imported.
    int RowsStagedAtStart() const override { return 50; }

    std::string Run(const char* Program, const std::string& Odbc) const
    {
        return servicetest::RunCommand("KVX_SQLSERVER_PG=" + ShellQuote(Odbc) + " KVX_DRIVES=" + ShellQuote(Drives) +
                                       " KVX_REGISTRY=" + ShellQuote(Folder + "/registry") + " TMPDIR=" +
                                       ShellQuote(Folder) + " " + ShellQuote(Program) +
                                       " --console --runs 1 2>&1 </dev/null")
            .Output;
    }
};

// The site's INI names server DEMOSQL (port 1433 by default), but every
// connection goes to the PostgreSQL server KVX_SQLSERVER_PG names: a
// connection that fails names that one.
TEST_F(KVXRecImportOperatorMessages, AFailedConnectionNamesTheServerItWentTo)
{
    if (!Ready())
        GTEST_SKIP() << "no private PostgreSQL";
    std::string Odbc = StringToUTF8(Cluster->GetOdbcConnectionString());
    const std::string PortItem = ";Port=" + std::to_string(Cluster->GetPort()) + ";";
    const std::size_t At = Odbc.find(PortItem);
    ASSERT_NE(At, std::string::npos) << Odbc;
    const std::string Nowhere = std::to_string(Cluster->GetPort() + 1);
    Odbc.replace(At, PortItem.size(), ";Port=" + Nowhere + ";");
    const std::string Servername = Odbc.substr(Odbc.find("Servername=") + 11);

    const std::string Output = Run(KVX_RECIMPORT_QUIET_EXE, Odbc);
    EXPECT_NE(Output.find("(the PostgreSQL server at " + Servername.substr(0, Servername.find(';')) +
                          ", port " + Nowhere + ", that KVX_SQLSERVER_PG names, in place of server DEMOSQL)"),
              std::string::npos)
        << Output;
    EXPECT_EQ(Output.find("port 1433"), std::string::npos) << Output;
}

// Reports that an endpoint refuses are not delivered: one warning a run
// says so, and the messages themselves are in the journal. A site that
// delivers nothing (Method 0) is told nothing. Which warning it is depends
// on how long the first report took to make and refuse (a slow machine
// may take a second, which stops delivery for the run): either says that
// a report was not delivered.
TEST_F(KVXRecImportOperatorMessages, UndeliveredReportsAreSaidOnceARun)
{
    if (!Ready())
        GTEST_SKIP() << "no private PostgreSQL";
    const int Port = RefusingPort();
    ASSERT_NE(Port, 0);
    const std::string Odbc = StringToUTF8(Cluster->GetOdbcConnectionString());
    const std::string Undelivered = "[warning] A crash report could not be delivered (";
    const std::string Stopped = "[warning] Crash report delivery stopped for this run: a report held the service for ";
    struct TCase {
        std::string Settings;
        std::size_t Told;
    };
    for (const TCase& Case : {TCase{"Method=4\r\nURL=http://127.0.0.1:" + std::to_string(Port) +
                                        "/upload\r\nWebPort=" + std::to_string(Port) + "\r\n",
                                  1},
             TCase{"Method=0\r\n", 0}}) {
        SCOPED_TRACE(Case.Settings);
        std::ofstream(std::filesystem::path(Folder) / "c" / "BREVLUND.Cfg" / "ErrorReporting.ini")
            << "[ErrorReporting]\r\n" << Case.Settings;
        const std::string Output = Run(KVX_RECIMPORT_EXE, Odbc);
        std::size_t Told = 0;
        for (const std::string& Warning : {Undelivered, Stopped})
            for (std::size_t At = Output.find(Warning); At != std::string::npos; At = Output.find(Warning, At + 1))
                ++Told;
        EXPECT_EQ(Told, Case.Told) << Output;
        // Every refusal is in the journal all the same.
        for (int Row = 1; Row <= 50; ++Row) {
            if (kvxdemo::IsRefused(kvxdemo::KindOfRow(Row))) {
                EXPECT_NE(Output.find("Import row " + kvxdemo::RowKey(Row) + ": "), std::string::npos) << Output;
            }
        }
        // The refused rows stay staged: the next case's run meets them again.
    }
}

}  // namespace KVXRecImportOperatorMessagesTest
