// The SQL dataset over the SQLite test provider: opening with parameters,
// scrolling, editing, refreshing, executing, connection use, failover,
// settings, options, clause edits, conditions and the master/detail link.
#include "DBAccessDataSetTestSupport.h"

#include "db/DataSource.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <cstring>

namespace {

class DBAccessDataSet : public SQLiteDataSetTest {};

TEST_F(DBAccessDataSet, OpenWithParametersScrollEditPostRefresh)
{
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T WHERE ID > :LOW ORDER BY ID");
    D->SetFetchRows(4);
    D->ParamByName(u"LOW")->SetAsInteger(20);
    int Fetches = 0;
    D->AfterFetch = [&](TCustomDADataSet*) { ++Fetches; };
    D->Open();
    EXPECT_EQ(D->GetRowsAffected(), -1);
    EXPECT_EQ(D->FieldByName(u"ID")->GetAsInteger(), 21);
    D->Last();
    EXPECT_EQ(D->FieldByName(u"ID")->GetAsInteger(), 30);
    EXPECT_EQ(D->GetRecordCount(), 10);
    EXPECT_GE(Fetches, 3);  // blocks of four
    D->Prior();
    EXPECT_EQ(D->FieldByName(u"ID")->GetAsInteger(), 29);

    D->Edit();
    D->FieldByName(u"NAME")->SetAsString(u"edited");
    D->Post();
    EXPECT_EQ(D->FieldByName(u"NAME")->GetAsString(), u"edited");

    // Refresh runs the statement again with the current parameter values.
    D->ParamByName(u"LOW")->SetAsInteger(27);
    D->Refresh();
    EXPECT_EQ(D->GetRowsAffected(), -1);
    D->First();
    EXPECT_EQ(D->FieldByName(u"ID")->GetAsInteger(), 28);
    EXPECT_EQ(D->GetRecordCount(), 3);
    D->Close();
}

TEST_F(DBAccessDataSet, ConnectionUseLastsUntilTheLastRowOrTheClose)
{
    const Integer Base = Conn.GetConnectCount();
    TCustomDADataSet* D = Make(u"SELECT ID FROM T");
    D->SetFetchRows(10);
    D->Open();
    EXPECT_EQ(Conn.GetConnectCount(), Base + 1);  // rows pending
    D->Last();
    EXPECT_EQ(Conn.GetConnectCount(), Base);      // all fetched
    D->Close();
    EXPECT_EQ(Conn.GetConnectCount(), Base);

    D->Open();
    D->Close();  // closed with rows pending
    EXPECT_EQ(Conn.GetConnectCount(), Base);

    D->Prepare();
    EXPECT_EQ(Conn.GetConnectCount(), Base + 1);
    D->Open();
    D->Close();
    D->UnPrepare();
    EXPECT_EQ(Conn.GetConnectCount(), Base);

    // A failing open gives its uses back.
    TCustomDADataSet* Bad = Make(u"SELECT NOPE FROM T");
    EXPECT_THROW(Bad->Open(), Exception);
    EXPECT_FALSE(Bad->GetActive());
    EXPECT_EQ(Conn.GetConnectCount(), Base);
}

TEST_F(DBAccessDataSet, DisconnectedModeClosesTheConnectionAndKeepsTheRows)
{
    Conn.Disconnect();
    Conn.GetOptions()->SetDisconnectedMode(true);
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T WHERE ID <= 5");
    D->Open();
    EXPECT_FALSE(Conn.GetConnected());  // everything fetched, nothing pending
    EXPECT_TRUE(D->GetActive());
    D->Last();
    EXPECT_EQ(D->FieldByName(u"ID")->GetAsInteger(), 5);

    TCustomDADataSet* Pending = Make(u"SELECT ID FROM T");
    Pending->SetFetchRows(5);
    Pending->Open();
    EXPECT_TRUE(Conn.GetConnected());  // rows still to come
    Pending->Close();
    EXPECT_FALSE(Conn.GetConnected());
}

TEST_F(DBAccessDataSet, ConnectionLostDuringOpenIsRetriedThroughFailover)
{
    Conn.GetOptions()->SetLocalFailover(true);
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T WHERE ID <= :TOP");
    D->ParamByName(u"TOP")->SetAsInteger(3);
    Conn.SQLite()->SetLoseConnection(1);
    D->Open();
    EXPECT_EQ(Conn.SQLite()->GetLostConnections(), 1);
    EXPECT_TRUE(Conn.GetConnected());
    EXPECT_TRUE(D->GetActive());
    D->Last();
    EXPECT_EQ(D->FieldByName(u"ID")->GetAsInteger(), 3);
    EXPECT_EQ(Conn.GetOperationsStackLen(), 0);
    D->Close();

    // Refresh retries the same way.
    D->Open();
    Conn.SQLite()->SetLoseConnection(1);
    D->Refresh();
    EXPECT_EQ(Conn.SQLite()->GetLostConnections(), 2);
    EXPECT_EQ(D->GetRecordCount(), 3);
    D->Close();

    // Without failover the loss reaches the caller and the dataset stays
    // closed.
    Conn.GetOptions()->SetLocalFailover(false);
    Conn.Connect();
    Conn.SQLite()->SetLoseConnection(1);
    EXPECT_THROW(D->Open(), EDAError);
    EXPECT_FALSE(D->GetActive());
}

TEST_F(DBAccessDataSet, ExecuteStatementWithoutRowsAndWithRows)
{
    TCustomDADataSet* D = Make(u"DELETE FROM T WHERE ID > :TOP");
    D->ParamByName(u"TOP")->SetAsInteger(25);
    int After = 0;
    bool Result = false;
    D->AfterExecute = [&](TObject*, bool R) {
        ++After;
        Result = R;
    };
    const Integer Base = Conn.GetConnectCount();
    D->Execute();
    EXPECT_EQ(After, 1);
    EXPECT_TRUE(Result);
    EXPECT_EQ(D->GetRowsAffected(), 5);
    EXPECT_FALSE(D->GetActive());
    EXPECT_EQ(Conn.GetConnectCount(), Base);
    EXPECT_EQ(Count(), 25);

    TCustomDADataSet* Q = Make(u"SELECT ID FROM T WHERE ID <= 2");
    Q->Execute();
    EXPECT_TRUE(Q->GetActive());
    EXPECT_EQ(Q->GetRecordCount(), 2);
    Q->Close();
    EXPECT_EQ(Conn.GetConnectCount(), Base);
}

TEST_F(DBAccessDataSet, FetchSettings)
{
    TCustomDADataSet* D = Make(u"SELECT ID FROM T");
    EXPECT_EQ(D->GetFetchRows(), 25);
    try {
        D->SetFetchRows(0);
        ADD_FAILURE();
    } catch (const EDatabaseError& E) {
        EXPECT_NE(E.GetMessage().find(u"FetchRows must be 1..65535"), String::npos);
    }
    EXPECT_THROW(D->SetFetchRows(65536), EDatabaseError);
    EXPECT_EQ(D->GetFetchRows(), 25);
    D->SetFetchRows(65535);
    EXPECT_EQ(D->GetFetchRows(), 65535);

    D->SetUniDirectional(true);
    D->SetFetchAll(true);
    EXPECT_FALSE(D->GetUniDirectional());
    D->SetUniDirectional(true);
    EXPECT_FALSE(D->GetFetchAll());

    // Settings reach the record set.
    D->SetUniDirectional(false);
    D->SetFetchAll(true);
    D->Open();
    EXPECT_TRUE(D->GetIRecordSet()->GetFetchAll());
    EXPECT_EQ(D->GetIRecordSet()->GetFetchRows(), 65535);
    EXPECT_THROW(D->SetFetchRows(10), EDatabaseError);  // open
}

TEST_F(DBAccessDataSet, OptionDefaultsAndSideEffects)
{
    TCustomDADataSet* D = Make(u"SELECT ID FROM T");
    TDADataSetOptions* O = D->GetOptions();
    struct {
        const char* Name;
        bool Value;
        bool Expected;
    } Flags[] = {
        {"SetFieldsReadOnly", O->GetSetFieldsReadOnly(), true}, {"RequiredFields", O->GetRequiredFields(), true},
        {"StrictUpdate", O->GetStrictUpdate(), true},           {"TrimFixedChar", O->GetTrimFixedChar(), true},
        {"LongStrings", O->GetLongStrings(), true},             {"RemoveOnRefresh", O->GetRemoveOnRefresh(), true},
        {"NumberRange", O->GetNumberRange(), false},            {"QueryRecCount", O->GetQueryRecCount(), false},
        {"AutoPrepare", O->GetAutoPrepare(), false},            {"ReturnParams", O->GetReturnParams(), false},
        {"TrimVarChar", O->GetTrimVarChar(), false},            {"SetEmptyStrToNull", O->GetSetEmptyStrToNull(), false},
        {"FlatBuffers", O->GetFlatBuffers(), false},            {"QuoteNames", O->GetQuoteNames(), false},
        {"FullRefresh", O->GetFullRefresh(), false},            {"LocalMasterDetail", O->GetLocalMasterDetail(), false},
        {"FieldsOrigin", O->GetFieldsOrigin(), false},          {"DefaultValues", O->GetDefaultValues(), false},
        {"ExtendedFieldsInfo", O->GetExtendedFieldsInfo(), false}, {"UpdateAllFields", O->GetUpdateAllFields(), false},
        {"PrepareUpdateSQL", O->GetPrepareUpdateSQL(), false},  {"EnableBCD", O->GetEnableBCD(), false},
        {"EnableFMTBCD", O->GetEnableFMTBCD(), false},          {"MasterFieldsNullable", O->GetMasterFieldsNullable(), false},
    };
    for (const auto& F : Flags)
        EXPECT_EQ(F.Value, F.Expected) << F.Name;
    EXPECT_EQ(O->GetUpdateBatchSize(), 1);
    EXPECT_EQ(O->GetCompressBlobMode(), cbNone);
    EXPECT_TRUE(D->GetLocalConstraints());  // RequiredFields reaches the owner

    // Pushed to the record set, now and when one is attached.
    D->Open();
    EXPECT_TRUE(D->GetIRecordSet()->GetLongStrings());
    EXPECT_FALSE(D->GetIRecordSet()->GetFlatBuffers());
    // LongStrings checks the state even for an unchanged value.
    EXPECT_THROW(O->SetLongStrings(true), EDatabaseError);
    O->SetFullRefresh(true);
    Variant V;
    D->GetIRecordSet()->GetProp(propFullRefresh, V);
    EXPECT_TRUE(V.AsBoolean());
    D->Close();

    // AutoPrepare unprepares on a change only.
    D->Prepare();
    O->SetAutoPrepare(false);
    EXPECT_TRUE(D->GetPrepared());
    O->SetAutoPrepare(true);
    EXPECT_FALSE(D->GetPrepared());
    D->Open();
    EXPECT_TRUE(D->GetPrepared());  // prepared before the open
    D->Close();
    D->UnPrepare();

    // Copying options applies them to the other dataset.
    TCustomDADataSet* Other = Make(u"SELECT ID FROM T");
    Other->Open();
    Other->Close();
    O->SetFlatBuffers(true);
    Other->SetOptions(O);
    EXPECT_TRUE(Other->GetIRecordSet()->GetFlatBuffers());
    EXPECT_TRUE(Other->GetOptions()->GetAutoPrepare());
}

TEST_F(DBAccessDataSet, SmartFetchSettings)
{
    TCustomDADataSet* D = Make(u"SELECT ID FROM T");
    TSmartFetchOptions* S = D->GetSmartFetch();
    EXPECT_FALSE(S->GetEnabled());
    EXPECT_TRUE(S->GetLiveBlock());
    D->SetIndexFieldNames(u"ID");
    EXPECT_THROW(S->SetEnabled(true), EDatabaseError);  // LiveBlock is on
    S->SetLiveBlock(false);
    S->SetEnabled(true);
    EXPECT_THROW(S->SetLiveBlock(true), EDatabaseError);
    EXPECT_FALSE(S->GetLiveBlock());
    S->SetEnabled(false);
    EXPECT_THROW(S->SetLiveBlock(true), EDatabaseError);  // also while disabled
    D->SetIndexFieldNames(String());
    S->SetEnabled(true);
    for (const char* Op : {"Prepare", "Execute"}) {
        try {
            if (std::string(Op) == "Prepare")
                D->Prepare();
            else
                D->Execute();
            ADD_FAILURE() << Op;
        } catch (const EDatabaseError& E) {
            EXPECT_NE(E.GetMessage().find(String(Op, Op + std::strlen(Op)) + u" cannot be called in the SmartFetch mode"),
                      String::npos);
        }
    }
}

// ---------------------------------------------------------------------------
// Clause edits, FilterSQL, conditions

TEST_F(DBAccessDataSet, ClauseEditsKeepTheBaseText)
{
    const String Original = u"select * from T";
    TCustomDADataSet* D = Make(Original);
    D->AddWhere(u"A=1");
    EXPECT_NE(D->GetSQL()->GetText().find(u"WHERE A=1"), String::npos) << StringToUTF8(D->GetSQL()->GetText());
    D->AddWhere(u"B=2");
    const String Two = Trim(D->GetSQL()->GetText());
    EXPECT_NE(Two.find(u"(A=1) AND B=2"), String::npos) << StringToUTF8(Two);
    EXPECT_TRUE(D->SQLSaved());
    EXPECT_EQ(Trim(D->GetBaseSQL()), Original);
    D->RestoreSQL();
    EXPECT_EQ(Trim(D->GetSQL()->GetText()), Original);
    EXPECT_FALSE(D->SQLSaved());

    D->SetOrderBy(u"A;B");
    EXPECT_EQ(Trim(D->GetOrderBy()), u"A,B");
    D->SetOrderBy(String());
    EXPECT_EQ(Trim(D->GetOrderBy()), u"");
    EXPECT_EQ(Trim(D->GetSQL()->GetText()), Original);
    D->RestoreSQL();

    D->AddWhere(u"ID < 4");
    D->Open();
    EXPECT_EQ(D->GetRecordCount(), 3);
    D->DeleteWhere();  // closes and unprepares like any text change
    EXPECT_FALSE(D->GetActive());
    EXPECT_EQ(Trim(D->GetSQL()->GetText()), Original);

    // Not a select: unchanged.
    TCustomDADataSet* Del = Make(u"DELETE FROM T");
    Del->AddWhere(u"ID = 1");
    EXPECT_EQ(Trim(Del->GetSQL()->GetText()), u"DELETE FROM T");
}

TEST_F(DBAccessDataSet, FilterSQLNarrowsTheFinalText)
{
    TCustomDADataSet* D = Make(u"SELECT ID FROM T WHERE ID > 10");
    D->Open();
    D->SetFilterSQL(u"  ID <= 12  ");
    EXPECT_EQ(D->GetFilterSQL(), u"ID <= 12");
    EXPECT_TRUE(D->GetActive());  // reopened
    EXPECT_EQ(D->GetRecordCount(), 2);
    EXPECT_NE(D->GetFinalSQL().find(u"ID <= 12"), String::npos);
    EXPECT_EQ(Trim(D->GetSQL()->GetText()), u"SELECT ID FROM T WHERE ID > 10");
    // A filter that fails to open is taken back.
    EXPECT_THROW(D->SetFilterSQL(u"NOPE = 1"), Exception);
    EXPECT_EQ(D->GetFilterSQL(), u"ID <= 12");
}

TEST_F(DBAccessDataSet, MasterDetailLinkInTheFinalTextAndParameters)
{
    TCustomDADataSet* Master = Make(u"SELECT ID, TITLE FROM M ORDER BY ID");
    TDataSource Source(nullptr);
    Source.SetDataSet(Master);
    TCustomDADataSet* Detail = Make(u"SELECT ID, NAME FROM T");
    Detail->SetMasterSource(&Source);
    Detail->SetMasterFields(u"ID");
    Detail->SetDetailFields(u"MASTER_ID");
    EXPECT_NE(Detail->GetFinalSQL().find(u"MASTER_ID = :ID"), String::npos) << StringToUTF8(Detail->GetFinalSQL());
    Detail->GetOptions()->SetMasterFieldsNullable(true);
    EXPECT_NE(Detail->GetFinalSQL().find(u"( ( MASTER_ID = :ID ) OR ( ( MASTER_ID IS NULL ) AND ( :ID IS NULL ) ) )"),
              String::npos)
        << StringToUTF8(Detail->GetFinalSQL());
    Detail->GetOptions()->SetMasterFieldsNullable(false);

    Master->Open();
    Detail->Open();
    EXPECT_EQ(Detail->GetRecordCount(), 10);
    EXPECT_EQ(Detail->FieldByName(u"ID")->GetAsInteger(), 1);
    Master->Next();  // the detail follows with the new master value
    EXPECT_EQ(Detail->ParamByName(u"ID")->GetAsInteger(), 2);
    EXPECT_EQ(Detail->FieldByName(u"ID")->GetAsInteger(), 11);
    Detail->Close();
    Master->Close();
    Detail->SetMasterSource(nullptr);
}

TEST_F(DBAccessDataSet, Conditions)
{
    TCustomDADataSet* D = Make(u"SELECT ID FROM T");
    D->SetFetchAll(true);
    TDAConditions* C = D->GetConditions();
    EXPECT_FALSE(C->GetEnabled());
    C->Add(u"A", u"ID > 5");
    C->Add(u"B", u"ID < 9");
    EXPECT_EQ(C->GetWhereSQL(), u"(ID > 5)\rAND\r(ID < 9)");
    C->Enable();
    D->Open();
    EXPECT_EQ(D->GetRecordCount(), 3);
    C->Get(u"b")->Disable();  // names ignore case; the list is re-applied
    EXPECT_TRUE(D->GetActive());
    EXPECT_EQ(D->GetRecordCount(), 25);
    C->Disable();
    EXPECT_EQ(Trim(D->GetSQL()->GetText()), u"SELECT ID FROM T");
    EXPECT_EQ(D->GetRecordCount(), 30);
    try {
        C->Get(u"missing");
        ADD_FAILURE();
    } catch (const Exception& E) {
        EXPECT_EQ(E.GetMessage(), u"Condition missing not found");
    }
    C->SetText(u"X=A>1\nno sign here\nY='a=b'=2");
    ASSERT_EQ(C->GetCount(), 2);
    EXPECT_EQ(C->GetItem(0)->GetName(), u"X");
    EXPECT_EQ(C->GetItem(0)->GetValue(), u"A>1");
    EXPECT_EQ(C->GetItem(1)->GetName(), u"Y");
    EXPECT_EQ(C->GetItem(1)->GetValue(), u"'a=b'=2");
    EXPECT_EQ(Trim(C->GetText()), u"X=A>1\r\nY='a=b'=2");
}

// ---------------------------------------------------------------------------
// Access utilities

TEST_F(DBAccessDataSet, AccessUtilitiesAnswerNilForOtherComponents)
{
    TComponent Plain(nullptr);
    EXPECT_EQ(TDBAccessUtils::GetSQL(&Plain), nullptr);
    EXPECT_EQ(TDBAccessUtils::GetParams(&Plain), nullptr);
    EXPECT_EQ(TDBAccessUtils::GetICommand(&Plain), nullptr);
    EXPECT_EQ(TDBAccessUtils::UsedConnection(&Plain), nullptr);

    TCustomDADataSet* D = Make(u"SELECT ID FROM T WHERE ID = :ID");
    EXPECT_EQ(TDBAccessUtils::UsedConnection(D), &Conn);
    EXPECT_EQ(TDBAccessUtils::GetParams(D), D->GetParams());
    // The locks are cleared after the assignment, also when it raises.
    TDBAccessUtils::SetSQLText(D, u"SELECT ID FROM T WHERE ID = :X", true, true);
    EXPECT_FALSE(D->GetCommand()->GetParams() == nullptr);
    EXPECT_EQ(TDBAccessUtils::GetSQLText(D), u"SELECT ID FROM T WHERE ID = :X");
    EXPECT_EQ(D->FindParam(u"X"), nullptr);  // not scanned under the lock
    D->SetSQLText(u"SELECT ID FROM T WHERE ID = :Y");
    EXPECT_NE(D->FindParam(u"Y"), nullptr);
}

} // namespace

namespace {

TEST_F(DBAccessDataSet, ApplyUpdatesRefusesADataSetOfAnotherConnection)
{
    TSQLiteDAConnection Other(nullptr);
    Other.SetName(u"Other");
    Conn.SetName(u"Main");
    TCustomDADataSet* Mine = Make(u"SELECT ID FROM T");
    Mine->SetName(u"Mine");
    TCustomDADataSet* Foreign = Make(u"SELECT ID FROM T");
    Foreign->SetName(u"Foreign");
    Foreign->SetConnection(&Other);
    try {
        Conn.ApplyUpdates({Mine, Foreign});
        ADD_FAILURE();
    } catch (const EDatabaseError& E) {
        EXPECT_EQ(E.GetMessage(), u"Cannot update, Foreign is not owned by Main");
    }
    EXPECT_FALSE(Conn.GetInTransaction());
    Foreign->SetConnection(nullptr);
}

TEST_F(DBAccessDataSet, AssignToCopiesTextsAndSettings)
{
    TCustomDADataSet* Source = Make(u"SELECT ID, NAME FROM T WHERE ID = :ID");
    Source->GetUpdateSQL(stUpdate)->SetText(u"UPDATE T SET NAME = :NAME WHERE ID = :OLD_ID");
    Source->SetFetchRows(7);
    Source->SetFilterSQL(u"ID > 0");
    Source->ParamByName(u"ID")->SetAsInteger(4);
    Source->GetOptions()->SetQueryRecCount(true);
    auto Dest = std::make_unique<TCustomDADataSet>(nullptr);
    Dest->Assign(Source);
    EXPECT_EQ(Dest->GetConnection(), &Conn);
    EXPECT_EQ(Dest->GetSQL()->GetText(), Source->GetSQL()->GetText());
    EXPECT_EQ(Dest->GetUpdateSQL(stUpdate)->GetText(), Source->GetUpdateSQL(stUpdate)->GetText());
    EXPECT_EQ(Dest->GetUpdateSQL(stQuery), nullptr);  // kinds without a list
    EXPECT_EQ(Dest->GetFetchRows(), 7);
    EXPECT_EQ(Dest->GetFilterSQL(), u"ID > 0");
    EXPECT_EQ(Dest->ParamByName(u"ID")->GetAsInteger(), 4);
    EXPECT_TRUE(Dest->GetOptions()->GetQueryRecCount());
    Dest->Open();
    EXPECT_EQ(Dest->FieldByName(u"NAME")->GetAsString(), u"row 4");
    Dest->Close();
}

TEST_F(DBAccessDataSet, ADisconnectedDataSetKeepsItsRowsWhenTheConnectionCloses)
{
    TCustomDADataSet* Keeps = Make(u"SELECT ID FROM T WHERE ID <= 3");
    Keeps->SetDisconnected(true);
    TCustomDADataSet* Closes = Make(u"SELECT ID FROM T WHERE ID <= 3");
    Keeps->Open();
    Closes->Open();
    Conn.Disconnect();
    EXPECT_TRUE(Keeps->GetActive());
    EXPECT_FALSE(Closes->GetActive());
    EXPECT_FALSE(Closes->GetPrepared());
    Keeps->Last();
    EXPECT_EQ(Keeps->FieldByName(u"ID")->GetAsInteger(), 3);
}

} // namespace

namespace {

// Records every statement event as "<kind> <before|after> <id> <sql>".
class DataSetTRecordingMonitor : public TDASQLMonitorClass {
public:
    bool HasMonitor() const override { return Active; }
    void SQLPrepare(TObject*, const String& SQL, TDAParams*, Cardinal& Id, bool Before) override
    {
        Note(u"prepare", SQL, Id, Before);
    }
    void SQLUnprepare(TObject*, const String& SQL, TDAParams*, Cardinal& Id, bool Before) override
    {
        Note(u"unprepare", SQL, Id, Before);
    }
    void SQLExecute(TObject*, const String& SQL, TDAParams*, const String&, Cardinal& Id, bool Before) override
    {
        Note(u"execute", SQL, Id, Before);
    }

    bool Active = true;
    std::vector<String> Events;

private:
    void Note(const String& Kind, const String& SQL, Cardinal& Id, bool Before)
    {
        if (Before)
            Id = ++FNext;
        Events.push_back(Kind + (Before ? u" before " : u" after ") + IntToStr(static_cast<Integer>(Id)) + u" " + SQL);
    }
    Cardinal FNext = 0;
};

TEST_F(DBAccessDataSet, StatementsAreReportedToTheMonitorInPairs)
{
    DataSetTRecordingMonitor Monitor;
    Conn.SetMonitor(&Monitor);
    TCustomDADataSet* D = Make(u"SELECT ID FROM T WHERE ID = 1");
    D->Prepare();
    D->Open();
    D->Close();
    D->UnPrepare();
    const std::vector<String> Expected = {
        u"prepare before 1 SELECT ID FROM T WHERE ID = 1",   u"prepare after 1 SELECT ID FROM T WHERE ID = 1",
        u"execute before 2 SELECT ID FROM T WHERE ID = 1",   u"execute after 2 SELECT ID FROM T WHERE ID = 1",
        u"unprepare before 3 SELECT ID FROM T WHERE ID = 1", u"unprepare after 3 SELECT ID FROM T WHERE ID = 1",
    };
    EXPECT_EQ(Monitor.Events, Expected);

    // Nothing without an active monitor unless Debug asks for it; nothing
    // while the component's reports are locked.
    Monitor.Events.clear();
    Monitor.Active = false;
    D->Open();
    D->Close();
    EXPECT_TRUE(Monitor.Events.empty());
    D->SetDebug(true);
    TDBAccessUtils::SetLockDebug(D, true);
    D->Open();
    D->Close();
    EXPECT_TRUE(Monitor.Events.empty());
    TDBAccessUtils::SetLockDebug(D, false);
    D->Open();
    D->Close();
    EXPECT_EQ(Monitor.Events.size(), 2u);

    // The SQL component reports its executions the same way.
    Monitor.Events.clear();
    Monitor.Active = true;
    Conn.ExecSQL(u"DELETE FROM T WHERE ID = 30");
    ASSERT_EQ(Monitor.Events.size(), 2u);
    EXPECT_EQ(Monitor.Events[0].substr(0, 14), u"execute before");
    Conn.SetMonitor(nullptr);
}

TEST_F(DBAccessDataSet, ADataSetOutlivingItsConnectionIsDetached)
{
    auto Owned = std::make_unique<TSQLiteDAConnection>(nullptr);
    Owned->SetServer(Db.Name());
    auto D = std::make_unique<TCustomDADataSet>(nullptr);
    D->SetConnection(Owned.get());
    D->SetSQLText(u"SELECT ID FROM T");
    D->Open();
    Owned.reset();
    EXPECT_EQ(D->GetConnection(), nullptr);
    EXPECT_FALSE(D->GetActive());
    EXPECT_THROW(D->Open(), EDatabaseError);  // "Connection is not defined"
}

} // namespace

namespace {

TEST_F(DBAccessDataSet, StoredFormKeepsParametersMacrosAndConditions)
{
    const String Text = u"SELECT ID FROM T WHERE ID = :ID AND &Extra";
    TCustomDADataSet* D = Make(Text);
    D->ParamByName(u"ID")->SetAsInteger(4);
    D->MacroByName(u"Extra")->SetValue(u"1 = 1");
    D->GetConditions()->Add(u"Small", u"ID < 10");
    TPropertyStore Store;
    {
        TWriter Writer(Store);
        Writer.WriteComponent(D);
    }
    EXPECT_NE(Store.Find(u"ParamData"), nullptr);
    EXPECT_NE(Store.Find(u"MacroData"), nullptr);
    EXPECT_NE(Store.Find(u"Conditions"), nullptr);
    EXPECT_EQ(Store.Find(u"CommandStoredProcName"), nullptr);  // none set
    EXPECT_EQ(Store.Find(u"StoredProcIsQuery"), nullptr);

    TCustomDADataSet* Copy = Make(Text);
    TReader(Store).ReadComponent(Copy);
    EXPECT_EQ(Copy->ParamByName(u"ID")->GetAsInteger(), 4);
    EXPECT_EQ(Copy->MacroByName(u"Extra")->GetValue(), u"1 = 1");
    ASSERT_EQ(Copy->GetConditions()->GetCount(), 1);
    EXPECT_EQ(Copy->GetConditions()->GetItem(0)->GetValue(), u"ID < 10");
    Copy->Open();
    EXPECT_EQ(Copy->FieldByName(u"ID")->GetAsInteger(), 4);
}

TEST_F(DBAccessDataSet, AMacroOnlyTheUpdateStatementUsesLeavesTheDataSetOpen)
{
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T WHERE &Cond ORDER BY ID");
    D->SetKeyFields(u"ID");
    D->GetUpdateSQL(stUpdate)->SetText(u"UPDATE &Tab SET NAME = :NAME WHERE ID = :OLD_ID");
    D->MacroByName(u"Cond")->SetValue(u"ID < 5");
    D->MacroByName(u"Tab")->SetValue(u"M");
    D->Open();
    D->Next();
    D->MacroByName(u"Tab")->SetValue(u"T");
    ASSERT_TRUE(D->GetActive());
    EXPECT_EQ(D->FieldByName(u"ID")->GetAsInteger(), 2);
    D->Edit();
    D->FieldByName(u"NAME")->SetAsString(u"via macro");
    D->Post();
    EXPECT_EQ(Count(u"NAME = 'via macro' AND ID = 2"), 1);

    // A macro of the dataset's own statement changes its rows.
    D->MacroByName(u"Cond")->SetValue(u"ID < 3");
    EXPECT_FALSE(D->GetActive());
    D->Open();
    D->Last();
    EXPECT_EQ(D->FieldByName(u"ID")->GetAsInteger(), 2);
}

} // namespace

namespace {

TEST_F(DBAccessDataSet, ApplyUpdatesOfSeveralDataSetsInOneTransactionPass)
{
    TCustomDADataSet* A = Make(u"SELECT ID, NAME FROM T WHERE ID <= 3");
    TCustomDADataSet* B = Make(u"SELECT ID, TITLE FROM M");
    TCustomDADataSet* Closed = Make(u"SELECT ID FROM T");
    for (TCustomDADataSet* D : {A, B}) {
        D->SetCachedUpdates(true);
        D->Open();
        D->Edit();
        D->GetFields()[1]->SetAsString(u"changed");
        D->Post();
        EXPECT_TRUE(D->GetUpdatesPending());
    }
    Conn.ApplyUpdates({A, B, Closed});  // a closed dataset is skipped
    EXPECT_FALSE(A->GetUpdatesPending());
    EXPECT_FALSE(B->GetUpdatesPending());
    EXPECT_FALSE(Conn.GetInTransaction());  // committed (AutoCommit is on)
}

TEST_F(DBAccessDataSet, OpeningNeedsAConnectionThatMayConnect)
{
    auto Lone = std::make_unique<TCustomDADataSet>(nullptr);
    Lone->SetSQLText(u"SELECT ID FROM T");
    try {
        Lone->Open();
        ADD_FAILURE();
    } catch (const EDatabaseError& E) {
        EXPECT_NE(E.GetMessage().find(u"Connection is not defined"), String::npos);
    }
    TCustomDADataSet* D = Make(u"SELECT ID FROM T");
    Conn.Disconnect();
    Conn.GetOptions()->SetAllowImplicitConnect(false);
    try {
        D->Open();
        ADD_FAILURE();
    } catch (const Exception& E) {
        EXPECT_EQ(E.GetMessage(), u"Connection is not connected");
    }
    Conn.GetOptions()->SetAllowImplicitConnect(true);
    D->Open();  // connects implicitly
    EXPECT_TRUE(Conn.GetConnected());
}

} // namespace

namespace {

TEST_F(DBAccessDataSet, MovingToAnotherConnectionGivesTheUsesBack)
{
    TSQLiteDAConnection Other(nullptr);
    Other.SetServer(Db.Name());
    const Integer Base = Conn.GetConnectCount();
    TCustomDADataSet* D = Make(u"SELECT ID FROM T");
    D->SetFetchRows(5);
    D->Prepare();
    D->Open();  // rows pending
    EXPECT_EQ(Conn.GetConnectCount(), Base + 2);
    D->SetConnection(&Other);
    EXPECT_FALSE(D->GetActive());
    EXPECT_EQ(Conn.GetConnectCount(), Base);
    D->Open();
    const Integer WithPending = Other.GetConnectCount();
    D->Close();
    EXPECT_EQ(Other.GetConnectCount(), WithPending - 1);
    D->SetConnection(nullptr);
}

} // namespace

namespace {

TEST_F(DBAccessDataSet, ForwardOnlyReadsEveryRowInSmallBlocks)
{
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T ORDER BY ID");
    D->SetUniDirectional(true);
    D->SetFetchRows(3);
    D->Open();
    Integer Rows = 0;
    Integer Sum = 0;
    for (; !D->GetEof(); D->Next()) {
        ++Rows;
        Sum += D->FieldByName(u"ID")->GetAsInteger();
        EXPECT_EQ(D->FieldByName(u"NAME")->GetAsString(), u"row " + IntToStr(D->FieldByName(u"ID")->GetAsInteger()));
    }
    EXPECT_EQ(Rows, 30);
    EXPECT_EQ(Sum, 465);
    D->Close();
}

TEST_F(DBAccessDataSet, EveryColumnGetsItsOwnOriginAndAutoIncrementMark)
{
    // The descriptors are looked at one by one at every open: each field,
    // wherever it stands, takes what its own column says, again after a
    // reopen.
    Conn.SQLite()->ExecSQL(u"CREATE TABLE A (NOTE VARCHAR(20), ID INTEGER PRIMARY KEY AUTOINCREMENT, QTY INTEGER);"
                           u"INSERT INTO A (NOTE, QTY) VALUES ('x', 1);");
    TCustomDADataSet* D = Make(u"SELECT NOTE, ID, QTY FROM A");
    D->GetOptions()->SetFieldsOrigin(true);
    for (int Round = 0; Round < 2; ++Round) {
        SCOPED_TRACE(Round);
        D->Open();
        EXPECT_EQ(D->FieldByName(u"NOTE")->GetAutoGenerateValue(), arNone);
        EXPECT_EQ(D->FieldByName(u"ID")->GetAutoGenerateValue(), arAutoInc);
        EXPECT_EQ(D->FieldByName(u"QTY")->GetAutoGenerateValue(), arNone);
        for (const Char* Name : {u"NOTE", u"ID", u"QTY"})
            EXPECT_EQ(D->FieldByName(Name)->GetOrigin(), String(u"A.") + Name);
        D->Close();
    }
}

} // namespace
