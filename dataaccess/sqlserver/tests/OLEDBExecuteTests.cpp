// After the provider's Execute: a batch's results walked one by one, the
// errors of several statements gathered into one, long values read from a
// provider stream, and non-blocking execution waited for by a worker whose
// end arrives when the owner pumps messages.
#include "MessagePump.h"
#include "OLEDBConnectionTestSupport.h"

#include "rtl/Utf.h"
#include "sqlserver/OLEDBAccessThreads.h"
#include "store/Win32Timer.h"
#include "windows/Messages.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace OLEDBConnTest;

namespace {

// A provider stream with scripted answers: each Read gives at most Chunk
// bytes of Data; after FailAfter bytes it answers E_FAIL.
class TScriptedStream : public TComObject<ISequentialStream> {
public:
    TScriptedStream(std::vector<Byte> Data, ULONG Chunk, std::size_t FailAfter)
        : FData(std::move(Data)), FChunk(Chunk), FFailAfter(FailAfter)
    {
    }
    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        ++Reads;
        if (FPos >= FFailAfter) {
            *pcbRead = 0;
            return E_FAIL;
        }
        const std::size_t n = std::min<std::size_t>({cb, FChunk, FData.size() - FPos, FFailAfter - FPos});
        std::memcpy(pv, FData.data() + FPos, n);
        FPos += n;
        *pcbRead = static_cast<ULONG>(n);
        return n < cb ? S_FALSE : S_OK;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    int Reads = 0;

private:
    std::vector<Byte> FData;
    ULONG FChunk;
    std::size_t FFailAfter;
    std::size_t FPos = 0;
};

TEST(OLEDBExecute, ReadBlobFromStreamChecksEveryAnswer)
{
    auto server = NewScriptedServer();
    auto c = OpenScripted(server);
    TOLEDBCommand cmd;
    cmd.SetConnection(c.get());
    std::vector<Byte> data(70000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<Byte>(i * 7);

    struct {
        const char* What;
        ULONG Chunk;
        std::size_t FailAfter;
        DBLENGTH Length;
        bool Prefix;
        bool Raises;
    } cases[] = {
        // Short answers in the middle are not the end of the value.
        {"short answers, unknown length", 1000, SIZE_MAX, 0, false, false},
        {"known length", 70000, SIZE_MAX, 70000, false, false},
        {"prefix skipped", 1, SIZE_MAX, 0, true, false},
        // A value cut off by a failed read is an error, not a shorter value.
        {"failure after a short read", 3000, 20000, 0, false, true},
        {"stream ends before the known length", 70000, SIZE_MAX, 80000, false, true},
    };
    for (const auto& t : cases) {
        TBlob* blob = new TBlob(false);
        auto* stream = new TScriptedStream(data, t.Chunk, t.FailAfter);
        stream->AddRef();
        bool raised = false;
        try {
            cmd.ReadBlobFromStream(stream, t.Length, blob, t.Prefix, cbNone);
        } catch (const EOLEDBError&) {
            raised = true;
        }
        EXPECT_EQ(raised, t.Raises) << t.What;
        if (!t.Raises) {
            const std::size_t skip = t.Prefix ? 2 : 0;
            const TBytes got = blob->GetAsBytes();
            EXPECT_EQ(got.size(), data.size() - skip) << t.What;
            EXPECT_TRUE(got.size() == data.size() - skip &&
                        std::memcmp(got.data(), data.data() + skip, got.size()) == 0)
                << t.What;
        }
        blob->Release();
    }
}

// What the record set asks of the provider for a batch.
void AskForMultipleResults(TOLEDBConnection& C, TOLEDBCommand& Cmd)
{
    Cmd.QueryIntf(false);
    TOLEDBPropertiesSet set(&C, DBPROPSET_ROWSET);
    set.AddPropBool(DBPROP_IMultipleResults, true, false);
    set.SetProperties(Cmd.GetICommandProperties());
}

TEST(OLEDBExecute, UpdateThenSelectGivesTheRowSetOnTheSecondPass)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPg(cluster, u"oledbexec");
    c->ExecSQL(u"DROP TABLE IF EXISTS Batch");
    c->ExecSQL(u"CREATE TABLE Batch (ID INT, V INT)");
    c->ExecSQL(u"INSERT INTO Batch VALUES (1, 10), (2, 20), (3, 30)");

    TOLEDBCommand cmd;
    cmd.SetConnection(c.get());
    cmd.SetSQL(u"UPDATE Batch SET V = V + 1 WHERE ID < 3; SELECT V FROM Batch ORDER BY ID");
    cmd.SetRequestIUnknown(true);
    cmd.SetRequestMultipleResults(true);
    AskForMultipleResults(*c, cmd);
    cmd.Execute(1);
    ASSERT_FALSE(cmd.IUnknownIsNull());
    EXPECT_EQ(ReadAllRows(cmd.GetIUnknown().Get()),
              (std::vector<std::vector<String>>{{u"11"}, {u"21"}, {u"30"}}));
    cmd.ClearIUnknown();
    // The batch is done once no further result comes.
    ComPtr<IUnknown> next;
    Integer rows = -1;
    if (!cmd.IMultipleResultsIsNull())
        cmd.GetNextResult(next, rows);
    EXPECT_FALSE(next);
    EXPECT_TRUE(cmd.IMultipleResultsIsNull());
    cmd.Close();
    cmd.SetCursorState(csInactive);
    cmd.ReleaseIntf();
}

// A batch whose results answer as scripted, one code per GetResult.
class TScriptedResults : public TComObject<IMultipleResults> {
public:
    explicit TScriptedResults(std::vector<HRESULT> Answers) : FAnswers(std::move(Answers)) {}
    HRESULT GetResult(IUnknown*, DBRESULTFLAG, REFIID, DBROWCOUNT* Rows, IUnknown** Rowset) override
    {
        *Rowset = nullptr;
        *Rows = -1;
        const std::size_t i = Calls++;
        return i < FAnswers.size() ? FAnswers[i] : DB_S_NORESULT;
    }
    std::size_t Calls = 0;

private:
    std::vector<HRESULT> FAnswers;
};

class TBatchCommand : public TOLEDBCommand {
public:
    void HoldResults(IMultipleResults* Results) { FIMultipleResults = ComPtr<IMultipleResults>(Results); }
};

TEST(OLEDBExecute, ErrorsOfSeveralStatementsArriveAsOne)
{
    auto server = NewScriptedServer();
    auto c = OpenScripted(server);
    // Nothing left over from earlier work on this thread.
    {
        IErrorInfo* stale = nullptr;
        GetErrorInfo(0, &stale);
        if (stale)
            stale->Release();
    }
    const HRESULT first = MakeHResult(0x80040E14), second = MakeHResult(0x80040E21);
    String one, two;
    for (HRESULT code : {first, second}) {
        try {
            c->OLEDBError(code, nullptr);
        } catch (const EOLEDBError& E) {
            (code == first ? one : two) = E.GetMessage();
        }
    }
    ASSERT_FALSE(one.empty());
    ASSERT_NE(one, two);

    // A statement without rows, then two failing ones, then the end.
    auto* results = new TScriptedResults({S_OK, first, second});
    results->AddRef();
    TBatchCommand cmd;
    cmd.SetConnection(c.get());
    cmd.HoldResults(results);
    ComPtr<IUnknown> rowset;
    Integer rows = -1;
    try {
        cmd.GetNextResult(rowset, rows);
        ADD_FAILURE() << "no error";
    } catch (const EOLEDBError& E) {
        EXPECT_EQ(E.GetMessage(), one + u"\r\n" + two);
        EXPECT_EQ(E.GetOLEDBErrorCode(), second);
    }
    EXPECT_EQ(results->Calls, 4u);
    EXPECT_FALSE(rowset);
    // The batch is over: the multiple results are released.
    EXPECT_TRUE(cmd.IMultipleResultsIsNull());
    results->Release();
}

TEST(OLEDBExecuteAsync, EndArrivesOnlyWhenTheOwnerPumps)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPg(cluster, u"oledbasync");
    c->ExecSQL(u"DROP TABLE IF EXISTS Async");
    c->ExecSQL(u"CREATE TABLE Async (ID INT)");
    TOLEDBCommand cmd;
    cmd.SetConnection(c.get());
    cmd.SetSQL(u"INSERT INTO Async SELECT 1 FROM pg_sleep(0.05)");
    cmd.SetProp(propNonBlocking, Variant(true));
    int reports = 0;
    bool ok = false;
    cmd.SetAfterExecute([&](bool Success) {
        ++reports;
        ok = Success;
    });
    cmd.Execute(1);
    EXPECT_EQ(cmd.GetCursorState(), csExecuting);
    EXPECT_TRUE(cmd.GetExecuting());
    EXPECT_EQ(reports, 0);
    ASSERT_TRUE(PumpUntil([&] { return reports > 0; }));
    EXPECT_EQ(reports, 1);
    EXPECT_TRUE(ok);
    EXPECT_EQ(cmd.GetCursorState(), csInactive);
    EXPECT_EQ(cmd.GetExecutor(), nullptr);
    EXPECT_EQ(Query(*c, u"SELECT COUNT(*) FROM Async"), (std::vector<std::vector<String>>{{u"1"}}));
}

TEST(OLEDBExecuteAsync, BreakExecAbortsAndReportsFailure)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPg(cluster, u"oledbasync2");
    const Integer wrappers = CRThreadWrapperCount();
    TOLEDBCommand cmd;
    cmd.SetConnection(c.get());
    cmd.SetSQL(u"SELECT pg_sleep(30)");
    cmd.SetProp(propNonBlocking, Variant(true));
    int reports = 0;
    bool ok = true;
    cmd.SetAfterExecute([&](bool Success) {
        ++reports;
        ok = Success;
    });
    std::vector<String> shown;
    SetApplicationOnException([&](TObject*, std::exception_ptr E) {
        try {
            std::rethrow_exception(E);
        } catch (const Exception& X) {
            shown.push_back(X.ClassName());
        }
    });
    cmd.Execute(1);
    ASSERT_NE(cmd.GetExecutor(), nullptr);
    // A cancel reaches only a statement the server is running: on a loaded
    // machine the worker may not have sent it yet, so wait until another
    // session sees it running.
    auto watcher = OpenPg(cluster, u"oledbasync2");
    bool running = false;
    // The bound (about two minutes) only keeps a statement that never
    // starts from hanging the test.
    for (int i = 0; i < 2400 && !running; ++i) {
        running = Query(*watcher, u"SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' "
                                  u"AND pid <> pg_backend_pid() AND query LIKE 'SELECT pg_sleep(30)%'") ==
                  std::vector<std::vector<String>>{{u"1"}};
        if (!running)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(running);
    cmd.BreakExec();
    // Well before the statement's 30 s: the wait polls every 100 ms.
    EXPECT_TRUE(PumpUntil([&] { return reports > 0; }));
    SetApplicationOnException(nullptr);
    EXPECT_EQ(reports, 1);
    EXPECT_FALSE(ok);
    EXPECT_EQ(cmd.GetCursorState(), csInactive);
    // The wrapper freed itself once its end was delivered.
    EXPECT_EQ(CRThreadWrapperCount(), wrappers);
    // The cancel error was shown (no handler cleared it), not raised.
    EXPECT_EQ(shown.size(), 1u);
}

TEST(OLEDBExecuteAsync, ServerErrorKeepsItsClassAcrossTheWorker)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPg(cluster, u"oledbasync3");
    TOLEDBCommand cmd;
    cmd.SetConnection(c.get());
    cmd.SetSQL(u"SELECT 1/0 FROM pg_sleep(0.05)");
    cmd.SetProp(propNonBlocking, Variant(true));
    String errorClass;
    const std::thread::id mainThread = std::this_thread::get_id();
    c->SetOnError([&](Exception& E, bool& Fail, bool&, bool&, Integer, TConnLostCause&) {
        errorClass = E.ClassName();
        // The handler runs where the components live.
        EXPECT_EQ(std::this_thread::get_id(), mainThread);
        (void)Fail;
    });
    SetApplicationOnException([](TObject*, std::exception_ptr) {});
    int reports = 0;
    bool ok = true;
    cmd.SetAfterExecute([&](bool Success) {
        ++reports;
        ok = Success;
    });
    try {
        cmd.Execute(1);
    } catch (const EMSError&) {
        // A provider that fails at once raises here: nothing to wait for.
        GTEST_SKIP() << "the provider failed before the wait";
    }
    ASSERT_TRUE(PumpUntil([&] { return reports > 0; }));
    EXPECT_FALSE(ok) << StringToUTF8(errorClass);
    EXPECT_EQ(errorClass, u"EMSError");
    c->SetOnError(nullptr);
    SetApplicationOnException(nullptr);
}

}  // namespace
