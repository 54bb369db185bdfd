// A prepared TMSQuery opened again and again, as a program reads one row at
// a time by key, on the private PostgreSQL server: each open shows the row
// the server holds now, whatever the open before it read (a longer text, a
// null, another value), and a new text of the query with other columns
// reads those columns.
#include "OLEDBConnectionTestSupport.h"
#include "sqlserver/MSAccess.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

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

// A connection to the tests' schema, made when missing.
void ConnectReopen(TMSConnection& C, TPgCluster* Cluster)
{
    OLEDBConnTest::RegisterPg(Cluster);
    C.SetLoginPrompt(false);
    C.SetDatabase(u"msreopen");
    C.Connect();
    C.ExecSQL(u"CREATE SCHEMA IF NOT EXISTS msreopen");
}

TEST(MSPreparedReopenPg, EachOpenOfAPreparedQueryReadsTheRowTheServerHoldsNow)
{
    KVX_REQUIRE_PG(cluster);
    TMSConnection c(nullptr);
    ConnectReopen(c, cluster);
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

// A prepared read by a text key, as the import reads a staged row again
// under its lock, with room for two rows so that a block tells the end
// with the row: the keys come long and short in turn, one finds nothing.
// Each open reads its own key's row only: the key's buffer, kept from one
// execution to the next, neither lends a shorter key the tail of a longer
// one nor stays bound where a longer key has moved it.
TEST(MSPreparedReopenPg, APreparedReadByTextKeyFindsItsOwnKeyOnly)
{
    KVX_REQUIRE_PG(cluster);
    TMSConnection c(nullptr);
    ConnectReopen(c, cluster);
    c.ExecSQL(u"DROP TABLE IF EXISTS msreopen.Keyed");
    c.ExecSQL(u"CREATE TABLE msreopen.Keyed (K varchar(40) PRIMARY KEY, V varchar(40))");
    c.ExecSQL(u"INSERT INTO msreopen.Keyed VALUES ('abcdefghij', 'ten'), ('abc', 'three'), ('ab', 'two'), "
              u"('abcdefghijklmnop', 'sixteen')");

    TMSQuery q(nullptr);
    q.SetConnection(&c);
    q.SetSQLText(u"SELECT K, V FROM msreopen.Keyed WHERE K = :K");
    q.SetFetchRows(2);
    {
#if defined(__SANITIZE_ADDRESS__)
        // PostgreSQL's driver loses a block of its own (48 bytes) when it
        // describes a prepared text with a text parameter before running
        // it; that leak is not this program's to find.
        __lsan::ScopedDisabler driverDescribes;
#endif
        q.Prepare();
    }
    const struct {
        const char16_t* Key;
        const char* Value;  // null: no row
    } reads[] = {
        {u"abcdefghij", "ten"}, {u"abc", "three"}, {u"zz", nullptr},        {u"ab", "two"},
        {u"abcdefghijklmnop", "sixteen"},         {u"abc", "three"},  {u"", nullptr}, {u"abcdefghij", "ten"},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(StringToUTF8(r.Key));
        q.Close();
        q.ParamByName(u"K")->SetAsString(r.Key);
        q.Open();
        if (r.Value == nullptr) {
            EXPECT_TRUE(q.GetEof());
            continue;
        }
        ASSERT_FALSE(q.GetEof());
        EXPECT_EQ(RowOf(q), (std::vector<std::string>{StringToUTF8(r.Key), r.Value}));
        q.Next();
        EXPECT_TRUE(q.GetEof());
    }
    q.Close();
    q.UnPrepare();
    c.ExecSQL(u"DROP TABLE msreopen.Keyed");
    OLEDBConnTest::UnregisterSqlServerClasses();
}

} // namespace MSPreparedReopenPgTest
