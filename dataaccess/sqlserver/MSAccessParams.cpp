// SQL Server parameters: the component parameter with SQL Server's sized
// types, table-valued, XML and user-defined-type values, and name lookup
// that accepts the "@" of SQL Server parameter names.
#include "sqlserver/MSAccess.h"

#include "db/DbVariant.h"
#include "rtl/CodePages.h"
#include "store/MemDataBlob.h"

namespace {

// The OLE DB sub-type of a user-defined-type parameter.
constexpr Word UDTSubType = 101;
// Longest name looked up after a leading "@".
constexpr std::size_t MaxParamNameLength = 1000;

StringView StripAt(StringView Name)
{
    if (!Name.empty() && Name[0] == u'@')
        return Name.substr(1, MaxParamNameLength);
    return Name;
}

}  // namespace

// ---------------------------------------------------------------------------
// TMSParam

TMSParam::TMSParam(TCollection* Collection) : TDAParam(Collection) { SetBound(true); }

int TMSParam::TextLength(const Variant& Value)
{
    // A text is measured where it is; only other kinds are converted.
    if (const String* Text = Value.HeldText())
        return static_cast<int>(Text->size());
    return static_cast<int>(dbvar::ToString(Value).size());
}

bool TMSParam::IsSizedType(TFieldType Type)
{
    return Type == ftString || Type == ftBytes || Type == ftVarBytes || Type == ftFixedChar || Type == ftWideString;
}

bool TMSParam::IsObjectDataType(TFieldType DataType) const
{
    return TDAParam::IsObjectDataType(DataType) || DataType == ftMSUDT || DataType == ftDataSet;
}

void TMSParam::SetDataType(TFieldType Value)
{
    TDAParam::SetDataType(Value);
    if (Value == ftMSUDT)
        SetSubDataType(UDTSubType);
}

int TMSParam::GetSize() const
{
    const TFieldType Type = GetDataType();
    if (!IsSizedType(Type))
        return 0;
    if (TDAParam::GetSize() > 0)
        return TDAParam::GetSize();
    const Variant& Value = GetVariantValue();
    if ((Type == ftBytes || Type == ftVarBytes) && Value.IsArray())
        return static_cast<int>(dbvar::ToBytes(Value).size());
    if (dbvar::IsNull(Value))
        return 0;
    return TextLength(Value);
}

void TMSParam::SetSize(int Value)
{
    if (IsSizedType(GetDataType()))
        TDAParam::SetSize(Value);
}

void TMSParam::SetAsString(const String& Value)
{
    if (!IsSizedType(GetDataType())) {
        TDAParam::SetAsString(Value);
        return;
    }
    if (ParamStringAsAnsiString)
        SetAsAnsiString(StringToAnsi(Value));
    else
        SetValue(Variant(Value));
}

void TMSParam::SetAsWideString(const String& Value)
{
    SetDataType(ftWideString);
    SetValue(Variant(Value));
}

void TMSParam::SetValue(const Variant& Value)
{
    TDAParam::SetValue(Value);
    if (IsSizedType(GetDataType()) && !Value.IsNull() && !Value.IsEmpty() && TDAParam::GetSize() > 0) {
        // A declared size grows to fit a longer value, so that it is never
        // cut when bound.
        const Variant& Stored = GetVariantValue();
        const int Length =
            Stored.IsArray() ? static_cast<int>(dbvar::ToBytes(Stored).size()) : TextLength(Stored);
        if (Length > TDAParam::GetSize())
            TDAParam::SetSize(Length);
    }
    SetBound(true);
}

bool TMSParam::GetIsNull() const
{
    if (GetDataType() == ftDataSet) {
        auto* Table = dynamic_cast<TMSTableObject*>(const_cast<TMSParam*>(this)->GetParamObject());
        return Table == nullptr || Table->GetIsNull();
    }
    return TDAParam::GetIsNull();
}

void TMSParam::CreateParamObject()
{
    const TFieldType Type = GetDataType();
    TSharedObject* Object = nullptr;
    if (Type == ftBlob || Type == ftMemo || Type == ftWideMemo || Type == ftMSXML)
        Object = new TCompressedBlob(Type == ftWideMemo);
    else if (Type == ftDataSet) {
        auto* Table = new TMSTableObject();
        Table->SetTableTypeName(FTableTypeName);
        Object = Table;
    }
    if (Object == nullptr) {
        TDAParam::CreateParamObject();
        return;
    }
    // The parameter takes its own reference; the creation's one is dropped.
    SetParamObject(Object);
    Object->Release();
}

TMSTableObject* TMSParam::GetAsTable()
{
    if (GetDataType() == ftUnknown)
        SetDataType(ftDataSet);
    if (GetDataType() != ftDataSet)
        return nullptr;
    return dynamic_cast<TMSTableObject*>(GetParamObject());
}

void TMSParam::SetAsTable(TMSTableObject* Value)
{
    SetDataType(ftDataSet);
    SetParamObject(Value);
}

// ---------------------------------------------------------------------------
// TMSParams

TMSParams::TMSParams(TPersistent* Owner) : TDAParams(Owner, CollectionItemClass<TMSParam>()) {}

TMSParam* TMSParams::GetItem(int Index) const
{
    auto* Item = ProviderClassCast<TMSParam>(TDAParams::GetItem(Index));
    if (Item == nullptr)
        throw EInvalidCast(u"Invalid class typecast");
    return Item;
}

TMSParam* TMSParams::ParamByName(StringView Value) const
{
    return static_cast<TMSParam*>(TDAParams::ParamByName(StripAt(Value)));
}

TMSParam* TMSParams::FindParam(StringView Value) const
{
    return static_cast<TMSParam*>(TDAParams::FindParam(StripAt(Value)));
}
