// Property sets handed to the provider. The records live in vectors that
// grow with every property added, and the set's pointers are linked to them
// right before each hand-over: a record pointer returned by AddProp is good
// until the next property is added. (A fixed block of twenty records was
// once used here; a dynamic cursor sets twenty row-set properties on its
// own, and seven table-valued parameters wrote past such a block.)
//
// Values the provider returns (GetProperties) are task memory and are freed
// through the task allocator in every path.
#include "sqlserver/OLEDBAccess.h"

#include "rtl/Format.h"
#include "rtl/Guid.h"

#include <cassert>
#include <cstring>

// ---------------------------------------------------------------------------
// TOLEDBPropertiesSet

TOLEDBPropertiesSet::TOLEDBPropertiesSet(TOLEDBConnection* Connection, const GUID& GuidPropertySet)
    : FConnection(Connection)
{
    FPropSet.guidPropertySet = GuidPropertySet;
    FPropSet.cProperties = 0;
    FPropSet.rgProperties = nullptr;
}

TOLEDBPropertiesSet::~TOLEDBPropertiesSet()
{
    for (DBPROP& p : FProps)
        VariantClear(&p.vValue);
}

ULONG TOLEDBPropertiesSet::GetPropCount() const
{
    return static_cast<ULONG>(FProps.size());
}

DBPROP* TOLEDBPropertiesSet::GetDBProp(ULONG Index)
{
    assert(Index < FProps.size());
    return &FProps[Index];
}

void TOLEDBPropertiesSet::Relink()
{
    FPropSet.rgProperties = FProps.empty() ? nullptr : FProps.data();
    FPropSet.cProperties = static_cast<ULONG>(FProps.size());
}

DBPROP* TOLEDBPropertiesSet::AddProp(DBPROPID PropertyId, bool Required)
{
    DBPROP p{};
    p.dwPropertyID = PropertyId;
    p.dwOptions = Required ? DBPROPOPTIONS_REQUIRED : DBPROPOPTIONS_OPTIONAL;
    p.dwStatus = DBPROPSTATUS_OK;
    p.colid = DB_NULLID;
    VariantInit(&p.vValue);
    FProps.push_back(p);
    Relink();
    return &FProps.back();
}

void TOLEDBPropertiesSet::AddPropSmallInt(DBPROPID Id, SHORT Value)
{
    DBPROP* p = AddProp(Id, false);
    p->vValue.vt = VT_I2;
    p->vValue.iVal = Value;
}

void TOLEDBPropertiesSet::AddPropInt(DBPROPID Id, LONG Value)
{
    DBPROP* p = AddProp(Id, true);
    p->vValue.vt = VT_I4;
    p->vValue.lVal = Value;
}

void TOLEDBPropertiesSet::AddPropUInt(DBPROPID Id, ULONG Value)
{
    DBPROP* p = AddProp(Id, true);
    p->vValue.vt = VT_UI4;
    p->vValue.ulVal = Value;
}

void TOLEDBPropertiesSet::AddPropBool(DBPROPID Id, bool Value, bool Required)
{
    DBPROP* p = AddProp(Id, Required);
    p->vValue = BoolToVariant(Value);
}

void TOLEDBPropertiesSet::AddPropStr(DBPROPID Id, const String& Value, bool Required)
{
    DBPROP* p = AddProp(Id, Required);
    p->vValue.vt = VT_BSTR;
    p->vValue.bstrVal = SysAllocString(StringView(Value));
}

void TOLEDBPropertiesSet::AddPropIntf(DBPROPID Id, IUnknown* Object, bool Required)
{
    DBPROP* p = AddProp(Id, Required);
    p->vValue.vt = VT_UNKNOWN;
    p->vValue.punkVal = nullptr;
    if (Object)
        Object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&p->vValue.punkVal));
}

void TOLEDBPropertiesSet::SetProperties(IDBProperties* Target)
{
    Relink();
    CheckStatus(Target->SetProperties(1, &FPropSet));
}

void TOLEDBPropertiesSet::SetProperties(ISessionProperties* Target)
{
    Relink();
    CheckStatus(Target->SetProperties(1, &FPropSet));
}

void TOLEDBPropertiesSet::SetProperties(ICommandProperties* Target)
{
    Relink();
    CheckStatus(Target->SetProperties(1, &FPropSet));
}

void TOLEDBPropertiesSet::CheckStatus(HRESULT Status)
{
    assert(FConnection);
    try {
        FConnection->Check(Status, nullptr);
    } catch (Exception& e) {
        AppendErrorMessage(e, Describe());
        throw;
    }
}

String TOLEDBPropertiesSet::Describe()
{
    String text = GUIDToString(FPropSet.guidPropertySet);
    const ULONG n = GetPropCount();
    for (ULONG i = 0; i < n; ++i) {
        const DBPROP* p = GetDBProp(i);
        if (p->dwStatus != DBPROPSTATUS_OK)
            text = Format(u"%s\r\n[%d] := $%X. PropId := %d",
                          {text, static_cast<Integer>(i), static_cast<Integer>(p->dwStatus),
                           static_cast<Integer>(p->dwPropertyID)});
    }
    return text;
}

// ---------------------------------------------------------------------------
// TOLEDBParamPropertiesSet

TOLEDBParamPropertiesSet::TOLEDBParamPropertiesSet(TOLEDBConnection* Connection, const GUID& GuidPropertySet)
    : TOLEDBPropertiesSet(Connection, GuidPropertySet), FGuid(GuidPropertySet)
{
}

TOLEDBParamPropertiesSet::~TOLEDBParamPropertiesSet()
{
    for (DBPROP& p : FDBProp)
        VariantClear(&p.vValue);
}

DBPROP* TOLEDBParamPropertiesSet::GetDBProp(ULONG Index)
{
    assert(Index < FDBProp.size());
    return &FDBProp[Index];
}

void TOLEDBParamPropertiesSet::Relink()
{
    // Entry i of each block points at entry i of the next: one parameter
    // property, one set, one SSPARAMPROPS.
    for (std::size_t i = 0; i < FDBProp.size(); ++i) {
        FSets[i].rgProperties = &FDBProp[i];
        FSets[i].cProperties = 1;
        FSets[i].guidPropertySet = FGuid;
        FParamProps[i].cPropertySets = 1;
        FParamProps[i].rgPropertySets = &FSets[i];
    }
}

void TOLEDBParamPropertiesSet::AddProp(DBPROPID PropertyId, const Variant& Value, DBORDINAL Ordinal)
{
    VARIANT v;
    VariantInit(&v);
    const HRESULT hr = VariantFromValue(Value, &v);
    if (FAILED(hr))
        throw EOLEDBError(hr, Format(u"OLE DB error occurred. Code %Xh", {static_cast<Integer>(hr)}));
    AddOwnedProp(PropertyId, v, Ordinal);
}

void TOLEDBParamPropertiesSet::AddProp(DBPROPID PropertyId, const std::vector<Word>& Values, DBORDINAL Ordinal)
{
    VARIANT v;
    VariantInit(&v);
    v.parray = SafeArrayCreateVector(VT_UI2, 0, static_cast<ULONG>(Values.size()));
    if (!v.parray)
        throw EOLEDBError(E_OUTOFMEMORY, u"Out of memory");
    v.vt = VT_ARRAY | VT_UI2;
    if (!Values.empty())
        std::memcpy(v.parray->pvData, Values.data(), Values.size() * sizeof(Word));
    AddOwnedProp(PropertyId, v, Ordinal);
}

// Takes over a value the set owns from now on.
void TOLEDBParamPropertiesSet::AddOwnedProp(DBPROPID PropertyId, const VARIANT& Value, DBORDINAL Ordinal)
{
    DBPROP p{};
    p.dwPropertyID = PropertyId;
    p.dwOptions = DBPROPOPTIONS_REQUIRED;
    p.dwStatus = DBPROPSTATUS_OK;
    p.colid = DB_NULLID;
    p.vValue = Value;
    FDBProp.push_back(p);
    FSets.push_back(DBPROPSET{});
    SSPARAMPROPS pp{};
    pp.iOrdinal = Ordinal;
    FParamProps.push_back(pp);
    Relink();
}

HRESULT TOLEDBParamPropertiesSet::SetParameterProperties(ISSCommandWithParameters* Target)
{
    Relink();
    return Target->SetParameterProperties(FParamProps.size(), FParamProps.empty() ? nullptr : FParamProps.data());
}

// ---------------------------------------------------------------------------
// TOLEDBPropertiesGet

TOLEDBPropertiesGet::TOLEDBPropertiesGet(TOLEDBConnection* Connection, const GUID& GuidPropertySet)
    : FConnection(Connection)
{
    FPropSet.guidPropertySet = GuidPropertySet;
}

template <class T>
void TOLEDBPropertiesGet::Get(T* Target, std::vector<Variant>& Values)
{
    assert(FConnection);
    Values.clear();
    FPropSet.rgPropertyIDs = FPropIds.empty() ? nullptr : FPropIds.data();
    FPropSet.cPropertyIDs = static_cast<ULONG>(FPropIds.size());
    ULONG setCount = 0;
    DBPROPSET* sets = nullptr;
    // Frees what the provider returned, whatever happens in between.
    struct TReturned {
        ULONG& Count;
        DBPROPSET*& Sets;
        ~TReturned()
        {
            for (ULONG s = 0; Sets && s < Count; ++s) {
                for (ULONG i = 0; i < Sets[s].cProperties; ++i)
                    VariantClear(&Sets[s].rgProperties[i].vValue);
                FreeCoMem(Sets[s].rgProperties);
            }
            FreeCoMem(Sets);
        }
    } returned{setCount, sets};
    const HRESULT hr = Target->GetProperties(1, &FPropSet, &setCount, &sets);
    FPropSet.rgPropertyIDs = nullptr;
    FConnection->Check(hr, nullptr);
    if (sets == nullptr || setCount == 0)
        return;
    const DBPROPSET& first = sets[0];
    for (DBPROPID id : FPropIds) {
        Variant v;
        for (ULONG i = 0; i < first.cProperties; ++i)
            if (first.rgProperties[i].dwPropertyID == id) {
                v = VariantToValue(first.rgProperties[i].vValue);
                break;
            }
        Values.push_back(std::move(v));
    }
}

void TOLEDBPropertiesGet::GetProperties(IDBProperties* Target, std::vector<Variant>& Values)
{
    Get(Target, Values);
}

void TOLEDBPropertiesGet::GetProperties(IRowsetInfo* Target, std::vector<Variant>& Values)
{
    Get(Target, Values);
}

void TOLEDBPropertiesGet::GetProperties(ICommandProperties* Target, std::vector<Variant>& Values)
{
    Get(Target, Values);
}
