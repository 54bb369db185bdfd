// The dialect adapter against the private PostgreSQL server, with the
// site's own statement texts: databases as schemas, case-insensitive names,
// hints, identities, transactions that behave as on SQL Server, and the
// lock-table protocol between two sessions.
#include "PgTestServer.h"

#include "oledb/OdbcBackend.h"
#include "oledb/PgDialect.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <thread>

namespace {

std::unique_ptr<IBackendConnection> OpenDialectServer(TPgCluster* cluster, const String& database, const String& extra = u"")
{
    auto c = CreatePgDialectConnection(CreateOdbcConnection(), database);
    c->Connect(cluster->GetOdbcConnectionString() + extra, 10);
    return c;
}

using TRows = std::vector<std::vector<TBackendValue>>;

// Every row of every row set of the batch.
TRows RunSql(IBackendConnection& c, const String& sql, std::vector<TBackendParam>* params = nullptr)
{
    auto s = c.CreateStatement();
    s->Execute(sql, params);
    TRows rows;
    do {
        std::vector<TBackendValue> row;
        while (s->Fetch(row))
            rows.push_back(row);
    } while (s->NextResult());
    return rows;
}

Int64 Scalar(IBackendConnection& c, const String& sql) { return std::get<Int64>(RunSql(c, sql).at(0).at(0)); }

// The first record of the error sql raises.
TBackendDiag DialectServerFailure(IBackendConnection& c, const String& sql)
{
    try {
        RunSql(c, sql);
    } catch (const EBackendError& e) {
        return e.GetDiags().at(0);
    }
    ADD_FAILURE() << "no error from " << StringToUTF8(sql);
    return {};
}

// The server ends the session of b (a's doing); back when it is gone.
void EndDialectServerSession(IBackendConnection& a, IBackendConnection& b)
{
    const Int64 pidB = Scalar(b, u"SELECT @@SPID");
    RunSql(a, u"SELECT pg_terminate_backend(" + IntToStr(pidB) + u")");
    for (int step = 0; step < 24000 && Scalar(a, u"SELECT COUNT(*) FROM pg_stat_activity WHERE pid = " +
                                                     IntToStr(pidB)) > 0;
         ++step)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

const String LockName = u"[tempdb].[dbo].[##LOCK-ZNT.PawnImportStaging.0AbC]";
const String CreateLock = u"CREATE TABLE " + LockName +
                          u"(  DatabaseName VARCHAR(30),  TableName    VARCHAR(100),  UniqueKey    VARCHAR(22),"
                          u"  ComputerName VARCHAR(30),  UserName     VARCHAR(30),  ProgramName  VARCHAR(30),"
                          u"  TimeLocked   DateTime)";
const String InsertLock = u"INSERT INTO " + LockName +
                          u"  (DatabaseName, TableName, UniqueKey, ComputerName, UserName, ProgramName, TimeLocked) "
                          u"VALUES   ('ZNT', 'PawnImportStaging', '0AbC', 'PC1', 'holder', 'KVXRecordImport', "
                          u"'12/11/2026 10:15:00')";

}  // namespace

TEST(PgDialectServer, SiteQueriesFindTheirDatabases)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenDialectServer(cluster, u"cfg");
    RunSql(*c, u"CREATE SCHEMA IF NOT EXISTS cfg; CREATE SCHEMA IF NOT EXISTS znt; CREATE SCHEMA IF NOT EXISTS mbi");
    RunSql(*c, u"DROP TABLE IF EXISTS cfg.dbo.impcfgFormat, znt.dbo.impcfgFormat, ZNT.dbo.PawnImportStaging, "
            u"MBI.dbo.MBI, impcfgbusiness, ConnectLib, CfgState");
    RunSql(*c, u"CREATE TABLE cfg.dbo.impcfgFormat (uniquekey VARCHAR(22), publishlocation VARCHAR(50), "
            u"agencydownload VARCHAR(50), successlocation VARCHAR(50), faillocation VARCHAR(50), "
            u"fileformat VARCHAR(10), timersetting INT, exportingdescription VARCHAR(30))");
    RunSql(*c, u"CREATE TABLE znt.dbo.impcfgFormat (uniquekey VARCHAR(22))");  // another database, same name
    RunSql(*c, u"CREATE TABLE ZNT.dbo.PawnImportStaging (UniqueKey VARCHAR(22), Created DateTime, MBINo VARCHAR(15))");
    RunSql(*c, u"CREATE TABLE MBI.dbo.MBI (ECSOBID VARCHAR(15), StoreId INT)");
    RunSql(*c, u"CREATE TABLE impcfgbusiness (MBINo VARCHAR(15), fkFormat VARCHAR(22), UniqueKey VARCHAR(22), "
            u"Business VARCHAR(30), Businessname VARCHAR(30))");
    RunSql(*c, u"CREATE TABLE [ConnectLib] (ProgramID VARCHAR(10), ConnString VARCHAR(200), UseInitial BOOLEAN)");
    RunSql(*c, u"CREATE TABLE CfgState (Code CHAR(2))");
    RunSql(*c, u"INSERT INTO dbo.ImpCfgFormat (uniquekey, timersetting, exportingdescription) VALUES ('k1', 5, 'Pawn')");
    RunSql(*c, u"INSERT INTO ZNT.dbo.PawnImportStaging VALUES ('s2', '2026-12-02', 'M1'), ('s1', '2026-12-01', 'M1')");
    RunSql(*c, u"INSERT INTO MBI.dbo.MBI VALUES ('M1', 77)");
    RunSql(*c, u"INSERT INTO impcfgbusiness (MBINo, Business) VALUES ('M1', 'Shop')");
    RunSql(*c, u"INSERT INTO ConnectLib VALUES ('CFG', 'Provider=SQLOLEDB.1', false), ('ZZZ', '', true)");
    RunSql(*c, u"INSERT INTO CfgState VALUES ('MN')");

    // The site's statements as they are written.
    std::vector<TBackendParam> p(1);
    p[0].Value = String(u"Pawn");
    TRows r = RunSql(*c, u"select uniquekey, publishlocation, agencydownload, successlocation, faillocation, "
                      u"fileformat, timersetting\r\nfrom cfg.dbo.impcfgFormat (readuncommitted)\r\n"
                      u"where exportingdescription = ?",
                  &p);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(std::get<Int64>(r[0][6]), 5);
    r = RunSql(*c, u"SELECT *\r\nFROM ZNT.dbo.PawnImportStaging\r\nORDER BY Created");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(std::get<String>(r[0][0]), u"s1");
    r = RunSql(*c, u"SELECT *\r\nFROM impcfgbusiness Business\r\nLEFT JOIN MBI.dbo.MBI MBI ON MBI.ECSOBID = Business.MBINo");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(std::get<Int64>(r[0][6]), 77);
    r = RunSql(*c, u"SELECT ConnString, UseInitial FROM ConnectLib (readuncommitted) WHERE ProgramID = 'CFG'");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(std::get<String>(r[0][0]), u"Provider=SQLOLEDB.1");
    EXPECT_EQ(Scalar(*c, u"SELECT Count(*) FROM CfgState WHERE Code = 'MN'"), 1);
    EXPECT_EQ(RunSql(*c, u"SELECT ProgramID FROM ConnectLib (readuncommitted) ORDER BY ProgramID").size(), 2u);

    // One table whatever the case or quoting; databases stay apart.
    for (const char16_t* name : {u"[ImpCfgFormat]", u"impcfgformat", u"IMPCFGFORMAT", u"dbo.[impcfgFORMAT]",
                                 u"cfg..ImpCfgFormat", u"\"ImpCfgFormat\""})
        EXPECT_EQ(Scalar(*c, String(u"SELECT COUNT(*) FROM ") + name), 1) << StringToUTF8(name);
    EXPECT_EQ(Scalar(*c, u"SELECT COUNT(*) FROM ZNT.dbo.impcfgFormat"), 0);

    // Another current database changes where dbo and bare names go.
    c->SetCurrentCatalog(u"ZNT");
    EXPECT_EQ(c->GetInfo(TBackendInfo::CurrentCatalog), u"ZNT");
    EXPECT_EQ(Scalar(*c, u"SELECT COUNT(*) FROM dbo.PawnImportStaging"), 2);
    EXPECT_EQ(Scalar(*c, u"SELECT COUNT(*) FROM impcfgFormat"), 0);

    // Catalog queries take the database as the schema.
    auto s = c->CreateStatement();
    s->Catalog(TCatalogQuery::Columns, {u"MBI", u"dbo", u"MBI", std::nullopt});
    std::vector<TBackendValue> row;
    int columns = 0;
    while (s->Fetch(row))
        ++columns;
    EXPECT_EQ(columns, 2);
}

TEST(PgDialectServer, QueriesIdentitiesAndErrors)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenDialectServer(cluster, u"qi");
    RunSql(*c, u"CREATE SCHEMA IF NOT EXISTS qi; DROP TABLE IF EXISTS Orders");
    RunSql(*c, u"CREATE TABLE Orders (ID SERIAL PRIMARY KEY, Name VARCHAR(20), Made DateTime)");

    std::vector<TBackendParam> spid(1);
    spid[0].Direction = TParamDirection::InputOutput;
    spid[0].Type = TBackendType::Int32;
    TRows none = RunSql(*c, u"SET ? = @@SPID", &spid);
    EXPECT_TRUE(none.empty());  // the row went into the parameter
    EXPECT_EQ(std::get<Int64>(spid[0].Value), Scalar(*c, u"SELECT pg_backend_pid()"));

    EXPECT_TRUE(IsNullValue(RunSql(*c, u"SELECT SCOPE_IDENTITY()").at(0).at(0)));  // none made yet
    for (const char16_t* name : {u"a", u"b", u"c"}) {
        std::vector<TBackendParam> p(2);
        p[0].Value = String(name);
        p[1].Direction = TParamDirection::Output;
        p[1].Type = TBackendType::Int64;
        RunSql(*c, u"INSERT INTO Orders\r\n  (Name)\r\nVALUES\r\n  (?)\r\nSET ? = SCOPE_IDENTITY()", &p);
        EXPECT_EQ(std::get<Int64>(p[1].Value), Scalar(*c, String(u"SELECT ID FROM Orders WHERE Name = '") + name + u"'"));
    }
    EXPECT_EQ(Scalar(*c, u"SELECT @@IDENTITY"), 3);

    TRows top = RunSql(*c, u"SELECT TOP 2 [Name] FROM [dbo].[Orders] WITH (NOLOCK) ORDER BY ID DESC");
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(std::get<String>(top[0][0]), u"c");
    EXPECT_EQ(Scalar(*c, u"SELECT COUNT(*) FROM (SELECT * FROM Orders WHERE ID > 1)"), 2);
    EXPECT_EQ(std::get<String>(RunSql(*c, u"SELECT CAST(SERVERPROPERTY('EDITION') AS VARCHAR(128))")[0][0]),
              u"PostgreSQL");
    RunSql(*c, u"SET QUOTED_IDENTIFIER OFF");
    RunSql(*c, u"/* Check connection */");

    TBackendDiag dup = DialectServerFailure(*c, u"INSERT INTO Orders (ID, Name) VALUES (1, 'again')");
    EXPECT_EQ(dup.NativeError, 2627);
    EXPECT_EQ(dup.Message.rfind(u"duplicate key value violates unique constraint", 0), 0u);
    EXPECT_EQ(DialectServerFailure(*c, u"SELECT * FROM NoSuchTable").NativeError, 208);
}

TEST(PgDialectServer, ColumnsNameTheDatabaseTheirTableIsIn)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenDialectServer(cluster, u"cn");
    RunSql(*c, u"CREATE SCHEMA IF NOT EXISTS cn; CREATE SCHEMA IF NOT EXISTS cnx");
    RunSql(*c, u"DROP TABLE IF EXISTS cn..Items, cnx..Items");
    for (const char16_t* db : {u"cn", u"cnx"}) {
        RunSql(*c, String(u"CREATE TABLE ") + db + u"..Items (ID INT PRIMARY KEY, Name VARCHAR(20))");
        RunSql(*c, String(u"INSERT INTO ") + db + u"..Items VALUES (1, '" + db + u"')");
    }
    struct {
        const char16_t* From;
        const char16_t* Database;
    } cases[] = {{u"Items", u"cn"}, {u"cnx..Items", u"cnx"}};
    for (const auto& t : cases) {
        const String db = t.Database;
        auto s = c->CreateStatement();
        s->Execute(String(u"SELECT ID, Name, ID + 1 AS Calc FROM ") + t.From, nullptr);
        const std::vector<TBackendColumn> cols = s->GetColumns();
        s->CloseResults();
        ASSERT_EQ(cols.size(), 3u);
        EXPECT_EQ(cols[1].BaseCatalog, db);
        EXPECT_EQ(cols[1].BaseSchema, db);
        EXPECT_EQ(cols[1].BaseTable, u"items");
        EXPECT_EQ(cols[2].BaseCatalog, u"");  // an expression has no table

        // The names a consumer builds from them: the catalog left out when
        // it is the current database, and the cluster's own three-part form.
        const String current = SameText(db, u"cn") ? String() : u"[" + db + u"].";
        const String names[] = {current + u"[" + db + u"].[items]",
                                u"[" + UTF8ToString(TPgCluster::DatabaseName) + u"].[" + db + u"].[items]"};
        for (const String& name : names) {
            RunSql(*c, u"UPDATE " + name + u" SET Name = 'x' WHERE ID = 1");
            EXPECT_EQ(std::get<String>(RunSql(*c, String(u"SELECT Name FROM ") + t.From).at(0).at(0)), u"x")
                << StringToUTF8(name);
            RunSql(*c, u"UPDATE " + name + u" SET Name = '" + db + u"' WHERE ID = 1");
        }
    }
    // Neither table took the other's changes.
    EXPECT_EQ(std::get<String>(RunSql(*c, u"SELECT Name FROM cnx..Items").at(0).at(0)), u"cnx");
    EXPECT_EQ(std::get<String>(RunSql(*c, u"SELECT Name FROM Items").at(0).at(0)), u"cn");
}

TEST(PgDialectServer, TransactionsBehaveAsOnSqlServer)
{
    KVX_REQUIRE_PG(cluster);
    auto a = OpenDialectServer(cluster, u"tx");
    auto b = OpenDialectServer(cluster, u"tx");
    RunSql(*a, u"CREATE SCHEMA IF NOT EXISTS tx; DROP TABLE IF EXISTS T1; CREATE TABLE T1 (ID INT PRIMARY KEY, N INT)");
    RunSql(*a, u"INSERT INTO T1 VALUES (1, 0)");

    // A failed statement leaves the transaction usable.
    a->SetAutoCommit(false);
    RunSql(*a, u"INSERT INTO T1 VALUES (2, 0)");
    EXPECT_EQ(DialectServerFailure(*a, u"INSERT INTO T1 VALUES (1, 0)").NativeError, 2627);
    RunSql(*a, u"SAVE TRANSACTION sp1");
    RunSql(*a, u"INSERT INTO T1 VALUES (3, 0)");
    RunSql(*a, u"ROLLBACK TRANSACTION sp1");
    a->EndTransaction(true);
    EXPECT_EQ(Scalar(*b, u"SELECT COUNT(*) FROM T1"), 2);

    // Update hints become row locks: a second session waits, then gives up.
    RunSql(*a, u"SELECT * FROM T1 WITH (UPDLOCK, ROWLOCK, HOLDLOCK) WHERE ID = 1");
    RunSql(*b, u"SET LOCK_TIMEOUT 100");
    EXPECT_EQ(DialectServerFailure(*b, u"SELECT * FROM T1 WITH (UPDLOCK, ROWLOCK) WHERE ID = 1").NativeError, 1222);
    EXPECT_EQ(RunSql(*b, u"SELECT * FROM T1 WITH (NOLOCK) WHERE ID = 1").size(), 1u);  // reading does not wait
    a->EndTransaction(false);
    a->SetAutoCommit(true);

    // Without the driver's statement rollback the server fails the whole
    // transaction; its COMMIT must not pass as a success.
    auto plain = OpenDialectServer(cluster, u"tx", u"Protocol=7.4-0;");
    plain->SetAutoCommit(false);
    RunSql(*plain, u"INSERT INTO T1 VALUES (9, 0)");
    DialectServerFailure(*plain, u"INSERT INTO T1 VALUES (1, 0)");
    try {
        plain->EndTransaction(true);
        ADD_FAILURE() << "the commit of a failed transaction must fail";
    } catch (const EBackendError& e) {
        EXPECT_EQ(e.GetDiags().at(0).NativeError, 3998);
    }
    EXPECT_EQ(Scalar(*b, u"SELECT COUNT(*) FROM T1 WHERE ID = 9"), 0);
}

TEST(PgDialectServer, LockTablesBetweenSessions)
{
    KVX_REQUIRE_PG(cluster);
    auto a = OpenDialectServer(cluster, u"ZNT");
    auto b = OpenDialectServer(cluster, u"ZNT");
    RunSql(*a, u"DROP TABLE IF EXISTS tempdb.\"##lock-znt.pawnimportstaging.0abc\"");

    RunSql(*a, CreateLock);
    RunSql(*a, InsertLock);
    // Held: the other session is refused with SQL Server's number ...
    TBackendDiag refused = DialectServerFailure(*b, CreateLock);
    EXPECT_EQ(refused.NativeError, 2714);
    EXPECT_EQ(refused.Message, u"There is already an object named '##LOCK-ZNT.PawnImportStaging.0AbC' in the database.");
    // ... and can read who holds it.
    TRows holder = RunSql(*b, u"SELECT * FROM " + LockName);
    ASSERT_EQ(holder.size(), 1u);
    EXPECT_EQ(std::get<String>(holder[0][4]), u"holder");
    // The holder itself cannot take it twice either.
    EXPECT_EQ(DialectServerFailure(*a, CreateLock).NativeError, 2714);

    // Dropped: free for the other session.
    RunSql(*a, u"DROP TABLE " + LockName);
    RunSql(*b, CreateLock);
    EXPECT_EQ(DialectServerFailure(*a, CreateLock).NativeError, 2714);

    // The holder's connection dies: its lock goes with it and the table
    // left behind is replaced.
    EndDialectServerSession(*a, *b);
    RunSql(*a, CreateLock);
    EXPECT_EQ(RunSql(*a, u"SELECT * FROM " + LockName).size(), 0u);  // a new, empty table
    RunSql(*a, u"DROP TABLE " + LockName);

    // Long names that share their first 63 bytes are two locks.
    const String prefix = u"[tempdb].[dbo].[##LOCK-AVeryLongDatabaseNameForTesting.AVeryLongTableNameForTesting.";
    RunSql(*a, u"CREATE TABLE " + prefix + u"KeyNumberOne0000000001](x INT)");
    auto c = OpenDialectServer(cluster, u"ZNT");
    RunSql(*c, u"CREATE TABLE " + prefix + u"KeyNumberOne0000000002](x INT)");
    EXPECT_EQ(DialectServerFailure(*c, u"CREATE TABLE " + prefix + u"KeyNumberOne0000000001](x INT)").NativeError, 2714);
    RunSql(*a, u"DROP TABLE " + prefix + u"KeyNumberOne0000000001]");
    RunSql(*c, u"DROP TABLE " + prefix + u"KeyNumberOne0000000002]");
}

// A lock taken while its holder's drop of it is still in a transaction:
// the drop lets the session's lock go at once, so the taker finds the
// table there and free, waits for the drop to end, and then takes the
// lock (the row it guards is then found gone), without an error.
TEST(PgDialectServer, ALockTakenWhileItsDropEndsIsTaken)
{
    KVX_REQUIRE_PG(cluster);
    auto a = OpenDialectServer(cluster, u"ZNT");
    auto b = OpenDialectServer(cluster, u"ZNT");
    auto watch = OpenDialectServer(cluster, u"ZNT");
    RunSql(*a, u"DROP TABLE IF EXISTS tempdb.\"##lock-znt.pawnimportstaging.0abc\"");
    RunSql(*a, CreateLock);
    RunSql(*a, InsertLock);

    a->SetAutoCommit(false);
    RunSql(*a, u"DROP TABLE " + LockName);
    const Int64 pidB = Scalar(*b, u"SELECT @@SPID");
    std::string failure;
    std::thread taker([&] {
        try {
            RunSql(*b, CreateLock);
        } catch (const EBackendError& e) {
            failure = StringToUTF8(e.GetDiags().at(0).Message);
        }
    });
    // The taker waits for the drop's transaction before that one ends.
    while (Scalar(*watch, u"SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid = " +
                              IntToStr(pidB)) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    a->EndTransaction(true);
    a->SetAutoCommit(true);
    taker.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(DialectServerFailure(*a, CreateLock).NativeError, 2714);
    RunSql(*b, u"DROP TABLE " + LockName);
}

// A session the server ends is a lost connection to SQL Server's clients
// (class 20 or more), on the statement that meets the end and on every one
// after it; a statement error on a live session is not.
TEST(PgDialectServer, SessionEndedByTheServerIsALostConnection)
{
    KVX_REQUIRE_PG(cluster);
    auto a = OpenDialectServer(cluster, u"cfg");
    auto b = OpenDialectServer(cluster, u"cfg");
    EXPECT_LT(DialectServerFailure(*b, u"SELECT * FROM NoSuchTableAnywhere").Class, 20);
    EndDialectServerSession(*a, *b);
    for (int statement = 0; statement < 2; ++statement) {
        const TBackendDiag lost = DialectServerFailure(*b, u"SELECT 1");
        EXPECT_GE(lost.Class, 20) << statement << ": " << StringToUTF8(lost.SqlState) << " " << lost.NativeError
                                  << " " << StringToUTF8(lost.Message);
    }
}
