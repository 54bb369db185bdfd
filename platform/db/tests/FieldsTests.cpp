// Field classes over the vector dataset, and parameters.
#include "VectorDataSet.h"

#include "classes/Filer.h"
#include "db/Params.h"
#include "rtl/DateUtils.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

std::string Utf8Of(const String& s) { return StringToUTF8(s); }

template <class F>
std::string FieldErrorOf(F&& f)
{
    try {
        f();
    } catch (const EDatabaseError& e) {
        return Utf8Of(e.GetMessage());
    } catch (const Exception& e) {
        return "other " + Utf8Of(e.ClassName()) + ": " + Utf8Of(e.GetMessage());
    }
    return "(no error)";
}

struct FieldsFixture : ::testing::Test {
    std::unique_ptr<TComponent> owner = std::make_unique<TComponent>(nullptr);
    TVectorDataSet* ds = new TVectorDataSet(owner.get(),
                                            {
                                                {u"Str", ftString, 10, false},
                                                {u"WStr", ftWideString, 10, false},
                                                {u"Small", ftSmallint, 0, false},
                                                {u"Int", ftInteger, 0, false},
                                                {u"Word", ftWord, 0, false},
                                                {u"Large", ftLargeint, 0, false},
                                                {u"Byte", ftByte, 0, false},
                                                {u"Short", ftShortint, 0, false},
                                                {u"Bool", ftBoolean, 0, false},
                                                {u"Flt", ftFloat, 0, false},
                                                {u"Cur", ftCurrency, 0, false},
                                                {u"Bcd", ftBCD, 2, false},
                                                {u"Fmt", ftFMTBcd, 4, false},
                                                {u"Dt", ftDate, 0, false},
                                                {u"Tm", ftTime, 0, false},
                                                {u"DtTm", ftDateTime, 0, false},
                                                {u"Ts", ftTimeStamp, 0, false},
                                                {u"Bytes", ftBytes, 4, false},
                                                {u"VarBytes", ftVarBytes, 4, false},
                                                {u"Memo", ftMemo, 0, false},
                                                {u"WMemo", ftWideMemo, 0, false},
                                                {u"Guid", ftGuid, 38, false},
                                            });

    void SetUp() override
    {
        ds->Open();
        ds->Append();
    }
    TField* F(const char16_t* name) { return ds->FieldByName(name); }
    // Stores through the edit buffer and reads back after the post.
    void Roundtrip(const std::function<void()>& write)
    {
        if (!IsEditState(ds->State()))
            ds->Edit();
        write();
        ds->Post();
    }
};

TEST_F(FieldsFixture, DefaultFieldClassesFollowTheDefinitions)
{
    struct Case {
        const char16_t* name;
        const char16_t* cls;
        int dataSize;
    };
    const Case cases[] = {
        {u"Str", u"TStringField", 11},      {u"WStr", u"TWideStringField", 22},
        {u"Small", u"TSmallintField", 2},   {u"Int", u"TIntegerField", 4},
        {u"Word", u"TWordField", 2},        {u"Large", u"TLargeintField", 8},
        {u"Byte", u"TByteField", 1},        {u"Short", u"TShortintField", 1},
        {u"Bool", u"TBooleanField", 2},     {u"Flt", u"TFloatField", 8},
        {u"Cur", u"TCurrencyField", 8},     {u"Bcd", u"TBCDField", 34},
        {u"Fmt", u"TFMTBCDField", 34},      {u"Dt", u"TDateField", 4},
        {u"Tm", u"TTimeField", 4},          {u"DtTm", u"TDateTimeField", 8},
        {u"Ts", u"TSQLTimeStampField", 16}, {u"Bytes", u"TBytesField", 4},
        {u"VarBytes", u"TVarBytesField", 6}, {u"Memo", u"TMemoField", 0},
        {u"WMemo", u"TWideMemoField", 0},   {u"Guid", u"TGuidField", 39},
    };
    for (const Case& c : cases) {
        TField* f = F(c.name);
        EXPECT_EQ(Utf8Of(f->ClassName()), Utf8Of(c.cls)) << Utf8Of(c.name);
        EXPECT_EQ(f->GetDataSize(), c.dataSize) << Utf8Of(c.name);
        EXPECT_EQ(f->GetFieldKind(), fkData);
        EXPECT_TRUE(f->IsNull()) << Utf8Of(c.name);  // a new record is empty
    }
    EXPECT_EQ(F(u"Fmt")->GetSize(), 4);
    EXPECT_EQ(static_cast<TBCDField*>(F(u"Bcd"))->GetSize(), 2);
}

TEST_F(FieldsFixture, TextRoundTrips)
{
    struct Case {
        const char16_t* field;
        const char16_t* text;
        const char* expected;
    };
    const Case cases[] = {
        {u"Str", u"hello", "hello"},
        {u"Str", u"abcdefghijklmno", "abcdefghij"},  // cut to Size
        {u"WStr", u"\u00dcn\u00efc\u00f8d\u00e9", "\xc3\x9cn\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9"},
        {u"Small", u"-32768", "-32768"},
        {u"Int", u"2147483647", "2147483647"},
        {u"Word", u"65535", "65535"},
        {u"Large", u"-9000000000", "-9000000000"},
        {u"Byte", u"255", "255"},
        {u"Short", u"-128", "-128"},
        {u"Bool", u"t", "True"},
        {u"Bool", u"FALSE", "False"},
        {u"Flt", u"1.5", "1.5"},
        {u"Cur", u"2.25", "2.25"},
        {u"Bcd", u"12.3456", "12.3456"},
        {u"Fmt", u"123.4567", "123.4567"},
        {u"Dt", u"2/29/2016", "2/29/2016"},
        {u"Memo", u"some text", "some text"},
        {u"WMemo", u"\u4e2d\u6587", "\xe4\xb8\xad\xe6\x96\x87"},
        {u"Guid", u"{01234567-89AB-CDEF-0123-456789ABCDEF}", "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
    };
    for (const Case& c : cases) {
        Roundtrip([&] { F(c.field)->SetAsString(c.text); });
        EXPECT_EQ(Utf8Of(F(c.field)->GetAsString()), c.expected) << Utf8Of(c.field);
        EXPECT_FALSE(F(c.field)->IsNull());
    }
}

TEST_F(FieldsFixture, BadTextAndOutOfRangeValuesAreRefused)
{
    struct Case {
        const char16_t* field;
        std::function<void(TField*)> write;
        const char* message;
    };
    const Case cases[] = {
        {u"Int", [](TField* f) { f->SetAsString(u"abc"); }, "'abc' is not a valid integer value"},
        {u"Int", [](TField* f) { f->SetAsString(u"2147483648"); },
         "2147483648 is not a valid value for field 'Int'. The allowed range is -2147483648 to 2147483647"},
        {u"Small", [](TField* f) { f->SetAsInteger(40000); },
         "40000 is not a valid value for field 'Small'. The allowed range is -32768 to 32767"},
        {u"Byte", [](TField* f) { f->SetAsInteger(-1); },
         "-1 is not a valid value for field 'Byte'. The allowed range is 0 to 255"},
        {u"Flt", [](TField* f) { f->SetAsString(u"1,5"); }, "'1,5' is not a valid floating point value"},
        {u"Bool", [](TField* f) { f->SetAsString(u"maybe"); }, "'maybe' is not a valid boolean value"},
        {u"Dt", [](TField* f) { f->SetAsString(u"2/30/2015"); }, "'2/30/2015' is not a valid date and time"},
        {u"Fmt", [](TField* f) { f->SetAsString(u"1.2.3"); }, "'1.2.3' is not a valid BCD value"},
        {u"VarBytes", [](TField* f) { f->SetAsBytes({1, 2, 3, 4, 5}); },
         "Invalid variant type or size for field 'VarBytes'"},
        {u"Str", [](TField* f) { f->SetAsBCD(NullBcd); }, "Cannot access field 'Str' as type BCD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FieldErrorOf([&] { c.write(F(c.field)); }), c.message) << Utf8Of(c.field);
        EXPECT_TRUE(F(c.field)->IsNull()) << "a refused value must not be stored: " << Utf8Of(c.field);
    }
    // The limits a field declares narrow its type's range.
    auto* i = static_cast<TIntegerField*>(F(u"Int"));
    i->SetMinValue(1);
    i->SetMaxValue(10);
    EXPECT_EQ(FieldErrorOf([&] { i->SetAsInteger(11); }),
              "11 is not a valid value for field 'Int'. The allowed range is 1 to 10");
    i->SetAsInteger(10);
    EXPECT_EQ(i->GetAsInteger(), 10);
}

TEST_F(FieldsFixture, TypedAccessAndValues)
{
    Roundtrip([&] {
        F(u"Int")->SetAsInteger(42);
        F(u"Large")->SetAsLargeInt(1LL << 40);
        F(u"Flt")->SetAsFloat(0.1);
        F(u"Bool")->SetAsBoolean(true);
        F(u"Cur")->SetAsCurrency(Currency::FromScaled(12345));
        F(u"Bcd")->SetAsFloat(3.25);
        F(u"DtTm")->SetAsDateTime(42000.25);
        F(u"Dt")->SetAsDateTime(42000.75);  // the time part is dropped
        F(u"Tm")->SetAsDateTime(0.75);
        F(u"Ts")->SetAsSQLTimeStamp(TSQLTimeStamp{2016, 2, 29, 13, 14, 15, 16});
        F(u"Bytes")->SetAsBytes({1, 2});
        F(u"VarBytes")->SetAsBytes({7, 8, 9});
    });
    EXPECT_EQ(F(u"Int")->GetAsString(), u"42");
    EXPECT_DOUBLE_EQ(F(u"Int")->GetAsFloat(), 42.0);
    EXPECT_EQ(F(u"Int")->GetValue().VarType(), varInteger);
    EXPECT_EQ(F(u"Large")->GetValue().VarType(), varInt64);
    EXPECT_EQ(F(u"Large")->GetAsLargeInt(), 1LL << 40);
    EXPECT_EQ(FieldErrorOf([&] { F(u"Large")->GetAsInteger(); }), "Cannot access field 'Large' as type Integer");
    EXPECT_DOUBLE_EQ(F(u"Flt")->GetAsFloat(), 0.1);
    EXPECT_TRUE(F(u"Bool")->GetAsBoolean());
    EXPECT_EQ(F(u"Cur")->GetAsCurrency(), Currency::FromScaled(12345));
    EXPECT_EQ(F(u"Bcd")->GetAsCurrency(), Currency::FromScaled(32500));
    EXPECT_EQ(F(u"Bcd")->GetValue().VarType(), varCurrency);
    EXPECT_DOUBLE_EQ(F(u"DtTm")->GetAsDateTime(), 42000.25);
    EXPECT_DOUBLE_EQ(F(u"Dt")->GetAsDateTime(), 42000.0);
    EXPECT_DOUBLE_EQ(F(u"Tm")->GetAsDateTime(), 0.75);
    EXPECT_EQ(F(u"Dt")->GetValue().VarType(), varDate);
    TSQLTimeStamp ts = F(u"Ts")->GetAsSQLTimeStamp();
    EXPECT_EQ(ts.Year, 2016);
    EXPECT_EQ(ts.Fractions, 16u);
    EXPECT_EQ(F(u"Bytes")->GetAsBytes(), (TBytes{1, 2, 0, 0}));
    EXPECT_EQ(F(u"VarBytes")->GetAsBytes(), (TBytes{7, 8, 9}));

    // The dataset keeps dates in their native form: day numbers counted
    // from 0001-01-01 and milliseconds of the day.
    Integer day = 0, ms = 0;
    ASSERT_TRUE(F(u"Dt")->GetData(&day));
    EXPECT_EQ(day, DateDelta + 42000);
    ASSERT_TRUE(F(u"Tm")->GetData(&ms));
    EXPECT_EQ(ms, MSecsPerDay * 3 / 4);
    // BCD is native TBcd; its exchange form is Currency.
    TBcd bcd{};
    ASSERT_TRUE(F(u"Bcd")->GetData(&bcd));
    EXPECT_EQ(Utf8Of(BcdToStr(bcd)), "3.25");

    Roundtrip([&] {
        F(u"Int")->Clear();
        F(u"Bytes")->SetValue(::Null());
    });
    EXPECT_TRUE(F(u"Int")->IsNull());
    EXPECT_TRUE(VarIsNull(F(u"Int")->GetValue()));
    EXPECT_EQ(F(u"Int")->GetAsString(), u"");
    EXPECT_EQ(F(u"Int")->GetAsInteger(), 0);
    EXPECT_TRUE(F(u"Bytes")->IsNull());
}

TEST_F(FieldsFixture, BlobFieldsWriteThroughTheDatasetStream)
{
    Roundtrip([&] { F(u"Memo")->SetAsString(u"first"); });
    EXPECT_EQ(F(u"Memo")->GetAsString(), u"first");
    EXPECT_EQ(static_cast<TBlobField*>(F(u"Memo"))->GetBlobSize(), 5);

    ds->Edit();
    F(u"Memo")->SetAsString(u"second");
    EXPECT_EQ(F(u"Memo")->GetAsString(), u"second");
    ds->Cancel();
    EXPECT_EQ(F(u"Memo")->GetAsString(), u"first");

    Roundtrip([&] { F(u"Memo")->Clear(); });
    EXPECT_TRUE(F(u"Memo")->IsNull());
    EXPECT_EQ(Utf8Of(F(u"Memo")->GetDisplayText()), "(memo)");
    EXPECT_EQ(FieldErrorOf([&] { F(u"Memo")->SetAsString(u"x"); }), "Dataset not in edit or insert mode");
}

TEST_F(FieldsFixture, ValidateSeesTheNewValueAndCanRefuseIt)
{
    int seen = 0;
    F(u"Int")->OnValidate = [&](TField* f) {
        seen = f->GetAsInteger();
        if (seen < 0)
            DatabaseError(u"negative");
    };
    Roundtrip([&] { F(u"Int")->SetAsInteger(5); });
    EXPECT_EQ(seen, 5);
    ds->Edit();
    EXPECT_EQ(FieldErrorOf([&] { F(u"Int")->SetAsInteger(-3); }), "negative");
    EXPECT_EQ(seen, -3);
    EXPECT_EQ(F(u"Int")->GetAsInteger(), 5);  // not stored
    ds->Cancel();
}

TEST_F(FieldsFixture, OldValueAndTextEvents)
{
    Roundtrip([&] { F(u"Int")->SetAsInteger(1); });
    ds->Edit();
    F(u"Int")->SetAsInteger(2);
    EXPECT_EQ(F(u"Int")->GetOldValue().AsInteger(), 1);
    EXPECT_EQ(F(u"Int")->GetValue().AsInteger(), 2);
    ds->Cancel();

    F(u"Int")->OnGetText = [](TField* f, String& text, bool displayText) {
        text = (displayText ? u"#" : u"") + f->GetAsString();
    };
    F(u"Int")->OnSetText = [](TField* f, const String& text) { f->SetAsInteger(static_cast<int>(text.size())); };
    EXPECT_EQ(F(u"Int")->GetDisplayText(), u"#1");
    EXPECT_EQ(F(u"Int")->GetText(), u"1");
    Roundtrip([&] { F(u"Int")->SetText(u"abcd"); });
    EXPECT_EQ(F(u"Int")->GetAsInteger(), 4);
}

TEST_F(FieldsFixture, ReadOnlyFieldsAndReadOnlyDefinitions)
{
    F(u"Int")->SetReadOnly(true);
    ds->Edit();
    EXPECT_EQ(FieldErrorOf([&] { F(u"Int")->SetAsInteger(1); }), "Field 'Int' cannot be modified");
    EXPECT_FALSE(F(u"Int")->CanModify());
    EXPECT_TRUE(F(u"Small")->CanModify());
    ds->Cancel();
}

// ---------------------------------------------------------------------------
// Field and index definitions

TEST(FieldDefs, FindAndCreateFields)
{
    TComponent owner(nullptr);
    auto* ds = new TVectorDataSet(&owner);
    TFieldDefs& defs = ds->GetFieldDefs();
    TFieldDef* adt = defs.Add(u"Addr", ftADT);
    adt->GetChildDefs()->Add(u"Street", ftString, 30);
    adt->GetChildDefs()->Add(u"Zip", ftInteger);
    defs.Add(u"Name", ftWideString, 15, true);
    EXPECT_EQ(defs.IndexOf(u"NAME"), 1);
    EXPECT_EQ(defs.Find(u"name")->GetSize(), 15);
    EXPECT_TRUE(defs.Find(u"Name")->GetRequired());
    EXPECT_EQ(FieldErrorOf([&] { defs.Find(u"Nope"); }), "Field 'Nope' not found");

    TField* f = adt->CreateField(&owner);
    auto* obj = dynamic_cast<TADTField*>(f);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->GetFieldCount(), 2);
    EXPECT_EQ(Utf8Of(obj->GetFields()[0]->GetFullName()), "Addr.Street");
    EXPECT_EQ(ds->FindField(u"Addr.Zip"), obj->GetFields()[1]);
    EXPECT_EQ(ds->GetFieldCount(), 3);
    obj->Free();
    EXPECT_EQ(ds->GetFieldCount(), 2);  // children stay in the dataset on their own
}

TEST(IndexDefs, AddFindAndForFields)
{
    TComponent owner(nullptr);
    auto* ds = new TVectorDataSet(&owner);
    ds->SetName(u"Q");
    TIndexDefs idx(ds);
    idx.Add(u"PK", u"ID", {ixPrimary, ixUnique});
    idx.Add(u"ByName", u"Name;ID", {ixCaseInsensitive});
    EXPECT_EQ(FieldErrorOf([&] { idx.Add(u"pk", u"X", {}); }), "Q: Duplicate index name 'pk'");
    EXPECT_EQ(FieldErrorOf([&] { idx.Find(u"Nope"); }), "Q: Index 'Nope' not found");
    EXPECT_EQ(idx.GetIndexForFields(u"ID", false), idx.Find(u"PK"));
    EXPECT_EQ(idx.GetIndexForFields(u"Name", true), idx.Find(u"ByName"));
    EXPECT_EQ(idx.GetIndexForFields(u"Name", false), nullptr);
}

// ---------------------------------------------------------------------------
// Parameters

TEST(Params, ByNameDirectionsAndErrors)
{
    TComponent owner(nullptr);
    owner.SetName(u"Proc");
    TParams params(&owner);
    params.CreateParam(ftInteger, u"@Id", ptInput);
    params.CreateParam(ftString, u"Result", ptOutput);
    params.CreateParam(ftUnknown, u"UniqueKey", ptInputOutput);
    EXPECT_EQ(params.ParamByName(u"@ID")->GetParamType(), ptInput);
    EXPECT_EQ(params.FindParam(u"nope"), nullptr);
    EXPECT_EQ(FieldErrorOf([&] { params.ParamByName(u"Nope"); }), "Proc: Parameter 'Nope' not found");

    TParams anonymous;
    EXPECT_EQ(FieldErrorOf([&] { anonymous.ParamByName(u"X"); }), "Parameter 'X' not found");

    TParam* key = params.ParamByName(u"UniqueKey");
    EXPECT_TRUE(key->IsNull());
    EXPECT_FALSE(key->GetBound());
    key->SetValue(Variant(7));
    EXPECT_EQ(key->GetDataType(), ftInteger);
    EXPECT_TRUE(key->GetBound());
    key->Clear();
    EXPECT_TRUE(key->IsNull());
}

// Clear leaves a Null (not an unassigned value) whatever the parameter held,
// keeps the declared type, and never lets one parameter's value reach another.
TEST(Params, ClearLeavesNullFromEveryState)
{
    TParams params;
    TParam* p = params.CreateParam(ftInteger, u"P", ptInput);
    TParam* other = params.CreateParam(ftWideString, u"Other", ptInput);
    struct Case {
        const char* what;
        std::function<void()> set;
    };
    const Case cases[] = {
        {"unassigned", [&] { p->SetValue(Variant()); }},
        {"null", [&] { p->SetValue(Null()); }},
        {"integer", [&] { p->SetAsInteger(5); }},
        {"text", [&] { p->SetAsString(u"a text longer than any inline buffer"); }},
    };
    for (const Case& c : cases) {
        c.set();
        const TFieldType type = p->GetDataType();
        p->Clear();
        EXPECT_EQ(VarType(p->GetValue()), varNull) << c.what;
        EXPECT_EQ(p->GetDataType(), type) << c.what;
        p->Clear();
        EXPECT_EQ(VarType(p->GetValue()), varNull) << c.what;

        // A value set after a clear belongs to that parameter alone.
        p->SetAsString(u"kept");
        other->Clear();
        EXPECT_EQ(VarType(other->GetValue()), varNull) << c.what;
        EXPECT_EQ(Utf8Of(p->GetAsString()), "kept") << c.what;
    }
}

TEST(Params, AccessorsSetTypesAndConvert)
{
    TParams params;
    TParam* p = params.CreateParam(ftUnknown, u"P", ptInput);
    struct Case {
        std::function<void()> set;
        TFieldType type;
        const char* text;
    };
    const Case cases[] = {
        {[&] { p->SetAsInteger(12); }, ftInteger, "12"},
        {[&] { p->SetAsSmallInt(-3); }, ftSmallint, "-3"},
        {[&] { p->SetAsLargeInt(1LL << 33); }, ftLargeint, "8589934592"},
        {[&] { p->SetAsFloat(2.5); }, ftFloat, "2.5"},
        {[&] { p->SetAsBoolean(true); }, ftBoolean, "True"},
        {[&] { p->SetAsString(u"abc"); }, ftString, "abc"},
        {[&] { p->SetAsCurrency(Currency::FromScaled(15000)); }, ftCurrency, "1.5"},
        {[&] { p->SetAsDate(EncodeDate(2016, 2, 29)); }, ftDate, "2/29/2016"},
        {[&] { p->SetAsMemo(u"long text"); }, ftMemo, "long text"},
    };
    for (const Case& c : cases) {
        c.set();
        EXPECT_EQ(p->GetDataType(), c.type) << c.text;
        EXPECT_EQ(Utf8Of(p->GetAsString()), c.text);
        EXPECT_TRUE(p->GetBound());
    }

    // Text keeps the declared type; text of another kind is an error.
    p->SetDataType(ftInteger);
    p->SetText(u"123");
    EXPECT_EQ(p->GetDataType(), ftInteger);
    EXPECT_EQ(p->GetAsInteger(), 123);
    EXPECT_THROW(p->SetText(u"abc"), Exception);
    EXPECT_EQ(p->GetAsInteger(), 123);

    // Changing the type converts the value or drops one that cannot follow.
    p->SetDataType(ftString);
    EXPECT_EQ(Utf8Of(p->GetAsString()), "123");
    p->SetAsString(u"abc");
    p->SetDataType(ftFloat);
    EXPECT_TRUE(p->IsNull());

    // A narrow integer type never wraps a value it cannot hold.
    p->SetDataType(ftSmallint);
    EXPECT_THROW(p->SetText(u"70000"), Exception);
    p->SetAsLargeInt(70000);
    p->SetDataType(ftSmallint);
    EXPECT_TRUE(p->IsNull());
    p->SetDataType(ftByte);
    p->SetText(u"255");
    EXPECT_EQ(p->GetAsInteger(), 255);
}

TEST(Params, AssignFromParamsAndFields)
{
    TParams a, b;
    a.CreateParam(ftInteger, u"X", ptInput)->SetAsInteger(1);
    a.CreateParam(ftString, u"Y", ptOutput)->SetAsString(u"y");
    b.Assign(&a);
    EXPECT_TRUE(b.IsEqual(&a));
    EXPECT_EQ(b.ParamByName(u"Y")->GetParamType(), ptOutput);

    TParams c;
    c.CreateParam(ftUnknown, u"y", ptUnknown);
    c.CreateParam(ftUnknown, u"Z", ptUnknown);
    c.AssignValues(&a);
    EXPECT_EQ(Utf8Of(c.ParamByName(u"Y")->GetAsString()), "y");
    EXPECT_TRUE(c.ParamByName(u"Z")->IsNull());
    Variant v = a.GetParamValues(u"X;Y");
    EXPECT_EQ(VarArrayGet(v, {0}).AsInteger(), 1);

    // From a field of the current record.
    TComponent owner(nullptr);
    auto* ds = new TVectorDataSet(&owner, {{u"Memo", ftMemo, 300, false}, {u"N", ftInteger, 0, false}});
    ds->Open();
    ds->AppendRecord({Variant(u"text"), Variant(5)});
    TParams d;
    TParam* p = d.CreateParam(ftUnknown, u"", ptInput);
    p->Assign(ds->FieldByName(u"N"));
    EXPECT_EQ(Utf8Of(p->GetName()), "N");
    EXPECT_EQ(p->GetDataType(), ftInteger);
    EXPECT_EQ(p->GetAsInteger(), 5);
    // A memo longer than 255 is passed as a string.
    p->AssignField(ds->FieldByName(u"Memo"));
    EXPECT_EQ(p->GetDataType(), ftString);
    EXPECT_EQ(Utf8Of(p->GetAsString()), "text");
}

}  // namespace

TEST(Params, StoredFormRoundTripsThroughTheFiler)
{
    TParams params;
    TParam* sexp = params.CreateParam(ftString, u"sexp", ptInput);
    sexp->SetAsString(u"Pawn");
    params.CreateParam(ftUnknown, u"UniqueKey", ptUnknown);
    TParam* when = params.CreateParam(ftDateTime, u"When", ptInputOutput);
    when->SetAsDateTime(45000.25);
    TParam* amount = params.CreateParam(ftBCD, u"Amount", ptOutput);
    amount->SetPrecision(18);
    amount->SetNumericScale(4);
    amount->SetAsCurrency(Currency::FromDouble(12.3456));

    TPropertyStore store;
    TWriter writer(store);
    writer.DefineProperty(u"ParamData", nullptr, [&](TWriter* w) { w->WriteCollection(&params); }, true);
    const TPropertyValue* data = store.Find(u"ParamData");
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->GetItems().size(), 4u);
    // An unbound parameter of unknown type keeps only its type and name.
    const TPropertyStore& keyItem = data->GetItems()[1];
    EXPECT_EQ(keyItem.Count(), 2);
    ASSERT_NE(keyItem.Find(u"DataType"), nullptr);
    EXPECT_EQ(StringToUTF8(keyItem.Find(u"DataType")->GetString()), "ftUnknown");
    EXPECT_EQ(keyItem.Find(u"Value"), nullptr);
    EXPECT_EQ(StringToUTF8(data->GetItems()[0].Find(u"ParamType")->GetString()), "ptInput");

    TParams copy;
    TReader reader(store);
    reader.DefineProperty(u"ParamData", [&](TReader* r) { r->ReadCollection(&copy); }, nullptr, false);
    ASSERT_EQ(copy.GetCount(), 4);
    EXPECT_EQ(StringToUTF8(copy[0]->GetName()), "sexp");
    EXPECT_EQ(copy[0]->GetDataType(), ftString);
    EXPECT_EQ(copy[0]->GetParamType(), ptInput);
    EXPECT_EQ(StringToUTF8(copy[0]->GetAsString()), "Pawn");
    EXPECT_FALSE(copy[1]->GetBound());
    EXPECT_EQ(copy[1]->GetDataType(), ftUnknown);
    EXPECT_EQ(copy[2]->GetDataType(), ftDateTime);
    EXPECT_DOUBLE_EQ(copy[2]->GetAsDateTime(), 45000.25);
    EXPECT_EQ(copy[3]->GetPrecision(), 18);
    EXPECT_EQ(copy[3]->GetNumericScale(), 4);
    EXPECT_EQ(StringToUTF8(CurrToStr(copy[3]->GetAsCurrency())), StringToUTF8(CurrToStr(amount->GetAsCurrency())));
    EXPECT_TRUE(copy.IsEqual(&params));
}

TEST(FieldTypes, IdentifiersRoundTrip)
{
    for (int i = 0; i <= ftLastPlatformType; ++i) {
        TFieldType t = ftUnknown;
        ASSERT_TRUE(IdentToFieldType(FieldTypeIdent(static_cast<TFieldType>(i)), t)) << i;
        EXPECT_EQ(t, i);
    }
    TFieldType t = ftUnknown;
    EXPECT_TRUE(IdentToFieldType(u"FTWIDESTRING", t));
    EXPECT_EQ(t, ftWideString);
    EXPECT_FALSE(IdentToFieldType(u"ftNoSuchType", t));
    EXPECT_TRUE(FieldTypeIdent(static_cast<TFieldType>(ftLastPlatformType + 1)).empty());
}

TEST(FieldSizes, NegativeSizesAndOverlongVarBytesAreRefused)
{
    auto owner = std::make_unique<TComponent>(nullptr);
    // A negative size would become a huge buffer length.
    auto* str = new TStringField(owner.get());
    EXPECT_EQ(FieldErrorOf([&] { str->SetSize(-1); }), "Invalid field size");
    EXPECT_EQ(str->GetSize(), 20);

    // The var-bytes length prefix is a Word: 65536 bytes and more cannot be
    // stored, whatever the declared size.
    auto* ds = new TVectorDataSet(owner.get(), {{u"Big", ftVarBytes, 70000, false}});
    ds->Open();
    ds->Append();
    TField* big = ds->FieldByName(u"Big");
    EXPECT_EQ(FieldErrorOf([&] { big->SetAsBytes(TBytes(66000, 7)); }), "Invalid variant type or size for field 'Big'");
    big->SetAsBytes(TBytes(65535, 7));
    ds->Post();
    EXPECT_EQ(big->GetAsBytes().size(), 65535u);
}

TEST_F(FieldsFixture, BlobAndBinaryDisplayTheirClassDescription)
{
    EXPECT_EQ(Utf8Of(F(u"Memo")->GetDisplayText()), "(memo)");
    EXPECT_EQ(Utf8Of(F(u"WMemo")->GetDisplayText()), "(widememo)");
    EXPECT_EQ(Utf8Of(F(u"Bytes")->GetDisplayText()), "(bytes)");
    F(u"Memo")->SetAsString(u"x");
    F(u"Bytes")->SetAsBytes({1, 2, 3, 4});
    EXPECT_EQ(Utf8Of(F(u"Memo")->GetDisplayText()), "(MEMO)");
    EXPECT_EQ(Utf8Of(F(u"Bytes")->GetDisplayText()), "(BYTES)");
    // Editing text of a memo is its content, not the description.
    EXPECT_EQ(Utf8Of(F(u"Memo")->GetText()), "x");
}
