// The memory dataset's field set-up: the type map between internal data
// types and field types, field definitions built from the store's
// descriptors (with the children of object and array types), the descriptor
// behind a field object, field classes, number ranges, updateable
// descriptors, and calculated fields kept in the store (see MemDS.h).
#include "store/MemDS.h"

#include "store/CLRClasses.h"

#include "db/DbConsts.h"
#include "rtl/CharClass.h"
#include "rtl/StrUtils.h"

#include <cmath>
#include <cstring>
#include <limits>

using namespace dbconsts;

// ---------------------------------------------------------------------------
// Type map

TFieldType TFieldTypeMap::GetFieldType(Word DataType) const
{
    switch (DataType) {
    case dtAStr:
    case dtExtAStr: return ftString;
    case dtInt8: return ftShortint;
    case dtInt16: return ftSmallint;
    case dtInt32: return ftInteger;
    case dtFloat: return ftFloat;
    case dtDate: return ftDate;
    case dtTime: return ftTime;
    case dtDateTime: return ftDateTime;
    case dtUInt16: return ftWord;
    case dtBool: return ftBoolean;
    case dtInt64:
    case dtUInt64: return ftLargeint;
    case dtCurrency: return ftCurrency;
    case dtBlob: return ftBlob;
    case dtMemo: return ftMemo;
    case dtObject: return ftADT;
    case dtReference: return ftReference;
    case dtArray: return ftArray;
    case dtTable: return ftDataSet;
    case dtVariant: return ftVariant;
    case dtBytes: return ftBytes;
    case dtVarBytes:
    case dtExtVarBytes: return ftVarBytes;
    case dtUInt32: return ftLongWord;
    case dtWStr:
    case dtExtWStr: return ftWideString;
    case dtBCD: return ftBCD;
    case dtFMTBCD: return ftFMTBcd;
    case dtGuid: return ftGuid;
    case dtWideMemo: return ftWideMemo;
    case dtSQLTimeStamp: return ftTimeStamp;
    case dtCursor: return ftCursor;
    case dtSingle: return ftSingle;
    case dtUInt8: return ftByte;
    case dtExtended: return ftExtended;
    default: return ftUnknown;
    }
}

Word TFieldTypeMap::GetDataType(TFieldType FieldType, Word SubDataType) const
{
    Word r;
    switch (FieldType) {
    case ftString:
    case ftFixedChar: r = dtAStr; break;
    case ftSmallint: r = dtInt16; break;
    case ftInteger:
    case ftAutoInc: r = dtInt32; break;
    case ftWord: r = dtUInt16; break;
    case ftBoolean: r = dtBool; break;
    case ftFloat: r = dtFloat; break;
    case ftCurrency: r = dtCurrency; break;
    case ftBCD: r = dtBCD; break;
    case ftDate: r = dtDate; break;
    case ftTime: r = dtTime; break;
    case ftDateTime: r = dtDateTime; break;
    case ftBytes: r = dtBytes; break;
    case ftVarBytes: r = dtVarBytes; break;
    case ftBlob:
    case ftGraphic: r = dtBlob; break;
    case ftMemo:
    case ftFmtMemo: r = dtMemo; break;
    case ftCursor: r = dtCursor; break;
    case ftWideString:
    case ftFixedWideChar: r = dtWStr; break;
    case ftLargeint: r = dtInt64; break;
    case ftADT: r = dtObject; break;
    case ftArray: r = dtArray; break;
    case ftReference: r = dtReference; break;
    case ftDataSet: r = dtTable; break;
    case ftVariant: r = dtVariant; break;
    case ftGuid: r = dtGuid; break;
    case ftTimeStamp: r = dtSQLTimeStamp; break;
    case ftFMTBcd: r = dtFMTBCD; break;
    case ftWideMemo: r = dtWideMemo; break;
    case ftLongWord: r = dtUInt32; break;
    case ftShortint: r = dtInt8; break;
    case ftByte: r = dtUInt8; break;
    case ftExtended: r = dtExtended; break;
    case ftSingle: r = dtSingle; break;
    default: r = dtUnknown; break;
    }
    // An 8-bit, unsigned 32-bit, single or unsigned 8-bit value carried in a
    // wider field type keeps its own code.
    if ((r == dtInt16 || r == dtFloat || r == dtInt64) &&
        (SubDataType == dtInt8 || SubDataType == dtUInt32 || SubDataType == dtSingle || SubDataType == dtUInt8))
        return SubDataType;
    return r;
}

const TFieldTypeMap* TFieldTypeMap::ClassType()
{
    static const TFieldTypeMap map;
    return &map;
}

// ---------------------------------------------------------------------------
// Descriptor lookup

TFieldDesc* TMemDataSet::GetFieldDesc(Integer FieldNo) const
{
    if (!Data || FieldNo < 1 || FieldNo > Data->GetFields().GetCount())
        return nullptr;
    return Data->GetFields()[FieldNo - 1];
}

TFieldDesc* TMemDataSet::GetFieldDesc(const TField* Field) const
{
    if (!Field)
        return nullptr;
    if (Field->GetFieldNo() >= 1)
        return GetFieldDesc(Field->GetFieldNo());
    if (!Data)
        return nullptr;
    const TFieldDescs& descs = Data->GetFields();
    if (!HasPersistentFields() && GetFieldCount() == descs.GetCount()) {
        int index = GetFields().IndexOf(Field);
        return index >= 0 ? descs[index] : nullptr;
    }
    const bool calculated = Field->GetFieldKind() == fkCalculated || Field->GetFieldKind() == fkLookup;
    const String name = Field->GetFullName();
    for (Integer i = 0; i < descs.GetCount(); ++i) {
        TFieldDesc* d = descs[i];
        if (calculated && d->GetFieldDescKind() == fdkData)
            continue;
        if (AnsiSameText(name, d->GetName()) || (calculated && AnsiSameText(name, d->GetActualName())))
            return d;
    }
    return nullptr;
}

TFieldDesc* TMemDataSet::GetFieldDesc(const String& FieldName) const
{
    if (!Data)
        throw Exception(u"Field %s not found", {FieldName});
    return Data->FieldByName(FieldName);
}

Integer TMemDataSet::GetFieldDescNo(const TField* Field) const
{
    TFieldDesc* desc = GetFieldDesc(Field);
    if (!desc)
        throw Exception(u"Field %s not found", {Field->GetFieldName()});
    return desc->GetFieldNo();
}

// ---------------------------------------------------------------------------
// Types and sizes of definitions

TFieldTypeMapClass TMemDataSet::GetFieldTypeMapClass() const { return TFieldTypeMap::ClassType(); }

TFieldType TMemDataSet::GetFieldType(Word DataType) const { return GetFieldTypeMapClass()->GetFieldType(DataType); }

Integer TMemDataSet::GetFieldDefSize(TFieldType FieldType, Integer Length) const
{
    switch (FieldType) {
    case ftString:
    case ftWideString:
    case ftGuid:
        return Length == 0 ? 1 : Length;
    case ftBytes:
    case ftVarBytes:
        return Length;
    default:
        return 0;
    }
}

TFieldType TMemDataSet::GetFieldTypeAndSize(TFieldDesc* FieldDesc, Integer& Size, Integer& Scale, Integer& Precision)
{
    TFieldType ft = GetFieldType(FieldDesc->GetDataType());
    Size = GetFieldDefSize(ft, FieldDesc->GetLength());
    Precision = FieldDesc->GetLength();
    Scale = FieldDesc->GetScale();
    return ft;
}

void TMemDataSet::CheckFieldCompatibility(TField* Field, TFieldDef* FieldDef)
{
    // The store keeps these numbers in one form whatever the declared type,
    // so the framework's type and size check would refuse sound pairs.
    const TFieldType ft = Field->GetDataType(), dt = FieldDef->GetDataType();
    auto floatLike = [](TFieldType t) { return t == ftFloat || t == ftCurrency; };
    if (floatLike(ft) && floatLike(dt))
        return;
    if (ft == dt && (ft == ftBCD || ft == ftFMTBcd || ft == ftSingle))
        return;
    TDataSet::CheckFieldCompatibility(Field, FieldDef);
}

// ---------------------------------------------------------------------------
// Field definitions

bool TMemDataSet::FieldDefsNeedRebuild()
{
    return !(GetFieldDefs().GetUpdated() && !(Data && Data->FieldListDependsOnParams()));
}

void TMemDataSet::GetArrayElementName(TFieldDef* FieldDef, Integer Index, String& Name, TObjectType* ObjectType)
{
    if (ExposeArraysAsObjects() && ObjectType && ObjectType->GetDataType() == dtArray) {
        String path = FieldDef->GetName();
        for (TFieldDef* p = FieldDef->GetParentDef(); p; p = p->GetParentDef()) {
            path = p->GetName() + u"." + path;
            if (p->GetDataType() == ftArray)
                break;
        }
        Name = path + u"[" + IntToStr(Index) + u"]";
    }
    else
        Name = IntToStr(Index);
}

void TMemDataSet::CreateChildDefs(TFieldDef* Parent, TObjectType* ObjectType, bool ReadOnly)
{
    if (!ObjectType)
        return;
    Integer count = 1;
    if (ObjectType->GetDataType() == dtArray)
        count = GetSparseArrays() ? 1 : std::min(ObjectType->GetSize(), MaxArrayItem);
    TFieldDefs* children = Parent->GetChildDefs();
    for (Integer a = 0; a < ObjectType->AttributeCount(); ++a) {
        TAttribute* attr = ObjectType->GetAttributes(a);
        TFieldType ft = GetFieldType(attr->GetDataType());
        Integer size = (ft == ftString || ft == ftWideString) ? attr->GetLength() : 0;
        for (Integer i = 0; i < count; ++i) {
            String name;
            if (ObjectType->GetDataType() == dtArray)
                GetArrayElementName(Parent, i, name, ObjectType);
            else
                name = attr->GetName();
            // Attributes may share a name; the children of one definition
            // may not.
            String candidate = name;
            for (Integer n = 1; children->IndexOf(candidate) >= 0; ++n)
                candidate = name + u"_" + IntToStr(n);
            auto* def = new TFieldDef(children, candidate, ft, size, false, children->GetCount() + 1);
            if (ReadOnly) {
                TFieldAttributes attrs = def->GetAttributes();
                attrs.Include(faReadonly);
                def->SetAttributes(attrs);
            }
            if (ft == ftADT || ft == ftArray)
                CreateChildDefs(def, attr->GetObjectType(), ReadOnly);
        }
    }
}

void TMemDataSet::CreateFieldDefFromDesc(TFieldDesc* FieldDesc)
{
    Integer size = 0, scale = 0, precision = 0;
    TFieldType ft = GetFieldTypeAndSize(FieldDesc, size, scale, precision);
    if (ft == ftUnknown)
        DatabaseError(SDataTypeNotSupported, this);
    auto* def = new TFieldDef(&GetFieldDefs(), FieldDesc->GetName(), ft, size,
                              FieldDesc->GetRequired() && FLocalConstraints, FieldDesc->GetFieldNo());
    TFieldAttributes attrs = def->GetAttributes();
    if (FieldDesc->GetReadOnly())
        attrs.Include(faReadonly);
    if (FieldDesc->GetHidden())
        attrs.Include(faHiddenCol);
    if (FieldDesc->GetFixed())
        attrs.Include(faFixed);
    def->SetAttributes(attrs);
    switch (ft) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftFloat:
    case ftLargeint:
    case ftLongWord:
    case ftShortint:
    case ftByte:
    case ftSingle:
        def->SetPrecision(precision);
        break;
    case ftBCD:
    case ftFMTBcd:
        def->SetPrecision(precision);
        def->SetSize(scale);
        break;
    case ftADT:
    case ftArray:
        CreateChildDefs(def, FieldDesc->GetObjectType(), FieldDesc->GetReadOnly());
        break;
    default:
        break;
    }
}

void TMemDataSet::CreateFieldDefs()
{
    if (!FieldDefsNeedRebuild())
        return;
    TFieldDefs& defs = GetFieldDefs();
    defs.BeginUpdate();
    try {
        defs.Clear();
        const TFieldDescs& descs = Data->GetFields();
        for (Integer i = 0; i < descs.GetCount(); ++i) {
            TFieldDesc* d = descs[i];
            if (d->GetHiddenObject() || d->GetFieldDescKind() != fdkData)
                continue;
            TFieldDesc* parent = d->GetParentField();
            if (!parent || parent->GetHiddenObject())
                CreateFieldDefFromDesc(d);
        }
    } catch (...) {
        defs.EndUpdate();
        throw;
    }
    defs.EndUpdate();
    defs.SetUpdated(Data->GetFields().GetCount() > 0);
}

void TMemDataSet::InitFieldDefinitions()
{
    if (!Data)
        CreateIRecordSet();
    if (!Data || Data->GetActive())
        return;
    TFieldDefs& defs = GetFieldDefs();
    std::vector<String> names;
    const bool wasUpdated = defs.GetUpdated();
    if (wasUpdated)
        for (Integer i = 0; i < Data->GetFields().GetCount(); ++i)
            names.push_back(Data->GetFields()[i]->GetName());
    Data->ExplicitInitFields();
    if (wasUpdated) {
        const TFieldDescs& descs = Data->GetFields();
        bool changed = descs.GetCount() != static_cast<Integer>(names.size());
        for (Integer i = 0; !changed && i < descs.GetCount(); ++i)
            changed = descs[i]->GetName() != names[static_cast<std::size_t>(i)];
        if (changed)
            defs.SetUpdated(false);
    }
    CheckDataSetService();
    FDataSetService->MarkUpdateableFields();
    CreateFieldDefs();
}

void TMemDataSet::InternalInitFieldDefs() { InitFieldDefinitions(); }

void TMemDataSet::SetObjectTypeNames(TFields& Fields)
{
    for (TField* f : Fields) {
        auto* obj = dynamic_cast<TObjectField*>(f);
        if (!obj)
            continue;
        if (TFieldDesc* desc = GetFieldDesc(f); desc && desc->GetObjectType())
            obj->SetObjectType(desc->GetObjectType()->GetName());
        if (obj->GetDataType() == ftArray && GetSparseArrays() && obj->GetFieldCount() > 0) {
            if (auto* first = dynamic_cast<TObjectField*>(obj->GetFields()[0]))
                SetObjectTypeNames(first->GetFields());
        }
        else
            SetObjectTypeNames(obj->GetFields());
    }
}

// ---------------------------------------------------------------------------
// Field classes

TFieldClass TMemDataSet::GetFieldClassByDataType(TFieldType FieldType, Word DataType) const
{
    const_cast<TMemDataSet*>(this)->CheckDataSetService();
    return FDataSetService->GetFieldClass(FieldType, DataType);
}

TFieldClass TMemDataSet::GetFieldClassOf(TFieldType FieldType) const { return GetFieldClassByDataType(FieldType, 0); }

TFieldClass TMemDataSet::GetFieldClassOf(const TFieldDef* FieldDef) const
{
    Word dataType = 0;
    if (TFieldDesc* desc = GetFieldDesc(FieldDef->GetFieldNo()))
        dataType = desc->GetDataType();
    return GetFieldClassByDataType(FieldDef->GetDataType(), dataType);
}

// ---------------------------------------------------------------------------
// Dataset service

TFieldClass TDataSetService::GetFieldClass(TFieldType FieldType, Word /*DataType*/) const
{
    return DefaultFieldClass(FieldType);
}

void TDataSetService::MarkUpdateableFields()
{
    TData* data = FDataSet->GetData();
    if (!data || !FDataSet->HasPersistentFields())
        return;
    TFieldDescs& descs = data->GetFields();
    const TFields& fields = FDataSet->GetFields();
    for (Integer i = 0; i < descs.GetCount(); ++i) {
        TFieldDesc* d = descs[i];
        const String& name = d->GetParentField() ? d->GetActualName() : d->GetName();
        // Only whether a field of the name exists counts, and persistent
        // fields mostly stand in the order of the columns: the field at the
        // column's place is asked first. Any field whose own name matches
        // is one the search by name finds as well.
        TField* atPlace = i < fields.GetCount() ? fields[i] : nullptr;
        d->SetUpdateable((atPlace != nullptr && SameTextIgnoreCase(atPlace->GetFieldName(), name)) ||
                         FDataSet->FindField(name) != nullptr);
    }
}

namespace {

// 10^L - 1 within [0, Limit]: past the limit the type's own bound holds.
Int64 NinesUpTo(Integer L, Int64 Limit)
{
    Int64 p = 1;
    for (Integer i = 0; i < L; ++i) {
        if (p > Limit / 10)
            return Limit;
        p *= 10;
    }
    return p - 1 > Limit ? Limit : p - 1;
}

} // namespace

void TDataSetService::SetNumberRange(TFieldDef* FieldDef)
{
    const TFieldType ft = FieldDef->GetDataType();
    if (ft != ftSmallint && ft != ftInteger && ft != ftFloat && ft != ftLargeint)
        return;
    TField* field = FDataSet->FindField(FieldDef->GetName());
    if (!field)
        return;
    FDataSet->CheckFieldCompatibility(field, FieldDef);
    TFieldDesc* desc = FDataSet->GetFieldDesc(FieldDef->GetName());
    const Integer L = desc->GetLength(), S = desc->GetScale();

    if (ft == ftFloat) {
        auto* f = dynamic_cast<TFloatField*>(field);
        if (!f || L < 1 || L > 15)
            return;
        f->SetPrecision(L);
        const double max = std::pow(10.0, L - S) - std::pow(10.0, -S);
        f->SetMaxValue(max);
        f->SetMinValue(-max);
        return;
    }
    auto* f = dynamic_cast<TIntegerField*>(field);
    if (!f)
        return;
    // 10^L - 1 passes the type's range from precision 5, 10 and 19 on; the
    // bounds are held to the range so that a full-width column opens.
    Int64 lo, hi;
    switch (ft) {
    case ftSmallint:
        lo = std::numeric_limits<SmallInt>::min();
        hi = std::numeric_limits<SmallInt>::max();
        break;
    case ftInteger:
        lo = std::numeric_limits<Integer>::min();
        hi = std::numeric_limits<Integer>::max();
        break;
    default:
        lo = std::numeric_limits<Int64>::min();
        hi = std::numeric_limits<Int64>::max();
        break;
    }
    const Int64 nines = NinesUpTo(L, hi);
    f->SetMaxValue(nines);
    f->SetMinValue(nines == hi ? lo : -nines);
}

// ---------------------------------------------------------------------------
// Calculated fields kept in the store

void TMemDataSet::GetCachedFields()
{
    // The store is re-reading its descriptors: the old ones are gone.
    FCalcFieldsMapping.clear();
    if (!HasPersistentFields())
        return;
    TFieldDescs& descs = Data->GetFields();
    for (TField* f : GetFields()) {
        if (f->GetFieldKind() != fkCalculated && f->GetFieldKind() != fkLookup)
            continue;
        TFieldDesc* desc = Data->CreateFieldDesc();
        try {
            desc->SetActualName(f->GetFullName());
            desc->SetName(f->GetFullName());
            desc->SetFieldNo(static_cast<Word>(descs.GetCount() + 1));
            desc->PutDataType(GetFieldTypeMapClass()->GetDataType(f->GetDataType()));
            Integer size;
            switch (f->GetDataType()) {
            case ftDate:
            case ftTime:
                // The store keeps a double where the framework keeps 4 bytes.
                size = f->GetDataSize() * 2;
                break;
            case ftWideString:
                size = f->GetSize() * 2 + 2;
                break;
            default:
                size = f->GetDataSize();
                break;
            }
            desc->SetSize(size);
            desc->SetLength(static_cast<Word>(f->GetSize()));
            desc->SetFieldDescKind(FCacheCalcFields ? fdkCached : fdkCalculated);
            descs.Add(desc);
        } catch (...) {
            if (descs.IndexOf(desc) < 0)
                delete desc;
            throw;
        }
        FCalcFieldsMapping.push_back({desc, f});
    }
}

void TMemDataSet::GetCachedBuffer(void* Buffer, void* Source)
{
    if (GetCalcFieldsSize() == 0)
        return;
    const Integer recSize = Data->GetRecordSize(), calcSize = Data->GetCalcRecordSize();
    const Integer size = recSize + calcSize + static_cast<Integer>(sizeof(TRecInfo) + sizeof(TRecBookmark));
    auto* scratch = static_cast<TRecordBuffer>(Marshal::AllocHGlobal(size));
    try {
        std::memcpy(scratch, Source ? Source : Buffer, static_cast<std::size_t>(recSize));
        GetCalcFields(scratch);
        std::memcpy(Buffer, scratch, static_cast<std::size_t>(recSize + calcSize));
    } catch (...) {
        Marshal::FreeHGlobal(scratch);
        throw;
    }
    Marshal::FreeHGlobal(scratch);
}
