// The private server: reachable through its socket folder with a DSN-less
// ODBC connection, listening on no TCP port, and gone without a trace after
// Stop.
#include "PgTestServer.h"

#include "rtl/Utf.h"

#include <csignal>
#include <filesystem>
#include <sql.h>
#include <sqlext.h>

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
    }
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return result;
}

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
