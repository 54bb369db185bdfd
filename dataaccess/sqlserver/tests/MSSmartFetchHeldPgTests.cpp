// A TMSQuery with smart fetch on, keyed by ID in blocks of 4, over a table
// of the private PostgreSQL server whose rows psql deletes after the open.
// A record the dataset holds whose row is found gone is never shown, edited,
// deleted or refreshed as another row, and nothing of it reaches the server;
// a cached update keeps its record's block, whatever other blocks are read,
// until it is applied; filters judging records through a calculated field
// pass over gone rows as psql's WHERE does; a filter set before the result
// is read again, or kept while a sort is taken off, counts what psql's WHERE
// counts; the sort refusal holds through the base class.
#include "OLEDBConnectionTestSupport.h"
#include "PgTestServer.h"
#include "sqlserver/MSAccess.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace MSSmartFetchHeldPgTest {

void ConnectPg(TMSConnection& C, TPgCluster* Cluster)
{
    OLEDBConnTest::RegisterPg(Cluster);
    C.SetLoginPrompt(false);
    C.SetDatabase(u"postgres");
    C.Connect();
}

std::string Text(TField* F) { return F->GetIsNull() ? "<null>" : StringToUTF8(F->GetAsString()); }

// The current record, "id|cat|name".
std::string Row(TDataSet& Q)
{
    return Text(Q.FieldByName(u"ID")) + "|" + Text(Q.FieldByName(u"CAT")) + "|" + Text(Q.FieldByName(u"NAME"));
}

// The rows a walk from the first record shows.
std::vector<std::string> Walk(TDataSet& Q)
{
    std::vector<std::string> rows;
    for (Q.First(); !Q.GetEof(); Q.Next())
        rows.push_back(Row(Q));
    return rows;
}

// The table's rows as psql has them.
std::vector<std::string> ServerRows(TMSConnection& C)
{
    TMSQuery q(nullptr);
    q.SetConnection(&C);
    q.SetSQLText(u"SELECT ID, CAT, NAME FROM MsHeld ORDER BY ID");
    q.Open();
    return Walk(q);
}

std::vector<std::string> FilledRows(Integer Count)
{
    std::vector<std::string> rows;
    for (Integer x = 1; x <= Count; ++x)
        rows.push_back(std::to_string(x) + "|" + std::to_string(x * 37 % 7) + "|name " + std::to_string(x));
    return rows;
}

void Fill(TMSConnection& C, Integer Count)
{
    C.ExecSQL(u"DELETE FROM MsHeld");
    C.ExecSQL(u"INSERT INTO MsHeld SELECT x, (x * 37) % 7, 'name ' || x FROM generate_series(1, " +
              IntToStr(Count) + u") AS x");
}

void MakeTable(TMSConnection& C)
{
    C.ExecSQL(u"DROP TABLE IF EXISTS MsHeld");
    C.ExecSQL(u"CREATE TABLE MsHeld (ID int PRIMARY KEY, CAT int, NAME varchar(20))");
}

struct Settings {
    bool LiveBlock = true, StrictUpdate = true, CachedUpdates = false;
};

std::ostream& operator<<(std::ostream& S, const Settings& T)
{
    return S << "live block " << T.LiveBlock << ", strict update " << T.StrictUpdate << ", cached updates "
             << T.CachedUpdates;
}

void Open(TMSQuery& Q, TMSConnection& C, const Settings& T)
{
    Q.SetConnection(&C);
    Q.SetSQLText(u"SELECT ID, CAT, NAME FROM MsHeld ORDER BY ID");
    Q.SetFetchRows(4);
    Q.SetKeyFields(u"ID");
    Q.GetSmartFetch()->SetLiveBlock(T.LiveBlock);
    Q.GetSmartFetch()->SetEnabled(true);
    Q.GetOptions()->SetStrictUpdate(T.StrictUpdate);
    Q.SetCachedUpdates(T.CachedUpdates);
    Q.Open();
}

// The dataset's fields made by hand, with a calculated field CALC, the
// length of NAME: a calculated field makes the dataset judge and show
// copies of the store's records. Returns the field CAT.
TField* AddFieldsWithCalculatedLength(TMSQuery& Q)
{
    auto add = [&Q](TField* f, const Char* name) {
        f->SetFieldName(name);
        f->SetDataSet(&Q);
        return f;
    };
    add(new TIntegerField(&Q), u"ID");
    TField* cat = add(new TIntegerField(&Q), u"CAT");
    auto* name = new TWideStringField(&Q);
    name->SetSize(20);
    add(name, u"NAME");
    auto* calc = new TIntegerField(&Q);
    calc->SetFieldKind(fkCalculated);
    add(calc, u"CALC");
    Q.OnCalcFields = [name, calc](TDataSet*) { calc->SetAsInteger(static_cast<Integer>(name->GetAsString().size())); };
    return cat;
}

// The message of the smart-fetch error Step raises, or "" when none.
template <class F>
std::string SmartFetchErrorOf(F&& Step)
{
    try {
        Step();
    }
    catch (const ESmartFetchError& e) {
        return StringToUTF8(e.GetMessage());
    }
    return "";
}

// The statements naming the table that reached the server since the last
// call, as its log (log_statement on for the session) has them.
class TTableLog {
public:
    explicit TTableLog(TPgCluster* Cluster) : FCluster(Cluster), FOffset(ServerLogSize(*Cluster)) {}
    std::vector<std::string> Since()
    {
        std::vector<std::string> found;
        for (std::string r : LoggedRequests(*FCluster, FOffset)) {
            std::transform(r.begin(), r.end(), r.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
            if (r.find("msheld") != std::string::npos)
                found.push_back(r);
        }
        FOffset = ServerLogSize(*FCluster);
        return found;
    }

private:
    TPgCluster* FCluster;
    std::uintmax_t FOffset;
};

// 40 rows; psql deletes row 9 after the open; the dataset goes to it by
// RecNo and reads its name, which finds it gone. From then on every read of
// a field that comes by key raises, its key still reads 9, and Edit, Delete
// and RefreshRecord raise too, in every setting, with no statement on the
// table reaching the server: no other row is written in its place.
TEST(MSSmartFetchHeldPg, ARecordFoundGoneIsNeverShownOrWrittenAsAnother)
{
    KVX_REQUIRE_PG(cluster);
    TMSConnection c(nullptr);
    ConnectPg(c, cluster);
    MakeTable(c);
    enum Action { EditPost, Delete, Refresh };
    for (const bool live : {true, false})
        for (const bool strict : {true, false})
            for (const bool cached : {false, true})
                for (const Action action : {EditPost, Delete, Refresh}) {
                    const Settings t{live, strict, cached};
                    SCOPED_TRACE(::testing::Message() << t << ", action " << action);
                    Fill(c, 40);
                    TMSQuery q(nullptr);
                    Open(q, c, t);
                    c.ExecSQL(u"DELETE FROM MsHeld WHERE ID = 9");
                    std::vector<std::string> expected = FilledRows(40);
                    expected.erase(expected.begin() + 8);
                    q.SetRecNo(9);
                    ASSERT_EQ(q.FieldByName(u"ID")->GetAsInteger(), 9);
                    c.ExecSQL(u"SET log_statement = 'all'");
                    TTableLog log(cluster);
                    for (const Char* field : {u"NAME", u"NAME", u"CAT"})
                        EXPECT_EQ(SmartFetchErrorOf([&] { (void)Text(q.FieldByName(field)); }),
                                  "Record is not found")
                            << StringToUTF8(field);
                    EXPECT_EQ(q.FieldByName(u"ID")->GetAsInteger(), 9);
                    log.Since();
                    switch (action) {
                    case EditPost:
                        EXPECT_EQ(SmartFetchErrorOf([&] {
                                      q.Edit();
                                      q.FieldByName(u"NAME")->SetAsString(u"x");
                                      q.Post();
                                  }),
                                  "Record is not found");
                        break;
                    case Delete:
                        EXPECT_EQ(SmartFetchErrorOf([&] { q.Delete(); }), "Record is not found");
                        break;
                    case Refresh:
                        EXPECT_EQ(SmartFetchErrorOf([&] { q.RefreshRecord(); }), "Record is not found");
                        break;
                    }
                    EXPECT_EQ(q.GetState(), dsBrowse);
                    EXPECT_EQ(q.FieldByName(u"ID")->GetAsInteger(), 9);
                    EXPECT_EQ(SmartFetchErrorOf([&] { (void)Text(q.FieldByName(u"NAME")); }), "Record is not found");
                    if (cached) {
                        q.ApplyUpdates();
                        q.CommitUpdates();
                    }
                    EXPECT_EQ(log.Since(), std::vector<std::string>());
                    c.ExecSQL(u"RESET log_statement");
                    // Every other row is the server's, and the walk passes
                    // over the gone one.
                    EXPECT_EQ(ServerRows(c), expected);
                    EXPECT_EQ(q.GetRecordCount(), 39);
                    EXPECT_EQ(Walk(q), expected);
                }
    c.Disconnect();
    OLEDBConnTest::UnregisterSqlServerClasses();
}

// Cached updates on 40 rows: an edit of row 30 (and, in some cases, a
// delete of row 20 whose data was never read and an insert) stays while
// other blocks are fetched and let go, psql deleting row 34 meanwhile and
// the dataset finding it gone, and ApplyUpdates writes them all: psql ends
// as the same steps leave the table with smart fetch off. The edit is
// shown as made before it is applied.
TEST(MSSmartFetchHeldPg, CachedUpdatesKeepTheirBlocksUntilApplied)
{
    KVX_REQUIRE_PG(cluster);
    TMSConnection c(nullptr);
    ConnectPg(c, cluster);
    MakeTable(c);
    const struct {
        bool FindGone, More;
    } cases[] = {{false, false}, {true, false}, {true, true}, {false, true}};
    for (const bool live : {true, false})
        for (const auto& t : cases) {
            SCOPED_TRACE(::testing::Message() << "live block " << live << ", a gone row found " << t.FindGone
                                              << ", a delete and an insert " << t.More);
            Fill(c, 40);
            TMSQuery q(nullptr);
            Open(q, c, Settings{live, true, true});
            ASSERT_TRUE(q.Locate(u"ID", Variant(30), {}));
            q.Edit();
            q.FieldByName(u"CAT")->SetAsInteger(9);
            q.Post();
            if (t.More) {
                q.SetRecNo(20);
                ASSERT_EQ(q.FieldByName(u"ID")->GetAsInteger(), 20);
                q.Delete();
                q.Append();
                q.FieldByName(u"ID")->SetAsInteger(41);
                q.FieldByName(u"CAT")->SetAsInteger(5);
                q.FieldByName(u"NAME")->SetAsString(u"new");
                q.Post();
            }
            if (t.FindGone) {
                c.ExecSQL(u"DELETE FROM MsHeld WHERE ID = 34");
                q.SetRecNo(t.More ? 33 : 34);
                ASSERT_EQ(q.FieldByName(u"ID")->GetAsInteger(), 34);
                EXPECT_EQ(SmartFetchErrorOf([&] { q.Edit(); }), "Record is not found");
            }
            // Other blocks read, and let go.
            if (t.More)
                for (q.First(); !q.GetEof(); q.Next())
                    if (q.FieldByName(u"ID")->GetAsInteger() != 30)
                        (void)Text(q.FieldByName(u"NAME"));
            ASSERT_TRUE(q.Locate(u"ID", Variant(12), {}));
            for (int i = 0; i < 4; ++i, q.Next())
                EXPECT_EQ(Text(q.FieldByName(u"NAME")), "name " + Text(q.FieldByName(u"ID")));
            if (!t.FindGone) {
                ASSERT_TRUE(q.Locate(u"ID", Variant(30), {}));
                EXPECT_EQ(q.FieldByName(u"CAT")->GetAsInteger(), 9);
                EXPECT_EQ(Text(q.FieldByName(u"NAME")), "name 30");
            }
            EXPECT_EQ(q.Locate(u"ID", Variant(20), {}), !t.More);
            q.ApplyUpdates();
            q.CommitUpdates();

            std::vector<std::string> expected = FilledRows(40);
            expected[29] = "30|9|name 30";
            if (t.FindGone)
                expected.erase(expected.begin() + 33);
            if (t.More) {
                expected.push_back("41|5|new");
                expected.erase(expected.begin() + 19);
            }
            EXPECT_EQ(ServerRows(c), expected);
            EXPECT_EQ(q.GetRecordCount(), static_cast<Integer>(expected.size()));
        }
    c.Disconnect();
    OLEDBConnTest::UnregisterSqlServerClasses();
}

// Records the dataset inserts, each after a delete, hold the values they
// were given: every block read and let go around them, they still read so,
// before and after their updates are applied.
TEST(MSSmartFetchHeldPg, InsertedRecordsKeepTheirValuesAsBlocksComeAndGo)
{
    KVX_REQUIRE_PG(cluster);
    TMSConnection c(nullptr);
    ConnectPg(c, cluster);
    MakeTable(c);
    for (const bool live : {true, false})
        for (const bool cached : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "live block " << live << ", cached updates " << cached);
            Fill(c, 40);
            TMSQuery q(nullptr);
            Open(q, c, Settings{live, true, cached});
            // Each after a delete, whose slot the insert may take.
            for (Integer id : {1000, 1001}) {
                q.SetRecNo(id == 1000 ? 6 : 37);
                (void)Text(q.FieldByName(u"NAME"));
                q.Delete();
                q.Insert();
                q.FieldByName(u"ID")->SetAsInteger(id);
                q.FieldByName(u"CAT")->SetAsInteger(1);
                q.FieldByName(u"NAME")->SetAsString(u"new " + IntToStr(id));
                q.Post();
            }
            c.ExecSQL(u"DELETE FROM MsHeld WHERE ID IN (3, 22)");
            for (int round = 0; round < 3; ++round) {
                SCOPED_TRACE(round);
                std::vector<std::string> walked;
                for (q.First(); !q.GetEof(); q.Next())
                    try {
                        walked.push_back(Text(q.FieldByName(u"ID")) + "|" + Text(q.FieldByName(u"NAME")));
                    }
                    catch (const ESmartFetchError&) {
                        // Only a row psql deleted is found gone as the walk
                        // reaches it.
                        const Integer id = q.FieldByName(u"ID")->GetAsInteger();
                        EXPECT_TRUE(id == 3 || id == 22) << id;
                    }
                EXPECT_EQ(walked.size(), 38u);
                EXPECT_NE(std::find(walked.begin(), walked.end(), "1000|new 1000"), walked.end());
                EXPECT_NE(std::find(walked.begin(), walked.end(), "1001|new 1001"), walked.end());
                EXPECT_EQ(q.GetRecordCount(), 38);
                if (round == 1 && cached) {
                    q.ApplyUpdates();
                    q.CommitUpdates();
                }
            }
            EXPECT_EQ(ServerRows(c).size(), 38u);
        }
    c.Disconnect();
    OLEDBConnTest::UnregisterSqlServerClasses();
}

// Without live blocks a read of another block gives back the block of the
// record the dataset stands on. An edit of that record then compares with
// its row fetched again: the edit reaches the server, and a value psql
// changed meanwhile is neither reverted nor shown stale.
TEST(MSSmartFetchHeldPg, AnEditAfterItsBlockWasGivenBackWritesOnlyTheEdit)
{
    KVX_REQUIRE_PG(cluster);
    TMSConnection c(nullptr);
    ConnectPg(c, cluster);
    MakeTable(c);
    for (const bool calculated : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "calculated field " << calculated);
        Fill(c, 40);
        TMSQuery q(nullptr);
        if (calculated) {
            AddFieldsWithCalculatedLength(q);
        }
        Open(q, c, Settings{false, true, false});
        q.First();
        q.MoveBy(3);
        ASSERT_EQ(Text(q.FieldByName(u"NAME")), "name 4");
        c.ExecSQL(u"UPDATE MsHeld SET CAT = 77 WHERE ID = 4");
        EXPECT_EQ(q.Lookup(u"ID", Variant(15), u"NAME").AsString(), u"name 15");
        ASSERT_EQ(q.FieldByName(u"ID")->GetAsInteger(), 4);
        q.Edit();
        q.FieldByName(u"NAME")->SetAsString(u"x");
        q.Post();
        EXPECT_EQ(q.FieldByName(u"CAT")->GetAsInteger(), 77);
        std::vector<std::string> expected = FilledRows(40);
        expected[3] = "4|77|x";
        EXPECT_EQ(ServerRows(c), expected);
    }
    c.Disconnect();
    OLEDBConnTest::UnregisterSqlServerClasses();
}

// 100 rows with a calculated field, the length of NAME; psql deletes five
// rows after the open, then a filter is set that reads the calculated
// field, or a handler that reads it or only CAT. The records kept and their
// count are those psql's WHERE keeps.
TEST(MSSmartFetchHeldPg, FiltersThroughACalculatedFieldPassOverGoneRows)
{
    KVX_REQUIRE_PG(cluster);
    TMSConnection c(nullptr);
    ConnectPg(c, cluster);
    MakeTable(c);
    enum How { TextOnCalc, HandlerOnCalc, HandlerOnCat };
    const struct {
        How Way;
        const Char* Where;
    } cases[] = {{TextOnCalc, u"length(NAME) = 7 AND CAT = 3"},
                 {HandlerOnCalc, u"length(NAME) = 7 AND CAT = 3"},
                 {HandlerOnCat, u"CAT <> 3"}};
    for (const auto& t : cases)
        for (const bool live : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "filter " << t.Way << ", live block " << live);
            Fill(c, 100);
            TMSQuery q(nullptr);
            TField* cat = AddFieldsWithCalculatedLength(q);
            TField* calc = q.FieldByName(u"CALC");
            Open(q, c, Settings{live, true, false});
            c.ExecSQL(u"DELETE FROM MsHeld WHERE ID IN (5, 26, 40, 51, 61)");
            TMSQuery server(nullptr);
            server.SetConnection(&c);
            server.SetSQLText(String(u"SELECT ID FROM MsHeld WHERE ") + t.Where + u" ORDER BY ID");
            server.Open();
            std::vector<Integer> expected;
            for (; !server.GetEof(); server.Next())
                expected.push_back(server.FieldByName(u"ID")->GetAsInteger());
            switch (t.Way) {
            case TextOnCalc:
                q.SetFilter(u"CALC = 7 AND CAT = 3");
                break;
            case HandlerOnCalc:
                q.SetOnFilterRecord(
                    [calc, cat](TDataSet*, bool& accept) { accept = calc->GetAsInteger() == 7 && cat->GetAsInteger() == 3; });
                break;
            case HandlerOnCat:
                q.SetOnFilterRecord([cat](TDataSet*, bool& accept) { accept = cat->GetAsInteger() != 3; });
                break;
            }
            q.SetFiltered(true);
            EXPECT_EQ(q.GetRecordCount(), static_cast<Integer>(expected.size()));
            std::vector<Integer> ids;
            for (q.First(); !q.GetEof(); q.Next())
                ids.push_back(q.FieldByName(u"ID")->GetAsInteger());
            EXPECT_EQ(ids, expected);
            q.SetFiltered(false);
            EXPECT_EQ(q.GetRecordCount(), 95);
        }
    c.Disconnect();
    OLEDBConnTest::UnregisterSqlServerClasses();
}

// A calculated field that reads a field fetched by key: the moves that
// show a record whose row psql deleted find it gone as they compute the
// field, and pass over it as every move does; RecNo lands on the record
// that has the number once the gone row is left out.
TEST(MSSmartFetchHeldPg, MovesThatComputeACalculatedFieldPassOverGoneRows)
{
    KVX_REQUIRE_PG(cluster);
    TMSConnection c(nullptr);
    ConnectPg(c, cluster);
    MakeTable(c);
    enum Move { ByRecNo, Forward, Backward };
    for (const bool live : {true, false})
        for (const Move move : {ByRecNo, Forward, Backward}) {
            SCOPED_TRACE(::testing::Message() << "live block " << live << ", move " << move);
            Fill(c, 40);
            TMSQuery q(nullptr);
            AddFieldsWithCalculatedLength(q);
            Open(q, c, Settings{live, true, false});
            c.ExecSQL(u"DELETE FROM MsHeld WHERE ID IN (13, 14, 29)");
            std::vector<Integer> ids;
            switch (move) {
            case ByRecNo:
                q.SetRecNo(13);
                EXPECT_EQ(q.FieldByName(u"ID")->GetAsInteger(), 15);
                EXPECT_EQ(q.GetRecNo(), 13);
                break;
            case Forward:
                for (q.First(); !q.GetEof(); q.Next())
                    ids.push_back(q.FieldByName(u"ID")->GetAsInteger());
                break;
            case Backward:
                for (q.Last(); !q.GetBof(); q.Prior())
                    ids.insert(ids.begin(), q.FieldByName(u"ID")->GetAsInteger());
                break;
            }
            if (move != ByRecNo) {
                std::vector<Integer> expected;
                for (Integer id = 1; id <= 40; ++id)
                    if (id != 13 && id != 14 && id != 29)
                        expected.push_back(id);
                EXPECT_EQ(ids, expected);
            }
            EXPECT_EQ(q.GetRecordCount(), move == ByRecNo ? 38 : 37);
        }
    c.Disconnect();
    OLEDBConnTest::UnregisterSqlServerClasses();
}

// A filter set before the result is read again (Refresh, or Open with
// Filtered already on) judges every record of the new result, as setting it
// on the open dataset does: the count and the walk are psql's WHERE, with
// smart fetch on (live blocks on and off) and off, for a filter text and an
// OnFilterRecord handler. The record the dataset stood on is current again
// after the Refresh.
TEST(MSSmartFetchHeldPg, AFilterSetBeforeTheResultIsReadJudgesEveryRecord)
{
    KVX_REQUIRE_PG(cluster);
    TMSConnection c(nullptr);
    ConnectPg(c, cluster);
    MakeTable(c);
    enum Smart { Live, NotLive, Off };
    for (const Smart smart : {Live, NotLive, Off})
        for (const bool handler : {false, true})
            for (const bool refresh : {true, false}) {
                SCOPED_TRACE(::testing::Message() << "smart " << smart << ", handler " << handler << ", refresh "
                                                  << refresh);
                Fill(c, 40);
                TMSQuery q(nullptr);
                q.SetConnection(&c);
                q.SetSQLText(u"SELECT ID, CAT, NAME FROM MsHeld ORDER BY ID");
                q.SetFetchRows(4);
                q.SetKeyFields(u"ID");
                q.GetSmartFetch()->SetLiveBlock(smart == Live);
                q.GetSmartFetch()->SetEnabled(smart != Off);
                if (handler)
                    q.SetOnFilterRecord([](TDataSet* d, bool& accept) {
                        TField* cat = d->FindField(u"CAT");
                        accept = cat && cat->GetAsInteger() == 3;
                    });
                else
                    q.SetFilter(u"CAT = 3");
                if (refresh) {
                    // Rows 5, 12, 19, 26, 33 and 40 pass; the dataset stands
                    // on 19. After the open psql makes row 2 pass, row 5
                    // fail, and deletes row 26.
                    q.Open();
                    q.SetFiltered(true);
                    q.First();
                    q.MoveBy(2);
                    ASSERT_EQ(q.FieldByName(u"ID")->GetAsInteger(), 19);
                    c.ExecSQL(u"UPDATE MsHeld SET CAT = 3 WHERE ID = 2");
                    c.ExecSQL(u"UPDATE MsHeld SET CAT = 0 WHERE ID = 5");
                    c.ExecSQL(u"DELETE FROM MsHeld WHERE ID = 26");
                    q.Refresh();
                }
                else {
                    q.SetFiltered(true);
                    q.Open();
                }
                std::vector<std::string> expected;
                for (const std::string& row : ServerRows(c))
                    if (row.find("|3|") != std::string::npos)
                        expected.push_back(row);
                EXPECT_EQ(q.GetRecordCount(), static_cast<Integer>(expected.size()));
                if (refresh) {
                    // It stands on row 19 again, now the third.
                    EXPECT_EQ(Row(q), "19|3|name 19");
                    EXPECT_EQ(q.GetRecNo(), 3);
                }
                EXPECT_EQ(Walk(q), expected);
            }
    c.Disconnect();
    OLEDBConnTest::UnregisterSqlServerClasses();
}

// A sort taken off a filtered dataset keeps what the filter judged: a walk
// afterwards, whose reads fetch blocks again (live blocks off, smart fetch
// on and off), counts and shows psql's WHERE at every step.
TEST(MSSmartFetchHeldPg, ASortTakenOffKeepsTheFilterCount)
{
    KVX_REQUIRE_PG(cluster);
    TMSConnection c(nullptr);
    ConnectPg(c, cluster);
    MakeTable(c);
    Fill(c, 40);
    std::vector<std::string> expected;
    for (const std::string& row : ServerRows(c))
        if (row.find("|3|") != std::string::npos)
            expected.push_back(row);
    for (const bool smart : {true, false})
        for (const bool handler : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "smart " << smart << ", handler " << handler);
            TMSQuery q(nullptr);
            q.SetConnection(&c);
            q.SetSQLText(u"SELECT ID, CAT, NAME FROM MsHeld ORDER BY ID");
            q.SetFetchRows(4);
            q.SetKeyFields(u"ID");
            q.GetSmartFetch()->SetLiveBlock(false);
            q.GetSmartFetch()->SetEnabled(smart);
            q.Open();
            q.SetIndexFieldNames(u"ID DESC");
            // Judging fetches block after block, each giving the one before
            // back: most records hold keys only afterwards.
            if (handler)
                q.SetOnFilterRecord(
                    [](TDataSet* d, bool& accept) { accept = d->FieldByName(u"CAT")->GetAsInteger() == 3; });
            else
                q.SetFilter(u"CAT = 3");
            q.SetFiltered(true);
            q.SetIndexFieldNames(u"");
            std::vector<std::string> walked;
            for (q.First(); !q.GetEof(); q.Next()) {
                walked.push_back(Row(q));
                EXPECT_EQ(q.GetRecordCount(), static_cast<Integer>(expected.size())) << walked.back();
            }
            // The order the sort left stands: a sort taken off does not sort.
            EXPECT_EQ(walked, std::vector<std::string>(expected.rbegin(), expected.rend()));
        }
    c.Disconnect();
    OLEDBConnTest::UnregisterSqlServerClasses();
}

// The refusal of a sort while live blocks run holds when the setter is
// reached through the record-store dataset.
TEST(MSSmartFetchHeldPg, ASortIsRefusedWithLiveBlocksThroughTheBaseClass)
{
    KVX_REQUIRE_PG(cluster);
    TMSConnection c(nullptr);
    ConnectPg(c, cluster);
    MakeTable(c);
    Fill(c, 10);
    for (const bool live : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "live block " << live);
        TMSQuery q(nullptr);
        Open(q, c, Settings{live, true, false});
        TMemDataSet& base = q;
        bool refused = false;
        try {
            base.SetIndexFieldNames(u"CAT");
        }
        catch (const EDatabaseError&) {
            refused = true;
        }
        EXPECT_EQ(refused, live);
        EXPECT_EQ(q.GetIndexFieldNames(), live ? String() : String(u"CAT"));
    }
    c.Disconnect();
    OLEDBConnTest::UnregisterSqlServerClasses();
}

} // namespace MSSmartFetchHeldPgTest
