// The internal backend under the provider objects: one connection to a
// database server and its statements, with results read one after another
// (row sets and counts), parameters in and out, catalog queries,
// transactions, cancel and time-outs, and diagnostics that keep the
// server's SQLSTATE, native number and text.
//
// Two implementations: ODBC (OdbcBackend.h), which reaches a real server
// through the platform's driver manager, and a scripted one
// (ScriptedBackend.h) that replays what a test prescribes, for the paths a
// real server cannot be made to take on demand. The provider objects see
// only this interface, so every HRESULT path can be driven from a script.
//
// This header stays free of the component-object declarations: the ODBC
// headers define scalar names of their own (ULONG, DWORD, ...) that clash
// with them, so the ODBC implementation sees only this interface.
#pragma once

#include "rtl/Exceptions.h"
#include "rtl/RtlTypes.h"

#include <memory>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

// The kinds of value a backend exchanges. Integer widths and string widths
// matter to the provider's type codes, so they are kept apart.
enum class TBackendType : Byte {
    Unknown,
    Bool,
    Int8,
    Int16,
    Int32,
    Int64,
    Real,      // 4-byte float
    Double,    // 8-byte float
    Numeric,   // exact decimal, exchanged as text
    Money,     // exact decimal with four places
    String,    // 8-bit text (exchanged as UTF-16 all the same)
    WString,   // national text
    Bytes,
    Date,
    Time,
    Timestamp,
    Guid,
};

// An exact decimal as the server writes it ("-12.50").
struct TDecimalText {
    String Text;
    bool operator==(const TDecimalText&) const = default;
};

// A date and time with a nanosecond fraction.
struct TBackendTimestamp {
    std::int16_t Year = 0;
    Word Month = 0;
    Word Day = 0;
    Word Hour = 0;
    Word Minute = 0;
    Word Second = 0;
    Cardinal Fraction = 0;  // nanoseconds
    bool operator==(const TBackendTimestamp&) const = default;
};

// One value: null (monostate), or the payload of its kind. Integers of every
// width travel as Int64, floats as double, dates and times as a timestamp
// (a date has zero time, a time the date 0-0-0), GUIDs as their text.
using TBackendValue = std::variant<std::monostate, bool, Int64, double, String, TBytes, TBackendTimestamp, TDecimalText>;

inline bool IsNullValue(const TBackendValue& v) { return std::holds_alternative<std::monostate>(v); }

// The server type a value of no declared kind (sql_variant) goes as: the
// one its payload stands for; null and texts as national text.
inline TBackendType NaturalTypeOf(const TBackendValue& v)
{
    if (std::holds_alternative<bool>(v))
        return TBackendType::Bool;
    if (std::holds_alternative<Int64>(v))
        return TBackendType::Int64;
    if (std::holds_alternative<double>(v))
        return TBackendType::Double;
    if (std::holds_alternative<TDecimalText>(v))
        return TBackendType::Numeric;
    if (std::holds_alternative<TBytes>(v))
        return TBackendType::Bytes;
    if (std::holds_alternative<TBackendTimestamp>(v))
        return TBackendType::Timestamp;
    return TBackendType::WString;
}

// One column of a result.
struct TBackendColumn {
    String Name;
    TBackendType Type = TBackendType::Unknown;
    // Characters for texts, bytes for binaries, digits for numerics; 0 when
    // unbounded (long values).
    Cardinal Size = 0;
    Byte Precision = 0;
    Byte Scale = 0;
    bool Nullable = true;
    bool Long = false;  // text or binary without a usable bound
    // Text of fixed length (char(n), nchar(n)): its values come padded with
    // blanks to Size characters.
    bool Fixed = false;
    bool AutoIncrement = false;
    bool ReadOnly = false;
    // Part of its base table's primary key (set by the provider when the
    // consumer asks for unique rows).
    bool Key = false;
    String BaseCatalog;
    String BaseSchema;
    String BaseTable;
    String BaseColumn;
    // A SQL Server CLR user-defined type: a Bytes column carrying the
    // value's serialization, described to consumers as such a type.
    String UdtCatalog;
    String UdtSchema;
    String UdtName;
    String AssemblyTypename;
};

enum class TParamDirection : Byte { Input, Output, InputOutput, ReturnValue };

// One parameter of a statement. Output values are written back into Value
// when the last result of the statement has been read.
struct TBackendParam {
    TParamDirection Direction = TParamDirection::Input;
    TBackendType Type = TBackendType::WString;
    Cardinal Size = 0;  // characters or bytes of an output buffer; 0: a default
    Byte Precision = 0;
    Byte Scale = 0;
    TBackendValue Value;
    // An input the consumer left to the procedure's own default
    // (DBSTATUS_S_DEFAULT): on SQL Server its marker becomes DEFAULT.
    bool Default = false;
};

// One diagnostic record.
struct TBackendDiag {
    String SqlState;  // five characters
    Integer NativeError = 0;
    String Message;
    // SQL Server's severity class: 0..10 informational, 11..16 user errors,
    // 17 and above resource and fatal errors.
    Byte Class = 16;
    Byte State = 1;
    Word Line = 0;
    String Server = {};
    String Procedure = {};
};

// What kind of failure a backend call met; the provider answers each with
// its own HRESULT.
enum class TBackendFailure : Byte {
    General,             // the server refused the statement
    Timeout,             // the query or login time-out ran out
    Canceled,            // Cancel stopped it
    IntegrityViolation,  // a constraint refused the row
    AuthFailed,          // the login was refused
    NotConnected,        // used without an open connection
    ConnectFailed,       // the connection could not be made
};

// A failed backend call: its kind and the server's records, first one first.
class EBackendError : public Exception {
public:
    EBackendError(TBackendFailure failure, std::vector<TBackendDiag> diags);
    String ClassName() const override { return u"EBackendError"; }
    TBackendFailure GetFailure() const { return FFailure; }
    const std::vector<TBackendDiag>& GetDiags() const { return FDiags; }

private:
    TBackendFailure FFailure;
    std::vector<TBackendDiag> FDiags;
};

// The kind of a failure whose first record has the given SQLSTATE.
TBackendFailure FailureForSqlState(StringView sqlState);

// The catalog queries the provider's schema row sets are built on. Empty
// optional arguments match everything.
enum class TCatalogQuery : Byte { Tables, Columns, ProcedureColumns, Statistics, PrimaryKeys, Procedures };

struct TCatalogArgs {
    std::optional<String> Catalog;
    std::optional<String> Schema;
    std::optional<String> Name;    // table or procedure
    std::optional<String> Column;  // column or parameter name pattern
    bool UniqueOnly = false;       // statistics: unique indexes only
};

// A query notification request (SQL Server): when the result of the
// statement it goes with changes, the server posts Message to the Service
// Broker service that Options names ("service=..."); Timeout in seconds,
// 0 for the server's default.
struct TQueryNotification {
    String Message;
    String Options;
    Cardinal Timeout = 0;
};

class IBackendStatement {
public:
    virtual ~IBackendStatement() = default;

    // Seconds; 0 waits for ever. A statement that runs longer fails with
    // TBackendFailure::Timeout.
    virtual void SetQueryTimeout(Cardinal seconds) = 0;
    // Runs a statement or batch. Parameters are bound by position (markers
    // "?"); the vector must outlive the results, as output values are
    // written into it when the last result has been read. Afterwards the
    // first result is current.
    virtual void Execute(const String& sql, std::vector<TBackendParam>* params) = 0;
    // Subscribes the next execution to a query notification; a server
    // without query notifications raises.
    virtual void SetQueryNotification(const TQueryNotification& request);
    // Runs a catalog query; its rows become the current result.
    virtual void Catalog(TCatalogQuery query, const TCatalogArgs& args) = 0;
    // The columns the first result of a statement would have, found
    // without running it (parameters need no values); none for a statement
    // without rows. Any current result is dropped.
    virtual std::vector<TBackendColumn> DescribeResult(const String& sql);

    // The current result: a row set has columns; otherwise it is a count.
    virtual const std::vector<TBackendColumn>& GetColumns() = 0;
    // The same description, to keep: a statement that keeps it between
    // executions gives the same object each time, so that the layers above
    // need not copy it for every result (null for none).
    virtual std::shared_ptr<const std::vector<TBackendColumn>> SharedColumns()
    {
        const std::vector<TBackendColumn>& columns = GetColumns();
        return columns.empty() ? nullptr : std::make_shared<const std::vector<TBackendColumn>>(columns);
    }
    // Rows changed by the current result; -1 when not known or a row set.
    virtual Int64 GetRowsAffected() = 0;
    // The next row of the current row set into row (one value per column);
    // false after the last.
    virtual bool Fetch(std::vector<TBackendValue>& row) = 0;
    // Moves to the next result; false when there is none, and then output
    // parameters hold their values.
    virtual bool NextResult() = 0;
    // Informational messages gathered since the last call.
    virtual std::vector<TBackendDiag> TakeMessages() = 0;
    // Drops what is left of the results.
    virtual void CloseResults() = 0;

    // Asks the server to stop the statement running on another thread.
    // Safe from any thread at any time; the running call then fails with
    // TBackendFailure::Canceled. Nothing happens when nothing runs.
    virtual void Cancel() = 0;
};

enum class TBackendInfo : Byte { DbmsName, DbmsVersion, DriverName, DriverVersion, ServerName, CurrentCatalog };

// Which server answers: the dialect adapter rewrites for PostgreSQL only.
enum class TServerKind : Byte { SqlServer, PostgreSQL, Other };

class IBackendConnection {
public:
    virtual ~IBackendConnection() = default;

    // A driver connection string ("Driver=...;Server=...;").
    virtual void Connect(const String& connectionString, Cardinal loginTimeoutSeconds) = 0;
    virtual void Disconnect() = 0;
    virtual bool IsConnected() const = 0;
    virtual TServerKind GetServerKind() const = 0;
    virtual String GetInfo(TBackendInfo what) = 0;
    // Makes another database current (SQL Server's USE).
    virtual void SetCurrentCatalog(const String& database) = 0;

    // Statements must be freed before their connection.
    virtual std::unique_ptr<IBackendStatement> CreateStatement() = 0;

    // Manual-commit mode starts a transaction implicitly; EndTransaction
    // ends it. Back in auto-commit every statement commits by itself.
    virtual void SetAutoCommit(bool on) = 0;
    virtual bool GetAutoCommit() const = 0;
    virtual void EndTransaction(bool commit) = 0;
};
