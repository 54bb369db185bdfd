// Parameter descriptors: values, null and bound flags, objects, lookup by
// name, marker records, and encryption of values and blobs.

#include "CRAccessTestSupport.h"

#include "store/CREncryption.h"

#include <gtest/gtest.h>

namespace {

TEST(CRAccessParams, NewDescriptorAndValues)
{
    TParamDesc P;
    EXPECT_TRUE(P.GetNull());
    EXPECT_TRUE(P.GetIsBound());
    EXPECT_EQ(P.GetDataType(), 0);
    EXPECT_EQ(P.GetParamType(), pdUnknown);

    struct {
        Variant Value;
        bool Null;
    } const Cases[] = {
        {Variant(), true}, {Null(), true}, {Variant(0), false}, {Variant(String()), false}, {Variant(u"x"), false},
    };
    for (const auto& C : Cases) {
        P.SetValue(C.Value);
        EXPECT_EQ(P.GetNull(), C.Null) << static_cast<int>(C.Value.VarType());
    }
    P.SetValue(7);
    EXPECT_EQ(P.GetValue().AsInteger(), 7);
    // Either value of the flag empties a scalar value.
    P.SetNull(false);
    EXPECT_TRUE(P.GetValue().IsEmpty());
    EXPECT_FALSE(P.GetNull());
    P.SetValue(7);
    P.SetNull(true);
    EXPECT_TRUE(P.GetValue().IsEmpty());
}

TEST(CRAccessParams, OwnBlobFollowsTheDataType)
{
    TParamDesc P;
    P.SetDataType(dtInt32);
    P.CheckObject();
    EXPECT_EQ(P.GetParamObject(), nullptr);

    P.SetDataType(dtWideMemo);
    P.CheckObject();
    auto* Blob = dynamic_cast<TBlob*>(P.GetObject());
    ASSERT_NE(Blob, nullptr);
    EXPECT_EQ(Blob, P.GetParamObject());
    EXPECT_TRUE(Blob->GetIsUnicode());
    // A second call keeps the same blob.
    P.CheckObject();
    EXPECT_EQ(P.GetObject(), Blob);

    Blob->SetAsWideString(u"text");
    P.Clear();
    EXPECT_EQ(Blob->GetSize(), 0u);

    // SetNull keeps an object value.
    P.SetNull(true);
    EXPECT_EQ(P.GetObject(), Blob);

    // The same type keeps it, another type releases it.
    P.SetDataType(dtWideMemo);
    EXPECT_EQ(P.GetParamObject(), Blob);
    P.SetDataType(dtMemo);
    EXPECT_EQ(P.GetParamObject(), nullptr);
    EXPECT_EQ(P.GetObject(), nullptr);
    P.CheckObject();
    EXPECT_FALSE(static_cast<TBlob*>(P.GetObject())->GetIsUnicode());
}

TEST(CRAccessParams, AssignCopiesTheDescriptionNotTheValue)
{
    TParamDesc Source, Dest;
    Source.SetName(u"p");
    Source.SetDataType(dtWStr);
    Source.SetSubDataType(3);
    Source.SetParamType(pdInputOutput);
    Source.SetSize(40);
    Source.SetValue(u"v");
    Source.SetIsBound(false);
    Source.SetConvertEOL(true);
    Source.SetNational(true);
    Dest.Assign(&Source);
    EXPECT_EQ(Dest.GetName(), u"p");
    EXPECT_EQ(Dest.GetDataType(), dtWStr);
    EXPECT_EQ(Dest.GetSubDataType(), 3);
    EXPECT_EQ(Dest.GetParamType(), pdInputOutput);
    EXPECT_EQ(Dest.GetSize(), 40);
    EXPECT_FALSE(Dest.GetNull());
    EXPECT_FALSE(Dest.GetIsBound());
    EXPECT_TRUE(Dest.GetConvertEOL());
    EXPECT_TRUE(Dest.GetNational());
    EXPECT_TRUE(Dest.GetValue().IsEmpty());
}

TEST(CRAccessParams, FindParamIgnoresAsciiCaseAndTakesTheFirst)
{
    TParamDescs Params;
    auto Add = [&](const String& Name) {
        auto* P = new TParamDesc;
        P->SetName(Name);
        Params.Add(P);
        return P;
    };
    Params.Add(nullptr);
    TParamDesc* First = Add(u"ID");
    Add(u"id");
    EXPECT_EQ(Params.FindParam(u"id"), First);
    EXPECT_EQ(Params.ParamByName(u"Id"), First);
    EXPECT_EQ(Params.FindParam(u"missing"), nullptr);
    EXPECT_EQ(Params.ParamByName(u"missing"), nullptr);
}

TEST(CRAccessParams, ParamInfoAssignCopiesEveryField)
{
    TDAParamsInfo Infos;
    TDAParamInfo* A = Infos.Add();
    TParamDesc P;
    A->Old = true;
    A->ParamName = u"Old_ID";
    A->ParamType = pdInput;
    A->ParamRef = &P;
    A->StartPosition = 5;
    A->EndPosition = 6;
    TDAParamInfo* B = Infos.Add();
    B->Assign(A);
    EXPECT_TRUE(B->Old);
    EXPECT_EQ(B->ParamName, u"Old_ID");
    EXPECT_EQ(B->ParamType, pdInput);
    EXPECT_EQ(B->ParamRef, &P);
    EXPECT_EQ(B->StartPosition, 5);
    EXPECT_EQ(B->EndPosition, 6);
    TPersistent NotInfo;
    EXPECT_THROW(NotInfo.Assign(A), EConvertError);
}

// An encryptor that records what it was given and answers in the form the
// real one does: a byte array for bytes (one byte, 0xEE), text otherwise
// ("E:" before the data's length); or keeps the value when told to.
struct RecordingEncryptor {
    std::vector<Byte> Data;
    Word DataType = 0;
    bool Keep = false;

    TEncryptionMethod Method()
    {
        return [this](const AnsiChar* P, Word Type, Cardinal& Length) -> Variant {
            Data.assign(reinterpret_cast<const Byte*>(P), reinterpret_cast<const Byte*>(P) + Length);
            DataType = Type;
            if (Keep) {
                Length = 0;
                return Variant(u"ignored");
            }
            if (Type == dtBytes)
                return Variant(TBytes{0xEE});
            return Variant(u"E:" + IntToStr(Length));
        };
    }
};

std::vector<Byte> Utf16Bytes(const String& S)
{
    const Byte* P = reinterpret_cast<const Byte*>(S.data());
    return std::vector<Byte>(P, P + S.size() * 2);
}

TEST(CRAccessParams, EncryptValueByDataType)
{
    const std::vector<Byte> Ansi = {'a', 'b'};
    const String WideText = u"a\u0101";
    struct {
        Word DataType;
        Variant Value;
        Word PassedType;
        std::vector<Byte> Passed;
    } const Cases[] = {
        {dtAStr, Variant(u"ab"), dtAStr, Ansi},
        {dtExtAStr, Variant(u"ab"), dtAStr, Ansi},
        {dtBlob, Variant(u"ab"), dtBytes, Ansi},
        {dtMemo, Variant(u"ab"), dtBytes, Ansi},
        {dtWideMemo, Variant(WideText), dtWStr, Utf16Bytes(WideText)},
        {dtBytes, Variant(TBytes{1, 2, 3}), dtBytes, {1, 2, 3}},
        {dtVarBytes, Variant(u"ab"), dtBytes, Ansi},
        {dtExtVarBytes, Variant(TBytes{9}), dtBytes, {9}},
        {dtWStr, Variant(WideText), dtWStr, Utf16Bytes(WideText)},
        {dtExtWStr, Variant(12), dtWStr, Utf16Bytes(u"12")},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.DataType);
        RecordingEncryptor Enc;
        TParamDesc P;
        P.SetDataType(C.DataType);
        P.SetEncryptor(Enc.Method());
        P.SetValue(C.Value);
        EXPECT_EQ(Enc.DataType, C.PassedType);
        EXPECT_EQ(Enc.Data, C.Passed);
        if (C.PassedType == dtBytes)
            EXPECT_EQ(P.GetValue().AsBytes(), TBytes{0xEE});
        else
            EXPECT_EQ(P.GetValue().AsString(), u"E:" + IntToStr(C.Passed.size()));
    }
}

TEST(CRAccessParams, EncryptValueLeavesNullAndKeptValues)
{
    RecordingEncryptor Enc;
    TParamDesc P;
    P.SetDataType(dtAStr);
    P.SetEncryptor(Enc.Method());
    P.SetValue(Null());
    EXPECT_TRUE(P.GetNull());
    EXPECT_EQ(Enc.DataType, 0);

    Enc.Keep = true;
    P.SetValue(u"plain");
    EXPECT_EQ(P.GetValue().AsString(), u"plain");
    EXPECT_EQ(Enc.DataType, dtAStr);
}

TEST(CRAccessParams, TypesWithoutEncryptedFormRaise)
{
    RecordingEncryptor Enc;
    TParamDesc P;
    P.SetDataType(dtInt32);
    P.SetEncryptor(Enc.Method());
    try {
        P.SetValue(5);
        FAIL() << "no error";
    } catch (const Exception& E) {
        EXPECT_EQ(E.GetMessage(), u"Data type cannot be encrypted: 4");
    }
    TBlob* Blob = new TBlob();
    EXPECT_THROW(P.EncryptBlob(dtWStr, Blob), Exception);
    EXPECT_EQ(P.EncryptBlob(dtBlob, nullptr), nullptr);
    Blob->Release();
}

TEST(CRAccessParams, EncryptBlobWorksOnACopy)
{
    struct {
        Word DataType;
        bool Unicode;
        Word PassedType;
    } const Cases[] = {
        {dtBlob, false, dtBytes},
        {dtMemo, false, dtAStr},
        {dtWideMemo, true, dtWStr},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.DataType);
        RecordingEncryptor Enc;
        TParamDesc P;
        P.SetDataType(C.DataType);
        P.SetEncryptor(Enc.Method());
        TBlob* Source = new TBlob(C.Unicode);
        Source->SetAsWideString(u"secret");
        P.SetObject(Source);

        auto* Stored = dynamic_cast<TBlob*>(P.GetObject());
        ASSERT_NE(Stored, nullptr);
        EXPECT_NE(Stored, Source);
        EXPECT_EQ(Enc.DataType, C.PassedType);
        const std::vector<Byte> Plain = {'s', 'e', 'c', 'r', 'e', 't'};
        EXPECT_EQ(Enc.Data, C.Unicode ? Utf16Bytes(u"secret") : Plain);
        // The caller's blob keeps its text.
        EXPECT_EQ(Source->GetAsWideString(), u"secret");
        if (C.DataType == dtBlob)
            EXPECT_EQ(Stored->GetAsBytes(), TBytes{0xEE});
        else
            EXPECT_EQ(Stored->GetAsWideString(), u"E:" + IntToStr(Enc.Data.size()));
        Source->Release();
    }
}

TEST(CRAccessParams, WideMemoSurvivesEncryption)
{
    // The value form and the blob form of a wide memo must decrypt to the
    // same text; both go as UTF-16.
    TCREncryptor Encryptor(nullptr);
    Encryptor.SetPassword(u"pw");
    const String Text = u"Gr\u00FC\u00DFe \u0411\u0443\u043A\u0432\u044B";

    TParamDesc P;
    P.SetDataType(dtWideMemo);
    P.SetEncryptor(TCREncryptorUtils::Encryptor(&Encryptor));
    P.SetValue(Text);
    String Encrypted = P.GetValue().AsString();
    ASSERT_NE(Encrypted, Text);

    Cardinal Length = static_cast<Cardinal>(Encrypted.size() * 2);
    ASSERT_TRUE(Encryptor.DecryptValue(Encrypted.data(), dtWStr, Length));
    EXPECT_EQ(String(Encrypted.data(), Length / 2), Text);
}

}  // namespace
