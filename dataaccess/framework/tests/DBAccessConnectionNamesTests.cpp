// The connection's lists of server object names over the SQLite test
// provider (tables, databases, columns, primary-key columns, procedures from
// a provider that has them), the connection's own mapping rules reaching
// the server object, and the connection string of the base
// component.
#include "DBAccessDataSetTestSupport.h"

#include "rtl/Utf.h"

#include <memory>

namespace {

std::vector<std::string> NamesOf(const TStrings& List)
{
    std::vector<std::string> R;
    for (Integer I = 0; I < List.GetCount(); ++I)
        R.push_back(StringToUTF8(List.Get(I)));
    return R;
}

// Procedures as a server with schemas, packages and overloads lists them.
class TProcListMetaData : public TSQLiteMetaData {
protected:
    TData* GetProcedures(TStrings*) override
    {
        OpenResult([this] {
            CreateProceduresFields();
            AddField(u"PROCEDURE_PACKAGE", dtAStr, 100);
            AddField(u"OVERLOAD", dtAStr, 10);
        });
        const struct {
            const Char* Catalog;
            const Char* Schema;
            const Char* Name;
            const Char* Package;
            const Char* Overload;
        } Rows[] = {
            {u"", u"dbo", u"ImportRows", u"", u""},
            {u"Site", u"sales", u"Move Stock", u"", u"2"},
            {u"", u"", u"Post", u"Ledger", u""},
        };
        for (const auto& Row : Rows) {
            GetMemDataHelper()->InitRecord();
            GetMemDataHelper()->SetFieldValue(1, String(Row.Catalog));
            GetMemDataHelper()->SetFieldValue(2, String(Row.Schema));
            GetMemDataHelper()->SetFieldValue(3, String(Row.Name));
            GetMemDataHelper()->SetFieldValue(5, String(Row.Package));
            GetMemDataHelper()->SetFieldValue(6, String(Row.Overload));
            GetMemDataHelper()->AppendRecord();
        }
        FMemData->SetToBegin();
        return FMemData.get();
    }
};

class TProcListConnection : public TSQLiteDAConnection {
public:
    using TSQLiteDAConnection::TSQLiteDAConnection;
    std::unique_ptr<TCRMetaData> CreateIMetaData() override { return std::make_unique<TProcListMetaData>(); }
};

class DBAccessConnectionNames : public SQLiteComponentTest {
protected:
    void SetUp() override
    {
        SQLiteComponentTest::SetUp();
        Conn.SQLite()->ExecSQL(u"CREATE TABLE K (CODE VARCHAR(10), SEQ INTEGER, NOTE TEXT, PRIMARY KEY (SEQ, CODE));"
                               u"CREATE TABLE \"Order Lines\" (ID INTEGER, \"Unit Price\" REAL);"
                               u"CREATE VIEW KV AS SELECT CODE FROM K;");
    }
};

TEST_F(DBAccessConnectionNames, TablesColumnsAndKeys)
{
    TStringList List;
    List.Add(u"stale");
    Conn.GetTableNames(&List);
    EXPECT_EQ(NamesOf(List), (std::vector<std::string>{"K", "KV", "M", "\"Order Lines\"", "T"}));
    Conn.GetTableNames(&List, false, true);
    EXPECT_EQ(NamesOf(List), (std::vector<std::string>{"K", "M", "\"Order Lines\"", "T"}));

    Conn.GetFieldNames(u"Order Lines", &List);
    EXPECT_EQ(NamesOf(List), (std::vector<std::string>{"ID", "\"Unit Price\""}));

    // The key's own column order, not the table's.
    Conn.GetKeyFieldNames(u"K", &List);
    EXPECT_EQ(NamesOf(List), (std::vector<std::string>{"SEQ", "CODE"}));
    Conn.GetKeyFieldNames(u"Order Lines", &List);
    EXPECT_TRUE(List.GetCount() == 0);

    Conn.GetDatabaseNames(&List);
    EXPECT_EQ(NamesOf(List), (std::vector<std::string>{"main"}));

    // The provider has no procedures.
    Conn.GetStoredProcNames(&List);
    EXPECT_EQ(List.GetCount(), 0);
}

TEST_F(DBAccessConnectionNames, ListsConnectOnlyForTheirWork)
{
    Conn.GetOptions()->SetDisconnectedMode(true);
    Conn.Disconnect();
    TStringList List;
    Conn.GetTableNames(&List);
    EXPECT_EQ(List.GetCount(), 5);
    EXPECT_FALSE(Conn.GetConnected());
    EXPECT_EQ(Conn.GetConnectCount(), 0);
}

TEST_F(DBAccessConnectionNames, ProcedureNamesCarryPackageScopeAndOverload)
{
    TProcListConnection Procs(nullptr);
    Procs.SetLoginPrompt(false);
    Procs.SetServer(Db.Name());
    TStringList List;
    Procs.GetStoredProcNames(&List);
    EXPECT_EQ(NamesOf(List), (std::vector<std::string>{"ImportRows", "\"Move Stock\":2", "Ledger.Post"}));
    Procs.GetStoredProcNames(&List, true);
    EXPECT_EQ(NamesOf(List),
              (std::vector<std::string>{"dbo.ImportRows", "Site.sales.\"Move Stock\":2", "Ledger.Post"}));
}

TEST_F(DBAccessConnectionNames, ConnectionRulesReachTheServerObjectAndChangesDisconnect)
{
    Conn.GetDataTypeMap()->AddFieldNameRule(u"NAME", ftInteger);
    EXPECT_FALSE(Conn.GetConnected());  // a change of the rules disconnects
    // A rule the server types refuse is refused when added.
    EXPECT_THROW(Conn.GetDataTypeMap()->AddRule(String(), 0, -1, -1, -1, -1, ftInteger, -1, -1, false),
                 EInvalidDBTypeMapping);
    Conn.Connect();
    ASSERT_EQ(Conn.SQLite()->GetDataTypeMap()->GetCount(), 1);
    TCustomDADataSet D(nullptr);
    D.SetConnection(&Conn);
    D.SetSQLText(u"SELECT ID, NAME FROM T WHERE ID = 3");
    D.Open();
    // "row 3" read as an integer is an error of the mapped value: the rule
    // is in force.
    EXPECT_EQ(D.FieldByName(u"NAME")->GetDataType(), ftInteger);
    D.Close();
    Conn.GetDataTypeMap()->Clear();
    Conn.Connect();
    EXPECT_EQ(Conn.SQLite()->GetDataTypeMap()->GetCount(), 0);
    D.Open();
    EXPECT_EQ(D.FieldByName(u"NAME")->GetAsString(), u"row 3");
}

} // namespace

namespace {

TEST(DBAccessConnectString, ReadAndWrittenThroughTheBuilder)
{
    TSQLiteDAConnection C(nullptr, u"Login Prompt=False;Max Pool Size=5;Pooling=True");
    EXPECT_FALSE(C.GetLoginPrompt());
    EXPECT_TRUE(C.GetPooling());
    EXPECT_EQ(C.GetPoolingOptions()->MaxPoolSize, 5);
    EXPECT_EQ(C.GetConnectString(), u"Login Prompt=False;Pooling=True;Max Pool Size=5");

    // A refused text leaves every setting as it was.
    EXPECT_THROW(C.SetConnectString(u"Pooling=False;Bogus=1"), Exception);
    EXPECT_TRUE(C.GetPooling());
    C.SetConnectString(String());
    EXPECT_TRUE(C.GetLoginPrompt());
    EXPECT_FALSE(C.GetPooling());
    EXPECT_EQ(C.GetConnectString(), u"");
}

} // namespace
