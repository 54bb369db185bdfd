// A TMSQuery with an encrypted field, over tables of the private PostgreSQL
// server: edits and deletes of records found by that field reach the
// server, whether the field is the key or the table has none (every field
// then finds the row), with StrictUpdate on and off and with cached
// updates. The encryption is salted, so a row is found by the value the
// server holds, not by the value encrypted once more; a row the dataset
// wrote itself is found by the form it wrote. A refresh (asked for, or
// after an insert or update, or before an edit) and an optimistic lock's
// check read the row's plain values, also when the key is encrypted.
#include "OLEDBConnectionTestSupport.h"
#include "sqlserver/MSAccess.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace MSEncryptedEditsPgTest {

// The server's own values of a column, read past the encryption.
std::vector<std::string> ServerValues(TMSConnection& C, const String& Column)
{
    TMSQuery q(nullptr);
    q.SetConnection(&C);
    q.SetSQLText(u"SELECT " + Column + u" FROM MsEnc ORDER BY NAME");
    q.Open();
    std::vector<std::string> values;
    for (; !q.GetEof(); q.Next())
        values.push_back(StringToUTF8(q.FieldByName(Column)->GetAsString()));
    return values;
}

void ConnectToPg(TMSConnection& c, TPgCluster* cluster)
{
    OLEDBConnTest::RegisterPg(cluster);
    c.SetLoginPrompt(false);
    c.SetDatabase(u"postgres");
    c.Connect();
    c.ExecSQL(u"CREATE SCHEMA IF NOT EXISTS postgres");
}

TEST(MSEncryptedEditsPg, EditAndDeleteFindTheRowByItsStoredForm)
{
    KVX_REQUIRE_PG(cluster);
    TMSConnection c(nullptr);
    ConnectToPg(c, cluster);
    TCREncryptor enc(nullptr);
    enc.SetPassword(u"encrypted edits");

    // Returned parameters must not bring the stored form into the record.
    const struct {
        bool Keyed, Strict, ReturnParams;
    } cases[] = {{true, true, false}, {true, false, true}, {false, true, true}, {false, false, false}};
    for (const auto& t : cases) {
        SCOPED_TRACE(::testing::Message() << "keyed " << t.Keyed << " strict " << t.Strict << " return params "
                                          << t.ReturnParams);
        c.ExecSQL(u"DROP TABLE IF EXISTS MsEnc");
        c.ExecSQL(t.Keyed ? u"CREATE TABLE MsEnc (CODE varchar(200) PRIMARY KEY, NAME varchar(20))"
                          : u"CREATE TABLE MsEnc (CODE varchar(200), NAME varchar(20))");
        auto open = [&](TMSQuery& q) {
            q.SetConnection(&c);
            q.SetSQLText(u"SELECT CODE, NAME FROM MsEnc");
            q.GetEncryption()->SetEncryptor(&enc);
            q.GetEncryption()->SetFields(u"CODE");
            q.GetOptions()->SetStrictUpdate(t.Strict);
            q.GetOptions()->SetReturnParams(t.ReturnParams);
            q.Open();
        };
        auto edit = [](TMSQuery& q, const char16_t* Code, const char16_t* Name) {
            ASSERT_TRUE(q.Locate(u"CODE", Variant(String(Code)), {}));
            q.Edit();
            q.FieldByName(u"NAME")->SetAsString(Name);
            q.Post();
        };
        {
            TMSQuery q(nullptr);
            open(q);
            for (const char16_t* code : {u"a", u"b", u"c"}) {
                q.Append();
                q.FieldByName(u"CODE")->SetAsString(code);
                q.FieldByName(u"NAME")->SetAsString(String(code) + u"0");
                q.Post();
            }
            // Rows this dataset inserted, found by the form it wrote.
            edit(q, u"a", u"a1");
            EXPECT_EQ(StringToUTF8(q.FieldByName(u"CODE")->GetAsString()), "a");
            ASSERT_TRUE(q.Locate(u"CODE", Variant(String(u"c")), {}));
            q.Delete();
        }
        EXPECT_EQ(ServerValues(c, u"NAME"), (std::vector<std::string>{"a1", "b0"}));

        // Rows as fetched, then a row this dataset updated, edited again.
        TMSQuery q(nullptr);
        open(q);
        edit(q, u"b", u"b1");
        edit(q, u"b", u"b2");
        EXPECT_EQ(ServerValues(c, u"NAME"), (std::vector<std::string>{"a1", "b2"}));
        ASSERT_TRUE(q.Locate(u"CODE", Variant(String(u"a")), {}));
        q.Delete();
        EXPECT_EQ(ServerValues(c, u"NAME"), (std::vector<std::string>{"b2"}));
        EXPECT_EQ(q.GetRecordCount(), 1);
        // The value the server holds is no plain text.
        const std::vector<std::string> codes = ServerValues(c, u"CODE");
        ASSERT_EQ(codes.size(), 1u);
        EXPECT_NE(codes[0], "b");

        // Cached updates, applied later: by the form fetched, then by the
        // form the first apply wrote.
        TMSQuery cached(nullptr);
        cached.SetCachedUpdates(true);
        open(cached);
        for (const char16_t* name : {u"b3", u"b4"}) {
            edit(cached, u"b", name);
            cached.ApplyUpdates();
            cached.CommitUpdates();
        }
        EXPECT_EQ(ServerValues(c, u"NAME"), (std::vector<std::string>{"b4"}));
    }
    c.ExecSQL(u"DROP TABLE IF EXISTS MsEnc");
}

TEST(MSEncryptedEditsPg, RefreshesAndLockChecksReadThePlainValues)
{
    KVX_REQUIRE_PG(cluster);
    TMSConnection c(nullptr);
    ConnectToPg(c, cluster);
    // A table each for a plain and an encrypted key, both made before any
    // statement describes them: the PostgreSQL driver loses a table's
    // column description (48 bytes) when the connection drops the table
    // while a statement it keeps prepared (the refresh's) holds it.
    c.ExecSQL(u"DROP TABLE IF EXISTS MsEncR");
    c.ExecSQL(u"DROP TABLE IF EXISTS MsEncRK");
    c.ExecSQL(u"CREATE TABLE MsEncR (ID int PRIMARY KEY, CODE varchar(200), NAME varchar(20))");
    c.ExecSQL(u"CREATE TABLE MsEncRK (ID int, CODE varchar(200) PRIMARY KEY, NAME varchar(20))");
    TCREncryptor enc(nullptr);
    enc.SetPassword(u"encrypted refresh");
    String table;
    auto open = [&](TMSQuery& q) {
        q.SetConnection(&c);
        q.SetSQLText(u"SELECT ID, CODE, NAME FROM " + table);
        q.GetEncryption()->SetEncryptor(&enc);
        q.GetEncryption()->SetFields(u"CODE");
        q.Open();
    };
    auto text = [](TMSQuery& q) {
        return StringToUTF8(q.FieldByName(u"ID")->GetAsString() + u"|" + q.FieldByName(u"CODE")->GetAsString() +
                            u"|" + q.FieldByName(u"NAME")->GetAsString());
    };
    // Every row as the server holds it, read past the encryption.
    auto serverRows = [&] {
        TMSQuery q(nullptr);
        open(q);
        q.SetIndexFieldNames(u"ID");
        std::vector<std::string> rows;
        for (q.First(); !q.GetEof(); q.Next())
            rows.push_back(text(q));
        return rows;
    };
    // Another user's edit of a row.
    auto change = [&](Integer Id, const char16_t* Code, const char16_t* Name) {
        TMSQuery w(nullptr);
        open(w);
        ASSERT_TRUE(w.Locate(u"ID", Variant(Id), {}));
        w.Edit();
        if (Code != nullptr)
            w.FieldByName(u"CODE")->SetAsString(Code);
        w.FieldByName(u"NAME")->SetAsString(Name);
        w.Post();
    };

    for (const bool keyEncrypted : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "key encrypted " << keyEncrypted);
        table = keyEncrypted ? u"MsEncRK" : u"MsEncR";
        TMSQuery q(nullptr);
        open(q);
        q.SetRefreshOptions({roAfterInsert, roAfterUpdate});
        for (Integer id : {1, 2}) {
            q.Append();
            q.FieldByName(u"ID")->SetAsInteger(id);
            q.FieldByName(u"CODE")->SetAsString(u"code" + IntToStr(id));
            q.FieldByName(u"NAME")->SetAsString(u"name" + IntToStr(id));
            q.Post();
            const std::string n = std::to_string(id);
            EXPECT_EQ(text(q), n + "|code" + n + "|name" + n);
        }
        ASSERT_TRUE(q.Locate(u"ID", Variant(1), {}));
        q.Edit();
        q.FieldByName(u"NAME")->SetAsString(u"edited");
        q.Post();
        EXPECT_EQ(text(q), "1|code1|edited");

        // An encrypted key stays as it was; otherwise the code changes too.
        const std::string code2 = keyEncrypted ? "code2" : "other";
        change(2, keyEncrypted ? nullptr : u"other", u"theirs");
        ASSERT_TRUE(q.Locate(u"ID", Variant(2), {}));
        q.RefreshRecord();
        EXPECT_EQ(q.GetRowsAffected(), 1);
        EXPECT_EQ(text(q), "2|" + code2 + "|theirs");

        change(2, nullptr, u"again");
        q.SetRefreshOptions({roBeforeEdit});
        q.Edit();
        EXPECT_EQ(text(q), "2|" + code2 + "|again");
        q.FieldByName(u"NAME")->SetAsString(u"mine");
        q.Post();

        // The lock's check compares the plain values it reads with the record's.
        q.SetRefreshOptions({});
        q.SetLockMode(lmOptimistic);
        ASSERT_TRUE(q.Locate(u"ID", Variant(1), {}));
        q.Edit();
        q.FieldByName(u"NAME")->SetAsString(u"locked");
        EXPECT_NO_THROW(q.Post());
        EXPECT_EQ(serverRows(), (std::vector<std::string>{"1|code1|locked", "2|" + code2 + "|mine"}));
    }
    // The kept statements go with the session, before the drops.
    c.Disconnect();
    c.Connect();
    c.ExecSQL(u"DROP TABLE MsEncR");
    c.ExecSQL(u"DROP TABLE MsEncRK");
}

} // namespace MSEncryptedEditsPgTest
