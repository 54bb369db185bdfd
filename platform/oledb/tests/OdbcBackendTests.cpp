// The ODBC backend against the private PostgreSQL server: results one after
// another, value kinds both ways, parameters in and out, catalog queries,
// transactions, diagnostics, cancel from another thread and time-outs.
#include "PgTestServer.h"

#include "oledb/OdbcBackend.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

std::unique_ptr<IBackendConnection> Connect(TPgCluster* cluster)
{
    auto c = CreateOdbcConnection();
    c->Connect(cluster->GetOdbcConnectionString(), 10);
    return c;
}

// Runs sql and returns every result: a row set as its rows, a count as a
// single row holding the count.
struct TResult {
    std::vector<TBackendColumn> Columns;
    std::vector<std::vector<TBackendValue>> Rows;
    Int64 RowsAffected = -1;
};

std::vector<TResult> RunAll(IBackendStatement& s, const String& sql, std::vector<TBackendParam>* params = nullptr)
{
    std::vector<TResult> out;
    s.Execute(sql, params);
    do {
        TResult r;
        r.Columns = s.GetColumns();
        r.RowsAffected = s.GetRowsAffected();
        std::vector<TBackendValue> row;
        while (s.Fetch(row))
            r.Rows.push_back(row);
        out.push_back(std::move(r));
    } while (s.NextResult());
    return out;
}

}  // namespace

TEST(OdbcBackend, BatchGivesCountsAndRowSetsInOrder)
{
    KVX_REQUIRE_PG(cluster);
    auto c = Connect(cluster);
    EXPECT_EQ(c->GetServerKind(), TServerKind::PostgreSQL);
    EXPECT_EQ(c->GetInfo(TBackendInfo::CurrentCatalog), u"postgres");
    auto s = c->CreateStatement();
    auto results = RunAll(*s, u"CREATE TEMP TABLE b1 (id int, name varchar(20));"
                              u"INSERT INTO b1 VALUES (1, 'a'), (2, 'b'), (3, 'c');"
                              u"SELECT id, name FROM b1 ORDER BY id;"
                              u"UPDATE b1 SET name = 'x' WHERE id > 1;"
                              u"SELECT count(*) AS n FROM b1");
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[1].RowsAffected, 3);
    ASSERT_EQ(results[2].Columns.size(), 2u);
    EXPECT_EQ(results[2].Columns[1].Name, u"name");
    EXPECT_EQ(results[2].Columns[1].Type, TBackendType::WString);
    EXPECT_EQ(results[2].Columns[1].Size, 20u);
    ASSERT_EQ(results[2].Rows.size(), 3u);
    EXPECT_EQ(std::get<String>(results[2].Rows[2][1]), u"c");
    EXPECT_EQ(results[3].RowsAffected, 2);
    EXPECT_EQ(std::get<Int64>(results[4].Rows[0][0]), 3);
}

TEST(OdbcBackend, ValuesKeepKindAndPrecision)
{
    KVX_REQUIRE_PG(cluster);
    auto c = Connect(cluster);
    auto s = c->CreateStatement();
    const String longText(20000, u'ж');
    auto r = RunAll(*s, u"SELECT 42::int, 9000000000::bigint, 2.5::float8, 12345.67::numeric(12,2), "
                        u"true, 'Grüße'::varchar(10), repeat('ж', 20000)::text, '\\x00ff10'::bytea, "
                        u"DATE '2024-02-29', TIMESTAMP '2024-02-29 13:14:15.123456', NULL::int, "
                        u"'6f9619ff-8b86-d011-b42d-00c04fc964ff'::uuid, -3::smallint, "
                        u"repeat('ж', 600)::varchar, 'short'::varchar(8)");
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].Rows.size(), 1u);
    const auto& row = r[0].Rows[0];
    const auto& cols = r[0].Columns;
    EXPECT_EQ(cols[0].Type, TBackendType::Int32);
    EXPECT_EQ(std::get<Int64>(row[0]), 42);
    EXPECT_EQ(cols[1].Type, TBackendType::Int64);
    EXPECT_EQ(std::get<Int64>(row[1]), 9000000000LL);
    EXPECT_EQ(std::get<double>(row[2]), 2.5);
    EXPECT_EQ(cols[3].Type, TBackendType::Numeric);
    EXPECT_EQ(cols[3].Precision, 12);
    EXPECT_EQ(cols[3].Scale, 2);
    EXPECT_EQ(std::get<TDecimalText>(row[3]).Text, u"12345.67");
    EXPECT_EQ(std::get<bool>(row[4]), true);
    EXPECT_EQ(std::get<String>(row[5]), u"Grüße");
    EXPECT_TRUE(cols[6].Long);
    EXPECT_EQ(std::get<String>(row[6]), longText);  // read in pieces
    EXPECT_EQ(std::get<TBytes>(row[7]), (TBytes{0x00, 0xFF, 0x10}));
    EXPECT_EQ(cols[8].Type, TBackendType::Date);
    EXPECT_EQ(std::get<TBackendTimestamp>(row[8]), (TBackendTimestamp{2024, 2, 29, 0, 0, 0, 0}));
    EXPECT_EQ(std::get<TBackendTimestamp>(row[9]), (TBackendTimestamp{2024, 2, 29, 13, 14, 15, 123456000}));
    EXPECT_TRUE(IsNullValue(row[10]));
    EXPECT_EQ(std::get<String>(row[11]), u"6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_EQ(std::get<Int64>(row[12]), -3);
    // A text longer than its column declares is read in full all the same.
    EXPECT_EQ(std::get<String>(row[13]), String(600, u'ж'));
    EXPECT_EQ(std::get<String>(row[14]), u"short");
}

TEST(OdbcBackend, ParametersInAndOut)
{
    KVX_REQUIRE_PG(cluster);
    auto c = Connect(cluster);
    auto s = c->CreateStatement();
    RunAll(*s, u"CREATE TEMP TABLE p1 (i int, t text, b bytea, ts timestamp, n numeric(10,3), f float8)");
    std::vector<TBackendParam> in(6);
    in[0].Type = TBackendType::Int32;
    in[0].Value = Int64(7);
    in[1].Type = TBackendType::WString;
    in[1].Value = String(u"O'Brien ü");
    in[2].Type = TBackendType::Bytes;
    in[2].Value = TBytes{0, 1, 2, 255};
    in[3].Type = TBackendType::Timestamp;
    in[3].Value = TBackendTimestamp{1999, 12, 31, 23, 59, 58, 250000000};
    in[4].Type = TBackendType::Numeric;
    in[4].Precision = 10;
    in[4].Scale = 3;
    in[4].Value = TDecimalText{u"-1234.125"};
    in[5].Type = TBackendType::Double;  // a null of a typed parameter
    auto r = RunAll(*s, u"INSERT INTO p1 VALUES (?, ?, ?, ?, ?, ?)", &in);
    EXPECT_EQ(r[0].RowsAffected, 1);
    r = RunAll(*s, u"SELECT i, t, b, ts, n, f FROM p1");
    ASSERT_EQ(r[0].Rows.size(), 1u);
    const auto& row = r[0].Rows[0];
    EXPECT_EQ(std::get<Int64>(row[0]), 7);
    EXPECT_EQ(std::get<String>(row[1]), u"O'Brien ü");
    EXPECT_EQ(std::get<TBytes>(row[2]), (TBytes{0, 1, 2, 255}));
    EXPECT_EQ(std::get<TBackendTimestamp>(row[3]), (TBackendTimestamp{1999, 12, 31, 23, 59, 58, 250000000}));
    EXPECT_EQ(std::get<TDecimalText>(row[4]).Text, u"-1234.125");
    EXPECT_TRUE(IsNullValue(row[5]));

    // A function call with a return value and an in/out parameter: output
    // values arrive once the results are done.
    RunAll(*s, u"CREATE FUNCTION pg_temp.addmul(a int, INOUT b int, OUT c int) AS "
               u"$$ SELECT a + b, a * b $$ LANGUAGE sql");
    std::vector<TBackendParam> call(3);
    call[0].Type = TBackendType::Int32;
    call[0].Value = Int64(6);
    call[1].Type = TBackendType::Int32;
    call[1].Direction = TParamDirection::InputOutput;
    call[1].Value = Int64(7);
    call[2].Type = TBackendType::Int32;
    call[2].Direction = TParamDirection::Output;
    RunAll(*s, u"{call pg_temp.addmul(?, ?, ?)}", &call);
    EXPECT_EQ(std::get<Int64>(call[1].Value), 13);
    EXPECT_EQ(std::get<Int64>(call[2].Value), 42);
}

TEST(OdbcBackend, CatalogQueries)
{
    KVX_REQUIRE_PG(cluster);
    auto c = Connect(cluster);
    auto s = c->CreateStatement();
    RunAll(*s, u"CREATE TABLE IF NOT EXISTS cat_t (id int PRIMARY KEY, name varchar(30) NOT NULL);"
               u"CREATE INDEX IF NOT EXISTS cat_t_name ON cat_t (name)");
    auto nameOf = [](const TResult& r, StringView column) {
        for (std::size_t i = 0; i < r.Columns.size(); ++i)
            if (r.Columns[i].Name == column)
                return i;
        return std::size_t(-1);
    };
    auto catalog = [&](TCatalogQuery q, const TCatalogArgs& a) {
        s->Catalog(q, a);
        TResult r;
        r.Columns = s->GetColumns();
        std::vector<TBackendValue> row;
        while (s->Fetch(row))
            r.Rows.push_back(row);
        while (s->NextResult()) {
        }
        return r;
    };
    TResult tables = catalog(TCatalogQuery::Tables, {std::nullopt, u"public", u"cat_t", std::nullopt});
    ASSERT_EQ(tables.Rows.size(), 1u);
    EXPECT_EQ(std::get<String>(tables.Rows[0][nameOf(tables, u"TABLE_NAME")]), u"cat_t");

    TResult columns = catalog(TCatalogQuery::Columns, {std::nullopt, u"public", u"cat_t", std::nullopt});
    ASSERT_EQ(columns.Rows.size(), 2u);
    EXPECT_EQ(std::get<String>(columns.Rows[1][nameOf(columns, u"COLUMN_NAME")]), u"name");

    TResult keys = catalog(TCatalogQuery::PrimaryKeys, {std::nullopt, u"public", u"cat_t", std::nullopt});
    ASSERT_EQ(keys.Rows.size(), 1u);
    EXPECT_EQ(std::get<String>(keys.Rows[0][nameOf(keys, u"COLUMN_NAME")]), u"id");

    TResult stats = catalog(TCatalogQuery::Statistics, {std::nullopt, u"public", u"cat_t", std::nullopt});
    bool sawNameIndex = false;
    for (const auto& row : stats.Rows)
        if (auto* n = std::get_if<String>(&row[nameOf(stats, u"INDEX_NAME")]))
            sawNameIndex |= *n == u"cat_t_name";
    EXPECT_TRUE(sawNameIndex);

    RunAll(*s, u"CREATE OR REPLACE FUNCTION cat_f(x int, INOUT y text) AS $$ SELECT y $$ LANGUAGE sql");
    TResult params = catalog(TCatalogQuery::ProcedureColumns, {std::nullopt, u"public", u"cat_f", std::nullopt});
    std::vector<String> names;
    for (const auto& row : params.Rows)
        if (auto* n = std::get_if<String>(&row[nameOf(params, u"COLUMN_NAME")]))
            names.push_back(*n);
    EXPECT_EQ(names, (std::vector<String>{u"x", u"y"}));
}

TEST(OdbcBackend, TransactionsCommitAndRollBack)
{
    KVX_REQUIRE_PG(cluster);
    auto c = Connect(cluster);
    auto other = Connect(cluster);
    auto s = c->CreateStatement();
    auto count = [&] {
        auto os = other->CreateStatement();
        return std::get<Int64>(RunAll(*os, u"SELECT count(*) FROM tx_t")[0].Rows[0][0]);
    };
    RunAll(*s, u"DROP TABLE IF EXISTS tx_t; CREATE TABLE tx_t (id int)");
    c->SetAutoCommit(false);
    RunAll(*s, u"INSERT INTO tx_t VALUES (1)");
    EXPECT_EQ(count(), 0);  // not visible before the commit
    c->EndTransaction(true);
    EXPECT_EQ(count(), 1);
    RunAll(*s, u"INSERT INTO tx_t VALUES (2)");
    c->EndTransaction(false);
    EXPECT_EQ(count(), 1);
    c->SetAutoCommit(true);
    RunAll(*s, u"INSERT INTO tx_t VALUES (3)");
    EXPECT_EQ(count(), 2);
}

TEST(OdbcBackend, ErrorsCarryStateNumberAndText)
{
    KVX_REQUIRE_PG(cluster);
    auto c = Connect(cluster);
    auto s = c->CreateStatement();
    RunAll(*s, u"CREATE TEMP TABLE u1 (id int PRIMARY KEY); INSERT INTO u1 VALUES (1)");
    try {
        RunAll(*s, u"INSERT INTO u1 VALUES (1)");
        FAIL() << "a duplicate key must fail";
    } catch (const EBackendError& e) {
        EXPECT_EQ(e.GetFailure(), TBackendFailure::IntegrityViolation);
        ASSERT_FALSE(e.GetDiags().empty());
        EXPECT_EQ(e.GetDiags()[0].SqlState, u"23505");
        EXPECT_NE(e.GetDiags()[0].Message.find(u"duplicate key value violates unique constraint"), String::npos);
        EXPECT_EQ(e.GetDiags()[0].Message.front(), u'E');  // driver tags are stripped
    }
    try {
        RunAll(*s, u"SELECT * FROM no_such_table");
        FAIL() << "an unknown table must fail";
    } catch (const EBackendError& e) {
        EXPECT_EQ(e.GetFailure(), TBackendFailure::General);
        EXPECT_EQ(e.GetDiags()[0].SqlState, u"42P01");
    }
    // The statement is usable after an error.
    EXPECT_EQ(std::get<Int64>(RunAll(*s, u"SELECT count(*) FROM u1")[0].Rows[0][0]), 1);

    // A failed connect says why.
    auto bad = CreateOdbcConnection();
    String cs = cluster->GetOdbcConnectionString();
    cs.replace(cs.find(u"Database=postgres"), 17, u"Database=nowhere");
    EXPECT_THROW(bad->Connect(cs, 5), EBackendError);
    EXPECT_FALSE(bad->IsConnected());
}

TEST(OdbcBackend, CancelFromAnotherThread)
{
    KVX_REQUIRE_PG(cluster);
    auto c = Connect(cluster);
    auto watcher = Connect(cluster);
    auto s = c->CreateStatement();
    const Int64 pid = std::get<Int64>(RunAll(*s, u"SELECT pg_backend_pid()")[0].Rows[0][0]);

    std::thread canceller([&] {
        // Wait until the server runs the statement, then cancel it. On a
        // loaded machine that may take long; a cancel before it runs would
        // leave the test waiting out the whole statement.
        auto ws = watcher->CreateStatement();
        for (int step = 0; step < 12000; ++step) {
            auto r = RunAll(*ws, u"SELECT count(*) FROM pg_stat_activity WHERE pid = " +
                                     UTF8ToString(std::to_string(pid)) + u" AND query LIKE '%pg_sleep%' "
                                     u"AND state = 'active'");
            if (std::get<Int64>(r[0].Rows[0][0]) > 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        s->Cancel();
    });
    try {
        RunAll(*s, u"SELECT pg_sleep(60)");
        ADD_FAILURE() << "the statement must be cancelled";
    } catch (const EBackendError& e) {
        EXPECT_EQ(e.GetFailure(), TBackendFailure::Canceled);
    }
    canceller.join();
    // Cancel with nothing running does nothing.
    s->Cancel();
    EXPECT_EQ(std::get<Int64>(RunAll(*s, u"SELECT 1")[0].Rows[0][0]), 1);
}

TEST(OdbcBackend, QueryTimeOut)
{
    KVX_REQUIRE_PG(cluster);
    auto c = Connect(cluster);
    auto s = c->CreateStatement();
    s->SetQueryTimeout(1);
    try {
        RunAll(*s, u"SELECT pg_sleep(30)");
        FAIL() << "the statement must time out";
    } catch (const EBackendError& e) {
        EXPECT_EQ(e.GetFailure(), TBackendFailure::Timeout);
    }
    s->SetQueryTimeout(0);
    EXPECT_EQ(std::get<Int64>(RunAll(*s, u"SELECT 1")[0].Rows[0][0]), 1);
}
