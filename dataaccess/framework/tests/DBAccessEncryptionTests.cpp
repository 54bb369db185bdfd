// The dataset's field encryption settings over the SQLite test provider:
// EncryptDataSet turning stored plain values into encrypted ones inside one
// transaction (and undoing it when a row fails), its preconditions, and the
// settings' effect on an open dataset.
#include "DBAccessDataSetTestSupport.h"

#include "framework/DBAccessService.h"

#include <functional>
#include <memory>

namespace {

class DBAccessEncryption : public SQLiteComponentTest {
protected:
    void SetUp() override
    {
        SQLiteComponentTest::SetUp();
        Conn.SQLite()->ExecSQL(u"CREATE TABLE E (ID INTEGER PRIMARY KEY, SECRET VARCHAR(400), NOTE VARCHAR(400));"
                               u"INSERT INTO E VALUES (1, 'alpha', 'n1'), (2, 'beta', 'n2'), "
                               u"(3, '\u0411\u0443\u043A\u0432\u044B', 'n3');");
        Encryptor.SetPassword(u"secret password");
        Fresh();
    }
    void TearDown() override { D.reset(); }

    // A new dataset over E with SECRET encrypted.
    void Fresh()
    {
        D = std::make_unique<TCustomDADataSet>(nullptr);
        D->SetConnection(&Conn);
        D->SetSQLText(u"SELECT ID, SECRET, NOTE FROM E ORDER BY ID");
        D->SetKeyFields(u"ID");
        D->GetEncryption()->SetEncryptor(&Encryptor);
        D->GetEncryption()->SetFields(u"SECRET");
    }

    // The text the server holds, read past the dataset.
    String Stored(const String& Column, Integer Id)
    {
        const Variant V = ServerValue(u"SELECT " + Column + u" FROM E WHERE ID = " + IntToStr(Id));
        return V.IsNull() ? String(u"<null>") : V.AsString();
    }

    // Stored values start with the hexadecimal form of the format tag.
    static bool LooksEncrypted(const String& Text) { return Text.compare(0, 8, u"C544E529") == 0; }

    TCREncryptor Encryptor{nullptr};
    std::unique_ptr<TCustomDADataSet> D;
};

TEST_F(DBAccessEncryption, EncryptDataSetEncryptsEveryStoredValueOfTheListedFields)
{
    D->Open();
    D->Next();  // the bookmark to come back to
    EXPECT_FALSE(D->GetEncryption()->IsFieldEncrypted(u"SECRET"));
    D->GetEncryption()->EncryptDataSet();

    EXPECT_EQ(D->FieldByName(u"ID")->GetAsInteger(), 2);
    EXPECT_EQ(D->GetState(), dsBrowse);
    for (Integer Id = 1; Id <= 3; ++Id) {
        EXPECT_TRUE(LooksEncrypted(Stored(u"SECRET", Id))) << Id;
        EXPECT_EQ(Stored(u"NOTE", Id), u"n" + IntToStr(Id));
    }
    EXPECT_FALSE(Conn.GetInTransaction());

    // Read back, the values are plain again (the non-Latin one included)
    // and marked as encrypted; the other field is not.
    D->Close();
    D->Open();
    const String Expected[] = {u"alpha", u"beta", u"\u0411\u0443\u043A\u0432\u044B"};
    for (const String& Text : Expected) {
        EXPECT_EQ(D->FieldByName(u"SECRET")->GetAsString(), Text);
        EXPECT_TRUE(D->GetEncryption()->IsFieldEncrypted(u"SECRET"));
        EXPECT_TRUE(D->GetEncryption()->IsFieldEncrypted(2));
        EXPECT_FALSE(D->GetEncryption()->IsFieldEncrypted(u"NOTE"));
        D->Next();
    }
}

TEST_F(DBAccessEncryption, EncryptTableEncryptsTheNamedFieldsOfEveryRow)
{
    // The table's key must be one the dataset finds by itself: an identity.
    Conn.SQLite()->ExecSQL(u"DROP TABLE E;"
                           u"CREATE TABLE E (ID INTEGER PRIMARY KEY AUTOINCREMENT, SECRET VARCHAR(400), "
                           u"NOTE VARCHAR(400));"
                           u"INSERT INTO E VALUES (1, 'alpha', 'n1'), (2, 'beta', 'n2'), "
                           u"(3, '\u0411\u0443\u043A\u0432\u044B', 'n3');");
    Conn.EncryptTable(u"E", &Encryptor, u"SECRET;NOTE");
    for (Integer Id = 1; Id <= 3; ++Id) {
        EXPECT_TRUE(LooksEncrypted(Stored(u"SECRET", Id))) << Id;
        EXPECT_TRUE(LooksEncrypted(Stored(u"NOTE", Id))) << Id;
        EXPECT_EQ(Stored(u"ID", Id), IntToStr(Id));
    }
    EXPECT_FALSE(Conn.GetInTransaction());

    // A dataset that knows the fields reads the plain values back.
    D->GetEncryption()->SetFields(u"SECRET;NOTE");
    D->Open();
    EXPECT_EQ(D->FieldByName(u"SECRET")->GetAsString(), u"alpha");
    EXPECT_EQ(D->FieldByName(u"NOTE")->GetAsString(), u"n1");
    D->Last();
    EXPECT_EQ(D->FieldByName(u"SECRET")->GetAsString(), u"\u0411\u0443\u043A\u0432\u044B");
}

TEST_F(DBAccessEncryption, AFailingRowRollsBackTheRowsBeforeIt)
{
    Conn.SQLite()->ExecSQL(u"CREATE TRIGGER E_NO_THREE BEFORE UPDATE ON E WHEN NEW.ID = 3 "
                           u"BEGIN SELECT RAISE(ABORT, 'row three is locked'); END;");
    D->Open();
    EXPECT_THROW(D->GetEncryption()->EncryptDataSet(), Exception);
    EXPECT_FALSE(Conn.GetInTransaction());
    EXPECT_EQ(Stored(u"SECRET", 1), u"alpha");
    EXPECT_EQ(Stored(u"SECRET", 2), u"beta");
    EXPECT_EQ(D->GetState(), dsBrowse);
    EXPECT_EQ(D->FieldByName(u"ID")->GetAsInteger(), 1);
}

TEST_F(DBAccessEncryption, ATransactionOfTheCallerIsLeftToTheCaller)
{
    D->Open();
    Conn.StartTransaction();
    D->GetEncryption()->EncryptDataSet(false);
    EXPECT_TRUE(Conn.GetInTransaction());
    EXPECT_TRUE(LooksEncrypted(Stored(u"SECRET", 1)));
    Conn.Rollback();
    EXPECT_EQ(Stored(u"SECRET", 1), u"alpha");

    // Asked to, it commits the caller's transaction as well.
    Conn.StartTransaction();
    D->GetEncryption()->EncryptDataSet(true);
    EXPECT_FALSE(Conn.GetInTransaction());
    EXPECT_TRUE(LooksEncrypted(Stored(u"SECRET", 2)));
}

TEST_F(DBAccessEncryption, PreconditionsAreCheckedBeforeAnyRowIsTouched)
{
    struct Case {
        const char* Name;
        std::function<void()> Arrange;
        String Message;
    };
    const Case Cases[] = {
        {"edit state", [&] { D->Edit(); }, u"DataSet must be in the dsBrowse state"},
        {"pending updates",
         [&] {
             D->Close();
             D->SetCachedUpdates(true);
             D->Open();
             D->Edit();
             D->FieldByName(u"NOTE")->SetAsString(u"changed");
             D->Post();
         },
         u"DataSet must not have pending updates"},
        {"no encryptor", [&] { D->GetEncryption()->SetEncryptor(nullptr); D->Open(); }, u"Encryptor is not defined"},
        {"no fields",
         [&] {
             D->Close();
             D->GetEncryption()->SetFields(String());
             D->Open();
         },
         u"Fields for encryption are not defined"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        Fresh();
        D->Open();
        C.Arrange();
        try {
            D->GetEncryption()->EncryptDataSet();
            ADD_FAILURE() << "no error";
        } catch (const Exception& E) {
            EXPECT_EQ(E.GetMessage(), C.Message);
        }
        EXPECT_EQ(Stored(u"SECRET", 1), u"alpha");
    }
}

TEST_F(DBAccessEncryption, SettingsOnAnOpenDataSet)
{
    D->Open();
    // The same field list changes nothing; another needs the dataset closed.
    D->GetEncryption()->SetFields(u"SECRET");
    EXPECT_TRUE(D->GetActive());
    EXPECT_THROW(D->GetEncryption()->SetFields(u"NOTE"), Exception);
    EXPECT_EQ(D->GetEncryption()->GetFields(), u"SECRET");

    // A new encryptor closes the dataset: its rows were read with the old one.
    TCREncryptor Other(nullptr);
    Other.SetPassword(u"other");
    D->GetEncryption()->SetEncryptor(&Other);
    EXPECT_FALSE(D->GetActive());
    EXPECT_FALSE(D->GetPrepared());

    // A freed encryptor is forgotten.
    {
        TCREncryptor Short(nullptr);
        D->GetEncryption()->SetEncryptor(&Short);
    }
    EXPECT_EQ(D->GetEncryption()->GetEncryptor(), nullptr);

    // Copies travel with the dataset.
    D->GetEncryption()->SetEncryptor(&Encryptor);
    TCustomDADataSet Copy(nullptr);
    Copy.Assign(D.get());
    EXPECT_EQ(Copy.GetEncryption()->GetEncryptor(), &Encryptor);
    EXPECT_EQ(Copy.GetEncryption()->GetFields(), u"SECRET");
}

TEST(DBAccessEncryptionWideMemo, BothFormsDecryptAsTheRecordSetReadsThem)
{
    // A wide memo reaches the server either as a value or as a blob; the
    // record set reads the stored text back as UTF-16 and decrypts it as
    // such, so both forms must go as UTF-16, whatever the characters.
    TCREncryptor Encryptor(nullptr);
    Encryptor.SetPassword(u"pw");
    const String Text = u"Stra\u00DFe \u0411\u0443\u043A\u0432\u044B \U0001F600";
    for (const bool AsBlob : {false, true}) {
        SCOPED_TRACE(AsBlob ? "blob" : "value");
        TParamDesc P;
        P.SetDataType(dtWideMemo);
        P.SetEncryptor(TCREncryptorUtils::Encryptor(&Encryptor));
        String Stored;
        if (AsBlob) {
            auto* Blob = new TBlob(true);
            Blob->SetAsWideString(Text);
            P.SetObject(Blob);
            Stored = static_cast<TBlob*>(P.GetObject())->GetAsWideString();
            Blob->Release();
        } else {
            P.SetValue(Text);
            Stored = P.GetValue().AsString();
        }
        ASSERT_NE(Stored, Text);
        Cardinal Length = static_cast<Cardinal>(Stored.size() * 2);
        ASSERT_TRUE(Encryptor.DecryptValue(Stored.data(), dtWStr, Length));
        EXPECT_TRUE(String(Stored.data(), Length / 2) == Text);
    }
}

}  // namespace
