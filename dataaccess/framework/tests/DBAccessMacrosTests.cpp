// Macros: finding references with the SQL lexer, expansion, rescans that
// keep values and stay quiet, change notification, the typed views, and
// the older raw stored form.

#include "framework/DBAccess.h"

#include "classes/Component.h"
#include "classes/Filer.h"
#include "rtl/CodePages.h"
#include "rtl/DateUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

template <class F>
String ErrorOf(F&& Action)
{
    try {
        Action();
    } catch (const Exception& E) {
        return E.GetMessage();
    }
    return u"<no error>";
}

// Macros owned by a component, recording every notification.
struct TOwnedMacros {
    std::unique_ptr<TComponent> Owner = std::make_unique<TComponent>(nullptr);
    TMacros Macros{Owner.get()};
    std::vector<TMacro*> Notified;

    TOwnedMacros()
    {
        Owner->SetName(u"Lookup");
        Macros.SetOnChanged([this](TMacros*, TMacro* Item) { Notified.push_back(Item); });
    }
};

TEST(DBAccessMacros, ExpandReplacesReferencesOnly)
{
    TMacros Macros(nullptr);
    Macros.Scan(u"SELECT &Column FROM &Table &Cond");
    ASSERT_EQ(Macros.GetCount(), 3);
    Macros.MacroByName(u"Column")->SetValue(u"Name");
    Macros.MacroByName(u"table")->SetValue(u"Shops");
    Macros.MacroByName(u"Cond")->SetValue(u"WHERE 1=1");
    Macros.MacroByName(u"Cond")->SetActive(false);

    struct {
        const Char* SQL;
        const Char* Expected;
    } const Cases[] = {
        {u"SELECT &Column FROM &Table", u"SELECT Name FROM Shops"},
        // Inactive: nothing in its place, the blanks around stay.
        {u"SELECT &Column FROM &Table &Cond", u"SELECT Name FROM Shops "},
        // Letter case of the reference does not matter; text around is kept.
        {u"select\t&COLUMN/*c*/from   &table;", u"select\tName/*c*/from   Shops;"},
        // No reference: after a blank, inside a literal or a comment.
        {u"a & Column '&Table' /* &Table */ -- &Table\n", u"a & Column '&Table' /* &Table */ -- &Table\n"},
        // An unknown name is dropped; "&&" keeps both characters.
        {u"x &Unknown y &&Table", u"x  y &&Table"},
        {u"x&Column", u"xName"},
        {u"no macros here", u"no macros here"},
        // A keyword may be a name; a number may not.
        {u"&1abc &Table", u"&1abc Shops"},
    };
    for (const auto& C : Cases) {
        String SQL = C.SQL;
        Macros.Expand(SQL);
        EXPECT_EQ(SQL, String(C.Expected)) << AnsiString(StringToAnsi(C.SQL));
    }

    Macros.MacroByName(u"Column")->SetActive(false);
    String SQL = u"SELECT &Column FROM &Table";
    Macros.Expand(SQL);
    EXPECT_EQ(SQL, u"SELECT  FROM Shops");
}

TEST(DBAccessMacros, ScanKeepsValuesAndIsQuietWhenNothingChanges)
{
    TOwnedMacros M;
    M.Macros.Scan(u"SELECT &a, &A FROM &b WHERE x = '&c' /* &d */");
    ASSERT_EQ(M.Macros.GetCount(), 2);
    EXPECT_EQ(M.Macros[0]->GetName(), u"a");
    EXPECT_EQ(M.Macros[1]->GetName(), u"b");
    EXPECT_FALSE(M.Notified.empty());

    M.Macros[1]->SetValue(u"Shops");
    M.Notified.clear();
    M.Macros.Scan(u"SELECT &a, &A FROM &b");
    EXPECT_TRUE(M.Notified.empty()) << "same references: no notification";
    EXPECT_EQ(M.Macros.FindMacro(u"B")->GetValue(), u"Shops");

    // A new reference order rebuilds the list and keeps known values.
    M.Macros.Scan(u"SELECT &c FROM &B");
    ASSERT_EQ(M.Macros.GetCount(), 2);
    EXPECT_EQ(M.Macros[0]->GetName(), u"c");
    EXPECT_EQ(M.Macros[1]->GetValue(), u"Shops");
    EXPECT_EQ(M.Macros[1]->GetName(), u"b") << "the kept macro keeps its name";
    EXPECT_EQ(M.Notified.size(), 1u);

    // Text without the macro character empties the list.
    M.Macros.Scan(u"SELECT 1");
    EXPECT_EQ(M.Macros.GetCount(), 0);
    M.Notified.clear();
    M.Macros.Scan(u"SELECT 2");
    EXPECT_TRUE(M.Notified.empty());
}

TEST(DBAccessMacros, ChangesNotifyTheOwnerOnce)
{
    TOwnedMacros M;
    M.Macros.Scan(u"&Table");
    TMacro* T = M.Macros[0];
    M.Notified.clear();

    T->SetValue(u"Shops");
    T->SetValue(u"Shops");
    T->SetActive(true);  // already active
    ASSERT_EQ(M.Notified.size(), 1u);
    EXPECT_EQ(M.Notified[0], T);
    T->SetActive(false);
    EXPECT_EQ(M.Notified.size(), 2u);

    // Inside an update bracket: nothing until it closes, then once.
    M.Notified.clear();
    M.Macros.BeginUpdate();
    T->SetValue(u"Other");
    T->SetActive(true);
    EXPECT_TRUE(M.Notified.empty());
    M.Macros.EndUpdate();
    ASSERT_EQ(M.Notified.size(), 1u);
    EXPECT_EQ(M.Notified[0], nullptr);

    // Without an owner nobody is told.
    TMacros Free(nullptr);
    int Calls = 0;
    Free.SetOnChanged([&](TMacros*, TMacro*) { ++Calls; });
    Free.Scan(u"&x");
    Free[0]->SetValue(u"1");
    EXPECT_EQ(Calls, 0);

    EXPECT_EQ(ErrorOf([&] { M.Macros.MacroByName(u"Missing"); }), u"Lookup: Macro Missing not found");
}

TEST(DBAccessMacros, TypedViews)
{
    TMacros Macros(nullptr);
    TMacro* M = static_cast<TMacro*>(Macros.Add());

    struct {
        const Char* Value;
        const Char* AsString;
    } const Reads[] = {
        {u"'abc'", u"abc"},     {u"  'abc'  ", u"abc"}, {u"abc", u"abc"},   {u"'it''s'", u"it's"},
        {u"'it's'", u"it's"},   {u"'", u""},            {u"", u""},         {u"'open", u"open"},
    };
    for (const auto& R : Reads) {
        M->SetValue(R.Value);
        EXPECT_EQ(M->GetAsString(), String(R.AsString)) << AnsiString(StringToAnsi(R.Value));
    }

    M->SetAsString(u"abc");
    EXPECT_EQ(M->GetValue(), u"'abc'");
    // An apostrophe in the text must not end the literal early.
    M->SetAsString(u"O'Brien'; DROP TABLE x; --");
    EXPECT_EQ(M->GetValue(), u"'O''Brien''; DROP TABLE x; --'");
    EXPECT_EQ(M->GetAsString(), u"O'Brien'; DROP TABLE x; --");

    M->SetAsInteger(-12);
    EXPECT_EQ(M->GetValue(), u"-12");
    EXPECT_EQ(M->GetAsInteger(), -12);
    M->SetAsFloat(2.5);
    EXPECT_EQ(M->GetAsFloat(), 2.5);
    const TDateTime Stamp = EncodeDate(2023, 11, 2) + EncodeTime(8, 15, 0, 0);
    M->SetAsDateTime(Stamp);
    EXPECT_EQ(M->GetValue().front(), u'\'');
    EXPECT_DOUBLE_EQ(M->GetAsDateTime(), Stamp);

    M->SetValue(u"");
    EXPECT_THROW(M->GetAsInteger(), Exception);
    EXPECT_THROW(M->GetAsFloat(), Exception);
}

TEST(DBAccessMacros, StoredItemsAndOlderDataForm)
{
    TMacros Source(nullptr);
    Source.Scan(u"SELECT &Column FROM &Table");
    Source[0]->SetValue(u"Name");
    Source[1]->SetActive(false);
    TPropertyStore Store;
    TWriter Writer(Store);
    Writer.DefineProperty(u"MacroData", nullptr, [&](TWriter* W) { W->WriteCollection(&Source); }, true);
    const auto& Items = Store.Find(u"MacroData")->GetItems();
    ASSERT_EQ(Items.size(), 2u);
    EXPECT_EQ(Items[0].Count(), 2) << "Name and Value";
    EXPECT_EQ(Items[1].Count(), 2) << "Name and Active";

    TMacros Target(nullptr);
    TReader Reader(Store);
    Reader.DefineProperty(u"MacroData", [&](TReader* R) { R->ReadCollection(&Target); }, nullptr, false);
    EXPECT_TRUE(Target.IsEqual(&Source));

    // The older raw form: format 'd' (skip byte, Active byte per record).
    // The first value is longer than the 1000 characters kept; the record
    // after it must still be read from where it was written.
    TMacros Old(nullptr);
    Old.Scan(u"SELECT &Column FROM &Table");
    TBytes Data = {'d', 0};
    auto AddRecord = [&](const std::string& Name, const std::string& Value, Byte Active) {
        Data.push_back(static_cast<Byte>(Name.size()));
        Data.insert(Data.end(), Name.begin(), Name.end());
        Data.push_back(static_cast<Byte>(Value.size() & 0xFF));
        Data.push_back(static_cast<Byte>(Value.size() >> 8));
        Data.insert(Data.end(), Value.begin(), Value.end());
        Data.push_back(Active);
    };
    AddRecord("Column", std::string(1200, 'x'), 1);
    AddRecord("TABLE", "Shops", 0);
    TPropertyStore Legacy;
    Legacy.Set(u"Data", TPropertyValue::Binary(Data));
    TReader LegacyReader(Legacy);
    Old.DefineProperties(&LegacyReader);
    EXPECT_EQ(Old[0]->GetValue(), String(1000, u'x'));
    EXPECT_EQ(Old[1]->GetValue(), u"Shops");
    EXPECT_FALSE(Old[1]->GetActive());

    // Nothing is ever written under the old name.
    TPropertyStore Written;
    TWriter W2(Written);
    Old.DefineProperties(&W2);
    EXPECT_EQ(Written.Find(u"Data"), nullptr);

    // A stored name without a macro, and a cut-off image, are errors.
    TMacros Other(nullptr);
    Other.Scan(u"&Other");
    TBytes Plain = {'c', 6, 'C', 'o', 'l', 'u', 'm', 'n', 1, 0, 'x'};
    EXPECT_EQ(ErrorOf([&] { Other.ReadData(Plain); }), u"Macro Column not found");
    Plain = {'c', 5, 'O', 't', 'h', 'e', 'r', 9, 0, 'x'};
    EXPECT_EQ(ErrorOf([&] { Other.ReadData(Plain); }), u"Stream read error");
}

}  // namespace
