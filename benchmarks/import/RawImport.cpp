// The hand-written import loop of the import benchmark (see RawImport.h):
// the configuration is known in advance (value mappings and states cached),
// and each staged row costs the two procedure calls, the delete and the
// commit (and, in the locked variants, the lock table's three statements,
// around the delete or around the row's transaction).
#include "benchmarks/import/RawImport.h"

#include <cstdio>
#include <map>
#include <set>
#include <sql.h>
#include <sqlext.h>
#include <sstream>
#include <stdexcept>

namespace importbench {

namespace {

struct TOdbc {
    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    explicit TOdbc(const std::u16string& cs)
    {
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &Env);
        SQLSetEnvAttr(Env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, Env, &Dbc);
        if (!SQL_SUCCEEDED(SQLDriverConnectW(Dbc, nullptr, (SQLWCHAR*)cs.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                             SQL_DRIVER_NOPROMPT)))
            throw std::runtime_error("ODBC connect failed");
    }
    ~TOdbc()
    {
        SQLDisconnect(Dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, Dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, Env);
    }
};

std::string Diagnostic(SQLSMALLINT type, SQLHANDLE handle)
{
    SQLCHAR state[6] = {}, text[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLGetDiagRecA(type, handle, 1, state, &native, text, sizeof text, &length);
    return reinterpret_cast<char*>(text);
}

void Check(SQLRETURN rc, SQLHSTMT stmt, const char* what)
{
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
        throw std::runtime_error(std::string(what) + ": " + Diagnostic(SQL_HANDLE_STMT, stmt));
}

// A statement whose parameters are text, bound afresh for each execution.
struct TCall {
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
    std::vector<std::string> Values;
    std::vector<SQLLEN> Lengths;
    TCall(SQLHDBC dbc, const char* sql, int params) : Values(params), Lengths(params)
    {
        SQLAllocHandle(SQL_HANDLE_STMT, dbc, &Stmt);
        Check(SQLPrepareA(Stmt, (SQLCHAR*)sql, SQL_NTS), Stmt, "prepare");
    }
    ~TCall() { SQLFreeHandle(SQL_HANDLE_STMT, Stmt); }
    void Run()
    {
        for (std::size_t i = 0; i < Values.size(); ++i) {
            Lengths[i] = Values[i].empty() ? SQL_NULL_DATA : SQLLEN(Values[i].size());
            SQLBindParameter(Stmt, SQLUSMALLINT(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 60, 0,
                             Values[i].data(), 0, &Lengths[i]);
        }
        Check(SQLExecute(Stmt), Stmt, "execute");
    }
    std::string FirstColumn()
    {
        char buffer[64] = {};
        SQLLEN length = 0;
        Check(SQLFetch(Stmt), Stmt, "fetch");
        SQLGetData(Stmt, 1, SQL_C_CHAR, buffer, sizeof buffer, &length);
        SQLCloseCursor(Stmt);
        return buffer;
    }
};

// House number, direction and street of "103 SE MAIN ST".
void SplitAddress(const std::string& address, std::string& house, std::string& direction, std::string& street)
{
    static const std::set<std::string> directions = {"N", "S", "E", "W", "NE", "NW", "SE", "SW"};
    std::istringstream in(address);
    std::string word;
    in >> house;
    std::string rest;
    std::getline(in, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    const std::size_t blank = rest.find(' ');
    direction.clear();
    if (blank != std::string::npos && directions.count(rest.substr(0, blank))) {
        direction = rest.substr(0, blank);
        rest.erase(0, blank + 1);
    }
    street = rest;
}

// "2/2/2026 2:01:07 PM" -> "14:01:07".
std::string TimeOfDay(const std::string& text)
{
    int m, d, y, h, mi, s;
    char half[3] = {};
    if (std::sscanf(text.c_str(), "%d/%d/%d %d:%d:%d %2s", &m, &d, &y, &h, &mi, &s, half) != 7)
        return std::string();
    h %= 12;
    if (half[0] == 'P')
        h += 12;
    char out[16];
    std::snprintf(out, sizeof out, "%02d:%02d:%02d", h, mi, s);
    return out;
}

std::string Upper(std::string text)
{
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

void ExecAll(const std::u16string& cs, const std::vector<std::string>& statements)
{
    TOdbc odbc(cs);
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, odbc.Dbc, &stmt);
    for (const std::string& sql : statements)
        Check(SQLExecDirectA(stmt, (SQLCHAR*)sql.c_str(), SQL_NTS), stmt, sql.substr(0, 60).c_str());
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

std::string QueryText(const std::u16string& cs, const std::string& sql)
{
    TOdbc odbc(cs);
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, odbc.Dbc, &stmt);
    std::string text;
    try {
        Check(SQLExecDirectA(stmt, (SQLCHAR*)sql.c_str(), SQL_NTS), stmt, sql.substr(0, 60).c_str());
        if (SQL_SUCCEEDED(SQLFetch(stmt))) {
            char buffer[256] = {};
            SQLLEN length = 0;
            if (SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_CHAR, buffer, sizeof buffer, &length)) &&
                length != SQL_NULL_DATA)
                text = buffer;
        }
    } catch (...) {
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        throw;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return text;
}

long ImportRawOdbc(const std::u16string& cs, const std::vector<std::string>& setup, const TLockStatements& locks,
                   TLockPlacement placement)
{
    static const std::map<std::string, std::string> colors = {
        {"R", "RED"}, {"B", "BLUE"}, {"K", "BLACK"}, {"S", "SILVER"}};
    static const std::map<std::string, std::string> types = {
        {"J", "JEWELRY"}, {"T", "TOOLS"}, {"E", "ELECTRONICS"}, {"M", "MUSICAL INSTRUMENT"}};
    static const std::set<std::string> states = {"AK", "AZ", "CA", "CO", "ID", "MT", "NV", "OR", "TX", "UT", "WA", "WY"};
    static const std::map<std::string, std::string> businesses = {
        {"MBI100", "Northside Pawn"}, {"MBI200", "Eastgate Loan & Pawn"}, {"MBI300", "Harbor Pawn"}};

    TOdbc odbc(cs);
    // Read the staged rows first.
    std::vector<std::vector<std::string>> rows;
    {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        SQLAllocHandle(SQL_HANDLE_STMT, odbc.Dbc, &stmt);
        Check(SQLExecDirectA(stmt,
                             (SQLCHAR*)"SELECT UniqueKey, MBINo, customername, housenumber, state, ticketno, "
                                       "itemtype, color, amount, transdate, transtime FROM znt.PawnImportStaging "
                                       "ORDER BY Created",
                             SQL_NTS),
              stmt, "select");
        while (SQL_SUCCEEDED(SQLFetch(stmt))) {
            std::vector<std::string> row(11);
            for (int c = 0; c < 11; ++c) {
                char buffer[128] = {};
                SQLLEN length = 0;
                SQLGetData(stmt, SQLUSMALLINT(c + 1), SQL_C_CHAR, buffer, sizeof buffer, &length);
                row[c] = length == SQL_NULL_DATA ? std::string() : std::string(buffer);
            }
            rows.push_back(row);
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
    SQLHSTMT direct = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, odbc.Dbc, &direct);
    const auto exec = [&](const std::string& sql) {
        Check(SQLExecDirectA(direct, (SQLCHAR*)sql.c_str(), SQL_NTS), direct, sql.substr(0, 60).c_str());
        SQLFreeStmt(direct, SQL_CLOSE);
    };
    for (const std::string& sql : setup)
        exec(sql);
    const bool around = locks && placement == TLockPlacement::AroundTransaction;
    const auto autocommit = [&](bool on) {
        SQLSetConnectAttr(odbc.Dbc, SQL_ATTR_AUTOCOMMIT,
                          reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0);
    };
    autocommit(false);
    TCall customer(odbc.Dbc, "SELECT customerkey FROM cfg.kvx_addcustomer(?, ?, ?, ?, ?, ?, ?)", 7);
    TCall ticket(odbc.Dbc, "SELECT return_value FROM cfg.kvx_addticket(?, ?, ?, ?, ?, ?::timestamp, ?, ?)", 8);
    TCall remove(odbc.Dbc, "DELETE FROM znt.PawnImportStaging WHERE UniqueKey = ?", 1);
    long imported = 0;
    for (const auto& r : rows) {
        const auto business = businesses.find(r[1]);
        if (business == businesses.end())
            continue;
        std::string house, direction, street;
        SplitAddress(r[3], house, direction, street);
        std::string state = r[4].size() > 2 ? (r[4][2] == ' ' ? r[4].substr(0, 2) : std::string()) : r[4];
        if (!states.count(state))
            state.clear();
        std::array<std::string, 3> lock;
        if (locks)
            lock = locks(r[0]);
        if (around) {
            autocommit(true);
            exec(lock[0]);
            exec(lock[1]);
            autocommit(false);
        }
        customer.Values = {r[2], house, direction, street, state, r[1], std::string()};
        customer.Run();
        const std::string key = customer.FirstColumn();
        const auto type = types.find(Upper(r[6]));
        const auto color = r[7].empty() ? colors.end() : colors.find(Upper(r[7]));
        ticket.Values = {r[5], key, type == types.end() ? "OTHER" : type->second,
                         color == colors.end() ? "UNKNOWN" : color->second, r[8].empty() ? "0" : r[8], r[9],
                         TimeOfDay(r[10]), business->second};
        ticket.Run();
        ticket.FirstColumn();
        if (locks && !around) {
            exec(lock[0]);
            exec(lock[1]);
        }
        remove.Values = {r[0]};
        remove.Run();
        if (locks && !around)
            exec(lock[2]);
        if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, odbc.Dbc, SQL_COMMIT)))
            throw std::runtime_error("commit: " + Diagnostic(SQL_HANDLE_DBC, odbc.Dbc));
        if (around) {
            autocommit(true);
            exec(lock[2]);
            autocommit(false);
        }
        ++imported;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, direct);
    return imported;
}

} // namespace importbench
