#include "store/CRParser.h"

#include "rtl/Exceptions.h"
#include "rtl/Streams.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

struct Lex {
    Integer Code;
    String Text;
    bool operator==(const Lex& o) const { return Code == o.Code && Text == o.Text; }
};

std::ostream& operator<<(std::ostream& os, const Lex& l)
{
    std::string s;
    for (Char c : l.Text)
        s += c < 128 ? static_cast<char>(c) : '?';
    return os << "{" << l.Code << ", \"" << s << "\"}";
}

std::vector<Lex> LexAll(TParser& P)
{
    std::vector<Lex> out;
    String lexem;
    for (Integer code; (code = P.GetNext(lexem)) != lcEnd;)
        out.push_back({code, lexem});
    return out;
}

template <class T = TParser>
std::vector<Lex> LexText(const String& Text, const std::function<void(TParser&)>& Setup = nullptr)
{
    T p(Text);
    if (Setup)
        Setup(p);
    return LexAll(p);
}

const TSQLParserClass SQLClass = SQLParserClassOf<TSQLParser>();

std::string Narrow(const String& S)
{
    std::string r;
    for (Char c : S)
        r += c == u'\r' ? std::string("\\r") : c == u'\n' ? std::string("\\n") : std::string(1, static_cast<char>(c));
    return r;
}

} // namespace

// ---------------------------------------------------------------------------
// Base lexer

TEST(Lexer, DefaultTablesTokenSequences)
{
    struct Case {
        const char* Name;
        String Text;
        std::vector<Lex> Expected;
    };
    const std::vector<Case> cases = {
        {"dotted name", u"a.b", {{lcIdent, u"a"}, {14, u"."}, {lcIdent, u"b"}}},
        {"number and ident", u"12.50x", {{lcNumber, u"12.50"}, {lcIdent, u"x"}}},
        {"separator without digit", u"12.", {{lcNumber, u"12"}, {14, u"."}}},
        {"no two-char symbols", u"<>", {{18, u"<"}, {20, u">"}}},
        {"doubled quote ends the string", u"'It''s'", {{lcString, u"It"}, {lcString, u"s"}}},
        {"both quote kinds", u"\"a b\" 'c'", {{lcString, u"a b"}, {lcString, u"c"}}},
        {"unterminated string runs to the end", u"x 'abc", {{lcIdent, u"x"}, {lcString, u"abc"}}},
        {"keywords upper-cased", u"a and not b Or c",
         {{lcIdent, u"a"}, {29, u"AND"}, {30, u"NOT"}, {lcIdent, u"b"}, {31, u"OR"}, {lcIdent, u"c"}}},
        {"underscore starts an identifier", u"_x1 _", {{lcIdent, u"_x1"}, {lcIdent, u"_"}}},
        {"line comment", u"a // rest\nb", {{lcIdent, u"a"}, {lcComment, u"// rest"}, {lcIdent, u"b"}}},
        {"opening /*/ does not close", u"/*/ x */ y", {{lcComment, u"/*/ x */"}, {lcIdent, u"y"}}},
        {"unterminated comment", u"a /* b", {{lcIdent, u"a"}, {lcComment, u"/* b"}}},
        {"non-ASCII letters", u"\u00e9t\u00e9 1", {{lcIdent, u"\u00e9t\u00e9"}, {lcNumber, u"1"}}},
    };
    for (const auto& c : cases) {
        const std::vector<Lex> got = LexText(c.Text, [](TParser& p) { p.SetDecSeparator(u'.'); });
        EXPECT_EQ(got, c.Expected) << c.Name;
    }
}

TEST(Lexer, CommentsOmittedOrReturned)
{
    EXPECT_EQ(LexText(u"/*/ x */", [](TParser& p) { p.SetOmitComment(true); }), std::vector<Lex>{});
    // Text inside a comment that starts "/*/" is never lexed as code.
    EXPECT_EQ(LexText<TSQLParser>(u"select /*/ :p */ 1", [](TParser& p) { p.SetOmitComment(true); }),
              (std::vector<Lex>{{138, u"SELECT"}, {lcNumber, u"1"}}));
    EXPECT_EQ(LexText(u"a/**/b"), (std::vector<Lex>{{lcIdent, u"a"}, {lcComment, u"/**/"}, {lcIdent, u"b"}}));
    EXPECT_EQ(LexText(u"a // c", [](TParser& p) { p.SetOmitInlineComment(true); }),
              (std::vector<Lex>{{lcIdent, u"a"}, {15, u"/"}, {15, u"/"}, {lcIdent, u"c"}}));
}

TEST(Lexer, QuotedStringKeepsQuotes)
{
    EXPECT_EQ(LexText(u"'ab' 'c", [](TParser& p) { p.SetQuotedString(true); }),
              (std::vector<Lex>{{lcString, u"'ab'"}, {lcString, u"'c"}}));
}

TEST(Lexer, BlanksAndPositions)
{
    TParser p(u"a  b");
    p.SetOmitBlank(false);
    String lexem;
    EXPECT_EQ(p.GetNext(lexem), lcIdent);
    EXPECT_EQ(p.GetNext(lexem), lcBlank);
    EXPECT_EQ(lexem, u"  ");
    EXPECT_EQ(p.PrevPos(), 1);
    EXPECT_EQ(p.CurrPos(), 3);
    EXPECT_EQ(p.GetNext(lexem), lcIdent);
    EXPECT_EQ(p.PrevPrevPos(), 1);
    EXPECT_EQ(p.GetNext(lexem), lcEnd);
    EXPECT_EQ(lexem, u"");

    TParser q(u"ab  cd");
    q.GetNext(lexem);
    q.GetNext(lexem);
    EXPECT_EQ(q.PrevPos(), 2); // blanks skipped: the end of the lexem before
    EXPECT_EQ(q.CurrPos(), 6);
    EXPECT_EQ(q.PrevCol(), 2);
    EXPECT_EQ(q.CurrCol(), 6);
}

TEST(Lexer, LineCounting)
{
    TParser p(u"a\r\nb\nc");
    LexAll(p);
    EXPECT_EQ(p.CurrLine(), 2);

    TParser q(u"x\r\r\n/* 1\n2 */ y\n  z");
    String lexem;
    q.SetOmitComment(true);
    q.GetNext(lexem);
    EXPECT_EQ(q.GetNext(lexem), lcIdent);
    EXPECT_EQ(lexem, u"y");
    EXPECT_EQ(q.CurrLine(), 3);
    EXPECT_EQ(q.GetNext(lexem), lcIdent);
    EXPECT_EQ(q.CurrLine(), 4);
    EXPECT_EQ(q.PrevLine(), 3);
    EXPECT_EQ(q.CurrCol(), 3); // just after "z", two blanks into the line
}

TEST(Lexer, BackRescansTheSameLexemAndLine)
{
    TParser p(u"a\nb c");
    String lexem;
    p.GetNext(lexem);
    EXPECT_EQ(p.GetNext(lexem), lcIdent);
    EXPECT_EQ(p.CurrLine(), 1);
    p.Back();
    EXPECT_EQ(p.CurrPos(), 1);
    EXPECT_EQ(p.GetNext(lexem), lcIdent);
    EXPECT_EQ(lexem, u"b");
    EXPECT_EQ(p.CurrLine(), 1);
}

TEST(Lexer, ToLexemVariants)
{
    TParser p(u"select :p");
    EXPECT_TRUE(p.ToLexem(String(u":")));
    EXPECT_EQ(p.CurrPos(), 8);

    TParser q(u"x 'SELECT' select");
    EXPECT_TRUE(q.ToLexem(String(u"Select")));
    EXPECT_EQ(q.CurrPos(), 17); // the string never meets it
    TParser r(u"a b");
    EXPECT_FALSE(r.ToLexem(String(u"c")));

    TSQLParser s(u"a (b) b");
    EXPECT_EQ(s.ToLexem(lcIdent, false), lcIdent);
    EXPECT_EQ(s.ToLexem(-999, false), lcEnd);
    TSQLParser t(u"(x) x");
    t.ToLexem(lcIdent, true);
    EXPECT_EQ(t.CurrPos(), 5);
    TSQLParser u(u"WITH c AS (SELECT 1) SELECT");
    EXPECT_EQ(u.ToLexem({145, 138}), 145);
    EXPECT_EQ(u.ToLexem({138}), 138);
    EXPECT_EQ(u.CurrPos(), 27);
    EXPECT_EQ(u.ToLexem(std::vector<Integer>{138}), lcEnd);
}

TEST(Lexer, UnknownSymbolRaises)
{
    for (Char c : {Char(0x0C), Char(0x01), Char(0x7F)}) {
        TParser p(String(u"a ") + c);
        String lexem;
        p.GetNext(lexem);
        try {
            p.GetNext(lexem);
            FAIL() << "no exception for " << int(c);
        } catch (const Exception& e) {
            EXPECT_EQ(e.ClassName(), u"Exception");
            EXPECT_EQ(e.GetMessage(), u"Parser: The unknown symbol '" + String(1, c) + u"'  $" +
                                          (c == 0x0C ? u"000C" : c == 1 ? u"0001" : u"007F"));
        }
    }
}

TEST(Lexer, SymbolTableQueries)
{
    TParser p(u"");
    EXPECT_TRUE(p.IsSymbolCode(1));
    EXPECT_TRUE(p.IsSymbolCode(28));
    EXPECT_FALSE(p.IsSymbolCode(29));
    EXPECT_FALSE(p.IsSymbolCode(0));
    EXPECT_EQ(p.GetSymbolByCode(24), u"\\");
    EXPECT_EQ(p.GetSymbolByCode(99), u"");
    EXPECT_EQ(p.GetKeywordLexems()->IndexOf(u"AND"), 0);
    EXPECT_EQ(p.GetKeywordLexems()->IndexOf(u"SELECT"), -1);
}

// ---------------------------------------------------------------------------
// Stream mode

namespace {

struct Snap {
    Integer Code;
    String Text;
    Int64 Curr, Prev, Line;
    bool operator==(const Snap& o) const
    {
        return Code == o.Code && Text == o.Text && Curr == o.Curr && Prev == o.Prev && Line == o.Line;
    }
};

std::vector<Snap> Snapshots(TParser& P)
{
    std::vector<Snap> out;
    String lexem;
    for (Integer code; (code = P.GetNext(lexem)) != lcEnd;)
        out.push_back({code, lexem, P.CurrPos(), P.PrevPos(), P.CurrLine()});
    return out;
}

// Lexems of every kind, lines, a string and a comment that cross block
// boundaries, and characters that take several bytes in UTF-8.
String LongText()
{
    String s;
    int i = 0;
    while (s.size() < 320000) {
        s += u"SELECT f" + String(1, Char(u'0' + i % 10)) + u", 'str\u00e9\r\nng', 12.5 FROM t_\u20ac";
        s += (i % 7 == 0) ? u" /* a\ncomment */\r\n" : u" -- note\n";
        s += u"WHERE x<=1 \"q i\";\t";
        if (i % 150 == 3)
            s += u"'" + String(70000, u'z') + u"' /*" + String(70000, u'\u00e9') + u"*/ ";
        ++i;
    }
    return s + u"END";
}

TMemoryStream* StreamOf(const TBytes& Bytes, TMemoryStream& M)
{
    M.Write(Bytes.data(), static_cast<Integer>(Bytes.size()));
    M.SetPosition(0);
    return &M;
}

} // namespace

TEST(LexerStream, SameLexemsAsFromTheString)
{
    const String text = LongText();
    TSQLParser fromText(text);
    fromText.SetAdvancedStringParsing(true); // a stream lexer counts lines inside strings
    fromText.SetOmitComment(false);
    const std::vector<Snap> expected = Snapshots(fromText);
    ASSERT_GT(expected.size(), 1000u);

    for (Encoding* enc : {Encoding::UTF8(), Encoding::Unicode(), Encoding::BigEndianUnicode()}) {
        TMemoryStream m;
        TSQLParser fromStream(StreamOf(enc->GetBytes(text), m), enc);
        fromStream.SetOmitComment(false);
        const std::vector<Snap> got = Snapshots(fromStream);
        ASSERT_EQ(got.size(), expected.size()) << Narrow(enc->ClassName());
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_TRUE(got[i] == expected[i]) << Narrow(enc->ClassName()) << " lexem " << i;
    }
}

TEST(LexerStream, TextStringsEndWhereTheStreamRulesEndThem)
{
    // A text lexer finds a string's closing quote its own way; without line
    // breaks in the text, the line-counting walk must agree on every lexem
    // and position, quoted form or not, at the end of the text or not.
    const String Texts[] = {
        u"'abc'", u"x 'abc", u"'", u"''", u"'a''b'", u"a'b'c", u"\"q\" 'r' \"s", u"f('x', \"y\")'",
        u"'\u00e9\u20ac' z",
    };
    for (const String& T : Texts) {
        for (bool Quoted : {false, true}) {
            SCOPED_TRACE(Narrow(T) + (Quoted ? " quoted" : ""));
            TSQLParser plain(T), walked(T);
            walked.SetAdvancedStringParsing(true);
            for (TSQLParser* P : {&plain, &walked}) {
                P->SetQuotedString(Quoted);
                P->SetOmitBlank(false);
            }
            EXPECT_TRUE(Snapshots(plain) == Snapshots(walked));
        }
    }
}

TEST(LexerStream, StartsAtTheStreamPositionAndStepsBackAcrossBlocks)
{
    const String body = u"x " + String(65535, u' ') + u"y z";
    TMemoryStream m;
    const TBytes prefix = {'!', '!'};
    m.Write(prefix.data(), 2);
    const TBytes bytes = Encoding::Default()->GetBytes(body);
    m.Write(bytes.data(), static_cast<Integer>(bytes.size()));
    m.SetPosition(2);
    TParser p(&m, nullptr);
    String lexem;
    EXPECT_EQ(p.GetNext(lexem), lcIdent);
    EXPECT_EQ(p.GetNext(lexem), lcIdent);
    EXPECT_EQ(lexem, u"y");
    p.Back();
    EXPECT_EQ(p.GetNext(lexem), lcIdent);
    EXPECT_EQ(lexem, u"y");
    EXPECT_EQ(p.GetNext(lexem), lcIdent);
    EXPECT_EQ(lexem, u"z");
    EXPECT_EQ(p.CurrPos(), static_cast<Int64>(body.size()));
    EXPECT_EQ(p.GetNext(lexem), lcEnd);
    p.ToBegin();
    EXPECT_EQ(p.GetNext(lexem), lcIdent);
    EXPECT_EQ(lexem, u"x");
}

// Counts what a lexer asks of its stream.
class CountingStream : public TMemoryStream {
public:
    Integer FReads = 0;
    Int64 FBytesRead = 0;
    Integer Read(void* Buffer, Integer Count) override
    {
        ++FReads;
        const Integer n = TMemoryStream::Read(Buffer, Count);
        if (n > 0)
            FBytesRead += n;
        return n;
    }
};

// Long inputs, and one lexem spanning many stream blocks, are read from the
// stream exactly once, in few large reads: a lexer that went back to the
// stream for earlier text would read a long lexem's bytes over and over.
// (How the scan scales with the length is measured in bench_lexer.)
TEST(LexerStream, LongInputsReadTheStreamOnce)
{
    String sql = u"SELECT a, b FROM t WHERE ";
    while (sql.size() < 1000000)
        sql += u"(x = 'abc''d' OR y <= 12.5) AND /* c */ z -- n\r\n AND ";
    sql += u"1=1 ORDER BY a";
    TSQLParser fromText(sql);
    const std::size_t count = LexAll(fromText).size();
    CountingStream m;
    const TBytes bytes = Encoding::UTF8()->GetBytes(sql);
    TSQLParser fromStream(StreamOf(bytes, m), Encoding::UTF8());
    EXPECT_EQ(LexAll(fromStream).size(), count);
    EXPECT_EQ(m.FBytesRead, static_cast<Int64>(bytes.size()));
    // At least 4 KB a read (the lexer's blocks are larger), plus the reads
    // that find the end.
    EXPECT_LE(m.FReads, static_cast<Integer>(bytes.size() / 4096) + 4);
    EXPECT_EQ(SQLAddWhere(sql, u"q=1", SQLClass, u"&").size(), sql.size() + 11); // "(" and ") AND q=1 "

    const std::size_t length = 4000000;
    const String big = u"'" + String(length, u'x') + u"' y";
    CountingStream n;
    const TBytes bigBytes = Encoding::UTF8()->GetBytes(big);
    TSQLParser p(StreamOf(bigBytes, n), Encoding::UTF8());
    String lexem;
    EXPECT_EQ(p.GetNext(lexem), lcString);
    EXPECT_EQ(lexem.size(), length);
    EXPECT_EQ(lexem.find_first_not_of(u'x'), String::npos);
    EXPECT_EQ(p.GetNext(lexem), lcIdent);
    EXPECT_EQ(lexem, u"y");
    EXPECT_EQ(p.GetNext(lexem), lcEnd);
    EXPECT_EQ(n.FBytesRead, static_cast<Int64>(bigBytes.size()));
    EXPECT_LE(n.FReads, static_cast<Integer>(bigBytes.size() / 4096) + 4);
}

// ---------------------------------------------------------------------------
// SQL lexer

TEST(SQLLexer, TokenSequences)
{
    EXPECT_EQ(LexText<TSQLParser>(u"select a from t"),
              (std::vector<Lex>{{138, u"SELECT"}, {lcIdent, u"a"}, {112, u"FROM"}, {lcIdent, u"t"}}));
    EXPECT_EQ(LexText<TSQLParser>(u"a<=b"),
              (std::vector<Lex>{{lcIdent, u"a"}, {lcSymbol, u"<"}, {2, u"="}, {lcIdent, u"b"}}));
    EXPECT_EQ(LexText<TSQLParser>(u"-- note\r\nx"), (std::vector<Lex>{{lcComment, u"-- note"}, {lcIdent, u"x"}}));
    EXPECT_EQ(LexText<TSQLParser>(u"#temp a$b \"x y\" 'it''s' (1.5)"),
              (std::vector<Lex>{{lcIdent, u"#temp"},
                                {lcIdent, u"a$b"},
                                {lcIdent, u"\"x y\""},
                                {lcString, u"it"},
                                {lcString, u"s"},
                                {lcSymbol, u"("},
                                {lcNumber, u"1.5"},
                                {lcSymbol, u")"}}));
    EXPECT_EQ(LexText<TSQLParser>(u"Select x", [](TParser& p) { p.SetUppered(false); }),
              (std::vector<Lex>{{138, u"Select"}, {lcIdent, u"x"}}));
    EXPECT_EQ(LexText<TSQLParser>(u"select x", [](TParser& p) { p.SetOmitKeywords(true); }),
              (std::vector<Lex>{{lcIdent, u"select"}, {lcIdent, u"x"}}));
    EXPECT_EQ(LexText<TSQLParser>(u"a*;/.,:b"), (std::vector<Lex>{{lcIdent, u"a"},
                                                                 {1, u"*"},
                                                                 {7, u";"},
                                                                 {6, u"/"},
                                                                 {5, u"."},
                                                                 {4, u","},
                                                                 {3, u":"},
                                                                 {lcIdent, u"b"}}));
}

TEST(SQLLexer, ClauseListAndQuestions)
{
    TSQLParser p(u"");
    EXPECT_TRUE(p.IsClauseLexem(144));
    EXPECT_TRUE(p.IsClauseLexem(118));
    EXPECT_FALSE(p.IsClauseLexem(112));
    EXPECT_EQ(p.PosClauseLexem(131), 6);
    EXPECT_EQ(p.CompareClauseLexems(131, 144), 1);
    EXPECT_EQ(p.CompareClauseLexems(114, 114), 0);
    EXPECT_EQ(p.CompareClauseLexems(114, 115), -1);
    EXPECT_EQ(p.CompareClauseLexems(112, 115), -2);
    EXPECT_FALSE(p.IsMacroAllowed(lcString));
    EXPECT_TRUE(p.IsMacroAllowed(lcIdent));
    EXPECT_FALSE(p.IsNumericMacroNameAllowed());
    EXPECT_TRUE(p.IsSelectModifier(100));
    EXPECT_TRUE(p.IsSelectModifier(107));
    EXPECT_FALSE(p.IsSelectModifier(138));
    EXPECT_TRUE(p.IsFunctionOrConst(u"NULL"));
    EXPECT_FALSE(p.IsFunctionOrConst(u"NOW"));
    EXPECT_FALSE(p.IsQuasiColumn(u"ROWID"));
    EXPECT_EQ(p.GetKeywordLexems()->GetCount(), 44);
    EXPECT_EQ(p.GetSymbolLexems()->GetCount(), 7);
}

// ---------------------------------------------------------------------------
// Clause routines

TEST(SQLClauses, ReadingClauses)
{
    struct Case {
        const char* What;
        String Got;
        String Expected;
    };
    const std::vector<Case> cases = {
        {"from with subquery",
         SQLGetFrom(u"SELECT * FROM t1, (SELECT x FROM t2 WHERE y=1) s WHERE z=2", SQLClass, true, u"&"),
         u"t1, (SELECT x FROM t2 WHERE y=1) s"},
        {"where after WITH",
         SQLGetWhere(u"WITH c AS (SELECT 1 x) SELECT * FROM c WHERE x=1 ORDER BY x", SQLClass, true, u"&"),
         u"x=1"},
        {"macro WHERE", SQLGetWhere(u"SELECT * FROM t &WHERE", SQLClass, true, u"&"), u""},
        {"where to the end", SQLGetWhere(u"SELECT * FROM t WHERE a = 1", SQLClass, true, u"&"), u"a = 1"},
        {"no select", SQLGetFrom(u"UPDATE t SET a=1 FROM u", SQLClass, true, u"&"), u""},
        {"no where", SQLGetWhere(u"SELECT * FROM t ORDER BY a", SQLClass, true, u"&"), u""},
        {"where without blank", SQLGetWhere(u"SELECT * FROM t WHERE(b=2)", SQLClass, true, u"&"), u"(b=2)"},
        {"where on its own line",
         SQLGetWhere(u"SELECT *\r\nFROM t\r\nWHERE\r\n   b=2\r\nORDER BY c", SQLClass, true, u"&"), u"b=2"},
        {"order by", SQLGetOrderBy(u"SELECT * FROM t ORDER BY a, b", SQLClass), u"a, b"},
        {"order by, not a select", SQLGetOrderBy(u"UPDATE t SET a=1", SQLClass), u""},
        {"order by(", SQLGetOrderBy(u"SELECT * FROM t ORDER BY(a)", SQLClass), u"(a)"},
        {"order by before union", SQLGetOrderBy(u"SELECT * FROM t ORDER  BY\n a DESC UNION SELECT 1", SQLClass),
         u"a DESC"},
        // At the end of the text a clause ends with its last lexem.
        {"where before a final semicolon", SQLGetWhere(u"SELECT * FROM t WHERE b=2 ;\r\n", SQLClass, true, u"&"),
         u"b=2"},
        {"from before an omitted comment", SQLGetFrom(u"SELECT * FROM t -- note", SQLClass, true, u"&"), u"t"},
        {"from before trailing blanks", SQLGetFrom(u"SELECT * FROM t\r\n", SQLClass, true, u"&"), u"t"},
        {"a comment not omitted stays", SQLGetWhere(u"SELECT * FROM t WHERE b=2 -- note", SQLClass, false, u"&"),
         u"b=2 -- note"},
        {"comment after the final semicolon",
         SQLGetWhere(u"SELECT * FROM t WHERE b=2; -- note", SQLClass, false, u"&"), u"b=2"},
        {"order by before a final semicolon", SQLGetOrderBy(u"SELECT * FROM t ORDER BY a, b; -- x", SQLClass),
         u"a, b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Narrow(c.Got), Narrow(c.Expected)) << c.What;
}

TEST(SQLClauses, FirstTable)
{
    EXPECT_EQ(SQLGetFirstTable(u"SELECT a FROM dbo.t1 x, t2"), u"dbo.t1");
    EXPECT_EQ(SQLGetFirstTable(u"select (select 1 from u) from t where x=1"), u"t");
    EXPECT_EQ(SQLGetFirstTable(u"SELECT * FROM \"my t\" JOIN u ON 1=1"), u"\"my t\"");
    EXPECT_EQ(SQLGetFirstTable(u"WITH c AS (SELECT 1 x FROM z) SELECT * FROM c"), u"c");
    EXPECT_EQ(SQLGetFirstTable(u"SELECT * FROM (SELECT 1 x) s"), u"");
    EXPECT_EQ(SQLGetFirstTable(u"SELECT 1 WHERE 1=1"), u"");
    EXPECT_EQ(SQLGetFirstTable(u"UPDATE t SET a=1"), u"");
}

TEST(SQLClauses, AddWhere)
{
    struct Case {
        String SQL, Condition, Expected;
    };
    const std::vector<Case> cases = {
        {u"SELECT * FROM t WHERE b=2 ORDER BY c", u"a=1", u"SELECT * FROM t WHERE (b=2) AND a=1  ORDER BY c"},
        {u"SELECT * FROM t", u"a=1", u"SELECT * FROM t\r\nWHERE a=1 "},
        {u"SELECT * FROM t", u"  ", u"SELECT * FROM t"},
        {u"UPDATE t SET a=1", u"a=1", u"UPDATE t SET a=1"},
        {u"SELECT * FROM t;", u"a=1", u"SELECT * FROM t\r\nWHERE a=1 ;"},
        {u"SELECT * FROM t WHERE b=2;", u"a=1", u"SELECT * FROM t WHERE (b=2) AND a=1 ;"},
        {u"SELECT * FROM t WHERE b=2 -- old", u"a=1", u"SELECT * FROM t WHERE (b=2 -- old\r\n) AND a=1 "},
        // an added top-level OR keeps its meaning under the AND
        {u"SELECT * FROM t WHERE b=2", u"a=1 OR c=3", u"SELECT * FROM t WHERE (b=2) AND (a=1 OR c=3) "},
        {u"SELECT * FROM t WHERE b=2", u"(a=1 OR c=3)", u"SELECT * FROM t WHERE (b=2) AND (a=1 OR c=3) "},
        {u"SELECT * FROM t WHERE b=2", u"x='OR'", u"SELECT * FROM t WHERE (b=2) AND x='OR' "},
        {u"SELECT * FROM t", u"a=1 OR c=3", u"SELECT * FROM t\r\nWHERE a=1 OR c=3 "},
        // other spacing around WHERE
        {u"SELECT * FROM t WHERE(b=2) ORDER BY c", u"a=1", u"SELECT * FROM t WHERE((b=2)) AND a=1  ORDER BY c"},
        {u"SELECT * FROM t WHERE\r\n-b>1 OR c=2", u"a=1", u"SELECT * FROM t WHERE\r\n(-b>1 OR c=2) AND a=1 "},
        {u"SELECT * FROM t WHERE x ORDER BY c", u"a=1", u"SELECT * FROM t WHERE (x) AND a=1  ORDER BY c"},
        // an added line comment does not swallow the rest
        {u"SELECT * FROM t ORDER BY c", u"a=1 -- why", u"SELECT * FROM t\r\nWHERE a=1 -- why\r\n  ORDER BY c"},
        {u"SELECT * FROM t &WHERE", u"a=1", u"SELECT * FROM t &WHERE\r\nWHERE a=1 "},
        {u"SELECT a FROM t UNION SELECT b FROM u", u"a=1", u"SELECT a FROM t\r\nWHERE a=1  UNION SELECT b FROM u"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Narrow(SQLAddWhere(c.SQL, c.Condition, SQLClass, u"&", false)), Narrow(c.Expected))
            << Narrow(c.SQL) << " + " << Narrow(c.Condition);
}

TEST(SQLClauses, WherePositions)
{
    String cond = u"a=1";
    Int64 endPos = 0, startPos = 0;
    SQLGetWherePositions(u"SELECT * FROM t WHERE b=2 ORDER BY c", cond, SQLClass, endPos, startPos, u"&", true);
    EXPECT_EQ(endPos, 25);
    EXPECT_EQ(startPos, 23);
    EXPECT_EQ(cond, u") AND a=1 ");

    cond = u"a=1";
    SQLGetWherePositions(u"SELECT * FROM t", cond, SQLClass, endPos, startPos, u"&", true);
    EXPECT_EQ(endPos, 15);
    EXPECT_EQ(startPos, 15);
    EXPECT_EQ(cond, u"\r\nWHERE a=1 ");

    cond = u"a=1";
    SQLGetWherePositions(u"DELETE FROM t", cond, SQLClass, endPos, startPos, u"&", true);
    EXPECT_EQ(endPos, -1);
    EXPECT_EQ(startPos, -1);
    EXPECT_EQ(cond, u"a=1");
}

TEST(SQLClauses, SetWhere)
{
    struct Case {
        String SQL, Condition, Expected;
    };
    const std::vector<Case> cases = {
        {u"SELECT * FROM t WHERE b=2 ORDER BY c", u"a=1", u"SELECT * FROM t WHERE a=1 ORDER BY c"},
        {u"SELECT * FROM t WHERE b=2 ORDER BY c", u"", u"SELECT * FROM t ORDER BY c"},
        {u"SELECT * FROM t ORDER BY c", u"a=1", u"SELECT * FROM t WHERE a=1 ORDER BY c"},
        {u"SELECT * FROM t", u"a=1", u"SELECT * FROM t WHERE a=1"},
        {u"SELECT * FROM t WHERE b=2", u"", u"SELECT * FROM t"},
        {u"SELECT * FROM t", u"", u"SELECT * FROM t"},
        {u"INSERT INTO t VALUES (1)", u"a=1", u"INSERT INTO t VALUES (1)"},
        {u"SELECT * FROM t;", u"a=1", u"SELECT * FROM t WHERE a=1;"},
        {u"SELECT * FROM t WHERE b=2;", u"", u"SELECT * FROM t;"},
        {u"SELECT * FROM t WHERE ORDER BY c", u"a=1", u"SELECT * FROM t WHERE a=1 ORDER BY c"},
        {u"SELECT * FROM (SELECT * FROM u WHERE y=1) s WHERE b=2", u"a=1",
         u"SELECT * FROM (SELECT * FROM u WHERE y=1) s WHERE a=1"},
        // other spacing
        {u"SELECT * FROM t WHERE(b=2)ORDER BY c", u"a=1", u"SELECT * FROM t WHERE a=1 ORDER BY c"},
        {u"SELECT * FROM t\r\nWHERE   b=2\r\n  ORDER BY c", u"a=1", u"SELECT * FROM t\r\nWHERE   a=1\r\n  ORDER BY c"},
        {u"SELECT * FROM t\r\nWHERE   b=2\r\n  ORDER BY c", u"", u"SELECT * FROM t\r\n  ORDER BY c"},
        {u"SELECT *\r\nFROM t\r\nORDER BY c", u"a=1", u"SELECT *\r\nFROM t\r\n  WHERE a=1\r\nORDER BY c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Narrow(SQLSetWhere(c.SQL, c.Condition, SQLClass, true)), Narrow(c.Expected))
            << Narrow(c.SQL) << " + " << Narrow(c.Condition);
}

TEST(SQLClauses, SetOrderBy)
{
    struct Case {
        String SQL, Fields, Expected;
    };
    const std::vector<Case> cases = {
        {u"SELECT * FROM t ORDER BY a FOR UPDATE", u"b;c", u"SELECT * FROM t ORDER BY b,c FOR UPDATE"},
        {u"SELECT * FROM t ORDER BY a FOR UPDATE", u"", u"SELECT * FROM t FOR UPDATE"},
        {u"SELECT * FROM t", u"b", u"SELECT * FROM t ORDER BY b"},
        {u"SELECT * FROM t ORDER BY (a", u"b", u"SELECT * FROM t ORDER BY b"},
        {u"SELECT * FROM t ORDER BY a, b", u"", u"SELECT * FROM t"},
        {u"UPDATE t SET a=1", u"b", u"UPDATE t SET a=1"},
        {u"SELECT * FROM t;", u"b", u"SELECT * FROM t ORDER BY b;"},
        {u"SELECT * FROM t ORDER BY a;", u"b", u"SELECT * FROM t ORDER BY b;"},
        {u"SELECT * FROM (SELECT a FROM u ORDER BY a) s", u"b", u"SELECT * FROM (SELECT a FROM u ORDER BY a) s ORDER BY b"},
        {u"SELECT * FROM t ORDER x", u"b", u"SELECT * FROM t ORDER x ORDER BY b"},
        // a CASE expression stays whole, the keywords inside it too
        {u"SELECT * FROM t ORDER BY CASE WHEN a IS NULL THEN 1 ELSE 0 END, b", u"c", u"SELECT * FROM t ORDER BY c"},
        {u"SELECT * FROM t ORDER BY case when a=1 and b=2 then 0 end DESC FOR UPDATE", u"",
         u"SELECT * FROM t FOR UPDATE"},
        {u"SELECT * FROM t ORDER BY CASE WHEN a=1 THEN CASE WHEN b=2 THEN 0 END ELSE 1 END, b FOR UPDATE", u"c",
         u"SELECT * FROM t ORDER BY c FOR UPDATE"},
        // other spacing
        {u"SELECT * FROM t ORDER  BY\r\n a\r\nFOR UPDATE", u"b", u"SELECT * FROM t ORDER  BY\r\n b\r\nFOR UPDATE"},
        {u"SELECT * FROM t\r\nORDER BY(a)FOR UPDATE", u"b", u"SELECT * FROM t\r\nORDER BY b FOR UPDATE"},
        {u"SELECT * FROM t\r\nORDER BY a\r\nFOR UPDATE", u"", u"SELECT * FROM t\r\nFOR UPDATE"},
        {u"SELECT *\r\nFROM t", u"b", u"SELECT *\r\nFROM t\r\n  ORDER BY b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Narrow(SQLSetOrderBy(c.SQL, c.Fields, SQLClass)), Narrow(c.Expected))
            << Narrow(c.SQL) << " + " << Narrow(c.Fields);
}

TEST(SQLClauses, UnreadableTextRaisesTheLexerError)
{
    EXPECT_THROW(SQLGetWhere(String(u"SELECT * FROM t WHERE a=") + Char(1), SQLClass, true, u"&"), Exception);
}

// ---------------------------------------------------------------------------
// A dialect lexer built on the SQL lexer through its extension points:
// bracket quotes, its own keywords and a clause that may follow ORDER BY.

namespace {

const TIntValueStringList* DialectKeywords()
{
    static const std::unique_ptr<TIntValueStringList> table = [] {
        auto t = std::make_unique<TIntValueStringList>();
        t->Assign(SQLKeywordLexems());
        t->Add(u"OPTION", 1009);
        t->Add(u"TOP", 1014);
        t->Sort();
        return t;
    }();
    return table.get();
}

class TDialectParser : public TSQLParser {
public:
    explicit TDialectParser(const String& Text) : TSQLParser(Text) { TDialectParser::InitParser(); }

protected:
    void InitParser() override
    {
        TSQLParser::InitParser();
        FClauses = {144, 114, 115, 131, 1009};
        FKeywordLexems = DialectKeywords();
        FCommentBegin = u"/*";
        FCommentEnd = u"*/";
    }
    void ToRightQuote(Char Quote) override { TSQLParser::ToRightQuote(Quote == u'[' ? u']' : Quote); }
    bool IsIdentQuote(Char C) override { return C == u'"' || C == u'[' || C == u']'; }
};

} // namespace

TEST(SQLLexer, DerivedDialect)
{
    EXPECT_EQ(LexText<TDialectParser>(u"select top 5 [my table].x"),
              (std::vector<Lex>{{138, u"SELECT"}, {1014, u"TOP"}, {lcNumber, u"5"}, {lcIdent, u"[my table]"},
                                {5, u"."}, {lcIdent, u"x"}}));
    TDialectParser p(u"select :p");
    EXPECT_TRUE(p.ToLexem(u":"));
    EXPECT_EQ(p.CurrPos(), 8);

    const TSQLParserClass cls = SQLParserClassOf<TDialectParser>();
    EXPECT_EQ(Narrow(SQLAddWhere(u"SELECT * FROM [a b] ORDER BY c OPTION (x)", u"a=1", cls, u"&")),
              Narrow(u"SELECT * FROM [a b]\r\nWHERE a=1  ORDER BY c OPTION (x)"));
    EXPECT_EQ(Narrow(SQLSetOrderBy(u"SELECT * FROM t OPTION (x)", u"b", cls)),
              Narrow(u"SELECT * FROM t ORDER BY b OPTION (x)"));
    EXPECT_EQ(Narrow(SQLSetOrderBy(u"SELECT * FROM t ORDER BY a OPTION (x)", u"", cls)),
              Narrow(u"SELECT * FROM t OPTION (x)"));
    EXPECT_EQ(SQLGetOrderBy(u"SELECT * FROM t ORDER BY a OPTION (x)", cls), u"a");
}

namespace {

// What the quick look must agree with: a full scan meets ':' as a lexem of
// its own, or refuses a character.
template <class T>
bool ScanMeetsColon(const String& Text)
{
    T p(Text);
    p.SetOmitBlank(false);
    p.SetOmitComment(true);
    p.SetQuotedString(true);
    try {
        String lexem;
        for (Integer code; (code = p.GetNext(lexem)) != lcEnd;)
            if (lexem == u":")
                return true;
    } catch (const Exception&) {
        return true;
    }
    return false;
}

} // namespace

TEST(Lexer, QuickLookAgreesWithTheScan)
{
    // Each character's classes are asked once in a walk: a character met
    // first in one role and then in another (a digit starting a number and
    // then inside a word, '#' a symbol to the plain lexer and a letter to
    // the SQL one, '-' a symbol and a comment mark, '[' a symbol or a
    // quote by dialect) must keep its own.
    const struct {
        const char16_t* Text;
        bool Plain, Sql, Bracket;
    } Cases[] = {
        {u"select 1 from t", false, false, false},
        {u"a = :x", true, true, true},
        {u"values ('12:30', \"a:b\")", false, false, false},
        {u"1 x1:y", true, true, true},
        {u"x1 1:y", true, true, true},
        {u"#a:b", true, true, true},
        {u"a# 'q:' #", false, false, false},
        {u"a - b -- :c\n", true, false, false},
        {u"a -- b\n- :c", true, true, true},
        {u"\u00e9t\u00e9:x \u00e9", true, true, true},
        {u"\u00e9 '\u00e9:'", false, false, false},
        {u"a [b:c]", true, true, false},
        {u"a ''' :' b", false, false, false},
        {u"a \x7f b", true, true, true},
        {u"a\tb\r\n'c:d'", false, false, false},
        {u"a::b", true, true, true},
        {u"a<=b, c", false, false, false},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(Narrow(C.Text));
        TParser plain(C.Text);
        EXPECT_EQ(plain.HoldsUnquoted(u':'), C.Plain);
        EXPECT_EQ(ScanMeetsColon<TParser>(C.Text), C.Plain);
        TSQLParser sql(C.Text);
        EXPECT_EQ(sql.HoldsUnquoted(u':'), C.Sql);
        EXPECT_EQ(ScanMeetsColon<TSQLParser>(C.Text), C.Sql);
        TDialectParser bracket(C.Text);
        EXPECT_EQ(bracket.HoldsUnquoted(u':'), C.Bracket);
        EXPECT_EQ(ScanMeetsColon<TDialectParser>(C.Text), C.Bracket);
    }
}

namespace {

// A dialect whose symbol table has entries longer than one character, one
// of them ending in ':'.
const TIntValueStringList* LongSymbols()
{
    static const std::unique_ptr<TIntValueStringList> table = [] {
        auto t = std::make_unique<TIntValueStringList>();
        t->Assign(SQLSymbolLexems());
        t->Add(u"<", 20);
        t->Add(u"<=", 21);
        t->Add(u"<:", 22);
        // '#' is a letter to this lexer and a symbol as well.
        t->Add(u"<#", 23);
        t->Add(u"<#:", 24);
        t->Sort();
        return t;
    }();
    return table.get();
}

class TLongSymbolParser : public TSQLParser {
public:
    explicit TLongSymbolParser(const String& Text) : TSQLParser(Text) { TLongSymbolParser::InitParser(); }

protected:
    void InitParser() override
    {
        TSQLParser::InitParser();
        FSymbolLexems = LongSymbols();
        FSymbolChars = SymbolCharsOf(FSymbolLexems);
    }
};

} // namespace

TEST(Lexer, QuickLookTakesLongerSymbolsWhole)
{
    // A symbol whose first character begins a longer entry is looked up;
    // one whose first character begins none is a lexem of its own. A
    // letter met first in a word may still continue a symbol.
    const struct {
        const char16_t* Text;
        bool Holds;
    } Cases[] = {
        {u"a<:b", false}, {u"a<=:b", true}, {u"a=<:b", false}, {u"a<<:b", false},
        {u"a,:b", true},  {u"a<", false},   {u"a <:", false},  {u"a#<:b", false},
        {u"a<#:b", false}, {u"a<#b:c", true}, {u"a #<#:", false},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(Narrow(C.Text));
        TLongSymbolParser p(C.Text);
        EXPECT_EQ(p.HoldsUnquoted(u':'), C.Holds);
        EXPECT_EQ(ScanMeetsColon<TLongSymbolParser>(C.Text), C.Holds);
    }
}
