// The shipped import service with its exception logger on, delivering the
// reports of refused rows to an endpoint that accepts connections and
// never answers (a listener on the loopback address that reads nothing):
// the run still ends while the listener holds every connection it was
// given, the first stalled delivery stops delivery for the rest of the
// run, one warning says so, and every refused row still reaches the
// journal (here the output) with its reason. An endpoint that answers, but
// slowly, holds the run no longer than the run's delivery allows in all; a
// prompt one gets every report; a stop ends a delivery under way at once;
// with delivery off nothing is said of it; the report files never go to
// the current folder when the temporary one cannot have them; and a mail
// relay that fails a delivery is told of in one line, without the session.
#include "DemoSiteTest.h"
#include "RunCommand.h"
#include "ServiceProcess.h"
#include "SilentListener.h"
#include "pallixlog/tests/FreePort.h"

#include "service/demo/DemoSite.h"
#include "windows/Services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace BvTest;

namespace KVXRecImportReportDeliveryTest {

// An HTTP endpoint on the loopback address that takes each request whole
// and answers it 200, but only AnswerAfter later; one connection at a time.
class TSlowEndpoint {
public:
    explicit TSlowEndpoint(std::chrono::milliseconds AnswerAfter) : FAnswerAfter(AnswerAfter)
    {
        FSocket = peertest::ListenOnLoopback(Port);
        if (Port != 0)
            FThread = std::thread([this] { Serve(); });
    }
    ~TSlowEndpoint()
    {
        {
            std::lock_guard<std::mutex> Lock(FLock);
            FStop = true;
        }
        FStopped.notify_all();
        if (FThread.joinable())
            FThread.join();
        if (FSocket >= 0)
            ::close(FSocket);
    }
    TSlowEndpoint(const TSlowEndpoint&) = delete;
    TSlowEndpoint& operator=(const TSlowEndpoint&) = delete;

    int Port = 0;
    // Requests received whole.
    std::atomic<int> Requests{0};

private:
    bool Stopping()
    {
        std::lock_guard<std::mutex> Lock(FLock);
        return FStop;
    }
    // Reads one request (headers, then the body its Content-Length gives);
    // false when the client went before it was whole.
    static bool ReadRequest(int Fd)
    {
        std::string Data;
        char Buffer[8192];
        std::size_t BodyAt = std::string::npos, Length = 0;
        for (;;) {
            if (BodyAt != std::string::npos && Data.size() >= BodyAt + Length)
                return true;
            pollfd Wait{Fd, POLLIN, 0};
            if (::poll(&Wait, 1, 120000) <= 0) // only a hung client is this slow
                return false;
            const ssize_t Got = ::recv(Fd, Buffer, sizeof Buffer, 0);
            if (Got <= 0)
                return false;
            Data.append(Buffer, static_cast<std::size_t>(Got));
            if (BodyAt == std::string::npos && (BodyAt = Data.find("\r\n\r\n")) != std::string::npos) {
                BodyAt += 4;
                std::string Headers = Data.substr(0, BodyAt);
                for (char& C : Headers)
                    C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
                const std::size_t At = Headers.find("content-length:");
                if (At != std::string::npos)
                    Length = std::stoul(Headers.substr(At + 15));
            }
        }
    }
    void Serve()
    {
        while (!Stopping()) {
            pollfd Wait{FSocket, POLLIN, 0};
            if (::poll(&Wait, 1, 50) <= 0)
                continue;
            const int Fd = ::accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
            if (Fd < 0)
                continue;
            if (ReadRequest(Fd)) {
                ++Requests;
                std::unique_lock<std::mutex> Lock(FLock);
                FStopped.wait_for(Lock, FAnswerAfter, [this] { return FStop; });
                Lock.unlock();
                static const char Reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                (void)::send(Fd, Reply, sizeof Reply - 1, MSG_NOSIGNAL);
            }
            ::close(Fd);
        }
    }

    std::chrono::milliseconds FAnswerAfter;
    int FSocket = -1;
    std::mutex FLock;
    std::condition_variable FStopped;
    bool FStop = false;
    std::thread FThread;
};

// A mail relay on the loopback address that takes a message up to its
// DATA command and then falls silent: it reads what comes (the message,
// its attachment) and never answers, until it is destroyed.
class TSmtpStalledAfterData {
public:
    TSmtpStalledAfterData()
    {
        FSocket = peertest::ListenOnLoopback(Port);
        if (Port != 0)
            FThread = std::thread([this] { Serve(); });
    }
    ~TSmtpStalledAfterData()
    {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
        if (FSocket >= 0)
            ::close(FSocket);
    }
    TSmtpStalledAfterData(const TSmtpStalledAfterData&) = delete;
    TSmtpStalledAfterData& operator=(const TSmtpStalledAfterData&) = delete;

    int Port = 0;
    // Connections that got as far as the message's data.
    std::atomic<int> Stalled{0};

private:
    static void Say(int Fd, const char* Line) { (void)::send(Fd, Line, std::strlen(Line), MSG_NOSIGNAL); }
    void Serve()
    {
        while (!FStop) {
            pollfd Wait{FSocket, POLLIN, 0};
            if (::poll(&Wait, 1, 50) <= 0)
                continue;
            const int Fd = ::accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
            if (Fd < 0)
                continue;
            Say(Fd, "220 relay ready\r\n");
            std::string Pending;
            bool InData = false;
            char Buffer[8192];
            while (!FStop) {
                pollfd In{Fd, POLLIN, 0};
                if (::poll(&In, 1, 50) <= 0)
                    continue;
                const ssize_t Got = ::recv(Fd, Buffer, sizeof Buffer, 0);
                if (Got <= 0)
                    break;
                if (InData)
                    continue;
                Pending.append(Buffer, static_cast<std::size_t>(Got));
                for (std::size_t End; !InData && (End = Pending.find("\r\n")) != std::string::npos;) {
                    std::string Command = Pending.substr(0, 4);
                    for (char& C : Command)
                        C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
                    Pending.erase(0, End + 2);
                    if (Command == "DATA") {
                        Say(Fd, "354 go ahead\r\n");
                        InData = true;
                        ++Stalled;
                    } else if (Command == "QUIT") {
                        Say(Fd, "221 bye\r\n");
                    } else {
                        Say(Fd, "250 ok\r\n");
                    }
                }
            }
            ::close(Fd);
        }
    }

    int FSocket = -1;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

class KVXRecImportReportDelivery : public TDemoSiteTest {
protected:
    // Rows 7, 19, 31 and 43 of the demo are refused, the others imported.
    int RowsStagedAtStart() const override { return 50; }

    // The site's reports go to the endpoint on the loopback address.
    void DeliverTo(int Port)
    {
        const std::string Text = std::to_string(Port);
        std::ofstream(std::filesystem::path(Folder) / "c" / "BREVLUND.Cfg" / "ErrorReporting.ini")
            << "[ErrorReporting]\r\nMethod=4\r\nURL=http://127.0.0.1:" << Text << "/upload\r\nWebPort=" << Text
            << "\r\n";
    }
    // The command of one run of the shipped program, its logger on.
    std::string Command(const std::string& TmpDir, const std::string& More = std::string()) const
    {
        return "KVX_SQLSERVER_PG=" + ShellQuote(StringToUTF8(Cluster->GetOdbcConnectionString())) +
               " KVX_DRIVES=" + ShellQuote(Drives) + " KVX_REGISTRY=" + ShellQuote(Folder + "/registry") +
               " TMPDIR=" + ShellQuote(TmpDir) + " " + More + ShellQuote(KVX_RECIMPORT_EXE) +
               " --console --runs 1 2>&1 </dev/null";
    }
    servicetest::TRun RunOnce(const std::string& More = std::string())
    {
        return servicetest::RunCommand(Command(Folder, More));
    }
    // The rows of the run that are refused, each logged and reported.
    int RefusedRows() const
    {
        int Refused = 0;
        for (int Row = 1; Row <= RowsStagedAtStart(); ++Row)
            Refused += kvxdemo::IsRefused(kvxdemo::KindOfRow(Row)) ? 1 : 0;
        return Refused;
    }
    // How often Text is in the output.
    static std::size_t Occurrences(const std::string& Output, const std::string& Text)
    {
        std::size_t N = 0;
        for (std::size_t At = Output.find(Text); At != std::string::npos; At = Output.find(Text, At + 1))
            ++N;
        return N;
    }
    // The site's reports go by mail through the relay on the loopback
    // address.
    void MailThrough(int Port)
    {
        std::ofstream(std::filesystem::path(Folder) / "c" / "BREVLUND.Cfg" / "ErrorReporting.ini")
            << "[ErrorReporting]\r\nMethod=3\r\nSMTPHost=127.0.0.1\r\nSMTPPort=" << Port
            << "\r\nEmailDestAddress=support@example.test\r\n";
    }
    void TurnDeliveryOff()
    {
        std::ofstream(std::filesystem::path(Folder) / "c" / "BREVLUND.Cfg" / "ErrorReporting.ini")
            << "[ErrorReporting]\r\nMethod=0\r\n";
    }
    // Nothing said of delivery, and no report built: a report built makes
    // its files' folder in the logger's temporary folder (the test's).
    void ExpectNoReportNorWordOfDelivery(const servicetest::TRun& Run) const
    {
        EXPECT_EQ(Occurrences(Run.Output, "Crash report"), 0u) << Run.Output;
        EXPECT_EQ(Occurrences(Run.Output, "crash report"), 0u) << Run.Output;
        std::error_code Ignored;
        for (const auto& Entry : std::filesystem::recursive_directory_iterator(Folder, Ignored))
            EXPECT_EQ(Entry.path().string().find("855814E0A56449B389EF22CC37DAC8E6"), std::string::npos)
                << Entry.path();
    }
};

TEST_F(KVXRecImportReportDelivery, AnEndpointThatNeverAnswersStopsDeliveryForTheRunNotTheImport)
{
    if (!Ready())
        GTEST_SKIP() << "no private PostgreSQL";
    servicetest::TSilentListener Listener;
    ASSERT_NE(Listener.Port, 0);
    DeliverTo(Listener.Port);
    const servicetest::TRun Run = RunOnce();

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
            EXPECT_NE(Run.Output.find(kvxdemo::ToldReason(Kind)), std::string::npos) << Run.Output;
        }
    }
    EXPECT_NE(Run.Output.find(", 4 refused"), std::string::npos) << Run.Output;
    // A refusal is labelled with its own field, not with the value mapping
    // looked at last.
    EXPECT_NE(Run.Output.find("through 12/31/9999 (format FMTPAWN, TransDate '12/31/1752')"), std::string::npos)
        << Run.Output;
}

TEST_F(KVXRecImportReportDelivery, AnEndpointAnsweringSlowlyHoldsTheRunOnlyAsLongAsItsDeliveryMay)
{
    if (!Ready())
        GTEST_SKIP() << "no private PostgreSQL";
    // Each answer comes after 3 s, and the run's reports may hold it 5 s in
    // all: the first is delivered, the second can wait only what is left
    // and gives up; the other refusals go to the journal only.
    TSlowEndpoint Endpoint(std::chrono::seconds(3));
    ASSERT_NE(Endpoint.Port, 0);
    DeliverTo(Endpoint.Port);
    const servicetest::TRun Run = RunOnce();

    ASSERT_EQ(Run.ExitCode, 0) << Run.Output;
    EXPECT_GE(Endpoint.Requests.load(), 1) << Run.Output;
    EXPECT_LE(Endpoint.Requests.load(), 2) << Run.Output;
    EXPECT_EQ(Occurrences(Run.Output, "Crash report delivery stopped for this run"), 1u) << Run.Output;
    int Imported = 0;
    for (int Row = 1; Row <= RowsStagedAtStart(); ++Row) {
        const kvxdemo::TRowKind Kind = kvxdemo::KindOfRow(Row);
        if (kvxdemo::IsRefused(Kind))
            EXPECT_EQ(Occurrences(Run.Output, "Import row " + kvxdemo::RowKey(Row) + ": "), 1u) << Run.Output;
        else
            ++Imported;
    }
    TMSQuery Count(nullptr);
    Count.SetConnection(&Admin->Connection());
    Count.SetSQLText(u"SELECT count(*) FROM cfg.Tickets");
    Count.Open();
    EXPECT_EQ(Count.GetFields()[0]->GetAsInteger(), Imported) << Run.Output;
}

TEST_F(KVXRecImportReportDelivery, AStopDuringADeliveryEndsItWithoutWaitingForTheEndpoint)
{
    if (!Ready())
        GTEST_SKIP() << "no private PostgreSQL";
    servicetest::TSilentListener Listener;
    ASSERT_NE(Listener.Port, 0);
    DeliverTo(Listener.Port);
    servicetest::TServiceProcess Service;
    Service.Start(Command(Folder), Folder + "/stop.log");
    // The stop comes while the listener holds the first report's request
    // unanswered, and for as long as the program runs.
    ASSERT_TRUE(servicetest::WaitUntil([&] { return Listener.Accepted.load() > 0 || Service.Ended(); }))
        << Service.OutputAndStacks();
    ASSERT_FALSE(Service.Ended()) << Service.Output();
    ::kill(Service.Pid, SIGTERM);
    ASSERT_TRUE(servicetest::WaitUntil([&] { return Service.Ended(); }))
        << "the stop did not end the program\n"
        << Service.OutputAndStacks();
    const std::string Output = Service.Output();

    ASSERT_TRUE(Service.ExitedNormally()) << Output;
    EXPECT_EQ(Service.ExitCode(), 0) << Output;
    EXPECT_EQ(Listener.Accepted.load(), 1) << Output;
    // The delivery ended at the stop, not at the end of the run's wait for
    // the endpoint, and the stop is no failure of the endpoint's.
    EXPECT_EQ(Output.find("timed out"), std::string::npos) << Output;
    EXPECT_EQ(Output.find("Crash report delivery stopped for this run"), std::string::npos) << Output;
}

// The demo's first 300 rows: 24 of them refused.
class KVXRecImportReportDeliveryOfAWholeRun : public KVXRecImportReportDelivery {
protected:
    int RowsStagedAtStart() const override { return 300; }
};

TEST_F(KVXRecImportReportDeliveryOfAWholeRun, APromptEndpointGetsEveryReport)
{
    if (!Ready())
        GTEST_SKIP() << "no private PostgreSQL";
    TSlowEndpoint Endpoint(std::chrono::milliseconds(0));
    ASSERT_NE(Endpoint.Port, 0);
    DeliverTo(Endpoint.Port);
    // A budget only a hang spends: what is judged is that a prompt endpoint
    // gets every report, not that a busy machine answers 24 of them within
    // the 5 s the budget test above holds the run to.
    const servicetest::TRun Run = RunOnce("KVX_REPORT_BUDGET_MS=600000 ");

    ASSERT_EQ(Run.ExitCode, 0) << Run.Output;
    EXPECT_EQ(RefusedRows(), 24);
    EXPECT_EQ(Endpoint.Requests.load(), RefusedRows()) << Run.Output;
    EXPECT_EQ(Occurrences(Run.Output, "Crash report"), 0u) << Run.Output;
    EXPECT_EQ(Occurrences(Run.Output, "crash report"), 0u) << Run.Output;
}

TEST_F(KVXRecImportReportDeliveryOfAWholeRun, WithDeliveryOffNoReportIsBuiltAndNothingIsSaidOfDelivery)
{
    if (!Ready())
        GTEST_SKIP() << "no private PostgreSQL";
    TurnDeliveryOff();
    const servicetest::TRun Run = RunOnce();

    ASSERT_EQ(Run.ExitCode, 0) << Run.Output;
    for (int Row = 1; Row <= RowsStagedAtStart(); ++Row) {
        if (kvxdemo::IsRefused(kvxdemo::KindOfRow(Row))) {
            EXPECT_EQ(Occurrences(Run.Output, "Import row " + kvxdemo::RowKey(Row) + ": "), 1u) << Run.Output;
        }
    }
    ExpectNoReportNorWordOfDelivery(Run);
}

class KVXRecImportReportDeliveryOfHeldRows : public KVXRecImportReportDelivery {
protected:
    // None of them refused: each is only held.
    int RowsStagedAtStart() const override { return 6; }
};

// Every staged row is held by another program (its lock table made by a
// session that stays): each row is skipped and named, and with delivery
// off the messages make no report and nothing is said of delivery.
TEST_F(KVXRecImportReportDeliveryOfHeldRows, WithDeliveryOffEachHeldRowIsNamedAndNoReportIsBuilt)
{
    if (!Ready())
        GTEST_SKIP() << "no private PostgreSQL";
    TurnDeliveryOff();
    TAdmin Holder(u"cfg");
    for (int Row = 1; Row <= RowsStagedAtStart(); ++Row) {
        ASSERT_FALSE(kvxdemo::IsRefused(kvxdemo::KindOfRow(Row))) << Row;
        Holder.Exec(u"CREATE TABLE [tempdb].[dbo].[##LOCK-cfg.pawnimportstaging." +
                    UTF8ToString(kvxdemo::RowKey(Row)) + u"](x int)");
    }
    const servicetest::TRun Run = RunOnce();

    ASSERT_EQ(Run.ExitCode, 0) << Run.Output;
    for (int Row = 1; Row <= RowsStagedAtStart(); ++Row)
        EXPECT_EQ(Occurrences(Run.Output, "Import row " + kvxdemo::RowKey(Row) + " skipped for this run: "), 1u)
            << Run.Output;
    EXPECT_NE(Run.Output.find(": 6 of 6 rows done, 0 refused, 6 skipped\n"), std::string::npos) << Run.Output;
    ExpectNoReportNorWordOfDelivery(Run);
    for (int Row = 1; Row <= RowsStagedAtStart(); ++Row)
        Holder.Exec(u"DROP TABLE [tempdb].[dbo].[##LOCK-cfg.pawnimportstaging." +
                    UTF8ToString(kvxdemo::RowKey(Row)) + u"]");
}

// A logged message that no sender receives costs no capture of its call
// stack, and neither do the exceptions raised for a held row (each capture
// copies the stack with safe reads of the process's memory, and a walk
// reads the process's memory map): with delivery off a run whose every row
// is held opens the map as often as a run with nothing staged, and reads
// its memory less than one capture more (a single capture reads it
// hundreds of times). With reports delivered, each held row's message is
// captured: what shows that the counts see captures.
TEST_F(KVXRecImportReportDeliveryOfHeldRows, WithDeliveryOffAHeldRowsMessageCostsNoCapture)
{
    if (!Ready())
        GTEST_SKIP() << "no private PostgreSQL";
    TAdmin Holder(u"cfg");
    for (int Row = 1; Row <= RowsStagedAtStart(); ++Row)
        Holder.Exec(u"CREATE TABLE [tempdb].[dbo].[##LOCK-cfg.pawnimportstaging." +
                    UTF8ToString(kvxdemo::RowKey(Row)) + u"](x int)");
    const std::string CountFile = Folder + "/maps-opens";
    struct TCounts {
        long Opens = -1;
        long Reads = -1;
    };
    const auto Count = [&](const std::string& Expected) {
        std::filesystem::remove(CountFile);
        // Reports are counted below: the run's delivery budget is one only
        // a hang reaches, or a loaded machine delivers some of them only.
        const servicetest::TRun Run = servicetest::RunCommand(
            "LD_PRELOAD=" + ShellQuote(KVX_COUNT_MAPS_OPENS_LIB) + " KVX_TEST_MAPS_OPENS=" + ShellQuote(CountFile) +
            " ASAN_OPTIONS=\"${ASAN_OPTIONS}\":verify_asan_link_order=0 " +
            Command(Folder, "KVX_REPORT_BUDGET_MS=600000 "));
        EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
        EXPECT_NE(Run.Output.find(Expected), std::string::npos) << Run.Output;
        TCounts Counts;
        std::ifstream(CountFile) >> Counts.Opens >> Counts.Reads;
        EXPECT_GE(Counts.Opens, 0) << Run.Output;
        EXPECT_GE(Counts.Reads, 0) << Run.Output;
        return Counts;
    };
    TurnDeliveryOff();
    const TCounts HeldOff = Count(": 6 of 6 rows done, 0 refused, 6 skipped\n");
    TSlowEndpoint Endpoint(std::chrono::milliseconds(0));
    ASSERT_NE(Endpoint.Port, 0);
    DeliverTo(Endpoint.Port);
    const TCounts HeldDelivered = Count(": 6 of 6 rows done, 0 refused, 6 skipped\n");
    EXPECT_EQ(Endpoint.Requests.load(), RowsStagedAtStart());
    for (int Row = 1; Row <= RowsStagedAtStart(); ++Row)
        Holder.Exec(u"DROP TABLE [tempdb].[dbo].[##LOCK-cfg.pawnimportstaging." +
                    UTF8ToString(kvxdemo::RowKey(Row)) + u"]");
    Admin->Exec(u"DELETE FROM znt.PawnImportStaging");
    TurnDeliveryOff();
    const TCounts NothingOff = Count(": 0 of 0 rows done, 0 refused\n");
    EXPECT_EQ(HeldOff.Opens, NothingOff.Opens);
    EXPECT_GE(HeldDelivered.Opens, NothingOff.Opens + RowsStagedAtStart());
    // Less than a single capture's worth: the few reads a run makes besides
    // vary with what its threads meet.
    EXPECT_LT(HeldOff.Reads, NothingOff.Reads + 100) << HeldOff.Reads << " against " << NothingOff.Reads;
    EXPECT_GE(HeldDelivered.Reads, NothingOff.Reads + 10 * RowsStagedAtStart());
}

TEST_F(KVXRecImportReportDelivery, WithoutAUsableTemporaryFolderReportFilesStayOutOfTheCurrentFolder)
{
    if (!Ready())
        GTEST_SKIP() << "no private PostgreSQL";
    TSlowEndpoint Endpoint(std::chrono::milliseconds(0));
    ASSERT_NE(Endpoint.Port, 0);
    DeliverTo(Endpoint.Port);
    const std::filesystem::path Current = std::filesystem::path(Folder) / "current";
    std::filesystem::create_directories(Current);
    std::ofstream(std::filesystem::path(Folder) / "a-file") << "not a folder";
    for (const std::string& TmpDir : {Folder + "/missing", Folder + "/a-file"}) {
        const servicetest::TRun Run =
            servicetest::RunCommand("cd " + ShellQuote(Current.string()) + " && " +
                                    Command(TmpDir, "KVX_REPORT_BUDGET_MS=600000 "));
        ASSERT_EQ(Run.ExitCode, 0) << TmpDir << "\n" << Run.Output;
        EXPECT_TRUE(std::filesystem::is_empty(Current)) << TmpDir << "\n" << Run.Output;
    }
    // The reports went out all the same, from a private folder elsewhere
    // (each run's budget being one only a hang reaches).
    EXPECT_EQ(Endpoint.Requests.load(), 2 * RefusedRows());
}

// A mail relay that fails a delivery (it stalls after DATA, never answers,
// or refuses the connection) is told as an event of one line that names
// the relay and the reason: never the mail session (its commands, the
// report's attachment with the user's data), which goes nowhere a report
// would not. Every line of the output is one event or the result line.
TEST_F(KVXRecImportReportDelivery, AFailedMailDeliveryIsToldInOneLineNamingTheRelay)
{
    if (!Ready())
        GTEST_SKIP() << "no private PostgreSQL";
    TSmtpStalledAfterData Stalling;
    servicetest::TSilentListener Silent;
    const int Refusing = static_cast<int>(sockettest::FreeLoopbackPort());
    ASSERT_NE(Stalling.Port, 0);
    ASSERT_NE(Silent.Port, 0);
    ASSERT_NE(Refusing, 0);
    struct TCase {
        const char* Name;
        int Port;
    };
    for (const TCase& c : {TCase{"stalls after DATA", Stalling.Port}, TCase{"never answers", Silent.Port},
                           TCase{"refuses", Refusing}}) {
        SCOPED_TRACE(c.Name);
        Admin->Exec(u"DELETE FROM cfg.Tickets");
        Admin->Exec(u"DELETE FROM znt.PawnImportStaging");
        for (const std::string& Statement : kvxdemo::StagingStatements(RowsStagedAtStart()))
            Admin->Exec(UTF8ToString(Statement));
        MailThrough(c.Port);
        const servicetest::TRun Run = RunOnce();
        ASSERT_EQ(Run.ExitCode, 0) << Run.Output;
        EXPECT_NE(Run.Output.find(", 4 refused"), std::string::npos) << Run.Output;
        std::size_t Told = 0;
        std::istringstream Lines(Run.Output);
        for (std::string Line; std::getline(Lines, Line);) {
            EXPECT_TRUE(Line.rfind("KVXRecordImport [", 0) == 0 || Line.rfind("Import run ", 0) == 0) << Line;
            if (Line.find("[warning]") != std::string::npos &&
                Line.find("(127.0.0.1:" + std::to_string(c.Port) + ")") != std::string::npos)
                ++Told;
        }
        EXPECT_GE(Told, 1u) << Run.Output;
        for (const char* Session : {"Socket log", "Error log", "base64", "MAIL FROM", "Content-Type"})
            EXPECT_EQ(Run.Output.find(Session), std::string::npos) << Session << "\n" << Run.Output;
    }
    EXPECT_GE(Stalling.Stalled.load(), 1);
}

}  // namespace KVXRecImportReportDeliveryTest
