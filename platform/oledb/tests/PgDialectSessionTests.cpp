// What a PostgreSQL dialect connection sends over the connection beneath
// it, seen through the scripted backend's log: the check before a commit
// only when a statement of the transaction failed, texts with parameters
// that are run again keep their server form and their call handling, and
// output values reach the caller's parameters whether or not some of them
// are taken from rows.
#include "oledb/PgDialect.h"
#include "oledb/ScriptedBackend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace {

struct TSession {
    std::shared_ptr<TScriptedServer> Server = std::make_shared<TScriptedServer>();
    std::unique_ptr<IBackendConnection> Connection;

    TSession()
    {
        Server->Kind = TServerKind::PostgreSQL;
        Connection = CreatePgDialectConnection(Server->CreateConnection(), u"ZNT");
        Connection->Connect(u"Driver=x", 0);
    }

    // The log from the first entry that mentions text on.
    std::vector<String> LogFrom(const String& text) const
    {
        std::vector<String> log = Server->GetLog();
        auto first = std::find_if(log.begin(), log.end(),
                                  [&](const String& e) { return e.find(text) != String::npos; });
        return std::vector<String>(first, log.end());
    }
};

TScriptedFailure Failure(const char16_t* state)
{
    return TScriptedFailure{TBackendFailure::General, {TBackendDiag{state, 1, u"failed", 16}}};
}

}  // namespace

TEST(PgDialectSession, CommitChecksTheTransactionOnlyAfterAFailure)
{
    TSession s;
    s.Server->OnExecute = [](const String& sql, const std::vector<TBackendParam>*) {
        TScriptedBatch b;
        if (sql.find(u"bad") != String::npos)
            b.ExecuteError = Failure(u"42601");
        return b;
    };
    s.Connection->SetAutoCommit(false);
    s.Connection->CreateStatement()->Execute(u"UPDATE t SET a = 1", nullptr);
    s.Connection->EndTransaction(true);
    EXPECT_EQ(s.LogFrom(u"UPDATE t"), (std::vector<String>{u"UPDATE t SET a = 1", u"COMMIT"}));

    // A failed statement: the next commit asks first; the one after it,
    // in a transaction where nothing failed, does not again.
    auto failing = s.Connection->CreateStatement();
    EXPECT_THROW(failing->Execute(u"bad statement", nullptr), EBackendError);
    s.Connection->EndTransaction(true);
    s.Connection->CreateStatement()->Execute(u"UPDATE t SET a = 2", nullptr);
    s.Connection->EndTransaction(true);
    EXPECT_EQ(s.LogFrom(u"bad statement"), (std::vector<String>{u"bad statement", u"SELECT 1", u"COMMIT",
                                                                   u"UPDATE t SET a = 2", u"COMMIT"}));

    // A rollback also ends the failed transaction.
    EXPECT_THROW(failing->Execute(u"bad again", nullptr), EBackendError);
    s.Connection->EndTransaction(false);
    s.Connection->EndTransaction(true);
    EXPECT_EQ(s.LogFrom(u"bad again"), (std::vector<String>{u"bad again", u"ROLLBACK", u"COMMIT"}));

    // The check still finds a transaction the server had failed.
    s.Server->OnExecute = [](const String& sql, const std::vector<TBackendParam>*) {
        TScriptedBatch b;
        if (sql.find(u"bad") != String::npos || sql == u"SELECT 1")
            b.ExecuteError = Failure(u"25P02");
        return b;
    };
    EXPECT_THROW(failing->Execute(u"bad once more", nullptr), EBackendError);
    try {
        s.Connection->EndTransaction(true);
        ADD_FAILURE() << "the commit of a failed transaction must fail";
    } catch (const EBackendError& e) {
        EXPECT_EQ(e.GetDiags().at(0).NativeError, 3998);
    }
    EXPECT_EQ(s.LogFrom(u"bad once more"), (std::vector<String>{u"bad once more", u"SELECT 1", u"ROLLBACK"}));
}

TEST(PgDialectSession, RepeatedTextsKeepTheirServerFormAndCallHandling)
{
    TSession s;
    // A procedure whose first parameter is its return value; the call
    // answers with the driver's row of outputs and then the outputs.
    s.Server->OnExecute = [](const String& sql, const std::vector<TBackendParam>*) {
        const auto oneValue = [](const Char* name, TBackendType type, Int64 value) {
            TScriptedResult r;
            TBackendColumn c;
            c.Name = name;
            c.Type = type;
            r.Columns = {c};
            r.Rows = {{value}};
            return r;
        };
        TScriptedBatch b;
        if (sql.find(u"pg_proc") != String::npos) {
            b.Results = {oneValue(u"count", TBackendType::Int64, 1)};
        } else if (sql.find(u"addcustomer") != String::npos) {
            b.Results = {oneValue(u"return_value", TBackendType::Int32, 0)};
            b.OutputValues = {Int64(0)};
        }
        return b;
    };
    auto statement = s.Connection->CreateStatement();
    for (int run = 0; run < 3; ++run) {
        std::vector<TBackendParam> params(2);
        params[0].Direction = TParamDirection::ReturnValue;
        params[1].Value = String(u"Key" + String(1, char16_t(u'0' + run)));
        statement->Execute(u"{? = CALL [dbo].[AddCustomer] (?)}", &params);
        // The driver's row is not shown; the return value arrives.
        EXPECT_TRUE(statement->GetColumns().empty()) << run;
        EXPECT_FALSE(statement->NextResult());
        EXPECT_EQ(std::get<Int64>(params[0].Value), 0) << run;
        statement->Execute(u"SELECT [Name] FROM [ZNT].[dbo].[Items] WHERE [Key] = ?", &params);
    }
    std::vector<String> calls, selects;
    int probes = 0;
    for (const String& e : s.LogFrom(u"pg_proc")) {
        if (e.find(u"pg_proc") != String::npos)
            ++probes;
        else if (e.find(u"CALL") != String::npos)
            calls.push_back(e);
        else
            selects.push_back(e);
    }
    EXPECT_EQ(probes, 1);  // the procedure is looked up once
    EXPECT_EQ(calls, std::vector<String>(3, u"{ CALL \"addcustomer\" (?, ?)}"));
    EXPECT_EQ(selects, std::vector<String>(3, u"SELECT \"name\" FROM \"znt\".\"items\" WHERE \"key\" = ?"));
}

TEST(PgDialectSession, OutputsReachTheCallersParametersWithOrWithoutRowOutputs)
{
    const auto param = [](TParamDirection direction, TBackendValue value) {
        TBackendParam p;
        p.Direction = direction;
        p.Type = TBackendType::Int64;
        p.Value = std::move(value);
        return p;
    };
    const auto row = [](Int64 value) {
        TScriptedResult r;
        TBackendColumn c;
        c.Name = u"v";
        c.Type = TBackendType::Int64;
        r.Columns = {c};
        r.Rows = {{value}};
        return r;
    };
    struct TCase {
        const char16_t* Sql;
        std::vector<TBackendParam> Params;
        TScriptedBatch Batch;
        std::size_t SentParams;  // what the statement beneath is given
        std::vector<TBackendValue> Expected;
    };
    TScriptedBatch call;
    call.Results = {row(5)};  // the driver's row of outputs, not shown
    call.OutputValues = {Int64(5), Int64(8)};
    TScriptedBatch identity;
    identity.Results = {TScriptedResult{}, row(42)};
    const TCase cases[] = {
        {u"{? = CALL [dbo].[AddCustomer] (?, ?)}",
         {param(TParamDirection::ReturnValue, {}), param(TParamDirection::Input, Int64(1)),
          param(TParamDirection::InputOutput, Int64(7))},
         call,
         3,
         {Int64(5), Int64(1), Int64(8)}},
        {u"INSERT INTO Orders (Name) VALUES (?) SET ? = SCOPE_IDENTITY()",
         {param(TParamDirection::Input, Int64(3)), param(TParamDirection::Output, {})},
         identity,
         1,
         {Int64(3), Int64(42)}},
    };
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const TCase& c = cases[n];
        TSession s;
        std::vector<std::vector<TBackendParam>> sent;
        s.Server->OnExecute = [&](const String& sql, const std::vector<TBackendParam>* params) {
            if (sql.find(u"pg_proc") != String::npos) {
                TScriptedBatch b;
                b.Results = {row(1)};
                return b;
            }
            sent.push_back(params ? *params : std::vector<TBackendParam>());
            return c.Batch;
        };
        std::vector<TBackendParam> params = c.Params;
        auto statement = s.Connection->CreateStatement();
        statement->Execute(c.Sql, &params);
        while (statement->NextResult()) {
        }
        ASSERT_EQ(sent.size(), 1u) << "case " << n;
        ASSERT_EQ(sent[0].size(), c.SentParams) << "case " << n;
        for (std::size_t i = 0; i < c.SentParams; ++i)
            EXPECT_EQ(sent[0][i].Value, c.Params[i].Value) << "case " << n << " parameter " << i;
        ASSERT_EQ(params.size(), c.Expected.size());
        for (std::size_t i = 0; i < params.size(); ++i)
            EXPECT_EQ(params[i].Value, c.Expected[i]) << "case " << n << " parameter " << i;
    }
}
