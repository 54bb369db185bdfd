// The configuration-info component over a ConnectLib table on the private
// PostgreSQL: the statement it runs, the rows that use the INI's values,
// quoting of program ids, the overlay, the program list, and what happens
// without a row or without an INI connection string.
#include "BvTestSupport.h"

#include "service/BvConfigInfo.h"

#include "rtl/Exceptions.h"

#include <gtest/gtest.h>

using namespace BvTest;

namespace BvConfigInfoTest {

// A site whose INI points at a fresh configuration database with a few
// ConnectLib rows.
class BvConfigInfoPg : public TPgSiteTest {
protected:
    void SetUp() override
    {
        TPgSiteTest::SetUp();
        if (!Ready())
            return;
        TAdmin Admin(Database);
        Admin.Exec(u"DROP TABLE IF EXISTS ConnectLib");
        Admin.Exec(u"CREATE TABLE ConnectLib (ProgramID varchar(30) PRIMARY KEY, ConnString varchar(400), "
                   u"HelpFile varchar(200), LogFile varchar(200), UseInitial boolean)");
        Admin.Exec(u"INSERT INTO ConnectLib VALUES "
                   u"('CFG', 'Data Source=prod;Initial Catalog=kvx', 'H:\\cfg.chm', 'L:\\cfg', false), "
                   u"('INI', 'Data Source=ignored', 'H:\\ignored.chm', 'L:\\ignored', true), "
                   u"('O''X', 'Data Source=quoted', NULL, NULL, NULL), "
                   u"('NOCONN', NULL, NULL, NULL, false)");
        Site = std::make_unique<TSiteFolder>(SiteIni(Database));
    }
    void TearDown() override
    {
        Site.reset();
        OLEDBConnTest::UnregisterSqlServerClasses();
    }

    const String Database = u"bvcfg";
    std::unique_ptr<TSiteFolder> Site;
};

String ErrorOf(const std::function<void()>& F)
{
    try {
        F();
    } catch (const Exception& E) {
        return E.GetMessage();
    }
    return u"<no error>";
}

TEST_F(BvConfigInfoPg, ConnectStringsFromConnectLib)
{
    TBvConfigInfo Info(nullptr);
    EXPECT_EQ(Info.GetBvVersion(), u"2.1");
    Info.SetConnectionStringOverlay(u"Application Name=KVX;Data Source=");
    const String IniOverlaid = Info.GetConnectionString();
    ASSERT_EQ(IniOverlaid, u"Provider=SQLOLEDB.1;Initial Catalog=bvcfg;Application Name=KVX");

    // The lookup itself goes to the INI's database without the removed
    // item: the overlay applies to the lookup's own connection too.
    struct {
        String Id;
        String Expected;
    } Cases[] = {
        // A row's own string gets the overlay.
        {u"CFG", u"Initial Catalog=kvx;Application Name=KVX"},
        // UseInitial: the INI's overlaid string, overlaid once more.
        {u"INI", IniOverlaid},
        {u"O'X", u"Application Name=KVX"},
    };
    for (const auto& C : Cases) {
        TStatementLog Log;
        EXPECT_EQ(Info.GetConnectString(C.Id), C.Expected) << StringToUTF8(C.Id);
        ASSERT_EQ(Log.Texts.size(), 1u) << StringToUTF8(C.Id);
        EXPECT_EQ(Log.Texts[0], u"SELECT ConnString, UseInitial FROM ConnectLib (readuncommitted) WHERE ProgramID = " +
                                    QuotedStr(C.Id));
    }
}

TEST_F(BvConfigInfoPg, PathsFallBackToTheIniOnlyWhenTheRowSaysSo)
{
    TBvConfigInfo Info(nullptr);
    EXPECT_EQ(Info.GetHelpPath(u"CFG"), u"H:\\cfg.chm");
    EXPECT_EQ(Info.GetLogPath(u"CFG"), u"L:\\cfg");
    EXPECT_EQ(Info.GetHelpPath(u"INI"), u"C:\\Help\\site.chm");
    EXPECT_EQ(Info.GetLogPath(u"INI"), u"C:\\Logs");
    // No row, or NULL in the row: empty.
    EXPECT_EQ(Info.GetHelpPath(u"MISSING"), u"");
    EXPECT_EQ(Info.GetLogPath(u"O'X"), u"");
}

// Without a connection string for the program the connection would fall
// back to the provider's defaults (the local server as "sa" with an empty
// password): the lookup refuses instead, naming the program.
TEST_F(BvConfigInfoPg, NoConnectionStringForTheProgramIsAnError)
{
    TBvConfigInfo Info(nullptr);
    for (const String Id : {u"MISSING", u"NOCONN"})
        EXPECT_EQ(ErrorOf([&] { Info.GetConnectString(Id); }),
                  u"No connection string is configured for program ID '" + Id + u"' in ConnectLib");
}

TEST_F(BvConfigInfoPg, ProgramListInOrder)
{
    TBvConfigInfo Info(nullptr);
    TStringList List;
    List.Add(u"stale");
    Info.GetProgramList(&List);
    ASSERT_EQ(List.GetCount(), 4);
    EXPECT_EQ(List.Get(0), u"CFG");
    EXPECT_EQ(List.Get(1), u"INI");
    EXPECT_EQ(List.Get(2), u"NOCONN");
    EXPECT_EQ(List.Get(3), u"O'X");
}

// Run time has no designer to ask: every lookup error reaches the caller.
TEST_F(BvConfigInfoPg, LookupErrorsPropagate)
{
    TBvConfigInfo Info(nullptr);
    String Result = u"untouched";
    EXPECT_THROW(Info.LookupProgramValue(u"CFG", u"NoSuchColumn", Result, String()), Exception);
    EXPECT_EQ(Result, u"untouched");
    // Skipping is a designer's switch only.
    Info.SetSkipLookups(true);
    EXPECT_FALSE(Info.GetSkipLookups());

    Info.SetOverrideSettings(true);
    Info.SetConnectionString(PgConnectString(u"bvcfg_missing_schema") + u";Data Source=x");
    EXPECT_THROW(Info.GetConnectString(u"CFG"), Exception);
}

// An empty INI connection string, or an empty program id, answers empty
// without any statement reaching a server.
TEST(BvConfigInfo, EmptyIniConnectionStringTouchesNoDatabase)
{
    auto Server = OLEDBConnTest::NewScriptedServer();
    OLEDBConnTest::RegisterScripted(Server);
    TSiteFolder Site(SiteIni(u"anything"));
    TBvConfigInfo Info(nullptr);
    const std::size_t Before = OLEDBConnTest::LogSize(*Server);
    EXPECT_EQ(Info.GetConnectString(u""), u"");
    EXPECT_EQ(Info.GetHelpPath(u""), u"");
    Info.SetOverrideSettings(true);
    Info.SetConnectionString(u"");
    EXPECT_EQ(Info.GetConnectString(u"CFG"), u"");
    EXPECT_EQ(Info.GetHelpPath(u"CFG"), u"");
    EXPECT_EQ(Info.GetLogPath(u"CFG"), u"");
    EXPECT_EQ(OLEDBConnTest::LogSize(*Server), Before);
    OLEDBConnTest::UnregisterSqlServerClasses();
}

}  // namespace BvConfigInfoTest
