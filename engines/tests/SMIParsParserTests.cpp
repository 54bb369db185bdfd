// Tokenizer and tree builder of the expression engine: token texts and
// types, quoting, word operators, error texts, and the precedence of every
// operator as the tree's shape shows it.
#include "SMIParsTestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char* TypeName(TTokenType t)
{
    switch (t) {
    case ttString: return "S";
    case ttNumeric: return "N";
    case ttParenthesis: return "P";
    case ttOperation: return "O";
    case ttParamDelimitor: return "D";
    default: return "?";
    }
}

// "S:a O:+ S:b"
std::string Tokens(const String& text)
{
    TExpParser parser;
    ReadAll(parser, text);
    std::string r;
    for (Integer i = 0; i < parser.TokenCount(); ++i) {
        if (i) r += " ";
        r += std::string(TypeName(parser.GetToken(i)->GetTokenType())) + ":" + U8(parser.GetToken(i)->GetText());
    }
    return r;
}

TEST(SMIParsTokenizer, SplitsTextIntoTypedTokens)
{
    struct Case {
        String text;
        std::string tokens;
    } cases[] = {
        {u"a+b", "S:a O:+ S:b"},
        {u"x>=10", "S:x O:>= N:10"},
        {u"'a b'c", "S:'a b'c"},
        {u"first name", "S:firstname"},
        {u"12 34", "N:12 N:34"},
        {u"(a)AND(b)", "P:( S:a P:) O:AND P:( S:b P:)"},
        {u"[my field]", "S:[my field]"},
        {u"F(a,b2)", "S:F P:( S:a D:, S:b2 P:)"},
        {u"  1.5 ", "N:1.5"},
        {u"\"say \"\"hi\"\"\"", "S:\"say \"\"hi\"\"\""},
        // Runs of operator characters are the operators they are made of.
        {u"3*-2", "N:3 O:* O:- N:2"},
        {u"2^-1", "N:2 O:^ O:- N:1"},
        {u"a<>-b", "S:a O:<> O:- S:b"},
        {u"a!=b", "S:a O:!= S:b"},
        {u"--1", "O:- O:- N:1"},
        // AND, OR and NOT standing as words are operators in any case of
        // letters; inside a name or brackets they are not.
        {u"a AND b", "S:a O:AND S:b"},
        {u"a and b or not c", "S:a O:and S:b O:or O:not S:c"},
        {u"NOT a", "O:NOT S:a"},
        {u"x AND(y)", "S:x O:AND P:( S:y P:)"},
        {u"'a b' OR c", "S:'a b' O:OR S:c"},
        {u"ANDROID x", "S:ANDROIDx"},
        {u"band b", "S:bandb"},
        {u"[a AND b]", "S:[a AND b]"},
    };
    for (const Case& c : cases) EXPECT_EQ(Tokens(c.text), c.tokens) << U8(c.text);
}

TEST(SMIParsTokenizer, EmptyExpressionAndRestart)
{
    TExpParser parser;
    parser.SetExpression(u" \t ");
    EXPECT_EQ(parser.GetExpression(), u"");
    EXPECT_EQ(parser.ReadFirstToken(), nullptr);
    TExpNode root(nullptr, parser.GetTokenList(), nullptr);
    root.Build();
    EXPECT_EQ(root.GetNodeToken(), nullptr);

    // ReadFirstToken starts over and drops the tokens read before.
    ReadAll(parser, u"a+b");
    EXPECT_EQ(parser.TokenCount(), 3);
    parser.SetExpression(u"c");
    EXPECT_EQ(parser.ReadFirstToken()->GetText(), u"c");
    EXPECT_EQ(parser.TokenCount(), 1);
}

TEST(SMIParsTokenizer, IllegalCharacterNamesItsPosition)
{
    TExpParser parser;
    parser.SetExpression(String(u"ab+") + Char(0) + u"c");
    EXPECT_EQ(ParseError([&] {
                  for (TExpToken* t = parser.ReadFirstToken(); t; t = parser.ReadNextToken()) {
                  }
              }),
              std::string("Parse error: illegal character \"\\u{0}\" at position 4."));
    // The tokens before the error stay.
    EXPECT_EQ(parser.TokenCount(), 2);
}

TEST(SMIParsBuild, ParenthesesAndCalls)
{
    struct Case {
        String text;
        std::string shape;
    } cases[] = {
        {u"((a))", "a"},
        {u"(a)+(b)", "(a + b)"},
        {u"()", "_"},
        {u"F(x)", "F[x]"},
        {u"F(a,(b))", "F[a; b]"},
        {u"COALESCE(,x)", "COALESCE[_; x]"},
        {u"F(G(1,2),3)", "F[G[1; 2]; 3]"},
        {u"GETDATE", "GETDATE"},
        {u"a+", "(a + _)"},
    };
    for (const Case& c : cases) EXPECT_EQ(Shape(c.text), c.shape) << U8(c.text);
}

TEST(SMIParsBuild, ErrorTexts)
{
    struct Case {
        String text;
        std::string message;
    } cases[] = {
        {u"(a))", "Compile error: parenthesis mismatch."},
        {u"a)+(b", "Compile error: parenthesis mismatch."},
        {u"1 2", "Compile error: syntax fault."},
        {u"F()", "Compile error: syntax fault."},
        {u"1,000-1", "Compile error: syntax fault."},
        {u"F(x(", "Compile error: syntax fault."},
        {u"F(a)(b)", "Function parse error."},
        {u"F(a,(b,c))", "Compile error: syntax fault."},
        {u"3!", "Compile error: syntax fault."},
        {u"a NOT b", "Compile error: syntax fault."},
        {u"*3", "Compile error: syntax fault."},
        {u"2+*3", "Compile error: syntax fault."},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseError([&] { Shape(c.text); }), c.message) << U8(c.text);
    EXPECT_EQ(ParseError([] { Shape(u"a b"); }), "");
}

// Operators from the tightest to the loosest: calls and parentheses; "^"
// (from the right); prefix "-" and "!"; "*" "/"; "+" "-"; comparisons;
// NOT; AND; OR. Equal ranks group from the left.
TEST(SMIParsBuild, PrecedenceTable)
{
    struct Case {
        String text;
        std::string shape;
    } cases[] = {
        {u"1+2*3", "(1 + (2 * 3))"},
        {u"1*2+3", "((1 * 2) + 3)"},
        {u"8-4-2", "((8 - 4) - 2)"},
        {u"8/4/2", "((8 / 4) / 2)"},
        {u"8-4+2", "((8 - 4) + 2)"},
        {u"8/4*2", "((8 / 4) * 2)"},
        {u"2^3^2", "(2 ^ (3 ^ 2))"},
        {u"2*3^2", "(2 * (3 ^ 2))"},
        {u"-2^2", "(- (2 ^ 2))"},
        {u"-2*3", "((- 2) * 3)"},
        {u"!3^2", "(! (3 ^ 2))"},
        {u"!3*2", "((! 3) * 2)"},
        {u"3*-2", "(3 * (- 2))"},
        {u"2^-1", "(2 ^ (- 1))"},
        {u"2^-1^2", "(2 ^ (- (1 ^ 2)))"},
        {u"a - -b", "(a - (- b))"},
        {u"--a", "(- (- a))"},
        {u"2*3=6", "((2 * 3) = 6)"},
        {u"a=1", "(a = 1)"},
        {u"a+1>=b*2", "((a + 1) >= (b * 2))"},
        {u"a<>b+1", "(a <> (b + 1))"},
        {u"NOT a=1", "(NOT (a = 1))"},
        {u"NOT a AND b", "((NOT a) AND b)"},
        {u"a AND NOT b", "(a AND (NOT b))"},
        {u"NOT NOT a", "(NOT (NOT a))"},
        {u"a=1 OR b=2 AND c=3", "((a = 1) OR ((b = 2) AND (c = 3)))"},
        {u"a=1 AND b=2 OR c=3", "(((a = 1) AND (b = 2)) OR (c = 3))"},
        {u"(a=1 OR b=2) AND c=3", "(((a = 1) OR (b = 2)) AND (c = 3))"},
        {u"a OR b OR c", "((a OR b) OR c)"},
        {u"x>1 AND x<5 OR NOT y", "(((x > 1) AND (x < 5)) OR (NOT y))"},
        {u"F(1+2,3)*2", "(F[(1 + 2); 3] * 2)"},
        {u"(1+2)*3", "((1 + 2) * 3)"},
    };
    for (const Case& c : cases) EXPECT_EQ(Shape(c.text), c.shape) << U8(c.text);
}

TEST(SMIParsBuild, DeepNestingIsRefused)
{
    auto nested = [](const String& open, const String& inner, int levels) {
        String s;
        for (int i = 0; i < levels; ++i) s += open;
        return s + inner + String(size_t(levels), u')');
    };
    const std::string tooDeep = "Compile error: expression nested too deeply.";
    EXPECT_EQ(ParseError([&] { Eval(nested(u"(", u"1+2", 100000)); }), tooDeep);
    EXPECT_EQ(ParseError([&] { Eval(nested(u"ABS(", u"1", 100000)); }), tooDeep);
    EXPECT_EQ(ParseError([&] { Eval(u"1" + nested(u"+(1", u"", 100000)); }), tooDeep);

    // Within the bound parentheses, calls and long flat sums evaluate.
    EXPECT_EQ(Eval(nested(u"(", u"1+2", TExpNode::MaxDepth)).AsDouble(), 3.0);
    EXPECT_EQ(Eval(nested(u"ABS(", u"-1", TExpNode::MaxDepth / 2)).AsDouble(), 1.0);
    String sum(u"1");
    for (int i = 1; i < TExpNode::MaxDepth - 2; ++i) sum += u"+1";
    EXPECT_EQ(Eval(sum).AsDouble(), double(TExpNode::MaxDepth - 2));
    // Past the bound a flat chain is refused too: each operand is a level.
    for (int i = 0; i < 10; ++i) sum += u"+1";
    EXPECT_EQ(ParseError([&] { Eval(sum); }), tooDeep);
}

} // namespace
