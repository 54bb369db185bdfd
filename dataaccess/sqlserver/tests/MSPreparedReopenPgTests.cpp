// A prepared TMSQuery opened again and again, as a program reads one row at
// a time by key, on the private PostgreSQL server: each open shows the row
// the server holds now, whatever the open before it read (a longer text, a
// null, another value), and a new text of the query with other columns
// reads those columns.
#include "OLEDBConnectionTestSupport.h"
#include "sqlserver/MSAccess.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace MSPreparedReopenPgTest {

// The current row's fields, "NULL" for a null.
std::vector<std::string> RowOf(TMSQuery& Q)
{
    std::vector<std::string> row;
    for (TField* F : Q.GetFields())
        row.push_back(F->IsNull() ? "NULL" : StringToUTF8(F->GetAsString()));
    return row;
}

TEST(MSPreparedReopenPg, EachOpenOfAPreparedQueryReadsTheRowTheServerHoldsNow)
{
    KVX_REQUIRE_PG(cluster);
    OLEDBConnTest::RegisterPg(cluster);
    TMSConnection c(nullptr);
    c.SetLoginPrompt(false);
    c.SetDatabase(u"msreopen");
    c.Connect();
    c.ExecSQL(u"CREATE SCHEMA IF NOT EXISTS msreopen");
    c.ExecSQL(u"DROP TABLE IF EXISTS msreopen.Items");
    // Texts past 31 characters and numerics are read through the record
    // set's fetch buffer rather than straight into the record.
    c.ExecSQL(u"CREATE TABLE msreopen.Items (ID int PRIMARY KEY, Name varchar(200), Note varchar(100), "
              u"Price numeric(12,2), Extra varchar(300))");
    const String Long(150, u'x');
    c.ExecSQL(u"INSERT INTO msreopen.Items VALUES (1, '" + Long + u"', 'first note', 12.50, 'e1'), "
              u"(2, NULL, NULL, NULL, NULL), (3, 'ab', 'n', 0.01, '" + String(250, u'y') + u"')");

    TMSQuery q(nullptr);
    q.SetConnection(&c);
    q.SetSQLText(u"SELECT Name, Note, Price FROM msreopen.Items WHERE ID = :ID");
    q.Prepare();
    const struct {
        int Id;
        std::vector<std::string> Row;
    } reads[] = {
        {1, {StringToUTF8(Long), "first note", "12.5"}},
        {2, {"NULL", "NULL", "NULL"}},
        {3, {"ab", "n", "0.01"}},
        {1, {StringToUTF8(Long), "first note", "12.5"}},
        {3, {"ab", "n", "0.01"}},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.Id);
        q.Close();
        q.ParamByName(u"ID")->SetAsInteger(r.Id);
        q.Open();
        ASSERT_FALSE(q.GetEof());
        EXPECT_EQ(RowOf(q), r.Row);
        q.Next();
        EXPECT_TRUE(q.GetEof());
        EXPECT_TRUE(q.GetPrepared());
    }

    // The same component with another text: more (and wider) columns.
    q.Close();
    q.SetSQLText(u"SELECT Name, Note, Price, Extra, Note AS Again FROM msreopen.Items WHERE ID = :ID");
    q.Prepare();
    for (const int Id : {3, 1}) {
        SCOPED_TRACE(Id);
        q.Close();
        q.ParamByName(u"ID")->SetAsInteger(Id);
        q.Open();
        ASSERT_FALSE(q.GetEof());
        EXPECT_EQ(RowOf(q), Id == 3 ? (std::vector<std::string>{"ab", "n", "0.01", std::string(250, 'y'), "n"})
                                    : (std::vector<std::string>{StringToUTF8(Long), "first note", "12.5", "e1",
                                                                "first note"}));
    }
    q.Close();
    q.UnPrepare();
    c.ExecSQL(u"DROP SCHEMA msreopen CASCADE");
    OLEDBConnTest::UnregisterSqlServerClasses();
}

} // namespace MSPreparedReopenPgTest
