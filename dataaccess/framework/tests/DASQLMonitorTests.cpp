// The SQL monitor component: its defaults, the texts each event produces
// for OnSQL, the parameter texts, the handled-object suffix, the gates of
// the debug-dialog hook, the external SQL monitor through a COM stand-in,
// and the DB monitor's messages on a real listener.
#include "framework/DASQLMonitor.h"
#include "framework/DBAccessDataSet.h"

#include "rtl/Utf.h"

#include "DBAccessDataSetTestSupport.h"
#include "DBMonitorTestSupport.h"

#include <gtest/gtest.h>

namespace {

// A monitor class with a current instance, as a provider's has.
class TTestMonitorClass : public TCustomDASQLMonitorClass {
public:
    TCustomDASQLMonitor* Instance = nullptr;
    TCustomDASQLMonitor* GetMonitorInstance() const override { return Instance; }
    void RegisterMonitorInstance(TCustomDASQLMonitor* M) override { Instance = M; }
    void UnRegisterMonitorInstance(TCustomDASQLMonitor* M) override
    {
        if (Instance == M)
            Instance = nullptr;
    }
};

// An owner in the middle of being read: a monitor made under it waits for
// Loaded, so each test chooses its options before anything starts.
class TReadingOwner : public TComponent {
public:
    TReadingOwner() : TComponent(nullptr) { SetReading(true); }
    void Done() { SetReading(false); }
};

struct TEvent {
    TObject* Sender;
    std::string Text;
    TDATraceFlag Flag;
};

class DASQLMonitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        Monitor = new TCustomDASQLMonitor(&Owner, &Class);
        Monitor->SetOptions(0);
        Owner.Done();
        Monitor->Loaded();
        Monitor->OnSQL = [this](TObject* Sender, const String& Text, TDATraceFlag Flag) {
            Events.push_back({Sender, StringToUTF8(Text), Flag});
        };
        Conn.SetName(u"Conn1");
        Conn.SetUsername(u"sa");
        Conn.SetServer(u"srv");
    }
    void TearDown() override { ShowDebugProc = nullptr; }

    std::vector<std::string> Texts() const
    {
        std::vector<std::string> R;
        for (const TEvent& E : Events)
            R.push_back(E.Text);
        return R;
    }

    TTestMonitorClass Class;
    TReadingOwner Owner;
    TCustomDASQLMonitor* Monitor = nullptr;  // owned by Owner
    std::vector<TEvent> Events;
    TSQLiteDAConnection Conn{nullptr};
};

TEST_F(DASQLMonitor, DefaultsAndActivation)
{
    TReadingOwner Reading;
    auto* M = new TCustomDASQLMonitor(&Reading, &Class);
    EXPECT_EQ(M->GetTraceFlags(), 1643);
    EXPECT_EQ(M->GetOptions(), 15);
    EXPECT_FALSE(M->GetActive());  // waits for its owner's Loaded
    EXPECT_EQ(Class.Instance, M);  // the newest component is the current one
    M->SetOptions(0);
    Reading.Done();
    M->Loaded();
    EXPECT_TRUE(M->GetActive());
    M->Free();
    EXPECT_EQ(Class.Instance, nullptr);
    EXPECT_FALSE(Class.HasMonitor());
    EXPECT_FALSE(CustomDASQLMonitorClass()->HasMonitor());
}

TEST_F(DASQLMonitor, WithoutInstanceOnlyTheDebugHookHearsStatements)
{
    std::vector<std::string> Shown;
    ShowDebugProc = [&](TCustomDASQLMonitorClass*, TObject*, const String& SQL, const String& Caption, TDAParams*) {
        Shown.push_back(StringToUTF8(Caption + u"|" + SQL));
    };
    TCustomDASQLMonitorClass* Base = CustomDASQLMonitorClass();
    Cardinal Id = 0;
    Base->SQLPrepare(&Conn, u"select 1  ", nullptr, Id, true);
    Base->SQLPrepare(&Conn, u"select 1", nullptr, Id, false);
    Base->SQLUnprepare(&Conn, u"select 2 ", nullptr, Id, true);
    Base->SQLExecute(&Conn, u"select 3 ", nullptr, String(), Id, true);
    Base->SQLExecute(&Conn, u"select 4", nullptr, u"Refresh", Id, true);
    Base->DBConnect(&Conn, Id, true);
    Base->CustomMessage(&Conn, u"hello");
    EXPECT_EQ(Shown, (std::vector<std::string>{"Prepare|select 1", "Unprepare|select 2", "Execute|select 3 ",
                                               "Refresh|select 4"}));
    ShowDebugProc = nullptr;
    Base->SQLPrepare(&Conn, u"select 1", nullptr, Id, true);  // no hook: nothing to do
}

TEST_F(DASQLMonitor, ParameterTexts)
{
    TDAParams Params(nullptr);
    Params.CreateParam(ftInteger, u"P1", ptInput)->SetAsInteger(5);
    Params.CreateParam(ftString, u"P2", ptInput)->SetAsAnsiString("ab");
    TMsgSQLParams Records;
    EXPECT_EQ(TrimRight(Class.GetParams(&Params, Records)), u":P1(Integer,IN)=5 \r\n:P2(String[2],IN)='ab'");
    ASSERT_EQ(Records.size(), 2u);
    EXPECT_EQ(Records[1].Name, u"P2");
    EXPECT_EQ(Records[1].DataType, u"String[2]");
    EXPECT_EQ(Records[1].ParamType, u"IN");
    EXPECT_EQ(Records[1].Value, u"'ab'");

    struct Case {
        TFieldType Type;
        TParamType Dir;
        std::function<void(TDAParam*)> Set;
        const char16_t* Text;
    };
    const Case Cases[] = {
        {ftInteger, ptOutput, [](TDAParam*) {}, u":X(Integer,OUT)=<NULL>"},
        {ftString, ptInputOutput, [](TDAParam* P) { P->SetAsString(u"it's"); }, u":X(WideString[4],IN/OUT)='it's'"},
        {ftInteger, ptResult, [](TDAParam* P) { P->SetAsInteger(-1); }, u":X(Integer,RESULT)=-1"},
        {ftInteger, ptUnknown, [](TDAParam* P) { P->SetAsInteger(7); }, u":X(Integer)=7"},
        {ftBlob, ptInput, [](TDAParam* P) { P->SetBlobData(TBytes(10, 1)); }, u":X(Blob,IN)=<BLOB:10>"},
        {ftVarBytes, ptInput, [](TDAParam* P) { P->SetAsBytes(TBytes(3, 1)); }, u":X(VarBytes,IN)=<BLOB:3>"},
    };
    for (const Case& C : Cases) {
        TDAParams One(nullptr);
        TDAParam* P = One.CreateParam(C.Type, u"X", C.Dir);
        C.Set(P);
        TMsgSQLParam Rec;
        EXPECT_EQ(Class.GetParam(P, Rec), C.Text);
    }
    TMsgSQLParams None{{u"stale", u"", u"", u""}};
    EXPECT_EQ(Class.GetParams(nullptr, None), u"");
    EXPECT_TRUE(None.empty());
}

TEST_F(DASQLMonitor, OnSQLTextsPerEvent)
{
    TDAParams Params(nullptr);
    Params.CreateParam(ftInteger, u"P1", ptInput)->SetAsInteger(5);
    TTestMonitorClass& M = Class;
    Cardinal Id = 0;
    M.DBConnect(&Conn, Id, true);
    M.DBConnect(&Conn, Id, false);  // after-events are not told
    M.SQLPrepare(&Conn, u"select :P1  ", &Params, Id, true);
    M.SQLExecute(&Conn, u"select 1", nullptr, String(), Id, true);
    M.TRStart(&Conn, Id, true);
    M.TRCommitRetaining(&Conn, Id, true);
    M.TRSavepoint(&Conn, u"sp1", Id, true);
    M.TRReleaseSavepoint(&Conn, u"sp1", Id, false);  // savepoints both ways
    EDAError E(1, u"boom");
    M.DBError(E);
    M.CustomMessage(&Conn, u"note");
    M.DBDisconnect(&Conn, Id, true);
    EXPECT_EQ(Texts(), (std::vector<std::string>{
                           "Connect: sa@srv", "Prepare: select :P1\r\n:P1(Integer,IN)=5", "select 1",
                           "Start: sa@srv", "CommitRetaining: ", "Savepoint sp1 ", "Release savepoint sp1 ",
                           "Error: boom", "note", "Disconnect: sa@srv"}));
    EXPECT_EQ(Events[0].Flag, tfConnect);
    EXPECT_EQ(Events[7].Sender, nullptr);
    EXPECT_EQ(Events[7].Flag, tfError);

    // Without tfParams the statement stands alone; without tfConnect and
    // tfMisc (neither in the defaults' complement) those go silent.
    Events.clear();
    Monitor->SetTraceFlags(DefaultTraceFlags & ~TraceFlagBit(tfParams) & ~TraceFlagBit(tfConnect));
    M.SQLPrepare(&Conn, u"select :P1", &Params, Id, true);
    M.DBConnect(&Conn, Id, true);
    M.ObjectDestroyed(&Conn);  // tfObjDestroy is off by default
    M.PoolMessage(&Conn, u"pool", false, false);  // so is tfPool
    EXPECT_EQ(Texts(), (std::vector<std::string>{"Prepare: select :P1"}));

    Events.clear();
    Monitor->SetTraceFlags(TraceFlagBit(tfObjDestroy) | TraceFlagBit(tfPool));
    M.ObjectDestroyed(&Conn);
    M.PoolMessage(&Conn, u"Pool created", true, true);
    TObject Plain;
    M.ObjectDestroyed(&Plain);
    ASSERT_EQ(Events.size(), 3u);
    EXPECT_EQ(Events[0].Text, "Object destroyed: Conn1");
    EXPECT_EQ(Events[1].Text, "Pool created");  // no pool: no count
    EXPECT_EQ(Events[2].Text.rfind("Object destroyed: TObject ($", 0), 0u);

    Events.clear();
    Monitor->SetActive(false);
    M.SQLExecute(&Conn, u"select 1", nullptr, String(), Id, true);
    EXPECT_TRUE(Events.empty());
}

TEST_F(DASQLMonitor, HandledObjectSuffix)
{
    TCustomDADataSet* Q = new TCustomDADataSet(nullptr);
    Q->SetName(u"Q1");
    Q->SetConnection(&Conn);
    const String Plain = Monitor->GetObjectDescription(Q);
    EXPECT_EQ(Plain, u"");
    Monitor->SetOptions(MonitorOptionBit(moHandled));
    const std::string D = StringToUTF8(Monitor->GetObjectDescription(Q));
    // " [Q1$XXXXXXXX; Conn1$XXXXXXXX] "
    ASSERT_EQ(D.size(), std::string(" [Q1$; Conn1$] ").size() + 16);
    EXPECT_EQ(D.substr(0, 5), " [Q1$");
    EXPECT_EQ(D.substr(13, 8), "; Conn1$");
    EXPECT_EQ(D.substr(29), "] ");
    for (std::size_t I : {5u, 21u})
        EXPECT_EQ(D.substr(I, 8).find_first_not_of("0123456789ABCDEF"), std::string::npos) << D;
    EXPECT_NE(D.substr(5, 8), D.substr(21, 8));
    EXPECT_EQ(Monitor->GetObjectDescription(Q), Monitor->GetObjectDescription(Q));  // stable

    Cardinal Id = 0;
    Class.SQLExecute(Q, u"select 1", nullptr, String(), Id, true);
    Class.TRSavepoint(&Conn, u"sp", Id, true);
    ASSERT_EQ(Events.size(), 2u);
    EXPECT_EQ(Events[1].Text.rfind("Savepoint sp  [Conn1$", 0), 0u);
    Q->Free();
}

TEST_F(DASQLMonitor, DebugDialogGates)
{
    int Shown = 0;
    ShowDebugProc = [&](TCustomDASQLMonitorClass* C, TObject*, const String&, const String&, TDAParams*) {
        EXPECT_EQ(C, &Class);
        ++Shown;
    };
    TCustomDADataSet* Q = new TCustomDADataSet(nullptr);
    Q->SetConnection(&Conn);
    Cardinal Id = 0;
    Monitor->SetOptions(MonitorOptionBit(moDialog));
    Class.SQLPrepare(Q, u"select 1", nullptr, Id, true);
    Class.SQLPrepare(Q, u"select 1", nullptr, Id, false);  // before-events only
    Class.DBConnect(&Conn, Id, true);  // statements only
    EXPECT_EQ(Shown, 1);
    Monitor->SetOptions(MonitorOptionBit(moDialog) | MonitorOptionBit(moCustom));
    Class.SQLExecute(Q, u"select 1", nullptr, String(), Id, true);
    EXPECT_EQ(Shown, 1);  // Debug is off
    Q->SetDebug(true);
    Class.SQLExecute(Q, u"select 1", nullptr, String(), Id, true);
    EXPECT_EQ(Shown, 2);
    Q->Free();
}

TEST_F(DASQLMonitor, TracesARealConnectionAndQuery)
{
    Conn.SetServer(u":memory:");
    Conn.SetLoginPrompt(false);
    Conn.SetMonitor(&Class);
    Conn.Connect();
    Conn.ExecSQL(u"create table t (a int)");
    Conn.SetMonitor(nullptr);
    const std::vector<std::string> T = Texts();
    ASSERT_GE(T.size(), 2u);
    EXPECT_EQ(T[0], "Connect: sa@:memory:");
    EXPECT_NE(std::find(T.begin(), T.end(), "create table t (a int)"), T.end());
}

// ---------------------------------------------------------------------------
// External SQL monitor through the COM stand-in

class TFakeSQLMonitor : public TComObject<ISQLMonitorClient> {
public:
    static inline std::vector<std::string> Statements;
    static inline std::vector<Integer> Lengths;
    static inline TCustomDASQLMonitor* Registered = nullptr;
    static inline TSQLMonitorSignalProc Signal = nullptr;
    HRESULT RegisterClient(Integer, const Char* Name, TCustomDASQLMonitor* Instance,
                           TSQLMonitorSignalProc SignalProc) override
    {
        EXPECT_EQ(String(Name), u"");  // the application has no name here
        Registered = Instance;
        Signal = SignalProc;
        return S_OK;
    }
    HRESULT AddStatement(const Char* Statement, Integer Len) override
    {
        Statements.push_back(StringToUTF8(Statement));
        Lengths.push_back(Len);
        return S_OK;
    }
};

TEST_F(DASQLMonitor, ExternalMonitorStaysOffWhenItsServerIsMissing)
{
    Monitor->SetOptions(MonitorOptionBit(moSQLMonitor));
    EXPECT_TRUE(Monitor->GetActive());
    EXPECT_FALSE(Monitor->GetRegistered());
    Cardinal Id = 0;
    Class.SQLExecute(&Conn, u"select 1", nullptr, String(), Id, true);  // nothing to send to
    EXPECT_EQ(Events.size(), 1u);
}

TEST_F(DASQLMonitor, ExternalMonitorReceivesStatements)
{
    TFakeSQLMonitor::Statements.clear();
    TFakeSQLMonitor::Lengths.clear();
    CoRegisterClass(CLSID_SQLMonitorClient, [](REFIID riid, void** ppv) {
        auto* Obj = new TFakeSQLMonitor();
        Obj->AddRef();
        HRESULT Hr = Obj->QueryInterface(riid, ppv);
        Obj->Release();
        return Hr;
    });
    struct TUnregister {
        ~TUnregister() { CoUnregisterClass(CLSID_SQLMonitorClient); }
    } Unregister;

    Monitor->SetOptions(MonitorOptionBit(moSQLMonitor));
    ASSERT_TRUE(Monitor->GetRegistered());
    EXPECT_EQ(TFakeSQLMonitor::Registered, Monitor);

    TDAParams Params(nullptr);
    Params.CreateParam(ftInteger, u"P1", ptInput)->SetAsInteger(5);
    Cardinal Id = 0;
    Class.SQLPrepare(&Conn, u"select :P1", &Params, Id, true);
    Class.SQLPrepare(&Conn, u"select :P1", &Params, Id, false);
    Class.SQLUnprepare(&Conn, u"select :P1", nullptr, Id, true);
    Class.SQLUnprepare(&Conn, u"select :P1", nullptr, Id, false);
    Class.SQLExecute(&Conn, u"select 2", nullptr, u"Refresh", Id, true);
    EXPECT_EQ(TFakeSQLMonitor::Statements,
              (std::vector<std::string>{"SQL Prepare: select :P1", ":P1(Integer,IN)=5", "SQL Unprepare: select :P1",
                                        "SQL Unprepare: select :P1", "SQL Execute [Refresh]: select 2"}));
    EXPECT_EQ(TFakeSQLMonitor::Lengths[0], static_cast<Integer>((23 + 1) * 2 - 1));

    // The monitor program turns tracing down through the signal routine.
    TFakeSQLMonitor::Signal(Monitor, 0, TraceFlagBit(tfError));
    EXPECT_EQ(Monitor->GetTraceFlags(), TraceFlagBit(tfError));

    Monitor->SetOptions(0);
    EXPECT_FALSE(Monitor->GetRegistered());
}

// ---------------------------------------------------------------------------
// DB monitor on a real listener

TEST_F(DASQLMonitor, DBMonitorOptionSwitchesTheStream)
{
    dbmtest::Listener L;
    ASSERT_TRUE(L.Ok());
    Monitor->GetDBMonitorOptions()->SetHost(u"127.0.0.1");
    Monitor->GetDBMonitorOptions()->SetPort(L.Port());
    Monitor->SetActive(true);
    Monitor->SetTraceFlags(DefaultTraceFlags | TraceFlagBit(tfObjDestroy));
    Monitor->SetOptions(MonitorOptionBit(moDBMonitor));  // start-up message

    TDAParams Params(nullptr);
    Params.CreateParam(ftInteger, u"P1", ptInput)->SetAsInteger(5);
    Cardinal Id = 0;
    Class.SQLExecute(&Conn, u"select :P1", &Params, String(), Id, true);
    const Cardinal Started = Id;
    EXPECT_NE(Started, 0u);
    Class.SQLExecute(&Conn, u"select :P1", &Params, String(), Id, false);
    Class.CustomMessage(&Conn, u"note");
    EDAError E(1, u"boom");
    Class.DBError(E);
    Monitor->SetOptions(0);  // finished message; the client closes

    int Fd = L.Accept();
    ASSERT_GE(Fd, 0);
    std::string Bytes;
    ASSERT_TRUE(dbmtest::ReadUntilClosed(Fd, Bytes));
    std::vector<dbmtest::WireMessage> All = dbmtest::WireDecoder(Bytes).Decode();
    std::vector<dbmtest::WireMessage> Msgs;
    for (auto& M : All)
        if (M.Type != 6)
            Msgs.push_back(M);
    ASSERT_EQ(dbmtest::TypeSequence(Msgs), "2 4 5 4 5 5 1");
    EXPECT_EQ(Msgs[1].EventType, 10);
    EXPECT_EQ(Msgs[1].EventID, static_cast<int32_t>(Started));
    EXPECT_EQ(Msgs[1].Description, "SQL Execute: select :P1\r\n:P1(Integer,IN)=5");
    EXPECT_EQ(Msgs[1].SQL, "select :P1");
    EXPECT_EQ(Msgs[1].ObjectName, "Conn1");
    EXPECT_EQ(Msgs[1].ObjectType, 1);
    ASSERT_EQ(Msgs[1].Params.size(), 1u);
    EXPECT_EQ(Msgs[1].Params[0][3], "5");
    EXPECT_EQ(Msgs[2].EventID, static_cast<int32_t>(Started));
    EXPECT_EQ(Msgs[3].EventType, 16);
    EXPECT_EQ(Msgs[3].Description, "note");
    // The error closes the event started last, as failed.
    EXPECT_EQ(Msgs[5].EventType, 16);
    EXPECT_EQ(Msgs[5].EventID, Msgs[3].EventID);
    EXPECT_EQ(Msgs[5].Failed, 1);
    EXPECT_EQ(Msgs[5].ErrorText, "boom");
    EXPECT_EQ(Msgs[6].Description, "DataAccess monitoring is finished");
}

TEST_F(DASQLMonitor, NegativeDBMonitorTimeoutIsARangeError)
{
    Monitor->SetActive(true);
    Monitor->GetDBMonitorOptions()->SetSendTimeout(-1);
    EXPECT_THROW(Monitor->SetOptions(MonitorOptionBit(moDBMonitor)), ERangeError);
}

} // namespace
