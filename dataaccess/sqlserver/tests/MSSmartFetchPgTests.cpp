// A TMSQuery with smart fetch on, over a table of the private PostgreSQL
// server: the rows, values (a memo column included), Locate and
// sort results are those of the same query with smart fetch off, with live
// blocks on and off; an edit of a record whose data came by key reaches
// the server. Filters and local master/detail links judge whole records
// however little was fetched; the key is found without KeyFields. Rows
// deleted on the server after the open are skipped by walks and searches.
#include "OLEDBConnectionTestSupport.h"
#include "sqlserver/MSAccess.h"

#include "db/DataSource.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace MSSmartFetchPgTest {

// The stand-in keeps each database as a schema of the server's one
// database, whose name it reads in three-part names: the road runs in a
// database named as the server's and in one named otherwise.
void ConnectPg(TMSConnection& C, TPgCluster* Cluster, const String& Database = u"postgres")
{
    OLEDBConnTest::RegisterPg(Cluster);
    C.SetLoginPrompt(false);
    C.SetDatabase(Database);
    C.Connect();
    C.ExecSQL(u"CREATE SCHEMA IF NOT EXISTS " + Database);
}

class MSSmartFetchPgDb : public ::testing::TestWithParam<const char16_t*> {};

INSTANTIATE_TEST_SUITE_P(Db, MSSmartFetchPgDb, ::testing::Values(u"postgres", u"zt6"),
                         [](const ::testing::TestParamInfo<const char16_t*>& Info) {
                             return StringToUTF8(Info.param);
                         });

std::string Text(TField* F) { return F->GetIsNull() ? "<null>" : StringToUTF8(F->GetAsString()); }

std::vector<std::string> Rows(TMSQuery& Q)
{
    std::vector<std::string> rows;
    for (Q.First(); !Q.GetEof(); Q.Next())
        rows.push_back(Text(Q.FieldByName(u"ID")) + "|" + Text(Q.FieldByName(u"NAME")) + "|" +
                       Text(Q.FieldByName(u"NOTE")));
    return rows;
}

TEST_P(MSSmartFetchPgDb, SameRowsValuesLocateAndSortAsWithoutIt)
{
    KVX_REQUIRE_PG(cluster);
    TMSConnection c(nullptr);
    ConnectPg(c, cluster, GetParam());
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

// 100 rows in four blocks of the default 25; CAT = 3 holds 14 of them,
// spread over every block.
void MakeCatalog(TMSConnection& C)
{
    C.ExecSQL(u"DROP TABLE IF EXISTS MsSmartCat");
    C.ExecSQL(u"CREATE TABLE MsSmartCat (ID int PRIMARY KEY, CAT int, NAME varchar(20))");
    C.ExecSQL(u"INSERT INTO MsSmartCat SELECT x, (x * 37) % 7, 'name ' || x FROM generate_series(1, 100) AS x");
}

std::vector<Integer> ServerIds(TMSConnection& C, const String& Where)
{
    TMSQuery q(nullptr);
    q.SetConnection(&C);
    q.SetSQLText(u"SELECT ID FROM MsSmartCat WHERE " + Where + u" ORDER BY ID");
    q.Open();
    std::vector<Integer> ids;
    for (; !q.GetEof(); q.Next())
        ids.push_back(q.FieldByName(u"ID")->GetAsInteger());
    return ids;
}

std::vector<Integer> Ids(TDataSet& D)
{
    std::vector<Integer> ids;
    for (D.First(); !D.GetEof(); D.Next())
        ids.push_back(D.FieldByName(u"ID")->GetAsInteger());
    return ids;
}

TEST_P(MSSmartFetchPgDb, FiltersAndLocalDetailsJudgeWholeRecordsRightAfterOpen)
{
    KVX_REQUIRE_PG(cluster);
    TMSConnection c(nullptr);
    ConnectPg(c, cluster, GetParam());
    MakeCatalog(c);
    const std::vector<Integer> expected = ServerIds(c, u"CAT = 3");
    ASSERT_EQ(expected.size(), 14u);

    // The master of the local link: its one row has CAT 3.
    TMSQuery master(nullptr);
    master.SetConnection(&c);
    master.SetSQLText(u"SELECT 3 AS CAT");
    master.Open();
    TDataSource source(nullptr);
    source.SetDataSet(&master);

    enum How { FilterText, FilterTextBeforeOpen, OnFilterRecord, LocalDetail };
    for (How how : {FilterText, FilterTextBeforeOpen, OnFilterRecord, LocalDetail}) {
        SCOPED_TRACE(how);
        TMSQuery q(nullptr);
        q.SetConnection(&c);
        q.SetSQLText(u"SELECT ID, CAT, NAME FROM MsSmartCat ORDER BY ID");
        q.SetKeyFields(u"ID");
        q.GetSmartFetch()->SetEnabled(true);
        if (how == FilterTextBeforeOpen) {
            q.SetFilter(u"CAT = 3");
            q.SetFiltered(true);
        }
        if (how == LocalDetail) {
            q.GetOptions()->SetLocalMasterDetail(true);
            q.SetMasterSource(&source);
            q.SetMasterFields(u"CAT");
            q.SetDetailFields(u"CAT");
        }
        q.Open();
        if (how == FilterText) {
            q.SetFilter(u"CAT = 3");
            q.SetFiltered(true);
        }
        if (how == OnFilterRecord) {
            q.SetOnFilterRecord(
                [](TDataSet* d, bool& accept) { accept = d->FieldByName(u"CAT")->GetAsInteger() == 3; });
            q.SetFiltered(true);
        }
        EXPECT_EQ(q.GetRecordCount(), 14);
        EXPECT_EQ(Ids(q), expected);
        // A search and a lookup over the filtered records see their values.
        EXPECT_TRUE(q.Locate(u"NAME", Variant(String(u"name 96")), {}));
        EXPECT_EQ(q.FieldByName(u"ID")->GetAsInteger(), 96);
        EXPECT_EQ(q.Lookup(u"NAME", Variant(String(u"name 47")), u"CAT").AsInteger(), 3);
    }
}

TEST_P(MSSmartFetchPgDb, OpensWithoutKeyFieldsOverAKeyedTable)
{
    KVX_REQUIRE_PG(cluster);
    TMSConnection c(nullptr);
    ConnectPg(c, cluster, GetParam());
    MakeCatalog(c);
    TMSQuery q(nullptr);
    q.SetConnection(&c);
    q.SetSQLText(u"SELECT ID, CAT, NAME FROM MsSmartCat WHERE ID <= 30 ORDER BY ID");
    q.SetFetchRows(4);
    q.GetSmartFetch()->SetEnabled(true);
    q.Open();
    std::vector<Integer> ids;
    for (q.First(); !q.GetEof(); q.Next()) {
        EXPECT_EQ(Text(q.FieldByName(u"NAME")), "name " + std::to_string(q.FieldByName(u"ID")->GetAsInteger()));
        ids.push_back(q.FieldByName(u"ID")->GetAsInteger());
    }
    EXPECT_EQ(ids, ServerIds(c, u"ID <= 30"));
    // The key found is the table's: an edit reaches its row.
    ASSERT_TRUE(q.Locate(u"ID", Variant(17), {}));
    q.Edit();
    q.FieldByName(u"NAME")->SetAsString(u"edited");
    q.Post();
    EXPECT_EQ(ServerIds(c, u"NAME = 'edited'"), std::vector<Integer>{17});
}

// 30 rows in blocks of 4, some deleted on the server after the open: the
// walks and searches see the rows the server still has, each with its own
// values, wherever in its block a deleted row stood.
std::vector<std::string> KeyAndData(TMSQuery& Q, bool Backward)
{
    std::vector<std::string> rows;
    // The key is read before the data, as a walk that looks at the key first.
    auto take = [&] {
        const std::string id = Text(Q.FieldByName(u"ID"));
        rows.push_back(id + "|" + Text(Q.FieldByName(u"NAME")));
    };
    if (Backward)
        for (Q.Last(); !Q.GetBof(); Q.Prior())
            take();
    else
        for (Q.First(); !Q.GetEof(); Q.Next())
            take();
    return rows;
}

TEST_P(MSSmartFetchPgDb, RowsDeletedOnTheServerAfterOpenAreSkipped)
{
    KVX_REQUIRE_PG(cluster);
    TMSConnection c(nullptr);
    ConnectPg(c, cluster, GetParam());
    // The first, a middle and the last row of blocks (a walk forward comes
    // to a block at its first row, a walk back at its last), the last row
    // and a whole block. The first block's data comes with the open, whose
    // current record it holds.
    const std::vector<std::vector<Integer>> cases = {{5}, {8}, {13}, {18}, {25, 29}, {30}, {5, 6, 7, 8}};
    c.ExecSQL(u"DROP TABLE IF EXISTS MsSmartGone");
    c.ExecSQL(u"CREATE TABLE MsSmartGone (ID int PRIMARY KEY, NAME varchar(20))");
    for (const std::vector<Integer>& deleted : cases)
        for (const bool backward : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "deleted from " << deleted.front() << " (" << deleted.size()
                                              << " rows), backward " << backward);
            c.ExecSQL(u"DELETE FROM MsSmartGone");
            c.ExecSQL(u"INSERT INTO MsSmartGone SELECT x, 'name ' || x FROM generate_series(1, 30) AS x");
            auto open = [&](TMSQuery& q, bool smart) {
                q.SetConnection(&c);
                q.SetSQLText(u"SELECT ID, NAME FROM MsSmartGone ORDER BY ID");
                q.SetFetchRows(4);
                q.SetKeyFields(u"ID");
                q.GetSmartFetch()->SetEnabled(smart);
                q.Open();
            };
            TMSQuery walk(nullptr), search(nullptr), byName(nullptr);
            open(walk, true);
            open(search, true);
            open(byName, true);
            for (Integer id : deleted)
                c.ExecSQL(u"DELETE FROM MsSmartGone WHERE ID = " + IntToStr(id));
            TMSQuery server(nullptr);
            open(server, false);
            const std::vector<std::string> expected = KeyAndData(server, backward);
            ASSERT_EQ(expected.size(), 30 - deleted.size());

            EXPECT_EQ(KeyAndData(walk, backward), expected);

            // A kept row near the deleted ones.
            const Integer kept = deleted.back() == 30 ? 24 : deleted.back() + 1;

            // A deleted row is not found, a kept one is; the current record
            // stays whole either way. Every other round searches by the
            // numbers of a sort on the key.
            if (backward)
                search.SetIndexFieldNames(u"ID");
            for (Integer id : deleted) {
                EXPECT_FALSE(search.Locate(u"ID", Variant(id), {})) << id;
                EXPECT_EQ(Text(search.FieldByName(u"NAME")), "name " + Text(search.FieldByName(u"ID")));
                ASSERT_TRUE(search.Locate(u"ID", Variant(kept), {})) << kept;
                EXPECT_EQ(search.FieldByName(u"ID")->GetAsInteger(), kept);
                EXPECT_EQ(Text(search.FieldByName(u"NAME")), "name " + std::to_string(kept));
            }
            EXPECT_EQ(KeyAndData(search, backward), expected);

            // A search on data reads past the deleted rows too.
            EXPECT_FALSE(byName.Locate(u"NAME", Variant(u"name " + IntToStr(deleted.front())), {}));
            ASSERT_TRUE(byName.Locate(u"NAME", Variant(u"name " + IntToStr(kept)), {}));
            EXPECT_EQ(byName.FieldByName(u"ID")->GetAsInteger(), kept);
        }
    c.Disconnect();
    OLEDBConnTest::UnregisterSqlServerClasses();
}

} // namespace MSSmartFetchPgTest
