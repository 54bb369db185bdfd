// Key-first fetching over the SQLite test provider: the three statements,
// data arriving block by block as records are looked at, rows deleted on
// the server in between, live blocks and the blobs dropped blocks give
// back, the saved settings, and a full block of the largest fetch size.
#include "SQLiteProvider.h"

#include "framework/DASQLGenerator.h"
#include "store/CREncryption.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class NoService : public TSQLGeneratorService {
public:
    void* GetOldRecBuf() override { return nullptr; }
    void* GetNewRecBuf() override { return nullptr; }
    String BaseSQL() override { return String(); }
    String FinalSQL() override { return String(); }
    String FilterSQL() override { return String(); }
};

// Counts the data-by-key statements and can stand in for a server that
// takes a key list of any length (SQLite caps both the markers and the
// depth of an expression far below a full block).
class CountingRecordSet : public TSQLiteRecordSet {
public:
    void ExecCommand() override
    {
        if (GetSmartFetchState() == sfDataByKey) {
            ++DataFetches;
            LastSQL = GetCommand()->GetSQL();
            FetchRowsSeen = GetFetchRows();
            if (!ReplacementSQL.empty())
                SetCommandSQL(ReplacementSQL);
        }
        TSQLiteRecordSet::ExecCommand();
    }

    Integer DataFetches = 0;
    Integer FetchRowsSeen = 0;
    String LastSQL;
    String ReplacementSQL;
};

class SmartFetchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Conn.Connect(u":memory:");
        Conn.ExecSQL(u"CREATE TABLE Items (ID INTEGER, Name VARCHAR(20), Qty INTEGER);"
                     u"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 10) "
                     u"INSERT INTO Items SELECT x, 'item ' || x, x * 10 FROM n;");
    }

    void Open(const String& SQL = u"SELECT ID, Name, Qty FROM Items WHERE Qty >= :MinQty ORDER BY ID",
              Integer FetchRows = 4, bool FetchAll = false)
    {
        Rs = std::make_unique<CountingRecordSet>();
        Rs->SetConnection(&Conn);
        Rs->SetSQL(SQL);
        if (Rs->GetCommand()->GetParams()->GetCount() > 0)
            Rs->GetCommand()->GetParams()->GetItems(0)->SetValue(Variant(20));
        Rs->SetProp(propFetchRows, Variant(FetchRows));
        Rs->SetProp(propFetchAll, Variant(FetchAll));
        Rs->SetProp(propKeyFields, Variant(String(u"ID")));
        if (Encryptor) {
            Rs->SetEncryptor(Encryptor);
            Rs->SetProp(propEncryptedFields, Variant(EncryptedFields));
        }
        Rs->ReplacementSQL = ReplacementSQL;
        Rs->SetSmartFetchState(sfMetaInfo);
        Gen = std::make_unique<TDASQLGenerator>(SQLGeneratorServiceClassOf<NoService>());
        Gen->SetIRecordSet(Rs.get());
        Rs->SetSQLGenerator(Gen.get());
        Rs->Open();
    }

    void TearDown() override
    {
        if (Buf)
            Rs->FreeRecBuf(Buf);
    }

    // Moves to the N-th record (1-based) and reads it into Buf.
    void* Record(Integer N)
    {
        if (!Buf)
            Rs->AllocRecBuf(Buf);
        Rs->SetToBegin();
        for (Integer i = 0; i < N; ++i)
            Rs->GetNextRecord(Buf);
        return Buf;
    }

    Variant Value(void* Rec, const String& Name)
    {
        // The read itself completes a keys-only record.
        TFieldDesc* f = Rs->GetFields().FieldByName(Name);
        Variant v;
        Rs->GetFieldAsVariant(f, Rec, v);
        return v;
    }

    // Eight rows with a memo each, held in blobs.
    void OpenNotes()
    {
        Conn.ExecSQL(u"CREATE TABLE Notes (ID INTEGER, Body NTEXT);"
                     u"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 8) "
                     u"INSERT INTO Notes SELECT x, 'note ' || x FROM n;");
        Open(u"SELECT ID, Body FROM Notes ORDER BY ID");
    }

    void GetKeyFields(TSmartFetchInfo& Info) { Rs->GetKeyFieldDescs(Info.KeyFieldDescs); }

    TSQLiteConnection Conn;
    TCREncryptor* Encryptor = nullptr;
    String EncryptedFields;
    String ReplacementSQL;
    std::unique_ptr<CountingRecordSet> Rs;
    std::unique_ptr<TDASQLGenerator> Gen;
    void* Buf = nullptr;
};

TEST_F(SmartFetchTest, KeysFirstThenDataBlockByBlock)
{
    Open();
    EXPECT_EQ(Rs->GetSmartFetchState(), sfDataByKey);
    EXPECT_EQ(Rs->GetRecordCount(), 9); // the user's parameter still filters
    EXPECT_EQ(Rs->GetFields().GetCount(), 3);

    // The key is there without asking the server again.
    const Integer steps = Conn.GetStepCount();
    EXPECT_EQ(Value(Record(1), u"ID").AsInteger(), 2);
    EXPECT_EQ(Conn.GetStepCount(), steps);
    EXPECT_EQ(Rs->DataFetches, 0);

    EXPECT_EQ(Value(Record(1), u"Name").AsString(), u"item 2");
    EXPECT_EQ(Rs->DataFetches, 1);
    EXPECT_EQ(Rs->LastSQL, u"SELECT ID, Name, Qty FROM Items WHERE (Qty >= ?) AND ((ID=?) OR (ID=?) OR (ID=?) OR "
                           u"(ID=?))  ORDER BY ID"); // the condition closes with a blank of its own
    EXPECT_EQ(Rs->FetchRowsSeen, 4);
    // The rest of the block came with it.
    EXPECT_EQ(Value(Record(4), u"Qty").AsInteger(), 50);
    EXPECT_EQ(Rs->DataFetches, 1);
    for (Integer n = 1; n <= 9; ++n) {
        void* rec = Record(n);
        EXPECT_EQ(Value(rec, u"Name").AsString(), u"item " + IntToStr(n + 1));
        EXPECT_EQ(Value(rec, u"Qty").AsInteger(), (n + 1) * 10);
    }
    EXPECT_EQ(Rs->DataFetches, 3);
}

TEST_F(SmartFetchTest, StatementTexts)
{
    Open();
    EXPECT_EQ(Gen->GenerateSmartFetchKeyOnlySQL({}), u"SELECT ID FROM Items WHERE Qty >= :MinQty ORDER BY ID");
    TFieldDescArray prefetched{static_cast<TCRFieldDesc*>(Rs->GetFields().FieldByName(u"Name")),
                               static_cast<TCRFieldDesc*>(Rs->GetFields().FieldByName(u"ID"))};
    EXPECT_EQ(Gen->GenerateSmartFetchKeyOnlySQL(prefetched),
              u"SELECT ID, Name FROM Items WHERE Qty >= :MinQty ORDER BY ID");
    Rs->Close();

    // The outermost SELECT of a WITH statement; the inner ones stay.
    Open(u"WITH w AS (SELECT ID, Name FROM Items) SELECT ID, Name FROM w ORDER BY ID");
    EXPECT_EQ(Gen->GenerateSmartFetchKeyOnlySQL({}),
              u"WITH w AS (SELECT ID, Name FROM Items) SELECT ID FROM w ORDER BY ID");
    EXPECT_EQ(Value(Record(3), u"Name").AsString(), u"item 3");

    // Without substitution the key markers carry the row's number.
    Rs->Close();
    Open(u"SELECT ID, Name FROM Items WHERE ID <= 2");
    Gen->SetSubstituteParamName(false);
    TSmartFetchInfo info;
    GetKeyFields(info);
    Gen->PrepareSmartFetchDataByKeySQL(u"SELECT ID, Name FROM Items", &info);
    TDAParamsInfo params;
    const PBlockHeader block = Rs->GetBlockMan()->GetFirstBlock();
    EXPECT_EQ(Gen->GenerateSmartFetchDataByKeySQL(&info, &params, block),
              u"SELECT ID, Name FROM Items\r\nWHERE ((ID=:P_0_ID) OR (ID=:P_1_ID)) ");
    ASSERT_EQ(params.GetCount(), 2);
    EXPECT_EQ(params.GetItem(1)->ParamRef->GetValue().AsInteger(), 2);
}

TEST_F(SmartFetchTest, RowDeletedBeforeItsDataIsFetchedDisappears)
{
    Open(u"SELECT ID, Name FROM Items ORDER BY ID");
    void* held = nullptr;
    Rs->AllocRecBuf(held);
    Rs->SetToBegin();
    Rs->GetNextRecord(held);
    Rs->GetNextRecord(held); // ID 2, keys only
    Conn.ExecSQL(u"DELETE FROM Items WHERE ID = 2");

    EXPECT_EQ(Value(Record(1), u"Name").AsString(), u"item 1");
    EXPECT_EQ(Rs->GetRecordCount(), 9);
    EXPECT_EQ(Value(Record(2), u"ID").AsInteger(), 3);
    EXPECT_EQ(Value(Record(2), u"Name").AsString(), u"item 3");
    try {
        Rs->CheckFetched(held, Rs->GetFields().FieldByName(u"Name"));
        FAIL() << "no error";
    }
    catch (ESmartFetchError& e) {
        EXPECT_EQ(e.GetMessage(), u"Record is not found");
    }
    Rs->FreeRecBuf(held);
}

TEST_F(SmartFetchTest, EncryptedFieldsArriveDecryptedWithTheirData)
{
    TCREncryptor enc(nullptr);
    enc.SetPassword(u"pass");
    const auto Cipher = [&enc](const String& Plain) {
        Cardinal len = static_cast<Cardinal>(Plain.size() * 2);
        return enc.EncryptValue(reinterpret_cast<const AnsiChar*>(Plain.data()), dtWStr, len).AsString();
    };
    Conn.ExecSQL(u"CREATE TABLE Vault (ID INTEGER, Code VARCHAR(200), Note VARCHAR(200));"
                 u"INSERT INTO Vault VALUES (1, '" + Cipher(u"c1") + u"', '" + Cipher(u"first note") + u"'),"
                 u"(2, '" + Cipher(u"c2") + u"', '" + Cipher(u"second note") + u"'),"
                 u"(3, '" + Cipher(u"c3") + u"', 'plain note');");
    Encryptor = &enc;
    EncryptedFields = u"Code;Note";
    Open(u"SELECT ID, Code, Note FROM Vault ORDER BY ID");
    EXPECT_EQ(Value(Record(1), u"Note").AsString(), u"first note");
    EXPECT_EQ(Value(Record(2), u"Code").AsString(), u"c2");
    EXPECT_EQ(Value(Record(3), u"Note").AsString(), u"plain note");
    EXPECT_EQ(Rs->DataFetches, 1);

    // An encrypted key: the statement as generated finds the rows by the
    // keys as the server stores them (the encryption is salted: encrypting
    // the plain key again gives another text), and the fetched rows match
    // the held keys once both are decrypted. Else every row would count as
    // deleted on the server.
    Open(u"SELECT Code, ID, Note FROM Vault ORDER BY ID");
    Rs->Close();
    Rs->SetProp(propKeyFields, Variant(String(u"Code")));
    Rs->Open();
    EXPECT_EQ(Value(Record(2), u"Note").AsString(), u"second note");
    EXPECT_NE(Rs->LastSQL.find(u"WHERE ((Code=?) OR (Code=?) OR (Code=?))"), String::npos)
        << StringToUTF8(Rs->LastSQL);
    EXPECT_EQ(Rs->GetRecordCount(), 3);
    EXPECT_EQ(Value(Record(3), u"Code").AsString(), u"c3");
    EXPECT_EQ(Value(Record(1), u"Note").AsString(), u"first note");
}

TEST_F(SmartFetchTest, OnlyReferencedBlocksStayLive)
{
    Open(u"SELECT ID, Name FROM Items ORDER BY ID");
    void* rec = Record(1);
    Value(rec, u"Name");
    Rs->AddRef(rec);
    Value(Record(5), u"Name");                    // block 2; block 1 is referenced
    EXPECT_EQ(Rs->GetFetchedBlocks().size(), 2u);
    Value(Record(1), u"Name");
    EXPECT_EQ(Rs->DataFetches, 2);
    Rs->ReleaseRef(Record(1));
    Value(Record(9), u"Name");                    // blocks 1 and 2 are given up
    EXPECT_EQ(Rs->GetFetchedBlocks().size(), 1u);
    Value(Record(1), u"Name");
    EXPECT_EQ(Rs->DataFetches, 4);

    Rs->Close();
    Rs->SetProp(propLiveBlockOnSmartFetch, Variant(false));
    Rs->Open();
    rec = Record(1);
    Value(rec, u"Name");
    Rs->AddRef(rec);
    Value(Record(5), u"Name");
    Value(Record(1), u"Name");
    EXPECT_EQ(Rs->DataFetches, 4 + 3);
}

TEST_F(SmartFetchTest, DroppedBlocksGiveBackTheirBlobs)
{
    OpenNotes();
    TFieldDesc* body = Rs->GetFields().FieldByName(u"Body");
    ASSERT_TRUE(body->GetIsBlob());
    EXPECT_EQ(Value(Record(1), u"Body").AsString(), u"note 1");
    // A reference of the test's own outlives the record's.
    TBlob* blob = Rs->GetBlob(body, Buf);
    ASSERT_NE(blob, nullptr);
    blob->AddRef();
    const Integer held = blob->GetRefCount();

    Value(Record(5), u"Body"); // block 1 is referenced by no record: it goes
    EXPECT_EQ(Rs->GetFetchedBlocks().size(), 1u);
    EXPECT_EQ(blob->GetRefCount(), 1) << "held before: " << held;
    blob->Free();

    // The key stayed, so the record's data comes back by it.
    EXPECT_EQ(Value(Record(1), u"ID").AsInteger(), 1);
    EXPECT_EQ(Rs->DataFetches, 2);
    EXPECT_EQ(Value(Record(1), u"Body").AsString(), u"note 1");
    EXPECT_EQ(Rs->DataFetches, 3);
    EXPECT_EQ(Value(Record(6), u"Body").AsString(), u"note 6");
}

TEST_F(SmartFetchTest, AReferencedCopyTakesTheDataWithReferencesOfItsOwn)
{
    OpenNotes();
    void* held = nullptr;
    Rs->AllocRecBuf(held);
    Rs->SetToBegin();
    Rs->GetNextRecord(held); // ID 1, keys only
    // As a dataset's record buffer does: references of its own.
    Rs->AddRefComplexFields(held, true);
    Rs->AddRef(held);
    EXPECT_EQ(Value(held, u"Body").AsString(), u"note 1");
    Rs->ReleaseRef(held);
    Rs->FreeComplexFields(held, true);
    Rs->FreeRecBuf(held);
    // The record's own blob outlives the copy.
    EXPECT_EQ(Value(Record(1), u"Body").AsString(), u"note 1");
    EXPECT_EQ(Rs->DataFetches, 1);
}

TEST_F(SmartFetchTest, CloseRestoresTheUsersSettingsAndReopenRunsAgain)
{
    Open(u"SELECT ID, Name, Qty FROM Items WHERE Qty >= :MinQty ORDER BY ID", 3, false);
    Value(Record(1), u"Name");
    Rs->Close();
    EXPECT_EQ(Rs->GetFetchRows(), 3);
    EXPECT_FALSE(Rs->GetFetchAll());
    EXPECT_EQ(Rs->GetCommand()->GetUserSQL(), u"SELECT ID, Name, Qty FROM Items WHERE Qty >= :MinQty ORDER BY ID");
    EXPECT_EQ(Rs->GetCommand()->GetParams()->GetCount(), 1);
    Conn.ExecSQL(u"UPDATE Items SET Name = 'changed' WHERE ID = 2");
    Rs->Open();
    EXPECT_EQ(Value(Record(1), u"Name").AsString(), u"changed");
    EXPECT_EQ(Rs->GetRecordCount(), 9);
}

TEST_F(SmartFetchTest, Failures)
{
    const struct {
        const char16_t* SQL;
        const char16_t* KeyFields;
        const char16_t* Message;
    } cases[] = {
        {u"SELECT Name FROM Items", u"", u"Key fields not found"},
        {u"SELECT ID, Name FROM Items", u"Nope", u"Field Nope not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(String(c.Message).size());
        auto rs = std::make_unique<TSQLiteRecordSet>();
        TDASQLGenerator gen(SQLGeneratorServiceClassOf<NoService>());
        rs->SetConnection(&Conn);
        rs->SetSQL(c.SQL);
        rs->SetProp(propFetchRows, Variant(4));
        rs->SetProp(propKeyFields, Variant(String(c.KeyFields)));
        rs->SetSmartFetchState(sfMetaInfo);
        gen.SetIRecordSet(rs.get());
        rs->SetSQLGenerator(&gen);
        try {
            rs->Open();
            ADD_FAILURE() << "no error";
        }
        catch (Exception& e) {
            EXPECT_EQ(e.GetMessage(), String(c.Message));
        }
        EXPECT_EQ(rs->GetCommand()->GetUserSQL(), String(c.SQL));
    }

    TSmartFetchInfo info;
    TDASQLGenerator gen(SQLGeneratorServiceClassOf<NoService>());
    try {
        gen.PrepareSmartFetchDataByKeySQL(u"DELETE FROM Items", &info);
        FAIL() << "no error";
    }
    catch (ESmartFetchError& e) {
        EXPECT_EQ(e.GetMessage(), u"Only SELECT statement is allowed");
    }
}

// A full block of the largest fetch size fetches its data with that size:
// one row per key, never one more than a block may hold.
TEST_F(SmartFetchTest, FullBlockOfTheLargestFetchSize)
{
    Conn.ExecSQL(u"DELETE FROM Items;"
                 u"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 65535) "
                 u"INSERT INTO Items SELECT x, 'item ' || x, x FROM n;");
    Open(u"SELECT ID, Name FROM Items ORDER BY ID", TCRRecordSet::MaxFetchRows);
    Rs->ReplacementSQL = u"SELECT ID, Name FROM Items ORDER BY ID";
    EXPECT_EQ(Value(Record(65535), u"Name").AsString(), u"item 65535");
    EXPECT_EQ(Rs->FetchRowsSeen, TCRRecordSet::MaxFetchRows);
    EXPECT_EQ(Rs->GetRecordCount(), 65535);
}

} // namespace
