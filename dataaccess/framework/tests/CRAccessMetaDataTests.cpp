// Schema metadata: kind dispatch, result layouts, restriction lists and the
// condition helpers, answered by the SQLite test provider.
#include "SQLiteProvider.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class MetaDataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Conn.Connect(u":memory:");
        Conn.ExecSQL(u"CREATE TABLE people (id INTEGER PRIMARY KEY, name VARCHAR(30) NOT NULL DEFAULT 'x', "
                     u"email TEXT UNIQUE);"
                     u"CREATE TABLE notes (body TEXT);"
                     u"CREATE INDEX people_name ON people (name DESC, email);");
    }

    TData* Get(const String& Kind, TStrings* Restrictions = nullptr)
    {
        return Meta.GetMetaData(&Conn, nullptr, Restrictions, Kind);
    }

    // Every record as its fields' texts joined by "|".
    static std::vector<String> Rows(TData* Data)
    {
        std::vector<String> rows;
        TDataHelper h(Data);
        h.AllocBuffer();
        Data->SetToBegin();
        while (h.NextRecord()) {
            String row;
            for (Integer i = 1; i <= Data->GetFields().GetCount(); ++i) {
                const Variant v = h.GetFieldValue(i);
                row += (i > 1 ? u"|" : u"") + (v.IsNull() ? String(u"<null>") : v.AsString());
            }
            rows.push_back(row);
        }
        return rows;
    }

    static std::vector<String> Columns(TData* Data)
    {
        std::vector<String> names;
        for (Integer i = 0; i < Data->GetFields().GetCount(); ++i)
            names.push_back(Data->GetFields()[i]->GetName());
        return names;
    }

    TSQLiteConnection Conn;
    TSQLiteMetaData Meta;
};

TEST_F(MetaDataTest, KindIsMatchedTrimmedAndWithoutCase)
{
    for (const Char* kind : {u"tables", u"  TaBlEs  ", u"TABLES"}) {
        SCOPED_TRACE(StringToUTF8(kind));
        EXPECT_EQ(Rows(Get(kind)), (std::vector<String>{u"||notes|TABLE", u"||people|TABLE"}));
    }
}

TEST_F(MetaDataTest, UnknownAndUnsuppliedKindsAreRefused)
{
    for (const Char* kind : {u"users", u"roles", u"nonsense"}) {
        SCOPED_TRACE(StringToUTF8(kind));
        try {
            Get(kind);
            FAIL() << "no error";
        }
        catch (Exception& e) {
            EXPECT_EQ(e.GetMessage(), u"Unsupported metadata kind");
        }
    }
}

TEST_F(MetaDataTest, EveryKindHasItsLayout)
{
    struct Case {
        const Char* Kind;
        std::vector<String> Columns;
    };
    const Case cases[] = {
        {u"", {u"METADATA_NAME"}},
        {u"restrictions", {u"METADATA_NAME", u"RESTRICTION_NAME"}},
        {u"tables", {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"TABLE_TYPE"}},
        {u"columns",
         {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"COLUMN_NAME", u"POSITION", u"DATA_TYPE", u"DATA_LENGTH",
          u"DATA_PRECISION", u"DATA_SCALE", u"NULLABLE", u"DEFAULT_VALUE"}},
        {u"procedures", {u"PROCEDURE_CATALOG", u"PROCEDURE_SCHEMA", u"PROCEDURE_NAME", u"PROCEDURE_TYPE"}},
        {u"procedureparameters",
         {u"PROCEDURE_CATALOG", u"PROCEDURE_SCHEMA", u"PROCEDURE_NAME", u"PARAMETER_NAME", u"POSITION", u"DIRECTION",
          u"DATA_TYPE", u"DATA_LENGTH", u"DATA_PRECISION", u"DATA_SCALE"}},
        {u"indexes",
         {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"INDEX_CATALOG", u"INDEX_SCHEMA", u"INDEX_NAME",
          u"UNIQUE"}},
        {u"indexcolumns",
         {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"INDEX_CATALOG", u"INDEX_SCHEMA", u"INDEX_NAME",
          u"COLUMN_NAME", u"COLUMN_POSITION", u"SORT_ORDER"}},
        {u"constraints",
         {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"CONSTRAINT_NAME", u"CONSTRAINT_TYPE", u"INDEX_CATALOG",
          u"INDEX_SCHEMA", u"INDEX_NAME"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StringToUTF8(c.Kind));
        TData* d = Get(c.Kind);
        EXPECT_EQ(Columns(d), c.Columns);
        for (Integer i = 0; i < d->GetFields().GetCount(); ++i)
            EXPECT_EQ(d->GetFields()[i]->GetFieldNo(), i + 1);
    }
    // Text columns are ANSI strings of their declared length.
    TFieldDesc* name = Get(u"tables")->GetFields()[2];
    EXPECT_EQ(name->GetDataType(), dtAStr);
    EXPECT_EQ(name->GetLength(), 100);
    EXPECT_EQ(name->GetSize(), 101);
}

TEST_F(MetaDataTest, KindsAndRestrictions)
{
    EXPECT_EQ(Rows(Get(u"MetaDataKinds")),
              (std::vector<String>{u"MetaDataKinds", u"Restrictions", u"Tables", u"Columns", u"Procedures",
                                   u"ProcedureParameters", u"Indexes", u"IndexColumns", u"Constraints",
                                   u"ConstraintColumns"}));

    TStringList r;
    r.Add(u"METAINFO_NAME= Restrictions ");
    EXPECT_EQ(Rows(Get(u"restrictions", &r)), (std::vector<String>{u"restrictions|METADATA_NAME"}));
    r.Clear();
    r.Add(u"METAINFO_NAME=metadatakinds");
    EXPECT_TRUE(Rows(Get(u"restrictions", &r)).empty());

    // Without a kind: every kind's restrictions under the kind's listed name.
    std::vector<String> all = Rows(Get(u"restrictions"));
    EXPECT_EQ(all.size(), 35u);
    EXPECT_EQ(all.front(), u"Restrictions|METADATA_NAME");
    EXPECT_EQ(all.back(), u"ConstraintColumns|COLUMN_NAME");

    TStringList list;
    Meta.GetRestrictionsList(&list, u" Indexes");
    EXPECT_EQ(list.GetCommaText(), u"TABLE_CATALOG,TABLE_SCHEMA,TABLE_NAME,INDEX_NAME");
}

TEST_F(MetaDataTest, ProviderKindsFollowTheirRestrictions)
{
    TStringList r;
    r.Add(u"TABLE_NAME=people");
    EXPECT_EQ(Rows(Get(u"columns", &r)),
              (std::vector<String>{u"||people|id|1|INTEGER|0|0|0|1|<null>",
                                   u"||people|name|2|VARCHAR(30)|0|0|0|0|'x'",
                                   u"||people|email|3|TEXT|0|0|0|1|<null>"}));
    r.Add(u"COLUMN_NAME=email");
    EXPECT_EQ(Rows(Get(u"columns", &r)).size(), 1u);

    r.Clear();
    r.Add(u"INDEX_NAME=people_name");
    EXPECT_EQ(Rows(Get(u"indexes", &r)), (std::vector<String>{u"||people|||people_name|0"}));
    EXPECT_EQ(Rows(Get(u"indexcolumns", &r)),
              (std::vector<String>{u"||people|||people_name|name|1|DESC", u"||people|||people_name|email|2|ASC"}));
    EXPECT_EQ(Rows(Get(u"constraints")),
              (std::vector<String>{u"||people|sqlite_autoindex_people_1|UNIQUE|||sqlite_autoindex_people_1"}));
    EXPECT_TRUE(Rows(Get(u"procedures")).empty());
}

TEST_F(MetaDataTest, ParseRestrictionList)
{
    struct Case {
        const Char* Value;
        const Char* Expected;
    };
    const Case cases[] = {
        {u"b,a,,b", u"A,B"},
        {u"", u"\"\""},
        {u" view , Table ", u"TABLE,VIEW"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StringToUTF8(c.Value));
        TStringList list;
        TCRMetaData::ParseRestrictionList(c.Value, &list);
        EXPECT_EQ(list.GetCommaText(), c.Expected);
    }
}

TEST_F(MetaDataTest, AddWhere)
{
    String where;
    Meta.AddWhere(where, u"COL", true, String());
    EXPECT_EQ(where, u"COL IS NULL");
    Meta.AddWhere(where, u"NAME", false, String(u"O'Brien"));
    EXPECT_EQ(where, u"COL IS NULL AND NAME = 'O''Brien'");

    // Nothing to add: no value and no AddEmpty, or an empty value alone.
    String none;
    Meta.AddWhere(none, u"X", false, nullptr);
    Meta.AddWhere(none, u"X", false, String());
    EXPECT_EQ(none, u"");

    // The value is unquoted like a name; the operator is the object's.
    Meta.SetOperator(u"LIKE");
    String like;
    Meta.AddWhere(like, u"T", false, String(u"\"Mixed Name\""));
    EXPECT_EQ(like, u"T LIKE 'Mixed Name'");
}

} // namespace
