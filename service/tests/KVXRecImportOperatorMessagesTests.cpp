// What the shipped import service tells an operator on the demo site when
// something around it is wrong: a connection that fails names where it
// really went.
#include "DemoSiteTest.h"
#include "RunCommand.h"

#include "service/demo/DemoSite.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

using namespace BvTest;

namespace KVXRecImportOperatorMessagesTest {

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

}  // namespace KVXRecImportOperatorMessagesTest
