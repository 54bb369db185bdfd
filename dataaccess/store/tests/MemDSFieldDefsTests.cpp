// Field set-up of the memory dataset: the type map, field definitions from
// descriptors (object and array children included), descriptor lookup,
// number ranges, updateable descriptors and calculated-field descriptors.
#include "MemDSFixture.h"

#include <cmath>
#include <limits>
#include <vector>

using namespace dbconsts;

TEST(MemDSFieldDefs, TypeMapBothWays)
{
    const TFieldTypeMap* map = TFieldTypeMap::ClassType();
    struct ToField {
        Word DataType;
        TFieldType Expected;
    };
    for (const ToField& c : {ToField{dtAStr, ftString}, ToField{dtExtAStr, ftString}, ToField{dtInt8, ftShortint},
                             ToField{dtUInt64, ftLargeint}, ToField{dtExtWStr, ftWideString},
                             ToField{dtExtVarBytes, ftVarBytes}, ToField{dtSQLTimeStamp, ftTimeStamp},
                             ToField{dtExtended, ftExtended}, ToField{dtUnknown, ftUnknown}, ToField{37, ftUnknown}})
        EXPECT_EQ(map->GetFieldType(c.DataType), c.Expected) << c.DataType;

    struct ToData {
        TFieldType FieldType;
        Word SubDataType;
        Word Expected;
    };
    for (const ToData& c : {ToData{ftSmallint, dtInt8, dtInt8}, ToData{ftSmallint, dtUInt16, dtInt16},
                            ToData{ftFloat, dtSingle, dtSingle}, ToData{ftLargeint, dtUInt32, dtUInt32},
                            ToData{ftInteger, dtUInt32, dtInt32}, ToData{ftAutoInc, 0, dtInt32},
                            ToData{ftFixedWideChar, 0, dtWStr}, ToData{ftGraphic, 0, dtBlob},
                            ToData{ftOraBlob, 0, dtUnknown}})
        EXPECT_EQ(map->GetDataType(c.FieldType, c.SubDataType), c.Expected) << c.FieldType << "/" << c.SubDataType;
}

TEST(MemDSFieldDefs, DefinitionsFollowTheDescriptors)
{
    TTestMemDataSet ds({{u"S", dtAStr, 0},
                        {u"W", dtWStr, 5},
                        {u"BY", dtBytes, 4},
                        {u"N", dtBCD, 10, fdkData, false, 2},
                        {u"I", dtInt32, 9},
                        {u"R", dtInt32},
                        {u"H", dtInt32},
                        {u"CALC", dtInt32, 0, fdkCalculated}});
    ds.OnDesc = [](TFieldDesc* d, std::size_t i) {
        d->SetRequired(i == 5);
        d->SetReadOnly(i == 5);
        d->SetHidden(i == 6);
    };
    ds.Prepare();
    TFieldDefs& defs = ds.GetFieldDefs();
    ASSERT_EQ(defs.GetCount(), 7);  // the calculated descriptor makes none
    EXPECT_EQ(defs[0]->GetSize(), 1);
    EXPECT_EQ(defs[1]->GetSize(), 5);
    EXPECT_EQ(defs[2]->GetSize(), 4);
    EXPECT_EQ(defs[3]->GetPrecision(), 10);
    EXPECT_EQ(defs[3]->GetSize(), 2);
    EXPECT_EQ(defs[4]->GetPrecision(), 9);
    EXPECT_EQ(defs[4]->GetFieldNo(), 5);
    EXPECT_TRUE(defs[5]->GetRequired());
    EXPECT_TRUE(defs[5]->GetAttributes().Contains(faReadonly));
    EXPECT_TRUE(defs[6]->GetAttributes().Contains(faHiddenCol));
    EXPECT_TRUE(defs.GetUpdated());

    // Without local constraints the store's required flag stays there.
    TTestMemDataSet loose({{u"R", dtInt32}});
    loose.OnDesc = [](TFieldDesc* d, std::size_t) { d->SetRequired(true); };
    loose.SetLocalConstraints(false);
    loose.Prepare();
    EXPECT_FALSE(loose.GetFieldDefs()[0]->GetRequired());
}

TEST(MemDSFieldDefs, AnUnmappedTypeIsRefusedWithTheDataSetsName)
{
    TMemDataSet ds(nullptr);
    ds.SetName(u"Q");
    TFieldDesc desc(TData::ClassType());
    desc.SetName(u"X");
    desc.PutDataType(37);
    EXPECT_EQ(RaisedMessage([&] { ds.CreateFieldDefFromDesc(&desc); }), u"Q: Data type is not supported");
    EXPECT_EQ(ds.GetFieldDefs().GetCount(), 0);
}

namespace {

// An object type of the given kind with attributes (name, data type).
TObjectType* MakeType(Word DataType, Integer Size, std::initializer_list<std::pair<const Char*, Word>> Attrs)
{
    auto* type = new TObjectType();
    type->SetName(u"T");
    type->SetDataType(DataType);
    type->SetSize(Size);
    for (const auto& [name, dt] : Attrs) {
        auto* a = new TAttribute();
        a->SetName(name);
        a->SetDataType(dt);
        a->SetLength(dt == dtAStr ? 12 : 0);
        type->AddAttribute(a);
    }
    return type;
}

class TArraysAsObjects : public TMemDataSet {
public:
    using TMemDataSet::TMemDataSet;
    bool ExposeArraysAsObjects() const override { return true; }
};

std::vector<String> ChildNames(TFieldDef* def)
{
    std::vector<String> names;
    for (int i = 0; i < def->GetChildDefs()->GetCount(); ++i)
        names.push_back((*def->GetChildDefs())[i]->GetName());
    return names;
}

} // namespace

TEST(MemDSFieldDefs, ObjectAndArrayDefinitionsGetChildren)
{
    TMemDataSet ds(nullptr);
    TFieldDesc obj(TData::ClassType());
    obj.SetName(u"ADDR");
    obj.PutDataType(dtObject);
    obj.SetReadOnly(true);
    TObjectType* objType = MakeType(dtObject, 0, {{u"LINE", dtAStr}, {u"LINE", dtAStr}, {u"ZIP", dtInt32}});
    obj.PutObjectType(objType);
    objType->Release();
    ds.CreateFieldDefFromDesc(&obj);
    TFieldDef* addr = ds.GetFieldDefs()[0];
    EXPECT_EQ(addr->GetDataType(), ftADT);
    EXPECT_EQ(ChildNames(addr), (std::vector<String>{u"LINE", u"LINE_1", u"ZIP"}));
    EXPECT_EQ((*addr->GetChildDefs())[0]->GetSize(), 12);
    EXPECT_TRUE((*addr->GetChildDefs())[2]->GetAttributes().Contains(faReadonly));

    TFieldDesc arr(TData::ClassType());
    arr.SetName(u"ARR");
    arr.PutDataType(dtArray);
    TObjectType* arrType = MakeType(dtArray, 500, {{u"E", dtInt32}});
    arr.PutObjectType(arrType);
    arrType->Release();
    ds.CreateFieldDefFromDesc(&arr);
    TFieldDef* big = ds.GetFieldDefs()[1];
    ASSERT_EQ(big->GetChildDefs()->GetCount(), MaxArrayItem);
    EXPECT_EQ((*big->GetChildDefs())[99]->GetName(), u"99");

    ds.SetSparseArrays(true);
    ds.GetFieldDefs().Clear();
    ds.CreateFieldDefFromDesc(&arr);
    EXPECT_EQ(ds.GetFieldDefs()[0]->GetChildDefs()->GetCount(), 1);

    TArraysAsObjects exposed(nullptr);
    exposed.CreateFieldDefFromDesc(&arr);
    EXPECT_EQ((*exposed.GetFieldDefs()[0]->GetChildDefs())[2]->GetName(), u"ARR[2]");
}

TEST(MemDSFieldDefs, NumberRangesComeFromPrecisionWithinTheTypesRange)
{
    struct Case {
        Word DataType;
        Integer Length;
        Word Scale;
        double Min, Max;
    };
    const double i64max = static_cast<double>(std::numeric_limits<Int64>::max());
    const Case cases[] = {
        {dtInt16, 4, 0, -9999, 9999},
        {dtInt16, 6, 0, -32768, 32767},
        {dtInt32, 9, 0, -999999999, 999999999},
        // Precision 10 and 19 are full-width columns: 10^L - 1 would not fit.
        {dtInt32, 10, 0, -2147483648.0, 2147483647},
        {dtInt64, 19, 0, -i64max - 1, i64max},
        {dtInt64, 18, 0, -999999999999999999.0, 999999999999999999.0},
        {dtFloat, 5, 2, -999.99, 999.99},
        {dtFloat, 0, 0, 0, 0},   // no range outside 1..15
        {dtFloat, 16, 0, 0, 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        TTestMemDataSet ds({{u"V", c.DataType, c.Length, fdkData, false, c.Scale}});
        ds.FNumberRange = true;
        ds.Open();
        TField* f = ds.FieldByName(u"V");
        if (auto* n = dynamic_cast<TIntegerField*>(f)) {
            EXPECT_EQ(static_cast<double>(n->GetMinValue()), c.Min);
            EXPECT_EQ(static_cast<double>(n->GetMaxValue()), c.Max);
        } else {
            auto* fl = dynamic_cast<TFloatField*>(f);
            ASSERT_NE(fl, nullptr);
            EXPECT_NEAR(fl->GetMinValue(), c.Min, 1e-9);
            EXPECT_NEAR(fl->GetMaxValue(), c.Max, 1e-9);
            if (c.Max != 0) {
                EXPECT_EQ(fl->GetPrecision(), c.Length);
            }
        }
    }

    // The range is enforced when a value is stored.
    TTestMemDataSet ds({{u"V", dtInt16, 3}});
    ds.FNumberRange = true;
    ds.Open();
    ds.Append();
    EXPECT_NO_THROW(ds.FieldByName(u"V")->SetAsInteger(-999));
    EXPECT_THROW(ds.FieldByName(u"V")->SetAsInteger(1000), EDatabaseError);
    ds.Cancel();
}

TEST(MemDSFieldDefs, DescriptorsOfFieldObjects)
{
    TTestMemDataSet ds({{u"ID", dtInt32}, {u"NAME", dtAStr, 10}});
    EXPECT_EQ(RaisedMessage([&] { ds.GetFieldDesc(String(u"ID")); }), u"Field ID not found");
    EXPECT_EQ(ds.GetFieldDesc(Integer(1)), nullptr);
    ds.Open();
    TFieldDesc* name = ds.GetFieldDesc(String(u"name"));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(ds.GetFieldDesc(Integer(2)), name);
    EXPECT_EQ(ds.GetFieldDesc(Integer(0)), nullptr);
    EXPECT_EQ(ds.GetFieldDesc(Integer(3)), nullptr);
    EXPECT_EQ(ds.GetFieldDesc(ds.FieldByName(u"NAME")), name);
    EXPECT_EQ(ds.GetFieldDescNo(ds.FieldByName(u"NAME")), 2);

    TIntegerField stray(nullptr);
    stray.SetFieldName(u"ELSEWHERE");
    EXPECT_EQ(RaisedMessage([&] { ds.GetFieldDescNo(&stray); }), u"Field ELSEWHERE not found");
}

TEST(MemDSFieldDefs, PersistentFieldsMarkUpdateableDescriptorsAndLooseFloatChecks)
{
    TTestMemDataSet ds({{u"ID", dtInt32}, {u"AMOUNT", dtFloat}, {u"NOTE", dtAStr, 10}});
    auto* id = new TIntegerField(&ds);
    id->SetFieldName(u"ID");
    id->SetDataSet(&ds);
    // A currency field over a float column: the framework would refuse it.
    auto* amount = new TCurrencyField(&ds);
    amount->SetFieldName(u"AMOUNT");
    amount->SetDataSet(&ds);
    ds.Open();
    EXPECT_TRUE(ds.GetFieldDesc(String(u"ID"))->GetUpdateable());
    EXPECT_TRUE(ds.GetFieldDesc(String(u"AMOUNT"))->GetUpdateable());
    EXPECT_FALSE(ds.GetFieldDesc(String(u"NOTE"))->GetUpdateable());
    ds.Append();
    amount->SetAsFloat(1.25);
    ds.Post();
    EXPECT_DOUBLE_EQ(amount->GetAsFloat(), 1.25);
    ds.Close();

    TTestMemDataSet mismatch({{u"ID", dtAStr, 10}});
    auto* wrong = new TIntegerField(&mismatch);
    wrong->SetFieldName(u"ID");
    wrong->SetDataSet(&mismatch);
    EXPECT_THROW(mismatch.Open(), EDatabaseError);
}

TEST(MemDSFieldDefs, UpdateableMarksDoNotDependOnTheOrderOfThePersistentFields)
{
    // The field standing at a column's place is asked first: a field of
    // another name there, a field in another case, a column past the last
    // field and a column with no field at all must all come out as a search
    // by name says.
    struct Case {
        std::vector<const Char*> Fields;
        bool Id, Amount, Note;
    };
    const Case Cases[] = {
        {{u"note", u"ID"}, true, false, true},
        {{u"id", u"AMOUNT", u"NOTE"}, true, true, true},
        {{u"AMOUNT"}, false, true, false},
        {{u"AMOUNT", u"NOTE"}, false, true, true},
    };
    for (std::size_t I = 0; I < std::size(Cases); ++I) {
        SCOPED_TRACE(I);
        const Case& C = Cases[I];
        TTestMemDataSet ds({{u"ID", dtInt32}, {u"AMOUNT", dtInt32}, {u"NOTE", dtInt32}});
        for (const Char* Name : C.Fields) {
            auto* f = new TIntegerField(&ds);
            f->SetFieldName(Name);
            f->SetDataSet(&ds);
        }
        ds.Open();
        EXPECT_EQ(ds.GetFieldDesc(String(u"ID"))->GetUpdateable(), C.Id);
        EXPECT_EQ(ds.GetFieldDesc(String(u"AMOUNT"))->GetUpdateable(), C.Amount);
        EXPECT_EQ(ds.GetFieldDesc(String(u"NOTE"))->GetUpdateable(), C.Note);
        ds.Close();
    }
}

TEST(MemDSFieldDefs, CalculatedFieldsGetStoreDescriptorsSizedForTheStore)
{
    for (bool cache : {false, true}) {
        SCOPED_TRACE(cache);
        TTestMemDataSet ds({{u"ID", dtInt32}});
        ds.FCacheCalcFields = cache;
        auto* id = new TIntegerField(&ds);
        id->SetFieldName(u"ID");
        id->SetDataSet(&ds);
        auto add = [&](TField* f, const Char* name) {
            f->SetFieldName(name);
            f->SetFieldKind(fkCalculated);
            f->SetDataSet(&ds);
        };
        add(new TDateField(&ds), u"D");
        add(new TDateTimeField(&ds), u"DT");
        auto* w = new TWideStringField(&ds);
        w->SetSize(10);
        add(w, u"W");
        ds.Open();

        ASSERT_EQ(ds.GetCalcFieldsMapping().size(), 3u);
        struct Expect {
            const Char* Name;
            Word DataType;
            Integer Size;
        };
        for (const Expect& e : {Expect{u"D", dtDate, 8}, Expect{u"DT", dtDateTime, 8}, Expect{u"W", dtWStr, 22}}) {
            TFieldDesc* d = ds.GetFieldDesc(ds.FieldByName(e.Name));
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->GetDataType(), e.DataType);
            EXPECT_EQ(d->GetSize(), e.Size);
            EXPECT_EQ(d->GetFieldDescKind(), cache ? fdkCached : fdkCalculated);
            EXPECT_EQ(d->GetActualName(), e.Name);
        }
        // Calculated descriptors make no definitions.
        EXPECT_EQ(ds.GetFieldDefs().GetCount(), 1);
    }
}

TEST(MemDSFieldDefs, DefinitionsAreReadWithoutOpening)
{
    TTestMemDataSet ds({{u"ID", dtInt32}, {u"NAME", dtWStr, 20}});
    ds.GetFieldDefs().Update();
    EXPECT_FALSE(ds.GetActive());
    ASSERT_EQ(ds.GetFieldDefs().GetCount(), 2);
    EXPECT_EQ(ds.GetFieldDefs()[1]->GetDataType(), ftWideString);
    EXPECT_EQ(ds.GetFieldDefs()[1]->GetSize(), 20);
}
