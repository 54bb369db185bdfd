// The shipped import service with its exception logger on, delivering the
// reports of refused rows to an endpoint that accepts connections and
// never answers (a listener on the loopback address that reads nothing):
// the run still ends while the listener holds every connection it was
// given, the first stalled delivery stops delivery for the rest of the
// run, one warning says so, and every refused row still reaches the
// journal (here the output) with its reason.
#include "DemoSiteTest.h"
#include "RunCommand.h"
#include "SilentListener.h"

#include "service/demo/DemoSite.h"

#include <gtest/gtest.h>

#include <string>

using namespace BvTest;

namespace KVXRecImportReportDeliveryTest {

class KVXRecImportReportDelivery : public TDemoSiteTest {
protected:
    // Rows 7, 19, 31 and 43 of the demo are refused, the others imported.
    int RowsStagedAtStart() const override { return 50; }
};

TEST_F(KVXRecImportReportDelivery, AnEndpointThatNeverAnswersStopsDeliveryForTheRunNotTheImport)
{
    if (!Ready())
        GTEST_SKIP() << "no private PostgreSQL";
    servicetest::TSilentListener Listener;
    ASSERT_NE(Listener.Port, 0);
    const std::string Port = std::to_string(Listener.Port);
    std::ofstream(std::filesystem::path(Folder) / "c" / "BREVLUND.Cfg" / "ErrorReporting.ini")
        << "[ErrorReporting]\r\nMethod=4\r\nURL=http://127.0.0.1:" << Port << "/upload\r\nWebPort=" << Port << "\r\n";

    const std::string Command = "KVX_SQLSERVER_PG=" + ShellQuote(StringToUTF8(Cluster->GetOdbcConnectionString())) +
                                " KVX_DRIVES=" + ShellQuote(Drives) + " KVX_REGISTRY=" +
                                ShellQuote(Folder + "/registry") + " TMPDIR=" + ShellQuote(Folder) + " " +
                                ShellQuote(KVX_RECIMPORT_EXE) + " --console --runs 1 2>&1 </dev/null";
    const servicetest::TRun Run = servicetest::RunCommand(Command);

    // The run ended on its own while the listener still holds, unanswered,
    // every connection it accepted: only the first report was tried.
    ASSERT_EQ(Run.ExitCode, 0) << Run.Output;
    EXPECT_EQ(Listener.Accepted.load(), 1) << Run.Output;
    const std::string Stopped = "Crash report delivery stopped for this run";
    const std::size_t At = Run.Output.find(Stopped);
    ASSERT_NE(At, std::string::npos) << Run.Output;
    EXPECT_EQ(Run.Output.find(Stopped, At + 1), std::string::npos) << Run.Output;
    EXPECT_NE(Run.Output.find("[warning] " + Stopped), std::string::npos) << Run.Output;
    // Every refused row is in the journal with its reason, and the good
    // ones were imported.
    for (int Row = 1; Row <= 50; ++Row) {
        const kvxdemo::TRowKind Kind = kvxdemo::KindOfRow(Row);
        if (kvxdemo::IsRefused(Kind)) {
            EXPECT_NE(Run.Output.find("Import row " + kvxdemo::RowKey(Row) + ": "), std::string::npos)
                << Row << "\n" << Run.Output;
            EXPECT_NE(Run.Output.find(kvxdemo::RefusalReason(Kind)), std::string::npos) << Run.Output;
        }
    }
    EXPECT_NE(Run.Output.find(", 4 refused"), std::string::npos) << Run.Output;
    // A refusal is labelled with its own field, not with the value mapping
    // looked at last.
    EXPECT_NE(Run.Output.find("through 12/31/9999 (format FMTPAWN, TransDate '12/31/1752')"), std::string::npos)
        << Run.Output;
}

}  // namespace KVXRecImportReportDeliveryTest
