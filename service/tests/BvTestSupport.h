// Fixtures of the site database component tests: a site whose INI file
// points at a configuration database on the private PostgreSQL (each
// database a schema of its own), a statement recorder, and the connection
// string of a database there.
#pragma once

#include "OLEDBConnectionTestSupport.h"

#include "service/BrevlundCfg.h"

#include "sqlserver/MSAccess.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include <unistd.h>

namespace BvTest {

// The connection string of database Database; the server name is ignored
// by the stand-in, which sends every connection to the cluster.
inline String PgConnectString(const String& Database)
{
    return u"Provider=SQLOLEDB.1;Data Source=cfgsrv;Initial Catalog=" + Database;
}

// A fixture on the private PostgreSQL: skipped, with the reason, where
// PostgreSQL is not installed; the provider's connections go to the
// shared cluster. A derived SetUp calls this one first and returns when
// the test was skipped or failed.
class TPgSiteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string Why;
        if (!PgInstalled(Why))
            GTEST_SKIP() << Why;
        Cluster = SharedPgCluster(Why);
        ASSERT_NE(Cluster, nullptr) << Why;
        OLEDBConnTest::RegisterPg(Cluster);
    }
    bool Ready() const { return !IsSkipped() && !HasFatalFailure(); }

    TPgCluster* Cluster = nullptr;
};

// Runs statements in database Database (made first when missing).
class TAdmin {
public:
    explicit TAdmin(const String& Database)
    {
        FConnection.SetLoginPrompt(false);
        FConnection.Connect();
        FConnection.ExecSQL(u"CREATE SCHEMA IF NOT EXISTS " + Database);
        FConnection.Disconnect();
        FConnection.SetDatabase(Database);
        FConnection.Connect();
    }
    void Exec(const String& SQL) { FConnection.ExecSQL(SQL); }
    TMSConnection& Connection() { return FConnection; }

private:
    TMSConnection FConnection{nullptr};
};

// A program in a temporary folder with BREVLUND.Cfg\BREVLUND.ini beside it;
// IniText is the file's text.
class TSiteFolder {
public:
    explicit TSiteFolder(const std::string& IniText)
    {
        std::string Pattern = (std::filesystem::temp_directory_path() / "kvx-bvsite-XXXXXX").string();
        if (mkdtemp(Pattern.data()) == nullptr)
            std::abort();
        FRoot = Pattern;
        std::filesystem::create_directories(FRoot + "/BREVLUND.Cfg");
        std::ofstream(FRoot + "/BREVLUND.Cfg/BREVLUND.ini") << IniText;
        SetBrevlundModuleFileName(UTF8ToString(FRoot + "/KVXRecImport"));
    }
    ~TSiteFolder()
    {
        SetBrevlundModuleFileName(String());
        std::error_code Ignored;
        std::filesystem::remove_all(FRoot, Ignored);
    }
    TSiteFolder(const TSiteFolder&) = delete;
    TSiteFolder& operator=(const TSiteFolder&) = delete;

private:
    std::string FRoot;
};

inline std::string SiteIni(const String& Database)
{
    return "[DataProvider]\nConnStr=" + StringToUTF8(PgConnectString(Database)) +
           "\n[Paths]\nHelpPath=C:\\Help\\site.chm\nLogPath=C:\\Logs\n";
}

// Every statement text the SQL Server components execute while it lives.
// The monitor hears every thread's statements (a test's "other program"
// runs on a thread of its own), so the texts are added under a lock; read
// Texts once those threads are joined.
struct TStatementLog {
    std::unique_ptr<TMSSQLMonitor> Monitor = std::make_unique<TMSSQLMonitor>(nullptr);
    std::vector<String> Texts;
    mutable std::mutex TextsLock;
    TStatementLog()
    {
        Monitor->SetOptions(MonitorOptionBit(moCustom));
        Monitor->OnSQL = [this](TObject*, const String& Text, TDATraceFlag Flag) {
            if (Flag == tfQExecute) {
                std::lock_guard<std::mutex> Held(TextsLock);
                Texts.push_back(Text);
            }
        };
    }
    bool Contains(const String& Part) const
    {
        std::lock_guard<std::mutex> Held(TextsLock);
        for (const String& T : Texts)
            if (T.find(Part) != String::npos)
                return true;
        return false;
    }
};

}  // namespace BvTest
