// The SQL generator over the SQLite test provider: the exact statement
// texts and their parameter records, null keys, batch names, the errors,
// and every statement run for real with its parameters bound in the order
// the generator recorded them.
#include "SQLiteProvider.h"

#include "framework/DASQLGenerator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Hands the generator the buffers and SQL texts the test sets.
class TestService : public TSQLGeneratorService {
public:
    void* GetOldRecBuf() override { return Old; }
    void* GetNewRecBuf() override { return New; }
    String BaseSQL() override { return Base; }
    String FinalSQL() override { return Base; }
    String FilterSQL() override { return String(); }
    bool ParamExists(const String& Name) override { return Name == DatasetParam; }

    void* Old = nullptr;
    void* New = nullptr;
    String Base;
    String DatasetParam;
};

class SQLGeneratorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Conn.Connect(u":memory:");
        Conn.ExecSQL(u"CREATE TABLE Orders (ID INTEGER, Name VARCHAR(20), Pic BLOB);"
                     u"INSERT INTO Orders VALUES (1, 'one', NULL); INSERT INTO Orders VALUES (2, 'two', NULL);");
        Rs = std::make_unique<TSQLiteRecordSet>();
        Rs->SetConnection(&Conn);
        Rs->SetSQL(u"SELECT ID, Name FROM Orders ORDER BY ID");
        Rs->SetProp(propFetchRows, Variant(10));
        Rs->SetProp(propFetchAll, Variant(true));
        Rs->SetProp(propKeyFields, Variant(String(u"ID")));
        Rs->Open();
        Rs->AllocRecBuf(OldBuf);
        Rs->AllocRecBuf(NewBuf);
        Rs->SetToBegin();
        Rs->GetNextRecord(OldBuf);
        std::memcpy(NewBuf, OldBuf, Rs->GetRecordSize());
        Gen = std::make_unique<TDASQLGenerator>(SQLGeneratorServiceClassOf<TestService>());
        Gen->SetIRecordSet(Rs.get());
        Service()->Old = OldBuf;
        Service()->New = NewBuf;
        Service()->Base = u"SELECT ID, Name FROM Orders";
    }

    void TearDown() override
    {
        Rs->FreeRecBuf(OldBuf);
        Rs->FreeRecBuf(NewBuf);
    }

    TestService* Service() { return static_cast<TestService*>(Gen->GetService()); }
    TCRFieldDesc* Field(Integer i) { return static_cast<TCRFieldDesc*>(Rs->GetFields()[i]); }
    void Put(void* Buf, Integer FieldIndex, const Variant& V) { Rs->PutFieldAsVariant(Field(FieldIndex), Buf, V); }

    String Generate(_TStatementType Kind, bool Substitute = true, Integer Index = -1, bool ModifiedOnly = true)
    {
        Gen->SetSubstituteParamName(Substitute);
        return Gen->GenerateSQL(&Params, Kind, ModifiedOnly, Index);
    }

    // Runs a statement with its markers bound from the record buffers in
    // the recorded order; returns the first column of every row.
    std::vector<String> Run(const String& SQL)
    {
        TSQLiteRecordSet q;
        q.SetConnection(&Conn);
        q.SetSQL(SQL);
        for (Integer i = 0; i < Params.GetCount(); ++i) {
            TDAParamInfo* p = Params.GetItem(i);
            Variant v;
            Rs->GetFieldAsVariant(p->FieldDesc, p->Old ? OldBuf : NewBuf, v);
            q.GetCommand()->AddParam()->SetValue(v);
        }
        std::vector<String> rows;
        if (SQL.rfind(u"SELECT", 0) != 0) {
            q.GetCommand()->Execute(1);
            return rows;
        }
        q.SetProp(propFetchRows, Variant(10));
        q.SetProp(propFetchAll, Variant(true));
        q.Open();
        void* buf = nullptr;
        q.AllocRecBuf(buf);
        q.SetToBegin();
        for (q.GetNextRecord(buf); !q.GetEof(); q.GetNextRecord(buf)) {
            Variant v;
            q.GetFieldAsVariant(q.GetFields()[0], buf, v);
            rows.push_back(v.IsNull() ? u"<null>" : v.AsString());
        }
        q.FreeRecBuf(buf);
        return rows;
    }

    std::vector<String> Ids() { return Run(u"SELECT ID || ':' || Name FROM Orders ORDER BY ID"); }

    std::vector<String> Names() const
    {
        std::vector<String> r;
        for (Integer i = 0; i < Params.GetCount(); ++i)
            r.push_back(Params.GetItem(i)->ParamName);
        return r;
    }

    TSQLiteConnection Conn;
    std::unique_ptr<TSQLiteRecordSet> Rs;
    std::unique_ptr<TDASQLGenerator> Gen;
    TDAParamsInfo Params;
    void* OldBuf = nullptr;
    void* NewBuf = nullptr;
};

TEST_F(SQLGeneratorTest, InsertTextsAndRun)
{
    Put(NewBuf, 0, Variant(7));
    Put(NewBuf, 1, Variant(String(u"seven")));
    EXPECT_EQ(Generate(_stInsert, false), u"INSERT INTO Orders\r\n  (ID, Name)\r\nVALUES\r\n  (:ID, :Name)");
    const String sql = Generate(_stInsert);
    EXPECT_EQ(sql, u"INSERT INTO Orders\r\n  (ID, Name)\r\nVALUES\r\n  (?, ?)");
    EXPECT_EQ(Names(), (std::vector<String>{u"ID", u"Name"}));
    // Recorded positions, moved by their builder's offset, point at the
    // markers in the joined text.
    for (Integer i = 0; i < Params.GetCount(); ++i) {
        const TDAParamInfo* p = Params.GetItem(i);
        const Integer at = Gen->GetParamOffset(p) + p->StartPosition - 1;
        EXPECT_EQ(sql.substr(at, p->EndPosition - p->StartPosition), u"?");
        EXPECT_FALSE(p->Old);
    }
    Run(sql);
    EXPECT_EQ(Ids(), (std::vector<String>{u"1:one", u"2:two", u"7:seven"}));

    // Null values are left out when only set fields are asked for.
    Rs->SetNull(Field(1), NewBuf, true);
    EXPECT_EQ(Generate(_stInsert), u"INSERT INTO Orders\r\n  (ID)\r\nVALUES\r\n  (?)");
}

TEST_F(SQLGeneratorTest, UpdateDeleteAndRefreshTextsAndRun)
{
    EXPECT_EQ(Generate(_stUpdate), u""); // nothing changed
    EXPECT_EQ(Params.GetCount(), 0);

    Put(NewBuf, 1, Variant(String(u"uno")));
    EXPECT_EQ(Generate(_stUpdate, false), u"UPDATE Orders\r\nSET\r\n  Name = :Name\r\nWHERE\r\n  ID = :Old_ID");
    EXPECT_EQ(Generate(_stUpdate, false, 2), u"UPDATE Orders\r\nSET\r\n  Name = :P_2_Name\r\nWHERE\r\n  ID = :P_2_Old_ID");
    EXPECT_EQ(Names(), (std::vector<String>{u"P_2_Name", u"P_2_Old_ID"}));
    Run(Generate(_stUpdate));
    EXPECT_EQ(Ids(), (std::vector<String>{u"1:uno", u"2:two"}));

    const String refresh = Generate(_stRefresh);
    EXPECT_EQ(refresh, u"SELECT ID AS _0, Name AS _1 FROM Orders\r\nWHERE\r\n  ID = ?");
    EXPECT_EQ(Run(refresh), (std::vector<String>{u"1"}));
    // A dataset parameter of the key's name moves the refresh key aside.
    Service()->DatasetParam = u"ID";
    EXPECT_EQ(Generate(_stRefresh, false), u"SELECT ID AS _0, Name AS _1 FROM Orders\r\nWHERE\r\n  ID = :P_1_ID");

    const String del = Generate(_stDelete);
    EXPECT_EQ(del, u"DELETE FROM Orders\r\nWHERE\r\n  ID = ?");
    EXPECT_TRUE(Params.GetItem(0)->Old);
    Run(del);
    EXPECT_EQ(Ids(), (std::vector<String>{u"2:two"}));
}

TEST_F(SQLGeneratorTest, NullOldKeyIsTestedWithIsNull)
{
    Conn.ExecSQL(u"INSERT INTO Orders VALUES (NULL, 'none', NULL)");
    Rs->SetNull(Field(0), OldBuf, true);
    Rs->SetNull(Field(0), NewBuf, true);
    Put(OldBuf, 1, Variant(String(u"none")));
    const String del = Generate(_stDelete);
    EXPECT_EQ(del, u"DELETE FROM Orders\r\nWHERE\r\n  ID IS NULL");
    EXPECT_EQ(Params.GetCount(), 0);
    Run(del);
    EXPECT_EQ(Ids(), (std::vector<String>{u"1:one", u"2:two"}));
}

TEST_F(SQLGeneratorTest, CheckDeletedAndQuickRefreshRun)
{
    const String check = Generate(_stRefreshCheckDeleted);
    EXPECT_EQ(check, u"SELECT ID FROM Orders ORDER BY ID");
    EXPECT_EQ(Run(check), (std::vector<String>{u"1", u"2"}));
    const String quick = Generate(_stRefreshQuick);
    EXPECT_EQ(Run(quick), (std::vector<String>{u"1"}));
}

TEST_F(SQLGeneratorTest, RecordCountNamesItsDerivedTable)
{
    const String sql = Generate(_stRecCount);
    EXPECT_EQ(sql, u"SELECT COUNT(*) FROM (SELECT ID, Name FROM Orders) _RecCount");
    EXPECT_EQ(Run(sql), (std::vector<String>{u"2"}));
    Service()->Base.clear();
    try {
        Gen->GenerateRecCountSQL(true);
        FAIL() << "no error";
    }
    catch (Exception& e) {
        EXPECT_EQ(e.GetMessage(), u"No SQL statement provided");
    }
}

TEST_F(SQLGeneratorTest, OtherStatementsRun)
{
    EXPECT_EQ(Gen->GenerateTableSQL(u"Orders", u" ID "), u"SELECT * FROM Orders\r\nORDER BY ID\r\n");
    EXPECT_EQ(Run(Gen->GenerateTableSQL(u"Orders", u"ID DESC")), (std::vector<String>{u"2", u"1"}));
    EXPECT_EQ(Gen->GenerateTableSQL(u"Orders", u"  "), u"SELECT * FROM Orders\r\n");
    EXPECT_EQ(Gen->GenerateSelectValues(u"1, 2"), u"SELECT 1, 2");
    Run(Gen->GenerateEmptyTableSQL(u"Orders"));
    EXPECT_TRUE(Ids().empty());
}

TEST_F(SQLGeneratorTest, Errors)
{
    auto expectError = [](const std::function<void()>& F, const String& Message) {
        try {
            F();
            ADD_FAILURE() << "no error";
        }
        catch (Exception& e) {
            EXPECT_EQ(e.GetMessage(), Message);
        }
    };
    TCRTableInfo* table = Rs->GetUpdatingTableInfo();
    TKeyAndDataFields none;
    expectError([&] { Gen->GenerateSQLforUpdTable(&Params, table, _stDelete, false, -1, none); },
                u"Key fields not found");

    // Only a blob left to identify the row by.
    TCRFieldDesc pic(Field(0)->GetRecordSetClass());
    pic.SetName(u"Pic");
    pic.PutDataType(dtBlob);
    TKeyAndDataFields blobs;
    blobs.DataFieldDescs.push_back(&pic);
    expectError([&] { Gen->GenerateSQLforUpdTable(&Params, table, _stDelete, false, -1, blobs); },
                u"Key fields not found");

    TKeyAndDataFields fields;
    Rs->GetKeyAndDataFields(fields, false);
    for (_TStatementType kind : {_stQuery, _stCustom, _stBatchUpdate, static_cast<_TStatementType>(11)})
        expectError([&] { Gen->GenerateSQLforUpdTable(&Params, table, kind, false, -1, fields); },
                    u"Bad statement type");
    TCRTableInfo unnamed(nullptr);
    expectError([&] { Gen->GenerateSQLforUpdTable(&Params, &unnamed, _stDelete, false, -1, fields); },
                u"TableInfo name must be provided");
}

TEST(SQLGeneratorDecode, DecodeFieldIndex)
{
    const struct {
        const char16_t* Text;
        Integer Expected;
    } cases[] = {{u"_12", 12}, {u"_0", 0}, {u"_", -1}, {u"12", -1}, {u"_x", -1}, {u"", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(TDASQLGenerator::DecodeFieldIndex(c.Text), c.Expected) << String(c.Text).size();
}

// A dialect with short parameter names falls back to the field number.
class ShortNameGenerator : public TDASQLGenerator {
public:
    using TDASQLGenerator::TDASQLGenerator;

protected:
    Integer MaxParamNameLength() override { return 5; }
};

TEST_F(SQLGeneratorTest, LongParameterNamesUseTheFieldNumber)
{
    ShortNameGenerator gen(SQLGeneratorServiceClassOf<TestService>());
    gen.SetIRecordSet(Rs.get());
    static_cast<TestService*>(gen.GetService())->Old = OldBuf;
    static_cast<TestService*>(gen.GetService())->New = NewBuf;
    gen.SetSubstituteParamName(false);
    Put(NewBuf, 1, Variant(String(u"uno")));
    EXPECT_EQ(gen.GenerateSQL(&Params, _stUpdate, true, -1),
              u"UPDATE Orders\r\nSET\r\n  Name = :Name\r\nWHERE\r\n  ID = :Old_" + IntToStr(Field(0)->GetFieldNo()));
}

} // namespace
