// A TMSQuery whose fields mapping rules show as other types, edited on the
// private PostgreSQL server: what the server then holds (in its own text
// form) is the value written, for rules of the query and of the connection,
// and a new query with the same rule reads that value back.
#include "OLEDBConnectionTestSupport.h"
#include "sqlserver/MSAccess.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <functional>

namespace MSMappedWritesPgTest {

std::string U8(const String& S)
{
    return StringToUTF8(S);
}

std::unique_ptr<TMSConnection> OpenMappedTable(TPgCluster* Cluster)
{
    OLEDBConnTest::RegisterPg(Cluster);
    auto c = std::make_unique<TMSConnection>(nullptr);
    c->SetLoginPrompt(false);
    c->SetDatabase(u"postgres");
    c->Connect();
    c->ExecSQL(u"DROP TABLE IF EXISTS MsMapped");
    c->ExecSQL(u"CREATE TABLE MsMapped (ID int PRIMARY KEY, I int, S varchar(30), F float8, M text)");
    return c;
}

// The column as the server writes it out itself.
String ServerText(TMSConnection& C, const String& Column)
{
    TMSQuery q(nullptr);
    q.SetConnection(&C);
    q.SetSQLText(u"SELECT " + Column + u"::text AS V FROM MsMapped WHERE ID = 1");
    q.Open();
    return q.FieldByName(u"V")->GetAsString();
}

TEST(MSMappedWritesPg, RuleKindsWriteTheValueTheFieldShows)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenMappedTable(cluster);
    struct TCase {
        const Char* Rule;
        const Char* Column;
        std::function<void(TField*)> Write;
        const Char* Shown;
        const Char* Server;
    };
    const TCase Cases[] = {
        {u"[I] -> String(30)", u"I", [](TField* F) { F->SetAsString(u"5"); }, u"5", u"5"},
        {u"[I] -> Float", u"I", [](TField* F) { F->SetAsFloat(8.0); }, u"8", u"8"},
        {u"[I] -> Boolean", u"I", [](TField* F) { F->SetAsBoolean(true); }, u"True", u"1"},
        {u"[I] -> Largeint", u"I", [](TField* F) { F->SetAsLargeInt(-77); }, u"-77", u"-77"},
        {u"[I] -> FMTBCD(10, 0)", u"I", [](TField* F) { F->SetAsString(u"123"); }, u"123", u"123"},
        {u"[I] -> WideString(30)", u"I", [](TField* F) { F->SetAsString(u"6"); }, u"6", u"6"},
        {u"[S] -> Integer", u"S", [](TField* F) { F->SetAsInteger(42); }, u"42", u"42"},
        {u"[S] -> Float", u"S", [](TField* F) { F->SetAsFloat(2.5); }, u"2.5", u"2.5"},
        {u"[F] -> Integer", u"F", [](TField* F) { F->SetAsInteger(17); }, u"17", u"17"},
        {u"[F] -> String(30)", u"F", [](TField* F) { F->SetAsString(u"1.75"); }, u"1.75", u"1.75"},
        {u"[M] -> Memo", u"M", [](TField* F) { F->SetAsString(u"memo text"); }, u"memo text", u"memo text"},
    };
    {
        // The text column is a wide memo without a rule: the memo rule
        // below shows it as the other kind.
        TMSQuery q(nullptr);
        q.SetConnection(c.get());
        q.SetSQLText(u"SELECT M FROM MsMapped");
        q.Open();
        EXPECT_EQ(q.FieldByName(u"M")->GetDataType(), ftWideMemo);
    }
    for (const bool OnConnection : {false, true}) {
        for (const TCase& T : Cases) {
            SCOPED_TRACE(U8(T.Rule) + (OnConnection ? " on the connection" : " on the query"));
            // Changing the rules disconnects: only when there are some.
            if (c->GetDataTypeMap()->GetCount() > 0)
                c->GetDataTypeMap()->Clear();
            c->ExecSQL(u"DELETE FROM MsMapped");
            // Null reads under any rule.
            c->ExecSQL(u"INSERT INTO MsMapped (ID) VALUES (1)");
            try {
                if (OnConnection)
                    c->GetDataTypeMap()->AddRules(T.Rule);
                auto open = [&](TMSQuery& q) {
                    q.SetConnection(c.get());
                    q.SetSQLText(u"SELECT ID, I, S, F, M FROM MsMapped WHERE ID = 1");
                    if (!OnConnection)
                        q.GetDataTypeMap()->AddRules(T.Rule);
                    q.Open();
                };
                TFieldType Type;
                {
                    TMSQuery q(nullptr);
                    open(q);
                    TField* F = q.FieldByName(T.Column);
                    Type = F->GetDataType();
                    q.Edit();
                    T.Write(F);
                    q.Post();
                }
                {
                    TMSQuery q(nullptr);
                    open(q);
                    EXPECT_EQ(q.FieldByName(T.Column)->GetDataType(), Type);
                    EXPECT_EQ(U8(q.FieldByName(T.Column)->GetAsString()), U8(T.Shown));
                }
                if (c->GetDataTypeMap()->GetCount() > 0)
                    c->GetDataTypeMap()->Clear();
                EXPECT_EQ(U8(ServerText(*c, T.Column)), U8(T.Server));
            } catch (const Exception& E) {
                ADD_FAILURE() << U8(E.GetMessage());
            }
        }
    }
    OLEDBConnTest::UnregisterSqlServerClasses();
}

} // namespace MSMappedWritesPgTest
