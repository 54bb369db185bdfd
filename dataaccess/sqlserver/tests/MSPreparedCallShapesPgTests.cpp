// A prepared stored procedure executed again and again on the private
// PostgreSQL server while its parameters change shape between the
// executions: another value type, a decimal of another precision and
// scale, a null. What the command keeps from one execution to the next
// (the parameters' server types, the parameter accessor) must follow each
// change: the server computes its answer from the values it received.
#include "OLEDBConnectionTestSupport.h"
#include "sqlserver/MSAccess.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace OLEDBConnTest;

namespace MSPreparedCallShapesPgTest {

TBcd Dec(const char16_t* Text) { return StrToBcd(Text, TFormatSettings::Invariant()); }

TEST(MSPreparedCallShapesPg, EachExecutionSendsTheValuesInTheirOwnShape)
{
    KVX_REQUIRE_PG(cluster);
    RegisterPg(cluster);
    TMSConnection c(nullptr);
    c.SetLoginPrompt(false);
    c.SetDatabase(u"msshape");
    c.Connect();
    c.ExecSQL(u"CREATE SCHEMA IF NOT EXISTS msshape");
    c.ExecSQL(u"CREATE OR REPLACE FUNCTION msshape.Show(OUT return_value int, a varchar, b numeric, OUT c text) "
              u"AS $$ SELECT 1, coalesce(a, '<null>') || '/' || coalesce(b::text, '<null>') $$ LANGUAGE sql");

    TMSStoredProc sp(nullptr);
    sp.SetConnection(&c);
    sp.SetStoredProcName(u"Show");
    sp.Prepare();
    TParam* a = sp.ParamByName(u"a");
    TParam* b = sp.ParamByName(u"b");
    const struct {
        const char* Step;
        std::function<void()> Set;
        std::string Shown;
    } steps[] = {
        {"integer, decimal", [&] { a->SetAsInteger(5), b->SetAsFMTBCD(Dec(u"1.5")); }, "5/1.5"},
        {"text, more places", [&] { a->SetAsString(u"abc"), b->SetAsFMTBCD(Dec(u"12.345")); }, "abc/12.345"},
        {"float, wide decimal", [&] { a->SetAsFloat(1.5), b->SetAsFMTBCD(Dec(u"123456789.123456789")); },
         "1.5/123456789.123456789"},
        {"currency", [&] { b->SetAsCurrency(Currency::FromDouble(12.25)); }, "1.5/12.2500"},
        {"prepared anew", [&] { sp.UnPrepare(), sp.Prepare(); }, "1.5/12.2500"},
        {"bcd", [&] { b->SetAsBCD(Dec(u"1.5")); }, "1.5/1.5000"},
        {"nulls", [&] { a->Clear(), b->Clear(); }, "<null>/<null>"},
        {"long text", [&] { a->SetAsString(String(300, u'y')); }, std::string(300, 'y') + "/<null>"},
        {"date", [&] { a->SetAsDateTime(EncodeDate(2020, 1, 2)); }, "2020-01-02 00:00:00/<null>"},
        {"the first shape again", [&] { a->SetAsInteger(5), b->SetAsFMTBCD(Dec(u"1.5")); }, "5/1.5"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.Step);
        s.Set();
        sp.ExecProc();
        EXPECT_TRUE(sp.GetPrepared());
        EXPECT_EQ(StringToUTF8(sp.ParamByName(u"c")->GetAsString()), s.Shown);
    }
    UnregisterSqlServerClasses();
}

}  // namespace MSPreparedCallShapesPgTest
