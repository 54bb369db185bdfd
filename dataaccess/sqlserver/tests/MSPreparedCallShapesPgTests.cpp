// A prepared stored procedure executed again and again on the private
// PostgreSQL server while its parameters change shape between the
// executions: another value type, a decimal of another precision and
// scale, a null. What the command keeps from one execution to the next
// (the parameters' server types, the parameter accessor) must follow each
// change: the server computes its answer from the values it received.
#include "OLEDBConnectionTestSupport.h"
#include "sqlserver/MSAccess.h"

#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

using namespace OLEDBConnTest;

namespace MSPreparedCallShapesPgTest {

TBcd Dec(const char16_t* Text) { return StrToBcd(Text, TFormatSettings::Invariant()); }

// The tests' connection, with the schema their functions live in, the
// function made anew from its definition and its call prepared.
void PrepareOn(TMSConnection& c, TMSStoredProc& sp, const char16_t* Name, const String& Definition)
{
    c.SetLoginPrompt(false);
    c.SetDatabase(u"msshape");
    c.Connect();
    c.ExecSQL(u"CREATE SCHEMA IF NOT EXISTS msshape");
    c.ExecSQL(u"CREATE OR REPLACE FUNCTION msshape." + String(Name) + Definition);
    sp.SetConnection(&c);
    sp.SetStoredProcName(Name);
    sp.Prepare();
}

TEST(MSPreparedCallShapesPg, EachExecutionSendsTheValuesInTheirOwnShape)
{
    KVX_REQUIRE_PG(cluster);
    RegisterPg(cluster);
    TMSConnection c(nullptr);
    TMSStoredProc sp(nullptr);
    PrepareOn(c, sp, u"Show",
              u"(OUT return_value int, a varchar, b numeric, OUT c text) "
              u"AS $$ SELECT 1, coalesce(a, '<null>') || '/' || coalesce(b::text, '<null>') $$ LANGUAGE sql");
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

// Texts of every length, nulls and dates with a time of day, one after the
// other into the same prepared call: each execution's values reach the
// server whole, whatever the execution before sent (a shorter text leaves
// nothing of a longer one, a null nothing of a text), and a date goes
// without its time of day.
TEST(MSPreparedCallShapesPg, GeneratedTextsAndDatesReachTheServerAsSet)
{
    KVX_REQUIRE_PG(cluster);
    RegisterPg(cluster);
    TMSConnection c(nullptr);
    TMSStoredProc sp(nullptr);
    PrepareOn(c, sp, u"Echo",
              u"(OUT return_value int, t varchar, d date, OUT c text) "
              u"AS $$ SELECT 1, coalesce(t, '<null>') || '/' || coalesce(length(t)::text, '-') || '/' || "
              u"coalesce(d::text, '<null>') $$ LANGUAGE sql");
    TParam* t = sp.ParamByName(u"t");
    TParam* d = sp.ParamByName(u"d");
    // Letters of one, two and three UTF-8 bytes and a pair of surrogates.
    const String letters[] = {u"a", u"Z", u"\u00e9", u"\u4e2d", u"\U0001F600", u" "};
    const unsigned seed = 1217u;
    std::srand(seed);
    for (int i = 0; i < 60; ++i) {
        const int kind = std::rand() % 8;
        String text;
        int points = 0;
        const int length = kind == 0 ? 0 : std::rand() % (kind < 4 ? 8 : 300);
        for (int k = 0; k < length; ++k) {
            const String& l = letters[std::rand() % 6];
            text += l;
            points += 1;
        }
        const bool nullText = kind == 1;
        const bool nullDate = std::rand() % 5 == 0;
        const int day = std::rand() % 28 + 1;
        const double timeOfDay = (std::rand() % 1000) / 1000.0;
        std::string replay = "seed " + std::to_string(seed) + ", case " + std::to_string(i);
        if (nullText)
            t->Clear();
        else
            t->SetAsString(text);
        if (nullDate)
            d->Clear();
        else
            d->SetAsDate(EncodeDate(2021, 3, Word(day)) + timeOfDay);
        sp.ExecProc();
        char date[16];
        std::snprintf(date, sizeof date, "2021-03-%02d", day);
        const std::string expected = (nullText ? std::string("<null>/-") : StringToUTF8(text) + "/" + std::to_string(points)) +
                                     "/" + (nullDate ? std::string("<null>") : std::string(date));
        EXPECT_EQ(StringToUTF8(sp.ParamByName(u"c")->GetAsString()), expected) << replay;
    }
    UnregisterSqlServerClasses();
}

// Texts held in the command's buffer (an input that comes back, an output)
// from one execution to the next: a longer text, a shorter one, a null,
// a call the server refuses in between; each execution reads back what the
// server made of its own values only. (An input that comes back is given
// the room of the value sent: the server's answer here is no longer.)
TEST(MSPreparedCallShapesPg, GeneratedTextsComeBackAsTheServerMadeThem)
{
    KVX_REQUIRE_PG(cluster);
    RegisterPg(cluster);
    TMSConnection c(nullptr);
    TMSStoredProc sp(nullptr);
    PrepareOn(c, sp, u"Back",
              u"(OUT return_value int, INOUT t varchar, OUT u varchar) "
              u"AS $$ BEGIN IF t = 'refuse' THEN RAISE EXCEPTION 'refused'; END IF; "
              u"return_value := 1; u := coalesce(length(t)::text, '-'); t := upper(t); END $$ LANGUAGE plpgsql");
    TParam* t = sp.ParamByName(u"t");
    const unsigned seed = 1219u;
    std::srand(seed);
    for (int i = 0; i < 60; ++i) {
        const int kind = std::rand() % 6;
        const String text = kind == 0 ? String() : String(std::size_t(std::rand() % (kind < 3 ? 5 : 400)), Char(u'a' + i % 26));
        const std::string replay = "seed " + std::to_string(seed) + ", case " + std::to_string(i);
        if (kind == 1)
            t->Clear();
        else
            t->SetAsString(kind == 5 && i % 2 ? String(u"refuse") : text);
        bool refused = false;
        try {
            sp.ExecProc();
        } catch (const Exception&) {
            refused = true;
        }
        EXPECT_EQ(refused, kind == 5 && i % 2) << replay;
        if (refused)
            continue;
        TParam* back = sp.ParamByName(u"t");
        TParam* u = sp.ParamByName(u"u");
        if (kind == 1) {
            EXPECT_TRUE(back->GetIsNull()) << replay;
            EXPECT_EQ(StringToUTF8(u->GetAsString()), "-") << replay;
        } else {
            EXPECT_EQ(StringToUTF8(back->GetAsString()), StringToUTF8(UpperCase(text))) << replay;
            EXPECT_EQ(StringToUTF8(u->GetAsString()), std::to_string(text.size())) << replay;
        }
    }
    UnregisterSqlServerClasses();
}

}  // namespace MSPreparedCallShapesPgTest
