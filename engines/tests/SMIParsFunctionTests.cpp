// User-defined expression functions: header parsing and its messages, the
// global list, and calls of registered functions from expressions.
#include "SMIParsTestUtil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string ArgsOf(const TSMIParserFunction& f)
{
    std::string r;
    for (Integer i = 0; i < f.GetArgs().GetCount(); ++i) r += (i ? "," : "") + U8(f.GetArgs().Get(i));
    return r;
}

TEST(SMIParsFunction, HeadersGiveNameAndArguments)
{
    struct Case {
        String definition;
        std::string name, args, function;
    } cases[] = {
        {u"AREA(w,h)=w*h", "AREA", "w,h", "w*h"},
        {u"PI=3.14", "PI", "", "3.14"},
        {u"F(a b)=a", "F", "ab", "a"},
        {u"F(a,b c)=a", "F", "a,bc", "a"},
        {u"F(a b,)=1", "F", "ab", "1"},
        {u"F(a)x=a=1", "F", "a", "a=1"},
        {u"no definition", "", "", ""},
    };
    for (const Case& c : cases) {
        TSMIParserFunction f;
        f.SetAsString(c.definition);
        EXPECT_EQ(U8(f.GetName()), c.name) << U8(c.definition);
        EXPECT_EQ(ArgsOf(f), c.args) << U8(c.definition);
        EXPECT_EQ(f.GetArgCount(), f.GetArgs().GetCount());
        EXPECT_EQ(U8(f.GetFunction()), c.function) << U8(c.definition);
        EXPECT_EQ(f.GetAsString(), c.definition);
    }
    TSMIParserFunction none;
    none.SetAsString(u"no definition");
    Variant v = Variant(1);
    none.Calculate(v);
    EXPECT_TRUE(v.IsNull());
}

TEST(SMIParsFunction, HeaderErrors)
{
    struct Case {
        String definition;
        std::string message, nameAfter, argsAfter;
    } cases[] = {
        {u"2X=1", "Function \"2X=1\" is not valid.", "", ""},
        {u"=1", "Function \"=1\" is not valid.", "", ""},
        {u"F)x(=1", "Function header \"F)x(\" is not valid.", "F", ""},
        {u"F(a=1", "Function header \"F(a\" is not valid.", "F", "a"},
        {u"F(a(b)=1", "Function header \"F(a(b)\" is not valid.", "F", "a"},
        {u"F(a 1 b)=1", "", "F", "a1b"},
        {u"F(a+b)=1", "Function parse error: delimitor \",\" expected between arguments.", "F", "a"},
    };
    for (const Case& c : cases) {
        TSMIParserFunction f;
        EXPECT_EQ(ParseError([&] { f.SetAsString(c.definition); }), c.message) << U8(c.definition);
        // What was read before the error stays.
        EXPECT_EQ(U8(f.GetName()), c.nameAfter) << U8(c.definition);
        EXPECT_EQ(ArgsOf(f), c.argsAfter) << U8(c.definition);
    }
}

TEST(SMIParsFunction, GlobalListHoldsPi)
{
    TSMIParserFunction* pi = SMIParserFunctions().FunctionByName(u"pi");
    ASSERT_NE(pi, nullptr);
    EXPECT_EQ(pi->GetAsString(), u"PI=3.14");
    EXPECT_EQ(pi->GetCategory(), u"Constants");
    EXPECT_EQ(pi->GetSubCategory(), u"<All>");
    EXPECT_EQ(pi->GetDescription(), u"PI value");
    EXPECT_EQ(pi->GetOwner(), nullptr);
    Variant v;
    pi->Calculate(v);
    EXPECT_DOUBLE_EQ(v.AsDouble(), 3.14);
    EXPECT_EQ(SMIParserFunctions().GetFunction(0), pi);
    EXPECT_EQ(SMIParserFunctions().GetFunction(-1), nullptr);
    EXPECT_EQ(SMIParserFunctions().GetFunction(SMIParserFunctions().GetCount()), nullptr);
}

TEST(SMIParsFunction, ListAddsRemovesAndRefusesBadDefinitions)
{
    TSMIParserFunctions list;
    list.AddFunction(u"A=1");
    TSMIParserFunction* b = list.AddFunction(u"b(x)=x");
    EXPECT_EQ(ParseError([&] { list.AddFunction(u"F(a=1"); }), "Function header \"F(a\" is not valid.");
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list.FunctionByName(u"B"), b);
    EXPECT_EQ(list.FunctionByName(u"c"), nullptr);
    list.Remove(5);
    list.Remove(0);
    EXPECT_EQ(list.GetCount(), 1);
    EXPECT_EQ(list.GetFunction(0), b);
}

// Registers definitions on the global list for one test and takes them
// off again.
class SMIParsCalls : public ::testing::Test {
protected:
    void Add(const String& definition) { names_.push_back(SMIParserFunctions().AddFunction(definition)->GetName()); }
    void TearDown() override
    {
        for (const String& name : names_) {
            TSMIParserFunctions& list = SMIParserFunctions();
            for (Integer i = list.GetCount() - 1; i >= 0; --i)
                if (list.GetFunction(i)->GetName() == name) list.Remove(i);
        }
    }

private:
    std::vector<String> names_;
};

TEST_F(SMIParsCalls, ExpressionsCallRegisteredFunctions)
{
    Add(u"AREA(w,h)=w*h");
    Add(u"VOLUME(w,h,d)=AREA(w,h)*d");
    Add(u"FACT(n)=IIF(n<=1,1,n*FACT(n-1))");
    Add(u"TWICE(x)=x+x");
    EXPECT_DOUBLE_EQ(Eval(u"AREA(3,4)").AsDouble(), 12);
    EXPECT_DOUBLE_EQ(Eval(u"area(3,4)+1").AsDouble(), 13);
    EXPECT_DOUBLE_EQ(Eval(u"VOLUME(2,3,4)").AsDouble(), 24);
    EXPECT_DOUBLE_EQ(Eval(u"PI*2").AsDouble(), 6.28);
    // A recursive call leaves its caller's arguments bound as they were.
    EXPECT_DOUBLE_EQ(Eval(u"FACT(5)").AsDouble(), 120);
    EXPECT_EQ(Eval(u"TWICE(ab)").AsString(), u"abab");
    EXPECT_EQ(Eval(u"TWICE(TWICE(a))").AsString(), u"aaaa");
    // A node with a handler takes the value the handler leaves, whether it
    // says Done or not: a registered function of the same name does not
    // replace it. A handler that changes nothing leaves the name's text.
    TOnEvaluate handler = [](TObject*, const String& name, const std::vector<Variant>&, Integer, bool, Variant& value,
                             bool& done) {
        if (name == u"w") {
            value = Variant(10);
            done = true;
        } else if (name == u"PI") {
            value = Variant(7);
        }
    };
    EXPECT_EQ(Eval(u"PI", handler).AsInteger(), 7);
    EXPECT_DOUBLE_EQ(Eval(u"PI*w", handler).AsDouble(), 70);
    EXPECT_EQ(Eval(u"AREA(w,2)", handler).AsString(), u"AREA");

    // Calculate on its own evaluates with the bound values.
    TSMIParserFunction* area = SMIParserFunctions().FunctionByName(u"AREA");
    area->SetValue(0, Variant(5));
    area->SetValue(1, Variant(6));
    Variant v;
    area->Calculate(v);
    EXPECT_EQ(v.AsInteger(), 30);
}

TEST_F(SMIParsCalls, CallErrors)
{
    Add(u"AREA(w,h)=w*h");
    Add(u"LOOP(x)=LOOP(x)");
    Add(u"BAD(x)=x+*1");
    EXPECT_EQ(ParseError([] { Eval(u"AREA(3)"); }), "Calculate error: wrong number of arguments for \"AREA\".");
    // Endless recursion stops at the nesting bound, in a build or an evaluation.
    EXPECT_THAT(ParseError([] { Eval(u"LOOP(1)"); }), ::testing::HasSubstr("nested too deeply."));
    EXPECT_EQ(ParseError([] { Eval(u"BAD(1)"); }), "Compile error: syntax fault.");
}

} // namespace
