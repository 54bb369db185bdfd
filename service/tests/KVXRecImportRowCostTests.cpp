// What one imported row costs the server, counted where the server counts
// it: the shipped program imports good staged rows of the demo site on the
// private PostgreSQL with every statement of its sessions in the server's
// log (log_statement for its connections only), and the test reads the
// log. Time would vary with the machine; the statements do not.
//
// Rows are told apart by the staged row's delete, which each imported row
// runs once: the requests after one row's delete, up to the next row's,
// are the cost of that next row. The first row may look up what
// the connection then knows (a table's key columns); no later row may ask
// the catalog again. A row may cost at most the requests the hand-written
// import loop of the import benchmark sends for one (RequestsOfTheLoop:
// two procedure calls, the lock table's three statements, the delete, the
// transaction's begin and commit, and the driver's savepoint requests
// between them), plus one. A row nobody touched is not read again under a
// lock before its work: its delete tells whether it is still as read.
#include "DemoSiteTest.h"
#include "RunCommand.h"

#include "service/demo/DemoSite.h"

#include "rtl/StrUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

using namespace BvTest;

namespace KVXRecImportRowCostTest {

// Server requests a row of the benchmark's locked loop costs, read from the
// same log: ten.
constexpr double RequestsOfTheLoop = 10;
// Room for one more on top (a statement a driver may add now and then, such
// as releasing a prepared plan); a read of the row before its work would
// take two (the read, and the savepoint before the first call).
constexpr double RequestsOfTheModule = 1;

class KVXRecImportRowCost : public TDemoSiteTest {};

std::string Lower(std::string Text)
{
    for (char& C : Text)
        C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    return Text;
}

bool IsCatalogQuery(const std::string& Request)
{
    const std::string Text = Lower(Request);
    for (const char* Catalog : {"pg_catalog.", "information_schema.", "pg_class", "pg_index", "pg_attribute",
                                "pg_namespace", "pg_constraint"})
        if (Text.find(Catalog) != std::string::npos)
            return true;
    return false;
}

bool IsStagedRowDelete(const std::string& Request)
{
    const std::string Text = Lower(Request);
    const std::size_t Delete = Text.find("delete from ");
    return Delete != std::string::npos && Text.find("pawnimportstaging", Delete) != std::string::npos;
}

TEST_F(KVXRecImportRowCost, AnImportedRowCostsTheLoopsRequestsAndAFewAndNoCatalogQueryAfterTheFirst)
{
    if (!Ready())
        return;
    constexpr int Rows = 24;
    for (const std::string& Statement : kvxdemo::StagingStatements(Rows, false))
        Admin->Exec(UTF8ToString(Statement));
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(Cluster->GetSocketDir()) / "server.log"));
    const std::uintmax_t Offset = ServerLogSize(*Cluster);

    // Every statement of the program's own sessions goes to the log; the
    // other sessions of the server stay as they are.
    const std::string Odbc =
        StringToUTF8(Cluster->GetOdbcConnectionString()) + "pqopt={options=-clog_statement=all};";
    const servicetest::TRun Run =
        servicetest::RunCommand("KVX_SQLSERVER_PG=" + ShellQuote(Odbc) + " KVX_DRIVES=" + ShellQuote(Drives) +
                                " KVX_REGISTRY=" + ShellQuote(Folder + "/registry") + " " +
                                ShellQuote(KVX_RECIMPORT_EXE) + " --console --runs 1 2>&1 </dev/null");
    ASSERT_EQ(Run.ExitCode, 0) << Run.Output;

    const std::vector<std::string> Requests = LoggedRequests(*Cluster, Offset);
    std::vector<std::size_t> Deletes;
    for (std::size_t I = 0; I < Requests.size(); ++I)
        if (IsStagedRowDelete(Requests[I]))
            Deletes.push_back(I);
    // Each row imported, and deleted once; a log without them was not
    // written for the program's sessions.
    ASSERT_EQ(Deletes.size(), static_cast<std::size_t>(Rows)) << Run.Output;

    std::string Catalog;
    for (std::size_t I = Deletes.front() + 1; I < Requests.size(); ++I)
        if (IsCatalogQuery(Requests[I]))
            Catalog += Requests[I].substr(0, 200) + "\n";
    EXPECT_EQ(Catalog, "") << "catalog queries after the first row";

    // The first rows also look up the values they bring (a state, a code),
    // each once per run; the demo's rows repeat theirs within ten.
    constexpr int Settled = 10;
    const double PerRow = double(Deletes[Rows - 1] - Deletes[Settled]) / double(Rows - 1 - Settled);
    std::string OneRow;
    for (std::size_t I = Deletes[Rows - 2] + 1; I <= Deletes[Rows - 1]; ++I)
        OneRow += "  " + Requests[I].substr(0, 120) + "\n";
    EXPECT_LE(PerRow, RequestsOfTheLoop + RequestsOfTheModule) << "the requests of the last row:\n" << OneRow;
}

}  // namespace KVXRecImportRowCostTest
