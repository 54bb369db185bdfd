// Fetching every row on a background worker: a non-blocking record set
// leaves its rows to a worker that the opener starts; the worker's steps
// that report (after each block, its end, its failure) arrive on the
// owner's thread while it pumps messages, and a break, a close, a reopen or
// a sort from the owner stops it after the block being read.
#include "MessagePump.h"
#include "OLEDBConnectionTestSupport.h"
#include "OLEDBRecordSetTestSupport.h"

#include "sqlserver/MSAccess.h"
#include "sqlserver/OLEDBAccessThreads.h"
#include "store/MemDataHeap.h"
#include "store/Win32Timer.h"
#include "windows/Messages.h"

#include <atomic>
#include <thread>

using namespace OLEDBRSTest;

namespace {

// Pumps the owner's messages for about Rounds ms.
void PumpFor(int Rounds)
{
    for (int i = 0; i < Rounds; ++i) {
        TMsg msg;
        if (WaitForMessage(msg, 1))
            DispatchMessage(msg);
    }
}

// What the record set reported, and on which thread.
struct TReports {
    std::thread::id Owner = std::this_thread::get_id();
    // Before-fetch steps run where the fetch runs (the worker).
    std::atomic<int> Before{0};
    std::atomic<int> BeforeOnOwner{0};
    // After-fetch steps and the end run on the owner's thread only.
    int After = 0;
    int AfterElsewhere = 0;
    std::vector<bool> Ends;

    void Bind(TOLEDBRecordSet& RS)
    {
        RS.SetOnBeforeFetch([this](bool&) {
            ++Before;
            if (std::this_thread::get_id() == Owner)
                ++BeforeOnOwner;
        });
        RS.SetOnAfterFetch([this] {
            ++After;
            if (std::this_thread::get_id() != Owner)
                ++AfterElsewhere;
        });
        RS.SetAfterFetchAll([this](bool Success) { Ends.push_back(Success); });
    }
};

void MakeNonBlocking(TOLEDBRecordSet& RS, Integer FetchRows)
{
    RS.SetProp(propFetchRows, Variant(FetchRows));
    RS.SetProp(propFetchAll, Variant(true));
    RS.SetProp(propNonBlocking, Variant(true));
}

TCursorState StateOf(TOLEDBRecordSet& RS)
{
    return RS.GetOLEDBCommand()->GetCursorState();
}

}  // namespace

TEST(OLEDBRecordSetFetchAllPg, RowsArriveCompleteWhileTheOwnerPumps)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenRSPg(cluster, u"oledbfetchall");
    const Integer wrappers = CRThreadWrapperCount();
    TReports reports;
    TTestRecordSet rs;
    rs.SetConnection(c.get());
    rs.SetSQL(u"SELECT g AS N, 'row ' || g AS T FROM generate_series(1, 3000) AS g ORDER BY g");
    MakeNonBlocking(rs, 100);
    reports.Bind(rs);
    rs.Open();

    // The opener starts the worker: until then nothing is read.
    TOLEDBThreadWrapper* worker = rs.GetFetchExecutor();
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(worker->GetThreadState(), tsSuspended);
    EXPECT_EQ(rs.GetRecordCount(), 0);
    EXPECT_EQ(reports.Before.load(), 0);
    EXPECT_EQ(StateOf(rs), csFetchingAll);
    EXPECT_TRUE(rs.GetStringHeap()->GetThreadSafety());

    worker->Resume();
    ASSERT_TRUE(PumpUntil([&] { return rs.GetFetchExecutor() == nullptr; }));
    // 30 blocks and the empty fetch that finds the end, each with its
    // after-fetch step delivered on the owner's thread.
    EXPECT_EQ(reports.Before.load(), 31);
    EXPECT_EQ(reports.BeforeOnOwner.load(), 0);
    EXPECT_EQ(reports.After, 31);
    EXPECT_EQ(reports.AfterElsewhere, 0);
    EXPECT_EQ(reports.Ends, std::vector<bool>{true});
    EXPECT_EQ(StateOf(rs), csFetched);
    // The wrapper freed itself once its end was delivered.
    EXPECT_EQ(CRThreadWrapperCount(), wrappers);

    const auto rows = Rows(rs);
    ASSERT_EQ(rows.size(), 3000u);
    Int64 sum = 0;
    for (const auto& row : rows)
        sum += StrToInt(row[0]);
    EXPECT_EQ(sum, 3000ll * 3001 / 2);
    EXPECT_EQ(rows[2999], (std::vector<String>{u"3000", u"row 3000"}));

    // The rows are all here: fetching everything again asks nothing.
    rs.FetchAll();
    EXPECT_EQ(rs.GetFetchExecutor(), nullptr);
    EXPECT_EQ(reports.Before.load(), 31);
    rs.Close();
}

TEST(OLEDBRecordSetFetchAllPg, BreakFromTheOwnerStopsAfterTheCurrentBlock)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenRSPg(cluster, u"oledbfetchbreak");
    const Integer wrappers = CRThreadWrapperCount();
    TReports reports;
    TTestRecordSet rs;
    rs.SetConnection(c.get());
    rs.SetSQL(u"SELECT g AS N FROM generate_series(1, 1000000) AS g ORDER BY g");
    MakeNonBlocking(rs, 10);
    reports.Bind(rs);
    rs.Open();
    ASSERT_NE(rs.GetFetchExecutor(), nullptr);
    rs.GetFetchExecutor()->Resume();
    ASSERT_TRUE(PumpUntil([&] { return reports.After >= 3; }));

    rs.BreakFetch();
    // Broken off and waited for: the end was delivered before BreakFetch
    // returned, and no further block is read.
    EXPECT_EQ(rs.GetFetchExecutor(), nullptr);
    EXPECT_EQ(CRThreadWrapperCount(), wrappers);
    EXPECT_EQ(reports.Ends, std::vector<bool>{true});
    const Integer count = rs.GetRecordCount();
    EXPECT_GE(count, 30);
    EXPECT_LT(count, 1000000);
    EXPECT_EQ(count % 10, 0) << "a block was cut short";
    EXPECT_EQ(StateOf(rs), csFetching);
    const int before = reports.Before.load();
    PumpFor(50);
    EXPECT_EQ(reports.Before.load(), before);
    const auto rows = Rows(rs);
    ASSERT_EQ(static_cast<Integer>(rows.size()), count);
    EXPECT_EQ(rows.back()[0], IntToStr(count));
    rs.Close();
}

// A failure on the worker reaches the owner's thread: the connection's
// error handler sees the provider error, the application's exception
// display shows it unless the handler cleared Fail, and the end reports
// failure; the rows read before the failing block stay.
TEST(OLEDBRecordSetFetchAllPg, FailureOnTheWorkerReachesTheOwnersThread)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenRSPg(cluster, u"oledbfetchfail");
    const Integer wrappers = CRThreadWrapperCount();
    for (const bool clearFail : {false, true}) {
        SCOPED_TRACE(clearFail ? "handler clears Fail" : "handler keeps Fail");
        TReports reports;
        std::vector<String> handled;
        bool handledOnOwner = true;
        c->SetOnError([&](Exception& E, bool& Fail, bool&, bool&, Integer, TConnLostCause&) {
            handled.push_back(E.ClassName());
            handledOnOwner = handledOnOwner && std::this_thread::get_id() == reports.Owner;
            if (clearFail)
                Fail = false;
        });
        std::vector<String> shown;
        SetApplicationOnException([&](TObject*, std::exception_ptr E) {
            try {
                std::rethrow_exception(E);
            } catch (const Exception& X) {
                shown.push_back(X.GetMessage());
            }
        });
        TTestRecordSet rs;
        rs.SetConnection(c.get());
        // The 25th value does not fit the column's binding: the third block
        // of ten fails while it is read.
        rs.SetSQL(u"SELECT CASE WHEN g = 25 THEN 1e60 ELSE g END AS N FROM generate_series(1, 40) AS g ORDER BY g");
        MakeNonBlocking(rs, 10);
        reports.Bind(rs);
        rs.Open();
        ASSERT_NE(rs.GetFetchExecutor(), nullptr);
        rs.GetFetchExecutor()->Resume();
        const bool ended = PumpUntil([&] { return rs.GetFetchExecutor() == nullptr; });
        SetApplicationOnException(nullptr);
        c->SetOnError(nullptr);
        ASSERT_TRUE(ended);
        EXPECT_EQ(handled, std::vector<String>{u"EOLEDBError"});
        EXPECT_TRUE(handledOnOwner);
        if (clearFail)
            EXPECT_TRUE(shown.empty());
        else {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_NE(shown[0].find(u"data overflow"), String::npos) << StringToUTF8(shown[0]);
        }
        EXPECT_EQ(reports.Ends, std::vector<bool>{false});
        EXPECT_EQ(reports.AfterElsewhere, 0);
        EXPECT_EQ(CRThreadWrapperCount(), wrappers);
        EXPECT_EQ(rs.GetRecordCount(), 20);
        EXPECT_EQ(Rows(rs).size(), 20u);
        rs.Close();
    }
}

// Sorting needs every row: whether the worker never ran or runs, the rows
// are complete and in order afterwards, and the end is reported once.
TEST(OLEDBRecordSetFetchAllPg, SortingReadsTheRestFirst)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenRSPg(cluster, u"oledbfetchsort");
    const Integer wrappers = CRThreadWrapperCount();
    for (const bool started : {false, true}) {
        SCOPED_TRACE(started ? "worker running" : "worker never started");
        TReports reports;
        TTestRecordSet rs;
        rs.SetConnection(c.get());
        rs.SetSQL(u"SELECT g AS N FROM generate_series(1, 3000) AS g ORDER BY g");
        MakeNonBlocking(rs, 100);
        reports.Bind(rs);
        rs.Open();
        ASSERT_NE(rs.GetFetchExecutor(), nullptr);
        if (started) {
            rs.GetFetchExecutor()->Resume();
            ASSERT_TRUE(PumpUntil([&] { return reports.After >= 2; }));
        }
        rs.SetIndexFieldNames(u"N DESC");
        EXPECT_EQ(rs.GetFetchExecutor(), nullptr);
        EXPECT_EQ(CRThreadWrapperCount(), wrappers);
        EXPECT_EQ(reports.Ends, std::vector<bool>{true});
        EXPECT_EQ(rs.GetOLEDBCommand()->GetCursorState(), csFetched);
        const auto rows = Rows(rs);
        ASSERT_EQ(rows.size(), 3000u);
        EXPECT_EQ(rows.front()[0], u"3000");
        EXPECT_EQ(rows.back()[0], u"1");
        rs.Close();
    }
}

// Closing the record set stops its worker whether it runs or was never
// started, and so does destroying it; nothing is left referring to it.
TEST(OLEDBRecordSetFetchAllPg, CloseAndDestroyStopTheWorker)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenRSPg(cluster, u"oledbfetchclose");
    const Integer wrappers = CRThreadWrapperCount();
    const String sql = u"SELECT g AS N FROM generate_series(1, 1000000) AS g ORDER BY g";
    {
        // Declared first: the record set reports to it while it goes.
        TReports reports;
        TTestRecordSet rs;
        rs.SetConnection(c.get());
        rs.SetSQL(sql);
        MakeNonBlocking(rs, 10);
        reports.Bind(rs);
        rs.Open();
        ASSERT_NE(rs.GetFetchExecutor(), nullptr);
        EXPECT_EQ(CRThreadWrapperCount(), wrappers + 1);
        // Never started.
        rs.Close();
        EXPECT_EQ(rs.GetFetchExecutor(), nullptr);
        EXPECT_EQ(CRThreadWrapperCount(), wrappers);
        EXPECT_EQ(reports.Before.load(), 0);

        // Running: closing breaks it off first; the end is still reported.
        rs.Open();
        ASSERT_NE(rs.GetFetchExecutor(), nullptr);
        rs.GetFetchExecutor()->Resume();
        ASSERT_TRUE(PumpUntil([&] { return reports.After >= 2; }));
        rs.Close();
        EXPECT_EQ(rs.GetFetchExecutor(), nullptr);
        EXPECT_EQ(CRThreadWrapperCount(), wrappers);
        EXPECT_EQ(reports.Ends, std::vector<bool>{true});

        // Reopening while it runs: stopped first, then the new rows are
        // read on this thread (nobody would start a new worker).
        rs.SetSQL(u"SELECT g AS N FROM generate_series(1, 5000) AS g ORDER BY g");
        rs.Open();
        ASSERT_NE(rs.GetFetchExecutor(), nullptr);
        rs.GetFetchExecutor()->Resume();
        const int after = reports.After;
        ASSERT_TRUE(PumpUntil([&] { return reports.After >= after + 2; }));
        rs.Reopen();
        EXPECT_EQ(rs.GetFetchExecutor(), nullptr);
        EXPECT_EQ(CRThreadWrapperCount(), wrappers);
        EXPECT_EQ(rs.GetRecordCount(), 5000);
        EXPECT_EQ(reports.AfterElsewhere, 0);
        rs.Close();
        rs.SetSQL(sql);

        // Never started when the record set goes. (A running worker is
        // stopped by the owner's Close before it destroys the record set:
        // the worker calls its virtual steps.)
        rs.Open();
        ASSERT_NE(rs.GetFetchExecutor(), nullptr);
    }
    EXPECT_EQ(CRThreadWrapperCount(), wrappers);
    // The connection still serves: the worker left no statement behind.
    TTestRecordSet after;
    after.SetConnection(c.get());
    after.SetSQL(u"SELECT 1 AS N");
    after.Open();
    EXPECT_EQ(Rows(after), (std::vector<std::vector<String>>{{u"1"}}));
}

// A non-blocking query leaves its rows to the worker and starts it once
// the opening is complete; the owner's loop then brings every row.
TEST(OLEDBRecordSetFetchAllPg, NonBlockingQueryStartsTheWorkerOnceOpen)
{
    KVX_REQUIRE_PG(cluster);
    OLEDBConnTest::RegisterPg(cluster);
    TMSConnection c(nullptr);
    c.SetLoginPrompt(false);
    c.SetDatabase(u"postgres");
    c.Connect();
    TMSQuery q(nullptr);
    q.SetConnection(&c);
    q.SetSQLText(u"SELECT g AS N FROM generate_series(1, 500) AS g ORDER BY g");
    q.SetFetchRows(50);
    q.SetNonBlocking(true);
    q.Open();
    TOLEDBRecordSet* rs = q.GetOLEDBRecordSet();
    ASSERT_NE(rs->GetFetchExecutor(), nullptr);
    EXPECT_NE(rs->GetFetchExecutor()->GetThreadState(), tsSuspended);
    ASSERT_TRUE(PumpUntil([&] { return rs->GetFetchExecutor() == nullptr; }));
    EXPECT_EQ(rs->GetOLEDBCommand()->GetCursorState(), csFetched);
    q.Last();
    EXPECT_EQ(q.FieldByName(u"N")->GetAsInteger(), 500);
    EXPECT_EQ(q.GetRecordCount(), 500);
    q.Close();
}
