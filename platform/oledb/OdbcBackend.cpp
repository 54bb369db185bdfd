// The ODBC backend (see Backend.h for the contract).
//
// Values are read with SQLGetData in the C type that keeps them exact:
// integers as 64-bit, floats as double, decimals and GUIDs as text, dates
// and times as timestamps (nanosecond fraction), texts as UTF-16 and
// binaries as bytes, each read in pieces until the driver has no more.
// Parameters are bound once per execution to buffers the statement owns;
// output buffers are read back after SQLMoreResults reports the end, since
// servers send output values after every row. On PostgreSQL a
// parameterised single statement runs on a handle the connection keeps
// prepared for its text (TPreparedCache), so that a text run row after
// row is parsed and planned by the server once; there the handles of
// direct executions are also passed from one statement to the next rather
// than allocated for each. On SQL Server a batch with
// output parameters runs as a call of sp_executesql (OdbcOutputBatchCall).
//
// Cancel comes from another thread. ODBC allows SQLCancel on a statement
// that another thread is using; the only hazard is the handle being freed
// meanwhile, so freeing and cancelling share a lock that the executing
// thread never holds while it waits on the server.
#include "oledb/OdbcBackend.h"
#include "oledb/PgDialect.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <sql.h>
#include <sqlext.h>

static_assert(sizeof(SQLWCHAR) == sizeof(Char), "the driver manager must use 16-bit wide characters");

namespace {

const SQLWCHAR* W(const String& s) { return reinterpret_cast<const SQLWCHAR*>(s.c_str()); }
SQLWCHAR* WMutable(const String& s) { return const_cast<SQLWCHAR*>(W(s)); }

// One process-wide environment; the driver manager is thread-safe.
SQLHENV Environment()
{
    static SQLHENV env = [] {
        SQLHENV e = SQL_NULL_HENV;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e)))
            throw EBackendError(TBackendFailure::ConnectFailed,
                                {TBackendDiag{u"HY000", 0, u"The ODBC environment cannot be created."}});
        SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        return e;
    }();
    return env;
}

// Diagnostic fields of SQL Server's drivers: the server's message state and
// severity class.
constexpr SQLSMALLINT KvxDiagSsMsgState = -1150;
constexpr SQLSMALLINT KvxDiagSsSeverity = -1151;
// Their connection attribute for the password a login changes from.
constexpr SQLINTEGER KvxCoptSsOldPassword = 1226;
// Their statement attributes of a query notification request.
constexpr SQLINTEGER KvxSoptSsQueryNotificationTimeout = 1233;
constexpr SQLINTEGER KvxSoptSsQueryNotificationMsgText = 1234;
constexpr SQLINTEGER KvxSoptSsQueryNotificationOptions = 1235;

// FreeTDS's own numbers for a link that failed under an open connection:
// read (20004) or write (20006) failed, the server closed the socket
// (20017), the connection is dead (20047), or it timed out (20003) as a
// communication failure (08xxx) rather than as a statement's time-out,
// after which the connection stays usable.
bool IsTdsLinkFailure(SQLINTEGER native, const String& sqlState)
{
    if (native == 20003)
        return sqlState.substr(0, 2) == u"08";
    return native == 20004 || native == 20006 || native == 20017 || native == 20047;
}

// A driver may word the failure of a call on a connection that went under
// it as a failure of its own: the PostgreSQL driver says only "internal
// SAVEPOINT failed" when the savepoint it sends ahead of a statement in a
// transaction finds the server gone. Asked, it knows the connection is
// dead: the failure is then told as the lost connection it is, with the
// class of one, so that callers neither take it for the statement's fault
// nor try the next statement on a dead session.
void MarkLostConnection(SQLHDBC dbc, std::vector<TBackendDiag>& diags)
{
    if (diags.empty() || diags.front().Class >= 20 || diags.front().SqlState.rfind(u"08", 0) == 0)
        return;
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (!SQL_SUCCEEDED(SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, SQL_IS_UINTEGER, nullptr)) ||
        dead != SQL_CD_TRUE)
        return;
    TBackendDiag& d = diags.front();
    d.SqlState = u"08S01";
    d.Class = 20;
    d.Message = u"The connection to the server was lost: " + d.Message;
}

// The diagnostic records of a handle, first one first.
std::vector<TBackendDiag> ReadDiags(SQLSMALLINT handleType, SQLHANDLE h)
{
    std::vector<TBackendDiag> diags;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        // The first request must offer room for the whole text: the
        // PostgreSQL driver cuts its message into records of the size the
        // first request offered, and one asked for its length alone gets
        // 511 characters with the rest in a record that follows.
        std::vector<SQLWCHAR> text(4096);
        SQLRETURN rc = SQLGetDiagRecW(handleType, h, i, state, &native, text.data(), SQLSMALLINT(text.size()), &len);
        if (rc == SQL_NO_DATA || !SQL_SUCCEEDED(rc))
            break;
        if (len >= SQLSMALLINT(text.size()) && len < SHRT_MAX) {
            text.assign(std::size_t(len) + 1, 0);
            SQLGetDiagRecW(handleType, h, i, state, &native, text.data(), SQLSMALLINT(text.size()), &len);
        }
        // What is left of a text already given whole: nothing.
        if (len == 0 && !diags.empty() && diags.back().NativeError == native &&
            diags.back().SqlState == String(reinterpret_cast<const Char*>(state), 5))
            continue;
        TBackendDiag d;
        d.SqlState.assign(reinterpret_cast<const Char*>(state), 5);
        d.NativeError = native;
        d.Message.assign(reinterpret_cast<const Char*>(text.data()), std::min<std::size_t>(len, text.size() - 1));
        // Drivers prefix their messages with "[vendor][driver]" tags; the
        // server's own words are what callers show and compare.
        while (!d.Message.empty() && d.Message.front() == u'[') {
            auto close = d.Message.find(u']');
            if (close == String::npos)
                break;
            d.Message.erase(0, close + 1);
        }
        // SQL Server's drivers give the server's class and state in fields
        // of their own; other drivers leave them to the SQLSTATE, where
        // warnings (class 01) are informational.
        d.Class = d.SqlState.substr(0, 2) == u"01" ? 0 : 16;
        SQLINTEGER field = 0;
        if (SQL_SUCCEEDED(SQLGetDiagFieldW(handleType, h, i, KvxDiagSsSeverity, &field, SQL_IS_INTEGER, nullptr)) &&
            field >= 0 && field <= 25)
            d.Class = static_cast<Byte>(field);
        field = 0;
        if (SQL_SUCCEEDED(SQLGetDiagFieldW(handleType, h, i, KvxDiagSsMsgState, &field, SQL_IS_INTEGER, nullptr)) &&
            field >= 0 && field <= 255)
            d.State = static_cast<Byte>(field);
        // FreeTDS reports a broken link to the server under numbers of its
        // own, with no class: the connection is gone as surely as after a
        // server error of class 20, and callers must treat it so.
        if (IsTdsLinkFailure(d.NativeError, d.SqlState) && d.Class < 20)
            d.Class = 20;
        SQLWCHAR server[256] = {};
        SQLSMALLINT slen = 0;
        if (SQL_SUCCEEDED(SQLGetDiagFieldW(handleType, h, i, SQL_DIAG_SERVER_NAME, server, sizeof server, &slen)))
            d.Server.assign(reinterpret_cast<const Char*>(server));
        diags.push_back(std::move(d));
    }
    return diags;
}

TBackendType TypeOfSql(SQLSMALLINT t, bool& isLong)
{
    isLong = false;
    switch (t) {
    case SQL_BIT:
        return TBackendType::Bool;
    case SQL_TINYINT:
        return TBackendType::Int8;
    case SQL_SMALLINT:
        return TBackendType::Int16;
    case SQL_INTEGER:
        return TBackendType::Int32;
    case SQL_BIGINT:
        return TBackendType::Int64;
    case SQL_REAL:
        return TBackendType::Real;
    case SQL_FLOAT:
    case SQL_DOUBLE:
        return TBackendType::Double;
    case SQL_NUMERIC:
    case SQL_DECIMAL:
        return TBackendType::Numeric;
    case SQL_LONGVARCHAR:
        isLong = true;
        return TBackendType::String;
    case SQL_CHAR:
    case SQL_VARCHAR:
        return TBackendType::String;
    case SQL_WLONGVARCHAR:
        isLong = true;
        return TBackendType::WString;
    case SQL_WCHAR:
    case SQL_WVARCHAR:
        return TBackendType::WString;
    case SQL_LONGVARBINARY:
        isLong = true;
        return TBackendType::Bytes;
    case SQL_BINARY:
    case SQL_VARBINARY:
        return TBackendType::Bytes;
    case SQL_TYPE_DATE:
    case SQL_DATE:
        return TBackendType::Date;
    case SQL_TYPE_TIME:
    case SQL_TIME:
    case -154:  // SQL Server's time(n)
        return TBackendType::Time;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
        return TBackendType::Timestamp;
    case SQL_GUID:
        return TBackendType::Guid;
    default:
        // Anything else (xml, intervals, server-specific kinds) is read as text.
        return TBackendType::WString;
    }
}

// The parameter's C and SQL types.
void ParamTypes(const TBackendParam& p, TServerKind server, SQLSMALLINT& cType, SQLSMALLINT& sqlType)
{
    if (p.Type == TBackendType::Unknown && !IsNullValue(p.Value)) {
        // No declared kind: the value's own.
        TBackendParam typed;
        typed.Type = NaturalTypeOf(p.Value);
        typed.Size = p.Size;
        ParamTypes(typed, server, cType, sqlType);
        return;
    }
    switch (p.Type) {
    case TBackendType::Bool:
        cType = SQL_C_BIT;
        sqlType = SQL_BIT;
        return;
    case TBackendType::Int8:
    case TBackendType::Int16:
        cType = SQL_C_SBIGINT;
        sqlType = SQL_SMALLINT;
        return;
    case TBackendType::Int32:
        cType = SQL_C_SBIGINT;
        sqlType = SQL_INTEGER;
        return;
    case TBackendType::Int64:
        cType = SQL_C_SBIGINT;
        sqlType = SQL_BIGINT;
        return;
    case TBackendType::Real:
        cType = SQL_C_DOUBLE;
        sqlType = SQL_REAL;
        return;
    case TBackendType::Double:
        cType = SQL_C_DOUBLE;
        sqlType = SQL_DOUBLE;
        return;
    case TBackendType::Numeric:
    case TBackendType::Money:
        cType = SQL_C_WCHAR;
        sqlType = SQL_NUMERIC;
        return;
    case TBackendType::String:
        cType = SQL_C_WCHAR;
        sqlType = p.Size > 8000 ? SQL_LONGVARCHAR : SQL_VARCHAR;
        return;
    case TBackendType::Bytes: {
        // SQL Server's driver cuts a varbinary value at 8,000 bytes: a
        // longer one goes as a long value. (PostgreSQL's driver would take
        // a long binary for a large object.)
        const TBytes* b = std::get_if<TBytes>(&p.Value);
        const bool long_ = p.Size > 8000 || (server == TServerKind::SqlServer && b && b->size() > 8000);
        cType = SQL_C_BINARY;
        sqlType = long_ ? SQL_LONGVARBINARY : SQL_VARBINARY;
        return;
    }
    case TBackendType::Date:
        cType = SQL_C_TYPE_TIMESTAMP;
        sqlType = SQL_TYPE_DATE;
        return;
    case TBackendType::Time:
        cType = SQL_C_TYPE_TIMESTAMP;
        sqlType = SQL_TYPE_TIME;
        return;
    case TBackendType::Timestamp:
        cType = SQL_C_TYPE_TIMESTAMP;
        sqlType = SQL_TYPE_TIMESTAMP;
        return;
    case TBackendType::Guid:
        cType = SQL_C_WCHAR;
        sqlType = server == TServerKind::PostgreSQL ? SQL_WVARCHAR : SQL_GUID;
        return;
    case TBackendType::WString:
    case TBackendType::Unknown:
        cType = SQL_C_WCHAR;
        sqlType = p.Size > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
        return;
    }
}

// Places after the point of a decimal value.
SQLSMALLINT NaturalDecimalDigits(const TBackendValue& v)
{
    const TDecimalText* d = std::get_if<TDecimalText>(&v);
    if (!d)
        return 0;
    const std::size_t point = d->Text.find(u'.');
    return point == String::npos ? 0 : static_cast<SQLSMALLINT>(std::min<std::size_t>(d->Text.size() - point - 1, 38));
}

// The text of a value bound as text that is not one already.
String ParamValueText(const TBackendValue& v)
{
    char buf[64];
    if (auto b = std::get_if<bool>(&v))
        return *b ? u"1" : u"0";
    if (auto i = std::get_if<Int64>(&v))
        return IntToStr(*i);
    if (auto d = std::get_if<double>(&v)) {
        std::snprintf(buf, sizeof buf, "%.17g", *d);
        return UTF8ToString(buf);
    }
    if (auto t = std::get_if<TBackendTimestamp>(&v)) {
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u.%09u", t->Year, unsigned(t->Month),
                      unsigned(t->Day), unsigned(t->Hour), unsigned(t->Minute), unsigned(t->Second),
                      unsigned(t->Fraction));
        return UTF8ToString(buf);
    }
    return String();
}

SQL_TIMESTAMP_STRUCT ToOdbc(const TBackendTimestamp& t)
{
    SQL_TIMESTAMP_STRUCT r{};
    r.year = t.Year;
    r.month = t.Month;
    r.day = t.Day;
    r.hour = t.Hour;
    r.minute = t.Minute;
    r.second = t.Second;
    r.fraction = t.Fraction;
    return r;
}

TBackendTimestamp FromOdbc(const SQL_TIMESTAMP_STRUCT& t)
{
    return TBackendTimestamp{t.year, t.month, t.day, t.hour, t.minute, t.second, static_cast<Cardinal>(t.fraction)};
}

// How one parameter is bound: a prepared statement whose parameters are
// bound otherwise is prepared again, since the server planned it for the
// types it was first given.
struct TParamShape {
    SQLSMALLINT Io = 0;
    SQLSMALLINT CType = 0;
    SQLSMALLINT SqlType = 0;
    SQLSMALLINT Digits = 0;
    Byte Precision = 0;
    bool operator==(const TParamShape&) const = default;
};

// A parameter's value buffer: the driver reads it (and writes an output
// value into it) at execution, through the addresses bound to it.
struct TParamBuffer {
    std::vector<Byte> Data;
    SQLLEN Indicator = 0;
};

// What a parameter was last bound with on a prepared handle. A prepared
// handle keeps its buffers and bindings from one execution to the next, so
// that a parameter whose binding is the same is not bound again: binding
// costs the driver more than the value's copy (it grows its parameter
// tables one parameter at a time after a reset).
struct TParamBinding {
    SQLSMALLINT Io = 0;
    SQLSMALLINT CType = 0;
    SQLSMALLINT SqlType = 0;
    SQLULEN ColumnSize = 0;
    SQLSMALLINT Digits = 0;
    const void* Data = nullptr;
    SQLLEN BufferLength = 0;
    const SQLLEN* Indicator = nullptr;
    bool operator==(const TParamBinding&) const = default;
};

// Whether a text is a single statement: a batch is left to the driver's
// direct execution, which splits it. Any semicolon before the end counts
// as a second statement (one inside a literal only costs the reuse).
bool SingleStatement(const String& sql)
{
    const std::size_t semicolon = sql.find(u';');
    if (semicolon == String::npos)
        return true;
    return sql.find_first_not_of(u" \t\r\n;", semicolon) == String::npos;
}

// SQL Server's name of the type a parameter is bound as, for the
// parameter list of sp_executesql.
String OdbcSqlServerTypeName(const TBackendParam& p, TServerKind server)
{
    SQLSMALLINT cType = 0, sqlType = 0;
    ParamTypes(p, server, cType, sqlType);
    // A value longer than the declared size would be cut by the server
    // without a word, so the value's own length counts too.
    const String* text = std::get_if<String>(&p.Value);
    const TBytes* bytes = std::get_if<TBytes>(&p.Value);
    auto sized = [&](const char16_t* name, std::size_t limit) {
        std::size_t n = p.Size ? p.Size : limit;
        if (p.Direction != TParamDirection::Output) {
            if (text)
                n = std::max(n, text->size());
            if (bytes)
                n = std::max(n, bytes->size());
        }
        return String(name) + (n > limit ? String(u"(max)") : u"(" + IntToStr(Integer(n)) + u")");
    };
    const Integer fraction = p.Scale ? p.Scale : 3;
    switch (sqlType) {
    case SQL_BIT:
        return u"bit";
    case SQL_SMALLINT:
        return u"smallint";
    case SQL_INTEGER:
        return u"int";
    case SQL_BIGINT:
        return u"bigint";
    case SQL_REAL:
        return u"real";
    case SQL_DOUBLE:
        return u"float";
    case SQL_NUMERIC: {
        const Integer scale = p.Type == TBackendType::Money     ? 4
                            : p.Type == TBackendType::Unknown ? NaturalDecimalDigits(p.Value)
                                                              : p.Scale;
        return u"decimal(" + IntToStr(p.Precision ? p.Precision : 38) + u"," + IntToStr(scale) + u")";
    }
    case SQL_VARCHAR:
        return sized(u"varchar", 8000);
    case SQL_LONGVARCHAR:
        return u"varchar(max)";
    case SQL_VARBINARY:
        return sized(u"varbinary", 8000);
    case SQL_LONGVARBINARY:
        return u"varbinary(max)";
    case SQL_TYPE_DATE:
        return u"date";
    case SQL_TYPE_TIME:
        return u"time(" + IntToStr(fraction) + u")";
    case SQL_TYPE_TIMESTAMP:
        return u"datetime2(" + IntToStr(fraction) + u")";
    case SQL_GUID:
        return u"uniqueidentifier";
    case SQL_WLONGVARCHAR:
        return u"nvarchar(max)";
    default:
        return sized(u"nvarchar", 4000);
    }
}

// A batch with output parameters as a call of sp_executesql itself, or
// nothing when the text is not such a batch. FreeTDS sends a parameterised
// batch through sp_executesql too, but declares no parameter OUTPUT and
// drops the values the server returns for them; the output values of a
// procedure call it hands back. The batch's markers become @P1, @P2, ...
// and the call's parameters are its text, their declaration and then the
// batch's own; a return value ("EXEC ? = name ...") is declared OUTPUT like
// the others. A call escape alone is left to the driver, which makes it a
// procedure call. Other ODBC escapes ("{fn ...}", "{d ...}") the driver
// translates only in a text it runs itself, which would lose the outputs:
// such a batch is refused rather than answered with nulls.
std::optional<String> OdbcOutputBatchCall(const String& sql, const std::vector<TBackendParam>& params,
                                          TServerKind server, std::vector<TBackendParam>& callParams)
{
    if (std::all_of(params.begin(), params.end(),
                    [](const TBackendParam& p) { return p.Direction == TParamDirection::Input; }))
        return std::nullopt;
    String body;
    std::size_t markers = 0;
    for (const TSqlToken& t : LexSql(sql)) {
        if (t.Unterminated)
            return std::nullopt;
        if (t.Kind == TSqlToken::Punct && t.Text == u"{") {
            TCallEscape call;
            if (ParseCallEscape(sql, call))
                return std::nullopt;
            throw EBackendError(TBackendFailure::General,
                                {TBackendDiag{u"HY000", 0,
                                              u"A batch with ODBC escapes cannot return output parameters through "
                                              u"the FreeTDS driver; write the batch without escapes."}});
        }
        body += t.Kind == TSqlToken::Marker ? u"@P" + IntToStr(Integer(++markers)) : t.Text;
    }
    if (markers != params.size())
        return std::nullopt;
    String declaration;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const TBackendParam& p = params[i];
        declaration += (i ? u",@P" : u"@P") + IntToStr(Integer(i + 1)) + u" " + OdbcSqlServerTypeName(p, server);
        if (p.Direction != TParamDirection::Input)
            declaration += u" OUTPUT";
    }
    callParams.assign(2, TBackendParam{});
    callParams[0].Value = body;
    callParams[1].Value = declaration;
    String call = u"{CALL sp_executesql(?, ?";
    for (const TBackendParam& p : params) {
        callParams.push_back(p);
        call += u", ?";
    }
    return call + u")}";
}

// A fixed-size result column bound to a buffer of its own (see
// TOdbcStatement::BindFixedColumns).
struct TOdbcBoundColumn {
    bool Bound = false;
    SQLSMALLINT CType = 0;
    SQLLEN Indicator = 0;
    std::vector<SQLWCHAR> Text;  // short texts, when the driver can re-read a bound column
    union {
        SQLBIGINT Int;
        SQLINTEGER Int32;
        double Double;
        unsigned char Bit;
        SQL_TIMESTAMP_STRUCT Timestamp;
    } Value{};
};

// The prepared statement handles of one connection, by text, that no
// statement is using. PostgreSQL's driver prepares such a handle on the
// server once and then only binds and runs it, where a direct execution
// has every text parsed and planned again: a loop that runs the same
// parameterised texts row after row saves that work on every row.
//
// A statement borrows a handle for one execution and gives it back when
// its results are closed; one that failed is freed instead, so that a
// statement the server could not run is never reused. Handles of an
// earlier session (the connection was closed or opened again meanwhile)
// are freed, not kept. Shared with the statements, which may give back a
// handle after the connection has gone.
class TPreparedCache {
public:
    // Idle handles kept at most; the least recently used goes first.
    static constexpr std::size_t MaxIdle = 32;

    struct TEntry {
        SQLHSTMT Stmt = SQL_NULL_HSTMT;
        std::vector<TParamShape> Shape;
        unsigned Session = 0;
        // The description of the first result, once an execution has
        // asked the driver for it: the prepared text's result keeps its
        // shape until the text is prepared again, and describing it costs
        // the driver a dozen calls a column on every execution.
        std::shared_ptr<const std::vector<TBackendColumn>> FirstResult;
        // The buffers its parameters stay bound to, and how; none after a
        // prepare of another shape.
        std::vector<TParamBuffer> Buffers;
        std::vector<TParamBinding> Bindings;
        // The first result's fixed-size columns, still bound to these
        // buffers for the description FirstResult holds: binding them
        // again at every execution cost the driver a call a column. None
        // when nothing is bound.
        std::vector<TOdbcBoundColumn> Bound;
        // The query time-out set on Stmt, once a set succeeded: the driver
        // keeps it with the handle, and setting it again at every
        // execution cost a driver call a row.
        std::optional<Cardinal> Timeout;
    };

    ~TPreparedCache() { Clear(); }

    bool Enabled() const
    {
        std::lock_guard<std::mutex> g(FLock);
        return FDbc != SQL_NULL_HDBC;
    }
    unsigned Session() const
    {
        std::lock_guard<std::mutex> g(FLock);
        return FSession;
    }

    // A connected session over dbc starts (null dbc: no reuse).
    void Open(SQLHDBC dbc)
    {
        std::lock_guard<std::mutex> g(FLock);
        Clear();
        ++FSession;
        FDbc = dbc;
    }
    // The session ends: its handles go before the connection does.
    void Close()
    {
        std::lock_guard<std::mutex> g(FLock);
        Clear();
        ++FSession;
        FDbc = SQL_NULL_HDBC;
    }

private:
    struct TIdle {
        TEntry Entry;
        std::uint64_t LastUse = 0;
    };
    using TIdleMap = std::unordered_map<String, TIdle>;

public:
    // The place a handle taken by its text had, its text with it: giving
    // the handle back through it costs no allocation and no copy of the
    // text, as a prepared text's every execution would otherwise.
    using TPlace = TIdleMap::node_type;

    // The idle handle prepared for sql, if any; it is then the caller's,
    // and place holds its place (see Give).
    std::optional<TEntry> Take(const String& sql, TPlace& place)
    {
        std::lock_guard<std::mutex> g(FLock);
        auto it = FIdle.find(sql);
        if (it == FIdle.end())
            return std::nullopt;
        place = FIdle.extract(it);
        return std::move(place.mapped().Entry);
    }

    // A spare handle of this session for a statement's direct executions,
    // or null when none is kept; session is what the handle belongs to,
    // timeout the query time-out set on it (as TEntry::Timeout).
    SQLHSTMT TakeSpare(unsigned& session, std::optional<Cardinal>& timeout)
    {
        std::lock_guard<std::mutex> g(FLock);
        session = FSession;
        timeout.reset();
        if (FSpare.empty())
            return SQL_NULL_HSTMT;
        const TSpare spare = FSpare.back();
        FSpare.pop_back();
        timeout = spare.Timeout;
        return spare.Stmt;
    }

    // Takes back a statement's own handle, its cursor closed, unbound and
    // without parameters (CloseResults), that no failed call has touched: allocating a handle
    // costs the driver more than the statement it then runs directly.
    // One of an earlier session, or beyond the few kept, is freed.
    void GiveSpare(SQLHSTMT h, unsigned session, std::optional<Cardinal> timeout)
    {
        std::lock_guard<std::mutex> g(FLock);
        if (session != FSession || FDbc == SQL_NULL_HDBC || FSpare.size() >= MaxSpare) {
            SQLFreeHandle(SQL_HANDLE_STMT, h);
            return;
        }
        FSpare.push_back({h, timeout});
    }

    // Takes back a handle whose results are closed; its parameters stay
    // bound to the entry's own buffers. place is the one Take gave with
    // it, or empty for a handle first prepared for sql.
    void Give(const String& sql, TPlace place, TEntry e)
    {
        std::lock_guard<std::mutex> g(FLock);
        if (e.Session != FSession || FDbc == SQL_NULL_HDBC) {
            SQLFreeHandle(SQL_HANDLE_STMT, e.Stmt);
            return;
        }
        if (place.empty()) {
            auto [it, added] = FIdle.try_emplace(sql);
            place = FIdle.extract(it);
            if (!added) {
                // Two statements ran the same text at once: one handle is enough.
                SQLFreeHandle(SQL_HANDLE_STMT, place.mapped().Entry.Stmt);
            }
        }
        place.mapped() = TIdle{std::move(e), ++FUses};
        auto kept = FIdle.insert(std::move(place));
        if (!kept.inserted) {
            // As above: the handle that came back first goes.
            SQLFreeHandle(SQL_HANDLE_STMT, kept.position->second.Entry.Stmt);
            kept.position->second = std::move(kept.node.mapped());
            return;
        }
        if (FIdle.size() > MaxIdle) {
            // The least recently used, never the one just given back.
            auto oldest = FIdle.begin();
            for (auto it = FIdle.begin(); it != FIdle.end(); ++it)
                if (it->second.LastUse < oldest->second.LastUse)
                    oldest = it;
            SQLFreeHandle(SQL_HANDLE_STMT, oldest->second.Entry.Stmt);
            FIdle.erase(oldest);
        }
    }

private:
    struct TSpare {
        SQLHSTMT Stmt;
        std::optional<Cardinal> Timeout;
    };

    void Clear()
    {
        for (auto& [sql, idle] : FIdle)
            SQLFreeHandle(SQL_HANDLE_STMT, idle.Entry.Stmt);
        FIdle.clear();
        for (const TSpare& h : FSpare)
            SQLFreeHandle(SQL_HANDLE_STMT, h.Stmt);
        FSpare.clear();
    }

    // Statements of one connection may be closed on different threads.
    mutable std::mutex FLock;
    SQLHDBC FDbc = SQL_NULL_HDBC;
    unsigned FSession = 0;
    std::uint64_t FUses = 0;
    TIdleMap FIdle;
    std::vector<TSpare> FSpare;
    static constexpr std::size_t MaxSpare = 8;
};

class TOdbcStatement final : public IBackendStatement {
public:
    TOdbcStatement(SQLHDBC dbc, TServerKind server, bool getDataAnyColumn, bool getDataBound,
                   std::shared_ptr<TPreparedCache> prepared)
        : FDbc(dbc), FServer(server), FGetDataAnyColumn(getDataAnyColumn), FGetDataBound(getDataBound),
          FPrepared(std::move(prepared))
    {
        // The statement's own handle (direct execution, descriptions,
        // catalog queries) is made on first use: a loop of prepared
        // executions never needs it.
    }
    ~TOdbcStatement() override
    {
        CloseResults();
        SQLHSTMT own = SQL_NULL_HSTMT;
        {
            std::lock_guard<std::mutex> g(FHandleLock);
            own = FOwn;
            FOwn = SQL_NULL_HSTMT;
            FStmt = SQL_NULL_HSTMT;
        }
        if (own == SQL_NULL_HSTMT)
            return;
        if (FOwnSpoiled || !FPrepared) {
            SQLFreeHandle(SQL_HANDLE_STMT, own);
            return;
        }
        FPrepared->GiveSpare(own, FOwnSession, FOwnTimeout);
    }

    void SetQueryTimeout(Cardinal seconds) override
    {
        FTimeout = seconds;
        if (FStmt == SQL_NULL_HSTMT)
            return;
        if (FStmt == FOwn) {
            ApplyTimeout(FStmt, FOwnTimeout);
        } else if (FBorrowed) {
            ApplyTimeout(FStmt, FBorrowedEntry.Timeout);
        } else {
            std::optional<Cardinal> unknown;
            ApplyTimeout(FStmt, unknown);
        }
    }

    // SQL Server's drivers take the request as statement attributes, which
    // FreeTDS sends in the query-notification header of the next request.
    void SetQueryNotification(const TQueryNotification& request) override
    {
        if (FServer != TServerKind::SqlServer)
            IBackendStatement::SetQueryNotification(request);
        UseOwn();
        // The request stays with the handle: no other statement may get it.
        FOwnSpoiled = true;
        Check(SQLSetStmtAttrW(FStmt, KvxSoptSsQueryNotificationMsgText, WMutable(request.Message), SQL_NTS));
        Check(SQLSetStmtAttrW(FStmt, KvxSoptSsQueryNotificationOptions, WMutable(request.Options), SQL_NTS));
        // The driver refuses 0: the server's default is then left alone.
        if (request.Timeout > 0)
            Check(SQLSetStmtAttrW(FStmt, KvxSoptSsQueryNotificationTimeout,
                                  reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(request.Timeout)), SQL_IS_UINTEGER));
    }

    void Execute(const String& sql, std::vector<TBackendParam>* params) override
    {
        CloseResults();
        FParams = params;
        FCancelRequested = false;
        if (params && !params->empty() && FPrepared && FPrepared->Enabled() && SingleStatement(sql)) {
            ExecutePrepared(sql);
            return;
        }
        UseOwn();
        std::optional<String> call;
        if (FServer == TServerKind::SqlServer && params)
            call = OdbcOutputBatchCall(sql, *params, FServer, FCallParams);
        if (call) {
            FCallerParams = params;
            FParams = &FCallParams;
        }
        BindParams();
        SQLRETURN rc = SQLExecDirectW(FStmt, WMutable(call ? *call : sql), SQL_NTS);
        AfterExecute(rc);
    }

    std::vector<TBackendColumn> DescribeResult(const String& sql) override
    {
        CloseResults();
        FParams = nullptr;
        FCancelRequested = false;
        UseOwn();
        // The driver describes a prepared statement without running it.
        // What it keeps of the description goes only with a close of the
        // statement's cursor, so that is done whatever happens.
        std::vector<TBackendColumn> columns;
        try {
            Check(SQLPrepareW(FStmt, WMutable(sql), SQL_NTS));
            Describe();
            if (FDescription)
                columns = *FDescription;
        } catch (const EBackendError&) {
            FOpen = true;
            CloseResults();
            throw;
        }
        FOpen = true;
        CloseResults();
        return columns;
    }

    void Catalog(TCatalogQuery query, const TCatalogArgs& given) override
    {
        CloseResults();
        FParams = nullptr;
        FCancelRequested = false;
        UseOwn();
        // The arguments are names, not search patterns, so that "_" in
        // "usp_get_item" matches itself only. FreeTDS ignores
        // SQL_ATTR_METADATA_ID, so on SQL Server the pattern characters of
        // the pattern arguments are escaped with the driver's escape.
        TCatalogArgs a = given;
        if (FServer == TServerKind::SqlServer && query != TCatalogQuery::Statistics &&
            query != TCatalogQuery::PrimaryKeys) {
            const String escape = PatternEscape();
            for (std::optional<String>* s : {&a.Schema, &a.Name, &a.Column})
                if (*s && !escape.empty())
                    **s = EscapePattern(**s, escape);
        }
        // Null arguments match everything; they are passed as null pointers.
        auto arg = [](const std::optional<String>& s) { return s ? WMutable(*s) : nullptr; };
        auto len = [](const std::optional<String>& s) { return s ? SQLSMALLINT(SQL_NTS) : SQLSMALLINT(0); };
        SQLRETURN rc = SQL_ERROR;
        switch (query) {
        case TCatalogQuery::Tables:
            rc = SQLTablesW(FStmt, arg(a.Catalog), len(a.Catalog), arg(a.Schema), len(a.Schema), arg(a.Name),
                            len(a.Name), nullptr, 0);
            break;
        case TCatalogQuery::Columns:
            rc = SQLColumnsW(FStmt, arg(a.Catalog), len(a.Catalog), arg(a.Schema), len(a.Schema), arg(a.Name),
                             len(a.Name), arg(a.Column), len(a.Column));
            break;
        case TCatalogQuery::ProcedureColumns:
            rc = SQLProcedureColumnsW(FStmt, arg(a.Catalog), len(a.Catalog), arg(a.Schema), len(a.Schema),
                                      arg(a.Name), len(a.Name), arg(a.Column), len(a.Column));
            break;
        case TCatalogQuery::Procedures:
            rc = SQLProceduresW(FStmt, arg(a.Catalog), len(a.Catalog), arg(a.Schema), len(a.Schema), arg(a.Name),
                                len(a.Name));
            break;
        case TCatalogQuery::Statistics:
            rc = SQLStatisticsW(FStmt, arg(a.Catalog), len(a.Catalog), arg(a.Schema), len(a.Schema), arg(a.Name),
                                len(a.Name), a.UniqueOnly ? SQL_INDEX_UNIQUE : SQL_INDEX_ALL, SQL_QUICK);
            break;
        case TCatalogQuery::PrimaryKeys:
            rc = SQLPrimaryKeysW(FStmt, arg(a.Catalog), len(a.Catalog), arg(a.Schema), len(a.Schema), arg(a.Name),
                                 len(a.Name));
            break;
        }
        AfterExecute(rc);
    }

    const std::vector<TBackendColumn>& GetColumns() override { return FDescription ? *FDescription : FNoColumns; }
    std::shared_ptr<const std::vector<TBackendColumn>> SharedColumns() override { return FDescription; }

    // The driver's escape for "_" and "%" in catalog patterns (empty when
    // it has none).
    String PatternEscape()
    {
        SQLWCHAR buf[8] = {};
        SQLSMALLINT len = 0;
        if (!SQL_SUCCEEDED(SQLGetInfoW(FDbc, SQL_SEARCH_PATTERN_ESCAPE, buf, sizeof buf, &len)))
            return {};
        return String(reinterpret_cast<const Char*>(buf));
    }
    static String EscapePattern(const String& name, const String& escape)
    {
        String out;
        for (Char c : name) {
            if (c == u'_' || c == u'%' || c == u'[' || String(1, c) == escape)
                out += escape;
            out += c;
        }
        return out;
    }
    Int64 GetRowsAffected() override { return FRowsAffected; }

    bool Fetch(std::vector<TBackendValue>& row) override
    {
        if (!FOpen || !FDescription)
            return false;
        SQLRETURN rc = SQLFetch(FStmt);
        if (rc == SQL_NO_DATA)
            return false;
        Check(rc);
        row.resize(FDescription->size());
        for (std::size_t i = 0; i < FDescription->size(); ++i) {
            const TBackendColumn& c = (*FDescription)[i];
            if (i < FBound.size() && FBound[i].Bound && FBound[i].CType == SQL_C_WCHAR)
                BoundText(static_cast<SQLUSMALLINT>(i + 1), FBound[i], row[i]);
            else if (i < FBound.size() && FBound[i].Bound)
                row[i] = BoundValue(FBound[i], c);
            else if (c.Type == TBackendType::String || c.Type == TBackendType::WString || c.Type == TBackendType::Guid)
                ReadText(static_cast<SQLUSMALLINT>(i + 1), row[i]);
            else
                row[i] = ReadColumn(static_cast<SQLUSMALLINT>(i + 1), c);
        }
        return true;
    }

    bool NextResult() override
    {
        if (!FOpen)
            return false;
        SQLRETURN rc = SQLMoreResults(FStmt);
        if (rc == SQL_NO_DATA) {
            Finish();
            return false;
        }
        Check(rc);
        Describe();
        return true;
    }

    std::vector<TBackendDiag> TakeMessages() override { return std::exchange(FMessages, {}); }

    void CloseResults() override
    {
        if (FOpen && FStmt != SQL_NULL_HSTMT)
            SQLFreeStmt(FStmt, SQL_CLOSE);
        FOpen = false;
        FDescription.reset();
        FRowsAffected = -1;
        FCallerParams = nullptr;
        if (FBorrowed && !FFailed && FBoundFirstResult) {
            // The first result's columns stay bound to buffers that go
            // with the handle, for its next execution.
            FBorrowedEntry.Bound = std::move(FBound);
            FBound.clear();
            FBoundFirstResult = false;
        } else {
            Unbind();
            DropKeptColumns();
        }
        if (FBorrowed && !FFailed) {
            // A prepared handle goes back with its parameters bound to
            // buffers that go with it.
            FBorrowedEntry.Buffers = std::move(FBuffers);
            FBorrowedEntry.Bindings = std::move(FBindings);
        } else if (FStmt != SQL_NULL_HSTMT) {
            SQLFreeStmt(FStmt, SQL_RESET_PARAMS);
        }
        FBuffers.clear();
        FBindings.clear();
        // Closed, with only its own buffers bound: a borrowed handle can
        // serve the next one.
        ReleaseBorrowed();
    }

    void Cancel() override
    {
        std::lock_guard<std::mutex> g(FHandleLock);
        FCancelRequested = true;
        // A cancel may reach the driver after the execution it was for.
        if (FStmt != SQL_NULL_HSTMT && FStmt == FOwn)
            FOwnSpoiled = true;
        if (FStmt != SQL_NULL_HSTMT)
            SQLCancel(FStmt);
    }

private:
    // Sets the statement's query time-out on h unless h has it already;
    // applied is what h has (nothing known when no set succeeded).
    void ApplyTimeout(SQLHSTMT h, std::optional<Cardinal>& applied)
    {
        if (applied == FTimeout)
            return;
        const SQLRETURN rc = SQLSetStmtAttr(h, SQL_ATTR_QUERY_TIMEOUT,
                                            reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(FTimeout)), 0);
        applied = SQL_SUCCEEDED(rc) ? std::optional<Cardinal>(FTimeout) : std::nullopt;
    }

    // Makes the statement's own handle the current one.
    void UseOwn()
    {
        assert(!FBorrowed);
        if (FOwn == SQL_NULL_HSTMT) {
            FOwnTimeout.reset();
            SQLHSTMT h = FPrepared ? FPrepared->TakeSpare(FOwnSession, FOwnTimeout) : SQL_NULL_HSTMT;
            if (h == SQL_NULL_HSTMT && !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &h)))
                throw EBackendError(TBackendFailure::General, ReadDiags(SQL_HANDLE_DBC, FDbc));
            // Always set on a new handle, 0 included: FreeTDS otherwise
            // applies a time-out of the connection's to every statement. A
            // spare one has the time-out its last statement set.
            ApplyTimeout(h, FOwnTimeout);
            FOwn = h;
        }
        std::lock_guard<std::mutex> g(FHandleLock);
        FStmt = FOwn;
    }

    // Runs sql on a prepared handle of the connection's (see
    // TPreparedCache), prepared now when there is none or its parameters
    // were bound otherwise.
    void ExecutePrepared(const String& sql)
    {
        std::vector<TParamShape> shape(FParams->size());
        for (std::size_t i = 0; i < shape.size(); ++i)
            shape[i] = ShapeOf((*FParams)[i]);
        TPreparedCache::TPlace place;
        std::optional<TPreparedCache::TEntry> e = FPrepared->Take(sql, place);
        const bool reused = e.has_value();
        for (int attempt = 0;; ++attempt) {
            bool prepare = false;
            if (!e) {
                e.emplace();
                if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &e->Stmt)))
                    throw EBackendError(TBackendFailure::General, ReadDiags(SQL_HANDLE_DBC, FDbc));
                e->Session = FPrepared->Session();
                prepare = true;
            } else if (e->Shape != shape) {
                prepare = true;
            }
            if (prepare) {
                e->FirstResult.reset();
                // Bindings of another shape go before the text is prepared
                // again; a new handle has none. So do the columns bound
                // for the old text's result.
                if (!e->Bound.empty())
                    SQLFreeStmt(e->Stmt, SQL_UNBIND);
                e->Bound.clear();
                if (!e->Bindings.empty())
                    SQLFreeStmt(e->Stmt, SQL_RESET_PARAMS);
                e->Buffers.clear();
                e->Bindings.clear();
            }
            e->Shape = shape;
            FBuffers = std::move(e->Buffers);
            FBindings = std::move(e->Bindings);
            {
                std::lock_guard<std::mutex> g(FHandleLock);
                FStmt = e->Stmt;
            }
            FBorrowed = true;
            // The text goes back with the handle in its old place; a handle
            // prepared now has none.
            FBorrowedPlace = std::move(place);
            if (FBorrowedPlace.empty())
                FBorrowedSql = sql;
            FBorrowedEntry = std::move(*e);
            e.reset();
            FFailed = false;
            ApplyTimeout(FStmt, FBorrowedEntry.Timeout);
            try {
                if (prepare)
                    Check(SQLPrepareW(FStmt, WMutable(sql), SQL_NTS));
                BindParams();
                struct TFirstResult {
                    bool& On;
                    ~TFirstResult() { On = false; }
                } first{FFirstOfPrepared = true};
                AfterExecute(SQLExecute(FStmt));
                return;
            } catch (const EBackendError& err) {
                // A table changed under a kept plan so that its rows would
                // change shape: the server refuses before running anything
                // ("cached plan must not change result type"), and the text
                // is prepared afresh once.
                const bool stalePlan = reused && attempt == 0 && !prepare && !err.GetDiags().empty() &&
                                       err.GetDiags().front().SqlState == u"0A000" &&
                                       err.GetDiags().front().Message.find(u"cached plan") != String::npos &&
                                       !FCancelRequested;
                FOpen = true;
                CloseResults();  // frees the failed handle
                if (!stalePlan)
                    throw;
            } catch (...) {
                FFailed = true;
                FOpen = true;
                CloseResults();
                throw;
            }
        }
    }

    // Gives a borrowed handle back to the connection, or frees it when a
    // call on it failed. Its cursor is closed, and the buffers its
    // parameters and first result's columns are bound to go back with it
    // (CloseResults).
    void ReleaseBorrowed()
    {
        if (!FBorrowed)
            return;
        {
            std::lock_guard<std::mutex> g(FHandleLock);
            FStmt = SQL_NULL_HSTMT;
        }
        FBorrowed = false;
        TPreparedCache::TEntry e = std::move(FBorrowedEntry);
        if (FFailed) {
            SQLFreeHandle(SQL_HANDLE_STMT, e.Stmt);
            FBorrowedPlace = {};
            return;
        }
        FPrepared->Give(FBorrowedSql, std::move(FBorrowedPlace), std::move(e));
    }

    TParamShape ShapeOf(const TBackendParam& p) const
    {
        TParamShape s;
        ParamTypes(p, FServer, s.CType, s.SqlType);
        const bool in = p.Direction == TParamDirection::Input || p.Direction == TParamDirection::InputOutput;
        const bool out = p.Direction != TParamDirection::Input;
        s.Io = !out ? SQL_PARAM_INPUT : in ? SQL_PARAM_INPUT_OUTPUT : SQL_PARAM_OUTPUT;
        s.Digits = p.Scale;
        s.Precision = p.Precision;
        return s;
    }

    void BindParams()
    {
        // A borrowed prepared handle's buffers stay where the driver has
        // them bound (see TPreparedCache); they only grow. Any other
        // execution binds afresh.
        const bool keep = FBorrowed;
        if (!keep) {
            FBuffers.clear();
            FBindings.clear();
        }
        if (!FParams)
            return;
        assert(!keep || FBuffers.empty() || FBuffers.size() == FParams->size());
        FBuffers.resize(FParams->size());
        FBindings.resize(FParams->size());
        for (std::size_t i = 0; i < FParams->size(); ++i) {
            TBackendParam& p = (*FParams)[i];
            TParamBuffer& b = FBuffers[i];
            SQLSMALLINT cType = 0, sqlType = 0;
            ParamTypes(p, FServer, cType, sqlType);
            const bool in = p.Direction == TParamDirection::Input || p.Direction == TParamDirection::InputOutput;
            const bool out = p.Direction != TParamDirection::Input;
            SQLSMALLINT io = !out ? SQL_PARAM_INPUT : in ? SQL_PARAM_INPUT_OUTPUT : SQL_PARAM_OUTPUT;

            std::size_t capacity = 0;
            switch (cType) {
            case SQL_C_BIT:
                capacity = 1;
                break;
            case SQL_C_SBIGINT:
            case SQL_C_DOUBLE:
                capacity = 8;
                break;
            case SQL_C_TYPE_TIMESTAMP:
                capacity = sizeof(SQL_TIMESTAMP_STRUCT);
                break;
            case SQL_C_WCHAR:
                capacity = (std::size_t(out ? (p.Size ? p.Size : 4000) : 0) + 1) * sizeof(Char);
                break;
            case SQL_C_BINARY:
                capacity = out ? (p.Size ? p.Size : 8000) : 0;
                break;
            }
            if (in && !IsNullValue(p.Value))
                WriteParam(p, cType, b, capacity, keep);
            else
                b.Indicator = SQL_NULL_DATA;
            if (b.Data.size() < capacity)
                b.Data.resize(capacity);
            if (b.Data.empty())
                b.Data.resize(sizeof(Char));  // drivers want a non-null buffer

            SQLULEN columnSize = p.Size;
            SQLSMALLINT digits = p.Scale;
            if (cType == SQL_C_WCHAR && sqlType != SQL_NUMERIC && columnSize == 0)
                columnSize = std::max<std::size_t>(1, b.Data.size() / sizeof(Char));
            if (cType == SQL_C_BINARY && columnSize == 0)
                columnSize = std::max<std::size_t>(1, b.Data.size());
            if (sqlType == SQL_NUMERIC) {
                columnSize = p.Precision ? p.Precision : 38;
                digits = p.Type == TBackendType::Money ? 4 : p.Scale;
                if (p.Type == TBackendType::Unknown)
                    digits = NaturalDecimalDigits(p.Value);  // the value's own places, none cut
            }
            if (sqlType == SQL_TYPE_TIMESTAMP || sqlType == SQL_TYPE_TIME) {
                // Fractional digits: what the server keeps (milliseconds on
                // SQL Server's datetime, microseconds on PostgreSQL).
                digits = p.Scale ? p.Scale : (FServer == TServerKind::PostgreSQL ? 6 : 3);
                columnSize = sqlType == SQL_TYPE_TIME ? 9 + digits : 20 + digits;
            }
            if (sqlType == SQL_TYPE_DATE)
                columnSize = 10;
            const TParamBinding binding{io,           cType, sqlType, columnSize, digits, b.Data.data(),
                                        SQLLEN(b.Data.size()), &b.Indicator};
            if (keep && FBindings[i] == binding)
                continue;
            FBindings[i] = TParamBinding{};
            Check(SQLBindParameter(FStmt, SQLUSMALLINT(i + 1), io, cType, sqlType, columnSize, digits,
                                   b.Data.data(), SQLLEN(b.Data.size()), &b.Indicator));
            FBindings[i] = binding;
        }
    }

    // Writes an input value into its buffer. A kept buffer (grow) is not
    // made smaller for a shorter text or binary, so that its binding stays
    // the same; the indicator says how much of it the value is.
    static void WriteParam(const TBackendParam& p, SQLSMALLINT cType, TParamBuffer& b, std::size_t& capacity,
                           bool grow)
    {
        const TBackendValue& v = p.Value;
        switch (cType) {
        case SQL_C_BIT: {
            bool x = std::holds_alternative<bool>(v) ? std::get<bool>(v)
                   : std::holds_alternative<Int64>(v) ? std::get<Int64>(v) != 0
                                                      : false;
            b.Data.assign(1, x ? 1 : 0);
            b.Indicator = 1;
            return;
        }
        case SQL_C_SBIGINT: {
            Int64 x = std::holds_alternative<Int64>(v) ? std::get<Int64>(v)
                    : std::holds_alternative<bool>(v) ? Int64(std::get<bool>(v))
                    : std::holds_alternative<double>(v) ? Int64(std::get<double>(v))
                                                        : 0;
            b.Data.resize(8);
            std::memcpy(b.Data.data(), &x, 8);
            b.Indicator = 8;
            return;
        }
        case SQL_C_DOUBLE: {
            double x = std::holds_alternative<double>(v) ? std::get<double>(v)
                     : std::holds_alternative<Int64>(v) ? double(std::get<Int64>(v))
                                                        : 0;
            b.Data.resize(8);
            std::memcpy(b.Data.data(), &x, 8);
            b.Indicator = 8;
            return;
        }
        case SQL_C_TYPE_TIMESTAMP: {
            TBackendTimestamp t = std::holds_alternative<TBackendTimestamp>(v) ? std::get<TBackendTimestamp>(v) : TBackendTimestamp{};
            SQL_TIMESTAMP_STRUCT s = ToOdbc(t);
            b.Data.resize(sizeof s);
            std::memcpy(b.Data.data(), &s, sizeof s);
            b.Indicator = sizeof s;
            return;
        }
        case SQL_C_BINARY: {
            const TBytes* bytes = std::get_if<TBytes>(&v);
            const std::size_t n = bytes ? bytes->size() : 0;
            if (!grow || b.Data.size() < n)
                b.Data.resize(n);
            if (n > 0)
                std::memcpy(b.Data.data(), bytes->data(), n);
            b.Indicator = SQLLEN(n);
            capacity = std::max(capacity, b.Data.size());
            return;
        }
        default: {
            // Text goes as it is; a value of another kind as its text, never
            // as an empty string.
            String converted;
            const String& text = std::holds_alternative<String>(v)         ? std::get<String>(v)
                               : std::holds_alternative<TDecimalText>(v) ? std::get<TDecimalText>(v).Text
                                                                           : (converted = ParamValueText(v));
            const std::size_t bytes = (text.size() + 1) * sizeof(Char);
            if (!grow || b.Data.size() < bytes)
                b.Data.resize(bytes);
            std::memcpy(b.Data.data(), text.c_str(), bytes);
            b.Indicator = SQLLEN(text.size() * sizeof(Char));
            capacity = std::max(capacity, b.Data.size());
            return;
        }
        }
    }

    void ReadOutParams()
    {
        if (!FParams)
            return;
        for (std::size_t i = 0; i < FParams->size() && i < FBuffers.size(); ++i) {
            TBackendParam& p = (*FParams)[i];
            if (p.Direction == TParamDirection::Input)
                continue;
            const TParamBuffer& b = FBuffers[i];
            if (b.Indicator == SQL_NULL_DATA) {
                p.Value = std::monostate{};
                continue;
            }
            SQLSMALLINT cType = 0, sqlType = 0;
            ParamTypes(p, FServer, cType, sqlType);
            switch (cType) {
            case SQL_C_BIT:
                p.Value = b.Data[0] != 0;
                break;
            case SQL_C_SBIGINT: {
                Int64 x;
                std::memcpy(&x, b.Data.data(), 8);
                p.Value = x;
                break;
            }
            case SQL_C_DOUBLE: {
                double x;
                std::memcpy(&x, b.Data.data(), 8);
                p.Value = x;
                break;
            }
            case SQL_C_TYPE_TIMESTAMP: {
                SQL_TIMESTAMP_STRUCT s;
                std::memcpy(&s, b.Data.data(), sizeof s);
                p.Value = FromOdbc(s);
                break;
            }
            case SQL_C_BINARY:
                p.Value = TBytes(b.Data.begin(), b.Data.begin() + std::min<std::size_t>(b.Indicator, b.Data.size()));
                break;
            default: {
                std::size_t chars = std::min<std::size_t>(b.Indicator, b.Data.size() - sizeof(Char)) / sizeof(Char);
                String s(reinterpret_cast<const Char*>(b.Data.data()), chars);
                if (p.Type == TBackendType::Numeric || p.Type == TBackendType::Money)
                    p.Value = TDecimalText{s};
                else
                    p.Value = s;
            }
            }
        }
    }

    void AfterExecute(SQLRETURN rc)
    {
        if (rc == SQL_NO_DATA) {
            // A statement that touched no rows; the batch may go on.
            FOpen = true;
            Describe();
            return;
        }
        Check(rc);
        FOpen = true;
        Describe();
    }

    // Fixed-size columns are bound, so that a fetch fills them in one call
    // (the driver's per-value SQLGetData costs more than the copy); texts
    // and binaries, whose length is not known before, are read with
    // SQLGetData, which drivers allow between bound columns only when they
    // say so.
    using TBoundColumn = TOdbcBoundColumn;

    void Unbind()
    {
        if (!FBound.empty())
            SQLFreeStmt(FStmt, SQL_UNBIND);
        FBound.clear();
        FBoundFirstResult = false;
    }

    // The columns a borrowed handle came with, bound at an earlier
    // execution, go when this one does not take them (see Describe).
    void DropKeptColumns()
    {
        if (FBorrowedEntry.Bound.empty())
            return;
        if (FStmt != SQL_NULL_HSTMT)
            SQLFreeStmt(FStmt, SQL_UNBIND);
        FBorrowedEntry.Bound.clear();
    }

    void BindFixedColumns()
    {
        Unbind();
        if (!FGetDataAnyColumn)
            return;
        const std::vector<TBackendColumn>& columns = GetColumns();
        FBound.resize(columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            TBoundColumn& b = FBound[i];
            void* target = nullptr;
            SQLLEN size = 0;
            switch (columns[i].Type) {
            case TBackendType::Bool:
                b.CType = SQL_C_BIT;
                target = &b.Value.Bit;
                size = 1;
                break;
            case TBackendType::Int8:
            case TBackendType::Int16:
            case TBackendType::Int32:
                // The narrow form where it fits: drivers convert it faster.
                b.CType = SQL_C_SLONG;
                target = &b.Value.Int32;
                size = sizeof(SQLINTEGER);
                break;
            case TBackendType::Int64:
                b.CType = SQL_C_SBIGINT;
                target = &b.Value.Int;
                size = sizeof(SQLBIGINT);
                break;
            case TBackendType::Real:
            case TBackendType::Double:
                b.CType = SQL_C_DOUBLE;
                target = &b.Value.Double;
                size = sizeof(double);
                break;
            case TBackendType::Date:
            case TBackendType::Time:
            case TBackendType::Timestamp:
                b.CType = SQL_C_TYPE_TIMESTAMP;
                target = &b.Value.Timestamp;
                size = sizeof(SQL_TIMESTAMP_STRUCT);
                break;
            case TBackendType::String:
            case TBackendType::WString:
                // Room for the declared length even in surrogate pairs; a
                // value that still does not fit is read again in full.
                if (!FGetDataBound || columns[i].Long || columns[i].Size == 0 || columns[i].Size > 2000)
                    continue;
                b.CType = SQL_C_WCHAR;
                b.Text.resize(std::size_t(columns[i].Size) * 2 + 1);
                target = b.Text.data();
                size = SQLLEN(b.Text.size() * sizeof(SQLWCHAR));
                break;
            default:
                continue;
            }
            b.Bound = SQL_SUCCEEDED(SQLBindCol(FStmt, SQLUSMALLINT(i + 1), b.CType, target, size, &b.Indicator));
        }
    }

    void BoundText(SQLUSMALLINT column, const TBoundColumn& b, TBackendValue& value)
    {
        if (b.Indicator == SQL_NULL_DATA) {
            value = std::monostate{};
            return;
        }
        const std::size_t room = b.Text.size() - 1;
        if (b.Indicator == SQL_NO_TOTAL || std::size_t(b.Indicator) / sizeof(SQLWCHAR) > room) {
            ReadText(column, value);  // longer than declared: the whole value
            return;
        }
        if (!std::holds_alternative<String>(value))
            value = String();
        std::get<String>(value).assign(reinterpret_cast<const Char*>(b.Text.data()),
                                       std::size_t(b.Indicator) / sizeof(SQLWCHAR));
    }

    static TBackendValue BoundValue(const TBoundColumn& b, const TBackendColumn& c)
    {
        if (b.Indicator == SQL_NULL_DATA)
            return {};
        switch (b.CType) {
        case SQL_C_BIT:
            return b.Value.Bit != 0;
        case SQL_C_SBIGINT:
            return Int64(b.Value.Int);
        case SQL_C_SLONG:
            return Int64(b.Value.Int32);
        case SQL_C_DOUBLE:
            return b.Value.Double;
        default: {
            TBackendTimestamp t = FromOdbc(b.Value.Timestamp);
            if (c.Type == TBackendType::Time)
                t.Year = 0, t.Month = 0, t.Day = 0;
            return t;
        }
        }
    }

    void Describe()
    {
        Unbind();
        FDescription.reset();
        SQLSMALLINT count = 0;
        Check(SQLNumResultCols(FStmt, &count));
        if (count == 0) {
            DropKeptColumns();
            SQLLEN rows = -1;
            SQLRowCount(FStmt, &rows);
            FRowsAffected = rows;
            return;
        }
        FRowsAffected = -1;
        std::shared_ptr<const std::vector<TBackendColumn>>* kept =
            FBorrowed && FFirstOfPrepared ? &FBorrowedEntry.FirstResult : nullptr;
        if (kept && *kept && (*kept)->size() == std::size_t(count)) {
            FDescription = *kept;
            if (!FBorrowedEntry.Bound.empty()) {
                // Bound at the text's last execution, for this description.
                assert(FBorrowedEntry.Bound.size() == FDescription->size());
                FBound = std::move(FBorrowedEntry.Bound);
                FBorrowedEntry.Bound.clear();
            } else {
                BindFixedColumns();
            }
            FBoundFirstResult = true;
            return;
        }
        DropKeptColumns();
        auto columns = std::make_shared<std::vector<TBackendColumn>>(count);
        for (SQLSMALLINT i = 1; i <= count; ++i) {
            TBackendColumn& c = (*columns)[i - 1];
            SQLWCHAR name[256] = {};
            SQLSMALLINT nameLen = 0, sqlType = 0, digits = 0, nullable = SQL_NULLABLE_UNKNOWN;
            SQLULEN size = 0;
            Check(SQLDescribeColW(FStmt, i, name, 256, &nameLen, &sqlType, &size, &digits, &nullable));
            c.Name.assign(reinterpret_cast<const Char*>(name));
            c.Type = TypeOfSql(sqlType, c.Long);
            c.Nullable = nullable != SQL_NO_NULLS;
            if (size >= 0x7FFFFFFE && (c.Type == TBackendType::String || c.Type == TBackendType::WString ||
                                       c.Type == TBackendType::Bytes))
                c.Long = true;
            c.Size = c.Long ? 0 : static_cast<Cardinal>(std::min<SQLULEN>(size, 0x7FFFFFFF));
            // Described as SQL Server's own provider describes them, so
            // that consumers may trim the padding.
            c.Fixed = !c.Long && (sqlType == SQL_CHAR || sqlType == SQL_WCHAR);
            if (c.Type == TBackendType::Numeric) {
                c.Precision = static_cast<Byte>(std::min<SQLULEN>(size, 38));
                c.Scale = static_cast<Byte>(digits);
            } else if (c.Type == TBackendType::Timestamp || c.Type == TBackendType::Time) {
                c.Scale = static_cast<Byte>(digits);
            }
            SQLLEN flag = 0;
            if (SQL_SUCCEEDED(SQLColAttributeW(FStmt, i, SQL_DESC_AUTO_UNIQUE_VALUE, nullptr, 0, nullptr, &flag)))
                c.AutoIncrement = flag == SQL_TRUE;
            if (SQL_SUCCEEDED(SQLColAttributeW(FStmt, i, SQL_DESC_UPDATABLE, nullptr, 0, nullptr, &flag)))
                c.ReadOnly = flag == SQL_ATTR_READONLY;
            c.BaseCatalog = TextAttribute(i, SQL_DESC_CATALOG_NAME);
            c.BaseSchema = TextAttribute(i, SQL_DESC_SCHEMA_NAME);
            c.BaseTable = TextAttribute(i, SQL_DESC_BASE_TABLE_NAME);
            c.BaseColumn = TextAttribute(i, SQL_DESC_BASE_COLUMN_NAME);
            // A column of no table (an expression) has no base column, though
            // some drivers report its label as one.
            if (c.BaseTable.empty())
                c.BaseColumn.clear();
        }
        FDescription = std::move(columns);
        BindFixedColumns();
        if (kept) {
            *kept = FDescription;
            FBoundFirstResult = true;
        }
    }

    String TextAttribute(SQLUSMALLINT column, SQLUSMALLINT field)
    {
        SQLWCHAR buf[256] = {};
        SQLSMALLINT len = 0;
        if (!SQL_SUCCEEDED(SQLColAttributeW(FStmt, column, field, buf, sizeof buf, &len, nullptr)))
            return {};
        return String(reinterpret_cast<const Char*>(buf));
    }

    // Text into the row's own string, whose storage the next row reuses.
    void ReadText(SQLUSMALLINT i, TBackendValue& value)
    {
        if (!std::holds_alternative<String>(value))
            value = String();
        String& out = std::get<String>(value);
        out.clear();
        SQLLEN ind = 0;
        SQLWCHAR buf[1024];
        for (;;) {
            SQLRETURN rc = SQLGetData(FStmt, i, SQL_C_WCHAR, buf, sizeof buf, &ind);
            if (rc == SQL_NO_DATA)
                break;
            Check(rc);
            if (ind == SQL_NULL_DATA) {
                value = std::monostate{};
                return;
            }
            const std::size_t room = sizeof buf / sizeof(SQLWCHAR) - 1;
            std::size_t got = (ind == SQL_NO_TOTAL || std::size_t(ind) / sizeof(SQLWCHAR) > room)
                                  ? room
                                  : std::size_t(ind) / sizeof(SQLWCHAR);
            out.append(reinterpret_cast<const Char*>(buf), got);
            if (rc == SQL_SUCCESS)
                break;
        }
    }

    TBackendValue ReadColumn(SQLUSMALLINT i, const TBackendColumn& c)
    {
        SQLLEN ind = 0;
        switch (c.Type) {
        case TBackendType::Bool: {
            unsigned char x = 0;
            Check(SQLGetData(FStmt, i, SQL_C_BIT, &x, 1, &ind));
            return ind == SQL_NULL_DATA ? TBackendValue{} : TBackendValue{x != 0};
        }
        case TBackendType::Int8:
        case TBackendType::Int16:
        case TBackendType::Int32: {
            SQLINTEGER x = 0;
            Check(SQLGetData(FStmt, i, SQL_C_SLONG, &x, sizeof x, &ind));
            return ind == SQL_NULL_DATA ? TBackendValue{} : TBackendValue{Int64(x)};
        }
        case TBackendType::Int64: {
            SQLBIGINT x = 0;
            Check(SQLGetData(FStmt, i, SQL_C_SBIGINT, &x, sizeof x, &ind));
            return ind == SQL_NULL_DATA ? TBackendValue{} : TBackendValue{Int64(x)};
        }
        case TBackendType::Real:
        case TBackendType::Double: {
            double x = 0;
            Check(SQLGetData(FStmt, i, SQL_C_DOUBLE, &x, sizeof x, &ind));
            return ind == SQL_NULL_DATA ? TBackendValue{} : TBackendValue{x};
        }
        case TBackendType::Date:
        case TBackendType::Time:
        case TBackendType::Timestamp: {
            SQL_TIMESTAMP_STRUCT s{};
            Check(SQLGetData(FStmt, i, SQL_C_TYPE_TIMESTAMP, &s, sizeof s, &ind));
            if (ind == SQL_NULL_DATA)
                return {};
            TBackendTimestamp t = FromOdbc(s);
            if (c.Type == TBackendType::Time)
                t.Year = 0, t.Month = 0, t.Day = 0;
            return t;
        }
        case TBackendType::Bytes: {
            TBytes out;
            Byte buf[8192];
            for (;;) {
                SQLRETURN rc = SQLGetData(FStmt, i, SQL_C_BINARY, buf, sizeof buf, &ind);
                if (rc == SQL_NO_DATA)
                    break;
                Check(rc);
                if (ind == SQL_NULL_DATA)
                    return {};
                std::size_t got = (ind == SQL_NO_TOTAL || ind > SQLLEN(sizeof buf)) ? sizeof buf : std::size_t(ind);
                out.insert(out.end(), buf, buf + got);
                if (rc == SQL_SUCCESS)
                    break;
            }
            return out;
        }
        default: {
            String out;
            SQLWCHAR buf[4096];
            for (;;) {
                SQLRETURN rc = SQLGetData(FStmt, i, SQL_C_WCHAR, buf, sizeof buf, &ind);
                if (rc == SQL_NO_DATA)
                    break;
                Check(rc);
                if (ind == SQL_NULL_DATA)
                    return {};
                const std::size_t room = sizeof buf / sizeof(SQLWCHAR) - 1;
                std::size_t got = (ind == SQL_NO_TOTAL || std::size_t(ind) / sizeof(SQLWCHAR) > room)
                                      ? room
                                      : std::size_t(ind) / sizeof(SQLWCHAR);
                out.append(reinterpret_cast<const Char*>(buf), got);
                if (rc == SQL_SUCCESS)
                    break;
            }
            if (c.Type == TBackendType::Numeric || c.Type == TBackendType::Money)
                return TDecimalText{out};
            return out;
        }
        }
    }

    void Finish()
    {
        ReadOutParams();
        if (FCallerParams) {
            // A batch sent as a call of sp_executesql: its own parameters
            // follow the call's text and declaration.
            assert(FParams == &FCallParams && FCallParams.size() == FCallerParams->size() + 2);
            for (std::size_t i = 0; i < FCallerParams->size(); ++i)
                if ((*FCallerParams)[i].Direction != TParamDirection::Input)
                    (*FCallerParams)[i].Value = FCallParams[i + 2].Value;
            FParams = FCallerParams;
            FCallerParams = nullptr;
        }
        FOpen = false;
        FDescription.reset();
        FRowsAffected = -1;
    }

    // Raises for an error; keeps the informational records of a success.
    void Check(SQLRETURN rc)
    {
        if (rc == SQL_SUCCESS || rc == SQL_NO_DATA)
            return;
        std::vector<TBackendDiag> diags = ReadDiags(SQL_HANDLE_STMT, FStmt);
        if (rc == SQL_SUCCESS_WITH_INFO) {
            for (TBackendDiag& d : diags)
                if (d.SqlState != u"01004")  // truncation is how long data is read
                    FMessages.push_back(std::move(d));
            return;
        }
        FFailed = true;
        if (FStmt == FOwn)
            FOwnSpoiled = true;
        MarkLostConnection(FDbc, diags);
        TBackendFailure f = diags.empty() ? TBackendFailure::General : FailureForSqlState(diags.front().SqlState);
        if (FCancelRequested)
            f = TBackendFailure::Canceled;
        else if (!diags.empty() && diags.front().SqlState == u"57014" && FTimeout > 0)
            f = TBackendFailure::Timeout;  // PostgreSQL reports its statement time-out so
        throw EBackendError(f, std::move(diags));
    }

    SQLHDBC FDbc;
    // The handle calls go to: the own one, or one borrowed from FPrepared.
    // Changed under FHandleLock, which Cancel takes.
    SQLHSTMT FStmt = SQL_NULL_HSTMT;
    SQLHSTMT FOwn = SQL_NULL_HSTMT;
    // The session FOwn was made in, and whether a call on it failed or
    // left state behind (then it is freed, not kept for another statement).
    unsigned FOwnSession = 0;
    std::atomic<bool> FOwnSpoiled{false};
    std::optional<Cardinal> FOwnTimeout;  // set on FOwn (see ApplyTimeout)
    TServerKind FServer;
    bool FGetDataAnyColumn = false;
    bool FGetDataBound = false;
    std::vector<TBoundColumn> FBound;
    std::mutex FHandleLock;
    std::atomic<bool> FCancelRequested{false};
    Cardinal FTimeout = 0;
    bool FOpen = false;
    // The current result's description; shared with the prepared handle's
    // entry when kept there.
    std::shared_ptr<const std::vector<TBackendColumn>> FDescription;
    const std::vector<TBackendColumn> FNoColumns;
    Int64 FRowsAffected = -1;
    std::vector<TBackendParam>* FParams = nullptr;
    // The caller's parameters of a batch sent as a call of sp_executesql
    // (FParams then points to the call's own, FCallParams).
    std::vector<TBackendParam>* FCallerParams = nullptr;
    std::vector<TBackendParam> FCallParams;
    std::vector<TParamBuffer> FBuffers;
    std::vector<TParamBinding> FBindings;
    std::vector<TBackendDiag> FMessages;
    std::shared_ptr<TPreparedCache> FPrepared;
    bool FBorrowed = false;
    // The result being described is the first of an execution on a
    // borrowed prepared handle (its description may be kept with it).
    bool FFirstOfPrepared = false;
    String FBorrowedSql;  // when FBorrowedPlace is empty
    TPreparedCache::TPlace FBorrowedPlace;
    TPreparedCache::TEntry FBorrowedEntry;
    // FBound holds the columns of a borrowed handle's first result, which
    // may stay bound when the handle goes back (CloseResults).
    bool FBoundFirstResult = false;
    // A call on the current handle failed since its execution began.
    bool FFailed = false;
};

class TOdbcConnection final : public IBackendConnection {
public:
    explicit TOdbcConnection(String oldPassword) : FOldPassword(std::move(oldPassword)) {}
    ~TOdbcConnection() override { Disconnect(); }

    void Connect(const String& connectionString, Cardinal loginTimeoutSeconds) override
    {
        Disconnect();
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, Environment(), &FDbc)))
            throw EBackendError(TBackendFailure::ConnectFailed, ReadDiags(SQL_HANDLE_ENV, Environment()));
        if (loginTimeoutSeconds)
            SQLSetConnectAttr(FDbc, SQL_ATTR_LOGIN_TIMEOUT,
                              reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(loginTimeoutSeconds)), 0);
        if (!FOldPassword.empty() &&
            !SQL_SUCCEEDED(SQLSetConnectAttrW(FDbc, KvxCoptSsOldPassword, WMutable(FOldPassword), SQL_NTS))) {
            std::vector<TBackendDiag> diags = ReadDiags(SQL_HANDLE_DBC, FDbc);
            SQLFreeHandle(SQL_HANDLE_DBC, FDbc);
            FDbc = SQL_NULL_HDBC;
            diags.insert(diags.begin(), TBackendDiag{u"08001", 0, u"The driver cannot change the password at login."});
            throw EBackendError(TBackendFailure::ConnectFailed, std::move(diags));
        }
        SQLRETURN rc = SQLDriverConnectW(FDbc, nullptr, WMutable(connectionString), SQL_NTS, nullptr, 0, nullptr,
                                         SQL_DRIVER_NOPROMPT);
        if (!SQL_SUCCEEDED(rc)) {
            std::vector<TBackendDiag> diags = ReadDiags(SQL_HANDLE_DBC, FDbc);
            SQLFreeHandle(SQL_HANDLE_DBC, FDbc);
            FDbc = SQL_NULL_HDBC;
            TBackendFailure f = diags.empty() ? TBackendFailure::ConnectFailed
                                                : FailureForSqlState(diags.front().SqlState);
            throw EBackendError(f == TBackendFailure::General ? TBackendFailure::ConnectFailed : f, std::move(diags));
        }
        FConnected = true;
        FAutoCommit = true;
        SQLUINTEGER extensions = 0;
        FGetDataAnyColumn = SQL_SUCCEEDED(SQLGetInfoW(FDbc, SQL_GETDATA_EXTENSIONS, &extensions, sizeof extensions,
                                                      nullptr)) &&
                            (extensions & SQL_GD_ANY_COLUMN) && (extensions & SQL_GD_ANY_ORDER);
        FGetDataBound = FGetDataAnyColumn && (extensions & SQL_GD_BOUND);
        const String dbms = GetInfo(TBackendInfo::DbmsName);
        FKind = dbms.find(u"PostgreSQL") != String::npos ? TServerKind::PostgreSQL
              : dbms.find(u"SQL Server") != String::npos ? TServerKind::SqlServer
                                                           : TServerKind::Other;
        // Prepared handles are kept on PostgreSQL only, whose driver
        // prepares on the server with the same meaning as a direct
        // execution; elsewhere every text runs directly as before.
        FPrepared->Open(FKind == TServerKind::PostgreSQL ? FDbc : SQL_NULL_HDBC);
    }

    void Disconnect() override
    {
        if (FDbc == SQL_NULL_HDBC)
            return;
        FPrepared->Close();
        if (FConnected) {
            if (!FAutoCommit)
                SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_ROLLBACK);
            SQLDisconnect(FDbc);
        }
        SQLFreeHandle(SQL_HANDLE_DBC, FDbc);
        FDbc = SQL_NULL_HDBC;
        FConnected = false;
    }

    bool IsConnected() const override { return FConnected; }
    TServerKind GetServerKind() const override { return FKind; }

    String GetInfo(TBackendInfo what) override
    {
        RequireConnected();
        if (what == TBackendInfo::CurrentCatalog) {
            SQLWCHAR buf[256] = {};
            SQLINTEGER len = 0;
            CheckDbc(SQLGetConnectAttrW(FDbc, SQL_ATTR_CURRENT_CATALOG, buf, sizeof buf, &len));
            return String(reinterpret_cast<const Char*>(buf));
        }
        SQLUSMALLINT info = what == TBackendInfo::DbmsName        ? SQL_DBMS_NAME
                          : what == TBackendInfo::DbmsVersion     ? SQL_DBMS_VER
                          : what == TBackendInfo::DriverName      ? SQL_DRIVER_NAME
                          : what == TBackendInfo::DriverVersion   ? SQL_DRIVER_VER
                                                                  : SQL_SERVER_NAME;
        SQLWCHAR buf[256] = {};
        SQLSMALLINT len = 0;
        CheckDbc(SQLGetInfoW(FDbc, info, buf, sizeof buf, &len));
        return String(reinterpret_cast<const Char*>(buf));
    }

    void SetCurrentCatalog(const String& database) override
    {
        RequireConnected();
        CheckDbc(SQLSetConnectAttrW(FDbc, SQL_ATTR_CURRENT_CATALOG, WMutable(database), SQL_NTS));
    }

    std::unique_ptr<IBackendStatement> CreateStatement() override
    {
        RequireConnected();
        return std::make_unique<TOdbcStatement>(FDbc, FKind, FGetDataAnyColumn, FGetDataBound, FPrepared);
    }

    void SetAutoCommit(bool on) override
    {
        RequireConnected();
        CheckDbc(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT,
                                   reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(on ? SQL_AUTOCOMMIT_ON
                                                                                         : SQL_AUTOCOMMIT_OFF)),
                                   0));
        FAutoCommit = on;
    }
    bool GetAutoCommit() const override { return FAutoCommit; }

    void EndTransaction(bool commit) override
    {
        RequireConnected();
        CheckDbc(SQLEndTran(SQL_HANDLE_DBC, FDbc, commit ? SQL_COMMIT : SQL_ROLLBACK));
    }

private:
    void RequireConnected() const
    {
        if (!FConnected)
            throw EBackendError(TBackendFailure::NotConnected,
                                {TBackendDiag{u"08003", 0, u"The connection is not open."}});
    }
    void CheckDbc(SQLRETURN rc)
    {
        if (SQL_SUCCEEDED(rc))
            return;
        std::vector<TBackendDiag> diags = ReadDiags(SQL_HANDLE_DBC, FDbc);
        MarkLostConnection(FDbc, diags);
        TBackendFailure f = diags.empty() ? TBackendFailure::General : FailureForSqlState(diags.front().SqlState);
        throw EBackendError(f, std::move(diags));
    }

    SQLHDBC FDbc = SQL_NULL_HDBC;
    String FOldPassword;
    std::shared_ptr<TPreparedCache> FPrepared = std::make_shared<TPreparedCache>();
    bool FGetDataAnyColumn = false;
    bool FGetDataBound = false;
    bool FConnected = false;
    bool FAutoCommit = true;
    TServerKind FKind = TServerKind::Other;
};

}  // namespace

std::unique_ptr<IBackendConnection> CreateOdbcConnection(const String& oldPassword)
{
    return std::make_unique<TOdbcConnection>(oldPassword);
}
