// Data type map rules: the field type registry and its checks, rules read
// from text with their syntax errors, validation against both registries,
// change notification and the hand-over to a server object's rules.

#include "framework/DBAccess.h"

#include "classes/Filer.h"
#include "rtl/CodePages.h"
#include "rtl/DateUtils.h"

#include <gtest/gtest.h>

namespace {

template <class F>
String TypeRulesErrorOf(F&& Action)
{
    try {
        Action();
    } catch (const Exception& E) {
        return E.ClassName() + u": " + E.GetMessage();
    }
    return u"<no error>";
}

constexpr Word dbVarchar = 9801;
constexpr Word dbNumeric = 9802;
constexpr Word dbInt = 9803;

// Rules as a connection or dataset owns them: both registries checked, and
// every change counted.
class TTestMapRules : public TDAMapRules {
public:
    int Changes = 0;

    TTestMapRules()
    {
        // A few server types under the names rule texts use.
        if (DBTypeInfos().FindTypeInfo(dbVarchar) == nullptr) {
            DBTypeInfos().Add(dbVarchar, u"varchar", true, false);
            DBTypeInfos().Add(dbNumeric, u"numeric", true, true);
            DBTypeInfos().Add(dbInt, u"int", false, false);
        }
    }
    Word GetDataType(TFieldType FieldType) const override
    {
        return TDAFieldTypeMap::ClassType()->GetDataType(FieldType);
    }
    TFieldTypeInfos* GetFieldTypeInfos() const override { return TDAFieldTypeMap::ClassType()->GetFieldTypeInfos(); }
    std::unique_ptr<EDataTypeMappingError> CheckRule(const String& FieldName, Word DBType, Integer DBLengthMin,
                                                     Integer DBLengthMax, Integer DBScaleMin, Integer DBScaleMax,
                                                     TFieldType FieldType, Integer FieldLength,
                                                     Integer FieldScale) const override
    {
        if (auto E = TDAMapRules::CheckRule(FieldName, DBType, DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax,
                                            FieldType, FieldLength, FieldScale))
            return E;
        return DBTypeInfos().Check(DBType, DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax, FieldName.empty());
    }
    void RulesChanged() override { ++Changes; }
};

TEST(DBAccessTypeRules, FieldTypeRegistryAndChecks)
{
    TFieldTypeInfos& Infos = DAFieldTypeInfos();
    ASSERT_EQ(Infos.GetCount(), 26);
    EXPECT_EQ(Infos.GetTypeInfo(0)->GetName(), u"Boolean");
    EXPECT_EQ(Infos.GetTypeInfo(25)->GetFieldType(), ftGuid);
    EXPECT_EQ(Infos.FindTypeInfo(u"  fmtbcd ")->GetFieldType(), ftFMTBcd);
    EXPECT_EQ(Infos.FindTypeInfo(u"Int"), nullptr);
    EXPECT_EQ(Infos.FindTypeInfo(ftWideString)->GetName(), u"WideString");
    EXPECT_EQ(Infos.FindTypeInfo(ftAutoInc), nullptr);

    struct {
        TFieldType Type;
        Integer Length, Scale;
        const Char* Message;  // nullptr: valid
    } const Cases[] = {
        {ftUnknown, -1, -1, u"Field type is not defined"},
        {ftAutoInc, -1, -1, u"Unsupported field type: 14"},
        {ftInteger, 4, -1, u"Length cannot be specified for the \"Integer\" field type"},
        {ftString, 10, 2, u"Scale cannot be specified for the \"String\" field type"},
        // Length is checked before scale.
        {ftDate, 1, 1, u"Length cannot be specified for the \"Date\" field type"},
        {ftString, 10, -1, nullptr},
        {ftBCD, 18, 4, nullptr},
        {ftString, 0, -1, nullptr},
    };
    for (const auto& C : Cases) {
        auto E = Infos.Check(C.Type, C.Length, C.Scale);
        if (C.Message == nullptr) {
            EXPECT_EQ(E, nullptr) << C.Type;
        } else {
            ASSERT_NE(E, nullptr) << C.Type;
            EXPECT_EQ(E->GetMessage(), String(C.Message));
        }
    }
}

TEST(DBAccessTypeRules, RulesReadFromText)
{
    struct {
        const Char* Text;
        const Char* FieldName;
        Word DBType;
        Integer LenMin, LenMax, ScaleMin, ScaleMax;
        TFieldType FieldType;
        Integer FieldLength, FieldScale;
        bool IgnoreErrors;
    } const Cases[] = {
        {u"varchar(1..10) -> String(10)", u"", dbVarchar, 1, 10, -1, -1, ftString, 10, -1, false},
        {u"[Price] -> Float", u"Price", 0, -1, -1, -1, -1, ftFloat, -1, -1, false},
        {u"numeric(ANY..ANY, 0..0) -> Integer, IgnoreErrors", u"", dbNumeric, -1, -1, 0, 0, ftInteger, -1, -1, true},
        {u"  NUMERIC ( 1 .. 9 , any..4 ) - > bcd ( 9 , 2 ) , ignoreerrors ;", u"", dbNumeric, 1, 9, -1, 4, ftBCD,
         9, 2, true},
        {u"[Unit Price]->FMTBCD(20,4)", u"Unit Price", 0, -1, -1, -1, -1, ftFMTBcd, 20, 4, false},
        {u"int->Largeint", u"", dbInt, -1, -1, -1, -1, ftLargeint, -1, -1, false},
    };
    for (const auto& C : Cases) {
        TTestMapRules Rules;
        Rules.AddRule(String(C.Text));
        ASSERT_EQ(Rules.GetCount(), 1) << AnsiString(StringToAnsi(C.Text));
        const TDAMapRule* R = Rules.GetItem(0);
        const String Label = C.Text;
        EXPECT_EQ(R->GetFieldName(), String(C.FieldName)) << AnsiString(StringToAnsi(Label));
        EXPECT_EQ(R->GetDBType(), C.DBType) << AnsiString(StringToAnsi(Label));
        EXPECT_EQ(R->GetDBLengthMin(), C.LenMin) << AnsiString(StringToAnsi(Label));
        EXPECT_EQ(R->GetDBLengthMax(), C.LenMax) << AnsiString(StringToAnsi(Label));
        EXPECT_EQ(R->GetDBScaleMin(), C.ScaleMin) << AnsiString(StringToAnsi(Label));
        EXPECT_EQ(R->GetDBScaleMax(), C.ScaleMax) << AnsiString(StringToAnsi(Label));
        EXPECT_EQ(R->GetFieldType(), C.FieldType) << AnsiString(StringToAnsi(Label));
        EXPECT_EQ(R->GetFieldLength(), C.FieldLength) << AnsiString(StringToAnsi(Label));
        EXPECT_EQ(R->GetFieldScale(), C.FieldScale) << AnsiString(StringToAnsi(Label));
        EXPECT_EQ(R->GetIgnoreErrors(), C.IgnoreErrors) << AnsiString(StringToAnsi(Label));
    }

    TTestMapRules Rules;
    Rules.AddRules(u"varchar(1..10) -> String(10); [Price] -> Float;");
    EXPECT_EQ(Rules.GetCount(), 2);
    Rules.AddRules(u"");
    Rules.AddRule(u"   ");
    EXPECT_EQ(Rules.GetCount(), 2);
}

TEST(DBAccessTypeRules, InvalidRuleTexts)
{
    struct {
        const Char* Text;
        const Char* Error;
    } const Cases[] = {
        {u"varchar(1..10) -> String(10, 2)",
         u"EInvalidFieldTypeMapping: Scale cannot be specified for the \"String\" field type"},
        {u"[Id] -> Integer(4)", u"EInvalidFieldTypeMapping: Length cannot be specified for the \"Integer\" field type"},
        {u"int(1..2) -> Integer", u"EInvalidDBTypeMapping: Length cannot be specified for the \"int\" database type"},
        {u"nosuch -> Integer", u"EInvalidDBTypeMapping: Unsupported database type: nosuch"},
        {u"[A] -> Nothing", u"EInvalidFieldTypeMapping: Unsupported field type: Nothing"},
        {u"varchar(1..10", u"EInvalidMapRuleExpression: Unexpected end of data type map rule expression"},
        {u"[A -> Integer", u"EInvalidMapRuleExpression: Unexpected end of data type map rule expression"},
        {u"varchar(1;10) -> String",
         u"EInvalidMapRuleExpression: Unexpected end of data type map rule expression"},
        {u"varchar(x..10) -> String",
         u"EInvalidMapRuleExpression: Expected \"Integer value\" instead of \"x\" in data type map rule expression"},
        // A single dot makes a decimal number, which is no bound.
        {u"varchar(1.10) -> String",
         u"EInvalidMapRuleExpression: Expected \"Integer value\" instead of \"1.10\" in data type map rule expression"},
        {u"varchar(1..10 -> String",
         u"EInvalidMapRuleExpression: Expected \")\" instead of \"-\" in data type map rule expression"},
        {u"[A] = Integer", u"EInvalidMapRuleExpression: Expected \"-\" instead of \"=\" in data type map rule expression"},
        {u"[A] - Integer", u"EInvalidMapRuleExpression: Expected \">\" instead of \"Integer\" in data type map rule expression"},
        {u"[A] -> Integer, Strict",
         u"EInvalidMapRuleExpression: Expected \"IgnoreErrors\" instead of \"Strict\" in data type map rule expression"},
        {u"[A] -> String(5) x",
         u"EInvalidMapRuleExpression: Expected \"End of Rule\" instead of \"x\" in data type map rule expression"},
        {u"[A] -> String(5 6)",
         u"EInvalidMapRuleExpression: Expected \")\" instead of \"6\" in data type map rule expression"},
        {u"[A] -> Integer,", u"EInvalidMapRuleExpression: Unexpected end of data type map rule expression"},
    };
    for (const auto& C : Cases) {
        TTestMapRules Rules;
        // Syntax errors raise even when invalid rules are to be ignored.
        Rules.SetIgnoreInvalidRules(String(C.Error).find(u"EInvalidMapRuleExpression") == 0);
        EXPECT_EQ(TypeRulesErrorOf([&] { Rules.AddRule(String(C.Text)); }), String(C.Error))
            << AnsiString(StringToAnsi(C.Text));
        EXPECT_EQ(Rules.GetCount(), 0);
    }
}

TEST(DBAccessTypeRules, AddRuleValidatesBothHalves)
{
    TTestMapRules Rules;
    EXPECT_EQ(TypeRulesErrorOf([&] { Rules.AddRule(u"", 0, -1, -1, -1, -1, ftInteger, -1, -1, false); }),
              u"EInvalidDBTypeMapping: Database type is not defined");
    EXPECT_EQ(TypeRulesErrorOf([&] { Rules.AddDBTypeRule(dbInt, ftUnknown); }),
              u"EInvalidFieldTypeMapping: Field type is not defined");
    EXPECT_EQ(Rules.GetCount(), 0);
    EXPECT_EQ(Rules.Changes, 0);

    Rules.SetIgnoreInvalidRules(true);
    EXPECT_EQ(Rules.AddRule(u"", 0, -1, -1, -1, -1, ftInteger, -1, -1, false), nullptr);
    // Under IgnoreInvalidRules a text rule that fails validation is skipped.
    Rules.AddRules(u"int(5..5) -> Integer; [Amount] -> Currency");
    ASSERT_EQ(Rules.GetCount(), 1);
    EXPECT_EQ(Rules.GetItem(0)->GetFieldName(), u"Amount");
    EXPECT_EQ(Rules.Changes, 1) << "one report per added rule";

    // The short forms fill the bounds they do not name with -1.
    TDAMapRule* R = Rules.AddDBTypeRule(dbNumeric, 1, 10, 0, 0, ftBCD, 10, 2);
    ASSERT_NE(R, nullptr);
    EXPECT_EQ(R->GetFieldName(), u"");
    EXPECT_EQ(R->GetDBScaleMax(), 0);
    R = Rules.AddFieldNameRule(u"Name", ftString, 30);
    EXPECT_EQ(R->GetDBType(), 0);
    EXPECT_EQ(R->GetFieldScale(), -1);
    EXPECT_EQ(Rules.GetCount(), 3);

    // Changing a rule through assignment tells the owner too.
    const int Before = Rules.Changes;
    Rules.GetItem(0)->Assign(Rules.GetItem(1));
    EXPECT_EQ(Rules.GetItem(0)->GetFieldType(), ftBCD);
    EXPECT_GT(Rules.Changes, Before);
}

TEST(DBAccessTypeRules, HandOverToServerRulesAndStoredForm)
{
    TTestMapRules Rules;
    Rules.AddRules(u"varchar(1..10) -> String(10); [Price] -> Float, IgnoreErrors");
    TCRMapRules Server;
    Server.AddRule(u"stale", 0, -1, -1, -1, -1, dtInt32, -1, -1, false);
    Rules.SetIgnoreInvalidRules(true);
    Rules.WriteToRules(&Server);
    ASSERT_EQ(Server.GetCount(), 2);
    EXPECT_TRUE(Server.GetIgnoreInvalidRules());
    EXPECT_EQ(Server.GetItem(0)->GetDBType(), dbVarchar);
    EXPECT_EQ(Server.GetItem(0)->GetDataType(), dtAStr);
    EXPECT_EQ(Server.GetItem(0)->GetFieldLength(), 10);
    EXPECT_EQ(Server.GetItem(1)->GetFieldName(), u"Price");
    EXPECT_EQ(Server.GetItem(1)->GetDataType(), dtFloat);
    EXPECT_TRUE(Server.GetItem(1)->GetIgnoreErrors());
    EXPECT_EQ(Server.DetectFieldNameMapRule(u"price", 0, -1, -1), Server.GetItem(1));

    TPropertyStore Store;
    TWriter Writer(Store);
    Writer.DefineProperty(u"DataTypeMap", nullptr, [&](TWriter* W) { W->WriteCollection(&Rules); }, true);
    const auto& Items = Store.Find(u"DataTypeMap")->GetItems();
    ASSERT_EQ(Items.size(), 2u);
    EXPECT_EQ(Items[1].Count(), 3) << "FieldName, FieldType, IgnoreErrors";

    TTestMapRules Copy;
    TReader Reader(Store);
    Reader.DefineProperty(u"DataTypeMap", [&](TReader* R) { R->ReadCollection(&Copy); }, nullptr, false);
    ASSERT_EQ(Copy.GetCount(), 2);
    EXPECT_EQ(Copy.GetItem(0)->GetDBLengthMax(), 10);
    EXPECT_EQ(Copy.GetItem(0)->GetDBScaleMin(), -1);
    EXPECT_EQ(Copy.GetItem(0)->GetFieldType(), ftString);
    EXPECT_EQ(Copy.GetItem(1)->GetFieldName(), u"Price");
    EXPECT_TRUE(Copy.GetItem(1)->GetIgnoreErrors());
}

}  // namespace
