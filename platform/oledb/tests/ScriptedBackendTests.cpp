// The scripted backend replays its script faithfully: results in order,
// errors and messages where they are placed, outputs after the last result,
// and a cancel at whichever step a test chooses.
#include "oledb/ScriptedBackend.h"

#include <gtest/gtest.h>

namespace {

TBackendColumn Column(const char16_t* name, TBackendType type)
{
    TBackendColumn c;
    c.Name = name;
    c.Type = type;
    return c;
}

TScriptedBatch TwoRowSetsAndACount()
{
    TScriptedBatch b;
    TScriptedResult rows;
    rows.Columns = {Column(u"id", TBackendType::Int32)};
    rows.Rows = {{Int64(1)}, {Int64(2)}};
    TScriptedResult count;
    count.RowsAffected = 5;
    count.Messages = {TBackendDiag{u"01000", 0, u"printed", 0}};
    TScriptedResult failing;
    failing.Error = TScriptedFailure{TBackendFailure::General, {TBackendDiag{u"42000", 50000, u"raised", 16}}};
    b.Results = {rows, count, failing, rows};
    b.OutputValues = {Int64(7), String(u"out")};
    return b;
}

}  // namespace

TEST(ScriptedBackend, ReplaysResultsErrorsAndOutputs)
{
    auto server = std::make_shared<TScriptedServer>();
    server->OnExecute = [](const String&, const std::vector<TBackendParam>*) { return TwoRowSetsAndACount(); };
    auto c = server->CreateConnection();
    c->Connect(u"Server=x", 0);
    auto s = c->CreateStatement();

    std::vector<TBackendParam> params(3);
    params[0].Value = String(u"in");
    params[1].Direction = TParamDirection::ReturnValue;
    params[2].Direction = TParamDirection::InputOutput;
    s->Execute(u"exec p", &params);

    std::vector<TBackendValue> row;
    ASSERT_TRUE(s->Fetch(row));
    EXPECT_EQ(std::get<Int64>(row[0]), 1);
    ASSERT_TRUE(s->NextResult());  // rows left unread are skipped
    EXPECT_EQ(s->GetRowsAffected(), 5);
    EXPECT_FALSE(s->Fetch(row));
    auto messages = s->TakeMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Message, u"printed");
    EXPECT_TRUE(IsNullValue(params[1].Value));  // not before the end

    try {
        s->NextResult();
        FAIL();
    } catch (const EBackendError& e) {
        EXPECT_EQ(e.GetDiags()[0].NativeError, 50000);
    }
    // The batch goes on after the failed statement.
    ASSERT_TRUE(s->NextResult());
    ASSERT_TRUE(s->Fetch(row));
    EXPECT_FALSE(s->NextResult());
    EXPECT_EQ(std::get<String>(params[0].Value), u"in");
    EXPECT_EQ(std::get<Int64>(params[1].Value), 7);
    EXPECT_EQ(std::get<String>(params[2].Value), u"out");
    EXPECT_EQ(server->GetLog(), (std::vector<String>{u"CONNECT Server=x", u"exec p"}));
}

TEST(ScriptedBackend, CancelAtEachStep)
{
    for (TScriptStep at : {TScriptStep::Execute, TScriptStep::Fetch, TScriptStep::NextResult}) {
        auto server = std::make_shared<TScriptedServer>();
        server->OnExecute = [](const String&, const std::vector<TBackendParam>*) { return TwoRowSetsAndACount(); };
        server->OnStep = [at](TScriptStep step, IBackendStatement& st) {
            if (step == at)
                st.Cancel();
        };
        auto c = server->CreateConnection();
        c->Connect(u"", 0);
        auto s = c->CreateStatement();
        std::vector<TBackendValue> row;
        try {
            s->Execute(u"select", nullptr);
            while (s->Fetch(row)) {
            }
            s->NextResult();
            FAIL() << "step " << int(at);
        } catch (const EBackendError& e) {
            EXPECT_EQ(e.GetFailure(), TBackendFailure::Canceled) << "step " << int(at);
        }
        // Nothing is left current after a cancel.
        EXPECT_FALSE(s->NextResult());
    }
}
