// The server connection: its error loop with reconnection and its helpers
// that run statements on commands and record sets of its own classes.

#include "CRAccessTestSupport.h"

#include <gtest/gtest.h>

namespace {

struct HandlerLog {
    std::vector<Integer> Attempts;
    std::vector<bool> PresetReconnect;
    Integer ReconnectErrors = 0;
    Integer ReconnectSuccesses = 0;
};

// A handler that asks to reconnect until the given attempt number.
void Install(TTestConnection& Conn, HandlerLog& Log, Integer ReconnectUntil, bool Reexecute = false,
             TConnLostCause Cause = clUnknown)
{
    Conn.SetOnError([&Log, ReconnectUntil, Reexecute, Cause](Exception&, bool& Fail, bool& Reconnect,
                                                              bool& DoReexecute, Integer Attempt,
                                                              TConnLostCause& ConnLostCause) {
        Log.Attempts.push_back(Attempt);
        Log.PresetReconnect.push_back(Reconnect);
        Reconnect = Attempt < ReconnectUntil;
        DoReexecute = Reexecute;
        ConnLostCause = Cause;
        Fail = true;
    });
    Conn.SetOnReconnectError([&Log, &Conn] {
        ++Log.ReconnectErrors;
        // The handler sees a connected object.
        EXPECT_TRUE(Conn.GetConnected());
        EXPECT_TRUE(Conn.GetInProcessError());
    });
    Conn.SetOnReconnectSuccess([&Log] { ++Log.ReconnectSuccesses; });
}

TEST(CRAccessConnection, HandlerIsAskedAgainAfterEachFailedReconnect)
{
    TTestConnection Conn;
    Conn.FailConnect = true;
    HandlerLog Log;
    Install(Conn, Log, 3);
    Exception E(u"lost");
    bool Fail = true;
    Conn.DoError(E, Fail);

    EXPECT_EQ(Log.Attempts, (std::vector<Integer>{0, 1, 2, 3}));
    EXPECT_EQ(Log.PresetReconnect, (std::vector<bool>{false, true, true, true}));
    EXPECT_EQ(Conn.ConnectCalls, 3);
    // Only the first attempt disconnects, with the time-out lowered to 1.
    EXPECT_EQ(Conn.DisconnectCalls, 1);
    EXPECT_EQ(Conn.TimeoutAtDisconnect, 1);
    EXPECT_EQ(Conn.Timeout, 15);
    EXPECT_EQ(Log.ReconnectErrors, 1);
    EXPECT_EQ(Log.ReconnectSuccesses, 0);
    EXPECT_FALSE(Conn.GetConnected());
    EXPECT_FALSE(Conn.GetInProcessError());
    EXPECT_TRUE(Fail);
}

TEST(CRAccessConnection, ReconnectAttemptsAreBounded)
{
    // A handler that never gives up against a server that never answers
    // must not hold the caller for ever.
    TTestConnection Conn;
    Conn.FailConnect = true;
    HandlerLog Log;
    Install(Conn, Log, 1000000);
    EXPECT_EQ(Conn.GetMaxReconnectAttempts(), 5);
    Exception E(u"lost");
    bool Fail = true;
    Conn.DoError(E, Fail);
    EXPECT_EQ(Log.Attempts, (std::vector<Integer>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(Conn.ConnectCalls, 5);
    EXPECT_EQ(Log.ReconnectErrors, 1);

    Conn.SetMaxReconnectAttempts(0);
    Log = HandlerLog();
    Conn.ConnectCalls = 0;
    Conn.DoError(E, Fail);
    EXPECT_EQ(Log.Attempts, (std::vector<Integer>{0}));
    EXPECT_EQ(Conn.ConnectCalls, 0);
    EXPECT_EQ(Log.ReconnectErrors, 0);
}

TEST(CRAccessConnection, SuccessfulReconnectWithReexecuteRaisesFailOver)
{
    TTestConnection Conn;
    HandlerLog Log;
    Install(Conn, Log, 1, true, clOpen);
    Exception E(u"lost");
    bool Fail = true;
    try {
        Conn.DoError(E, Fail);
        FAIL() << "no EFailOver";
    } catch (const EFailOver& F) {
        EXPECT_EQ(F.GetConnLostCause(), clOpen);
        EXPECT_TRUE(F.GetMessage().empty());
    }
    EXPECT_TRUE(Conn.GetConnected());
    EXPECT_TRUE(Conn.GetReconnected());
    EXPECT_EQ(Log.ReconnectSuccesses, 1);
    EXPECT_FALSE(Conn.GetInProcessError());
}

TEST(CRAccessConnection, SuccessfulReconnectWithoutReexecuteReturns)
{
    TTestConnection Conn;
    Conn.FailConnect = true;
    HandlerLog Log;
    Install(Conn, Log, 5);
    // The second reconnect succeeds.
    Conn.SetOnError([&](Exception&, bool& Fail, bool& Reconnect, bool&, Integer Attempt, TConnLostCause&) {
        Log.Attempts.push_back(Attempt);
        Conn.FailConnect = Attempt < 1;
        Reconnect = true;
        Fail = false;
    });
    Exception E(u"lost");
    bool Fail = true;
    Conn.DoError(E, Fail);
    EXPECT_EQ(Log.Attempts, (std::vector<Integer>{0, 1}));
    EXPECT_TRUE(Conn.GetConnected());
    EXPECT_EQ(Log.ReconnectErrors, 0);
    EXPECT_FALSE(Fail);
}

TEST(CRAccessConnection, ErrorLoopIsNotReentered)
{
    TTestConnection Conn;
    Integer Calls = 0;
    Conn.SetOnError([&](Exception& E, bool& Fail, bool&, bool&, Integer, TConnLostCause&) {
        ++Calls;
        // An error raised while the handler runs skips the loop.
        Conn.DoError(E, Fail);
    });
    Exception E(u"lost");
    bool Fail = true;
    Conn.DoError(E, Fail);
    EXPECT_EQ(Calls, 1);

    // A handler that raises leaves the guard clear.
    Conn.SetOnError([](Exception&, bool&, bool&, bool&, Integer, TConnLostCause&) { throw EAbort(u"stop"); });
    EXPECT_THROW(Conn.DoError(E, Fail), EAbort);
    EXPECT_FALSE(Conn.GetInProcessError());
}

TEST(CRAccessConnection, WithoutHandlerNothingHappens)
{
    TTestConnection Conn;
    Exception E(u"lost");
    bool Fail = true;
    Conn.DoError(E, Fail);
    EXPECT_TRUE(Fail);
    EXPECT_EQ(Conn.ConnectCalls, 0);
    EXPECT_EQ(Conn.DisconnectCalls, 0);
}

TEST(CRAccessConnection, CreatedStateAndOwnedObjects)
{
    TTestConnection Conn;
    EXPECT_FALSE(Conn.GetConnected());
    EXPECT_TRUE(Conn.GetNativeConnection());
    EXPECT_TRUE(Conn.GetIsValid());
    TCRTransaction* Tr = Conn.GetInternalTransaction();
    ASSERT_NE(Tr, nullptr);
    EXPECT_EQ(Tr->GetConnections()->GetCount(), 1);
    EXPECT_EQ(Tr->GetConnections()->GetItems(0), &Conn);
    EXPECT_EQ(Conn.GetInternalTransaction(), Tr);
    EXPECT_NE(Conn.GetDataTypeMap(), nullptr);
    EXPECT_NE(Conn.GetSQLInfo(), nullptr);
    EXPECT_NE(Conn.GetHttpOptions(), nullptr);

    Conn.SetIsValid(false);
    Conn.SetConnected(true);
    EXPECT_TRUE(Conn.GetConnected());
    EXPECT_TRUE(Conn.GetIsValid());
    Conn.SetConnected(false);
    EXPECT_FALSE(Conn.GetConnected());

    for (auto Op : {&TCRConnection::Enlist, &TCRConnection::UnEnlist}) {
        try {
            (Conn.*Op)(Tr);
            ADD_FAILURE() << "no error";
        } catch (const Exception& E) {
            EXPECT_EQ(E.GetMessage(), u"MS DTC transactions not supported");
        }
    }
}

TEST(CRAccessConnection, AssignCopiesLogonAndHandlerOnly)
{
    TTestConnection Source, Dest;
    Source.SetServer(u"srv");
    Source.SetUsername(u"usr");
    Source.SetPassword(u"pwd");
    Source.SetProp(propEnableBCD, true);
    Source.SetProp(propAutoCommit, true);
    Integer Called = 0;
    Source.SetOnError([&](Exception&, bool&, bool&, bool&, Integer, TConnLostCause&) { ++Called; });
    Dest.Assign(&Source);
    EXPECT_EQ(Dest.GetServer(), u"srv");
    EXPECT_EQ(Dest.GetUsername(), u"usr");
    EXPECT_EQ(Dest.GetPassword(), u"pwd");
    EXPECT_TRUE(Dest.GetEnableBCD());
    EXPECT_FALSE(Dest.GetAutoCommit());
    Exception E(u"x");
    bool Fail = true;
    Dest.DoError(E, Fail);
    EXPECT_EQ(Called, 1);
}

TEST(CRAccessConnection, ReturnToPoolDetachesFirst)
{
    struct TPool : TCRConnectionPoolBase {
        TCRConnection* Got = nullptr;
        bool HadHandler = true;
        TObject* HadComponent = nullptr;
        void PutConnection(TCRConnection* C) override
        {
            Got = C;
            HadHandler = static_cast<bool>(C->GetOnError());
            HadComponent = C->GetComponent();
        }
    } Pool;
    TTestConnection Conn;
    TObject Owner;
    Conn.SetComponent(&Owner);
    Conn.SetOnError([](Exception&, bool&, bool&, bool&, Integer, TConnLostCause&) {});
    Conn.SetPool(&Pool);
    Conn.ReturnToPool();
    EXPECT_EQ(Pool.Got, &Conn);
    EXPECT_FALSE(Pool.HadHandler);
    EXPECT_EQ(Pool.HadComponent, nullptr);
}

TEST(CRAccessConnection, ExecCommandRunsOnceAndFreesTheCommand)
{
    TTestConnection Conn;
    TObject Owner;
    Conn.SetComponent(&Owner);
    TTestCommand* Seen = nullptr;
    TTestCommand::OnExecute = [&](TTestCommand* C) {
        Seen = C;
        EXPECT_EQ(C->GetConnection(), &Conn);
        EXPECT_EQ(C->GetComponent(), &Owner);
        EXPECT_EQ(C->GetSQL(), u"delete from t where id = ?");
        EXPECT_EQ(C->ExecutedIters, 1);
    };
    Conn.ExecCommand(u"delete from t where id = :id");
    EXPECT_NE(Seen, nullptr);
    EXPECT_EQ(TTestCommand::Instances, 0);

    TTestCommand::OnExecute = [](TTestCommand*) { throw Exception(u"exec failed"); };
    EXPECT_THROW(Conn.ExecCommand(u"select 1"), Exception);
    EXPECT_EQ(TTestCommand::Instances, 0);
    TTestCommand::OnExecute = nullptr;
}

TEST(CRAccessConnection, OpenRecordSetHandsBackOnlyARecordSetWithRows)
{
    TTestConnection Conn;
    TTestRecordSet::RowsOnOpen = 0;
    EXPECT_EQ(Conn.OpenRecordSet(u"select 1 where 1 = 0"), nullptr);
    EXPECT_EQ(TTestRecordSet::Instances, 0);

    TTestRecordSet::RowsOnOpen = 2;
    std::unique_ptr<TCRRecordSet> RS = Conn.OpenRecordSet(u"select x from t where y = :y");
    ASSERT_NE(RS, nullptr);
    auto* Test = static_cast<TTestRecordSet*>(RS.get());
    EXPECT_TRUE(RS->GetActive());
    EXPECT_EQ(RS->GetCommand()->GetConnection(), &Conn);
    EXPECT_EQ(RS->GetCommand()->GetSQL(), u"select x from t where y = ?");
    EXPECT_EQ(Test->PropsSet, (std::vector<Integer>{propFlatBuffers, propLongStrings, propFetchAll}));
    EXPECT_FALSE(RS->GetFlatBuffers());
    EXPECT_TRUE(RS->GetLongStrings());
    EXPECT_TRUE(RS->GetFetchAll());
    RS.reset();

    TTestRecordSet::FailOpen = true;
    EXPECT_THROW(Conn.OpenRecordSet(u"select 1"), Exception);
    EXPECT_EQ(TTestRecordSet::Instances, 0);
    TTestRecordSet::FailOpen = false;
}

}  // namespace
