// The private server: reachable through its socket folder with a DSN-less
// ODBC connection, listening on no TCP port, and gone without a trace after
// Stop. Clusters start from one template made by a single initdb, which is
// checked before each use; the server of a killed owner goes down with it,
// and its folder goes with the next start.
#include "PgTestServer.h"

#include "rtl/Exceptions.h"
#include "rtl/Utf.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <latch>
#include <sql.h>
#include <sqlext.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The first column of the first row of a query, as text, over raw ODBC.
std::string QueryScalar(const String& connectionString, const char* sql)
{
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    std::string result = "<no connection>";
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, (SQLWCHAR*)connectionString.c_str(), SQL_NTS, nullptr, 0,
                                     nullptr, SQL_DRIVER_NOPROMPT);
    if (SQL_SUCCEEDED(rc)) {
        SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
        char buf[256] = {};
        SQLLEN len = 0;
        result = "<no row>";
        if (SQL_SUCCEEDED(SQLExecDirectA(stmt, (SQLCHAR*)sql, SQL_NTS)) && SQL_SUCCEEDED(SQLFetch(stmt)) &&
            SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_CHAR, buf, sizeof buf, &len)))
            result = len == SQL_NULL_DATA ? "<null>" : std::string(buf);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        SQLDisconnect(dbc);
    } else {
        // Shown with a failing test's output: which of driver, socket or
        // server refused.
        SQLCHAR state[6] = {}, text[512] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        if (SQL_SUCCEEDED(SQLGetDiagRecA(SQL_HANDLE_DBC, dbc, 1, state, &native, text, sizeof text, &len)))
            std::cerr << "connection refused: " << state << " " << text << "\n";
    }
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return result;
}

// A scratch folder of the test's own, so that its template and folders do
// not meet those of other test processes. The cluster's user (nobody, when
// the tests run as root) must be able to pass through it.
class TScratch {
public:
    TScratch()
    {
        FDir = (fs::temp_directory_path() / "kvx-pgscratch-XXXXXX").string();
        if (!mkdtemp(FDir.data()))
            FDir.clear();
        else
            fs::permissions(FDir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                      fs::perms::group_read | fs::perms::others_read);
    }
    ~TScratch()
    {
        std::error_code ec;
        if (!FDir.empty())
            fs::remove_all(FDir, ec);
    }
    const std::string& Dir() const { return FDir; }

private:
    std::string FDir;
};

}  // namespace

TEST(PgCluster, PrivateServerOverItsSocketOnly)
{
    std::string why;
    if (!PgInstalled(why))
        GTEST_SKIP() << why;
    // A cluster of its own, so that stopping it does not disturb the others.
    TPgCluster cluster;
    cluster.Start();
    const std::string dir = cluster.GetSocketDir();
    const pid_t pid = cluster.GetServerPid();
    EXPECT_TRUE(std::filesystem::exists(dir + "/.s.PGSQL.5432"));

    const String cs = cluster.GetOdbcConnectionString();
    EXPECT_EQ(QueryScalar(cs, "SELECT 40 + 2"), "42");
    EXPECT_EQ(QueryScalar(cs, "SHOW listen_addresses"), "");
    EXPECT_EQ(QueryScalar(cs, "SELECT current_user"), TPgCluster::UserName);

    cluster.Stop();
    EXPECT_FALSE(cluster.IsRunning());
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_NE(kill(pid, 0), 0);  // reaped, not a zombie
    EXPECT_EQ(QueryScalar(cs, "SELECT 1"), "<no connection>");
    cluster.Stop();  // twice is harmless
}

TEST(PgCluster, SharedServerServesEveryTest)
{
    KVX_REQUIRE_PG(cluster);
    EXPECT_EQ(QueryScalar(cluster->GetOdbcConnectionString(), "SELECT current_database()"), TPgCluster::DatabaseName);
}

TEST(PgCluster, ClustersInARowShareOneInitdb)
{
    std::string why;
    if (!PgInstalled(why))
        GTEST_SKIP() << why;
    TPgCluster first;
    first.Start();
    const int runs = TPgCluster::GetInitdbRuns();
    // Each its own database: what the first writes, the second does not see.
    EXPECT_EQ(QueryScalar(first.GetOdbcConnectionString(), "CREATE TABLE only_in_first (a int)"), "<no row>");
    first.Stop();

    TPgCluster second;
    second.Start();
    EXPECT_EQ(TPgCluster::GetInitdbRuns(), runs);
    EXPECT_EQ(second.GetTemplateDir(), first.GetTemplateDir());
    EXPECT_EQ(QueryScalar(second.GetOdbcConnectionString(), "SELECT to_regclass('only_in_first') IS NULL"), "1");
}

TEST(PgCluster, ConcurrentStartsRunInitdbOnce)
{
    std::string why;
    if (!PgInstalled(why))
        GTEST_SKIP() << why;
    TScratch scratch;
    ASSERT_FALSE(scratch.Dir().empty());
    const int runs = TPgCluster::GetInitdbRuns();
    // Both find no template; one makes it while the other waits for it.
    std::latch go(2);
    std::string answers[2];
    std::vector<std::thread> threads;
    for (std::string& answer : answers)
        threads.emplace_back([&] {
            try {
                TPgCluster cluster;
                cluster.SetScratchDir(scratch.Dir());
                go.arrive_and_wait();
                cluster.Start();
                answer = QueryScalar(cluster.GetOdbcConnectionString(), "SELECT 7");
            } catch (const Exception& e) {
                answer = e.what();
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(answers[0], "7");
    EXPECT_EQ(answers[1], "7");
    EXPECT_EQ(TPgCluster::GetInitdbRuns(), runs + 1);
}

TEST(PgCluster, UnsoundTemplatesAreRebuiltAndAbandonedFoldersRemoved)
{
    std::string why;
    if (!PgInstalled(why))
        GTEST_SKIP() << why;
    TScratch scratch;
    ASSERT_FALSE(scratch.Dir().empty());

    // Folders as a killed test leaves them, as a live one holds them, and as
    // one looks while being made (no owner lock yet).
    const struct {
        const char* Name;
        bool HasLock;
        bool LockHeld;
        bool Stays;
    } folders[] = {
        {"kvx-pg-killed", true, false, false},
        {"kvx-pg-living", true, true, true},
        {"kvx-pg-making", false, false, true},
    };
    std::vector<int> held;
    for (const auto& f : folders) {
        const fs::path dir = fs::path(scratch.Dir()) / f.Name;
        fs::create_directories(dir / "data");
        std::ofstream(dir / "server.log") << "left behind";
        if (!f.HasLock)
            continue;
        const int fd = open((dir / "owner.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        if (f.LockHeld) {
            ASSERT_EQ(flock(fd, LOCK_EX), 0);
            held.push_back(fd);
        } else {
            close(fd);
        }
    }

    int runs = TPgCluster::GetInitdbRuns();
    std::string templateDir;
    {
        TPgCluster cluster;
        cluster.SetScratchDir(scratch.Dir());
        cluster.Start();
        EXPECT_EQ(TPgCluster::GetInitdbRuns(), ++runs);
        templateDir = cluster.GetTemplateDir();
    }
    for (const auto& f : folders)
        EXPECT_EQ(fs::exists(fs::path(scratch.Dir()) / f.Name), f.Stays) << f.Name;
    for (int fd : held)
        close(fd);

    // Each damage makes the next start build the template anew; a damaged
    // one that were copied would not start or would lack its files.
    const struct {
        const char* What;
        void (*Damage)(const fs::path& dir);
    } damages[] = {
        {"a file of the data folder is gone", [](const fs::path& dir) { fs::remove(dir / "data" / "PG_VERSION"); }},
        {"a file is cut short",
         [](const fs::path& dir) { fs::resize_file(dir / "data" / "global" / "pg_control", 100); }},
        {"made for other server programs",
         [](const fs::path& dir) {
             std::ofstream(dir / "template.stamp", std::ios::trunc) << "kvx postgres template 1\nprograms /elsewhere\n";
         }},
    };
    for (const auto& d : damages) {
        ASSERT_TRUE(fs::exists(fs::path(templateDir) / "data" / "PG_VERSION")) << d.What;
        d.Damage(templateDir);
        TPgCluster cluster;
        cluster.SetScratchDir(scratch.Dir());
        cluster.Start();
        EXPECT_EQ(TPgCluster::GetInitdbRuns(), ++runs) << d.What;
        EXPECT_EQ(cluster.GetTemplateDir(), templateDir) << d.What;
        EXPECT_EQ(QueryScalar(cluster.GetOdbcConnectionString(), "SELECT 1"), "1") << d.What;
    }
    // And the rebuilt one is used as it is.
    TPgCluster cluster;
    cluster.SetScratchDir(scratch.Dir());
    cluster.Start();
    EXPECT_EQ(TPgCluster::GetInitdbRuns(), runs);
}

TEST(PgCluster, AKilledOwnersServerStopsAndItsFolderGoes)
{
    std::string why;
    if (!PgInstalled(why))
        GTEST_SKIP() << why;
    // The owner is a child that starts a cluster, reports it and is killed
    // before it can stop it. A scratch folder of the test's own, or the
    // next start of any other test could clear the folder first.
    TScratch scratch;
    ASSERT_FALSE(scratch.Dir().empty());
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t owner = fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        close(report[0]);
        std::string line = "failed";
        TPgCluster cluster;
        cluster.SetScratchDir(scratch.Dir());
        try {
            cluster.Start();
            line = std::to_string(cluster.GetServerPid()) + " " + cluster.GetSocketDir();
        } catch (...) {
        }
        if (write(report[1], line.data(), line.size()) < 0)
            _exit(2);
        close(report[1]);
        raise(SIGKILL);
    }
    close(report[1]);
    char buf[512] = {};
    std::size_t got = 0;
    for (ssize_t n; got < sizeof buf - 1 && (n = read(report[0], buf + got, sizeof buf - 1 - got)) > 0;)
        got += static_cast<std::size_t>(n);
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(owner, &status, 0), owner);
    const std::string line(buf, got);
    const std::size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const pid_t server = std::stoi(line.substr(0, space));
    const std::string dir = line.substr(space + 1);

    // The server was told to quit when its owner died; wait for it.
    int checks = 0;
    while (kill(server, 0) == 0 && ++checks < 400)
        usleep(25000);
    EXPECT_NE(kill(server, 0), 0) << "server " << server << " outlived its owner";
    EXPECT_TRUE(fs::exists(dir));

    TPgCluster next;
    next.SetScratchDir(scratch.Dir());
    next.Start();
    EXPECT_FALSE(fs::exists(dir));
}
