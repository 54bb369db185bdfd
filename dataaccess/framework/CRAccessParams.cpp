// Parameter descriptors: a command's own view of its parameters (name,
// type, direction, size, value), the list that owns them, the record of
// where each marker stands in the native SQL, and the encryption of values
// and blobs through a dataset's encryptor before they are bound.

#include "framework/CRAccess.h"

#include "rtl/StrUtils.h"

#include <cassert>

namespace {

[[noreturn]] void RaiseCannotEncrypt(Word DataType)
{
    throw Exception(u"Data type cannot be encrypted: %s", {IntToStr(DataType)});
}

bool IsByteArray(const Variant& Value)
{
    return Value.IsArray() && (Value.VarType() & varTypeMask) == varByte;
}

// ASCII letters only, as names are compared in every code page alike.
bool SameNameAscii(const String& A, const String& B)
{
    if (A.size() != B.size())
        return false;
    for (std::size_t i = 0; i < A.size(); ++i) {
        Char a = A[i], b = B[i];
        if (a >= u'a' && a <= u'z')
            a = static_cast<Char>(a - 32);
        if (b >= u'a' && b <= u'z')
            b = static_cast<Char>(b - 32);
        if (a != b)
            return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// TParamDesc

TParamDesc::~TParamDesc()
{
    LeaveNameChain();
    FreeObject();
    if (FEncryptedBlob != nullptr)
        FEncryptedBlob->Release();
}

void TParamDesc::AddRepeat(TParamDesc* Repeat)
{
    assert(Repeat != nullptr && Repeat != this && Repeat->FPrevOfName == nullptr && Repeat->FNextOfName == nullptr);
    TParamDesc* Last = this;
    while (Last->FNextOfName != nullptr)
        Last = Last->FNextOfName;
    Last->FNextOfName = Repeat;
    Repeat->FPrevOfName = Last;
}

void TParamDesc::LeaveNameChain()
{
    if (FPrevOfName != nullptr)
        FPrevOfName->FNextOfName = FNextOfName;
    if (FNextOfName != nullptr)
        FNextOfName->FPrevOfName = FPrevOfName;
    FPrevOfName = nullptr;
    FNextOfName = nullptr;
}

void TParamDesc::Assign(const TParamDesc* Source)
{
    assert(Source != nullptr);
    FName = Source->FName;
    FDataType = Source->FDataType;
    FSubDataType = Source->FSubDataType;
    FParamType = Source->FParamType;
    FSize = Source->FSize;
    FIsNull = Source->FIsNull;
    FIsBound = Source->FIsBound;
    FConvertEOL = Source->FConvertEOL;
    FNational = Source->FNational;
}

void TParamDesc::Clear()
{
    if (auto* Blob = dynamic_cast<TBlob*>(FParamObject))
        Blob->Clear();
}

void TParamDesc::SetDataType(Word Value)
{
    if (Value == FDataType)
        return;
    FreeObject();
    FDataType = Value;
}

void TParamDesc::SetValue(const Variant& Value)
{
    if (FEncryptor)
        FData = EncryptValue(FDataType, Value);
    else
        FData = Value;
    FIsNull = FData.IsEmpty() || FData.IsNull();
}

bool TParamDesc::IsBlob() const
{
    return FDataType == dtBlob || FDataType == dtMemo || FDataType == dtObject || FDataType == dtWideMemo;
}

void TParamDesc::CheckObject()
{
    if (!IsBlob())
        return;
    // A second call reuses the blob already made rather than leak it.
    if (FParamObject == nullptr)
        FParamObject = new TBlob(FDataType == dtWideMemo);
    SetObject(FParamObject);
}

void TParamDesc::FreeObject()
{
    if (FParamObject == nullptr)
        return;
    if (TSharedObject::FromVariant(FData) == FParamObject && FData.VarType() == varByRef)
        FData.Clear();
    FParamObject->Release();
    FParamObject = nullptr;
}

TSharedObject* TParamDesc::GetObject() const
{
    if (FData.IsEmpty() || FData.IsNull())
        return nullptr;
    return TSharedObject::FromVariant(FData);
}

void TParamDesc::SetObject(TSharedObject* Value)
{
    FData.Clear();
    TSharedObject* Stored = Value;
    if (FEncryptor)
        Stored = EncryptBlob(FDataType, dynamic_cast<TBlob*>(Value));
    FData = Variant::FromByRef(Stored);
}

void TParamDesc::SetNull(bool Value)
{
    FIsNull = Value;
    if (FData.VarType() != varByRef)
        FData.Clear();
}

Variant TParamDesc::EncryptValue(const TEncryptionMethod& Encryptor, Word DataType, const Variant& Value)
{
    if (Value.IsEmpty() || Value.IsNull())
        return Value;
    assert(Encryptor);

    // The bytes handed to the encryptor and the form they are passed in.
    AnsiString Ansi;
    TBytes Bytes;
    String Wide;
    const AnsiChar* Data = nullptr;
    Cardinal Length = 0;
    Word EncryptType = 0;
    switch (DataType) {
    case dtAStr:
    case dtExtAStr:
        Ansi = Value.AsAnsiString();
        Data = Ansi.data();
        Length = static_cast<Cardinal>(Ansi.size());
        EncryptType = dtAStr;
        break;
    case dtBlob:
    case dtMemo:
        Ansi = Value.AsAnsiString();
        Data = Ansi.data();
        Length = static_cast<Cardinal>(Ansi.size());
        EncryptType = dtBytes;
        break;
    case dtWideMemo:
    case dtWStr:
    case dtExtWStr:
        // A wide memo goes as UTF-16 like its blob form does, so that what
        // the server holds decrypts to the same text either way.
        Wide = Value.AsString();
        Data = reinterpret_cast<const AnsiChar*>(Wide.data());
        Length = static_cast<Cardinal>(Wide.size() * 2);
        EncryptType = dtWStr;
        break;
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes:
        if (IsByteArray(Value)) {
            Bytes = Value.AsBytes();
            Data = reinterpret_cast<const AnsiChar*>(Bytes.data());
            Length = static_cast<Cardinal>(Bytes.size());
        } else {
            Ansi = Value.AsAnsiString();
            Data = Ansi.data();
            Length = static_cast<Cardinal>(Ansi.size());
        }
        EncryptType = dtBytes;
        break;
    default:
        RaiseCannotEncrypt(DataType);
    }

    Variant Result = Encryptor(Data, EncryptType, Length);
    if (Length == 0)
        return Value;
    return Result;
}

TBlob* TParamDesc::EncryptBlob(Word DataType, TBlob* Blob)
{
    if (Blob == nullptr)
        return nullptr;
    if (DataType != dtBlob && DataType != dtMemo && DataType != dtWideMemo)
        RaiseCannotEncrypt(DataType);
    assert(FEncryptor);

    if (FEncryptedBlob != nullptr) {
        FEncryptedBlob->Release();
        FEncryptedBlob = nullptr;
    }
    // An independent copy: a clone that shared the caller's data would
    // write the encrypted form into the caller's blob as well.
    FEncryptedBlob = Blob->Clone(false, false);
    FEncryptedBlob->SetAsBytes(Blob->GetAsBytes());

    if (DataType == dtBlob) {
        TBytes Bytes = FEncryptedBlob->GetAsBytes();
        Cardinal Length = static_cast<Cardinal>(Bytes.size());
        Variant Result = FEncryptor(reinterpret_cast<const AnsiChar*>(Bytes.data()), dtBytes, Length);
        if (Length != 0)
            FEncryptedBlob->SetAsBytes(Result.AsBytes());
    } else if (FEncryptedBlob->GetIsUnicode()) {
        String Text = FEncryptedBlob->GetAsWideString();
        Cardinal Length = static_cast<Cardinal>(Text.size() * 2);
        Variant Result = FEncryptor(reinterpret_cast<const AnsiChar*>(Text.data()), dtWStr, Length);
        if (Length != 0)
            FEncryptedBlob->SetAsWideString(Result.AsString());
    } else {
        AnsiString Text = FEncryptedBlob->GetAsAnsiString();
        Cardinal Length = static_cast<Cardinal>(Text.size());
        Variant Result = FEncryptor(Text.data(), dtAStr, Length);
        if (Length != 0)
            FEncryptedBlob->SetAsAnsiString(Result.AsAnsiString());
    }
    return FEncryptedBlob;
}

// ---------------------------------------------------------------------------
// TParamDescs

bool TParamDescs::SameName(const String& A, const String& B) { return SameNameAscii(A, B); }

TParamDesc* TParamDescs::FindParam(const String& Name) const
{
    for (Integer i = 0; i < GetCount(); ++i) {
        TParamDesc* Param = GetItems(i);
        if (Param != nullptr && SameNameAscii(Param->GetName(), Name))
            return Param;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// TDAParamInfo

void TDAParamInfo::AssignTo(TPersistent* Dest) const
{
    if (auto* Info = dynamic_cast<TDAParamInfo*>(Dest)) {
        Info->FieldDesc = FieldDesc;
        Info->Old = Old;
        Info->ParamName = ParamName;
        Info->ParamType = ParamType;
        Info->ParamRef = ParamRef;
        Info->SB = SB;
        Info->StartPosition = StartPosition;
        Info->EndPosition = EndPosition;
        return;
    }
    TCollectionItem::AssignTo(Dest);
}
