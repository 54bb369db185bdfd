// The SQL dataset's record identity over the SQLite test provider: FindKey
// and FindNearest, GotoCurrent, the current record kept by key across a
// refresh and a filter change, the detail record that leaves its master on
// Post, default values of new records, and the parameters filled for
// update statements.
#include "DBAccessDataSetTestSupport.h"

#include "framework/DBAccessService.h"

#include <memory>
#include <vector>

namespace {

// A server that compares text without regard to case.
class TCaseBlindRecordSet : public TSQLiteRecordSet {
protected:
    bool IsCaseSensitive() override { return false; }
};

class TCaseBlindConnection : public TSQLiteDAConnection {
public:
    using TSQLiteDAConnection::TSQLiteDAConnection;
    TCRRecordSetClass GetIRecordSetClass() override { return RecordSetClassOf<TCaseBlindRecordSet>(); }
};

class DBAccessKeySearch : public SQLiteComponentTest {
protected:
    TCustomDADataSet* Make(const String& SQL, const String& KeyFields = u"ID")
    {
        auto* D = new TCustomDADataSet(nullptr);
        Owned.emplace_back(D);
        D->SetConnection(&Conn);
        D->SetSQLText(SQL);
        D->SetKeyFields(KeyFields);
        return D;
    }
    void TearDown() override { Owned.clear(); }

    static Integer Id(TCustomDADataSet* D) { return D->FieldByName(u"ID")->GetAsInteger(); }

    std::vector<std::unique_ptr<TCustomDADataSet>> Owned;
};

TEST_F(DBAccessKeySearch, FindKeyAndFindNearest)
{
    TCustomDADataSet* D = Make(u"SELECT ID, NAME, MASTER_ID FROM T WHERE ID % 2 = 0 ORDER BY ID");
    D->Open();
    EXPECT_TRUE(D->FindKey({14}));
    EXPECT_EQ(Id(D), 14);
    // A miss leaves the record where it was.
    EXPECT_FALSE(D->FindKey({15}));
    EXPECT_EQ(Id(D), 14);
    // Nearest: the first record at or after the key, and only for that call.
    D->First();
    D->FindNearest({15});
    EXPECT_EQ(Id(D), 16);
    EXPECT_FALSE(D->FindKey({17}));
    EXPECT_EQ(Id(D), 16);
    // A nil pointer is an unassigned value; any other pointer is refused
    // with its position.
    EXPECT_FALSE(D->FindKey({static_cast<const void*>(nullptr)}));
    const int Dummy = 0;
    try {
        D->FindKey({static_cast<const void*>(&Dummy)});
        ADD_FAILURE() << "no error";
    } catch (const Exception& E) {
        EXPECT_EQ(E.GetMessage(), u"Invalid value for field '0'");
    }
}

TEST_F(DBAccessKeySearch, CompositeKeysAndMissingKeys)
{
    TCustomDADataSet* D = Make(u"SELECT ID, NAME, MASTER_ID FROM T ORDER BY ID", u"MASTER_ID;NAME");
    D->Open();
    EXPECT_TRUE(D->FindKey({2, u"row 13"}));
    EXPECT_EQ(Id(D), 13);
    // Values left out match only null keys.
    EXPECT_FALSE(D->FindKey({2}));
    EXPECT_EQ(Id(D), 13);
    TStringList Names;
    D->GetKeyFieldNames(&Names);
    ASSERT_EQ(Names.GetCount(), 2);
    EXPECT_EQ(Names.Get(0), u"MASTER_ID");
    EXPECT_EQ(Names.Get(1), u"NAME");

    TCustomDADataSet* NoKey = Make(u"SELECT 1 + ID AS X FROM T", String());
    NoKey->Open();
    try {
        NoKey->FindKey({2});
        ADD_FAILURE() << "no error";
    } catch (const Exception& E) {
        EXPECT_EQ(E.GetMessage(), u"Key fields required to call FindKey or FindNearest");
    }
}

TEST_F(DBAccessKeySearch, RefreshComesBackToTheRecordByItsKey)
{
    struct Case {
        const char* Name;
        String SQL;
        String KeyFields;
        String LoseTheRecord;  // what makes the record unfindable
    };
    // Without key fields every plain data field is the key.
    const Case Cases[] = {
        {"key field", u"SELECT ID, NAME FROM T ORDER BY ID", u"ID", u"DELETE FROM T WHERE ID = 7"},
        {"all fields", u"SELECT ID + 0 AS ID, NAME FROM T ORDER BY 1", String(),
         u"UPDATE T SET NAME = 'renamed' WHERE ID = 7"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        Conn.SQLite()->ExecSQL(u"DELETE FROM T WHERE ID <= 0; INSERT OR REPLACE INTO T VALUES (7, 'row 7', 1)");
        TCustomDADataSet* D = Make(C.SQL, C.KeyFields);
        D->Open();
        D->MoveBy(6);
        ASSERT_EQ(Id(D), 7);
        Conn.SQLite()->ExecSQL(u"INSERT INTO T (ID, NAME) VALUES (-1, 'new'), (0, 'new')");
        D->Refresh();
        EXPECT_EQ(Id(D), 7);
        EXPECT_EQ(D->GetRecNo(), 9);
        Conn.SQLite()->ExecSQL(C.LoseTheRecord);
        D->Refresh();
        EXPECT_EQ(Id(D), -1);
    }
}

TEST_F(DBAccessKeySearch, GotoCurrentAndFilterChangesKeepTheRecord)
{
    TCustomDADataSet* A = Make(u"SELECT ID, NAME FROM T ORDER BY ID");
    TCustomDADataSet* B = Make(u"SELECT ID, NAME FROM T WHERE ID > 5 ORDER BY ID DESC");
    A->Open();
    B->Open();
    A->MoveBy(11);
    B->GotoCurrent(A);
    EXPECT_EQ(Id(B), 12);
    // A record the other dataset does not have: the first one.
    A->First();
    B->Last();
    B->GotoCurrent(A);
    EXPECT_EQ(Id(B), 30);

    A->SetFilterText(u"ID > 5");
    A->MoveBy(7);
    ASSERT_EQ(Id(A), 8);
    A->SetFiltered(true);
    EXPECT_EQ(Id(A), 8);
    A->SetFiltered(false);
    EXPECT_EQ(Id(A), 8);
    EXPECT_EQ(A->GetRecNo(), 8);
}

TEST_F(DBAccessKeySearch, ADetailRecordMovedToAnotherMasterLeavesTheDetail)
{
    TCustomDADataSet* M = Make(u"SELECT ID, TITLE FROM M ORDER BY ID");
    TCustomDADataSet* D = Make(u"SELECT ID, NAME, MASTER_ID FROM T WHERE MASTER_ID = :ID ORDER BY ID");
    TDataSource Source(nullptr);
    Source.SetDataSet(M);
    D->SetMasterSource(&Source);
    D->SetMasterFields(u"ID");
    D->SetDetailFields(u"MASTER_ID");
    M->Open();
    D->Open();
    ASSERT_EQ(D->GetRecordCount(), 10);

    // A change that keeps the master: the record stays.
    D->Edit();
    D->FieldByName(u"NAME")->SetAsString(u"kept");
    D->Post();
    EXPECT_EQ(D->GetRecordCount(), 10);
    EXPECT_EQ(Id(D), 1);

    D->Next();
    D->Edit();
    D->FieldByName(u"MASTER_ID")->SetAsInteger(2);
    D->Post();
    EXPECT_EQ(D->GetRecordCount(), 9);
    EXPECT_FALSE(D->FindKey({2}));
    EXPECT_EQ(Count(u"MASTER_ID = 2"), 11);

    // With the link kept locally the store filters by itself.
    D->Close();
    D->GetOptions()->SetLocalMasterDetail(true);
    D->SetSQLText(u"SELECT ID, NAME, MASTER_ID FROM T ORDER BY ID");
    D->Open();
    EXPECT_EQ(D->GetRecordCount(), 9);
}

TEST_F(DBAccessKeySearch, TextLinksCompareAsTheServerDoes)
{
    Conn.SQLite()->ExecSQL(u"CREATE TABLE D (ID INTEGER PRIMARY KEY, CODE VARCHAR(20));"
                           u"INSERT INTO D VALUES (1, 'one'), (2, 'one'), (3, 'two');");
    TCaseBlindConnection Blind(nullptr);
    Blind.SetLoginPrompt(false);
    Blind.SetServer(Db.Name());
    Blind.Connect();
    struct Case {
        const char* Name;
        TCustomDAConnection* Connection;
        Integer Left;  // detail records after the post
    };
    // The master's 'one' and the detail's 'ONE' are the same master to a
    // server that ignores case.
    for (const Case& C : {Case{"case-sensitive", &Conn, 1}, Case{"case-blind", &Blind, 2}}) {
        SCOPED_TRACE(C.Name);
        Conn.SQLite()->ExecSQL(u"UPDATE D SET CODE = 'one' WHERE ID <= 2");
        TCustomDADataSet* M = Make(u"SELECT ID, TITLE FROM M ORDER BY ID");
        TCustomDADataSet* D = Make(u"SELECT ID, CODE FROM D WHERE CODE = :TITLE ORDER BY ID");
        M->SetConnection(C.Connection);
        D->SetConnection(C.Connection);
        TDataSource Source(nullptr);
        Source.SetDataSet(M);
        D->SetMasterSource(&Source);
        D->SetMasterFields(u"TITLE");
        D->SetDetailFields(u"CODE");
        M->Open();
        D->Open();
        ASSERT_EQ(D->GetRecordCount(), 2);
        D->Edit();
        D->FieldByName(u"CODE")->SetAsString(u"ONE");
        D->Post();
        EXPECT_EQ(D->GetRecordCount(), C.Left);
        D->Close();
        M->Close();
    }
}

TEST_F(DBAccessKeySearch, DefaultExpressionsOfNewRecords)
{
    Conn.SQLite()->ExecSQL(u"CREATE TABLE V (ID INTEGER PRIMARY KEY, I INTEGER, R REAL, S VARCHAR(20), "
                           u"C1 INTEGER, C2 VARCHAR(20), B INTEGER)");
    TCustomDADataSet* D = Make(u"SELECT ID, I, R, S, C1, C2, B FROM V");
    D->Open();
    struct Case {
        const Char* Field;
        String Expression;
        Variant Expected;
    };
    const Case Cases[] = {
        {u"I", u"((42))", Variant(42)},
        {u"R", u"(1.5)", Variant(1.5)},
        {u"S", u"( 'it''s' )", Variant(String(u"it's"))},
        {u"C1", u"(6 * 7)", Variant(42)},
        {u"C2", u"upper('ab') || 'c'", Variant(String(u"ABc"))},
        {u"B", u"(abs(-3))", Variant(3)},
    };
    for (const Case& C : Cases)
        D->FieldByName(C.Field)->SetDefaultExpression(C.Expression);
    const Integer Before = Conn.SQLite()->GetStepCount();
    D->Append();
    // The three expressions that are not literals went to the server in
    // one statement: one row, then its end.
    EXPECT_EQ(Conn.SQLite()->GetStepCount() - Before, 2);
    for (const Case& C : Cases) {
        SCOPED_TRACE(&C - Cases);
        EXPECT_TRUE(VarEqual(D->FieldByName(C.Field)->GetValue(), C.Expected));
    }
    D->Cancel();

    // A malformed literal is no literal: the server reports the error.
    D->FieldByName(u"I")->SetDefaultExpression(u"((42)");
    EXPECT_THROW(D->Append(), Exception);
    EXPECT_EQ(D->GetState(), dsBrowse);
}

TEST_F(DBAccessKeySearch, UpdateParametersTakeTheFieldsTypeAndEncryption)
{
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T ORDER BY ID");
    D->Open();
    TCRFieldDesc Desc(nullptr);
    struct Case {
        Word DataType;
        Word Length;
        bool Fixed;
        TFieldType Expected;
    };
    const Case Cases[] = {
        {dtWStr, 20, false, ftWideString},   {dtWStr, 20, true, ftFixedWideChar}, {dtAStr, 20, true, ftFixedChar},
        {dtMemo, 255, false, ftMemo},        {dtMemo, 256, false, ftString},      {dtWideMemo, 255, false, ftWideMemo},
        {dtWideMemo, 256, false, ftWideString}, {dtInt32, 0, false, ftInteger},
    };
    TDAParams Params(nullptr);
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.DataType * 1000 + C.Length);
        auto* P = static_cast<TDAParam*>(Params.Add());
        Desc.PutDataType(C.DataType);
        Desc.SetLength(C.Length);
        Desc.SetFixed(C.Fixed);
        D->AssignFieldType(P, &Desc);
        EXPECT_EQ(P->GetDataType(), C.Expected);
        EXPECT_EQ(P->GetSubDataType(), C.DataType);
        EXPECT_EQ(P->GetSize(), C.Length);
        EXPECT_FALSE(P->GetEncryptor());
    }
    // An encrypted field's parameter carries its encryption.
    TCREncryptor Encryptor(nullptr);
    Encryptor.SetPassword(u"pw");
    Desc.PutDataType(dtWStr);
    Desc.SetEncryptor(TCREncryptorUtils::Encryptor(&Encryptor));
    auto* P = static_cast<TDAParam*>(Params.Add());
    D->AssignFieldType(P, &Desc);
    EXPECT_TRUE(P->GetEncryptor());

    // The current record's values, new and old.
    D->Next();
    D->Edit();
    D->FieldByName(u"NAME")->SetAsString(u"changed");
    D->AssignFieldValue(P, D->FieldByName(u"NAME"), false);
    EXPECT_EQ(P->GetAsString(), u"changed");
    D->AssignFieldValue(P, D->GetFieldDesc(D->FieldByName(u"NAME")), true);
    EXPECT_EQ(P->GetAsString(), u"row 2");
    D->Cancel();
}

TEST_F(DBAccessKeySearch, MacrosOfTheDataSetExpandInItsTexts)
{
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM &TAB WHERE ID <= 3 ORDER BY ID");
    TStringList Update;
    Update.SetText(u"UPDATE &TAB SET NAME = :NAME || '!' WHERE ID = :OLD_ID");
    D->SetUpdateSQL(stUpdate, &Update);
    D->MacroByName(u"TAB")->SetValue(u"T");
    EXPECT_EQ(D->ExpandMacros(u"no macros here"), u"no macros here");
    D->Open();
    D->Edit();
    D->FieldByName(u"NAME")->SetAsString(u"first");
    D->Post();
    EXPECT_EQ(Count(u"NAME = 'first!'"), 1);
}

}  // namespace
