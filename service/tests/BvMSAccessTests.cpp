// The site datasets' record locks on the private PostgreSQL: the lock
// table's name and row, refusal of a second editor with the holder's
// details, release by post, cancel, delete and close, a dead holder, the
// lock switch, IsLocked, and the failures that are not refusals.
#include "BvTestSupport.h"

#include "service/BvMSAccess.h"

#include "db/DataSet.h"
#include "rtl/DateUtils.h"
#include "rtl/StrUtils.h"
#include "rtl/Paths.h"
#include "rtl/SysServices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

using namespace BvTest;

namespace BvMSAccessTest {

const String LockDb = u"bvlock";
// PostgreSQL folds the names it describes to lower case ("items"), where
// SQL Server keeps them as created ("Items").
const String AbcLock = u"[tempdb].[dbo].[##LOCK-bvlock.items.abc]";

class BvRecordLockPg : public TPgSiteTest {
protected:
    void SetUp() override
    {
        TPgSiteTest::SetUp();
        if (!Ready())
            return;
        Admin = std::make_unique<TAdmin>(LockDb);
        Admin->Exec(u"DROP TABLE IF EXISTS Items");
        Admin->Exec(u"CREATE TABLE Items (UniqueKey varchar(22) PRIMARY KEY, Name varchar(30))");
        Admin->Exec(u"INSERT INTO Items VALUES ('abc', 'first'), ('def', 'second'), ('ghi', 'third')");
        Admin->Exec(u"DROP TABLE IF EXISTS NoKey");
        Admin->Exec(u"CREATE TABLE NoKey (ID int PRIMARY KEY, Name varchar(30))");
        Admin->Exec(u"INSERT INTO NoKey VALUES (1, 'one')");
    }
    void TearDown() override
    {
        Queries.clear();
        Connections.clear();
        Admin.reset();
        OLEDBConnTest::UnregisterSqlServerClasses();
    }

    TMSConnection* NewConnection()
    {
        Connections.push_back(std::make_unique<TMSConnection>(nullptr));
        TMSConnection* C = Connections.back().get();
        C->SetLoginPrompt(false);
        C->SetDatabase(LockDb);
        C->Connect();
        return C;
    }
    // An open site query of Items in key order on Connection.
    TBvMSQuery* Items(TMSConnection* Connection,
                      const String& SQL = u"SELECT UniqueKey, Name FROM Items ORDER BY UniqueKey")
    {
        Queries.push_back(std::make_unique<TBvMSQuery>(nullptr));
        TBvMSQuery* Q = Queries.back().get();
        Q->SetConnection(Connection);
        Q->SetSQLText(SQL);
        // Written out rather than generated: the stand-in describes a
        // column's table with PostgreSQL's catalog and schema, which
        // generated statements would name.
        const auto Set = [Q](TStatementType Kind, const String& Text) {
            TStringList Lines;
            Lines.SetText(Text);
            Q->SetUpdateSQL(Kind, &Lines);
        };
        const String Table = SQL.find(u"NoKey") != String::npos ? u"NoKey" : u"Items";
        const String Key = Table == u"NoKey" ? u"ID" : u"UniqueKey";
        Q->SetKeyFields(Key);
        Set(stRefresh, u"SELECT * FROM " + Table + u" WHERE " + Key + u" = :" + Key);
        Set(stUpdate, u"UPDATE " + Table + u" SET Name = :Name WHERE " + Key + u" = :OLD_" + Key);
        Set(stDelete, u"DELETE FROM " + Table + u" WHERE " + Key + u" = :OLD_" + Key);
        Set(stInsert, u"INSERT INTO " + Table + u" (" + Key + u", Name) VALUES (:" + Key + u", :Name)");
        Q->Open();
        return Q;
    }
    // Whether the lock table exists, seen from another connection.
    bool LockExists(const String& Name = AbcLock)
    {
        TMSQuery Q(nullptr);
        Q.SetConnection(&Admin->Connection());
        Q.SetSQLText(u"SELECT COUNT(*) FROM pg_tables WHERE schemaname = 'tempdb' AND tablename = '" +
                     PgLockName(Name) + u"'");
        Q.Open();
        return Q.GetFields()[0]->GetAsInteger() > 0;
    }
    static String PgLockName(const String& Name)
    {
        // "[tempdb].[dbo].[##LOCK-x]" is the table "##lock-x" of schema
        // tempdb there (short names only: the tests' keys are short).
        String Table = Name.substr(Name.find(u"[##") + 1);
        Table.pop_back();
        for (Char& Ch : Table)
            if (Ch >= u'A' && Ch <= u'Z')
                Ch = Char(Ch + 32);
        return Table;
    }

    std::unique_ptr<TAdmin> Admin;
    std::vector<std::unique_ptr<TMSConnection>> Connections;
    std::vector<std::unique_ptr<TBvMSQuery>> Queries;
};

TEST_F(BvRecordLockPg, EditTakesTheLockAndPostOrCancelDropsIt)
{
    TBvMSQuery* Q = Items(NewConnection());
    EXPECT_EQ(Q->GetBvVersion(), u"2.1");
    EXPECT_TRUE(Q->GetRecordLocksMake());
    EXPECT_TRUE(Q->GetRefreshOptions().Contains(roBeforeEdit));
    EXPECT_TRUE(Q->GetOptions()->GetTrimVarChar());
    EXPECT_TRUE(Q->GetOptions()->GetQuoteNames());

    TStatementLog Log;
    Q->Edit();
    EXPECT_EQ(Q->GetLockTableName(), AbcLock);
    EXPECT_TRUE(LockExists());
    EXPECT_TRUE(Log.Contains(u"CREATE TABLE " + AbcLock +
                             u"(  DatabaseName VARCHAR(30),  TableName    VARCHAR(100),  UniqueKey    VARCHAR(22),"
                             u"  ComputerName VARCHAR(30),  UserName     VARCHAR(30),  ProgramName  VARCHAR(30),"
                             u"  TimeLocked   DateTime)"));
    // The time goes as ISO 8601, which the server reads the same under
    // every language setting (the process's own date format could be read
    // with day and month swapped, or not at all).
    String Insert;
    for (const String& T : Log.Texts)
        if (T.rfind(u"INSERT INTO " + AbcLock, 0) == 0)
            Insert = T;
    const std::string Expected = "INSERT INTO \\[tempdb\\]\\.\\[dbo\\]\\.\\[##LOCK-bvlock\\.items\\.abc\\]  "
                                 "\\(DatabaseName, TableName, UniqueKey, ComputerName, UserName, ProgramName, "
                                 "TimeLocked\\) VALUES   \\('bvlock', 'items', 'abc', '.*', '.*', '.*', "
                                 "'\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}'\\)";
    EXPECT_TRUE(std::regex_match(StringToUTF8(Insert), std::regex(Expected))) << StringToUTF8(Insert);

    Q->FieldByName(u"Name")->SetAsString(u"changed");
    Q->Post();
    EXPECT_EQ(Q->GetLockTableName(), u"");
    EXPECT_FALSE(LockExists());

    Q->Edit();
    EXPECT_TRUE(LockExists());
    Q->Cancel();
    EXPECT_FALSE(LockExists());
    EXPECT_EQ(Q->GetState(), dsBrowse);

    // Inserts take no lock; closing drops one that is held.
    Q->Insert();
    Q->FieldByName(u"UniqueKey")->SetAsString(u"new");
    Q->Post();
    EXPECT_FALSE(LockExists(u"[tempdb].[dbo].[##LOCK-bvlock.items.new]"));
    Q->First();
    Q->Edit();
    Q->Close();
    EXPECT_FALSE(LockExists());
}

TEST_F(BvRecordLockPg, SecondEditorIsRefusedWithTheHoldersDetails)
{
    TBvMSQuery* Holder = Items(NewConnection());
    TBvMSQuery* Other = Items(NewConnection());
    Holder->Edit();
    // Another dataset of the same connection is refused too.
    TBvMSQuery* Sibling = Items(Holder->GetConnection());
    for (TBvMSQuery* Q : {Other, Sibling}) {
        try {
            Q->Edit();
            ADD_FAILURE() << "no refusal";
        } catch (const EBvDBLockError& E) {
            EXPECT_EQ(E.GetDatabaseName(), u"bvlock");
            EXPECT_EQ(E.GetTableName(), u"items");
            EXPECT_EQ(E.GetUniqueKey(), u"abc");
            EXPECT_EQ(E.GetUserName(), GetUserName().substr(0, 30));
            EXPECT_EQ(E.GetComputerName(), GetComputerName().substr(0, 30));
            EXPECT_EQ(E.GetProgramName(), ExtractFileName(GetModuleFileName()).substr(0, 30));
            EXPECT_NE(E.GetTimeLocked(), 0.0);
            EXPECT_EQ(E.GetMessage(), u"The requested lock could not be granted.\r\n\r\n"
                                      u"The record is already being edited.\r\n"
                                      u"     User Name: " + E.GetUserName() + u"\r\n"
                                      u"     Computer Name: " + E.GetComputerName() + u"\r\n"
                                      u"     Program Name: " + E.GetProgramName() + u"\r\n"
                                      u"     Time Locked: " + DateTimeToStr(E.GetTimeLocked()) + u"\r\n"
                                      u"     Table Name: items");
        }
        EXPECT_EQ(Q->GetState(), dsBrowse);
        EXPECT_EQ(Q->GetLockTableName(), u"");
    }
    // The holder's lock stays; another row is free; deleting the held row
    // is refused and leaves it in place.
    EXPECT_TRUE(LockExists());
    EXPECT_EQ(Holder->GetState(), dsEdit);
    EXPECT_THROW(Other->Delete(), EBvDBLockError);
    EXPECT_EQ(Other->GetRecordCount(), 3);
    Other->Next();
    Other->Edit();
    Other->Cancel();

    Holder->Post();
    Other->First();
    Other->Edit();
    EXPECT_EQ(Other->GetLockTableName(), AbcLock);
    Other->Cancel();
}

TEST_F(BvRecordLockPg, DeleteLocksAroundTheDeleteAndADeadHolderFreesTheRow)
{
    TMSConnection* First = NewConnection();
    TBvMSQuery* Holder = Items(First);
    TBvMSQuery* Next = Items(NewConnection());

    TStatementLog Log;
    Next->Last();
    Next->Delete();
    EXPECT_TRUE(Log.Contains(u"CREATE TABLE [tempdb].[dbo].[##LOCK-bvlock.items.ghi]"));
    EXPECT_TRUE(Log.Contains(u"DROP TABLE [tempdb].[dbo].[##LOCK-bvlock.items.ghi]"));
    EXPECT_FALSE(LockExists(u"[tempdb].[dbo].[##LOCK-bvlock.items.ghi]"));

    // The server ends the holder's session: its lock goes with it.
    Holder->Edit();
    const Integer Pid = First->GetSPID();
    Admin->Exec(u"SELECT pg_terminate_backend(" + IntToStr(Pid) + u")");
    // Bounded only against a session that never goes.
    for (int Step = 0; Step < 24000; ++Step) {
        TMSQuery Alive(nullptr);
        Alive.SetConnection(&Admin->Connection());
        Alive.SetSQLText(u"SELECT COUNT(*) FROM pg_stat_activity WHERE pid = " + IntToStr(Pid));
        Alive.Open();
        if (Alive.GetFields()[0]->GetAsInteger() == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Next->First();
    Next->Edit();
    EXPECT_EQ(Next->GetLockTableName(), AbcLock);
    Next->Cancel();
    EXPECT_FALSE(LockExists());
}

// Keys come from other programs: whatever they hold stays inside the lock
// table's name. A "]" that ended the name would let the rest of the key
// run as statements of its own.
TEST_F(BvRecordLockPg, KeysWithQuotesBracketsOrPercentSignsStayInsideTheLockName)
{
    EXPECT_EQ(BvLockTableName(u"D]", u"T", u"x](a int);DROP TABLE T;--"),
              u"[tempdb].[dbo].[##LOCK-D]].T.x]](a int);DROP TABLE T;--]");
    // A '%' of a key is text, not a place for one of the column widths.
    const String Keys[] = {u"a]);DROP TABLE Items--", u"o'brien", u"x;y", u"two words", u"]]", u"50%d%s", u"100%"};
    for (const String& Key : Keys)
        Admin->Exec(u"INSERT INTO Items VALUES (" + QuotedStr(Key) + u", 'odd')");
    TBvMSQuery* Holder = Items(NewConnection(), u"SELECT UniqueKey, Name FROM Items WHERE Name = 'odd'");
    TBvMSQuery* Other = Items(NewConnection(), u"SELECT UniqueKey, Name FROM Items WHERE Name = 'odd'");
    for (; !Holder->GetEof(); Holder->Next()) {
        const String Key = Holder->FieldByName(u"UniqueKey")->GetAsString();
        SCOPED_TRACE(StringToUTF8(Key));
        Holder->Edit();
        EXPECT_EQ(Holder->GetLockTableName(), BvLockTableName(u"bvlock", u"items", Key));
        // The lock is real: the same row is refused to another editor, with
        // the key as the holder wrote it.
        ASSERT_TRUE(Other->Locate(u"UniqueKey", Variant(Key), TLocateOptions{}));
        try {
            Other->Edit();
            ADD_FAILURE() << "no refusal";
        } catch (const EBvDBLockError& E) {
            EXPECT_EQ(E.GetUniqueKey(), Key);
        }
        Holder->Cancel();
        EXPECT_EQ(Holder->GetLockTableName(), u"");
        Other->Edit();
        Other->Cancel();
    }
    EXPECT_EQ(Holder->GetRecordCount(), 7);
    // Nothing of a key ran: the table is whole.
    TMSQuery Count(nullptr);
    Count.SetConnection(&Admin->Connection());
    Count.SetSQLText(u"SELECT COUNT(*) FROM Items");
    Count.Open();
    EXPECT_EQ(Count.GetFields()[0]->GetAsInteger(), 10);
}

TEST_F(BvRecordLockPg, WithoutTheSwitchOrAKeyFieldNoLockIsTaken)
{
    TBvMSQuery* Q = Items(NewConnection());
    Q->SetRecordLocksCheck(false);
    EXPECT_FALSE(Q->GetRecordLocksMake());
    TStatementLog Log;
    Q->Edit();
    Q->Cancel();
    Q->Delete();
    EXPECT_FALSE(Log.Contains(u"##LOCK"));

    TBvMSQuery* NoKey = Items(NewConnection(), u"SELECT ID, Name FROM NoKey");
    Log.Texts.clear();
    NoKey->Edit();
    EXPECT_EQ(NoKey->GetLockTableName(), u"");
    NoKey->Post();
    EXPECT_FALSE(Log.Contains(u"##LOCK"));
}

TEST_F(BvRecordLockPg, IsLockedProbesWithoutLeavingALock)
{
    TBvMSQuery* Q = Items(NewConnection());
    TBvMSQuery* Other = Items(NewConnection());
    EXPECT_FALSE(Q->GetIsLocked());
    EXPECT_EQ(Q->GetState(), dsBrowse);
    EXPECT_FALSE(LockExists());

    Other->Edit();
    EXPECT_TRUE(Q->GetIsLocked());
    EXPECT_TRUE(Other->GetIsLocked());
    Other->Cancel();
    EXPECT_FALSE(Q->GetIsLocked());
    Q->SetRecordLocksMake(false);
    Other->Edit();
    EXPECT_FALSE(Q->GetIsLocked());
    Other->Cancel();
    Q->Close();
    Q->SetRecordLocksMake(true);
    EXPECT_FALSE(Q->GetIsLocked());
}

// Only an existing lock table is a refusal. Any other failure of the
// CREATE (here: the lock tables' database is gone) used to read as
// "already locked", blocking every edit of the row with nobody holding it.
TEST_F(BvRecordLockPg, OtherCreateFailuresAreNotRefusals)
{
    TBvMSQuery* Q = Items(NewConnection());
    Admin->Exec(u"DROP SCHEMA tempdb CASCADE");
    try {
        Q->Edit();
        ADD_FAILURE() << "no error";
    } catch (const EBvDBLockError& E) {
        ADD_FAILURE() << "reported as a refusal: " << StringToUTF8(E.GetMessage());
    } catch (const EDAError& E) {
        EXPECT_NE(E.GetErrorCode(), 2714);
        EXPECT_NE(E.GetMessage().find(u"tempdb"), String::npos) << StringToUTF8(E.GetMessage());
    }
    Admin->Exec(u"CREATE SCHEMA IF NOT EXISTS tempdb");
    EXPECT_EQ(Q->GetState(), dsBrowse);
    EXPECT_EQ(Q->GetLockTableName(), u"");
}

// A lock table that cannot be dropped stays until the connection ends: the
// step still completes, the name is forgotten, and the failure is reported.
TEST_F(BvRecordLockPg, AFailedReleaseIsReportedAfterThePost)
{
    TBvMSQuery* Q = Items(NewConnection());
    Q->Edit();
    Q->FieldByName(u"Name")->SetAsString(u"kept");
    Admin->Exec(u"DROP TABLE " + AbcLock);
    EXPECT_THROW(Q->Post(), EDAError);
    EXPECT_EQ(Q->GetState(), dsBrowse);
    EXPECT_EQ(Q->GetLockTableName(), u"");
    TBvMSQuery* Check = Items(NewConnection(), u"SELECT Name FROM Items WHERE UniqueKey = 'abc'");
    EXPECT_EQ(Check->GetFields()[0]->GetAsString(), u"kept");
    // Nothing is left to report at the next step.
    Q->Edit();
    Q->Cancel();
}

// A server's text longer than the driver's record (511 characters, as
// when a lost server's words come with the connection's) reaches the
// caller once and whole, not cut inside a word with the rest after it.
TEST_F(BvRecordLockPg, ALongServerTextComesOnceAndWhole)
{
    String Expected;
    for (int Word = 1; Word <= 150; ++Word)
        Expected += (Word > 1 ? u" word" : u"word") + IntToStr(Word);
    ASSERT_GT(Expected.size(), 1000u);
    try {
        Admin->Exec(u"DO $$BEGIN RAISE EXCEPTION '%', (SELECT string_agg('word' || i, ' ') FROM "
                    u"generate_series(1, 150) i); END$$");
        ADD_FAILURE() << "no error";
    } catch (const Exception& E) {
        EXPECT_EQ(E.GetMessage(), Expected);
    }
}

TEST(BvMSQuery, StoredIndexSettingsAreRefusedOutsideTheDesigner)
{
    struct {
        const char* Name;
        std::function<void(TBvMSQuery&)> Set;
    } Cases[] = {
        {"IndexName", [](TBvMSQuery& Q) { Q.SetIndexName(u"ByKey"); }},
        {"TableName", [](TBvMSQuery& Q) { Q.SetTableName(u"Items"); }},
        {"AutoLoadIndexDefs", [](TBvMSQuery& Q) { Q.SetAutoLoadIndexDefs(false); }},
        {"IndexDefs", [](TBvMSQuery& Q) { Q.GetIndexDefs()->Add(u"ByKey", u"UniqueKey", {}); }},
    };
    for (const auto& C : Cases) {
        TBvMSQuery Q(nullptr);
        Q.SetName(u"qryOld");
        Q.Loading();
        C.Set(Q);
        try {
            Q.Loaded();
            ADD_FAILURE() << C.Name;
        } catch (const Exception& E) {
            EXPECT_EQ(E.GetMessage(), u"TBvMSQuery 'qryOld' must be converted to TBvMSSearchQuery") << C.Name;
        }
        TBvMSQuery Designed(nullptr);
        Designed.SetDesigning(true);
        Designed.Loading();
        C.Set(Designed);
        EXPECT_NO_THROW(Designed.Loaded()) << C.Name;
    }
    TBvMSQuery Plain(nullptr);
    Plain.Loading();
    EXPECT_NO_THROW(Plain.Loaded());
    EXPECT_TRUE(Plain.GetAutoLoadIndexDefs());
}

TEST(BvMSStoredProc, SharesTheLockDefaults)
{
    TBvMSStoredProc P(nullptr);
    EXPECT_EQ(P.GetBvVersion(), u"2.1");
    EXPECT_TRUE(P.GetRecordLocksCheck());
    EXPECT_TRUE(P.GetRefreshOptions().Contains(roBeforeEdit));
    EXPECT_NE(dynamic_cast<TBvMSDataSetOptions*>(P.GetOptions()), nullptr);
    EXPECT_TRUE(P.GetOptions()->GetTrimVarChar());
    EXPECT_EQ(BvLockTableName(u"D", u"T", u"abc"), u"[tempdb].[dbo].[##LOCK-D.T.abc]");
    // The table alone, however qualified.
    for (const String Name : {u"T", u"dbo.T", u"D.dbo.T", u"[D].[dbo].[T]", u"D..T", u"\"T\""}) {
        P.SetUpdatingTable(Name);
        EXPECT_EQ(BvUpdateTableName(&P), u"T") << StringToUTF8(Name);
    }
    P.SetUpdatingTable(u"[odd.name]");
    EXPECT_EQ(BvUpdateTableName(&P), u"odd.name");
}

}  // namespace BvMSAccessTest
