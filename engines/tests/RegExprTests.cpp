#include "engines/RegExpr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string U8(const String& s)
{
    std::string r;
    for (Char c : s) {
        if (c < 0x80)
            r.push_back(char(c));
        else
            r += "\\u{" + std::to_string(unsigned(c)) + "}";
    }
    return r;
}

// Compiles expr and returns the error code raised, 0 when it compiled.
Integer CompileCode(const String& expr, const String& mods = u"", String* message = nullptr)
{
    TRegExpr re;
    if (!mods.empty()) re.SetModifierStr(mods);
    re.SetExpression(expr);
    try {
        re.Compile();
    } catch (const ERegExpr& e) {
        if (message) *message = e.GetMessage();
        return e.ErrorCode;
    }
    return 0;
}

String IntToStrForTest(int v)
{
    std::string s = std::to_string(v);
    return String(s.begin(), s.end());
}

Integer ErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const ERegExpr& e) {
        return e.ErrorCode;
    }
    return 0;
}

struct MatchCase;
void PrintTo(const MatchCase& c, std::ostream* os);

struct MatchCase {
    const char16_t* expr;
    const char16_t* mods;   // applied with SetModifierStr; "" = defaults
    const char16_t* subject;
    Integer pos;            // expected MatchPos(0); -1 = no match
    Integer len;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << U8(c.expr) << " on " << U8(c.subject); }

class RegExprMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RegExprMatch, FindsTheExpectedMatch)
{
    const MatchCase& c = GetParam();
    TRegExpr re;
    if (*c.mods) re.SetModifierStr(c.mods);
    re.SetExpression(c.expr);
    bool found = re.Exec(c.subject);
    SCOPED_TRACE(U8(c.expr) + " on " + U8(c.subject));
    EXPECT_EQ(found, c.pos >= 0);
    EXPECT_EQ(re.GetMatchPos(0), c.pos);
    if (c.pos >= 0) {
        EXPECT_EQ(re.GetMatchLen(0), c.len);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegExprMatch,
    ::testing::Values(
        // The address splitter's two expressions.
        MatchCase{u"^\\b\\d{1,}\\s\\b?", u"", u"123 Main St", 1, 4},
        MatchCase{u"^\\b\\d{1,}\\s\\b?", u"", u"123", -1, 0},
        MatchCase{u"^\\b\\d{1,}\\s\\b?", u"", u"A12 Main", -1, 0},
        MatchCase{u"^\\b\\d{1,}\\s\\b?", u"", u"1234\tN MAIN ST", 1, 5},
        MatchCase{u"^\\b(NE|NW|SE|SW|N|S|E|W)\\s\\B?", u"", u"NE 5th St", 1, 3},
        MatchCase{u"^\\b(NE|NW|SE|SW|N|S|E|W)\\s\\B?", u"", u"N Main", 1, 2},
        MatchCase{u"^\\b(NE|NW|SE|SW|N|S|E|W)\\s\\B?", u"", u"S Elm", 1, 2},
        MatchCase{u"^\\b(NE|NW|SE|SW|N|S|E|W)\\s\\B?", u"", u"North St", -1, 0},
        // The end of a non-empty subject is a position like any other.
        MatchCase{u"$", u"", u"abc", 4, 0},
        MatchCase{u"$", u"", u"", 1, 0},
        MatchCase{u"c?$", u"", u"abd", 4, 0},
        MatchCase{u"x*", u"", u"abc", 1, 0},
        MatchCase{u"\\b", u"", u"ab ", 1, 0},
        MatchCase{u"b\\b", u"", u"ab", 2, 1},
        // Literals, classes, alternation and repetition.
        MatchCase{u"needle", u"", u"haystack with a needle in it", 17, 6},
        MatchCase{u"a{2,3}", u"", u"caaaat", 2, 3},
        MatchCase{u"ab{2}", u"", u"abbb", 1, 3},
        MatchCase{u"(ab){2}", u"", u"xababab", 2, 4},
        MatchCase{u"a{,3}", u"", u"a{,3}", 1, 5},
        MatchCase{u"a{x}", u"", u"aa{x}", 2, 4},
        // A "{" that begins no braces form is a literal after a quantifier too.
        MatchCase{u"a*{x}", u"", u"aa{x}", 1, 5},
        MatchCase{u"a+{,2}", u"", u"a{,2}", 1, 5},
        MatchCase{u"[]a]+", u"", u"x]a]y", 2, 3},
        MatchCase{u"[a-]+", u"", u"x-a-y", 2, 3},
        MatchCase{u"[a-c-e]+", u"", u"dab-ec", 2, 5},
        MatchCase{u"[a-\\d]+", u"", u"xa-5z", 2, 3},
        MatchCase{u"[^abc]+", u"", u"abxyc", 3, 2},
        MatchCase{u"\\x41\\x{42}", u"", u"zAB", 2, 2},
        // No subject character is NUL: an escaped NUL never matches, and as
        // a class member it leaves the other members in force.
        MatchCase{u"[\\x00a]+", u"", u"xaa", 2, 2},
        MatchCase{u"[^\\x{}a]", u"", u"ab", 2, 1},
        MatchCase{u"[\\x00-b]+", u"", u"\u0001b", 1, 2},
        MatchCase{u"a\\x00b", u"", u"ab", -1, 0},
        MatchCase{u"a\\x{}*b", u"", u"ab", 1, 2},
        MatchCase{u"a.c", u"-s", u"a\rc", -1, 0},
        MatchCase{u"a.c", u"s", u"a\rc", 1, 3},
        MatchCase{u"a.c", u"-s", u"a\u0085c", -1, 0},
        MatchCase{u"ABC", u"i", u"xabc", 2, 3},
        MatchCase{u"(?i)abc", u"", u"xABC", 2, 3},
        MatchCase{u"a(?i)b", u"", u"AB aB", 4, 2},
        MatchCase{u"(x(?i)y)z", u"", u"xYZ xYz", 5, 3},
        MatchCase{u"[a-c]+", u"i", u"xBCa", 2, 3},
        // A literal under i also takes its own case inversion (the long s
        // inverts to S, S to s), alone as in a repetition.
        MatchCase{u"\u017f+", u"i", u"xSS", 2, 2},
        MatchCase{u"\u017f", u"i", u"xS", 2, 1},
        MatchCase{u"S", u"i", u"x\u017f", -1, 0},
        MatchCase{u"S+", u"i", u"x\u017f", -1, 0},
        MatchCase{u"(a)\\1", u"", u"abaa", 3, 2},
        MatchCase{u"(a)\\1", u"i", u"aA", 1, 2},
        MatchCase{u"(ab)\\1*c", u"", u"abababc", 1, 7},
        MatchCase{u"a b # comment\n c", u"x", u"abc", 1, 3},
        MatchCase{u"a+?", u"", u"aaa", 1, 1},
        MatchCase{u"a+", u"-g", u"aaa", 1, 1},
        MatchCase{u"(ab)+?", u"", u"ababab", 1, 2},
        MatchCase{u"(ab)*?c", u"", u"ababc", 1, 5},
        MatchCase{u"(ab)??c", u"", u"abc", 1, 3},
        MatchCase{u"(ab)*c", u"", u"xababc", 2, 5},
        MatchCase{u"(a|b)+c", u"", u"abbac", 1, 5},
        MatchCase{u"(a|ab)(c|bcd)(d*)", u"", u"abcd", 1, 4},
        MatchCase{u"a.*?b", u"", u"aXbXb", 1, 3},
        MatchCase{u"a.*b", u"", u"aXbXb", 1, 5},
        MatchCase{u"(\\w+)\\s(\\w+)", u"", u"  hello world", 3, 11},
        // Loops whose body can match empty end instead of running forever.
        MatchCase{u"(a{0,2})*", u"", u"aaaaab", 1, 5},
        MatchCase{u"(a{0,2})*b", u"", u"aaaaab", 1, 6},
        MatchCase{u"(a{0,1})+", u"", u"b", 1, 0},
        MatchCase{u"(a{0,2})*?b", u"", u"aaab", 1, 4},
        MatchCase{u"(a{0,1}){3,5}$", u"", u"", 1, 0},
        MatchCase{u"(a{0,1}){2,99999999}b", u"", u"aab", 1, 3},
        MatchCase{u"(a{0,1}|b){2,}?x", u"", u"aax", 1, 3},
        MatchCase{u"((a{0,2})+)+b", u"", u"aaaab", 1, 5},
        MatchCase{u"((a{0,2})+)+", u"", u"aaaa", 1, 4},
        // Counted loops take the counter back after a failed try of the body:
        // after "ab" a second round fails, so the first round is retried as
        // "a" and must still be allowed a second round ("bd").
        MatchCase{u"^(ab|a|bd){1,2}$", u"", u"abd", 1, 3},
        MatchCase{u"^(ab|a|bd){1,2}?$", u"", u"abd", 1, 3},
        MatchCase{u"^(a|ab){2}c", u"", u"aabc", 1, 4},
        MatchCase{u"^(a|b){2,3}?c$", u"", u"abc", 1, 3},
        // Line mode.
        MatchCase{u"^b", u"m", u"a\r\nb", 4, 1},
        MatchCase{u"a$", u"m", u"a\r\nb", 1, 1},
        MatchCase{u"^b", u"", u"a\r\nb", -1, 0},
        MatchCase{u"^b", u"m", u"a\u0085b", 3, 1},
        MatchCase{u"a$", u"m", u"a\u2026b", -1, 0},
        // Cyrillic ranges.
        MatchCase{u"[\u0430-\u044f]", u"", u"\u0451", 1, 1},
        MatchCase{u"[\u0430-\u044f]", u"-r", u"\u0451", -1, 0},
        MatchCase{u"[\u0410-\u042f]", u"", u"\u0401", 1, 1},
        // A NUL ends the subject and the expression.
        MatchCase{u"b$", u"", u"ab\0cd", 2, 1}));

TEST(RegExpr, EmbeddedNulEndsTheExpression)
{
    TRegExpr re;
    re.SetExpression(String(u"ab\0cd", 5));
    ASSERT_TRUE(re.Exec(u"xab"));
    EXPECT_EQ(re.GetMatchPos(0), 2);
    EXPECT_EQ(re.GetMatchLen(0), 2);
}

TEST(RegExpr, CompileErrorsCarryCodeAndPosition)
{
    struct ErrCase {
        const char16_t* expr;
        const char16_t* mods;
        Integer code;
    } cases[] = {
        {u"a**", u"", 107},      {u"a+?+", u"", 107},   {u"a{2}{3}", u"", 107},  {u"*a", u"", 115},
        {u"a*{2}", u"", 107},    {u"a?{1,}", u"", 107},
        {u"+", u"", 115},        {u"\\b*", u"", 106},   {u"(a*)*", u"", 106},    {u"[z-a]", u"", 109},
        {u"[\u0430-\u042f]", u"-r", 109},               {u"\\x{10000}", u"", 112}, {u"\\xG1", u"", 108},
        {u"\\x4", u"", 111},     {u"\\x", u"", 111},    {u"\\x{41", u"", 111},   {u"(?:a)", u"", 127},
        {u"(?i", u"", 127},      {u"(a", u"", 103},     {u"a)", u"", 104},       {u"[abc", u"", 113},
        {u"abc\\", u"", 116},    {u"[a\\", u"", 110},   {u"(?#abc", u"", 125},   {u"a{3,2}", u"", 124},
        {u"a{123456789}", u"", 122},
    };
    for (const auto& c : cases) {
        String msg;
        EXPECT_EQ(CompileCode(c.expr, c.mods, &msg), c.code) << U8(c.expr);
        EXPECT_NE(msg.find(u" (pos "), String::npos) << U8(msg);
    }
    for (const char16_t* ok : {u"\\b?", u"[\u0430-\u042f]", u"a{1,}", u"\\x{FFFF}", u"(?i-r)a", u"(?)a", u"()",
                               u"a{2}{x}", u"a*{,3}"})
        EXPECT_EQ(CompileCode(ok), 0) << U8(ok);
}

TEST(RegExpr, MessagesAreTheEngineTexts)
{
    String msg;
    EXPECT_EQ(CompileCode(u"a**", u"", &msg), 107);
    EXPECT_EQ(msg, u"TRegExpr(comp): Nested *?+ (pos 2)");
    EXPECT_EQ(CompileCode(u"[z-a]", u"", &msg), 109);
    EXPECT_EQ(msg.substr(0, 34), u"TRegExpr(comp): Invalid [] Range (");

    String expr;
    for (int i = 0; i < 15; ++i) expr += u"(a)";
    TRegExpr re;
    re.SetExpression(expr);
    try {
        re.Compile();
        FAIL() << "fifteen groups compiled";
    } catch (const ERegExpr& e) {
        EXPECT_EQ(e.ErrorCode, 102);
        EXPECT_EQ(e.CompilerErrorPos, 43);
        EXPECT_EQ(e.GetMessage(), u"TRegExpr(comp): ParseReg Too Many () (pos 43)");
    }
    EXPECT_EQ(re.LastError(), 102);
    EXPECT_EQ(re.LastError(), 0);
    EXPECT_EQ(re.GetCompilerErrorPos(), 0);
    EXPECT_EQ(re.ErrorMsg(1013), u"Unknown error");
    EXPECT_EQ(re.ErrorMsg(0), u"No errors");

    try {
        re.SetLinePairedSeparator(u"aa");
        FAIL();
    } catch (const ERegExpr& e) {
        EXPECT_EQ(e.ErrorCode, 128);
        EXPECT_EQ(e.GetMessage().substr(e.GetMessage().size() - 8), u" (pos 0)");
    }
    EXPECT_EQ(ErrorOf([&] { re.SetLinePairedSeparator(u"abc"); }), 128);
}

TEST(RegExpr, OperationErrors)
{
    TRegExpr re;
    EXPECT_EQ(ErrorOf([&] { re.Compile(); }), 1003);
    re.SetExpression(u"a");
    EXPECT_EQ(ErrorOf([&] { re.ExecPos(1); }), 1005);
    EXPECT_EQ(ErrorOf([&] { re.GetInputString(); }), 1008);
    EXPECT_EQ(ErrorOf([&] { re.ExecNext(); }), 1007);
    re.SetInputString(u"abc");
    EXPECT_EQ(ErrorOf([&] { re.ExecPos(0); }), 1006);
    EXPECT_FALSE(re.ExecPos(5));
    EXPECT_EQ(ErrorOf([&] { re.SetModifier(7, true); }), 1013);
    EXPECT_EQ(ErrorOf([&] { re.SetModifierStr(u"iq"); }), 1013);
    EXPECT_TRUE(re.GetModifierI());  // letters before the bad one stay set
    re.SetExpression(u"");
    EXPECT_EQ(ErrorOf([&] { re.Exec(u"a"); }), 1003);
    EXPECT_EQ(ErrorOf([&] { re.Dump(); }), 1003);
}

TEST(RegExpr, ElevenNestedCountedLoopsExceedTheLoopStack)
{
    String ten, eleven;
    for (int i = 0; i < 10; ++i) ten = u"(" + ten + u"a){1}";
    eleven = u"(" + ten + u"){1}";
    TRegExpr re;
    re.SetExpression(ten);
    String subject(20, u'a');
    EXPECT_TRUE(re.Exec(subject));
    re.SetExpression(eleven);
    EXPECT_EQ(ErrorOf([&] { re.Exec(subject); }), 1014);
}

TEST(RegExpr, ExecPosAndExecNext)
{
    TRegExpr re;
    re.SetExpression(u"$");
    re.SetInputString(u"abc");
    ASSERT_TRUE(re.ExecPos(4));
    EXPECT_EQ(re.GetMatchPos(0), 4);

    re.SetExpression(u"x*");
    ASSERT_TRUE(re.Exec(u"abc"));
    EXPECT_EQ(re.GetMatchPos(0), 1);
    ASSERT_TRUE(re.ExecNext());
    EXPECT_EQ(re.GetMatchPos(0), 2);
    EXPECT_EQ(re.GetMatchLen(0), 0);

    re.SetExpression(u"\\d+");
    ASSERT_TRUE(re.Exec(u"a1b22c333"));
    std::vector<String> found{re.GetMatch(0)};
    while (re.ExecNext()) found.push_back(re.GetMatch(0));
    EXPECT_EQ(found, (std::vector<String>{u"1", u"22", u"333"}));
}

TEST(RegExpr, MatchEntries)
{
    TRegExpr re;
    re.SetExpression(u"(a)(b)?");
    EXPECT_EQ(re.GetSubExprMatchCount(), -1);
    ASSERT_TRUE(re.Exec(u"a"));
    EXPECT_EQ(re.GetSubExprMatchCount(), 1);
    EXPECT_EQ(re.GetMatchPos(2), -1);
    EXPECT_EQ(re.GetMatchLen(2), -1);
    EXPECT_EQ(re.GetMatchPos(15), -1);
    EXPECT_EQ(re.GetMatchPos(-1), -1);
    EXPECT_EQ(re.GetMatch(15), u"");
    EXPECT_EQ(re.GetMatch(1), u"a");
}

TEST(RegExpr, SubstituteSplitReplace)
{
    TRegExpr re;
    re.SetExpression(u"(\\w+)=(\\w+)");
    ASSERT_TRUE(re.Exec(u"key=value"));
    struct {
        const char16_t* templ;
        const char16_t* result;
    } subs[] = {
        {u"$2:$1", u"value:key"}, {u"${1}x", u"keyx"}, {u"\\$1", u"$1"}, {u"$", u"$"},
        {u"$&", u"key=value"},    {u"$15", u""},       {u"${1", u"${1"}, {u"a\\", u"a\\"},
        {u"$0-$9", u"key=value-"}, {u"${&}!", u"key=value!"}, {u"", u""},
    };
    for (const auto& s : subs) EXPECT_EQ(re.Substitute(s.templ), s.result) << U8(s.templ);

    re.SetExpression(u",");
    TStringList parts;
    re.Split(u"a,b,,c", &parts);
    ASSERT_EQ(parts.GetCount(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(parts.Get(i), (std::vector<String>{u"a", u"b", u"", u"c"})[i]);
    parts.Clear();
    re.Split(u"", &parts);
    ASSERT_EQ(parts.GetCount(), 1);
    EXPECT_EQ(parts.Get(0), u"");

    re.SetExpression(u"\\d+");
    EXPECT_EQ(re.Replace(u"a1b22c", u"X", false), u"aXbXc");
    EXPECT_EQ(re.Replace(u"abc", u"X", false), u"abc");
    re.SetExpression(u"(\\d)(\\d)");
    EXPECT_EQ(re.Replace(u"a12b34", u"$2$1", true), u"a21b43");
    EXPECT_EQ(re.Replace(u"a12b34", u"$2$1", false), u"a$2$1b$2$1");
}

TEST(RegExpr, DumpOfTheProgram)
{
    TRegExpr re;
    re.SetExpression(u"ab*");
    EXPECT_EQ(re.Dump(), u" 1:BRANCH (17) \r\n"
                         u" 4:EXACTLY (9) a\r\n"
                         u" 9:STAR (17) \r\n"
                         u"12:EXACTLY (0)b\r\n"
                         u"17:END (0)\r\n"
                         u"start a\r\n");
    re.SetExpression(u"a{2,3}");
    EXPECT_NE(re.Dump().find(u"BRACES (16) {2,3}"), String::npos) << U8(re.Dump());
    re.SetExpression(u"(ab){2}");
    String d = re.Dump();
    EXPECT_NE(d.find(u"LOOPENTRY"), String::npos) << U8(d);
    EXPECT_NE(d.find(u"LOOP (31)  -> (7) {2,2}"), String::npos) << U8(d);
    re.SetExpression(u"^x(ab)\\1");
    d = re.Dump();
    EXPECT_NE(d.find(u"OPEN[1]"), String::npos);
    EXPECT_NE(d.find(u"CLOSE[1]"), String::npos);
    EXPECT_NE(d.find(u"BSUBEXP (") , String::npos);
    EXPECT_NE(d.find(u" \\1\r\n"), String::npos) << U8(d);
    EXPECT_NE(d.find(u"\r\nanchored \r\n"), String::npos) << U8(d);
    // A lone literal "{" is repeated as a complex operand.
    re.SetExpression(u"{*");
    EXPECT_EQ(re.Dump(), u" 1:BRANCH (21) \r\n"
                         u" 4:BRANCH (15) \r\n"
                         u" 7:EXACTLY (12) {\r\n"
                         u"12:BACK (4) \r\n"
                         u"15:BRANCH (18) \r\n"
                         u"18:NOTHING (21) \r\n"
                         u"21:END (0)\r\n"
                         u"\r\n");
    re.SetExpression(u"\\d*abc");
    EXPECT_NE(re.Dump().find(u"must have abc\r\n"), String::npos) << U8(re.Dump());
    re.SetExpression(u"(?i)abc");
    EXPECT_NE(re.Dump().find(u"EXACTLY/CI"), String::npos);
    // An escaped NUL must not end a character list early, or the nodes
    // after it would be read from the middle of an operand.
    re.SetExpression(u"[\\x00b]c\\x00d");
    EXPECT_EQ(re.Dump(), u" 1:BRANCH (23) \r\n"
                         u" 4:ANYOF (9) b\r\n"
                         u" 9:EXACTLY (14) c\r\n"
                         u"14:ANYOF (18) \r\n"
                         u"18:EXACTLY (23) d\r\n"
                         u"23:END (0)\r\n"
                         u"\r\n");
}

TEST(RegExpr, SettingsAndModifiers)
{
    TRegExpr re;
    EXPECT_EQ(re.GetModifierStr(), u"gsr-imx");
    re.SetModifierStr(u"IMX");
    EXPECT_EQ(re.GetModifierStr(), u"xmgsri");
    re.SetModifierStr(u"-IMXGSR");
    EXPECT_EQ(re.GetModifierStr(), u"-irsgmx");
    re.SetModifierStr(u"");
    EXPECT_EQ(re.GetLineSeparators(), String(u"\r\n\v\f\u2028\u2029\u0085"));
    EXPECT_EQ(re.GetLinePairedSeparator(), u"\r\n");
    re.SetLinePairedSeparator(u"");
    EXPECT_EQ(re.GetLinePairedSeparator(), u"");
    EXPECT_EQ(TRegExpr::VersionMajor(), 0);
    EXPECT_EQ(TRegExpr::VersionMinor(), 947);
    EXPECT_EQ(TRegExpr::InvertCaseFunction(u'a'), u'A');
    EXPECT_EQ(TRegExpr::InvertCaseFunction(u'A'), u'a');
    EXPECT_EQ(TRegExpr::InvertCaseFunction(u'1'), u'1');
    EXPECT_EQ(TRegExpr::InvertCaseFunction(u'\u20AC'), u'\u20AC');
}

TEST(RegExpr, ModifierChangeRecompiles)
{
    TRegExpr re;
    re.SetExpression(u"abc");
    EXPECT_FALSE(re.Exec(u"ABC"));
    re.SetModifierI(true);
    EXPECT_TRUE(re.Exec(u"ABC"));
    // The same expression again keeps the program; the modifiers still count.
    re.SetExpression(u"abc");
    EXPECT_TRUE(re.Exec(u"ABC"));
    EXPECT_EQ(re.GetExpression(), u"abc");
}

TEST(RegExpr, WordAndSpaceCharsAreSettings)
{
    TRegExpr re;
    re.SetExpression(u"\\w+");
    re.SetWordChars(u"ab");
    ASSERT_TRUE(re.Exec(u"xxabba"));
    EXPECT_EQ(re.GetMatchPos(0), 3);
    re.SetSpaceChars(u"_");
    re.SetExpression(u"\\s");
    ASSERT_TRUE(re.Exec(u"a b_c"));
    EXPECT_EQ(re.GetMatchPos(0), 4);
    re.SetInvertCase([](Char c) { return c == u'x' ? u'y' : c; });
    re.SetModifierI(true);
    // A class inverts the subject character, a literal its own characters
    // (in a single compare and in a repetition alike).
    for (const char16_t* e : {u"[y]", u"[^a]"}) {
        re.SetExpression(e);
        ASSERT_TRUE(re.Exec(u"ax")) << U8(e);
        EXPECT_EQ(re.GetMatchPos(0), 2);
    }
    re.SetExpression(u"x");
    ASSERT_TRUE(re.Exec(u"ay"));
    EXPECT_EQ(re.GetMatchPos(0), 2);
    re.SetExpression(u"xx+");
    ASSERT_TRUE(re.Exec(u"ayyy"));
    EXPECT_EQ(re.GetMatchLen(0), 3);
    re.SetExpression(u"y");
    EXPECT_FALSE(re.Exec(u"x"));
    re.SetExpression(u"[^y]");
    EXPECT_FALSE(re.Exec(u"x"));
    re.SetInvertCase(nullptr);  // back to the default
    re.SetExpression(u"[y]");
    EXPECT_FALSE(re.Exec(u"x"));
    EXPECT_TRUE(re.Exec(u"Y"));
}

TEST(RegExpr, LongSubjectsAndDeepBacktrackingStayOffTheStack)
{
    TRegExpr re;
    String big(1 << 20, u'a');
    re.SetExpression(u"(a|b)*c");
    EXPECT_FALSE(re.Exec(big.substr(0, 20000)));
    re.SetExpression(u"(a|b)*$");
    ASSERT_TRUE(re.Exec(big));
    EXPECT_EQ(re.GetMatchLen(0), Integer(big.size()));
    re.SetExpression(u"(?:x)");
    EXPECT_EQ(ErrorOf([&] { re.Exec(u"x"); }), 127);
}

} // namespace

namespace {

TEST(RegExpr, NestingToTheLimitsOnALongSubject)
{
    // Fourteen nested groups and ten nested counted loops, each iterated
    // once per character of the subject.
    String groups;
    for (int i = 0; i < 14; ++i) groups += u"(";
    groups += u"a|b";
    for (int i = 0; i < 14; ++i) groups += u")";
    String loops = u"a|b";
    for (int i = 0; i < 10; ++i) loops = u"(" + loops + u"){1,}";
    const String subject = String(1 << 15, u'a') + String(1 << 15, u'b');
    for (const String& expr : {groups + u"*$", groups + u"+?$", loops + u"$"}) {
        TRegExpr re;
        re.SetExpression(expr);
        ASSERT_TRUE(re.Exec(subject)) << U8(expr);
        EXPECT_EQ(re.GetMatchPos(0), 1);
        EXPECT_EQ(re.GetMatchLen(0), Integer(subject.size()));
        // The innermost group holds the last character it took.
        EXPECT_EQ(re.GetMatch(re.GetSubExprMatchCount()), u"b");
    }
}

TEST(RegExpr, LargeExpressionsCompileAndSearchInTime)
{
    // Groups whose alternatives can all match empty: the set of characters a
    // match can begin with would take every combination of them to work out.
    String empties;
    for (int i = 0; i < 14; ++i) empties += u"(|||||||||)";
    TRegExpr re;
    re.SetExpression(empties + u"z");
    EXPECT_FALSE(re.Exec(u"abcdefgh"));
    EXPECT_TRUE(re.Exec(u"abz"));
    EXPECT_EQ(re.GetMatchPos(0), 3);

    // A long alternation links each branch once.
    String alternation = u"a";
    for (int i = 0; i < 50000; ++i) alternation += u"|b" + IntToStrForTest(i) + u"c";
    re.SetExpression(alternation);
    ASSERT_TRUE(re.Exec(u"xb49999c"));
    EXPECT_EQ(re.GetMatchPos(0), 2);
    EXPECT_EQ(re.GetMatchLen(0), 7);

    // Very many classes and loops on a complex operand.
    String classes, loops;
    for (int i = 0; i < 5000; ++i) classes += u"[ab]";
    for (int i = 0; i < 2000; ++i) loops += u".*";
    re.SetExpression(classes);
    EXPECT_TRUE(re.Exec(u"x" + String(5000, u'b')));
    re.SetModifierS(false);
    re.SetExpression(loops + u"x");
    EXPECT_TRUE(re.Exec(u"aax"));
    EXPECT_EQ(re.GetMatchLen(0), 3);
}

TEST(RegExpr, CatastrophicBacktrackingEnds)
{
    // Without back-references or counted loops the search remembers the
    // states that failed and answers in time linear in the subject.
    String words;
    for (int i = 0; i < 2000; ++i) words += u"word ";
    words += u"!";
    struct {
        const char16_t* expr;
        bool found;
    } cases[] = {{u"^(\\w+\\s?)*$", false}, {u"(a|aa)+$", false}, {u"^(\\w+\\s?)*!a*!$", true}, {u"(x+x+)+y", false}};
    for (const auto& c : cases) {
        TRegExpr re;
        re.SetExpression(c.expr);
        EXPECT_EQ(re.Exec(words + String(3000, u'a') + u"!"), c.found) << U8(c.expr);
    }
    TRegExpr re;
    re.SetExpression(u"(a|aa)+$");
    ASSERT_TRUE(re.Exec(String(3000, u'a')));
    EXPECT_EQ(re.GetMatchPos(0), 1);

    // Nested counted loops and back-references have no such shortcut: the
    // search gives up with an error instead of running for ages.
    re.SetExpression(u"((a|a){1,20}){1,20}b");
    try {
        re.Exec(u"b" + String(40, u'a'));
        FAIL() << "an exponential search finished";
    } catch (const ERegExpr& e) {
        EXPECT_EQ(e.ErrorCode, 1016);
        EXPECT_EQ(e.GetMessage(), u"TRegExpr(exec): Match Too Complex");
    }
}

} // namespace

namespace {

// Steps, stack and table of one search for an expression and subject.
TRegExpr::TSearchStats StatsOf(const String& expr, const String& subject, bool* found = nullptr)
{
    TRegExpr re;
    re.SetExpression(expr);
    bool f = re.Exec(subject);
    if (found) *found = f;
    return re.GetSearchStats();
}

TEST(RegExprCost, RepeatsRememberTheRunsAndFailuresOfEarlierStarts)
{
    // Each start inside a run of word characters would count the run again
    // and scan it back for the "@"; the search must stay linear instead.
    struct {
        const char16_t* expr;
        const char16_t* tail;
    } cases[] = {
        {u"\\w+@\\w+", u"@"},
        {u"\\w+?@\\w+", u"@"},              // lazy repeat
        {u"[a-z]{2,}@x", u"@y"},            // counted single-character repeat
        {u"\\w+\\s+\\w+@", u" b"},          // two repeats in a row
    };
    for (const auto& c : cases) {
        const Int64 n = 1 << 15;
        bool found = true;
        auto small = StatsOf(c.expr, String(size_t(n), u'a') + c.tail, &found);
        EXPECT_FALSE(found) << U8(c.expr);
        auto big = StatsOf(c.expr, String(size_t(4 * n), u'a') + c.tail);
        // Every character examined is a step; a constant number per
        // character, whatever the length.
        EXPECT_LE(small.Steps, 8 * n) << U8(c.expr);
        EXPECT_LE(big.Steps, 4 * small.Steps + 100) << U8(c.expr);
    }

    // A failure learnt from one start must not hide a match from another.
    TRegExpr re;
    re.SetExpression(u"\\w+@\\w+");
    ASSERT_TRUE(re.Exec(u"aaa@ bb@c"));
    EXPECT_EQ(re.GetMatchPos(0), 6);
    EXPECT_EQ(re.GetMatchLen(0), 4);
    re.SetExpression(u"a\\w*b\\d");
    ASSERT_TRUE(re.Exec(u"aaab aab1"));
    EXPECT_EQ(re.GetMatchPos(0), 6);
    re.SetExpression(u"\\w{1,3}@");
    ASSERT_TRUE(re.Exec(u"aaaaa@"));
    EXPECT_EQ(re.GetMatchPos(0), 3);
}

TEST(RegExprCost, RepeatIterationsCountTowardTheStepLimit)
{
    // A back-reference rules out remembering failures, so this search is
    // quadratic; the characters its repeat scans count as steps, and it gives
    // up instead of running for ages.
    const String subject = String(40000, u'a') + u"@";
    TRegExpr re;
    re.SetExpression(u"(x)?\\w+@\\w+\\1");
    EXPECT_EQ(ErrorOf([&] { re.Exec(subject); }), 1016);
    EXPECT_GT(re.GetSearchStats().Steps, Int64(10000000));
    // Without the back-reference the same search answers.
    re.SetExpression(u"(x)?\\w+@\\w+");
    EXPECT_FALSE(re.Exec(subject));
}

TEST(RegExprCost, ARepeatedGroupKeepsASmallStack)
{
    // Each iteration leaves its way out of the loop and the group's old
    // bounds on the backtracking stack, and nothing more.
    const size_t n = 1 << 16;
    String pairs;
    for (size_t i = 0; i < n / 2; ++i) pairs += u"ab";
    struct {
        const char16_t* expr;
        String subject;
    } cases[] = {{u"(a|b)*c", String(n, u'a') + u"c"},
                 {u"([ab])*c", String(n, u'b') + u"c"},
                 {u"(ab|cd)+x", pairs + u"x"}};
    for (const auto& c : cases) {
        bool found = false;
        auto stats = StatsOf(c.expr, c.subject, &found);
        EXPECT_TRUE(found) << U8(c.expr);
        // Three small frames an iteration: 28 bytes a character.
        EXPECT_LE(stats.PeakStackBytes, Int64(32 * n)) << U8(c.expr);
        EXPECT_GT(stats.PeakStackBytes, Int64(n)) << U8(c.expr);
    }
}

TEST(RegExprCost, SearchSetUpIsIndependentOfTheSubjectLength)
{
    // The match is at the first position but takes enough steps to switch
    // the table of visited states on; the text after it must cost nothing.
    const String expr = u"(a|aa)+c|(a|aa)+b";
    const String head = String(60, u'a') + u"b";
    auto shortRun = StatsOf(expr, head + String(100, u'x'));
    auto longRun = StatsOf(expr, head + String(1 << 20, u'x'));
    EXPECT_GT(shortRun.MemoBytes, 0);
    EXPECT_EQ(longRun.MemoBytes, shortRun.MemoBytes);
    EXPECT_EQ(longRun.Steps, shortRun.Steps);
    EXPECT_EQ(longRun.PeakStackBytes, shortRun.PeakStackBytes);

    // A match far into a long subject pays for the states it visits, not for
    // the text before them.
    TRegExpr re;
    re.SetExpression(expr);
    const String subject = String(1 << 20, u'x') + head;
    ASSERT_TRUE(re.Exec(subject));
    EXPECT_EQ(re.GetMatchPos(0), (1 << 20) + 1);
    EXPECT_EQ(re.GetSearchStats().MemoBytes, shortRun.MemoBytes);
}

} // namespace
