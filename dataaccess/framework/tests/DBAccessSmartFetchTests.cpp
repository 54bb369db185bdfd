// Smart fetch as an application meets it: a dataset opened with smart fetch
// on gives the rows, values, Locate and sort results, memo values included,
// that it gives with smart fetch off; with live blocks on and off and with
// an encrypted key field.
#include "DBAccessDataSetTestSupport.h"

#include <string>
#include <vector>

namespace {

class DBAccessSmartFetch : public SQLiteComponentTest {
protected:
    void SetUp() override
    {
        SQLiteComponentTest::SetUp();
        // Names out of key order and every fifth memo null, 30 rows in
        // blocks of 4.
        Conn.SQLite()->ExecSQL(
            u"CREATE TABLE S (ID INTEGER PRIMARY KEY, CODE VARCHAR(400), NAME VARCHAR(20), NOTE NTEXT);"
            u"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 30) "
            u"INSERT INTO S SELECT x, 'c' || x, printf('name %02d', (x * 7) % 31), "
            u"CASE WHEN x % 5 = 0 THEN NULL ELSE 'note ' || x END FROM n;");
        Encryptor.SetPassword(u"smart fetch");
    }

    std::unique_ptr<TCustomDADataSet> Make(bool Smart, bool LiveBlock, bool EncryptedKey)
    {
        auto D = std::make_unique<TCustomDADataSet>(nullptr);
        D->SetConnection(&Conn);
        D->SetSQLText(u"SELECT ID, CODE, NAME, NOTE FROM S ORDER BY ID");
        D->SetFetchRows(4);
        if (EncryptedKey) {
            D->GetEncryption()->SetEncryptor(&Encryptor);
            D->GetEncryption()->SetFields(u"CODE");
        }
        D->SetKeyFields(u"CODE");
        D->GetSmartFetch()->SetLiveBlock(LiveBlock);
        D->GetSmartFetch()->SetEnabled(Smart);
        return D;
    }

    static std::string Text(TField* F) { return F->GetIsNull() ? "<null>" : StringToUTF8(F->GetAsString()); }

    // Every row from the first, every field read.
    static std::vector<std::string> Rows(TCustomDADataSet* D)
    {
        std::vector<std::string> rows;
        for (D->First(); !D->GetEof(); D->Next())
            rows.push_back(Text(D->FieldByName(u"ID")) + "|" + Text(D->FieldByName(u"CODE")) + "|" +
                           Text(D->FieldByName(u"NAME")) + "|" + Text(D->FieldByName(u"NOTE")));
        return rows;
    }

    // The server's own value, read past the dataset.
    std::string Stored(const String& Column, Integer Id)
    {
        const Variant V = ServerValue(u"SELECT " + Column + u" FROM S WHERE ID = " + IntToStr(Id));
        return V.IsNull() ? "<null>" : StringToUTF8(V.AsString());
    }

    TCREncryptor Encryptor{nullptr};
};

TEST_F(DBAccessSmartFetch, SameRowsValuesLocateAndSortAsWithoutIt)
{
    struct Case {
        bool Smart, LiveBlock, EncryptedKey;
    };
    // The plain cases first: the encrypted ones encrypt the stored codes.
    const Case cases[] = {{false, true, false}, {true, true, false},  {true, false, false},
                          {false, true, true},  {true, true, true},   {true, false, true}};
    std::vector<std::string> expected, expectedSorted;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "smart " << c.Smart << " live block " << c.LiveBlock << " encrypted key "
                                          << c.EncryptedKey);
        if (c.EncryptedKey && !c.Smart)
            for (Integer id = 1; id <= 30; ++id) {
                const String plain = u"c" + IntToStr(id);
                Cardinal len = static_cast<Cardinal>(plain.size() * 2);
                const String cipher =
                    Encryptor.EncryptValue(reinterpret_cast<const AnsiChar*>(plain.data()), dtWStr, len).AsString();
                Conn.SQLite()->ExecSQL(u"UPDATE S SET CODE = '" + cipher + u"' WHERE ID = " + IntToStr(id));
            }
        auto D = Make(c.Smart, c.LiveBlock, c.EncryptedKey);
        D->Open();
        const std::vector<std::string> rows = Rows(D.get());
        if (!c.Smart && !c.EncryptedKey) {
            expected = rows;
            ASSERT_EQ(expected.size(), 30u);
            EXPECT_EQ(expected[4], "5|c5|name 04|<null>");
        }
        else
            EXPECT_EQ(rows, expected);
        EXPECT_EQ(D->GetRecordCount(), 30);

        // By a field the keys leave out, then by the key, in a later block.
        EXPECT_TRUE(D->Locate(u"NAME", Variant(String(u"name 25")), {}));
        EXPECT_EQ(D->FieldByName(u"ID")->GetAsInteger(), 8);
        EXPECT_TRUE(D->Locate(u"CODE", Variant(String(u"c27")), {}));
        EXPECT_EQ(Text(D->FieldByName(u"NOTE")), "note 27");
        // A miss walks every block; the current record keeps its values.
        EXPECT_FALSE(D->Locate(u"NAME", Variant(String(u"nobody")), {}));
        EXPECT_EQ(Text(D->FieldByName(u"NAME")), "name 03");
        EXPECT_EQ(Text(D->FieldByName(u"NOTE")), "note 27");
        EXPECT_TRUE(D->Locate(u"NOTE", Variant(String(u"note 3")), {}));
        EXPECT_EQ(D->FieldByName(u"ID")->GetAsInteger(), 3);

        // A sort needs a store whose blocks may go: live blocks forbid it.
        if (!c.Smart || !c.LiveBlock) {
            D->SetIndexFieldNames(u"NAME DESC");
            const std::vector<std::string> sorted = Rows(D.get());
            if (!c.Smart && !c.EncryptedKey) {
                expectedSorted = sorted;
                EXPECT_EQ(expectedSorted.front(), "22|c22|name 30|note 22");
            }
            else
                EXPECT_EQ(sorted, expectedSorted);
            D->SetIndexFieldNames(String());
        }

        // Edit and post a record whose data came by key (an update finds
        // its row by the key's value as read: the plain keys only).
        if (c.EncryptedKey)
            continue;
        ASSERT_TRUE(D->Locate(u"ID", Variant(12), {}));
        D->Edit();
        D->FieldByName(u"NAME")->SetAsString(u"edited");
        D->Post();
        EXPECT_EQ(Text(D->FieldByName(u"NOTE")), "note 12");
        EXPECT_EQ(Stored(u"NAME", 12), "edited");
        D->Close();
        D->Open();
        ASSERT_TRUE(D->Locate(u"ID", Variant(12), {}));
        EXPECT_EQ(Text(D->FieldByName(u"NAME")), "edited");
        D->Edit();
        D->FieldByName(u"NAME")->SetAsString(u"name 22");
        D->Post();
    }
}

} // namespace
