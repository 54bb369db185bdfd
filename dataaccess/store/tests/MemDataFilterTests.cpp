#include "store/MemDataFilter.h"

#include "MemDataStoreFixture.h"

#include "rtl/DateUtils.h"
#include "rtl/FormatSettings.h"

#include <gtest/gtest.h>

namespace {

enum { fName, fCode, fAmount, fDate, fFlag };

std::unique_ptr<TTestMemData> People()
{
    auto store = MakeStore({{u"Name", dtWStr, 20},
                            {u"Code", dtInt32},
                            {u"Amount", dtFloat},
                            {u"Order Date", dtDateTime},
                            {u"Flag", dtBool}});
    struct Row {
        const char16_t* Name;
        Integer Code;
        Variant Amount;
        TDateTime Date;
        bool Flag;
    } rows[] = {
        {u"Smith", 1, 10.0, EncodeDate(2020, 1, 5), true},   {u"Smythe", 2, 5.0, EncodeDate(2021, 3, 1), false},
        {u"Sm*", 3, Null(), EncodeDate(2019, 7, 7), false},  {u"abc", 4, 2.5, EncodeDate(2022, 2, 2), true},
        {u"xb", 5, 7.0, EncodeDate(2018, 1, 1), false},      {u"a_b", 6, 1.0, EncodeDate(2020, 6, 1), false},
        {u"axb", 7, 1.0, EncodeDate(2020, 6, 2), false},     {u"O'Brien", 8, 9.0, EncodeDate(2020, 6, 3), true},
        {u"ABC", 9, Null(), EncodeDate(2020, 6, 4), false},  {u"", 10, 0.0, EncodeDate(2020, 6, 5), false},
    };
    for (const Row& r : rows)
        AppendRow(*store, {String(r.Name), r.Code, r.Amount, Variant::FromDateTime(r.Date), r.Flag});
    return store;
}

Names Filtered(TTestMemData& Store, const String& Text)
{
    Store.SetFilterText(Text);
    Store.FilterUpdated();
    return Visible(Store);
}

template <class F>
String FilterMessageOf(F&& Fn)
{
    try {
        Fn();
    }
    catch (const Exception& e) {
        return e.GetMessage();
    }
    return u"(no exception)";
}

TEST(MemDataFilter, AndBindsTighterThanOrAndNotBindsToOneCondition)
{
    auto store = People();
    store->SetFilterText(u"Code = 1 OR Code = 2 AND Flag = TRUE");
    TExpressionNode* root = store->GetFilterExpression();
    ASSERT_EQ(root->NodeType, ntOr);
    EXPECT_EQ(root->LeftOperand->NodeType, ntEqual);
    EXPECT_EQ(root->RightOperand->NodeType, ntAnd);

    store->SetFilterText(u"NOT Code = 1 AND Flag = FALSE");
    root = store->GetFilterExpression();
    ASSERT_EQ(root->NodeType, ntAnd);
    EXPECT_EQ(root->LeftOperand->NodeType, ntNot);

    store->SetFilterText(u"Name IS NOT NULL");
    root = store->GetFilterExpression();
    EXPECT_EQ(root->NodeType, ntNoEqual);
    EXPECT_TRUE(root->RightOperand->Value.IsNull());

    // Smith has Code 1 (kept by the OR's left side); Smythe has Code 2 but
    // no flag, so the AND rejects it.
    EXPECT_EQ(Filtered(*store, u"Code = 1 OR Code = 2 AND Flag = TRUE"), (Names{u"Smith"}));
    EXPECT_EQ(Filtered(*store, u"(Code = 1 OR Code = 2) AND Flag = FALSE"), (Names{u"Smythe"}));
}

TEST(MemDataFilter, ConditionsSelectTheRightRecords)
{
    auto store = People();
    const String date = DateToStr(EncodeDate(2020, 6, 3));
    struct Case {
        String Text;
        Names Expected;
    } cases[] = {
        // Partial compare: "=" with a string treats the right side as a pattern.
        {u"Name = 'Sm*'", {u"Smith", u"Smythe", u"Sm*"}},
        {u"Name LIKE '_b%'", {u"abc", u"xb"}},
        {u"Name LIKE 'a\\_b'", {u"a_b"}},
        {u"Name NOT LIKE 'S%'", {u"abc", u"xb", u"a_b", u"axb", u"O'Brien", u"ABC", u""}},
        {u"Name = 'O''Brien'", {u"O'Brien"}},
        {u"Name IN ('xb', 'O''Brien')", {u"xb", u"O'Brien"}},
        {u"Code IN (1, 3, -4)", {u"Smith", u"Sm*"}},
        {u"Code NOT IN (1,2,3,4,5,6,7)", {u"O'Brien", u"ABC", u""}},
        {u"Amount > 5", {u"Smith", u"xb", u"O'Brien"}},
        {u"Amount <> 5", {u"Smith", u"Sm*", u"abc", u"xb", u"a_b", u"axb", u"O'Brien", u"ABC", u""}},
        {u"Amount IS NULL", {u"Sm*", u"ABC"}},
        {u"Amount >= -1.5 AND Amount <= 2.5", {u"abc", u"a_b", u"axb", u""}},
        {u"Flag = TRUE", {u"Smith", u"abc", u"O'Brien"}},
        {u"Flag <> TRUE AND Code < 4", {u"Smythe", u"Sm*"}},
        {u"[Order Date] > '" + date + u"'", {u"Smythe", u"abc", u"ABC", u""}},
        {u"LOWER(Name) = 'abc'", {u"abc", u"ABC"}},
        {u"UPPER(Name) = 'ABC' AND Code = 9", {u"ABC"}},
        {u"TRUE AND NOT FALSE AND Code = +8", {u"O'Brien"}},
        // Kept as the filter language defines it: the empty string matches
        // the empty pattern of NULL.
        {u"Name IS NULL", {u""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Filtered(*store, c.Text), c.Expected) << Utf8(c.Text);
}

TEST(MemDataFilter, OptionsChangeStringMatching)
{
    auto store = People();
    store->SetFilterNoPartialCompare(true);
    EXPECT_EQ(Filtered(*store, u"Name = 'Sm*'"), (Names{u"Sm*"}));
    EXPECT_EQ(Filtered(*store, u"Name LIKE 'Sm%'"), (Names{u"Smith", u"Smythe", u"Sm*"}));
    store->SetFilterNoPartialCompare(false);

    store->SetFilterCaseInsensitive(true);
    EXPECT_EQ(Filtered(*store, u"Name = 'abc'"), (Names{u"abc", u"ABC"}));
    EXPECT_EQ(Filtered(*store, u"Name IN ('SMITH', 'xB')"), (Names{u"Smith", u"xb"}));
    // The right side is folded to upper case first; the marker lowers the
    // left side afterwards, so nothing matches.
    EXPECT_EQ(Filtered(*store, u"LOWER(Name) = 'abc'"), Names{});
}

TEST(MemDataFilter, InListsHoldTypedValuesWhateverTheLocale)
{
    auto store = People();
    TFormatSettings fs = FormatSettings();
    fs.DecimalSeparator = u',';
    TFormatSettingsScope scope(fs);
    store->SetFilterText(u"Code IN (1, 2.5, 'x')");
    const Variant list = store->GetFilterExpression()->RightOperand->Value;
    ASSERT_TRUE(VarIsArray(list));
    EXPECT_EQ(VarArrayHighBound(list, 1), 2);
    EXPECT_EQ(VarArrayGet(list, {0}).VarType(), varInt64);
    EXPECT_EQ(VarArrayGet(list, {1}).VarType(), varDouble);
    EXPECT_DOUBLE_EQ(VarArrayGet(list, {1}).AsDouble(), 2.5);
    EXPECT_EQ(VarArrayGet(list, {2}).AsString(), u"x");
    // Outside a list the locale's separator reads the number.
    EXPECT_EQ(Filtered(*store, u"Amount = 2,5"), (Names{u"abc"}));
}

TEST(MemDataFilter, BadTextsAreRefusedAndLeaveNoExpression)
{
    auto store = People();
    store->SetFilterText(u"Code = 1");
    const String illegal = u"Illegal filter expression";
    // Nesting deep enough to exhaust the stack is refused.
    String nots;
    for (int i = 0; i < 300; ++i)
        nots += u"NOT ";
    struct Case {
        String Text;
        String Message;
    } cases[] = {
        {u"Name IS 5", illegal},
        {u"Code IN ()", illegal},
        {u"Code IN (1, 2", illegal},
        {u"Code IN (1, Name)", illegal},
        {u"Code IN 1", illegal},
        {u"Code NOT = 1", illegal},
        {u"(Code = 1", illegal},
        {u"Code = 1 Code", illegal},
        {u"Code =", illegal},
        {u"Code = - 'x'", illegal},
        {u"= 1", illegal},
        {u"AND", illegal},
        {u"LOWER Name = 'x'", illegal},
        {String(300, u'(') + u"Code = 1" + String(300, u')'), illegal},
        {nots + u"Code = 1", illegal},
        {u"Nope = 1", u"Field Nope not found"},
        {u"[No Such] = 1", u"Field No Such not found"},
        {u"UPPER(Missing) = 'x'", u"Field Missing not found"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FilterMessageOf([&] { store->SetFilterText(c.Text); }), c.Message) << Utf8(c.Text);
        // An open store keeps its old text; the failed parse left no tree.
        EXPECT_EQ(store->GetFilterText(), u"Code = 1");
        EXPECT_EQ(store->GetFilterExpression(), nullptr);
        store->SetFilterText(u"");
        store->SetFilterText(u"Code = 1");
    }
}

TEST(MemDataFilter, DateTextThatIsNoDateFailsDuringEvaluation)
{
    auto store = People();
    store->SetFilterText(u"[Order Date] > 'soon'");
    EXPECT_THROW(store->FilterUpdated(), Exception);
}

TEST(MemDataFilter, LikeMatchPatterns)
{
    struct Case {
        const char16_t* S;
        const char16_t* P;
        bool Match;
    } cases[] = {
        {u"abc", u"abc", true},  {u"abc", u"ab", false},   {u"ab", u"abc", false},  {u"", u"", true},
        {u"", u"*", true},       {u"", u"_", false},       {u"abc", u"a*", true},   {u"abc", u"%c", true},
        {u"abc", u"a**c", true}, {u"abc", u"*b*", true},   {u"abc", u"*d*", false}, {u"abc", u"a_c", true},
        {u"ac", u"a_c", false},  {u"a_b", u"a\\_b", true}, {u"axb", u"a\\_b", false}, {u"a\\b", u"a\\b", true},
        {u"Abc", u"abc", false}, {u"xb", u"_b%", true},    {u"aXbXc", u"a*b*c", true}, {u"abcb", u"*b", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LikeMatch(c.S, c.P), c.Match) << Utf8(c.S) << " ~ " << Utf8(c.P);

    // Many stars against a long text that almost matches: the exhausted
    // answer stops each star from retrying every split.
    EXPECT_FALSE(LikeMatch(String(2000, u'a'), String(40, u'*') + u"a*a*a*a*a*a*a*a*a*a*b"));
}

TEST(MemDataFilter, CalculatedFieldsAreFilteredInTheScratchRecord)
{
    auto store = MakeStore({{u"A", dtInt32}, {u"Twice", dtInt32, 0, fdkCalculated}});
    store->SetOnGetCachedBuffer([&](void* Buffer, void* Source) {
        if (!Source)
            return;
        std::memcpy(Buffer, Source, static_cast<std::size_t>(store->GetRecordSize()));
        Variant a;
        store->GetFieldAsVariant(store->GetFields()[0], Buffer, a);
        store->PutFieldAsVariant(store->GetFields()[1], Buffer, Variant(a.AsInteger() * 2));
    });
    for (int i = 1; i <= 5; ++i)
        AppendRow(*store, {i});
    store->SetFilterText(u"Twice > 6");
    EXPECT_TRUE(store->GetFilterExpression()->UseCalculatedFields);
    store->FilterUpdated();
    EXPECT_EQ(Visible(*store), (Names{u"4", u"5"}));
}

} // namespace
