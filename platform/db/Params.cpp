#include "db/Params.h"

#include "db/DataSet.h"
#include "db/DbVariant.h"
#include "classes/Filer.h"
#include "rtl/CharClass.h"
#include "rtl/CodePages.h"
#include "rtl/DateUtils.h"

#include <algorithm>

using namespace dbconsts;

namespace {

const TComponent* OwnerComponent(const TCollection* c)
{
    return c ? dynamic_cast<const TComponent*>(c->GetOwner()) : nullptr;
}

}  // namespace

// ===========================================================================
// TParam

TParam::TParam(TCollection* collection) : TCollectionItem(collection) {}

TParam::TParam(TParams* params, TParamType paramType) : TCollectionItem(params), paramType_(paramType) {}

TParams* TParam::GetParams() const { return dynamic_cast<TParams*>(GetCollection()); }

String TParam::GetDisplayName() const { return name_.empty() ? TCollectionItem::GetDisplayName() : name_; }

namespace {

// Types whose value a parameter keeps as text.
bool ParamKeepsText(TFieldType type)
{
    switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftFixedWideChar:
    case ftMemo:
    case ftWideMemo:
        return true;
    default:
        return false;
    }
}

// The value in the variant kind a parameter of type keeps; raises the
// variant's conversion error when it has no such form.
Variant ConvertForType(const Variant& v, TFieldType type)
{
    if (ParamKeepsText(type))
        return dbvar::FromString(dbvar::ToString(v));
    switch (type) {
    // Narrow integer types go through the variant conversion of their own
    // width so that a value out of range raises instead of wrapping.
    case ftSmallint:
        return VarAsType(v, varSmallint);
    case ftInteger:
    case ftAutoInc:
        return VarAsType(v, varInteger);
    case ftWord:
        return VarAsType(v, varWord);
    case ftShortint:
        return VarAsType(v, varShortInt);
    case ftByte:
        return VarAsType(v, varByte);
    case ftLongWord:
        return VarAsType(v, varLongWord);
    case ftLargeint:
        return Variant(static_cast<long long>(dbvar::ToInt64(v)));
    case ftFloat:
    case ftSingle:
    case ftExtended:
        return dbvar::FromFloat(dbvar::ToFloat(v));
    case ftCurrency:
    case ftBCD:
        return dbvar::FromCurrency(dbvar::ToCurrency(v));
    case ftFMTBcd:
        return dbvar::FromBcd(dbvar::ToBcd(v));
    case ftBoolean:
        return dbvar::FromBool(dbvar::ToBool(v));
    case ftDate:
    case ftTime:
    case ftDateTime:
        return dbvar::FromDateTime(dbvar::ToDateTime(v));
    case ftTimeStamp:
        return dbvar::FromSQLTimeStamp(dbvar::ToSQLTimeStamp(v));
    default:
        return v;
    }
}

}  // namespace

void TParam::SetDataType(TFieldType value)
{
    if (value == dataType_)
        return;
    dataType_ = value;
    // A value that has no form in the new type is dropped rather than kept
    // in a form the type cannot show.
    if (!dbvar::IsNull(value_)) {
        try {
            value_ = ConvertForType(value_, value);
        } catch (const Exception&) {
            value_ = Variant();
        }
    }
}

bool TParam::GetIsNull() const { return dbvar::IsNull(value_); }

void TParam::Clear()
{
    // Callers clear every parameter before each row's binding; a Null needs
    // no new Null, and copying a shared one skips building a temporary.
    if (value_.IsNull())
        return;
    static const Variant null = dbvar::Null();
    value_ = null;
}

int TParam::GetDataSize() const
{
    switch (dataType_) {
    case ftUnknown:
        return 0;
    case ftString:
    case ftFixedChar:
    case ftMemo:
        return static_cast<int>(GetAsAnsiString().size()) + 1;
    case ftWideString:
    case ftFixedWideChar:
    case ftWideMemo:
        return (static_cast<int>(GetAsString().size()) + 1) * 2;
    case ftBoolean:
    case ftSmallint:
    case ftWord:
        return 2;
    case ftShortint:
    case ftByte:
        return 1;
    case ftInteger:
    case ftAutoInc:
    case ftLongWord:
    case ftDate:
    case ftTime:
    case ftSingle:
        return 4;
    case ftFloat:
    case ftCurrency:
    case ftDateTime:
    case ftLargeint:
    case ftExtended:
        return 8;
    case ftBCD:
    case ftFMTBcd:
        return static_cast<int>(sizeof(TBcd));
    case ftTimeStamp:
        return static_cast<int>(sizeof(TSQLTimeStamp));
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftGraphic:
        return static_cast<int>(GetAsBytes().size()) + (dataType_ == ftVarBytes ? 2 : 0);
    default:
        return size_;
    }
}

void TParam::SetValue(const Variant& value)
{
    if (dataType_ == ftUnknown && !dbvar::IsNull(value)) {
        TVarType vt = value.VarType() & varTypeMask;
        if (value.IsArray() && vt == varByte)
            dataType_ = ftBlob;
        else if (vt == varSmallint || vt == varShortInt || vt == varByte)
            dataType_ = ftSmallint;
        else if (vt == varWord)
            dataType_ = ftWord;
        else if (vt == varInteger)
            dataType_ = ftInteger;
        else if (vt == varLongWord)
            dataType_ = ftLongWord;
        else if (vt == varInt64 || vt == varUInt64)
            dataType_ = ftLargeint;
        else if (vt == varSingle || vt == varDouble)
            dataType_ = ftFloat;
        else if (vt == varCurrency)
            dataType_ = ftCurrency;
        else if (vt == varDate)
            dataType_ = ftDateTime;
        else if (vt == varBoolean)
            dataType_ = ftBoolean;
        else if (vt == varOleStr || vt == varUString)
            dataType_ = ftWideString;
        else if (vt == varString)
            dataType_ = ftString;
        else if (vt == VarFMTBcd())
            dataType_ = ftFMTBcd;
        else if (vt == VarSQLTimeStamp())
            dataType_ = ftTimeStamp;
        else
            dataType_ = ftVariant;
    }
    SetVariantValue(value);
}

String TParam::GetAsString() const
{
    if (IsNull())
        return String();
    switch (dataType_) {
    case ftDate:
        return DateToStr(dbvar::ToDateTime(value_));
    case ftTime:
        return TimeToStr(dbvar::ToDateTime(value_));
    case ftDateTime:
        return DateTimeToStr(dbvar::ToDateTime(value_));
    case ftBoolean:
        return dbvar::ToBool(value_) ? u"True" : u"False";
    default:
        return dbvar::ToString(value_);
    }
}

void TParam::SetAsString(const String& value)
{
    dataType_ = ftString;
    SetVariantValue(dbvar::FromString(value));
}

void TParam::SetAsWideString(const String& value)
{
    dataType_ = ftWideString;
    SetVariantValue(dbvar::FromString(value));
}

AnsiString TParam::GetAsAnsiString() const { return IsNull() ? AnsiString() : StringToAnsi(GetAsString()); }

void TParam::SetAsAnsiString(const AnsiString& value)
{
    dataType_ = ftString;
    SetVariantValue(dbvar::FromAnsi(value));
}

Integer TParam::GetAsInteger() const { return IsNull() ? 0 : static_cast<Integer>(dbvar::ToInt64(value_)); }

void TParam::SetAsInteger(Integer value)
{
    dataType_ = ftInteger;
    SetVariantValue(Variant(value));
}

void TParam::SetAsSmallInt(Integer value)
{
    dataType_ = ftSmallint;
    SetVariantValue(Variant(static_cast<short>(value)));
}

void TParam::SetAsWord(Integer value)
{
    dataType_ = ftWord;
    SetVariantValue(Variant(static_cast<unsigned short>(value)));
}

void TParam::SetAsShortInt(Integer value)
{
    dataType_ = ftShortint;
    SetVariantValue(Variant(static_cast<signed char>(value)));
}

void TParam::SetAsByte(Integer value)
{
    dataType_ = ftByte;
    SetVariantValue(Variant(static_cast<unsigned char>(value)));
}

Int64 TParam::GetAsLargeInt() const { return IsNull() ? 0 : dbvar::ToInt64(value_); }

void TParam::SetAsLargeInt(Int64 value)
{
    dataType_ = ftLargeint;
    SetVariantValue(Variant(static_cast<long long>(value)));
}

double TParam::GetAsFloat() const { return IsNull() ? 0.0 : dbvar::ToFloat(value_); }

void TParam::SetAsFloat(double value)
{
    dataType_ = ftFloat;
    SetVariantValue(dbvar::FromFloat(value));
}

void TParam::SetAsSingle(double value)
{
    dataType_ = ftSingle;
    SetVariantValue(dbvar::FromSingle(static_cast<float>(value)));
}

Currency TParam::GetAsCurrency() const { return IsNull() ? Currency{} : dbvar::ToCurrency(value_); }

void TParam::SetAsCurrency(Currency value)
{
    dataType_ = ftCurrency;
    SetVariantValue(dbvar::FromCurrency(value));
}

TBcd TParam::GetAsBCD() const { return IsNull() ? NullBcd : dbvar::ToBcd(value_); }

void TParam::SetAsBCD(const TBcd& value)
{
    // The classic BCD parameter carries a Currency amount.
    Currency c;
    if (!BCDToCurr(value, c))
        throw EBcdOverflowException(u"BCD overflow");
    dataType_ = ftBCD;
    SetVariantValue(dbvar::FromCurrency(c));
}

void TParam::SetAsFMTBCD(const TBcd& value)
{
    dataType_ = ftFMTBcd;
    SetVariantValue(dbvar::FromBcd(value));
}

bool TParam::GetAsBoolean() const { return IsNull() ? false : dbvar::ToBool(value_); }

void TParam::SetAsBoolean(bool value)
{
    dataType_ = ftBoolean;
    SetVariantValue(dbvar::FromBool(value));
}

TDateTime TParam::GetAsDateTime() const { return IsNull() ? 0.0 : dbvar::ToDateTime(value_); }

void TParam::SetAsDateTime(TDateTime value)
{
    dataType_ = ftDateTime;
    SetVariantValue(dbvar::FromDateTime(value));
}

void TParam::SetAsDate(TDateTime value)
{
    dataType_ = ftDate;
    SetVariantValue(dbvar::FromDateTime(value));
}

void TParam::SetAsTime(TDateTime value)
{
    dataType_ = ftTime;
    SetVariantValue(dbvar::FromDateTime(value));
}

TSQLTimeStamp TParam::GetAsSQLTimeStamp() const
{
    return IsNull() ? TSQLTimeStamp{} : dbvar::ToSQLTimeStamp(value_);
}

void TParam::SetAsSQLTimeStamp(const TSQLTimeStamp& value)
{
    dataType_ = ftTimeStamp;
    SetVariantValue(dbvar::FromSQLTimeStamp(value));
}

TBytes TParam::GetAsBytes() const { return IsNull() ? TBytes() : dbvar::ToBytes(value_); }

void TParam::SetAsBytes(const TBytes& value)
{
    if (dataType_ != ftBytes && dataType_ != ftVarBytes && dataType_ != ftBlob && dataType_ != ftGraphic)
        dataType_ = ftVarBytes;
    SetVariantValue(dbvar::FromBytes(value));
}

void TParam::SetAsMemo(const String& value)
{
    dataType_ = ftMemo;
    SetVariantValue(dbvar::FromString(value));
}

void TParam::SetAsBlob(const TBytes& value)
{
    dataType_ = ftBlob;
    SetVariantValue(dbvar::FromBytes(value));
}

void TParam::SetText(const String& value)
{
    // Text is converted to the declared type; text that does not convert is
    // an error, not a silently lost value.
    if (dataType_ == ftUnknown)
        dataType_ = ftString;
    // A text kept as text is the value itself: the round through the
    // conversion would only copy it three times (a row's binding sets
    // most of its parameters this way).
    if (ParamKeepsText(dataType_)) {
        SetVariantValue(dbvar::FromString(value));
        return;
    }
    SetVariantValue(ConvertForType(dbvar::FromString(value), dataType_));
}

void TParam::AssignParam(const TParam* source)
{
    if (source == nullptr)
        return;
    dataType_ = source->GetDataType();
    if (source->IsNull())
        Clear();
    else
        value_ = source->GetValue();
    bound_ = source->bound_;
    name_ = source->name_;
    if (paramType_ == ptUnknown)
        paramType_ = source->paramType_;
    precision_ = source->precision_;
    numericScale_ = source->numericScale_;
}

void TParam::Assign(const TPersistent* source)
{
    if (auto* p = dynamic_cast<const TParam*>(source)) {
        AssignParam(p);
        size_ = p->size_;
        return;
    }
    if (auto* f = dynamic_cast<const TField*>(source)) {
        AssignField(f);
        return;
    }
    TCollectionItem::Assign(source);
}

void TParam::AssignTo(TPersistent* dest) const
{
    if (auto* f = dynamic_cast<TField*>(dest)) {
        f->SetValue(GetValue());
        return;
    }
    TCollectionItem::AssignTo(dest);
}

void TParam::AssignFieldValue(const TField* field, const Variant& value)
{
    if (field == nullptr)
        return;
    TFieldType type = field->GetDataType();
    if (type == ftMemo && field->GetSize() > 255)
        type = ftString;
    else if (type == ftWideMemo && field->GetSize() > 255)
        type = ftWideString;
    dataType_ = type;
    if (dbvar::IsNull(value))
        Clear();
    else
        value_ = value;
    bound_ = true;
}

void TParam::AssignField(const TField* field)
{
    if (field == nullptr)
        return;
    AssignFieldValue(field, field->GetValue());
    name_ = field->GetFieldName();
    size_ = field->GetSize();
}

// ----- stored form ---------------------------------------------------------

namespace {

const Char* const kParamTypeIdents[] = {u"ptUnknown", u"ptInput", u"ptOutput", u"ptInputOutput", u"ptResult"};

TPropertyValue StoredValue(const Variant& v)
{
    if (dbvar::IsNull(v))
        return TPropertyValue();
    if (dbvar::IsByteArray(v))
        return TPropertyValue::Binary(dbvar::ToBytes(v));
    switch (v.VarType() & varTypeMask) {
    case varBoolean:
        return TPropertyValue::Bool(dbvar::ToBool(v));
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
        return TPropertyValue::Int(dbvar::ToInt64(v));
    case varSingle:
    case varDouble:
    case varDate:
        return TPropertyValue::Float(dbvar::ToFloat(v));
    default:
        // Currency, decimals, time stamps and text keep every digit as text.
        return TPropertyValue::Str(dbvar::ToString(v));
    }
}

Variant ValueOfStored(const TPropertyValue& p)
{
    switch (p.GetKind()) {
    case TPropertyValue::vaNull:
        return dbvar::Null();
    case TPropertyValue::vaInt:
        return Variant(static_cast<long long>(p.GetInt()));
    case TPropertyValue::vaBool:
        return dbvar::FromBool(p.GetInt() != 0);
    case TPropertyValue::vaFloat:
        return dbvar::FromFloat(p.GetFloat());
    case TPropertyValue::vaString:
    case TPropertyValue::vaIdent:
        return dbvar::FromString(p.GetString());
    case TPropertyValue::vaBinary:
        return dbvar::FromBytes(p.GetBytes());
    default:
        throw EReadError(u"Invalid property value");
    }
}

}  // namespace

void TParam::DefineProperties(TFiler* filer)
{
    TCollectionItem::DefineProperties(filer);
    TFieldType type = GetDataType();
    filer->DefineProperty(
        u"DataType",
        [this](TReader* r) {
            TFieldType t;
            if (!IdentToFieldType(r->ReadIdent(), t))
                throw EReadError(u"Invalid property value");
            SetDataType(t);
        },
        [type](TWriter* w) { w->WriteIdent(FieldTypeIdent(type)); },
        type >= ftUnknown && type <= ftLastPlatformType);
    filer->DefineProperty(
        u"Name", [this](TReader* r) { SetName(r->ReadString()); },
        [this](TWriter* w) { w->WriteString(GetName()); }, true);
    filer->DefineProperty(
        u"ParamType",
        [this](TReader* r) {
            String ident = r->ReadIdent();
            for (int i = 0; i <= ptResult; ++i)
                if (ident == kParamTypeIdents[i]) {
                    SetParamType(static_cast<TParamType>(i));
                    return;
                }
            throw EReadError(u"Invalid property value");
        },
        [this](TWriter* w) { w->WriteIdent(kParamTypeIdents[GetParamType()]); }, GetParamType() != ptUnknown);
    filer->DefineProperty(
        u"Size", [this](TReader* r) { SetSize(r->ReadInteger()); }, [this](TWriter* w) { w->WriteInteger(GetSize()); },
        GetSize() != 0);
    filer->DefineProperty(
        u"Precision", [this](TReader* r) { SetPrecision(r->ReadInteger()); },
        [this](TWriter* w) { w->WriteInteger(GetPrecision()); }, GetPrecision() != 0);
    filer->DefineProperty(
        u"NumericScale", [this](TReader* r) { SetNumericScale(r->ReadInteger()); },
        [this](TWriter* w) { w->WriteInteger(GetNumericScale()); }, GetNumericScale() != 0);
    filer->DefineProperty(
        u"Value",
        [this](TReader* r) {
            Variant v = ValueOfStored(r->ReadValue());
            TFieldType t = GetDataType();
            if (!dbvar::IsNull(v) && t != ftUnknown && t != ftVariant && !dbvar::IsByteArray(v))
                v = ConvertForType(v, t);
            if (t == ftUnknown)
                SetValue(v);
            else
                SetVariantValue(v);
        },
        [this](TWriter* w) { w->WriteValue(StoredValue(GetValue())); },
        GetBound() && !GetValue().IsArray());
}

// ===========================================================================
// TParams

TParams::TParams(TPersistent* owner) : TCollection(owner, CollectionItemClass<TParam>()) {}

TParams::TParams(TPersistent* owner, TCollectionItemClass itemClass) : TCollection(owner, std::move(itemClass)) {}

void TParams::Assign(const TPersistent* source)
{
    if (auto* p = dynamic_cast<const TParams*>(source)) {
        BeginUpdate();
        try {
            Clear();
            for (int i = 0; i < p->GetCount(); ++i)
                static_cast<TParam*>(Add())->Assign(p->GetItem(i));
        } catch (...) {
            EndUpdate();
            throw;
        }
        EndUpdate();
        return;
    }
    TCollection::Assign(source);
}

void TParams::AssignValues(const TParams* source)
{
    for (int i = 0; i < source->GetCount(); ++i) {
        TParam* src = source->GetItem(i);
        if (TParam* p = FindParam(src->GetName()))
            p->Assign(src);
    }
}

void TParams::AddParam(TParam* value) { value->SetCollection(this); }

void TParams::RemoveParam(TParam* value) { value->SetCollection(nullptr); }

TParam* TParams::CreateParam(TFieldType fldType, const String& paramName, TParamType paramType)
{
    auto* p = static_cast<TParam*>(Add());
    p->SetParamType(paramType);
    p->SetName(paramName);
    p->SetDataType(fldType);
    return p;
}

TParam* TParams::FindParam(StringView value) const
{
    for (int i = 0; i < GetCount(); ++i)
        if (SameTextIgnoreCase(GetItem(i)->GetName(), value))
            return GetItem(i);
    return nullptr;
}

TParam* TParams::ParamByName(StringView value) const
{
    TParam* p = FindParam(value);
    if (p == nullptr)
        DatabaseErrorFmt(SParameterNotFound, {String(value)}, OwnerComponent(this));
    return p;
}

bool TParams::IsEqual(const TParams* value) const
{
    if (value->GetCount() != GetCount())
        return false;
    for (int i = 0; i < GetCount(); ++i) {
        TParam* a = GetItem(i);
        TParam* b = value->GetItem(i);
        if (a->GetName() != b->GetName() || a->GetDataType() != b->GetDataType() ||
            a->GetParamType() != b->GetParamType() || a->GetBound() != b->GetBound() ||
            a->IsNull() != b->IsNull())
            return false;
        if (!a->IsNull() && !(a->GetValue() == b->GetValue()))
            return false;
    }
    return true;
}

std::vector<TParam*> TParams::GetParamList(StringView paramNames) const
{
    std::vector<TParam*> list;
    std::size_t pos = 0;
    while (pos < paramNames.size())
        list.push_back(ParamByName(ExtractFieldName(paramNames, pos)));
    return list;
}

Variant TParams::GetParamValues(StringView paramNames) const
{
    std::vector<TParam*> list = GetParamList(paramNames);
    if (list.size() == 1)
        return list[0]->GetValue();
    std::vector<Variant> values;
    for (TParam* p : list)
        values.push_back(p->GetValue());
    return dbvar::ArrayOf(values);
}

void TParams::SetParamValues(StringView paramNames, const Variant& value)
{
    std::vector<TParam*> list = GetParamList(paramNames);
    if (list.size() == 1 && !dbvar::IsArray(value)) {
        list[0]->SetValue(value);
        return;
    }
    for (std::size_t i = 0; i < list.size(); ++i)
        list[i]->SetValue(dbvar::ArrayItem(value, static_cast<int>(i)));
}
