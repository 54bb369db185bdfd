// The site connection: its option defaults, the two stored forms of the
// provider, and, over a configuration database on the private PostgreSQL,
// the connection string looked up by program id at every connect.
#include "BvTestSupport.h"

#include "service/BvSQLDatabase.h"

#include "classes/Filer.h"
#include "rtl/Exceptions.h"

#include <gtest/gtest.h>

using namespace BvTest;

namespace BvSQLDatabaseTest {

TEST(BvSQLDatabase, Defaults)
{
    TBvSQLDatabase Db(nullptr);
    EXPECT_EQ(Db.GetBvVersion(), u"2.1");
    EXPECT_FALSE(Db.GetLoginPrompt());
    EXPECT_EQ(Db.GetBvConfigInfo(), nullptr);
    EXPECT_EQ(Db.GetServer(), u"");
    EXPECT_FALSE(Db.GetOptions()->GetKeepDesignConnected());
    EXPECT_EQ(Db.GetOptions()->GetDefaultLockTimeout(), -1);
    // Without a configuration component there are no paths.
    Db.SetProgramName(u"CFG");
    EXPECT_EQ(Db.GetHelpFilePath(), u"");
    EXPECT_EQ(Db.GetLogFilePath(), u"");
}

// The provider is read as an identifier or a provider name and written
// back in the form it was read.
TEST(BvSQLDatabase, ProviderKeepsItsStoredForm)
{
    struct {
        TPropertyValue Stored;
        TOLEDBProvider Provider;
        TNativeClientVersion Native;
        TCompactVersion Compact;
        TPropertyValue Written;  // vaNull: not written
    } Cases[] = {
        {TPropertyValue::Ident(u"prSQL"), prSQL, ncAuto, cvAuto, TPropertyValue::Ident(u"prSQL")},
        {TPropertyValue::Ident(u"prAuto"), prAuto, ncAuto, cvAuto, TPropertyValue()},
        {TPropertyValue::Str(u"SQLOLEDB.1"), prSQL, ncAuto, cvAuto, TPropertyValue::Str(u"SQLOLEDB.1")},
        {TPropertyValue::Str(u"sqloledb.1"), prSQL, ncAuto, cvAuto, TPropertyValue::Str(u"SQLOLEDB.1")},
        {TPropertyValue::Str(u"SQLNCLI11.1"), prNativeClient, nc2012, cvAuto, TPropertyValue::Str(u"SQLNCLI11.1")},
        {TPropertyValue::Str(u"MICROSOFT.SQLSERVER.MOBILE.OLEDB.3.5"), prCompact, ncAuto, cv35,
         TPropertyValue::Str(u"MICROSOFT.SQLSERVER.MOBILE.OLEDB.3.5")},
        // An unknown name is the automatic choice, whose name differs from
        // the text read: nothing to write back.
        {TPropertyValue::Str(u"MSOLEDBSQL"), prAuto, ncAuto, cvAuto, TPropertyValue()},
    };
    for (const auto& C : Cases) {
        const std::string Label = StringToUTF8(C.Stored.GetString());
        TBvSQLDatabase Db(nullptr);
        TPropertyStore In;
        In.Set(u"Provider", C.Stored);
        {
            TReader Reader(In);
            Db.GetOptions()->DefineProperties(&Reader);
        }
        EXPECT_EQ(Db.GetOptions()->GetProvider(), C.Provider) << Label;
        EXPECT_EQ(Db.GetOptions()->GetNativeClientVersion(), C.Native) << Label;
        EXPECT_EQ(Db.GetOptions()->GetCompactVersion(), C.Compact) << Label;
        EXPECT_EQ(Db.GetOptions()->GetLoadedProviderText(), C.Stored.GetString()) << Label;

        TPropertyStore Out;
        {
            TWriter Writer(Out);
            Db.GetOptions()->DefineProperties(&Writer);
        }
        const TPropertyValue* Written = Out.Find(u"Provider");
        if (C.Written.GetKind() == TPropertyValue::vaNull) {
            EXPECT_EQ(Written, nullptr) << Label;
        } else {
            ASSERT_NE(Written, nullptr) << Label;
            EXPECT_TRUE(*Written == C.Written) << Label << " -> " << StringToUTF8(Written->GetString());
        }
    }

    // Never read: the identifier form, as the connection options write it.
    TBvSQLDatabase Db(nullptr);
    Db.GetOptions()->SetProvider(prNativeClient);
    TPropertyStore Out;
    {
        TWriter Writer(Out);
        Db.GetOptions()->DefineProperties(&Writer);
    }
    ASSERT_NE(Out.Find(u"Provider"), nullptr);
    EXPECT_TRUE(*Out.Find(u"Provider") == TPropertyValue::Ident(u"prNativeClient"));

    TPropertyStore Bad;
    Bad.Set(u"Provider", TPropertyValue::Ident(u"prOracle"));
    TReader Reader(Bad);
    EXPECT_THROW(Db.GetOptions()->DefineProperties(&Reader), EReadError);
}

class BvSQLDatabasePg : public TPgSiteTest {
protected:
    void SetUp() override
    {
        TPgSiteTest::SetUp();
        if (!Ready())
            return;
        Admin = std::make_unique<TAdmin>(u"bvsite");
        Admin->Exec(u"DROP TABLE IF EXISTS ConnectLib");
        Admin->Exec(u"CREATE TABLE ConnectLib (ProgramID varchar(30) PRIMARY KEY, ConnString varchar(400), "
                    u"HelpFile varchar(200), LogFile varchar(200), UseInitial boolean)");
        Admin->Exec(u"INSERT INTO ConnectLib VALUES ('APP', '" + PgConnectString(u"bvdata") +
                    u"', 'H:\\app.chm', 'L:\\app', false)");
        TAdmin Data(u"bvdata");
        Site = std::make_unique<TSiteFolder>(SiteIni(u"bvsite"));
        Info = std::make_unique<TBvConfigInfo>(nullptr);
    }
    void TearDown() override
    {
        Info.reset();
        Site.reset();
        Admin.reset();
        OLEDBConnTest::UnregisterSqlServerClasses();
    }

    std::unique_ptr<TAdmin> Admin;
    std::unique_ptr<TSiteFolder> Site;
    std::unique_ptr<TBvConfigInfo> Info;
};

TEST_F(BvSQLDatabasePg, ConnectStringFollowsTheProgramId)
{
    TBvSQLDatabase Db(nullptr);
    Db.SetBvConfigInfo(Info.get());
    {
        TStatementLog Log;
        Db.SetProgramName(u"APP");
        EXPECT_EQ(Log.Texts.size(), 1u);
    }
    EXPECT_EQ(Db.GetDatabase(), u"bvdata");
    EXPECT_EQ(Db.GetHelpFilePath(), u"H:\\app.chm");
    EXPECT_EQ(Db.GetLogFilePath(), u"L:\\app");

    Db.SetProgramName(u"");
    EXPECT_EQ(Db.GetDatabase(), u"");
    {
        // The same id again is looked up again.
        TStatementLog Log;
        Db.SetProgramName(u"APP");
        Db.SetProgramName(u"APP");
        EXPECT_EQ(Log.Texts.size(), 2u);
    }

    // Every connect reads ConnectLib afresh.
    Admin->Exec(u"CREATE SCHEMA IF NOT EXISTS bvother");
    Admin->Exec(u"UPDATE ConnectLib SET ConnString = '" + PgConnectString(u"bvother") + u"'");
    Db.Connect();
    EXPECT_EQ(Db.GetDatabase(), u"bvother");

    // Datasets made on request are site queries of this connection.
    TComponent Owner(nullptr);
    TBvMSQuery* Q = Db.CreateDataSet(&Owner);
    EXPECT_EQ(Q->GetOwner(), &Owner);
    EXPECT_EQ(Q->GetConnection(), &Db);
    Q->SetSQLText(u"SELECT 1 AS One");
    Q->Open();
    EXPECT_EQ(Q->GetFields()[0]->GetAsInteger(), 1);
}

TEST_F(BvSQLDatabasePg, FailedLookupLeavesTheConnectionClosed)
{
    TBvSQLDatabase Db(nullptr);
    Db.SetBvConfigInfo(Info.get());
    EXPECT_THROW(Db.SetProgramName(u"NOPE"), Exception);
    EXPECT_THROW(Db.Connect(), Exception);
    EXPECT_FALSE(Db.GetConnected());
    // Detaching the configuration clears what it gave.
    Db.SetProgramName(u"");
    Db.SetBvConfigInfo(Info.get());
    Db.SetProgramName(u"APP");
    EXPECT_EQ(Db.GetDatabase(), u"bvdata");
    Db.SetBvConfigInfo(nullptr);
    EXPECT_EQ(Db.GetDatabase(), u"");

    // Without a program id the connection keeps the settings it was given.
    Db.SetProgramName(u"");
    Db.SetBvConfigInfo(Info.get());
    Db.SetConnectString(PgConnectString(u"bvdata"));
    Db.Connect();
    EXPECT_EQ(Db.GetDatabase(), u"bvdata");
}

// A configuration component of another owner that goes first is forgotten:
// the next connect must not call it.
TEST_F(BvSQLDatabasePg, ConfigurationFreedFirstIsForgotten)
{
    auto* Owner = new TComponent(nullptr);
    auto* Owned = new TBvConfigInfo(Owner);
    TBvSQLDatabase Db(nullptr);
    Db.SetBvConfigInfo(Owned);
    Db.SetProgramName(u"APP");
    TComponent::Free(Owner);
    EXPECT_EQ(Db.GetBvConfigInfo(), nullptr);
    EXPECT_EQ(Db.GetHelpFilePath(), u"");
}

}  // namespace BvSQLDatabaseTest
