// The SQL Server lexer: its keywords, bracket-quoted names and the clause
// order that decides where a condition goes.
#include "sqlserver/MSParser.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<std::pair<Integer, String>> Lexems(const String& Text)
{
    TMSParser p(Text);
    std::vector<std::pair<Integer, String>> out;
    String lexem;
    for (Integer code = p.GetNext(lexem); code != lcEnd; code = p.GetNext(lexem))
        out.emplace_back(code, lexem);
    return out;
}

} // namespace

TEST(MSParser, KeywordsOfTheDialect)
{
    const auto lx = Lexems(u"SELECT TOP 5 a FROM t OPTION (FAST 1) GO END");
    ASSERT_GE(lx.size(), 9u);
    EXPECT_EQ(lx[0].first, 138);            // SELECT, a generic keyword
    EXPECT_EQ(lx[1].first, kwMSTop);
    EXPECT_EQ(lx[3].first, lcIdent);
    EXPECT_EQ(lx[6].first, kwMSOption);
    EXPECT_EQ(lx[lx.size() - 2].first, kwMSGo);
    // The dialect's END replaces the generic one, so the code is certain.
    EXPECT_EQ(lx.back().first, kwMSEnd);
    // Words outside the table stay identifiers.
    EXPECT_EQ(Lexems(u"topx").front().first, lcIdent);
}

TEST(MSParser, BracketAndDoubleQuotedNamesAreOneIdentifier)
{
    const auto lx = Lexems(u"SELECT * FROM [my table] JOIN \"x y\" ON [a].[b]=1");
    EXPECT_EQ(lx[3], (std::pair<Integer, String>{lcIdent, u"[my table]"}));
    EXPECT_EQ(lx[5], (std::pair<Integer, String>{lcIdent, u"\"x y\""}));
    EXPECT_EQ(lx[7].second, u"[a]");
    EXPECT_EQ(lx[9].second, u"[b]");
    // A bracket inside a bracketed name needs no escape for the lexer: the
    // name ends at the first "]".
    const auto tail = Lexems(u"[a]b]");
    EXPECT_EQ(tail.front(), (std::pair<Integer, String>{lcIdent, u"[a]"}));
    // An unclosed name runs to the end instead of past it.
    EXPECT_EQ(Lexems(u"[open").front(), (std::pair<Integer, String>{lcIdent, u"[open"}));
}

TEST(MSParser, ConditionGoesBeforeTheFirstLaterClause)
{
    const auto cls = SQLParserClassOf<TMSParser>();
    EXPECT_EQ(SQLAddWhere(u"SELECT * FROM t ORDER BY a OPTION (MAXDOP 1)", u"x = 1", cls, u"&"),
              u"SELECT * FROM t\r\nWHERE x = 1  ORDER BY a OPTION (MAXDOP 1)");
    EXPECT_EQ(SQLAddWhere(u"SELECT * FROM t OPTION (MAXDOP 1)", u"x = 1", cls, u"&"),
              u"SELECT * FROM t\r\nWHERE x = 1  OPTION (MAXDOP 1)");
    EXPECT_EQ(SQLAddWhere(u"SELECT * FROM [order] WHERE y = 2 COMPUTE SUM(y)", u"x = 1", cls, u"&"),
              u"SELECT * FROM [order] WHERE (y = 2) AND x = 1  COMPUTE SUM(y)");

    TMSParser p(u"");
    EXPECT_EQ(p.CompareClauseLexems(131, kwMSOption), -1);
    EXPECT_EQ(p.CompareClauseLexems(kwMSCompute, 111), -1);
    EXPECT_FALSE(p.IsClauseLexem(142));  // UNION is no clause of this dialect
}
