// The PostgreSQL dialect adapter on text: the system's own statements are
// rewritten, everything else passes through, and the lexer gives every
// character back.
#include "oledb/PgDialect.h"
#include "oledb/Provider.h"

#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

TEST(PgDialect, RewritesTheSystemsStatements)
{
    struct Case {
        const char16_t* In;
        const char16_t* Out;
    } cases[] = {
        // Session settings and identities.
        {u"SET QUOTED_IDENTIFIER OFF", u"SET kvx.quoted_identifier = 'off'"},
        {u"SET LOCK_TIMEOUT 2000", u"SET lock_timeout = 2000"},
        {u"SET LOCK_TIMEOUT -1", u"SET lock_timeout = 0"},
        {u"SET LOCK_TIMEOUT 0", u"SET lock_timeout = 1"},
        {u"SELECT @@SPID", u"SELECT pg_backend_pid()"},
        {u"SELECT @@IDENTITY", u"SELECT pg_temp.kvx_last_identity()"},
        {u"SELECT CAST(SERVERPROPERTY('EDITION') AS VARCHAR(128))", u"SELECT CAST('PostgreSQL' AS VARCHAR(128))"},
        {u"/* Check connection */", u"/* Check connection */"},
        // Savepoints.
        {u"IF (@@TRANCOUNT = 0) SELECT 1 FROM SYSOBJECTS WHERE 0=1; SAVE TRANSACTION sp1", u" SAVEPOINT \"sp1\""},
        {u"SAVE TRANSACTION [Sp 1]", u"SAVEPOINT \"sp 1\""},
        {u"ROLLBACK TRANSACTION sp1", u"ROLLBACK TO SAVEPOINT \"sp1\""},
        {u"ROLLBACK TRANSACTION", u"ROLLBACK"},
        {u"begin tran", u"BEGIN"},
        // Names: databases are schemas, dbo is the current one, case folds.
        {u"select uniquekey, timersetting\r\nfrom cfg.dbo.impcfgFormat (readuncommitted)\r\nwhere exportingdescription = ?",
         u"select uniquekey, timersetting\r\nfrom \"cfg\".\"impcfgformat\"\r\nwhere exportingdescription = ?"},
        {u"SELECT *\r\nFROM ZNT.dbo.PawnImportStaging\r\nORDER BY Created",
         u"SELECT *\r\nFROM \"znt\".\"pawnimportstaging\"\r\nORDER BY Created"},
        {u"SELECT * FROM dbo.ImpCfgSPXref FormatProc WHERE FormatProc.FKFormat = ?",
         u"SELECT * FROM \"impcfgspxref\" FormatProc WHERE \"formatproc\".\"fkformat\" = ?"},
        {u"LEFT JOIN MBI.dbo.MBI MBI ON MBI.ECSOBID = Business.MBINo",
         u"LEFT JOIN \"mbi\".\"mbi\" MBI ON \"mbi\".\"ecsobid\" = \"business\".\"mbino\""},
        {u"SELECT * FROM x..y", u"SELECT * FROM \"x\".\"y\""},
        {u"SELECT [a]].b], \"Q\"\"x\", t.* FROM [dbo].[T] t", u"SELECT \"a].b\", \"q\"\"x\", t.* FROM \"t\" t"},
        {u"SELECT a FROM [Straße].dbo.[GROSS]", u"SELECT a FROM \"straße\".\"gross\""},
        // Hints and TOP.
        {u"SELECT ConnString, UseInitial FROM ConnectLib (readuncommitted) WHERE ProgramID = 'CFG'",
         u"SELECT ConnString, UseInitial FROM ConnectLib WHERE ProgramID = 'CFG'"},
        {u"SELECT TOP 10 * FROM [Orders] WITH (UPDLOCK, ROWLOCK, HOLDLOCK) WHERE [ID] = ?",
         u"SELECT * FROM \"orders\"  WHERE \"id\" = ? LIMIT 10 FOR UPDATE"},
        {u"SELECT * FROM t WITH (TABLOCKX, HOLDLOCK)", u"SELECT * FROM t  FOR UPDATE"},
        {u"SELECT * FROM t WITH (HOLDLOCK)", u"SELECT * FROM t  FOR SHARE"},
        {u"SELECT DISTINCT a FROM t WITH (UPDLOCK)", u"SELECT DISTINCT a FROM t "},
        {u"SELECT * FROM Orders WITH (NOLOCK) WHERE x IN (SELECT TOP (1) y FROM z ORDER BY y)",
         u"SELECT * FROM Orders  WHERE x IN (SELECT y FROM z ORDER BY y LIMIT 1)"},
        {u"SELECT TOP 5 PERCENT a FROM t", u"SELECT TOP 5 PERCENT a FROM t"},
        {u"UPDATE Orders WITH (ROWLOCK) SET Name = ? WHERE ID = ?", u"UPDATE Orders  SET Name = ? WHERE ID = ?"},
        {u"WITH c AS (SELECT 1 AS n) SELECT n FROM c", u"WITH c AS (SELECT 1 AS n) SELECT n FROM c"},
        // Record count and types.
        {u"SELECT COUNT(*) FROM (SELECT * FROM Orders)", u"SELECT COUNT(*) FROM (SELECT * FROM Orders) q"},
        {u"SELECT COUNT(*) AS FCOUNT FROM (SELECT DISTINCT a FROM t) q",
         u"SELECT COUNT(*) AS FCOUNT FROM (SELECT DISTINCT a FROM t) q"},
        {u"SELECT CAST(x AS DateTime), DateTime FROM t", u"SELECT CAST(x AS timestamp), DateTime FROM t"},
        // A delete that hands back its rows; only the whole-row form.
        {u"DELETE FROM ZNT.dbo.PawnImportStaging OUTPUT deleted.*\r\nWHERE [UniqueKey] = ? -- k",
         u"DELETE FROM \"znt\".\"pawnimportstaging\" WHERE \"uniquekey\" = ? -- k\nRETURNING *"},
        {u"delete [T] output DELETED . *", u"delete \"t\" \nRETURNING *"},
        {u"DELETE FROM t OUTPUT deleted.a WHERE k = ?", u"DELETE FROM t OUTPUT \"deleted\".\"a\" WHERE k = ?"},
        {u"DELETE FROM t OUTPUT deleted.* INTO @x WHERE k = ?", u"DELETE FROM t OUTPUT deleted.* INTO @x WHERE k = ?"},
        {u"DELETE FROM t WHERE k IN (SELECT k FROM u) OUTPUT", u"DELETE FROM t WHERE k IN (SELECT k FROM u) OUTPUT"},
        // Literals, comments and what the list does not name pass through.
        {u"SELECT Count(*) FROM CfgState WHERE Code = 'O''Neil [x] @@SPID' -- [y]",
         u"SELECT Count(*) FROM CfgState WHERE Code = 'O''Neil [x] @@SPID' -- [y]"},
        {u"EXEC sp_who", u"EXEC sp_who"},
        {u"SELECT 'unterminated [x", u"SELECT 'unterminated [x"},
    };
    TPgDialect d;
    for (const Case& c : cases) {
        TPgDialect::TRewritten r = d.Rewrite(c.In);
        EXPECT_EQ(StringToUTF8(r.Sql), StringToUTF8(c.Out)) << StringToUTF8(c.In);
        EXPECT_TRUE(r.RowOutputMarkers.empty());
    }
}

TEST(PgDialect, AProceduresExecBecomesItsCallEscape)
{
    struct Case {
        const char16_t* In;
        TExecForm Form;
        const char16_t* Escape;
    };
    const Case cases[] = {
        {u"EXEC AddMul ?, ?", TExecForm::Call, u"{CALL AddMul (?, ?)}"},
        {u"  execute dbo.[Add Mul] ?,? ;", TExecForm::Call, u"{CALL dbo.[Add Mul] (?, ?)}"},
        {u"EXEC ? = shop..Take ?, 'it''s', -1, N'x', f(?, 2)", TExecForm::Call,
         u"{? = CALL shop..Take (?, 'it''s', -1, N'x', f(?, 2))}"},
        // Blanks and comments between tokens stay apart.
        {u"EXEC p 1 - -?, 'a' 'b', 2/**/*?", TExecForm::Call, u"{CALL p (1 - -?, 'a' 'b', 2 *?)}"},
        {u"/* why */ EXEC sp_who", TExecForm::Call, u"{CALL sp_who}"},
        // Forms a call cannot say.
        {u"EXEC p @a = ?", TExecForm::NotCarried, nullptr},
        {u"EXEC p ?, ? OUTPUT", TExecForm::NotCarried, nullptr},
        {u"EXEC p ? WITH RECOMPILE", TExecForm::NotCarried, nullptr},
        {u"EXEC @proc ?", TExecForm::NotCarried, nullptr},
        {u"EXEC ('DROP TABLE t')", TExecForm::NotCarried, nullptr},
        {u"EXEC p ?; SELECT 1", TExecForm::NotCarried, nullptr},
        {u"SELECT 1; exec p ?", TExecForm::NotCarried, nullptr},
        {u"SET NOCOUNT ON EXEC p ?", TExecForm::NotCarried, nullptr},
        {u"INSERT INTO t EXEC p", TExecForm::NotCarried, nullptr},
        {u"EXEC p ?,", TExecForm::NotCarried, nullptr},
        {u"EXEC p 'open", TExecForm::NotCarried, nullptr},
        // Not an EXEC.
        {u"SELECT 'EXEC p'", TExecForm::NotExec, nullptr},
        {u"EXECUTED", TExecForm::NotExec, nullptr},
        {u"{CALL p (?)}", TExecForm::NotExec, nullptr},
        {u"SELECT [EXEC], \"exec\", @exec, exec_id FROM t -- EXEC p", TExecForm::NotExec, nullptr},
        {u"PREPARE q AS SELECT 1; EXECUTE q", TExecForm::NotExec, nullptr},
        {u"DO $$ BEGIN EXECUTE 'SELECT 1'; END $$", TExecForm::NotExec, nullptr},
    };
    for (const Case& c : cases) {
        String escape = u"stale";
        EXPECT_EQ(ExecAsCallEscape(c.In, escape), c.Form) << StringToUTF8(c.In);
        EXPECT_EQ(StringToUTF8(escape), StringToUTF8(c.Escape ? c.Escape : u"")) << StringToUTF8(c.In);
    }
}

// An EXEC is seen wherever it stands in the text and whatever case it is
// written in: a later one is refused, a leading one becomes the call.
TEST(PgDialect, AnExecIsSeenAtEveryPlaceInTheText)
{
    for (const char16_t* word : {u"EXEC", u"exec", u"eXeC", u"EXECUTE"}) {
        for (std::size_t pad = 0; pad < 8; ++pad) {
            const String blanks(pad, u' ');
            const bool shortWord = String(word).size() == 4;
            String escape;
            const String later = u"SELECT 1;" + blanks + word;
            EXPECT_EQ(ExecAsCallEscape(later, escape), shortWord ? TExecForm::NotCarried : TExecForm::NotExec)
                << StringToUTF8(later);
            const String lead = blanks + word + u" p";
            EXPECT_EQ(ExecAsCallEscape(lead, escape), TExecForm::Call) << StringToUTF8(lead);
            EXPECT_EQ(escape, u"{CALL p}") << StringToUTF8(lead);
        }
    }
    // Near misses are no EXEC.
    String escape;
    for (const char16_t* text : {u"EXE", u"XEC", u"EXCE", u"E X E C", u"EXEX", u"CEXE"})
        EXPECT_EQ(ExecAsCallEscape(text, escape), TExecForm::NotExec) << StringToUTF8(text);
}

// A marker and a call escape's brace are found wherever they stand, at
// every place a few units apart and at a text's very end; units that
// differ from them in one byte are neither.
TEST(PgDialect, MarkersAndCallEscapesAreSeenAtEveryPlace)
{
    for (std::size_t pad = 0; pad < 10; ++pad) {
        const String blanks(pad, u' ');
        EXPECT_EQ(CountMarkers(u"SELECT" + blanks + u"?"), 1u) << pad;
        EXPECT_EQ(CountMarkers(u"SELECT" + blanks + u"? , ?" + blanks), 2u) << pad;
        TCallEscape call;
        EXPECT_TRUE(ParseCallEscape(blanks + u"{? = CALL p (?)}" + blanks, call)) << pad;
        EXPECT_TRUE(call.ReturnValue) << pad;
        EXPECT_EQ(call.Arguments, 1u) << pad;
    }
    const String nearMisses = u"\u3f00\u013f\u3f3e@>\u7b00\u017bz|";
    EXPECT_EQ(CountMarkers(nearMisses), 0u);
    TCallEscape call;
    EXPECT_FALSE(ParseCallEscape(nearMisses, call));
}

TEST(PgDialect, AssignmentsOfMarkersBecomeRowOutputs)
{
    TPgDialect d;
    TPgDialect::TRewritten spid = d.Rewrite(u"SET ? = @@SPID");
    EXPECT_EQ(spid.Sql, u"SELECT pg_backend_pid()");
    EXPECT_EQ(spid.RowOutputMarkers, std::vector<std::size_t>{0});
    EXPECT_EQ(spid.StatementCount, 1u);

    // The identity after an insert: SQL Server needs no separator there.
    TPgDialect::TRewritten ins = d.Rewrite(u"INSERT INTO Orders\r\n  (Name)\r\nVALUES\r\n  (?)\r\nSET ? = SCOPE_IDENTITY()");
    EXPECT_EQ(ins.Sql, u"INSERT INTO Orders\r\n  (Name)\r\nVALUES\r\n  (?)\r\n;SELECT pg_temp.kvx_last_identity()");
    EXPECT_EQ(ins.RowOutputMarkers, std::vector<std::size_t>{1});
    EXPECT_EQ(ins.StatementCount, 2u);
}

TEST(PgDialect, ThreePartNamesOfTheServersOwnDatabase)
{
    // Consumers qualify tables by the catalog and schema the columns
    // report; the PostgreSQL database as the first part means the schema
    // is the table's.
    struct Case {
        const char16_t* Server;
        const char16_t* In;
        const char16_t* Out;
    } cases[] = {
        {u"postgres", u"UPDATE [postgres].[bvlock].[Items] SET a = ?", u"UPDATE \"bvlock\".\"items\" SET a = ?"},
        {u"postgres", u"SELECT * FROM POSTGRES.BvLock.Items", u"SELECT * FROM \"bvlock\".\"items\""},
        // dbo or nothing in the middle: the first part is a database here.
        {u"postgres", u"SELECT * FROM [postgres].[dbo].[Items]", u"SELECT * FROM \"postgres\".\"items\""},
        {u"postgres", u"SELECT * FROM postgres..Items", u"SELECT * FROM \"postgres\".\"items\""},
        {u"postgres", u"SELECT * FROM [other].[bvlock].[Items]", u"SELECT * FROM \"other\".\"items\""},
        {u"postgres", u"SELECT * FROM [tempdb].[dbo].[##L]", u"SELECT * FROM tempdb.\"##l\""},
        // Not knowing the server's database changes nothing.
        {u"", u"SELECT * FROM [postgres].[bvlock].[Items]", u"SELECT * FROM \"postgres\".\"items\""},
    };
    for (const Case& c : cases) {
        TPgDialect d;
        d.SetServerDatabase(c.Server);
        EXPECT_EQ(StringToUTF8(d.Rewrite(c.In).Sql), StringToUTF8(c.Out)) << StringToUTF8(c.In);
    }
}

TEST(PgDialect, LockTablesTakeAnAdvisoryLock)
{
    TPgDialect d;
    const String create = d.Rewrite(u"CREATE TABLE [tempdb].[dbo].[##LOCK-D.T.abc](  UniqueKey    VARCHAR(22),"
                                    u"  TimeLocked   DateTime)")
                              .Sql;
    EXPECT_EQ(create.rfind(u"CALL pg_temp.kvx_lock_create('tempdb.\"##lock-d.t.abc\"', ", 0), 0u);
    EXPECT_NE(create.find(u"named ''##LOCK-D.T.abc''"), String::npos);  // the name as the caller wrote it
    EXPECT_NE(create.find(u"'CREATE TABLE tempdb.\"##lock-d.t.abc\"(  UniqueKey    VARCHAR(22),  TimeLocked   timestamp)'"),
              String::npos);
    const String drop = d.Rewrite(u"DROP TABLE [tempdb].[dbo].[##LOCK-D.T.abc]").Sql;
    EXPECT_EQ(drop.rfind(u"CALL pg_temp.kvx_lock_drop('tempdb.\"##lock-d.t.abc\"', ", 0), 0u);
    // Both name the same advisory lock: the numbers after the table.
    const auto keyOf = [](const String& call) {
        const std::size_t from = call.find(u"', ") + 3;
        return call.substr(from, call.find_first_of(u",)", call.find(u',', call.find(u',', from) + 1) + 1) - from);
    };
    EXPECT_EQ(keyOf(create), keyOf(drop));
    EXPECT_FALSE(keyOf(drop).empty());
    EXPECT_EQ(d.Rewrite(u"SELECT * FROM [tempdb].[dbo].[##LOCK-D.T.abc]").Sql, u"SELECT * FROM tempdb.\"##lock-d.t.abc\"");
    // Quotes in the name stay inside the call's literals.
    const String odd = d.Rewrite(u"CREATE TABLE [tempdb].[dbo].[##a'$kvx$b](x int)").Sql;
    EXPECT_TRUE(SqlLexesCleanly(odd));
    EXPECT_NE(odd.find(u"named ''##a''$kvx$b'' in"), String::npos);
    // The session defines the procedures the calls run.
    String setup;
    for (const String& s : d.SessionSetup(u"ZNT"))
        setup += s;
    for (const char16_t* part : {u"PROCEDURE pg_temp.kvx_lock_create(", u"pg_try_advisory_lock(p_key)",
                                 u"ERRCODE = '42P07'", u"PROCEDURE pg_temp.kvx_lock_drop(", u"pg_advisory_unlock(p_key)"})
        EXPECT_NE(setup.find(part), String::npos) << StringToUTF8(part);
}

// One dialect rewrites lock tables' CREATEs one after another as a new
// dialect does each alone: the column list's kept form follows the list's
// text and the server database a three-part name in it may mean.
TEST(PgDialect, LockTablesRewrittenInTurnMatchEachAlone)
{
    const char16_t* const keys[] = {u"K1", u"O'Neil", u"a]]b", u"x.y", u"--c"};
    const char16_t* const lists[] = {
        u"(  UniqueKey VARCHAR(22),  TimeLocked DateTime)",
        u"(  UniqueKey VARCHAR(22),  TimeLocked int)",
        u"(a int REFERENCES pgdb.s.t(id))",
        u" (readuncommitted)",
    };
    TPgDialect warm;
    for (const char16_t* database : {u"", u"pgdb", u""}) {
        warm.SetServerDatabase(database);
        for (const char16_t* key : keys)
            for (const char16_t* list : lists) {
                const String sql = u"CREATE TABLE [tempdb].[dbo].[##LOCK-d.t." + String(key) + u"]" + list;
                TPgDialect alone;
                alone.SetServerDatabase(database);
                EXPECT_EQ(StringToUTF8(warm.Rewrite(sql).Sql), StringToUTF8(alone.Rewrite(sql).Sql))
                    << StringToUTF8(database) << " " << StringToUTF8(sql);
            }
    }
}

TEST(PgDialect, LongNamesGetAStableShortForm)
{
    const String a = u"##LOCK-VeryLongDatabaseName.AnEvenLongerTableNameForTesting.ABCDEFGHIJKLMNOPQRSTUV";
    const String b = u"##LOCK-VeryLongDatabaseName.AnEvenLongerTableNameForTesting.ABCDEFGHIJKLMNOPQRSTUW";
    EXPECT_EQ(PgFoldName(u"Short_Name"), u"short_name");
    const String fa = PgFoldName(a);
    EXPECT_LE(StringToUTF8(fa).size(), 63u);
    EXPECT_NE(fa, PgFoldName(b));         // no two long names become one
    EXPECT_EQ(fa, PgFoldName(AnsiLowerCase(a)));  // case does not matter
    EXPECT_EQ(fa.substr(0, 20), u"##lock-verylongdatab");
    // Multi-byte characters are not cut in half.
    const String wide(40, u'ж');
    EXPECT_LE(StringToUTF8(PgFoldName(wide)).size(), 63u);
    EXPECT_TRUE(IsValidUTF8(StringToUTF8(PgFoldName(wide))));
    // A name of exactly 63 bytes stays as it is.
    const String edge(63, u'a');
    EXPECT_EQ(PgFoldName(edge), edge);
    EXPECT_EQ(PgQuoteName(u"A\"B"), u"\"a\"\"b\"");
}

TEST(PgDialect, DiagnosticsGetSqlServerNumbers)
{
    struct Case {
        const char16_t* State;
        Integer Native;
    } cases[] = {{u"23505", 2627}, {u"42P07", 2714}, {u"42P01", 208}, {u"40P01", 1205}, {u"55P03", 1222},
                 {u"23514", 547},  {u"22012", 8134}, {u"22003", 8115}, {u"23502", 515},
                 // Unmapped statement errors must not pass for a lost connection
                 // (a small native number of class 16); connection failures keep
                 // the driver's number.
                 {u"42883", 50000}, {u"XX000", 50000}, {u"08006", 7}, {u"57P01", 7}};
    TPgDialect d;
    for (const Case& c : cases) {
        TBackendDiag diag{c.State, 7, u"ERROR: duplicate key value violates unique constraint \"t_pkey\"\n"
                                      u"DETAIL: Key (i)=(1) already exists.;\nError while executing the query"};
        d.MapDiag(diag);
        EXPECT_EQ(diag.NativeError, c.Native) << StringToUTF8(c.State);
        EXPECT_EQ(diag.Message,
                  u"duplicate key value violates unique constraint \"t_pkey\"\nDETAIL: Key (i)=(1) already exists.");
    }
}

// A session the server ended, or a link that broke, is a lost connection
// whatever number the driver gives it (its own is 35, which SQL Server's
// clients read as a statement error); a refused login and a statement
// error are not.
TEST(PgDialect, LostSessionsGetAFatalClass)
{
    struct Case {
        const char16_t* State;
        Byte Class;
    } cases[] = {{u"08S01", 20}, {u"08006", 20}, {u"08003", 20}, {u"57P01", 20}, {u"57P02", 20},
                 {u"08001", 16}, {u"57P03", 16}, {u"57014", 16}, {u"42P01", 16}};
    TPgDialect d;
    for (const Case& c : cases) {
        TBackendDiag diag{c.State, 35, u"server closed the connection unexpectedly"};
        d.MapDiag(diag);
        EXPECT_EQ(diag.Class, c.Class) << StringToUTF8(c.State);
    }
}

// The driver joins the statement's text and the connection's: a lost
// server's words come once, without the driver's closing line.
TEST(PgDialect, DiagnosticTextsSayTheServersWordsOnce)
{
    struct Case {
        const char16_t* Driver;
        const char16_t* Shown;
    } cases[] = {
        {u"no connection to the server\n;\nno connection to the server\n", u"no connection to the server"},
        {u"FATAL: terminating connection due to administrator command;\nFATAL: terminating connection due to "
         u"administrator command\n;\nError while executing the query",
         u"terminating connection due to administrator command"},
        {u"server closed the connection unexpectedly\n\tbefore or while processing the request.\n;\n"
         u"The connection has been lost",
         u"server closed the connection unexpectedly\n\tbefore or while processing the request.;\n"
         u"The connection has been lost"},
        {u"ERROR: a;\nb;\nError while executing the query", u"a;\nb"},
        {u"ERROR: plain", u"plain"},
    };
    TPgDialect d;
    for (const Case& c : cases) {
        TBackendDiag diag{u"08S01", 35, c.Driver};
        d.MapDiag(diag);
        EXPECT_EQ(diag.Message, c.Shown) << StringToUTF8(c.Driver);
    }
}

TEST(PgDialect, LexerGivesEveryCharacterBack)
{
    const char16_t* texts[] = {
        u"SELECT [a]]b], \"x\"\"y\", 'it''s', N'ü' FROM t -- tail",
        u"/* outer /* inner */ still */ SELECT 1.5e+3, .5, ?",
        u"[unterminated", u"'open", u"/* open", u"",
    };
    for (const char16_t* t : texts) {
        String joined;
        for (const TSqlToken& tok : LexSql(t))
            joined += tok.Text;
        EXPECT_EQ(joined, t);
    }
    EXPECT_TRUE(SqlLexesCleanly(u"/* outer /* inner */ still */ SELECT 'a'"));
    EXPECT_FALSE(SqlLexesCleanly(u"/* outer /* inner */ SELECT"));
    EXPECT_FALSE(SqlLexesCleanly(u"SELECT [x"));
    auto tokens = LexSql(u"a.b");
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[1].Kind, TSqlToken::Punct);
}
