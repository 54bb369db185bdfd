#include "store/MemData.h"

#include "MemDataFixture.h"

#include "rtl/DateUtils.h"
#include "store/CLRClasses.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr Integer P = static_cast<Integer>(sizeof(void*));

template <class E, class F>
void ExpectMessage(F&& Fn, const String& Message)
{
    try {
        Fn();
        ADD_FAILURE() << "no exception";
    }
    catch (const E& e) {
        EXPECT_EQ(e.GetMessage(), Message);
    }
}

// ---------------------------------------------------------------------------
// Data types and descriptors

TEST(MemDataTypes, BufferSizes)
{
    struct Case {
        Word Type;
        Integer Length;
        Integer Size;
    } cases[] = {
        {dtWStr, 10, 22},       {dtAStr, 10, 11},      {dtVarBytes, 10, 12}, {dtBytes, 16, 17},
        {dtFMTBCD, 5, 34},      {dtGuid, 0, 39},       {dtSQLTimeStamp, 0, 16}, {dtExtended, 0, 10},
        {dtSingle, 0, 4},       {dtInt8, 0, 2},        {dtUInt8, 0, 2},      {dtBool, 0, 2},
        {dtInt64, 0, 8},        {dtBCD, 0, 8},         {dtDateTime, 0, 8},   {dtUInt32, 0, 4},
        {dtUnknown, 0, 4},      {99, 0, 4},
        // Handles and heap pointers are pointer-sized.
        {dtBlob, 0, P},         {dtMemo, 0, P},        {dtWideMemo, 0, P},   {dtVariant, 0, P},
        {dtObject, 0, P},       {dtReference, 0, P},   {dtArray, 0, P},      {dtTable, 0, P},
        {dtCursor, 0, P},       {dtExtAStr, 0, P},     {dtExtWStr, 0, P},    {dtExtVarBytes, 0, P},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TData::ClassType()->GetBufferSize(c.Type, c.Length), c.Size) << "type " << c.Type;

    EXPECT_THROW(TData::ClassType()->GetBufferSize(dtWStr, INT_MAX / 2), EIntOverflow);
    EXPECT_THROW(TData::ClassType()->GetBufferSize(dtAStr, INT_MAX), EIntOverflow);
    EXPECT_THROW(TData::ClassType()->GetBufferSize(dtVarBytes, INT_MAX - 1), EIntOverflow);
}

TEST(MemDataTypes, DescriptorClassification)
{
    struct Case {
        Word Type;
        bool Blob, Complex, Object;
    } cases[] = {
        {dtWideMemo, true, true, false}, {dtBlob, true, true, false},   {dtMemo, true, true, false},
        {dtExtWStr, false, true, false}, {dtExtAStr, false, true, false}, {dtExtVarBytes, false, true, false},
        {dtVariant, false, true, false}, {dtArray, false, false, true},  {dtObject, false, false, true},
        {dtTable, false, false, false},  {dtWStr, false, false, false},
    };
    for (const Case& c : cases) {
        TFieldDesc f(TData::ClassType());
        f.PutDataType(c.Type);
        EXPECT_EQ(f.GetIsBlob(), c.Blob) << c.Type;
        EXPECT_EQ(f.GetIsComplex(), c.Complex) << c.Type;
        EXPECT_EQ(f.GetIsObject(), c.Object) << c.Type;
    }
}

// A descendant class that classifies differently is asked by its descriptors.
TEST(MemDataTypes, DescriptorAsksItsCreatingClass)
{
    struct TCursorBlobClass : TDataClass {
        bool IsBlobDataType(Word DataType) const override
        {
            return DataType == dtCursor || TDataClass::IsBlobDataType(DataType);
        }
    } cls;
    TFieldDesc f(&cls);
    f.PutDataType(dtCursor);
    EXPECT_TRUE(f.GetIsBlob());
    EXPECT_TRUE(f.GetIsComplex()); // every blob type of the class is complex
}

TEST(MemDataTypes, DescriptorCreateAndAssign)
{
    TFieldDesc src(nullptr);
    EXPECT_TRUE(src.GetUpdateable());
    EXPECT_EQ(src.GetActualFieldNo(), -1);
    EXPECT_EQ(src.GetRecordSetClass(), TData::ClassType());

    src.SetName(u"A");
    src.SetActualName(u"a_col");
    src.PutDataType(dtExtWStr);
    src.PutSubDataType(dtWStr);
    src.SetLength(7);
    src.SetScale(2);
    src.SetSize(P);
    src.SetOffset(12);
    src.SetRequired(true);
    src.SetFieldNo(3);
    src.SetFieldDescKind(fdkCalculated);
    src.SetActualFieldNo(9);
    src.SetReadOnly(true);

    TFieldDesc parent(nullptr);
    TFieldDesc dst(nullptr);
    dst.PutParentField(&parent);
    dst.SetFieldDescKind(fdkCached);
    dst.SetActualFieldNo(4);
    dst.Assign(&src);
    EXPECT_EQ(dst.GetName(), u"A");
    EXPECT_EQ(dst.GetActualName(), u"a_col");
    EXPECT_EQ(dst.GetDataType(), dtExtWStr);
    EXPECT_TRUE(dst.GetIsComplex());
    EXPECT_EQ(dst.GetSubDataType(), dtWStr);
    EXPECT_EQ(dst.GetLength(), 7);
    EXPECT_EQ(dst.GetScale(), 2);
    EXPECT_EQ(dst.GetSize(), P);
    EXPECT_EQ(dst.GetOffset(), 12);
    EXPECT_TRUE(dst.GetRequired());
    EXPECT_EQ(dst.GetFieldNo(), 3);
    // Not copied: kind, parent, actual field number, flags.
    EXPECT_EQ(dst.GetFieldDescKind(), fdkCached);
    EXPECT_EQ(dst.GetParentField(), &parent);
    EXPECT_TRUE(dst.GetHasParent());
    EXPECT_EQ(dst.GetActualFieldNo(), 4);
    EXPECT_FALSE(dst.GetReadOnly());
}

TEST(MemDataTypes, FindField)
{
    TFieldDescs fields;
    auto add = [&](const String& name, const String& actual, TFieldDesc* parent = nullptr) {
        auto* f = new TFieldDesc(nullptr);
        f->SetName(name);
        f->SetActualName(actual);
        f->PutParentField(parent);
        fields.Add(f);
        return f;
    };
    TFieldDesc* byActual = add(u"Other", u"Code");
    fields.Add(nullptr); // nil entries are skipped
    TFieldDesc* top = add(u"Code", u"x");
    TFieldDesc* child = add(u"Street", u"", top);
    TFieldDesc* numbered = add(u"N", u"");
    numbered->SetActualFieldNo(5);

    // A top-level name wins over an actual name whatever the order.
    EXPECT_EQ(fields.FindField(u"Code"), top);
    EXPECT_EQ(fields.FindField(u"cODE"), top);
    EXPECT_EQ(fields.FindField(u"street"), child);
    EXPECT_EQ(fields.FindField(u"Missing"), nullptr);
    EXPECT_EQ(fields.FindField(u"Cod"), nullptr);
    EXPECT_EQ(fields.FindField(u"Code "), nullptr);
    // Beyond plain ASCII the locale comparison decides.
    TFieldDesc* accented = add(u"\u00C4pfel", u"");
    TFieldDesc* hyphened = add(u"co-op", u"");
    EXPECT_EQ(fields.FindField(u"\u00E4PFEL"), accented);
    EXPECT_EQ(fields.FindField(u"CO-OP"), hyphened);
    EXPECT_EQ(fields.FindField(u"coop"), nullptr);
    fields.Extract(top);
    EXPECT_EQ(fields.FindField(u"Code"), byActual);
    delete top;
    EXPECT_EQ(fields.FieldByActualFieldNo(5), numbered);
    EXPECT_EQ(fields.FieldByActualFieldNo(6), nullptr);
    ExpectMessage<Exception>([&] { fields.FieldByName(u"Nope"); }, u"Field Nope not found");
}

// An object type with attributes: a string, a nested object and an array
// whose elements are objects.
struct ObjectTypes {
    TObjectType* Address = new TObjectType();
    TObjectType* Person = new TObjectType();
    TObjectType* Phones = new TObjectType();
    TObjectType* Phone = new TObjectType();

    static TAttribute* Attr(TObjectType* Owner, const String& Name, Word Type, TObjectType* Type2 = nullptr)
    {
        auto* a = new TAttribute();
        a->SetName(Name);
        a->SetDataType(Type);
        Owner->AddAttribute(a);
        a->PutObjectType(Type2);
        return a;
    }

    ObjectTypes()
    {
        Address->SetName(u"ADDRESS");
        Person->SetName(u"PERSON");
        Phones->SetName(u"PHONES");
        Phone->SetName(u"PHONE");
        Attr(Address, u"Street", dtAStr);
        Attr(Person, u"Name", dtAStr);
        Attr(Person, u"Home", dtObject, Address);
        Attr(Person, u"Phones", dtArray, Phones);
        Attr(Phones, u"ELEMENT", dtObject, Phone);
        Attr(Phone, u"Number", dtAStr);
    }
    ~ObjectTypes()
    {
        Person->Free(); // drops the references it holds to the others
        Address->Free();
        Phones->Free();
        Phone->Free();
    }
};

TEST(MemDataTypes, FindAttributeByPath)
{
    ObjectTypes t;
    EXPECT_EQ(t.Person->FindAttribute(u"name")->GetName(), u"Name");
    EXPECT_EQ(t.Person->FindAttribute(u"  Home.Street")->GetName(), u"Street");
    EXPECT_EQ(t.Person->FindAttribute(u"Name.Street"), nullptr); // a string has no attributes
    EXPECT_EQ(t.Person->FindAttribute(u"Home.Nope"), nullptr);
    EXPECT_EQ(t.Person->FindAttribute(u"Phones[0]")->GetName(), u"ELEMENT");
    EXPECT_EQ(t.Person->FindAttribute(u"Phones[0].Number")->GetName(), u"Number");
    EXPECT_EQ(t.Person->FindAttribute(u"Phones"), t.Person->GetAttributes(2));
    EXPECT_EQ(t.Phones->FindAttribute(u"[3"), nullptr);
    ExpectMessage<Exception>([&] { t.Person->AttributeByName(u"Age"); }, u"Attribute Age not found");
}

TEST(MemDataTypes, ObjectTypeReferences)
{
    // A self-referencing type holds no reference to itself, so one Free
    // releases it (the leak checker would object otherwise).
    auto* node = new TObjectType();
    node->SetName(u"NODE");
    ObjectTypes::Attr(node, u"Next", dtReference, node);
    EXPECT_EQ(node->GetRefCount(), 1);

    auto* other = new TObjectType();
    other->SetName(u"OTHER");
    TAttribute* a = ObjectTypes::Attr(node, u"Link", dtObject, other);
    EXPECT_EQ(other->GetRefCount(), 2);
    a->PutObjectType(nullptr);
    EXPECT_EQ(other->GetRefCount(), 1);

    TFieldDesc f(nullptr);
    f.PutObjectType(other);
    f.PutObjectType(other);
    EXPECT_EQ(other->GetRefCount(), 2);
    other->Free();
    node->Free();
    // f releases the last reference of other
}

// ---------------------------------------------------------------------------
// Layout

struct LayoutCase {
    std::vector<FieldInfo> Fields;
    std::vector<Integer> Offsets;
    Integer DataSize;
    Integer RecordSize;
};

TEST(MemDataLayout, Offsets)
{
    const LayoutCase cases[] = {
        {{{u"I", dtInt32}, {u"S", dtAStr, 3}, {u"W", dtWStr, 2}, {u"H", dtInt16}}, {0, 4, 8, 14}, 16, 20},
        // A wide string moves to an even offset, the pad byte counted.
        {{{u"S", dtAStr, 2}, {u"W", dtWStr, 1}}, {0, 4}, 8, 10},
        // Handle slots are pointer-sized; the record size is even.
        {{{u"S", dtAStr, 2}, {u"B", dtBlob}, {u"W", dtWStr, 1}, {u"V", dtVariant}},
         {0, 3, 3 + P + 1, 3 + P + 1 + 4},
         3 + P + 1 + 4 + P,
         (3 + P + 1 + 4 + P + 4 + 1) / 2 * 2},
        {{{u"X", dtExtWStr}, {u"A", dtAStr, 0}}, {0, P}, P + 1, P + 1 + 2 + 1},
    };
    for (const LayoutCase& c : cases) {
        auto data = MakeData(c.Fields);
        for (std::size_t i = 0; i < c.Offsets.size(); ++i)
            EXPECT_EQ(data->F(static_cast<Integer>(i))->GetOffset(), c.Offsets[i]) << i;
        EXPECT_EQ(data->GetDataSize(), c.DataSize);
        EXPECT_EQ(data->GetRecordSize(), c.RecordSize);
        EXPECT_EQ(data->GetRecordSize() % 2, 0);
    }
}

TEST(MemDataLayout, CalculatedArea)
{
    auto data = MakeData({{u"I", dtInt32},
                          {u"S", dtAStr, 3},
                          {u"C1", dtInt32, 0, fdkCalculated},
                          {u"K", dtInt16, 0, fdkCached},
                          {u"C2", dtInt32, 0, fdkCalculated}});
    // Data area: I, S, K; indicators for all five descriptors.
    EXPECT_EQ(data->GetDataSize(), 10);
    EXPECT_EQ(data->GetRecordSize(), 16);
    Integer rs = data->GetRecordSize();
    EXPECT_EQ(data->F(2)->GetOffset(), rs);
    EXPECT_EQ(data->F(4)->GetOffset(), rs + 4);
    EXPECT_EQ(data->F(2)->GetActualFieldNo(), 1);
    EXPECT_EQ(data->F(4)->GetActualFieldNo(), 2);
    EXPECT_EQ(data->GetCalcDataSize(), 8);
    EXPECT_EQ(data->GetCalcRecordSize(), 10);

    TestRecord rec(*data);
    for (Integer i = 0; i < 5; ++i)
        EXPECT_TRUE(data->GetNull(data->F(i), rec)) << i;
    Integer v = 5;
    data->PutField(data->F(4), rec, &v);
    EXPECT_EQ(rec.Bytes()[rs + 8], 1);
    EXPECT_EQ(rec.Bytes()[rs + 9], 0);
    data->PutField(data->F(3), rec, &v);
    EXPECT_EQ(rec.Bytes()[10 + 3], 0); // indicator of the fourth descriptor

    // A blank record appended with calculated fields present: its scratch
    // buffer holds their null flags as well.
    data->AppendBlankRecord();
    for (Integer i = 0; i < 5; ++i) {
        if (data->F(i)->GetFieldDescKind() != fdkCalculated) {
            EXPECT_TRUE(data->GetNull(data->F(i), data->Stored())) << i;
        }
    }
}

TEST(MemDataLayout, UniqueFieldNames)
{
    struct Case {
        std::vector<String> In;
        std::vector<String> Out;
    } cases[] = {
        {{u"ID", u"Id", u""}, {u"ID", u"Id_1", u"_0"}},
        {{u"A", u"a", u"A_1", u"B"}, {u"A", u"a_2", u"A_1", u"B"}},
        {{u"X", u"", u"X", u"", u"X"}, {u"X", u"_0", u"X_1", u"_1", u"X_2"}},
        {{u"P", u"Q"}, {u"P", u"Q"}},
        {{u"Q", u""}, {u"Q", u"_0"}},
        // Names beyond plain ASCII go by the locale comparison: case folds
        // for letters with accents too, a hyphen keeps names apart.
        {{u"\u00C4b", u"\u00E4B", u"co-op", u"coop", u"O'Neil", u"ONeil"},
         {u"\u00C4b", u"\u00E4B_1", u"co-op", u"coop", u"O'Neil", u"ONeil"}},
    };
    for (const Case& c : cases) {
        std::vector<FieldInfo> infos;
        for (const String& n : c.In)
            infos.push_back({n, dtInt32});
        auto data = MakeData(infos);
        for (std::size_t i = 0; i < c.Out.size(); ++i)
            EXPECT_EQ(data->F(static_cast<Integer>(i))->GetName(), c.Out[i]) << i;
    }
}

// ---------------------------------------------------------------------------
// Lifecycle

class TScriptedData : public TTestData {
public:
    using TTestData::TTestData;
    std::vector<String> Log;
    bool FailOpen = false;
    bool FailClose = false;

protected:
    void InternalOpen(bool) override
    {
        Log.push_back(u"open");
        if (FailOpen)
            throw Exception(u"open failed");
    }
    void InternalClose() override
    {
        Log.push_back(u"close");
        if (FailClose)
            throw Exception(u"close failed");
    }
    void InternalPrepare() override { Log.push_back(u"prepare"); }
    void InternalUnPrepare() override { Log.push_back(u"unprepare"); }
};

TEST(MemDataLifecycle, OpenCloseAndFailures)
{
    TScriptedData data({{u"A", dtInt32}});
    int changes = 0;
    data.SetOnFieldsChanged([&] { ++changes; });
    data.InitFields();
    EXPECT_EQ(changes, 1);
    data.Open();
    EXPECT_TRUE(data.GetActive());
    data.Open(); // no-op when open
    EXPECT_EQ(data.Log.size(), 1u);
    data.Close();
    EXPECT_FALSE(data.GetActive());
    EXPECT_EQ(data.GetFields().GetCount(), 0); // auto-init store, not prepared
    EXPECT_EQ(changes, 2);

    // A failing open leaves the store closed.
    data.FailOpen = true;
    EXPECT_THROW(data.Open(), Exception);
    EXPECT_FALSE(data.GetActive());
    EXPECT_TRUE(data.GetBof() && data.GetEof());

    // A filter that cannot be built closes what was opened.
    data.FailOpen = false;
    data.Log.clear();
    data.SetFilterText(u"A >"); // closed: only stored
    EXPECT_EQ(data.GetFilterText(), u"A >");
    EXPECT_THROW(data.Open(), Exception);
    EXPECT_EQ(data.Log, (std::vector<String>{u"open", u"close"}));
    EXPECT_FALSE(data.GetActive());
    data.SetFilterText(u"");

    // Close cleans up even when the descendant's close fails.
    data.InitFields();
    data.Open();
    data.FailClose = true;
    EXPECT_THROW(data.Close(), Exception);
    EXPECT_FALSE(data.GetActive());
    EXPECT_EQ(data.GetFields().GetCount(), 0);
    data.FailClose = false;
}

TEST(MemDataLifecycle, PrepareKeepsFields)
{
    TScriptedData data({{u"A", dtInt32}});
    data.Prepare();
    data.InitFields();
    data.Open();
    data.Close();
    EXPECT_EQ(data.GetFields().GetCount(), 1); // prepared: descriptors stay
    data.UnPrepare();
    EXPECT_EQ(data.GetFields().GetCount(), 0);
    EXPECT_EQ(data.Log, (std::vector<String>{u"prepare", u"open", u"close", u"unprepare"}));
    data.UnPrepare(); // not prepared: nothing
    EXPECT_EQ(data.Log.size(), 4u);
}

TEST(MemDataLifecycle, DefaultsOfTheBaseStore)
{
    TData data;
    void* buf = nullptr;
    EXPECT_THROW(data.GetRecord(buf), EAbstractError);
    EXPECT_THROW(data.DeleteRecord(), EAbstractError);
    EXPECT_EQ(data.GetRecordNo(), -1);
    data.SetToBegin();
    EXPECT_TRUE(data.GetBof());
    EXPECT_FALSE(data.GetEof());

    TRecBookmark b{1, nullptr, 3};
    TRecBookmark c{1, nullptr, 5};
    EXPECT_EQ(data.CompareBookmarks(nullptr, &b), 1);
    EXPECT_EQ(data.CompareBookmarks(&b, nullptr), -1);
    EXPECT_EQ(data.CompareBookmarks(nullptr, nullptr), 0);
    EXPECT_EQ(data.CompareBookmarks(&b, &c), -1);
    EXPECT_EQ(data.CompareBookmarks(&c, &b), 1);
    EXPECT_TRUE(data.BookmarkValid(&b));
    b.Order = -1;
    EXPECT_FALSE(data.BookmarkValid(&b));
    data.GetBookmark(&c);
    EXPECT_EQ(c.Order, -1);

    EXPECT_FALSE(data.HasFilter());
    data.SetFilterFunc([](void*) { return true; });
    EXPECT_TRUE(data.HasFilter());

    int appended = 0;
    data.SetCachedUpdates(true);
    EXPECT_TRUE(data.GetFilterItemTypes().Contains(isAppended));
    EXPECT_FALSE(data.GetFilterItemTypes().Contains(isDeleted));
    TUpdateRecAction action = urNone;
    data.SetOnApplyRecord([&](TUpdateRecKind kind, TUpdateRecAction& a, bool last) {
        appended += kind == TUpdateRecKind::ukInsert && last;
        a = urApplied;
    });
    data.ApplyRecord(TUpdateRecKind::ukInsert, action, true);
    EXPECT_EQ(appended, 1);
    EXPECT_EQ(action, urApplied);
}

// ---------------------------------------------------------------------------
// Field values

TEST(MemDataFields, NullsAndStrings)
{
    auto data = MakeData({{u"S", dtAStr, 4}, {u"W", dtWStr, 3}, {u"I", dtInt32}});
    TestRecord rec(*data);
    bool blank = false;
    char dest[8] = "zzzzzzz";
    data->GetField(data->F(0), rec, dest, false, blank);
    EXPECT_TRUE(blank);
    EXPECT_STREQ(dest, "zzzzzzz"); // untouched

    data->PutField(data->F(0), rec, "abcdefg"); // cut to Size - 1
    data->GetField(data->F(0), rec, dest, false, blank);
    EXPECT_FALSE(blank);
    EXPECT_STREQ(dest, "abcd");

    Char wdest[8] = {};
    data->PutField(data->F(1), rec, u"hello");
    data->GetField(data->F(1), rec, wdest, false, blank);
    EXPECT_EQ(String(wdest), u"hel");

    // Empty strings stay values unless the store maps them to null.
    data->PutField(data->F(0), rec, "");
    EXPECT_FALSE(data->GetNull(data->F(0), rec));
    data->SetSetEmptyStrToNull(true);
    data->PutField(data->F(0), rec, "");
    EXPECT_TRUE(data->GetNull(data->F(0), rec));
    data->SetSetEmptyStrToNull(false);
    data->SetRequireEmptyStrToNull(true);
    data->PutField(data->F(1), rec, u"");
    EXPECT_TRUE(data->GetNull(data->F(1), rec));

    Integer v = 7;
    data->PutField(data->F(2), rec, &v);
    EXPECT_FALSE(data->GetNull(data->F(2), rec));
    data->PutField(data->F(2), rec, nullptr);
    EXPECT_TRUE(data->GetNull(data->F(2), rec));
}

TEST(MemDataFields, TrimmingAndLineBreaks)
{
    auto data = MakeData({{u"F", dtAStr, 4, fdkData, true}, {u"V", dtWStr, 6}, {u"L", dtAStr, 6}});
    TestRecord rec(*data);
    bool blank;
    char dest[8];
    data->PutField(data->F(0), rec, "ab  ");
    data->GetField(data->F(0), rec, dest, false, blank);
    EXPECT_STREQ(dest, "ab  "); // trimming off
    data->SetTrimFixedChar(true);
    data->GetField(data->F(0), rec, dest, false, blank);
    EXPECT_STREQ(dest, "ab");

    Char wdest[8];
    data->PutField(data->F(1), rec, u"x y  ");
    data->GetField(data->F(1), rec, wdest, false, blank);
    EXPECT_EQ(String(wdest), u"x y  "); // variable field: FTrimVarChar decides
    data->SetTrimVarChar(true);
    data->GetField(data->F(1), rec, wdest, false, blank);
    EXPECT_EQ(String(wdest), u"x y");

    data->EOLConversion = true;
    data->PutField(data->F(2), rec, "a\nb\r\nc");
    data->GetField(data->F(2), rec, dest, false, blank);
    EXPECT_STREQ(dest, "a\r\nb\r\n"); // cut at the field's length
}

TEST(MemDataFields, FloatsAndDates)
{
    auto data = MakeData({{u"F", dtFloat, 0, fdkData, false, 2}, {u"D", dtDate}, {u"T", dtTime}, {u"DT", dtDateTime}});
    TestRecord rec(*data);
    double x = 1.23456;
    data->PutField(data->F(0), rec, &x);
    EXPECT_EQ(ReadValue<double>(rec.Bytes() + data->F(0)->GetOffset()), 1.23);
    data->PutField(data->F(0), rec, &x, false, true);
    EXPECT_EQ(ReadValue<double>(rec.Bytes() + data->F(0)->GetOffset()), 1.23456);

    Integer day = DateDelta + 10;
    data->PutField(data->F(1), rec, &day);
    EXPECT_EQ(ReadValue<double>(rec.Bytes() + data->F(1)->GetOffset()), 10.0);
    Integer outDay = 0;
    bool blank;
    data->GetField(data->F(1), rec, &outDay, false, blank);
    EXPECT_EQ(outDay, DateDelta + 10);

    Integer halfDay = MSecsPerDay / 2;
    data->PutField(data->F(2), rec, &halfDay);
    EXPECT_EQ(ReadValue<double>(rec.Bytes() + data->F(2)->GetOffset()), 0.5);

    double ms = (static_cast<double>(DateDelta) + 1) * MSecsPerDay + 6 * 3600000.0; // 1899-12-31 06:00
    data->PutField(data->F(3), rec, &ms);
    EXPECT_DOUBLE_EQ(ReadValue<double>(rec.Bytes() + data->F(3)->GetOffset()), 1.25);
    double back = 0;
    data->GetField(data->F(3), rec, &back, false, blank);
    EXPECT_EQ(back, ms);

    double zero = 0;
    Integer d0 = 0;
    data->GetDateFromBuf(&zero, &d0, false, dfDate);
    EXPECT_EQ(d0, DateDelta);
    double invalid = -5.0 * MSecsPerDay;
    ExpectMessage<EConvertError>([&] { data->PutField(data->F(3), rec, &invalid); },
                                 u"'-5.0' is not a valid timestamp");
    Integer noDay = 0;
    EXPECT_THROW(data->PutField(data->F(1), rec, &noDay), EConvertError);
}

TEST(MemDataFields, HeapValuesAndVariants)
{
    auto data = MakeData({{u"A", dtExtAStr}, {u"W", dtExtWStr, 7}, {u"B", dtExtVarBytes}, {u"V", dtVariant}});
    TestRecord rec(*data);
    bool blank;
    data->PutField(data->F(0), rec, "first");
    data->PutField(data->F(0), rec, "second"); // the old buffer goes back to the heap
    char a[16] = {};
    data->GetField(data->F(0), rec, a, false, blank);
    EXPECT_STREQ(a, "second");

    data->PutField(data->F(1), rec, u"wide");
    Char w[8] = {};
    data->GetField(data->F(1), rec, w, false, blank);
    EXPECT_EQ(String(w), u"wide");

    Byte bytes[] = {3, 0, 7, 8, 9};
    data->PutField(data->F(2), rec, bytes);
    Byte out[5] = {};
    data->GetField(data->F(2), rec, out, false, blank);
    EXPECT_EQ(std::memcmp(out, bytes, 5), 0);

    Variant v(42);
    data->PutField(data->F(3), rec, &v);
    Variant back;
    data->GetField(data->F(3), rec, &back, false, blank);
    EXPECT_EQ(back.AsInteger(), 42);

    // A second buffer shares the record's values by reference.
    std::vector<Byte> copy(data->GetRecordSize());
    CopyBuffer(rec, copy.data(), data->GetRecordSize());
    data->AddRefComplexFields(copy.data(), false);
    void* shared = ReadPtr(rec.Bytes() + data->F(0)->GetOffset());
    auto* variant = TData::GetObjectFromHandle(rec.Bytes() + data->F(3)->GetOffset());
    EXPECT_EQ(TStringHeap::BufMarker(shared), 102);
    EXPECT_EQ(variant->GetRefCount(), 2);
    data->FreeComplexFields(copy.data(), true); // drops one reference, keeps the slot
    EXPECT_EQ(ReadPtr(copy.data() + data->F(0)->GetOffset()), shared);
    EXPECT_EQ(TStringHeap::BufMarker(shared), 101);
    EXPECT_EQ(variant->GetRefCount(), 1);
}

TEST(MemDataFields, BlobNullFlags)
{
    auto data = MakeData({{u"M", dtMemo}, {u"I", dtInt32}});
    TestRecord rec(*data);
    EXPECT_TRUE(data->GetNull(data->F(0), rec));
    TBlob* blob = data->GetBlob(data->F(0), rec);
    ASSERT_NE(blob, nullptr);
    EXPECT_TRUE(blob->GetRollbackEnabled());
    EXPECT_EQ(blob->ClassName(), u"TCompressedBlob");
    blob->Write(0, 3, "abc");
    Byte* indicator = rec.Bytes() + data->GetDataSize();
    EXPECT_EQ(*indicator, 1);
    EXPECT_FALSE(data->GetNull(data->F(0), rec)); // the blob holds data
    EXPECT_EQ(*indicator, 0);

    void* handle = nullptr;
    bool blank;
    data->GetField(data->F(0), rec, &handle, false, blank);
    EXPECT_EQ(handle, blob);
    data->SetNull(data->F(0), rec, true);
    EXPECT_EQ(blob->GetSize(), 0u);

    ExpectMessage<Exception>([&] { data->GetObject(data->F(1), rec); }, u"Field is not BLOB");
    ExpectMessage<Exception>([&] { data->SetObject(data->F(1), rec, nullptr); }, u"Field is not BLOB");
}

TEST(MemDataFields, EditPostAndCancel)
{
    auto data = MakeData({{u"S", dtExtAStr}, {u"M", dtMemo}});
    data->StoreNew();
    data->PutField(data->F(0), data->Stored(), "old");
    data->GetBlob(data->F(1), data->Stored())->SetAsAnsiString("memo");
    data->GetBlob(data->F(1), data->Stored())->Commit();

    // The edit buffer shares the stored record's values.
    std::vector<Byte> edit(data->GetRecordSize());
    data->GetRecord(edit.data());
    data->AddRefComplexFields(edit.data(), false);
    data->EditRecord(edit.data());
    Integer off = data->F(0)->GetOffset();
    void* stored = ReadPtr(static_cast<Byte*>(data->Stored()) + off);
    void* edited = ReadPtr(edit.data() + off);
    EXPECT_NE(stored, edited); // the stored record got its own copy
    EXPECT_STREQ(static_cast<const char*>(stored), "old");

    data->PutField(data->F(0), edit.data(), "new");
    data->GetBlob(data->F(1), edit.data())->SetAsAnsiString("changed");
    data->CancelRecord(edit.data());
    EXPECT_EQ(data->GetBlob(data->F(1), data->Stored())->GetAsAnsiString(), "memo");
    data->GetBlob(data->F(1), edit.data())->Free(); // the edit buffer's reference

    data->GetRecord(edit.data());
    data->AddRefComplexFields(edit.data(), false);
    data->EditRecord(edit.data());
    data->PutField(data->F(0), edit.data(), "posted");
    TBlob* blob = data->GetBlob(data->F(1), edit.data());
    blob->SetAsAnsiString("kept");
    data->PostRecord(edit.data());
    EXPECT_FALSE(blob->CanRollback());
    char s[16];
    bool blank;
    data->GetField(data->F(0), data->Stored(), s, false, blank);
    EXPECT_STREQ(s, "posted");
    EXPECT_EQ(data->GetBlob(data->F(1), data->Stored())->GetAsAnsiString(), "kept");
    blob->Free();
}

// A structured value that keeps its attributes' record forms by path.
class TFakeObject : public TDBObject {
public:
    std::map<String, std::string> Values;

    void* GetAttributeValue(const String& Name, bool& IsBlank, bool& NativeBuffer) override
    {
        auto it = Values.find(Name);
        IsBlank = it == Values.end();
        NativeBuffer = false;
        if (IsBlank)
            return nullptr;
        void* copy = Marshal::AllocHGlobal(static_cast<NativeInt>(it->second.size() + 1));
        std::memcpy(copy, it->second.c_str(), it->second.size() + 1);
        return copy;
    }
    bool GetAttributeIsNull(const String& Name) override { return Values.count(Name) == 0; }
    void SetAttributeValue(const String& Name, const void* Source) override
    {
        if (Source)
            Values[Name] = static_cast<const char*>(Source);
        else
            Values.erase(Name);
    }
};

TEST(MemDataFields, ChildFieldsGoThroughTheObject)
{
    auto data = MakeData({{u"P", dtObject},
                          {u"Name", dtAStr, 10, fdkData, false, 0, 0},
                          {u"Phones", dtArray, 0, fdkData, false, 0, 0},
                          {u"[1]", dtAStr, 10, fdkData, false, 0, 2},
                          {u"Arr", dtArray},
                          {u"[0]", dtObject, 0, fdkData, false, 0, 4},
                          {u"City", dtAStr, 10, fdkData, false, 0, 5}});
    EXPECT_EQ(data->PathOf(data->F(1)), u"Name");
    EXPECT_EQ(data->PathOf(data->F(3)), u"Phones[1]");
    EXPECT_EQ(data->PathOf(data->F(6)), u"[0].City");
    // Children take no room in the record, but have null indicators.
    EXPECT_EQ(data->F(4)->GetOffset(), P);
    EXPECT_EQ(data->GetDataSize(), 2 * P);
    EXPECT_EQ(data->GetRecordSize(), 2 * P + 8);

    TestRecord rec(*data);
    TFieldDesc* name = data->F(1);
    bool blank = false;
    char dest[12] = "untouched";
    // Without an object the child is blank and a store does nothing.
    EXPECT_TRUE(data->GetNull(name, rec));
    data->PutField(name, rec, "Ann");
    data->GetField(name, rec, dest, false, blank);
    EXPECT_TRUE(blank);
    EXPECT_STREQ(dest, "untouched");

    auto* obj = new TFakeObject();
    WritePtr(rec.Bytes() + data->F(0)->GetOffset(), obj->GetGCHandle());
    data->PutField(name, rec, "Ann");
    EXPECT_EQ(obj->Values[u"Name"], "Ann");
    EXPECT_FALSE(data->GetNull(name, rec));
    data->GetField(name, rec, dest, false, blank);
    EXPECT_STREQ(dest, "Ann");
    Variant v;
    data->GetFieldAsVariant(name, rec, v);
    EXPECT_EQ(VarToStr(v), u"Ann");
    EXPECT_EQ(data->CompareFieldValue("Ann", dtAStr, name, rec, {}), 0);
    data->SetNull(name, rec, false); // a child is cleared whatever the flag says
    EXPECT_TRUE(data->GetNull(name, rec));
    obj->Free();
}

TEST(MemDataFields, ExtendedFloats)
{
    struct Case {
        double Value;
        UInt64 Mantissa;
        Word SignExp;
    } cases[] = {
        {1.0, 0x8000000000000000ull, 0x3FFF},
        {-2.5, 0xA000000000000000ull, 0xC000},
        {0.0, 0, 0},
        {4.9406564584124654e-324, 0x8000000000000000ull, 16383 - 1074},
    };
    for (const Case& c : cases) {
        Byte buf[10];
        DoubleToExtended(c.Value, buf);
        EXPECT_EQ(ReadValue<UInt64>(buf), c.Mantissa) << c.Value;
        EXPECT_EQ(ReadValue<Word>(buf + 8), c.SignExp) << c.Value;
        EXPECT_EQ(ExtendedToDouble(buf), c.Value);
    }
}

} // namespace
