// Stored-procedure calls: the call and user texts from the descriptors,
// and parameter discovery through the procedure-parameters schema row set
// (with the master and tempdb look-ups) on the private PostgreSQL.
#include "OLEDBConnectionTestSupport.h"

#include "rtl/Utf.h"

using namespace OLEDBConnTest;

namespace {

TParamDesc* ProcsAddParam(TOLEDBCommand& Cmd, const String& Name, TParamDirection Dir)
{
    TParamDesc* p = Cmd.AddParam();
    p->SetName(Name);
    p->SetDataType(dtInt32);
    p->SetParamType(Dir);
    return p;
}

TEST(OLEDBProcs, CallTextsFromTheDescriptors)
{
    auto server = NewScriptedServer();
    auto c = OpenScripted(server);
    struct {
        const char16_t* Name;
        std::vector<std::pair<const char16_t*, TParamDirection>> Params;
        const char16_t* Call;
        const char16_t* User;
    } cases[] = {
        {u"name;1", {{u"RETURN_VALUE", pdResult}, {u"a", pdInput}, {u"b", pdOutput}},
         u"{? = CALL name;1 (?, ?)}", u"{:RETURN_VALUE = CALL name;1 (:a, :b)}"},
        {u"name;2", {{u"x", pdInput}}, u"{CALL name;2 (?)}", u"{CALL name;2 (:x)}"},
        // A return value further down still goes in front.
        {u"dbo.p", {{u"a", pdInput}, {u"r", pdResult}}, u"{? = CALL dbo.p (?)}", u"{:r = CALL dbo.p (:a)}"},
        {u"p", {{u"", pdInput}, {u"b", pdInputOutput}}, u"{CALL p (?, ?)}", u"{CALL p (?, :b)}"},
        {u"p;x", {}, u"{CALL \"p;x\"}", u"{CALL \"p;x\"}"},
    };
    for (const auto& t : cases) {
        TOLEDBCommand cmd;
        cmd.SetConnection(c.get());
        for (const auto& [name, dir] : t.Params)
            ProcsAddParam(cmd, name, dir);
        EXPECT_EQ(cmd.CreateProcCall(t.Name, false, false), t.User) << StringToUTF8(t.Name);
        EXPECT_EQ(cmd.GetSQL(), t.Call) << StringToUTF8(t.Name);
        EXPECT_EQ(cmd.GetUserSQL(), t.User) << StringToUTF8(t.Name);
    }

    TOLEDBCommand orphan;
    try {
        orphan.CreateProcCall(u"p", true, false);
        ADD_FAILURE() << "no error without a connection";
    } catch (const Exception& E) {
        EXPECT_EQ(E.GetMessage(), u"Connection is not defined");
    }
}

TEST(OLEDBProcs, SplitOverload)
{
    const std::tuple<const char16_t*, const char16_t*, const char16_t*> cases[] = {
        {u"p;12", u"p", u"12"}, {u"p", u"p", u""}, {u"p;", u"p;", u""}, {u"p;1a", u"p;1a", u""}};
    for (const auto& [in, name, number] : cases) {
        String n = in;
        EXPECT_EQ(TOLEDBCommand::SplitOverload(n), number) << StringToUTF8(in);
        EXPECT_EQ(n, name) << StringToUTF8(in);
    }
}

TEST(OLEDBProcs, DiscoveredProcedureRunsWithItsParameters)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPg(cluster, u"oledbprocs");
    c->ExecSQL(u"CREATE OR REPLACE FUNCTION oledbprocs.AddMul(OUT return_value int, a int, INOUT b int, OUT c int) "
               u"AS $$ SELECT 7, a + b, a * b $$ LANGUAGE sql");

    TOLEDBCommand cmd;
    cmd.SetConnection(c.get());
    EXPECT_EQ(cmd.CreateProcCall(u"AddMul", true, false), u"{:RETURN_VALUE = CALL AddMul (:a, :b, :c)}");
    EXPECT_EQ(cmd.GetSQL(), u"{? = CALL AddMul (?, ?, ?)}");
    TParamDescs& p = *cmd.GetParams();
    ASSERT_EQ(p.GetCount(), 4);
    const TParamDirection dirs[] = {pdResult, pdInput, pdInputOutput, pdOutput};
    for (Integer i = 0; i < 4; ++i) {
        EXPECT_EQ(p.GetItems(i)->GetParamType(), dirs[i]) << i;
        EXPECT_EQ(p.GetItems(i)->GetDataType(), dtInt32) << i;
    }
    p.GetItems(1)->SetValue(Variant(6));
    p.GetItems(2)->SetValue(Variant(7));
    cmd.SetProp(propStoredProcCall, Variant(true));
    cmd.Execute(1);
    EXPECT_EQ(p.GetItems(0)->GetValue().AsInteger(), 7);
    EXPECT_EQ(p.GetItems(2)->GetValue().AsInteger(), 13);
    EXPECT_EQ(p.GetItems(3)->GetValue().AsInteger(), 42);

    // An unknown procedure is no error: it is called without a list.
    TOLEDBCommand unknown;
    unknown.SetConnection(c.get());
    EXPECT_EQ(unknown.CreateProcCall(u"NoSuchProc", true, false), u"{CALL NoSuchProc}");
    EXPECT_EQ(unknown.GetParams()->GetCount(), 0);
}

// A procedure is described once per connection: the server is not asked
// again before every call. A procedure it does not know is asked about
// again (it may be created meanwhile), and a new connection reads every
// description afresh.
TEST(OLEDBProcs, DescriptionsAreKeptForTheConnection)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPg(cluster, u"oledbprocs4");
    c->ExecSQL(u"DROP FUNCTION IF EXISTS oledbprocs4.Later(int)");
    c->ExecSQL(u"DROP FUNCTION IF EXISTS oledbprocs4.Later(int, int)");
    const auto describe = [&](const String& name) {
        TOLEDBCommand cmd;
        cmd.SetConnection(c.get());
        return cmd.CreateProcCall(name, true, false);
    };
    EXPECT_EQ(describe(u"Later"), u"{CALL Later}");
    c->ExecSQL(u"CREATE FUNCTION oledbprocs4.Later(a int) RETURNS int AS $$ SELECT a $$ LANGUAGE sql");
    EXPECT_EQ(describe(u"Later"), u"{:RETURN_VALUE = CALL Later (:a)}");

    // Changed on the server: this connection keeps what it read.
    c->ExecSQL(u"DROP FUNCTION oledbprocs4.Later(int)");
    c->ExecSQL(u"CREATE FUNCTION oledbprocs4.Later(a int, b int) RETURNS int AS $$ SELECT a + b $$ LANGUAGE sql");
    EXPECT_EQ(describe(u"Later"), u"{:RETURN_VALUE = CALL Later (:a)}");

    c->Disconnect();
    c->Connect(String());
    EXPECT_EQ(describe(u"Later"), u"{:RETURN_VALUE = CALL Later (:a, :b)}");
}

TEST(OLEDBProcs, SystemProceduresInMasterAndTemporaryOnesInTempdb)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPg(cluster, u"oledbprocs2");
    c->ExecSQL(u"CREATE SCHEMA IF NOT EXISTS master");
    c->ExecSQL(u"CREATE SCHEMA IF NOT EXISTS tempdb");
    c->ExecSQL(u"CREATE OR REPLACE FUNCTION master.sp_kvxcheck(x int) RETURNS int AS $$ SELECT x $$ LANGUAGE sql");
    c->ExecSQL(u"CREATE OR REPLACE FUNCTION tempdb.\"#kvxtemp\"(y int) RETURNS int AS $$ SELECT y $$ LANGUAGE sql");

    TOLEDBCommand sp;
    sp.SetConnection(c.get());
    EXPECT_EQ(sp.CreateProcCall(u"sp_kvxcheck", true, false), u"{:RETURN_VALUE = CALL sp_kvxcheck (:x)}");
    TOLEDBCommand temp;
    temp.SetConnection(c.get());
    EXPECT_EQ(temp.CreateProcCall(u"#kvxtemp", true, false), u"{:RETURN_VALUE = CALL \"#kvxtemp\" (:y)}");
}

}  // namespace

namespace {

TEST(OLEDBProcs, EmptiedByteStringOutputIsStoredEmpty)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPg(cluster, u"oledbprocs3");
    c->ExecSQL(u"CREATE OR REPLACE FUNCTION oledbprocs3.EmptyBytes(INOUT b bytea) "
               u"AS $$ SELECT ''::bytea $$ LANGUAGE sql");
    TOLEDBCommand cmd;
    cmd.SetConnection(c.get());
    TParamDesc* b = cmd.AddParam();
    b->SetName(u"b");
    b->SetDataType(dtVarBytes);
    b->SetParamType(pdInputOutput);
    b->SetSize(10);
    b->SetValue(Variant(TBytes{1, 2, 3}));
    cmd.CreateProcCall(u"EmptyBytes", false, false);
    cmd.SetProp(propStoredProcCall, Variant(true));
    cmd.Execute(1);
    // What was sent does not survive: the procedure emptied it.
    EXPECT_FALSE(b->GetNull());
    EXPECT_TRUE(b->GetValue().AsBytes().empty());
}

}  // namespace
