// A TMSQuery holding more rows than fit the record store's first megabyte,
// on the private PostgreSQL server, opened again and again: the store's
// later blocks come from regions an earlier store gave up, and what the
// dataset shows must still be exactly what the server holds (its own
// aggregates say so), nulls included, whatever the earlier rows were, and
// whatever other large result is held beside it.
#include "OLEDBConnectionTestSupport.h"
#include "sqlserver/MSAccess.h"
#include "store/MemDataHeap.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <string>

namespace MSQueryLargePgTest {

// Rows, sum of ids, sum of text lengths and non-null texts: as the dataset
// walks them, or as the server counts them.
struct TTally {
    Int64 Rows = 0, IdSum = 0, Length = 0, Texts = 0;
    bool operator==(const TTally&) const = default;
};

std::ostream& operator<<(std::ostream& Out, const TTally& T)
{
    return Out << T.Rows << " rows, ids " << T.IdSum << ", length " << T.Length << ", texts " << T.Texts;
}

TTally Walk(TMSQuery& Q)
{
    TTally t;
    TField* id = Q.FieldByName(u"id");
    TField* text = Q.FieldByName(u"t");
    for (Q.First(); !Q.GetEof(); Q.Next()) {
        ++t.Rows;
        t.IdSum += id->GetAsInteger();
        if (!text->GetIsNull()) {
            ++t.Texts;
            t.Length += Int64(text->GetAsString().size());
        }
    }
    return t;
}

TTally ServerTally(TMSConnection& C, const String& Select)
{
    TMSQuery q(nullptr);
    q.SetConnection(&C);
    q.SetSQLText(u"SELECT count(*) AS n, sum(id) AS ids, coalesce(sum(length(t)), 0) AS len, count(t) AS texts "
                 u"FROM (" + Select + u") AS s");
    q.Open();
    TTally t;
    t.Rows = q.FieldByName(u"n")->GetAsInteger();
    t.IdSum = Int64(q.FieldByName(u"ids")->GetAsFloat());
    t.Length = Int64(q.FieldByName(u"len")->GetAsFloat());
    t.Texts = q.FieldByName(u"texts")->GetAsInteger();
    return t;
}

TEST(MSQueryLargePg, ReopenedLargeResultsShowWhatTheServerHolds)
{
    KVX_REQUIRE_PG(cluster);
    OLEDBConnTest::RegisterPg(cluster);
    TMSConnection c(nullptr);
    c.SetLoginPrompt(false);
    c.SetDatabase(u"mslarge");
    c.Connect();
    c.ExecSQL(u"CREATE SCHEMA IF NOT EXISTS mslarge");
    c.ExecSQL(u"DROP TABLE IF EXISTS mslarge.Wide");
    // About 8 MB of records: most of them are carved from regions.
    c.ExecSQL(u"CREATE TABLE mslarge.Wide (id int PRIMARY KEY, t varchar(200))");
    c.ExecSQL(u"INSERT INTO mslarge.Wide SELECT x, repeat(chr(65 + x % 26), 100 + x % 100) "
              u"FROM generate_series(1, 20000) AS x");

    // Full texts, then the same rows with every other text null and the
    // rest shorter, then the first again: each reopen finds the regions
    // the one before filled.
    const String selects[] = {
        u"SELECT id, t FROM mslarge.Wide",
        u"SELECT id, CASE WHEN id % 2 = 0 THEN NULL ELSE left(t, id % 7) END AS t FROM mslarge.Wide",
        u"SELECT id, t FROM mslarge.Wide",
    };
    TMSQuery q(nullptr);
    q.SetConnection(&c);
    for (const String& select : selects) {
        SCOPED_TRACE(StringToUTF8(select));
        const std::size_t sparesBefore = TBlockManager::GetSpareRegionBytes();
        q.SetSQLText(select + u" ORDER BY id");
        q.Open();
        const TTally shown = Walk(q);
        if (&select != &selects[0]) {
            EXPECT_LT(TBlockManager::GetSpareRegionBytes(), sparesBefore) << "the reopen took no spare region";
        }
        q.Close();
        EXPECT_EQ(shown, ServerTally(c, select));
    }
    // Two held at once take spare regions of their own.
    TMSQuery other(nullptr);
    other.SetConnection(&c);
    q.SetSQLText(selects[1] + u" ORDER BY id");
    other.SetSQLText(selects[0] + u" ORDER BY id");
    q.Open();
    other.Open();
    EXPECT_EQ(Walk(q), ServerTally(c, selects[1]));
    EXPECT_EQ(Walk(other), ServerTally(c, selects[0]));
    OLEDBConnTest::UnregisterSqlServerClasses();
}

}  // namespace MSQueryLargePgTest
