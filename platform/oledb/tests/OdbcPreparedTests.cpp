// The ODBC backend's reuse of prepared statements on PostgreSQL: a
// parameterised text run again and again is prepared on the server once,
// whatever statement object runs it, and reuse never changes an answer:
// other parameter types or time-outs, a failed run, two runs of one text at once, a
// table changed under a kept plan, a new session, and many distinct texts.
// What the server holds is read from its pg_prepared_statements view.
#include "PgTestServer.h"

#include "oledb/OdbcBackend.h"
#include "rtl/StrUtils.h"

#include <gtest/gtest.h>

namespace odbcprepared {

std::unique_ptr<IBackendConnection> Open(TPgCluster* cluster)
{
    auto c = CreateOdbcConnection();
    c->Connect(cluster->GetOdbcConnectionString(), 10);
    return c;
}

TBackendParam Param(TBackendType type, TBackendValue value)
{
    TBackendParam p;
    p.Type = type;
    p.Value = std::move(value);
    return p;
}

// Runs sql with params on a statement of its own, as the provider does
// for every execution, and gives the first result's rows.
std::vector<std::vector<TBackendValue>> Rows(IBackendConnection& c, const String& sql,
                                             std::vector<TBackendParam> params = {})
{
    auto s = c.CreateStatement();
    s->Execute(sql, params.empty() ? nullptr : &params);
    std::vector<std::vector<TBackendValue>> rows;
    std::vector<TBackendValue> row;
    while (s->Fetch(row))
        rows.push_back(row);
    while (s->NextResult()) {
    }
    return rows;
}

// Statements this session holds prepared on the server whose text
// contains tag.
Int64 PreparedOnServer(IBackendConnection& c, const String& tag)
{
    return std::get<Int64>(
        Rows(c, u"SELECT count(*) FROM pg_prepared_statements WHERE strpos(statement, '" + tag + u"') > 0")[0][0]);
}

}  // namespace odbcprepared

// PostgreSQL's driver loses a small block of its own when the server
// refuses a kept plan whose rows changed shape (below); leaks inside the
// driver are not this program's to find.
extern "C" const char* __lsan_default_suppressions() { return "leak:psqlodbcw.so\n"; }

using namespace odbcprepared;

TEST(OdbcPrepared, RepeatedTextIsPreparedOnceAndFollowsParameterTypes)
{
    KVX_REQUIRE_PG(cluster);
    auto c = Open(cluster);
    Rows(*c, u"CREATE TEMP TABLE rp1 (id int, name varchar(20))");
    for (int i = 1; i <= 20; ++i)
        Rows(*c, u"INSERT INTO rp1 VALUES (?, ?) /*rp1-insert*/",
             {Param(TBackendType::Int32, Int64(i)), Param(TBackendType::WString, String(i, u'x'))});
    auto sum = Rows(*c, u"SELECT sum(id)::int, sum(length(name))::int FROM rp1");
    EXPECT_EQ(std::get<Int64>(sum[0][0]), 210);
    EXPECT_EQ(std::get<Int64>(sum[0][1]), 210);
    EXPECT_EQ(PreparedOnServer(*c, u"rp1-insert"), 1);
    // A text without parameters is run directly, as a batch is.
    EXPECT_EQ(PreparedOnServer(*c, u"sum(length(name))"), 0);

    // One text, parameters of changing types: each answer is the one a
    // fresh session gives for that type (a plan kept for an integer would
    // round the double and refuse the text).
    const String typeOf = u"SELECT (?)::text AS t /*rp1-type*/";
    const std::vector<TBackendParam> cases = {
        Param(TBackendType::Int32, Int64(1)),         Param(TBackendType::WString, String(u"a")),
        Param(TBackendType::Int32, Int64(2)),         Param(TBackendType::Double, 2.5),
        Param(TBackendType::Timestamp, TBackendTimestamp{2026, 1, 2, 3, 4, 5, 0}),
        Param(TBackendType::Int64, Int64(1) << 40),
    };
    for (const TBackendParam& p : cases) {
        auto fresh = Open(cluster);
        const String expected = std::get<String>(Rows(*fresh, typeOf, {p})[0][0]);
        EXPECT_EQ(std::get<String>(Rows(*c, typeOf, {p})[0][0]), expected) << int(p.Type);
    }
    EXPECT_EQ(PreparedOnServer(*c, u"rp1-type"), 1);
}

TEST(OdbcPrepared, FailuresAndOverlapsDoNotLeakIntoLaterRuns)
{
    KVX_REQUIRE_PG(cluster);
    auto c = Open(cluster);
    const String divide = u"SELECT 100 / ? /*rp2-divide*/";
    EXPECT_EQ(std::get<Int64>(Rows(*c, divide, {Param(TBackendType::Int32, Int64(4))})[0][0]), 25);
    try {
        Rows(*c, divide, {Param(TBackendType::Int32, Int64(0))});
        FAIL() << "a division by zero must fail";
    } catch (const EBackendError& e) {
        ASSERT_FALSE(e.GetDiags().empty());
        EXPECT_EQ(e.GetDiags()[0].SqlState, u"22012");
    }
    EXPECT_EQ(std::get<Int64>(Rows(*c, divide, {Param(TBackendType::Int32, Int64(5))})[0][0]), 20);
    EXPECT_LE(PreparedOnServer(*c, u"rp2-divide"), 1);

    // Two runs of one text open at once, the first still reading.
    const String series = u"SELECT g FROM generate_series(1, ?) g /*rp2-series*/";
    std::vector<TBackendParam> three = {Param(TBackendType::Int32, Int64(3))};
    std::vector<TBackendParam> five = {Param(TBackendType::Int32, Int64(5))};
    auto first = c->CreateStatement();
    first->Execute(series, &three);
    std::vector<TBackendValue> row;
    ASSERT_TRUE(first->Fetch(row));
    EXPECT_EQ(std::get<Int64>(row[0]), 1);
    auto second = c->CreateStatement();
    second->Execute(series, &five);
    Int64 secondSum = 0;
    while (second->Fetch(row))
        secondSum += std::get<Int64>(row[0]);
    EXPECT_EQ(secondSum, 15);
    Int64 firstSum = 1;
    while (first->Fetch(row))
        firstSum += std::get<Int64>(row[0]);
    EXPECT_EQ(firstSum, 6);
    first.reset();
    second.reset();
    EXPECT_EQ(Rows(*c, series, {Param(TBackendType::Int32, Int64(2))}).size(), 2u);

    // A table changed under a kept plan so that its rows change shape.
    Rows(*c, u"CREATE TEMP TABLE rp2 (id int)");
    Rows(*c, u"INSERT INTO rp2 VALUES (1)");
    const String all = u"SELECT * FROM rp2 WHERE id = ? /*rp2-all*/";
    EXPECT_EQ(Rows(*c, all, {Param(TBackendType::Int32, Int64(1))})[0].size(), 1u);
    Rows(*c, u"ALTER TABLE rp2 ADD COLUMN name text DEFAULT 'n'");
    auto changed = Rows(*c, all, {Param(TBackendType::Int32, Int64(1))});
    ASSERT_EQ(changed.size(), 1u);
    ASSERT_EQ(changed[0].size(), 2u);
    EXPECT_EQ(std::get<String>(changed[0][1]), u"n");
}

// A kept handle keeps its parameters' buffers, bound once, from one run to
// the next: each run sends its own value whatever the run before it sent,
// longer, shorter, null or empty, texts and binaries alike.
TEST(OdbcPrepared, EachRunSendsItsOwnValueThroughTheKeptBuffers)
{
    KVX_REQUIRE_PG(cluster);
    auto c = Open(cluster);
    Rows(*c, u"CREATE TEMP TABLE rp5 (id int, t varchar(100), b bytea)");
    const auto bytes = [](std::size_t n, Byte from) {
        TBytes b(n);
        for (std::size_t i = 0; i < n; ++i)
            b[i] = Byte(from + i);
        return b;
    };
    const std::vector<std::pair<TBackendValue, TBackendValue>> runs = {
        {String(50, u'x'), bytes(50, 1)}, {String(u"ab"), bytes(2, 7)}, {std::monostate{}, std::monostate{}},
        {String(), TBytes{}},             {String(80, u'z'), bytes(80, 3)}, {String(u"q"), bytes(1, 9)},
    };
    for (std::size_t i = 0; i < runs.size(); ++i)
        Rows(*c, u"INSERT INTO rp5 VALUES (?, ?, ?) /*rp5-insert*/",
             {Param(TBackendType::Int32, Int64(i)), Param(TBackendType::WString, runs[i].first),
              Param(TBackendType::Bytes, runs[i].second)});
    EXPECT_EQ(PreparedOnServer(*c, u"rp5-insert"), 1);
    const auto stored = Rows(*c, u"SELECT t, b FROM rp5 ORDER BY id");
    ASSERT_EQ(stored.size(), runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stored[i][0], runs[i].first);
        EXPECT_EQ(stored[i][1], runs[i].second);
    }
}

// A kept handle's first result stays bound to the buffers of its columns
// from one run to the next: each run reads its own row, of every kind
// bound (numbers, a Boolean, a time, a short text) and of the long text
// read apart, nulls included, also after a run the server refused (its
// handle is freed) and after parameters of another type prepare the text
// again. Each answer is what the text with the values written in gives.
TEST(OdbcPrepared, EachRunReadsItsOwnRowThroughTheKeptColumns)
{
    KVX_REQUIRE_PG(cluster);
    auto c = Open(cluster);
    Rows(*c, u"CREATE TEMP TABLE rp6 (id int, i int, big bigint, d float8, flag bool, ts timestamp, "
             u"t varchar(20), long text)");
    Rows(*c, u"INSERT INTO rp6 VALUES (1, 7, 9000000000, 0.5, true, '2026-01-02 03:04:05', 'one', repeat('a', 3000)), "
             u"(2, -1, -2, -2.25, false, '1999-12-31 23:59:59', 'second row', 'b'), "
             u"(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL), (4, 0, 0, 0, true, '2000-02-29 00:00:00', '', '')");
    const String columns = u"SELECT i, big, d, flag, ts, t, long, 100 / ";
    // Divisor and row of each run; a zero divisor is refused.
    const std::vector<std::pair<int, int>> runs = {{1, 1}, {2, 2}, {4, 3}, {5, 4}, {0, 2}, {10, 2}, {20, 1}, {25, 3}};
    for (std::size_t k = 0; k < runs.size(); ++k) {
        SCOPED_TRACE(k);
        const auto [divisor, id] = runs[k];
        // The last two runs give the divisor as a text: the text is
        // prepared again for it.
        const bool asText = k + 2 >= runs.size();
        const String sql = columns + (asText ? u"?::int" : u"?") + u" FROM rp6 WHERE id = ? /*rp6*/";
        std::vector<TBackendParam> params = {
            asText ? Param(TBackendType::WString, IntToStr(divisor)) : Param(TBackendType::Int32, Int64(divisor)),
            Param(TBackendType::Int32, Int64(id))};
        if (divisor == 0) {
            EXPECT_THROW(Rows(*c, sql, params), EBackendError);
            continue;
        }
        const auto got = Rows(*c, sql, params);
        const auto want = Rows(*c, columns + IntToStr(divisor) + u" FROM rp6 WHERE id = " + IntToStr(id));
        EXPECT_EQ(got, want);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(std::get<Int64>(got[0][7]), 100 / divisor);
    }
    EXPECT_LE(PreparedOnServer(*c, u"rp6"), 2);
}

TEST(OdbcPrepared, KeptStatementsAreBoundedAndEndWithTheSession)
{
    KVX_REQUIRE_PG(cluster);
    auto c = Open(cluster);
    for (int i = 0; i < 50; ++i) {
        const String sql = u"SELECT ?::int + " + String(1, u'0' + i % 10) + String(1, u'0' + i / 10) + u" /*rp3*/";
        EXPECT_EQ(std::get<Int64>(Rows(*c, sql, {Param(TBackendType::Int32, Int64(1000))})[0][0]),
                  1000 + (i % 10) * 10 + i / 10);
    }
    const Int64 kept = PreparedOnServer(*c, u"/*rp3*/");
    EXPECT_GE(kept, 1);
    EXPECT_LE(kept, 33);  // the driver drops a freed one with its next statement

    // A new session prepares afresh; nothing of the last one is reused.
    c->Disconnect();
    c->Connect(cluster->GetOdbcConnectionString(), 10);
    EXPECT_EQ(PreparedOnServer(*c, u"/*rp3*/"), 0);
    EXPECT_EQ(std::get<Int64>(Rows(*c, u"SELECT ?::int + 00 /*rp3*/", {Param(TBackendType::Int32, Int64(7))})[0][0]),
              7);
    EXPECT_EQ(PreparedOnServer(*c, u"/*rp3*/"), 1);
}

// Statements without parameters run on handles the connection hands from
// one statement to the next: a statement dropped in the middle of its
// rows, or one the server refused, leaves nothing to the next, and a new
// session of the same connection never gets a handle of the last one.
TEST(OdbcPrepared, DirectHandlesServeLaterStatementsOfTheirSessionOnly)
{
    KVX_REQUIRE_PG(cluster);
    auto c = Open(cluster);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            auto s = c->CreateStatement();
            s->Execute(u"SELECT x FROM generate_series(1, 500) AS x; SELECT 2", nullptr);
            std::vector<TBackendValue> row;
            ASSERT_TRUE(s->Fetch(row));
        }
        EXPECT_EQ(std::get<String>(Rows(*c, u"SELECT 'after a partial read'")[0][0]), u"after a partial read");
        EXPECT_THROW(Rows(*c, u"SELECT FROM WHERE"), EBackendError);
        EXPECT_EQ(std::get<Int64>(Rows(*c, u"SELECT 40 + " + String(1, u'0' + round))[0][0]), 40 + round);
        c->Disconnect();
        c->Connect(cluster->GetOdbcConnectionString(), 10);
    }
}

// A handle serves statements with different time-outs one after another:
// each run has its own statement's, set or not, and so does the server's
// statement_timeout the driver sends for it.
TEST(OdbcPrepared, EachRunHasItsOwnStatementsTimeOut)
{
    KVX_REQUIRE_PG(cluster);
    auto c = Open(cluster);
    const Cardinal runs[] = {7, 0, 0, 3, 3, 7, 0};
    for (const Cardinal seconds : runs) {
        for (const bool prepared : {false, true}) {
            auto s = c->CreateStatement();
            s->SetQueryTimeout(seconds);
            std::vector<TBackendParam> params{odbcprepared::Param(TBackendType::Int32, Int64(1))};
            s->Execute(prepared ? u"SELECT current_setting('statement_timeout') WHERE 1 = ?"
                                : u"SELECT current_setting('statement_timeout')",
                       prepared ? &params : nullptr);
            std::vector<TBackendValue> row;
            ASSERT_TRUE(s->Fetch(row));
            EXPECT_EQ(std::get<String>(row[0]), seconds ? IntToStr(Integer(seconds)) + u"s" : String(u"0"))
                << seconds << (prepared ? " prepared" : " direct");
        }
    }
}
