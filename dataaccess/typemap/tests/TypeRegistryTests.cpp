// Server-type registry, mapping-rule validation and the two rule searches.
#include "typemap/CRDataTypeMap.h"

#include <gtest/gtest.h>

namespace {

String MessageOf(const std::unique_ptr<EInvalidDBTypeMapping>& e) { return e ? e->GetMessage() : String(u"<none>"); }

// A small registry in the shape a provider leaves: types with and without
// length and scale, one code under two names, one type of another provider.
class TypeRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
        DBTypeInfos().Clear();
        DBTypeInfos().Add(301, u"Int", false, false);
        DBTypeInfos().Add(306, u"Decimal", true, true);
        DBTypeInfos().Add(306, u"Numeric", true, true);
        DBTypeInfos().Add(318, u"Varchar", true, false);
        DBTypeInfos().Add(205, u"Real", false, false);
    }
    void TearDown() override { DBTypeInfos().Clear(); }
};

} // namespace

TEST_F(TypeRegistry, FindsByCodeAndByNameWithinProvider)
{
    ASSERT_NE(DBTypeInfos().FindTypeInfo(306), nullptr);
    EXPECT_EQ(DBTypeInfos().FindTypeInfo(306)->GetName(), u"Decimal"); // first registration wins
    EXPECT_EQ(DBTypeInfos().FindTypeInfo(999), nullptr);

    TDBTypeInfo* numeric = DBTypeInfos().FindTypeInfo(u"  numeric ", 300);
    ASSERT_NE(numeric, nullptr);
    EXPECT_EQ(numeric->GetName(), u"Numeric");
    EXPECT_EQ(numeric->GetDBProvider(), 300);

    EXPECT_EQ(DBTypeInfos().FindTypeInfo(u"Int", 200), nullptr);
    ASSERT_NE(DBTypeInfos().FindTypeInfo(u"INT", 0), nullptr);
    EXPECT_EQ(DBTypeInfos().FindTypeInfo(u"INT", 0)->GetDBType(), 301);
    EXPECT_EQ(DBTypeInfos().FindTypeInfo(u"   ", 0), nullptr);

    DBTypeInfos().Delete(1);
    EXPECT_EQ(DBTypeInfos().FindTypeInfo(306)->GetName(), u"Numeric");
    EXPECT_THROW(DBTypeInfos().GetTypeInfo(DBTypeInfos().GetCount()), EListError);
}

TEST_F(TypeRegistry, CheckReportsTheFirstProblemInOrder)
{
    struct Case {
        Word type;
        Integer lmin, lmax, smin, smax;
        bool required;
        const char16_t* expected;
    };
    const Case cases[] = {
        {0, -1, -1, -1, -1, false, u"<none>"},
        {0, -1, -1, -1, -1, true, u"Database type is not defined"},
        {999, 5, -1, -1, -1, true, u"Unsupported database type: 999"},
        {301, 0, -1, -1, -1, true, u"Length cannot be specified for the \"Int\" database type"},
        {301, -1, -1, -1, 2, true, u"Scale cannot be specified for the \"Int\" database type"},
        {301, 1, 1, 2, 2, true, u"Length cannot be specified for the \"Int\" database type"},
        {318, 1, 10, 0, -1, false, u"Scale cannot be specified for the \"Varchar\" database type"},
        {318, 1, 10, -1, -1, true, u"<none>"},
        {306, 0, 38, 0, 2, true, u"<none>"},
    };
    for (const Case& c : cases) {
        auto error = DBTypeInfos().Check(c.type, c.lmin, c.lmax, c.smin, c.smax, c.required);
        EXPECT_EQ(MessageOf(error), c.expected) << c.type;
    }
}

TEST(DataTypeMappingErrors, FamilyAndDefaultMessage)
{
    EXPECT_EQ(EDataTypeMappingError().GetMessage(), u"Unexpected data type mapping error");
    try {
        throw EUnsupportedDataTypeMapping(SUnsupportedDataTypeMapping, {u"Varchar", u"Blob"});
    } catch (const EDataTypeMappingError& e) {
        EXPECT_EQ(e.GetMessage(), u"Unsupported data type mapping: \"Varchar\" to \"Blob\"");
        EXPECT_EQ(e.ClassName(), u"EUnsupportedDataTypeMapping");
    }
}

TEST_F(TypeRegistry, AddRuleValidatesTheServerTypeHalf)
{
    TCRMapRules rules;
    EXPECT_TRUE(rules.GetEnabled());
    try {
        rules.AddRule(u"", 0, -1, -1, -1, -1, dtInt32, -1, -1, false);
        FAIL() << "a rule without field and server type was accepted";
    } catch (const EInvalidDBTypeMapping& e) {
        EXPECT_EQ(e.GetMessage(), u"Database type is not defined");
    }
    EXPECT_THROW(rules.AddRule(u"", 301, 4, -1, -1, -1, dtInt32, -1, -1, false), EInvalidDBTypeMapping);
    EXPECT_EQ(rules.GetCount(), 0);

    rules.SetIgnoreInvalidRules(true);
    EXPECT_EQ(rules.AddRule(u"", 0, -1, -1, -1, -1, dtInt32, -1, -1, false), nullptr);
    EXPECT_EQ(rules.GetCount(), 0);

    TCRMapRule* byName = rules.AddRule(u"Price", 0, -1, -1, -1, -1, dtFloat, -1, -1, true);
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(rules.GetCount(), 1);
    EXPECT_EQ(byName->GetFieldName(), u"Price");
    EXPECT_EQ(byName->GetDataType(), dtFloat);
    EXPECT_TRUE(byName->GetIgnoreErrors());
    EXPECT_EQ(rules.GetConverterManager(), nullptr);
}

TEST_F(TypeRegistry, RuleSearches)
{
    TCRMapRules rules;
    TCRMapRule* price = rules.AddRule(u"price", 0, -1, -1, -1, -1, dtFloat, -1, -1, false);
    TCRMapRule* scaled = rules.AddRule(u"", 306, -1, -1, 0, 2, dtBCD, -1, -1, false);
    TCRMapRule* fieldA = rules.AddRule(u"A", 318, -1, -1, -1, -1, dtWStr, -1, -1, false);
    TCRMapRule* narrow = rules.AddRule(u"", 318, 1, 10, -1, -1, dtAStr, -1, -1, false);
    TCRMapRule* open = rules.AddRule(u"", 318, -1, -1, -1, -1, dtExtWStr, -1, -1, false);

    // By name: case ignored, any server type for a rule without one.
    EXPECT_EQ(rules.DetectFieldNameMapRule(u"PRICE", 301, -1, -1), price);
    EXPECT_EQ(rules.DetectFieldNameMapRule(u"Price", 999, 4, 2), price);
    EXPECT_EQ(rules.DetectFieldNameMapRule(u" Price", 301, -1, -1), nullptr);
    EXPECT_EQ(rules.DetectFieldNameMapRule(u"a", 318, 20, -1), fieldA);
    EXPECT_EQ(rules.DetectFieldNameMapRule(u"A", 306, 20, -1), nullptr);

    // By type: ranges inclusive, -1 from the column matches every range.
    EXPECT_EQ(rules.DetectDBTypeMapRule(306, 10, 2), scaled);
    EXPECT_EQ(rules.DetectDBTypeMapRule(306, 10, -1), scaled);
    EXPECT_EQ(rules.DetectDBTypeMapRule(306, 10, 3), nullptr);
    EXPECT_EQ(rules.DetectDBTypeMapRule(318, 5, -1), narrow);
    EXPECT_EQ(rules.DetectDBTypeMapRule(318, 10, -1), narrow);
    EXPECT_EQ(rules.DetectDBTypeMapRule(318, 50, -1), open);
    EXPECT_EQ(rules.DetectDBTypeMapRule(301, -1, -1), nullptr);
}

// A rule written for one column must not capture the other columns of its
// server type: the type search leaves it to the name search.
TEST_F(TypeRegistry, TypeSearchSkipsRulesForOneField)
{
    TCRMapRules rules;
    rules.AddRule(u"A", 318, -1, -1, -1, -1, dtWStr, -1, -1, false);
    EXPECT_EQ(rules.DetectDBTypeMapRule(318, 20, -1), nullptr);
    EXPECT_EQ(rules.DetectFieldNameMapRule(u"B", 318, 20, -1), nullptr);
    ASSERT_NE(rules.DetectFieldNameMapRule(u"A", 318, 20, -1), nullptr);
}

TEST_F(TypeRegistry, AssignCopiesRulesIntoTheirKind)
{
    TCRMapRules rules;
    TCRMapRule* source = rules.AddRule(u"Qty", 306, 1, 9, 0, 2, dtInt32, 10, 0, true);
    TCRMapRule* copy = rules.AddRule(u"x", 0, -1, -1, -1, -1, dtAStr, -1, -1, false);
    copy->Assign(source);
    EXPECT_EQ(copy->GetFieldName(), u"Qty");
    EXPECT_EQ(copy->GetDBType(), 306);
    EXPECT_EQ(copy->GetDBLengthMin(), 1);
    EXPECT_EQ(copy->GetDBLengthMax(), 9);
    EXPECT_EQ(copy->GetDBScaleMin(), 0);
    EXPECT_EQ(copy->GetDBScaleMax(), 2);
    EXPECT_EQ(copy->GetFieldLength(), 10);
    EXPECT_EQ(copy->GetFieldScale(), 0);
    EXPECT_TRUE(copy->GetIgnoreErrors());
    EXPECT_EQ(copy->GetDataType(), dtInt32);

    TMapRules plain;
    auto* rule = static_cast<TMapRule*>(plain.Add());
    rule->Assign(source);
    EXPECT_EQ(rule->GetFieldName(), u"Qty");
    EXPECT_EQ(rule->GetDBScaleMax(), 2);
    EXPECT_EQ(rule->GetDBProvider(), 300);
}
