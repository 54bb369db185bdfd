// Evaluation of expression trees: operators and their operand rules, the
// function library, name resolution, and the errors each raises.
#include "SMIParsTestUtil.h"

#include "rtl/DateUtils.h"
#include "rtl/FormatSettings.h"
#include "rtl/StrUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// A value as kind and text: "D:3" double, "I:3" whole number, "S:x" text,
// "B:True", "T:..." date, "N" null.
std::string Describe(const Variant& v)
{
    TVarType vt = v.VarType();
    if (vt == varNull) return "N";
    if (vt == varEmpty) return "E";
    if (vt == varDouble) return "D:" + U8(VarToStr(v));
    if (vt == varBoolean) return "B:" + U8(VarToStr(v));
    if (vt == varDate) return "T:" + U8(FormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", v.AsDateTime()));
    if (VarIsStr(v)) return "S:" + U8(VarToStr(v));
    if (VarIsOrdinal(v)) return "I:" + U8(VarToStr(v));
    return "?:" + U8(VarToStr(v));
}

std::string EvalText(const String& text) { return Describe(Eval(text)); }

// The class name of the exception that evaluating text raises.
std::string ErrorClass(const String& text)
{
    try {
        Eval(text);
    } catch (const Exception& e) {
        return U8(e.ClassName());
    }
    return "none";
}

// Evaluation under a fixed clock (2026-03-15 10:20:30) and the default
// locale settings.
class SMIParsEval : public ::testing::Test {
protected:
    void SetUp() override { SetSMIParserClock([] { return EncodeDateTime(2026, 3, 15, 10, 20, 30, 0); }); }
    void TearDown() override { SetSMIParserClock(nullptr); }
    TFormatSettingsScope settings{TFormatSettings::Invariant()};
};

TEST_F(SMIParsEval, OperatorsAndPrecedence)
{
    struct Case {
        String text;
        std::string value;
    } cases[] = {
        {u"1+2", "D:3"},
        {u"8-4-2", "D:2"},
        {u"8/4/2", "D:1"},
        {u"2*3=6", "B:True"},
        {u"1+2*3", "D:7"},
        {u"(1+2)*3", "D:9"},
        {u"2^10", "D:1024"},
        {u"2^3^2", "D:512"},
        {u"-2^2", "D:-4"},
        {u"!3", "D:6"},
        {u"!3^2", "D:362880"},
        {u"!0", "D:0"},
        {u"!2.5", "D:2"},
        {u"3*-2", "D:-6"},
        {u"2^-1", "D:0.5"},
        {u"- -3", "D:3"},
        {u"7/2", "D:3.5"},
        // "+" joins when one side is text; the other operators read text as
        // a number after dropping thousands separators and the currency sign.
        {u"a+b", "S:ab"},
        {u"SUBSTR(abcdef,2,3)+1", "S:bcd1"},
        {u"[1,000]-1", "D:999"},
        {u"[$5]*2", "D:10"},
        {u"abc*2", "D:0"},
        {u"-x", "D:0"},
        {u"(1=1)*5", "D:0"},
        {u"a+", "S:a"},
        {u"IIF(1>2,a,b)", "S:b"},
        {u"1<2", "B:True"},
        {u"2<=2", "B:True"},
        {u"3>=4", "B:False"},
        {u"1<>1", "B:False"},
        {u"1!=2", "B:True"},
        {u"b>a", "B:True"},
        {u"1<2 AND 2<3", "B:True"},
        {u"1>2 OR 2>3", "B:False"},
        {u"NOT 1>2", "B:True"},
        {u"1=2 OR 2=2 AND 3=3", "B:True"},
        {u"NOT (1=1 AND 1=2)", "B:True"},
        {u"6 AND 3", "I:2"},
        {u"NOT 0", "I:-1"},
        {u"GETDATE-1", "T:2026-03-14 10:20:30.000"},
        {u"", "N"},
        {u"()", "N"},
    };
    for (const Case& c : cases) EXPECT_EQ(EvalText(c.text), c.value) << U8(c.text);
}

TEST_F(SMIParsEval, OperatorErrors)
{
    struct Case {
        String text;
        std::string error;
    } cases[] = {
        {u"1/0", "EZeroDivide"},
        {u"1.2.3", "EConvertError"},
        {u"!171", "EOverflow"},
        {u"10^400", "EOverflow"},
        {u"0^-1", "EZeroDivide"},
        {u"(-8)^0.5", "EInvalidOp"},
        {u"a=1", "EVariantTypeCastError"},
        {u"-", "ESMIParseException"},
        {u"NOT", "none"},  // at the end of the text a word is a name
    };
    for (const Case& c : cases) EXPECT_EQ(ErrorClass(c.text), c.error) << U8(c.text);
    EXPECT_EQ(ParseError([] { Eval(u"-"); }), "Calculate error: syntax tree fault.");
}

TEST_F(SMIParsEval, TextFunctions)
{
    struct Case {
        String text;
        std::string value;
    } cases[] = {
        {u"SUBSTR(abcdef,2,3)", "S:bcd"},
        {u"SUBSTRING(abcdef,0,2)", "S:ab"},
        {u"COPY(abcdef,9,2)", "S:"},
        {u"REPLACESTR(aXbxc,x,[-],1,1)", "S:a-b-c"},
        {u"REPLACESTR(aXbxc,x,[-],0,1)", "S:aXb-c"},
        {u"REPLACESTR(axbxc,x,[-],0,0)", "S:a-bxc"},
        {u"PADL(ab,4,'*')", "S:''ab"},
        {u"PADL(7,3,0)", "S:007"},
        {u"PADR(ab,4)", "S:ab  "},
        {u"PADL(abcdef,3)", "S:abc"},
        {u"PADR(ab,4,[])", "S:ab  "},
        {u"PADL(ab,-1)", "S:"},
        {u"CHR(65)", "S:A"},
        {u"UPPER(abc)+LOWER(DEF)", "S:ABCdef"},
        {u"TRIM([  a  ])+x", "S:ax"},
        {u"TRIMLEFT([  a  ])+x", "S:a  x"},
        {u"TRIMRIGHT([  a  ])+x", "S:  ax"},
        {u"POS(c,abcd)", "I:3"},
        {u"POS(z,abcd)", "I:0"},
        {u"VARTOSTR(1.5)", "S:1.5"},
        {u"COALESCE(,x)", "S:x"},
        {u"COALESCE(,[])", "N"},
        {u"LENGTH(abc)", "I:3"},
        {u"ORD(A)", "I:65"},
        {u"ORD([])", "I:0"},
        {u"INTTOSTR(42)", "S:42"},
        // Beyond 32 bits the whole 64-bit value is written.
        {u"INTTOSTR(3000000000)", "S:3000000000"},
        {u"INTTOSTR(10000000000)", "S:10000000000"},
        {u"INTTOSTR(0-9000000000000)", "S:-9000000000000"},
        {u"FLOATTOSTR(2.50)", "S:2.5"},
        {u"STRTOINT(42)", "I:42"},
        {u"STRTOFLOAT(2.5)", "D:2.5"},
        {u"ISNULL([])", "B:True"},
        {u"ISNULL(a)", "B:False"},
        {u"ISNUMERIC(-12.5)", "B:True"},
        {u"ISNUMERIC([1-2])", "B:False"},
        {u"ISNUMERIC([1.2.3])", "B:False"},
        {u"ISNUMERIC([])", "B:False"},
        {u"ISALPHA(abc)", "B:True"},
        {u"ISALPHA(ab1)", "B:False"},
        {u"ISALPHA([])", "B:False"},
        {u"ISCONTAIN(ll,hello)", "B:True"},
        {u"ISSTARTSWITH(he,hello)", "B:True"},
        {u"ISENDSWITH(lo,hello)", "B:True"},
        {u"ISENDSWITH(he,hello)", "B:False"},
    };
    for (const Case& c : cases) EXPECT_EQ(EvalText(c.text), c.value) << U8(c.text);
    EXPECT_EQ(Eval(u"CHR(128512)").AsString(), String(u"\U0001F600"));
}

TEST_F(SMIParsEval, NumberFunctions)
{
    struct Case {
        String text;
        std::string value;
    } cases[] = {
        {u"MAX(3,9,4)", "D:9"},
        {u"MAX(-3,-9)", "D:-3"},
        {u"MIN(3,-9,4)", "D:-9"},
        {u"SUM(1,2,3)", "D:6"},
        {u"AVG(1,2,6)", "D:3"},
        {u"COUNT(a,b,c)", "I:3"},
        {u"COUNT(1/0)", "I:1"},
        {u"FRAC(2.75)", "D:0.75"},
        {u"INT(-2.75)", "D:-2"},
        {u"ROUND(2.5)", "I:2"},
        {u"ROUND(3.5)", "I:4"},
        {u"ROUND(-2.5)", "I:-2"},
        {u"DIV(7,2)", "I:3"},
        {u"MOD(7,3)", "I:1"},
        {u"ABS(-2.5)", "D:2.5"},
        {u"POWER(0,3)", "D:0"},
        {u"POWER(5,0)", "D:1"},
        {u"POWER(2,-2)", "D:0.25"},
        {u"POWER(-2,3)", "D:-8"},
        {u"EXP(0)", "D:1"},
        {u"LN(1)", "D:0"},
        {u"LOG(1000)", "D:3"},
        {u"SQR(3)", "D:9"},
        {u"SQRT(16)", "D:4"},
        {u"PERCENT(50,8)", "D:4"},
        {u"RANDOM(1)", "I:0"},
    };
    for (const Case& c : cases) EXPECT_EQ(EvalText(c.text), c.value) << U8(c.text);

    const double root2 = Eval(u"POWER(2,0.5)").AsDouble();
    EXPECT_LE(std::fabs(root2 - std::sqrt(2.0)), std::nextafter(std::sqrt(2.0), 2.0) - std::sqrt(2.0));
    for (int i = 0; i < 50; ++i) {
        const Integer r = Eval(u"RANDOM(3)").AsInteger();
        EXPECT_TRUE(r >= 0 && r < 3) << r;
    }
}

TEST_F(SMIParsEval, DateFunctions)
{
    struct Case {
        String text;
        std::string value;
    } cases[] = {
        {u"GETDATE", "T:2026-03-15 10:20:30.000"},
        {u"GETDATE(1/0)", "T:2026-03-15 10:20:30.000"},  // arguments not evaluated
        {u"YEAR(GETDATE)", "I:2026"},
        {u"MONTH(GETDATE)", "I:3"},
        {u"DAY(GETDATE)", "I:15"},
        {u"HOUR(GETDATE)", "I:10"},
        {u"MINUTE(GETDATE)", "I:20"},
        {u"SECOND(GETDATE)", "I:30"},
        {u"DATETOSTR(GETDATE)", "S:3/15/2026"},
        {u"DATEPART(2.75)", "D:2"},
        {u"TIMEPART(2.75)", "D:0.75"},
        {u"STRTODATE([3/15/2026])=DATEPART(GETDATE)", "B:True"},
        {u"DATETIMEFROMSTRING([31/12/99 10:30 PM],[DD/MM/YY HH:NN],[/],[:])", "T:1999-12-31 22:30:00.000"},
        {u"DATETIMEFROMSTRING([31/12/10],[DD/MM/YY],[/],[:])", "T:2010-12-31 00:00:00.000"},
        {u"DATETIMEFROMSTRING([05-JAN-2020],[DD-MMM-YYYY],[-],:)", "T:2020-01-05 00:00:00.000"},
        {u"DATETIMEFROMSTRING([7 March 2021],[D MMMMM YYYY],[ ],[:])", "T:2021-03-07 00:00:00.000"},
        {u"DATETIMEFROMSTRING([12:05:09 AM],[HH:NN:SS],[/],[:])", "T:1899-12-30 00:05:09.000"},
        {u"DATETIMEFROMSTRING([12/31/2020 08:15],[MM/DD/YYYY HH:NN],[/],[:])", "T:2020-12-31 08:15:00.000"},
        {u"DATETIMEFROMSTRING(hello,[DD/MM/YY],[/],[:])", "I:0"},
        {u"DATETIMEFROMSTRING([13/13/20],[DD/MM/YY],[/],[:])", "I:0"},
    };
    for (const Case& c : cases) EXPECT_EQ(EvalText(c.text), c.value) << U8(c.text);
}

TEST_F(SMIParsEval, DateTimeFromStringFollowsLocaleAndClock)
{
    // The century window counts back from the clock's year.
    SetSMIParserClock([] { return EncodeDate(2080, 1, 1); });
    EXPECT_EQ(EvalText(u"DATETIMEFROMSTRING([01/02/40],[DD/MM/YY],[/],[:])"), "T:2040-02-01 00:00:00.000");
    EXPECT_EQ(EvalText(u"DATETIMEFROMSTRING([01/02/20],[DD/MM/YY],[/],[:])"), "T:2120-02-01 00:00:00.000");

    // Month names and the afternoon designator of the locale.
    TFormatSettings fs = TFormatSettings::Invariant();
    fs.LongMonthNames[4] = u"Mai";
    fs.TimePMString = u"nachm";
    fs.TwoDigitYearCenturyWindow = 0;
    TFormatSettingsScope scope(fs);
    EXPECT_EQ(EvalText(u"DATETIMEFROMSTRING([3 Mai 30 1:15 nachm],[D MMM YY H:NN],[ ],[:])"),
              "T:2030-05-03 13:15:00.000");
}

TEST_F(SMIParsEval, FunctionErrors)
{
    struct Case {
        String text;
        std::string error;
    } cases[] = {
        {u"SUBSTR(abc,x,1)", "EVariantTypeCastError"},
        {u"SUBSTR(abc,1)", "ESMIParseException"},
        {u"REPLACESTR(a,b,c,d,1)", "EVariantTypeCastError"},
        {u"PADL(a,999999999)", "ESMIParseException"},
        {u"CHR(-1)", "ERangeError"},
        {u"STRTOINT([1x])", "EConvertError"},
        {u"STRTOFLOAT(x)", "EConvertError"},
        {u"STRTODATE(x)", "EConvertError"},
        {u"DATETIMEFROMSTRING([31/02/20],[DD/MM/YY],[/],[:])", "EConvertError"},
        {u"DATETIMEFROMSTRING([3x/02/20],[DD/MM/YY],[/],[:])", "EConvertError"},
        {u"MAX(1,a)", "EVariantTypeCastError"},
        {u"DIV(1,0)", "EDivByZero"},
        {u"MOD(1,0)", "EDivByZero"},
        {u"ROUND(STRTOFLOAT([1e30]))", "EVariantOverflowError"},
        {u"LN(0)", "EZeroDivide"},
        {u"LOG(-1)", "EInvalidOp"},
        {u"SQRT(-1)", "EInvalidOp"},
        {u"EXP(1000)", "EOverflow"},
        {u"IIF(x,1,2)", "EVariantTypeCastError"},
        {u"INTTOSTR(x)", "EVariantTypeCastError"},
        {u"YEAR(x)", "EVariantTypeCastError"},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrorClass(c.text), c.error) << U8(c.text);
    EXPECT_EQ(ParseError([] { Eval(u"IIF(1,2)"); }), "Calculate error: wrong number of arguments for \"IIF\".");
}

TEST_F(SMIParsEval, ManyArguments)
{
    String args;
    for (int i = 1; i <= 40; ++i) args += (i > 1 ? u"," : u"") + IntToStr(i);
    EXPECT_EQ(EvalText(u"SUM(" + args + u")"), "D:820");
    EXPECT_EQ(EvalText(u"COUNT(" + args + u")"), "I:40");
    EXPECT_EQ(EvalText(u"MAX(" + args + u")"), "D:40");
    int seen = 0;
    Eval(u"F(" + args + u")", [&](TObject*, const String&, const std::vector<Variant>& a, Integer n, bool, Variant&,
                                   bool&) {
        seen = n;
        EXPECT_EQ(a.size(), size_t(40));
        EXPECT_EQ(a[39].AsInteger(), 40);
    });
    EXPECT_EQ(seen, 40);
}

TEST_F(SMIParsEval, NamesResolveThroughTheHandler)
{
    // A name is its own text, without one pair of brackets; quotes stay.
    EXPECT_EQ(EvalText(u"[first name]"), "S:first name");
    EXPECT_EQ(EvalText(u"'abc'"), "S:'abc'");
    EXPECT_EQ(EvalText(u"x"), "S:x");
    EXPECT_EQ(EvalText(u"UNKNOWN(1,2)"), "S:UNKNOWN");

    // A handler set on every node resolves names anywhere in the tree; a name
    // it does not mark done keeps the value it leaves.
    std::vector<std::string> calls;
    TOnEvaluate handler = [&](TObject* sender, const String& eval, const std::vector<Variant>& args, Integer count,
                              bool isChild, Variant& value, bool& done) {
        calls.push_back(U8(eval) + "/" + std::to_string(count) + (isChild ? "/child" : "/root"));
        EXPECT_NE(dynamic_cast<TExpNode*>(sender), nullptr);
        if (eval == u"price") {
            value = Variant(2.5);
            done = true;
        } else if (eval == u"[qty]") {
            value = Variant(4);
            done = true;
        } else if (eval == u"F") {
            value = args[0] + args[1];
            done = true;
        }
    };
    EXPECT_EQ(Describe(Eval(u"price*[qty]+F(1,2)", handler)), "D:13");
    EXPECT_EQ(calls, (std::vector<std::string>{"price/0/child", "[qty]/0/child", "F/2/child"}));
    calls.clear();
    EXPECT_EQ(Describe(Eval(u"other", handler)), "S:other");
    EXPECT_EQ(calls, (std::vector<std::string>{"other/0/root"}));

    // Set on the root before Build, the handler stays with the root: the
    // nodes Build makes do not inherit it.
    calls.clear();
    EXPECT_EQ(Describe(Eval(u"price*[qty]", handler, true)), "D:0");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(Describe(Eval(u"price", handler, true)), "D:2.5");
}

} // namespace
