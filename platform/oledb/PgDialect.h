// The PostgreSQL dialect adapter: when the ODBC driver is PostgreSQL's, the
// statements this system itself emits are rewritten so that PostgreSQL runs
// them as SQL Server would. The list is bounded; anything outside it passes
// through unchanged:
//
//   names       [x] and "x" become "x" folded to lower case (SQL Server
//               compares names without regard to case); a name longer than
//               PostgreSQL's 63 bytes becomes a stable short form (a prefix
//               and a hash of the whole name), the same in every session.
//               Each SQL Server database is a schema: db.dbo.t and db..t
//               become "db"."t"; dbo.t becomes "t", found through the search
//               path, whose first schema is the current database. A name
//               pg.s.t whose first part is the PostgreSQL database the
//               session is on (and s not dbo) is PostgreSQL's own form and
//               becomes "s"."t".
//   sessions    SET QUOTED_IDENTIFIER ON/OFF is accepted; SET LOCK_TIMEOUT n
//               sets lock_timeout (-1, wait for ever, is 0 there; 0, no
//               wait, is 1 ms); @@SPID is pg_backend_pid(); SCOPE_IDENTITY()
//               and @@IDENTITY read the session's last identity (null when
//               none); SERVERPROPERTY('EDITION') answers 'PostgreSQL'.
//   savepoints  SAVE TRANSACTION n, ROLLBACK TRANSACTION [n], BEGIN and
//               COMMIT TRANSACTION; the old-server prefix
//               "IF (@@TRANCOUNT = 0) SELECT 1 FROM SYSOBJECTS WHERE 0=1;"
//               is dropped.
//   hints       WITH (...) table hints and the old form without WITH, as in
//               "FROM ConnectLib (readuncommitted)", are dropped; UPDLOCK,
//               XLOCK and TABLOCKX on a SELECT become FOR UPDATE, HOLDLOCK
//               and TABLOCK alone FOR SHARE.
//   deletes     DELETE ... OUTPUT DELETED.* [WHERE ...] becomes DELETE ...
//               [WHERE ...] RETURNING *.
//   queries     SELECT TOP n becomes LIMIT n; a derived table without an
//               alias at the end of a statement (the record-count form
//               "SELECT COUNT(*) FROM (...)") gets one; "SET ? = expr" after
//               a statement becomes "SELECT expr", whose single row the
//               provider copies into that parameter; DateTime as a type
//               (column definitions, CAST ... AS) becomes timestamp.
//   procedures  a text that is one "EXEC [? =] proc arg, ..." (EXECUTE
//               too; arguments by position, none OUTPUT) runs as the call
//               escape "{[? = ]CALL proc (arg, ...)}", the call a stored
//               procedure component makes; an EXEC of another form is
//               refused with a message that says so (the connection does
//               this before the rewrite, ExecAsCallEscape).
//   lock tables [tempdb].[dbo].[##name] is a real table in schema tempdb,
//               readable by every session. CREATE TABLE of one takes a
//               session advisory lock on the name: it fails with SQL Server's
//               2714 while a live session holds it, and replaces a table
//               whose creator has gone. DROP TABLE releases the lock; a
//               killed holder's lock goes with its connection. Both run as
//               calls of two procedures each session defines at its start.
//   errors      SQLSTATEs become the SQL Server numbers callers test
//               (23505 2627, 42P07 2714, 42P01 208, 40P01 1205, 55P03 1222)
//               with the server's text kept.
#pragma once

#include "oledb/Backend.h"
#include "rtl/RtlTypes.h"

#include <memory>
#include <vector>

// One lexical token of SQL text. Every character of the text belongs to
// exactly one token, so joining the texts gives the input back.
struct TSqlToken {
    enum TKind : Byte { Space, Comment, Literal, Quoted, Bracketed, Word, Number, Marker, Punct };
    TKind Kind;
    String Text;
    // A literal, quoted name or comment that runs to the end of the text.
    bool Unterminated = false;
};

// The tokens of SQL Server or PostgreSQL text: blanks, -- and nested /* */
// comments, '...' literals, "..." and [...] names (doubled closers inside),
// words (letters, digits, _ @ # $ and every non-ASCII character), numbers,
// ? markers and single punctuation characters.
std::vector<TSqlToken> LexSql(StringView sql);
// The kind and end of the token LexSql finds at from, for a reader that
// needs no copy of every token's text.
struct TSqlSpan {
    TSqlToken::TKind Kind;
    std::size_t End;
    bool Unterminated;
};
TSqlSpan LexSqlSpan(StringView sql, std::size_t from);

// The parts of an ODBC call escape "{? = CALL name;1 (?, ?)}": false when
// the text is not one. Markers are counted outside literals and comments.
struct TCallEscape {
    String Procedure;   // as written, without the overload suffix
    String Overload;    // the digits after ";", or empty
    bool ReturnValue = false;
    std::size_t Arguments = 0;  // markers between the brackets
};
bool ParseCallEscape(StringView sql, TCallEscape& out);
// Whether every literal, quoted name and comment of the text is closed.
bool SqlLexesCleanly(StringView sql);

// A text that is one T-SQL EXEC (or EXECUTE) of a procedure, as the ODBC
// call escape that runs the same call on PostgreSQL:
// "EXEC [? =] name [arg, ...]" becomes "{[? = ]CALL name (arg, ...)}".
// NotCarried: an EXEC of another form (by name "@p = v", OUTPUT, WITH
// options, a procedure in a variable, a text in parentheses, another
// statement after it, or an EXEC after another statement), which the
// stand-in does not run.
enum class TExecForm { NotExec, Call, NotCarried };
TExecForm ExecAsCallEscape(StringView sql, String& escape);
// What a caller is told of an EXEC that is NotCarried.
extern const Char* const ExecNotCarriedMessage;

// A name as PostgreSQL should see it: folded to lower case, shortened when
// above 63 bytes of UTF-8, in double quotes with inner quotes doubled.
String PgQuoteName(StringView name);
// The folded, shortened name without quotes.
String PgFoldName(StringView name);

class TPgDialect {
public:
    struct TRewritten {
        String Sql;
        // Original marker positions (0-based among the ? of the input) that
        // "SET ? = expr" took out: each is filled from the single row of one
        // of the last row sets of the batch, in this order.
        std::vector<std::size_t> RowOutputMarkers;
        // Statements in the rewritten batch (each gives one result).
        std::size_t StatementCount = 0;
    };

    TPgDialect();

    TRewritten Rewrite(StringView sql) const;

    // The PostgreSQL database the session is on (see the names above).
    void SetServerDatabase(String database) { FServerDatabase = std::move(database); }
    const String& GetServerDatabase() const { return FServerDatabase; }

    // Statements that prepare a new session: the tempdb schema, the
    // identity helper, and the search path of the current database.
    std::vector<String> SessionSetup(StringView currentDatabase) const;
    // The statement that makes a database current.
    String SetCurrentDatabase(StringView database) const;

    // The SQL Server number and text for a PostgreSQL diagnostic.
    void MapDiag(TBackendDiag& diag) const;

    // The column list of a lock table's CREATE in its rewritten form, by
    // its text: every row's lock table has the same one, only the name
    // differs, and rewriting the list was most of the cost of a lock.
    // Shared by copies of the dialect; kept for one server database.
    struct TLockColumnsMemo;

private:
    String FServerDatabase;
    std::shared_ptr<TLockColumnsMemo> FLockColumns;
};

// A connection that speaks this dialect over another (an ODBC connection
// to PostgreSQL): statements are rewritten, a new session is prepared, the
// rows of "SET ? = expr" go into their parameters and are not shown as
// results, diagnostics carry SQL Server's numbers, and a COMMIT of a failed
// transaction is an error. The current database starts as the given one.
std::unique_ptr<IBackendConnection> CreatePgDialectConnection(std::unique_ptr<IBackendConnection> inner,
                                                              String currentDatabase);

// Ends a transaction on a PostgreSQL connection. A COMMIT of a transaction
// the server had already failed would come back as a silent ROLLBACK; it is
// reported as an error (the transaction is rolled back) instead. Finding
// that out costs a round trip; a caller that knows no statement of the
// transaction failed (mayHaveFailed false) commits without it.
void PgEndTransaction(IBackendConnection& connection, bool commit, bool mayHaveFailed = true);
