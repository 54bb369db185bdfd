// The import service under faults, on the private PostgreSQL with the demo
// site: the built executable killed outright, stopped by its service
// manager (with crash reports being delivered, and with a statement that
// hangs), two instances on one site, and several runs over refused rows in
// one process. After each, a staged row is either still staged or imported
// exactly once, and no lock is left that keeps a later run from a row.
//
// Nothing here waits on the clock: each step waits for a condition (rows
// imported, reports received, the process gone) and gives up only after a
// bound far beyond what the step needs, failing the test then.
#include "DemoSiteTest.h"
#include "RunCommand.h"
#include "ServiceProcess.h"
#include "pallixlog/tests/PythonPeer.h"

#include "oledb/PgCluster.h"
#include "service/demo/DemoSite.h"
#include "service/serRecImport.h"

#include "windows/Services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <malloc.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVX_FAULTSUITE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KVX_FAULTSUITE_ASAN 1
#endif
#ifdef KVX_FAULTSUITE_ASAN
// The sanitizer run time's count (its header does not come with every
// compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace BvTest;
using servicetest::TServiceProcess;
using servicetest::WaitUntil;

namespace ServiceFaultSuiteTest {

// The bytes the process's allocator holds for the program: what it keeps,
// counted by the allocator, not the resident size.
std::size_t AllocatedBytes()
{
#ifdef KVX_FAULTSUITE_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 Info = mallinfo2();
    return Info.uordblks + Info.hblkhd;
#endif
}


class ServiceFaultSuite : public TDemoSiteTest {
protected:
    void Stage(int Rows)
    {
        StagedRows = Rows;
        for (const std::string& Statement : kvxdemo::StagingStatements(Rows))
            Admin->Exec(UTF8ToString(Statement));
        for (int Row = 1; Row <= Rows; ++Row)
            if (kvxdemo::IsRefused(kvxdemo::KindOfRow(Row)))
                ++RefusedRows;
    }

    // The runs that deliver reports wait for some to arrive; a report
    // delivery budget only a hang spends keeps a collector slowed by a busy
    // machine from ending delivery before they do.
    std::string Environment() const
    {
        return "KVX_SQLSERVER_PG=" + ShellQuote(StringToUTF8(Cluster->GetOdbcConnectionString())) +
               " KVX_DRIVES=" + ShellQuote(Drives) + " KVX_REGISTRY=" + ShellQuote(Folder + "/registry") +
               " TMPDIR=" + ShellQuote(std::filesystem::temp_directory_path().string()) +
               " KVX_REPORT_BUDGET_MS=600000";
    }
    std::string Command(const char* Program, const std::string& Arguments) const
    {
        return Environment() + " " + ShellQuote(Program) + " " + Arguments;
    }

    long Count(const String& SQL)
    {
        TMSQuery Q(nullptr);
        Q.SetConnection(&Admin->Connection());
        Q.SetSQLText(SQL);
        Q.Open();
        return static_cast<long>(Q.GetFields()[0]->GetAsInteger());
    }
    long Imported() { return Count(u"SELECT count(*) FROM cfg.Tickets"); }
    // Whether another session (the service's) waits for a lock.
    bool ASessionWaitsOnALock()
    {
        return Count(u"SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid <> "
                     u"pg_backend_pid()") > 0;
    }
    long Staged() { return Count(u"SELECT count(*) FROM znt.PawnImportStaging"); }

    // Every row is staged or imported, none both: the tickets' numbers are
    // their primary key, so none was imported twice.
    void ExpectEveryRowOnce()
    {
        EXPECT_EQ(Staged() + Imported(), StagedRows);
        EXPECT_EQ(Count(u"SELECT count(*) FROM znt.PawnImportStaging s JOIN cfg.Tickets t USING (ticketno)"), 0);
    }
    // One more run imports everything that can be: nothing left behind
    // (a lock, a half-made row) keeps a good row staged.
    void ExpectAFinalRunImportsTheRest()
    {
        const servicetest::TRun Run =
            servicetest::RunCommand(Command(KVX_RECIMPORT_QUIET_EXE, "--console --runs 1") + " 2>&1 </dev/null");
        EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
        EXPECT_EQ(Staged(), RefusedRows) << Run.Output;
        EXPECT_EQ(Imported(), StagedRows - RefusedRows);
        ExpectEveryRowOnce();
    }

    // Another session inserts the ticket of row Row and does not commit;
    // the service started then waits at that row, whatever its pace, and
    // is still running when this returns.
    void StartHeldAtRow(TAdmin& Holder, int Row, TServiceProcess& Service, const std::string& CommandLine,
                        const std::string& Log)
    {
        Holder.Connection().StartTransaction();
        Holder.Exec(u"INSERT INTO cfg.Tickets (TicketNo) VALUES ('" + UTF8ToString(kvxdemo::TicketNo(Row)) + u"')");
        Service.Start(CommandLine, Log);
        ASSERT_TRUE(WaitUntil([&] { return Service.Ended() || ASessionWaitsOnALock(); })) << Service.OutputAndStacks();
        ASSERT_FALSE(Service.Ended()) << "the run ended before the held row\n" << Service.Output();
    }

    // The server's own answer to Sql, through its own client (psql), one
    // row a line, fields separated by '|'.
    std::string Psql(const std::string& Sql) const
    {
        const servicetest::TRun Run = servicetest::RunCommand(
            ShellQuote(TPgCluster::FindServerBinaries() + "/psql") + " -XAtq -h " +
            ShellQuote(Cluster->GetSocketDir()) +
            " -U " + TPgCluster::UserName + " -d " + TPgCluster::DatabaseName + " -c " + ShellQuote(Sql) + " 2>&1");
        EXPECT_EQ(Run.ExitCode, 0) << Sql << "\n" << Run.Output;
        return Run.Output;
    }

    long StagedRows = 0;
    long RefusedRows = 0;
};

TEST_F(ServiceFaultSuite, KilledInTheMiddleOfARunLosesNoRow)
{
    Stage(100);
    // Killed at a good row in the middle.
    TAdmin Holder(u"cfg");
    TServiceProcess Service;
    ASSERT_NO_FATAL_FAILURE(
        StartHeldAtRow(Holder, 50, Service, Command(KVX_RECIMPORT_QUIET_EXE, "--console --runs 1"),
                       Folder + "/kill.log"));
    ::kill(Service.Pid, SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return Service.Ended(); }));
    Holder.Connection().Rollback();
    EXPECT_LT(Imported(), StagedRows - RefusedRows); // killed before the end
    ExpectEveryRowOnce();
    ExpectAFinalRunImportsTheRest();
}

// A stop while every refused row's crash report is being delivered ends
// the service promptly and normally: after the stop request no further
// report is sent (the events go to the journal), and the run's rows stay
// whole.
TEST_F(ServiceFaultSuite, StopSignalInARunWithReportDeliveryEndsNormally)
{
    const std::string Python = peertest::FindPython("email");
    if (Python.empty())
        GTEST_SKIP() << "no Python for the report collector";
    // Sixteen refused rows: the stop comes with a dozen reports still to go.
    Stage(200);
    const std::filesystem::path Reports = ReportsFolder();
    peertest::Peer Server;
    ASSERT_NO_FATAL_FAILURE(DeliverReportsTo(Server, Python));
    auto Delivered = [&] {
        std::size_t N = 0;
        std::error_code Ignored;
        for (const auto& Entry : std::filesystem::directory_iterator(Reports, Ignored))
            N += Entry.path().extension() == ".pxp" ? 1 : 0;
        return N;
    };

    TServiceProcess Service;
    // In the foreground, whose first run starts at once; a stop signal is
    // taken as in service mode.
    Service.Start(Command(KVX_RECIMPORT_EXE, "--console"), Folder + "/term.log");
    ASSERT_TRUE(WaitUntil([&] { return Delivered() >= 3 || Service.Ended(); })) << Service.OutputAndStacks();
    ASSERT_FALSE(Service.Ended()) << Service.Output();
    ::kill(Service.Pid, SIGTERM);
    const std::size_t AtStop = Delivered();
    ASSERT_TRUE(WaitUntil([&] { return Service.Ended(); })) << Service.OutputAndStacks();
    EXPECT_EQ(Service.ExitCode(), 0) << Service.Output();
    // The report being sent when the stop came may still arrive.
    EXPECT_LE(Delivered(), AtStop + 1) << Service.Output();
    ExpectEveryRowOnce();
    ExpectAFinalRunImportsTheRest();
}

// A statement that waits on a lock the service will not get is cancelled
// by the stop request: the service ends normally, the row stays staged.
TEST_F(ServiceFaultSuite, StopSignalCancelsAStatementThatHangs)
{
    Stage(200);
    TAdmin Holder(u"cfg");
    Holder.Connection().StartTransaction();
    Holder.Exec(u"LOCK TABLE cfg.Tickets IN ACCESS EXCLUSIVE MODE");
    TServiceProcess Service;
    Service.Start(Command(KVX_RECIMPORT_QUIET_EXE, "--console"), Folder + "/hang.log");
    ASSERT_TRUE(WaitUntil([&] { return Service.Ended() || ASessionWaitsOnALock(); })) << Service.OutputAndStacks();
    ASSERT_FALSE(Service.Ended()) << Service.Output();
    ::kill(Service.Pid, SIGTERM);
    // The lock is held until after this wait: a stop that waited for it
    // could not end here, however long the bound (which only a hang meets).
    const bool Ended = WaitUntil([&] { return Service.Ended(); });
    Holder.Connection().Rollback();
    ASSERT_TRUE(Ended || WaitUntil([&] { return Service.Ended(); })) << Service.Output();
    EXPECT_TRUE(Ended) << "the stop waited for the lock\n" << Service.Output();
    EXPECT_EQ(Service.ExitCode(), 0) << Service.Output();
    EXPECT_EQ(Imported(), 0);
    ExpectEveryRowOnce();
    ExpectAFinalRunImportsTheRest();
}

// The server stopped at once in the middle of a run: the service ends on
// one error event with exit code 1 (the unit starts it again); the next
// start imports the rest. The lost connection must not pass for the row's
// own error: the run would go on refusing every row left on a dead session
// and end as if all were well. Another session holds a good row's ticket
// uncommitted, so the run waits at that row whatever its pace, and the
// server goes while it waits.
TEST_F(ServiceFaultSuite, ServerStoppedInARunEndsItOnOneErrorAndTheNextStartImportsTheRest)
{
    Stage(60);
    auto Holder = std::make_unique<TAdmin>(u"cfg");
    Holder->Connection().StartTransaction();
    Holder->Exec(u"INSERT INTO cfg.Tickets (TicketNo) VALUES ('" + UTF8ToString(kvxdemo::TicketNo(30)) + u"')");
    TServiceProcess Service;
    Service.Start(Command(KVX_RECIMPORT_QUIET_EXE, "--console --runs 1"), Folder + "/halt.log");
    ASSERT_TRUE(WaitUntil([&] { return Service.Ended() || ASessionWaitsOnALock(); })) << Service.OutputAndStacks();
    ASSERT_FALSE(Service.Ended()) << "the run ended before the server could be stopped\n" << Service.Output();
    // Their sessions go with the server.
    Admin.reset();
    Cluster->HaltImmediately();
    Holder.reset();
    const bool Ended = WaitUntil([&] { return Service.Ended(); });
    Cluster->Restart();
    Admin = std::make_unique<TAdmin>(u"cfg");
    ASSERT_TRUE(Ended) << Service.Output();
    EXPECT_EQ(Service.ExitCode(), 1) << Service.Output();
    // One error event ends the run, besides the refused rows' own (rows
    // 7 and 19, before the held one).
    std::istringstream Lines(Service.Output());
    int Errors = 0, Refusals = 0;
    for (std::string Line; std::getline(Lines, Line);)
        if (Line.find("[error]") != std::string::npos)
            ++(Line.find("Import row ") == std::string::npos ? Errors : Refusals);
    EXPECT_EQ(Errors, 1) << Service.Output();
    EXPECT_EQ(Refusals, 2) << Service.Output();
    // One event, one line: the server's message of several lines and the
    // row it was at.
    const std::string Output = Service.Output();
    const std::size_t Lost = Output.find("server closed the connection");
    ASSERT_NE(Lost, std::string::npos) << Output;
    const std::size_t Start = Output.rfind('\n', Lost) + 1;
    const std::string Line = Output.substr(Start, Output.find('\n', Lost) - Start);
    EXPECT_EQ(Line.rfind("KVXRecordImport [error] ", 0), 0u) << Output;
    EXPECT_NE(Line.find("before or while processing the request."), std::string::npos) << Output;
    EXPECT_NE(Line.find("(import row " + kvxdemo::RowKey(30) + ", "), std::string::npos) << Output;
    EXPECT_LT(Imported(), StagedRows - RefusedRows);
    ExpectEveryRowOnce();
    ExpectAFinalRunImportsTheRest();
}

// Two services on one site at once: each row goes through one of them,
// once; a row the other holds is left for a later run, and neither ends on
// it. Neither refuses a row the other has imported (its procedures would
// find the row's ticket there already): only the bad rows are refused.
TEST_F(ServiceFaultSuite, TwoServicesOnOneSiteImportEachRowOnce)
{
    Stage(300);
    TServiceProcess First, Second;
    First.Start(Command(KVX_RECIMPORT_QUIET_EXE, "--console --runs 1"), Folder + "/first.log");
    Second.Start(Command(KVX_RECIMPORT_QUIET_EXE, "--console --runs 1"), Folder + "/second.log");
    ASSERT_TRUE(WaitUntil([&] { return First.Ended() && Second.Ended(); }, 600))
        << First.OutputAndStacks() << Second.OutputAndStacks();
    EXPECT_EQ(First.ExitCode(), 0) << First.Output();
    EXPECT_EQ(Second.ExitCode(), 0) << Second.Output();
    for (const std::string& Output : {First.Output(), Second.Output()}) {
        std::istringstream Lines(Output);
        for (std::string Line; std::getline(Lines, Line);) {
            const std::size_t At = Line.find("Import row DEMO");
            if (At == std::string::npos || Line.find(" skipped for this run: ") != std::string::npos)
                continue;
            const int Row = std::atoi(Line.c_str() + At + 15);
            EXPECT_TRUE(kvxdemo::IsRefused(kvxdemo::KindOfRow(Row))) << Line;
        }
    }
    ExpectEveryRowOnce();
    ExpectAFinalRunImportsTheRest();
}

// A row's lock that cannot be made, for whatever reason (here a lock table
// left by a program that is gone, which the server will not drop because a
// view stands on it), leaves that row staged for a later run, named; the
// run goes on with the other rows and ends normally.
TEST_F(ServiceFaultSuite, ALockThatCannotBeMadeSkipsItsRowAndTheRunGoesOn)
{
    Stage(20);
    const std::string Key = kvxdemo::RowKey(5);
    std::string Table = "tempdb.\"##lock-cfg.pawnimportstaging." + Key + "\"";
    for (char& C : Table)
        C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    Psql("CREATE TABLE " + Table + " (databasename varchar(30)); CREATE VIEW tempdb.lockview AS SELECT * FROM " +
         Table);
    const servicetest::TRun Run =
        servicetest::RunCommand(Command(KVX_RECIMPORT_QUIET_EXE, "--console --runs 1") + " 2>&1 </dev/null");
    EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
    EXPECT_NE(Run.Output.find("Import row " + Key + " skipped for this run: "), std::string::npos) << Run.Output;
    EXPECT_NE(Run.Output.find(", 1 skipped"), std::string::npos) << Run.Output;
    EXPECT_EQ(Imported(), StagedRows - RefusedRows - 1);
    ExpectEveryRowOnce();
    Psql("DROP VIEW tempdb.lockview");
    ExpectAFinalRunImportsTheRest();
}

// Lock tables whose holder is gone (a program killed between a row's commit
// and the drop of its lock; its row imported, so nobody takes that lock
// again) are cleared when a run starts; a live holder's lock stays.
TEST_F(ServiceFaultSuite, LockTablesWhoseHolderIsGoneAreClearedWhenARunStarts)
{
    Stage(5);
    // Each new session clears what it finds: the live holder connects first.
    TAdmin Live(u"cfg");
    TAdmin Gone(u"cfg");
    Live.Exec(u"CREATE TABLE [tempdb].[dbo].[##LOCK-cfg.AVeryLongTableNameThatTheServerShortens.ABCDEFGHIJKLMNOPQRSTUW]"
              u"(x int)");
    Live.Exec(u"CREATE TABLE [tempdb].[dbo].[##LOCK-cfg.pawnimportstaging.DEMO999998](x int)");
    // Left by a session that has ended: one of the site's lock tables, and
    // one whose name is long enough to be shortened on this server.
    Gone.Exec(u"CREATE TABLE [tempdb].[dbo].[##LOCK-cfg.pawnimportstaging.DEMO999999](x int)");
    Gone.Exec(u"CREATE TABLE [tempdb].[dbo].[##LOCK-cfg.AVeryLongTableNameThatTheServerShortens.ABCDEFGHIJKLMNOPQRSTUV]"
              u"(x int)");
    TMSQuery Pid(nullptr);
    Pid.SetConnection(&Gone.Connection());
    Pid.SetSQLText(u"SELECT pg_backend_pid()");
    Pid.Open();
    const String GonePid = Pid.GetFields()[0]->GetAsString();
    Pid.Close();
    Gone.Connection().Disconnect();
    // Its locks go as its server process ends, just after.
    ASSERT_TRUE(WaitUntil([&] { return Count(u"SELECT count(*) FROM pg_locks WHERE pid = " + GonePid) == 0; }));
    // Only these four: other tests' tables do not count here.
    const std::string Ours = "schemaname = 'tempdb' AND (tablename LIKE '##lock-cfg.averylong%' OR tablename LIKE "
                             "'##lock-cfg.pawnimportstaging.demo99999_')";
    ASSERT_EQ(Psql("SELECT count(*) FROM pg_tables WHERE " + Ours), "4\n");
    const servicetest::TRun Run =
        servicetest::RunCommand(Command(KVX_RECIMPORT_QUIET_EXE, "--console --runs 1") + " 2>&1 </dev/null");
    EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
    const std::string Left =
        Psql("SELECT tablename FROM pg_tables WHERE " + Ours + " ORDER BY tablename COLLATE \"C\"");
    EXPECT_EQ(Left.substr(0, 20), "##lock-cfg.averylong") << Left;
    EXPECT_NE(Left.find("\n##lock-cfg.pawnimportstaging.demo999998\n"), std::string::npos) << Left;
    EXPECT_EQ(std::count(Left.begin(), Left.end(), '\n'), 2) << Left;
    // The live one's, not the gone one's.
    Live.Exec(u"DROP TABLE [tempdb].[dbo].[##LOCK-cfg.AVeryLongTableNameThatTheServerShortens.ABCDEFGHIJKLMNOPQRSTUW]");
    Live.Exec(u"DROP TABLE [tempdb].[dbo].[##LOCK-cfg.pawnimportstaging.DEMO999998]");
    EXPECT_EQ(Psql("SELECT count(*) FROM pg_tables WHERE " + Ours), "0\n");
    ExpectEveryRowOnce();
}

// Every row left staged through no fault of its own is named in the
// journal with its reason, whatever the site's report delivery: a row
// another session holds (skipped after the row's lock time-out) with
// delivery off and with reports delivered, and the row a stop cancels.
TEST_F(ServiceFaultSuite, SkippedAndCancelledRowsAreNamedInTheJournal)
{
    Stage(40);
    const std::string Held = kvxdemo::RowKey(20);
    const std::string Python = peertest::FindPython("email");
    peertest::Peer Collector;
    for (const bool Deliver : {false, true}) {
        SCOPED_TRACE(Deliver ? "reports delivered" : "no delivery");
        if (Deliver) {
            if (Python.empty())
                continue;
            ASSERT_NO_FATAL_FAILURE(DeliverReportsTo(Collector, Python));
        } else {
            std::ofstream(std::filesystem::path(Folder) / "c" / "BREVLUND.Cfg" / "ErrorReporting.ini")
                << "[ErrorReporting]\r\nMethod=0\r\n";
        }
        TAdmin Holder(u"cfg");
        Holder.Connection().StartTransaction();
        Holder.Exec(u"SELECT * FROM znt.PawnImportStaging WHERE UniqueKey = '" + UTF8ToString(Held) +
                    u"' FOR UPDATE");
        const servicetest::TRun Run =
            servicetest::RunCommand(Command(KVX_RECIMPORT_EXE, "--console --runs 1") + " 2>&1 </dev/null");
        Holder.Connection().Rollback();
        EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
        EXPECT_NE(Run.Output.find("Import row " + Held + " skipped for this run: "), std::string::npos) << Run.Output;
        EXPECT_NE(Run.Output.find("; it stays staged for a later run"), std::string::npos) << Run.Output;
        EXPECT_NE(Run.Output.find(", 1 skipped"), std::string::npos) << Run.Output;
    }

    // A stop while a row waits on another session: that row is named.
    Admin->Exec(u"DELETE FROM cfg.Tickets");
    Admin->Exec(u"DELETE FROM znt.PawnImportStaging");
    StagedRows = 0;
    RefusedRows = 0;
    Stage(40);
    TAdmin Holder(u"cfg");
    TServiceProcess Service;
    ASSERT_NO_FATAL_FAILURE(
        StartHeldAtRow(Holder, 10, Service, Command(KVX_RECIMPORT_EXE, "--console"), Folder + "/stop.log"));
    ::kill(Service.Pid, SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return Service.Ended(); })) << Service.OutputAndStacks();
    Holder.Connection().Rollback();
    EXPECT_EQ(Service.ExitCode(), 0) << Service.Output();
    EXPECT_NE(Service.Output().find("Import row " + kvxdemo::RowKey(10) + " cancelled by the stop request"),
              std::string::npos)
        << Service.Output();
    // The cancelled row is not done: rows 1 to 9 are, row 7 refused.
    EXPECT_NE(Service.Output().find(": 9 of 40 rows done, 1 refused, 1 cancelled\n"), std::string::npos)
        << Service.Output();
    ExpectEveryRowOnce();
}

// The server ends the importer's session while it drops a row's lock table,
// whichever road the row took: imported, refused (row 7, an unknown
// business), skipped (another session holds it past the row's lock
// time-out), vanished (another program removed it once the lock was taken)
// or cancelled (a stop while the row waits on another session). The run
// never ends as a success: exit code 1 and one error line naming the loss
// and the row, never the result line of a run that went through.
TEST_F(ServiceFaultSuite, ASessionLostAtARowsLockDropEndsTheRunOnAnErrorWhateverTheRowsRoad)
{
    enum class TRoad { Imported, Refused, Skipped, Vanished, Cancelled };
    const struct {
        const char* Name;
        TRoad Road;
        int Row;
    } Cases[] = {{"imported", TRoad::Imported, 5}, {"refused", TRoad::Refused, 7},
                 {"skipped", TRoad::Skipped, 5},   {"vanished", TRoad::Vanished, 5},
                 {"cancelled", TRoad::Cancelled, 5}};
    // The event triggers stay in the cluster's database: they go whatever
    // the test's outcome.
    const auto DropTriggers = [this] {
        Psql("DROP EVENT TRIGGER IF EXISTS kvx_lose_at_drop; DROP EVENT TRIGGER IF EXISTS kvx_gone_at_create");
    };
    struct TAtEnd {
        std::function<void()> Step;
        ~TAtEnd() { Step(); }
    } AtEnd{DropTriggers};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Admin->Exec(u"DELETE FROM cfg.Tickets");
        Admin->Exec(u"DELETE FROM znt.PawnImportStaging");
        StagedRows = 0;
        RefusedRows = 0;
        Stage(10);
        ASSERT_EQ(kvxdemo::IsRefused(kvxdemo::KindOfRow(Case.Row)), Case.Road == TRoad::Refused);
        const std::string Key = kvxdemo::RowKey(Case.Row);
        std::string Lock = "##lock-cfg.pawnimportstaging." + Key;
        for (char& C : Lock)
            C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
        // A lock table the last case's lost session left: a session that
        // connects would drop it, and be ended for it.
        Psql("DROP TABLE IF EXISTS tempdb.\"" + Lock + "\"");
        Psql("CREATE OR REPLACE FUNCTION public.kvx_lose_at_drop() RETURNS event_trigger LANGUAGE plpgsql AS $$ "
             "BEGIN IF EXISTS (SELECT 1 FROM pg_event_trigger_dropped_objects() WHERE schema_name = 'tempdb' AND "
             "object_name = '" + Lock + "') THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF; END $$; "
             "DROP EVENT TRIGGER IF EXISTS kvx_lose_at_drop; "
             "CREATE EVENT TRIGGER kvx_lose_at_drop ON sql_drop EXECUTE FUNCTION public.kvx_lose_at_drop()");
        if (Case.Road == TRoad::Vanished)
            Psql("CREATE OR REPLACE FUNCTION public.kvx_gone_at_create() RETURNS event_trigger LANGUAGE plpgsql AS "
                 "$$ BEGIN IF EXISTS (SELECT 1 FROM pg_event_trigger_ddl_commands() WHERE object_identity = "
                 "'tempdb.\"" + Lock + "\"') THEN DELETE FROM znt.PawnImportStaging WHERE UniqueKey = '" + Key +
                 "'; END IF; END $$; DROP EVENT TRIGGER IF EXISTS kvx_gone_at_create; "
                 "CREATE EVENT TRIGGER kvx_gone_at_create ON ddl_command_end WHEN TAG IN ('CREATE TABLE') "
                 "EXECUTE FUNCTION public.kvx_gone_at_create()");
        TAdmin Holder(u"cfg");
        TServiceProcess Service;
        const std::string Log = Folder + "/lost-" + Case.Name + ".log";
        if (Case.Road == TRoad::Cancelled) {
            ASSERT_NO_FATAL_FAILURE(StartHeldAtRow(Holder, Case.Row, Service,
                                                   Command(KVX_RECIMPORT_QUIET_EXE, "--console --runs 1"), Log));
            ::kill(Service.Pid, SIGTERM);
        } else {
            if (Case.Road == TRoad::Skipped) {
                Holder.Connection().StartTransaction();
                Holder.Exec(u"SELECT * FROM znt.PawnImportStaging WHERE UniqueKey = '" + UTF8ToString(Key) +
                            u"' FOR UPDATE");
            }
            Service.Start(Command(KVX_RECIMPORT_QUIET_EXE, "--console --runs 1"), Log);
        }
        ASSERT_TRUE(WaitUntil([&] { return Service.Ended(); })) << Service.OutputAndStacks();
        if (Holder.Connection().GetInTransaction())
            Holder.Connection().Rollback();
        DropTriggers();
        const std::string Output = Service.Output();
        EXPECT_EQ(Service.ExitCode(), 1) << Output;
        EXPECT_EQ(Output.find(" rows done"), std::string::npos) << Output;
        std::istringstream Lines(Output);
        int Losses = 0;
        for (std::string Line; std::getline(Lines, Line);)
            if (Line.find("[error]") != std::string::npos && Line.find("Import row ") == std::string::npos) {
                ++Losses;
                EXPECT_NE(Line.find("terminating connection due to administrator command"), std::string::npos)
                    << Line;
                EXPECT_NE(Line.find("(import row " + Key + ", "), std::string::npos) << Line;
            }
        EXPECT_EQ(Losses, 1) << Output;
        // Nothing after the lost row was tried; nothing is lost or doubled
        // (but the row the other program removed).
        if (Case.Road == TRoad::Vanished)
            --StagedRows;
        EXPECT_EQ(Count(u"SELECT count(*) FROM znt.PawnImportStaging WHERE UniqueKey > '" + UTF8ToString(Key) + u"'"),
                  10 - Case.Row);
        ExpectEveryRowOnce();
    }
}

// The result line counts the rows whose work ended. A stop the service takes
// as row 10 is announced ends the run before that row begins: 9 rows done.
TEST_F(ServiceFaultSuite, AStopAsARowIsAnnouncedLeavesThatRowOutOfTheRowsDone)
{
    Stage(20);
    TSiteFolder Site(kvxdemo::SiteIni());
    auto Module = std::make_unique<TdtmKVXRecImport>(nullptr);
    TKVXRecordImport Service(nullptr);
    Service.SetDataModule(Module.get());
    auto Discard = SetEventLogSink([](const String&, Word, Word, Cardinal, const String&) {});
    Service.SetSleep([](Cardinal) {});
    Service.SetConsole(true);
    Service.SetRunLimit(1);
    bool Started = false;
    Service.ServiceStart(&Service, Started);
    const TNotifyEvent Announce = Module->OnProgress;
    int Announced = 0;
    Module->OnProgress = [&](TObject* Sender) {
        if (++Announced == 10)
            Service.Controller(SERVICE_CONTROL_STOP);
        Announce(Sender);
    };
    testing::internal::CaptureStdout();
    Service.ServiceExecute(&Service);
    const std::string Output = testing::internal::GetCapturedStdout();
    SetEventLogSink(Discard);
    EXPECT_EQ(Service.GetExitCode(), 0);
    EXPECT_EQ(Announced, 10);
    EXPECT_NE(Output.find("Import run 1, format FMTPAWN: 9 of 20 rows done, 1 refused\n"), std::string::npos)
        << Output;
    // Rows 1 to 9, row 7 refused.
    EXPECT_EQ(Imported(), 8);
    ExpectEveryRowOnce();
}

// The server ends the importer's session between two statements of a row
// (here as the row's delete is about to go): the driver's word for the next
// statement may be only that its own savepoint failed. The service, in
// service mode, ends on one error that says the connection was lost, with
// exit code 1; the row is not refused for it.
TEST_F(ServiceFaultSuite, ASessionLostBetweenARowsStatementsIsNamedAsALostConnection)
{
    Stage(10);
    TSiteFolder Site(kvxdemo::SiteIni());
    auto Module = std::make_unique<TdtmKVXRecImport>(nullptr);
    TMSQuery Pid(nullptr);
    Pid.SetConnection(Module->GetdbCFG());
    Pid.SetSQLText(u"SELECT pg_backend_pid()");
    Pid.Open();
    const String ImporterPid = Pid.GetFields()[0]->GetAsString();
    Pid.Close();
    auto* Staging = dynamic_cast<TDataSet*>(Module->FindComponent(u"PendingImports"));
    ASSERT_NE(Staging, nullptr);
    const String LostAt = UTF8ToString(kvxdemo::RowKey(3));
    Staging->BeforeDelete = [&](TDataSet* DataSet) {
        if (DataSet->FieldByName(u"UniqueKey")->GetAsString() != LostAt)
            return;
        Admin->Exec(u"SELECT pg_terminate_backend(" + ImporterPid + u")");
        ASSERT_TRUE(WaitUntil(
            [&] { return Count(u"SELECT count(*) FROM pg_stat_activity WHERE pid = " + ImporterPid) == 0; }));
    };
    TKVXRecordImport Service(nullptr);
    Service.SetDataModule(Module.get());
    std::vector<std::pair<std::string, Word>> Events;
    auto Discard = SetEventLogSink([&](const String&, Word Type, Word, Cardinal, const String& Text) {
        Events.emplace_back(StringToUTF8(Text), Type);
    });
    Service.SetSleep([](Cardinal) {});
    Service.SetRunLimit(1);
    bool Started = false;
    Service.ServiceStart(&Service, Started);
    Service.ServiceExecute(&Service);
    SetEventLogSink(Discard);
    EXPECT_EQ(Service.GetExitCode(), 1);
    ASSERT_EQ(Events.size(), 1u);
    EXPECT_EQ(Events[0].second, EVENTLOG_ERROR_TYPE);
    EXPECT_NE(Events[0].first.find("connection to the server was lost"), std::string::npos) << Events[0].first;
    EXPECT_NE(Events[0].first.find("(import row " + kvxdemo::RowKey(3) + ", "), std::string::npos)
        << Events[0].first;
    EXPECT_EQ(Imported(), 2);
    ExpectEveryRowOnce();
}

// Runs over refused rows keep nothing of them: from the second run on, the
// memory the process holds between runs does not grow with the refusals.
// Two hundred rows a run: the three runs measured refuse 600, and a kept
// errors row or report of a kilobyte each would hold ten times the bound
// below (a thousand rows a run cost a minute under the sanitizers).
TEST_F(ServiceFaultSuite, RunsOverRefusedRowsKeepNoMemory)
{
    Stage(200);
    // Every row refused: an unknown business.
    Admin->Exec(u"UPDATE znt.PawnImportStaging SET MBINo = 'MBI999'");
    RefusedRows = StagedRows;
    TSiteFolder Site(kvxdemo::SiteIni());
    auto Module = std::make_unique<TdtmKVXRecImport>(nullptr);
    TKVXRecordImport Service(nullptr);
    Service.SetDataModule(Module.get());
    auto Discard = SetEventLogSink([](const String&, Word, Word, Cardinal, const String&) {});
    // What the process holds as each run starts, and once more after the
    // last run (its refusals reported): no run is made only to be measured
    // as it starts.
    std::vector<std::size_t> Held;
    Service.Operations.ProcessPendingImports = [&] {
        Held.push_back(AllocatedBytes());
        Module->ProcessPendingImports();
    };
    Service.SetSleep([](Cardinal) {});
    Service.SetConsole(true);
    Service.SetRunLimit(5);
    bool Started = false;
    Service.ServiceStart(&Service, Started);
    Service.ServiceExecute(&Service);
    Held.push_back(AllocatedBytes());
    SetEventLogSink(Discard);
    ASSERT_EQ(Service.GetExitCode(), 0);
    ASSERT_EQ(Held.size(), 6u);
    EXPECT_EQ(Module->GetRefusedRows(), StagedRows);
    EXPECT_EQ(Staged(), StagedRows);
    // Caches and pools fill in the first two runs; after that the three
    // runs' refusals leave a few bytes each at most behind (a kept errors
    // row or report would be kilobytes each).
    EXPECT_LT(static_cast<long>(Held[5]) - static_cast<long>(Held[2]), 64 * 1024)
        << Held[1] << " " << Held[2] << " " << Held[3] << " " << Held[4] << " " << Held[5];
}

// The server restarted between two runs: the next run finds the service's
// connection gone and ends on one error, which names the server the
// connection went to and what the service was doing, not only the
// driver's words.
TEST_F(ServiceFaultSuite, AServerLostBetweenRunsIsNamedWithWhatWasRunning)
{
    Stage(10);
    TServiceProcess Service;
    Service.Start(Command(KVX_RECIMPORT_QUIET_EXE, "--console --runs 2"), Folder + "/between.log");
    // The first run comes at once; the second a run interval (a minute) later.
    ASSERT_TRUE(WaitUntil([&] { return Service.Ended() || Service.Output().find("Import run 1,") != std::string::npos; }))
        << Service.OutputAndStacks();
    ASSERT_FALSE(Service.Ended()) << Service.Output();
    Admin.reset();
    Cluster->HaltImmediately();
    Cluster->Restart();
    Admin = std::make_unique<TAdmin>(u"cfg");
    ASSERT_TRUE(WaitUntil([&] { return Service.Ended(); })) << Service.OutputAndStacks();
    EXPECT_EQ(Service.ExitCode(), 1) << Service.Output();
    const std::string Odbc = StringToUTF8(Cluster->GetOdbcConnectionString());
    const std::size_t At = Odbc.find("Servername=") + 11;
    const std::string Server = "the PostgreSQL server at " + Odbc.substr(At, Odbc.find(';', At) - At) + ", port " +
                               std::to_string(Cluster->GetPort()) + ", that KVX_SQLSERVER_PG names, in place of server DEMOSQL";
    EXPECT_NE(Service.Output().find("(while reading the staged rows for import run 2; " + Server + ")"),
              std::string::npos)
        << Service.Output();
}


// A stop while the row's delete waits on another session's lock of the
// staged row breaks the delete off: the row is cancelled for the stop with
// the server's word for a cancel request, never for the row's lock
// time-out, and the program ends normally. The shipped program in the
// foreground, and the service object in service mode under the service
// application, whose stop signal is the one a service manager sends (its
// ticks injected, so that the first run comes at once).
TEST_F(ServiceFaultSuite, AStopBreaksOffTheRowsDeleteThatWaitsOnALock)
{
    Stage(10);
    const std::string Held = kvxdemo::RowKey(5);
    // The importer's delete of that row waits on the holder's row lock.
    const auto DeleteWaits = [&] {
        return Count(u"SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid <> "
                     u"pg_backend_pid() AND query ILIKE 'DELETE%'") > 0;
    };
    const auto ExpectCancelledForTheStop = [&](const std::string& Output) {
        EXPECT_NE(Output.find("Import row " + Held + " cancelled by the stop request"), std::string::npos) << Output;
        EXPECT_NE(Output.find("canceling statement due to user request"), std::string::npos) << Output;
        EXPECT_EQ(Output.find("lock timeout"), std::string::npos) << Output;
        EXPECT_EQ(Output.find("skipped"), std::string::npos) << Output;
    };
    {
        SCOPED_TRACE("console");
        TAdmin Holder(u"cfg");
        Holder.Connection().StartTransaction();
        Holder.Exec(u"SELECT 1 FROM znt.PawnImportStaging WHERE UniqueKey = '" + UTF8ToString(Held) +
                    u"' FOR UPDATE");
        TServiceProcess Service;
        Service.Start(Command(KVX_RECIMPORT_EXE, "--console"), Folder + "/held.log");
        ASSERT_TRUE(WaitUntil([&] { return Service.Ended() || DeleteWaits(); })) << Service.OutputAndStacks();
        ASSERT_FALSE(Service.Ended()) << Service.Output();
        ::kill(Service.Pid, SIGTERM);
        const bool Ended = WaitUntil([&] { return Service.Ended(); });
        Holder.Connection().Rollback();
        ASSERT_TRUE(Ended) << Service.OutputAndStacks();
        EXPECT_EQ(Service.ExitCode(), 0) << Service.Output();
        ExpectCancelledForTheStop(Service.Output());
        EXPECT_NE(Service.Output().find(": 4 of 10 rows done, 0 refused, 1 cancelled\n"), std::string::npos)
            << Service.Output();
        ExpectEveryRowOnce();
    }
    {
        SCOPED_TRACE("service");
        TSiteFolder Site(kvxdemo::SiteIni());
        TAdmin Holder(u"cfg");
        Holder.Connection().StartTransaction();
        Holder.Exec(u"SELECT 1 FROM znt.PawnImportStaging WHERE UniqueKey = '" + UTF8ToString(Held) +
                    u"' FOR UPDATE");
        std::string Events;
        std::mutex EventsLock;
        auto Previous = SetEventLogSink([&](const String&, Word, Word, Cardinal, const String& Text) {
            std::lock_guard<std::mutex> Guard(EventsLock);
            Events += StringToUTF8(Text) + "\n";
        });
        TServiceApplication App;
        TKVXRecordImport* Service = nullptr;
        App.CreateForm(Service);
        TdtmKVXRecImport* Module = nullptr;
        App.CreateForm(Module);
        Service->SetDataModule(Module);
        Service->SetSleep([](Cardinal) {});
        App.Initialize({});
        // The stop signal comes from outside, once the delete waits.
        std::atomic<bool> Signalled{false};
        std::atomic<bool> Done{false};
        std::thread Stopper([&] {
            TAdmin Watcher(u"cfg");
            const auto Waits = [&] {
                TMSQuery Q(nullptr);
                Q.SetConnection(&Watcher.Connection());
                Q.SetSQLText(u"SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid <> "
                             u"pg_backend_pid() AND query ILIKE 'DELETE%'");
                Q.Open();
                return Q.GetFields()[0]->GetAsInteger() > 0;
            };
            if (WaitUntil([&] { return Done.load() || Waits(); }) && !Done.load()) {
                Signalled = true;
                ::kill(::getpid(), SIGTERM);
            }
        });
        const int ExitCode = App.Run();
        Done = true;
        Stopper.join();
        Holder.Connection().Rollback();
        SetEventLogSink(Previous);
        ASSERT_TRUE(Signalled.load()) << Events;
        EXPECT_EQ(ExitCode, 0) << Events;
        ExpectCancelledForTheStop(Events);
        ExpectEveryRowOnce();
    }
    ExpectAFinalRunImportsTheRest();
}

} // namespace ServiceFaultSuiteTest
