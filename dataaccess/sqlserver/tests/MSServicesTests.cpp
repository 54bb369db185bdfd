// The SQL Server generator, dataset service and updater: the statements
// SQL Server gets (DEFAULT VALUES, the identity line, DML refresh, row
// versions, lock hints, record counts, TRUNCATE, FILESTREAM context) over a
// record set of the private PostgreSQL, and the updater's road through a
// dataset on that server: identity back into the field, optimistic checks,
// refresh, locks in transactions, parameter directions and value rules.
#include "OLEDBConnectionTestSupport.h"

#include "sqlserver/MSAccess.h"
#include "sqlserver/MSDataTypeMap.h"
#include "sqlserver/MSServices.h"

#include "rtl/DateUtils.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <memory>

using namespace OLEDBConnTest;

namespace MSServicesTest {

String ServicesMessage(const std::function<void()>& F)
{
    try {
        F();
    }
    catch (Exception& E) {
        return E.GetMessage();
    }
    return u"<no exception>";
}

// A record set whose identity and row-version fields and cursor kind a test
// chooses.
class TGenRecordSet : public TOLEDBRecordSet {
public:
    using TOLEDBRecordSet::FIdentityField;
    using TOLEDBRecordSet::FTimestampField;
    Integer FakeCursor = -1;
    bool GetProp(Integer Prop, Variant& Value) override
    {
        if (Prop == propCursorType && FakeCursor >= 0) {
            Value = Variant(FakeCursor);
            return true;
        }
        return TOLEDBRecordSet::GetProp(Prop, Value);
    }
};

// The generator's window onto a "dataset" made of two record buffers and a
// query text.
class TGenService : public TSQLGeneratorService {
public:
    void* Old = nullptr;
    void* New = nullptr;
    String SQL;
    void* GetOldRecBuf() override { return Old; }
    void* GetNewRecBuf() override { return New; }
    String BaseSQL() override { return SQL; }
    String FinalSQL() override { return SQL; }
    String FilterSQL() override { return String(); }
};

// The stand-in names a result column's base catalog after the cluster's
// database, not after the schema that plays the SQL Server database; with
// a database of the same name the generated names stay two-part and run.
const String TestDatabase = u"postgres";

std::unique_ptr<TCustomMSSQLGenerator> NewGenerator()
{
    return std::make_unique<TCustomMSSQLGenerator>(SQLGeneratorServiceClassOf<TGenService>());
}

TGenService* ServiceOf(TCustomMSSQLGenerator& G) { return static_cast<TGenService*>(G.GetService()); }

// A generator over SELECT ID, Name, Qty, RowVer FROM GItems on the cluster,
// the record of ID 5 in both buffers.
class TGenFixture {
public:
    TGenFixture(TPgCluster* Cluster, const String& Table) : Table(Table)
    {
        Conn = OpenPg(Cluster, TestDatabase);
        Conn->ExecSQL(u"DROP TABLE IF EXISTS " + Table);
        Conn->ExecSQL(u"CREATE TABLE " + Table + u" (ID INT PRIMARY KEY, Name VARCHAR(20), Qty INT, RowVer BIGINT)");
        Conn->SetVersions(10, 10);
        RS.SetConnection(Conn.get());
        RS.SetSQL(u"SELECT ID, Name, Qty, RowVer FROM " + Table);
        RS.SetProp(propKeyFields, Variant(String(u"ID")));
        RS.Open();
        RS.InitUpdatingTableIdx();
        RS.FIdentityField = Field(u"ID");
        RS.FTimestampField = static_cast<TOLEDBFieldDesc*>(Field(u"RowVer"));
        G = NewGenerator();
        G->SetIRecordSet(&RS);
        RS.AllocRecBuf(OldBuf);
        RS.AllocRecBuf(NewBuf);
        RS.InitRecord(OldBuf);
        RS.InitRecord(NewBuf);
        Put(OldBuf, u"ID", Variant(5));
        Put(NewBuf, u"ID", Variant(5));
        ServiceOf(*G)->Old = OldBuf;
        ServiceOf(*G)->New = NewBuf;
        ServiceOf(*G)->SQL = u"SELECT ID, Name, Qty, RowVer FROM " + Table;
    }
    ~TGenFixture()
    {
        G.reset();
        RS.FreeRecBuf(OldBuf);
        RS.FreeRecBuf(NewBuf);
        RS.Close();
    }

    // Expected text with {T} standing for the table as the server names
    // it (lower case on PostgreSQL, in the schema of the database).
    String X(const String& Text) const
    {
        return StringReplace(Text, u"{T}", TestDatabase + u"." + LowerCase(Table), {rfReplaceAll});
    }
    TCRFieldDesc* Field(const String& Name) { return static_cast<TCRFieldDesc*>(RS.FieldByName(Name)); }
    void Put(void* Buf, const String& Name, const Variant& V) { RS.PutFieldAsVariant(Field(Name), Buf, V); }
    String Gen(_TStatementType Kind)
    {
        Infos.Clear();
        return G->GenerateSQL(&Infos, Kind, true);
    }
    // The parameter records as "Name:direction" in text order.
    std::vector<String> Params() const
    {
        std::vector<String> out;
        for (Integer i = 0; i < Infos.GetCount(); ++i)
            out.push_back(Infos.GetItem(i)->ParamName + u":" +
                          (Infos.GetItem(i)->ParamType == pdInputOutput ? u"io" : u"in"));
        return out;
    }

    String Table;
    std::unique_ptr<TTestConnection> Conn;
    TGenRecordSet RS;
    std::unique_ptr<TCustomMSSQLGenerator> G;
    void* OldBuf = nullptr;
    void* NewBuf = nullptr;
    TDAParamsInfo Infos;
};

}  // namespace MSServicesTest

using namespace MSServicesTest;

TEST(MSSQLGenerator, RecordCountForms)
{
    struct Case {
        const Char* SQL;
        const Char* Expected;
        bool CountIsParam;
    };
    const Case Cases[] = {
        {u"SELECT DISTINCT A FROM T", u"SELECT COUNT(*) AS FCOUNT FROM (SELECT  DISTINCT A FROM T) q", false},
        {u"SELECT TOP 5 A FROM T", u"SELECT COUNT(*) AS FCOUNT FROM (SELECT  TOP 5 A FROM T) q", false},
        {u"SELECT A FROM T UNION SELECT A FROM U", u"SELECT COUNT(*) AS FCOUNT FROM (SELECT  A FROM T UNION SELECT A FROM U) q", false},
        {u"SELECT A, COUNT(*) FROM T GROUP BY A", u"SELECT COUNT(*) AS FCOUNT FROM (SELECT  A, COUNT(*) FROM T GROUP BY A) q", false},
        {u"SELECT 1", u"SELECT COUNT(*) AS FCOUNT FROM (SELECT  1 f) q", false},
        {u"SELECT A FROM T WHERE B = 1 ORDER BY A", u"SET :PCOUNT = (SELECT COUNT(*) FROM T WHERE B = 1)", true},
        // A subquery's DISTINCT or GROUP does not make a derived table.
        {u"SELECT A FROM T WHERE B IN (SELECT DISTINCT B FROM U GROUP BY B)",
         u"SET :PCOUNT = (SELECT COUNT(*) FROM T WHERE B IN (SELECT DISTINCT B FROM U GROUP BY B))", true},
        {u"WITH c AS (SELECT DISTINCT A FROM T) SELECT A FROM c",
         u"WITH c AS (SELECT DISTINCT A FROM T) SELECT COUNT(*) AS FCOUNT FROM c", false},
        {u"EXEC p 1", u"EXEC p 1", false},
    };
    for (const Case& C : Cases) {
        auto G = NewGenerator();
        ServiceOf(*G)->SQL = C.SQL;
        EXPECT_EQ(G->GenerateRecCountSQL(true), C.Expected) << StringToUTF8(C.SQL);
        EXPECT_EQ(G->GetCountIsParam(), C.CountIsParam) << StringToUTF8(C.SQL);
    }
}

TEST(MSSQLGenerator, EmptyTableIsTruncatedByTheNameAsGiven)
{
    auto G = NewGenerator();
    EXPECT_EQ(G->GenerateEmptyTableSQL(u"[dbo].[Order Items]"), u"TRUNCATE TABLE [dbo].[Order Items]");
}

TEST(MSSQLGeneratorPg, InsertWithIdentityDefaultValuesAndServerVersions)
{
    KVX_REQUIRE_PG(cluster);
    TGenFixture F(cluster, u"GenIns");
    // No column set: nothing to write.
    F.RS.InitRecord(F.NewBuf);
    EXPECT_EQ(F.Gen(_stInsert), F.X(u"INSERT INTO {T} DEFAULT VALUES\r\nSET ? = SCOPE_IDENTITY()"));
    EXPECT_EQ(F.Params(), (std::vector<String>{u"id:io"}));
    EXPECT_TRUE(F.G->GetUseParamType());

    F.RS.InitRecord(F.NewBuf);
    F.Put(F.NewBuf, u"Name", Variant(String(u"bolt")));
    F.Put(F.NewBuf, u"Qty", Variant(3));
    EXPECT_EQ(F.Gen(_stInsert), F.X(u"INSERT INTO {T}\r\n  (name, qty)\r\nVALUES\r\n  (?, ?)\r\nSET ? = SCOPE_IDENTITY()"));
    EXPECT_EQ(F.Params(), (std::vector<String>{u"name:in", u"qty:in", u"id:io"}));

    F.Conn->SetVersions(7, 7);
    EXPECT_EQ(F.Gen(_stInsert), F.X(u"INSERT INTO {T}\r\n  (name, qty)\r\nVALUES\r\n  (?, ?)\r\nSET ? = @@Identity"));

    // Server cursors get neither the identity line nor anything else
    // extended; so does a generator told not to ask.
    F.Conn->SetVersions(10, 10);
    F.RS.FakeCursor = ctKeyset;
    EXPECT_EQ(F.Gen(_stInsert), F.X(u"INSERT INTO {T}\r\n  (name, qty)\r\nVALUES\r\n  (?, ?)"));
    EXPECT_FALSE(F.G->GetUseParamType());
    F.RS.FakeCursor = ctBaseTable;
    F.G->SetQueryIdentity(false);
    EXPECT_EQ(F.Gen(_stInsert), F.X(u"INSERT INTO {T}\r\n  (name, qty)\r\nVALUES\r\n  (?, ?)"));

    // Compact has no DEFAULT VALUES and no identity line.
    F.Conn->SetVersions(4, 4);
    F.G->SetQueryIdentity(true);
    F.RS.InitRecord(F.NewBuf);
    EXPECT_EQ(F.Gen(_stInsert), F.X(u"INSERT INTO {T}\r\n  (id, name, qty, rowver)\r\nVALUES\r\n  "
                                u"(DEFAULT, DEFAULT, DEFAULT, DEFAULT)"));
}

TEST(MSSQLGeneratorPg, DMLRefreshReadsTheRowBackInTheSameBatch)
{
    KVX_REQUIRE_PG(cluster);
    TGenFixture F(cluster, u"GenDml");
    F.G->SetDMLRefresh(true);
    F.Put(F.NewBuf, u"Name", Variant(String(u"nut")));
    EXPECT_EQ(F.Gen(_stInsert),
              F.X(u"INSERT INTO {T}\r\n  (id, name)\r\nVALUES\r\n  (?, ?)\r\nSET ? = SCOPE_IDENTITY()"
              u"\r\nSELECT ? = id, ? = name, ? = qty, ? = rowver FROM {T}\r\nWHERE\r\n  id = SCOPE_IDENTITY()"));
    EXPECT_EQ(F.Params(), (std::vector<String>{u"id:in", u"name:in", u"id:io", u"id:io", u"name:io", u"qty:io",
                                               u"rowver:io"}));

    // The UPDATE keeps its own condition; the SELECT finds the row again.
    EXPECT_EQ(F.Gen(_stUpdate), F.X(u"UPDATE {T}\r\nSET\r\n  name = ?\r\nWHERE\r\n  id = ?"
                                u"\r\nSELECT ? = id, ? = name, ? = qty, ? = rowver FROM {T}\r\nWHERE\r\n  id = ?"));
    EXPECT_EQ(F.Params(), (std::vector<String>{u"name:in", u"Old_id:in", u"id:io", u"name:io", u"qty:io",
                                               u"rowver:io", u"Old_id:in"}));
    // Positions point into the assembled text.
    const String Text = F.Gen(_stUpdate);
    for (Integer i = 0; i < F.Infos.GetCount(); ++i) {
        TDAParamInfo* P = F.Infos.GetItem(i);
        const Integer At = F.G->GetParamOffset(P) + P->StartPosition - 1;
        EXPECT_EQ(Text.substr(static_cast<std::size_t>(At), 1), u"?") << i;
    }

    // With row versions checked, both conditions: the version alone when
    // the row has one, else every column.
    F.G->SetCheckRowVersion(true);
    F.Put(F.OldBuf, u"RowVer", Variant(Int64(77)));
    F.Put(F.NewBuf, u"RowVer", Variant(Int64(77)));
    EXPECT_EQ(F.Gen(_stUpdate), F.X(u"UPDATE {T}\r\nSET\r\n  name = ?\r\nWHERE\r\n  rowver = ?"
                                u"\r\nSELECT ? = id, ? = name, ? = qty, ? = rowver FROM {T}\r\nWHERE\r\n  "
                                u"rowver = ?"));
    F.RS.SetNull(F.Field(u"RowVer"), F.NewBuf, true);
    EXPECT_EQ(F.Gen(_stUpdate), F.X(u"UPDATE {T}\r\nSET\r\n  name = ?, rowver = ?\r\nWHERE\r\n  "
                                u"id = ? AND name IS NULL AND qty IS NULL AND rowver = ?"
                                u"\r\nSELECT ? = id, ? = name, ? = qty, ? = rowver FROM {T}\r\nWHERE\r\n  "
                                u"id = ? AND name IS NULL AND qty IS NULL AND rowver = ?"));

    F.RS.FakeCursor = ctStatic;
    EXPECT_EQ(F.Gen(_stUpdate), F.X(u"UPDATE {T}\r\nSET\r\n  name = ?, rowver = ?\r\nWHERE\r\n  id = ?"));
}

TEST(MSSQLGeneratorPg, LockHintsRowVersionsAndFilestream)
{
    KVX_REQUIRE_PG(cluster);
    TGenFixture F(cluster, u"GenLock");
    struct Case {
        TMSLockTypeI Type;
        TMSLockObjectI Object;
        const Char* Expected;
    };
    const Case Cases[] = {
        {iltUpdate, iloRow, u"SELECT * FROM {T}\r\nWITH (UPDLOCK, ROWLOCK, HOLDLOCK)\r\nWHERE\r\n  id = ?"},
        {iltUpdate, iloTable, u"SELECT * FROM {T}\r\nWITH (UPDLOCK, TABLOCK, HOLDLOCK)\r\nWHERE\r\n  1 = 0"},
        {iltExclusive, iloRow, u"SELECT * FROM {T}\r\nWITH (ROWLOCK, XLOCK)\r\nWHERE\r\n  id = ?"},
        {iltExclusive, iloTable, u"SELECT * FROM {T}\r\nWITH (TABLOCKX, HOLDLOCK)\r\nWHERE\r\n  1 = 0"},
    };
    for (const Case& C : Cases) {
        F.G->SetLockType(C.Type);
        F.G->SetLockObject(C.Object);
        EXPECT_EQ(F.Gen(_stLock), F.X(C.Expected));
    }

    // The row version comes back with every refresh...
    EXPECT_EQ(F.Gen(_stRefresh), F.X(u"SELECT id AS _0, name AS _1, qty AS _2, rowver AS _3, rowver AS _3 FROM {T}"
                                 u"\r\nWHERE\r\n  id = ?"));
    // ... and the quick refresh asks for the rows above the highest seen.
    static_cast<TOLEDBTableInfo*>(F.RS.GetUpdatingTableInfo())->FMaxTimestamp = 2001;
    EXPECT_NE(F.Gen(_stRefreshQuick).find(u"rowver > 0x00000000000007D1"), String::npos);
    F.RS.FTimestampField = nullptr;
    EXPECT_EQ(ServicesMessage([&] { F.Gen(_stRefreshQuick); }), u"Timestamp field required");

    EXPECT_EQ(F.G->GenerateSelectFilestreamContextSQL(u"Doc", &F.Infos),
              F.X(u"SELECT Doc.PathName(), GET_FILESTREAM_TRANSACTION_CONTEXT()\r\nFROM {T}\r\nWHERE id = ?"));
    EXPECT_EQ(F.Params(), (std::vector<String>{u"Old_id:in"}));
    EXPECT_EQ(ServicesMessage([&] { F.G->GenerateSelectFilestreamContextSQL(String(), &F.Infos); }),
              u"Field name must be defined");
}

// ===========================================================================
// The service and updater through a dataset

namespace MSServicesTest {

class TTestMSUpdater : public TCustomMSDataSetUpdater {
public:
    using TCustomMSDataSetUpdater::TCustomMSDataSetUpdater;
    using TCustomMSDataSetUpdater::KeepParamType;
    using TCustomMSDataSetUpdater::SetDefaultParamType;
};

class TTestMSService : public TCustomMSDataSetService {
public:
    using TCustomMSDataSetService::TCustomMSDataSetService;
    void CreateDataSetUpdater() override { SetDataSetUpdater(new TTestMSUpdater(this)); }
};

// The framework's dataset with the SQL Server service.
class TMSTestDataSet : public TCustomDADataSet {
public:
    using TCustomDADataSet::TCustomDADataSet;
    TDataSetServiceClass GetDataSetServiceClass() const override
    {
        return [](TMemDataSet* D) -> TDataSetService* { return new TTestMSService(D); };
    }
    TCustomMSDataSetService* MSService()
    {
        CheckDataSetService();
        return static_cast<TCustomMSDataSetService*>(GetDataSetService());
    }
    TTestMSUpdater* MSUpdater() { return static_cast<TTestMSUpdater*>(MSService()->GetMSUpdater()); }
};

class MSServicesPg : public ::testing::Test {
protected:
    // Each test has a table of its own: test processes run side by side.
    void Open(TPgCluster* Cluster, const String& Table)
    {
        FTable = Table;
        RegisterPg(Cluster);
        Conn = std::make_unique<TMSConnection>(nullptr);
        Conn->SetLoginPrompt(false);
        Conn->SetDatabase(TestDatabase);
        Conn->Connect();
        Conn->ExecSQL(u"CREATE SCHEMA IF NOT EXISTS " + TestDatabase);
        Conn->ExecSQL(Q(u"DROP TABLE IF EXISTS {U}"));
        Conn->ExecSQL(Q(u"CREATE TABLE {U} (ID INT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
                      u"Name VARCHAR(20), Qty INT, Seen TIMESTAMP)"));
        Conn->ExecSQL(Q(u"INSERT INTO {U} (ID, Name, Qty) OVERRIDING SYSTEM VALUE VALUES "
                      u"(1, 'one', 1), (2, 'two', 2), (3, 'three', 3)"));
        Conn->ExecSQL(Q(u"SELECT setval(pg_get_serial_sequence('{U}', 'id'), 10)"));
    }
    void TearDown() override
    {
        Sets.clear();
        Conn.reset();
        UnregisterSqlServerClasses();
    }
    TMSTestDataSet* Make(const String& SQL)
    {
        auto* D = new TMSTestDataSet(nullptr);
        Sets.emplace_back(D);
        D->SetConnection(Conn.get());
        D->SetSQLText(SQL);
        return D;
    }
    String Cell(const String& SQL)
    {
        TMSTestDataSet Q(nullptr);
        Q.SetConnection(Conn.get());
        Q.SetSQLText(SQL);
        Q.Open();
        const String V = Q.GetEof() ? u"<none>" : Q.GetFields()[0]->GetAsString();
        Q.Close();
        return V;
    }

    String Q(const String& SQL) const
    {
        return StringReplace(SQL, u"{U}", FTable, {rfReplaceAll});
    }

    String FTable;
    std::unique_ptr<TMSConnection> Conn;
    std::vector<std::unique_ptr<TMSTestDataSet>> Sets;
};

}  // namespace MSServicesTest

TEST_F(MSServicesPg, InsertTakesTheIdentityAndUpdateRefreshesAndChecks)
{
    KVX_REQUIRE_PG(cluster);
    Open(cluster, u"UIns");
    TMSTestDataSet* D = Make(Q(u"SELECT ID, Name, Qty FROM {U} ORDER BY ID"));
    std::vector<String> Texts;
    D->BeforeUpdateExecute = [&](TDataSet*, const TStatementTypes&, TDAParams*) {
        Texts.push_back(TDBAccessUtils::GetSQLText(D->MSUpdater()->GetUpdateQuery()));
    };
    D->Open();
    ASSERT_NE(D->MSService()->GetIdentityField(), nullptr);
    D->Append();
    D->FieldByName(u"Name")->SetAsString(u"bolt");
    D->Post();
    ASSERT_EQ(Texts.size(), 1u);
    EXPECT_EQ(Texts[0], u"INSERT INTO " + TestDatabase + u"." + LowerCase(FTable) +
                            u"\r\n  (name)\r\nVALUES\r\n  (?)\r\nSET ? = SCOPE_IDENTITY()");
    EXPECT_EQ(D->FieldByName(u"ID")->GetAsInteger(), 11);
    EXPECT_EQ(Cell(Q(u"SELECT Name FROM {U} WHERE ID = 11")), u"bolt");

    // The record refresh reads the row as the server holds it now.
    Conn->ExecSQL(Q(u"UPDATE {U} SET Qty = 40 WHERE ID = 11"));
    D->RefreshRecord();
    EXPECT_EQ(D->FieldByName(u"Qty")->GetAsInteger(), 40);

    // Optimistic lock: the row is locked and compared before the write.
    D->SetLockMode(lmOptimistic);
    D->First();
    D->Edit();
    D->FieldByName(u"Name")->SetAsString(u"uno");
    D->Post();
    EXPECT_EQ(Cell(Q(u"SELECT Name FROM {U} WHERE ID = 1")), u"uno");
    D->Next();
    D->Edit();
    D->FieldByName(u"Name")->SetAsString(u"dos");
    Conn->ExecSQL(Q(u"UPDATE {U} SET Qty = 22 WHERE ID = 2"));
    EXPECT_EQ(ServicesMessage([&] { D->Post(); }), u"Record was changed by another user");
    D->Cancel();
    EXPECT_EQ(Cell(Q(u"SELECT Name FROM {U} WHERE ID = 2")), u"two");
    EXPECT_FALSE(Conn->GetInTransaction());
}

TEST_F(MSServicesPg, PessimisticLockCommitsOrRollsBack)
{
    KVX_REQUIRE_PG(cluster);
    Open(cluster, u"ULock");
    TMSTestDataSet* D = Make(Q(u"SELECT ID, Name, Qty FROM {U} ORDER BY ID"));
    D->SetLockMode(lmPessimistic);
    D->Open();
    D->Edit();
    EXPECT_TRUE(Conn->GetInTransaction());
    D->FieldByName(u"Name")->SetAsString(u"first");
    D->Post();
    EXPECT_FALSE(Conn->GetInTransaction());
    EXPECT_EQ(Cell(Q(u"SELECT Name FROM {U} WHERE ID = 1")), u"first");

    D->Next();
    D->Edit();
    D->FieldByName(u"Name")->SetAsString(u"never");
    D->Cancel();
    EXPECT_FALSE(Conn->GetInTransaction());
    EXPECT_EQ(Cell(Q(u"SELECT Name FROM {U} WHERE ID = 2")), u"two");

    // A table lock locks without reading a row.
    D->MSService()->SetProp(propLockObject, Variant(Integer(iloTable)));
    D->Edit();
    EXPECT_TRUE(Conn->GetInTransaction());
    D->Cancel();
    EXPECT_FALSE(Conn->GetInTransaction());
}

TEST_F(MSServicesPg, ParameterDirectionsValueRulesAndRanges)
{
    KVX_REQUIRE_PG(cluster);
    Open(cluster, u"UParams");
    TMSTestDataSet* D = Make(Q(u"SELECT ID, Name, Qty, Seen FROM {U} ORDER BY ID"));
    D->GetOptions()->SetNumberRange(true);
    D->GetOptions()->SetFieldsOrigin(true);
    D->Open();
    TTestMSUpdater* U = D->MSUpdater();
    // Origins name the base table, the current database left out.
    EXPECT_EQ(D->FieldByName(u"Name")->GetOrigin(), TestDatabase + u".uparams.name");

    TDAParams Params(nullptr);
    struct Case {
        const Char* Name;
        TFieldType Type;
        TParamType Before;
        TParamType After;
    };
    const Case Cases[] = {
        {u"NEW_IDENTITY", ftInteger, ptUnknown, ptInputOutput}, {u"RETURN_VALUE", ftInteger, ptUnknown, ptResult},
        {u"Doc_Identity", ftBlob, ptUnknown, ptInput},          {u"Name", ftString, ptUnknown, ptInput},
        {u"Qty", ftInteger, ptOutput, ptOutput},
    };
    for (const Case& C : Cases) {
        TDAParam* P = Params.CreateParam(C.Type, C.Name, C.Before);
        U->SetDefaultParamType(P);
        EXPECT_EQ(P->GetParamType(), C.After) << StringToUTF8(C.Name);
    }

    const TDateTime Day = EncodeDate(2024, 5, 6);
    auto At = [&](Word S, Word MS) { return Variant::FromDateTime(Day + EncodeTime(12, 0, S, MS)); };
    EXPECT_TRUE(U->FieldValuesEqual(At(0, 100), At(0, 900)));
    EXPECT_FALSE(U->FieldValuesEqual(At(0, 900), At(1, 950)));
    EXPECT_FALSE(U->FieldValuesEqual(Variant(1), Variant(2)));

    Variant V;
    EXPECT_TRUE(U->GetDefaultExpressionValue(u" (newsequentialid()) ", V));
    EXPECT_TRUE(V.IsNull());
    EXPECT_FALSE(U->GetDefaultExpressionValue(u"(newid())", V));

    // An int column holds -2147483647 but not the type's last value.
    auto* Qty = dynamic_cast<TIntegerField*>(D->FieldByName(u"Qty"));
    ASSERT_NE(Qty, nullptr);
    EXPECT_EQ(Qty->GetMinValue(), -2147483647);
    EXPECT_EQ(Qty->GetMaxValue(), 2147483647);
}

TEST(MSFieldTypeMap, RowVersionsAndXML)
{
    const TCustomMSFieldTypeMap* M = TCustomMSFieldTypeMap::ClassType();
    EXPECT_EQ(M->GetFieldType(dtSQLTimeStamp), ftTimeStamp);
    EXPECT_EQ(M->GetFieldType(dtXML), ftWideMemo);
    EXPECT_EQ(M->GetFieldType(dtInt32), TDAFieldTypeMap::ClassType()->GetFieldType(dtInt32));
    EXPECT_EQ(M->GetDataType(ftFmtMemo), dtAStr);
    EXPECT_EQ(M->GetDataType(ftTimeStamp), dtSQLTimeStamp);
    EXPECT_EQ(M->GetDataType(ftInteger), TDAFieldTypeMap::ClassType()->GetDataType(ftInteger));
}

TEST_F(MSServicesPg, RecordCountAndNextResult)
{
    KVX_REQUIRE_PG(cluster);
    Open(cluster, u"UCount");
    TMSTestDataSet* D = Make(Q(u"SELECT ID, Name FROM {U} WHERE Qty > :Q ORDER BY ID"));
    D->GetParams()->ParamByName(u"Q")->SetAsInteger(1);
    D->SetFetchAll(false);
    D->GetOptions()->SetQueryRecCount(true);
    D->Open();
    EXPECT_EQ(D->MSService()->GetRecCount(), 2);
    D->SetSQLText(Q(u"SELECT DISTINCT Name FROM {U}"));
    D->Open();
    EXPECT_EQ(D->MSService()->GetRecCount(), 3);
    D->Close();

    D->SetSQLText(Q(u"SELECT ID FROM {U}"));
    EXPECT_TRUE(D->MSService()->OpenNext());
    EXPECT_TRUE(D->GetActive());
    D->Close();
    D->Prepare();
    EXPECT_EQ(ServicesMessage([&] { D->MSService()->OpenNext(); }), u"Cannot OpenNext if statement is Prepared");
}

TEST_F(MSServicesPg, OpenNextWalksTheResultsOfABatch)
{
    KVX_REQUIRE_PG(cluster);
    Open(cluster, u"UNext");
    TMSTestDataSet* D = Make(Q(u"SELECT ID FROM {U} WHERE ID = 1; SELECT Name, Qty FROM {U} WHERE ID = 2"));
    D->Open();
    EXPECT_EQ(D->GetFields()[0]->GetAsInteger(), 1);
    EXPECT_TRUE(D->MSService()->OpenNext());
    ASSERT_TRUE(D->GetActive());
    ASSERT_EQ(D->GetFieldCount(), 2);
    EXPECT_EQ(D->FieldByName(u"Name")->GetAsString(), u"two");
    EXPECT_FALSE(D->MSService()->OpenNext());
    EXPECT_FALSE(D->GetActive());
}

TEST_F(MSServicesPg, QueryEditsWithRefreshAndRowLockInTransactions)
{
    KVX_REQUIRE_PG(cluster);
    Open(cluster, u"UQuery");
    TMSConnection Other(nullptr);
    Other.SetLoginPrompt(false);
    Other.SetDatabase(TestDatabase);
    Other.Connect();

    TMSQuery Query(nullptr);
    Query.SetConnection(Conn.get());
    Query.SetSQLText(Q(u"SELECT ID, Name, Qty FROM {U} ORDER BY ID"));
    Query.SetLockMode(lmPessimistic);
    Query.SetRefreshOptions({roBeforeEdit, roAfterUpdate});
    Query.Open();
    ASSERT_NE(dynamic_cast<TCustomMSDataSetService*>(Query.GetDAService()), nullptr);

    // The lock statement reads the row as another session left it.
    Other.ExecSQL(Q(u"UPDATE {U} SET Qty = 99 WHERE ID = 1"));
    Conn->StartTransaction();
    Query.Edit();
    EXPECT_EQ(Query.FieldByName(u"Qty")->GetAsInteger(), 99);
    Query.FieldByName(u"Name")->SetAsString(u"kept");
    Query.Post();
    Conn->Commit();
    EXPECT_EQ(Cell(Q(u"SELECT Name || '/' || Qty FROM {U} WHERE ID = 1")), u"kept/99");

    Query.Next();
    Conn->StartTransaction();
    Query.Edit();
    Query.FieldByName(u"Name")->SetAsString(u"dropped");
    Query.Post();
    Conn->Rollback();
    EXPECT_EQ(Cell(Q(u"SELECT Name FROM {U} WHERE ID = 2")), u"two");
    Query.Close();
}

TEST_F(MSServicesPg, LongValuesAreWrittenWhole)
{
    KVX_REQUIRE_PG(cluster);
    Open(cluster, u"UBlob");
    Conn->ExecSQL(Q(u"ALTER TABLE {U} ADD Doc TEXT, ADD Pic BYTEA"));
    TMSTestDataSet* D = Make(Q(u"SELECT ID, Doc, Pic FROM {U} WHERE ID = 3"));
    D->Open();
    ASSERT_TRUE(D->FieldByName(u"Doc")->IsBlob());
    String Text;
    TBytes Bytes(9000);
    for (Integer i = 0; i < 9000; ++i) {
        Text += static_cast<Char>(u'a' + i % 26);
        Bytes[static_cast<std::size_t>(i)] = static_cast<Byte>(i * 7);
    }
    D->Edit();
    D->FieldByName(u"Doc")->SetAsString(Text);
    D->FieldByName(u"Pic")->SetAsBytes(Bytes);
    D->Post();
    D->Close();
    D->Open();
    EXPECT_EQ(D->FieldByName(u"Doc")->GetAsString(), Text);
    EXPECT_EQ(D->FieldByName(u"Pic")->GetAsBytes(), Bytes);
}
