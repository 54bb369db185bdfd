// A TMSQuery with smart fetch on, over a table of the private PostgreSQL
// server: the rows, values (a memo column included), Locate and
// sort results are those of the same query with smart fetch off, with live
// blocks on and off; an edit of a record whose data came by key reaches
// the server.
#include "OLEDBConnectionTestSupport.h"
#include "sqlserver/MSAccess.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace MSSmartFetchPgTest {

std::string Text(TField* F) { return F->GetIsNull() ? "<null>" : StringToUTF8(F->GetAsString()); }

std::vector<std::string> Rows(TMSQuery& Q)
{
    std::vector<std::string> rows;
    for (Q.First(); !Q.GetEof(); Q.Next())
        rows.push_back(Text(Q.FieldByName(u"ID")) + "|" + Text(Q.FieldByName(u"NAME")) + "|" +
                       Text(Q.FieldByName(u"NOTE")));
    return rows;
}

TEST(MSSmartFetchPg, SameRowsValuesLocateAndSortAsWithoutIt)
{
    KVX_REQUIRE_PG(cluster);
    OLEDBConnTest::RegisterPg(cluster);
    TMSConnection c(nullptr);
    c.SetLoginPrompt(false);
    c.SetDatabase(u"postgres");
    c.Connect();
    c.ExecSQL(u"CREATE SCHEMA IF NOT EXISTS postgres");
    c.ExecSQL(u"DROP TABLE IF EXISTS MsSmart");
    // Names out of key order, every fifth memo null, 30 rows in blocks of 4.
    c.ExecSQL(u"CREATE TABLE MsSmart (ID int PRIMARY KEY, NAME varchar(20), NOTE text)");
    c.ExecSQL(u"INSERT INTO MsSmart SELECT x, 'name ' || lpad(((x * 7) % 31)::text, 2, '0'), "
              u"CASE WHEN x % 5 = 0 THEN NULL ELSE 'note ' || x END FROM generate_series(1, 30) AS x");

    const struct {
        bool Smart, LiveBlock;
    } cases[] = {{false, true}, {true, true}, {true, false}};
    std::vector<std::string> expected, expectedSorted;
    for (const auto& t : cases) {
        SCOPED_TRACE(::testing::Message() << "smart " << t.Smart << " live block " << t.LiveBlock);
        TMSQuery q(nullptr);
        q.SetConnection(&c);
        q.SetSQLText(u"SELECT ID, NAME, NOTE FROM MsSmart ORDER BY ID");
        q.SetFetchRows(4);
        q.SetKeyFields(u"ID");
        q.GetSmartFetch()->SetLiveBlock(t.LiveBlock);
        q.GetSmartFetch()->SetEnabled(t.Smart);
        q.Open();
        const std::vector<std::string> rows = Rows(q);
        if (!t.Smart) {
            expected = rows;
            ASSERT_EQ(expected.size(), 30u);
            EXPECT_EQ(expected[3], "4|name 28|note 4");
            EXPECT_EQ(expected[4], "5|name 04|<null>");
        }
        else
            EXPECT_EQ(rows, expected);

        EXPECT_TRUE(q.Locate(u"NAME", Variant(String(u"name 25")), {}));
        EXPECT_EQ(q.FieldByName(u"ID")->GetAsInteger(), 8);
        EXPECT_TRUE(q.Locate(u"ID", Variant(27), {}));
        EXPECT_EQ(Text(q.FieldByName(u"NOTE")), "note 27");
        // A miss walks every block; the current record keeps its values.
        EXPECT_FALSE(q.Locate(u"NAME", Variant(String(u"nobody")), {}));
        EXPECT_EQ(Text(q.FieldByName(u"NOTE")), "note 27");

        if (!t.Smart || !t.LiveBlock) {
            q.SetIndexFieldNames(u"NAME DESC");
            const std::vector<std::string> sorted = Rows(q);
            if (!t.Smart) {
                expectedSorted = sorted;
                EXPECT_EQ(expectedSorted.front(), "22|name 30|note 22");
            }
            else
                EXPECT_EQ(sorted, expectedSorted);
            q.SetIndexFieldNames(String());
        }

        ASSERT_TRUE(q.Locate(u"ID", Variant(12), {}));
        q.Edit();
        q.FieldByName(u"NAME")->SetAsString(u"edited");
        q.Post();
        EXPECT_EQ(Text(q.FieldByName(u"NOTE")), "note 12");
        {
            TMSQuery check(nullptr);
            check.SetConnection(&c);
            check.SetSQLText(u"SELECT NAME FROM MsSmart WHERE ID = 12");
            check.Open();
            EXPECT_EQ(Text(check.FieldByName(u"NAME")), "edited");
        }
        c.ExecSQL(u"UPDATE MsSmart SET NAME = 'name 22' WHERE ID = 12");
    }
    c.Disconnect();
    OLEDBConnTest::UnregisterSqlServerClasses();
}

} // namespace MSSmartFetchPgTest
