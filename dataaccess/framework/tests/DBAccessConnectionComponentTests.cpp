// The connection component around its server object: the login prompt
// roads, the stored form and Loaded, copying settings, Ping and the monitor,
// the client components it reaches through their view, and the failover
// answers those clients and the bound transactions change.
#include "framework/DBAccess.h"

#include "framework/CRVio.h"
#include "framework/DBAccessConnectDialog.h"

#include "rtl/Utf.h"

#include "SQLiteProvider.h"

#include <gtest/gtest.h>

namespace {

class TRecordingMonitor : public TDASQLMonitorClass {
public:
    std::vector<std::string> Seen;
    void DBConnect(TCustomDAConnection*, Cardinal&, bool Before) override
    {
        Seen.push_back(Before ? "connect<" : "connect>");
    }
    void DBDisconnect(TCustomDAConnection*, Cardinal&, bool Before) override
    {
        Seen.push_back(Before ? "disconnect<" : "disconnect>");
    }
    void DBError(Exception&) override { Seen.push_back("error"); }
    void CustomMessage(TObject*, const String& Msg) override { Seen.push_back("msg:" + StringToUTF8(Msg)); }
    void ObjectDestroyed(TObject*) override { Seen.push_back("destroyed"); }
};

class TPingCounting : public TSQLiteConnection {
public:
    void Ping() override
    {
        ++Pings;
        TSQLiteConnection::Ping();
    }
    int Pings = 0;
};

class TTestConnection : public TCustomDAConnection {
public:
    using TCustomDAConnection::TCustomDAConnection;
    using TCustomDAConnection::SetSQLMonitorClass;
    void SetDesign(bool Value) { SetDesigning(Value); }

protected:
    void CreateIConnection() override
    {
        if (GetIConnection() == nullptr)
            SetIConnection(new TPingCounting());
    }
};

// A dataset or SQL component as the connection sees it.
class TFakeClient : public TComponent, public TDAConnectionClient {
public:
    explicit TFakeClient(TDAClientKind Kind) : TComponent(nullptr), Kind(Kind) {}
    ~TFakeClient() override { Destroying(); }
    String ClassName() const override { return u"TFakeClient"; }

    void Attach(TCustomDAConnection* C)
    {
        Connection = C;
        C->RegisterClient(this);
    }
    TDAClientKind GetClientKind() const override { return Kind; }
    void DetachConnection() override
    {
        if (Connection != nullptr)
            Connection->UnRegisterClient(this);
        Connection = nullptr;
    }
    TDATransaction* GetClientTransaction() const override { return Transaction; }
    void SetClientTransaction(TDATransaction* Value) override { Transaction = Value; }
    TDATransaction* GetClientUsedTransaction() override
    {
        return Transaction != nullptr ? Transaction : Connection->UsedTransaction();
    }
    void ServerConnectionChanged(TCRConnection* Value) override
    {
        Server = Value;
        ++ServerChanges;
    }
    bool GetClientPrepared() override { return Prepared; }
    bool GetClientHasRowsToFetch() override { return RowsToFetch; }
    bool GetClientIsQuery() override { return IsQuery; }
    bool GetClientExecuting() override { return Executing; }
    void DisconnectForFailOver() override { ++FailOverDisconnects; }

    TDAClientKind Kind;
    TCustomDAConnection* Connection = nullptr;
    TDATransaction* Transaction = nullptr;
    TCRConnection* Server = nullptr;
    int ServerChanges = 0;
    int FailOverDisconnects = 0;
    bool Prepared = false, RowsToFetch = false, IsQuery = true, Executing = false;
};

class EConnectionLost : public EDAError {
public:
    explicit EConnectionLost(TObject* Component) : EDAError(10054, u"connection lost") { SetComponent(Component); }
    bool IsFatalError() const override { return true; }
};

class DBAccessConnectionComponent : public ::testing::Test {
protected:
    void SetUp() override { Conn.SetServer(u":memory:"); }
    TTestConnection Conn{nullptr};
};

TEST_F(DBAccessConnectionComponent, LoginHandlerSeesAndChangesTheSettings)
{
    Conn.SetUsername(u"sa");
    Conn.SetPassword(u"pw");
    std::vector<String> Lines;
    Conn.OnLogin = [&](TCustomDAConnection* C, TStrings* Params) {
        EXPECT_EQ(C, &Conn);
        for (Integer I = 0; I < Params->GetCount(); ++I)
            Lines.push_back(Params->Get(I));
        Params->SetValue(u"USERNAME", u"other");
    };
    Conn.Connect();
    EXPECT_EQ(Lines, (std::vector<String>{u"SERVER=:memory:", u"USERNAME=sa", u"PASSWORD=pw"}));
    EXPECT_TRUE(Conn.GetConnected());
    EXPECT_EQ(Conn.GetUsername(), u"other");
    EXPECT_EQ(Conn.GetIConnection()->GetUsername(), u"other");
    EXPECT_EQ(Conn.GetConnectCount(), 1);

    // A handler that refuses leaves nothing counted.
    Conn.Disconnect();
    Conn.OnLogin = [](TCustomDAConnection*, TStrings*) { throw EAbort(u"Operation aborted"); };
    EXPECT_THROW(Conn.Connect(), EAbort);
    EXPECT_EQ(Conn.GetConnectCount(), 0);

    // Without the prompt the handler is not asked.
    Lines.clear();
    Conn.SetLoginPrompt(false);
    Conn.Connect();
    EXPECT_TRUE(Lines.empty());
}

TEST_F(DBAccessConnectionComponent, ConnectDialogOpensByItselfOrAborts)
{
    bool Answer = true;
    int Shown = 0;
    TCustomConnectDialog Dialog(nullptr);
    Dialog.SetStoreLogInfo(false);
    Conn.SetConnectDialog(&Dialog);
    ShowConnectFormProc = [&](TCustomConnectDialog* D) {
        ++Shown;
        if (Answer)
            D->GetConnection()->PerformConnect(false);
        return Answer;
    };
    struct TUnhook {
        ~TUnhook() { ShowConnectFormProc = nullptr; }
    } Unhook;
    Conn.Connect();
    EXPECT_EQ(Shown, 1);
    EXPECT_TRUE(Conn.GetConnected());
    EXPECT_EQ(Conn.GetConnectCount(), 1);
    Conn.Disconnect();

    Answer = false;  // cancelled at run time: a silent abort
    EXPECT_THROW(Conn.Connect(), EAbort);
    EXPECT_EQ(Conn.GetConnectCount(), 0);
    Conn.SetDesign(true);  // cancelled while designing: an error the designer shows
    try {
        Conn.Connect();
        ADD_FAILURE();
    } catch (const EAbort&) {
        ADD_FAILURE() << "silent abort at design time";
    } catch (const EDatabaseError& E) {
        EXPECT_EQ(E.GetMessage(), u"Cannot connect to database");
    }
    Conn.SetDesign(false);

    // Locked prompts and a switched-off prompt open without the dialog.
    Conn.SetLockLoginPrompt(true);
    Conn.Connect();
    Conn.Disconnect();
    Conn.SetLockLoginPrompt(false);
    Conn.SetLoginPrompt(false);
    Conn.Connect();
    EXPECT_EQ(Shown, 3);
}

TEST_F(DBAccessConnectionComponent, StoredFormKeepsThePasswordScrambled)
{
    TPropertyStore Store;
    {
        TWriter Writer(Store);
        Writer.WriteComponent(&Conn);  // empty password: nothing for it
    }
    EXPECT_EQ(Store.Find(u"EncryptedPassword"), nullptr);
    EXPECT_EQ(Store.Find(u"Connected"), nullptr);

    Conn.SetPassword(u"abc");
    Conn.Connect();
    Store.Clear();
    {
        TWriter Writer(Store);
        Writer.WriteComponent(&Conn);
    }
    ASSERT_NE(Store.Find(u"EncryptedPassword"), nullptr);
    EXPECT_EQ(Store.Find(u"EncryptedPassword")->GetString(), u"9EFF9DFF9CFF");
    EXPECT_EQ(Store.Find(u"Password"), nullptr);
    ASSERT_NE(Store.Find(u"Connected"), nullptr);

    TTestConnection Copy(nullptr);
    TReader(Store).ReadComponent(&Copy);
    EXPECT_EQ(Copy.GetPassword(), u"abc");
    EXPECT_EQ(Copy.GetServer(), u":memory:");
    EXPECT_TRUE(Copy.GetConnected());  // KeepDesignConnected is on by default

    // The plain name of older forms is read, never written.
    TPropertyStore Old;
    Old.Set(u"Password", TPropertyValue::Str(u"old"));
    TTestConnection FromOld(nullptr);
    TReader(Old).ReadComponent(&FromOld);
    EXPECT_EQ(FromOld.GetPassword(), u"old");
}

TEST_F(DBAccessConnectionComponent, LoadedOpensOnlyWhereItMayStayConnected)
{
    TPropertyStore Store;
    Store.Set(u"Server", TPropertyValue::Str(u":memory:"));
    Store.Set(u"Connected", TPropertyValue::Bool(true));
    struct {
        bool Keep, Designing, Opens;
    } Rows[] = {{true, false, true}, {false, false, false}, {false, true, true}, {true, true, true}};
    for (auto& R : Rows) {
        TTestConnection C(nullptr);
        C.SetLoginPrompt(false);
        C.GetOptions()->SetKeepDesignConnected(R.Keep);
        C.SetDesign(R.Designing);
        TReader(Store).ReadComponent(&C);
        EXPECT_EQ(C.GetConnected(), R.Opens) << R.Keep << R.Designing;
        EXPECT_FALSE(C.GetStreamedConnected());
    }
    // A failing open is the designer's to show; at run time it propagates.
    Store.Set(u"Server", TPropertyValue::Str(u"/nonexistent-dir/x.db"));
    TTestConnection Design(nullptr);
    Design.SetDesign(true);
    EXPECT_NO_THROW(TReader(Store).ReadComponent(&Design));
    TTestConnection Run(nullptr);
    EXPECT_THROW(TReader(Store).ReadComponent(&Run), Exception);
}

TEST_F(DBAccessConnectionComponent, AssignToCopiesSettingsAndEvents)
{
    Conn.SetUsername(u"u");
    Conn.SetPassword(u"p");
    Conn.SetAutoCommit(false);
    Conn.SetLoginPrompt(false);
    Conn.GetPoolingOptions()->MaxPoolSize = 7;
    Conn.GetOptions()->SetLocalFailover(true);
    Conn.GetOptions()->SetDisconnectedMode(true);
    int Logins = 0;
    Conn.OnLogin = [&](TCustomDAConnection*, TStrings*) { ++Logins; };
    TTestConnection Dest(nullptr);
    Dest.Assign(&Conn);
    EXPECT_EQ(Dest.GetUsername(), u"u");
    EXPECT_EQ(Dest.GetPassword(), u"p");
    EXPECT_EQ(Dest.GetServer(), u":memory:");
    EXPECT_FALSE(Dest.GetAutoCommit());
    EXPECT_FALSE(Dest.GetLoginPrompt());
    EXPECT_EQ(Dest.GetPoolingOptions()->MaxPoolSize, 7);
    EXPECT_TRUE(Dest.GetOptions()->GetLocalFailover());
    EXPECT_TRUE(Dest.GetOptions()->GetDisconnectedMode());
    ASSERT_TRUE(static_cast<bool>(Dest.OnLogin));

    TDAConnectionOptions Options(nullptr);
    EXPECT_THROW(Options.Assign(&Conn), EConvertError);
}

TEST_F(DBAccessConnectionComponent, PingAndMonitorEvents)
{
    TRecordingMonitor Monitor;
    {
        TTestConnection C(nullptr);
        C.SetSQLMonitorClass(&Monitor);
        C.SetServer(u":memory:");
        C.GetOptions()->SetDisconnectedMode(true);
        C.Ping();  // opens for the ping only
        EXPECT_FALSE(C.GetConnected());
        EXPECT_EQ(C.GetConnectCount(), 0);
        C.MonitorMessage(u"hello");
    }
    EXPECT_EQ(Monitor.Seen, (std::vector<std::string>{"connect<", "connect>", "disconnect<", "disconnect>", "msg:hello",
                                                      "destroyed"}));
    // The server saw the ping.
    Conn.Connect();
    Conn.Ping();
    EXPECT_EQ(static_cast<TPingCounting*>(Conn.GetIConnection())->Pings, 1);
    EXPECT_EQ(Conn.GetConnectCount(), 1);
}

class TCountingHandler : public TCRIOHandler {
public:
    using TCRIOHandler::TCRIOHandler;
    TObject* Connect(const String&, Integer, const String&, const String&, const String&) override { return nullptr; }
    int Clients = 0;

protected:
    void RegisterClient(TObject*) override { ++Clients; }
    void UnRegisterClient(TObject*) override { --Clients; }
};

TEST_F(DBAccessConnectionComponent, IOHandlerReachesTheServerObject)
{
    auto* Handler = new TCountingHandler(nullptr);
    Conn.SetIOHandler(Handler);
    EXPECT_EQ(Handler->Clients, 1);
    Conn.Connect();
    EXPECT_EQ(Conn.GetIConnection()->GetIOHandler(), Handler);
    Conn.SetIOHandler(Handler);  // the same: stays open
    EXPECT_TRUE(Conn.GetConnected());
    Handler->Free();  // freed: forgotten everywhere
    EXPECT_EQ(Conn.GetIOHandler(), nullptr);
    EXPECT_EQ(Conn.GetIConnection()->GetIOHandler(), nullptr);
}

TEST_F(DBAccessConnectionComponent, ClientsFollowTheServerObjectAndTheConnection)
{
    TFakeClient SQL(ckSQL), DataSet(ckDataSet), Meta(ckMetaData);
    auto* Gone = new TFakeClient(ckSQL);
    {
        TTestConnection C(nullptr);
        C.SetServer(u":memory:");
        for (TFakeClient* F : {&SQL, &DataSet, &Meta, Gone})
            F->Attach(&C);
        EXPECT_EQ(C.GetSQLCount(), 2);
        Gone->Free();  // freed without unregistering
        EXPECT_EQ(C.GetSQLCount(), 1);
        EXPECT_EQ(C.GetSQL(0), static_cast<TDAConnectionClient*>(&SQL));

        C.Connect();
        EXPECT_EQ(SQL.Server, C.GetIConnection());
        EXPECT_EQ(DataSet.Server, C.GetIConnection());
        EXPECT_EQ(Meta.ServerChanges, 0);  // metadata components hold no server object here
        C.UnRegisterClient(&SQL);
        EXPECT_EQ(C.GetSQLCount(), 0);
        SQL.Attach(&C);
    }  // destroying the connection detaches every client
    for (TFakeClient* F : {&SQL, &DataSet, &Meta})
        EXPECT_EQ(F->Connection, nullptr);
}

TEST_F(DBAccessConnectionComponent, ClientsThatHoldServerStateBlockTheReconnect)
{
    Conn.GetOptions()->SetLocalFailover(true);
    TFakeClient DataSet(ckDataSet), SQL(ckSQL);
    DataSet.Attach(&Conn);
    SQL.Attach(&Conn);
    struct {
        const char* Name;
        bool Prepared, RowsToFetch, SQLPrepared, SQLExecuting;
        TConnLostCause Cause;
        bool ErrorFromDataSet;
        bool Reconnect;
    } Rows[] = {
        {"nothing held", false, false, false, false, clOpen, false, true},
        {"rows to fetch", false, true, false, false, clOpen, false, false},
        {"rows of the refreshed dataset", false, true, false, false, clRefresh, true, true},
        {"rows of another dataset during a refresh", false, true, false, false, clRefresh, false, false},
        {"prepared dataset", true, false, false, false, clRefresh, true, false},
        {"prepared statement", false, false, true, false, clOpen, false, false},
        {"statement being executed", false, false, true, true, clOpen, false, true},
    };
    for (auto& R : Rows) {
        SCOPED_TRACE(R.Name);
        Conn.Connect();
        DataSet.Prepared = R.Prepared;
        DataSet.RowsToFetch = R.RowsToFetch;
        SQL.Prepared = R.SQLPrepared;
        SQL.Executing = R.SQLExecuting;
        Conn.PushOperation(R.Cause);
        EConnectionLost E(R.ErrorFromDataSet ? static_cast<TObject*>(&DataSet) : &Conn);
        bool Fail = true, Reconnect = false, Reexecute = false;
        TConnLostCause Cause;
        Conn.ProcessError(E, Fail, Reconnect, Reexecute, 0, Cause);
        Conn.PopOperation();
        EXPECT_EQ(Reconnect, R.Reconnect);
        EXPECT_EQ(Conn.GetConnected(), R.Reconnect);  // no reconnect: closed
    }
}

TEST_F(DBAccessConnectionComponent, LostStatementKeepsItsImplicitOpen)
{
    Conn.GetOptions()->SetLocalFailover(true);
    TFakeClient SQL(ckSQL), Query(ckDataSet), Command(ckDataSet);
    Command.IsQuery = false;
    Conn.Connect();
    Conn.PushOperation(clExecute);
    std::vector<std::pair<TObject*, bool>> Rows{{&SQL, true}, {&Command, true}, {&Query, false}};
    for (auto& [Client, Grows] : Rows) {
        Integer Before = Conn.GetConnectCount();
        EXPECT_EQ(Conn.DetectConnLostCause(Client), clExecute);
        EXPECT_EQ(Conn.GetConnectCount(), Before + (Grows ? 1 : 0));
    }
    Conn.PopOperation();
}

TEST_F(DBAccessConnectionComponent, FatalErrorInATransactionClosesItAndTheClientsLetGo)
{
    Conn.GetOptions()->SetLocalFailover(true);
    TFakeClient DataSet(ckDataSet), Other(ckDataSet);
    TDATransaction Separate(nullptr);
    DataSet.Attach(&Conn);
    Other.Attach(&Conn);
    Other.Transaction = &Separate;  // works in another transaction
    Conn.Connect();
    Conn.StartTransaction();
    EXPECT_FALSE(Conn.IsFailOverAllowed());  // SQLite's transaction cannot be carried over
    Conn.PushOperation(clOpen);
    EConnectionLost E(&DataSet);
    bool Fail = true, Reconnect = false, Reexecute = false;
    TConnLostCause Cause;
    Conn.ProcessError(E, Fail, Reconnect, Reexecute, 0, Cause);
    Conn.PopOperation();
    EXPECT_EQ(Cause, clUnknown);
    EXPECT_FALSE(Reconnect);
    EXPECT_FALSE(Conn.GetInTransaction());
    EXPECT_EQ(DataSet.FailOverDisconnects, 1);
    EXPECT_EQ(Other.FailOverDisconnects, 0);
    EXPECT_FALSE(Conn.GetConnected());
}

} // namespace
