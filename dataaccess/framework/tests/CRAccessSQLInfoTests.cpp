#include "framework/CRAccessSQLInfo.h"

#include "rtl/Exceptions.h"
#include "rtl/Lists.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

std::string U8(const String& S)
{
    std::string r;
    for (Char c : S)
        r += c < 128 ? static_cast<char>(c) : '?';
    return r;
}

using TableList = std::vector<std::pair<String, String>>;

TableList Tables(const String& SQL, const TSQLInfo& Info = DefaultSQLInfo())
{
    TCRTablesInfo tables;
    Info.ParseTablesInfo(SQL, &tables);
    TableList out;
    for (Integer i = 0; i < tables.GetCount(); ++i) {
        EXPECT_EQ(tables.GetItem(i)->GetIndex(), i);
        out.emplace_back(tables.GetItem(i)->GetTableName(), tables.GetItem(i)->GetTableAlias());
    }
    return out;
}

class TUpperSQLInfo : public TSQLInfo {
public:
    using TSQLInfo::TSQLInfo;
    TIdentCase IdentCase() const override { return icUpper; }
};

class TLocalBracketSQLInfo : public TSQLInfo {
public:
    using TSQLInfo::TSQLInfo;
    Char LeftQuote() const override { return u'['; }
    Char RightQuote() const override { return u']'; }
};

} // namespace

TEST(SQLInfoTables, FromClauseGivesTablesAndAliases)
{
    const struct {
        const Char* SQL;
        TableList Expected;
    } cases[] = {
        {u"select * from dbo.Orders o join Customers c on c.Id = o.CustId where o.Id > 1",
         {{u"dbo.Orders", u"o"}, {u"Customers", u"c"}}},
        // A derived table adds nothing, and its inner FROM is not read.
        {u"select * from (select x from Inner1 i) s, T2 where 1 = 1", {{u"T2", u""}}},
        {u"select * from T1 left outer join (with w as (select 1 a) select * from w) d on 1=1", {{u"T1", u""}}},
        // Same table twice: one entry without aliases, two with different aliases.
        {u"select * from t, t", {{u"t", u""}}},
        {u"select * from t a, t b", {{u"t", u"a"}, {u"t", u"b"}}},
        {u"select * from t as x order by 1", {{u"t", u"x"}}},
        // Names spelled like keywords are names and keep their letters.
        {u"select * from dbo.Transaction Lock", {{u"dbo.Transaction", u"Lock"}}},
        // A name followed by a bracket is a function.
        {u"select * from dbo.fn(1, 2) f, t2", {{u"t2", u""}}},
        // Bracketed join lists are read; comments are skipped.
        {u"select * from (a join b on a.id = b.id) /* c */ join c -- x\n on c.id = a.id",
         {{u"a", u""}, {u"b", u""}, {u"c", u""}}},
        // LEFT( in a join condition is the string function, not a join.
        {u"select * from a left join b on left(a.x, 2) = b.y group by a.x", {{u"a", u""}, {u"b", u""}}},
        {u"select * from \"My Table\" m, \"Plain\"", {{u"\"My Table\"", u"m"}, {u"Plain", u""}}},
        {u"select a from t where a in (select b from u)", {{u"t", u""}}},
        {u"select 1", {}},
        {u"update t set x = 1", {}},
        {u"select * from", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Tables(c.SQL), c.Expected) << U8(c.SQL);
}

TEST(SQLInfoTables, DeepBracketsAndLexerErrors)
{
    // Deep nesting is walked, not recursed into.
    String sql = u"select * from ";
    for (int i = 0; i < 100000; ++i)
        sql += u'(';
    sql += u"t";
    EXPECT_EQ(Tables(sql), (TableList{{u"t", u""}}));

    // A character the lexer cannot read stops the parse with its error; the
    // tables found before it stay.
    TCRTablesInfo tables;
    EXPECT_THROW(DefaultSQLInfo().ParseTablesInfo(u"select * from a, b on \x01", &tables), Exception);
    ASSERT_EQ(tables.GetCount(), 2);
    EXPECT_EQ(tables.IndexByName(u"b"), 1);
}

TEST(SQLInfoTables, IndexesFollowNamesAliasesAndUpdates)
{
    TCRTablesInfo tables;
    TCRTableInfo* a = tables.Add();
    a->SetTableName(u"Orders");
    a->SetTableAlias(u"o");
    TCRTableInfo* b = tables.Add();
    b->SetTableName(u"Customers");
    b->SetTableAlias(u"c");

    EXPECT_EQ(tables.IndexByName(u"customers"), 1);
    EXPECT_EQ(tables.IndexByAlias(u"O"), 0);
    EXPECT_EQ(tables.FindByName(u"Nothing"), nullptr);
    EXPECT_EQ(tables.FindByNameAndAlias(u"ORDERS", u"o"), a);
    EXPECT_EQ(tables.FindByNameAndAlias(u"Orders", u"x"), nullptr);
    EXPECT_EQ(tables.IndexOf(b), 1);

    tables.SetCaseSensitive(true);
    EXPECT_EQ(tables.IndexByName(u"customers"), -1);
    EXPECT_EQ(tables.IndexByName(u"Customers"), 1);

    // During an update the indexes are stale; lookups scan the entries.
    tables.BeginUpdate();
    tables.Add()->SetTableName(u"Lines");
    EXPECT_EQ(tables.IndexByName(u"Lines"), 2);
    tables.EndUpdate();
    EXPECT_EQ(tables.IndexByName(u"Lines"), 2);

    // A replaced entry leaves the indexes too.
    auto replacement = std::make_unique<TCRTableInfo>(nullptr);
    replacement->SetTableName(u"Invoices");
    tables.SetItem(0, std::move(replacement));
    EXPECT_EQ(tables.IndexByName(u"Orders"), -1);
    EXPECT_EQ(tables.IndexByName(u"Invoices"), 0);
    EXPECT_EQ(tables.GetItem(0)->GetOwner(), &tables);
    tables.SetItem(7, std::make_unique<TCRTableInfo>(nullptr)); // ignored

    try {
        tables.GetItem(-1);
        FAIL();
    } catch (const EListError& e) {
        EXPECT_EQ(e.GetMessage(), u"List index out of bounds (-1)");
    }
    tables.Clear();
    EXPECT_EQ(tables.GetCount(), 0);
    EXPECT_EQ(tables.IndexByName(u"Invoices"), -1);
}

TEST(SQLInfoColumns, SelectListItems)
{
    TColumnsInfo columns;
    DefaultSQLInfo().ParseColumnsInfo(u"select distinct a, t.b as bb, s.t.c, \"Q\".\"x y\" z, count(*) cnt, "
                                      u"'x' y, NULL, (select max(v) from u) m, t.*, a + 1 from t, (select q from r)",
                                      &columns);
    struct Col {
        String Name, Table, Expr, Alias;
    };
    const std::vector<Col> expected = {
        {u"a", u"", u"", u""},
        {u"b", u"t", u"", u"bb"},
        {u"c", u"s.t", u"", u""},
        {u"x y", u"Q", u"", u"z"},
        // A function call contributes its name and its closing bracket.
        {u"", u"", u"count)", u"cnt"},
        {u"", u"", u"'x'", u"y"},
        {u"", u"", u"NULL", u""},
        {u"", u"", u")", u"m"},
        {u"*", u"t", u"", u""},
        {u"", u"", u"a+1", u""},
    };
    ASSERT_EQ(columns.GetCount(), static_cast<Integer>(expected.size()));
    for (Integer i = 0; i < columns.GetCount(); ++i) {
        const TColumnInfo* c = columns.GetItem(i);
        const Col& e = expected[static_cast<std::size_t>(i)];
        EXPECT_EQ(c->Name, e.Name) << i;
        EXPECT_EQ(c->Table, e.Table) << i;
        EXPECT_EQ(c->Expr, e.Expr) << i;
        EXPECT_EQ(c->Alias, e.Alias) << i;
        EXPECT_EQ(c->TableIndex, -1);
    }

    columns.Clear();
    DefaultSQLInfo().ParseColumnsInfo(u"update t set a = 1", &columns);
    DefaultSQLInfo().ParseColumnsInfo(u"select from t", &columns);
    EXPECT_EQ(columns.GetCount(), 0);
}

TEST(SQLInfoNames, QuotingRules)
{
    const TSQLInfo& info = DefaultSQLInfo();
    const struct {
        const Char* Value;
        bool Needed;
    } cases[] = {
        {u"", false}, {u"Name_1$", false}, {u"a", false}, {u"1a", true},
        {u"_a", true}, {u"a b", true},     {u"a-b", true}, {u"\u00e9t\u00e9", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(info.QuotesNeeded(c.Value), c.Needed) << U8(c.Value);

    EXPECT_EQ(info.QuoteIfNeed(u"1a"), u"\"1a\"");
    EXPECT_EQ(info.QuoteIfNeed(u"a1"), u"a1");
    EXPECT_EQ(info.Quote(u"\"x\""), u"\"x\"");
    EXPECT_EQ(info.UnQuote(u"\"x\""), u"x");
    EXPECT_EQ(info.UnQuote(u"\""), u"\"");
    EXPECT_EQ(TSQLInfo::ToStringConst(u"it's"), u"'it''s'");

    // Upper-case folding: only unquoted letters fold; a name of upper-case
    // letters needs no quotes there, a lower-case one does.
    TUpperSQLInfo upper(nullptr);
    EXPECT_TRUE(upper.QuotesNeeded(u"abc"));
    EXPECT_EQ(upper.NormalizeName(u"dbo.Orders"), u"DBO.ORDERS");
    EXPECT_EQ(upper.NormalizeName(u"\"Mixed\".\"UP\""), u"\"Mixed\".UP");
    EXPECT_EQ(upper.NormalizeName(u"\"Mixed\"", false, true), u"Mixed");
    EXPECT_EQ(upper.NormalizeName(u"dbo.Orders", true, false), u"\"dbo\".\"Orders\"");

    // A quoted part holding a dot stays one part.
    EXPECT_EQ(info.NormalizeName(u"\"a.b\".c"), u"\"a.b\".c");
    EXPECT_EQ(info.NormalizeName(u"x.\"a.b\".\"c\""), u"x.\"a.b\".c");
    EXPECT_EQ(info.NormalizeName(u"a..b."), u"a..b.");
}

TEST(SQLInfoNames, SplitObjectName)
{
    TSQLObjectInfo o;
    DefaultSQLInfo().SplitObjectName(u"cat.\"sch.x\".obj", o);
    EXPECT_EQ(o.Catalog, u"cat");
    EXPECT_EQ(o.Schema, u"\"sch.x\"");
    EXPECT_EQ(o.Name, u"obj");
    EXPECT_EQ(o.DBLink, u"");

    DefaultSQLInfo().SplitObjectName(u"a.b.c.d", o);
    EXPECT_EQ(o.Catalog, u"b");
    EXPECT_EQ(o.Schema, u"c");
    EXPECT_EQ(o.Name, u"d");

    DefaultSQLInfo().SplitObjectName(u"obj", o);
    EXPECT_EQ(o.Name, u"obj");
    EXPECT_EQ(o.Schema, u"");

    // Distinct left and right quotes.
    TLocalBracketSQLInfo brackets(nullptr);
    brackets.SplitObjectName(u"[db].[s.x].[o.b]", o);
    EXPECT_EQ(o.Catalog, u"[db]");
    EXPECT_EQ(o.Schema, u"[s.x]");
    EXPECT_EQ(o.Name, u"[o.b]");
    EXPECT_EQ(brackets.NormalizeName(u"[s.x].[Plain]"), u"[s.x].Plain");
    EXPECT_EQ(brackets.QuoteIfNeed(u"a b"), u"[a b]");
}

TEST(SQLInfoNames, NameLists)
{
    TStringList list;
    DefaultSQLInfo().NamesToList(u"  a ; b,, ;c  ", &list);
    ASSERT_EQ(list.GetCount(), 3);
    EXPECT_EQ(list.Get(0), u"a");
    EXPECT_EQ(list.Get(1), u"b");
    EXPECT_EQ(list.Get(2), u"c");
    EXPECT_EQ(DefaultSQLInfo().NamesFromList(&list), u"a;b;c");
    DefaultSQLInfo().NamesToList(u"", &list);
    EXPECT_EQ(list.GetCount(), 0);
}
