// The SQL statement component and the connection's statement services over
// the SQLite test provider: final SQL, parameter descriptions and the size
// rule, executing with connection use and events, rescans, failover.
#include "DBAccessDataSetTestSupport.h"

#include "rtl/CodePages.h"

namespace {

class DBAccessSQL : public SQLiteComponentTest {
protected:
    TCustomDASQL* MakeSQL(const String& Text)
    {
        auto* SQL = new TCustomDASQL(nullptr);
        Owned.emplace_back(SQL);
        SQL->SetConnection(&Conn);
        SQL->SetSQLText(Text);
        return SQL;
    }
    void TearDown() override { Owned.clear(); }

    std::vector<std::unique_ptr<TCustomDASQL>> Owned;
};

TEST_F(DBAccessSQL, FinalSQLDropsTrailingBlanksAndLineBreaks)
{
    TCustomDASQL* SQL = MakeSQL(u"DELETE FROM T WHERE ID = 1  \r\n \t\r\n\r\n");
    EXPECT_EQ(SQL->GetFinalSQL(), u"DELETE FROM T WHERE ID = 1");
    SQL->Execute();
    EXPECT_EQ(SQL->GetICommand()->GetSQL(), u"DELETE FROM T WHERE ID = 1");
    EXPECT_EQ(SQL->GetRowsAffected(), 1);
    // Macros are expanded in the final text.
    TCustomDASQL* M = MakeSQL(u"SELECT * FROM &Tab  \n");
    M->MacroByName(u"Tab")->SetValue(u"T");
    EXPECT_EQ(M->GetFinalSQL(), u"SELECT * FROM T");
}

TEST_F(DBAccessSQL, ExecuteBindsParametersCountsRowsAndReleasesTheConnectionUse)
{
    TCustomDASQL* SQL = MakeSQL(u"UPDATE T SET NAME = :NAME WHERE ID <= :TOP");
    ASSERT_EQ(SQL->GetParamCount(), 2);
    int After = 0;
    bool AfterResult = false;
    int Before = 0;
    SQL->BeforeExecute = [&](TObject*) { ++Before; };
    SQL->AfterExecute = [&](TObject*, bool Result) {
        ++After;
        AfterResult = Result;
    };
    SQL->ParamByName(u"NAME")->SetAsString(u"changed");
    SQL->ParamByName(u"TOP")->SetAsInteger(5);
    const Integer Uses = Conn.GetConnectCount();
    SQL->Execute();
    EXPECT_EQ(Before, 1);
    EXPECT_EQ(After, 1);
    EXPECT_TRUE(AfterResult);
    EXPECT_EQ(SQL->GetRowsAffected(), 5);
    EXPECT_EQ(Count(u"NAME = 'changed'"), 5);
    EXPECT_EQ(Conn.GetConnectCount(), Uses);

    // A failing statement reports the end with False, gives the use back
    // and raises.
    TCustomDASQL* Bad = MakeSQL(u"INSERT INTO T (ID) VALUES (1)");
    bool BadResult = true;
    Bad->AfterExecute = [&](TObject*, bool Result) { BadResult = Result; };
    EXPECT_THROW(Bad->Execute(), Exception);
    EXPECT_FALSE(BadResult);
    EXPECT_EQ(Conn.GetConnectCount(), Uses);
}

TEST_F(DBAccessSQL, ParameterSizeRule)
{
    // Unsized input parameters take the size of their value; a wide
    // parameter counts UTF-16 units, so a surrogate pair or a character the
    // ANSI code page cannot hold is not undercounted.
    struct Case {
        TFieldType Type;
        Variant Value;
        Integer Size;
        TParamType Direction;
        Integer Expected;
    };
    const String Emoji = u"a\U0001F600";  // 3 UTF-16 units, 2 ANSI characters
    const String Kanji = u"\u6F22\u5B57";
    const Case Cases[] = {
        {ftString, Variant(String(u"abc")), 0, ptInput, 3},
        {ftString, Variant(String()), 0, ptInput, 1},
        {ftWideString, Variant(Emoji), 0, ptInput, 3},
        {ftWideString, Variant(Kanji), 0, ptInput, 2},
        {ftString, Variant(Kanji), 0, ptInput, static_cast<Integer>(StringToAnsi(Kanji).size())},
        {ftVarBytes, Variant(TBytes{1, 2, 3, 4}), 0, ptInput, 4},
        {ftString, Variant(String(u"abc")), 10, ptInput, 10},     // an explicit size stays
        {ftString, Variant(String(u"abc")), 0, ptUnknown, 0},     // unknown counts as output
        {ftString, Variant(String(u"abc")), 0, ptInputOutput, 0},
        {ftInteger, Variant(7), 0, ptInput, 0},
    };
    TCustomDASQL* SQL = MakeSQL(u"SELECT :P");
    for (const Case& C : Cases) {
        TDAParam* P = SQL->ParamByName(u"P");
        P->SetDataType(C.Type);
        P->SetParamType(C.Direction);
        P->SetValue(C.Value);
        P->SetSize(C.Size);
        SQL->Prepare();
        TParamDesc* Desc = SQL->GetICommand()->GetParams()->GetItems(0);
        EXPECT_EQ(Desc->GetSize(), C.Expected) << static_cast<int>(C.Type) << " " << C.Value.AsString().size();
        SQL->UnPrepare();
    }
}

TEST_F(DBAccessSQL, ChangingTheTextUnpreparesAndKeepsValuesOfSurvivingParameters)
{
    TCustomDASQL* SQL = MakeSQL(u"UPDATE T SET NAME = :NAME WHERE ID = :ID");
    SQL->ParamByName(u"NAME")->SetAsString(u"kept");
    SQL->ParamByName(u"ID")->SetAsInteger(3);
    SQL->Prepare();
    ASSERT_TRUE(SQL->GetPrepared());
    const Integer Uses = Conn.GetConnectCount();
    SQL->SetSQLText(u"UPDATE T SET NAME = :NAME WHERE ID > :LOW");
    EXPECT_FALSE(SQL->GetPrepared());
    EXPECT_EQ(Conn.GetConnectCount(), Uses - 1);  // the prepare's use went with it
    ASSERT_EQ(SQL->GetParamCount(), 2);
    EXPECT_EQ(SQL->ParamByName(u"NAME")->GetAsString(), u"kept");
    EXPECT_TRUE(SQL->ParamByName(u"LOW")->GetIsNull());
    EXPECT_EQ(SQL->FindParam(u"ID"), nullptr);
    // Setting the same text again changes nothing.
    SQL->Prepare();
    SQL->SetSQLText(u"UPDATE T SET NAME = :NAME WHERE ID > :LOW");
    EXPECT_TRUE(SQL->GetPrepared());
    SQL->UnPrepare();
}

TEST_F(DBAccessSQL, TextSetBeforeTheConnectionIsScannedWhenItArrives)
{
    auto SQL = std::make_unique<TCustomDASQL>(nullptr);
    SQL->SetSQLText(u"DELETE FROM T WHERE ID = :ID");
    EXPECT_THROW(SQL->Execute(), EDatabaseError);  // "Connection is not defined"
    SQL->SetConnection(&Conn);
    SQL->ParamByName(u"ID")->SetAsInteger(2);
    SQL->Execute();
    EXPECT_EQ(Count(), 29);
}

TEST_F(DBAccessSQL, ExecuteIsRetriedAfterTheConnectionIsLost)
{
    Conn.GetOptions()->SetLocalFailover(true);
    TCustomDASQL* SQL = MakeSQL(u"DELETE FROM T WHERE ID = :ID");
    SQL->ParamByName(u"ID")->SetAsInteger(4);
    // Statements are not re-run by default (a reconnect must not repeat a
    // write): the user's handler asks for it.
    Conn.OnConnectionLost = [](TObject*, TObject*, TConnLostCause Cause, TRetryMode& Mode) {
        if (Cause == clExecute)
            Mode = rmReconnectExecute;
    };
    Conn.SQLite()->SetLoseConnection(1);
    SQL->Execute();
    EXPECT_EQ(Conn.SQLite()->GetLostConnections(), 1);
    EXPECT_TRUE(Conn.GetConnected());
    EXPECT_EQ(Count(u"ID = 4"), 0);
    EXPECT_EQ(Conn.GetOperationsStackLen(), 0);

    // Without the handler the loss is raised and the statement not run.
    Conn.OnConnectionLost = nullptr;
    SQL->ParamByName(u"ID")->SetAsInteger(5);
    Conn.SQLite()->SetLoseConnection(1);
    EXPECT_THROW(SQL->Execute(), EDAError);
    EXPECT_EQ(Conn.GetOperationsStackLen(), 0);
}

// ---------------------------------------------------------------------------
// The connection's statement services

TEST_F(DBAccessSQL, ConnectionExecSQLWithPositionalAndNamedValues)
{
    EXPECT_TRUE(Conn.ExecSQL(u"DELETE FROM T WHERE ID = :ID", {Variant(1)}).IsNull());
    EXPECT_EQ(Count(), 29);
    // More values than parameters: the rest are ignored.
    Conn.ExecSQL(u"DELETE FROM T WHERE ID = :ID", {Variant(2), Variant(99)});
    EXPECT_EQ(Count(), 28);
    // Repeating the same text scans it again.
    Conn.ExecSQL(u"DELETE FROM T WHERE ID = :ID", {Variant(3)});
    EXPECT_EQ(Count(), 27);

    EXPECT_TRUE(Conn.ExecSQLEx(u"UPDATE T SET NAME = :N WHERE ID = :ID", {Variant(u"ID"), Variant(10), Variant(u"N"),
                                                                         Variant(u"ten")})
                    .IsEmpty());
    EXPECT_EQ(Count(u"NAME = 'ten'"), 1);
    // A single Null binds nothing.
    Conn.ExecSQLEx(u"DELETE FROM T WHERE ID = 11", {Null()});
    EXPECT_EQ(Count(u"ID = 11"), 0);

    const String Invalid = u"Invalid Params array. Valid format: <Name1>,<Value1>[,<Name2>,<Value2>[...]]";
    const std::vector<std::vector<Variant>> Bad = {
        {Variant(u"ID")},                   // odd
        {Variant(u"ID"), Variant(1), Variant(u"X")},
        {Variant(1), Variant(2)},           // a name that is no string
        {Unassigned()},                     // one element, not Null
    };
    for (const auto& Params : Bad) {
        try {
            Conn.ExecSQLEx(u"DELETE FROM T WHERE ID = :ID", Params);
            ADD_FAILURE() << "no exception for " << Params.size() << " elements";
        } catch (const Exception& E) {
            EXPECT_EQ(E.GetMessage(), Invalid);
        }
    }
    // A name the statement does not have.
    EXPECT_THROW(Conn.ExecSQLEx(u"DELETE FROM T WHERE ID = :ID", {Variant(u"NOPE"), Variant(1)}), EDatabaseError);
    EXPECT_EQ(Conn.ParamByName(u"ID")->GetName(), u"ID");
}

TEST_F(DBAccessSQL, ConnectionStatementsRunInTheOpenConnectionOnly)
{
    // The internal component is a client of its connection and goes with it.
    TCustomDASQL* Cmd = Conn.GetCommand();
    EXPECT_EQ(Cmd, Conn.GetCommand());
    EXPECT_EQ(Cmd->GetConnection(), &Conn);
    EXPECT_GE(Conn.GetSQLCount(), 1);
    Conn.ExecSQL(u"DELETE FROM T");
    EXPECT_EQ(Count(), 0);
}

} // namespace

namespace {

TEST_F(DBAccessSQL, ProcedureCallsNeedANameAndGiveTheirUseBack)
{
    const Integer Uses = Conn.GetConnectCount();
    try {
        Conn.ExecProc(String(), {});
        ADD_FAILURE();
    } catch (const EDatabaseError& E) {
        EXPECT_NE(E.GetMessage().find(u"StoredProcName must be defined"), String::npos);
    }
    // The test provider knows no procedures: its error passes unchanged.
    EXPECT_THROW(Conn.ExecProc(u"P", {Variant(1)}), ESQLiteError);
    EXPECT_THROW(Conn.ExecProcEx(u"P", {Variant(u"A"), Variant(1)}), ESQLiteError);
    EXPECT_EQ(Conn.GetConnectCount(), Uses);
}

} // namespace

namespace {

TEST_F(DBAccessSQL, DisconnectedModeReleasesTheConnectionAfterEachUse)
{
    Conn.Disconnect();
    Conn.GetOptions()->SetDisconnectedMode(true);
    TCustomDASQL* SQL = MakeSQL(u"DELETE FROM T WHERE ID = :ID");
    SQL->ParamByName(u"ID")->SetAsInteger(1);
    SQL->Execute();
    EXPECT_FALSE(Conn.GetConnected());
    SQL->Prepare();
    EXPECT_TRUE(Conn.GetConnected());  // the prepared statement holds it
    SQL->ParamByName(u"ID")->SetAsInteger(2);
    SQL->Execute();
    EXPECT_TRUE(Conn.GetConnected());
    Conn.Disconnect();  // an explicit close unprepares the statement
    EXPECT_FALSE(SQL->GetPrepared());
    EXPECT_FALSE(Conn.GetConnected());
    EXPECT_EQ(Conn.GetConnectCount(), 0);
    SQL->ParamByName(u"ID")->SetAsInteger(3);
    SQL->Execute();
    EXPECT_FALSE(Conn.GetConnected());
    Conn.GetOptions()->SetDisconnectedMode(false);
    Conn.Connect();
    EXPECT_EQ(Count(), 27);
}

} // namespace

namespace {

// A command that knows one stored procedure, SET_NAME(ID, NAME) returning
// 42, played by an UPDATE whose first marker stands for the result.
class TProcCommand : public TSQLiteCommand {
public:
    const TCRCommandClass* GetClassType() const override
    {
        static const TCRCommandClassOf<TProcCommand> Class;
        return &Class;
    }
    String CreateProcCall(const String& Name, bool NeedDescribe, bool /*IsQuery*/) override
    {
        if (Name != u"SET_NAME")
            throw ESQLiteError(SQLITE_ERROR, u"Unknown procedure " + Name);
        if (NeedDescribe) {
            ClearParams();
            const struct {
                const Char* Name;
                TParamDirection Direction;
                Word DataType;
            } Described[] = {{u"RESULT", pdResult, dtInt32}, {u"ID", pdInput, dtInt32}, {u"NAME", pdInput, dtWStr}};
            for (const auto& D : Described) {
                TParamDesc* P = AddParam();
                P->SetName(D.Name);
                P->SetParamType(D.Direction);
                P->SetDataType(D.DataType);
            }
        }
        return u"UPDATE T SET NAME = COALESCE(?3, 'default') WHERE ID = ?2 OR ?1 = -1";
    }
    void Execute(Integer Iters) override
    {
        FParams.GetItems(0)->SetValue(Variant(42));
        TSQLiteCommand::Execute(Iters);
    }
};

class TProcConnection : public TSQLiteDAConnection {
public:
    using TSQLiteDAConnection::TSQLiteDAConnection;
    const TCRCommandClass* GetICommandClass() override { return TProcCommand().GetClassType(); }
};

TEST_F(DBAccessSQL, StoredProcedureCallsBindByPositionOrNameAndReturnTheResult)
{
    TProcConnection Procs(nullptr);
    Procs.SetServer(Db.Name());
    EXPECT_EQ(Procs.ExecProc(u"SET_NAME", {Variant(5), Variant(u"five")}).AsInteger(), 42);
    TDAParams* Params = Procs.GetCommand()->GetParams();
    ASSERT_EQ(Params->GetCount(), 3);
    EXPECT_EQ(Params->GetItem(0)->GetParamType(), ptResult);
    // Values beyond the given ones are left to the procedure's defaults.
    Procs.ExecProc(u"SET_NAME", {Variant(6)});
    EXPECT_FALSE(Params->ParamByName(u"NAME")->GetBound());
    EXPECT_TRUE(Params->ParamByName(u"ID")->GetBound());
    EXPECT_EQ(Procs.ExecProcEx(u"SET_NAME", {Variant(u"ID"), Variant(7)}).AsInteger(), 42);
    EXPECT_FALSE(Params->ParamByName(u"NAME")->GetBound());
    EXPECT_THROW(Procs.ExecProcEx(u"SET_NAME", {Variant(u"ID")}), Exception);
    EXPECT_THROW(Procs.ExecProcEx(u"SET_NAME", {Variant(u"NOPE"), Variant(1)}), EDatabaseError);
    EXPECT_EQ(Count(u"ID = 5 AND NAME = 'five'"), 1);
    EXPECT_EQ(Count(u"ID IN (6, 7) AND NAME = 'default'"), 2);
    EXPECT_EQ(Procs.GetCommand()->GetStoredProcName(), u"SET_NAME");
}

} // namespace
