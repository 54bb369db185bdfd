// A TMSQuery whose text is a procedure's EXEC, on the private PostgreSQL
// server: the stand-in runs the call the EXEC means (a function there), so
// its rows open as the dataset and its writes reach the table; an EXEC of a
// form the stand-in does not carry says so.
#include "OLEDBConnectionTestSupport.h"
#include "sqlserver/MSAccess.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace MSQueryExecPgTest {

std::vector<std::string> Rows(TMSQuery& Q)
{
    std::vector<std::string> rows;
    for (Q.First(); !Q.GetEof(); Q.Next())
        rows.push_back(StringToUTF8(Q.GetFields()[0]->GetAsString() + u"|" + Q.GetFields()[1]->GetAsString()));
    return rows;
}

TEST(MSQueryExecPg, AProceduresExecRunsTheCallItMeans)
{
    KVX_REQUIRE_PG(cluster);
    OLEDBConnTest::RegisterPg(cluster);
    TMSConnection c(nullptr);
    c.SetLoginPrompt(false);
    c.SetDatabase(u"msexec");
    c.Connect();
    c.ExecSQL(u"CREATE SCHEMA IF NOT EXISTS msexec");
    c.ExecSQL(u"DROP TABLE IF EXISTS msexec.Items");
    c.ExecSQL(u"CREATE TABLE msexec.Items (ID int PRIMARY KEY, QTY int)");
    c.ExecSQL(u"INSERT INTO msexec.Items SELECT x, x * 10 FROM generate_series(1, 8) AS x");
    c.ExecSQL(u"CREATE OR REPLACE FUNCTION msexec.Pick(lo int, hi int) RETURNS TABLE (ID int, QTY int) "
              u"AS $$ SELECT ID, QTY FROM msexec.Items WHERE ID BETWEEN lo AND hi ORDER BY ID $$ LANGUAGE sql");
    c.ExecSQL(u"CREATE OR REPLACE FUNCTION msexec.Bump(item int, amount int) RETURNS void "
              u"AS $$ UPDATE msexec.Items SET QTY = QTY + amount WHERE ID = item $$ LANGUAGE sql");
    auto server = [&](const String& Where) {
        TMSQuery q(nullptr);
        q.SetConnection(&c);
        q.SetSQLText(u"SELECT ID, QTY FROM msexec.Items WHERE " + Where + u" ORDER BY ID");
        q.Open();
        return Rows(q);
    };

    // Rows, by distinct parameters and by one parameter used twice.
    const struct {
        const char16_t* Sql;
        Integer Lo, Hi;
        const char16_t* Where;
    } reads[] = {
        {u"EXEC Pick :lo, :hi", 3, 5, u"ID BETWEEN 3 AND 5"},
        {u"EXECUTE dbo.Pick :lo, :lo", 6, 6, u"ID = 6"},
        {u"EXEC Pick :lo, 2", 1, 0, u"ID BETWEEN 1 AND 2"},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(StringToUTF8(r.Sql));
        TMSQuery q(nullptr);
        q.SetConnection(&c);
        q.SetSQLText(r.Sql);
        q.ParamByName(u"lo")->SetAsInteger(r.Lo);
        if (q.FindParam(u"hi") != nullptr)
            q.ParamByName(u"hi")->SetAsInteger(r.Hi);
        q.Open();
        const std::vector<std::string> rows = Rows(q);
        EXPECT_FALSE(rows.empty());
        EXPECT_EQ(rows, server(r.Where));
    }

    // A write.
    TMSQuery w(nullptr);
    w.SetConnection(&c);
    w.SetSQLText(u"EXEC Bump :item, :amount");
    w.ParamByName(u"item")->SetAsInteger(4);
    w.ParamByName(u"amount")->SetAsInteger(7);
    w.Execute();
    EXPECT_EQ(server(u"ID = 4"), (std::vector<std::string>{"4|47"}));

    // A form the stand-in does not carry is named as such, and nothing runs:
    // by parameter names, and an EXEC in a batch before or after another
    // statement.
    for (const char16_t* sql : {u"EXEC Bump @item = :item, @amount = :amount",
                                u"UPDATE msexec.Items SET QTY = 0 WHERE ID = :item; EXEC Bump :item, :amount",
                                u"UPDATE msexec.Items SET QTY = 0 WHERE ID = :item EXEC Bump :item, :amount",
                                u"EXEC Bump :item, :amount; UPDATE msexec.Items SET QTY = 0 WHERE ID = :item"}) {
        SCOPED_TRACE(StringToUTF8(sql));
        w.SetSQLText(sql);
        w.ParamByName(u"item")->SetAsInteger(4);
        w.ParamByName(u"amount")->SetAsInteger(7);
        try {
            w.Execute();
            ADD_FAILURE() << "the text ran";
        } catch (const Exception& E) {
            EXPECT_NE(E.GetMessage().find(u"not carried by the PostgreSQL stand-in"), String::npos)
                << StringToUTF8(E.GetMessage());
        }
        EXPECT_EQ(server(u"ID = 4"), (std::vector<std::string>{"4|47"}));
    }
    c.ExecSQL(u"DROP SCHEMA msexec CASCADE");
    OLEDBConnTest::UnregisterSqlServerClasses();
}

} // namespace MSQueryExecPgTest
