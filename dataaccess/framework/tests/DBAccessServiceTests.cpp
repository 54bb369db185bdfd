// The dataset service and updater over the SQLite test provider: edits,
// inserts and deletes written to the server, user statements with OLD_
// parameters, the rows-affected checks, record refresh, locks in their own
// transaction or savepoint, batched cached updates and ApplyUpdates.
#include "DBAccessDataSetTestSupport.h"

#include "framework/DBAccessService.h"
#include "rtl/DateUtils.h"
#include "rtl/Utf.h"

#include <memory>
#include <vector>

namespace {

// A generator whose quick refresh reads every row of the query, as a server
// with row versions answers when every row has changed.
class TAllRowsGenerator : public TDASQLGenerator {
public:
    using TDASQLGenerator::TDASQLGenerator;

protected:
    void GenerateRefreshQuickSQL(TDAParamsInfo*, const TKeyAndDataFields&) override
    {
        FHeaderSB->Append(FService->FinalSQL());
    }
};

class DBAccessService : public SQLiteComponentTest {
protected:
    TCustomDADataSet* Make(const String& SQL)
    {
        auto* D = new TCustomDADataSet(nullptr);
        Owned.emplace_back(D);
        D->SetConnection(&Conn);
        D->SetSQLText(SQL);
        D->SetKeyFields(u"ID");
        return D;
    }
    void TearDown() override { Owned.clear(); }

    String NameOf(Integer Id)
    {
        const Variant V = ServerValue(u"SELECT NAME FROM T WHERE ID = " + IntToStr(Id));
        return V.IsNull() ? u"<none>" : V.AsString();
    }

    static void SetText(TCustomDADataSet* D, TStatementType Kind, const String& Text)
    {
        TStringList L;
        L.SetText(Text);
        D->SetUpdateSQL(Kind, &L);
    }

    // Disconnected mode without AutoCommit, so that an apply runs in a
    // transaction of its own: rows 1 to 3 with two cached edits, NAME of
    // row 1 and Field of row 2.
    TCustomDADataSet* TwoCachedEdits(const String& Field, const Variant& Value)
    {
        Conn.GetOptions()->SetDisconnectedMode(true);
        TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T WHERE ID <= 3 ORDER BY ID");
        D->SetCachedUpdates(true);
        D->SetAutoCommit(false);
        D->Open();
        D->Edit();
        D->FieldByName(u"NAME")->SetAsString(u"first");
        D->Post();
        D->Next();
        D->Edit();
        D->FieldByName(Field)->SetAsVariant(Value);
        D->Post();
        return D;
    }

    std::vector<std::unique_ptr<TCustomDADataSet>> Owned;
};

TEST_F(DBAccessService, EditInsertDeleteAreWrittenToTheServer)
{
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T WHERE ID <= 3 ORDER BY ID");
    std::vector<TStatementTypes> Runs;
    D->BeforeUpdateExecute = [&](TDataSet*, const TStatementTypes& T, TDAParams*) { Runs.push_back(T); };
    D->Open();
    EXPECT_TRUE(D->CanModify());
    D->Next();
    D->Edit();
    D->FieldByName(u"NAME")->SetAsString(u"two");
    D->Post();
    ASSERT_EQ(Runs.size(), 1u);
    EXPECT_EQ(Runs[0], TStatementTypes{stUpdate});
    EXPECT_EQ(D->GetRowsAffected(), 1);
    EXPECT_EQ(NameOf(2), u"two");

    // Unchanged fields: no statement, no error.
    D->Edit();
    D->Post();
    EXPECT_EQ(Runs.size(), 1u);

    D->Append();
    D->FieldByName(u"ID")->SetAsInteger(100);
    D->FieldByName(u"NAME")->SetAsString(u"hundred");
    D->Post();
    EXPECT_EQ(NameOf(100), u"hundred");

    D->First();
    D->Delete();
    EXPECT_EQ(NameOf(1), u"<none>");
    EXPECT_EQ(Runs.size(), 3u);
    EXPECT_EQ(Runs[2], TStatementTypes{stDelete});

    D->SetReadOnly(true);
    EXPECT_FALSE(D->CanModify());
}

TEST_F(DBAccessService, UserUpdateBindsOldAndNewValuesAndChecksRows)
{
    Conn.SQLite()->ExecSQL(u"CREATE TABLE G (ID INTEGER, GRP INTEGER, NAME VARCHAR(20));"
                           u"INSERT INTO G VALUES (1, 1, 'a'), (2, 1, 'b'), (3, 2, 'c');");
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T WHERE ID = 5");
    SetText(D, stUpdate, u"UPDATE T SET ID = :ID, NAME = :Name WHERE ID = :OLD_ID");
    D->Open();
    D->Edit();
    D->FieldByName(u"ID")->SetAsInteger(105);
    D->FieldByName(u"NAME")->SetAsString(u"moved");
    D->Post();
    EXPECT_EQ(NameOf(5), u"<none>");
    EXPECT_EQ(NameOf(105), u"moved");

    // An update that touches two rows fails only with StrictUpdate.
    TCustomDADataSet* G = Make(u"SELECT ID, GRP, NAME FROM G ORDER BY ID");
    SetText(G, stUpdate, u"UPDATE G SET NAME = :NAME WHERE GRP = :OLD_GRP");
    G->Open();
    G->Edit();
    G->FieldByName(u"NAME")->SetAsString(u"x");
    G->GetOptions()->SetStrictUpdate(true);
    try {
        G->Post();
        FAIL() << "no error";
    } catch (const EDatabaseError& E) {
        EXPECT_EQ(E.GetMessage(), u"Update failed. Found 2 records");
    }
    G->Cancel();
    G->GetOptions()->SetStrictUpdate(false);
    G->Edit();
    G->FieldByName(u"NAME")->SetAsString(u"y");
    G->Post();
    EXPECT_EQ(G->GetRowsAffected(), 2);

    // A parameter that names nothing.
    SetText(G, stUpdate, u"UPDATE G SET NAME = :NAME WHERE GRP = :NOSUCH");
    G->Edit();
    G->FieldByName(u"NAME")->SetAsString(u"z");
    try {
        G->Post();
        FAIL() << "no error";
    } catch (const EDatabaseError& E) {
        EXPECT_EQ(E.GetMessage(), u"Not found field corresponding parameter NOSUCH");
    }
    G->Cancel();
    // A BeforeUpdateExecute handler may supply it.
    G->BeforeUpdateExecute = [](TDataSet*, const TStatementTypes&, TDAParams* P) {
        P->ParamByName(u"NOSUCH")->SetAsInteger(2);
    };
    G->Edit();
    G->FieldByName(u"NAME")->SetAsString(u"z");
    G->Post();
    EXPECT_EQ(G->GetRowsAffected(), 1);
}

TEST_F(DBAccessService, RefreshRecordWithWhereConditionAndRemoveOnRefresh)
{
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T WHERE ID < 5 ORDER BY ID");
    SetText(D, stRefresh, u"  where ID = :ID");
    D->Open();
    D->Next();
    Conn.SQLite()->ExecSQL(u"UPDATE T SET NAME = 'changed' WHERE ID = 2");
    D->RefreshRecord();
    EXPECT_EQ(D->FieldByName(u"NAME")->GetAsString(), u"changed");
    EXPECT_EQ(D->GetRowsAffected(), 1);
    auto* Q = static_cast<TCustomDADataSet*>(D->GetUpdater()->GetUpdateComponent(stRefresh));
    const String Text = Q->GetSQL()->GetText();
    EXPECT_NE(Text.find(u"SELECT ID, NAME FROM T"), String::npos) << StringToUTF8(Text);
    EXPECT_NE(Text.find(u"ID = :ID"), String::npos) << StringToUTF8(Text);
    // Scrolling away and back keeps the re-read values.
    D->Next();
    D->Prior();
    EXPECT_EQ(D->FieldByName(u"NAME")->GetAsString(), u"changed");

    // An edit is cancelled first; an insert is only cancelled.
    D->Edit();
    D->FieldByName(u"NAME")->SetAsString(u"local");
    D->RefreshRecord();
    EXPECT_EQ(D->GetState(), dsBrowse);
    EXPECT_EQ(D->FieldByName(u"NAME")->GetAsString(), u"changed");

    // Gone on the server: an error with StrictUpdate; else kept without
    // RemoveOnRefresh and removed with it.
    Conn.SQLite()->ExecSQL(u"DELETE FROM T WHERE ID = 2");
    try {
        D->RefreshRecord();
        FAIL() << "no error";
    } catch (const EDatabaseError& E) {
        EXPECT_EQ(E.GetMessage(), u"Refresh failed. Found 0 records");
    }
    D->GetOptions()->SetStrictUpdate(false);
    D->GetOptions()->SetRemoveOnRefresh(false);
    D->RefreshRecord();
    EXPECT_EQ(D->GetRowsAffected(), 0);
    EXPECT_EQ(D->GetRecordCount(), 4);
    D->GetOptions()->SetRemoveOnRefresh(true);
    D->RefreshRecord();
    EXPECT_EQ(D->GetRecordCount(), 3);
}

TEST_F(DBAccessService, LockClauseFollowsTheRefreshAndFailedLockIsUndone)
{
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T WHERE ID < 5 ORDER BY ID");
    SetText(D, stRefresh, u"WHERE ID = :ID");
    SetText(D, stLock, u"FOR UPDATE");
    D->SetLockMode(lmPessimistic);
    String Seen;
    D->BeforeUpdateExecute = [&](TDataSet*, const TStatementTypes&, TDAParams*) {
        Seen = TDBAccessUtils::GetSQLText(D->GetUpdater()->GetUpdateQuery());
    };
    D->Open();
    TDATransaction* T = D->UsedUpdateTransaction();
    // SQLite knows no FOR UPDATE: the lock fails and its transaction goes.
    EXPECT_THROW(D->Edit(), Exception);
    const String Refresh = TDBAccessUtils::GetSQLText(D->GetUpdater()->GetUpdateComponent(stLock));
    EXPECT_EQ(Seen, Refresh);
    ASSERT_GE(Seen.size(), 12u);
    EXPECT_EQ(Seen.substr(Seen.size() - 12), u"\r\nFOR UPDATE");
    EXPECT_NE(Seen.find(u"ID = :ID"), String::npos);
    EXPECT_FALSE(T->GetActive());
    EXPECT_EQ(D->GetState(), dsBrowse);
}

TEST_F(DBAccessService, PessimisticLockTransactionsAndSavepoints)
{
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T WHERE ID < 5 ORDER BY ID");
    D->SetName(u"qryOrdersWithAVeryLongComponentName1");
    SetText(D, stLock, u"SELECT ID, NAME FROM T WHERE ID = :OLD_ID");
    D->SetLockMode(lmPessimistic);
    D->Open();
    TDADataSetUpdater* U = D->GetUpdater();
    EXPECT_EQ(U->LockSavepointName(), u"LOCK_qryOrdersWithAVeryLongCom");
    EXPECT_EQ(U->CachedLockSavepointName(), u"LOCK_CU_qryOrdersWithAVeryLong");
    TDATransaction* T = D->UsedUpdateTransaction();

    // Not active: the edit starts it, a cancel rolls it back.
    D->Edit();
    EXPECT_TRUE(T->GetActive());
    EXPECT_EQ(U->GetLockTrStarted(), ltsOnLock);
    D->Cancel();
    EXPECT_FALSE(T->GetActive());

    // A successful post with AutoCommit commits it.
    D->Edit();
    D->FieldByName(u"NAME")->SetAsString(u"locked");
    D->Post();
    EXPECT_FALSE(T->GetActive());
    EXPECT_EQ(NameOf(1), u"locked");

    // Inside an active transaction: a savepoint of the cut name, and a
    // cancel rolls back to it only.
    T->StartTransaction();
    Conn.SQLite()->ExecSQL(u"UPDATE T SET NAME = 'outer' WHERE ID = 4");
    D->Edit();
    EXPECT_EQ(U->GetLockTrStarted(), ltsNone);
    EXPECT_NO_THROW(Conn.SQLite()->ExecSQL(u"RELEASE SAVEPOINT \"LOCK_qryOrdersWithAVeryLongCom\""));
    Conn.SQLite()->ExecSQL(u"SAVEPOINT \"LOCK_qryOrdersWithAVeryLongCom\"");
    D->Cancel();
    EXPECT_TRUE(T->GetActive());
    EXPECT_EQ(NameOf(4), u"outer");
    T->Rollback();

    // The row the lock reads differs from the record: someone changed it.
    Conn.SQLite()->ExecSQL(u"UPDATE T SET NAME = 'theirs' WHERE ID = 1");
    try {
        D->Edit();
        FAIL() << "no error";
    } catch (const EDatabaseError& E) {
        EXPECT_EQ(E.GetMessage(), u"Record was changed by another user");
    }
    EXPECT_FALSE(T->GetActive());
    EXPECT_EQ(D->GetState(), dsBrowse);
}

TEST_F(DBAccessService, QuickRefreshRemovesDeletedAndAddsInsertedRows)
{
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T WHERE ID <= 5 OR ID >= 100 ORDER BY ID");
    D->CheckDataSetService();
    D->GetDAService()->SetSQLGenerator(new TAllRowsGenerator(SQLGeneratorServiceClassOf<TDASQLGeneratorService>()));
    D->Open();
    D->Next();
    D->Next();  // ID 3 is current
    Conn.SQLite()->ExecSQL(u"DELETE FROM T WHERE ID IN (2, 4);"
                           u"UPDATE T SET NAME = 'new 3' WHERE ID = 3;"
                           u"INSERT INTO T (ID, NAME) VALUES (100, 'hundred');");
    D->RefreshQuick(false);
    EXPECT_EQ(D->GetRecordCount(), 6);  // nothing removed without the check
    EXPECT_EQ(D->FieldByName(u"ID")->GetAsInteger(), 3);
    EXPECT_EQ(D->FieldByName(u"NAME")->GetAsString(), u"new 3");

    D->RefreshQuick(true);
    EXPECT_EQ(D->GetRecordCount(), 4);
    EXPECT_EQ(D->GetRowsAffected(), 4);
    EXPECT_EQ(D->FieldByName(u"ID")->GetAsInteger(), 3);
    std::vector<Integer> Ids;
    for (D->First(); !D->GetEof(); D->Next())
        Ids.push_back(D->FieldByName(u"ID")->GetAsInteger());
    EXPECT_EQ(Ids, (std::vector<Integer>{1, 3, 5, 100}));
    EXPECT_EQ(NameOf(100), u"hundred");

    TCustomDADataSet* NoKey = Make(u"SELECT ID, NAME FROM T");
    NoKey->SetKeyFields(String());
    NoKey->Open();
    try {
        NoKey->RefreshQuick(false);
        FAIL() << "no error";
    } catch (const EDatabaseError& E) {
        EXPECT_EQ(E.GetMessage(), u"Unique key fields required");
    }
}

TEST_F(DBAccessService, SevenCachedUpdatesGoAsBatchesOfThreeThreeAndOne)
{
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T WHERE ID <= 7 ORDER BY ID");
    D->SetCachedUpdates(true);
    D->GetOptions()->SetUpdateBatchSize(3);
    std::vector<Integer> Batches;
    D->BeforeUpdateExecute = [&](TDataSet*, const TStatementTypes& T, TDAParams* P) {
        EXPECT_EQ(T, TStatementTypes{stBatchUpdate});
        Batches.push_back(D->GetUpdater()->GetBatchStatements());
        EXPECT_EQ(P->GetCount(), 2 * Batches.back());
    };
    D->Open();
    for (Integer i = 1; i <= 7; ++i) {
        D->Edit();
        D->FieldByName(u"NAME")->SetAsString(u"b" + IntToStr(i));
        D->Post();
        D->Next();
    }
    EXPECT_EQ(NameOf(1), u"row 1");
    D->ApplyUpdates();
    D->CommitUpdates();
    EXPECT_EQ(Batches, (std::vector<Integer>{3, 3, 1}));
    for (Integer i = 1; i <= 7; ++i)
        EXPECT_EQ(NameOf(i), u"b" + IntToStr(i));
    EXPECT_EQ(NameOf(8), u"row 8");
}

TEST_F(DBAccessService, ApplyUpdatesRollsBackTheTransactionItStartedOnFailure)
{
    TCustomDADataSet* D = TwoCachedEdits(u"ID", Variant(3));  // collides with the key of row 3
    TDATransaction* T = D->UsedUpdateTransaction();
    ASSERT_FALSE(T->GetActive());
    EXPECT_THROW(D->ApplyUpdates(), Exception);
    EXPECT_FALSE(T->GetActive());
    EXPECT_FALSE(D->GetAutoCommit());
    Conn.Connect();
    EXPECT_EQ(NameOf(1), u"row 1");  // the first update went with the rollback
    EXPECT_EQ(NameOf(2), u"row 2");
    EXPECT_TRUE(D->GetUpdatesPending());
}

TEST_F(DBAccessService, ApplyUpdatesRollsBackWhenAnotherOperationLostTheConnection)
{
    // A lost connection reported for another operation is not retried by
    // the apply; the transaction it started still goes back.
    TCustomDADataSet* D = TwoCachedEdits(u"NAME", Variant(String(u"second")));
    int Updates = 0;
    D->BeforeUpdateExecute = [&](TDataSet*, const TStatementTypes&, TDAParams*) {
        if (++Updates == 2)
            throw EFailOver(clOpen);
    };
    TDATransaction* T = D->UsedUpdateTransaction();
    ASSERT_FALSE(T->GetActive());
    EXPECT_THROW(D->ApplyUpdates(), EFailOver);
    EXPECT_EQ(Updates, 2);
    EXPECT_FALSE(T->GetActive());
    Conn.Connect();
    EXPECT_EQ(NameOf(1), u"row 1");
    EXPECT_EQ(NameOf(2), u"row 2");
    EXPECT_TRUE(D->GetUpdatesPending());
}

TEST_F(DBAccessService, DBKeyListAndTheMetadataComponent)
{
    Conn.SQLite()->ExecSQL(u"CREATE TABLE K (A INTEGER, B INTEGER, C INTEGER);"
                           u"CREATE UNIQUE INDEX K_BA ON K (B, A);"
                           u"CREATE INDEX K_C ON K (C);"
                           u"CREATE TABLE N (X INTEGER); CREATE INDEX N_X ON N (X);");
    TCustomDADataSet* D = Make(u"SELECT ID FROM T");
    D->CheckDataSetService();
    TDADataSetService* S = D->GetDAService();
    EXPECT_EQ(S->GetDBKeyList(u"K", u"K_BA"), u"B;A");
    EXPECT_EQ(S->GetDBKeyList(u"K", u"K_C"), u"");  // not unique
    EXPECT_EQ(S->GetDBKeyList(u"N", u""), u"");

    TDAMetaData M(nullptr);
    M.SetConnection(&Conn);
    M.SetMetaDataKind(u"indexes");
    M.GetRestrictions()->SetText(u"TABLE_NAME=K");
    M.Open();
    EXPECT_EQ(M.GetRecordCount(), 2);
    // Another restriction closes it; the next open lists the new rows.
    M.GetRestrictions()->SetText(u"TABLE_NAME=N");
    EXPECT_FALSE(M.GetActive());
    M.Open();
    EXPECT_EQ(M.FieldByName(u"INDEX_NAME")->GetAsString(), u"N_X");
    M.SetMetaDataKind(u"indexes");
    EXPECT_TRUE(M.GetActive());
    M.SetMetaDataKind(u"tables");
    EXPECT_FALSE(M.GetActive());

    TDAMetaData None(nullptr);
    None.SetMetaDataKind(u"tables");
    try {
        None.Open();
        FAIL() << "no error";
    } catch (const EDatabaseError& E) {
        EXPECT_NE(E.GetMessage().find(u"Connection is not defined"), String::npos);
    }
}

TEST(DBAccessServiceMarkers, OnlyMarkersTheLexerFindsAreNumbered)
{
    struct Case {
        const Char* SQL;
        const Char* Expected;
        Integer Count;
    } Cases[] = {
        {u"select * from T where A = ? and B = ?", u"select * from T where A = :1 and B = :2", 2},
        {u"select '?', \"?\" from T where A=?", u"select '?', \"?\" from T where A=:1", 1},
        {u"select 1 -- ? here\r\n/* ? */ where X = ?", u"select 1 -- ? here\r\n/* ? */ where X = :1", 1},
        {u"?", u":1", 1},
        {u"no markers", u"no markers", 0},
        {u"", u"", 0},
    };
    for (const Case& C : Cases) {
        Integer Count = -1;
        EXPECT_EQ(ReplaceParamMarkers(C.SQL, SQLParserClassOf<TSQLParser>(), Count), C.Expected)
            << StringToUTF8(C.SQL);
        EXPECT_EQ(Count, C.Count) << StringToUTF8(C.SQL);
    }
}

TEST_F(DBAccessService, PSExecuteStatementBindsParametersByPosition)
{
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T");
    TParams P(nullptr);
    P.CreateParam(ftString, u"whatever", ptUnknown)->SetAsString(u"ps");
    P.CreateParam(ftInteger, u"other", ptInput)->SetAsInteger(4);
    TDataSet* Result = nullptr;
    EXPECT_EQ(D->PSExecuteStatement(u"UPDATE T SET NAME = ? WHERE ID = ? AND NAME <> '?'", &P, Result), 1);
    std::unique_ptr<TDataSet> Owned(Result);
    auto* Q = dynamic_cast<TCustomDADataSet*>(Result);
    ASSERT_NE(Q, nullptr);
    ASSERT_EQ(Q->GetParams()->GetCount(), 2);
    EXPECT_EQ(Q->GetParams()->GetItem(0)->GetName(), u"1");
    EXPECT_EQ(Q->GetParams()->GetItem(1)->GetName(), u"2");
    EXPECT_EQ(Q->GetParams()->GetItem(0)->GetParamType(), ptInput);
    EXPECT_EQ(NameOf(4), u"ps");
    EXPECT_EQ(D->PSExecuteStatement(u"DELETE FROM T WHERE ID = ?", &P), 0);  // "ps" is no ID
}

TEST_F(DBAccessService, UpdateObjectTextsAndComponentsComeFirst)
{
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T WHERE ID <= 3 ORDER BY ID");
    SetText(D, stUpdate, u"UPDATE T SET NAME = 'own text' WHERE ID = :OLD_ID");
    TCustomDAUpdateSQL U(nullptr);
    TStringList L;
    L.SetText(u"UPDATE T SET NAME = :NAME || ' via object' WHERE ID = :OLD_ID");
    U.SetSQL(ukModify, &L);
    D->SetUpdateObject(&U);
    EXPECT_EQ(U.GetDataSet(), D);
    D->Open();
    D->Edit();
    D->FieldByName(u"NAME")->SetAsString(u"one");
    D->Post();
    EXPECT_EQ(NameOf(1), u"one via object");

    // A statement component of the object runs as it is.
    auto* Q = new TCustomDASQL(nullptr);
    std::unique_ptr<TCustomDASQL> OwnedQ(Q);
    Q->SetConnection(&Conn);
    U.SetObject(stDelete, Q);
    D->Next();
    EXPECT_THROW(D->Delete(), EDatabaseError);  // its SQL is empty
    Q->SetSQLText(u"DELETE FROM T WHERE ID = :OLD_ID");
    D->Delete();
    EXPECT_EQ(NameOf(2), u"<none>");

    // Component tests.
    try {
        U.SetObject(stUpdate, &Conn);
        FAIL() << "no error";
    } catch (const Exception& E) {
        EXPECT_EQ(E.GetMessage(), u"Only TCustomDADataSet and TCustomDASQL objects are allowed in update properties");
    }
    try {
        U.SetObject(stInsert, D);
        FAIL() << "no error";
    } catch (const Exception& E) {
        EXPECT_EQ(E.GetMessage(),
                  u"Circular references are not allowed between TCustomDADataset and TCustomDAUpdateSQL objects");
    }
    EXPECT_EQ(U.GetObject(stInsert), nullptr);
    // A freed component leaves its slot empty.
    OwnedQ.reset();
    EXPECT_EQ(U.GetObject(stDelete), nullptr);
    D->SetUpdateObject(nullptr);
    EXPECT_EQ(U.GetDataSet(), nullptr);
}

TEST_F(DBAccessService, FieldValuesEqualAllowsAMillisecondForDateTimes)
{
    TCustomDADataSet* D = Make(u"SELECT ID FROM T");
    D->Open();
    TDADataSetUpdater* U = D->GetUpdater();
    const TDateTime Base = EncodeDateTime(2026, 12, 12, 10, 0, 0, 0);
    const double Ms = 1.0 / MSecsPerDay;
    struct Case {
        Variant A, B;
        bool Equal;
    } Cases[] = {
        {Variant::FromDateTime(Base), Variant::FromDateTime(Base + 0.5 * Ms), true},
        {Variant::FromDateTime(Base), Variant::FromDateTime(Base + 2 * Ms), false},
        {Variant(1), Variant(1), true},
        {Variant(1), Variant(2), false},
        {Null(), Null(), true},
        {Null(), Variant(1), false},
        {Variant(String(u"a")), Variant(String(u"a")), true},
    };
    for (const Case& C : Cases)
        EXPECT_EQ(U->FieldValuesEqual(C.A, C.B), C.Equal) << StringToUTF8(C.A.AsString());
    EXPECT_THROW(D->OpenNext(), EDatabaseError);
}

TEST_F(DBAccessService, ChangingTheUpdatingTableMovesWhichFieldsAreEditable)
{
    TCustomDADataSet* D = Make(u"SELECT T.ID, T.NAME, M.TITLE FROM T JOIN M ON M.ID = T.MASTER_ID ORDER BY T.ID");
    D->Open();
    D->SetUpdatingTable(u"M");
    EXPECT_TRUE(D->FieldByName(u"NAME")->GetReadOnly());
    EXPECT_FALSE(D->FieldByName(u"TITLE")->GetReadOnly());
    D->SetUpdatingTable(u"T");
    EXPECT_FALSE(D->FieldByName(u"ID")->GetReadOnly());
    EXPECT_FALSE(D->FieldByName(u"NAME")->GetReadOnly());
    EXPECT_TRUE(D->FieldByName(u"TITLE")->GetReadOnly());
    // A read-only dataset keeps its fields as they are.
    D->SetReadOnly(true);
    D->SetUpdatingTable(u"M");
    EXPECT_TRUE(D->FieldByName(u"TITLE")->GetReadOnly());
}

// A dataset of the SQL kind whose service is the store's own.
class TPlainServiceDataSet : public TCustomDADataSet {
public:
    using TCustomDADataSet::TCustomDADataSet;
    TDataSetServiceClass GetDataSetServiceClass() const override
    {
        return [](TMemDataSet* DataSet) -> TDataSetService* { return new TDataSetService(DataSet); };
    }
};

TEST_F(DBAccessService, OnlyAnSQLServiceIsTakenForOneWhicheverWasAskedFirst)
{
    // Asked in turns, a dataset with the SQL service and one with the
    // store's service must each get their own answer, every time.
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T");
    D->CheckDataSetService();
    TPlainServiceDataSet Plain(nullptr);
    Plain.CheckDataSetService();
    ASSERT_NE(Plain.GetDataSetService(), nullptr);
    for (int Round = 0; Round < 2; ++Round) {
        SCOPED_TRACE(Round);
        ASSERT_NE(D->GetDAService(), nullptr);
        EXPECT_EQ(static_cast<TDataSetService*>(D->GetDAService()), D->GetDataSetService());
        EXPECT_EQ(Plain.GetDAService(), nullptr);
        EXPECT_EQ(Plain.GetUpdater(), nullptr);
    }
}

}  // namespace
