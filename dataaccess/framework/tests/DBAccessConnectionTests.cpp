// The connection's stored password form.
#include "framework/DBAccess.h"

#include <gtest/gtest.h>

TEST(DBAccessConnection, StoredPasswordRoundTrips)
{
    EXPECT_EQ(EncryptPassword(u"abc"), u"9EFF9DFF9CFF");
    EXPECT_EQ(EncryptPassword(u""), u"");
    struct {
        const char16_t* Stored;
        const char16_t* Password;
    } Reads[] = {
        {u"9EFF9DFF9CFF", u"abc"},
        {u"9eff9dff9cff", u"abc"},      // either case
        {u"9EFF9DFF9CFFzz", u"abc"},    // stops at the first pair that is not hex
        {u"9EFF9DFF9CFF9", u"abc"},     // a lone digit is no byte
        {u"9EFF9D", u"a"},              // half a character is dropped
        {u"", u""},
    };
    for (auto& R : Reads)
        EXPECT_EQ(DecryptPassword(R.Stored), R.Password) << String(R.Stored).size();
    // Characters beyond Latin-1 and a surrogate pair survive the trip.
    String Wide = u"p\u00E4\u20AC\U0001F600";
    EXPECT_EQ(DecryptPassword(EncryptPassword(Wide)), Wide);
}

// ---------------------------------------------------------------------------
// Opening and closing, over the SQLite test provider.

#include "SQLiteProvider.h"

namespace {

class ConnectionTTestConnection : public TCustomDAConnection {
public:
    using TCustomDAConnection::TCustomDAConnection;
    bool FailCreate = false;

protected:
    void CreateIConnection() override
    {
        if (FailCreate)
            throw Exception(u"server unreachable");
        if (GetIConnection() == nullptr)
            SetIConnection(new TSQLiteConnection());
    }
};

class DBAccessConnectionOpen : public ::testing::Test {
protected:
    void SetUp() override
    {
        Conn.AfterConnect = [this](TObject*) { ++Opens; };
        Conn.AfterDisconnect = [this](TObject*) { ++Closes; };
    }
    ConnectionTTestConnection Conn{nullptr};
    int Opens = 0;
    int Closes = 0;
};

TEST_F(DBAccessConnectionOpen, ConnectCountFollowsExplicitAndImplicitUse)
{
    Conn.Connect();
    Conn.Connect();  // already open: no event, no count
    EXPECT_EQ(Opens, 1);
    EXPECT_EQ(Conn.GetConnectCount(), 1);
    Conn.InternalConnect();
    EXPECT_EQ(Conn.GetConnectCount(), 2);
    for (int I = 0; I < 3; ++I)
        Conn.InternalDisconnect();
    EXPECT_EQ(Conn.GetConnectCount(), 0);  // never negative
    EXPECT_TRUE(Conn.GetConnected());      // only disconnected mode closes
    EXPECT_FALSE(Conn.GetShouldShowPrompt());
    Conn.Disconnect();
    EXPECT_EQ(Closes, 1);
    EXPECT_TRUE(Conn.GetShouldShowPrompt());
}

TEST_F(DBAccessConnectionOpen, DisconnectedModeClosesOnTheLastRelease)
{
    Conn.GetOptions()->SetDisconnectedMode(true);
    Conn.InternalConnect();
    Conn.InternalConnect();
    EXPECT_EQ(Conn.GetConnectCount(), 2);
    Conn.InternalDisconnect();
    EXPECT_TRUE(Conn.GetConnected());
    Conn.InternalDisconnect();
    EXPECT_FALSE(Conn.GetConnected());
    EXPECT_EQ(Opens, 1);
    EXPECT_EQ(Closes, 1);
}

TEST_F(DBAccessConnectionOpen, FailedOpenLeavesTheCountAsBefore)
{
    Conn.FailCreate = true;
    EXPECT_THROW(Conn.Connect(), Exception);
    EXPECT_EQ(Conn.GetConnectCount(), 0);
    EXPECT_THROW(Conn.InternalConnect(), Exception);
    EXPECT_EQ(Conn.GetConnectCount(), 0);
}

TEST_F(DBAccessConnectionOpen, SettingsCloseOnlyWhenTheyChange)
{
    Conn.SetUsername(u"sa");
    Conn.SetServer(u":memory:");
    Conn.SetPassword(u"pw");
    Conn.Connect();
    Conn.SetUsername(u"sa");
    Conn.SetServer(u":memory:");
    Conn.SetPassword(u"pw");
    EXPECT_TRUE(Conn.GetConnected());
    Conn.SetUsername(u"SA");  // case-sensitive comparison
    EXPECT_FALSE(Conn.GetConnected());
    Conn.Connect();
    Conn.SetPassword(u"other");
    EXPECT_FALSE(Conn.GetConnected());
    EXPECT_EQ(Closes, 2);
}

TEST_F(DBAccessConnectionOpen, AssignConnectSharesAndRefusesPooling)
{
    ConnectionTTestConnection Source(nullptr);
    Source.SetServer(u":memory:");
    Source.Connect();
    Conn.AssignConnect(&Source);
    EXPECT_EQ(Conn.GetServer(), u":memory:");
    auto* Mine = static_cast<TSQLiteConnection*>(Conn.GetIConnection());
    ASSERT_NE(Mine, nullptr);
    EXPECT_EQ(Mine->GetHandle(), static_cast<TSQLiteConnection*>(Source.GetIConnection())->GetHandle());

    for (TCustomDAConnection* Pooled : {static_cast<TCustomDAConnection*>(&Conn), static_cast<TCustomDAConnection*>(&Source)}) {
        Pooled->SetPooling(true);
        try {
            Conn.AssignConnect(&Source);
            ADD_FAILURE() << "pooling allowed";
        } catch (const Exception& E) {
            EXPECT_EQ(E.GetMessage(), u"Operation is not allowed when Pooling is True");
        }
        Pooled->SetPooling(false);
    }
}

TEST_F(DBAccessConnectionOpen, ConnectionStringParamsReachTheSettings)
{
    struct {
        Integer Code;
        Variant Value;
    } Rows[] = {{-1, Variant(false)}, {-2, Variant(true)}, {-3, Variant(500)},
                {-4, Variant(7)},     {-5, Variant(2)},    {-6, Variant(true)}};
    for (auto& R : Rows) {
        Conn.SetConnectionStringParam(R.Code, R.Value);
        Variant Got;
        Conn.GetConnectionStringParam(R.Code, Got);
        EXPECT_EQ(Got.AsString(), R.Value.AsString()) << R.Code;
    }
    EXPECT_EQ(Conn.GetPoolingOptions()->MaxPoolSize, 7);
    EXPECT_TRUE(Conn.GetPooling());
    Variant Got(1);
    try {
        Conn.GetConnectionStringParam(-7, Got);
        ADD_FAILURE();
    } catch (const Exception& E) {
        EXPECT_EQ(E.GetMessage(), u"Connection parameter is unknown");
        EXPECT_EQ(Got.AsString(), u"");
    }
    EXPECT_THROW(Conn.SetConnectionStringParam(1, Variant(1)), Exception);
}

} // namespace

// ---------------------------------------------------------------------------
// Failover: the answers of the error handler for a lost connection.

namespace {

class ConnectionEConnectionLost : public EDAError {
public:
    ConnectionEConnectionLost(TObject* Component) : EDAError(10054, u"connection lost") { SetComponent(Component); }
    bool IsFatalError() const override { return true; }
};

struct TAnswer {
    bool Fail, Reconnect, Reexecute;
    int OnErrorCalls;
};

class DBAccessFailover : public DBAccessConnectionOpen {
protected:
    // Opens, records Cause as the operation in progress and reports a lost
    // connection; RetryMode < 0 keeps the default choice.
    TAnswer Lose(TConnLostCause Cause, int RetryMode = -1)
    {
        Conn.InternalConnect();
        Conn.PushOperation(Cause);
        Conn.OnConnectionLost = [&](TObject*, TObject*, TConnLostCause Got, TRetryMode& Mode) {
            SeenCause = Got;
            if (RetryMode >= 0)
                Mode = static_cast<TRetryMode>(RetryMode);
        };
        TAnswer A{true, false, false, 0};
        Conn.OnError = [&](TObject*, EDAError&, bool&) { ++A.OnErrorCalls; };
        ConnectionEConnectionLost E(&Conn);
        TConnLostCause Out;
        Conn.ProcessError(E, A.Fail, A.Reconnect, A.Reexecute, 0, Out);
        Conn.PopOperation();
        return A;
    }
    TConnLostCause SeenCause = clUnknown;
};

TEST_F(DBAccessFailover, DecisionTableWithLocalFailover)
{
    Conn.GetOptions()->SetLocalFailover(true);
    struct {
        TConnLostCause Cause;
        int Mode;
        TAnswer Want;
        bool StaysOpen;
    } Rows[] = {
        {clOpen, rmRaise, {true, false, false, 1}, false},
        {clExecute, -1, {true, false, false, 1}, false},  // a statement is not re-run by default
        {clConnect, rmReconnect, {false, true, true, 0}, true},
        {clOpen, rmReconnect, {true, true, false, 1}, true},
        {clUnknown, rmReconnectExecute, {true, true, false, 1}, true},
        {clOpen, -1, {false, true, true, 0}, true},
        {clExecute, rmReconnectExecute, {false, true, true, 0}, true},
        {clConnectionApply, -1, {false, true, true, 0}, true},
    };
    for (auto& R : Rows) {
        Conn.Connect();
        TAnswer A = Lose(R.Cause, R.Mode);
        SCOPED_TRACE(testing::Message() << "cause " << R.Cause << " mode " << R.Mode);
        EXPECT_EQ(SeenCause, R.Cause);
        EXPECT_EQ(A.Fail, R.Want.Fail);
        EXPECT_EQ(A.Reconnect, R.Want.Reconnect);
        EXPECT_EQ(A.Reexecute, R.Want.Reexecute);
        EXPECT_EQ(A.OnErrorCalls, R.Want.OnErrorCalls);
        EXPECT_EQ(Conn.GetConnected(), R.StaysOpen);  // no reconnect: closed
        EXPECT_FALSE(Conn.GetIConnection()->GetIsValid());
        EXPECT_EQ(Conn.GetOperationsStackLen(), 0);
    }
}

TEST_F(DBAccessFailover, WithoutLocalFailoverNothingIsRunAgain)
{
    EXPECT_EQ(Conn.PushOperation(clOpen), 0);
    EXPECT_EQ(Conn.GetOperationsStackLen(), 0);
    TAnswer A = Lose(clOpen);
    EXPECT_TRUE(A.Reconnect);  // the server connection reopens...
    EXPECT_FALSE(A.Reexecute); // ...but nothing runs again
    EXPECT_EQ(A.OnErrorCalls, 1);
}

TEST_F(DBAccessFailover, FirstConnectIsNotRetried)
{
    Conn.GetOptions()->SetLocalFailover(true);
    Conn.PushOperation(clConnect);
    EXPECT_EQ(Conn.DetectConnLostCause(&Conn), clUnknown);  // never opened
    Conn.InternalConnect();
    EXPECT_EQ(Conn.DetectConnLostCause(&Conn), clConnect);
    Conn.PushOperation(clOpen, false);  // an inner operation that forbids it
    EXPECT_EQ(Conn.DetectConnLostCause(&Conn), clConnect);  // the largest cause wins
    Conn.PopOperation();
    Conn.PopOperation();
    Conn.PushOperation(clRefresh, false);
    EXPECT_EQ(Conn.DetectConnLostCause(&Conn), clUnknown);
    Conn.PopOperation();
}

TEST_F(DBAccessFailover, CloseBroadcastToAFailingClientIsBounded)
{
    Conn.Connect();
    int Told = 0;
    TObject Client;
    Conn.RegisterClient(&Client, [&](TObject*, bool Connecting) {
        if (!Connecting && ++Told < 100)
            throw ConnectionEConnectionLost(&Conn);
    });
    EXPECT_THROW(Conn.Disconnect(), EDAError);  // the base close reports it
    EXPECT_FALSE(Conn.GetConnected());
    EXPECT_LT(Told, 10);
    Conn.UnRegisterClient(&Client);
}

} // namespace
