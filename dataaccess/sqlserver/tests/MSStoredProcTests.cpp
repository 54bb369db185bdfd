// The stored procedure component: the service's road on the private
// PostgreSQL (name set while connected, parameters described with the
// return value, prepare, bind with and without "@", execute, outputs,
// unprepare), and on the scripted server how often the server is asked to
// describe a procedure.
#include "OLEDBConnectionTestSupport.h"

#include "sqlserver/MSAccess.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

using namespace OLEDBConnTest;

namespace MSStoredProcTest {

String StoredProcMessage(const std::function<void()>& Action)
{
    try {
        Action();
    } catch (const Exception& E) {
        return E.GetMessage();
    }
    return u"<no error>";
}

std::size_t CatalogRequests(const TTestServer& Server, std::size_t From)
{
    std::size_t n = 0;
    for (const String& Entry : LogSince(Server, From))
        n += Entry == u"<catalog>";
    return n;
}

std::vector<String> ParamNames(const TMSStoredProc& P)
{
    std::vector<String> Names;
    for (int I = 0; I < P.GetParams()->GetCount(); ++I)
        Names.push_back(P.GetParams()->GetItem(I)->GetName());
    return Names;
}

// The tests' connection, with the schema their functions live in.
void ConnectToProcSchema(TMSConnection& c)
{
    c.SetLoginPrompt(false);
    c.SetDatabase(u"msproc");
    c.Connect();
    c.ExecSQL(u"CREATE SCHEMA IF NOT EXISTS msproc");
}

TEST(MSStoredProcPg, TheServiceRoadDescribesBindsExecutesAndReadsOutputs)
{
    KVX_REQUIRE_PG(cluster);
    RegisterPg(cluster);
    TMSConnection c(nullptr);
    ConnectToProcSchema(c);
    c.ExecSQL(u"CREATE OR REPLACE FUNCTION msproc.AddMul(OUT return_value int, a int, INOUT b int, OUT c int) "
              u"AS $$ SELECT 7, a + b, a * b $$ LANGUAGE sql");

    TMSStoredProc sp(nullptr);
    sp.SetConnection(&c);
    sp.SetStoredProcName(u"  AddMul  ");
    EXPECT_EQ(sp.GetStoredProcName(), u"AddMul");
    // Connected: the call is built and described at once.
    EXPECT_FALSE(sp.GetSQL()->GetText().empty());
    ASSERT_EQ(ParamNames(sp), (std::vector<String>{u"RETURN_VALUE", u"a", u"b", u"c"}));
    EXPECT_EQ(sp.ParamByName(u"RETURN_VALUE")->GetParamType(), ptResult);
    EXPECT_EQ(sp.ParamByName(u"b")->GetParamType(), ptInputOutput);

    sp.Prepare();
    EXPECT_TRUE(sp.GetPrepared());
    sp.ParamByName(u"@a")->SetAsInteger(6);
    sp.ParamByName(u"b")->SetAsInteger(7);
    // The same name again keeps what was bound.
    sp.SetStoredProcName(u"AddMul");
    EXPECT_EQ(sp.ParamByName(u"a")->GetAsInteger(), 6);
    sp.ExecProc();
    EXPECT_EQ(sp.ParamByName(u"RETURN_VALUE")->GetAsInteger(), 7);
    EXPECT_EQ(sp.ParamByName(u"@b")->GetAsInteger(), 13);
    EXPECT_EQ(sp.ParamByName(u"c")->GetAsInteger(), 42);
    sp.UnPrepare();
    EXPECT_FALSE(sp.GetPrepared());

    // Run again without preparing: the call exists, the values go anew.
    sp.ParamByName(u"a")->SetAsInteger(2);
    sp.ParamByName(u"b")->SetAsInteger(3);
    sp.ExecProc();
    EXPECT_EQ(sp.ParamByName(u"c")->GetAsInteger(), 6);
    EXPECT_THROW(sp.ParamByName(u"@nope"), EDatabaseError);
    UnregisterSqlServerClasses();
}

// A prepared call run again and again gives each execution's own outputs,
// as the server computes them for the same arguments in a query, and a
// call that fails (one whose function raises after making its row among
// them) fails every time it does, the next call unharmed.
TEST(MSStoredProcPg, RepeatedCallsGiveEachCallsOutputsAndRaiseWhereTheServerDoes)
{
    KVX_REQUIRE_PG(cluster);
    RegisterPg(cluster);
    TMSConnection c(nullptr);
    ConnectToProcSchema(c);
    c.ExecSQL(u"CREATE OR REPLACE FUNCTION msproc.AddMulLate(OUT return_value int, a int, INOUT b int, OUT c int) "
              u"AS $$ SELECT r, s, t FROM (SELECT 7 AS r, a + b AS s, a * b AS t, 1 AS k UNION ALL "
              u"SELECT 1 / (a - a), 0, 0, 2 WHERE a < 0) q ORDER BY k $$ LANGUAGE sql");
    c.ExecSQL(u"CREATE OR REPLACE FUNCTION msproc.AddMulRaise(OUT return_value int, a int, INOUT b int, OUT c int) "
              u"AS $$ BEGIN return_value := a; c := a * b; b := a + b; "
              u"IF a < 0 THEN RAISE EXCEPTION 'negative %', a; END IF; END $$ LANGUAGE plpgsql");

    TMSQuery answer(nullptr);
    answer.SetConnection(&c);
    for (const char16_t* name : {u"AddMulLate", u"AddMulRaise"}) {
        TMSStoredProc sp(nullptr);
        sp.SetConnection(&c);
        sp.SetStoredProcName(name);
        sp.Prepare();
        const unsigned seed = 1211u + unsigned(name[6]);
        std::srand(seed);
        for (int i = 0; i < 40; ++i) {
            const int a = std::rand() % 21 - 5;
            const bool nullB = std::rand() % 6 == 0;
            const int b = std::rand() % 41 - 20;
            const std::string replay = "seed " + std::to_string(seed) + ", case " + std::to_string(i) + ": " +
                                       StringToUTF8(name) + "(" + std::to_string(a) + ", " +
                                       (nullB ? std::string("NULL") : std::to_string(b)) + ")";
            sp.ParamByName(u"a")->SetAsInteger(a);
            if (nullB)
                sp.ParamByName(u"b")->Clear();
            else
                sp.ParamByName(u"b")->SetAsInteger(b);
            String error;
            try {
                sp.ExecProc();
            } catch (const Exception& E) {
                error = E.GetMessage();
            }
            answer.Close();
            answer.GetSQL()->SetText(String(u"SELECT * FROM msproc.") + name + u"(" + IntToStr(a) + u", " +
                                     (nullB ? String(u"NULL") : IntToStr(b)) + u")");
            String serverError;
            try {
                answer.Open();
            } catch (const Exception& E) {
                serverError = E.GetMessage();
            }
            EXPECT_EQ(error.empty(), serverError.empty()) << replay << ": " << StringToUTF8(error + serverError);
            if (!error.empty() || !serverError.empty())
                continue;
            for (const char16_t* out : {u"return_value", u"b", u"c"}) {
                TField* f = answer.FieldByName(out);
                TMSParam* p = sp.ParamByName(out);
                EXPECT_EQ(p->GetIsNull(), f->GetIsNull()) << replay << " " << StringToUTF8(out);
                if (!f->GetIsNull() && !p->GetIsNull()) {
                    EXPECT_EQ(p->GetAsInteger(), f->GetAsInteger()) << replay << " " << StringToUTF8(out);
                }
            }
        }
    }
    UnregisterSqlServerClasses();
}

TEST(MSStoredProc, DescriptionIsAskedOnceAndOnlyWhenNeeded)
{
    auto server = NewScriptedServer();
    RegisterScripted(server);
    TMSConnection c(nullptr);
    c.SetServer(u"srv");
    c.SetLoginPrompt(false);

    TMSStoredProc sp(nullptr);
    sp.SetConnection(&c);
    EXPECT_EQ(StoredProcMessage([&] { sp.Prepare(); }), u"StoredProcName must be defined");

    // Disconnected: nothing is built until the first prepare, which
    // connects by itself.
    sp.SetStoredProcName(u"DoIt");
    EXPECT_TRUE(sp.GetSQL()->GetText().empty());
    EXPECT_EQ(sp.GetParams()->GetCount(), 0);
    std::size_t from = LogSize(*server);
    sp.Prepare();
    EXPECT_TRUE(c.GetConnected());
    EXPECT_EQ(CatalogRequests(*server, from), 1u);
    EXPECT_NE(sp.GetSQL()->GetText().find(u"DoIt"), String::npos);
    sp.UnPrepare();

    // Connected: exactly one request when the name is set, none after.
    from = LogSize(*server);
    sp.SetStoredProcName(u"Other");
    EXPECT_EQ(CatalogRequests(*server, from), 1u);
    sp.Prepare();
    sp.UnPrepare();
    EXPECT_EQ(CatalogRequests(*server, from), 1u);

    // Parameters defined by hand build the call without asking.
    TMSStoredProc byHand(nullptr);
    byHand.SetConnection(&c);
    byHand.SetStoredProcName(u"Manual");
    byHand.GetSQL()->Clear();
    for (const Char* Name : {u"x", u"y"}) {
        TMSParam* p = static_cast<TMSParam*>(byHand.GetParams()->Add());
        p->SetName(Name);
        p->SetDataType(ftInteger);
        p->SetParamType(ptInput);
    }
    from = LogSize(*server);
    byHand.PrepareSQL();
    EXPECT_EQ(CatalogRequests(*server, from), 0u);
    EXPECT_NE(byHand.GetSQL()->GetText().find(u"Manual"), String::npos);
    EXPECT_EQ(byHand.GetParams()->GetCount(), 2);

    // A copy on a connected connection describes the procedure anew; a
    // copy without one takes the name only.
    TMSStoredProc copy(nullptr);
    from = LogSize(*server);
    copy.Assign(&sp);
    EXPECT_EQ(copy.GetStoredProcName(), u"Other");
    EXPECT_EQ(CatalogRequests(*server, from), 1u);
    TMSStoredProc loose(nullptr);
    TMSStoredProc target(nullptr);
    loose.SetStoredProcName(u"Loose");
    target.Assign(&loose);
    EXPECT_EQ(target.GetStoredProcName(), u"Loose");
    EXPECT_TRUE(target.GetSQL()->GetText().empty());
    // Opening an unprepared procedure builds its call first.
    TMSStoredProc opened(nullptr);
    opened.SetConnection(&c);
    c.Disconnect();
    opened.SetStoredProcName(u"Rows");
    EXPECT_NE(StoredProcMessage([&] { opened.Open(); }), u"No SQL statement provided");
    EXPECT_NE(opened.GetSQL()->GetText().find(u"Rows"), String::npos);
    UnregisterSqlServerClasses();
}

}  // namespace MSStoredProcTest
