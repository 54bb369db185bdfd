// A TMSQuery with smart fetch on, over a table of the private PostgreSQL
// server: the rows, values (a memo column included), Locate and
// sort results are those of the same query with smart fetch off, with live
// blocks on and off (with live blocks a sort is refused); an edit of a record whose data came by key reaches
// the server. Filters and local master/detail links judge whole records
// however little was fetched, each record on its own values however many
// fields a filter reads; the key is found without KeyFields. Data is
// fetched only when a field that comes by key is read, as the server's log
// shows. Rows deleted on the server after the open leave walks, searches,
// filters and bookmarks without showing or writing another row.
#include "OLEDBConnectionTestSupport.h"
#include "sqlserver/MSAccess.h"

#include "db/DataSource.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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

// Opens Sql, keyed by ID, in blocks of 4 rows.
void OpenInBlocksOfFour(TMSQuery& Q, TMSConnection& C, const String& Sql, bool Smart, bool LiveBlock = true)
{
    Q.SetConnection(&C);
    Q.SetSQLText(Sql);
    Q.SetFetchRows(4);
    Q.SetKeyFields(u"ID");
    Q.GetSmartFetch()->SetLiveBlock(LiveBlock);
    Q.GetSmartFetch()->SetEnabled(Smart);
    Q.Open();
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
        OpenInBlocksOfFour(q, c, u"SELECT ID, NAME, NOTE FROM MsSmart ORDER BY ID", t.Smart, t.LiveBlock);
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

        if (t.Smart && t.LiveBlock) {
            // Live blocks go as their rows scroll out: a sort, which would
            // hold them all, is refused and the order stays the server's.
            q.SetName(u"Catalog");
            try {
                q.SetIndexFieldNames(u"NAME DESC");
                ADD_FAILURE() << "a sort with live blocks";
            } catch (const EDatabaseError& e) {
                EXPECT_EQ(StringToUTF8(e.GetMessage()),
                          "Catalog: IndexFieldNames must be empty when LiveBlock is True in SmartFetch mode");
            }
            EXPECT_EQ(q.GetIndexFieldNames(), String());
            EXPECT_EQ(Rows(q), expected);
        }
        else {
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
// Filling it again keeps the table: the ODBC driver leaks a little of what
// it knew of a table dropped and made again under one connection.
void FillCatalog(TMSConnection& C)
{
    C.ExecSQL(u"DELETE FROM MsSmartCat");
    C.ExecSQL(u"INSERT INTO MsSmartCat SELECT x, (x * 37) % 7, 'name ' || x FROM generate_series(1, 100) AS x");
}

void MakeCatalog(TMSConnection& C)
{
    C.ExecSQL(u"DROP TABLE IF EXISTS MsSmartCat");
    C.ExecSQL(u"CREATE TABLE MsSmartCat (ID int PRIMARY KEY, CAT int, NAME varchar(20))");
    FillCatalog(C);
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

// CAT = 3 by a filter text, or else by an OnFilterRecord handler.
void FilterOnCatThree(TMSQuery& Q, bool ByText)
{
    if (ByText)
        Q.SetFilter(u"CAT = 3");
    else
        Q.SetOnFilterRecord([](TDataSet* d, bool& accept) { accept = d->FieldByName(u"CAT")->GetAsInteger() == 3; });
    Q.SetFiltered(true);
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
        if (how == FilterTextBeforeOpen)
            FilterOnCatThree(q, true);
        if (how == LocalDetail) {
            q.GetOptions()->SetLocalMasterDetail(true);
            q.SetMasterSource(&source);
            q.SetMasterFields(u"CAT");
            q.SetDetailFields(u"CAT");
        }
        q.Open();
        if (how == FilterText || how == OnFilterRecord)
            FilterOnCatThree(q, how == FilterText);
        EXPECT_EQ(q.GetRecordCount(), 14);
        EXPECT_EQ(Ids(q), expected);
        // A search and a lookup over the filtered records see their values.
        EXPECT_TRUE(q.Locate(u"NAME", Variant(String(u"name 96")), {}));
        EXPECT_EQ(q.FieldByName(u"ID")->GetAsInteger(), 96);
        EXPECT_EQ(q.Lookup(u"NAME", Variant(String(u"name 47")), u"CAT").AsInteger(), 3);
    }
}

// A filter that reads data fields one after another: the first read of a
// keys-only record fetches its block, whose other records are judged
// meanwhile, and every later operand must still come from that record, in
// blocks of the default size and of 4. A calculated operand is worked out
// from the key before that fetch.
TEST(MSSmartFetchPg, FiltersOnSeveralFieldsJudgeEachRecordOnItsOwnValues)
{
    KVX_REQUIRE_PG(cluster);
    TMSConnection c(nullptr);
    ConnectPg(c, cluster);
    MakeCatalog(c);
    const struct {
        const Char *Filter, *Where;
        bool Calculated;
    } cases[] = {
        {u"NAME LIKE 'name%' AND CAT = 3", u"NAME LIKE 'name%' AND CAT = 3", false},
        {u"NAME LIKE 'name 1%' OR CAT = 3", u"NAME LIKE 'name 1%' OR CAT = 3", false},
        {u"CAT = 3 AND NAME LIKE '%5' AND ID < 90", u"CAT = 3 AND NAME LIKE '%5' AND ID < 90", false},
        // CALC is the column's own formula.
        {u"NAME LIKE 'name%' AND CALC = 3", u"NAME LIKE 'name%' AND CAT = 3", true},
    };
    for (const auto& t : cases)
        for (const Integer fetchRows : {0, 4}) {
            SCOPED_TRACE(::testing::Message() << StringToUTF8(t.Filter) << ", fetch rows " << fetchRows);
            const std::vector<Integer> expected = ServerIds(c, t.Where);
            TMSQuery q(nullptr);
            q.SetConnection(&c);
            q.SetSQLText(u"SELECT ID, CAT, NAME FROM MsSmartCat ORDER BY ID");
            if (fetchRows != 0)
                q.SetFetchRows(fetchRows);
            q.SetKeyFields(u"ID");
            q.GetSmartFetch()->SetEnabled(true);
            if (t.Calculated) {
                auto add = [&q](TField* f, const Char* name) {
                    f->SetFieldName(name);
                    f->SetDataSet(&q);
                    return f;
                };
                TField* id = add(new TIntegerField(&q), u"ID");
                add(new TIntegerField(&q), u"CAT");
                auto* name = new TWideStringField(&q);
                name->SetSize(20);
                add(name, u"NAME");
                auto* calc = new TIntegerField(&q);
                calc->SetFieldKind(fkCalculated);
                add(calc, u"CALC");
                q.OnCalcFields = [id, calc](TDataSet*) { calc->SetAsInteger(id->GetAsInteger() * 37 % 7); };
            }
            q.Open();
            q.SetFilter(t.Filter);
            q.SetFiltered(true);
            EXPECT_EQ(q.GetRecordCount(), static_cast<Integer>(expected.size()));
            EXPECT_EQ(Ids(q), expected);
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

// 30 rows in blocks of 4, some deleted on the server after the open. A walk
// forward comes to a block at its first row, a walk back at its last: that
// row's key is shown before its block is fetched, so reading its data finds
// it gone ("Record is not found"); the walk then goes on to the next row
// the server has, and the other deleted rows of a fetched block never show.
// Searches and a second walk see the server's rows only.
std::vector<std::string> KeyAndData(TMSQuery& Q, bool Backward)
{
    std::vector<std::string> rows;
    // The key is read before the data, as a walk that looks at the key first.
    auto take = [&] {
        const std::string id = Text(Q.FieldByName(u"ID"));
        try {
            rows.push_back(id + "|" + Text(Q.FieldByName(u"NAME")));
        }
        catch (const ESmartFetchError& e) {
            EXPECT_EQ(e.GetMessage(), u"Record is not found") << id;
            rows.push_back(id + "|gone");
        }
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
    // The first, a middle and the last row of blocks, the last row and a
    // whole block.
    const std::vector<std::vector<Integer>> cases = {{5}, {8}, {13}, {18}, {25, 29}, {30}, {5, 6, 7, 8}};
    c.ExecSQL(u"DROP TABLE IF EXISTS MsSmartGone");
    c.ExecSQL(u"CREATE TABLE MsSmartGone (ID int PRIMARY KEY, NAME varchar(20))");
    for (const std::vector<Integer>& deleted : cases)
        for (const bool backward : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "deleted from " << deleted.front() << " (" << deleted.size()
                                              << " rows), backward " << backward);
            c.ExecSQL(u"DELETE FROM MsSmartGone");
            c.ExecSQL(u"INSERT INTO MsSmartGone SELECT x, 'name ' || x FROM generate_series(1, 30) AS x");
            auto open = [&](TMSQuery& q, bool smart, bool liveBlock = true) {
                OpenInBlocksOfFour(q, c, u"SELECT ID, NAME FROM MsSmartGone ORDER BY ID", smart, liveBlock);
            };
            TMSQuery walk(nullptr), search(nullptr), byName(nullptr);
            open(walk, true);
            open(search, true, !backward);
            open(byName, true);
            for (Integer id : deleted)
                c.ExecSQL(u"DELETE FROM MsSmartGone WHERE ID = " + IntToStr(id));
            TMSQuery server(nullptr);
            open(server, false);
            const std::vector<std::string> expected = KeyAndData(server, backward);
            ASSERT_EQ(expected.size(), 30 - deleted.size());

            // A deleted row is shown by its key, and found gone, where the
            // walk enters its block; every other row is the server's, none
            // left out.
            std::vector<std::string> walked = KeyAndData(walk, backward), gone, expectedGone;
            for (auto it = walked.begin(); it != walked.end();)
                if (it->ends_with("|gone")) {
                    gone.push_back(*it);
                    it = walked.erase(it);
                }
                else
                    ++it;
            for (Integer id : deleted)
                if (backward ? id % 4 == 0 || id == 30 : id % 4 == 1)
                    expectedGone.push_back(std::to_string(id) + "|gone");
            if (backward)
                std::reverse(expectedGone.begin(), expectedGone.end());
            EXPECT_EQ(walked, expected);
            EXPECT_EQ(gone, expectedGone);
            EXPECT_EQ(walk.GetRecordCount(), static_cast<int>(expected.size()));
            EXPECT_EQ(KeyAndData(walk, !backward).size(), expected.size());
            EXPECT_EQ(KeyAndData(walk, backward), expected);

            // A kept row near the deleted ones.
            const Integer kept = deleted.back() == 30 ? 24 : deleted.back() + 1;

            // A deleted row is not found, a kept one is; the current record
            // stays whole either way. Every other round searches by the
            // numbers of a sort on the key, with blocks that stay.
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

            // A search on data reads past the deleted rows too, and so does
            // a lookup by key.
            EXPECT_TRUE(byName.Lookup(u"ID", Variant(deleted.front()), u"NAME").IsNull());
            EXPECT_EQ(byName.Lookup(u"ID", Variant(kept), u"NAME").AsString(), u"name " + IntToStr(kept));
            EXPECT_FALSE(byName.Locate(u"NAME", Variant(u"name " + IntToStr(deleted.front())), {}));
            ASSERT_TRUE(byName.Locate(u"NAME", Variant(u"name " + IntToStr(kept)), {}));
            EXPECT_EQ(byName.FieldByName(u"ID")->GetAsInteger(), kept);
        }
    c.Disconnect();
    OLEDBConnTest::UnregisterSqlServerClasses();
}

// The statements of Table that fetch rows by key, as the server's log
// (log_statement on for the session) has them since the last call: a
// SELECT from it with a condition other than the describing "1=0".
class TDataFetchLog {
public:
    TDataFetchLog(TPgCluster* Cluster, const std::string& Table)
        : FCluster(Cluster), FTable(Lower(Table)), FOffset(ServerLogSize(*Cluster))
    {
    }
    int Since()
    {
        int n = 0;
        for (const std::string& r : LoggedRequests(*FCluster, FOffset)) {
            const std::string l = Lower(r);
            if (l.find("from " + FTable) != std::string::npos && l.find("where") != std::string::npos &&
                l.find("1=0") == std::string::npos)
                ++n;
        }
        FOffset = ServerLogSize(*FCluster);
        return n;
    }

private:
    static std::string Lower(std::string S)
    {
        for (char& ch : S)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return S;
    }
    TPgCluster* FCluster;
    std::string FTable;
    std::uintmax_t FOffset;
};

// 10,000 rows of three columns in blocks of 25. The server's log of the
// session counts the statements that fetch rows by key: opening, walking
// and moving while reading only the key, or only the key and a prefetched
// field, send none; the first read of a field that comes by key sends one.
TEST(MSSmartFetchPg, OnlyAReadOfAFieldThatComesByKeyFetchesData)
{
    KVX_REQUIRE_PG(cluster);
    TMSConnection c(nullptr);
    ConnectPg(c, cluster);
    constexpr int Rows = 10000;
    c.ExecSQL(u"DROP TABLE IF EXISTS MsSmartCount");
    c.ExecSQL(u"CREATE TABLE MsSmartCount (ID int PRIMARY KEY, NAME varchar(20), NOTE varchar(20))");
    c.ExecSQL(u"INSERT INTO MsSmartCount SELECT x, 'name ' || x, 'note ' || x FROM generate_series(1, " +
              IntToStr(Rows) + u") AS x");
    c.ExecSQL(u"SET log_statement = 'all'");

    enum Road { KeyWalk, PrefetchedWalk, MoveByThenRows, RecNoLastThenRows };
    for (Road road : {KeyWalk, PrefetchedWalk, MoveByThenRows, RecNoLastThenRows}) {
        SCOPED_TRACE(road);
        TMSQuery q(nullptr);
        q.SetConnection(&c);
        q.SetSQLText(u"SELECT ID, NAME, NOTE FROM MsSmartCount ORDER BY ID");
        q.GetSmartFetch()->SetEnabled(true);
        q.GetSmartFetch()->SetPrefetchedFields(u"NAME");
        TDataFetchLog log(cluster, "MsSmartCount");
        q.Open();
        EXPECT_EQ(log.Since(), 0) << "open";
        Integer sum = 0, seen = 0;
        auto read = [&] {
            sum += q.FieldByName(u"ID")->GetAsInteger();
            ++seen;
            if (road == PrefetchedWalk) {
                EXPECT_EQ(Text(q.FieldByName(u"NAME")), "name " + Text(q.FieldByName(u"ID")));
            }
        };
        switch (road) {
        case KeyWalk:
        case PrefetchedWalk:
            for (q.First(); !q.GetEof(); q.Next())
                read();
            EXPECT_EQ(seen, Rows);
            EXPECT_EQ(sum, Rows * (Rows + 1) / 2);
            break;
        case MoveByThenRows:
            q.First();
            q.MoveBy(5000);
            for (int i = 0; i < 20; ++i, q.Next())
                read();
            EXPECT_EQ(sum, 20 * 5001 + 190);
            break;
        case RecNoLastThenRows:
            q.SetRecNo(5000);
            EXPECT_EQ(q.FieldByName(u"ID")->GetAsInteger(), 5000);
            q.Last();
            EXPECT_EQ(q.FieldByName(u"ID")->GetAsInteger(), Rows);
            q.SetRecNo(7000);
            for (int i = 0; i < 20; ++i, q.Next())
                read();
            EXPECT_EQ(sum, 20 * 7000 + 190);
            break;
        }
        EXPECT_EQ(log.Since(), 0);
        // The first read of a field that comes by key fetches its block, once.
        EXPECT_EQ(Text(q.FieldByName(u"NOTE")), "note " + Text(q.FieldByName(u"ID")));
        EXPECT_EQ(Text(q.FieldByName(u"NOTE")), "note " + Text(q.FieldByName(u"ID")));
        EXPECT_EQ(log.Since(), 1);
    }
    c.ExecSQL(u"RESET log_statement");
    c.Disconnect();
    OLEDBConnTest::UnregisterSqlServerClasses();
}

// 100 rows in four blocks of 25, four deleted on the server after the open,
// then a filter set: the rows it keeps are those psql's WHERE keeps, and the
// deleted ones are gone from the unfiltered walk and count too.
TEST(MSSmartFetchPg, AFilterSetAfterRowsWereDeletedOnTheServerLeavesThemOut)
{
    KVX_REQUIRE_PG(cluster);
    TMSConnection c(nullptr);
    ConnectPg(c, cluster);
    MakeCatalog(c);
    enum How { FilterText, OnFilterRecord };
    for (How how : {FilterText, OnFilterRecord}) {
        SCOPED_TRACE(how);
        FillCatalog(c);
        TMSQuery q(nullptr);
        q.SetConnection(&c);
        q.SetSQLText(u"SELECT ID, CAT, NAME FROM MsSmartCat ORDER BY ID");
        q.SetKeyFields(u"ID");
        q.GetSmartFetch()->SetEnabled(true);
        q.Open();
        c.ExecSQL(u"DELETE FROM MsSmartCat WHERE ID IN (26, 40, 51, 61)");
        const std::vector<Integer> expected = ServerIds(c, u"CAT = 3");
        ASSERT_EQ(expected.size(), 11u);
        FilterOnCatThree(q, how == FilterText);
        EXPECT_EQ(q.GetRecordCount(), 11);
        EXPECT_EQ(Ids(q), expected);
        EXPECT_TRUE(q.Locate(u"NAME", Variant(String(u"name 54")), {}));
        EXPECT_EQ(q.FieldByName(u"ID")->GetAsInteger(), 54);
        q.SetFiltered(false);
        EXPECT_EQ(q.GetRecordCount(), 96);
        EXPECT_EQ(Ids(q), ServerIds(c, u"TRUE"));
    }
    c.Disconnect();
    OLEDBConnTest::UnregisterSqlServerClasses();
}

template <class F>
std::string DatabaseErrorOf(F&& Step)
{
    try {
        Step();
    }
    catch (const EDatabaseError& e) {
        return StringToUTF8(e.GetMessage());
    }
    return "";
}

// 40 rows in blocks of 4; a bookmark taken on row 10, whose row psql then
// deletes. Going to the bookmark never stands on another row, and no edit
// or delete reaches one: when the store holds the row's data still (its
// block stayed) it stands on row 10 and the server refuses the changes;
// when it must fetch the row again it finds it gone and reports the
// bookmark's record not found.
TEST(MSSmartFetchPg, ABookmarkToARowDeletedOnTheServerNeverStandsOnAnother)
{
    KVX_REQUIRE_PG(cluster);
    TMSConnection c(nullptr);
    ConnectPg(c, cluster);
    c.ExecSQL(u"DROP TABLE IF EXISTS MsSmartMark");
    c.ExecSQL(u"CREATE TABLE MsSmartMark (ID int PRIMARY KEY, NAME varchar(20))");
    const struct {
        bool LiveBlock, ReadOtherBlocks;
    } cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
    for (const auto& t : cases) {
        SCOPED_TRACE(::testing::Message() << "live block " << t.LiveBlock << " other blocks read "
                                          << t.ReadOtherBlocks);
        c.ExecSQL(u"DELETE FROM MsSmartMark");
        c.ExecSQL(u"INSERT INTO MsSmartMark SELECT x, 'name ' || x FROM generate_series(1, 40) AS x");
        TMSQuery q(nullptr);
        OpenInBlocksOfFour(q, c, u"SELECT ID, NAME FROM MsSmartMark ORDER BY ID", true, t.LiveBlock);
        ASSERT_TRUE(q.Locate(u"ID", Variant(10), {}));
        EXPECT_EQ(Text(q.FieldByName(u"NAME")), "name 10");
        const TBookmark mark = q.GetBookmark();
        q.Last();
        if (t.ReadOtherBlocks) {
            EXPECT_EQ(Text(q.FieldByName(u"NAME")), "name 40");
        }
        q.First();
        if (t.ReadOtherBlocks) {
            EXPECT_EQ(Text(q.FieldByName(u"NAME")), "name 1");
        }
        c.ExecSQL(u"DELETE FROM MsSmartMark WHERE ID = 10");

        const std::string went = DatabaseErrorOf([&] { q.GotoBookmark(mark); });
        if (t.ReadOtherBlocks) {
            EXPECT_NE(went.find("Record not found"), std::string::npos) << went;
            EXPECT_EQ(q.FieldByName(u"ID")->GetAsInteger(), 1);
        }
        else {
            EXPECT_EQ(went, "");
            ASSERT_EQ(q.FieldByName(u"ID")->GetAsInteger(), 10);
            q.Edit();
            q.FieldByName(u"NAME")->SetAsString(u"edited");
            EXPECT_EQ(DatabaseErrorOf([&] { q.Post(); }), "Update failed. Found 0 records");
            q.Cancel();
            EXPECT_EQ(DatabaseErrorOf([&] { q.Delete(); }), "Update failed. Found 0 records");
        }
        EXPECT_EQ(q.FieldByName(u"ID")->GetAsInteger(), t.ReadOtherBlocks ? 1 : 10);
        // Row 11 and every other row as they were.
        TMSQuery server(nullptr);
        OpenInBlocksOfFour(server, c, u"SELECT ID, NAME FROM MsSmartMark ORDER BY ID", false);
        const std::vector<std::string> rows = KeyAndData(server, false);
        EXPECT_EQ(rows.size(), 39u);
        EXPECT_EQ(rows[9], "11|name 11");
        for (std::size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(rows[i].substr(rows[i].find('|')), "|name " + rows[i].substr(0, rows[i].find('|'))) << i;
    }
    c.Disconnect();
    OLEDBConnTest::UnregisterSqlServerClasses();
}

} // namespace MSSmartFetchPgTest
