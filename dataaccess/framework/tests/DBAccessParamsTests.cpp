// Component parameters: the value object of the large-object types and its
// sharing, the typed accessors on both sides of it, the field-to-parameter
// type rules, stream loading, and the stored form with provider types.

#include "framework/DBAccess.h"

#include "classes/Filer.h"
#include "rtl/CodePages.h"
#include "rtl/DateUtils.h"
#include "db/DbVariant.h"
#include "rtl/DateUtils.h"
#include "rtl/Streams.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

template <class F>
String ParamsErrorOf(F&& Action)
{
    try {
        Action();
    } catch (const Exception& E) {
        return E.GetMessage();
    }
    return u"<no error>";
}

TEST(DBAccessParams, TypeChangeReleasesTheBlobAndEmptyBlobIsNull)
{
    TDAParams Params(nullptr);
    TDAParam* P = Params.CreateParam(ftMemo, u"Notes", ptInput);
    TBlob* Blob = P->GetAsMemoRef();
    ASSERT_NE(Blob, nullptr);
    // Bound, but an empty blob is still no value.
    P->SetBound(true);
    EXPECT_TRUE(P->IsNull());

    P->SetAsMemo(u"first");
    EXPECT_EQ(P->GetAsMemoRef(), Blob) << "same type keeps the blob";
    Blob->AddRef();  // a second holder to watch the parameter's release
    ASSERT_EQ(Blob->GetRefCount(), 2);

    P->SetDataType(ftInteger);
    EXPECT_EQ(Blob->GetRefCount(), 1);
    EXPECT_EQ(P->GetParamObject(), nullptr);
    EXPECT_EQ(Blob->GetAsWideString(), u"first") << "the other holder keeps its data";
    Blob->Release();

    P->SetAsInteger(5);
    EXPECT_EQ(P->GetAsInteger(), 5);
    P->SetDataType(ftMemo);
    EXPECT_TRUE(P->IsNull()) << "back to memo starts empty";
    EXPECT_EQ(P->GetAsString(), u"");

    // A scalar setter on a memo parameter releases the blob as well.
    P->SetAsMemo(u"x");
    P->SetAsFloat(2.5);
    EXPECT_EQ(P->GetDataType(), ftFloat);
    EXPECT_EQ(P->GetParamObject(), nullptr);
    EXPECT_EQ(P->GetAsFloat(), 2.5);
}

TEST(DBAccessParams, AssignedParametersShareOneBlob)
{
    TDAParams Params(nullptr);
    TDAParam* A = Params.CreateParam(ftUnknown, u"A", ptInput);
    TDAParam* B = Params.CreateParam(ftUnknown, u"B", ptUnknown);
    A->SetAsMemo(u"shared text");
    A->SetSize(40);
    A->SetNational(true);

    B->Assign(A);
    EXPECT_EQ(B->GetParamObject(), A->GetParamObject());
    EXPECT_EQ(A->GetParamObject()->GetRefCount(), 2);
    EXPECT_EQ(B->GetName(), u"A");
    EXPECT_EQ(B->GetParamType(), ptInput);
    EXPECT_EQ(B->GetSize(), 40);
    EXPECT_TRUE(B->GetNational());

    // Assigning back and forth keeps one object and one reference each.
    A->Assign(B);
    EXPECT_EQ(A->GetParamObject()->GetRefCount(), 2);

    Params.Delete(0);  // frees A
    ASSERT_EQ(Params.GetCount(), 1);
    EXPECT_EQ(B->GetAsString(), u"shared text");
    EXPECT_EQ(B->GetParamObject()->GetRefCount(), 1);
}

TEST(DBAccessParams, ValuesOfBlobAndScalarTypes)
{
    TDAParams Params(nullptr);
    TDAParam* P = Params.CreateParam(ftBlob, u"Data", ptInput);

    // Byte arrays go in unchanged, zero bytes included.
    const TBytes Raw = {1, 0, 2, 0, 255};
    P->SetValue(dbvar::FromBytes(Raw));
    EXPECT_EQ(P->GetAsBytes(), Raw);
    EXPECT_TRUE(P->GetBound());
    // Any other variant is stored as its text.
    P->SetValue(Variant(42));
    EXPECT_EQ(P->GetAsString(), u"42");
    EXPECT_EQ(dbvar::ToString(P->GetValue()), u"42");

    // Binary buffers keep every byte.
    P->SetBlobData(TBytes{'a', 0, 'b'});
    EXPECT_EQ(P->GetDataType(), ftBlob);
    EXPECT_EQ(P->GetAsBytes(), (TBytes{'a', 0, 'b'}));
    const Byte Buffer[] = {9, 0, 9, 0};
    P->SetBlobData(Buffer, 4);
    EXPECT_EQ(P->GetAsBlobRef()->GetSize(), 4u);

    // Dates: the ANSI text shows the date only, the string date and time.
    TDAParam* D = Params.CreateParam(ftUnknown, u"When", ptInput);
    const TDateTime Stamp = EncodeDate(2024, 3, 5) + EncodeTime(14, 30, 0, 0);
    D->SetAsDateTime(Stamp);
    EXPECT_EQ(AnsiToString(D->GetAsAnsiString()), DateToStr(Stamp));
    EXPECT_EQ(D->GetAsString(), DateTimeToStr(Stamp));
    EXPECT_NE(D->GetAsString(), DateToStr(Stamp));

    // A null scalar reads as empty text.
    D->Clear();
    EXPECT_EQ(D->GetAsString(), u"");
    EXPECT_TRUE(D->GetAsBytes().empty());

    // Untyped values: the platform infers the type; a byte array becomes a
    // blob whose value object takes the bytes on first use.
    TDAParam* U = Params.CreateParam(ftUnknown, u"U", ptInput);
    U->SetValue(dbvar::FromBytes(Raw));
    EXPECT_EQ(U->GetDataType(), ftBlob);
    EXPECT_EQ(U->GetAsBytes(), Raw);
    ASSERT_NE(U->GetAsBlobRef(), nullptr);
    EXPECT_EQ(U->GetAsBlobRef()->GetSize(), Raw.size());
}

TEST(DBAccessParams, BlobAndMemoReferences)
{
    TDAParams Params(nullptr);
    TDAParam* P = Params.CreateParam(ftUnknown, u"R", ptInput);
    auto* Wide = new TBlob(true);
    Wide->SetAsWideString(u"wide");
    P->SetAsMemoRef(Wide);
    EXPECT_EQ(P->GetDataType(), ftWideMemo);
    EXPECT_EQ(Wide->GetRefCount(), 2);
    EXPECT_EQ(P->GetAsString(), u"wide");
    // Setting the same object again must not free it on the way.
    P->SetAsMemoRef(Wide);
    EXPECT_EQ(Wide->GetRefCount(), 2);
    Wide->Release();

    auto* Bytes = new TBlob(false);
    P->SetAsBlobRef(Bytes);
    EXPECT_EQ(P->GetDataType(), ftBlob);
    EXPECT_EQ(P->GetAsBlobRef(), Bytes);
    Bytes->Release();
    // Leaving the blob type leaves no trace of the object behind.
    P->SetDataType(ftString);
    EXPECT_TRUE(P->IsNull());
    EXPECT_EQ(P->GetAsString(), u"");

    // An untyped parameter asked for its blob becomes a blob parameter.
    TDAParam* Q = Params.CreateParam(ftUnknown, u"Q", ptInput);
    EXPECT_NE(Q->GetAsBlobRef(), nullptr);
    EXPECT_EQ(Q->GetDataType(), ftBlob);
    TDAParam* I = Params.CreateParam(ftInteger, u"I", ptInput);
    EXPECT_EQ(I->GetAsBlobRef(), nullptr);
    EXPECT_EQ(I->GetAsCursor(), nullptr);
}

TEST(DBAccessParams, FieldTypesBecomeParameterTypes)
{
    auto Owner = std::make_unique<TComponent>(nullptr);
    auto* Fixed = new TStringField(Owner.get());
    Fixed->SetFixedChar(true);
    auto* Plain = new TStringField(Owner.get());
    auto* FixedWide = new TWideStringField(Owner.get());
    FixedWide->SetFixedChar(true);
    auto* LongMemo = new TMemoField(Owner.get());
    LongMemo->SetSize(256);
    auto* ShortMemo = new TMemoField(Owner.get());
    auto* LongWideMemo = new TWideMemoField(Owner.get());
    LongWideMemo->SetSize(300);

    struct {
        TField* Field;
        TFieldType Expected;
    } const Cases[] = {
        {Fixed, ftFixedChar},       {Plain, ftString},     {FixedWide, ftFixedWideChar},
        {LongMemo, ftString},       {ShortMemo, ftMemo},   {LongWideMemo, ftWideString},
    };
    TDAParams Params(nullptr);
    TDAParam* P = Params.CreateParam(ftUnknown, u"P", ptInput);
    for (const auto& C : Cases) {
        P->AssignFieldValue(C.Field, dbvar::FromString(u"v"));
        EXPECT_EQ(P->GetDataType(), C.Expected) << AnsiString(StringToAnsi(C.Field->ClassName()));
        EXPECT_EQ(P->GetAsString(), u"v");
    }
    P->AssignFieldValue(ShortMemo, dbvar::Null());
    EXPECT_TRUE(P->IsNull());
    P->AssignFieldValue(nullptr, dbvar::FromString(u"ignored"));
    EXPECT_EQ(P->GetDataType(), ftMemo);
}

TEST(DBAccessParams, LoadFromStream)
{
    TDAParams Params(nullptr);
    TDAParam* P = Params.CreateParam(ftUnknown, u"S", ptInput);
    TMemoryStream Stream;
    const Byte Content[] = {'h', 'i', 0, '!'};
    Stream.Write(Content, 4);

    // Read from the start, whatever the position.
    P->LoadFromStream(&Stream, ftBlob);
    EXPECT_EQ(P->GetAsBytes(), (TBytes{'h', 'i', 0, '!'}));

    // Server large-object types have no value object; their bytes must not
    // be lost.
    P->LoadFromStream(&Stream, ftOraBlob);
    EXPECT_EQ(P->GetDataType(), ftOraBlob);
    EXPECT_EQ(P->GetAsBytes(), (TBytes{'h', 'i', 0, '!'}));

    EXPECT_EQ(ParamsErrorOf([&] { P->LoadFromStream(&Stream, ftInteger); }), u"Data type is not supported");
}

TEST(DBAccessParams, CollectionChangeTypeAndLookup)
{
    TDAParams Params(nullptr);
    TDAParam* P = Params.CreateParam(ftString, u"Name", ptInput);
    EXPECT_EQ(Params.GetParamsChangeType(), ctGenerated);
    Params.SetParamsChangeType(ctUserChecked);
    P->SetName(u"Renamed");
    P->SetDisplayName(u"x");  // reports a change of the item
    EXPECT_EQ(Params.GetParamsChangeType(), ctUsers);

    EXPECT_EQ(Params.FindParam(u"renamed"), P);
    EXPECT_EQ(Params.FindParam(u"none"), nullptr);
    EXPECT_EQ(ParamsErrorOf([&] { Params.ParamByName(u"none"); }), u"Parameter 'none' not found");
}

TEST(DBAccessParams, StoredFormKeepsBlobsAndProviderTypes)
{
    TDAParams Source(nullptr);
    Source.CreateParam(ftString, u"sexp", ptInput)->SetAsString(u"abc");
    Source.CreateParam(ftMemo, u"Notes", ptInput)->SetAsMemo(u"long text");
    Source.CreateParam(ftBlob, u"Image", ptInput)->SetAsBlob(TBytes{0, 1, 0, 200});
    TDAParam* Ext = Source.CreateParam(static_cast<TFieldType>(100), u"Xml", ptOutput);
    Ext->SetSize(8);
    TDAParam* Unbound = Source.CreateParam(ftUnknown, u"UniqueKey", ptUnknown);
    Unbound->SetBound(false);

    TPropertyStore Store;
    TWriter Writer(Store);
    Writer.DefineProperty(u"ParamData", nullptr, [&](TWriter* W) { W->WriteCollection(&Source); }, true);
    const TPropertyValue* Items = Store.Find(u"ParamData");
    ASSERT_NE(Items, nullptr);
    ASSERT_EQ(Items->GetItems().size(), 5u);
    // A provider type is stored as a number in place of the platform name.
    EXPECT_EQ(Items->GetItems()[3].Find(u"DataType"), nullptr);
    ASSERT_NE(Items->GetItems()[3].Find(u"ExtDataType"), nullptr);
    EXPECT_EQ(Items->GetItems()[3].Find(u"ExtDataType")->GetInt(), 100);
    EXPECT_EQ(Items->GetItems()[4].Find(u"Value"), nullptr) << "unbound: no value";

    TDAParams Target(nullptr);
    TReader Reader(Store);
    Reader.DefineProperty(u"ParamData", [&](TReader* R) { R->ReadCollection(&Target); }, nullptr, false);
    ASSERT_EQ(Target.GetCount(), 5);
    EXPECT_EQ(Target[0]->GetAsString(), u"abc");
    EXPECT_EQ(Target[1]->GetDataType(), ftMemo);
    ASSERT_NE(Target[1]->GetAsMemoRef(), nullptr);
    EXPECT_EQ(Target[1]->GetAsMemoRef()->GetAsWideString(), u"long text");
    EXPECT_EQ(Target[2]->GetAsBytes(), (TBytes{0, 1, 0, 200}));
    EXPECT_EQ(Target[3]->GetDataType(), static_cast<TFieldType>(100));
    EXPECT_EQ(Target[3]->GetSize(), 8);
    EXPECT_EQ(Target[3]->GetParamType(), ptOutput);
    EXPECT_EQ(Target[4]->GetName(), u"UniqueKey");
    EXPECT_EQ(Target[4]->GetDataType(), ftUnknown);
}

}  // namespace
