// The SQL dataset's provider answers over the SQLite test provider: key
// fields and table name (also once the dataset is closed), transactions
// that a provider may only drive when everything auto-commits, parameters
// and command text, and the default order read from the ORDER BY list.
#include "DBAccessDataSetTestSupport.h"

#include "rtl/Utf.h"

#include <memory>
#include <vector>

namespace {

class DBAccessProvider : public SQLiteDataSetTest {};

TEST_F(DBAccessProvider, KeyFieldsAndTableNameOutliveTheOpenCursor)
{
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T");
    D->SetKeyFields(u"ID");
    // Never opened: the first table of the text.
    EXPECT_EQ(D->PSGetTableName(), u"T");
    D->SetUpdatingTable(u"M");
    EXPECT_EQ(D->PSGetTableName(), u"M");
    D->SetUpdatingTable(String());

    D->Open();
    EXPECT_EQ(D->PSGetTableName(), u"T");
    EXPECT_EQ(D->PSGetKeyFields(), u"ID");
    D->Close();
    // The key fields may change while closed; the last open's answer is
    // the one a provider gets until the next open.
    D->SetKeyFields(u"NAME");
    EXPECT_EQ(D->PSGetKeyFields(), u"ID");
    // A new text forgets both.
    D->SetSQLText(u"SELECT ID, TITLE FROM M");
    EXPECT_EQ(D->PSGetTableName(), u"M");
    D->Open();
    EXPECT_EQ(D->PSGetTableName(), u"M");
    EXPECT_EQ(D->PSGetKeyFields(), u"NAME");

    EXPECT_EQ(D->PSGetQuoteChar(), u"\"");
    EXPECT_TRUE(D->PSIsSQLBased());
    EXPECT_TRUE(D->PSIsSQLSupported());
    EXPECT_EQ(D->PSGetParams(), D->GetParams());
}

TEST_F(DBAccessProvider, TransactionsOnlyWhenConnectionAndDataSetAutoCommit)
{
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T");
    TParams None(nullptr);

    D->PSStartTransaction();
    EXPECT_TRUE(D->PSInTransaction());
    D->PSExecuteStatement(u"DELETE FROM T WHERE ID = 1", &None);
    D->PSEndTransaction(false);
    EXPECT_FALSE(D->PSInTransaction());
    EXPECT_EQ(Count(u"ID = 1"), 1);

    D->PSStartTransaction();
    D->PSExecuteStatement(u"DELETE FROM T WHERE ID = 2", &None);
    D->PSEndTransaction(true);
    EXPECT_EQ(Count(u"ID = 2"), 0);

    // With auto-commit off on either side the caller owns the transaction.
    for (bool ConnectionSide : {true, false}) {
        SCOPED_TRACE(ConnectionSide ? "connection" : "dataset");
        if (ConnectionSide)
            Conn.SetAutoCommit(false);
        else
            D->SetAutoCommit(false);
        D->PSStartTransaction();
        EXPECT_FALSE(D->PSInTransaction());
        TDATransaction* T = D->UsedUpdateTransaction();
        T->StartTransaction();
        D->PSEndTransaction(false);
        EXPECT_TRUE(D->PSInTransaction());
        T->Rollback();
        Conn.SetAutoCommit(true);
        D->SetAutoCommit(true);
    }
}

TEST_F(DBAccessProvider, ParametersCommandTextAndReset)
{
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T WHERE ID = :A OR ID = :B ORDER BY ID");
    ASSERT_EQ(D->GetParams()->GetCount(), 2);
    {
        // Fewer than the dataset has: by name, else by position.
        TParams P(nullptr);
        P.CreateParam(ftInteger, u"b", ptInput)->SetAsInteger(7);
        D->PSSetParams(&P);
        EXPECT_TRUE(D->GetParams()->ParamByName(u"A")->GetIsNull());
        EXPECT_EQ(D->GetParams()->ParamByName(u"B")->GetAsInteger(), 7);
        TParams Q(nullptr);
        Q.CreateParam(ftInteger, u"A", ptInput)->SetAsInteger(3);
        Q.GetItem(0)->SetName(u"Unknown");
        D->PSSetParams(&Q);
        EXPECT_EQ(D->GetParams()->GetItem(0)->GetAsInteger(), 3);
        EXPECT_EQ(D->GetParams()->GetItem(1)->GetAsInteger(), 7);
        D->GetParams()->GetItem(0)->SetName(u"A");
    }
    D->PSReset();  // inactive: nothing to read again
    EXPECT_FALSE(D->GetActive());
    D->Open();
    EXPECT_EQ(D->GetRecordCount(), 2);
    D->Last();
    Conn.SQLite()->ExecSQL(u"DELETE FROM T WHERE ID = 3");
    D->PSReset();
    EXPECT_TRUE(D->GetActive());
    EXPECT_EQ(D->GetRecordCount(), 1);
    EXPECT_EQ(D->FieldByName(u"ID")->GetAsInteger(), 7);
    D->Close();

    {
        // As many as the dataset has: the whole list is taken.
        TParams P(nullptr);
        P.CreateParam(ftInteger, u"P1", ptInput)->SetAsInteger(4);
        P.CreateParam(ftInteger, u"P2", ptInput)->SetAsInteger(5);
        P.CreateParam(ftInteger, u"P3", ptInput)->SetAsInteger(6);
        D->PSSetParams(&P);
        ASSERT_EQ(D->GetParams()->GetCount(), 3);
        EXPECT_EQ(D->GetParams()->GetItem(2)->GetName(), u"P3");
    }

    D->PSSetCommandText(String());  // an empty text changes nothing
    EXPECT_NE(D->GetSQL()->GetText().find(u":A"), String::npos);
    D->PSSetCommandText(u"UPDATE T SET NAME = 'by provider' WHERE ID = 9");
    D->PSExecute();
    EXPECT_EQ(Count(u"NAME = 'by provider'"), 1);
}

TEST_F(DBAccessProvider, DefaultOrderFromTheOrderByList)
{
    struct Case {
        const char16_t* SQL;
        bool HasOrder;
        const char16_t* Fields;
        const char16_t* DescFields;
    };
    const Case Cases[] = {
        {u"SELECT ID, NAME FROM T", false, u"", u""},
        {u"SELECT ID, NAME FROM T ORDER BY 2 DESC, ID", true, u"NAME;ID", u"NAME"},
        {u"SELECT ID, NAME FROM T ORDER BY \"ID\" desc, NAME DESC", true, u"ID;NAME", u"ID;NAME"},
        // Not fields: an expression's function name, a number that is no
        // integer.
        {u"SELECT ID, NAME FROM T ORDER BY LENGTH(NAME), 1.5, ID", true, u"NAME;ID", u""},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(StringToUTF8(C.SQL));
        TCustomDADataSet* D = Make(C.SQL);
        D->Open();
        std::unique_ptr<TIndexDef> Order(D->PSGetDefaultOrder());
        ASSERT_EQ(Order != nullptr, C.HasOrder);
        if (!Order)
            continue;
        EXPECT_EQ(Order->GetFields(), C.Fields);
        EXPECT_EQ(Order->GetDescFields(), C.DescFields);
    }
}

}  // namespace
