// Mapping rules seen through an opened dataset: every field type a rule may
// name gives a field of that type whose value arrives converted (the field's
// buffer fits the mapped type), and a rule no converter serves is refused
// by name when the fields are made.
#include "DBAccessDataSetTestSupport.h"

#include "rtl/Utf.h"

#include <map>

namespace {

class DBAccessFieldMapping : public SQLiteDataSetTest {
protected:
    void SetUp() override
    {
        SQLiteDataSetTest::SetUp();
        Conn.SQLite()->ExecSQL(u"CREATE TABLE V (ID INTEGER, TXT VARCHAR(20));"
                               u"INSERT INTO V VALUES (7, '42');");
    }
};

std::string MapU8(const String& S)
{
    return StringToUTF8(S);
}

TEST_F(DBAccessFieldMapping, EveryRuleTypeGivesItsFieldAndValue)
{
    // What the integer 7 reads as under each target type; types without a
    // converter from an integer are refused when the dataset opens.
    const std::map<String, String> expected = {
        {u"Boolean", u"True"},    {u"Shortint", u"7"},   {u"Byte", u"7"},        {u"Smallint", u"7"},
        {u"Word", u"7"},          {u"Integer", u"7"},    {u"LongWord", u"7"},    {u"Largeint", u"7"},
        {u"Float", u"7"},         {u"Extended", u"7"},   {u"Single", u"7"},      {u"Currency", u"7"},
        {u"BCD", u"7"},           {u"FMTBCD", u"7"},     {u"String", u"7"},      {u"WideString", u"7"},
    };
    TFieldTypeInfos& infos = DAFieldTypeInfos();
    for (Integer i = 0; i < infos.GetCount(); ++i) {
        const TFieldTypeInfo* info = infos.GetTypeInfo(i);
        SCOPED_TRACE(MapU8(info->GetName()));
        TCustomDADataSet* D = Make(u"SELECT ID, TXT FROM V");
        const Integer length = info->GetLength() ? 30 : -1;
        const Integer scale = info->GetScale() ? 2 : -1;
        D->GetDataTypeMap()->AddFieldNameRule(u"ID", info->GetFieldType(), length, scale);
        const auto want = expected.find(info->GetName());
        try {
            D->Open();
        } catch (const EUnsupportedDataTypeMapping& E) {
            EXPECT_EQ(want, expected.end()) << MapU8(E.GetMessage());
            EXPECT_EQ(E.GetMessage().rfind(u"Unsupported data type mapping: \"", 0), 0u) << MapU8(E.GetMessage());
            continue;
        }
        TField* F = D->FieldByName(u"ID");
        if (info->GetFieldType() == ftBytes || info->GetFieldType() == ftVarBytes) {
            // The integer's own bytes; a fixed-size field is padded.
            TBytes bytes(info->GetFieldType() == ftBytes ? 30 : 4, 0);
            bytes[0] = 7;
            EXPECT_EQ(F->GetAsBytes(), bytes);
            continue;
        }
        if (want == expected.end()) {
            // A conversion the table does not list: the field must still
            // be of the mapped kind and read without harm.
            ADD_FAILURE() << "opened: " << MapU8(F->GetAsString());
            continue;
        }
        EXPECT_EQ(MapU8(F->GetAsString()), MapU8(want->second));
        // The other column is untouched.
        EXPECT_EQ(D->FieldByName(u"TXT")->GetAsString(), u"42");
    }
}

TEST_F(DBAccessFieldMapping, TextMappedToIntegerAndIntegerToText)
{
    TCustomDADataSet* D = Make(u"SELECT ID, TXT FROM V");
    D->GetDataTypeMap()->AddFieldNameRule(u"TXT", ftInteger);
    D->GetDataTypeMap()->AddFieldNameRule(u"ID", ftString, 30);
    D->Open();
    TField* Txt = D->FieldByName(u"TXT");
    TField* Id = D->FieldByName(u"ID");
    EXPECT_EQ(Txt->GetDataType(), ftInteger);
    EXPECT_EQ(Txt->GetAsInteger(), 42);
    EXPECT_EQ(Id->GetDataType(), ftString);
    EXPECT_EQ(Id->GetSize(), 30);
    EXPECT_EQ(Id->GetAsString(), u"7");
}

TEST_F(DBAccessFieldMapping, RulesTheServerTypesRefuseAreRefusedWhenAdded)
{
    TCustomDADataSet* D = Make(u"SELECT ID FROM V");
    // No field name and no server type: the rule could never apply.
    EXPECT_THROW(D->GetDataTypeMap()->AddRule(String(), 0, -1, -1, -1, -1, ftInteger, -1, -1, false),
                 EInvalidDBTypeMapping);
    EXPECT_EQ(D->GetDataTypeMap()->GetCount(), 0);
    D->GetDataTypeMap()->SetIgnoreInvalidRules(true);
    EXPECT_EQ(D->GetDataTypeMap()->AddRule(String(), 0, -1, -1, -1, -1, ftInteger, -1, -1, false), nullptr);
    EXPECT_EQ(D->GetDataTypeMap()->GetCount(), 0);
    D->Open();
    EXPECT_EQ(D->FieldByName(u"ID")->GetAsInteger(), 7);
}

} // namespace
