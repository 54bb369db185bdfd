// Baseline fetches for the provider benchmark (see RawFetch.h).
#include "benchmarks/oledb/RawFetch.h"

#include <cstdlib>
#include <cstring>
#include <libpq-fe.h>
#include <sql.h>
#include <sqlext.h>
#include <stdexcept>

namespace oledbbench {

TFetchSum FetchRawOdbc(const std::u16string& cs, const char* sql)
{
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    if (!SQL_SUCCEEDED(SQLDriverConnectW(dbc, nullptr, (SQLWCHAR*)cs.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                         SQL_DRIVER_NOPROMPT)))
        throw std::runtime_error("ODBC connect failed");
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    SQLINTEGER id = 0;
    SQLWCHAR name[21] = {};
    double price = 0;
    SQL_TIMESTAMP_STRUCT made{};
    SQLLEN ind[4] = {};
    SQLBindCol(stmt, 1, SQL_C_SLONG, &id, 0, &ind[0]);
    SQLBindCol(stmt, 2, SQL_C_WCHAR, name, sizeof name, &ind[1]);
    SQLBindCol(stmt, 3, SQL_C_DOUBLE, &price, 0, &ind[2]);
    SQLBindCol(stmt, 4, SQL_C_TYPE_TIMESTAMP, &made, 0, &ind[3]);
    TFetchSum s;
    if (!SQL_SUCCEEDED(SQLExecDirectA(stmt, (SQLCHAR*)sql, SQL_NTS)))
        throw std::runtime_error("ODBC query failed");
    while (SQL_SUCCEEDED(SQLFetch(stmt))) {
        ++s.Rows;
        s.Sum += id + price + made.second + double(ind[1]);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return s;
}

TFetchSum FetchLibpq(const std::string& conninfo, const char* sql)
{
    PGconn* c = PQconnectdb(conninfo.c_str());
    if (PQstatus(c) != CONNECTION_OK)
        throw std::runtime_error(PQerrorMessage(c));
    PGresult* r = PQexec(c, sql);
    if (PQresultStatus(r) != PGRES_TUPLES_OK)
        throw std::runtime_error(PQerrorMessage(c));
    TFetchSum s;
    const int n = PQntuples(r);
    for (int i = 0; i < n; ++i) {
        int id = std::atoi(PQgetvalue(r, i, 0));
        std::size_t nameLength = std::strlen(PQgetvalue(r, i, 1));
        double price = std::strtod(PQgetvalue(r, i, 2), nullptr);
        int y = 0, mo = 0, d = 0, h = 0, mi = 0;
        double sec = 0;
        std::sscanf(PQgetvalue(r, i, 3), "%d-%d-%d %d:%d:%lf", &y, &mo, &d, &h, &mi, &sec);
        ++s.Rows;
        s.Sum += id + price + int(sec) + double(nameLength * 2);
    }
    PQclear(r);
    PQfinish(c);
    return s;
}

} // namespace oledbbench
