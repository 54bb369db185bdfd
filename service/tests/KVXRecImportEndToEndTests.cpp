// The import service end to end: the built executable, run in the
// foreground for one import run against the demo site on the private
// PostgreSQL, finds its site INI through the drive map, connects, and
// imports the staged rows through the site's procedures. Good rows land in
// the site's tables and leave the staging table; bad ones stay staged and
// are reported with their reasons; a second run has nothing to import.
// That second run is the shipped program with its exception logger active:
// the refused rows' messages become crash reports, delivered to the demo's
// report collector as the site's ErrorReporting.ini says until the run's
// delivery time is spent, and every one still reaches the output. The staged rows' times carry microseconds, as rows
// that other programs stage with the server's clock do.
#include "DemoSiteTest.h"
#include "RunCommand.h"
#include "pallixlog/tests/PythonPeer.h"

#include "service/demo/DemoSite.h"

#include "rtl/StrUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

using namespace BvTest;

namespace KVXRecImportEndToEndTest {

using servicetest::TRun;


class KVXRecImportEndToEnd : public TDemoSiteTest {
protected:
    int RowsStagedAtStart() const override { return kvxdemo::DemoRows; }

    // The run's report delivery budget, one only a hang spends: a collector
    // slowed by a busy machine once spent the 5 s the service allows before
    // 13 of the 24 reports were in, and this test judges that every report
    // arrives. The budget's own bound is judged with an injected clock
    // (ServiceHooks.ARunsReportsHoldTheServiceAtMostFiveSecondsWhateverTheEndpointDoes).
    static constexpr int DeliveryBudgetMs = 10 * 60 * 1000;

    // By default the copy with the exception logger inactive: the refused
    // rows' messages are to reach the event log (here the output).
    TRun RunService(const char* Program = KVX_RECIMPORT_QUIET_EXE)
    {
        const std::string Command = "KVX_SQLSERVER_PG=" + ShellQuote(StringToUTF8(Cluster->GetOdbcConnectionString())) +
                                    " KVX_DRIVES=" + ShellQuote(Drives) +
                                    " KVX_REGISTRY=" + ShellQuote(Folder + "/registry") +
                                    " KVX_REPORT_BUDGET_MS=" + std::to_string(DeliveryBudgetMs) + " " +
                                    ShellQuote(Program) + " --console --runs 1 2>&1 </dev/null";
        return servicetest::RunCommand(Command);
    }

    std::vector<std::string> Column(const String& SQL)
    {
        TMSQuery Q(nullptr);
        Q.SetConnection(&Admin->Connection());
        Q.SetSQLText(SQL);
        Q.Open();
        std::vector<std::string> Out;
        for (; !Q.GetEof(); Q.Next())
            Out.push_back(Q.GetFields()[0]->IsNull() ? std::string("<null>")
                                                      : StringToUTF8(Q.GetFields()[0]->GetAsString()));
        return Out;
    }

};

TEST_F(KVXRecImportEndToEnd, OneRunImportsTheGoodRowsAndReportsTheBadOnes)
{
    std::vector<std::string> Refused;
    std::set<std::string> Reasons;
    int Imported = 0;
    for (int Row = 1; Row <= kvxdemo::DemoRows; ++Row) {
        const kvxdemo::TRowKind Kind = kvxdemo::KindOfRow(Row);
        if (kvxdemo::IsRefused(Kind)) {
            Refused.push_back(kvxdemo::RowKey(Row));
            Reasons.insert(kvxdemo::ToldReason(Kind));
        } else {
            ++Imported;
        }
    }
    ASSERT_FALSE(Refused.empty());
    ASSERT_EQ(Reasons.size(), 4u);

    const TRun First = RunService();
    ASSERT_EQ(First.ExitCode, 0) << First.Output;

    EXPECT_EQ(Column(u"SELECT count(*) FROM cfg.Tickets"), std::vector<std::string>{std::to_string(Imported)})
        << First.Output;
    EXPECT_EQ(Column(u"SELECT count(*) FROM cfg.Customers"), std::vector<std::string>{std::to_string(Imported)});
    EXPECT_EQ(Column(u"SELECT UniqueKey FROM znt.PawnImportStaging ORDER BY Created"), Refused);
    // Each refused row is named with its reason.
    for (const std::string& Key : Refused)
        EXPECT_NE(First.Output.find(Key), std::string::npos) << Key << "\n" << First.Output;
    for (const std::string& Reason : Reasons)
        EXPECT_NE(First.Output.find(Reason), std::string::npos) << Reason << "\n" << First.Output;

    // One row through both procedures: codes mapped and looked up, the
    // address split, the state checked, the time of day in 24-hour form,
    // the customer key handed from the first procedure to the second.
    EXPECT_EQ(Column(u"SELECT concat_ws('|', t.ItemType, t.Color, t.Amount, to_char(t.TransDate, 'YYYY-MM-DD'), "
                     u"t.TransTime, t.MBIName, c.Name, c.HouseNumber, coalesce(c.Direction, ''), c.Street, c.State, "
                     u"c.MBINo) FROM cfg.Tickets t JOIN cfg.Customers c USING (CustomerKey) "
                     u"WHERE t.TicketNo = 'PT000001'"),
              std::vector<std::string>{
                  "TOOLS|BLUE|57.01|2026-02-02|14:01:07|Eastgate Loan & Pawn|BEN OKAFOR|103||MAIN ST|WA|MBI200"});
    // A state the site does not know is sent empty.
    EXPECT_EQ(Column(u"SELECT c.State FROM cfg.Tickets t JOIN cfg.Customers c USING (CustomerKey) "
                     u"WHERE t.TicketNo = 'PT000045'"),
              std::vector<std::string>{""});

    // The second run, with the logger active, delivering to the collector.
    const std::string Python = peertest::FindPython("email");
    if (Python.empty())
        GTEST_SKIP() << "no Python for the report collector";
    const std::filesystem::path Reports = ReportsFolder();
    peertest::Peer Server;
    ASSERT_NO_FATAL_FAILURE(DeliverReportsTo(Server, Python));

    const TRun Second = RunService(KVX_RECIMPORT_EXE);
    ASSERT_EQ(Second.ExitCode, 0) << Second.Output;
    EXPECT_EQ(Column(u"SELECT count(*) FROM cfg.Tickets"), std::vector<std::string>{std::to_string(Imported)});
    EXPECT_EQ(Column(u"SELECT UniqueKey FROM znt.PawnImportStaging ORDER BY Created"), Refused);
    // The logger took the refused rows' messages and delivered a report for
    // each: within the budget given above nothing stops delivery.
    // Being errors, they all reached the event log (here the output), each
    // row with its reason.
    for (const std::string& Key : Refused)
        EXPECT_NE(Second.Output.find("Import row " + Key + ": "), std::string::npos) << Key << "\n" << Second.Output;
    for (const std::string& Reason : Reasons)
        EXPECT_NE(Second.Output.find(Reason), std::string::npos) << Reason << "\n" << Second.Output;
    const TRun Listing =
        servicetest::RunCommand(Python + " " + CollectorScript().string() + " --dir " + Reports.string() + " --messages");
    ASSERT_EQ(Listing.ExitCode, 0) << Listing.Output;
    const std::string& Messages = Listing.Output;
    const auto Delivered = static_cast<std::size_t>(std::count(Messages.begin(), Messages.end(), '\n'));
    EXPECT_EQ(Delivered, Refused.size()) << Messages;
    EXPECT_EQ(Second.Output.find("Crash report delivery stopped"), std::string::npos) << Second.Output;
    // Each report carries a refusal's reason.
    std::istringstream Lines(Messages);
    for (std::string Line; std::getline(Lines, Line);)
        EXPECT_TRUE(std::any_of(Reasons.begin(), Reasons.end(),
                                [&](const std::string& Reason) { return Line.find(Reason) != std::string::npos; }))
            << Line;
    EXPECT_EQ(Messages.find("(unreadable)"), std::string::npos) << Messages;
}

}  // namespace KVXRecImportEndToEndTest
