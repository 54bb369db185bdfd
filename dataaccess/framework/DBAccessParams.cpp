// Component parameters: the platform parameter extended with a value object
// for large values, a size, sub-type, national flag and encryptor of its
// own, the field-to-parameter type rules and the stored form with provider
// data types. The server command reads these values when it binds them
// through its parameter descriptors.
//
// Large values (blob and memo types) never live in the variant: the
// variant holds the text "Object" at most, and every accessor of those
// types reads or writes the TBlob. The blob is reference-counted so that a
// parameter assigned from another (or from a record buffer) shares it
// instead of copying megabytes.
#include "framework/DBAccess.h"

#include "classes/Filer.h"
#include "db/DbVariant.h"
#include "rtl/CodePages.h"
#include "rtl/DateUtils.h"
#include "rtl/Lists.h"
#include "rtl/StrUtils.h"

#include <cassert>

bool DefaultParamBound = true;
bool ParamStringAsAnsiString = false;

namespace {

const Char* const kParamTypeIdents[] = {u"ptUnknown", u"ptInput", u"ptOutput", u"ptInputOutput", u"ptResult"};

bool IsObjectType(TFieldType T)
{
    return T == ftBlob || T == ftMemo || T == ftGraphic || T == ftFmtMemo || T == ftWideMemo;
}

// The stored form of a value: numbers as numbers, bytes as binary, every
// other kind (currency, decimals, dates as text keep all their digits) as
// text.
TPropertyValue StoredValue(const Variant& V)
{
    if (dbvar::IsNull(V))
        return TPropertyValue();
    if (dbvar::IsByteArray(V))
        return TPropertyValue::Binary(dbvar::ToBytes(V));
    switch (V.VarType() & varTypeMask) {
    case varBoolean:
        return TPropertyValue::Bool(dbvar::ToBool(V));
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
        return TPropertyValue::Int(dbvar::ToInt64(V));
    case varSingle:
    case varDouble:
    case varDate:
        return TPropertyValue::Float(dbvar::ToFloat(V));
    default:
        return TPropertyValue::Str(dbvar::ToString(V));
    }
}

Variant ValueOfStored(const TPropertyValue& P)
{
    switch (P.GetKind()) {
    case TPropertyValue::vaNull:
        return dbvar::Null();
    case TPropertyValue::vaInt:
        return Variant(static_cast<long long>(P.GetInt()));
    case TPropertyValue::vaBool:
        return dbvar::FromBool(P.GetInt() != 0);
    case TPropertyValue::vaFloat:
        return dbvar::FromFloat(P.GetFloat());
    case TPropertyValue::vaString:
    case TPropertyValue::vaIdent:
        return dbvar::FromString(P.GetString());
    case TPropertyValue::vaBinary:
        return dbvar::FromBytes(P.GetBytes());
    default:
        throw EReadError(u"Invalid property value");
    }
}

}  // namespace

// ===========================================================================
// TDAParam

TDAParam::TDAParam(TCollection* Collection) : TParam(Collection) { SetBound(DefaultParamBound); }

TDAParam::~TDAParam() { FreeParamObject(); }

bool TDAParam::IsObjectDataType(TFieldType DataType) const { return IsObjectType(DataType); }

bool TDAParam::IsBlobDataType(TFieldType DataType) const { return IsObjectType(DataType); }

TBlob* TDAParam::Blob() const
{
    return dynamic_cast<TBlob*>(const_cast<TDAParam*>(this)->GetParamObject());
}

// ----- value object --------------------------------------------------------

void TDAParam::CreateParamObject()
{
    assert(FParamObject == nullptr);
    const TFieldType T = GetDataType();
    if (!IsObjectType(T))
        return;
    auto* B = new TBlob(false);
    if (T == ftWideMemo)
        B->SetIsUnicode(true);
    FParamObject = B;
}

void TDAParam::FreeParamObject()
{
    if (FParamObject != nullptr) {
        TSharedObject* Old = FParamObject;
        FParamObject = nullptr;
        Old->Release();
    }
}

TSharedObject* TDAParam::GetParamObject()
{
    if (FParamObject == nullptr && IsObjectDataType()) {
        // A value stored while there was no object (a platform-level setter,
        // an untyped byte array) moves into the new one.
        const Variant Pending = TParam::GetValue();
        const bool WasBound = GetBound();
        CreateParamObject();
        if (FParamObject != nullptr && !dbvar::IsNull(Pending)) {
            SetValue(Pending);
            SetBound(WasBound);
        }
    }
    return FParamObject;
}

void TDAParam::SetParamObject(TSharedObject* Value)
{
    // The new reference is taken first: Value may be the object held now.
    if (Value != nullptr)
        Value->AddRef();
    FreeParamObject();
    FParamObject = Value;
    if (Value != nullptr) {
        // Not null at the platform level, whatever the object holds.
        const bool WasBound = GetBound();
        SetVariantValue(dbvar::FromString(u"Object"));
        SetBound(WasBound);
    }
}

TCRCursor* TDAParam::GetAsCursor()
{
    if (GetDataType() == ftUnknown)
        SetDataType(ftCursor);
    if (GetDataType() != ftCursor)
        return nullptr;
    return dynamic_cast<TCRCursor*>(FParamObject);
}

// ----- type ----------------------------------------------------------------

void TDAParam::SetDataType(TFieldType Value)
{
    const TFieldType Old = GetDataType();
    if (Value == Old)
        return;
    if (IsObjectDataType(Old)) {
        FreeParamObject();
        // The variant held at most the "Object" marker, which is no value of
        // the new type.
        const bool WasBound = GetBound();
        SetVariantValue(Variant());
        SetBound(WasBound);
    }
    TParam::SetDataType(Value);
    FSubDataType = 0;
    if (IsObjectDataType(Value)) {
        FreeParamObject();
        CreateParamObject();
    }
}

void TDAParam::PrepareScalar(TFieldType Type) { SetDataType(Type); }

// ----- values --------------------------------------------------------------

bool TDAParam::GetIsNull() const
{
    if (IsObjectDataType()) {
        TSharedObject* Obj = const_cast<TDAParam*>(this)->GetParamObject();
        if (auto* B = dynamic_cast<TBlob*>(Obj))
            return B->GetSize() == 0;
        return Obj == nullptr;
    }
    return TParam::GetIsNull();
}

Variant TDAParam::GetValue() const
{
    if (IsObjectDataType()) {
        TBlob* B = Blob();
        return dbvar::FromString(B ? B->GetAsWideString() : String());
    }
    return TParam::GetValue();
}

void TDAParam::SetValue(const Variant& Value)
{
    if (IsObjectDataType()) {
        if (TBlob* B = Blob()) {
            if (dbvar::IsByteArray(Value))
                B->SetAsBytes(dbvar::ToBytes(Value));
            else
                B->SetAsWideString(dbvar::IsNull(Value) ? String() : dbvar::ToString(Value));
        }
        SetBound(true);
        return;
    }
    TParam::SetValue(Value);
    SetBound(true);
}

void TDAParam::SetAsString(const String& Value)
{
    if (ParamStringAsAnsiString)
        SetAsAnsiString(StringToAnsi(Value));
    else
        SetAsWideString(Value);
}

AnsiString TDAParam::GetAsAnsiString() const
{
    if (IsNull())
        return AnsiString();
    if (IsObjectDataType()) {
        TBlob* B = Blob();
        return B ? B->GetAsAnsiString() : AnsiString();
    }
    const TFieldType T = GetDataType();
    if (T == ftDate || T == ftDateTime)
        return StringToAnsi(DateToStr(dbvar::ToDateTime(TParam::GetValue())));
    return TParam::GetAsAnsiString();
}

void TDAParam::SetAsAnsiString(const AnsiString& Value)
{
    if (IsObjectDataType()) {
        if (TBlob* B = Blob())
            B->SetAsAnsiString(Value);
        SetBound(true);
        return;
    }
    const int T = GetDataType() & 0x7F;
    if (T == ftWideString || T == ftFixedWideChar) {
        SetAsWideString(AnsiToString(Value));
        return;
    }
    PrepareScalar(ftString);
    TParam::SetAsAnsiString(Value);
}

String TDAParam::GetAsWideString() const
{
    if (IsNull())
        return String();
    if (IsObjectDataType()) {
        TBlob* B = Blob();
        return B ? B->GetAsWideString() : String();
    }
    switch (GetDataType()) {
    case ftDate:
        return DateToStr(dbvar::ToDateTime(TParam::GetValue()));
    case ftTime:
        return TimeToStr(dbvar::ToDateTime(TParam::GetValue()));
    case ftDateTime:
        return DateTimeToStr(dbvar::ToDateTime(TParam::GetValue()));
    default:
        return TParam::GetAsString();
    }
}

void TDAParam::SetAsWideString(const String& Value)
{
    if (IsObjectDataType()) {
        if (TBlob* B = Blob())
            B->SetAsWideString(Value);
        SetBound(true);
        return;
    }
    PrepareScalar(ftWideString);
    TParam::SetAsWideString(Value);
}

TBytes TDAParam::GetAsBytes() const
{
    if (IsNull())
        return TBytes();
    if (IsObjectDataType()) {
        TBlob* B = Blob();
        return B ? B->GetAsBytes() : TBytes();
    }
    return TParam::GetAsBytes();
}

void TDAParam::SetAsBytes(const TBytes& Value)
{
    if (IsObjectDataType()) {
        if (TBlob* B = Blob())
            B->SetAsBytes(Value);
        SetBound(true);
        return;
    }
    const TFieldType T = GetDataType();
    if (T != ftBytes && T != ftVarBytes)
        PrepareScalar(ftVarBytes);
    TParam::SetAsBytes(Value);
}

void TDAParam::SetAsInteger(Integer Value)
{
    PrepareScalar(ftInteger);
    TParam::SetAsInteger(Value);
}

void TDAParam::SetAsSmallInt(Integer Value)
{
    PrepareScalar(ftSmallint);
    TParam::SetAsSmallInt(Value);
}

void TDAParam::SetAsWord(Integer Value)
{
    PrepareScalar(ftWord);
    TParam::SetAsWord(Value);
}

void TDAParam::SetAsShortInt(Integer Value)
{
    PrepareScalar(ftShortint);
    TParam::SetAsShortInt(Value);
}

void TDAParam::SetAsByte(Integer Value)
{
    PrepareScalar(ftByte);
    TParam::SetAsByte(Value);
}

void TDAParam::SetAsLargeInt(Int64 Value)
{
    PrepareScalar(ftLargeint);
    TParam::SetAsLargeInt(Value);
}

void TDAParam::SetAsFloat(double Value)
{
    PrepareScalar(ftFloat);
    TParam::SetAsFloat(Value);
}

void TDAParam::SetAsSingle(double Value)
{
    PrepareScalar(ftSingle);
    TParam::SetAsSingle(Value);
}

void TDAParam::SetAsCurrency(Currency Value)
{
    PrepareScalar(ftCurrency);
    TParam::SetAsCurrency(Value);
}

void TDAParam::SetAsBCD(const TBcd& Value)
{
    PrepareScalar(ftBCD);
    TParam::SetAsBCD(Value);
}

void TDAParam::SetAsFMTBCD(const TBcd& Value)
{
    PrepareScalar(ftFMTBcd);
    TParam::SetAsFMTBCD(Value);
}

void TDAParam::SetAsBoolean(bool Value)
{
    PrepareScalar(ftBoolean);
    TParam::SetAsBoolean(Value);
}

void TDAParam::SetAsDateTime(TDateTime Value)
{
    PrepareScalar(ftDateTime);
    TParam::SetAsDateTime(Value);
}

void TDAParam::SetAsDate(TDateTime Value)
{
    PrepareScalar(ftDate);
    TParam::SetAsDate(Value);
}

void TDAParam::SetAsTime(TDateTime Value)
{
    PrepareScalar(ftTime);
    TParam::SetAsTime(Value);
}

void TDAParam::SetAsSQLTimeStamp(const TSQLTimeStamp& Value)
{
    PrepareScalar(ftTimeStamp);
    TParam::SetAsSQLTimeStamp(Value);
}

void TDAParam::SetAsBlob(const TBytes& Value)
{
    SetDataType(ftBlob);
    SetAsBytes(Value);
}

void TDAParam::SetAsMemo(const String& Value)
{
    SetDataType(ftMemo);
    SetAsWideString(Value);
}

void TDAParam::SetText(const String& Value)
{
    if (IsObjectDataType()) {
        SetAsWideString(Value);
        return;
    }
    TParam::SetText(Value);
}

TBlob* TDAParam::GetAsBlobRef()
{
    if (GetDataType() == ftUnknown)
        SetDataType(ftBlob);
    return IsObjectDataType() ? Blob() : nullptr;
}

TBlob* TDAParam::GetAsMemoRef()
{
    if (GetDataType() == ftUnknown)
        SetDataType(ftMemo);
    return IsObjectDataType() ? Blob() : nullptr;
}

void TDAParam::SetAsBlobRef(TBlob* Value)
{
    // The platform's type change alone: the given blob becomes the value
    // object, so none is made for the new type.
    TParam::SetDataType(ftBlob);
    FSubDataType = 0;
    SetParamObject(Value);
}

void TDAParam::SetAsMemoRef(TBlob* Value)
{
    TParam::SetDataType(Value != nullptr && Value->GetIsUnicode() ? ftWideMemo : ftMemo);
    FSubDataType = 0;
    SetParamObject(Value);
}

void TDAParam::Clear()
{
    if (IsObjectDataType()) {
        if (TBlob* B = Blob())
            B->Clear();
        return;
    }
    TParam::Clear();
}

void TDAParam::SetBlobData(const void* Buffer, Integer Size)
{
    const auto* P = static_cast<const Byte*>(Buffer);
    SetAsBlob(Size > 0 ? TBytes(P, P + Size) : TBytes());
}

void TDAParam::SetBlobData(const TBytes& Buffer)
{
    // Binary data routinely holds zero bytes; all of them are the value.
    SetAsBlob(Buffer);
}

void TDAParam::LoadFromStream(TStream* Stream, TFieldType BlobType)
{
    switch (BlobType) {
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
    case ftOraBlob:
    case ftOraClob:
    case ftWideMemo:
        break;
    default:
        throw Exception(u"Data type is not supported");
    }
    SetDataType(BlobType);
    Stream->SetPosition(0);
    if (TBlob* B = dynamic_cast<TBlob*>(GetParamObject())) {
        B->LoadFromStream(Stream);
        SetBound(true);
        return;
    }
    // The server large-object types have no value object here: their bytes
    // go into the variant rather than nowhere.
    const Int64 Size = Stream->GetSize();
    TBytes Bytes(static_cast<std::size_t>(Size > 0 ? Size : 0));
    if (!Bytes.empty())
        Stream->ReadBuffer(Bytes.data(), static_cast<Integer>(Bytes.size()));
    SetVariantValue(dbvar::FromBytes(Bytes));
}

void TDAParam::LoadFromFile(const String& FileName, TFieldType BlobType)
{
    TFileStream Stream(FileName, fmOpenRead);
    LoadFromStream(&Stream, BlobType);
}

// ----- copying -------------------------------------------------------------

void TDAParam::AssignParam(const TParam* Source)
{
    if (Source == nullptr)
        return;
    SetDataType(Source->GetDataType());
    if (Source->IsNull()) {
        Clear();
    } else if (IsObjectDataType()) {
        if (auto* S = dynamic_cast<const TDAParam*>(Source))
            // Assign takes over the value object itself.
            SetVariantValue(S->GetVariantValue());
        else
            SetValue(Source->GetValue());
    } else {
        SetVariantValue(Source->GetValue());
    }
    SetBound(Source->GetBound());
    SetName(Source->GetName());
    if (GetParamType() == ptUnknown)
        SetParamType(Source->GetParamType());
    SetPrecision(Source->GetPrecision());
    SetNumericScale(Source->GetNumericScale());
}

void TDAParam::Assign(const TPersistent* Source)
{
    if (auto* S = dynamic_cast<const TDAParam*>(Source)) {
        if (S == this)
            return;
        AssignParam(S);
        TParam::SetSize(S->TParam::GetSize());
        FSize = S->FSize;
        SetParamObject(const_cast<TDAParam*>(S)->GetParamObject());
        FNational = S->FNational;
        FEncryptor = S->FEncryptor;
        return;
    }
    if (auto* P = dynamic_cast<const TParam*>(Source)) {
        AssignParam(P);
        return;
    }
    if (auto* F = dynamic_cast<const TField*>(Source)) {
        AssignField(F);
        return;
    }
    if (auto* L = dynamic_cast<const TStrings*>(Source)) {
        SetAsMemo(L->GetText());
        return;
    }
    TParam::Assign(Source);
}

void TDAParam::AssignFieldValue(const TField* Field, const Variant& Value)
{
    if (Field == nullptr)
        return;
    TFieldType T = Field->GetDataType();
    const auto* SF = dynamic_cast<const TStringField*>(Field);
    if (T == ftString && SF != nullptr && SF->GetFixedChar())
        T = ftFixedChar;
    else if (T == ftWideString && SF != nullptr && SF->GetFixedChar())
        T = ftFixedWideChar;
    else if (T == ftMemo && Field->GetSize() > 255)
        T = ftString;
    else if (T == ftWideMemo && Field->GetSize() > 255)
        T = ftWideString;
    SetDataType(T);
    if (dbvar::IsNull(Value))
        Clear();
    else
        SetValue(Value);
}

void TDAParam::AssignField(const TField* Field)
{
    if (Field == nullptr)
        return;
    AssignFieldValue(Field, Field->GetValue());
    SetName(Field->GetFieldName());
}

// ----- stored form ---------------------------------------------------------

void TDAParam::DefineProperties(TFiler* Filer)
{
    // The platform's own definitions would store a large value in the
    // variant; the parameter defines the whole set itself.
    TCollectionItem::DefineProperties(Filer);
    const TFieldType Type = GetDataType();
    const bool Platform = Type >= ftUnknown && Type <= ftLastPlatformType;
    Filer->DefineProperty(
        u"DataType",
        [this](TReader* R) {
            TFieldType T;
            if (!IdentToFieldType(R->ReadIdent(), T))
                throw EReadError(u"Invalid property value");
            SetDataType(T);
        },
        [Type](TWriter* W) { W->WriteIdent(FieldTypeIdent(Type)); }, Platform);
    Filer->DefineProperty(
        u"ExtDataType",
        [this](TReader* R) {
            const Int64 T = R->ReadInt64();
            if (T < 0 || T > 0xFFFF)
                throw EReadError(u"Invalid property value");
            SetDataType(static_cast<TFieldType>(T));
        },
        [Type](TWriter* W) { W->WriteInteger(Type); }, !Platform);
    Filer->DefineProperty(
        u"Name", [this](TReader* R) { SetName(R->ReadString()); },
        [this](TWriter* W) { W->WriteString(GetName()); }, true);
    Filer->DefineProperty(
        u"ParamType",
        [this](TReader* R) {
            const String Ident = R->ReadIdent();
            for (int I = 0; I <= ptResult; ++I)
                if (Ident == kParamTypeIdents[I]) {
                    SetParamType(static_cast<TParamType>(I));
                    return;
                }
            throw EReadError(u"Invalid property value");
        },
        [this](TWriter* W) { W->WriteIdent(kParamTypeIdents[GetParamType()]); }, GetParamType() != ptUnknown);
    Filer->DefineProperty(
        u"Size", [this](TReader* R) { SetSize(R->ReadInteger()); }, [this](TWriter* W) { W->WriteInteger(FSize); },
        FSize != 0);
    Filer->DefineProperty(
        u"Precision", [this](TReader* R) { SetPrecision(R->ReadInteger()); },
        [this](TWriter* W) { W->WriteInteger(GetPrecision()); }, GetPrecision() != 0);
    Filer->DefineProperty(
        u"NumericScale", [this](TReader* R) { SetNumericScale(R->ReadInteger()); },
        [this](TWriter* W) { W->WriteInteger(GetNumericScale()); }, GetNumericScale() != 0);
    // Byte blobs are written as bytes: their text form would pass through
    // the ANSI code page.
    const bool Bytes = Type == ftBlob || Type == ftGraphic;
    Filer->DefineProperty(
        u"Value",
        [this](TReader* R) {
            const Variant V = ValueOfStored(R->ReadValue());
            const TFieldType T = GetDataType();
            if (IsObjectDataType(T) || T == ftUnknown || dbvar::IsNull(V) || T == ftVariant || dbvar::IsByteArray(V))
                SetValue(V);
            else {
                // Stored in the type's own variant kind, as the platform
                // converts on a type change.
                TParam::SetDataType(ftUnknown);
                SetVariantValue(V);
                TParam::SetDataType(T);
            }
        },
        [this, Bytes](TWriter* W) {
            W->WriteValue(Bytes ? TPropertyValue::Binary(GetAsBytes()) : StoredValue(GetValue()));
        },
        GetBound() && !TParam::GetValue().IsArray());
}

// ===========================================================================
// TDAParams

TDAParams::TDAParams(TPersistent* Owner) : TParams(Owner, CollectionItemClass<TDAParam>()) {}

void TDAParams::Update(TCollectionItem* Item)
{
    if (FParamsChangeType == ctUserChecked)
        FParamsChangeType = ctUsers;
    if (FNeedsUpdateItem)
        TParams::Update(Item);
}

TDAParam* TDAParams::CreateParam(TFieldType FldType, const String& ParamName, TParamType ParamType)
{
    auto* P = static_cast<TDAParam*>(TParams::CreateParam(ftUnknown, ParamName, ParamType));
    P->SetDataType(FldType);
    return P;
}

void TDAParams::Disconnect()
{
    for (int I = 0; I < GetCount(); ++I) {
        TDAParam* P = GetItem(I);
        if (P->FParamObject != nullptr)
            P->FParamObject->Disconnect();
    }
}

void ReassignParamNames(TDAParams* Params)
{
    for (int I = 0; I < Params->GetCount(); ++I) {
        TDAParam* P = Params->GetItem(I);
        P->SetName(String(P->GetName()));
    }
}
