// The row holder of the benchmarks (RowHolder.h): one ODBC session that
// runs the lock statements the module's provider sends and stays open.
#include "benchmarks/import/RowHolder.h"

#include "benchmarks/import/RawImport.h"

#include <sql.h>
#include <sqlext.h>
#include <stdexcept>

namespace importbench {

struct TRowHolder::TSession {
    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
    bool Connected = false;
    std::vector<std::string> Drops;

    ~TSession()
    {
        // Each drop is tried; the end of the session lets the rest go.
        for (const std::string& sql : Drops)
            if (Stmt != SQL_NULL_HSTMT)
                SQLExecDirectA(Stmt, (SQLCHAR*)sql.c_str(), SQL_NTS);
        if (Stmt != SQL_NULL_HSTMT)
            SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
        if (Connected)
            SQLDisconnect(Dbc);
        if (Dbc != SQL_NULL_HDBC)
            SQLFreeHandle(SQL_HANDLE_DBC, Dbc);
        if (Env != SQL_NULL_HENV)
            SQLFreeHandle(SQL_HANDLE_ENV, Env);
    }
    void Run(const std::string& sql)
    {
        if (SQL_SUCCEEDED(SQLExecDirectA(Stmt, (SQLCHAR*)sql.c_str(), SQL_NTS)))
            return;
        SQLCHAR state[6] = {}, text[512] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        SQLGetDiagRecA(SQL_HANDLE_STMT, Stmt, 1, state, &native, text, sizeof text, &length);
        throw std::runtime_error("row holder: " + sql.substr(0, 60) + ": " + reinterpret_cast<char*>(text));
    }
};

TRowHolder::TRowHolder(const std::u16string& connectionString, const std::vector<std::string>& keys)
    : FSession(std::make_unique<TSession>())
{
    TSession& s = *FSession;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &s.Env);
    SQLSetEnvAttr(s.Env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, s.Env, &s.Dbc);
    if (!SQL_SUCCEEDED(SQLDriverConnectW(s.Dbc, nullptr, (SQLWCHAR*)connectionString.c_str(), SQL_NTS, nullptr, 0,
                                         nullptr, SQL_DRIVER_NOPROMPT)))
        throw std::runtime_error("row holder: ODBC connect failed");
    s.Connected = true;
    SQLAllocHandle(SQL_HANDLE_STMT, s.Dbc, &s.Stmt);
    for (const std::string& sql : PgLockSessionSetup())
        s.Run(sql);
    for (const std::string& key : keys) {
        const std::array<std::string, 3> lock = PgLockStatements(key);
        s.Run(lock[0]);
        s.Drops.push_back(lock[2]);
    }
}

TRowHolder::~TRowHolder() = default;

} // namespace importbench
